// Errors the numeric core raises. It knows no Python: the toolkit maps each
// class to its Python exception once for every module.
#pragma once

#include <stdexcept>
#include <string>

namespace tarsic::core {

struct ValueError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};
struct TypeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct KeyError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace tarsic::core
