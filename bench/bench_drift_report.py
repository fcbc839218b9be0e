"""The drift report as a user gets it: the dataset's `data_drift_test` (PSI, KS and WD1 for
every feature, with the ranking chart and one density chart per feature, in a result
object), against the data-drift preset of the `evidently` package computing its report on
the same frames, and against a per-column scipy loop (numbers only, no charts).

    python bench/bench_drift_report.py          # PSI rows at 50,000 x 20; report at 20,000 x 10
    python bench/bench_drift_report.py --full   # PSI rows also at 350,000 x 100; report at 100,000 x 50
                                                # and 356,000 x 100

The PSI rows (`drift_psi_*`) time the PSI drift test with its HTML (`result.plot()`) against the
numpy loop a user would write for the same numbers (per column: range, edges, two histograms,
the index), each side in its own child, one thread (BLAS and OpenMP pools too) beside all cores,
on splits that are runs of the table's rows (the goals' rows) and on the same rows shuffled
over the table (`_shuffled`, where the test gathers the samples), the machine's load average
printed first (other work on the machine moves the all-cores figures most). Goals: 1.5x at 50,000 x 20 with all cores; 3x with all cores and 1.5x on one
thread at 350,000 x 100.

Goals at 356,000 x 100: the whole report at least 20x faster than the peer with all cores
and at least 5x on one thread (TARSIC_NUM_THREADS=1, the BLAS and OpenMP pools at one
thread); the whole call with its HTML (`result.plot()`) within 1.3x of the numbers-only call
(the same call with the charting package replaced by a stub), and at least 1.5x the plain
scipy/numpy loop, on one thread and all cores; peak memory no more than the peer's and no
more than two copies of the split the report reads (its two samples' features). The
`_html` lines time the whole call with its HTML, min and median of the rounds. `evidently` is an optional benchmark dependency: without it the lines
against it are left out and say so. Our report runs three times (one per measure) where the
peer computes one measure per column: the ratios against it are the whole of three reports.

Each contender runs in a child process forked after the frames are made, so its peak
memory is measured apart: the figure printed is the child's peak resident memory above
what it inherited.
"""
import multiprocessing as mp
import os
import resource
import sys
import time

import numpy as np
import pandas as pd
import scipy.stats as st

sys.path.insert(0, os.path.dirname(__file__))
from harness import ChartStub, parse, report, report_rounds, threads  # noqa: E402

SMALL = {"sizes": [(20_000, 10)], "repeat": 3, "psi": [(50_000, 20)]}
FULL = {"sizes": [(100_000, 50), (356_000, 100)], "repeat": 2, "psi": [(50_000, 20), (350_000, 100)]}
# the PSI report with its HTML against the numbers-only numpy loop: (all cores, one thread)
PSI_GOALS = {(50_000, 20): (1.5, None), (350_000, 100): (3.0, 1.5)}
METRICS = ("PSI", "KS", "WD1")


def make_frames(rows, cols):
    """Reference and current samples of one table; every fifth column moves."""
    rng = np.random.default_rng(0)
    names = ["f%d" % i for i in range(cols)]
    ref = rng.normal(size=(rows, cols))
    cur = rng.normal(size=(rows, cols))
    moved = np.arange(cols) % 5 == 0
    cur[:, moved] = cur[:, moved] * 1.3 + 0.4
    return pd.DataFrame(ref, columns=names), pd.DataFrame(cur, columns=names)


def dataset(ref, cur, shuffled=False):
    """The two samples as the train and test splits of one table: the reference rows
    first and the current ones after them (read where the table holds them), or, with
    `shuffled`, spread over the table in a random order (gathered from it)."""
    from tarsic.data.studio_data_set import StudioDataSet
    table = pd.concat([ref, cur], ignore_index=True)
    table["y"] = np.zeros(len(table))
    train, test = np.arange(len(ref)), np.arange(len(ref), len(table))
    if shuffled:
        order = np.random.default_rng(1).permutation(len(table))
        table = table.iloc[order].reset_index(drop=True)
        where = np.argsort(order)  # the new position of each old row
        train, test = where[train], where[test]
    ds = StudioDataSet()
    ds.load_dataframe(table)
    ds.set_target("y")
    ds.set_train_idx(train)
    ds.set_test_idx(test)
    return ds


# ------------------------------------------------------------------ contenders
# each returns a check value; the frames reach the children by fork

FRAMES = {}


def tarsic_report(charts=True, html=False):
    from tarsic.testsuite.utils import gap_metrics
    if not charts:
        gap_metrics.mc = ChartStub()
    ds = FRAMES["dataset"]
    out = {}
    for metric in METRICS:
        result = ds.data_drift_test(distance_metric=metric)
        if charts:
            assert len(result.options["density"]) == FRAMES["ref"].shape[1]
        if html:
            assert len(result.plot().data) > 0
        out[metric] = result.value["Distance_Scores"]
    return out


