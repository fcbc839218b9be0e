"""The tree walks into leaf records and the B-spline basis."""
import copy

import lightgbm as lgb
import numpy as np
import pytest
from scipy.interpolate import BSpline
from sklearn.tree import DecisionTreeRegressor

from tarsic.testsuite.interpret.fanova.tree_constant.utils import search_nodes
from tarsic.testsuite.interpret.fanova.tree_linear.utils import create_basis, search_nodes_glmtree, search_nodes_lgbm

INF = np.inf


def inside(record, X):
    """The rows in a record's box, lower < x <= upper on each of its features."""
    rows = np.ones(len(X), bool)
    for key, b in record["splits"].items():
        col = X[:, int(key[1:])]
        rows &= (col > b["lower"]) & (col <= b["upper"])
    return rows


def small_tree(leaf_mark=-1, flat_values=False):
    # root: f1 <= 0.5; right: f0 <= -1; its right: f1 <= 2
    left = [1, leaf_mark, 3, leaf_mark, 5, leaf_mark, leaf_mark]
    right = [2, leaf_mark, 4, leaf_mark, 6, leaf_mark, leaf_mark]
    values = np.array([0, 2, 0, 3, 0, 4, 5], dtype=float)
    return {
        "value": values if flat_values else values.reshape(7, 1, 1),
        "feature": [1, -2, 0, -2, 1, -2, -2],
        "threshold": [0.5, -2, -1.0, -2, 2.0, -2, -2],
        "children_left": left,
        "children_right": right,
    }


EXPECTED = [
    ({"f1": {"upper": 0.5, "lower": -INF}}, 2),
    ({"f1": {"upper": INF, "lower": 0.5}, "f0": {"upper": -1.0, "lower": -INF}}, 3),
    ({"f1": {"upper": 2.0, "lower": 0.5}, "f0": {"upper": INF, "lower": -1.0}}, 4),
    ({"f1": {"upper": INF, "lower": 2.0}, "f0": {"upper": INF, "lower": -1.0}}, 5),
]


@pytest.mark.parametrize("leaf_mark, flat", [(-1, False), (-2, False), (-1, True)])
def test_search_nodes_gives_tightest_bounds_left_first(leaf_mark, flat):
    records = search_nodes(tree=small_tree(leaf_mark, flat), node_id=0, rule={}, lr=0.1)
    assert [r["splits"] for r in records] == [e[0] for e in EXPECTED]
    assert [list(r["splits"]["f1"]) for r in records][0] == ["upper", "lower"]
    np.testing.assert_allclose([r["values"] for r in records], [0.1 * e[1] for e in EXPECTED])


def test_search_nodes_reads_rule_without_writing_it_and_starts_anywhere():
    rule = {"f0": {"upper": 0.0, "lower": -INF}}
    before = copy.deepcopy(rule)
    records = search_nodes(tree=small_tree(), node_id=2, rule=rule, lr=1.0)
    assert rule == before
    assert records[0]["splits"]["f0"] == {"upper": -1.0, "lower": -INF}
    assert records[1]["splits"]["f0"] == {"upper": 0.0, "lower": -1.0}


def test_single_leaf_tree_gives_no_record():
    tree = {"value": np.array([[[7.0]]]), "feature": [-2], "threshold": [-2.0], "children_left": [-1],
            "children_right": [-1]}
    assert search_nodes(tree=tree, node_id=0, rule={}, lr=0.5) == []


def test_deep_chain_walks_without_recursion():
    depth = 20000
    n = 2 * depth + 1
    left = np.full(n, -1)
    right = np.full(n, -1)
    for d in range(depth):  # node 2d splits; its left child is a leaf, its right the next split
        left[2 * d], right[2 * d] = 2 * d + 1, 2 * d + 2
    tree = {"value": np.arange(n, dtype=float), "feature": np.zeros(n, int), "threshold": np.arange(n, dtype=float),
            "children_left": left, "children_right": right}
    records = search_nodes(tree=tree, node_id=0, rule={}, lr=1.0)
    assert len(records) == depth + 1
    assert records[-1]["splits"]["f0"]["lower"] == 2 * (depth - 1)


def test_missing_direction_is_recorded_where_it_departs_from_the_right_branch():
    tree = small_tree()
    tree["missing_go_to_left"] = [1, 0, 0, 0, 0, 0, 0]
    records = search_nodes(tree=tree, node_id=0, rule={}, lr=1.0)
    assert records[0]["splits"]["f1"]["missing"] is True  # open below, yet NaN arrives
    assert records[1]["splits"]["f1"]["missing"] is False  # open above, yet NaN left at the root


