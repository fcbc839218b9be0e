"""The LightGBM linear-leaf extractor on fitted models: the record sums to the raw score, the
worked examples of the rearrangement, and the refusals."""
import math

import lightgbm as lgb
import numpy as np
import pytest

from tarsic.models import KvLGBMClassifier, KvLGBMRegressor
from tarsic.testsuite.interpret.fanova.tree_ensemble import InterpretEnsembleTree
from tarsic.testsuite.interpret.fanova.tree_linear.extractor.lightgbm import InterpretLGBMLinear

NAMES = ["a", "b", "c", "d"]
TYPES = ["numerical"] * 4
INF = math.inf


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(4)
    X = rng.normal(size=(500, 4))
    y = 2 * X[:, 0] + X[:, 1] * X[:, 2] - np.abs(X[:, 3]) + rng.normal(scale=0.2, size=500)
    return X, y


def fit(kind, depth, X, y, n=30):
    cls = lgb.LGBMRegressor if kind == "regressor" else lgb.LGBMClassifier
    return cls(n_estimators=n, max_depth=depth, num_leaves=2 ** depth, linear_tree=True, n_jobs=1,
               verbose=-1, min_child_samples=10).fit(X, y if kind == "regressor" else (y > 0).astype(int))


@pytest.mark.parametrize("purification", [True, False])
@pytest.mark.parametrize("kind", ["regressor", "classifier"])
def test_depth_two_record_reproduces_the_raw_score(data, kind, purification, effect_sum):
    X, y = data
    model = fit(kind, 2, X, y)
    it = InterpretEnsembleTree(model, purification=purification, feature_names=NAMES, feature_types=TYPES).fit(X)
    raw = model.predict(X, raw_score=True)
    np.testing.assert_allclose(effect_sum(it, X), raw, atol=1e-6)
    np.testing.assert_allclose(it._predict_raw_effects(X=X), raw, atol=1e-6)
    assert it.effects_["interaction"]


@pytest.mark.parametrize("cls", [KvLGBMRegressor, KvLGBMClassifier])
def test_builtin_models_carry_the_record(data, cls):
    X, y = data
    model = cls(n_estimators=20, max_depth=2, num_leaves=4, linear_tree=True, n_jobs=1)
    model.fit(X, y if cls is KvLGBMRegressor else (y > 0).astype(int))
    model.extract_model_info(X, NAMES, TYPES)
    total = np.full(len(X), float(model.tarsic_intercept_))
    for group in ("main_effect", "interaction"):
        for e in model.tarsic_effects_[group].values():
            f = e["fidx"]
            total += model.predict_effect(fidx=f[0] if len(f) == 1 else f, X=X)
    np.testing.assert_allclose(total, model.estimator.predict(X, raw_score=True), atol=1e-6)


def test_refusals(data):
    X, y = data
    three = lgb.LGBMClassifier(n_estimators=3, max_depth=2, num_leaves=4, linear_tree=True, n_jobs=1, verbose=-1)
    three.fit(X, np.digitize(X[:, 0], [-0.5, 0.5]))
    with pytest.raises(ValueError, match="3 classes"):
        InterpretEnsembleTree(three, feature_names=NAMES, feature_types=TYPES).fit(X)
    deep = fit("regressor", 3, X, np.sign(X[:, 0]) * np.sign(X[:, 1]) * np.sign(X[:, 2]), n=5)
    ex = InterpretLGBMLinear(deep, NAMES, TYPES)
    with pytest.raises(ValueError, match="more than two features are not supported"):
        ex.fit(X)
    assert ex.effects_ == {}
    with pytest.raises(TypeError, match="unexpected keyword argument 'is_boost'"):
        InterpretLGBMLinear(deep, NAMES, TYPES, is_boost=True)


class Records(InterpretLGBMLinear):
    """The rearrangement on hand-made leaf records."""

    def __init__(self, records, names=NAMES, p=4):
        super().__init__(model=None, feature_names=names, feature_types=["numerical"] * len(names))
        self.records, self.n_features_in_ = records, p
        self.effects_ = {"keep": 1}

    def run(self):
        self.leaf_nodes_ = self.records
        self._leaf_rearrangement()
        return self.effects_


def leaf(splits, coef, intercept):
    return {"splits": {k: {"upper": u, "lower": lo} for k, (lo, u) in splits.items()},
            "coef": np.array(coef, float), "intercept": intercept}


