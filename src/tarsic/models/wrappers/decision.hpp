// What every wrapper hands on: outputs of the shape and values the analyses
// score (one finite value per row, two probability columns), and the decision function, the
// clipped log-odds of the positive class from the predicted probabilities.
#pragma once

#include <tarsic_tk/toolkit.hpp>

#include "core/linear_effects.hpp"
#include "tarsic/utils/model_output.hpp"

#include <string>
#include <vector>

namespace tarsic::models {

namespace py = pybind11;

using tarsic::utils::checked_output;
using tarsic::utils::check_values;
using tarsic::utils::Fault;
using tarsic::utils::model_name;
using tarsic::utils::number_text;
using tarsic::utils::numeric_labels;
using tarsic::utils::Output;
using tarsic::utils::refuse_output;
using tarsic::utils::shape_text;

// Which model is not fitted and how to train it: an analysis of an untrained
// model otherwise ends in a library's message that names neither.
inline std::string not_fitted_text(py::handle self, const std::string& method) {
  py::object name = py::getattr(self, "name", py::none());
  std::string label = name.is_none() ? "" : py::str(name).cast<std::string>();
  std::string cls = py::str(py::type::of(self).attr("__name__"));
  return "Model " + (label.empty() ? cls : "'" + label + "' (" + cls + ")") +
         " is not fitted: train it in its model zoo with zoo.train_all()" +
         (label.empty() ? std::string() : " or zoo.train('" + label + "')") +
         ", or fit it with model.fit(X, y)" + (method.empty() ? std::string() : ", before calling " + method) + ".";
}

// A wrapped estimator's `method` at X; a library's not-fitted error becomes ours.
inline py::object fitted_call(py::handle self, const char* method, py::handle X) {
  py::object est = self.attr("estimator");
  try {
    return est.attr(method)(X);
  } catch (py::error_already_set& e) {
    py::object not_fitted = tk::lookup("sklearn.exceptions.NotFittedError");
    if (!e.matches(not_fitted)) throw;
    py::raise_from(e, not_fitted.ptr(), not_fitted_text(self, method).c_str());
    throw py::error_already_set();
  }
}

// Column 1 of the probabilities as clipped log-odds, one value per row.
inline py::object logit_of_positive(py::object proba) {
  py::object p = tk::import("numpy").attr("asarray")(proba, "float64");
  py::object col = p[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 1)];
  auto v = tk::view<double>(col);
  py::array_t<double> out(v.size);
  double* dst = out.mutable_data();
  {
    py::gil_scoped_release nogil;
    core::clipped_logit(v.data, static_cast<std::size_t>(v.size), 1, dst);
  }
  return std::move(out);
}

}  // namespace tarsic::models
