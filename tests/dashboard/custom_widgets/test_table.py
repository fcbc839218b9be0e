"""The table widgets and the registry page, driven by the messages the browser sends."""
import pytest

from tarsic.dashboard import custom_widgets
from tarsic.dashboard.custom_widgets import (RegistryWidget, TarsicRegisterDataTable, TarsicRegisteredDataTable,
                                             TarsicRegisteredTable, TarsicRegisterTable, TarsicRowSelectableTable,
                                             TarsicSimpleTable)

HOSTILE = "<img src=x onerror=alert(1)>"


@pytest.fixture(autouse=True)
def no_handler_errors(caplog):
    """The widget machinery logs a failing event instead of raising it: such a log fails the test."""
    yield
    assert "Exception in callback" not in caplog.text


def send(widget, event, data):
    """The comm message a template event sends: it reaches the widget's vue_<event> method."""
    widget._handle_msg({"content": {"data": {"method": "custom", "content": {"event": event, "data": data}}},
                        "buffers": []})


FIELDS = {
    TarsicSimpleTable: ["headers", "desserts", "dense", "style_"],
    TarsicRowSelectableTable: ["desserts", "headers", "selected_idx", "style_", "dense"],
    TarsicRegisterDataTable: ["items", "headers", "sort_metric", "sort_asc", "disable_btn", "row_order", "style_",
                              "dense"],
    TarsicRegisterTable: ["desserts", "headers", "item_to_edit", "disable_click", "expanded", "style_", "dense"],
    TarsicRegisteredTable: ["desserts", "headers", "item_to_edit", "expanded", "style_", "dense"],
    TarsicRegisteredDataTable: ["items", "headers", "item_to_edit", "expanded", "style_", "dense"],
    RegistryWidget: ["headers", "items", "title", "breadcrumbs"],
}


@pytest.mark.parametrize("cls", list(FIELDS), ids=lambda c: c.__name__)
def test_fields_are_synchronised_traits_and_templates_draw_text_nodes(cls):
    own = [n for n in cls.__dict__ if n in cls.class_trait_names() and n != "template"]
    assert own == FIELDS[cls]
    w = cls()
    state = w.get_state()
    for name in FIELDS[cls]:
        assert w.trait_metadata(name, "sync") is True and name in state
    assert "v-html" not in w.template and "{{" in w.template
    assert cls.__module__ == "tarsic.dashboard.custom_widgets.table"
    assert cls.__name__ in custom_widgets.__all__


@pytest.mark.parametrize("cls, kwargs, field, value", [
    (TarsicSimpleTable, {"disserts": [[1]]}, "desserts", [[1]]),
    (TarsicSimpleTable, {"header": ["a"]}, "headers", ["a"]),
    (TarsicRowSelectableTable, {"disserts": [[1]], "selected_idx": 0}, "desserts", [[1]]),
    (TarsicRegisterTable, {"style_": "width: 100%", "disserts": [], "header": ["Name"]}, "headers", ["Name"]),
    (TarsicRegisteredTable, {"disserts": [["m", 1]], "header": []}, "desserts", [["m", 1]]),
    (TarsicRegisterDataTable, {"items": [{"a": 1}], "header": [{"text": "a", "value": "a"}]}, "headers",
     [{"text": "a", "value": "a"}]),
    (TarsicRegisterDataTable, {"desserts": [{"a": 1}]}, "items", [{"a": 1}]),
    (TarsicRegisteredDataTable, {"disserts": [{"a": 1}]}, "items", [{"a": 1}]),
])
def test_keyword_aliases(cls, kwargs, field, value):
    assert getattr(cls(**kwargs), field) == value


def test_an_alias_beside_its_field_is_refused():
    with pytest.raises(TypeError, match="'disserts' and 'desserts'"):
        TarsicSimpleTable(desserts=[[1]], disserts=[[2]])
    with pytest.raises(TypeError, match="'header' and 'headers'"):
        TarsicRegisteredDataTable(headers=[], header=[])


