"""The two tree bases: tables from constant records, projection, purification, lookup rules,
and the closed-form purification of piecewise-linear entries."""
import numpy as np
import pytest

from tarsic.testsuite.interpret.fanova.constants import EFFECT_NAME
from tarsic.testsuite.interpret.fanova.tree_constant.base import InterpretConstantTreeBase
from tarsic.testsuite.interpret.fanova.tree_linear.base import InterpretLinearTreeBase

INF = np.inf
NAMES = ["a", "b", "c", "d"]
TYPES = ["numerical"] * 4


def box(value, **bounds):
    return {"splits": {k: {"upper": hi, "lower": lo} for k, (lo, hi) in bounds.items()}, "values": value}


class Records(InterpretConstantTreeBase):
    records, intercept = [], 0.0

    def _leaf_flatting(self):
        return self.records, self.intercept


def extractor(records, intercept=0.0, cls=Records, **kw):
    sub = type("Sub", (cls,), {"records": records, "intercept": intercept})
    return sub(model=None, feature_names=NAMES, feature_types=TYPES, **kw)


def raw_sum(records, X, intercept=0.0, right_include=True):
    total = np.full(len(X), intercept)
    X32 = X.astype(np.float32).astype(float)
    for r in records:
        inside = np.ones(len(X), bool)
        for key, b in r["splits"].items():
            col = X32[:, int(key[1:])]
            inside &= ((col > b["lower"]) & (col <= b["upper"])) if right_include else \
                ((col >= b["lower"]) & (col < b["upper"]))
        total += inside * r["values"]
    return total


def effect_sum(ex, X):
    total = np.full(len(X), ex.intercept_)
    for group in EFFECT_NAME[1:]:
        for e in ex.effects_[group].values():
            f = e["fidx"]
            total += ex._predict_effect(fidx=f[0] if len(f) == 1 else f, X=X)
    return total


@pytest.fixture
def X():
    return np.random.default_rng(0).uniform(-2, 2, size=(500, 4))


SHALLOW = [box(1.0, f0=(-INF, 0.5)), box(-2.0, f0=(0.5, INF), f2=(-INF, 0.0)), box(0.5, f2=(-1.0, 1.0), f1=(0.0, INF)),
           box(3.0, f3=(-0.5, 0.5)), {"splits": {}, "values": 0.25}]


def test_effect_name_keys():
    assert EFFECT_NAME[1] == "main_effect" and EFFECT_NAME[2] == "interaction" and len(EFFECT_NAME) == 3


@pytest.mark.parametrize("purification", [True, False])
def test_records_up_to_two_features_decompose_exactly(X, purification):
    ex = extractor(SHALLOW, intercept=1.5, purification=purification).fit(X)
    expected = raw_sum(SHALLOW, X, 1.5)
    np.testing.assert_allclose(effect_sum(ex, X), expected, atol=1e-12)
    np.testing.assert_allclose(ex._predict_raw_effects(X), expected, atol=1e-12)
    assert ex.truncation_ == 0.0
    assert list(ex.effects_["main_effect"]) == NAMES and list(ex.effects_["interaction"]) == ["a & c", "b & c"]
    entry = ex.effects_["interaction"]["a & c"]
    assert entry["fidx"] == [0, 2] and entry["values"].shape == (len(entry["splits1"]) + 2, len(entry["splits2"]) + 2)
    assert ex.effects_["main_effect"]["d"]["type"] == "numerical"


def test_purified_effects_are_centred_under_the_sample_marginals(X, assert_pair_centred):
    ex = extractor(SHALLOW, purification=True, sample_size=300).fit(X)
    S = ex.sample_
    for name, e in ex.effects_["main_effect"].items():
        assert abs(ex._predict_effect(fidx=e["fidx"][0], X=S).mean()) < 1e-12, name
    for e in ex.effects_["interaction"].values():
        assert_pair_centred(ex, S, *e["fidx"], atol=1e-12)


