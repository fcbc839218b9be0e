"""The reliability test (cross-fitted split conformal) against a plain numpy two-fold
split conformal of the same model.

    python bench/bench_reliability.py          # 20,000 judged rows, in seconds
    python bench/bench_reliability.py --full   # 200,000 judged rows; memory on 1M

Ours: `diagnose_reliability` through the test suite, the whole call (intervals, the
widest rows' record, the table and the histogram). The numpy side
(tests/testsuite/diagnose/conformal_reference.py) reads the same split, predicts with
the same model, fits the same two histogram gradient-boosting quantile models per fold
on the same rows (scikit-learn, same seeds), takes the conformal order statistic with
numpy's partition and writes the intervals with numpy: the model work is the same on
both sides, and is printed apart ("outside the models" is each call less that work).
Both sides end with what the result holds beside the intervals: the widest rows and
the rest, the one-row table of averages and the counts of the widths' histogram
(numpy's automatic bins, 50 where they would be more than 100), as the chart shows.

Classification too: the prediction sets against numpy's sets from the same
probabilities (no model is fitted there, so the whole call is what is ours), and both
less the work they pay alike (reading the split, predict_proba, the seeded shuffle).

Figures for all cores and, from a child process with TARSIC_NUM_THREADS=1
OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1, one thread on both sides; peak memory of
the call beyond what the process held, in a child process; the load average beside.
"""
import os
import sys
import tempfile
import time
import uuid

import numpy as np
import pandas as pd

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "testsuite", "diagnose"))
import harness  # noqa: E402
import isolated  # noqa: E402
import conformal_reference as reference  # noqa: E402

os.environ.setdefault("MLFLOW_HOME", tempfile.mkdtemp(prefix="tarsic-bench-store-"))

import tarsic  # noqa: E402
from tarsic.models import KvElasticNet  # noqa: E402
from tarsic.testsuite.studio_test_suite import StudioTestSuite  # noqa: E402

SMALL = {"rows": 20_000, "memory_rows": 100_000, "repeat": 3, "class_rounds": 15}
FULL = {"rows": 200_000, "memory_rows": 1_000_000, "repeat": 3, "class_rounds": 25}


def suite(judged_rows, seed=0):
    """A regression split of `judged_rows` test rows with a noisy region, and a linear model."""
    n = judged_rows * 5 // 2
    rng = np.random.RandomState(seed)
    frame = pd.DataFrame({"x1": rng.normal(size=n), "x2": rng.uniform(-2, 2, size=n), "x3": rng.normal(size=n)})
    frame["y"] = 3 * frame["x1"] + np.where(frame["x2"] > 1, 3.0, 0.3) * rng.normal(size=n)
    ds = tarsic.DataSet(name="bench-" + uuid.uuid4().hex[:6])
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_random_split(test_ratio=0.4, random_state=0)
    X, y, _ = ds.get_X_y_data(dataset="train")
    model = KvElasticNet(alpha=1e-4, name="enet").fit(X, y)
    return StudioTestSuite(dataset=ds, model=model, name="bench-" + uuid.uuid4().hex[:6]), ds, model


class ModelClock:
    """Wall time spent in scikit-learn's quantile models (fit and predict), summed."""

    def __init__(self):
        from sklearn.ensemble import HistGradientBoostingRegressor as HGB
        self.cls, self.spent = HGB, 0.0
        self.fit, self.predict = HGB.fit, HGB.predict

    def __enter__(self):
        clock = self

        def timed(original):
            def run(*args, **kwargs):
                start = time.perf_counter()
                try:
                    return original(*args, **kwargs)
                finally:
                    clock.spent += time.perf_counter() - start
            return run
        self.cls.fit, self.cls.predict = timed(self.fit), timed(self.predict)
        return self

    def __exit__(self, *exc):
        self.cls.fit, self.cls.predict = self.fit, self.predict


def summarized(width, covered, alpha=0.1, share=0.1):
    """What a user writes beside the intervals: the widest rows and the rest, the table of
    averages and the histogram of the widths."""
    widest = np.sort(np.argsort(-width, kind="stable")[:int(np.ceil(share * len(width)))])
    rest = np.ones(len(width), bool)
    rest[widest] = False
    table = pd.DataFrame({"Avg.Width": [width.mean()], "Avg.Coverage": [covered.mean()], "Alpha": [alpha]})
    edges = np.histogram_bin_edges(width, "auto")
    if len(edges) > 101:
        edges = np.histogram_bin_edges(width, 50)
    counts, edges = np.histogram(width, edges)
    return widest, np.flatnonzero(rest), table, counts, edges


def chart_counts(result):
    return np.asarray(result.options["series"][0]["data"], float)[:, 1]


def by_numpy(ds, model):
    X, y, _ = ds.get_X_y_data(dataset="test")
    X, y = np.asarray(X, float), np.asarray(y, float)
    f = model.predict(X)
    lower, upper = reference.intervals(X, y, f)
    width = upper - lower
    covered = (y >= lower) & (y <= upper)
    return (lower, upper) + summarized(width, covered)


