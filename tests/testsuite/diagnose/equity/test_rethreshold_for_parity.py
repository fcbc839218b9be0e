"""Mitigation by threshold sweep: the grid, the sweep against the group measures, the result."""
import copy
import json

import numpy as np
import pytest
from sklearn.metrics import accuracy_score

import tarsic
from tarsic.models import KvLogisticRegression
from tarsic.testsuite.diagnose.rethreshold_for_parity import RethresholdForParity, fairness_at_cutoffs
from tarsic.testsuite.utils.equity_metrics import calculate_metric
from tarsic.testsuite.utils.metric_utils import get_scorer_funcs
from tarsic.utils.helper import NumpyEncoder

from .conftest import recorded

SEX = {"sex": {"feature": "sex", "protected": 1, "reference": 2}}
TWO = {"sex": SEX["sex"], "soft": {"by_weights": True, "protected": "w_p", "reference": "w_r"}}


def per_cutoff(metric, y, p, pw, rw, cutoffs, label):
    return np.array([calculate_metric(metric, y, (p > c).astype(int), pw, rw, label) for c in cutoffs])


@pytest.fixture
def sample():
    rng = np.random.default_rng(0)
    n = 600
    p = np.round(rng.random(n), 2)  # many ties, some equal to cut-offs
    p[:3] = np.nan
    y = (rng.random(n) < 0.5).astype(float)
    pw = (rng.random(n) < 0.4) * 1.0
    return y, p, pw, 1 - pw, rng.random(n)


CUTS = [0.5, 0.0, 0.25, 0.5, 1.0, -1.0, 2.0, np.nan, 0.99, 0.01]


@pytest.mark.parametrize("metric", ["AIR", "SMD", "PR", "RR"])
@pytest.mark.parametrize("label", [1, 0])
def test_sweep_equals_the_measure_at_every_cutoff(sample, metric, label):
    y, p, pw, rw, soft = sample
    for protected in [pw, soft, np.zeros_like(pw)]:
        got = fairness_at_cutoffs(metric, y, p, protected, rw, CUTS, label)
        want = per_cutoff(metric, y, p, protected, rw, CUTS, label)
        np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("case", ["labels 1 and 2", "infinite weight", "one row", "no rows"])
def test_sweep_falls_back_where_the_measure_calls_the_library(sample, case):
    y, p, pw, rw, _ = sample
    if case == "labels 1 and 2":
        y = y + 1
    elif case == "infinite weight":
        pw = pw.copy()
        pw[5] = np.inf
    elif case == "one row":
        y, p, pw, rw = y[3:4], p[3:4], pw[3:4], rw[3:4]
    else:
        y, p, pw, rw = y[:0], p[:0], pw[:0], rw[:0]
    for metric in ["AIR", "SMD", "RR"]:
        if case == "labels 1 and 2" and metric == "RR":
            # the library's own refusal, as calculate_metric gives it
            with pytest.raises(ValueError, match="multiclass"):
                fairness_at_cutoffs(metric, y, p, pw, rw, CUTS)
            continue
        with np.errstate(all="ignore"):
            want = per_cutoff(metric, y, p, pw, rw, CUTS, 1)
        np.testing.assert_allclose(fairness_at_cutoffs(metric, y, p, pw, rw, CUTS), want, rtol=1e-12, atol=1e-12)


def test_sweep_is_the_same_on_every_thread_count(sample, monkeypatch):
    y, p, pw, rw, soft = sample
    big = np.tile(p, 300)  # several blocks of rows
    args = ("RR", np.tile(y, 300), big, np.tile(soft, 300), np.tile(rw, 300), CUTS)
    monkeypatch.setenv("TARSIC_NUM_THREADS", "1")
    one = fairness_at_cutoffs(*args)
    monkeypatch.setenv("TARSIC_NUM_THREADS", "4")
    assert np.array_equal(fairness_at_cutoffs(*args), one, equal_nan=True)


