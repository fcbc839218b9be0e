// What the panels built on the panel base share: drawing into an output area
// as a `with out:` block does, and the registered name of a loaded model.
#pragma once

#include <tarsic_tk/toolkit.hpp>

#include "output_area.hpp"

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>

namespace tarsic_panels {

namespace py = pybind11;

// The zoo names a loaded model "<registered name>-<version>".
inline py::str registered_name(py::handle loaded_name) {
  std::string n = py::str(loaded_name);
  std::size_t cut = n.rfind('-');
  return py::str(cut == std::string::npos ? std::string() : n.substr(0, cut));
}

// A list of the given items, in order.
template <class... Items>
py::list list_of(Items&&... items) {
  py::list out;
  (out.append(std::forward<Items>(items)), ...);
  return out;
}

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

// Loading errors in the panel's error area, in place of a redrawing.
inline void show_errors(py::handle panel, py::handle errors) {
  panel.attr("whole_panel").attr("children")[py::int_(1)].attr("children")[py::int_(0)].attr("children") = errors;
}

// The text the panels tell model kinds apart by.
inline std::string class_name(py::handle obj) {
  return py::str(obj.attr("__class__").attr("__name__"));
}

}  // namespace tarsic_panels
