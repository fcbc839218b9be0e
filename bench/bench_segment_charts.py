"""The segment charts of the slicing tests (the scores of every segment of one feature above
bars of the segment sizes), as segment fairness draws them: CHARTS charts of SEGMENTS
segments each, one model (a staircase of GRID points) and three models, the same for a
categorical feature, and the heat maps of pairs of features, against the charting package's builders and setters called by hand for
the same charts (what a user drawing them would write).

Both sides run in turn, round after round; each line gives the minimum of the rounds, all
cores in this process, then one thread (TARSIC_NUM_THREADS, OMP_NUM_THREADS and
OPENBLAS_NUM_THREADS set to 1) in a child process.

    python bench/bench_segment_charts.py          # 40 charts
    python bench/bench_segment_charts.py --full   # 400 charts
"""
import json
import os
import subprocess
import sys
import time

import numpy as np

CHARTS = {False: 40, True: 400}
SEGMENTS = 10
GRID = 1000
ROUNDS = 7
ONE_THREAD = {"TARSIC_NUM_THREADS": "1", "OMP_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1"}
LAYOUT = dict(subplots_grid=[10, 10], subplots_position=[[[0, 10], [0, 6]], [[0, 10], [6.5, 9]]])


def inputs(k, models):
    rng = np.random.default_rng(k)
    edges = np.round(np.sort(rng.normal(size=SEGMENTS + 1)), 2)
    ticks = np.array(["[%.2f, %.2f)" % (a, b) for a, b in zip(edges[:-1], edges[1:])], dtype="str")
    counts = rng.integers(0, 50_000, SEGMENTS).astype("int64")
    names = ["model %d" % m for m in range(models)]
    scores = {m: rng.uniform(0.6, 1.2, SEGMENTS) for m in names}
    labels = {m: np.full(SEGMENTS, m, dtype=object) for m in names}
    return dict(scores=scores, labels=labels, ticks=ticks, counts=counts, feature_name="x%d" % k,
                name="Segment fairness (group %d)" % k, threshold=0.8, metric="AIR")


# ---------------------------------------------------------------- by hand with the charting package

def by_hand(kw, categorical, multi):
    import vistrel

    xs, ys, ls = [], [], []
    for model, s in kw["scores"].items():
        if categorical:
            xs.append(np.asarray(kw["ticks"]))
            ys.append(s)
            ls.append(kw["labels"][model])
        else:
            x = np.linspace(0, 1, GRID)
            idx = np.digitize(x, np.linspace(0, 1, len(s) + 1)[1:-1])
            xs.append(x)
            ys.append(s[idx])
            ls.append(kw["labels"][model][idx])
    x, y, label = np.concatenate(xs), np.concatenate(ys), np.concatenate(ls) if multi else None
    if categorical:
        score = vistrel.barplot(x=x, y=y, label=label, orient="vertical")
    else:
        score = vistrel.lineplot(x, y, label=label)
        score.set_xaxis(lim=[0, 1])
    score.set_yaxis(axis_name=kw["metric"])
    score.xAxis[0].show = False
    score.yAxis[0].axisLine = {"show": False}
    score.add_hline(kw["threshold"], line_type="dashed", color="red")
    score.set_tooltip(precision=4)
    count = vistrel.barplot(x=kw["ticks"], y=kw["counts"], orient="vertical")
    count.set_xaxis(axis_name=kw["feature_name"], axisLabel_rotate=20)
    count.set_yaxis(axis_name="Counts", **({} if multi else dict(splitNumber=2)))
    count.set_tooltip(precision=0)
    sub = vistrel.SubPlots([score, count], **LAYOUT)
    sub.set_title(kw["name"])
    if multi:
        sub.set_legend()
    return sub.render()


