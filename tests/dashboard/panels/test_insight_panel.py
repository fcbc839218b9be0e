"""The explainability panel: headless on a real store with registered models (the main road, the
linked click, registration), and with a recording chart helper and chart package for the tabs'
edge cases; what an output area does with an error is checked in a real kernel."""
import copy
import types
import uuid

import pytest

import tarsic
from tarsic.dashboard.experiment import Experiment
from tarsic.dashboard.panels import insight_panel
from tarsic.dashboard.panels.insight_panel import InsightPanel
from tarsic.utils.results import ValidationResult
from vistrel.render.local_server.utils import dispatch_event, get_resource

INHERENT, POST_HOC = "Inherent Interpretability", "Post-hoc Explainability"


# ------------------------------------------------------------------ a real store

@pytest.fixture(scope="module")
def store(tmp_path_factory):
    """An experiment on a small credit dataset (split, protected features) with two registered
    models, and a second split dataset without models."""
    from tarsic.models import KvSplitTreeClassifier, KvXGBClassifier
    from tarsic.models.studio_model_zoo import StudioModelZoo
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("MLFLOW_HOME", str(tmp_path_factory.mktemp("store")))
        exp = Experiment("insight-" + uuid.uuid4().hex[:6])
        demo = tarsic.DataSet()
        demo.load("SimuCredit")
        names = []
        for i, rows in enumerate([slice(0, 1200), slice(1200, 2000)]):
            ds = tarsic.DataSet(name=f"credit{i}-" + uuid.uuid4().hex[:4])
            ds.load_dataframe(demo.data.iloc[rows].reset_index(drop=True))
            ds.set_target("Approved")
            ds.set_task_type("Classification")
            ds.set_random_split(random_state=0)
            ds.set_protected_features(["Gender", "Race"])
            ds.register()
            names.append(ds.name)
        exp.support_multiple_datasets()
        exp.link_dataset(names[0], md=True)
        exp.link_dataset(names[1], md=True)
        ds = tarsic.DataSet()
        ds.load_registered_data(names[0])
        zoo = StudioModelZoo(ds, experiment_name=f"{names[0]}:{exp.name}")
        zoo.add_model(KvXGBClassifier(max_depth=2, n_estimators=10, n_jobs=1), name="xgb-small")
        zoo.add_model(KvSplitTreeClassifier(max_depth=2), name="tree")
        for model in ("xgb-small", "tree"):
            zoo.train(model)
            exp.register_model(model, modelzoo=zoo)
        yield types.SimpleNamespace(exp=exp, datasets=names, mp=mp)


@pytest.fixture
def panel(store):
    p = InsightPanel(experiment=store.exp, data_select_disable=True)
    p.show_panel()
    return p


@pytest.fixture
def choose_model(fire):
    def choose(p, name):
        p.model_select.v_model = name
        fire(p.model_select, name)
    return choose


