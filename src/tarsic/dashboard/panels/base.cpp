// The panel base: the layout every dashboard panel shares, its selectors, its
// settings widgets built from the panel's settings table, and the tab rule.
#include <tarsic_tk/toolkit.hpp>

#include <chrono>
#include <string>

#include "tarsic/dashboard/panels/panel_support.hpp"
#include "tarsic/models/zoo_names.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace checks = tarsic_panels::checks;

namespace {

using tarsic_panels::vue;
// The module is imported at the call and not when this extension loads, so importing the panel
// base does not pull in the widget components.
py::object comp(const char* name) { return tk::import("tarsic.dashboard.panels.component").attr(name); }

// An empty text and the text "{}" both count as "nothing set"; dataset tags, registered names and
// the model lookup share this test.
bool is_placeholder(const std::string& s) { return s.empty() || s == "{}"; }

// The comma-joined elements of a tag text, placeholders skipped.
// The names among `names` whose registered dataset is split (registry tag
// "splitted" = "True"), in the given order; one listing of the registry.
py::list split_datasets(py::handle ds, py::list names) {
  // Without a "Name" column nothing can be matched: `split` stays empty and so does the returned
  // list.
  py::object table = ds.attr("list_registered_data")();
  py::set split;
  if (py::bool_(table.attr("columns").attr("__contains__")("Name"))) {
    py::list n = table["Name"].attr("tolist")(), t = table["Tags"].attr("tolist")();
    for (size_t i = 0; i < n.size(); ++i) {
      py::object tags = t[i];
      // The tag value is compared as text, so a boolean True and the string "True" both pass. Rows
      // whose tags are not a dict are skipped.
      if (py::isinstance<py::dict>(tags) && py::str(tags.attr("get")("splitted", "")).cast<std::string>() == "True")
        split.add(n[i]);
    }
  }
  py::list out;
  // Walking `names` and not the table keeps the caller's order, and a name the caller gives twice
  // stays twice.
  for (auto name : names)
    if (split.contains(name)) out.append(name);
  return out;
}

// Splits the text under `key` at commas and drops placeholders: "a,{},b" gives ["a", "b"]. Blanks
// around an element are kept, so "a, b" gives "a" and " b". A missing or None tag gives an empty
// list.
py::list tag_elements(py::handle tags, const char* key) {
  py::list out;
  py::object text = tags.attr("get")(key, "");
  if (text.is_none()) return out;
  std::string s = py::str(text);
  size_t start = 0;
  // `start` may equal the length: for "a," the second pass starts at 2, where substr gives an
  // empty text that is skipped. The last element sets `end` to the length, so `start` then passes
  // it and the loop ends.
  while (start <= s.size()) {
    size_t end = s.find(',', start);
    if (end == std::string::npos) end = s.size();
    std::string el = s.substr(start, end - start);
    if (!is_placeholder(el)) out.append(py::str(el));
    start = end + 1;
  }
  return out;
}

// Turns a setting's raw value into its declared type. The type may be a Python type or the name of
// a builtin, such as "int". None and the text "None" give None whatever the type is; a conversion
// that fails raises, which setting_problem turns into a message.
py::object render_param(py::object value, py::object type) {
  py::module_ builtins = py::module_::import("builtins");
  if (py::isinstance<py::str>(type)) type = builtins.attr(type);
  if (value.is_none() || (py::isinstance<py::str>(value) && std::string(py::str(value)) == "None"))
    return py::none();
  if (type.is(builtins.attr("list"))) return builtins.attr("list")(value);
  // Python's int("3.0") raises, so text goes through float first: "3.0" becomes 3.0 and then 3. A
  // fraction is cut off here, "2.7" giving 2.
  if (type.is(builtins.attr("int")) && py::isinstance<py::str>(value))
    return builtins.attr("int")(builtins.attr("float")(value));
  return type(value);
}

// Maps a tab position to its key by the insertion order of `switch_dict`, the order navigator also
// uses for the tab bar. None or a dict stands for no choice and means the first tab. A negative
// position is refused instead of counting from the end, and an empty `switch_dict` raises even for
// 0.
py::object tab_key(py::handle self, py::handle idx) {
  py::list keys = py::list(self.attr("switch_dict"));
  py::ssize_t i = (idx.is_none() || py::isinstance<py::dict>(idx)) ? 0 : idx.cast<py::ssize_t>();
  if (i < 0 || i >= static_cast<py::ssize_t>(keys.size())) throw py::index_error("no tab at position " + std::to_string(i));
  return keys[i];
}

// Shows or hides the controlled settings of one tab by the "control" rule.
void apply_controls(py::handle self, py::handle tab) {
  // A row's "control" maps other settings' keys to the values of this row's "output" under which
  // they show. With control {"b": ["x", "y"]}, an output of "x" shows b and "z" hides it. When
  // several rows control the same setting, the last in `param_dict` order decides.
  py::dict params = self.attr("param_dict").attr("get")(tab, py::dict());
  py::dict widgets = self.attr("_setting_widgets").attr("get")(tab, py::dict());
  for (auto kv : params) {
    py::dict row = py::reinterpret_borrow<py::dict>(kv.second);
    if (!row.contains("control")) continue;
    py::object value = row.attr("get")("output");
    for (auto ctl : py::reinterpret_borrow<py::dict>(row["control"])) {
      // Before build_tab_widgets has stored the tab's widgets there is nothing to toggle, so such
      // a setting is passed over.
      if (!widgets.contains(ctl.first)) continue;
      py::list allowed = py::list(py::reinterpret_borrow<py::object>(ctl.second));
      bool show = allowed.contains(value);
      py::dict other = params[ctl.first];
      // A row declared with "hide" stays hidden; without this test a matching control value would
      // reveal it.
      if (other.attr("get")("hide", false).cast<bool>()) continue;
      widgets[ctl.first].attr(show ? "show" : "hide")();
    }
  }
}

// Collects the tab's widgets in the order of its `param_dict` rows. A row without a widget is left
// out, and an unknown tab gives an empty list.
py::object settings_children(py::handle self, py::handle tab) {
  py::list out;
  py::dict params = self.attr("param_dict").attr("get")(tab, py::dict());
  py::dict widgets = self.attr("_setting_widgets").attr("get")(tab, py::dict());
  for (auto kv : params)
    if (widgets.contains(kv.first)) out.append(widgets[kv.first]);
  return out;
}

// An outlined field's label sits on its border and a narrow field cuts it
// ("Expected C..."): each setting is at least as wide as its label reads.
void leave_room_for_label(py::handle widget, py::handle label) {
  // The length is counted in characters on the Python string, not in bytes, so accented labels are
  // not overestimated. Ten characters give 10 * 0.6rem + 48px, which is 144px at a root font of
  // 16px.
  const std::size_t chars = py::len(py::str(label));
  std::string style = py::str(py::getattr(widget, "style_", py::str("")));
  // a multiple choice already holds room for its label and its longest entry
  if (style.find("min-width") != std::string::npos) return;
  // Without the closing semicolon the added min-width would run into the last declaration of the
  // existing style.
  if (!style.empty() && style.back() != ';') style += ';';
  widget.attr("style_") = style + "min-width: calc(" + std::to_string(chars) + " * 0.6rem + 48px);";
}

// Builds a fresh widget for each row of one tab from the row's current "output" and replaces the
// tab's earlier set. Each row must have a "type", and the tab must be in `param_dict`. The new
// widgets are not on screen yet: the caller follows with place_settings if the tab is visible.
void build_tab_widgets(py::handle self, py::handle tab, py::object handler) {
  py::dict params = self.attr("param_dict")[tab];
  py::dict built;
  for (auto kv : params) {
    py::dict row = py::reinterpret_borrow<py::dict>(kv.second);
    py::object label = row.attr("get")("label", kv.first);
    py::object w = comp("get_param_widget")(py::arg("label") = label, py::arg("default") = row.attr("get")("output"),
                                            py::arg("type") = row["type"], py::arg("info") = row.attr("get")("info"));
    leave_room_for_label(w, label);
    if (row.attr("get")("disabled", false).cast<bool>()) w.attr("disabled") = true;
    if (row.attr("get")("hide", false).cast<bool>()) w.attr("hide")();
    // The closure binds the first three arguments of the handler (panel, tab, key); the widget's
    // event supplies the remaining three, widget, event and data.
    w.attr("on_event")("change", tk::closure(handler, py::make_tuple(self, tab, kv.first)));
    built[kv.first] = w;
  }
  // The widgets must be stored before the control rule runs, since apply_controls looks them up in
  // `_setting_widgets`.
  self.attr("_setting_widgets")[tab] = built;
  apply_controls(self, tab);
}

// Puts the shown tab's widgets into the settings row. It does nothing until navigator has made the
// row and a tab is shown, so callers may use it at any stage; whichever of the two comes last
// fills the row.
void place_settings(py::handle self) {
  py::object area = self.attr("settings_area");
  py::object shown = self.attr("shown_tab");
  if (area.is_none() || shown.is_none()) return;
  area.attr("children") = settings_children(self, shown);
}


// What a tab's result depends on, as the panel holds it now: the dataset (its
// object and table), the split, the chosen models and their suite, the tab's
// settings, and what the panel adds through `_tab_inputs(key)`. Objects are
// compared by identity (held weakly where they allow it), the rest by value.
py::list tab_inputs(py::handle self, py::handle tab) {
  // The snapshot is a list of ("id", object) and ("eq", copy) pairs that same_inputs compares
  // position by position, so both snapshots must be built in the same order.
  py::list snap;
  auto ident = [&](py::object o) {
    py::object held = o;
    if (!o.is_none()) {
      try {
        // A weak reference keeps the snapshot from holding an old dataset or model in memory.
        // Types that refuse one, such as a plain list, raise TypeError and are then held directly;
        // other errors pass on.
        held = tk::import("weakref").attr("ref")(o);
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
      }
    }
    snap.append(py::make_tuple("id", held));
  };
  // The copy is needed because outputs and selections can be changed in place: a shared reference
  // would change along with the panel and always compare equal.
  auto value = [&](py::object o) { snap.append(py::make_tuple("eq", tk::import("copy").attr("deepcopy")(o))); };
  py::object ds = py::getattr(self, "ds", py::none());
  ident(ds);
  // A panel without a dataset records two entries fewer, so its snapshot differs in length from
  // one with a dataset and counts as changed.
  if (!ds.is_none()) {
    ident(py::getattr(ds, "data", py::none()));
    value(py::getattr(ds, "name", py::none()));
  }
  for (const char* w : {"data_select", "model_select", "target_model_select"}) {
    py::object sel = py::getattr(self, w, py::none());
    // A selector the panel does not have still adds an entry, which keeps the later positions
    // aligned.
    if (sel.is_none()) {
      value(py::none());
      continue;
    }
    // A selector with `v_models` is a multiple choice and its list is recorded; others give their
    // single `v_model`.
    value(py::getattr(sel, py::hasattr(sel, "v_models") ? "v_models" : "v_model", py::none()));
  }
  // Some of these attributes are not set by __init__, so a missing one counts as None. Since
  // get_model_select builds a new `models` list on each multiple-choice call, calling it again
  // marks the tab as changed even when the same names are chosen.
  for (const char* a : {"ts", "model", "models", "target_model"}) ident(py::getattr(self, a, py::none()));
  py::dict rows = self.attr("param_dict").attr("get")(tab, py::dict());
  // Only the "output" values are recorded, so a changed label or info text does not cause a new
  // computation.
  py::dict outputs;
  for (auto kv : rows) outputs[kv.first] = py::reinterpret_borrow<py::dict>(kv.second).attr("get")("output");
  value(outputs);
  if (py::hasattr(self, "_tab_inputs")) value(self.attr("_tab_inputs")(tab));
  return snap;
}

// True only when both snapshots exist, have the same length and agree in every entry. No earlier
// snapshot (None) counts as changed, which makes switch_tab_general compute the tab.
bool same_inputs(py::handle a, py::handle b) {
  if (a.is_none() || b.is_none() || py::len(a) != py::len(b)) return false;
  for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(py::len(a)); ++i) {
    py::tuple x = a[py::int_(i)], y = b[py::int_(i)];
    if (std::string(py::str(x[0])) == "id") {
      py::object p = x[1], q = y[1];
      // Weak references are resolved to their object, or to None once it is gone; objects held
      // directly are returned as they are.
      auto deref = [](py::object r) {
        return py::isinstance(r, tk::lookup("weakref.ref")) ? r() : r;
      };
      if (!deref(p).is(deref(q))) return false;
      // Two dead references both resolve to None and would pass the identity test above. A
      // recorded None is not a reference and still matches another None.
      if (!p.is_none() && deref(p).is_none()) return false;  // gone: a new object may have its place
    } else {
      bool equal = false;
      try {
        // Comparing some values raises instead of giving a truth value, as NumPy arrays of several
        // elements do; the catch below turns that into "changed", at the cost of one more
        // computation.
        equal = py::bool_(x[1].equal(y[1]));
      } catch (py::error_already_set&) {
        return false;  // values that cannot be compared count as changed
      }
      if (!equal) return false;
    }
  }
  return true;
}

