import numpy as np
import pandas as pd
import pytest

from tarsic.testsuite.utils.slicing_utils import get_slicing_bins, segment_means
from tarsic.utils.constants import CATEGORICAL, MIXED, NUMERICAL

RNG = np.random.default_rng(7)


def _column(kind, n=500):
    rng = np.random.default_rng(abs(hash(kind)) % 2**32)
    if kind == "normal":
        return rng.normal(size=n)
    if kind == "with_nan_inf":
        x = rng.normal(loc=3.0, size=n)
        x[::7] = np.nan
        x[3] = np.inf
        x[5] = -np.inf
        return x
    if kind == "large_offset":
        return 1e6 + rng.uniform(size=n) * 1e-3
    if kind == "ties":
        return rng.integers(0, 4, size=n).astype(float)
    if kind == "skewed":
        return rng.exponential(size=n) ** 3
    if kind == "tiny":
        return np.array([2.5, -1.0, 7.25])
    raise KeyError(kind)


def _bins(x, **kw):
    return get_slicing_bins(X=x.reshape(-1, 1), feature_names=["f"], feature_types=[NUMERICAL], **kw)


COLUMNS = ["normal", "with_nan_inf", "large_offset", "ties", "skewed", "tiny"]


@pytest.mark.parametrize("kind", COLUMNS)
@pytest.mark.parametrize("bins", [1, 3, 10, 7])
def test_uniform_edges_are_numpys_linspace_of_finite_range(kind, bins):
    x = _column(kind)
    finite = x[np.isfinite(x)]
    edges = _bins(x, method="uniform", bins=bins)[0]["f"]
    expected = np.linspace(finite.min(), finite.max(), bins + 1)
    assert edges.dtype == np.float64
    np.testing.assert_array_equal(edges, expected)


@pytest.mark.parametrize("kind", COLUMNS)
@pytest.mark.parametrize("bins", [1, 4, 10, 13])
def test_quantile_edges_are_numpys_distinct_quantiles(kind, bins):
    x = _column(kind)
    finite = x[np.isfinite(x)]
    edges = _bins(x, method="quantile", bins=bins)[0]["f"]
    expected = np.unique(np.quantile(finite, np.linspace(0, 1, bins + 1)))
    np.testing.assert_array_equal(edges, expected)


def test_quantile_ties_collapse_to_fewer_bins():
    x = np.array([0.0] * 95 + [1.0] * 5)
    edges = _bins(x, method="quantile", bins=10)[0]["f"]
    np.testing.assert_array_equal(edges, [0.0, 1.0])


@pytest.mark.parametrize("method", ["uniform", "quantile"])
@pytest.mark.parametrize(
    "x, expected",
    [
        (np.array([4.0, 4.0, np.nan, 4.0]), [4.0, 4.0]),
        (np.array([np.nan, np.inf, -np.inf]), [np.nan, np.nan]),
    ],
    ids=["constant", "no_finite_value"],
)
def test_degenerate_columns_give_one_segment(method, x, expected):
    bins, counts = _bins(x, method=method, bins=10)
    np.testing.assert_array_equal(bins["f"], expected)
    assert counts["f"].tolist() == [len(x)]


@pytest.mark.parametrize("kind", ["with_nan_inf", "normal", "ties"])
def test_counts_follow_numpy_digitize_on_inner_edges(kind):
    x = _column(kind)
    bins, counts = _bins(x, method="quantile", bins=5)
    edges = bins["f"]
    expected = np.bincount(np.digitize(x, edges[1:-1]), minlength=len(edges) - 1)
    assert counts["f"].tolist() == expected.tolist()
    assert counts["f"].sum() == len(x)  # NaN and values beyond the edges are counted