def test_main_road_global_click_register_and_local(store, panel, fire, choose_model):
    p = panel
    assert p.__doc__ == "Panel for tesing explainability of model"
    assert p.dataset_list == store.datasets and p.data_select.v_model == "test"
    choose_model(p, "xgb-small")
    assert p.model.name == "xgb-small" and p.ts.get_model() is p.model
    assert p.explainability_obj.ts is p.ts and p.explainability_obj.model_name == "KvXGBClassifier"
    # the global tab: importance and the default feature's effect, side by side
    latest = p.switch_dict["global"]["latest_result"]
    assert p.main_col.children == [p.global_output_widgets] and len(p.global_output_widgets.children) == 2
    importance, effect = latest.options["result1"], latest.options["result2"]
    default = importance["series"][0]["x_value"][-1]
    assert (latest.key, latest.inputs, latest.model) == ("explain_global", {"dataset": "test", "feature": default},
                                                         "xgb-small")
    assert latest.data == p.ds.name
    assert importance["series"][0]["data"][-1]["itemStyle"]["color"] == "#1f77b4"
    assert (effect["chart_id"], effect["link_id"]) == (None, None)
    assert p.event_id == importance["event"]["event_id"]
    # a click on another bar draws that feature's effect in the linked frame
    clicked = importance["series"][0]["x_value"][0]
    assert clicked != default
    html = dispatch_event(p.event_id, {"selected": clicked})
    assert importance["event"]["link_id"] in html
    # registering keeps the importance and registers the clicked feature's effect
    p.register_test()
    registered = p.switch_dict["global"]["latest_result"]
    assert registered.inputs == {"dataset": "test", "feature": clicked}
    assert registered.options["result1"] is importance
    reference = p.ts.interpret_effects(features=clicked)
    assert registered.options["result2"]["series"] == reference.options["series"]
    assert registered.options["result2"]["link_id"] is None
    suites = store.exp.list_testsuite()
    assert len(suites) >= 1
    # the local tab, then its post-hoc method through its setting widget
    fire(p.selected_item, 1)
    local = p.switch_dict["local"]["latest_result"]
    assert (local.key, local.inputs) == ("explain_local", {"dataset": "test", "sample_idx": 0})
    assert local.options["result1"]["title"]["text"].endswith(" (FI)")
    assert local.options["result2"]["title"]["text"].endswith(" (EI)")
    fire(p._setting_widgets["local"]["method"], POST_HOC)
    local = p.switch_dict["local"]["latest_result"]
    assert (local.options["result1"]["title"], local.options["result2"]["title"]) == ({"text": "LIME"},
                                                                                     {"text": "SHAP"})
    assert local.options["result1"]["figsize"] == {"width": p.flex_width(cols=2), "height": p.flex_height(cols=2)}


def test_a_split_tree_shows_its_whole_tree_and_forgets_the_last_click(panel, choose_model):
    p = panel
    choose_model(p, "xgb-small")
    dispatch_event(p.event_id, {"selected": "Balance"})
    choose_model(p, "tree")
    assert p.model.name == "tree" and p.event_id is None
    latest = p.switch_dict["global"]["latest_result"]
    assert latest.inputs == {"dataset": "test"} and latest.options["result2"] is None
    assert latest.options["result1"]["figsize"] == {"width": p.flex_width(), "height": p.flex_height()}
    card, = p.global_output_widgets.children
    assert card.lg == 12
    # no stale click: registering adds no effect chart
    p.register_test()
    assert p.switch_dict["global"]["latest_result"] is latest


def test_split_and_dataset_changes_rebuild_the_suite(store, panel, fire, choose_model):
    p = panel
    choose_model(p, "xgb-small")
    suite = p.ts
    p.data_select.v_model = "train"
    fire(p.data_select, "train")
    assert p.ts is not suite and p.model.name == "xgb-small"
    assert p.switch_dict["global"]["latest_result"].inputs["dataset"] == "train"
    # a dataset without models: the base's loading message, no model, no suite
    p.dataset_select.v_model = store.datasets[1]
    fire(p.dataset_select, store.datasets[1])
    assert p.model is None and p.explainability_obj is None and p.event_id is None
    alert, = p.global_output_widgets.children
    assert alert.children == ["Please select at least one model."]
    # and back
    p.dataset_select.v_model = store.datasets[0]
    fire(p.dataset_select, store.datasets[0])
    assert p.model.name == p.model_select.v_model and p.explainability_obj.ts.get_dataset() is p.ds
    assert p.switch_dict["global"]["latest_result"].model == p.model.name


def test_a_selection_failing_the_loading_check_keeps_the_previous_state(panel, monkeypatch, choose_model):
    p = panel
    choose_model(p, "xgb-small")
    before = (p.model, p.ts, p.explainability_obj, p.event_id, copy.deepcopy(p.param_dict))
    shown = [insight_panel.v.Alert(children=["broken"])]
    monkeypatch.setattr(p, "get_loading_error", lambda model_selected=None, require_protected=False: shown)
    choose_model(p, "tree")
    assert (p.model, p.ts, p.explainability_obj, p.event_id) == before[:4]
    assert p.param_dict == before[4]
    assert p.whole_panel.children[1].children[0].children == shown


def test_the_model_loaded_at_opening_registers_under_its_own_name(store, panel):
    # nothing chosen yet: the base's first model, under the name it was registered by, not the zoo's "-1"
    first = panel.model_list[0]
    assert panel.model.name == first and panel.explainability_obj.ts.get_model().name == first
    assert panel.switch_dict["global"]["latest_result"].model == first


