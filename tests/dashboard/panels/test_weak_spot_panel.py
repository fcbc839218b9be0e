"""The weakness panel: headless on a real store (selectors, the diagnosis and its row clicks, the
dataset and target changes), and with a recording slicing component for the tab's edge cases;
what an output area does with an error is checked in a real kernel."""
import types
import uuid

import numpy as np
import pandas as pd
import pytest

import tarsic
from tarsic.dashboard.experiment import Experiment
from tarsic.dashboard.panels import weak_spot_panel
from tarsic.dashboard.panels.weak_spot_panel import WeakSpotPanel
from tarsic.dashboard.utils.weakness_slicing import WeaknessSlicing
from tarsic.utils.constants import CLASSIFICATION_METRICS, REGRESSION_METRICS
from tarsic.utils.results import ValidationResult


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    """A classification dataset with three registered models, a regression dataset with one and
    a dataset without models, all split."""
    from tarsic.models import KvElasticNet, KvLogisticRegression, KvXGBClassifier
    from tarsic.models.studio_model_zoo import StudioModelZoo
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("MLFLOW_HOME", str(tmp_path_factory.mktemp("store")))
        exp = Experiment("weak-" + uuid.uuid4().hex[:6])
        demo = tarsic.DataSet()
        demo.load("SimuCredit")
        exp.support_multiple_datasets()
        names = []
        for i, (rows, target, task) in enumerate([(slice(0, 1500), "Approved", "Classification"),
                                                  (slice(1500, 2700), "Balance", "Regression"),
                                                  (slice(2700, 3700), "Approved", "Classification")]):
            ds = tarsic.DataSet(name=f"credit{i}-" + uuid.uuid4().hex[:4])
            ds.load_dataframe(demo.data.iloc[rows].reset_index(drop=True))
            ds.set_target(target)
            ds.set_task_type(task)
            ds.set_random_split(random_state=0)
            ds.register()
            exp.link_dataset(ds.name, md=True)
            names.append(ds.name)
        registered = {}
        for name, models in [(names[0], {"xgb-small": KvXGBClassifier(max_depth=2, n_estimators=10, n_jobs=1),
                                         "xgb-deep": KvXGBClassifier(max_depth=4, n_estimators=20, n_jobs=1),
                                         "logit": KvLogisticRegression()}),
                             (names[1], {"enet": KvElasticNet()})]:
            ds = tarsic.DataSet()
            ds.load_registered_data(name)
            zoo = StudioModelZoo(ds, experiment_name=f"{name}:{exp.name}")
            for model_name, model in models.items():
                zoo.add_model(model, name=model_name)
                zoo.train(model_name)
                exp.register_model(model_name, modelzoo=zoo)
            registered[name] = list(models)
        yield types.SimpleNamespace(exp=exp, datasets=names, models=registered)


@pytest.fixture
def panel(store):
    p = WeakSpotPanel(experiment=store.exp)
    p.show_panel()
    return p


def test_main_road_diagnosis_row_clicks_comparisons_and_registration(store, panel, fire):
    p = panel
    names = p.model_list
    assert sorted(names) == sorted(store.models[store.datasets[0]])
    assert (p.target_model_select.v_model, p.target_model_select.items) == (names[0], names)
    assert (p.model_select.label, p.model_select.items, p.model_select.v_models) == (
        "Select Comparison Models", names[1:], [])
    assert p.target_model.name == names[0] and p.compared_model == []
    assert p.data_select.items == ["train", "test"] and p.data_select.v_model == "test"
    assert p.param_dict["diagnose"]["metric"]["info"] is CLASSIFICATION_METRICS
    # the weakest segments: those the slicing component finds on its own, rounded, ten at most
    reference = WeaknessSlicing(dataset=p.ds, model=p.target_model)
    reference.slicing_diagnose(compared_models=[], dataset="test", method="uniform", bins=5, metric="performance",
                               performance_metric="AUC")
    table = reference.result.table
    grid = p.data_grid
    assert grid.headers == list(table.columns) and grid.selected_idx == 0
    assert grid.desserts == table.round(4).head(10).values.tolist()
    latest = p.switch_dict["diagnose"]["latest_result"]
    first = reference.plot_marginal(feature=table.iloc[0]["Feature"], segment_id=table.index[0],
                                    figsize=(p.flex_width(cols=2), p.flex_height(cols=2)))
    assert latest.options["series"] == first.options["series"]
    # a row click draws that row's segment
    grid.vue_click_row(3)
    assert grid.selected_idx == 3
    third = reference.plot_marginal(feature=table.iloc[3]["Feature"], segment_id=table.index[3],
                                    figsize=(p.flex_width(cols=2), p.flex_height(cols=2)))
    assert p.switch_dict["diagnose"]["latest_result"].options["series"] == third.options["series"]
    # comparison models (the target among them is left out)
    p.model_select.v_models = names[:2]
    p.model_select.vue_change_func(names[:2])
    assert [m.name for m in p.compared_model] == [names[1]] and [m.name for m in p.models] == names[:2]
    compared = p.switch_dict["diagnose"]["latest_result"]
    assert len(compared.options["series"]) > len(first.options["series"])
    # registering the shown chart
    before = len(store.exp.list_testsuite())
    popup = p.whole_panel.children[0].children[-1].children[0].children[0]
    popup.name_field.v_model = "weak-" + uuid.uuid4().hex[:4]
    fire(popup.confirm_button, None, event="click")
    assert len(store.exp.list_testsuite()) == before + 1


