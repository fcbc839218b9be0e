"""The notebook output of one result with many charts: what a notebook cell now receives
(the chart library once, then small fragments that wait for it) against every chart
bringing its own copy of the library, as each chart did before. Goal: a ten-chart result
weighs little more than one library copy (about 1 MB, not 10 MB).

    python bench/bench_chart_html.py          # a result of 10 charts
    python bench/bench_chart_html.py --full   # a result of 50 charts

Besides the time line, a size line in the same shape gives megabytes for seconds.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from harness import best_of, parse, report  # noqa: E402

import vistrel  # noqa: E402
from vistrel.render import assets  # noqa: E402

SMALL = {"charts": 10, "repeat": 5}
FULL = {"charts": 50, "repeat": 3}


def charts(n):
    out = []
    for i in range(n):
        chart = vistrel.barplot(x=["f%d" % j for j in range(20)], y=np.arange(20.0) + i, orient="horizontal")
        chart.set_title("chart %d" % i)
        out.append(chart.render())
    return out


def in_a_cell(options):
    # what a notebook cell's output holds: the first chart brings the library, the rest wait
    return "".join(vistrel.vistrel_plot(o, return_html=True, silent=True, standalone=(i == 0))
                   for i, o in enumerate(options))


def every_chart_alone(options):
    return "".join(vistrel.vistrel_plot(o, return_html=True, silent=True, standalone=True) for o in options)


def main():
    size = parse(__doc__, SMALL, FULL)
    options = charts(size["charts"])
    assets.library_html()  # the library is read from disk once per process either way
    ours_t, ours = best_of(lambda: in_a_cell(options), size["repeat"])
    ref_t, ref = best_of(lambda: every_chart_alone(options), size["repeat"])
    report("chart_html_%d_charts" % size["charts"], ours_t, "every-chart-standalone", ref_t)
    mb = 1024.0 * 1024.0
    ours_mb, ref_mb = len(ours.encode()) / mb, len(ref.encode()) / mb
    print("bench chart_html_%d_charts_size: tarsic %.2f MB, every-chart-standalone %.2f MB, ratio %.2fx"
          % (size["charts"], ours_mb, ref_mb, ref_mb / ours_mb))


if __name__ == "__main__":
    main()