@pytest.mark.parametrize("cutoff, grid", [
    (20, [k / 21 for k in range(1, 21)]), (1, [0.5]), (True, [0.5]),
    ((0.3, 0.6), [0.3, 0.6]), ([0.6, 0.3], [0.6, 0.3]), (np.array([0.2]), [0.2]),
])
def test_grid(clf, cutoff, grid):
    r = RethresholdForParity(*clf).run(copy.deepcopy(SEX), proba_cutoff=cutoff)
    assert list(r.value) == pytest.approx(grid)
    for name in ["Fairness", "Performance"]:
        assert r.table[name].index.name == "Threshold" and list(r.table[name].index) == pytest.approx(grid)


def test_result_against_the_measures_and_scikit_learn(clf):
    ds, model = clf
    r = RethresholdForParity(ds, model).run(copy.deepcopy(TWO), metric="PR", proba_cutoff=(0.2, 0.5, 0.7))
    X, y, w = ds.get_X_y_data("test")
    p = model.predict_proba(X)[:, 1]
    prot = ds.get_protected_data("test")
    for c, entry in r.value.items():
        pred = (p > c).astype(int)
        assert entry["Performance"] == {"ACC": pytest.approx(accuracy_score(y, pred))}
        sex = prot["sex"].to_numpy()
        assert entry["Fairness"]["sex"] == pytest.approx(
            calculate_metric("PR", y, pred, (sex == 1) * 1.0, (sex == 2) * 1.0), rel=1e-12)
        assert entry["Fairness"]["soft"] == pytest.approx(
            calculate_metric("PR", y, pred, prot["w_p"].to_numpy(), prot["w_r"].to_numpy()), rel=1e-12)
    assert list(r.table["Fairness"].columns) == ["sex", "soft"] and list(r.table["Performance"].columns) == ["ACC"]
    assert r.inputs == {"dataset": "test", "favorable_label": 1, "group_config": TWO, "metric": "PR",
                        "performance_metric": None, "proba_cutoff": (0.2, 0.5, 0.7)}
    # one chart per group: fairness on the first y axis, performance on the second
    assert list(r.options) == ["sex", "soft"]
    chart = r.options["soft"]
    assert chart["title"]["text"] == "soft" and chart["xAxis"][0]["name"] == "Cut-off Value"
    assert [s["name"] for s in chart["series"]] == ["PR", "ACC"] and chart["series"][1]["yAxisIndex"] == 1
    json.dumps({"v": r.value, "o": r.options}, cls=NumpyEncoder)


def test_cutoff_equal_to_a_probability_predicts_zero(clf):
    ds, model = clf
    X, _, _ = ds.get_X_y_data("test")
    p = model.predict_proba(X)[:, 1]
    top = float(p.max())
    r = RethresholdForParity(ds, model).run(copy.deepcopy(SEX), proba_cutoff=[top], metric="AIR")
    # nobody is predicted 1: both rates are 0 and the ratio undefined
    assert np.isnan(r.value[top]["Fairness"]["sex"])


def test_defaults_and_refusals(clf, reg):
    r = RethresholdForParity(*clf).run(copy.deepcopy(SEX), proba_cutoff=2)
    assert r.inputs["metric"] is None and r.inputs["performance_metric"] is None
    assert list(r.table["Performance"].columns) == ["ACC"]
    with pytest.raises(ValueError, match="^This test is only used for binary classification tasks.$"):
        RethresholdForParity(*reg).run(SEX)
    for kwargs, name in [({"favorable_label": True}, "favorable_label"), ({"dataset": None}, "dataset"),
                         ({"performance_metric": 3}, "performance_metric")]:
        with pytest.raises(TypeError, match=f"'{name}'"):
            RethresholdForParity(*clf).run(SEX, **kwargs)
    with pytest.raises(ValueError, match="Metric XX is not supported"):
        RethresholdForParity(*clf).run(SEX, performance_metric="XX")
    with pytest.raises(ValueError, match="Fairness metric `XX`"):
        RethresholdForParity(*clf).run(SEX, metric="XX")
    for count in [0, -3, 10**12]:  # no cut-off, or a grid too large to hold
        with pytest.raises(ValueError, match=rf"^Argument 'proba_cutoff' must be an integer from 1 to 1000000, got {count}"):
            RethresholdForParity(*clf).run(SEX, proba_cutoff=count)
    for cutoff, kind in [(None, "NoneType"), (0.5, "float")]:
        with pytest.raises(TypeError, match=rf"^Argument 'proba_cutoff' has incorrect type \(expected int or tuple, got {kind}\)$"):
            RethresholdForParity(*clf).run(SEX, proba_cutoff=cutoff)


