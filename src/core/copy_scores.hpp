// The coefficient of determination of many copies' predictions against one
// response, to the last bit of scikit-learn's r2_score of each copy alone
// (its sums are numpy's pairwise sums over the rows, in float64), so that
// scoring the copies of a permutation run costs one pass and no library call.
#pragma once

#include <cmath>
#include <cstddef>

#include "core/pairwise_sum.hpp"

namespace tarsic::core {

// scores[c] = R^2 of pred[c * n .. c * n + n) against y[0 .. n), for c in
// [0, copies). False, with nothing written, when a value is not finite or
// there are fewer than two rows: the library refuses or warns there.
template <class P>
bool r2_of_copies(const double* y, std::size_t n, const P* pred, std::size_t copies, double* scores) {
  if (n < 2) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isfinite(y[i])) return false;
  for (std::size_t i = 0; i < n * copies; ++i)
    if (!std::isfinite(static_cast<double>(pred[i]))) return false;
  const double mean = pairwise_sum(y, n) / static_cast<double>(n);
  const double spread = pairwise_sum_by(
      [&](std::size_t i) {
        const double d = y[i] - mean;
        return d * d;
      },
      0, n);
  for (std::size_t c = 0; c < copies; ++c) {
    const P* p = pred + c * n;
    const double miss = pairwise_sum_by(
        [&](std::size_t i) {
          const double d = y[i] - static_cast<double>(p[i]);
          return d * d;
        },
        0, n);
    // the library's finite rule: a perfect fit scores 1, any miss of a constant response 0
    scores[c] = miss == 0.0 ? 1.0 : spread == 0.0 ? 0.0 : 1.0 - miss / spread;
  }
  return true;
}

}  // namespace tarsic::core
