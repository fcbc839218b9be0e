"""The association helper behind the correlation view and the correlation selector."""
import numpy as np
import pandas as pd
import pytest
from scipy import stats

from tarsic.data.utils.correlation import calculate_corr, calculate_target_corr

NUM = "numerical"
CAT = "categorical"


def table(n=300, seed=0):
    rng = np.random.default_rng(seed)
    a = rng.normal(size=n)
    b = a + rng.normal(size=n) * 0.7
    c = np.round(rng.normal(size=n), 1)  # ties
    return np.column_stack([a, b, c])


SCIPY = {"pearson": lambda x, y: stats.pearsonr(x, y).statistic,
         "spearman": lambda x, y: stats.spearmanr(x, y).statistic,
         "kendall": lambda x, y: stats.kendalltau(x, y).statistic}


@pytest.mark.parametrize("method", sorted(SCIPY))
@pytest.mark.parametrize("n", [3, 4, 17, 300])
def test_numeric_methods_agree_with_scipy(method, n):
    X = table(n)
    names = ["a", "b", "c"]
    df = calculate_corr(data=X, features=names, feature_names=names, feature_types=[NUM] * 3, method=method)
    for i in range(3):
        for j in range(3):
            expected = 1.0 if i == j else SCIPY[method](X[:, i], X[:, j])
            assert df.iloc[i, j] == pytest.approx(expected, rel=1e-12, abs=1e-14)


def test_xicor_is_the_larger_direction_of_scipys_xi():
    rng = np.random.default_rng(1)
    x = rng.normal(size=400)
    y = np.sin(3 * x) + rng.normal(size=400) * 0.1  # dependent, not monotonic
    X = np.column_stack([x, y])
    df = calculate_corr(data=X, features=["x", "y"], feature_names=["x", "y"], feature_types=[NUM, NUM],
                        method="xicor")
    expected = max(stats.chatterjeexi(x, y).statistic, stats.chatterjeexi(y, x).statistic)
    assert df.iloc[0, 1] == pytest.approx(expected, rel=1e-12) and df.iloc[0, 1] > 0.5


def test_order_labels_and_tuple_features():
    X = table()
    df = calculate_corr(data=X, features=("c", "a"), feature_names=["a", "b", "c"], feature_types=[NUM] * 3)
    assert list(df.index) == list(df.columns) == ["c", "a"]
    assert df.loc["c", "a"] == pytest.approx(stats.pearsonr(X[:, 2], X[:, 0]).statistic, rel=1e-12)


def test_default_method_is_pearson():
    X = table()
    kw = dict(data=X, features=["a", "b"], feature_names=["a", "b", "c"], feature_types=[NUM] * 3)
    assert calculate_corr(**kw).equals(calculate_corr(method="pearson", **kw))


def test_categorical_pairs_theil_u_and_correlation_ratio():
    rng = np.random.default_rng(2)
    g = rng.choice(["p", "q", "r"], 500)
    same = np.array([{"p": "x", "q": "y", "r": "y"}[v] for v in g], dtype=object)
    noise = rng.choice(["k", "l"], 500)
    value = np.array([{"p": 0.0, "q": 1.0, "r": 2.0}[v] for v in g]) + rng.normal(size=500) * 0.1
    data = np.column_stack([g, same, noise, value]).astype(object)
    names = ["g", "same", "noise", "value"]
    df = calculate_corr(data=data, features=names, feature_names=names, feature_types=[CAT, CAT, "mixed", NUM])
    # symmetric uncertainty coefficient 2 I / (H(g) + H(same))
    hg = stats.entropy(pd.Series(g).value_counts())
    hs = stats.entropy(pd.Series(same).value_counts())
    hj = stats.entropy(pd.Series(list(zip(g, same))).value_counts())
    assert df.loc["g", "same"] == pytest.approx(2 * (hg + hs - hj) / (hg + hs), rel=1e-12)
    assert df.loc["g", "noise"] < 0.02
    # correlation ratio: between-group over total sum of squares
    means = pd.Series(value).groupby(g).transform("mean")
    eta = np.sqrt(((means - value.mean()) ** 2).sum() / ((value - value.mean()) ** 2).sum())
    assert df.loc["value", "g"] == pytest.approx(eta, rel=1e-12) == df.loc["g", "value"]
    assert np.allclose(df.values, df.values.T, equal_nan=True)


