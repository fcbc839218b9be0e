// The toolkit every tarsic module is written with.
//
// It builds Python classes on Python bases (scikit-learn, abc, traitlets,
// ipyvuetify, our own bases) from C++ bodies, gives every method and
// function a real Python signature, checks declared argument types with one
// message, records a call's inputs, and offers zero-copy numpy views for the
// numeric core. Modules never talk to these mechanisms any other way.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/numpy.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>
#include <vector>

#define TARSIC_TK_API __attribute__((visibility("default")))

// A module's PyInit_<name> hands its body to tk::define_module, which does what
// pybind11's own macro does (version check, internals, module object, errors
// as ImportError) once, in the toolkit: pybind11's set-up code and its internals
// are then compiled into the toolkit alone, not into each of ~160 modules
// (about 2 s of compile each). Written as every module writes it:
// PYBIND11_MODULE(name, m) { ... }.
#undef PYBIND11_MODULE
#define PYBIND11_MODULE(name, variable)                                                                   \
  static ::pybind11::module_::module_def PYBIND11_CONCAT(pybind11_module_def_, name);                   \
  static void PYBIND11_CONCAT(pybind11_init_, name)(::pybind11::module_&);                              \
  PYBIND11_PLUGIN_IMPL(name) {                                                                          \
    return ::tarsic::tk::define_module(PYBIND11_TOSTRING(name), &PYBIND11_CONCAT(pybind11_module_def_, name), \
                                       &PYBIND11_CONCAT(pybind11_init_, name));                         \
  }                                                                                                     \
  void PYBIND11_CONCAT(pybind11_init_, name)(::pybind11::module_ & (variable))

namespace tarsic {
namespace TARSIC_TK_API tk {

namespace py = pybind11;

// The module `name` (its definition kept in `def`) with `init` run on it; null
// with ImportError set when the interpreter is another version or init fails.
PyObject* define_module(const char* name, py::module_::module_def* def, void (*init)(py::module_&));

// ------------------------------------------------------------------ types

// Declared argument types. Str..Dict demand the exact built-in type (a bool
// is no int, a list no tuple); Float converts any real number.
enum class Type { Any, Str, Int, Tuple, List, Dict, Float };

// Raises TypeError "Argument '<name>' has incorrect type (expected <t>, got <u>)"
// unless `value` has exactly the type `t` (or is None and `allow_none`).
void check_type(py::handle value, const char* name, Type t, bool allow_none = false);
// Same test against any Python type object.
void check_type(py::handle value, const char* name, py::handle expected, bool allow_none = false);
[[noreturn]] void raise_type(const char* name, const std::string& expected, py::handle value);
// float(value) for any real number; the interpreter's TypeError otherwise.
double to_float(py::handle value);
// The name a Type prints in messages ("str", "int", ...).
const char* type_name(Type t);

// Raise a Python exception of the given class with a fixed message.
[[noreturn]] void raise(py::handle exc_type, const std::string& message);

// The one check of an option given as text (a method, metric, binning, plot
// type...): its position among `accepted`, or ValueError "<lead> Argument
// '<name>' must be one of 'a', 'b', got 'x'." where `lead` is a message the
// system already fixes for the case (empty: none). Exact comparison.
std::size_t check_option(py::handle value, const std::string& name, const std::vector<std::string>& accepted,
                         const std::string& lead = "");

// ------------------------------------------------------------------ parameters

struct Param {
  enum Kind { PositionalOnly, PositionalOrKeyword, VarPositional, KeywordOnly, VarKeyword };

  std::string name;
  py::object default_value;  // empty handle: required
  Kind kind = PositionalOrKeyword;
  Type type = Type::Any;
  bool allow_none = false;   // None passes the type check (set by a None default)
  py::object annotation;     // empty handle: no annotation
  bool ranged = false;       // an integer count or size with accepted bounds
  long long lo = 0, hi = 0;

  explicit Param(std::string n) : name(std::move(n)) {}

