"""The dataset's preprocessing plan against the scikit-learn ColumnTransformer a user
would write for the same plan.

A table of numerical and categorical columns with missing values; the plan as the
dashboard's processing panel records it, one step per feature: imputation with
indicators for every column, ordinal encoding of the categorical columns, min-max
scaling of half the numerical columns and uniform binning of the other half. Timed:
`preprocess` on the main table with the replay on an extra dataset, against the
pipeline fitted on the main table and applied to the extra one. The processed values
are checked to agree column by column.
"""
import os
import sys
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
N_NUM, N_CAT, BINS = 30, 10, 10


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
    return ds.data, ds.get_data("extra")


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
    t_ours, (processed, extra_out) = harness.best_of(lambda: ours(ds), repeat=1)
    t_ref, (pipe, ref_main, ref_extra) = harness.best_of(lambda: reference(main_table, extra_table), repeat=1)
    check(processed, processed.columns, ref_main)
    check(extra_out, processed.columns, ref_extra)
    harness.report("preprocessing plan %dx%d + extra %d" % (size["rows"], N_NUM + N_CAT, size["extra"]),
                   t_ours, "ColumnTransformer", t_ref)


if __name__ == "__main__":
    main()
