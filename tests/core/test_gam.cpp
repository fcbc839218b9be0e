// B-spline bases and the additive model with pairs.
#include "check.hpp"
#include "core/gam.hpp"

#include <cmath>
#include <numeric>
#include <random>
#include <vector>

using namespace tarsic::core;

TEST("B-splines: partition of unity, clamped outside the knots, one row") {
  std::vector<double> knots = {0, 0, 0, 0, 1, 2, 3, 3, 3, 3};
  std::vector<double> x = {-5, 0, 0.5, 1, 2.999, 3, 7, 1.5};
  auto B = bspline_matrix(x.data(), x.size(), 1, 3, knots);
  // Width is the knot count minus the degree minus one: 10 - 3 - 1 = 6 functions.
  const std::size_t w = knots.size() - 4;
  CHECK_EQ(B.size(), x.size() * w);
  for (std::size_t i = 0; i < x.size(); ++i) {
    double s = 0;
    for (std::size_t j = 0; j < w; ++j) {
      s += B[i * w + j];
      // The small negative allowance is for rounding; the functions themselves are non-negative.
      CHECK(B[i * w + j] >= -1e-15);
    }
    CHECK_NEAR(s, 1.0, 1e-12);
  }
  for (std::size_t j = 0; j < w; ++j) CHECK_EQ(B[0 * w + j], B[1 * w + j]);  // below the range: the end
  for (std::size_t j = 0; j < w; ++j) CHECK_EQ(B[6 * w + j], B[5 * w + j]);  // above the range: the end
  // At the last knot the final function carries the whole weight. Half-open knot intervals would
  // leave this point in none of them, so the right end needs its own handling.
  CHECK_NEAR(B[5 * w + w - 1], 1.0, 1e-12);
  auto one = bspline_matrix(x.data() + 7, 1, 1, 3, knots);
  CHECK_EQ(one.size(), w);
  CHECK(bspline_matrix(x.data(), 0, 1, 3, knots).empty());
  CHECK(bspline_matrix(x.data(), 3, 1, 3, {0, 1}).empty());  // too few knots for the degree
}

TEST("B-splines read a strided column (one column of a row-major table)") {
  std::vector<double> table = {0.2, 9, 1.7, 9, 2.4, 9};
  std::vector<double> col = {0.2, 1.7, 2.4};
  std::vector<double> knots = {0, 0, 0, 1, 2, 3, 3, 3};
  // Compared exactly, since the stride may change only where values are read, not the arithmetic.
  CHECK(bspline_matrix(table.data(), 3, 2, 2, knots) == bspline_matrix(col.data(), 3, 1, 2, knots));
}

TEST("bases: quantile knots, straight line for few values, categorical levels") {
  std::vector<double> x(101);
  std::iota(x.begin(), x.end(), 0.0);
  GamBasis b = gam_basis(x.data(), x.size(), 1, false, 5, 3);
  CHECK_EQ(b.degree, 3);
  // Five knot positions with degree 3 give 5 + 3 - 1 = 7 functions.
  CHECK_EQ(b.width(), 5u + 2u);
  CHECK_EQ(b.knots.front(), 0.0);
  CHECK_EQ(b.knots.back(), 100.0);
  // The positions are 0, 25, 50, 75 and 100. The first is repeated up to index 3, so the median is
  // at index 5.
  CHECK_EQ(b.knots[3 + 2], 50.0);
  GamBasis line = gam_basis(x.data(), x.size(), 1, false, 1, 3);
  CHECK_EQ(line.degree, 0);
  CHECK_EQ(line.width(), 1u);
  double v;
  // The straight-line basis is measured from its centre, hence zero there.
  line.eval(line.centre, &v);
  CHECK_NEAR(v, 0.0, 1e-12);
  std::vector<double> c = {3, 1, 3, 7};
  GamBasis cat = gam_basis(c.data(), c.size(), 1, true, 8, 3);
  // Levels are sorted and stripped of duplicates, so 7 gets column 2 whatever the order of the
  // data.
  CHECK(cat.levels == (std::vector<double>{1, 3, 7}));
  CHECK_EQ(cat.eval(7, &v), 2u);
  CHECK_EQ(v, 1.0);
  cat.eval(5, &v);
  CHECK_EQ(v, 0.0);  // unseen level
  GamBasis empty = gam_basis(x.data(), 0, 1, false, 8, 3);
  CHECK_EQ(empty.degree, 0);
}

