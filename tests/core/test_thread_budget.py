"""The thread budget holds for the whole process: tarsic's own threads (the background
sorts of a comparison among them) and the libraries' OpenMP and BLAS pools during a call."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

# Run in a child with TARSIC_NUM_THREADS=2: a model's predict_proba, called by tarsic in
# the middle of a comparison while earlier models' rankings are sorted in the
# background, notes how many threads the process runs beyond those it had before the
# call, and how large the libraries' pools are.
CHILD = textwrap.dedent(r"""
    import json, os, sys
    import numpy as np, pandas as pd
    import threadpoolctl
    import tarsic
    from tarsic.models.wrappers.arbitrary import KvClassifier
    from tarsic.testsuite.compare.robustness import CompareRobustness
    from tarsic.testsuite.compare.segment_accuracy import CompareSegmentAccuracy

    def threads():
        return len(os.listdir("/proc/self/task"))

    def pools():
        return {p["filepath"]: p["num_threads"] for p in threadpoolctl.threadpool_info()}

    n = 600_000
    rng = np.random.default_rng(0)
    x = rng.normal(size=(n, 2))
    y = (rng.random(n) < 1 / (1 + np.exp(-x[:, 0]))).astype(int)
    ds = tarsic.DataSet(name="budget")
    ds.load_dataframe(pd.DataFrame({"a": x[:, 0], "b": x[:, 1], "y": y}))
    ds.set_target("y")
    ds.set_task_type("Classification")
    ds.set_random_split(test_ratio=0.5, random_state=0)

    seen = []
    def model(k):
        def proba(X):
            seen.append((threads() - base, max(pools().values(), default=0)))
            p = 1 / (1 + np.exp(-(k + 1) * np.asarray(X, dtype=float)[:, 0]))
            return np.column_stack([1 - p, p])
        return KvClassifier(lambda X: (proba(X)[:, 1] > 0.5).astype(int), proba, name=f"m{k}")

    models = [model(k) for k in range(5)]
    before = pools()
    out = {}
    for name, run in [("segments", lambda: CompareSegmentAccuracy(ds, models).run(features="b", bins=3)),
                      ("robustness", lambda: CompareRobustness(ds, models).run(n_repeats=1, noise_levels=(0.1,)))]:
        seen.clear()
        base = threads()
        run()
        out[name] = {"extra": max(s[0] for s in seen), "pool": max(s[1] for s in seen)}
    out["restored"] = pools() == before
    # a model's own call is lowered too, and a tighter limit the user set stays
    small = x[:10]
    seen.clear()
    models[0].predict_proba(small)
    with threadpoolctl.threadpool_limits(1):
        models[0].predict_proba(small)
    out["own_call"], out["user_limit"] = seen[0][1], seen[1][1]
    out["before"] = max(before.values(), default=0)
    print(json.dumps(out))
""")


def test_the_budget_bounds_our_threads_and_the_libraries_pools(tmp_path):
    env = dict(os.environ, TARSIC_NUM_THREADS="2", MLFLOW_HOME=str(tmp_path / "home"))
    env.pop("OMP_NUM_THREADS", None)
    env.pop("OPENBLAS_NUM_THREADS", None)
    done = subprocess.run([sys.executable, "-c", CHILD], env=env, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    out = json.loads(done.stdout.strip().splitlines()[-1])
    budget = min(2, len(os.sched_getaffinity(0)))
    for name in ("segments", "robustness"):
        # the calling thread plus at most budget - 1 more
        assert out[name]["extra"] <= budget - 1, out
        if out["before"] > budget:
            assert out[name]["pool"] <= budget, out
    assert out["restored"], out
    assert out["own_call"] == min(out["before"], budget) and out["user_limit"] == 1, out


# Run in a child with TARSIC_NUM_THREADS=4: drift reports of two datasets from two Python
# threads at once (the kernels run with the interpreter let go), then from a child forked
# once the workers have run, which must get workers of its own rather than wait for its
# parent's.
SHARED_AND_FORKED = textwrap.dedent(r"""
    import json, os, signal, threading, time
    import numpy as np, pandas as pd
    import tarsic
    from tarsic.data.studio_data_set import StudioDataSet

    def dataset(seed, rows=20_000, cols=12):
        rng = np.random.default_rng(seed)
        ref, cur = rng.normal(size=(rows, cols)), rng.normal(size=(rows, cols)) * 1.2 + 0.1
        table = pd.DataFrame(np.vstack([ref, cur]), columns=["f%d" % k for k in range(cols)])
        table["y"] = 0.0
        ds = StudioDataSet()
        ds.load_dataframe(table)
        ds.set_target("y")
        ds.set_train_idx(np.arange(rows))
        ds.set_test_idx(np.arange(rows, 2 * rows))
        return ds

    def scores(ds):
        return {k: float(v) for k, v in ds.data_drift_test(distance_metric="PSI").value["Distance_Scores"].items()}

    sets = [dataset(0), dataset(1)]
    alone = [scores(ds) for ds in sets]
    seen = [[], []]
    def run(k):
        for _ in range(8):
            seen[k].append(scores(sets[k]))
    callers = [threading.Thread(target=run, args=(k,)) for k in range(2)]
    for t in callers:
        t.start()
    for t in callers:
        t.join()
    out = {"threads": all(s == alone[k] for k in range(2) for s in seen[k])}

    children = []
    for _ in range(3):
        pid = os.fork()
        if pid == 0:
            os._exit(0 if scores(sets[0]) == alone[0] and scores(sets[1]) == alone[1] else 3)
        children.append(pid)
    codes, until = [], time.monotonic() + 120
    for pid in children:
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                codes.append(os.waitstatus_to_exitcode(status))
                break
            if time.monotonic() > until:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                codes.append("hung")
                break
            time.sleep(0.01)
    out["children"] = codes
    out["after"] = scores(sets[0]) == alone[0]
    print(json.dumps(out))
""")


def test_reports_from_two_threads_at_once_and_from_a_forked_child(tmp_path):
    env = dict(os.environ, TARSIC_NUM_THREADS="4", MLFLOW_HOME=str(tmp_path / "home"))
    done = subprocess.run([sys.executable, "-c", SHARED_AND_FORKED], env=env, capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    out = json.loads(done.stdout.strip().splitlines()[-1])
    assert out == {"threads": True, "children": [0, 0, 0], "after": True}, out
