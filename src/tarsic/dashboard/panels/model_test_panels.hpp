// What the model test and model comparison panels share: the names their
// modules bind at import (looked up at call time, so a test can replace them),
// settings read in exact decimals, registered model names, the settings rows
// that follow the dataset, drawing inside an output area, and the loading
// message a tab shows instead of running.
#pragma once

#include <tarsic_tk/toolkit.hpp>

#include "panel_support.hpp"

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

inline py::object none() { return py::none(); }

inline py::list texts(std::initializer_list<const char*> items) {
  py::list out;
  for (const char* s : items) out.append(s);
  return out;
}

// A settings row: its starting value, the value type, its choices or range, its label.
inline py::dict setting_row(py::object def, const char* type, py::object info, const char* label) {
  py::dict r;
  r["default"] = def;
  r["type"] = py::module_::import("builtins").attr(type);
  r["info"] = info;
  r["label"] = label;
  return r;
}

inline py::dict range_info(double step, int lo, int hi, bool whole_steps = false) {
  py::dict d;
  if (whole_steps) d["step"] = py::int_(static_cast<int>(step));
  else d["step"] = step;
  d["min"] = lo;
  d["max"] = hi;
  return d;
}

// The default settings table from a dataset description ("task_type", "feature_names",
// "target_name"); the test panel's table adds the residual axis and the worst ratios.
inline py::dict default_settings(py::handle info, const Names& names, bool test_panel) {
  py::object task = info["task_type"];
  py::object metrics = names.metrics(task);
  py::object first = metrics[py::int_(0)];
  py::object target = info["target_name"];
  py::list axes, perturb;
  axes.append(target);
  perturb.append("All Features");
  for (auto f : info["feature_names"]) {
    axes.append(f);
    perturb.append(f);
  }
  // a bound in "bounds" written "(" or ")" is one the setting may not take
  auto bounded = [](py::dict r, const char* bounds) {
    r["bounds"] = bounds;
    return r;
  };
  auto ratio = [&] { return bounded(setting_row(py::str("0.1"), "float", range_info(0.1, 0, 1), "Worst Ratio"), "(]"); };
  py::dict performance, reliability, robustness, resilience;
  performance["metric"] = setting_row(first, "str", metrics, "Metric");
  if (test_panel) performance["residual_feature"] = setting_row(target, "str", axes, "X-Axis:");
  py::dict coverage = bounded(setting_row(py::str("0.9"), "float", range_info(0.1, 0, 1), "Expected Coverage"), "()");
  coverage["disabled"] = py::bool_(Names::is_classification(task));
  reliability["alpha"] = coverage;
  if (test_panel) reliability["threshold"] = ratio();
  robustness["perturb_features"] = setting_row(py::str("All Features"), "str", perturb, "Perturb Features");
  robustness["perturb_method"] = setting_row(py::str("quantile"), "str", texts({"normal", "quantile"}), "Perturb Method");
  robustness["noise_levels"] = bounded(setting_row(py::str("0.1"), "float", range_info(0.1, 0, 10), "Noise Level"), "(]");
  if (test_panel) robustness["threshold"] = ratio();
  robustness["metric"] = setting_row(first, "str", metrics, "Metric");
  robustness["random_state"] = setting_row(py::str("0"), "int", range_info(1, 0, 10000, true), "Random State");
  resilience["method"] = setting_row(py::str("worst-sample"), "str",
                                     texts({"worst-sample", "worst-cluster", "outer-sample", "hard-sample"}), "Method");
  if (test_panel) {
    py::list fractions;
    for (int i = 1; i <= 9; ++i) fractions.append(py::str(names("np").attr("round")(i * 0.1, 1)));
    resilience["alpha"] = setting_row(py::str("0.1"), "str", fractions, "Worst Ratio");
  }
  resilience["metric"] = setting_row(first, "str", metrics, "Metric");
  py::dict table;
  table["performance"] = performance;
  table["reliability"] = reliability;
  table["robustness"] = robustness;
  table["resilience"] = resilience;
  return table;
}

inline py::dict entry_of(py::handle self, const char* key) { return self.attr("switch_dict")[key]; }

// The four tabs, each on the panel's own layout and update methods.
inline py::dict tab_table(py::handle self) {
  const char* tabs[][3] = {{"performance", "Performance", "mdi-chart-bar"},
                           {"reliability", "Reliability", "mdi-sticker-check-outline"},
                           {"robustness", "Robustness", "mdi-clipboard-list-outline"},
                           {"resilience", "Resilience", "mdi-file-search-outline"}};
  py::dict table;
  for (auto& t : tabs) {
    std::string key(t[0]);
    table[t[0]] = tab_entry(t[1], self.attr(("_" + key + "_panel").c_str()), self.attr(("_update_" + key).c_str()), t[2]);
  }
  return table;
}

