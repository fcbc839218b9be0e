// Callables with real Python signatures whose bodies are C++.
//
// A Method carries an inspect.Signature for introspection and binds every
// call natively with Python's own rules and messages (the inspect binder is
// an order of magnitude slower). Its __get__ binds an instance like a plain
// function. Its attributes (__doc__, __signature__, ...) live in an instance
// dictionary and can be replaced, as several classes borrow the
// documentation of another method.
#include "tarsic_tk/toolkit.hpp"

#include <algorithm>
#include <cstring>

#include "core/errors.hpp"

namespace tarsic::tk {

double named_float(py::handle value, const char* name);  // checks.cpp
std::shared_ptr<void> limit_library_pools();              // pools.cpp

// The parameters reduced to what bind needs, so that a call never touches the inspect objects. It
// is shared as const between a Method and its Calls.
struct Signature {
  struct Slot {
    py::str name;
    Param::Kind kind;
    py::object default_value;  // empty: required
    Type type;
    bool allow_none;
    bool ranged;
    long long lo, hi;
  };
  std::vector<Slot> slots;
  // bind uses a positional argument's index directly as a slot index, so these slots must come
  // first in the list.
  std::size_t n_positional = 0;  // positional-only + positional-or-keyword
  // Slot index of the *args parameter, or -1 when extra positional arguments are an error;
  // var_keyword does the same for **kwargs.
  int var_positional = -1;
  int var_keyword = -1;
};

namespace {

// What stands behind one Python callable: the body, the native spec used for binding and the
// Python signature that describes the same parameters.
struct Method {
  Body body;
  std::shared_ptr<const Signature> spec;
  py::object signature;  // inspect.Signature, for introspection
  // Used in binding errors. It is separate from the Python attribute __qualname__, so place and
  // forwarder update both.
  std::string qualname;
  // Worked out once in new_method so that calls to unchecked functions skip the three checking
  // passes.
  bool has_checks = false;
};

bool g_registered = false;

void ensure_types() {
  // py::cast on a Method fails until its class is registered, so the module is imported first when
  // that has not happened yet.
  if (!g_registered) import("tarsic._toolkit");
}

std::shared_ptr<const Signature> make_spec(const std::vector<Param>& params) {
  auto spec = std::make_shared<Signature>();
  for (const Param& p : params) {
    int index = static_cast<int>(spec->slots.size());
    spec->slots.push_back({py::str(p.name), p.kind, p.default_value, p.type, p.allow_none, p.ranged, p.lo, p.hi});
    if (p.kind == Param::PositionalOnly || p.kind == Param::PositionalOrKeyword) ++spec->n_positional;
    if (p.kind == Param::VarPositional) spec->var_positional = index;
    if (p.kind == Param::VarKeyword) spec->var_keyword = index;
  }
  return spec;
}

// The parameters of an inspect.Signature, for callables we only forward to.
std::vector<Param> params_of(py::handle signature) {
  // Indexed by the integer value of inspect's parameter kind, which runs from 0 for
  // positional-only to 4 for **kwargs; the order must stay as it is.
  static const Param::Kind kinds[] = {Param::PositionalOnly, Param::PositionalOrKeyword,
                                      Param::VarPositional, Param::KeywordOnly, Param::VarKeyword};
  py::object empty = import("inspect").attr("Parameter").attr("empty");
  std::vector<Param> out;
  for (auto item : signature.attr("parameters").attr("values")()) {
    Param p(py::str(item.attr("name")).cast<std::string>());
    p.kind = kinds[item.attr("kind").cast<int>()];
    py::object d = item.attr("default");
    // Tested by identity, as == on a default such as a numpy array need not give a single bool. A
    // default of None is kept, and only a missing one leaves default_value empty.
    if (!d.is(empty)) p.default_value = d;
    out.push_back(std::move(p));
  }
  return out;
}

py::object make_signature(const std::vector<Param>& params, py::object return_annotation) {
  py::module_ inspect = import("inspect");
  py::object P = inspect.attr("Parameter");
  py::object empty = P.attr("empty");
  // Indexed by p.kind, so the names must follow the order of Param::Kind.
  static const char* kinds[] = {"POSITIONAL_ONLY", "POSITIONAL_OR_KEYWORD", "VAR_POSITIONAL",
                                "KEYWORD_ONLY", "VAR_KEYWORD"};
  py::list plist;
  for (const Param& p : params) {
    py::dict kw;
    // An empty C++ object means no default, which inspect expresses with its own marker; None
    // would instead read as a real default.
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
  // forwarder passes no params, because it takes the defaults and annotations from the wrapped
  // callable itself.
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
  // None rather than an empty tuple or dict, as on a plain Python function without defaults.
  py::setattr(self, "__defaults__", defaults.empty() ? py::object(py::none()) : py::tuple(defaults));
  py::setattr(self, "__kwdefaults__", kwdefaults.empty() ? py::object(py::none()) : py::object(kwdefaults));
  py::setattr(self, "__annotations__", annotations);
}

[[noreturn]] void bind_error(const std::string& qualname, const std::string& what) {
  raise(PyExc_TypeError, qualname + "() " + what);
}

// 'a' / 'a' and 'b' / 'a', 'b', and 'c': the way Python lists missing names.
std::string name_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += "'" + names[i] + "'";
  }
  return out;
}

// Matches arguments to slots in Python's order: positional ones, then keywords, then defaults,
// then a report of what is missing. Nothing is written to the Call until all of this has
// succeeded, so a failed binding leaves it untouched.
void bind(const Method& m, PyObject* args, PyObject* kwargs, Call& c) {
  const Signature& s = *m.spec;
  const std::size_t n = s.slots.size();
  // Borrowed pointers, where null means not given yet. The args tuple, the kwargs dict and the
  // spec's defaults keep the objects alive until c.raw takes its own references.
  std::vector<PyObject*> values(n, nullptr);
  Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  py::list extra;
  py::dict extra_kw;

  for (Py_ssize_t i = 0; i < nargs; ++i) {
    PyObject* v = PyTuple_GET_ITEM(args, i);
    if (static_cast<std::size_t>(i) < s.n_positional) {
      values[i] = v;
    } else if (s.var_positional >= 0) {
      extra.append(py::handle(v));
    } else {
      std::size_t required = 0;
      for (std::size_t j = 0; j < s.n_positional; ++j) required += s.slots[j].default_value ? 0 : 1;
      // For a function with parameters a and b=1 called with three arguments, this gives "takes
      // from 1 to 2 positional arguments but 3 were given". A bound receiver is included in the
      // count, as in Python.
      std::string takes = required == s.n_positional
                              ? std::to_string(required) + " positional argument" + (required == 1 ? "" : "s")
                              : "from " + std::to_string(required) + " to " + std::to_string(s.n_positional) +
                                    " positional arguments";
      bind_error(m.qualname, "takes " + takes + " but " + std::to_string(nargs) +
                                 (nargs == 1 ? " was" : " were") + " given");
    }
  }

  if (kwargs) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    std::vector<std::string> posonly_given;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      int found = -1;
      bool posonly = false;
      for (std::size_t j = 0; j < n; ++j) {
        const auto& slot = s.slots[j];
        // A keyword that happens to be spelled like the *args or **kwargs parameter must not fill
        // that slot; it is treated as an unknown name.
        if (slot.kind == Param::VarPositional || slot.kind == Param::VarKeyword) continue;
        int eq = PyObject_RichCompareBool(slot.name.ptr(), key, Py_EQ);
        // A negative result means the comparison itself raised, and that Python error is passed
        // on.
        if (eq < 0) throw py::error_already_set();
        if (!eq) continue;
        // A positional-only name cannot be filled by keyword. With a **kwargs parameter the same
        // name is legal there, so the decision waits until after the search.
        if (slot.kind == Param::PositionalOnly) {
          posonly = true;
          break;
        }
        found = static_cast<int>(j);
        break;
      }
      std::string k = py::str(key).cast<std::string>();
      if (found >= 0) {
        // The slot was already filled by position, as in f(1, a=2) where a is the first parameter.
        if (values[found]) bind_error(m.qualname, "got multiple values for argument '" + k + "'");
        values[found] = value;
      } else if (s.var_keyword >= 0) {
        extra_kw[key] = value;
      } else if (posonly) {
        // Collected rather than raised at once, so that one message can list all such names.
        posonly_given.push_back(k);
      } else {
        bind_error(m.qualname, "got an unexpected keyword argument '" + k + "'");
      }
    }
    if (!posonly_given.empty()) {
      std::string names;
      for (std::size_t i = 0; i < posonly_given.size(); ++i) names += (i ? ", '" : "'") + posonly_given[i] + "'";
      bind_error(m.qualname, "got some positional-only arguments passed as keyword arguments: " + names);
    }
  }

  std::vector<std::string> missing_pos, missing_kw;
  for (std::size_t j = 0; j < n; ++j) {
    const auto& slot = s.slots[j];
    if (values[j] || slot.kind == Param::VarPositional || slot.kind == Param::VarKeyword) continue;
    if (slot.default_value) {
      // The default object itself is passed, not a copy, so a mutable default is shared between
      // calls just as in Python.
      values[j] = slot.default_value.ptr();
      continue;
    }
    (slot.kind == Param::KeywordOnly ? missing_kw : missing_pos).push_back(slot.name.cast<std::string>());
  }
  // Missing positional arguments are reported before keyword-only ones, so a call lacking both
  // sees only the first message.
  if (!missing_pos.empty())
    bind_error(m.qualname, "missing " + std::to_string(missing_pos.size()) + " required positional argument" +
                               (missing_pos.size() == 1 ? "" : "s") + ": " + name_list(missing_pos));
  if (!missing_kw.empty())
    bind_error(m.qualname, "missing " + std::to_string(missing_kw.size()) + " required keyword-only argument" +
                               (missing_kw.size() == 1 ? "" : "s") + ": " + name_list(missing_kw));

  // Filled in slot order, which the dict keeps: Call::self depends on the receiver being the first
  // entry. The *args slot gets a tuple and the **kwargs slot a dict, empty when nothing was left
  // over.
  for (std::size_t j = 0; j < n; ++j) {
    const auto& slot = s.slots[j];
    if (slot.kind == Param::VarPositional)
      c.raw[slot.name] = py::tuple(extra);
    else if (slot.kind == Param::VarKeyword)
      c.raw[slot.name] = extra_kw;
    else
      c.raw[slot.name] = py::handle(values[j]);
  }
  c.signature = m.spec;
}

