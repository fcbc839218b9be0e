"""Fairness by segment and the threshold sweep on one classification split with a
logistic-regression model and two groups (one by category, one by value range),
against the code one would write by hand: a pandas groupby per feature and group
with the weighted rates, scikit-learn's precision_score per segment, and a loop over
cut-offs with recall_score per group. Both sides' values are asserted equal to 1e-12.

- diagnose_segment_fairness over 20 numerical features each alone (10 uniform bins),
  with "AIR" and then "PR";
- diagnose_rethreshold_for_parity with 100 cut-offs, with "AIR" and then "RR", against
  a loop over the cut-offs that scores every group and the accuracy (scikit-learn's
  accuracy_score) at each; a second line times the fairness part alone.

Each line is timed on all cores and again with TARSIC_NUM_THREADS=1.

    python bench/bench_fairness.py          # 100,000 rows
    python bench/bench_fairness.py --full   # 1,000,000 rows (the goal: 10x for both)
"""
import os
import sys
import tempfile
import warnings

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(__file__))
from harness import best_of, one_thread, parse, report  # noqa: E402

os.environ.setdefault("MLFLOW_HOME", tempfile.mkdtemp(prefix="bench-fairness-"))

import tarsic  # noqa: E402
from sklearn.metrics import accuracy_score, precision_score, recall_score  # noqa: E402
from tarsic.models import KvLogisticRegression  # noqa: E402
from tarsic.testsuite.diagnose.rethreshold_for_parity import fairness_at_cutoffs  # noqa: E402

SIZE = parse(__doc__, {"rows": 100_000, "repeat": 2}, {"rows": 1_000_000, "repeat": 1})
ROWS, REPEAT = SIZE["rows"], SIZE["repeat"]
FEATURES, BINS, CUTOFFS, TRAIN = 20, 10, 100, 20_000
NAMES = ["x%d" % j for j in range(FEATURES)]
CONFIG = {
    "group": {"feature": "group", "protected": 1, "reference": 0},
    "age": {"feature": "age", "protected": {"lower": 60}, "reference": {"upper": 60, "upper_inclusive": True}},
}


def setup():
    rng = np.random.default_rng(0)
    n = ROWS + TRAIN
    X = rng.normal(size=(n, FEATURES))
    group = (rng.random(n) < 0.3).astype(int)
    age = rng.uniform(18, 80, n)
    logit = X[:, :5] @ np.array([1.0, -0.8, 0.6, 0.4, -0.3]) - 0.5 * group
    frame = pd.DataFrame(X, columns=NAMES).assign(group=group, age=age,
                                                 y=(rng.random(n) < 1 / (1 + np.exp(-logit))).astype(int))
    ds = tarsic.DataSet(name="bench-fairness")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_task_type("Classification")
    ds.set_protected_features(["group", "age"])
    ds.set_test_idx(test_idx=np.arange(ROWS))
    ds.set_train_idx(train_idx=np.arange(ROWS, n))
    X_train, y_train, _ = ds.get_X_y_data("train")
    model = KvLogisticRegression(name="lr").fit(X_train, y_train)
    return ds, model, tarsic.TestSuite(dataset=ds, model=model, name="bench-fairness")


def memberships(prot):
    age = prot["age"].to_numpy()
    return {"group": ((prot["group"].to_numpy() == 1) * 1.0, (prot["group"].to_numpy() == 0) * 1.0),
            "age": ((age > 60) * 1.0, (age <= 60) * 1.0)}


# ---------------------------------------------------------------- by hand

def ratio(p, r):
    return np.where(r > 0, p / np.where(r > 0, r, 1), np.nan)


def segments_by_hand(ds, model, metric):
    X, y, _ = ds.get_X_y_data("test")
    pred = model.predict(X)
    groups = memberships(ds.get_protected_data("test"))
    out = {}
    for j, f in enumerate(NAMES):
        x = X[:, j]
        edges = np.linspace(x.min(), x.max(), BINS + 1)
        seg = np.digitize(x, edges[1:-1])
        for g, (pw, rw) in groups.items():
            if metric == "AIR":
                frame = pd.DataFrame({"seg": seg, "pw": pw, "rw": rw, "pp": pw * pred, "rp": rw * pred})
                sums = frame.groupby("seg").sum().reindex(range(BINS))
                with np.errstate(all="ignore"):
                    p_rate = np.where(sums.pw > 0, sums.pp / sums.pw, np.nan)
                    r_rate = np.where(sums.rw > 0, sums.rp / sums.rw, np.nan)
                    out[f, g] = ratio(p_rate, r_rate)
            else:
                scores = []
                for s in range(BINS):
                    idx = np.flatnonzero(seg == s)
                    if len(idx) == 0:
                        scores.append(np.nan)
                        continue

                    def precision(w):
                        if not w.sum() > 0:
                            return np.nan
                        return precision_score(y[idx], pred[idx], sample_weight=w, zero_division=0)

                    scores.append(float(ratio(precision(pw[idx]), precision(rw[idx]))))
                out[f, g] = np.array(scores)
    return out


