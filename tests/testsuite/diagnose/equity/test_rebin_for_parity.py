"""Mitigation by re-binning: the bins, the modified rows, the tables and the charts."""
import copy
import json

import numpy as np
import pandas as pd
import pytest
from sklearn.metrics import roc_auc_score

import tarsic
from tarsic.models import KvLogisticRegression
from tarsic.testsuite.diagnose.rebin_for_parity import RebinForParity
from tarsic.testsuite.utils.equity_metrics import calculate_metric
from tarsic.utils.helper import NumpyEncoder

from .conftest import recorded

SEX = {"sex": {"feature": "sex", "protected": 1, "reference": 2}}
TWO = {"sex": SEX["sex"], "soft": {"by_weights": True, "protected": "w_p", "reference": "w_r"}}


class Recorder:
    """A model that logs the rows it is asked about."""

    def __init__(self, model):
        self.model, self.name, self.calls = model, model.name, []

    def predict(self, X):
        self.calls.append(("predict", np.array(X, copy=True)))
        return self.model.predict(X)

    def predict_proba(self, X):
        self.calls.append(("predict_proba", np.array(X, copy=True)))
        return self.model.predict_proba(X)


def vlines(option):
    return [s["markLine"]["data"][0]["xAxis"] for s in option["series"] if "markLine" in s]


def test_default_bins_every_feature(clf):
    ds, model = clf
    r = RebinForParity(ds, model).run(copy.deepcopy(TWO))
    assert ds.feature_types == ["numerical", "numerical", "categorical"]
    assert list(r.value) == ["x1", "x2", "x3"]  # the categorical x3 too
    assert r.inputs == {"binning_features": None, "binning_method": "uniform", "bins": 10, "dataset": "test",
                        "favorable_label": 1, "group_config": TWO, "metric": None, "performance_metric": None}
    fair, perf = r.table["Fairness"], r.table["Performance"]
    assert list(r.table) == ["Fairness", "Performance"]
    assert fair.index.name == perf.index.name == "Features" and list(fair.index) == ["x1", "x2", "x3"]
    assert list(fair.columns) == ["sex", "soft"] and list(perf.columns) == ["AUC"]
    assert r.value["x2"] == {"Performance": {"AUC": perf.loc["x2", "AUC"]},
                             "Fairness": {"sex": fair.loc["x2", "sex"], "soft": fair.loc["x2", "soft"]}}
    assert list(r.options) == ["sex", "soft"]
    json.dumps({"v": r.value, "o": r.options}, cls=NumpyEncoder)


def test_bins_of_given_edges_take_their_means_one_call_per_bin(clf):
    ds, fitted = clf
    model = Recorder(fitted)
    edges = np.array([0.0, 10.0, 20.0, 30.0])
    r = RebinForParity(ds, model).run(copy.deepcopy(SEX), binning_features="x2", binning_method="precompute",
                                      bins={"x2": edges})
    X, y, _ = ds.get_X_y_data("test")
    bins = np.digitize(X[:, 1], edges[1:-1])
    modified = X.copy()
    for b in np.unique(bins):
        modified[bins == b, 1] = X[bins == b, 1].mean()
    # baseline: one full-split call for fairness and one for performance; then
    # per non-empty bin one call of each, on that bin's modified rows
    per_bin = [X_ for kind, X_ in model.calls[2:]]
    assert len(per_bin) == 2 * len(np.unique(bins))
    for rows in per_bin:
        b = np.digitize(rows[0, 1], edges[1:-1])
        np.testing.assert_array_equal(rows, modified[bins == b])
    proba = fitted.predict_proba(modified)[:, 1]
    sex = ds.get_protected_data("test")["sex"].to_numpy()
    want = calculate_metric("AIR", y, proba, (sex == 1) * 1.0, (sex == 2) * 1.0)
    assert r.value["x2"]["Fairness"]["sex"] == pytest.approx(want, rel=1e-12)
    assert r.value["x2"]["Performance"]["AUC"] == pytest.approx(roc_auc_score(y, proba), rel=1e-12)
    # the baseline shows only as the dashed lines
    base = fitted.predict_proba(X)[:, 1]
    lines = vlines(r.options["sex"])
    assert lines == pytest.approx([roc_auc_score(y, base), calculate_metric("AIR", y, base, (sex == 1) * 1.0,
                                                                            (sex == 2) * 1.0)])