  Param& def(py::object value);
  Param& typed(Type t);              // also annotates with the type unless annotated
  Param& annot(py::object a);
  Param& annot(const char* text);    // annotation kept as text
  Param& kwonly();
  Param& posonly();
  Param& nullable();
  // An int that sizes work or memory: checked against [lo, hi] before the
  // body runs (ValueError "Argument '<name>' must be an integer from <lo> to <hi>, got <v>.").
  Param& range(long long lo, long long hi);
};

// The same check for a count read elsewhere (a mapping's value, a list's item).
long long check_count(py::handle value, const std::string& name, long long lo, long long hi);

// A row position among `rows` rows, counted from 0: ValueError "Argument
// '<name>' must be a row position from 0 to <rows - 1>, got <v>." (the type
// test of check_count first). With `from_end`, a negative position counts
// from the end, as array indexing does, and one outside the rows is an
// IndexError saying so. Returns the position from 0.
long long check_position(py::handle value, const std::string& name, long long rows, bool from_end = false);
// The same for every entry of an array of row positions; returns them as an
// int64 numpy array.
py::object check_positions(py::handle positions, const std::string& name, long long rows);

// The position of feature `name` in `names`. An unknown name is a ValueError
// naming the argument as the user wrote it and the features there are
// (the first ten when there are more).
py::ssize_t feature_position(py::handle names, py::handle name, const std::string& argument);

// The accepted bounds of the package's count and size arguments, by name
// (bins, grid and sample sizes, component, feature and iteration counts);
// false for a name that has none.
bool count_limits(const std::string& name, long long& lo, long long& hi);
// `p` with its bounds from that table, when the name has some.
Param with_limits(Param p);

// A required parameter.
Param arg(std::string name);
// A parameter with a default value.
template <class T>
Param arg(std::string name, T&& value) {
  Param p(std::move(name));
  if constexpr (std::is_base_of_v<py::handle, std::decay_t<T>>)
    p.def(py::reinterpret_borrow<py::object>(value));
  else
    p.def(py::cast(std::forward<T>(value)));
  return p;
}
// *name and **name.
Param star(std::string name);
Param starstar(std::string name);

// ------------------------------------------------------------------ calls

struct Signature;  // the parameters a callable binds its calls through

// The bound arguments of one call, in signature order, defaults applied.
class Call {
 public:
  py::dict raw;   // as the caller gave them
  py::dict args;  // after conversions (Float)
  std::shared_ptr<const Signature> signature;

  py::object operator[](const char* name) const { return args[name]; }
  py::object get(const char* name) const { return args[name]; }
  template <class T>
  T as(const char* name) const { return args[name].cast<T>(); }
  bool none(const char* name) const { return args[name].is_none(); }
  // The first parameter (self or cls).
  py::object self() const;
  // The call's inputs as results record them: every argument but self/cls
  // and the named exclusions, unconverted, keys in alphabetical order;
  // **kwargs are recorded as entries of their own.
  py::dict inputs(std::initializer_list<const char*> exclude = {}) const;
  // The named arguments as keywords (no self/cls), in signature order;
  // *args are left out, **kwargs merged in.
  py::dict kwargs() const;
  // Positional and keyword arguments that pass the call on unchanged.
  py::tuple forward_args() const;
  py::dict forward_kwargs() const;
};

// The C++ body of a method or function. It must return an owned py::object:
// an attribute or item accessor of a temporary (`c.self().attr("x")`) would
// dangle once the body returns, so such bodies do not compile.
class Body {
 public:
  Body() = default;
  Body(std::nullptr_t) {}
  template <class F, class = std::enable_if_t<std::is_invocable_v<F&, Call&> &&
                                              !std::is_same_v<std::decay_t<F>, Body>>>
  Body(F f) {
    using R = std::decay_t<std::invoke_result_t<F&, Call&>>;
    static_assert(std::is_base_of_v<py::object, R>,
                  "a body returns an owned py::object: convert accessors inside the body");
    fn_ = [f = std::move(f)](Call& c) mutable -> py::object { return f(c); };
  }
  py::object operator()(Call& c) const { return fn_(c); }
  explicit operator bool() const { return static_cast<bool>(fn_); }

