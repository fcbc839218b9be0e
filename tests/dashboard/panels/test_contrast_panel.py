"""The model comparison panel: its settings, the exact comparison calls with a recording suite,
the model selection, a comparison failing inside a kernel, and the main road on registered models."""
import pandas as pd
import pytest

import vistrel
from tarsic.dashboard.panels import contrast_panel
from tarsic.dashboard.panels.contrast_panel import ModelContrastPanel
from tarsic.utils.constants import CLASSIFICATION_METRICS, REGRESSION_METRICS
from tarsic.utils.results import ValidationResult


def choose(select, names):
    """A choice in the model selector: its value synced, then its change reported."""
    select.v_models = names
    select.vue_change_func(names)


def bars():
    return vistrel.barplot(x=["m1", "m2"], y=[1.0, 2.0]).render()


class Suite:
    """Records the comparisons and answers with results of their shape."""

    def __init__(self):
        self.calls = []
        self.fail = None

    def _result(self, name, kwargs, options):
        self.calls.append((name, kwargs))
        if self.fail:
            raise self.fail
        return ValidationResult(key=name, model=["m1", "m2"], inputs=dict(kwargs), options=options)

    def compare_accuracy_table(self, **kwargs):
        return self._result("accuracy", kwargs, {m: bars() for m in REGRESSION_METRICS + CLASSIFICATION_METRICS})

    def compare_reliability(self, **kwargs):
        return self._result("reliability", kwargs, {"width": bars(), "coverage": bars()})

    def compare_robustness(self, **kwargs):
        return self._result("robustness", kwargs, bars())

    def compare_resilience(self, **kwargs):
        return self._result("resilience", kwargs, bars())


class Drawn:
    def __init__(self):
        self.plotted = []

    def vistrel_plot(self, option):
        self.plotted.append(option)


@pytest.fixture
def panel(monkeypatch, FakeExperiment):
    drawn = Drawn()
    monkeypatch.setattr(contrast_panel, "mc", drawn)
    p = ModelContrastPanel(FakeExperiment())
    p.ts, p.models, p.drawn = Suite(), ["m1", "m2"], drawn
    p.data_select.v_model = "test"
    return p


def calls(p, name):
    return [kw for n, kw in p.ts.calls if n == name]


@pytest.mark.parametrize("task, metrics, disabled", [
    ("Regression", REGRESSION_METRICS, False), ("Classification", CLASSIFICATION_METRICS, True),
    ("Survival", REGRESSION_METRICS, False),
])
def test_default_settings_follow_the_task_type(task, metrics, disabled, FakeExperiment):
    exp = FakeExperiment(task_type=task)
    p = ModelContrastPanel(exp)
    table = p.param_dict
    assert [(tab, list(rows)) for tab, rows in table.items()] == [
        ("performance", ["metric"]), ("reliability", ["alpha"]),
        ("robustness", ["perturb_features", "perturb_method", "noise_levels", "metric", "random_state"]),
        ("resilience", ["method", "metric"])]
    for tab in ("performance", "robustness", "resilience"):
        assert (table[tab]["metric"]["info"], table[tab]["metric"]["default"]) == (metrics, metrics[0])
    alpha = table["reliability"]["alpha"]
    assert (alpha["label"], alpha["default"], alpha["type"], alpha["disabled"]) == ("Expected Coverage", "0.9", float, disabled)
    assert alpha["info"] == {"step": 0.1, "min": 0, "max": 1}
    assert list(alpha)[:4] == ["default", "type", "info", "label"]
    noise, seed = table["robustness"]["noise_levels"], table["robustness"]["random_state"]
    assert (noise["default"], noise["info"], seed["default"], seed["type"], seed["info"]) == (
        "0.1", {"step": 0.1, "min": 0, "max": 10}, "0", int, {"step": 1, "min": 0, "max": 10000})
    assert table["robustness"]["perturb_features"]["info"] == ["All Features", "a", "b"]
    assert list(p.switch_dict) == ["performance", "reliability", "robustness", "resilience"]
    assert [e["icon"] for e in p.switch_dict.values()] == ["mdi-chart-bar", "mdi-sticker-check-outline",
                                                           "mdi-clipboard-list-outline", "mdi-file-search-outline"]
    assert all(e["output_area"] == [] and e["latest_result"] is None for e in p.switch_dict.values())
    assert exp.info_calls == 1


