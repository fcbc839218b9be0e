// The panel toolkit: what every dashboard panel shares, so that no panel keeps
// its own copy. Widgets and tabs, the alert posters, drawing into an output
// area as a `with out:` block does (output_area.hpp), the checks of a field
// before any work, the name check, the registered name of a loaded model, the
// figure sizes and the frames widgets send.
//
// Templates and one-line helpers live here; the rest is compiled once, in
// panel_support.cpp, so an edit there rebuilds no panel.
#pragma once

#include <tarsic_tk/store.hpp>
#include <tarsic_tk/toolkit.hpp>

#include "output_area.hpp"
#include "tarsic/models/zoo_names.hpp"

#include <cmath>
#include <exception>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>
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

// A multiple-choice selector (TarsicMultiSelect) shows its chosen entries whole:
// the widget shortens an entry past `max_text_length` to "credit-x...", so the
// limit covers the longest entry of `items`, the selector is wide enough for its
// label and that entry, and a name too long for any box wraps inside it.
void show_choices_whole(py::handle select);

// The current value of a settings row of the panel's settings table.
inline py::object setting(py::handle panel, const char* tab, const char* key) {
  return panel.attr("param_dict")[tab][key]["output"];
}

// ---- tabs -----------------------------------------------------------------

// A tab of the panel's `switch_dict`: its name on the tab, the function that
// builds its area on first showing, the one that draws it (None for none) and
// its icon; no area and no result yet.
py::dict tab_entry(const char* display_name, py::object panel_func, py::object update_func, const char* icon);

// The panel's one tab `key`, named "Training" and built by the method
// `panel_func`; with `default_settings` (no settings table given) the tab has
// no settings of the base.
void set_tab(py::handle panel, bool default_settings, const char* key, const char* panel_func);

// The tab was built (the base's loading message does not count).
bool tab_built(py::handle panel, const char* key);

// The base's loading message when the panel's dataset holds no data, else None.
py::object loading_message(py::handle panel);

// A tab builder builds once, and shows the base's loading message instead
// while the dataset holds no data: true when the builder has nothing to do.
bool skip_build(py::handle panel, const char* key);

// ---- alerts ---------------------------------------------------------------

// A dismissible alert; `type` is Vuetify's ("error", "warning", "success", "info").
py::object alert(const std::string& text, const char* type = "error", const char* cls = "my-0");

// Adds `widget` to the children of `slot`, always as a new list, so the change
// reaches the browser.
void post_to(py::handle slot, py::handle widget);

// Posts an alert (or any notice widget) in the panel's top bar, its message slot.
inline void post(py::handle panel, py::handle widget) { post_to(panel.attr("message_slot"), widget); }
inline void post_alert(py::handle panel, const std::string& text, const char* type = "error") {
  post(panel, alert(text, type));
}

// Loading errors in the panel's error area, in place of a redrawing.
void show_errors(py::handle panel, py::handle errors);

// ---- names ----------------------------------------------------------------

// Why a name typed into a panel can not be used, "" when it can: the store's
// own rule for names users give, with its texts. `what` reads like the field
// ("model name", "dataset name").
inline std::string name_problem(const std::string& name, const char* what) {
  return tarsic::tk::store::typed_name_problem(name, what);
}

// The registered name of a loaded model's name, and a loaded model given its
// registered name back (the zoo's naming, tarsic/models/zoo_names.hpp).
inline py::str registered_name(py::handle loaded_name) {
  return py::str(tarsic::models::without_version(py::str(loaded_name).cast<std::string>()));
}
inline void strip_version(py::handle model) { model.attr("name") = registered_name(model.attr("name")); }

// The text the panels tell model kinds apart by.
inline std::string class_name(py::handle obj) { return py::str(obj.attr("__class__").attr("__name__")); }

// ---- figure sizes ---------------------------------------------------------

