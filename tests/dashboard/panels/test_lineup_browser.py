"""The training and ranking panels served and driven in Chromium: a model trained
and registered in one fills both leaderboards, and deleting it in the other
takes it out of the registry."""
import uuid

import pytest

pytestmark = pytest.mark.browser
expect = pytest.importorskip("playwright.sync_api").expect

SETUP = """
import os
os.environ["OMP_NUM_THREADS"] = "1"  # a small fit on a shared machine
from tarsic.dashboard.experiment import Experiment
from tarsic.data.studio_data_set import StudioDataSet
from tarsic.data.utils.loading import load_builtin_data
ds = StudioDataSet()
ds.load_dataframe(load_builtin_data("BikeSharing").sample(800, random_state=0).reset_index(drop=True))
ds.set_random_split()
ds.register(name="{data}", override=True)
exp = Experiment("{exp}")
exp.data_load("{data}")
"""


def test_a_registered_model_fills_both_leaderboards_and_leaves_when_deleted(notebook_page, drawn_whole):
    tags = []

    def cells(attempt):  # fresh names each attempt: a stalled first page may have stored under them
        tags.append(uuid.uuid4().hex[:6])
        return [SETUP.format(data=f"bike{tags[-1]}", exp=f"walk-{tags[-1]}"), "exp.model_train()"]

    page = notebook_page.open(cells, ready="text=Registered Model Leaderboard")
    tag = tags[-1]
    data, exp_name, model = f"bike{tag}", f"walk-{tag}", f"walk{tag}"
    name = page.get_by_label("Model Name")
    name.fill(model)
    # no trees: refused before any fit, named as the field reads with its range
    page.get_by_label("n_estimators").fill("0")
    page.get_by_role("button", name="Train", exact=True).click()
    refusal = page.locator(".v-alert", has_text="n_estimators must be a whole number in [")
    expect(refusal).to_be_visible(timeout=60_000)
    expect(refusal).to_contain_text("got '0'.")
    assert drawn_whole(page) == {}
    page.get_by_label("n_estimators").fill("10")
    page.get_by_role("button", name="Train", exact=True).click()
    # the cards of the tab, not the panel's own card around them
    trained = page.locator(".v-card", has_text="Trained Model Leaderboard").filter(
        has_not_text="Registered Model Leaderboard")
    expect(trained.locator("td", has_text=model)).to_be_visible(timeout=120_000)
    expect(trained.locator("th", has_text="test MSE")).to_be_visible()
    expect(refusal).to_have_count(0)
    assert drawn_whole(page) == {}
    trained.locator(".tarsic-action-btn", has_text="Register").click()
    registered = page.locator(".v-card", has_text="Registered Model Leaderboard").filter(
        has_not_text="Trained Model Leaderboard")
    expect(registered.locator("td", has_text=model)).to_be_visible(timeout=60_000)
    expect(page.get_by_text("Model Registered")).to_be_visible()
    # the parameters of the registered model open under its row
    registered.locator(".tarsic-param-btn").click()
    expect(registered.locator(".tarsic-param-table td", has_text="n_estimators")).to_be_visible()

    ranking = notebook_page.open([f"from tarsic.dashboard.experiment import Experiment\n"
                                  f"Experiment({exp_name!r}).model_leaderboard()"], ready=".tarsic-action-btn")
    row = ranking.locator("tr", has=ranking.locator("td", has_text=model))
    expect(row).to_have_count(1)
    expect(ranking.locator("th", has_text="test MAE")).to_be_visible()
    row.locator(".tarsic-action-btn", has_text="Delete").click()
    expect(ranking.locator("td", has_text=model)).to_have_count(0, timeout=60_000)
    expect(ranking.locator("th", has_text="Delete")).to_be_visible()

    again = notebook_page.open([f"from tarsic.dashboard.experiment import Experiment\n"
                                f"Experiment({exp_name!r}).model_leaderboard()"], ready="th")
    expect(again.locator("td", has_text=model)).to_have_count(0)
