// Codes of whole numbers over a short span: the value less the smallest, and
// refusals of wide spans and no rows that leave the codes untouched.
#include "check.hpp"

#include "core/span_codes.hpp"

#include <cstdint>
#include <limits>
#include <vector>

using namespace tarsic::core;

TEST(span_codes_are_the_value_less_the_smallest) {
  const std::vector<int64_t> x{3, -2, 3, 0, -2, 7};
  std::vector<int64_t> codes(x.size(), -9);
  int64_t lo = 0;
  std::size_t span = 0;
  CHECK(span_codes(x.data(), x.size(), 10, codes.data(), lo, span));
  CHECK(lo == -2);
  CHECK(span == 10);
  for (std::size_t i = 0; i < x.size(); ++i) CHECK(codes[i] == x[i] + 2);
}

TEST(span_codes_of_one_row_and_a_constant_column) {
  const std::vector<int64_t> one{42}, same(1000, 5);
  std::vector<int64_t> codes(1000, -9);
  int64_t lo = 0;
  std::size_t span = 0;
  CHECK(span_codes(one.data(), 1, 1, codes.data(), lo, span));
  CHECK(lo == 42 && span == 1 && codes[0] == 0);
  CHECK(span_codes(same.data(), same.size(), 1, codes.data(), lo, span));
  CHECK(lo == 5 && span == 1);
  for (int64_t c : codes) CHECK(c == 0);
}

TEST(span_codes_refuse_wide_spans_and_no_rows) {
  const int64_t big = std::numeric_limits<int64_t>::max(), small = std::numeric_limits<int64_t>::min();
  const std::vector<int64_t> wide{small, big}, just{0, 9};
  std::vector<int64_t> codes(2, -9);
  int64_t lo = 77;
  std::size_t span = 77;
  CHECK(!span_codes(wide.data(), 2, 4096, codes.data(), lo, span));  // the span overflows a signed integer
  CHECK(!span_codes(just.data(), 2, 9, codes.data(), lo, span));     // ten values, nine allowed
  CHECK(!span_codes(just.data(), 0, 9, codes.data(), lo, span));
  CHECK(codes[0] == -9 && codes[1] == -9 && lo == 77 && span == 77);
  CHECK(span_codes(just.data(), 2, 10, codes.data(), lo, span));
  CHECK(codes[0] == 0 && codes[1] == 9 && span == 10);
}
