// The task of a test's model and the splits a test reads.
#pragma once

#include "basics.hpp"

namespace tarsic::testsuite::held {

TARSIC_HELD_API bool is_classification(py::handle model);

struct Split {
  std::string name;
  py::object X, y, w;       // as the dataset gives them (w may be None)
  py::array_t<double> yf;   // the response as doubles
  py::ssize_t n = 0;
};

TARSIC_HELD_API Split split(py::handle self, py::handle name);
TARSIC_HELD_API const double* weights_of(const Split& s);
TARSIC_HELD_API py::array_t<double> doubles(py::handle values);
TARSIC_HELD_API py::list feature_names(py::handle self);
TARSIC_HELD_API py::list feature_types(py::handle self);

}  // namespace tarsic::testsuite::held
