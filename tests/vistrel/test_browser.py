"""Charts drawn by a real headless Chromium from the HTML that vistrel_plot makes, offline."""
import html
import json
import os
import re

import numpy as np
import pytest

import vistrel
from vistrel.plot.utils import bars_height
from vistrel.render import save

pytestmark = pytest.mark.browser

EVIL = "</script><img src=x onerror=alert(1)>"
OFFLINE = ["--host-resolver-rules=MAP * ~NOTFOUND", "--proxy-server=127.0.0.1:9", "--proxy-bypass-list=<-loopback>"]

PROBE = r"""
<pre id="result"></pre>
<script>
setTimeout(function () {
  var out = {errors: window.__errors, alerts: window.__alerts, charts: []};
  document.querySelectorAll("[data-vistrel-drawn]").forEach(function (el) {
    var inst = echarts.getInstanceByDom(el);
    var info = {id: el.id, canvases: el.querySelectorAll("canvas").length, painted: 0};
    el.querySelectorAll("canvas").forEach(function (c) {
      var ctx = c.getContext("2d");
      if (!ctx) return;
      var d = ctx.getImageData(0, 0, c.width, c.height).data, n = 0;
      for (var i = 3; i < d.length; i += 4) { if (d[i] > 0) n++; }
      info.painted += n;
    });
    var opt = inst.getOption();
    info.series = opt.series.map(function (s) {
      return {type: s.type, n: (s.data || []).filter(function (d) {
        var v = d && typeof d === "object" && !Array.isArray(d) ? d.value : d; return v !== "-" && v != null; }).length,
        names: (s.data || []).map(function (d) { return d && d.name; }),
        values: (s.data || []).map(function (d) { return d && typeof d === "object" && !Array.isArray(d) ? d.value : null; })};
    });
    var xa = opt.xAxis && opt.xAxis[0];
    info.xFormatter = !!(xa && xa.axisLabel && typeof xa.axisLabel.formatter === "function");
    info.xLabel = info.xFormatter ? xa.axisLabel.formatter("[1.5, 2.5)", 0) : null;
    out.charts.push(info);
  });
  out.imgs = document.querySelectorAll("img").length;
  document.getElementById("result").textContent = JSON.stringify(out);
}, 1500);
</script>
"""

HEAD = ('<!DOCTYPE html><html><head><meta charset="utf-8"><script>window.__errors=[];window.__alerts=[];'
        'window.alert=function(m){window.__alerts.push(String(m));};'
        'window.addEventListener("error",function(e){window.__errors.push(String(e.message));});</script>'
        '</head><body style="margin:0">')


def _charts():
    bar = vistrel.barplot(x=["f%d" % i for i in range(10)], y=np.arange(10.0), orient="horizontal")
    bar.set_title(EVIL)
    bar_opt = bar.render()
    bar_opt["figsize"] = {"width": 400, "height": 300}
    bar_opt["yAxis"][0]["data"] = bar_opt["yAxis"][0]["data"][-3:]   # what a bar cut does
    heat = vistrel.heatmap(np.array([[1.0, np.nan, 3.0], [4.0, 5.0, 6.0]]), row_names=[EVIL, "b"])
    heat_opt = heat.render()
    heat_opt["figsize"] = {"width": 400, "height": 300}
    heat_opt["xAxis"][0]["axisLabel"]["formatter_func"] = {
        "arguments": "value,index", "body": "return value.split(',')[0].slice(1);"}
    rng = np.random.default_rng(0)
    s3 = vistrel.scatter3Dplot(x=rng.random(50), y=rng.random(50), z=rng.random(50),
                               samples_color=rng.random(50))
    s3_opt = s3.render()
    s3_opt["figsize"] = {"width": 400, "height": 300}
    return [s3_opt, bar_opt, heat_opt]


@pytest.fixture(scope="module")
def page_result():
    try:
        save.find_browser()
    except RuntimeError:
        pytest.skip("no Chromium")
    body = "".join(vistrel.vistrel_plot(o, return_html=True, silent=True) for o in _charts())
    page = HEAD + body + PROBE + "</body></html>"
    dom = save.run_browser(page, (420, 1000), "dom", extra=OFFLINE)
    m = re.search(r'<pre id="result">(.*?)</pre>', dom, re.S)
    assert m and m.group(1), "the probe did not run"
    import html
    return json.loads(html.unescape(m.group(1))), page


def test_no_script_error_and_no_injection(page_result):
    result, page = page_result
    assert result["errors"] == [] and result["alerts"] == []
    assert result["imgs"] == 0
    assert not re.search(r"<script[^>]+src=|<link[^>]+href=", page)


def test_every_chart_is_drawn(page_result):
    result, _ = page_result
    charts = result["charts"]
    assert len(charts) == 3
    assert all(c["canvases"] >= 1 for c in charts)
    # 2-D charts paint their canvas (the 3-D one is checked on a screenshot)
    assert charts[1]["painted"] > 1000 and charts[2]["painted"] > 1000


def test_cut_axis_shows_exactly_its_bars(page_result):
    bar = page_result[0]["charts"][1]
    assert bar["series"][0]["type"] == "bar"
    assert bar["series"][0]["names"] == ["f7", "f8", "f9"] and bar["series"][0]["n"] == 3
    # each bar keeps its own height, not the one at its old position
    assert bar["series"][0]["values"] == [7.0, 8.0, 9.0]


