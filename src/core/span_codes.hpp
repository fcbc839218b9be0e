// Codes of a column of whole numbers that span few values: each row's value
// less the smallest, so a category test reads a table of the span instead of
// hashing every row.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarsic {
namespace core {

// codes[i] = x[i] - lo for the n values of x, when they span at most
// max_span values (largest - smallest + 1); then lo and span are set and the
// result is true. Otherwise nothing is written and the result is false (also
// for no rows).
bool span_codes(const int64_t* x, std::size_t n, std::size_t max_span, int64_t* codes, int64_t& lo,
                std::size_t& span);

}  // namespace core
}  // namespace tarsic
