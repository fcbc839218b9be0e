// What the model test and model comparison panels share: the names their
// modules bind at import (looked up at call time, so a test can replace them),
// settings read in exact decimals, registered model names, the settings rows
// that follow the dataset, drawing inside an output area, and the loading
// message a tab shows instead of running.
#pragma once

#include <tarsic_tk/toolkit.hpp>

#include <functional>
#include <string>
#include <vector>

namespace tarsic_panels {

namespace py = pybind11;
namespace tk = tarsic::tk;

// The names of a panel module, bound at import in this order.
inline void bind_panel_names(py::module_ m, bool check_panel) {
  m.attr("v") = tk::import("ipyvuetify");
  m.attr("widgets") = tk::import("ipywidgets");
  if (!check_panel) m.attr("clear_output") = tk::lookup("IPython.display.clear_output");
  m.attr("Decimal") = tk::lookup("decimal.Decimal");
  if (check_panel) {
    m.attr("clear_output") = tk::lookup("IPython.display.clear_output");
    m.attr("time") = tk::import("time");
    m.attr("np") = tk::import("numpy");
    m.attr("copy") = tk::import("copy");
  }
  m.attr("Optional") = tk::lookup("typing.Optional");
  m.attr("mc") = tk::import("vistrel");
  m.attr("BasePanel") = tk::lookup("tarsic.dashboard.panels.base.BasePanel");
  m.attr("register_btn_popup") = tk::lookup("tarsic.dashboard.panels.component.register_btn_popup");
  m.attr("custom_widgets_container") = tk::lookup("tarsic.dashboard.panels.component.custom_widgets_container");
  if (check_panel) {
    m.attr("DriftGauge") = tk::lookup("tarsic.dashboard.utils.drift_gauge.DriftGauge");
    m.attr("TarsicSimpleTable") = tk::lookup("tarsic.dashboard.custom_widgets.TarsicSimpleTable");
  }
  m.attr("REGRESSION_METRICS") = tk::lookup("tarsic.utils.constants.REGRESSION_METRICS");
  m.attr("CLASSIFICATION_METRICS") = tk::lookup("tarsic.utils.constants.CLASSIFICATION_METRICS");
  m.attr("TestSuite") = tk::lookup("tarsic.testsuite.studio_test_suite.StudioTestSuite");
}

// A name of the panel module, as it is bound now.
class Names {
 public:
  explicit Names(const char* module) : module_(module) {}
  py::object operator()(const char* name) const { return tk::import(module_).attr(name); }

  // The text of a setting (the text itself, a number's shortest form) read as an exact decimal.
  py::object decimal(py::handle value) const {
    py::object text = py::isinstance<py::str>(value) ? py::reinterpret_borrow<py::object>(value)
                                                      : py::object(py::repr(py::float_(tk::to_float(value))));
    return (*this)("Decimal")(text);
  }
  // 1 − coverage, worked out in decimals: a coverage of 0.9 gives the double 0.1.
  py::float_ complement(py::handle coverage) const {
    return py::float_(decimal(coverage).attr("__rsub__")(py::int_(1)));
  }
  // The four noise levels n, 2n, 3n and 4n, each worked out in decimals.
  py::tuple four_levels(py::handle level) const {
    py::object d = decimal(level);
    py::tuple out(4);
    for (int k = 1; k <= 4; ++k) out[k - 1] = py::float_(d.attr("__mul__")(py::int_(k)));
    return out;
  }
  // The metric list of a task type: only "Classification" is a classification.
  py::object metrics(py::handle task_type) const {
    return (*this)(is_classification(task_type) ? "CLASSIFICATION_METRICS" : "REGRESSION_METRICS");
  }
  static bool is_classification(py::handle task_type) {
    return py::isinstance<py::str>(task_type) && task_type.cast<std::string>() == "Classification";
  }

