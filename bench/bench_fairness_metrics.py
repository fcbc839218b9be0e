"""Group fairness measures of one classification split: four groups by a text column
(four protected categories, each against the same reference category), their
memberships from `parse_group_config` and the adverse impact, precision and recall
ratios and the standardized mean difference of every group from `calculate_metric`,
against the pandas groupby a user would write (one groupby of the weighted sums per
category, each group's ratios to the reference row) and, when the optional `fairlearn`
package is installed, its MetricFrame with the selection rate, precision and recall by
group. Both sides' figures are asserted equal to 1e-12.

Each line is timed on all cores and again with TARSIC_NUM_THREADS=1 (pandas runs on one
thread either way).

The whole user call comes last: the fairness test (`FairnessTest.run`, as the suite's
`diagnose_fairness` runs it) on a split of that many rows with a logistic model, AIR of
one protected group and the KS distance of the two groups' class-1 probabilities, with its
charts and their HTML (`result.plot()`), against plain pandas (the AIR of the predicted
labels by group) plus scipy's `ks_2samp` of the two groups' probabilities, both sides
calling the model's `predict` and `predict_proba` once. Goal on 1M rows: 3x on all cores,
2x on one thread (TARSIC_NUM_THREADS=1 and the BLAS and OpenMP pools at one thread, both
sides); min and median of the rounds, the median of each round's ratio (its two calls
run back to back), the load average beside them, and for one thread also the CPU time,
which a loaded machine does not stretch. A memory line gives each side's peak resident
memory above what it started with (in a forked child) beside the size of the split read.

    python bench/bench_fairness_metrics.py          # 100,000 rows
    python bench/bench_fairness_metrics.py --full   # 1,000,000 rows (the goals: 3x, one thread 2x)
"""
import os
import statistics
import sys

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(__file__))
from harness import best_of, one_thread, parse, report, report_rounds, rounds  # noqa: E402

from tarsic.testsuite.utils.equity_metrics import calculate_metric, parse_group_config  # noqa: E402

SIZE = parse(__doc__, {"rows": 100_000, "repeat": 5}, {"rows": 1_000_000, "repeat": 9})
ROWS, REPEAT = SIZE["rows"], SIZE["repeat"]
CATEGORIES = ["White", "Black", "Asian", "Hispanic", "Other"]
REFERENCE = CATEGORIES[0]
GROUPS = {c.lower(): {"feature": "race", "protected": c, "reference": REFERENCE} for c in CATEGORIES[1:]}
METRICS = ["AIR", "PR", "RR", "SMD"]


def setup():
    rng = np.random.default_rng(0)
    race = np.array(CATEGORIES, dtype=object)[rng.choice(len(CATEGORIES), ROWS, p=[0.5, 0.2, 0.1, 0.15, 0.05])]
    age = rng.uniform(18, 80, ROWS)
    y = (rng.random(ROWS) < 0.4).astype(float)
    pred = np.where(rng.random(ROWS) < 0.8, y, 1 - y)
    protected = pd.DataFrame({"race": race, "age": age})
    return protected, y, pred


# ---------------------------------------------------------------- by hand

def by_hand(protected, y, pred):
    frame = pd.DataFrame({"race": protected["race"], "y": y, "p": pred, "tp": y * pred})
    sums = frame.groupby("race", sort=False).agg(n=("p", "size"), p=("p", "sum"), y=("y", "sum"), tp=("tp", "sum"))
    rate = sums.p / sums.n
    precision = sums.tp / sums.p
    recall = sums.tp / sums.y
    deviation = np.std(pred, ddof=1)
    out = {}
    for name, g in GROUPS.items():
        a, b = g["protected"], g["reference"]
        out[name, "AIR"] = rate[a] / rate[b]
        out[name, "PR"] = precision[a] / precision[b]
        out[name, "RR"] = recall[a] / recall[b]
        out[name, "SMD"] = (rate[a] - rate[b]) / deviation * 100
    return out


def by_fairlearn(protected, y, pred):
    from fairlearn.metrics import MetricFrame, selection_rate
    from sklearn.metrics import precision_score, recall_score

    frame = MetricFrame(metrics={"AIR": selection_rate, "PR": precision_score, "RR": recall_score},
                        y_true=y, y_pred=pred, sensitive_features=protected["race"])
    by_group = frame.by_group
    return {(name, m): by_group.loc[g["protected"], m] / by_group.loc[g["reference"], m]
            for name, g in GROUPS.items() for m in ["AIR", "PR", "RR"]}


# ---------------------------------------------------------------- ours