py::object invoke(Method& m, py::args a, py::kwargs k) {
  // Held in a local so that it lives through the binding, the checks and the body, and is released
  // on a throw as well.
  const std::shared_ptr<void> pools = limit_library_pools();
  Call c;
  bind(m, a.ptr(), k.ptr(), c);
  if (!m.has_checks) {
    // Both names now refer to one dict, so a body that writes into args changes raw too.
    c.args = c.raw;
    return m.body(c);
  }
  // A real copy here, because converted floats go into args while raw keeps the caller's own
  // objects for inputs and the forwarding methods.
  c.args = py::reinterpret_steal<py::dict>(PyDict_Copy(c.raw.ptr()));
  // float conversions first, then the exact-type tests: the order in which
  // several wrong arguments are reported
  for (const auto& slot : m.spec->slots) {
    if (slot.type != Type::Float) continue;
    py::object v = c.raw[slot.name];
    if (slot.allow_none && v.is_none()) continue;
    // The body sees a true Python float: an argument of 3 is 3.0 in args and still 3 in raw.
    c.args[slot.name] = py::float_(named_float(v, slot.name.cast<std::string>().c_str()));
  }
  for (const auto& slot : m.spec->slots) {
    if (slot.type == Type::Any || slot.type == Type::Float) continue;
    check_type(c.raw[slot.name], slot.name.cast<std::string>().c_str(), slot.type, slot.allow_none);
  }
  // Ranges come last, so a wrong type is reported before a value out of bounds. A ranged slot of
  // type Any gets its integer test from check_count, which also admits numpy integers. The stored
  // argument is not replaced.
  for (const auto& slot : m.spec->slots) {
    if (!slot.ranged) continue;
    py::object v = c.raw[slot.name];
    if (slot.allow_none && v.is_none()) continue;
    check_count(v, slot.name.cast<std::string>(), slot.lo, slot.hi);
  }
  return m.body(c);
}

