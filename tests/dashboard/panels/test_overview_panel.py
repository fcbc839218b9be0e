"""The data summary panel: its tables, charts, tabs, type change and dataset change."""
import copy
import json

import numpy as np
import pandas as pd
import pytest
from ipywidgets import Output

import tarsic.dashboard.panels.overview_panel as op
from tarsic import DataSet
from tarsic.dashboard.panels.base import BasePanel
from tarsic.dashboard.panels.overview_panel import OverviewPanel
from tarsic.utils.results import ValidationResult


def frame(n=200, seed=0):
    rng = np.random.default_rng(seed)
    x1 = rng.normal(size=n)
    x1[:7] = np.nan
    return pd.DataFrame({"x1": x1, "x2": rng.uniform(0, 5, size=n).round(3),
                         "colour": rng.choice(["red", "blue", "<img src=x onerror=alert(1)>"], size=n),
                         "grade": rng.choice(["a", "b"], size=n), "y": rng.normal(size=n)})


@pytest.fixture
def frames(monkeypatch):
    """Registered names to frames; the base loads them into its own dataset object."""
    known = {"demo": frame(), "other": pd.DataFrame({"a": np.linspace(0, 1, 20), "b": ["u", "v"] * 10,
                                                     "t": np.arange(20.0)})}

    def load(self, name):
        self.ds.load_dataframe(known[name].copy())
    monkeypatch.setattr(BasePanel, "load_experiment_data", load)
    return known


class Area(Output):
    """An Output area as a kernel runs it: what is displayed inside it is kept, an error
    raised inside it is shown there and absorbed."""

    stack = []

    def __init__(self):
        super().__init__()
        self.contents, self.errors = [], []

    def __enter__(self):
        Area.stack.append(self)

    def __exit__(self, etype, value, tb):
        Area.stack.pop()
        if etype is not None:
            self.contents = [value]
            self.errors.append(value)
        return True


@pytest.fixture
def areas(monkeypatch):
    """Output areas, display, clear_output and the chart drawing, recorded."""
    drawn = []
    monkeypatch.setattr(op, "Output", Area)

    def display(widget):
        Area.stack[-1].contents.append(widget)

    def clear_output(wait=False):
        Area.stack[-1].contents = []

    def vistrel_plot(options):
        Area.stack[-1].contents.append(("chart", options))
        drawn.append(copy.deepcopy(options))
    monkeypatch.setattr(op, "display", display)
    monkeypatch.setattr(op, "clear_output", clear_output)
    monkeypatch.setattr(op, "vistrel_plot", vistrel_plot)
    return drawn


class Explorer:
    """A recording EDA1D whose options hold what a chart needs."""

    runs = []

    def __init__(self, dataset):
        self.dataset = dataset

    def run(self, feature, **kw):
        Explorer.runs.append((self.dataset, feature, kw))
        return ValidationResult(key="data_eda_1d", options={"figsize": {"width": 1, "height": 1}, "style": {},
                                                            "series": [feature]})


@pytest.fixture
def explorer(monkeypatch):
    Explorer.runs = []
    monkeypatch.setattr(op, "EDA1D", Explorer)
    return Explorer.runs


@pytest.fixture
def panel(frames, areas, explorer, FakeExperiment):
    p = OverviewPanel(experiment=FakeExperiment(raw="demo"))
    p.show_panel()
    return p


def summary_of(numerical=None, categorical=None, overview=None):
    """A summary result of fixed tables, as the dataset's summary gives them."""
    num_cols = ["missing", "inf", "unique", "mean", "std", "min", "25%", "median", "75%", "max"]
    cat_cols = ["missing", "unique", "top1", "top1-counts", "top2", "top2-counts", "top3", "top3-counts"]
    num = pd.DataFrame(numerical or [], columns=["name"] + num_cols).set_index("name")
    cat = pd.DataFrame(categorical or [], columns=["name"] + cat_cols if categorical is None or
                       len(categorical[0]) == 9 else ["name", "missing", "unique", "top1", "top1-counts"])
    cat = cat.set_index("name")
    over = pd.DataFrame([overview or {"n_samples": 3}])
    return ValidationResult(key="data_summary", data="demo", inputs={"dataset": "main"}, value={},
                            table={"summary": over, "numerical": num, "categorical": cat, "mixed": num.iloc[:0]})