def test_heatmap_cells_and_formatter(page_result):
    heat = page_result[0]["charts"][2]
    assert heat["series"][0]["type"] == "heatmap" and heat["series"][0]["n"] == 6
    assert heat["xFormatter"] is True and heat["xLabel"] == "1.5"


def test_3d_scatter_paints_pixels(tmp_path):
    try:
        save.find_browser()
    except RuntimeError:
        pytest.skip("no Chromium")
    from PIL import Image
    s3_opt = _charts()[0]
    page = HEAD + vistrel.vistrel_plot(s3_opt, return_html=True, silent=True) + "</body></html>"
    png = tmp_path / "s3.png"
    save.run_browser(page, (400, 300), "png", str(png), extra=OFFLINE)
    with Image.open(png) as img:
        rgb = np.asarray(img.convert("RGB"), dtype=int)
    coloured = (np.abs(rgb - 255).sum(axis=2) > 60).sum()
    assert coloured > 500


def test_linked_frame_receives_chart(tmp_path):
    try:
        save.find_browser()
    except RuntimeError:
        pytest.skip("no Chromium")
    frame = vistrel.Figure(chart_id="drift_gauge1", figsize=(4, 3)).frame_html()
    opt = vistrel.barplot(x=["a", "b"], y=[1, 2]).render()
    opt.update({"link_id": "drift_gauge1", "auto_size": False, "figsize": {"width": 300, "height": 200}})
    probe = ('<pre id="result"></pre><script>setTimeout(function(){var f=document.getElementById("drift_gauge1");'
             'document.getElementById("result").textContent=JSON.stringify({drawn:f.getAttribute("data-vistrel-drawn"),'
             'w:f.style.width, canvases:f.querySelectorAll("canvas").length});},800);</script>')
    page = HEAD + frame + vistrel.vistrel_plot(opt, return_html=True, silent=True) + probe + "</body></html>"
    dom = save.run_browser(page, (420, 400), "dom", extra=OFFLINE)
    import html
    res = json.loads(html.unescape(re.search(r'<pre id="result">(.*?)</pre>', dom, re.S).group(1)))
    assert res == {"drawn": "1", "w": "300px", "canvases": 1}


# ---------------------------------------------------------------- one library copy per page

from vistrel.render import assets, utils as render_utils  # noqa: E402

SHARED_PROBE = r"""
<pre id="result"></pre>
<script>
setTimeout(function () {
  var out = {errors: window.__errors, alerts: window.__alerts, charts: []};
  document.querySelectorAll(".vistrel-chart").forEach(function (el) {
    var inst = window.echarts && echarts.getInstanceByDom(el);
    var info = {drawn: el.getAttribute("data-vistrel-drawn") === "1", text: el.textContent, painted: 0, gl: 0};
    el.querySelectorAll("canvas").forEach(function (c) {
      var ctx = c.getContext("2d");
      if (!ctx) return;
      var d = ctx.getImageData(0, 0, c.width, c.height).data;
      for (var i = 3; i < d.length; i += 4) { if (d[i] > 0) info.painted++; }
    });
    if (inst) info.gl = inst.getModel().getSeriesByType("scatter3D").length;
    out.charts.push(info);
  });
  document.getElementById("result").textContent = JSON.stringify(out);
}, DELAY);
</script>
"""


def _probe(body, delay=1500, height=1200):
    import html
    page = HEAD + body + SHARED_PROBE.replace("DELAY", str(delay)) + "</body></html>"
    dom = save.run_browser(page, (420, height), "dom", extra=OFFLINE)
    m = re.search(r'<pre id="result">(.*?)</pre>', dom, re.S)
    assert m and m.group(1), "the probe did not run"
    return json.loads(html.unescape(m.group(1))), page


def _small(kind):
    if kind == "3d":
        rng = np.random.default_rng(1)
        opt = vistrel.scatter3Dplot(x=rng.random(20), y=rng.random(20), z=rng.random(20)).render()
    elif kind == "heat":
        opt = vistrel.heatmap(np.arange(6.0).reshape(2, 3)).render()
    else:
        opt = vistrel.barplot(x=["a", "b", "c"], y=[1.0, 2.0, 3.0]).render()
        opt["title"] = {"text": EVIL}
    opt["figsize"] = {"width": 400, "height": 250}
    return opt


def _fragment(kind, carry):
    return render_utils.chart_html(_small(kind), carry=carry)


E, G = ("echarts",), ("echarts-gl",)

# (chart kind, libraries its fragment brings) in page order
PAGES = {
    "library in the first chart": [("bar", E), ("heat", ()), ("bar", ())],
    "library in the last chart": [("bar", ()), ("heat", ()), ("bar", E)],
    "3-D library comes with the 3-D chart": [("bar", E), ("3d", G), ("heat", ())],
    "3-D chart waits for the 3-D library": [("3d", ()), ("bar", E), ("heat", G)],
    "library block after every chart": [("3d", ()), ("bar", ()), ("heat", ()), ("library", E + G)],
    "3-D library script after every chart": [("3d", E), ("bar", ()), ("heat", ()), ("library", G)],
}


def _part(kind, carry):
    # a bare library part: the whole page block, or the 3-D script alone
    if kind == "library":
        return assets.library_html(gl=True) if carry == E + G else assets.library_script("echarts-gl")
    return _fragment(kind, carry)


@pytest.fixture
def chromium():
    try:
        save.find_browser()
    except RuntimeError:
        pytest.skip("no Chromium")


