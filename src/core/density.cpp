#include "core/density.hpp"

#include <algorithm>
#include <cmath>

#include "core/errors.hpp"
#include "core/parallel.hpp"

namespace tarsic::core {

namespace {

std::vector<double> finite_values(const double* x, std::size_t n) {
  std::vector<double> v;
  v.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    if (std::isfinite(x[i])) v.push_back(x[i]);
  return v;
}

// numpy.linspace(lo, hi, count)
std::vector<double> linspace(double lo, double hi, std::size_t count) {
  std::vector<double> out(count);
  const double step = (hi - lo) / static_cast<double>(count - 1);
  for (std::size_t i = 0; i < count; ++i) out[i] = lo + static_cast<double>(i) * step;
  out[count - 1] = hi;
  return out;
}

}  // namespace

Histogram histogram(const double* x, std::size_t n, std::size_t bins) {
  if (bins == 0) throw ValueError("Argument 'bins' must be a positive number of bins.");
  const std::vector<double> v = finite_values(x, n);
  double lo = 0.0, hi = 1.0;
  if (!v.empty()) {
    lo = *std::min_element(v.begin(), v.end());
    hi = *std::max_element(v.begin(), v.end());
  }
  if (lo == hi) {
    lo -= 0.5;
    hi += 0.5;
  }
  Histogram h;
  h.edges = linspace(lo, hi, bins + 1);
  h.counts.assign(bins, 0);
  const double norm = static_cast<double>(bins) / (hi - lo);
  for (double value : v) {
    // numpy's rule: the scaled position, then corrected against the edges
    std::ptrdiff_t k = static_cast<std::ptrdiff_t>((value - lo) * norm);
    k = std::min<std::ptrdiff_t>(std::max<std::ptrdiff_t>(k, 0), static_cast<std::ptrdiff_t>(bins) - 1);
    if (value < h.edges[static_cast<std::size_t>(k)] && k > 0)
      --k;
    else if (k + 1 < static_cast<std::ptrdiff_t>(bins) && value >= h.edges[static_cast<std::size_t>(k) + 1])
      ++k;
    ++h.counts[static_cast<std::size_t>(k)];
  }
  return h;
}

double scott_bandwidth(const double* x, std::size_t n) {
  if (n < 2) return 0.0;
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s += x[i];
  const double mean = s / static_cast<double>(n);
  double ss = 0.0;
  for (std::size_t i = 0; i < n; ++i) ss += (x[i] - mean) * (x[i] - mean);
  const double sd = std::sqrt(ss / static_cast<double>(n - 1));
  return sd * std::pow(static_cast<double>(n), -0.2);
}

std::vector<double> gaussian_density(const double* x, std::size_t n, const std::vector<double>& grid,
                                     double bandwidth, std::size_t workers) {
  if (!(bandwidth > 0.0)) throw ValueError("The kernel bandwidth must be positive.");
  std::vector<double> sorted(x, x + n);
  std::sort(sorted.begin(), sorted.end());
  std::vector<double> out(grid.size(), 0.0);
  if (n == 0) return out;
  // beyond 40 bandwidths a point's kernel is below the smallest double
  const double reach = 40.0 * bandwidth;
  const double scale = 1.0 / (static_cast<double>(n) * bandwidth * std::sqrt(2.0 * M_PI));
  parallel_ranges(grid.size(), workers, 4, [&](std::size_t begin, std::size_t end) {
    for (std::size_t g = begin; g < end; ++g) {
      const double at = grid[g];
      auto first = std::lower_bound(sorted.begin(), sorted.end(), at - reach);
      auto last = std::upper_bound(first, sorted.end(), at + reach);
      double sum = 0.0;
      for (auto it = first; it != last; ++it) {
        const double z = (at - *it) / bandwidth;
        sum += std::exp(-0.5 * z * z);
      }
      out[g] = sum * scale;
    }
  });
  return out;
}

}  // namespace tarsic::core
