"""The bivariate view: the chart per pair of types, colours, the row draw and its errors."""
import numpy as np
import pytest

from tarsic.data.exploration.pair_view import PairView


def drawn(n, size, seed):
    np.random.seed(seed)
    return np.random.choice(n, size, replace=False)


def finite_rows(data, cols):
    ok = np.ones(len(data), dtype=bool)
    for c in cols:
        v = data[:, c].astype(float)
        ok &= np.isfinite(v)
    return ok


@pytest.mark.parametrize("x, y, series, category_axis", [
    ("num1", "num2", "scatter", None),
    ("cat1", "num2", "boxplot", "xAxis"),
    ("num2", "cat1", "boxplot", "yAxis"),
    ("cat1", "cat2", "bar", "xAxis"),
])
def test_chart_by_pair_of_types(ds, x, y, series, category_axis):
    r = PairView(ds).run(x, y)
    o = r.options
    assert o["series"][0]["type"] == series
    assert o["xAxis"][0]["axisLine"] == {"show": False} and o["yAxis"][0]["axisLine"] == {"show": False}
    assert isinstance(o["style"], dict) and o["visualMap"] is None
    if category_axis:
        assert o[category_axis][0]["type"] == "category"
    names = (o["xAxis"][0]["name"], o["yAxis"][0]["name"])
    assert names == ((x, "Percentage") if series == "bar" else (x, y))
    assert r.key == "data_pair_view" and r.data == ds.name and r.value is None and r.table is None


def test_inputs_record_every_argument(ds):
    assert PairView(ds).run("num1", "num2").inputs == {
        "dataset": "main", "feature_color": None, "feature_x": "num1", "feature_y": "num2", "random_state": 0,
        "sample_method": "random", "sample_size": None, "smoother_order": None}


def test_scatter_points_are_the_clean_rows_in_order(ds):
    data = ds.get_data()
    ok = finite_rows(data, [0, 1])
    points = PairView(ds).run("num1", "num2").options["series"][0]["data"]
    np.testing.assert_allclose(np.array(points), data[ok][:, [0, 1]].astype(float))


def test_numerical_colour_scale_runs_over_the_charted_points(ds):
    o = PairView(ds).run("num2", "y", feature_color="num1").options
    colours = np.array([p[2] for p in o["series"][0]["data"]])
    assert len(colours) == 58  # the NaN and the inf row of num1 are gone
    assert o["visualMap"]["min"] == colours.min() and o["visualMap"]["max"] == colours.max()
    assert o["visualMap"]["title"] == "num1" and "top" in o["grid"]


def test_categorical_colour_groups_under_a_legend(ds):
    o = PairView(ds).run("num1", "num2", feature_color="cat1").options
    assert o["legend"]["show"] and o["legend"]["title"] == "cat1"
    assert sorted(s["name"] for s in o["series"]) == ["a", "b", "c"]


def test_share_bars_add_up_to_one_and_sort_as_text(ds, frame):
    o = PairView(ds).run("cat1", "cat2").options
    heights = [d["value"] for s in o["series"] for d in s["data"] if d["value"] is not None]
    assert sum(heights) == pytest.approx(1.0)
    assert o["legend"]["title"] == "cat2" and o["xAxis"][0]["data"] == ["a", "b", "c"]
    share = ((frame["cat1"] == "a") & (frame["cat2"] == "u")).mean()
    first = next(s for s in o["series"] if s["name"] == "u")
    assert first["data"][0]["value"] == pytest.approx(share)


def test_long_categories_sharing_32_characters_stay_apart(ds, frame):
    prefix = "p" * 32
    ds.load_dataframe(frame.assign(cat1=[prefix + ("12345678" if i % 2 else "abcdefgh") for i in range(60)]))
    o = PairView(ds).run("cat1", "cat2").options
    assert o["xAxis"][0]["data"] == [prefix + "12345678", prefix + "abcdefgh"]


def test_colour_of_a_categorical_pair_drops_its_missing_rows(ds):
    full = PairView(ds).run("cat1", "cat2").options
    coloured = PairView(ds).run("cat1", "cat2", feature_color="num1").options
    assert full != coloured  # two rows fewer behind the shares
    assert coloured["visualMap"] is None


def test_row_draw_follows_numpys_own(big_ds):
    data = big_ds.get_data()
    rows = drawn(len(data), 100, 7)
    sub = data[rows]
    sub = sub[finite_rows(sub, [0, 1])]
    points = PairView(big_ds).run("num1", "num2", sample_size=100, random_state=7).options["series"][0]["data"]
    np.testing.assert_allclose(np.array(points), sub[:, [0, 1]].astype(float))


@pytest.mark.parametrize("size", [None, 1200, 5000])
def test_no_draw_leaves_the_generator_alone(big_ds, size):
    np.random.seed(123)
    expected = np.random.random()
    np.random.seed(123)
    r = PairView(big_ds).run("num1", "num2", sample_size=size, sample_method="other")
    assert np.random.random() == expected and len(r.options["series"][0]["data"]) == 1198


def test_unknown_sample_method_when_a_draw_is_due(big_ds):
    with pytest.raises(ValueError, match="'stratified'.*'random'"):
        PairView(big_ds).run("num1", "num2", sample_size=10, sample_method="stratified")


def test_mixed_column_refused_before_the_split_is_read(ds, monkeypatch):
    def boom(**kw):
        raise AssertionError("read")
    monkeypatch.setattr(ds, "get_data", boom)
    with pytest.raises(ValueError, match="'mix'.*'mixed'"):
        PairView(ds).run("num1", "mix")


def test_mixed_colour_of_a_numerical_pair_is_refused(ds):
    with pytest.raises(ValueError, match="'mix'.*'mixed'"):
        PairView(ds).run("num1", "num2", feature_color="mix")


def test_numerical_colour_without_rows(ds, frame):
    ds.load_dataframe(frame.assign(y=np.nan))
    ds.set_feature_type("y", "numerical")
    with pytest.raises(ValueError, match="'num1', 'num2' or 'y'"):
        PairView(ds).run("num1", "num2", feature_color="y")


@pytest.mark.parametrize("kwargs, name", [
    (dict(feature_x=1, feature_y="num2"), "feature_x"),
    (dict(feature_x="num1", feature_y="num2", sample_size=True), "sample_size"),
    (dict(feature_x="num1", feature_y="num2", smoother_order=1.0), "smoother_order"),
    (dict(feature_x="num1", feature_y="num2", random_state=np.int64(0)), "random_state"),
    (dict(feature_x="num1", feature_y="num2", dataset=None), "dataset"),
])
def test_argument_types(ds, kwargs, name):
    with pytest.raises(TypeError, match="'%s'" % name):
        PairView(ds).run(**kwargs)


def test_unknown_column(ds):
    with pytest.raises(ValueError, match="^Argument 'feature_color': feature 'nope' is not a feature of the dataset"):
        PairView(ds).run("num1", "num2", feature_color="nope")


def test_dataset_method_forwards(ds):
    r = ds.pair_view("num1", "num2", smoother_order=1)
    assert r.key == "data_pair_view" and len(r.options["series"]) == 2
