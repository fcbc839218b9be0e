// What a panel checks of a field before any work, and how it tells the person:
// numbers that parse and lie in their range, an error's text without its
// traceback, and alerts in the panel's message area kept one per source (on
// the toolkit's alert poster, so the browser sees each).
#pragma once

#include <tarsic_tk/toolkit.hpp>

#include "panel_support.hpp"

#include <cmath>
#include <optional>
#include <string>

namespace tarsic_panels {
namespace checks {

namespace py = pybind11;
namespace tk = tarsic::tk;

// The accepted values of a number field.
struct Range {
  double lo = -INFINITY, hi = INFINITY;
  bool lo_open = false, hi_open = false;
  bool whole = false;
};

inline std::string number_text(double x) {
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  if (x == std::floor(x) && std::fabs(x) < 1e15) return std::to_string(static_cast<long long>(x));
  return py::repr(py::float_(x)).cast<std::string>();
}

inline std::string range_text(const Range& r) {
  return std::string(r.lo_open ? "(" : "[") + number_text(r.lo) + ", " + number_text(r.hi) + (r.hi_open ? ")" : "]");
}

// What the field shows: the text as typed, a number in its shortest form.
inline std::string typed_text(py::handle v) {
  if (v.is_none()) return "''";
  if (py::isinstance<py::str>(v)) return py::repr(v).cast<std::string>();
  return py::repr(py::str(v)).cast<std::string>();
}

inline std::string range_message(const std::string& label, const Range& r, py::handle typed) {
  bool bounded = std::isfinite(r.lo) || std::isfinite(r.hi);
  return label + " must be " + (r.whole ? "a whole number" : "a number") + (bounded ? " in " + range_text(r) : "") +
         ", got " + typed_text(typed) + ".";
}

// The field's value as a number, or the message that says why it is refused.
inline std::optional<double> read_number(py::handle typed, const Range& r, const std::string& label,
                                         std::string& problem) {
  double x = NAN;
  if (py::isinstance<py::bool_>(typed) || typed.is_none()) {
    problem = range_message(label, r, typed);
    return std::nullopt;
  }
  try {
    x = py::module_::import("builtins").attr("float")(py::isinstance<py::str>(typed) ? py::reinterpret_borrow<py::object>(typed)
                                                                                   : py::str(typed)).cast<double>();
  } catch (py::error_already_set&) {
    problem = range_message(label, r, typed);
    return std::nullopt;
  }
  bool ok = std::isfinite(x) && (r.lo_open ? x > r.lo : x >= r.lo) && (r.hi_open ? x < r.hi : x <= r.hi) &&
            (!r.whole || x == std::floor(x));
  if (!ok) {
    problem = range_message(label, r, typed);
    return std::nullopt;
  }
  return x;
}

// The range a settings row declares: its "info" {"min", "max"} (closed), whole for an int row.
inline Range declared_range(py::handle info, bool whole) {
  Range r;
  r.whole = whole;
  if (py::isinstance<py::dict>(info)) {
    py::dict d = py::reinterpret_borrow<py::dict>(info);
    if (d.contains("min") && !py::object(d["min"]).is_none()) r.lo = tk::to_float(d["min"]);
    if (d.contains("max") && !py::object(d["max"]).is_none()) r.hi = tk::to_float(d["max"]);
  }
  return r;
}

// The range of a settings row: the "min" and "max" of its "info", with the
// row's "bounds" ("[]" by default, "()" or "(]" for a bound the value may not take).
inline Range row_range(py::handle row, bool whole) {
  Range r = declared_range(py::reinterpret_borrow<py::dict>(row).attr("get")("info"), whole);
  std::string bounds = py::str(py::reinterpret_borrow<py::dict>(row).attr("get")("bounds", "[]"));
  r.lo_open = bounds.size() == 2 && bounds[0] == '(';
  r.hi_open = bounds.size() == 2 && bounds[1] == ')';
  return r;
}

// Whether a settings row holds a number typed in a field (not one of a list of choices).
inline bool number_row(py::handle row, bool& whole) {
  py::dict d = py::reinterpret_borrow<py::dict>(row);
  py::module_ b = py::module_::import("builtins");
  py::object type = d["type"];
  if (py::isinstance<py::str>(type)) type = b.attr(type);
  py::object info = d.attr("get")("info");
  if (py::isinstance<py::list>(info) || py::isinstance<py::tuple>(info)) return false;
  whole = type.is(b.attr("int"));
  return whole || type.is(b.attr("float"));
}

// Why the value of a number row is refused, else empty: it must parse and lie
// in the row's range, and is named by the row's label.
inline std::string number_row_problem(py::handle row, py::handle key, py::handle value) {
  bool whole = false;
  if (!number_row(row, whole)) return {};
  std::string label = py::str(py::reinterpret_borrow<py::dict>(row).attr("get")("label", key));
  std::string problem;
  read_number(value, row_range(row, whole), label, problem);
  return problem;
}

// The text of an error for a person: its message, without a traceback; the
// error's kind when it has no message.
inline std::string error_text(const py::error_already_set& e) {
  std::string text = py::str(e.value());
  if (text.empty()) text = py::str(e.type().attr("__name__"));
  // a message that carries tracebacks of its own (a search's failed fits):
  // what it says before them, and the error they end with
  std::size_t at = text.find("Traceback (most recent call last)");
  if (at != std::string::npos) {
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

// Runs `body`; an ordinary error becomes its text in `problem` (interrupts go on).
template <class F>
bool attempt(F&& body, std::string& problem) {
  try {
    body();
    return true;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    problem = error_text(e);
  } catch (py::builtin_exception& e) {
    problem = e.what();
  } catch (std::exception& e) {
    problem = e.what();
  }
  return false;
}

// The panel's alerts by source: a new alert of a source replaces its earlier
// one in the message area, and a source that succeeds withdraws its alert.
inline py::dict alert_book(py::handle panel) {
  py::object book = py::getattr(panel, "_alerts_by_source", py::none());
  if (!py::isinstance<py::dict>(book)) {
    book = py::dict();
    panel.attr("_alerts_by_source") = book;
  }
  return book;
}

inline void withdraw(py::handle panel, py::handle slot, const std::string& source) {
  py::dict book = alert_book(panel);
  py::str key(source);
  if (!book.contains(key)) return;
  py::object old = book[key];
  PyDict_DelItem(book.ptr(), key.ptr());
  if (slot.is_none()) return;
  py::list kept;
  for (auto c : slot.attr("children"))
    if (!c.is(old)) kept.append(c);
  slot.attr("children") = kept;  // a new list: the browser hears of it
}

inline void post(py::handle panel, py::handle slot, const std::string& source, const std::string& text) {
  withdraw(panel, slot, source);
  py::object notice = alert(text);
  alert_book(panel)[py::str(source)] = notice;
  if (!slot.is_none()) post_to(slot, notice);
}

// Why the value of the settings row `key` of the panel's tab `tab` is refused,
// else empty; a settings table given without that row leaves nothing to check.
inline std::string setting_problem(py::handle panel, const char* tab, const char* key) {
  py::object rows = panel.attr("param_dict").attr("get")(tab, py::dict());
  if (!py::isinstance<py::dict>(rows) || !py::dict(rows).contains(key)) return {};
  py::object row = py::dict(rows)[key];
  if (!py::isinstance<py::dict>(row) || !py::dict(row).contains("type") || !py::dict(row).contains("output")) return {};
  return number_row_problem(row, py::str(key), py::dict(row)["output"]);
}

// The alert of `source` in the panel's message area: `text`, or none when it is empty.
inline void tell(py::handle panel, const std::string& source, const std::string& text) {
  py::object slot = panel.attr("message_slot");
  if (text.empty())
    withdraw(panel, slot, source);
  else
    post(panel, slot, source, text);
}

// A change handler as change_handler makes, whose errors are told in the panel's
// message area (source "selectors") instead of leaving to the widget layer and the kernel's log.
inline py::object guarded_change_handler(const char* module, const std::string& qualname,
                                         std::function<void(py::handle, py::object)> body) {
  return change_handler(module, qualname, [body](py::handle panel, py::object data) {
    std::string problem;
    attempt([&] { body(panel, data); }, problem);
    tell(panel, "selectors", problem);
  });
}

}  // namespace checks
}  // namespace tarsic_panels
