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
    r = CorrView(ds).run(features=features, method=method)
    assert list(r.table.index) == features
    ok = np.isfinite(frame["num1"])
    sub = frame[ok]
    expected = calculate_corr(data=sub.to_numpy(dtype=object), features=features, feature_names=list(frame.columns),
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