py::object new_method(Body body, std::shared_ptr<const Signature> spec, py::object signature,
                      const std::string& name) {
  ensure_types();
  auto m = std::make_shared<Method>();
  m->body = std::move(body);
  m->spec = std::move(spec);
  m->signature = std::move(signature);
  m->qualname = name;
  // One typed or ranged slot is enough to switch on the checking passes for the whole call.
  for (const auto& slot : m->spec->slots) m->has_checks = m->has_checks || slot.type != Type::Any || slot.ranged;
  py::object obj = py::cast(m);
  // Stored as an instance attribute because inspect.signature looks for __signature__ on the
  // object.
  py::setattr(obj, "__signature__", m->signature);
  return obj;
}

// Recognises the receiver by position and name together: only the first parameter counts, and only
// when it is called self or cls.
bool is_receiver(const Signature& s, std::size_t j) {
  if (j != 0 || s.slots.empty()) return false;
  std::string k = s.slots[0].name.cast<std::string>();
  return k == "self" || k == "cls";
}

}  // namespace

// ------------------------------------------------------------------ Param

Param& Param::def(py::object value) {
  default_value = std::move(value);
  // A default of None must also pass when given explicitly, so it makes the parameter nullable
  // without a separate call.
  if (default_value.is_none()) allow_none = true;
  return *this;
}
Param& Param::typed(Type t) {
  type = t;
  // Fills the annotation only when there is none, and annot overwrites it, so an explicit
  // annotation wins whichever of the two is called first.
  if (!annotation && t != Type::Any) annotation = import("builtins").attr(type_name(t));
  return *this;
}
Param& Param::annot(py::object a) { annotation = std::move(a); return *this; }
Param& Param::annot(const char* text) { annotation = py::str(text); return *this; }
Param& Param::kwonly() { kind = KeywordOnly; return *this; }
Param& Param::posonly() { kind = PositionalOnly; return *this; }
Param& Param::nullable() { allow_none = true; return *this; }
// Both ends are inclusive, and the test is made on each call by check_count.
Param& Param::range(long long low, long long high) {
  ranged = true;
  lo = low;
  hi = high;
  return *this;
}

