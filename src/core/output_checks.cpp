#include "core/output_checks.hpp"

#include <cmath>

namespace tarsic::core {

PredictionFaults scan_predictions(const Strided& values, const double* labels, std::size_t k) {
  PredictionFaults f;
  for (std::size_t i = 0; i < values.size; ++i) {
    const double v = values[i];
    if (std::isnan(v)) {
      ++f.nan;
    } else if (std::isinf(v)) {
      ++f.infinite;
    } else if (k > 0) {
      bool known = false;
      for (std::size_t j = 0; j < k && !known; ++j) known = v == labels[j];
      if (!known && f.foreign++ == 0) f.first_foreign = v;
    }
  }
  return f;
}

ProbabilityFaults scan_probabilities(const double* data, std::size_t rows, std::size_t cols,
                                     std::ptrdiff_t row_stride, std::ptrdiff_t col_stride, double tol) {
  ProbabilityFaults f;
  for (std::size_t i = 0; i < rows; ++i) {
    const double* row = data + static_cast<std::ptrdiff_t>(i) * row_stride;
    bool nan = false, infinite = false, in_range = true;
    double sum = 0.0, outside = 0.0;
    for (std::size_t j = 0; j < cols; ++j) {
      const double p = row[static_cast<std::ptrdiff_t>(j) * col_stride];
      if (std::isnan(p)) {
        nan = true;
        break;
      }
      if (std::isinf(p)) {
        infinite = true;
        continue;
      }
      if (in_range && (p < -tol || p > 1.0 + tol)) in_range = false, outside = p;
      sum += p;
    }
    if (nan) {
      ++f.nan;
    } else if (infinite) {
      ++f.infinite;
    } else if (!in_range) {
      if (f.out_of_range++ == 0) f.first_out = outside;
    } else if (cols > 1 && std::fabs(sum - 1.0) > tol) {
      if (f.unbalanced++ == 0) f.first_sum = sum;
    }
  }
  return f;
}

}  // namespace tarsic::core
