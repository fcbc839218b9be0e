"""The model tuning panel, headless: its widgets at their places, the search space, the
tuner calls and alerts, the leaderboard and the registration of a candidate."""
import functools
import itertools
import math
import types
import uuid

import ipyvuetify as v
import numpy as np
import pandas as pd
import pytest

import tarsic
from tarsic.dashboard.experiment import Experiment
from tarsic.dashboard.panels import config
from tarsic.dashboard.panels import tuning_panel as tp
from tarsic.dashboard.panels.base import BasePanel
from tarsic.dashboard.panels.tuning_panel import TuningPanel
from tarsic.utils.constants import CLASSIFICATION_METRICS, REGRESSION_METRICS
from tarsic.utils.results import ValidationResult


def call(widget, data=None, event="click"):
    """The widget's handlers called as the front end's message calls them, errors not swallowed."""
    dispatcher = widget._event_handlers_map.get(event)
    for handler in dispatcher.callbacks if dispatcher else []:
        handler(widget, event, data)


def choose(select, value):
    """A select's new value reaches the kernel before its "change" event."""
    select.v_model = value
    call(select, value, "change")


def hidden(widget):
    return "d-none" in (widget.class_ or "")


# the boosting libraries take every core by default; the machine is shared
pytestmark = pytest.mark.usefixtures("few_threads")


def frame(n=1000, seed=0):
    rng = np.random.default_rng(seed)
    x1, x2, cat = rng.normal(size=n), rng.uniform(-2, 2, n), rng.integers(0, 3, n)
    logit = 2.0 * x1 - 0.5 * x2 + 0.3 * cat
    return pd.DataFrame({"x1": x1, "x2": x2, "cat": cat,
                         "y": (rng.random(n) < 1 / (1 + np.exp(-logit))).astype(int),
                         "yr": 3 * x1 + 0.5 * cat + 0.3 * rng.normal(size=n)})


def registered_dataset(task, columns):
    ds = tarsic.DataSet(name=f"tune-{task[:3].lower()}-{uuid.uuid4().hex[:6]}")
    data = frame()
    data = data.drop(columns=["yr" if task == "Classification" else "y"])[columns + ["y" if task == "Classification" else "yr"]]
    ds.load_dataframe(data)
    ds.set_target("y" if task == "Classification" else "yr")
    ds.set_task_type(task)
    ds.set_random_split(test_ratio=0.2, random_state=0)
    ds.register()
    return ds.name


@pytest.fixture(scope="module")
def datasets():
    """A regression and a classification dataset (with other features), both split and registered."""
    return {"reg": registered_dataset("Regression", ["x1", "x2", "cat"]),
            "cls": registered_dataset("Classification", ["x1", "cat"])}


@pytest.fixture
def exp(datasets):
    e = Experiment(f"tune-{uuid.uuid4().hex[:8]}")
    e.link_dataset(datasets["reg"], md=True)
    e.link_dataset(datasets["cls"], md=True)
    return e


@pytest.fixture
def shown(monkeypatch):
    """What the panel displays into its output areas, cleared as the areas are."""
    out = []
    monkeypatch.setattr(tp, "display", lambda *objs, **kw: out.extend(objs))
    monkeypatch.setattr(tp, "clear_output", lambda *a, **kw: out.clear())
    return out


def alerts(shown):
    return [(a.children[0], a.class_) for a in shown if isinstance(a, v.Alert)]


@pytest.fixture
def drawn(monkeypatch):
    charts = []
    monkeypatch.setattr(tp, "vistrel", types.SimpleNamespace(vistrel_plot=charts.append))
    return charts


class Tab:
    """The widgets of the tab's latest build, at their places."""

    def __init__(self, panel):
        self.panel = panel
        self.areas = panel.switch_dict["tune"]["output_area"]
        whole, tune_row, out_card, card = self.areas
        self.whole, self.card = whole, card
        self.area, self.add = whole.children[1].children[0], whole.children[2].children[0]
        self.area2, self.add2 = whole.children[5].children[0], whole.children[6].children[0]
        self.bar = whole.children[7].children[0]
        self.tune_btn, self.name = tune_row.children[0].children[0], tune_row.children[1].children[0]
        self.out = out_card.children[0].children[0]

    def tuned(self, param, lo=None, hi=None, count=None, scale=None, values=None):
        call(self.add)
        row = self.area.children[-1]
        if row.children[0].children[0].v_model != param:
            choose(row.children[0].children[0], param)
        if values is not None:
            row.children[1].children[0].v_models = values
        for place, value in ((1, scale), (2, lo), (3, hi), (4, count)):
            if value is not None:
                row.children[place].children[0].v_model = value
        return row

    def fixed(self, param, value):
        call(self.add2)
        row = self.area2.children[-1]
        choose(row.children[0].children[0], param)
        widget = row.children[1].children[0]
        if hasattr(widget, "v_models"):
            widget.v_models = value
        else:
            widget.v_model = value
        return row

    def tune(self):
        call(self.tune_btn)


@pytest.fixture
def panel(exp):
    p = TuningPanel(experiment=exp)
    p.show_panel()
    return p


def search_result(param_grid, metric, score):
    """A tuner's result over every combination: candidates in order, rows best first."""
    names = list(param_grid)
    params = [dict(zip(names, combo)) for combo in itertools.product(*param_grid.values())]
    metrics = [metric] if isinstance(metric, str) else list(metric)
    scores = {m: np.array([score(c, m) for c in params]) for m in metrics}
    value = {"params": params, **{f"param_{n}": [c[n] for c in params] for n in names},
             **{f"mean_test_{m}": s for m, s in scores.items()}}
    table = pd.DataFrame({**{n: [c[n] for c in params] for n in names}, **scores})
    first = metrics[0]
    better_low = first in ("MSE", "MAE", "LogLoss", "Brier")
    order = np.argsort(scores[first] if better_low else -scores[first], kind="stable")
    for m in metrics:
        ranks = np.empty(len(params), dtype=int)
        ranks[np.argsort(scores[m] if m in ("MSE", "MAE") else -scores[m], kind="stable")] = np.arange(1, len(params) + 1)
        table[f"{m}_rank"] = ranks
    table["Time"] = 0.01
    return ValidationResult(key="tune", value=value, table=table.iloc[order])