// Gives the panel's own dict of tab key to input snapshot, made on first use. Callers write to and
// clear the returned dict directly, so it has to be the stored object and not a copy.
py::dict tab_runs(py::handle self) {
  py::object runs = py::getattr(self, "_tab_runs", py::none());
  if (!py::isinstance<py::dict>(runs)) {
    runs = py::dict();
    self.attr("_tab_runs") = runs;
  }
  return runs;
}

// Notes the inputs of the tab's result when the run gave a new one; a run that
// kept the earlier result (it failed) is tried again on the next showing.
void note_run(py::handle self, py::handle key, py::handle before) {
  // A new result is recognised by identity, so an update has to store a new object in
  // "latest_result"; one that changes the old object in place counts as having kept it. Dropping
  // the entry makes same_inputs see None on the next showing, which leads to another run.
  py::object after = py::dict(self.attr("switch_dict")[key]).attr("get")("latest_result");
  py::dict runs = tab_runs(self);
  if (!after.is_none() && !after.is(before)) runs[key] = tab_inputs(self, key);
  else if (runs.contains(key)) PyDict_DelItem(runs.ptr(), key.ptr());
}

// Runs the tab's update and notes the inputs it ran on.
void run_update(py::handle self, py::handle key, py::handle update) {
  // The result is read before the update because note_run tells a new result from a kept one by
  // comparing the two. If the update raises, nothing is noted and the error goes to the caller.
  py::object before = py::dict(self.attr("switch_dict")[key]).attr("get")("latest_result");
  update();
  note_run(self, key, before);
}


