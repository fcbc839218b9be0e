#include "core/output_checks.hpp"

#include <cmath>
#include <limits>

namespace tarsic::core {

namespace {

// Whether every value passes: finite and, with labels, one of them. No branch
// in the loop (a 0/1 label column would mispredict every other row), so the
// usual clean output costs one streaming read; faults are counted after.
bool predictions_clean(const Strided& values, const double* labels, std::size_t k) {
  const double* v = values.data;
  const std::ptrdiff_t st = values.stride;
  unsigned bad = 0;
  if (k == 0) {
    constexpr double kMax = std::numeric_limits<double>::max();
    if (st == 1)  // the usual layout, in one form the compiler vectorizes
      for (std::size_t i = 0; i < values.size; ++i) bad |= !(std::fabs(v[i]) <= kMax);
    else
      for (std::size_t i = 0; i < values.size; ++i) bad |= !(std::fabs(v[static_cast<std::ptrdiff_t>(i) * st]) <= kMax);
  } else if (k == 2) {
    const double a = labels[0], b = labels[1];
    if (st == 1)
      for (std::size_t i = 0; i < values.size; ++i) bad |= !((v[i] == a) | (v[i] == b));
    else
      for (std::size_t i = 0; i < values.size; ++i) {
        const double x = v[static_cast<std::ptrdiff_t>(i) * st];
        bad |= !((x == a) | (x == b));
      }
  } else {
    for (std::size_t i = 0; i < values.size; ++i) {
      const double x = v[static_cast<std::ptrdiff_t>(i) * st];
      unsigned known = 0;
      for (std::size_t j = 0; j < k; ++j) known |= x == labels[j];
      bad |= !known;
    }
  }
  return bad == 0;
}

// Whether every row passes as the full scan below would pass it: each value
// within tol of [0, 1] (NaN and infinities fail) and, with two or more
// columns, the row's sum in the same order within tol of 1.
bool probabilities_clean(const double* data, std::size_t rows, std::size_t cols, std::ptrdiff_t row_stride,
                         std::ptrdiff_t col_stride, double tol) {
  const double lo = -tol, hi = 1.0 + tol;
  unsigned bad = 0;
  if (cols == 2 && row_stride == 2 && col_stride == 1) {  // the usual layout, vectorized
    for (std::size_t i = 0; i < 2 * rows; i += 2) {
      const double p = data[i], q = data[i + 1];
      bad |= !((p >= lo) & (p <= hi) & (q >= lo) & (q <= hi) & (std::fabs(p + q - 1.0) <= tol));
    }
    return bad == 0;
  }
  if (cols == 2) {
    for (std::size_t i = 0; i < rows; ++i) {
      const double* row = data + static_cast<std::ptrdiff_t>(i) * row_stride;
      const double p = row[0], q = row[col_stride];
      bad |= !((p >= lo) & (p <= hi) & (q >= lo) & (q <= hi) & (std::fabs(p + q - 1.0) <= tol));
    }
    return bad == 0;
  }
  for (std::size_t i = 0; i < rows; ++i) {
    const double* row = data + static_cast<std::ptrdiff_t>(i) * row_stride;
    double sum = 0.0;
    for (std::size_t j = 0; j < cols; ++j) {
      const double p = row[static_cast<std::ptrdiff_t>(j) * col_stride];
      bad |= !((p >= lo) & (p <= hi));
      sum += p;
    }
    bad |= cols > 1 && !(std::fabs(sum - 1.0) <= tol);
  }
  return bad == 0;
}

}  // namespace

PredictionFaults scan_predictions(const Strided& values, const double* labels, std::size_t k) {
  PredictionFaults f;
  if (predictions_clean(values, labels, k)) return f;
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
  if (probabilities_clean(data, rows, cols, row_stride, col_stride, tol)) return f;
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
