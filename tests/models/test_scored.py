import numpy as np
import pandas as pd
import pytest

from tarsic.models.base import ModelBase
from tarsic.models.wrappers.scored import KvScoredClassifier, KvScoredRegressor


@pytest.fixture
def data(cls_data):
    d = cls_data
    n = len(d.y)
    d.prediction = np.arange(n) % 2
    p = np.linspace(0, 1, n)
    d.proba = np.column_stack([1 - p, p])
    return d


def test_answers_with_the_stored_results_of_the_matching_split(data):
    model = KvScoredClassifier(data, name="s")
    X_test = data.get_X_y_data(dataset="test")[0]
    np.testing.assert_array_equal(model.predict(X_test), data.prediction[data.idx["test"]])
    np.testing.assert_array_equal(model.predict_proba(X_test.copy()), data.proba[data.idx["test"]])
    assert isinstance(model, ModelBase) and model.is_fitted_ is True and model.dataset is data


def test_regressor_predict_and_no_fit_of_its_own(reg_data):
    reg_data.prediction = reg_data.y * 2
    model = KvScoredRegressor(reg_data)
    X_train = reg_data.get_X_y_data(dataset="train")[0]
    assert model.fit(X_train, None, sample_weight=None) is model
    np.testing.assert_array_equal(model.predict(X=X_train), reg_data.prediction[reg_data.idx["train"]])
    assert model.get_params() == {"dataset": reg_data, "name": None}


@pytest.mark.parametrize(
    "transform",
    [
        lambda X: X[::-1],                       # rows reordered
        lambda X: X[:10],                        # some rows only
        lambda X: X.astype(np.float32),          # other element type
        lambda X: pd.DataFrame(X, columns=["a", "b", "c"]),  # other labels
    ],
    ids=["reordered", "subset", "float32", "labelled"],
)
def test_no_exact_match_is_refused(data, transform):
    model = KvScoredClassifier(data)
    X_test = data.get_X_y_data(dataset="test")[0]
    with pytest.raises(ValueError, match="^Prediction for this X not available.$"):
        model.predict(transform(X_test))
    with pytest.raises(ValueError, match="^Prediction proba for this X not available.$"):
        model.decision_function(transform(X_test))


def test_missing_values_in_same_cells_match(data):
    data.X[0, 1] = np.nan
    X_test = data.get_X_y_data(dataset="test")[0]
    assert KvScoredRegressor(data).predict(X_test.copy()).shape == (len(X_test),)


def test_first_listed_of_identical_splits_answers(data):
    data.idx = {"a": np.arange(5), "b": np.arange(5)}
    data.prediction = np.arange(len(data.y))
    model = KvScoredRegressor(data)
    # make split "b" answer differently if it were used
    real = data.get_prediction_data
    data.get_prediction_data = lambda dataset: real(dataset) + (100 if dataset == "b" else 0)
    np.testing.assert_array_equal(model.predict(data.X[:5]), np.arange(5))


def test_no_split_listed_fails_at_once(data):
    data.idx = {}
    with pytest.raises(ValueError, match="^Prediction for this X not available.$"):
        KvScoredRegressor(data).predict(data.X)


def test_decision_function_of_stored_probabilities(data):
    data.idx = {"test": np.arange(3)}
    data.proba = np.array([[1.0, 0.0], [0.0, 1.0], [0.5, 0.5]])
    out = KvScoredClassifier(data).decision_function(data.X[:3])
    np.testing.assert_allclose(out, [-16.118095, 16.118095, 0.0], atol=1e-6)


@pytest.mark.parametrize("cls", [KvScoredRegressor, KvScoredClassifier])
def test_name_is_text_or_none(cls, data):
    assert cls(data).name is None
    with pytest.raises(TypeError, match="'name'"):
        cls(data, name=3)