def test_a_new_target_clears_the_comparison_and_slices_anew(panel, fire):
    p = panel
    names = p.model_list
    p.model_select.v_models = names[1:]
    p.model_select.vue_change_func(names[1:])
    slicing = p.segmented_analysis
    p.target_model_select.v_model = names[2]
    fire(p.target_model_select, names[2])
    assert p.target_model.name == names[2] and p.segmented_analysis is not slicing
    assert p.segmented_analysis.model is p.target_model
    assert (p.model_select.items, p.model_select.v_models, p.compared_model) == (names[:2], [], [])
    assert p.switch_dict["diagnose"]["latest_result"].model == names[2]


def test_dataset_changes_rebuild_lists_metrics_and_the_slicing_object(store, panel, monkeypatch, fire):
    p = panel
    shown = []
    monkeypatch.setattr(weak_spot_panel, "display", shown.append)
    p.dataset_select.v_model = store.datasets[1]
    fire(p.dataset_select, store.datasets[1])
    # the regression metrics, the new dataset's model and choices
    assert p.param_dict["diagnose"]["metric"]["info"] is REGRESSION_METRICS
    assert p.param_dict["diagnose"]["metric"]["output"] == REGRESSION_METRICS[0]
    assert (p.target_model_select.items, p.target_model_select.v_model) == (["enet"], "enet")
    assert (p.model_select.items, p.model_select.v_models, p.compared_model) == ([], [], [])
    # the diagnosis runs on the new dataset
    assert p.segmented_analysis.dataset is p.ds and p.ds.name == store.datasets[1]
    assert p.segmented_analysis.model is p.target_model and p.target_model.name == "enet"
    assert "MSE" in p.data_grid.headers
    # back to three models: the comparison choices are those of the new list, the second and third chosen
    p.dataset_select.v_model = store.datasets[0]
    fire(p.dataset_select, store.datasets[0])
    names = p.model_list
    assert p.model_select.items == names[1:] and p.model_select.v_models == names[1:3]
    assert [m.name for m in p.compared_model] == names[1:3]
    # a dataset without models: the base's loading message, no target, no slicing object
    p.dataset_select.v_model = store.datasets[2]
    fire(p.dataset_select, store.datasets[2])
    assert not hasattr(p, "segmented_analysis") and not hasattr(p, "target_model")
    assert shown[-1].children[0].children == ["Please select at least one model."]


def test_a_switch_to_a_dataset_without_models_registers_nothing_of_the_one_before(store, panel, fire):
    assert panel.switch_dict["diagnose"]["latest_result"] is not None
    before = len(store.exp.list_testsuite())
    panel.dataset_select.v_model = store.datasets[2]
    fire(panel.dataset_select, store.datasets[2])
    assert panel.switch_dict["diagnose"]["latest_result"] is None
    panel.register_test_general()
    assert len(store.exp.list_testsuite()) == before
    assert panel.message_slot.children[-1].children == ["No result to register."]


def test_an_experiment_without_dataset_or_models_opens_with_the_loading_message(store, monkeypatch, FakeExperiment):
    shown = []
    monkeypatch.setattr(weak_spot_panel, "display", shown.append)
    exp = Experiment("empty-" + uuid.uuid4().hex[:6])
    assert exp.test_weakness() is not None
    assert shown[-1].children[0].children == ["Please register and select a dataset first."]
    only_empty = FakeExperiment(raw=store.datasets[2], task_type="Classification")
    only_empty.name = store.exp.name
    p = WeakSpotPanel(experiment=only_empty)
    p.show_panel()
    assert p.target_model_select.v_model is None and p.target_model_select.items == []
    assert not hasattr(p, "segmented_analysis")
    assert shown[-1].children[0].children == ["Please select at least one model."]