def sweep_by_hand(ds, model, metric, performance=True):
    """The fairness of every group at every cut-off and, with `performance`, the
    accuracy at every cut-off, from one prediction of the probabilities."""
    X, y, w = ds.get_X_y_data("test")
    proba = model.predict_proba(X)[:, 1]
    groups = memberships(ds.get_protected_data("test"))
    out = {g: [] for g in groups}
    scores = []
    for c in np.linspace(0, 1, CUTOFFS + 2)[1:-1]:
        pred = (proba > c).astype(int)
        for g, (pw, rw) in groups.items():
            if metric == "AIR":
                out[g].append(float(ratio(np.average(pred, weights=pw), np.average(pred, weights=rw))))
            else:
                out[g].append(float(ratio(recall_score(y, pred, sample_weight=pw, zero_division=0),
                                          recall_score(y, pred, sample_weight=rw, zero_division=0))))
        if performance:
            scores.append(accuracy_score(y, pred, sample_weight=w))
    return {g: np.array(v) for g, v in out.items()}, scores


# ---------------------------------------------------------------- ours

def segments_ours(ts, metric):
    r = ts.diagnose_segment_fairness(group_config=CONFIG, features=tuple((f,) for f in NAMES), metric=metric,
                                     method="uniform", bins=BINS)
    return {(f, g): np.array([row[metric] for row in r.value[f][g]], dtype=float) for f in NAMES for g in CONFIG}


def sweep_ours(ts, metric):
    r = ts.diagnose_rethreshold_for_parity(group_config=CONFIG, metric=metric, proba_cutoff=CUTOFFS)
    return {g: r.table["Fairness"][g].to_numpy() for g in CONFIG}, list(r.table["Performance"]["ACC"])


def sweep_fairness_ours(ds, model, metric):
    X, y, _ = ds.get_X_y_data("test")
    proba = model.predict_proba(X)[:, 1]
    grid = list(np.linspace(0, 1, CUTOFFS + 2)[1:-1])
    return {g: fairness_at_cutoffs(metric, y, proba, pw, rw, grid)
            for g, (pw, rw) in memberships(ds.get_protected_data("test")).items()}


def same(ours, theirs):
    if isinstance(theirs, tuple):  # (fairness, performance)
        same(ours[0], theirs[0])
        np.testing.assert_allclose(ours[1], theirs[1], rtol=1e-12, atol=1e-12, err_msg="accuracy")
        return
    for key in theirs:
        np.testing.assert_allclose(ours[key], theirs[key], rtol=1e-12, atol=1e-12, err_msg=str(key))


def timed(name, ours, reference_name, ref_t, ref_v):
    ours_t, ours_v = best_of(ours, REPEAT)
    single_t, _ = best_of(one_thread(ours), REPEAT)
    same(ours_v, ref_v)
    report(name, ours_t, reference_name, ref_t)
    report(name + "_1thread", single_t, reference_name, ref_t)


def main():
    warnings.filterwarnings("ignore")
    print("bench fairness load average: %.1f %.1f %.1f (1, 5, 15 min) on %d cores" % (os.getloadavg() + (os.cpu_count(),)))
    ds, model, ts = setup()
    rows = "%dk" % (ROWS // 1000)
    for metric in ["AIR", "PR"]:
        ref_t, ref_v = best_of(lambda: segments_by_hand(ds, model, metric), 1)
        timed("segment_fairness_%s_%s (goal: ratio >= 10)" % (metric, rows), lambda: segments_ours(ts, metric),
              "pandas-groupby" if metric == "AIR" else "sklearn", ref_t, ref_v)
    for metric in ["AIR", "RR"]:
        ref_t, ref_v = best_of(lambda: sweep_by_hand(ds, model, metric), 1)
        timed("rethreshold_%s_%s (goal: ratio >= 10)" % (metric, rows), lambda: sweep_ours(ts, metric), "cutoff-loop",
              ref_t, ref_v)
        ref_t, ref_v = best_of(lambda: sweep_by_hand(ds, model, metric, performance=False)[0], 1)
        timed("rethreshold_fairness_only_%s_%s (goal: ratio >= 10)" % (metric, rows),
              lambda: sweep_fairness_ours(ds, model, metric), "cutoff-loop", ref_t, ref_v)


if __name__ == "__main__":
    main()