@pytest.fixture
def tuner(monkeypatch):
    """Recording grid and random tuners: they check the progress bar is shown when called."""
    rec = types.SimpleNamespace(calls=[], bar=None, error=None,
                                score=lambda c, m: sum(float(x) for x in c.values() if isinstance(x, (int, float))))

    def make(kind):
        class Fake:
            def __init__(self, dataset, model):
                self.dataset, self.model = dataset, model

            def run(self, **kw):
                assert rec.bar is not None and not hidden(rec.bar), "the progress bar shows during a search"
                rec.calls.append((kind, self.dataset, self.model, kw))
                if rec.error:
                    raise rec.error
                space = kw.get("param_grid", kw.get("param_distributions"))
                return search_result(space, kw["metric"], rec.score)
        return Fake
    monkeypatch.setattr(tp, "ModelTuneGridSweep", make("grid"))
    monkeypatch.setattr(tp, "ModelTuneRandomProbe", make("random"))
    return rec


@pytest.fixture
def tab(panel, tuner, shown, drawn):
    t = Tab(panel)
    tuner.bar = t.bar
    return t


# ------------------------------------------------------------------ candidate values

space = functools.partial(TuningPanel._get_search_space, None)


@pytest.mark.parametrize("args, expected", [
    ((0, 1, 5), [0.0, 0.25, 0.5, 0.75, 1.0]),
    ((1, 10, 4, "Grid", True), [1, 4, 7, 10]),
    ((1, 10, 5, "Grid", True), [1, 3, 5, 7, 9]),
    ((0.5, 10.5, 3, "Grid", True), [0, 6, 10]),
    ((0, 1, 3, "Grid", False, "Logarithmic"), [1e-16, 1e-08, 1.0]),
    ((1, 10, 10, "Grid", True, "Logarithmic"), [1, 1, 2, 2, 3, 4, 5, 6, 8, 10]),
    ((0, 1, 3, "Grid", False, "Exponential"), [0.0, math.log10(5.5), 1.0]),
    # a real grid keeps the decimals of its lower bound: no value leaves the range
    ((0.05, 0.25, 3), [0.05, 0.15, 0.25]),
    ((0.123, 1.123, 3), [0.123, 0.623, 1.123]),
    ((0.25, 0.25, 3), [0.25, 0.25, 0.25]),
    # the step's own decimals: 1e-05 keeps 5, 2.5e-05 keeps 6
    ((0, 4e-05, 5), [0.0, 1e-05, 2e-05, 3e-05, 4e-05]),
    ((0, 1e-04, 5), [0.0, 2.5e-05, 5e-05, 7.5e-05, 1e-04]),
    ((0.1, 0.7, 4), [0.1, 0.3, 0.5, 0.7]),
    # integers beyond 64 bits stay the whole numbers of the grid
    ((0, 1e20, 3, "Grid", True), [0, 5 * 10 ** 19, 10 ** 20]),
    ((-1e19, 1e19, 3, "Grid", True), [-10 ** 19, 0, 10 ** 19]),
    # one candidate: the lower bound as given, nothing else looked at
    ((5.0, 1.0, 1), [5.0]),
    ((-1.0, 1.0, 1, "Grid", False, "Logarithmic"), [-1.0]),
])
def test_search_space_values(args, expected):
    got = space(*args)
    assert got == pytest.approx(expected, rel=1e-12, abs=0)
    integer = len(args) > 4 and args[4]
    assert all(type(x) is (int if integer else float) for x in got)


@pytest.mark.parametrize("lo, hi, n", [(0.0, 1.0, 7), (-2.5, 3.75, 16), (1e-3, 2e-3, 33), (100.0, 100.5, 3)])
def test_linear_space_agrees_with_numpy(lo, hi, n):
    assert space(lo, hi, n) == pytest.approx(np.linspace(lo, hi, n).tolist(), rel=1e-12, abs=1e-15)


@pytest.mark.parametrize("lo, hi, n", [(0.001, 1000.0, 7), (0.5, 3.0, 4), (1e-4, 1.0, 9)])
def test_logarithmic_space_agrees_with_numpy(lo, hi, n):
    assert space(lo, hi, n, transform="Logarithmic") == pytest.approx(np.geomspace(lo, hi, n).tolist(), rel=1e-12)
    assert space(lo, hi, n, "Grid", True, "Logarithmic") == np.rint(np.geomspace(lo, hi, n)).astype(int).tolist()


def test_no_count_under_random_search_gives_ten_thousand_values():
    values = space(0.0, 1.0, None, "Random")
    assert len(values) == 10000 and values[0] == 0.0 and values[-1] == 1.0
    assert values == sorted(values)


@pytest.mark.parametrize("args, values", [
    ((1, 3, 4, "Random", True), [1, 2, 3]),
    ((2, 2, 3, "Random", True), [2]),
    ((0.5, 4.5, 9, "Random", True), [1, 2, 3, 4]),
    ((0, 3, None, "Random", True), [0, 1, 2, 3]),
    ((1, 10, 4, "Random", True), [1, 4, 7, 10]),  # a count the range holds still shapes the values
])
def test_a_random_search_draws_integers_from_the_range_whatever_the_count(args, values):
    assert space(*args) == values


@pytest.mark.parametrize("args, message", [
    ((0, 1, None, "Grid"), "n_grid cannot be None when method is grid"),
    ((0, 1, None, "Grid", True), "n_grid cannot be None when type is integer"),
    ((0, 1, 0), "n_grid must larger than 0"),
    ((0, 1, -3), "n_grid must larger than 0"),
    ((5, 1, 3), "Min value cannot be larger than max value"),
    ((1, 3, 4, "Grid", True), "n_grid of integer should be less than (max-min)"),
    ((2, 2, 3, "Grid", True), "n_grid of integer should be less than (max-min)"),
    ((-0.5, 1, 3, "Grid", False, "Logarithmic"), "Logarithm scale only allows value larger than 0"),
    ((0, 10, 3, "Grid", False, "Exponential"), "Exponential scale only allows range [0,10)"),
    ((-1, 1, 3, "Grid", False, "Exponential"), "Exponential scale only allows range [0,10)"),
    ((0, 1, 3, "Grid", False, "Cubic"), "Cubic"),
    ((0, float("inf"), 3), "finite"),
    ((float("nan"), 3, None, "Random", True), "finite"),
    ((0, 1, 10 ** 9), "n_grid cannot be larger than"),
    ((0, 1, 10 ** 30), "n_grid cannot be larger than"),
    ((0, 1, -10 ** 30), "n_grid must larger than 0"),
])
def test_search_space_refusals(args, message):
    with pytest.raises(ValueError) as err:
        space(*args)
    assert message in str(err.value)
    if "(" in message or message.startswith("n_grid must") or message.startswith("Min"):
        assert str(err.value) == message


