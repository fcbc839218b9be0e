// What the data summary, processing and exploration panels share: their
// constructor's parameters and the base call it starts with, and the rule
// that every error of a handler reaches the person in the panel.
#pragma once

#include <tarsic_tk/toolkit.hpp>

#include "panel_support.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace tarsic_data_panels {

namespace py = pybind11;
namespace tk = tarsic::tk;

// experiment, data_select_disable (a flag, any value taken) and param_dict
// (exactly a dict or None, refused before the base is built).
inline std::vector<tk::Param> constructor_params() {
  return {tk::arg("experiment"), tk::arg("data_select_disable", false).annot(tk::lookup("builtins.bool")),
          tk::arg("param_dict", py::none()).typed(tk::Type::Dict)};
}

// The panel base's constructor with the three arguments by keyword.
inline void init_base(py::handle base, tk::Call& k) {
  base.attr("__init__")(k.self(), py::arg("experiment") = k["experiment"],
                        py::arg("data_select_disable") = k["data_select_disable"],
                        py::arg("param_dict") = k["param_dict"]);
}

// ------------------------------------------------------------ errors in the panel

using tarsic_panels::checks::error_text;

// Runs a handler's body; an error is shown in the panel's message area (one
// alert for the panel's handlers, withdrawn when one runs through) and
// absorbed, never left to the widget layer's log. Before the panel is shown
// there is no area: the error then goes on. True when the body ran through.
template <class F>
bool guarded(py::handle panel, F&& body) {
  namespace checks = tarsic_panels::checks;
  py::object slot = py::getattr(panel, "message_slot", py::none());
  try {
    body();
  } catch (...) {
    py::error_already_set e = tarsic_panels::current_error();
    if (slot.is_none() || !e.matches(PyExc_Exception)) throw e;
    checks::post(panel, slot, "handler", error_text(e));
    return false;
  }
  checks::withdraw(panel, slot, "handler");
  return true;
}

// Records a column's new type, then runs `redraw` (what the panel shows of
// it). A type the column's values cannot take (text as numerical) fails in
// the redraw: the old type is put back, and the error names the column and why.
template <class F>
void change_feature_type(py::handle ds, py::handle feature, py::handle type, F&& redraw) {
  py::list names = py::list(ds.attr("all_feature_names"));
  py::list types = py::list(ds.attr("all_feature_types"));
  py::object before = py::none();
  for (std::size_t i = 0; i < names.size() && i < types.size(); ++i)
    if (py::object(names[i]).equal(feature)) before = types[i];
  ds.attr("set_feature_type")(feature, type);
  try {
    redraw();
  } catch (...) {
    py::error_already_set e = tarsic_panels::current_error();
    std::string why = error_text(e);
    if (before.is_none()) throw e;
    ds.attr("set_feature_type")(feature, before);
    redraw();
    tk::raise(py::handle(PyExc_ValueError), "Column '" + std::string(py::str(feature)) + "' cannot be " +
                                                std::string(py::str(type)) + ": " + why + ".");
  }
}

// The base's change handler of a setting widget, for the panel class in
// place of the base's: an error of the redraw that follows is shown too.
inline py::object setting_change(const char* module, const std::string& qualname) {
  py::object f = tk::function(
      "_on_setting_change",
      {tk::arg("panel"), tk::arg("tab"), tk::arg("key"), tk::arg("widget"), tk::arg("event"), tk::arg("data")},
      [](tk::Call& k) {
        py::object panel = k["panel"];
        guarded(panel, [&] {
          tk::lookup("tarsic.dashboard.panels.base.BasePanel")
              .attr("_on_setting_change")(panel, k["tab"], k["key"], k["widget"], k["event"], k["data"]);
        });
        return py::object(py::none());
      });
  tk::place(f, module, qualname);
  return f;
}

}  // namespace tarsic_data_panels
