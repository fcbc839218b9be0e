"""The wrappers of library models: LightGBM, CatBoost, scikit-learn's trees
and ReLU networks give the library's own numbers and the attributes the
interpreters read."""
import os

import numpy as np
import pytest
from scipy.special import logit

from tarsic.models import (KvCatBoostClassifier, KvCatBoostRegressor, KvLGBMClassifier, KvLGBMRegressor,
                           KvReLUDNNClassifier, KvReLUDNNRegressor, KvSplitTreeClassifier, KvSplitTreeRegressor)
from tarsic.models.wrappers.builtin.effects_base import FANOVATreeInterpretBase
from tarsic.models.wrappers.sklearn import KvSKLearnClassifier, KvSKLearnRegressor


@pytest.fixture
def xy():
    rng = np.random.RandomState(0)
    X = rng.normal(size=(400, 4))
    return X, X[:, 0] - 2 * X[:, 1] * X[:, 2] + rng.normal(scale=0.1, size=400)


def test_lightgbm_is_the_library_model(xy):
    import lightgbm
    X, y = xy
    w = np.where(X[:, 0] > 0, 3.0, 1.0)
    model = KvLGBMRegressor(n_jobs=2).fit(X, y, sample_weight=w)
    ref = lightgbm.LGBMRegressor(n_estimators=100, max_depth=2, num_leaves=4, learning_rate=0.1,
                                 min_child_samples=20, random_state=0, verbose=-1, n_jobs=2).fit(X, y, sample_weight=w)
    np.testing.assert_allclose(model.predict(X), ref.predict(X))
    assert isinstance(model, KvSKLearnRegressor) and isinstance(model, FANOVATreeInterpretBase)
    trees = model.booster_.dump_model()["tree_info"]
    assert max(t["num_leaves"] for t in trees) <= 4
    cls = KvLGBMClassifier(n_jobs=2, verbose=-1).fit(X, (y > 0).astype(int))
    assert isinstance(cls, KvSKLearnClassifier) and cls.estimator.verbose == -1


def test_catboost_is_the_library_model_and_writes_no_files(xy, tmp_path, monkeypatch):
    import catboost
    monkeypatch.chdir(tmp_path)
    X, y = xy
    model = KvCatBoostRegressor(random_state=3, thread_count=2).fit(X, y)
    assert model.get_params()["random_seed"] == 3 and "random_state" not in model.get_params()
    ref = catboost.CatBoostRegressor(iterations=100, depth=2, learning_rate=0.1, l2_leaf_reg=3.0, random_seed=3,
                                     silent=True, allow_writing_files=False, thread_count=2).fit(X, y)
    np.testing.assert_allclose(model.predict(X), ref.predict(X))
    fresh = KvCatBoostRegressor()
    assert fresh.set_params(random_state=5) is fresh and fresh.get_params()["random_seed"] == 5
    assert os.listdir(tmp_path) == []
    loud = KvCatBoostClassifier(verbose=0, iterations=5, thread_count=2)  # a chosen verbosity replaces silent
    assert "silent" not in loud.get_params()
    loud.fit(X, (y > 0).astype(int))


@pytest.mark.parametrize("cls", [KvCatBoostRegressor, KvCatBoostClassifier, KvLGBMRegressor, KvLGBMClassifier])
@pytest.mark.parametrize("alias", ["n_estimators", "num_boost_round", "num_trees"])
def test_the_libraries_own_names_of_the_tree_count_do_not_collide_with_the_defaults(xy, tmp_path, monkeypatch,
                                                                                    cls, alias):
    import catboost
    monkeypatch.chdir(tmp_path)
    X, y = xy
    target = (y > 0).astype(int) if "Classifier" in cls.__name__ else y
    extra = {"thread_count": 2} if "CatBoost" in cls.__name__ else {"n_jobs": 2, "verbose": -1}
    model = cls(**{alias: 7}, depth=4, **extra) if "CatBoost" in cls.__name__ else cls(**{alias: 7}, **extra)
    model.fit(X, target)
    if "CatBoost" in cls.__name__:
        assert model.estimator.tree_count_ == 7
        ref_cls = catboost.CatBoostClassifier if "Classifier" in cls.__name__ else catboost.CatBoostRegressor
        ref = ref_cls(iterations=7, depth=4, learning_rate=0.1, l2_leaf_reg=3.0, random_seed=0, silent=True,
                      allow_writing_files=False, thread_count=2).fit(X, target)
        np.testing.assert_allclose(model.predict(X), ref.predict(X))
    else:
        assert model.estimator.booster_.num_trees() == 7


def test_split_tree_exposes_the_fitted_tree_and_decision_path(xy):
    from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor
    X, y = xy
    model = KvSplitTreeRegressor(max_leaf_nodes=5).fit(X, y)
    assert isinstance(model.estimator, DecisionTreeRegressor) and model.estimator.n_features_in_ == 4
    assert model.estimator.get_depth() <= 3 and model.estimator.get_n_leaves() <= 5
    assert model.estimator.tree_.n_node_samples[model.estimator.apply(X)].min() >= 50
    row = X[:1].astype(np.float32)
    path = model.decision_path(row)
    ref = model.estimator.decision_path(row)
    np.testing.assert_array_equal(path.indices, ref.indices)
    np.testing.assert_array_equal(path.indptr, ref.indptr)
    cls = KvSplitTreeClassifier(criterion="entropy").fit(X, (y > 0).astype(int))
    assert isinstance(cls.estimator, DecisionTreeClassifier) and cls.estimator.criterion == "entropy"


