/*
 * Checks that a ReLU network is split into regions, groups of rows that switch on the same hidden
 * units, and that each region's affine map reproduces the network on them. A one-input network
 * small enough to solve by hand gives the expected sizes, maps, moments, importances and errors.
 * Random networks are then compared row by row with a plain forward pass, which shares no code
 * with the region search.
 */
#include <cmath>
#include <random>
#include <vector>

#include "check.hpp"
#include "core/errors.hpp"
#include "core/relu_regions.hpp"

using namespace tarsic::core::relu;

namespace {
// one input, two hidden units relu(x) and relu(-x), output 2*h0 - 3*h1 + 1
const double W1[] = {1.0, -1.0}, B1[] = {0.0, 0.0}, W2[] = {2.0, -3.0}, B2[] = {1.0};
const double MEAN[] = {0.0}, SCALE[] = {1.0};
// A layer is given as weights, biases, inputs, outputs. Weights are stored input by input, so
// input i to output o sits at i * out + o.
Network net() { return Network{{Layer{W1, B1, 1, 2}, Layer{W2, B2, 2, 1}}, MEAN, SCALE, 1}; }
}  // namespace

TEST("rows sharing a pattern form a region with its own affine map, larger regions first") {
  // Rows 1, 2 and 4 are positive and switch on h0; rows 0 and 3 switch on h1. That gives sizes 3
  // and 2, so the positive side is region 0.
  const double X[] = {-1.0, 2.0, 3.0, -4.0, 5.0};
  Regions r = find_regions(net(), X, 5);
  CHECK_EQ(r.count, std::size_t{2});
  CHECK_EQ(r.sizes[0], std::int64_t{3});
  CHECK_EQ(r.region_of_row[1], std::int64_t{0});
  CHECK_EQ(r.region_of_row[0], std::int64_t{1});
  // Each region takes 1 + p values, intercept first: with p = 1, region 0 fills places 0 and 1,
  // region 1 places 2 and 3.
  CHECK_NEAR(r.bias_weight[0], 1.0, 1e-12);
  CHECK_NEAR(r.bias_weight[1], 2.0, 1e-12);  // x > 0: 2x + 1
  CHECK_NEAR(r.bias_weight[3], 3.0, 1e-12);  // x < 0: -3(-x) + 1 = 3x + 1
  // Rows are listed region by region, so place 3, just after region 0's three rows, holds the
  // first row of region 1.
  CHECK_EQ(r.rows[0], std::int64_t{1});
  CHECK_EQ(r.rows[3], std::int64_t{0});
  std::vector<double> m, sd;
  // Region 0 picks y = 1, 2, 3, mean 2; region 1 picks 0 and 0, so its deviation is 0.
  const double y[] = {0, 1, 2, 0, 3};
  region_moments(r, y, m, sd);
  CHECK_NEAR(m[0], 2.0, 1e-12);
  CHECK_NEAR(sd[1], 0.0, 1e-12);
}

TEST("the scaler folds into the weights; no rows give no regions; a bad chain fails") {
  const double mean[] = {1.0}, scale[] = {2.0};
  Network n2 = net();
  n2.mean = mean;
  n2.scale = scale;
  const double X[] = {5.0};
  Regions r = find_regions(n2, X, 1);
  // z = (x - 1) / 2 > 0: 2z + 1 = x - 1 + 1
  CHECK_NEAR(r.bias_weight[1], 1.0, 1e-12);
  CHECK_NEAR(r.bias_weight[0], 0.0, 1e-12);
  CHECK_EQ(find_regions(net(), X, 0).count, std::size_t{0});
  Network bad = net();
  // The first layer gives two outputs, so a second layer expecting three cannot follow it.
  bad.layers[1].in = 3;
  CHECK_THROWS_AS(find_regions(bad, X, 1), tarsic::core::ValueError);
}

TEST("importances are shares of mean absolute centred contributions") {
  const double X[] = {-1.0, 1.0};
  Regions r = find_regions(net(), X, 2);
  auto fi = feature_importance(r, X, 2, 1);
  // A single feature holds the whole share.
  CHECK_NEAR(fi[0], 1.0, 1e-12);
}

