"""The drift gauge: the per-feature distances of a worst sample from its base sample as bars,
a click on a bar drawing that feature's densities into the linked area."""
import numpy as np
import pandas as pd
import pytest

import vistrel
from tarsic.dashboard.utils import DriftGauge, drift_gauge
from tarsic.utils.results import ValidationResult
from vistrel.render.local_server.utils import dispatch_event, get_resource


class Dataset:
    """Answers data_drift_test with `n` features, largest distance first, and records each call."""

    def __init__(self, n=12, fail=None):
        self.features = [f"f{i}" for i in range(n)]
        self.calls = []
        self.fail = fail

    def data_drift_test(self, **kwargs):
        self.calls.append(dict(kwargs, errors=np.geterr()))
        if self.fail:
            raise self.fail
        density = {f: vistrel.lineplot(x=[0.0, 1.0], y=[1.0, 2.0]).render() for f in self.features}
        scores = {f: np.float64(len(self.features) - i) / 10 for i, f in enumerate(self.features)}
        return ValidationResult(key="data_drift_test", value={"Distance_Scores": scores},
                                options={"summary": {"chart_id": "s"}, "density": density})


class Suite:
    def __init__(self, dataset):
        self.dataset = dataset

    def get_dataset(self):
        return self.dataset


def gauge_of(n=12, fail=None):
    return DriftGauge(Suite(Dataset(n, fail)))


RECORD_INFO = {"dataset1": "test", "dataset2": "test", "sample_idx1": [0, 1], "sample_idx2": [2, 3],
               "name1": "Unreliable", "name2": "Reliable"}


class Sub(dict):
    pass


@pytest.mark.parametrize("kwargs, name", [
    ({"data_info": ["dataset1"]}, "data_info"),
    ({"data_info": Sub(dataset1="test")}, "data_info"),
    ({"data_info": {}, "distance_metric": 1}, "distance_metric"),
    ({"data_info": {}, "figsize": [8, 6]}, "figsize"),
    ({"data_info": {}, "link_id": 5}, "link_id"),
    ({"data_info": {}, "additional_info": Sub()}, "additional_info"),
])
def test_arguments_of_the_wrong_type_are_refused_before_any_work(kwargs, name):
    gauge = gauge_of()
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        gauge.drift_gauge(**kwargs)
    assert gauge.ts.dataset.calls == [] and not hasattr(gauge, "options_all")


def test_bars_of_the_first_ten_features_with_the_first_in_orange():
    gauge = gauge_of(12)
    info = dict(RECORD_INFO)
    record = {"figsize": ("100%", 300), "link_id": "L1"}
    out = gauge.drift_gauge(info, distance_metric="KS", figsize=(4.5, 3.2, 99), link_id="L1", additional_info=record)
    call = gauge.ts.dataset.calls[0]
    # the record's entries pass as keywords, the two names replaced on a copy
    assert {k: call[k] for k in info} == dict(RECORD_INFO, name1="Worst", name2="Base")
    assert call["distance_metric"] == "KS" and info == RECORD_INFO
    assert out.key == "" and out.table is None and out.inputs is None
    features = [f"f{i}" for i in range(12)]
    assert out.value["features"] == features
    assert out.value["value"] == pytest.approx([(12 - i) / 10 for i in range(12)])
    chart = out.options
    assert chart["xAxis"][0]["data"] == features[:10]
    assert [d["value"] for d in chart["series"][0]["data"]] == pytest.approx([(12 - i) / 10 for i in range(10)])
    assert [d["itemStyle"].get("color") for d in chart["series"][0]["data"]] == ["#ff7f0e"] + [None] * 9
    assert chart["title"]["text"] == "KS (Worst vs. Base)" and chart["yAxis"][0]["name"] == "KS"
    assert chart["xAxis"][0]["axisLabel"]["rotate"] == 90
    assert chart["figsize"] == {"width": 450, "height": 320}
    assert chart["series"][0]["tooltip"]["precision"] == 4
    assert chart["event"]["type_"] == "click" and chart["event"]["link_id"] == "L1"
    # the event record carries the drift test's own charts, which the gauge keeps
    assert record["options"] is gauge.options_all
    assert set(gauge.options_all["density"]) == set(features)


def test_fewer_than_ten_features_are_all_drawn():
    out = gauge_of(3).drift_gauge({"dataset1": "test"}, link_id="L", additional_info={"figsize": (400, 300), "link_id": "L"})
    assert out.options["xAxis"][0]["data"] == ["f0", "f1", "f2"]
    assert out.options["figsize"] == {"width": 800, "height": 600}


