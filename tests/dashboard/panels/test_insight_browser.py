"""The weakness and explainability panels served and driven in Chromium: a segment row click
draws its chart, an importance bar click draws that feature's effect in the linked frame, and a
result registered through the popup reaches the store and the report page."""
import re
import time
import uuid

import pytest

pytestmark = pytest.mark.browser
expect = pytest.importorskip("playwright.sync_api").expect

SETUP = """
import tarsic
from tarsic.dashboard.experiment import Experiment
from tarsic.models import KvXGBClassifier
from tarsic.models.studio_model_zoo import StudioModelZoo
exp = Experiment("{exp}")
demo = tarsic.DataSet()
demo.load("SimuCredit")
ds = tarsic.DataSet(name="{data}")
ds.load_dataframe(demo.data.iloc[:1000].reset_index(drop=True))
ds.set_target("Approved")
ds.set_task_type("Classification")
ds.set_random_split(random_state=0)
ds.set_protected_features(["Gender", "Race"])
ds.register()
exp.link_dataset(ds.name)
zoo = StudioModelZoo(ds, experiment_name=ds.name + ":" + exp.name)
zoo.add_model(KvXGBClassifier(max_depth=2, n_estimators=10, n_jobs=1), name="xgb-walk")
zoo.train("xgb-walk")
exp.register_model("xgb-walk", modelzoo=zoo)
"""


# every drawn chart of the page: its title and its axis names, in page order
CHARTS = """() => Array.from(document.querySelectorAll("[data-vistrel-drawn]")).map(el => {
  const inst = echarts.getInstanceByDom(el);
  if (!inst) return null;
  const o = inst.getOption();
  return {id: el.id, title: (o.title && o.title[0] && o.title[0].text) || "",
          axes: (o.xAxis || []).map(a => a.name).concat((o.yAxis || []).map(a => a.name))};
}).filter(c => c)"""

# where a bar of the importance chart sits on the page (scrolled into view), for a real mouse click
BAR_AT = """(pick) => {
  for (const el of document.querySelectorAll("[data-vistrel-drawn]")) {
    const inst = echarts.getInstanceByDom(el);
    const o = inst && inst.getOption();
    if (!o || !o.title || !o.title[0] || o.title[0].text !== "Feature Importance") continue;
    const names = o.yAxis[0].data, values = o.series[0].data.map(d => d.value);
    const i = names.length + pick;
    const p = inst.convertToPixel({seriesIndex: 0}, [values[i] / 2, names[i]]);
    el.scrollIntoView();
    const box = el.getBoundingClientRect();
    return {x: box.left + p[0], y: box.top + p[1], name: names[i]};
  }
  return null;
}"""


def test_weakness_and_explainability_walk(notebook_page, voila_server, monkeypatch, drawn_whole, told_in_the_page):
    names = {}

    def cells(attempt):  # fresh names each attempt: a stalled first page may have stored its dataset
        names.update(exp=f"walk-insight-{uuid.uuid4().hex[:6]}", data=f"walkcredit{uuid.uuid4().hex[:6]}")
        return [SETUP.format(**names), "exp.test_weakness()", "exp.test_explainability()"]

    page = notebook_page.open(cells, ready=".tarsic-row-table")
    exp_name = names["exp"]
    expect(page.get_by_text("Model Weakness")).to_be_visible()
    expect(page.get_by_text("Model Explainability")).to_be_visible()
    # the weakness chart, the importance chart and the default feature's effect
    page.wait_for_function(f"({CHARTS})().length >= 3", timeout=120_000)
    assert drawn_whole(page) == {}
    weakness = page.locator(".v-card", has=page.locator("h3", has_text="Model Weakness")).first
    explain = page.locator(".v-card", has=page.locator("h3", has_text="Model Explainability")).first

    # a segment row: the highlight moves there and the chart of that row's feature is drawn
    rows = page.locator(".tarsic-row-table tbody tr")
    feature = rows.nth(2).locator("td").first.inner_text()
    rows.nth(2).click()
    expect(rows.nth(2)).to_have_class(re.compile("tarsic-selected"))
    page.wait_for_function(
        f"({CHARTS})().some(c => c.title === 'Segment Accuracy' && c.axes.includes({feature!r}))", timeout=60_000)

    # an emptied bins field is told by its name and range, and the segment table stays
    told_in_the_page(weakness, "Max Num of Bins", "", "Max Num of Bins must be a whole number in [1, 100], got ''.")
    expect(rows.nth(2)).to_have_class(re.compile("tarsic-selected"))

    # an importance bar: its feature's effect fills the linked frame
    bar = page.evaluate(BAR_AT, -2)
    assert bar
    clicked = bar["name"]
    drawn = f"({CHARTS})().some(c => c.title.startsWith({clicked!r} + ' ('))"
    # a click landing while the chart still lays itself out is lost, as a person's would be: click again
    for attempt in range(3):
        page.mouse.move(bar["x"], bar["y"])
        page.wait_for_timeout(300)
        page.mouse.click(bar["x"], bar["y"])
        try:
            page.wait_for_function(drawn, timeout=30_000)
            break
        except Exception:
            if attempt == 2:
                raise
            bar = page.evaluate(BAR_AT, -2)

    # the explainability panel's result, registered through its popup
    register_name = f"walk-{uuid.uuid4().hex[:6]}"
    page.get_by_role("button", name="Register").nth(1).click()
    field = page.get_by_label("Name").last
    expect(field).to_be_visible()
    field.fill(register_name)
    page.get_by_role("button", name="Confirm").last.click()

    from tarsic.dashboard.experiment import Experiment
    monkeypatch.setenv("MLFLOW_HOME", str(voila_server.root / "mlflow"))
    deadline = time.monotonic() + 60
    while True:
        listed = str(Experiment(exp_name).list_testsuite().to_dict())
        if register_name in listed or time.monotonic() > deadline:
            break
        page.wait_for_timeout(500)
    assert register_name in listed
    # the importance with the clicked feature's effect
    registered = Experiment(exp_name).fs.load_registered_test(register_name)
    assert registered["key"] == "explain_global" and registered["inputs"] == {"dataset": "test", "feature": clicked}
    assert registered["model"].startswith("xgb-walk") and sorted(registered["options"]) == ["result1", "result2"]

    # and the experiment's report page shows it
    page_widget = Experiment(exp_name).report()
    blocks = page_widget.children[0].children[0].children[0].children[2].children
    headings = [b.children[0].children[0] for b in blocks if b.children and getattr(b.children[0], "tag", "") == "h3"]
    assert register_name in headings

    # the local tab drawn whole; a sample index below the rows is told by its name and range
    explain.locator(".v-tab", has_text="Local").click()
    expect(explain.get_by_label("Sample Index", exact=True)).to_be_visible(timeout=120_000)
    expect(explain.locator(".vistrel-chart canvas").first).to_be_visible(timeout=120_000)
    page.wait_for_timeout(3000)
    assert drawn_whole(page) == {}
    told_in_the_page(explain, "Sample Index", "-1", "Sample Index must be a whole number in [0, 10000], got '-1'.")
