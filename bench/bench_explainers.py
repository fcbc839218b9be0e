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

Run with --full for the size the goal is stated for (5,000 rows).
"""
import itertools
import sys
import uuid
from pathlib import Path

import numpy as np
from sklearn.inspection import partial_dependence
from sklearn.linear_model import LinearRegression

sys.path.insert(0, str(Path(__file__).parent))
from harness import best_of_rounds, parse, report, threads  # noqa: E402

from tarsic.models import KvSKLearnRegressor, KvXGBRegressor  # noqa: E402
from tarsic.testsuite.studio_test_suite import StudioTestSuite  # noqa: E402
from tarsic.utils.constants import NUMERICAL  # noqa: E402

SIZE = parse(__doc__, {"rows": 1000, "repeat": 2}, {"rows": 5000, "repeat": 5})
FEATURES, PDP_GRID, H_FEATURES, H_GRID = 20, 20, 6, 10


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


if __name__ == "__main__":
    main()
