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

namespace {

// The faults of rows [begin, end), row by row.
void scan_rows(const double* data, std::size_t begin, std::size_t end, std::size_t cols, std::ptrdiff_t row_stride,
               std::ptrdiff_t col_stride, double tol, ProbabilityFaults& f) {
  for (std::size_t i = begin; i < end; ++i) {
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
}

// Whether every row of [begin, end) passes, without a branch per value: a
// NaN fails every comparison and an infinity the range. The two-column
// table of a binary classifier is the common case.
bool rows_pass(const double* data, std::size_t begin, std::size_t end, std::size_t cols, std::ptrdiff_t row_stride,
               std::ptrdiff_t col_stride, double tol) {
  const double lo = -tol, hi = 1.0 + tol;
  bool pass = true;
  for (std::size_t i = begin; i < end; ++i) {
    const double* row = data + static_cast<std::ptrdiff_t>(i) * row_stride;
    if (cols == 2) {
      const double a = row[0], b = row[col_stride];
      pass &= (a >= lo) & (a <= hi) & (b >= lo) & (b <= hi) & (std::fabs((0.0 + a + b) - 1.0) <= tol);
    } else {
      double sum = 0.0;
      for (std::size_t j = 0; j < cols; ++j) {
        const double p = row[static_cast<std::ptrdiff_t>(j) * col_stride];
        pass &= (p >= lo) & (p <= hi);
        sum += p;
      }
      pass &= cols < 2 || std::fabs(sum - 1.0) <= tol;
    }
  }
  return pass;
}

}  // namespace

ProbabilityFaults scan_probabilities(const double* data, std::size_t rows, std::size_t cols,
                                     std::ptrdiff_t row_stride, std::ptrdiff_t col_stride, double tol) {
  ProbabilityFaults f;
  // blocks that pass at once are done; a block with a fault is read again,
  // row by row, for the counts and the first values
  constexpr std::size_t kBlock = 256;
  for (std::size_t begin = 0; begin < rows; begin += kBlock) {
    const std::size_t end = begin + kBlock < rows ? begin + kBlock : rows;
    if (!rows_pass(data, begin, end, cols, row_stride, col_stride, tol))
      scan_rows(data, begin, end, cols, row_stride, col_stride, tol, f);
  }
  return f;
}

}  // namespace tarsic::core
