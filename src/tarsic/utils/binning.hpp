// The binning methods of the segment tests, checked by every call that takes
// one before any work is done.
#pragma once

#include <tarsic_tk/toolkit.hpp>

#include <string>
#include <vector>

namespace tarsic::testsuite {

inline std::string binning_method(pybind11::handle method, const char* argument = "method") {
  static const std::vector<std::string> accepted{"uniform", "quantile", "precompute", "auto-xgb1"};
  const std::string shown = pybind11::str(method).cast<std::string>();
  return accepted[tk::check_option(method, argument, accepted, "Binning method " + shown + " is not supported.")];
}

}  // namespace tarsic::testsuite
