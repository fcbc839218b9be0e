// The model tuning panel: rows of tuned and fixed hyper-parameters, a grid or
// random search on one validation fold, its parallel chart and leaderboard,
// and the registration of a chosen candidate.
//
// Handlers are closures over the panel and the widgets of one tab build
// (tk::closure), so a panel and its widgets never hold each other through
// cycles the collector cannot see. The names the panel works with (the zoo, the
// tuners, the chart package, the display functions) are module attributes read
// at call time, so they can be replaced on the module.
#include <tarsic_tk/toolkit.hpp>

#include "core/candidate_grid.hpp"
#include "core/errors.hpp"
#include "panel_support.hpp"
#include "leaderboard.hpp"
#include "zoo_panels.hpp"

#include <charconv>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace zp = tarsic_panels::zoo_panels;
namespace checks = tarsic_panels::checks;

namespace {

// The helper `here` imports the module by this path, so it must match the path under which the
// extension is importable. Otherwise the lookups would not reach the attributes that
// PYBIND11_MODULE sets below.
const char* const kModule = "tarsic.dashboard.panels.tuning_panel";

using tarsic_panels::vue;
py::module_ builtins() { return py::module_::import("builtins"); }
// A module-level name of this module, read when it is used.
py::object here(const char* name) { return tk::import(kModule).attr(name); }

// Goes through Python's str(), so None becomes the text "None". Callers for which that matters
// test for None or for a str first, as `register_model` does with the name field.
std::string text(py::handle v) { return py::str(v).cast<std::string>(); }

using tarsic_panels::copy_list;

// ------------------------------------------------------------------ candidate values

py::object get_search_space(tk::Call& k) {
  // None and a number take different paths: without a count `grid` stays 0 and `candidate_values`
  // is told by a separate flag that none was given, so a typed 0 is still seen as a count.
  py::object grid_arg = k["grid_"];
  long long grid = 0;
  if (!grid_arg.is_none()) {
    // a count past 64 bits is as refused as any count out of range, not a failed conversion
    int overflow = 0;
    // On overflow the call returns -1 and sets only the flag, without a Python error. The flag is
    // therefore what tells a huge count from a real -1, and the next line replaces the result by
    // the nearest 64-bit limit.
    grid = PyLong_AsLongLongAndOverflow(py::int_(grid_arg).ptr(), &overflow);
    if (overflow != 0) grid = overflow > 0 ? LLONG_MAX : LLONG_MIN;
    // one candidate: the lower bound as given, nothing else looked at
    if (grid == 1) return py::list(py::make_tuple(k.raw["min_"]));
  }
  bool integer = py::bool_(k["integer"]);
  std::vector<double> values;
  // The core function knows nothing of Python, so its own ValueError type is caught here and
  // raised again as Python's ValueError with the same text. `read_rows` turns that into an alert.
  try {
    values = tarsic::core::candidate_values(tk::to_float(k["min_"]), tk::to_float(k["max_"]), !grid_arg.is_none(), grid,
                                            text(k["method"]) == "Grid", integer, text(k["transform"]));
  } catch (const tarsic::core::ValueError& e) {
    tk::raise(PyExc_ValueError, e.what());
  }
  py::list out;
  // PyLong_FromDouble cuts towards zero and returns a new reference, which reinterpret_steal takes
  // over without another increment. A real parameter stays a float, so 3.0 is handed on as 3.0 and
  // not as 3.
  for (double v : values)
    out.append(integer ? py::reinterpret_steal<py::object>(PyLong_FromDouble(v)) : py::object(py::float_(v)));
  return out;
}

// ------------------------------------------------------------------ small helpers

using tarsic_panels::in_area;
using tarsic_panels::muted_in;

// Runs `body`, then `cleanup` on every path (an error of the cleanup does not
// hide the body's own).
template <class F, class G>
void finally(F&& body, G&& cleanup) {
  // Cleanup runs once on either path. After a failing body a Python error of the cleanup is
  // dropped and the first error is rethrown; after a body that succeeded, an error of the cleanup
  // reaches the caller. An early return inside the body lambda counts as success, which
  // `tune_model` and `register_model` rely on.
  try {
    body();
  } catch (...) {
    try {
      cleanup();
    } catch (py::error_already_set&) {
    }
    throw;
  }
  cleanup();
}

// An ordinary error, turned into the text a user reads; interrupts go on.
struct Caught {
  // Starts as true so that a default-built value means "no error". `read_rows` uses this for
  // integers, where it sets `ok` itself and never fills `message`.
  bool ok = true;
  std::string message;
};

template <class F>
Caught attempt(F&& body) {
  Caught c;
  c.ok = checks::attempt(std::forward<F>(body), c.message);
  return c;
}

py::object alert(const std::string& message, const char* cls) { return tarsic_panels::alert(message, "error", cls); }

// Displays into whatever output is current, so it is meant to be called inside `in_area`.
// `read_rows` raises its alerts this way while `tune_model` holds the `tune_out` area open.
void show_alert(const std::string& message, const char* cls = "mx-4 my-2") { here("display")(alert(message, cls)); }

// Wraps one widget in a column of its own. `child_widget` depends on this nesting: it takes the
// first child of the column to get the widget back.
py::object col(py::object widget, const char* sm) {
  return vue("Col")(py::arg("class_") = "d-flex py-0", py::arg("cols") = "14", py::arg("sm") = sm,
                           py::arg("children") = py::make_tuple(widget));
}

// A null `cls` leaves the class argument out altogether instead of passing an empty one.
py::object row(const char* cls, py::list children) {
  if (cls) return vue("Row")(py::arg("class_") = cls, py::arg("align") = "center", py::arg("children") = children);
  return vue("Row")(py::arg("align") = "center", py::arg("children") = children);
}

py::object heading(const char* words, const char* style = nullptr) {
  if (style)
    return vue("Html")(py::arg("tag") = "div", py::arg("class_") = "text-subtitle1", py::arg("style_") = style,
                              py::arg("children") = py::make_tuple(words));
  return vue("Html")(py::arg("tag") = "div", py::arg("class_") = "text-subtitle1",
                            py::arg("children") = py::make_tuple(words));
}

py::object close_button() {
  py::object icon = vue("Icon")(py::arg("children") = py::make_tuple("mdi-window-close"));
  return vue("Btn")(py::arg("color") = "primary", py::arg("outlined") = true, py::arg("icon") = true,
                           py::arg("children") = py::make_tuple(icon));
}

py::object row_select(py::list items, py::object value) {
  return vue("Select")(py::arg("outlined") = true, py::arg("required") = true, py::arg("dense") = true,
                              py::arg("hide_details") = true, py::arg("v_model") = value, py::arg("items") = items);
}

// The declared type of a settings entry as a type object ("int" read as int).
py::object declared_type(py::handle entry) {
  // Entries may declare a type either as a type object or as its name. A name is looked up in
  // builtins, so "float" gives the type float, and a name that builtins lacks raises
  // AttributeError.
  py::object t = py::reinterpret_borrow<py::object>(entry)["type"];
  if (py::isinstance<py::str>(t)) t = builtins().attr(t);
  return t;
}

// Compares by identity, so a subclass does not match: bool is not taken for int here.
bool is_type(py::handle t, const char* name) { return t.is(builtins().attr(name)); }

// "Parameter: " and the type name of a declared type.
py::str type_label(py::handle entry) {
  // The wording is also data: `read_rows` takes the part after the last ": " to decide whether a
  // row holds integers. Renaming "Integer" here without changing that test would make integer rows
  // sample real values. A type outside the table raises KeyError with the type as its argument.
  py::object t = declared_type(entry);
  const char* names[][2] = {{"str", "Categorical"}, {"int", "Integer"}, {"float", "Continuous"}, {"list", "List"}};
  for (auto& n : names)
    if (is_type(t, n[0])) return py::str(std::string("Parameter: ") + n[1]);
  PyErr_SetObject(PyExc_KeyError, t.ptr());
  throw py::error_already_set();
}

// The value a row's widget holds: the choice boxes keep theirs in v_models.
py::object widget_value(py::handle w) {
  // `v_models` is looked for first because a widget that has it keeps its selection there, and
  // reading `v_model` would miss the chosen values.
  if (py::hasattr(w, "v_models")) return w.attr("v_models");
  return w.attr("v_model");
}

// Follows row, column, widget: child `i` of the row is a column, and its first child is the
// widget. With a tuned numeric row, index 0 is the parameter select and index 4 the count field.
py::object child_widget(py::handle r, py::ssize_t i) {
  py::list kids = r.attr("children");
  py::object c = kids[i];
  return py::list(c.attr("children"))[0];
}

py::object append_child(py::handle parent, py::handle child) {
  // The longer list is assigned back as a whole, because widget traits announce a change on
  // assignment and not when a list is altered in place. Appending directly would leave the browser
  // showing the old children.
  py::list kids = copy_list(parent.attr("children"));
  kids.append(child);
  parent.attr("children") = kids;
  return py::none();
}

// The model class name of a model key for a task type.
py::object model_class_name(py::handle model_type, py::handle task) {
  // Each entry of the table is read as a pair with the regression class first and the other class
  // second. A task that is None or is not a string takes the second, so a panel without a known
  // task type falls to the classification side, as in `metric_list`.
  py::tuple pair = py::tuple(here("MODEL_NAME_DICT")[model_type]);
  bool regression = py::isinstance<py::str>(task) && text(task) == "Regression";
  return pair[regression ? 0 : 1];
}

py::object metric_list(py::handle task) {
  bool regression = py::isinstance<py::str>(task) && text(task) == "Regression";
  return copy_list(here(regression ? "REGRESSION_METRICS" : "CLASSIFICATION_METRICS"));
}

py::object feature_names(py::handle ds) {
  // A dataset object without loaded data yields an empty list, so the callers can build their
  // constraint choices before data exists.
  if (py::getattr(ds, "data", py::none()).is_none()) return py::list();
  return copy_list(ds.attr("feature_names"));
}

py::object new_zoo(py::handle panel) { return zp::new_zoo(kModule, panel, "ModelZoo"); }

// A whole number from a field's value ("5", 5, 5.0); anything else refused.
bool whole_number(py::handle v, long long& out) {
  // Python's bool is a subclass of int, so it has to be refused before the integer test; otherwise
  // True would be read as 1.
  if (py::isinstance<py::bool_>(v)) return false;
  if (py::isinstance<py::int_>(v)) {
    out = v.cast<long long>();
    return true;
  }
  if (py::isinstance<py::float_>(v)) {
    double d = v.cast<double>();
    // The finite test comes first, since infinity equals its own floor. With it 5.0 passes and
    // becomes 5, while 5.5, NaN and infinity are refused.
    if (!std::isfinite(d) || d != std::floor(d)) return false;
    out = static_cast<long long>(d);
    return true;
  }
  if (!py::isinstance<py::str>(v)) return false;
  std::string s = text(v);
  // Only spaces and tabs around the number are removed, and a text made of nothing else is refused
  // before any character is looked at. from_chars accepts no leading plus sign, so that is cut off
  // as well: " +7 " is read as 7.
  size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
  if (a == std::string::npos) return false;
  s = s.substr(a, b - a + 1);
  if (s[0] == '+') s = s.substr(1);
  auto res = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must have been consumed. "5.0" stops at the dot and is refused although the
  // float 5.0 is accepted, and "5x" is refused too. A number beyond the range of long long comes
  // back with an error code.
  return res.ec == std::errc() && res.ptr == s.data() + s.size();
}

std::string shown(py::handle v) { return py::repr(v).cast<std::string>(); }

// The features a fit could not read, when a search failed on a text value (a
// library's "could not convert string to float", a wrapper's "holds text values"):
// the columns that hold text, for the person to encode them first.
std::string unusable_columns(py::handle ds, const std::string& message) {
  // Acts only on the two known messages and otherwise adds nothing. A match also means that the
  // message is not empty, which the call to `message.back()` below needs.
  if (message.find("could not convert string to float: ") == std::string::npos &&
      message.find("holds text values") == std::string::npos)
    return {};
  std::string found, unread;
  // a hint only: a table it cannot read gives none
  bool read = checks::attempt([&] {
    py::object frame = ds.attr("train_x");
    if (!py::hasattr(frame, "columns")) {
      // the split as the dataset keeps it: a matrix in the order of its feature names
      py::object names = py::getattr(ds, "feature_names", py::none());
      if (names.is_none()) return;
      frame = tk::lookup("pandas.DataFrame")(frame, py::arg("columns") = py::list(names));
    }
    py::object to_numeric = tk::lookup("pandas.to_numeric");
    // Columns of dtype kind "O" are the only candidates. The test is on the cells and not on the
    // dtype alone, because an object column may hold nothing but numbers or numeric texts.
    for (auto column : frame.attr("columns")) {
      py::object cells = frame[column];
      if (std::string(py::str(cells.attr("dtype").attr("kind"))) != "O") continue;
      py::object numbers = to_numeric(cells, py::arg("errors") = "coerce");
      // Coercion turns unreadable cells into NaN, so a cell counts as text when it is missing
      // afterwards but was not missing before. For the cells "1", "a" and None the result is 1,
      // NaN, NaN; only "a" meets both conditions, so the column is named. A column with "1" and
      // None alone is passed over.
      if (!py::bool_(numbers.attr("isna")().attr("__and__")(cells.attr("notna")()).attr("any")())) continue;
      found += (found.empty() ? "" : ", ") + py::repr(column).cast<std::string>();
    }
  }, unread);
  // If the scan broke off halfway, the names found so far are dropped too, so that the hint does
  // not show an incomplete list.
  if (!read || found.empty()) return {};
  bool one = found.find(", ") == std::string::npos;
  const std::string lead = message.back() == '.' ? " " : ". ";  // after the message's own sentence
  return lead + (one ? "The feature " : "The features ") + found + (one ? " holds" : " hold") +
         " text the model cannot use: encode " + (one ? "it" : "them") + " in the processing panel first";
}

// ------------------------------------------------------------------ handlers

struct Handlers {
  // One Python function for each kind of event. They are filled once at module import and bound to
  // a panel and its widgets later with tk::closure, so these objects themselves hold no panel.
  py::object connect_data, change_model_type, iter_show, add_one_line, related_wid, remove_wid, add_one_line2,
      related_wid2, remove_wid2, tune_model, register_model;
};
// Lives as long as the interpreter: the closures of every panel refer to it.
Handlers& handlers() {
  // Allocated and deliberately not deleted: a static object would be destroyed at process exit,
  // when releasing its Python references could come after the interpreter has shut down.
  static Handlers* h = new Handlers();
  return *h;
}

py::object none() { return py::none(); }

// The value widgets of a tuned row's parameter, each in its column.
py::list tuned_value_columns(py::handle panel, py::handle entry) {
  py::object t = declared_type(entry);
  // The component returns either a tuple of widgets for a numeric range or a single widget for a
  // choice. The rest of the function and the row shapes in `read_rows` follow from this
  // difference.
  py::object widgets = here("get_param_tune_widget")(
      py::arg("param_value") = entry["default"], py::arg("param_type") = entry["type"],
      py::arg("param_widget_info") = py::reinterpret_borrow<py::dict>(entry).attr("get")("info"));
  // The last widget of the tuple is the count field. The empty text put there is read by
  // `read_rows` as None, which `get_search_space` takes as "no count given".
  bool several = py::isinstance<py::tuple>(widgets);
  // a random search samples a continuous range: no count unless typed
  if (several && is_type(t, "float") && text(panel.attr("method_select").attr("v_model")) == "Random")
    py::tuple(widgets)[py::len(widgets) - 1].attr("v_model") = "";
  py::list cols;
  if (several) {
    // `read_rows` reads the four by position as transform, minimum, maximum and count, so a tuple
    // of another length is refused here instead of being misread there.
    if (py::len(widgets) != 4) {
      PyErr_SetObject(PyExc_KeyError, py::int_(py::len(widgets)).ptr());
      throw py::error_already_set();
    }
    // Four columns of width 2 take the same 8 units as the single column of the other branch. With
    // 3 for the select and 1 for the remove button, a row adds up to 12 in both cases.
    for (auto w : widgets) cols.append(col(py::reinterpret_borrow<py::object>(w), "2"));
  } else {
    cols.append(col(widgets, "8"));
  }
  return cols;
}

py::object add_one_line(tk::Call& k) {
  py::object panel = k["panel"];
  py::dict b = k["build"];
  py::dict table = b["available_tuning_param"];
  py::object minus_but = close_button();
  py::list names;
  for (auto kv : table) names.append(kv.first);
  // A model without tunable parameters gets no row. The test must come before `names[0]` is used
  // as the first selection.
  if (names.empty()) return none();
  py::object new_select = row_select(names, names[0]);
  py::object entry = table[new_select.attr("v_model")];
  py::list values = tuned_value_columns(panel, entry);
  new_select.attr("label") = type_label(entry);
  py::list cols;
  cols.append(col(new_select, "3"));
  for (auto c : values) cols.append(c);
  cols.append(col(minus_but, "1"));
  // The row has to exist before the closures are made, since both capture it: one to swap its
  // value columns, the other to empty it. The order inside each captured tuple matches the leading
  // parameter names given for that handler in PYBIND11_MODULE.
  py::object row_widget = row("py-2", cols);
  Handlers& h = handlers();
  py::object remove = tk::closure(h.remove_wid, py::make_tuple(b, row_widget));
  py::object related = tk::closure(h.related_wid, py::make_tuple(panel, b, row_widget));
  new_select.attr("on_event")("change", related);
  minus_but.attr("on_event")("click", remove);
  return append_child(b["area"], row_widget);
}

py::object related_wid(tk::Call& k) {
  py::object panel = k["panel"], row_widget = k["row_widget"], select = k["widget"];
  py::dict b = k["build"];
  py::object entry = py::dict(b["available_tuning_param"])[select.attr("v_model")];
  py::list values = tuned_value_columns(panel, entry);
  select.attr("label") = type_label(entry);
  // The first child (the select) and the last (the remove button) are kept with their event
  // handlers, and everything between is replaced. The row may change length: going from a choice
  // to a numeric parameter takes it from 3 children to 6, which is how `read_rows` later tells the
  // kinds apart.
  py::list kids = row_widget.attr("children");
  py::list out;
  out.append(kids[0]);
  for (auto c : values) out.append(c);
  out.append(kids[py::len(kids) - 1]);
  row_widget.attr("children") = out;
  return none();
}

py::object remove_wid(tk::Call& k) {
  py::object row_widget = k["row_widget"], area = py::dict(k["build"])["area"];
  // Emptying the row marks it as removed; the loop then rebuilds the area from the rows that still
  // have children. No row identity needs to be compared, and any row emptied earlier goes at the
  // same time.
  row_widget.attr("children") = py::list();
  py::list kept;
  for (auto r : area.attr("children"))
    if (py::len(r.attr("children")) > 0) kept.append(r);
  area.attr("children") = kept;
  return none();
}

py::object fixed_value_column(py::handle entry) {
  py::object w = here("get_param_widget")(py::arg("label") = entry["label"], py::arg("default") = entry["default"],
                                          py::arg("type") = entry["type"], py::arg("info") = entry["info"],
                                          py::arg("hide_details") = true);
  return col(w, "4");
}

py::object add_one_line2(tk::Call& k) {
  py::object panel = k["panel"];
  py::dict b = k["build"];
  py::object table = panel.attr("model_param_dict")[panel.attr("model_obj")];
  py::object minus_but = close_button();
  // `keys` holds every parameter and `offered` leaves out the list-typed ones, so a list parameter
  // cannot be picked from the drop-down. The early return below covers a model with an empty
  // table.
  py::list offered, keys;
  for (auto name : table) {
    keys.append(name);
    if (!is_type(declared_type(table[name]), "list")) offered.append(name);
  }
  if (keys.empty()) return none();
  py::object new_select = row_select(offered, keys[0]);
  new_select.attr("label") = "Fixed Parameter";
  py::object entry = table[keys[0]];
  new_select.attr("label") = type_label(entry);
  py::list cols;
  cols.append(col(new_select, "3"));
  cols.append(fixed_value_column(entry));
  cols.append(col(minus_but, "1"));
  py::object row_widget = row("py-2", cols);
  Handlers& h = handlers();
  new_select.attr("on_event")("change", tk::closure(h.related_wid2, py::make_tuple(panel, row_widget)));
  minus_but.attr("on_event")("click", tk::closure(h.remove_wid2, py::make_tuple(row_widget)));
  return append_child(b["area2"], row_widget);
}

py::object related_wid2(tk::Call& k) {
  py::object panel = k["panel"], row_widget = k["row_widget"], select = k["widget"];
  py::object entry = panel.attr("model_param_dict")[panel.attr("model_obj")][select.attr("v_model")];
  select.attr("label") = type_label(entry);
  py::list kids = copy_list(row_widget.attr("children"));
  // A fixed row is select, value, button, so the second child from the end is the value column:
  // index 1 of 3. Only that one is exchanged, and the select and the button keep their handlers.
  kids[py::len(kids) - 2] = fixed_value_column(entry);
  row_widget.attr("children") = kids;
  return none();
}

py::object remove_wid2(tk::Call& k) {
  // The emptied row stays in `area2`. `read_rows` skips rows without children, so it no longer
  // counts towards the search.
  k["row_widget"].attr("children") = py::list();
  return none();
}

py::object iter_show(tk::Call& k) {
  py::object data = k["data"];
  // A cleared select may send something other than text, which is ignored. A text other than the
  // two methods leaves the iterations field as it is.
  if (!py::isinstance<py::str>(data)) return none();
  std::string m = text(data);
  if (m == "Grid") k["panel"].attr("grid_select").attr("hide")();
  if (m == "Random") k["panel"].attr("grid_select").attr("show")();
  return none();
}

// What one "Tune" click gathers from the rows.
struct Space {
  // `param_space` maps a name to its candidates and goes to the search. `categorical` lists the
  // choices the chart shows on a category axis. Fixed list parameters are kept twice: in
  // `special_param` as printed text for display, and in `list_params` as real lists for the model.
  py::dict param_space, special_param, categorical, list_params;
};

// Reads the rows into the search space; false (after its alert) at the first fault.
bool read_rows(py::handle panel, py::dict b, py::handle model, Space& sp) {
  // The row's number of children tells its kind: 3 is select, choice box and button; 6 is select,
  // transform, minimum, maximum, count and button. Empty rows and other lengths are skipped. A
  // change to the layout in `add_one_line` has to be matched here.
  for (auto r : b["area"].attr("children")) {
    py::ssize_t n = py::len(r.attr("children"));
    if (n == 0) continue;
    py::object name = child_widget(r, 0).attr("v_model");
    if (n == 3) {
      py::object values = widget_value(child_widget(r, 1));
      sp.categorical[name] = values;
      sp.param_space[name] = values;
      continue;
    }
    if (n != 6) continue;
    py::object label = child_widget(r, 0).attr("label");
    bool integer = false;
    if (py::isinstance<py::str>(label)) {
      std::string l = text(label);
      auto cut = l.rfind(": ");
      // For "Parameter: Integer" the separator is found at position 9, so the text from position
      // 11 on, "Integer", is compared. A label without the separator is compared as a whole.
      integer = (cut == std::string::npos ? l : l.substr(cut + 2)) == "Integer";
    }
    py::object count_value = child_widget(r, 4).attr("v_model");
    py::object count = py::none();
    // An empty count is legal at this point and stays None; whether a range can do without a count
    // is decided by `get_search_space`. Anything else typed must be a whole number, so "2.5" ends
    // the reading with an alert.
    if (!(py::isinstance<py::str>(count_value) && text(count_value).empty())) {
      long long c = 0;
      if (!whole_number(count_value, c)) {
        show_alert("Grid count of " + text(name) + " must be a whole number, got " + shown(count_value));
        return false;
      }
      count = py::int_(c);
    }
    py::object candidates;
    // The conversion of both bounds happens inside the guarded part, so a bound such as "abc"
    // becomes an alert just like a range that `_get_search_space` refuses. Neither escapes as an
    // exception from the click.
    Caught guarded = attempt([&] {
      py::object to_float = builtins().attr("float");
      candidates = panel.attr("_get_search_space")(
          py::arg("min_") = to_float(child_widget(r, 2).attr("v_model")),
          py::arg("max_") = to_float(child_widget(r, 3).attr("v_model")), py::arg("grid_") = count,
          py::arg("method") = panel.attr("method_select").attr("v_model"), py::arg("integer") = integer,
          py::arg("transform") = child_widget(r, 1).attr("v_model"));
    });
    if (!guarded.ok) {
      show_alert(guarded.message);
      return false;
    }
    if (sp.param_space.contains(name)) {
      show_alert("Repeated tuning parameters are not allowed");
      return false;
    }
    sp.param_space[name] = candidates;
  }
  py::object table = panel.attr("model_param_dict")[panel.attr("model_obj")];
  // The fixed rows are read after the tuned ones, so `param_space` already holds the tuned names
  // and a parameter that appears on both sides is caught here.
  for (auto r : b["area2"].attr("children")) {
    if (py::len(r.attr("children")) == 0) continue;
    py::object name = child_widget(r, 0).attr("v_model");
    if (sp.param_space.contains(name)) {
      show_alert("Same parameter cannot be tuned and fixed at the same time");
      return false;
    }
    py::object t = declared_type(table[name]);
    py::object value = widget_value(child_widget(r, 1));
    // A list value is set on the model directly and stays out of `param_space`, where a list means
    // several candidates. Its printed form goes to the chart as a single category. The model gets
    // its own copy through `copy_list`, apart from the one kept for registration.
    if (is_type(t, "list")) {
      py::list items = value.is_none() ? py::list() : copy_list(value);
      py::str printed = py::str(items);
      sp.special_param[name] = printed;
      sp.categorical[name] = py::list(py::make_tuple(printed));
      sp.list_params[name] = items;
      py::dict kw;
      kw[name] = copy_list(items);
      model.attr("set_params")(**kw);
      continue;
    }
    py::object converted;
    long long whole = 0;
    Caught conv;
    if (is_type(t, "int")) {
      // Goes through `whole_number` and not Python's int(), which would silently cut 5.7 down to
      // 5.
      conv.ok = whole_number(value, whole);
      if (conv.ok) converted = py::int_(whole);
    } else {
      conv = attempt([&] { converted = t(value); });
    }
    if (!conv.ok) {
      show_alert("Fixed value of " + text(name) + " must be " +
                 (is_type(t, "int") ? std::string("a whole number") : "of type " + text(t.attr("__name__"))) +
                 ", got " + shown(value));
      return false;
    }
    // A fixed value enters the search as a list with one candidate: a value of 3 becomes [3]. The
    // search then carries it in its combinations without increasing their number.
    sp.param_space[name] = py::list(py::make_tuple(converted));
  }
  return true;
}

// The chart, the latest result and the leaderboard of a completed search.
void show_results(py::handle panel, py::dict b, const Space& sp) {
  py::object sr = panel.attr("search_result");
  py::object result = sr.attr("value");
  // This is the same object as the search result's `value`, so replacing "params" further down is
  // seen here as well. `register_model` reads its candidates from this attribute.
  panel.attr("new_search_result") = result;
  if (py::len(sp.special_param) > 0) {
    // The candidates are copied before the printed lists are written into them, so the
    // dictionaries the search produced are not altered; only the "params" entry of the result is
    // exchanged. Without fixed lists the step is skipped.
    py::list params = here("copy").attr("deepcopy")(result["params"]);
    for (auto single : params)
      for (auto kv : sp.special_param) single[kv.first] = kv.second;
    result["params"] = params;
  }
  tarsic_panels::FigureSize size = tarsic_panels::figure_size(panel, 2);
  py::object width = size.width;
  // A width given as text is passed on unchanged, since it cannot be divided. A number is divided
  // by 100, so 800 becomes 8.0; the height is treated as a number in either case.
  py::object fig_width = py::isinstance<py::str>(width) ? width : py::object(py::float_(tk::to_float(width) / 100.0));
  py::object fig_height = py::float_(tk::to_float(size.height) / 100.0);
  py::object metrics = panel.attr("metric_select").attr("v_model");
  py::object options = here("visualize_parallel_plot")(
      py::arg("search_result") = result, py::arg("categorical_params_dict") = sp.categorical, py::arg("index") = true,
      py::arg("metric_list") = metrics, py::arg("figsize") = py::make_tuple(fig_width, fig_height));
  py::object table = panel.attr("model_param_dict")[panel.attr("model_obj")];
  // integer axes take their bounds from the data
  for (auto axis : options["parallelAxis"]) {
    py::object name = axis["name"];
    if (table.contains(name) && is_type(declared_type(table[name]), "int")) {
      axis["min"] = py::none();
      axis["max"] = py::none();
    }
  }
  options["style"]["overflow"] = "hidden";
  here("vistrel").attr("vistrel_plot")(options);
  panel.attr("switch_dict")["tune"]["latest_result"] = here("ValidationResult")(
      py::arg("key") = "tune", py::arg("data") = panel.attr("ds").attr("name"),
      py::arg("model") = panel.attr("model").attr("name"), py::arg("options") = options);
  // The name field is built disabled by `tune_panel` and opens here, once a search has given
  // something to name.
  b["new_model_name"].attr("disabled") = false;

  py::object frame = sr.attr("table");
  py::list metric_names = py::list(metrics);
  // Drops the last columns of the table, one for each metric plus one more. With 7 columns and 2
  // metrics, 7 - (2 + 1) = 4 are kept. The lower limit of 0 in the next line matters because a
  // negative slice end would count from the right and keep the wrong columns.
  py::ssize_t keep = py::len(frame.attr("columns")) - (py::len(metric_names) + 1);
  py::list kept = py::list(frame.attr("columns"))[py::slice(0, std::max<py::ssize_t>(keep, 0), 1)];
  // Turns the row index into an ordinary column named "index". `register_model` reads that value
  // from the clicked row to find the candidate, so it still points to the right one after the
  // table has been sorted on screen.
  py::object tmp = frame[kept].attr("rename_axis")("index").attr("reset_index")();
  py::dict places;
  // Limits rounding to the metric columns, at 4 places. Parameter values such as 0.00001 stay as
  // they are; rounding them would show 0.
  for (auto m : metric_names) places[m] = 4;
  tmp = tmp.attr("round")(places);
  // larger first-metric scores better when the best row scores higher than the worst
  py::bool_ asc(false);
  if (py::len(tmp) > 0) {
    // Compares the first and last rows as the search ordered them. Scores running from 0.91 down
    // to 0.80 give true, and errors running from 0.10 up to 0.35 give false. A single row is
    // compared with itself and gives false, as do equal scores; an empty table keeps the default.
    py::list column = tmp[metric_names[0]].attr("tolist")();
    asc = py::bool_(column[0] > column[py::len(column) - 1]);
  }
  py::list headers = tarsic_panels::table_headers(tmp.attr("columns"));
  headers.append(tarsic_panels::table_header(py::str("Register"), py::str("register")));
  py::object items = tarsic_panels::sendable(tmp).attr("to_dict")("records");
  py::object t = panel.attr("result_table");
  t.attr("items") = items;
  t.attr("headers") = headers;
  t.attr("sort_metric") = metric_names[0];
  t.attr("sort_asc") = asc;
}

py::object tune_model(tk::Call& k) {
  py::object panel = k["panel"];
  py::dict b = k["build"];
  py::object bar = b["model_train_progress"], board = panel.attr("result_table");
  bar.attr("show")();
  // no registration while a search runs: its rows may be about to change
  board.attr("disable_btn") = true;
  finally(
      [&] {
        // A fresh model for each click, since `read_rows` sets list parameters on it. The panel's
        // current model is left untouched if the rows are faulty or the search fails.
        py::object model = here("MODEL_DICT")[panel.attr("model_obj")]();
        in_area(b["tune_out"], [&] {
          here("clear_output")();
          Space sp;
          // The alert has already been shown by `read_rows`. Returning leaves only the lambda, and
          // the cleanup at the end still hides the progress bar and releases the register buttons.
          if (!read_rows(panel, b, model, sp)) return;
          if (py::len(sp.param_space) == 0) {
            show_alert("No parameter is set", "mx-4 py-2");
            bar.attr("hide")();
            panel.attr("register_card").attr("show")();
            return;
          }
          py::object metrics = panel.attr("metric_select").attr("v_model");
          if (metrics.is_none() || py::len(metrics) == 0) {
            show_alert("Please select at least one metric");
            return;
          }
          py::object cv;
          Caught split = attempt([&] {
            py::ssize_t n = panel.attr("ds").attr("train_x").attr("shape")[py::int_(0)].cast<py::ssize_t>();
            // Splits row numbers and not the data: 1000 rows give 800 for training and 200 for
            // validation. The pair is wrapped in a one-element list, the form of a
            // cross-validation with a single fold. It is drawn once for each click, so the
            // candidates of a search share the same split; without a random_state, the next click
            // may draw another.
            py::tuple parts = here("train_test_split")(here("numpy").attr("arange")(n), py::arg("test_size") = 0.2);
            cv = py::list(py::make_tuple(py::make_tuple(parts[0], parts[1])));
          });
          if (!split.ok) {
            show_alert(split.message);
            return;
          }
          py::object result;
          // A method that is not text becomes the empty string and ends in the "Unknown search
          // method" branch, which reports the original value.
          std::string method = py::isinstance<py::str>(panel.attr("method_select").attr("v_model"))
                                   ? text(panel.attr("method_select").attr("v_model"))
                                   : "";
          // Errors raised in the branches below, including the two ValueErrors made here, end up
          // in `search.message` and are shown as an alert after the muted section has been left.
          Caught search = attempt([&] {
            muted_in(b["mute_train"], [&] {
              if (method == "Grid") {
                result = here("ModelTuneGridSweep")(panel.attr("ds"), model)
                             .attr("run")(py::arg("param_grid") = sp.param_space, py::arg("cv") = cv,
                                          py::arg("metric") = metrics);
              } else if (method == "Random") {
                py::object iters = panel.attr("grid_select").attr("v_model");
                // The iterations field can hold a number or typed text, so it goes through
                // `whole_number` before the search starts. It matters only for the random method,
                // which is also when the field is visible.
                long long n_iter = 0;
                if (!whole_number(iters, n_iter))
                  tk::raise(PyExc_ValueError, "Search Iterations must be a whole number, got " + shown(iters));
                result = here("ModelTuneRandomProbe")(panel.attr("ds"), model)
                             .attr("run")(py::arg("param_distributions") = sp.param_space,
                                          py::arg("n_iter") = py::int_(n_iter), py::arg("metric") = metrics,
                                          py::arg("cv") = cv);
              } else {
                tk::raise(PyExc_ValueError, "Unknown search method " + shown(panel.attr("method_select").attr("v_model")));
              }
            });
          });
          if (!search.ok) {
            // a failed search leaves nothing to register: no stale rows on show
            show_alert(search.message + unusable_columns(panel.attr("ds"), search.message));
            panel.attr("register_card").attr("hide")();
            return;
          }
          // the panel's model changes only with a completed search
          panel.attr("model") = model;
          // `show_results` reads the search result back from the panel, so this assignment has to
          // come before that call. The fixed lists are stored along with it because registration
          // must use those of this search and not what the rows hold later.
          panel.attr("search_result") = result;
          panel.attr("_fixed_list_params") = sp.list_params;
          show_results(panel, b, sp);
          bar.attr("hide")();
          panel.attr("register_card").attr("show")();
        });
      },
      [&] {
        bar.attr("hide")();
        board.attr("disable_btn") = false;
      });
  return none();
}

py::object register_model(tk::Call& k) {
  py::object panel = k["panel"], data = k["data"];
  py::dict b = k["build"];
  py::object bar = b["model_train_progress"], board = panel.attr("result_table");
  board.attr("disable_btn") = true;
  bar.attr("show")();
  finally(
      [&] {
        py::object name_value = b["new_model_name"].attr("v_model");
        // A cleared field gives None, which becomes the empty string here; converting it directly
        // would pass on the name "None".
        std::string name = name_value.is_none() ? "" : text(name_value);
        in_area(b["tune_out"], [&] {
          std::string bad = tarsic_panels::name_problem(name, "model name");
          if (!bad.empty()) {
            bar.attr("hide")();
            here("display")(alert(bad, "my-0"));
            return;
          }
          // Both conditions are needed. `new_search_result` is first set by a completed search,
          // while `model` is put back to None when the dataset or the model type changes. The
          // second keeps candidates of an earlier setting from being registered under the new one.
          if (panel.attr("model").is_none() || !py::hasattr(panel, "new_search_result")) {
            bar.attr("hide")();
            here("display")(alert("Run a search before registering a model", "my-0"));
            return;
          }
          py::object zoo = panel.attr("model_zoo");
          py::dict held = zoo.attr("models");
          py::dict logs = py::getattr(zoo, "run_logs", py::dict());
          // Remembers what the zoo holds under this name before `add_model` replaces it. None
          // stands for "no such entry" and makes `give_back` delete instead of restore.
          py::object before = held.attr("get")(name), before_log = logs.attr("get")(name);
          Caught step = attempt([&] {
            // The index comes from the clicked table row and is passed through Python's int(), so
            // text such as "3" works as well as a number. A missing or unusable index becomes an
            // alert through the surrounding `attempt`.
            py::ssize_t i = builtins().attr("int")(data["index"]).cast<py::ssize_t>();
            // a copy: the search record keeps the text form of the list parameters
            py::dict params = builtins().attr("dict")(panel.attr("new_search_result")["params"][py::int_(i)]);
            // list-valued fixed parameters reach the model as lists, not as their text
            for (auto kv : py::reinterpret_borrow<py::dict>(panel.attr("_fixed_list_params")))
              params[kv.first] = here("copy").attr("deepcopy")(kv.second);
            py::object model = panel.attr("model");
            model.attr("set_params")(**params);
            // the zoo keeps its own object: a later registration must not change this one
            zoo.attr("add_model")(here("copy").attr("deepcopy")(model), py::arg("name") = name,
                                  py::arg("replace") = true);
          });
          // a failed training or registration registers nothing and gives the zoo its earlier entry back
          auto give_back = [&] {
            // The name was new, so the entry and its log are removed if they were made; the tests
            // are needed because deleting a missing key would raise an error. In the other branch
            // the old log is put back only if there was one.
            if (before.is_none()) {
              if (held.contains(name)) PyDict_DelItemString(held.ptr(), name.c_str());
              if (logs.contains(name)) PyDict_DelItemString(logs.ptr(), name.c_str());
            } else {
              held[py::str(name)] = before;
              if (!before_log.is_none()) logs[py::str(name)] = before_log;
            }
          };
          // Taken before `step` is overwritten by the training. It records that the zoo was
          // changed, so a later failure undoes it, while a failure in the first step leaves the
          // zoo's entries alone.
          bool added = step.ok;
          if (step.ok) step = attempt([&] { muted_in(b["mute_train"], [&] { zoo.attr("train")(name); }); });
          bar.attr("hide")();
          // Reached only with a trained model, so the experiment is not given an untrained one. A
          // failure here is undone in the zoo just like a failed training.
          if (step.ok) step = attempt([&] {
            panel.attr("experiment").attr("register_model")(py::arg("name") = name, py::arg("modelzoo") = zoo);
          });
          if (!step.ok) {
            if (added) give_back();
            here("display")(alert(step.message, "my-0"));
            return;
          }
          panel.attr("snackbar").attr("v_model") = true;
        });
      },
      [&] {
        bar.attr("hide")();
        board.attr("disable_btn") = false;
      });
  return none();
}

py::object connect_data(tk::Call& k) {
  py::object panel = k["panel"];
  py::object name = panel.attr("get_registered_data_name")(k["data"]);
  // Without a registered name no data is loaded, yet the steps below still run and reset the panel
  // for the dataset it currently holds.
  if (!name.is_none()) panel.attr("load_experiment_data")(py::arg("name") = name);
  panel.attr("model_zoo") = new_zoo(panel);
  // Withdraws the model of the last search. `register_model` refuses to work until another search
  // has completed, so a candidate found on the old data cannot be registered for the new.
  panel.attr("model") = py::none();
  py::object ds = panel.attr("ds");
  py::object task = py::getattr(ds, "task_type", py::none());
  panel.attr("model_obj") = model_class_name(panel.attr("model_type"), task);
  // the metrics and constraint choices follow the dataset now shown
  py::object select = panel.attr("metric_select");
  py::list metrics = metric_list(task);
  // The user's choice of metrics survives a change of dataset as long as the list of metrics stays
  // the same. If the lists differ, for instance between regression and classification, the
  // selection falls back to the first metric of the new list.
  if (!py::list(select.attr("items")).equal(metrics)) {
    select.attr("items") = metrics;
    select.attr("v_model") = metrics.empty() ? py::list() : py::list(py::make_tuple(metrics[0]));
  }
  zp::set_monotone_choices(panel.attr("model_param_dict"), feature_names(ds));
  // Comes last, after the model class, the metrics and the parameter table have been updated,
  // because `tune_panel` reads these when it builds the tab.
  panel.attr("initialize_panel")();
  return none();
}

py::object change_model_type(tk::Call& k) {
  py::object panel = k["panel"];
  panel.attr("model") = py::none();
  // The select delivers the display name, which the inverse table turns back into the model key.
  // The class, the general name and the later lookups all depend on that key, so it is set first.
  py::object key = panel.attr("inverse_name_dict")[k["data"]];
  panel.attr("model_type") = key;
  panel.attr("model_obj") = model_class_name(key, py::getattr(panel.attr("ds"), "task_type", py::none()));
  // Becomes the start of the suggested registration name: `tune_panel` appends "-Tuned" to it.
  panel.attr("model_name") = here("MODEL_NAME_GENERAL")[key];
  panel.attr("initialize_panel")();
  return none();
}

// ------------------------------------------------------------------ the panel

py::object select_widget(const char* label, py::object value, py::object items, bool multiple = false) {
  py::dict kw;
  kw["label"] = label;
  kw["v_model"] = value;
  kw["items"] = items;
  // Passed only when wanted, so a single-choice select is built without the argument at all.
  if (multiple) kw["multiple"] = true;
  kw["class_"] = "my-2";
  for (const char* f : {"required", "dense", "outlined", "hide_details"}) kw[f] = true;
  return vue("Select")(**kw);
}

py::object init(const tk::ClassRef& ref, tk::Call& k) {
  py::object s = k.self();
  py::object experiment = k["experiment"], given = k["param_dict"];
  tk::super(ref, s, "__init__")(py::arg("experiment") = experiment,
                                py::arg("data_select_disable") = k["data_select_disable"],
                                py::arg("param_dict") = given);
  s.attr("get_dataset_select")(py::arg("splitted") = true);
  s.attr("model_zoo") = new_zoo(s);
  py::object general = here("MODEL_NAME_GENERAL");
  py::dict inverse = zp::inverse_names(kModule);
  py::list display;
  for (auto kv : py::reinterpret_borrow<py::dict>(general)) display.append(kv.second);
  s.attr("inverse_name_dict") = inverse;
  // The starting text must be one of the display names in MODEL_NAME_GENERAL, because it is looked
  // up in the inverse table a few lines below; a missing name would raise KeyError there.
  s.attr("model_type_select") = select_widget("Model Type", py::str("XGBoost"), display);
  s.attr("result_table") = here("TarsicRegisterDataTable")(py::arg("items") = py::list(), py::arg("headers") = py::list(),
                                                           py::arg("style_") = "width: 100%");
  py::dict info = experiment.attr("get_dataset_info")();
  py::object ds = s.attr("ds");
  // Two sources are possible: the panel's own dataset if it holds data, otherwise the experiment's
  // dataset information. Task type and feature names are both chosen by this one flag, so they
  // cannot come from different datasets.
  bool loaded = !py::getattr(ds, "data", py::none()).is_none();
  // the panel's own dataset decides the model class and the choices, as on a later change
  py::object task = loaded ? py::object(ds.attr("task_type")) : py::object(info["task_type"]);
  py::object features = loaded ? feature_names(ds) : py::object(copy_list(info["feature_names"]));
  py::object key = inverse[s.attr("model_type_select").attr("v_model")];
  s.attr("model_type") = key;
  s.attr("model_obj") = model_class_name(key, task);
  s.attr("model_name") = general[key];
  s.attr("method_select") = select_widget("Search Method", py::str("Grid"), py::list(py::make_tuple("Grid", "Random")));
  py::list metrics = metric_list(task);
  s.attr("metric_select") = select_widget(
      "Search Metrics", metrics.empty() ? py::list() : py::list(py::make_tuple(metrics[0])), metrics, true);
  py::object grid = vue("TextField")(py::arg("label") = "Search Iterations", py::arg("v_model") = 5,
                                            py::arg("type") = "number", py::arg("class_") = "my-2",
                                            py::arg("required") = true, py::arg("dense") = true,
                                            py::arg("outlined") = true, py::arg("hide_details") = true);
  // The search method starts as "Grid", which has no use for an iteration count. `iter_show`
  // brings the field back when "Random" is chosen.
  grid.attr("hide")();
  s.attr("grid_select") = grid;
  tarsic_panels::set_tab(s, given.is_none(), "tune", "_tune_panel");
  // Checks each entry of the shared table before it is copied, so a wrongly built table fails here
  // with a TypeError naming the type found, and not later while rows are being built.
  for (auto cls : py::reinterpret_borrow<py::dict>(here("MODEL_PARAM_DICT")))
    if (!py::isinstance<py::dict>(cls.second))
      tk::raise(PyExc_TypeError, "Expected dict, got " + text(cls.second.get_type().attr("__name__")));
  // a copy of its own: the module's table is shared by every panel of the process
  s.attr("model_param_dict") = zp::own_param_table(kModule, s, features);
  s.attr("fixed_height") = py::object(s.attr("fixed_height")) + py::int_(150);
  return none();
}

py::object tune_panel(tk::Call& k) {
  py::object s = k.self();
  py::list loading = s.attr("get_loading_error")();
  if (!loading.empty()) {
    // no dataset to tune on: the tab says so
    s.attr("switch_dict")["tune"]["output_area"] = loading;
    return none();
  }
  Handlers& h = handlers();
  // The state shared by the handlers of one tab build. They receive this same dictionary and find
  // the row areas, output widgets, progress bar and name field in it. Each build makes a new one,
  // so closures of an earlier build keep referring to their own widgets.
  py::dict b;
  b["mute_train"] = here("Output")();
  b["tune_out"] = here("Output")();
  py::object bar = vue("ProgressLinear")(py::arg("indeterminate") = true, py::arg("style_") = "width: 80%; margin: 20px");
  bar.attr("hide")();
  b["model_train_progress"] = bar;
  auto add_button = [] {
    return vue("Btn")(py::arg("class_") = "py-2", py::arg("color") = "primary", py::arg("outlined") = true,
                             py::arg("children") = py::make_tuple("ADD"));
  };
  auto area = [] { return vue("Col")(py::arg("class_") = "pb-0", py::arg("align") = "center", py::arg("children") = py::list()); };
  py::object add_but = add_button();
  b["area"] = area();
  py::dict tunable;
  for (auto kv : py::reinterpret_borrow<py::dict>(s.attr("model_param_dict")[s.attr("model_obj")])) {
    py::object t = declared_type(kv.second);
    // Leaves out list parameters, which `tuned_value_columns` has no range for, and
    // `random_state`. Both can still appear in the table used for the fixed rows, since
    // `add_one_line2` reads the full one.
    if ((is_type(t, "str") || is_type(t, "float") || is_type(t, "int")) && text(kv.first) != "random_state")
      tunable[kv.first] = kv.second;
  }
  b["available_tuning_param"] = tunable;
  py::list card_kids;
  card_kids.append(heading("Tuning Leaderboard", "font-size: 20px"));
  card_kids.append(row(nullptr, py::list(py::make_tuple(s.attr("result_table")))));
  py::object card = vue("Card")(py::arg("class_") = "mb-2 px-4 pt-4 mt-2", py::arg("children") = card_kids);
  // The leaderboard stays hidden until `tune_model` shows it. The card is kept on the panel and
  // not in `b`, because the handler reaches it through `panel.register_card`.
  card.attr("hide")();
  s.attr("register_card") = card;
  py::object name_field = vue("TextField")(
      py::arg("label") = "Model Name", py::arg("v_model") = text(s.attr("model_name")) + "-Tuned",
      py::arg("required") = true, py::arg("hide_details") = true, py::arg("dense") = true, py::arg("outlined") = true,
      py::arg("disabled") = true);
  b["new_model_name"] = name_field;
  add_but.attr("on_event")("click", tk::closure(h.add_one_line, py::make_tuple(s, b)));
  py::object second_add_but = add_button();
  b["area2"] = area();
  second_add_but.attr("on_event")("click", tk::closure(h.add_one_line2, py::make_tuple(s, b)));
  py::object iter = tk::closure(h.iter_show, py::make_tuple(s));
  py::object tune = tk::closure(h.tune_model, py::make_tuple(s, b));
  py::object tune_btn = vue("Btn")(py::arg("color") = "primary", py::arg("style_") = "width: 100%",
                                          py::arg("children") = py::make_tuple("Tune"));
  tune_btn.attr("on_event")("click", tune);
  s.attr("method_select").attr("on_event")("change", iter);
  // The click handler gets the data of the clicked row and no widget or event, which is why
  // `register_model` is created with the shorter parameter list in PYBIND11_MODULE.
  s.attr("result_table").attr("on_click")(tk::closure(h.register_model, py::make_tuple(s, b)));

  py::list rows;
  rows.append(row(nullptr, py::list(py::make_tuple(heading("Tuning Parameters")))));
  rows.append(row("pb-0", py::list(py::make_tuple(b["area"]))));
  rows.append(row("pb-2 pt-0 px-4", py::list(py::make_tuple(add_but))));
  rows.append(row("py-2", py::list(py::make_tuple(vue("Divider")()))));
  rows.append(row(nullptr, py::list(py::make_tuple(heading("Fixed Parameters")))));
  rows.append(row("pb-0", py::list(py::make_tuple(b["area2"]))));
  rows.append(row("pb-2 pt-0 px-4", py::list(py::make_tuple(second_add_but))));
  rows.append(row(nullptr, py::list(py::make_tuple(bar))));
  py::object whole = vue("Card")(py::arg("class_") = "px-4 py-4 mb-4", py::arg("children") = rows);
  auto tune_col = [](py::object w) {
    return vue("Col")(py::arg("class_") = "d-flex py-0", py::arg("cols") = "12", py::arg("sm") = "3",
                             py::arg("children") = py::make_tuple(w));
  };
  py::object tune_row = row("mb-2 pb-2 pt-0 px-4", py::list(py::make_tuple(tune_col(tune_btn), tune_col(name_field))));
  py::object out_box = vue("Html")(py::arg("tag") = "div", py::arg("align") = "center",
                                          py::arg("children") = py::make_tuple(b["tune_out"]));
  py::object out_card = vue("Card")(py::arg("class_") = "my-2", py::arg("children") = py::make_tuple(out_box));
  s.attr("switch_dict")["tune"]["output_area"] = py::list(py::make_tuple(whole, tune_row, out_card, card));
  return none();
}

py::object show_panel(tk::Call& k) {
  py::object s = k.self();
  py::object box = vue("Container")(
      py::arg("class_") = "mb-0", py::arg("align") = "center",
      py::arg("children") = py::make_tuple(s.attr("method_select"), s.attr("metric_select"), s.attr("grid_select")));
  py::object nav = s.attr("navigator")(py::arg("title") = "Model Tuning",
                                       py::arg("select_list") = py::make_tuple(s.attr("dataset_select"), s.attr("model_type_select")),
                                       py::arg("custom_widgets") = py::make_tuple(box));
  // The template comes before the rest because the snackbar is then added to the first child of
  // `whole_panel`, which must exist by that time. `register_model` later opens that snackbar by
  // setting its `v_model`.
  s.attr("panel_template")(nav);
  s.attr("initialize_panel")();
  py::object bar = here("custom_snackbar")("Model Registered");
  s.attr("snackbar") = bar;
  append_child(s.attr("whole_panel").attr("children")[py::int_(0)], bar);
  Handlers& h = handlers();
  // These two handlers capture the panel alone and not a tab build, since either change calls
  // `initialize_panel` again; a captured build would be out of date afterwards.
  s.attr("dataset_select").attr("on_event")("change", tk::closure(h.connect_data, py::make_tuple(s)));
  s.attr("model_type_select").attr("on_event")("change", tk::closure(h.change_model_type, py::make_tuple(s)));
  return py::object(s.attr("whole_panel"));
}

py::object handler(const char* name, std::vector<const char*> captured, bool event, tk::Body body) {
  std::vector<tk::Param> params;
  // Captured names come first and the event's own arguments follow, so tk::closure can fill the
  // leading parameters and leave the rest to the caller. The names must be those the handler body
  // asks for with k["..."], or the lookup fails.
  for (const char* c : captured) params.push_back(tk::arg(c));
  if (event)
    for (const char* c : {"widget", "event", "data"}) params.push_back(tk::arg(c));
  else
    params.push_back(tk::arg("data"));
  py::object f = tk::function(name, params, std::move(body));
  tk::place(f, kModule, name);
  return f;
}

}  // namespace

