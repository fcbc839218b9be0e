"""The tree-ensemble interpreter on real xgboost and LightGBM models: the record reproduces the
model's raw output, the lookup follows each library's comparison, and the refusals."""
import json
import pickle

import lightgbm as lgb
import numpy as np
import pandas as pd
import pytest
import xgboost as xgb
from sklearn.ensemble import GradientBoostingRegressor, RandomForestClassifier
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LinearRegression

from tarsic.exceptions import ModelNotSupported
from tarsic.models import KvXGBClassifier, KvXGBRegressor
from tarsic.testsuite.interpret.fanova.tree_ensemble import InterpretEnsembleTree

NAMES = ["a", "b", "c", "d"]
TYPES = ["numerical", "numerical", "categorical", "mixed"]


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(600, 4))
    X[:, 2] = rng.integers(0, 4, size=600)
    y = 2 * X[:, 0] + X[:, 1] * X[:, 2] - X[:, 3] + rng.normal(scale=0.2, size=600)
    return X, y


def interpret(model, X, purification=True, names=NAMES, types=TYPES):
    return InterpretEnsembleTree(model, purification=purification, feature_names=names, feature_types=types).fit(X)


def effect_sum(it, X):
    total = np.full(len(X), it.intercept_)
    for group in ("main_effect", "interaction"):
        for e in it.effects_[group].values():
            f = e["fidx"]
            total += it._predict_effect(fidx=f[0] if len(f) == 1 else f, X=X)
    return total


def margin(model, X):
    return model.predict(X, output_margin=True)


@pytest.mark.parametrize("depth", [1, 2])
@pytest.mark.parametrize("purification", [True, False])
@pytest.mark.parametrize("kind", ["regressor", "classifier"])
def test_xgboost_record_sums_to_the_margin(data, depth, purification, kind):
    X, y = data
    est = (xgb.XGBRegressor if kind == "regressor" else xgb.XGBClassifier)(n_estimators=30, max_depth=depth, n_jobs=1)
    est.fit(X, y if kind == "regressor" else (y > 0).astype(int))
    it = interpret(est, X, purification)
    np.testing.assert_allclose(effect_sum(it, X), margin(est, X), atol=2e-5)
    assert it.truncation_ == 0.0
    assert set(it.effects_["main_effect"]) == set(NAMES)
    assert it.effects_["main_effect"]["d"]["type"] == "mixed"
    if depth == 1:
        assert it.effects_["interaction"] == {}


@pytest.mark.parametrize("library", ["xgboost", "lightgbm"])
def test_purified_record_of_a_real_model_is_centred(data, library, assert_pair_centred):
    X, y = data
    if library == "xgboost":
        est = xgb.XGBRegressor(n_estimators=30, max_depth=2, n_jobs=1).fit(X, y)
    else:
        est = lgb.LGBMRegressor(n_estimators=30, num_leaves=4, max_depth=2, n_jobs=1, verbose=-1).fit(X, y)
    # 150 rows: all of them are the sample
    it = interpret(est, X[:150])
    S = it.extractor_.sample_
    assert len(S) == 150
    for e in it.effects_["main_effect"].values():
        assert abs(it._predict_effect(fidx=e["fidx"][0], X=S).mean()) < 1e-9
    for e in it.effects_["interaction"].values():
        assert_pair_centred(it, S, *e["fidx"], atol=1e-9)


def test_xgboost_with_early_stopping_uses_the_best_iteration(data):
    X, y = data
    est = xgb.XGBRegressor(n_estimators=300, max_depth=2, learning_rate=0.5, early_stopping_rounds=3, n_jobs=1)
    est.fit(X[:400], y[:400], eval_set=[(X[400:], y[400:])], verbose=False)
    assert est.best_iteration < 299
    np.testing.assert_allclose(interpret(est, X)._predict_raw_effects(X), margin(est, X), atol=2e-5)


def test_xgboost_with_missing_values_and_column_names(data):
    X, y = data
    X = X.copy()
    X[::7, 0] = np.nan
    X[::5, 1] = np.nan
    frame = pd.DataFrame(X, columns=["x 0", "x1", "x2", "x3"])
    est = xgb.XGBRegressor(n_estimators=40, max_depth=2, n_jobs=1).fit(frame, y)
    it = interpret(est, X)
    np.testing.assert_allclose(effect_sum(it, X), est.predict(frame, output_margin=True), atol=2e-5)


def test_xgboost_with_a_numeric_missing_marker(data):
    X, y = data
    X = X.copy()
    X[::4, 0] = -999.0
    est = xgb.XGBRegressor(n_estimators=20, max_depth=2, missing=-999.0, n_jobs=1).fit(X, y)
    it = interpret(est, X)
    np.testing.assert_allclose(it._predict_raw_effects(X), margin(est, X), atol=2e-5)
    assert X[0, 0] == -999.0  # the caller's matrix is left as it was


