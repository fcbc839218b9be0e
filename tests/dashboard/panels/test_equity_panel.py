"""The fairness panel: headless with recording fakes for its rules, and on a real model and store."""
import copy
import types
import uuid

import ipyvuetify as v
import numpy as np
import pandas as pd
import pytest

import vistrel
from tarsic.dashboard.panels import equity_panel
from tarsic.dashboard.panels.base import BasePanel
from tarsic.dashboard.panels.equity_panel import EquityPanel
from tarsic.utils.constants import CLASSIFICATION_METRICS, REGRESSION_METRICS
from tarsic.utils.results import ValidationResult

TAB_KEYS = ["settings", "metrics", "diagnose", "two_sample_test", "thresholding", "binning"]


class FakeData:
    """The dataset side the panel reads: protected table, task and features."""

    def __init__(self, frame, task="Classification", features=("x", "age"), kinds=("numerical", "numerical")):
        self.protected_data = frame
        self.protected_feature_names = list(frame.columns)
        self.data = frame
        self.task_type = task
        self.feature_names = list(features)
        self.feature_types = list(kinds)
        self.name = "fake"


def chart(label="c"):
    return vistrel.barplot(x=[label, "b"], y=[1.0, 2.0]).render()


class Suite:
    """Records every call; answers with small results of the shapes the tests give."""

    def __init__(self, answers=None, fail=()):
        self.calls = []
        self.answers = answers or {}
        self.fail = set(fail)

    def __getattr__(self, name):
        if name.startswith(("diagnose_", "compare_")):
            def run(**kwargs):
                self.calls.append((name, copy.deepcopy(kwargs)))
                if name in self.fail:
                    raise RuntimeError(f"{name} failed")
                answer = self.answers.get(name)
                return answer() if callable(answer) else fairness_result(kwargs["group_config"])
            return run
        raise AttributeError(name)


def fairness_result(config, key="fairness"):
    value = {g: {"distance": 0.1 * (i + 1)} for i, g in enumerate(config)}
    options = {g: chart(g) for g in config}
    options["fairness"] = chart("fairness")
    options["distance"] = chart("distance")
    return ValidationResult(key=key, data="d", model="m", inputs={}, value=value,
                            table={"Fairness": pd.DataFrame({"a": [1]}), "Performance": pd.DataFrame({"b": [2]})},
                            options=options)


@pytest.fixture
def drawn(monkeypatch):
    """Replaces the charting package in the panel's module: records what is drawn."""
    shown = []
    fake = types.SimpleNamespace(barplot=vistrel.barplot, vistrel_plot=lambda option: shown.append(option))
    monkeypatch.setattr(equity_panel, "vistrel", fake)
    return shown


@pytest.fixture
def suites(monkeypatch):
    built = []

    def make(ds, model=None, models=None):
        s = Suite()
        s.built_with = {"model": model, "models": models}
        built.append(s)
        return s
    monkeypatch.setattr(equity_panel, "TestSuite", make)
    return built


def protected_frame():
    return pd.DataFrame({"sex": ["B", "A", "C", "A", "B", "C", "A", "B", "C"],
                         "flag": np.array([0, 1, 0, 1, 1, 0, 1, 0, 1], dtype=np.int64),
                         "age": np.arange(1, 10, dtype=float),
                         "six": [1, 2, 3, 4, 5, 6, 1, 2, 3],
                         "same": [4.0] * 9})


@pytest.fixture
def panel(suites, drawn, mlflow_home, FakeExperiment):
    """A shown panel on a fake dataset: one model, the Settings tab built."""
    def make(frame=None, task="Classification", single=True, **data):
        p = EquityPanel(experiment=FakeExperiment(task_type=task))
        p.ds = FakeData(protected_frame() if frame is None else frame, task=task, **data)
        p.data_select.v_model = "test"
        p.show_panel()
        p.single_model = single
        p.ts = Suite()
        return p
    return make


def form(p):
    row_widget, area = p.switch_dict["settings"]["output_area"][0].children[0].children
    return types.SimpleNamespace(
        feature=row_widget.children[1].children[0].children[0],
        pro=lambda: row_widget.children[2].children[0].children[0],
        ref=lambda: row_widget.children[2].children[1].children[0],
        add=row_widget.children[3], area=area)


@pytest.fixture
def choose(fire):
    """choose(p, feature, pro=None, ref=None): a feature picked in the form, then ADD."""
    def pick(p, feature, pro=None, ref=None):
        f = form(p)
        f.feature.v_model = feature
        fire(f.feature, feature)
        if pro is not None:
            f.pro().v_model = pro
        if ref is not None:
            f.ref().v_model = ref
        fire(f.add, None, "click")
    return pick


def error_area(p):
    return p.whole_panel.children[1].children[0].children


# ---------------------------------------------------------------- construction and tables

@pytest.mark.parametrize("task, metrics, performance", [
    ("Classification", ["AIR", "PR", "RR"], CLASSIFICATION_METRICS),
    ("Regression", ["SMD"], REGRESSION_METRICS),
])
def test_settings_table_by_task_type(suites, mlflow_home, task, metrics, performance, FakeExperiment):
    p = EquityPanel(FakeExperiment(task_type=task))
    t = p.param_dict
    assert list(t) == TAB_KEYS and t["settings"] == {} and t["two_sample_test"] == {}
    assert t["metrics"]["metric"]["info"] == metrics + ["KS"] and t["metrics"]["metric"]["output"] == metrics[0]
    assert list(t["diagnose"]) == ["metric", "binning_method", "bins"]
    assert list(t["binning"]) == ["favorable_label", "performance_metric", "metric", "binning_method", "bins"]
    assert list(t["thresholding"]["metric"])[:4] == ["default", "type", "info", "label"]
    assert t["diagnose"]["metric"]["info"] == metrics
    for tab in ("thresholding", "binning"):
        assert t[tab]["performance_metric"]["info"] == performance
        assert t[tab]["performance_metric"]["default"] == performance[0]
        assert t[tab]["favorable_label"]["default"] == "1" and t[tab]["favorable_label"]["info"] == ["0", "1"]
        assert t[tab]["favorable_label"]["type"] is int and t[tab]["favorable_label"]["output"] == 1
    assert (t["diagnose"]["bins"]["default"], t["binning"]["bins"]["default"]) == ("5", "10")
    assert t["diagnose"]["bins"]["info"] == {"step": 1, "min": 1, "max": 30} and t["diagnose"]["bins"]["output"] == 5
    assert t["binning"]["binning_method"]["info"] == ["Auto-XGB1", "Uniform", "Quantile"]


