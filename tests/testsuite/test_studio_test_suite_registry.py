"""Registering, listing, loading, deleting and exporting results in the real tracking store."""
import json
import os
import re
import subprocess
import sys
import uuid

import numpy as np
import pandas as pd
import pytest

import tarsic._toolkit
from tarsic.exceptions import StoreError
from tarsic.testsuite import studio_test_suite as sts
from tarsic.testsuite.studio_test_suite import StudioTestSuite
from tarsic.utils.mlflow import get_mlflow_config
from tarsic.utils.results import ValidationResult


@pytest.fixture
def ts():
    # a fresh experiment per test, in the session's temporary store
    return StudioTestSuite(name="registry-" + uuid.uuid4().hex[:8])


def chart(title="c", **extra):
    return dict({"chart_id": uuid.uuid4().hex, "title": {"text": title}, "series": []}, **extra)


def result(table=None, options=None, inputs=None, model="m", data="ds", value=None):
    return ValidationResult("diagnose_accuracy_table", data=data, model=model,
                            inputs=inputs if inputs is not None else {"metric": None},
                            value=value, table=table, options=options)


def names(ts):
    return list(ts.list_registered_tests()["Name"])


def artifact_files(ts, run_id):
    folder = os.path.join(get_mlflow_config()[2], str(ts.experiment_id), run_id, "artifacts")
    return sorted(os.listdir(folder))


# ---------------------------------------------------------------- register and list

def test_register_creates_one_run_with_its_record(ts):
    ts.register("acc", result())
    listed = ts.list_registered_tests()
    assert list(listed.columns) == ["Experiment Id", "Name", "Id", "Start Time", "Tags"]
    assert list(listed["Name"]) == ["acc"] and listed["Tags"][0] == {}
    assert artifact_files(ts, listed["Id"][0]) == ["acc.json"]


def test_register_name_and_tags_name_the_run_and_file(ts):
    tags = {"owner": "risk"}
    ts.register("acc", result(), register_name="acc-v2", tags=tags, description="kept as a tag")
    listed = ts.list_registered_tests()
    assert list(listed["Name"]) == ["acc-v2"]
    assert listed["Tags"][0] == {"owner": "risk", "description": "kept as a tag"}
    assert tags == {"owner": "risk"}  # the caller's mapping is not changed
    assert artifact_files(ts, listed["Id"][0]) == ["acc-v2.json"]


def test_register_into_an_existing_run_creates_no_run(ts):
    ts.register("first", result())
    run_id = ts.list_registered_tests()["Id"][0]
    ts.register("second", result(value={"x": 1}), run_id=run_id, tags={"ignored": "yes"})
    listed = ts.list_registered_tests()
    assert list(listed["Name"]) == ["first"] and listed["Tags"][0] == {}
    assert artifact_files(ts, run_id) == ["first.json", "second.json"]


def test_empty_experiment_lists_the_columns(ts):
    listed = ts.list_registered_tests()
    assert listed.empty and "Name" in listed.columns


@pytest.mark.parametrize(
    "kwargs, bad",
    [
        (dict(name=5), "name"),
        (dict(name="a", register_name=3), "register_name"),
        (dict(name="a", tags=["x"]), "tags"),
        (dict(name="a", description=1.0), "description"),
        (dict(name="a", run_id=7), "run_id"),
    ],
)
def test_register_type_errors_create_no_run(ts, kwargs, bad):
    with pytest.raises(TypeError, match="'%s'" % bad):
        ts.register(test_result=result(), **kwargs)
    assert names(ts) == []


def test_list_registered_tests_type_and_filter(ts):
    ts.register("a", result())
    ts.register("b", result())
    assert list(ts.list_registered_tests(name="b")["Name"]) == ["b"]
    with pytest.raises(TypeError, match="'name'"):
        ts.list_registered_tests(5)


# ---------------------------------------------------------------- names that could escape or alter a query

@pytest.mark.parametrize("bad", ["../x", "a/b", "a\\b", ".", "..", "a\x00b", "a'b", "x' or run_name != '"])
def test_unsafe_names_are_refused_and_create_nothing(ts, bad):
    rule = re.escape(": it may not hold '/', '\\', a quote or NUL, nor be '.' or '..'.") + "$"
    with pytest.raises(ValueError, match="^Invalid name .*" + rule):
        ts.register(bad, result())
    with pytest.raises(ValueError, match="^Invalid register_name .*" + rule):
        ts.register("fine", result(), register_name=bad)
    with pytest.raises(ValueError, match="^Invalid name .*" + rule):
        ts.load_registered_test(bad)
    with pytest.raises(ValueError, match="^Invalid name .*" + rule):
        ts.delete_registed_test(bad)
    assert names(ts) == []


