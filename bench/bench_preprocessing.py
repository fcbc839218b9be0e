"""The dataset's preprocessing plan against the plain code a user would write for the
same plan: pandas (the best plain form, timed one thread beside all cores) and the
scikit-learn ColumnTransformer.

A table of numerical and categorical (text) columns with missing values; the plan as the
dashboard's processing panel records it, one step per feature: imputation with
indicators for every column, ordinal encoding of the categorical columns, min-max
scaling of half the numerical columns and uniform binning of the other half. Timed:
recording the plan and `preprocess` on the main table with the replay on an extra
dataset (the processed tables are read back after the timing), against the same steps fitted on the main table and applied to the extra one.
The processed values are checked to agree column by column.

Default 50,000 rows (BENCH_ROWS sets it); --full runs the stated size, 1,000,000 rows x
50 columns (39 numerical, 10 text, the target) with an extra dataset of 200,000. Goal against plain pandas: 2x on all
cores, 1.5x on one thread. The machine's load average is printed beside the rows.
"""
import os
import sys
import tracemalloc
import warnings

import numpy as np
import pandas as pd
from sklearn.compose import ColumnTransformer
from sklearn.impute import MissingIndicator, SimpleImputer
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import KBinsDiscretizer, MinMaxScaler, OrdinalEncoder

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

from tarsic.data.studio_data_set import StudioDataSet  # noqa: E402

