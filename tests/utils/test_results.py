"""The result object: figure names, selection, drawing and saving."""
import copy
import pickle
import re

import pandas as pd
import pytest

import tarsic.utils.results as results
from tarsic.utils.results import ValidationResult

INVALID_NAME = "Invalid name; call result.get_figure_names() to get the feasible names."


def chart(i, **extra):
    return {"chart_id": i, **extra}


@pytest.fixture
def nested():
    """a, (b, c), (b, d, e)."""
    return {"a": chart(1), "b": {"c": chart(2), "d": {"e": chart(3)}}}


@pytest.fixture
def drawn(monkeypatch):
    """Charts handed to the charting package, with the keywords of each call."""
    calls = []

    def plot(option, return_html=False, silent=True):
        calls.append(("plot", option, {"return_html": return_html, "silent": silent}))
        return "<%s>" % option["chart_id"]

    def save(option, file_name, format="png"):
        calls.append(("save", option, {"file_name": file_name, "format": format}))

    monkeypatch.setattr(results, "vistrel_plot", plot)
    def save_all(items):
        for option, file_name, format in items:
            save(option, file_name, format)

    monkeypatch.setattr(results, "vistrel_save", save)
    monkeypatch.setattr(results, "vistrel_save_all", save_all)
    return calls


def bar_chart(n_labels, with_bar=True):
    labels = ["l%d" % i for i in range(n_labels)]
    return {
        "chart_id": "bars",
        "series": [{"type": "line"}, {"type": "bar" if with_bar else "scatter"}],
        "xAxis": [{"type": "category", "data": list(labels)}],
        "yAxis": [{"type": "value"}, {"type": "category", "data": list(labels)}],
    }


class TestConstruction:
    def test_fields_stored_unchanged_by_position_and_keyword(self):
        inputs, table = {"x": 1}, object()
        r = ValidationResult("k", "ds", ["m1", "m2"], inputs, {"v": 1}, table, len, None)
        assert (r.key, r.data, r.model, r.inputs, r.table, r.func) == ("k", "ds", ["m1", "m2"], inputs, table, len)
        assert r.inputs is inputs
        r2 = ValidationResult(key="k", options=chart(1))
        assert r2.data is None and r2.options == chart(1)

    def test_pickles_and_copies(self, nested):
        r = ValidationResult("k", inputs={"a": 1}, options=nested)
        for other in (pickle.loads(pickle.dumps(r)), copy.deepcopy(r)):
            assert type(other) is ValidationResult
            assert other.options == nested and other.inputs == {"a": 1}


class TestFigureNames:
    @pytest.mark.parametrize(
        "options, names",
        [
            (None, []),
            (chart(1), [None]),
            ({}, []),
            ({"a": None, "b": None}, []),
            ({1: chart(1)}, [1]),
            ({("x", "y"): {"z": chart(1)}}, [("x", "y", "z")]),
            ({None: {"p": chart(1)}}, ["p"]),
            ({b"raw": {"p": chart(1)}, "q": chart(2)}, ["q"]),  # unnameable path: skipped
            ({"a": {1: {2.5: chart(1)}}}, [("a", 1, 2.5)]),
        ],
    )
    def test_names(self, options, names):
        assert ValidationResult("k", options=options).get_figure_names() == names

    def test_nested_order(self, nested):
        assert ValidationResult("k", options=nested).get_figure_names() == ["a", ("b", "c"), ("b", "d", "e")]


