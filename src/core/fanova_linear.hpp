// Piecewise-linear effects of linear-leaf trees (per interval or per cell a
// plane), their closed-form purification, and the B-spline basis.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarsic::core::fanova {

// Intervals read lower < x <= upper; `splits` ascending, first -inf, last +inf.
std::size_t interval_of(const std::vector<double>& splits, double x);

// A main effect: coef[k] * x + intercept[k] on interval k.
struct LinearMain {
  std::int64_t feature = 0;
  std::vector<double> splits, coef, intercept;
  double at(double x) const;
};

// A pair: coef1 * x1 + coef2 * x2 + intercept on cell (r, c), row-major,
// rows following the first feature.
struct LinearPair {
  std::int64_t first = 0, second = 0;
  std::vector<double> splits1, splits2, coef1, coef2, intercept;
  double at(double x1, double x2) const;
};

// out[i] += every main and every pair at row i of X (row-major, `stride`
// elements between rows).
void add_linear_effects(const std::vector<LinearMain>& mains, const std::vector<LinearPair>& pairs, const double* X,
                        std::size_t rows, std::size_t stride, double* out);

// Makes every pair zero-mean along each axis and every main zero-mean under
// the product of the sample's marginals (row-major sample, `n_features`
// columns, NaN rows of a column left out of its marginal). The means move to
// the mains (created for a feature without one: `mains` may grow) and to the
// returned constant; the sum of all effects is unchanged at every point.
double purify_linear(std::vector<LinearMain>& mains, std::vector<LinearPair>& pairs, const double* sample,
                     std::size_t rows, std::size_t n_features);

// The B-spline basis of `degree` on `knots` at each x (x clipped into
// [knots[degree], knots[m - degree - 1]], the right end inside the last
// function): rows x (m - degree - 1) values, row-major.
std::vector<double> bspline_basis(const double* x, std::size_t rows, std::size_t stride, int degree,
                                  const std::vector<double>& knots);

}  // namespace tarsic::core::fanova