// Looks up limits by parameter name. On a miss it returns false and leaves lo and hi as the caller
// set them.
bool count_limits(const std::string& name, long long& lo, long long& hi) {
  // bins and grid points become chart points and per-cell tallies; beyond
  // these a call would run for minutes or exhaust memory before any result
  struct Limit {
    const char* name;
    long long lo, hi;
  };
  static const Limit limits[] = {
      {"psi_bins", 1, 10000},        {"bins", 1, 10000},          {"grid_size", 1, 10000},
      {"grid_resolution", 2, 10000},
      {"n_components", 1, 10000},    {"sample_size", 1, 1LL << 40}, {"baseline_sample_size", 1, 1LL << 40},
      {"n_fourier", 1, 100000},      {"n_fourier2", 1, 100000},   {"n_forwards", 1, 10000},
      // each repeat, iteration or tree is a pass of the model (or a fit) over the
      // rows: past these a call runs for days or asks for terabytes
      {"n_particles", 1, 10000},     {"n_iter", 1, 100000},       {"n_repeats", 1, 1000},
      {"n_estimators", 1, 100000},   {"rf_n_estimators", 1, 100000}, {"n_clusters", 1, 10000},
      {"n_quantiles", 1, 1000000},   {"n_neighbors", 1, 10000},
  };
  for (const Limit& l : limits)
    if (name == l.name) {
      lo = l.lo;
      hi = l.hi;
      return true;
    }
  return false;
}

