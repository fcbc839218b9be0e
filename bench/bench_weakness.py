"""The weak-spot diagnosis of the dashboard: `WeaknessSlicing.slicing_diagnose` of a target model
beside two comparison models (weakness "performance", 5 uniform bins, every one of 50 features)
against the test-suite calls a user would make for the same answer: the target's
`diagnose_segment_accuracy` over every feature, then `compare_segment_accuracy` of the three
models feature by feature. Both run on the same demo-like regression table in the same process
(tables and results included); the target's segment scores and the comparison models' scores on
the target's segments are checked equal. Timed as they run and with TARSIC_NUM_THREADS=1 and the
models predicting on one thread.

A second comparison times the panel's diagnosis of one linear model alone (weakness
"performance", MSE, every one of 20 features cut into 10 uniform bins, its records, table
and charts) against the code a user would write for the same numbers: the model's predict,
numpy edges and digitize and a pandas groupby mean of the squared errors per feature, both
calling predict once; goal on 1M rows as the suite's diagnose_segment_accuracy: 5x on all
cores, 3x on one thread (TARSIC_NUM_THREADS=1, BLAS on one thread, both sides).

Run with --full for the sizes the goals are stated for (a 100,000-row test split and 50
features for the suite comparison, 1,000,000 rows for the groupby one).
"""
import os
import sys
import tempfile
import uuid
from pathlib import Path

import numpy as np
import pandas as pd
from threadpoolctl import threadpool_limits

sys.path.insert(0, str(Path(__file__).parent))
from harness import best_of, parse, report, report_rounds, rounds, threads  # noqa: E402

os.environ.setdefault("MLFLOW_HOME", tempfile.mkdtemp(prefix="tarsic-bench-store-"))

import tarsic  # noqa: E402
from tarsic.dashboard.utils.weakness_slicing import WeaknessSlicing  # noqa: E402
from tarsic.models import KvElasticNet, KvXGBRegressor  # noqa: E402
from tarsic.testsuite.studio_test_suite import StudioTestSuite  # noqa: E402

SIZE = parse(__doc__, {"rows": 5_000, "repeat": 1, "groupby_rows": 100_000},
             {"rows": 100_000, "repeat": 1, "groupby_rows": 1_000_000})
ROWS, FEATURES, BINS = SIZE["rows"], 50, 5


def demo_table(rows):
    """A regression table like the demo ones: skewed, bounded and noisy columns, a few
    interactions and a weak band; the tested split is its test half."""
    rng = np.random.default_rng(0)
    n = 2 * rows
    X = np.column_stack([rng.normal(size=n) if j % 3 == 0 else
                         rng.lognormal(size=n) if j % 3 == 1 else rng.uniform(0, 1, n)
                         for j in range(FEATURES)])
    y = (X[:, 0] + np.log1p(X[:, 1]) + 2 * X[:, 2] * X[:, 3] + np.where(X[:, 5] > 0.8, 2.0, 0.0)
         + 0.5 * np.sin(3 * X[:, 6]) + 0.3 * rng.normal(size=n))
    frame = pd.DataFrame(X, columns=["x%d" % j for j in range(FEATURES)])
    frame["y"] = y
    ds = tarsic.DataSet(name="bench-weak-" + uuid.uuid4().hex[:6])
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_random_split(test_ratio=0.5, random_state=0)
    return ds


