"""The model test panel: its settings, its tabs' exact calls with a recording suite, the drift
gauges and their clicks, registration, and the main road on real registered models."""
import types

import numpy as np
import pandas as pd
import pytest

import vistrel
from tarsic.dashboard.panels import check_panel
from tarsic.dashboard.panels.check_panel import ModelCheckPanel
from tarsic.utils.constants import CLASSIFICATION_METRICS, REGRESSION_METRICS
from tarsic.utils.results import ValidationResult
from vistrel.render.local_server.utils import dispatch_event


FEATURES = [f"f{i}" for i in range(12)]


def segment(mark):
    """A segment record told apart by its worst sample."""
    return {"dataset1": "test", "dataset2": "test", "sample_idx1": [mark], "sample_idx2": [100, 101],
            "name1": "Unreliable", "name2": "Reliable"}


class Dataset:
    """The suite's dataset: a drift test over twelve features, recording the segments it gets."""

    def __init__(self):
        self.segments = []
        self.fail = None

    def data_drift_test(self, **kwargs):
        if self.fail:
            raise self.fail
        self.segments.append(kwargs)
        density = {f: vistrel.lineplot(x=[0.0, 1.0], y=[1.0, 2.0]).render() for f in FEATURES}
        return ValidationResult(key="data_drift_test", value={"Distance_Scores": {f: 1.0 / (i + 1) for i, f in
                                                                                  enumerate(FEATURES)}},
                                options={"summary": {}, "density": density})


def chart():
    return vistrel.barplot(x=["a", "b"], y=[1.0, 2.0]).render()


class Suite:
    """Records every call of the tests the tabs run and answers with results of their shape."""

    def __init__(self):
        self.calls = []
        self.dataset = Dataset()
        self.fail = None

    def get_dataset(self):
        return self.dataset

    def _record(self, name, kwargs):
        self.calls.append((name, kwargs))
        if self.fail:
            raise self.fail

    def diagnose_accuracy_table(self, **kwargs):
        self._record("accuracy", kwargs)
        table = pd.DataFrame({"MSE": [1.23456789, 2.0], "MAE": [0.1234567, 0.5]}, index=["train", "test"])
        return ValidationResult(key="diagnose_accuracy_table", table=table)

    def diagnose_residual_analysis(self, **kwargs):
        self._record("residual", kwargs)
        return ValidationResult(key="diagnose_residual", inputs=dict(kwargs), value={"r": 1}, options=chart())

    def diagnose_robustness(self, **kwargs):
        self._record("robustness", kwargs)
        value = {}
        for i, level in enumerate(kwargs["noise_levels"]):
            value.setdefault(level, {"score": [1.0], "mean": 1.0, "std": 0.0, "data_info": segment(i)})
        return ValidationResult(key="diagnose_robustness", inputs=dict(kwargs), value=value,
                                table=pd.DataFrame({"Noise Level": [0.0]}), options=chart())

    def diagnose_resilience(self, **kwargs):
        self._record("resilience", kwargs)
        value = {float(f"0.{k}"): {"score": 1.0, "data_info": segment(k)} for k in range(1, 10)}
        return ValidationResult(key="diagnose_resilience", inputs=dict(kwargs), value=value, options=chart())

    def diagnose_reliability(self, **kwargs):
        self._record("reliability", kwargs)
        return ValidationResult(key="diagnose_reliability", inputs=dict(kwargs),
                                value={"interval": {}, "data_info": segment(99)},
                                table=pd.DataFrame({"Avg.Width": [1.0]}), options=chart())


class Drawn:
    """The charting package with its drawing recorded."""

    def __init__(self):
        self.plotted = []
        self.frames = []
        self.render = vistrel.render

    def vistrel_plot(self, option):
        self.plotted.append(option)

    def Figure(self, chart_id=None, figsize=None):
        frames = self.frames
        return types.SimpleNamespace(show=lambda: frames.append((chart_id, figsize)))


@pytest.fixture
def panel(monkeypatch, FakeExperiment):
    """A panel without datasets given a recording suite; the drawing is recorded."""
    drawn = Drawn()
    monkeypatch.setattr(check_panel, "mc", drawn)
    p = ModelCheckPanel(FakeExperiment())
    p.ts = Suite()
    p.drawn = drawn
    return p