# ------------------------------------------------------------------ construction and display

def test_construction_on_a_regression_dataset(exp, datasets, monkeypatch):
    zoos = []

    class Zoo:
        def __init__(self, dataset, experiment_name=None):
            zoos.append((dataset, experiment_name))
    monkeypatch.setattr(tp, "ModelZoo", Zoo)
    before = {cls: {k: dict(e) for k, e in t.items()} for cls, t in config.MODEL_PARAM_DICT.items()}
    p = TuningPanel(exp)
    assert issubclass(TuningPanel, BasePanel) and TuningPanel.__doc__ == "Panel for tuning and registering models"
    assert p.ds.name == datasets["reg"] and zoos == [(p.ds, f"{datasets['reg']}:{exp.name}")]
    assert (p.model_type, p.model_obj, p.model_name) == ("xgboost", "KvXGBRegressor", "XGBoost")
    assert p.model_type_select.items == list(config.MODEL_NAME_GENERAL.values())
    assert p.model_type_select.v_model == "XGBoost"
    assert (p.method_select.items, p.method_select.v_model) == (["Grid", "Random"], "Grid")
    assert (p.metric_select.items, p.metric_select.v_model, p.metric_select.multiple) == (REGRESSION_METRICS, ["MSE"], True)
    assert p.grid_select.v_model == 5 and type(p.grid_select.v_model) is int and hidden(p.grid_select)
    assert p.param_dict == {"tune": {}} and p.fixed_height == 800 + 150
    assert list(p.switch_dict) == ["tune"]
    entry = p.switch_dict["tune"]
    assert list(entry) == ["display_name", "panel_func", "update_func", "icon", "output_area", "latest_result"]
    assert (entry["display_name"], entry["update_func"], entry["icon"], entry["output_area"], entry["latest_result"]) == (
        "Training", None, "mdi-application", [], None)
    assert entry["panel_func"] == p._tune_panel
    assert p.result_table.items == [] and p.result_table.headers == [] and p.result_table.style_ == "width: 100%"
    xgb = p.model_param_dict["KvXGBRegressor"]
    assert xgb["mono_increasing_list"]["info"] == ["x1", "x2", "cat"] == xgb["mono_decreasing_list"]["info"]
    assert xgb["max_depth"]["output"] == 2 and xgb["max_depth"]["label"] == "max_depth"
    # the module's table stays as declared
    assert {cls: {k: dict(e) for k, e in t.items()} for cls, t in config.MODEL_PARAM_DICT.items()} == before
    assert p.model_param_dict is not config.MODEL_PARAM_DICT


def test_two_panels_keep_their_own_constraint_choices(exp, datasets):
    first = TuningPanel(exp)
    other = Experiment(f"tune-{uuid.uuid4().hex[:8]}")
    other.link_dataset(datasets["cls"], md=True)
    second = TuningPanel(other)
    assert second.model_obj == "KvXGBClassifier" and second.metric_select.items == CLASSIFICATION_METRICS
    assert second.metric_select.v_model == ["AUC"]
    assert first.model_param_dict["KvXGBRegressor"]["mono_increasing_list"]["info"] == ["x1", "x2", "cat"]
    assert second.model_param_dict["KvXGBRegressor"]["mono_increasing_list"]["info"] == ["x1", "cat"]
    assert config.MODEL_PARAM_DICT["KvXGBRegressor"]["mono_increasing_list"]["info"] == []


@pytest.mark.parametrize("bad", [{"tune": {}}.items(), __import__("collections").OrderedDict(tune={}), ["tune"]])
def test_param_dict_of_another_type_is_refused_first(exp, bad, monkeypatch):
    monkeypatch.setattr(BasePanel, "__init__", lambda *a, **k: pytest.fail("the base ran"))
    with pytest.raises(TypeError, match=r"Argument 'param_dict' has incorrect type \(expected dict, got .*"):
        TuningPanel(exp, param_dict=bad)


def test_a_callers_settings_reach_the_base_unchanged(exp, monkeypatch):
    sorted_out = []
    monkeypatch.setattr(BasePanel, "sort_out_param", lambda self: sorted_out.append(1))
    given = {"tune": {"depth": {"default": "3", "type": int}}}
    p = TuningPanel(exp, False, given)
    assert p.param_dict is given and sorted_out == []


def test_an_experiment_without_data_shows_the_loading_message():
    exp = Experiment(f"tune-{uuid.uuid4().hex[:8]}")
    page = exp.model_tune()
    shown_alerts = [w for w in page.children[1].children[0].children if isinstance(w, v.Alert)]
    assert [a.children[0] for a in shown_alerts] == ["Please register and select a dataset first."]


def test_show_panel_places_the_selectors_and_the_snackbar(panel):
    top = panel.whole_panel.children[0].children
    assert top[-1] is panel.snackbar
    assert panel.snackbar.children == ["Model Registered"] and panel.snackbar.v_model is False
    assert top[0].children == ["Model Tuning"] and top[1] is panel.dataset_select and top[2] is panel.model_type_select
    box = top[-2].children[0]
    assert box.children == [panel.method_select, panel.metric_select, panel.grid_select]
    assert panel.main_col.children == panel.switch_dict["tune"]["output_area"]


def test_a_dataset_of_the_other_task_rebuilds_model_metrics_and_choices(panel, datasets):
    tab = Tab(panel)
    call(tab.add)
    zoo = panel.model_zoo
    panel.model = object()
    choose(panel.dataset_select, datasets["cls"])
    assert panel.ds.name == datasets["cls"] and panel.ds.task_type == "Classification"
    assert panel.model_zoo is not zoo and panel.model is None
    assert (panel.model_type, panel.model_obj) == ("xgboost", "KvXGBClassifier")
    assert panel.metric_select.items == CLASSIFICATION_METRICS and panel.metric_select.v_model == ["AUC"]
    assert panel.model_param_dict["KvXGBClassifier"]["mono_increasing_list"]["info"] == ["x1", "cat"]
    fresh = Tab(panel)
    assert fresh.whole is not tab.whole and fresh.area.children == []
    assert panel.main_col.children == fresh.areas


def test_another_model_type_rebuilds_the_tab(panel):
    tab = Tab(panel)
    call(tab.add)
    ds, zoo = panel.ds, panel.model_zoo
    choose(panel.model_type_select, "LightGBM")
    assert (panel.model_type, panel.model_obj, panel.model_name) == ("lgbm", "KvLGBMRegressor", "LightGBM")
    assert panel.ds is ds and panel.model_zoo is zoo and panel.model is None
    fresh = Tab(panel)
    assert fresh.area.children == [] and fresh.name.v_model == "LightGBM-Tuned"
    call(fresh.add)
    assert fresh.area.children[0].children[0].children[0].items == [
        "n_estimators", "max_depth", "num_leaves", "learning_rate", "min_child_samples"]


