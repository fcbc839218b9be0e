import numpy as np
import pandas as pd
import pytest
import tarsic

from tarsic.data.base import DataSetBase
from tarsic.utils.constants import CATEGORICAL, CLASSIFICATION, NUMERICAL, REGRESSION


def table(n=50):
    rng = np.random.default_rng(0)
    return pd.DataFrame({
        "x": rng.normal(size=n),
        "k": np.arange(n) % 3,
        "s": np.where(np.arange(n) % 2 == 0, "a", "b"),
        "w": rng.uniform(1, 2, n),
        "p": rng.uniform(0, 1, n),
        "g": np.arange(n) % 2,
        "y": (np.arange(n) % 4 == 0).astype(int),
    }, index=np.arange(100, 100 + n))


@pytest.fixture
def ds():
    d = DataSetBase()
    d.load_dataframe(table())
    return d


def test_empty_dataset():
    d = DataSetBase()
    assert d.shape == (0, 0) and d.data is None and d.get_data_list() == [] and d.name == "dataset"
    with pytest.raises(ValueError, match="^The dataset is empty.$"):
        d.get_X_y_data()


def test_load_types_and_target(ds):
    assert ds.all_feature_names == ["x", "k", "s", "w", "p", "g", "y"]
    assert ds.all_feature_types == [NUMERICAL, CATEGORICAL, CATEGORICAL, NUMERICAL, NUMERICAL, CATEGORICAL,
                                    CATEGORICAL]
    assert ds.target_feature_name == "y" and ds.target_feature_index == 6 and ds.task_type == CLASSIFICATION
    assert ds.shape == (50, 7) and ds.n_features == 6 and ds.get_data_list() == ["main"]


@pytest.mark.parametrize("write", [
    lambda t: t.__setitem__("x", 0.0),
    lambda t: t.loc.__setitem__((101, "x"), 999.0),
    lambda t: t.fillna(0.0, inplace=True),
])
def test_extra_table_is_a_copy(write):
    t = table()
    d = DataSetBase()
    d.load_dataframe(t)
    extra = t.copy()
    extra.iloc[0, 0] = np.nan
    d.set_raw_extra_data(name="extra", data=extra)
    before = d.raw_extra_data["extra"].copy()
    write(extra)
    pd.testing.assert_frame_equal(d.raw_extra_data["extra"], before)


def test_loaded_table_is_a_copy():
    t = table()
    d = DataSetBase()
    d.load_dataframe(t)
    t.iloc[0, 0] = 999.0
    assert d.raw_data.iloc[0, 0] != 999.0
    copy = d.to_df()
    copy.iloc[0, 0] = 999.0
    assert d.raw_data.iloc[0, 0] != 999.0


def test_split_rows_match_the_table(ds):
    ds.set_random_split(test_ratio=0.2, random_state=3)
    assert ds.get_data_list() == ["main", "train", "test"]
    raw = ds.raw_data
    train, test = ds.schema.raw_train_idx, ds.schema.raw_test_idx
    assert len(test) == 10 and len(train) == 40 and not set(train) & set(test)
    ds.set_inactive_features(["s"])
    X, y, w = ds.get_X_y_data("test")
    assert X.dtype == np.float64 and X.shape == (10, 5) and w is None
    np.testing.assert_array_equal(X, raw.iloc[test][["x", "k", "w", "p", "g"]].to_numpy(float))
    np.testing.assert_array_equal(y, raw["y"].to_numpy()[test])
    assert y.ndim == 1
    np.testing.assert_array_equal(ds.train_x, ds.get_X_y_data("train")[0])
    data = ds.get_data("train")
    assert data.dtype == object and data.shape == (40, 7)
    assert data[:, 2].tolist() == raw["s"].to_numpy()[train].tolist()


def test_object_features_give_object_matrix(ds):
    X, _, _ = ds.get_X_y_data()
    assert X.dtype == object and X[0, 2] == "a"


