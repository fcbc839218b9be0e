import json
import os
import re
import subprocess
import sys

import numpy as np
import pytest

import vistrel
from vistrel.render import utils as render_utils

EVIL = "</script><img src=x onerror=alert(1)>"


def test_import_has_no_side_effect(tmp_path):
    code = ("import sys, threading, os, io, contextlib\n"
            "buf = io.StringIO()\n"
            "with contextlib.redirect_stdout(buf):\n"
            "    import vistrel\n"
            "print(repr(buf.getvalue()), threading.active_count(), sorted(os.listdir('.')))\n"
            "from vistrel.render.local_server import utils as s\n"
            "print(s._CHANNEL is None)\n"
            "for m in ('plot.utils', 'plot.config', 'render.utils', 'render.local_server.utils'):\n"
            "    obj = vistrel\n"
            "    for part in m.split('.'):\n"
            "        obj = getattr(obj, part)\n")
    # the child runs in an empty folder: it gets this process's import path, made absolute
    path = os.pathsep.join(os.path.abspath(p) for p in sys.path if p)
    out = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True,
                         env=dict(os.environ, PYTHONPATH=path))
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0] == "'' 1 []"
    assert lines[1] == "True"


def test_plot_names_are_one_implementation():
    from vistrel import vistrel_plot, vistrel_save  # noqa: F401
    assert vistrel.render.utils.vistrel_plot is vistrel.vistrel_plot
    assert callable(vistrel.plot.utils.get_itemheight)
    assert isinstance(vistrel.plot.config.DEFAULT_SQUENCIAL_PALETTE, list)


def test_return_html_silent_displays_nothing(bar_option, monkeypatch):
    shown = []
    monkeypatch.setattr("IPython.display.display", lambda *a, **k: shown.append(a))
    text = vistrel.vistrel_plot(bar_option, return_html=True, silent=True)
    assert isinstance(text, str) and text
    assert shown == []
    assert vistrel.vistrel_plot(bar_option) is None
    assert len(shown) == 1
    again = vistrel.vistrel_plot(bar_option, return_html=True, silent=False)
    assert len(shown) == 2 and isinstance(again, str)


def test_display_goes_through_ipython_display(bar_option):
    from IPython.core.interactiveshell import InteractiveShell
    from IPython.utils.capture import capture_output
    InteractiveShell.instance()
    with capture_output() as captured:
        vistrel.vistrel_plot(bar_option)
    assert captured.stdout == ""
    assert len(captured.outputs) == 1
    assert "vistrel-chart" in captured.outputs[0].data["text/html"]


def test_html_is_offline_and_self_contained(bar_option):
    text = vistrel.vistrel_plot(bar_option, return_html=True, silent=True)
    assert "http://" not in text.split("<script>")[0]
    assert not re.search(r"<script[^>]+src=", text)
    assert "echarts" in text and "__vistrel" in text
    # the 3-D library only rides along when needed
    assert "graphicGL" not in text.split("window.__vistrel.draw")[0][-200:]


def test_container_ids_are_fresh(bar_option):
    a = vistrel.vistrel_plot(bar_option, return_html=True, silent=True)
    b = vistrel.vistrel_plot(bar_option, return_html=True, silent=True)
    ida = re.search(r'<div id="([^"]+)" class="vistrel-chart"', a).group(1)
    idb = re.search(r'<div id="([^"]+)" class="vistrel-chart"', b).group(1)
    assert ida != idb


@pytest.mark.parametrize("figsize, css", [
    ({"width": 800, "height": 500}, "width:800px;height:500px;"),
    ({"width": "99%", "height": 400}, "width:99%;height:400px;"),
    ({"width": "100%", "height": 300}, "width:100%;height:300px;"),
    ({"width": "1px;background:url(x)", "height": 300}, "width:600px;height:300px;"),
])
def test_figsize_reaches_container(bar_option, figsize, css):
    bar_option["figsize"] = figsize
    bar_option["style"] = {"overflow": "hidden", "x\" onload=\"y": "1"}
    text = vistrel.vistrel_plot(bar_option, return_html=True, silent=True)
    style = re.search(r'class="vistrel-chart" style="([^"]*)"', text).group(1)
    assert style.startswith(css)
    assert "overflow:hidden;" in style and "onload" not in style


