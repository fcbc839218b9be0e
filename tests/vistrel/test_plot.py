import copy
import io
import contextlib
import json

import numpy as np
import pandas as pd
import pytest

import vistrel
from vistrel.plot.config import DEFAULT_SQUENCIAL_PALETTE
from vistrel.plot.utils import auto_round_num, get_itemheight

NAN = float("nan")


def _sub():
    top = vistrel.lineplot(np.arange(5.0), [1, NAN, 3, 4, 5])
    top.set_tooltip(precision=4)
    low = vistrel.barplot(x=["a", "b"], y=[3, 4])
    low.set_tooltip(precision=0)
    return vistrel.SubPlots([top, low], subplots_grid=[10, 10],
                            subplots_position=[[[0, 10], [0, 6]], [[0, 10], [6.5, 9]]])


def _figure():
    fig = vistrel.Figure()
    fig.add(vistrel.heatmap(np.array([[1.0, NAN], [2.0, 3.0]])))
    return fig


BUILDERS = {
    "line": lambda: vistrel.lineplot(np.arange(4), np.array([1.0, NAN, 2.0, np.inf]), label="auc"),
    "bar": lambda: vistrel.barplot(x=np.array([3, 1, 2]), y=np.array([[1.0], [NAN], [2.0]])),
    "scatter": lambda: vistrel.scatterplot(x=np.arange(10.0), y=np.arange(10.0) ** 2, smoother_order=2,
                                           samples_color=np.linspace(0, 1, 10), allow_large=False),
    "scatter3d": lambda: vistrel.scatter3Dplot(x=np.arange(5.0), y=["a", "b", "a", "c", "b"],
                                               z=np.arange(5), label=np.array([1, 1, 2, 2, 2])),
    "heatmap": lambda: vistrel.heatmap(np.array([[NAN, NAN], [NAN, NAN]])),
    "kde": lambda: vistrel.kdeplot(x=np.array([1.0, 1.0, 2.0, 5.0, 5.0]), label=["a", "b", "a", "a", "c"],
                                   common_norm=False, fill_area=True),
    "hist": lambda: vistrel.histplot(np.r_[np.random.default_rng(0).normal(size=200), NAN]),
    "box": lambda: vistrel.boxplot(x=np.array([1, "x", None, 1], dtype=object), y=[1, 2, 3, 50],
                                   outliers=True),
    "barstem": lambda: vistrel.barstemplot(x=["f1", "f2"], y=[0.5, 0.2], value=[1.5, "cat"],
                                           stem_value=[0.1, -0.3]),
    "tree": lambda: vistrel.treeplot([{"name": "root\nn=10", "id": 0, "children": [
        {"name": "left", "id": 1, "lineStyle": {"color": "yellow"}}, {"name": "right", "id": 2}]}]),
    "parallel": lambda: vistrel.parallelplot([[1, "a", 0.5], [2, "b", NAN]], ["p", "q", "score"],
                                             color=[0.5, NAN]),
    "subplots": _sub,
    "figure": _figure,
}


def _walk(obj):
    if isinstance(obj, dict):
        assert type(obj) is dict
        for k, v in obj.items():
            assert isinstance(k, str)
            _walk(v)
    elif isinstance(obj, list):
        assert type(obj) is list
        for v in obj:
            _walk(v)
    else:
        assert obj is None or type(obj) in (str, int, float, bool), type(obj)
        if type(obj) is float:
            assert np.isfinite(obj)


@pytest.fixture(params=sorted(BUILDERS))
def rendered(request):
    state = np.random.get_state()
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        opt = BUILDERS[request.param]().render()
    assert out.getvalue() == ""
    after = np.random.get_state()
    assert state[0] == after[0] and np.array_equal(state[1], after[1]) and state[2:] == after[2:]
    return request.param, opt


def test_render_is_plain_json_data(rendered):
    name, opt = rendered
    _walk(opt)
    assert "chart_id" in opt
    text = json.dumps(opt)
    assert "NaN" not in text and "Infinity" not in text
    assert json.loads(text) == opt
    assert copy.deepcopy(opt) == opt
    assert vistrel.vistrel_plot(json.loads(text), return_html=True, silent=True)