// A chart's size in a card `cols` cards wide and `rows` high. The width is
// asked first, then the height, in separate statements: arguments of one call
// run in an order C++ leaves open.
struct FigureSize {
  py::object width, height;
  py::dict dict() const;
  py::tuple pair() const { return py::make_tuple(width, height); }
};
FigureSize figure_size(py::handle panel, int cols = 1, int rows = 1, py::object ratio = py::none());
// Gives each grid of a chart option a margin `right` on the right in place of a fixed width, so
// nothing drawn reaches the right edge of the chart's area.
void keep_off_right_edge(py::handle options, const char* right = "5%");

// ---- frames for widgets ---------------------------------------------------

// A table widget's heading of a column: {"text": label, "value": key}.
py::dict table_header(py::handle label, py::handle key);
// The headings of the given columns, each named and keyed by itself.
py::list table_headers(py::handle columns);

// A frame with its numeric columns rounded to 4 decimals.
inline py::object rounded(py::handle frame) { return frame.attr("round")(4); }

// The frame's cells as widgets send them: a missing score is None, since a
// NaN is no JSON value.
py::object sendable(py::handle frame);

// The frame's rows as lists of cells, in column order.
inline py::object row_lists(py::handle frame) { return sendable(frame).attr("values").attr("tolist")(); }

// ---- handlers -------------------------------------------------------------

// A change handler (widget, event, data) over the panel, to be closed over it with tk::closure.
py::object change_handler(const char* module, const std::string& qualname,
                          std::function<void(py::handle, py::object)> body);

// Each handler closed over the panel, kept under its name and connected, in the given
// order, to the "change" event of the panel's widget named beside it.
struct Connection {
  const char* widget;
  const char* name;
  py::object handler;
};
void connect_handlers(py::handle panel, std::initializer_list<Connection> connections);

// ---- field checks ---------------------------------------------------------
// What a panel checks of a field before any work, and how it tells the person:
// numbers that parse and lie in their range, an error's text without its
// traceback, and alerts in the panel's message area kept one per source (on
// the alert poster above, so the browser sees each).
namespace checks {

// The accepted values of a number field.
struct Range {
  double lo = -INFINITY, hi = INFINITY;
  bool lo_open = false, hi_open = false;
  bool whole = false;
};

// A bound as the messages show it: a whole number as one, else Python's repr.
std::string number_text(double x);
std::string range_text(const Range& r);

// What the field shows: the text as typed, a number in its shortest form.
std::string typed_text(py::handle v);

std::string range_message(const std::string& label, const Range& r, py::handle typed);

// The field's value as a number, or the message that says why it is refused.
std::optional<double> read_number(py::handle typed, const Range& r, const std::string& label, std::string& problem);

// The range a settings row declares: its "info" {"min", "max"} (closed), whole for an int row.
Range declared_range(py::handle info, bool whole);

// The range of a settings row: the "min" and "max" of its "info", with the
// row's "bounds" ("[]" by default, "()" or "(]" for a bound the value may not take).
Range row_range(py::handle row, bool whole);

// Whether a settings row holds a number typed in a field (not one of a list of choices).
bool number_row(py::handle row, bool& whole);

// Why the value of a number row is refused, else empty: it must parse and lie
// in the row's range, and is named by the row's label.
std::string number_row_problem(py::handle row, py::handle key, py::handle value);

// The text of an error for a person: its message, without a traceback; the
// error's kind when it has no message.
std::string error_text(const py::error_already_set& e);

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
py::dict alert_book(py::handle panel);
void withdraw(py::handle panel, py::handle slot, const std::string& source);
void post(py::handle panel, py::handle slot, const std::string& source, const std::string& text);

// Why the value of the settings row `key` of the panel's tab `tab` is refused,
// else empty; a settings table given without that row leaves nothing to check.
std::string setting_problem(py::handle panel, const char* tab, const char* key);

// The alert of `source` in the panel's message area: `text`, or none when it is empty.
void tell(py::handle panel, const std::string& source, const std::string& text);

// A change handler as change_handler makes, whose errors are told in the panel's
// message area (source "selectors") instead of leaving to the widget layer and the kernel's log.
py::object guarded_change_handler(const char* module, const std::string& qualname,
                                  std::function<void(py::handle, py::object)> body);

}  // namespace checks

}  // namespace tarsic_panels
