"""Partial dependence: scikit-learn's brute-force average on the same grid, from a few batched model calls."""
import time

import numpy as np
import pytest
from sklearn.ensemble import GradientBoostingClassifier, GradientBoostingRegressor
from sklearn.inspection import partial_dependence

from tarsic.models import KvSKLearnClassifier, KvSKLearnRegressor
from tarsic.testsuite.explain.ale import ALEExplainer
from tarsic.testsuite.explain.pdp import PDPExplainer


@pytest.fixture(scope="module")
def tables():
    """A regression and a classification table: x0, x1 numerical, x2 categorical (4 levels), x3 few values."""
    rng = np.random.RandomState(0)
    X = np.column_stack([rng.normal(size=500), rng.uniform(-2, 2, 500), rng.randint(0, 4, 500),
                         rng.choice([0.5, 1.5, 2.5], 500)])
    y = np.sin(2 * X[:, 0]) + X[:, 1] * X[:, 2] + X[:, 3]
    reg = GradientBoostingRegressor(n_estimators=30, max_depth=3, random_state=0).fit(X, y)
    clf = GradientBoostingClassifier(n_estimators=30, max_depth=3, random_state=0).fit(X, y > np.median(y))
    return X, y, reg, clf


def make(tables, splits, types, task):
    X, y, reg, clf = tables
    num, cat = types
    ds = splits(X, y if task == "Regression" else (y > np.median(y)).astype(int), task_type=task,
                types=[num, num, cat, num], test_rows=300)
    est = reg if task == "Regression" else clf
    wrapper = KvSKLearnRegressor if task == "Regression" else KvSKLearnClassifier
    return ds, est, wrapper(est, name="gb")


@pytest.mark.parametrize("task", ["Regression", "Classification"])
@pytest.mark.parametrize(
    "features, columns, percentiles, resolution",
    [("x0", [0], (0, 1), 20), (("x1",), [1], (0.05, 0.95), 7), ("x2", [2], (0, 1), 20), ("x3", [3], (0, 1), 20),
     (("x0", "x2"), [0, 2], (0.1, 0.9), 6), (["x1", "x0"], [1, 0], (0, 1), 5)],
)
def test_equals_scikit_learn_brute_force(tables, splits, types, mquantile_grids, task, features, columns, percentiles,
                                         resolution):
    ds, est, model = make(tables, splits, types, task)
    X = ds.get_X_y_data("test")[0]
    r = PDPExplainer(ds, model).run(features=features, percentiles=percentiles, grid_resolution=resolution)
    sk = partial_dependence(est, X, columns, method="brute", kind="average", percentiles=percentiles,
                            grid_resolution=resolution, categorical_features=[2] if 2 in columns else None,
                            custom_values=mquantile_grids(X, columns, percentiles, resolution, categorical=[2]))
    grids = r.value["Value"] if len(columns) == 2 else [r.value["Value"]]
    for ours, theirs in zip(grids, sk["grid_values"]):
        np.testing.assert_allclose(ours, theirs, rtol=0, atol=1e-12)
    np.testing.assert_allclose(r.value["Effect"], sk["average"][0], rtol=0, atol=1e-10)
    assert r.value["Details"].shape == (100,) + sk["average"][0].shape


def test_individual_curves_average_to_the_effect(splits, types, counting):
    rng = np.random.RandomState(1)
    X = rng.normal(size=(160, 3))
    model = counting(lambda A: A[:, 0] ** 2 + A[:, 1] * A[:, 2])
    ds = splits(X, test_rows=60)
    r = PDPExplainer(ds, model).run(features="x0")
    assert model.calls == 1  # the whole grid in one call
    curves = r.value["Details"]
    assert curves.shape == (60, 20)
    np.testing.assert_allclose(curves.mean(axis=0), r.value["Effect"], atol=1e-12)
    np.testing.assert_allclose(curves[:, 3] - X[:60, 1] * X[:60, 2], r.value["Value"][3] ** 2, atol=1e-12)


def test_a_larger_split_is_sampled_with_the_seed(tables, splits, types):
    ds, est, model = make(tables, splits, types, "Regression")
    X = ds.get_X_y_data("test")[0]
    state = np.random.get_state()[1].copy()
    r = PDPExplainer(ds, model).run(features="x1", sample_size=120, random_state=5)
    np.testing.assert_array_equal(np.random.get_state()[1], state)
    rows = np.random.RandomState(5).choice(len(X), 120, replace=False)
    sk = partial_dependence(est, X[rows], [1], method="brute", kind="average", percentiles=(0, 1),
                            grid_resolution=20)
    np.testing.assert_allclose(r.value["Effect"], sk["average"][0], atol=1e-10)


def test_pairs_are_cut_into_several_calls_under_the_memory_cap(splits, counting, monkeypatch):
    monkeypatch.setenv("TARSIC_BATCH_MB", "16")  # at most 43 copies of the 4000 x 12 sample a call
    rng = np.random.RandomState(2)
    X = rng.normal(size=(4000, 12))
    model = counting(lambda A: A[:, 0] * A[:, 1] + A[:, 2])
    ds = splits(X, test_rows=4000)
    r = PDPExplainer(ds, model).run(features=("x0", "x1"))
    assert model.calls > 1 and model.most_rows <= 43 * 4000
    g0, g1 = r.value["Value"]
    expected = np.outer(g0, g1) + X[:, 2].mean()
    np.testing.assert_allclose(r.value["Effect"], expected, atol=1e-10)
    assert list(r.table.columns) == ["x0", "x1", "Effect"] and len(r.table) == 400


