import numpy as np
import pandas as pd
import pytest
from scipy.spatial.distance import cdist

from tarsic.data.outlier_detection.cluster_lof import ODClusterLof
from tarsic.data.outlier_detection.iso_forest import ODIsoForest
from tarsic.data.outlier_detection.pca import ODPCA
from tarsic.data.studio_data_set import StudioDataSet
from tarsic.data.utils.preprocess import preprocess_data


@pytest.fixture(scope="module")
def ds():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(100, 3))
    X[7] = [9.0, -9.0, 9.0]                                           # one row far from all others
    df = pd.DataFrame(X, columns=["a", "b", "c"])
    df["k"] = ["u", "v", "w", "u"] * 25
    df["y"] = rng.normal(size=100)
    d = StudioDataSet(name="planted")
    d.load_dataframe(df)
    d.set_target("y")
    return d


DETECTORS = [
    (ODIsoForest, "detect_outlier_iso_forest", "data_outlier_isoforest", {}),
    (ODClusterLof, "detect_outlier_cluster_lof", "data_outlier_cluster_lof", {"n_clusters": 3}),
    (ODPCA, "detect_outlier_pca", "data_outlier_pca", {}),
]


@pytest.mark.parametrize("cls, method, key, kwargs", DETECTORS)
def test_planted_outlier_and_score_function(ds, cls, method, key, kwargs):
    r = getattr(ds, method)(**kwargs)
    assert r.key == key and r.data == "planted" and r.model is None and r.value is None
    assert list(r.table) == ["outliers", "non-outliers"]
    out, rest = r.table["outliers"], r.table["non-outliers"]
    assert out.index.tolist() == [7] and out.columns.tolist() == ds.feature_names
    assert rest.index.tolist() == [i for i in range(100) if i != 7]
    X = ds.get_X_y_data()[0]
    assert out.iloc[0].tolist() == list(X[7])                        # raw rows, not encoded
    scores = r.func(X)
    assert r.func.__name__ == "decision_function" and scores.shape == (100,) and scores.argmax() == 7
    np.testing.assert_array_equal(scores, r.func(X))                 # refits nothing
    assert r.func(X[:1]).shape == (1,)
    assert r.options["yAxis"][0]["axisLine"] == {"show": False}
    assert list(r.inputs) == sorted(r.inputs) and r.inputs["threshold"] == 0.99


@pytest.mark.parametrize("cls, kwargs, name", [
    (ODIsoForest, {"n_estimators": True}, "n_estimators"),
    (ODIsoForest, {"n_estimators": np.int64(3)}, "n_estimators"),
    (ODIsoForest, {"dataset": None}, "dataset"),
    (ODClusterLof, {"random_state": None}, "random_state"),
    (ODClusterLof, {"n_clusters": True, "method": 1}, "method"),   # checked in argument order
    (ODPCA, {"random_state": 1.0}, "random_state"),
])
def test_argument_types_before_reading(monkeypatch, ds, cls, kwargs, name):
    det = cls(ds)
    monkeypatch.setattr(type(ds), "get_X_y_data", lambda *a, **k: pytest.fail("read before the checks"))
    with pytest.raises(TypeError, match="'%s'" % name):
        det.run(**kwargs)
    with pytest.raises(TypeError):                                  # floats are converted first
        det.run(threshold="high", dataset=None)


def test_inputs_hold_converted_floats(ds):
    r = ODClusterLof(ds).run(threshold=1, cluster_threshold=0, n_clusters=2)
    assert r.inputs == {"cluster_threshold": 0.0, "dataset": "main", "method": "kmeans", "n_clusters": 2,
                        "random_state": 0, "threshold": 1.0, "use_weights": False}
    assert type(r.inputs["threshold"]) is float and r.table["outliers"].empty
    assert r.table["outliers"].columns.tolist() == ds.feature_names


