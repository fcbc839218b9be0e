"""The eight requests through a real suite: routed, drawn, registered, reloaded, and every
"data_info" run through the drift test as the drift gauge runs it."""
import uuid

import numpy as np
import pytest

import tarsic
from tarsic.models import KvXGBClassifier, KvXGBRegressor

PANEL_LEVEL = 0.1

REQUESTS = [
    ("diagnose_accuracy_table", {}),
    ("diagnose_segment_accuracy", {}),
    ("diagnose_segment_accuracy", {"features": "x1", "method": "quantile", "bins": 5}),
    ("diagnose_slicing_overfit", {"features": ("x1", "cat")}),
    ("diagnose_slicing_reliability", {"features": "x2", "alpha": 1 - 0.9}),
    ("diagnose_segment_robustness", {"features": (("x1",), ("x2",)), "perturb_features": "All Features"}),
    ("diagnose_robustness", {"perturb_features": "All Features", "threshold": float("0.2"),
                             "noise_levels": tuple(PANEL_LEVEL * k for k in range(1, 5))}),
    ("diagnose_robustness", {"noise_levels": (0, 0, 0, 0), "n_repeats": 2}),
    ("diagnose_reliability", {"alpha": 1 - 0.9, "width_threshold": float("0.3")}),
    ("diagnose_resilience", {}),
    ("diagnose_resilience", {"method": "worst-cluster", "alphas": (float("0.3"),), "n_clusters": 5}),
]


def infos(result):
    """The "data_info" records a result carries."""
    value = result.value
    if result.key == "diagnose_reliability":
        return [value["data_info"]]
    if result.key in ("diagnose_robustness", "diagnose_resilience"):
        return [entry["data_info"] for entry in value.values()]
    return []


@pytest.fixture(scope="module")
def suite(reg):
    ds, model = reg
    return tarsic.TestSuite(dataset=ds, model=model, name="engines-" + uuid.uuid4().hex[:6])


@pytest.mark.parametrize("request_name, kwargs", REQUESTS)
def test_request_runs_draws_registers_and_reloads(suite, request_name, kwargs):
    result = getattr(suite, request_name)(**kwargs)
    assert result.key == request_name
    assert result.plot(popup=False) is not None
    if request_name == "diagnose_robustness":
        assert next(iter(result.value)) == float(kwargs["noise_levels"][0])
        assert "data_info" in next(iter(result.value.values()))
    if request_name == "diagnose_resilience" and "alphas" not in kwargs:
        assert float("0.3") in result.value
    name = "r" + uuid.uuid4().hex[:8]
    suite.register(name, result)
    assert name in list(suite.list_registered_tests()["Name"])
    back = suite.load_registered_test(name)
    assert back["key"] == request_name and back["inputs"].keys() == result.inputs.keys()
    for info in infos(result):
        assert sorted(info) == ["dataset1", "dataset2", "name1", "name2", "sample_idx1", "sample_idx2"]
        drift = suite.get_dataset().data_drift_test(**info)
        assert drift.key == "data_drift_test" and len(drift.value["Distance_Scores"])


def test_the_engine_sends_fresh_copies(suite):
    features = [("x1",)]
    suite.diagnose_segment_accuracy(features=features)
    assert features == [("x1",)]


@pytest.mark.slow
@pytest.mark.parametrize("demo, model_cls, metric", [("SimuCredit", KvXGBClassifier, "AUC"),
                                                     ("BikeSharing", KvXGBRegressor, "MSE")])
def test_demo_tables_with_a_zoo_model(demo, model_cls, metric):
    ds = tarsic.DataSet()
    ds.load(demo)
    ds.set_random_split()
    X, y, _ = ds.get_X_y_data(dataset="train")
    model = model_cls(n_estimators=50, max_depth=3)
    model.fit(X, y)
    ts = tarsic.TestSuite(dataset=ds, model=model, name="demo-" + uuid.uuid4().hex[:6])
    for request_name, kwargs in REQUESTS:
        kwargs = {k: v for k, v in kwargs.items() if k != "features"}
        result = getattr(ts, request_name)(**kwargs)
        assert result.plot(popup=False) is not None
        for info in infos(result):
            ts.get_dataset().data_drift_test(**info)
    table = ts.diagnose_accuracy_table().table
    assert metric in table.columns