def test_tabs_show_their_icons_and_names_and_no_model_gives_an_empty_comparison(suites, mlflow_home, FakeExperiment):
    p = EquityPanel(FakeExperiment(task_type="Classification"), False, None)
    p.show_panel()
    assert [(t.children[0].children, t.children[-1]) for t in p.selected_item.children] == [
        (["mdi-alpha-s-box"], "Settings"), (["mdi-sticker-check-outline"], "Disparity Metrics"),
        (["mdi-file-search-outline"], "Diagnose"), (["mdi-clipboard-list-outline"], "Two Sample Test"),
        (["mdi-chart-multiline"], "Bias Mitigation-Thresholding"), (["mdi-chart-bar"], "Bias Mitigation-Binning")]
    assert p.data_select.label == "Select Data"
    # no model: a comparison suite on the empty list, and not single
    assert p.single_model is False and suites[-1].built_with == {"model": None, "models": []}


@pytest.mark.parametrize("count, single", [(1, True), (2, False)])
def test_suite_mode_by_model_count(suites, mlflow_home, monkeypatch, count, single, FakeExperiment):
    models = [types.SimpleNamespace(name=f"m{i}-1") for i in range(count)]
    seen = {}

    def select(self, relate_data, multiple_select=True):
        seen["relate"] = relate_data
        self.models = list(models)
        self.model_select = v.Select(items=[], v_model=None)
    monkeypatch.setattr(BasePanel, "get_model_select", select)
    p = EquityPanel(FakeExperiment(task_type="Classification"))
    assert seen["relate"] == "" and p.single_model is single
    assert suites[-1].built_with == ({"model": models[0], "models": None} if single else {"model": None, "models": models})


def test_given_settings_table_is_kept_and_bad_one_refused(suites, mlflow_home, FakeExperiment):
    table = {"metrics": {"metric": {"default": "PR", "type": str, "info": ["PR"], "label": "Metric"}}}
    p = EquityPanel(FakeExperiment(task_type="Classification"), param_dict=table)
    assert p.param_dict is table and "output" not in table["metrics"]["metric"]
    for bad in (["metrics"], "x", 1):
        with pytest.raises(TypeError, match="param_dict"):
            EquityPanel(FakeExperiment(task_type="Classification"), param_dict=bad)


# ---------------------------------------------------------------- navigation and selection

def test_start_up_shows_the_loading_check_of_the_model_selection(panel):
    p = panel()
    texts = [w.children[0] for w in error_area(p)]
    assert texts == ["Please select at least one model."]
    p2 = panel(frame=pd.DataFrame({"sex": ["a", "b"]}))
    p2.ds.protected_feature_names = []
    p2.show_panel()
    assert "The dataset has no protected features." in [w.children[0] for w in error_area(p2)]
    # the register button, then the three selectors in the top bar
    top = p.whole_panel.children[0].children
    assert top[1:4] == [p.dataset_select, p.data_select, p.model_select]
    assert top[0].children[0].children == ["Model Fairness"]


@pytest.mark.parametrize("idx", [1, 2, 5])
def test_tabs_stay_closed_until_a_group_exists(panel, idx, fire, choose):
    p = panel()
    shown = []
    p.switch_tab_general = lambda i: shown.append(i)
    fire(p.selected_item, idx)
    (alert,) = error_area(p)
    assert (alert.children, alert.type, alert.dense, alert.dismissible) == (
        ["Please set protected feature first"], "error", True, True)
    assert shown == []
    fire(p.selected_item, {})
    fire(p.selected_item, 0)
    choose(p, "sex")
    p.models = ["chosen"]
    fire(p.selected_item, idx)
    assert shown == [0, 0, idx]


class Zoo:
    def __init__(self):
        self.loads = []

    def load_registered_model(self, name, version=None):
        self.loads.append((name, version))
        return types.SimpleNamespace(name=f"{name}-{version}")


@pytest.mark.parametrize("names, single", [(["credit-xgb"], True), (["gbm", "credit-xgb"], False), ([], False)])
def test_model_change_loads_renames_and_sets_the_mode(panel, suites, names, single, fire):
    p = panel()
    p.model_zoo, p.related_models = Zoo(), {"credit-xgb": 3, "gbm": 1}
    p.get_loading_error = lambda **kw: []
    fire(p.model_select, names)
    assert p.model_zoo.loads == [(n, p.related_models[n]) for n in names]
    assert [m.name for m in p.models] == names and p.single_model is single
    assert [t.disabled for t in p.selected_item.children] == [False, False] + [not single] * 4
    assert suites[-1].built_with == ({"model": p.models[0], "models": None} if single else
                                     {"model": None, "models": p.models})
    assert p.shown_tab == "settings"


def test_split_change_reloads_the_selected_models_and_restarts_on_settings(panel, suites, fire):
    p = panel()
    p.model_zoo, p.related_models = Zoo(), {"gbm": 2}
    p.get_loading_error = lambda **kw: []
    p.model_select.v_models = ["gbm"]
    p.shown_tab = "metrics"
    p.data_select.v_model = "train"
    fire(p.data_select, "train")
    assert p.model_zoo.loads == [("gbm", 2)] and p.shown_tab == "settings" and p.single_model
    assert suites[-1].built_with["model"] is p.models[0]


def test_model_change_failing_the_check_keeps_models_and_suite_together(panel, fire):
    p = panel()
    before_models, before_ts = p.models, p.ts
    p.model_zoo, p.related_models = Zoo(), {"a": 1}
    p.get_loading_error = lambda **kw: [v.Alert(children=["no"])]
    fire(p.model_select, ["a"])
    assert p.models is before_models and p.ts is before_ts
    assert [w.children for w in error_area(p)] == [["no"]]


