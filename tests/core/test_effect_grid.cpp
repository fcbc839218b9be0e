/*
 * Checks the effect grid helpers on small inputs with results worked out by hand: building grids,
 * collecting distinct values, probing pairs, ordering by magnitude and averaging columns. The
 * tests share no state. The pair test chains two calls, since pair_effect has to undo the row
 * order that pair_probe lays down.
 */
#include <cmath>

#include "check.hpp"
#include "core/effect_grid.hpp"
#include "core/errors.hpp"

using namespace tarsic::core::effects;

TEST("a grid spans its ends, one value is the lower end, none is empty, a negative count fails") {
  auto g = linspace(0.0, 1.0, 5);
  CHECK_EQ(g.size(), std::size_t{5});
  CHECK_NEAR(g[1], 0.25, 1e-15);
  CHECK_EQ(g[4], 1.0);
  CHECK_EQ(linspace(2.0, 7.0, 1)[0], 2.0);
  CHECK(linspace(2.0, 7.0, 0).empty());
  CHECK_THROWS_AS(linspace(0.0, 1.0, -1), tarsic::core::ValueError);
}

TEST("distinct values come ascending from a strided column with NaN once and last") {
  const double x[] = {3, 9, 1, 9, NAN, 9, 3, 9, NAN, 9};
  auto u = sorted_unique(x, 5, 2);
  CHECK_EQ(u.size(), std::size_t{3});
  CHECK_EQ(u[0], 1.0);
  CHECK_EQ(u[1], 3.0);
  CHECK(std::isnan(u[2]));
  CHECK(sorted_unique(x, 0).empty());
}

TEST("the pair probe runs the second grid reversed outside and the first inside, and folds back") {
  std::vector<double> a = {1, 2, 3}, b = {10, 20};
  // Six rows of three columns, with the grids in columns 0 and 2 and column 1 left at zero. Row 4
  // is outer step 1, where b is 10, and inner step 1, where a is 2.
  auto X = pair_probe(a, b, 3, 0, 2);
  CHECK_EQ(X.size(), std::size_t{18});
  CHECK_EQ(X[0 * 3 + 0], 1.0);
  CHECK_EQ(X[0 * 3 + 2], 20.0);
  CHECK_EQ(X[4 * 3 + 0], 2.0);
  CHECK_EQ(X[4 * 3 + 2], 10.0);
  CHECK_EQ(X[4 * 3 + 1], 0.0);
  std::vector<double> out(6);
  for (std::size_t k = 0; k < 6; ++k) out[k] = X[k * 3] * X[k * 3 + 2];
  auto M = pair_effect(out.data(), 3, 2);
  CHECK_EQ(M[0 * 2 + 0], 1.0 * 20.0);  // row A[0], first column B[last]
  CHECK_EQ(M[2 * 2 + 1], 3.0 * 10.0);
  CHECK(pair_probe({}, b, 3, 0, 1).empty());
}

TEST("orders by magnitude keeping ties in place and NaN last") {
  const double v[] = {0.3, NAN, -0.5, 0.1, -0.1};
  // Magnitudes are 0.3, NaN, 0.5, 0.1, 0.1, so rows 3 and 4 tie.
  auto o = abs_order(v, 5);
  CHECK_EQ(o[0], std::size_t{3});
  CHECK_EQ(o[1], std::size_t{4});
  CHECK_EQ(o[2], std::size_t{0});
  CHECK_EQ(o[3], std::size_t{2});
  CHECK_EQ(o[4], std::size_t{1});
  CHECK(abs_order(v, 0).empty());
}

TEST("column means of a row-major matrix, NaN for no rows") {
  const double x[] = {1, 2, 3, 4};
  auto m = column_means(x, 2, 2);
  CHECK_EQ(m[0], 2.0);
  CHECK_EQ(m[1], 3.0);
  CHECK(std::isnan(column_means(x, 0, 2)[0]));
}
