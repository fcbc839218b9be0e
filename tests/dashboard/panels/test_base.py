"""The panel base through a small test panel: tabs, settings, layout, registration."""
import ipyvuetify as v
import pytest

from tarsic.dashboard.panels import component
from tarsic.dashboard.panels.base import BasePanel


class TabPanel(BasePanel):
    """Tab "A" computes in its tab function on first build; tab "B" leaves that to its update."""

    def __init__(self, experiment, param_dict=None):
        super().__init__(experiment=experiment, param_dict=param_dict)
        self.calls = {"A": 0, "B": 0}
        self.switch_dict = {
            "A": {"display_name": "First", "icon": "mdi-table", "panel_func": self.build_a, "update_func": self.update_a,
                  "output_area": [], "latest_result": None},
            "B": {"display_name": "Second", "panel_func": self.build_b, "update_func": self.update_b, "output_area": [],
                  "latest_result": None},
        }

    def build_a(self):
        entry = self.switch_dict["A"]
        if not entry["output_area"]:
            self.update_a()

    def update_a(self):
        self.calls["A"] += 1
        entry = self.switch_dict["A"]
        entry["latest_result"] = object()
        entry["output_area"] = [v.Html(tag="p", children=[f"A{self.calls['A']}"])]

    def build_b(self):
        pass

    def update_b(self):
        self.calls["B"] += 1
        self.switch_dict["B"]["output_area"] = [v.Html(tag="p", children=[f"B{self.calls['B']}"])]

    def show_panel(self):
        self.sort_out_param()
        nav = self.navigator(title="Test", select_list=[], custom_widgets=[v.Row(children=[])], tab_area=True)
        self.panel_template(nav)
        # as every tabbed panel does: the tab bar's change goes to the base's tab switch
        self.selected_item.on_event("change", lambda widget, event, data: self.switch_tab_general(data))
        return self.whole_panel


def params():
    return {"A": {"n": {"default": "5", "type": int, "info": {"min": 1, "max": 10, "step": 1}},
                  "mode": {"default": "x", "type": str, "info": ["x", "y"], "control": {"extra": ["y"]}},
                  "extra": {"default": "None", "type": float},
                  "secret": {"default": "1", "type": int, "hide": True},
                  "fixed": {"default": "a", "type": str, "disabled": True}},
            "B": {}}


@pytest.mark.parametrize("default, type_, expected", [
    ("5", int, 5), ("0.9", float, 0.9), ("None", int, None), (None, str, None), (["a"], list, ["a"]),
    ("abc", "str", "abc"), (("a", "b"), list, ["a", "b"]),
])
def test_render_param(default, type_, expected, FakeExperiment):
    assert BasePanel(experiment=FakeExperiment()).render_param(default, type_) == expected


def test_a_tab_runs_again_only_when_its_inputs_changed(fire, FakeExperiment):
    p = TabPanel(FakeExperiment(), param_dict=params())
    p.show_panel()
    p.initialize_panel()
    assert p.calls == {"A": 1, "B": 0}
    fire(p.selected_item, 1)
    fire(p.selected_item, 0)
    # the kept result of unchanged inputs is shown, not computed again
    assert p.calls == {"A": 1, "B": 1}
    main = p.whole_panel.children[1].children[0]
    assert main.children[0].children == ["A1"]
    p.initialize_panel()  # what a panel calls after a selection: the tab computes anew
    assert p.calls == {"A": 2, "B": 1}
    fire(p._setting_widgets["A"]["n"], "7")
    assert p.calls["A"] == 3
    fire(p.selected_item, 1)
    fire(p.selected_item, 0)
    assert p.calls["A"] == 3
    p.model = object()  # another model chosen
    fire(p.selected_item, 0)
    assert p.calls["A"] == 4 and main.children[0].children == ["A4"]


class FailingTab(TabPanel):
    """Tab "A"'s update fails to give a result, as one whose error its output area absorbed."""

    def update_a(self):
        self.calls["A"] += 1
        self.switch_dict["A"]["output_area"] = [v.Html(tag="p", children=["failed"])]


def test_a_builder_whose_update_gave_no_result_is_not_followed_by_a_second_run(fire, FakeExperiment):
    p = FailingTab(FakeExperiment())
    p.show_panel()
    p.initialize_panel()
    assert p.calls["A"] == 1
    fire(p.selected_item, 1)
    fire(p.selected_item, 0)
    assert p.calls["A"] == 2  # no kept result: each showing tries once


