"""The bivariate and 3-D exploration panels: settings from the columns, drawing, sampling, visibility, dataset changes."""
import types
import uuid

import numpy as np
import pandas as pd
import pytest

import tarsic.dashboard.panels.cloud_panel as cloud_module
import tarsic.dashboard.panels.pair_view_panel as pair_module
from tarsic.dashboard.panels.cloud_panel import CloudPanel
from tarsic.dashboard.panels.pair_view_panel import PairViewPanel
from tarsic.utils.results import ValidationResult

ROWS = 250
PAIR = dict(cls=PairViewPanel, module=pair_module, view="PairView", tab="pair_view", out="pair_view_out", three_d=False)
CLOUD = dict(cls=CloudPanel, module=cloud_module, view="TripleView", tab="triple_view", out="triple_view_out",
             three_d=True)
BOTH = pytest.mark.parametrize("kind", [PAIR, CLOUD], ids=["pair", "cloud"])


def table(rows=ROWS):
    rng = np.random.default_rng(1)
    a = rng.normal(size=rows)
    return pd.DataFrame({"a": a, "b": 2 * a + rng.normal(size=rows), "g": rng.choice(["x", "y"], rows),
                         "y": a + rng.normal(size=rows)})


def dataset(df, target="y"):
    from tarsic.data.studio_data_set import StudioDataSet
    ds = StudioDataSet()
    ds.load_dataframe(df)
    if target:
        ds.set_target(target)
    ds.set_random_split()
    return ds


def experiment(df=None, name="small"):
    from tarsic.dashboard.experiment import Experiment
    e = Experiment(f"views-{uuid.uuid4().hex[:6]}")
    if df is not None:
        e.data_load(dataset(df), register_name=f"{name}{uuid.uuid4().hex[:4]}")
    return e


@pytest.fixture
def exp(mlflow_home):
    return experiment(table())


def container(p):
    return p.whole_panel.children[0].children[-1].children[0]


def settings_area(p):
    return p.whole_panel.children[0].children[p.param_loc].children


class RecordingView:
    """A view that records its runs and gives a chart with the entries the panels fit."""

    def __init__(self, ds):
        self.ds, self.runs = ds, []
        RecordingView.made.append(self)

    def run(self, **kw):
        self.runs.append(kw)
        if RecordingView.fail:
            raise ValueError("no such column")
        scale = {"min": 0} if kw.get("feature_color") else None
        return ValidationResult(key="data_view", data="d", inputs=kw,
                                options={"style": {}, "figsize": {"w": 1}, "visualMap": scale,
                                         "grid": {"top": "11%"}, "grid3D": {"top": "13%"}})


@pytest.fixture
def recording(monkeypatch):
    RecordingView.made, RecordingView.fail = [], False
    calls = {"itemheight": [], "plot": []}

    def get_itemheight(**kw):
        calls["itemheight"].append(kw)
        return 77

    def vistrel_plot(options, *args, **kw):
        assert not args and not kw
        calls["plot"].append(options)

    fake = types.SimpleNamespace(vistrel_plot=vistrel_plot,
                                 plot=types.SimpleNamespace(utils=types.SimpleNamespace(get_itemheight=get_itemheight)))
    for kind in (PAIR, CLOUD):
        monkeypatch.setattr(kind["module"], kind["view"], RecordingView)
        monkeypatch.setattr(kind["module"], "vistrel", fake)
    return calls


# ------------------------------------------------------------------ main road

@BOTH
def test_main_road_draws_the_view_fitted_to_the_panel(exp, kind):
    p = kind["cls"](experiment=exp)
    p.show_panel()
    result = p.switch_dict[kind["tab"]]["latest_result"]
    assert result.key == "data_" + kind["tab"]
    want = {"dataset": "main", "feature_color": None, "feature_x": "a", "feature_y": "b" if kind["three_d"] else "y",
            "random_state": 0, "sample_method": "random", "sample_size": 2}
    if kind["three_d"]:
        want["feature_z"] = "y"
    else:
        want["smoother_order"] = 2
    assert result.inputs == want
    assert result.options["style"]["overflow"] == "hidden"
    assert result.options["figsize"] == {"width": p.flex_width(), "height": p.flex_height()}
    assert len(p.switch_dict[kind["tab"]]["output_area"]) == 1
    # register button first, then the feature-type radio
    assert [hasattr(w, "register_button") for w in container(p).children] == [True, False]