def test_xgboost_rows_on_and_around_thresholds(data):
    X, y = data
    est = xgb.XGBRegressor(n_estimators=20, max_depth=2, n_jobs=1).fit(X, y)
    dump = json.loads(est.get_booster().get_dump(dump_format="json")[0])
    t = np.float32(dump["split_condition"])
    f = int(dump["split"][1:])
    rows = np.repeat(X[:1], 6, axis=0)
    rows[:, f] = [float(t), float(np.nextafter(t, np.float32(np.inf))), float(np.nextafter(t, np.float32(-np.inf))),
                  float(t) + 1e-12, float(t) - 1e-12, np.nan]
    np.testing.assert_allclose(interpret(est, X)._predict_raw_effects(rows), margin(est, rows), atol=2e-5)


def test_deep_trees_keep_the_order_two_part_and_report_the_rest(data):
    X, y = data
    y = y + X[:, 0] * X[:, 1] * X[:, 3]
    est = xgb.XGBRegressor(n_estimators=30, max_depth=4, n_jobs=1).fit(X, y)
    it = interpret(est, X)
    S = it.extractor_.sample_
    raw = margin(est, S).astype(float)
    share = (raw - it._predict_raw_effects(S)).var() / raw.var()
    assert 0 < it.truncation_ == pytest.approx(share, rel=1e-3)


@pytest.mark.parametrize("kind", ["regressor", "classifier"])
@pytest.mark.parametrize("zero_as_missing", [False, True])
def test_lightgbm_constant_leaves(data, kind, zero_as_missing):
    X, y = data
    X = X.copy()
    X[::6, 0] = np.nan
    X[::9, 1] = 0.0
    cls = lgb.LGBMRegressor if kind == "regressor" else lgb.LGBMClassifier
    est = cls(n_estimators=30, num_leaves=4, max_depth=2, zero_as_missing=zero_as_missing, n_jobs=1, verbose=-1)
    est.fit(X, y if kind == "regressor" else (y > 0).astype(int))
    for purification in (True, False):
        it = interpret(est, X, purification)
        np.testing.assert_allclose(effect_sum(it, X), est.predict(X, raw_score=True), atol=1e-9)
    # on and beside a threshold, compared in double precision
    node = est.booster_.dump_model()["tree_info"][0]["tree_structure"]
    f, t = node["split_feature"], node["threshold"]
    rows = np.repeat(X[1:2], 4, axis=0)
    rows[:, f] = [t, np.nextafter(t, np.inf), np.nextafter(t, -np.inf), np.nan]
    np.testing.assert_allclose(it._predict_raw_effects(rows), est.predict(rows, raw_score=True), atol=1e-9)


def test_lightgbm_refusals(data):
    X, y = data
    three = lgb.LGBMClassifier(n_estimators=3, num_leaves=4, n_jobs=1, verbose=-1).fit(X, (y > 0).astype(int) + (y > 2))
    with pytest.raises(ValueError, match="3 classes"):
        interpret(three, X)
    frame = pd.DataFrame(X, columns=NAMES)
    frame["c"] = frame["c"].astype(int).astype("category")
    odd = 5.0 * (X[:, 2] % 2) + X[:, 0]
    cat = lgb.LGBMRegressor(n_estimators=5, num_leaves=4, min_child_samples=5, n_jobs=1, verbose=-1).fit(frame, odd)
    with pytest.raises(ValueError, match="'c' has a categorical split"):
        interpret(cat, X)


def test_xgboost_refusals(data):
    X, y = data
    for booster in ("gblinear", "dart"):
        est = xgb.XGBRegressor(n_estimators=3, booster=booster, n_jobs=1).fit(X, y)
        with pytest.raises(ModelNotSupported, match=booster):
            interpret(est, X)
    multi = xgb.XGBClassifier(n_estimators=3, max_depth=2, n_jobs=1).fit(X, (y > 0).astype(int) + (y > 2))
    with pytest.raises(ValueError, match="3 output groups"):
        interpret(multi, X)
    frame = pd.DataFrame(X, columns=NAMES)
    frame["c"] = frame["c"].astype(int).astype("category")
    cat = xgb.XGBRegressor(n_estimators=3, max_depth=2, enable_categorical=True, tree_method="hist", n_jobs=1)
    cat.fit(frame, 5.0 * (X[:, 2] % 2) + X[:, 0])
    with pytest.raises(ValueError, match="'c' has a categorical split"):
        interpret(cat, X)


def test_dart_booster_saved_as_gbtree_is_refused(data):
    # xgboost 3.5 writes "gbtree" into a dart model's saved config
    X, y = data
    est = xgb.XGBRegressor(n_estimators=3, booster="dart", n_jobs=1).fit(X, y)
    booster = est.get_booster()
    config = json.loads(booster.save_config())
    config["learner"]["gradient_booster"]["name"] = "gbtree"
    booster.save_config = lambda: json.dumps(config)
    with pytest.raises(ModelNotSupported, match="'dart'"):
        interpret(est, X)


