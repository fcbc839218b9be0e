// A compensated (Neumaier) sum: agrees with numpy's pairwise sum far below
// the printed digits, also over a million values.
#pragma once

#include <cmath>

namespace tarsic::core {

struct CompensatedSum {
  double s = 0.0, c = 0.0;
  void add(double v) {
    const double t = s + v;
    c += std::fabs(s) >= std::fabs(v) ? (s - t) + v : (v - t) + s;
    s = t;
  }
  double value() const { return s + c; }
};

}  // namespace tarsic::core