def test_dataset_change_rewrites_metric_choices(panel, fire):
    p = panel()
    p.param_dict["metrics"]["metric"]["output"] = "PR"
    p.ds.task_type = "Regression"
    refreshed = []
    p.refresh_setting_widgets = lambda key: refreshed.append(key)
    p.get_loading_error = lambda **kw: []
    fire(p.dataset_select, None)
    t = p.param_dict
    assert (t["metrics"]["metric"]["info"], t["metrics"]["metric"]["output"]) == (["SMD", "KS"], "SMD")
    assert t["diagnose"]["metric"]["info"] == ["SMD"] and t["binning"]["metric"]["default"] == "SMD"
    assert t["thresholding"]["performance_metric"]["output"] == REGRESSION_METRICS[0]
    assert t["binning"]["bins"]["output"] == 10
    assert refreshed == ["metrics", "diagnose", "thresholding", "binning"]


def test_dataset_change_rebuilds_the_form_for_the_new_protected_features(panel, monkeypatch, fire, choose):
    p = panel()
    choose(p, "sex")
    loaded = []
    p.get_registered_data_name = lambda value: value
    p.load_experiment_data = lambda name: loaded.append(name)
    p.refresh_setting_widgets = lambda key: None
    p.ds.protected_data = pd.DataFrame({"region": ["n", "s", "n"]})
    p.ds.protected_feature_names = ["region"]
    before_models, before_ts = p.models, p.ts

    def select(self, relate_data, multiple_select=True):
        self.models = ["replaced by the selector"]
        self.model_select.v_models = []
    monkeypatch.setattr(BasePanel, "get_model_select", select)
    p.get_loading_error = lambda **kw: [v.Alert(children=["no"])]
    fire(p.dataset_select, "other")
    # nothing chosen on the new dataset: no model or suite of the previous one stays
    assert loaded == ["other"] and p.models == [] and p.ts is not before_ts
    assert p.ts.built_with == {"model": None, "models": []} and p.single_model is False
    p.get_loading_error = lambda **kw: []
    fire(p.dataset_select, "other")
    assert form(p).feature.items == ["region"] and form(p).area.children == []
    assert p.get_group_config() == {} and p.shown_tab == "settings"


# ---------------------------------------------------------------- settings tab

def test_feature_choice_prepares_the_value_widgets(panel, fire, choose):
    p = panel()
    f = form(p)
    # the first protected feature, text categories in order of appearance
    assert f.feature.items == ["sex", "flag", "age", "six", "same"]
    assert (f.pro().items, f.pro().v_model, f.ref().v_model) == (["B", "A", "C"], "B", "A")
    assert p.tmp_type == "categorical" and p.category_type == {"sex": str}
    choose(p, "flag")
    assert f.pro().items == [0, 1] and p.category_type["flag"] is int
    # one value: a category with nothing to compare it with
    choose(p, "same")
    assert (f.pro().items, f.pro().v_model, f.ref().v_model) == ([4.0], 4.0, None)
    assert len(f.area.children) == 2 and p.category_type["same"] is float
    for feature, bounds, pro, ref in [("age", (1, 9), [1, 5], [5, 9]), ("six", (1, 6), [1, 3], [3, 6])]:
        f.feature.v_model = feature
        fire(f.feature, feature)
        assert isinstance(f.pro(), v.RangeSlider) and isinstance(f.ref(), v.RangeSlider)
        assert (f.pro().min, f.pro().max, f.ref().min, f.ref().max) == bounds * 2
        assert (f.pro().v_model, f.ref().v_model, f.pro().step) == (pro, ref, 0.1)
    rows = list(f.area.children)
    f.feature.v_model = "sex"
    fire(f.feature, "sex")
    assert isinstance(f.pro(), v.Select) and f.area.children == rows


def test_add_writes_a_row_and_empties_four_tabs(panel, fire, choose):
    p = panel()
    for key in TAB_KEYS[1:]:
        p.switch_dict[key]["output_area"] = ["old"]
        p.switch_dict[key]["latest_result"] = "kept"
    choose(p, "sex")
    choose(p, "age")
    f = form(p)
    row, divider, row2, _ = f.area.children
    assert isinstance(divider, v.Divider) and len(row.children) == 4
    assert [c.children[0].children[0] for c in row.children[:3]] == ["sex", "Protected: B", "Reference: A"]
    assert [c.children[0].children[0] for c in row2.children[:3]] == ["age", "Protected: [1.0, 5.0]",
                                                                      "Reference: [5.0, 9.0]"]
    assert [c.sm for c in row.children] == ["2", "4", "4", "1"]
    assert {k: p.switch_dict[k]["output_area"] for k in TAB_KEYS[1:]} == {
        "metrics": [], "diagnose": ["old"], "two_sample_test": [], "thresholding": [], "binning": []}
    assert all(p.switch_dict[k]["latest_result"] == "kept" for k in TAB_KEYS[1:])
    # delete: the row empties in place, its divider hides, nothing else moves
    p.switch_dict["metrics"]["output_area"] = ["new"]
    fire(row.children[3].children[0], None, "click")
    assert row.children == [] and "d-none" in divider.class_ and len(f.area.children) == 4
    assert p.switch_dict["metrics"]["output_area"] == ["new"]
    assert list(p.get_group_config()) == ["age"]
    # the tab is built once
    card = p.switch_dict["settings"]["output_area"][0]
    p._settings_panel()
    assert p.switch_dict["settings"]["output_area"][0] is card and len(f.area.children) == 4


def test_add_with_an_empty_category_alerts_and_adds_nothing(panel, fire, choose):
    p = panel()
    choose(p, "sex", pro=None)
    form(p).pro().v_model = None
    fire(form(p).add, None, "click")
    assert len(form(p).area.children) == 2
    (alert,) = p.message_slot.children
    assert alert.type == "error" and "category" in alert.children[0]


def test_settings_tab_without_protected_features_builds_empty(panel):
    p = panel(frame=pd.DataFrame({"sex": ["a"]}))
    p.ds.protected_feature_names = []
    p.switch_dict["settings"]["output_area"] = []
    p._settings_panel()
    assert form(p).feature.items == [] and p.get_group_config() == {}


# ---------------------------------------------------------------- group configuration