def test_the_suite_is_built_on_the_chosen_models_and_a_caller_table_is_used_whole(monkeypatch, FakeExperiment):
    built = []
    monkeypatch.setattr(contrast_panel, "TestSuite", lambda *args, **kwargs: built.append((args, kwargs)) or "suite")
    exp = FakeExperiment()
    table = {"performance": {"metric": {"default": "MSE", "type": str, "info": ["MSE"], "label": "Metric"}}}
    p = ModelContrastPanel(exp, True, table)
    assert p.ts == "suite" and built == [((p.ds,), {"models": None})]
    assert p.param_dict is table and exp.info_calls == 0 and p.data_select_disable is True
    with pytest.raises(TypeError, match="Argument 'param_dict' has incorrect type"):
        ModelContrastPanel(exp, param_dict=type("D", (dict,), {})())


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
    monkeypatch.setattr(contrast_panel, "TestSuite", lambda ds, models: "suite")
    monkeypatch.setattr(BasePanel, "get_model_select", lambda self, relate_data, multiple_select=True: None)
    exp = FakeExperiment(task_type="Classification")  # the experiment's own dataset: another task, other features
    p = ModelContrastPanel(exp)
    assert exp.info_calls == 0 and p.data_select.v_model == "test"
    assert p.param_dict["robustness"]["metric"]["info"] == REGRESSION_METRICS
    assert p.param_dict["robustness"]["perturb_features"]["info"] == ["All Features", "p", "q"]
    assert p.param_dict["reliability"]["alpha"]["disabled"] is False


@pytest.mark.parametrize("coverage, alpha", [("0.9", 0.1), (0.9, 0.1), (0.95, 0.05), (0.999, 0.001)])
def test_reliability_compares_at_one_minus_the_coverage_and_draws_both_charts_tilted(panel, coverage, alpha):
    panel.param_dict["reliability"]["alpha"]["output"] = coverage
    panel.switch_tab_general(1)
    assert calls(panel, "reliability") == [{"train_dataset": "test", "test_dataset": "test", "alpha": alpha}]
    width, cover = panel.drawn.plotted
    options = panel.switch_dict["reliability"]["latest_result"].options
    assert width is options["width"] and cover is options["coverage"]
    size = {"height": panel.flex_height(cols=2), "width": panel.flex_width(cols=2)}
    for chart in (width, cover):
        assert chart["figsize"] == size and chart["xAxis"][0]["axisLabel"]["rotate"] == 45
        assert chart["legend"]["show"] is False


@pytest.mark.parametrize("level, levels", [("0.1", (0.1, 0.2, 0.3, 0.4)), (0.05, (0.05, 0.1, 0.15, 0.2)),
                                           (1, (1.0, 2.0, 3.0, 4.0))])
def test_robustness_compares_at_four_decimal_levels(panel, level, levels):
    panel.param_dict["robustness"]["noise_levels"]["output"] = level
    panel.data_select.v_model = "train"
    panel._update_robustness()
    (kw,) = calls(panel, "robustness")
    assert list(kw) == ["dataset", "perturb_features", "perturb_method", "noise_levels", "metric", "random_state"]
    assert kw == {"dataset": "train", "perturb_features": "All Features", "perturb_method": "quantile",
                  "noise_levels": levels, "metric": "MSE", "random_state": 0}
    (chart,) = panel.drawn.plotted
    assert chart is panel.switch_dict["robustness"]["latest_result"].options
    assert chart["figsize"] == {"height": panel.flex_height(), "width": panel.flex_width()}


def test_performance_draws_the_chart_of_the_chosen_metric_and_resilience_passes_three_settings(panel):
    panel.param_dict["performance"]["metric"]["output"] = "MAE"
    panel.switch_tab_general(0)
    panel.switch_tab_general(0)  # built and computed once: nothing changed
    assert calls(panel, "accuracy") == [{"test_dataset": "test"}]
    assert panel.drawn.plotted == [panel.switch_dict["performance"]["latest_result"].options["MAE"]]
    panel._update_resilience()
    assert calls(panel, "resilience") == [{"dataset": "test", "method": "worst-sample", "metric": "MSE"}]


@pytest.mark.parametrize("key", ["performance", "reliability", "robustness", "resilience"])
def test_a_failed_comparison_is_told_and_keeps_the_previous_result(panel, key, alert_texts):
    panel.show_panel()
    getattr(panel, f"_update_{key}")()
    kept, drawn = panel.switch_dict[key]["latest_result"], len(panel.drawn.plotted)
    panel.ts.fail = ValueError("A comparison needs at least one model; the model list is empty.")
    getattr(panel, f"_update_{key}")()
    assert alert_texts(panel) == ["A comparison needs at least one model; the model list is empty."]
    assert panel.switch_dict[key]["latest_result"] is kept and len(panel.drawn.plotted) == drawn
    panel.ts.fail = None
    getattr(panel, f"_update_{key}")()
    assert alert_texts(panel) == [] and panel.switch_dict[key]["latest_result"] is not kept