def test_an_experiment_without_dataset_opens_with_the_loading_message(store):
    exp = Experiment("empty-" + uuid.uuid4().hex[:6])
    tree = exp.test_explainability()
    assert tree is not None
    p = InsightPanel(experiment=exp)
    p.show_panel()
    assert p.explainability_obj is None
    alert, = p.global_output_widgets.children
    assert alert.children == ["Please register and select a dataset first."]


def test_a_dataset_without_models_opens_with_the_no_model_message(store, fire):
    class OnlySecond:
        name = store.exp.name

        def get_mlflow_experiment(self):
            return type("E", (), {"tags": {"raw_dataset": store.datasets[1], "md_datasets": "{}"}})()

    p = InsightPanel(experiment=OnlySecond())
    p.show_panel()
    assert p.model is None and p.explainability_obj is None
    alert, = p.global_output_widgets.children
    assert alert.children == ["Please select at least one model."]
    fire(p.selected_item, 1)
    alert, = p.local_output_widgets.children
    assert alert.children == ["Please select at least one model."]


def test_a_switch_to_a_dataset_without_models_registers_nothing_of_the_one_before(store, panel, fire):
    assert panel.switch_dict["global"]["latest_result"] is not None
    before = len(store.exp.list_testsuite())
    fire(panel.dataset_select, store.datasets[1])
    assert panel.model is None
    assert [e["latest_result"] for e in panel.switch_dict.values()] == [None, None]
    panel.register_test_general()
    assert len(store.exp.list_testsuite()) == before
    assert panel.message_slot.children[-1].children == ["No result to register."]


# ------------------------------------------------------------------ settings

def test_own_settings_table_and_a_given_one(store):
    p = InsightPanel(experiment=store.exp)
    method = {"default": INHERENT, "type": str, "info": [INHERENT, POST_HOC], "label": "Method",
              "control": {"model_idx": [INHERENT]}, "output": INHERENT}
    assert p.param_dict == {"global": {"method": method},
                            "local": {"method": method, "sample_idx": {"default": "0", "type": int,
                                                                       "info": {"step": 1, "min": 0, "max": 10000},
                                                                       "label": "Sample Index", "output": 0}}}
    assert p.param_dict["global"]["method"]["info"] is not p.param_dict["local"]["method"]["info"]
    assert list(p.switch_dict) == ["global", "local"]
    assert [(e["display_name"], e["icon"]) for e in p.switch_dict.values()] == [("Global", "mdi-table-column"),
                                                                                ("Local", "mdi-table-row")]
    given = {"global": {"method": dict(method)}, "local": {"method": dict(method), "sample_idx": {
        "default": "3", "type": int, "info": {"min": 0, "max": 9}, "label": "Sample Index"}}}
    q = InsightPanel(experiment=store.exp, param_dict=given)
    assert q.param_dict is given and "output" not in given["local"]["sample_idx"]


@pytest.mark.parametrize("bad", [[], "x", __import__("collections").OrderedDict()])
def test_param_dict_must_be_a_plain_dict(bad):
    with pytest.raises(TypeError, match="Argument 'param_dict' has incorrect type"):
        InsightPanel(experiment=None, param_dict=bad)


class ExpertMix:
    def __init__(self, n):
        self.n = n
        self.name = "mix"

    def get_params(self):
        return {"n_clusters": self.n}


KvExpertMixClassifier = type("KvExpertMixClassifier", (ExpertMix,), {})
KvXGBClassifier = type("KvXGBClassifier", (ExpertMix,), {})