def _payload(text):
    tail = text[text.rindex("<script>(function(){var o="):]
    return re.search(r"var o=(.*?);var m=", tail, re.S).group(1)


@pytest.mark.parametrize("where", ["title", "category", "legend", "axis"])
def test_user_text_cannot_close_the_script(where):
    chart = vistrel.barplot(x=[EVIL, "b"], y=[1, 2], label=[EVIL, "b"] if where == "legend" else None)
    if where == "title":
        chart.set_title(EVIL)
    if where == "axis":
        chart.set_xaxis(axis_name=EVIL)
    chart.set_legend()
    text = vistrel.vistrel_plot(chart.render(), return_html=True, silent=True)
    tail = text[text.rindex("<script>(function(){var o="):]
    assert "</script><img" not in text
    assert "<img" not in tail
    assert tail.count("</script>") == 1
    # the label itself survives: the decoded payload holds the original text
    assert EVIL in json.dumps(json.loads(_payload(text)))


def test_separators_escaped():
    chart = vistrel.barplot(x=["a\u2028b", "c&d"], y=[1, 2])
    text = vistrel.vistrel_plot(chart.render(), return_html=True, silent=True)
    payload = _payload(text)
    assert "\u2028" not in payload and "&" not in payload
    assert json.loads(payload)["xAxis"][0]["data"] == ["a\u2028b", "c&d"]


def test_link_id_is_escaped_in_frame():
    frame = vistrel.Figure(chart_id='x" onmouseover="alert(1)', figsize=(5, 4))
    html = frame.frame_html()
    assert 'id="x&quot; onmouseover=&quot;alert(1)"' in html
    assert "width:500px;height:400px;" in html


def test_formatter_func_becomes_function_in_renderer(bar_option):
    bar_option["xAxis"][0]["axisLabel"]["formatter_func"] = {
        "arguments": "value,index", "body": "return value.split(',')[0].slice(1);"}
    text = vistrel.vistrel_plot(bar_option, return_html=True, silent=True)
    assert "formatter_func" in _payload(text)
    js = vistrel.renderer_source()
    assert "label.formatter = Function.apply" in js


def test_options_decoded_from_json_draw(bar_option):
    bar_option["series"][0]["data"][0]["value"] = float("nan")
    bar_option["figsize"] = (6, 4)
    text = vistrel.vistrel_plot(json.loads(json.dumps(bar_option)), return_html=True, silent=True)
    assert "NaN" not in _payload(text)
    text = vistrel.vistrel_plot(bar_option, return_html=True, silent=True)
    assert "NaN" not in _payload(text)


def test_plot_rejects_non_dict():
    with pytest.raises(TypeError, match="^a chart option must be a dict$"):
        vistrel.vistrel_plot(["not", "a", "chart"], return_html=True, silent=True)


# ---------------------------------------------------------------- saving

def test_unknown_format_raises(tmp_path, bar_option):
    with pytest.raises(ValueError, match=re.escape("vistrel: unknown image format 'bmp' (use png, svg, pdf, jpg or jpeg)")):
        vistrel.vistrel_save(bar_option, file_name=str(tmp_path / "fig"), format="bmp")
    assert list(tmp_path.iterdir()) == []


def test_missing_browser_is_a_clear_error(tmp_path, bar_option, monkeypatch):
    monkeypatch.setenv("VISTREL_CHROMIUM", str(tmp_path / "no-such-browser"))
    with pytest.raises(RuntimeError, match="VISTREL_CHROMIUM"):
        vistrel.vistrel_save(bar_option, file_name=str(tmp_path / "fig"), format="png")


def test_browser_flags(monkeypatch):
    from vistrel.render import save
    cmd = save.browser_command("chromium", "/tmp/p")
    for flag in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--user-data-dir=/tmp/p"):
        assert flag in cmd
    monkeypatch.setattr(os, "geteuid", lambda: 0)
    assert "--no-sandbox" in save.browser_command("chromium", "/tmp/p")
    monkeypatch.setattr(os, "geteuid", lambda: 1000)
    assert "--no-sandbox" not in save.browser_command("chromium", "/tmp/p")