@pytest.mark.parametrize("key, typed, message", [
    ("n", "", "n must be a whole number in [1, 10], got ''."),
    ("n", "0", "n must be a whole number in [1, 10], got '0'."),
    ("n", "2.5", "n must be a whole number in [1, 10], got '2.5'."),
    ("n", "1e12", "n must be a whole number in [1, 10], got '1e12'."),
    ("n", "abc", "n must be a whole number in [1, 10], got 'abc'."),
    ("extra", "x", "extra must be a number, got 'x'."),
    ("extra", "nan", "extra must be a number, got 'nan'."),
])
def test_a_refused_setting_is_named_in_the_panel_and_changes_nothing(key, typed, message, fire, FakeExperiment):
    p = TabPanel(FakeExperiment(), param_dict=params())
    p.show_panel()
    p.initialize_panel()
    before = p.param_dict["A"][key]["output"]
    fire(p._setting_widgets["A"][key], typed)
    assert p.param_dict["A"][key]["output"] == before and p.calls["A"] == 1
    alerts = [w for w in p.message_slot.children if isinstance(w, v.Alert)]
    assert [a.children for a in alerts] == [[message]] and alerts[0].type == "error"
    fire(p._setting_widgets["A"][key], typed)  # the same refusal again: still one alert
    assert len([w for w in p.message_slot.children if isinstance(w, v.Alert)]) == 1
    fire(p._setting_widgets["A"][key], "3")
    assert p.param_dict["A"][key]["output"] == (3 if key == "n" else 3.0) and p.calls["A"] == 2
    assert not [w for w in p.message_slot.children if isinstance(w, v.Alert)]


def test_an_optional_number_takes_an_empty_field_as_none(fire, FakeExperiment):
    p = TabPanel(FakeExperiment(), param_dict=params())
    p.show_panel()
    fire(p._setting_widgets["A"]["extra"], "2.5")
    fire(p._setting_widgets["A"]["extra"], "")
    assert p.param_dict["A"]["extra"]["output"] is None and not p.message_slot.children


def test_tabs_show_their_icon_and_display_name(FakeExperiment):
    p = TabPanel(FakeExperiment())
    p.show_panel()
    first, second = p.selected_item.children
    icon, text = first.children
    assert isinstance(icon, v.Icon) and icon.children == ["mdi-table"] and text == "First"
    assert second.children == ["Second"]


def test_tab_that_only_counts_its_first_call_is_filled_at_first_showing(FakeExperiment):
    p = TabPanel(FakeExperiment())
    counted = []
    p.switch_dict["B"]["panel_func"] = lambda: counted.append(1)
    p.show_panel()
    p.initialize_panel(1)
    assert p.calls["B"] == 1 and p.whole_panel.children[1].children[0].children[0].children == ["B1"]


def test_top_bar_shows_the_settings_then_the_messages_then_the_panels_own_widgets(FakeExperiment):
    p = TabPanel(FakeExperiment(), param_dict=params())
    p.show_panel()
    p.initialize_panel()
    nav = p.whole_panel.children[0].children
    assert p.settings_area in nav and len(p.settings_area.children) == 5
    assert nav.index(p.settings_area) < len(nav) - 2 and nav[-2] is p.message_slot
    assert isinstance(nav[-1].children[0], v.Row)


def test_settings_output_control_hide_disabled_and_update(fire, FakeExperiment):
    table = params()
    p = TabPanel(FakeExperiment(), param_dict=table)
    p.show_panel()
    p.initialize_panel()
    assert table["A"]["n"]["output"] == 5 and table["A"]["extra"]["output"] is None
    widgets = p.settings_area.children
    assert len(widgets) == 5
    n, mode, extra, secret, fixed = widgets
    assert "d-none" in (extra.class_ or "") and "d-none" in (secret.class_ or "") and fixed.disabled
    before = p.calls["A"]
    fire(mode, "y")
    assert table["A"]["mode"]["output"] == "y" and "d-none" not in (extra.class_ or "")
    assert p.calls["A"] == before + 1
    fire(mode, "x")
    assert "d-none" in (extra.class_ or "")
    n.vue_change_func("7")
    assert table["A"]["n"]["output"] == 7


def test_changed_default_resets_output(FakeExperiment):
    table = params()
    p = TabPanel(FakeExperiment(), param_dict=table)
    p.sort_out_param()
    table["A"]["n"]["output"] = 9
    p.sort_out_param()
    assert table["A"]["n"]["output"] == 9
    table["A"]["n"]["default"] = "3"
    p.sort_out_param()
    assert table["A"]["n"]["output"] == 3


