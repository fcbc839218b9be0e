"""Model comparisons of three models (two linear, one boosted of depth 2) on a
20-feature classification split: the segment accuracy comparison of every
feature and the robustness comparison with four noise levels and 10 repeats,
against the code one would write by hand (numpy perturbations, scikit-learn
metrics and a pandas groupby per feature, model by model). The segment scores
are checked equal; the hand-written perturbations draw other random numbers,
so the robustness figures are compared for time only. Also: the robustness
comparison against three separate robustness runs (the perturbation is paid
once, not once per model; also shown outside the models' predictions, which are
the same calls on both sides), and the share of our time spent inside the models'
own prediction calls. Every line is printed on all cores and again on one thread
(TARSIC_NUM_THREADS=1, BLAS and the boosted model on one thread on both sides; on all cores
BLAS and the boosted model use four threads).

Run with --full for the size the goal is stated for (1,000,000 rows).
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
from harness import best_of, best_of_rounds, parse, report, threads  # noqa: E402

import tarsic  # noqa: E402
from tarsic.models import KvLogisticRegression, KvXGBClassifier  # noqa: E402
from tarsic.models.wrappers.api import tarsic_arbitrary_classifier  # noqa: E402
from tarsic.testsuite.compare.robustness import CompareRobustness  # noqa: E402
from tarsic.testsuite.compare.segment_accuracy import CompareSegmentAccuracy  # noqa: E402
from tarsic.testsuite.diagnose.robustness import RobustnessTest  # noqa: E402

ROWS = parse(__doc__, small=40_000, full=1_000_000)
FEATURES = 20
BINS = 10
LEVELS = (0.1, 0.2, 0.3, 0.4)
REPEATS = 10

rng = np.random.default_rng(0)
names = ["x%d" % j for j in range(FEATURES)]
# the split tested is the whole table's "test" share: build twice the rows
n = 2 * ROWS
X = rng.normal(size=(n, FEATURES))
logit = X[:, 0] - 0.7 * X[:, 1] + 0.5 * X[:, 2] * X[:, 3]
frame = pd.DataFrame(X, columns=names)
frame["y"] = (rng.random(n) < 1 / (1 + np.exp(-logit))).astype(int)
ds = tarsic.DataSet(name="bench-compare-" + uuid.uuid4().hex[:6])
ds.load_dataframe(frame)
ds.set_target("y")
ds.set_random_split(test_ratio=0.5, random_state=0)
Xtr, ytr, _ = ds.get_X_y_data(dataset="train")
Xte, yte, _ = ds.get_X_y_data(dataset="test")
models = [KvLogisticRegression(name="lr-1", max_iter=200).fit(Xtr, ytr),
          KvLogisticRegression(name="lr-2", C=0.01, max_iter=200).fit(Xtr, ytr),
          KvXGBClassifier(name="xgb-2", max_depth=2, n_estimators=50, n_jobs=4).fit(Xtr, ytr)]

# a classifier whose prediction costs nothing, for the perturbation's own time
HALF = np.full((len(Xte), 2), 0.5)
FREE = tarsic_arbitrary_classifier(predict_function=lambda Z: np.zeros(len(Z)), predict_proba_function=lambda Z: HALF,
                                   name="free")

# time spent inside the models' own predictions during our runs
inside = {"s": 0.0}
for m in models:
    real = type(m).predict_proba

    def timed(Z, m=m, real=real):
        start = time.perf_counter()
        out = real(m, Z)
        inside["s"] += time.perf_counter() - start
        return out

    m.predict_proba = timed


def ours_segments():
    return {f: CompareSegmentAccuracy(ds, models).run(features=f, bins=BINS) for f in names}


def hand_segments():
    out = {}
    for m in models:
        p = m.predict_proba(Xte)[:, 1]
        df = pd.DataFrame(Xte, columns=names)
        df["y"], df["p"] = yte, p
        for f in names:
            col = df[f].to_numpy()
            edges = np.linspace(col.min(), col.max(), BINS + 1)
            codes = np.clip(np.digitize(col, edges[1:-1], right=False), 0, BINS - 1)
            out[(m.name, f)] = df.groupby(codes)[["y", "p"]].apply(
                lambda g: roc_auc_score(g["y"], g["p"]) if g["y"].nunique() == 2 else np.nan)
    return out


def check_segments(ours, hand):
    for f, result in ours.items():
        j = names.index(f)
        col = Xte[:, j]
        edges = np.linspace(col.min(), col.max(), BINS + 1)
        for name, records in result.value.items():
            for r in records:
                idx = np.asarray(r["Sample_ID"], dtype=int)
                if not len(idx):
                    continue
                code = int(np.clip(np.digitize(col[idx[0]], edges[1:-1]), 0, BINS - 1))
                want = hand[(name, f)].get(code, np.nan)
                got = r["AUC"]
                assert (np.isnan(got) and np.isnan(want)) or abs(got - want) < 1e-9, (f, name, got, want)


def ours_robustness():
    return CompareRobustness(ds, models).run(noise_levels=LEVELS, n_repeats=REPEATS)


def separate_robustness():
    return [RobustnessTest(ds, m).run(noise_levels=LEVELS, n_repeats=REPEATS) for m in models]


def hand_robustness():
    sd = Xte.std(axis=0)
    g = np.random.default_rng(1)
    out = {}
    for m in models:
        for level in LEVELS:
            scores = [roc_auc_score(yte, m.predict_proba(Xte + g.normal(size=Xte.shape) * (level * sd))[:, 1])
                      for _ in range(REPEATS)]
            out[(m.name, level)] = np.mean(scores)
    return out


def free_run(repeats):
    # a robustness run whose model costs nothing, every level sharing a repeat's random
    # numbers as in a real run
    return RobustnessTest(ds, FREE).run(noise_levels=LEVELS, n_repeats=repeats)


def perturbation_time(many, one):
    # a run's perturbation: the part of a free run's time that grows with the repeats (the
    # split read, the unperturbed figures and the result are paid once per model either way;
    # the free model's own scoring of each copy stays in, so this errs on the high side)
    return max(many - one, 0.0) * REPEATS / (REPEATS - 1)


def outside(func, times):
    # func timed without the time spent inside the models' predictions
    def timed():
        inside["s"] = 0.0
        start = time.perf_counter()
        out = func()
        times.append(time.perf_counter() - start - inside["s"])
        return out
    return timed


def run(label, repeat):
    inside["s"] = 0.0
    seg, seg_out = best_of(ours_segments, repeat=repeat)
    seg_inside = inside["s"] / repeat
    hand_seg, hand_seg_out = best_of(hand_segments, repeat=1)
    check_segments(seg_out, hand_seg_out)
    report("compare_segment_accuracy%s, 3 models x %d features, %d rows" % (label, FEATURES, ROWS), seg,
           "pandas groupby + sklearn", hand_seg)

    inside["s"] = 0.0
    rob, _ = best_of(ours_robustness, repeat=repeat)
    rob_inside = inside["s"] / repeat
    hand_rob, _ = best_of(hand_robustness, repeat=1)
    report("compare_robustness%s, 3 models, %d levels x %d repeats, %d rows" % (label, len(LEVELS), REPEATS, ROWS),
           rob, "numpy perturbations + sklearn", hand_rob)
    # the saving is of the order of the load's swings: the comparison, the three runs and the
    # free runs timed in turn, round after round, so a change of load falls on all alike; the
    # prediction calls are the same on both sides, so the time outside them also shows the
    # saving without the swings of the models' own threads
    rob_out, sep_out = [], []
    (rob2, sep, many, one), _ = best_of_rounds(
        [outside(ours_robustness, rob_out), outside(separate_robustness, sep_out), lambda: free_run(REPEATS),
         lambda: free_run(1)], repeat=2)
    report("compare_robustness%s against three separate diagnose_robustness runs" % label, rob2, "three runs", sep)
    pert = perturbation_time(many, one)
    print("bench compare_robustness saving%s: %.4f s saved, goal at least two runs' perturbation %.4f s (%s)"
          % (label, sep - rob2, 2 * pert, "met" if sep - rob2 >= 2 * pert else "not met"))
    saved_out = min(sep_out) - min(rob_out)
    print("bench compare_robustness saving outside the models' predictions%s: %.4f s saved (%s)"
          % (label, saved_out, "met" if saved_out >= 2 * pert else "not met"))
    print("bench share of our time inside the models' predictions%s: segment accuracy %.0f%%, robustness %.0f%%"
          % (label, 100 * seg_inside / seg, 100 * rob_inside / rob))


def boosted_threads(count):
    # the boosted model's own threads follow the setting too
    models[2].estimator.set_params(n_jobs=count)


repeat = 1 if ROWS >= 500_000 else 2
boosted_threads(4)
# the machine is shared: BLAS on the boosted model's four threads, not on every core
with threadpool_limits(4):
    run("", repeat)
boosted_threads(1)
try:
    with threads(1), threadpool_limits(1):
        run(" (one thread)", repeat)
finally:
    boosted_threads(4)