@BOTH
def test_settings_table_from_the_columns(exp, kind):
    p = kind["cls"](experiment=exp)
    t = p.param_dict[kind["tab"]]
    keys = ["feature_x", "feature_y"] + (["feature_z"] if kind["three_d"] else []) + [
        "feature_color", "sample_method", "sample_size"] + ([] if kind["three_d"] else ["smoother_order"])
    assert list(t) == keys
    assert t["feature_x"]["info"] == ["a", "b", "g", "y"] and t["feature_color"]["info"] == ["None", "a", "b", "g", "y"]
    assert t["sample_method"]["control"] == {"sample_size": ["Random"]}
    assert (t["sample_size"]["type"], t["sample_size"]["default"]) == (float, "0.01")
    assert [e["display_name"] for e in p.switch_dict.values()] == [kind["view"]]
    assert "icon" not in p.switch_dict[kind["tab"]]


@BOTH
def test_experiment_without_data_builds_and_shows_nothing(mlflow_home, kind):
    p = kind["cls"](experiment=experiment())
    t = p.param_dict[kind["tab"]]
    assert t["feature_x"]["default"] == t["feature_y"]["default"] == ""
    # no placeholder columns to choose
    assert t["feature_color"]["default"] == "None" and t["feature_color"]["info"] == ["None"]
    p.show_panel()
    assert p.switch_dict[kind["tab"]]["latest_result"] is None
    if not kind["three_d"]:
        assert all("d-none" in w.class_ for w in settings_area(p)[2:6])


def processed_only_experiment(df):
    """An experiment whose only dataset is a processed one (no raw dataset)."""
    from tarsic.dashboard.experiment import Experiment
    e = Experiment(f"views-md-{uuid.uuid4().hex[:6]}")
    name = f"md{uuid.uuid4().hex[:4]}"
    dataset(df).register(name=name)
    e.link_dataset(name=name, md=True)
    return e


@BOTH
def test_columns_come_from_the_dataset_shown_in_an_experiment_of_processed_datasets(mlflow_home, kind):
    p = kind["cls"](experiment=processed_only_experiment(table()))
    t = p.param_dict[kind["tab"]]
    assert t["feature_x"]["default"] == "a" and t["feature_x"]["info"] == ["a", "b", "g", "y"]
    assert t["feature_color"]["info"] == ["None", "a", "b", "g", "y"]


@pytest.mark.parametrize("kind, want", [(PAIR, ("a", "y")), (CLOUD, ("a", "y", "y"))], ids=["pair", "cloud"])
def test_two_columns_default_to_the_first_against_the_second(mlflow_home, kind, want):
    p = kind["cls"](experiment=experiment(table()[["a", "y"]], name="two"))
    keys = ["feature_x", "feature_y", "feature_z"][:len(want)]
    assert tuple(p.param_dict[kind["tab"]][k]["default"] for k in keys) == want


@BOTH
def test_given_settings_table_is_used_unchanged(exp, kind, monkeypatch):
    calls = []
    monkeypatch.setattr(type(exp), "get_dataset_info", lambda self: calls.append(1) or {})
    given = {kind["tab"]: {"feature_x": {"default": "a", "type": str, "info": ["a"], "label": "X"}}}
    p = kind["cls"](experiment=exp, param_dict=given)
    assert p.param_dict is given and calls == [] and "output" not in given[kind["tab"]]["feature_x"]
    with pytest.raises(TypeError, match="param_dict"):
        kind["cls"](experiment=exp, param_dict="a")


# ------------------------------------------------------------------ drawing

@pytest.mark.parametrize("method, share, want", [
    ("Random", "0.25", ("random", 62)),
    ("Random", "0.01", ("random", 2)),
    ("Random", "1", ("random", ROWS)),
    ("None", "0.5", ("random", None)),
])
@BOTH
def test_sampling_from_the_dataset_row_count(exp, recording, kind, method, share, want):
    p = kind["cls"](experiment=exp)
    p.show_panel()
    t = p.param_dict[kind["tab"]]
    t["sample_method"]["output"] = None if method == "None" else method
    t["sample_size"]["output"] = float(share)
    p.data_select.v_model = "train"  # the row count stays the dataset's, whatever the split
    p._update_eda()
    run = RecordingView.made[-1].runs[-1]
    assert (run["sample_method"], run["sample_size"]) == want
    assert run["dataset"] == "train" and "random_state" not in run
    assert ("feature_z" in run) == kind["three_d"] and ("smoother_order" in run) != kind["three_d"]


@BOTH
def test_colour_scale_is_sized_from_the_grid_top(exp, recording, kind):
    p = kind["cls"](experiment=exp)
    p.show_panel()
    assert recording["itemheight"] == []  # no colour: no scale to size
    p.param_dict[kind["tab"]]["feature_color"]["output"] = "a"
    p._update_eda()
    top = "13%" if kind["three_d"] else "11%"
    assert recording["itemheight"] == [{"top": top, "bottom": "20%", "height": p.flex_height(), "with_title": True}]
    options = p.switch_dict[kind["tab"]]["latest_result"].options
    assert options["visualMap"]["itemHeight"] == 77 and recording["plot"][-1] is options
    assert options["figsize"] == {"width": p.flex_width(), "height": p.flex_height()}


