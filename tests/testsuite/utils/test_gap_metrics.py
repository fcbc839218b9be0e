import math
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
import scipy.stats as st
from scipy.spatial.distance import cdist
from sklearn.preprocessing import StandardScaler

from tarsic.testsuite.utils import gap_metrics as gm
from tarsic.utils.constants import CATEGORICAL, MIXED, NUMERICAL


# ---------------------------------------------------------------- references

def psi_reference(expected, actual, buckettype="uniform", buckets=10):
    """The index of one variable, written out with numpy as it is defined."""
    expected = np.asarray(expected, dtype=float).ravel()
    actual = np.asarray(actual, dtype=float).ravel()
    points = np.arange(0, buckets + 1) / buckets * 100
    if buckettype == "uniform":
        lo, hi = np.min(expected), np.max(expected)
        edges = points / (100 / (hi - lo)) + lo
        edges[-1] = hi  # the last bucket ends at the maximum itself
    elif buckettype == "quantile":
        edges = np.stack([np.percentile(expected, p) for p in points])
    else:
        edges = points
    e = np.histogram(expected, edges)[0] / len(expected)
    a = np.histogram(actual, edges)[0] / len(actual)
    total = 0.0
    for ei, ai in zip(e, a):
        ai = 0.0001 if ai == 0 else ai
        ei = 0.0001 if ei == 0 else ei
        total += (ei - ai) * np.log(ei / ai)
    return total


def wd1_reference(x, y):
    scaler = StandardScaler().fit(np.concatenate([x, y]).reshape(-1, 1))
    xs = scaler.transform(np.reshape(x, (-1, 1))).ravel()
    ys = scaler.transform(np.reshape(y, (-1, 1))).ravel()
    return st.wasserstein_distance(xs, ys)


def energy_reference(x, y):
    x, y = np.asarray(x, float), np.asarray(y, float)
    return 2 * cdist(x, y).mean() - cdist(x, x).mean() - cdist(y, y).mean()


RNG = np.random.default_rng(7)


# ---------------------------------------------------------------- stability index

@pytest.mark.parametrize(
    "expected, actual, buckettype, buckets, value",
    [
        # ten distinct values against ten zeros
        (np.arange(10.0), np.zeros(10), "uniform", 10,
         (0.1 - 1) * math.log(0.1) + 9 * (0.1 - 0.0001) * math.log(1000)),
        # a constant expected sample puts every edge at its value: only the
        # actual values equal to it count, in the last bucket
        (np.zeros(10), np.arange(10.0), "uniform", 10, 0.9 * math.log(10)),
        ([0, 0, 0, 10], [5, 5, 5, 5], "uniform", 2,
         (0.75 - 0.0001) * math.log(0.75 / 0.0001) + (0.25 - 1) * math.log(0.25)),
        # the expected median is 0: edges 0, 0, 10 and identical shares
        ([0, 0, 0, 10], [5, 5, 5, 5], "quantile", 2, 0.0),
        # percent points as edges: 500 lies in no bucket but in the divisor
        ([5, 500], [5, 15], "percent", 10, (0.0001 - 0.5) * math.log(0.0001 / 0.5)),
        (RNG.normal(size=50), None, "uniform", 10, 0.0),  # equal samples
    ],
)
def test_psi_worked_examples(expected, actual, buckettype, buckets, value):
    actual = expected if actual is None else actual
    got = gm._calculate_psi(expected, actual, buckettype=buckettype, buckets=buckets)
    assert isinstance(got, float)
    assert got == pytest.approx(value, abs=1e-12)