def test_missing_rows_are_dropped_per_pair():
    X = table(50)
    X[:5, 0] = np.nan
    X[10:12, 1] = np.nan
    df = calculate_corr(data=X, features=["a", "b", "c"], feature_names=["a", "b", "c"], feature_types=[NUM] * 3,
                        method="spearman")
    ok = ~np.isnan(X[:, 0]) & ~np.isnan(X[:, 1])
    assert df.loc["a", "b"] == pytest.approx(stats.spearmanr(X[ok, 0], X[ok, 1]).statistic, rel=1e-12)
    ok = ~np.isnan(X[:, 0])
    assert df.loc["a", "c"] == pytest.approx(stats.spearmanr(X[ok, 0], X[ok, 2]).statistic, rel=1e-12)


@pytest.mark.parametrize("method", ["pearson", "spearman", "kendall", "xicor"])
def test_constant_or_empty_columns_give_nan_not_errors(method):
    X = table(30)
    X[:, 1] = 4.0
    X[:, 2] = np.nan
    df = calculate_corr(data=X, features=["a", "b", "c"], feature_names=["a", "b", "c"], feature_types=[NUM] * 3,
                        method=method)
    assert np.isnan(df.loc["a", "b"]) and np.isnan(df.loc["a", "c"]) and np.isnan(df.loc["b", "c"])
    assert df.loc["a", "a"] == 1.0 and df.loc["b", "b"] == 1.0


def test_unknown_method_names_the_four():
    with pytest.raises(ValueError, match="'cosine'.*'pearson', 'spearman', 'kendall' or 'xicor'"):
        calculate_corr(data=table(), features=["a"], feature_names=["a", "b", "c"], feature_types=[NUM] * 3,
                       method="cosine")


def test_a_pair_of_a_wide_table_reads_only_its_two_columns():
    # the other columns hold objects that cannot be read as numbers or hashed
    wide = np.empty((40, 6), dtype=object)
    wide[:] = [[object()] * 6 for _ in range(40)]
    wide[:, 3] = np.arange(40.0)
    wide[:, 5] = np.arange(40.0) ** 2
    names = list("abcdef")
    df = calculate_corr(data=wide, features=["d", "f"], feature_names=names, feature_types=[NUM] * 6)
    assert df.shape == (2, 2) and df.iloc[0, 1] == pytest.approx(
        stats.pearsonr(np.arange(40.0), np.arange(40.0) ** 2).statistic, rel=1e-12)


def test_repeated_feature_and_unknown_name():
    X = table()
    df = calculate_corr(data=X, features=["a", "a"], feature_names=["a", "b", "c"], feature_types=[NUM] * 3)
    assert (df.values == 1.0).all()
    with pytest.raises(ValueError):
        calculate_corr(data=X, features=["nope"], feature_names=["a", "b", "c"], feature_types=[NUM] * 3)


@pytest.mark.parametrize("scale", [1e-200, 1e-300, 1e160, 1e300])
def test_pearson_does_not_depend_on_a_column_s_scale(scale):
    # once exactly 1.0 at 1e-200 and NaN at 1e160
    X = table(200)
    expected = np.corrcoef(X[:, 0], X[:, 1])[0, 1]
    scaled = X.copy()
    scaled[:, 0] *= scale
    got = calculate_corr(data=scaled, features=["a", "b"], feature_names=["a", "b", "c"],
                         feature_types=[NUM, NUM, NUM], method="pearson")
    assert got.loc["a", "b"] == pytest.approx(expected, rel=1e-12)
    assert got.loc["a", "a"] == pytest.approx(1.0, rel=1e-12)
    assert 0.5 < expected < 0.95


def frame_with_gaps(n=400, seed=3):
    """Ties, NaN in two columns, an infinity, a constant column."""
    rng = np.random.default_rng(seed)
    a = rng.normal(size=n)
    df = pd.DataFrame({"a": a, "b": np.round(a + rng.normal(size=n), 1), "c": rng.integers(0, 4, n).astype(float),
                       "k": np.full(n, 2.0), "t": a - 0.5 * rng.normal(size=n)})
    df.loc[::7, "b"] = np.nan
    df.loc[3::11, "t"] = np.nan
    return df