SMALL = {"rows": int(os.environ.get("BENCH_ROWS", 50_000)), "extra": int(os.environ.get("BENCH_ROWS", 50_000)) // 5}
FULL = {"rows": 1_000_000, "extra": 200_000}
N_NUM, N_CAT, BINS = 39, 10, 10


def make_table(rows, seed):
    rng = np.random.default_rng(seed)
    cols = {}
    for j in range(N_NUM):
        x = rng.normal(j, 1 + j % 3, size=rows)
        x[rng.random(rows) < 0.05] = np.nan
        cols["n%02d" % j] = x
    levels = np.array(["lv%d" % i for i in range(8)], dtype=object)
    for j in range(N_CAT):
        c = levels[rng.integers(0, 8, size=rows)]
        c[rng.random(rows) < 0.05] = np.nan
        cols["c%02d" % j] = c
    cols["y"] = rng.integers(0, 2, size=rows)
    return pd.DataFrame(cols)


def names():
    num = ["n%02d" % j for j in range(N_NUM)]
    return num, ["c%02d" % j for j in range(N_CAT)], num[: N_NUM // 2], num[N_NUM // 2:]


def load(main, extra):
    # the table is loaded once, as for any analysis; not part of the plan's time
    ds = StudioDataSet(name="bench")
    ds.load_dataframe(main)
    ds.set_target("y")
    ds.set_raw_extra_data(name="extra", data=extra)
    return ds


def ours(ds):
    num, cat, scale, binned = names()
    ds.reset_preprocess()
    for f in num + cat:
        ds.impute_missing(features=[f], method="mean")
    for f in cat:
        ds.encode_categorical(features=[f], method="ordinal")
    for f in scale:
        ds.scale_numerical(features=[f], method="minmax", minmax_range=(0, 1))
    for f in binned:
        ds.bin_numerical(features=[f], method="uniform", bins=BINS)
    ds.preprocess()
    return ds


def reference(main, extra):
    num, cat, scale, binned = names()
    pipe = ColumnTransformer([
        ("scale", Pipeline([("imp", SimpleImputer(strategy="mean")), ("mm", MinMaxScaler())]), scale),
        ("bin", Pipeline([("imp", SimpleImputer(strategy="mean")),
                          ("kb", KBinsDiscretizer(n_bins=BINS, encode="ordinal", strategy="uniform",
                                                  subsample=None))]), binned),
        ("cat", Pipeline([("imp", SimpleImputer(strategy="most_frequent")), ("ord", OrdinalEncoder())]), cat),
        ("ind", MissingIndicator(features="missing-only"), num + cat),
    ])
    pipe.fit(main)
    return pipe, pipe.transform(main), pipe.transform(extra)


def plain(main, extra):
    """The plan in plain pandas: each statistic fitted on the main table, both tables
    transformed column by column."""
    num, cat, scale, binned = names()
    fill = {c: main[c].mean() for c in num}
    # the most frequent category, ties to the smallest
    fill.update({c: main[c].value_counts().sort_index(kind="stable").idxmax() for c in cat})
    filled = {c: main[c].fillna(fill[c]) for c in scale + binned}
    lo = {c: filled[c].min() for c in scale + binned}
    hi = {c: filled[c].max() for c in scale + binned}
    interior = {c: np.linspace(lo[c], hi[c], BINS + 1)[1:-1] for c in binned}
    levels = {c: pd.Index(np.sort(main[c].dropna().unique())) for c in cat}

    def apply(t):
        cols = {}
        for c in t.columns:
            if c not in fill:
                cols[c] = t[c]
                continue
            missing = t[c].isna()
            v = t[c].fillna(fill[c])
            if c in interior:
                v = np.searchsorted(interior[c], v.to_numpy(), side="right")
            elif c in lo:
                v = (v - lo[c]) / (hi[c] - lo[c])
            else:
                codes, seen = pd.factorize(v)
                v = levels[c].get_indexer(seen).astype(float)[codes]
            cols[c] = v
            cols[c + "_missing_nan"] = missing.astype(float)
        return pd.DataFrame(cols)

    return apply(main), apply(extra)


def check_plain(table, ref):
    assert list(table.columns) == list(ref.columns)
    for c in table.columns:
        np.testing.assert_allclose(table[c].to_numpy(float), ref[c].to_numpy(float), rtol=1e-12, atol=1e-15,
                                   err_msg=c)


def check(table, columns, ref):
    num, cat, scale, binned = names()
    order = scale + binned + cat + [c + "_missing_nan" for c in num + cat]
    got = pd.DataFrame(table, columns=columns)[order].to_numpy(dtype=float)
    np.testing.assert_allclose(got, ref, rtol=1e-9, atol=1e-12)


def main():
    size = harness.parse(__doc__, SMALL, FULL)
    warnings.simplefilter("ignore")
    main_table, extra_table = make_table(size["rows"], 0), make_table(size["extra"], 1)
    ds = load(main_table, extra_table)
    name = "preprocessing plan %dx%d + extra %d" % (size["rows"], N_NUM + N_CAT + 1, size["extra"])
    repeat = 2 if size["rows"] >= 1_000_000 else 3
    for tag, n in (("one thread", 1), ("all cores", None)):
        with harness.threads(n):
            (t_ours, t_plain), (_, (ref_main, ref_extra)) = harness.best_of_rounds(
                [lambda: ours(ds), lambda: plain(main_table, extra_table)], repeat)
        # read back after the timing: get_data gives the extra split as an object array
        processed, extra_out = ds.data, ds.get_data("extra")
        check_plain(processed, ref_main)
        check_plain(pd.DataFrame(extra_out, columns=processed.columns), ref_extra)
        print("goal %s: 1.5x on one thread, 2x on all cores" % name)
        harness.report("%s, %s" % (name, tag), t_ours, "pandas", t_plain)
    # numpy and Python memory of one plan and preprocess, beside the plain form's
    # (the result itself, with an indicator column per feature, is about two tables)
    size = main_table.memory_usage(deep=True).sum() + extra_table.memory_usage(deep=True).sum()
    peaks = []
    for func in (lambda: ours(ds), lambda: plain(main_table, extra_table)):
        tracemalloc.start()
        func()
        peaks.append(tracemalloc.get_traced_memory()[1] / size)
        tracemalloc.stop()
    print("memory %s: peak %.2f table copies, pandas %.2f (goal: within 2)" % (name, peaks[0], peaks[1]))
    t_ref, (pipe, ref_main, ref_extra) = harness.best_of(lambda: reference(main_table, extra_table), repeat=1)
    check(processed, processed.columns, ref_main)
    check(extra_out, processed.columns, ref_extra)
    harness.report(name, t_ours, "ColumnTransformer", t_ref)
    print("load average %.1f %.1f %.1f" % os.getloadavg())


if __name__ == "__main__":
    main()