# ------------------------------------------------------------------ the tab with a recording slicing component

class Slicing:
    """Records its calls; its result's table is the class's `table`."""

    table = None
    made = []

    def __init__(self, dataset, model):
        self.dataset, self.model, self.calls, self.result = dataset, model, [], None
        Slicing.made.append(self)

    def slicing_diagnose(self, **kwargs):
        self.calls.append(("slicing_diagnose", kwargs))
        self.result = ValidationResult(key="weakness_slicing", table=Slicing.table)

    def plot_marginal(self, **kwargs):
        self.calls.append(("plot_marginal", kwargs))
        return ValidationResult(key="marginal", options={"segment": kwargs["segment_id"]})

    def plot_compare_marginal(self, **kwargs):
        self.calls.append(("plot_compare_marginal", kwargs))
        return ValidationResult(key="compare", options={"segment": kwargs["segment_id"]})


def segments(n, labels=None):
    rng = np.random.default_rng(1)
    labels = np.arange(100, 100 + n) if labels is None else labels
    return pd.DataFrame({"Feature": [f"f{i % 3}" for i in range(n)], "Segment": [f"[{i}, {i + 1})" for i in range(n)],
                         "Size": rng.integers(1, 50, n), "MSE": rng.random(n) + 1 / 3, "Threshold": 0.5,
                         "Weak": True}, index=pd.Index(labels))


@pytest.fixture
def fake(store, monkeypatch):
    drawn = []
    monkeypatch.setattr(weak_spot_panel, "WeaknessSlicing", Slicing)
    monkeypatch.setattr(weak_spot_panel, "mc", types.SimpleNamespace(vistrel_plot=drawn.append))
    shown = []
    monkeypatch.setattr(weak_spot_panel, "display", shown.append)
    Slicing.table = segments(25)
    Slicing.made.clear()
    p = WeakSpotPanel(experiment=store.exp)
    return types.SimpleNamespace(panel=p, drawn=drawn, shown=shown)


def test_diagnosis_calls_table_and_first_chart(fake):
    p = fake.panel
    p.param_dict["diagnose"]["slice_method"]["output"] = "Auto-XGB1"
    p.param_dict["diagnose"]["weakness_type"]["output"] = "RoBusTness"
    p.param_dict["diagnose"]["n_bins"]["output"] = 7
    p.param_dict["diagnose"]["metric"]["output"] = "F1"
    p.show_panel()
    slicing, = Slicing.made
    assert slicing.model is p.target_model and slicing.dataset is p.ds
    (name, kwargs), first = slicing.calls[:2]
    assert name == "slicing_diagnose" and kwargs == {"compared_models": [], "dataset": "test", "method": "auto-xgb1",
                                                     "features": None, "bins": 7, "metric": "robustness",
                                                     "performance_metric": "F1"}
    grid = p.data_grid
    assert len(grid.desserts) == 10 and grid.selected_idx == 0
    assert grid.headers == ["Feature", "Segment", "Size", "MSE", "Threshold", "Weak"]
    assert grid.desserts[0][3] == round(Slicing.table["MSE"].iloc[0], 4)
    # the chart calls get the unrounded table's values
    size = (p.flex_width(cols=2), p.flex_height(cols=2))
    assert first == ("plot_marginal", {"feature": "f0", "segment_id": 100, "figsize": size})
    assert p.switch_dict["diagnose"]["latest_result"].options == {"segment": 100} and fake.drawn == [{"segment": 100}]
    assert fake.shown[-1] is grid
    # a click on row 4
    grid.vue_click_row(4)
    assert grid.selected_idx == 4 and slicing.calls[-1][1]["segment_id"] == 104
    assert p.switch_dict["diagnose"]["latest_result"].options == {"segment": 104}
    # the tab shows its layout once; a later showing runs no update and shows the table again
    assert p.switch_dict["diagnose"]["output_area"][0].children[0].children[0].children == [p.diagnose_out]
    calls = len(slicing.calls)
    p._diagnose_panel()
    assert len(slicing.calls) == calls and fake.shown[-1] is grid


