"""The data processing panel: the feature table, the plan and the run that applies it."""
import numpy as np
import pandas as pd
import pytest

import tarsic.dashboard.panels.prep_panel as pp
from tarsic import DataSet
from tarsic.dashboard.panels.base import BasePanel
from tarsic.dashboard.panels.prep_panel import PrepPanel


def frame(n=300, seed=0, last="num"):
    rng = np.random.default_rng(seed)
    x1 = rng.normal(size=n)
    x1[:5] = np.nan
    df = pd.DataFrame({"x1": x1, "city": rng.choice(["New York", "Oslo", "</script>"], size=n),
                       "w": rng.uniform(1, 2, size=n), "x2": rng.uniform(0, 10, size=n)})
    df["y"] = rng.normal(size=n) if last == "num" else rng.choice(["no", "yes"], size=n)
    return df


@pytest.fixture
def frames(monkeypatch):
    known = {"demo": frame(), "cat": frame(last="cat"), "small": pd.DataFrame({"u": np.arange(30.0),
                                                                              "v": np.arange(30.0) * 2})}

    def load(self, name):
        self.ds.load_dataframe(known[name].copy())
    monkeypatch.setattr(BasePanel, "load_experiment_data", load)
    return known


@pytest.fixture
def panel(frames, FakeExperiment):
    p = PrepPanel(experiment=FakeExperiment(raw="demo", md="{},small"))
    p.show_panel()
    return p


def row(panel, name):
    return next(r for r in panel.dp.rows if r["name"] == name)


def names(rows):
    return [r["name"] for r in rows]


def test_main_road_processes_splits_and_registers(mlflow_home, monkeypatch):
    from tarsic.dashboard.experiment import Experiment
    exp = Experiment("prep-road")
    ds = DataSet()
    df = frame(400)
    ds.load_dataframe(df)
    exp.data_load(ds, register_name="road")
    exp.link_dataset(name="kept_md_prep-road", md=True)
    import tarsic.dashboard.panels as panels
    built = []

    class Kept(PrepPanel):
        def __init__(self, **kw):
            super().__init__(**kw)
            built.append(self)
    monkeypatch.setattr(panels, "PrepPanel", Kept)
    tree = exp.data_process()
    p = built[0]
    dp = p.dp
    assert tree is p.whole_panel and p.main_col.children == [dp]
    assert dp.target_feature == "y" and dp.task_type == "Regression"
    dp.vue_set_sample_weight("w")
    assert names(dp.used_rows) == ["x1", "city", "x2", "y"]
    dp.vue_select_features([r for r in dp.used_rows if r["name"] in ("x1", "city", "x2")])
    dp.impute_widget.impute_method = "Median"
    dp.impute_widget.impute_features = ["x1"]
    dp.impute_widget.vue_set()
    dp.binning_widget.selected_features = ["x2"]
    dp.binning_widget.number_bins = "4"
    dp.binning_widget.vue_set()
    dp.encoding_widget.all = True
    dp.encoding_widget.vue_set()
    split = dp.other_setting_widget
    assert split.disabled is False and split.register_name == "road_md"
    split.vue_process()
    split.vue_split_func()
    assert (dp.status, split.dialog) == ("success", False)
    assert dp.msg == "The processed dataset keeps the features x1, x1_missing_nan, city, x2 (target y)."
    name = "road_md_prep-road"
    md = exp.get_mlflow_experiment().tags["md_datasets"].split(",")
    assert name in md and "kept_md_prep-road" in md
    loaded = DataSet()
    loaded.load_registered_data(name)
    data = loaded.data
    assert data["x2"].nunique() <= 4 and not data["x1"].isna().any()
    assert len(loaded.get_data("test")) == 80 and len(loaded.get_data("train")) == 320
    tags = loaded.list_registered_data(name=name)["Tags"].iloc[0]["preprocessing"]
    assert [f["name"] for f in tags["features"]] == ["x1", "city", "x2", "y", "w"]
    assert tags["features"][-1]["binning"] == "-" and tags["features"][2]["binning"] == "Uniform: 4"
    settings = tags["global_settings"]
    assert settings["active"] == ["x1", "city", "x2", "y", "w"] and settings["sample_weight"] == "w"
    assert settings["split"] == {"ratio": "0.2", "random_state": "0"} and "sample" not in settings
    # a second run replaces the registration and links the name once
    split.vue_split_func()
    md = exp.get_mlflow_experiment().tags["md_datasets"].split(",")
    assert md.count(name) == 1 and "kept_md_prep-road" in md