def test_refresh_setting_widgets_rebuilds_the_shown_tab(FakeExperiment):
    table = params()
    p = TabPanel(FakeExperiment(), param_dict=table)
    p.show_panel()
    p.initialize_panel()
    old = p.settings_area.children[1]
    table["A"]["mode"]["info"] = ["x", "y", "z"]
    p.refresh_setting_widgets("A")
    assert p.settings_area.children[1] is not old and p.settings_area.children[1].items == ["x", "y", "z"]


class RegisteringPanel(TabPanel):
    def register_closure(self):
        def register():
            self.switch_dict["A"]["latest_result"] = "edited"
            self.register_test_general()
        return register


@pytest.mark.parametrize("kind", ["bound", "closure"])
def test_register_popup_passes_the_typed_name(kind, fire, FakeExperiment):
    exp = FakeExperiment()
    p = RegisteringPanel(exp)
    p.show_panel()
    p.initialize_panel()
    func = p.register_test_general if kind == "bound" else p.register_closure()
    popup = component.register_btn_popup(experiment=exp.name, register_func=func)
    assert popup.name_field.v_model.startswith("exp-")
    fire(popup.register_button, None, "click")
    assert popup.dialog.v_model is True
    popup.name_field.v_model = "my-result"
    fire(popup.confirm_button, None, "click")
    assert [n for n, _ in exp.registered] == ["my-result"]
    assert component.pending_register_name() is None


def test_register_without_result_shows_error_and_registers_nothing(FakeExperiment):
    exp = FakeExperiment()
    p = TabPanel(exp)
    p.show_panel()
    p.initialize_panel(1)
    sent = []
    p.message_slot.observe(lambda change: sent.append(change["new"]), "children")
    p.register_test_general()
    assert exp.registered == []
    bar = p.message_slot.children[-1]
    assert isinstance(bar, v.Snackbar) and bar.v_model is True
    assert sent == [[bar]]  # a new list: the front end hears of it


def test_custom_snackbar_hidden_until_shown():
    bar = component.custom_snackbar("hello", "error")
    assert bar.v_model is False and bar.children == ["hello"] and bar.color == "error"


def test_tune_widget_order():
    scale, low, high, count = component.get_param_tune_widget(param_value=3, param_type=int,
                                                              param_widget_info={"min": 1, "max": 9, "step": 1})
    assert (scale.v_model, low.v_model, high.v_model, count.v_model) == ("Linear", "1", "9", "5")


@pytest.mark.parametrize("initialized, computed", [(False, 1), (True, 1)])
def test_first_display_fills_the_visible_tab_once(initialized, computed, FakeExperiment):
    p = TabPanel(FakeExperiment())
    p.show_panel()
    if initialized:
        p.initialize_panel()
    p.whole_panel._repr_mimebundle_()
    p.whole_panel._repr_mimebundle_()
    assert p.calls == {"A": computed, "B": 0}
    assert p.whole_panel.children[1].children[0].children[0].children == ["A1"]


def test_model_select_lists_the_dataset_models_and_updates_in_place(monkeypatch, FakeExperiment):
    import tarsic.models.studio_model_zoo as zoo_module
    import tarsic.utils.registry as registry

    class Zoo:
        mlflow_client = None

        def __init__(self, dataset, experiment_name=None):
            self.experiment_name = experiment_name

        def load_registered_model(self, name, version):
            return f"{name}-{version}"

    rows = [{"Name": "m1", "Version": "2", "Tags": {"dataset": "d1"}},
            {"Name": "m1", "Version": "1", "Tags": {"dataset": "d1"}},
            {"Name": "m2", "Version": "1", "Tags": {"dataset": "d2"}},
            {"Name": "m3", "Version": "4", "Tags": "{'dataset': 'd1'}"}]
    monkeypatch.setattr(zoo_module, "StudioModelZoo", Zoo)
    monkeypatch.setattr(registry, "list_registered_models_", lambda client, **kw: rows)
    p = BasePanel(experiment=FakeExperiment())
    first = p.get_model_select("d1")
    assert (first.items, first.v_models, p.models) == (["m1", "m3"], ["m1"], ["m1-2"])
    assert p.related_models == {"m1": 2, "m3": 4} and p.model_zoo.experiment_name.endswith(":exp")
    again = p.get_model_select("d2")
    assert again is first and (first.items, first.v_models, p.models) == (["m2"], ["m2"], ["m2-1"])
    p.get_model_select(None)
    assert first.items == [] and p.models is None
    single = BasePanel(experiment=FakeExperiment())
    single.get_model_select("d1", multiple_select=False)
    assert single.model_select.v_model == "m1" and single.model == "m1-2"


