"""The registry panel in Chromium: a CSV uploaded and browsed, and an experiment's pages walked."""
import numpy as np
import pandas as pd
import pytest

pytestmark = pytest.mark.browser
expect = pytest.importorskip("playwright.sync_api").expect

BAD = "<img src=x onerror=alert(1)>"

PREPARE = """
import numpy as np, pandas as pd
from tarsic import DataSet
from tarsic.dashboard.experiment import Experiment
from tarsic.models import KvElasticNet
from tarsic.models.studio_model_zoo import StudioModelZoo
from tarsic.utils.results import ValidationResult
rng = np.random.default_rng(0)
df = pd.DataFrame({"a": rng.normal(size=200).round(3), "b": rng.normal(size=200).round(3)})
df["y"] = df["a"] + rng.normal(size=200).round(3)
raw = DataSet(); raw.load_dataframe(df); raw.register(name="walkreg_data", override=True)
odd = DataSet(); odd.load_dataframe(df.head(5)); odd.register(name="<img src=x onerror=alert(1)>", override=True)
exp = Experiment("walkreg"); exp.data_load("walkreg_data", override=True)
# what the processing panel leaves: the processed dataset with its plan, linked to the experiment
md = DataSet(); md.load_dataframe(df); md.set_random_split()
features = [{"name": n, "type": "numerical", "missing": 0, "unique": 200, "imputation": "-",
             "binning": "Uniform: 5" if n == "a" else "-", "encoding": "-", "scaling": "-"} for n in ["a", "b", "y"]]
md.register(name="walkreg_data_md_walkreg", override=True,
            tags={"preprocessing": {"features": features, "global_settings": {"active": ["a", "b"], "target_feature": "y"}}})
exp.link_dataset("walkreg_data_md_walkreg", md=True)
zoo = StudioModelZoo(md, experiment_name="walkreg_data_md_walkreg:walkreg")
zoo.add_model(KvElasticNet(alpha=0.2), name="walknet"); zoo.train("walknet")
exp.register_model("walknet", modelzoo=zoo)
exp.register_testsuite("walk-acc", ValidationResult("accuracy", data="walkreg_data_md_walkreg", model="walknet",
                                                    inputs={"dataset": "test"}, value={"mse": 1.0}))
"""

SHOW = """
from tarsic.dashboard.panels.catalog_panel import CatalogPanel
CatalogPanel().show_panel()
"""


def action(page, row_text, name):
    """The action button `name` of the registry row holding `row_text`."""
    return page.locator("tr", has=page.locator("td", has_text=row_text)).locator(f".tarsic-{name}").first


def crumb(page, text):
    return page.locator("a.tarsic-crumb", has_text=text)


# the icons of the action buttons in view: the glyph each draws (none when the icon font lacks it)
ICON_GLYPHS = """() => [...document.querySelectorAll('.tarsic-registry button .v-icon')].map(i => {
  const c = getComputedStyle(i, '::before').content;
  return {icon: [...i.classList].find(c => c.startsWith('mdi-') && c !== 'mdi'), glyph: c && c !== 'none' && c !== '""'};
})"""