class CostPerCall:
    """A model paying a fixed cost for every call, as a boosted-tree library starting its threads does."""

    name = "cost-per-call"

    def __init__(self, func, seconds=0.02):
        self.func, self.seconds, self.calls = func, seconds, 0

    def predict(self, X):
        self.calls += 1
        time.sleep(self.seconds)
        return self.func(np.asarray(X, dtype=float))


def per_point(func, X, columns, points):
    """Partial dependence the plain way: one model call per grid point."""
    out = []
    for point in points:
        Z = X.copy()
        Z[:, columns] = point
        out.append(np.mean(func(Z)))
    return np.array(out)


def test_a_model_with_a_cost_per_call_gets_large_batches_and_the_figures_of_one_point_a_call(splits, counting):
    rng = np.random.RandomState(6)
    X = rng.normal(size=(2000, 12))
    func = lambda A: np.sin(A[:, 0]) * A[:, 1] + A[:, 2] ** 2 / 3  # noqa: E731
    ds = splits(X, test_rows=2000)
    costly, cheap = CostPerCall(func), counting(func)
    got = PDPExplainer(ds, costly).run(features=("x0", "x1"))
    # 400 copies of 192 kB: a first cache-sized call (16 copies) shows the cost, the rest go in one
    assert costly.calls == 2
    # a later run on the same model starts where the first settled
    costly.calls = 0
    second = PDPExplainer(ds, costly).run(features="x2")
    assert costly.calls == 1 and second.value["Effect"].shape == (20,)
    # a cheap model's batch sizes follow its measured cost, which a loaded machine inflates:
    # only its figures are held here
    again = PDPExplainer(ds, cheap).run(features=("x0", "x1"))
    g0, g1 = got.value["Value"]
    cells = np.array([(a, b) for a in g0 for b in g1])
    expected = per_point(func, X, [0, 1], cells).reshape(len(g0), len(g1))
    np.testing.assert_array_equal(got.value["Effect"], expected)
    np.testing.assert_array_equal(again.value["Effect"], expected)
    np.testing.assert_array_equal(got.value["Details"], again.value["Details"])


@pytest.mark.parametrize("features, chart", [("x0", "line"), ("x2", "bar"), (("x0", "x1"), "heatmap")])
def test_one_chart_the_panel_can_restyle(tables, splits, types, features, chart):
    ds, est, model = make(tables, splits, types, "Classification")
    r = PDPExplainer(ds, model).run(features=features, grid_resolution=5)
    options = r.options
    assert options["series"][0]["type"] == chart
    named = options["visualMap"]["title"] if chart == "heatmap" else options["yAxis"][0]["name"]
    assert named == "Predicted Probability"
    assert r.key == "explain_pdp" and r.inputs["features"] == features and list(r.inputs) == sorted(r.inputs)
    options.update(figsize={"width": 400, "height": 300}, auto_size=False, link_id="area", chart_id="area")
    assert "area" in r.plot().data


REFUSED = [
    ({"features": "nope"}, "features"), ({"features": ("x0", "x0")}, "features"),
    ({"features": ("x0", "x1", "x2")}, "features"), ({"features": ()}, "features"), ({"features": 3}, "features"),
    ({"features": "x0", "grid_resolution": 1}, "grid_resolution"),
    ({"features": "x0", "sample_size": 0}, "sample_size"),
    ({"features": "x0", "response_method": "proba"}, "response_method"),
    ({"features": "x0", "response_method": "predict_proba"}, "response_method"),
    ({"features": "x0", "response_method": "decision_function"}, "response_method"),
]
PERCENTILES = [({"features": "x0", "percentiles": p}, "percentiles")
               for p in [(0.5, 0.5), (-0.1, 1), (0, 1.5), (0, 0.5, 1), ("a", 1), (True, 1)]]


@pytest.mark.parametrize("cls, kwargs, name", [(c, k, n) for c in (PDPExplainer, ALEExplainer) for k, n in REFUSED]
                         + [(PDPExplainer, k, n) for k, n in PERCENTILES])
def test_refusals_come_before_any_prediction(splits, counting, cls, kwargs, name):
    model = counting(lambda A: A[:, 0])
    ds = splits(np.random.RandomState(0).normal(size=(40, 3)))
    with pytest.raises(ValueError, match="'%s'" % name):
        cls(ds, model).run(**kwargs)
    assert model.calls == 0


@pytest.mark.parametrize("kwargs, name", [({"percentiles": [0, 1]}, "percentiles"), ({"dataset": 1}, "dataset"),
                                          ({"grid_resolution": 2.0}, "grid_resolution")])
def test_declared_types(splits, counting, kwargs, name):
    ds = splits(np.zeros((10, 2)))
    with pytest.raises(TypeError, match="'%s'" % name):
        PDPExplainer(ds, counting(lambda A: A[:, 0])).run(features="x0", **kwargs)


def test_response_methods(tables, splits, types):
    ds, est, model = make(tables, splits, types, "Classification")
    X = ds.get_X_y_data("test")[0]
    r = PDPExplainer(ds, model).run(features="x0", response_method="decision_function")
    sk = partial_dependence(est, X, [0], method="brute", response_method="decision_function", percentiles=(0, 1),
                            grid_resolution=20)
    # our decision function is the log-odds of the clipped probability: the model's own to rounding
    np.testing.assert_allclose(r.value["Effect"], sk["average"][0], atol=1e-6)
    labels = PDPExplainer(ds, model).run(features="x0", response_method="predict")
    assert set(np.unique(labels.value["Details"])) <= {0.0, 1.0}
    assert labels.options["yAxis"][0]["name"] == "Prediction"