# ------------------------------------------------------------------ the tab and its rows

def test_a_fresh_build(panel):
    tab = Tab(panel)
    assert len(tab.areas) == 4 and tab.areas[-1] is panel.register_card
    assert tab.area.children == [] and tab.area2.children == []
    assert hidden(tab.bar) and hidden(panel.register_card) and tab.bar.indeterminate
    assert tab.name.v_model == "XGBoost-Tuned" and tab.name.disabled is True
    assert [c.children[0].children for c in (tab.whole.children[0], tab.whole.children[4])] == [
        ["Tuning Parameters"], ["Fixed Parameters"]]
    assert panel.register_card.children[0].children == ["Tuning Leaderboard"]
    assert panel.register_card.children[1].children == [panel.result_table]
    assert tab.tune_btn.children == ["Tune"]
    assert [(c.cols, c.sm) for c in tab.areas[1].children] == [("12", "3"), ("12", "3")]


def test_search_iterations_show_only_for_random_search(panel):
    choose(panel.method_select, "Random")
    assert not hidden(panel.grid_select)
    choose(panel.method_select, "Other")
    assert not hidden(panel.grid_select)
    choose(panel.method_select, "Grid")
    assert hidden(panel.grid_select)


def test_tuned_rows_swap_their_value_columns(panel):
    choose(panel.model_type_select, "Decision Tree")
    tab = Tab(panel)
    call(tab.add)
    row = tab.area.children[0]
    select = row.children[0].children[0]
    assert select.items == ["max_depth", "min_samples_leaf", "criterion"] and select.v_model == "max_depth"
    assert [c.sm for c in row.children] == ["3", "2", "2", "2", "2", "1"] and {c.cols for c in row.children} == {"14"}
    assert select.label == "Parameter: Integer"
    first, last = row.children[0], row.children[-1]
    assert last.children[0].children[0].children == ["mdi-window-close"]
    choose(select, "criterion")
    assert [c.sm for c in row.children] == ["3", "8", "1"] and select.label == "Parameter: Categorical"
    assert row.children[0] is first and row.children[-1] is last
    assert row.children[1].children[0].v_models == ["squared_error"]
    choose(select, "min_samples_leaf")
    assert [c.sm for c in row.children] == ["3", "2", "2", "2", "2", "1"]


def test_random_search_leaves_a_continuous_count_empty(panel):
    tab = Tab(panel)
    choose(panel.method_select, "Random")
    continuous = tab.tuned("learning_rate")
    integer = tab.tuned("max_depth")
    assert continuous.children[4].children[0].v_model == ""
    assert integer.children[4].children[0].v_model not in ("", None)
    choose(panel.method_select, "Grid")
    assert continuous.children[4].children[0].v_model == ""
    grid_row = tab.tuned("subsample")
    choose(panel.method_select, "Random")
    assert grid_row.children[4].children[0].v_model not in ("", None)


def test_removing_rows(panel):
    tab = Tab(panel)
    rows = [tab.tuned(p) for p in ("max_depth", "learning_rate", "subsample")]
    call(rows[1].children[-1].children[0])
    assert tab.area.children == [rows[0], rows[2]] and rows[1].children == []
    fixed = [tab.fixed(p, "3") for p in ("max_depth", "n_estimators")]
    call(fixed[0].children[-1].children[0])
    # a closed fixed row stays in its place, empty
    assert tab.area2.children == fixed and fixed[0].children == []


def test_every_row_change_reaches_the_front_end(panel):
    # the front end hears only of values assigned anew, never of a list edited in place
    tab = Tab(panel)
    heard = []
    tab.area.observe(lambda c: heard.append(("area", len(c["new"]))), "children")
    tab.area2.observe(lambda c: heard.append(("area2", len(c["new"]))), "children")
    first, second = tab.tuned("max_depth"), tab.tuned("learning_rate")
    fixed = tab.fixed("n_estimators", "10")
    for name, r in (("tuned", first), ("fixed", fixed)):
        r.observe(lambda c, name=name: heard.append((name, len(c["new"]))), "children")
    choose(first.children[0].children[0], "subsample")
    choose(fixed.children[0].children[0], "learning_rate")
    call(second.children[-1].children[0])
    call(fixed.children[-1].children[0])
    assert heard == [("area", 1), ("area", 2), ("area2", 1), ("tuned", 6), ("fixed", 3), ("area", 1), ("fixed", 0)]


def test_fixed_rows_offer_every_parameter_but_lists(panel):
    tab = Tab(panel)
    call(tab.add2)
    row = tab.area2.children[0]
    select = row.children[0].children[0]
    assert select.items == ["n_estimators", "max_depth", "learning_rate", "subsample", "colsample_bytree",
                            "reg_lambda", "random_state"]
    assert select.v_model == "n_estimators" and select.label == "Parameter: Integer"
    assert [c.sm for c in row.children] == ["3", "4", "1"]
    first, last = row.children[0], row.children[2]
    choose(select, "learning_rate")
    assert select.label == "Parameter: Continuous" and row.children[0] is first and row.children[2] is last
    assert row.children[1].children[0].v_model == "0.1"


def test_a_model_whose_first_parameter_is_a_list_starts_on_it(panel, monkeypatch):
    table = panel.model_param_dict["KvXGBRegressor"]
    panel.model_param_dict["KvXGBRegressor"] = {"mono_increasing_list": table["mono_increasing_list"],
                                                "max_depth": table["max_depth"]}
    panel.initialize_panel()
    tab = Tab(panel)
    call(tab.add2)
    select = tab.area2.children[0].children[0].children[0]
    assert select.v_model == "mono_increasing_list" and select.items == ["max_depth"]
    assert select.label == "Parameter: List"


# ------------------------------------------------------------------ the run

