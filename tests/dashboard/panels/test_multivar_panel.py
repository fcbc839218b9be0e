"""The multivariate exploration panel: its tabs, kept projection runs, sampling, axes and dataset changes."""
import json
import uuid

import numpy as np
import pandas as pd
import pytest

import tarsic.data.exploration.umap_view as umap_view_module
import tarsic.dashboard.panels.multivar_panel as mm
from tarsic.dashboard.panels.multivar_panel import MultivarPanel
from tarsic.utils.results import ValidationResult

ROWS = 250


def table(rows=ROWS, seed=0):
    rng = np.random.default_rng(seed)
    a = rng.normal(size=rows)
    return pd.DataFrame({"a": a, "b": a * 0.5 + rng.normal(size=rows), "c": rng.normal(size=rows),
                         "g": rng.choice(["x", "y", "z"], rows), "y": a + rng.normal(size=rows)})


def dataset(df, target="y"):
    from tarsic.data.studio_data_set import StudioDataSet
    ds = StudioDataSet()
    ds.load_dataframe(df)
    if target:
        ds.set_target(target)
    ds.set_random_split()
    return ds


@pytest.fixture
def exp(mlflow_home):
    from tarsic.dashboard.experiment import Experiment
    e = Experiment(f"mv-{uuid.uuid4().hex[:6]}")
    e.data_load(dataset(table()), register_name="small")
    return e


@pytest.fixture
def panel(exp):
    p = MultivarPanel(experiment=exp)
    p.show_panel()
    return p


class FakeUmap:
    """Stands in for the UMAP view (slow to fit): records its runs, gives a fixed embedding."""
    runs = []

    def __init__(self, ds):
        self.ds = ds

    def run(self, **kw):
        FakeUmap.runs.append(kw)
        rows = len(self.ds.data)
        return ValidationResult(key="data_umap_view", data="small", inputs=kw,
                                table=pd.DataFrame(np.arange(rows * kw["n_components"], dtype=float)
                                                   .reshape(rows, -1)))

    def visualize_umap_scatter(self, data, x, y, z, **kw):
        FakeUmap.scatters.append((data.shape, x, y, z, kw))
        return ValidationResult(key="s", options={"series": [], "visualMap": None})


@pytest.fixture
def fake_umap(monkeypatch):
    FakeUmap.runs, FakeUmap.scatters = [], []
    monkeypatch.setattr(umap_view_module, "UmapView", FakeUmap)
    return FakeUmap


# ------------------------------------------------------------------ main road

def test_main_road_draws_correlation_pca_and_umap_on_real_data(panel, choose):
    corr = panel.switch_dict["corr"]["latest_result"]
    assert corr.key == "data_corr_view"
    # the stored result is the dataset's own, fitted to the card
    assert corr.options["figsize"] == {"width": panel.flex_width(), "height": panel.flex_height()}
    assert corr.options["visualMap"]["itemHeight"] > 0
    df = table()
    got = corr.table.loc[["a", "b", "c"], ["a", "b", "c"]].to_numpy(dtype=float)
    np.testing.assert_allclose(got, df[["a", "b", "c"]].corr().to_numpy(), atol=1e-12)

    choose(panel.selected_item, 1)
    pca = panel.switch_dict["pca"]["latest_result"]
    assert pca.key == "data_pca_view" and set(pca.options) == {"loading", "scatter"}
    assert len(pca.table) == 15 and len(panel.pca_result.table) == ROWS
    assert panel.pca_result.options["visualMap"]["show"] is False
    assert panel.pca_result.options["figsize"] == {"width": panel.flex_width(cols=2), "height": panel.flex_height(cols=2)}
    assert pca.options["scatter"]["figsize"] == panel.pca_result.options["figsize"]
    # the copy shares nothing with the kept run
    pca.table.iloc[0, 0] = 1e9
    assert panel.pca_result.table.iloc[0, 0] != 1e9

    params = panel.umap_params
    choose(panel.selected_item, 2)
    umap = panel.switch_dict["umap"]["latest_result"]
    assert umap.key == "data_umap_view" and len(umap.table) == 15
    assert panel.umap_params is params and params == {"n_components": 5, "n_neighbors": 10}
    assert umap.options["figsize"] == {"width": panel.flex_width(), "height": panel.flex_height()}


