"""Child processes for the benchmarks: one thread on both sides, and the peak memory
of a call.

A benchmark's main() calls `run(timings, memory)`: the timings run once in a child with
TARSIC_NUM_THREADS=1 OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 and once here with all
cores, then the memory figure in a child of its own, the load average printed before
and after.
"""
import os
import subprocess
import sys

ONE_THREAD = {"TARSIC_NUM_THREADS": "1", "OMP_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1"}
_ROLE = "TARSIC_BENCH_CHILD"


def label(name):
    """`name` with the thread setting it ran under (a number: the budget set for the run)."""
    threads = os.environ.get("TARSIC_NUM_THREADS")
    return "%s (threads %s)" % (name, {None: "all", "1": "one"}.get(threads, threads))


def _status_mb(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) / 1024
    return float("nan")


def peak_mb(call):
    """Peak resident memory of `call` beyond what the process held before it, in MB."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak starts again from what is resident now
    before = _status_mb("VmRSS:")
    call()
    return _status_mb("VmHWM:") - before


def run(timings, memory):
    role = os.environ.get(_ROLE)
    if role == "memory":
        memory()
        return
    if role == "one":
        timings()
        return
    print("bench load average before: %.1f %.1f %.1f" % os.getloadavg())
    subprocess.run([sys.executable] + sys.argv, env=dict(os.environ, **{_ROLE: "one"}, **ONE_THREAD), check=True)
    timings()
    subprocess.run([sys.executable] + sys.argv, env=dict(os.environ, **{_ROLE: "memory"}), check=True)
    print("bench load average after: %.1f %.1f %.1f" % os.getloadavg())
