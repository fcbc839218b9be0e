// The model fairness panel: protected / reference groups declared on the
// settings tab, and the suite's fairness analyses of one model (or the
// comparison of several) drawn per tab.
#include "panel_support.hpp"

#include <tarsic_tk/categories.hpp>

#include <functional>
#include <string>
#include <vector>

namespace py = pybind11;
namespace tk = tarsic::tk;
using tarsic_panels::alert;
using tarsic_panels::copy_list;
using tarsic_panels::checks::error_text;
using tarsic_panels::checks::tell;
using tarsic_panels::setting;
using tarsic_panels::show_errors;
using tarsic_panels::vue;

namespace {

// Builds the `EquityPanel` class and its widget handlers when the module is imported; their state
// lives on the Python panel. Rows added on the settings tab carry their values in `group_values`,
// and `get_group_config` turns those rows into one group configuration. A test tab's update method
// hands that configuration to the suite `ts` inside `run_tab`, which keeps the inputs and result
// in the tab's `switch_dict` entry and skips a run whose inputs have not changed. A new dataset,
// split or model choice goes through `connect_model`, which replaces the suite once the models
// load without errors, so the inputs recorded before no longer match.
constexpr const char* kModule = "tarsic.dashboard.panels.equity_panel";

// Module-level names are read at call time, so a test may replace them.
py::object bound(const char* name) { return tk::import(kModule).attr(name); }
// Typed as `py::object`, so a lambda that returns this on one path and another `py::object` on the
// next still has a single deduced return type.
py::object none() { return py::none(); }

const char* const kTestTabs[] = {"metrics", "diagnose", "two_sample_test", "thresholding", "binning"};

py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

// A numpy scalar becomes the Python value it holds, so `np.int64(3)` gives the int 3; anything
// else comes back as the same object with a reference of its own.
py::object plain(py::handle value) {
  if (py::isinstance(value, bound("np").attr("generic"))) return value.attr("item")();
  return py::reinterpret_borrow<py::object>(value);
}

// An entry that is a dict is borrowed, not copied, so a write through the returned handle, such as
// setting `output_area`, changes the panel's own table. An unknown tab key raises KeyError.
py::dict entry(py::handle panel, const char* key) { return panel.attr("switch_dict")[key]; }


// The first element of either list serves as the default choice of its setting, so neither list
// may be empty.
struct MetricLists {
  py::list metrics, performance;
};

// The exact text "Classification" selects the ratio metrics; any other value, None included, falls
// to the regression lists. The performance metrics are copied so that the panel's rows do not
// share the module's constants.
MetricLists metric_lists(py::handle task_type) {
  MetricLists l;
  if (py::isinstance<py::str>(task_type) && task_type.cast<std::string>() == "Classification") {
    for (const char* m : {"AIR", "PR", "RR"}) l.metrics.append(m);
    l.performance = copy_list(bound("CLASSIFICATION_METRICS"));
  } else {
    l.metrics.append("SMD");
    l.performance = copy_list(bound("REGRESSION_METRICS"));
  }
  return l;
}

// `type` is the name of a builtin and is stored as the class itself, "int" becoming `int`. The row
// starts without an `output` key, which is where `tab_inputs` and `favourable_text` later look for
// the chosen value.
py::dict param(py::object def, const char* type, py::object info, const char* label) {
  py::dict r;
  r["default"] = def;
  r["type"] = builtin(type);
  r["info"] = info;
  r["label"] = label;
  return r;
}

// Takes the place that a list of choices has in other rows: a count is described by its step and
// its inclusive limits, here the whole numbers from 1 to 30.
py::dict bins_range() {
  py::dict d;
  d["step"] = 1;
  d["min"] = 1;
  d["max"] = 30;
  return d;
}

py::list binning_methods() { return py::list(py::make_tuple("Auto-XGB1", "Uniform", "Quantile")); }
py::list labels() { return py::list(py::make_tuple("0", "1")); }

// Maps tab to setting name to row. "KS" is added for the metrics tab alone, because `metrics_run`
// is the one run that translates it into a call the suite takes; a classification task therefore
// offers AIR, PR, RR and KS there, but AIR, PR and RR on the other tabs.
py::dict settings_table(const MetricLists& l) {
  py::list with_ks = copy_list(l.metrics);
  with_ks.append("KS");
  py::object first = l.metrics[0], perf = l.performance[0];
  py::dict t;
  t["settings"] = py::dict();
  py::dict metrics;
  metrics["metric"] = param(first, "str", with_ks, "Metric");
  t["metrics"] = metrics;
  py::dict diagnose;
  diagnose["metric"] = param(first, "str", copy_list(l.metrics), "Metric");
  diagnose["binning_method"] = param(py::str("Auto-XGB1"), "str", binning_methods(), "Binning Method");
  diagnose["bins"] = param(py::str("5"), "int", bins_range(), "Num of Bins");
  t["diagnose"] = diagnose;
  t["two_sample_test"] = py::dict();
  // A fresh dict is made in each turn, so the two mitigation tabs never share a row even though
  // their first three settings are alike.
  for (const char* tab : {"thresholding", "binning"}) {
    py::dict d;
    d["favorable_label"] = param(py::str("1"), "int", labels(), "Favorable Label");
    d["performance_metric"] = param(perf, "str", copy_list(l.performance), "Performance Metric");
    d["metric"] = param(first, "str", copy_list(l.metrics), "Metric");
    // Binning needs the method and the number of bins on top of the three shared settings; its
    // default count is 10, where the diagnose tab starts at 5.
    if (std::string(tab) == "binning") {
      d["binning_method"] = param(py::str("Auto-XGB1"), "str", binning_methods(), "Binning Method");
      d["bins"] = param(py::str("10"), "int", bins_range(), "Num of Bins");
    }
    t[tab] = d;
  }
  return t;
}

// The metric choices of a new task type, written over the table in place.
void rewrite_metric_choices(py::handle panel, const MetricLists& l) {
  py::list with_ks = copy_list(l.metrics);
  with_ks.append("KS");
  // Tab and setting name of each row whose choices depend on the task type. A row added to
  // `settings_table` with metric choices needs its pair here too, or it keeps the choices of the
  // previous dataset's task.
  const char* rows[][2] = {{"metrics", "metric"},        {"diagnose", "metric"},   {"thresholding", "performance_metric"},
                           {"binning", "performance_metric"}, {"thresholding", "metric"}, {"binning", "metric"}};
  for (auto& r : rows) {
    // This is the table's own dict, so the two writes below reach `param_dict` without being
    // stored back.
    py::dict row = panel.attr("param_dict")[r[0]][r[1]];
    bool perf = std::string(r[1]) == "performance_metric";
    bool ks = std::string(r[0]) == "metrics";
    // For a change from classification to regression the metrics row goes from AIR, PR, RR, KS to
    // SMD, KS, and its default from AIR to SMD. Just the choices and the default change here;
    // `connect_dataset` follows with `sort_out_param` and a refresh of the widgets.
    row["info"] = perf ? copy_list(l.performance) : ks ? with_ks : copy_list(l.metrics);
    row["default"] = perf ? l.performance[0] : l.metrics[0];
  }
}

// A single model goes in as `model`; several, and also an empty list, go in as `models`.
// `single_model` has to be set from the same count, because it decides which suite method the
// metrics tab calls.
py::object new_suite(py::handle panel, py::list models) {
  py::object suite = bound("TestSuite");
  if (models.size() == 1) return suite(panel.attr("ds"), py::arg("model") = models[0]);
  return suite(panel.attr("ds"), py::arg("models") = models);
}

// The four single-model tabs, last first.
void set_tab_states(py::handle panel) {
  py::list tabs = py::list(panel.attr("selected_item").attr("children"));
  bool single = panel.attr("single_model").cast<bool>();
  // Positions follow the order of the tab table in the constructor: 0 is settings and 1 the
  // metrics tab, which stay as they are, while 2 to 5 are diagnose, two-sample test, thresholding
  // and binning. Reordering that table means changing these bounds.
  for (py::ssize_t i = 5; i >= 2 && i < static_cast<py::ssize_t>(tabs.size()); --i)
    tabs[i].attr("disabled") = !single;
}

py::object deepcopy(py::handle value) { return bound("copy").attr("deepcopy")(value); }

// The result of a tab that shows one chart: a deep copy of the run's result
// whose charts are never copied (they are replaced by that chart) and whose
// computed value is shared (nothing writes it after the run; its per-segment
// sample ids would cost a copy per click).
py::object copy_showing(py::handle result, py::handle option) {
  // `deepcopy` looks an object up in the memo by its id before copying it. The entry for `options`
  // makes the copy receive None in its place, and the entry for `value` makes the copy receive the
  // very same object.
  py::dict memo;
  memo[builtin("id")(result.attr("options"))] = none();
  py::object value = result.attr("value");
  memo[builtin("id")(value)] = value;
  py::object copy = bound("copy").attr("deepcopy")(result, memo);
  // The chart is attached without being copied, so a later change to `option` by the caller shows
  // in the stored result as well.
  copy.attr("options") = option;
  return copy;
}

// Both the clearing and the drawing happen inside the area `out`, so other areas keep what they
// show. An empty `draw` simply leaves the area blank.
void clear_and(py::handle out, const std::function<void()>& draw) {
  tarsic_panels::in_area(out, [&] {
    bound("clear_output")();
    draw();
  });
}

// ------------------------------------------------------------------ the tabs' runs

// What a tab's run depends on: the suite (new with every dataset, split or model choice), the
// dataset and split shown, the groups and the tab's settings.
py::object tab_inputs(py::handle panel, const char* key, const py::dict& config) {
  // Only the chosen value of a setting counts here; a change to its list of choices or its label
  // does not cause a new run. Changing the bins from 5 to 10 makes the tuples unequal, and
  // changing them back makes them equal again.
  py::dict settings;
  py::dict rows = panel.attr("param_dict").attr("get")(key, py::dict());
  for (auto kv : rows) settings[kv.first] = py::reinterpret_borrow<py::dict>(kv.second).attr("get")("output");
  return py::make_tuple(panel.attr("ts"), py::getattr(panel.attr("ds"), "name", none()),
                        panel.attr("data_select").attr("v_model"), config, settings);
}

// The test for the key comes first because deleting a missing one would leave a Python KeyError
// pending that nothing here picks up.
void forget(py::dict e, const char* key) {
  if (e.contains(key)) PyDict_DelItemString(e.ptr(), key);
}

// A tab's run on the rows' groups: none when its last good run had the same inputs (its result
// is still shown) or a run on them failed during this showing; a failure is said in the panel,
// with no chart of an earlier run left on screen.
void run_tab(py::handle panel, const char* key, const py::dict& config, const std::function<void()>& body,
             const std::function<void()>& clear) {
  // Works with two marks in the tab's entry: `inputs` for the last good run and `failed` for the
  // last failed one. `new_showing` drops the second, so a failed run is repeated when the tab is
  // opened again but not on every update in between.
  py::dict e = entry(panel, key);
  py::object inputs = tab_inputs(panel, key, config);
  for (const char* seen : {"inputs", "failed"})
    if (e.contains(seen) && py::object(e[seen]).equal(inputs)) return;
  // The `inputs` mark goes too, since `clear` removes the chart it vouched for. With a good run at
  // 5 bins followed by a refused 40, going back to 5 must run again; with the mark still there it
  // would return early and leave the tab blank.
  auto failed = [&](const std::string& text) {
    forget(e, "inputs");
    e["failed"] = inputs;
    e["latest_result"] = none();
    clear();
    tell(panel, key, text);
  };
  try {
    body();
  } catch (py::error_already_set& err) {
    // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through instead
    // of becoming a message. This clause has to stand before the next one, as `error_already_set`
    // is itself a `std::exception`.
    if (!err.matches(PyExc_Exception)) throw;
    return failed(error_text(err));
  } catch (const std::exception& err) {
    return failed(err.what());
  }
  // Reached only when the body ran to its end, so `inputs` never describes a half-drawn tab. The
  // empty text takes back the message of an earlier failure.
  forget(e, "failed");
  e["inputs"] = inputs;
  tell(panel, key, "");
}

// A new showing of a tab tries again what failed before.
void new_showing(py::handle panel, const char* key) { forget(entry(panel, key), "failed"); }

// A whole-number setting within its row's range, or an error naming the field as its label reads.
void check_count(py::handle panel, const char* tab, const char* key) {
  // An empty text means the setting is fine. Otherwise the ValueError raised here is meant to be
  // thrown inside a `run_tab` body, which clears the tab and shows the text in the panel.
  std::string problem = tarsic_panels::checks::setting_problem(panel, tab, key);
  if (!problem.empty()) tk::raise(PyExc_ValueError, problem);
}

// Declared ahead because `favourable_text` needs it before the definition further down.
py::object category_text(py::handle ds, py::handle feature, py::handle value);

// Which label the tab's figures take as favourable, said beside each chart and table.
std::string favourable_text(py::handle panel, const char* key) {
  py::object ds = panel.attr("ds");
  py::object task = ds.attr("task_type");
  // Other tasks have no favourable label, and the empty text leaves the caption blank.
  if (!py::isinstance<py::str>(task) || task.cast<std::string>() != "Classification") return "";
  py::dict rows = panel.attr("param_dict").attr("get")(key, py::dict());
  // True on the two mitigation tabs, whose rows include the setting; the metrics, diagnose and
  // two-sample tabs have no such row and take label 1.
  const bool set_here = rows.contains("favorable_label");
  py::object label = set_here ? py::object(py::dict(rows["favorable_label"]).attr("get")("output")) : py::int_(1);
  std::string text = py::str(label);
  // a target the dataset encoded itself: the label's own name beside its code
  py::object target = py::getattr(ds, "target_feature_name", none());
  if (!target.is_none()) {
    std::string named = py::str(category_text(ds, target, label));
    // The name is added only where it says more than the code: a label 1 that the dataset calls
    // "yes" reads "1 (yes)", while a label whose name is also "1" stays "1".
    if (named != text) text += " (" + named + ")";
  }
  if (set_here) return "Favourable label: " + text + ", as the Favorable Label setting says.";
  return "Favourable label: " + text + ", the target's positive class (this tab has no setting for it).";
}

// An empty text still gives a widget, one without children, so the constructor can place the
// captions first and `set_caption` can fill them when a run starts.
py::object caption(const std::string& text) {
  py::list kids;
  if (!text.empty()) kids.append(py::str(text));
  return vue("Html")(py::arg("tag") = "div", py::arg("class_") = "text-caption px-2", py::arg("children") = kids);
}

// The children are replaced by a new list because the widget layer reacts to an assignment of the
// trait, not to a list changed in place.
void set_caption(py::handle widget, const std::string& text) {
  py::list kids;
  if (!text.empty()) kids.append(py::str(text));
  widget.attr("children") = kids;
}

// A chart's area with its caption above it, as one card's content.
py::object with_caption(py::handle caption_widget, py::handle out) {
  return vue("Html")(py::arg("tag") = "div", py::arg("children") =
                                                 py::list(py::make_tuple(caption_widget, out)));
}

// The metrics tab's run: the suite's disparity test (or the KS distances) of the rows' groups.
void metrics_run(py::handle s, py::dict e, const py::dict& config) {
  // no earlier chart stays on screen while the test runs
  clear_and(s.attr("metric_out"), [] {});
  set_caption(s.attr("metric_caption"), favourable_text(s, "metrics"));
  py::object chosen = setting(s, "metrics", "metric");
  // "KS" is an entry of this panel and not a metric name for the suite: the run is made with
  // metric None, and the distances are taken from its result.
  bool ks = py::isinstance<py::str>(chosen) && chosen.cast<std::string>() == "KS";
  bool single = s.attr("single_model").cast<bool>();
  // The choice of method has to match how `new_suite` built the suite, with one model or with a
  // list of them.
  py::object run = s.attr("ts").attr(single ? "diagnose_fairness" : "compare_fairness");
  // The suite gets its own copy of the groups, because `config` is also part of the inputs that
  // `run_tab` records and compares next time; a change made to it during the run would upset that
  // comparison.
  py::object result = run(py::arg("group_config") = deepcopy(config), py::arg("dataset") = s.attr("data_select").attr("v_model"),
                          py::arg("metric") = ks ? none() : chosen);
  e["group_config"] = config;
  e["latest_result"] = result;
  py::object option;
  // For one model the bar chart is built here, with one bar for each key of the result's value and
  // its `distance` as the height. Every other case uses a chart that the result already carries
  // under `distance` or `fairness`.
  if (ks && single) {
    py::list x, y;
    py::dict value = result.attr("value");
    for (auto kv : value) {
      x.append(kv.first);
      y.append(kv.second["distance"]);
    }
    py::object chart = bound("vistrel").attr("barplot")(py::arg("x") = x, py::arg("y") = y);
    chart.attr("set_yaxis")(py::arg("axis_name") = "KS");
    chart.attr("set_tooltip")(py::arg("precision") = 4);
    option = chart.attr("render")();
  } else {
    option = result.attr("options")[ks ? "distance" : "fairness"];
  }
  // Replaces the whole result stored above by a copy holding just the chart on screen. The copy is
  // given this same `option` object, so the figure size set while drawing belongs to the stored
  // result too.
  e["latest_result"] = copy_showing(result, option);
  clear_and(s.attr("metric_out"), [&] {
    // half a row: the card is half the page wide
    option["figsize"] = tarsic_panels::figure_size(s, 2).dict();
    bound("vistrel").attr("vistrel_plot")(option);
  });
}

// ------------------------------------------------------------------ settings rows

bool empty_category(py::handle value) {
  if (value.is_none()) return true;
  // NaN is the one float that differs from itself, so this recognises a missing category in a
  // numeric column.
  return py::isinstance<py::float_>(value) && value.cast<double>() != value.cast<double>();
}

// Follows row, column, div and text, so it suits the cells made by `cell` with `html` true. Column
// 0 holds the feature, 1 the protected text and 2 the reference text.
py::object cell_text(py::handle row, int col) {
  return row.attr("children")[py::int_(col)].attr("children")[py::int_(0)].attr("children")[py::int_(0)];
}

// With `html` a text is wrapped in a div of fixed font size, the extra level that `cell_text`
// counts on; without it a widget such as the delete button is placed straight into the column.
py::object cell(const char* sm, py::object child, bool html) {
  py::object inner = html ? vue("Html")(py::arg("tag") = "div", py::arg("style_") = "font-size:15px",
                                        py::arg("children") = py::make_tuple(child))
                          : child;
  return vue("Col")(py::arg("class_") = "d-flex pt-2 pb-0", py::arg("cols") = "12", py::arg("sm") = sm,
                    py::arg("children") = py::make_tuple(inner));
}

// The text of a Python list is made from the repr of its elements, so numpy scalars are turned
// into plain numbers before a range is shown or stored.
py::list plain_range(py::handle values) {
  py::list out;
  for (auto v : values) out.append(plain(v));
  return out;
}

// A category of the recorded kind; a text goes back through the kind's reading.
py::object as_kind(py::handle value, py::handle kind) {
  py::object v = plain(value);
  if (kind.is(builtin("bool"))) {
    // Calling `bool` on the text "False" would give True, as any non-empty text is true; comparing
    // with "True" reads both texts back correctly.
    if (py::isinstance<py::str>(v)) return py::bool_(v.cast<std::string>() == "True");
    return py::bool_(py::bool_(v));
  }
  // A Python bool is also an int, so with kind int the value True would pass the instance test as
  // it stands. Shutting bools out here sends it on to `int(True)`, which gives 1.
  if (py::isinstance(v, kind) && !py::isinstance<py::bool_>(v)) return v;
  return py::reinterpret_borrow<py::object>(kind)(v);
}

double number(py::handle v) { return tk::to_float(v); }

// A number of a float32 column as the user wrote it (3.2, not 3.200000047683716).
py::float_ users_number(py::handle v, py::handle dtype) {
  py::object np = bound("np");
  // For a float32 column the value goes through numpy's shortest float32 text: "3.2" is parsed
  // into the double 3.2. Other columns are converted directly, as their digits are not lengthened
  // by the step to double.
  if (py::bool_(np.attr("dtype")(dtype).attr("__eq__")(np.attr("float32"))))
    return py::float_(builtin("float")(py::str(np.attr("float32")(v))));
  return py::float_(number(v));
}

// The category names a picker shows for `values`: those the dataset's encoding turned into codes.
py::object category_items(py::handle ds, py::handle feature, const py::list& values) {
  // Without an encoding the values serve as picker items unchanged. With one, an item is a dict
  // whose `text` is displayed and whose `value` becomes the picker's `v_model`: a code 0 named "F"
  // shows "F", yet handlers still read 0.
  if (tk::category_names(ds, feature).is_none()) return values;
  py::list texts;
  for (auto value : values) texts.append(py::str(value));
  py::list names = tk::level_labels(ds, feature, values, texts);
  py::list items;
  for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(values.size()); ++i) {
    py::dict item;
    item["text"] = names[i];
    item["value"] = values[i];
    items.append(item);
  }
  return items;
}

