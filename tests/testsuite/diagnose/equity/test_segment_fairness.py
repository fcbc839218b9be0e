"""Fairness by segment: the scorer, the feature modes, the thresholds and the tables."""
import copy
import inspect
import json
import math
import re

import numpy as np
import pandas as pd
import pytest
from sklearn.metrics import precision_score

from tarsic.testsuite.diagnose.segment_fairness import SegmentFairness
from tarsic.testsuite.utils.equity_metrics import calculate_metric
from tarsic.testsuite.utils.segment_base import SlicingTestBase
from tarsic.testsuite.utils.slicing_utils import get_slicing_bins
from tarsic.utils.helper import NumpyEncoder

from .conftest import recorded

SEX = {"sex": {"feature": "sex", "protected": 1, "reference": 2}}
TWO = {"sex": SEX["sex"], "old": {"feature": "age", "protected": {"lower": 45}, "reference": {"upper": 45}}}
SIX = ["Feature", "Segment", "Size", "AIR", "Threshold", "Weak"]


# ---------------------------------------------------------------- the scorer

def recorder():
    calls = []

    def score(**kw):
        calls.append(kw)
        return len(kw["y"])

    return score, calls


def test_scorer_binds_like_python_and_checks_the_label():
    f, calls = recorder()
    a, b = SegmentFairness._get_score_func(f, None), SegmentFairness._get_score_func(f, "AIR")
    assert a is not b
    assert list(inspect.signature(a).parameters) == ["sample_idx", "y", "prediction", "protected", "reference",
                                                     "favorable_label"]
    y = np.array([10, 11, 12, 13])
    assert a([3, 1, 1], y, y, y, y) == 3
    assert calls[-1]["metric"] is None and calls[-1]["favorable_label"] == 1
    assert calls[-1]["y"].tolist() == [13, 11, 11]  # positions, in their order
    b(sample_idx=[0], y=y, prediction=y, protected=y, reference=y, favorable_label=0)
    assert calls[-1]["metric"] == "AIR" and calls[-1]["favorable_label"] == 0
    for bad in [True, np.int64(1), None]:
        with pytest.raises(TypeError, match="'favorable_label'"):
            a([0], y, y, y, y, favorable_label=bad)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'reference'"):
        a([0], y, y, y)
    with pytest.raises(TypeError, match="multiple values for argument 'sample_idx'"):
        a([0], y, y, y, y, sample_idx=[0])
    with pytest.raises(IndexError):
        a([9], y, y, y, y)


def test_scorer_over_calculate_metric_is_order_free():
    rng = np.random.default_rng(1)
    y, p = rng.integers(0, 2, 50), rng.integers(0, 2, 50)
    pw = (rng.random(50) < 0.5) * 1.0
    s = SegmentFairness._get_score_func(calculate_metric, "PR")
    idx = np.arange(50)
    assert s(idx, y, p, pw, 1 - pw) == pytest.approx(calculate_metric("PR", y, p, pw, 1 - pw))
    assert s(idx[::-1], y, p, pw, 1 - pw) == pytest.approx(s(idx, y, p, pw, 1 - pw), rel=1e-12)



@pytest.mark.parametrize("values", [
    np.arange(200_003, dtype=np.float64),                       # past the threads' grain
    np.arange(400_006, dtype=np.int64)[::2],                    # strided
    np.arange(200_003, dtype=np.int32).astype(">i4"),           # not in the machine's byte order
    (np.arange(200_003) % 3 == 0),                              # booleans
    np.array([np.nan, np.inf, -0.0] * 66_668)[:200_003],        # special values kept bit for bit
    np.arange(200_003).astype(object),                          # no plain numbers: numpy's own selection
], ids=["float", "strided", "big-endian", "bool", "special", "object"])
@pytest.mark.parametrize("idx", [np.arange(0, 200_003, 3), np.array([5, -1, 2]), [200_002, 0, 0], np.array([], int)],
                         ids=["ascending", "negative", "list", "empty"])
def test_scorer_selects_rows_as_numpy_does(values, idx):
    f, calls = recorder()
    SegmentFairness._get_score_func(f, "AIR")(idx, values, values, values, values)
    want = values[np.asarray(idx)]
    for key in ["y", "prediction", "protected", "reference"]:
        got = calls[-1][key]
        assert got.dtype == want.dtype and got.shape == want.shape and got.flags.c_contiguous
        assert got.tobytes() == want.tobytes() if want.dtype != object else got.tolist() == want.tolist()
        assert not np.shares_memory(got, values)
    with pytest.raises(IndexError):
        SegmentFairness._get_score_func(f, "AIR")(np.array([0, 200_003]), values, values, values, values)


