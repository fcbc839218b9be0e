// The compiled part of the panel toolkit (panel_support.hpp, output_area.hpp):
// built once and linked into every panel module.
#include "panel_support.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

namespace tarsic_panels {

namespace tk = tarsic::tk;

// ---- widgets ----------------------------------------------------------------

namespace {

// The length the browser's script gives a text: UTF-16 code units.
std::size_t script_length(py::handle text) {
  // Counts from the UTF-8 bytes, adding at lead bytes alone: a two-byte "é" gives 1, a four-byte
  // emoji gives 2 and an empty text 0.
  std::size_t units = 0;
  for (unsigned char c : py::str(text).cast<std::string>()) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    units += c >= 0xF0 ? 2 : 1;        // four-byte sequences are surrogate pairs
  }
  return units;
}

}  // namespace

// Measures the items and label as they are now, so call it after both are set; a later change to
// either leaves the old width in place. With a label of 10 and a longest item of 20, the width
// asks for the larger of 6rem + 48px and 10rem + 96px.
void show_choices_whole(py::handle select) {
  std::size_t longest = 0;
  for (auto item : select.attr("items")) longest = std::max(longest, script_length(item));
  const std::size_t label = script_length(select.attr("label"));
  // never below the widget's own limit, so a shorter list keeps its look
  select.attr("max_text_length") = std::max<std::size_t>(longest, py::int_(select.attr("max_text_length")).cast<std::size_t>());
  // entries are small type (0.75rem), the label body type; beside them the clear and menu icons;
  // never wider than the bar it stands in, where a longer name wraps
  select.attr("style_") = "min-width: min(100%, max(calc(" + std::to_string(label) + " * 0.6rem + 48px), calc(" +
                          std::to_string(longest) + " * 0.5rem + 96px))); overflow-wrap: anywhere;";
}

// ---- output areas -----------------------------------------------------------