def test_expert_settings_follow_the_model(store, monkeypatch):
    p = InsightPanel(experiment=store.exp)
    refreshed = []
    real_refresh = p.refresh_setting_widgets
    monkeypatch.setattr(p, "refresh_setting_widgets", lambda key: (refreshed.append(key), real_refresh(key)))
    p.param_dict["local"]["sample_idx"]["output"] = 25
    p.model = KvExpertMixClassifier(3)
    p._expert_mix_params_update()
    for tab in ("global", "local"):
        row = p.param_dict[tab]["model_idx"]
        assert {k: row[k] for k in ("default", "type", "info", "disabled")} == {
            "default": "0", "type": int, "info": ["0", "1", "2"], "disabled": False}
    assert p.param_dict["local"]["sample_idx"]["default"] == "25"
    assert refreshed == ["global", "local"]
    # the flag follows the global method, whatever the local one
    p.param_dict["global"]["method"]["output"] = POST_HOC
    p.param_dict["local"]["method"]["output"] = INHERENT
    p._expert_mix_params_update()
    assert p.param_dict["global"]["model_idx"]["disabled"] is True and p.param_dict["local"]["model_idx"]["disabled"]
    assert p.param_dict["global"]["method"]["default"] == POST_HOC
    refreshed.clear()
    p.model = KvXGBClassifier(3)
    p._expert_mix_params_update()
    assert "model_idx" not in p.param_dict["global"] and "model_idx" not in p.param_dict["local"]
    assert refreshed == ["global", "local"]
    refreshed.clear()
    p._expert_mix_params_update()
    assert refreshed == []


# ------------------------------------------------------------------ the tabs with a recording helper

class Helper:
    """Answers each chart request with bar options and records it; `fail` names requests that raise."""

    def __init__(self, fail=(), no_effect=False):
        self.calls, self.fail, self.no_effect = [], set(fail), no_effect
        suite = types.SimpleNamespace(get_dataset=lambda: types.SimpleNamespace(name="data"),
                                      get_model=lambda: types.SimpleNamespace(name="model"))
        self.ts = suite

    def __getattr__(self, name):
        def request(**kwargs):
            self.calls.append((name, kwargs))
            if name in self.fail:
                raise RuntimeError(f"{name} failed")
            if name in ("interpret_global_effect", "explain_gloabl_effect"):
                options = None if self.no_effect else {"chart_id": kwargs["chart_id"], "link_id": kwargs["chart_id"]}
                return ValidationResult(key=name, options=options)
            if name == "interpret_pointwise_ei" and self.no_effect:
                return None
            series = [{"x_value": ["a", "b"], "data": [{"itemStyle": {}}, {"itemStyle": {"color": "#ff7f0e"}}]}]
            return ValidationResult(key=name, options={"series": series, "event": {"event_id": f"ev-{len(self.calls)}"},
                                                       "title": {"text": name}})
        return request


class Drawn(list):
    """What was drawn, in order; `state` the click states by event id."""

    def __init__(self):
        super().__init__()
        self.state = {}


@pytest.fixture
def drawn(monkeypatch):
    """The chart package and the display functions of the panel's module, recorded."""
    seen = Drawn()
    state = seen.state
    figure = lambda **kw: types.SimpleNamespace(show=lambda: seen.append(("frame", kw)))
    utils = types.SimpleNamespace(vistrel_plot=lambda o: seen.append(("plot2", o)))
    mc = types.SimpleNamespace(vistrel_plot=lambda o: seen.append(("plot", o)), Figure=figure,
                               render=types.SimpleNamespace(utils=utils, local_server=types.SimpleNamespace(
                                   utils=types.SimpleNamespace(get_resource=lambda i: state.get(i, {})))))
    monkeypatch.setattr(insight_panel, "mc", mc)
    monkeypatch.setattr(insight_panel, "display", lambda obj: seen.append(("display", obj)))
    return seen


@pytest.fixture
def helper_panel(FakeExperiment):
    """helper_panel(model_cls, helper, method=INHERENT, experts=None): a shown panel on the recording helper."""
    def make(model_cls, helper, method=INHERENT, experts=None):
        p = InsightPanel(experiment=FakeExperiment(task_type="Classification"))
        p.show_panel()
        p.data_select.v_model = "test"
        p.model = model_cls(experts or 1)
        p.explainability_obj = helper
        p._expert_mix_params_update()
        p.param_dict["global"]["method"]["output"] = method
        p.param_dict["local"]["method"]["output"] = method
        return p
    return make


