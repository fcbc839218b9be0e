// Small helpers every part imports: borrowed documentation, hashable request
// parameters, time stamps, JSON encoding of numpy and pandas values, and the
// typed-argument check for callers outside the toolkit.
#include <tarsic_tk/toolkit.hpp>

namespace py = pybind11;
namespace tk = tarsic::tk;

namespace {

// Borrowed: the module holds both classes for the interpreter's lifetime, so
// no C++ global outlives them and releases them after the interpreter is gone.
py::handle g_hashable_list, g_hashable_dict;

// Works depth first, so inner containers are frozen before the one that holds them. The
// HashableList test has to come first: the class derives from tuple, and the tuple branch would
// turn it into a plain tuple. For example {"a": [1, (2, [3])]} becomes a HashableDict whose "a" is
// HashableList([1, (2, HashableList([3]))]).
py::object hash_value(py::handle v) {
  if (py::isinstance(v, g_hashable_list)) {
    py::list items;
    for (auto x : v) items.append(hash_value(x));
    return g_hashable_list(items);
  }
  // Also matches a HashableDict, which is then rebuilt. Keys need no conversion, since a
  // dictionary key is hashable already.
  if (py::isinstance<py::dict>(v)) {
    py::dict items;
    for (auto kv : py::reinterpret_borrow<py::dict>(v)) items[kv.first] = hash_value(kv.second);
    return g_hashable_dict(items);
  }
  if (py::isinstance<py::list>(v)) {
    py::list items;
    for (auto x : v) items.append(hash_value(x));
    return g_hashable_list(items);
  }
  // Matches tuple subclasses too, so a named tuple comes back as a plain tuple.
  if (py::isinstance<py::tuple>(v)) {
    py::list items;
    for (auto x : v) items.append(hash_value(x));
    return py::tuple(items);
  }
  // Other values are handed back as the same object. A set therefore stays unhashable, and the
  // error appears only when the result is hashed.
  return py::reinterpret_borrow<py::object>(v);
}

// The reverse walk of hash_value. HashableList is tested ahead of tuple because only the class
// tells a former list from a real tuple. Containers are new at each level, while the leaves are
// shared with the input.
py::object unhash_value(py::handle v) {
  if (py::isinstance(v, g_hashable_list)) {
    py::list items;
    for (auto x : v) items.append(unhash_value(x));
    return std::move(items);
  }
  if (py::isinstance<py::dict>(v)) {
    py::dict items;
    for (auto kv : py::reinterpret_borrow<py::dict>(v)) items[kv.first] = unhash_value(kv.second);
    return std::move(items);
  }
  if (py::isinstance<py::list>(v)) {
    py::list items;
    for (auto x : v) items.append(unhash_value(x));
    return std::move(items);
  }
  if (py::isinstance<py::tuple>(v)) {
    py::list items;
    for (auto x : v) items.append(unhash_value(x));
    return py::tuple(items);
  }
  return py::reinterpret_borrow<py::object>(v);
}

tk::Body refuse_change = [](tk::Call&) -> py::object {
  throw py::type_error("HashableDict is immutable");
};

}  // namespace