def test_sample_uses_its_own_generator(X):
    np.random.seed(5)
    state = np.random.get_state()[1].copy()
    ex = extractor(SHALLOW, sample_size=100).fit(X)
    assert ex.sample_.shape == (100, 4)
    np.testing.assert_array_equal(np.random.get_state()[1], state)
    again = extractor(SHALLOW, sample_size=100).fit(X)
    np.testing.assert_array_equal(again.sample_, ex.sample_)
    assert extractor(SHALLOW, sample_size=5000).fit(X).sample_.shape == (500, 4)


def test_deep_record_is_projected_and_truncation_is_the_residual_share():
    rng = np.random.default_rng(3)
    X = rng.uniform(0, 1, size=(4000, 4))
    deep = [box(1.0, f0=(-INF, 0.5), f1=(0.5, INF), f3=(-INF, 0.5))]
    ex = extractor(deep, sample_size=4000).fit(X)
    raw = raw_sum(deep, ex.sample_)
    residual = raw - ex._predict_raw_effects(ex.sample_)
    assert ex.truncation_ == pytest.approx(residual.var() / raw.var(), rel=1e-9)
    # three independent halves: the order-three term holds 1/64 of the variance 7/64
    assert ex.truncation_ == pytest.approx(1 / 7, abs=0.02)
    assert abs(residual.mean()) < 0.01
    assert "a & d" in ex.effects_["interaction"] and "b & d" in ex.effects_["interaction"]


@pytest.mark.parametrize("right_include", [True, False])
def test_value_on_a_bound_takes_the_side_the_model_takes(right_include):
    t = float(np.float32(0.1))
    records = [box(1.0, f0=(-INF, t)), box(10.0, f0=(t, INF))]
    sub = type("Side", (Records,), {"records": records, "RIGHT_INCLUDE": right_include})
    ex = sub(model=None, feature_names=NAMES, feature_types=TYPES).fit(np.zeros((3, 4)))
    X = np.zeros((4, 4))
    X[:, 0] = [t, float(np.nextafter(np.float32(t), np.float32(1))), float(np.nextafter(np.float32(t), np.float32(0))),
               t + 1e-12]
    got = ex._predict_raw_effects(X)
    on = 1.0 if right_include else 10.0
    # inputs are rounded to float32 first: t + 1e-12 is t
    np.testing.assert_allclose(got, [on, 10.0, 1.0, on])


def test_double_comparison_and_float32_thresholds_are_class_settings():
    t = 0.1  # not a float32 value
    records = [box(1.0, f0=(-INF, t)), box(10.0, f0=(t, INF))]
    X = np.zeros((2, 4))
    X[:, 0] = [t, np.nextafter(t, 1)]
    exact = type("Exact", (Records,), {"records": records, "INPUT_FLOAT32": False})
    ex = exact(model=None, feature_names=NAMES, feature_types=TYPES).fit(np.zeros((2, 4)))
    np.testing.assert_allclose(ex._predict_raw_effects(X), [1.0, 10.0])
    rounded = type("Rounded", (Records,), {"records": records, "FLOAT32": True})
    ex = rounded(model=None, feature_names=NAMES, feature_types=TYPES).fit(np.zeros((2, 4)))
    # float32(0.1) lies above 0.1: both values fall at or below the rounded threshold
    np.testing.assert_allclose(ex._predict_raw_effects(X), [1.0, 1.0])


def test_missing_values_reach_the_records_their_bounds_say():
    records = [box(1.0, f0=(-INF, 0.0)), box(10.0, f0=(0.0, INF)),
               {"splits": {"f1": {"upper": 0.0, "lower": -INF, "missing": True}}, "values": 100.0},
               {"splits": {"f1": {"upper": INF, "lower": 0.0, "missing": False}}, "values": 1000.0}]
    ex = extractor(records, purification=False).fit(np.zeros((2, 4)))
    X = np.zeros((1, 4))
    X[0, :2] = np.nan
    # f0: no "missing" key, so NaN reaches the record open above; f1: the records say where
    assert ex._predict_raw_effects(X)[0] == 110.0
    assert ex._predict_effect(fidx=1, X=X)[0] == 100.0


