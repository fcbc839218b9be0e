/*
 * Maps a search space onto flat swarm coordinates, turns particle positions into parameter values
 * and turns scores into costs. make_geometry() checks the bounds and flattens them, and decode()
 * relies on those checks and does not repeat them. Lower costs are better: costs() negates the
 * newest scores, and improves() tells whether a batch of costs beats a given best.
 */
#include "core/flock.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/errors.hpp"

namespace tarsic::core::flock {

namespace {

double round_half_even(double v) {
  // nearbyint follows the current rounding mode, which is to-nearest-even
  // unless someone changed it; do it by hand so the result never depends on it
  double f = std::floor(v);
  // The distance to the floor decides, and on a tie the even neighbour wins: 2.5 gives 2, 3.5
  // gives 4, and -2.5 has the odd floor -3 and gives -2.
  double diff = v - f;
  if (diff > 0.5) return f + 1.0;
  if (diff < 0.5) return f;
  return std::fmod(f, 2.0) == 0.0 ? f : f + 1.0;
}

// Integers stay within what int64 holds, so the module's conversion is defined.
constexpr double kIntLimit = 9.2e18;

}  // namespace

Geometry make_geometry(const std::vector<ParamSpec>& params, const std::vector<std::string>& names) {
  Geometry g;
  for (std::size_t i = 0; i < params.size(); ++i) {
    const ParamSpec& p = params[i];
    const std::string& name = i < names.size() ? names[i] : std::to_string(i);
    if (p.kind == Kind::Categorical && p.n_categories == 0)
      throw ValueError("The categorical parameter '" + name + "' needs at least one category.");
    if (p.lower.size() != p.upper.size())
      throw ValueError("The bounds of parameter '" + name + "' differ in length: " +
                       std::to_string(p.lower.size()) + " lower and " + std::to_string(p.upper.size()) +
                       " upper values.");
    for (std::size_t k = 0; k < p.lower.size(); ++k)
      if (!std::isfinite(p.lower[k]) || !std::isfinite(p.upper[k]))
        throw ValueError("The bounds of parameter '" + name + "' must be finite numbers.");
    // The offset is taken before `dimensions` grows, so parameters of 2, 1 and 3 coordinates start
    // at 0, 2 and 3.
    g.offset.push_back(g.dimensions);
    g.size.push_back(p.lower.size());
    g.dimensions += p.lower.size();
    for (std::size_t k = 0; k < p.lower.size(); ++k) {
      g.lower.push_back(p.lower[k]);
      g.upper.push_back(p.upper[k]);
      g.kind.push_back(p.kind);
      g.n_categories.push_back(p.kind == Kind::Categorical ? p.n_categories : 0);
    }
  }
  return g;
}

void decode(const double* position, std::size_t rows, std::ptrdiff_t row_stride, std::ptrdiff_t col_stride,
            const Geometry& g, double* out) {
  const std::size_t dims = g.dimensions;
  for (std::size_t r = 0; r < rows; ++r) {
    // Strides count elements and are signed, so row-major, column-major and reversed layouts can
    // all be read.
    const double* row = position + static_cast<std::ptrdiff_t>(r) * row_stride;
    double* dst = out + r * dims;
    for (std::size_t d = 0; d < dims; ++d) {
      double v = row[static_cast<std::ptrdiff_t>(d) * col_stride];
      const double lo = g.lower[d], hi = g.upper[d];
      // std::clamp keeps NaN; a lost particle decodes to the lower bound
      v = std::isnan(v) ? lo : std::min(std::max(v, lo), hi);
      switch (g.kind[d]) {
        case Kind::Real:
          break;
        case Kind::Int:
          v = std::min(std::max(round_half_even(v), -kIntLimit), kIntLimit);
          break;
        case Kind::Categorical:
          // Clamped again after rounding, because a box edge may round past the last category:
          // with 3 categories, 2.6 rounds to 3 and is brought back to 2. At least one category is
          // guaranteed by make_geometry().
          v = std::min(std::max(round_half_even(v), 0.0), static_cast<double>(g.n_categories[d]) - 1.0);
          break;
      }
      dst[d] = v;
    }
  }
}

std::vector<double> costs(const double* scores, std::size_t total, std::size_t n) {
  // This check has to come before `total - n` is formed, since the unsigned difference would wrap
  // around.
  if (total < n)
    throw ValueError("The objective column holds " + std::to_string(total) + " scores, fewer than the " +
                     std::to_string(n) + " candidates just evaluated.");
  std::vector<double> out(n);
  const double* newest = scores + (total - n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = std::isnan(newest[i]) ? std::numeric_limits<double>::infinity() : -newest[i];
  return out;
}

bool improves(const double* cost, std::size_t n, double best) {
  if (n == 0) return false;
  double lowest = *std::min_element(cost, cost + n, [](double a, double b) {
    // a NaN never counts as the lowest
    return !std::isnan(a) && (std::isnan(b) || a < b);
  });
  // The comparison is strict, so a tie is no improvement, and neither is a batch of nothing but
  // NaN, as NaN compares false.
  return lowest < best;
}

}  // namespace tarsic::core::flock