def test_main_road_on_a_registered_dataset(mlflow_home, areas, monkeypatch, fire):
    """Real store, dataset and explorer: the tables agree with pandas, the tabs chart and register."""
    import tarsic.dashboard.panels as panels
    from tarsic.dashboard.experiment import Experiment
    built = []

    class Kept(OverviewPanel):
        def __init__(self, **kw):
            super().__init__(**kw)
            built.append(self)
    monkeypatch.setattr(panels, "OverviewPanel", Kept)
    exp = Experiment("overview-road")
    df = frame(300)
    ds = DataSet()
    ds.load_dataframe(df)
    exp.data_load(ds, register_name="road")
    tree = exp.data_summary()
    p = built[0]
    assert tree is p.whole_panel and p.dataset_select.v_model == "road"
    assert dict(p.overall_table.desserts)["n_samples"] == 300
    rows = {r[0]: r for r in p.numerical_table.desserts}
    assert list(rows) == ["x1", "x2", "y"]
    assert rows["x1"][1] == 7
    assert rows["x1"][5] == round(df["x1"].mean(), 4)
    assert rows["x2"][4] == round(df["x2"].median(), 4)
    assert rows["x2"][3] == round(df["x2"].quantile(0.25), 4)
    counts = df["colour"].value_counts()
    colour = next(r for r in p.categorical_table.desserts if r[0] == "colour")
    assert colour[2] == 3 and colour[3] == f"{counts.index[0]}: {counts.iloc[0]}"
    p.initialize_panel()
    fire(p.selected_item, 1)
    result = p.switch_dict["numerical"]["latest_result"]
    assert result.inputs["feature"] == "x1" and result.key == "data_summary"
    assert areas[-1]["figsize"] == {"width": p.flex_width(), "height": p.flex_height(cols=2, rows=2)}
    assert p.main_col.children == p.switch_dict["numerical"]["output_area"]
    fire(p.selected_item, 2)
    assert p.switch_dict["categorical"]["latest_result"].inputs["feature"] == "colour"
    # the bar chart's categories are the column's values, hostile text included, as data
    assert "<img src=x onerror=alert(1)>" in json.dumps(areas[-1])
    before = len(exp.list_testsuite())
    p.register_test_general()
    assert len(exp.list_testsuite()) == before + 1


def test_default_settings_and_tabs(panel):
    assert panel.param_dict == {
        "numerical": {
            "plot_type": {"default": "Histogram", "type": str, "info": ["Histogram", "Density"], "label": "Plot Type",
                          "control": {"bins": ["Histogram"]}, "output": "Histogram"},
            "bins": {"default": "10", "type": int, "info": {"step": 1, "min": 0, "max": 100}, "label": "n_bins",
                     "bounds": "(]", "output": 10}},
        "categorical": {}, "overall": {}}
    assert list(panel.switch_dict) == ["overall", "numerical", "categorical"]
    assert [(e["display_name"], e["icon"]) for e in panel.switch_dict.values()] == [
        ("Overall", "mdi-grid"), ("Numeric", "mdi-alpha-n-box-outline"), ("Categorical", "mdi-alpha-c-box-outline")]
    assert panel.switch_dict["numerical"]["update_func"] == panel._update_numerical
    assert OverviewPanel.__doc__ == "Panel for data summary"


def test_given_settings_are_kept_and_not_sorted_out(frames, areas, explorer, monkeypatch, FakeExperiment):
    calls = []
    monkeypatch.setattr(BasePanel, "sort_out_param", lambda self: calls.append(1))
    given = {"numerical": {"plot_type": {"default": "Density", "type": str, "output": "Density"},
                           "bins": {"default": "3", "type": int, "output": 3}}}
    p = OverviewPanel(experiment=FakeExperiment(raw="demo"), param_dict=given)
    assert p.param_dict is given and calls == []


class DictChild(dict):
    pass