# ------------------------------------------------------------------ construction

def test_given_settings_table_is_used_unchanged(exp, monkeypatch):
    calls = []
    monkeypatch.setattr(type(exp), "get_dataset_info", lambda self: calls.append(1) or {})
    given = {"corr": {}, "pca": {"n_components": {"default": "3", "type": int, "info": {"step": 1, "min": 1, "max": 9},
                                                  "label": "N"}}}
    p = MultivarPanel(experiment=exp, param_dict=given)
    assert p.param_dict is given and calls == []
    assert "output" not in given["pca"]["n_components"]


def test_settings_refuse_a_table_of_another_type(exp):
    with pytest.raises(TypeError, match="param_dict"):
        MultivarPanel(experiment=exp, param_dict=[("pca", {})])


def test_settings_table_layout(panel):
    pca, umap = panel.param_dict["pca"], panel.param_dict["umap"]
    assert list(panel.param_dict) == ["corr", "pca", "umap"] and panel.param_dict["corr"] == {}
    assert list(pca) == ["feature_x", "feature_y", "feature_z", "feature_color", "sample_method", "sample_size",
                         "n_components"]
    assert list(umap) == list(pca) + ["n_neighbors"]
    assert pca["feature_x"]["info"] == ["PC1", "PC2", "PC3", "PC4", "PC5"]
    assert umap["feature_z"]["default"] == "C3" and umap["feature_z"]["info"][-1] == "C5"
    assert pca["feature_color"]["info"] == ["None", "a", "b", "c", "g", "y"]
    assert pca["sample_method"]["control"] == {"sample_size": ["Random"]}
    assert (pca["sample_size"]["type"], pca["sample_size"]["default"]) == (float, "0.01")
    assert umap["n_neighbors"]["hide"] is True and umap["n_neighbors"]["output"] == 10
    assert list(pca["sample_method"])[:5] == ["default", "type", "info", "label", "control"]
    assert [e["display_name"] for e in panel.switch_dict.values()] == ["Correlation", "PCA", "UMAP"]


def test_experiment_without_data_builds_and_shows_nothing(mlflow_home, choose):
    from tarsic.dashboard.experiment import Experiment
    p = MultivarPanel(experiment=Experiment(f"empty-{uuid.uuid4().hex[:6]}"))
    assert p.param_dict["pca"]["feature_color"]["info"] == ["None"]
    assert p.param_dict["umap"]["feature_color"]["info"] == ["None"]
    p.show_panel()
    for key in ("corr", "pca", "umap"):
        choose(p.selected_item, list(p.switch_dict).index(key))
        assert p.switch_dict[key]["latest_result"] is None
    assert p.pca_obj is None


def test_colour_choices_come_from_the_dataset_shown_in_an_experiment_of_processed_datasets(mlflow_home):
    from tarsic.dashboard.experiment import Experiment
    e = Experiment(f"mv-md-{uuid.uuid4().hex[:6]}")
    name = f"md{uuid.uuid4().hex[:4]}"
    dataset(table()).register(name=name)
    e.link_dataset(name=name, md=True)
    p = MultivarPanel(experiment=e)
    assert p.param_dict["pca"]["feature_color"]["info"] == ["None", "a", "b", "c", "g", "y"]


# ------------------------------------------------------------------ kept PCA run