def calls(p, name):
    return [kw for n, kw in p.ts.calls if n == name]


@pytest.mark.parametrize("task, metrics, disabled", [
    ("Regression", REGRESSION_METRICS, False),
    ("Classification", CLASSIFICATION_METRICS, True),
    ("Ranking", REGRESSION_METRICS, False),
])
def test_default_settings_follow_the_task_type(task, metrics, disabled, FakeExperiment):
    p = ModelCheckPanel(FakeExperiment(task_type=task))
    table = p.param_dict
    assert list(table) == ["performance", "reliability", "robustness", "resilience"]
    assert [list(rows) for rows in table.values()] == [
        ["metric", "residual_feature"], ["alpha", "threshold"],
        ["perturb_features", "perturb_method", "noise_levels", "threshold", "metric", "random_state"],
        ["method", "alpha", "metric"]]
    for tab in ("performance", "robustness", "resilience"):
        assert table[tab]["metric"]["info"] == metrics and table[tab]["metric"]["default"] == metrics[0]
    assert table["reliability"]["alpha"]["disabled"] is disabled
    assert table["performance"]["residual_feature"]["info"] == ["y", "a", "b"]
    assert table["performance"]["residual_feature"]["default"] == "y"
    assert table["robustness"]["perturb_features"]["info"] == ["All Features", "a", "b"]
    rows = {(tab, key): row for tab, r in table.items() for key, row in r.items()}
    numbers = {("reliability", "alpha"): ("Expected Coverage", "0.9", float, {"step": 0.1, "min": 0, "max": 1}),
               ("reliability", "threshold"): ("Worst Ratio", "0.1", float, {"step": 0.1, "min": 0, "max": 1}),
               ("robustness", "noise_levels"): ("Noise Level", "0.1", float, {"step": 0.1, "min": 0, "max": 10}),
               ("robustness", "threshold"): ("Worst Ratio", "0.1", float, {"step": 0.1, "min": 0, "max": 1}),
               ("robustness", "random_state"): ("Random State", "0", int, {"step": 1, "min": 0, "max": 10000})}
    for key, (label, default, kind, info) in numbers.items():
        assert (rows[key]["label"], rows[key]["default"], rows[key]["type"], rows[key]["info"]) == (label, default, kind, info)
    ratio = table["resilience"]["alpha"]
    assert (ratio["label"], ratio["type"], ratio["default"]) == ("Worst Ratio", str, "0.1")
    assert ratio["info"] == ["0.1", "0.2", "0.3", "0.4", "0.5", "0.6", "0.7", "0.8", "0.9"]
    assert table["robustness"]["perturb_method"]["info"] == ["normal", "quantile"]
    assert table["robustness"]["perturb_method"]["default"] == "quantile"
    assert table["resilience"]["method"]["info"] == ["worst-sample", "worst-cluster", "outer-sample", "hard-sample"]
    # current values ready for the tabs
    assert table["robustness"]["noise_levels"]["output"] == 0.1 and table["robustness"]["random_state"]["output"] == 0


def test_construction_builds_the_tabs_and_areas_and_runs_nothing(FakeExperiment):
    p = ModelCheckPanel(FakeExperiment())
    assert list(p.switch_dict) == ["performance", "reliability", "robustness", "resilience"]
    entries = [(e["display_name"], e["icon"], e["output_area"], e["latest_result"]) for e in p.switch_dict.values()]
    assert entries == [("Performance", "mdi-chart-bar", [], None), ("Reliability", "mdi-sticker-check-outline", [], None),
                       ("Robustness", "mdi-clipboard-list-outline", [], None),
                       ("Resilience", "mdi-file-search-outline", [], None)]
    assert p.switch_dict["robustness"]["update_func"] == p._update_robustness
    assert list(p.switch_dict["performance"]) == ["display_name", "panel_func", "update_func", "icon", "output_area",
                                                  "latest_result"]
    for name in ["performance_output", "reliability_output", "reliability_output2", "reliability_output3",
                 "robustness_output", "robustness_output2", "robustness_output3", "resilience_output",
                 "resilience_output2", "resilience_output3"]:
        assert getattr(p, name).outputs == ()
    assert (p.reliability_event_id, p.robustness_event_id, p.resilience_event_id) == (None, None, None)
    assert not hasattr(p, "ts") and not hasattr(p, "target_model")
    assert (p.target_model_select.label, p.target_model_select.items, p.target_model_select.v_model) == (
        "Select Model", [], None)
    assert p.data_select.v_model is None and p.overflow_y == "visible"