// The text a group row shows for a category: its name where the encoding made it a code.
py::object category_text(py::handle ds, py::handle feature, py::handle value) {
  // `level_labels` works on whole lists, so the single value and its text are wrapped and the
  // first label is taken out again.
  py::list one, text;
  one.append(value);
  text.append(py::str(value));
  return tk::level_labels(ds, feature, one, text)[0];
}

// The segments of a category a table shows by the category's name, where the dataset's encoding made it a code.
void name_segments(py::handle ds, py::handle table) {
  py::object columns = table.attr("columns");
  // A table lacking either column is left alone, since a code can be named only together with the
  // feature it belongs to.
  if (!py::bool_(columns.attr("__contains__")("Segment")) || !py::bool_(columns.attr("__contains__")("Feature")))
    return;
  py::list features = table["Feature"].attr("tolist")(), segments = table["Segment"].attr("tolist")();
  bool renamed = false;
  for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(segments.size()); ++i) {
    // Rows of features without encoded names keep their segment, so ranges of numerical features
    // stay as they are.
    if (tk::category_names(ds, features[i]).is_none()) continue;
    segments[i] = category_text(ds, features[i], segments[i]);
    renamed = true;
  }
  // `tolist` produced a separate list, so the names reach the table only through this assignment.
  // It changes the caller's frame in place, which is why `_update_diagnose` passes the displayed
  // copy and keeps the codes in the ranked one.
  if (renamed) table.attr("__setitem__")("Segment", segments);
}

