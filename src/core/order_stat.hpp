// Order statistics of doubles in about one pass, numpy's automatic
// histogram bin count from them, and the histogram itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarsic {
namespace core {

// A rank among the values that are not NaN, counted from the smallest (or the
// largest): the value std::nth_element would place there (equal values may
// differ only in the sign of a zero).
struct Ranked {
  bool found = false;        // fewer numbers than the rank + 1: nothing else is set but `numbers`
  double value = 0;
  double next = 0;           // the one at the next rank, when asked for and there is one
  std::size_t numbers = 0;   // values that are not NaN
  std::size_t ahead = 0;     // numbers strictly before `value` (smaller, or larger from the top)
};
Ranked kth_smallest(const double* values, std::size_t n, std::size_t k, bool with_next = false);
Ranked kth_largest(const double* values, std::size_t n, std::size_t k, bool with_next = false);

// The smallest and the largest of n values (n > 0), and whether every one is
// finite, in one pass; lo and hi mean nothing where one is NaN.
struct Span {
  double lo = 0, hi = 0;
  bool finite = true;
};
Span value_span(const double* values, std::size_t n);

// The number of equal-width bins numpy's histogram_bin_edges(values, "auto")
// makes of n finite values (n > 0): the smaller of the Sturges width and the
// Freedman-Diaconis width (held at least half the square-root width) across
// [min, max]; one bin when that width is zero, SIZE_MAX when the count could
// not be held. `log2_n` is numpy's log2 of n,
// given because numpy's own loops may round it differently from the C library.
std::size_t auto_bin_count(const double* values, std::size_t n, double log2_n);

// numpy's histogram(values, bins) of n finite values (n > 0) in one pass: the
// `bins` + 1 edges numpy spreads across [min, max] (half a unit either side of
// a single value), into `edges`, and in `counts` the values of each bin
// [edges[i], edges[i + 1]), the last bin holding its right edge too.
void uniform_histogram(const double* values, std::size_t n, std::size_t bins, double* edges, std::int64_t* counts);

// A column of few distinct values told by them and their counts: `values`
// ascending, counts[j] of the n values equal to values[j], `span` the column's.
struct Tally {
  std::vector<double> values;
  std::vector<std::int64_t> counts;
  std::size_t n = 0;
  Span span;
};
// The tally of n values whose span (from value_span) is `span`, when every value
// is a whole number and the span is at most max_range; false (out unspecified)
// where that is not so. Whole numbers sum exactly, in any order.
bool tally_whole(const double* values, std::size_t n, const Span& span, std::size_t max_range, Tally& out);
// auto_bin_count and uniform_histogram of the column a tally tells, the same figures.
std::size_t auto_bin_count(const Tally& t, double log2_n);
void uniform_histogram(const Tally& t, std::size_t bins, double* edges, std::int64_t* counts);
// The positions of the k largest of the n values a tally tells, ties taken by
// position (earlier first), into `top` (k of them), and all the others into
// `rest` (n - k), both ascending, in one pass; k <= n.
void split_top_rows(const double* values, const Tally& t, std::size_t k, std::int64_t* top, std::int64_t* rest);

}  // namespace core
}  // namespace tarsic