@pytest.mark.parametrize("scores, threshold, outliers", [
    (np.arange(100.0), 0.99, [99]),                                  # cut 98.01
    (np.arange(1000.0), 0.99, list(range(990, 1000))),              # cut 989.01
    (np.arange(100.0), 1.0, []),
    (np.r_[0.0, 0.0, np.arange(2.0, 100.0)], 0.0, list(range(2, 100))),  # ties at the lowest stay
    (np.full(100, 3.5), 0.99, []),
    (np.array([0.1, 0.7, 0.2, 0.4] * 25), 0.37, None),             # membership as numpy's linear quantile
])
def test_the_cut(monkeypatch, scores, threshold, outliers):
    n = len(scores)
    d = StudioDataSet(name="cut")
    d.load_dataframe(pd.DataFrame({"a": np.arange(float(n)), "y": np.arange(n) % 2}))
    det = ODIsoForest(d)
    det._wrapper_func = lambda transform, model: (lambda data: scores.copy())
    r = det.run(threshold=threshold)
    if outliers is None:
        outliers = list(np.flatnonzero(scores > np.quantile(scores, threshold)))
    assert r.table["outliers"].index.tolist() == outliers
    assert len(r.table["outliers"]) + len(r.table["non-outliers"]) == n


def test_single_row_and_test_split_positions(ds):
    one = StudioDataSet()
    one.load_dataframe(pd.DataFrame({"a": [1.0], "b": [2.0], "y": [0]}))
    for name in ("a", "b"):
        one.set_feature_type(name, "numerical")
    r = ODClusterLof(one).run(n_clusters=1, cluster_threshold=0.5)
    assert r.table["outliers"].empty and r.table["non-outliers"].index.tolist() == [0]
    split = StudioDataSet()
    split.load_dataframe(ds.data)
    split.set_random_split(test_ratio=0.3, random_state=1)
    r = ODIsoForest(split).run(dataset="test")
    n = len(split.get_X_y_data("test")[0])
    idx = sorted(r.table["outliers"].index.tolist() + r.table["non-outliers"].index.tolist())
    assert idx == list(range(n))


# ---------------------------------------------------------------- cluster scores

class Labels:
    """A fitted clustering stand-in: predicts the labels it was given."""

    def __init__(self, labels):
        self.labels = np.asarray(labels)

    def predict(self, Z):
        return self.labels[: len(Z)]


def test_cluster_scores_worked_examples():
    centers = np.array([[0.0, 0.0], [10.0, 0.0], [0.0, 3.0]])
    Z = np.array([[0.2, 0.0], [0.0, 3.0]])          # a large row 0.2 off, a small row 3.0 from centre 0
    func = ODClusterLof._wrapper_func(lambda data: np.asarray(data, dtype=float), Labels([0, 2]),
                                      np.array([2]), np.array([0, 1]), centers, np.array([50, 48, 2]), "yes")
    np.testing.assert_allclose(func(Z), [0.2 * 50, 3.0 * 2])
    plain = ODClusterLof._wrapper_func(lambda data: np.asarray(data, dtype=float), Labels([0, 2]),
                                       np.array([2]), np.array([0, 1]), centers, np.array([50, 48, 2]), False)
    np.testing.assert_allclose(plain(Z), [0.2, 3.0])


@pytest.mark.parametrize("method, share", [("kmeans", 0.1), ("kmeans", 0.0), ("gmm", 0.2)])
def test_cluster_scores_agree_with_cdist(ds, method, share):
    r = ODClusterLof(ds).run(method=method, n_clusters=4, cluster_threshold=share, use_weights=True)
    X = ds.get_X_y_data()[0]
    Z, _ = preprocess_data(X, feature_types=ds.feature_types)
    from sklearn.cluster import KMeans
    from sklearn.mixture import GaussianMixture
    model = (KMeans(n_clusters=4, random_state=0) if method == "kmeans"
             else GaussianMixture(n_components=4, random_state=0)).fit(Z)
    labels = model.predict(Z)
    centers = model.cluster_centers_ if method == "kmeans" else model.means_
    sizes = np.bincount(labels, minlength=4)
    large = np.flatnonzero(sizes / len(labels) > share)
    dist = cdist(Z, centers)
    own = dist[np.arange(len(Z)), labels]
    nearest_large = dist[:, large].min(axis=1)
    expected = np.where(np.isin(labels, large), own, nearest_large) * sizes[labels]
    np.testing.assert_allclose(r.func(X), expected, rtol=1e-12)