// The first steps of both constructors: the base, then the dataset, split and model selectors.
inline void start_panel(tk::Call& k, const tk::ClassRef& cls) {
  py::object s = k.self();
  tk::super(cls, s, "__init__")(py::arg("experiment") = k["experiment"],
                                py::arg("data_select_disable") = k["data_select_disable"],
                                py::arg("overflow_y") = "visible", py::arg("param_dict") = k["param_dict"]);
  s.attr("get_dataset_select")(py::arg("splitted") = true);
  s.attr("data_select") = s.attr("get_data_select")(py::arg("default") = "test");
  py::list datasets = s.attr("dataset_list");
  s.attr("get_model_select")(py::arg("relate_data") = datasets.size() ? py::object(datasets[0]) : py::object(py::str("")));
}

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

// A settings row of the table; the table must hold it.
inline py::object row(py::handle panel, const char* tab, const char* key) {
  return panel.attr("param_dict")[tab][key];
}

// A row offering new choices: its default, and its current value when the new
// choices no longer hold it (a feature or metric of the previous dataset).
inline void offer(py::handle panel, const char* tab, const char* key, py::object choices, py::object def) {
  py::dict r = row(panel, tab, key);
  r["info"] = choices;
  r["default"] = def;
  if (r.contains("output") && !choices.contains(r["output"])) PyDict_DelItemString(r.ptr(), "output");
}

// A dataset change: the chosen entry reloaded when it is a registered dataset, the settings
// rows that follow the dataset rewritten from `ds`, their current values and every tab's
// setting widgets, then the model selector for that dataset. Returns the registered name.
inline py::object change_dataset(py::handle panel, const Names& names, py::handle entry, bool residual_row) {
  py::object name = panel.attr("get_registered_data_name")(entry);
  if (!name.is_none()) panel.attr("load_experiment_data")(py::arg("name") = name);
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
  panel.attr("get_model_select")(py::arg("relate_data") = name);
  return name;
}

// A chart's "figsize" as these panels write it: {"height", "width"}, in that order.
inline py::dict figsize(const FigureSize& size) {
  py::dict d;
  d["height"] = size.height;
  d["width"] = size.width;
  return d;
}

// Why a tab's settings cannot run, else empty: each number in its row's range.
inline std::string settings_problem(py::handle panel, const char* tab) {
  py::dict rows = panel.attr("param_dict").attr("get")(tab, py::dict());
  for (auto kv : rows) {
    py::dict r = py::reinterpret_borrow<py::dict>(kv.second);
    if (!r.contains("output") || py::object(r["output"]).is_none()) continue;
    std::string problem = checks::number_row_problem(r, kv.first, r["output"]);
    if (!problem.empty()) return problem;
  }
  return {};
}

// The panel's alert of its tabs' runs: one at a time, the last run's.
constexpr const char* kRunAlert = "tab run";

// Runs a tab's work, its settings checked first; a refusal or an error is told in the
// message area (its text, no traceback) and false returned: the tab's earlier result stays.
inline bool run_step(py::handle panel, const char* tab, const std::function<void()>& body) {
  py::object slot = panel.attr("message_slot");
  std::string problem = settings_problem(panel, tab);
  if (problem.empty() && checks::attempt(body, problem)) {
    checks::withdraw(panel, slot, kRunAlert);
    return true;
  }
  checks::post(panel, slot, kRunAlert, problem);
  return false;
}

// After a switch of dataset or models no tab holds a result of the previous ones.
inline void forget_results(py::handle panel) {
  for (auto kv : py::reinterpret_borrow<py::dict>(panel.attr("switch_dict")))
    py::reinterpret_borrow<py::dict>(kv.second)["latest_result"] = py::none();
  checks::withdraw(panel, panel.attr("message_slot"), kRunAlert);
}