def test_construction_wires_the_widgets(frames, monkeypatch, FakeExperiment):
    resets = []
    monkeypatch.setattr(pp, "SubSampling", None)
    real = BasePanel.get_dataset_select

    def select(self, **kw):
        out = real(self, **kw)
        monkeypatch.setattr(self.ds, "reset_preprocess", lambda: resets.append(1), raising=False)
        return out
    monkeypatch.setattr(BasePanel, "get_dataset_select", select)
    p = PrepPanel(experiment=FakeExperiment(raw="demo"))
    assert resets == [1] and PrepPanel.__doc__
    dp = p.dp
    assert [h["text"] for h in dp.headers] == ["Feature", "Type", "Unique", "Missing", "Imputation", "Binning",
                                               "Encoding", "Scaling"]
    assert dp.headers[0] == {"text": "Feature", "align": "start", "value": "name"}
    assert dp.headers[4] == {"text": "Imputation", "value": "imputation", "sortable": False}
    assert set(p.switch_dict["processing"]) == {"panel_func", "update_func", "output_area", "latest_result",
                                                "display_name"}
    for w in (dp.impute_widget, dp.binning_widget, dp.encoding_widget, dp.scaling_widget):
        assert w.parent_set_func == p._set_preprocess_ and w.features == []
    assert dp.other_setting_widget.parent_split_func == p._split_
    assert dp.other_setting_widget.parent_process_func == p._process_
    assert (dp.handle_select_feature_func, dp.handle_change_feature_type, dp.update_table_func) == (
        p._select_features_, p._change_feature_type_, p._update_table_)
    assert dp.rows == [] and not hasattr(p, "summary_table") and p.error_list == []


class DictChild(dict):
    pass


@pytest.mark.parametrize("bad", [[], DictChild()])
def test_param_dict_must_be_a_plain_dict(bad, monkeypatch, FakeExperiment):
    monkeypatch.setattr(BasePanel, "__init__", lambda *a, **k: pytest.fail("base built"))
    with pytest.raises(TypeError, match="'param_dict'"):
        PrepPanel(experiment=FakeExperiment(), param_dict=bad)


@pytest.mark.parametrize("dataset, target, task", [("demo", "y", "Regression"), ("cat", "y", "Classification")])
def test_dataset_selection_resets_roles_rows_and_dialog(frames, dataset, target, task, FakeExperiment):
    p = PrepPanel(experiment=FakeExperiment(raw=dataset))
    p.show_panel()
    dp = p.dp
    assert (dp.target_feature, dp.task_type, dp.sample_weight) == (target, task, None)
    assert dp.target_features == ["x1", "city", "w", "x2", "y"] and dp.sample_weights == ["x1", "city", "w", "x2"]
    assert dp.settings == {"target_feature": target, "task_type": task, "sample_weight": None}
    # rows follow the column order, every step cell empty, figures from the summary
    assert names(dp.rows) == ["x1", "city", "w", "x2", "y"] and dp.used_rows == dp.rows
    df = frames[dataset]
    assert [(r["missing"], r["unique"]) for r in dp.rows] == [(df[c].isna().sum(), df[c].nunique()) for c in df]
    assert row(p, "x1")["missing"] == 5 and row(p, "city")["type"] == "categorical"
    assert all(r[s] == "-" for r in dp.rows for s in ("imputation", "binning", "encoding", "scaling"))
    assert p.summary_table.to_dict("records") == dp.used_rows and list(p.summary_table.index) == list(range(5))
    assert dp.other_setting_widget.disabled is True and dp.other_setting_widget.register_name == f"{dataset}_md"