def test_through_the_suite_the_configuration_stays_as_given(clf, config, suite):
    ds, model = clf
    given, original = config
    r = suite(ds, model).diagnose_rethreshold_for_parity(group_config=given)
    assert given == original and r.inputs["group_config"] == recorded(original, ds)
    assert len(r.value) == 20 and r.inputs["proba_cutoff"] == 20  # the front's None leaves the test's default
    assert len(suite(ds, model).diagnose_rethreshold_for_parity(group_config=given, proba_cutoff=30).value) == 30
    assert given == original


def weighted_clf(weights):
    """The classification table with a weight column `wt` (None: no weights)."""
    from tarsic.utils.constants import CLASSIFICATION
    from .conftest import table

    frame = table(400, 1)
    rng = np.random.default_rng(3)
    ds = tarsic.DataSet(name="fair-weighted")
    if weights is not None:
        frame = frame.assign(wt={"integral": rng.integers(0, 4, len(frame)).astype(float),
                                 "fractional": rng.random(len(frame)),
                                 "negative": rng.random(len(frame)) - 0.2}[weights])
    ds.load_dataframe(frame.drop(columns=["yr"]))
    ds.set_target("y")
    ds.set_task_type(CLASSIFICATION)
    if weights is not None:
        ds.set_sample_weight("wt")
    ds.set_random_split(random_state=0)
    ds.set_protected_features(["sex", "age", "w_p", "w_r"])
    X, y, _ = ds.get_X_y_data("train")
    return ds, KvLogisticRegression(name="lr").fit(X, y)


@pytest.mark.parametrize("weights", [None, "integral", "fractional", "negative"])
def test_accuracy_at_every_cutoff_is_the_score_function_s(weights):
    ds, model = weighted_clf(weights)
    X, y, w = ds.get_X_y_data("test")
    p = model.predict_proba(X)[:, 1]
    cuts = [0.5, float(np.sort(p)[10]), 0.0, 1.0, np.nan, 0.2, 0.5]  # a cut-off on a probability, repeats, NaN
    r = RethresholdForParity(ds, model).run(copy.deepcopy(SEX), proba_cutoff=cuts)
    score = get_scorer_funcs(model, "ACC")[1]
    want = [score(y=y, prediction=(p > c).astype(int), sample_weight=w) for c in cuts]
    np.testing.assert_allclose(r.table["Performance"]["ACC"].to_numpy(), want, rtol=1e-12, atol=1e-15)
    assert all(type(e["Performance"]["ACC"]) is float for e in r.value.values())


def test_a_subclass_scores_the_cutoffs_through_the_hook_with_the_scorer_of_the_factory(clf, monkeypatch):
    from tarsic.testsuite.utils import metric_utils

    calls = []

    def spy(model, metric):
        sign, score, predict = get_scorer_funcs(model, metric)
        return sign, lambda **kw: calls.append(kw) or score(**kw), predict

    class EachCutoff(RethresholdForParity):
        def _score_cutoffs(self, score_func, metric, y, proba, sample_weight, cutoffs):
            assert metric == "ACC"
            return [score_func(y=y, prediction=(proba > c).astype("int64"), sample_weight=sample_weight)
                    for c in cutoffs]

    monkeypatch.setattr(metric_utils, "get_scorer_funcs", spy)
    r = EachCutoff(*clf).run(copy.deepcopy(SEX), proba_cutoff=3)
    assert len(calls) == 3 and [sorted(kw) for kw in calls] == [["prediction", "sample_weight", "y"]] * 3
    assert r.table["Performance"]["ACC"].to_numpy().tolist() == \
        RethresholdForParity(*clf).run(copy.deepcopy(SEX), proba_cutoff=3).table["Performance"]["ACC"].tolist()
    X, y, _ = clf[0].get_X_y_data("test")
    p = clf[1].predict_proba(X)[:, 1]
    assert list(r.table["Performance"]["ACC"]) == [accuracy_score(y, (p > c).astype(int)) for c in (0.25, 0.5, 0.75)]