def test_psi_of_edges_a_few_subnormals_apart_runs_cleanly():
    # the edges' range is so small that placing a value by its share of it
    # overflows; the count must not index outside its table (which corrupts
    # memory silently, so the call runs in a process of its own)
    code = (
        "import numpy as np\n"
        "from tarsic.testsuite.utils import gap_metrics as gm\n"
        "e = np.array([0.0, 5e-324, 5e-324, 0.0, 1e-323])\n"
        "print(gm._calculate_psi(e, e[::-1].copy(), 'quantile', 10))\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert float(done.stdout) == 0.0


@pytest.mark.parametrize("buckettype", ["uniform", "quantile", "other"])
@pytest.mark.parametrize("buckets", [1, 3, 10, 17])
@pytest.mark.parametrize(
    "expected, actual",
    [
        (RNG.normal(50, 20, 400), RNG.normal(55, 25, 300)),
        # ties everywhere, so edges coincide with values and buckets go empty
        (RNG.integers(0, 6, 500).astype(float), RNG.integers(0, 8, 300).astype(float)),
        (RNG.exponential(30, 200), RNG.uniform(-10, 120, 900)),
    ],
    ids=["normal", "ties", "skewed"],
)
def test_psi_matches_numpy_definition(expected, actual, buckettype, buckets):
    got = gm._calculate_psi(expected, actual, buckettype, buckets)
    assert got == pytest.approx(psi_reference(expected, actual, buckettype, buckets), rel=1e-12, abs=1e-12)


def test_psi_uniform_top_bucket_holds_the_maximum_where_the_top_edge_rounds_below_it():
    lo, hi = -0.1321048632913019, 0.1257302210933933
    assert 100 / (100 / (hi - lo)) + lo < hi  # the computed top edge
    expected = np.r_[lo, RNG.uniform(lo, hi, 40), hi]
    actual = np.r_[RNG.uniform(lo, hi, 30), hi, hi, hi]
    got = gm._calculate_psi(expected, actual)
    edges = np.linspace(lo, hi, 11)
    e, a = np.histogram(expected, edges)[0], np.histogram(actual, edges)[0]
    assert e.sum() == len(expected) and a.sum() == len(actual)
    e, a = e / len(expected), a / len(actual)
    e, a = np.where(e == 0, 1e-4, e), np.where(a == 0, 1e-4, a)
    assert got == pytest.approx(np.sum((e - a) * np.log(e / a)), rel=1e-12)
    both = np.c_[expected[:33], expected[:33]], np.c_[actual, actual]
    np.testing.assert_allclose(gm._calculate_psi(*both), [gm._calculate_psi(expected[:33], actual)] * 2, rtol=1e-12)


def test_psi_per_variable():
    e = RNG.normal(size=(60, 3))
    a = RNG.normal(0.5, size=(40, 4))  # more observations and a spare column
    by_column = gm._calculate_psi(e, a)
    assert isinstance(by_column, np.ndarray) and by_column.shape == (3,)
    np.testing.assert_allclose(by_column, [psi_reference(e[:, i], a[:, i]) for i in range(3)], rtol=1e-12)

    e_rows, a_rows = e[:3].copy(), a[:3, :3].copy()
    by_row = gm._calculate_psi(e_rows, a_rows, axis=1)
    np.testing.assert_allclose(by_row, [psi_reference(e_rows[i], a_rows[i]) for i in range(3)], rtol=1e-12)

    # a single column is one variable over all its values
    single = gm._calculate_psi(e[:, :1], a[:, :1])
    assert isinstance(single, float)
    assert single == pytest.approx(psi_reference(e[:, 0], a[:, 0]), rel=1e-12)

    assert gm._calculate_psi(np.zeros((5, 0)), np.zeros((5, 0))).shape == (0,)
    with pytest.raises(IndexError):
        gm._calculate_psi(e, a[:, :2])


@pytest.mark.parametrize(
    "expected, actual, buckettype, check",
    [
        ([], [1.0, 2.0], "uniform", "error"),
        ([], [1.0, 2.0], "quantile", "error"),
        ([], [1.0, 2.0], "percent", "nan"),
        ([1.0, 2.0], [], "uniform", "nan"),
    ],
)
def test_psi_empty_samples(expected, actual, buckettype, check):
    if check == "error":
        with pytest.raises(ValueError):
            gm._calculate_psi(expected, actual, buckettype)
    else:
        assert math.isnan(gm._calculate_psi(expected, actual, buckettype))


# ---------------------------------------------------------------- declared types

@pytest.mark.parametrize(
    "func, kwargs, name",
    [
        (gm._calculate_psi, {"buckets": True}, "buckets"),
        (gm._calculate_psi, {"buckets": np.int64(10)}, "buckets"),
        (gm._calculate_psi, {"buckettype": None}, "buckettype"),
        (gm._calculate_psi, {"axis": 0.0}, "axis"),
        (gm._calculate_distance_metric, {"distance_metric": None}, "distance_metric"),
        (gm._calculate_distance_metric, {"psi_bins": True}, "psi_bins"),
        (gm._calculate_distance_metric, {"psi_bins": np.int32(4)}, "psi_bins"),
        (gm._calculate_distance_metric, {"psi_method": 1}, "psi_method"),
    ],
)
def test_declared_types_are_enforced(func, kwargs, name):
    with pytest.raises(TypeError, match=name):
        func([1.0, 2.0], [1.0, 3.0], **kwargs)


# ---------------------------------------------------------------- two-sample measures

def _with_ties(n, m):
    return RNG.integers(0, 20, n).astype(float), RNG.integers(2, 25, m).astype(float)


@pytest.mark.parametrize(
    "x, y",
    [
        (RNG.normal(size=300), RNG.normal(0.2, size=300)),        # exact, equal sizes
        (RNG.normal(size=300), RNG.normal(0.1, 1.3, size=170)),   # exact, unequal sizes
        _with_ties(400, 250),
        (RNG.normal(size=12000), RNG.normal(0.02, size=9000)),    # asymptotic
        (np.arange(5.0), np.arange(5.0)),                         # statistic 0
        (np.array([1.0]), np.array([2.0, 3.0])),
    ],
    ids=["equal-n", "unequal-n", "ties", "asymptotic", "identical", "tiny"],
)
def test_ks_and_wd1_agree_with_scipy(x, y):
    d, p = gm._calculate_distance_metric(x, y, distance_metric="KS")
    ref = st.ks_2samp(x, y)
    assert d == pytest.approx(float(ref.statistic), abs=1e-12)
    assert p == pytest.approx(float(ref.pvalue), abs=1e-12)

    w, none = gm._calculate_distance_metric(x, y, distance_metric="WD1")
    assert none is None
    assert w == pytest.approx(wd1_reference(x, y), rel=1e-12, abs=1e-12)


def test_missing_values_are_removed_first():
    x = RNG.normal(size=80)
    y = RNG.normal(0.3, size=60)
    xn = np.concatenate([x[:40], [np.nan] * 5, x[40:]])
    yn = np.concatenate([[np.nan], y])
    for metric in ("PSI", "WD1", "KS"):
        assert gm._calculate_distance_metric(xn, yn, metric) == gm._calculate_distance_metric(x, y, metric)
    psi, p = gm._calculate_distance_metric(xn, yn)
    assert p is None and psi == pytest.approx(psi_reference(x, y), rel=1e-12)
    # a 2-D sample is flattened by the removal
    assert gm._calculate_distance_metric(xn.reshape(5, 17), yn, "KS") == gm._calculate_distance_metric(x, y, "KS")


@pytest.mark.parametrize(
    "x, y, value",
    [
        ([0, 0], [5, 5], 2.0),
        ([3.5, 3.5, 3.5], [-1.0] * 3, 2.0),
        # constant samples of sizes n and m lie (n + m) / sqrt(n m) apart
        ([3.5, 3.5, 3.5], [-1.0], 4 / math.sqrt(3)),
        ([1, 2, 3], [1, 2, 3], 0.0),
    ],
)
def test_wd1_of_constant_samples(x, y, value):
    assert gm._calculate_distance_metric(x, y, "WD1")[0] == pytest.approx(value, abs=1e-12)


def test_texts_are_measured_by_their_ordinal_codes():
    x = np.array(["b", "a", None, "c", "b"], dtype=object)
    y = np.array(["c", "c", "d", np.nan], dtype=object)
    codes_x, codes_y = [1.0, 0.0, 2.0, 1.0], [2.0, 2.0, 3.0]
    for metric in ("PSI", "WD1", "KS"):
        assert gm._calculate_distance_metric(x, y, metric) == gm._calculate_distance_metric(codes_x, codes_y, metric)
    # booleans are not numbers: coded as 0 and 1
    assert gm._calculate_distance_metric([True, False], [True, True], "KS")[0] == pytest.approx(0.5)


@pytest.mark.parametrize(
    "x, y, metric, error",
    [
        ([1.0, 2.0], [1.0, 2.0], "psi", "Distance metric `psi` is not supported."),
        ([np.nan], [1.0, 2.0], "KS", "must not be empty"),
        ([1.0, 2.0], [], "WD1", "can't be empty"),
    ],
)
def test_two_sample_failures(x, y, metric, error):
    with pytest.raises(ValueError, match=error):
        gm._calculate_distance_metric(x, y, metric)


# ---------------------------------------------------------------- ecdf and energy distance

@pytest.mark.parametrize(
    "a, x, y",
    [
        ([3, 1, 3, 2], [1, 2, 3], [0.25, 0.5, 1.0]),
        ([2.5, np.nan, 2.5, -1.0], [-1.0, 2.5, np.nan], [0.25, 0.75, 1.0]),
        (["b", "a", "b"], ["a", "b"], [1 / 3, 1.0]),
        ([7], [7], [1.0]),
    ],
)
def test_ecdf(a, x, y):
    gx, gy = gm.ecdf(np.asarray(a))
    assert gx.dtype == np.asarray(a).dtype
    np.testing.assert_array_equal(gx, np.asarray(x, dtype=np.asarray(a).dtype))
    np.testing.assert_allclose(gy, y, rtol=1e-15)


def test_ecdf_matches_numpy_on_large_sample():
    a = RNG.integers(-50, 50, 5000).astype(float) / 4
    ux, counts = np.unique(a, return_counts=True)
    gx, gy = gm.ecdf(a)
    np.testing.assert_array_equal(gx, ux)
    np.testing.assert_array_equal(gy, np.cumsum(counts) / counts.sum())


@pytest.mark.parametrize(
    "a, b",
    [
        (RNG.normal(size=20_000), RNG.normal(0.1, size=15_000)),  # asymptotic p value, one sort each
        (np.round(RNG.normal(size=300), 1), np.round(RNG.normal(0.3, size=200), 1)),  # ties, exact p value
        (np.array([1.0, np.nan, 2.0]), np.array([2.0, 3.0])),  # NaN: a curve value, not a test value
        (np.array([3, 1, 2]), np.array([2, 5])),  # integers
    ],
)
def test_ecdf_ks_equals_the_separate_calls_and_scipy(a, b):
    (xa, ya), (xb, yb), (d, p) = gm.ecdf_ks(a, b)
    for (gx, gy), sample in (((xa, ya), a), ((xb, yb), b)):
        wx, wy = gm.ecdf(sample)
        assert gx.dtype == wx.dtype
        np.testing.assert_array_equal(gx, wx)
        np.testing.assert_array_equal(gy, wy)
    want = st.ks_2samp(a[~np.isnan(a)] if a.dtype.kind == "f" else a, b)
    assert (d, p) == gm._calculate_distance_metric(a, b, distance_metric="KS")
    assert d == pytest.approx(want.statistic, rel=1e-12) and p == pytest.approx(want.pvalue, rel=1e-9)


@pytest.mark.parametrize(
    "x, y, value",
    [
        ([[0], [2]], [[1]], 1.0),
        ([[0]], [[1]], 2.0),
        (RNG.normal(size=(70, 1)), RNG.normal(1, size=(50, 1)), None),  # sorting path
        (RNG.normal(size=(40, 3)), RNG.normal(0.5, size=(30, 3)), None),
        (np.round(RNG.normal(size=(60, 1)), 1), np.round(RNG.normal(size=(45, 1)), 1), None),  # ties
    ],
)
def test_energy_dist(x, y, value):
    expected = energy_reference(x, y) if value is None else value
    assert gm.energy_dist(x, y) == pytest.approx(expected, rel=1e-12, abs=1e-12)


@pytest.mark.parametrize("x, y", [([0.0, 1.0], [[1.0]]), ([[0.0, 1.0]], [[1.0]])])
def test_energy_dist_needs_matching_point_samples(x, y):
    with pytest.raises(ValueError):
        gm.energy_dist(x, y)


# ---------------------------------------------------------------- distance report

class FakeAxis:
    pass


class FakeChart:
    def __init__(self, kind, kwargs):
        self.kind, self.kwargs, self.calls = kind, kwargs, []
        self.yAxis = [FakeAxis()]

    def __getattr__(self, name):
        if not name.startswith("set_"):
            raise AttributeError(name)
        return lambda *a, **k: self.calls.append((name, a, k))

    def render(self):
        return {"chart_id": id(self), "kind": self.kind, "kwargs": self.kwargs, "calls": self.calls,
                "axisLine": getattr(self.yAxis[0], "axisLine", None)}


class FakeCharts:
    def barplot(self, **kwargs):
        return FakeChart("bar", kwargs)

    def kdeplot(self, **kwargs):
        return FakeChart("kde", kwargs)


@pytest.fixture
def fake_mc(monkeypatch):
    monkeypatch.setattr(gm, "mc", FakeCharts())


@pytest.fixture
def shifted():
    """Five features drifting by growing amounts, so PSI ranks them X4 first."""
    rng = np.random.default_rng(3)
    X = rng.normal(size=(400, 5))
    Y = rng.normal(size=(300, 5)) + np.array([0.0, 0.2, 0.5, 0.9, 1.5])
    return X, Y


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"X": np.zeros((3, 3)), "Y": np.zeros((3, 4)), "distance_metric": "nope"},
         ValueError, "Two samples must have same dimensions."),
        ({"distance_metric": "psi"}, ValueError, "Distance metric `psi` is not supported."),
        ({"psi_bins": 10.0}, TypeError, "psi_bins"),
        ({"top_n": True}, TypeError, "top_n"),
        ({"top_n": None}, TypeError, "top_n"),
        ({"psi_method": None}, TypeError, "psi_method"),
        ({"X": np.zeros(3), "Y": np.zeros(3)}, IndexError, None),
    ],
)
def test_report_checks(fake_mc, kwargs, error, message):
    args = {"X": np.zeros((3, 2)), "Y": np.zeros((3, 2)), **kwargs}
    with pytest.raises(error, match=message):
        gm.get_data_distance(**args)