def test_feature_matrix_with_object_columns_keeps_rows_and_values():
    t = pd.DataFrame({"x": [0.5, 1.5, 2.5, 3.5, 4.5, 5.5], "n": ["1", "2", "3", "4", "5", "6"],
                      "k": np.arange(6, dtype=np.int16), "y": [0.1, 0.2, 0.3, 0.4, 0.5, 0.6]})
    d = DataSetBase()
    d.load_dataframe(t)
    d.set_train_idx(train_idx=[5, 1, 3])
    d.set_test_idx(test_idx=[0, 2, 4])
    X, y, _ = d.get_X_y_data("train")
    # numeric texts convert, so the matrix is float, rows in split order
    assert X.dtype == np.float64
    np.testing.assert_array_equal(X, [[5.5, 6.0, 5.0], [1.5, 2.0, 1.0], [3.5, 4.0, 3.0]])
    np.testing.assert_array_equal(y, [0.6, 0.2, 0.4])
    t["n"] = ["1", "b", "3", "4", "5", "a"]
    d.load_dataframe(t)
    d.set_train_idx(train_idx=[5, 1, 3])
    d.set_test_idx(test_idx=[0, 2, 4])
    X, _, _ = d.get_X_y_data("train")
    assert X.dtype == object
    assert X.tolist() == [[5.5, "a", 5], [1.5, "b", 1], [3.5, "4", 3]]


def test_object_matrix_holds_the_python_values_pandas_gives_for_every_column_type():
    # the numeric columns of an object matrix are boxed straight from their buffers:
    # the same values and Python types as pandas' own selection, rows in split order
    n = 2600  # several blocks of rows
    rng = np.random.default_rng(5)
    t = pd.DataFrame({
        "f64": rng.normal(size=n), "f32": rng.normal(size=n).astype(np.float32),
        "i64": rng.integers(-2**40, 2**40, n), "i32": rng.integers(-9, 9, n).astype(np.int32),
        "i16": np.arange(n, dtype=np.int16), "i8": (np.arange(n) % 100 - 50).astype(np.int8),
        "u64": np.full(n, 2**63 + 7, dtype=np.uint64), "u32": np.arange(n, dtype=np.uint32),
        "u16": np.arange(n, dtype=np.uint16), "u8": (np.arange(n) % 200).astype(np.uint8),
        "b": np.arange(n) % 3 == 0, "s": np.where(np.arange(n) % 7 == 0, "a", "b"),
        "y": rng.normal(size=n),
    })
    t.loc[3, "f64"] = np.nan
    t.loc[4, "f64"] = -np.inf
    d = DataSetBase()
    d.load_dataframe(t)
    rows = rng.permutation(n)[:2100]
    d.set_train_idx(train_idx=rows)
    d.set_test_idx(test_idx=np.setdiff1d(np.arange(n), rows))
    X, _, _ = d.get_X_y_data("train")
    want = t.iloc[rows][d.feature_names].to_numpy()
    assert X.dtype == object and X.shape == want.shape
    for j, name in enumerate(d.feature_names):
        got, ref = X[:, j].tolist(), want[:, j].tolist()
        assert [type(v) for v in got] == [type(v) for v in ref], name
        assert pd.isna(got).tolist() == pd.isna(ref).tolist(), name
        assert [g for g in got if not pd.isna(g)] == [r for r in ref if not pd.isna(r)], name


def test_roles_and_role_data(ds):
    ds.set_sample_weight("w")
    ds.set_prediction_proba("p")
    ds.set_train_idx(train_idx=np.arange(0, 30))
    ds.set_test_idx(test_idx=np.arange(30, 50))
    assert ds.feature_names == ["x", "k", "s", "g"]
    _, _, w = ds.get_X_y_data("test")
    np.testing.assert_array_equal(w, ds.raw_data["w"].to_numpy()[30:])
    proba = ds.get_prediction_proba_data("test")
    assert proba.shape == (20, 2)
    np.testing.assert_allclose(proba[:, 1], ds.raw_data["p"].to_numpy()[30:])
    np.testing.assert_allclose(proba.sum(axis=1), 1)
    with pytest.raises(ValueError, match="prediction"):
        ds.get_prediction_data()


