// Column-wise kernels of the dataset: typing numeric columns, picking rows of
// a split and gathering columns into one matrix, cleaning missing values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarsic::core {

// What the column-type rule needs of a numeric column: whether a value is
// missing, and its number of distinct values counted up to `cap` (the count
// stops at cap + 1, so a long column with many values costs little).
struct ColumnProfile {
  bool has_missing = false;
  std::size_t distinct = 0;
};

template <class T>
ColumnProfile profile_column(const T* values, std::size_t n, std::size_t cap);

// Row positions of `positions` that are active (mask[p] != 0), in order.
// Positions outside [0, mask_size) raise ValueError.
std::vector<std::int64_t> active_rows(const std::int64_t* positions, std::size_t n,
                                      const std::uint8_t* mask, std::size_t mask_size);

// dst[i * stride] = src[rows[i]] as double, for one column of a matrix.
template <class T>
void gather_column(const T* src, const std::int64_t* rows, std::size_t n_rows, double* dst,
                   std::size_t stride);

// dst[i] = src[rows[i]] for items of `itemsize` bytes (1, 2, 4 or 8; any other
// size is copied byte by byte), the source items `src_step` bytes apart and dst
// packed; numpy's a[rows] for a 1-D array and in-range positions. Chunks of rows
// go to up to `workers` threads; the result does not depend on their number.
void gather_items(const unsigned char* src, std::ptrdiff_t src_step, std::size_t itemsize,
                  const std::int64_t* rows, std::size_t n_rows, unsigned char* dst, std::size_t workers);

// What the gather of one float64 column met: missing (NaN) values, and
// infinite values, which it wrote as NaN.
struct GatherCounts {
  std::size_t missing = 0, infinite = 0;
};

// dst[i] = src[rows[i] * step] for one float64 column (step in elements),
// infinite values written as NaN: a distribution leaves them out as it does
// missing values. The copy and both counts in one read of the source.
GatherCounts gather_infinite_as_missing(const double* src, std::ptrdiff_t step, const std::int64_t* rows,
                                        std::size_t n_rows, double* dst);

// Rows of a row-major matrix (n_rows x n_cols) with no NaN or infinity in the
// chosen columns (all when cols is null); infinities of the kept rows come
// back as NaN in `out` (n_kept x n_cols). Returns the number of kept rows.
std::size_t clean_rows(const double* data, std::size_t n_rows, std::size_t n_cols,
                       const std::int64_t* cols, std::size_t n_check, bool all_cols, double* out);

}  // namespace tarsic::core
