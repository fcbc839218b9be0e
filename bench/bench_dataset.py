"""Loading, typing, splitting and reading a wide table, against plain pandas.

Default 100,000 rows x 50 columns; --full runs the stated size, 1,000,000 x 50.
Also prints the peak memory of one get_X_y_data call in table copies (goal: at
most one copy of the table per call).

The first rows time `load_dataframe` + `set_target` on a table with 10 text columns
against the pandas a user would write for the same: a copy of the frame and the same
types (to_numeric of each text column's distinct values, nunique where every value
converts), one thread beside all cores; goal 2x on all cores, 1.5x on one thread,
with the load's peak memory in table copies (goal: within 2).
"""
import os
import sys
import tracemalloc
from pathlib import Path

import numpy as np
import pandas as pd
import pyarrow as pa
from sklearn.model_selection import train_test_split

sys.path.insert(0, str(Path(__file__).parent))
from harness import best_of, best_of_rounds, parse, report, threads  # noqa: E402

from tarsic import DataSet  # noqa: E402
from tarsic.data.base import DataSetBase  # noqa: E402
from tarsic.data.utils.checks import check_type  # noqa: E402

ROWS = parse(__doc__, small=100_000, full=1_000_000)
COLS = 50


def make_table(n):
    rng = np.random.default_rng(0)
    cols = {}
    for j in range(COLS - 1):
        if j % 10 == 0:
            cols["f%d" % j] = rng.integers(0, 4, n)          # categorical codes
        elif j % 10 == 1:
            cols["f%d" % j] = rng.integers(0, 1000, n)       # integer counts
        else:
            cols["f%d" % j] = rng.normal(size=n)
    cols["y"] = rng.normal(size=n)
    return pd.DataFrame(cols)


def pandas_types(df, max_categories=5):
    out = []
    for c in df.columns:
        conv = pd.to_numeric(df[c], errors="coerce")
        if not conv.isna().any():
            out.append("categorical" if df[c].nunique() <= max_categories else "numerical")
        else:
            out.append("numerical")
    return out


def make_text_table(n):
    """39 numerical columns with missing values, 10 text columns of 8 levels, a 0/1 target."""
    rng = np.random.default_rng(1)
    levels = np.array(["level%d" % i for i in range(8)], dtype=object)
    cols = {}
    for j in range(COLS - 1):
        if j % 5 == 0:
            c = levels[rng.integers(0, 8, n)]
            c[rng.random(n) < 0.05] = None
            cols["c%02d" % j] = pd.Series(c, dtype="str")
        else:
            x = rng.normal(size=n)
            x[rng.random(n) < 0.05] = np.nan
            cols["n%02d" % j] = x
    cols["y"] = rng.integers(0, 2, n)
    return pd.DataFrame(cols)


def plain_types(df, max_categories=5):
    """The column types in plain pandas, the best way: numeric columns checked for
    missing values first, text columns converted on their distinct values."""
    out = []
    for c in df.columns:
        s = df[c]
        if pd.api.types.is_numeric_dtype(s.dtype):
            out.append("numerical" if s.isna().any() or s.nunique() > max_categories else "categorical")
            continue
        u = s.unique()
        bad = pd.to_numeric(u, errors="coerce")
        bad = pd.isna(bad)
        if not bad.any():
            out.append("categorical" if len(u) <= max_categories else "numerical")
        else:
            out.append("mixed" if not bad.all() else "categorical")
    return out


def tarsic_load(df):
    ds = DataSet()
    ds.load_dataframe(df)
    ds.set_target("y")
    return ds


def plain_load(df):
    copy = df.copy()
    return copy, plain_types(copy)


def fresh(df):
    """The table with its text columns in Arrow buffers never read before: the dataset
    keeps the codes of a text buffer it has read, so each timed load gets its own."""
    out = df.copy(deep=False)
    for c in df.columns:
        if isinstance(df[c].dtype, pd.StringDtype):
            out[c] = pd.array(pa.chunked_array(df[c].array.__arrow_array__().chunks), dtype=df[c].dtype)
    return out