def tarsic_psi_html():
    ds = FRAMES["dataset"]
    result = ds.data_drift_test(distance_metric="PSI")
    assert len(result.plot().data) > 0
    return result.value["Distance_Scores"]


def psi_loop():
    ref, cur = FRAMES["ref"], FRAMES["cur"]
    return {name: psi_numpy(ref[name].to_numpy(), cur[name].to_numpy()) for name in ref.columns}


def psi_numpy(e, a, buckets=10):
    edges = np.linspace(e.min(), e.max(), buckets + 1)
    pe = np.histogram(e, edges)[0] / len(e)
    pa = np.histogram(a, edges)[0] / len(a)
    pe = np.where(pe == 0, 0.0001, pe)
    pa = np.where(pa == 0, 0.0001, pa)
    return float(np.sum((pe - pa) * np.log(pe / pa)))


def wd1_numpy(x, y):
    both = np.concatenate([x, y])
    mu, sd = both.mean(), both.std()
    return float(st.wasserstein_distance((x - mu) / sd, (y - mu) / sd))


def scipy_loop():
    ref, cur = FRAMES["ref"], FRAMES["cur"]
    out = {m: {} for m in METRICS}
    for name in ref.columns:
        e, a = ref[name].to_numpy(), cur[name].to_numpy()
        out["PSI"][name] = psi_numpy(e, a)
        out["KS"][name] = float(st.ks_2samp(e, a).statistic)
        out["WD1"][name] = wd1_numpy(e, a)
    return out


def evidently_report():
    from evidently import Report
    from evidently.presets import DataDriftPreset
    snapshot = Report([DataDriftPreset()]).run(FRAMES["cur"], FRAMES["ref"])
    return len(snapshot.dict()["metrics"])


def _rss_kb():
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def _child(func, args, env, pipe):
    os.environ.update(env)
    peer = func is evidently_report
    if peer:
        import evidently.presets  # noqa: F401  (its import is not part of the report's time)
    base = _rss_kb()
    try:
        with threads(env.get("TARSIC_NUM_THREADS")):
            if not peer:
                func(*args)  # warm: first-use costs are not the user's steady state
            times, cpu = [], []
            for _ in range(1 if peer else FRAMES["repeat"]):
                start, start_cpu = time.perf_counter(), time.process_time()
                value = func(*args)
                times.append(time.perf_counter() - start)
                cpu.append(time.process_time() - start_cpu)
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        pipe.send((times, max(peak - base, 0) / 1024.0, value, None, cpu))
    except Exception as exc:  # reported by the parent
        pipe.send((None, None, None, "%s: %s" % (type(exc).__name__, exc), None))


def run_rounds(func, *args, env=None, cpu=None):
    """Times (s) of the rounds, peak extra memory (MB) and value of `func` in a forked child;
    the rounds' CPU times of the whole child are appended to the list `cpu` when given."""
    ctx = mp.get_context("fork")
    here, there = ctx.Pipe()
    proc = ctx.Process(target=_child, args=(func, args, env or {}, there))
    proc.start()
    out = here.recv()
    proc.join()
    if out[3] is not None:
        raise RuntimeError(out[3])
    if cpu is not None:
        cpu.extend(out[4])
    return out[:3]


def run(func, *args, env=None):
    """Best time (s), peak extra memory (MB) and value of `func` in a forked child."""
    times, peak, value = run_rounds(func, *args, env=env)
    return min(times), peak, value


