"""Output widgets filled by the kernel: what a block shows becomes the widget's own content."""
import json
import re

import pytest

SETUP = """
import json, sys, ipywidgets, vistrel
from IPython.display import HTML, display, clear_output
from vistrel.render.capture import into

def seen(out):
    kinds = {"stream": lambda o: o["name"] + ":" + o["text"],
             "display_data": lambda o: "html:" + o["data"].get("text/html", o["data"].get("text/plain", "")),
             "error": lambda o: "error:" + o["ename"] + ":" + o["evalue"]}
    return [kinds[o["output_type"]](o) for o in out.outputs]

# what reaches the cell's own output: the kernel's publisher, counted
reached = []
if not hasattr(get_ipython().display_pub.publish, "counted"):
    def counted(data, *args, _publish=get_ipython().display_pub.publish, **kwargs):
        reached.append(data.get("text/html", ""))
        return _publish(data, *args, **kwargs)
    counted.counted = True
    get_ipython().display_pub.publish = counted

def report(**widgets):
    got = {k: seen(w) for k, w in widgets.items()}
    got["cell"] = list(reached)
    display(HTML(json.dumps(got)))
    reached.clear()
"""

# blocks run one after another into the same widget `out` (and `inner` where a block names it)
CASES = {
    "prints and displays keep their order, prints merge": (
        ["print('a'); print('b'); display(HTML('<b>x</b>')); print('c')"],
        {"out": ["stdout:a\nb\n", "html:<b>x</b>", "stdout:c\n"]}),
    "a later block adds to what the widget holds": (
        ["display(HTML('1'))", "display(HTML('2'))"],
        {"out": ["html:1", "html:2"]}),
    "a clear empties the widget": (
        ["display(HTML('1'))", "clear_output(); display(HTML('2'))"],
        {"out": ["html:2"]}),
    "a clear that waits keeps the content until the next output": (
        ["display(HTML('1')); clear_output(wait=True)", "display(HTML('2')); clear_output(wait=True); print('p')"],
        {"out": ["stdout:p\n"]}),
    "the widget's own clear_output inside a block": (
        ["display(HTML('1'))", "out.clear_output(); display(HTML('2'))"],
        {"out": ["html:2"]}),
    "stderr is kept apart from stdout": (
        ["print('o'); print('e', file=sys.stderr)"],
        {"out": ["stdout:o\n", "stderr:e\n"]}),
    "an error is shown in the widget and stops there": (
        ["display(HTML('before')); raise ValueError('bad value')", "print('next')"],
        {"out": ["html:before", "error:ValueError:bad value", "stdout:next\n"]}),
    "a block inside a block fills its own widget": (
        ["display(HTML('outer'))\n    with into(inner):\n        display(HTML('in')); print('i')\n    print('o')"],
        {"out": ["html:outer", "stdout:o\n"], "inner": ["html:in", "stdout:i\n"]}),
}


def cell(blocks):
    body = "out, inner = ipywidgets.Output(), ipywidgets.Output()\n"
    for block in blocks:
        body += f"with into(out):\n    {block}\n"
    return body + "report(out=out, inner=inner)\n"


@pytest.mark.slow
def test_blocks_fill_the_widget_and_nothing_reaches_the_cell(run_notebook):
    errors = []
    cells = run_notebook([SETUP] + [cell(blocks) for blocks, _ in CASES.values()], errors=errors)
    for (name, (_, wanted)), shown in zip(CASES.items(), cells[1:]):
        # the cell itself shows nothing of the blocks: all of it went into the widgets
        assert json.loads(shown[-1]) == dict({"inner": [], "cell": []}, **wanted), name
    assert errors == ["ValueError"]


@pytest.mark.slow
def test_an_error_in_the_widget_carries_its_traceback(run_notebook):
    shown = run_notebook([SETUP + """
out = ipywidgets.Output()
def fails():
    raise KeyError("no such column")
with into(out):
    fails()
error = out.outputs[-1]
display(HTML(json.dumps({"ename": error["ename"], "tb": "\\n".join(error["traceback"])})))
"""], errors=[])[0]
    got = json.loads(shown[-1])
    got["tb"] = re.sub(r"\x1b\[[0-9;]*m", "", got["tb"])  # the shell's colours
    assert got["ename"] == "KeyError" and "fails()" in got["tb"] and "no such column" in got["tb"]


@pytest.mark.slow
def test_a_chart_drawn_into_a_widget_leaves_the_libraries_to_the_library_widget(run_notebook):
    shown = run_notebook([SETUP + """
import vistrel.render.utils as vu
from vistrel.render import assets
vu._DELIVERED = vu._Delivered()
out = ipywidgets.Output()
with into(out):
    vistrel.vistrel_plot(vistrel.barplot(x=["a"], y=[1.0]).render())
html = out.outputs[0]["data"]["text/html"]
display(HTML(json.dumps({"chart": "vistrel-chart" in html, "library": assets.library_source("echarts") in html,
                         "widget": vu._library_widget().widget.order})))
"""])[0]
    assert json.loads(shown[-1]) == {"chart": True, "library": False, "widget": ["echarts", "renderer"]}


def test_outside_a_kernel_a_block_runs_as_the_widget_runs_it(monkeypatch):
    import ipywidgets
    from vistrel.render import capture
    entered = []
    out = ipywidgets.Output()
    monkeypatch.setattr(type(out), "__enter__", lambda self: entered.append("in"))
    monkeypatch.setattr(type(out), "__exit__", lambda self, *exc: entered.append(exc[0]) or None)
    with capture.into(out):
        assert not capture.filling()
    with pytest.raises(ValueError, match="left to the caller"):
        with capture.into(out):
            raise ValueError("left to the caller")
    assert entered == ["in", None, "in", ValueError]