text_table = make_text_table(ROWS)
load_name = "load_dataframe + set_target (%d x %d, 10 text columns)" % (ROWS, COLS)
print("goal %s: 2x on all cores, 1.5x on one thread" % load_name)
for tag, n in (("one thread", 1), ("all cores", None)):
    tables = iter([fresh(text_table) for _ in range(3)])
    with threads(n):
        (t_ours, t_plain), (loaded, (_, plain_kinds)) = best_of_rounds(
            [lambda: tarsic_load(next(tables)), lambda: plain_load(text_table)])
    assert loaded.feature_types == [k for c, k in zip(text_table.columns, plain_kinds) if c != "y"]
    report("%s, %s" % (load_name, tag), t_ours, "pandas copy + typing", t_plain)
first = fresh(text_table)
tracemalloc.start()
tarsic_load(first)
peak = tracemalloc.get_traced_memory()[1]
tracemalloc.stop()
print("memory load_dataframe + set_target: peak %.2f table copies (goal: within 2)"
      % (peak / text_table.memory_usage(deep=True).sum()))
print("load average %.1f %.1f %.1f" % os.getloadavg())
del loaded, text_table, first

table = make_table(ROWS)

ours, types = best_of(lambda: check_type(table)[0])
ref, ref_types = best_of(lambda: pandas_types(table))
assert types == ref_types
report("column typing (%d x %d)" % (ROWS, COLS), ours, "pandas to_numeric+nunique", ref)


def tarsic_pipeline():
    ds = DataSetBase()
    ds.load_dataframe(table)
    ds.set_random_split(test_ratio=0.2, random_state=0)
    return ds, ds.get_X_y_data("train")


def pandas_pipeline():
    df = table.copy()
    kinds = pandas_types(df)
    train, test = train_test_split(np.arange(len(df)), test_size=0.2, random_state=0)
    train = np.sort(train)
    features = [c for c in df.columns if c != "y"]
    X = df.iloc[train][features].to_numpy(dtype=float)
    return kinds, (X, df["y"].to_numpy()[train])


ours, (ds, (X, y, _)) = best_of(tarsic_pipeline)
ref, (_, (Xr, yr)) = best_of(pandas_pipeline)
np.testing.assert_array_equal(X, Xr)
report("load, type, split, get_X_y_data (%d x %d)" % (ROWS, COLS), ours, "pandas", ref)

ours, _ = best_of(lambda: ds.get_X_y_data("train"))
features = ds.feature_names
train = ds.schema.raw_train_idx
ref, _ = best_of(lambda: (table.iloc[train][features].to_numpy(dtype=float), table["y"].to_numpy()[train]))
report("get_X_y_data of the train split", ours, "pandas iloc + to_numpy", ref)

tracemalloc.start()
ds.get_X_y_data("train")
peak = tracemalloc.get_traced_memory()[1]
tracemalloc.stop()
print("memory get_X_y_data: peak %.2f table copies (table %.0f MB)" % (peak / table.memory_usage().sum(),
                                                                      table.memory_usage().sum() / 1e6))

# A table with one text feature makes the matrix an object array: it is built
# column by column, so the peak is the result itself, never a copy of the table.
mixed = table.copy()
mixed["label"] = np.where(np.arange(ROWS) % 3 == 0, "a", "b")
mixed = mixed[[c for c in mixed.columns if c != "y"] + ["y"]]
mds = DataSetBase()
mds.load_dataframe(mixed)
mds.set_random_split(test_ratio=0.2, random_state=0)
mtrain = mds.schema.raw_train_idx
mfeatures = mds.feature_names
ours, (Xm, _, _) = best_of(lambda: mds.get_X_y_data("train"))
ref, Xm_ref = best_of(lambda: mixed.iloc[mtrain][mfeatures].to_numpy())
assert Xm.dtype == object and (Xm[:, -1] == Xm_ref[:, -1]).all()
report("get_X_y_data with a text feature", ours, "pandas iloc + to_numpy", ref)
tracemalloc.start()
mds.get_X_y_data("train")
mpeak = tracemalloc.get_traced_memory()[1]
tracemalloc.stop()
tracemalloc.start()
mixed.iloc[mtrain][mfeatures].to_numpy()
rpeak = tracemalloc.get_traced_memory()[1]
tracemalloc.stop()
print("memory get_X_y_data with a text feature: peak %.0f MB, pandas %.0f MB" % (mpeak / 1e6, rpeak / 1e6))
