"""The data summary: value, the four tables and their fixed layouts."""
import numpy as np
import pandas as pd
import pytest

from tarsic import DataSet
from tarsic.data.exploration.summary import DataSummary

NUMERIC = ["missing", "inf", "unique", "mean", "std", "min", "25%", "median", "75%", "max"]
CATEGORIC = ["missing", "unique", "top1", "top1-counts", "top2", "top2-counts", "top3", "top3-counts"]
MIXED = NUMERIC + ["categories"]


def test_result_layout(ds, frame):
    r = ds.summary()
    assert r.key == "data_summary" and r.data == ds.name and r.inputs == {"dataset": "main"}
    assert r.model is None and r.func is None and r.options is None
    assert list(r.value) == ["features", "summary"]
    assert list(r.value["features"]) == ds.all_feature_names
    assert list(r.table) == ["summary", "numerical", "categorical", "mixed"]
    o = r.value["summary"]
    assert (o["numerical"], o["categorical"], o["mixed"]) == (3, 2, 1)
    summary = r.table["summary"]
    assert list(summary.index) == [0] and list(summary.columns) == list(o)


def test_type_tables_rows_columns_and_figures(ds, frame):
    r = ds.summary()
    num, cat, mix = r.table["numerical"], r.table["categorical"], r.table["mixed"]
    assert list(num.index) == ["num1", "num2", "y"] and num.index.name == "name" and list(num.columns) == NUMERIC
    assert list(cat.index) == ["cat1", "cat2"] and list(cat.columns) == CATEGORIC
    assert list(mix.index) == ["mix"] and list(mix.columns) == MIXED
    finite = frame["num1"][np.isfinite(frame["num1"])]
    assert num.loc["num1", "mean"] == pytest.approx(finite.mean(), rel=1e-12)
    assert (num.loc["num1", "missing"], num.loc["num1", "inf"]) == (1, 1)
    assert cat.loc["cat2", "top3"] is None and cat.loc["cat1", "top1"] == frame["cat1"].value_counts().index[0]
    assert "categories" in r.value["features"]["cat1"] and "percentage" in r.value["features"]["mix"]


def test_a_split_of_one_kind_gets_the_empty_layouts():
    d = DataSet()
    d.load_dataframe(pd.DataFrame({"a": np.arange(12.0), "b": np.arange(12.0) ** 2}))
    r = DataSummary(d).run()
    assert len(r.table["numerical"]) == 2
    for kind, columns in [("categorical", CATEGORIC), ("mixed", MIXED)]:
        t = r.table[kind]
        assert t.empty and list(t.columns) == columns and t.index.name == "name"


def test_other_splits_and_bad_dataset_argument(ds):
    ds.set_random_split(test_ratio=0.25, random_state=0)
    assert DataSummary(ds).run(dataset="test").value["summary"]["n_samples"] == 15
    for bad in [None, 3, type("S", (str,), {})("main")]:
        with pytest.raises(TypeError, match="'dataset'"):
            DataSummary(ds).run(dataset=bad)


def test_columns_of_no_known_type_are_passed_over(ds):
    ds.get_data()  # the split as it is
    class Fake:
        name = "fake"
        all_feature_names = ["n", "odd", "c"]
        all_feature_types = ["numerical", "other", "categorical"]

        def get_data(self, dataset):
            return np.array([[1.0, "?", "a"], [2.0, "?", "b"], [2.0, "?", "b"]], dtype=object)

    r = DataSummary(Fake()).run()
    assert list(r.value["features"]) == ["n", "c"]
    assert list(r.table["categorical"].index) == ["c"] and r.value["summary"]["duplicated_rows"] == 1


@pytest.mark.parametrize("extra", [
    {},                                                        # plain cells: read by the workers
    {"cat1": [1, "a", 2.0] * 20, "mix": [np.int64(3), "q", None] * 20, "num2": [1, 2.5, pd.NA] * 20},
])
def test_records_equal_the_single_column_helpers(frame, extra):
    from tarsic.data.utils.statistics import analyze_categorical, analyze_mixed, analyze_numerical
    d = DataSet()
    d.load_dataframe(frame.assign(**extra))
    helpers = {"numerical": analyze_numerical, "categorical": analyze_categorical, "mixed": analyze_mixed}
    for name, kind in [("num1", "numerical"), ("num2", "numerical"), ("cat1", "categorical"), ("mix", "mixed")]:
        d.set_feature_type(name, kind)
    r = DataSummary(d).run()
    data = d.get_data()
    for j, (name, kind) in enumerate(zip(d.all_feature_names, d.all_feature_types)):
        expected = helpers[kind](name=name, data=data[:, j])
        got = r.value["features"][name]
        assert list(got) == list(expected)
        for key in expected:
            a, b = got[key], expected[key]
            assert a == b or (isinstance(a, float) and np.isnan(a) and np.isnan(b)), (name, key)


