"""Chart data prepared over whole columns: the binned density against the exact kernel sum,
labels coded once (with the texts the charts always showed), and points held as columns
until the chart is rendered."""
import numpy as np
import pandas as pd
import pytest
import scipy.stats as st

import vistrel
from vistrel.plot import charts
from vistrel.plot.nodes import Rows, plain
from vistrel.plot.utils import is_numeric, label_codes, to_float

NAN = float("nan")
_RNG = np.random.default_rng(7)


@pytest.mark.parametrize("points", [
    _RNG.normal(size=30),
    _RNG.normal(size=50_000),
    np.r_[_RNG.exponential(size=5000), 400.0],          # a far outlier: a long, fine grid
    _RNG.integers(0, 4, size=8000).astype(float),      # ties on a few values
    np.r_[_RNG.normal(size=2000), _RNG.normal(60, 0.05, size=2000)],
], ids=["small", "normal", "outlier", "ties", "two_modes"])
def test_binned_density_matches_exact_sum_and_scipy(points):
    h = charts._bandwidth(points, float(np.ptp(points)))
    grid = np.linspace(points.min() - 3 * h, points.max() + 3 * h, 200)
    exact = charts._exact_density(points, grid, h)
    binned = charts._density(points, grid, h)
    assert np.abs(binned - exact).max() <= 1e-4 * exact.max()
    kde = st.gaussian_kde(points, bw_method=h / np.std(points, ddof=1))
    assert np.abs(binned - kde(grid)).max() <= 1e-4 * exact.max()


def test_kdeplot_curve_is_the_binned_density_at_the_drawn_points():
    x = np.r_[_RNG.normal(size=20_000), _RNG.normal(1, 2, size=10_000), NAN]
    lab = np.repeat(np.array(["a", "b"], dtype=object), [20_000, 10_001])
    opt = vistrel.kdeplot(x=x, label=lab, common_norm=True).render()
    grid = np.array([p[0] for p in opt["series"][0]["data"]])
    assert len(grid) == 200
    for s, pts in zip(opt["series"], (x[:20_000], x[20_000:-1])):
        got = np.array([p[1] for p in s["data"]])
        h = charts._bandwidth(pts, float(np.nanmax(x) - np.nanmin(x)))
        want = charts._exact_density(pts, grid, h) * pts.size / 30_000
        assert np.abs(got - want).max() <= 1e-4 * want.max()


@pytest.mark.parametrize("values, texts", [
    (np.array([2, 1, 2, 3]), ["2", "1", "3"]),
    (np.array([1.0, NAN, 1.0, -0.0, 0.0]), ["1.0", "nan", "-0.0", "0.0"]),
    (np.array([1, 1.0, True, None, NAN, "a"], dtype=object), ["1", "1.0", "True", "None", "nan", "a"]),
    ([np.int64(3), 3, "3"], ["3"]),
    (pd.Series(["x", None, "x"], dtype=object), ["x", "None"]),
    (pd.Categorical(["b", "a", None, "b"], categories=["a", "b"]), ["b", "a", "nan"]),
    (np.array([True, False]), ["True", "False"]),
], ids=["ints", "floats", "mixed_objects", "same_text", "missing_text", "categorical", "bools"])
def test_label_texts_in_first_appearance_order(values, texts):
    codes, names = label_codes(values)
    assert names == texts
    assert len(codes) == len(values)
    reread = [names[c] for c in codes]
    assert reread[0] == texts[0]


@pytest.mark.parametrize("codes, categories", [
    ([0, 0, 0, 1, 1], ["tr", "te"]),
    ([-1, -1, 0, 1, 1], ["tr", "te"]),      # missing labels first
    ([0, 0, 2, 2, 2], ["a", "b", "c"]),      # a category without rows
    ([1, 1, 1, 1], ["a", "b"]),
], ids=["two_blocks", "missing_block", "unused_category", "one_block"])
def test_categorical_labels_in_blocks_read_as_their_texts(codes, categories):
    cat = pd.Categorical.from_codes(np.asarray(codes, "int8"), categories=categories)
    got, names = label_codes(cat)
    want, want_names = label_codes(np.asarray(cat, dtype=object).astype(str))
    assert names == want_names and got.tolist() == want.tolist()