TEST("additive fit: record adds up, effects centred, the real pair chosen") {
  std::mt19937 rng(1);
  std::uniform_real_distribution<double> u(-2, 2);
  const std::size_t n = 3000, p = 3;
  std::vector<double> X(n * p), y(n), w(n, 1.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < p; ++j) X[i * p + j] = u(rng);
    // The product of two independent centred inputs has no main effect in either, so x1 and x2 can
    // be explained only through their pair. This makes (1, 2) the one right choice when
    // interact_num is 1.
    y[i] = std::sin(X[i * p]) + X[i * p + 1] * X[i * p + 2];
  }
  GamSettings s;
  s.interact_num = 1;
  s.threads = 3;
  GamModel m = fit_gam(X.data(), n, p, {false, false, false}, y.data(), w.data(), s);
  CHECK_EQ(m.pairs.size(), 1u);
  CHECK_EQ(m.pairs[0].j, 1u);
  CHECK_EQ(m.pairs[0].k, 2u);
  // sum starts at the intercept and gathers each effect in turn; at the end it must equal the
  // prediction row by row.
  std::vector<double> pred(n), e(n), sum(n, m.intercept);
  gam_predict(m, X.data(), n, pred.data());
  double sse = 0, sst = 0;
  // sst is taken about zero, not about the mean of y.
  for (std::size_t i = 0; i < n; ++i) sse += (pred[i] - y[i]) * (pred[i] - y[i]), sst += y[i] * y[i];
  CHECK(sse < 0.01 * sst);
  for (std::size_t j = 0; j < p; ++j) {
    gam_main_effect(m, j, X.data(), n, e.data());
    double mean = 0;
    for (std::size_t i = 0; i < n; ++i) sum[i] += e[i], mean += e[i] / n;
    // The effects are centred over the training rows, so the constant part of the model sits in
    // the intercept alone.
    CHECK_NEAR(mean, 0.0, 1e-9);
  }
  gam_pair_effect(m, 0, X.data(), n, e.data());
  double mean = 0;
  for (std::size_t i = 0; i < n; ++i) sum[i] += e[i], mean += e[i] / n;
  CHECK_NEAR(mean, 0.0, 1e-9);
  for (std::size_t i = 0; i < n; ++i) CHECK_NEAR(sum[i], pred[i], 1e-10);
}

TEST("additive fit: one row, zero weights, logistic loss, thread counts agree") {
  std::vector<double> X = {0.5, 1.0}, y = {2.0}, w = {1.0};
  GamSettings s;
  GamModel one = fit_gam(X.data(), 1, 2, {false, false}, y.data(), w.data(), s);
  double out;
  gam_predict(one, X.data(), 1, &out);
  CHECK_NEAR(out, 2.0, 1e-9);

  std::mt19937 rng(2);
  std::uniform_real_distribution<double> u(-1, 1);
  const std::size_t n = 800;
  std::vector<double> Xs(n * 2), ys(n), ws(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The second column takes the values 0, 1 and 2, as u + 1 lies in [0, 2), and is passed as
    // categorical below.
    Xs[2 * i] = u(rng), Xs[2 * i + 1] = std::floor(3 * (u(rng) + 1) / 2);
    // The comparison binds last: the label is 1 when the whole sum, noise included, exceeds 0.3.
    ys[i] = Xs[2 * i] + 0.3 * Xs[2 * i + 1] + 0.2 * u(rng) > 0.3 ? 1 : 0;
    // One row in five has no weight, so 640 of the 800 rows drive the fit.
    ws[i] = i % 5 == 0 ? 0.0 : 1.0;
  }
  s.logistic = true;
  s.interact_num = 1;
  s.threads = 1;
  GamModel a = fit_gam(Xs.data(), n, 2, {false, true}, ys.data(), ws.data(), s);
  s.threads = 4;
  GamModel b = fit_gam(Xs.data(), n, 2, {false, true}, ys.data(), ws.data(), s);
  std::vector<double> pa(n), pb(n);
  gam_predict(a, Xs.data(), n, pa.data());
  gam_predict(b, Xs.data(), n, pb.data());
  // A small tolerance is allowed because sums split over threads may be added in another order and
  // round differently.
  for (std::size_t i = 0; i < n; ++i) CHECK_NEAR(pa[i], pb[i], 1e-9);
  std::size_t right = 0;
  // With the logistic loss the prediction is a log-odds, so class 1 starts at 0, not at one half.
  // Rows of zero weight are counted as well.
  for (std::size_t i = 0; i < n; ++i) right += (pa[i] > 0) == (ys[i] > 0.5);
  CHECK(right > n * 8 / 10);
}

TEST("pair scores: a pure product scores above independent noise") {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-1, 1);
  const std::size_t n = 2000, p = 3;
  std::vector<double> X(n * p), r(n), w(n, 1.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < p; ++j) X[i * p + j] = u(rng);
    r[i] = X[i * p] * X[i * p + 2] + 0.1 * u(rng);
  }
  // The model is assembled by hand with only p and the main bases; the scores are computed from r,
  // which stands for the residual, so no fit is needed.
  GamModel m;
  m.p = p;
  // Column j of the row-major table starts at offset j and has stride p.
  for (std::size_t j = 0; j < p; ++j) m.main.push_back(gam_basis(X.data() + j, n, p, false, 8, 3));
  auto s = gam_pair_scores(m, X.data(), n, r.data(), w.data(), 2);
  // Three inputs give 3 * 2 / 2 pairs, in the order (0, 1), (0, 2), (1, 2).
  CHECK_EQ(s.size(), 3u);
  CHECK(s[1] > 10 * std::fabs(s[0]));  // (0, 2) against (0, 1)
  CHECK(s[1] > 10 * std::fabs(s[2]));
  auto none = gam_pair_scores(m, X.data(), 0, r.data(), w.data(), 2);
  CHECK_EQ(none[0], 0.0);
}