def main():
    ds = demo_table(ROWS)
    names = list(ds.feature_names)
    X, y, _ = ds.get_X_y_data(dataset="train")
    target = KvXGBRegressor(name="target", max_depth=2, n_estimators=100, n_jobs=1).fit(X, y)
    others = [KvElasticNet(name="linear", alpha=1e-3).fit(X, y),
              KvXGBRegressor(name="deeper", max_depth=4, n_estimators=100, n_jobs=1).fit(X, y)]
    single = StudioTestSuite(dataset=ds, model=target, name=None)
    several = StudioTestSuite(dataset=ds, models=[target] + others, name=None)

    def ours():
        ws = WeaknessSlicing(dataset=ds, model=target)
        ws.slicing_diagnose(compared_models=others, dataset="test", method="uniform", features=None, bins=BINS,
                            metric="performance")
        return ws.result

    def suite_calls():
        diagnosis = single.diagnose_segment_accuracy(dataset="test", method="uniform", bins=BINS)
        compared = {f: several.compare_segment_accuracy(features=f, dataset="test", method="uniform", bins=BINS)
                    for f in names}
        return diagnosis, compared

    def check(result, reference):
        diagnosis, compared = reference
        table = result.table
        for col in ("Feature", "Size", "Weak"):
            assert table[col].tolist() == diagnosis.table[col].tolist(), col
        np.testing.assert_array_equal(table["MSE"].to_numpy(), diagnosis.table["MSE"].to_numpy())
        for f in names:
            rows = table[table["Feature"] == f]
            for model in others:
                want = {r["Segment"]: r["MSE"] for r in compared[f].value[model.name]}
                got = dict(zip(rows["Segment"], rows[model.name]))
                assert got.keys() == want.keys(), f
                for seg, v in want.items():
                    assert got[seg] == v or (np.isnan(got[seg]) and np.isnan(v)), (f, model.name, seg)

    label = "slicing_diagnose, 3 models x %d features x %d bins, %d rows" % (FEATURES, BINS, ROWS)
    with threadpool_limits(os.cpu_count()):
        t_ours, got = best_of(ours, SIZE["repeat"])
        t_ref, expected = best_of(suite_calls, SIZE["repeat"])
    check(got, expected)
    report(label + " (goal: ratio >= 3)", t_ours, "diagnose_segment_accuracy + compare_segment_accuracy per feature",
           t_ref)
    with threads(1), threadpool_limits(1):
        t_ours1, got1 = best_of(ours, SIZE["repeat"])
        t_ref1, expected1 = best_of(suite_calls, SIZE["repeat"])
    check(got1, expected1)
    report(label + ", one thread", t_ours1, "diagnose_segment_accuracy + compare_segment_accuracy per feature",
           t_ref1)


def against_groupby():
    """The diagnosis of one linear model against predict + digitize + a pandas groupby."""
    from weak_segments_case import BINS, FEATURES, NAMES, groupby_by_hand, linear_case

    rows = SIZE["groupby_rows"]
    ds, model = linear_case(rows)
    X_test, y_test, _ = ds.get_X_y_data("test")

    def ours():
        ws = WeaknessSlicing(dataset=ds, model=model)
        ws.slicing_diagnose(dataset="test", method="uniform", features=None, bins=BINS, metric="performance")
        return ws.result

    def by_hand():
        return groupby_by_hand(model, X_test, y_test)

    ours()  # warm: first use of the modules is not the steady state
    (t_ours, t_hand), (got, want) = rounds([ours, by_hand], 3)
    for f in NAMES:
        mse = got.table[got.table["Feature"] == f].sort_index()["MSE"].to_numpy()
        np.testing.assert_allclose(mse, want[f].reindex(range(len(mse))).to_numpy(), rtol=1e-12)
    with threads(1), threadpool_limits(1):
        (t_ours1, t_hand1), _ = rounds([ours, by_hand], 3)
    label = "slicing_diagnose_groupby_%dk, %d features x %d bins" % (rows // 1000, FEATURES, BINS)
    print("bench %s load average: %.1f %.1f %.1f (1, 5, 15 min)" % ((label,) + os.getloadavg()))
    report_rounds(label + " (goal: ratio >= 5)", t_ours, "predict + digitize + pandas groupby", t_hand)
    report_rounds(label + ", one thread (goal: ratio >= 3)", t_ours1, "predict + digitize + pandas groupby", t_hand1)


if __name__ == "__main__":
    print("bench weakness load average: %.1f %.1f %.1f (1, 5, 15 min)" % os.getloadavg())
    main()
    against_groupby()
