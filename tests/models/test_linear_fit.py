import pickle

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.linear_model import ElasticNet, LogisticRegression
from sklearn.model_selection import GridSearchCV

from tarsic.models.base import ModelBase
from tarsic.models.wrappers.builtin.linear_fit import (
    KvElasticNet,
    KvLinearFitBase,
    KvLogisticRegression,
    wrapper_func,
)
from tarsic.models.wrappers.sklearn import KvSKLearnClassifier, KvSKLearnRegressor
from tarsic.utils.constants import CATEGORICAL, NUMERICAL

TYPES = [NUMERICAL, CATEGORICAL, NUMERICAL]


@pytest.fixture
def mixed():
    """Numerical, categorical (codes 2, 5, 9) and numerical columns."""
    rng = np.random.RandomState(0)
    n = 300
    X = np.column_stack([rng.normal(size=n), rng.choice([2.0, 5.0, 9.0], size=n), rng.normal(size=n)])
    effect = {2.0: 0.0, 5.0: 1.5, 9.0: -2.0}
    y = 2 * X[:, 0] + np.vectorize(effect.get)(X[:, 1]) - X[:, 2] + rng.normal(scale=0.05, size=n)
    return X, y


def test_all_numerical_without_names_or_types():
    X = np.random.RandomState(1).normal(size=(50, 3))
    model = KvElasticNet(alpha=0.001).fit(X, X @ [1.0, 2.0, 3.0])
    assert model.feature_names_ == ["X0", "X1", "X2"] and model.feature_types_ == [NUMERICAL] * 3
    assert all(e["encoder"] is None for e in model.encoders_.values())
    np.testing.assert_array_equal(wrapper_func(model.encoders_)(X).to_numpy(), X)
    assert model.coef_.shape == (3,) and model.n_features_in_ == 3


def test_categorical_encoding_reference_and_unseen(mixed):
    X, y = mixed
    model = KvElasticNet(feature_types=TYPES, alpha=0.001).fit(X, y)
    assert model.categories_list_ == [None, [2.0, 5.0, 9.0], None]
    names = model.encoders_["X1"]["feature_names_out"]
    assert len(names) == 3 and model.feature_names_out_list_[1] == names
    probe = np.array([[0.0, 2.0, 0.0], [0.0, 5.0, 0.0], [0.0, 9.0, 0.0], [0.0, 7.0, 0.0]])
    table = wrapper_func(model.encoders_)(probe)
    np.testing.assert_array_equal(table[names].to_numpy(), [[0, 0, 0], [0, 1, 0], [0, 0, 1], [0, 0, 0]])
    assert list(table.index) == [0, 1, 2, 3]
    assert model.coef_.shape == (5,) and model.n_features_in_ == 3


# pandas 3 deprecates a Categorical built from values outside its categories: unseen text must not build one
@pytest.mark.filterwarnings("error::DeprecationWarning")
def test_text_categories_are_encoded():
    X = np.array([[1.0, "b"], [2.0, "a"], [3.0, "c"], [4.0, "b"], [5.0, "z"]], dtype=object)
    model = KvElasticNet(feature_types=[NUMERICAL, CATEGORICAL], alpha=0.01).fit(X[:4], [1.0, 2.0, 3.0, 4.0])
    table = wrapper_func(model.encoders_)(X)
    np.testing.assert_array_equal(table.iloc[:, 1:].to_numpy(), [[0, 1, 0], [0, 0, 0], [0, 0, 1], [0, 1, 0], [0, 0, 0]])
    assert model.predict(X).shape == (5,)


def test_effects_record_slices_and_sums_to_prediction(mixed):
    X, y = mixed
    model = KvElasticNet(name="en", feature_names=["a", "b", "c"], feature_types=TYPES, alpha=0.001).fit(X, y)
    model.extract_model_info(X)
    record = model.tarsic_effects_
    assert list(record) == ["main_effect"]
    main = record["main_effect"]
    assert [e["fidx"] for e in main.values()] == [[0], [1], [2]]
    np.testing.assert_array_equal(main["a"]["coefs"], model.coef_[0:1])
    np.testing.assert_array_equal(main["b"]["coefs"], model.coef_[1:4])
    np.testing.assert_array_equal(main["c"]["coefs"], model.coef_[4:5])
    assert main["b"]["type"] == CATEGORICAL and main["b"]["categories"] == [2.0, 5.0, 9.0]
    total = sum(model.predict_effect(fidx=j, X=X) for j in range(3))
    np.testing.assert_allclose(total + model.intercept_, model.predict(X), atol=1e-10)
    assert model.main_effect_mean_.shape == (3,)
    np.testing.assert_allclose(model.main_effect_mean_[1], np.mean(model.predict_effect(fidx=1, X=X)))


def test_numerical_effect_ignores_categories_holding_zero():
    # B has 0 as a later category: its coefficient must not leak into A's effect
    rng = np.random.RandomState(2)
    n = 200
    A = rng.normal(size=n)
    B = rng.choice([-1.0, 0.0, 5.0], size=n)
    X = np.column_stack([A, B])
    y = 3 * A + np.where(B == 0.0, 4.0, 0.0) + rng.normal(scale=0.01, size=n)
    model = KvElasticNet(feature_types=[NUMERICAL, CATEGORICAL], alpha=1e-4).fit(X, y)
    np.testing.assert_allclose(model.predict_effect(fidx=0, X=X), model.coef_[0] * A)
    assert abs(model.coef_[2]) > 1  # the category 0 carries a real coefficient