@pytest.mark.parametrize("sizes, layers", [("40,40", (40, 40)), (" 8 , 4", (8, 4)), ((6,), (6,)), (5, (5,))])
def test_relu_network_sizes_scaler_and_weights(xy, sizes, layers):
    X, y = xy
    X = X * [1, 10, 100, 0.1] + 5
    model = KvReLUDNNRegressor(hidden_layer_sizes=sizes, max_iter=200).fit(X, y)
    assert model.get_params()["hidden_layer_sizes"] == sizes  # kept as the panel gave it
    assert model.hidden_layer_sizes_ == layers
    assert [c.shape[1] for c in model.estimator.coefs_[:-1]] == list(layers)
    np.testing.assert_allclose(model.scaler_.mean_, X.mean(axis=0))
    # folding the scaler into the first layer gives the network on the dataset's units
    h = (X - model.scaler_.mean_) / model.scaler_.scale_
    for W, b in zip(model.estimator.coefs_[:-1], model.estimator.intercepts_[:-1]):
        h = np.maximum(h @ W + b, 0)
    out = h @ model.estimator.coefs_[-1] + model.estimator.intercepts_[-1]
    np.testing.assert_allclose(out.ravel(), model.predict(X), rtol=1e-6, atol=1e-8)


def test_relu_classifier_last_layer_is_the_log_odds(xy):
    X, y = xy
    model = KvReLUDNNClassifier(hidden_layer_sizes="16", max_iter=300).fit(X, (y > 0).astype(int))
    h = np.maximum(model.scaler_.transform(X) @ model.estimator.coefs_[0] + model.estimator.intercepts_[0], 0)
    pre = (h @ model.estimator.coefs_[1] + model.estimator.intercepts_[1]).ravel()
    p = model.predict_proba(X)[:, 1]
    np.testing.assert_allclose(logit(np.clip(p, 1e-12, 1 - 1e-12)), pre, rtol=1e-5, atol=1e-5)
    with pytest.raises(ValueError, match="activation"):
        KvReLUDNNClassifier(activation="tanh").fit(X, (y > 0).astype(int))


def test_tree_ensembles_record_adds_up(xy):
    X, y = xy
    names, types = ["a", "b", "c", "d"], ["numerical"] * 4
    for model in (KvLGBMRegressor(n_jobs=2), KvLGBMClassifier(n_jobs=2)):
        target = (y > 0).astype(int) if isinstance(model, KvLGBMClassifier) else y
        model.fit(X, target)
        model.extract_model_info(X, names, types)
        rec = model.tarsic_effects_
        total = np.full(len(X), float(model.tarsic_intercept_))
        for e in list(rec["main_effect"].values()) + list(rec.get("interaction", {}).values()):
            fidx = e["fidx"][0] if len(e["fidx"]) == 1 else e["fidx"]
            total += model.predict_effect(fidx=fidx, X=X)
        raw = model.decision_function(X) if isinstance(model, KvLGBMClassifier) else model.predict(X)
        np.testing.assert_allclose(total, raw, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("cls, param, given", [
    (KvLGBMRegressor, "n_jobs", None),
    (KvLGBMClassifier, "n_jobs", 1),
    ("KvXGBRegressor", "n_jobs", None),
    ("KvXGBClassifier", "n_jobs", 1),
    (KvCatBoostRegressor, "thread_count", None),
    (KvCatBoostClassifier, "thread_count", 1),
])
def test_library_pools_fit_on_the_thread_budget_unless_given(xy, monkeypatch, cls, param, given):
    """Their default takes every core; a thread count the user gave is kept, and the
    parameters read as given after the fit, even a failed one."""
    import tarsic.models
    cls = getattr(tarsic.models, cls) if isinstance(cls, str) else cls
    monkeypatch.setenv("TARSIC_NUM_THREADS", "2")
    X, y = xy
    y = (y > 0).astype(int) if "Classifier" in cls.__name__ else y
    model = cls(**({} if given is None else {param: given}))
    before = model.get_params()
    seen = []
    real = model.estimator.fit

    def fit(*args, **kwargs):
        seen.append(model.estimator.get_params().get(param))
        return real(*args, **kwargs)

    monkeypatch.setattr(model.estimator, "fit", fit)
    model.fit(X, y)
    budget = min(2, len(os.sched_getaffinity(0)))
    assert seen == [budget if given is None else given]
    assert model.get_params() == before

    def failing(*args, **kwargs):
        raise RuntimeError("the library failed")

    monkeypatch.setattr(model.estimator, "fit", failing)
    with pytest.raises(RuntimeError, match="the library failed"):
        model.fit(X, y)
    assert model.get_params() == before