def test_always_present_keys(rendered):
    name, opt = rendered
    assert opt["toolbox"]["popup"] is True
    assert type(opt["style"]) is dict and type(opt["legend"]) is dict
    assert "visualMap" in opt and isinstance(opt["series"], list)
    if name == "scatter3d":
        assert "top" in opt["grid3D"]
    elif name == "subplots":
        assert isinstance(opt["grid"], list)
    else:
        assert "top" in opt["grid"]
    if name in ("scatter", "heatmap", "figure", "parallel"):
        assert opt["visualMap"]["show"] is True
    if name in ("line", "bar", "box", "barstem", "tree", "kde", "hist"):
        assert opt["visualMap"] is None


def test_name_gap_auto_is_exact_json_text():
    opt = vistrel.lineplot([0, 1], [1, 2]).render()
    assert '"nameGap": "auto"' in json.dumps(opt)


def test_render_returns_fresh_structures():
    chart = vistrel.barplot(x=["a"], y=[1])
    first = chart.render()
    first["series"][0]["data"][0]["itemStyle"]["color"] = "#ff7f0e"
    first["yAxis"][0]["show"] = False
    second = chart.render()
    assert second["series"][0]["data"][0]["itemStyle"] == {}
    assert second["yAxis"][0]["show"] is True
    assert first["chart_id"] == second["chart_id"]


def test_horizontal_bars():
    names = ["age", "income", 3]
    chart = vistrel.barplot(x=names, y=[1, 2, 3], orient="horizontal")
    opt = chart.render()
    cat = [a for a in opt["yAxis"] if a["type"] == "category"]
    assert len(cat) == 1 and cat[0]["data"] == ["age", "income", "3"]
    assert opt["xAxis"][0]["type"] == "value"
    s = opt["series"][0]
    assert s["type"] == "bar" and s["x_value"] == ["age", "income", "3"]
    assert [d["name"] for d in s["data"]] == ["age", "income", "3"]
    assert all(d["itemStyle"] == {} for d in s["data"])
    # the object side: the first data item's itemStyle dict exists before rendering
    chart.series[0]["data"][0]["itemStyle"]["color"] = "#ff7f0e"
    assert chart.render()["series"][0]["data"][0]["itemStyle"]["color"] == "#ff7f0e"


def test_vertical_bars_and_inputs_unchanged():
    x = np.array(["b", "a"], dtype=object)
    y = np.array([2.0, NAN])
    opt = vistrel.barplot(x=x, y=y).render()
    assert opt["xAxis"][0]["data"] == ["b", "a"] and opt["yAxis"][0]["type"] == "value"
    assert [d["value"] for d in opt["series"][0]["data"]] == [2.0, None]
    assert list(x) == ["b", "a"] and np.isnan(y[1])


def test_bar_list_of_arrays_per_model():
    opt = vistrel.barplot(x=["m1", "m2"], y=[np.array([0.3]), np.array([0.5])]).render()
    assert len(opt["series"]) == 1 and [d["value"] for d in opt["series"][0]["data"]] == [0.3, 0.5]
    opt = vistrel.barplot(x=["m1", "m2"], y=[np.array([0.3, 0.1]), np.array([0.5, 0.2])]).render()
    assert [s["name"] for s in opt["series"]] == ["0", "1"]


def test_bad_orient_and_unknown_keyword():
    with pytest.raises(ValueError, match="^orient must be one of 'vertical', 'horizontal'"):
        vistrel.barplot(x=["a"], y=[1], orient="diagonal")
    with pytest.raises(TypeError, match="unexpected keyword argument 'colour'"):
        vistrel.barplot(x=["a"], y=[1], colour="red")


@pytest.mark.parametrize("build, expected", [
    (lambda lab, order: vistrel.lineplot(x=[0, 1, 0, 1], y=[1, 2, 3, 4], label=lab), ["2", "1"]),
    (lambda lab, order: vistrel.barplot(x=["a", "b", "a", "c"], y=[1, 2, 3, 4], label=lab), ["2", "1"]),
    (lambda lab, order: vistrel.kdeplot(x=[1.0, 2, 3, 4], label=lab), ["2", "1"]),
    (lambda lab, order: vistrel.scatterplot(x=[1.0, 2, 3, 4], y=[1, 2, 3, 4], label=lab), ["2", "1"]),
    (lambda lab, order: vistrel.barplot(x=["a", "b", "a", "c"], y=[1, 2, 3, 4], label=lab,
                                        label_order=order), ["1", "2"]),
    (lambda lab, order: vistrel.kdeplot(x=[1.0, 2, 3, 4], label=lab, label_order=order), ["1", "2"]),
])
def test_label_grouping(build, expected):
    opt = build(np.array([2, 2, 1, 1]), [1, 2]).render()
    assert [s["name"] for s in opt["series"]] == expected