def test_missing_effects_give_zeros_and_bad_shapes_are_refused(X):
    ex = extractor(SHALLOW).fit(X)
    np.testing.assert_array_equal(ex._predict_effect(fidx=[0, 1], X=X[:5]), np.zeros(5))
    with pytest.raises(ValueError, match="3 columns .* 4 features"):
        ex._predict_effect(fidx=0, X=X[:, :3])
    with pytest.raises(ValueError, match="feature_names has 4 entries but X has 3 columns"):
        extractor(SHALLOW).fit(X[:, :3])
    with pytest.raises(ValueError, match="outside"):
        extractor([box(1.0, f7=(0.0, 1.0))]).fit(X)


# ---------------------------------------------------------------- linear-leaf base

class Planes(InterpretLinearTreeBase):
    calls = None

    def _leaf_flatting(self):
        self.calls = ["flatting"]
        return [{"splits": {}, "coef": np.zeros(4), "intercept": 0.0}], 0.7

    def _leaf_rearrangement(self):
        self.calls.append("rearrangement")
        rng = np.random.default_rng(4)
        self.effects_[EFFECT_NAME[1]] = {
            "b": {"fidx": [1], "splits": np.array([-INF, 0.0, INF]), "coef": np.array([1.0, -2.0]),
                  "intercept": np.array([0.5, 0.5])}}
        self.effects_[EFFECT_NAME[2]] = {
            # features in the order [3, 0]: rows follow feature 3
            "d & a": {"fidx": [3, 0], "splits1": np.array([-INF, 0.2, INF]), "splits2": np.array([-INF, -1, 1, INF]),
                      "coef1": rng.normal(size=(2, 3)), "coef2": rng.normal(size=(2, 3)),
                      "intercept": rng.normal(size=(2, 3))},
            "b & c": {"fidx": [1, 2], "splits1": np.array([-INF, INF]), "splits2": np.array([-INF, 0.3, INF]),
                      "coef1": np.array([[1.0, 2.0]]), "coef2": np.array([[0.5, -0.5]]),
                      "intercept": np.array([[0.0, 1.0]])}}

    def _effects_purification(self):
        self.calls.append("purification")
        InterpretLinearTreeBase._effects_purification(self)


def linear(purification):
    return Planes(model=None, feature_names=NAMES, feature_types=TYPES, purification=purification)


def test_linear_base_drives_the_hooks_in_order(X):
    assert linear(False).fit(X).calls == ["flatting", "rearrangement"]
    ex = linear(True).fit(X)
    assert ex.calls == ["flatting", "rearrangement", "purification"]
    assert ex.leaf_nodes_[0]["intercept"] == 0.0 and ex.n_features_in_ == 4
    np.testing.assert_allclose(ex.min_, X.min(axis=0)) and np.testing.assert_allclose(ex.max_, X.max(axis=0))


def test_linear_purification_keeps_the_sum_and_centres_every_effect(X, assert_pair_centred):
    raw, pure = linear(False).fit(X), linear(True).fit(X)
    rows = np.random.default_rng(9).uniform(-3, 3, size=(300, 4))
    np.testing.assert_allclose(pure._predict_raw_effects(rows), raw._predict_raw_effects(rows), atol=1e-10)
    S = pure.sample_
    assert set(pure.effects_["main_effect"]) == {"a", "b", "c", "d"}
    for e in pure.effects_["main_effect"].values():
        assert abs(pure._predict_effect(fidx=e["fidx"][0], X=S).mean()) < 1e-10
    for e in pure.effects_["interaction"].values():
        # either order of the pair names the same entry
        assert_pair_centred(pure, S, *e["fidx"], atol=1e-10, reverse=True)
    assert pure.effects_["interaction"]["d & a"]["coef1"].shape == (2, 3)


def test_linear_intervals_include_their_upper_bound(X):
    ex = linear(False).fit(X)
    rows = np.zeros((2, 4))
    rows[:, 1] = [0.0, 1e-9]
    np.testing.assert_allclose(ex._predict_effect(fidx=1, X=rows), [0.5, 0.5 - 2e-9])