@pytest.mark.parametrize("threads", ["1", "4"])
@pytest.mark.parametrize("method", ["uniform", "quantile"])
def test_wide_matrix_bins_equal_numpy_per_column_for_any_thread_count(method, threads, monkeypatch):
    monkeypatch.setenv("TARSIC_NUM_THREADS", threads)
    rng = np.random.default_rng(5)
    n, p = 9001, 9
    X = rng.normal(size=(n, p))
    X[::11, 2] = np.nan
    X[:, 4] = np.round(X[:, 4])  # ties collapse quantile edges
    X[:, 6] = np.nan
    Xo = X.astype(object)
    Xo[:, 5] = np.where(X[:, 5] > 0, "up", "down")
    types = [NUMERICAL] * p
    types[5] = CATEGORICAL
    names = ["c%d" % j for j in range(p)]
    bins, counts = get_slicing_bins(X=Xo, feature_names=names, feature_types=types, method=method, bins=8)
    assert list(bins) == names and list(counts) == names
    np.testing.assert_array_equal(bins["c5"], ["down", "up"])
    for j, f in enumerate(names):
        if j == 5:
            continue
        finite = X[:, j][np.isfinite(X[:, j])]
        if finite.size == 0:
            expected = [np.nan, np.nan]
        elif method == "uniform":
            expected = np.linspace(finite.min(), finite.max(), 9)
        else:
            expected = np.unique(np.quantile(finite, np.linspace(0, 1, 9)))
        np.testing.assert_array_equal(bins[f], expected)
        if finite.size:
            ref = np.bincount(np.digitize(X[:, j], bins[f][1:-1]), minlength=len(bins[f]) - 1)
            assert counts[f].tolist() == ref.tolist()
        else:
            assert counts[f].tolist() == [n]


def test_every_column_gets_an_entry_in_order_with_categories_sorted():
    X = np.array(
        [[1.0, "b", 3], [2.0, None, 1], [np.nan, "a", 3], [4.0, "b", np.nan]],
        dtype=object,
    )
    bins, counts = get_slicing_bins(
        X=X, feature_names=["num", "text", "mix"], feature_types=[NUMERICAL, CATEGORICAL, MIXED]
    )
    assert list(bins) == ["num", "text", "mix"]
    np.testing.assert_array_equal(bins["num"], np.linspace(1.0, 4.0, 11))
    assert isinstance(bins["text"], np.ndarray) and bins["text"].tolist() == ["a", "b"]
    assert bins["mix"].tolist() == [1, 3]
    assert counts["text"].tolist() == [1, 2]
    assert counts["mix"].tolist() == [1, 2]


def test_numeric_categorical_column_drops_nan():
    X = np.array([[2.0], [np.nan], [1.0], [2.0]])
    bins, counts = get_slicing_bins(X=X, feature_names=["c"], feature_types=[CATEGORICAL])
    assert bins["c"].tolist() == [1.0, 2.0]
    assert counts["c"].tolist() == [1, 2]


def test_precompute_uses_given_edges_and_fills_the_rest():
    X = np.column_stack([np.arange(20.0), np.arange(20.0) * 2, np.arange(20) % 3])
    given = {"a": [0, 5, 19]}
    bins = get_slicing_bins(
        X=X, feature_names=["a", "b", "c"], feature_types=[NUMERICAL, NUMERICAL, CATEGORICAL],
        method="precompute", bins=given,
    )[0]
    np.testing.assert_array_equal(bins["a"], [0.0, 5.0, 19.0])
    np.testing.assert_array_equal(bins["b"], np.linspace(0.0, 38.0, 11))
    assert bins["c"].tolist() == [0.0, 1.0, 2.0]


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"method": "kmeans"}, ValueError, "Binning method kmeans is not supported."),
        ({"method": 3}, TypeError, "Argument 'method' has incorrect type"),
        ({"bins": 2.0}, TypeError, "Argument 'bins' has incorrect type"),
        ({"bins": True}, TypeError, "Argument 'bins' has incorrect type"),
        ({"bins": None}, TypeError, "Argument 'bins' has incorrect type"),
        ({"bins": np.int64(5)}, TypeError, "Argument 'bins' has incorrect type"),
        ({"method": "precompute", "bins": 5}, TypeError, "Argument 'bins' has incorrect type"),
        ({"bins": 0}, ValueError, "Argument 'bins' must be an integer from 1 to 10000, got 0."),
        ({"bins": 10**9}, ValueError, "Argument 'bins' must be an integer from 1 to 10000"),
        ({"bins": {"a": -2}}, TypeError, "Argument 'bins': a mapping of features to bin edges needs method='precompute'"),
        ({"feature_names": ["only_one"]}, ValueError, "feature_names has 1 names for 2 columns"),
    ],
)
def test_bad_arguments_are_refused(kwargs, error, message):
    X = np.zeros((4, 2))
    kw = {"feature_names": ["a", "b"], "feature_types": [NUMERICAL, NUMERICAL]}
    kw.update(kwargs)
    with pytest.raises(error, match=message.replace("(", r"\(")):
        get_slicing_bins(X=X, **kw)