@pytest.mark.parametrize("layout", list(PAGES.values()), ids=list(PAGES))
def test_concatenated_charts_share_one_library_copy(chromium, layout):
    result, page = _probe("".join(_part(kind, carry) for kind, carry in layout))
    assert result["errors"] == [] and result["alerts"] == []
    charts = result["charts"]
    assert [c["drawn"] for c in charts] == [True] * 3
    for (kind, _), c in zip([p for p in layout if p[0] != "library"], charts):
        if kind == "3d":
            assert c["gl"] == 1
        else:
            assert c["painted"] > 1000
    assert page.count(assets.library_source("echarts")) == 1
    gl = any(kind == "3d" for kind, _ in layout)
    assert len(page) < 1.1 * len(assets.library_html(gl=gl))


def test_three_result_charts_in_one_file_draw_with_one_copy(chromium):
    # the shape ValidationResult.plot gives in a notebook cell: only the first brings the library
    texts = [vistrel.vistrel_plot(_small(kind), return_html=True, silent=True, standalone=first)
             for kind, first in (("bar", True), ("heat", False), ("bar", False))]
    result, page = _probe("".join(texts))
    assert result["errors"] == [] and [c["drawn"] for c in result["charts"]] == [True] * 3
    assert all(c["painted"] > 1000 for c in result["charts"])
    one = len(assets.library_html())
    assert len(page) < 1.1 * one   # one copy and three small fragments, not three copies
    assert len("".join(vistrel.vistrel_plot(_small("bar"), return_html=True, silent=True, standalone=True)
                       for _ in range(3))) > 2.9 * one


def test_without_the_library_charts_say_so(chromium):
    result, _ = _probe(_fragment("bar", ()) + _fragment("heat", ()), delay=4500)
    assert result["errors"] == []
    assert [c["drawn"] for c in result["charts"]] == [False, False]
    assert all("standalone=True" in c["text"] for c in result["charts"])


RERUN = """<div id="outputs"></div><script>
// as a notebook front end re-renders saved outputs: one output area after the other,
// each script replaced by a fresh one so that it runs
OUTPUTS.forEach(function (html) {
  var area = document.createElement("div");
  area.className = "output_area";
  area.innerHTML = html;
  document.getElementById("outputs").appendChild(area);
  area.querySelectorAll("script").forEach(function (old) {
    var s = document.createElement("script");
    s.textContent = old.textContent;
    old.parentNode.replaceChild(s, old);
  });
});
</script>"""


@pytest.mark.slow
def test_reopened_notebook_draws_every_output(chromium, run_notebook):
    cells = run_notebook([
        "import vistrel\n"
        "bars = vistrel.barplot(x=['a', 'b', 'c'], y=[1.0, 2.0, 3.0]).render()\n"
        "bars['figsize'] = {'width': 400, 'height': 250}\n"
        "vistrel.vistrel_plot(bars); vistrel.vistrel_plot(bars)",
        "from IPython.display import HTML\n"
        "from vistrel.render.utils import vistrel_plot\n"
        "HTML(''.join(vistrel_plot(bars, return_html=True, silent=True) for _ in range(3)))",
        "vistrel.vistrel_plot(bars)",
    ])
    outputs = [o for outs in cells for o in outs]
    lib = assets.library_source("echarts")
    assert [o.count(lib) for o in outputs] == [1, 0, 0, 0]
    text = json.dumps(outputs).replace("</", "<\\/")
    result, _ = _probe(RERUN.replace("OUTPUTS", text), height=2400)
    assert result["errors"] == []
    assert [c["drawn"] for c in result["charts"]] == [True] * 6
    assert all(c["painted"] > 1000 for c in result["charts"])


SIX_CELLS = [
    "import numpy as np, vistrel\nfrom tarsic.utils.results import ValidationResult\n"
    "def small(chart):\n    opt = chart.render()\n    opt['figsize'] = {'width': 400, 'height': 250}\n    return opt\n"
    "bars = small(vistrel.barplot(x=['a', 'b', 'c'], y=[1.0, 2.0, 3.0]))",
    "vistrel.vistrel_plot(bars)",
    "ValidationResult('r', options={'bars': bars, 'heat': small(vistrel.heatmap(np.arange(6.0).reshape(2, 3)))}).plot()",
    "vistrel.vistrel_plot(small(vistrel.scatter3Dplot(x=[0.1, 0.5, 0.9], y=[0.9, 0.5, 0.1], z=[0.5, 0.2, 0.8])))",
    "vistrel.vistrel_plot(small(vistrel.lineplot(np.arange(5.0), np.arange(5.0) ** 2)))",
    "ValidationResult('s', options=bars).plot()",
    "vistrel.vistrel_plot(bars)",
]


def _executed(tmp_path, monkeypatch, cells):
    nbformat = pytest.importorskip("nbformat")
    nbclient = pytest.importorskip("nbclient")
    import sys
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(p for p in sys.path if p))
    nb = nbformat.v4.new_notebook(cells=[nbformat.v4.new_code_cell(c) for c in cells])
    nb.metadata["kernelspec"] = {"name": "python3", "display_name": "Python 3", "language": "python"}
    nbclient.NotebookClient(nb, timeout=300, kernel_name="python3", resources={"metadata": {"path": str(tmp_path)}}).execute()
    path = tmp_path / "six.ipynb"
    nbformat.write(nb, str(path))
    return nb, path


