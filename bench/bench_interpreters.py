"""The ReLU-network region statistics and the expert-mix weighted average against what a user
would otherwise run.

Regions: `InterpretReLUDNN`'s `get_llm_statistics`, `calculate_fi` and `summarize` on the rows of
a 40-40 ReLU network fitted on the demo data, against the numpy code a new user would write
(forward pass with boolean masks, `numpy.unique` over the activation patterns, one masked
weight product per region) and, for information, one `predict` of the network on the same rows
(a network of 80 hidden units can give almost every row a region of its own). Goal: at least 5x
faster than the numpy code.

Weighted average: `run_effects_expert_mix_average` for a pair on a grid over a sample and three
gates, against the time of the gates' `predict_proba` calls alone. Goal: no more than 10% beyond
them (ratio >= 0.91, the gates' time over ours).

Every line is printed on all cores and again on one thread (TARSIC_NUM_THREADS=1, BLAS on one
thread), suffixed "_1thread".
"""
import warnings

import numpy as np
from threadpoolctl import threadpool_limits

from harness import best_of, parse, report, threads
import tarsic
from tarsic.models import KvExpertMixRegressor, KvReLUDNNRegressor
from tarsic.testsuite.interpret.expert_mix import InterpretExpertMixFANOVA
from tarsic.testsuite.interpret.orbisel.base import InterpretReLUDNN

SMALL = dict(rows=20_000, grid=10, sample=1_000)
FULL = dict(rows=200_000, grid=30, sample=5_000)


class Rows:
    """The demo table's features resampled to the benchmark's row count."""

    def __init__(self, ds, rows):
        X, y, _ = ds.get_X_y_data(dataset="train")
        rng = np.random.default_rng(0)
        take = rng.integers(0, len(X), size=rows)
        self.X = X[take] + rng.normal(scale=1e-3, size=(rows, X.shape[1]))
        self.y = y[take]
        self.name, self.feature_names, self.feature_types = ds.name, ds.feature_names, ds.feature_types
        self.n_features, self.train_x = ds.n_features, X

    def get_X_y_data(self, dataset):
        return self.X, self.y, None


def numpy_regions(model, X, y):
    est, sc = model.estimator, model.scaler_
    a, masks = (X - sc.mean_) / sc.scale_, []
    for W, b in zip(est.coefs_[:-1], est.intercepts_[:-1]):
        a = a @ W + b
        masks.append(a > 0)
        a = np.where(masks[-1], a, 0)
    patterns, inverse, counts = np.unique(np.hstack(masks), axis=0, return_inverse=True, return_counts=True)
    widths = np.cumsum([0] + [m.shape[1] for m in masks])
    weights = []
    for pat in patterns:
        M, v = np.diag(1 / sc.scale_), -sc.mean_ / sc.scale_
        for l, (W, b) in enumerate(zip(est.coefs_[:-1], est.intercepts_[:-1])):
            d = pat[widths[l]:widths[l + 1]]
            M, v = (M @ W) * d, (v @ W + b) * d
        weights.append(np.r_[v @ est.coefs_[-1] + est.intercepts_[-1], (M @ est.coefs_[-1]).ravel()])
    weights = np.array(weights)
    inverse = inverse.ravel()
    fi = np.abs(weights[inverse, 1:] * (X - X.mean(0))).mean(0)
    means = np.bincount(inverse, y) / counts
    return len(patterns), weights, fi / fi.sum(), means


def one_thread(func):
    """`func` with TARSIC_NUM_THREADS=1 and BLAS on one thread."""
    def run():
        with threads(1), threadpool_limits(1):
            return func()
    return run


def main():
    size = parse(__doc__, SMALL, FULL)
    ds = tarsic.DataSet()
    ds.load("BikeSharing")
    # a test share of 30% holds more than the 5,000 rows the weighted average samples
    ds.set_random_split(test_ratio=0.3)
    rows = Rows(ds, size["rows"])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        net = KvReLUDNNRegressor(hidden_layer_sizes="40,40", max_iter=20).fit(rows.train_x, ds.get_X_y_data(
            dataset="train")[1])

    def ours():
        # a new host each time: what one host keeps between its calls is timed within one run only
        host = InterpretReLUDNN(model=net, dataset=rows)
        host.get_llm_statistics(rows.X, rows.y)
        host.calculate_fi(rows.X)
        return host.summarize(rows.X, rows.y, None)

    X, y, _ = ds.get_X_y_data(dataset="train")
    mix = KvExpertMixRegressor(n_clusters=3, n_estimators=30).fit(X[:5000], y[:5000])
    interp = InterpretExpertMixFANOVA(ds, mix)
    gates = list(mix.pr_estimators_.values())
    grid, sample = size["grid"], size["sample"]
    Xs = np.array(ds.get_X_y_data(dataset="test")[0][:sample])
    assert len(Xs) == sample, "the test split holds fewer rows than the sample"

    def average():
        return interp.run_effects_expert_mix_average(features=("hr", "temp"), grid_size=grid, sample_size=sample)

    def gates_only():
        for _ in range(grid * grid):
            for g in gates:
                g.predict_proba(Xs)

    out = None
    for label, wrap in (("", lambda f: f), ("_1thread", one_thread)):
        t_ours, _ = best_of(wrap(ours), repeat=3)
        t_np, out = best_of(wrap(lambda: numpy_regions(net, rows.X, rows.y)), repeat=1)
        t_pred, _ = best_of(wrap(lambda: net.predict(rows.X)), repeat=3)
        report("relu_regions" + label, t_ours, "numpy", t_np)
        report("relu_regions_vs_predict" + label, t_ours, "predict", t_pred)
        # best of five, taken in turn: the first call of a process also pays its imports, and
        # a shared machine moves both figures by more than the 10% the goal allows
        t_avg = t_gates = float("inf")
        for _ in range(5):
            t_avg = min(t_avg, best_of(wrap(average), repeat=1)[0])
            t_gates = min(t_gates, best_of(wrap(gates_only), repeat=1)[0])
        report("expert_mix_average" + label, t_avg, "gates_predict_proba", t_gates)
    print("regions: %d over %d rows; expert-mix sample %d rows" % (out[0], len(rows.X), len(Xs)))


if __name__ == "__main__":
    main()
