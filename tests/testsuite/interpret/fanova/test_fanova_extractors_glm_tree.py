"""The GLM-tree extractor on the boosted and the single GLM-tree models: the interaction entries
sum to the model's output where every term of a leaf holds at most two features, the worked
example, the order-two part of longer terms and its warning."""
import math
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LinearRegression

import tarsic
from tarsic.models import (KvGLMTreeBoostClassifier, KvGLMTreeBoostRegressor, KvGLMTreeClassifier,
                           KvGLMTreeRegressor)
from tarsic.testsuite.interpret.fanova.tree_ensemble import InterpretEnsembleTree
from tarsic.testsuite.interpret.fanova.tree_linear.extractor.boosted_glm_tree import InterpretBGLMTree

NAMES = ["a", "b", "c"]
TYPES = ["numerical"] * 3
INF = math.inf


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(5)
    X = rng.normal(size=(400, 3))
    y = np.where(X[:, 0] > 0, 2 * X[:, 1], -X[:, 2]) + 0.5 * X[:, 0] + rng.normal(scale=0.1, size=400)
    return X, y


def raw(model, X):
    return model.decision_function(X) if hasattr(model, "decision_function") else model.predict(X)


@pytest.mark.parametrize("purification", [True, False])
@pytest.mark.parametrize("cls, kw", [(KvGLMTreeBoostRegressor, {"n_estimators": 5, "max_depth": 1}),
                                     (KvGLMTreeBoostClassifier, {"n_estimators": 5, "max_depth": 1}),
                                     (KvGLMTreeRegressor, {"max_depth": 1}),
                                     (KvGLMTreeClassifier, {"max_depth": 1})])
def test_one_feature_leaves_reproduce_the_output(data, cls, kw, purification, effect_sum):
    X, y = data
    model = cls(**kw).fit(X, y if "Regressor" in cls.__name__ else (y > 0).astype(int))
    it = InterpretEnsembleTree(model, purification=purification, feature_names=NAMES, feature_types=TYPES).fit(X)
    assert it.effects_["main_effect"] == {} or purification
    np.testing.assert_allclose(effect_sum(it, X), raw(model, X), atol=1e-8)
    # through the model's own mixin
    model.extract_model_info(X, NAMES, TYPES)
    assert set(model.tarsic_effects_) >= {"main_effect", "interaction"}


class Leaf:
    def __init__(self, coef, intercept):
        self.coef_, self.intercept_ = np.array(coef, float), np.array([intercept], float)


def tree(feature, threshold, left, right):
    return {1: {"is_leaf": False, "feature": feature, "threshold": threshold, "left_child_id": 2,
                "right_child_id": 3},
            2: {"is_leaf": True, "estimator": left}, 3: {"is_leaf": True, "estimator": right}}


class Model:
    def __init__(self, trees, rates):
        self.estimators_ = [type("T", (), {"tree_": t})() for t in trees]
        self.learning_rates_ = rates


def test_the_worked_example():
    names = ["f0", "f1", "f2"]
    a = tree(0, 1.0, Leaf([2, 4, 6], 1), Leaf([0, 0, 0], 3))
    b = tree(0, 2.0, Leaf([1, 1, 1], 0), Leaf([2, 2, 2], 2))
    ex = InterpretBGLMTree(Model([a, b], [1.0, 1.0]), names, TYPES, purification=False).fit(np.zeros((3, 3)))
    inter = ex.effects_["interaction"]
    assert ex.effects_["main_effect"] == {} and list(inter) == ["f0 & f1", "f0 & f2"]
    for name, c2 in [("f0 & f1", [5, 1, 2]), ("f0 & f2", [7, 1, 2])]:
        e = inter[name]
        np.testing.assert_array_equal(e["splits1"], [-INF, 1, 2, INF])
        np.testing.assert_array_equal(e["splits2"], [-INF, INF])
        np.testing.assert_allclose(e["coef1"], [[1.5], [0.5], [1.0]])
        np.testing.assert_allclose(e["coef2"], [[v] for v in c2])
        np.testing.assert_allclose(e["intercept"], [[0.5], [1.5], [2.5]])
    c = tree(2, 0.0, Leaf([0, 0, 2], 4), Leaf([0, 0, 0], 0))
    ex = InterpretBGLMTree(Model([a, b, c], [1.0] * 3), names, TYPES, purification=False).fit(np.zeros((3, 3)))
    inter = ex.effects_["interaction"]
    assert list(inter) == ["f0 & f1", "f0 & f2", "f1 & f2"]
    e = inter["f0 & f2"]
    np.testing.assert_array_equal(e["splits2"], [-INF, 0, INF])
    np.testing.assert_allclose(e["coef1"], [[1.5, 1.5], [0.5, 0.5], [1.0, 1.0]])
    np.testing.assert_allclose(e["coef2"], [[8, 7], [2, 1], [3, 2]])
    np.testing.assert_allclose(e["intercept"], [[2.5, 0.5], [3.5, 1.5], [4.5, 2.5]])
    e = inter["f1 & f2"]
    np.testing.assert_array_equal(e["splits1"], [-INF, INF])
    np.testing.assert_allclose(e["coef1"], [[0, 0]])
    np.testing.assert_allclose(e["coef2"], [[1, 0]])
    np.testing.assert_allclose(e["intercept"], [[2, 0]])


