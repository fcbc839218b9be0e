"""The CatBoost extractor on fitted models: leaves decoded bit by bit, the record sums to the raw
prediction (bias and scale included), and the refusals."""
import math

import catboost
import numpy as np
import pytest

from tarsic.models import KvCatBoostClassifier, KvCatBoostRegressor
from tarsic.testsuite.interpret.fanova.tree_constant.extractor.catboost import InterpretCATBoost
from tarsic.testsuite.interpret.fanova.tree_ensemble import InterpretEnsembleTree

NAMES = ["a", "b", "c", "d"]
TYPES = ["numerical"] * 4


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(2)
    X = rng.normal(size=(400, 4))
    X[:, 2] = rng.integers(0, 4, size=400)
    y = 2 * X[:, 0] + X[:, 1] * X[:, 2] - X[:, 3] + 3.0 + rng.normal(scale=0.3, size=400)
    return X, y


def interpret(model, X, purification=True):
    return InterpretEnsembleTree(model, purification=purification, feature_names=NAMES,
                                 feature_types=TYPES).fit(X)


def raw(model, X):
    return model.predict(X, prediction_type="RawFormulaVal")


def fit(kind, depth, X, y, **kw):
    cls = catboost.CatBoostRegressor if kind == "regressor" else catboost.CatBoostClassifier
    target = y if kind == "regressor" else (y > 3).astype(int)
    return cls(iterations=25, depth=depth, thread_count=1, verbose=0, allow_writing_files=False,
               random_seed=0, **kw).fit(X, target)


@pytest.mark.parametrize("purification", [True, False])
@pytest.mark.parametrize("kind", ["regressor", "classifier"])
def test_depth_two_record_reproduces_the_raw_prediction(data, kind, purification, effect_sum):
    X, y = data
    model = fit(kind, 2, X, y)
    it = interpret(model, X, purification)
    np.testing.assert_allclose(effect_sum(it, X), raw(model, X), atol=1e-8)
    assert it.truncation_ == 0.0


def test_bias_and_scale_enter_the_record(data, effect_sum):
    X, y = data
    model = fit("regressor", 2, X, y, boost_from_average=True)
    scale, bias = model.get_scale_and_bias()
    assert bias != 0
    leaves, icpt = InterpretCATBoost(model, NAMES, TYPES)._leaf_flatting()
    assert icpt == pytest.approx(bias)
    np.testing.assert_allclose(effect_sum(interpret(model, X), X), raw(model, X), atol=1e-8)
    model.set_scale_and_bias(2.5, bias)
    scaled, icpt2 = InterpretCATBoost(model, NAMES, TYPES)._leaf_flatting()
    np.testing.assert_allclose([r["values"] for r in scaled], [2.5 * r["values"] for r in leaves])
    np.testing.assert_allclose(effect_sum(interpret(model, X), X), raw(model, X), atol=1e-8)


def test_depth_six_gives_the_order_two_projection(data, effect_sum):
    X, y = data
    model = fit("regressor", 6, X, y)
    it = interpret(model, X)
    S = it.extractor_.sample_
    out = raw(model, S)
    residual = out - effect_sum(it, S)
    assert 0.0 < it.truncation_ < 0.5
    assert it.truncation_ == pytest.approx(residual.var() / out.var(), rel=1e-6)


def test_records_follow_the_leaf_bits(data):
    X, y = data
    model = fit("regressor", 2, X, y)
    leaves, icpt = InterpretCATBoost(model, NAMES, TYPES)._leaf_flatting()
    values = model.get_leaf_values()
    splits = model._get_tree_splits(0, None)
    f0, b0 = int(splits[0].split(", bin=")[0]), float(splits[0].split(", bin=")[1])
    borders = np.asarray(model.get_borders()[f0])
    exact = borders[np.argmin(np.abs(borders - b0))]
    first = leaves[0]
    key = "f%d" % f0
    assert list(first["splits"])[0] == key
    assert first["splits"][key]["upper"] == exact and first["splits"][key]["lower"] == -math.inf
    assert first["values"] == values[0]
    # leaf 1 has bit 0 set: above the first border
    if len(set(s.split(",")[0] for s in splits)) == len(splits):
        assert leaves[1]["splits"][key]["lower"] == exact and leaves[1]["values"] == values[1]


class FakeObject:
    def __init__(self, counts):
        self.counts = counts

    def _get_tree_leaf_counts(self):
        return np.array(self.counts)

    def _is_oblivious(self):
        return True