@pytest.mark.parametrize("frame, rows, expected", [
    (None, [], {}),
    (pd.DataFrame({"sex": ["Female", "Male", "Male"]}), [("sex", "Female", "Male")],
     {"sex": {"feature": "sex", "protected": "Female", "reference": "Male"}}),
    (pd.DataFrame({"s": ["a: b", "c", "c"]}), [("s", "a: b", "c")],
     {"s": {"feature": "s", "protected": "a: b", "reference": "c"}}),
    (pd.DataFrame({"b": [True, False, True]}), [("b", False, True)],
     {"b": {"feature": "b", "protected": False, "reference": True}}),
    (pd.DataFrame({"n": np.array([2, 3, 2], dtype=np.int64)}), [("n", 3, 2)],
     {"n": {"feature": "n", "protected": 3, "reference": 2}}),
    (pd.DataFrame({"s": ["x", "y", "z"], "n": [1, 2, 1]}), [("s", "x", "y"), ("n", 1, 2)],
     {"s": {"feature": "s", "protected": "x", "reference": "y"}, "n": {"feature": "n", "protected": 1, "reference": 2}}),
    (pd.DataFrame({"s": ["x", "y", "z"]}), [("s", "x", "y"), ("s", "z", "y")],
     {"s(Ref:y Pro:x)": {"feature": "s", "protected": "x", "reference": "y"},
      "s(Ref:y Pro:z)": {"feature": "s", "protected": "z", "reference": "y"}}),
    (pd.DataFrame({"s": ["x", "y", "z"]}), [("s", "x", "y"), ("s", "x", "y")],
     {"s(Ref:y Pro:x)": {"feature": "s", "protected": "x", "reference": "y"}}),
    (pd.DataFrame({"</script>": ["<img src=x onerror=alert(1)>", "b: c", "b: c"]}),
     [("</script>", "<img src=x onerror=alert(1)>", "b: c")],
     {"</script>": {"feature": "</script>", "protected": "<img src=x onerror=alert(1)>", "reference": "b: c"}}),
])
def test_group_config_names_and_values(panel, frame, rows, expected, choose):
    p = panel(frame=frame)
    for feature, pro, ref in rows:
        choose(p, feature, pro, ref)
    config = p.get_group_config()
    assert config == expected
    for record in config.values():
        assert list(record) == ["feature", "protected", "reference"]
        assert all(type(record[k]) in (str, int, bool) for k in ("protected", "reference"))


@pytest.mark.parametrize("pro, ref, pro_rows, ref_rows", [
    ([18, 40], [40, 90], [18, 25, 40], [55, 70, 90]),
    ([40, 90], [18, 40], [55, 70, 90], [18, 25, 40]),
    ([18, 30], [40, 90], [18, 25], [40, 55, 70, 90]),
    ([40, 40], [40, 40], [40], []),
    ([18.5, 55], [60, 90], [25, 40, 55], [70, 90]),
])
def test_range_groups_hold_their_ends_and_a_shared_end_once(panel, pro, ref, pro_rows, ref_rows, choose):
    from tarsic.testsuite.utils.equity_metrics import create_grouping_variable
    ages = pd.DataFrame({"age": [18.0, 25.0, 40.0, 55.0, 70.0, 90.0]})
    p = panel(frame=ages)
    choose(p, "age", pro, ref)
    (record,) = p.get_group_config().values()
    assert list(record["protected"]) == ["lower", "upper", "lower_inclusive", "upper_inclusive"]
    assert (record["protected"]["lower"], record["protected"]["upper"]) == tuple(pro)
    members = {}
    for side in ("protected", "reference"):
        _, weights = create_grouping_variable(ages, copy.deepcopy(record[side]), "age")
        members[side] = ages["age"][weights.to_numpy() > 0].tolist()
    assert members == {"protected": pro_rows, "reference": ref_rows}


def test_group_config_of_rows_from_another_dataset_fails(panel, choose):
    p = panel()
    choose(p, "sex")
    p.ds.protected_data = pd.DataFrame({"other": [1, 2]})
    with pytest.raises(KeyError):
        p.get_group_config()


# ---------------------------------------------------------------- disparity metrics

@pytest.mark.parametrize("metric, single, chart_key, passed", [
    ("AIR", True, "fairness", "AIR"), ("PR", False, "fairness", "PR"),
    ("KS", False, "distance", None), ("KS", True, None, None),
])
def test_metrics_tab_runs_its_test_and_keeps_the_chart_shown(panel, drawn, metric, single, chart_key, passed, choose):
    p = panel(single=single)
    choose(p, "sex")
    choose(p, "age")
    p.param_dict["metrics"]["metric"]["output"] = metric
    p._metrics_panel()
    ((name, kwargs),) = p.ts.calls
    assert name == ("diagnose_fairness" if single else "compare_fairness")
    assert kwargs == {"group_config": p.get_group_config(), "dataset": "test", "metric": passed}
    (option,) = drawn
    latest = p.switch_dict["metrics"]["latest_result"]
    # half a row wide, as its card
    assert latest.options is option and option["figsize"] == {"height": p.flex_height(cols=2),
                                                              "width": p.flex_width(cols=2)}
    if chart_key is None:
        # one model, KS: the tab's own bars of each group's distance
        assert option["xAxis"][0]["data"] == ["sex", "age"] and option["yAxis"][0]["name"] == "KS"
        assert [round(x["value"], 4) for x in option["series"][0]["data"]] == [0.1, 0.2]
        assert option["tooltip"]["precision"] == 4
    else:
        assert option["series"] == chart(chart_key)["series"]
    # unchanged rows: no rerun; a changed group: a rerun
    p._metrics_panel()
    assert len(p.ts.calls) == 1
    choose(p, "flag")
    p.switch_dict["metrics"]["output_area"] = ["built"]
    p._metrics_panel()
    assert len(p.ts.calls) == 2


def test_a_failed_run_is_shown_in_the_panel_retried_at_the_next_showing_and_shows_no_old_chart(
        panel, drawn, monkeypatch, choose):
    p = panel()
    choose(p, "sex")
    p._metrics_panel()
    cleared = []
    monkeypatch.setattr(equity_panel, "clear_output", lambda: cleared.append(1))
    choose(p, "age")
    p.switch_dict["metrics"]["output_area"] = ["built"]
    p.ts.fail.add("diagnose_fairness")
    p._metrics_panel()
    # the base's own update of the same showing runs nothing more
    p._update_metrics()
    assert len(p.ts.calls) == 2 and cleared == [1, 1]
    assert [a.children for a in p.message_slot.children] == [["diagnose_fairness failed"]]
    assert p.switch_dict["metrics"]["latest_result"] is None
    p.ts.fail.clear()
    p._metrics_panel()
    assert list(p.switch_dict["metrics"]["group_config"]) == ["sex", "age"] and len(drawn) == 2
    assert p.message_slot.children == []