@pytest.mark.slow
def test_saved_notebook_converted_to_html_draws_every_chart(chromium, tmp_path, monkeypatch):
    nb, path = _executed(tmp_path, monkeypatch, SIX_CELLS)
    html_outputs = [o["data"]["text/html"] for c in nb.cells for o in c.get("outputs", [])
                    if "text/html" in o.get("data", {})]
    assert [o.count(assets.library_source("echarts")) for o in html_outputs] == [1, 0, 0, 0, 0, 0]
    # the notebook holds one copy of the libraries, not one per chart cell
    assert path.stat().st_size < len(assets.library_html(gl=True)) + 100_000
    from nbconvert import HTMLExporter
    body, _ = HTMLExporter().from_notebook_node(nb)
    head, tail = body.rsplit("</body>", 1)  # the last one: the libraries' text holds the word too
    page = head + SHARED_PROBE.replace("DELAY", "2500") + "</body>" + tail
    dom = save.run_browser(page, (1000, 3000), "dom", extra=OFFLINE)
    import html
    m = re.search(r'<pre id="result">(.*?)</pre>', dom, re.S)
    assert m and m.group(1), "the probe did not run"
    charts = json.loads(html.unescape(m.group(1)))["charts"]
    assert [c["drawn"] for c in charts] == [True] * 7
    assert [c["gl"] for c in charts] == [0, 0, 0, 1, 0, 0, 0]
    assert all(c["painted"] > 1000 for i, c in enumerate(charts) if i != 3)


# ---------------------------------------------------------------- axis names and titles stay readable

def _named_charts():
    line = vistrel.lineplot(np.arange(10.0), np.arange(10.0) * 1000.5)
    line.set_title("line")
    line.set_xaxis(axis_name="Steps")
    line.set_yaxis(axis_name="Score value")
    hbar = vistrel.barplot(x=["a_long_feature_name_1", "feature2", "x"], y=[0.3, 0.2, 0.1], orient="horizontal")
    hbar.set_xaxis(axis_name="Importance")
    hbar.set_yaxis(axis_name="Feature")
    vbar = vistrel.barplot(x=["one", "two"], y=[3, 2])
    vbar.set_yaxis(axis_name="Counts")
    perf = vistrel.lineplot(x=[0, 1], y=[0.8, 0.9], label="AUC")
    perf.set_yaxis(axis_name="AUC", axis_type="value")
    dual = vistrel.lineplot(x=[0, 1], y=[5, 6], label="loss")
    dual.set_yaxis(axis_name="Loss")
    dual.add(perf, yaxis_idx=1)
    dual.set_legend()
    top = vistrel.lineplot(np.linspace(0, 1, 20), np.linspace(0, 1, 20) ** 2, label=["m1"] * 10 + ["m2"] * 10)
    top.set_yaxis(axis_name="Metric")
    low = vistrel.barplot(x=["[0, 1)", "[1, 2)"], y=[30, 20])
    low.set_yaxis(axis_name="Counts", splitNumber=2)
    segments = vistrel.SubPlots([top, low], subplots_grid=[10, 10],
                                subplots_position=[[[0, 10], [0, 6]], [[0, 10], [6.5, 9]]])
    segments.set_title("segments")
    segments.set_legend()
    a = vistrel.barplot(x=["f1", "f2"], y=[1, 2], orient="horizontal")
    b = vistrel.barplot(x=["f1", "f2"], y=[3, 4], orient="horizontal")
    shared = vistrel.SubPlots([a, b], subplots_grid=[10, 10], sharey="row",
                              subplots_position=[[[1, 5], [0, 9]], [[6, 10], [0, 9]]])
    shared.set_title("group")
    shared.set_yaxis(axis_name="Binning Features", nameLocation="end", nameGap=5)
    return {"line": (line, ["Score value", "Steps"]), "horizontal bars": (hbar, ["Feature", "Importance"]),
            "vertical bars": (vbar, ["Counts"]), "two y axes": (dual, ["Loss", "AUC"]),
            "score over counts": (segments, ["segments", "Metric", "Counts", "m1"]),
            "shared feature axis": (shared, ["group", "Binning Features"])}


def _overlap(p, q):
    return min(p["right"], q["right"]) - max(p["left"], q["left"]) > 1 and \
        min(p["bottom"], q["bottom"]) - max(p["top"], q["top"]) > 1


def test_axis_names_and_titles_are_drawn_clear(chromium, chart_text_probe):
    # y axis names beside their labels, titles and legends above a grid of charts: each must
    # be drawn whole inside the chart area and over no other text
    charts = _named_charts()
    body = ""
    for chart, _ in charts.values():
        opt = chart.render()
        opt["figsize"] = {"width": 400, "height": 300}
        body += render_utils.chart_html(opt, mode={"renderer": "svg"})
    page = HEAD + body + chart_text_probe.html() + "</body></html>"
    dom = save.run_browser(page, (420, 320 * len(charts)), "dom", extra=OFFLINE)
    result = chart_text_probe.read(dom)
    assert result["errors"] == []
    for (case, (_, names)), drawn in zip(charts.items(), result["charts"]):
        texts = drawn["texts"]
        for name in names:
            found = [t for t in texts if t["text"] == name]
            assert found, (case, name)
            t = found[0]
            # a text box holds the font's whole line height: allow a pixel or two of it outside
            assert t["left"] >= -2 and t["top"] >= -2, (case, name, t)
            assert t["right"] <= drawn["width"] + 2 and t["bottom"] <= drawn["height"] + 2, (case, name, t)
            others = [o for o in texts if o is not t and _overlap(t, o)]
            assert others == [], (case, name, others)


