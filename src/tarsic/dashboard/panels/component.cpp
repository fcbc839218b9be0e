// Small widgets the panels share: snackbars, setting widgets, the register popup.
#include <tarsic_tk/toolkit.hpp>

#include <ctime>
#include <string>

#include "tarsic/dashboard/panels/panel_support.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;

namespace {

// Both helpers run inside the widget functions, not in the module body, so ipyvuetify and the
// custom widgets are first asked for when a widget is built.
py::module_ vue() { return tk::import("ipyvuetify"); }
py::object cw(const char* name) { return tk::import("tarsic.dashboard.custom_widgets").attr(name); }

// The name typed in a register popup, held for the length of its confirm call:
// register functions may be bound methods or closures, so it cannot ride on them.
py::object& pending_name() {
  // Held through a pointer that is never deleted: a plain static py::object would drop its
  // reference at process exit, when the interpreter may already be gone.
  static py::object* slot = new py::object(py::none());
  return *slot;
}

// Accepts Python None and the exact text "None". Empty text does not count as none here, so
// confirm tests for it separately.
bool is_none_text(py::handle v) { return v.is_none() || (py::isinstance<py::str>(v) && std::string(py::str(v)) == "None"); }

// The text form of a value for an input field: 0.1 becomes "0.1", while None and "None" become an
// empty field.
py::object field_text(py::handle v) { return is_none_text(v) ? py::object(py::str("")) : py::object(py::str(v)); }

}  // namespace