def ours(protected, y, pred):
    groups = parse_group_config(data=protected, feature_names=["race", "age"], group_config=GROUPS)
    return {(name, m): calculate_metric(metric=m, y=y, prediction=pred, protected=g["protected"],
                                        reference=g["reference"])
            for name, g in groups.items() for m in METRICS}


def same(got, want):
    for key, value in want.items():
        np.testing.assert_allclose(got[key], value, rtol=1e-12, atol=1e-12, err_msg=str(key))


# ---------------------------------------------------------------- the whole call

def fairness_setup():
    import tarsic
    from tarsic.models import KvLogisticRegression
    from tarsic.utils.constants import CLASSIFICATION

    rng = np.random.default_rng(1)
    n = ROWS + 20_000  # the model learns on the first 20,000 rows, the test split is the rest
    sex = np.where(rng.random(n) < 0.4, 1, 2)
    x1 = rng.normal(size=n) - 0.8 * (sex == 1)
    x2 = rng.uniform(0, 30, n)
    logit = 1.5 * x1 + 0.05 * (x2 - 15)
    y = (rng.random(n) < 1 / (1 + np.exp(-logit))).astype(int)
    ds = tarsic.DataSet(name="bench-fairness")
    ds.load_dataframe(pd.DataFrame({"x1": x1, "x2": x2, "sex": sex, "y": y}))
    ds.set_target("y")
    ds.set_task_type(CLASSIFICATION)
    ds.set_train_idx(np.arange(20_000))
    ds.set_test_idx(np.arange(20_000, n))
    ds.set_protected_features(["sex"])
    X, yt, _ = ds.get_X_y_data("train")
    model = KvLogisticRegression(name="lr").fit(X, yt)
    X_test = ds.get_X_y_data("test")[0]
    return ds, model, X_test, sex[20_000:]


SEX_GROUP = {"sex": {"feature": "sex", "protected": 1, "reference": 2}}


def whole_call(ds, model):
    from tarsic.testsuite.diagnose.fairness import FairnessTest
    result = FairnessTest(ds, model).run(dict(SEX_GROUP), metric="AIR")
    html = result.plot().data
    points = max(len(s["data"]) for s in result.options["sex"]["series"])
    return result.table.loc["AIR", "sex"], result.value["sex"]["distance"], len(html), points


def pandas_scipy(model, X, sex):
    import scipy.stats as st
    pred = np.asarray(model.predict(X)).reshape(-1)
    proba = np.asarray(model.predict_proba(X))[:, 1]
    rate = pd.Series(pred == 1).groupby(sex).mean()
    air = rate[1] / rate[2]
    ks = st.ks_2samp(proba[sex == 2], proba[sex == 1])
    return air, ks.statistic, ks.pvalue


def _peak_extra_mb(func):
    """Peak resident memory (MB) of `func()` above what a forked child inherited."""
    import multiprocessing as mp
    import resource

    def child(pipe):
        with open("/proc/self/status") as fh:
            base = next(int(line.split()[1]) for line in fh if line.startswith("VmRSS:"))
        func()
        pipe.send(max(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base, 0) / 1024.0)

    here, there = mp.get_context("fork").Pipe()
    proc = mp.get_context("fork").Process(target=child, args=(there,))
    proc.start()
    out = here.recv()
    proc.join()
    return out


def cpu_rounds(funcs, repeat):
    """The CPU times of the process (every thread) for calls timed in turn, `repeat` rounds."""
    import time
    times = [[] for _ in funcs]
    for _ in range(repeat):
        for k, func in enumerate(funcs):
            start = time.process_time()
            func()
            times[k].append(time.process_time() - start)
    return times