def test_unordered_precomputed_edges_fail_like_numpy():
    with pytest.raises(ValueError, match="monotonically increasing or decreasing"):
        get_slicing_bins(X=np.zeros((3, 1)), feature_names=["a"], feature_types=[NUMERICAL],
                         method="precompute", bins={"a": [0, 2, 1]})


def test_auto_xgb1_finds_the_steps_of_the_residuals():
    rng = np.random.default_rng(3)
    x = rng.uniform(0, 1, size=3000)
    residuals = np.where(x < 0.3, 0.0, np.where(x < 0.7, 5.0, -4.0)) + rng.normal(scale=0.05, size=x.size)
    edges = get_slicing_bins(
        X=x.reshape(-1, 1), residuals=residuals, feature_names=["x"], feature_types=[NUMERICAL],
        method="auto-xgb1", bins=3, n_estimators=20,
    )[0]["x"]
    assert len(edges) == 4
    assert edges[0] == x.min() and edges[-1] == x.max()
    np.testing.assert_allclose(edges[1:3], [0.3, 0.7], atol=0.02)


def test_auto_xgb1_fits_one_single_threaded_booster_per_numerical_column(monkeypatch):
    # xgboost's own thread pool beside ours stalled the fairness panel for minutes
    import xgboost
    made = []
    real = xgboost.XGBRegressor.fit

    def fit(self, *args, **kwargs):
        made.append(self.get_params())
        return real(self, *args, **kwargs)

    monkeypatch.setattr(xgboost.XGBRegressor, "fit", fit)
    rng = np.random.default_rng(0)
    X = np.column_stack([rng.uniform(size=300), rng.integers(0, 3, size=300), rng.normal(size=300)])
    get_slicing_bins(X=X, residuals=rng.normal(size=300), feature_names=["a", "c", "b"],
                     feature_types=[NUMERICAL, CATEGORICAL, NUMERICAL], method="auto-xgb1", bins=4,
                     n_estimators=15)
    assert [(p["n_estimators"], p["max_depth"], p["n_jobs"]) for p in made] == [(15, 1, 1)] * 2


def test_auto_xgb1_fits_and_reads_its_trees_on_one_openmp_thread_and_the_pool_comes_back(monkeypatch):
    # xgboost's data and dump steps run on its OpenMP pool whatever n_jobs says: left at every
    # core, its busy-waiting threads on a loaded machine took minutes
    import xgboost
    from threadpoolctl import ThreadpoolController, threadpool_limits

    def pool():
        return {lib.num_threads for lib in ThreadpoolController().select(user_api="openmp").lib_controllers}

    seen = []
    real_fit, real_booster = xgboost.XGBRegressor.fit, xgboost.XGBRegressor.get_booster

    def fit(self, *args, **kwargs):
        seen.append(("fit", pool()))
        return real_fit(self, *args, **kwargs)

    def get_booster(self):
        seen.append(("trees", pool()))
        return real_booster(self)

    monkeypatch.setattr(xgboost.XGBRegressor, "fit", fit)
    monkeypatch.setattr(xgboost.XGBRegressor, "get_booster", get_booster)
    rng = np.random.default_rng(1)
    x = rng.uniform(size=400)
    with threadpool_limits(limits=2, user_api="openmp"):
        if not pool() - {1}:
            pytest.skip("no OpenMP pool above one thread to hold")
        before = pool()
        get_slicing_bins(X=x.reshape(-1, 1), residuals=(x > 0.5) + rng.normal(scale=0.1, size=x.size),
                         feature_names=["x"], feature_types=[NUMERICAL], method="auto-xgb1", bins=3,
                         n_estimators=5)
        after = pool()
    assert {step for step, _ in seen} == {"fit", "trees"} and all(threads == {1} for _, threads in seen), seen
    assert after == before


def test_auto_xgb1_without_residuals_is_quantile():
    x = _column("skewed")
    a = _bins(x, method="auto-xgb1", bins=6)[0]["f"]
    b = _bins(x, method="quantile", bins=6)[0]["f"]
    np.testing.assert_array_equal(a, b)


# ------------------------------------------------------------------ segment means


@pytest.fixture
def scored_table():
    rng = np.random.default_rng(11)
    n = 2000
    X = np.column_stack([rng.normal(size=n), rng.integers(0, 3, size=n).astype(float), rng.uniform(size=n)])
    X[::17, 0] = np.nan
    y = rng.normal(size=n)
    p = y + rng.normal(size=n)
    values = np.column_stack([np.abs(y - p), (np.sign(y) == np.sign(p)).astype(float)])
    names = ["a", "c", "u"]
    types = [NUMERICAL, CATEGORICAL, NUMERICAL]
    bins = get_slicing_bins(X=X, feature_names=names, feature_types=types, bins=4)[0]
    return X, values, names, types, bins


