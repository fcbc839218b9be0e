"""A plain numpy split conformal, cross-fitted as the reliability test does it: the
reference its figures are checked against and the benchmark's other side."""
import math

import numpy as np
from sklearn.ensemble import HistGradientBoostingRegressor


def fold_rows(n, k, seed):
    perm = np.random.RandomState(seed).permutation(n)
    return [np.sort(p) for p in np.array_split(perm, k)]


def order_statistic(scores, alpha):
    k = math.ceil((1 - alpha) * (len(scores) + 1) - 1e-12)
    return np.partition(scores, k - 1)[k - 1]


def intervals(X, y, f, alpha=0.1, max_depth=5, seed=0, k=2):
    """Lower and upper bounds for every row: each fold judged while the others calibrate;
    quantile models of the residual fitted on one half of the calibration rows, their
    conformity scores on the other half widen the judged fold's intervals."""
    n = len(y)
    lower, upper = np.empty(n), np.empty(n)
    folds = fold_rows(n, k, seed)
    r = y - f
    for i, judged in enumerate(folds):
        cal = np.sort(np.concatenate([folds[j] for j in range(k) if j != i]))
        perm = np.random.RandomState(seed).permutation(cal)
        fit, score = perm[:len(perm) // 2], perm[len(perm) // 2:]
        models = [HistGradientBoostingRegressor(loss="quantile", quantile=q, max_depth=max_depth, random_state=seed)
                  .fit(X[fit], r[fit]) for q in (alpha / 2, 1 - alpha / 2)]
        lo_s, hi_s = (m.predict(X[score]) for m in models)
        q = order_statistic(np.maximum(lo_s - r[score], r[score] - hi_s), alpha)
        lo, hi = (m.predict(X[judged]) for m in models)
        lower[judged] = f[judged] + np.minimum(lo, hi) - q
        upper[judged] = f[judged] + np.maximum(lo, hi) + q
    return lower, upper


def sets(y, p1, alpha=0.1, seed=0, k=2):
    """Whether classes 0 and 1 are in each row's prediction set."""
    n = len(y)
    has0, has1 = np.empty(n, bool), np.empty(n, bool)
    folds = fold_rows(n, k, seed)
    score = np.where(y == 1, 1 - p1, p1)
    for i, judged in enumerate(folds):
        cal = np.concatenate([folds[j] for j in range(k) if j != i])
        q = order_statistic(score[cal], alpha)
        has0[judged], has1[judged] = p1[judged] <= q, 1 - p1[judged] <= q
    return has0, has1
