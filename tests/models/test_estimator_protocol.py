"""Every model class behaves as a scikit-learn estimator: clone, nested
parameters for search objects, pickling and deep copies keep what it is."""
import copy
import pickle
import warnings

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.linear_model import LinearRegression, LogisticRegression, Ridge
from sklearn.model_selection import GridSearchCV
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.svm import LinearSVR

from tarsic.models import (KvElasticNet, KvLogisticRegression, KvSKLearnClassifier, KvSKLearnRegressor,
                           KvXGBClassifier, KvXGBRegressor)


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(120, 3))
    y = X[:, 0] - 0.5 * X[:, 1] + rng.normal(scale=0.1, size=120)
    return X, y, (y > 0).astype(int)


MODELS = {
    "sklearn-regressor": (lambda: KvSKLearnRegressor(Ridge(alpha=2.0), name="ridge"), False),
    "sklearn-classifier": (lambda: KvSKLearnClassifier(LogisticRegression(C=0.5), name="lr"), True),
    "elastic-net": (lambda: KvElasticNet(name="enet", feature_names=["a", "b", "c"],
                                         feature_types=["numerical"] * 3), False),
    "logistic": (lambda: KvLogisticRegression(name="logit", feature_names=["a", "b", "c"],
                                              feature_types=["numerical"] * 3), True),
    "xgb-regressor": (lambda: KvXGBRegressor(name="xgbr", n_estimators=5, max_depth=2), False),
    "xgb-classifier": (lambda: KvXGBClassifier(name="xgbc", n_estimators=5, max_depth=2), True),
}


def same_params(a, b):
    pa, pb = a.get_params(deep=False), b.get_params(deep=False)
    assert pa.keys() == pb.keys()
    for k in pa:
        if hasattr(pa[k], "get_params"):
            assert type(pa[k]) is type(pb[k]) and pa[k].get_params() == pb[k].get_params()
        else:
            assert pa[k] == pb[k] or (pa[k] != pa[k] and pb[k] != pb[k]), k


@pytest.mark.parametrize("key", MODELS)
def test_clone_pickle_and_deepcopy_keep_the_model(key, data):
    make, classifier = MODELS[key]
    model = make()
    twin = clone(model)
    assert type(twin) is type(model) and twin.name == model.name
    same_params(model, twin)
    for attr in ("feature_names", "feature_types"):
        if hasattr(model, attr):
            assert getattr(twin, attr) == getattr(model, attr)

    X, y, labels = data
    model.fit(X, labels if classifier else y)
    for other in (pickle.loads(pickle.dumps(model)), copy.deepcopy(model)):
        assert type(other) is type(model) and other.name == model.name
        np.testing.assert_array_equal(other.predict(X), model.predict(X))


@pytest.mark.parametrize("key", MODELS)
def test_set_params_round_trip(key):
    model = MODELS[key][0]()
    params = model.get_params(deep=False)
    again = MODELS[key][0]().set_params(**params)
    same_params(model, again)
    assert again.set_params(name="renamed").name == "renamed"


def test_nested_estimator_parameters_reach_the_wrapped_estimator(data):
    X, y, _ = data
    wrapper = KvSKLearnRegressor(Ridge(), name="ridge")
    search = GridSearchCV(wrapper, {"estimator__alpha": [0.1, 10.0]}, cv=3).fit(X, y)
    assert search.best_estimator_.estimator.alpha in (0.1, 10.0)
    assert search.best_estimator_.name == "ridge"


def test_pipeline_is_wrapped_and_fitted(data):
    X, _, labels = data
    model = KvSKLearnClassifier(make_pipeline(StandardScaler(), LogisticRegression()), name="pipe")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        model.fit(X, labels)
    assert model.predict_proba(X).shape == (len(X), 2)


@pytest.mark.parametrize("estimator, warns", [
    (make_pipeline(StandardScaler(), Ridge()), True),    # takes **params but refuses the weights
    (Ridge(), False),                                     # takes them
    (LinearSVR(max_iter=5000), False),                    # takes them too
])
def test_given_weights_are_used_or_dropped_with_a_warning(data, estimator, warns):
    X, y, _ = data
    model = KvSKLearnRegressor(estimator)
    w = np.linspace(0.5, 2.0, len(y))
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        model.fit(X, y, sample_weight=w)
    said = [s for s in seen if "sample_weight" in str(s.message)]
    assert bool(said) == warns
    assert model.predict(X).shape == (len(X),)


def test_estimator_without_weights_argument_warns(data):
    class NoWeights(LinearRegression):
        def fit(self, X, y):
            return super().fit(X, y)

    X, y, _ = data
    with pytest.warns(UserWarning, match="sample_weight"):
        KvSKLearnRegressor(NoWeights()).fit(X, y, sample_weight=np.ones(len(y)))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        KvSKLearnRegressor(NoWeights()).fit(X, y)