@pytest.mark.parametrize("metric", ["PSI", "WD1", "KS"])
def test_report_scores_and_ranking(fake_mc, shifted, metric):
    X, Y = shifted
    scores, options = gm.get_data_distance(X, Y, distance_metric=metric)
    assert list(options) == ["summary", "density"]
    assert list(scores) == ["X4", "X3", "X2", "X1", "X0"]
    for i in range(5):
        expected = gm._calculate_distance_metric(X[:, i], Y[:, i], metric)[0]
        assert scores[f"X{i}"] == expected
        assert isinstance(scores[f"X{i}"], np.float64)
    # charts follow the feature names, not the ranking
    assert list(options["density"]) == ["X0", "X1", "X2", "X3", "X4"]
    summary = options["summary"]
    assert summary["kwargs"]["orient"] == "horizontal"
    assert list(summary["kwargs"]["x"]) == ["X0", "X1", "X2", "X3", "X4"]  # highest last
    np.testing.assert_array_equal(summary["kwargs"]["y"], [scores[f"X{i}"] for i in range(5)])
    assert ("set_title", (metric,), {}) in summary["calls"]
    assert ("set_tooltip", (), {"precision": 4}) in summary["calls"]
    assert summary["axisLine"] == {"show": False}


@pytest.mark.parametrize(
    "top_n, shown",
    [(30, ["X0", "X1", "X2", "X3", "X4"]), (2, ["X3", "X4"]), (0, []), (-2, ["X2", "X3", "X4"])],
)
def test_summary_top_n(fake_mc, shifted, top_n, shown):
    scores, options = gm.get_data_distance(*shifted, top_n=top_n)
    assert list(options["summary"]["kwargs"]["x"]) == shown
    np.testing.assert_array_equal(options["summary"]["kwargs"]["y"], [scores[n] for n in shown])


def test_default_names_and_only_named_columns_are_compared(fake_mc):
    X, Y = RNG.normal(size=(30, 12)), RNG.normal(size=(20, 12))
    scores, options = gm.get_data_distance(X, Y)
    assert list(options["density"]) == [f"X{i}" for i in range(12)]
    scores, options = gm.get_data_distance(X[:, :4], Y[:, :4], feature_names=["a", "b"])
    assert sorted(scores) == ["a", "b"] and list(options["density"]) == ["a", "b"]


@pytest.mark.parametrize(
    "X, kind",
    [
        (RNG.normal(size=(10, 2)), "kde"),
        (RNG.integers(0, 3, (10, 2)), "kde"),
        (np.array([["a", "b"]] * 5), "bar"),
        (np.array([[True, False]] * 5), "bar"),
        (np.array([[1, "a"]] * 5, dtype=object), "bar"),
    ],
    ids=["float", "int", "text", "bool", "object"],
)
def test_feature_types_default_from_element_type(fake_mc, X, kind):
    Y = X[:3]
    _, options = gm.get_data_distance(X, Y, distance_metric="KS")
    assert {chart["kind"] for chart in options["density"].values()} == {kind}