def test_bar_groups_leave_gaps():
    opt = vistrel.barplot(x=["a", "b", "a"], y=[1, 2, 3], label=["p", "p", "q"]).render()
    q = opt["series"][1]
    assert q["name"] == "q" and [(d["name"], d["value"]) for d in q["data"]] == [("a", 3.0), ("b", None)]


def test_scalar_label_names_single_line():
    opt = vistrel.lineplot(x=[0, 1, 2], y=[3, 2, 1], label="AUC", symbol="circle").render()
    assert len(opt["series"]) == 1 and opt["series"][0]["name"] == "AUC"
    assert opt["series"][0]["data"] == [[0.0, 3.0], [1.0, 2.0], [2.0, 1.0]]


def test_attribute_edits_show_in_render():
    chart = vistrel.barplot(x=["a", "b"], y=[1, 2])
    chart.xAxis[0].show = False
    chart.yAxis[0].axisLine = {"show": False}
    chart.xAxis[0].splitNumber = 3
    opt = chart.render()
    assert opt["xAxis"][0]["show"] is False and opt["xAxis"][0]["splitNumber"] == 3
    assert opt["yAxis"][0]["axisLine"] == {"show": False}
    s3 = vistrel.scatter3Dplot(x=[1, 2], y=[1, 2], z=[1, 2], sampling=False)
    s3.grid.boxWidth = 120
    s3.grid.boxDepth = 80
    s3.set_zaxis(axis_name="z", lim=None)
    opt = s3.render()
    assert opt["grid3D"]["boxWidth"] == 120 and opt["grid3D"]["boxDepth"] == 80
    assert opt["zAxis3D"]["name"] == "z" and opt["series"][0]["type"] == "scatter3D"


def test_barstem_object():
    x, y = ["f1", "f2", "f3"], np.array([0.3, 0.2, 0.1])
    chart = vistrel.barstemplot(x=x, y=y, value=[1, 2, 3], stem_value=[0.1, 0.2, -0.1])
    types = [s.type for s in chart.series]
    assert types == ["bar", "line", "line", "line"]
    assert [chart.series[0].x_value[k] for k in range(3)] == x
    for s in chart.series[1:]:
        assert len(s.data) >= 2 and all(isinstance(p[1], int) for p in s.data)
        for point in s.data:
            point[1] = chart.series[0].x_value[int(point[1])]
    opt = chart.render()
    assert opt["series"][1]["data"][0][1] == "f1"
    assert opt["yAxis"][0]["type"] == "category" and opt["yAxis"][0]["data"] == x
    assert len(vistrel.barstemplot(x=x, y=y, value=[1, 2, 3]).render()["series"]) == 1


def test_add_second_y_axis():
    perf = vistrel.lineplot(x=[0, 1], y=[0.8, 0.9], label="AUC")
    perf.set_yaxis(axis_name="AUC", axis_type="value")
    main = vistrel.lineplot(x=[0, 1], y=[5, 6], label="loss")
    main.add(perf, yaxis_idx=1)
    opt = main.render()
    assert len(opt["yAxis"]) == 2 and opt["yAxis"][1]["name"] == "AUC"
    assert opt["series"][1]["yAxisIndex"] == 1 and opt["series"][1]["name"] == "AUC"
    assert opt["series"][0].get("yAxisIndex", 0) == 0


def test_subplots_geometry():
    opt = _sub().render()
    assert opt["grid"][1]["left"] == "0%" and opt["grid"][1]["width"] == "100%"
    assert opt["grid"][1]["top"] == "65%" and opt["grid"][1]["height"] == "25%"
    assert isinstance(opt["xAxis"], list) and isinstance(opt["xAxis"][1]["axisLabel"], dict)
    assert opt["xAxis"][1]["gridIndex"] == 1 and opt["series"][1]["xAxisIndex"] == 1
    assert opt["series"][0]["tooltip"]["precision"] == 4
    assert opt["series"][1]["tooltip"]["precision"] == 0