MAGIC = {"png": b"\x89PNG", "jpg": b"\xff\xd8", "jpeg": b"\xff\xd8", "pdf": b"%PDF", "svg": b"<svg"}


@pytest.mark.parametrize("fmt", ["png", "svg", "pdf", "jpg", "jpeg"])
def test_save_writes_image_creating_folders(browser, tmp_path, monkeypatch, bar_option, fmt):
    monkeypatch.chdir(tmp_path)
    vistrel.vistrel_save(bar_option, file_name="out/deeper/fig", format=fmt)
    path = tmp_path / "out" / "deeper" / ("fig." + fmt)
    assert path.read_bytes().startswith(MAGIC[fmt])


def test_saved_png_has_the_figsize(browser, tmp_path, bar_option):
    from PIL import Image
    bar_option["figsize"] = {"width": 500, "height": 300}
    vistrel.vistrel_save(bar_option, file_name=str(tmp_path / "fig"), format="png")
    with Image.open(tmp_path / "fig.png") as img:
        assert img.size == (500, 300)
        colours = img.convert("RGB").getcolors(maxcolors=100000)
    assert len(colours) > 10  # something was drawn


def test_saved_svg_keeps_escaped_user_text(browser, tmp_path):
    chart = vistrel.barplot(x=["a"], y=[1])
    chart.set_title(EVIL)
    vistrel.vistrel_save(chart.render(), file_name=str(tmp_path / "fig"), format="svg")
    svg = (tmp_path / "fig.svg").read_text()
    assert "<img" not in svg and "&lt;img" in svg


# ---------------------------------------------------------------- one library copy per page

from vistrel.render import assets  # noqa: E402


class _Kernel:
    def __init__(self):
        self.parent = {}

    def get_parent(self, channel=None):
        return self.parent


class _Shell:
    """What vistrel sees of an IPython kernel: the request being handled and the cell count."""

    def __init__(self):
        self.kernel = _Kernel()
        self.execution_count = 1

    def run_cell(self, msg_id, cell=None):
        self.kernel.parent = {"header": {"msg_type": "execute_request", "msg_id": msg_id},
                              "metadata": {"cellId": cell} if cell else {}}
        self.execution_count += 1

    def run_callback(self, msg_id):
        self.kernel.parent = {"header": {"msg_type": "comm_msg", "msg_id": msg_id}}


@pytest.fixture
def kernel(monkeypatch):
    import IPython
    shell = _Shell()
    monkeypatch.setattr(IPython, "get_ipython", lambda: shell)
    monkeypatch.setattr(render_utils, "_DELIVERED", render_utils._Delivered())
    monkeypatch.setattr(render_utils, "_LIBRARY_WIDGET", [])
    monkeypatch.setattr("IPython.display.display", lambda *a, **k: None)
    return shell


def carried(text):
    """The libraries a fragment brings, by their source text."""
    return tuple(n for n in ("echarts", "echarts-gl") if assets.library_source(n) in text)


def _flat():
    return vistrel.barplot(x=["a", "b"], y=[1, 2]).render()


def _three_d():
    return vistrel.scatter3Dplot(x=[0.0, 1.0], y=[1.0, 0.0], z=[0.5, 0.5]).render()


E, G = ("echarts",), ("echarts", "echarts-gl")

