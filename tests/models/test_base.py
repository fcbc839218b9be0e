import pickle

import numpy as np
import pytest
from sklearn.linear_model import Ridge
from sklearn.utils import get_tags

from tarsic.models.base import ModelBase
from tarsic.models.wrappers import api
from tarsic.models.wrappers.arbitrary import KvClassifier, KvRegressor
from tarsic.models.wrappers.scored import KvScoredClassifier
from tarsic.models.wrappers.sklearn import KvSKLearnClassifier, KvSKLearnRegressor


def test_save_writes_a_pickle_at_exactly_the_path(tmp_path):
    X = np.arange(10.0).reshape(5, 2)
    model = KvSKLearnRegressor(Ridge(), name="r").fit(X, X[:, 0])
    path = tmp_path / "model"
    model.save(str(path))
    assert [p.name for p in tmp_path.iterdir()] == ["model"]
    with open(path, "rb") as f:
        back = pickle.load(f)
    back.name = "again"
    np.testing.assert_allclose(back.predict(X), model.predict(X))


@pytest.mark.parametrize(
    "model, kind",
    [(KvSKLearnRegressor(Ridge()), "regressor"), (KvSKLearnClassifier(Ridge()), "classifier"),
     (KvRegressor(len), "regressor"), (KvClassifier(len, len), "classifier"),
     (KvScoredClassifier(None), "classifier")],
)
def test_estimator_kind_reaches_scikit_learn_tags(model, kind):
    assert get_tags(model).estimator_type == kind


def test_state_is_the_instance_dictionary():
    model = KvScoredClassifier("data", name="s")
    assert model.__getstate__() == {"name": "s", "dataset": "data", "is_fitted_": True}
    assert model.fit(None, None) is model


@pytest.mark.parametrize(
    "factory, args, cls",
    [(api.tarsic_sklearn_regressor, (Ridge(),), KvSKLearnRegressor),
     (api.tarsic_sklearn_classifier, (Ridge(),), KvSKLearnClassifier),
     (api.tarsic_arbitrary_regressor, (len,), KvRegressor),
     (api.tarsic_arbitrary_classifier, (len, len), KvClassifier)],
)
def test_factories_named_by_the_zoo(factory, args, cls):
    model = factory(*args, name="f")
    assert type(model) is cls and model.name == "f" and isinstance(model, ModelBase)
