"""The HTML report writer: escaped text, tables, charts with their scripts embedded once."""
import json
import uuid

import pytest

from tarsic.dashboard.utils.report import create_html_reprt


def entry(name="acc", data="ds", model="m", inputs=None, tables=(), plots=()):
    return {"name": name, "data": json.dumps(data), "model": json.dumps(model),
            "inputs": json.dumps(inputs or {"metric": None}), "tables": json.dumps(list(tables)),
            "plots": json.dumps(list(plots))}


def chart(title="t", n=3):
    return {"chart_id": uuid.uuid4().hex, "title": {"text": title},
            "xAxis": {"type": "category", "data": [str(i) for i in range(n)]}, "yAxis": {"type": "value"},
            "series": [{"type": "bar", "data": list(range(n))}]}


def test_page_layout_and_title():
    # the suite hands its results newest first: the page reads in the order they were
    # registered, after a contents list that links each one
    html = create_html_reprt("suite", [entry("second", model=["m1", "m2"]), entry("first")])
    assert html.startswith("<!DOCTYPE html>") and "<title>suite Report</title>" in html
    body = html.split("<body>")[1]
    contents = body[body.index("<nav"):body.index("</nav>")]
    assert contents.index('href="#result-1">first<') < contents.index('href="#result-2">second<')
    sections = body[body.index("</nav>"):]
    assert sections.index('id="result-1"><h2>first</h2>') < sections.index('id="result-2"><h2>second</h2>')
    assert "m1, m2" in html


@pytest.mark.parametrize("field, value, shown", [
    ("model", None, False), ("model", "", False), ("model", [], False), ("model", "m", True),
    ("inputs", None, False), ("inputs", {}, False), ("inputs", {"bins": 5}, True),
    ("data", None, False), ("data", "ds", True)])
def test_facts_a_result_lacks_are_left_out(field, value, shown):
    e = entry()
    e[field] = json.dumps(value)
    label = "<b>%s:</b>" % field.capitalize()
    assert (label in create_html_reprt("t", [e])) == shown


@pytest.mark.parametrize("index, labelled", [
    ([0, 1, 2], False), (["0", "1", "2"], False), ([1, 2, 3], True), (["a", "b", "c"], True),
    ([0, 2, 1], True)])
def test_row_positions_are_not_shown_as_labels(index, labelled):
    split = {"index": index, "columns": ["model", "score"], "data": [["x", 1.0], ["y", 2.0], ["z", 3.0]]}
    body = create_html_reprt("t", [entry(tables=[split])]).split("<body>")[1]
    assert ("<thead><tr><th></th>" in body) == labelled
    assert body.count("<tr><th>") == (4 if labelled else 1)


def test_charts_share_a_row_at_the_width_of_their_cell():
    html = create_html_reprt("t", [entry(plots=[chart("a"), chart("b"), chart("c")])])
    body = html.split("<body>")[1]
    grid = body[body.index('<div class="tarsic-charts">'):]
    assert grid.count('<div class="tarsic-chart">') == 3
    assert "width:100%" in grid
    assert "grid-template-columns:repeat(auto-fill,minmax(" in html


def test_one_argument_form_and_empty_report():
    html = create_html_reprt([entry("only")])
    assert "<title>Report</title>" in html and "only" in html
    empty = create_html_reprt("suite", [])
    assert "suite Report" in empty and "<section" not in empty


@pytest.mark.parametrize("field", ["name", "data", "model", "inputs", "table", "chart"])
def test_user_text_is_escaped_everywhere(field):
    hostile = "</script><img src=x onerror=alert(1)>"
    kwargs = {"name": "ok"}
    if field == "name":
        kwargs["name"] = hostile
    elif field in ("data", "model"):
        kwargs[field] = hostile
    elif field == "inputs":
        kwargs["inputs"] = {"features": hostile}
    elif field == "table":
        kwargs["tables"] = [{"index": [hostile], "columns": [[hostile, "x"]], "data": [[hostile]]}]
    else:
        kwargs["plots"] = [chart(title=hostile)]
    html = create_html_reprt(hostile, [entry(**kwargs)])
    assert "<img src=x onerror=alert(1)>" not in html
    assert "&lt;/script&gt;" in html or "\\u003c/script\\u003e" in html


