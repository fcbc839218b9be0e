/*
 * Reduces a row-major table of gate probabilities to one weight per expert, then averages effects
 * with those weights; a NaN weight carries through to the average.
 */
#include "gate_average.hpp"

#include <cmath>

namespace tarsic::core::gates {

std::vector<double> expert_weights(const double* P, std::size_t n, std::size_t g) {
  std::vector<double> w(g, 0.0);
  if (n == 0) {
    for (double& v : w) v = std::nan("");
    return w;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const double* row = P + i * g;
    double s = 0;
    for (std::size_t k = 0; k < g; ++k) s += row[k];
    // A row of 1 and 3 adds 0.25 and 0.75, so rows count equally whatever their sum.
    for (std::size_t k = 0; k < g; ++k) w[k] += row[k] / s;  // 0/0 is NaN, as the rule wants
  }
  for (double& v : w) v /= static_cast<double>(n);
  return w;
}

double weighted_average(const double* effects, const std::vector<double>& w) {
  double num = 0, den = 0;
  for (std::size_t k = 0; k < w.size(); ++k) {
    num += effects[k] * w[k];
    den += w[k];
  }
  if (std::isnan(den) || den == 0.0) return std::nan("");
  return num / den;
}

}  // namespace tarsic::core::gates
