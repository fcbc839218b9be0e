// The candidate values of a tuned parameter: shortest decimal forms, grids on
// each scale, whole numbers of a range and the refusals.
#include "check.hpp"
#include "core/candidate_grid.hpp"
#include "core/errors.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace tarsic::core;

namespace {
// Checks candidate_values and its helpers against results written out by hand. The cases go from
// the parts, which are the decimal form of a number, rounding and the text of a bound, to whole
// grids on each scale, and end with the refused inputs. Most comparisons are exact, because grid
// values are expected to be rounded to the decimals that show them; CHECK_NEAR serves mainly where
// powers and logarithms come in. The cases share no state beyond the constants.
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The two fixed flags are what refusal calls counted and grid: a count is given, and a grid is
// asked for rather than a random search.
std::vector<double> linear(double lo, double hi, long long n, bool integer = false) {
  return candidate_values(lo, hi, true, n, true, integer, "Linear");
}

// Gives an empty text when the input is accepted, so a missing refusal shows up as a mismatch.
// Exceptions other than ValueError leave the test case.
std::string refusal(double lo, double hi, bool counted, long long n, bool grid, bool integer, const char* scale) {
  try {
    candidate_values(lo, hi, counted, n, grid, integer, scale);
  } catch (const ValueError& e) {
    return e.what();
  }
  return "";
}
}  // namespace

TEST("candidate grid: shortest forms and the decimals a grid keeps") {
  // digits counts the significant digits and power is the exponent of the first one: 123.456 has 6
  // digits, power 2 and 3 decimals.
  struct Case {
    double x;
    int digits, power, decimals;
  };
  // The expected decimals are the distance of the last digit from the units place, |power -
  // (digits - 1)|, with 1 in place of 0. So 2.5e-05 gives |-5 - 1| = 6 and 1.5e20 gives |20 - 1| =
  // 19.
  const Case cases[] = {{0.0, 1, 0, 1},       {1.0, 1, 0, 1},       {0.25, 2, -1, 2},      {1e-05, 1, -5, 5},
                        {2.5e-05, 2, -5, 6},  {0.1, 1, -1, 1},      {123.456, 6, 2, 3},    {-0.125, 3, -1, 3},
                        {1e16, 1, 16, 16},    {5e19, 1, 19, 19},    {1.5e20, 2, 20, 19},   {0.30000000000000004, 17, -1, 17}};
  for (const Case& c : cases) {
    ShortestForm f = shortest_form(c.x);
    CHECK_EQ(f.digits, c.digits);
    CHECK_EQ(f.power, c.power);
    CHECK_EQ(grid_decimals(c.x), c.decimals);
  }
  // a non-finite step has no digits: no read past the text
  CHECK_EQ(shortest_form(kInf).digits, 0);
  // A count of 0 marks a value without digits; zero itself has one digit in the table above.
  CHECK_EQ(shortest_form(kNaN).digits, 0);
}

TEST("candidate grid: rounding sends halves to the even neighbour") {
  // 0.125 and 0.375 are exact in binary, so these are true ties: 12.5 goes to 12 and 37.5 to 38.
  CHECK_EQ(round_to(0.125, 2), 0.12);
  CHECK_EQ(round_to(0.375, 2), 0.38);
  CHECK_EQ(round_to(2.5, 0), 2.0);
  // Negative decimals round to the left of the point, here to hundreds.
  CHECK_EQ(round_to(1234.0, -2), 1200.0);
  CHECK_EQ(bound_text(3.0), std::string("3"));
  CHECK_EQ(bound_text(0.5), std::string("0.5"));
  CHECK_EQ(bound_text(1e-05), std::string("1e-05"));
  // A whole number this large keeps its ".0", unlike 3.0 above, and is not written with an
  // exponent.
  CHECK_EQ(bound_text(1e15), std::string("1000000000000000.0"));
  CHECK_EQ(bound_text(-kInf), std::string("-inf"));
  CHECK_EQ(bound_text(kNaN), std::string("nan"));
}

TEST("candidate grid: linear grids stay inside their range with the decimals that show them") {
  CHECK(linear(0, 1, 5) == (std::vector<double>{0.0, 0.25, 0.5, 0.75, 1.0}));
  // The step of 0.1 has one decimal but the lower bound has two; rounding by the step alone would
  // spoil 0.05 and 0.15.
  CHECK(linear(0.05, 0.25, 3) == (std::vector<double>{0.05, 0.15, 0.25}));
  CHECK(linear(0.1, 0.7, 4) == (std::vector<double>{0.1, 0.3, 0.5, 0.7}));
  // Equal bounds give a step of 0, and the repeated value is kept three times.
  CHECK(linear(0.25, 0.25, 3) == (std::vector<double>{0.25, 0.25, 0.25}));
  CHECK(linear(1, 10, 4, true) == (std::vector<double>{1, 4, 7, 10}));
  // The raw points 0.5, 5.5 and 10.5 are all ties, which go to the even numbers 0, 6 and 10.
  CHECK(linear(0.5, 10.5, 3, true) == (std::vector<double>{0, 6, 10}));
  // The bounds are in the wrong order, yet a single candidate is not refused; with three
  // candidates 5 and 1 are, in the last case.
  CHECK(linear(7, 3, 1) == (std::vector<double>{7}));  // one candidate: the lower bound
  // sizes around the vector widths: every value in range, first and last the bounds
  for (long long n : {2, 3, 4, 7, 8, 9, 15, 16, 17, 33, 1000}) {
    std::vector<double> v = linear(-1.5, 2.25, n);
    CHECK_EQ(static_cast<long long>(v.size()), n);
    CHECK_EQ(v.front(), -1.5);
    CHECK_NEAR(v.back(), 2.25, 1e-12);
    for (double x : v) CHECK(x >= -1.5 && x <= 2.25 + 1e-12);
  }
  // integers of a range wider than a 64-bit integer stay whole numbers
  std::vector<double> wide = linear(0, 1e20, 3, true);
  CHECK(wide == (std::vector<double>{0, 5e19, 1e20}));
}