def test_update_without_groups_changes_nothing(panel, drawn):
    p = panel()
    for update in (p._update_metrics, p._update_diagnose, p._update_two_sample_test, p._update_thresholding,
                   p._update_binning):
        update()
    assert p.ts.calls == [] and drawn == []
    assert all("group_config" not in p.switch_dict[k] for k in TAB_KEYS)


# ---------------------------------------------------------------- segment fairness

def percent(text):
    return float(str(text).rstrip("%"))


def segment_result(metric, values, groups=("g1",)):
    n = len(values)
    table = {g: pd.DataFrame({"Feature": ["x" if i % 2 else "age" for i in range(n)],
                              "Segment": [f"[{i}.00, {i + 1}.00)" for i in range(n)], "Size": list(range(n)),
                              metric: values, "Threshold": [0.5] * n, "Weak": [True] * n}) for g in groups}

    def two_plots():
        # the grids as the segment test lays them out: each as wide as the chart's area
        return {"grid": [{"left": "0%", "width": "100%", "top": "0%", "height": "60%", "containLabel": True},
                         {"left": "0%", "width": "100%", "top": "65%", "height": "25%", "containLabel": True}],
                "xAxis": [{"axisLabel": {}}, {"axisLabel": {"rotate": 20}}], "series": []}
    options = {f: {g: two_plots() for g in groups} for f in ("x", "age")}
    return ValidationResult(key="segment_fairness", data="d", model="m", inputs={}, value={}, table=table,
                            options=options)


@pytest.mark.parametrize("metric, values, order", [
    ("SMD", [0.3, -0.5, np.nan, 0.1, 0.0], [1, 0, 3, 2, 4]),
    ("AIR", [0.9, np.nan, 0.5, 120.0, -0.7], [2, 4, 0, 1, 3]),
])
def test_segment_tab_ranks_rounds_and_draws_the_clicked_row(panel, drawn, metric, values, order, choose):
    p = panel(kinds=("categorical", "numerical"))
    choose(p, "sex")
    p.param_dict["diagnose"]["metric"]["output"] = metric
    p.param_dict["diagnose"]["binning_method"]["output"] = "Auto-XGB1"
    result = segment_result(metric, values)
    p.ts.answers["diagnose_segment_fairness"] = lambda: result
    p._diagnose_panel()
    ((_, kwargs),) = p.ts.calls
    assert kwargs == {"group_config": p.get_group_config(), "dataset": "test", "features": (("x",), ("age",)),
                      "method": "auto-xgb1", "bins": 5, "metric": metric}
    grid = p.data_grid
    assert grid.headers == ["Feature", "Segment", "Size", metric, "Threshold", "Weak", "Group"]
    assert [r[2] for r in grid.desserts] == order and all(r[6] == "g1" for r in grid.desserts)
    assert p.switch_dict["diagnose"]["output_area"][0].children[0].children[0].children[0].children[1] is p.diagnose_out
    # row 0 is drawn at once; a click draws its own row's chart
    for position in (0, 3):
        grid.vue_click_row(position)
        feature = "x" if order[position] % 2 else "age"
        option = drawn[-1]
        assert option is result.options[feature]["g1"] and grid.selected_idx == position
        assert p.switch_dict["diagnose"]["latest_result"].options is option
        assert [g["left"] for g in option["grid"]] == ["15%", "15%"] and not option["grid"][1]["containLabel"]
        # moved right, no grid reaches past the area's right edge (the chart would be cut there)
        assert not [g for g in option["grid"] if percent(g["left"]) + percent(g.get("width", "0%")) > 100
                    or percent(g.get("right", "10%")) <= 0]
        assert option["figsize"] == {"height": p.flex_height(cols=2), "width": p.flex_width(cols=2)}
        numerical = feature == "age"
        assert ("formatter_func" in option["xAxis"][1]["axisLabel"]) is numerical
        assert option["xAxis"][1]["axisLabel"]["rotate"] == (0 if numerical else 20)
    assert p.switch_dict["diagnose"]["latest_result"].table["g1"].shape == (5, 6)


def test_segment_table_shows_ten_rounded_rows_of_both_groups(panel, drawn, choose):
    p = panel()
    choose(p, "sex")
    p.param_dict["diagnose"]["metric"]["output"] = "SMD"
    values = [0.123456789 * (i + 1) for i in range(8)]
    p.ts.answers["diagnose_segment_fairness"] = lambda: segment_result("SMD", values, groups=("g1", "g2"))
    p._update_diagnose()
    rows = p.data_grid.desserts
    assert len(rows) == 10 and [r[3] for r in rows[:4]] == [0.9877, 0.9877, 0.8642, 0.8642]
    assert [r[6] for r in rows[:2]] == ["g1", "g2"]


def test_empty_segment_table_shows_a_notice(panel, drawn, monkeypatch, choose):
    p = panel()
    choose(p, "sex")
    shown = []
    monkeypatch.setattr(equity_panel, "display", lambda w: shown.append(w))
    p.param_dict["diagnose"]["metric"]["output"] = "AIR"
    p.ts.answers["diagnose_segment_fairness"] = lambda: segment_result("AIR", [])
    p._diagnose_panel()
    assert not hasattr(p, "data_grid") and drawn == []
    assert shown[-1].children == ["No weak segment found."]
    assert p.switch_dict["diagnose"]["latest_result"] is None


# ---------------------------------------------------------------- two-sample and mitigation tabs

def test_two_sample_tab_draws_every_chart_but_fairness_once(panel, drawn, choose):
    p = panel()
    choose(p, "sex")
    choose(p, "age")
    choose(p, "flag")
    p._two_sample_check_panel()
    p._two_sample_check_panel()
    ((name, kwargs),) = p.ts.calls
    assert name == "diagnose_fairness" and kwargs == {"group_config": p.get_group_config(), "dataset": "test"}
    cards = p.two_sample_test_output_widgets.children
    # three groups and the distance chart of the fake answer
    assert len(cards) == 4 and len(drawn) == 4
    latest = p.switch_dict["two_sample_test"]["latest_result"]
    assert list(latest.options)[:3] == ["sex", "age", "flag"] and "fairness" in latest.options
    assert latest.options["sex"]["figsize"] == {"height": p.flex_height(cols=2), "width": p.flex_width(cols=2)}
    assert p.switch_dict["two_sample_test"]["output_area"] == [p.two_sample_test_output_widgets]


