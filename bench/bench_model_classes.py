"""The model classes against what a user would otherwise run, fit plus predict:

- the GAM with interactions (8 knots, 10 pairs) against a scikit-learn pipeline of
  SplineTransformer (same knots) and Ridge for the main effects alone (goal: within
  3 times, a ratio above 0.33x);
- the LightGBM and CatBoost wrappers against the bare libraries with the same
  settings (goal: overhead under 1.1, a ratio above 0.91x).

Each line is printed for all cores and for one thread (TARSIC_NUM_THREADS=1, the
libraries and BLAS held to one thread too).

    python bench/bench_model_classes.py          # 20,000 rows, runs in seconds
    python bench/bench_model_classes.py --full   # 200,000 rows by 20 features
"""
import contextlib

import numpy as np
from threadpoolctl import threadpool_limits

from harness import best_of, parse, report, threads as tarsic_threads

SMALL = {"rows": 20_000, "cols": 20, "repeat": 3}
FULL = {"rows": 200_000, "cols": 20, "repeat": 2}
LGBM = dict(n_estimators=100, max_depth=2, num_leaves=4, learning_rate=0.1, min_child_samples=20, random_state=0,
            verbose=-1)
CATBOOST = dict(iterations=100, depth=2, learning_rate=0.1, l2_leaf_reg=3.0, random_seed=0, silent=True,
                allow_writing_files=False)


@contextlib.contextmanager
def threads(one):
    if not one:
        yield None
        return
    with tarsic_threads(1), threadpool_limits(1):
        yield 1


def paired(ours, reference, repeat):
    """Best times of both, their runs alternating: on a shared machine a burst of
    load then falls on both sides alike."""
    t_ours = t_ref = float("inf")
    a = b = None
    for _ in range(repeat):
        t, a = best_of(ours, 1)
        t_ours = min(t_ours, t)
        t, b = best_of(reference, 1)
        t_ref = min(t_ref, t)
    return t_ours, a, t_ref, b


def main():
    size = parse(__doc__, SMALL, FULL)
    rows, cols, repeat = size["rows"], size["cols"], size["repeat"]
    rng = np.random.default_rng(0)
    X = rng.normal(size=(rows, cols))
    y = (np.sin(X[:, 0]) + X[:, 1] ** 2 + X[:, 2] * X[:, 3] + 0.5 * X[:, 4] * X[:, 5] + 0.1 * X[:, 6:].sum(axis=1)
         + rng.normal(scale=0.3, size=rows))

    import catboost
    import lightgbm
    from sklearn.linear_model import Ridge
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import SplineTransformer

    from tarsic.models import KvCatBoostRegressor, KvGAMINetRegressor, KvLGBMRegressor

    def fit_predict(make):
        return lambda: make().fit(X, y).predict(X)

    tag = "%dx%d" % (rows, cols)
    for one in (False, True):
        suffix = "_one_thread" if one else ""
        jobs = 1 if one else -1
        with threads(one):
            t_gam, pred, t_pipe, ref = paired(
                fit_predict(lambda: KvGAMINetRegressor(n_knots=8, interact_num=10)),
                fit_predict(lambda: make_pipeline(SplineTransformer(n_knots=8, degree=3), Ridge(alpha=1.0))), repeat)
            r2 = lambda p: 1 - np.mean((y - p) ** 2) / np.var(y)
            print("  GAM R2 %.4f (with its pairs), spline pipeline R2 %.4f (main effects)" % (r2(pred), r2(ref)))
            report("gaminet_fit_predict_%s%s" % (tag, suffix), t_gam, "SplineTransformer+Ridge", t_pipe)

            t_ours, a, t_lib, b = paired(fit_predict(lambda: KvLGBMRegressor(n_jobs=jobs)),
                                         fit_predict(lambda: lightgbm.LGBMRegressor(n_jobs=jobs, **LGBM)), repeat)
            assert np.allclose(a, b)
            report("lgbm_fit_predict_%s%s" % (tag, suffix), t_ours, "lightgbm", t_lib)

            t_ours, a, t_lib, b = paired(fit_predict(lambda: KvCatBoostRegressor(thread_count=jobs)),
                                         fit_predict(lambda: catboost.CatBoostRegressor(thread_count=jobs, **CATBOOST)),
                                         repeat)
            assert np.allclose(a, b)
            report("catboost_fit_predict_%s%s" % (tag, suffix), t_ours, "catboost", t_lib)


if __name__ == "__main__":
    main()