class SubDict(dict):
    pass


@pytest.mark.parametrize("bad", [SubDict(), [], "table"])
def test_a_settings_table_must_be_a_plain_dict(bad, FakeExperiment):
    with pytest.raises(TypeError, match="Argument 'param_dict' has incorrect type"):
        ModelCheckPanel(FakeExperiment(), param_dict=bad)


def test_a_caller_table_is_used_whole(FakeExperiment):
    exp = FakeExperiment()
    table = {"performance": {"residual_feature": {"default": "a", "type": str, "info": ["a"], "label": "X"}}}
    p = ModelCheckPanel(exp, param_dict=table)
    assert p.param_dict is table and exp.info_calls == 0 and list(table["performance"]) == ["residual_feature"]


class StartData:
    """A processed dataset the panel starts on, unlike the experiment's own."""
    data = pd.DataFrame({"p": [1.0]})
    task_type = "Regression"
    feature_names = ["p", "q"]
    target_feature_name = "t"

    def get_data_list(self):
        return ["main", "train", "test"]


def test_the_default_table_follows_the_dataset_the_panel_starts_on(monkeypatch, FakeExperiment):
    from tarsic.dashboard.panels.base import BasePanel
    monkeypatch.setattr(BasePanel, "get_dataset_select", lambda self, splitted=False: setattr(self, "ds", StartData()))
    monkeypatch.setattr(BasePanel, "get_model_select", lambda self, relate_data, multiple_select=True: None)
    exp = FakeExperiment(task_type="Classification")  # the experiment's own dataset: another task, other features
    p = ModelCheckPanel(exp)
    assert exp.info_calls == 0 and p.data_select.v_model == "test"
    assert p.param_dict["robustness"]["metric"]["info"] == REGRESSION_METRICS
    assert p.param_dict["robustness"]["perturb_features"]["info"] == ["All Features", "p", "q"]
    assert p.param_dict["reliability"]["alpha"]["disabled"] is False
    assert p.param_dict["performance"]["residual_feature"]["info"] == ["t", "p", "q"]


@pytest.mark.parametrize("setting, levels", [
    ("0.1", (0.1, 0.2, 0.3, 0.4)), (0.1, (0.1, 0.2, 0.3, 0.4)), (0.3, (0.3, 0.6, 0.9, 1.2)),
    (0.05, (0.05, 0.1, 0.15, 0.2)), (10, (10.0, 20.0, 30.0, 40.0)),
])
def test_robustness_passes_four_decimal_noise_levels(panel, setting, levels):
    panel.param_dict["robustness"]["noise_levels"]["output"] = setting
    panel._update_robustness()
    (kw,) = calls(panel, "robustness")
    assert list(kw) == ["dataset", "threshold", "perturb_features", "perturb_method", "noise_levels", "metric",
                        "random_state"]
    assert kw["noise_levels"] == levels and type(kw["noise_levels"]) is tuple
    assert (kw["dataset"], kw["perturb_features"], kw["perturb_method"], kw["metric"], kw["random_state"]) == (
        None, "All Features", "quantile", "MSE", 0)
    # the gauge shows the entry of the first level
    assert panel.ts.dataset.segments[0]["sample_idx1"] == [0]


@pytest.mark.parametrize("coverage, alpha", [("0.9", 0.1), (0.9, 0.1), (0.95, 0.05), (0.999, 0.001)])
def test_reliability_passes_one_minus_the_coverage_in_decimals(panel, coverage, alpha):
    panel.data_select.v_model = "train"
    panel.param_dict["reliability"]["alpha"]["output"] = coverage
    panel.param_dict["reliability"]["threshold"]["output"] = 0.25
    panel._update_reliability()
    (kw,) = calls(panel, "reliability")
    assert kw == {"train_dataset": "train", "test_dataset": "train", "width_threshold": 0.25, "alpha": alpha}
    assert list(kw) == ["train_dataset", "test_dataset", "width_threshold", "alpha"]