def test_grid_search_receives_the_space_the_fold_and_the_metrics(tab, tuner, panel):
    choose(panel.metric_select, ["MAE", "MSE"])
    tab.tuned("max_depth", lo="1", hi="5", count="3")
    tab.tuned("learning_rate", lo="0.05", hi="0.25", count="3")
    tab.fixed("n_estimators", "10")
    tab.fixed("reg_lambda", "2.5")
    tab.tune()
    (kind, ds, model, kw), = tuner.calls
    assert kind == "grid" and ds is panel.ds and type(model).__name__ == "KvXGBRegressor"
    assert set(kw) == {"param_grid", "cv", "metric"} and kw["metric"] == ["MAE", "MSE"]
    assert kw["param_grid"] == {"max_depth": [1, 3, 5], "learning_rate": [0.05, 0.15, 0.25],
                                "n_estimators": [10], "reg_lambda": [2.5]}
    assert list(kw["param_grid"]) == ["max_depth", "learning_rate", "n_estimators", "reg_lambda"]
    (fit, score), = kw["cv"]
    n = panel.ds.train_x.shape[0]
    assert len(score) == math.ceil(0.2 * n) and len(fit) == n - len(score)
    assert sorted(np.concatenate([fit, score]).tolist()) == list(range(n))
    assert panel.model is model and hidden(tab.bar) and not hidden(panel.register_card)


def test_random_search_receives_its_iterations(tab, tuner, panel):
    choose(panel.method_select, "Random")
    panel.grid_select.v_model = "7"
    tab.tuned("max_depth", lo="1", hi="5", count="3")
    tab.tuned("subsample")
    tab.tune()
    (kind, _, _, kw), = tuner.calls
    assert kind == "random" and set(kw) == {"param_distributions", "n_iter", "metric", "cv"}
    assert kw["n_iter"] == 7 and type(kw["n_iter"]) is int
    assert len(kw["param_distributions"]["subsample"]) == 10000


def test_a_random_search_takes_a_count_wider_than_an_integer_range(tab, tuner, panel, shown):
    choose(panel.method_select, "Random")
    tab.tuned("max_depth", lo="1", hi="3", count="4")
    tab.tune()
    assert not alerts(shown)
    assert tuner.calls[0][3]["param_distributions"]["max_depth"] == [1, 2, 3]


def test_categorical_rows_search_their_chosen_values(panel, tuner, shown, drawn):
    choose(panel.model_type_select, "Decision Tree")
    tab = Tab(panel)
    tuner.bar = tab.bar
    tab.tuned("criterion", values=["squared_error", "absolute_error"])
    tab.tune()
    assert tuner.calls[0][3]["param_grid"] == {"criterion": ["squared_error", "absolute_error"]}
    axis = [a for a in drawn[0]["parallelAxis"] if a["name"] == "criterion"][0]
    assert axis["type"] == "category" and axis["data"] == ["squared_error", "absolute_error"]


@pytest.mark.parametrize("rows, message", [
    ([("t", "max_depth", "5", "1", "3")], "Min value cannot be larger than max value"),
    ([("t", "learning_rate", "abc", "1", "3")], "could not convert string to float: 'abc'"),
    ([("t", "learning_rate", "0", "1", "")], "n_grid cannot be None when method is grid"),
    ([("t", "max_depth", "1", "5", "")], "n_grid cannot be None when type is integer"),
    ([("t", "max_depth", "1", "3", "4")], "n_grid of integer should be less than (max-min)"),
    ([("t", "max_depth", "1", "5", "2.5")], "Grid count of max_depth must be a whole number, got '2.5'"),
    ([("t", "max_depth", "1", "5", "3"), ("t", "max_depth", "1", "5", "2")], "Repeated tuning parameters are not allowed"),
    ([("t", "max_depth", "1", "5", "3"), ("f", "max_depth", "3")], "Same parameter cannot be tuned and fixed at the same time"),
    ([("f", "max_depth", "3"), ("f", "max_depth", "4")], "Same parameter cannot be tuned and fixed at the same time"),
    ([("f", "max_depth", "abc")], "Fixed value of max_depth must be a whole number, got 'abc'"),
    ([("f", "learning_rate", "fast")], "Fixed value of learning_rate must be of type float, got 'fast'"),
])
def test_faulty_rows_stop_with_one_alert(tab, tuner, panel, shown, rows, message):
    for kind, param, *values in rows:
        if kind == "t":
            tab.tuned(param, lo=values[0], hi=values[1], count=values[2])
        else:
            tab.fixed(param, values[0])
    model = panel.model
    shown.append("left from an earlier click")
    tab.tune()
    assert alerts(shown) == [(message, "mx-4 my-2")] and len(shown) == 1
    assert tuner.calls == [] and panel.model is model and not hasattr(panel, "search_result")
    assert hidden(tab.bar) and hidden(panel.register_card) and tab.bar.class_ is not None
    # usable again
    for r in list(tab.area.children) + list(tab.area2.children):
        call(r.children[-1].children[0])
    tab.tuned("max_depth", lo="1", hi="3", count="2")
    tab.tune()
    assert len(tuner.calls) == 1 and alerts(shown) == []


def test_no_parameter_shows_its_alert_and_the_earlier_leaderboard(tab, tuner, panel, shown):
    tab.tuned("max_depth", lo="1", hi="3", count="2")
    tab.tune()
    model, items = panel.model, panel.result_table.items
    call(tab.area.children[0].children[-1].children[0])
    tab.tune()
    assert alerts(shown) == [("No parameter is set", "mx-4 py-2")] and len(tuner.calls) == 1
    assert hidden(tab.bar) and not hidden(panel.register_card)
    assert panel.result_table.items == items and panel.model is model


def test_a_failed_search_is_an_alert_not_a_stale_result(tab, tuner, panel, shown, drawn):
    tuner.error = ValueError("the search broke")
    tab.tuned("max_depth", lo="1", hi="3", count="2")
    tab.tune()
    assert alerts(shown) == [("the search broke", "mx-4 my-2")] and drawn == []
    assert hidden(tab.bar) and hidden(panel.register_card) and panel.result_table.disable_btn is False
    assert not hasattr(panel, "search_result") and panel.model is None
    tuner.error = None
    tab.tune()
    done = panel.model
    tuner.error = RuntimeError("again")
    tab.tune()
    assert alerts(shown) == [("again", "mx-4 my-2")] and hidden(panel.register_card) and panel.model is done


FAILED_FITS = """
All the 6 fits failed.
It is very likely that your model is misconfigured.
You can try to debug the error by setting error_score='raise'.

Below are more details about the failures:
--------------------------------------------------------------------------------
6 fits failed with the following error:
Traceback (most recent call last):
  File "fit.py", line 1, in fit
    X = check_array(X)
ValueError: could not convert string to float: 'yes'
"""