def test_subplots_share_y_by_row():
    a = vistrel.barplot(x=["f1", "f2"], y=[1, 2], orient="horizontal")
    b = vistrel.barplot(x=["f1", "f2"], y=[3, 4], orient="horizontal")
    sub = vistrel.SubPlots([a, b], subplots_grid=[10, 10], sharey="row",
                           subplots_position=[[[1, 5], [0, 9]], [[6, 10], [0, 9]]])
    sub.set_yaxis(axis_name="Feature", nameLocation="end", nameGap=5)
    sub.set_tooltip(precision=3)
    opt = sub.render()
    assert opt["yAxis"][0]["name"] == "Feature" and opt["yAxis"][0]["nameGap"] == 5
    assert opt["yAxis"][1]["axisLabel"]["show"] is False


def test_figure_adopts_heatmap_and_merges_visualmap():
    heat = vistrel.heatmap(data=np.full((2, 2), NAN))
    heat.set_visualmap(color=DEFAULT_SQUENCIAL_PALETTE + ["#eeeeee"], calculable=True)
    fig = vistrel.Figure()
    fig.add(heat)
    fig.xAxis[0].show = False
    fig.yAxis[0].show = False
    fig.set_visualmap(calculable=True, map_range=[NAN, NAN])
    fig.set_tooltip(precision=4)
    opt = fig.render()
    assert opt["xAxis"][0]["show"] is False and opt["yAxis"][0]["show"] is False
    vm = opt["visualMap"]
    assert vm["inRange"]["color"][-1] == "#eeeeee" and vm["calculable"] is True
    assert vm["min"] is None and vm["max"] is None
    assert len(DEFAULT_SQUENCIAL_PALETTE) == 9 and "#eeeeee" not in DEFAULT_SQUENCIAL_PALETTE
    fig.set_visualmap(map_range=[0, 2])
    sub = vistrel.SubPlots([fig, vistrel.barplot(x=["a"], y=[1])], subplots_grid=[10, 10],
                           subplots_position=[[[3.5, 10], [0, 6.5]], [[3.5, 10], [7, 9]]])
    sopt = sub.render()
    assert sopt["visualMap"]["min"] == 0 and sopt["visualMap"]["seriesIndex"] == [0]


def test_visualmap_fields_on_scatter():
    chart = vistrel.scatterplot(x=[1, 2, 3], y=[1, 2, 3], samples_color=[0.1, 0.2, 0.3], allow_large=False)
    chart.set_visualmap(map_min=0.0, map_max=1.0, calculable=True, title="score", precision=2)
    vm = chart.render()["visualMap"]
    assert (vm["min"], vm["max"], vm["title"], vm["precision"], vm["calculable"]) == (0.0, 1.0, "score", 2, True)


def test_heatmap_orientation():
    opt = vistrel.heatmap(np.arange(6.0).reshape(2, 3)).render()
    assert len(opt["xAxis"][0]["data"]) == 2 and len(opt["yAxis"][0]["data"]) == 3
    assert [0, 0, 0.0] in opt["series"][0]["data"] and [1, 2, 5.0] in opt["series"][0]["data"]
    ext = vistrel.heatmap(np.arange(6.0).reshape(2, 3), extent=[0, 1, 10, 40]).render()
    ylab = ext["yAxis"][0]["data"]
    assert [float(v) for v in ylab] == [15.0, 25.0, 35.0]
    # column 0 sits at the top, next to y1
    cell = [d for d in ext["series"][0]["data"] if d[0] == 0 and d[2] == 0.0][0]
    assert float(ylab[cell[1]]) == 35.0
    named = vistrel.heatmap(np.ones((2, 2)), row_names=["r1", "r2"], col_names=["c1", "c2"]).render()
    assert named["xAxis"][0]["data"] == ["r1", "r2"] and named["yAxis"][0]["data"] == ["c1", "c2"]
    empty = vistrel.heatmap(np.zeros((0, 3)))
    empty.set_yaxis(data=["f1", "f2"])
    opt = empty.render()
    assert opt["series"][0]["data"] == [] and opt["yAxis"][0]["data"] == ["f1", "f2"]


