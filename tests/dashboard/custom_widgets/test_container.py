import pytest

from tarsic.dashboard.custom_widgets import PanelContainerWidget


def test_traits_and_defaults():
    cls = PanelContainerWidget
    assert [n for n in cls.__dict__ if n in cls.class_trait_names() and n != "template"] == [
        "title", "menus", "settings", "active_menu", "navigator_height", "show_dataset_selection", "datasets",
        "selected_dataset", "disable_dataset_selection", "right_widget", "logo_widget"]
    w = cls()
    assert (w.title, w.active_menu, w.navigator_height, w.show_dataset_selection, w.selected_dataset) == (
        "Panel", 0, "600px", True, None)
    assert w.trait_metadata("right_widget", "from_json") is not None
    assert cls.handle_switch_tab is None and cls.handle_select_dataset_func is None


def test_events_call_the_owner_and_change_no_trait():
    w = PanelContainerWidget(menus=[{"icon": "mdi-a", "text": "A"}] * 3, selected_dataset="d1")
    got = []
    w.handle_switch_tab = lambda i: got.append(("tab", i))
    w.handle_select_dataset_func = lambda d: got.append(("data", d))
    w.vue_click_menu(2)
    w.vue_click_menu(2)
    w.vue_select_dataset("d2")
    w.vue_select_dataset()
    assert got == [("tab", 2), ("tab", 2), ("data", "d2"), ("data", None)]
    assert (w.active_menu, w.selected_dataset) == (0, "d1")
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'menu_idx'"):
        w.vue_click_menu()


def test_unset_callback_fails_as_not_callable():
    with pytest.raises(TypeError, match="not callable"):
        PanelContainerWidget().vue_click_menu(0)


def test_template_has_the_fixed_settings_item_and_text_nodes():
    t = PanelContainerWidget().template
    assert "mdi-check" in t and ">title<" in t and "{{ menu.text }}" in t and "v-html" not in t