# steps: ("cell", id) / ("callback", id) switch the request; ("text"|"show"|"alone"|"page", "2d"|"3d")
# draw a chart: text = return_html + silent, show = displayed, alone = standalone=True,
# page = standalone=False. Each drawing step lists the libraries its HTML must bring.
DELIVERY = {
    "ten charts of one result share one copy": (
        [("cell", "c1")] + [("text", "2d")] * 10, [E] + [()] * 9),
    "text handed back counts in its own cell only": (
        [("cell", "c1"), ("text", "2d"), ("text", "2d"), ("cell", "c2"), ("text", "2d")],
        [E, (), E]),
    "a copy shown in a cell serves the kernel's later cells": (
        [("cell", "c1"), ("show", "2d"), ("show", "2d"), ("cell", "c2"), ("show", "2d"), ("text", "2d"),
         ("cell", "c3"), ("show", "3d"), ("cell", "c4"), ("text", "3d")],
        [E, (), (), (), ("echarts-gl",), ()]),
    "the cell that carried it brings it again when it runs again": (
        [("cell", "r1", "A"), ("show", "2d"), ("cell", "r2", "B"), ("show", "2d"), ("cell", "r3", "A"),
         ("show", "2d"), ("cell", "r4", "B"), ("show", "2d")],
        [E, (), E, ()]),
    # the kernel's library widget brings them; a cell's own output still gets its copy
    "a chart inside an output widget brings none": (
        [("cell", "w1"), ("inside", None), ("show", "2d"), ("show", "3d"), ("cell", "w2"), ("show", "2d")],
        [(), (), E]),
    "inside an output widget of a callback too": (
        [("callback", "m1"), ("inside", None), ("show", "2d"), ("show", "2d"), ("callback", "m2"),
         ("cell", "c2"), ("show", "2d")],
        [(), (), E]),
    "a displayed chart does not count on text that may never be shown": (
        [("cell", "c1"), ("text", "2d"), ("show", "2d"), ("text", "2d"), ("show", "2d")],
        [E, E, (), ()]),
    "3-D library follows the first 3-D chart only": (
        [("cell", "c1"), ("text", "2d"), ("text", "3d"), ("text", "3d"), ("text", "2d")],
        [E, ("echarts-gl",), (), ()]),
    "a first 3-D chart brings both": (
        [("cell", "c1"), ("text", "3d"), ("text", "2d"), ("text", "3d")],
        [G, (), ()]),
    "standalone always brings them, page fragments never do": (
        [("cell", "c1"), ("page", "2d"), ("alone", "3d"), ("alone", "2d"), ("text", "2d"), ("page", "3d")],
        [(), G, E, E, ()]),
    "callbacks between cells do not use up the next cell's copy": (
        [("cell", "c1"), ("text", "2d"), ("callback", "m1"), ("text", "2d"), ("callback", "m2"), ("text", "2d"),
         ("cell", "c2"), ("text", "2d")],
        [E, E, (), E]),
}


@pytest.mark.parametrize("steps, expected", list(DELIVERY.values()), ids=list(DELIVERY))
def test_library_delivered_once_per_page(kernel, steps, expected):
    import ipywidgets
    got, captures = [], []
    for kind, arg, *cell in steps:
        if kind == "cell":
            kernel.run_cell(arg, *cell)
            continue
        if kind == "callback":
            kernel.run_callback(arg)
            continue
        if kind == "inside":  # an output widget captures what the current cell displays
            request = kernel.kernel.parent["header"]["msg_id"]
            captures.append((ipywidgets.Output(msg_id=request), request))
            continue
        opt = _three_d() if arg == "3d" else _flat()
        kw = {"text": dict(return_html=True, silent=True), "show": dict(return_html=True),
              "alone": dict(return_html=True, silent=True, standalone=True),
              "page": dict(return_html=True, silent=True, standalone=False)}[kind]
        got.append(carried(vistrel.vistrel_plot(opt, **kw)))
    assert got == expected
    # drawing never touches where an output widget sends its output
    assert [w.msg_id for w, _ in captures] == [request for _, request in captures]
    if captures:
        widget = render_utils._library_widget().widget
        wanted = ["echarts", "renderer"] + (["echarts-gl"] if ("show", "3d") in steps else [])
        assert widget.order == wanted and set(widget.sources) == set(wanted)
        assert widget.sources["echarts"] == assets.library_code("echarts")


def test_outside_a_kernel_every_fragment_stands_alone(monkeypatch):
    import IPython
    monkeypatch.setattr(render_utils, "_DELIVERED", render_utils._Delivered())
    for shell in (None, object()):  # no shell; a terminal shell without a kernel
        monkeypatch.setattr(IPython, "get_ipython", lambda: shell)
        texts = [vistrel.vistrel_plot(_flat(), return_html=True, silent=True) for _ in range(2)]
        assert [carried(t) for t in texts] == [E, E]