# the drift report's charts at the sizes the system draws them: the report's, result.plot()'s
# and a small one, in the report's page and in an image's

def _drift_charts():
    from tarsic.testsuite.utils.gap_metrics import get_data_distance
    rng = np.random.default_rng(1)
    X = np.c_[rng.normal(size=(300, 29)), rng.integers(1, 4, 300)]
    Y = np.c_[rng.normal(size=(300, 29)) + 0.2, rng.integers(1, 4, 300)]
    names = ["income_per_household_member"] + ["f%02d" % i for i in range(28)] + ["grade"]
    types = ["numerical"] * 29 + ["categorical"]
    _, options = get_data_distance(X, Y, feature_names=names, feature_types=types, x_name="train", y_name="test")
    return options, {"density": "income_per_household_member", "categorical": "grade"}


def _assert_whole(drawn, name):
    found = [t for t in drawn["texts"] if t["text"] == name]
    assert found, name
    t = found[0]
    assert t["left"] >= -2 and t["top"] >= -2, (name, t)
    assert t["right"] <= drawn["width"] + 2 and t["bottom"] <= drawn["height"] + 2, (name, t, drawn["height"])
    return t


@pytest.mark.parametrize("where", ["report", "image"])
@pytest.mark.parametrize("width, height", [(600, 400), (600, 600), (400, 300)], ids=["report", "plot", "small"])
def test_axis_names_and_ranking_labels_are_drawn_whole(chromium, chart_text_probe, where, width, height):
    options, names = _drift_charts()
    density = options["density"][names["density"]]
    categorical = options["density"][names["categorical"]]
    ranking = options["summary"]
    cases = [(density, [names["density"]]), (categorical, ["Percentage", names["categorical"]]), (ranking, [])]
    for option, axis_names in cases:
        option = dict(option, figsize={"width": width, "height": height})
        if where == "report":
            body = render_utils.chart_html(option, mode={"renderer": "svg"})
            size = (width + 20, bars_height(option, height) + 20)
            page = "<!DOCTYPE html><html><body style='margin:0'>%s%s</body></html>" % (body, chart_text_probe.html())
        else:
            page, size = save.page_html(option, mode={"still": True, "renderer": "svg"})
            head, _, tail = page.rpartition("</body>")
            page = head + chart_text_probe.html() + "</body>" + tail
        drawn = chart_text_probe.read(save.run_browser(page, size, "dom"))["charts"][0]
        for name in axis_names:
            t = _assert_whole(drawn, name)
            assert [o for o in drawn["texts"] if o is not t and _overlap(t, o)] == [], name
        if option is ranking or option.get("series", [{}])[0].get("type") == "bar" and not axis_names:
            labels = [t for t in drawn["texts"] if t["text"].startswith("f") or t["text"].startswith("income")
                      or t["text"] == "grade"]
            assert len(labels) == 30
            for i, a in enumerate(labels):
                for b in labels[i + 1:]:
                    assert not _overlap(a, b), (a, b)


# ---------------------------------------------------------------- a click in the browser

CLICK_PROBE = r"""
<pre id="result"></pre>
<script>
window.__sent = [];
// stands in for the kernel channel: records what the page sends and answers the way the
// kernel does, with the HTML the callback made for the clicked name
window.__vistrelBridges = {test: {send: function (msg) {
  window.__sent.push(msg);
  var html = ANSWERS[msg.js_input.selected];
  if (html) window.__vistrel.fill("LINK", html);
}}};
setTimeout(function () {
  var el = document.querySelector("[data-vistrel-drawn]");
  var inst = echarts.getInstanceByDom(el);
  var p = inst.convertToPixel({seriesIndex: 0}, [VALUE / 2, "CLICKED"]);
  var h = inst.getZr().handler;
  ["mousemove", "mousedown", "mouseup", "click"].forEach(function (name) { h.dispatch(name, {zrX: p[0], zrY: p[1]}); });
  setTimeout(function () {
    var frame = document.getElementById("LINK");
    var linked = frame && echarts.getInstanceByDom(frame);
    document.getElementById("result").textContent = JSON.stringify({
      errors: window.__errors, sent: window.__sent,
      linkedTitle: linked ? linked.getOption().title[0].text : null,
      selected: inst.getModel().getSeriesByIndex(0).getSelectedDataIndices()});
  }, 1200);
}, 800);
</script>
"""