def test_upload_then_browse_the_dataset_and_the_experiment_pages(notebook_page, voila_server, tmp_path, monkeypatch,
                                                                 drawn_whole):
    page = notebook_page.open([PREPARE, SHOW], ready=".tarsic-registry")
    expect(page.get_by_text("Registry Hub")).to_be_visible()

    upload = pd.DataFrame({"x": np.arange(14), BAD: np.arange(14) * 0.5, "target": np.arange(14) % 2})
    path = tmp_path / "walkupload.csv"
    upload.to_csv(path, index=False)
    page.get_by_role("button", name="Upload Data").click()
    dialog = page.locator(".v-dialog--active")
    expect(dialog.get_by_text("Upload Data")).to_be_visible()
    register = dialog.get_by_role("button", name="Register")
    expect(register).to_be_disabled()
    page.set_input_files("input[type=file]", str(path))
    expect(dialog.locator("input[type=text]").last).to_have_value("walkupload")
    expect(register).to_be_enabled()
    register.click()
    expect(page.get_by_text("Data Registered")).to_be_visible(timeout=60_000)
    page.mouse.click(5, 5)  # outside the dialog closes it
    expect(page.locator(".v-dialog--active")).to_have_count(0)

    table = page.locator(".tarsic-registry").first
    expect(table.locator("td", has_text="walkupload")).to_have_count(1)
    assert drawn_whole(page) == {}

    # a second file chosen on the same input after the first is read as itself
    second = pd.DataFrame({"a": ["p", "q", "r"], "b": [1.5, 2.5, 3.5]})
    second.to_csv(tmp_path / "second.csv", index=False)
    page.get_by_role("button", name="Upload Data").click()
    dialog = page.locator(".v-dialog--active")
    page.set_input_files("input[type=file]", str(tmp_path / "second.csv"))
    expect(dialog.locator("input[type=text]").last).to_have_value("second")
    dialog.get_by_role("button", name="Register").click()
    expect(table.locator("td", has_text="second")).to_have_count(1, timeout=60_000)
    page.mouse.click(5, 5)
    expect(page.locator(".v-dialog--active")).to_have_count(0)
    action(page, "walkupload", "view_detail").click()
    expect(table.locator(".tarsic-registry-title")).to_have_text("Data Details")
    expect(table.locator("tr", has_text="main")).to_contain_text("14")
    icons = page.evaluate(ICON_GLYPHS)
    assert [i for i in icons if not i["glyph"]] == []
    assert "mdi-settings" in {i["icon"] for i in icons}
    action(page, "main", "view_processing").click()
    expect(table.locator(".tarsic-registry-title")).to_have_text("Preview")
    expect(table.locator("th", has_text=BAD)).to_have_count(1)  # a column name shows as text
    assert page.locator("img[src=x]").count() == 0
    expect(table.locator("tbody tr")).to_have_count(10)
    crumb(page, "walkupload").click()
    expect(table.locator(".tarsic-registry-title")).to_have_text("Data Details")
    crumb(page, "All").click()
    action(page, BAD, "view_detail").click()  # a dataset's name shows as text in its row and its crumb
    expect(table.locator("span.tarsic-crumb", has_text=BAD)).to_have_count(1)
    expect(table.locator("tr", has_text="main")).to_contain_text("5")
    assert page.locator("img[src=x]").count() == 0

    page.get_by_role("tab", name="Experiment").click()
    pages = page.locator(".tarsic-registry").first
    row = pages.locator("tr", has=page.locator("td", has_text="walkreg"))
    expect(row).to_have_count(1)
    action(page, "walkreg", "view_detail").click()  # the processed dataset's splits
    expect(pages.locator(".tarsic-registry-title")).to_have_text("Data Details")
    expect(pages.locator("tr", has_text="train")).to_contain_text("160")
    crumb(page, "All").click()
    action(page, "walkreg", "view_processing").click()
    expect(pages.locator(".tarsic-registry-title")).to_have_text("Processing")
    expect(pages.locator("tr", has_text="Uniform: 5")).to_contain_text("Yes")
    crumb(page, "All").click()
    action(page, "walkreg", "view_model").click()
    expect(pages.locator(".tarsic-registry-title")).to_have_text("Model")
    action(page, "walknet", "view_model").click()
    expect(pages.locator("tr", has_text="alpha")).to_contain_text("0.2")
    assert drawn_whole(page) == {}
    crumb(page, "walkreg").click()
    expect(pages.locator(".tarsic-registry-title")).to_have_text("Model")
    crumb(page, "All").click()
    action(page, "walkreg", "view_testsuite").click()
    expect(pages.locator(".tarsic-registry-title")).to_have_text("testsuite")
    result = pages.locator("tr", has_text="walk-acc")
    expect(result).to_contain_text("walkreg_data_md")
    expect(result).to_contain_text("test")
    action(page, "walk-acc", "delete").click()
    expect(pages.locator("tr", has_text="walk-acc")).to_have_count(0)

    # what the walk left in the served kernel's store
    monkeypatch.setenv("MLFLOW_HOME", str(voila_server.root / "mlflow"))
    from tarsic import DataSet
    ds = DataSet()
    ds.load_registered_data("walkupload")
    assert list(ds.raw_data.columns) == ["x", BAD, "target"] and len(ds.raw_data) == 14
    ds = DataSet()
    ds.load_registered_data("second")
    pd.testing.assert_frame_equal(ds.raw_data.reset_index(drop=True), second, check_dtype=False)
    from tarsic.dashboard.experiment import Experiment
    assert Experiment("walkreg").list_testsuite().empty