def test_resilience_ratio_chooses_the_gauge_entry_not_the_test(panel):
    panel.param_dict["resilience"]["alpha"]["output"] = "0.3"
    panel._update_resilience()
    panel.param_dict["resilience"]["alpha"]["output"] = "0.7"
    panel._update_resilience()
    first, second = calls(panel, "resilience")
    assert first == second == {"dataset": None, "method": "worst-sample", "metric": "MSE"}
    assert [s["sample_idx1"] for s in panel.ts.dataset.segments] == [[3], [7]]
    assert all((s["name1"], s["name2"]) == ("Worst", "Base") for s in panel.ts.dataset.segments)


@pytest.mark.parametrize("key", ["reliability", "robustness", "resilience"])
def test_a_drift_tab_keeps_the_three_charts_it_drew(panel, key):
    getattr(panel, f"_update_{key}")()
    result = panel.switch_dict[key]["latest_result"]
    test_result = panel.ts.calls[-1]
    options = result.options
    assert list(options) == ["summary", "distance", "drift_gauge"]
    distance, density, summary = panel.drawn.plotted  # in the order of the three areas
    # the very dictionaries drawn: the test chart, the gauge and the first feature's densities
    assert options["summary"] is summary and options["distance"] is distance and options["drift_gauge"] is density
    gauge = getattr(panel, f"{key}_drift_gauge")
    assert density is gauge.options_all["density"]["f0"]
    H, W1, W2 = panel.flex_height(cols=2, rows=2), panel.flex_width(), panel.flex_width(cols=2)
    assert summary["figsize"] == {"height": H, "width": W1} and list(summary["figsize"]) == ["height", "width"]
    assert density["figsize"] == {"height": H, "width": W2}
    assert distance["figsize"] == {"width": pytest.approx(W2), "height": pytest.approx(H)}
    link = density["link_id"]
    assert link.startswith("drift_gauge") and float(link[len("drift_gauge"):]) > 0
    assert panel.drawn.frames == [(link, (W2 / 100, H / 100))]
    assert distance["style"]["overflow"] == "hidden" and density["style"]["overflow"] == "hidden"
    assert getattr(panel, f"{key}_event_id") == distance["event"]["event_id"]
    assert result.key == f"diagnose_{key}" and result.inputs == test_result[1]
    # a click redraws the linked area at the size of its first drawing
    dispatch_event(distance["event"]["event_id"], {"selected": "f2"})
    assert gauge.options_all["density"]["f2"]["figsize"] == {"width": W2, "height": H}
    assert gauge.options_all["density"]["f2"]["link_id"] == link


def test_two_updates_make_two_links(panel):
    panel._update_robustness()
    first = panel.switch_dict["robustness"]["latest_result"].options["drift_gauge"]["link_id"]
    panel._update_robustness()
    second = panel.switch_dict["robustness"]["latest_result"].options["drift_gauge"]["link_id"]
    assert first != second


def test_a_text_card_width_reaches_the_gauge_the_frame_and_the_densities(panel, monkeypatch):
    base = type(panel).flex_width
    monkeypatch.setattr(type(panel), "flex_width", lambda self, cols=1: "100%" if cols == 2 else base(self, cols))
    panel._update_reliability()
    options = panel.switch_dict["reliability"]["latest_result"].options
    assert options["distance"]["figsize"]["width"] == "100%" and options["drift_gauge"]["figsize"]["width"] == "100%"
    assert panel.drawn.frames[0][1][0] == "100%" and options["summary"]["figsize"]["width"] == 1140


def register(fire, panel, name="result"):
    """Through the popup, as a user does."""
    box = panel.whole_panel.children[0].children[-1].children[0].children[0]
    box.name_field.v_model = name
    fire(box.confirm_button, None, "click")


def registered(panel):
    return panel.experiment.registered[-1][1]


