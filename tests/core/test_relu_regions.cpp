#include <cmath>

#include "check.hpp"
#include "core/errors.hpp"
#include "core/relu_regions.hpp"

using namespace tarsic::core::relu;

namespace {
// one input, two hidden units relu(x) and relu(-x), output 2*h0 - 3*h1 + 1
const double W1[] = {1.0, -1.0}, B1[] = {0.0, 0.0}, W2[] = {2.0, -3.0}, B2[] = {1.0};
const double MEAN[] = {0.0}, SCALE[] = {1.0};
Network net() { return Network{{Layer{W1, B1, 1, 2}, Layer{W2, B2, 2, 1}}, MEAN, SCALE, 1}; }
}  // namespace

TEST("rows sharing a pattern form a region with its own affine map, larger regions first") {
  const double X[] = {-1.0, 2.0, 3.0, -4.0, 5.0};
  Regions r = find_regions(net(), X, 5);
  CHECK_EQ(r.count, std::size_t{2});
  CHECK_EQ(r.sizes[0], std::int64_t{3});
  CHECK_EQ(r.region_of_row[1], std::int64_t{0});
  CHECK_EQ(r.region_of_row[0], std::int64_t{1});
  CHECK_NEAR(r.bias_weight[0], 1.0, 1e-12);
  CHECK_NEAR(r.bias_weight[1], 2.0, 1e-12);  // x > 0: 2x + 1
  CHECK_NEAR(r.bias_weight[3], 3.0, 1e-12);  // x < 0: -3(-x) + 1 = 3x + 1
  CHECK_EQ(r.rows[0], std::int64_t{1});
  CHECK_EQ(r.rows[3], std::int64_t{0});
  std::vector<double> m, sd;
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
  bad.layers[1].in = 3;
  CHECK_THROWS_AS(find_regions(bad, X, 1), tarsic::core::ValueError);
}

TEST("importances are shares of mean absolute centred contributions") {
  const double X[] = {-1.0, 1.0};
  Regions r = find_regions(net(), X, 2);
  auto fi = feature_importance(r, X, 2, 1);
  CHECK_NEAR(fi[0], 1.0, 1e-12);
}
