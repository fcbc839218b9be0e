import pytest

from tarsic.dashboard.custom_widgets import process
from tarsic.dashboard.custom_widgets.process import (BinningWidget, DataProcessWidget, EncodingWidget,
                                                     ImputationWidget, ScalingWidget, SplitAndSampleWidget)

FEATURES = [{"name": "a", "type": "numerical"}, {"name": "b", "type": "categorical"},
            {"name": "c", "type": "numerical"}]


def own_traits(cls):
    return [n for n in cls.__dict__ if n in cls.class_trait_names() and n != "template"]


@pytest.mark.parametrize("cls, order", [
    (BinningWidget, ["features", "binning_methods", "selected_features", "binning_method", "number_bins", "show",
                     "all", "disabled", "settings"]),
    (ScalingWidget, ["features", "scaling_methods", "selected_features", "scaling_method", "scale_min", "scale_max",
                     "show", "all", "disabled", "numerical_only", "settings"]),
    (EncodingWidget, ["features", "encoding_methods", "encoding_method", "selected_features", "show", "all",
                      "disabled", "settings"]),
    (ImputationWidget, ["features", "impute_methods", "impute_method", "const_val", "impute_features", "show", "all",
                        "numerical_only", "categorical_only", "disabled", "settings"]),
    (SplitAndSampleWidget, ["dialog", "split", "sample", "disabled", "sample_methods", "sample_method",
                            "sample_ratio", "sample_random_state", "split_ratio", "split_random_state",
                            "register_name"]),
    (DataProcessWidget, ["status", "msg", "selected", "headers", "rows", "used_rows", "target_feature",
                         "target_features", "task_type", "task_types", "sample_weight", "sample_weights", "settings",
                         "impute_widget", "binning_widget", "encoding_widget", "scaling_widget",
                         "other_setting_widget"]),
])
def test_traits_in_declaration_order(cls, order):
    assert own_traits(cls) == order
    w = cls()
    assert all(w.trait_metadata(n, "sync") for n in order)
    assert w.template == w._template()


def test_module_creates_its_classes_in_order():
    made = [n for n in vars(process) if n.endswith("Widget")]
    assert made == ["BinningWidget", "ScalingWidget", "EncodingWidget", "ImputationWidget", "SplitAndSampleWidget",
                    "DataProcessWidget"]


def test_defaults():
    b, s, e, i = BinningWidget(), ScalingWidget(), EncodingWidget(), ImputationWidget()
    assert (b.binning_methods, b.binning_method, b.number_bins) == (["Uniform", "Quantile", "None"], "Uniform", "10")
    assert (s.scaling_method, s.scale_min, s.scale_max) == ("Standardize", 0, 1)
    assert (e.encoding_methods, e.encoding_method) == (["Ordinal", "Onehot", "None"], "Ordinal")
    assert (i.impute_methods, i.impute_method, i.const_val) == (
        ["Mean", "Median", "Most frequent", "Constant", "None"], "Mean", "")
    assert DataProcessWidget().task_types == ["Regression", "Classification"]
    assert BinningWidget.parent_set_func is None and DataProcessWidget.update_table_func is None


def chooser(cls, **traits):
    w = cls(features=FEATURES, **traits)
    w.calls = []
    w.parent_set_func = lambda step, settings: w.calls.append((step, settings))
    return w


@pytest.mark.parametrize("cls, traits, step, expected", [
    (BinningWidget, {"all": True}, "binning", {"a": "Uniform: 10", "c": "Uniform: 10"}),
    (BinningWidget, {"binning_method": "None", "selected_features": ["b"]}, "binning", {"b": "-"}),
    (ScalingWidget, {"scaling_method": "Minmax", "all": True}, "scaling",
     {"a": "Minmax: [0, 1]", "b": "Minmax: [0, 1]", "c": "Minmax: [0, 1]"}),
    (ScalingWidget, {"numerical_only": True}, "scaling", {"a": "Standardize", "c": "Standardize"}),
    (EncodingWidget, {"all": True, "encoding_method": "Onehot"}, "encoding", {"b": "Onehot"}),
    (ImputationWidget, {"impute_method": "Constant", "const_val": "7", "categorical_only": True}, "imputation",
     {"b": "Constant: 7"}),
    (ImputationWidget, {"all": True}, "imputation", {"a": "Mean", "b": "Mean", "c": "Mean"}),
    (ImputationWidget, {"impute_method": "None", "impute_features": ["zz"]}, "imputation", {"zz": "-"}),
])
def test_set_writes_plan_texts_into_settings_and_hands_them_over(cls, traits, step, expected):
    w = chooser(cls, show=True, **traits)
    w.vue_set()
    assert w.calls == [(step, expected)] and w.calls[0][1] is w.settings
    assert w.show is False and w.all is False


def test_set_accumulates_and_resets_the_choices():
    w = chooser(ImputationWidget, impute_method="Constant", const_val="0", impute_features=["a"], show=True)
    w.vue_set()
    assert (w.impute_features, w.const_val, w.show) == ([], None, False)
    w.impute_method = "None"
    w.impute_features = ["c"]
    w.vue_set()
    w.impute_method = "Median"
    w.impute_features = ["a"]
    w.vue_set()
    assert w.calls[-1][1] == {"a": "Median", "c": "-"} and w.impute_method == "Median"


