// Columns of a split (an object array, or any 2-D array) converted once
// into what the numeric core reads: doubles for a numerical column, integer
// codes (-1 for a missing value) for any other. Object columns are read
// element by element in C++: one pass, no intermediate Python objects.
#pragma once

#include <tarsic_tk/columns.hpp>
#include <tarsic_tk/toolkit.hpp>

#include "core/hash_mix.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tarsic::data {

namespace py = pybind11;

// A 1-D column of `data`: the array itself when one-dimensional, column j otherwise.
inline py::object column_of(const py::array& data, py::ssize_t j) {
  if (data.ndim() == 1) return data;
  return data[py::make_tuple(py::slice(py::none(), py::none(), py::none()), j)];
}

// The cells of an object column, read in place.
struct Cells {
  py::array keep;
  PyObject* const* base = nullptr;
  py::ssize_t stride = 1;  // in cells
  py::ssize_t size = 0;
  PyObject* operator[](py::ssize_t i) const { return base[i * stride]; }
};

inline bool is_object(const py::array& a) { return a.dtype().kind() == 'O'; }

inline Cells cells(py::handle column) {
  Cells c;
  c.keep = tk::import("numpy").attr("asarray")(column, "object");
  if (c.keep.ndim() != 1) c.keep = c.keep.attr("reshape")(-1);
  c.base = static_cast<PyObject* const*>(c.keep.data());
  c.stride = c.keep.strides(0) / static_cast<py::ssize_t>(sizeof(PyObject*));
  c.size = c.keep.shape(0);
  return c;
}

// What pandas counts as missing in an object column: None, a float NaN, pd.NA, pd.NaT.
inline bool missing_cell(PyObject* o) {
  static PyObject* na = tk::lookup("pandas.NA").release().ptr();
  static PyObject* nat = tk::lookup("pandas.NaT").release().ptr();
  if (o == Py_None || o == na || o == nat) return true;
  return PyFloat_Check(o) && std::isnan(PyFloat_AS_DOUBLE(o));
}

// Category codes in order of first appearance, values compared as Python
// compares them (1, 1.0 and True are one category, as in pandas).
class Factorizer {
 public:
  explicit Factorizer(std::size_t expected) {
    std::size_t size = 64;
    while (size < 2 * expected && size < (std::size_t{1} << 30)) size <<= 1;
    slots_.assign(size, Slot{});
  }

  std::int64_t code(PyObject* o) {
    const Py_hash_t h = PyObject_Hash(o);
    if (h == -1) throw py::error_already_set();
    std::size_t at = static_cast<std::size_t>(h) & (slots_.size() - 1);
    for (;;) {
      Slot& s = slots_[at];
      if (!s.key) {
        s = {o, h, static_cast<std::int64_t>(uniques_.size())};
        uniques_.append(py::reinterpret_borrow<py::object>(o));
        if (2 * static_cast<std::size_t>(py::len(uniques_)) > slots_.size()) grow();
        return s.code;
      }
      if (s.hash == h) {
        if (s.key == o) return s.code;
        const int eq = PyObject_RichCompareBool(s.key, o, Py_EQ);
        if (eq < 0) throw py::error_already_set();
        if (eq) return s.code;
      }
      at = (at + 1) & (slots_.size() - 1);
    }
  }

  py::list uniques() const { return uniques_; }

 private:
  struct Slot {
    PyObject* key = nullptr;  // borrowed: uniques_ holds the reference
    Py_hash_t hash = 0;
    std::int64_t code = -1;
  };

  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& s : old) {
      if (!s.key) continue;
      std::size_t at = static_cast<std::size_t>(s.hash) & (slots_.size() - 1);
      while (slots_[at].key) at = (at + 1) & (slots_.size() - 1);
      slots_[at] = s;
    }
  }

  std::vector<Slot> slots_;
  py::list uniques_;
};

// One column as codes.
struct Coded {
  std::vector<std::int64_t> codes;
  py::list uniques;  // category of each code, as Python values
  std::size_t size() const { return codes.size(); }
  const std::int64_t* data() const { return codes.data(); }
};

inline Coded coded(py::handle values) {
  py::array arr = tk::import("numpy").attr("asarray")(values);
  Coded c;
  if (!is_object(arr)) {
    // a typed column: pandas' factorize is already one hashing pass
    py::tuple fu = tk::lookup("pandas.factorize")(arr.attr("reshape")(-1));
    auto codes = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(fu[0]);
    c.codes.assign(codes.data(), codes.data() + codes.size());
    c.uniques = fu[1].attr("tolist")();
    return c;
  }
  Cells cs = cells(arr);
  Factorizer f(1024);
  c.codes.resize(static_cast<std::size_t>(cs.size));
  for (py::ssize_t i = 0; i < cs.size; ++i) {
    PyObject* o = cs[i];
    c.codes[static_cast<std::size_t>(i)] = missing_cell(o) ? -1 : f.code(o);
  }
  c.uniques = f.uniques();
  return c;
}

