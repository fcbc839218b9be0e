"""The report page's widget tree, its table preparation and its charts."""
import pandas as pd
import pytest

from tarsic.dashboard.panels import panel_theme
from tarsic.dashboard.report_layout import ReportLayout


def chart(cid="c1"):
    return {"chart_id": cid, "visualMap": None, "series": [{"type": "bar", "data": [1, 2]}],
            "xAxis": {"type": "category", "data": ["a", "b"]}, "yAxis": {"type": "value"}}


class Suite:
    """A suite holding results by name; records the lookups."""

    def __init__(self, name, results):
        self.name, self.results, self.calls = name, results, []

    def load_registered_test(self, name, run_id=None):
        self.calls.append((name, run_id))
        r = self.results.get(name)
        return None if r is None else dict(r)


def result(**kw):
    base = {"data": "credit_md_s1", "model": ["m1", "m2"], "inputs": {"a": 1}, "table": None, "options": None}
    base.update(kw)
    return base


def texts(widget):
    """Every text node under a widget, in tree order."""
    out = []
    for child in getattr(widget, "children", None) or []:
        out.extend([child] if isinstance(child, str) else texts(child))
    return out


def test_tree_styles_heading_and_texts():
    ts = Suite("s1", {"x-y-z": result(), "<b>x</b>": result(data="plain")})
    page = ReportLayout(ts).show_panel([{"name": "x-y-z", "display_table": True, "display_plot": False}, "<b>x</b>"])
    assert page.style_ == "padding: 0px 20px;margin: 2px;max-height:815px"
    scroll = page.children[0]
    assert scroll.style_ == "overflow-y: scroll; padding-left:2px" and scroll.class_ == "m-0 p-0"
    inner = scroll.children[0]
    assert inner.style_ == "padding-top:0px; padding-bottom:0px; max-height:804px"
    header = inner.children[0]
    assert header.children[0].children[0].children == ["testsuite-generated Report: s1"]
    blocks = header.children[2].children
    assert blocks[0].children[0].children == ["x-y"]
    assert texts(blocks[1]) == ["Data:", "credit_md"] and texts(blocks[2]) == ["Model:", "['m1', 'm2']"]
    assert ts.calls == [("x-y-z", None), ("<b>x</b>", None)]
    assert "<b>x</b>" in texts(header) and "plain" in texts(header)


def test_unknown_name_and_bad_height():
    with pytest.raises(ValueError, match="No registered testsuite nope"):
        ReportLayout(Suite("s", {})).show_panel(["nope"])
    with pytest.raises(TypeError, match="panel_height"):
        ReportLayout(Suite("s", {}), panel_height=True)


@pytest.mark.parametrize("frame, headers, first_row", [
    (pd.DataFrame({"v": [0.12345678], "t": ["a"]}), ["index", "v", "t"], [0, 0.123457, "a"]),
    (pd.DataFrame({"index": [5], "v": [1]}), ["index", "v"], [5, 1]),
    (pd.DataFrame([[1, 2]], columns=pd.MultiIndex.from_tuples([("a", "x"), ("a", "y")])),
     ["index", "('a', 'x')", "('a', 'y')"], [0, 1, 2]),
])
def test_table_preparation(frame, headers, first_row):
    page = ReportLayout(Suite("s", {"r": result(table=frame)})).show_panel(["r"])
    table = page.children[0].children[0].children[0].children[2].children[4].children[0]
    assert table.headers == headers and table.desserts[0] == first_row


def test_mapping_of_tables_shows_each():
    tables = {"Fairness": pd.DataFrame({"a": [1]}), "Performance": pd.DataFrame({"b": [2]})}
    page = ReportLayout(Suite("s", {"r": result(table=tables)})).show_panel(["r"])
    blocks = page.children[0].children[0].children[0].children[2].children
    shown = [b.children[0] for b in blocks if b.children and type(b.children[0]).__name__ == "TarsicSimpleTable"]
    assert [t.headers for t in shown] == [["index", "a"], ["index", "b"]]
    assert "Fairness" in texts(page) and "Performance" in texts(page)


