"""The ReLU-network interpreter: regions by activation pattern, their local linear models, importances."""
import warnings

import numpy as np
import pytest
from threadpoolctl import threadpool_limits

import tarsic
from tarsic.exceptions import ModelNotSupported
from tarsic.models import KvReLUDNNClassifier, KvReLUDNNRegressor
from tarsic.testsuite.interpret.orbisel.base import InterpretReLUDNN


@pytest.fixture(autouse=True)
def few_threads():
    with threadpool_limits(2):
        yield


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


def test_bad_input_and_pending_region_views(host):
    with pytest.raises(ValueError, match="one column per feature"):
        host.calculate_fi(np.zeros((3, 2)))
    with pytest.raises(NotImplementedError, match="InterpretReLUDNN"):
        host.run_region_summary()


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
    with pytest.raises(ModelNotSupported, match="interpret_effects is not supported"):
        ts.interpret_effects(features="Balance")