def test_rates_single_leaf_trees_and_an_empty_ensemble(effect_sum):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(50, 3))
    a = tree(1, 0.0, Leaf([1, 2, 3], 1), Leaf([3, 2, 1], -1))
    single = {1: {"is_leaf": True, "estimator": Leaf([0.5, -1, 2], 4.0)}}
    ex = InterpretBGLMTree(Model([a, single], [0.5, 0.2]), NAMES, TYPES, purification=False).fit(X)
    assert ex.intercept_ == 0 and isinstance(ex.intercept_, int)
    assert ex.leaf_nodes_[-1]["splits"] == {}
    np.testing.assert_allclose(ex.leaf_nodes_[-1]["coef"], [0.1, -0.2, 0.4])
    left = X[:, 1] <= 0
    expect = 0.5 * np.where(left, X @ [1, 2, 3] + 1, X @ [3, 2, 1] - 1) + 0.2 * (X @ [0.5, -1, 2] + 4.0)
    np.testing.assert_allclose(effect_sum(ex, X), expect, atol=1e-10)
    # purification keeps the sum
    pure = InterpretBGLMTree(Model([a, single], [0.5, 0.2]), NAMES, TYPES).fit(X)
    np.testing.assert_allclose(effect_sum(pure, X), expect, atol=1e-10)
    # one tree read without the ensemble's attributes
    ex = InterpretBGLMTree(type("One", (), {"tree_": a})(), NAMES, TYPES, is_boost=0).fit(X)
    np.testing.assert_allclose(effect_sum(ex, X), np.where(left, X @ [1, 2, 3] + 1, X @ [3, 2, 1] - 1), atol=1e-10)
    assert InterpretBGLMTree(Model([], []), NAMES, TYPES, purification=False).fit(X).effects_ == {}


def two_level(first, second, leaves):
    """first <= 0 ? (second <= 0 ? leaves[0] : leaves[1]) : (second <= 1 ? leaves[2] : leaves[3])"""
    def split(f, t, left, right):
        return {"is_leaf": False, "feature": f, "threshold": t, "left_child_id": left, "right_child_id": right}
    return {1: split(first, 0.0, 2, 3), 2: split(second, 0.0, 4, 5), 3: split(second, 1.0, 6, 7),
            **{4 + k: {"is_leaf": True, "estimator": leaf} for k, leaf in enumerate(leaves)}}


def grid_rows():
    """A Cartesian grid: its rows' distribution is the product of its marginals."""
    axes = [np.array([-1.5, -0.2, 0.4, 2.0]), np.array([-1.0, 0.5, 0.8, 1.7, 3.0]), np.linspace(-2, 3, 6) ** 3]
    return np.stack(np.meshgrid(*axes, indexing="ij"), axis=-1).reshape(-1, 3), [len(a) for a in axes]


def leaf_sum(tree, X):
    out = np.zeros(len(X))
    for rec in InterpretBGLMTree(Model([tree], [1.0]), NAMES, TYPES, purification=False).fit(X).leaf_nodes_:
        inside = np.ones(len(X), bool)
        for key, b in rec["splits"].items():
            inside &= (X[:, int(key[1:])] > b["lower"]) & (X[:, int(key[1:])] <= b["upper"])
        out += inside * (X @ rec["coef"] + rec["intercept"])
    return out