# ---------------------------------------------------------------- runs

def test_default_run_is_batch_over_every_feature_with_air(clf):
    ds, model = clf
    r = SegmentFairness(ds, model).run(copy.deepcopy(TWO))
    assert r.key == "diagnose_segment_fairness" and r.inputs["metric"] is None and r.inputs["features"] is None
    assert list(r.value) == ds.feature_names and list(r.options) == ds.feature_names
    assert all(list(v) == ["sex", "old"] for v in r.value.values())
    for group in ["sex", "old"]:
        t = r.table[group]
        assert list(t.columns) == SIX and list(t.index) == list(range(len(t)))
        scored = t["AIR"].dropna().to_numpy()
        assert (np.diff(scored) >= 0).all() and t["AIR"].isna().sum() == t["AIR"].iloc[len(scored):].isna().sum()
        assert set(t["Feature"]) == set(ds.feature_names)
    # each group's threshold is its own whole-split value
    X, y, _ = ds.get_X_y_data("test")
    sex = ds.get_protected_data("test")["sex"].to_numpy()
    whole = calculate_metric("AIR", y, model.predict(X), (sex == 1) * 1.0, (sex == 2) * 1.0)
    assert r.table["sex"]["Threshold"].unique().tolist() == pytest.approx([whole], rel=1e-12)
    json.dumps(r.value, cls=NumpyEncoder)


def test_segments_agree_with_pandas_and_scikit_learn(clf):
    ds, model = clf
    r = SegmentFairness(ds, model).run(copy.deepcopy(SEX), features="x2", metric="PR", threshold=0.9)
    X, y, w = ds.get_X_y_data("test")
    p = model.predict(X)
    sex = ds.get_protected_data("test")["sex"].to_numpy()
    proba = model.predict_proba(X)[:, 1]
    edges = get_slicing_bins(X=X, residuals=y - proba, sample_weight=w, feature_names=ds.feature_names,
                             feature_types=ds.feature_types, method="uniform", bins=10)[0]["x2"]
    seg = np.digitize(X[:, 1], edges[1:-1])
    frame = pd.DataFrame({"seg": seg, "y": y, "p": p, "sex": sex})
    for k, row in enumerate(r.value["sex"]):
        part = frame[frame.seg == k]
        assert row["Sample_ID"].tolist() == part.index.tolist() and row["Size"] == len(part)
        prot, ref = part[part.sex == 1], part[part.sex == 2]
        ok = len(prot) and len(ref) and precision_score(ref.y, ref.p, zero_division=0) > 0
        want = precision_score(prot.y, prot.p, zero_division=0) / precision_score(ref.y, ref.p, zero_division=0) \
            if ok else float("nan")
        assert (math.isnan(want) and math.isnan(row["PR"])) or row["PR"] == pytest.approx(want, rel=1e-12)
        assert row["Weak"] == (row["PR"] <= 0.9)
    assert list(r.table) == ["sex"] and list(r.options) == ["sex"]


@pytest.mark.parametrize("features, single, keys", [
    ("x1", True, ["x1"]), (("x1",), True, ["x1"]), (["x1", "x1"], True, ["x1"]),
    (("x1", "x2"), True, ["x1", "x2"]),
    ((("x1",), ("x2",)), False, ["x1", "x2"]), ((("x1", "x2"), ("x3",)), False, ["x1", "x3"]),
])
def test_feature_modes(clf, features, single, keys):
    r = SegmentFairness(*clf).run(copy.deepcopy(SEX), features=features)
    if single:
        assert list(r.value) == ["sex"] and list(r.options) == ["sex"]
        cols = ["Feature1", "Segment1", "Feature2", "Segment2"] if len(keys) == 2 else ["Feature", "Segment"]
        assert list(r.table["sex"].columns) == cols + ["Size", "AIR", "Threshold", "Weak"]
    else:
        assert list(r.value) == keys and list(r.options) == keys
        assert sorted(set(r.table["sex"]["Feature"])) == keys


NOT_NAMES = r"^features must be feature names \(one feature or a pair\), or a sequence of tuples"


