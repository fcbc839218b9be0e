"""The four segment diagnoses: modes, scores against the metric functions, weak segments,
the overfit gap's rows, the reliability slices, and refusals."""
import numpy as np
import pandas as pd
import pytest

from tarsic.testsuite.diagnose.segment_accuracy import SegmentAccuracy
from tarsic.testsuite.diagnose.segment_robustness import SegmentRobustness
from tarsic.testsuite.diagnose.slicing_overfit import SlicingOverfit
from tarsic.testsuite.diagnose.slicing_reliability import SlicingReliability
from tarsic.testsuite.diagnose.robustness import RobustnessTest
from tarsic.testsuite.utils.metric_utils import get_scorer_funcs
from tarsic.testsuite.utils.segment_base import SlicingTestBase

ALL = [SegmentAccuracy, SegmentRobustness, SlicingOverfit, SlicingReliability]


def agree(a, b):
    return (np.isnan(a) and np.isnan(b)) or abs(a - b) <= 1e-12 * max(1.0, abs(b))


@pytest.mark.parametrize("setup, metric", [("reg_weighted", m) for m in ("MSE", "MAE", "R2")] +
                         [("clf", m) for m in ("AUC", "ACC", "F1", "LogLoss", "Brier")])
def test_segment_scores_are_the_metric_functions_on_the_segment_rows(request, setup, metric):
    ds, model = request.getfixturevalue(setup)
    # many thin bins: tiny segments, one-class segments (NaN AUC) and empty ones
    result = SegmentAccuracy(ds, model).run(features="x2", metric=metric, bins=40)
    X, y, w = ds.get_X_y_data(dataset="test")
    _, score, predict = get_scorer_funcs(model, metric)
    pred = predict(X)
    nan_seen = False
    for row in result.value:
        idx = np.asarray(row["Sample_ID"], dtype=int)
        expected = score(y[idx], pred[idx], sample_weight=w[idx]) if len(idx) else np.nan
        assert agree(row[metric], expected), (row["Segment"], row[metric], expected)
        nan_seen |= bool(np.isnan(expected))
    if metric in ("AUC", "R2"):
        assert nan_seen


@pytest.mark.parametrize("cls, kwargs", [(SegmentAccuracy, {"features": "x2", "bins": 40}),
                                         (SegmentAccuracy, {"features": ("x1", "cat"), "bins": 4}),
                                         (SegmentRobustness, {"features": "x1", "n_repeats": 2, "bins": 6})])
def test_auc_of_all_segments_in_one_pass_is_each_segment_scored_alone(clf, monkeypatch, cls, kwargs):
    ds, model = clf
    # predictions rounded to one decimal: many ties inside every segment
    proba = model.predict_proba
    monkeypatch.setattr(model, "predict_proba", lambda Z: np.round(proba(Z), 1))
    fast = cls(ds, model).run(metric="AUC", **kwargs)
    base = cls._evaluate_segment
    calls = []
    # the plain hook scores each segment alone through the per-segment method
    monkeypatch.setattr(cls, "_evaluate_segments", SlicingTestBase._evaluate_segments)
    monkeypatch.setattr(cls, "_evaluate_segment", staticmethod(lambda **kw: calls.append(1) or base(**kw)),
                        raising=False)
    alone = cls(ds, model).run(metric="AUC", **kwargs)
    assert calls
    a, b = fast.table["AUC"].to_numpy(dtype=float), alone.table["AUC"].to_numpy(dtype=float)
    assert np.array_equal(a.view(np.int64), b.view(np.int64))
    if cls is SegmentAccuracy:
        X, y, w = ds.get_X_y_data(dataset="test")
        _, score, predict = get_scorer_funcs(model, "AUC")
        pred = predict(X)
        assert len(np.unique(pred)) <= 11
        for row in fast.value:
            idx = np.asarray(row["Sample_ID"], dtype=int)
            expected = score(y[idx], pred[idx], sample_weight=w[idx]) if len(idx) else np.nan
            assert agree(row["AUC"], expected)


