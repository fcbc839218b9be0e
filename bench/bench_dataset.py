"""Loading, typing, splitting and reading a wide table, against plain pandas.

Default 100,000 rows x 50 columns; --full runs the stated size, 1,000,000 x 50.
Also prints the peak memory of one get_X_y_data call in table copies (goal: at
most one copy of the table per call).
"""
import sys
import tracemalloc
from pathlib import Path

import numpy as np
import pandas as pd
from sklearn.model_selection import train_test_split

sys.path.insert(0, str(Path(__file__).parent))
from harness import best_of, parse, report  # noqa: E402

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