def test_two_feature_leaves_add_up_where_their_slopes_stay_on_their_splits(effect_sum):
    X, _ = grid_rows()
    tree = two_level(0, 1, [Leaf([1, -2, 0], 0.5), Leaf([0, 3, 0], -1), Leaf([2, 2, 0], 4), Leaf([-1, 0, 0], 2)])
    for purification in (False, True):
        ex = InterpretBGLMTree(Model([tree], [1.0]), NAMES, TYPES, purification=purification).fit(X)
        assert ex.deep_leaves_ == 0 and ex.largest_gap_ == 0
        np.testing.assert_allclose(effect_sum(ex, X), leaf_sum(tree, X), atol=1e-10)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        InterpretEnsembleTree(Model([tree], [1.0]), feature_names=NAMES, feature_types=TYPES).fit(X)


THREE = {1: {"is_leaf": False, "feature": 0, "threshold": 0.0, "left_child_id": 2, "right_child_id": 3},
         2: {"is_leaf": False, "feature": 1, "threshold": 0.6, "left_child_id": 4, "right_child_id": 5},
         3: {"is_leaf": True, "estimator": Leaf([0, 0, 0], 0)},
         4: {"is_leaf": False, "feature": 2, "threshold": 0.0, "left_child_id": 6, "right_child_id": 7},
         5: {"is_leaf": True, "estimator": Leaf([0, 0, 0], 0)},
         6: {"is_leaf": True, "estimator": Leaf([0, 1, 0], 1)},
         7: {"is_leaf": True, "estimator": Leaf([0.5, 0, -1], 2)}}


@pytest.mark.parametrize("tree, deep", [
    # a slope on the third column inside a box on the other two
    (two_level(0, 1, [Leaf([1, 0, 0.5], 0), Leaf([0, 1, 0], 1), Leaf([0, 0, -2], 0), Leaf([1, 1, 0], 3)]), 2),
    (two_level(2, 0, [Leaf([0, 1, 0], 1), Leaf([0, 0.5, 1], 0), Leaf([1, 0, 0], -1), Leaf([0, -3, 0], 2)]), 3),
    (THREE, 2),  # leaves on three features
])
def test_terms_beyond_two_features_keep_their_order_two_part(tree, deep, effect_sum):
    X, shape = grid_rows()
    ex = InterpretBGLMTree(Model([tree], [1.0]), NAMES, TYPES).fit(X)
    assert ex.deep_leaves_ == deep
    rest = (leaf_sum(tree, X) - effect_sum(ex, X))
    assert ex.largest_gap_ == pytest.approx(np.abs(rest).max(), rel=1e-9) and ex.largest_gap_ > 0.1
    # what is left out is the three-way part: zero mean along each feature
    rest = rest.reshape(shape)
    for axis in range(3):
        np.testing.assert_allclose(rest.mean(axis=axis), 0, atol=1e-10)
    with pytest.warns(UserWarning, match=rf"model 'Model' do not add up.*{deep} leaves have terms of more than "
                                         rf"two features.*on the {len(X)} rows interpreted.*up to "
                                         rf"{ex.largest_gap_:.6g} "):
        InterpretEnsembleTree(Model([tree], [1.0]), feature_names=NAMES, feature_types=TYPES).fit(X)



@pytest.mark.parametrize("frame", [True, False])
def test_single_tree_effects_on_the_demo(credit, frame, effect_sum):
    X, y, _ = credit.get_X_y_data(dataset="train")
    model = KvGLMTreeClassifier(name="glm-tree").fit(pd.DataFrame(X, columns=credit.feature_names) if frame else X, y)
    with pytest.warns(UserWarning, match="model 'glm-tree' do not add up") as said:
        result = tarsic.TestSuite(dataset=credit, model=model).interpret_effects(features="Mortgage")
    assert sum("do not add up" in str(w.message) for w in said) == 1   # once per interpretation
    assert "Mortgage" in model.tarsic_effects_["main_effect"]
    assert result.table is not None
    # the gap the warning reports is the largest one on the rows interpreted, and small against the output
    with pytest.warns(UserWarning) as seen:
        it = InterpretEnsembleTree(model, feature_names=credit.feature_names,
                                   feature_types=credit.feature_types).fit(X)
    rows = it.extractor_.sample_
    out = model.decision_function(rows)
    gap = np.abs(out - effect_sum(it, rows)).max()
    assert f"differ by up to {gap:.6g} " in str(seen[0].message)
    assert gap < 0.2 * np.ptp(out)