@pytest.mark.parametrize("bad", [[], DictChild(), "x"])
def test_param_dict_must_be_a_plain_dict(bad, monkeypatch, FakeExperiment):
    monkeypatch.setattr(BasePanel, "__init__", lambda *a, **k: pytest.fail("base built"))
    with pytest.raises(TypeError, match="'param_dict'"):
        OverviewPanel(experiment=FakeExperiment(), param_dict=bad)


def test_loading_errors_build_no_tables_and_tabs_show_them(areas, explorer, FakeExperiment, fire):
    p = OverviewPanel(experiment=FakeExperiment())
    assert p.error_list and not hasattr(p, "eda_obj") and not hasattr(p, "overall_table")
    assert explorer == []
    p.show_panel()
    assert p.whole_panel.children[1].children[0].children == p.error_list
    for tab in (1, 2, 0):
        fire(p.selected_item, tab)
        assert p.table_out.contents == p.error_list and p.plot_out.contents == []


def test_overall_rows_and_per_tab_results(panel):
    panel.ds.summary = lambda dataset="main": summary_of(overview={"C": 1, "A": 0.5, "B": 7})
    panel._refresh_table()
    assert panel.overall_table.headers == ["Attribute", "Count"]
    assert panel.overall_table.desserts == [["C", 1], ["A", 0.5], ["B", 7]]
    overall = panel.switch_dict["overall"]["latest_result"]
    assert list(overall.table.columns) == ["index", 0] and list(overall.table["index"]) == ["C", "A", "B"]
    # no numerical or categorical feature: empty tables under their headers, results without table
    assert panel.numerical_table.desserts == [] and len(panel.numerical_table.headers) == 8
    assert panel.categorical_table.headers == ["Feature", "Missing", "Unique", "Top1", "Top2", "Top3"]
    assert panel.categorical_table.desserts == []
    assert panel.switch_dict["numerical"]["latest_result"].table is None
    assert panel.switch_dict["categorical"]["latest_result"].table is None
    # each tab's result is a copy of its own
    results = [e["latest_result"] for e in panel.switch_dict.values()]
    assert len({id(r) for r in results}) == 3 and len({id(r.inputs) for r in results}) == 3


def test_numerical_cells_are_rounded_but_missing_is_not(panel):
    panel.ds.summary = lambda dataset="main": summary_of(
        numerical=[["f", 0.123456, 0, 3, 0.123456, 1.0, -1.234567, 0.00004, 0.55555, 0.777777, 2.0]])
    panel._refresh_table()
    assert panel.numerical_table.headers == ["Feature", "Missing", "Min", "Q1", "Q2", "Mean", "Q3", "Max"]
    assert panel.numerical_table.desserts == [["f", 0.123456, -1.2346, 0.0, 0.5556, 0.1235, 0.7778, 2.0]]
    assert list(panel.numerical_table_pd["name"]) == ["f"] and list(panel.numerical_table_pd.index) == [0]


@pytest.mark.parametrize("rows, expected", [
    ([["c", 0, 2, "red", 12.0, "blue", 3.0, None, None]], [["c", 0, 2, "red: 12", "blue: 3", None]]),
    # a numeric value keeps its plain text form; a fraction of a count is dropped
    ([["c", 1, 3, 3.0, 7.9, np.nan, np.nan, None, None]], [["c", 1, 3, "3.0: 7", None, None]]),
    # no second or third value columns at all
    ([["c", 0, 1, "only", 5.0]], [["c", 0, 1, "only: 5", None, None]]),
])
def test_categorical_top_value_cells(panel, rows, expected):
    panel.ds.summary = lambda dataset="main": summary_of(categorical=rows)
    panel._refresh_table()
    assert panel.categorical_table.desserts == expected
    assert pd.isna(panel.categorical_table_pd.loc[0, "new_top3"])
    assert json.dumps(panel.categorical_table.desserts)  # strict JSON for the widget messages


