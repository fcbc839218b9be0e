import os
import tempfile

import pytest

# No test may write into the user's home: the tracking store of the whole run
# lives in a temporary folder, set before any tarsic module is imported.
_STORE = tempfile.mkdtemp(prefix="tarsic-test-store-")
os.environ["MLFLOW_HOME"] = _STORE


@pytest.fixture
def mlflow_home(tmp_path, monkeypatch):
    """A fresh, empty tracking home for one test."""
    home = tmp_path / "store"
    monkeypatch.setenv("MLFLOW_HOME", str(home))
    return home


# every chart's box in the page and the boxes of the texts drawn in it, relative to the chart,
# read DELAY ms after the page loaded (errors: what the page's own error hook gathered, if any)
_CHART_TEXT_PROBE = r"""
<pre id="result"></pre>
<script>
setTimeout(function () {
  var out = {errors: window.__errors, charts: []};
  document.querySelectorAll(".vistrel-chart").forEach(function (el) {
    var box = el.getBoundingClientRect();
    var texts = [];
    el.querySelectorAll("svg text").forEach(function (t) {
      var r = t.getBoundingClientRect();
      if (!t.textContent || r.width === 0) return;
      texts.push({text: t.textContent, left: r.left - box.left, right: r.right - box.left,
                  top: r.top - box.top, bottom: r.bottom - box.top});
    });
    out.charts.push({left: box.left, top: box.top + window.scrollY, width: box.width, height: box.height,
                     texts: texts});
  });
  document.getElementById("result").textContent = JSON.stringify(out);
}, DELAY);
</script>
"""


class _ChartTextProbe:
    def html(self, delay=1500):
        """The fragment to put before the page's </body> (charts drawn as SVG)."""
        return _CHART_TEXT_PROBE.replace("DELAY", str(int(delay)))

    @staticmethod
    def read(dom):
        """What the fragment wrote into the page's DOM: {"errors": ..., "charts": [...]}."""
        import html
        import json
        import re
        found = re.search(r'<pre id="result">(.*?)</pre>', dom, re.S)
        assert found and found.group(1), "the probe did not run"
        return json.loads(html.unescape(found.group(1)))


@pytest.fixture(scope="session")
def chart_text_probe():
    """probe.html(delay=1500): a page fragment that measures every chart and its SVG texts;
    probe.read(dom): its result, {"errors", "charts": [{left, top, width, height, texts}]}."""
    return _ChartTextProbe()


@pytest.fixture(scope="module")
def run_notebook():
    """Runs cells in a real IPython kernel and gives each cell's HTML outputs, in order.

    One kernel per test module: what one module's cells define or replace in the kernel
    never meets another module's, whatever order the workers run them in."""
    jupyter_client = pytest.importorskip("jupyter_client")
    pytest.importorskip("ipykernel")
    import os
    import sys
    manager = jupyter_client.KernelManager(kernel_name="python3")
    # the kernel imports the same build of the package as the tests
    manager.start_kernel(env=dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p)))
    client = manager.client()
    client.start_channels()
    client.wait_for_ready(timeout=60)

    widgets = {}  # output widget id -> the outputs it holds, as the page has them

    def run(cells, errors=None):
        """`errors`, when a list, collects the error outputs (ename) that cells show without failing.
        What output widgets come to hold counts as shown, in the order it arrives."""
        outputs = []
        for code in cells:
            html = []

            def show(kind, content):
                if kind in ("display_data", "execute_result"):
                    html.append(content["data"].get("text/html", ""))
                elif kind == "error":
                    if errors is None:
                        raise AssertionError("\n".join(content["traceback"]))
                    errors.append(content["ename"])

            def keep(msg):
                content = msg["content"]
                state = (content.get("data") or {}).get("state") if msg["msg_type"] == "comm_msg" else None
                if isinstance(state, dict) and "outputs" in state:
                    # an output widget's content, sent whole: what is new since its last copy
                    before, now = widgets.get(content["comm_id"], []), list(state["outputs"])
                    same = 0
                    while same < min(len(before), len(now)) and before[same] == now[same]:
                        same += 1
                    widgets[content["comm_id"]] = now
                    for out in now[same:]:
                        show(out.get("output_type"), out)
                else:
                    show(msg["msg_type"], content)

            reply = client.execute_interactive(code, output_hook=keep, timeout=120)
            assert reply["content"]["status"] == "ok"
            outputs.append(html)
        return outputs

    yield run
    client.stop_channels()
    manager.shutdown_kernel(now=True)


def pytest_collection_modifyitems(config, items):
    # under pytest-xdist, the browser tests share one worker (one Voila server
    # and one Chromium) and the tests of the store's own files another
    for item in items:
        if item.get_closest_marker("browser"):
            item.add_marker(pytest.mark.xdist_group("browser"))
        elif "test_store.py" in item.nodeid:
            item.add_marker(pytest.mark.xdist_group("store"))


def pytest_xdist_auto_num_workers(config):
    # each worker imports the whole stack (about 1 GB): cores, but not past what memory holds
    import os

    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
    try:
        memory_gb = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30
    except (ValueError, OSError):
        memory_gb = 8
    return max(1, min(cores, int(memory_gb // 2), 8))