def timings(size):
    ts, ds, model = suite(size["rows"])
    ours, theirs, ours_models, theirs_models = [], [], [], []
    for _ in range(size["repeat"]):
        for call, times, models in [(lambda: ts.diagnose_reliability(), ours, ours_models),
                                    (lambda: by_numpy(ds, model), theirs, theirs_models)]:
            with ModelClock() as clock:
                start = time.perf_counter()
                out = call()
                times.append(time.perf_counter() - start)
            models.append(clock.spent)
            if isinstance(out, tuple):
                lower, counts = out[0], out[5]
            else:
                lower = out.value["interval"]["Lower"]
                mine, my_counts = lower, chart_counts(out)
        np.testing.assert_array_equal(mine, lower)
        np.testing.assert_array_equal(my_counts, counts)
    n = size["rows"]
    harness.report_rounds(isolated.label("diagnose_reliability %d rows" % n), ours, "numpy split conformal", theirs)
    outside = [t - m for t, m in zip(ours, ours_models)]
    outside_ref = [t - m for t, m in zip(theirs, theirs_models)]
    harness.report_rounds(isolated.label("diagnose_reliability outside the models %d rows" % n), outside,
                          "numpy split conformal outside the models", outside_ref)
    print("bench diagnose_reliability model share %s: tarsic %.0f%%, numpy %.0f%%"
          % (isolated.label(""), 100 * min(ours_models) / min(ours), 100 * min(theirs_models) / min(theirs)))


def classification_suite(judged_rows, seed=0):
    """A classification split of `judged_rows` test rows and a logistic model."""
    from tarsic.models import KvLogisticRegression
    n = judged_rows * 5 // 2
    rng = np.random.RandomState(seed)
    frame = pd.DataFrame({"x1": rng.normal(size=n), "x2": rng.uniform(-2, 2, size=n), "x3": rng.normal(size=n)})
    frame["y"] = (rng.random_sample(n) < 1 / (1 + np.exp(-2 * frame["x1"]))).astype(int)
    ds = tarsic.DataSet(name="bench-" + uuid.uuid4().hex[:6])
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_task_type("Classification")
    ds.set_random_split(test_ratio=0.4, random_state=0)
    X, y, _ = ds.get_X_y_data(dataset="train")
    model = KvLogisticRegression(name="lr").fit(X, y)
    return StudioTestSuite(dataset=ds, model=model, name="bench-" + uuid.uuid4().hex[:6]), ds, model


def sets_by_numpy(ds, model):
    X, y, _ = ds.get_X_y_data(dataset="test")
    y = np.asarray(y, float)
    has0, has1 = reference.sets(y, model.predict_proba(np.asarray(X, float))[:, 1])
    width = has0.astype(float) + has1
    covered = np.where(y == 1, has1, has0)
    return summarized(width, covered)


def shared_by_both(ds, model):
    """What both sides of the classification pay alike: reading the split, the model's
    probabilities and the seeded shuffle of the folds."""
    X, y, _ = ds.get_X_y_data(dataset="test")
    model.predict_proba(np.asarray(X, float))
    np.random.RandomState(0).permutation(len(y))


def classification_timings(size):
    ts, ds, model = classification_suite(size["rows"])
    # a call takes tens of milliseconds: many rounds, so that the machine's load falls on both alike
    (ours, theirs, shared), last = harness.rounds([lambda: ts.diagnose_reliability(), lambda: sets_by_numpy(ds, model),
                                                lambda: shared_by_both(ds, model)], size["class_rounds"])
    np.testing.assert_array_equal(chart_counts(last[0]), last[1][3])
    n = size["rows"]
    harness.report_rounds(isolated.label("diagnose_reliability sets %d rows" % n), ours,
                          "numpy split conformal sets", theirs)
    base = min(shared)
    harness.report_rounds(isolated.label("diagnose_reliability sets outside the shared work %d rows" % n),
                          [t - base for t in ours], "numpy split conformal sets outside the shared work",
                          [t - base for t in theirs])
    print("bench diagnose_reliability sets shared work %s: %.4f s (reading the split, predict_proba, the shuffle)"
          % (isolated.label(""), base))


def peak_memory(rows):
    ts, ds, model = suite(rows)
    X = ds.get_X_y_data(dataset="test")[0]
    split_mb = X.nbytes / 2**20

    extra = isolated.peak_mb(lambda: ts.diagnose_reliability())
    print("bench memory diagnose_reliability %d rows: judged split %.0f MB, peak +%.0f MB (%.2f copies)"
          % (rows, split_mb, extra, extra / split_mb))


def main():
    size = harness.parse(__doc__, SMALL, FULL)

    def both():
        timings(size)
        classification_timings(size)
        print("bench diagnose_reliability goal: ratio 1.5x on one thread, 2x on all cores")
    isolated.run(both, lambda: peak_memory(size["memory_rows"]))


if __name__ == "__main__":
    main()