TEST("candidate grid: logarithmic and exponential scales") {
  std::vector<double> g = candidate_values(0.001, 1000, true, 7, true, false, "Logarithmic");
  // Seven points over six decades put point i at 10^(i - 3).
  for (std::size_t i = 0; i < g.size(); ++i) CHECK_NEAR(g[i], std::pow(10.0, -3.0 + static_cast<double>(i)), 1e-12);
  // Zero has no logarithm, yet it is accepted as a lower bound here, while -0.5 is refused below.
  std::vector<double> z = candidate_values(0, 1, true, 3, true, false, "Logarithmic");
  CHECK_NEAR(z[0], 1e-16, 1e-12);
  std::vector<double> e = candidate_values(0, 1, true, 3, true, false, "Exponential");
  // The grid is even in 10^x: the bounds 0 and 1 become 1 and 10, their middle is 5.5, and its
  // logarithm is about 0.74.
  CHECK_NEAR(e[1], std::log10(5.5), 1e-12);
  // The raw points are 10^(i/9), about 1, 1.29, 1.67, 2.15, 2.78, 3.59, 4.64, 5.99, 7.74 and 10;
  // rounding makes repeats, which stay.
  CHECK(candidate_values(1, 10, true, 10, true, true, "Logarithmic") ==
        (std::vector<double>{1, 1, 2, 2, 3, 4, 5, 6, 8, 10}));
}

TEST("candidate grid: a random search of an integer takes every whole number of its range") {
  // Without a grid the count of 4 does not matter: the range holds three whole numbers and all
  // three come back.
  CHECK(candidate_values(1, 3, true, 4, false, true, "Linear") == (std::vector<double>{1, 2, 3}));
  // The bounds are drawn inward, 0.5 up to 1 and 4.5 down to 4.
  CHECK(candidate_values(0.5, 4.5, false, 0, false, true, "Linear") == (std::vector<double>{1, 2, 3, 4}));
  CHECK(candidate_values(2, 2, false, 0, false, true, "Linear") == (std::vector<double>{2}));
  // A parameter that is not an integer gets 10000 values when no count is given.
  CHECK_EQ(candidate_values(0, 1, false, 0, false, false, "Linear").size(), std::size_t(10000));
  CHECK(every_integer(-2.5, 0.5) == (std::vector<double>{-2, -1, 0}));
}

TEST("candidate grid: refusals say what is wrong") {
  // The whole message is compared, so a change of wording in the core must be made here too.
  CHECK_EQ(refusal(0, 1, false, 0, true, false, "Linear"), std::string("n_grid cannot be None when method is grid"));
  CHECK_EQ(refusal(0, 1, false, 0, true, true, "Linear"), std::string("n_grid cannot be None when type is integer"));
  CHECK_EQ(refusal(0, 1, true, 0, true, false, "Linear"), std::string("n_grid must larger than 0"));
  CHECK_EQ(refusal(0, 1, true, -3, true, false, "Linear"), std::string("n_grid must larger than 0"));
  CHECK_EQ(refusal(0, 1, true, kMaxCandidates + 1, true, false, "Linear"),
           std::string("n_grid cannot be larger than 1000000"));
  CHECK_EQ(refusal(5, 1, true, 3, true, false, "Linear"), std::string("Min value cannot be larger than max value"));
  CHECK_EQ(refusal(0, kInf, true, 3, true, false, "Linear"), std::string("Min and max values must be finite numbers"));
  CHECK_EQ(refusal(kNaN, 1, true, 3, true, false, "Linear"), std::string("Min and max values must be finite numbers"));
  // Four candidates are asked of a range that holds only 1, 2 and 3.
  CHECK_EQ(refusal(1, 3, true, 4, true, true, "Linear"), std::string("n_grid of integer should be less than (max-min)"));
  CHECK_EQ(refusal(-0.5, 1, true, 3, true, false, "Logarithmic"),
           std::string("Logarithm scale only allows value larger than 0"));
  // The upper end is open: 10 itself is refused, while 0 is allowed.
  CHECK_EQ(refusal(0, 10, true, 3, true, false, "Exponential"), std::string("Exponential scale only allows range [0,10)"));
  CHECK_EQ(refusal(0, 1, true, 3, true, false, "Cubic"),
           std::string("Unknown scale 'Cubic': use Linear, Logarithmic or Exponential"));
  // Drawing the bounds inward gives 1 and 0, an empty range.
  CHECK_EQ(refusal(0.2, 0.8, false, 0, false, true, "Linear"), std::string("No whole number lies between 0.2 and 0.8"));
  CHECK_EQ(refusal(kNaN, 3, false, 0, false, true, "Linear"), std::string("Min and max values must be finite numbers"));
  CHECK_EQ(refusal(0, kNaN, false, 0, false, true, "Linear"), std::string("Min and max values must be finite numbers"));
  // An infinite bound is reported here as too many whole numbers, whereas NaN above gets the
  // message about finite numbers.
  CHECK_EQ(refusal(-kInf, 0, false, 0, false, true, "Linear"),
           std::string("The range holds more than 1000000 whole numbers"));
}