def test_refused_calls_leave_the_dataset_as_it_was(ds):
    before = ds.schema.to_dict()
    for call, message in [
            (lambda: ds.set_target("nope"), "^Invalid feature name: 'nope' is not a column of the dataset"),
            (lambda: ds.set_sample_weight("y"), "^This feature is already assigned to be target."),
            (lambda: ds.set_feature_type("x", "text"), "^Invalid feature type, must be numerical or categorical"),
            (lambda: ds.set_active_features(["x", "nope"]), "'nope' is not a column of the dataset"),
            (lambda: ds.set_protected_features(["y"]), "^The target and the sample-weight column cannot be protected"),
            (lambda: ds.set_task_type("Clustering"), "^Invalid task type, must be Regression or Classification")]:
        with pytest.raises(ValueError, match=message):
            call()
    assert ds.schema.to_dict() == before and ds.task_type == CLASSIFICATION
    with pytest.raises(TypeError, match="'name'"):
        ds.set_target(3)


@pytest.mark.parametrize("frame, exc, message", [
    (pd.DataFrame({1: [1.0], "y": [2.0]}), TypeError, "^Column names must be text; got 1."),
    (pd.DataFrame([[1, 2, 3]], columns=["a", "b", "a"]), ValueError, "^Duplicate feature name 'a'"),
    (pd.DataFrame(), ValueError, "^The table has no columns.$"),
    (np.zeros((2, 2)), TypeError, r"^Argument 'data' has incorrect type \(expected DataFrame, got numpy.ndarray\)"),
])
def test_bad_tables_refused_and_old_table_kept(ds, frame, exc, message):
    with pytest.raises(exc, match=message):
        ds.load_dataframe(frame)
    assert ds.all_feature_names[-1] == "y" and ds.shape == (50, 7)


def test_target_change_sets_task(ds):
    ds.set_target("x")
    assert ds.task_type == REGRESSION and "y" in ds.feature_names


def test_unknown_split(ds):
    with pytest.raises(ValueError, match="^Invalid dataset name train: the dataset has no train/test split yet; "
                                         r"make one with set_random_split\(\)"):
        ds.get_X_y_data("train")
    with pytest.raises(ValueError, match="^Invalid dataset name oot.$"):
        ds.get_X_y_data("oot")
    with pytest.raises(TypeError, match="'dataset'"):
        ds.get_data(dataset=None)


def test_active_samples_filter_every_split(ds):
    ds.set_train_idx(train_idx=np.arange(0, 40))
    ds.set_test_idx(test_idx=np.arange(40, 50))
    ds.set_active_samples(sample_idx=np.arange(0, 50, 2))
    assert ds.shape == (25, 7)
    X, y, _ = ds.get_X_y_data("test")
    assert len(y) == 5
    np.testing.assert_array_equal(ds.get_data("test")[:, 0].astype(float), ds.raw_data["x"].to_numpy()[40:50:2])
    ds.set_random_split(test_ratio=0.2)
    assert set(ds.schema.raw_train_idx.tolist()) | set(ds.schema.raw_test_idx.tolist()) == set(range(0, 50, 2))
    ds.set_active_samples(sample_idx=None)
    assert ds.shape == (50, 7)
    with pytest.raises(ValueError, match="outside"):
        ds.set_active_samples(sample_idx=[0, 50])
    with pytest.raises(ValueError, match="outside"):
        ds.set_train_idx(train_idx=[-1])


BETWEEN = "^test_ratio must lie strictly between 0 and 1.$"


@pytest.mark.parametrize("ratio, exc, message", [(0.0, ValueError, BETWEEN), (1.0, ValueError, BETWEEN),
                                                 ("a", TypeError, "^Argument 'test_ratio' has incorrect type")])
