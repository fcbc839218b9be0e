"""The fairness panel served by Voila and walked in Chromium, with no request off the loopback address."""
import time
import uuid

import pytest

pytestmark = pytest.mark.browser
expect = pytest.importorskip("playwright.sync_api").expect


def walk_cells(name, data_name):
    return [f"""
import tarsic
from tarsic.dashboard.experiment import Experiment
from tarsic.models import KvXGBClassifier
from tarsic.models.studio_model_zoo import StudioModelZoo
demo = tarsic.DataSet(name="credit-demo")
demo.load("SimuCredit")
ds = tarsic.DataSet(name={data_name!r})
ds.load_dataframe(demo.raw_data.iloc[:1500].reset_index(drop=True))
ds.set_target("Approved")
ds.set_task_type("Classification")
ds.set_random_split(random_state=0)
ds.set_protected_features(["Gender", "Race"])
exp = Experiment({name!r})
exp.data_load(ds)
zoo = StudioModelZoo(ds, experiment_name={data_name + ":" + name!r})
MODEL = "credit-xgb-two-levels-ten-trees"  # a long name, shown whole in the model selector
zoo.add_model(KvXGBClassifier(n_estimators=10, max_depth=2, n_jobs=2), name=MODEL)
zoo.train(MODEL)
exp.register_model(MODEL, modelzoo=zoo)
""", "exp.test_fairness()"]


def test_a_group_added_draws_the_disparity_chart_and_registers(notebook_page, voila_server, monkeypatch, drawn_whole,
                                                               told_in_the_page, settled_charts):
    names = []

    def cells(attempt):  # fresh names each attempt: a stalled first page may have stored under them
        names.append((f"walk-fair-{uuid.uuid4().hex[:6]}", f"walkcredit{uuid.uuid4().hex[:6]}"))
        return walk_cells(*names[-1])

    page = notebook_page.open(cells, ready="text=Fairness Settings")
    name, data_name = names[-1]
    expect(page.locator("h3", has_text="Model Fairness")).to_be_visible()
    # leaving the settings without a group is refused
    page.locator(".v-tab", has_text="Disparity Metrics").click()
    expect(page.get_by_text("Please set protected feature first")).to_be_visible()
    page.locator(".v-tab", has_text="Settings").click()
    page.get_by_role("button", name="ADD").click()
    expect(page.get_by_text("Protected: 1")).to_be_visible()
    expect(page.get_by_text("Reference: 0")).to_be_visible()
    page.locator(".v-tab", has_text="Disparity Metrics").click()
    expect(page.locator("canvas").first).to_be_visible(timeout=120_000)
    assert drawn_whole(page) == {}
    # the disparity result goes through the register popup into the store
    page.get_by_role("button", name="Register").click()
    field = page.get_by_label("Name")
    field.fill("fairwalk-air")
    page.get_by_role("button", name="Confirm").click()
    page.wait_for_timeout(3000)

    monkeypatch.setenv("MLFLOW_HOME", str(voila_server.root / "mlflow"))
    from tarsic.dashboard.experiment import Experiment
    deadline = 60
    names = []
    for _ in range(deadline):
        names = list(Experiment(name).fs.list_registered_tests()["Name"])
        if "fairwalk-air" in names:
            break
        page.wait_for_timeout(1000)
    assert "fairwalk-air" in names
    # and the report page of the experiment shows it
    page_widget = Experiment(name).report()
    blocks = page_widget.children[0].children[0].children[0].children[2].children
    headings = [b.children[0].children[0] for b in blocks if b.children and getattr(b.children[0], "tag", "") == "h3"]
    assert headings == ["fairwalk-air"]

    # the diagnose tab ranks the segments and draws the first one's chart, in seconds
    fair = page.locator(".v-card", has=page.locator("h3", has_text="Model Fairness")).first
    started = time.monotonic()
    fair.locator(".v-tab", has_text="Diagnose").click()
    rows = fair.locator(".tarsic-row-table tbody tr")
    expect(rows.first).to_be_visible(timeout=120_000)
    expect(fair.locator(".vistrel-chart canvas").first).to_be_visible(timeout=120_000)
    print(f"diagnose tab drawn in {time.monotonic() - started:.1f} s")
    shown, ranked = settled_charts(fair), rows.all_inner_texts()
    assert drawn_whole(page) == {}
    # a bins field set to zero is told by its name and range; the ranking and chart drawn stay
    told_in_the_page(fair, "Num of Bins", "0", "Num of Bins must be a whole number in [1, 30], got '0'.")
    assert settled_charts(fair) == shown and rows.all_inner_texts() == ranked