def test_worked_examples_of_the_rearrangement():
    main = [leaf({"f1": (-INF, 2.5)}, [0, 0.4, 0, 0], 1.0), leaf({"f1": (1.0, INF)}, [9, -0.1, 9, 9], 0.3)]
    pair = [leaf({"f0": (-INF, 2.0), "f3": (0.5, INF)}, [0.4, 5, 5, 0.2], 1.0),
            leaf({"f3": (-INF, 3.0), "f0": (1.0, INF)}, [-0.1, 5, 5, 0.3], 0.5)]
    eff = Records(main + pair).run()
    assert eff["keep"] == 1
    m = eff["main_effect"]["b"]
    assert m["fidx"] == [1]
    np.testing.assert_array_equal(m["splits"], [-INF, 1.0, 2.5, INF])
    np.testing.assert_allclose(m["coef"], [0.4, 0.3, -0.1])
    np.testing.assert_allclose(m["intercept"], [1.0, 1.3, 0.3])
    e = eff["interaction"]["a & d"]
    assert e["fidx"] == [0, 3] and list(e) == ["fidx", "splits1", "splits2", "coef1", "coef2", "intercept"]
    np.testing.assert_array_equal(e["splits1"], [-INF, 1.0, 2.0, INF])
    np.testing.assert_array_equal(e["splits2"], [-INF, 0.5, 3.0, INF])
    np.testing.assert_allclose(e["coef1"], [[0, 0.4, 0.4], [-0.1, 0.3, 0.4], [-0.1, -0.1, 0]])
    np.testing.assert_allclose(e["coef2"], [[0, 0.2, 0.2], [0.3, 0.5, 0.2], [0.3, 0.3, 0]])
    np.testing.assert_allclose(e["intercept"], [[0, 1.0, 1.0], [0.5, 1.5, 1.0], [0.5, 0.5, 0]])


def test_text_order_split_free_trees_and_duplicates():
    names = ["x%d" % i for i in range(11)]
    recs = [leaf({"f2": (-INF, 0.0)}, np.eye(11)[2], 1.0), leaf({"f10": (0.0, INF)}, np.eye(11)[10], 2.0),
            leaf({"f10": (-INF, 1.0), "f2": (0.0, INF)}, np.eye(11)[10] + np.eye(11)[2], 0.0)]
    eff = Records(recs, names, 11).run()
    assert list(eff["main_effect"]) == ["x10", "x2"]
    assert eff["interaction"]["x10 & x2"]["fidx"] == [10, 2]
    # a tree without splits goes to column 0's main effect over the whole line
    eff = Records([leaf({}, [0.5, 0, 0, 0], 3.0), leaf({"f0": (-INF, 1.0)}, [1, 0, 0, 0], 0.0)]).run()
    m = eff["main_effect"]["a"]
    np.testing.assert_array_equal(m["splits"], [-INF, 1.0, INF])
    np.testing.assert_allclose(m["coef"], [1.5, 0.5])
    np.testing.assert_allclose(m["intercept"], [3.0, 3.0])
    # a later duplicate name replaces the earlier entry
    eff = Records([leaf({"f0": (-INF, 1.0)}, [1, 0], 0.0), leaf({"f1": (-INF, 2.0)}, [0, 7], 0.0)],
                  ["same", "same"], 2).run()
    assert list(eff["main_effect"]) == ["same"] and eff["main_effect"]["same"]["fidx"] == [1]
    # no records: effects_ untouched
    assert Records([]).run() == {"keep": 1}
    with pytest.raises(ValueError, match="more than two features"):
        Records([leaf({"f0": (-INF, 1.0), "f1": (0, 1), "f2": (0, 1)}, [0] * 4, 0.0)]).run()


def test_a_model_holding_a_split_free_tree(data, effect_sum):
    X, y = data
    # a constant target for most rounds: LightGBM grows trees without splits
    model = lgb.LGBMRegressor(n_estimators=3, max_depth=2, num_leaves=4, linear_tree=True, n_jobs=1, verbose=-1,
                              min_child_samples=400).fit(X, y)
    dump = model.booster_.dump_model()
    assert any("leaf_value" in t["tree_structure"] for t in dump["tree_info"])
    it = InterpretEnsembleTree(model, feature_names=NAMES, feature_types=TYPES).fit(X)
    np.testing.assert_allclose(effect_sum(it, X), model.predict(X, raw_score=True), atol=1e-6)
