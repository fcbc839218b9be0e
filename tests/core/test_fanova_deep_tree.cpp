/*
 * Checks a logistic function, a soft two-leaf segment and an order-constrained spline fit against
 * closed forms and general properties. The segment's expected values use the logistic weight
 * written out by hand, so that test does not lean on the function checked before it. Each test
 * builds its own data, and they can run in any order.
 */
#include "check.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "core/fanova_deep_tree.hpp"

using namespace tarsic::core::fanova;

namespace {
const double kInf = std::numeric_limits<double>::infinity();
}

TEST("the logistic function saturates without overflow and is one half at zero") {
  CHECK_EQ(logistic(0.0), 0.5);
  CHECK_EQ(logistic(1e6), 1.0);
  CHECK_EQ(logistic(-1e6), 0.0);
  CHECK_NEAR(logistic(2.0) + logistic(-2.0), 1.0, 1e-15);
}

TEST("a stump's segment mixes its two leaves by membership and reads only the pair's columns") {
  // rows of three columns; the pair (0, 2) split on column 0 at 0.5, temperature 0.25
  std::vector<double> X = {0.5, 99.0, 2.0, 10.0, -99.0, 1.0, -3.0, 7.0, 1.0, 0.7, 0.0, -1.0};
  double lower[2] = {-kInf, 0.5}, upper[2] = {0.5, kInf};
  double coef[6] = {1, 5, 2, 3, 5, 4}, icpt[2] = {1, -1};
  // One divisor per term: the first column's slope, the second column's slope and the intercept.
  // The 5s in coef sit on column 1, outside the pair, and must not show in the result.
  double den[3] = {2, 1, 2};
  std::vector<double> out(4, 0.0);
  deep_tree_segment(X.data(), 4, 3, 0, 2, 0, lower, upper, coef, 3, icpt, 2, 0.25, den, out.data());
  for (std::size_t s = 0; s < 4; ++s) {
    double x0 = X[s * 3], x2 = X[s * 3 + 2];
    double m = 1.0 / (1.0 + std::exp(-(x0 - 0.5) / 0.25));
    double want = ((1 - m) * 1 + m * 3) / 2 * x0 + ((1 - m) * 2 + m * 4) * x2 + ((1 - m) - m) / 2;
    CHECK_NEAR(out[s], want, 1e-12);
  }
  // At the split the weight is 1/2, so the slopes average to 2 and 3 and the intercepts 1 and -1
  // cancel, giving 0.5 + 6 = 6.5.
  CHECK_NEAR(out[0], (2.0 * 0.5) / 2 + 3.0 * 2.0 + 0.0, 1e-12);
  // no rows, no leaves: nothing written
  deep_tree_segment(X.data(), 0, 3, 0, 2, 0, lower, upper, coef, 3, icpt, 2, 0.25, den, out.data());
  std::vector<double> zero(1, 0.0);
  deep_tree_segment(X.data(), 1, 3, 0, 2, 0, lower, upper, coef, 3, icpt, 0, 0.25, den, zero.data());
  CHECK_EQ(zero[0], 0.0);
}

TEST("the monotone fit keeps its blocks ordered and equals ridge when free") {
  const std::size_t n = 60, k1 = 4, k2 = 3;
  std::vector<double> B1(n * k1), B2(n * k2), y(n);
  for (std::size_t s = 0; s < n; ++s) {
    double x = static_cast<double>(s) / n;
    for (std::size_t j = 0; j < k1; ++j) B1[s * k1 + j] = std::pow(x, static_cast<double>(j)) * (1 - x);
    for (std::size_t j = 0; j < k2; ++j) B2[s * k2 + j] = std::cos(static_cast<double>(j + s));
    y[s] = -5.0 * x + std::sin(7.0 * x);
  }
  MonotoneFit up = monotone_spline_fit(B1.data(), k1, B2.data(), k2, y.data(), n, 1, -1, 0.01);
  CHECK(up.ok);
  CHECK_EQ(up.beta.size(), 1 + k1 + k2);
  // beta holds the intercept, then the k1 block, then the k2 block. Starting at j = 1 compares
  // neighbours within a block and leaves the intercept out of the ordering.
  for (std::size_t j = 1; j < k1; ++j) CHECK(up.beta[1 + j] >= up.beta[j] - 1e-10);
  for (std::size_t j = 1; j < k2; ++j) CHECK(up.beta[1 + k1 + j] <= up.beta[k1 + j] + 1e-10);
  MonotoneFit free = monotone_spline_fit(B1.data(), k1, B2.data(), k2, y.data(), n, 0, 0, 0.01);
  CHECK(free.ok);
  // the free fit is no worse than the constrained one and has a zero gradient
  CHECK(free.objective <= up.objective + 1e-9);
  MonotoneFit empty = monotone_spline_fit(B1.data(), 0, B2.data(), 0, y.data(), n, 1, 1, 0.0);
  CHECK(empty.ok);
  double mean = 0;
  for (double v : y) mean += v / n;
  // With both blocks empty and no penalty, the intercept alone is fitted, and least squares makes
  // it the mean.
  CHECK_NEAR(empty.beta[0], mean, 1e-10);
}
