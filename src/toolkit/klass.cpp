// Classes on Python bases, created through their metaclass.
//
// The namespace is handed to types.new_class in declaration order, so
// metaclasses that care about order (traitlets, enum) see what a class
// statement would give them, and __module__/__qualname__ make instances
// picklable by reference to the module attribute.
#include "tarsic_tk/toolkit.hpp"

namespace tarsic::tk {

// ref_ starts as a shared, empty object because the class does not exist until finish. A method
// body can hold a copy of the pointer and find the class through it at call time, as super does.
Class::Class(py::module_ module, std::string name, py::tuple bases, py::dict kwds)
    : module_(std::move(module)), name_(std::move(name)), bases_(std::move(bases)),
      kwds_(std::move(kwds)), ref_(std::make_shared<py::object>()) {}

Class& Class::def(const std::string& name, std::vector<Param> params, Body body, const char* doc,
                  py::object return_annotation) {
  // The receiver is added here, so callers list only the parameters after it; Call::inputs and
  // Call::kwargs later recognise it by this name.
  params.insert(params.begin(), arg("self"));
  py::object f = function(name, std::move(params), std::move(body), doc, return_annotation);
  ns_.emplace_back(name, f);
  return *this;
}

Class& Class::def_static(const std::string& name, std::vector<Param> params, Body body,
                         const char* doc) {
  py::object f = function(name, std::move(params), std::move(body), doc);
  ns_.emplace_back(name, import("builtins").attr("staticmethod")(f));
  return *this;
}

Class& Class::def_class(const std::string& name, std::vector<Param> params, Body body,
                        const char* doc) {
  params.insert(params.begin(), arg("cls"));
  py::object f = function(name, std::move(params), std::move(body), doc);
  ns_.emplace_back(name, import("builtins").attr("classmethod")(f));
  return *this;
}

Class& Class::property(const std::string& name, Body getter, Body setter, const char* doc) {
  py::object fget = function(name, {arg("self")}, std::move(getter), doc);
  py::object fset = py::none();
  // Without a setter fset stays None, and Python then refuses assignment to the property.
  if (setter) fset = function(name, {arg("self"), arg("value")}, std::move(setter));
  ns_.emplace_back(name, import("builtins").attr("property")(fget, fset, py::none(),
                                                             doc ? py::object(py::str(doc)) : py::none()));
  return *this;
}

Class& Class::attr(const std::string& name, py::object value) {
  ns_.emplace_back(name, std::move(value));
  return *this;
}

Class& Class::doc(const char* text) {
  ns_.emplace_back("__doc__", py::str(text));
  return *this;
}

// Names the functions first, then creates the class, fills ref_ and binds the class in the module.
// The members must all have been added before this call.
py::object Class::finish() {
  std::string module_name = module_.attr("__name__").cast<std::string>();
  auto unwrap = [](py::handle v) -> py::object {
    // the function behind staticmethod/classmethod/property
    for (const char* a : {"__func__", "fget"})
      if (py::hasattr(v, a)) return v.attr(a);
    return py::reinterpret_borrow<py::object>(v);
  };
  for (auto& [key, value] : ns_) {
    std::string qual = name_ + "." + key;
    py::object f = unwrap(value);
    // Having __signature__ marks a callable worth renaming; plain attribute values are left alone.
    // Types are excluded so that a class stored as an attribute keeps its own module and qualified
    // name.
    if (py::hasattr(f, "__signature__") && !py::isinstance<py::type>(f)) place(f, module_name, qual);
    // unwrap reaches only the getter of a property, so the setter, a separate function object, is
    // placed here under the same qualified name.
    if (py::hasattr(value, "fset") && !value.attr("fset").is_none())
      place(value.attr("fset"), module_name, qual);
  }
  // The callback captures copies, so it depends neither on this builder's lifetime nor on ns_,
  // which is cleared below.
  auto entries = ns_;
  std::string module_copy = module_name, name_copy = name_;
  // types.new_class calls this with the namespace the metaclass prepared. If a name was added
  // twice, the later value replaces the earlier one.
  py::cpp_function exec_body([entries, module_copy, name_copy](py::dict ns) {
    ns["__module__"] = module_copy;
    ns["__qualname__"] = name_copy;
    for (const auto& [key, value] : entries) ns[py::str(key)] = value;
  });
  py::object bases = bases_.empty() ? py::make_tuple(import("builtins").attr("object")) : bases_;
  py::object cls = import("types").attr("new_class")(name_, bases, kwds_, exec_body);
  *ref_ = cls;
  module_.attr(name_.c_str()) = cls;
  ns_.clear();
  return cls;
}

py::object super(const ClassRef& cls, py::handle self, const char* name) {
  // The two-argument form is needed because a C++ body has no __class__ cell for the bare super()
  // to read.
  return import("builtins").attr("super")(*cls, self).attr(name);
}

py::object exception_class(py::module_ module, const char* name, py::handle base, const char* doc) {
  Class c(module, name, py::make_tuple(base));
  if (doc) c.doc(doc);
  return c.finish();
}

}  // namespace tarsic::tk