@pytest.mark.parametrize("setup, metric", [("reg_weighted", m) for m in ("MSE", "MAE", "R2")] +
                         [("clf", m) for m in ("ACC", "F1", "LogLoss", "Brier")])
@pytest.mark.parametrize("cls, kwargs", [(SegmentAccuracy, {"bins": 40}),  # every feature, cut ahead
                                         (SegmentAccuracy, {"features": "x2", "bins": 40}),
                                         (SegmentAccuracy, {"features": ("x1", "x2"), "bins": 5}),
                                         (SegmentRobustness, {"n_repeats": 2, "bins": 6})])
def test_every_metric_of_all_segments_in_one_pass_is_each_segment_scored_alone(request, monkeypatch, setup, metric,
                                                                               cls, kwargs):
    ds, model = request.getfixturevalue(setup)
    fast = cls(ds, model).run(metric=metric, **kwargs)
    monkeypatch.setattr(cls, "_evaluate_segments", SlicingTestBase._evaluate_segments)
    alone = cls(ds, model).run(metric=metric, **kwargs)
    a, b = fast.table[metric].to_numpy(dtype=float), alone.table[metric].to_numpy(dtype=float)
    assert len(a) and np.array_equal(a.view(np.int64), b.view(np.int64))


@pytest.mark.parametrize("cls", ALL)
def test_a_subclass_scores_segments_through_the_hook_and_is_refused_when_it_overrides_only_the_parts(reg, cls):
    ds, model = reg
    seen = []

    class Hooked(cls):
        def _evaluate_segments(self, score_func, sample_ids, codes=None, **kw):
            seen.append((len(sample_ids), codes is None or
                         sorted(np.flatnonzero(np.asarray(codes) == 0)) == list(sample_ids[0])))
            return [(len(i), -1.0) for i in sample_ids]

    result = Hooked(ds, model).run(features="x1", bins=5)
    assert seen and all(ok for _, ok in seen) and {r[result.table.columns[3]] for r in result.value} == {-1.0}

    class PartOnly(cls):
        @staticmethod
        def _evaluate_segment(score_func, sample_idx, **kw):
            return len(sample_idx), 0.0

    with pytest.raises(TypeError, match="PartOnly overrides _evaluate_segment, which .*_evaluate_segments does not call"):
        PartOnly(ds, model)

    class Plain(PartOnly):  # the plain hook: every segment alone, through the override
        _evaluate_segments = SlicingTestBase._evaluate_segments

    plain = Plain(ds, model).run(features="x1", bins=5)
    assert {r[plain.table.columns[3]] for r in plain.value if r["Size"]} == {0.0}


@pytest.mark.parametrize("cls", ALL)
def test_the_plain_hooks_give_the_batch_figures_to_the_last_bit(reg, cls):
    ds, model = reg
    Plain = type("Plain", (cls,), {"_cut_ahead": SlicingTestBase._cut_ahead,
                                   "_evaluate_segments": SlicingTestBase._evaluate_segments})
    fast, plain = cls(ds, model).run(bins=7), Plain(ds, model).run(bins=7)
    metric = fast.table.columns[3]
    a, b = fast.table[metric].to_numpy(dtype=float), plain.table[metric].to_numpy(dtype=float)
    assert np.array_equal(a.view(np.int64), b.view(np.int64))
    assert fast.table["Segment"].tolist() == plain.table["Segment"].tolist()


def test_batch_and_single_modes(reg):
    ds, model = reg
    batch = SegmentAccuracy(ds, model).run()
    assert list(batch.value) == ["x1", "x2", "cat"] and list(batch.options) == ["x1", "x2", "cat"]
    assert list(batch.table.index) == list(range(len(batch.table)))
    assert batch.table["MSE"].dropna().is_monotonic_decreasing  # a loss: worst (largest) first
    assert set(batch.table["Feature"]) == {"x1", "x2", "cat"}
    ones = SegmentAccuracy(ds, model).run(features=(("x2",), ("cat",)))
    assert list(ones.value) == ["x2", "cat"]
    single = SegmentAccuracy(ds, model).run(features="cat")
    assert [r["Segment"] for r in single.value] == [0, 1, 2] and "chart_id" in str(single.options)
    pair = SegmentAccuracy(ds, model).run(features=["x1", "cat"])
    assert len(pair.value) == 10 * 3 and "Feature1" in pair.table.columns


