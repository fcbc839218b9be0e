// The panel toolkit: what every dashboard panel shares, so that no panel keeps
// its own copy. Widgets, the alert poster, drawing into an output area as a
// `with out:` block does (output_area.hpp), the name check, the registered
// name of a loaded model and the figure sizes.
#pragma once

#include <tarsic_tk/store.hpp>
#include <tarsic_tk/toolkit.hpp>

#include "output_area.hpp"

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>

namespace tarsic_panels {

namespace py = pybind11;

// ---- lists and widgets ----------------------------------------------------

// A new list holding the items of `seq`. py::list(x) of a list is that same
// list: a widget trait edited through it and assigned back is unchanged in the
// trait's eyes, and the browser never hears of it.
inline py::list copy_list(py::handle seq) { return py::module_::import("builtins").attr("list")(seq); }

// A list of the given items, in order.
template <class... Items>
py::list list_of(Items&&... items) {
  py::list out;
  (out.append(std::forward<Items>(items)), ...);
  return out;
}

// The ipyvuetify widget class of that name ("Alert", "Row", ...).
inline py::object vue(const char* widget) { return tarsic::tk::import("ipyvuetify").attr(widget); }

// The current value of a settings row of the panel's settings table.
inline py::object setting(py::handle panel, const char* tab, const char* key) {
  return panel.attr("param_dict")[tab][key]["output"];
}

// A tab of the panel's `switch_dict`: its name on the tab, the function that
// builds its area on first showing, the one that draws it (None for none) and
// its icon; no area and no result yet.
inline py::dict tab_entry(const char* display_name, py::object panel_func, py::object update_func, const char* icon) {
  py::dict e;
  e["display_name"] = display_name;
  e["panel_func"] = std::move(panel_func);
  e["update_func"] = std::move(update_func);
  e["icon"] = icon;
  e["output_area"] = py::list();
  e["latest_result"] = py::none();
  return e;
}

// ---- alerts ---------------------------------------------------------------

// A dismissible alert; `type` is Vuetify's ("error", "warning", "success", "info").
inline py::object alert(const std::string& text, const char* type = "error", const char* cls = "my-0") {
  return vue("Alert")(py::arg("class_") = cls, py::arg("children") = list_of(py::str(text)), py::arg("type") = type,
                      py::arg("dense") = true, py::arg("dismissible") = true);
}

// Adds `widget` to the children of `slot`, always as a new list, so the change
// reaches the browser.
inline void post_to(py::handle slot, py::handle widget) {
  py::list kids = copy_list(slot.attr("children"));
  kids.append(widget);
  slot.attr("children") = kids;
}

// Posts an alert (or any notice widget) in the panel's top bar, its message slot.
inline void post(py::handle panel, py::handle widget) { post_to(panel.attr("message_slot"), widget); }
inline void post_alert(py::handle panel, const std::string& text, const char* type = "error") {
  post(panel, alert(text, type));
}

// Loading errors in the panel's error area, in place of a redrawing.
inline void show_errors(py::handle panel, py::handle errors) {
  panel.attr("whole_panel").attr("children")[py::int_(1)].attr("children")[py::int_(0)].attr("children") =
      copy_list(errors);
}

// ---- names ----------------------------------------------------------------

// Why a name typed into a panel can not be used, "" when it can: the store's
// own rule for names users give, with its texts. `what` reads like the field
// ("model name", "dataset name").
inline std::string name_problem(const std::string& name, const char* what) {
  return tarsic::tk::store::typed_name_problem(name, what);
}

// The zoo names a loaded model "<registered name>-<version>": every "-" piece
// but the last ("credit-xgb-3" gives "credit-xgb"; a name without "-" gives "").
inline std::string without_version(const std::string& loaded_name) {
  std::size_t cut = loaded_name.rfind('-');
  return cut == std::string::npos ? std::string() : loaded_name.substr(0, cut);
}
inline py::str registered_name(py::handle loaded_name) {
  return py::str(without_version(py::str(loaded_name).cast<std::string>()));
}
// Gives a loaded model its registered name back.
inline void strip_version(py::handle model) { model.attr("name") = registered_name(model.attr("name")); }

// ---- figure sizes ---------------------------------------------------------

// A chart's size in a card `cols` cards wide and `rows` high. The width is
// asked first, then the height, in separate statements: arguments of one call
// run in an order C++ leaves open.
struct FigureSize {
  py::object width, height;
  py::dict dict() const {
    py::dict d;
    d["width"] = width;
    d["height"] = height;
    return d;
  }
  py::tuple pair() const { return py::make_tuple(width, height); }
};
inline FigureSize figure_size(py::handle panel, int cols = 1, int rows = 1, py::object ratio = py::none()) {
  FigureSize size;
  size.width = panel.attr("flex_width")(py::arg("cols") = cols);
  size.height = panel.attr("flex_height")(py::arg("cols") = cols, py::arg("rows") = rows, py::arg("ratio") = ratio);
  return size;
}

// ---- handlers -------------------------------------------------------------

// A change handler (widget, event, data) over the panel, to be closed over it with tk::closure.
inline py::object change_handler(const char* module, const std::string& qualname,
                                 std::function<void(py::handle, py::object)> body) {
  namespace tk = tarsic::tk;
  std::string name = qualname.substr(qualname.rfind('.') + 1);
  py::object f = tk::function(name, {tk::arg("panel"), tk::arg("widget"), tk::arg("event"), tk::arg("data")},
                              [body](tk::Call& k) {
                                body(k["panel"], k["data"]);
                                return py::object(py::none());
                              });
  tk::place(f, module, qualname);
  return f;
}

// Each handler closed over the panel, kept under its name and connected, in the given
// order, to the "change" event of the panel's widget named beside it.
struct Connection {
  const char* widget;
  const char* name;
  py::object handler;
};
inline void connect_handlers(py::handle panel, std::initializer_list<Connection> connections) {
  py::tuple me = py::make_tuple(panel);
  for (const Connection& c : connections) {
    panel.attr(c.name) = tarsic::tk::closure(c.handler, me);
    panel.attr(c.widget).attr("on_event")("change", panel.attr(c.name));
  }
}

// The text the panels tell model kinds apart by.
inline std::string class_name(py::handle obj) {
  return py::str(obj.attr("__class__").attr("__name__"));
}

}  // namespace tarsic_panels
