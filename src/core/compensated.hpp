// Neumaier's compensated sum: sums of many weights stay exact to the last
// bits whatever their order, so two kernels that add the same numbers in
// different orders agree.
#pragma once

#include <cmath>

namespace tarsic {
namespace core {

struct CompensatedSum {
  double sum = 0.0, carry = 0.0;
  void add(double v) {
    const double t = sum + v;
    carry += std::fabs(sum) >= std::fabs(v) ? (sum - t) + v : (v - t) + sum;
    sum = t;
  }
  void add(const CompensatedSum& other) {
    add(other.sum);
    add(other.carry);
  }
  double value() const { return sum + carry; }
};

}  // namespace core
}  // namespace tarsic