def test_thresholding_refuses_regression_and_calls_with_thirty_cutoffs(panel, choose):
    p = panel(task="Regression")
    choose(p, "sex")
    p._thresholding_panel()
    (alert,) = p.thresholding_output_widgets.children
    assert (alert.children, alert.type, alert.dismissible) == (["Not support for regression task"], "error", True)
    assert p.ts.calls == [] and "group_config" not in p.switch_dict["thresholding"]
    p.ds.task_type = "Classification"
    p._update_thresholding()
    ((name, kwargs),) = p.ts.calls
    assert name == "diagnose_rethreshold_for_parity"
    # the choices stay those of the task the table was built for
    assert kwargs == {"group_config": p.get_group_config(), "dataset": "test", "favorable_label": 1, "metric": "SMD",
                      "performance_metric": REGRESSION_METRICS[0], "proba_cutoff": 30}
    assert set(p.switch_dict["thresholding"]["latest_result"].table) == {"Fairness", "Performance"}


def test_binning_keeps_its_fairness_table_and_retries_a_failed_first_run(panel, choose):
    p = panel()
    choose(p, "sex")
    p.param_dict["binning"]["binning_method"]["output"] = "Uniform"
    p.ts.fail.add("diagnose_rebin_for_parity")
    p._binning_panel()
    assert [a.children for a in p.message_slot.children] == [["diagnose_rebin_for_parity failed"]]
    assert p.binning_output_widgets.children == []
    p.ts.fail.clear()
    p._binning_panel()
    assert len(p.ts.calls) == 2
    assert p.ts.calls[-1][1] == {"group_config": p.get_group_config(), "dataset": "test", "favorable_label": 1,
                                 "metric": "AIR", "performance_metric": CLASSIFICATION_METRICS[0],
                                 "binning_method": "uniform", "bins": 10}
    assert list(p.switch_dict["binning"]["latest_result"].table.columns) == ["a"]
    assert p.switch_dict["binning"]["output_area"] == [p.binning_output_widgets]


# ---------------------------------------------------------------- state, reruns, errors and captions

def messages(p):
    return [a.children for a in p.message_slot.children]


@pytest.fixture
def to_a_dataset_without_models(monkeypatch, fire):
    def switch(p):
        p.get_registered_data_name = lambda value: value
        p.load_experiment_data = lambda name: None
        p.refresh_setting_widgets = lambda key: None

        def select(self, relate_data, multiple_select=True):
            self.model_select.v_models = []
        monkeypatch.setattr(BasePanel, "get_model_select", select)
        fire(p.dataset_select, "no-models")
    return switch


def test_a_dataset_without_models_opens_every_tab_and_runs_nothing(panel, to_a_dataset_without_models, fire, choose):
    p = panel()
    choose(p, "sex")
    p.models = ["chosen"]
    to_a_dataset_without_models(p)
    calls = p.ts.calls if hasattr(p.ts, "calls") else []
    # the form of the new dataset is not built yet: no groups, no crash on any tab
    assert p.get_group_config() == {}
    for idx in range(6):
        fire(p.selected_item, idx)
    assert p.shown_tab == "settings" and messages(p) == []
    choose(p, "sex")
    for idx in range(1, 6):
        fire(p.selected_item, idx)
        assert [a.children for a in error_area(p)] == [["Please select at least one model."]]
    assert p.models == [] and calls == []


def test_a_model_that_fails_to_load_says_so_in_the_panel(panel, fire):
    p = panel()

    class BrokenZoo:
        def load_registered_model(self, name, version=None):
            raise RuntimeError(f"the pickle of {name} names a function of a closed notebook")
    p.model_zoo, p.related_models = BrokenZoo(), {"gbm": 1}
    fire(p.model_select, ["gbm"])
    assert messages(p) == [["the pickle of gbm names a function of a closed notebook"]]
    p.model_zoo, p.get_loading_error = Zoo(), lambda **kw: []
    fire(p.model_select, ["gbm"])
    assert messages(p) == [] and [m.name for m in p.models] == ["gbm"]


def test_a_good_add_takes_the_refusal_away(panel, fire):
    p = panel()
    f = form(p)
    f.pro().v_model = None
    fire(f.add, None, "click")
    assert messages(p) == [["Please choose a protected and a reference category."]]
    f.pro().v_model = "A"
    fire(f.add, None, "click")
    assert messages(p) == [] and list(p.get_group_config()) == ["sex"]


RUNS = [(1, "diagnose_fairness"), (2, "diagnose_segment_fairness"), (3, "diagnose_fairness"),
        (4, "diagnose_rethreshold_for_parity"), (5, "diagnose_rebin_for_parity")]


@pytest.mark.parametrize("idx, method", RUNS)
def test_a_tab_runs_once_per_change_of_its_inputs(panel, drawn, idx, method, fire, choose):
    p = panel()
    p.models = ["chosen"]
    p.get_loading_error = lambda **kw: []
    p.ts.answers["diagnose_segment_fairness"] = lambda: segment_result(
        p.param_dict["diagnose"]["metric"]["output"], [0.5, 0.7])
    choose(p, "sex")
    key = TAB_KEYS[idx]

    def runs():
        return [name for name, _ in p.ts.calls if name == method]
    fire(p.selected_item, idx)
    assert runs() == [method]  # once on the first showing
    fire(p.selected_item, 0)
    fire(p.selected_item, idx)
    assert runs() == [method]  # unchanged inputs: the kept result
    # a changed setting runs again, once
    rows = p.param_dict[key]
    if rows:
        name = next(iter(rows))
        row = rows[name]
        other = [c for c in row["info"] if str(c) != str(row["output"])][0]
        p._setting_widgets[key][name].v_model = other
        fire(p._setting_widgets[key][name], other)
        assert len(runs()) == 2
        fire(p.selected_item, 0)
        fire(p.selected_item, idx)
        assert len(runs()) == 2
    # another split is another input
    p.data_select.v_model = "train"
    p.ts.calls.clear()
    p.switch_dict[key].pop("inputs")  # as a new suite of the split would
    fire(p.selected_item, idx)
    assert runs() == [method]