 private:
  const char* module_;
};

// What the default settings table is built from: the dataset the panel starts on, when it
// holds data (a processed dataset may differ from the experiment's own in task and
// features), else the experiment's dataset information.
inline py::object settings_source(py::handle panel) {
  py::object ds = panel.attr("ds");
  if (py::getattr(ds, "data", py::none()).is_none()) return panel.attr("experiment").attr("get_dataset_info")();
  py::dict info;
  info["task_type"] = ds.attr("task_type");
  info["feature_names"] = py::list(ds.attr("feature_names"));
  info["target_name"] = ds.attr("target_feature_name");
  return info;
}

// A loaded registered model is named "<name>-<version>": give it its registered name back
// (hyphens inside the name survive).
inline void strip_version(py::handle model) {
  std::string name = py::str(model.attr("name"));
  std::size_t cut = name.rfind('-');
  model.attr("name") = py::str(cut == std::string::npos ? std::string() : name.substr(0, cut));
}

// A settings row of the table; the table must hold it.
inline py::object row(py::handle panel, const char* tab, const char* key) {
  return panel.attr("param_dict")[tab][key];
}
inline py::object setting(py::handle panel, const char* tab, const char* key) {
  return row(panel, tab, key)["output"];
}

// A row offering new choices: its default, and its current value when the new
// choices no longer hold it (a feature or metric of the previous dataset).
inline void offer(py::handle panel, const char* tab, const char* key, py::object choices, py::object def) {
  py::dict r = row(panel, tab, key);
  r["info"] = choices;
  r["default"] = def;
  if (r.contains("output") && !choices.contains(r["output"])) PyDict_DelItemString(r.ptr(), "output");
}

// The settings rows that follow the dataset, rewritten from the panel's `ds`; then the
// current values and every tab's setting widgets.
inline void follow_dataset(py::handle panel, const Names& names, bool residual_row) {
  py::object ds = panel.attr("ds");
  py::object task = ds.attr("task_type");
  py::object metrics = names.metrics(task);
  py::object first = metrics[py::int_(0)];
  offer(panel, "performance", "metric", metrics, first);
  if (residual_row) {
    py::list axes;
    axes.append(ds.attr("target_feature_name"));
    for (auto f : ds.attr("feature_names")) axes.append(f);
    offer(panel, "performance", "residual_feature", axes, ds.attr("target_feature_name"));
  }
  offer(panel, "robustness", "metric", metrics, first);
  py::list perturb;
  perturb.append("All Features");
  for (auto f : ds.attr("feature_names")) perturb.append(f);
  offer(panel, "robustness", "perturb_features", perturb, py::str("All Features"));
  offer(panel, "resilience", "metric", metrics, first);
  row(panel, "reliability", "alpha")["disabled"] = py::bool_(Names::is_classification(task));
  panel.attr("sort_out_param")();
  for (const char* tab : {"performance", "robustness", "resilience", "reliability"})
    panel.attr("refresh_setting_widgets")(tab);
}

// Runs `body` with `out` as the display target. An error raised inside goes to the area's
// exit, which in a notebook kernel shows it there and absorbs it: then false is returned
// and the caller goes on; elsewhere the error passes on.
inline bool in_output(py::handle out, const std::function<void()>& body) {
  out.attr("__enter__")();
  try {
    try {
      body();
    } catch (py::builtin_exception& e) {
      e.set_error();
      throw py::error_already_set();
    }
  } catch (py::error_already_set& e) {
    py::object value = e.value();
    // an error raised in C++ may carry no traceback object: hand the area None then
    py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace())
                                 : py::getattr(value, "__traceback__", py::none());
    if (!py::bool_(out.attr("__exit__")(e.type(), value, trace))) throw;
    return false;
  }
  out.attr("__exit__")(py::none(), py::none(), py::none());
  return true;
}

// The chart sizes of a card: {"height", "width"} in pixels.
inline py::dict figsize(py::object height, py::object width) {
  py::dict d;
  d["height"] = height;
  d["width"] = width;
  return d;
}

// Whether a tab can run. When it cannot, the base's loading message goes to the top bar's
// message slot and the tab's areas are emptied; a message put there earlier leaves as
// soon as the tab can run again.
inline bool can_run(py::handle panel, const Names& names, bool ready, const std::vector<const char*>& areas) {
  py::object slot = panel.attr("message_slot");
  py::object shown = py::getattr(panel, "_loading_message", py::none());
  if (ready) {
    if (!shown.is_none() && !slot.is_none() && py::object(slot.attr("children")).equal(shown)) slot.attr("children") = py::list();
    panel.attr("_loading_message") = py::none();
    return true;
  }
  py::object errors = panel.attr("get_loading_error")(py::arg("model_selected") = py::list());
  panel.attr("_loading_message") = errors;
  if (!slot.is_none()) slot.attr("children") = errors;
  for (const char* a : areas) {
    py::object out = panel.attr(a);
    in_output(out, [&] { names("clear_output")(); });
  }
  return false;
}

}  // namespace tarsic_panels