@pytest.mark.parametrize("setup, metric, bins", [("reg", "MAE", 6), ("clf", "ACC", 3), ("clf", "AUC", 30)])
def test_the_batch_table_is_every_feature_table_joined_and_sorted_again(request, setup, metric, bins):
    ds, model = request.getfixturevalue(setup)
    # few bins of a 0/1 score tie often; many thin bins leave NaN scores to sort last
    batch = SegmentAccuracy(ds, model).run(metric=metric, bins=bins)
    ones = [SegmentAccuracy(ds, model).run(features=f, metric=metric, bins=bins).table for f in ("x1", "x2", "cat")]
    joined = pd.concat(ones, ignore_index=True).sort_values(metric, ascending=metric in ("ACC", "AUC"),
                                                           na_position="last", kind="mergesort")
    pd.testing.assert_frame_equal(batch.table, joined.reset_index(drop=True))


def test_a_subclass_that_tables_its_own_segments_keeps_its_tables_in_a_batch(reg):
    ds, model = reg

    class Marked(SegmentAccuracy):
        @staticmethod
        def _identify_segment(res_value, score_sign, threshold, score_key):
            table = SlicingTestBase._identify_segment(res_value=res_value, score_sign=score_sign,
                                                      threshold=threshold, score_key=score_key)
            return table.assign(Mark=1)

    assert (Marked(ds, model).run().table["Mark"] == 1).all()


@pytest.mark.parametrize("setup", ["reg", "reg_weighted"])
@pytest.mark.parametrize("bins", [3, 40, 300])  # few segments, many, more than a byte code holds
def test_every_feature_segment_of_a_batch_is_the_pandas_groupby_of_its_rows(request, setup, bins):
    ds, model = request.getfixturevalue(setup)
    result = SegmentAccuracy(ds, model).run(metric="MSE", bins=bins)
    X, y, w = ds.get_X_y_data(dataset="test")
    w = np.ones(len(y)) if w is None else w
    err = pd.Series((y - model.predict(X)) ** 2 * w)
    for j, f in enumerate(["x1", "x2"]):
        col = X[:, j].astype(float)
        codes = np.digitize(col, np.linspace(col.min(), col.max(), bins + 1)[1:-1])
        want = (err.groupby(codes).sum() / pd.Series(w).groupby(codes).sum()).reindex(range(bins))
        rows = result.value[f]
        np.testing.assert_allclose([r["MSE"] for r in rows], want.to_numpy(), rtol=1e-12)
        for s, r in enumerate(rows):
            assert np.array_equal(r["Sample_ID"], np.flatnonzero(codes == s)) and r["Size"] == np.sum(codes == s)


@pytest.mark.parametrize("cls", ALL)
def test_the_plain_batch_through_every_run_gives_the_one_table_batch(reg, cls):
    ds, model = reg
    Plain = type("Plain", (cls,), {"_run_batch": SlicingTestBase._run_batch})
    fast, plain = cls(ds, model).run(bins=6), Plain(ds, model).run(bins=6)
    pd.testing.assert_frame_equal(fast.table, plain.table)
    assert list(fast.value) == list(plain.value)
    for f in fast.value:
        for a, b in zip(fast.value[f], plain.value[f]):
            assert a.keys() == b.keys() and np.array_equal(a["Sample_ID"], b["Sample_ID"])
            assert {k: v for k, v in a.items() if k != "Sample_ID"} == {k: v for k, v in b.items() if k != "Sample_ID"}


def _in_body(method, f):
    return type("Own", (SegmentAccuracy,), {method: f})


def _from_mixin(method, f):
    return type("Own", (type("Mixin", (), {method: f}), SegmentAccuracy), {})