def test_split_ratio_checked(ds, ratio, exc, message):
    with pytest.raises(exc, match=message):
        ds.set_random_split(test_ratio=ratio)
    assert ds.get_data_list() == ["main"]


def test_protected_columns(ds):
    ds.set_random_split()
    ds.set_protected_features(["g", "s"])
    assert ds.protected_feature_names == ["g", "s"] and "g" not in ds.feature_names
    part = ds.get_protected_data("test")
    test = ds.schema.raw_test_idx
    assert list(part.columns) == ["g", "s"] and part.index.tolist() == list(range(len(test)))
    assert part["g"].tolist() == ds.raw_data["g"].to_numpy()[test].tolist()
    assert ds.protected_data.index.tolist() == list(range(100, 150))
    ds.set_active_features(ds.all_feature_names)
    assert "g" not in ds.feature_names  # set aside stays set aside
    ds.set_protected_features(None)
    assert "g" in ds.feature_names and ds.protected_feature_names == []


@pytest.mark.parametrize("split", ["main", "train", "test", "oot"])
def test_split_and_protected_columns_in_one_read_equal_the_two_reads(ds, split):
    ds.set_target("y")
    ds.set_sample_weight("w")
    ds.set_random_split(random_state=2)
    ds.set_protected_features(["g", "s"])
    ds.set_active_samples(sample_idx=np.arange(0, 50, 3))
    ds.set_raw_extra_data(name="oot", data=table(7))
    X, y, w, protected = ds._model_and_protected_data(split)
    want = ds.get_X_y_data(split)
    for got, expected in zip((X, y, w), want):
        np.testing.assert_array_equal(got, expected)
    pd.testing.assert_frame_equal(protected, ds.get_protected_data(split))
    with pytest.raises(ValueError, match="^Invalid dataset name nowhere.$"):
        ds._model_and_protected_data("nowhere")


def test_protected_columns_keep_their_types(tmp_path):
    n = 40
    rng = np.random.default_rng(3)
    frame = pd.DataFrame({
        "x": rng.normal(size=n), "y": rng.integers(0, 2, n),
        "age": rng.integers(18, 90, n), "score": rng.normal(size=n), "flag": rng.random(n) < 0.5,
        "race": rng.choice(["a", "b", "c"], n).astype(object),
        "band": pd.Categorical(rng.choice(["lo", "hi"], n)),
        "kids": pd.array(rng.integers(0, 4, n), dtype="Int64"),
        "born": pd.date_range("1990-01-01", periods=n, freq="D"),
        "seen": pd.date_range("2020-01-01", periods=n, freq="h", tz="UTC"),
    })
    frame.loc[3, "kids"] = pd.NA
    ds = tarsic.DataSet(name="protected-types")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_random_split(random_state=1)
    protected = ["age", "score", "flag", "race", "band", "kids", "born", "seen"]
    ds.set_protected_features(protected)
    table = ds.to_df(raw_data=False)
    for split, rows in [("main", np.arange(n)), ("test", ds.schema.raw_test_idx), ("train", ds.schema.raw_train_idx)]:
        want = table[protected].iloc[rows].reset_index(drop=True)
        pd.testing.assert_frame_equal(ds.get_protected_data(split), want)
    ds.set_protected_features(None)
    assert ds.get_protected_data("test").shape == (len(ds.schema.raw_test_idx), 0)


def test_protected_columns_are_the_callers_own(ds):
    # the frame holds its columns' takes as they are: a write to it stays in it
    ds.set_protected_features(["g", "s"])
    before = ds.to_df(raw_data=False)[["g", "s"]].copy()
    part = ds.get_protected_data("main")
    part.iloc[0, 0] = part.iloc[1, 0]
    part.iloc[0, 1] = part.iloc[1, 1]
    part.loc[:, "s"] = part["s"].iloc[1]
    pd.testing.assert_frame_equal(ds.to_df(raw_data=False)[["g", "s"]], before)
    pd.testing.assert_frame_equal(ds.get_protected_data("main"), before.reset_index(drop=True))


