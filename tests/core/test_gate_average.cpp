/*
 * Checks that the expert weights are the column means of gate rows scaled to sum to one, and that
 * the weighted average applies them, also with zero rows and a single expert.
 */
#include <cmath>

#include "check.hpp"
#include "core/gate_average.hpp"

using namespace tarsic::core::gates;

TEST("rows are normalised before the column means; an all-zero row gives NaN weights") {
  const double P[] = {1.0, 3.0, 2.0, 2.0};
  auto w = expert_weights(P, 2, 2);
  // The rows scale to (0.25, 0.75) and (0.5, 0.5), so the first weight is 0.375.
  CHECK_NEAR(w[0], (0.25 + 0.5) / 2, 1e-15);
  CHECK_NEAR(w[0] + w[1], 1.0, 1e-15);
  const double e[] = {4.0, 8.0};
  CHECK_NEAR(weighted_average(e, w), 4.0 * w[0] + 8.0 * w[1], 1e-12);
  const double Z[] = {0.0, 0.0, 1.0, 1.0};
  auto wz = expert_weights(Z, 2, 2);
  CHECK(std::isnan(wz[0]));
  CHECK(std::isnan(weighted_average(e, wz)));
  CHECK(std::isnan(expert_weights(P, 0, 2)[1]));
}

TEST("one expert takes all the weight") {
  const double P[] = {0.2, 0.9, 0.4};
  auto w = expert_weights(P, 3, 1);
  CHECK_NEAR(w[0], 1.0, 1e-15);
  const double e[] = {-2.5};
  CHECK_NEAR(weighted_average(e, w), -2.5, 1e-15);
}