def test_an_empty_register_name_is_refused(ts, captured, tmp_path):
    # the tracking library would give the run a random name without a record behind it
    with pytest.raises(ValueError, match="^Invalid register_name '': a registered test needs a name.$"):
        ts.register("", result())
    with pytest.raises(ValueError, match="^Invalid register_name '': a registered test needs a name.$"):
        ts.register("fine", result(), register_name="")
    assert names(ts) == []
    ts.export_report(str(tmp_path / "r.html"))
    assert captured[0][1] == []


def test_delete_removes_only_a_run_of_exactly_that_name(ts, monkeypatch):
    ts.register("Kept", result())
    found = ts.mlflow_client.search_runs([ts.experiment_id])
    # a lookup that answers with a run of another name deletes nothing
    monkeypatch.setattr(ts.mlflow_client, "search_runs", lambda *a, **k: found)
    ts.delete_registed_test("kept")
    monkeypatch.undo()
    assert names(ts) == ["Kept"]
    assert ts.load_registered_test("Kept")["key"] == "diagnose_accuracy_table"


def test_run_ids_holding_quotes_are_refused(ts):
    ts.register("a", result())
    with pytest.raises(ValueError, match="^Invalid run_id "):
        ts.load_registered_test("a", run_id="x' or '1'='1")
    with pytest.raises(ValueError, match="^Invalid run_id "):
        ts.delete_registed_test("a", run_id="x' or '1'='1")
    assert names(ts) == ["a"]


def test_delete_takes_the_text_form_of_a_name(ts):
    ts.register("12", result())
    ts.delete_registed_test(12)
    assert names(ts) == []


# ---------------------------------------------------------------- failed registrations leave nothing

class Opaque:
    pass


@pytest.mark.parametrize(
    "bad_result",
    [
        result(value={"x": Opaque()}),                       # the encoder cannot write it
        result(table={"plain": {"a": 1}}),                   # a mapping entry without to_dict
        result(value={("tuple", "key"): 1}),                 # a key JSON cannot hold
    ],
)
def test_failed_registration_leaves_no_run(ts, bad_result):
    with pytest.raises((TypeError, AttributeError)):
        ts.register("broken", bad_result)
    assert names(ts) == []


def test_failure_after_the_run_exists_removes_it(ts, monkeypatch):
    def fail(*args, **kwargs):
        raise OSError("store is read-only")

    monkeypatch.setattr(ts.mlflow_client, "log_artifact", fail)
    with pytest.raises(OSError, match="read-only"):
        ts.register("late", result())
    assert names(ts) == []


# ---------------------------------------------------------------- records and round trips

def test_record_layout_on_disk(ts):
    table = pd.DataFrame({("acc", "train"): [0.5, np.nan], ("score", 1): [1, 2]})
    ts.register("layout", result(table=table, inputs={"alphas": (0.1, 0.2)}, value={"v": np.float64(2.5)}))
    run_id = ts.list_registered_tests()["Id"][0]
    path = os.path.join(get_mlflow_config()[2], str(ts.experiment_id), run_id, "artifacts", "layout.json")
    text = open(path).read()
    record = json.loads(text)
    assert list(record) == ["key", "inputs", "model", "data", "value", "options", "table"]
    assert list(record["table"]) == ["acc_-_-_train", "score_-_-_1"]
    assert record["table"]["score_-_-_1"] == {"0": 1, "1": 2}
    assert record["table"]["acc_-_-_train"]["0"] == 0.5 and np.isnan(record["table"]["acc_-_-_train"]["1"])
    assert "NaN" in text and record["inputs"] == {"alphas": [0.1, 0.2]} and record["value"] == {"v": 2.5}


@pytest.mark.parametrize(
    "table, check",
    [
        (None, lambda t: t is None),
        ({}, lambda t: t == {}),
        (pd.DataFrame({"a": [1, 2], "b": [3.5, 4.5]}),
         lambda t: list(t.columns) == ["a", "b"] and list(t.index) == ["0", "1"] and t["b"].tolist() == [3.5, 4.5]),
        (pd.DataFrame({("score", 1): [1.0], ("acc", "test"): [2.0]}),
         lambda t: list(t.columns) == [("score", "1"), ("acc", "test")]),
        (pd.DataFrame({"x_-_-_y": [1]}), lambda t: list(t.columns) == [("x", "y")]),
        ({"train": pd.DataFrame({"a": [1]}), "test": pd.DataFrame({"a": [2]})},
         lambda t: list(t) == ["train", "test"] and t["test"]["a"].tolist() == [2]),
        ({"table": pd.DataFrame({"a": [1]}), "column": pd.Series([5, 6])},
         lambda t: isinstance(t["table"], pd.DataFrame) and t["column"].tolist() == [5, 6]),
    ],
)
def test_tables_come_back_rebuilt(ts, table, check):
    ts.register("t", result(table=table))
    loaded = ts.load_registered_test("t")
    assert check(loaded["table"])