def test_records_of_a_fitted_tree_reproduce_its_predictions():
    rng = np.random.default_rng(1)
    X = rng.normal(size=(400, 3))
    y = X[:, 0] * X[:, 1] + np.sin(X[:, 2])
    tree = DecisionTreeRegressor(max_depth=5, random_state=0).fit(X, y)
    t = tree.tree_
    records = search_nodes(tree={"value": t.value, "feature": t.feature, "threshold": t.threshold,
                                 "children_left": t.children_left, "children_right": t.children_right},
                           node_id=0, rule={}, lr=1.0)
    X32 = X.astype(np.float32).astype(float)
    total = sum(inside(r, X32) * r["values"] for r in records)
    np.testing.assert_allclose(total, tree.predict(X))


def glm_tree():
    return {"coef": np.array([[0.0, 0.0], [1.0, 2.0], [3.0, 4.0]]), "intercept": np.array([[0.0], [1.0], [-1.0]]),
            "threshold": [0.3, -2, -2], "feature": [1, -2, -2], "children_left": [1, -2, -2],
            "children_right": [2, -2, -2]}


def test_glm_tree_walk_scales_coefficients_and_intercepts():
    records = search_nodes_glmtree(tree=glm_tree(), node_id=0, rule={}, lr=0.5)
    assert [r["splits"] for r in records] == [{"f1": {"upper": 0.3, "lower": -INF}},
                                              {"f1": {"upper": INF, "lower": 0.3}}]
    np.testing.assert_allclose(records[1]["coef"], [1.5, 2.0])
    assert records[0]["intercept"] == 0.5 and records[1]["intercept"] == -0.5


def test_glm_tree_of_one_node_gives_one_record_without_splits():
    tree = {"coef": np.array([[2.0, 1.0]]), "intercept": np.array([[3.0]]), "threshold": [-2], "feature": [-2],
            "children_left": [-2], "children_right": [-2]}
    (record,) = search_nodes_glmtree(tree=tree, node_id=0, rule={}, lr=0.1)
    assert record["splits"] == {} and record["intercept"] == pytest.approx(0.3)
    np.testing.assert_allclose(record["coef"], [0.2, 0.1])


def test_lgbm_linear_records_reproduce_the_model_as_they_stand():
    rng = np.random.default_rng(2)
    X = rng.normal(size=(600, 3))
    y = 2 * X[:, 0] + np.where(X[:, 1] > 0, X[:, 2], -X[:, 2])
    model = lgb.LGBMRegressor(n_estimators=20, num_leaves=4, linear_tree=True, learning_rate=0.3, n_jobs=1,
                              verbose=-1).fit(X, y)
    dump = model.booster_.dump_model()
    records = []
    for info in dump["tree_info"]:
        records += search_nodes_lgbm(info["tree_structure"], rule={}, lr=info["shrinkage"], n_features=3)
    total = sum(inside(r, X) * (r["intercept"] + X @ r["coef"]) for r in records)
    np.testing.assert_allclose(total, model.predict(X, raw_score=True), atol=1e-9)


def test_lgbm_walk_refuses_categorical_splits():
    tree = {"split_index": 0, "split_feature": 4, "threshold": "1||2", "decision_type": "==",
            "default_left": True, "missing_type": "None",
            "left_child": {"leaf_index": 0, "leaf_value": 1.0}, "right_child": {"leaf_index": 1, "leaf_value": 2.0}}
    with pytest.raises(ValueError, match="f4"):
        search_nodes_lgbm(tree, rule={}, lr=1.0, n_features=5)


@pytest.mark.parametrize("degree, n_knots", [(2, 16), (3, 9), (1, 5), (0, 4)])
def test_basis_matches_scipy_and_sums_to_one(degree, n_knots):
    rng = np.random.default_rng(degree)
    inner = np.sort(rng.uniform(-2, 3, size=n_knots - 2 * degree))
    knots = np.r_[[inner[0]] * degree, inner, [inner[-1]] * degree]
    x = rng.uniform(inner[0], inner[-1], size=50)
    x[:2] = inner[0], inner[-1]
    basis = create_basis(x.reshape(-1, 1), degree, knots)
    assert basis.shape == (50, n_knots - degree - 1)
    expected = BSpline.design_matrix(x, knots, degree).toarray()
    np.testing.assert_allclose(basis, expected, atol=1e-12)
    np.testing.assert_allclose(basis.sum(axis=1), 1.0)


def test_basis_clips_values_outside_the_knots():
    knots = np.r_[[0.0] * 2, np.linspace(0, 1, 12), [1.0] * 2]
    basis = create_basis(np.array([[-5.0], [0.0], [1.0], [9.0]]), 2, knots)
    assert basis.shape == (4, 13)
    np.testing.assert_allclose(basis[0], basis[1])
    np.testing.assert_allclose(basis[3], basis[2])
    assert basis[2, -1] == 1.0
