// Distances between two samples of one quantity: the population stability
// index over buckets, the Kolmogorov-Smirnov statistic, the first Wasserstein
// distance, the energy distance and the empirical distribution function.
//
// Sorting-based measures cost O(n log n) per sample (a radix sort of the
// values, then one merge walk); the stability index bins each sample in one
// pass. Edge rules follow numpy and scipy: histogram counts by the sorted
// order in which NaN is the largest value, numpy's linear percentiles,
// scipy's two-sample statistics.
#pragma once

#include "core/strided.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarsic {
namespace core {

// A sample: a column that need not be contiguous.
using SampleView = Strided;

// ------------------------------------------------------------------ sorting

// Ascending in place; NaN values, if any, end up last.
void sort_values(std::vector<double>& values);

// The values of a sample that are not NaN, in their order.
std::vector<double> drop_nan(const SampleView& x);
// The same written to `out` (room for x.size values); returns their number.
std::size_t copy_present(const SampleView& x, double* out);

// Columns c0..c1-1 of a matrix (element (r, c) at data[r * row_step + c *
// col_step]) copied out one after another, each contiguous: one sweep over
// the rows serves every column of the block, where reading the columns one
// at a time would fetch each row's memory once per column.
void gather_columns(const double* data, std::size_t rows, std::ptrdiff_t row_step, std::ptrdiff_t col_step,
                    std::size_t c0, std::size_t c1, double* out);

// Columns c0..c1-1 of a matrix as above, their NaN values left out: column
// c0 + c starts at out + c * out_step (out_step >= rows), counts[c] tells how
// many values it kept, and lo[c] / hi[c] are widened to their range (a column
// without values leaves its pair as it was).
void gather_present_columns(const double* data, std::size_t rows, std::ptrdiff_t row_step,
                            std::ptrdiff_t col_step, std::size_t c0, std::size_t c1, double* out,
                            std::size_t out_step, std::size_t* counts, double* lo, double* hi);

// The infinite values of each of the first `cols` columns of a matrix laid
// out as above (one sweep over the rows); NaN is missing, not counted.
std::vector<std::size_t> count_infinite_columns(const double* data, std::size_t rows, std::ptrdiff_t row_step,
                                                std::ptrdiff_t col_step, std::size_t cols);

// Columns c0..c1-1 of two matrices with the same columns, each column of the
// first followed by the same column of the second, all values kept: column
// c0 + c is written to outs[c] (room for x_rows + y_rows values). Stretches
// of rows go to up to `workers` threads.
void gather_pooled_columns(const double* x, std::size_t x_rows, std::ptrdiff_t x_row_step,
                           std::ptrdiff_t x_col_step, const double* y, std::size_t y_rows,
                           std::ptrdiff_t y_row_step, std::ptrdiff_t y_col_step, std::size_t c0, std::size_t c1,
                           double* const* outs, std::size_t workers = 1);

// ------------------------------------------------------------------ stability index

enum class Bucketing { Uniform, Quantile, PercentPoints };

// b + 1 bucket edges from the expected sample (b >= 1); with `skip_nan` its
// NaN values are left out, else they make the range and percentiles NaN.
std::vector<double> psi_edges(const SampleView& expected, Bucketing how, long buckets, bool skip_nan = false);

// Counts of a sample per bucket, as numpy.histogram counts them on these
// edges (the last bucket closed), in one pass.
std::vector<double> bucket_counts(const SampleView& x, const std::vector<double>& edges);

// The index of one variable: sum over buckets of (e - a) * ln(e / a) with the
// shares of each sample (exact zeros replaced by 0.0001). With `skip_nan` the
// samples are taken without their NaN values (which count in no bucket, and
// otherwise count in the divisor).
double psi_index(const SampleView& expected, const SampleView& actual, Bucketing how, long buckets,
                 bool skip_nan = false);

// A matrix read in place: element (r, c) at data[r * row_step + c * col_step].
struct Matrix {
  const double* data = nullptr;
  std::size_t rows = 0;
  std::ptrdiff_t row_step = 0, col_step = 0;  // in elements
};

// The index of each column pair c0..c1-1 (column c of `expected` against
// column c of `actual`), each column taken without its NaN values, counted
// straight from both matrices in tiles of rows: the same figures as
// psi_index of the gathered present values, without gathering them.
// Uniform buckets and the percent points only.
std::vector<double> psi_columns(const Matrix& expected, const Matrix& actual, std::size_t c0, std::size_t c1,
                                Bucketing how, long buckets);

// ------------------------------------------------------------------ two-sample statistics

// A sorted sample without NaN whose buffer holds one more readable slot,
// data[n] = +inf, so merge walks need no bounds tests.
struct Sorted {
  double* data = nullptr;
  std::size_t n = 0;
};
// Sorts `values` and appends the sentinel.
Sorted sorted_with_sentinel(std::vector<double>& values);

// The largest absolute difference of the two empirical distribution
// functions, as scipy.stats.ks_2samp computes it.
double ks_statistic(const Sorted& a, const Sorted& b);

// The same statistic from two unsorted samples without NaN (neither empty),
// equal to ks_statistic of the sorted samples to the last bit. The values
// are counted into buckets of equal width over the pooled range; the
// difference of the distribution functions is exact at every bucket's end,
// and only buckets whose counts leave room for a larger difference inside
// are sorted and walked, so the cost is a few passes over the values.
// [lo, hi] is the pooled range of the values (the gather finds it).
double ks_statistic_unsorted(const double* x, std::size_t n1, const double* y, std::size_t n2, double lo,
                             double hi);

// The buckets ks_statistic_unsorted counts n pooled values of [lo, hi] into,
// 0 where it sorts them instead; a value v goes to bucket
// min((v - lo) * ks_bucket_scale, buckets - 1), cast down.
std::size_t ks_buckets(std::size_t n, double lo, double hi);
inline double ks_bucket_scale(std::size_t buckets, double lo, double hi) {
  return static_cast<double>(buckets) / (hi - lo);
}

// The second half of ks_statistic_unsorted, for a caller that counted both
// samples into the ks_buckets(n1 + n2, lo, hi) buckets itself (cx, cy) and
// kept each value's bucket (code_x, code_y; the buckets fit 16 bits).
double ks_statistic_counted(const double* x, const std::uint16_t* code_x, const std::uint32_t* cx, std::size_t n1,
                            const double* y, const std::uint16_t* code_y, const std::uint32_t* cy, std::size_t n2,
                            std::size_t buckets);

// Mean and deviation of the pooled values the way a standard scaler fits
// them (divisor n; a deviation indistinguishable from 0 counts as 1).
struct Scaling {
  double mean = 0.0;
  double scale = 1.0;
};
Scaling pooled_scaling(const Sorted& a, const Sorted& b);

// The first Wasserstein distance of two sorted samples after (v - mean) /
// scale; the values are standardised in place.
double wasserstein_sorted(const Sorted& a, const Sorted& b, const Scaling& s);

// ------------------------------------------------------------------ energy distance

// 2 mean|x - y| - mean|x - x'| - mean|y - y'| over all pairs of rows
// (Euclidean, zero diagonals counted) of row-major n x d and m x d matrices.
double energy_distance(const double* x, std::size_t n, const double* y, std::size_t m, std::size_t d);

// ------------------------------------------------------------------ empirical distribution

// The distinct values in ascending order (NaN values collapse into one, last)
// and for each the share of values less than or equal to it.
struct Ecdf {
  std::vector<double> x;
  std::vector<double> y;
};
Ecdf ecdf(std::vector<double> values);
// The same of values already in ascending order (NaN last).
Ecdf ecdf_sorted(const double* values, std::size_t n);
// The same written to x and y (room for n values each) in one pass; returns
// the number of distinct values.
std::size_t ecdf_sorted(const double* values, std::size_t n, double* x, double* y);
Ecdf ecdf(std::vector<std::int64_t> values, std::vector<std::int64_t>& distinct);

// Running shares of counts: y_i = (c_0 + ... + c_i) / total.
std::vector<double> running_shares(const std::vector<double>& counts);

// ------------------------------------------------------------------ ranking

// Positions ordered by descending score, NaN scores last; ties keep their order.
std::vector<std::size_t> rank_descending(const std::vector<double>& scores);

}  // namespace core
}  // namespace tarsic
