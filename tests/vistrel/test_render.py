import json
import os
import re
import subprocess
import sys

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
    out = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True,
                         env=dict(os.environ))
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
    return re.search(r"var o=(.*?);window\.__vistrel\.draw", tail, re.S).group(1)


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
    with pytest.raises(TypeError):
        vistrel.vistrel_plot(["not", "a", "chart"], return_html=True, silent=True)


# ---------------------------------------------------------------- saving

def test_unknown_format_raises(tmp_path, bar_option):
    with pytest.raises(ValueError):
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