def main():
    size = parse(__doc__, SMALL, FULL)
    try:
        import evidently  # noqa: F401
        have_peer = True
    except ImportError:
        have_peer = False
        print("bench drift_report: the evidently package is not installed; comparing with the "
              "per-column scipy loop only")
    one = {"TARSIC_NUM_THREADS": "1", "OMP_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1"}
    for (rows, cols), shuffled in [(size_, shuffled) for size_ in size["psi"] for shuffled in (False, True)]:
        ref, cur = make_frames(rows, cols)
        FRAMES.update(ref=ref, cur=cur, dataset=dataset(ref, cur, shuffled), repeat=max(size["repeat"], 3))
        tag = "%dx%d%s" % (rows, cols, "_shuffled" if shuffled else "")
        print("bench drift_psi_%s load average: %s (1, 5, 15 min)"
              % (tag, ", ".join("%.1f" % v for v in os.getloadavg())))
        ours_all, _, scores = run_rounds(tarsic_psi_html)
        ours_cpu, plain_cpu = [], []
        ours_one, _, _ = run_rounds(tarsic_psi_html, env=one, cpu=ours_cpu)
        plain_all, _, plain = run_rounds(psi_loop)
        plain_one, _, _ = run_rounds(psi_loop, env=one, cpu=plain_cpu)
        worst = max(abs(scores[k] - plain[k]) for k in ref.columns)
        if worst > 1e-9:
            raise SystemExit("PSI: the report's scores differ from the loop's (%g)" % worst)
        goal_all, goal_one = PSI_GOALS.get((rows, cols), (None, None)) if not shuffled else (None, None)
        for suffix, ours, plain_t, goal in (("", ours_all, plain_all, goal_all),
                                            ("_one_thread", ours_one, plain_one, goal_one)):
            ratio = report_rounds("drift_psi_%s_html%s" % (tag, suffix), ours, "numpy PSI loop (numbers only)",
                                  plain_t)
            if goal is not None:
                print("bench drift_psi_%s_html%s goal: %.1fx (%s)" % (tag, suffix, goal,
                                                                      "met" if ratio >= goal else "missed"))
        # on a busy machine the one-thread wall times swing with the load; CPU time less so
        report("drift_psi_%s_html_one_thread_cpu_time" % tag, min(ours_cpu), "numpy PSI loop (numbers only)",
               min(plain_cpu))
    for rows, cols in size["sizes"]:
        ref, cur = make_frames(rows, cols)
        FRAMES.update(ref=ref, cur=cur, dataset=dataset(ref, cur), repeat=size["repeat"])
        tag = "%dx%d" % (rows, cols)
        print("bench drift_report_%s load average: %s (1, 5, 15 min)"
              % (tag, ", ".join("%.1f" % v for v in os.getloadavg())))
        t_all, m_all, scores = run(tarsic_report)
        t_one, m_one, scores_one = run(tarsic_report, env=one)
        t_num, m_num, numbers = run(tarsic_report, False)
        t_num_one, m_num_one, _ = run(tarsic_report, False, env=one)
        t_ref, m_ref, ref_scores = run(scipy_loop)
        for metric in METRICS:
            worst = max(abs(scores[metric][k] - ref_scores[metric][k]) for k in ref.columns)
            if worst > 1e-9 or scores[metric] != scores_one[metric] or scores[metric] != numbers[metric]:
                raise SystemExit("%s: the report's scores differ (%g)" % (metric, worst))
        print("bench drift_report_%s peak memory: tarsic %.0f MB (one thread %.0f MB), scipy loop %.0f MB"
              % (tag, m_all, m_one, m_ref))
        split = (ref.to_numpy().nbytes + cur.to_numpy().nbytes) / 2.0 ** 20
        print("bench drift_report_%s peak memory in copies of the split read (%.0f MB): tarsic %.2f "
              "(one thread %.2f), numbers only %.2f (one thread %.2f)"
              % (tag, split, m_all / split, m_one / split, m_num / split, m_num_one / split))
        report("drift_report_%s_charts_vs_numbers" % tag, t_all, "numbers only", t_num)
        report("drift_report_%s_charts_vs_numbers_one_thread" % tag, t_one, "numbers only", t_num_one)
        report("drift_report_%s" % tag, t_all, "scipy per column (numbers only)", t_ref)
        report("drift_report_%s_one_thread" % tag, t_one, "scipy per column (numbers only)", t_ref)
        # the goal lines: the whole call with its HTML, rounds of each side
        h_all, _, _ = run_rounds(tarsic_report, True, True)
        h_one, _, _ = run_rounds(tarsic_report, True, True, env=one)
        n_all, _, _ = run_rounds(tarsic_report, False)
        n_one, _, _ = run_rounds(tarsic_report, False, env=one)
        r_all, _, _ = run_rounds(scipy_loop)
        r_one, _, _ = run_rounds(scipy_loop, env=one)
        report_rounds("drift_report_%s_html_vs_numbers" % tag, h_all, "numbers only", n_all)
        report_rounds("drift_report_%s_html_vs_numbers_one_thread" % tag, h_one, "numbers only", n_one)
        report_rounds("drift_report_%s_html" % tag, h_all, "scipy per column (numbers only)", r_all)
        report_rounds("drift_report_%s_html_one_thread" % tag, h_one, "scipy per column (numbers only)", r_one)
        if have_peer:
            t_peer, m_peer, _ = run(evidently_report)
            print("bench drift_report_%s peak memory: tarsic %.0f MB, evidently %.0f MB" % (tag, m_all, m_peer))
            report("drift_report_%s_vs_evidently" % tag, t_all, "evidently DataDriftPreset", t_peer)
            report("drift_report_%s_vs_evidently_one_thread" % tag, t_one, "evidently DataDriftPreset", t_peer)


if __name__ == "__main__":
    main()
