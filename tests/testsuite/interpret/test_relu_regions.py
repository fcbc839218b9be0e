"""The ReLU-network interpreter: regions by activation pattern, their local linear models, importances."""
import warnings

import numpy as np
import pytest

import tarsic
from tarsic.exceptions import ModelNotSupported
from tarsic.models import KvReLUDNNClassifier, KvReLUDNNRegressor
from tarsic.testsuite.interpret.orbisel.base import InterpretReLUDNN


class Data:
    name = "relu-data"
    feature_names = ["a", "b", "c"]
    feature_types = ["numerical"] * 3
    n_features = 3

    def __init__(self, task):
        rng = np.random.RandomState(0)
        self.X = rng.uniform(-2, 2, size=(600, 3)) * [1, 10, 0.1]
        s = np.abs(self.X[:, 0]) + 0.2 * self.X[:, 1] - 5 * self.X[:, 2]
        self.y = s + 0.1 * rng.normal(size=600) if task == "reg" else (s > np.median(s)).astype(float)

    def get_X_y_data(self, dataset):
        return (self.X[:400], self.y[:400], None) if dataset == "train" else (self.X[400:], self.y[400:], None)


@pytest.fixture(scope="module", params=["reg", "clf"])
def host(request):
    ds = Data(request.param)
    cls = KvReLUDNNRegressor if request.param == "reg" else KvReLUDNNClassifier
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model = cls(hidden_layer_sizes="8,6", max_iter=200).fit(ds.X[:400], ds.y[:400])
    return InterpretReLUDNN(model=model, dataset=ds)


def raw_output(model, X):
    Z = model.scaler_.transform(X)
    est = model.estimator
    a = Z
    for W, b in zip(est.coefs_[:-1], est.intercepts_[:-1]):
        a = np.maximum(a @ W + b, 0)
    return (a @ est.coefs_[-1] + est.intercepts_[-1]).ravel()


def patterns(model, X):
    a, bits = model.scaler_.transform(X), []
    for W, b in zip(model.estimator.coefs_[:-1], model.estimator.intercepts_[:-1]):
        a = a @ W + b
        bits.append(a > 0)
        a = np.maximum(a, 0)
    return np.hstack(bits)


def test_region_models_reproduce_the_network_and_count_the_patterns(host):
    X, y, _ = host.dataset.get_X_y_data(dataset="test")
    k, bw, idx, counts, ymean, ystd = host.get_llm_statistics(X, y)
    out = raw_output(host.model, X)
    assert k == len(np.unique(patterns(host.model, X), axis=0)) == len(idx) == bw.shape[0]
    assert bw.shape[1] == 4 and list(counts) == sorted(counts, reverse=True) and counts.sum() == len(X)
    for r in range(k):
        np.testing.assert_allclose(X[idx[r]] @ bw[r, 1:] + bw[r, 0], out[idx[r]], rtol=0, atol=1e-8)
        assert ymean[r] == pytest.approx(y[idx[r]].mean()) and ystd[r] == pytest.approx(y[idx[r]].std())
    if host.model.estimator.__class__.__name__.endswith("Classifier"):
        proba = host.model.predict_proba(X)[:, 1]
        np.testing.assert_allclose(1 / (1 + np.exp(-out)), proba, atol=1e-10)


def test_regions_follow_rows_and_weights_changed_in_place():
    ds = Data("reg")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model = KvReLUDNNRegressor(hidden_layer_sizes="8,6", max_iter=200).fit(ds.X[:400], ds.y[:400])
    host = InterpretReLUDNN(model=model, dataset=ds)
    X, y = ds.X[400:].copy(), ds.y[400:]
    first = host.get_llm_statistics(X, y)
    assert host.get_llm_statistics(X, y)[0] == first[0]
    X[:100] = X[100:200]  # the same buffer, other rows
    k, bw, idx, *_ = host.get_llm_statistics(X, y)
    assert k == len(np.unique(patterns(model, X), axis=0))
    model.estimator.coefs_[0] *= -1  # the same network object, other weights
    k, bw, idx, *_ = host.get_llm_statistics(X, y)
    out = raw_output(model, X)
    assert k == len(np.unique(patterns(model, X), axis=0))
    for r in range(k):
        np.testing.assert_allclose(X[idx[r]] @ bw[r, 1:] + bw[r, 0], out[idx[r]], rtol=0, atol=1e-8)
    names, fi = host.calculate_fi(X)
    assert fi.sum() == pytest.approx(1)


def test_importances_and_the_pointwise_linear_view(host):
    X, y, _ = host.dataset.get_X_y_data(dataset="test")
    names, fi = host.calculate_fi(X)
    assert list(names) == ["a", "b", "c"] and fi.sum() == pytest.approx(1) and (fi >= 0).all()
    r = host.run_pointwise_linear_fi(sample_index=3, centered=False)
    out = raw_output(host.model, X)
    assert r.options["title"]["text"].startswith(f"Predicted: {out[3]:0.4f}")
    assert r.value["Importance"].sum() + host.get_llm_statistics(X[3:4], y[3:4])[1][0, 0] == pytest.approx(out[3])
    fi_result = host.run_fi()
    assert fi_result.key == "interpret_fi" and "itemStyle" in fi_result.options["series"][0]["data"][0]