@pytest.mark.parametrize("features, message", [
    (("x1", "x2", "x3"), "^Segments are cut by one or two features, got 3.$"),
    ((), "^Segments are cut by one or two features, got 0.$"),
    (("nope",), NOT_NAMES), ([("nope",)], NOT_NAMES),
])
def test_features_that_cannot_be_cut(clf, features, message):
    config = copy.deepcopy(SEX)
    with pytest.raises((ValueError, KeyError), match=message):
        SegmentFairness(*clf).run(config, features=features)
    assert config == SEX  # nothing written into it, even on failure


def test_smd_with_unfavorable_label_flips_the_sign(reg):
    ds, model = reg
    r = SegmentFairness(ds, model).run(copy.deepcopy(SEX), favorable_label=0, threshold=0.0)
    t = r.table["sex"]
    assert "SMD" in t.columns  # the regression default
    scored = t["SMD"].dropna().to_numpy()
    assert (np.diff(scored) <= 0).all()  # worst (highest) first
    assert (t["Weak"] == (t["SMD"] >= 0.0)).all()


def test_empty_configuration(clf):
    ds, model = clf
    r = SegmentFairness(ds, model).run({})
    assert r.table == {} and r.value == {f: {} for f in ds.feature_names}
    assert SegmentFairness(ds, model).run({}, features="x1").value == {}


@pytest.mark.parametrize("kwargs, name", [
    ({"dataset": None}, "dataset"), ({"method": None}, "method"), ({"n_estimators": 1000.0}, "n_estimators"),
    ({"favorable_label": False}, "favorable_label"),
])
def test_argument_types(clf, kwargs, name):
    with pytest.raises(TypeError, match=f"'{name}'"):
        SegmentFairness(*clf).run(SEX, **kwargs)


def test_accepts_precomputed_bins_and_numeric_thresholds(clf):
    r = SegmentFairness(*clf).run(copy.deepcopy(SEX), features="x2", method="precompute",
                                  bins={"x2": np.array([0.0, 10, 20, 30])}, threshold=1)
    assert r.table["sex"]["Segment"].tolist() != [] and len(r.value["sex"]) == 3


def test_through_the_suite_the_configuration_stays_as_given(clf, config, suite):
    ds, model = clf
    given, original = config
    r = suite(ds, model).diagnose_segment_fairness(group_config=given, features="x1")
    assert given == original and "Threshold" not in json.dumps(given)
    # the result's copy shows each group's threshold and the bounds an open range took
    shown = recorded(original, ds)
    for name in shown:
        shown[name]["Threshold"] = r.table[name]["Threshold"].iloc[0]
    assert r.inputs["group_config"] == shown
    with pytest.raises(TypeError, match="^Argument 'favorable_label' has incorrect type"):
        suite(ds, model).diagnose_segment_fairness(group_config=given, favorable_label=True)
    assert given == original


# ---------------------------------------------------------------- the batch of numerical features

class PerSegment(SegmentFairness):
    """The same test scored segment by segment: the plain hooks cut nothing ahead and
    score each segment alone through `_evaluate_segment`."""

    calls = 0
    _cut_ahead = SlicingTestBase._cut_ahead
    _evaluate_segments = SlicingTestBase._evaluate_segments

    def _evaluate_segment(self, score_func, sample_idx, **kw):
        PerSegment.calls += 1
        return SegmentFairness._evaluate_segment(score_func, sample_idx, **kw)


def same_results(got, want):
    assert list(got.value) == list(want.value) and list(got.table) == list(want.table)
    for key in want.value:
        rows_g = got.value[key] if isinstance(got.value[key], list) else [r for v in got.value[key].values() for r in v]
        rows_w = want.value[key] if isinstance(want.value[key], list) else [r for v in want.value[key].values() for r in v]
        assert len(rows_g) == len(rows_w)
        for a, b in zip(rows_g, rows_w):
            assert list(a) == list(b)
            for k in b:
                if k == "Sample_ID":
                    assert a[k].dtype == b[k].dtype and np.array_equal(a[k], b[k])
                elif isinstance(b[k], float) and math.isnan(b[k]):
                    assert type(a[k]) is float and math.isnan(a[k])
                else:
                    assert a[k] == b[k] and type(a[k]) is type(b[k]), k
    for key in want.table:
        pd.testing.assert_frame_equal(got.table[key], want.table[key])
    def charts(r):  # chart ids are drawn afresh for every chart
        return re.sub(r"chart-[0-9a-f]{32}", "chart-", json.dumps(r.options, cls=NumpyEncoder))

    assert charts(got) == charts(want)