// Whether a tab can run. When it cannot, the base's loading message (or why the chosen
// model could not be read) goes to the top bar's message slot and the tab's areas are
// emptied; a message put there earlier leaves as soon as the tab can run again.
inline bool can_run(py::handle panel, const Names& names, bool ready, const std::vector<const char*>& areas) {
  py::object slot = panel.attr("message_slot");
  py::object shown = py::getattr(panel, "_loading_message", py::none());
  if (ready) {
    if (!shown.is_none() && !slot.is_none() && py::object(slot.attr("children")).equal(shown)) slot.attr("children") = py::list();
    panel.attr("_loading_message") = py::none();
    return true;
  }
  py::object unreadable = py::getattr(panel, "_load_problem", py::none());
  py::object errors = panel.attr("get_loading_error")(py::arg("model_selected") = py::list());
  if (!unreadable.is_none() && py::len(panel.attr("model_list")))
    errors = py::list(py::make_tuple(alert(py::str(unreadable))));
  panel.attr("_loading_message") = errors;
  if (!slot.is_none()) slot.attr("children") = errors;
  for (const char* a : areas) {
    py::object out = panel.attr(a);
    in_area(out, [&] { names("clear_output")(); });
  }
  return false;
}

// A selector handler: the panel and what it carries, then the widget event's three arguments.
inline py::object panel_handler(const char* module, const char* name, std::vector<tk::Param> extra, tk::Body body) {
  std::vector<tk::Param> all = {tk::arg("panel")};
  for (auto& p : extra) all.push_back(p);
  for (const char* a : {"widget", "event", "data"}) all.push_back(tk::arg(a));
  py::object f = tk::function(name, all, std::move(body));
  tk::place(f, module, name);
  return f;
}

inline py::object switch_btn(tk::Call& k) {
  k["panel"].attr("switch_tab_general")(k["data"]);
  return none();
}

inline py::object connect_data(tk::Call& k) {
  k["panel"].attr("initialize_panel")();
  return none();
}

// The handlers of a panel, made once per module; `show_panel` binds them to its panel.
struct Handlers {
  py::object switch_btn, connect_dataset, connect_data, connect_model;
};

inline Handlers make_handlers(const char* module, tk::Body connect_dataset, tk::Body connect_model) {
  return {panel_handler(module, "switch_btn", {}, switch_btn),
          panel_handler(module, "connect_dataset", {tk::arg("connect_model")}, std::move(connect_dataset)),
          panel_handler(module, "connect_data", {}, connect_data),
          panel_handler(module, "connect_model", {}, std::move(connect_model))};
}

// The panel laid out under its title with the register button, its first tab computed, then
// the tab bar and the three selectors wired to their handlers.
inline py::object show(py::handle s, const Names& names, const char* title, py::object register_func,
                       const char* model_selector, const Handlers& h) {
  py::object button = names("register_btn_popup")(py::arg("experiment") = s.attr("experiment").attr("name"),
                                                  py::arg("register_func") = register_func);
  py::list custom;
  custom.append(names("custom_widgets_container")(py::list(py::make_tuple(button))));
  // a caller's settings table gets its current values and widgets here
  if (!py::len(s.attr("_setting_widgets")) && py::len(s.attr("param_dict"))) s.attr("sort_out_param")();
  py::list selects;
  for (const char* w : {"dataset_select", "data_select", model_selector}) selects.append(s.attr(w));
  py::object nav = s.attr("navigator")(py::arg("title") = title, py::arg("tab_area") = true,
                                       py::arg("select_list") = selects, py::arg("custom_widgets") = custom);
  s.attr("panel_template")(nav);
  s.attr("initialize_panel")();
  py::object panel = py::reinterpret_borrow<py::object>(s);
  py::object model_handler = tk::closure(h.connect_model, py::make_tuple(panel));
  s.attr("selected_item").attr("on_event")("change", tk::closure(h.switch_btn, py::make_tuple(panel)));
  s.attr("dataset_select").attr("on_event")("change", tk::closure(h.connect_dataset, py::make_tuple(panel, model_handler)));
  s.attr("data_select").attr("on_event")("change", tk::closure(h.connect_data, py::make_tuple(panel)));
  s.attr(model_selector).attr("on_event")("change", model_handler);
  return py::object(s.attr("whole_panel"));
}

// The panel class on the base bound in `m`, its constructor taking the experiment, the
// selector flag and an optional settings table (a plain dict).
inline tk::Class panel_class(py::module_ m, const char* name, const char* doc,
                             const std::function<py::object(tk::Call&, const tk::ClassRef&)>& init) {
  tk::Class c(m, name, py::make_tuple(m.attr("BasePanel")));
  c.doc(doc);
  tk::ClassRef cls = c.ref();
  py::object builtins = py::module_::import("builtins");
  c.def("__init__",
        {tk::arg("experiment"), tk::arg("data_select_disable", false).annot(builtins.attr("bool")),
         tk::arg("param_dict", py::none()).annot(m.attr("Optional")[builtins.attr("dict")]).typed(tk::Type::Dict)},
        [cls, init](tk::Call& k) { return init(k, cls); });
  return c;
}

}  // namespace tarsic_panels