def test_dataset_change_clears_the_old_plans_and_messages(panel, fire):
    dp = panel.dp
    panel._select_features_(dp.used_rows[:4])
    dp.binning_widget.selected_features = ["x1"]
    dp.binning_widget.vue_set()
    dp.status = "success"
    panel.dataset_select.v_model = "small"
    fire(panel.dataset_select, "small")
    assert names(dp.rows) == ["u", "v"] and dp.status == "init"
    assert all(w.features == [] and w.settings == {} for w in
               (dp.impute_widget, dp.binning_widget, dp.encoding_widget, dp.scaling_widget))
    assert dp.other_setting_widget.register_name == "small_md" and dp.other_setting_widget.disabled
    # the next confirmation sends only the new choice
    panel._select_features_(dp.used_rows)
    dp.binning_widget.selected_features = ["u"]
    dp.binning_widget.vue_set()
    assert dp.binning_widget.settings == {"u": "Uniform: 10"}
    assert panel.main_col.children == [dp]


def test_register_name_without_a_registered_name_uses_the_dataset_name(panel, monkeypatch):
    monkeypatch.setattr(panel, "get_registered_data_name", lambda value: None)
    panel._select_dataset_()
    assert panel.dp.other_setting_widget.register_name == panel.ds.name + "_md"


def test_sample_weight_leaves_the_shown_table_and_comes_back(panel):
    dp = panel.dp
    dp.vue_set_sample_weight("w")
    assert "w" in names(dp.rows) and "w" not in names(dp.used_rows)
    assert "w" not in list(panel.summary_table["name"])
    dp.vue_set_sample_weight({})
    assert dp.sample_weight is None and names(dp.used_rows) == names(dp.rows)


def test_type_change_keeps_the_row_in_place_and_resets_the_steps(panel):
    dp = panel.dp
    panel._select_features_(dp.used_rows)
    dp.scaling_widget.all = True
    dp.scaling_widget.vue_set()
    dp.vue_change_to_categorical(row(panel, "x2"))
    assert names(dp.rows) == ["x1", "city", "w", "x2", "y"]
    x2 = row(panel, "x2")
    assert x2["type"] == "categorical" and x2["unique"] == 300 and x2["scaling"] == "-"
    assert dp.task_type == "Regression"


@pytest.mark.parametrize("to, task", [("categorical", "Classification"), ("numerical", "Regression")])
def test_type_change_of_the_target_recomputes_the_task(panel, to, task):
    dp = panel.dp
    dp.vue_change_to_categorical(row(panel, "y"))
    panel._change_feature_type_(row(panel, "y"), to)
    assert dp.task_type == task and dp.settings["task_type"] == task


def plan(panel):
    return panel.summary_table.set_index("name")


@pytest.mark.parametrize("target_type, ops, text, written", [
    ("categorical", "encoding", "Onehot", False),
    ("categorical", "encoding", "Ordinal", True),
    ("categorical", "scaling", "Standardize", False),
    ("categorical", "imputation", "Most frequent", True),
    ("categorical", "binning", "Uniform: 10", False),    # binning belongs to numerical rows
    ("numerical", "scaling", "Minmax: [0, 1]", True),
    ("numerical", "binning", "Quantile: 5", True),
    ("numerical", "encoding", "Ordinal", False),         # encoding belongs to categorical rows
])
def test_plan_cells_for_the_target(panel, target_type, ops, text, written):
    if target_type == "categorical":
        panel._change_feature_type_(row(panel, "y"), "categorical")
    panel._set_preprocess_(ops, {"y": text})
    assert plan(panel).loc["y", ops] == (text if written else "-")
    assert panel.dp.used_rows == panel.summary_table.to_dict("records")


def test_plan_ignores_unknown_and_weight_names_and_none_removes_a_step(panel):
    dp = panel.dp
    dp.vue_set_sample_weight("w")
    panel._set_preprocess_("imputation", {"x1": "Mean"})
    before = panel.summary_table.copy()
    dp.used_rows = []
    panel._set_preprocess_("imputation", {"w": "Median", "nowhere": "Median"})
    pd.testing.assert_frame_equal(panel.summary_table, before)
    assert dp.used_rows == before.to_dict("records")
    panel._set_preprocess_("imputation", {"x1": "-"})
    assert plan(panel).loc["x1", "imputation"] == "-"