Param with_limits(Param p) {
  long long lo = 0, hi = 0;
  // The table wins over a range set earlier on the same parameter; a name not in the table keeps
  // what it had.
  if (count_limits(p.name, lo, hi)) p.range(lo, hi);
  return p;
}

namespace {

// An integer argument's value; `overflow` set when it lies past a long long.
// numpy integers count; a bool or a float is the typed TypeError.
long long integer_of(py::handle value, const std::string& name, int& overflow) {
  // bool is a subclass of int and would otherwise count as 0 or 1, so it has to be refused before
  // the conversion.
  if (PyBool_Check(value.ptr()) || PyFloat_Check(value.ptr())) raise_type(name.c_str(), "int", value);
  PyObject* index = PyNumber_Index(value.ptr());
  if (!index) {
    // Whatever the failed conversion raised is dropped in favour of the message that names the
    // argument.
    PyErr_Clear();
    raise_type(name.c_str(), "int", value);
  }
  py::object as_int = py::reinterpret_steal<py::object>(index);
  overflow = 0;
  // On overflow the result is -1, which can look like a valid position from the end, so callers
  // must test overflow as well as the value.
  return PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
}

}  // namespace

// Returns the value as a C++ integer when it lies from lo to hi, both included. A wrong type is a
// TypeError and a wrong size a ValueError.
long long check_count(py::handle value, const std::string& name, long long lo, long long hi) {
  std::string bounds = "Argument '" + name + "' must be an integer from " + std::to_string(lo) + " to " +
                       std::to_string(hi);
  int overflow = 0;
  const long long v = integer_of(value, name, overflow);
  if (overflow != 0 || v < lo || v > hi)
    raise(PyExc_ValueError, bounds + ", got " + py::repr(value).cast<std::string>() + ".");
  return v;
}

// Turns an accepted position into one counted from the start. With 10 rows and from_end set, -10
// to 9 are accepted and -1 becomes 9; without it only 0 to 9 pass.
long long check_position(py::handle value, const std::string& name, long long rows, bool from_end) {
  // Without rows no position is valid, and the message below would offer the senseless range from
  // 0 to -1.
  if (rows <= 0) raise(PyExc_ValueError, "Argument '" + name + "': the sample has no rows.");
  int overflow = 0;
  const long long v = integer_of(value, name, overflow);
  const long long lo = from_end ? -rows : 0;
  if (overflow != 0 || v < lo || v >= rows)
    raise(from_end ? PyExc_IndexError : PyExc_ValueError,
          "Argument '" + name + "' must be a row position from " + std::to_string(lo) + " to " +
              std::to_string(rows - 1) + (from_end ? " (a negative one counts from the end)" : "") +
              " of the split's " + std::to_string(rows) + " rows, got " + py::repr(value).cast<std::string>() + ".");
  return v < 0 ? v + rows : v;
}