def main_whole():
    from harness import threads
    ds, model, X, sex = fairness_setup()
    rows = "%dk" % (ROWS // 1000)
    ours = lambda: whole_call(ds, model)  # noqa: E731
    ref = lambda: pandas_scipy(model, X, sex)  # noqa: E731
    ours()  # warm: first use of the modules is not the steady state
    (t_ours, t_ref), (got, want) = rounds([ours, ref], REPEAT)
    with threads(1):
        (t_ours1, t_ref1), _ = rounds([ours, ref], REPEAT)
        (c_ours1, c_ref1) = cpu_rounds([ours, ref], REPEAT)
    np.testing.assert_allclose(got[0], want[0], rtol=1e-12)
    np.testing.assert_allclose(got[1], want[1], rtol=1e-12)
    print("bench fairness_call_%s: the distribution chart holds %d points per curve, the HTML %d characters"
          % (rows, got[3], got[2]))
    # memory: the split the call reads (its features, target and protected column) against
    # the call's peak above it
    split = X.nbytes + 2 * len(X) * 8
    print("bench fairness_call_%s peak memory: tarsic %.0f MB, pandas AIR + scipy KS %.0f MB, the split %.0f MB"
          % (rows, _peak_extra_mb(ours), _peak_extra_mb(ref), split / 1024.0 / 1024.0))
    print("bench fairness_call_%s load average: %.1f %.1f %.1f (1, 5, 15 min)" % ((rows,) + os.getloadavg()))
    report_rounds("fairness_call_%s (goal: ratio >= 3)" % rows, t_ours, "pandas AIR + scipy KS", t_ref)
    report_rounds("fairness_call_%s_1thread (goal: ratio >= 2)" % rows, t_ours1, "pandas AIR + scipy KS", t_ref1)
    # each round's two calls run back to back: the median of their ratios shrugs off the load
    # drifting from round to round, which moves the minima of the two sides apart
    for name, ours_t, ref_t in (("", t_ours, t_ref), ("_1thread", t_ours1, t_ref1)):
        print("bench fairness_call_%s%s_paired: median of the rounds' ratios %.2fx"
              % (rows, name, statistics.median(r / o for o, r in zip(ours_t, ref_t))))
    # on a loaded machine the wall time of one thread holds the waits for a core: its CPU time does not
    report_rounds("fairness_call_%s_1thread_cpu_time (goal: ratio >= 2)" % rows, c_ours1, "pandas AIR + scipy KS",
                  c_ref1)
    with threads(1):
        print_split(ds, model, X, rows, min(t_ours1), min(t_ref1))


def print_split(ds, model, X, rows, ours, ref):
    """Where the call's time goes (one thread, best of the rounds): the model's two
    predictions and the dataset's reads of the split, which both sides pay in some form,
    beside the rest (the groups, the KS test, the curves, the charts and their HTML)."""
    from tarsic.testsuite.utils.equity_metrics import parse_group_config
    t_model, _ = best_of(lambda: (model.predict(X), model.predict_proba(X)), REPEAT)
    # the split as the call reads it: the model data and the protected columns in one read
    t_read, protected = best_of(lambda: ds._model_and_protected_data("test")[3], REPEAT)
    t_groups, _ = best_of(lambda: parse_group_config(data=protected, feature_names=ds.protected_feature_names,
                                                     group_config=dict(SEX_GROUP)), REPEAT)
    print("bench fairness_call_%s_1thread split: the model's predict and predict_proba %.4f s (%.0f%% of the "
          "call, %.0f%% of the reference), reading the split %.4f s, the groups' memberships %.4f s, the rest "
          "%.4f s" % (rows, t_model, 100 * t_model / ours, 100 * t_model / ref, t_read, t_groups,
                      ours - t_model - t_read - t_groups))


def main():
    main_whole()
    protected, y, pred = setup()
    rows = "%dk" % (ROWS // 1000)
    print("bench fairness_metrics_%s load average: %.1f %.1f %.1f (1, 5, 15 min)" % ((rows,) + os.getloadavg()))
    run = lambda: ours(protected, y, pred)  # noqa: E731
    hand = lambda: by_hand(protected, y, pred)  # noqa: E731
    (ours_t, hand_t), (ours_v, hand_v) = rounds([run, hand], REPEAT)
    (single_t, hand1_t), _ = rounds([one_thread(run), hand], REPEAT)
    same(ours_v, hand_v)
    # the memberships of a text column held by pyarrow come from pandas' own factorize
    # (one Python object per row cost three times the whole groupby)
    report_rounds("fairness_metrics_%s (goal: ratio >= 1)" % rows, ours_t, "pandas-groupby", hand_t)
    report_rounds("fairness_metrics_%s_1thread (goal: ratio >= 1)" % rows, single_t, "pandas-groupby", hand1_t)
    ours_t, single_t = min(ours_t), min(single_t)
    try:
        import fairlearn  # noqa: F401
    except ImportError:
        print("fairlearn is not installed: no comparison with its MetricFrame")
        return
    peer_t, peer_v = best_of(lambda: by_fairlearn(protected, y, pred), 1)
    same(ours_v, peer_v)
    report("fairness_metrics_%s" % rows, ours_t, "fairlearn-MetricFrame", peer_t)
    report("fairness_metrics_%s_1thread" % rows, single_t, "fairlearn-MetricFrame", peer_t)


if __name__ == "__main__":
    main()