class TestPlot:
    @pytest.mark.parametrize(
        "name, drawn_ids",
        [(None, [1, 2, 3]), ("a", [1]), ("b", [2, 3]), (("b", "d", "e"), [3]), (["b", "c"], [2]), (("b", "c"), [2])],
    )
    def test_selection(self, nested, drawn, name, drawn_ids):
        html = ValidationResult("k", options=nested).plot(name=name)
        assert [c[1]["chart_id"] for c in drawn] == drawn_ids
        assert html.data == "".join("<%d>" % i for i in drawn_ids)

    @pytest.mark.parametrize(
        "name, error, message",
        [
            ("nope", ValueError, INVALID_NAME),
            (3, ValueError, INVALID_NAME),
            (("b", "x"), KeyError, "x"),
            ({"b"}, TypeError, "unhashable"),
        ],
    )
    def test_bad_names(self, nested, drawn, name, error, message):
        with pytest.raises(error, match=re.escape(message)):
            ValidationResult("k", options=nested).plot(name=name)
        assert drawn == []

    def test_no_options_and_empty_entries(self, drawn):
        assert ValidationResult("k").plot() is None
        assert ValidationResult("k", options={}).plot().data == ""
        assert ValidationResult("k", options={"a": None, "b": chart(1)}).plot(name="a").data == ""
        assert drawn == []

    def test_figsize_on_a_copy(self, nested, drawn):
        r = ValidationResult("k", options=nested)
        before = copy.deepcopy(nested)
        r.plot(figsize=(8, 5))
        assert all(c[1]["figsize"] == {"width": 800, "height": 500} for c in drawn)
        assert r.options == before
        r.plot()
        assert drawn[-1][1]["figsize"] == {"width": 600, "height": 600}

    @pytest.mark.parametrize(
        "kwargs, message",
        [
            ({"figsize": [8, 5]}, "Argument 'figsize' has incorrect type (expected tuple, got list)"),
            ({"n_bars": True}, "Argument 'n_bars' has incorrect type (expected int, got bool)"),
            ({"n_bars": 2.0}, "Argument 'n_bars' has incorrect type (expected int, got float)"),
        ],
    )
    def test_typed_arguments(self, nested, drawn, kwargs, message):
        with pytest.raises(TypeError) as info:
            ValidationResult("k", options=nested).plot(**kwargs)
        assert str(info.value) == message and drawn == []

    def test_display_and_silent(self, drawn):
        html = ValidationResult("k", options={"a": chart(1)}).plot(display=True)
        assert drawn[0][2] == {"return_html": True, "silent": False}
        assert html.data == "<1>"
        ValidationResult("k", options={"a": chart(1)}).plot()
        assert drawn[1][2]["silent"] is True

    def test_popup(self, drawn):
        opts = {"a": chart(1, toolbox={"show": True}), "b": chart(2)}
        r = ValidationResult("k", options=opts)
        r.plot(popup=True)
        assert drawn[0][1]["toolbox"] == {"show": True} and "toolbox" not in drawn[1][1]
        # a chart without toolbox gets one that only turns the popup off
        html = r.plot(popup=False)
        assert drawn[2][1]["toolbox"] == {"show": True, "popup": False}
        assert drawn[3][1]["toolbox"] == {"popup": False}
        assert html.data == "<1><2>"
        assert "popup" not in opts["a"]["toolbox"] and "toolbox" not in opts["b"]

    @pytest.mark.parametrize("popup, off", [("", True), ([], True), (0, True), ("no", False), ([0], False)])
    def test_popup_by_truth(self, drawn, popup, off):
        ValidationResult("k", options={"a": chart(1)}).plot(popup=popup)
        assert ("toolbox" in drawn[0][1]) == off

    @pytest.mark.parametrize(
        "n_bars, kept",
        [(3, ["l7", "l8", "l9"]), (20, None), (0, None), (10, None), (-2, ["l%d" % i for i in range(2, 10)])],
    )
    def test_bar_cut(self, drawn, n_bars, kept):
        opts = bar_chart(10)
        r = ValidationResult("k", options=opts)
        r.plot(n_bars=n_bars)
        sent = drawn[0][1]
        everything = ["l%d" % i for i in range(10)]
        assert sent["yAxis"][1]["data"] == (kept or everything)
        assert sent["yAxis"][0] == {"type": "value"}
        assert sent["xAxis"][0]["data"] == everything  # x axes untouched
        assert opts["yAxis"][1]["data"] == everything

    def test_bar_cut_needs_a_bar_series(self, drawn):
        ValidationResult("k", options=bar_chart(10, with_bar=False)).plot(n_bars=3)
        assert len(drawn[0][1]["yAxis"][1]["data"]) == 10

    def test_bar_cut_errors(self, drawn):
        with pytest.raises(KeyError, match="series"):
            ValidationResult("k", options={"a": chart(1)}).plot(n_bars=3)

        class Chart(dict):
            pass

        odd = Chart(bar_chart(4))
        with pytest.raises(TypeError, match="Argument 'options' has incorrect type"):
            ValidationResult("k", options={"a": odd}).plot(n_bars=3)

    def test_repeatable(self, drawn):
        r = ValidationResult("k", options={"a": bar_chart(10)})
        assert r.plot(n_bars=3).data == r.plot(n_bars=3).data
        assert drawn[0][1] == drawn[1][1]