def test_density_chart_is_handed_both_samples(fake_mc):
    X, Y = RNG.normal(size=(6, 2)), RNG.normal(size=(4, 2))
    scores, options = gm.get_data_distance(X, Y, x_name=1, y_name="after",
                                           feature_types=[MIXED, NUMERICAL], distance_metric="KS")
    chart = options["density"]["X0"]
    assert chart["kind"] == "kde"  # any type but categorical gets a density chart
    kw = chart["kwargs"]
    np.testing.assert_array_equal(kw["x"], np.concatenate([X[:, 0], Y[:, 0]]))
    assert kw["x"].dtype == np.float64
    assert list(kw["label"]) == [1] * 6 + ["after"] * 4
    assert kw["label_order"] == [1, "after"]
    assert kw["common_norm"] is False and kw["fill_area"] is True
    assert chart["axisLine"] == {"show": False}


def test_density_chart_renders_names_title_and_both_samples():
    X, Y = RNG.normal(size=(6, 2)), RNG.normal(size=(4, 2))
    scores, options = gm.get_data_distance(X, Y, x_name=1, y_name="after",
                                           feature_types=[MIXED, NUMERICAL], distance_metric="KS")
    chart = options["density"]["X0"]
    assert chart["title"]["text"] == "Density Comparison (KS = %s)" % format(scores["X0"], "0.4f")
    assert chart["xAxis"][0]["name"] == "X0" and chart["yAxis"][0]["axisLine"] == {"show": False}
    assert chart["legend"]["show"] is True and chart["legend"]["data"] == ["1", "after"]
    assert chart["tooltip"]["precision"] == 4
    assert [(s["type"], s["name"]) for s in chart["series"]] == [("line", "1"), ("line", "after")]
    assert all(s["areaStyle"] for s in chart["series"])  # filled densities


def test_categorical_chart_shares(fake_mc):
    X = np.array([["a"], ["b"], ["b"], ["b"]], dtype=object)
    Y = np.array([["b"], ["c"], [None]], dtype=object)
    _, options = gm.get_data_distance(X, Y, feature_types=[CATEGORICAL], x_name="train", y_name="test")
    kw = options["density"]["X0"]["kwargs"]
    assert list(kw["x"]) == ["a", "b", "c", "a", "b", "c"]
    # shares of each sample add up to 1; a category a sample lacks has 0
    np.testing.assert_allclose(kw["y"], [0.25, 0.75, 0.0, 0.0, 0.5, 0.5])
    assert list(kw["label"]) == ["train"] * 3 + ["test"] * 3
    assert kw["label_order"] == ["train", "test"] and kw["orient"] == "vertical"


def test_categorical_chart_renders_its_shares_axis():
    X = np.array([["a"], ["b"], ["b"], ["b"]], dtype=object)
    Y = np.array([["b"], ["c"], [None]], dtype=object)
    _, options = gm.get_data_distance(X, Y, feature_types=[CATEGORICAL], x_name="train", y_name="test")
    chart = options["density"]["X0"]
    assert chart["yAxis"][0]["name"] == "Percentage"
    assert [s["name"] for s in chart["series"]] == ["train", "test"]
    shares = {s["name"]: [d["value"] if isinstance(d, dict) else d for d in s["data"]] for s in chart["series"]}
    np.testing.assert_allclose(shares["train"], [0.25, 0.75, 0.0])
    np.testing.assert_allclose(shares["test"], [0.0, 0.5, 0.5])


def test_nan_scores_rank_last_and_duplicates_share_an_entry(fake_mc, monkeypatch):
    fixed = iter([0.5, float("nan"), 0.9, 0.1])
    seen = []

    def measure(**kwargs):
        seen.append(sorted(kwargs))
        return next(fixed), None

    monkeypatch.setattr(gm, "_calculate_distance_metric", measure)
    monkeypatch.setattr(gm, "_distance_scores", gm._distance_scores_alone)
    X = Y = RNG.normal(size=(5, 4))
    scores, options = gm.get_data_distance(X, Y, feature_names=["a", "b", "c", "d"], psi_bins=4)
    assert seen == [["X", "Y", "distance_metric", "psi_bins", "psi_method"]] * 4
    assert list(scores) == ["c", "a", "d", "b"]
    assert math.isnan(scores["b"])
    assert list(options["summary"]["kwargs"]["x"]) == ["b", "d", "a", "c"]
    # the title as fixed, the feature beneath it
    assert options["density"]["b"]["calls"][-1] == ("set_title", ("Density Comparison (PSI = nan)",), {"subtitle": "b"})

    fixed = iter([0.2, 0.7, 0.4])
    scores, options = gm.get_data_distance(X[:, :3], Y[:, :3], feature_names=["a", "b", "a"])
    # first position of the higher-ranked duplicate, value of the lower-ranked one
    assert list(scores.items()) == [("b", 0.7), ("a", 0.2)]
    assert list(options["density"]) == ["a", "b"]


def _hook_pair(kind):
    rng = np.random.default_rng(11)
    X, Y = rng.normal(size=(300, 12)), rng.normal(size=(200, 12)) + 0.3
    X[::7, 2] = np.nan
    Y[::5, 3] = np.nan
    if kind == "strided":
        return X[:, ::2], Y[:, ::2]
    if kind == "fortran":
        return np.asfortranarray(X), np.asfortranarray(Y)
    if kind == "int":
        return (np.nan_to_num(X[:, :4]) * 3).astype(np.int64), (np.nan_to_num(Y[:, :4]) * 3).astype(np.int64)
    if kind == "float32":
        return X.astype(np.float32), Y.astype(np.float32)
    return X, Y


@pytest.mark.parametrize("kind", ["c", "strided", "fortran", "int", "float32"])
@pytest.mark.parametrize("metric, method", [("PSI", "uniform"), ("PSI", "quantile"), ("KS", "uniform"),
                                            ("WD1", "uniform")])
def test_batch_hook_scores_each_feature_as_the_plain_hook(fake_mc, monkeypatch, kind, metric, method):
    X, Y = _hook_pair(kind)
    n = X.shape[1] - 1  # fewer names than columns: the last column is not scored
    args = dict(n_features=n, distance_metric=metric, psi_method=method, psi_bins=7)
    batch = gm._distance_scores(X, Y, **args)
    np.testing.assert_array_equal(batch, gm._distance_scores_alone(X, Y, **args))
    names = [f"f{i}" for i in range(n)]
    report, _ = gm.get_data_distance(X, Y, feature_names=names, distance_metric=metric, psi_method=method,
                                     psi_bins=7)
    monkeypatch.setattr(gm, "_distance_scores", gm._distance_scores_alone)
    assert gm.get_data_distance(X, Y, feature_names=names, distance_metric=metric, psi_method=method,
                                psi_bins=7)[0] == report
    assert [report[f"f{i}"] for i in range(n)] == list(batch)