def test_a_short_table_and_comparison_models(fake):
    p = fake.panel
    Slicing.table = segments(3, labels=np.array([7, 2, 9], dtype=np.int64))
    p.show_panel()
    assert len(p.data_grid.desserts) == 3
    p.compared_model = [p.target_model]
    p.data_grid.vue_click_row(2)
    name, kwargs = Slicing.made[0].calls[-1]
    assert name == "plot_compare_marginal" and kwargs["segment_id"] == 9 and type(kwargs["segment_id"]) is int


@pytest.mark.parametrize("split, weakness, guarded", [
    ("train", "Overfit", True), ("test", "Overfit", False), ("train", "Performance", False),
])
def test_overfit_is_refused_on_the_train_split(fake, split, weakness, guarded, fire):
    p = fake.panel
    p.show_panel()
    slicing = Slicing.made[0]
    kept, calls = p.switch_dict["diagnose"]["latest_result"], len(slicing.calls)
    p.data_select.v_model = split
    p.param_dict["diagnose"]["weakness_type"]["output"] = weakness
    fire(p.data_select, split)
    if guarded:
        assert len(slicing.calls) == calls and p.switch_dict["diagnose"]["latest_result"] is kept
        alert = fake.shown[-1]
        assert (alert.children, alert.type, alert.dense, alert.dismissible) == (
            ['Overfit does not support data "train"'], "error", True, True)
    else:
        assert slicing.calls[calls][1]["dataset"] == split
        assert slicing.calls[calls][1]["metric"] == weakness.lower()


def test_no_weak_segment(fake):
    p = fake.panel
    Slicing.table = segments(0)
    p.show_panel()
    alert = fake.shown[-1]
    assert alert.children == ["No weak segment found."] and p.switch_dict["diagnose"]["latest_result"] is None
    assert not hasattr(p, "data_grid") and fake.drawn == []


def test_a_given_settings_table_is_used_unchanged(store):
    given = {"diagnose": {"weakness_type": {"default": "Overfit", "type": str, "info": ["Overfit"], "label": "W"}}}
    p = WeakSpotPanel(experiment=store.exp, param_dict=given)
    assert p.param_dict is given and "output" not in given["diagnose"]["weakness_type"]
    with pytest.raises(TypeError, match="Argument 'param_dict' has incorrect type"):
        WeakSpotPanel(experiment=store.exp, param_dict=[("diagnose", {})])


def test_hostile_names_stay_text_in_the_table(fake):
    p = fake.panel
    hostile = segments(2)
    hostile["Feature"] = ["</script>", "<img src=x onerror=alert(1)>"]
    Slicing.table = hostile
    p.show_panel()
    assert [row[0] for row in p.data_grid.desserts] == ["</script>", "<img src=x onerror=alert(1)>"]
    # the table's cells are text interpolations of the template, never markup
    assert "v-html" not in p.data_grid.template


# ------------------------------------------------------------------ in a kernel

def test_in_a_kernel_an_error_drawing_the_chart_is_absorbed_and_the_row_is_kept(run_notebook):
    shown = []
    outputs = run_notebook(["""
import types
import pandas as pd
from IPython.display import HTML, display
from tarsic.dashboard.panels import weak_spot_panel
from tarsic.utils.results import ValidationResult

class Exp:
    name = "e"
    def get_mlflow_experiment(self):
        return type("T", (), {"tags": {"raw_dataset": "", "md_datasets": "{}"}})()
    def get_dataset_info(self):
        return {"task_type": "Regression"}

class Slicing:
    def slicing_diagnose(self, **kw):
        self.result = ValidationResult(key="w", table=pd.DataFrame({"Feature": ["a"], "Size": [3]}, index=[4]))
    def plot_marginal(self, **kw):
        return ValidationResult(key="marginal", options={})

def broken(option):
    raise ValueError("cannot draw")

p = weak_spot_panel.WeakSpotPanel(experiment=Exp())
p.segmented_analysis = Slicing()
weak_spot_panel.mc = types.SimpleNamespace(vistrel_plot=broken)
p.show_panel()
display(HTML(p.switch_dict["diagnose"]["latest_result"].key))
"""], errors=shown)
    assert shown == ["ValueError"] and outputs[0][-1] == "marginal"


# ------------------------------------------------------------------ errors in the panel

def message(p):
    return [(a.children, a.type) for a in p.message_slot.children]


