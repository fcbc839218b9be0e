#include "core/output_checks.hpp"

#include <cmath>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarsic::core {

namespace {

#if defined(__SSE2__)
// The contiguous layouts two values to a register: lanes of all ones where a
// value passes, and-ed together; the scalar loops finish the tail.
inline __m128d abs_pd(__m128d x) { return _mm_andnot_pd(_mm_set1_pd(-0.0), x); }

std::size_t finite_sse2(const double* v, std::size_t n, bool& ok) {
  const __m128d top = _mm_set1_pd(std::numeric_limits<double>::max());
  __m128d a = _mm_castsi128_pd(_mm_set1_epi32(-1)), b = a;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    a = _mm_and_pd(a, _mm_cmple_pd(abs_pd(_mm_loadu_pd(v + i)), top));
    b = _mm_and_pd(b, _mm_cmple_pd(abs_pd(_mm_loadu_pd(v + i + 2)), top));
  }
  ok = _mm_movemask_pd(_mm_and_pd(a, b)) == 3;
  return i;
}

std::size_t two_labels_sse2(const double* v, std::size_t n, double l0, double l1, bool& ok) {
  const __m128d x0 = _mm_set1_pd(l0), x1 = _mm_set1_pd(l1);
  __m128d a = _mm_castsi128_pd(_mm_set1_epi32(-1)), b = a;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128d u = _mm_loadu_pd(v + i), w = _mm_loadu_pd(v + i + 2);
    a = _mm_and_pd(a, _mm_or_pd(_mm_cmpeq_pd(u, x0), _mm_cmpeq_pd(u, x1)));
    b = _mm_and_pd(b, _mm_or_pd(_mm_cmpeq_pd(w, x0), _mm_cmpeq_pd(w, x1)));
  }
  ok = _mm_movemask_pd(_mm_and_pd(a, b)) == 3;
  return i;
}

// Rows of two probabilities, row-major: two rows to a register pair, their
// sums p + q as the scalar loop forms them.
inline __m128d two_rows_pass(__m128d r0, __m128d r1, __m128d lo, __m128d hi, __m128d eps) {
  const __m128d in = _mm_and_pd(_mm_and_pd(_mm_cmpge_pd(r0, lo), _mm_cmple_pd(r0, hi)),
                                _mm_and_pd(_mm_cmpge_pd(r1, lo), _mm_cmple_pd(r1, hi)));
  const __m128d sum = _mm_add_pd(_mm_unpacklo_pd(r0, r1), _mm_unpackhi_pd(r0, r1));
  return _mm_and_pd(in, _mm_cmple_pd(abs_pd(_mm_sub_pd(sum, _mm_set1_pd(1.0))), eps));
}

std::size_t two_columns_sse2(const double* d, std::size_t rows, double tol, bool& ok) {
  const __m128d lo = _mm_set1_pd(-tol), hi = _mm_set1_pd(1.0 + tol), eps = _mm_set1_pd(tol);
  __m128d a = _mm_castsi128_pd(_mm_set1_epi32(-1)), b = a;
  std::size_t i = 0;
  for (; i + 4 <= rows; i += 4) {
    const double* r = d + 2 * i;
    a = _mm_and_pd(a, two_rows_pass(_mm_loadu_pd(r), _mm_loadu_pd(r + 2), lo, hi, eps));
    b = _mm_and_pd(b, two_rows_pass(_mm_loadu_pd(r + 4), _mm_loadu_pd(r + 6), lo, hi, eps));
  }
  ok = _mm_movemask_pd(_mm_and_pd(a, b)) == 3;
  return i;
}
#endif

// Whether every value passes: finite and, with labels, one of them. No branch
// in the loop (a 0/1 label column would mispredict every other row), so the
// usual clean output costs one streaming read; faults are counted after.
bool predictions_clean(const Strided& values, const double* labels, std::size_t k) {
  const double* v = values.data;
  const std::ptrdiff_t st = values.stride;
  unsigned bad = 0;
  if (k == 0) {
    constexpr double kMax = std::numeric_limits<double>::max();
    if (st == 1) {  // the usual layout
      std::size_t i = 0;
#if defined(__SSE2__)
      bool ok = true;
      i = finite_sse2(v, values.size, ok);
      bad |= !ok;
#endif
      for (; i < values.size; ++i) bad |= !(std::fabs(v[i]) <= kMax);
    } else
      for (std::size_t i = 0; i < values.size; ++i) bad |= !(std::fabs(v[static_cast<std::ptrdiff_t>(i) * st]) <= kMax);
  } else if (k == 2) {
    const double a = labels[0], b = labels[1];
    if (st == 1) {
      std::size_t i = 0;
#if defined(__SSE2__)
      bool ok = true;
      i = two_labels_sse2(v, values.size, a, b, ok);
      bad |= !ok;
#endif
      for (; i < values.size; ++i) bad |= !((v[i] == a) | (v[i] == b));
    } else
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
  if (cols == 2 && row_stride == 2 && col_stride == 1) {  // the usual layout
    std::size_t start = 0;
#if defined(__SSE2__)
    bool ok = true;
    start = two_columns_sse2(data, rows, tol, ok);
    bad |= !ok;
#endif
    for (std::size_t i = 2 * start; i < 2 * rows; i += 2) {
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