@pytest.mark.parametrize("key, value", [
    ("feature_x", "PC2"), ("feature_z", "PC1"), ("feature_color", "g"), ("sample_method", "None"), ("sample_size", "0.5"),
])
def test_pca_redraws_from_the_kept_run_for_view_settings(panel, key, value, choose, set_setting):
    choose(panel.selected_item, 1)
    obj, result, before = panel.pca_obj, panel.pca_result, panel.switch_dict["pca"]["latest_result"]
    set_setting(panel, "pca", key, value)
    assert panel.pca_obj is obj and panel.pca_result is result
    assert panel.switch_dict["pca"]["latest_result"] is not before


def test_pca_runs_anew_for_components_split_and_dataset(panel, exp, choose, set_setting):
    choose(panel.selected_item, 1)
    first = panel.pca_obj
    set_setting(panel, "pca", "n_components", "3")
    assert panel.pca_obj is not first and panel.pca_params == {"n_components": 3}
    assert panel.pca_result.table.shape[1] == 3
    second = panel.pca_obj
    choose(panel.data_select, "train")
    assert panel.pca_obj is not second and len(panel.pca_result.table) == ROWS * 4 // 5
    third = panel.pca_obj
    choose(panel.dataset_select, "small")  # the same name reloaded is another load
    assert panel.pca_obj is not third


def test_narrow_data_runs_no_more_components_than_features(mlflow_home, choose):
    from tarsic.dashboard.experiment import Experiment
    e = Experiment(f"narrow-{uuid.uuid4().hex[:6]}")
    e.data_load(dataset(table()[["a", "b", "c", "y"]]), register_name="narrow")
    p = MultivarPanel(experiment=e)
    p.show_panel()
    choose(p.selected_item, 1)
    assert p.pca_params == {"n_components": 4} and p.pca_result.table.shape[1] == 4
    assert p.switch_dict["pca"]["latest_result"] is not None


class RecordingPca:
    """A PCA view whose scatter records what the panel asks of it."""
    made = []

    def __init__(self, ds):
        self.ds, self.runs, self.scatters = ds, [], []
        RecordingPca.made.append(self)

    def run(self, **kw):
        self.runs.append(kw)
        scores = pd.DataFrame(np.ones((ROWS, kw["n_components"])))
        return ValidationResult(key="data_pca_view", data="small", inputs=kw, table=scores,
                                options={"visualMap": {"show": True}})

    def visualize_pca_scatter(self, data, x, y, z, **kw):
        self.scatters.append(((data.shape, x, y, z), kw))
        return ValidationResult(key="s", options={"series": []})


@pytest.mark.parametrize("method, share, axes, want", [
    ("Random", "0.01", ("PC1", "PC2", "PC3"), {"sample_method": "random", "sample_size": 2, "idx": (0, 1, 2)}),
    ("Random", "0.25", ("PC3", "PC1", "PC5"), {"sample_method": "random", "sample_size": 62, "idx": (2, 0, 4)}),
    ("Random", "0", ("PC2", "PC2", "PC4"), {"sample_method": "random", "sample_size": 0, "idx": (1, 1, 3)}),
    ("None", "0.5", ("PC1", "PC2", "PC3"), {"sample_method": "random", "sample_size": None, "idx": (0, 1, 2)}),
])
def test_pca_scatter_sampling_and_axes(exp, monkeypatch, method, share, axes, want):
    RecordingPca.made = []
    monkeypatch.setattr(mm, "PcaView", RecordingPca)
    p = MultivarPanel(experiment=exp)
    for key, value in zip(["feature_x", "feature_y", "feature_z"], axes):
        p.param_dict["pca"][key]["default"] = value
    p.param_dict["pca"]["sample_method"]["default"] = method
    p.param_dict["pca"]["sample_size"]["default"] = share
    p.param_dict["pca"]["feature_color"]["default"] = "g"
    p.sort_out_param()
    p._update_pca()
    view = RecordingPca.made[-1]
    assert view.runs == [{"n_components": 5, "dataset": "main"}]
    (shape, *idx), kw = view.scatters[-1]
    assert shape == (ROWS, 5) and tuple(idx) == want["idx"]
    assert kw == {"feature_color": "g", "sample_method": want["sample_method"], "sample_size": want["sample_size"]}