def test_row_click_hands_the_position_to_the_last_handler():
    table = TarsicRowSelectableTable(desserts=[["a", 1], ["b", 2], ["c", 3]], headers=["f", "v"], selected_idx=0)
    send(table, "click_row", 1)  # no handler yet: nothing happens
    first, second = [], []
    table.on_click(first.append)
    table.on_click(second.append)
    for data in (2, 0, 3, -1, True, "1", None, 1.0):
        send(table, "click_row", data)
    assert first == [] and second == [2, 0]
    assert table.selected_idx == 0  # the handler moves the highlight, not the click
    table.selected_idx = 2
    assert table.get_state()["selected_idx"] == 2
    with pytest.raises(TypeError, match="'func'"):
        table.on_click("not callable")


ROWS = [{"index": 0, "MSE": 0.3}, {"index": 1, "MSE": 0.1}, {"index": 2, "MSE": None},
        {"index": 3, "MSE": 0.3}, {"index": 4, "MSE": float("nan")}, {"index": 5, "MSE": 0.2}]


@pytest.mark.parametrize("metric, larger_better, order", [
    ("MSE", False, [1, 5, 0, 3, 2, 4]),  # smaller first, ties kept in order, missing values last
    ("MSE", True, [0, 3, 5, 1, 2, 4]),
    ("", False, [0, 1, 2, 3, 4, 5]),
    (None, True, [0, 1, 2, 3, 4, 5]),
    ("absent", True, [0, 1, 2, 3, 4, 5]),
])
def test_leaderboard_rows_show_best_first(metric, larger_better, order):
    table = TarsicRegisterDataTable(items=ROWS, headers=[{"text": "MSE", "value": "MSE"}])
    table.sort_metric = metric
    table.sort_asc = larger_better
    assert table.row_order == order


def test_leaderboard_reorders_when_any_of_its_inputs_changes():
    table = TarsicRegisterDataTable(items=[{"m": "b"}, {"m": 2}, {"m": "a"}, {"m": 10}], sort_metric="m")
    assert table.row_order == [1, 3, 2, 0]  # numbers before texts
    table.sort_asc = True
    assert table.row_order == [3, 1, 0, 2]
    table.items = [{"m": 1}, {"m": 5}]
    assert table.row_order == [1, 0]


def test_register_click_hands_the_row_dict_and_honours_disable_btn():
    items = [{"index": 2, "AUC": 0.7}, {"index": 0, "AUC": 0.9}]
    table = TarsicRegisterDataTable(items=items, headers=[{"text": "index", "value": "index"},
                                                          {"text": "Register", "value": "register"}],
                                    sort_metric="AUC", sort_asc=True)
    assert table.row_order == [1, 0]
    got = []
    table.on_click(got.append)
    send(table, "register", 0)  # the position in items, whatever the display order
    assert got == [items[0]] and got[0] is table.items[0]
    table.disable_btn = True
    send(table, "register", 1)
    assert len(got) == 1
    table.disable_btn = False
    send(table, "register", 5)
    assert len(got) == 1


def test_rebuilt_handlers_replace_each_other_so_one_click_registers_once():
    """A panel that binds a fresh register handler at every build."""
    table = TarsicRegisterDataTable(style_="width: 100%", items=[{"index": 0}], headers=[])
    registered = []
    for build in ("first", "second"):
        table.on_click(lambda row, build=build: registered.append((build, row["index"])))
    send(table, "register", 0)
    assert registered == [("second", 0)]


PARAMS = {"m1": {"desserts": [["max_depth", "2"]], "headers": ["Parameter", "Value"]},
          HOSTILE: {"desserts": [["alpha", "0.1"]], "headers": ["Parameter", "Value"]}}


@pytest.mark.parametrize("cls", [TarsicRegisterTable, TarsicRegisteredTable], ids=lambda c: c.__name__)
def test_list_tables_hand_the_row_cells_and_show_parameter_tables(cls):
    rows = [["m1", 0.5], [HOSTILE, 0.7], ["m3", 0.1]]
    table = cls(style_="width: 100%", disserts=rows, header=["Name", "Score"], item_to_edit=PARAMS)
    got = []
    table.on_click(got.append)
    send(table, "action", 1)
    assert got == [[HOSTILE, 0.7]]
    send(table, "view_param", 0)
    assert table.expanded == "m1"
    send(table, "view_param", 1)
    assert table.expanded == HOSTILE
    send(table, "view_param", 1)
    assert table.expanded == ""
    send(table, "view_param", 2)  # no parameter table for m3
    assert table.expanded == ""
    assert "item_to_edit[expanded].desserts" in table.template
    assert ("Register" in table.template) == (cls is TarsicRegisterTable)
    assert ("Delete" in table.template) == (cls is TarsicRegisteredTable)


