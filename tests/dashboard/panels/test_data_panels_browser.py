"""The data summary and processing panels served in a notebook and walked in Chromium."""
import os
import uuid

import pytest

pytestmark = pytest.mark.browser
expect = pytest.importorskip("playwright.sync_api").expect

HOSTILE = "<img src=x onerror=alert(1)>"

SETUP = """
import numpy as np, pandas as pd
from tarsic import DataSet
from tarsic.dashboard.experiment import Experiment
rng = np.random.default_rng(0)
n = 600
frame = pd.DataFrame({"x1": rng.normal(size=n), "x2": rng.uniform(0, 10, size=n).round(3),
                      "colour": rng.choice(["red", "blue", %r], size=n), "</script>": rng.normal(size=n),
                      "y": rng.normal(size=n)})
ds = DataSet()
ds.load_dataframe(frame)
exp = Experiment(%r)
exp.data_load(ds, register_name="walkdata")
"""


def chart_id(area):
    chart = area.locator(".vistrel-chart").first
    expect(chart.locator("canvas").first).to_be_attached(timeout=60_000)
    return chart.get_attribute("id")


def test_summary_and_processing_walk(notebook_page, voila_server, monkeypatch, drawn_whole, told_in_the_page):
    names = []

    def cells(attempt):  # fresh names each attempt: a stalled first page may have stored under them
        names.append(f"walk-{uuid.uuid4().hex[:6]}")
        return [SETUP % (HOSTILE, names[-1]), "exp.data_summary()", "exp.data_process()"]

    page = notebook_page.open(cells, ready="text=Task Setting")
    name = names[-1]
    summary = page.locator(".jp-OutputArea-child").filter(has_text="Data Summary")
    processing = page.locator(".jp-OutputArea-child").filter(has_text="Data Processing")
    expect(summary.locator("td", has_text="n_samples")).to_be_visible()

    # the numeric tab charts its first row; a row click redraws the chart
    summary.locator(".v-tab", has_text="Numeric").click()
    expect(summary.locator("tr.tarsic-selected", has_text="x1")).to_be_visible()
    first = chart_id(summary)
    summary.locator(".tarsic-row-table tr", has_text="x2").click()
    expect(summary.locator("tr.tarsic-selected", has_text="x2")).to_be_visible()
    expect(summary.locator(f".vistrel-chart:not([id='{first}'])")).to_have_count(1, timeout=60_000)
    clicked = chart_id(summary)
    assert drawn_whole(page) == {}
    # no bins: told by the field's name and range, and the chart stays
    told_in_the_page(summary, "n_bins", "0", "n_bins must be a whole number in (0, 100], got '0'.")
    assert chart_id(summary) == clicked

    # x2 becomes categorical: the numeric table loses it and the chart is drawn again
    summary.get_by_label("Feature").click(force=True)
    page.locator(".menuable__content__active").get_by_text("x2", exact=True).click()
    summary.get_by_text("categorical", exact=True).click()
    expect(summary.locator(".tarsic-row-table tr", has_text="x2")).to_have_count(0)
    expect(summary.locator(f".vistrel-chart:not([id='{clicked}'])")).to_have_count(1, timeout=60_000)
    summary.locator(".v-tab", has_text="Categorical").click()
    expect(summary.locator(".tarsic-row-table td", has_text="x2")).to_be_visible()
    expect(summary.locator(".tarsic-row-table td", has_text=HOSTILE).first).to_be_attached()
    assert page.locator("img[src=x]").count() == 0
    expect(processing.locator("td", has_text="</script>")).to_have_count(1)

    # the processing panel: a target, a binning plan, then process and register
    processing.get_by_label("Set Target Feature").click(force=True)
    page.locator(".menuable__content__active").get_by_text("x1", exact=True).click()
    processing.locator("th .v-simple-checkbox, th .v-data-table__checkbox").first.click()
    processing.locator("th").filter(has_text="Binning").locator(".v-icon").click()
    page.get_by_text("Apply to all numerical features").click()
    page.get_by_role("button", name="Set", exact=True).click()
    expect(processing.locator("td", has_text="Uniform: 10").first).to_be_visible()
    processing.get_by_role("button", name="Process and register").click()
    page.get_by_role("button", name="Run").click()
    expect(processing.get_by_text("Processing done.")).to_be_visible(timeout=120_000)

    # what the walk registered, read from the served kernel's store
    monkeypatch.setenv("MLFLOW_HOME", str(voila_server.root / "mlflow"))
    from tarsic import DataSet
    registered = DataSet().list_registered_data(name=f"walkdata_md_{name}")
    plan = registered["Tags"].iloc[0]["preprocessing"]
    cells = {f["name"]: f["binning"] for f in plan["features"]}
    assert cells["x2"] == "Uniform: 10" and cells["</script>"] == "Uniform: 10" and cells["colour"] == "-"
    assert plan["global_settings"]["target_feature"] == "x1"
    assert os.environ["MLFLOW_HOME"].endswith("mlflow")
