/*
 * Turns raw column buffers into what a dataset needs: a profile of a column's values, a list of
 * usable row positions, and compact copies of the chosen rows. Row lists such as the one
 * active_rows builds drive the gathers, which index their source without checking the positions,
 * so range checks have to come first. The functions share no state, and apart from the returned
 * row list, results go into buffers the caller has already sized. Only the item gather splits its
 * work over threads.
 */
#include "core/table.hpp"

#include <cmath>
#include <limits>
#include <cstring>
#include <string>
#include <unordered_set>

#include "core/errors.hpp"
#include "core/parallel.hpp"

namespace tarsic::core {

namespace {

template <class T>
bool missing(T v) {
  if constexpr (std::is_floating_point_v<T>) return std::isnan(v);
  return false;
}

}  // namespace

// The missing scan runs first and ends the profile early, so distinct stays 0 whenever has_missing
// is set and is not a count then. It also keeps NaN out of the counting below, where NaN, unequal
// to itself, would count as new each time.
template <class T>
ColumnProfile profile_column(const T* values, std::size_t n, std::size_t cap) {
  ColumnProfile p;
  for (std::size_t i = 0; i < n; ++i) {
    if (missing(values[i])) {
      p.has_missing = true;
      return p;
    }
  }
  // A short linear list beats hashing for the usual small caps.
  if (cap <= 32) {
    std::vector<T> seen;
    seen.reserve(cap + 1);
    // Stops as soon as cap + 1 values are held: with cap 2 and values 5, 5, 7, 9, 1 the loop ends
    // after 9 with distinct = 3, and 1 is not read.
    for (std::size_t i = 0; i < n && seen.size() <= cap; ++i) {
      T v = values[i];
      bool found = false;
      for (T s : seen)
        if (s == v) {
          found = true;
          break;
        }
      if (!found) seen.push_back(v);
    }
    p.distinct = seen.size();
    return p;
  }
  std::unordered_set<T> seen;
  for (std::size_t i = 0; i < n && seen.size() <= cap; ++i) seen.insert(values[i]);
  p.distinct = seen.size();
  return p;
}

std::vector<std::int64_t> active_rows(const std::int64_t* positions, std::size_t n,
                                      const std::uint8_t* mask, std::size_t mask_size) {
  std::vector<std::int64_t> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::int64_t p = positions[i];
    // The sign is tested before the cast, since a negative position would turn into a huge
    // unsigned number. Repeated positions are kept as repeats.
    if (p < 0 || static_cast<std::size_t>(p) >= mask_size)
      throw ValueError("Row position " + std::to_string(p) + " is outside the table of " +
                       std::to_string(mask_size) + " rows.");
    if (mask[p]) out.push_back(p);
  }
  return out;
}

// The stride counts elements of dst: with dst at column c of a row-major matrix and stride equal
// to its column count, one call fills that column. 64-bit integers beyond 2^53 may be rounded by
// the conversion.
template <class T>
void gather_column(const T* src, const std::int64_t* rows, std::size_t n_rows, double* dst,
                   std::size_t stride) {
  for (std::size_t i = 0; i < n_rows; ++i) dst[i * stride] = static_cast<double>(src[rows[i]]);
}

namespace {

// T stands only for an item width, so floats travel as unchanged bit patterns. The step is in
// bytes and may leave source items unaligned, hence memcpy rather than a typed read.
template <class T>
void gather_typed(const unsigned char* src, std::ptrdiff_t step, const std::int64_t* rows, std::size_t begin,
                  std::size_t end, unsigned char* dst) {
  T* out = reinterpret_cast<T*>(dst);
  for (std::size_t i = begin; i < end; ++i) std::memcpy(out + i, src + rows[i] * step, sizeof(T));
}

}  // namespace

