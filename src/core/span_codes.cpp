#include "core/span_codes.hpp"

#include <algorithm>

namespace tarsic {
namespace core {

bool span_codes(const int64_t* x, std::size_t n, std::size_t max_span, int64_t* codes, int64_t& lo,
                std::size_t& span) {
  if (n == 0 || max_span == 0) return false;
  int64_t a = x[0], b = x[0];
  for (std::size_t i = 1; i < n; ++i) {
    a = std::min(a, x[i]);
    b = std::max(b, x[i]);
  }
  // the span in unsigned arithmetic: b - a may not fit a signed integer
  const uint64_t width = static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
  if (width >= max_span) return false;
  for (std::size_t i = 0; i < n; ++i) codes[i] = static_cast<int64_t>(static_cast<uint64_t>(x[i]) - static_cast<uint64_t>(a));
  lo = a;
  span = static_cast<std::size_t>(width) + 1;
  return true;
}

}  // namespace core
}  // namespace tarsic
