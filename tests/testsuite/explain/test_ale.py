"""Accumulated local effects: first order on quantile intervals, categories in order, second order on cells."""
import numpy as np
import pytest

from tarsic.testsuite.explain.ale import ALEExplainer


def additive(A):
    return np.sin(2 * A[:, 0]) + A[:, 1] ** 2 + 3 * A[:, 2]


@pytest.fixture
def uniform(splits):
    rng = np.random.RandomState(0)
    return splits(rng.uniform(-1, 1, size=(8000, 3)), test_rows=4000)


def partial_dependence_at(model, X, j, points):
    out = []
    for v in points:
        Z = X.copy()
        Z[:, j] = v
        out.append(model(Z).mean())
    return np.array(out)


@pytest.mark.parametrize("resolution", [20, 7])
def test_an_additive_model_has_its_partial_dependence_up_to_a_constant(uniform, counting, resolution):
    model = counting(additive)
    r = ALEExplainer(uniform, model).run(features="x0", grid_resolution=resolution)
    X = uniform.get_X_y_data("test")[0]
    edges = r.value["Value"]
    np.testing.assert_array_equal(edges, np.unique(np.quantile(X[:, 0], np.linspace(0, 1, resolution + 1))))
    pd_at_edges = partial_dependence_at(additive, X, 0, edges)
    diff = r.value["Effect"] - pd_at_edges
    np.testing.assert_allclose(diff, diff[0], atol=1e-10)
    counts = r.value["Details"]
    assert len(counts) == len(edges) - 1 <= resolution and counts.sum() == len(X)
    # centred: the row-weighted mean of the interval midpoints is zero
    mids = 0.5 * (r.value["Effect"][1:] + r.value["Effect"][:-1])
    assert np.dot(counts, mids) / counts.sum() == pytest.approx(0, abs=1e-12)
    assert model.calls == 1


def test_second_order_of_an_additive_model_is_zero(uniform, counting):
    r = ALEExplainer(uniform, counting(additive)).run(features=("x0", "x1"), grid_resolution=8)
    assert r.value["Effect"].shape == (9, 9) and r.value["Details"].shape == (8, 8)
    np.testing.assert_allclose(r.value["Effect"], 0, atol=1e-10)
    assert r.value["Details"].sum() == 4000 and list(r.table.columns) == ["x0", "x1", "Effect"]


def test_second_order_of_a_product_follows_the_closed_form(uniform, counting):
    r = ALEExplainer(uniform, counting(lambda A: A[:, 0] * A[:, 1])).run(features=("x0", "x1"), grid_resolution=10)
    X = uniform.get_X_y_data("test")[0]
    e0, e1 = r.value["Value"]
    closed = np.outer(e0 - X[:, 0].mean(), e1 - X[:, 1].mean())
    np.testing.assert_allclose(r.value["Effect"], closed, atol=0.05)
    assert r.options["series"][0]["type"] == "heatmap"


def test_categories_step_through_their_sorted_order(splits, types, counting):
    num, cat = types
    rng = np.random.RandomState(3)
    X = np.column_stack([rng.choice([3.0, 1.0, 7.0], 600), rng.normal(size=600)])
    ds = splits(X, types=[cat, num], test_rows=600)
    level = {1.0: 0.5, 3.0: -1.0, 7.0: 2.0}
    r = ALEExplainer(ds, counting(lambda A: np.vectorize(level.get)(A[:, 0]) + A[:, 1])).run(features="x0")
    np.testing.assert_array_equal(r.value["Value"], [1.0, 3.0, 7.0])
    counts = np.array([np.sum(X[:, 0] == c) for c in (1.0, 3.0, 7.0)])
    np.testing.assert_array_equal(r.value["Details"], counts)
    g = np.array([0.5, -1.0, 2.0])
    np.testing.assert_allclose(r.value["Effect"], g - np.dot(counts, g) / counts.sum(), atol=1e-12)
    assert r.options["series"][0]["type"] == "bar"


def test_a_feature_of_one_value_has_no_effect(splits, counting):
    X = np.column_stack([np.full(50, 2.0), np.arange(50.0)])
    ds = splits(X, test_rows=50)
    r = ALEExplainer(ds, counting(lambda A: A[:, 0] * A[:, 1])).run(features="x0")
    assert list(r.value["Effect"]) == [0.0] and list(r.value["Details"]) == [50]
    with pytest.raises(ValueError, match="'features'"):
        ALEExplainer(ds, counting(lambda A: A[:, 0])).run(features=("x0", "x1"))


def test_result_layout(uniform, counting):
    r = ALEExplainer(uniform, counting(additive)).run(features=("x1",), sample_size=300, random_state=2)
    assert r.key == "explain_ale" and r.func is None
    assert r.inputs == {"dataset": "test", "features": ("x1",), "grid_resolution": 20, "random_state": 2,
                        "response_method": "auto", "sample_size": 300}
    assert r.value["Details"].sum() == 300
    assert r.options["series"][0]["type"] == "line" and r.options["xAxis"][0]["name"] == "x1"
