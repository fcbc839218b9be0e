"""Segment scores of one model's predictions: mean absolute error and accuracy of
every one of 20 features cut into 10 bins and of every pair of 5 features cut
into 10 x 10 cells, against the pandas groupby code a user would write and
against one pass of numpy over the same data in memory.

Bins and scores together are timed on all cores and again with TARSIC_NUM_THREADS=1
(numpy and pandas run on one thread either way).

The weak-segment search comes first, as a user calls it: the suite's
`diagnose_segment_accuracy` (MSE of a linear model, every one of 20 features cut into
10 uniform bins, its records, table and charts) against the code a user would write for
the same numbers (the model's predict, numpy edges and digitize, a pandas groupby mean
of the squared errors per feature), both calling predict once; goal on 1M rows: 5x on
all cores, 3x on one thread (TARSIC_NUM_THREADS=1, BLAS on one thread, both sides).

Run with --full for the size the goal is stated for (1,000,000 rows).
"""
import itertools
import os
import sys
from pathlib import Path

import numpy as np
import pandas as pd

sys.path.insert(0, str(Path(__file__).parent))
from harness import best_of, one_thread, parse, report, report_rounds, rounds, threads  # noqa: E402

from tarsic.testsuite.utils.segment_base import SlicingTestBase  # noqa: E402
from tarsic.testsuite.utils.slicing_utils import get_slicing_bins, segment_means  # noqa: E402
from tarsic.utils.constants import NUMERICAL  # noqa: E402

ROWS = parse(__doc__, small=100_000, full=1_000_000)
FEATURES = 20
BINS = 10
PAIR_FEATURES = 5

rng = np.random.default_rng(0)
X = rng.normal(size=(ROWS, FEATURES))
names = ["x%d" % j for j in range(FEATURES)]
types = [NUMERICAL] * FEATURES
y = X[:, 0] + 0.5 * X[:, 1] + rng.normal(size=ROWS)
pred = X[:, 0] + 0.4 * X[:, 1]
abs_err = np.abs(y - pred)
hit = ((y > 0) == (pred > 0)).astype(float)
values = np.column_stack([abs_err, hit])
pairs = list(itertools.combinations(names[:PAIR_FEATURES], 2))


