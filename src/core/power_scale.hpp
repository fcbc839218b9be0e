// A power of two that brings a column's values near 1: sums of their squares
// then neither vanish (values near 1e-200) nor overflow (near 1e160), and a
// power of two scales exactly, so a figure of the scaled values is scaled
// back without rounding.
#pragma once

#include <algorithm>
#include <cmath>

namespace tarsic::core {

// 2^-e for the largest magnitude m = f 2^e (f in [0.5, 1)), so that values
// times it lie within (-1, 1); 1 where m is 0 or not finite. Below 2^-1000
// the power stops at 2^1000 (2^1074 is not finite), which still lifts the
// values far above where their squares would vanish.
inline double inverse_power(double m) {
  if (!(m > 0) || !std::isfinite(m)) return 1.0;
  int e = 0;
  std::frexp(m, &e);
  return std::ldexp(1.0, std::min(-e, 1000));
}

}  // namespace tarsic::core