@pytest.mark.parametrize("tab, key, value, message", [
    ("reliability", "alpha", 1.5, "Expected Coverage must be a number in (0, 1), got '1.5'."),
    ("reliability", "alpha", 0, "Expected Coverage must be a number in (0, 1), got '0'."),
    ("reliability", "alpha", -1, "Expected Coverage must be a number in (0, 1), got '-1'."),
    ("robustness", "noise_levels", -1, "Noise Level must be a number in (0, 10], got '-1'."),
    ("robustness", "noise_levels", 0, "Noise Level must be a number in (0, 10], got '0'."),
])
def test_settings_out_of_range_are_told_and_compare_nothing(panel, tab, key, value, message, alert_texts):
    panel.show_panel()
    panel.param_dict[tab][key]["output"] = value
    getattr(panel, f"_update_{tab}")()
    assert alert_texts(panel) == [message] and calls(panel, tab) == []


class Model:
    def __init__(self, name):
        self.name = name


class Zoo:
    def __init__(self, fail=None):
        self.loads, self.fail = [], fail

    def load_registered_model(self, name, version):
        self.loads.append((name, version))
        if self.fail == name:
            raise ValueError(f"no registered model {name}")
        return Model(f"{name}-{version}")


class Data:
    data = pd.DataFrame({"x": [1.0]})
    task_type = "Classification"
    feature_names = ["u", "v"]
    target_feature_name = "label"


def test_a_model_selection_changes_models_and_suite_together_or_not_at_all(panel, monkeypatch, alert_texts):
    suites = []
    monkeypatch.setattr(contrast_panel, "TestSuite", lambda ds, models: suites.append(models) or Suite())
    panel.show_panel()
    panel.ds, panel.model_zoo = Data(), Zoo(fail="broken")
    panel.related_models = {"credit-xgb": 3, "lin": 1, "broken": 2}
    models, suite = panel.models, panel.ts
    choose(panel.model_select, [])
    error_area = panel.whole_panel.children[1].children[0].children
    assert error_area[0].children == ["Please select at least one model."]
    assert (panel.models, panel.ts) == (models, suite) and panel.model_zoo.loads == []
    choose(panel.model_select, ["lin", "broken"])
    assert alert_texts(panel) == ["The chosen models could not be loaded: no registered model broken"]
    assert (panel.models, panel.ts) == (models, suite)
    choose(panel.model_select, ["lin", "credit-xgb"])
    assert [m.name for m in panel.models] == ["lin", "credit-xgb"] and suites[-1] is panel.models
    assert panel.ts is not suite and calls(panel, "accuracy")  # the panel ran again on the new suite
    # a single model is compared, not refused
    choose(panel.model_select, ["lin"])
    assert [m.name for m in panel.models] == ["lin"]


def test_a_dataset_change_rewrites_the_dataset_rows(panel, monkeypatch, fire):
    monkeypatch.setattr(contrast_panel, "TestSuite", lambda ds, models: Suite())
    panel.show_panel()
    panel.param_dict["robustness"]["perturb_features"]["output"] = "a"
    monkeypatch.setattr(panel, "load_experiment_data", lambda name: setattr(panel, "ds", Data()))

    def model_select(relate_data):
        panel.model_zoo, panel.related_models = Zoo(), {"lin": 1}
        panel.model_select.v_models = ["lin"]
    monkeypatch.setattr(panel, "get_model_select", model_select)
    fire(panel.dataset_select, "credit")
    table = panel.param_dict
    for tab in ("performance", "robustness", "resilience"):
        assert (table[tab]["metric"]["info"], table[tab]["metric"]["output"]) == (CLASSIFICATION_METRICS, "AUC")
    assert table["robustness"]["perturb_features"]["info"] == ["All Features", "u", "v"]
    assert table["robustness"]["perturb_features"]["output"] == "All Features"
    assert table["reliability"]["alpha"]["disabled"] is True and "residual_feature" not in table["performance"]
    assert [m.name for m in panel.models] == ["lin"]


def test_a_switch_to_a_dataset_without_models_keeps_nothing_of_the_one_before(panel, monkeypatch, fire):
    panel.show_panel()
    assert panel.switch_dict["performance"]["latest_result"] is not None
    monkeypatch.setattr(panel, "load_experiment_data", lambda name: setattr(panel, "ds", Data()))

    def model_select(relate_data):
        panel.model_zoo, panel.related_models, panel.model_list = Zoo(), {}, []
        panel.model_select.v_models = []
    monkeypatch.setattr(panel, "get_model_select", model_select)
    fire(panel.dataset_select, "empty")
    assert panel.ts is None and panel.models is None
    assert all(e["latest_result"] is None for e in panel.switch_dict.values())
    assert panel.message_slot.children[0].children == ["Please select at least one model."]
    for tab in range(4):
        fire(panel.selected_item, tab)  # every tab shows the message, nothing raised
    panel.register_test_general()
    assert panel.experiment.registered == []