def test_load_returns_the_record_with_its_name(ts):
    r = result(options=chart(), value={"MSE": 0.25, "nan": float("nan")}, inputs={"features": ("a", "b")})
    ts.register("full", r)
    loaded = ts.load_registered_test("full")
    start = ts.mlflow_client.get_run(ts.list_registered_tests()["Id"][0]).info.start_time
    assert list(loaded) == ["key", "inputs", "model", "data", "value", "options", "table", "name"]
    assert loaded["name"] == "full-%d" % start
    assert loaded["options"] == r.options and loaded["inputs"] == {"features": ["a", "b"]}
    assert np.isnan(loaded["value"]["nan"])


def test_latest_run_wins_and_run_id_selects(ts):
    ts.register("dup", result(value=1))
    ts.register("dup", result(value=2))
    listed = ts.list_registered_tests()
    assert list(listed["Name"]) == ["dup", "dup"]
    assert ts.load_registered_test("dup")["value"] == 2
    assert ts.load_registered_test("dup", run_id=listed["Id"][0])["value"] == 1
    ts.delete_registed_test("dup")
    assert ts.load_registered_test("dup")["value"] == 1
    assert list(ts.list_registered_tests()["Id"]) == [listed["Id"][0]]


def test_delete_removes_the_run_folder_and_tolerates_a_missing_one(ts):
    ts.register("gone", result())
    run_id = ts.list_registered_tests()["Id"][0]
    folder = os.path.join(get_mlflow_config()[2], str(ts.experiment_id), run_id)
    assert os.path.isdir(folder)
    ts.delete_registed_test("gone")
    assert not os.path.exists(folder) and names(ts) == []
    ts.register("again", result())
    run_id = ts.list_registered_tests()["Id"][0]
    import shutil

    shutil.rmtree(os.path.join(get_mlflow_config()[2], str(ts.experiment_id), run_id))
    ts.delete_registed_test("again")
    assert names(ts) == []


def test_unknown_names_give_none_and_change_nothing(ts):
    ts.register("kept", result())
    assert ts.load_registered_test("never") is None
    assert ts.delete_registed_test("never") is None
    assert names(ts) == ["kept"]


def test_suites_of_one_name_share_their_results(ts):
    ts.register("shared", result())
    other = StudioTestSuite(name=ts.experiment_name)
    assert other.load_registered_test("shared")["key"] == "diagnose_accuracy_table"


# ---------------------------------------------------------------- export

@pytest.fixture
def captured(monkeypatch):
    calls = []

    def writer(title, entries):
        calls.append((title, entries))
        return "<html>%d</html>" % len(entries)

    monkeypatch.setattr(sts, "create_html_reprt", writer)
    return calls


def test_export_entries_in_reverse_listing_order_one_per_name(ts, captured, tmp_path):
    for n in ["A", "B", "C", "B"]:
        ts.register(n, result())
    ts.export_report(str(tmp_path / "r.html"))
    title, entries = captured[0]
    assert title == ts.name and [e["name"] for e in entries] == ["C", "B", "A"]
    assert list(entries[0]) == ["name", "data", "model", "inputs", "tables", "plots"]
    assert (tmp_path / "r.html").read_text(encoding="utf-8") == "<html>3</html>"


def test_export_shows_what_loading_each_name_gives(ts, captured, tmp_path):
    ts.register("dup", result(inputs={"run": 1}))
    ts.register("dup", result(inputs={"run": 2}, value={"x": np.arange(3000.0)}))
    ts.register("other", result(inputs={"run": 3}))
    ts.export_report(str(tmp_path / "r.html"))
    shown = {e["name"]: json.loads(e["inputs"]) for e in captured[0][1]}
    assert shown == {n: ts.load_registered_test(n)["inputs"] for n in ("dup", "other")}
    assert shown["dup"] == {"run": 2}


class MarkedSuite(StudioTestSuite):
    """A suite whose loading marks what it read."""

    def load_registered_test(self, name, run_id=None):
        record = super().load_registered_test(name, run_id)
        record["data"] = "marked " + name
        return record