// A numerical column as doubles: zero-copy for a float64 column; an object
// column is read cell by cell (None and pd.NA become NaN), and a cell that
// is no number falls back to numpy's float conversion of the whole column.
inline tk::Column numbers(const py::array& data, py::ssize_t j) {
  py::object col = column_of(data, j);
  py::array arr = tk::import("numpy").attr("asarray")(col);
  if (!is_object(arr)) return data.ndim() == 2 ? tk::column(data, j) : tk::vector(arr);
  Cells cs = cells(arr);
  py::array_t<double> out(cs.size);
  double* v = out.mutable_data();
  for (py::ssize_t i = 0; i < cs.size; ++i) {
    PyObject* o = cs[i];
    if (PyFloat_Check(o)) {
      v[i] = PyFloat_AS_DOUBLE(o);
    } else if (missing_cell(o)) {
      v[i] = std::numeric_limits<double>::quiet_NaN();
    } else {
      v[i] = PyFloat_AsDouble(o);
      if (v[i] == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return tk::vector(arr.attr("astype")("float64"));
      }
    }
  }
  tk::Column c;
  c.data = out.data();
  c.size = cs.size;
  c.stride = 1;
  c.keep = std::move(out);
  return c;
}

// Reads a numerical object column into `out` touching only plain floats and
// None: no Python call, so workers may do it without the interpreter lock
// while the caller keeps the column's array alive and unshared. Returns
// false at the first other cell, which the full conversion must handle.
inline bool plain_numbers(const Cells& cs, std::vector<double>& out) {
  out.resize(static_cast<std::size_t>(cs.size));
  for (py::ssize_t i = 0; i < cs.size; ++i) {
    PyObject* o = cs[i];
    if (Py_TYPE(o) == &PyFloat_Type)
      out[static_cast<std::size_t>(i)] = PyFloat_AS_DOUBLE(o);
    else if (o == Py_None)
      out[static_cast<std::size_t>(i)] = std::numeric_limits<double>::quiet_NaN();
    else
      return false;
  }
  return true;
}

// Category codes of an object column read without the interpreter lock:
// possible when every cell is None, an exact float or an exact str whose
// hash Python has already computed (a category's text is hashed once, so
// repeated texts always are). Cells are only read, never hashed, compared
// or converted through Python, so workers may run it while the caller keeps
// the column's array alive and unshared; `ok` false sends the column to the
// full conversion. Codes follow first appearance; floats compare by value
// (-0.0 equal to 0.0), a NaN float is missing.
struct PlainCodes {
  bool ok = false;
  std::vector<std::int64_t> codes;
  std::vector<PyObject*> firsts;   // first cell of each code
  std::vector<char> is_number;     // by code: a float, or an ASCII text reading wholly as a number
  std::vector<double> number;      // by code
};

namespace detail {

inline bool same_text(PyObject* a, PyObject* b) {
  if (a == b) return true;
  const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
  if (n != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
  return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<std::size_t>(n) * PyUnicode_KIND(a)) == 0;
}

inline bool ascii_number(PyObject* o, double& v) {
  if (!PyUnicode_IS_ASCII(o)) return false;
  const char* text = static_cast<const char*>(PyUnicode_DATA(o));
  char* end = nullptr;
  v = std::strtod(text, &end);
  return end != text && *end == '\0' && !std::isnan(v);
}

}  // namespace detail

