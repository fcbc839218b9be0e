"""A user's road: a suite over a real model, a registered result, its report opened offline."""
import html
import json
import re
import uuid

import numpy as np
import pandas as pd
import pytest

import tarsic
import vistrel
from tarsic.exceptions import EmptyDataset, EmptyModel
from tarsic.models import KvElasticNet
from tarsic.utils.constants import NUMERICAL
from tarsic.utils.results import ValidationResult


class SmallDataset:
    """The dataset members the models and the suite read."""

    name = "small"
    task_type = "Regression"
    feature_names = ["x1", "x2"]
    feature_types = [NUMERICAL, NUMERICAL]

    def __init__(self):
        rng = np.random.default_rng(0)
        self.train_x = rng.normal(size=(80, 2))
        self.train_y = self.train_x @ np.array([1.5, -0.5]) + rng.normal(scale=0.1, size=80)


@pytest.fixture
def setup():
    ds = SmallDataset()
    model = KvElasticNet(alpha=0.01).fit(ds.train_x, ds.train_y)
    return ds, model


def a_result(model):
    bar = vistrel.barplot(x=["x1", "x2"], y=[1.5, -0.5], orient="vertical")
    bar.set_title("Coefficients of </script><b>x")
    table = pd.DataFrame({"Feature": ["x1", "x2"], "Coefficient": [1.5, -0.5]})
    return ValidationResult("interpret_coef", data="small", model=type(model).__name__,
                            inputs={"features": None}, value={"x1": 1.5, "x2": -0.5}, table=table,
                            options=bar.render())


def test_suite_over_a_real_model(setup):
    ds, model = setup
    ts = tarsic.TestSuite(dataset=ds, model=model, name="e2e-" + uuid.uuid4().hex[:6])
    assert ts.get_dataset() is ds and ts.get_model() is model
    # the interpretation engine asks the model for its interpreter, a linear one here
    coef = ts.interpret_coef()
    assert coef.key == "interpret_glm_coef" and list(coef.value["Name"]) == ["X0", "X1"]
    np.testing.assert_allclose(coef.value["Coefficients"], model.coef_)
    ts.set_model(None)
    with pytest.raises(EmptyModel, match="^Model cannot be empty. Set the model using set_model or load registered model using load_model.$"):
        ts.interpret_coef()
    with pytest.raises(EmptyDataset, match="^Dataset cannot be empty. Set the dataset using set_dataset or load registered dataset using load_dataset.$"):
        tarsic.TestSuite(model=model, name=ts.experiment_name).explain_lime()


def test_register_reload_delete_round_trip(setup):
    ds, model = setup
    ts = tarsic.TestSuite(dataset=ds, model=model, name="e2e-" + uuid.uuid4().hex[:6])
    original = a_result(model)
    ts.register("coef", original, tags={"model": "KvElasticNet"})
    loaded = ts.load_registered_test("coef")
    assert (loaded["key"], loaded["data"], loaded["model"]) == (original.key, original.data, original.model)
    assert loaded["inputs"] == original.inputs and loaded["value"] == original.value
    assert json.dumps(loaded["options"], sort_keys=True) == json.dumps(original.options, sort_keys=True)
    pd.testing.assert_frame_equal(loaded["table"], original.table.set_axis(["0", "1"]))
    ts.delete_registed_test("coef")
    assert ts.load_registered_test("coef") is None and ts.list_registered_tests().empty


PROBE = r"""<pre id="probe"></pre><script>
setTimeout(function () {
  var out = {errors: window.__errors, charts: 0, painted: 0, bold: document.querySelectorAll("b").length};
  document.querySelectorAll(".vistrel-chart").forEach(function (el) {
    out.charts += 1;
    if (el.querySelectorAll("canvas").length) out.painted += 1;
  });
  document.getElementById("probe").textContent = JSON.stringify(out);
}, 1500);
</script>"""
CATCH = ('<script>window.__errors=[];window.addEventListener("error",function(e){'
         'window.__errors.push(String(e.message));});</script>')
OFFLINE = ["--host-resolver-rules=MAP * ~NOTFOUND", "--proxy-server=127.0.0.1:9", "--proxy-bypass-list=<-loopback>"]


@pytest.mark.browser
def test_exported_report_opens_offline(setup, tmp_path):
    from vistrel.render import save

    try:
        save.find_browser()
    except RuntimeError:
        pytest.skip("no Chromium")
    ds, model = setup
    ts = tarsic.TestSuite(dataset=ds, model=model, name="e2e-" + uuid.uuid4().hex[:6])
    ts.register("coef", a_result(model))
    ts.register("coef-again", a_result(model))
    path = tmp_path / "report.html"
    ts.export_report(str(path))
    page = path.read_text(encoding="utf-8")
    end = page.rindex("</body>")  # the scripts in the head mention the tag too
    page = page.replace("<head>", "<head>" + CATCH, 1)
    page = page[:end + len(CATCH)] + PROBE + page[end + len(CATCH):]
    dom = save.run_browser(page, (900, 1600), "dom", extra=OFFLINE)
    found = re.search(r'<pre id="probe">(.*?)</pre>', dom, re.S)
    assert found and found.group(1), "the page did not run"
    out = json.loads(html.unescape(found.group(1)))
    assert out["errors"] == [] and out["charts"] == 2 and out["painted"] == 2
    # the hostile chart title did not become markup: only the labels' own <b> remain
    assert out["bold"] == 2 * 3


def test_suite_on_a_demo_dataset(tmp_path):
    ds = tarsic.DataSet()
    ds.load("BikeSharing")
    ds.set_random_split()
    X, y, w = ds.get_X_y_data(dataset="train")
    model = KvElasticNet(alpha=0.1).fit(X, y)
    ts = tarsic.TestSuite(dataset=ds, model=model, name="e2e-demo-" + uuid.uuid4().hex[:6])
    assert ts.get_dataset() is ds and ts.get_model() is model
    accuracy = ts.diagnose_accuracy_table()
    assert list(accuracy.table.index) == ["train", "test", "gap"]
    assert list(accuracy.table.columns) == ["MSE", "MAE", "R2"]
    assert accuracy.value["MSE"]["gap"] == pytest.approx(accuracy.value["MSE"]["test"] - accuracy.value["MSE"]["train"])
    result = a_result(model)
    ts.register("demo", result)
    assert list(ts.list_registered_tests()["Name"]) == ["demo"]
    ts.export_report(str(tmp_path / "demo.html"))
    assert "Coefficients of" in (tmp_path / "demo.html").read_text(encoding="utf-8")
