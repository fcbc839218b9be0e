"""The correlation view and the correlation selector against the pandas code a user
would otherwise run, whole calls timed (the matrix, its table and its heatmap; the
selection, its table and its bars).

    python bench/bench_correlation.py          # 20,000 x 20, in seconds
    python bench/bench_correlation.py --full   # 200,000 x 50 (Kendall on 10 columns)

- corr_view (pearson, spearman, kendall) against `DataFrame.corr(method)` on the
  same columns (pandas measures Kendall pair by pair with scipy's kendalltau);
- feature_select_corr against `X.corrwith(y).abs() > threshold` on a DataFrame of
  the same training split, built beforehand (not timed);
- peak memory of both calls beyond what the process held before, on 1M rows, in a
  child process, against the size of the split as float64 (the goal: at most 2 copies).

Every figure is printed for all cores and, from a child process with
TARSIC_NUM_THREADS=1 OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1, for one thread on
both sides; the load average of the machine is printed beside them.
"""
import os
import sys
import tempfile

import numpy as np
import pandas as pd

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import harness  # noqa: E402
import isolated  # noqa: E402

os.environ.setdefault("MLFLOW_HOME", tempfile.mkdtemp(prefix="tarsic-bench-store-"))

from tarsic.data.studio_data_set import StudioDataSet  # noqa: E402

SMALL = {"rows": 20_000, "features": 20, "kendall_features": 6, "memory_rows": 100_000, "repeat": 3}
FULL = {"rows": 200_000, "features": 50, "kendall_features": 10, "memory_rows": 1_000_000, "repeat": 3}
THRESHOLD = 0.1


def dataset(rows, features, seed=0):
    """Correlated numerical columns with ties in every third, a numerical target."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(rows, features))
    X[:, 1:] += 0.5 * X[:, :1]
    X[:, ::3] = np.round(X[:, ::3], 1)
    names = ["x%d" % j for j in range(features)]
    frame = pd.DataFrame(X, columns=names)
    frame["y"] = X[:, 0] + X[:, 1] + rng.normal(size=rows)
    ds = StudioDataSet(name="bench")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_task_type("Regression")
    ds.set_random_split(test_ratio=0.5, random_state=0)
    return ds, frame, names



def timings(size):
    ds, frame, names = dataset(size["rows"], size["features"])
    for method, cols in [("pearson", names), ("spearman", names), ("kendall", names[:size["kendall_features"]])]:
        part = frame[cols]
        times, (ours, theirs) = harness.rounds(
            [lambda: ds.corr_view(features=cols, method=method), lambda: part.corr(method=method)], size["repeat"])
        np.testing.assert_allclose(ours.table.values, theirs.values, rtol=1e-9, atol=1e-12)
        harness.report_rounds(isolated.label("corr_view %s %d x %d" % (method, len(frame), len(cols))), times[0],
                              "pandas DataFrame.corr", times[1])
    X, y, _ = ds.get_X_y_data("train")
    Xf, ys = pd.DataFrame(X, columns=names), pd.Series(y)
    times, (ours, theirs) = harness.rounds(
        [lambda: ds.feature_select_corr(threshold=THRESHOLD),
         lambda: list(Xf.columns[Xf.corrwith(ys).abs() > THRESHOLD])], size["repeat"])
    assert ours.value["selected"] == theirs, (ours.value["selected"], theirs)
    harness.report_rounds(isolated.label("feature_select_corr %d x %d, goal 2x one thread, all cores kept" % X.shape), times[0], "pandas corrwith", times[1])


def peak_memory(rows):
    """Peak resident memory of each call beyond what the process held before it."""
    ds, frame, names = dataset(rows, 10)
    split_mb = rows * 11 * 8 / 2**20

    # get_data's object array is measured for reference only, and last (the memory
    # its boxed numbers free stays with the process): both calls read the dataset's
    # numbers from its column buffers, so their peaks count their own copies
    views = {method: isolated.peak_mb(lambda: ds.corr_view(method=method))
             for method in ["pearson", "spearman", "kendall", "xicor"]}
    select = isolated.peak_mb(lambda: ds.feature_select_corr(threshold=THRESHOLD))
    read = isolated.peak_mb(lambda: ds.get_data(dataset="main"))
    print("bench memory %d rows x 11 columns: float64 split %.0f MB; get_data alone +%.0f MB (not read); %s; "
          "feature_select_corr peak +%.0f MB (%.2f copies of its half)"
          % (rows, split_mb, read, "; ".join("corr_view %s peak +%.0f MB (%.2f copies of the split)"
                                             % (m, mb, mb / split_mb) for m, mb in views.items()),
             select, select / (split_mb / 2)))


def main():
    size = harness.parse(__doc__, SMALL, FULL)
    isolated.run(lambda: timings(size), lambda: peak_memory(size["memory_rows"]))


if __name__ == "__main__":
    main()