def test_chooser_texts_never_reach_a_row_of_another_type(panel):
    dp = panel.dp
    panel._select_features_(dp.used_rows)
    dp.binning_widget.selected_features = ["x2"]
    dp.binning_widget.vue_set()
    dp.vue_change_to_categorical(row(panel, "x2"))
    panel._select_features_(dp.used_rows)
    dp.binning_widget.selected_features = ["x1"]
    dp.binning_widget.vue_set()
    # the chooser still holds x2's old text; the categorical x2 does not take it
    assert dp.binning_widget.settings == {"x2": "Uniform: 10", "x1": "Uniform: 10"}
    assert plan(panel).loc["x2", "binning"] == "-" and plan(panel).loc["x1", "binning"] == "Uniform: 10"


def test_ticked_rows_give_active_features_and_chooser_lists(panel):
    dp = panel.dp
    dp.vue_set_sample_weight("w")
    dp.status = "fail"
    picked = [row(panel, "x1"), row(panel, "city"), row(panel, "y")]
    dp.vue_select_features(picked)
    assert panel.active_features == ["x1", "city", "y", "y", "w"] and dp.status == "init"
    assert names(dp.impute_widget.features) == names(dp.scaling_widget.features) == ["x1", "city", "y"]
    assert names(dp.binning_widget.features) == ["x1", "y"] and names(dp.encoding_widget.features) == ["city"]
    assert dp.other_setting_widget.disabled is False
    dp.vue_select_features([])
    assert panel.active_features == ["y", "w"] and dp.other_setting_widget.disabled is True
    assert all(w.features == [] for w in (dp.impute_widget, dp.binning_widget, dp.encoding_widget, dp.scaling_widget))


def test_processing_tab_placed_once_and_process_hook_does_nothing(panel):
    panel._processing_panel()
    panel._processing_panel()
    assert panel.switch_dict["processing"]["output_area"] == [panel.dp]
    before = panel.dp.get_state()
    assert panel._process_() is None and panel.dp.get_state() == before


def test_loading_errors_show_and_a_later_selection_fills_the_table(frames, FakeExperiment, fire):
    p = PrepPanel(experiment=FakeExperiment())
    p.show_panel()
    assert p.error_list and p.whole_panel.children[1].children[0].children == p.error_list
    assert p.dp.rows == []
    fire(p.dataset_select, "demo")
    assert names(p.dp.rows) == ["x1", "city", "w", "x2", "y"] and p.main_col.children == [p.dp]
    assert p.error_list == []


class Recorder:
    """Stands in for the dataset's processing calls, in order."""

    def __init__(self, panel, monkeypatch, fail=None):
        self.calls = []
        self.status_at = {}
        ds = panel.ds
        for n in ("reset_preprocess", "set_active_features", "set_task_type", "set_target", "set_sample_weight",
                  "impute_missing", "bin_numerical", "encode_categorical", "scale_numerical", "preprocess",
                  "set_active_samples", "set_random_split", "register"):
            monkeypatch.setattr(ds, n, self.recorder(n, panel, fail), raising=False)

    def recorder(self, name, panel, fail):
        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            self.status_at[name] = panel.dp.status
            if name == fail:
                raise RuntimeError(f"{name} broke")
        return call

    def steps(self):
        return [(n, kw) for n, a, kw in self.calls if n in ("impute_missing", "bin_numerical", "encode_categorical",
                                                            "scale_numerical")]


def run(panel, settings=None):
    payload = settings if settings is not None else {"split": {"ratio": "0.2", "random_state": "0"},
                                                     "register": {"name": "demo_md"}}
    panel._select_features_(panel.dp.used_rows[:2])
    panel._split_(payload)
    return payload


def set_cells(panel, cells):
    for (feature, column), text in cells.items():
        panel.summary_table.loc[panel.summary_table["name"] == feature, column] = text


