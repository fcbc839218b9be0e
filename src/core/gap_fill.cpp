/*
 * Learns a replacement value for the missing and special cells of a column, applies it, and
 * converts values to bin codes and codes to bin mid-points. fit_fill computes the statistic, which
 * can be handed to apply_fill as `fill`; given the same marker and specials, the cells left out of
 * the statistic are exactly the cells replaced. apply_fill and bin_codes split their rows into
 * parallel ranges, each writing only its own rows.
 */
#include "core/gap_fill.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/errors.hpp"
#include "core/parallel.hpp"

namespace tarsic::core {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();


}  // namespace

ColumnFill fit_fill(Strided x, double marker, const double* specials, std::size_t n_specials,
                    FillStrategy strategy) {
  ColumnFill out;
  out.special.assign(n_specials, 0);
  const bool keep = strategy != FillStrategy::Mean;
  std::vector<double> valid;
  if (keep) valid.reserve(x.size);
  // Neumaier's compensated sum: the mean agrees with numpy's pairwise sum
  // to the last bits on long columns
  double sum = 0.0, comp = 0.0;
  for (std::size_t i = 0; i < x.size; ++i) {
    const double v = x[i];
    if (std::isnan(v) || v == marker) {
      out.has_missing = true;
      continue;
    }
    if (n_specials) {
      bool hit = false;
      // No early exit, so a value listed twice among the specials sets both flags.
      for (std::size_t k = 0; k < n_specials; ++k)
        if (v == specials[k]) out.special[k] = hit = true;
      if (hit) continue;
    }
    ++out.n_valid;
    if (keep) {
      valid.push_back(v);
    } else {
      const double t = sum + v;
      // Recovers the low digits lost in t, taken from the operand of smaller magnitude. With sum =
      // 1e16 and v = 1, t rounds back to 1e16 and comp gains the lost 1. Reordering this
      // arithmetic would cancel the correction.
      comp += std::fabs(sum) >= std::fabs(v) ? (sum - t) + v : (v - t) + sum;
      sum = t;
    }
  }
  // Must come before the switch: median and mode index into `valid`, which is empty here.
  if (out.n_valid == 0) {
    out.value = kNaN;
    return out;
  }
  switch (strategy) {
    case FillStrategy::Mean:
      out.value = (sum + comp) / static_cast<double>(out.n_valid);
      break;
    case FillStrategy::Median: {
      const std::size_t n = valid.size(), mid = n / 2;
      std::nth_element(valid.begin(), valid.begin() + mid, valid.end());
      double hi = valid[mid];
      if (n % 2 == 1) {
        out.value = hi;
      } else {
        // nth_element leaves nothing larger than hi in front of mid, so the lower middle value is
        // the maximum of that front part. For 4, 1, 3, 2: mid = 2, hi = 3, lo = 2, and the median
        // is 2.5.
        const double lo = *std::max_element(valid.begin(), valid.begin() + mid);
        out.value = (lo + hi) / 2.0;  // as numpy's median
      }
      break;
    }
    case FillStrategy::MostFrequent: {
      std::sort(valid.begin(), valid.end());
      double best = valid[0];
      std::size_t best_n = 0;
      // Walks the runs of equal values in the sorted copy. For 1, 1, 2, 2, 3 the run of 1 sets
      // best_n to 2 and the run of 2 only equals it, so 1 stays.
      for (std::size_t i = 0; i < valid.size();) {
        std::size_t j = i;
        while (j < valid.size() && valid[j] == valid[i]) ++j;
        if (j - i > best_n) {  // strictly more: the first (smallest) of a tie stays
          best_n = j - i;
          best = valid[i];
        }
        i = j;
      }
      out.value = best;
      break;
    }
  }
  return out;
}

void apply_fill(Strided x, double marker, const double* specials, std::size_t n_specials, double fill,
                double* out, double* missing, double* const* special) {
  // each cell on its own: ranges of rows in parallel give the same bytes
  parallel_ranges(x.size, thread_budget(), 1 << 16, [&](std::size_t begin, std::size_t stop) {
    for (std::size_t i = begin; i < stop; ++i) {
      const double v = x[i];
      const bool empty = std::isnan(v) || v == marker;
      if (missing) missing[i] = empty ? 1.0 : 0.0;
      bool hit = false;
      // Every special is tested even after a hit, because each indicator column needs its 0 or 1
      // in this row.
      for (std::size_t k = 0; k < n_specials; ++k) {
        const bool eq = v == specials[k];
        hit = hit || eq;
        if (special && special[k]) special[k][i] = eq ? 1.0 : 0.0;
      }
      out[i] = (empty || hit) ? fill : v;
    }
  });
}

void bin_codes(Strided x, const double* interior, std::size_t n_interior, std::int64_t* out) {
  // Equal edges pass. The negated comparison also refuses a NaN in any neighbouring pair, which a
  // plain greater-than test would let through.
  for (std::size_t k = 1; k < n_interior; ++k)
    if (!(interior[k - 1] <= interior[k])) throw ValueError("bins must be monotonically increasing");
  const double* end = interior + n_interior;
  const auto top = static_cast<std::int64_t>(n_interior);
  // With few edges, the code is the count of edges at or below the value
  // (the upper bound of sorted edges), taken without a branch per edge: a
  // search mispredicts on most values of a spread-out column.
  constexpr std::size_t kCountUpTo = 32;
  parallel_ranges(x.size, thread_budget(), 1 << 16, [&](std::size_t begin, std::size_t stop) {
    if (n_interior <= kCountUpTo) {
      for (std::size_t i = begin; i < stop; ++i) {
        const double v = x[i];
        std::int64_t code = 0;
        for (std::size_t k = 0; k < n_interior; ++k) code += interior[k] <= v;
        // NaN compares false with every edge and would count 0, hence the explicit top code. With
        // edges 1, 2, 2 the value 0.5 gets 0, 2 gets 3 and NaN gets 3.
        out[i] = std::isnan(v) ? top : code;
      }
      return;
    }
    for (std::size_t i = begin; i < stop; ++i) {
      const double v = x[i];
      out[i] = std::isnan(v) ? top : static_cast<std::int64_t>(std::upper_bound(interior, end, v) - interior);
    }
  });
}

std::size_t bin_midpoints(const std::int64_t* codes, std::size_t n, const double* edges, std::size_t n_edges,
                          double* out) {
  // Zero or one edge makes no bin, so the first code is then reported as out of range; the test
  // also keeps 0 - 1 from arising.
  const std::int64_t bins = n_edges > 0 ? static_cast<std::int64_t>(n_edges) - 1 : 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::int64_t c = codes[i];
    // With 4 edges there are 3 bins: code -1 becomes 2, while -4 becomes -1 and is refused below.
    if (c < 0) c += bins;
    if (c < 0 || c >= bins) return i;
    out[i] = (edges[c] + edges[c + 1]) / 2.0;
  }
  return n;
}

}  // namespace tarsic::core
