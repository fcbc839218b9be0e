/*
 * Builds the input matrices for probing a model's feature effects and puts the results in order.
 * Grids come from even spacing or from a column's distinct values. The probe builders turn them
 * into row-major matrices that are zero outside the probed columns, and the pair reshaping relies
 * on the row order the pair probe lays down.
 */
#include "effect_grid.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include "errors.hpp"

namespace tarsic::core::effects {

std::vector<double> linspace(double lo, double hi, std::int64_t n) {
  if (n < 0) throw ValueError("Number of samples, " + std::to_string(n) + ", must be non-negative.");
  std::vector<double> g(static_cast<std::size_t>(n));
  if (n == 0) return g;
  if (n == 1) {
    g[0] = lo;
    return g;
  }
  // n is at least 2 here, so the divisor is not zero.
  const double step = (hi - lo) / static_cast<double>(n - 1);
  for (std::int64_t i = 0; i < n; ++i) g[static_cast<std::size_t>(i)] = lo + static_cast<double>(i) * step;
  // Rounding in lo + (n - 1) * step can miss hi, so the end is set exactly.
  g.back() = hi;
  return g;
}

std::vector<double> sorted_unique(const double* x, std::size_t n, std::ptrdiff_t stride) {
  std::vector<double> v;
  v.reserve(n);
  // NaN would break the sort's ordering and never equals itself, so it is kept aside and added
  // once at the end.
  bool nan = false;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = x[static_cast<std::ptrdiff_t>(i) * stride];
    if (std::isnan(d)) nan = true;
    else v.push_back(d);
  }
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  if (nan) v.push_back(std::nan(""));
  return v;
}

std::vector<double> main_probe(const std::vector<double>& grid, std::size_t p, std::size_t col) {
  std::vector<double> X(grid.size() * p, 0.0);
  for (std::size_t r = 0; r < grid.size(); ++r) X[r * p + col] = grid[r];
  return X;
}

std::vector<double> pair_probe(const std::vector<double>& a, const std::vector<double>& b, std::size_t p,
                               std::size_t ca, std::size_t cb) {
  const std::size_t na = a.size(), nb = b.size();
  std::vector<double> X(na * nb * p, 0.0);
  for (std::size_t r = 0; r < nb; ++r)
    for (std::size_t c = 0; c < na; ++c) {
      double* row = X.data() + (r * na + c) * p;
      row[ca] = a[c];
      // Rows run through b from its last value down, with a varying fastest.
      row[cb] = b[nb - 1 - r];  // with ca == cb the second feature's value wins
    }
  return X;
}

std::vector<double> pair_effect(const double* out, std::size_t na, std::size_t nb) {
  std::vector<double> M(na * nb);
  for (std::size_t r = 0; r < nb; ++r)
    for (std::size_t c = 0; c < na; ++c) M[c * nb + r] = out[r * na + c];
  return M;
}

std::vector<std::size_t> abs_order(const double* v, std::size_t n) {
  std::vector<std::size_t> idx(n);
  std::iota(idx.begin(), idx.end(), std::size_t{0});
  std::stable_sort(idx.begin(), idx.end(), [v](std::size_t i, std::size_t j) {
    const double a = std::fabs(v[i]), b = std::fabs(v[j]);
    // Testing a first makes two NaN values tie, which keeps the ordering valid and puts them last
    // in input order.
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
  });
  return idx;
}

std::vector<double> column_means(const double* x, std::size_t rows, std::size_t cols) {
  std::vector<double> m(cols, 0.0);
  if (rows == 0) {
    std::fill(m.begin(), m.end(), std::nan(""));
    return m;
  }
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t j = 0; j < cols; ++j) m[j] += x[r * cols + j];
  for (double& d : m) d /= static_cast<double>(rows);
  return m;
}

}  // namespace tarsic::core::effects
