// Template widgets on ipyvuetify's VuetifyTemplate (see tarsic_tk/widgets.hpp).
#include "tarsic_tk/widgets.hpp"

namespace tarsic::tk {

// Builds widget classes at run time on top of ipyvuetify's VuetifyTemplate. Trait descriptions are
// collected first; the constructor turns them into traitlets traits on the new class and adds the
// template text as a default. The chained methods then put callback slots, trait observers and the
// change protocol on the same class. Instances are reached later, through the self of each call,
// so state set there shadows what the class holds.
TraitSpec trait(std::string name, std::string kind, py::object default_value, bool allow_none) {
  TraitSpec t;
  t.name = std::move(name);
  t.kind = std::move(kind);
  t.default_value = std::move(default_value);
  t.allow_none = allow_none;
  return t;
}

// The trait starts at None and allows it, so the slot may stay empty; the widget flag makes
// make_trait add the widget serializers.
TraitSpec child(std::string name) {
  TraitSpec t = trait(std::move(name), "Any", py::none(), true);
  t.widget = true;
  return t;
}

// The kind is looked up by name in traitlets, so a name that module lacks raises a Python error
// here, while the class is being built.
static py::object make_trait(const TraitSpec& spec) {
  py::module_ tl = import("traitlets");
  py::dict kw;
  kw["default_value"] = spec.default_value;
  kw["allow_none"] = spec.allow_none;
  py::object t = tl.attr(spec.kind.c_str())(**kw);
  py::dict tags;
  // ipywidgets mirrors only traits tagged with sync to the browser.
  tags["sync"] = true;
  if (spec.widget) {
    // These entries convert a child widget to a model reference and back; without them the widget
    // itself would have to pass as JSON.
    py::dict ser = lookup("ipywidgets.widget_serialization");
    for (auto item : ser) tags[item.first] = item.second;
  }
  return t.attr("tag")(**tags);
}

TemplateWidget::TemplateWidget(py::module_ module, std::string name, std::string template_text,
                               const std::vector<TraitSpec>& traits)
    : cls_(module, std::move(name), py::make_tuple(lookup("ipyvuetify.VuetifyTemplate"))) {
  for (const auto& spec : traits) cls_.attr(spec.name, make_trait(spec));
  // Made once and captured by the lambda, so each call hands out the same Python string.
  py::str text(template_text);
  py::object tmpl = function("_template", {arg("self")}, [text](Call&) { return py::object(text); },
                             "The widget's fixed template text.");
  // Same as decorating with @default("template"). The function is stored under another name,
  // because an attribute called template would hide the inherited trait.
  cls_.attr("_template", import("traitlets").attr("default")("template")(tmpl));
}

// With None on the class, reading a callback nobody assigned finds a value instead of raising
// AttributeError.
TemplateWidget& TemplateWidget::callbacks(std::initializer_list<const char*> names) {
  for (const char* n : names) cls_.attr(n, py::none());
  return *this;
}

TemplateWidget& TemplateWidget::observer(const std::string& name, const char* trait, Body body) {
  return observer(name, {trait}, std::move(body));
}

TemplateWidget& TemplateWidget::observer(const std::string& name, std::initializer_list<const char*> traits,
                                         Body body) {
  // The default for change lets Python code call the handler directly, without a change record.
  py::object f = function(name, {arg("self"), arg("change", py::none())}, std::move(body));
  // A new tuple of this size has empty slots, so the loop must fill them before the tuple is
  // unpacked into observe.
  py::tuple names(traits.size());
  size_t i = 0;
  for (const char* t : traits) names[i++] = py::str(t);
  cls_.attr(name, import("traitlets").attr("observe")(*names)(f));
  return *this;
}

// Looks the name up on the instance at call time, so an attribute assigned there wins over the
// None set by callbacks. The result is dropped and a Python exception is passed on.
py::object call_owner(py::handle self, const char* name, py::tuple args) {
  py::object f = py::reinterpret_borrow<py::object>(self).attr(name);
  PyObject* r = PyObject_Call(f.ptr(), args.ptr(), nullptr);  // None -> "not callable"
  if (!r) throw py::error_already_set();
  // PyObject_Call returns a new reference; the temporary takes it over and releases it at once.
  py::reinterpret_steal<py::object>(r);
  return py::none();
}

// The class gets a silent vue_change_func; on_event and clean_event put another function on the
// single instance, which shadows it. Python does not bind functions stored on an instance, so
// forward must be handed its widget and silent takes no self.
TemplateWidget& TemplateWidget::change_protocol(bool hide_show) {
  auto noop = [](Call&) { return py::object(py::none()); };
  cls_.def("vue_change_func", {arg("data", py::none())}, noop, "The change hook; silent on the class.");
  // Held through a pointer that is not deleted, so no destructor touches Python after the
  // interpreter has shut down.
  static py::object* forward = new py::object(function(
      "change_func", {arg("widget"), arg("event"), arg("func"), arg("data", py::none())}, [](Call& c) {
        c["func"](c["widget"], c["event"], c["data"]);
        return py::object(py::none());
      }));
  static py::object* silent = new py::object(function("change_func", {arg("data", py::none())}, noop));
  cls_.def("on_event", {arg("event").typed(Type::Str), arg("func")}, [](Call& c) {
    if (c.as<std::string>("event") != "change")
      raise(PyExc_ValueError, "Unsupported event '" + c.as<std::string>("event") + "'; only 'change' is supported");
    py::object self = c.self();
    // Fixes the first three arguments of forward and leaves data to the caller. There is one
    // attribute, so a second on_event replaces the first function.
    self.attr("vue_change_func") = closure(*forward, py::make_tuple(self, c["event"], c["func"]));
    return py::object(py::none());
  }, "Calls func(widget, event, data) on every change from the browser.");
  cls_.def("clean_event", {}, [](Call& c) {
    c.self().attr("vue_change_func") = *silent;
    return py::object(py::none());
  }, "Silences the widget's change events.");
  if (hide_show) {
    cls_.def("hide", {}, [](Call& c) {
      py::object self = c.self();
      std::string cls = self.attr("class_").cast<std::string>();
      // Added only when absent, so hiding twice leaves one mark: "ma-2" becomes "ma-2 d-none" and
      // stays so.
      if (cls.find(" d-none") == std::string::npos) self.attr("class_") = py::str(cls + " d-none");
      return py::object(py::none());
    });
    cls_.def("show", {}, [](Call& c) {
      py::object self = c.self();
      std::string cls = self.attr("class_").cast<std::string>(), out;
      const std::string mark = " d-none";
      // Drops each mark with its leading space and copies other characters: "a d-none b" becomes
      // "a b". Near the end compare looks at a shorter piece, which cannot equal the mark.
      for (size_t i = 0; i < cls.size();) {
        if (cls.compare(i, mark.size(), mark) == 0) i += mark.size();
        else out += cls[i++];
      }
      self.attr("class_") = py::str(out);
      return py::object(py::none());
    });
  }
  return *this;
}

}  // namespace tarsic::tk