def test_export_loads_every_name_through_an_overridden_load_with_one_search(captured, tmp_path, monkeypatch):
    ts = MarkedSuite(name="registry-" + uuid.uuid4().hex[:8])
    for n in ["A", "B", "A"]:
        ts.register(n, result(inputs={"run": n}))
    ts.register("broken", result())
    searches = []
    search = ts.mlflow_client.search_runs
    monkeypatch.setattr(ts.mlflow_client, "search_runs",
                        lambda *a, **kw: searches.append(1) or search(*a, **kw))
    broken = os.path.join(get_mlflow_config()[2], str(ts.experiment_id),
                          ts.list_registered_tests(name="broken")["Id"][0], "artifacts", "broken.json")
    os.remove(broken)
    searches.clear()
    # a name without its record says so, as loading it alone does
    with pytest.raises(StoreError, match="'broken' has no complete record"):
        ts.export_report(str(tmp_path / "r.html"))
    ts.delete_registed_test("broken")
    searches.clear()
    ts.export_report(str(tmp_path / "r.html"))
    shown = {e["name"]: (json.loads(e["data"]), json.loads(e["inputs"])) for e in captured[0][1]}
    assert shown == {"A": ("marked A", {"run": "A"}), "B": ("marked B", {"run": "B"})}
    assert len(searches) == 2  # the listing of names, and the runs of all of them
    # outside an export each load searches for itself again
    searches.clear()
    assert ts.load_registered_test("B")["data"] == "marked B" and len(searches) == 1


def test_export_keeps_texts_holding_nan_and_nulls_nan_numbers(ts, captured, tmp_path):
    table = pd.DataFrame({"Feature": ["financial", "banana"], "Score": [np.nan, np.inf]})
    options = {"main": chart(title="NaN rate of financial", xAxis={"nameGap": "auto", "name": "nan"})}
    ts.register("nan", result(table=table, options=options, inputs={"threshold": float("nan")}))
    ts.export_report(str(tmp_path / "r.html"))
    entry = captured[0][1][0]
    tables = json.loads(entry["tables"])
    assert tables == [{"index": ["0", "1"], "columns": ["Feature", "Score"],
                       "data": [["financial", None], ["banana", float("inf")]]}]
    assert "Infinity" in entry["tables"]
    plots = json.loads(entry["plots"])
    assert plots[0]["title"]["text"] == "NaN rate of financial"
    assert plots[0]["xAxis"] == {"nameGap": 40, "name": "nan"}
    assert "NaN" in entry["inputs"]


@pytest.mark.parametrize(
    "options, count",
    [
        (None, 0),
        ({}, 0),
        ("one", 1),
        ("nested", 3),
    ],
)
def test_export_collects_every_chart(ts, captured, tmp_path, options, count):
    if options == "one":
        options = chart()
    elif options == "nested":
        options = {"a": chart("a"), "b": {"x": chart("b1"), "y": chart("b2")}}
    ts.register("charts", result(options=options))
    ts.export_report(str(tmp_path / "r.html"))
    plots = json.loads(captured[0][1][0]["plots"])
    assert len(plots) == count
    if count == 3:
        assert [p["title"]["text"] for p in plots] == ["a", "b1", "b2"]


def test_export_tables_of_a_mapping_and_rounding(ts, captured, tmp_path):
    tables = {"train": pd.DataFrame({"a": [1.123456789]}), "test": pd.DataFrame({"a": [2.0]})}
    ts.register("tables", result(table=tables))
    ts.register("none", result(table=None))
    ts.export_report(str(tmp_path / "r.html"))
    by_name = {e["name"]: e for e in captured[0][1]}
    assert by_name["none"]["tables"] == "[]"
    split = json.loads(by_name["tables"]["tables"])
    assert [t["data"] for t in split] == [[[1.123457]], [[2.0]]]


def test_export_takes_a_single_column_of_a_mapping_as_a_table(ts, captured, tmp_path):
    # such a mapping loads back as a table and a Series; the export must not fail on it
    ts.register("mixed", result(table={"table": pd.DataFrame({"a": [1.0]}), "column": pd.Series([5.5, 6.5])}))
    ts.export_report(str(tmp_path / "r.html"))
    split = json.loads(captured[0][1][0]["tables"])
    assert [t["data"] for t in split] == [[[1.0]], [[5.5], [6.5]]]
    assert split[1]["index"] == ["0", "1"]


def test_export_paths(ts, captured, tmp_path, monkeypatch):
    ts.register("p", result())
    monkeypatch.chdir(tmp_path)
    ts.export_report()
    assert (tmp_path / "report.html").exists()
    deep = tmp_path / "a" / "b" / "report.html"
    deep.parent.mkdir(parents=True)
    deep.write_text("old")
    ts.export_report(str(deep))
    assert deep.read_text(encoding="utf-8") == "<html>1</html>"
    ts.export_report(str(tmp_path / "new" / "dir" / "r.html"))
    assert (tmp_path / "new" / "dir" / "r.html").exists()
    with pytest.raises(TypeError, match="'path'"):
        ts.export_report(tmp_path / "r.html")


def test_failed_export_writes_nothing(ts, monkeypatch, tmp_path):
    ts.register("p", result())

    def broken(title, entries):
        raise RuntimeError("writer failed")

    monkeypatch.setattr(sts, "create_html_reprt", broken)
    target = tmp_path / "out" / "r.html"
    with pytest.raises(RuntimeError, match="^writer failed$"):
        ts.export_report(str(target))
    assert not (tmp_path / "out").exists()


