"""The summary statistics: per-column records and the overview of a split."""
import numpy as np
import pandas as pd
import pytest

from tarsic.data.utils.statistics import analyze_categorical, analyze_mixed, analyze_numerical, analyze_overview

NUMERIC_FIELDS = ["name", "type", "missing", "inf", "unique", "mean", "std", "min", "25%", "median", "75%", "max"]


def numeric_column(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.lognormal(size=n) * 1e3 + 7
    x[rng.choice(n, n // 10, replace=False)] = np.nan
    x[rng.choice(n, 3, replace=False)] = [np.inf, -np.inf, np.inf]
    return x


@pytest.mark.parametrize("n, seed", [(1, 0), (2, 1), (5, 2), (1001, 3), (20000, 4)])
@pytest.mark.parametrize("as_object", [False, True])
def test_numerical_agrees_with_pandas_describe(n, seed, as_object):
    x = numeric_column(n, seed) if n > 5 else np.arange(n, dtype=float) * 1.5 - 2
    data = x.astype(object) if as_object else x
    r = analyze_numerical(name="x", data=data)
    assert list(r) == NUMERIC_FIELDS and r["name"] == "x" and r["type"] == "numerical"
    finite = pd.Series(x[np.isfinite(x)])
    d = finite.describe()
    expected = {"mean": d["mean"], "std": d["std"], "min": d["min"], "25%": d["25%"], "median": d["50%"],
                "75%": d["75%"], "max": d["max"]}
    for key, value in expected.items():
        np.testing.assert_allclose(r[key], value, rtol=1e-12, atol=0, equal_nan=True, err_msg=key)
    assert r["missing"] == int(np.isnan(x).sum()) and r["inf"] == int(np.isinf(x).sum())
    assert r["unique"] == pd.Series(x).nunique()
    assert all(type(r[k]) is int for k in ("missing", "inf", "unique"))
    assert all(type(r[k]) is float for k in expected)


@pytest.mark.parametrize("values, unique", [
    ([np.nan, np.nan], 0),
    ([np.inf, -np.inf, np.nan], 2),
    ([0.0, -0.0, None, 1.0], 2),  # -0.0 is 0.0, None is missing
])
def test_numerical_without_finite_values_or_with_signed_zero(values, unique):
    r = analyze_numerical(name="z", data=np.array(values, dtype=object))
    assert r["unique"] == unique
    if not np.isfinite(np.array(values, dtype=float)).any():
        assert all(np.isnan(r[k]) for k in ("mean", "std", "min", "25%", "median", "75%", "max"))


def test_categorical_record_tops_and_shares():
    data = np.array(["b", "a", "b", None, "c", "a", "c", "d", np.nan], dtype=object)
    r = analyze_categorical(name="c", data=data)
    assert list(r) == ["name", "type", "missing", "unique", "top1", "top1-counts", "top2", "top2-counts", "top3",
                       "top3-counts", "categories", "counts", "percentage"]
    # ties go to the category seen first
    assert (r["top1"], r["top1-counts"], r["top2"], r["top3"]) == ("b", 2, "a", "c")
    assert r["missing"] == 2 and r["unique"] == 4
    assert r["categories"] == ["b", "a", "c", "d"] and r["counts"] == [2, 2, 2, 1]
    assert r["percentage"] == [28.57, 28.57, 28.57, 14.29]
    vc = pd.Series(data).value_counts()
    assert dict(zip(r["categories"], r["counts"])) == vc.to_dict()


def test_categorical_with_fewer_than_three_categories_keeps_the_keys():
    r = analyze_categorical(name="c", data=np.array([1, 1, 2], dtype=object))
    assert (r["top1"], r["top2"], r["top3"], r["top3-counts"]) == (1, 2, None, None)
    assert type(r["top1"]) is int


def test_mixed_record_splits_numbers_and_texts():
    data = np.array([1.0, "a", 2, "b", "a", None, np.inf, "3.5"], dtype=object)
    r = analyze_mixed(name="m", data=data)
    assert list(r) == NUMERIC_FIELDS + ["categories", "counts", "percentage"] and r["type"] == "mixed"
    assert r["missing"] == 1 and r["inf"] == 1
    numbers = pd.Series([1.0, 2.0, 3.5])
    assert r["mean"] == pytest.approx(numbers.mean(), rel=1e-12) and r["max"] == 3.5
    assert r["categories"] == ["a", "b"] and r["counts"] == [2, 1]
    assert r["percentage"] == [28.57, 14.29]
    assert r["unique"] == 6  # 1, 2, inf, 3.5, "a", "b"


def test_overview_counts_and_duplicated_rows():
    df = pd.DataFrame({"x": [1.0, 1.0, np.nan, np.nan, 2.0, -0.0, 0.0],
                       "c": ["a", "a", None, None, "b", "z", "z"],
                       "m": [1, 1, "q", "q", "q", 5, 5]})
    data = df.to_numpy(dtype=object)
    o = analyze_overview(data, feature_types=["numerical", "categorical", "mixed"])
    assert list(o) == ["n_samples", "n_features", "numerical", "categorical", "mixed", "missing_cells",
                       "missing_percent", "duplicated_rows"]
    assert (o["numerical"], o["categorical"], o["mixed"]) == (1, 1, 1)
    assert o["n_samples"] == 7 and o["n_features"] == 3
    assert o["missing_cells"] == int(df.isna().sum().sum()) == 4
    assert o["missing_percent"] == round(400 / 21, 2)
    assert o["duplicated_rows"] == int(df.duplicated().sum()) == 3


def test_overview_duplicates_agree_with_pandas_on_a_larger_table():
    rng = np.random.default_rng(0)
    df = pd.DataFrame({"a": rng.integers(0, 3, 5000).astype(float), "b": rng.choice(list("xyz"), 5000),
                       "c": rng.integers(0, 4, 5000).astype(float)})
    df.loc[::97, "a"] = np.nan
    o = analyze_overview(df.to_numpy(dtype=object), feature_types=["numerical", "categorical", "numerical"])
    assert o["duplicated_rows"] == int(df.duplicated().sum())


def test_overview_rejects_a_type_list_of_another_length():
    with pytest.raises(ValueError, match="feature_types"):
        analyze_overview(np.zeros((3, 2)), feature_types=["numerical"])


def test_object_cells_of_every_kind_read_as_pandas_reads_them():
    num = np.array([1, np.int64(2), 3.5, None, pd.NA, np.float32(4.0), True], dtype=object)
    r = analyze_numerical(name="n", data=num)
    expected = pd.to_numeric(pd.Series(num), errors="coerce").astype(float)
    assert r["missing"] == 2 and r["mean"] == pytest.approx(expected.mean(), rel=1e-12)
    texts = np.array(["1.5", "2", None], dtype=object)  # numeric texts fall back to numpy's conversion
    assert analyze_numerical(name="t", data=texts)["max"] == 2.0
    cat = np.array([1, 1.0, True, "1", pd.NaT, 2], dtype=object)
    c = analyze_categorical(name="c", data=cat)
    assert c["missing"] == 1 and c["counts"] == pd.Series(cat).value_counts().tolist()


def test_mixed_texts_that_read_as_numbers_count_as_numbers():
    data = np.array(["1e3", " x", "-inf", "nan", np.int64(4), 2.0], dtype=object)
    r = analyze_mixed(name="m", data=data)
    assert r["inf"] == 1 and r["max"] == 1000.0 and r["min"] == 2.0
    assert r["categories"] == [" x", "nan"]