def test_refresh_selects_row_zero_shows_progress_while_preparing_and_ends_empty(panel):
    real = panel.ds.summary
    seen = []

    def summary(dataset="main"):
        seen.append(list(panel.plot_out.contents))
        return real(dataset=dataset)
    panel.ds.summary = summary
    panel.click_numerical(2)
    panel._refresh_table()
    # the first summary is asked before the indicator shows, the other two while it does
    assert seen[1:] == [[panel.circular_progress]] * 2 and panel.circular_progress not in seen[0]
    assert panel.plot_out.contents == []
    assert panel.numerical_table.selected_idx == 0 and panel.categorical_table.selected_idx == 0
    assert panel.numerical_table.style_ == f"max-height:{panel.flex_height(cols=2, rows=2, ratio=0.3)}px; overflow-y:auto"


def test_row_click_charts_that_row_and_survives_a_tab_refresh(panel, explorer):
    panel.initialize_panel(1)
    explorer.clear()
    panel.numerical_table.vue_click_row(2)
    assert panel.numerical_table.selected_idx == 2
    assert explorer[-1][1] == "y"
    panel._update_numerical()
    assert explorer[-1][1] == "y" and panel.table_out.contents == [panel.numerical_table]
    panel._refresh_table()
    panel._update_numerical()
    assert explorer[-1][1] == "x1"


@pytest.mark.parametrize("plot_type, kwargs", [
    ("Histogram", {"plot_type": "histogram", "dataset": "main", "bins": 4}),
    ("Density", {"plot_type": "density", "dataset": "main"}),
])
def test_plot_type_decides_the_explorer_call(panel, explorer, areas, plot_type, kwargs):
    panel.param_dict["numerical"]["plot_type"]["output"] = plot_type
    panel.param_dict["numerical"]["bins"]["output"] = 4
    before = panel.switch_dict["numerical"]["latest_result"]
    kept = copy.deepcopy(before.inputs)
    panel._update_numerical_plot(1)
    assert explorer[-1] == (panel.ds, "x2", kwargs)
    after = panel.switch_dict["numerical"]["latest_result"]
    assert after is not before and before.inputs == kept and before.options is None
    assert after.inputs["feature"] == "x2" and after.options is panel.plot_out.contents[-1][1]
    assert after.options["figsize"] == {"width": panel.flex_width(), "height": panel.flex_height(cols=2, rows=2)}
    assert after.options["style"]["overflow"] == "hidden"


def test_unknown_plot_type_draws_nothing(panel, explorer):
    panel.param_dict["numerical"]["plot_type"]["output"] = "Violin"
    before = panel.switch_dict["numerical"]["latest_result"]
    explorer.clear()
    panel._update_numerical_plot(0)
    assert explorer == [] and panel.switch_dict["numerical"]["latest_result"] is before


def test_failed_chart_is_shown_in_its_area_and_keeps_the_result(panel, monkeypatch, fire):
    def boom(self, feature, **kw):
        raise ValueError("no such chart")
    monkeypatch.setattr(Explorer, "run", boom)
    before = panel.switch_dict["categorical"]["latest_result"]
    fire(panel.selected_item, 2)
    assert {str(e) for e in panel.plot_out.errors} == {"no such chart"}
    assert panel.switch_dict["categorical"]["latest_result"] is before
    # the tab is still placed
    assert panel.main_col.children == panel.switch_dict["categorical"]["output_area"]


def test_split_without_categorical_features_clears_the_chart(frames, areas, explorer, FakeExperiment):
    frames["demo"] = frames["demo"][["x1", "x2", "y"]]
    p = OverviewPanel(experiment=FakeExperiment(raw="demo"))
    p.show_panel()
    p.plot_out.contents = ["old chart"]
    p._update_categorical()
    assert p.plot_out.contents == [] and p.table_out.contents == [p.categorical_table]


def test_tab_builder_places_one_row_and_updates_every_time(panel, monkeypatch):
    calls = []
    monkeypatch.setattr(panel, "_update_numerical", lambda: calls.append(1))
    panel._numerical_panel()
    area = panel.switch_dict["numerical"]["output_area"]
    panel._numerical_panel()
    assert panel.switch_dict["numerical"]["output_area"] is area and len(area) == 1 and calls == [1, 1]
    cards = area[0].children
    assert [c.children[0].children[0] for c in cards] == [panel.table_out, panel.plot_out]
    assert cards[1].children[0].class_ == "px-2 py-0"