@pytest.mark.parametrize("method", ["pearson", "spearman", "kendall"])
@pytest.mark.parametrize("layout", ["C", "F", "object"])
def test_matrix_agrees_with_pandas_on_gaps_ties_and_layouts(method, layout):
    df = frame_with_gaps()
    X = df.to_numpy()
    X = X.astype(object) if layout == "object" else np.asarray(X, order=layout)
    names = list(df.columns)
    got = calculate_corr(data=X, features=names, feature_names=names, feature_types=[NUM] * 5, method=method)
    expected = df.corr(method=method).to_numpy(copy=True)  # pandas 3 hands back a read-only view
    np.fill_diagonal(expected, 1.0)  # pandas gives NaN for the constant column's own entry
    np.testing.assert_allclose(got.values, expected, rtol=1e-12, atol=1e-14)


@pytest.mark.parametrize("method", ["pearson", "spearman", "kendall", "xicor"])
def test_target_correlations_are_the_matrix_column_exactly(method):
    df = frame_with_gaps()
    df["g"] = np.where(df["a"] > 0, "p", "q")
    df.loc[::13, "g"] = None
    feats = ["a", "b", "c", "k", "g"]
    types = [NUM, NUM, NUM, NUM, CAT]
    data = df[feats].to_numpy(dtype=object)
    for target, target_type in [("t", NUM), ("g", CAT)]:
        got = calculate_target_corr(data=data, features=feats, target=df[target].to_numpy(dtype=object),
                                    feature_names=feats, feature_types=types, target_type=target_type, method=method)
        joined = np.column_stack([data, df[target].to_numpy(dtype=object)])
        names = feats + ["target"]
        matrix = calculate_corr(data=joined, features=names, feature_names=names,
                                feature_types=types + [target_type], method=method)
        # bit for bit what the matrix gives the pair (feature, target)
        np.testing.assert_array_equal(got, matrix["target"].to_numpy()[:-1])


def test_target_correlations_agree_with_scipy_kendalltau():
    df = frame_with_gaps()
    ok = df["t"].notna()
    got = calculate_target_corr(data=df[["a", "c"]].to_numpy(), features=["a", "c"], target=df["t"].to_numpy(),
                                feature_names=["a", "c"], feature_types=[NUM, NUM], target_type=NUM, method="kendall")
    expected = [stats.kendalltau(df.loc[ok, f], df.loc[ok, "t"]).statistic for f in ["a", "c"]]
    np.testing.assert_allclose(got, expected, rtol=1e-12)


@pytest.mark.parametrize("kwargs, match", [
    (dict(target=np.zeros(5)), "'target'"),
    (dict(data=np.zeros(3)), "'data'"),
    (dict(method="cosine"), "'cosine'"),
])
def test_target_correlations_refuse_bad_shapes(kwargs, match):
    call = dict(data=np.zeros((4, 2)), features=["a"], target=np.zeros(4), feature_names=["a", "b"],
                feature_types=[NUM, NUM], target_type=NUM)
    call.update(kwargs)
    with pytest.raises(ValueError, match=match):
        calculate_target_corr(**call)


@pytest.mark.parametrize("scale", [1e-310, 1e-318, 1e307])
@pytest.mark.parametrize("method", ["pearson", "spearman"])
def test_extreme_scales_in_the_matrix_and_against_a_target(scale, method):
    # subnormal columns and columns near the largest double
    X = table(200)
    scaled = X.copy()
    scaled[:, 0] *= scale
    expected = calculate_corr(data=X, features=["a", "b"], feature_names=["a", "b", "c"], feature_types=[NUM] * 3,
                              method=method).loc["a", "b"]
    got = calculate_corr(data=scaled, features=["a", "b"], feature_names=["a", "b", "c"], feature_types=[NUM] * 3,
                         method=method).loc["a", "b"]
    against = calculate_target_corr(data=scaled, features=["a"], target=scaled[:, 1], feature_names=["a", "b", "c"],
                                    feature_types=[NUM] * 3, target_type=NUM, method=method)[0]
    tolerance = 1e-6 if scale < 1e-308 else 1e-12  # subnormals keep fewer digits
    assert got == pytest.approx(expected, rel=tolerance) and against == got
