"""A plain numpy and scipy transcription of the conditional-independence search,
test by test, as a user following the method's description would write it: the
reference the selector's numbers and speed are measured against."""
import copy

import numpy as np
from momentchi2 import hbe, lpb4
from scipy.spatial.distance import cdist


def normalize(x):
    std_ = x.std(axis=0)
    std_[std_ == 0] = 1
    return (x - x.mean(axis=0)) / std_


def random_fourier_features(x, n_fourier=25, sigma=1, random_state=None):
    if sigma == 0:
        sigma = 1
    x = np.asarray(x)
    n_samples, n_features = x.shape
    rng = np.random.default_rng(random_state)
    w = rng.normal(0, 1, size=(n_fourier, n_features)) * (1 / sigma)
    b = rng.uniform(size=n_fourier) * 2 * np.pi
    return np.sqrt(2) * np.cos(x @ w.T + b)


def _width(a, r1):
    d = cdist(a[:r1], a[:r1])
    return float(np.median(d[np.tril_indices(r1, -1)]))


def _pvalue(eig_val, stat):
    try:
        pval = 1 - lpb4(eig_val, stat)
    except Exception:
        pval = 1 - hbe(eig_val, stat)
    if np.isnan(pval):
        pval = 1 - hbe(eig_val, stat)
    return min(max(pval, 0), 1)


def rit(x, y, n_fourier2=5, random_state=0):
    r = x.shape[0]
    r1 = min(r, 500)
    x = np.asarray(x).reshape(-1, 1)
    y = np.asarray(y).reshape(-1, 1)
    if not x.var() > 0 or not y.var() > 0:
        return 1, 0
    x, y = normalize(x), normalize(y)
    f_x = normalize(random_fourier_features(x, n_fourier2, _width(x, r1), random_state))
    f_y = normalize(random_fourier_features(y, n_fourier2, _width(y, r1), random_state))
    m = f_x.shape[1]
    cxy = np.cov(f_x, f_y, rowvar=False)[:m, m:]
    stat = r * np.sum(cxy ** 2)
    res_x, res_y = f_x - f_x.mean(axis=0), f_y - f_y.mean(axis=0)
    d1, d2 = np.meshgrid(np.arange(m), np.arange(m))
    res = res_x[:, d1.ravel()] * res_y[:, d2.ravel()]
    cov = res.T @ res / r
    eig = np.sort(np.linalg.eigh(cov)[0])[::-1]
    return _pvalue(eig[eig > 0], stat), stat


def cov_block(a, b):
    return np.cov(a, b, rowvar=False)[:a.shape[1], a.shape[1]:]


def cit_fourier(x, y, z=None, n_fourier=25, n_fourier2=5, random_state=0):
    r = x.shape[0]
    r1 = min(r, 500)
    x = np.asarray(x).reshape(-1, 1)
    y = np.asarray(y).reshape(-1, 1)
    if z is None:
        return rit(x, y, n_fourier2=n_fourier2, random_state=random_state)
    z = np.asarray(z)
    z = z[:, z.std(axis=0) > 0]
    if z.shape[1] == 0:
        return rit(x, y, random_state=random_state)
    if not x.var() > 0 or not y.var() > 0:
        return 1, 0
    x, y, z = normalize(x), normalize(y), normalize(z)
    y = np.hstack([y, z])
    four_z = random_fourier_features(z, n_fourier, _width(z, r1), random_state)
    four_x = random_fourier_features(x, n_fourier2, _width(x, r1), random_state)
    four_y = random_fourier_features(y, n_fourier2, _width(y, r1), random_state)
    f_x, f_y, f_z = normalize(four_x), normalize(four_y), normalize(four_z)
    cxy = cov_block(f_x, f_y)
    czz = np.cov(f_z, rowvar=False)
    i_czz = np.linalg.pinv(czz + 1e-10 * np.eye(n_fourier))
    cxz = cov_block(f_x, f_z)
    czy = cov_block(f_z, f_y)
    z_i_czz = f_z @ i_czz
    res_x = f_x - z_i_czz @ cxz.T
    res_y = f_y - z_i_czz @ czy
    stat = r * np.sum((cxy - cxz @ (i_czz @ czy)) ** 2)
    q = n_fourier2
    d1, d2 = np.meshgrid(np.arange(q), np.arange(q))
    res = res_x[:, d1.ravel()] * res_y[:, d2.ravel()]
    cov = res.T @ res / r
    eig = np.sort(np.linalg.eigh(cov)[0])[::-1]
    return _pvalue(eig[eig > 0], stat), stat


def forward(x, y, selected, n_fourier=25, n_fourier2=5, threshold=0.01, random_state=0):
    n_features = x.shape[1]
    step_logs = []
    candidates = [i for i in range(n_features) if i not in selected]
    while candidates:
        results = np.full((n_features, 3), np.nan)
        cond = sorted(selected)
        for c in candidates:
            p, s = cit_fourier(x=x[:, [c]], y=y, z=x[:, cond], n_fourier=n_fourier, n_fourier2=n_fourier2,
                               random_state=random_state)
            results[c] = (c, p, s)
        pvals, stats = results[:, 1].copy(), results[:, 2].copy()
        results = results[results[:, 1] <= threshold]
        if len(results) == 0:
            break
        results = results[np.argsort(results[:, 2], kind="stable")[::-1]]
        selected.append(int(results[0, 0]))
        step_logs.append({"selected": copy.copy(selected), "p-value": pvals, "statistic": stats})
        candidates = [int(i) for i in results[1:, 0]]
    return selected, step_logs


def forward_k(x, y, n_forwards=2, n_fourier=25, n_fourier2=5, threshold=0.01, random_state=0):
    selected, logs = [], []
    for _ in range(n_forwards):
        new, more = forward(x, y, copy.copy(selected), n_fourier, n_fourier2, threshold, random_state)
        logs += more
        if len(new) == len(selected):
            break
        selected = new
    return selected, logs


def backward(x, y, selected, n_fourier=25, n_fourier2=5, threshold=0.01, random_state=0):
    n_features = x.shape[1]
    logs = []
    for f in selected[::-1]:
        rest = list(set(selected) - {f})
        p, s = cit_fourier(x=x[:, [f]], y=y, z=x[:, rest], n_fourier=n_fourier, n_fourier2=n_fourier2,
                           random_state=random_state)
        if p > threshold:
            pvals, stats = np.full(n_features, np.nan), np.full(n_features, np.nan)
            pvals[f], stats[f] = p, s
            selected.remove(f)
            logs.append({"selected": copy.copy(selected), "p-value": pvals, "statistic": stats})
    return selected, logs


def fbedk(x, y, n_forwards=2, n_fourier=25, n_fourier2=5, threshold=0.01, random_state=0):
    selected, logs = forward_k(x, y, n_forwards, n_fourier, n_fourier2, threshold, random_state)
    selected, more = backward(x, y, selected, n_fourier, n_fourier2, threshold, random_state)
    return selected, logs + more


def planted(n, n_noise=3, seed=0):
    """A known Markov boundary: y non-linear in x1 and linear in x2; x3 a noisy
    copy of x1; the other columns noise. Columns: x1, x2, x3, noise..."""
    rng = np.random.default_rng(seed)
    x1 = rng.normal(size=n)
    x2 = rng.normal(size=n)
    x3 = x1 + 0.3 * rng.normal(size=n)
    noise = rng.normal(size=(n, n_noise))
    y = np.sin(2 * x1) + x1 ** 2 + x2 + 0.3 * rng.normal(size=n)
    return np.column_stack([x1, x2, x3, noise]), y