@pytest.mark.parametrize("key, value, text", [
    ("n_bins", 0, "Max Num of Bins must be a whole number in [1, 100], got '0'."),
    ("n_bins", 10 ** 12, "Max Num of Bins must be a whole number in [1, 100], got '1000000000000'."),
    ("random_state", -1, "Random State must be a whole number in [0, 10000], got '-1'."),
])
def test_a_setting_out_of_range_is_refused_in_the_panel(fake, key, value, text):
    p = fake.panel
    p.show_panel()
    slicing = Slicing.made[0]
    calls = len(slicing.calls)
    p.param_dict["diagnose"][key]["output"] = value
    p._update_diagnose()
    assert message(p) == [([text], "error")]
    # no slicing ran, and nothing of the earlier run stays as if it were current
    assert len(slicing.calls) == calls
    assert not hasattr(p, "data_grid") and p.switch_dict["diagnose"]["latest_result"] is None
    # a good value runs again and takes the alert away
    p.param_dict["diagnose"][key]["output"] = 5
    p._update_diagnose()
    assert message(p) == [] and len(slicing.calls) > calls


def test_a_failing_diagnosis_is_shown_in_the_panel_without_its_traceback(fake, monkeypatch):
    p = fake.panel
    p.show_panel()

    def fails(self, **kwargs):
        raise ValueError("A fit failed.\n"
                         "Traceback (most recent call last):\n  File \"x.py\", line 1\n"
                         "ValueError: Model 'bad' gave probabilities of shape (64, 1) for 64 rows.")
    monkeypatch.setattr(Slicing, "slicing_diagnose", fails)
    p._update_diagnose()
    assert message(p) == [(["A fit failed: ValueError: Model 'bad' gave probabilities of shape (64, 1) for 64 rows."],
                           "error")]
    assert not hasattr(p, "data_grid") and p.switch_dict["diagnose"]["latest_result"] is None


def test_a_target_that_fails_to_load_says_so_and_leaves_the_selector_on_the_model_whose_table_stays(
        store, panel, monkeypatch, fire):
    p = panel
    kept, headers = p.target_model.name, p.data_grid.headers

    def broken(**kwargs):
        raise RuntimeError("the pickle names a function of a notebook")
    monkeypatch.setattr(p.model_zoo, "load_registered_model", broken)
    name = p.model_list[1]
    p.target_model_select.v_model = name
    fire(p.target_model_select, name)
    assert message(p) == [(["the pickle names a function of a notebook"], "error")]
    assert p.target_model_select.v_model == kept == p.target_model.name and p.data_grid.headers == headers


def test_a_target_model_that_cannot_be_read_back_leaves_the_panel_open_with_its_error(store, monkeypatch):
    from tarsic.dashboard.panels.base import BasePanel
    real = BasePanel.get_model_select

    def select_then_break(self, *args, **kwargs):
        real(self, *args, **kwargs)

        def broken(**kw):
            raise AttributeError("Can't get attribute 'score' on <module '__main__'>")
        self.model_zoo.load_registered_model = broken
    monkeypatch.setattr(BasePanel, "get_model_select", select_then_break)
    shown = []
    monkeypatch.setattr(weak_spot_panel, "display", shown.append)
    p = WeakSpotPanel(experiment=store.exp)
    p.show_panel()
    assert not hasattr(p, "target_model") and p.switch_dict["diagnose"]["latest_result"] is None
    first = p.target_model_select.v_model
    (alert,) = shown[-1].children
    assert alert.children == [f"Model '{first}' could not be loaded: Can't get attribute 'score' on <module '__main__'>"]


def test_the_task_comes_from_the_dataset_shown_not_the_experiments_raw_table(store, FakeExperiment):
    # the raw table's default target is binary; the regression dataset is the one shown
    raw_table_binary = FakeExperiment(raw=store.datasets[1], task_type="Classification")
    raw_table_binary.name = store.exp.name
    p = WeakSpotPanel(experiment=raw_table_binary)
    p.show_panel()
    assert p.param_dict["diagnose"]["metric"]["info"] is REGRESSION_METRICS
    assert message(p) == [] and "MSE" in p.data_grid.headers


def test_a_row_whose_chart_fails_says_so_and_keeps_no_chart_of_another_row(fake, monkeypatch):
    p = fake.panel
    p.show_panel()
    assert p.switch_dict["diagnose"]["latest_result"].options == {"segment": 100}

    def fails(self, **kwargs):
        raise ValueError(f"segment {kwargs['segment_id']} has no rows left")
    monkeypatch.setattr(Slicing, "plot_marginal", fails)
    p.data_grid.vue_click_row(4)
    assert message(p) == [(["segment 104 has no rows left"], "error")]
    assert p.switch_dict["diagnose"]["latest_result"] is None
