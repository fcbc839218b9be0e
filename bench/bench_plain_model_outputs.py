"""What checking a model's outputs costs the suite: the accuracy table of a plain
scikit-learn classifier given straight to the suite and of the same estimator wrapped
(each output checked once either way: the wrapper leaves its check to the suite's),
against the scikit-learn code a user would otherwise write: predict_proba and predict on
each split and the five metrics. Then the check alone: a wrapper's predict_proba and
predict of stored outputs (a million rows), against the same outputs checked with numpy.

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

SMALL = {"rows": 200_000, "repeat": 3, "checked_rows": 1_000_000}
FULL = {"rows": 2_000_000, "repeat": 3, "checked_rows": 1_000_000}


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


def numpy_checked(p, labels):
    """The checks a user would write: finite probabilities in [0, 1] summing to 1, labels 0/1."""
    assert p.shape == (len(labels), 2) and np.isfinite(p).all() and ((p >= 0) & (p <= 1)).all()
    assert (np.abs(p.sum(axis=1) - 1) <= 1e-6).all() and np.isin(labels, (0, 1)).all()
    return p, labels


def bench_check_alone(n, repeat):
    from tarsic.models.wrappers.arbitrary import KvClassifier

    rng = np.random.default_rng(1)
    q = rng.random(n)
    p, labels = np.c_[1 - q, q], (q > 0.5).astype(np.int64)
    X = np.zeros((n, 1))
    model = KvClassifier(predict_function=lambda X: labels, predict_proba_function=lambda X: p, name="stored")
    for n_threads, label in ((1, "1_thread"), (None, "all_cores")):
        with threads(n_threads):
            (ours, theirs), _ = best_of_rounds([lambda: (model.predict_proba(X), model.predict(X)),
                                                 lambda: numpy_checked(p, labels)], max(repeat, 10))
            report("checked_outputs_%d_rows_%s" % (n, label), ours, "numpy checks", theirs)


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
    bench_check_alone(size["checked_rows"], size["repeat"])


if __name__ == "__main__":
    main()