// Runs a tab's builder and tells whether it ran the tab's update: builders
// call it by its name on the panel, so for the length of the build that name
// on the panel is the update counted.
bool run_builder(py::handle self, py::handle builder, py::handle update) {
  // Counting works only for an update that is a method bound to this very panel, because only then
  // does a call by name on the panel reach it. For others the builder simply runs and false is
  // returned; switch_tab_general then still notices a new result by its identity.
  std::string name = update.is_none() ? std::string() : std::string(py::str(py::getattr(update, "__name__", py::str(""))));
  bool own = !name.empty() && py::hasattr(update, "__self__") && py::object(update.attr("__self__")).is(py::reinterpret_borrow<py::object>(self));
  if (!own) {
    builder();
    return false;
  }
  // An entry in the instance's `__dict__` is found before a plain method of the class, so the
  // counter placed there takes over calls such as self.name() without touching the class or other
  // panels.
  py::dict own_attrs = self.attr("__dict__");
  py::str attr(name);
  // An attribute of that name may already sit on the instance. `had` tells a stored None from no
  // entry, so the restore either puts the old value back or removes the counter.
  py::object shadowed = own_attrs.attr("get")(attr, py::none());
  bool had = own_attrs.contains(attr);
  py::list calls;
  // The original bound method is kept here and called directly; looking it up by name inside the
  // counter would find the counter again and recurse.
  py::object run = py::reinterpret_borrow<py::object>(update);
  py::object counted = tk::function(name, {tk::starstar("kwargs")}, [run, calls](tk::Call& k) {
    // The call is counted before the update runs, so one that raises is counted too. The lambda's
    // copy of `calls` refers to the same Python list, which is how the count reaches the return
    // below.
    py::list(calls).append(1);
    return py::object(run(**py::dict(k["kwargs"])));
  });
  own_attrs[attr] = counted;
  // Runs on both ways out. A counter left behind would be wrapped by another on a later build and
  // would hide the class's method for good.
  auto restore = [&] {
    if (had) own_attrs[attr] = shadowed;
    else if (own_attrs.contains(attr)) PyDict_DelItem(own_attrs.ptr(), attr.ptr());
  };
  try {
    builder();
  } catch (...) {
    restore();
    throw;
  }
  restore();
  return calls.size() > 0;
}

