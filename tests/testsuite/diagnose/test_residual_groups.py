"""Residual groups: leaf distances against scikit-learn's, the labels of the fast route
against the full matrix, the five responses, empty clusters, the table and chart orders,
the data_info records and the refusals."""
import numpy as np
import pytest
from sklearn.ensemble import RandomForestRegressor
from sklearn.metrics import mean_squared_error, pairwise_distances

import tarsic
from tarsic.testsuite.diagnose.residual_groups import ResidualGroupsTest

RESPONSES = ["abs_residual", "sq_residual", "abs_residual_perturb", "sq_residual_perturb", "pi_width"]


def forest_on(ds, model, response="abs", **kw):
    X, y, w = ds.get_X_y_data(dataset="test")
    r = np.ravel(y) - model.predict(X)
    rf = RandomForestRegressor(n_estimators=kw.get("n", 20), max_depth=kw.get("depth", 5),
                               random_state=kw.get("seed", 0))
    rf.fit(X, np.abs(r) if response == "abs" else r * r, sample_weight=w)
    return X, rf


def test_distances_are_the_hamming_share_of_leaves(reg):
    ds, model = reg
    X, rf = forest_on(ds, model, n=13)
    D = ResidualGroupsTest.get_pairwise_distances(rf, X)
    np.testing.assert_allclose(D, pairwise_distances(rf.apply(X), metric="hamming"))
    assert D.shape == (len(X), len(X)) and np.allclose(D, D.T) and not np.diag(D).any()
    np.testing.assert_allclose(D * 13, np.round(D * 13), atol=1e-12)
    cols = ResidualGroupsTest.get_pairwise_distances(rf, X, subidx=[5, 2])
    np.testing.assert_array_equal(cols, D[:, [5, 2]])


def reference_kmedoids(D, k, method, max_iter=300):
    """The k-medoids of the clustering library, written plainly: the most central rows to
    start, then the alternate update or pam's best swap."""
    m = len(D)
    med = list(np.argsort(D.sum(axis=1), kind="stable")[:k])
    cost = lambda ms: D[ms].min(axis=0).sum()
    for _ in range(max_iter):
        if method == "alternate":
            labels = np.argmin(D[med], axis=0)
            new = list(med)
            for c in range(k):
                rows = np.flatnonzero(labels == c)
                if not len(rows):
                    continue
                costs = D[np.ix_(rows, rows)].sum(axis=1)
                if costs.min() < D[med[c], rows].sum():
                    new[c] = rows[int(np.argmin(costs))]
            if new == med:
                break
            med = new
        else:
            best, swap, base = 0.0, None, cost(med)
            for h in range(m):
                if h in med:
                    continue
                for c in range(k):
                    trial = med[:c] + [h] + med[c + 1:]
                    delta = cost(trial) - base
                    if delta < best - 1e-12:
                        best, swap = delta, (c, h)
            if swap is None:
                break
            med[swap[0]] = swap[1]
    return med


@pytest.mark.parametrize("method", ["pam", "alternate"])
def test_labels_of_the_fast_route_equal_the_full_matrix_route(reg, method):
    ds, model = reg
    res = ResidualGroupsTest(ds, model).run(n_clusters=4, cluster_method=method, sample_size=60,
                                            rf_n_estimators=20, random_state=3)
    X, rf = forest_on(ds, model, n=20, seed=3)
    np.random.seed(3)
    sub = np.random.choice(len(X), 60, replace=False)
    full = pairwise_distances(rf.apply(X), rf.apply(X)[sub], metric="hamming")
    # in tree counts, whose sums are exact: equal costs tie as they should
    med = reference_kmedoids(np.round(full[sub] * 20), 4, method)
    labels = np.argmin(full[:, med], axis=1)
    np.testing.assert_array_equal(res.value["cluster_labels"], labels)
    np.testing.assert_allclose(res.value["feature_importance"], rf.feature_importances_)