py::object check_positions(py::handle positions, const std::string& name, long long rows) {
  py::module_ np = import("numpy");
  py::object a = np.attr("asarray")(positions);
  const std::string kind = py::str(a.attr("dtype").attr("kind")).cast<std::string>();
  // numpy makes an empty list a float64 array, so the dtype is tested only when there are values.
  // Booleans have kind b and are refused, so a mask is not mistaken for positions.
  if (py::len(a) > 0 && kind != "i" && kind != "u")
    raise(PyExc_TypeError, "Argument '" + name + "' must hold integer row positions, got values of type " +
                               py::str(a.attr("dtype")).cast<std::string>() + ".");
  py::object idx = a.attr("astype")("int64").attr("reshape")(-1);
  // Returned early because numpy's min and max raise on an empty array.
  if (py::len(idx) == 0) return idx;
  // The two extremes decide for the whole array. Negative positions are not counted from the end
  // here, unlike in check_position.
  const long long lo = idx.attr("min")().cast<long long>(), hi = idx.attr("max")().cast<long long>();
  if (lo < 0 || hi >= rows)
    raise(PyExc_ValueError, "Argument '" + name + "' must hold row positions from 0 to " + std::to_string(rows - 1) +
                                ", got " + std::to_string(lo < 0 ? lo : hi) + ".");
  return idx;
}

Param arg(std::string name) { return Param(std::move(name)); }
Param star(std::string name) { Param p(std::move(name)); p.kind = Param::VarPositional; return p; }
Param starstar(std::string name) { Param p(std::move(name)); p.kind = Param::VarKeyword; return p; }

// ------------------------------------------------------------------ Call

py::object Call::self() const {
  // The first bound entry is taken whatever its name, which is right only for functions whose
  // first parameter is the receiver.
  for (auto item : raw) return py::reinterpret_borrow<py::object>(item.second);
  throw py::type_error("call has no arguments");
}

// The arguments as the caller gave them, before float conversion, with defaults filled in and keys
// sorted by name. The receiver is dropped and the contents of **kwargs are merged in, while *args
// stays one tuple under its own name.
py::dict Call::inputs(std::initializer_list<const char*> exclude) const {
  std::vector<std::pair<std::string, py::object>> entries;
  const Signature& s = *signature;
  for (std::size_t j = 0; j < s.slots.size(); ++j) {
    const auto& slot = s.slots[j];
    std::string k = slot.name.cast<std::string>();
    bool skip = is_receiver(s, j);
    // Excluded names are matched against parameters only: naming the **kwargs parameter drops all
    // its contents, but a single key inside it is not filtered.
    for (const char* e : exclude) skip = skip || k == e;
    if (skip) continue;
    py::object v = raw[slot.name];
    if (slot.kind == Param::VarKeyword) {
      for (auto kv : py::reinterpret_borrow<py::dict>(v))
        entries.emplace_back(py::str(kv.first).cast<std::string>(), py::reinterpret_borrow<py::object>(kv.second));
    } else {
      entries.emplace_back(k, v);
    }
  }
  // Sorting before the dict is built makes its order independent of how parameters were declared
  // or keywords passed; the order is by bytes, so capitals precede small letters.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  py::dict out;
  for (auto& [k, v] : entries) out[py::str(k)] = v;
  return out;
}

// Reads args, so Float parameters arrive converted, unlike in inputs. The *args slot is left out
// because it cannot be passed on by keyword.
py::dict Call::kwargs() const {
  py::dict out;
  const Signature& s = *signature;
  for (std::size_t j = 0; j < s.slots.size(); ++j) {
    const auto& slot = s.slots[j];
    if (is_receiver(s, j) || slot.kind == Param::VarPositional) continue;
    py::object v = args[slot.name];
    if (slot.kind == Param::VarKeyword) {
      for (auto kv : py::reinterpret_borrow<py::dict>(v)) out[kv.first] = kv.second;
      continue;
    }
    out[slot.name] = v;
  }
  return out;
}

// Together with forward_kwargs this rebuilds the call from raw. Parameters that may go either way
// are sent by position, so each value appears in just one of the two results, and defaults are
// passed explicitly.
py::tuple Call::forward_args() const {
  py::list out;
  for (const auto& slot : signature->slots) {
    if (slot.kind == Param::PositionalOnly || slot.kind == Param::PositionalOrKeyword)
      out.append(raw[slot.name]);
    else if (slot.kind == Param::VarPositional)
      for (auto v : raw[slot.name]) out.append(v);
  }
  return py::tuple(out);
}