def whole_weights(ds):
    """The fixture's split with whole-number membership weights 0 to 3 (by weights)."""
    prot = ds.get_protected_data("test")
    rng = np.random.default_rng(5)
    return prot.assign(w_p=rng.integers(0, 4, len(prot)).astype(float), w_r=rng.integers(0, 2, len(prot)) * 2.0)


@pytest.mark.parametrize("metric", ["AIR", "PR", "RR"])
@pytest.mark.parametrize("label", [1, 0])
@pytest.mark.parametrize("threshold", [None, 0.9])
def test_batch_gives_the_per_segment_figures_tables_and_charts(clf, metric, label, threshold, monkeypatch):
    ds, model = clf
    # groups by category, by range and by whole weights (a range that matches no row is
    # refused); bins wider than the data leave empty segments
    config = {"sex": SEX["sex"], "old": TWO["old"], "soft": {"by_weights": True, "protected": "w_p", "reference": "w_r"}}
    prot = whole_weights(ds)
    monkeypatch.setattr(type(ds), "get_protected_data", lambda self, dataset: prot)
    bins = {"x1": np.array([-9.0, -1.0, 0.0, 0.5, 9.0, 10.0]), "x2": np.array([0.0, 10.0, 20.0, 30.0, 40.0])}
    for features in [None, "x2", [("x1", "x2"), ("x3",), ("x2",)]]:
        kw = dict(group_config=copy.deepcopy(config), features=features, metric=metric, favorable_label=label,
                  threshold=threshold, method="precompute", bins=bins)
        PerSegment.calls = 0
        got, want = SegmentFairness(ds, model).run(**kw), PerSegment(ds, model).run(**kw)
        assert PerSegment.calls >= (0 if threshold is not None else len(config)) + len(config) * 4  # every segment scored alone
        same_results(got, want)
    assert sum(r["Size"] == 0 for r in got.value["x1"]["sex"]) == 1


def late_weight_split(late):
    """A split of more rows than the batch's first look at the memberships covers,
    memberships 0/1 by weights except one row near its end, which holds `late`."""
    import tarsic
    from .conftest import table

    frame = table(20_000, 3)
    first = (np.arange(len(frame)) % 3 == 0) * 1.0
    frame = frame.assign(w_p=first, w_r=1.0 - first).drop(columns=["yr"])
    frame.loc[5997, "w_p"] = late  # a protected row near the end of the test rows
    ds = tarsic.DataSet(name="fair-late")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_task_type("Classification")
    ds.set_feature_type("x3", "categorical")
    ds.set_protected_features(["sex", "age", "w_p", "w_r"])
    ds.set_test_idx(test_idx=np.arange(6000))
    ds.set_train_idx(train_idx=np.arange(6000, 20_000))
    assert ds.get_protected_data("test")["w_p"].iloc[5997] == late
    return ds


@pytest.mark.parametrize("late, batched", [(0.5, False), (2.0, True), (1.0, True)],
                         ids=["fraction", "whole", "zero-one"])
def test_a_membership_weight_late_in_the_split_decides_the_batch_as_one_early_would(monkeypatch, late, batched):
    from tarsic.models import KvLogisticRegression

    ds = late_weight_split(late)
    X, y, _ = ds.get_X_y_data("train")
    model = KvLogisticRegression(name="lr").fit(X, y)
    config = {"soft": {"by_weights": True, "protected": "w_p", "reference": "w_r"}}
    calls = []
    evaluate = SlicingTestBase._evaluate_segment
    monkeypatch.setattr(SlicingTestBase, "_evaluate_segment",
                        staticmethod(lambda score_func, sample_idx, **kw: calls.append(len(sample_idx))
                                     or evaluate(score_func, sample_idx, **kw)))
    got = SegmentFairness(ds, model).run(copy.deepcopy(config), features=[("x1",), ("x2",)])
    assert len(calls) == (1 if batched else 1 + 2 * 10)  # the whole-split threshold, then any segment alone
    same_results(got, PerSegment(ds, model).run(copy.deepcopy(config), features=[("x1",), ("x2",)]))


