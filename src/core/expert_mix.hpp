// The expert mix's combination: each row's gate probabilities, normalised
// to sum to one (equal shares when every gate says 0), weight the experts'
// outputs.
#pragma once

#include <cstddef>

namespace tarsic {
namespace core {

// gates and outputs are n by k, row-major; out has n values.
void gate_mixture(const double* gates, const double* outputs, std::size_t n, std::size_t k, double* out);

}  // namespace core
}  // namespace tarsic