@pytest.mark.parametrize("tab, value, text", [
    ("diagnose", 0, "Num of Bins must be a whole number in [1, 30], got '0'."),
    ("diagnose", 10 ** 12, "Num of Bins must be a whole number in [1, 30], got '1000000000000'."),
    ("binning", 0, "Num of Bins must be a whole number in [1, 30], got '0'."),
    ("binning", 31, "Num of Bins must be a whole number in [1, 30], got '31'."),
])
def test_bins_out_of_range_are_refused_in_the_panel(panel, drawn, tab, value, text, choose):
    p = panel()
    choose(p, "sex")
    p.param_dict[tab]["bins"]["output"] = value
    getattr(p, f"_update_{tab}")()
    assert messages(p) == [[text]] and p.ts.calls == [] and drawn == []
    assert p.switch_dict[tab]["latest_result"] is None


@pytest.mark.parametrize("task, idx, label, text", [
    ("Classification", 1, None, "Favourable label: 1, the target's positive class (this tab has no setting for it)."),
    ("Classification", 3, None, "Favourable label: 1, the target's positive class (this tab has no setting for it)."),
    ("Classification", 4, 0, "Favourable label: 0, as the Favorable Label setting says."),
    ("Classification", 5, 1, "Favourable label: 1, as the Favorable Label setting says."),
    ("Regression", 1, None, None),
])
def test_each_chart_says_which_label_is_taken_as_favourable(panel, drawn, task, idx, label, text, fire, choose):
    p = panel(task=task)
    p.models = ["chosen"]
    p.get_loading_error = lambda **kw: []
    key = TAB_KEYS[idx]
    if label is not None:
        p.param_dict[key]["favorable_label"]["output"] = label
    choose(p, "sex")
    fire(p.selected_item, idx)
    cards = p.switch_dict[key]["output_area"][0].children
    assert cards
    for card in cards:
        captioned = card.children[0].children[0]
        assert captioned.children[0].children == ([] if text is None else [text])


def test_a_row_whose_chart_fails_says_so_and_keeps_no_chart_of_another_row(panel, drawn, choose):
    p = panel(kinds=("categorical", "numerical"))
    choose(p, "sex")
    result = segment_result("AIR", [0.9, 0.5, 0.2])
    p.ts.answers["diagnose_segment_fairness"] = lambda: result
    p._diagnose_panel()
    assert p.switch_dict["diagnose"]["latest_result"] is not None
    del result.options["x"]  # the chart of rows of x is missing
    row = [r[0] for r in p.data_grid.desserts].index("x")
    p.data_grid.vue_click_row(row)
    assert messages(p) == [["'x'"]] and p.switch_dict["diagnose"]["latest_result"] is None


def test_segments_of_an_encoded_category_are_named_in_the_table(panel, drawn, choose, encoded_dataset):
    rng = np.random.default_rng(2)
    table = pd.DataFrame({"income": rng.uniform(1, 9, 60), "region": rng.choice(["north", "south", "east"], 60),
                          "sex": rng.choice(["a", "b"], 60)})
    table["default"] = (rng.random(60) < 0.3).astype(int)
    ds = encoded_dataset(table, "default", "region", protected=["sex"])
    p = panel()
    p.ds = ds
    p.switch_dict["settings"]["output_area"] = []
    p._settings_panel()
    choose(p, "sex")

    def plots():
        return {"grid": [{"left": "0%"}, {"left": "0%"}], "xAxis": [{"axisLabel": {}}, {"axisLabel": {}}],
                "series": []}
    segments = pd.DataFrame({"Feature": ["region", "income", "region"], "Segment": [2.0, "[1.10, 2.66)", 0.0],
                             "Size": [5, 6, 7], "AIR": [0.2, 0.5, 0.7], "Threshold": [0.8] * 3, "Weak": [True] * 3})
    p.ts.answers["diagnose_segment_fairness"] = lambda: ValidationResult(
        key="segment_fairness", table={"g1": segments},
        options={f: {"g1": plots()} for f in ("region", "income")})
    p._diagnose_panel()
    assert [row[1] for row in p.data_grid.desserts] == ["south", "[1.10, 2.66)", "east"]


def test_a_target_the_dataset_encoded_names_its_favourable_label(panel, fire, choose):
    import tarsic
    rng = np.random.default_rng(0)
    table = pd.DataFrame({"x": rng.normal(size=40), "sex": rng.choice(["a", "b"], 40),
                          "outcome": rng.choice(["approved", "denied"], 40)})
    ds = tarsic.DataSet(name="lending-" + uuid.uuid4().hex[:4])
    ds.load_dataframe(table)
    ds.set_target("outcome")
    ds.encode_categorical(features="outcome")  # approved 0, denied 1
    ds.preprocess()
    ds.set_task_type("Classification")
    ds.set_protected_features(["sex"])
    p = panel()
    p.ds = ds
    p.switch_dict["settings"]["output_area"] = []
    p._settings_panel()
    p.models = ["chosen"]
    p.get_loading_error = lambda **kw: []
    choose(p, "sex")
    fire(p.selected_item, 1)
    caption = p.metric_caption.children
    assert caption == ["Favourable label: 1 (denied), the target's positive class (this tab has no setting for it)."]


def test_pickers_name_encoded_categories_and_ranges_show_the_users_numbers(panel, fire, choose, encoded_dataset):
    rng = np.random.default_rng(1)
    table = pd.DataFrame({"income": np.round(rng.uniform(2, 8, 60), 1).astype(np.float32),
                          "region": rng.choice(["north", "south", "east"], 60)})
    table.loc[0, "income"], table.loc[1, "income"] = np.float32(1.1), np.float32(8.7)
    table["default"] = (rng.random(60) < 0.3).astype(int)
    ds = encoded_dataset(table, "default", "region", protected=["region", "income"])
    p = panel()
    p.ds = ds
    p.switch_dict["settings"]["output_area"] = []
    p._settings_panel()
    f = form(p)
    assert f.feature.v_model == "region"
    assert sorted(i["text"] for i in f.pro().items) == ["east", "north", "south"]
    codes = {i["text"]: i["value"] for i in f.pro().items}
    choose(p, "region", pro=codes["south"], ref=codes["north"])
    row = f.area.children[0]
    assert [c.children[0].children[0] for c in row.children[1:3]] == ["Protected: south", "Reference: north"]
    # the groups hold the codes the models see
    assert p.get_group_config()["region"]["protected"] == codes["south"]
    f.feature.v_model = "income"
    fire(f.feature, "income")
    assert (f.pro().min, f.pro().max) == (1.1, 8.7)


