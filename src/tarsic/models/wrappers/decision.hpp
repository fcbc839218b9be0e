// What every wrapper hands on: outputs of the shape the analyses score (one
// value per row, two probability columns), and the decision function, the
// clipped log-odds of the positive class from the predicted probabilities.
#pragma once

#include <tarsic_tk/toolkit.hpp>

#include "core/linear_effects.hpp"

#include <string>

namespace tarsic::models {

namespace py = pybind11;

inline std::string shape_text(py::handle a) {
  py::tuple s = tk::lookup("numpy.shape")(a);
  if (py::len(s) == 1) return "(" + py::str(s[0]).cast<std::string>() + ",)";
  return py::str(s).cast<std::string>();
}

// A model's predictions (one value per row of X) or probabilities (two
// columns per row, a binary classifier's), refused with the model's name and both shapes otherwise:
// a misshapen array would broadcast or align into a plausible wrong score.
inline py::object checked_output(py::handle self, py::handle X, py::object out, bool proba) {
  py::tuple shape = tk::lookup("numpy.shape")(out);
  py::tuple rows = tk::lookup("numpy.shape")(X);
  const py::ssize_t n = py::len(rows) ? rows[0].cast<py::ssize_t>() : py::len(X);
  const bool rows_match = py::len(shape) >= 1 && shape[0].cast<py::ssize_t>() == n;
  // probabilities of fewer than two columns fail at the column selection, as they always have
  const bool fits = rows_match && (proba ? py::len(shape) == 2 && shape[1].cast<py::ssize_t>() <= 2 : py::len(shape) == 1);
  if (fits) return out;
  py::object name = py::getattr(self, "name", py::none());
  std::string model = name.is_none() ? py::str(py::type::of(self).attr("__name__")).cast<std::string>()
                                     : py::str(name).cast<std::string>();
  const std::string n_text = std::to_string(n);
  tk::raise(PyExc_ValueError, "Model '" + model + "' returned " + (proba ? "probabilities" : "predictions") +
                                  " of shape " + shape_text(out) + " for " + n_text + " rows of X; expected shape (" +
                                  n_text + (proba ? ", 2)" : ",)") +
                                  (proba ? ": one row of two class probabilities per row." : ": one prediction per row."));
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
