"""Overhead of the four tuners: each front's run (search, table, box and parallel
charts, result) against what a user would otherwise run on the same split, with the
same estimator, scorers, folds and candidates:

- grid and random: scikit-learn's GridSearchCV / RandomizedSearchCV called directly;
- flock and Optuna: the candidates the search evaluated (its cv_results_["params"])
  cross-validated by hand with scikit-learn's cross_validate.

Goal: each front within 10 % of its reference (a ratio above 0.91x). Each line is
printed for one process (n_jobs None) and for all cores (n_jobs -1).

    python bench/bench_tuning.py          # 4,000 rows, runs in seconds
    python bench/bench_tuning.py --full   # 20,000 rows, 5 folds
"""
import os
import sys

# the searches parallelise over processes (n_jobs); BLAS threads inside every fit
# would only fight them for the cores, on both sides alike
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import numpy as np  # noqa: E402
import optuna  # noqa: E402
import scipy.stats as st  # noqa: E402
from sklearn.base import clone  # noqa: E402
from sklearn.model_selection import GridSearchCV, KFold, RandomizedSearchCV, cross_validate  # noqa: E402

from harness import best_of, parse, report  # noqa: E402
from tarsic.models import KvElasticNet  # noqa: E402
from tarsic.models.tune import ModelTuneGridSweep, ModelTuneRandomProbe  # noqa: E402
from tarsic.models.tune.flock import ModelTuneFlock  # noqa: E402
from tarsic.models.tune.optuna import ModelTuneOptuna  # noqa: E402
from tarsic.models.tune.utils import METRIC_DICT  # noqa: E402

SMALL = {"rows": 4_000, "folds": 3, "repeat": 3}
FULL = {"rows": 20_000, "folds": 5, "repeat": 3}
METRICS = ("MSE", "R2")
GRID = {"alpha": [0.003, 0.01, 0.03, 0.1, 0.3, 1.0], "l1_ratio": [0.2, 0.5, 0.8]}
DISTRIBUTIONS = {"alpha": st.loguniform(1e-3, 1.0), "l1_ratio": [0.2, 0.5, 0.8]}
N_ITER = 12
BOUNDS = {"alpha": [0.001, 1.0], "l1_ratio": [0.1, 0.9]}
FLOCK = {"n_iter": 3, "n_particles": 4}
OPTUNA_SPACE = {"alpha": st.uniform(0.001, 1.0), "l1_ratio": st.uniform(0.1, 0.8)}


class Split:
    """A regression table with a train split, as a dataset offers it to the tuners."""

    task_type = "Regression"
    name = "bench"

    def __init__(self, n, seed=0):
        rng = np.random.RandomState(seed)
        X = rng.uniform(size=(n, 8))
        y = 10 * np.sin(np.pi * X[:, 0] * X[:, 1]) + 20 * (X[:, 2] - 0.5) ** 2 + 10 * X[:, 3] + 5 * X[:, 4]
        self.X, self.y, self.w = X, y + rng.normal(size=n), np.ones(n)

    def get_X_y_data(self, dataset="train"):
        return self.X, self.y, self.w


def scoring():
    return {m: METRIC_DICT[m] for m in METRICS}


def by_hand(data, candidates, folds, n_jobs):
    X, y, w = data.get_X_y_data()
    base = KvElasticNet()
    return [cross_validate(clone(base).set_params(**p), X, y, cv=folds, scoring=scoring(), n_jobs=n_jobs,
                           params={"sample_weight": w})
            for p in candidates]


def main():
    size = parse(__doc__, SMALL, FULL)
    optuna.logging.set_verbosity(optuna.logging.WARNING)
    data = Split(size["rows"])
    folds = KFold(size["folds"])
    X, y, w = data.get_X_y_data()
    repeat = size["repeat"]
    print("tuning benchmark: %d rows, %d folds" % (size["rows"], size["folds"]))
    # warm-up: first-call imports and the chart package, not timed
    small = Split(200)
    ModelTuneGridSweep(small, KvElasticNet()).run({"alpha": [0.1]}, cv=2)
    ModelTuneFlock(small, KvElasticNet()).run(BOUNDS, n_iter=1, n_particles=2, cv=2)
    ModelTuneOptuna(small, KvElasticNet()).run(OPTUNA_SPACE, n_iter=1, cv=2)
    for n_jobs, label in ((None, "one process"), (-1, "all cores")):
        ours, _ = best_of(lambda: ModelTuneGridSweep(data, KvElasticNet()).run(
            GRID, metric=METRICS, n_jobs=n_jobs, cv=folds), repeat)
        ref, _ = best_of(lambda: GridSearchCV(KvElasticNet(), GRID, scoring=scoring(), cv=folds, refit=False,
                                              n_jobs=n_jobs).fit(X, y, sample_weight=w), repeat)
        report("grid sweep, 18 candidates, %s" % label, ours, "GridSearchCV", ref)

        ours, _ = best_of(lambda: ModelTuneRandomProbe(data, KvElasticNet()).run(
            DISTRIBUTIONS, n_iter=N_ITER, metric=METRICS, n_jobs=n_jobs, cv=folds), repeat)
        ref, _ = best_of(lambda: RandomizedSearchCV(KvElasticNet(), DISTRIBUTIONS, n_iter=N_ITER, random_state=0,
                                                    scoring=scoring(), cv=folds, refit=False,
                                                    n_jobs=n_jobs).fit(X, y, sample_weight=w), repeat)
        report("random probe, %d settings, %s" % (N_ITER, label), ours, "RandomizedSearchCV", ref)

        ours, result = best_of(lambda: ModelTuneFlock(data, KvElasticNet()).run(
            BOUNDS, metric=METRICS, n_jobs=n_jobs, cv=folds, **FLOCK), repeat)
        candidates = result.value["params"]
        ref, _ = best_of(lambda: by_hand(data, candidates, folds, n_jobs), repeat)
        report("flock, %d candidates, %s" % (len(candidates), label), ours, "cross_validate by hand", ref)

        ours, result = best_of(lambda: ModelTuneOptuna(data, KvElasticNet()).run(
            OPTUNA_SPACE, n_iter=N_ITER, sampler_args={"seed": 0}, metric=METRICS, n_jobs=n_jobs, cv=folds), repeat)
        candidates = result.value["params"]
        ref, _ = best_of(lambda: by_hand(data, candidates, folds, n_jobs), repeat)
        report("optuna, %d trials, %s" % (len(candidates), label), ours, "cross_validate by hand", ref)


if __name__ == "__main__":
    main()