def test_extra_datasets(ds):
    extra = table(8).assign(extra_col=1)
    ds.set_raw_extra_data(name="oot", data=extra)
    assert ds.get_data_list() == ["main", "oot"] and ds.get_extra_data_list() == ["oot"]
    assert list(ds.raw_extra_data["oot"].columns) == ds.all_feature_names
    X, y, _ = ds.get_X_y_data("oot")
    assert len(y) == 8
    with pytest.raises(ValueError, match="lacks the column"):
        ds.set_raw_extra_data(name="bad", data=extra.drop(columns=["x"]))
    with pytest.raises(ValueError, match="^Invalid dataset name train.$"):
        ds.set_raw_extra_data(name="train", data=extra)
    ds.delete_extra_data("oot")
    assert ds.get_data_list() == ["main"]


def test_working_table_retypes_schema(ds):
    ds.set_sample_weight("w")
    work = ds.raw_data.drop(columns=["s"]).assign(s_b=(ds.raw_data["s"] == "b").astype(float) * 0.5 + 0.1)
    ds._set_data(work)
    assert ds.all_feature_names == ["x", "k", "w", "p", "g", "y", "s_b"]
    assert ds.sample_weight_name == "w" and ds.target_feature_index == 5
    assert ds.schema.get_feature("s_b").type == CATEGORICAL
    ds._set_data()
    assert ds.all_feature_names[2] == "s" and ds.data is ds.raw_data


def test_demo_load_names_dataset():
    d = DataSetBase()
    d.load("CaliforniaHousing")
    assert d.name == "CaliforniaHousing" and d.task_type == REGRESSION and d.get_data_list() == ["main"]


# ---------------------------------------------------------------- registry

@pytest.fixture
def tracked(mlflow_home):
    d = DataSetBase(name="credit")
    d._init_mlflow_settings()
    d.load_dataframe(table())
    return d


def test_register_and_load_back(tracked, mlflow_home):
    tracked.set_random_split(random_state=1)
    tracked.set_sample_weight("w")
    tracked.set_protected_features(["g"])
    tracked.set_raw_extra_data(name="oot", data=table(5))
    tracked.register(tags={"note": "x"})
    listing = tracked.list_registered_data()
    assert list(listing.columns) == ["Name", "Updated Time", "Tags"] and listing["Name"].tolist() == ["credit"]
    tags = listing.loc[0, "Tags"]
    assert tags["note"] == "x" and tags["splitted"] == "True"
    assert eval(tags["data_splits"]) == {"main": 50, "train": 40, "test": 10, "oot": 5}

    back = DataSetBase(name="other")
    back._init_mlflow_settings()
    back.load_registered_data("credit")
    assert back.name == "credit" and back.schema.tags == tags
    assert back.get_data_list() == ["main", "train", "test", "oot"]
    assert back.sample_weight_name == "w" and back.protected_feature_names == ["g"]
    for split in ["train", "test", "oot"]:
        for a, b in zip(back.get_X_y_data(split), tracked.get_X_y_data(split)):
            np.testing.assert_array_equal(a, b)


def test_register_twice_needs_override(tracked):
    tracked.register()
    with pytest.raises(ValueError, match="override=True"):
        tracked.register()
    tracked.set_random_split()
    tracked.register(override=True)
    listing = tracked.list_registered_data()
    assert len(listing) == 1 and listing.loc[0, "Tags"]["splitted"] == "True"


def test_unknown_and_deleted_names(tracked):
    with pytest.raises(ValueError, match="No registered dataset"):
        tracked.load_registered_data("nope")
    assert tracked.list_registered_data("nope").empty
    tracked.register(name="it's \" odd")
    assert tracked.list_registered_data("it's \" odd")["Name"].tolist() == ["it's \" odd"]
    tracked.delete_registered_data("it's \" odd")
    assert tracked.list_registered_data().empty