def test_single_category_feature_has_zero_effect():
    X = np.column_stack([np.arange(20.0), np.full(20, 3.0)])
    model = KvElasticNet(feature_types=[NUMERICAL, CATEGORICAL], alpha=0.01).fit(X, np.arange(20.0))
    assert model.feature_names_out_list_[1] == ["X1_3.0"]
    np.testing.assert_array_equal(model.predict_effect(fidx=1, X=X), np.zeros(20))


def test_logistic_effects_add_up_to_decision_function(mixed):
    X, y = mixed
    yc = (y > 0).astype(int)
    model = KvLogisticRegression(feature_types=TYPES).fit(X, yc)
    assert model.coef_.shape == (5,) and model.intercept_.shape == (1,)
    model.extract_model_info(X)
    total = sum(model.predict_effect(fidx=j, X=X) for j in range(3))
    np.testing.assert_allclose(total + model.intercept_, model.decision_function(X), atol=1e-10)
    assert model.predict_proba(X).shape == (len(X), 2)


def test_multiclass_logistic_is_refused_before_the_fit(mixed):
    # three classes were once fitted as one model per class, with no single effect per feature
    X, y = mixed
    y3 = np.digitize(y, np.quantile(y, [1 / 3, 2 / 3]))
    model = KvLogisticRegression()
    with pytest.raises(ValueError, match="binary targets with labels 0 and 1 only; the training target holds 3"):
        model.fit(X, y3)
    assert not hasattr(model, "coef_") and not hasattr(model, "encoders_")


def test_refit_replaces_coefficients(mixed):
    X, y = mixed
    model = KvElasticNet(alpha=0.001).fit(X, y)
    first = model.coef_.copy()
    model.fit(X, -y)
    np.testing.assert_allclose(model.coef_, -first, atol=1e-3)
    np.testing.assert_allclose(model.predict(X), model.estimator.predict(wrapper_func(model.encoders_)(X)))


class TestParametersAndCloning:
    def test_get_params_are_the_estimators(self):
        model = KvElasticNet(name="m", feature_types=TYPES, alpha=0.3)
        assert set(model.get_params()) == set(ElasticNet().get_params())
        assert model.get_params()["alpha"] == 0.3 and "name" not in model.get_params()

    def test_fourth_positional_goes_to_estimator(self):
        assert KvElasticNet("m", None, None, 0.7).estimator.alpha == 0.7

    def test_clone_keeps_column_roles_and_name(self, mixed):
        X, y = mixed
        model = KvElasticNet(name="m", feature_types=TYPES, alpha=0.001).fit(X, y)
        twin = clone(model)
        assert twin.name == "m" and twin.feature_types == TYPES and twin.feature_types is not model.feature_types
        twin.fit(X, y)
        assert twin.coef_.shape == model.coef_.shape == (5,)

    def test_grid_search_scores_the_encoded_model(self, mixed):
        X, y = mixed
        model = KvElasticNet(feature_types=TYPES)
        search = GridSearchCV(model, {"alpha": [0.001, 0.01]}, cv=3).fit(X, y)
        assert search.best_estimator_.coef_.shape == (5,)
        assert search.best_score_ > 0.95

    def test_pickle_round_trip(self, mixed):
        X, y = mixed
        model = KvLogisticRegression(name="lg", feature_types=TYPES).fit(X, (y > 0).astype(int))
        back = pickle.loads(pickle.dumps(model))
        np.testing.assert_allclose(back.predict_proba(X), model.predict_proba(X))


def test_bases_and_errors():
    model = KvLogisticRegression()
    assert isinstance(model, KvSKLearnClassifier) and isinstance(model, KvLinearFitBase)
    assert isinstance(model, ModelBase) and isinstance(KvElasticNet(), KvSKLearnRegressor)
    assert isinstance(model.estimator, LogisticRegression)
    assert not hasattr(KvElasticNet(), "predict_proba")
    with pytest.raises(AttributeError, match="Model KvLogisticRegression is not fitted"):
        model.predict(np.zeros((2, 3)))
    with pytest.raises(TypeError, match="'name'"):
        KvElasticNet(name=1)


def test_interpret_refreshes_record_from_the_training_matrix(mixed):
    X, y = mixed

    class Data:
        def __init__(self, X):
            self.train_x = X

    model = KvElasticNet(feature_types=TYPES, alpha=0.001).fit(X, y)
    try:
        model.interpret(Data(X[:50]))
    except NotImplementedError:
        pass
    first = model.main_effect_mean_.copy()
    try:
        model.interpret(Data(X[50:]))
    except NotImplementedError:
        pass
    np.testing.assert_allclose(model.main_effect_mean_[0], np.mean(model.coef_[0] * X[50:, 0]))
    assert not np.allclose(first, model.main_effect_mean_)


@pytest.mark.parametrize("method", ["predict", "predict_proba", "decision_function"])
def test_unfitted_linear_models_say_not_fitted(method):
    from sklearn.exceptions import NotFittedError

    from tarsic.models import KvElasticNet, KvLogisticRegression

    model = (KvElasticNet if method == "predict" else KvLogisticRegression)()
    with pytest.raises(NotFittedError, match="is not fitted yet"):
        getattr(model, method)(np.ones((2, 2)))