@pytest.mark.parametrize("bins", [1, 3, 10, 32, 33, 60])
@pytest.mark.parametrize("method", ["uniform", "quantile"])
def test_report_psi_matches_numpy_histograms_for_any_bucket_number(bins, method):
    # whole numbers: many values fall exactly on the edges; 700 rows span several tiles
    rng = np.random.default_rng(bins)
    X = np.c_[rng.integers(0, 12, 700), rng.normal(size=700), rng.exponential(3, 700)].astype(float)
    Y = np.c_[rng.integers(2, 15, 500), rng.normal(0.3, 1.2, 500), rng.exponential(2, 500)].astype(float)
    want = [psi_reference(X[:, j], Y[:, j], method, bins) for j in range(3)]
    for layout in (np.ascontiguousarray, np.asfortranarray):
        got = gm._distance_scores(layout(X), layout(Y), n_features=3, psi_method=method, psi_bins=bins)
        np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-15)


def test_report_calls_a_replaced_hook_and_checks_what_it_gives(fake_mc, monkeypatch):
    X = Y = RNG.normal(size=(6, 3))
    seen = []

    def hook(**kwargs):
        seen.append(kwargs)
        return [0.1, 0.3, 0.2][: kwargs["n_features"]]

    monkeypatch.setattr(gm, "_distance_scores", hook)
    scores, _ = gm.get_data_distance(X, Y, distance_metric="KS", psi_bins=4)
    assert list(scores.items()) == [("X1", 0.3), ("X2", 0.2), ("X0", 0.1)]
    assert sorted(seen[0]) == ["X", "Y", "distance_metric", "n_features", "psi_bins", "psi_method"]
    assert (seen[0]["n_features"], seen[0]["distance_metric"], seen[0]["psi_bins"]) == (3, "KS", 4)
    monkeypatch.setattr(gm, "_distance_scores", lambda **kwargs: [0.5])
    with pytest.raises(ValueError, match="_distance_scores gave 1 scores for 3 features"):
        gm.get_data_distance(X, Y)


def test_replacing_the_measure_beside_the_batch_is_refused(fake_mc, monkeypatch):
    # the batch never calls the module's measure: a replaced one would be skipped silently
    monkeypatch.setattr(gm, "_calculate_distance_metric", lambda **kwargs: (0.0, None))
    X = Y = RNG.normal(size=(5, 2))
    with pytest.raises(TypeError, match=r"_calculate_distance_metric was replaced.*"
                                        r"\(_distance_scores = _distance_scores_alone\)"):
        gm.get_data_distance(X, Y)
    monkeypatch.setattr(gm, "_distance_scores", gm._distance_scores_alone)
    assert gm.get_data_distance(X, Y)[0] == {"X0": 0.0, "X1": 0.0}


@pytest.mark.parametrize("kwargs, error, message", [
    ({"distance_metric": "psi"}, ValueError, "Distance metric `psi` is not supported."),
    ({"n_features": 2.0}, TypeError, "n_features"),
])
def test_batch_hook_checks(kwargs, error, message):
    args = {"X": np.zeros((3, 2)), "Y": np.zeros((3, 2)), "n_features": 2, **kwargs}
    with pytest.raises(error, match=message):
        gm._distance_scores(**args)


def test_report_with_the_charting_package(shifted):
    import vistrel  # noqa: F401 (the in-tree charting package the report draws with)

    X, Y = shifted
    scores, options = gm.get_data_distance(X[:50], Y[:50], distance_metric="WD1")
    summary = options["summary"]
    assert "chart_id" in summary and summary["title"]["text"] == "WD1"
    assert summary["yAxis"][0]["axisLine"] == {"show": False}
    assert summary["yAxis"][0]["data"] == list(scores)[::-1]
    chart = options["density"]["X2"]
    assert "chart_id" in chart
    assert chart["title"]["text"] == "Density Comparison (WD1 = %s)" % format(scores["X2"], "0.4f")


@pytest.mark.parametrize("column, bars", [
    (np.arange(400) % 12 + 1.0, True),                     # a month: whole values, twelve of them
    (np.r_[np.arange(399) % 7, np.nan], True),             # a weekday with a missing value
    (np.arange(400.0), False),                             # whole values over a wide range
    (np.linspace(0, 1, 400), False),                       # a continuous column
])
def test_density_charts_of_few_whole_values_are_bars_of_their_shares(column, bars):
    rng = np.random.default_rng(3)
    X = np.c_[column, rng.normal(size=400)]
    Y = np.c_[column[::-1], rng.normal(size=400)]
    _, options = gm.get_data_distance(X, Y, feature_names=["m", "z"], x_name="train", y_name="test")
    chart = options["density"]["m"]
    # the feature beneath the title the report fixes
    assert chart["title"]["text"].startswith("Density Comparison (PSI = ") and chart["title"]["subtext"] == "m"
    kinds = {s["type"] for s in chart["series"] if s.get("name") in ("train", "test")}
    assert kinds == ({"bar"} if bars else {"line"})
    if bars:
        values = np.unique(column[~np.isnan(column)])
        assert chart["xAxis"][0]["data"] == ["%d" % v for v in np.arange(values.min(), values.max() + 1)]
        assert chart["yAxis"][0]["name"] == "Percentage"
        for s in chart["series"]:
            assert sum(s["data"]) == pytest.approx(1.0)
        counts = pd.Series(column).value_counts(normalize=True)
        assert chart["series"][0]["data"][0] == pytest.approx(counts[values.min()])
    assert {s["type"] for s in options["density"]["z"]["series"] if s.get("name")} == {"line"}


# ---------------------------------------------------------------- report over large float matrices

