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

// The message of an error as a person reads it: its text without the type,
// and of a text of many lines (a library's report) the last line that says something.
inline std::string error_text(py::error_already_set& e) {
  std::string all = py::str(e.value());
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at <= all.size()) {
    std::size_t end = all.find('\n', at);
    if (end == std::string::npos) end = all.size();
    std::string line = all.substr(at, end - at);
    if (line.find_first_not_of(" \t\r") != std::string::npos) lines.push_back(line);
    at = end + 1;
  }
  if (lines.empty()) return py::str(e.type().attr("__name__"));
  std::string last = lines.back();
  std::size_t lead = last.find_first_not_of(" \t");
  return last.substr(lead);
}

// One error alert in the panel's message area, in place of what it showed.
// Before the panel is shown there is no area: the message then leaves as a ValueError.
inline void show_alert(py::handle panel, const std::string& message) {
  py::object slot = py::getattr(panel, "message_slot", py::none());
  if (slot.is_none()) tk::raise(py::handle(PyExc_ValueError), message);
  slot.attr("children") = py::list();
  tarsic_panels::post_alert(panel, message);
}

inline void clear_alert(py::handle panel) {
  py::object slot = py::getattr(panel, "message_slot", py::none());
  if (!slot.is_none() && py::len(slot.attr("children")) > 0) slot.attr("children") = py::list();
}

// Runs a handler's body; an error is shown in the panel's message area and
// absorbed, never left to the widget layer's log. True when the body ran through.
template <class F>
bool guarded(py::handle panel, F&& body) {
  clear_alert(panel);
  try {
    body();
    return true;
  } catch (...) {
    py::error_already_set e = tarsic_panels::current_error();
    show_alert(panel, error_text(e));
  }
  return false;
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

// How a number is written in a message: 100, not 100.0.
inline std::string number_text(py::handle v) {
  double d = tk::to_float(v);
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15) return std::to_string(static_cast<long long>(d));
  return py::str(py::repr(py::float_(d)));
}

// What is wrong with the text typed into a number setting, empty when it is
// good: a count is a whole number from its least (at least 1: a count of
// nothing draws nothing) to its table's maximum; a proportion above 0 and at
// most its maximum. The message names the field as its label reads.
inline std::string number_problem(py::dict row, py::handle value, long long least = 1) {
  py::object b = tk::import("builtins");
  py::object type = row["type"];
  if (py::isinstance<py::str>(type)) type = b.attr(type);
  bool count = type.is(b.attr("int")), share = type.is(b.attr("float"));
  py::object info = row.attr("get")("info");
  if ((!count && !share) || !py::isinstance<py::dict>(info) || !py::dict(info).contains("min")) return {};
  py::dict range = info;
  std::string label = py::str(row.attr("get")("label", "The value"));
  std::string typed = value.is_none() ? std::string() : std::string(py::str(value));
  double lo = tk::to_float(range["min"]), hi = tk::to_float(range["max"]);
  std::string wanted;
  if (count) {
    lo = std::max(lo, static_cast<double>(least));
    wanted = label + " must be a whole number from " + number_text(py::float_(lo)) + " to " +
             number_text(range["max"]) + ", got '" + typed + "'.";
  } else {
    wanted = label + " must be a number above " + number_text(range["min"]) + " and at most " +
             number_text(range["max"]) + ", got '" + typed + "'.";
  }
  double d;
  try {
    d = b.attr("float")(py::str(typed)).cast<double>();
  } catch (py::error_already_set&) {
    return wanted;
  }
  if (!std::isfinite(d) || d > hi) return wanted;
  if (count && (d != std::floor(d) || d < lo)) return wanted;
  if (share && d <= lo) return wanted;
  return {};
}

// The change handler of a setting widget, for the panel class in place of
// the base's: a number that is out of its range or does not parse is shown
// as an alert and not taken (the setting and the chart stay as they were);
// an error of the redraw that follows is shown too. `least` gives the least
// value of a count setting by key (default 1).
inline py::object setting_change(const char* module, const std::string& qualname,
                                 std::function<long long(const std::string&)> least) {
  py::object f = tk::function(
      "_on_setting_change",
      {tk::arg("panel"), tk::arg("tab"), tk::arg("key"), tk::arg("widget"), tk::arg("event"), tk::arg("data")},
      [least](tk::Call& k) {
        py::object panel = k["panel"];
        py::dict row = panel.attr("param_dict")[k["tab"]][k["key"]];
        std::string wrong = number_problem(row, k["data"], least(py::str(k["key"])));
        if (!wrong.empty()) {
          show_alert(panel, wrong);
          return py::object(py::none());
        }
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