def test_click_on_a_bar_reaches_the_kernel_and_fills_the_linked_area(chromium):
    from vistrel.render.local_server import utils as server
    link = "drift_gauge_click"
    record = {"link_id": link, "seen": []}

    def plot_drift_gauge(js_input, py_input):
        py_input["seen"].append(js_input["selected"])
        chart = vistrel.barplot(x=["p", "q"], y=[1, 2])
        chart.set_title(js_input["selected"])
        opt = chart.render()
        opt.update({"link_id": py_input["link_id"], "auto_size": False, "figsize": {"width": 300, "height": 200}})
        return vistrel.render.utils.vistrel_plot(opt, return_html=True, silent=True)

    names = ["age", "income", EVIL]
    chart = vistrel.barplot(x=names, y=[0.2, 0.4, 0.1], orient="horizontal")
    chart.set_event(type_="click", event_id=None, func=plot_drift_gauge, link_id=link, additional_info=record)
    opt = chart.render()
    opt["figsize"] = {"width": 400, "height": 300}
    event_id = opt["event"]["event_id"]
    answers = {"income": plot_drift_gauge({"selected": "income"}, {"link_id": link, "seen": []})}
    probe = (CLICK_PROBE.replace("LINK", link).replace("VALUE", "0.4").replace("CLICKED", "income")
             .replace("ANSWERS", render_utils.script_json(answers)))
    frame = vistrel.Figure(chart_id=link, figsize=(3, 2)).frame_html()
    page = HEAD + vistrel.vistrel_plot(opt, return_html=True, silent=True) + frame + probe + "</body></html>"
    import html
    dom = save.run_browser(page, (420, 600), "dom", extra=OFFLINE)
    result = json.loads(html.unescape(re.search(r'<pre id="result">(.*?)</pre>', dom, re.S).group(1)))
    assert result["errors"] == []
    # the page names the event and the clicked category by its text
    assert [(m["kind"], m["event_id"], m["js_input"]["selected"]) for m in result["sent"]] == \
        [("event", event_id, "income")]
    assert result["linkedTitle"] == "income" and result["selected"] == [1]
    # what the page sent, handed to the kernel side, records the selection and calls back
    assert "selected" not in server.get_resource(event_id)
    text = server.dispatch_event(result["sent"][0]["event_id"], result["sent"][0]["js_input"])
    assert server.get_resource(event_id)["selected"] == "income" and record["seen"] == ["income"]
    assert '"link_id": "' + link + '"' in text


# the same frame-then-chart pair of one cell as each front end nests its outputs; a frame in
# another cell's output is never taken over by a chart that keeps a stale link id
CLASSIC_OUT = '<div class="output"><div class="output_area"><div class="output_subarea output_html rendered_html">%s</div></div><div class="output_area"><div class="output_subarea output_html rendered_html">%s</div></div></div>'
LAB_OUT = '<div class="jp-OutputArea jp-Cell-outputArea"><div class="jp-OutputArea-child"><div class="jp-RenderedHTMLCommon jp-RenderedHTML jp-OutputArea-output">%s</div></div><div class="jp-OutputArea-child"><div class="jp-RenderedHTMLCommon jp-RenderedHTML jp-OutputArea-output">%s</div></div></div>'
WIDGET_OUT = '<div class="widget-output jupyter-widgets-output-area"><div class="output_area">%s</div><div class="output_area">%s</div></div>'
FRAME_LAYOUTS = {
    "classic notebook": (lambda f, c: CLASSIC_OUT % (f, c), True),
    "jupyterlab": (lambda f, c: LAB_OUT % (f, c), True),
    "output widget": (lambda f, c: WIDGET_OUT % (f, c), True),
    "frame in another cell (classic)": (
        lambda f, c: CLASSIC_OUT % (f, "") + CLASSIC_OUT % ("", c), False),
    "frame in another cell (jupyterlab)": (lambda f, c: LAB_OUT % (f, "") + LAB_OUT % ("", c), False),
}


@pytest.mark.parametrize("layout, into_frame", list(FRAME_LAYOUTS.values()), ids=list(FRAME_LAYOUTS))
def test_linked_frame_found_in_its_own_cell_output(chromium, layout, into_frame):
    frame = vistrel.Figure(chart_id="drift_gauge2", figsize=(4, 3)).frame_html()
    opt = vistrel.barplot(x=["a", "b"], y=[1, 2]).render()
    opt.update({"link_id": "drift_gauge2", "auto_size": False, "figsize": {"width": 300, "height": 200}})
    probe = ('<pre id="result"></pre><script>setTimeout(function(){var f=document.getElementById("drift_gauge2");'
             'var own=document.querySelector(".vistrel-chart");'
             'document.getElementById("result").textContent=JSON.stringify({frame:f.getAttribute("data-vistrel-drawn"),'
             'own:own.getAttribute("data-vistrel-drawn"), errors: window.__errors});},800);</script>')
    page = HEAD + layout(frame, vistrel.vistrel_plot(opt, return_html=True, silent=True)) + probe + "</body></html>"
    dom = save.run_browser(page, (420, 700), "dom", extra=OFFLINE)
    import html
    res = json.loads(html.unescape(re.search(r'<pre id="result">(.*?)</pre>', dom, re.S).group(1)))
    assert res["errors"] == []
    assert (res["frame"], res["own"]) == (("1", None) if into_frame else (None, "1"))


TIP_PROBE = r"""<pre id="result"></pre><script>
setTimeout(function () {
  var shown = [];
  document.querySelectorAll("[data-vistrel-drawn]").forEach(function (el) {
    echarts.getInstanceByDom(el).dispatchAction({type: "showTip", seriesIndex: 0, dataIndex: 0});
  });
  setTimeout(function () {
    document.querySelectorAll(".vistrel-chart > div").forEach(function (d) {
      if (d.style.position === "absolute" && d.textContent) shown.push(d.textContent);
    });
    document.getElementById("result").textContent = JSON.stringify(
      {imgs: document.querySelectorAll("img").length, alerts: window.__alerts, errors: window.__errors, tips: shown});
  }, 800);
}, 800);</script>"""