class Fake:
    """The members the extractor reads, for layouts a fitted model does not show on demand."""

    def __init__(self, splits, values, borders, scale_bias=(1.0, 0.0)):
        self._splits, self._values, self._borders, self._sb = splits, values, borders, scale_bias
        self._object = FakeObject([2 ** len(s) for s in splits])
        self.tree_count_ = len(splits)

    def get_leaf_values(self):
        return np.array(self._values, dtype=float)

    def _get_tree_splits(self, i, pool):
        return self._splits[i]

    def get_borders(self):
        return self._borders

    def get_scale_and_bias(self):
        return self._sb


def test_the_worked_example_and_the_split_free_tree():
    borders = {2: [1.5, 3.0], 0: [0.25], 10: [7.0]}
    fake = Fake([["2, bin=3", "0, bin=0.25", "2, bin=1.5"], [], ["10, bin=7.0"]],
                list(range(8)) + [100.0] + [20.0, 21.0], borders)
    leaves, icpt = InterpretCATBoost(fake, NAMES, TYPES)._leaf_flatting()
    assert icpt == 100.0
    six = [r for r in leaves if r["values"] == 6.0][0]
    assert six["splits"] == {"f2": {"upper": 3.0, "lower": 1.5}, "f0": {"upper": math.inf, "lower": 0.25}}
    assert list(six["splits"]) == ["f2", "f0"]
    assert 1.0 not in [r["values"] for r in leaves]  # crossing bounds on f2
    assert [r["values"] for r in leaves[-2:]] == [20.0, 21.0]
    assert leaves[-1]["splits"] == {"f10": {"upper": math.inf, "lower": 7.0}}
    # a model with no split-free tree and no bias has the integer 0 as its intercept
    assert InterpretCATBoost(Fake([["0, bin=0.25"]], [1.0, 2.0], borders), NAMES, TYPES)._leaf_flatting()[1] == 0
    # equal bounds from opposite bits keep the leaf
    twice = Fake([["0, bin=0.25", "0, bin=0.25"]], [1.0, 2.0, 3.0, 4.0], borders)
    assert [r["values"] for r in InterpretCATBoost(twice, NAMES, TYPES)._leaf_flatting()[0]] == [1.0, 2.0, 3.0, 4.0]


def test_refusals(data):
    X, y = data
    borders = {0: [0.25]}
    with pytest.raises(ValueError):
        InterpretCATBoost(Fake([["0, bin=x"]], [1.0, 2.0], borders), NAMES, TYPES)._leaf_flatting()
    with pytest.raises(IndexError):
        InterpretCATBoost(Fake([["0"]], [1.0, 2.0], borders), NAMES, TYPES)._leaf_flatting()
    with pytest.raises(ValueError, match="6 leaf values for 2 leaves"):
        InterpretCATBoost(Fake([["0, bin=0.25"]], [1.0] * 6, borders), NAMES, TYPES)._leaf_flatting()
    multi = catboost.CatBoostClassifier(iterations=3, depth=2, thread_count=1, verbose=0, allow_writing_files=False,
                                        loss_function="MultiClass").fit(X, np.digitize(X[:, 0], [-0.5, 0.5]))
    with pytest.raises(ValueError, match="leaf values"):
        interpret(multi, X)
    lossguide = catboost.CatBoostRegressor(iterations=3, depth=2, thread_count=1, verbose=0,
                                           allow_writing_files=False, grow_policy="Depthwise").fit(X, y)
    with pytest.raises(ValueError, match="not symmetric"):
        interpret(lossguide, X)


@pytest.mark.parametrize("cls", [KvCatBoostRegressor, KvCatBoostClassifier])
def test_builtin_models_carry_the_record(data, cls):
    X, y = data
    model = cls(iterations=20, depth=2, thread_count=1)
    model.fit(X, y if cls is KvCatBoostRegressor else (y > 3).astype(int))
    model.extract_model_info(X, NAMES, TYPES)
    total = np.full(len(X), float(model.tarsic_intercept_))
    for group in ("main_effect", "interaction"):
        for e in model.tarsic_effects_[group].values():
            f = e["fidx"]
            total += model.predict_effect(fidx=f[0] if len(f) == 1 else f, X=X)
    np.testing.assert_allclose(total, raw(model.estimator, X), atol=1e-8)