@BOTH
def test_failing_view_keeps_the_previous_result(exp, recording, kind):
    p = kind["cls"](experiment=exp)
    p.show_panel()
    before = p.switch_dict[kind["tab"]]["latest_result"]
    RecordingView.fail = True
    with pytest.raises(ValueError, match="no such column"):
        p._update_eda()
    assert p.switch_dict[kind["tab"]]["latest_result"] is before


@BOTH
def test_failing_plot_keeps_the_new_fitted_result(exp, recording, kind, monkeypatch):
    p = kind["cls"](experiment=exp)
    p.show_panel()

    def broken(options):
        raise RuntimeError("render")
    monkeypatch.setattr(kind["module"].vistrel, "vistrel_plot", broken)
    before = p.switch_dict[kind["tab"]]["latest_result"]
    with pytest.raises(RuntimeError, match="render"):
        p._update_eda()
    after = p.switch_dict[kind["tab"]]["latest_result"]
    assert after is not before and after.options["style"]["overflow"] == "hidden"


@BOTH
def test_tab_area_is_built_once(exp, recording, kind):
    p = kind["cls"](experiment=exp)
    p.show_panel()
    runs = len(RecordingView.made[-1].runs)
    area = p.switch_dict[kind["tab"]]["output_area"]
    p._eda_panel()
    assert len(RecordingView.made[-1].runs) == runs and p.switch_dict[kind["tab"]]["output_area"] is area


# ------------------------------------------------------------------ handlers

@BOTH
def test_type_change_sets_the_type_as_text_and_draws_once(exp, recording, kind, monkeypatch, fire):
    p = kind["cls"](experiment=exp)
    p.show_panel()
    seen = []
    monkeypatch.setattr(p.ds, "set_feature_type", lambda *a: seen.append(a))
    runs = len(RecordingView.made[-1].runs)
    radio = container(p).children[1].radio
    radio.name = "a"
    fire(radio, "categorical")
    assert seen == [("a", "categorical")] and all(type(x) is str for x in seen[0])
    assert len(RecordingView.made[-1].runs) == runs + 1


@BOTH
def test_split_change_draws_once_after_dataset_changes(exp, recording, kind, choose):
    p = kind["cls"](experiment=exp)
    p.show_panel()
    for _ in range(3):
        choose(p.dataset_select, p.dataset_select.items[0])
    view = RecordingView.made[-1]
    runs = len(view.runs)
    choose(p.data_select, "test")
    assert len(view.runs) == runs + 1 and view.runs[-1]["dataset"] == "test"


def link_processed(exp, df, target="y"):
    """Registers the frame as a dataset and links it to the experiment as a processed one; its name."""
    name = f"other{uuid.uuid4().hex[:4]}"
    dataset(df, target=target).register(name=name)
    exp.link_dataset(name, md=True)
    return name


def shown(kind, exp):
    p = kind["cls"](experiment=exp)
    p.show_panel()
    return p, p.param_dict[kind["tab"]]


@BOTH
def test_dataset_change_resets_the_features_and_top_bar(exp, kind, choose):
    name = link_processed(exp, pd.DataFrame({"p": np.arange(60.0), "q": np.arange(60.0) % 7,
                                             "r": np.arange(60.0) ** 0.5}), target="r")
    p, t = shown(kind, exp)
    t["sample_size"]["default"] = "0.5"
    old_children = list(container(p).children)
    old_view = p.eda_api
    choose(p.dataset_select, name)
    assert list(p.ds.all_feature_names) == ["p", "q", "r"]
    assert (t["feature_x"]["default"], t["feature_y"]["default"]) == ("p", "q" if kind["three_d"] else "r")
    if kind["three_d"]:
        assert t["feature_z"]["default"] == "r"
    assert t["feature_color"]["info"] == ["None", "p", "q", "r"] and t["feature_color"]["default"] == "None"
    assert t["sample_size"]["default"] == "0.5"  # only the feature entries are reset
    kids = container(p).children
    assert len(kids) == 2 and hasattr(kids[0], "register_button") and hasattr(kids[1], "radio")
    assert not set(map(id, kids)) & set(map(id, old_children))
    assert p.eda_api is not old_view and p.data_select.v_model == "main"
    assert p.switch_dict[kind["tab"]]["latest_result"].inputs["feature_x"] == "p"