@pytest.mark.parametrize("build", [
    lambda: vistrel.barplot(x=[], y=[]),
    lambda: vistrel.lineplot([], []),
    lambda: vistrel.scatterplot(x=np.array([], dtype=object), y=np.array([], dtype=object)),
    lambda: vistrel.boxplot(x=[], y=[]),
    lambda: vistrel.kdeplot(x=[]),
    lambda: vistrel.kdeplot(x=[3.0]),
    lambda: vistrel.histplot([]),
    lambda: vistrel.histplot_counted([0.0], []),
    lambda: vistrel.scatter3Dplot(x=[], y=[], z=[]),
])
def test_empty_inputs_render(build):
    opt = build().render()
    json.dumps(opt)


def test_object_columns_and_pandas():
    df = pd.DataFrame({"a": [1, 2, 3], "b": ["x", "y", "x"]})
    opt = vistrel.scatterplot(x=df["a"].astype(object).to_numpy(), y=df["a"], label=df["b"],
                              allow_large=False).render()
    assert [s["name"] for s in opt["series"]] == ["x", "y"]
    assert opt["series"][0]["data"] == [[1.0, 1.0], [3.0, 3.0]]


def test_sampling_is_private():
    state = np.random.get_state()
    n = 20000
    a = vistrel.scatterplot(x=np.arange(n), y=np.arange(n), sampling=True).render()
    b = vistrel.scatterplot(x=np.arange(n), y=np.arange(n), sampling=True).render()
    assert a["series"][0]["data"] == b["series"][0]["data"] and len(a["series"][0]["data"]) < n
    assert len(vistrel.scatterplot(x=np.arange(n), y=np.arange(n)).render()["series"][0]["data"]) == n
    assert np.array_equal(np.random.get_state()[1], state[1])


def test_kde_normalisation():
    x = np.r_[np.zeros(30), np.ones(10) * 5]
    lab = ["a"] * 30 + ["b"] * 10
    own = vistrel.kdeplot(x=x + np.linspace(0, 0.5, 40), label=lab, common_norm=False).render()
    common = vistrel.kdeplot(x=x + np.linspace(0, 0.5, 40), label=lab, common_norm=True).render()

    def area(s):
        d = np.array(s["data"])
        return np.trapz(d[:, 1], d[:, 0]) if hasattr(np, "trapz") else np.trapezoid(d[:, 1], d[:, 0])
    assert area(own["series"][1]) == pytest.approx(1.0, abs=0.02)
    assert area(common["series"][1]) == pytest.approx(0.25, abs=0.02)


def test_hist_on_value_axis_and_vline():
    chart = vistrel.histplot(np.arange(100.0))
    chart.add_vline(42.5)
    opt = chart.render()
    assert opt["xAxis"][0]["type"] == "value"
    assert sum(d[1] for d in opt["series"][0]["data"]) == 100
    assert opt["series"][-1]["markLine"]["data"] == [{"xAxis": 42.5}]


@pytest.mark.parametrize("values", [np.arange(100.0), np.random.default_rng(3).lognormal(size=500), np.full(7, 2.0)])
def test_a_histogram_counted_elsewhere_draws_as_histplot(values):
    counts, edges = np.histogram(values, "auto")
    counted, drawn = vistrel.histplot_counted(edges, counts).render(), vistrel.histplot(values).render()
    assert counted.pop("chart_id") != drawn.pop("chart_id") and counted == drawn


@pytest.mark.parametrize("edges, counts", [([0.0, 1.0], [1, 2]), ([0.0, 1.0, 2.0], [3])])
def test_a_counted_histogram_needs_one_edge_more_than_counts(edges, counts):
    with pytest.raises(ValueError, match="one edge more"):
        vistrel.histplot_counted(edges, counts)


def test_hline_at_zero_and_keyword():
    chart = vistrel.lineplot([0, 1], [1, -1])
    chart.add_hline(0)
    chart.add_hline(y=0.5, line_type="dashed", color="red")
    marks = [s["markLine"]["data"][0] for s in chart.render()["series"] if "markLine" in s]
    assert marks == [{"yAxis": 0}, {"yAxis": 0.5}]