@pytest.mark.parametrize("threads", ["1", "3"])
def test_the_forest_is_the_plain_one_whatever_the_threads(reg, monkeypatch, threads):
    # the run fits on several threads from a single-precision column-major copy
    monkeypatch.setenv("TARSIC_NUM_THREADS", threads)
    ds, model = reg
    res = ResidualGroupsTest(ds, model).run(n_clusters=3, sample_size=50, rf_n_estimators=12, random_state=1)
    X, rf = forest_on(ds, model, n=12, seed=1)
    np.testing.assert_array_equal(res.value["feature_importance"], rf.feature_importances_)
    np.random.seed(1)
    sub = np.random.choice(len(X), 50, replace=False)
    full = pairwise_distances(rf.apply(X), rf.apply(X)[sub], metric="hamming")
    med = reference_kmedoids(np.round(full[sub] * 12), 3, "pam")
    np.testing.assert_array_equal(res.value["cluster_labels"], np.argmin(full[:, med], axis=1))


@pytest.mark.parametrize("response_type", RESPONSES)
def test_every_response_type_partitions_the_split(reg, response_type):
    ds, model = reg
    res = ResidualGroupsTest(ds, model).run(response_type=response_type, n_clusters=3, rf_n_estimators=10,
                                            n_repeats=3)
    n = len(ds.get_X_y_data(dataset="test")[0])
    clusters = res.value["clusters"]
    assert list(clusters) == [0, 1, 2] and sum(c["size"] for c in clusters.values()) == n
    assert list(res.table.columns) == ["MSE", "Size", response_type]
    assert list(res.options) == ["cluster_residual", "cluster_performance", "feature_importance"]
    X, y, _ = ds.get_X_y_data(dataset="test")
    r = np.ravel(y) - model.predict(X)
    mean = sum(c["size"] * c["residual"] for c in clusters.values() if c["size"]) / n
    if response_type == "abs_residual":
        assert mean == pytest.approx(np.abs(r).mean())
    if response_type == "sq_residual":
        assert mean == pytest.approx((r * r).mean())
    if response_type.endswith("perturb"):  # the robustness test's own seed keeps them reproducible
        again = ResidualGroupsTest(ds, model).run(response_type=response_type, n_clusters=3, rf_n_estimators=10,
                                                  n_repeats=3)
        np.testing.assert_array_equal(again.value["cluster_labels"], res.value["cluster_labels"])


def reference_line(chart):
    return next(x["markLine"]["data"][0]["yAxis"] for x in chart["series"] if "markLine" in x)


def bar_ids(chart):
    return [int(v) for v in chart["xAxis"][0]["data"]]


def test_weighted_scores_unweighted_residuals_and_records(reg_weighted):
    ds, model = reg_weighted
    res = ResidualGroupsTest(ds, model).run(n_clusters=3, rf_n_estimators=10, metric="MSE")
    X, y, w = ds.get_X_y_data(dataset="test")
    pred, resp = model.predict(X), np.abs(np.ravel(y) - model.predict(X))
    n = len(X)
    for c, entry in res.value["clusters"].items():
        info = entry["data_info"]
        idx, rest = info["sample_idx1"], info["sample_idx2"]
        assert idx == sorted(idx) and rest == sorted(rest) and sorted(idx + rest) == list(range(n))
        assert info["name1"] == f"Cluster-{c}" and info["name2"] == "Remaining"
        assert info["dataset1"] == info["dataset2"] == "test"
        if idx:
            assert entry["score"] == pytest.approx(mean_squared_error(np.ravel(y)[idx], pred[idx],
                                                                      sample_weight=w[idx]))
            assert entry["residual"] == pytest.approx(resp[idx].mean())
    info = res.value["clusters"][0]["data_info"]
    drift = ds.data_drift_test(**info)
    assert drift.key == "data_drift_test"
    # the reference line is the weighted mean response, the bars the unweighted cluster means
    assert reference_line(res.options["cluster_residual"]) == pytest.approx(np.average(resp, weights=w))
    assert reference_line(res.options["cluster_performance"]) == pytest.approx(
        mean_squared_error(np.ravel(y), pred, sample_weight=w))


