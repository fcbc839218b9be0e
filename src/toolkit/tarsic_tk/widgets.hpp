// Template widgets: classes on ipyvuetify's VuetifyTemplate made from an
// ordered trait table and a fixed template text. Kept out of toolkit.hpp so a
// change here rebuilds only the widget modules.
#pragma once

#include <tarsic_tk/toolkit.hpp>

#include <string>
#include <vector>

namespace tarsic {
namespace TARSIC_TK_API tk {

// One synchronised trait: a traitlets kind ("Unicode", "Int", "Float", "Bool",
// "List", "Dict", "Any"), its default and whether None is allowed. Widget-valued
// traits also carry ipywidgets' widget_serialization.
struct TraitSpec {
  std::string name;
  std::string kind;
  py::object default_value;
  bool allow_none = false;
  bool widget = false;
};

TraitSpec trait(std::string name, std::string kind, py::object default_value, bool allow_none = false);
// An Any trait holding a child widget (None by default).
TraitSpec child(std::string name);

class TemplateWidget {
 public:
  // The traits are added in table order; `_template` returns `template_text`
  // and is the default provider of the base's `template` trait.
  TemplateWidget(py::module_ module, std::string name, std::string template_text,
                 const std::vector<TraitSpec>& traits);

  Class& cls() { return cls_; }
  // Plain attributes, None on the class, assigned by the owning panel.
  TemplateWidget& callbacks(std::initializer_list<const char*> names);
  // A method registered as observer of `trait` (traitlets' @observe).
  TemplateWidget& observer(const std::string& name, const char* trait, Body body);
  // One method observing several traits.
  TemplateWidget& observer(const std::string& name, std::initializer_list<const char*> traits, Body body);
  // The change protocol of the input widgets: vue_change_func (a no-op on the
  // class), on_event("change", f), clean_event(); with `hide_show`, hide/show.
  TemplateWidget& change_protocol(bool hide_show);
  py::object finish() { return cls_.finish(); }

 private:
  Class cls_;
};

// Calls `owner.<name>(args...)`: an unset (None) callback fails with the
// interpreter's own "not callable" TypeError.
py::object call_owner(py::handle self, const char* name, py::tuple args);

}  // namespace tk
}  // namespace tarsic