def _set_after(method, f):
    cls = type("Own", (SegmentAccuracy,), {})
    setattr(cls, method, f)
    return cls


@pytest.mark.parametrize("replaced", ["_run", "_identify_segment"])
@pytest.mark.parametrize("make", [_in_body, _from_mixin, _set_after], ids=["in its body", "from a mixin", "set after"])
def test_a_subclass_that_replaces_a_run_method_has_it_called_in_a_batch(reg, replaced, make):
    ds, model = reg
    calls = []

    def _run(self, **kw):
        calls.append(kw["features"])
        return SegmentAccuracy._run(self, **kw)

    def _identify_segment(res_value, score_sign, threshold, score_key):
        calls.append([r["Feature"] for r in res_value][:1])
        return SlicingTestBase._identify_segment(res_value=res_value, score_sign=score_sign, threshold=threshold,
                                                 score_key=score_key)

    body = {"_run": _run, "_identify_segment": staticmethod(_identify_segment)}
    Own = make(replaced, body[replaced])
    got = Own(ds, model).run(bins=5)
    assert calls == [["x1"], ["x2"], ["cat"]]
    pd.testing.assert_frame_equal(got.table, SegmentAccuracy(ds, model).run(bins=5).table)

    class OwnBatch(Own):  # a class with its own batch keeps it, whatever it replaces
        def _run_batch(self, **kw):
            calls.append("batch")
            return SegmentAccuracy._run_batch(self, **kw)

    calls.clear()
    OwnBatch(ds, model).run(bins=5)
    assert calls == ["batch"]


def test_the_weak_region_is_flagged_against_the_whole_split_score(reg):
    ds, model = reg
    result = SegmentAccuracy(ds, model).run(features="x2", bins=4)
    X, y, w = ds.get_X_y_data(dataset="test")
    whole = np.mean((y - model.predict(X)) ** 2)
    assert result.table["Threshold"].iloc[0] == pytest.approx(whole)
    weak = {r["Segment"]: r["Weak"] for r in result.value}
    # edges -2, -1, 0, 1, 2: only the last segment (x2 > 1) carries the large noise
    assert list(weak.values()) == [False, False, False, True]


@pytest.mark.parametrize("cls", ALL)
def test_refusals_before_any_prediction(reg, cls):
    ds, model = reg
    with pytest.raises(ValueError, match="own call"):
        cls(ds, model).run(features=(("x1", "x2"),))
    with pytest.raises(ValueError, match="'nope'"):
        cls(ds, model).run(features="nope")
    with pytest.raises(TypeError, match="Argument 'method'"):
        cls(ds, model).run(method=3)


@pytest.mark.parametrize("cls", ALL)
def test_every_result_is_registrable_by_its_keys(reg, cls):
    result = cls(*reg).run(features="x1")
    assert result.key == cls("d", "m").key and result.inputs["features"] == "x1"
    assert sorted(result.inputs) == list(result.inputs)


def test_shared_precomputed_bins_give_every_model_the_same_segments(reg):
    ds, model = reg
    edges = {"x1": np.array([-5.0, -1.0, 0.0, 1.0, 5.0])}
    a = SegmentAccuracy(ds, model).run(features="x1", method="precompute", bins=edges)
    assert [r["Segment"] for r in a.value] == ["[-5.00, -1.00)", "[-1.00, 0.00)", "[0.00, 1.00)", "[1.00, 5.00]"]


def test_segment_robustness_is_the_mean_over_repeats(clf):
    ds, model = clf
    result = SegmentRobustness(ds, model).run(features="x1", metric="Brier", n_repeats=3, noise_levels=[0.3], bins=3)
    X, y, w = ds.get_X_y_data(dataset="test")
    _, score, predict = get_scorer_funcs(model, "Brier")
    P = RobustnessTest(ds, model)._repeat_perturb_pred(X, predict, n_repeats=3, noise_level=0.3)
    for row in result.value:
        idx = np.asarray(row["Sample_ID"], dtype=int)
        expected = np.mean([score(y[idx], P[idx, r], sample_weight=w[idx]) for r in range(3)])
        assert row["Brier"] == pytest.approx(expected, abs=1e-12)
    with pytest.raises(ValueError, match="'noise_levels'"):
        SegmentRobustness(ds, model).run(noise_levels=(0.1, 0.2))