py::error_already_set current_error() {
  // Call this from inside a catch block: the bare throw picks up the exception in flight, and with
  // none in flight it would end the process. The two pybind11 types must be caught before
  // std::exception, their base, or the original Python error type would be lost.
  try {
    throw;
  } catch (py::error_already_set& e) {
    return std::move(e);
  } catch (py::builtin_exception& b) {
    b.set_error();
  } catch (std::exception& x) {
    PyErr_SetString(PyExc_RuntimeError, x.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown error in a panel handler");
  }
  // The constructor takes over the pending Python error, so the branches that fall through to here
  // must have set one first.
  return py::error_already_set();
}

py::object filled(py::handle area) { return tarsic::tk::lookup("vistrel.render.capture.into")(area); }

// Ends a with block by hand: the area's __exit__ gets the error, and a true result means it
// absorbed it. On false the error is still the caller's to pass on.
bool hand_to_area(py::handle area, py::error_already_set& e) {
  auto or_none = [](const py::object& o) { return o ? o : py::object(py::none()); };
  py::object value = or_none(e.value());
  // The traceback may be held by the exception value alone, so that is tried before settling for
  // None.
  py::object trace = e.trace() ? py::object(e.trace()) : py::getattr(value, "__traceback__", py::none());
  py::object type = e.type() ? py::object(e.type()) : py::object(py::type::of(value));
  py::object absorbed = area.attr("__exit__")(type, value, trace);
  return py::bool_(absorbed).cast<bool>();
}

// ---- tabs -------------------------------------------------------------------

py::dict tab_entry(const char* display_name, py::object panel_func, py::object update_func, const char* icon) {
  py::dict e;
  e["display_name"] = display_name;
  e["panel_func"] = std::move(panel_func);
  e["update_func"] = std::move(update_func);
  e["icon"] = icon;
  // The empty list marks a tab as not yet built; tab_built tests for it.
  e["output_area"] = py::list();
  e["latest_result"] = py::none();
  return e;
}

// Replaces switch_dict outright, so any tabs set before are dropped. With default_settings false,
// param_dict is left as the panel has it.
void set_tab(py::handle panel, bool default_settings, const char* key, const char* panel_func) {
  if (default_settings) {
    py::dict pd;
    pd[key] = py::dict();
    panel.attr("param_dict") = pd;
    panel.attr("sort_out_param")();
  }
  py::dict tabs;
  tabs[key] = tab_entry("Training", panel.attr(panel_func), py::none(), "mdi-application");
  panel.attr("switch_dict") = tabs;
}

bool tab_built(py::handle panel, const char* key) {
  py::list area = panel.attr("switch_dict")[key]["output_area"];
  py::object message = panel.attr("_loading_message");
  // A loading message also fills the output area, so a non-empty area isn't proof of a build. The
  // test is by identity, not equality.
  return !area.empty() && !message.is(area);
}

py::object loading_message(py::handle panel) {
  py::list alerts = panel.attr("get_loading_error")();
  return alerts.empty() ? py::object(py::none()) : py::object(alerts);
}

// True means there is nothing to build now, because the tab is built or a loading message stands
// in its place. While that message shows, tab_built stays false, so the next call asks again and
// lets the build go ahead once the errors are gone.
bool skip_build(py::handle panel, const char* key) {
  if (tab_built(panel, key)) return true;
  py::object message = loading_message(panel);
  if (message.is_none()) return false;
  // The same list object must go to both places, or tab_built would take the message for a
  // finished tab.
  panel.attr("_loading_message") = message;
  panel.attr("switch_dict")[key]["output_area"] = message;
  return true;
}

// ---- alerts -----------------------------------------------------------------

py::object alert(const std::string& text, const char* type, const char* cls) {
  return vue("Alert")(py::arg("class_") = cls, py::arg("children") = list_of(py::str(text)), py::arg("type") = type,
                      py::arg("dense") = true, py::arg("dismissible") = true);
}

void post_to(py::handle slot, py::handle widget) {
  // Works on a copy and assigns it back, since appending to the existing list in place would not
  // set the attribute.
  py::list kids = copy_list(slot.attr("children"));
  kids.append(widget);
  slot.attr("children") = kids;
}

void show_errors(py::handle panel, py::handle errors) {
  // Relies on the layout of whole_panel: the first child of its second child holds the errors.
  // They replace what was there, so an empty list clears it.
  panel.attr("whole_panel").attr("children")[py::int_(1)].attr("children")[py::int_(0)].attr("children") =
      copy_list(errors);
}

// ---- figure sizes and frames --------------------------------------------------

py::dict FigureSize::dict() const {
  py::dict d;
  d["width"] = width;
  d["height"] = height;
  return d;
}

FigureSize figure_size(py::handle panel, int cols, int rows, py::object ratio) {
  FigureSize size;
  size.width = panel.attr("flex_width")(py::arg("cols") = cols);
  size.height = panel.attr("flex_height")(py::arg("cols") = cols, py::arg("rows") = rows, py::arg("ratio") = ratio);
  return size;
}

void keep_off_right_edge(py::handle options, const char* right) {
  if (!py::isinstance<py::dict>(options) || !options.contains("grid")) return;
  py::object grids = options["grid"];
  py::list each;
  // One grid or a list of them is accepted; anything else leaves the loop with nothing to do. The
  // dicts are borrowed, so the caller's options change in place.
  if (py::isinstance<py::dict>(grids)) each.append(grids);
  else if (py::isinstance<py::list>(grids)) each = py::reinterpret_borrow<py::list>(grids);
  for (auto grid : each) {
    if (!py::isinstance<py::dict>(grid)) continue;
    py::dict d = py::reinterpret_borrow<py::dict>(grid);
    // A fixed width would compete with the right margin. The key is checked first because deleting
    // a missing one would leave a Python error pending.
    if (d.contains("width")) PyDict_DelItemString(d.ptr(), "width");
    d["right"] = right;
  }
}

py::dict table_header(py::handle label, py::handle key) {
  py::dict h;
  h["text"] = label;
  h["value"] = key;
  return h;
}

py::list table_headers(py::handle columns) {
  py::list out;
  for (auto c : columns) out.append(table_header(c, c));
  return out;
}

py::object sendable(py::handle frame) {
  // The cast to object comes first: a float column would turn None back into NaN. So 1.5, NaN
  // becomes 1.5, None.
  return frame.attr("astype")("object").attr("where")(frame.attr("notna")(), py::none());
}

// ---- handlers -----------------------------------------------------------------

py::object change_handler(const char* module, const std::string& qualname,
                          std::function<void(py::handle, py::object)> body) {
  // Without a dot, rfind gives npos, and adding 1 wraps to 0, so the whole name is kept.
  std::string name = qualname.substr(qualname.rfind('.') + 1);
  // The body is captured by copy because the Python function outlives this call.
  py::object f = tk::function(name, {tk::arg("panel"), tk::arg("widget"), tk::arg("event"), tk::arg("data")},
                              [body](tk::Call& k) {
                                body(k["panel"], k["data"]);
                                return py::object(py::none());
                              });
  tk::place(f, module, qualname);
  return f;
}

// The named widgets must already exist on the panel, as they are looked up here.
void connect_handlers(py::handle panel, std::initializer_list<Connection> connections) {
  py::tuple me = py::make_tuple(panel);
  for (const Connection& c : connections) {
    panel.attr(c.name) = tk::closure(c.handler, me);
    panel.attr(c.widget).attr("on_event")("change", panel.attr(c.name));
  }
}

// ---- field checks -------------------------------------------------------------

namespace checks {

std::string number_text(double x) {
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  // Whole values print without a decimal point, 3.0 as "3", while 0.5 goes through repr. The 1e15
  // limit keeps the cast within long long.
  if (x == std::floor(x) && std::fabs(x) < 1e15) return std::to_string(static_cast<long long>(x));
  return py::repr(py::float_(x)).cast<std::string>();
}

std::string range_text(const Range& r) {
  return std::string(r.lo_open ? "(" : "[") + number_text(r.lo) + ", " + number_text(r.hi) + (r.hi_open ? ")" : "]");
}

std::string typed_text(py::handle v) {
  if (v.is_none()) return "''";
  if (py::isinstance<py::str>(v)) return py::repr(v).cast<std::string>();
  return py::repr(py::str(v)).cast<std::string>();
}

std::string range_message(const std::string& label, const Range& r, py::handle typed) {
  bool bounded = std::isfinite(r.lo) || std::isfinite(r.hi);
  // For a label "Alpha", a range (0, 1] and typed "2" this reads: Alpha must be a number in (0,
  // 1], got '2'. The range is left out when neither end is finite.
  return label + " must be " + (r.whole ? "a whole number" : "a number") + (bounded ? " in " + range_text(r) : "") +
         ", got " + typed_text(typed) + ".";
}

std::optional<double> read_number(py::handle typed, const Range& r, const std::string& label, std::string& problem) {
  double x = NAN;
  // A bool is turned away before parsing, since as a number it would pass for 0 or 1.
  if (py::isinstance<py::bool_>(typed) || typed.is_none()) {
    problem = range_message(label, r, typed);
    return std::nullopt;
  }
  try {
    // Python's own float does the parsing, so " 3 " and "1e-3" are accepted; other types go
    // through their text first.
    x = py::module_::import("builtins")
            .attr("float")(py::isinstance<py::str>(typed) ? py::reinterpret_borrow<py::object>(typed) : py::str(typed))
            .cast<double>();
  } catch (py::error_already_set&) {
    problem = range_message(label, r, typed);
    return std::nullopt;
  }
  // "nan" and "inf" parse without error and are stopped here. A whole-number range takes "3.0" but
  // not "3.5".
  bool ok = std::isfinite(x) && (r.lo_open ? x > r.lo : x >= r.lo) && (r.hi_open ? x < r.hi : x <= r.hi) &&
            (!r.whole || x == std::floor(x));
  if (!ok) {
    problem = range_message(label, r, typed);
    return std::nullopt;
  }
  return x;
}

Range declared_range(py::handle info, bool whole) {
  Range r;
  r.whole = whole;
  if (py::isinstance<py::dict>(info)) {
    py::dict d = py::reinterpret_borrow<py::dict>(info);
    // A missing or None limit keeps the default end of Range.
    if (d.contains("min") && !py::object(d["min"]).is_none()) r.lo = tk::to_float(d["min"]);
    if (d.contains("max") && !py::object(d["max"]).is_none()) r.hi = tk::to_float(d["max"]);
  }
  return r;
}

Range row_range(py::handle row, bool whole) {
  Range r = declared_range(py::reinterpret_borrow<py::dict>(row).attr("get")("info"), whole);
  std::string bounds = py::str(py::reinterpret_borrow<py::dict>(row).attr("get")("bounds", "[]"));
  // "(]" opens the low end and closes the high one; text of any length but two leaves both closed.
  r.lo_open = bounds.size() == 2 && bounds[0] == '(';
  r.hi_open = bounds.size() == 2 && bounds[1] == ')';
  return r;
}

bool number_row(py::handle row, bool& whole) {
  py::dict d = py::reinterpret_borrow<py::dict>(row);
  py::module_ b = py::module_::import("builtins");
  py::object type = d["type"];
  // The type may be given by name, such as "int", and is resolved to the builtin so the identity
  // tests below work. Identity also keeps bool from counting as int.
  if (py::isinstance<py::str>(type)) type = b.attr(type);
  py::object info = d.attr("get")("info");
  // A list or tuple as info is no min/max range, so the row isn't checked as a number; whole is
  // then left untouched.
  if (py::isinstance<py::list>(info) || py::isinstance<py::tuple>(info)) return false;
  whole = type.is(b.attr("int"));
  return whole || type.is(b.attr("float"));
}

std::string number_row_problem(py::handle row, py::handle key, py::handle value) {
  bool whole = false;
  if (!number_row(row, whole)) return {};
  std::string label = py::str(py::reinterpret_borrow<py::dict>(row).attr("get")("label", key));
  std::string problem;
  // The parsed number is dropped; what matters is whether problem was filled. An empty result
  // means the value is fine or the row isn't numeric.
  read_number(value, row_range(row, whole), label, problem);
  return problem;
}

std::string error_text(const py::error_already_set& e) {
  std::string text = py::str(e.value());
  // An exception raised without a message is shown by its class name.
  if (text.empty()) text = py::str(e.type().attr("__name__"));
  // a message that carries tracebacks of its own (a search's failed fits):
  // what it says before them, and the error they end with
  std::size_t at = text.find("Traceback (most recent call last)");
  if (at != std::string::npos) {
    // "Fits failed.\nTraceback (most recent call last)...\nValueError: bad C" becomes "Fits
    // failed: ValueError: bad C". If the text opens with the traceback, head is empty and the last
    // line stands alone.
    std::size_t start = text.find_first_not_of(" \n");
    std::string head = start < at ? text.substr(start, text.find('\n', start) - start) : std::string();
    if (!head.empty() && head.back() == '.') head.pop_back();
    std::size_t end = text.find_last_not_of(" \n");
    std::string rest = text.substr(0, end + 1);
    std::string last = rest.substr(rest.rfind('\n') + 1);
    text = head.empty() ? last : head + ": " + last;
  }
  return text;
}

// Maps a source to its current alert and lives on the panel. The dict returned is the stored one,
// so callers' changes persist.
py::dict alert_book(py::handle panel) {
  py::object book = py::getattr(panel, "_alerts_by_source", py::none());
  if (!py::isinstance<py::dict>(book)) {
    book = py::dict();
    panel.attr("_alerts_by_source") = book;
  }
  return book;
}

void withdraw(py::handle panel, py::handle slot, const std::string& source) {
  py::dict book = alert_book(panel);
  py::str key(source);
  if (!book.contains(key)) return;
  // Holds a reference so the alert can still be compared by identity after its entry is deleted.
  py::object old = book[key];
  PyDict_DelItem(book.ptr(), key.ptr());
  // The entry is gone by now even when there is no slot to clear.
  if (slot.is_none()) return;
  py::list kept;
  for (auto c : slot.attr("children"))
    if (!c.is(old)) kept.append(c);
  slot.attr("children") = kept;  // a new list: the browser hears of it
}

void post(py::handle panel, py::handle slot, const std::string& source, const std::string& text) {
  // Clearing first keeps one notice per source, so a repeated failure replaces its message instead
  // of stacking up.
  withdraw(panel, slot, source);
  py::object notice = alert(text);
  alert_book(panel)[py::str(source)] = notice;
  if (!slot.is_none()) post_to(slot, notice);
}

std::string setting_problem(py::handle panel, const char* tab, const char* key) {
  py::object rows = panel.attr("param_dict").attr("get")(tab, py::dict());
  if (!py::isinstance<py::dict>(rows) || !py::dict(rows).contains(key)) return {};
  py::object row = py::dict(rows)[key];
  // These checks come before number_row_problem, which would raise on a row without a type.
  if (!py::isinstance<py::dict>(row) || !py::dict(row).contains("type") || !py::dict(row).contains("output")) return {};
  return number_row_problem(row, py::str(key), py::dict(row)["output"]);
}

// An empty text means the problem is over and takes the source's alert away.
void tell(py::handle panel, const std::string& source, const std::string& text) {
  py::object slot = panel.attr("message_slot");
  if (text.empty())
    withdraw(panel, slot, source);
  else
    post(panel, slot, source, text);
}

py::object guarded_change_handler(const char* module, const std::string& qualname,
                                  std::function<void(py::handle, py::object)> body) {
  return change_handler(module, qualname, [body](py::handle panel, py::object data) {
    // Starts empty, so a change that leaves it so withdraws the earlier alert. Handlers made here
    // share the source "selectors", so one succeeding also clears a message left by another on the
    // same panel.
    std::string problem;
    attempt([&] { body(panel, data); }, problem);
    tell(panel, "selectors", problem);
  });
}

}  // namespace checks

}  // namespace tarsic_panels