def test_label_order_and_categorical_groups():
    cat = pd.Categorical.from_codes(np.repeat(np.array([0, 1], "int8"), [3, 2]), categories=["tr", "te"])
    codes, names = label_codes(cat, order=["te", "zz"])
    assert names == ["te", "tr"] and codes.tolist() == [1, 1, 1, 0, 0]
    a = vistrel.kdeplot(x=np.arange(5.0), label=cat, label_order=["te", "tr"]).render()
    b = vistrel.kdeplot(x=np.arange(5.0), label=np.asarray(cat, dtype=object), label_order=["te", "tr"]).render()
    assert a["series"] == b["series"]


@pytest.mark.parametrize("values, numeric, floats", [
    ([1, None, 2.5], True, [1.0, NAN, 2.5]),
    (np.array(["1.5", "x", None], dtype=object), False, [1.5, NAN, NAN]),
    ([True, False], False, [1.0, 0.0]),
    ([None, NAN], False, [NAN, NAN]),
    ([], True, []),
    (pd.Series([1, None], dtype="Int64"), True, [1.0, NAN]),
])
def test_conversion_of_whole_columns(values, numeric, floats):
    assert is_numeric(values) is numeric
    np.testing.assert_array_equal(to_float(values), np.array(floats, dtype=float))


def test_points_stay_columns_until_render():
    chart = vistrel.scatterplot(x=np.arange(4.0), y=[1.0, NAN, np.inf, 2.0], allow_large=False)
    data = chart.series[0]["data"]
    assert isinstance(data, Rows) and len(data) == 4
    assert data[1] == [1.0, None]
    opt = chart.render()
    assert opt["series"][0]["data"] == [[0.0, 1.0], [1.0, None], [2.0, None], [3.0, 2.0]]
    assert plain(Rows(np.array([1, 2]), np.array(["a", "b"], dtype=object))) == [[1, "a"], [2, "b"]]
    line = vistrel.lineplot(x=["b", "a"], y=[1, 2]).render()
    assert line["series"][0]["data"] == [["b", 1.0], ["a", 2.0]]
    assert all(type(p[1]) is float for p in line["series"][0]["data"])



# ---------------------------------------------------------------- summaries of large columns

def _drawn(opt, k=0):
    return np.array(opt["series"][k]["data"], dtype=float).reshape(-1, 2)


# sizes prime to the 2000 steps of the grid: no level is exactly a share, where numpy's
# n * p rounds either way
@pytest.mark.parametrize("sample", [
    _RNG.normal(size=999_999),
    _RNG.integers(0, 50_000, size=300_001).astype(float),   # ties: fewer distinct values
    np.r_[_RNG.exponential(size=200_000), 1e6],              # a far outlier
], ids=["normal", "ties", "outlier"])
def test_ecdf_summary_is_numpys_quantiles_at_the_grid(sample):
    x, counts = np.unique(sample, return_counts=True)
    y = np.cumsum(counts) / sample.size
    pts = _drawn(vistrel.ecdfplot(x=x, y=y, label="all").render())
    assert len(pts) <= vistrel.plot.config.ECDF_LEVELS + 1
    assert tuple(pts[-1]) == (x[-1], y[-1]) and tuple(pts[0]) == (x[0], y[0])
    # each drawn point is a point of the full curve
    assert np.array_equal(pts[:, 1], y[np.searchsorted(x, pts[:, 0])])
    levels = np.linspace(0, 1, vistrel.plot.config.ECDF_LEVELS)
    first = np.minimum(np.searchsorted(pts[:, 1], levels, side="left"), len(pts) - 1)
    assert np.array_equal(pts[first, 0], np.quantile(sample, levels, method="inverted_cdf"))
    full = _drawn(vistrel.ecdfplot(x=x, y=y, full_points=True).render())
    assert np.array_equal(full, np.column_stack([x, y]))