PYBIND11_MODULE(tuning_panel, m) {
  m.doc() = "The model tuning panel.";
  // the names the panel uses, read from the module when used
  m.attr("Output") = tk::lookup("ipywidgets.Output");
  m.attr("display") = tk::lookup("IPython.display.display");
  m.attr("clear_output") = tk::lookup("IPython.display.clear_output");
  m.attr("numpy") = tk::import("numpy");
  m.attr("train_test_split") = tk::lookup("sklearn.model_selection.train_test_split");
  m.attr("copy") = tk::import("copy");
  m.attr("vistrel") = tk::import("vistrel");
  py::module_ config = tk::import("tarsic.dashboard.panels.config");
  for (const char* n : {"MODEL_DICT", "MODEL_PARAM_DICT", "MODEL_NAME_DICT", "MODEL_NAME_GENERAL"})
    m.attr(n) = config.attr(n);
  py::object base = tk::lookup("tarsic.dashboard.panels.base.BasePanel");
  m.attr("BasePanel") = base;
  py::module_ component = tk::import("tarsic.dashboard.panels.component");
  for (const char* n : {"get_param_widget", "custom_snackbar", "get_param_tune_widget"}) m.attr(n) = component.attr(n);
  m.attr("TarsicRegisterDataTable") = tk::lookup("tarsic.dashboard.custom_widgets.TarsicRegisterDataTable");
  m.attr("ModelTuneGridSweep") = tk::lookup("tarsic.models.tune.ModelTuneGridSweep");
  m.attr("ModelTuneRandomProbe") = tk::lookup("tarsic.models.tune.ModelTuneRandomProbe");
  m.attr("REGRESSION_METRICS") = tk::lookup("tarsic.utils.constants.REGRESSION_METRICS");
  m.attr("CLASSIFICATION_METRICS") = tk::lookup("tarsic.utils.constants.CLASSIFICATION_METRICS");
  m.attr("ModelZoo") = tk::lookup("tarsic.models.studio_model_zoo.StudioModelZoo");
  m.attr("visualize_parallel_plot") = tk::lookup("tarsic.models.tune.utils.visualize_parallel_plot");
  m.attr("ValidationResult") = tk::lookup("tarsic.utils.results.ValidationResult");

  // The functions have to be in place before a panel builds its widgets, because closures are made
  // from them at that moment. Each list of captured names must keep the order of the tuple given
  // to tk::closure: swapping "build" and "row_widget" for `remove_wid` would hand it the wrong
  // objects.
  Handlers& h = handlers();
  h.connect_data = handler("connect_data", {"panel"}, true, connect_data);
  h.change_model_type = handler("change_model_type", {"panel"}, true, change_model_type);
  h.iter_show = handler("iter_show", {"panel"}, true, iter_show);
  h.add_one_line = handler("add_one_line", {"panel", "build"}, true, add_one_line);
  h.related_wid = handler("related_wid", {"panel", "build", "row_widget"}, true, related_wid);
  h.remove_wid = handler("remove_wid", {"build", "row_widget"}, true, remove_wid);
  h.add_one_line2 = handler("add_one_line2", {"panel", "build"}, true, add_one_line2);
  h.related_wid2 = handler("related_wid2", {"panel", "row_widget"}, true, related_wid2);
  h.remove_wid2 = handler("remove_wid", {"row_widget"}, true, remove_wid2);
  h.tune_model = handler("tune_model", {"panel", "build"}, true, tune_model);
  h.register_model = handler("register_model", {"panel", "build"}, false, register_model);

  tk::Class c(m, "TuningPanel", py::make_tuple(base));
  c.doc("Panel for tuning and registering models");
  // The constructor needs the class itself to call the base class through tk::super, so a
  // reference is taken here and captured by the lambda below.
  tk::ClassRef ref = c.ref();
  c.def("__init__",
        {tk::arg("experiment"), tk::arg("data_select_disable", false).annot(builtins().attr("bool")),
         tk::arg("param_dict", py::none()).typed(tk::Type::Dict).nullable()},
        [ref](tk::Call& k) { return init(ref, k); });
  c.def("_tune_panel", {}, tune_panel, "Builds the content of the tab 'tune'.");
  // Registered as a method because `read_rows` calls it through the panel's attribute, so a
  // subclass that overrides it also changes the candidates of the tuned rows. The declared
  // defaults apply only to callers that leave arguments out; `read_rows` passes all six.
  c.def("_get_search_space",
        {tk::arg("min_").typed(tk::Type::Float), tk::arg("max_").typed(tk::Type::Float), tk::arg("grid_", 5).typed(tk::Type::Int).nullable(),
         tk::arg("method", "Grid"), tk::arg("integer", false), tk::arg("transform", "Linear")},
        get_search_space,
        "The candidate values of a range: `grid_` values from `min_` towards `max_` on the\n"
        "'Linear', 'Logarithmic' or 'Exponential' scale, integers when `integer`. No count\n"
        "(None) gives 10000 values for a random search of a real parameter.\n\n"
        "Raises\n------\nValueError\n    A count, bounds or scale that gives no such list.");
  c.def("show_panel", {}, show_panel, "The panel's page: the navigator and the tuning tab.");
  tarsic_panels::def_get_leaderboard(c);
  c.finish();
}
