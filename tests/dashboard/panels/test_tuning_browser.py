"""The tuning panel served in a notebook and driven in Chromium: a grid search over one
parameter shows the progress bar while it runs, then its parallel chart and leaderboard."""
import pytest

pytestmark = pytest.mark.browser
expect = pytest.importorskip("playwright.sync_api").expect

NOTEBOOK = """
import pathlib
import time
import uuid
from threadpoolctl import threadpool_limits
import tarsic
from tarsic.dashboard.experiment import Experiment
from tarsic.dashboard.panels import tuning_panel

threadpool_limits(2)
exp = Experiment("tune-" + uuid.uuid4().hex[:6])  # a fresh store gets its demo datasets here
source = tarsic.DataSet()
source.load_registered_data("BikeSharing")
ds = tarsic.DataSet(name="bike-" + uuid.uuid4().hex[:6])
ds.load_dataframe(source.to_df().sample(800, random_state=0))
ds.set_target("cnt")
ds.set_task_type("Regression")
ds.set_random_split()
ds.register()
exp.link_dataset(ds.name, md=True)


RELEASE = pathlib.Path(RELEASE_PATH)


class HeldGridSweep(tuning_panel.ModelTuneGridSweep):
    # the search starts once the page has shown the bar of a running search:
    # the test releases it then (bounded, should the test be gone)
    def run(self, *args, **kwargs):
        deadline = time.monotonic() + 300
        while not RELEASE.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        return super().run(*args, **kwargs)


tuning_panel.ModelTuneGridSweep = HeldGridSweep
exp.model_tune()
"""


def test_a_grid_search_shows_its_progress_then_its_chart_and_leaderboard(notebook_page, tmp_path):
    release = tmp_path / "release-search"
    page = notebook_page.open([NOTEBOOK.replace("RELEASE_PATH", repr(str(release)))], ready="text=Tuning Parameters")
    expect(page.locator("h3", has_text="Model Tuning")).to_be_visible()
    bar = page.locator(".v-progress-linear")
    expect(bar).to_be_hidden()
    page.locator("button", has_text="ADD").first.click()
    # a loaded machine may take a while to send the new row
    expect(page.get_by_label("Parameter: Integer")).to_be_visible(timeout=60_000)
    for label, value in (("Max", "30"), ("Grid Count", "2")):
        field = page.get_by_label(label, exact=True)
        field.fill(value)
        field.press("Enter")
    page.get_by_role("button", name="Tune").click()
    expect(bar).to_be_visible(timeout=60_000)
    release.touch()
    expect(bar).to_be_hidden(timeout=180_000)
    expect(page.locator("text=Tuning Leaderboard")).to_be_visible(timeout=60_000)
    expect(page.locator(".vistrel-chart canvas, [id^=vistrel-chart] canvas").first).to_be_visible(timeout=30_000)
    board = page.locator("table", has=page.locator("th", has_text="Register"))
    expect(board.locator("th")).to_have_text(["index", "n_estimators", "MSE", "Register"])
    expect(board.locator("tbody tr")).to_have_count(2, timeout=30_000)
    # both candidates of the grid, 10 and 30 trees
    cells = sorted(board.locator("tbody tr td:nth-child(2)").all_inner_texts())
    assert cells == ["10", "30"]
