// Numbers as JSON text: the texts Python's repr gives for the same floats.
#include "check.hpp"
#include <utility>
#include "core/json_text.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace tarsic::core;

namespace {
// append_float adds to whatever the string already holds, so each case starts from an empty string
// and the result is the text of one number.
std::string text(double v) {
  std::string s;
  append_float(s, v);
  return s;
}
}  // namespace

// Each number is compared with the exact text, not parsed back, so a correct value in another
// notation still fails.
TEST("json floats: the texts of repr, at the edges of fixed notation") {
  const double inf = std::numeric_limits<double>::infinity();
  // Fixed notation runs from 1e-4 up to just below 1e16: 1e15 is written out with a trailing ".0",
  // while 1e16 becomes "1e+16". Exponents have a sign and at least two digits, as in "1e-05". NaN
  // and the infinities become null, because JSON has no number for them.
  const std::vector<std::pair<double, const char*>> cases = {
      {0.0, "0.0"}, {-0.0, "-0.0"}, {1.0, "1.0"}, {0.1, "0.1"}, {100.0, "100.0"}, {123.456, "123.456"},
      {1e-4, "0.0001"}, {9.999999999999999e-05, "9.999999999999999e-05"}, {1e-5, "1e-05"},
      {-2.5e-7, "-2.5e-07"}, {1e15, "1000000000000000.0"}, {1234567890123456.0, "1234567890123456.0"},
      {9007199254740992.0, "9007199254740992.0"}, {1e16, "1e+16"}, {12345678901234567.0, "1.2345678901234568e+16"},
      {1e22, "1e+22"}, {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.30000000000000004, "0.30000000000000004"}, {std::nan(""), "null"}, {inf, "null"}, {-inf, "null"},
      // three-digit exponents, and the last whole numbers and fractions of fixed notation
      {1e100, "1e+100"}, {-1.5e-300, "-1.5e-300"}, {1.2345678901234567e-100, "1.2345678901234567e-100"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"}, {-0.001, "-0.001"}, {0.00012, "0.00012"},
      {120.0, "120.0"}, {-12.5, "-12.5"}, {1e21, "1e+21"}, {4503599627370495.5, "4503599627370495.5"},
      {999999999999999.9, "999999999999999.9"}};
  for (const auto& c : cases) CHECK_EQ(text(c.first), std::string(c.second));
  std::string s;
  // The smallest 64-bit integer is built by subtraction because 9223372036854775808 does not fit a
  // long long literal before the minus sign applies.
  append_int(s, -9223372036854775807LL - 1);
  CHECK_EQ(s, std::string("-9223372036854775808"));
}

TEST("json floats: lists and rows, empty, strided and column-major") {
  std::string s;
  append_floats(s, nullptr, 0, 1, ", ");
  CHECK_EQ(s, std::string("[]"));
  const double x[] = {1.5, 2.0, std::nan(""), -4.25, 5.0, 6.0};
  s.clear();
  // The count is 3 and the stride 2, so x[0], x[2] and x[4] are read. The NaN at x[2] becomes null
  // inside the list too.
  append_floats(s, x, 3, 2, ",");  // every other value
  CHECK_EQ(s, std::string("[1.5,null,5.0]"));
  s.clear();
  append_float_rows(s, x, 2, 3, 3, 1, ", ");  // row-major 2 x 3
  CHECK_EQ(s, std::string("[[1.5, 2.0, null], [-4.25, 5.0, 6.0]]"));
  s.clear();
  // The two steps are swapped against the call above: rows lie 1 apart and columns 3 apart, so row
  // 0 reads x[0] and x[3], giving 1.5 and -4.25.
  append_float_rows(s, x, 3, 2, 1, 3, ", ");  // column-major 3 x 2
  CHECK_EQ(s, std::string("[[1.5, -4.25], [2.0, 5.0], [null, 6.0]]"));
  s.clear();
  // With no rows the result is one empty list, not a list holding an empty row.
  append_float_rows(s, x, 0, 2, 2, 1, ", ");
  CHECK_EQ(s, std::string("[]"));
}
