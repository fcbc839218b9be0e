"""The one-feature view: histogram and density in the core, category shares."""
import numpy as np
import pytest
from scipy import stats

from tarsic.data.exploration.eda1d import EDA1D


def test_histogram_agrees_with_numpy(ds, frame):
    r = EDA1D(ds).run("num2", plot_type="histogram", bins=7)
    counts, edges = np.histogram(frame["num2"], bins=7)
    assert r.value["counts"] == counts.tolist()
    np.testing.assert_allclose(r.value["bin_edges"], edges, rtol=1e-15)
    assert r.key == "data_eda_1d" and r.value["feature"] == "num2" and r.value["type"] == "numerical"
    assert isinstance(r.options["style"], dict)


def test_default_plot_is_type_driven(ds):
    assert "counts" in EDA1D(ds).run("num2").value and "bin_edges" in EDA1D(ds).run("num2").value
    r = EDA1D(ds).run("cat1", plot_type="density")  # a categorical feature always gets its shares
    assert "percentage" in r.value and r.options["series"][0]["type"] == "bar"


def test_density_agrees_with_scipy_gaussian_kde(ds, frame):
    r = EDA1D(ds).run("num1", plot_type="density")
    finite = frame["num1"][np.isfinite(frame["num1"])].to_numpy()
    kde = stats.gaussian_kde(finite)
    np.testing.assert_allclose(r.value["density"], kde(np.array(r.value["x"])), rtol=1e-10)
    assert r.value["bandwidth"] == pytest.approx(kde.factor * finite.std(ddof=1), rel=1e-12)
    assert len(r.value["x"]) == 200


def test_shares_of_a_mixed_feature_and_the_dataset_plot(ds):
    r = ds.plot("mix")
    # every distinct value of a mixed feature is one of its categories
    assert r.value["type"] == "mixed" and {"t0", "t1"} <= set(r.value["categories"])
    assert sum(r.value["counts"]) == 60 and sum(r.value["percentage"]) == pytest.approx(100, abs=0.05)
    inputs = EDA1D(ds).run("cat1").inputs
    assert inputs == {"bins": 10, "dataset": "main", "feature": "cat1", "plot_type": None, "random_state": 0,
                      "sample_size": None}


def test_sample_uses_its_own_generator(big_ds):
    np.random.seed(11)
    before = np.random.random()
    np.random.seed(11)
    r = EDA1D(big_ds).run("num2", plot_type="histogram", sample_size=100, random_state=4)
    assert np.random.random() == before  # the process-wide generator untouched
    rows = np.random.RandomState(4).choice(1200, 100, replace=False)
    values = big_ds.get_data()[rows, 1].astype(float)
    assert r.value["counts"] == np.histogram(values, bins=10)[0].tolist()


def test_constant_feature_draws_a_spike(ds, frame):
    ds.load_dataframe(frame.assign(num2=2.5))
    ds.set_feature_type("num2", "numerical")
    r = EDA1D(ds).run("num2", plot_type="density")
    assert np.isfinite(r.value["density"]).all() and max(r.value["density"]) > 0


@pytest.mark.parametrize("kwargs, error, match", [
    (dict(plot_type="box"), ValueError, "'box'"),
    (dict(bins=0), ValueError, "bins"),
    (dict(bins=True), TypeError, "'bins'"),
    (dict(plot_type=1), TypeError, "'plot_type'"),
    (dict(sample_size=np.int64(3)), TypeError, "'sample_size'"),
])
def test_bad_arguments(ds, kwargs, error, match):
    with pytest.raises(error, match=match):
        EDA1D(ds).run("num2", **kwargs)