def test_summary_table(host):
    X, y, _ = host.dataset.get_X_y_data(dataset="test")
    table = host.summarize(X, y, None)
    assert list(table.columns) == ["count", "response mean", "response standard deviation", "local MSE/AUC",
                                   "global MSE/AUC"]
    k = host.get_llm_statistics(X, y)[0]
    assert len(table) == min(30, k) and list(table["count"]) == sorted(table["count"], reverse=True)


def test_bad_input(host):
    with pytest.raises(ValueError, match="one column per feature"):
        host.calculate_fi(np.zeros((3, 2)))


def test_region_summary_wraps_the_host_table(host):
    r = host.run_region_summary()
    assert (r.key, r.data, r.inputs) == ("region_summary", "relu-data", {"dataset": "test"})
    assert r.value is None and r.options is None and list(r.table.columns)[0] == "count"
    with pytest.raises(TypeError, match="'dataset'"):
        host.run_region_summary(dataset=None)


def test_region_profile_draws_at_most_30_regions_whatever_nllms(host):
    X, y, _ = host.dataset.get_X_y_data(dataset="test")
    k = host.get_llm_statistics(X, y)[0]
    r = host.run_region_profile("b")
    assert r.key == "region_profile" and r.inputs == {"dataset": "test", "feature": "b", "nllms": 30}
    assert list(r.value) == ["feature", "sample_idx_by_llms", "feature_names", "feature_importance"]
    assert len(r.value["sample_idx_by_llms"]) == k
    fi = r.value["feature_importance"][1]
    assert r.options["title"]["text"] == f"LLM Feature Importance of b: {round(float(fi) * 100, 2)!r}%"
    calls = []
    original = host._visualize_region_profile

    class Spy(type(host)):
        @staticmethod
        def _visualize_region_profile(**kw):
            calls.append(kw["nllms"])
            return original(**kw)

    spy = Spy(model=host.model, dataset=host.dataset)
    for n in (2, 30, 100):
        assert spy.run_region_profile("b", nllms=n).inputs["nllms"] == n
    assert k > 2 and calls == [min(k, 30)] * 3
    for kw, name in (({"feature": None}, "feature"), ({"feature": "b", "nllms": True}, "nllms"),
                     ({"feature": "b", "nllms": 30.0}, "nllms")):
        with pytest.raises(TypeError, match=f"'{name}'"):
            host.run_region_profile(**kw)
    with pytest.raises(ValueError):
        host.run_region_profile("zz")


def test_profile_chart_skips_regions_without_spread():
    X = np.array([[1.0, 0.0], [1.0, 1.0], [0.0, 2.0], [3.0, 5.0]])
    idx = [np.array([0, 1]), np.array([2, 3]), np.array([], dtype=int)]
    W = np.array([[2.0, 1.0], [0.5, -1.0], [1.0, 1.0]])
    opts = InterpretReLUDNN._visualize_region_profile(X=X, fidx=0, feature_names=["p", "q"], sample_idx_by_llms=idx,
                                                      all_weights=W, feature_importance=[0.5, 0.5], nllms=3)
    assert opts["title"]["text"] == "LLM Feature Importance of p: 50.0%"
    assert InterpretReLUDNN._visualize_region_profile(X, 0, ["p", "q"], idx[:1], W, [0.5, 0.5], 1) is None


def test_parallel_and_box_views(host):
    X, y, _ = host.dataset.get_X_y_data(dataset="test")
    k, bw, idx, counts, _, _ = host.get_llm_statistics(X, y)
    pc = host.run_llm_pc()
    assert pc.key == "interpret_llm_pc" and list(pc.table.columns) == ["count", "bias", "a", "b", "c"]
    np.testing.assert_array_equal(pc.value["all_bias_weight"], bw)
    box = host.run_llm_violin()
    names, fi = host.calculate_fi(X)
    assert box.value["feature"] == names[np.argmax(fi)] and box.key == "interpret_llm_violin"
    top = min(30, k)
    assert len(box.value["values"]) == sum(counts[:top]) and len(box.table) == top
    assert host.run_llm_violin(feature="c").value["feature"] == "c"


def test_front_routes_a_relu_network():
    ds = tarsic.DataSet()
    ds.load("SimuCredit")
    ds.set_random_split()
    X, y, _ = ds.get_X_y_data(dataset="train")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model = KvReLUDNNClassifier(hidden_layer_sizes="6", max_iter=30).fit(X[:1000], y[:1000])
    ts = tarsic.TestSuite(dataset=ds, model=model, name="relu-e2e")
    assert ts.interpret_fi().key == "interpret_fi"
    assert ts.interpret_pointwise_linear_fi().key == "interpret_pointwise_linear_fi"
    for request in (ts.interpret_region_summary, ts.interpret_llm_pc, ts.interpret_llm_violin):
        result = request()
        ts.register(result.key, result)
    profile = ts.interpret_region_profile(feature="Balance")
    ts.register("profile", profile)
    profile.plot()
    with pytest.raises(TypeError, match="'feature'"):
        ts.interpret_region_profile()
    with pytest.raises(ModelNotSupported, match="interpret_effects is not supported"):
        ts.interpret_effects(features="Balance")