def test_exported_report_escapes_user_text(ts, tmp_path):
    hostile = "</script><b>x"
    ts.register("hostile", result(model=hostile, data=hostile, options=chart(title=hostile),
                                  table=pd.DataFrame({hostile: [1]})))
    path = tmp_path / "report.html"
    ts.export_report(str(path))
    html = path.read_text(encoding="utf-8")
    assert "<b>x" not in html
    assert "&lt;/script&gt;&lt;b&gt;x" in html
    assert html.count("<html") == 1


# ---------------------------------------------------------------- report page

def test_display_without_the_report_page_is_not_implemented(ts, monkeypatch):
    # neither the page nor a provider of it: a dashboard that is not installed
    monkeypatch.delitem(tarsic._toolkit.handed_down, "report page", raising=False)
    monkeypatch.delitem(tarsic._toolkit.handed_providers, "report page", raising=False)
    with pytest.raises(NotImplementedError, match=r"comes with the dashboard.*\(import tarsic.dashboard first\)"):
        ts.display_test_results(ts.experiment_name)


def test_the_dashboard_hands_its_report_page_to_the_suite():
    # a fresh interpreter: the suite's module alone loads no page; any part of the dashboard brings it
    code = (
        "import tarsic._toolkit as k\n"
        "from tarsic.testsuite.studio_test_suite import StudioTestSuite\n"
        "assert 'report page' not in k.handed_down\n"
        "import tarsic.dashboard.custom_widgets.table\n"
        "from tarsic.dashboard.report_layout import ReportLayout\n"
        "assert k.handed_down['report page'] is ReportLayout\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


@pytest.mark.parametrize("entry", [
    "from tarsic.testsuite.studio_test_suite import StudioTestSuite",
    "import tarsic\nStudioTestSuite = tarsic.TestSuite",
])
def test_display_reaches_the_page_whatever_was_imported(entry, mlflow_home):
    # a fresh interpreter with no part of the dashboard loaded: the page is loaded on first display
    code = (
        "import sys, ipywidgets\n"
        f"{entry}\n"
        "assert 'tarsic.dashboard' not in sys.modules\n"
        "page = StudioTestSuite('alone').display_test_results('alone')\n"
        "assert isinstance(page, ipywidgets.Widget), type(page)\n"
        "assert 'tarsic.dashboard.report_layout' in sys.modules\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr[-3000:]


def test_display_hands_the_names_to_the_page(ts, monkeypatch):
    shown = {}

    class Page:
        def __init__(self, ts, panel_height=800, overflow_y="scroll"):
            shown["ts"] = ts

        def show_panel(self, component_list):
            shown["list"] = component_list
            return "page"

    monkeypatch.setitem(tarsic._toolkit.handed_down, "report page", Page)
    for n in ["A", "B", "A"]:
        ts.register(n, result())
    assert ts.display_test_results(ts.experiment_name) == "page"
    assert shown["list"] == ["A", "B"] and shown["ts"].experiment_id == ts.experiment_id
    assert shown["ts"] is not ts
    wanted = ("B",)
    ts.display_test_results(ts.experiment_name, test_list=wanted)
    assert shown["list"] is wanted
    fresh = "never-" + uuid.uuid4().hex[:6]
    ts.display_test_results(fresh)
    assert shown["list"] == [] and fresh in set(StudioTestSuite.list()["Name"])


def test_description_is_kept_and_listed(ts):
    ts.register(name="described", test_result=result(), description="after the spring refit")
    listing = ts.list_registered_tests(name="described")
    assert listing.iloc[0]["Tags"]["description"] == "after the spring refit"


# ---------------------------------------------------------------- long runs of numbers

def _per_row_result(n=5000):
    rng = np.random.default_rng(0)
    value = {"interval": {"X": rng.normal(size=(n, 4)), "Width": rng.random(n).astype(np.float32),
                          "Covered": rng.random(n) < 0.9, "Codes": rng.integers(0, 9, n, dtype=np.int8)},
             "data_info": {"sample_idx1": list(range(0, n, 3)), "sample_idx2": [True, False] * n,
                           "mixed": [1] + [0.5] * n, "names": ["a"] * n, "ragged": [[1.0], [1.0, 2.0]] * n,
                           "holes": [1.0, None] * n, "short": [1.5, 2.5], "dataset1": "test"}}
    chart_rows = [[float(i), i * 0.5] for i in range(3000)]
    return result(value=value, options={"c": chart(series=[{"type": "line", "data": chart_rows}])},
                  inputs={"sample_idx": list(range(2000))})


def test_long_runs_of_numbers_are_stored_compactly_and_read_back_as_the_plain_record(ts):
    res = _per_row_result()
    ts.register("per-row", res)
    run_id = ts.list_registered_tests(name="per-row")["Id"][0]
    folder = os.path.join(get_mlflow_config()[2], str(ts.experiment_id), run_id, "artifacts")
    stored = open(os.path.join(folder, "per-row.json")).read()
    loaded = ts.load_registered_test("per-row")
    plain = json.loads(json.dumps({"value": res.value, "options": res.options, "inputs": res.inputs},
                                  cls=sts.NumpyEncoder))
    for field in ("value", "options", "inputs"):
        assert loaded[field] == plain[field], field
    # the same types come back: ints stay ints, booleans booleans, float32 as their doubles
    info = loaded["value"]["data_info"]
    assert type(info["sample_idx1"][1]) is int and type(info["sample_idx2"][0]) is bool
    assert type(loaded["value"]["interval"]["Codes"][0]) is int and type(info["mixed"][0]) is int
    assert loaded["value"]["interval"]["Width"][:3] == res.value["interval"]["Width"][:3].tolist()
    # still JSON, and far smaller than the numbers written out one by one
    json.loads(stored)
    assert len(stored) < 0.6 * len(json.dumps(plain))


def _run_folder(ts, name):
    run_id = ts.list_registered_tests(name=name)["Id"][0]
    return os.path.join(get_mlflow_config()[2], str(ts.experiment_id), run_id, "artifacts"), run_id


def _sidecars(folder):
    return sorted(f for f in os.listdir(folder) if f.endswith(".arrays"))


def test_per_row_figures_live_in_a_binary_sidecar_and_read_back_as_the_plain_record(ts):
    from tarsic.testsuite.utils.equity_metrics import RowPositions
    rng = np.random.default_rng(1)
    n = 20_000
    gaps = [[i / n, None if i % 7 == 0 else float(i)] for i in range(600)]   # a chart line with gaps
    value = {"X": rng.normal(size=(n, 3)), "Set": [[0], [1], [0, 1], []] * (n // 4),
             "rows": RowPositions(np.flatnonzero(rng.random(n) < 0.3)), "Covered": rng.random(n) < 0.9,
             "steps": np.repeat(np.arange(4.0), n // 4), "big": np.array([2**62, -2**62] * 600),
             "small": np.arange(10), "int_holes": [1, None] * 600, "mixed_rows": [[1, 2.5], [3]] * 600}
    res = result(value=value, options={"c": chart(series=[{"type": "line", "data": gaps}])})
    ts.register("sidecar", res)
    folder, _ = _run_folder(ts, "sidecar")
    side = _sidecars(folder)
    assert len(side) == 1 and side[0].startswith("sidecar.")
    plain = json.loads(json.dumps({"value": res.value, "options": res.options}, cls=sts.NumpyEncoder))
    loaded = ts.load_registered_test("sidecar")
    assert loaded["value"] == plain["value"] and loaded["options"] == plain["options"]
    assert type(loaded["value"]["rows"][0]) is int and loaded["options"]["c"]["series"][0]["data"][0][1] is None
    # the JSON holds what a person reads, the long number runs go beside it packed
    stored = json.load(open(os.path.join(folder, "sidecar.json")))
    blocks = {k for k, v in stored["value"].items() if isinstance(v, dict) and "__tarsic_array__" in v}
    assert blocks == {"X", "Set", "rows", "Covered", "steps", "big"}
    assert "__tarsic_array__" in stored["options"]["c"]["series"][0]["data"]
    assert os.path.getsize(os.path.join(folder, side[0])) < 0.5 * len(json.dumps(plain))


def test_records_written_before_the_sidecar_still_load(ts):
    import base64
    import zlib
    ts.register("old", result(value={"v": 0}))
    folder, _ = _run_folder(ts, "old")
    rows = np.arange(2000, dtype=np.int64)
    block = {"__tarsic_array__": "<i8", "shape": [2000],
             "data": base64.b64encode(zlib.compress(rows.tobytes())).decode("ascii")}
    record = json.load(open(os.path.join(folder, "old.json")))
    record["value"] = {"packed": block, "plain": [0.5] * 1500}
    with open(os.path.join(folder, "old.json"), "w") as f:
        json.dump(record, f)
    loaded = ts.load_registered_test("old")
    assert loaded["value"] == {"packed": rows.tolist(), "plain": [0.5] * 1500}


def test_a_record_written_again_into_its_run_replaces_its_sidecar_after_the_record(ts, monkeypatch):
    from tarsic.utils import mlflow as settings
    ts.register("again", result(value={"x": np.arange(3000.0)}))
    folder, run_id = _run_folder(ts, "again")
    first = _sidecars(folder)
    seen = []
    monkeypatch.setattr(settings, "_store_checkpoint", lambda point: seen.append((point, _sidecars(folder))))
    ts.register("again", result(value={"x": np.arange(3000.0) * 2}), run_id=run_id)
    # while the new record was written the old sidecar stayed; it goes only after
    assert all(first[0] in files for _, files in seen) and [p for p, _ in seen][-1] == "test record written"
    assert len(_sidecars(folder)) == 1 and _sidecars(folder) != first
    assert ts.load_registered_test("again")["value"]["x"][1] == 2.0


def test_a_record_whose_sidecar_is_gone_or_elsewhere_is_not_taken(ts):
    ts.register("lost", result(value={"x": np.arange(3000.0)}))
    folder, _ = _run_folder(ts, "lost")
    os.remove(os.path.join(folder, _sidecars(folder)[0]))
    with pytest.raises(Exception, match="no complete record"):
        ts.load_registered_test("lost")
    ts.register("moved", result(value={"x": np.arange(3000.0)}))
    folder, _ = _run_folder(ts, "moved")
    text = open(os.path.join(folder, "moved.json")).read()
    side = _sidecars(folder)[0]
    with open(os.path.join(folder, "moved.json"), "w") as f:
        f.write(text.replace('"%s"' % side, '"../../%s"' % side))
    with pytest.raises(ValueError, match="outside its own folder"):
        ts.load_registered_test("moved")


# ---------------------------------------------------------------- rows of a registered dataset

def _frame(shift=0.0, n=3000):
    rng = np.random.default_rng(0)
    frame = pd.DataFrame(rng.normal(size=(n, 3)), columns=["a", "b", "c"])
    frame["y"] = (frame["a"] + rng.normal(size=n) > 0).astype(int)
    frame["a"] += shift
    return frame


def _dataset(name, frame, experiment_name="default"):
    import tarsic
    ds = tarsic.DataSet(name=name, experiment_name=experiment_name)
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_task_type("Classification")
    ds.set_random_split(test_ratio=0.5, random_state=0)
    return ds


@pytest.fixture
def reliability_suite():
    """A suite on a fresh dataset name, with its reliability result (the judged rows' features inside)."""
    from tarsic.models import KvLogisticRegression
    name = "rows-" + uuid.uuid4().hex[:8]
    ds = _dataset(name, _frame())
    X, y, _ = ds.get_X_y_data("train")
    ts = StudioTestSuite(dataset=ds, model=KvLogisticRegression(name="lr").fit(X, y),
                         name="registry-" + uuid.uuid4().hex[:8])
    return ts, ds, ts.diagnose_reliability()


@pytest.mark.parametrize("registered, referenced", [
    ("as is", True),            # the store holds these rows: the record names them
    ("never", False),           # the numbers stay in the record
    ("other rows", False),      # the registered dataset of that name holds other numbers
])
def test_split_features_of_a_registered_dataset_are_stored_by_reference(reliability_suite, registered,
                                                                         referenced):
    ts, ds, res = reliability_suite
    if registered == "as is":
        ds.register()
    elif registered == "other rows":
        _dataset(ds.name, _frame(shift=1.0)).register()
    ts.register("rel", res)
    folder, _ = _run_folder(ts, "rel")
    stored = json.load(open(os.path.join(folder, "rel.json")))["value"]["interval"]["X"]
    assert ("__tarsic_dataset_rows__" in stored) == referenced
    if referenced:
        assert stored["__tarsic_dataset_rows__"] == ds.name and stored["split"] == "test"
        assert stored["columns"] == ["a", "b", "c"] and stored["shape"] == [1500, 3]
    side = sum(os.path.getsize(os.path.join(folder, f)) for f in _sidecars(folder))
    assert (side < 10_000) == referenced  # the features are most of the sidecar
    plain = json.loads(json.dumps(res.value, cls=sts.NumpyEncoder))
    assert ts.load_registered_test("rel")["value"] == plain


@pytest.mark.parametrize("change, message", [
    (lambda ds: _dataset(ds.name, _frame(shift=1.0)).register(override=True), "whose rows have changed since"),
    (lambda ds: ds.delete_registered_data(ds.name), "which is no longer registered"),
    (lambda ds: ds.register(override=True), None),  # registered again unchanged: still read back
])
def test_a_reference_naming_no_run_whose_rows_changed_or_went_says_so(reliability_suite, change, message):
    # a record written before references named their dataset run reads the dataset by its name
    ts, ds, res = reliability_suite
    ds.register()
    ts.register("rel", res)
    folder, _ = _run_folder(ts, "rel")
    path = os.path.join(folder, "rel.json")
    record = json.load(open(path))
    del record["value"]["interval"]["X"]["run"]
    json.dump(record, open(path, "w"))
    change(ds)
    if message is None:
        assert ts.load_registered_test("rel")["value"] == json.loads(json.dumps(res.value, cls=sts.NumpyEncoder))
        return
    with pytest.raises(ValueError, match="split 'test' of the registered dataset '%s'.*%s" % (ds.name, message)):
        ts.load_registered_test("rel")


def test_looking_for_registered_rows_makes_no_registry_where_there_is_none():
    import mlflow

    from tarsic.models import KvLogisticRegression
    registry = "rows-registry-" + uuid.uuid4().hex[:8]
    ds = _dataset("rows-" + uuid.uuid4().hex[:8], _frame(), experiment_name=registry)
    X, y, _ = ds.get_X_y_data("train")
    ts = StudioTestSuite(dataset=ds, model=KvLogisticRegression(name="lr").fit(X, y),
                         name="registry-" + uuid.uuid4().hex[:8])
    res = ts.diagnose_reliability()
    ts.register("rel", res)
    assert mlflow.tracking.MlflowClient().get_experiment_by_name(registry) is None
    assert ts.load_registered_test("rel")["value"] == json.loads(json.dumps(res.value, cls=sts.NumpyEncoder))


def _dataset_runs(name):
    import mlflow
    from tarsic.utils.constants import DATASET_REGISTRY_EXPERIMENT
    client = mlflow.tracking.MlflowClient()
    registry = client.get_experiment_by_name(DATASET_REGISTRY_EXPERIMENT).experiment_id
    return [r for r in client.search_runs([registry]) if r.data.tags.get("dataset_name") == name]


def test_a_record_reads_its_rows_from_its_dataset_run_after_the_dataset_is_replaced_and_deleted(reliability_suite):
    from tarsic.utils.constants import TARSIC_KEPT_FOR_RECORDS_TAG, TARSIC_SUPERSEDED_TAG
    ts, ds, res = reliability_suite
    plain = json.loads(json.dumps(res.value, cls=sts.NumpyEncoder))
    ds.register()
    ts.register("rel", res)
    folder, _ = _run_folder(ts, "rel")
    ref = json.load(open(os.path.join(folder, "rel.json")))["value"]["interval"]["X"]
    (first,) = _dataset_runs(ds.name)
    assert ref["run"] == first.info.run_id and first.data.tags[TARSIC_KEPT_FOR_RECORDS_TAG] == "True"

    other = _dataset(ds.name, _frame(shift=1.0))
    other.register(override=True)
    assert ts.load_registered_test("rel")["value"] == plain
    # users see only the new version, as before
    listed = ds.list_registered_data()
    assert list(listed["Name"]).count(ds.name) == 1
    loaded = _dataset(ds.name, _frame())
    loaded.load_registered_data(ds.name)
    np.testing.assert_array_equal(loaded.get_X_y_data("test")[0], other.get_X_y_data("test")[0])
    old = [r for r in _dataset_runs(ds.name) if r.info.run_id == first.info.run_id]
    assert old and old[0].data.tags[TARSIC_SUPERSEDED_TAG] == "True"

    ds.delete_registered_data(ds.name)
    assert ts.load_registered_test("rel")["value"] == plain
    assert ds.name not in list(ds.list_registered_data()["Name"])
    assert len(ds.list_registered_data(ds.name)) == 0
    with pytest.raises(ValueError, match="No registered dataset"):
        loaded.load_registered_data(ds.name)
    # the name is free again: registering it asks for no override
    ds.register()
    assert ts.load_registered_test("rel")["value"] == plain


@pytest.mark.parametrize("replace", [
    lambda ds: _dataset(ds.name, _frame(shift=1.0)).register(override=True),
    lambda ds: ds.delete_registered_data(ds.name),
])
def test_a_dataset_no_record_refers_to_is_still_removed_with_its_files(reliability_suite, replace):
    ts, ds, res = reliability_suite
    ts.register("rel", res)  # written before the dataset is registered: the numbers stay in the record
    ds.register()
    (first,) = _dataset_runs(ds.name)
    folder = os.path.join(get_mlflow_config()[2], first.info.experiment_id, first.info.run_id)
    assert os.path.isdir(folder)
    replace(ds)
    assert first.info.run_id not in [r.info.run_id for r in _dataset_runs(ds.name)]
    assert not os.path.exists(folder)
    assert ts.load_registered_test("rel")["value"] == json.loads(json.dumps(res.value, cls=sts.NumpyEncoder))


def test_a_reference_whose_run_is_gone_reads_the_dataset_registered_under_its_name(reliability_suite):
    # a store whose kept run was removed by hand: the same rows registered again still read back
    import mlflow
    ts, ds, res = reliability_suite
    ds.register()
    ts.register("rel", res)
    (first,) = _dataset_runs(ds.name)
    mlflow.tracking.MlflowClient().delete_run(first.info.run_id)
    ds.register()
    assert ts.load_registered_test("rel")["value"] == json.loads(json.dumps(res.value, cls=sts.NumpyEncoder))
