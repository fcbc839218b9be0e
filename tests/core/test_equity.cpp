// Fairness measures: definitions on small groups, NaN where undefined.
#include "check.hpp"
#include "core/equity.hpp"

#include <cmath>
#include <vector>

using namespace tarsic::core;

TEST("adverse impact ratio and its undefined cases") {
  std::vector<double> pred = {1, 0, 1, 1, 0, 0};
  std::vector<double> prot = {1, 1, 0, 0, 0, 0}, ref = {0, 0, 1, 1, 1, 1};
  GroupData g{nullptr, pred.data(), prot.data(), ref.data(), 6, false};
  CHECK_NEAR(adverse_impact_ratio(g), 0.5 / 0.5, 1e-15);
  std::vector<double> zero(6, 0.0);
  GroupData empty{nullptr, pred.data(), zero.data(), ref.data(), 6, false};
  CHECK(std::isnan(adverse_impact_ratio(empty)));
  g.favorable_zero = true;
  CHECK_NEAR(adverse_impact_ratio(g), 0.5 / 0.5, 1e-15);
}

TEST("confusion sums, score ratios and plain-binary detection") {
  std::vector<double> y = {1, 1, 0, 0}, p = {1, 0, 1, 0}, w = {1, 2, 3, 4};
  GroupData g{y.data(), p.data(), w.data(), w.data(), 4, false};
  CHECK(plain_binary(g));
  Confusion c = weighted_confusion(g, w.data());
  CHECK_EQ(c.tp, 1.0);
  CHECK_EQ(c.fn, 2.0);
  CHECK_EQ(c.fp, 3.0);
  CHECK(std::isnan(score_ratio(0.5, 0.0)));
  CHECK_EQ(score_ratio(0.5, 0.25), 2.0);
  std::vector<double> half = {0.5, 1, 0, 0};
  GroupData soft{y.data(), half.data(), w.data(), w.data(), 4, false};
  CHECK(!plain_binary(soft));
}

TEST("range weights: open and closed bounds, NaN outside every range") {
  std::vector<double> x = {0, 1, 2, std::nan("")};
  Range r;
  r.has_lower = r.has_upper = true;
  r.lower = 0;
  r.upper = 2;
  r.lower_inclusive = true;
  auto w = range_weights(x.data(), 4, r);
  CHECK(w == (std::vector<double>{1, 1, 0, 0}));
  double lo, hi;
  nan_min_max(x.data(), 4, lo, hi);
  CHECK(lo == 0 && hi == 2);
  nan_min_max(x.data() + 3, 1, lo, hi);
  CHECK(std::isnan(lo) && std::isnan(hi));
}