inline PlainCodes plain_codes(const Cells& cs) {
  PlainCodes out;
  const std::size_t n = static_cast<std::size_t>(cs.size);
  out.codes.resize(n);
  struct Slot {
    std::uint64_t hash = 0;
    std::int64_t code = -1;
  };
  std::vector<Slot> slots(1024);
  std::size_t used = 0;
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* o = cs[static_cast<py::ssize_t>(i)];
    std::uint64_t h;
    bool text;
    double value = 0.0;
    if (o == Py_None) {
      out.codes[i] = -1;
      continue;
    }
    if (Py_TYPE(o) == &PyFloat_Type) {
      value = PyFloat_AS_DOUBLE(o);
      if (std::isnan(value)) {
        out.codes[i] = -1;
        continue;
      }
      if (value == 0.0) value = 0.0;
      std::uint64_t bits;
      std::memcpy(&bits, &value, sizeof bits);
      h = core::mix64(bits) | 1;  // odd: a float
      text = false;
    } else if (Py_TYPE(o) == &PyUnicode_Type && PyUnicode_IS_READY(o) &&
               reinterpret_cast<PyASCIIObject*>(o)->hash != -1) {
      h = core::mix64(static_cast<std::uint64_t>(reinterpret_cast<PyASCIIObject*>(o)->hash)) & ~std::uint64_t{1};
      text = true;
    } else {
      return out;  // ok stays false
    }
    std::size_t at = h & (slots.size() - 1);
    for (;;) {
      Slot& s = slots[at];
      if (s.code < 0) {
        s = {h, static_cast<std::int64_t>(out.firsts.size())};
        out.firsts.push_back(o);
        double x = value;
        out.is_number.push_back(text ? detail::ascii_number(o, x) : 1);
        out.number.push_back(x);
        if (2 * ++used > slots.size()) {
          std::vector<Slot> bigger(slots.size() * 2);
          for (const Slot& t : slots)
            if (t.code >= 0) {
              std::size_t k = t.hash & (bigger.size() - 1);
              while (bigger[k].code >= 0) k = (k + 1) & (bigger.size() - 1);
              bigger[k] = t;
            }
          slots.swap(bigger);
        }
        out.codes[i] = static_cast<std::int64_t>(out.firsts.size()) - 1;
        break;
      }
      if (s.hash == h) {
        PyObject* first = out.firsts[static_cast<std::size_t>(s.code)];
        if (text ? detail::same_text(first, o) : PyFloat_AS_DOUBLE(first) == value) {
          out.codes[i] = s.code;
          break;
        }
      }
      at = (at + 1) & (slots.size() - 1);
    }
  }
  out.ok = true;
  return out;
}

// The categories behind plain codes, as Python values (needs the lock).
inline py::list plain_uniques(const PlainCodes& p) {
  py::list out;
  for (PyObject* o : p.firsts) out.append(py::reinterpret_borrow<py::object>(o));
  return out;
}

// A mixed column: its values that read as numbers (NaN elsewhere), every
// value as a code (`all`, for comparing rows), the codes of its values that
// do not read as numbers (-1 for numbers and missing values; same code space
// as `all`), and the count of missing values.
struct MixedColumn {
  tk::Column numbers;
  Coded all;
  std::vector<std::int64_t> texts;
  std::size_t missing = 0;
};

// A number, or a text that reads wholly as a finite or infinite number.
inline bool as_number(PyObject* o, double& v) {
  if (PyFloat_Check(o)) {
    v = PyFloat_AS_DOUBLE(o);
    return true;
  }
  if (PyLong_Check(o)) {
    v = PyLong_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    return true;
  }
  if (PyUnicode_Check(o)) {
    const char* text = PyUnicode_AsUTF8(o);
    if (!text) {
      PyErr_Clear();
      return false;
    }
    char* end = nullptr;
    v = std::strtod(text, &end);  // no exception for a text that is no number
    return end != text && *end == '\0' && !std::isnan(v);
  }
  if (PyNumber_Check(o) && !PySequence_Check(o)) {
    v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    return true;
  }
  return false;
}

inline MixedColumn mixed(py::handle values) {
  Cells cs = cells(values);
  const std::size_t n = static_cast<std::size_t>(cs.size);
  MixedColumn m;
  py::array_t<double> nums(cs.size);
  double* v = nums.mutable_data();
  m.all.codes.resize(n);
  m.texts.assign(n, -1);
  Factorizer f(1024);
  std::vector<char> numeric;  // by code
  std::vector<double> value;  // by code
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* o = cs[static_cast<py::ssize_t>(i)];
    v[i] = std::numeric_limits<double>::quiet_NaN();
    if (missing_cell(o)) {
      ++m.missing;
      m.all.codes[i] = -1;
      continue;
    }
    const std::int64_t code = f.code(o);
    m.all.codes[i] = code;
    // whether a value reads as a number is settled once per distinct value
    if (static_cast<std::size_t>(code) == numeric.size()) {
      double x = 0.0;
      const bool is_number = as_number(o, x);
      numeric.push_back(is_number);
      value.push_back(x);
    }
    if (numeric[static_cast<std::size_t>(code)])
      v[i] = value[static_cast<std::size_t>(code)];
    else
      m.texts[i] = code;
  }
  m.all.uniques = f.uniques();
  m.numbers.data = nums.data();
  m.numbers.size = cs.size;
  m.numbers.keep = std::move(nums);
  return m;
}

}  // namespace tarsic::data