class TestPlotSave:
    @pytest.mark.parametrize(
        "kwargs, files",
        [
            ({}, ["images/k-a", "images/k-b-c", "images/k-b-d-e"]),
            ({"name": "b"}, ["images/k-c", "images/k-d-e"]),
            ({"name": ("b", "d", "e")}, ["images/k"]),
            ({"file_name": "out/fig"}, ["out/fig-a", "out/fig-b-c", "out/fig-b-d-e"]),
            ({"file_name": "fig", "name": "a"}, ["fig"]),
            ({"file_name": "fig"}, ["fig-a", "fig-b-c", "fig-b-d-e"]),
            ({"file_name": "/tmp/x/fig", "name": "b"}, ["/tmp/x/fig-c", "/tmp/x/fig-d-e"]),
        ],
    )
    def test_paths(self, nested, drawn, kwargs, files):
        assert ValidationResult("k", options=nested).plot_save(**kwargs) is None
        assert [c[2]["file_name"] for c in drawn] == files
        assert all(c[0] == "save" and c[2]["format"] == "png" for c in drawn)

    def test_lone_chart_format_and_size(self, drawn):
        opts = chart(1)
        ValidationResult("k", options=opts).plot_save(format="svg", figsize=(2, 3))
        assert drawn == [("save", {"chart_id": 1, "figsize": {"width": 200, "height": 300}},
                          {"file_name": "images/k", "format": "svg"})]
        assert opts == chart(1)

    def test_nothing_to_save(self, drawn):
        assert ValidationResult("k").plot_save() is None
        ValidationResult("k", options={"a": None}).plot_save()
        ValidationResult("k", options={}).plot_save()
        assert drawn == []

    def test_invalid_key_type_after_earlier_images(self, drawn):
        r = ValidationResult("k", options={"a": chart(1), 1: chart(2), "c": chart(3)})
        assert r.get_figure_names() == ["a", 1, "c"]
        assert r.plot().data == "<1><2><3>"
        del drawn[:]
        with pytest.raises(ValueError, match="^Invalid key type$"):
            r.plot_save()
        assert [c[2]["file_name"] for c in drawn] == ["images/k-a"]

    def test_tuple_name_with_number(self, drawn):
        with pytest.raises(TypeError, match="expected str instance"):
            ValidationResult("k", options={"a": {2: chart(1)}}).plot_save()

    @pytest.mark.parametrize(
        "kwargs, message",
        [
            ({"file_name": 3}, "Argument 'file_name' has incorrect type (expected str, got int)"),
            ({"format": None}, "Argument 'format' has incorrect type (expected str, got NoneType)"),
            ({"figsize": None}, "Argument 'figsize' has incorrect type (expected tuple, got NoneType)"),
        ],
    )
    def test_typed_arguments(self, nested, drawn, kwargs, message):
        with pytest.raises(TypeError) as info:
            ValidationResult("k", options=nested).plot_save(**kwargs)
        assert str(info.value) == message and drawn == []