@pytest.mark.parametrize("feature, column, cell, call", [
    ("city", "imputation", "Constant: New York", ("impute_missing", {"method": "constant", "fill_value": "New York"})),
    ("city", "imputation", "Constant: 12:30", ("impute_missing", {"method": "constant", "fill_value": "12:30"})),
    ("city", "imputation", "Constant: abc", ("impute_missing", {"method": "constant", "fill_value": "abc"})),
    ("x1", "imputation", "Constant: 0", ("impute_missing", {"method": "constant", "fill_value": 0})),
    ("x1", "imputation", "Constant: 2.5", ("impute_missing", {"method": "constant", "fill_value": 2.5})),
    ("city", "imputation", "Most frequent", ("impute_missing", {"method": "most_frequent", "fill_value": None})),
    ("x1", "imputation", "Mean", ("impute_missing", {"method": "mean", "fill_value": None})),
    ("x1", "binning", "Uniform: 10", ("bin_numerical", {"method": "uniform", "bins": 10})),
    ("x1", "binning", "Quantile: 5", ("bin_numerical", {"method": "quantile", "bins": 5})),
    ("city", "encoding", "Onehot", ("encode_categorical", {"method": "onehot"})),
    ("x1", "scaling", "Standardize", ("scale_numerical", {"method": "standardize", "minmax_range": None})),
    ("x1", "scaling", "Minmax: [0, 1]", ("scale_numerical", {"method": "minmax", "minmax_range": (0, 1)})),
    ("x1", "scaling", "Minmax: [-2, 3]", ("scale_numerical", {"method": "minmax", "minmax_range": (-2, 3)})),
])
def test_plan_cells_become_step_calls(panel, monkeypatch, feature, column, cell, call):
    rec = Recorder(panel, monkeypatch)
    set_cells(panel, {(feature, column): cell})
    run(panel)
    name, kwargs = call
    assert rec.steps() == [(name, {"features": [feature], **kwargs})]
    assert panel.dp.status == "success"


def test_run_order_roles_and_registration(panel, monkeypatch):
    rec = Recorder(panel, monkeypatch)
    panel.dp.vue_set_sample_weight("w")
    # every plan row is used, ticked or not, in row order and step order
    set_cells(panel, {("x2", "scaling"): "Standardize", ("x2", "imputation"): "Median", ("x1", "binning"): "Uniform: 3"})
    payload = run(panel)
    order = [n for n, a, kw in rec.calls]
    # the target before the features, so that the load's default target leaves them
    assert order == ["reset_preprocess", "set_target", "set_task_type", "set_sample_weight", "set_active_features",
                     "bin_numerical", "impute_missing", "scale_numerical", "preprocess", "set_random_split", "register"]
    assert rec.calls[4][1] == (["x1", "city", "y", "w"],) and rec.calls[2][1] == ("Regression",)
    assert rec.calls[9][2] == {"test_ratio": 0.2, "random_state": 0}
    reg = rec.calls[-1][2]
    assert reg["name"] == "demo_md_exp" and reg["override"] is True
    features = reg["tags"]["preprocessing"]["features"]
    assert [f["name"] for f in features] == ["x1", "city", "x2", "y", "w"]
    assert features[-1] == {"name": "w", "missing": 0, "unique": 300, "type": "numerical", "imputation": "-",
                            "binning": "-", "encoding": "-", "scaling": "-"}
    settings = reg["tags"]["preprocessing"]["global_settings"]
    assert settings is payload and set(settings) == {"split", "register", "target_feature", "task_type",
                                                     "sample_weight", "active"}
    assert settings["split"] == {"ratio": "0.2", "random_state": "0"}
    assert panel.experiment.calls == [("unlink", "demo_md_exp", True), ("link", "demo_md_exp", True)]
    # processing shows before the work starts
    assert rec.status_at["reset_preprocess"] == rec.status_at["preprocess"] == "processing"


def test_subsample_before_split(panel, monkeypatch):
    rec = Recorder(panel, monkeypatch)
    drawn = []

    class Sampler:
        def __init__(self, ds):
            drawn.append(("built", ds))

        def subsample_random(self, **kw):
            drawn.append(kw)
            return type("R", (), {"value": {"sample_idx": [3, 1, 2]}})()
    monkeypatch.setattr(pp, "SubSampling", Sampler)
    run(panel, {"sample": {"method": "Random", "ratio": "0.5", "random_state": "7"},
                "split": {"ratio": "0.3", "random_state": "1"}, "register": {"name": "n"}})
    assert drawn == [("built", panel.ds), {"dataset": "main", "sample_size": 0.5, "random_state": 7}]
    order = [n for n, a, kw in rec.calls]
    assert order.index("set_active_samples") < order.index("set_random_split")
    assert rec.calls[order.index("set_active_samples")][2] == {"sample_idx": [3, 1, 2]}


