"""The four fairness results through the suite: they plot, register and load back whole."""
import pytest

SEX = {"sex": {"feature": "sex", "protected": 1, "reference": 2}}

RUNS = {
    "diagnose_fairness": {},
    "diagnose_segment_fairness": {"features": "x2"},
    "diagnose_rethreshold_for_parity": {"proba_cutoff": 3},
    "diagnose_rebin_for_parity": {"binning_features": "x1"},
}


@pytest.mark.parametrize("request_name", list(RUNS))
def test_results_plot_register_and_reload(clf, suite, request_name):
    ts = suite(*clf)
    result = getattr(ts, request_name)(group_config=SEX, **RUNS[request_name])
    assert result.key == request_name
    names = result.get_figure_names()
    assert names and result.plot(name=names[0]) is not None
    ts.register(request_name, result)
    loaded = ts.load_registered_test(request_name)
    shown = loaded["inputs"]["group_config"]
    if request_name == "diagnose_segment_fairness":  # the copy shows the group's threshold
        assert shown["sex"].pop("Threshold") == pytest.approx(result.inputs["group_config"]["sex"]["Threshold"])
    assert loaded["key"] == request_name and shown == SEX
    assert set(loaded["options"]) == set(result.options)