def test_empty_cluster_and_no_large_cluster():
    d = StudioDataSet()
    rows = np.repeat(np.array([[0.0, 0.0], [5.0, 5.0]]), 20, axis=0)   # two distinct rows, four clusters
    d.load_dataframe(pd.DataFrame({"a": rows[:, 0], "b": rows[:, 1], "y": np.arange(40) % 2}))
    captured = {}
    det = ODClusterLof(d)
    original = ODClusterLof._wrapper_func

    def spy(*args):
        captured["sizes"] = args[5]
        return original(*args)

    det._wrapper_func = spy
    r = det.run(method="gmm", n_clusters=4, cluster_threshold=0.3, use_weights=True)
    assert len(captured["sizes"]) == 4 and sorted(captured["sizes"])[:2] == [0, 0]
    assert np.isfinite(r.func(rows)).all()
    with pytest.raises(ValueError, match="No cluster is large"):
        ODClusterLof(d).run(n_clusters=2, cluster_threshold=0.5)
    with pytest.raises(ValueError, match="'GMM'"):
        ODClusterLof(d).run(method="GMM")


def test_cluster_runs_repeat_and_forest_func_is_stable(ds):
    a, b = ODClusterLof(ds).run(n_clusters=3), ODClusterLof(ds).run(n_clusters=3)
    X = ds.get_X_y_data()[0]
    np.testing.assert_array_equal(a.func(X), b.func(X))
    pd.testing.assert_frame_equal(a.table["outliers"], b.table["outliers"])
    forest = ODIsoForest(ds).run(n_estimators=20)
    np.testing.assert_array_equal(forest.func(X), forest.func(X))


def test_unseen_category_fails_in_func(ds):
    r = ODIsoForest(ds).run(n_estimators=10)
    X = ds.get_X_y_data()[0].copy()
    X[0, 3] = "never"
    with pytest.raises(ValueError):
        r.func(X)


# ---------------------------------------------------------------- principal components

@pytest.mark.parametrize("kwargs, message", [
    ({"cumulative_variance_threshold": 0.0}, "cumulative_variance_threshold"),
    ({"cumulative_variance_threshold": 1.5}, "cumulative_variance_threshold"),
    ({"method": "Mahalanobis"}, "'Mahalanobis'"),
])
def test_pca_refusals(ds, kwargs, message):
    with pytest.raises(ValueError, match=message):
        ODPCA(ds).run(**kwargs)


def test_pca_scores(ds):
    from sklearn.decomposition import PCA
    X = ds.get_X_y_data()[0]
    Z, _ = preprocess_data(X, feature_types=ds.feature_types)
    full = PCA(random_state=0).fit(Z)
    k = int(np.searchsorted(np.cumsum(full.explained_variance_ratio_), 0.8) + 1)
    pca = PCA(n_components=k, random_state=0).fit(Z)
    T = pca.transform(Z)
    r = ODPCA(ds).run(cumulative_variance_threshold=0.8)
    np.testing.assert_allclose(r.func(X), np.sqrt((T ** 2 / pca.explained_variance_).sum(axis=1)), rtol=1e-10)
    rec = ODPCA(ds).run(cumulative_variance_threshold=0.8, method="reconstruction")
    np.testing.assert_allclose(rec.func(X), np.linalg.norm(Z - pca.inverse_transform(T), axis=1), rtol=1e-10)
    sparse = ODPCA(ds).run(sparse_pca=True, alpha=0.5)
    assert sparse.table["outliers"].index.tolist() == [7]
    assert StudioDataSet.detect_outlier_pca.__doc__ == ODPCA.run.__doc__ and "mahalanobis" in ODPCA.run.__doc__
