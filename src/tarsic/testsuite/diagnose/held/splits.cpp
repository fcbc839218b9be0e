/*
 * Reads a test's split and answers whether its model classifies. split checks that there are rows
 * and a response, and converts response and weights to contiguous doubles that the kernels can
 * read by pointer.
 */
#include "splits.hpp"

namespace tarsic::testsuite::held {

// A model's own `task_type` decides when it has one; scikit-learn's test is only the fallback.
bool is_classification(py::handle model) {
  if (py::hasattr(model, "task_type")) {
    py::object task = py::reinterpret_borrow<py::object>(model).attr("task_type");
    return task.equal(constant("CLASSIFICATION"));
  }
  return py::bool_(tk::lookup("sklearn.base.is_classifier")(model));
}

Split split(py::handle self, py::handle name) {
  Split s;
  s.name = text(name);
  py::object dataset = py::reinterpret_borrow<py::object>(self).attr("dataset");
  py::tuple xyw = dataset.attr("get_X_y_data")(py::arg("dataset") = name);
  s.X = xyw[0];
  s.y = xyw[1];
  s.w = xyw[2];
  s.n = py::len(s.X);
  if (s.n == 0) value_error("The split '" + s.name + "' has no rows.");
  if (s.y.is_none()) value_error("The split '" + s.name + "' has no response.");
  s.yf = np().attr("ascontiguousarray")(s.y, py::arg("dtype") = "float64");
  if (!s.w.is_none()) s.w = np().attr("ascontiguousarray")(s.w, py::arg("dtype") = "float64");
  return s;
}

// Relies on split having made w a contiguous float64 array: the temporary then refers to that same
// array, and the pointer holds while s.w lives.
const double* weights_of(const Split& s) {
  return s.w.is_none() ? nullptr : py::array_t<double>(s.w).data();
}

// Flattens as well as converts, so a column of shape (n, 1) becomes n values.
py::array_t<double> doubles(py::handle values) {
  return np().attr("ascontiguousarray")(np().attr("asarray")(values).attr("ravel")(), py::arg("dtype") = "float64");
}

py::list feature_names(py::handle self) {
  return py::list(py::reinterpret_borrow<py::object>(self).attr("dataset").attr("feature_names"));
}
py::list feature_types(py::handle self) {
  return py::list(py::reinterpret_borrow<py::object>(self).attr("dataset").attr("feature_types"));
}

}  // namespace tarsic::testsuite::held