def test_a_chart_that_was_not_shown_delivers_nothing(kernel, monkeypatch):
    kernel.run_cell("c1")

    def broken(*a, **k):
        raise RuntimeError("front end gone")
    monkeypatch.setattr("IPython.display.display", broken)
    with pytest.raises(RuntimeError, match="^front end gone$"):
        vistrel.vistrel_plot(_flat())
    monkeypatch.setattr("IPython.display.display", lambda *a, **k: None)
    assert carried(vistrel.vistrel_plot(_flat(), return_html=True)) == E


@pytest.mark.parametrize("gl, option", [(False, _flat), (True, _three_d)])
def test_library_html_is_what_a_full_fragment_brings(gl, option):
    # page writers lift this exact text out of fragments into their head
    block = assets.library_html(gl=gl)
    assert block == render_utils.scripts(gl)
    text = vistrel.vistrel_plot(option(), return_html=True, silent=True, standalone=True)
    assert text.count(block) == 1 and carried(block) == (G if gl else E)
    rest = text.replace(block, "")
    assert carried(rest) == () and "__vistrelQueue" in rest
    assert len(rest) < 5000


def _unescaped(text):
    return re.sub(r"\\u([0-9a-f]{4})", lambda m: chr(int(m.group(1), 16)), text)


@pytest.mark.parametrize("name", ["echarts", "echarts-gl"])
def test_embedded_library_is_ascii_and_the_same_script(name):
    # a wide character in the megabyte library made every chart page a wide string
    with open(assets.library_path(name), encoding="utf-8") as fh:
        shipped = fh.read()
    embedded = assets.library_source(name)
    assert embedded.isascii() and assets.library_html(gl=True).isascii()
    assert _unescaped(embedded) == _unescaped(shipped)


@pytest.mark.parametrize("text, written", [
    ('"\u56fd"', r'"\u56fd"'),
    ('"a\u00e9b"', r'"a\u00e9b"'),
    ('"\U0001f600"', r'"\ud83d\ude00"'),  # outside the 16-bit range: a surrogate pair
    ('"\\\u00e9"', '"\\\u00e9"'),        # already escaped by a backslash: left as it is
])
def test_library_escapes_of_wide_characters(text, written):
    assert assets._WIDE.sub(assets._js_escape, text) == written


def test_fragment_without_library_keeps_escaping():
    chart = vistrel.barplot(x=[EVIL, "b"], y=[1, 2])
    chart.set_title(EVIL)
    text = vistrel.vistrel_plot(chart.render(), return_html=True, silent=True, standalone=False)
    assert "<img" not in text and text.count("</script>") == 1
    assert EVIL in json.dumps(json.loads(_payload(text)))


RESULT_CELL = """
import vistrel
from tarsic.utils.results import ValidationResult
charts = {"c%d" % i: vistrel.barplot(x=["f%d" % j for j in range(5)], y=list(range(5))).render() for i in range(10)}
ValidationResult("ten", options=charts).plot()
"""


@pytest.mark.slow
def test_in_a_kernel_the_page_gets_one_copy(run_notebook):
    cells = run_notebook([
        "import vistrel.render.utils as vu\nvu._DELIVERED = vu._Delivered()\n" + RESULT_CELL,
        "vistrel.vistrel_plot(charts['c0']); vistrel.vistrel_plot(charts['c1'])",
        "vistrel.vistrel_plot(vistrel.scatter3Dplot(x=[0., 1.], y=[1., 0.], z=[.5, .5]).render())",
        "vistrel.vistrel_plot(charts['c2'])",
        # a result shown as the cell's value, and HTML that brings its own copy: the page has one
        "ValidationResult('again', options=charts).plot()",
        "from IPython.display import HTML\nHTML(vistrel.vistrel_plot(charts['c3'], return_html=True, standalone=True))",
    ])
    lib = assets.library_source("echarts")
    assert [[o.count(lib) for o in outs] for outs in cells] == [[1], [0, 0], [0], [0], [0], [0, 0]]
    assert [carried(o) for o in cells[2]] == [("echarts-gl",)]
    for result in (cells[0][0], cells[4][0]):
        assert result.count('class="vistrel-chart"') == 10
    # ten charts weigh little more than the one library copy they share
    assert len(cells[0][0]) < 1.1 * len(assets.library_html())
    assert len(cells[4][0]) < 0.1 * len(assets.library_html())