def test_ecdf_curves_keep_their_names_and_small_curves_every_point():
    big = np.sort(_RNG.normal(size=20_000))
    opt = vistrel.ecdfplot(x=[big, [0.5, 1.0]], y=[np.arange(1, 20_001) / 20_000, [0.5, 1.0]],
                           label=["Reference", "Protected"]).render()
    assert [s["name"] for s in opt["series"]] == ["Reference", "Protected"]
    assert [s["step"] for s in opt["series"]] == ["end", "end"]
    assert len(opt["series"][0]["data"]) <= 2002 and opt["series"][1]["data"] == [[0.5, 0.5], [1.0, 1.0]]
    with pytest.raises(ValueError, match="label must name each curve"):
        vistrel.ecdfplot(x=[big, big], y=[big, big], label=["one"])


def test_scatter_summary_is_a_seeded_sample_of_the_same_shape():
    n = 400_000
    x = _RNG.normal(size=n)
    y = 2 * x + _RNG.normal(size=n)
    a, b = (vistrel.scatterplot(x=x, y=y).render() for _ in range(2))
    pts = _drawn(a)
    assert len(pts) == vistrel.plot.config.SAMPLING_CAP and np.array_equal(pts, _drawn(b))
    rows = np.searchsorted(np.sort(x), pts[:, 0])
    assert np.array_equal(np.sort(x)[rows], pts[:, 0])          # drawn points are rows of the column
    assert st.ks_2samp(pts[:, 0], x).statistic < 0.03
    assert abs(np.corrcoef(pts.T)[0, 1] - np.corrcoef(x, y)[0, 1]) < 0.02
    assert len(vistrel.scatterplot(x=x, y=y, full_points=True).render()["series"][0]["data"]) == n


def test_box_summary_keeps_every_value_in_the_box_and_thins_the_outliers():
    n = 300_000
    y = _RNG.standard_t(2, size=n)
    groups = np.where(np.arange(n) % 3 == 0, "a", "b")
    opt = vistrel.boxplot(x=groups, y=y, outliers=True).render()
    for box, name in zip(opt["series"][0]["data"], ["a", "b"]):
        v = y[groups == name]
        assert np.allclose(box[1:4], np.percentile(v, [25, 50, 75]), rtol=0, atol=0)
    far = _drawn(opt, 1)
    assert len(far) == vistrel.plot.config.SAMPLING_CAP
    q1, q3 = np.percentile(y[groups == "a"], [25, 75])
    a_far = far[far[:, 0] == 0, 1]
    assert ((a_far < q1 - 1.5 * (q3 - q1)) | (a_far > q3 + 1.5 * (q3 - q1))).all()
    full = vistrel.boxplot(x=groups, y=y, outliers=True, full_points=True).render()
    assert len(full["series"][1]["data"]) > 20_000


@pytest.mark.parametrize("common_norm", [True, False])
def test_discrete_density_of_whole_values_draws_their_shares(common_norm):
    x = np.r_[np.repeat([1.0, 2.0, 4.0], [6, 3, 1]), np.repeat([2.0, 3.0], [5, 5]), NAN]
    lab = ["a"] * 10 + ["b"] * 11
    opt = vistrel.kdeplot(x=x, label=lab, common_norm=common_norm, discrete=True).render()
    assert opt["xAxis"][0]["data"] == ["1", "2", "3", "4"]  # every whole value of the span, 3 too
    a, b = (s["data"] for s in opt["series"])
    scale = 0.5 if common_norm else 1.0  # each group holds half of the values
    assert a == pytest.approx([0.6 * scale, 0.3 * scale, 0.0, 0.1 * scale])
    assert b == pytest.approx([0.0, 0.5 * scale, 0.5 * scale, 0.0])
    # the same values without `discrete` are curves, as before
    assert {s["type"] for s in vistrel.kdeplot(x=x, label=lab).render()["series"]} == {"line"}


@pytest.mark.parametrize("x", [np.arange(40.0), np.r_[0.5, np.arange(10.0)], np.r_[np.arange(5.0), np.inf],
                               np.full(3, NAN)], ids=["wide span", "a fraction", "infinity", "no values"])
def test_discrete_density_keeps_curves_where_values_are_not_few_whole_numbers(x):
    opt = vistrel.kdeplots([dict(x=x, discrete=True), dict(x=np.arange(3.0), discrete=True)])
    assert {s["type"] for s in opt[0].render()["series"]} == {"line"}
    assert {s["type"] for s in opt[1].render()["series"]} == {"bar"}