def test_a_named_reference_line_has_a_legend_entry_in_its_own_style():
    chart = vistrel.histplot(np.arange(100.0))
    chart.add_vline(42.5, line_type="dashed", color="red", name="cut")
    chart.add_hline(3)  # unnamed: no entry
    chart.set_legend()
    opt = chart.render()
    named = [s for s in opt["series"] if s.get("name") == "cut"]
    assert opt["legend"]["data"] == ["cut"] and len(named) == 1
    assert named[0]["markLine"]["data"] == [{"xAxis": 42.5}]
    assert named[0]["lineStyle"] == {"type": "dashed", "color": "red"} and named[0]["itemStyle"]["color"] == "red"


def test_boxplot_sorted_and_horizontal():
    opt = vistrel.boxplot(x=["b", "a", "b", "a", None], y=[1, 2, 3, 4, 5], orient="horizontal").render()
    assert opt["yAxis"][0]["data"] == ["None", "a", "b"] and opt["xAxis"][0]["type"] == "value"
    assert opt["series"][0]["data"][1] == [2.0, 2.5, 3.0, 3.5, 4.0]


def test_tree_records_unchanged():
    tree = [{"name": "root", "id": 0, "children": [{"name": "a", "id": 1, "lineStyle": {"color": "yellow"}}]}]
    before = copy.deepcopy(tree)
    chart = vistrel.treeplot(tree_diagram=tree)
    opt = chart.render()
    opt["grid"]["left"] = "5%"
    assert tree == before
    assert opt["series"][0]["data"][0]["children"][0]["lineStyle"]["color"] == "yellow"


@pytest.mark.parametrize("setter, key, expected", [
    (lambda c: c.set_title("T", fontsize=15), "title", {"text": "T", "left": "center", "textStyle": {"fontSize": 15}}),
    (lambda c: c.set_title(3), "text", "3"),
    (lambda c: c.set_legend(title="Group"), "legend", None),
    (lambda c: c.set_toolbox(tool_list=["saveAsImage"]), "toolbox",
     {"show": True, "popup": True, "feature": {"saveAsImage": {}}}),
    (lambda c: c.set_figsize(figsize=("99%", 4)), "figsize", {"width": "99%", "height": 400}),
    (lambda c: c.set_figsize(figsize=(6.5, 4)), "figsize", {"width": 650.0, "height": 400}),
])
def test_setters(setter, key, expected):
    chart = vistrel.barplot(x=["a"], y=[1], label=["g"])
    setter(chart)
    opt = chart.render()
    if key == "legend":
        assert opt["legend"]["show"] is True and opt["legend"]["title"] == "Group"
        assert opt["legend"]["data"] == ["g"]
    else:
        assert opt[key] == expected


def test_axis_setters():
    chart = vistrel.lineplot([0, 1], [0, 1])
    chart.set_xaxis("Steps", lim=(0, 1), axis_type="value", axisLabel_rotate=20)
    chart.set_yaxis(axis_name=None, lim=None, splitNumber=2, nameLocation="start", nameGap=5)
    opt = chart.render()
    x, y = opt["xAxis"][0], opt["yAxis"][0]
    assert (x["name"], x["min"], x["max"], x["axisLabel"]["rotate"]) == ("Steps", 0.0, 1.0, 20)
    assert (y["splitNumber"], y["nameLocation"], y["nameGap"]) == (2, "start", 5)


@pytest.mark.parametrize("values, expected", [
    ([1, 2, 3], 0),
    ([NAN, np.inf], 0),
    (np.array([0.1, 0.5, 0.9], dtype=object), 3),
    ([0.001, 0.002, 0.004], 5),
    ([1000.5, 1000.7], 3),
    ([5.5, 5.5], 2),
])
def test_auto_round_num(values, expected):
    assert auto_round_num(values) == expected


def test_get_itemheight():
    a = get_itemheight(top="15%", bottom="20%", height=400, with_title=True)
    b = get_itemheight(top="15%", bottom="20%", height=800, with_title=True)
    c = get_itemheight(top=60, bottom="20%", height=400, with_title=False)
    d = get_itemheight(top="15%", bottom="20%", height=400)
    assert 0 < a < b and c > 0 and d == a
    assert get_itemheight(top="90%", bottom="20%", height=100) == 20