def test_disable_click_switches_the_register_action_off():
    table = TarsicRegisterTable(disserts=[["m1", 0.5]], header=["Name", "Score"])
    got = []
    table.on_click(got.append)
    table.disable_click = True
    send(table, "action", 0)
    table.disable_click = False
    send(table, "action", 0)
    assert got == [["m1", 0.5]]


def test_registered_data_table_deletes_by_row_dict_and_files_parameters_under_the_first_column():
    items = [{"Model": "m1", "test AUC": 0.8}, {"Model": HOSTILE, "test AUC": 0.6}]
    table = TarsicRegisteredDataTable(style_="width: 100%")
    table.items = items
    table.headers = [{"text": "Model", "value": "Model"}, {"text": "test AUC", "value": "test AUC"},
                     {"text": "Parameter", "value": "param"}, {"text": "Delete", "value": "delete"}]
    table.item_to_edit = PARAMS
    deleted = []
    table.on_click(lambda data: deleted.append(data["Model"]))
    send(table, "action", 1)
    assert deleted == [HOSTILE]
    send(table, "view_param", 1)
    assert table.expanded == HOSTILE
    send(table, "view_param", 0)
    assert table.expanded == "m1"


def registry_page():
    page = RegistryWidget()
    page.headers = [{"text": "Name", "value": "name", "align": "start", "sortable": False}] + [
        {"text": t, "value": t.lower()} for t in ("View_Detail", "View_Processing", "View_Model", "View_Testsuite",
                                                  "Delete")]
    page.items = [{"name": "e1", "id": "1"},
                  {"name": HOSTILE, "id": "2", "disable_detail": True, "disable_processing": True,
                   "disable_model": True, "disable_testsuite": True, "disable_delete": True},
                  {"name": "e3", "id": "3", "disable_model": False, "disable_delete": True}]
    page.title = HOSTILE
    page.breadcrumbs = [{"text": "All", "disabled": False, "href": "all"},
                        {"text": "e1", "disabled": False, "href": "e1"},
                        {"text": "Models", "disabled": True, "href": "Models"}]
    calls = []
    for name in ("go_back", "view_detail_item", "view_processing_item", "view_model_item", "view_testsuite_item",
                 "delete_item"):
        setattr(page, "handle_" + name, lambda arg, name=name: calls.append((name, arg)))
    return page, calls


ACTIONS = ["view_detail", "view_processing", "view_model", "view_testsuite", "delete"]


@pytest.mark.parametrize("action", ACTIONS)
def test_registry_actions_reach_their_handler_unless_the_row_switches_them_off(action):
    page, calls = registry_page()
    for row in (0, 1, 2):
        send(page, "item_action", {"action": action, "row": row})
    expected = [(action + "_item", page.items[0])]
    if action != "delete":
        expected.append((action + "_item", page.items[2]))
    assert calls == expected and calls[0][1] is page.items[0]


def test_registry_ignores_actions_the_page_does_not_show_and_unknown_messages():
    page, calls = registry_page()
    page.headers = [{"text": "Name", "value": "name"}, {"text": "Delete", "value": "delete"}]
    for data in ({"action": "view_model", "row": 0}, {"action": "name", "row": 0}, {"action": "delete", "row": 9},
                 {"action": "delete", "row": "0"}, {"row": 0}, None, "delete"):
        send(page, "item_action", data)
    assert calls == []


def test_breadcrumbs_go_back_by_text_unless_disabled():
    page, calls = registry_page()
    for position in (2, 1, 0, 3, None):
        send(page, "go_back", position)
    assert calls == [("go_back", "e1"), ("go_back", "All")]


def test_a_handler_the_page_did_not_set_fails_in_the_kernel_log(caplog):
    page = RegistryWidget(breadcrumbs=[{"text": "All", "disabled": False, "href": "all"}])
    assert RegistryWidget.handle_go_back is None and page.handle_delete_item is None
    send(page, "go_back", 0)
    assert "'NoneType' object is not callable" in caplog.text
    caplog.clear()

