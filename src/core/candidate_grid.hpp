// The candidate values a tuner tries for one numeric hyper-parameter: a grid
// of a range on a linear, logarithmic or exponential scale, or every whole
// number of the range, with grid values cut to the decimals that show them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarsic::core {

// The most values one range may give.
constexpr long long kMaxCandidates = 1000000;

// The number of significant digits of the shortest decimal form that reads
// back as `x`, and the power of ten of its leading digit.
struct ShortestForm {
  int digits = 0;
  int power = 0;
};
ShortestForm shortest_form(double x);

// The decimals a grid value keeps: those of the shortest form of `x`, at least
// one (a negative count for a huge number rounds to tens, hundreds, ...).
int grid_decimals(double x);

// `v` rounded to `decimals` places, halves to the even neighbour.
double round_to(double v, int decimals);

// A bound as the messages show it: a whole number as one, else as Python's
// repr writes it ("inf", "-inf", "nan" for those).
std::string bound_text(double x);

// Every whole number of [lo, hi], in order (ValueError for a NaN bound, when
// none lies there, or more than kMaxCandidates).
std::vector<double> every_integer(double lo, double hi);

// The candidate values of [lo, hi] on `scale` ("Linear", "Logarithmic",
// "Exponential"): `count` of them when `counted`, else every whole number of
// the range for a random search of an integer on the linear scale, and 10000
// values for a random search of a real one. Integers come rounded to whole
// numbers. ValueError for a count, bounds or scale that give no such list.
std::vector<double> candidate_values(double lo, double hi, bool counted, long long count, bool grid_method,
                                     bool integer, std::string_view scale);

}  // namespace tarsic::core