def test_pca_axis_beyond_the_components_keeps_the_latest_result(panel, choose):
    choose(panel.selected_item, 1)
    before = panel.switch_dict["pca"]["latest_result"]
    panel.param_dict["pca"]["n_components"]["output"] = 2
    panel.param_dict["pca"]["feature_z"]["output"] = "PC3"
    with pytest.raises(IndexError):
        panel._update_pca()
    assert panel.switch_dict["pca"]["latest_result"] is before
    assert panel.pca_params == {"n_components": 2}


# ------------------------------------------------------------------ UMAP tab

def test_umap_tab_counts_its_first_call_then_draws_each_showing(panel, fake_umap):
    for _ in range(3):
        panel._umap_panel()
    assert panel.umap_sign == 1 and len(fake_umap.scatters) == 2
    assert len(panel.switch_dict["umap"]["output_area"]) == 1


def test_umap_is_drawn_at_its_first_showing_and_after_a_dataset_change(panel, fake_umap, choose):
    choose(panel.selected_item, 2)
    assert len(fake_umap.runs) == 1 and len(fake_umap.scatters) == 1
    choose(panel.selected_item, 0)
    choose(panel.selected_item, 2)
    assert len(fake_umap.runs) == 1 and len(fake_umap.scatters) == 2  # kept run, drawn once per showing
    choose(panel.dataset_select, "small")
    assert panel.umap_sign in (0, 1)
    assert len(fake_umap.runs) == 2  # a new load: the shown UMAP tab runs anew


@pytest.mark.parametrize("key, value, new_run", [
    ("n_neighbors", 5, True), ("n_components", 3, True), ("feature_x", "C2", False), ("feature_color", "a", False),
    ("sample_method", None, False),
])
def test_umap_reuses_its_run_unless_its_parameters_change(panel, fake_umap, key, value, new_run):
    panel._update_umap()
    params = panel.umap_params
    panel.param_dict["umap"][key]["output"] = value
    panel._update_umap()
    assert len(fake_umap.runs) == (2 if new_run else 1)
    assert panel.umap_params is params
    assert fake_umap.runs[0] == {"n_components": 5, "dataset": "main", "n_neighbors": 10}
    assert len(panel.switch_dict["umap"]["latest_result"].table) == 15


def test_umap_axes_and_sampling(panel, fake_umap):
    panel.param_dict["umap"]["feature_z"]["output"] = "C3"
    panel.param_dict["umap"]["feature_x"]["output"] = "C5"
    panel._update_umap()
    shape, x, y, z, kw = fake_umap.scatters[-1]
    assert (x, y, z) == (4, 1, 2) and kw["sample_size"] == 2 and kw["sample_method"] == "random"


def test_umap_library_missing_fails_at_the_run_and_retries(panel, monkeypatch):
    import sys
    monkeypatch.setitem(sys.modules, "umap", None)
    with pytest.raises(ImportError):
        panel._update_umap()
    assert panel.umap_result is None and panel.switch_dict["umap"]["latest_result"] is None
    assert panel.umap_params == {"n_components": None, "n_neighbors": None}
    monkeypatch.setattr(umap_view_module, "UmapView", FakeUmap)
    FakeUmap.runs, FakeUmap.scatters = [], []
    panel._update_umap()
    assert len(FakeUmap.runs) == 1 and panel.switch_dict["umap"]["latest_result"] is not None


# ------------------------------------------------------------------ handlers

def test_split_change_updates_correlation_pca_and_umap_in_order(panel, choose):
    calls = []
    for name in ("_update_corr", "_update_pca", "_update_umap"):
        setattr(panel, name, lambda name=name: calls.append(name))
    choose(panel.data_select, "test")
    assert calls == ["_update_corr", "_update_pca", "_update_umap"]


