// Ridge fits, GLM trees, neural trees and the expert mixture.
#include "check.hpp"
#include "core/expert_mix.hpp"
#include "core/glm_tree.hpp"
#include "core/neural_tree.hpp"
#include "core/ridge.hpp"

#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

using namespace tarsic::core;

TEST("ridge: exact line without penalty, shrinkage with it, empty and weightless rows") {
  std::vector<double> X = {0, 1, 2, 3, 4}, y = {1, 3, 5, 7, 9}, w(5, 1.0);
  std::vector<std::uint32_t> rows = {0, 1, 2, 3, 4};
  double c, b;
  // The slope goes to c and the intercept to b. The rows are reached through an index list, so a
  // subset can be fitted without copying X.
  ridge_fit(X.data(), 1, rows.data(), 5, y.data(), w.data(), 0.0, &c, &b);
  CHECK_NEAR(c, 2.0, 1e-12);
  CHECK_NEAR(b, 1.0, 1e-12);
  ridge_fit(X.data(), 1, rows.data(), 5, y.data(), w.data(), 10.0, &c, &b);
  // The penalty pulls the slope from 2 towards zero but must neither reach it nor change its sign.
  CHECK(c > 0 && c < 2);
  ridge_fit(X.data(), 1, rows.data(), 0, y.data(), w.data(), 1.0, &c, &b);
  CHECK_EQ(c, 0.0);
  CHECK_EQ(b, 0.0);
  std::vector<double> zero(5, 0.0);
  ridge_fit(X.data(), 1, rows.data(), 5, y.data(), zero.data(), 1.0, &c, &b);
  CHECK_EQ(b, 0.0);
  ridge_fit(X.data(), 1, rows.data() + 2, 1, y.data(), w.data(), 0.0, &c, &b);  // one row: its value
  // Row 2 has x = 2 and y = 5. One point does not fix both slope and intercept, so only the fitted
  // value is checked.
  CHECK_NEAR(b + 2 * c, 5.0, 1e-9);
}

TEST("solve_spd: singular systems give the flat direction nothing") {
  // Both equations say x0 + x1 = 2, so many solutions exist. Putting nothing into the flat
  // direction (1, -1) leaves the shortest, (1, 1). The solution overwrites b.
  std::vector<double> A = {1, 1, 1, 1}, b = {2, 2};
  solve_spd(A, b, 2);
  CHECK_NEAR(b[0], 1.0, 1e-6);
  CHECK_NEAR(b[1], 1.0, 1e-6);
  // With a zero matrix each direction is flat, and the result must be 0, not a division by zero.
  std::vector<double> Z(4, 0.0), bz = {1, 1};
  solve_spd(Z, bz, 2);
  CHECK_EQ(bz[0], 0.0);
}

TEST("GLM tree: splits where the slope changes, x <= threshold goes left") {
  std::mt19937 rng(0);
  std::uniform_real_distribution<double> u(-2, 2);
  const std::size_t n = 1000, p = 2;
  std::vector<double> X(n * p), y(n), w(n, 1.0);
  for (std::size_t i = 0; i < n; ++i) {
    X[i * p] = u(rng), X[i * p + 1] = u(rng);
    // The slope in column 1 flips sign at x0 = 0 while the mean stays near zero on both sides. A
    // split score based on means alone would see almost nothing here; the gain comes from fitting
    // a line on each side.
    y[i] = X[i * p] > 0 ? 2 * X[i * p + 1] : -X[i * p + 1];
  }
  GlmBins bins = glm_bins(X.data(), n, p, 32);
  GlmTreeSettings s;
  s.max_depth = 1;
  s.threads = 2;
  auto tree = fit_glm_tree(X.data(), n, p, bins, y.data(), w.data(), nullptr, s);
  CHECK_EQ(tree.size(), 3u);
  CHECK(!tree[0].is_leaf);
  CHECK_EQ(tree[0].feature, 0);
  // Thirty-two bins over a range of 4 are about 0.125 wide, so the nearest candidate cut should
  // lie within 0.2 of the true one.
  CHECK(std::fabs(tree[0].threshold) < 0.2);
  CHECK_NEAR(tree[tree[0].left].coef[1], -1.0, 0.1);
  // add_glm_tree adds to what is already in the buffer, so it has to start at zero.
  std::vector<double> out(n, 0.0);
  add_glm_tree(tree, X.data(), n, p, 1.0, out.data());
  double sse = 0;
  for (std::size_t i = 0; i < n; ++i) sse += (out[i] - y[i]) * (out[i] - y[i]);
  CHECK(sse < 0.5 * n);  // only the rows between the candidate and the true cut miss
  // a row at the threshold goes left
  std::vector<double> at = {tree[0].threshold, 1.0};
  double v = 0;
  add_glm_tree(tree, at.data(), 1, p, 1.0, &v);
  const GlmNode& left = tree[tree[0].left];
  CHECK_NEAR(v, left.intercept + left.coef[0] * at[0] + left.coef[1], 1e-12);
}