@pytest.mark.parametrize("keeps_split", [False, True])
def test_batch_of_only_numerical_features_and_a_split_the_dataset_keeps(clf, monkeypatch, keeps_split):
    """Every feature batched: the rows' positions are those of the per-segment path, and a
    split the dataset hands out again (held elsewhere) is read, never written."""
    ds, model = clf
    features = [("x1",), ("x2",)]
    want = PerSegment(ds, model).run(copy.deepcopy(TWO), features=features)
    X, y, w = ds.get_X_y_data("test")
    kept = X.copy()
    if keeps_split:
        monkeypatch.setattr(type(ds), "get_X_y_data", lambda self, dataset="test": (X, y, w))
    got = SegmentFairness(ds, model).run(copy.deepcopy(TWO), features=features)
    same_results(got, want)
    np.testing.assert_array_equal(X, kept)
    rows = [r for f in got.value.values() for g in f.values() for r in g]
    assert sum(len(r["Sample_ID"]) for r in rows) == 2 * len(TWO) * len(y)  # every row once per feature and group


def test_batch_scores_each_feature_once_and_falls_back_where_it_cannot_be_exact(clf, monkeypatch):
    from tarsic.testsuite.utils.segment_base import SlicingTestBase

    ds, model = clf
    calls = []
    evaluate = SlicingTestBase._evaluate_segment
    monkeypatch.setattr(SlicingTestBase, "_evaluate_segment",
                        staticmethod(lambda score_func, sample_idx, **kw: calls.append(len(sample_idx))
                                     or evaluate(score_func, sample_idx, **kw)))
    SegmentFairness(ds, model).run(copy.deepcopy(TWO), features=[("x1",), ("x2",)], metric="PR")
    assert len(calls) == 2  # the two groups' whole-split thresholds, nothing per segment
    # soft weights (not whole numbers) and SMD are scored segment by segment, with the same results
    calls.clear()
    soft = {"soft": {"by_weights": True, "protected": "w_p", "reference": "w_r"}}
    r = SegmentFairness(ds, model).run(copy.deepcopy(soft), features=[("x1",)])
    assert len(calls) == 1 + 10
    same_results(r, PerSegment(ds, model).run(copy.deepcopy(soft), features=[("x1",)]))


def test_a_replaced_measure_scores_every_segment_through_the_plain_hooks(clf, monkeypatch):
    from tarsic.testsuite.utils import equity_metrics

    ds, model = clf
    calls = []
    monkeypatch.setattr(equity_metrics, "calculate_metric", lambda **kw: calls.append(1) or calculate_metric(**kw))
    r = PerSegment(ds, model).run(copy.deepcopy(SEX), features="x1", metric="AIR")
    assert len(calls) == 1 + sum(row["Size"] > 0 for row in r.value["sex"])


def test_a_subclass_scores_the_batched_features_through_its_hook_and_is_refused_when_it_overrides_the_parts(clf):
    ds, model = clf
    seen = []

    class Hooked(SegmentFairness):
        def _evaluate_segments(self, score_func, sample_ids, codes=None, **kw):
            seen.append(len(sample_ids))
            return [(len(i), 0.5) for i in sample_ids]

    r = Hooked(ds, model).run(copy.deepcopy(TWO), features=[("x1",), ("x2",)], metric="AIR", threshold=0.8)
    assert len(seen) == 2 * 2 and {row["AIR"] for g in r.value["x1"].values() for row in g} == {0.5}
    assert all(row["Weak"] for g in r.value["x2"].values() for row in g)
    for part in ["_run", "_eval_1D_numerical", "_identify_segment", "_evaluate_segment"]:
        Part = type("Part", (SegmentFairness,), {part: getattr(SegmentFairness, part)})
        with pytest.raises(TypeError, match="Part overrides %s, which SegmentFairness._" % part):
            Part(ds, model)
    # overriding the hook as well is the subclass's own way, and runs
    Both = type("Both", (SegmentFairness,), {"_run": SegmentFairness._run, "_cut_ahead": SlicingTestBase._cut_ahead})
    same_results(Both(ds, model).run(copy.deepcopy(SEX), features="x1"),
                 SegmentFairness(ds, model).run(copy.deepcopy(SEX), features="x1"))


def test_a_nan_threshold_is_refused(clf):
    with pytest.raises(ValueError, match="^threshold is NaN: give a number, or None"):
        SegmentFairness(*clf).run(copy.deepcopy(SEX), features="x1", threshold=float("nan"))