def test_dataset_change_rebuilds_colours_splits_and_register_button(panel, exp, fake_umap, choose):
    other = dataset(pd.DataFrame({"p": np.arange(40.0), "q": np.arange(40.0) ** 2, "r": np.ones(40)}), target="r")
    other.register(name="other")
    exp.link_dataset("other", md=True)
    container = panel.whole_panel.children[0].children[-1].children[0]
    old_button = container.children[0]
    choose(panel.selected_item, 1)
    choose(panel.dataset_select, "other")
    assert list(panel.ds.all_feature_names) == ["p", "q", "r"]
    for tab in ("pca", "umap"):
        row = panel.param_dict[tab]["feature_color"]
        assert row["info"] == ["None", "p", "q", "r"] and row["default"] == "None" and row["output"] is None
    assert panel.data_select.items == ["main", "train", "test"] and panel.data_select.v_model == "main"
    assert len(container.children) == 1 and container.children[0] is not old_button
    assert container.children[0].register_button is not None
    assert len(panel.pca_result.table) == 40  # the shown tab drawn from the new dataset


def test_dataset_value_without_a_registered_name_keeps_the_dataset(panel, choose):
    ds_name = panel.ds.name
    container = panel.whole_panel.children[0].children[-1].children[0]
    old_button = container.children[0]
    panel.data_select.v_model = "test"
    choose(panel.dataset_select, "{}")
    assert panel.ds.name == ds_name and panel.data_select.v_model == "main"
    assert container.children[0] is not old_button
    assert panel.param_dict["pca"]["feature_color"]["info"] == ["None", "a", "b", "c", "g", "y"]


def test_register_button_registers_the_tab_in_view(panel, exp, choose):
    choose(panel.selected_item, 1)
    box = panel.whole_panel.children[0].children[-1].children[0].children[0]
    box.name_field.v_model = "pca-check"
    box.confirm_button.fire_event("click", None)
    names = list(exp.list_testsuite()["Name"])
    assert "pca-check" in names


# ------------------------------------------------------------------ in a kernel

def test_errors_inside_the_cards_are_shown_there_and_the_update_goes_on(run_notebook, tmp_path):
    errors = []
    out = run_notebook([f"""
import os, uuid
os.environ["MLFLOW_HOME"] = {str(tmp_path / "store")!r}
import numpy as np, pandas as pd
from tarsic.data.studio_data_set import StudioDataSet
from tarsic.dashboard.experiment import Experiment
from tarsic.dashboard.panels.multivar_panel import MultivarPanel
rng = np.random.default_rng(0)
df = pd.DataFrame({{"a": rng.normal(size=120), "b": rng.normal(size=120), "y": rng.normal(size=120)}})
ds = StudioDataSet(); ds.load_dataframe(df); ds.set_target("y")
exp = Experiment("kernel-" + uuid.uuid4().hex[:6]); exp.data_load(ds, register_name="k")
p = MultivarPanel(experiment=exp); p.show_panel()
p.switch_tab_general(1)
kept = p.switch_dict["pca"]["latest_result"]
""", f"""
p.param_dict["pca"]["n_components"]["output"] = 2
p.param_dict["pca"]["feature_z"]["output"] = "PC3"
try:
    p._update_pca()
    raised = None
except RuntimeError as e:
    raised = str(e)
import json
from IPython.display import HTML, display
display(HTML(json.dumps({{"raised": raised, "kept": p.switch_dict["pca"]["latest_result"] is kept}})))
"""], errors=errors)
    facts = json.loads(out[1][-1])
    # the left card drew, the right card showed the scatter's error, and the update stopped at the latest result
    assert sum('class="vistrel-chart"' in h for h in out[1]) == 1
    assert errors == ["IndexError"]
    assert "card" in facts["raised"] and facts["kept"] is True


