"""The feature-by-feature distance report (PSI, KS and WD1 for every feature)
against the same figures computed per column with numpy and scipy, as a user
would (goal: at least 10x faster at the full size).

    python bench/bench_gap_metrics.py          # 100,000 rows x 10 columns
    python bench/bench_gap_metrics.py --full   # 1,000,000 rows x 100 columns

The report spreads its columns over every core (the setting TARSIC_NUM_THREADS
caps the threads); a second set of lines times it on one thread against the
same reference. The reference is the fastest plain numpy/scipy code of each
measure (a uniform-bins histogram PSI, a sort-based WD1, scipy's KS).

The first lines time the whole call a user makes, its density and ranking
charts included ("whole"); the others replace the charting package by a stub
that only records the calls, so they time the numbers alone ("numbers").
"""
import os
import sys

import numpy as np
import scipy.stats as st

sys.path.insert(0, os.path.dirname(__file__))
from harness import ChartStub, best_of, one_thread, parse, report  # noqa: E402

from tarsic.testsuite.utils import gap_metrics  # noqa: E402

# the per-column loop takes minutes at the full size: it runs once there, our
# report (seconds) takes the best of three, which irons out a busy machine
SMALL = {"rows": 100_000, "cols": 10, "repeat": 3, "ref_repeat": 3}
FULL = {"rows": 1_000_000, "cols": 100, "repeat": 3, "ref_repeat": 1}


def psi_by_hand(expected, actual, buckets=10):
    # equal-width bins given by their count and range: numpy's fast path
    span = (np.min(expected), np.max(expected))
    e = np.histogram(expected, buckets, range=span)[0] / len(expected)
    a = np.histogram(actual, buckets, range=span)[0] / len(actual)
    e = np.where(e == 0, 0.0001, e)
    a = np.where(a == 0, 0.0001, a)
    return np.sum((e - a) * np.log(e / a))


def wd1_by_hand(x, y):
    # standard scaling of the pooled sample, then the area between the two
    # empirical distribution functions from one sort of each sample
    both = np.concatenate([x, y])
    mu, sd = both.mean(), both.std()
    u, v = np.sort((x - mu) / sd), np.sort((y - mu) / sd)
    pooled = np.sort(np.concatenate([u, v]))
    steps = np.diff(pooled)
    cu = np.searchsorted(u, pooled[:-1], "right") / len(u)
    cv = np.searchsorted(v, pooled[:-1], "right") / len(v)
    return float(np.sum(np.abs(cu - cv) * steps))


BY_HAND = {
    "PSI": psi_by_hand,
    "KS": lambda x, y: st.ks_2samp(x, y).statistic,
    "WD1": wd1_by_hand,
}


def main():
    size = parse(__doc__, SMALL, FULL)
    rows, cols, repeat = size["rows"], size["cols"], size["repeat"]
    rng = np.random.default_rng(0)
    X = rng.normal(size=(rows, cols))
    Y = rng.normal(size=(rows, cols)) * rng.uniform(0.8, 1.2, cols) + rng.uniform(-0.3, 0.3, cols)
    for metric in ("PSI", "KS", "WD1"):
        t_whole, _ = best_of(lambda: gap_metrics.get_data_distance(X, Y, distance_metric=metric), repeat)
        t_ref, _ = best_of(lambda: {i: BY_HAND[metric](X[:, i], Y[:, i]) for i in range(cols)}, size["ref_repeat"])
        report("distance_report_whole_%s_%dx%d" % (metric, rows, cols), t_whole, "numpy/scipy per column", t_ref)
    gap_metrics.mc = ChartStub()

    def ours(metric):
        return gap_metrics.get_data_distance(X, Y, distance_metric=metric)[0]

    def by_hand(metric):
        return {"X%d" % i: BY_HAND[metric](X[:, i], Y[:, i]) for i in range(cols)}

    total_ours = total_single = total_ref = 0.0
    for metric in ("PSI", "KS", "WD1"):
        t_ours, scores = best_of(lambda: ours(metric), repeat)
        t_single, single = best_of(one_thread(lambda: ours(metric)), repeat)
        t_ref, ref = best_of(lambda: by_hand(metric), size["ref_repeat"])
        worst = max(abs(scores[k] - ref[k]) for k in ref)
        if worst > 1e-8:
            raise SystemExit("%s differs from the reference by %g" % (metric, worst))
        if single != scores:
            raise SystemExit("%s differs between one thread and all" % metric)
        report("distance_report_numbers_%s_%dx%d" % (metric, rows, cols), t_ours, "numpy/scipy per column", t_ref)
        report("distance_report_numbers_%s_%dx%d_one_thread" % (metric, rows, cols), t_single, "numpy/scipy per column", t_ref)
        total_ours += t_ours
        total_single += t_single
        total_ref += t_ref
    report("distance_report_all_%dx%d" % (rows, cols), total_ours, "numpy/scipy per column", total_ref)
    report("distance_report_all_%dx%d_one_thread" % (rows, cols), total_single, "numpy/scipy per column", total_ref)


if __name__ == "__main__":
    main()
