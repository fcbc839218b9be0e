// What a model hands back, scanned once before anything scores it: the rows
// whose values no score can use. A NaN prediction turns every figure of an
// analysis NaN, a probability of 1.7 gives a Brier score above 1, and a label
// of 7 on a 0/1 task counts as a plain miss, all with no word otherwise.
#pragma once

#include <cstddef>

#include "core/strided.hpp"

namespace tarsic::core {

struct PredictionFaults {
  std::size_t nan = 0;
  std::size_t infinite = 0;
  std::size_t foreign = 0;      // finite values that are none of the labels
  double first_foreign = 0.0;   // the first of them, for the message
};

// One value per row; `labels` (k values, k may be 0: no label check) are the
// values a classifier may predict.
PredictionFaults scan_predictions(const Strided& values, const double* labels, std::size_t k);

struct ProbabilityFaults {
  std::size_t nan = 0;           // rows holding a NaN
  std::size_t infinite = 0;      // rows holding an infinity and no NaN
  std::size_t out_of_range = 0;  // finite rows with a value outside [0, 1]
  std::size_t unbalanced = 0;    // rows in range whose values do not sum to 1
  double first_out = 0.0;        // the first value outside [0, 1]
  double first_sum = 0.0;        // the sum of the first unbalanced row
};

// A rows x cols table, element (i, j) at data[i * row_stride + j * col_stride].
// Values within `tol` of [0, 1] and sums within `tol` of 1 pass (rounding of
// the library's own arithmetic); rows of one column have no sum to check.
ProbabilityFaults scan_probabilities(const double* data, std::size_t rows, std::size_t cols,
                                     std::ptrdiff_t row_stride, std::ptrdiff_t col_stride, double tol);

}  // namespace tarsic::core
