"""Conditional-independence feature selection against a plain numpy and scipy
transcription of the method, tests called per candidate, on a split with a
planted Markov boundary.

    python bench/bench_feature_selection.py          # a small split, in seconds
    python bench/bench_feature_selection.py --full   # 100,000 rows x 40 features
    TARSIC_NUM_THREADS=1 python bench/bench_feature_selection.py --full   # one thread
"""
import os
import sys

import numpy as np
import pandas as pd

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "data"))
import harness  # noqa: E402
import cit_reference as reference  # noqa: E402

from tarsic.data.studio_data_set import StudioDataSet  # noqa: E402

SMALL = {"rows": 5000, "features": 12}
FULL = {"rows": 100_000, "features": 40}


def split(rows, features, seed=0):
    """The planted boundary (x1 non-linear, x2 linear, x3 a noisy copy of x1) and noise."""
    X, y = reference.planted(rows, n_noise=features - 3, seed=seed)
    names = ["x1", "x2", "x3"] + [f"noise{j}" for j in range(features - 3)]
    frame = pd.DataFrame(X, columns=names)
    frame["y"] = y
    ds = StudioDataSet(name="planted")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_task_type("Regression")
    ds.set_random_split(test_ratio=0.5, random_state=0)
    return ds


def main():
    size = harness.parse(__doc__, SMALL, FULL)
    ds = split(2 * size["rows"], size["features"])
    X, y, _ = ds.get_X_y_data("train")
    X, y = X.astype(float), y.astype(float)
    ours, result = harness.best_of(lambda: ds.feature_select_cit_fourier(), repeat=1)
    theirs, (selected, _) = harness.best_of(lambda: reference.fbedk(X, y, threshold=1e-6), repeat=1)
    names = [ds.feature_names[j] for j in selected]
    assert result.value["selected"] == names, (result.value["selected"], names)
    assert sorted(names) == ["x1", "x2"], names
    harness.report("feature_select_cit_fourier %d x %d (threads %s)" % (X.shape[0], X.shape[1],
                   os.environ.get("TARSIC_NUM_THREADS", "all")), ours, "numpy transcription", theirs)


if __name__ == "__main__":
    main()