@pytest.mark.parametrize("model_cls, method, expert, first, second, prefix", [
    (KvXGBClassifier, INHERENT, None, "interpret_overall_fi", "interpret_global_effect", "interpret_effect"),
    (KvExpertMixClassifier, INHERENT, "2", "interpret_overall_fi", "interpret_global_effect", "interpret_effect"),
    (KvXGBClassifier, POST_HOC, None, "explain_overall_fi", "explain_gloabl_effect", "explain_effect"),
])
def test_global_update_calls_draws_and_keeps(drawn, model_cls, method, expert, first, second, prefix, helper_panel):
    helper = Helper()
    p = helper_panel(model_cls, helper, method, experts=3)
    if expert:
        p.param_dict["global"]["model_idx"]["output"] = expert
    p._update_global()
    (name1, kw1), (name2, kw2) = helper.calls
    w, h = p.flex_width(cols=2), p.flex_height(cols=2)
    chart_id = kw1["link_id"]
    assert (name1, name2) == (first, second) and chart_id.startswith(prefix)
    float(chart_id[len(prefix):])
    assert kw2["chart_id"] == chart_id and (kw2.get("defalut_feature") or kw2["default_feature"]) == "b"
    # the inherent importance chart is square; everything else a half-width card
    assert kw1["figsize"] == ((h, h) if method == INHERENT else (w, h)) and kw2["figsize"] == (w, h)
    if method == INHERENT:
        assert kw1["model_idx"] == kw2["model_idx"] == (2 if expert else 0)
    # the effect frame first, then both charts; the frame in hundreds of pixels
    assert [s[0] for s in drawn] == ["frame", "plot", "plot"]
    assert drawn[0][1] == {"chart_id": chart_id, "figsize": (w / 100, h / 100)}
    latest = p.switch_dict["global"]["latest_result"]
    assert (latest.key, latest.data, latest.model) == ("explain_global", "data", "model")
    assert latest.inputs == {"dataset": "test", "feature": "b"}
    importance, effect = latest.options["result1"], latest.options["result2"]
    assert importance is drawn[2][1] and effect is drawn[1][1]
    assert importance["series"][0]["data"][-1]["itemStyle"]["color"] == "#1f77b4"
    assert effect == {"chart_id": None, "link_id": None}
    assert p.event_id == "ev-1"
    assert len(p.global_output_widgets.children) == 2
    helper.calls.clear()
    p._update_global()
    assert helper.calls[0][1]["link_id"] != chart_id


def test_global_update_without_an_effect_chart(drawn, helper_panel):
    p = helper_panel(KvXGBClassifier, Helper(no_effect=True))
    p._update_global()
    assert ("display", "No llm for this feature") in drawn
    assert not any(s[0] == "frame" for s in drawn)
    assert p.switch_dict["global"]["latest_result"].options["result2"] is None


def test_the_global_effect_frame_takes_a_text_width_unchanged(drawn, monkeypatch, helper_panel):
    p = helper_panel(KvXGBClassifier, Helper())
    monkeypatch.setattr(p, "flex_width", lambda cols=1: "100%")
    p._update_global()
    assert drawn[0] == ("frame", {"chart_id": drawn[0][1]["chart_id"], "figsize": ("100%", p.flex_height(cols=2) / 100)})


def test_a_split_tree_model_gets_one_full_card(drawn, helper_panel):
    helper = Helper()
    p = helper_panel(type("KvSplitTreeClassifier", (ExpertMix,), {}), helper)
    p.event_id = "old"
    p._update_global()
    assert [c[0] for c in helper.calls] == ["interpret_overall_fi"]
    card, = p.global_output_widgets.children
    assert card.lg == 12
    latest = p.switch_dict["global"]["latest_result"]
    assert latest.inputs == {"dataset": "test"} and latest.options["result2"] is None
    assert latest.options["result1"]["figsize"] == {"width": p.flex_width(), "height": p.flex_height()}
    assert p.event_id is None


def test_a_failing_inherent_importance_shows_the_error_card_then_recovers(drawn, helper_panel):
    helper = Helper()
    p = helper_panel(KvXGBClassifier, helper)
    p._update_global()
    kept, kept_event = p.switch_dict["global"]["latest_result"], p.event_id
    helper.fail = {"interpret_overall_fi"}
    p._update_global()
    col, = p.global_output_widgets.children
    assert (col.class_, col.cols, col.sm) == ("d-flex pt-2 pb-0", "12", "12")
    alert, = col.children
    assert (alert.children, alert.type, alert.dense, alert.dismissible, alert.class_) == (
        ["interpret_overall_fi failed"], "error", True, True, "mx-4 py-2")
    # nothing of the chart no longer shown is kept for registration
    assert kept is not None and kept_event is not None
    assert p.switch_dict["global"]["latest_result"] is None and p.event_id is None
    helper.fail = set()
    p._update_global()
    assert len(p.global_output_widgets.children) == 2