def test_a_failed_drift_test_keeps_the_gauge_and_registration_working(panel, fire, alert_texts):
    panel.show_panel()
    panel.switch_tab_general(2)
    gauge, event_id = panel.robustness_drift_gauge, panel.robustness_event_id
    dispatch_event(event_id, {"selected": "f4"})
    panel.ts.dataset.fail = ValueError("drift failed")
    kept = panel.switch_dict["robustness"]["latest_result"]
    panel._update_robustness()
    assert alert_texts(panel) == ["drift failed"]
    assert (panel.robustness_drift_gauge, panel.robustness_event_id) == (gauge, event_id)
    assert panel.switch_dict["robustness"]["latest_result"] is kept
    register(fire, panel)
    assert registered(panel).inputs["feature"] == "f4" and panel.experiment.registered[-1][0] == "result"


def test_registration_keeps_the_last_clicked_feature_of_each_drift_tab(panel, fire):
    panel.show_panel()
    for key in ("reliability", "robustness"):
        getattr(panel, f"_update_{key}")()
    # not clicked yet: the result as the tab left it
    panel.switch_tab_general(1)
    register(fire, panel)
    first = registered(panel)
    assert "feature" not in first.inputs
    assert first.options["drift_gauge"] is panel.reliability_drift_gauge.options_all["density"]["f0"]
    dispatch_event(panel.reliability_event_id, {"selected": "f3"})
    dispatch_event(panel.reliability_event_id, {"selected": "f5"})
    dispatch_event(panel.robustness_event_id, {"selected": "f1"})
    panel.switch_tab_general(0)  # registering from another tab still brings the drift tabs up to date
    register(fire, panel)
    for key, feature in (("reliability", "f5"), ("robustness", "f1")):
        result = panel.switch_dict[key]["latest_result"]
        assert result.inputs["feature"] == feature
        assert result.options["drift_gauge"] is getattr(panel, f"{key}_drift_gauge").options_all["density"][feature]
        assert result.options["drift_gauge"]["legend"]["data"] == ["Worst", "Base"]
    assert registered(panel).key == "diagnose_residual"
    assert panel.switch_dict["resilience"]["latest_result"] is None  # never drawn: skipped
    dispatch_event(panel.robustness_event_id, {"selected": "f7"})
    register(fire, panel)
    assert panel.switch_dict["robustness"]["latest_result"].inputs["feature"] == "f7"


def test_the_performance_tab_shows_rounded_figures_and_keeps_the_unrounded_table(panel):
    panel.param_dict["performance"]["residual_feature"]["output"] = "a"
    panel.data_select.v_model = "train"
    panel.switch_tab_general(0)
    panel.switch_tab_general(0)  # built and computed once: nothing changed
    assert calls(panel, "accuracy") == [{"test_dataset": "train"}]
    assert calls(panel, "residual") == [{"features": "a", "dataset": "train"}]
    assert panel.performance_table.headers == ["", "MSE", "MAE"]
    assert panel.performance_table.desserts == [["train", 1.234568, 0.123457], ["test", 2.0, 0.5]]
    kept = panel.switch_dict["performance"]["latest_result"]
    assert kept.table.columns.tolist() == ["index", "MSE", "MAE"] and kept.table["MSE"][0] == 1.23456789
    assert list(kept.options["figsize"]) == ["height", "width"]
    assert len(panel.switch_dict["performance"]["output_area"]) == 1


@pytest.mark.parametrize("key", ["performance", "reliability", "robustness", "resilience"])
def test_a_failed_showing_is_told_and_the_next_showing_tries_again(panel, key, alert_texts):
    panel.show_panel()
    index = list(panel.switch_dict).index(key)
    before, earlier = len(panel.ts.calls), panel.switch_dict[key]["latest_result"]
    panel.ts.fail = RuntimeError("test failed")
    panel.data_select.v_model = "train"  # a new split
    panel.switch_tab_general(index)
    # the earlier result (the first tab's, of the split before) stays, with the alert beside it
    assert alert_texts(panel) == ["test failed"] and panel.switch_dict[key]["latest_result"] is earlier
    assert len(panel.ts.calls) == before + 1  # tried once on this showing
    panel.ts.fail = None
    panel.switch_tab_general(index)
    panel.switch_tab_general(index)
    assert len(panel.switch_dict[key]["output_area"]) == 1 and alert_texts(panel) == []
    assert panel.switch_dict[key]["latest_result"] is not None
    assert len(panel.ts.calls) == before + (2 + 1 if key == "performance" else 2)


