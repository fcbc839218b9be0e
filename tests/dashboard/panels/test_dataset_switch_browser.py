"""The fairness, comparison and test panels of one page switched to a dataset without models and back,
walked in Chromium: each tells why it shows nothing, keeps nothing of the dataset before and draws again
on the way back, with no error in the kernel's log."""
import re
import uuid

import pytest

pytestmark = pytest.mark.browser
expect = pytest.importorskip("playwright.sync_api").expect

# an error of a widget handler goes to the kernel's error display, which a Voila page drops:
# a copy of it goes to the server's log, where the walk looks for it
LOG_HANDLER_ERRORS = """
import sys, traceback
from IPython import get_ipython
_shell = get_ipython()
_show = _shell.showtraceback
def _logged(*args, **kwargs):
    print("Error in the kernel:", "".join(traceback.format_exception(*sys.exc_info())), file=sys.__stderr__, flush=True)
    return _show(*args, **kwargs)
_shell.showtraceback = _logged
"""

SETUP = """
import tarsic
from tarsic.dashboard.experiment import Experiment
from tarsic.models import KvXGBClassifier
from tarsic.models.studio_model_zoo import StudioModelZoo
demo = tarsic.DataSet(name="credit-demo")
demo.load("SimuCredit")

def credit(name, rows):
    ds = tarsic.DataSet(name=name)
    ds.load_dataframe(demo.raw_data.iloc[rows].reset_index(drop=True))
    ds.set_target("Approved")
    ds.set_task_type("Classification")
    ds.set_random_split(random_state=0)
    ds.set_protected_features(["Gender", "Race"])
    return ds

ds = credit({modelled!r}, slice(0, 1200))
exp = Experiment({exp!r})
exp.support_multiple_datasets()  # the panels offer a choice of dataset
exp.data_load(ds)
bare = credit({bare!r}, slice(1200, 2400))
bare.register()
exp.link_dataset(bare.name, md=True)
zoo = StudioModelZoo(ds, experiment_name={modelled!r} + ":" + {exp!r})
zoo.add_model(KvXGBClassifier(n_estimators=10, max_depth=2, n_jobs=2), name="credit-xgb")
zoo.train("credit-xgb")
exp.register_model("credit-xgb", modelzoo=zoo)
"""

NO_MODEL = "Please select at least one model."
SHUT = re.compile("v-tab--disabled")
WAIT = 180_000  # the machine is shared: a tab's run may take a while


def kernel_log(server):
    """What the server and its kernels wrote so far."""
    server.log.flush()
    return (server.root / server.log_name).read_text(errors="replace")


def choose_dataset(page, area, name):
    # a Vuetify select opens on a forced click; its menu is the active one
    area.get_by_label("Select Dataset", exact=True).filter(visible=True).first.click(force=True)
    page.locator(".menuable__content__active").get_by_text(name, exact=True).click()


def open_tab(area, text):
    area.locator(".v-tab", has_text=text).first.click()


def drawn(area):
    return area.locator(".vistrel-chart canvas, canvas")


def shows_nothing_of_before(area):
    """The area tells that no model is chosen and shows no chart or table of the dataset before."""
    expect(area.locator(".v-alert", has_text=NO_MODEL).first).to_be_visible(timeout=WAIT)
    expect(drawn(area)).to_have_count(0, timeout=WAIT)
    expect(area.locator("td")).to_have_count(0, timeout=WAIT)


def add_group_and_show_metrics(area):
    open_tab(area, "Settings")
    area.get_by_role("button", name="ADD").click()
    expect(area.get_by_text("Protected: 1")).to_be_visible(timeout=WAIT)
    open_tab(area, "Disparity Metrics")


def test_panels_switched_to_a_dataset_without_models_and_back(notebook_page, voila_server):
    names = []

    def cells(attempt):  # fresh names each attempt: a stalled first page may have stored under them
        tag = uuid.uuid4().hex[:6]
        names.append((f"switch-{tag}", f"modelled{tag}", f"bare{tag}"))
        exp, modelled, bare = names[-1]
        return [LOG_HANDLER_ERRORS, SETUP.format(exp=exp, modelled=modelled, bare=bare),
                "exp.test_fairness()", "exp.model_compare()", "exp.model_test()"]

    log_before = len(kernel_log(voila_server))
    page = notebook_page.open(cells, ready="text=Model Test")
    _, modelled, bare = names[-1]
    fairness = page.locator(".jp-OutputArea-child").filter(has_text="Model Fairness").first
    comparison = page.locator(".jp-OutputArea-child").filter(has_text="Model Comparison").first
    check = page.locator(".jp-OutputArea-child").filter(has_text="Model Test").last

    # on the dataset with a model each panel draws
    add_group_and_show_metrics(fairness)
    for area in (fairness, comparison, check):
        expect(drawn(area).first).to_be_visible(timeout=WAIT)

    for area in (comparison, check):
        choose_dataset(page, area, bare)
        shows_nothing_of_before(area)
        # every tab opens on the notice
        for tab in ("Reliability", "Robustness", "Resilience", "Performance"):
            open_tab(area, tab)
            shows_nothing_of_before(area)

    choose_dataset(page, fairness, bare)
    shows_nothing_of_before(fairness)
    # the settings of the new dataset open, built anew; the metrics tab tells that no model is chosen
    add_group_and_show_metrics(fairness)
    shows_nothing_of_before(fairness)
    # without a model the single-model tabs are shut, Settings and Disparity Metrics open
    for tab in ("Diagnose", "Two Sample Test", "Bias Mitigation-Thresholding", "Bias Mitigation-Binning"):
        expect(fairness.locator(".v-tab", has_text=tab).first).to_have_class(SHUT)
    open_tab(fairness, "Settings")
    expect(fairness.get_by_role("button", name="ADD")).to_be_visible(timeout=WAIT)

    # back on the dataset with a model, each panel draws again
    for area in (comparison, check):
        choose_dataset(page, area, modelled)
        expect(drawn(area).first).to_be_visible(timeout=WAIT)
        expect(area.locator(".v-alert", has_text=NO_MODEL)).to_have_count(0)
    choose_dataset(page, fairness, modelled)
    # the settings of the dataset are built anew: no group of the dataset before is listed
    expect(fairness.get_by_text("Protected: 1")).to_have_count(0, timeout=WAIT)
    add_group_and_show_metrics(fairness)
    expect(drawn(fairness).first).to_be_visible(timeout=WAIT)
    expect(fairness.locator(".v-tab", has_text="Diagnose").first).not_to_have_class(SHUT)

    logged = kernel_log(voila_server)[log_before:]
    assert "Traceback" not in logged and "Error" not in logged, logged