def test_tooltips_show_user_text_as_text(chromium):
    # hovering a bar, a box, a heat-map cell or a point shows its category and series names,
    # which come from data: they must appear as text and never become markup
    charts = [vistrel.barplot(x=[EVIL, "b"], y=[1, 2], label=[EVIL, "q"]),
              vistrel.heatmap([[1, 2], [3, 4]], row_names=[EVIL, "r"]),
              vistrel.boxplot(x=[EVIL, EVIL, "b"], y=[1, 2, 3]),
              vistrel.scatterplot(x=[1, 2], y=[1, 2], label=[EVIL, "z"])]
    for c in charts:
        c.set_tooltip(precision=2)
    body = "".join(vistrel.vistrel_plot(dict(c.render(), figsize={"width": 400, "height": 300}),
                                        return_html=True, silent=True) for c in charts)
    dom = save.run_browser(HEAD + body + TIP_PROBE + "</body></html>", (420, 1300), "dom", extra=OFFLINE)
    import html
    res = json.loads(html.unescape(re.search(r'<pre id="result">(.*?)</pre>', dom, re.S).group(1)))
    assert res["errors"] == [] and res["alerts"] == [] and res["imgs"] == 0
    assert len(res["tips"]) == len(charts) and all(EVIL in t for t in res["tips"])


STEM_PROBE = r"""<pre id="result"></pre><script>
setTimeout(function () {
  var out = {errors: window.__errors, charts: []};
  document.querySelectorAll("[data-vistrel-drawn]").forEach(function (el) {
    var inst = echarts.getInstanceByDom(el), model = inst.getModel(), stems = [];
    model.eachSeries(function (s, i) {
      if (s.subType !== "line") return;
      var p = s.getData().getLayout("points");   // x0, y0, x1, y1 of the stem's two ends
      stems.push(p && isFinite(p[3]) ? p[3] : null);
    });
    var rows = {};
    model.getSeriesByIndex(0).getData().each(function (i) {
      var name = model.getSeriesByIndex(0).getData().getName(i);
      rows[name] = inst.convertToPixel({yAxisIndex: 0}, name);
    });
    out.charts.push({stems: stems, rows: rows});
  });
  document.getElementById("result").textContent = JSON.stringify(out);
}, 1000);</script>"""


@pytest.mark.parametrize("relabel", [False, True], ids=["stems by position", "stems relabelled by name"])
def test_cut_bar_stem_axis_keeps_each_stem_with_its_bar(chromium, relabel):
    names = ["f0", "f1", "f2", "f3", "f4"]
    chart = vistrel.barstemplot(x=names, y=[0.5, 0.4, 0.3, 0.2, 0.1], value=[1, 2, 3, 4, 5],
                                stem_value=[0.1, 0.2, 0.3, 0.4, 0.5])
    if relabel:  # as the coefficient charts do before rendering
        for s in chart.series[1:]:
            for point in s.data:
                point[1] = chart.series[0].x_value[int(point[1])]
    opt = chart.render()
    opt["figsize"] = {"width": 400, "height": 300}
    opt["yAxis"][0]["data"] = opt["yAxis"][0]["data"][-2:]   # what a bar cut to 2 labels does
    page = HEAD + vistrel.vistrel_plot(opt, return_html=True, silent=True) + STEM_PROBE + "</body></html>"
    dom = save.run_browser(page, (420, 400), "dom", extra=OFFLINE)
    import html
    res = json.loads(html.unescape(re.search(r'<pre id="result">(.*?)</pre>', dom, re.S).group(1)))
    assert res["errors"] == []
    drawn = res["charts"][0]
    assert sorted(drawn["rows"]) == ["f3", "f4"]
    # stems of the bars that stay sit on their own bar's row; the others are not drawn
    assert drawn["stems"] == [None, None, None, drawn["rows"]["f3"], drawn["rows"]["f4"]]


def test_tree_labels_of_several_lines_are_readable(chromium, chart_text_probe):
    # node names carry the node's statistics on several lines: every line is drawn inside the
    # chart and over no other line
    tree = [{"name": "root\nn=10\nmse=1.5\nx1 <= 3", "id": 0, "children": [
        {"name": "left\nn=4\nmse=0.5", "id": 1, "lineStyle": {"color": "yellow"}},
        {"name": "right\nn=6\nmse=0.8", "id": 2}]}]
    chart = vistrel.treeplot(tree_diagram=tree)
    chart.set_title("tree")
    opt = chart.render()
    opt["figsize"] = {"width": 400, "height": 300}
    page = HEAD + render_utils.chart_html(opt, mode={"renderer": "svg"}) + chart_text_probe.html() + "</body></html>"
    dom = save.run_browser(page, (420, 320), "dom", extra=OFFLINE)
    result = chart_text_probe.read(dom)
    assert result["errors"] == []
    drawn = result["charts"][0]
    texts = drawn["texts"]
    lines = ["tree"] + [line for node in ("root\nn=10\nmse=1.5\nx1 <= 3", "left\nn=4\nmse=0.5", "right\nn=6\nmse=0.8")
                        for line in node.split("\n")]
    assert sorted(t["text"] for t in texts) == sorted(lines)
    for i, t in enumerate(texts):
        assert t["left"] >= -2 and t["top"] >= -2, t
        assert t["right"] <= drawn["width"] + 2 and t["bottom"] <= drawn["height"] + 2, t
        assert [o["text"] for o in texts[i + 1:] if _overlap(t, o)] == [], t


