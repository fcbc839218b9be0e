"""Model-dependence explanations on a 5,000-row sample: the partial dependence of each of 20
features (20 grid points) and the H-statistics of the 15 pairs of 6 features (10 grid points),
once with a linear model and once with a boosted model of depth 2, through the suite's
`explain_pdp` and `explain_hstatistic` (tables and charts included), against scikit-learn's
`partial_dependence(method="brute")` called in a loop as one would by hand (for the
H-statistic, the two one-way and the two-way dependence of every pair). The values are
checked equal (the boosted model predicts in single precision, which scikit-learn also
averages in single precision: to 1e-5 there). Our calls are timed as they run and with
TARSIC_NUM_THREADS=1 (the batches are built on the caller's thread, so the two should agree);
the boosted model predicts on one thread of its own, so the comparison is of the evaluation
and not of the library's threading.

Then the model-bound explanations on a boosted model of 200 trees (permutation importance,
partial dependence, accumulated local effects, H-statistics and robustness, each the whole
user call with its table and chart) against the model's own predict of exactly the rows the
call sent it, in one call: the floor of the explanation. Each line gives that ratio and the
share of the call spent outside the model; the same lines follow with one thread
(TARSIC_NUM_THREADS=1 OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1, in a child process so that
the libraries' pools start with one thread), and the machine's load average beside them.

Run with --full for the sizes the goals are stated for (5,000 rows; 10,000 rows for the
boosted model of 200 trees).
"""
import itertools
import os
import statistics
import subprocess
import sys
import uuid
from pathlib import Path

import numpy as np
from sklearn.inspection import partial_dependence
from sklearn.linear_model import LinearRegression

sys.path.insert(0, str(Path(__file__).parent))
from harness import best_of_rounds, parse, report, rounds, threads  # noqa: E402

from tarsic.models import KvSKLearnRegressor, KvXGBRegressor  # noqa: E402
from tarsic.testsuite.studio_test_suite import StudioTestSuite  # noqa: E402
from tarsic.utils.constants import NUMERICAL  # noqa: E402

SIZE = parse(__doc__, {"rows": 1000, "repeat": 2, "bound_rows": 2000, "trees": 200},
             {"rows": 5000, "repeat": 5, "bound_rows": 10000, "trees": 200})
FEATURES, PDP_GRID, H_FEATURES, H_GRID = 20, 20, 6, 10
BOUND_FEATURES = 10
ONE_THREAD = {"TARSIC_NUM_THREADS": "1", "OMP_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1"}
CHILD = "TARSIC_BENCH_MODEL_BOUND_CHILD"  # set in the one-thread child: it runs the model-bound part alone


class Table:
    """One split of the rows, as the suite reads a dataset."""

    name = "bench"
    task_type = "Regression"

    def __init__(self, X, y):
        self.X, self.y = X, y
        self.feature_names = ["x%d" % j for j in range(X.shape[1])]
        self.feature_types = [NUMERICAL] * X.shape[1]

    def get_X_y_data(self, dataset="test"):
        return self.X, self.y, None