def test_update_overall_shows_only_the_overall_table(panel):
    panel.plot_out.contents = ["chart"]
    panel._update_overall()
    assert panel.plot_out.contents == [] and panel.table_out.contents == [panel.overall_table]


@pytest.mark.parametrize("position, drawn", [(2, "_update_categorical"), (0, "_update_overall"),
                                             ({}, "_update_overall"), (1, "_update_numerical")])
def test_type_change_redraws_the_tab_in_view(panel, monkeypatch, position, drawn):
    seen, calls = [], []
    monkeypatch.setattr(panel.ds, "set_feature_type", lambda *a: seen.append(a), raising=False)
    for n in ("_update_categorical", "_update_overall", "_update_numerical"):
        monkeypatch.setattr(panel, n, lambda n=n: calls.append(n))
    panel.selected_item.v_model = position
    panel.change_type(type("W", (), {"name": 12})(), "change", "categorical")
    assert seen == [("12", "categorical")] and calls == [drawn]


def test_type_change_through_the_radio_moves_the_feature(panel, fire):
    radio = panel.whole_panel.children[0].children[-1].children[0].children[1]
    radio.feature_select.v_model = "x2"
    fire(radio.feature_select, "x2")
    radio.radio.v_model = "categorical"
    fire(radio.radio, "categorical")
    assert "x2" in [r[0] for r in panel.categorical_table.desserts]
    assert "x2" not in list(panel.numerical_table_pd["name"])


def test_split_change_recomputes_the_summary_before_the_panel_redraws(panel, monkeypatch, fire):
    order = []
    real = panel.ds.summary
    monkeypatch.setattr(panel.ds, "summary", lambda dataset="main": order.append(("summary", dataset)) or
                        real(dataset="main"), raising=False)
    monkeypatch.setattr(panel, "initialize_panel", lambda: order.append("init"))
    panel.data_select.v_model = "train"
    fire(panel.data_select, "train")
    assert order == [("summary", "train")] * 3 + ["init"]


def test_dataset_change_renews_splits_explorer_top_bar_and_tables(panel, explorer, fire):
    first_explorer = panel.eda_obj
    bar = panel.whole_panel.children[0].children[-1].children[0]
    old = list(bar.children)
    panel.dataset_select.v_model = "other"
    fire(panel.dataset_select, "other")
    assert panel.ds.all_feature_names == ["a", "b", "t"] and panel.data_select.items == ["main"] and panel.data_select.v_model == "main"
    assert panel.eda_obj is not first_explorer and panel.eda_obj.dataset is panel.ds
    kids = bar.children
    assert len(kids) == 2 and kids[0] is not old[0] and kids[1] is not old[1]
    assert hasattr(kids[0], "register_button") and kids[1].feature_select.items == ["a", "b", "t"]
    assert [r[0] for r in panel.numerical_table.desserts] == ["a", "t"]
    fire(panel.selected_item, 1)
    assert explorer[-1][1] == "a"


def test_dataset_value_without_a_registered_name_keeps_the_dataset(panel, monkeypatch, fire):
    loads = []
    monkeypatch.setattr(panel, "load_experiment_data", lambda name: loads.append(name))
    before = panel.numerical_table
    fire(panel.dataset_select, "{}")
    assert loads == [] and panel.numerical_table is not before
    assert [r[0] for r in panel.numerical_table.desserts] == ["x1", "x2", "y"]


KERNEL = """
import json, pandas as pd, numpy as np
from IPython.display import HTML
from tarsic.dashboard.panels.base import BasePanel
from tarsic.dashboard.panels.overview_panel import OverviewPanel
import tarsic.dashboard.panels.overview_panel as op

class Exp:
    name = "k"
    def get_mlflow_experiment(self):
        return type("E", (), {"tags": {"raw_dataset": "demo", "md_datasets": "{}"}})()

def load(self, name):
    self.ds.load_dataframe(pd.DataFrame({"x": np.arange(50.0), "c": ["a", "b"] * 25, "y": np.arange(50.0)}))
BasePanel.load_experiment_data = load
p = OverviewPanel(experiment=Exp())
p.show_panel()
p.initialize_panel()
"""


