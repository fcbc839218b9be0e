// R^2 of many copies' predictions in one pass.
#include "check.hpp"
#include "core/copy_scores.hpp"

#include <cmath>
#include <limits>
#include <vector>

using namespace tarsic::core;

// Checks r2_of_copies, which scores several sets of predictions, laid end to end, against one
// response. It returns true when it has handled the input and false when the caller must do so.
// Predictions are passed both as float and as double.
TEST("r2 of copies: the formula, a perfect fit and a constant response") {
  const std::vector<double> y = {1, 2, 3, 4};
  const std::vector<float> pred = {1, 2, 3, 4, 2, 2, 3, 3, 4, 3, 2, 1};
  std::vector<double> s(3, -9);
  CHECK(r2_of_copies(y.data(), 4, pred.data(), 3, s.data()));
  CHECK(s[0] == 1.0);
  CHECK_NEAR(s[1], 1.0 - 2.0 / 5.0, 1e-15);  // misses 1, 0, 0, 1 against a spread of 5
  // The third copy is reversed and misses by 3, 1, 1 and 3: 20 against 5 gives -3, which is not
  // cut off at 0.
  CHECK_NEAR(s[2], 1.0 - 20.0 / 5.0, 1e-15);
  const std::vector<double> flat = {2, 2, 2}, same = {2, 2, 2, 2, 2, 3};
  std::vector<double> t(2);
  CHECK(r2_of_copies(flat.data(), 3, same.data(), 2, t.data()));
  // A constant response has no spread to divide by: an exact copy scores 1, another 0.
  CHECK(t[0] == 1.0 && t[1] == 0.0);
}

TEST("r2 of copies leaves fewer than two rows and values that are not finite to the caller") {
  const std::vector<double> one = {1}, two = {1, 2};
  // The -9 is a mark that shows whether a score was written.
  std::vector<double> s(2, -9);
  CHECK(!r2_of_copies(one.data(), 1, one.data(), 1, s.data()));
  CHECK(r2_of_copies(two.data(), 2, two.data(), 0, s.data()));  // no copy: nothing to score
  const std::vector<double> bad = {1, std::numeric_limits<double>::quiet_NaN()};
  CHECK(!r2_of_copies(bad.data(), 2, two.data(), 1, s.data()));
  CHECK(!r2_of_copies(two.data(), 2, bad.data(), 1, s.data()));
  const std::vector<float> inf = {1, std::numeric_limits<float>::infinity()};
  CHECK(!r2_of_copies(two.data(), 2, inf.data(), 1, s.data()));
  CHECK(s[0] == -9);
}
