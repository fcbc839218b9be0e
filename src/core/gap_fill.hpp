// Kernels of the preprocessing steps over one numeric column: the missing
// and special cells of the imputer and its fill statistic, and the bin codes
// and bin mid-points of the binning step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/strided.hpp"

namespace tarsic::core {

enum class FillStrategy { Mean, Median, MostFrequent };

// What fitting one column learns. A cell is missing when it is NaN or equals
// the marker; a special cell equals one of the specials (compared by value,
// before the marker). NaN markers and specials never match by equality.
struct ColumnFill {
  bool has_missing = false;           // some cell empty or equal to the marker
  std::vector<std::uint8_t> special;  // per special value: some cell equals it
  double value = 0.0;                 // the statistic over the remaining cells (NaN when none)
  std::size_t n_valid = 0;
};

// One pass over the column; a copy of the valid cells only for median and mode.
// Mode ties go to the smallest value.
ColumnFill fit_fill(Strided x, double marker, const double* specials, std::size_t n_specials,
                    FillStrategy strategy);

// out[i] = x[i] with missing and special cells (as in fit_fill) set to `fill`.
// When `missing` is not null it gets 1 where the cell was empty or the marker;
// special[k] (when not null) gets 1 where the cell equals specials[k].
void apply_fill(Strided x, double marker, const double* specials, std::size_t n_specials, double fill,
                double* out, double* missing, double* const* special);

// The bin code of every value: the number of interior edges at or below it,
// NaN counting as above every edge. Edges must not decrease (ValueError).
void bin_codes(Strided x, const double* interior, std::size_t n_interior, std::int64_t* out);

// out[i] = mid-point of bin codes[i] among the n_edges - 1 bins of `edges`,
// negative codes counted from the top. Returns the position of the first
// code out of range, or n when every code is in range (out is then filled).
std::size_t bin_midpoints(const std::int64_t* codes, std::size_t n, const double* edges, std::size_t n_edges,
                          double* out);

}  // namespace tarsic::core
