"""The widgets in a served notebook, driven by real clicks in Chromium."""
import json

import numpy as np
import pandas as pd
import pytest

pytestmark = pytest.mark.browser
expect = pytest.importorskip("playwright.sync_api").expect

REPORT = """
import ipywidgets
report = ipywidgets.Label(value="")
report.add_class("report")
def tell(text):
    report.value = str(text)
"""


def reported(page, text, timeout=30_000):
    """Waits until the notebook's report label reads `text`."""
    try:
        page.wait_for_function(
            "t => { const e = document.querySelector('.report'); return e && e.textContent.trim() === t; }",
            arg=text, timeout=timeout)
    except Exception:
        raise AssertionError(f"the report reads {page.inner_text('.report')!r}, not {text!r}") from None


def test_input_widgets_render_and_report_their_changes(notebook_page):
    page = notebook_page.open([REPORT, """
from tarsic.dashboard.custom_widgets import (TarsicChipSelect, TarsicMultiSelect, TarsicNumberField,
                                             TarsicRangeSlider)
chips = TarsicChipSelect(items=["alpha", "beta", "gamma"], v_model=["alpha", "beta", "gamma"], label="Chips")
chips.on_event("change", lambda w, e, data: tell("chips " + ",".join(data)))
slider = TarsicRangeSlider(min=0, max=10, step=1, v_model=[4, 6], label="Range", style_="width: 600px")
slider.on_event("change", lambda w, e, data: tell("slider %s" % min(data)))
multi = TarsicMultiSelect(items=["averylongname", "b"], v_models=["averylongname", "b"], label="Models")
number = TarsicNumberField(label="Depth", v_model="3")
number.on_event("change", lambda w, e, data: tell("number " + data))
ipywidgets.VBox([report, chips, slider, multi, number])
"""], ready=".v-chip")
    assert "averylon..." in page.inner_text("body")
    page.locator(".v-chip", has_text="beta").locator(".v-chip__close").click()
    reported(page, "chips alpha,gamma")
    expect(page.locator(".v-chip")).to_have_count(2)
    page.keyboard.press("Escape")  # the chip select's menu would cover the slider
    expect(page.locator(".menuable__content__active")).to_have_count(0)

    thumb = page.locator(".v-slider__thumb-container").first.bounding_box()
    track = page.locator(".v-slider__track-container").first.bounding_box()
    page.mouse.move(thumb["x"] + thumb["width"] / 2, thumb["y"] + thumb["height"] / 2)
    page.mouse.down()
    page.mouse.move(track["x"] + 2, thumb["y"] + thumb["height"] / 2, steps=8)
    page.mouse.up()
    reported(page, "slider 0")

    field = page.get_by_label("Depth")
    field.fill("7")
    field.press("Enter")
    reported(page, "number 7")


def test_panel_frame_menu_click_reaches_the_owner(notebook_page):
    page = notebook_page.open([REPORT, """
from tarsic.dashboard.custom_widgets import PanelContainerWidget
frame = PanelContainerWidget(menus=[{"icon": "mdi-home", "text": "First"}, {"icon": "mdi-cog", "text": "Second"},
                                    {"icon": "mdi-star", "text": "Third"}],
                             datasets=["d1", "d2"], settings=["x", "y"], right_widget=ipywidgets.Label("content here"))
frame.handle_switch_tab = lambda i: tell("tab %d" % i)
frame.handle_select_dataset_func = lambda d: tell("data %s" % d)
ipywidgets.VBox([report, frame])
"""], ready="text=Third")
    body = page.inner_text("body")
    for text in ("Panel", "Dataset", "content here", "title"):
        assert text in body
    page.get_by_text("Third").click()
    reported(page, "tab 2")
    page.get_by_label("Select Dataset").click(force=True)
    page.locator(".menuable__content__active").get_by_text("d2").click()
    reported(page, "data d2")


def csv_bytes(rows, seed):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"i": np.arange(rows), "v": rng.integers(0, 1000, rows), "w": rng.random(rows).round(6)})
    return frame, frame.to_csv(index=False).encode()


def test_upload_reads_the_chosen_file_in_the_kernel(notebook_page, tmp_path):
    page = notebook_page.open([REPORT, """
import pandas as pd
from tarsic.dashboard.custom_widgets import TarsicFileInput
upload = TarsicFileInput(label="Data", multiple=False, show_progress=True)
read = ipywidgets.Button(description="Read")
def on_read(_):
  try:
    frame = pd.read_csv(upload.get_files()[0]["file_obj"])
    tell("%s %dx%d %d" % (upload.file_info[0]["name"], frame.shape[0], frame.shape[1], int(frame["v"].sum())))
  except Exception as e:
    tell(repr(e))
read.on_click(on_read)
ipywidgets.VBox([report, upload, read])
"""], ready="input[type=file]")
    big, data = csv_bytes(330_000, 1)
    assert len(data) > 5 * 1024 * 1024
    (tmp_path / "big.csv").write_bytes(data)
    page.set_input_files("input[type=file]", str(tmp_path / "big.csv"))
    page.get_by_text("Read").click()
    reported(page, "big.csv %dx3 %d" % (len(big), big["v"].sum()), timeout=60_000)
    expect(page.locator(".v-progress-linear")).to_be_visible()

    small, data = csv_bytes(50, 2)
    (tmp_path / "small.csv").write_bytes(data)
    page.set_input_files("input[type=file]", str(tmp_path / "small.csv"))
    page.wait_for_timeout(300)
    page.get_by_text("Read").click()
    reported(page, "small.csv 50x3 %d" % small["v"].sum())