@pytest.mark.parametrize("cls, method, args, cleared", [
    (ScalingWidget, "vue_select_method", ["Minmax"], {"all": False, "numerical_only": False, "selected_features": []}),
    (ScalingWidget, "vue_select_all_numerical_features", [True], {"all": False, "selected_features": []}),
    (ScalingWidget, "vue_select_features", [["a"]], {"all": False, "numerical_only": False}),
    (ImputationWidget, "vue_select_impute_method", ["Mean"],
     {"all": False, "numerical_only": False, "categorical_only": False, "impute_features": []}),
    (ImputationWidget, "vue_select_categorical_features", [True], {"all": False, "numerical_only": False,
                                                                    "impute_features": []}),
    (BinningWidget, "vue_select_all_features", [True], {"selected_features": []}),
])
def test_select_changes_clear_the_other_choices(cls, method, args, cleared):
    start = {k: (["a"] if isinstance(v, list) else True) for k, v in cleared.items()}
    w = cls(features=FEATURES, **start)
    getattr(w, method)(*args)
    assert {k: getattr(w, k) for k in cleared} == cleared


@pytest.mark.parametrize("cls, method", [(BinningWidget, "vue_select_method"),
                                         (ImputationWidget, "vue_select_impute_method")])
def test_method_choice_must_be_text(cls, method):
    w = cls(all=True)
    with pytest.raises(TypeError, match="^Argument 'method' has incorrect type"):
        getattr(w, method)(None)
    assert w.all is True


def test_typed_scaling_bounds_are_converted_or_kept():
    w = ScalingWidget()
    w.vue_set_scale_max("5")
    w.vue_set_scale_min("x")
    assert (w.scale_min, w.scale_max) == (0, 5)


def test_unset_callback_and_bad_records_fail_as_the_interpreter_does():
    w = BinningWidget(features=FEATURES, all=True, show=True)
    with pytest.raises(TypeError, match="not callable"):
        w.vue_set()
    assert w.settings == {"a": "Uniform: 10", "c": "Uniform: 10"} and w.show is True
    w = chooser(EncodingWidget, all=True)
    w.features = [{"name": "a"}]
    with pytest.raises(KeyError, match="'type'"):
        w.vue_set()
    assert w.calls == []


@pytest.mark.parametrize("traits, expected", [
    ({}, {"split": {"ratio": "0.2", "random_state": "0"}, "register": {"name": ""}}),
    ({"split": False}, {"register": {"name": ""}}),
    ({"sample": True, "sample_ratio": " half ", "register_name": "d_md"},
     {"split": {"ratio": "0.2", "random_state": "0"},
      "sample": {"method": "Random", "ratio": " half ", "random_state": "0"}, "register": {"name": "d_md"}}),
])
def test_split_dialog_hands_over_the_typed_texts(traits, expected):
    w = SplitAndSampleWidget(dialog=True, **traits)
    got = []
    w.parent_split_func = lambda settings: got.append((settings, w.dialog))
    w.vue_split_func()
    assert got == [(expected, True)] and list(got[0][0]) == list(expected) and w.dialog is False


def test_split_dialog_stays_open_when_the_callback_is_unset():
    w = SplitAndSampleWidget(dialog=True)
    with pytest.raises(TypeError, match="not callable"):
        w.vue_split_func()
    assert w.dialog is True
    calls = []
    w.parent_process_func = lambda: calls.append(1)
    w.vue_process({"ignored": 1})
    assert calls == [1]


@pytest.fixture
def table():
    rows = [{"name": "x", "type": "numerical"}, {"name": "y", "type": "categorical"},
            {"name": "w", "type": "numerical"}]
    w = DataProcessWidget(target_features=["x", "y", "w"], rows=rows, used_rows=rows, task_type="Regression")
    w.events = []
    w.update_table_func = lambda: w.events.append("update")
    w.handle_select_feature_func = lambda rows: w.events.append(("select", rows))
    w.handle_change_feature_type = lambda row, kind: w.events.append((row["name"], kind))
    return w


def test_set_target_sets_task_type_and_settings(table):
    table.vue_set_target("y")
    assert table.sample_weights == ["x", "w"] and table.target_features == ["x", "y", "w"]
    assert table.settings == {"target_feature": "y", "task_type": "Classification", "sample_weight": None}
    assert list(table.settings) == ["target_feature", "task_type", "sample_weight"] and table.events == ["update"]
    table.vue_set_target("missing")
    assert table.task_type == "Classification" and table.settings["target_feature"] == "missing"


def test_target_that_was_the_sample_weight_is_no_longer_the_weight(table):
    table.vue_set_sample_weight("w")
    assert table.settings["sample_weight"] == "w"
    table.vue_set_target("w")
    assert table.sample_weight is None and table.settings["sample_weight"] is None
    table.vue_set_sample_weight({})
    assert table.sample_weight is None


def test_table_forwards_selection_and_type_changes(table):
    table.vue_select_features([])
    table.vue_change_to_categorical({"name": "y", "type": "categorical"})
    table.vue_change_to_numerical({"name": "y", "type": "categorical"})
    assert table.events == [("select", []), ("y", "categorical"), ("y", "numerical")]
    table.task_type = "Classification"
    assert table.settings == {}


def test_table_template_texts_are_verbatim():
    t = DataProcessWidget().template
    assert "Plese select dataset to get started. Or cannot find any valid features in the selected datasets." in t
    assert ":items-per-page=\"5\"" in t and ":value=\"selected\"" in t and "{{ item.type }}" in t
    assert "v-html" not in t
