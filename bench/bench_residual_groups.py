"""Residual groups: our run against the route done with the libraries by hand (the
forest's apply, scikit-learn's hamming pairwise_distances for the N x m matrix, then
k-medoids on the sample and the nearest medoid of every row), with identical labels.

The clustering library cannot be imported with the numpy the package pins, so both sides
use the same k-medoids ("alternate", written in numpy on the reference side). Each side
runs in a child process so that its peak memory is its own.
"""
import multiprocessing as mp
import resource
import time

import numpy as np

from harness import parse, report

SIZES = parse(__doc__, small={"n": 6000, "features": 20, "sample": 1000, "trees": 50},
              full={"n": 200000, "features": 20, "sample": 2000, "trees": 100})


def problem():
    import pandas as pd
    import tarsic
    from tarsic.models import KvElasticNet
    rng = np.random.RandomState(0)
    n, p = SIZES["n"], SIZES["features"]
    X = rng.normal(size=(2 * n, p))
    y = X[:, 0] * 2 + np.where(X[:, 1] > 1, 3.0, 0.3) * rng.normal(size=2 * n)
    frame = pd.DataFrame(X, columns=[f"x{j}" for j in range(p)]).assign(y=y)
    ds = tarsic.DataSet(name="bench-groups")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_train_idx(train_idx=np.arange(n))
    ds.set_test_idx(test_idx=np.arange(n, 2 * n))
    Xtr, ytr, _ = ds.get_X_y_data(dataset="train")
    model = KvElasticNet(name="enet").fit(Xtr, ytr)
    return ds, model


def alternate(D, k, max_iter=300):
    med = list(np.argsort(D.sum(axis=1), kind="stable")[:k])
    for _ in range(max_iter):
        labels = np.argmin(D[med], axis=0)
        new = list(med)
        for c in range(k):
            rows = np.flatnonzero(labels == c)
            if len(rows):
                costs = D[np.ix_(rows, rows)].sum(axis=1)
                if costs.min() < D[med[c], rows].sum():
                    new[c] = rows[int(np.argmin(costs))]
        if new == med:
            break
        med = new
    return med


def ours(queue):
    from tarsic.testsuite.diagnose.residual_groups import ResidualGroupsTest
    ds, model = problem()
    kw = dict(n_clusters=10, cluster_method="alternate", sample_size=SIZES["sample"],
              rf_n_estimators=SIZES["trees"], rf_max_depth=5, random_state=0)
    start = time.perf_counter()
    res = ResidualGroupsTest(ds, model).run(**kw)
    whole = time.perf_counter() - start
    # the distance-and-labelling stage on its own: the forest as the run fits it
    from sklearn.ensemble import RandomForestRegressor
    X, y, _ = ds.get_X_y_data(dataset="test")
    rf = RandomForestRegressor(n_estimators=SIZES["trees"], max_depth=5, random_state=0)
    rf.fit(X, np.abs(y - model.predict(X)))
    np.random.seed(0)
    sub = np.random.choice(len(X), SIZES["sample"], replace=False) if len(X) > SIZES["sample"] else np.arange(len(X))
    start = time.perf_counter()
    block = ResidualGroupsTest.get_pairwise_distances(rf, X[sub])
    stage = time.perf_counter() - start
    del block
    queue.put((whole, stage, np.asarray(res.value["cluster_labels"]),
               resource.getrusage(resource.RUSAGE_SELF).ru_maxrss))


def reference(queue):
    from sklearn.ensemble import RandomForestRegressor
    from sklearn.metrics import pairwise_distances
    ds, model = problem()
    start = time.perf_counter()
    X, y, w = ds.get_X_y_data(dataset="test")
    r = np.abs(np.ravel(y) - model.predict(X))
    rf = RandomForestRegressor(n_estimators=SIZES["trees"], max_depth=5, random_state=0)
    rf.fit(X, r, sample_weight=w)
    N = len(X)
    if N > SIZES["sample"]:
        np.random.seed(0)
        sub = np.random.choice(N, SIZES["sample"], replace=False)
    else:
        sub = np.arange(N)
    s0 = time.perf_counter()
    leaves = rf.apply(X)
    full = pairwise_distances(leaves, leaves[sub], metric="hamming")
    s1 = time.perf_counter()
    med = alternate(np.round(full[sub] * SIZES["trees"]), 10)
    s2 = time.perf_counter()
    labels = np.argmin(full[:, med], axis=1)
    s3 = time.perf_counter()
    queue.put((s3 - start, (s1 - s0) + (s3 - s2), labels, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss))


def child(target):
    ctx = mp.get_context("spawn")
    queue = ctx.Queue()
    proc = ctx.Process(target=target, args=(queue,))
    proc.start()
    out = queue.get()
    proc.join()
    return out


if __name__ == "__main__":
    o_whole, o_stage, o_labels, o_rss = child(ours)
    r_whole, r_stage, r_labels, r_rss = child(reference)
    assert np.array_equal(o_labels, r_labels), "the labels differ"
    n = SIZES["n"]
    # ours: the m x m leaf-distance block the medoids are fitted on (the labels come from
    # the N x k distances inside the run); the reference: the full N x m matrix and its argmin
    report(f"residual_groups distances+labels n={n}", o_stage, "apply+pairwise_distances+argmin", r_stage)
    report(f"residual_groups whole run n={n}", o_whole, "by-hand route", r_whole)
    print("bench residual_groups peak memory: tarsic %.0f MB, by-hand route %.0f MB" % (o_rss / 1024, r_rss / 1024))