@BOTH
def test_dataset_value_without_a_registered_name_rebuilds_on_the_current_dataset(exp, recording, kind, choose):
    p = kind["cls"](experiment=exp)
    p.show_panel()
    name, old_view = p.ds.name, p.eda_api
    p.data_select.v_model = "test"
    choose(p.dataset_select, None)
    assert p.ds.name == name and p.eda_api is not old_view and p.data_select.v_model == "main"
    assert len(p.eda_api.runs) == 1


@pytest.mark.parametrize("x, y, retype, shown", [
    ("a", "b", None, True),
    ("a", "g", None, False),
    ("g", "a", None, False),
    ("a", "b", ("a", "categorical"), False),
])
def test_pair_settings_shown_only_for_two_numerical_features(exp, x, y, retype, shown, fire):
    p = PairViewPanel(experiment=exp)
    p.show_panel()
    t = p.param_dict["pair_view"]
    t["feature_x"]["output"], t["feature_y"]["output"] = x, y
    if retype:
        radio = container(p).children[1].radio
        radio.name = retype[0]
        fire(radio, retype[1])
    else:
        p._update_eda()
    area = settings_area(p)
    assert ["d-none" in w.class_ for w in area[2:6]] == [not shown] * 4
    assert not any("d-none" in w.class_ for w in area[:2])


def test_register_button_registers_the_latest_drawing(exp):
    p = CloudPanel(experiment=exp)
    p.show_panel()
    box = container(p).children[0]
    box.name_field.v_model = "cloud-check"
    box.confirm_button.fire_event("click", None)
    assert "cloud-check" in list(exp.list_testsuite()["Name"])


def test_view_error_in_a_kernel_is_shown_in_the_area_and_absorbed(run_notebook, tmp_path):
    errors = []
    out = run_notebook([f"""
import os, uuid
os.environ["MLFLOW_HOME"] = {str(tmp_path / "store")!r}
import numpy as np, pandas as pd
from tarsic.data.studio_data_set import StudioDataSet
from tarsic.dashboard.experiment import Experiment
from tarsic.dashboard.panels.pair_view_panel import PairViewPanel
rng = np.random.default_rng(0)
ds = StudioDataSet()
ds.load_dataframe(pd.DataFrame({{"a": rng.normal(size=80), "b": rng.normal(size=80), "y": rng.normal(size=80)}}))
ds.set_target("y")
exp = Experiment("kernel-" + uuid.uuid4().hex[:6]); exp.data_load(ds, register_name="k")
p = PairViewPanel(experiment=exp); p.show_panel()
kept = p.switch_dict["pair_view"]["latest_result"]
""", """
p.param_dict["pair_view"]["feature_color"]["output"] = "no-such-column"
p._update_eda()  # absorbed by the area: the cell goes on
from IPython.display import HTML, display
display(HTML(str(p.switch_dict["pair_view"]["latest_result"] is kept)))
"""], errors=errors)
    assert errors and out[1][-1] == "True"


def message(p):
    return [a.children[0] for a in p.message_slot.children]


@BOTH
def test_a_chosen_column_the_next_dataset_lacks_falls_back_to_its_default(exp, kind, choose):
    # the same first and last column names, so the defaults do not change, but "b" and "g" are gone
    name = link_processed(exp, pd.DataFrame({"a": np.arange(60.0), "d": np.arange(60.0) % 7,
                                             "y": np.arange(60.0) ** 0.5}))
    p, t = shown(kind, exp)
    choose(settings_area(p)[0], "b")
    choose(settings_area(p)[list(t).index("feature_color")], "g")
    assert t["feature_x"]["output"] == "b" and t["feature_color"]["output"] == "g"
    choose(p.dataset_select, name)
    assert message(p) == []
    assert t["feature_x"]["output"] == "a" and t["feature_color"]["output"] is None
    assert p.switch_dict[kind["tab"]]["latest_result"].inputs["feature_x"] == "a"


@BOTH
@pytest.mark.parametrize("typed", ["", "0", "-1", "1.5", "x"])
def test_a_bad_sampling_proportion_is_shown_in_the_panel(exp, kind, typed):
    p = kind["cls"](experiment=exp)
    p.show_panel()
    t = p.param_dict[kind["tab"]]
    before = p.switch_dict[kind["tab"]]["latest_result"]
    settings_area(p)[list(t).index("sample_size")].vue_change_func(typed)
    assert message(p) == [f"Sampling Proportion must be a number in (0, 1], got '{typed}'."]
    assert t["sample_size"]["output"] == 0.01 and p.switch_dict[kind["tab"]]["latest_result"] is before