@pytest.mark.parametrize("dtype", [np.float64, np.int32, np.float32, np.uint8, np.float16, np.int8, np.bool_])
def test_feature_matrix_from_any_column_layout(dtype):
    # a frame made from one 2-D array holds strided columns
    values = (np.arange(600).reshape(200, 3) % 97).astype(dtype)
    d = DataSetBase()
    d.load_dataframe(pd.DataFrame(values, columns=["a", "b", "y"]))
    d.set_random_split(test_ratio=0.3, random_state=2)
    X, y, _ = d.get_X_y_data("train")
    rows = d.schema.raw_train_idx
    np.testing.assert_array_equal(X, values[rows][:, :2].astype(float))
    np.testing.assert_array_equal(y, values[rows, 2])


@pytest.mark.parametrize("threads", ["1", "3"])
def test_numeric_matrix_of_a_long_split_equals_pandas_for_any_thread_count(threads, monkeypatch):
    # long enough that the rows are gathered in several ranges
    monkeypatch.setenv("TARSIC_NUM_THREADS", threads)
    n = 70_001
    rng = np.random.default_rng(3)
    t = pd.DataFrame({"a": rng.normal(size=n), "b": rng.integers(0, 1000, n), "c": rng.integers(0, 4, n).astype(np.int8),
                      "d": rng.normal(size=n).astype(np.float32), "y": rng.normal(size=n)})
    d = DataSetBase()
    d.load_dataframe(t)
    d.set_random_split(test_ratio=0.3, random_state=1)
    X, y, _ = d.get_X_y_data("train")
    rows = d.schema.raw_train_idx
    assert X.dtype == np.float64
    np.testing.assert_array_equal(X, t.iloc[rows][d.feature_names].to_numpy(dtype=float))
    np.testing.assert_array_equal(y, t["y"].to_numpy()[rows])


# ---------------------------------------------------------------- numbers read from the buffers

def numbers_of(d, split, names, rows=None):
    """The split's columns as get_data gives them, converted to float as numpy converts."""
    data = d.get_data(split)
    cols = [d.all_feature_names.index(n) for n in names]
    part = data[:, cols] if rows is None else data[np.asarray(rows)][:, cols]
    return part.astype(float)


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64, np.int8, np.uint64, np.uint16, np.bool_])
@pytest.mark.parametrize("split, rows", [("main", None), ("train", None), ("test", [3, 0, 3, -1]), ("oot", [1, 2])])
def test_numeric_read_equals_get_data_as_floats(dtype, split, rows):
    rng = np.random.default_rng(7)
    values = rng.integers(0, 2 ** 20, size=(60, 3)) if dtype != np.bool_ else rng.integers(0, 2, size=(60, 3))
    frame = pd.DataFrame(values.astype(dtype), columns=["a", "b", "y"])
    frame["a"] = frame["a"].astype(dtype)
    frame["f"] = rng.normal(size=60)
    frame.loc[[4, 9], "f"] = [np.nan, -np.inf]
    frame["f"] = frame["f"].astype(np.float64)
    d = DataSetBase()
    d.load_dataframe(frame)
    d.set_random_split(test_ratio=0.25, random_state=4)
    d.set_active_samples(sample_idx=np.arange(1, 60))  # an inactive row leaves every split
    d.set_raw_extra_data(name="oot", data=frame.iloc[10:20])
    names = ["f", "b", "a", "f"]
    got = d._numeric_data(names, split, rows)
    assert got.dtype == np.float64 and got.flags.f_contiguous and got.shape[1] == 4
    assert d._split_length(split) == len(d.get_data(split))
    np.testing.assert_array_equal(got, numbers_of(d, split, names, rows))
    columns, positions = d._numeric_columns(names, split)
    assert all(c.dtype == np.float64 and c.flags.c_contiguous for c in columns)
    whole = np.column_stack([c[positions] for c in columns])
    np.testing.assert_array_equal(whole if rows is None else whole[rows], got)
    table = d.data if split != "oot" else d._extra_data["oot"]
    assert np.shares_memory(columns[0], table["f"].to_numpy())  # float64 columns are not copied
    assert not columns[0].flags.writeable  # nor opened to writes into the table


