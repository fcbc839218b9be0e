"""The six requests through the suite on demo tables with a zoo model: defaults, the panel's
arguments, the documented ground truth, charts the panel restyles, registered and reloaded."""
import json
import uuid

import numpy as np
import pytest

from tarsic.data.studio_data_set import StudioDataSet
from tarsic.models import KvXGBClassifier, KvXGBRegressor
from tarsic.testsuite.studio_test_suite import StudioTestSuite

pytestmark = pytest.mark.slow


def suite(table, model_class):
    ds = StudioDataSet()
    ds.load(table)
    ds.set_random_split(random_state=0)
    X, y, _ = ds.get_X_y_data("train")
    model = model_class(name="xgb", n_estimators=60, max_depth=4, n_jobs=2, random_state=0).fit(X, y)
    return StudioTestSuite(dataset=ds, model=model, name="explain-" + uuid.uuid4().hex[:8])


@pytest.fixture(scope="module")
def bikes():
    return suite("BikeSharing", KvXGBRegressor)


@pytest.fixture(scope="module")
def credit():
    return suite("TaiwanCredit", KvXGBClassifier)


def restyle_importance(options):
    """What the insight panel does to an importance chart."""
    options["series"][0]["data"][-1]["itemStyle"]["color"] = "#ff7f0e"
    options["grid"]["left"] = "5%"
    options["figsize"] = {"width": 400, "height": 400}


def restyle_dependence(options, area):
    options.update(figsize={"width": 400, "height": 300}, auto_size=False, link_id=area, chart_id=area)


def registered_round_trip(ts, result):
    name = result.key + "-" + uuid.uuid4().hex[:6]
    ts.register(name, result)
    loaded = ts.load_registered_test(name)
    assert loaded["key"] == result.key and loaded["inputs"] == json.loads(json.dumps(result.inputs))
    return loaded


def test_regression_demo_through_the_suite(bikes):
    ts = bikes
    fi = ts.explain_perm_importance(dataset="test")
    ranked = list(fi.table.sort_values("Importance", ascending=False)["Name"])
    assert ranked[0] == "hr" and set(ranked[1:4]) & {"temp", "workingday"}
    restyle_importance(fi.options)
    assert "#ff7f0e" in fi.plot().data
    loaded = registered_round_trip(ts, fi)
    assert loaded["value"]["Name"] == list(fi.value["Name"])

    pdp = ts.explain_pdp(features="temp", dataset="test")
    peak = pdp.value["Value"][np.argmax(pdp.value["Effect"])]
    assert 0.4 < peak < 0.8  # an inverted U, not a straight line
    restyle_dependence(pdp.options, "area-1")
    assert "area-1" in pdp.plot().data
    registered_round_trip(ts, pdp)

    ale = ts.explain_ale(features="temp")
    assert 0.4 < ale.value["Value"][np.argmax(ale.value["Effect"])] < 0.8
    registered_round_trip(ts, ale)

    h = ts.explain_hstatistic(features=("hr", "workingday", "temp", "hum"), sample_size=1000)
    assert h.value["Name"][0] in ("hr & workingday", "temp & hum")
    registered_round_trip(ts, h)

    lime = ts.explain_lime(dataset="test", sample_index=5)
    shap = ts.explain_shap(dataset="test", sample_index=5, baseline_sample_size=100)
    for local in (lime, shap):
        local.options["grid"]["left"] = "5%"
        assert local.plot().data
        registered_round_trip(ts, local)
    X = ts.get_dataset().get_X_y_data("test")[0]
    np.testing.assert_array_equal(shap.value["Value"], X[5])


def test_classification_demo_through_the_suite(credit):
    ts = credit
    fi = ts.explain_perm_importance(dataset="test", n_repeats=3)
    assert fi.table.sort_values("Importance")["Name"].iloc[-1] == "PAY_1"
    pdp = ts.explain_pdp(features="PAY_1", dataset="test")
    effect = pdp.value["Effect"]
    assert effect.min() >= 0 and effect.max() <= 1 and effect[-1] > effect[0] + 0.2  # the step above 1
    assert pdp.options["yAxis"][0]["name"] == "Predicted Probability"
    shap = ts.explain_shap(dataset="test", sample_index=0, baseline_sample_size=50)
    assert abs(shap.value["Effect"].sum()) <= 1  # shares of a probability
    lime = ts.explain_lime(dataset="test", sample_index=0)
    assert np.count_nonzero(lime.value["Coefficient"]) == 10
    for result in (fi, pdp, shap, lime):
        registered_round_trip(ts, result)
