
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