def test_a_search_whose_fits_failed_names_the_column_without_a_traceback(tab, tuner, panel, shown, monkeypatch):
    frame = pd.DataFrame({"age": [1.0, 2.0, 3.0, 4.0, 5.0], "smoker": ["yes", "no", "yes", "no", "yes"]})
    monkeypatch.setattr(panel, "ds", types.SimpleNamespace(train_x=frame, name="d"))
    tuner.error = ValueError(FAILED_FITS)
    tab.tuned("max_depth", lo="1", hi="3", count="2")
    tab.tune()
    assert alerts(shown) == [("All the 6 fits failed: ValueError: could not convert string to float: 'yes'. "
                              "The feature 'smoker' holds text the model cannot use: encode it in the processing "
                              "panel first", "mx-4 my-2")]


@pytest.fixture(scope="module")
def text_dataset():
    """A split regression dataset whose feature 'smoker' is still text: no model can use it."""
    rng = np.random.default_rng(0)
    ds = tarsic.DataSet(name=f"tune-txt-{uuid.uuid4().hex[:6]}")
    ds.load_dataframe(pd.DataFrame({"age": rng.normal(size=120), "smoker": rng.choice(["yes", "no"], 120),
                                    "y": rng.normal(size=120)}))
    ds.set_target("y")
    ds.set_task_type("Regression")
    ds.set_random_split(test_ratio=0.2, random_state=0)
    ds.register()
    return ds.name


@pytest.mark.parametrize("model_type", ["XGBoost", "Decision Tree", "LightGBM"])
def test_a_real_search_on_a_text_feature_names_that_feature(text_dataset, model_type, shown, drawn):
    # the dataset keeps its splits as matrices and a wrapper's own check words the fault by position:
    # the alert still names the column by its feature name
    e = Experiment(f"tune-{uuid.uuid4().hex[:8]}")
    e.data_load(text_dataset)
    p = TuningPanel(experiment=e)
    p.show_panel()
    choose(p.model_type_select, model_type)
    t = Tab(p)
    t.tuned("max_depth", lo="1", hi="3", count="2")
    t.tune()
    (text, _), = alerts(shown)
    assert "Traceback" not in text and ".. The" not in text
    assert text.endswith("The feature 'smoker' holds text the model cannot use: encode it in the processing "
                         "panel first")
    assert drawn == [] and hidden(p.register_card)


def test_an_unsplittable_training_split_is_an_alert(tab, tuner, panel, shown, monkeypatch):
    def too_small(*a, **kw):
        raise ValueError("With n_samples=1, test_size=0.2 and train_size=None, the resulting train set will be empty.")
    monkeypatch.setattr(tp, "train_test_split", too_small)
    tab.tuned("max_depth", lo="1", hi="3", count="2")
    tab.tune()
    assert alerts(shown)[0][0].startswith("With n_samples=1") and tuner.calls == [] and hidden(tab.bar)


def test_list_parameters_are_set_on_the_model_and_shown_as_text(tab, tuner, panel, drawn):
    tab.tuned("max_depth", lo="1", hi="3", count="2")
    tab.fixed("mono_increasing_list", ["x1", "cat"])
    tab.tune()
    (_, _, model, kw), = tuner.calls
    assert kw["param_grid"] == {"max_depth": [1, 3]}
    assert model.get_params()["mono_increasing_list"] == ["x1", "cat"]
    params = panel.new_search_result["params"]
    assert params == [{"max_depth": 1, "mono_increasing_list": "['x1', 'cat']"},
                      {"max_depth": 3, "mono_increasing_list": "['x1', 'cat']"}]
    assert panel.new_search_result is panel.search_result.value
    axis = [a for a in drawn[0]["parallelAxis"] if a["name"] == "mono_increasing_list"][0]
    assert axis["data"] == ["['x1', 'cat']"]


# ------------------------------------------------------------------ results

def test_the_leaderboard_chart_and_latest_result(tab, tuner, panel, drawn, monkeypatch):
    plots = []
    real = tp.visualize_parallel_plot
    monkeypatch.setattr(tp, "visualize_parallel_plot", lambda **kw: plots.append(kw) or real(**kw))
    # candidate 2 best, candidate 0 second, candidate 1 last
    tuner.score = lambda c, m: {1: 0.2, 2: 0.9, 3: 0.1}[c["max_depth"]] + (0.123456 if m == "MAE" else 0)
    choose(panel.metric_select, ["MSE", "MAE"])
    tab.tuned("max_depth", lo="1", hi="3", count="3")
    tab.tune()
    t = panel.result_table
    assert [r["index"] for r in t.items] == [2, 0, 1]
    assert t.items[0] == {"index": 2, "max_depth": 3, "MSE": 0.1, "MAE": 0.2235}
    assert [h["value"] for h in t.headers] == ["index", "max_depth", "MSE", "MAE", "register"]
    assert t.headers[-1] == {"text": "Register", "value": "register"} and t.headers[0] == {"text": "index", "value": "index"}
    assert t.sort_metric == "MSE" and t.sort_asc is False
    (kw,), (option,) = plots, drawn
    assert kw["index"] is True and kw["metric_list"] == ["MSE", "MAE"]
    assert kw["figsize"] == (panel.flex_width(cols=2) / 100, panel.flex_height() / 100)
    assert kw["categorical_params_dict"] == {}
    assert option["style"]["overflow"] == "hidden"
    axis = [a for a in option["parallelAxis"] if a["name"] == "max_depth"][0]
    assert axis["min"] is None and axis["max"] is None
    latest = panel.switch_dict["tune"]["latest_result"]
    assert (latest.key, latest.data, latest.model) == ("tune", panel.ds.name, panel.model.name)
    assert latest.options is option
    assert tab.name.disabled is False


def test_a_candidate_without_a_score_reaches_the_table_as_none(tab, tuner, panel):
    # a failed fit scores NaN, which is no JSON value the page could receive
    tuner.score = lambda c, m: float("nan") if c["max_depth"] == 3 else 0.5
    tab.tuned("max_depth", lo="1", hi="3", count="2")
    tab.tune()
    assert sorted(panel.result_table.items, key=lambda r: r["index"]) == [
        {"index": 0, "max_depth": 1, "MSE": 0.5}, {"index": 1, "max_depth": 3, "MSE": None}]
    assert panel.result_table.row_order[-1] == [r["index"] for r in panel.result_table.items].index(1)


def test_a_text_width_reaches_the_chart_unchanged(tab, tuner, panel, monkeypatch):
    plots = []
    monkeypatch.setattr(panel, "flex_width", lambda cols=1: "100%")
    real = tp.visualize_parallel_plot
    monkeypatch.setattr(tp, "visualize_parallel_plot", lambda **kw: plots.append(kw) or real(**kw))
    tab.tuned("max_depth", lo="1", hi="3", count="2")
    tab.tune()
    assert plots[0]["figsize"][0] == "100%"


