"""Residual groups: our run against the route done with the libraries by hand (the
forest's apply, scikit-learn's hamming pairwise_distances for the N x m matrix, then
k-medoids on the sample and the nearest medoid of every row), with identical labels.

The clustering library (scikit-learn-extra 0.3.0, its last release) cannot be imported
with numpy 2, so both sides use the same k-medoids ("alternate", written in numpy on the
reference side). Each side runs in a child process so that its peak memory is its own:
all-core (our threads as they come; the reference with n_jobs=-1 for the forest and the
distances, as one would write it for speed) and one-thread (TARSIC_NUM_THREADS=1; the
reference with the libraries' defaults and one BLAS thread).

The distance-and-labelling stage is what each side does after the forest is fitted and
before the medoids are fitted, and after: the leaves of every row, the distances, the
nearest medoid of every row. Ours: the m x m block and the N x k distances to the medoids
(timed here with the first k sample rows standing in for the medoids, the same work);
the reference: the full N x m matrix and its argmin over the medoid columns.
"""
import multiprocessing as mp
import os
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


def limit_threads(one_thread):
    if one_thread:
        for var in ("TARSIC_NUM_THREADS", "OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
            os.environ[var] = "1"


def sample_rows(N):
    if N > SIZES["sample"]:
        np.random.seed(0)
        return np.random.choice(N, SIZES["sample"], replace=False)
    return np.arange(N)


def ours(queue, one_thread):
    limit_threads(one_thread)
    from sklearn.ensemble import RandomForestRegressor
    from tarsic.testsuite.diagnose.residual_groups import ResidualGroupsTest
    ds, model = problem()
    kw = dict(n_clusters=10, cluster_method="alternate", sample_size=SIZES["sample"],
              rf_n_estimators=SIZES["trees"], rf_max_depth=5, random_state=0)
    start = time.perf_counter()
    res = ResidualGroupsTest(ds, model).run(**kw)
    whole = time.perf_counter() - start
    # the stage on its own, on a forest fitted as the run fits it (with every core,
    # which gives the same trees) and then applied with the threads of the run
    X, y, _ = ds.get_X_y_data(dataset="test")
    rf = RandomForestRegressor(n_estimators=SIZES["trees"], max_depth=5, random_state=0, n_jobs=-1)
    rf.fit(X, np.abs(y - model.predict(X)))
    rf.n_jobs = 1 if one_thread else os.cpu_count()
    sub = sample_rows(len(X))
    start = time.perf_counter()
    block = ResidualGroupsTest.get_pairwise_distances(rf, X[sub])
    near = ResidualGroupsTest.get_pairwise_distances(rf, X, subidx=sub[:10]).argmin(axis=1)
    stage = time.perf_counter() - start
    del block, near
    queue.put((whole, stage, np.asarray(res.value["cluster_labels"]),
               resource.getrusage(resource.RUSAGE_SELF).ru_maxrss))


def reference(queue, one_thread):
    limit_threads(one_thread)
    from sklearn.ensemble import RandomForestRegressor
    from sklearn.metrics import pairwise_distances
    jobs = None if one_thread else -1
    ds, model = problem()
    start = time.perf_counter()
    X, y, w = ds.get_X_y_data(dataset="test")
    r = np.abs(np.ravel(y) - model.predict(X))
    rf = RandomForestRegressor(n_estimators=SIZES["trees"], max_depth=5, random_state=0, n_jobs=jobs)
    rf.fit(X, r, sample_weight=w)
    sub = sample_rows(len(X))
    s0 = time.perf_counter()
    leaves = rf.apply(X)
    full = pairwise_distances(leaves, leaves[sub], metric="hamming", n_jobs=jobs)
    s1 = time.perf_counter()
    med = alternate(np.round(full[sub] * SIZES["trees"]), 10)
    s2 = time.perf_counter()
    labels = np.argmin(full[:, med], axis=1)
    s3 = time.perf_counter()
    queue.put((s3 - start, (s1 - s0) + (s3 - s2), labels, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss))


def child(target, one_thread):
    ctx = mp.get_context("spawn")
    queue = ctx.Queue()
    proc = ctx.Process(target=target, args=(queue, one_thread))
    proc.start()
    out = queue.get()
    proc.join()
    return out


if __name__ == "__main__":
    n = SIZES["n"]
    labels, whole = None, {}
    for one_thread in (False, True):
        o_whole, o_stage, o_labels, o_rss = child(ours, one_thread)
        r_whole, r_stage, r_labels, r_rss = child(reference, one_thread)
        assert np.array_equal(o_labels, r_labels), "the labels differ"
        assert labels is None or np.array_equal(labels, o_labels), "the labels depend on the threads"
        labels = o_labels
        whole[one_thread] = o_whole, r_whole
        tail = "_one_thread" if one_thread else ""
        report(f"residual_groups distances+labels n={n}{tail}", o_stage, "apply+pairwise_distances+argmin", r_stage)
        report(f"residual_groups whole run n={n}{tail}", o_whole, "by-hand route", r_whole)
        print("bench residual_groups peak memory%s: tarsic %.0f MB, by-hand route %.0f MB"
              % (tail.replace("_", " "), o_rss / 1024, r_rss / 1024))
    # the by-hand route with the forest at the library's default of one thread,
    # as it is usually written: our all-core run against it
    report(f"residual_groups whole run n={n} against the libraries' defaults", whole[False][0],
           "by-hand route, one thread", whole[True][1])