def test_empty_clusters_and_the_orders_of_table_and_charts(reg):
    ds, model = reg
    # one tree of depth one has two leaves: at most two clusters hold rows
    res = ResidualGroupsTest(ds, model).run(n_clusters=5, rf_n_estimators=1, rf_max_depth=1)
    clusters = res.value["clusters"]
    assert list(clusters) == list(range(5))
    empty = [c for c, e in clusters.items() if e["size"] == 0]
    full = [c for c, e in clusters.items() if e["size"] > 0]
    assert len(empty) >= 3
    for c in empty:
        e = clusters[c]
        assert np.isnan(e["score"]) and np.isnan(e["residual"]) and e["data_info"]["sample_idx1"] == []
    table = res.table
    assert table["Size"].dtype == float
    # largest response first, NaN last, ties (the NaN rows) by ascending id
    assert list(table.index) == sorted(full, key=lambda c: -clusters[c]["residual"]) + sorted(empty)
    # the reversed order: NaN bars first, tied ones by descending id; MSE's sign is
    # negative, so the performance order is reversed too
    ids = list(table.index)
    ascending = [ids[p] for p in np.argsort(table["abs_residual"].to_numpy(), kind="stable")]
    assert bar_ids(res.options["cluster_residual"]) == ascending[::-1]
    assert bar_ids(res.options["cluster_residual"])[:len(empty)] == sorted(empty, reverse=True)
    by_score = [ids[p] for p in np.argsort(table["MSE"].to_numpy(), kind="stable")]
    assert bar_ids(res.options["cluster_performance"]) == by_score[::-1]
    assert "Cluster Residual" in repr(res.options["cluster_residual"])


def test_classification_default_metric_and_sign(clf):
    ds, model = clf
    res = ResidualGroupsTest(ds, model).run(n_clusters=3, rf_n_estimators=10)
    assert list(res.table.columns) == ["AUC", "Size", "abs_residual"] and res.inputs["metric"] is None
    assert res.inputs["alpha"] == 0.1 and list(res.inputs) == sorted(res.inputs)


def test_sample_boundary_and_seeding(reg):
    ds, model = reg
    n = len(ds.get_X_y_data(dataset="test")[0])
    np.random.seed(11)
    state = np.random.get_state()[1].copy()
    ResidualGroupsTest(ds, model).run(n_clusters=2, rf_n_estimators=5, sample_size=n)
    assert np.array_equal(np.random.get_state()[1], state)
    ResidualGroupsTest(ds, model).run(n_clusters=2, rf_n_estimators=5, sample_size=n - 1, random_state=4)
    after = np.random.get_state()[1].copy()
    np.random.seed(4)
    np.random.choice(n, n - 1, replace=False)
    assert np.array_equal(np.random.get_state()[1], after)
    a = ResidualGroupsTest(ds, model).run(n_clusters=3, rf_n_estimators=5, sample_size=50, random_state=4)
    b = ResidualGroupsTest(ds, model).run(n_clusters=3, rf_n_estimators=5, sample_size=50, random_state=4)
    np.testing.assert_array_equal(a.value["cluster_labels"], b.value["cluster_labels"])


@pytest.mark.parametrize("kwargs, error, match", [
    ({"n_clusters": True}, TypeError, "n_clusters"),
    ({"sample_size": 20.0}, TypeError, "sample_size"),
    ({"dataset": None}, TypeError, "dataset"),
    ({"metric": 1}, TypeError, "metric"),
    ({"alpha": "x"}, TypeError, None),
    ({"response_type": "Abs_Residual"}, ValueError, "response_type"),
    ({"cluster_method": "kmeans"}, ValueError, "method"),
    ({"n_clusters": -1}, ValueError, "n_clusters"),
    ({"n_clusters": 10_000}, ValueError, "number of medoids"),
    ({"dataset": "nowhere"}, Exception, None),
])
def test_refusals_leave_dataset_and_model(reg, kit, kwargs, error, match):
    ds, model = reg
    before = kit.snapshot(ds)
    with pytest.raises(error, match=match):
        ResidualGroupsTest(ds, model).run(rf_n_estimators=5, **kwargs)
    kit.unchanged(ds, before)


def test_through_the_suite_registers_and_reloads(reg):
    ds, model = reg
    ts = tarsic.TestSuite(dataset=ds, model=model)
    res = ts.diagnose_residual_groups(n_clusters=3, rf_n_estimators=10)
    assert res.plot(popup=False) is not None
    ts.register("groups", res)
    back = ts.load_registered_test("groups")
    assert back["key"] == "diagnose_residual_groups"