void gather_items(const unsigned char* src, std::ptrdiff_t src_step, std::size_t itemsize,
                  const std::int64_t* rows, std::size_t n_rows, unsigned char* dst, std::size_t workers) {
  if (n_rows == 0) return;
  // a thread is worth its start only over many rows
  const std::size_t grain = 1 << 16;
  // Output item i depends on rows[i] alone and goes to slot i, so ranges need no lock and may
  // finish in any order.
  parallel_ranges(n_rows, workers, grain, [&](std::size_t begin, std::size_t end) {
    switch (itemsize) {
      case 1: gather_typed<std::uint8_t>(src, src_step, rows, begin, end, dst); break;
      case 2: gather_typed<std::uint16_t>(src, src_step, rows, begin, end, dst); break;
      case 4: gather_typed<std::uint32_t>(src, src_step, rows, begin, end, dst); break;
      case 8: gather_typed<std::uint64_t>(src, src_step, rows, begin, end, dst); break;
      default:
        for (std::size_t i = begin; i < end; ++i) std::memcpy(dst + i * itemsize, src + rows[i] * src_step, itemsize);
    }
  });
}

namespace {
// The flag fixes the step at 1 at compile time, which spares the common contiguous case a
// multiplication per row.
template <bool kContiguous>
GatherCounts gather_counting(const double* src, std::ptrdiff_t step, const std::int64_t* rows, std::size_t n_rows,
                             double* dst) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  std::size_t missing = 0, infinite = 0;
  for (std::size_t i = 0; i < n_rows; ++i) {
    const double v = src[kContiguous ? rows[i] : rows[i] * step];
    const bool inf = std::fabs(v) == kInf;
    dst[i] = inf ? std::numeric_limits<double>::quiet_NaN() : v;
    // Tests the value read, not the one written, so an infinity counts as infinite only: 1, NaN,
    // -inf gives one missing and one infinite, while dst holds 1, NaN, NaN.
    missing += std::isnan(v);
    infinite += inf;
  }
  return {missing, infinite};
}
}  // namespace

GatherCounts gather_infinite_as_missing(const double* src, std::ptrdiff_t step, const std::int64_t* rows,
                                        std::size_t n_rows, double* dst) {
  return step == 1 ? gather_counting<true>(src, step, rows, n_rows, dst)
                   : gather_counting<false>(src, step, rows, n_rows, dst);
}

// The flag all_cols decides which columns are tested, and cols is not read when it is set. With
// the flag off and n_check 0, every row is kept.
std::size_t clean_rows(const double* data, std::size_t n_rows, std::size_t n_cols,
                       const std::int64_t* cols, std::size_t n_check, bool all_cols, double* out) {
  std::size_t kept = 0;
  for (std::size_t r = 0; r < n_rows; ++r) {
    const double* row = data + r * n_cols;
    bool bad = false;
    if (all_cols) {
      for (std::size_t c = 0; c < n_cols && !bad; ++c) bad = !std::isfinite(row[c]);
    } else {
      for (std::size_t k = 0; k < n_check && !bad; ++k) bad = !std::isfinite(row[cols[k]]);
    }
    if (bad) continue;
    // Kept rows are packed from the front of out, which needs room for all n_rows rows, as none
    // may be dropped.
    double* dst = out + kept * n_cols;
    // An infinity can turn up here only in a column that was not checked: checking column 0 alone,
    // the row (1, inf, 2) is kept as (1, NaN, 2), while (NaN, 3, 4) is dropped.
    for (std::size_t c = 0; c < n_cols; ++c) dst[c] = std::isinf(row[c]) ? NAN : row[c];
    ++kept;
  }
  return kept;
}

// The template bodies live in this source file, so other sources can link only against the types
// listed here; a new column type has to be added to the list.
#define TARSIC_TABLE_TYPES(X) X(double) X(float) X(std::int64_t) X(std::int32_t) X(std::int16_t) X(std::int8_t) \
  X(std::uint64_t) X(std::uint32_t) X(std::uint16_t) X(std::uint8_t) X(bool)
#define TARSIC_INSTANTIATE(T)                                                                  \
  template ColumnProfile profile_column<T>(const T*, std::size_t, std::size_t);                \
  template void gather_column<T>(const T*, const std::int64_t*, std::size_t, double*, std::size_t);
TARSIC_TABLE_TYPES(TARSIC_INSTANTIATE)
#undef TARSIC_INSTANTIATE

}  // namespace tarsic::core