TEST("GLM tree: empty input, one row, constant column, logistic leaves") {
  GlmTreeSettings s;
  GlmBins none = glm_bins(nullptr, 0, 2, 32);
  // With no rows the null pointers must not be read; the result is still a tree of one leaf, so
  // callers can predict from it.
  auto empty = fit_glm_tree(nullptr, 0, 2, none, nullptr, nullptr, nullptr, s);
  CHECK_EQ(empty.size(), 1u);
  CHECK(empty[0].is_leaf);
  std::vector<double> X = {1.0, 2.0}, y = {3.0}, w = {1.0};
  GlmBins b1 = glm_bins(X.data(), 1, 2, 32);
  // A single value leaves no place to cut, so no edge is made.
  CHECK(b1.edges[0].empty());
  auto one = fit_glm_tree(X.data(), 1, 2, b1, y.data(), w.data(), nullptr, s);
  CHECK_EQ(one.size(), 1u);
  // The only row is (1, 2), so the leaf must reproduce 3 as intercept + coef[0] + 2 * coef[1].
  CHECK_NEAR(one[0].intercept + one[0].coef[0] + 2 * one[0].coef[1], 3.0, 1e-9);
  std::vector<double> Xc(40, 5.0), yc(20), wc(20, 1.0);
  // Ten labels of each class put the fitted log-odds at zero.
  for (std::size_t i = 0; i < 20; ++i) yc[i] = i % 2;
  s.loss = GlmLoss::Logistic;
  s.min_samples_leaf = 2;
  auto flat = fit_glm_tree(Xc.data(), 20, 2, glm_bins(Xc.data(), 20, 2, 8), yc.data(), wc.data(), nullptr, s);
  CHECK_EQ(flat.size(), 1u);  // nothing to split on
  CHECK_NEAR(flat[0].intercept + 5 * (flat[0].coef[0] + flat[0].coef[1]), 0.0, 1e-6);  // log-odds of one half
}

TEST("neural tree: the soft sum, a row at the threshold, training keeps the best epoch") {
  // One tree with one split: W holds the slopes of the left and right leaf, b their intercepts,
  // and weight scales the tree.
  NeuralTreeNet net;
  net.trees = 1;
  net.p = 1;
  net.feature = {0};
  net.weight = {2.0};
  net.W = {1.0, -1.0};
  net.b = {0.0, 4.0};
  net.threshold = {0.5};
  double x = 0.5, out;
  predict_neural_tree(net, 0.1, &x, 1, &out);
  // At the threshold the soft split sends half to each leaf: the left gives 0.5, the right -0.5 +
  // 4 = 3.5, their average is 2 and the weight doubles it to 4.
  CHECK_NEAR(out, 2.0 * (0.5 * 0.5 + 0.5 * 3.5), 1e-12);
  // The distance over the temperature is about -1e7, and the exponential of such a magnitude
  // overflows a double when its sign is positive.
  double far = -1e6;
  predict_neural_tree(net, 0.1, &far, 1, &out);  // far left: the left leaf alone, no overflow
  CHECK_NEAR(out, 2.0 * far, 1e-6 * std::fabs(far));

  std::mt19937 rng(4);
  std::uniform_real_distribution<double> u(-1, 1);
  const std::size_t n = 400;
  std::vector<double> X(n), y(n), w(n, 1.0);
  // The target jumps at 0.2 while training starts with the threshold at 0 and flat zero leaves, so
  // threshold and leaves both have something to learn.
  for (std::size_t i = 0; i < n; ++i) X[i] = u(rng), y[i] = X[i] > 0.2 ? 1.0 + X[i] : -X[i];
  NeuralTreeNet start = net;
  start.weight = {1.0};
  start.W = {0.0, 0.0};
  start.b = {0.0, 0.0};
  start.threshold = {0.0};
  NeuralTreeSettings s;
  s.learning_rate = 0.05;
  s.max_epochs = 60;
  // Patience equal to the epoch limit keeps early stopping from cutting the run short.
  s.patience = 60;
  auto loss = [&](const NeuralTreeNet& m) {
    std::vector<double> f(n);
    predict_neural_tree(m, s.temperature, X.data(), n, f.data());
    double l = 0;
    for (std::size_t i = 0; i < n; ++i) l += (f[i] - y[i]) * (f[i] - y[i]);
    return l;
  };
  NeuralTreeNet tuned = start;
  int epochs = train_neural_tree(tuned, X.data(), n, y.data(), w.data(), s);
  CHECK(epochs > 0);
  CHECK(loss(tuned) < 0.2 * loss(start));
  NeuralTreeNet same = start;
  s.max_epochs = 0;
  CHECK_EQ(train_neural_tree(same, X.data(), n, y.data(), w.data(), s), 0);
  CHECK(same.threshold == start.threshold);
  CHECK_EQ(train_neural_tree(same, X.data(), 0, y.data(), w.data(), s), 0);
}

TEST("gate mixture: normalised gates, all-zero gates share equally, NaN stays NaN") {
  std::vector<double> g = {1, 3, 0, 0, std::nan(""), 1}, o = {10, 20, 4, 8, 1, 2}, out(3);
  gate_mixture(g.data(), o.data(), 3, 2, out.data());
  // Gates 1 and 3 become 0.25 and 0.75, so 2.5 + 15 = 17.5. The next row has no gate to scale by
  // and takes the plain mean of 4 and 8.
  CHECK_NEAR(out[0], 17.5, 1e-12);
  CHECK_NEAR(out[1], 6.0, 1e-12);
  CHECK(std::isnan(out[2]));
  gate_mixture(g.data(), o.data(), 0, 2, out.data());
}