class TestDisplay:
    @pytest.mark.parametrize(
        "table, shape",
        [
            (None, "None"),
            (pd.DataFrame({"a": [1, 2, 3], "b": [4, 5, 6]}), "3x2"),
            (pd.Series([1.0, 2.0]), "2"),
            ({"train": pd.DataFrame(), "test": pd.DataFrame()}, "dict of 2 tables"),
            ([1, 2], "list"),
        ],
    )
    def test_short_text_names_the_result_and_the_table_shape(self, table, shape):
        r = ValidationResult("diagnose_accuracy_table", data="credit", model="XGB", table=table)
        assert repr(r) == "<ValidationResult key='diagnose_accuracy_table' data='credit' model='XGB' table=%s>" % shape

    def test_notebook_display_holds_the_table_and_the_charts_plot_draws(self, nested, drawn):
        table = pd.DataFrame({"score": [0.5, 0.75]}, index=["train", "test"])
        r = ValidationResult("k", data="credit", model="XGB", table=table, options=nested)
        html = r._repr_html_()
        assert html.startswith("<p><b>k</b> &middot; data: credit &middot; model: XGB</p>")
        assert table._repr_html_() in html
        # every chart, in drawing order, after the table
        assert html.endswith("<1><2><3>") and html.index("<table") < html.index("<1>")
        assert [c[1]["chart_id"] for c in drawn] == [1, 2, 3]

    @pytest.mark.parametrize(
        "table, present",
        [
            (None, []),
            ({"group <a>": pd.DataFrame({"x": [1]})}, ["<h4>group &lt;a&gt;</h4>", "<table"]),
            (pd.Series([7.5], name="gap"), ["gap", "7.5", "<table"]),
            (["<raw>"], ["<pre>[&#x27;&lt;raw&gt;&#x27;]</pre>"]),
        ],
    )
    def test_notebook_display_of_other_tables_without_charts(self, drawn, table, present):
        html = ValidationResult("k", table=table)._repr_html_()
        assert html.startswith("<p><b>k</b></p>") and all(p in html for p in present) and drawn == []

    def test_notebook_display_escapes_the_names_users_give(self, drawn):
        r = ValidationResult("<script>k</script>", data="<b>ds", model="<i>m",
                             table=pd.DataFrame({"<col>": ["<cell>"]}))
        html = r._repr_html_()
        assert "<script>" not in html and "<b>ds" not in html and "<i>m" not in html
        assert "<cell>" not in html and "&lt;cell&gt;" in html and "&lt;script&gt;k" in html


class TestInternalWalks:
    def test_flatten_options_names_and_skips(self, nested):
        r = ValidationResult("k")
        pairs = list(r._flatten_options(nested))
        assert [name for name, _ in pairs] == r.__class__("k", options=nested).get_figure_names()
        assert list(r._flatten_options(None)) == [(None, None)]
        lone = chart(1)
        assert list(r._flatten_options(lone)) == [(None, lone)]
        assert list(r._flatten_options({"a": chart(2)}, parent_key="top"))[0][0] == ("top", "a")
        assert list(r._flatten_options({"a": chart(2)}, parent_key=("x", "y")))[0][0] == ("x", "y", "a")
        assert list(r._flatten_options({"a": chart(2)}, parent_key=[1])) == []

    def test_bar_plot_setting_cuts_in_place_with_exact_types(self):
        r = ValidationResult("k")
        c = bar_chart(5)
        assert r._bar_plot_setting(c, 2) is c and c["yAxis"][1]["data"] == ["l3", "l4"]
        for bad in ({"options": [], "n_bars": 1}, {"options": bar_chart(3), "n_bars": True}):
            with pytest.raises(TypeError, match="has incorrect type"):
                r._bar_plot_setting(**bad)


def _strip_ids(html):
    return re.sub("vistrel-[0-9a-f]{32}", "ID", html)


def _drawn(html):
    """The options the HTML draws, as the page reads them."""
    import json
    return [json.loads(t) for t in re.findall(r"\(function\(\)\{var o=(.*?);var m=", html)]


def _line_chart():
    import vistrel
    chart = vistrel.lineplot(x=[0.0, 1.0, 2.0], y=[1.5, -0.25, 3.0])
    chart.set_title("before")
    return chart.render()


@pytest.fixture
def encodes(monkeypatch):
    """The JSON texts written for whole charts (the writer also writes each container id)."""
    import vistrel.render.utils as vu
    seen = []
    writer = vu._json_writer

    def counted(value, plain):
        if isinstance(value, dict):
            seen.append(value.get("chart_id"))
        return writer(value, plain)

    monkeypatch.setattr(vu, "_json_writer", counted if writer is not None else None)
    if writer is None:
        encoded = vu._encoded
        monkeypatch.setattr(vu, "_encoded", lambda option: seen.append(option.get("chart_id")) or encoded(option))
    return seen