// The same test for "no value" that render_param applies, so both agree on what stands for None.
bool none_text(py::handle v) {
  return v.is_none() || (py::isinstance<py::str>(v) && std::string(py::str(v)) == "None");
}

// The value a setting's widget sends, checked before it is written: a number
// row takes a number in the range its "info" declares; an optional number (its
// default None) takes an empty field as None. Else the refusal's text.
std::string setting_problem(py::handle row_h, py::handle key, py::handle value, py::object& rendered) {
  // Returns an empty text when the value is accepted, with the converted value in `rendered`;
  // otherwise returns the message to show. The row itself is not written here, that is left to the
  // change handler.
  py::dict row = py::reinterpret_borrow<py::dict>(row_h);
  py::module_ builtins = py::module_::import("builtins");
  py::object type = row["type"];
  if (py::isinstance<py::str>(type)) type = builtins.attr(type);
  bool whole = false;
  // None and the text "None" skip the number check and become None in render_param.
  if (checks::number_row(row, whole) && !none_text(value)) {
    bool blank = py::isinstance<py::str>(value) && std::string(py::str(value.attr("strip")())).empty();
    // An emptied field means None only where the default is None. With a default of 5, a blank
    // text goes on to the number check like other input.
    if (blank && none_text(row.attr("get")("default"))) {
      rendered = py::none();
      return {};
    }
    std::string problem = checks::number_row_problem(row, key, value);
    if (!problem.empty()) return problem;
  }
  std::string problem;
  // A failed conversion is caught and returned as text with the setting's label in front, so bad
  // input does not raise out of the widget's event.
  if (!checks::attempt([&] { rendered = render_param(py::reinterpret_borrow<py::object>(value), type); }, problem))
    return std::string(py::str(row.attr("get")("label", key))) + ": " + problem;
  return {};
}

}  // namespace

