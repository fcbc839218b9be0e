"""Shared timing and reporting for the benchmarks.

Each benchmark runs our call and the code a user would otherwise write on the
same data in the same process, and prints one line per comparison:

    bench <name>: tarsic <s> s, <reference> <s> s, ratio <reference/tarsic>x
"""
import argparse
import os
import statistics
import time
from contextlib import contextmanager


def parse(description, small, full):
    """Command line with --full: returns the size settings to run."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--full", action="store_true", help="run the size the goal is stated for")
    args = parser.parse_args()
    return full if args.full else small


def best_of(func, repeat=3):
    """The best wall time of `repeat` runs, and the last result."""
    best, out = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        out = func()
        best = min(best, time.perf_counter() - start)
    return best, out


def _blas_limit(n):
    # OpenMP and BLAS pools read their environment once, at import: limit them live
    try:
        from threadpoolctl import threadpool_limits
    except ImportError:
        return None
    return threadpool_limits(limits=n)


@contextmanager
def threads(n):
    """TARSIC_NUM_THREADS set to n (None: left as it is) for the length of the block, and
    the OpenMP and BLAS thread pools limited to n alike."""
    saved = os.environ.get("TARSIC_NUM_THREADS")
    limit = None
    if n is not None:
        os.environ["TARSIC_NUM_THREADS"] = str(n)
        limit = _blas_limit(int(n))
    try:
        yield
    finally:
        if limit is not None:
            limit.restore_original_limits()
        if saved is None:
            os.environ.pop("TARSIC_NUM_THREADS", None)
        else:
            os.environ["TARSIC_NUM_THREADS"] = saved


def one_thread(func):
    """`func` run with TARSIC_NUM_THREADS=1."""
    def run():
        with threads(1):
            return func()
    return run


def best_of_rounds(funcs, repeat=3):
    """Best wall times of several calls timed in turn, round after round, so that a
    change in the machine's load falls on all of them alike; and their last results."""
    times, out = rounds(funcs, repeat)
    return [min(t) for t in times], out


def rounds(funcs, repeat=3):
    """Wall times of several calls timed in turn, `repeat` rounds: for each call the list
    of its times, and the calls' last results."""
    times, out = [[] for _ in funcs], [None] * len(funcs)
    for _ in range(repeat):
        for k, func in enumerate(funcs):
            start = time.perf_counter()
            out[k] = func()
            times[k].append(time.perf_counter() - start)
    return times, out


def report_rounds(name, ours, reference_name, reference):
    """A `report` line of the best times, with the ratio of the median times beside it."""
    ratio = report(name, min(ours), reference_name, min(reference))
    med = statistics.median(reference) / statistics.median(ours)
    print("bench %s_median: tarsic %.4f s, %s %.4f s, ratio %.2fx"
          % (name, statistics.median(ours), reference_name, statistics.median(reference), med))
    return ratio


def report(name, ours, reference_name, reference):
    ratio = reference / ours if ours > 0 else float("inf")
    print("bench %s: tarsic %.4f s, %s %.4f s, ratio %.2fx" % (name, ours, reference_name, reference, ratio))
    return ratio


class _Chart:
    def __init__(self):
        self.yAxis = [type("Axis", (), {})()]
        self.series = []

    def __getattr__(self, name):
        return lambda *args, **kwargs: None

    def render(self):
        return {"chart_id": None}


class ChartStub:
    """Stands in for the charting package where a benchmark times the numbers alone."""

    def barplot(self, **kwargs):
        return _Chart()

    def kdeplot(self, **kwargs):
        return _Chart()


# ---------------------------------------------------------------- dashboard panels


def quiet(func):
    """`func` with what the charts print outside a notebook kept off the report."""
    import contextlib
    import io

    def run():
        with contextlib.redirect_stdout(io.StringIO()):
            return func()
    return run


def panel_table(n, n_num, n_cat, factors, first_levels, seed=0):
    """A demo-like table for the panels: `n_num` numerical columns correlated through
    `factors` common ones (as real features are), `n_cat` text columns (the j-th of
    `first_levels` + j levels) and a numerical "target"."""
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(seed)
    base = rng.normal(size=(n, factors))
    cols = {"num%d" % j: base[:, j % factors] * (j + 1) + rng.normal(size=n) for j in range(n_num)}
    for j in range(n_cat):
        labels = np.array(["c%d_%d" % (j, v) for v in range(first_levels + j)], dtype=object)
        cols["cat%d" % j] = labels[rng.integers(0, len(labels), n)]
    cols["target"] = base.sum(axis=1) + rng.normal(size=n)
    return pd.DataFrame(cols)


def registered_experiment(table, experiment, register_name):
    """A dashboard experiment holding `table` (target "target") as a registered
    dataset, as a user sets one up before opening a panel."""
    from tarsic import DataSet
    from tarsic.dashboard.experiment import Experiment

    ds = DataSet()
    ds.load_dataframe(table)
    ds.set_target("target")
    exp = quiet(lambda: Experiment(experiment))()
    quiet(lambda: exp.data_load(ds, register_name=register_name, override=True))()
    return exp
