"""The drift gauge and the explainability helper are in place for the panels: importable, keeping
what they are built with, and every chart method not built yet says so by its name."""
import pytest

from tarsic.dashboard.utils import DriftGauge, Explainability
from tarsic.dashboard.utils import drift_gauge


def test_drift_gauge_keeps_its_suite_and_checks_its_record_first():
    gauge = DriftGauge("suite")
    assert gauge.ts == "suite"
    with pytest.raises(TypeError, match="data_info"):
        gauge.drift_gauge(["not", "a", "dict"])
    # the click callback needs the record the gauge hands the chart
    with pytest.raises(KeyError, match="options"):
        drift_gauge.plot_drift_gauge({"selected": "a"}, {})


@pytest.mark.parametrize("method, kwargs", [
    ("explain_overall_fi", {"link_id": "x"}),
    ("explain_gloabl_effect", {"default_feature": "a", "chart_id": None}),
    ("interpret_overall_fi", {"link_id": "x"}),
    ("interpret_global_effect", {"chart_id": None, "defalut_feature": "a"}),
    ("explain_local_lime", {}),
    ("explain_local_shap", {}),
    ("interpret_pointwise_fi", {}),
    ("interpret_pointwise_ei", {}),
])
def test_explainability_keeps_its_suite_and_refuses_a_list_as_figsize(method, kwargs):
    class Suite:
        def __getattr__(self, name):
            pytest.fail(f"the suite was asked for {name}")

    helper = Explainability(Suite(), model_name="KvXGBRegressor")
    assert helper.model_name == "KvXGBRegressor"
    with pytest.raises(TypeError, match="figsize"):
        getattr(helper, method)(figsize=[400, 400], **kwargs)
