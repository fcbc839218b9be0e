"""H-statistics: 0 without interaction, 1 for a pure product, the planted interaction first."""
import itertools

import numpy as np
import pytest
from sklearn.ensemble import GradientBoostingRegressor
from sklearn.inspection import partial_dependence

from tarsic.models import KvSKLearnRegressor
from tarsic.testsuite.explain.hstatistic import HStatistics


def test_an_additive_model_has_no_interaction(splits, counting):
    rng = np.random.RandomState(0)
    ds = splits(rng.normal(size=(600, 4)))
    model = counting(lambda A: np.sin(A[:, 0]) + A[:, 1] ** 2 - A[:, 2] + np.abs(A[:, 3]))
    r = HStatistics(ds, model).run()
    assert len(r.value["Name"]) == 6
    np.testing.assert_allclose(r.value["Importance"], 0, atol=1e-8)
    # every feature's one-way grid and every pair's cells share calls: a first
    # cache-sized one and the rest
    assert model.calls == 2


def test_a_pure_product_on_a_symmetric_design_is_one(splits, counting):
    levels = [-2.0, -1.0, 0.0, 1.0, 2.0]
    X = np.array(list(itertools.product(levels, levels)) * 4)
    ds = splits(X, test_rows=len(X))
    r = HStatistics(ds, counting(lambda A: A[:, 0] * A[:, 1])).run(features=("x0", "x1"))
    assert list(r.value["Name"]) == ["x0 & x1"]
    assert r.value["Importance"][0] == pytest.approx(1.0, abs=1e-12)


def test_equals_the_statistic_from_scikit_learns_dependences(splits, mquantile_grids):
    rng = np.random.RandomState(1)
    X = rng.normal(size=(300, 3))
    y = X[:, 0] * X[:, 1] + X[:, 2]
    est = GradientBoostingRegressor(n_estimators=20, max_depth=3, random_state=0).fit(X, y)
    ds = splits(X, y, test_rows=300)
    r = HStatistics(ds, KvSKLearnRegressor(est, name="gb")).run(percentiles=(0.05, 0.95), grid_resolution=6)

    def pd(cols):
        a = partial_dependence(est, X, cols, method="brute", percentiles=(0.05, 0.95), grid_resolution=6,
                               custom_values=mquantile_grids(X, cols, (0.05, 0.95), 6))
        return a["average"][0] - a["average"][0].mean()

    expected = {}
    for j, k in itertools.combinations(range(3), 2):
        rest = pd([j, k]) - pd([j])[:, None] - pd([k])[None, :]
        expected["x%d & x%d" % (j, k)] = np.sqrt((rest ** 2).sum() / (pd([j, k]) ** 2).sum())
    got = dict(zip(r.value["Name"], r.value["Importance"]))
    assert got == pytest.approx(expected, abs=1e-10)
    assert list(r.value["Name"])[0] == "x0 & x1"


def test_the_planted_interaction_ranks_first_and_the_chart_ends_with_it(splits, counting):
    rng = np.random.RandomState(2)
    ds = splits(rng.uniform(-1, 1, size=(800, 5)), names=list("abcde"))
    model = counting(lambda A: A[:, 0] + 0.5 * A[:, 1] * A[:, 4] + 2 * A[:, 2] * A[:, 3] + A[:, 4])
    r = HStatistics(ds, model).run(features=["a", "b", "c", "d", "e"], sample_size=300)
    names, h = list(r.value["Name"]), r.value["Importance"]
    assert names[0] == "c & d" and names[1] == "b & e" and list(h) == sorted(h, reverse=True)
    assert list(r.table.columns) == ["Name", "Importance"] and list(r.table["Name"]) == names
    axis = next(a for a in r.options["yAxis"] if a["type"] == "category")
    assert axis["data"] == names[::-1] and r.options["series"][0]["type"] == "bar"
    assert r.key == "explain_hstatistic" and r.inputs["features"] == ["a", "b", "c", "d", "e"]


@pytest.mark.parametrize(
    "features", ["x0", ["x0"], ("x0", "x0"), ["x0", "nope"], [0, 1], {"x0", "x1"}])
def test_refused_features(splits, counting, features):
    model = counting(lambda A: A[:, 0])
    with pytest.raises(ValueError, match="'features'"):
        HStatistics(splits(np.zeros((10, 3))), model).run(features=features)
    assert model.calls == 0


def test_percentiles_must_be_a_tuple(splits, counting):
    with pytest.raises(TypeError, match="'percentiles'"):
        HStatistics(splits(np.zeros((10, 3))), counting(lambda A: A[:, 0])).run(percentiles=[0, 1])