@pytest.mark.parametrize("tab, key, typed, message", [
    ("reliability", "alpha", "1.5", "Expected Coverage must be a number in (0, 1), got '1.5'."),
    ("reliability", "alpha", "0", "Expected Coverage must be a number in (0, 1), got '0'."),
    ("reliability", "alpha", "-1", "Expected Coverage must be a number in (0, 1), got '-1'."),
    ("reliability", "alpha", "", "Expected Coverage must be a number in (0, 1), got ''."),
    ("reliability", "threshold", "5", "Worst Ratio must be a number in (0, 1], got '5'."),
    ("robustness", "threshold", "0", "Worst Ratio must be a number in (0, 1], got '0'."),
    ("robustness", "noise_levels", "-1", "Noise Level must be a number in (0, 10], got '-1'."),
    ("robustness", "noise_levels", "", "Noise Level must be a number in (0, 10], got ''."),
    ("robustness", "random_state", "1.5", "Random State must be a whole number in [0, 10000], got '1.5'."),
])
def test_a_refused_setting_is_told_in_the_panel_and_runs_nothing(panel, tab, key, typed, message, fire, set_setting,
                                                               alert_texts):
    panel.show_panel()
    fire(panel.selected_item, list(panel.switch_dict).index(tab))
    kept, before = panel.switch_dict[tab]["latest_result"], list(panel.ts.calls)
    set_setting(panel, tab, key, typed)
    assert alert_texts(panel) == [message]
    assert panel.ts.calls == before and panel.switch_dict[tab]["latest_result"] is kept


@pytest.mark.parametrize("tab, key, value, message", [
    ("reliability", "alpha", 1.5, "Expected Coverage must be a number in (0, 1), got '1.5'."),
    ("reliability", "alpha", 1, "Expected Coverage must be a number in (0, 1), got '1'."),
    ("robustness", "noise_levels", 0, "Noise Level must be a number in (0, 10], got '0'."),
])
def test_a_tab_checks_its_settings_before_any_work(panel, tab, key, value, message, alert_texts):
    panel.show_panel()
    panel.param_dict[tab][key]["output"] = value  # as a caller's settings table may hold
    getattr(panel, f"_update_{tab}")()
    assert alert_texts(panel) == [message] and calls(panel, tab) == []


def test_a_model_with_wrongly_shaped_probabilities_is_told_and_the_earlier_table_stays(panel, fire, alert_texts):
    panel.show_panel()
    rows = panel.performance_table.desserts
    panel.ts.fail = ValueError("predict_proba returned shape (200, 3); a binary classifier gives (200, 2)")
    panel.data_select.v_model = "train"
    fire(panel.data_select, "train")
    assert alert_texts(panel) == ["predict_proba returned shape (200, 3); a binary classifier gives (200, 2)"]
    assert panel.performance_table.desserts == rows


class Model:
    def __init__(self, name):
        self.name = name


class Zoo:
    def __init__(self):
        self.loads = []

    def load_registered_model(self, name, version):
        self.loads.append((name, version))
        return Model(f"{name}-{version}")


class ClassificationData:
    task_type = "Classification"
    target_feature_name = "label"
    feature_names = ["u", "v"]