// The event handlers are local objects rather than module attributes. They are created before the
// functions that capture them and reach the widgets through tk::closure, which binds their leading
// arguments.
PYBIND11_MODULE(component, m) {
  m.doc() = "Widgets shared by the dashboard panels.";

  m.attr("custom_snackbar") = tk::function(
      "custom_snackbar",
      {tk::arg("text"), tk::arg("color", py::none()), tk::arg("absolute", false), tk::arg("left", false),
       tk::arg("timeout", 3000)},
      [](tk::Call& k) {
        // Vuetify counts the timeout in milliseconds, so with the default of 3000 a shown snackbar
        // closes itself after three seconds.
        return vue().attr("Snackbar")(py::arg("v_model") = false, py::arg("children") = py::make_tuple(k["text"]),
                                      py::arg("color") = k["color"], py::arg("absolute") = k["absolute"],
                                      py::arg("left") = k["left"], py::arg("timeout") = k["timeout"]);
      },
      "A snackbar holding the text, hidden until its v_model is True.");

  // The shape of info picks the widget, tested in this order: a list or tuple gives a select, a
  // dict holding "min" gives a number field, and everything else, None included, gives a text
  // field. An empty list still counts as a list and gives a select without items.
  m.attr("get_param_widget") = tk::function(
      "get_param_widget",
      {tk::arg("label"), tk::arg("default"), tk::arg("type"), tk::arg("info", py::none()),
       tk::arg("hide_details", true), tk::arg("class_", "my-2")},
      [](tk::Call& k) -> py::object {
        py::object info = k["info"], def = k["default"];
        py::module_ b = py::module_::import("builtins");
        // The type may come as the Python class list or as the text "list"; both lead to the
        // select with several choices.
        bool list_type = k["type"].is(b.attr("list")) || (py::isinstance<py::str>(k["type"]) && std::string(py::str(k["type"])) == "list");
        if (py::isinstance<py::list>(info) || py::isinstance<py::tuple>(info)) {
          py::list items = py::list(info);
          if (list_type) {
            // py::list keeps the same object when the default already is a list, so the widget is
            // handed the caller's own list; a tuple is turned into a new one.
            py::list chosen = is_none_text(def) ? py::list() : py::list(def);
            py::object select = cw("TarsicMultiSelect")(py::arg("label") = k["label"], py::arg("items") = items,
                                                        py::arg("v_models") = chosen, py::arg("class_") = k["class_"]);
            tarsic_panels::show_choices_whole(select);
            return select;
          }
          // The default keeps its own type here instead of going through field_text, because a
          // select finds its choice by comparing v_model with its items: the number 3 would not
          // match as "3". None or "None" starts with nothing chosen.
          return vue().attr("Select")(py::arg("label") = k["label"], py::arg("items") = items,
                                      py::arg("v_model") = is_none_text(def) ? py::object(py::none()) : def,
                                      py::arg("hide_details") = k["hide_details"], py::arg("dense") = true,
                                      py::arg("outlined") = true, py::arg("class_") = k["class_"]);
        }
        // "min" is what marks a dict as a range. A missing "max" is passed on as None and a
        // missing "step" becomes 1.
        if (py::isinstance<py::dict>(info) && info.contains("min")) {
          py::dict d = info;
          return cw("TarsicNumberField")(py::arg("label") = k["label"], py::arg("v_model") = field_text(def),
                                         py::arg("min") = d.attr("get")("min"), py::arg("max") = d.attr("get")("max"),
                                         py::arg("step") = d.attr("get")("step", 1), py::arg("class_") = k["class_"]);
        }
        // A parameter declared without info, such as random_state in the model tables, ends here.
        // Its default 0 is placed as the text "0", so whoever reads the field has to convert it
        // back.
        return vue().attr("TextField")(py::arg("label") = k["label"], py::arg("v_model") = field_text(def),
                                       py::arg("hide_details") = k["hide_details"], py::arg("dense") = true,
                                       py::arg("outlined") = true, py::arg("class_") = k["class_"]);
      },
      "One unplaced setting widget: a select for a list of choices, a number field for a range, else a text field.");

  // The result has two shapes: a tuple of four widgets for int and float, and one multi-select for
  // other types. Callers must tell them apart before they place or read them.
  m.attr("get_param_tune_widget") = tk::function(
      "get_param_tune_widget", {tk::arg("param_value"), tk::arg("param_type"), tk::arg("param_widget_info", py::none())},
      [](tk::Call& k) -> py::object {
        py::module_ b = py::module_::import("builtins");
        py::object t = k["param_type"];
        // A type given by name is looked up in builtins, so "int" becomes the class int; a name
        // that is not there raises AttributeError.
        if (py::isinstance<py::str>(t)) t = b.attr(t);
        py::object info = k["param_widget_info"], value = k["param_value"];
        if (t.is(b.attr("int")) || t.is(b.attr("float"))) {
          // Info that is not a dict is treated as an empty range, which makes Min and Max start at
          // the current value and the step fall back to 1.
          py::dict d = py::isinstance<py::dict>(info) ? py::dict(info) : py::dict();
          auto num = [&](const char* label, py::object v) {
            return cw("TarsicNumberField")(py::arg("label") = label, py::arg("v_model") = field_text(v),
                                           py::arg("step") = d.attr("get")("step", 1));
          };
          py::object scale = vue().attr("Select")(py::arg("label") = "Scale",
                                                  py::arg("items") = py::make_tuple("Linear", "Logarithmic", "Exponential"),
                                                  py::arg("v_model") = "Linear", py::arg("dense") = true);
          // The declared range supplies starting values, not limits: no min or max is passed to
          // the fields. With a minimum of 10.0 and a maximum of 2000.0 the fields start at "10.0"
          // and "2000.0"; for a value of 100 without a range both start at "100".
          return py::make_tuple(scale, num("Min", d.attr("get")("min", value)), num("Max", d.attr("get")("max", value)),
                                num("Grid Count", py::str("5")));
        }
        py::list items = info.is_none() ? py::list() : py::list(info);
        // The current value is wrapped in a tuple before it becomes a list, so the text "gini"
        // starts as one chosen entry and is not split into letters.
        py::object select = cw("TarsicMultiSelect")(py::arg("label") = "Values", py::arg("items") = items,
                                                    py::arg("v_models") = py::list(py::make_tuple(value)));
        tarsic_panels::show_choices_whole(select);
        return select;
      },
      "The widgets that set a parameter's search range: scale, minimum, maximum and grid count, or a choice list.");

  // The dataset and radio are bound in advance by tk::closure; widget, event and data arrive with
  // the event. Names and types are read from the dataset at each call, so a type changed in the
  // meantime shows up the next time the feature is picked.
  py::object feature_changed = tk::function(
      "_feature_changed", {tk::arg("ds"), tk::arg("radio"), tk::arg("widget"), tk::arg("event"), tk::arg("data")},
      [](tk::Call& k) {
        // the radio names the chosen feature, and shows its current type
        k["radio"].attr("name") = k["data"];
        // the type the dataset holds for the column, by its position
        py::list names = py::list(k["ds"].attr("all_feature_names"));
        py::list types = py::list(k["ds"].attr("all_feature_types"));
        // This value stands when the name is not found, as with None for a dataset without
        // features. The loop runs to the end of the shorter list without stopping at a match, so
        // among equal names the last one decides.
        std::string type = "numerical";
        for (std::size_t i = 0; i < names.size() && i < types.size(); ++i)
          if (py::object(names[i]).equal(k["data"])) type = py::str(types[i]);
        // The radio has two buttons, so a type other than "categorical" is shown as numerical.
        k["radio"].attr("v_model") = type == "categorical" ? "categorical" : "numerical";
        return py::object(py::none());
      });
  m.attr("type_change_radio") = tk::function(
      "type_change_radio", {tk::arg("ds"), tk::arg("type_change_func")},
      [feature_changed](tk::Call& k) {
        py::list features = py::list(k["ds"].attr("all_feature_names"));
        py::object first = features.size() ? py::object(features[0]) : py::object(py::none());
        py::list radios;
        for (const char* t : {"numerical", "categorical"})
          radios.append(vue().attr("Radio")(py::arg("label") = t, py::arg("value") = t));
        py::object radio = vue().attr("RadioGroup")(py::arg("row") = true, py::arg("children") = radios,
                                                    py::arg("v_model") = "numerical");
        py::object select = vue().attr("Select")(py::arg("label") = "Feature", py::arg("items") = features,
                                                 py::arg("v_model") = first, py::arg("dense") = true);
        // The handler is run once by hand, since a change event comes from the user alone. Without
        // this call the radio would have no name, and a categorical first feature would show as
        // numerical.
        tk::closure(feature_changed, py::make_tuple(k["ds"], radio))(select, "change", first);
        select.attr("on_event")("change", tk::closure(feature_changed, py::make_tuple(k["ds"], radio)));
        // The caller's function receives the radio itself as its first argument and can read from
        // its name which feature the new type is meant for.
        radio.attr("on_event")("change", k["type_change_func"]);
        py::object box = vue().attr("Row")(py::arg("class_") = "ma-0", py::arg("children") = py::make_tuple(select, radio));
        // The select and the radio are hung on the row so that callers can reach them without
        // depending on the order of its children.
        box.attr("feature_select") = select;
        box.attr("radio") = radio;
        return box;
      },
      "A feature select beside a numerical/categorical radio whose name follows the chosen feature.");

  m.attr("custom_widgets_container") = tk::function(
      "custom_widgets_container", {tk::arg("widgets")},
      [](tk::Call& k) { return vue().attr("Row")(py::arg("class_") = "ma-0", py::arg("children") = py::list(k["widgets"])); },
      "One replaceable row holding the widgets.");

  m.attr("default_register_name") = tk::function(
      "default_register_name", {tk::arg("experiment")},
      [](tk::Call& k) {
        std::time_t now = std::time(nullptr);
        // The format yields fourteen digits and a terminator, fifteen characters, which fit the
        // buffer. Names have a resolution of one second: two calls within the same second propose
        // the same name.
        char buf[32];
        // std::localtime returns a pointer to storage shared between calls, so the result is
        // formatted at once and not kept.
        std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", std::localtime(&now));
        return py::object(py::str(std::string(py::str(k["experiment"])) + "-" + buf));
      },
      "The register popup's proposed name: '<experiment>-<timestamp>'.");

  // The register function is called without arguments and learns the typed name from here. It has
  // to ask before it returns, because confirm sets the name back to None right afterwards.
  m.attr("pending_register_name") = tk::function(
      "pending_register_name", {}, [](tk::Call&) { return pending_name(); },
      "The name typed in the register popup being confirmed, else None.");

  py::object open_dialog = tk::function("_open", {tk::arg("dialog"), tk::arg("widget"), tk::arg("event"), tk::arg("data")},
                                        [](tk::Call& k) {
                                          k["dialog"].attr("v_model") = true;
                                          return py::object(py::none());
                                        });
  py::object confirm = tk::function(
      "_confirm",
      {tk::arg("dialog"), tk::arg("field"), tk::arg("register_func"), tk::arg("widget"), tk::arg("event"), tk::arg("data")},
      [](tk::Call& k) {
        py::object typed = k["field"].attr("v_model");
        // The condition covers both tests: None, "None" and empty text are all stored as None,
        // which means that no name was typed.
        pending_name() = is_none_text(typed) || std::string(py::str(typed)).empty() ? py::object(py::none()) : typed;
        // The name is cleared on failure as well, so it cannot leak into a later registration. The
        // exception then travels on and skips the closing line below, which leaves the dialog open
        // with the typed text for another try.
        try {
          k["register_func"]();
        } catch (...) {
          pending_name() = py::none();
          throw;
        }
        pending_name() = py::none();
        k["dialog"].attr("v_model") = false;
        return py::object(py::none());
      });
  m.attr("register_btn_popup") = tk::function(
      "register_btn_popup", {tk::arg("experiment"), tk::arg("register_func")},
      [open_dialog, confirm](tk::Call& k) {
        // The proposed name is made when the popup is built, not when the dialog opens, so its
        // timestamp is that of the build. It is fetched through the Python module, so a function
        // replaced there takes effect here.
        py::object field = vue().attr("TextField")(
            py::arg("label") = "Name", py::arg("v_model") = tk::import("tarsic.dashboard.panels.component")
                                                                 .attr("default_register_name")(k["experiment"]));
        py::object ok = vue().attr("Btn")(py::arg("color") = "primary", py::arg("children") = py::make_tuple("Confirm"));
        py::object card = vue().attr("Card")(py::arg("class_") = "pa-4", py::arg("children") = py::make_tuple(field, ok));
        py::object dialog = vue().attr("Dialog")(py::arg("v_model") = false, py::arg("width") = "400",
                                                 py::arg("children") = py::make_tuple(card));
        py::object btn = vue().attr("Btn")(py::arg("color") = "primary", py::arg("class_") = "ma-2",
                                           py::arg("children") = py::make_tuple("Register"));
        btn.attr("on_event")("click", tk::closure(open_dialog, py::make_tuple(dialog)));
        // The field itself is bound, not its text, so confirm reads what stands in it at the
        // moment of the click.
        ok.attr("on_event")("click", tk::closure(confirm, py::make_tuple(dialog, field, k["register_func"])));
        // The dialog sits beside the button in one element because it has to be part of the
        // displayed tree to appear once its v_model turns true.
        py::object box = vue().attr("Html")(py::arg("tag") = "div", py::arg("children") = py::make_tuple(btn, dialog));
        box.attr("register_button") = btn;
        box.attr("confirm_button") = ok;
        box.attr("name_field") = field;
        box.attr("dialog") = dialog;
        return box;
      },
      "A 'Register' button opening a dialog with a name field and 'Confirm', which calls register_func().");
}
