import numpy as np
import pandas as pd
import pytest

from tarsic.data.utils.checks import check_duplicate, check_inf, check_nan, check_type, is_numeric
from tarsic.utils.constants import CATEGORICAL, MIXED, NUMERICAL


@pytest.mark.parametrize("values, dtype, expected, mixed", [
    (["1", "2", "3"], object, CATEGORICAL, None),
    ([str(i) for i in range(8)], object, NUMERICAL, None),
    ([0, 1, 1, 0], None, CATEGORICAL, None),
    ([0.0, 1.0, np.nan, 1.0, 0.0], None, NUMERICAL, None),
    ([1, 2, 3, 4, 5], None, CATEGORICAL, None),
    ([1, 2, 3, 4, 5, 6], None, NUMERICAL, None),
    (["1", "1.0", "2", "3", "4", "5"], object, NUMERICAL, None),  # counted unconverted: 6 distinct
    (["a", 1, 2, "b", "a"], object, MIXED, ["a", "b"]),
    (["a", None, "b"], object, CATEGORICAL, None),
    (["1", None, "2"], object, MIXED, None),
    ([None, None], object, CATEGORICAL, None),
    ([True, False, True], None, CATEGORICAL, None),
    (np.arange(100, dtype=np.int32), None, NUMERICAL, None),
    (np.arange(100, dtype=np.float16), None, NUMERICAL, None),  # half floats: no in-place fast path
    (np.array([1.0, 2.0, 1.0], dtype=np.float16), None, CATEGORICAL, None),
    (np.r_[np.arange(10.0), np.inf], None, NUMERICAL, None),
    (pd.array([1, None, 2], dtype="Int64"), None, NUMERICAL, None),
    # pandas' string dtype, as pandas 3 reads every text column
    (["a", "b", "a"], "string", CATEGORICAL, None),
    (["a", None, "b"], "string", CATEGORICAL, None),
    (["a", "1", "2", "b"], "string", MIXED, ["a", "b"]),
    (["1", "2", "3"], "string", CATEGORICAL, None),
    # text columns are typed from their distinct values: the same rule as cell by cell
    (["nan", "1", "2"], "string", MIXED, None),  # the text 'nan' reads as a missing number
    (["nan", "nan"], object, CATEGORICAL, None),
    ([1.0, True, 1, None], object, MIXED, None),  # equal values are one distinct value
    ([1.5, "x", np.nan, "x"], object, MIXED, ["x"]),
    (["1e400", "2"], "string", CATEGORICAL, None),
    ([b"1", b"2"], object, CATEGORICAL, None),
    ([[1], [2]], object, CATEGORICAL, None),  # unhashable cells: converted one by one
    ([pd.NA, "1"], "string", MIXED, None),
    # the text dtype pandas 3 infers (missing cells NaN)
    (["a", None, "b", "a"], "str", CATEGORICAL, None),
    (["a", "1", "2", "b"], "str", MIXED, ["a", "b"]),
    (["1", None, "2"], "str", MIXED, None),
    ([str(i) for i in range(8)], "str", NUMERICAL, None),
    (["1", "2", "3", "2", "1"], "str", CATEGORICAL, None),
    ([None, None], "str", CATEGORICAL, None),
])
@pytest.mark.parametrize("threads", ["1", "4"])  # text codes made as the table is typed, or not
def test_column_types(monkeypatch, threads, values, dtype, expected, mixed):
    monkeypatch.setenv("TARSIC_NUM_THREADS", threads)
    df = pd.DataFrame({"c": pd.Series(values, dtype=dtype)})
    types, mixed_values = check_type(df)
    assert types == [expected]
    assert mixed_values == ({} if mixed is None else {"c": mixed})


@pytest.mark.parametrize("n_distinct, max_categories, expected", [
    (3, 3, CATEGORICAL), (4, 3, NUMERICAL), (1, 0, NUMERICAL), (0, 0, CATEGORICAL), (2, -1, NUMERICAL),
    (40, 40, CATEGORICAL), (41, 40, NUMERICAL),
])
def test_max_categories_bound_is_inclusive(n_distinct, max_categories, expected):
    df = pd.DataFrame({"c": np.arange(n_distinct, dtype=float)})
    assert check_type(df, max_categories=max_categories)[0] == [expected]


def test_mixed_columns_listed_in_column_order():
    df = pd.DataFrame({"m2": ["x", 1, "y"], "n": [1.0, 2.0, 3.0], "m1": [2, "z", "z"]})
    types, mixed = check_type(df)
    assert types == [MIXED, CATEGORICAL, MIXED]
    assert list(mixed.items()) == [("m2", ["x", "y"]), ("m1", ["z"])]


@pytest.mark.parametrize("bad", [True, np.int64(5), 5.0, None])
def test_max_categories_type(bad):
    with pytest.raises(TypeError, match="'max_categories'"):
        check_type(pd.DataFrame({"a": [1]}), max_categories=bad)


def test_empty_frames_and_non_frames():
    types, mixed = check_type(pd.DataFrame({"a": [], "b": []}))
    assert types == [CATEGORICAL, CATEGORICAL] and mixed == {}
    assert check_type(pd.DataFrame()) == ([], {})
    with pytest.raises(AttributeError):
        check_type(np.zeros((2, 2)))


@pytest.mark.parametrize("value, expected", [("3.5", True), (" 7 ", True), ("inf", True), ("abc", False),
                                             (3, True), ("", False)])
def test_is_numeric(value, expected):
    assert is_numeric(value) is expected


def test_is_numeric_propagates_other_errors():
    with pytest.raises(TypeError):
        is_numeric(None)
    with pytest.raises(TypeError):
        check_type(pd.DataFrame({"a": [[1], "x", 2]}))


def test_cell_masks():
    assert check_nan([1, None, 3]).tolist() == [[False], [True], [False]]
    inf = check_inf([[1.0, np.inf], [-np.inf, 2.0], ["inf", 0.0]])
    assert inf.tolist() == [[False, True], [True, False], [False, False]]


def test_duplicates_keep_every_occurrence():
    dup = check_duplicate([(1, 2), (3, 4), (1, 2)])
    assert dup.index.tolist() == [0, 2] and dup.values.tolist() == [[1, 2], [1, 2]]
    none = check_duplicate(pd.DataFrame({"a": [1, 2]}))
    assert none.empty and list(none.columns) == ["a"]