def _column_cases(n, rng):
    """Columns that stress the report's own sorting, bucketing and gathering."""
    base = rng.normal(size=n)
    with_nan = base.copy()
    with_nan[rng.integers(0, n, n // 20)] = np.nan
    with_inf = base.copy()
    with_inf[:3] = [np.inf, -np.inf, np.inf]
    outliers = base * 1e-6
    outliers[:5] = [1e6, -1e6, 3e5, 2e5, -7e5]  # nearly every value in one bucket of the range
    return {
        "normal": base,
        "integer ties": rng.integers(0, 10, n).astype(float),
        "signed zeros": rng.choice([-0.0, 0.0, 1.0], n),
        "with nan": with_nan,
        "with inf": with_inf,
        "heavy tail": rng.standard_cauchy(n),
        "log normal": rng.lognormal(0, 3, n),
        "outliers": outliers,
        "large offset": 1e12 + rng.normal(size=n),
        "constant": np.full(n, 2.5),
    }


@pytest.fixture(scope="module")
def large_pair():
    """Two float matrices over 10000 rows each (where the KS statistic is reported
    unrounded), one case per column and more columns than one gathering block."""
    rng = np.random.default_rng(11)
    xs, ys = _column_cases(12000, rng), _column_cases(15000, rng)
    ys["constant"] = rng.normal(size=15000)
    ys["normal"] = ys["normal"] * 1.3 + 0.2
    ys["log normal"] = ys["log normal"] * 1.01
    names = list(xs)
    return names, np.column_stack([xs[k] for k in names]), np.column_stack([ys[k] for k in names])


@pytest.mark.parametrize(
    "layout",
    [np.ascontiguousarray, np.asfortranarray, lambda a: np.repeat(a, 2, axis=1)[:, ::2]],
    ids=["rows", "columns", "strided"],
)
@pytest.mark.parametrize("metric, psi_method", [("PSI", "uniform"), ("PSI", "quantile"),
                                                ("KS", "uniform"), ("WD1", "uniform")])
def test_report_scores_equal_the_per_column_measure(fake_mc, large_pair, layout, metric, psi_method):
    names, X, Y = large_pair
    # the report leaves infinite values out, as missing ones, and says so
    with pytest.warns(UserWarning, match="Infinite values left out .* 'with inf' \\(3 in Sample-X, 3 in Sample-Y\\)"):
        scores, _ = gm.get_data_distance(layout(X), layout(Y), feature_names=names, distance_metric=metric,
                                         psi_method=psi_method)
    X, Y = np.where(np.isinf(X), np.nan, X), np.where(np.isinf(Y), np.nan, Y)
    for i, name in enumerate(names):
        expected = gm._calculate_distance_metric(X[:, i], Y[:, i], metric, psi_method)[0]
        assert scores[name] == expected or (np.isnan(expected) and np.isnan(scores[name])), name


@pytest.mark.parametrize("name", ["normal", "integer ties", "signed zeros", "heavy tail", "outliers"])
def test_report_ks_agrees_with_scipy_on_large_samples(fake_mc, large_pair, name):
    names, X, Y = large_pair
    i = names.index(name)
    scores, _ = gm.get_data_distance(X[:, [i]], Y[:, [i]], distance_metric="KS")
    assert scores["X0"] == pytest.approx(st.ks_2samp(X[:, i], Y[:, i]).statistic, abs=1e-12)


@pytest.mark.parametrize("rows", [300, 5000])
def test_report_ks_of_equal_and_disjoint_samples(fake_mc, rows):
    rng = np.random.default_rng(5)
    x = rng.normal(size=rows)
    X = np.column_stack([x, x, x])
    Y = np.column_stack([x, x + 100, x[::-1] * 1.0000001])
    scores, _ = gm.get_data_distance(X, Y, feature_names=["same", "apart", "close"], distance_metric="KS")
    assert scores["same"] == 0.0 and scores["apart"] == 1.0
    assert scores["close"] == pytest.approx(st.ks_2samp(X[:, 2], Y[:, 2]).statistic, abs=1e-12)


def test_report_errors_of_an_empty_column_come_in_column_order(fake_mc):
    X = np.ones((20, 10))
    Y = np.ones((20, 10))
    X[:, 9] = np.nan
    for metric, message in [("KS", "must not be empty"), ("WD1", "can't be empty")]:
        with pytest.raises(ValueError, match=message):
            gm.get_data_distance(X, Y, distance_metric=metric)
    Y[:, 3] = np.inf  # left out as missing: column 3 is then the first without values
    with pytest.warns(UserWarning, match="'X3' \\(0 in Sample-X, 20 in Sample-Y\\)"):
        with pytest.raises(ValueError, match="can't be empty"):
            gm.get_data_distance(X, Y, distance_metric="WD1")


def test_density_charts_of_a_float_matrix_hold_every_value(fake_mc, large_pair):
    names, X, Y = large_pair
    _, options = gm.get_data_distance(X, Y[:, :], feature_names=names, distance_metric="PSI")
    for i, name in enumerate(names):  # NaN included, infinite values left out as NaN, columns past one block
        x = options["density"][name]["kwargs"]["x"]
        assert x.dtype == np.float64
        pooled = np.concatenate([X[:, i], Y[:, i]])
        np.testing.assert_array_equal(x, np.where(np.isinf(pooled), np.nan, pooled))


def test_density_charts_that_keep_no_points_each_see_their_column(monkeypatch, large_pair):
    """Arrays no chart kept are filled again for later columns: each chart still reads its own."""
    names, X, Y = large_pair
    seen = []

    class Copying(FakeCharts):
        def kdeplot(self, **kwargs):
            seen.append(np.array(kwargs["x"]))  # a copy: the array handed over is let go
            return FakeChart("kde", {})

    monkeypatch.setattr(gm, "mc", Copying())
    gm.get_data_distance(X, Y, feature_names=names, distance_metric="KS")
    assert len(seen) == len(names) > 8
    for i, x in enumerate(seen):
        pooled = np.concatenate([X[:, i], Y[:, i]])
        np.testing.assert_array_equal(x, np.where(np.isinf(pooled), np.nan, pooled))


@pytest.mark.parametrize(
    "psi_method, missing_in, outcome",
    [
        ("uniform", "X", "error"),  # no expected values: no range for the edges
        ("quantile", "X", "error"),
        ("uniform", "Y", "nan"),
    ],
)
def test_report_psi_of_a_column_without_values(fake_mc, psi_method, missing_in, outcome):
    X, Y = RNG.normal(size=(40, 10)), RNG.normal(size=(30, 10))
    (X if missing_in == "X" else Y)[:, 9] = np.nan
    if outcome == "error":
        with pytest.raises(ValueError):
            gm.get_data_distance(X, Y, psi_method=psi_method)
        return
    scores, _ = gm.get_data_distance(X, Y, psi_method=psi_method)
    assert math.isnan(scores["X9"])
    assert list(scores)[-1] == "X9"
    for i in range(9):
        assert scores[f"X{i}"] == gm._calculate_distance_metric(X[:, i], Y[:, i], "PSI", psi_method)[0]


@pytest.mark.parametrize("threads", ["1", "3"])
def test_report_is_the_same_on_any_number_of_threads(fake_mc, large_pair, monkeypatch, threads):
    names, X, Y = large_pair
    X, Y = np.tile(X, (1, 3)), np.tile(Y, (1, 3))  # several blocks of columns for the workers
    names = [f"{n} {k}" for k in range(3) for n in names]

    def scores(metric, setting):
        monkeypatch.setenv("TARSIC_NUM_THREADS", setting)
        keep = [i for i, n in enumerate(names) if metric != "WD1" or not n.startswith("with inf")]
        return gm.get_data_distance(X[:, keep], Y[:, keep], feature_names=[names[i] for i in keep],
                                    distance_metric=metric,
                                    psi_method="quantile" if metric == "PSI" else "uniform")[0]

    for metric in ("PSI", "KS", "WD1"):
        got, want = scores(metric, threads), scores(metric, "1")
        assert list(got) == list(want)
        np.testing.assert_array_equal(list(got.values()), list(want.values()))


@pytest.mark.parametrize("threads", ["1", "4"])
def test_report_raises_the_first_failing_column_on_any_number_of_threads(fake_mc, monkeypatch, threads):
    monkeypatch.setenv("TARSIC_NUM_THREADS", threads)
    X, Y = RNG.normal(size=(50, 40)), RNG.normal(size=(60, 40))
    X[:, 37] = np.nan  # an empty column late, in another block than the ones below
    Y[:, 21] = np.inf  # left out as missing, so another empty column, earlier
    with pytest.warns(UserWarning, match="'X21'"), pytest.raises(ValueError, match="can't be empty"):
        gm.get_data_distance(X, Y, distance_metric="WD1")
    Y[:, 2] = np.nan
    with pytest.raises(ValueError, match="can't be empty"):
        gm.get_data_distance(X, Y, distance_metric="WD1")
    with pytest.raises(ValueError, match="must not be empty"):
        gm.get_data_distance(X, Y, distance_metric="KS")


def test_density_charts_gathered_by_several_threads_hold_every_value(fake_mc, monkeypatch):
    # more rows than one stretch, so stretches end inside X, at its last row and inside Y
    monkeypatch.setenv("TARSIC_NUM_THREADS", "5")
    X, Y = RNG.normal(size=(70001, 3)), np.asfortranarray(RNG.normal(size=(50003, 3)))
    _, options = gm.get_data_distance(X, Y)
    for i in range(3):
        np.testing.assert_array_equal(options["density"][f"X{i}"]["kwargs"]["x"], np.concatenate([X[:, i], Y[:, i]]))


@pytest.mark.parametrize("points", [
    RNG.normal(size=5000),
    RNG.normal(size=400_000),                   # several chunks of the binning
    RNG.normal(size=300_001)[::3],              # a strided view
    np.r_[RNG.exponential(size=70_000), 900.0],  # a far outlier: a long fine grid
], ids=["small", "chunks", "strided", "outlier"])
@pytest.mark.parametrize("threads", ["1", "4"])
def test_density_kernels_in_the_core_equal_the_charting_package_numpy_routines(points, threads, monkeypatch):
    # importing the distance report hands the charting package the core's binning
    import vistrel
    from vistrel.plot import charts
    monkeypatch.setenv("TARSIC_NUM_THREADS", threads)
    core = charts._linear_binning
    assert core is not None
    lo, hi = points.min() - 1.0, points.max() + 1.0
    size = 9001
    step = (hi - lo) / (size - 1)
    chunk = max(charts._CHUNK_FLOOR, -(-len(points) // max(1, charts._CHUNK_CELLS // size)))
    got = core(points, lo, step, size, chunk)
    want = charts._numpy_linear_bins(points, lo, step, size, chunk)
    assert got.tobytes() == want.tobytes()
    odd = np.r_[points[:500], np.inf, points[500:900]]
    parts = (points, points[:1], points[:129], points[3:1003], odd, np.r_[np.nan, points[:9]])
    for part, together in zip(parts, charts._summary_many(list(parts))):
        want = charts._numpy_summary(part)
        for got in (charts._summary(part), together):
            assert np.array_equal(got[:2], want[:2], equal_nan=True)
            assert got[2] == want[2] or not np.isfinite(want[0])
    # groups binned together by the core, one by one by numpy; a group of three points
    # takes the exact sum between two binned ones
    n = len(points)
    for labels in (np.repeat(["a", "b"], [n // 2, n - n // 2]), np.repeat(["a", "c", "b"], [n // 2, 3, n - n // 2 - 3])):
        with_core = vistrel.kdeplot(x=points, label=labels, common_norm=False, fill_area=True).render()
        # several charts built together: each the same as built alone
        args = [dict(x=points, label=labels, common_norm=False, fill_area=True),
                dict(x=points[::-1], label=labels, common_norm=True),
                dict(x=points, label=labels, label_order=["b", "a"]), dict(x=odd)]
        together = [c.render() for c in vistrel.kdeplots(args)]
        try:
            kernels = charts._linear_binning, charts._summary, charts._linear_binning_many, charts._summary_many
            charts.set_density_kernels(None, None)
            with_numpy = vistrel.kdeplot(x=points, label=labels, common_norm=False, fill_area=True).render()
            alone = [vistrel.kdeplot(**kw).render() for kw in args]
        finally:
            charts.set_density_kernels(*kernels)
        assert with_core["series"] == with_numpy["series"]
        assert [c["series"] for c in together] == [c["series"] for c in alone]


@pytest.mark.parametrize("drawn, steps", [(7, 0.01), (7, 64), (13, 3), (202, 64)])
def test_core_curves_equal_numpys_for_any_number_of_drawn_points_and_kernel_width(drawn, steps, monkeypatch):
    # the core sums several drawn points' windows side by side: each sum stays numpy's, to
    # the bit, whether the points come in fours or not and however narrow the kernel's window
    import vistrel
    from vistrel.plot import charts

    monkeypatch.setattr(charts, "_KDE_POINTS", drawn)
    monkeypatch.setattr(charts, "_STEPS_PER_BANDWIDTH", steps)
    points = RNG.normal(size=6000)
    labels = np.repeat(["a", "b"], [3500, 2500])
    with_core = vistrel.kdeplot(x=points, label=labels, common_norm=False).render()
    kernels = charts._linear_binning, charts._summary, charts._linear_binning_many, charts._summary_many, \
        charts._curves_many
    try:
        charts.set_density_kernels(None, None)
        with_numpy = vistrel.kdeplot(x=points, label=labels, common_norm=False).render()
    finally:
        charts.set_density_kernels(*kernels)
    assert len(with_core["series"][0]["data"]) == drawn
    assert with_core["series"] == with_numpy["series"]


class _ChartingByName:
    """The charting package reached attribute by attribute: the report draws every chart
    through it, its setters and its render."""

    def __getattr__(self, name):
        import vistrel
        return getattr(vistrel, name)


def _samples_of_every_density_kind():
    rng = np.random.default_rng(11)
    X, Y = rng.normal(size=(3000, 6)), rng.normal(size=(2000, 6)) * 1.3 + 0.2
    X[:, 1], Y[:, 1] = np.round(X[:, 1] * 3), np.round(Y[:, 1] * 3)  # whole values: bars
    X[7, 2] = np.nan                                                  # a missing value
    X[:, 3] = 5.0                                                     # a constant sample
    X[:40, 4], Y[:, 4] = np.arange(40.0), Y[:, 4] * 1e-9              # a narrow sample beside a wide one
    X[:, 5] = np.r_[np.full(64, 2.0), X[64:, 5]]                      # a whole head, continuous after it
    return X, Y


@pytest.mark.parametrize("names", [{}, dict(x_name="train", y_name="test"), dict(x_name="same", y_name="same"),
                                   dict(x_name=1, y_name="1"), dict(x_name="a<b>", y_name="c&d")])
@pytest.mark.parametrize("threads", ["1", "3"])
@pytest.mark.parametrize("layout", ["stacked", "apart"])
def test_density_charts_are_what_the_charting_package_draws(names, threads, layout, monkeypatch):
    # continuous columns are laid out by the report itself: the same option tree, key for
    # key and in the same order, as the charting package's kdeplot with the report's setters
    from vistrel.render.utils import script_json

    monkeypatch.setenv("TARSIC_NUM_THREADS", threads)
    X, Y = _samples_of_every_density_kind()
    if layout == "stacked":  # both samples in one buffer of columns, as the dataset's drift test gathers them
        Z = np.asfortranarray(np.vstack([X, Y]))
        X, Y = Z[:len(X)], Z[len(X):]
    features = ["f%d" % j for j in range(X.shape[1])]
    own = gm.get_data_distance(X, Y, feature_names=features, **names)
    monkeypatch.setattr(gm, "mc", _ChartingByName())
    drawn = gm.get_data_distance(X, Y, feature_names=features, **names)
    assert own[0] == drawn[0]
    for name in features:
        a, b = dict(own[1]["density"][name]), dict(drawn[1]["density"][name])
        assert a.pop("chart_id") != b.pop("chart_id")
        assert a == b, name
        assert script_json(a) == script_json(b), name


class _Counting(_ChartingByName):
    """The charting package reached by name, counting the density charts it is asked for."""

    def __init__(self):
        self.built = 0

    def kdeplot(self, **kwargs):
        from vistrel.plot import charts
        self.built += 1
        return charts.kdeplot(**kwargs)

    def kdeplots(self, many):
        from vistrel.plot import charts
        self.built += len(many)
        return charts.kdeplots(many)


class _OfferingTheLayout(_Counting):
    @staticmethod
    def kdeplot_layout():
        import vistrel
        return vistrel.kdeplot_layout()


class _OfferingFewerPoints(_Counting):
    @staticmethod
    def kdeplot_layout():
        import vistrel
        return {**vistrel.kdeplot_layout(), "points": 50}


def _the_package_counted(monkeypatch):
    import vistrel
    counted = _Counting()
    monkeypatch.setattr(vistrel, "kdeplot", counted.kdeplot)
    monkeypatch.setattr(vistrel, "kdeplots", counted.kdeplots)
    return vistrel, counted


@pytest.mark.parametrize("make, laid_out, points", [
    (lambda mp: (_Counting(),) * 2, False, 200),             # forwards every attribute: the builders' calls
    (lambda mp: (_OfferingTheLayout(),) * 2, True, 200),     # holds the hook: laid out by the report
    (lambda mp: (_OfferingFewerPoints(),) * 2, True, 50),    # the hook's own settings are the ones used
    (_the_package_counted, True, 200),                       # the charting package itself
], ids=["forwarding", "offering", "own settings", "package"])
def test_density_layout_is_taken_where_the_chart_module_offers_it(make, laid_out, points, monkeypatch):
    # four continuous columns and one of few whole values, which the builders always draw
    from vistrel.plot import charts

    rng = np.random.default_rng(5)
    X, Y = rng.normal(size=(3000, 5)), rng.normal(size=(2000, 5)) + 0.3
    X[:, 4], Y[:, 4] = rng.integers(0, 5, 3000), rng.integers(0, 6, 2000)
    features = ["f%d" % j for j in range(5)]
    mc, counted = make(monkeypatch)
    monkeypatch.setattr(gm, "mc", mc)
    got = gm.get_data_distance(X, Y, feature_names=features, x_name="train", y_name="test")
    assert counted.built == (1 if laid_out else 5)
    # the same trees as the builders draw with the same settings
    monkeypatch.setattr(charts, "_KDE_POINTS", points)
    monkeypatch.setattr(gm, "mc", _ChartingByName())
    drawn = gm.get_data_distance(X, Y, feature_names=features, x_name="train", y_name="test")
    for name in features:
        a, b = dict(got[1]["density"][name]), dict(drawn[1]["density"][name])
        assert a.pop("chart_id") != b.pop("chart_id")
        assert a == b, name
    assert len(got[1]["density"]["f0"]["series"][0]["data"]) == points


@pytest.mark.parametrize("layout, error, message", [
    (lambda: [("points", 200)], TypeError, "kdeplot_layout\\(\\) gave list, not a dict"),
    (lambda: {k: v for k, v in __import__("vistrel").kdeplot_layout().items() if k != "figsize"}, KeyError,
     "gives no 'figsize'"),
    (lambda: {**__import__("vistrel").kdeplot_layout(), "points": 0}, ValueError,
     "gives 'points' = 0.0, not a whole number from 1 to"),
    (lambda: {**__import__("vistrel").kdeplot_layout(), "fine_grid_cap": 1 << 40}, ValueError,
     "gives 'fine_grid_cap' = .*, not a whole number from 1 to"),
    (lambda: {**__import__("vistrel").kdeplot_layout(), "steps_per_bandwidth": float("nan")}, ValueError,
     "gives 'steps_per_bandwidth' = nan, not a number above 0"),
])
def test_an_offered_layout_that_lacks_its_parts_is_refused(layout, error, message, monkeypatch):
    monkeypatch.setattr(gm, "mc", type("Offering", (_Counting,), {"kdeplot_layout": staticmethod(layout)})())
    X, Y = RNG.normal(size=(300, 2)), RNG.normal(size=(200, 2))
    with pytest.raises(error, match=message):
        gm.get_data_distance(X, Y)


def test_the_report_leaves_the_garbage_collector_as_it_found_it():
    # the collector pauses while the charts are built, and comes back even when the report fails
    import gc
    X, Y = RNG.normal(size=(50, 3)), RNG.normal(size=(40, 3))
    was = gc.isenabled()
    try:
        for enabled in (True, False):
            (gc.enable if enabled else gc.disable)()
            gm.get_data_distance(X, Y)
            assert gc.isenabled() is enabled
            with pytest.raises(IndexError):
                gm.get_data_distance(X, Y, feature_types=[NUMERICAL])  # shorter than the names
            assert gc.isenabled() is enabled
    finally:
        (gc.enable if was else gc.disable)()


# ---------------------------------------------------------------- chart text

def _chart_options():
    import vistrel as mc

    rng = np.random.default_rng(3)
    big = rng.normal(size=30_000) * 10.0 ** rng.integers(-8, 20, 30_000)
    density = mc.kdeplot(np.r_[big[:100], big[100:250]], label=["a<b>"] * 100 + ["c&d\u2028"] * 150)
    density.set_title('quote " back\\slash \t tab \x01 é \U0001F600')
    ecdf = mc.ecdfplot(np.sort(big), np.arange(1, big.size + 1) / big.size, label="x")
    box = mc.boxplot(rng.integers(0, 3, 300), np.r_[rng.normal(size=299), np.nan], outliers=True)
    return [density.render(), ecdf.render(), box.render(),
            {"data": [1.5, float("nan"), float("inf"), -0.0, 1e16, 1e-5, 2 ** 70, True, None, (1, 2)],
             "arrays": [np.arange(3), np.array([[0.1, np.nan], [1e300, -2.5]]).T, np.float32([0.1]),
                        np.int64(4), np.bool_(False), np.array(["t"]), np.array(1.5)]},
            {"not text keys": {1: "a"}}, "lone \ud800 surrogate"]


def test_compiled_chart_text_is_the_json_modules_text():
    # the module hands its writer to the charting package on import; the page text
    # must not change by a byte, including what it leaves to the json module
    from vistrel.plot.nodes import plain
    from vistrel.render import utils as ru

    writer = ru._json_writer
    assert writer is not None
    for option in _chart_options():
        ru.set_json_writer(None)
        try:
            want = ru._script_text(option)
        finally:
            ru.set_json_writer(writer)
        assert ru._script_text(option) == want
        assert "<" not in want and "&" not in want
    with pytest.raises(ValueError, match="a key that is no text"):
        writer({1: "a"}, plain)
