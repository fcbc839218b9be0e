/*
 * Turns a numeric range into a list of candidate values. `candidate_values` settles how many are
 * wanted, leaves an uncounted linear search of integers to `every_integer`, and otherwise spaces
 * the values evenly on the chosen scale. On the linear scale `grid_decimals`, working from
 * `shortest_form`, picks the decimals that `round_to` keeps. No state is held between calls.
 */
#include "candidate_grid.hpp"

#include "errors.hpp"
#include "json_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace tarsic::core {

ShortestForm shortest_form(double x) {
  char buf[64];
  // Without a precision, to_chars writes the shortest text that reads back: 0.25 gives "2.5e-01",
  // so digits is 2 and power is -1.
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  std::string s(buf, res.ptr);
  auto e = s.find('e');
  ShortestForm f;
  for (std::size_t i = 0; i < e && i < s.size(); ++i)
    if (s[i] >= '0' && s[i] <= '9') ++f.digits;
  if (e != std::string::npos) f.power = std::stoi(s.substr(e + 1));
  return f;
}

int grid_decimals(double x) {
  ShortestForm f = shortest_form(x);
  // 0.25 keeps 2 - 1 + 1 = 2 decimals; 100 would give 1 - 1 - 2 = -2, which the lower limit lifts
  // to 1.
  if (std::fabs(x) < 1e16) return std::max(f.digits - 1 - f.power, 1);
  return f.power - f.digits + 1;
}

double round_to(double v, int decimals) {
  double p = std::pow(10.0, decimals);
  return std::nearbyint(v * p) / p;  // the default rounding mode sends halves to the even neighbour
}

std::string bound_text(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  if (x == std::floor(x) && std::fabs(x) < 1e15) return std::to_string(static_cast<long long>(x));
  std::string s;
  append_float(s, x);
  return s;
}

std::vector<double> every_integer(double lo, double hi) {
  // NaN compares false with everything: it would give no values, silently
  if (std::isnan(lo) || std::isnan(hi)) throw ValueError("Min and max values must be finite numbers");
  // Rounding inwards keeps the ends in range: [0.5, 3.2] gives 1, 2, 3, while [0.2, 0.8] leaves a
  // = 1 above b = 0 and throws.
  double a = std::ceil(lo), b = std::floor(hi);
  if (a > b) throw ValueError("No whole number lies between " + bound_text(lo) + " and " + bound_text(hi));
  if (b - a + 1 > static_cast<double>(kMaxCandidates))
    throw ValueError("The range holds more than " + std::to_string(kMaxCandidates) + " whole numbers");
  std::vector<double> out;
  for (double v = a; v <= b; v += 1) out.push_back(v);
  return out;
}

std::vector<double> candidate_values(double lo, double hi, bool counted, long long count, bool grid_method,
                                     bool integer, std::string_view scale) {
  long long n = count;
  bool random_integers = integer && !grid_method && scale == "Linear";
  if (!counted) {
    if (random_integers) {
      if (lo > hi) throw ValueError("Min value cannot be larger than max value");
      return every_integer(lo, hi);
    }
    if (integer) throw ValueError("n_grid cannot be None when type is integer");
    if (grid_method) throw ValueError("n_grid cannot be None when method is grid");
    n = 10000;
  } else if (count < 1) {
    throw ValueError("n_grid must larger than 0");
  } else if (count > kMaxCandidates) {
    throw ValueError("n_grid cannot be larger than " + std::to_string(kMaxCandidates));
  } else if (count == 1) {
    // Must return here: with n = 1, `steps` below would be zero and used as a divisor.
    return {integer ? std::nearbyint(lo) : lo};  // one candidate: the lower bound
  }
  if (lo > hi) throw ValueError("Min value cannot be larger than max value");
  // A NaN bound passes the comparison above, so it is caught here.
  if (!std::isfinite(lo) || !std::isfinite(hi)) throw ValueError("Min and max values must be finite numbers");
  std::vector<double> out(static_cast<std::size_t>(n));
  double steps = static_cast<double>(n - 1);
  if (scale == "Linear") {
    double step = (hi - lo) / steps;
    if (integer) {
      // Flooring keeps integer steps whole and the last value within `hi`: [1, 10] with 3 values
      // has step 4.5, cut to 4, and gives 1, 5, 9.
      step = std::floor(step);
      if (step == 0.0 && random_integers) return every_integer(lo, hi);
      if (step == 0.0) throw ValueError("n_grid of integer should be less than (max-min)");
    }
    // a real grid keeps the decimals of its lower bound too, so no value leaves the range
    int d = integer ? grid_decimals(step) : std::max(grid_decimals(step), grid_decimals(lo));
    // Rounding removes binary noise: 3 * 0.1 is 0.30000000000000004 and comes out as 0.3.
    for (long long i = 0; i < n; ++i) out[i] = round_to(lo + static_cast<double>(i) * step, d);
  } else if (scale == "Logarithmic") {
    if (lo < 0) throw ValueError("Logarithm scale only allows value larger than 0");
    // A bound of 0 is raised to 1e-16, since its logarithm would be minus infinity.
    double a = std::log10(lo > 1e-16 ? lo : 1e-16), b = std::log10(hi > 1e-16 ? hi : 1e-16);
    double step = (b - a) / steps;
    for (long long i = 0; i < n; ++i) out[i] = std::pow(10.0, a + static_cast<double>(i) * step);
  } else if (scale == "Exponential") {
    if (hi >= 10 || lo < 0) throw ValueError("Exponential scale only allows range [0,10)");
    // Even steps between the powers, then back through log10: [0, 1] with 4 values steps over 1,
    // 4, 7, 10 and gives about 0, 0.602, 0.845, 1.
    double a = std::pow(10.0, lo), b = std::pow(10.0, hi);
    double step = (b - a) / steps;
    for (long long i = 0; i < n; ++i) out[i] = std::log10(a + static_cast<double>(i) * step);
  } else {
    throw ValueError("Unknown scale '" + std::string(scale) + "': use Linear, Logarithmic or Exponential");
  }
  // Rounding can repeat a value, and repeats stay in the list so its length is still `n`.
  if (integer)
    for (double& v : out) v = std::nearbyint(v);
  return out;
}

}  // namespace tarsic::core
