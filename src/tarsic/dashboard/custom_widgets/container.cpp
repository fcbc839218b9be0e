// A ready-made panel frame: a drawer with a logo, a title, a dataset select and
// a menu, beside a content area holding one child widget.
#include <tarsic_tk/widgets.hpp>

namespace py = pybind11;
namespace tk = tarsic::tk;

namespace {

// The drawer's 21% width and the content's 21% left margin belong together: changing one alone
// makes them overlap or leaves a gap. The child widgets are mounted only once their traits are
// set, and the menu block is left out while `menus` is empty. Each menu entry needs an `icon` and
// a `text`.
const char* kFrame = R"tpl(<template>
  <v-card :height="navigator_height" style="margin: 0px 1px 1px 1px;" class="m-1" color="#F4F4F4">
    <v-navigation-drawer absolute permanent left width="21%">
      <template v-slot:prepend>
        <v-list-item>
          <v-list-item-avatar><jupyter-widget v-if="logo_widget" :widget="logo_widget"></jupyter-widget></v-list-item-avatar>
          <v-list-item-title>{{ title }}</v-list-item-title>
        </v-list-item>
      </template>
      <v-divider></v-divider>
      <v-container v-if="show_dataset_selection" class="pb-0">
        <v-subheader class="pl-0" style="height: 30px;">Dataset</v-subheader>
        <v-select label="Select Dataset" :items="datasets" v-model="selected_dataset" outlined dense class="m-0"
          :disabled="disable_dataset_selection" @change="select_dataset(selected_dataset)"></v-select>
      </v-container>
      <template v-if="menus.length > 0">
        <v-divider></v-divider>
        <v-list dense>
          <v-list-item-group v-model="active_menu" color="primary" active-class="">
            <v-list-item v-for="(menu, idx) in menus" :key="idx" link @click="click_menu(idx)">
              <v-list-item-icon><v-icon>{{ menu.icon }}</v-icon></v-list-item-icon>
              <v-list-item-content><v-list-item-title>{{ menu.text }}</v-list-item-title></v-list-item-content>
            </v-list-item>
          </v-list-item-group>
        </v-list>
      </template>
      <template v-if="settings.length > 0">
        <v-divider></v-divider>
        <v-list dense>
          <v-list-item link>
            <v-list-item-icon><v-icon>mdi-check</v-icon></v-list-item-icon>
            <v-list-item-content><v-list-item-title>title</v-list-item-title></v-list-item-content>
          </v-list-item>
        </v-list>
      </template>
    </v-navigation-drawer>
    <div :style="{height: navigator_height, 'margin-left': '21%', 'overflow-y': 'scroll', padding: '5px'}">
      <jupyter-widget v-if="right_widget" :widget="right_widget"></jupyter-widget>
    </div>
  </v-card>
</template>)tpl";

}  // namespace

PYBIND11_MODULE(container, m) {
  m.doc() = "The panel frame widget.";
  using tk::trait;
  // The trait names here are the ones the template binds, so renaming one means editing kFrame as
  // well. Both children start unset, which the template's v-if conditions allow for.
  tk::TemplateWidget w(
      m, "PanelContainerWidget", kFrame,
      {trait("title", "Unicode", py::str("Panel"), true), trait("menus", "List", py::list()),
       trait("settings", "List", py::list()), trait("active_menu", "Int", py::int_(0), true),
       trait("navigator_height", "Unicode", py::str("600px"), true),
       trait("show_dataset_selection", "Bool", py::bool_(true), true), trait("datasets", "List", py::list()),
       trait("selected_dataset", "Unicode", py::none(), true),
       trait("disable_dataset_selection", "Bool", py::bool_(false), true), tk::child("right_widget"),
       tk::child("logo_widget")});
  // These two names are the strings the handlers below pass to call_owner; they have to match
  // letter for letter.
  w.callbacks({"handle_select_dataset_func", "handle_switch_tab"});
  w.cls().doc("A panel frame: a drawer with a dataset select and a menu, beside a content area.");
  // Reached from the select's change event as select_dataset(selected_dataset). The handler keeps
  // nothing itself: the choice is already bound to selected_dataset, and the owner's result is
  // handed back.
  w.cls().def("vue_select_dataset", {tk::arg("dataset", py::none())}, [](tk::Call& c) {
    return tk::call_owner(c.self(), "handle_select_dataset_func", py::make_tuple(c["dataset"]));
  });
  // The index is the v-for position, counted from 0: a click on the second entry of `menus` passes
  // 1. It goes to the owner as it came, so the owner must read it against the same order of
  // `menus`.
  w.cls().def("vue_click_menu", {tk::arg("menu_idx")}, [](tk::Call& c) {
    return tk::call_owner(c.self(), "handle_switch_tab", py::make_tuple(c["menu_idx"]));
  });
  w.finish();
}