def numbers_frame(n, seed=0):
    """Numerical columns with NaN, both infinities, signed zeros, repeated values and
    repeated rows, plus integer and float32 columns (the dataset converts those)."""
    rng = np.random.default_rng(seed)
    a = np.round(rng.normal(size=n), 1)
    a[rng.random(n) < 0.2] = np.nan
    b = rng.normal(size=n)
    b[:: 7] = np.inf
    b[3:: 11] = -np.inf
    b[1:: 5] = -0.0
    b[2:: 5] = 0.0
    frame = pd.DataFrame({"a": a, "b": b, "i": rng.integers(0, 3, n), "f": rng.normal(size=n).astype("float32")})
    if n > 3:
        frame.iloc[n // 2] = frame.iloc[0]
    return frame


def same_records(got, expected):
    for name in expected:
        assert list(got[name]) == list(expected[name])
        for key, b in expected[name].items():
            a = got[name][key]
            assert a == b or (isinstance(a, float) and np.isnan(a) and np.isnan(b)), (name, key, a, b)


@pytest.mark.parametrize("n, split, active, texts, registered", [
    (1, "main", None, False, False),
    (7, "main", None, False, False),
    (9, "main", None, False, False),
    (33, "main", None, False, False),
    (200, "main", None, False, False),
    (200, "train", None, False, False),        # positions scattered over the table
    (200, "test", None, False, False),
    (200, "main", "every third", False, False),
    (200, "main", "the tail", False, False),    # one run of rows that starts past the first
    (200, "main", None, False, True),           # its buffers come back from the store
    (1, "main", None, True, False),             # categorical and mixed columns beside the numbers
    (200, "main", None, True, False),
    (200, "train", None, True, False),
    (200, "main", "every third", True, True),
])
def test_summaries_read_the_numbers_from_the_column_buffers_with_the_same_figures(n, split, active, texts, registered):
    from tarsic.data.utils.statistics import _summarize_split

    class Buffers(DataSet):
        # a split of the working table is summarised without its cells as objects
        def get_data(self, dataset="main"):
            raise AssertionError("read the column buffers")

    frame = numbers_frame(n)
    kinds = dict.fromkeys(frame.columns, "numerical")
    if texts:
        rng = np.random.default_rng(3)
        frame["c"] = pd.Series(rng.choice(["u", "v", "w"], n), dtype="string")
        frame.loc[frame.index[::4], "c"] = None
        frame["o"] = np.array([1.5, "t", None, 2] * n, dtype=object)[:n]
        kinds.update(c="categorical", o="mixed")
    d = Buffers()
    if registered:
        stored = DataSet()
        stored.load_dataframe(frame)
        name = "numbers-and-texts" if texts else "numbers"  # one store serves every case of a worker
        stored.register(name)
        d.load_registered_data(name)
    else:
        d.load_dataframe(frame)
    for c, kind in kinds.items():
        d.set_feature_type(c, kind)
    if split != "main":
        d.set_random_split(test_ratio=0.4, random_state=1)
    if active == "every third":
        d.set_active_samples(list(range(0, n, 3)))
    elif active == "the tail":
        d.set_active_samples(list(range(n // 3, n)))
    r = d.summary(dataset=split)
    names, types = d.all_feature_names, d.all_feature_types
    cells = np.asarray(DataSet.get_data(d, dataset=split))
    overview, records = _summarize_split(cells, names, types)
    assert r.value["summary"] == overview
    same_records(r.value["features"], dict(zip(names, records)))
    # and the figures are pandas' on the same rows
    rows = pd.DataFrame(cells, columns=names)
    assert overview["n_samples"] == len(rows) and overview["duplicated_rows"] == int(rows.duplicated().sum())
    assert overview["missing_cells"] == int(rows.isna().sum().sum())
    for c in frame.columns[:4]:
        got, col = r.value["features"][c], rows[c].astype(float)
        finite = col[np.isfinite(col)]
        assert (got["missing"], got["inf"], got["unique"]) == (col.isna().sum(), np.isinf(col).sum(), col.nunique())
        d_ = finite.describe()
        for key, ref in [("mean", "mean"), ("std", "std"), ("min", "min"), ("25%", "25%"), ("median", "50%"),
                         ("75%", "75%"), ("max", "max")]:
            assert got[key] == pytest.approx(d_[ref], rel=1e-12, abs=1e-15, nan_ok=True), (c, key)
    if texts:
        counts = rows["c"].value_counts()
        assert r.value["features"]["c"]["counts"] == list(counts) and r.value["features"]["c"]["missing"] == \
            rows["c"].isna().sum()


def test_an_extra_split_with_texts_is_summarised_from_its_cells(frame):
    d = DataSet()
    d.load_dataframe(frame)
    d.set_raw_extra_data("later", frame.iloc[:30])
    r = d.summary(dataset="later")
    assert r.value["summary"]["n_samples"] == 30
    assert r.value["features"]["cat1"]["counts"] == list(frame["cat1"].iloc[:30].value_counts())


@pytest.mark.parametrize("columns, rows, message", [
    ([np.zeros(3)], [0, 3], "'rows'"),
    ([np.zeros(3)], [-1], "'rows'"),
    ([np.zeros(3, dtype="float32")], [0], "'columns'"),
    ([np.zeros((3, 1))], [0], "'columns'"),
])
def test_column_summary_rejects_bad_buffers(columns, rows, message):
    from tarsic.data.utils.statistics import _summarize_columns
    with pytest.raises(ValueError, match=message):
        _summarize_columns(columns, np.array(rows), ["a"], ["numerical"])