// Expects the lower end first, as the range sliders give it. The upper end is inclusive in every
// record; `get_group_config` decides about the lower one.
py::dict range_record(py::handle values, bool lower_inclusive) {
  py::dict r;
  r["lower"] = values[py::int_(0)];
  r["upper"] = values[py::int_(1)];
  r["lower_inclusive"] = lower_inclusive;
  r["upper_inclusive"] = true;
  return r;
}

// The larger of the two ends whichever stands first, so the comparison of neighbouring ranges does
// not depend on their order; `list_min` is its counterpart.
double list_max(py::handle l) { return std::max(number(l[py::int_(0)]), number(l[py::int_(1)])); }
double list_min(py::handle l) { return std::min(number(l[py::int_(0)]), number(l[py::int_(1)])); }

// Turns a cell's "Protected: 3" into "3", for rows that carry no `group_values`.
py::object text_after_label(py::handle text) {
  py::list parts = py::str(text).attr("split")(": ");
  return parts[parts.size() - 1];
}

}  // namespace

PYBIND11_MODULE(equity_panel, m) {
  m.doc() = "The model fairness panel.";
  // These attributes are what `bound` looks up at call time, so every name passed to it must be
  // set here. `BasePanel` has to be there before the class is created further down, since it is
  // read as the base.
  m.attr("np") = tk::import("numpy");
  m.attr("pd") = tk::import("pandas");
  m.attr("copy") = tk::import("copy");
  m.attr("ast") = tk::import("ast");
  m.attr("ipyvuetify") = tk::import("ipyvuetify");
  m.attr("ipywidgets") = tk::import("ipywidgets");
  m.attr("clear_output") = tk::lookup("IPython.display.clear_output");
  m.attr("display") = tk::lookup("IPython.display.display");
  m.attr("vistrel") = tk::import("vistrel");
  m.attr("BasePanel") = tk::lookup("tarsic.dashboard.panels.base.BasePanel");
  m.attr("register_btn_popup") = tk::lookup("tarsic.dashboard.panels.component.register_btn_popup");
  m.attr("custom_widgets_container") = tk::lookup("tarsic.dashboard.panels.component.custom_widgets_container");
  m.attr("TarsicRowSelectableTable") = tk::lookup("tarsic.dashboard.custom_widgets.TarsicRowSelectableTable");
  m.attr("REGRESSION_METRICS") = tk::lookup("tarsic.utils.constants.REGRESSION_METRICS");
  m.attr("CLASSIFICATION_METRICS") = tk::lookup("tarsic.utils.constants.CLASSIFICATION_METRICS");
  m.attr("TestSuite") = tk::lookup("tarsic.testsuite.studio_test_suite.StudioTestSuite");
  m.attr("check_type") = tk::lookup("tarsic.data.utils.checks.check_type");

  // A widget's handler; one over the panel shows an error it meets in the panel, not in the kernel's log.
  auto handler = [](const char* name, std::vector<tk::Param> captured, tk::Body body) {
    // Whether errors are shown in the panel is decided by the name of the first captured
    // parameter. A handler that needs this must list `panel` first; `click_tmp`, which begins with
    // `row`, runs its body bare.
    const bool over_panel = !captured.empty() && captured.front().name == "panel";
    // ipyvuetify calls an event handler with the widget, the event and its data, so these three
    // follow the captured arguments that `tk::closure` binds in front.
    for (const char* a : {"widget", "event", "data"}) captured.push_back(tk::arg(a));
    if (!over_panel) return tk::function(name, std::move(captured), std::move(body));
    tk::Body guarded = [body](tk::Call& k) -> py::object {
      std::string problem;
      // An error of the body ends up as text in `problem`. When the body succeeds the text stays
      // empty, and passing it on withdraws the message of an earlier attempt.
      tarsic_panels::checks::attempt([&] { body(k); }, problem);
      tell(k["panel"], "selectors", problem);
      return none();
    };
    return tk::function(name, std::move(captured), std::move(guarded));
  };

  // ---------------------------------------------------------------- settings tab handlers

  py::object category_change = handler("category_change", {tk::arg("panel"), tk::arg("form")}, [](tk::Call& k) {
    py::object panel = k["panel"], form = k["form"], feature = k["data"];
    py::object data = panel.attr("ds").attr("protected_data");
    py::object column = data[feature];
    // `check_type` is given a one-column frame, hence the list around the name and the two zero
    // indexes that pick out its single answer.
    py::object types = bound("check_type")(data[py::list(py::make_tuple(feature))]);
    py::object kind = types[py::int_(0)][py::int_(0)];
    // `add_one_line` reads this to know whether the pickers or the sliders hold the user's choice,
    // so it must always describe the feature currently selected.
    panel.attr("tmp_type") = kind;
    py::list cols = py::list(form["value_row"].attr("children"));
    if (py::str(kind).cast<std::string>() == "categorical") {
      // Label 0 may be absent from the index of a table that holds only part of the rows, and
      // looking it up would then raise KeyError; the first row by position is taken instead.
      py::object first = py::bool_(column.attr("index").attr("__contains__")(0))
                             ? py::object(column.attr("loc")[py::int_(0)])
                             : py::object(column.attr("iloc")[py::int_(0)]);
      // numpy scalars are recorded by the plain kind they hold
      first = plain(first);
      // The Python type of the column's first value, kept per feature so that `get_group_config`
      // can bring a row's category back to that type through `as_kind`.
      panel.attr("category_type")[feature] = py::type::of(first);
      py::object pro = form["protected_category"], ref = form["reference_category"];
      // The old choices are cleared before the items change, so a category of the previous feature
      // is never paired with the new feature's list.
      pro.attr("v_model") = none();
      ref.attr("v_model") = none();
      py::list values = bound("pd").attr("unique")(column).attr("tolist")();
      // the pickers show the categories' names and hold their codes
      py::object items = category_items(panel.attr("ds"), feature, values);
      pro.attr("items") = items;
      pro.attr("v_model") = values.size() ? py::object(values[0]) : none();
      ref.attr("items") = copy_list(items);
      // a single category leaves nothing to compare with: the user must choose
      ref.attr("v_model") = values.size() > 1 ? py::object(values[1]) : none();
      // The same two columns hold either the pickers or the sliders, so changing from a numerical
      // to a categorical feature means swapping the widgets inside them.
      cols[0].attr("children") = py::make_tuple(pro);
      cols[1].attr("children") = py::make_tuple(ref);
    } else {
      // a mixed column is ranged over its numbers
      py::object nums = bound("pd").attr("to_numeric")(column, py::arg("errors") = "coerce");
      py::object dtype = nums.attr("dtype");
      py::float_ lo = users_number(nums.attr("min")(), dtype), hi = users_number(nums.attr("max")(), dtype),
                 mid = users_number(nums.attr("median")(), dtype);
      py::object pro = form["protected_range"], ref = form["reference_range"];
      for (auto w : {pro, ref}) {
        w.attr("min") = lo;
        w.attr("max") = hi;
      }
      // The two sliders start as the halves on either side of the median. For a column from 0 to
      // 100 with median 30 that is 0 to 30 and 30 to 100; `get_group_config` later gives the
      // shared 30 to the lower range.
      pro.attr("v_model") = py::list(py::make_tuple(lo, mid));
      ref.attr("v_model") = py::list(py::make_tuple(mid, hi));
      cols[0].attr("children") = py::make_tuple(pro);
      cols[1].attr("children") = py::make_tuple(ref);
    }
    return none();
  });

  py::object click_tmp = handler("click_tmp", {tk::arg("row"), tk::arg("divider")}, [](tk::Call& k) {
    // The row stays among the area's children but is emptied, and `get_group_config` passes over
    // anything without children, so emptying it is what deletes the group.
    k["row"].attr("children") = py::list();
    k["divider"].attr("hide")();
    return none();
  });

  py::object add_one_line = handler("add_one_line", {tk::arg("panel"), tk::arg("form")}, [click_tmp](tk::Call& k) {
    py::object panel = k["panel"], form = k["form"];
    py::object feature = form["feature"].attr("v_model");
    bool categorical = py::str(panel.attr("tmp_type")).cast<std::string>() == "categorical";
    py::dict stored;
    stored["kind"] = categorical ? "categorical" : "numerical";
    if (categorical) {
      py::object pro = plain(form["protected_category"].attr("v_model"));
      py::object ref = plain(form["reference_category"].attr("v_model"));
      // After a feature with a single category the reference picker holds None, which this
      // catches. Nothing has been added to the area at this point, so a refusal leaves the form
      // and its rows untouched.
      if (empty_category(pro) || empty_category(ref)) {
        tell(panel, "add", "Please choose a protected and a reference category.");
        return none();
      }
      stored["protected"] = pro;
      stored["reference"] = ref;
    } else {
      stored["protected"] = plain_range(form["protected_range"].attr("v_model"));
      stored["reference"] = plain_range(form["reference_range"].attr("v_model"));
    }
    // the texts shown (a category by its name); the values themselves stay beside them on the row
    if (categorical) {
      stored["protected_text"] = category_text(panel.attr("ds"), feature, stored["protected"]);
      stored["reference_text"] = category_text(panel.attr("ds"), feature, stored["reference"]);
    } else {
      stored["protected_text"] = py::str(stored["protected"]);
      stored["reference_text"] = py::str(stored["reference"]);
    }
    py::object btn = vue("Btn")(py::arg("color") = "primary", py::arg("outlined") = true, py::arg("icon") = true,
                                py::arg("children") = py::make_tuple(vue("Icon")(py::arg("children") =
                                                                                     py::make_tuple("mdi-delete-forever"))));
    // The order of the cells is relied on elsewhere: `get_group_config` takes the feature from the
    // first one, and the two texts from the second and third when a row has no stored values. The
    // widths 2, 4, 4 and 1 stay within the grid's 12 columns.
    py::object row = vue("Row")(py::arg("children") = py::make_tuple(
                                    cell("2", py::str(feature), true),
                                    cell("4", py::str("Protected: ") + py::str(stored["protected_text"]), true),
                                    cell("4", py::str("Reference: ") + py::str(stored["reference_text"]), true),
                                    cell("1", btn, false)));
    // Keeping the values on the row preserves their type. Reading them back from the cells would
    // give the category's name where the code is needed, or the text "1" where the number 1 was
    // chosen.
    row.attr("group_values") = stored;
    py::object divider = vue("Divider")();
    // A new list is filled and assigned, because appending to the widget's own list would go
    // unnoticed by the front end.
    py::list kids = copy_list(form["area"].attr("children"));
    kids.append(row);
    kids.append(divider);
    form["area"].attr("children") = kids;
    btn.attr("on_event")("click", tk::closure(click_tmp, py::make_tuple(row, divider)));
    // An empty output area makes the tab's panel method fill it again at the next showing. Whether
    // the analysis itself runs again is settled by `run_tab`, which sees the added group in its
    // inputs.
    for (const char* key : {"metrics", "two_sample_test", "thresholding", "binning"})
      entry(panel, key)["output_area"] = py::list();
    // an earlier refusal no longer holds
    tell(panel, "add", "");
    return none();
  });

  // ---------------------------------------------------------------- navigation handlers

  py::object connect_model = handler("connect_model", {tk::arg("panel")}, [](tk::Call& k) {
    py::object panel = k["panel"];
    py::object zoo = panel.attr("model_zoo");
    // Models are collected in a local list first, so an error while loading one of them leaves the
    // panel's `models` and `ts` as they were.
    py::list loaded;
    for (auto name : k["data"])
      loaded.append(zoo.attr("load_registered_model")(py::arg("name") = name,
                                                      py::arg("version") = panel.attr("related_models")[name]));
    for (auto model : loaded) tarsic_panels::strip_version(model);
    py::list errors = panel.attr("get_loading_error")(py::arg("model_selected") = k["data"]);
    if (loaded.size() == 0) {
      // nothing chosen (a dataset without models): nothing of the models before stays
      panel.attr("models") = loaded;
      panel.attr("ts") = new_suite(panel, loaded);
      panel.attr("single_model") = false;
      set_tab_states(panel);
    }
    if (errors.size()) {
      // the previous models and suite stay together
      show_errors(panel, errors);
      return none();
    }
    // Models, suite and the `single_model` flag have to change together: the flag picks the suite
    // method in `metrics_run` and the tabs that are enabled. With two models it is false and the
    // four single-model tabs are disabled.
    panel.attr("models") = loaded;
    panel.attr("ts") = new_suite(panel, loaded);
    panel.attr("single_model") = loaded.size() == 1;
    set_tab_states(panel);
    panel.attr("initialize_panel")(py::arg("initial_tab_idx") = 0);
    return none();
  });

  py::object connect_data = handler("connect_data", {tk::arg("panel")}, [connect_model](tk::Call& k) {
    py::object panel = k["panel"];
    // The new split needs no storing, since the runs read it from `data_select` themselves. Going
    // through `connect_model` with the present choice renews the suite and returns to the first
    // tab.
    connect_model(panel, k["widget"], k["event"], panel.attr("model_select").attr("v_models"));
    return none();
  });

  py::object connect_dataset = handler("connect_dataset", {tk::arg("panel")}, [connect_model](tk::Call& k) {
    py::object panel = k["panel"];
    py::object name = panel.attr("get_registered_data_name")(k["data"]);
    // With no registered name the dataset stays loaded as it is, and so does the form with its
    // rows; the steps below still run on the present `ds`.
    if (!name.is_none()) {
      panel.attr("load_experiment_data")(py::arg("name") = name);
      // the form and its rows name the previous dataset's protected features
      entry(panel, "settings")["output_area"] = py::list();
    }
    // The order matters: the choices are rewritten for the new task type first, then
    // `sort_out_param` works through the table, and the widgets are refreshed last so that they
    // show the outcome.
    rewrite_metric_choices(panel, metric_lists(panel.attr("ds").attr("task_type")));
    panel.attr("sort_out_param")();
    for (const char* key : {"metrics", "diagnose", "thresholding", "binning"})
      panel.attr("refresh_setting_widgets")(key);
    // the models change with the loading check, not with the selector
    py::object previous = panel.attr("models");
    // Builds the model selector for the new dataset. The earlier models are put back right after
    // it, so if `connect_model` then meets loading errors, the panel still has the models its
    // suite was made from.
    panel.attr("get_model_select")(py::arg("relate_data") = name);
    panel.attr("models") = previous;
    connect_model(panel, k["widget"], k["event"], panel.attr("model_select").attr("v_models"));
    return none();
  });

  py::object switch_btn = handler("switch_btn", {tk::arg("panel")}, [](tk::Call& k) {
    py::object panel = k["panel"];
    py::object idx = k["data"];
    // An event whose data is an empty dict counts as a click on the first tab, the settings.
    if (py::isinstance<py::dict>(idx) && py::len(idx) == 0) idx = py::int_(0);
    py::dict config = panel.attr("get_group_config")();
    // The settings tab stays reachable without groups, since that is where they are added; for any
    // other tab the alert is shown and the present tab kept.
    if (config.size() == 0 && !idx.equal(py::int_(0))) {
      show_errors(panel, py::list(py::make_tuple(alert("Please set protected feature first"))));
      return none();
    }
    if (!idx.equal(py::int_(0))) {
      py::list errors = panel.attr("get_loading_error")(py::arg("model_selected") = panel.attr("models"),
                                                        py::arg("require_protected") = true);
      if (errors.size()) {
        show_errors(panel, errors);
        return none();
      }
    }
    panel.attr("switch_tab_general")(idx);
    return none();
  });

  // ---------------------------------------------------------------- diagnose row click

  py::object show_related = tk::function(
      "show_related", {tk::arg("panel"), tk::arg("result"), tk::arg("table"), tk::arg("data")}, [](tk::Call& k) {
        py::object panel = k["panel"], result = k["result"], data = k["data"];
        panel.attr("data_grid").attr("selected_idx") = data;
        // `data` is a position in the ranked table. The displayed rows are the first ten of that
        // same order, so a clicked position fits both.
        py::object row = k["table"].attr("iloc")[data];
        py::object feature = row["Feature"];
        py::dict option = result.attr("options")[feature][row["Group"]];
        py::list names = py::list(panel.attr("ds").attr("feature_names"));
        py::object types = panel.attr("ds").attr("feature_types");
        py::object kind = types[names.attr("index")(feature)];
        if (py::str(kind).cast<std::string>() == "numerical") {
          py::object label = option["xAxis"][py::int_(1)]["axisLabel"];
          py::dict formatter;
          // Keeps the lower end of a segment as its axis label: "[0.5,1.2)" is split at the comma
          // into "[0.5", and dropping the first character leaves "0.5".
          formatter["arguments"] = "value,index";
          formatter["body"] = "return value.split(',')[0].slice(1);";
          label["formatter_func"] = formatter;
          label["rotate"] = 0;
        }
        for (int i : {0, 1}) option["grid"][py::int_(i)]["left"] = "15%";
        for (int i : {0, 1}) option["grid"][py::int_(i)]["containLabel"] = false;
        // moved right by its left margin, a grid as wide as the area reached past its right
        // edge, where the threshold line and the last segments were cut
        tarsic_panels::keep_off_right_edge(option);
        option["figsize"] = tarsic_panels::figure_size(panel, 2).dict();
        // Stored after the layout changes above and before drawing, so the latest result follows
        // the row last selected rather than the whole analysis.
        entry(panel, "diagnose")["latest_result"] = copy_showing(result, option);
        clear_and(panel.attr("diagnose_out2"), [&] { bound("vistrel").attr("vistrel_plot")(option); });
        return none();
      });

  // A row click: its error in the panel, and no chart of another row left as this one's.
  py::object click_row = tk::function(
      "click_row", {tk::arg("panel"), tk::arg("result"), tk::arg("table"), tk::arg("data")},
      [show_related](tk::Call& k) {
        py::object panel = k["panel"];
        try {
          show_related(panel, k["result"], k["table"], k["data"]);
        } catch (py::error_already_set& e) {
          if (!e.matches(PyExc_Exception)) throw;
          clear_and(panel.attr("diagnose_out2"), [] {});
          entry(panel, "diagnose")["latest_result"] = none();
          tell(panel, "diagnose", error_text(e));
        }
        return none();
      });

  // ---------------------------------------------------------------- the class

  tk::Class c(m, "EquityPanel", py::make_tuple(m.attr("BasePanel")));
  c.doc("Panel for tesing fairness of model");
  // Captured by the constructor, which needs to name this class when it calls the base's
  // `__init__`.
  tk::ClassRef cls = c.ref();

  c.def("__init__",
        {tk::arg("experiment"), tk::arg("data_select_disable", false).annot("bool"),
         tk::arg("param_dict", py::none()).annot("Optional[dict]")},
        [cls](tk::Call& k) {
          // A wrong type is refused before the base constructor runs, so no half-built panel is
          // left behind by it.
          tk::check_type(k["param_dict"], "param_dict", tk::Type::Dict, true);
          py::object s = k.self();
          tk::super(cls, s, "__init__")(py::arg("experiment") = k["experiment"],
                                        py::arg("data_select_disable") = k["data_select_disable"],
                                        py::arg("param_dict") = k["param_dict"]);
          s.attr("get_dataset_select")(py::arg("splitted") = true);
          s.attr("data_select") = s.attr("get_data_select")(py::arg("default") = "test");
          py::list names = s.attr("dataset_list");
          py::object relate = names.size() ? py::object(names[0]) : py::object(py::str(""));
          s.attr("get_model_select")(py::arg("relate_data") = relate);
          // the base leaves None when nothing is chosen
          py::list models = s.attr("models").is_none() ? py::list() : py::list(s.attr("models"));
          s.attr("models") = models;
          s.attr("ts") = new_suite(s, models);
          s.attr("single_model") = models.size() == 1;
          // A table passed in by the caller is used as it stands. Without one the choices come
          // from the experiment's task type, and `sort_out_param` completes them.
          if (k.none("param_dict")) {
            py::object task = s.attr("experiment").attr("get_dataset_info")()["task_type"];
            s.attr("param_dict") = settings_table(metric_lists(task));
            s.attr("sort_out_param")();
          }
          // The columns are tab key, title, panel method, update method and icon; an empty update
          // name becomes None, as for the settings tab. `set_tab_states` counts on this order of
          // rows.
          const char* tabs[][5] = {
              {"settings", "Settings", "_settings_panel", "", "mdi-alpha-s-box"},
              {"metrics", "Disparity Metrics", "_metrics_panel", "_update_metrics", "mdi-sticker-check-outline"},
              {"diagnose", "Diagnose", "_diagnose_panel", "_update_diagnose", "mdi-file-search-outline"},
              {"two_sample_test", "Two Sample Test", "_two_sample_check_panel", "_update_two_sample_test",
               "mdi-clipboard-list-outline"},
              {"thresholding", "Bias Mitigation-Thresholding", "_thresholding_panel", "_update_thresholding",
               "mdi-chart-multiline"},
              {"binning", "Bias Mitigation-Binning", "_binning_panel", "_update_binning", "mdi-chart-bar"}};
          py::dict table;
          for (auto& t : tabs)
            table[t[0]] = tarsic_panels::tab_entry(t[1], s.attr(t[2]),
                                                   std::string(t[3]).empty() ? none() : py::object(s.attr(t[3])), t[4]);
          s.attr("switch_dict") = table;
          // The card rows and output areas are made once and live as long as the panel; later runs
          // replace their contents, so an `output_area` that already contains them stays valid.
          for (const char* n : {"two_sample_test_output_widgets", "thresholding_output_widgets", "binning_output_widgets"})
            s.attr(n) = vue("Row")(py::arg("children") = py::list());
          for (const char* n : {"diagnose_out", "diagnose_out2", "metric_out"}) s.attr(n) = bound("ipywidgets").attr("Output")();
          for (const char* n : {"metric_caption", "diagnose_caption", "diagnose_caption2"}) s.attr(n) = caption("");
          return none();
        });

  c.def("_tab_template", {}, [category_change, add_one_line](tk::Call& k) {
    py::object s = k.self();
    // One dict shared by the closures of both handlers. `category_change` and `add_one_line` find
    // their widgets in it by key when they run, so `area` may be added after the first closure was
    // made.
    py::dict form;
    form["add"] = vue("Btn")(py::arg("children") = py::make_tuple("ADD"), py::arg("color") = "primary",
                             py::arg("outlined") = true, py::arg("class_") = "py-2 my-2");
    py::object ds = s.attr("ds");
    // a dataset without protected features has no protected table to read
    py::list features;
    if (py::len(ds.attr("protected_feature_names")))
      features = py::list(ds.attr("protected_data").attr("columns"));
    // Starts afresh with every form, so the types recorded for an earlier dataset's features do
    // not carry over to features of the same name.
    s.attr("category_type") = py::dict();
    py::object first = features.size() ? py::object(features[0]) : none();
    auto select = [&](const char* label) {
      return vue("Select")(py::arg("label") = label, py::arg("items") = features, py::arg("v_model") = first,
                           py::arg("required") = true, py::arg("dense") = true, py::arg("outlined") = true);
    };
    auto slider = [&](const char* label) {
      return vue("RangeSlider")(py::arg("label") = label, py::arg("v_model") = py::make_tuple(0, 1), py::arg("min") = 0,
                                py::arg("max") = 1, py::arg("step") = 0.1, py::arg("thumb_label") = "always",
                                py::arg("thumb_size") = 25, py::arg("dense") = true, py::arg("hide_details") = true,
                                py::arg("outlined") = true, py::arg("class_") = "pt-8 px-4 pb-2");
    };
    form["feature"] = select("Feature");
    form["protected_category"] = select("Protected Category");
    form["reference_category"] = select("Reference Category");
    form["protected_range"] = slider("Protected Range");
    form["reference_range"] = slider("Reference Range");
    auto col = [](py::object child) {
      return vue("Col")(py::arg("class_") = "d-flex pt-2 pb-0", py::arg("cols") = "12", py::arg("sm") = "4",
                        py::arg("children") = py::make_tuple(child));
    };
    py::object feature_row = vue("Row")(py::arg("class_") = "pb-0", py::arg("align") = "center",
                                        py::arg("children") = py::make_tuple(col(form["feature"])));
    py::object value_row = vue("Row")(
        py::arg("class_") = "pb-0", py::arg("align") = "center",
        py::arg("children") = py::make_tuple(col(form["protected_category"]), col(form["reference_category"])));
    form["value_row"] = value_row;
    py::object heading = vue("Html")(py::arg("tag") = "h3", py::arg("children") = py::make_tuple("Fairness Settings"));
    py::object row_widget = vue("Container")(py::arg("class_") = "m-0",
                                             py::arg("children") = py::make_tuple(heading, feature_row, value_row, form["add"]));
    py::object change = tk::closure(category_change, py::make_tuple(s, form));
    form["feature"].attr("on_event")("change", change);
    // The change event fires on a user's action, so the first feature is announced by hand. Until
    // this call the pickers hold feature names and `tmp_type` does not belong to this form.
    // `value_row` must already be in the form here.
    if (!first.is_none()) change(form["feature"], "change", first);
    py::object area = vue("Container")(py::arg("class_") = "pb-0", py::arg("children") = py::list());
    form["area"] = area;
    form["add"].attr("on_event")("click", tk::closure(add_one_line, py::make_tuple(s, form)));
    // `get_group_config` finds the rows by position, as the second element of this list, so the
    // order of the two must stay.
    return py::object(py::list(py::make_tuple(row_widget, area)));
  });

  c.def("_settings_panel", {}, [](tk::Call& k) {
    py::object s = k.self();
    py::dict e = entry(s, "settings");
    // An existing form is left alone, so the rows added to it survive a change of tab. It is
    // rebuilt once `connect_dataset` has emptied the area.
    if (py::len(e["output_area"])) return none();
    py::object content = vue("Html")(py::arg("tag") = "div", py::arg("style_") = "width:100%;",
                                     py::arg("children") = s.attr("_tab_template")());
    // The nesting is read back by `get_group_config`: the card's first child is this `content`,
    // and the second child of that is the area with the rows.
    e["output_area"] = py::list(py::make_tuple(
        vue("Card")(py::arg("class_") = "px-2 py-2", py::arg("children") = py::make_tuple(content))));
    return none();
  });

  // ---------------------------------------------------------------- disparity metrics

  c.def("_metrics_panel", {}, [](tk::Call& k) {
    py::object s = k.self();
    py::dict e = entry(s, "metrics");
    // Must come before the update, which would otherwise return at once on inputs that failed
    // during the previous showing.
    new_showing(s, "metrics");
    if (!py::len(e["output_area"]))
      e["output_area"] = py::list(py::make_tuple(vue("Row")(py::arg("children") = py::make_tuple(
          s.attr("display_card")(with_caption(s.attr("metric_caption"), s.attr("metric_out")))))));
    s.attr("_update_metrics")();
    return none();
  });

  c.def("_update_metrics", {}, [](tk::Call& k) {
    py::object s = k.self();
    py::dict e = entry(s, "metrics");
    py::dict config = s.attr("get_group_config")();
    // Without groups nothing is run and nothing cleared, so whatever the tab shows stays.
    if (!config.size()) return none();
    run_tab(s, "metrics", config, [&] { metrics_run(s, e, config); }, [&] { clear_and(s.attr("metric_out"), [] {}); });
    return none();
  });


  // ---------------------------------------------------------------- segment fairness

  c.def("_diagnose_panel", {}, [](tk::Call& k) {
    py::object s = k.self();
    py::dict e = entry(s, "diagnose");
    new_showing(s, "diagnose");
    if (!py::len(e["output_area"])) {
      py::object row = vue("Row")(py::arg("children") = py::make_tuple(
          s.attr("display_card")(with_caption(s.attr("diagnose_caption"), s.attr("diagnose_out"))),
          s.attr("display_card")(with_caption(s.attr("diagnose_caption2"), s.attr("diagnose_out2")))));
      e["output_area"] = py::list(py::make_tuple(row));
    }
    s.attr("_update_diagnose")();
    // When `run_tab` skips the run the table made earlier is still on the panel, so it is
    // displayed again here. After a failure or an empty result `data_grid` has been removed and
    // this does nothing.
    if (py::hasattr(s, "data_grid"))
      clear_and(s.attr("diagnose_out"), [&] { bound("display")(s.attr("data_grid")); });
    return none();
  });

  c.def("_update_diagnose", {}, [show_related, click_row](tk::Call& k) {
    py::object s = k.self();
    py::dict e = entry(s, "diagnose");
    py::dict config = s.attr("get_group_config")();
    if (!config.size()) return none();
    auto clear = [&] {
      // The attribute itself has to go, because `_diagnose_panel` displays whatever `data_grid` it
      // finds.
      if (py::hasattr(s, "data_grid")) py::delattr(s, "data_grid");
      clear_and(s.attr("diagnose_out"), [] {});
      clear_and(s.attr("diagnose_out2"), [] {});
    };
    run_tab(s, "diagnose", config, [&] {
      // Checked before the analysis starts, so a count outside its range is reported under the
      // field's own label and the suite is not called.
      check_count(s, "diagnose", "bins");
      clear();
      std::string favourable = favourable_text(s, "diagnose");
      set_caption(s.attr("diagnose_caption"), favourable);
      set_caption(s.attr("diagnose_caption2"), favourable);
      // Each feature becomes a tuple of its own, so the suite receives (("a",), ("b",)) for
      // features a and b, which asks for two separate segmentations and not one over both.
      py::list one_each;
      for (auto f : s.attr("ds").attr("feature_names")) one_each.append(py::make_tuple(f));
      py::object metric = setting(s, "diagnose", "metric");
      py::object result = s.attr("ts").attr("diagnose_segment_fairness")(
          py::arg("group_config") = deepcopy(config), py::arg("dataset") = s.attr("data_select").attr("v_model"),
          py::arg("features") = py::tuple(one_each),
          py::arg("method") = py::str(setting(s, "diagnose", "binning_method")).attr("lower")(),
          py::arg("bins") = setting(s, "diagnose", "bins"), py::arg("metric") = metric);
      e["group_config"] = config;
      py::object pd = bound("pd");
      py::list frames;
      for (auto kv : py::dict(result.attr("table"))) {
        // The group's name is written into a copy, which keeps the tables inside the result free
        // of the extra column.
        py::object t = kv.second.attr("copy")();
        t["Group"] = kv.first;
        frames.append(t);
      }
      // pandas refuses to concatenate an empty list, hence the empty frame. The index is
      // renumbered because the frames may repeat their labels, and the ranking below selects rows
      // by label.
      py::object combined = frames.size() ? pd.attr("concat")(frames, py::arg("ignore_index") = true) : pd.attr("DataFrame")();
      if (py::len(combined) == 0) {
        // nothing to rank: no table, no row to draw
        if (py::hasattr(s, "data_grid")) py::delattr(s, "data_grid");
        clear_and(s.attr("diagnose_out"), [&] {
          bound("display")(vue("Alert")(py::arg("children") = py::make_tuple("No weak segment found."),
                                        py::arg("type") = "info", py::arg("dense") = true));
        });
        // A normal return, so `run_tab` counts this as a good run and does not repeat it for the
        // same inputs.
        return;
      }
      bool smd = py::str(metric).cast<std::string>() == "SMD";
      // Puts the worst segments first and missing values last. For SMD a large distance from 0 is
      // worst, so -0.4, 0.1 and NaN get the keys 0.4, 0.1 and 0 and sort downwards. For the ratios
      // a small value is worst, so 0.6, 0.9 and NaN get 0.6, 0.9 and 100 and sort upwards.
      py::object key = combined[metric].attr("abs")().attr("fillna")(smd ? 0 : 100);
      // Merge sort is stable, so segments with equal keys keep the order of their groups and
      // features from one run to the next.
      py::object order = key.attr("sort_values")(py::arg("ascending") = !smd, py::arg("kind") = "mergesort").attr("index");
      py::object ranked = combined.attr("loc")[order].attr("reset_index")(py::arg("drop") = true);
      // Ten rows rounded to four places go on display. They are cast to object first because a
      // float column would turn the None written on the next line back into NaN.
      py::object shown = ranked.attr("head")(10).attr("round")(4).attr("astype")(builtin("object"));
      shown = shown.attr("where")(shown.attr("notna")(), none());
      name_segments(s.attr("ds"), shown);
      s.attr("data_grid") = bound("TarsicRowSelectableTable")(py::arg("desserts") = shown.attr("values").attr("tolist")(),
                                                              py::arg("headers") = py::list(ranked.attr("columns")),
                                                              py::arg("selected_idx") = 0);
      // Clicks work on the full ranked table with its unrounded values and original segment codes,
      // not on the rows made for display.
      py::tuple bound_to = py::make_tuple(s, result, ranked);
      s.attr("data_grid").attr("on_click")(tk::closure(click_row, bound_to));
      clear_and(s.attr("diagnose_out"), [&] { bound("display")(s.attr("data_grid")); });
      // the first row's chart belongs to the run: its error is the run's
      tk::closure(show_related, bound_to)(0);
    }, clear);
    return none();
  });

  // ---------------------------------------------------------------- two-sample test and mitigation

  // One card per chart, each drawn in its own output area.
  auto draw_cards = [](py::handle s, py::handle row, py::object options, const char* skip, const std::string& favourable) {
    py::list cards;
    for (auto kv : py::dict(options)) {
      // A null `skip` draws every chart; otherwise the one stored under that key is left out.
      if (skip && py::str(kv.first).cast<std::string>() == skip) continue;
      py::object option = py::reinterpret_borrow<py::object>(kv.second);
      py::object out = bound("ipywidgets").attr("Output")();
      tarsic_panels::in_area(out, [&] {
        option["figsize"] = tarsic_panels::figure_size(s, 2).dict();
        bound("vistrel").attr("vistrel_plot")(option);
      });
      cards.append(s.attr("display_card")(with_caption(caption(favourable), out)));
    }
    // The cards are attached together at the end, so an error while drawing one of them leaves the
    // row as it was, empty after the start of `card_update`.
    row.attr("children") = cards;
  };

  auto builder = [](const char* key, const char* row_name, const char* update, bool store_first) {
    return [key, row_name, update, store_first](tk::Call& k) {
      py::object s = k.self();
      py::dict e = entry(s, key);
      new_showing(s, key);
      if (!py::len(e["output_area"])) {
        // With `store_first` the area is in place before the update runs. Otherwise it is stored
        // after it, so an error that leaves the update method also leaves the area empty, and the
        // next showing builds it again.
        py::list area = py::list(py::make_tuple(s.attr(row_name)));
        if (store_first) e["output_area"] = area;
        s.attr(update)();
        if (!store_first) e["output_area"] = area;
      } else {
        s.attr(update)();
      }
      return none();
    };
  };

  // The update the two-sample and mitigation tabs share: a run on the rows'
  // groups with the tab's own arguments, kept whole and drawn one card per chart.
  auto card_update = [draw_cards](const char* key, const char* row_name, const char* method, const char* skip,
                                  std::vector<const char*> settings, bool classification_only) {
    // Everything is captured by value; the `const char*` captures stay valid because the callers
    // below pass string literals.
    return [=](tk::Call& k) {
      py::object s = k.self();
      py::dict config = s.attr("get_group_config")();
      if (!config.size()) return none();
      py::object row = s.attr(row_name);
      py::object task = s.attr("ds").attr("task_type");
      // Decided ahead of `run_tab`, so no inputs are recorded for a task the tab does not cover,
      // and the alert takes the place of the cards.
      if (classification_only && (!py::isinstance<py::str>(task) || task.cast<std::string>() != "Classification")) {
        row.attr("children") = py::list(py::make_tuple(alert("Not support for regression task")));
        return none();
      }
      run_tab(s, key, config, [&] {
        if (std::string(key) == "binning") check_count(s, key, "bins");
        row.attr("children") = py::list();
        py::dict kwargs;
        kwargs["group_config"] = deepcopy(config);
        kwargs["dataset"] = s.attr("data_select").attr("v_model");
        // Settings are passed to the suite under their own names, so a name in this list must be
        // both a row of the tab and a parameter of the method. The binning method is lowered on
        // the way: "Auto-XGB1" becomes "auto-xgb1".
        for (const char* name : settings) {
          py::object value = setting(s, key, name);
          kwargs[name] = std::string(name) == "binning_method" ? py::object(py::str(value).attr("lower")()) : value;
        }
        if (std::string(key) == "thresholding") kwargs["proba_cutoff"] = 30;
        py::object result = s.attr("ts").attr(method)(**kwargs);
        py::dict e = entry(s, key);
        e["group_config"] = config;
        e["latest_result"] = result;
        // the report page shows one table
        if (std::string(key) == "binning") result.attr("table") = result.attr("table")["Fairness"];
        draw_cards(s, row, result.attr("options"), skip, favourable_text(s, key));
      }, [&] { row.attr("children") = py::list(); });
      return none();
    };
  };

  c.def("_two_sample_check_panel", {},
        builder("two_sample_test", "two_sample_test_output_widgets", "_update_two_sample_test", true));
  // Calls the same suite method as the metrics tab but without a metric, and leaves out the
  // "fairness" chart, which is the one that tab shows.
  c.def("_update_two_sample_test", {},
        card_update("two_sample_test", "two_sample_test_output_widgets", "diagnose_fairness", "fairness", {}, false));
  c.def("_thresholding_panel", {}, builder("thresholding", "thresholding_output_widgets", "_update_thresholding", true));
  c.def("_update_thresholding", {},
        card_update("thresholding", "thresholding_output_widgets", "diagnose_rethreshold_for_parity", nullptr,
                    {"favorable_label", "metric", "performance_metric"}, true));
  c.def("_binning_panel", {}, builder("binning", "binning_output_widgets", "_update_binning", false));
  c.def("_update_binning", {},
        card_update("binning", "binning_output_widgets", "diagnose_rebin_for_parity", nullptr,
                    {"favorable_label", "metric", "performance_metric", "binning_method", "bins"}, false));

  // ---------------------------------------------------------------- group configuration

  c.def("get_group_config", {}, [](tk::Call& k) {
    py::object s = k.self();
    py::list area_list = entry(s, "settings")["output_area"];
    // no form yet (a dataset just chosen): no groups
    if (area_list.size() == 0) return py::object(py::dict());
    // Walks from the last card through its content div to the second element of `_tab_template`,
    // the container with the rows.
    py::object area = area_list[area_list.size() - 1].attr("children")[py::int_(0)].attr("children")[py::int_(1)];
    py::list rows;
    // Dividers and deleted rows have no children and are passed over.
    for (auto child : area.attr("children"))
      if (py::len(child.attr("children"))) rows.append(child);
    // Counted in a pass of its own, so that the first of several rows on one feature already gets
    // the longer name below.
    py::dict counts;
    for (auto row : rows) {
      py::object f = cell_text(row, 0);
      counts[f] = py::int_(counts.contains(f) ? py::int_(counts[f]).cast<long>() + 1 : 1);
    }
    py::dict config;
    // Read only when there are rows, since a dataset without protected features has no such table.
    py::object protected_data = rows.size() ? s.attr("ds").attr("protected_data") : none();
    for (auto row : rows) {
      py::object feature = cell_text(row, 0);
      py::object column = protected_data[feature];  // a row of another dataset fails here
      py::object stored = py::getattr(row, "group_values", none());
      py::object pro_text, ref_text, pro, ref;
      bool categorical;
      if (!stored.is_none()) {
        pro_text = stored["protected_text"];
        ref_text = stored["reference_text"];
        pro = stored["protected"];
        ref = stored["reference"];
        categorical = py::str(stored["kind"]).cast<std::string>() == "categorical";
      } else {
        pro_text = pro = text_after_label(cell_text(row, 1));
        ref_text = ref = text_after_label(cell_text(row, 2));
        py::object types = bound("check_type")(protected_data[py::list(py::make_tuple(feature))]);
        categorical = py::str(types[py::int_(0)][py::int_(0)]).cast<std::string>() == "categorical";
        if (!categorical) {
          // Turns a text such as "[0.0, 30.0]" back into a list of numbers; it accepts Python
          // literals only and does not run expressions.
          pro = bound("ast").attr("literal_eval")(pro_text);
          ref = bound("ast").attr("literal_eval")(ref_text);
        }
      }
      py::object name = feature;
      // Two rows on `age` are told apart by their groups, for example "age(Ref:[30.0, 60.0]
      // Pro:[0.0, 30.0])"; a feature used once keeps its plain name. Rows equal in everything give
      // the same name, and the later one replaces the earlier.
      if (py::int_(counts[feature]).cast<long>() > 1)
        name = py::str(feature) + py::str("(Ref:") + py::str(ref_text) + py::str(" Pro:") + py::str(pro_text) +
               py::str(")");
      py::dict record;
      record["feature"] = feature;
      if (categorical) {
        py::dict kinds = s.attr("category_type");
        bool known = kinds.contains(feature);
        // A category read from text cannot be given its type without a recorded kind, so this
        // stops instead of comparing text with numbers. A row with stored values has its type
        // already and goes on.
        if (!known && stored.is_none()) throw py::key_error(py::str(feature).cast<std::string>());
        record["protected"] = known ? as_kind(pro, kinds[feature]) : plain(pro);
        record["reference"] = known ? as_kind(ref, kinds[feature]) : plain(ref);
      } else {
        // both ends belong to a range; a shared end goes to the lower range only
        bool pro_lower = true, ref_lower = true;
        // With protected 0 to 30 and reference 30 to 60 the ends meet at 30, so the reference
        // loses its lower end and 30 counts as protected. With the roles swapped the protected
        // range gives way. Ranges that do not meet end to end keep both ends.
        if (list_max(pro) == list_min(ref))
          ref_lower = false;
        else if (list_max(ref) == list_min(pro))
          pro_lower = false;
        record["protected"] = range_record(pro, pro_lower);
        record["reference"] = range_record(ref, ref_lower);
      }
      config[name] = record;
    }
    return py::object(config);
  });

  // ---------------------------------------------------------------- show

  c.def("show_panel", {}, [switch_btn, connect_dataset, connect_data, connect_model](tk::Call& k) {
    py::object s = k.self();
    py::object btn = bound("register_btn_popup")(py::arg("experiment") = s.attr("experiment").attr("name"),
                                                 py::arg("register_func") = s.attr("register_test_general"));
    py::object box = bound("custom_widgets_container")(py::list(py::make_tuple(btn)));
    py::object nav = s.attr("navigator")(
        py::arg("title") = "Model Fairness", py::arg("tab_area") = true,
        py::arg("select_list") = py::list(py::make_tuple(s.attr("dataset_select"), s.attr("data_select"), s.attr("model_select"))),
        py::arg("custom_widgets") = py::list(py::make_tuple(box)));
    s.attr("panel_template")(nav);
    set_tab_states(s);
    s.attr("initialize_panel")();
    // Loading problems are shown inside the panel, which is still completed and returned, so the
    // user can choose another dataset or model.
    py::list errors = s.attr("get_loading_error")(py::arg("model_selected") = s.attr("model_select").attr("v_models"),
                                                  py::arg("require_protected") = true);
    if (errors.size()) show_errors(s, errors);
    // The panel is bound as the first argument of each handler, which is what `handler` looks for
    // when it decides to show errors in the panel.
    s.attr("selected_item").attr("on_event")("change", tk::closure(switch_btn, py::make_tuple(s)));
    s.attr("dataset_select").attr("on_event")("change", tk::closure(connect_dataset, py::make_tuple(s)));
    s.attr("data_select").attr("on_event")("change", tk::closure(connect_data, py::make_tuple(s)));
    s.attr("model_select").attr("on_event")("change", tk::closure(connect_model, py::make_tuple(s)));
    return py::object(s.attr("whole_panel"));
  });

  c.finish();
}