def main():
    rows = SIZE["rows"]
    rng = np.random.default_rng(0)
    X = rng.normal(size=(rows, FEATURES))
    y = X[:, 0] + np.sin(X[:, 1]) + X[:, 2] * X[:, 3] + 0.5 * X[:, 4] ** 2 + 0.1 * rng.normal(size=rows)
    table = Table(X, y)
    names = table.feature_names
    pairs = list(itertools.combinations(range(H_FEATURES), 2))
    models = {
        "linear": KvSKLearnRegressor(LinearRegression().fit(X, y), name="linear"),
        "boosted_depth2": KvXGBRegressor(name="boosted", n_estimators=100, max_depth=2, random_state=0,
                                         n_jobs=1).fit(X, y),
    }
    for label, model in models.items():
        est = model.estimator
        ts = StudioTestSuite(dataset=table, model=model, name="bench-" + uuid.uuid4().hex[:8])

        def ours_pdp():
            return [ts.explain_pdp(features=f, dataset="test", grid_resolution=PDP_GRID).value["Effect"] for f in names]

        def sklearn_pdp():
            return [partial_dependence(est, X, [j], method="brute", percentiles=(0, 1),
                                       grid_resolution=PDP_GRID)["average"][0] for j in range(FEATURES)]

        def ours_h():
            r = ts.explain_hstatistic(features=tuple(names[:H_FEATURES]), dataset="test", grid_resolution=H_GRID)
            return dict(zip(r.value["Name"], r.value["Importance"]))

        def sklearn_h():
            out = {}
            for j, k in pairs:
                kw = dict(method="brute", percentiles=(0, 1), grid_resolution=H_GRID)
                pj = partial_dependence(est, X, [j], **kw)["average"][0]
                pk = partial_dependence(est, X, [k], **kw)["average"][0]
                pjk = partial_dependence(est, X, [j, k], **kw)["average"][0]
                pj, pk, pjk = pj - pj.mean(), pk - pk.mean(), pjk - pjk.mean()
                den = (pjk ** 2).sum()
                h = np.sqrt(((pjk - pj[:, None] - pk[None, :]) ** 2).sum() / den) if den > 0 else 0.0
                out["%s & %s" % (names[j], names[k])] = h
            return out

        for what, ours, reference in (("pdp_20_features", ours_pdp, sklearn_pdp),
                                      ("hstatistic_15_pairs", ours_h, sklearn_h)):
            def one_thread():
                with threads(1):
                    return ours()

            ours()  # first call: imports and caches
            (t_ours, t_one, t_ref), (got, got_one, expected) = best_of_rounds((ours, one_thread, reference),
                                                                              SIZE["repeat"])
            if isinstance(got, dict):
                worst = max(abs(got[k] - expected[k]) for k in expected)
                same = got == got_one
            else:
                worst = max(float(np.max(np.abs(a - b))) for a, b in zip(got, expected))
                same = all(np.array_equal(a, b) for a, b in zip(got, got_one))
            if worst > (1e-8 if label == "linear" else 1e-5) or not same:
                raise SystemExit("%s %s differs from scikit-learn by %g (threads agree: %s)" % (label, what, worst, same))
            name = "%s_%s_%d_rows" % (what, label, rows)
            report(name, t_ours, "sklearn brute loop", t_ref)
            report(name + "_one_thread", t_one, "sklearn brute loop", t_ref)


def load():
    return "load average %.1f %.1f %.1f" % os.getloadavg()


def model_bound(suffix=""):
    """Each model-bound call against the model's own predict of the rows it sent, in one call."""
    rows = SIZE["bound_rows"]
    rng = np.random.default_rng(1)
    X = rng.normal(size=(rows, BOUND_FEATURES))
    y = X[:, 0] + np.sin(X[:, 1]) + X[:, 2] * X[:, 3] + 0.5 * X[:, 4] ** 2 + 0.1 * rng.normal(size=rows)
    model = KvXGBRegressor(name="boosted", n_estimators=SIZE["trees"], max_depth=4, random_state=0).fit(X, y)
    ts = StudioTestSuite(dataset=Table(X, y), model=model, name="bench-" + uuid.uuid4().hex[:8])
    names = ["x%d" % j for j in range(BOUND_FEATURES)]
    calls = {
        "perm_importance": lambda: ts.explain_perm_importance(sample_size=rows, n_repeats=10),
        "pdp": lambda: ts.explain_pdp(features="x0", sample_size=rows, grid_resolution=20),
        "ale": lambda: ts.explain_ale(features="x0", sample_size=rows, grid_resolution=20),
        "hstatistic_3_pairs": lambda: ts.explain_hstatistic(features=tuple(names[:3]), sample_size=rows,
                                                            grid_resolution=10),
        "robustness": lambda: ts.diagnose_robustness(noise_levels=(0.1, 0.2, 0.3), n_repeats=10),
    }
    predict = model.predict
    for what, call in calls.items():
        sent = []

        def recording(A):
            sent.append(np.array(A, copy=True))
            return predict(A)

        call()  # the first run on a model also learns its cost per call
        model.predict = recording  # the rows a later call sends, once
        call()
        del model.predict
        stacked = np.concatenate(sent)

        def floor():
            return predict(stacked)

        times, _ = rounds((call, floor), SIZE["repeat"])
        ours, own = min(times[0]), min(times[1])
        name = "model_bound_%s_%d_rows_%d_trees%s" % (what, rows, SIZE["trees"], suffix)
        report(name, ours, "model predict of the %d rows it sent in %d call(s), in one call" % (len(stacked), len(sent)),
               own)
        print("bench %s_outside_model: %.0f%% of the call (median %.0f%%), %s" % (
            name, 100 * (ours - own) / ours,
            100 * (statistics.median(times[0]) - statistics.median(times[1])) / statistics.median(times[0]), load()))


if __name__ == "__main__":
    if os.environ.get(CHILD):
        model_bound("_one_thread")
    else:
        main()
        model_bound()
        sys.stdout.flush()
        subprocess.run([sys.executable] + sys.argv, env=dict(os.environ, **ONE_THREAD, **{CHILD: "1"}), check=True)