def test_the_opener_on_an_experiment_without_datasets_shows_the_loading_message(mlflow_home):
    from tarsic.dashboard.experiment import Experiment
    tree = Experiment("no-data").model_compare()
    assert tree.children[0].children[-2].children[0].children == ["Please register and select a dataset first."]


KERNEL_PANEL = """
import vistrel
from tarsic.dashboard.panels import contrast_panel
from tarsic.utils.results import ValidationResult
drawn, cleared = [], []
contrast_panel.mc = type("Drawn", (), {"vistrel_plot": staticmethod(drawn.append)})
contrast_panel.clear_output = lambda: cleared.append(1)

class Exp:
    name = "exp"
    def get_mlflow_experiment(self):
        return type("E", (), {"tags": {"raw_dataset": "", "md_datasets": "{}"}})()
    def get_dataset_info(self):
        return {"task_type": "Regression", "feature_names": ["a"], "target_name": "y"}

class Suite:
    fail = None
    def compare_reliability(self, **kwargs):
        if self.fail:
            raise ValueError(self.fail)
        bars = lambda: vistrel.barplot(x=["m1"], y=[1.0]).render()
        return ValidationResult(key="compare_reliability", options={"width": bars(), "coverage": bars()})

p = contrast_panel.ModelContrastPanel(Exp())
p.ts, p.models = Suite(), ["m1"]
p.show_panel()
p._update_reliability()
first = p.switch_dict["reliability"]["latest_result"]
p.ts.fail = "A comparison needs at least one model; the model list is empty."
"""


def test_in_a_kernel_a_failed_reliability_comparison_is_told_and_keeps_both_charts(run_notebook):
    shown = []
    run_notebook([KERNEL_PANEL, "before = len(drawn); p._update_reliability(); print('went on')",
                  "assert p.switch_dict['reliability']['latest_result'] is first\n"
                  "assert len(drawn) == before == 2 and len(cleared) == 2\n"
                  "assert p.message_slot.children[-1].children == "
                  "['A comparison needs at least one model; the model list is empty.']"], errors=shown)
    # nothing left the handler: the earlier width and coverage charts stay, no stale pair
    assert shown == []


# ------------------------------------------------------------------ on real registered models

@pytest.fixture(scope="module")
def store(tmp_path_factory):
    from threadpoolctl import threadpool_limits
    from tarsic.dashboard.experiment import Experiment
    from tarsic.data.studio_data_set import StudioDataSet
    from tarsic.models import KvElasticNet, KvXGBRegressor
    from tarsic.models.studio_model_zoo import StudioModelZoo
    with pytest.MonkeyPatch.context() as mp, threadpool_limits(limits=1):
        mp.setenv("MLFLOW_HOME", str(tmp_path_factory.mktemp("contrast-store")))
        exp = Experiment("contrast-road")
        exp.data_load("BikeSharing")
        ds = StudioDataSet(name="bike_pair")
        ds.load_dataframe(exp.ds.data.sample(1200, random_state=0).reset_index(drop=True))
        ds.set_target("cnt")
        ds.set_task_type("Regression")
        ds.set_random_split()
        ds.register()
        exp.data_load("bike_pair", override=True)
        zoo = StudioModelZoo(exp.ds, experiment_name=f"bike_pair:{exp.name}")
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
        p = ModelContrastPanel(store)
        assert [m.name for m in p.models] == [p.model_list[0]]
        p.show_panel()
        choose(p.model_select, ["lin", "bike-xgb"])
        assert p.switch_dict["performance"]["latest_result"].model == ["lin", "bike-xgb"]
        for tab in (1, 2, 3):
            fire(p.selected_item, tab)
            assert p.switch_dict[list(p.switch_dict)[tab]]["latest_result"].key.startswith("compare_")
        fire(p._setting_widgets["resilience"]["method"], "worst-cluster")
        assert p.switch_dict["resilience"]["latest_result"].inputs["method"] == "worst-cluster"
        fire(p.selected_item, 0)
        box = p.whole_panel.children[0].children[-1].children[0].children[0]
        box.name_field.v_model = "pair-result"
        fire(box.confirm_button, None, "click")
        assert store.fs.load_registered_test("pair-result")["key"] == "compare_accuracy_table"
