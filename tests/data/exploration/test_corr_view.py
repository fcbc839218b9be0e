"""The correlation view: the matrix of chosen columns, its rows and its heatmap."""
import numpy as np
import pandas as pd
import pytest
from scipy import stats

from tarsic.data.exploration.corr_view import CorrView
from tarsic.data.utils.correlation import calculate_corr


def test_default_run_takes_every_column(ds):
    r = CorrView(ds).run()
    assert r.inputs == {"dataset": "main", "features": None, "method": "pearson", "random_state": 0,
                        "sample_size": None}
    assert list(r.table.index) == list(r.table.columns) == ds.all_feature_names
    assert r.key == "data_corr_view" and r.value is None and r.options["title"]["text"] == "Correlation Heatmap"


@pytest.mark.parametrize("method", ["pearson", "spearman", "kendall", "xicor"])
def test_matrix_in_feature_order_on_the_clean_rows(ds, frame, method):
    features = ["y", "num1", "cat1", "num2"]
    infinite = int(np.isinf(frame["num1"]).sum())
    with pytest.warns(UserWarning, match=f"Infinite values left out of the correlations.*'num1' \\({infinite}\\)"):
        r = CorrView(ds).run(features=features, method=method)
    assert list(r.table.index) == features
    ok = np.isfinite(frame["num1"])
    sub = frame[ok]
    # every pair on its own complete rows, infinite values counted missing
    expected = calculate_corr(data=frame.replace([np.inf, -np.inf], np.nan).to_numpy(dtype=object),
                              features=features, feature_names=list(frame.columns),
                              feature_types=ds.all_feature_types, method=method)
    np.testing.assert_allclose(r.table.values, expected.values, rtol=1e-12)
    if method != "xicor":
        scipy_value = {"pearson": stats.pearsonr, "spearman": stats.spearmanr,
                       "kendall": stats.kendalltau}[method](sub["y"], sub["num1"]).statistic
        assert r.table.loc["y", "num1"] == pytest.approx(scipy_value, rel=1e-12)
    cells = r.options["series"][0]["data"]
    assert len(cells) == 16 and r.options["xAxis"][0]["data"] == features
    assert r.options["xAxis"][0]["axisLabel"]["rotate"] == 90


def test_sampled_rows_repeat_for_a_seed(big_ds):
    a = CorrView(big_ds).run(features=("num1", "num2"), sample_size=300, random_state=2).table
    b = CorrView(big_ds).run(features=("num1", "num2"), sample_size=300, random_state=2).table
    c = CorrView(big_ds).run(features=("num1", "num2"), sample_size=300, random_state=3).table
    assert a.equals(b) and not a.equals(c)
    np.random.seed(2)
    rows = np.random.choice(1200, 300, replace=False)
    sub = big_ds.get_data()[rows][:, [0, 1]].astype(float)
    sub = sub[np.isfinite(sub).all(axis=1)]
    assert a.iloc[0, 1] == pytest.approx(stats.pearsonr(sub[:, 0], sub[:, 1]).statistic, rel=1e-12)


def test_unknown_method_is_refused_by_the_helper(ds):
    with pytest.raises(ValueError, match="'cosine'"):
        CorrView(ds).run(features=["num1", "num2"], method="cosine")


@pytest.mark.parametrize("kwargs, name", [
    (dict(dataset=None), "dataset"), (dict(method=None), "method"), (dict(random_state=None), "random_state"),
    (dict(random_state=True), "random_state"), (dict(sample_size=np.int32(5)), "sample_size"),
])
def test_argument_types(ds, kwargs, name):
    with pytest.raises(TypeError, match="'%s'" % name):
        CorrView(ds).run(**kwargs)


def test_demo_temp_and_atemp_correlate_strongly():
    from tarsic import DataSet
    d = DataSet()
    d.load("BikeSharing")
    t = d.corr_view(features=["temp", "atemp", "hum"]).table
    assert t.loc["temp", "atemp"] > 0.9 and abs(t.loc["temp", "hum"]) < 0.3


@pytest.fixture
def numbers_ds():
    """Numerical columns of several widths, with missing and infinite values and ties."""
    rng = np.random.default_rng(11)
    n = 3000
    a = rng.normal(size=n)
    a[[5, 17, 400]] = [np.nan, np.inf, -np.inf]
    frame = pd.DataFrame({
        "a": a,
        "k": rng.integers(0, 7, n),
        "h": np.round(rng.normal(size=n), 1).astype(np.float32),
        "b": rng.integers(0, 2, n).astype(bool),
        "y": a * 0.3 + rng.normal(size=n),
    })
    from tarsic import DataSet
    d = DataSet()
    d.load_dataframe(frame)
    for name in ["k", "b"]:
        d.set_feature_type(name, "numerical")
    d.set_random_split(test_ratio=0.4, random_state=3)
    return d


@pytest.mark.parametrize("method", ["pearson", "spearman", "kendall", "xicor"])
@pytest.mark.parametrize("kwargs", [
    dict(features=["y", "a", "k", "h", "b"]),
    dict(features=["h", "a", "h"], dataset="train", sample_size=700, random_state=4),
    dict(features=["k", "y"], dataset="test"),
])
def test_numbers_read_from_the_buffers_give_the_object_arrays_figures(numbers_ds, objects_only, method, kwargs):
    ours = CorrView(numbers_ds).run(method=method, **kwargs)
    objects = CorrView(objects_only(numbers_ds)).run(method=method, **kwargs)
    pd.testing.assert_frame_equal(ours.table, objects.table, check_exact=True)
    assert ours.options["series"] == objects.options["series"]


def test_numerical_columns_are_not_read_as_objects(ds, monkeypatch):
    def boom(*args, **kwargs):
        raise AssertionError("get_data read")
    expected = CorrView(ds).run(features=["num1", "y"]).table
    monkeypatch.setattr(ds, "get_data", boom)
    pd.testing.assert_frame_equal(CorrView(ds).run(features=["num1", "y"]).table, expected, check_exact=True)
    with pytest.raises(AssertionError, match="get_data read"):  # a categorical column needs the objects
        CorrView(ds).run(features=["num1", "cat1"])


def test_a_numerical_column_held_as_objects_is_read_through_get_data():
    from tarsic import DataSet
    rng = np.random.default_rng(2)
    x = rng.normal(size=200)
    frame = pd.DataFrame({"o": pd.array(np.round(x * 5), dtype="Int64"), "x": x, "y": x + rng.normal(size=200)})
    frame.loc[3, "o"] = pd.NA
    d = DataSet()
    d.load_dataframe(frame)
    d.set_feature_type("o", "numerical")
    t = CorrView(d).run(features=["o", "x", "y"]).table
    expected = frame.astype(float).corr()  # pairwise complete rows
    np.testing.assert_allclose(t.values, expected.values, rtol=1e-12)