@pytest.mark.parametrize("edges, whole", [([0.0, 30.0], True), ([5.0], False)])
def test_two_edges_one_bin_and_one_edge_none(clf, edges, whole):
    ds, model = clf
    r = RebinForParity(ds, model).run(copy.deepcopy(SEX), binning_features=["x2"], binning_method="precompute",
                                      bins={"x2": np.array(edges)})
    X, y, _ = ds.get_X_y_data("test")
    modified = X.copy()
    if whole:
        modified[:, 1] = X[:, 1].mean()
    assert r.value["x2"]["Performance"]["AUC"] == pytest.approx(
        roc_auc_score(y, model.predict_proba(modified)[:, 1]), rel=1e-12)


@pytest.mark.parametrize("features", [None, ("x1", "x3"), "x3"])
def test_categorical_feature_gets_one_bin_fewer_than_its_categories(clf, features):
    # categories 0 < 1 < 2: 0 keeps its value, 1 and 2 share the last bin and its mean
    ds, fitted = clf
    r = RebinForParity(ds, fitted).run(copy.deepcopy(SEX), binning_features=features)
    X, y, _ = ds.get_X_y_data("test")
    assert sorted(np.unique(X[:, 2])) == [0, 1, 2]
    modified = X.copy()
    last = X[:, 2] >= 1
    modified[last, 2] = X[last, 2].mean()
    proba = fitted.predict_proba(modified)[:, 1]
    sex = ds.get_protected_data("test")["sex"].to_numpy()
    assert r.value["x3"]["Performance"]["AUC"] == pytest.approx(roc_auc_score(y, proba), rel=1e-12)
    assert r.value["x3"]["Fairness"]["sex"] == pytest.approx(
        calculate_metric("AIR", y, proba, (sex == 1) * 1.0, (sex == 2) * 1.0), rel=1e-12)


def test_feature_named_like_the_baseline_keeps_its_row(mlflow_home):
    rng = np.random.default_rng(3)
    n = 300
    frame = pd.DataFrame({"No Binning": rng.normal(size=n), "b": rng.normal(size=n),
                          "sex": rng.integers(1, 3, n)})
    frame["y"] = (frame["No Binning"] + 0.5 * (frame["sex"] == 1) + rng.normal(size=n) > 0).astype(int)
    ds = tarsic.DataSet(name="collide")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_task_type("Classification")
    ds.set_random_split(random_state=0)
    ds.set_protected_features(["sex"])
    X, y, _ = ds.get_X_y_data("train")
    model = KvLogisticRegression(name="lr").fit(X, y)
    r = RebinForParity(ds, model).run(copy.deepcopy(SEX), performance_metric="ACC")
    assert list(r.table["Fairness"].index) == ["No Binning", "b"]
    Xt, yt, _ = ds.get_X_y_data("test")
    acc = float((model.predict(Xt) == yt).mean())
    assert vlines(r.options["sex"])[0] == pytest.approx(acc)
    sex = ds.get_protected_data("test")["sex"].to_numpy()
    base = calculate_metric("AIR", yt, model.predict_proba(Xt)[:, 1], (sex == 1) * 1.0, (sex == 2) * 1.0)
    assert vlines(r.options["sex"])[1] == pytest.approx(base, rel=1e-12)


def test_regression_defaults(reg):
    r = RebinForParity(*reg).run(copy.deepcopy(SEX), binning_features="x1")
    assert list(r.table["Fairness"].index) == ["x1"] and list(r.table["Performance"].columns) == ["MSE"]
    assert r.inputs["binning_features"] == "x1" and r.inputs["metric"] is None


def test_errors(clf):
    with pytest.raises(KeyError, match="nope"):
        RebinForParity(*clf).run(SEX, binning_features="nope")
    with pytest.raises(ValueError, match="monotonically"):
        RebinForParity(*clf).run(SEX, binning_features="x2", binning_method="precompute", bins={"x2": [0, 9, 1]})
    with pytest.raises(ValueError, match="Metric XX is not supported"):
        RebinForParity(*clf).run(SEX, performance_metric="XX")
    for kwargs, name in [({"favorable_label": True}, "favorable_label"), ({"binning_method": None},
                                                                           "binning_method")]:
        with pytest.raises(TypeError, match=f"'{name}'"):
            RebinForParity(*clf).run(SEX, **kwargs)


def test_through_the_suite_the_configuration_stays_as_given(clf, config, suite):
    ds, model = clf
    given, original = config
    r = suite(ds, model).diagnose_rebin_for_parity(group_config=given, binning_features="x1")
    assert given == original and r.inputs["group_config"] == recorded(original, ds)
    assert list(r.options) == list(original)
    with pytest.raises(KeyError, match="x9"):
        suite(ds, model).diagnose_rebin_for_parity(group_config=given, binning_features="x9")
    assert given == original
