// Callables with real Python signatures whose bodies are C++.
//
// A Method carries an inspect.Signature and binds every call through it, so
// Python's own argument rules apply; its __get__ binds an instance like a
// plain function does. Its attributes (__doc__, __signature__, ...) live in
// an instance dictionary and can be replaced, as several classes borrow the
// documentation of another method.
#include "tarsic_tk/toolkit.hpp"

#include <algorithm>
#include <unordered_map>

namespace tarsic::tk {

namespace {

struct Method {
  Body body;
  std::vector<std::tuple<std::string, Type, bool>> checks;  // name, type, allow_none
  py::object signature;
  std::string qualname;
};

bool g_registered = false;

void ensure_types() {
  if (!g_registered) import("tarsic._toolkit");
}

py::object make_signature(const std::vector<Param>& params, py::object return_annotation) {
  py::module_ inspect = import("inspect");
  py::object P = inspect.attr("Parameter");
  py::object empty = P.attr("empty");
  static const char* kinds[] = {"POSITIONAL_ONLY", "POSITIONAL_OR_KEYWORD", "VAR_POSITIONAL",
                                "KEYWORD_ONLY", "VAR_KEYWORD"};
  py::list plist;
  for (const Param& p : params) {
    py::dict kw;
    kw["default"] = p.default_value ? p.default_value : empty;
    kw["annotation"] = p.annotation ? p.annotation : empty;
    plist.append(P(p.name, P.attr(kinds[p.kind]), **kw));
  }
  py::dict kw;
  kw["return_annotation"] = return_annotation ? return_annotation : empty;
  return inspect.attr("Signature")(plist, **kw);
}

void fill_attributes(py::object self, const std::string& name, const std::vector<Param>* params,
                     const char* doc) {
  py::setattr(self, "__name__", py::str(name));
  py::setattr(self, "__qualname__", py::str(name));
  py::setattr(self, "__doc__", doc ? py::object(py::str(doc)) : py::none());
  if (!params) return;
  py::list defaults;
  py::dict kwdefaults, annotations;
  for (const Param& p : *params) {
    if (p.annotation) annotations[py::str(p.name)] = p.annotation;
    if (!p.default_value) continue;
    if (p.kind == Param::KeywordOnly)
      kwdefaults[py::str(p.name)] = p.default_value;
    else if (p.kind == Param::PositionalOnly || p.kind == Param::PositionalOrKeyword)
      defaults.append(p.default_value);
  }
  py::setattr(self, "__defaults__", defaults.empty() ? py::object(py::none()) : py::tuple(defaults));
  py::setattr(self, "__kwdefaults__", kwdefaults.empty() ? py::object(py::none()) : py::object(kwdefaults));
  py::setattr(self, "__annotations__", annotations);
}

py::object invoke(Method& m, py::args a, py::kwargs k) {
  Call c;
  try {
    c.bound = m.signature.attr("bind")(*a, **k);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    // Python's own wording names the function first.
    std::string msg = m.qualname + "() " + py::str(e.value()).cast<std::string>();
    raise(PyExc_TypeError, msg);
  }
  c.bound.attr("apply_defaults")();
  c.raw = c.bound.attr("arguments");
  c.args = py::reinterpret_steal<py::dict>(PyDict_Copy(c.raw.ptr()));
  for (auto& [name, type, allow_none] : m.checks) {
    py::object v = c.raw[name.c_str()];
    if (type == Type::Float) {
      if (allow_none && v.is_none()) continue;
      c.args[name.c_str()] = py::float_(to_float(v));
    } else {
      check_type(v, name.c_str(), type, allow_none);
    }
  }
  return m.body(c);
}

py::object new_method(Body body, const std::vector<Param>& params, py::object signature,
                      const std::string& name) {
  ensure_types();
  auto m = std::make_shared<Method>();
  m->body = std::move(body);
  m->signature = std::move(signature);
  m->qualname = name;
  for (const Param& p : params)
    if (p.type != Type::Any) m->checks.emplace_back(p.name, p.type, p.allow_none);
  py::object obj = py::cast(m);
  py::setattr(obj, "__signature__", m->signature);
  return obj;
}

}  // namespace

// ------------------------------------------------------------------ Param

Param& Param::def(py::object value) {
  default_value = std::move(value);
  if (default_value.is_none()) allow_none = true;
  return *this;
}
Param& Param::typed(Type t) {
  type = t;
  if (!annotation && t != Type::Any) annotation = import("builtins").attr(type_name(t));
  return *this;
}
Param& Param::annot(py::object a) { annotation = std::move(a); return *this; }
Param& Param::annot(const char* text) { annotation = py::str(text); return *this; }
Param& Param::kwonly() { kind = KeywordOnly; return *this; }
Param& Param::posonly() { kind = PositionalOnly; return *this; }
Param& Param::nullable() { allow_none = true; return *this; }

Param arg(std::string name) { return Param(std::move(name)); }
Param star(std::string name) { Param p(std::move(name)); p.kind = Param::VarPositional; return p; }
Param starstar(std::string name) { Param p(std::move(name)); p.kind = Param::VarKeyword; return p; }

// ------------------------------------------------------------------ Call

py::object Call::self() const {
  for (auto item : raw) return py::reinterpret_borrow<py::object>(item.second);
  throw py::type_error("call has no arguments");
}

py::dict Call::inputs(std::initializer_list<const char*> exclude) const {
  py::object params = bound.attr("signature").attr("parameters");
  py::object var_kw = import("inspect").attr("Parameter").attr("VAR_KEYWORD");
  py::dict out;
  bool first = true;
  for (auto item : raw) {
    std::string k = item.first.cast<std::string>();
    bool skip = first && (k == "self" || k == "cls");
    first = false;
    for (const char* e : exclude) skip = skip || k == e;
    if (skip) continue;
    // **kwargs are recorded as entries of their own
    py::object kind = params[k.c_str()].attr("kind");
    if (kind.equal(var_kw)) {
      for (auto kv : py::reinterpret_borrow<py::dict>(item.second)) out[kv.first] = kv.second;
    } else {
      out[item.first] = item.second;
    }
  }
  py::dict sorted;
  for (auto k : py::module_::import("builtins").attr("sorted")(out)) sorted[k] = out[k];
  return sorted;
}

py::dict Call::kwargs() const {
  py::dict out;
  py::object params = bound.attr("signature").attr("parameters");
  py::object P = import("inspect").attr("Parameter");
  bool first = true;
  for (auto item : args) {
    std::string k = item.first.cast<std::string>();
    bool is_self = first && (k == "self" || k == "cls");
    first = false;
    if (is_self) continue;
    py::object kind = params[k.c_str()].attr("kind");
    if (kind.equal(P.attr("VAR_POSITIONAL"))) continue;
    if (kind.equal(P.attr("VAR_KEYWORD"))) {
      for (auto kv : py::reinterpret_borrow<py::dict>(item.second)) out[kv.first] = kv.second;
      continue;
    }
    out[item.first] = item.second;
  }
  return out;
}

py::tuple Call::forward_args() const { return bound.attr("args"); }
py::dict Call::forward_kwargs() const { return bound.attr("kwargs"); }

// ------------------------------------------------------------------ functions

py::object function(const std::string& name, std::vector<Param> params, Body body, const char* doc,
                    py::object return_annotation) {
  py::object sig = make_signature(params, return_annotation);
  py::object obj = new_method(std::move(body), params, sig, name);
  fill_attributes(obj, name, &params, doc);
  return obj;
}

void place(py::handle func, const std::string& module, const std::string& qualname) {
  py::setattr(func, "__module__", py::str(module));
  py::setattr(func, "__qualname__", py::str(qualname));
  try {
    func.cast<Method&>().qualname = qualname;
  } catch (py::cast_error&) {
  }
}

py::object forwarder(py::object func, py::object doc) {
  py::object sig;
  try {
    sig = import("inspect").attr("signature")(func);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    sig = make_signature({star("args"), starstar("kwargs")}, py::object());
  }
  std::string name = py::str(py::getattr(func, "__name__", py::str("function")));
  py::object obj = new_method(
      [func](Call& c) { return func(*c.forward_args(), **c.forward_kwargs()); }, {}, sig, name);
  fill_attributes(obj, name, nullptr, nullptr);
  py::setattr(obj, "__doc__", doc);
  for (const char* a : {"__qualname__", "__module__", "__defaults__", "__kwdefaults__"})
    if (py::hasattr(func, a)) py::setattr(obj, a, func.attr(a));
  py::dict ann;
  for (auto item : sig.attr("parameters").attr("items")()) {
    py::tuple kv = item.cast<py::tuple>();
    py::object a = kv[1].attr("annotation");
    if (!a.is(import("inspect").attr("Parameter").attr("empty"))) ann[kv[0]] = a;
  }
  py::object ra = sig.attr("return_annotation");
  if (!ra.is(import("inspect").attr("Signature").attr("empty"))) ann["return"] = ra;
  py::setattr(obj, "__annotations__", ann);
  py::setattr(obj, "__wrapped__", func);
  if (py::hasattr(obj, "__qualname__")) {
    try {
      obj.cast<Method&>().qualname = py::str(obj.attr("__qualname__")).cast<std::string>();
    } catch (py::cast_error&) {
    }
  }
  return obj;
}

py::object closure(py::object func, py::tuple captured) {
  return import("functools").attr("partial")(func, *captured);
}

// ------------------------------------------------------------------ misc

py::module_ import(const char* name) {
  // sys.modules keeps the module alive; the lookup is a dict hit after the first import
  return py::module_::import(name);
}

py::object lookup(const char* dotted) {
  std::string path(dotted);
  auto dot = path.rfind('.');
  return import(path.substr(0, dot).c_str()).attr(path.substr(dot + 1).c_str());
}

void register_types(py::module_ m) {
  if (g_registered) return;
  py::class_<Method, std::shared_ptr<Method>>(m, "Method", py::dynamic_attr(),
                                               "A callable with a C++ body and a Python signature.")
      .def("__call__", [](Method& self, py::args a, py::kwargs k) { return invoke(self, a, k); })
      .def(
          "__get__",
          [](py::object self, py::object instance, py::object) -> py::object {
            if (instance.is_none()) return self;
            return import("types").attr("MethodType")(self, instance);
          },
          py::arg("instance"), py::arg("owner") = py::none())
      .def("__repr__", [](py::object self) {
        return "<function " + py::str(self.attr("__qualname__")).cast<std::string>() + ">";
      });
  g_registered = true;
}

}  // namespace tarsic::tk