@pytest.mark.parametrize("column", [
    pd.Series(["a", "b"] * 10),                            # text
    pd.Series(np.arange(20), dtype="Int64"),               # nullable integers
    pd.Series(np.arange(20.0)).astype("category"),         # categories
    pd.Series(np.arange(20.0), dtype=np.float16),          # a width the core does not read
    pd.Series(pd.date_range("2020-01-01", periods=20)),    # dates
    pd.Series(pd.to_timedelta(np.arange(20), unit="s")),   # durations
])
def test_numeric_read_leaves_columns_that_are_not_plain_numbers_to_get_data(column):
    d = DataSetBase()
    d.load_dataframe(pd.DataFrame({"x": np.arange(20.0), "c": column, "y": np.arange(20.0)}))
    assert d._numeric_data(["x", "c"]) is None and d._numeric_columns(["x", "c"]) is None
    np.testing.assert_array_equal(d._numeric_data(["x", "y"]), np.column_stack([np.arange(20.0)] * 2))


def test_numeric_read_refusals(ds):
    for read in (ds._numeric_data, ds._numeric_columns):
        with pytest.raises(KeyError, match="'nope'"):
            read(["x", "nope"])
        with pytest.raises(TypeError, match="'names'"):
            read(["x", 3])
    with pytest.raises(ValueError, match="^Invalid dataset name oot.$"):
        ds._numeric_data(["x"], "oot")
    with pytest.raises(ValueError, match="^Invalid dataset name oot.$"):
        ds._split_length("oot")
    with pytest.raises(IndexError, match="outside the split of 50 rows"):
        ds._numeric_data(["x"], rows=[0, 50])
    with pytest.raises(TypeError, match="integers"):
        ds._numeric_data(["x"], rows=[0.5])
    assert ds._numeric_data(["x"], rows=[]).shape == (0, 1)


@pytest.mark.parametrize("threads", ["1", "3"])
def test_numeric_read_of_a_long_split_for_any_thread_count(threads, monkeypatch):
    monkeypatch.setenv("TARSIC_NUM_THREADS", threads)
    n = 70_001
    rng = np.random.default_rng(5)
    t = pd.DataFrame({"a": rng.normal(size=n), "b": rng.integers(0, 1000, n), "y": rng.normal(size=n)})
    d = DataSetBase()
    d.load_dataframe(t)
    d.set_random_split(test_ratio=0.3, random_state=1)
    rows = d.schema.raw_train_idx
    np.testing.assert_array_equal(d._numeric_data(["y", "b", "a"], "train"), t.iloc[rows][["y", "b", "a"]].to_numpy(float))


def test_a_thread_setting_that_is_no_count_does_not_stop_text_tables_coming_in(monkeypatch):
    # the text columns of a table are turned into codes on the core's threads as it comes in:
    # a setting that is no count leaves that for later, where the work that runs threads says so
    from tarsic.data.studio_data_set import StudioDataSet
    monkeypatch.setenv("TARSIC_NUM_THREADS", "abc")
    d = StudioDataSet()
    d.load_dataframe(table().reset_index(drop=True))
    d.set_raw_extra_data(name="late", data=table().reset_index(drop=True))
    assert d.feature_types[d.feature_names.index("s")] == CATEGORICAL
    d.impute_missing(features=["s"], method="most_frequent")
    d.preprocess()                                                     # no threads run: no word of them
    assert d.data["s"].tolist() == table()["s"].tolist()
    d.impute_missing(features=["x"])
    with pytest.raises(ValueError, match="TARSIC_NUM_THREADS is 'abc': it accepts a whole number of threads"):
        d.preprocess()
    monkeypatch.setenv("TARSIC_NUM_THREADS", "2")
    d.preprocess()
    assert d.data["s"].tolist() == table()["s"].tolist()