class TestChartTextsKept:
    """A result drawn again writes each chart's text once, and anew whenever the chart changed."""

    @pytest.mark.parametrize("change", [
        lambda o: o["a"]["title"].__setitem__("text", "after"),
        lambda o: o["a"]["series"][0]["data"][1].__setitem__(1, 7.0),
        lambda o: o["a"]["series"][0]["data"][1].__setitem__(1, 0),      # equal number, other type
        lambda o: o["a"]["series"][0]["data"][1].__setitem__(1, -0.25 * 1),  # same value, new object
        lambda o: o["a"]["series"][0]["data"].append([3.0, 0.0]),
        lambda o: o["a"].__setitem__("series", [dict(o["a"]["series"][0], name="renamed")]),
        lambda o: o.__setitem__("a", dict(reversed(list(o["a"].items())))),  # the keys' order
        lambda o: o["a"]["series"][0]["data"][1].__setitem__(1, __import__("numpy").float64(-0.25)),
    ])
    def test_a_changed_chart_is_written_anew_and_drawn_as_a_fresh_result_draws_it(self, encodes, change):
        r = ValidationResult("k", options={"a": _line_chart(), "b": _line_chart()})
        first = _strip_ids(r.plot().data)
        assert _strip_ids(r.plot().data) == first and len(encodes) == 2
        change(r.options)
        fresh = ValidationResult("k", options=copy.deepcopy(r.options))
        del encodes[:]
        again = _strip_ids(r.plot().data)
        assert again == _strip_ids(fresh.plot().data)
        # only the changed chart is written again (a changed leaf that encodes the same text,
        # such as the same float in a new object, may be taken either way)
        assert encodes.count(r.options["b"]["chart_id"]) == 1
        assert encodes.count(r.options["a"]["chart_id"]) in (1, 2)

    def test_the_options_replaced_and_the_drawing_arguments_are_honoured(self, encodes):
        r = ValidationResult("k", options={"a": _line_chart()})
        plain = _strip_ids(r.plot().data)
        assert _drawn(r.plot(figsize=(9, 3)).data)[0]["figsize"] == {"width": 900, "height": 300}
        assert _drawn(r.plot(popup=False).data)[0]["toolbox"]["popup"] is False
        assert _strip_ids(r.plot().data) == plain
        r.options = {"a": _line_chart()}
        r.options["a"]["title"]["text"] = "replaced"
        assert _drawn(r.plot().data)[0]["title"]["text"] == "replaced"

    def test_a_chart_holding_an_array_is_written_every_time(self, encodes):
        import numpy as np
        option = _line_chart()
        option["series"][0]["data"] = np.array([[0.0, 1.5], [1.0, 2.5]])
        r = ValidationResult("k", options={"a": option})
        assert _drawn(r.plot().data)[0]["series"][0]["data"][1] == [1.0, 2.5]
        option["series"][0]["data"][1, 1] = 9.0  # changed inside, the same object
        assert _drawn(r.plot().data)[0]["series"][0]["data"][1] == [1.0, 9.0]

    def test_notebook_display_and_plot_write_each_chart_once(self, encodes):
        r = ValidationResult("k", options={"a": _line_chart()})
        html = _strip_ids(r.plot().data)
        assert _strip_ids(r._repr_html_()).endswith(html)
        assert encodes == [r.options["a"]["chart_id"]]

    def test_copies_and_pickles_carry_no_texts(self):
        r = ValidationResult("k", options={"a": _line_chart()})
        r.plot()
        for other in (pickle.loads(pickle.dumps(r)), copy.deepcopy(r)):
            assert vars(other).keys() == vars(r).keys()
            other.options["a"]["title"]["text"] = "copy"
            assert _drawn(other.plot().data)[0]["title"]["text"] == "copy"
            assert _drawn(r.plot().data)[0]["title"]["text"] == "before"
