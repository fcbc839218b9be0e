// The decision function every classifier wrapper answers with: the clipped
// log-odds of the positive class, from its predicted probabilities.
#pragma once

#include <tarsic_tk/toolkit.hpp>

#include "core/linear_effects.hpp"

namespace tarsic::models {

namespace py = pybind11;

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
