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


# -- which way a block goes, headless: an IPython shell with a stand-in kernel ------------------

CELL = {"header": {"msg_type": "execute_request", "msg_id": "cell-1"}}
HANDLER = {"header": {"msg_type": "comm_msg", "msg_id": "comm-1"}}


class _Kernel:
    """A kernel's parent request, as ipykernel keeps it for the message it is handling."""

    def __init__(self, parent):
        self.parent = parent

    def get_parent(self, channel=None):
        return self.parent


class _OldKernel:
    """A kernel without `get_parent`: only its shell keeps the parent request."""


@pytest.fixture
def kernel_shell(monkeypatch):
    """The in-process IPython shell given a kernel whose current request each case sets."""
    from IPython.core.interactiveshell import InteractiveShell
    shell = InteractiveShell.instance()

    def running(parent, kernel=_Kernel):
        stand_in = kernel(parent) if kernel is _Kernel else kernel()
        monkeypatch.setattr(shell, "kernel", stand_in, raising=False)
        monkeypatch.setattr(shell, "parent_header", parent if kernel is not _Kernel else {}, raising=False)
        return shell
    return running


@pytest.mark.parametrize("parent, kernel, filled", [
    (CELL, _Kernel, True),
    (HANDLER, _Kernel, False),
    ({}, _Kernel, False),                       # no request at all
    (None, _Kernel, False),
    ({"header": {}}, _Kernel, False),           # a request without its type
    (CELL, _OldKernel, True),                   # the shell's parent, for a kernel without the call
    (HANDLER, _OldKernel, False),
    ({}, _OldKernel, False),
], ids=["cell", "handler", "no-request", "none", "untyped", "old-kernel-cell", "old-kernel-handler",
        "old-kernel-no-request"])
def test_a_block_fills_the_widget_only_while_a_cell_runs(kernel_shell, parent, kernel, filled, capsys):
    import ipywidgets
    from IPython.display import HTML, display
    from vistrel.render import capture
    kernel_shell(parent, kernel)
    out, inner = ipywidgets.Output(), ipywidgets.Output()
    with capture.into(out):
        inside = capture.filling()
        print("a")
        display(HTML("<b>x</b>"))
        with capture.into(inner):
            print("i")
    shown = capsys.readouterr().out
    if filled:
        assert inside and not capture.filling()
        assert [o["output_type"] for o in out.outputs] == ["stream", "display_data"]
        assert out.outputs[0]["text"] == "a\n" and inner.outputs == ({"output_type": "stream", "name": "stdout",
                                                                       "text": "i\n"},)
        assert "a" not in shown and "i" not in shown
    else:
        # as `with widget:`: nothing put into the widgets' content, the outputs left to the
        # front end, which routes them by the request the widget names
        assert not inside and out.outputs == () and inner.outputs == ()
        assert "a\n" in shown and "i\n" in shown


def test_a_handler_block_names_its_request_for_the_front_end(kernel_shell):
    import ipywidgets
    from vistrel.render import capture
    kernel_shell(HANDLER)
    out, inner = ipywidgets.Output(), ipywidgets.Output()
    with capture.into(out):
        with capture.into(inner):
            named = (out.msg_id, inner.msg_id)
        after_inner = (out.msg_id, inner.msg_id)
    assert named == ("comm-1", "comm-1") and after_inner == ("comm-1", "")
    assert (out.msg_id, inner.msg_id) == ("", "")


@pytest.mark.parametrize("parent, shown_in_widget", [(CELL, True), (HANDLER, False)], ids=["cell", "handler"])
def test_a_failing_block_stops_at_the_widget(kernel_shell, parent, shown_in_widget, capsys):
    import ipywidgets
    from vistrel.render import capture
    kernel_shell(parent)
    out = ipywidgets.Output()
    with capture.into(out):
        raise KeyError("no such column")
    errors = [o for o in out.outputs if o["output_type"] == "error"]
    if shown_in_widget:
        assert errors and errors[0]["ename"] == "KeyError"
    else:  # the shell shows the traceback, as `with widget:` does
        assert not errors and "no such column" in capsys.readouterr().out