def test_processing_widgets_render_and_a_chooser_hands_over_its_plan(notebook_page):
    page = notebook_page.open([REPORT, """
import json
from tarsic.dashboard.custom_widgets import (BinningWidget, DataProcessWidget, EncodingWidget, ImputationWidget,
                                             ScalingWidget, SplitAndSampleWidget)
features = [{"name": "age", "type": "numerical"}, {"name": "city", "type": "categorical"}]
rows = [dict(f, unique=3, missing=0, imputation="-", binning="-", encoding="-", scaling="-") for f in features]
headers = [{"text": "Feature", "value": "name", "align": "start"}, {"text": "Type", "value": "type"},
           {"text": "Unique", "value": "unique"}, {"text": "Missing", "value": "missing"}] + [
           {"text": t.title(), "value": t, "sortable": False} for t in ("imputation", "binning", "encoding", "scaling")]
binning, scaling, encoding, impute = BinningWidget(features=features), ScalingWidget(), EncodingWidget(), ImputationWidget()
binning.parent_set_func = lambda step, settings: tell(step + " " + json.dumps(settings))
table = DataProcessWidget(headers=headers, rows=rows, used_rows=rows, target_features=["age", "city"],
                          binning_widget=binning, scaling_widget=scaling, encoding_widget=encoding,
                          impute_widget=impute, other_setting_widget=SplitAndSampleWidget())
ipywidgets.VBox([report, table])
"""], ready="text=Task Setting")
    body = page.inner_text("body").lower()
    for text in ("binning", "scaling", "encoding", "imputation", "process and register", "age", "city"):
        assert text in body
    page.locator("th").filter(has_text="Binning").locator(".v-icon").click()
    page.get_by_text("Apply to all numerical features").click()
    page.get_by_role("button", name="Set", exact=True).click()
    reported(page, 'binning {"age": "Uniform: 10"}')
    # "Set" closes the chooser from the kernel
    expect(page.get_by_text("Binning Settings")).to_be_hidden()


def test_table_widgets_show_user_text_literally_and_send_their_clicks(notebook_page):
    page = notebook_page.open([REPORT, """
from tarsic.dashboard.custom_widgets import (RegistryWidget, TarsicRegisterDataTable, TarsicRegisteredTable,
                                             TarsicRowSelectableTable)
bad = "<img src=x onerror=alert(1)>"
rows = TarsicRowSelectableTable(desserts=[["first", 1], [bad, 2]], headers=["Feature", "N"], selected_idx=0)
def picked(i):
    rows.selected_idx = i
    tell("row %d" % i)
rows.on_click(picked)
board = TarsicRegisterDataTable(items=[{"index": 0, "AUC": 0.6}, {"index": 1, "AUC": 0.9}],
                                headers=[{"text": "index", "value": "index"}, {"text": "AUC", "value": "AUC"},
                                         {"text": "Register", "value": "register"}],
                                sort_metric="AUC", sort_asc=True)
board.on_click(lambda item: tell("register %d" % item["index"]))
models = TarsicRegisteredTable(style_="width: 100%", disserts=[["m1", 0.5]], header=["Name", "Score"],
                               item_to_edit={"m1": {"desserts": [["max_depth", "2"]], "headers": ["Parameter", "Value"]}})
models.on_click(lambda cells: tell("delete " + cells[0]))
registry = RegistryWidget(headers=[{"text": "Name", "value": "name"}, {"text": "Model", "value": "view_model"}],
                          items=[{"name": "e1"}, {"name": "e2", "disable_model": True}], title=bad,
                          breadcrumbs=[{"text": "All", "disabled": False, "href": "all"},
                                       {"text": bad, "disabled": True, "href": bad}])
registry.handle_go_back = lambda text: tell("back " + text)
registry.handle_view_model_item = lambda row: tell("model " + row["name"])
ipywidgets.VBox([report, rows, board, models, registry])
"""], ready=".tarsic-registry")
    bad = "<img src=x onerror=alert(1)>"
    assert page.locator("img[src=x]").count() == 0
    expect(page.locator("td", has_text=bad)).to_have_count(1)
    expect(page.locator(".tarsic-registry-title")).to_have_text(bad)
    expect(page.locator(".tarsic-crumb", has_text=bad)).to_have_count(1)

    page.locator("tr", has_text=bad).click()
    reported(page, "row 1")
    expect(page.locator("tr.tarsic-selected", has_text=bad)).to_have_count(1)

    # best first: the row of AUC 0.9 comes first
    first = page.locator("tr", has=page.get_by_role("button", name="Register")).first
    expect(first).to_contain_text("0.9")
    first.get_by_role("button", name="Register").click()
    reported(page, "register 1")

    page.get_by_role("button", name="Show").click()
    expect(page.locator(".tarsic-param-table")).to_contain_text("max_depth")
    page.get_by_role("button", name="Delete").click()
    reported(page, "delete m1")

    page.locator(".tarsic-crumb", has_text="All").click()
    reported(page, "back All")
    buttons = page.locator(".tarsic-view_model")
    expect(buttons.nth(1)).to_be_disabled()
    buttons.nth(0).click()
    reported(page, "model e1")