def test_tables_show_labels_and_cells():
    split = {"index": ["a", "b"], "columns": [["acc", "train"], "gap"], "data": [[0.5, None], [0.25, 1.0]]}
    html = create_html_reprt("t", [entry(tables=[split])])
    assert "<th>acc / train</th>" in html and "<th>gap</th>" in html
    assert "<td>0.25</td>" in html and "<td></td>" in html


@pytest.mark.parametrize("n, shown, more", [(20, 20, None), (21, 20, "... of 21 rows"), (2000, 20, "... of 2000 rows")])
def test_long_tables_show_their_first_rows_in_a_scroll_box(n, shown, more):
    split = {"index": ["r%d" % i for i in range(n)], "columns": ["residual"], "data": [[i * 0.5] for i in range(n)]}
    html = create_html_reprt("t", [entry(tables=[split])])
    body = html.split("<body>")[1]
    box = body[body.index('<div class="tarsic-table-box">'):]
    box = box[:box.index("</div>") + 6]
    assert box.count("<tr><th>") == shown + 1 and "<td>%s</td>" % ((shown - 1) * 0.5) in box
    assert "<td>%s</td>" % (shown * 0.5) not in box
    assert (more in box) if more else ("rows</p>" not in box)
    assert "div.tarsic-table-box{max-height:480px" in html and "overflow:auto" in html


def test_the_suites_report_keeps_the_full_table_in_the_result(mlflow_home, tmp_path):
    import numpy as np
    import pandas as pd

    import tarsic
    from tarsic.utils.results import ValidationResult

    ds = tarsic.DataSet(name="long")
    ds.load_dataframe(pd.DataFrame({"a": np.arange(100.0), "y": np.arange(100.0)}))
    ts = tarsic.TestSuite(dataset=ds, model=None, name="long")
    result = ValidationResult(key="diagnose_residual_analysis", data="long", model="m", inputs={},
                              table=pd.DataFrame({"residual": np.arange(2000.0)}))
    ts.register("residuals", result)
    ts.export_report(str(tmp_path / "r.html"))
    assert "... of 2000 rows" in (tmp_path / "r.html").read_text()
    assert len(ts.load_registered_test("residuals")["table"]) == 2000


def test_charts_draw_offline_with_the_library_once():
    one = create_html_reprt("t", [entry(plots=[chart("a")])])
    three = create_html_reprt("t", [entry(plots=[chart("a"), chart("b")]), entry(plots=[chart("c")])])
    assert "window.echarts" in one and 'src="http' not in one  # nothing loaded from the network
    head_size = len(one.split("<body>")[0])
    assert len(three.split("<body>")[0]) == head_size  # scripts once, in the head
    assert len(three) - len(one) < head_size / 10


def test_size_follows_charts_not_data_rows():
    small = create_html_reprt("t", [entry(plots=[chart(n=10)])])
    large = create_html_reprt("t", [entry(plots=[chart(n=20)])])
    assert len(large) - len(small) < 1000


def test_non_finite_chart_values_become_gaps():
    c = chart()
    c["series"][0]["data"] = [1.0, float("nan"), float("inf")]
    html = create_html_reprt("t", [entry(plots=[c])])
    assert "NaN" not in html.split("<body>")[1] and "Infinity" not in html.split("<body>")[1]


def test_long_input_lists_are_shortened_in_the_page_only():
    rows = list(range(500))
    inputs = {"sample_idx1": rows, "features": ["a", "b"], "nested": {"ids": list(range(11))}, "metric": "PSI"}
    html = create_html_reprt("t", [entry(inputs=inputs)])
    line = html[html.index("<b>Inputs:</b>"):]
    line = line[:line.index("</p>")]
    assert "[0, 1, 2, \u2026, 497, 498, 499] (500 items)" in line
    assert "[0, 1, 2, \u2026, 8, 9, 10] (11 items)" in line
    assert "[&quot;a&quot;, &quot;b&quot;]" in line and "&quot;PSI&quot;" in line
    assert "250" not in line