def test_a_dataset_change_rewrites_the_dataset_rows_and_a_dataset_without_models_shows_the_message(panel, monkeypatch, fire):
    suites = []
    monkeypatch.setattr(check_panel, "TestSuite", lambda ds, model: suites.append((ds, model)) or Suite())
    panel.show_panel()
    panel.param_dict["robustness"]["perturb_features"]["output"] = "a"
    panel.param_dict["robustness"]["threshold"]["output"] = 0.3
    models = {"credit-xgb": 3}
    monkeypatch.setattr(panel, "get_registered_data_name", lambda data: data)
    monkeypatch.setattr(panel, "load_experiment_data", lambda name: setattr(panel, "ds", ClassificationData()))

    def model_select(relate_data):
        panel.model_list, panel.related_models, panel.model_zoo = list(models), dict(models), Zoo()
    monkeypatch.setattr(panel, "get_model_select", model_select)
    fire(panel.dataset_select, "credit")
    table = panel.param_dict
    for tab in ("performance", "robustness", "resilience"):
        assert table[tab]["metric"]["info"] == CLASSIFICATION_METRICS and table[tab]["metric"]["output"] == "AUC"
    assert table["performance"]["residual_feature"]["info"] == ["label", "u", "v"]
    assert table["robustness"]["perturb_features"]["info"] == ["All Features", "u", "v"]
    # a feature of the old dataset gives way; an unrelated setting stays
    assert table["robustness"]["perturb_features"]["output"] == "All Features"
    assert table["robustness"]["threshold"]["output"] == 0.3 and table["reliability"]["alpha"]["disabled"] is True
    assert panel.target_model_select.items == ["credit-xgb"] and panel.target_model.name == "credit-xgb"
    assert suites[-1][1] is panel.target_model and panel.model_zoo.loads == [("credit-xgb", 3)]
    # no registered model: the base's loading message, no suite, nothing raised
    models.clear()
    fire(panel.dataset_select, "empty")
    assert not hasattr(panel, "ts") and panel.target_model_select.v_model is None
    assert panel.message_slot.children[0].children == ["Please register and select a dataset first."]
    # nothing of the dataset before is registered from here
    assert all(e["latest_result"] is None for e in panel.switch_dict.values())
    register(fire, panel)
    assert panel.experiment.registered == []
    for tab in range(4):
        fire(panel.selected_item, tab)
    models["credit-xgb"] = 4
    fire(panel.dataset_select, "credit")
    assert panel.message_slot.children == [] and hasattr(panel, "ts")


def test_a_model_that_cannot_be_read_back_leaves_the_panel_open_with_its_error(monkeypatch, FakeExperiment):
    from tarsic.dashboard.panels.base import BasePanel

    class Broken:
        def load_registered_model(self, name, version):
            raise AttributeError("Can't get attribute 'score' on <module '__main__'>")

    def model_select(self, relate_data, multiple_select=True):
        self.model_list, self.related_models, self.model_zoo = ["nb-model"], {"nb-model": 1}, Broken()
    monkeypatch.setattr(BasePanel, "get_model_select", model_select)
    p = ModelCheckPanel(FakeExperiment())
    p.show_panel()
    assert not hasattr(p, "ts")
    assert [a.children for a in p.message_slot.children] == [
        ["Model 'nb-model' could not be loaded: Can't get attribute 'score' on <module '__main__'>"]]


def test_the_opener_on_an_experiment_without_datasets_shows_the_loading_message(mlflow_home):
    from tarsic.dashboard.experiment import Experiment
    tree = Experiment("no-data").model_test()
    message = tree.children[0].children[-2]
    assert message.children[0].children == ["Please register and select a dataset first."]


# ------------------------------------------------------------------ on real registered models

@pytest.fixture(scope="module")
def store(tmp_path_factory):
    from threadpoolctl import threadpool_limits
    from tarsic.dashboard.experiment import Experiment
    from tarsic.data.studio_data_set import StudioDataSet
    from tarsic.models import KvElasticNet, KvXGBRegressor
    from tarsic.models.studio_model_zoo import StudioModelZoo
    with pytest.MonkeyPatch.context() as mp, threadpool_limits(limits=1):
        mp.setenv("MLFLOW_HOME", str(tmp_path_factory.mktemp("check-store")))
        exp = Experiment("check-road")
        exp.data_load("BikeSharing")
        frame = exp.ds.data
        for name, seed in (("bike_small", 0), ("bike_bare", 1)):
            ds = StudioDataSet(name=name)
            ds.load_dataframe(frame.sample(1200, random_state=seed).reset_index(drop=True))
            ds.set_target("cnt")
            ds.set_task_type("Regression")
            ds.set_random_split()
            ds.register()
        exp.data_load("bike_small", override=True)
        exp.link_dataset("bike_bare", md=True)
        zoo = StudioModelZoo(exp.ds, experiment_name=f"bike_small:{exp.name}")
        zoo.add_model(KvXGBRegressor(n_estimators=10, max_depth=2), name="bike-xgb")
        zoo.add_model(KvElasticNet(), name="lin")
        zoo.train_all(silent=True)
        exp.register_model("bike-xgb", modelzoo=zoo)
        exp.register_model("lin", modelzoo=zoo)
        yield exp