py::dict Call::forward_kwargs() const {
  py::dict out;
  for (const auto& slot : signature->slots) {
    if (slot.kind == Param::KeywordOnly)
      out[slot.name] = raw[slot.name];
    else if (slot.kind == Param::VarKeyword)
      for (auto kv : py::reinterpret_borrow<py::dict>(raw[slot.name])) out[kv.first] = kv.second;
  }
  return out;
}

// ------------------------------------------------------------------ functions

py::object function(const std::string& name, std::vector<Param> params, Body body, const char* doc,
                    py::object return_annotation) {
  py::object sig = make_signature(params, return_annotation);
  py::object obj = new_method(std::move(body), make_spec(params), sig, name);
  fill_attributes(obj, name, &params, doc);
  // Added after fill_attributes, which has just created the annotations dict from the parameters
  // alone.
  if (return_annotation) obj.attr("__annotations__")["return"] = return_annotation;
  return obj;
}

// Gives a function its final module and dotted name once its owner is known. Binding errors then
// read, for example, Model.fit() instead of fit().
void place(py::handle func, const std::string& module, const std::string& qualname) {
  py::setattr(func, "__module__", py::str(module));
  py::setattr(func, "__qualname__", py::str(qualname));
  try {
    // Other Python callables can be placed too; the cast fails for them and only the two
    // attributes set above apply.
    func.cast<Method&>().qualname = qualname;
  } catch (py::cast_error&) {
  }
}

// Wraps a callable so that it shows the same signature under other documentation. Arguments are
// bound here first, so binding errors come from this wrapper, and then passed on.
py::object forwarder(py::object func, py::object doc) {
  py::object sig;
  try {
    sig = import("inspect").attr("signature")(func);
  } catch (py::error_already_set& e) {
    // inspect raises these for callables without a readable signature, such as some builtins; they
    // get *args and **kwargs, which accepts any call.
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    sig = make_signature({star("args"), starstar("kwargs")}, py::object());
  }
  std::string name = py::str(py::getattr(func, "__name__", py::str("function")));
  py::object obj = new_method(
      [func](Call& c) { return func(*c.forward_args(), **c.forward_kwargs()); }, make_spec(params_of(sig)),
      sig, name);
  fill_attributes(obj, name, nullptr, nullptr);
  py::setattr(obj, "__doc__", doc);
  for (const char* a : {"__qualname__", "__module__", "__defaults__", "__kwdefaults__"})
    if (py::hasattr(func, a)) py::setattr(obj, a, func.attr(a));
  py::dict ann;
  py::object empty = import("inspect").attr("Parameter").attr("empty");
  for (auto item : sig.attr("parameters").attr("values")()) {
    py::object a = item.attr("annotation");
    // Annotations are read from the signature rather than from func, so they match what
    // __signature__ reports.
    if (!a.is(empty)) ann[item.attr("name")] = a;
  }
  py::object ra = sig.attr("return_annotation");
  if (!ra.is(import("inspect").attr("Signature").attr("empty"))) ann["return"] = ra;
  py::setattr(obj, "__annotations__", ann);
  // The conventional link that lets inspect.unwrap reach the wrapped callable.
  py::setattr(obj, "__wrapped__", func);
  // Must follow the copying of __qualname__ above, so that binding errors use the wrapped
  // callable's name.
  obj.cast<Method&>().qualname = py::str(obj.attr("__qualname__")).cast<std::string>();
  return obj;
}

py::object closure(py::object func, py::tuple captured) {
  // Captured values come before the call's own arguments, so func must take them as its first
  // parameters.
  return import("functools").attr("partial")(func, *captured);
}

// ------------------------------------------------------------------ misc

