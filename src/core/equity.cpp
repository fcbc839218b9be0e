#include "core/equity.hpp"

#include "core/compensated.hpp"

#include <cmath>
#include <limits>

namespace tarsic {
namespace core {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using Accumulator = CompensatedSum;

inline double outcome(const GroupData& g, std::size_t i) {
  return g.favorable_zero ? 1.0 - g.prediction[i] : g.prediction[i];
}

// Weighted mean of values(i), NaN unless the weights sum above 0.
template <class F>
double weighted_mean(const double* w, std::size_t n, F values) {
  Accumulator num, den;
  for (std::size_t i = 0; i < n; ++i) {
    num.add(w[i] * values(i));
    den.add(w[i]);
  }
  const double d = den.value();
  return d > 0 ? num.value() / d : kNaN;
}

}  // namespace

double weight_sum(const double* w, std::size_t n) {
  Accumulator s;
  for (std::size_t i = 0; i < n; ++i) s.add(w[i]);
  return s.value();
}

double adverse_impact_ratio(const GroupData& g) {
  auto values = [&](std::size_t i) { return outcome(g, i); };
  const double p = weighted_mean(g.protected_w, g.n, values);
  const double r = weighted_mean(g.reference_w, g.n, values);
  return r > 0 ? p / r : kNaN;
}

double standardized_mean_difference(const GroupData& g) {
  // negating every prediction leaves the deviation unchanged and flips the sign
  auto values = [&](std::size_t i) { return g.favorable_zero ? -g.prediction[i] : g.prediction[i]; };
  double s = kNaN;
  if (g.n >= 2) {
    Accumulator total;
    for (std::size_t i = 0; i < g.n; ++i) total.add(values(i));
    const double mean = total.value() / static_cast<double>(g.n);
    Accumulator squares;
    for (std::size_t i = 0; i < g.n; ++i) {
      const double t = values(i) - mean;
      squares.add(t * t);
    }
    s = std::sqrt(squares.value() / static_cast<double>(g.n - 1));
  }
  const double p = weighted_mean(g.protected_w, g.n, values);
  const double r = weighted_mean(g.reference_w, g.n, values);
  return s > 0 ? ((p - r) / s) * 100 : kNaN;
}

bool plain_binary(const GroupData& g) {
  for (std::size_t i = 0; i < g.n; ++i) {
    const double y = g.y[i], p = g.prediction[i];
    if ((y != 0.0 && y != 1.0) || (p != 0.0 && p != 1.0)) return false;
    if (!std::isfinite(g.protected_w[i]) || !std::isfinite(g.reference_w[i])) return false;
  }
  return true;
}

Confusion weighted_confusion(const GroupData& g, const double* w) {
  Accumulator tp, fp, fn;
  for (std::size_t i = 0; i < g.n; ++i) {
    // with favorable outcome 0 the labels are recoded too, so both sides
    // name the same positive class
    const double y = g.favorable_zero ? 1.0 - g.y[i] : g.y[i];
    const double p = outcome(g, i);
    if (p == 1.0) {
      (y == 1.0 ? tp : fp).add(w[i]);
    } else if (y == 1.0) {
      fn.add(w[i]);
    }
  }
  Confusion c;
  c.tp = tp.value();
  c.fp = fp.value();
  c.fn = fn.value();
  return c;
}

double score_ratio(double protected_score, double reference_score) {
  return reference_score > 0 ? protected_score / reference_score : kNaN;
}

// ------------------------------------------------------------------ membership

std::vector<double> range_weights(const double* x, std::size_t n, const Range& r) {
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double v = x[i];
    bool in = !std::isnan(v);
    if (r.has_lower) in = in && (r.lower_inclusive ? v >= r.lower : v > r.lower);
    if (r.has_upper) in = in && (r.upper_inclusive ? v <= r.upper : v < r.upper);
    out[i] = in ? 1.0 : 0.0;
  }
  return out;
}

void nan_min_max(const double* x, std::size_t n, double& lo, double& hi) {
  lo = hi = kNaN;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = x[i];
    if (std::isnan(v)) continue;
    if (std::isnan(lo) || v < lo) lo = v;
    if (std::isnan(hi) || v > hi) hi = v;
  }
}

}  // namespace core
}  // namespace tarsic
