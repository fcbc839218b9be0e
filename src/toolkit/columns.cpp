// Columns of 2-D tables for the numeric core.
#include "tarsic_tk/columns.hpp"

namespace tarsic::tk {

namespace {

bool is_float64(const py::array& a) { return a.dtype().is(py::dtype::of<double>()); }

Column contiguous(py::object values) {
  auto arr = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(values);
  if (!arr) throw py::error_already_set();
  Column c;
  c.data = arr.data();
  c.size = arr.size();
  c.stride = 1;
  c.keep = std::move(arr);
  return c;
}

}  // namespace

py::array as_matrix(py::handle X, const char* name) {
  py::array a = import("numpy").attr("asarray")(X);
  if (a.ndim() != 2)
    raise(PyExc_ValueError, std::string("Argument '") + name + "' must be a two-dimensional array");
  return a;
}

Column column(const py::array& X, py::ssize_t j) {
  if (is_float64(X) && X.strides(0) % static_cast<py::ssize_t>(sizeof(double)) == 0) {
    Column c;
    c.keep = X;
    c.data = static_cast<const double*>(X.data()) +
             j * (X.strides(1) / static_cast<py::ssize_t>(sizeof(double)));
    c.stride = X.strides(0) / static_cast<py::ssize_t>(sizeof(double));
    c.size = X.shape(0);
    if (X.strides(1) % static_cast<py::ssize_t>(sizeof(double)) == 0) return c;
  }
  py::object col = X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), j)];
  py::object f = import("numpy").attr("asarray")(col).attr("astype")(import("numpy").attr("float64"));
  return contiguous(f);
}

Column vector(py::handle values) {
  py::object a = import("numpy").attr("asarray")(values);
  if (!is_float64(py::reinterpret_borrow<py::array>(a)))
    a = a.attr("astype")(import("numpy").attr("float64"));
  a = import("numpy").attr("ravel")(a);
  return contiguous(a);
}

}  // namespace tarsic::tk