 private:
  std::function<py::object(Call&)> fn_;
};

// A callable with a real signature; bound as a method when found on a class.
py::object function(const std::string& name, std::vector<Param> params, Body body,
                    const char* doc = nullptr, py::object return_annotation = py::object());

// A callable with the signature and name of `func` and the documentation
// `doc`, calling `func` unchanged (for borrowed documentation).
py::object forwarder(py::object func, py::object doc);

// Sets __module__ and __qualname__ of a function made by `function`.
void place(py::handle func, const std::string& module, const std::string& qualname);

// functools.partial(func, *captured): a callback whose captured state the
// garbage collector can see, so widget handlers do not leak through cycles.
py::object closure(py::object func, py::tuple captured);

// ------------------------------------------------------------------ classes

// A handle on a class being built, filled once the class exists, so method
// bodies can name their own class (super(), isinstance).
using ClassRef = std::shared_ptr<py::object>;

class Class {
 public:
  // A class `name` of module `module` on the Python `bases` (default object),
  // created through the bases' metaclass with class keywords `kwds`.
  Class(py::module_ module, std::string name, py::tuple bases = py::tuple(),
        py::dict kwds = py::dict());

  // An instance method; `self` is prepended to `params`.
  Class& def(const std::string& name, std::vector<Param> params, Body body,
             const char* doc = nullptr, py::object return_annotation = py::object());
  Class& def_static(const std::string& name, std::vector<Param> params, Body body,
                    const char* doc = nullptr);
  // A class method; `cls` is prepended to `params`.
  Class& def_class(const std::string& name, std::vector<Param> params, Body body,
                   const char* doc = nullptr);
  // A property over C++ getter (and optional setter, whose Call holds "value").
  Class& property(const std::string& name, Body getter, Body setter = nullptr,
                  const char* doc = nullptr);
  // Any class attribute (a trait, a constant, an already built callable).
  Class& attr(const std::string& name, py::object value);
  Class& doc(const char* text);

  ClassRef ref() const { return ref_; }
  // Creates the class, binds it in the module and returns it.
  py::object finish();

 private:
  py::module_ module_;
  std::string name_;
  py::tuple bases_;
  py::dict kwds_;
  std::vector<std::pair<std::string, py::object>> ns_;
  ClassRef ref_;
};

// super(cls, self).<name>
py::object super(const ClassRef& cls, py::handle self, const char* name);

// An exception class of `module` deriving from `base`.
py::object exception_class(py::module_ module, const char* name, py::handle base,
                           const char* doc = nullptr);

// ------------------------------------------------------------------ numpy

// A read-only view of a numpy array (or anything array-like) as contiguous
// values of T: zero-copy when the array already has that layout.
template <class T>
struct View {
  py::array_t<T, py::array::c_style | py::array::forcecast> array;
  const T* data = nullptr;
  py::ssize_t size = 0;
  py::ssize_t rows = 0;
  py::ssize_t cols = 1;
};

template <class T>
View<T> view(py::handle obj) {
  View<T> v;
  // the converting constructor keeps the conversion's own error (ensure() drops it)
  v.array = py::array_t<T, py::array::c_style | py::array::forcecast>(py::reinterpret_borrow<py::object>(obj));
  v.data = v.array.data();
  v.size = v.array.size();
  v.rows = v.array.ndim() > 0 ? v.array.shape(0) : 1;
  v.cols = v.array.ndim() > 1 ? v.size / (v.rows ? v.rows : 1) : 1;
  return v;
}

// A new 1-D numpy array owning a copy of `values`.
template <class T>
py::array_t<T> to_numpy(const std::vector<T>& values) {
  py::array_t<T> out(static_cast<py::ssize_t>(values.size()));
  std::copy(values.begin(), values.end(), out.mutable_data());
  return out;
}

// ------------------------------------------------------------------ misc

// Cached import of a module by name.
py::module_ import(const char* name);
// A module attribute by dotted path ("IPython.display.HTML").
py::object lookup(const char* dotted);

// Call-once registration of the toolkit's own Python types into `m`
// (done by tarsic._toolkit; every other module only imports it).
void register_types(py::module_ m);

}  // namespace tk
}  // namespace tarsic