@pytest.mark.slow
def test_main_road_on_registered_models(store, fire):
    from threadpoolctl import threadpool_limits
    with threadpool_limits(limits=1):
        p = ModelCheckPanel(store)
        assert p.dataset_list == ["bike_small", "bike_bare"] and sorted(p.model_list) == ["bike-xgb", "lin"]
        first = p.model_list[0]
        assert p.target_model.name == first and p.ts.get_model() is p.target_model
        tree = p.show_panel()
        assert tree is p.whole_panel and p.performance_table.headers == ["", "MSE", "MAE", "R2"]
        assert [r[0] for r in p.performance_table.desserts] == ["train", "test", "gap"]
        for tab in (1, 2, 3):
            fire(p.selected_item, tab)
            key = list(p.switch_dict)[tab]
            assert list(p.switch_dict[key]["latest_result"].options) == ["summary", "distance", "drift_gauge"]
        # a setting change reruns the shown tab (resilience)
        fire(p._setting_widgets["resilience"]["alpha"], "0.3")
        assert p.switch_dict["resilience"]["latest_result"].key == "diagnose_resilience"
        fire(p.selected_item, 2)
        gauge = p.robustness_drift_gauge
        feature = p.switch_dict["robustness"]["latest_result"].options["distance"]["xAxis"][0]["data"][1]
        html = dispatch_event(p.robustness_event_id, {"selected": feature})
        assert gauge.options_all["density"][feature]["chart_id"] in html
        register(fire, p, "road-result")
        stored = store.fs.load_registered_test("road-result")
        assert stored["inputs"]["feature"] == feature and stored["key"] == "diagnose_robustness"
        # the split, then the other model, then a dataset without models and back
        suite = p.ts
        fire(p.data_select, "train")
        assert p.ts is suite
        other = [m for m in p.model_list if m != first][0]
        p.target_model_select.v_model = other
        fire(p.target_model_select, other)
        assert p.target_model.name == other and p.ts is not suite
        fire(p.dataset_select, "bike_bare")
        assert p.ds.name == "bike_bare" and not hasattr(p, "ts")
        assert p.message_slot.children[0].children == ["Please select at least one model."]
        fire(p.dataset_select, "bike_small")
        assert p.ds.name == "bike_small" and p.target_model.name == first and p.message_slot.children == []


KERNEL_PANEL = """
import pandas as pd
import vistrel
from tarsic.dashboard.panels import check_panel
from tarsic.utils.results import ValidationResult

class Exp:
    name = "exp"
    def get_mlflow_experiment(self):
        return type("E", (), {"tags": {"raw_dataset": "", "md_datasets": "{}"}})()
    def get_dataset_info(self):
        return {"task_type": "Regression", "feature_names": ["a"], "target_name": "y"}

class Suite:
    fail = None
    def diagnose_accuracy_table(self, **kwargs):
        return ValidationResult(key="t", table=pd.DataFrame({"MSE": [self.mse]}, index=["test"]))
    def diagnose_residual_analysis(self, **kwargs):
        if self.fail:
            raise ValueError(self.fail)
        return ValidationResult(key="diagnose_residual", options=vistrel.barplot(x=["a"], y=[1.0]).render())

p = check_panel.ModelCheckPanel(Exp())
p.ts = Suite()
p.ts.mse = 1.0
p.show_panel()
first = p.switch_dict["performance"]["latest_result"]
p.ts.mse, p.ts.fail = 2.0, "residual analysis failed"
"""


def test_in_a_kernel_a_failed_residual_analysis_is_told_in_the_panel_and_keeps_the_earlier_result(run_notebook):
    shown = []
    run_notebook([KERNEL_PANEL, "p._update_performance()",
                  "assert p.switch_dict['performance']['latest_result'] is first\n"
                  "assert p.performance_table.desserts == [['test', 1.0]]\n"
                  "assert [a.children for a in p.message_slot.children] == [['residual analysis failed']]"],
                 errors=shown)
    assert shown == []  # nothing left the handler: no traceback in an output area