@pytest.mark.parametrize("fail, method, tab", [
    ("explain_overall_fi", POST_HOC, "global"),
    ("explain_gloabl_effect", POST_HOC, "global"),
    ("explain_local_lime", POST_HOC, "local"),
    ("explain_local_shap", POST_HOC, "local"),
])
def test_a_failing_post_hoc_chart_is_shown_in_the_tab_without_a_traceback(drawn, helper_panel, fail, method, tab):
    helper = Helper()
    p = helper_panel(KvXGBClassifier, helper, method)
    update = getattr(p, f"_update_{tab}")
    update()
    kept = p.switch_dict[tab]["latest_result"]
    helper.fail = {fail}
    update()
    col, = getattr(p, f"{tab}_output_widgets").children
    assert col.children[0].children == [f"{fail} failed"] and col.children[0].type == "error"
    assert kept is not None and p.switch_dict[tab]["latest_result"] is None


@pytest.mark.parametrize("value, text", [
    (-1, "Sample Index must be a whole number in [0, 10000], got '-1'."),
    (10 ** 12, "Sample Index must be a whole number in [0, 10000], got '1000000000000'."),
])
def test_a_sample_index_out_of_range_is_refused_in_the_tab(drawn, helper_panel, value, text):
    helper = Helper()
    p = helper_panel(KvXGBClassifier, helper, POST_HOC)
    p.param_dict["local"]["sample_idx"]["output"] = value
    p._update_local()
    col, = p.local_output_widgets.children
    assert col.children[0].children == [text] and helper.calls == []


@pytest.mark.parametrize("model_cls, method, expert, calls, cards, right", [
    (type("KvSplitTreeClassifier", (ExpertMix,), {}), INHERENT, None,
     ["interpret_pointwise_fi", "interpret_pointwise_ei"], [12], False),
    (type("KvElasticNet", (ExpertMix,), {}), INHERENT, None, ["interpret_pointwise_fi", "interpret_pointwise_ei"],
     [6, 6], False),
    (KvExpertMixClassifier, INHERENT, "2", ["interpret_pointwise_fi", "interpret_pointwise_ei"], [6, 6], True),
    (KvXGBClassifier, POST_HOC, None, ["explain_local_lime", "explain_local_shap"], [6, 6], True),
])
def test_local_update(drawn, model_cls, method, expert, calls, cards, right, helper_panel):
    helper = Helper(no_effect=not right)
    p = helper_panel(model_cls, helper, method, experts=3)
    if expert:
        p.param_dict["local"]["model_idx"]["output"] = expert
    p.param_dict["local"]["sample_idx"]["output"] = 5
    p._update_local()
    assert [c[0] for c in helper.calls] == calls
    size = (p.flex_width(cols=2), p.flex_height(cols=2))
    for _, kw in helper.calls:
        assert kw["sample_idx"] == 5 and kw["dataset"] == "test" and kw["figsize"] == size
        if method == INHERENT:
            assert kw["model_idx"] == (2 if expert else 0)
    assert [c.lg for c in p.local_output_widgets.children] == cards
    latest = p.switch_dict["local"]["latest_result"]
    assert (latest.key, latest.inputs) == ("explain_local", {"dataset": "test", "sample_idx": 5})
    assert (latest.options["result2"] is not None) == right
    assert [s[0] for s in drawn] == (["plot", "plot2"] if right else ["plot"])
    if cards == [12]:
        assert latest.options["result1"]["figsize"] == {"width": p.flex_width(), "height": p.flex_height()}


def test_a_failing_inherent_local_chart_shows_the_error_card(drawn, helper_panel):
    helper = Helper()
    p = helper_panel(KvXGBClassifier, helper)
    p._update_local()
    kept = p.switch_dict["local"]["latest_result"]
    helper.fail = {"interpret_pointwise_ei"}
    p._update_local()
    col, = p.local_output_widgets.children
    assert col.children[0].children == ["interpret_pointwise_ei failed"]
    assert kept is not None and p.switch_dict["local"]["latest_result"] is None