PYBIND11_MODULE(base, m) {
  m.doc() = "The panel base layer of the dashboard.";
  // The whole panel: at its first display it lets the panel fill the visible tab.
  tk::Class card(m, "PanelCard", py::make_tuple(tk::lookup("ipyvuetify.Card")));
  card.doc("The card holding a whole panel; its first display fills the visible tab when none was shown.");
  // The method needs a handle to its own class to reach the base implementation, as Python's
  // super(cls, self) does.
  tk::ClassRef card_ref = card.ref();
  card.def("_repr_mimebundle_", {tk::starstar("kwargs")}, [card_ref](tk::Call& k) {
    py::object s = k.self();
    py::object hook = py::getattr(s, "_first_display_hook", py::none());
    if (!hook.is_none()) {
      // The hook is removed before it is called, so a second display, or one started while the
      // hook runs, does not fill the tab again.
      s.attr("_first_display_hook") = py::none();
      hook();
    }
    return py::object(tk::super(card_ref, s, "_repr_mimebundle_")(**py::dict(k["kwargs"])));
  });
  card.finish();

  // A panel first fills `param_dict` and `switch_dict`, whose entries hold a tab's "panel_func",
  // "update_func", "latest_result" and "output_area". sort_out_param then makes the setting
  // widgets, navigator the tab bar and settings row, and panel_template the card. A tab is filled
  // by switch_tab_general, reached from initialize_panel or from the first display. Until then the
  // fields stay None, and the methods test for that.
  tk::Class c(m, "BasePanel");
  c.doc("The base of every dashboard panel: layout, selectors, settings and tabs.");

  c.def("__init__",
        {tk::arg("experiment"), tk::arg("data_select_disable", false), tk::arg("param_dict", py::none()),
         tk::arg("panel_height", 800), tk::arg("overflow_y", "scroll")},
        [](tk::Call& k) {
          py::object s = k.self();
          s.attr("experiment") = k["experiment"];
          s.attr("data_select_disable") = k["data_select_disable"];
          // The given dict is kept as it is, and the settings' "output" values are later written
          // into its rows.
          s.attr("param_dict") = k.none("param_dict") ? py::dict() : k["param_dict"];
          s.attr("switch_dict") = py::dict();
          s.attr("panel_height") = k["panel_height"];
          s.attr("overflow_y") = k["overflow_y"];
          // flex_height works from this copy, so a later change of `panel_height` does not alter
          // the plot heights.
          s.attr("fixed_height") = k["panel_height"];
          s.attr("whole_panel") = py::none();
          s.attr("selected_item") = py::none();
          s.attr("param_loc") = py::int_(0);
          s.attr("circular_progress") = vue("ProgressCircular")(py::arg("indeterminate") = true);
          s.attr("ds") = tk::lookup("tarsic.data.studio_data_set.StudioDataSet")();
          for (const char* n : {"dataset_select", "model_select", "model_zoo", "model", "models", "settings_area",
                                "message_slot", "main_col", "shown_tab"})
            s.attr(n) = py::none();
          s.attr("dataset_list") = py::list();
          s.attr("model_list") = py::list();
          s.attr("related_models") = py::dict();
          s.attr("_setting_widgets") = py::dict();
          s.attr("_param_defaults") = py::dict();
          return py::object(py::none());
        });

  c.def("render_param", {tk::arg("default"), tk::arg("type")},
        [](tk::Call& k) { return render_param(k["default"], k["type"]); },
        "The value a setting's text stands for: 'None' gives None, a list type a list.");

  // A setting widget's change: write "output", then refresh the shown tab.
  py::object on_change = tk::function(
      "_on_setting_change",
      {tk::arg("panel"), tk::arg("tab"), tk::arg("key"), tk::arg("widget"), tk::arg("event"), tk::arg("data")},
      [](tk::Call& k) {
        // Handles one setting's change in a fixed order: check, write, apply the controls, then
        // recompute if the tab is visible. A refused value leaves the row untouched and starts no
        // update.
        py::object panel = k["panel"], tab = k["tab"], key = k["key"];
        py::dict row = panel.attr("param_dict")[tab][key];
        py::object value = k["data"];
        // a refused value is not written: the tab keeps the result of the last accepted one
        std::string source = "setting " + std::string(py::str(tab)) + "." + std::string(py::str(key));
        py::object slot = py::getattr(panel, "message_slot", py::none());
        py::object rendered = py::none();
        std::string problem = setting_problem(row, key, value, rendered);
        if (!problem.empty()) {
          checks::post(panel, slot, source, problem);
          return py::object(py::none());
        }
        checks::withdraw(panel, slot, source);
        row["output"] = rendered;
        // This has to follow the write, since the control rule reads the row's "output".
        apply_controls(panel, tab);
        py::object shown = panel.attr("shown_tab");
        // A tab that is not shown is not computed now: its new output differs from the noted
        // snapshot, so switch_tab_general runs it on its next showing.
        if (!shown.is_none() && shown.equal(tab)) {
          py::dict entry = panel.attr("switch_dict")[tab];
          py::object update = entry.attr("get")("update_func");
          if (!update.is_none()) run_update(panel, tab, update);
        }
        return py::object(py::none());
      });
  // As a static method the handler is fetched from the panel without being bound to it; the panel
  // arrives through the closure made in build_tab_widgets.
  c.attr("_on_setting_change", py::staticmethod(on_change));

  // Gives each row its "output", then builds the widgets of all tabs and places those of the shown
  // one. It may be called again after `param_dict` changed: values the user set are kept as long
  // as the row's default stays the same.
  c.def("sort_out_param", {}, [](tk::Call& k) {
    py::object s = k.self();
    py::dict defaults = s.attr("_param_defaults");
    py::object handler = s.attr("_on_setting_change");
    for (auto tab : py::reinterpret_borrow<py::dict>(s.attr("param_dict"))) {
      py::dict seen = defaults.attr("setdefault")(tab.first, py::dict());
      for (auto kv : py::reinterpret_borrow<py::dict>(tab.second)) {
        py::dict row = py::reinterpret_borrow<py::dict>(kv.second);
        py::object def = row.attr("get")("default");
        // a changed default resets the value
        bool changed = seen.contains(kv.first) && !py::object(seen[kv.first]).equal(def);
        if (!row.contains("output") || changed) row["output"] = render_param(def, row["type"]);
        // A copy is remembered because a list default edited in place would otherwise compare
        // equal to itself and the change would go unnoticed.
        seen[kv.first] = tk::import("copy").attr("deepcopy")(def);
      }
      build_tab_widgets(s, tab.first, handler);
    }
    place_settings(s);
    return py::object(py::none());
  });

  // Rebuilds one tab's widgets after its rows were changed by code. The old widgets stay on screen
  // until they are placed anew, so a visible tab is placed at once; another tab is placed when it
  // is shown.
  c.def("refresh_setting_widgets", {tk::arg("tab_key")}, [](tk::Call& k) {
    py::object s = k.self();
    build_tab_widgets(s, k["tab_key"], s.attr("_on_setting_change"));
    py::object shown = s.attr("shown_tab");
    if (!shown.is_none() && shown.equal(k["tab_key"])) place_settings(s);
    return py::object(py::none());
  });

  // Returns the selector's value unchanged, or None when it is empty or a placeholder.
  c.def("get_registered_data_name", {tk::arg("value")}, [](tk::Call& k) -> py::object {
    py::object v = k["value"];
    if (v.is_none() || is_placeholder(py::str(v))) return py::none();
    return v;
  });

  c.def("load_experiment_data", {tk::arg("name")}, [](tk::Call& k) {
    k.self().attr("ds").attr("load_registered_data")(k["name"]);
    return py::object(py::none());
  });

  // Reads the dataset names from the experiment's tags, raw ones first, and selects and loads the
  // first. Each call goes back to that first name, so an earlier choice in the selector is lost.
  c.def("get_dataset_select", {tk::arg("splitted", false)}, [](tk::Call& k) {
    py::object s = k.self();
    py::object tags = s.attr("experiment").attr("get_mlflow_experiment")().attr("tags");
    py::list names;
    for (auto r : tag_elements(tags, "raw_dataset")) names.append(r);
    for (auto d : tag_elements(tags, "md_datasets")) names.append(d);
    if (k["splitted"].cast<bool>()) names = split_datasets(s.attr("ds"), names);
    s.attr("dataset_list") = names;
    py::object first = names.size() ? py::object(names[0]) : py::object(py::none());
    // A later call updates the existing selector, because the one already placed in the layout
    // must stay the same object. "disabled" is set only when it is created.
    if (s.attr("dataset_select").is_none()) {
      s.attr("dataset_select") = vue("Select")(py::arg("label") = "Select Dataset", py::arg("items") = names,
                                                      py::arg("v_model") = first,
                                                      py::arg("disabled") = s.attr("data_select_disable"),
                                                      py::arg("dense") = true, py::arg("outlined") = true);
    } else {
      s.attr("dataset_select").attr("items") = names;
      s.attr("dataset_select").attr("v_model") = first;
    }
    // Loading goes through the panel's own method, so a subclass can replace it. With no names the
    // dataset object is left as it was.
    if (!first.is_none()) s.attr("load_experiment_data")(py::arg("name") = first);
    return py::object(s.attr("dataset_select"));
  });

  // Builds a new selector on each call and does not keep it on the panel; the caller has to store
  // it.
  c.def("get_data_select", {tk::arg("default", py::none()), tk::arg("exclude", py::none())}, [](tk::Call& k) {
    py::list items;
    py::object exclude = k.none("exclude") ? py::list() : k["exclude"];
    for (auto d : k.self().attr("ds").attr("get_data_list")())
      if (!exclude.contains(d)) items.append(d);
    // The default counts only if it survived the exclusion: with data A and B, exclude [A] and
    // default A, the value is B. With nothing left it is None.
    py::object value = (!k.none("default") && items.contains(k["default"])) ? k["default"]
                       : items.size() ? py::object(items[0]) : py::object(py::none());
    return vue("Select")(py::arg("label") = "Select Data", py::arg("items") = items, py::arg("v_model") = value,
                                py::arg("dense") = true, py::arg("outlined") = true);
  });

  // Lists the models registered for `relate_data`, selects the first and loads it. Multiple choice
  // sets `models` and single choice sets `model`; the other field keeps what it had. Without a
  // dataset name the registry is not asked, and the selector ends up empty.
  c.def("get_model_select", {tk::arg("relate_data"), tk::arg("multiple_select", true)}, [](tk::Call& k) {
    py::object s = k.self();
    py::object ds = s.attr("ds");
    // The zoo's experiment name is derived from both the dataset and the experiment name, so `ds`
    // must already hold the wanted dataset.
    py::object zoo = tk::lookup("tarsic.models.studio_model_zoo.StudioModelZoo")(
        ds, py::arg("experiment_name") = tarsic::models::zoo_experiment_name(
                py::str(ds.attr("name")), py::str(s.attr("experiment").attr("name"))));
    s.attr("model_zoo") = zoo;
    py::list names;
    py::dict versions;
    py::object relate = k["relate_data"];
    if (!relate.is_none() && !is_placeholder(py::str(relate))) {
      py::object rows = tk::lookup("tarsic.utils.registry.list_registered_models_")(
          zoo.attr("mlflow_client"), py::arg("format") = "records", py::arg("flat") = true);
      for (auto r : rows) {
        py::object t = r["Tags"];
        // Tags may arrive as the text of a Python dict; they are parsed so that the dataset test
        // below works on both forms.
        if (py::isinstance<py::str>(t)) t = tk::lookup("ast.literal_eval")(t);
        if (!py::isinstance<py::dict>(t) || !py::dict(t).contains("dataset") || !py::object(py::dict(t)["dataset"]).equal(relate)) continue;
        py::object n = r["Name"];
        // A name listed with several versions is taken once, and the first row listed for it
        // decides which version is loaded.
        if (names.contains(n)) continue;
        names.append(n);
        versions[n] = py::int_(py::reinterpret_borrow<py::object>(r["Version"]));
      }
    }
    s.attr("model_list") = names;
    s.attr("related_models") = versions;
    // a model that cannot be read back leaves the panel open: its error is kept for the panel to show
    s.attr("_load_problem") = py::none();
    bool unreadable = false;
    // Returns the model, or None after noting the error in `_load_problem`. It sets `unreadable`
    // by reference, so the multiple-choice branch can tell a failure from an empty choice.
    auto load = [&](py::handle n) {
      py::object model = py::none();
      std::string why;
      if (!checks::attempt([&] { model = zoo.attr("load_registered_model")(n, versions[n]); }, why)) {
        s.attr("_load_problem") = py::str("Model '" + std::string(py::str(n)) + "' could not be loaded: " + why);
        unreadable = true;
      }
      return model;
    };
    py::object first = names.size() ? py::object(names[0]) : py::object(py::none());
    py::object sel = s.attr("model_select");
    if (k["multiple_select"].cast<bool>()) {
      py::list chosen;
      if (!first.is_none()) chosen.append(first);
      // later calls update the selector already placed in the top bar
      if (sel.is_none() || !py::hasattr(sel, "v_models")) {
        sel = tk::lookup("tarsic.dashboard.custom_widgets.TarsicMultiSelect")(
            py::arg("label") = "Select Models", py::arg("items") = names, py::arg("v_models") = chosen);
        s.attr("model_select") = sel;
      } else {
        sel.attr("items") = names;
        sel.attr("v_models") = chosen;
      }
      tarsic_panels::show_choices_whole(sel);
      py::list loaded;
      for (auto n : chosen) loaded.append(load(n));
      // One unreadable model makes the whole field None, so later code does not meet a list with
      // None inside.
      s.attr("models") = chosen.size() && !unreadable ? py::object(loaded) : py::object(py::none());
    } else {
      // A selector with `v_models` is left from a multiple-choice call and cannot serve here, so a
      // single one replaces it; the caller must then place the returned widget.
      if (sel.is_none() || py::hasattr(sel, "v_models")) {
        sel = vue("Select")(py::arg("label") = "Select Model", py::arg("items") = names, py::arg("v_model") = first,
                                   py::arg("dense") = true, py::arg("outlined") = true);
        s.attr("model_select") = sel;
      } else {
        sel.attr("items") = names;
        sel.attr("v_model") = first;
      }
      s.attr("model") = first.is_none() ? py::object(py::none()) : load(first);
    }
    return sel;
  });

  // Returns the alerts that keep a panel from working; an empty list means it can go on.
  c.def("get_loading_error", {tk::arg("model_selected", py::none()), tk::arg("require_protected", false)},
        [](tk::Call& k) {
          py::list out;
          auto alert = [&](const char* text) {
            out.append(vue("Alert")(py::arg("type") = "error", py::arg("dense") = true,
                                           py::arg("children") = py::make_tuple(text)));
          };
          py::object ds = k.self().attr("ds");
          py::object data = py::getattr(ds, "data", py::none());
          // Without data the other checks have nothing to stand on, so this alert is returned
          // alone.
          if (data.is_none() || py::len(data) == 0) {
            alert("Please register and select a dataset first.");
            return py::object(out);
          }
          // Only an empty list is reported. None, the default, means the caller does not ask for a
          // model check.
          if (py::isinstance<py::list>(k["model_selected"]) && py::len(k["model_selected"]) == 0)
            alert("Please select at least one model.");
          if (k["require_protected"].cast<bool>()) {
            py::object prot = py::getattr(ds, "protected_feature_names", py::none());
            if (prot.is_none() || py::len(prot) == 0) alert("The dataset has no protected features.");
          }
          return py::object(out);
        });

  // Makes the tab bar, the settings row and the message slot, and returns the top widgets in
  // order: head, selectors, settings, messages, custom widgets. The tabs come from `switch_dict`
  // as it is now, so the entries must be in place before this call.
  c.def("navigator",
        {tk::arg("title"), tk::arg("select_list", py::none()), tk::arg("custom_widgets", py::none()),
         tk::arg("tab_area", false)},
        [](tk::Call& k) {
          py::object s = k.self();
          py::list selects;
          if (k.none("select_list")) {
            if (s.attr("dataset_select").is_none()) s.attr("get_dataset_select")();
            selects.append(s.attr("dataset_select"));
          } else {
            for (auto w : k["select_list"]) selects.append(w);
          }
          // one tab per entry, its icon and display name; the panel itself sends the
          // bar's "change" to switch_tab_general (a second hook here would show each tab twice)
          py::list tabs;
          for (auto kv : py::reinterpret_borrow<py::dict>(s.attr("switch_dict"))) {
            py::dict entry = py::reinterpret_borrow<py::dict>(kv.second);
            py::object dis = entry.attr("get")("disabled", false);
            // A tab without a display name shows its key.
            py::object text = entry.attr("get")("display_name", py::none());
            if (text.is_none()) text = py::reinterpret_borrow<py::object>(kv.first);
            py::list kids;
            py::object icon = entry.attr("get")("icon", py::none());
            if (!icon.is_none())
              kids.append(vue("Icon")(py::arg("left") = true, py::arg("small") = true,
                                             py::arg("children") = py::make_tuple(py::str(icon))));
            kids.append(py::str(text));
            tabs.append(vue("Tab")(py::arg("children") = kids, py::arg("disabled") = dis));
          }
          py::object tabbar = vue("Tabs")(py::arg("v_model") = 0, py::arg("children") = tabs);
          // The bar is kept even when `tab_area` is false and it is not placed, since
          // initialize_panel reads and sets the position through it.
          s.attr("selected_item") = tabbar;
          py::object title = vue("Html")(py::arg("tag") = "h3", py::arg("class_") = "mx-2 my-2",
                                                py::arg("children") = py::make_tuple(k["title"]));
          py::object head = title;
          if (k["tab_area"].cast<bool>())
            head = vue("Col")(py::arg("cols") = 12, py::arg("children") = py::make_tuple(title, tabbar));
          py::list out;
          out.append(head);
          for (auto w : selects) out.append(w);
          // This is the index the settings row is about to get in the returned list: a head and
          // two selectors make it 3. It must be taken before the row is appended.
          s.attr("param_loc") = py::int_(py::len(out));
          s.attr("settings_area") = vue("Row")(py::arg("class_") = "mx-2", py::arg("children") = py::list());
          s.attr("message_slot") = vue("Html")(py::arg("tag") = "div", py::arg("children") = py::list());
          py::list custom;
          if (!k.none("custom_widgets"))
            for (auto w : k["custom_widgets"]) custom.append(w);
          out.append(s.attr("settings_area"));
          out.append(s.attr("message_slot"));
          out.append(vue("Col")(py::arg("children") = custom));
          // Fills the new settings row at once when a tab is already shown; otherwise
          // switch_tab_general does it.
          place_settings(s);
          return py::object(out);
        });

  // Stacks the navigator's widgets above a scrolling area of fixed height and keeps the card in
  // `whole_panel`. The area's column starts empty and receives the tab's output in
  // switch_tab_general.
  c.def("panel_template", {tk::arg("navigator_list")}, [](tk::Call& k) {
    py::object s = k.self();
    py::object top = vue("Row")(py::arg("class_") = "ma-0", py::arg("children") = k["navigator_list"]);
    py::object col = vue("Col")(py::arg("cols") = 12, py::arg("children") = py::list());
    s.attr("main_col") = col;
    std::string style = "height:" + std::string(py::str(s.attr("panel_height"))) + "px; overflow-y:" +
                        std::string(py::str(s.attr("overflow_y"))) + ";";
    py::object main = vue("Row")(py::arg("class_") = "ma-0", py::arg("style_") = style,
                                        py::arg("children") = py::make_tuple(col));
    py::object whole = tk::import("tarsic.dashboard.panels.base").attr("PanelCard")(py::arg("children") = py::make_tuple(top, main));
    // The hook is the panel's bound method; PanelCard calls it once, so a panel displayed without
    // initialize_panel still gets its first tab.
    whole.attr("_first_display_hook") = s.attr("_fill_at_first_display");
    s.attr("whole_panel") = whole;
    return py::object(py::none());
  });

  // Shows the tab at position `idx`: runs its builder, computes its result if needed, then places
  // the output and the settings.
  c.def("switch_tab_general", {tk::arg("idx")}, [](tk::Call& k) {
    py::object s = k.self();
    py::object key = tab_key(s, k["idx"]);
    py::dict entry = s.attr("switch_dict")[key];
    // Taken before the builder runs, so that a result the builder makes can be told from the kept
    // one.
    py::object before = entry.attr("get")("latest_result");
    py::object panel_func = entry.attr("get")("panel_func");
    py::object update = entry.attr("get")("update_func");
    // Set before the builder and the update run, so code they call already sees the new tab as the
    // shown one.
    s.attr("shown_tab") = key;
    bool ran = false;
    if (!panel_func.is_none()) ran = run_builder(s, panel_func, update);
    py::object after = entry.attr("get")("latest_result");
    // at most one computation per showing (a builder that ran the update, even
    // one that failed, counts), and none when the kept result was computed on
    // the inputs the panel holds now
    bool fresh = !after.is_none() && !after.is(before);
    if (ran || fresh) {
      note_run(s, key, before);
    } else if (!update.is_none()) {
      // The kept result is reused only if a snapshot was noted for it and equals the present
      // inputs. Going from one tab to another and back without a change therefore computes
      // nothing.
      py::object last = tab_runs(s).attr("get")(key);
      bool kept = !after.is_none() && same_inputs(last, tab_inputs(s, key));
      if (!kept) run_update(s, key, update);
    }
    // Read only now, because the builder or the update may have set it. Before panel_template
    // there is no column, and the tab is computed but not placed.
    py::object area = entry.attr("get")("output_area");
    if (!s.attr("main_col").is_none() && !area.is_none()) s.attr("main_col").attr("children") = area;
    place_settings(s);
    return py::object(py::none());
  });

  // Picks the tab from the argument, else from the tab bar, else the first, and shows it.
  c.def("initialize_panel", {tk::arg("initial_tab_idx", py::none())}, [](tk::Call& k) {
    py::object s = k.self();
    py::object idx = k["initial_tab_idx"];
    if (idx.is_none() && !s.attr("selected_item").is_none()) idx = s.attr("selected_item").attr("v_model");
    if (idx.is_none() || py::isinstance<py::dict>(idx)) idx = py::int_(0);
    // The bar is moved as well, so a position given by code and the highlighted tab agree.
    if (!s.attr("selected_item").is_none()) s.attr("selected_item").attr("v_model") = idx;
    // panels initialise again after a selection changed what their tabs stand on:
    // each tab computes anew on its next showing
    tab_runs(s).clear();
    s.attr("switch_tab_general")(idx);
    return py::object(py::none());
  });

  c.def("_fill_at_first_display", {}, [](tk::Call& k) {
    py::object s = k.self();
    // A panel that already shows a tab is left alone, and one without tabs is skipped because
    // tab_key would raise on an empty `switch_dict`.
    if (s.attr("shown_tab").is_none() && py::len(s.attr("switch_dict")) > 0) s.attr("initialize_panel")();
    return py::object(py::none());
  });

  // Registers the shown tab's latest result with the experiment. With no tab shown or no result it
  // posts a message and registers nothing.
  c.def("register_test_general", {}, [](tk::Call& k) {
    py::object s = k.self();
    py::object shown = s.attr("shown_tab");
    py::object result = py::none();
    if (!shown.is_none()) result = py::dict(s.attr("switch_dict")[shown]).attr("get")("latest_result");
    auto component = tk::import("tarsic.dashboard.panels.component");
    if (result.is_none()) {
      py::object bar = component.attr("custom_snackbar")("No result to register.", "error");
      bar.attr("v_model") = true;
      if (!s.attr("message_slot").is_none()) tarsic_panels::post_to(s.attr("message_slot"), bar);
      return py::object(py::none());
    }
    // A pending name takes precedence; the default built from the experiment's name is the
    // fallback.
    py::object name = component.attr("pending_register_name")();
    if (name.is_none()) name = component.attr("default_register_name")(s.attr("experiment").attr("name"));
    s.attr("experiment").attr("register_testsuite")(name, result);
    return py::object(py::none());
  });

  // Wraps a widget in a card inside a grid column. The grid has 12 columns, so the default `lg` of
  // 6 puts two cards side by side on large screens, while `cols` 12 gives each a full row on
  // smaller ones.
  c.def("display_card",
        {tk::arg("widget"), tk::arg("lg", 6), tk::arg("padding_x", false), tk::arg("padding_y", true)},
        [](tk::Call& k) {
          std::string cls = std::string(k["padding_x"].cast<bool>() ? "px-2 " : "px-0 ") +
                            (k["padding_y"].cast<bool>() ? "py-2" : "py-0");
          py::object card = vue("Card")(py::arg("class_") = cls, py::arg("children") = py::make_tuple(k["widget"]));
          return vue("Col")(py::arg("cols") = 12, py::arg("lg") = k["lg"], py::arg("children") = py::make_tuple(card));
        });

  c.def("flex_width", {tk::arg("cols", 1)}, [](tk::Call& k) {
    // Values below 1 count as 1, which avoids a division by zero. The division is by whole
    // numbers: one column gives 1140, two give 560, and three give 386 - 20 = 366.
    int cols = std::max(1, k["cols"].cast<int>());
    return py::object(py::int_(1160 / cols - 20));
  });

  c.def("flex_height", {tk::arg("cols", 1), tk::arg("rows", 1), tk::arg("ratio", py::none())}, [](tk::Call& k) {
    // A height of 800 leaves 680; two rows make 340 each, and a ratio of 0.5 makes that 170. The
    // result is cut to a whole number and is at least 100, and `rows` below 1 counts as 1.
    double h = tk::to_float(k.self().attr("fixed_height")) - 120.0;
    int rows = std::max(1, k["rows"].cast<int>());
    h /= rows;
    if (!k.none("ratio")) h *= tk::to_float(k["ratio"]);
    return py::object(py::int_(std::max(100, static_cast<int>(h))));
  });

  c.finish();
}
