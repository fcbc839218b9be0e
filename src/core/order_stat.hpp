// Order statistics of doubles in about one pass, and numpy's automatic
// histogram bin count from them.
#pragma once

#include <cstddef>

namespace tarsic {
namespace core {

// The k-th smallest (0-based) of the values that are not NaN; k must be below
// their count. With `next`, the (k+1)-th smallest is written there too (k + 1
// must be below the count as well). The value is the one std::nth_element
// would place at k (equal values may differ only in the sign of a zero).
double kth_smallest(const double* values, std::size_t n, std::size_t k, double* next = nullptr);

// Values that are not NaN.
std::size_t count_numbers(const double* values, std::size_t n);

// The number of equal-width bins numpy's histogram_bin_edges(values, "auto")
// makes of n finite values (n > 0): the smaller of the Sturges width and the
// Freedman-Diaconis width (held at least half the square-root width) across
// [min, max]; one bin when that width is zero. `log2_n` is numpy's log2 of n,
// given because numpy's own loops may round it differently from the C library.
std::size_t auto_bin_count(const double* values, std::size_t n, double log2_n);

}  // namespace core
}  // namespace tarsic