# ------------------------------------------------------------------ errors in the panel

def message(p):
    return [a.children[0] for a in p.message_slot.children]


@pytest.mark.parametrize("tab, key, typed, text", [
    ("pca", "n_components", "", "Num of Components must be a whole number in [1, 20], got ''."),
    ("pca", "n_components", "-5", "Num of Components must be a whole number in [1, 20], got '-5'."),
    ("pca", "n_components", "1e12", "Num of Components must be a whole number in [1, 20], got '1e12'."),
    ("pca", "sample_size", "", "Sampling Proportion must be a number in (0, 1], got ''."),
    ("pca", "sample_size", "1.5", "Sampling Proportion must be a number in (0, 1], got '1.5'."),
    ("umap", "n_components", "0", "Num of Components must be a whole number in [1, 20], got '0'."),
    ("umap", "n_neighbors", "0", "Num of Neighbors must be a whole number in (1, 50], got '0'."),
    ("umap", "n_neighbors", "1", "Num of Neighbors must be a whole number in (1, 50], got '1'."),
])
def test_a_bad_number_is_shown_in_the_panel_and_the_result_stays(panel, fake_umap, tab, key, typed, text, choose, set_setting):
    choose(panel.selected_item, list(panel.switch_dict).index(tab))
    before, output = panel.switch_dict[tab]["latest_result"], panel.param_dict[tab][key]["output"]
    set_setting(panel, tab, key, typed)
    assert message(panel) == [text]
    assert panel.param_dict[tab][key]["output"] == output
    assert panel.switch_dict[tab]["latest_result"] is before


def test_an_error_of_a_run_is_shown_in_the_panel(panel, fake_umap, monkeypatch, choose):
    def broken(self, **kw):
        raise ValueError("n_neighbors is larger than the dataset size")
    monkeypatch.setattr(FakeUmap, "run", broken)
    choose(panel.selected_item, 2)
    assert message(panel) == ["n_neighbors is larger than the dataset size"]
    # a good showing takes the alert away
    choose(panel.selected_item, 0)
    assert message(panel) == []


def test_the_umap_card_shows_progress_while_the_embedding_runs(panel, fake_umap, monkeypatch):
    shown = {}
    stack = []

    class Area(mm.Output.__mro__[0]):
        def __enter__(self):
            stack.append(self)

        def __exit__(self, *exc):
            stack.pop()

    area = Area()
    area.seen = []
    panel.umap_out = area
    monkeypatch.setattr(mm, "clear_output", lambda *a, **k: stack[-1].seen.clear())
    monkeypatch.setattr(mm, "display", lambda w: stack[-1].seen.append(w))
    run = FakeUmap.run

    def watched(self, **kw):
        shown["during"] = list(area.seen)
        return run(self, **kw)
    monkeypatch.setattr(FakeUmap, "run", watched)
    monkeypatch.setattr(mm.vistrel, "vistrel_plot", lambda options: stack[-1].seen.append("chart"))
    panel._update_umap()
    assert shown["during"] == [panel.circular_progress]
    assert area.seen == ["chart"]


def test_a_colour_column_the_next_dataset_lacks_is_dropped(exp, fake_umap, choose, set_setting):
    name = f"other{uuid.uuid4().hex[:4]}"
    dataset(pd.DataFrame({"a": np.arange(60.0), "b": np.arange(60.0) % 7, "y": np.arange(60.0) ** 0.5})).register(
        name=name)
    exp.link_dataset(name, md=True)
    p = MultivarPanel(experiment=exp)
    p.show_panel()
    choose(p.selected_item, 1)
    set_setting(p, "pca", "feature_color", "g")
    assert p.param_dict["pca"]["feature_color"]["output"] == "g"
    choose(p.dataset_select, name)
    assert message(p) == []
    assert p.param_dict["pca"]["feature_color"]["output"] is None
    assert p.switch_dict["pca"]["latest_result"] is not None