def heat_by_hand(kw):
    import vistrel

    figure = vistrel.Figure()
    heat = vistrel.heatmap(data=kw["scores"])
    heat.set_visualmap(color=list(vistrel.plot.config.DEFAULT_SQUENCIAL_PALETTE) + ["#eeeeee"], calculable=True)
    figure.add(heat)
    figure.xAxis[0].show = False
    figure.yAxis[0].show = False
    figure.set_visualmap(calculable=True, map_range=kw["map_range"])
    figure.set_tooltip(precision=4)
    lower = vistrel.barplot(x=kw["ticks"][0], y=kw["counts"][0], orient="vertical", bar_width="100%")
    lower.set_xaxis(axis_name=kw["feature_names"][0], axisLabel_rotate=20)
    lower.yAxis[0].show = False
    lower.set_tooltip(precision=0)
    left = vistrel.barplot(x=kw["ticks"][1], y=kw["counts"][1], orient="horizontal", bar_width="100%")
    left.set_yaxis(axis_name=kw["feature_names"][1], nameLocation="start", nameGap=5)
    left.xAxis[0].show = False
    left.set_tooltip(precision=0)
    sub = vistrel.SubPlots([figure, left, lower], subplots_grid=[10, 10],
                           subplots_position=[[[3.5, 10], [0, 6.5]], [[1, 3], [0, 6.5]], [[3.5, 10], [7, 9]]])
    sub.set_title("%s with Metric %s" % (kw["name"], kw["metric"]))
    return sub.render()


def heat_inputs(k):
    one = inputs(k, 1)
    rng = np.random.default_rng(k)
    return dict(scores=rng.uniform(0.6, 1.2, (SEGMENTS, SEGMENTS)), ticks=[one["ticks"], one["ticks"][::-1]],
                counts=[one["counts"], one["counts"][::-1]], feature_names=["x", "z"], name=one["name"],
                map_range=[0.5, 0.8], metric="AIR")


def ours(kw, categorical, multi):
    from tarsic.testsuite.utils.segment_base import SlicingTestBase as S

    if categorical is None:
        return S._visualize_2D(**kw)
    if multi:
        builder = S._visualize_1D_categorical_multi if categorical else S._visualize_1D_numerical_multi
        return builder(**kw)
    one = {k: v for k, v in kw.items() if k != "labels"}
    one["scores"] = next(iter(kw["scores"].values()))
    return (S._visualize_1D_categorical if categorical else S._visualize_1D_numerical)(**one)


CASES = [("numerical", False, False, 1), ("numerical_multi3", False, True, 3),
         ("categorical", True, False, 1), ("categorical_multi3", True, True, 3), ("heat_map", None, False, 1)]


def times(full):
    out = {}
    for case, categorical, multi, models in CASES:
        charts = [inputs(k, models) if categorical is not None else heat_inputs(k) for k in range(CHARTS[full])]
        hand = heat_by_hand if categorical is None else lambda kw: by_hand(kw, categorical, multi)
        sides = {"tarsic": lambda: [ours(kw, categorical, multi) for kw in charts],
                 "vistrel": lambda: [hand(kw) for kw in charts]}
        a, b = sides["tarsic"](), sides["vistrel"]()
        for x, y in zip(a, b):  # the same charts
            x, y = dict(x), dict(y)
            x.pop("chart_id"), y.pop("chart_id")
            assert x == y, case
        t = {name: [] for name in sides}
        for _ in range(ROUNDS):
            for name, f in sides.items():
                start = time.perf_counter()
                f()
                t[name].append(time.perf_counter() - start)
        out[case] = {name: min(v) for name, v in t.items()}
    return out


def main():
    full = "--full" in sys.argv
    if "--times" in sys.argv:
        print(json.dumps(times(full)))
        return
    print("load average %.1f %.1f %.1f on %d cores" % (os.getloadavg() + (os.cpu_count(),)))
    flag = ["--full"] if full else []
    for label, env in (("", None), ("_1thread", ONE_THREAD)):
        raw = subprocess.run([sys.executable, __file__, "--times"] + flag, env={**os.environ, **(env or {})},
                             check=True, capture_output=True, text=True).stdout
        for case, t in json.loads(raw.strip().splitlines()[-1]).items():
            print("bench segment_charts_%s_%d%s_min: tarsic %.4f s, vistrel-by-hand %.4f s, ratio %.2fx"
                  % (case, CHARTS[full], label, t["tarsic"], t["vistrel"], t["vistrel"] / t["tarsic"]))


if __name__ == "__main__":
    main()
