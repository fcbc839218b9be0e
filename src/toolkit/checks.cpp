// Argument checks: one type test, one message, one float conversion.
#include "tarsic_tk/toolkit.hpp"
#include "tarsic_tk/names.hpp"

#include <algorithm>
#include <cstdio>

namespace tarsic::tk {

namespace {

// Null for Any means there is no single type to compare with; check_type returns early for Any,
// since no object's type pointer is ever null.
PyTypeObject* exact_type(Type t) {
  switch (t) {
    case Type::Str: return &PyUnicode_Type;
    case Type::Int: return &PyLong_Type;
    case Type::Tuple: return &PyTuple_Type;
    case Type::List: return &PyList_Type;
    case Type::Dict: return &PyDict_Type;
    case Type::Float: return &PyFloat_Type;
    case Type::Any: return nullptr;
  }
  return nullptr;
}

}  // namespace

const char* type_name(Type t) {
  switch (t) {
    case Type::Str: return "str";
    case Type::Int: return "int";
    case Type::Tuple: return "tuple";
    case Type::List: return "list";
    case Type::Dict: return "dict";
    case Type::Float: return "float";
    case Type::Any: return "object";
  }
  return "object";
}

void raise(py::handle exc_type, const std::string& message) {
  PyErr_SetString(exc_type.ptr(), message.c_str());
  throw py::error_already_set();
}

void raise_type(const char* name, const std::string& expected, py::handle value) {
  // The %.200s limits cut each inserted text at 200 bytes, so at most 600 bytes plus the fixed
  // words fit into 700 and the closing parenthesis is kept.
  char buf[700];
  std::snprintf(buf, sizeof buf, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                name, expected.c_str(), Py_TYPE(value.ptr())->tp_name);
  raise(PyExc_TypeError, buf);
}

// Returns the index of the match in accepted, so callers can switch on a position instead of
// comparing strings again. The comparison is exact, case included. A value that is not a string
// goes straight to the ValueError, as does a string that matches nothing.
std::size_t check_option(py::handle value, const std::string& name, const std::vector<std::string>& accepted,
                         const std::string& lead) {
  if (PyUnicode_Check(value.ptr())) {
    const std::string s = py::str(value).cast<std::string>();
    for (std::size_t k = 0; k < accepted.size(); ++k)
      if (s == accepted[k]) return k;
  }
  std::string list;
  // The separator depends on whether the list is still empty: with a and b accepted, the text
  // becomes 'a', 'b'.
  for (const std::string& a : accepted) list += (list.empty() ? "'" : ", '") + a + "'";
  raise(PyExc_ValueError, lead + (lead.empty() ? "" : " ") + "Argument '" + name + "' must be one of " + list +
                              ", got " + py::repr(value).cast<std::string>() + ".");
}

// A float conversion that fails names its argument with the one typed message.
double named_float(py::handle value, const char* name) {
  double d = PyFloat_AsDouble(value.ptr());
  // -1.0 is both the failure code and a legitimate result, so only a pending Python error tells
  // the two apart.
  if (d == -1.0 && PyErr_Occurred()) {
    // Only a TypeError is reworded. Other failures, such as the OverflowError for an int too large
    // for a double, reach the caller as they are.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    raise_type(name, "float", value);
  }
  return d;
}

void check_type(py::handle value, const char* name, Type t, bool allow_none) {
  if (t == Type::Any) return;
  if (allow_none && value.is_none()) return;
  // Float tests by converting, so an int such as 3 or an object with __float__ passes; the
  // converted number is dropped here.
  if (t == Type::Float) {
    named_float(value, name);
    return;
  }
  // The type pointers must be identical, so subclasses are refused: True is not accepted for Int,
  // nor an OrderedDict for Dict.
  if (Py_TYPE(value.ptr()) != exact_type(t)) raise_type(name, type_name(t), value);
}

void check_type(py::handle value, const char* name, py::handle expected, bool allow_none) {
  if (allow_none && value.is_none()) return;
  // The same exact test against a class known only at run time; an instance of a subclass fails
  // it.
  if (reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())) != expected.ptr())
    raise_type(name, py::str(expected.attr("__name__")).cast<std::string>(), value);
}

// Unlike named_float, this lets Python's own error through unchanged, so the message does not say
// which argument was at fault.
double to_float(py::handle value) {
  double d = PyFloat_AsDouble(value.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return d;
}

}  // namespace tarsic::tk

namespace tarsic::tk {

std::string names_text(py::handle names, std::size_t shown) {
  py::list all(py::reinterpret_borrow<py::object>(names));
  std::string known;
  // Clamped first, so the loop cannot run past the end. With 30 names and shown at 20, the text
  // holds 20 reprs and then ", ... (30 in all)".
  shown = std::min<std::size_t>(all.size(), shown);
  for (std::size_t i = 0; i < shown; ++i) known += (i ? ", " : "") + py::repr(all[i]).cast<std::string>();
  if (all.size() > shown) known += ", ... (" + std::to_string(all.size()) + " in all)";
  return known.empty() ? std::string("none") : known;
}

py::ssize_t feature_position(py::handle names, py::handle name, const std::string& argument) {
  py::list all(py::reinterpret_borrow<py::object>(names));
  // Compares with Python's ==, so a name need not be a string, and with duplicate names the first
  // position wins.
  for (std::size_t i = 0; i < all.size(); ++i)
    if (py::object(all[i]).equal(py::reinterpret_borrow<py::object>(name))) return static_cast<py::ssize_t>(i);
  raise(PyExc_ValueError, "Argument '" + argument + "': feature " + py::repr(name).cast<std::string>() +
                              " is not a feature of the dataset; its features are " + names_text(all) + ".");
}

}  // namespace tarsic::tk