@pytest.mark.slow
def test_a_chart_in_an_output_widget_leaves_the_library_to_the_library_widget(run_notebook):
    cells = run_notebook([
        "import ipywidgets, vistrel, vistrel.render.utils as vu\nvu._DELIVERED = vu._Delivered()\n"
        "bars = vistrel.barplot(x=['a'], y=[1.0]).render()\nout = ipywidgets.Output()\n"
        "with out:\n    vistrel.vistrel_plot(bars)\n    vistrel.vistrel_plot(bars)\nvistrel.vistrel_plot(bars)",
        "vistrel.vistrel_plot(bars)",
        "from IPython.display import HTML\nw = vu._library_widget().widget\n"
        "HTML(str((w.order, w.sources['echarts'] == vu.assets.library_code('echarts'))))",
    ])
    lib = assets.library_source("echarts")
    # the widget's charts come light, and no output of the cell carries them for the widget;
    # the cell's own chart brings the one copy a saved notebook keeps
    assert [[o.count(lib) for o in outs] for outs in cells[:2]] == [[0, 0, 1], [0]]
    assert cells[2] == ["(['echarts', 'renderer'], True)"]


# ---------------------------------------------------------------- one conversion per drawing

def _small_option():
    from vistrel.plot.nodes import Node, Rows
    return {"chart_id": "c1", "figsize": {"width": 300, "height": 200}, "title": Node(text="t</script>"),
            "series": [Node(type="line", name="<a>", data=Rows(np.array([1.0, 2.0]), np.array([0.5, np.nan]))),
                       {"type": "bar", "data": np.array([1, 2], dtype=np.int32), "x_value": ("a", "b"),
                        "w": np.float32(0.5)}]}


def test_small_chart_html_is_unchanged_text():
    html = render_utils.chart_html(_small_option(), container_id="c", carry=())
    assert html.startswith('<div id="c" class="vistrel-chart" style="width:300px;height:200px;"></div>'
                           '<script>(function(){var o={"chart_id": "c1", "figsize": {"width": 300, "height": 200}, '
                           '"title": {"text": "t\\u003c/script\\u003e"}, "series": [{"type": "line", '
                           '"name": "\\u003ca\\u003e", "data": [[1.0, 0.5], [2.0, null]]}, {"type": "bar", '
                           '"data": [1, 2], "x_value": ["a", "b"], "w": 0.5}]};var m={},id="c",')
    assert render_utils.script_json(_small_option()) in html


def test_added_series_are_copies_sharing_their_points():
    source = vistrel.lineplot(x=[1.0, 2.0], y=[3.0, 4.0], label="a")
    before = source.render()
    fig = vistrel.Figure().add(vistrel.barplot(x=["x"], y=[1.0]))
    fig.add(source, yaxis_idx=1)
    fig.series[-1]["lineStyle"] = {"width": 5}
    fig.yAxis[1]["name"] = "changed"
    assert fig.series[-1]["data"] is source.series[0]["data"]
    after = source.render()
    before.pop("chart_id"), after.pop("chart_id")
    assert after == before
    assert fig.render()["series"][-1]["data"] == [[1.0, 3.0], [2.0, 4.0]]


@pytest.mark.parametrize("series", [
    [{"data": [[1.0, float("nan")], [2.0, float("inf")]]}],            # non-finite floats: null
    [{"data": [[1, 2.5], [True, None]], "name": "n", "w": (1, 2)}],      # plain data as it stands
    [{"data": np.array([[1.0, -np.inf]]), "k": np.int64(3), "f": np.float64("nan")}],  # numpy values
], ids=["nan", "plain", "numpy"])
def test_series_json_is_the_plain_conversion(series):
    option = {"chart_id": "c1", "series": series}
    html = render_utils.chart_html(option, container_id="c", carry=())
    assert "var o=%s;" % render_utils.script_json(option) in html