// The network's output at one row, layer by layer.
static double forward(const Network& n, const double* x) {
  std::vector<double> a(n.p);
  for (std::size_t j = 0; j < n.p; ++j) a[j] = (x[j] - n.mean[j]) / n.scale[j];
  for (std::size_t l = 0; l < n.layers.size(); ++l) {
    const Layer& L = n.layers[l];
    std::vector<double> b(L.bias, L.bias + L.out);
    for (std::size_t i = 0; i < L.in; ++i)
      for (std::size_t o = 0; o < L.out; ++o) b[o] += a[i] * L.weight[i * L.out + o];
    // The last layer stays linear; clipping it would lose negative outputs.
    if (l + 1 < n.layers.size())
      for (double& v : b) v = v > 0 ? v : 0.0;
    a.swap(b);
  }
  return a[0];
}

TEST("every region's affine map gives the network's output on its rows, deep or without hidden layers") {
  std::mt19937_64 rng(3);
  std::normal_distribution<double> g(0.0, 1.0);
  const std::size_t p = 3;
  auto draw = [&](std::size_t k) {
    std::vector<double> v(k);
    for (double& x : v) x = g(rng);
    return v;
  };
  std::vector<double> w1 = draw(p * 5), b1 = draw(5), w2 = draw(5 * 70), b2 = draw(70), w3 = draw(70), b3 = draw(1);
  const double mean[] = {0.5, -1.0, 2.0}, scale[] = {2.0, 0.5, 1.5};
  // 75 hidden units: patterns of two words
  Network deep{{Layer{w1.data(), b1.data(), p, 5}, Layer{w2.data(), b2.data(), 5, 70}, Layer{w3.data(), b3.data(), 70, 1}},
               mean, scale, p};
  // Reuses the first p weights of w1 and the single bias b3. With no hidden unit there is no
  // pattern to differ, hence one region for any n.
  Network flat{{Layer{w1.data(), b3.data(), p, 1}}, mean, scale, p};
  for (std::size_t n : {1u, 7u, 64u, 513u}) {
    std::vector<double> X = draw(n * p);
    for (const Network* net : {&deep, &flat}) {
      Regions r = find_regions(*net, X.data(), n);
      CHECK(r.count >= 1 && r.count <= n);
      for (std::size_t i = 0; i < n; ++i) {
        const double* bw = r.bias_weight.data() + static_cast<std::size_t>(r.region_of_row[i]) * (1 + p);
        double v = bw[0];
        // The map is applied to raw inputs, while forward scales them first, so agreement also
        // proves the scaler was folded in.
        for (std::size_t j = 0; j < p; ++j) v += bw[1 + j] * X[i * p + j];
        CHECK_NEAR(v, forward(*net, X.data() + i * p), 1e-9);
      }
    }
    CHECK_EQ(find_regions(flat, X.data(), n).count, std::size_t{1});
  }
}

TEST("each region's squared error on its own rows and on every row") {
  const double X[] = {-1.0, 2.0, 3.0, -4.0, 5.0}, y[] = {0.0, 5.0, 7.0, -11.0, 10.0};
  Regions r = find_regions(net(), X, 5);
  std::vector<double> local, global;
  region_mse(r, X, y, 5, 1, 5, local, global);
  CHECK_EQ(local.size(), std::size_t{2});  // no more regions than there are
  // region 0 (x > 0): 2x + 1 gives 5, 7, 11 against 5, 7, 10
  CHECK_NEAR(local[0], 1.0 / 3.0, 1e-12);
  // region 1 (x < 0): 3x + 1 gives -2, -11 against 0, -11
  CHECK_NEAR(local[1], 2.0, 1e-12);
  // 2x + 1 on every row: -1, 5, 7, -7, 11 against 0, 5, 7, -11, 10
  CHECK_NEAR(global[0], (1.0 + 0 + 0 + 16.0 + 1.0) / 5.0, 1e-12);
  // A limit of zero regions must also clear what the previous call left in both vectors.
  region_mse(r, X, y, 5, 1, 0, local, global);
  CHECK(local.empty() && global.empty());
}