namespace {

bool g_chart_writer = false;

// Every chart the package draws reaches the charting package through import:
// the first time, hand it the compiled writer of the charts' JSON text
// (tarsic._toolkit's). Importing the charting package itself earlier would
// slow every start.
void hand_chart_writer(const char* name) {
  // Accepts the package's own name or one followed by a dot, so a longer name with the same
  // beginning does not match. Index 7 is readable because the first seven characters have already
  // matched; it is at worst the terminator.
  if (g_chart_writer || std::strncmp(name, "vistrel", 7) != 0 || (name[7] != '\0' && name[7] != '.')) return;
  // Set before the imports below, so that a nested call made while they run returns at once
  // instead of starting over.
  g_chart_writer = true;
  py::object writer = py::module_::import("tarsic._toolkit").attr("_chart_json_writer");
  py::module_::import("vistrel.render.utils").attr("set_json_writer")(writer);
}

}  // namespace

py::module_ import(const char* name) {
  hand_chart_writer(name);
  // sys.modules keeps the module alive; after the first import this is a dict hit
  return py::module_::import(name);
}

py::object lookup(const char* dotted) {
  // Splits at the last dot: builtins.open imports builtins and reads open from it. All that
  // precedes that dot must be an importable module, so an attribute of a class cannot be reached
  // this way.
  std::string path(dotted);
  auto dot = path.rfind('.');
  return import(path.substr(0, dot).c_str()).attr(path.substr(dot + 1).c_str());
}

void register_types(py::module_ m) {
  // pybind11 refuses to register the same C++ type twice, so repeated calls must stop here.
  if (g_registered) return;
  py::class_<Method, std::shared_ptr<Method>>(m, "Method", py::dynamic_attr(),
                                               "A callable with a C++ body and a Python signature.")
      .def("__call__", [](Method& self, py::args a, py::kwargs k) { return invoke(self, a, k); })
      .def(
          "__get__",
          [](py::object self, py::object instance, py::object) -> py::object {
            // Access through the class gives the callable itself, as with a plain function, so the
            // receiver must then be passed by hand.
            if (instance.is_none()) return self;
            // PyMethod_New returns a new reference, which is taken over without a further
            // increment. The bound method puts the instance first in the args tuple that bind
            // reads.
            return py::reinterpret_steal<py::object>(PyMethod_New(self.ptr(), instance.ptr()));
          },
          py::arg("instance"), py::arg("owner") = py::none())
      // the namespace annotations given as text resolve in (typing.get_type_hints)
      .def_property_readonly("__globals__",
                             [](py::object self) -> py::object {
                               // typing's names first, as annotations use them without importing
                               py::dict ns;
                               py::object typing = import("typing");
                               for (const char* t : {"Any", "Callable", "Dict", "List", "Optional", "Sequence",
                                                     "Tuple", "Union"})
                                 ns[t] = typing.attr(t);
                               py::object modules = import("sys").attr("modules");
                               py::object name = py::getattr(self, "__module__", py::none());
                               if (!name.is_none() && modules.contains(name))
                                 ns.attr("update")(modules[name].attr("__dict__"));
                               return py::object(ns);
                             })
      .def("__repr__", [](py::object self) {
        return "<function " + py::str(self.attr("__qualname__")).cast<std::string>() + ">";
      });
  // one translation of the core's errors for every module
  py::register_exception_translator([](std::exception_ptr p) {
    // There is no catch-all: an exception of another type leaves this function, and pybind11 then
    // offers it to the translators registered earlier.
    try {
      if (p) std::rethrow_exception(p);
    } catch (const core::KeyError& e) {
      PyErr_SetString(PyExc_KeyError, e.what());
    } catch (const core::TypeError& e) {
      PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const core::ValueError& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    }
  });
  // Set last, so a registration that throws part way is not taken as done.
  g_registered = true;
}

}  // namespace tarsic::tk