PYBIND11_MODULE(helper, m) {
  m.doc() = "Helpers shared across tarsic.";
  using tk::arg;
  const std::string mod = "tarsic.utils.helper";
  // The captures by reference hold because add is called only while this init function runs; a
  // function body kept for later must not capture it.
  auto add = [&](const char* name, py::object f) {
    tk::place(f, mod, name);
    m.attr(name) = f;
  };

  // ---- borrowed documentation
  py::object decorate = tk::function(
      "add_docs", {arg("text"), arg("func")},
      [](tk::Call& c) { return tk::forwarder(c["func"], c["text"]); });
  // The outer call only fixes the text; the inner function then receives func and reads both.
  // decorate is captured by value because the lambda outlives this init function.
  add("add_docs",
      tk::function("add_docs", {arg("text")},
                   [decorate](tk::Call& c) { return tk::closure(decorate, py::make_tuple(c["text"])); },
                   "Return a decorator that gives a function the documentation `text`.\n\n"
                   "The decorated function keeps its signature and annotations."));

  // ---- hashable stand-ins for request parameters
  {
    // Hash and equality come from tuple, so each item must itself be hashable, which hash_value
    // arranges. A HashableList equals a plain tuple of the same items and hashes alike.
    tk::Class c(m, "HashableList", py::make_tuple(tk::lookup("builtins.tuple")));
    c.doc("A list frozen into a tuple, so it can be hashed.");
    c.def("__repr__", {}, [](tk::Call& call) {
      // Going through a list gives the square brackets, as in HashableList([1, 2]), and keeps repr
      // from calling this method again on self.
      return py::object(py::str("HashableList(" + py::repr(py::list(call.self())).cast<std::string>() + ")"));
    });
    // Giving up the reference without dropping it keeps the class alive behind the bare handle.
    // hash_value and unhash_value need both handles set before their first call.
    g_hashable_list = c.finish().release();
  }
  {
    tk::Class c(m, "HashableDict", py::make_tuple(tk::lookup("builtins.dict")));
    c.doc("A dictionary that cannot change and can therefore be hashed.");
    // dict switches hashing off, so the subclass must define it. The values are hashed along with
    // the keys: a HashableDict built directly around a plain list raises TypeError here.
    c.def("__hash__", {}, [](tk::Call& call) {
      // equal dicts are equal whatever their key order: so must their hashes be
      py::object items = py::frozenset(call.self().attr("items")());
      return py::object(py::int_(py::hash(items)));
    });
    // By default pickle and copy refill a dict subclass item by item through __setitem__, which
    // this class refuses. Rebuilding by a constructor call with all the items avoids that.
    c.def("__reduce__", {}, [](tk::Call& call) {
      py::object self = call.self();
      // PyDict_Copy gives a plain dict and a new reference, hence the steal. Passing self instead
      // would lead pickle back into __reduce__ without end.
      py::object plain = py::reinterpret_steal<py::object>(PyDict_Copy(self.ptr()));
      return py::object(py::make_tuple(py::type::of(self), py::make_tuple(plain)));
    });
    // The open signature takes whatever arguments a caller passes, so the call reaches
    // refuse_change and its message.
    for (const char* name : {"__setitem__", "__delitem__", "update", "pop", "popitem", "clear", "setdefault"})
      c.def(name, {tk::star("args"), tk::starstar("kwargs")}, refuse_change);
    g_hashable_dict = c.finish().release();
  }
  add("hash_list_dict",
      tk::function("hash_list_dict", {arg("value")}, [](tk::Call& c) { return hash_value(c["value"]); },
                   "A hashable stand-in for a request parameter: lists become HashableList,\n"
                   "dictionaries HashableDict, tuples tuples of hashed items; the argument is not\n"
                   "changed."));
  add("unhash_list_dict",
      tk::function("unhash_list_dict", {arg("value")}, [](tk::Call& c) { return unhash_value(c["value"]); },
                   "Fresh mutable objects from the result of hash_list_dict."));

  // ---- time stamps
  add("convert_timestamp_to_datetime",
      tk::function("convert_timestamp_to_datetime", {arg("ms")},
                   [](tk::Call& c) -> py::object {
                     if (c.none("ms")) return py::none();
                     // The fraction survives the division but the format drops it: 1500 ms is 1.5
                     // s and prints as second 01.
                     double seconds = tk::to_float(c["ms"]) / 1000.0;
                     // With no time zone given, fromtimestamp uses the machine's local zone, so
                     // the same input can read differently on two hosts.
                     return tk::lookup("datetime.datetime")
                         .attr("fromtimestamp")(seconds)
                         .attr("strftime")("%Y-%m-%d %H:%M:%S");
                   },
                   "Milliseconds since the epoch as local time text '%Y-%m-%d %H:%M:%S'."));

  // ---- JSON encoding
  {
    tk::Class c(m, "NumpyEncoder", py::make_tuple(tk::lookup("json.JSONEncoder")));
    c.doc("A JSON encoder that also writes numpy, pandas and datetime values.");
    tk::ClassRef ref = c.ref();
    // json calls this only for values it cannot write itself, and encodes the result in turn, so
    // numpy values nested in a returned list or dictionary come back here. A numpy float64 is a
    // Python float and does not arrive.
    c.def("default", {arg("o")}, [ref](tk::Call& call) -> py::object {
      py::object o = call["o"];
      py::module_ np = tk::import("numpy");
      if (py::isinstance(o, np.attr("integer"))) return py::int_(o);
      if (py::isinstance(o, np.attr("floating"))) return py::float_(o);
      if (py::isinstance(o, np.attr("bool_"))) return py::bool_(py::bool_(o));
      if (py::isinstance(o, np.attr("ndarray"))) return o.attr("tolist")();
      // Imported only after the numpy tests fail, so plain numpy values do not load pandas.
      py::module_ pd = tk::import("pandas");
      if (py::isinstance(o, pd.attr("DataFrame"))) return o.attr("to_dict")();
      if (py::isinstance(o, pd.attr("Series"))) return o.attr("tolist")();
      py::module_ dt = tk::import("datetime");
      if (py::isinstance(o, dt.attr("datetime")) || py::isinstance(o, dt.attr("date")))
        return o.attr("isoformat")();
      // The list follows the set's iteration order, which is not sorted.
      if (py::isinstance<py::set>(o) || py::isinstance<py::frozenset>(o)) return py::list(o);
      // Catches other array-like objects, such as a pandas Index. Classes are excluded because
      // their tolist is unbound and would lack an instance.
      if (py::hasattr(o, "tolist") && !py::isinstance<py::type>(o)) return o.attr("tolist")();
      // The base method raises the usual TypeError for a value that cannot be encoded.
      return tk::super(ref, call.self(), "default")(o);
    });
    c.finish();
  }

  // ---- typed arguments
  add("check_type",
      tk::function("check_type", {arg("value"), arg("name"), arg("expected"), arg("allow_none", false)},
                   [](tk::Call& c) -> py::object {
                     py::object v = c["value"], expected = c["expected"];
                     std::string name = py::str(c["name"]);
                     bool allow_none = py::bool_(c["allow_none"]);
                     // An identity test: only the builtin float itself takes the converting path.
                     // Callers must use the returned value there, since it is a Python float and
                     // not necessarily the argument.
                     if (expected.is(tk::lookup("builtins.float"))) {
                       // the one typed check names the argument where the conversion fails
                       tk::check_type(v, name.c_str(), tk::Type::Float, allow_none);
                       // A None that passed the check is returned as it is, before the conversion.
                       if (v.is_none()) return v;
                       return py::float_(tk::to_float(v));
                     }
                     tk::check_type(v, name.c_str(), expected, allow_none);
                     return v;
                   },
                   "Refuse a value whose type is not exactly `expected` with the TypeError\n"
                   "\"Argument '<name>' has incorrect type (expected ..., got ...)\"; None passes\n"
                   "when allow_none. A float is converted instead. Returns the value."));
}
