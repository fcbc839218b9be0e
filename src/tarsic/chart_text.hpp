// The JSON text of chart options as the charting package writes it into a
// page (json.dumps without ASCII escapes, numpy values through its `plain`,
// NaN as null, then <, >, & and the line separators escaped for a <script>),
// written in one pass: the points' numbers are formatted by the core instead
// of one Python repr each.
#pragma once

#include <tarsic_tk/toolkit.hpp>

#include <cstdint>
#include <cstring>
#include <string>

#include "core/json_text.hpp"

namespace tarsic::chart_text {

namespace py = pybind11;

// Raised for what the json module is left to write (keys that are no text,
// texts that are no valid UTF-8, nesting too deep to be a chart).
[[noreturn]] inline void leave_to_json(const char* why) { throw py::value_error(why); }

class Writer {
 public:
  explicit Writer(py::handle plain) : plain_(plain) {}

  void value(PyObject* o, int depth) {
    if (depth > kDeepest) leave_to_json("nested too deep");
    if (o == Py_None) {
      out += "null";
    } else if (o == Py_True) {
      out += "true";
    } else if (o == Py_False) {
      out += "false";
    } else if (PyFloat_Check(o)) {
      core::append_float(out, PyFloat_AS_DOUBLE(o));
    } else if (PyLong_Check(o)) {
      integer(o);
    } else if (PyUnicode_Check(o)) {
      text(o);
    } else if (PyDict_Check(o)) {
      mapping(o, depth);
    } else if (PyList_Check(o) || PyTuple_Check(o)) {
      sequence(o, depth);
    } else if (py::isinstance<py::array>(o) && array(py::reinterpret_borrow<py::array>(o))) {
    } else {
      // what plain makes of it, as json's default would
      py::object made = plain_(py::handle(o));
      value(made.ptr(), depth + 1);
    }
  }

  std::string out;

 private:
  static constexpr int kDeepest = 200;

  void integer(PyObject* o) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow == 0 && !(v == -1 && PyErr_Occurred())) {
      core::append_int(out, v);
      return;
    }
    PyErr_Clear();
    py::object t = py::reinterpret_steal<py::object>(PyLong_Type.tp_repr(o));
    if (!t) throw py::error_already_set();
    out += t.cast<std::string>();
  }

  void text(PyObject* o) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (s == nullptr) {
      PyErr_Clear();
      leave_to_json("text that is no valid UTF-8");
    }
    static const char* const kHex = "0123456789abcdef";
    out += '"';
    for (Py_ssize_t i = 0; i < n; ++i) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        // a page's parser must not read these inside a <script> as markup
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else if (c == 0xE2 && i + 2 < n && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                     (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
            // U+2028 and U+2029 end a line in older script parsers
            out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    out += '"';
  }

  void mapping(PyObject* o, int depth) {
    out += '{';
    PyObject *key, *item;
    Py_ssize_t pos = 0;
    bool first = true;
    while (PyDict_Next(o, &pos, &key, &item)) {
      if (!PyUnicode_Check(key)) leave_to_json("a key that is no text");
      if (!first) out += ", ";
      first = false;
      text(key);
      out += ": ";
      // the dict may hold the only reference while the item is written
      py::object keep = py::reinterpret_borrow<py::object>(item);
      value(item, depth + 1);
    }
    out += '}';
  }

  void sequence(PyObject* o, int depth) {
    py::object keep = py::reinterpret_borrow<py::object>(o);
    const bool list = PyList_Check(o);
    out += '[';
    for (Py_ssize_t i = 0; i < (list ? PyList_GET_SIZE(o) : PyTuple_GET_SIZE(o)); ++i) {
      if (i) out += ", ";
      PyObject* item = list ? PyList_GET_ITEM(o, i) : PyTuple_GET_ITEM(o, i);
      py::object hold = py::reinterpret_borrow<py::object>(item);
      value(item, depth + 1);
    }
    out += ']';
  }

  // Float arrays straight from their buffer, integer and boolean ones by
  // value; false for what plain converts (objects, texts, 0-d arrays).
  bool array(py::array a) {
    const char kind = a.dtype().kind();
    if (a.ndim() == 0) return false;
    if (kind == 'f' && a.itemsize() <= 8) {
      py::array_t<double> d = py::array_t<double>::ensure(a);  // float32 widened as plain widens it
      if (!d) throw py::error_already_set();
      floats(reinterpret_cast<const char*>(d.data()), d, 0);
      return true;
    }
    if (kind == 'b' || kind == 'i' || (kind == 'u' && a.itemsize() < 8)) {
      py::object as = py::reinterpret_borrow<py::object>(a).attr("tolist")();
      value(as.ptr(), 0);
      return true;
    }
    return false;
  }

  void floats(const char* base, const py::array_t<double>& d, py::ssize_t axis) {
    const py::ssize_t n = d.shape(axis), step = d.strides(axis);
    if (axis + 1 == d.ndim() && step % static_cast<py::ssize_t>(sizeof(double)) == 0) {
      core::append_floats(out, reinterpret_cast<const double*>(base), static_cast<std::size_t>(n),
                          step / static_cast<py::ssize_t>(sizeof(double)), ", ");
      return;
    }
    out += '[';
    for (py::ssize_t i = 0; i < n; ++i) {
      if (i) out += ", ";
      if (axis + 1 == d.ndim()) {
        double v;
        std::memcpy(&v, base + i * step, sizeof v);
        core::append_float(out, v);
      } else {
        floats(base + i * step, d, axis + 1);
      }
    }
    out += ']';
  }

  py::handle plain_;
};

// The text of `value`; `plain` is the charting package's converter of what
// JSON has no type for.
inline py::object script_text(py::handle value, py::handle plain) {
  Writer w(plain);
  w.value(value.ptr(), 0);
  py::object s = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeUTF8(w.out.data(), static_cast<Py_ssize_t>(w.out.size()), "strict"));
  if (!s) throw py::error_already_set();
  return s;
}

}  // namespace tarsic::chart_text
