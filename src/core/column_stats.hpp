// Column statistics of a data summary: the figures of a numeric column, the
// category counts of a coded column and the duplicated rows of a table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/strided.hpp"

namespace tarsic::core {

// Figures of a numeric column. `missing` counts NaN, `inf` counts plus and
// minus infinity, `unique` counts the distinct values that are not NaN
// (infinities included, -0.0 equal to 0.0). The moments and quantiles are
// those of the finite values (NaN when there are none): the sample standard
// deviation (NaN below two values) and linear-interpolation quantiles.
struct NumericSummary {
  std::size_t missing = 0;
  std::size_t inf = 0;
  std::size_t unique = 0;
  std::size_t finite = 0;
  double mean, std, min, q25, median, q75, max;
};

NumericSummary summarize_numeric(Strided x);

// Quantile q of the values at linear interpolation, numpy's rule; `values`
// is reordered (partial selection, no full sort). NaN when empty.
double quantile_inplace(double* values, std::size_t n, double q);

// Counts of integer category codes 0 .. n_codes - 1; a negative code is a
// missing value.
struct CategoryCounts {
  std::size_t missing = 0;
  std::vector<std::size_t> counts;  // by code
  // codes that occur, by count descending, ties in code order (first appearance)
  std::vector<std::int64_t> order;
};

CategoryCounts count_categories(const std::int64_t* codes, std::size_t n, std::size_t n_codes);

// One column of a table as row keys: doubles compared by value (every NaN
// equal to every other, -0.0 equal to 0.0), or integer codes.
struct KeyColumn {
  const double* values = nullptr;      // either these, strided ...
  const std::int64_t* codes = nullptr;  // ... or these, contiguous
  std::ptrdiff_t stride = 1;
};

// Rows equal to an earlier row in every column (pandas' duplicated().sum()).
std::size_t count_duplicated_rows(const std::vector<KeyColumn>& columns, std::size_t n_rows,
                                  std::size_t workers);

}  // namespace tarsic::core