@pytest.mark.parametrize("options, count", [
    (None, 0), (chart(), 1), ({"f1": chart("1"), "f2": chart("2"), "f3": chart("3")}, 3),
    ({"f": {"g1": chart("1"), "g2": chart("2")}}, 2),
])
def test_chart_columns(options, count):
    page = ReportLayout(Suite("s", {"r": result(options=options)})).show_panel(["r"])
    chart_row = page.children[0].children[0].children[0].children[2].children[-2]
    assert len(chart_row.children) == count
    for col in chart_row.children:
        assert (col.class_, col.cols, col.sm) == ("d-flex py-0", "12", "6")


def test_theme_rules_in_order():
    html = panel_theme.load_panel_theme().data
    order = [".title", ".hidden", ".height-space", ".width-space", ".v-snack__wrapper", ".input-card", ".textinput",
             ".btn", ".setting-btn", ".select", ".progress", ".vuetify-styles", ".selected", ".card",
             ".v-input--radio-group__input"]
    positions = [html.index(s + " {") for s in order]
    assert positions == sorted(positions) and html.strip().startswith("<style>")
    assert "transition: box-shadow .25s, -webkit-box-shadow .25s;" in html


CHARTS_IN_A_KERNEL = r'''
import copy
import vistrel
from vistrel.plot.utils import get_itemheight
from tarsic.dashboard.report_layout import ReportLayout

bar = vistrel.barplot(x=["a", "b"], y=[1.0, 2.0]).render()
titled = dict(copy.deepcopy(bar), visualMap={"show": True}, text="t", grid={"top": "15%"})
untitled = dict(copy.deepcopy(bar), visualMap={"show": True}, grid={"top": "25%"})
hidden = dict(copy.deepcopy(bar), visualMap={"show": False})
broken = copy.deepcopy(bar)
del broken["visualMap"]  # fails inside its own output area
options = {"titled": titled, "broken": broken, "untitled": untitled, "hidden": hidden}

class Suite:
    name = "s"
    def load_registered_test(self, name, run_id=None):
        return {"data": "d", "model": "m", "inputs": {}, "table": None, "options": options}

page = ReportLayout(Suite()).show_panel(["r"])
row = page.children[0].children[0].children[0].children[2].children[-2]
assert len(row.children) == 4, row.children
assert [o["figsize"] for o in (titled, untitled, hidden)] == [{"height": 400, "width": "99%"}] * 3
assert titled["visualMap"]["itemHeight"] == get_itemheight(top="15%", bottom="20%", height=400, with_title=True)
assert untitled["visualMap"]["itemHeight"] == get_itemheight(top="25%", bottom="20%", height=400, with_title=False)
assert "itemHeight" not in hidden["visualMap"] and titled["style"] == {"overflow": "hidden"}
'''


def test_charts_in_a_kernel_are_sized_and_an_error_stays_in_its_output(run_notebook):
    """Inside a kernel an output area shows its chart's error and the page goes on."""
    shown = []
    run_notebook([CHARTS_IN_A_KERNEL], errors=shown)  # the cell itself must end "ok"
    assert shown == ["KeyError"]


def test_a_hosted_notebook_gives_charts_a_width_of_500(monkeypatch):
    import sys
    import types
    shown = []
    monkeypatch.setitem(sys.modules, "google.colab", types.ModuleType("google.colab"))
    monkeypatch.setattr("IPython.display.display", lambda *a, **k: shown.append(a))
    page = ReportLayout(Suite("s", {"r": result(options=chart())}))
    assert page.flex_width == 500 and len(shown) == 1
    assert ReportLayout(Suite("s", {})).flex_width == 500
    monkeypatch.delitem(sys.modules, "google.colab")
    assert ReportLayout(Suite("s", {})).flex_width == "99%"