@pytest.mark.parametrize("metric, scores, asc", [
    ("AUC", {1: 0.7, 3: 0.9}, True), ("ACC", {1: 0.7, 3: 0.9}, True), ("AUC", {1: 0.8, 3: 0.8}, False),
])
def test_larger_is_better_metrics_sort_ascending_flag(exp, datasets, tuner, shown, drawn, metric, scores, asc):
    p = TuningPanel(exp)
    p.show_panel()
    choose(p.dataset_select, datasets["cls"])
    choose(p.metric_select, [metric])
    tab = Tab(p)
    tuner.bar = tab.bar
    tuner.score = lambda c, m: scores[c["max_depth"]]
    tab.tuned("max_depth", lo="1", hi="3", count="2")
    tab.tune()
    assert p.result_table.sort_metric == metric and p.result_table.sort_asc is asc


# ------------------------------------------------------------------ registration

@pytest.fixture
def tuned(tab, tuner, panel):
    tab.tuned("max_depth", lo="1", hi="3", count="2")
    tab.fixed("n_estimators", "5")
    tab.fixed("mono_increasing_list", ["x1"])
    tab.tune()
    return tab


def test_registering_applies_the_rows_candidate(tuned, panel, exp, datasets):
    row = [r for r in panel.result_table.items if r["index"] == 1][0]
    tuned.name.v_model = "xgb-best"
    trained = []
    real_train = panel.model_zoo.train

    def train(name):
        # the bar shows and the buttons are off while the model trains
        assert not hidden(tuned.bar) and panel.result_table.disable_btn is True
        trained.append(name)
        return real_train(name)
    panel.model_zoo.train = train
    panel.result_table.vue_register(panel.result_table.items.index(row))
    assert trained == ["xgb-best"] and panel.snackbar.v_model is True
    model = panel.model_zoo.get_model("xgb-best")
    params = model.get_params()
    assert (params["max_depth"], params["n_estimators"]) == (3, 5)
    assert params["mono_increasing_list"] == ["x1"]
    assert model is not panel.model
    assert hidden(tuned.bar) and panel.result_table.disable_btn is False
    assert f"{datasets['reg']}:xgb-best" in exp.get_mlflow_experiment().tags["models"].split(",")
    loaded = panel.model_zoo.load_registered_model("xgb-best")
    assert loaded.get_params()["max_depth"] == 3
    board = panel._get_leaderboard([loaded])
    assert board["Model"].tolist() == ["xgb-best"] and "test MSE" in board.columns


def test_two_registrations_keep_two_models(tuned, panel, monkeypatch):
    monkeypatch.setattr(panel.experiment, "register_model", lambda name, modelzoo=None: None)
    for name, index in (("first", 0), ("second", 1)):
        tuned.name.v_model = name
        pos = [r["index"] for r in panel.result_table.items].index(index)
        panel.result_table.vue_register(pos)
    first, second = panel.model_zoo.get_model("first"), panel.model_zoo.get_model("second")
    assert first is not second
    assert (first.get_params()["max_depth"], second.get_params()["max_depth"]) == (1, 3)


@pytest.mark.parametrize("name, message", [
    ("", "The model name can not be empty"),
    ("two words", "There can not be space in model name"),
    ("a/b", "Invalid model name 'a/b': it may not hold '/', '\\', a quote or NUL, nor be '.' or '..'."),
    ("a\\b", "Invalid model name 'a\\\\b': it may not hold '/', '\\', a quote or NUL, nor be '.' or '..'."),
    ("a,b", 'There can not be "," in model name'),
    ("a:b", 'There can not be ":" in model name'),
    ("a'b", "Invalid model name \"a'b\": it may not hold '/', '\\', a quote or NUL, nor be '.' or '..'."),
    ("..", "Invalid model name '..': it may not hold '/', '\\', a quote or NUL, nor be '.' or '..'."),
    ("x" * 300, "Invalid model name 'xxxxxxxxxxxxxxxxxxxx...': it may be at most 200 bytes long, got 300."),
])
def test_bad_names_change_nothing(tuned, panel, shown, monkeypatch, name, message):
    registered = []
    monkeypatch.setattr(panel.experiment, "register_model", lambda **kw: registered.append(kw))
    monkeypatch.setattr(panel.model_zoo, "train", lambda n: pytest.fail("trained"))
    params = panel.model.get_params()
    tuned.name.v_model = name
    drawn_before = len(shown)
    panel.result_table.vue_register(0)
    panel.result_table.vue_register(0)
    assert alerts(shown[drawn_before:]) == [(message, "my-0")] * 2
    assert registered == [] and panel.model_zoo.list_model_names() == []
    assert panel.model.get_params() == params and panel.snackbar.v_model is False
    assert hidden(tuned.bar) and panel.result_table.disable_btn is False


def test_a_failed_training_registers_nothing(tuned, panel, shown, monkeypatch):
    registered = []
    monkeypatch.setattr(panel.experiment, "register_model", lambda **kw: registered.append(kw))
    monkeypatch.setattr(panel.model_zoo, "train", lambda name: (_ for _ in ()).throw(ValueError("fit failed")))
    tuned.name.v_model = "broken"
    panel.result_table.vue_register(0)
    assert alerts(shown)[-1] == ("fit failed", "my-0")
    assert registered == [] and "broken" not in panel.model_zoo.list_model_names()
    assert panel.snackbar.v_model is False and hidden(tuned.bar) and panel.result_table.disable_btn is False


def test_a_failed_training_gives_back_the_earlier_model_of_that_name(tuned, panel, monkeypatch):
    monkeypatch.setattr(panel.experiment, "register_model", lambda **kw: None)
    tuned.name.v_model = "kept"
    panel.result_table.vue_register(0)
    earlier = panel.model_zoo.get_model("kept")
    monkeypatch.setattr(panel.model_zoo, "train", lambda name: (_ for _ in ()).throw(ValueError("fit failed")))
    panel.result_table.vue_register(1)
    assert panel.model_zoo.get_model("kept") is earlier


def test_a_failed_registration_leaves_no_model_in_the_zoo(tuned, panel, shown, monkeypatch):
    def refuse(**kw):
        raise OSError("File name too long")
    monkeypatch.setattr(panel.experiment, "register_model", refuse)
    tuned.name.v_model = "refused"
    panel.result_table.vue_register(0)
    assert alerts(shown)[-1] == ("File name too long", "my-0")
    assert "refused" not in panel.model_zoo.list_model_names() and panel.snackbar.v_model is False