def test_dispatch_refusals_and_extractor_rows(data):
    X, y = data
    with pytest.raises(ModelNotSupported, match="LinearRegression"):
        interpret(LinearRegression().fit(X, y), X)
    rows = [(GradientBoostingRegressor(n_estimators=3, max_depth=2).fit(X, y), "InterpretGBDTRegressor"),
            (RandomForestClassifier(n_estimators=3, max_depth=2).fit(X, y > 0), "InterpretRFClassifier"),
            (lgb.LGBMRegressor(n_estimators=3, max_depth=2, num_leaves=4, linear_tree=True, n_jobs=1,
                               verbose=-1).fit(X, y), "InterpretLGBMLinear")]
    for model, name in rows:
        assert type(interpret(model, X).extractor_).__name__ == name
    # linear leaves on more than two features have no pairwise record
    deep = lgb.LGBMRegressor(n_estimators=3, linear_tree=True, n_jobs=1, verbose=-1).fit(X, y)
    with pytest.raises(ValueError, match="more than two features"):
        interpret(deep, X)


def test_bad_input_is_refused_before_extraction(data):
    X, y = data
    est = xgb.XGBRegressor(n_estimators=3, max_depth=2, n_jobs=1).fit(X, y)
    with pytest.raises(ValueError, match="feature_names has 3 entries but the model has 4 features"):
        interpret(est, X, names=NAMES[:3])
    with pytest.raises(ValueError, match="feature_types has 5 entries but the model has 4 features"):
        interpret(est, X, types=TYPES + ["numerical"])
    with pytest.raises(ValueError, match="X has 3 columns but the model has 4 features"):
        interpret(est, X[:, :3])
    with pytest.raises(NotFittedError):
        interpret(xgb.XGBRegressor(), X)


def test_builtin_models_carry_the_record(data):
    X, y = data
    model = KvXGBClassifier(max_depth=2, n_estimators=20, n_jobs=1).fit(X, (y > 0).astype(int))
    model.extract_model_info(X, NAMES, TYPES)
    total = model.tarsic_intercept_ + sum(
        model.predict_effect(fidx=e["fidx"][0] if len(e["fidx"]) == 1 else e["fidx"], X=X)
        for g in ("main_effect", "interaction") for e in model.tarsic_effects_[g].values())
    np.testing.assert_allclose(total, model.estimator.predict(X, output_margin=True), atol=2e-5)
    # a model that carries its record still pickles, as the registry stores it
    again = pickle.loads(pickle.dumps(model))
    np.testing.assert_array_equal(again.predict_effect(fidx=[0, 1], X=X), model.predict_effect(fidx=[0, 1], X=X))
    unfitted = KvXGBRegressor(n_estimators=3)
    with pytest.raises(NotFittedError):
        unfitted.extract_model_info(X, NAMES, TYPES)
    assert "tarsic_effects_" not in vars(unfitted)
    # a failing extraction keeps the earlier record
    record = model.tarsic_effects_
    with pytest.raises(ValueError, match="^feature_names has 2 entries but the model has 4 features"):
        model.extract_model_info(X, NAMES[:2], TYPES)
    assert model.tarsic_effects_ is record


@pytest.mark.parametrize("make, deep", [
    (lambda: xgb.XGBRegressor(n_estimators=30, max_depth=4, n_jobs=1), True),
    (lambda: lgb.LGBMRegressor(n_estimators=30, max_depth=4, num_leaves=16, verbose=-1, n_jobs=1), True),
    (lambda: GradientBoostingRegressor(n_estimators=20, max_depth=3, random_state=0), True),
    (lambda: xgb.XGBRegressor(n_estimators=30, max_depth=2, n_jobs=1), False),
])
def test_leaves_on_more_than_two_features_are_never_silent(data, make, deep):
    # the effects once missed the prediction by thousands on a price table with no word
    import warnings
    X, y = data
    est = make().fit(X, y + X[:, 0] * X[:, 1] * X[:, 3])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        it = interpret(est, X)
    said = [str(w.message) for w in caught if "do not add up" in str(w.message)]
    S = it.extractor_.sample_
    if not deep:
        assert said == []
        return
    assert len(said) == 1
    leaves = it.extractor_.deep_leaves_
    assert leaves > 0 and f"{leaves} leaves split on more than two features" in said[0]
    assert f"model '{type(est).__name__}'" in said[0] and f"on the {len(S)} rows interpreted" in said[0]
    # the gap said is the largest between the trees' sum and the intercept plus the effects
    raw = est.predict(S).astype(float)
    largest = np.abs(raw - effect_sum(it, S)).max()
    assert it.extractor_.largest_gap_ == pytest.approx(largest, rel=1e-4, abs=1e-6)
    assert f"differ by up to {format(it.extractor_.largest_gap_, '.6g')}" in said[0]