def test_chart_error_in_a_kernel_is_shown_in_the_chart_area(run_notebook):
    errors = []
    out = run_notebook([KERNEL, """
class Broken:
    def __init__(self, dataset): pass
    def run(self, *a, **k): raise ValueError("chart failed")
p.eda_obj = Broken(None)
before = p.switch_dict["numerical"]["latest_result"]
p.switch_tab_general(1)
HTML(json.dumps({"placed": p.main_col.children == p.switch_dict["numerical"]["output_area"],
                 "kept": p.switch_dict["numerical"]["latest_result"] is before}))
"""], errors=errors)
    # shown (in the chart area, by the front end's routing) and absorbed: the cell went on
    assert set(errors) == {"ValueError"}
    assert json.loads(out[1][-1]) == {"placed": True, "kept": True}


def message(panel):
    return [a.children[0] for a in panel.message_slot.children]


@pytest.mark.parametrize("typed", ["", "0", "-5", "1e12", "2.5", "abc"])
def test_a_bad_bin_count_is_shown_in_the_panel_and_the_chart_stays(panel, explorer, typed, fire):
    fire(panel.selected_item, 1)
    bins = panel.whole_panel.children[0].children[panel.param_loc].children[1]
    before, runs = panel.switch_dict["numerical"]["latest_result"], len(explorer)
    bins.vue_change_func(typed)
    assert message(panel) == [f"n_bins must be a whole number in (0, 100], got '{typed}'."]
    assert panel.param_dict["numerical"]["bins"]["output"] == 10
    assert panel.switch_dict["numerical"]["latest_result"] is before and len(explorer) == runs
    # a good value draws again and takes the alert away
    bins.vue_change_func("7")
    assert message(panel) == [] and explorer[-1][2]["bins"] == 7


def test_an_error_of_a_handler_is_shown_in_the_panel_not_only_in_the_log(panel, monkeypatch, fire):
    def broken(**kw):
        raise ValueError("Traceback (most recent call last):\n  File x\nValueError: the split 'test' has no rows")
    monkeypatch.setattr(panel.ds, "summary", broken, raising=False)
    fire(panel.data_select, "main")
    assert message(panel) == ["ValueError: the split 'test' has no rows"]


def test_the_type_radio_shows_the_type_of_the_chosen_feature(panel, fire):
    box = panel.whole_panel.children[0].children[-1].children[0].children[1]
    for feature, shown in [("colour", "categorical"), ("x1", "numerical"), ("grade", "categorical")]:
        box.feature_select.v_model = feature
        fire(box.feature_select, feature)
        assert (box.radio.name, box.radio.v_model) == (feature, shown)


def test_encoded_categories_are_shown_by_name_in_the_categorical_table(frames, monkeypatch, FakeExperiment):
    def load(self, name):
        self.ds.load_dataframe(frames[name].copy())
        self.ds.encode_categorical(features=["grade"], method="ordinal")
        self.ds.preprocess()
    monkeypatch.setattr(BasePanel, "load_experiment_data", load)
    p = OverviewPanel(experiment=FakeExperiment(raw="demo"))
    rows = {r[0]: r for r in p.categorical_table.desserts}
    counts = frames["demo"]["grade"].value_counts()
    assert rows["grade"][3] == f"{counts.index[0]}: {counts.iloc[0]}"
    assert rows["grade"][4] == f"{counts.index[1]}: {counts.iloc[1]}"


def test_a_type_the_column_cannot_take_is_refused_and_the_old_type_stays(panel, fire):
    box = panel.whole_panel.children[0].children[-1].children[0].children[1]
    box.feature_select.v_model = "colour"
    fire(box.feature_select, "colour")
    fire(box.radio, "numerical")
    assert len(message(panel)) == 1
    assert message(panel)[0].startswith("Column 'colour' cannot be numerical: could not convert string to float")
    types = dict(zip(panel.ds.all_feature_names, panel.ds.all_feature_types))
    assert types["colour"] == "categorical"
    assert "colour" in [r[0] for r in panel.categorical_table.desserts]