def test_after_two_builds_one_click_registers_once(tuned, panel, monkeypatch):
    registered = []
    monkeypatch.setattr(panel.experiment, "register_model", lambda **kw: registered.append(kw))
    items, model, result = panel.result_table.items, panel.model, panel.new_search_result
    panel.initialize_panel()
    fresh = Tab(panel)
    fresh.name.v_model = "once"
    panel.result_table.vue_register(0)
    assert [r["name"] for r in registered] == ["once"] and registered[0]["modelzoo"] is panel.model_zoo


# ------------------------------------------------------------------ in a kernel

KERNEL_SETUP = r'''
import uuid
import numpy as np, pandas as pd
import tarsic
from tarsic.dashboard.experiment import Experiment
from tarsic.dashboard.panels import tuning_panel as tp
from tarsic.utils.results import ValidationResult

rng = np.random.default_rng(0)
data = pd.DataFrame({"x1": rng.normal(size=300), "x2": rng.normal(size=300)})
data["y"] = data.x1 + 0.1 * rng.normal(size=300)
ds = tarsic.DataSet(name="kernel-" + uuid.uuid4().hex[:6])
ds.load_dataframe(data); ds.set_target("y"); ds.set_task_type("Regression"); ds.set_random_split()
ds.register()
exp = Experiment("kernel-" + uuid.uuid4().hex[:6])
exp.link_dataset(ds.name, md=True)
panel = tp.TuningPanel(experiment=exp)
panel.show_panel()
whole, tune_row, out_card, card = panel.switch_dict["tune"]["output_area"]
bar, area = whole.children[7].children[0], whole.children[1].children[0]
add, tune = whole.children[2].children[0], tune_row.children[0].children[0]
add._handle_event(None, {"event": "click", "data": None}, [])
area.children[0].children[0].children[0].v_model = "max_depth"
area.children[0].children[0].children[0]._handle_event(None, {"event": "change", "data": "max_depth"}, [])
low, high, count = (area.children[0].children[i].children[0] for i in (2, 3, 4))
low.v_model, high.v_model, count.v_model = "1", "3", "2"

class Broken:
    def __init__(self, dataset, model):
        pass
    def run(self, **kw):
        raise ValueError("the search broke")
tp.ModelTuneGridSweep = Broken
'''

KERNEL_FAILED_SEARCH = r'''
tune._handle_event(None, {"event": "click", "data": None}, [])
assert "d-none" in bar.class_ and "d-none" in card.class_ and not hasattr(panel, "search_result")
'''

KERNEL_FAILED_CHART = r'''
class Done:
    def __init__(self, dataset, model):
        pass
    def run(self, **kw):
        table = pd.DataFrame({"max_depth": [1, 3], "MSE": [0.2, 0.1], "MSE_rank": [2, 1], "Time": [0.0, 0.0]})
        return ValidationResult(key="tune", value={"params": [{"max_depth": 1}, {"max_depth": 3}],
                                                   "mean_test_MSE": np.array([-0.2, -0.1])}, table=table)
def broken_chart(**kw):
    raise RuntimeError("no chart")
tp.ModelTuneGridSweep = Done
tp.visualize_parallel_plot = broken_chart
tune._handle_event(None, {"event": "click", "data": None}, [])
# the output area showed the error and the click ended; the bar is down all the same
assert "d-none" in bar.class_ and panel.search_result is not None
'''

KERNEL_FAILED_TRAINING = r'''
def broken_fit(name):
    raise ValueError("fit failed")
panel.model_zoo.train = broken_fit
panel.result_table._click_handler({"index": 1})
assert panel.snackbar.v_model is False and panel.model_zoo.list_model_names() == []
assert exp.get_mlflow_experiment().tags["models"] == "{}" and "d-none" in bar.class_
'''


def test_in_a_kernel_failures_are_alerts_and_a_chart_error_stays_in_its_area(run_notebook):
    """A kernel's output areas absorb errors: the search and the training must not hide theirs there."""
    errors = []
    outputs = run_notebook([KERNEL_SETUP, KERNEL_FAILED_SEARCH, KERNEL_FAILED_CHART, KERNEL_FAILED_TRAINING],
                           errors=errors)
    # the failed search and the failed training: one alert each, no trace
    assert outputs[1] == [""] and outputs[3] == [""]
    assert errors == ["RuntimeError"]


# ------------------------------------------------------------------ the main road

def test_a_real_search_over_two_parameters_scores_like_scikit_learn_and_registers(panel, exp, drawn, monkeypatch):
    from sklearn.metrics import mean_squared_error
    from tarsic.models import KvXGBRegressor
    splits = []
    real_split = tp.train_test_split
    monkeypatch.setattr(tp, "train_test_split", lambda *a, **kw: splits.append(real_split(*a, **kw)) or splits[-1])
    tab = Tab(panel)
    tab.tuned("max_depth", lo="1", hi="2", count="2")
    tab.tuned("learning_rate", lo="0.1", hi="0.3", count="2")
    tab.fixed("n_estimators", "5")
    tab.tune()
    items = panel.result_table.items
    assert len(items) == 4 and [h["value"] for h in panel.result_table.headers] == [
        "index", "max_depth", "learning_rate", "n_estimators", "MSE", "register"]
    assert [r["MSE"] for r in items] == sorted(r["MSE"] for r in items)
    (fit, score), = splits
    X, y, _ = panel.ds.get_X_y_data(dataset="train")
    X, y = np.asarray(X), np.asarray(y).ravel()
    best = items[0]
    candidate = panel.new_search_result["params"][best["index"]]
    model = KvXGBRegressor(**candidate).fit(X[fit], y[fit])
    assert best["MSE"] == pytest.approx(mean_squared_error(y[score], model.predict(X[score])), abs=1e-4)
    # the chart's axes follow the candidates' own key order
    assert len(drawn) == 1 and [a["name"] for a in drawn[0]["parallelAxis"]] == ["index", *candidate, "MSE"]
    tab.name.v_model = "bike-best"
    panel.result_table.vue_register(0)
    assert panel.snackbar.v_model is True
    loaded = panel.model_zoo.load_registered_model("bike-best")
    assert {k: loaded.get_params()[k] for k in candidate} == candidate
    assert f"{panel.ds.name}:bike-best" in exp.get_mlflow_experiment().tags["models"].split(",")
