"""The notebook output of one result with many charts: what a notebook cell now receives
(the chart library once, then small fragments that wait for it) against every chart
bringing its own copy of the library, as each chart did before. Goal: a ten-chart result
weighs little more than one library copy (about 1 MB, not 10 MB).

    python bench/bench_chart_html.py          # a result of 10 charts
    python bench/bench_chart_html.py --full   # a result of 50 charts

Besides the time line, a size line in the same shape gives megabytes for seconds.

Then the draw in a browser: a headless Chromium draws the ECDF and the density of a
1,000,000-row column from the charts' summaries (the ECDF at its quantile grid, the
density on its binned grid), timed in the page from the start of the chart's draw to its
first rendered frame, against the same ECDF drawn from every point (`full_points=True`).
Goal: a summarised chart draws within one second. Without Chromium these lines are left out
and say so.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from harness import best_of, parse, report  # noqa: E402

import vistrel  # noqa: E402
from vistrel.render import assets  # noqa: E402

SMALL = {"charts": 10, "repeat": 5, "rows": 1_000_000, "draws": 2}
FULL = {"charts": 50, "repeat": 3, "rows": 1_000_000, "draws": 3}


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


# ---------------------------------------------------------------- the draw in a browser

# times the renderer's draw of each chart: from its start to the first rendered frame
_TIMER = (r"""<script>window.__draws=[];(function(){var v=window.__vistrel,draw=v.draw;"""
          r"""v.draw=function(id,o,m){var t0=performance.now();var c=draw(id,o,m);var rec={};"""
          r"""window.__draws.push(rec);if(c){c.on("rendered",function(){if(rec.s==null)"""
          r"""rec.s=(performance.now()-t0)/1000;});}return c;};})();</script>""")
_PROBE = (r"""<pre id="result"></pre><script>setTimeout(function(){document.getElementById("result")"""
          r""".textContent=JSON.stringify(window.__draws);},300);</script>""")


def draw_seconds(option):
    """Seconds from the start of the chart's draw to its first rendered frame in Chromium."""
    import html
    import json
    import re

    from vistrel.render import save
    page = ('<!DOCTYPE html><html><head><meta charset="utf-8"></head><body>' + assets.library_html() + _TIMER
            + vistrel.vistrel_plot(option, return_html=True, silent=True, standalone=False) + _PROBE
            + "</body></html>")
    dom = save.run_browser(page, (700, 500), "dom")
    found = re.search(r'<pre id="result">(.*?)</pre>', dom, re.S)
    draws = json.loads(html.unescape(found.group(1))) if found else []
    if not draws or draws[0].get("s") is None:
        raise RuntimeError("the chart was not drawn")
    return draws[0]["s"]


def best_draw(option, rounds):
    times = [draw_seconds(option) for _ in range(rounds)]
    return min(times), sorted(times)[len(times) // 2]


def main_draw(size):
    from vistrel.render import save
    try:
        save.find_browser()
    except RuntimeError:
        print("bench chart_draw: no Chromium: the browser lines are left out")
        return
    rows = size["rows"]
    tag = "%dk" % (rows // 1000)
    rng = np.random.default_rng(0)
    x = rng.normal(size=rows)
    xs = np.sort(x)
    shares = np.arange(1, rows + 1) / rows
    summary = vistrel.ecdfplot(xs, shares, label="values").render()
    every = vistrel.ecdfplot(xs, shares, label="values", full_points=True).render()
    density = vistrel.kdeplot(x, label=np.repeat(["a", "b"], [rows // 2, rows - rows // 2])).render()
    ours, ours_med = best_draw(summary, size["draws"])
    ref, ref_med = best_draw(every, 1)  # every point takes seconds: one draw
    report("chart_draw_ecdf_%s" % tag, ours, "every point drawn", ref)
    report("chart_draw_ecdf_%s_median" % tag, ours_med, "every point drawn", ref_med)
    dens, dens_med = best_draw(density, size["draws"])
    for name, best, med in (("ecdf", ours, ours_med), ("density", dens, dens_med)):
        print("bench chart_draw_%s_%s: summarised chart drawn in %.3f s (median %.3f s), goal within 1 s: %s"
              % (name, tag, best, med, "met" if med <= 1.0 else "NOT met"))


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
    main_draw(size)


if __name__ == "__main__":
    main()
