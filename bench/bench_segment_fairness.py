"""Fairness by segment, AIR over 20 numerical features each alone (10 uniform bins),
against the pandas groupby one would write by hand (bench_fairness.py's data, model and
hand-written code): the whole user call, its table, charts and result included.

Both sides run in turn, round after round; each line gives the min and the median of
the rounds, all cores in this process, then one thread (TARSIC_NUM_THREADS,
OMP_NUM_THREADS and OPENBLAS_NUM_THREADS set to 1 on both sides, in a child process),
by wall time and by CPU time (which a loaded machine does not stretch).
A last line gives the peak memory of our call above what the process held before it,
in copies of the split it reads (its feature matrix), measured in a child process.

    python bench/bench_segment_fairness.py          # 100,000 rows
    python bench/bench_segment_fairness.py --full   # 1,000,000 rows (the goals: 12x on all cores, 10x on one thread)
"""
import ctypes
import gc
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import warnings

ONE_THREAD = {"TARSIC_NUM_THREADS": "1", "OMP_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1"}
ROUNDS = {False: 5, True: 5}  # rounds of both sides, in turn


def child(args, env=None):
    out = subprocess.run([sys.executable, __file__] + args, env={**os.environ, **(env or {})},
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def rss(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def times(full):
    import bench_fairness as b

    ds, model, ts = b.setup()
    ours = lambda: b.segments_ours(ts, "AIR")  # noqa: E731
    ref = lambda: b.segments_by_hand(ds, model, "AIR")  # noqa: E731
    b.same(ours(), ref())
    t = {"tarsic": [], "ref": [], "tarsic_cpu": [], "ref_cpu": []}
    for _ in range(ROUNDS[full]):
        for name, f in (("tarsic", ours), ("ref", ref)):
            start, cpu = time.perf_counter(), time.process_time()
            f()
            t[name].append(time.perf_counter() - start)
            t[name + "_cpu"].append(time.process_time() - cpu)
    return t


def memory():
    import bench_fairness as b

    ds, model, ts = b.setup()
    split = ds.get_X_y_data("test")[0].nbytes
    b.segments_ours(ts, "AIR")  # the first call's imports and caches are not the call's memory
    gc.collect()
    ctypes.CDLL("libc.so.6").malloc_trim(0)  # what the first call freed goes back, not to count as held
    before = rss("VmRSS")
    with open("/proc/self/clear_refs", "w") as f:  # the peak restarts from here
        f.write("5")
    b.segments_ours(ts, "AIR")
    return {"copies": (rss("VmHWM") - before) / split, "split_mb": split / 2 ** 20}


def main():
    full, mode = "--full" in sys.argv, next((a for a in ("--times", "--memory") if a in sys.argv), None)
    flag = ["--full"] if full else []
    if mode:  # a child: bench_fairness reads --full itself
        sys.argv = [sys.argv[0]] + flag
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        os.environ.setdefault("MLFLOW_HOME", tempfile.mkdtemp(prefix="bench-segment-fairness-"))
        warnings.filterwarnings("ignore")
        print(json.dumps(times(full) if mode == "--times" else memory()))
        return
    rows = "1000k" if full else "100k"
    print("load average %.1f %.1f %.1f on %d cores" % (os.getloadavg() + (os.cpu_count(),)))
    for label, env, goal in (("", None, 12), ("_1thread", ONE_THREAD, 10)):
        t = child(["--times"] + flag, env)
        # one thread also by CPU time: on a loaded machine its wall time holds the waits for a core
        kinds = (("", ""), ("_cpu", "_cpu_time")) if label else (("", ""),)
        for key, shown in kinds:
            for stat, pick in (("min", min), ("median", statistics.median)):
                ours, ref = pick(t["tarsic" + key]), pick(t["ref" + key])
                print("bench segment_fairness_AIR_%s%s%s_%s (goal: ratio >= %d): tarsic %.4f s, pandas-groupby "
                      "%.4f s, ratio %.2fx" % (rows, label, shown, stat, goal, ours, ref, ref / ours))
    m = child(["--memory"] + flag)
    print("bench segment_fairness_AIR_%s_peak_memory: %.2f copies of the %.0f MB split"
          % (rows, m["copies"], m["split_mb"]))


if __name__ == "__main__":
    main()
