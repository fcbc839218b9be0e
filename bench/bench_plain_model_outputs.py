"""What checking a model's outputs costs the suite: the accuracy table of a plain
scikit-learn classifier given straight to the suite (its outputs checked once per call)
and of the same estimator wrapped (checked by the wrapper, not again), against the
scikit-learn code a user would otherwise write: predict_proba and predict on each split
and the five metrics.

    python bench/bench_plain_model_outputs.py          # 200,000 rows
    python bench/bench_plain_model_outputs.py --full   # 2,000,000 rows

One thread beside all cores; the ratio is reference/tarsic.
"""
import os
import sys
import tempfile
import uuid

sys.path.insert(0, os.path.dirname(__file__))
from harness import best_of_rounds, report, threads  # noqa: E402

os.environ.setdefault("MLFLOW_HOME", tempfile.mkdtemp(prefix="tarsic-bench-store-"))

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from sklearn import metrics  # noqa: E402
from sklearn.linear_model import LogisticRegression  # noqa: E402

import tarsic  # noqa: E402
from tarsic.models import KvSKLearnClassifier  # noqa: E402
from tarsic.testsuite.studio_test_suite import StudioTestSuite  # noqa: E402

SMALL = {"rows": 200_000, "repeat": 3}
FULL = {"rows": 2_000_000, "repeat": 3}


def dataset(n):
    rng = np.random.default_rng(0)
    table = pd.DataFrame(rng.normal(size=(n, 8)), columns=["x%d" % j for j in range(8)])
    table["y"] = (table.x0 + 0.5 * table.x1 + rng.normal(size=n) > 0).astype(int)
    ds = tarsic.DataSet(name="bench-outputs")
    ds.load_dataframe(table)
    ds.set_target("y")
    ds.set_random_split(test_ratio=0.3, random_state=0)
    return ds


def by_hand(ds, model):
    out = {}
    for split in ("train", "test"):
        X, y, _ = ds.get_X_y_data(dataset=split)
        p = model.predict_proba(X)[:, 1]
        label = model.predict(X)
        out[split] = [metrics.roc_auc_score(y, p), metrics.accuracy_score(y, label), metrics.f1_score(y, label),
                      metrics.log_loss(y, p), metrics.brier_score_loss(y, p)]
    return out


def main():
    from harness import parse

    size = parse(__doc__, SMALL, FULL)
    ds = dataset(size["rows"])
    X, y, _ = ds.get_X_y_data(dataset="train")
    plain = LogisticRegression().fit(X, y)
    wrapped = KvSKLearnClassifier(LogisticRegression(), name="wrapped").fit(X, y)
    suites = {"plain": StudioTestSuite(dataset=ds, model=plain, name="bench-" + uuid.uuid4().hex[:6]),
              "wrapped": StudioTestSuite(dataset=ds, model=wrapped, name="bench-" + uuid.uuid4().hex[:6])}
    for n_threads, label in ((1, "1_thread"), (None, "all_cores")):
        with threads(n_threads):
            for kind, suite in suites.items():
                model = plain if kind == "plain" else wrapped.estimator
                (ours, theirs), _ = best_of_rounds([lambda: suite.diagnose_accuracy_table(),
                                                     lambda: by_hand(ds, model)], size["repeat"])
                report("accuracy_table_%s_%d_rows_%s" % (kind, size["rows"], label), ours,
                       "scikit-learn predict + metrics", theirs)


if __name__ == "__main__":
    main()
