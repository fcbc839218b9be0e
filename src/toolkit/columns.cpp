// Columns of 2-D tables for the numeric core.
#include "tarsic_tk/columns.hpp"

namespace tarsic::tk {

namespace {

// An equal dtype, not only numpy's own object: unpickled arrays carry their own.
bool is_float64(const py::array& a) {
  const py::dtype f8 = py::dtype::of<double>();
  return a.dtype().is(f8) || a.dtype().equal(f8);
}

// Gives a Column over C-ordered doubles with stride 1. The data is copied only when values does
// not already have that layout and dtype.
Column contiguous(py::object values) {
  auto arr = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(values);
  if (!arr) throw py::error_already_set();
  Column c;
  c.data = arr.data();
  c.size = arr.size();
  c.stride = 1;
  // The data pointer was read before this move and stays valid, because moving the handle leaves
  // the array object and its buffer in place; keep then holds that object alive.
  c.keep = std::move(arr);
  return c;
}

// Complex numbers would lose their imaginary part without a word.
void require_real(const py::array& a, const char* name) {
  if (a.dtype().kind() == 'c')
    raise(PyExc_TypeError, std::string("Argument '") + name + "' must hold real numbers, got " +
                               py::str(a.dtype()).cast<std::string>() + " values");
}

// numpy's float conversion, refusing values that are not numbers by name.
py::object as_float64(py::handle a, const std::string& what) {
  try {
    return import("numpy").attr("asarray")(a).attr("astype")(import("numpy").attr("float64"));
  } catch (py::error_already_set& e) {
    // Only the two errors numpy raises for unconvertible values are reworded; others, such as a
    // MemoryError, go on unchanged.
    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
    raise(PyExc_TypeError, what + " holds values that are not numbers (" + py::str(e.value()).cast<std::string>() + ")");
  }
}

}  // namespace

py::array as_matrix(py::handle X, const char* name) {
  py::array a = import("numpy").attr("asarray")(X);
  require_real(a, name);
  if (a.ndim() != 2)
    raise(PyExc_ValueError, std::string("Argument '") + name + "' must be a two-dimensional array");
  return a;
}

// Views column j in place when the strides allow it, and copies otherwise. Strides are bytes in
// numpy but elements in Column: for a C-ordered float64 table of 100 rows and 4 columns they are
// 32 and 8, so column 2 starts 2 doubles in, with stride 4 and size 100.
Column column(const py::array& X, py::ssize_t j) {
  if (is_float64(X) && X.strides(0) % static_cast<py::ssize_t>(sizeof(double)) == 0) {
    Column c;
    c.keep = X;
    c.data = static_cast<const double*>(X.data()) +
             j * (X.strides(1) / static_cast<py::ssize_t>(sizeof(double)));
    c.stride = X.strides(0) / static_cast<py::ssize_t>(sizeof(double));
    c.size = X.shape(0);
    // A column stride that is not a whole number of doubles would have been rounded in the offset
    // above, so that view is dropped for the copy below.
    if (X.strides(1) % static_cast<py::ssize_t>(sizeof(double)) == 0) return c;
  }
  py::object col = X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), j)];
  return contiguous(as_float64(col, "Column " + std::to_string(j) + " of the feature matrix"));
}

Column vector(py::handle values, const char* name) {
  py::array a = import("numpy").attr("asarray")(values);
  require_real(a, name);
  // Converted before ravel so that a failure names the argument; an array that is float64 already
  // skips this pass.
  if (!is_float64(a)) a = as_float64(a, std::string("Argument '") + name + "'");
  return contiguous(import("numpy").attr("ravel")(a));
}

bool is_text_dtype(py::handle dtype) {
  // numpy dtypes are decided here by kind alone: object counts as text, fixed-width strings do
  // not. The pandas class is looked up only for other dtypes.
  if (py::isinstance(dtype, import("numpy").attr("dtype"))) return py::str(dtype.attr("kind")).equal(py::str("O"));
  return py::isinstance(dtype, lookup("pandas.StringDtype"));
}

}  // namespace tarsic::tk