# ---------------------------------------------------------------- in a kernel

def test_an_error_drawing_one_chart_is_shown_and_the_others_follow(run_notebook):
    shown = []
    (out,) = run_notebook([f"""
import types, vistrel
from IPython.display import HTML
from tarsic.dashboard.panels import equity_panel
from tarsic.utils.results import ValidationResult
drawn = []
def plot(option):
    if option["name"] == "bad":
        raise ValueError("bad chart")
    drawn.append(option["name"])
equity_panel.vistrel = types.SimpleNamespace(barplot=vistrel.barplot, vistrel_plot=plot)
class Exp:
    name = "e"
    def get_mlflow_experiment(self):
        return type("E", (), {{"tags": {{"raw_dataset": "", "md_datasets": "{{}}"}}}})()
    def get_dataset_info(self):
        return {{"task_type": "Classification"}}
p = equity_panel.EquityPanel(Exp())
p.get_group_config = lambda: {{"g": {{"feature": "g", "protected": 1, "reference": 0}}}}
options = {{"bad": {{"name": "bad"}}, "good": {{"name": "good"}}, "fairness": {{"name": "f"}}}}
p.ts = types.SimpleNamespace(diagnose_fairness=lambda **kw: ValidationResult(key="k", options=options))
p._update_two_sample_test()
HTML("<p>%d %s</p>" % (len(p.two_sample_test_output_widgets.children), drawn))
"""], errors=shown)
    # the failing chart's error is shown in its area; its card and the next chart follow
    assert shown == ["ValueError"] and out == ["<p>2 ['good']</p>"]


# ---------------------------------------------------------------- main road

@pytest.fixture(scope="module")
def credit(tmp_path_factory):
    """A fresh store with a 1,500-row credit table, its protected columns and one registered model."""
    import tarsic
    from tarsic.dashboard.experiment import Experiment
    from tarsic.models import KvXGBClassifier
    from tarsic.models.studio_model_zoo import StudioModelZoo
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("MLFLOW_HOME", str(tmp_path_factory.mktemp("equity-store")))
        demo = tarsic.DataSet(name="credit-demo")
        demo.load("SimuCredit")
        name = "credit" + uuid.uuid4().hex[:6]
        ds = tarsic.DataSet(name=name)
        ds.load_dataframe(demo.raw_data.iloc[:1500].reset_index(drop=True))
        ds.set_target("Approved")
        ds.set_task_type("Classification")
        ds.set_random_split(random_state=0)
        ds.set_protected_features(["Gender", "Race"])
        exp = Experiment("fair-" + uuid.uuid4().hex[:6])
        exp.data_load(ds)
        zoo = StudioModelZoo(ds, experiment_name=f"{name}:{exp.name}")
        zoo.add_model(KvXGBClassifier(n_estimators=10, max_depth=2, n_jobs=2), name="credit-xgb")
        zoo.train("credit-xgb")
        exp.register_model("credit-xgb", modelzoo=zoo)
        yield exp


def test_main_road_on_a_registered_model(credit, monkeypatch, fire, choose):
    from scipy.stats import ks_2samp
    drawn = []

    def plot(option):
        drawn.append(option)
        return vistrel.vistrel_plot(option, silent=True)
    monkeypatch.setattr(equity_panel, "vistrel", types.SimpleNamespace(barplot=vistrel.barplot, vistrel_plot=plot))
    exp = credit
    p = EquityPanel(experiment=exp, data_select_disable=True)
    p.show_panel()
    assert error_area(p)[0] is p.switch_dict["settings"]["output_area"][0]
    assert p.single_model and [m.name for m in p.models] == ["credit-xgb-1"] and p.data_select.v_model == "test"
    assert form(p).feature.items == ["Gender", "Race"]
    choose(p, "Gender")
    assert p.get_group_config() == {"Gender": {"feature": "Gender", "protected": 1, "reference": 0}}
    # uniform bins keep the run short; the tabs pass the choice on lowered
    for tab in ("diagnose", "binning"):
        p.param_dict[tab]["binning_method"]["output"] = "Uniform"
    keys = {}
    for idx, key in enumerate(TAB_KEYS[1:], start=1):
        fire(p.selected_item, idx)
        assert p.shown_tab == key
        keys[key] = p.switch_dict[key]["latest_result"].key
    assert list(keys.values()) == ["diagnose_fairness", "diagnose_segment_fairness", "diagnose_fairness",
                                   "diagnose_rethreshold_for_parity", "diagnose_rebin_for_parity"]
    assert p.data_grid.headers[-1] == "Group" and len(p.data_grid.desserts) == 10
    assert len(p.two_sample_test_output_widgets.children) == 1
    assert all("figsize" in o for o in drawn)
    # the KS view against scipy on the model's scores of the two groups
    p.param_dict["metrics"]["metric"]["output"] = "KS"
    fire(p.selected_item, 1)
    option = p.switch_dict["metrics"]["latest_result"].options
    X, _, _ = p.ds.get_X_y_data("test")
    gender = np.asarray(p.ds.get_protected_data(dataset="test")["Gender"])
    score = p.models[0].predict_proba(X)[:, 1]
    expected = ks_2samp(score[gender == 1], score[gender == 0]).statistic
    assert option["series"][0]["data"][0]["value"] == pytest.approx(expected, abs=1e-9)
    # the register popup registers the shown tab's result
    box = p.whole_panel.children[0].children[-1].children[0].children[0]
    fire(box.register_button, None, "click")
    box.name_field.v_model = "fairness-ks"
    fire(box.confirm_button, None, "click")
    table = exp.fs.list_registered_tests()
    assert "fairness-ks" in list(table["Name"])
    # the opener shows the same panel without the placeholder's refusal
    assert isinstance(exp.test_fairness(), v.Card)