def test_3d_box_is_drawn_whole(tmp_path, chromium):
    # a titled 3-D chart shows its whole box with its axes: nothing is drawn on the chart's edges
    from PIL import Image
    rng = np.random.default_rng(0)
    chart = vistrel.scatter3Dplot(x=rng.random(60), y=rng.random(60), z=rng.random(60),
                                  label=rng.integers(0, 3, 60), sampling=False)
    chart.set_title("PCA")
    chart.set_legend(title="cluster")
    chart.grid.boxWidth = 120
    opt = chart.render()
    opt["figsize"] = {"width": 500, "height": 400}
    png = tmp_path / "s3.png"
    page = HEAD + vistrel.vistrel_plot(opt, return_html=True, silent=True) + "</body></html>"
    save.run_browser(page, (500, 400), "png", str(png), extra=OFFLINE)
    with Image.open(png) as img:
        rgb = np.asarray(img.convert("RGB"), dtype=int)
    dark = rgb.sum(axis=2) < 600
    assert dark[60:-60].sum() > 500            # the box and its points are there
    assert dark[-6:].sum() == 0 and dark[:, :6].sum() == 0 and dark[:, -6:].sum() == 0


# ---------------------------------------------------------------- summaries of a million rows

import functools  # noqa: E402

_DRAW_TIMER = (r"""<script>window.__draws=[];(function(){var v=window.__vistrel,draw=v.draw;"""
               r"""v.draw=function(id,o,m){var t0=performance.now(),c=draw(id,o,m),rec={};window.__draws.push(rec);"""
               r"""if(c){c.on("rendered",function(){if(rec.ms==null)rec.ms=performance.now()-t0;});"""
               r"""rec.points=c.getOption().series.map(function(s){return (s.data||[]).length;});}return c;};})()"""
               r"""</script>""")


@functools.lru_cache(maxsize=1)
def _million_row_charts():
    rng = np.random.default_rng(5)
    x = rng.normal(size=1_000_000)
    xs = np.sort(x)
    ecdf = vistrel.ecdfplot(xs, np.arange(1, xs.size + 1) / xs.size, label="values").render()
    density = vistrel.kdeplot(x, label=np.repeat(["a", "b"], 500_000)).render()
    return {"ecdf": ecdf, "density": density}


@pytest.mark.parametrize("kind", ["ecdf", "density"])
def test_million_row_summary_draws_from_a_few_thousand_points(chromium, kind):
    option = _million_row_charts()[kind]
    body = (assets.library_html() + _DRAW_TIMER
            + vistrel.vistrel_plot(option, return_html=True, silent=True, standalone=False))
    result, _ = _probe(body, delay=300)
    assert result["errors"] == [] and [c["drawn"] for c in result["charts"]] == [True]
    assert result["charts"][0]["painted"] > 1000
    dom = save.run_browser(HEAD + body + '<pre id="t"></pre><script>setTimeout(function(){document.getElementById'
                           '("t").textContent=JSON.stringify(window.__draws);},300);</script></body></html>',
                           (420, 1200), "dom", extra=OFFLINE)
    draws = json.loads(html.unescape(re.search(r'<pre id="t">(.*?)</pre>', dom, re.S).group(1)))
    # the browser holds the summary, not the rows; the one-second goal is a benchmark's
    assert len(draws) == 1 and 0 < max(draws[0]["points"]) <= 2002
    print("%s of 1,000,000 rows drawn in %.0f ms" % (kind, draws[0]["ms"]))


# ---------------------------------------------------------------- replaced charts let go

GL_PROBE = r"""
<div id="holder"></div>
<pre id="result"></pre>
<script>
(function () {
  // every WebGL context the page makes, to count the ones still held at the end
  var made = [], plain = HTMLCanvasElement.prototype.getContext;
  HTMLCanvasElement.prototype.getContext = function (kind) {
    var ctx = plain.apply(this, arguments);
    if (ctx && /webgl/.test(kind) && made.indexOf(ctx) < 0) made.push(ctx);
    return ctx;
  };
  var fragments = FRAGMENTS, i = 0;
  function next() {
    if (i < fragments.length) { window.__vistrel.fill("holder", fragments[i++]); setTimeout(next, 150); return; }
    setTimeout(function () {
      var el = document.querySelector("#holder [data-vistrel-drawn]");
      document.getElementById("result").textContent = JSON.stringify({
        made: made.length, held: made.filter(function (c) { return !c.isContextLost(); }).length,
        drawn: !!el && el.querySelectorAll("canvas").length > 0, text: document.getElementById("holder").innerText});
    }, 500);
  }
  setTimeout(next, 100);
})();
</script>
"""


def test_charts_replaced_many_times_give_back_their_webgl_contexts():
    """A panel redrawing its 3-D view replaces the chart's HTML; Chromium allows a page 16 contexts."""
    try:
        save.find_browser()
    except RuntimeError:
        pytest.skip("no Chromium")
    option = vistrel.scatter3Dplot(x=[0.1, 0.5, 0.9], y=[0.9, 0.5, 0.1], z=[0.5, 0.2, 0.8]).render()
    option["figsize"] = {"width": 300, "height": 200}
    fragments = [vistrel.vistrel_plot(option, return_html=True, silent=True, standalone=False) for _ in range(24)]
    page = (HEAD + assets.library_html(gl=True) + GL_PROBE.replace("FRAGMENTS", render_utils.script_json(fragments))
            + "</body></html>")
    dom = save.run_browser(page, (420, 400), "dom", extra=OFFLINE)
    res = json.loads(html.unescape(re.search(r'<pre id="result">(.*?)</pre>', dom, re.S).group(1)))
    assert res["made"] >= 24 and res["drawn"] and "WebGL" not in res["text"]
    # only the chart on the page holds a context
    assert res["held"] <= res["made"] // 24 + 1