# ------------------------------------------------------------------ registration

@pytest.mark.parametrize("method, model_cls, state, call", [
    (INHERENT, KvXGBClassifier, None, None),
    (INHERENT, KvXGBClassifier, {}, None),
    (POST_HOC, KvXGBClassifier, {"selected": "age"},
     ("explain_gloabl_effect", {"default_feature": "age", "chart_id": None, "dataset": "test"})),
    # the chosen expert's effect, not expert 0's
    (INHERENT, KvExpertMixClassifier, {"selected": "age"},
     ("interpret_global_effect", {"chart_id": None, "dataset": "test", "defalut_feature": "age", "model_idx": 2})),
])
def test_register_test(drawn, method, model_cls, state, call, helper_panel):
    helper = Helper()
    p = helper_panel(model_cls, helper, method, experts=3)
    if model_cls is KvExpertMixClassifier:
        p.param_dict["global"]["model_idx"]["output"] = "2"
    p._update_global()
    p.shown_tab = "global"
    latest = p.switch_dict["global"]["latest_result"]
    registered = []
    p.register_test_general = lambda: registered.append(p.switch_dict["global"]["latest_result"])
    if state is None:
        p.event_id = None
    else:
        drawn.state[p.event_id] = state
    helper.calls.clear()
    p.register_test()
    now = registered[0]
    if state is None:
        assert now is latest and helper.calls == []
        return
    assert now is not latest and now.options["result1"] is latest.options["result1"]
    if call is None:
        assert helper.calls == [] and now.options["result2"] == latest.options["result2"]
        assert now.inputs == latest.inputs
    else:
        (name, kwargs), = helper.calls
        assert name == call[0] and kwargs.pop("figsize") == (p.flex_width(cols=2), p.flex_height(cols=2))
        assert kwargs == call[1]
        assert now.inputs["feature"] == "age" and latest.inputs["feature"] == "b"


def test_registering_through_the_popup_stores_the_result(store, panel, fire, choose_model):
    p = panel
    choose_model(p, "xgb-small")
    before = len(store.exp.list_testsuite())
    popup = p.whole_panel.children[0].children[-1].children[0].children[0]
    popup.name_field.v_model = "insight-" + uuid.uuid4().hex[:4]
    fire(popup.confirm_button, None, event="click")
    assert len(store.exp.list_testsuite()) == before + 1


# ------------------------------------------------------------------ in a kernel

def test_in_a_kernel_an_error_drawing_a_chart_is_absorbed_and_the_update_goes_on(run_notebook):
    shown = []
    outputs = run_notebook(["""
import types
from IPython.display import HTML, display
from tarsic.dashboard.panels import insight_panel
from tarsic.utils.results import ValidationResult

class Exp:
    name = "e"
    def get_mlflow_experiment(self):
        return type("T", (), {"tags": {"raw_dataset": "", "md_datasets": "{}"}})()

class Helper:
    ts = types.SimpleNamespace(get_dataset=lambda: types.SimpleNamespace(name="d"),
                               get_model=lambda: types.SimpleNamespace(name="m"))
    def __getattr__(self, name):
        def request(**kw):
            series = [{"x_value": ["a", "b"], "data": [{"itemStyle": {}}, {"itemStyle": {}}]}]
            return ValidationResult(key=name, options={"series": series, "event": {"event_id": "ev"}})
        return request

def broken(option):
    raise ValueError("cannot draw")

p = insight_panel.InsightPanel(experiment=Exp())
p.show_panel()
p.model = type("KvXGBClassifier", (), {})()
p.explainability_obj = Helper()
insight_panel.mc = types.SimpleNamespace(vistrel_plot=broken, Figure=insight_panel.mc.Figure)
p._update_global()
display(HTML(p.switch_dict["global"]["latest_result"].key))
"""], errors=shown)
    # both charts failed inside their areas, which showed the error; the result is still kept
    assert shown == ["ValueError", "ValueError"] and outputs[0][-1] == "explain_global"
