"""The report page and a panel on the panel base, served and driven in Chromium."""
import uuid

import pytest

pytestmark = pytest.mark.browser
expect = pytest.importorskip("playwright.sync_api").expect


HOSTILE = "<img src=x onerror=alert(1)>"


def test_report_page_shows_headings_tables_and_charts(notebook_page):
    names = []

    def cells(attempt):  # fresh names each attempt: a stalled first page may have stored under them
        names.append(f"browser-{uuid.uuid4().hex[:6]}")
        name = names[-1]
        return [f"""
import pandas as pd
import vistrel
from tarsic.dashboard.experiment import Experiment
from tarsic.utils.results import ValidationResult
exp = Experiment("{name}")
exp.data_load("BikeSharing")
for key in ["first-check", "second-check", {HOSTILE!r}]:
    chart = vistrel.barplot(x=["a", "b"], y=[1.0, 2.0]).render()
    exp.register_testsuite(key, ValidationResult(key="t", data="BikeSharing", model="m", inputs={{"k": 1}},
                                                 table=pd.DataFrame({{"score": [0.123456789]}}),
                                                 options={{"bars": chart}}))
exp.report()
"""]

    page = notebook_page.open(cells, ready="canvas")
    name = names[-1]
    expect(page.locator("h3", has_text="first-check")).to_be_visible()
    expect(page.locator("h3", has_text="second-check")).to_be_visible()
    expect(page.locator("h2", has_text=f"testsuite-generated Report: {name}")).to_be_visible()
    expect(page.locator("td", has_text="0.123457")).to_have_count(3)
    # user text stays text: the hostile name is a heading, not an element
    expect(page.locator("h3", has_text=HOSTILE)).to_be_visible()
    expect(page.locator('img[src="x"]')).to_have_count(0)
    # one drawn chart per result
    expect(page.locator(".vistrel-chart canvas, [id^=vistrel-chart] canvas")).to_have_count(3)


PANEL = """
import ipyvuetify as v
from tarsic.dashboard.panels.base import BasePanel

class Exp:
    name = "e"
    def get_mlflow_experiment(self):
        return type("E", (), {"tags": {"raw_dataset": "", "md_datasets": "{}"}})()

class TwoTabs(BasePanel):
    def __init__(self):
        super().__init__(experiment=Exp(), param_dict={"A": {"depth": {"default": "3", "type": int, "label": "Depth"}},
                                                        "B": {"depth": {"default": "4", "type": int, "label": "Depth"}}})
        self.draws = 0
        self.switch_dict = {k: {"panel_func": None, "update_func": (lambda k=k: self.draw(k)), "output_area": []}
                            for k in "AB"}

    def draw(self, key):
        depth = self.param_dict[key]["depth"]["output"]
        self.draws += 1
        self.switch_dict[key]["output_area"] = [v.Html(tag="p", class_="shown",
                                                       children=[f"{key} depth {depth} draw {self.draws}"])]
        if self.shown_tab == key:
            self.main_col.children = self.switch_dict[key]["output_area"]

    def show_panel(self):
        self.sort_out_param()
        self.panel_template(self.navigator(title="Two tabs", select_list=[], custom_widgets=[], tab_area=True))
        self.selected_item.on_event("change", lambda widget, event, data: self.switch_tab_general(data))
        self.initialize_panel()
        return self.whole_panel

TwoTabs().show_panel()
"""


def test_panel_tab_click_and_setting_change_reach_the_kernel(notebook_page):
    page = notebook_page.open([PANEL], ready=".shown")
    # one computation per showing and per change
    expect(page.locator(".shown")).to_have_text("A depth 3 draw 1")
    page.locator(".v-tab", has_text="B").click()
    expect(page.locator(".shown")).to_have_text("B depth 4 draw 2")
    field = page.get_by_label("Depth")
    field.fill("7")
    field.press("Enter")
    expect(page.locator(".shown")).to_have_text("B depth 7 draw 3")


def test_a_page_that_never_shows_is_opened_again_with_the_cells_of_the_second_attempt(notebook_page):
    asked = []

    def cells(attempt):
        asked.append(attempt)
        return ["print('first attempt')" if attempt == 0 else "print('second attempt')"]

    page = notebook_page.open(cells, ready="text=second attempt", timeout=20_000)
    assert asked == [0, 1]
    expect(page.get_by_text("second attempt")).to_be_visible()


