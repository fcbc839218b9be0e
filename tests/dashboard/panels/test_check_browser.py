"""The model test and model comparison panels served in a notebook and driven in Chromium: a
click on a bar of the robustness tab's drift gauge draws that feature's densities in the linked
frame, registering through the popup keeps the clicked feature, and the comparison panel shows
its accuracy chart."""
import uuid

import pytest

pytestmark = pytest.mark.browser
expect = pytest.importorskip("playwright.sync_api").expect


# the gauge drawn on the page: its second bar (feature and distance), clicked as a pointer does
CLICK_SECOND_BAR = """() => {
  for (const el of document.querySelectorAll("[data-vistrel-drawn]")) {
    const inst = echarts.getInstanceByDom(el);
    const title = inst && (inst.getOption().title || [])[0];
    if (!title || title.text !== "PSI (Worst vs. Base)") continue;
    const option = inst.getOption(), bar = option.series[0].data[1];
    const p = inst.convertToPixel({seriesIndex: 0}, [option.xAxis[0].data[1], bar.value / 2]);
    const h = inst.getZr().handler;
    ["mousemove", "mousedown", "mouseup", "click"].forEach((name) => h.dispatch(name, {zrX: p[0], zrY: p[1]}));
    return {feature: option.xAxis[0].data[1], distance: bar.value};
  }
  return null;
}"""

LINKED_TITLE = """() => {
  // a chart linked to the frame draws into the frame itself
  const frame = document.querySelector('[id^="drift_gauge"]');
  const inst = frame && echarts.getInstanceByDom(frame);
  const title = inst && (inst.getOption().title || [])[0];
  return title ? title.text : null;
}"""


def chart_ids(card):
    return [c.get_attribute("id") for c in card.locator(".vistrel-chart").all()]


def test_a_gauge_click_draws_its_feature_registers_it_and_the_comparison_shows_accuracy(notebook_page, voila_server,
                                                                                       monkeypatch, bike_model_cell,
                                                                                       drawn_whole, told_in_the_page,
                                                                                       settled_charts):
    names = []

    def cells(attempt):  # fresh names each attempt: a stalled first page may have stored its dataset
        names.append(f"check-{uuid.uuid4().hex[:6]}")
        setup = bike_model_cell(names[-1], f"bike-{uuid.uuid4().hex[:6]}")
        return [setup, "exp.model_test()", "exp.model_compare()"]

    page = notebook_page.open(cells, ready="h3:has-text('Model Comparison')")
    name = names[-1]
    check = page.locator(".v-card", has=page.locator("h3", has_text="Model Test")).first
    compare = page.locator(".v-card", has=page.locator("h3", has_text="Model Comparison")).first
    # the comparison panel draws its accuracy chart on its own
    expect(compare.locator("canvas").first).to_be_visible(timeout=120_000)
    expect(check.locator("canvas").first).to_be_visible(timeout=120_000)
    assert drawn_whole(page) == {}

    check.locator(".v-tab", has_text="Robustness").click()
    expect(check.locator('[id^="drift_gauge"]')).to_have_count(1, timeout=120_000)
    page.wait_for_function("() => [...document.querySelectorAll('[data-vistrel-drawn]')].some(el => {"
                           " const i = echarts.getInstanceByDom(el), t = i && (i.getOption().title || [])[0];"
                           " return t && t.text === 'PSI (Worst vs. Base)'; })", timeout=120_000)
    page.wait_for_function(f"({LINKED_TITLE})() !== null", timeout=60_000)
    first_title = page.evaluate(LINKED_TITLE)
    clicked = page.evaluate(CLICK_SECOND_BAR)
    assert clicked is not None
    expected = f"Density Comparison (PSI = {clicked['distance']:.4f})"
    assert first_title != expected
    page.wait_for_function(f"({LINKED_TITLE})() === {expected!r}", timeout=60_000)

    check.get_by_role("button", name="Register").click()
    dialog = page.locator(".v-dialog--active")
    field = dialog.get_by_label("Name")
    field.fill("gauge-click")
    dialog.get_by_role("button", name="Confirm").click()
    expect(dialog).to_have_count(0, timeout=60_000)

    from tarsic.dashboard.experiment import Experiment
    monkeypatch.setenv("MLFLOW_HOME", str(voila_server.root / "mlflow"))
    stored = Experiment(name).fs.load_registered_test("gauge-click")
    assert stored["key"] == "diagnose_robustness" and stored["inputs"]["feature"] == clicked["feature"]

    # each panel's reliability tab whole, and a coverage out of its range told by the field's name;
    # the charts drawn before stay
    for card, typed in ((check, "1.5"), (compare, "0")):
        card.locator(".v-tab", has_text="Reliability").click()
        expect(card.locator(".vistrel-chart canvas").first).to_be_visible(timeout=120_000)
        shown = settled_charts(card)
        assert drawn_whole(page) == {}
        told_in_the_page(card, "Expected Coverage", typed, f"Expected Coverage must be a number in (0, 1), got '{typed}'.")
        assert chart_ids(card) == shown