def test_overfit_gap_names_rows_of_the_test_split(reg):
    ds, model = reg
    result = SlicingOverfit(ds, model).run(features="x2", bins=3)
    Xtr, ytr, _ = ds.get_X_y_data(dataset="train")
    Xte, yte, _ = ds.get_X_y_data(dataset="test")
    inner = np.linspace(Xtr[:, 1].min(), Xtr[:, 1].max(), 4)[1:-1]  # segments come from the train split
    seg_tr, seg_te = np.digitize(Xtr[:, 1], inner), np.digitize(Xte[:, 1], inner)
    for k, row in enumerate(result.value):
        assert row["Sample_Dataset"] == "test"
        inside_te, inside_tr = seg_te == k, seg_tr == k
        np.testing.assert_array_equal(row["Sample_ID"], np.flatnonzero(inside_te))
        assert row["Size"] == inside_te.sum() + inside_tr.sum()
        gap = np.mean((yte[inside_te] - model.predict(Xte[inside_te])) ** 2) - \
            np.mean((ytr[inside_tr] - model.predict(Xtr[inside_tr])) ** 2)
        assert row["MSE"] == pytest.approx(gap)


@pytest.mark.parametrize("metric, sign", [("width", -1), ("coverage", 1)])
def test_slicing_reliability_slices_the_judged_rows(reg, metric, sign):
    ds, model = reg
    result = SlicingReliability(ds, model).run(features="x2", metric=metric, bins=4)
    n = len(ds.get_X_y_data(dataset="test")[1])
    assert sum(r["Size"] for r in result.value) == n
    assert all(max(r["Sample_ID"], default=0) < n for r in result.value)
    scores = [r[metric] for r in result.value]
    if metric == "width":
        assert scores[-1] == max(scores)  # the noisy region gets the widest intervals
    with pytest.raises(ValueError, match="'metric'"):
        SlicingReliability(ds, model).run(metric="MSE")


def test_a_segment_without_a_valid_score_is_flagged_and_says_why(reg):
    # a segment whose metric is undefined on its rows (R2 of one row) once gave NaN, Weak False
    # and no word of why; NaN predictions are refused by the model's own check before this
    ds, model = reg
    X, _, _ = ds.get_X_y_data(dataset="test")
    x2 = np.sort(np.asarray(X)[:, list(ds.feature_names).index("x2")])
    edges = [float(x2[0] - 1), 0.0, 1.0, float(x2[-2] + x2[-1]) / 2, float(x2[-1] + 1)]  # the last holds one row
    for threshold in (None, -1e9):
        result = SegmentAccuracy(ds, model).run(features="x2", method="precompute", bins={"x2": edges}, metric="R2",
                                             threshold=threshold)
        rows = {r["Segment"]: r for r in result.value}
        last = rows[max(rows)]
        assert last["Size"] == 1 and np.isnan(last["R2"]) and last["Weak"] is True
        assert last["Note"].startswith("no valid score on these rows")
        assert all(r["Note"] == "" for r in result.value if r is not last)
        assert list(result.table.columns)[-2:] == ["Weak", "Note"]
    # under a threshold far below every score the scored segments stay fine
    assert [r["Weak"] for r in result.value][:-1] == [False, False, False]


@pytest.mark.parametrize("cls", [SegmentAccuracy, SlicingOverfit])
def test_a_nan_threshold_is_refused(reg, cls):
    with pytest.raises(ValueError, match="^threshold is NaN: give a number, or None"):
        cls(*reg).run(features="x2", threshold=float("nan"))


def test_a_table_with_every_segment_scored_has_no_note(reg):
    assert "Note" not in SegmentAccuracy(*reg).run(features="x2", bins=4).table.columns
