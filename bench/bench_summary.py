"""The data summary (`ds.summary()`, tables and records included) against the pandas
calls a user would run for the same figures, in the same run.

    python bench/bench_summary.py          # 50,000 rows
    python bench/bench_summary.py --full   # 200,000 rows (the goal's size)

- float table: 50 numerical columns with 5% missing values and a numerical target
  (51 columns summarised); the reference is describe(), isna().sum(), nunique() and
  duplicated().sum() of the same frame. Goal: 4x on all cores, 2x on one thread.
- mixed table: 30 numerical columns with missing and infinite values, 15 categorical
  columns with up to 1,000 categories and 5 mixed columns; the reference adds the top
  three of value_counts() of every categorical column and describe(include="all").

The figures both compute are checked to agree. Every row is printed for all cores
and, from a child process with TARSIC_NUM_THREADS=1 OMP_NUM_THREADS=1
OPENBLAS_NUM_THREADS=1, for one thread on both sides; the load average beside them.
"""
import os
import sys
import tempfile

import warnings

import numpy as np
import pandas as pd

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import harness  # noqa: E402
import isolated  # noqa: E402

os.environ.setdefault("MLFLOW_HOME", tempfile.mkdtemp(prefix="tarsic-bench-store-"))

from tarsic.data.studio_data_set import StudioDataSet  # noqa: E402

ROWS = harness.parse(__doc__, small=50_000, full=200_000)
N_FLOAT = 50
N_NUM, N_CAT, N_MIX = 30, 15, 5
GOAL = "goal 4x all cores, 2x one thread"


def float_table(n):
    rng = np.random.default_rng(1)
    X = rng.normal(size=(n, N_FLOAT)) * np.arange(1, N_FLOAT + 1) + np.arange(N_FLOAT)
    X[:, ::5] = np.round(X[:, ::5], 1)  # repeated values in every fifth column
    X[rng.random(X.shape) < 0.05] = np.nan
    frame = pd.DataFrame(X, columns=["x%d" % j for j in range(N_FLOAT)])
    frame["y"] = rng.normal(size=n)
    return frame


def mixed_table(n):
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


def dataset(frame, target=None, types=None):
    ds = StudioDataSet(name="bench")
    ds.load_dataframe(frame)
    if target:
        ds.set_target(target)
        ds.set_task_type("Regression")
    for c, t in (types or {}).items():
        ds.set_feature_type(c, t)
    return ds


def pandas_float(df):
    return {"describe": df.describe(), "missing": df.isna().sum(), "unique": df.nunique(),
            "duplicated": int(df.duplicated().sum())}


def pandas_mixed(df):
    cat = [c for c in df.columns if c.startswith("cat")]
    return {"describe": df.describe(include="all"), "missing": df.isna().sum(), "unique": df.nunique(),
            "top": {c: df[c].value_counts().head(3) for c in cat}, "duplicated": int(df.duplicated().sum())}


def check_numerical(result, table, expected, columns):
    num = result.table["numerical"]
    for c in columns:
        d = table[c][np.isfinite(table[c])].describe()
        for ours_key, ref_key in [("mean", "mean"), ("std", "std"), ("min", "min"), ("25%", "25%"),
                                  ("median", "50%"), ("75%", "75%"), ("max", "max")]:
            assert np.isclose(num.loc[c, ours_key], d[ref_key], rtol=1e-12, atol=0), (c, ours_key)
        assert num.loc[c, "missing"] == expected["missing"][c]
        assert num.loc[c, "unique"] == expected["unique"][c]
    assert result.value["summary"]["duplicated_rows"] == expected["duplicated"]
    assert result.value["summary"]["missing_cells"] == int(expected["missing"].sum())


def timings():
    repeat = 3
    frame = float_table(ROWS)
    ds = dataset(frame, target="y")
    times, (ours, theirs) = harness.rounds([lambda: ds.summary(), lambda: pandas_float(frame)], repeat)
    check_numerical(ours, frame, theirs, list(frame.columns))
    harness.report_rounds(isolated.label("summary float %d x %d, %s" % (ROWS, frame.shape[1], GOAL)), times[0],
                          "pandas describe+isna+nunique+duplicated", times[1])

    table = mixed_table(ROWS)
    types = {c: "numerical" if c.startswith("num") else "categorical" if c.startswith("cat") else "mixed"
             for c in table.columns}
    ds = dataset(table, types=types)
    times, (ours, theirs) = harness.rounds([lambda: ds.summary(), lambda: pandas_mixed(table)], repeat)
    check_numerical(ours, table, theirs, [c for c in table.columns if c.startswith("num")])
    cat = ours.table["categorical"]
    for c, top in theirs["top"].items():
        assert cat.loc[c, "missing"] == theirs["missing"][c] and cat.loc[c, "unique"] == theirs["unique"][c]
        assert cat.loc[c, "top1"] == top.index[0] and cat.loc[c, "top1-counts"] == top.iloc[0]
    harness.report_rounds(isolated.label("summary mixed %d x %d" % table.shape), times[0],
                          "pandas describe+isna+nunique+value_counts+duplicated", times[1])


if __name__ == "__main__":
    warnings.filterwarnings("ignore", category=RuntimeWarning)  # pandas on the infinite values
    isolated.run(timings, lambda: None)
