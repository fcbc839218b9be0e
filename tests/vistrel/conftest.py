
import pytest


def _has_browser():
    try:
        from vistrel.render.save import find_browser
        find_browser()
        return True
    except RuntimeError:
        return False


@pytest.fixture
def browser():
    """Skips the test where no Chromium is installed for image export."""
    if not _has_browser():
        pytest.skip("no Chromium for image export")


@pytest.fixture
def bar_option():
    import vistrel
    chart = vistrel.barplot(x=["a", "b", "c"], y=[1.0, 2.0, 3.0], orient="horizontal")
    chart.set_title("bars")
    return chart.render()


@pytest.fixture(scope="session")
def run_notebook():
    """Runs cells in a real IPython kernel and gives each cell's HTML outputs, in order."""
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

    def run(cells):
        outputs = []
        for code in cells:
            html = []

            def keep(msg):
                content = msg["content"]
                if msg["msg_type"] in ("display_data", "execute_result"):
                    html.append(content["data"].get("text/html", ""))
                elif msg["msg_type"] == "error":
                    raise AssertionError("\n".join(content["traceback"]))

            reply = client.execute_interactive(code, output_hook=keep, timeout=120)
            assert reply["content"]["status"] == "ok"
            outputs.append(html)
        return outputs

    yield run
    client.stop_channels()
    manager.shutdown_kernel(now=True)
