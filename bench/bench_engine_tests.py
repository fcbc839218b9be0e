"""The engine tests the panels run most, on a 20-feature classification split scored by a
logistic regression: robustness (four noise levels, 10 repeats, AUC), then segment accuracy
and segment robustness over all 20 features, each through the suite as a user calls it,
against the code one would write by hand (numpy perturbations, scikit-learn's roc_auc_score
per repeat, a pandas groupby per feature with the metric per group). Segment accuracy
scores must agree; the hand-written perturbations draw other random numbers, so the
robustness figures are compared for time only.

Prints the ratio of each, the segment scoring alone, the share of our time spent in the
model's own predict_proba, and the same on one thread (TARSIC_NUM_THREADS=1, BLAS on one
thread on both sides). Run with --full for the size the goal is stated for (1,000,000 rows).
"""
import sys
import time
import uuid
from pathlib import Path

import numpy as np
import pandas as pd
from sklearn.metrics import roc_auc_score
from threadpoolctl import threadpool_limits

sys.path.insert(0, str(Path(__file__).parent))
from harness import best_of, parse, report, threads  # noqa: E402

import tarsic  # noqa: E402
from tarsic.models import KvLogisticRegression  # noqa: E402
from tarsic.testsuite.utils.slicing_utils import get_slicing_bins  # noqa: E402

ROWS = parse(__doc__, small=40_000, full=1_000_000)
FEATURES, BINS, REPEATS = 20, 10, 10
LEVELS = (0.1, 0.2, 0.3, 0.4)
TEST_RATIO = 0.5

rng = np.random.default_rng(0)
names = ["x%d" % j for j in range(FEATURES)]
X_all = rng.normal(size=(2 * ROWS, FEATURES))
logit = X_all[:, :4] @ np.array([1.5, -1.0, 0.7, 0.4])
frame = pd.DataFrame(X_all, columns=names)
frame["y"] = (rng.uniform(size=2 * ROWS) < 1 / (1 + np.exp(-logit))).astype(int)
ds = tarsic.DataSet(name="bench-engines")
ds.load_dataframe(frame)
ds.set_target("y")
ds.set_random_split(test_ratio=TEST_RATIO, random_state=0)
X_train, y_train, _ = ds.get_X_y_data(dataset="train")
model = KvLogisticRegression()
model.fit(X_train[:100_000], y_train[:100_000])
X, y, _ = ds.get_X_y_data(dataset="test")
ts = tarsic.TestSuite(dataset=ds, model=model, name="bench-" + uuid.uuid4().hex[:6])

# the time our calls spend inside the model's predict_proba
spent = [0.0]
plain_proba = model.predict_proba


def timed_proba(Z):
    start = time.perf_counter()
    out = plain_proba(Z)
    spent[0] += time.perf_counter() - start
    return out


model.predict_proba = timed_proba


def ours_robustness():
    return ts.diagnose_robustness(metric="AUC", n_repeats=REPEATS, noise_levels=LEVELS, threshold=0.1)


def ours_segment_accuracy():
    return ts.diagnose_segment_accuracy(metric="AUC")


def ours_segment_robustness():
    return ts.diagnose_segment_robustness(metric="AUC", n_repeats=REPEATS, noise_levels=0.1)


def hand_robustness():
    gen = np.random.default_rng(0)
    sd = X.std(axis=0)
    base = plain_proba(X)[:, 1]
    out = {}
    for level in LEVELS:
        scores, sens = [], np.zeros(len(X))
        for _ in range(REPEATS):
            p = plain_proba(X + gen.normal(size=X.shape) * (level * sd))[:, 1]
            scores.append(roc_auc_score(y, p))
            sens += np.abs(p - base)
        worst = np.argsort(-sens, kind="stable")[: int(np.ceil(0.1 * len(X)))]
        out[level] = (np.mean(scores), np.std(scores), np.sort(worst))
    return out


bins = get_slicing_bins(X=X, feature_names=names, feature_types=["numerical"] * FEATURES, method="uniform",
                        bins=BINS)[0]


def segment_auc(pred_columns):
    """A pandas groupby per feature, roc_auc_score per group, averaged over prediction columns."""
    df = pd.DataFrame(X, columns=names)
    df["y"] = y
    scores = {}
    for f in names:
        codes = np.digitize(df[f].to_numpy(), bins[f][1:-1])
        per = []
        for p in pred_columns:
            df["p"] = p
            per.append(df.groupby(codes).apply(
                lambda g: roc_auc_score(g["y"], g["p"]) if g["y"].nunique() == 2 else np.nan, include_groups=False))
        scores[f] = pd.concat(per, axis=1).mean(axis=1)
    return scores


def hand_segment_accuracy():
    return segment_auc([plain_proba(X)[:, 1]])


def hand_segment_robustness():
    gen = np.random.default_rng(0)
    sd = X.std(axis=0)
    cols = [plain_proba(X + gen.normal(size=X.shape) * (0.1 * sd))[:, 1] for _ in range(REPEATS)]
    return segment_auc(cols)


def check(ours, theirs):
    for f in names:
        got = [r["AUC"] for r in ours.value[f]]
        want = theirs[f].reindex(range(len(got))).to_numpy()
        if not np.allclose(got, want, equal_nan=True, rtol=0, atol=1e-12):
            raise SystemExit("segment accuracy of %s differs: %s vs %s" % (f, got, want))




def run(label, repeat):
    spent[0] = 0.0
    t_rob, _ = best_of(ours_robustness, repeat)
    t_seg, ours_seg = best_of(ours_segment_accuracy, repeat)
    t_srob, _ = best_of(ours_segment_robustness, repeat)
    proba_share = spent[0] / repeat / (t_rob + t_seg + t_srob)
    h_rob, _ = best_of(hand_robustness, 1)
    h_seg, theirs_seg = best_of(hand_segment_accuracy, 1)
    h_srob, _ = best_of(hand_segment_robustness, 1)
    check(ours_seg, theirs_seg)
    report("robustness%s" % label, t_rob, "numpy+sklearn", h_rob)
    report("segment_accuracy%s" % label, t_seg, "pandas groupby", h_seg)
    report("segment_robustness%s" % label, t_srob, "numpy+pandas groupby", h_srob)
    report("engine_tests_overall%s" % label, t_rob + t_seg + t_srob, "hand-written", h_rob + h_seg + h_srob)
    # the segment scoring alone: both sides given the prediction
    pred = plain_proba(X)[:, 1]
    model.predict_proba = lambda Z: np.column_stack([1 - pred, pred])
    t_score, _ = best_of(ours_segment_accuracy, repeat)
    h_score, _ = best_of(lambda: segment_auc([pred]), 1)
    model.predict_proba = timed_proba
    report("segment_scoring%s" % label, t_score, "pandas groupby", h_score)
    print("share of our time in the model's predict_proba%s: %.0f%%" % (label, 100 * proba_share))


repeat = 1 if ROWS >= 500_000 else 2
run("", repeat)
with threads(1), threadpool_limits(1):
    run(" (one thread)", repeat)