def test_numpy_error_settings_hold_only_inside_the_gauge_and_its_click():
    gauge = gauge_of(3)
    before = np.seterr(divide="warn", invalid="warn")
    try:
        out = gauge.drift_gauge({"dataset1": "test"}, link_id="L", additional_info={"figsize": (400, 300), "link_id": "L"})
        assert gauge.ts.dataset.calls[0]["errors"]["divide"] == "ignore"
        assert gauge.ts.dataset.calls[0]["errors"]["invalid"] == "ignore"
        assert np.geterr()["divide"] == "warn" and np.geterr()["invalid"] == "warn"
        dispatch_event(out.options["event"]["event_id"], {"selected": "f1"})
        assert np.geterr()["divide"] == "warn" and np.geterr()["invalid"] == "warn"
    finally:
        np.seterr(**before)


def test_a_click_draws_the_feature_densities_and_changes_the_kept_chart():
    gauge = gauge_of(12)
    record = {"figsize": ("100%", 350), "link_id": "L2"}
    out = gauge.drift_gauge(dict(RECORD_INFO), link_id="L2", additional_info=record, figsize=(5, 3.5))
    event_id = out.options["event"]["event_id"]
    assert get_resource(event_id) == {}
    html = dispatch_event(event_id, {"selected": "f11"})  # a feature beyond the ten bars is still known
    chart = gauge.options_all["density"]["f11"]
    assert chart["chart_id"] in html
    assert chart["legend"]["data"] == ["Worst", "Base"]
    assert chart["figsize"] == {"width": "100%", "height": 350}
    assert (chart["link_id"], chart["auto_size"]) == ("L2", False)
    dispatch_event(event_id, {"selected": "f3"})
    assert get_resource(event_id)["selected"] == "f3"
    assert gauge.options_all["density"]["f3"]["link_id"] == "L2"
    assert gauge.options_all["density"]["f11"]["link_id"] == "L2"
    assert "link_id" not in gauge.options_all["density"]["f4"]
    with pytest.raises(KeyError):
        dispatch_event(event_id, {"selected": "no-such-feature"})


def test_the_callback_reads_everything_from_its_two_arguments():
    chart = vistrel.lineplot(x=[0.0, 1.0], y=[1.0, 2.0]).render()
    html = drift_gauge.plot_drift_gauge({"selected": "a"}, {"options": {"density": {"a": chart}},
                                                           "figsize": (300, 200), "link_id": "box"})
    assert chart["chart_id"] in html and chart["figsize"] == {"width": 300, "height": 200}


@pytest.mark.parametrize("info, fail, error", [
    ({"dataset1": "test", "distance_metric": "PSI"}, None, TypeError),
    ({"dataset1": "test"}, ValueError("no such split"), ValueError),
])
def test_a_failed_drift_test_keeps_the_previous_charts(info, fail, error):
    gauge = gauge_of(3)
    gauge.drift_gauge({"dataset1": "test"}, link_id="L", additional_info={"figsize": (400, 300), "link_id": "L"})
    kept = gauge.options_all
    gauge.ts.dataset.fail = fail
    with pytest.raises(error):
        gauge.drift_gauge(info, link_id="M", additional_info={"figsize": (400, 300), "link_id": "M"})
    assert gauge.options_all is kept


def test_without_an_event_record_a_click_still_draws_at_the_gauge_size():
    gauge = gauge_of(3)
    out = gauge.drift_gauge({"dataset1": "test"}, figsize=(4, 3), link_id="L")
    dispatch_event(out.options["event"]["event_id"], {"selected": "f2"})
    assert gauge.options_all["density"]["f2"]["figsize"] == {"width": 400, "height": 300}


def test_on_a_real_dataset_the_bars_are_the_drift_test_distances_and_every_bar_is_clickable():
    rng = np.random.RandomState(0)
    frame = pd.DataFrame({"a": rng.normal(size=400), "b": rng.uniform(size=400), "c": rng.choice(["x", "y"], 400),
                          "y": rng.normal(size=400)})
    from tarsic.data.studio_data_set import StudioDataSet
    ds = StudioDataSet()
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_task_type("Regression")
    ds.set_feature_type("c", "categorical")
    ds.set_random_split()
    info = {"dataset1": "test", "dataset2": "test", "sample_idx1": list(range(20)), "sample_idx2": list(range(20, 80)),
            "name1": "Worst", "name2": "Base"}
    direct = ds.data_drift_test(distance_metric="PSI", **info)
    gauge = DriftGauge(Suite(ds))
    out = gauge.drift_gauge(dict(info), link_id="L", additional_info={"figsize": (400, 300), "link_id": "L"})
    scores = direct.value["Distance_Scores"]
    assert out.value["features"] == list(scores)
    assert out.value["value"] == pytest.approx(list(scores.values()))
    for name in out.options["xAxis"][0]["data"]:
        assert dispatch_event(out.options["event"]["event_id"], {"selected": name})