def test_run_without_split_or_register_still_succeeds(panel, monkeypatch):
    rec = Recorder(panel, monkeypatch)
    run(panel, {})
    assert [n for n, a, kw in rec.calls][-1] == "preprocess" and panel.experiment.calls == []
    assert panel.dp.status == "success"


@pytest.mark.parametrize("cells, settings, message", [
    ({("x1", "binning"): "Uniform: x"}, None, "bins"),
    ({("x1", "binning"): "Uniform: 0"}, None, "bins"),
    ({("x1", "imputation"): "Frobnicate"}, None, "Unknown imputation method 'frobnicate'"),
    ({("city", "encoding"): "Target"}, None, "Unknown encoding method"),
    ({("x1", "scaling"): "Minmax: [a, 1]"}, None, "range"),
    ({("x1", "scaling"): "Minmax: [1, 1]"}, None, "low bound"),
    ({}, {"split": {"ratio": "abc", "random_state": "0"}, "register": {"name": "n"}}, "test ratio"),
    ({}, {"split": {"ratio": "1.5", "random_state": "0"}, "register": {"name": "n"}}, "test ratio"),
    ({}, {"split": {"ratio": "0.2", "random_state": "1.5"}, "register": {"name": "n"}}, "random state"),
    ({}, {"sample": {"method": "Random", "ratio": "x", "random_state": "0"}, "register": {"name": "n"}},
     "sample ratio"),
])
def test_a_bad_plan_fails_before_the_dataset_is_touched(panel, monkeypatch, cells, settings, message):
    rec = Recorder(panel, monkeypatch)
    set_cells(panel, cells)
    panel.dp.other_setting_widget.dialog = True
    with pytest.raises(ValueError, match=message):
        run(panel, settings)
    assert rec.calls == []
    assert panel.dp.status == "fail" and message in panel.dp.msg
    assert panel.dp.other_setting_widget.dialog is False


@pytest.mark.parametrize("step", ["preprocess", "register", "set_random_split"])
def test_a_failing_step_is_reported(panel, monkeypatch, step):
    Recorder(panel, monkeypatch, fail=step)
    with pytest.raises(RuntimeError, match="broke"):
        run(panel)
    assert panel.dp.status == "fail" and panel.dp.msg == f"{step} broke"
    # a later good run clears the old message
    Recorder(panel, monkeypatch)
    run(panel)
    assert panel.dp.status == "success" and panel.dp.msg.startswith("The processed dataset keeps the features ")


def test_bad_bins_leave_the_recorded_preprocessing_as_it_was(panel):
    ds = panel.ds
    ds.impute_missing(features=["x1"], method="median")
    ds.preprocess()
    before = ds.data.copy()
    set_cells(panel, {("x2", "binning"): "Uniform: x"})
    with pytest.raises(ValueError):
        run(panel)
    pd.testing.assert_frame_equal(ds.data, before)
    assert not ds.data["x1"].isna().any()


def wide_frame(n=60):
    rng = np.random.default_rng(3)
    df = pd.DataFrame({f"f{i}": rng.normal(size=n) for i in range(7)})
    df["y"] = rng.normal(size=n)
    return df


def test_the_header_box_ticks_every_row_not_only_the_page(frames, monkeypatch, FakeExperiment):
    frames["wide"] = wide_frame()
    p = PrepPanel(experiment=FakeExperiment(raw="wide"))
    p.show_panel()
    dp = p.dp
    assert len(dp.used_rows) == 8  # more rows than a page of five
    dp.vue_select_all(True)
    assert names(dp.selected) == names(dp.used_rows)
    assert p.active_features == names(dp.used_rows) + ["y"]
    assert dp.other_setting_widget.disabled is False
    dp.vue_item_selected({"item": row(p, "f3"), "value": False})
    assert "f3" not in names(dp.selected) and "f3" not in p.active_features
    dp.vue_select_all(False)
    assert dp.selected == [] and p.active_features == ["y"] and dp.other_setting_widget.disabled is True