def script_length(text):
    """A text's length as the browser's script counts it (UTF-16 code units)."""
    return len(text.encode("utf-16-le")) // 2


LONG_NAMES = ["credit-xgb-two-levels-ten-trees", "Delinquency Status", "modèle-\U0001F600-boosted"]


@pytest.mark.parametrize("made", ["model selector", "list setting", "tuned choices"])
def test_multiple_choice_selectors_show_their_entries_whole(made, monkeypatch, FakeExperiment):
    """The multi-select shortens an entry past its text limit to "credit-x...": the panels' selectors
    take a limit that covers their longest entry (the widget's own 8 for short ones)."""
    if made == "model selector":
        import tarsic.models.studio_model_zoo as zoo_module
        import tarsic.utils.registry as registry

        class Zoo:
            mlflow_client = None

            def __init__(self, dataset, experiment_name=None):
                pass

            def load_registered_model(self, name, version):
                return name

        rows = [{"Name": n, "Version": "1", "Tags": {"dataset": "d"}} for n in LONG_NAMES + ["m1"]]
        monkeypatch.setattr(zoo_module, "StudioModelZoo", Zoo)
        monkeypatch.setattr(registry, "list_registered_models_", lambda client, **kw: rows)
        p = BasePanel(experiment=FakeExperiment())
        select = p.get_model_select("d")
        short = BasePanel(experiment=FakeExperiment()).get_model_select("no-models")
    elif made == "list setting":
        select = component.get_param_widget(label="Increasing", default=[], type=list, info=LONG_NAMES)
        short = component.get_param_widget(label="Increasing", default=[], type=list, info=["a", "b"])
    else:
        select = component.get_param_tune_widget(param_value=LONG_NAMES[0], param_type=str,
                                                 param_widget_info=LONG_NAMES)
        short = component.get_param_tune_widget(param_value="a", param_type=str, param_widget_info=["a"])
    assert select.max_text_length == max(map(script_length, LONG_NAMES))
    assert short.max_text_length == 8


def register_dataset(name, split):
    import numpy as np
    import pandas as pd
    from tarsic.data.studio_data_set import StudioDataSet
    ds = StudioDataSet(name=name)
    ds.load_dataframe(pd.DataFrame({"x": np.arange(20.0), "y": np.arange(20) % 2}))
    if split:
        ds.set_random_split(random_state=0)
    ds.register()


@pytest.mark.parametrize("raw, md, everything, split_only", [
    ("plain", "{},md_split,md_plain", ["plain", "md_split", "md_plain"], ["md_split"]),
    ("raw_split", "{},md_plain,md_split", ["raw_split", "md_plain", "md_split"], ["raw_split", "md_split"]),
    ("", "{},md_plain", ["md_plain"], []),
])
def test_dataset_select_offers_split_datasets_only_when_asked(mlflow_home, raw, md, everything, split_only, FakeExperiment):
    for name, split in [("plain", False), ("raw_split", True), ("md_split", True), ("md_plain", False)]:
        register_dataset(name, split)
    p = BasePanel(experiment=FakeExperiment(raw=raw, md=md))
    ds = p.ds
    select = p.get_dataset_select(splitted=True)
    assert p.dataset_list == select.items == split_only
    assert select.v_model == (split_only[0] if split_only else None)
    if split_only:
        assert p.ds.name == split_only[0] and "train" in p.ds.get_data_list()
    p.get_dataset_select()
    assert p.dataset_list == select.items == everything and p.ds.name == everything[0]
    assert p.ds is ds  # loaded in place: components bound to the dataset stay valid


def test_navigator_without_selects_places_the_dataset_selector(mlflow_home, FakeExperiment):
    register_dataset("only", False)
    p = BasePanel(experiment=FakeExperiment(raw="only"))
    nav = p.navigator(title="Processing")
    assert nav[1] is p.dataset_select and p.dataset_select.items == ["only"] and p.param_loc == 2
    assert nav[-2] is p.message_slot and len(nav) == 5


def test_type_change_radio_names_the_chosen_feature(fire):
    # the types a dataset holds, by position (there is no `categorical_feature_names`)
    ds = type("DS", (), {"all_feature_names": ["a", "b"], "all_feature_types": ["numerical", "categorical"]})()
    seen = []
    box = component.type_change_radio(ds=ds, type_change_func=lambda w, e, d: seen.append((w.name, d)))
    assert box.radio.name == "a" and box.radio.v_model == "numerical"
    fire(box.feature_select, "b")
    assert box.radio.name == "b" and box.radio.v_model == "categorical"
    fire(box.radio, "numerical")
    assert seen == [("b", "numerical")]