def test_a_page_of_four_plain_openers_loads_at_once_and_every_panel_draws(notebook_page, drawn_whole, bike_model_cell):
    """Cells as a user writes them: each opener alone, nothing drawn before it."""
    name, dataset = f"openers-{uuid.uuid4().hex[:6]}", f"bike-{uuid.uuid4().hex[:6]}"
    cells = [bike_model_cell(name, dataset),
             "exp.model_leaderboard()", "exp.model_test()", "exp.model_compare()", "exp.eda_multivariate()"]
    # one attempt: a page of openers that stalls is the fault itself
    page = notebook_page.open(cells, ready="h3:has-text('EDA Multivariate')", attempts=1)
    card = lambda title: page.locator(".v-card", has=page.locator("h3", has_text=title)).first  # noqa: E731
    for title in ("Model Test", "Model Comparison", "EDA Multivariate"):
        expect(card(title).locator("canvas").first).to_be_visible(timeout=120_000)
    expect(card("Model Training").locator("td", has_text="bike-xgb").first).to_be_visible(timeout=120_000)
    expect(page.get_by_text("Error displaying widget")).to_have_count(0)
    assert drawn_whole(page) == {}


def test_a_page_of_plain_openers_loads_in_jupyterlab(lab_server, chromium, bike_model_cell):
    """The same openers run in JupyterLab, whose output widgets take their outputs live."""
    name, dataset = f"lab-{uuid.uuid4().hex[:6]}", f"bike-{uuid.uuid4().hex[:6]}"
    cells = [bike_model_cell(name, dataset),
             "exp.model_leaderboard()", "exp.model_test()", "exp.model_compare()"]
    context = chromium.new_context(viewport={"width": 1400, "height": 1000})
    external, errors = [], []

    def route(r):
        if r.request.url.startswith(("http://127.0.0.1:", "ws://127.0.0.1:", "data:", "blob:", "about:")):
            r.continue_()
        else:
            external.append(r.request.url)
            r.abort()

    context.route("**/*", route)
    try:
        page = context.new_page()
        page.on("console", lambda msg: errors.append(msg.text) if msg.type == "error" else None)
        page.goto(lab_server.notebook_url(cells), timeout=120_000)
        expect(page.locator(".jp-Notebook")).to_be_visible(timeout=120_000)
        expect(page.locator(".jp-Notebook-ExecutionIndicator[data-status='idle']")).to_have_count(1, timeout=120_000)
        # a notice JupyterLab raises at start (a warning dialog) is closed as a person would
        page.wait_for_timeout(1000)
        for _ in range(3):
            dialog = page.locator(".jp-Dialog")
            if not dialog.count():
                break
            dialog.locator(".jp-Dialog-button").last.click()
            page.wait_for_timeout(500)
        page.get_by_role("menuitem", name="Run", exact=True).click()
        page.locator("#jp-mainmenu-run").get_by_text("Run All Cells", exact=True).click()
        card = lambda title: page.locator(".v-card", has=page.locator("h3", has_text=title)).first  # noqa: E731
        state = ("() => ({echarts: typeof window.echarts, put: Object.keys(window.__vistrelPut || {}),"
                 " queued: (window.__vistrelQueue || []).length, charts: document.querySelectorAll('.vistrel-chart').length,"
                 " headings: [...document.querySelectorAll('h3')].map(h => h.textContent)})")
        for title in ("Model Test", "Model Comparison"):
            try:
                expect(card(title).locator("canvas").first).to_be_visible(timeout=240_000)
            except AssertionError as exc:
                raise AssertionError(f"{title} drew nothing; the page: {page.evaluate(state)}") from exc
        expect(card("Model Training").locator("td", has_text="bike-xgb").first).to_be_visible(timeout=60_000)
        expect(page.get_by_text("Error displaying widget")).to_have_count(0)
        # no copy of the chart library went out as an output of the cells
        assert page.evaluate("() => [...document.querySelectorAll('.jp-OutputArea-output script')]"
                             ".filter(s => s.textContent.length > 100000).length") == 0
    finally:
        context.close()
    assert external == [], f"requests left 127.0.0.1: {external}"
    assert [e for e in errors if "model not found" in e] == []
