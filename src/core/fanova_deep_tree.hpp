// Kernels of the neural-tree effects: the soft-split segment of one pair and
// one split group, and the monotone-constrained spline fit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarsic::core::fanova {

// 1 / (1 + exp(-z)) without overflow for any z.
double logistic(double z);

// One segment of a pair (a, b) of a split group on column `split`: per row s,
//   (C[s, a] / d0) * x[s, a] + (C[s, b] / d1) * x[s, b] + I[s] / d2,
// where C and I are the leaves' coefficients and intercepts mixed by each
// row's soft membership (left leaf, lower = -inf: 1 - logistic((x - upper) / T);
// right leaf, upper = +inf: logistic((x - lower) / T); else none). Only the two
// columns a and b of the mixture are formed. X row-major with `stride`
// elements per row; coef row-major, leaves x p. Adds to out.
void deep_tree_segment(const double* X, std::size_t rows, std::size_t stride, std::int64_t a, std::int64_t b,
                       std::int64_t split, const double* lower, const double* upper, const double* coef,
                       std::size_t p, const double* intercept, std::size_t leaves, double temperature,
                       const double denominators[3], double* out);

struct MonotoneFit {
  bool ok = false;
  std::string message;
  std::vector<double> beta;  // intercept, then the first block, then the second
  double objective = 0.0;
};

// min over beta of |[1 | B1 | B2] beta - y|^2 + alpha * |beta[1:]|^2, each
// block kept non-decreasing (direction 1), non-increasing (-1) or free (other).
// B1, B2 row-major (n x k1, n x k2). An exact active-set method on the
// normal equations, built once; fails with a message past its iteration limit.
MonotoneFit monotone_spline_fit(const double* B1, std::size_t k1, const double* B2, std::size_t k2, const double* y,
                                std::size_t n, int direction1, int direction2, double alpha);

}  // namespace tarsic::core::fanova