def _codes(X, bins, names, types, name):
    j = names.index(name)
    if types[j] == CATEGORICAL:
        return pd.Series(X[:, j]).map({v: i for i, v in enumerate(bins[name])}).to_numpy()
    return np.digitize(X[:, j], bins[name][1:-1])


@pytest.mark.parametrize("weighted", [False, True])
def test_segment_means_match_pandas_groupby(scored_table, weighted):
    X, values, names, types, bins = scored_table
    w = np.random.default_rng(1).uniform(0.5, 2.0, size=len(X)) if weighted else None
    one, two = segment_means(
        X=X, values=values, bins_dict=bins, feature_names=names, feature_types=types,
        pairs=[("a", "c")], sample_weight=w,
    )
    ww = np.ones(len(X)) if w is None else w
    df = pd.DataFrame({"v0": values[:, 0] * ww, "v1": values[:, 1] * ww, "w": ww})
    for name in names:
        counts, means = one[name]
        g = df.groupby(_codes(X, bins, names, types, name))
        k = len(counts)
        ref = g.sum().reindex(range(k))
        np.testing.assert_array_equal(counts, g.size().reindex(range(k), fill_value=0).to_numpy())
        np.testing.assert_allclose(means[:, 0], ref["v0"] / ref["w"], rtol=1e-12)
        np.testing.assert_allclose(means[:, 1], ref["v1"] / ref["w"], rtol=1e-12)
    counts, means = two[("a", "c")]
    c1, c2 = _codes(X, bins, names, types, "a"), _codes(X, bins, names, types, "c")
    g = df.groupby([c1, c2]).sum()
    for (i, j), r in g.iterrows():
        assert means[int(i), int(j), 0] == pytest.approx(r["v0"] / r["w"], rel=1e-12)
    assert counts.sum() == len(X)


def test_segment_means_empty_segment_is_nan():
    X = np.array([[0.0], [0.1], [3.0]])
    one, _ = segment_means(X=X, values=np.array([1.0, 3.0, 5.0]), bins_dict={"f": [0, 1, 2, 3]},
                           feature_names=["f"])
    counts, means = one["f"]
    assert counts.tolist() == [2, 0, 1]
    assert means[0, 0] == 2.0 and np.isnan(means[1, 0]) and means[2, 0] == 5.0


@pytest.mark.parametrize(
    "edges",
    [[0, 1, 1, 2, 3], list(np.linspace(-2, 2, 17)), list(np.linspace(-2, 2, 40)), [5, 6]],
    ids=["tied_inner_edges", "fifteen_inner_edges", "many_edges", "one_segment"],
)
def test_segment_means_cut_rows_like_digitize(edges):
    x = np.array([-np.inf, -3, 0, 1, 1, 1.5, 2, 2.99, 3, 9, np.inf, np.nan] * 3)
    one, _ = segment_means(X=x.reshape(-1, 1), values=np.ones_like(x), bins_dict={"f": edges}, feature_names=["f"])
    expected = np.bincount(np.digitize(x, np.asarray(edges, float)[1:-1]), minlength=len(edges) - 1)
    assert one["f"][0].tolist() == expected.tolist()


@pytest.mark.parametrize("n", [7, 8, 13, 300])
def test_segment_means_put_every_row_in_its_own_segment(n):
    # one row per segment, the row's position as its value: a row sent to a
    # neighbour's segment shows as a wrong mean, not only as a wrong count
    rng = np.random.default_rng(n)
    x = rng.permutation(n - 2).astype(float) + 0.5
    x = np.concatenate([x, [np.inf, np.nan]])
    order = rng.permutation(n)
    x = x[order]
    edges = np.arange(n, dtype=float)  # n - 1 segments: the last holds +inf and NaN
    one, _ = segment_means(X=x.reshape(-1, 1), values=np.arange(n, dtype=float), bins_dict={"f": edges},
                           feature_names=["f"])
    counts, means = one["f"]
    codes = np.digitize(x, edges[1:-1])
    expected = np.bincount(codes, weights=np.arange(n), minlength=n - 1) / np.bincount(codes, minlength=n - 1)
    assert counts.tolist() == np.bincount(codes, minlength=n - 1).tolist()
    np.testing.assert_array_equal(means[:, 0], expected)