@pytest.mark.parametrize("typed, message", [
    ("", "The dataset name can not be empty"),
    ("   ", "There can not be space in dataset name"),
    ("a/b", "Invalid dataset name"),
    ("..", "Invalid dataset name"),
    ("a,b", 'There can not be "," in dataset name'),
    ("a'b", "Invalid dataset name"),
    ("n" * 300, "it may be at most 200 bytes long"),
    ("demo_md", None),
])
def test_the_register_name_is_checked_before_any_work(panel, monkeypatch, typed, message):
    rec = Recorder(panel, monkeypatch)
    payload = {"register": {"name": typed}}
    if message is None:
        run(panel, payload)
        assert rec.calls[-1][2]["name"] == typed + "_exp"
        return
    with pytest.raises(ValueError, match=message):
        run(panel, payload)
    assert rec.calls == [] and panel.experiment.calls == []
    assert panel.dp.status == "fail" and message in panel.dp.msg


def test_a_constant_of_blanks_is_refused_and_the_earlier_processing_stays(panel):
    ds = panel.ds
    set_cells(panel, {("x1", "imputation"): "Constant: 0.5"})
    run(panel, {})
    before = ds.data.copy()
    assert (before["x1"].iloc[:5] == 0.5).all()
    set_cells(panel, {("x1", "imputation"): "Constant:    "})
    with pytest.raises(ValueError, match="The constant for the imputation of 'x1' must not be empty"):
        run(panel, {})
    pd.testing.assert_frame_equal(ds.data, before)


def test_a_run_that_fails_in_the_dataset_puts_the_earlier_processing_back(panel):
    ds = panel.ds
    set_cells(panel, {("x1", "imputation"): "Constant: 0.5"})
    run(panel, {"split": {"ratio": "0.25", "random_state": "0"}})
    before, test_rows = ds.data.copy(), len(ds.get_data("test"))
    # text cannot be scaled: the dataset's processing refuses it after the reset
    set_cells(panel, {("x1", "imputation"): "Mean", ("city", "scaling"): "Standardize"})
    with pytest.raises(ValueError, match="could not convert string to float"):
        run(panel, {})
    assert panel.dp.status == "fail"
    pd.testing.assert_frame_equal(ds.data, before)
    assert len(ds.get_data("test")) == test_rows


def test_the_chosen_target_replaces_the_default_one_in_the_processed_features(frames, FakeExperiment):
    p = PrepPanel(experiment=FakeExperiment(raw="cat"))
    p.show_panel()
    dp = p.dp
    assert dp.target_feature == "y"  # the load's default: a text column
    dp.vue_set_target("x2")
    dp.vue_select_features([row(p, "x1"), row(p, "w")])
    p._split_({})
    assert p.ds.target_feature_name == "x2" and p.ds.task_type == "Regression"
    assert p.ds.feature_names == ["x1", "w"]
    assert dp.status == "success"
    assert dp.msg == "The processed dataset keeps the features x1, w (target x2)."


def test_a_type_the_column_cannot_take_is_refused_in_the_status_line(panel):
    panel.dp.vue_change_to_numerical(row(panel, "city"))
    assert panel.dp.status == "fail"
    assert panel.dp.msg.startswith("Column 'city' cannot be numerical: could not convert string to float")
    assert row(panel, "city")["type"] == "categorical"
    # the table still works
    panel.dp.vue_change_to_categorical(row(panel, "x2"))
    assert row(panel, "x2")["type"] == "categorical"


def test_a_dataset_that_fails_to_load_is_shown_in_the_panel(panel, fire, monkeypatch):
    def broken(self, name):
        raise ValueError("No registered dataset gone")
    monkeypatch.setattr(BasePanel, "load_experiment_data", broken)
    fire(panel.dataset_select, "gone")
    assert [a.children[0] for a in panel.message_slot.children] == ["No registered dataset gone"]