def weak_segment_search():
    """`diagnose_segment_accuracy` of every feature against the groupby by hand."""
    import uuid

    from threadpoolctl import threadpool_limits

    import tarsic
    from weak_segments_case import groupby_by_hand, linear_case

    ds, model = linear_case(ROWS)
    suite = tarsic.TestSuite(dataset=ds, model=model, name="bench-" + uuid.uuid4().hex[:6])
    X_test, y_test, _ = ds.get_X_y_data("test")

    def ours():
        return suite.diagnose_segment_accuracy(metric="MSE", method="uniform", bins=BINS)

    def by_hand():
        return groupby_by_hand(model, X_test, y_test)

    ours()  # warm: first use of the modules is not the steady state
    (t_ours, t_hand), (got, want) = rounds([ours, by_hand], 3)
    for f in names:
        mse = np.array([r["MSE"] for r in got.value[f]])
        np.testing.assert_allclose(mse, want[f].reindex(range(len(mse))).to_numpy(), rtol=1e-12)
    with threads(1), threadpool_limits(1):
        (t_ours1, t_hand1), _ = rounds([ours, by_hand], 3)
    label = "weak_segment_search_%dk, %d features x %d bins" % (ROWS // 1000, FEATURES, BINS)
    report_rounds(label + " (goal: ratio >= 5)", t_ours, "predict + digitize + pandas groupby", t_hand)
    report_rounds(label + ", one thread (goal: ratio >= 3)", t_ours1, "predict + digitize + pandas groupby", t_hand1)
    print("bench segments load average after the weak-segment search: %.1f %.1f %.1f (1, 5, 15 min)"
          % os.getloadavg())


print("bench segments load average: %.1f %.1f %.1f (1, 5, 15 min)" % os.getloadavg())
weak_segment_search()

bins = get_slicing_bins(X=X, feature_names=names, feature_types=types, method="uniform", bins=BINS)[0]


def tarsic_scores():
    return segment_means(X=X, values=values, bins_dict=bins, feature_names=names, features=names, pairs=pairs)


def pandas_scores():
    df = pd.DataFrame(X, columns=names)
    df["abs_err"] = abs_err
    df["hit"] = hit
    codes = {f: np.digitize(df[f].to_numpy(), bins[f][1:-1]) for f in names}
    one = {f: df.groupby(codes[f])[["abs_err", "hit"]].agg(["mean", "size"]) for f in names}
    two = {(a, b): df.groupby([codes[a], codes[b]])[["abs_err", "hit"]].agg(["mean", "size"]) for a, b in pairs}
    return one, two


def one_pass():
    return X.sum(axis=0), values.sum(axis=0)


def check(ours, theirs):
    for f in names:
        counts, means = ours[0][f]
        ref = theirs[0][f].reindex(range(BINS))
        np.testing.assert_allclose(means[:, 0], ref[("abs_err", "mean")], rtol=1e-9)
        np.testing.assert_allclose(means[:, 1], ref[("hit", "mean")], rtol=1e-9)
    for p in pairs:
        counts, means = ours[1][p]
        ref = theirs[1][p]
        got = means[ref.index.get_level_values(0), ref.index.get_level_values(1), 0]
        np.testing.assert_allclose(got, ref[("abs_err", "mean")], rtol=1e-9)


ours, ours_out = best_of(tarsic_scores)
theirs, theirs_out = best_of(pandas_scores)
check(ours_out, theirs_out)
single, _ = best_of(one_pass)
report("segment scores, %d rows, %d features x %d bins + %d pairs" % (ROWS, FEATURES, BINS, len(pairs)),
       ours, "pandas groupby", theirs)
report("segment scores against one pass over the data (goal: ratio >= 0.33)", ours, "numpy one pass", single)


# The segment test base itself: rows, sorted table and chart of every feature and pair,
# scored by a test's own score function.
class Probe(SlicingTestBase):
    def __init__(self, dataset):
        super().__init__(dataset=dataset, model=None)
        self.name = "bench"


class Data:
    feature_names = names
    feature_types = types


def mae_acc(idx, err, hits):
    return float(err[idx].mean()) + 0.0 * float(hits[idx].mean())


def run_tests():
    test = Probe(Data())
    for f in [[n] for n in names] + [list(p) for p in pairs]:
        test._run(X=X, dataset="test", features=f, bins_dict=bins, metric="MAE", threshold=1.0, score_sign=-1,
                  score_func=mae_acc, err=abs_err, hits=hit)


# Bins and scores together, as a user starts from the raw columns: our bins and scores
# against numpy edges, digitize and the same groupby.
def tarsic_bins_and_scores():
    b = get_slicing_bins(X=X, feature_names=names, feature_types=types, method="uniform", bins=BINS)[0]
    return segment_means(X=X, values=values, bins_dict=b, feature_names=names, features=names, pairs=pairs)


def pandas_bins_and_scores():
    df = pd.DataFrame(X, columns=names)
    df["abs_err"] = abs_err
    df["hit"] = hit
    edges = {f: np.linspace(df[f].min(), df[f].max(), BINS + 1) for f in names}
    codes = {f: np.digitize(df[f].to_numpy(), edges[f][1:-1]) for f in names}
    one = {f: df.groupby(codes[f])[["abs_err", "hit"]].agg(["mean", "size"]) for f in names}
    two = {(a, b): df.groupby([codes[a], codes[b]])[["abs_err", "hit"]].agg(["mean", "size"]) for a, b in pairs}
    return one, two


both_ours, _ = best_of(tarsic_bins_and_scores)
both_single, _ = best_of(one_thread(tarsic_bins_and_scores))
both_theirs, _ = best_of(pandas_bins_and_scores)
report("segment bins and scores, %d rows (goal: ratio >= 10)" % ROWS, both_ours,
       "numpy edges + digitize + pandas groupby", both_theirs)
report("segment bins and scores, %d rows, one thread (goal: ratio >= 10)" % ROWS, both_single,
       "numpy edges + digitize + pandas groupby", both_theirs)



# The same with equal-count bins: our selected quantile edges against numpy's quantile.
def tarsic_quantile_bins_and_scores():
    b = get_slicing_bins(X=X, feature_names=names, feature_types=types, method="quantile", bins=BINS)[0]
    return segment_means(X=X, values=values, bins_dict=b, feature_names=names, features=names, pairs=pairs)


def pandas_quantile_bins_and_scores():
    df = pd.DataFrame(X, columns=names)
    df["abs_err"] = abs_err
    df["hit"] = hit
    edges = {f: np.unique(np.quantile(df[f].to_numpy(), np.linspace(0, 1, BINS + 1))) for f in names}
    codes = {f: np.digitize(df[f].to_numpy(), edges[f][1:-1]) for f in names}
    one = {f: df.groupby(codes[f])[["abs_err", "hit"]].agg(["mean", "size"]) for f in names}
    two = {(a, b): df.groupby([codes[a], codes[b]])[["abs_err", "hit"]].agg(["mean", "size"]) for a, b in pairs}
    return one, two


q_ours, q_ours_out = best_of(tarsic_quantile_bins_and_scores)
q_single, _ = best_of(one_thread(tarsic_quantile_bins_and_scores))
q_theirs, q_theirs_out = best_of(pandas_quantile_bins_and_scores)
for f in names:
    np.testing.assert_allclose(q_ours_out[0][f][1][:, 0], q_theirs_out[0][f][("abs_err", "mean")], rtol=1e-9)
q_edges = get_slicing_bins(X=X, feature_names=names, feature_types=types, method="quantile", bins=BINS)[0]
for j, f in enumerate(names):  # the selected edges are numpy's quantiles themselves
    np.testing.assert_array_equal(q_edges[f], np.unique(np.quantile(X[:, j], np.linspace(0, 1, BINS + 1))))
report("segment quantile bins and scores, %d rows (goal: ratio >= 10)" % ROWS, q_ours,
       "numpy quantile + digitize + pandas groupby", q_theirs)
report("segment quantile bins and scores, %d rows, one thread (goal: ratio >= 10)" % ROWS, q_single,
       "numpy quantile + digitize + pandas groupby", q_theirs)

runs, _ = best_of(run_tests, repeat=1)
report("segment test runs with their tables and charts", runs, "pandas groupby scores only", theirs)
