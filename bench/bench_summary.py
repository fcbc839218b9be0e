"""The data summary of a wide split, against the pandas calls a user would run.

Default 50,000 rows x 50 columns; --full runs the stated size, 1,000,000 x 50:
30 numerical columns with missing and infinite values, 15 categorical columns
with up to 1,000 categories and 5 mixed columns. The reference is pandas'
describe(include="all"), isna().sum(), nunique(), the top three of
value_counts() of every categorical column and duplicated().sum() on the same
table; the figures both compute are checked to agree. Goal: 3 times faster.
"""
import os
import sys
from pathlib import Path

import numpy as np
import pandas as pd

sys.path.insert(0, str(Path(__file__).parent))
from harness import best_of, parse, report  # noqa: E402

from tarsic import DataSet  # noqa: E402
from tarsic.data.exploration.summary import DataSummary  # noqa: E402

ROWS = parse(__doc__, small=50_000, full=1_000_000)
N_NUM, N_CAT, N_MIX = 30, 15, 5


def make_table(n):
    rng = np.random.default_rng(0)
    cols = {}
    for j in range(N_NUM):
        x = rng.normal(size=n) * (j + 1) + j
        x[rng.random(n) < 0.05] = np.nan
        x[rng.random(n) < 0.001] = np.inf
        cols["num%d" % j] = x
    for j in range(N_CAT):
        k = [3, 10, 100, 1000][j % 4]
        labels = np.array(["c%d_%d" % (j, v) for v in range(k)], dtype=object)
        c = labels[rng.zipf(1.5, n) % k]
        c[rng.random(n) < 0.02] = None
        cols["cat%d" % j] = c
    for j in range(N_MIX):
        m = rng.integers(0, 50, n).astype(float).astype(object)
        texts = rng.random(n) < 0.3
        m[texts] = np.array(["t%d" % v for v in range(20)], dtype=object)[rng.integers(0, 20, texts.sum())]
        cols["mix%d" % j] = m
    return pd.DataFrame(cols)


def pandas_summary(df):
    num = [c for c in df.columns if c.startswith("num")]
    cat = [c for c in df.columns if c.startswith("cat")]
    out = {"describe": df.describe(include="all"), "missing": df.isna().sum(), "unique": df.nunique(),
           "top": {c: df[c].value_counts().head(3) for c in cat}, "duplicated": int(df.duplicated().sum())}
    out["num"], out["cat"] = num, cat
    return out


table = make_table(ROWS)
ds = DataSet()
ds.load_dataframe(table)
for c in table.columns:
    ds.set_feature_type(c, "numerical" if c.startswith("num") else "categorical" if c.startswith("cat") else "mixed")

repeat = 1 if ROWS >= 1_000_000 else 3
ours, result = best_of(lambda: DataSummary(ds).run(), repeat)
ref, expected = best_of(lambda: pandas_summary(table), repeat)

# the figures both compute agree
num_table, cat_table = result.table["numerical"], result.table["categorical"]
for c in expected["num"]:
    finite = table[c][np.isfinite(table[c])]
    d = finite.describe()
    for ours_key, ref_key in [("mean", "mean"), ("std", "std"), ("min", "min"), ("25%", "25%"), ("median", "50%"),
                              ("75%", "75%"), ("max", "max")]:
        assert np.isclose(num_table.loc[c, ours_key], d[ref_key], rtol=1e-12, atol=0), (c, ours_key)
    assert num_table.loc[c, "missing"] == expected["missing"][c]
    assert num_table.loc[c, "unique"] == expected["unique"][c]
for c in expected["cat"]:
    assert cat_table.loc[c, "missing"] == expected["missing"][c] and cat_table.loc[c, "unique"] == expected["unique"][c]
    top = expected["top"][c]
    assert cat_table.loc[c, "top1"] == top.index[0] and cat_table.loc[c, "top1-counts"] == top.iloc[0]
    assert cat_table.loc[c, "top1"] == expected["describe"].loc["top", c]
assert result.value["summary"]["duplicated_rows"] == expected["duplicated"]
assert result.value["summary"]["missing_cells"] == int(expected["missing"].sum())

threads = os.environ.get("TARSIC_NUM_THREADS", "all")
report("data summary (%d x %d, %s threads)" % (ROWS, table.shape[1], threads), ours,
       "pandas describe+isna+nunique+value_counts+duplicated", ref)
