/*
 * Computes grids of feature values, fills batches of sample copies with them, and reduces the
 * predictions on those batches to means, curves, local effects, interaction strength and shares of
 * equal rows. Control passes through the caller: a buffer is tiled once, its chosen columns are
 * overwritten for a range of blocks, the caller obtains predictions, and the reducing functions
 * read them block by block. The functions keep no state between calls, so batches may be filled
 * piecewise by block range. The local-effect functions share one scheme: average differences per
 * cell, accumulate them from zero, then subtract a row-weighted centre.
 */
#include "core/dependence.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/errors.hpp"
#include "core/pairwise_sum.hpp"

namespace tarsic::core {

namespace {

// Names the first column index not below p. The row setters write without a check of their own, so
// this must pass before they run.
void check_cols(const std::size_t* cols, std::size_t k, std::size_t p) {
  for (std::size_t t = 0; t < k; ++t)
    if (cols[t] >= p) throw ValueError("column " + std::to_string(cols[t]) + " is out of range");
}

// Block numbers count over the whole batch but the buffer starts at block `first`: with first = 4
// and c = 1, set_row gets block 5, to index the values, and a row pointer into the buffer's second
// block.
template <class SetRow>
void set_blocks(std::size_t n, std::size_t p, const std::size_t* cols, std::size_t k, std::size_t first,
                std::size_t count, double* out, const SetRow& set_row) {
  check_cols(cols, k, p);
  for (std::size_t c = 0; c < count; ++c) {
    double* block = out + c * n * p;
    for (std::size_t i = 0; i < n; ++i) set_row(first + c, i, block + i * p);
  }
}

// x sorted ascending with NaN last, and its distinct values (one NaN).
void sorted_and_distinct(const Strided& x, std::vector<double>& sorted, std::vector<double>& distinct) {
  sorted.resize(x.size);
  for (std::size_t i = 0; i < x.size; ++i) sorted[i] = x[i];
  // NaN compares false with everything, which breaks the ordering std::sort requires, so the NaNs
  // are moved behind the range that is sorted.
  const auto nan_from = std::stable_partition(sorted.begin(), sorted.end(), [](double v) { return !std::isnan(v); });
  std::sort(sorted.begin(), nan_from);
  distinct.clear();
  // Equal values are neighbours after the sort, so comparing with the last one kept is enough; 0.0
  // and -0.0 count as one value.
  for (auto it = sorted.begin(); it != nan_from; ++it)
    if (distinct.empty() || *it != distinct.back()) distinct.push_back(*it);
  if (nan_from != sorted.end()) distinct.push_back(std::numeric_limits<double>::quiet_NaN());
}

// Whether a goes before b in ascending order with NaN last.
inline bool nan_last_less(double a, double b) { return !std::isnan(a) && (std::isnan(b) || a < b); }

// The sorted distinct values of x (NaN once, last) when there are fewer than
// `limit` of them; otherwise false as soon as `limit` are seen, which for a
// continuous column is after a few rows instead of a sort of all of them.
bool few_distinct(const Strided& x, std::size_t limit, std::vector<double>& distinct) {
  distinct.clear();
  bool nan = false;
  for (std::size_t i = 0; i < x.size; ++i) {
    const double v = x[i];
    if (std::isnan(v)) {
      nan = true;
    } else {
      // The list stays sorted and shorter than `limit`, so each row costs a binary search and at
      // most a short insertion.
      auto it = std::lower_bound(distinct.begin(), distinct.end(), v);
      if (it == distinct.end() || *it != v) distinct.insert(it, v);
    }
    // NaN counts as one value: with limit 3, the rows 1, NaN, 2 stop here. The list is then
    // partial and must not be used as a grid.
    if (distinct.size() + (nan ? 1 : 0) >= limit) return false;
  }
  if (nan) distinct.push_back(std::numeric_limits<double>::quiet_NaN());
  return true;
}

// The order statistics k - 1 and k (0-based, NaN last) of `work`, which is
// reordered; k = 0 gives the smallest twice.
std::pair<double, double> order_pair(std::vector<double>& work, std::size_t k) {
  const std::size_t a = k == 0 ? 0 : k - 1;
  // After this no element behind position a is smaller than work[a], so the smallest of the tail
  // is the next order statistic; both are found without a full sort.
  std::nth_element(work.begin(), work.begin() + static_cast<std::ptrdiff_t>(a), work.end(), nan_last_less);
  const double first = work[a];
  if (k == 0 || k >= work.size()) return {first, first};
  const double second = *std::min_element(work.begin() + static_cast<std::ptrdiff_t>(a) + 1, work.end(), nan_last_less);
  return {first, second};
}

// scipy.stats.mstats.mquantiles at probability q of the values in `work`
// (NaN sorted last, as the full sort would place them), from the two order
// statistics it interpolates between.
double mquantile(std::vector<double>& work, double q) {
  const double n = static_cast<double>(work.size());
  if (work.size() == 1) return work[0];
  // For 100 values and q = 0.05, m is 0.41 and aleph 5.41, so k = 5 and gamma = 0.41: the result
  // is 0.59 times the fifth smallest plus 0.41 times the sixth.
  const double m = 0.4 + q * (1. - 0.4 - 0.4);
  const double aleph = n * q + m;
  // The clip keeps k within 1 .. n - 1, so both order statistics exist; beyond either end gamma
  // becomes 0 or 1 and the result is the smallest or largest value.
  const double k = std::floor(std::min(std::max(aleph, 1.0), n - 1));
  const double gamma = std::min(std::max(aleph - k, 0.0), 1.0);
  const std::pair<double, double> x = order_pair(work, static_cast<std::size_t>(k));
  return (1. - gamma) * x.first + gamma * x.second;
}

}  // namespace

std::vector<double> partial_dependence_grid(const Strided& x, bool categorical, double lo, double hi,
                                            std::size_t resolution) {
  std::vector<double> distinct;
  if (categorical) {
    std::vector<double> sorted;
    sorted_and_distinct(x, sorted, distinct);
    return distinct;
  }
  // An empty column also returns here, with an empty grid, so mquantile below has at least one
  // value.
  if (few_distinct(x, resolution, distinct)) return distinct;
  std::vector<double> work(x.size);
  for (std::size_t i = 0; i < x.size; ++i) work[i] = x[i];
  // The first call reorders `work`, but order statistics do not depend on the order, so the second
  // can reuse it.
  const double start = mquantile(work, lo), stop = mquantile(work, hi);
  if (std::fabs(start - stop) <= 1e-8 + 1e-5 * std::fabs(stop))
    throw ValueError("Argument 'percentiles' is too narrow: its two quantiles coincide, so no grid can be built.");
  std::vector<double> out(resolution);
  // From 0 to 1 with resolution 5 the step is 0.25. Should the division underflow to a zero step,
  // the loop divides the index first instead.
  const double div = static_cast<double>(resolution - 1), delta = stop - start, step = delta / div;
  for (std::size_t i = 0; i < resolution; ++i) {
    const double y = static_cast<double>(i);
    out[i] = (step == 0 ? (y / div) * delta : y * step) + start;
  }
  // start + (resolution - 1) * step can round to a neighbour of stop, so the end point is set
  // exactly.
  out[resolution - 1] = stop;
  return out;
}

void tile_sample(const double* X, std::size_t n, std::size_t p, std::size_t count, double* out) {
  if (n * p == 0) return;
  for (std::size_t c = 0; c < count; ++c) std::memcpy(out + c * n * p, X, n * p * sizeof(double));
}

void set_grid_columns(std::size_t n, std::size_t p, const std::size_t* cols, std::size_t k, const double* values,
                      std::size_t first, std::size_t count, double* out) {
  // The row index is ignored: all n rows of a block get the same k values. If a column is listed
  // twice, its later value stays.
  set_blocks(n, p, cols, k, first, count, out, [&](std::size_t b, std::size_t, double* row) {
    const double* v = values + b * k;
    for (std::size_t t = 0; t < k; ++t) row[cols[t]] = v[t];
  });
}

void set_row_columns(std::size_t n, std::size_t p, const std::size_t* cols, std::size_t k, const double* values,
                     std::size_t first, std::size_t count, double* out) {
  set_blocks(n, p, cols, k, first, count, out, [&](std::size_t b, std::size_t i, double* row) {
    // One run of k values per row, rows within blocks: with n = 3 and k = 2, row 2 of block 1
    // starts at offset 10.
    const double* v = values + (b * n + i) * k;
    for (std::size_t t = 0; t < k; ++t) row[cols[t]] = v[t];
  });
}

std::vector<double> block_means(const double* pred, std::size_t n, std::size_t blocks) {
  std::vector<double> out(blocks, std::numeric_limits<double>::quiet_NaN());
  if (n == 0) return out;
  // numpy's sum, as the partial dependence of scikit-learn averages
  for (std::size_t b = 0; b < blocks; ++b) out[b] = pairwise_sum(pred + b * n, n) / static_cast<double>(n);
  return out;
}

std::vector<double> individual_curves(const double* pred, std::size_t n, std::size_t blocks, std::size_t rows) {
  rows = std::min(rows, n);
  std::vector<double> out(rows * blocks);
  // Turns block-major predictions into one contiguous curve per row: with n = 2 and 3 blocks, row
  // 0 reads pred[0], pred[2], pred[4].
  for (std::size_t b = 0; b < blocks; ++b)
    for (std::size_t i = 0; i < rows; ++i) out[i * blocks + b] = pred[b * n + i];
  return out;
}

LocalEffects ale_intervals(const double* lower, const double* upper, const std::int64_t* interval, std::size_t n,
                           std::size_t intervals) {
  LocalEffects r;
  r.counts.assign(intervals, 0);
  std::vector<double> sums(intervals, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t k = interval[i];
    if (k < 0 || static_cast<std::size_t>(k) >= intervals) throw ValueError("interval index out of range");
    sums[static_cast<std::size_t>(k)] += upper[i] - lower[i];
    ++r.counts[static_cast<std::size_t>(k)];
  }
  r.effect.assign(intervals + 1, 0.0);
  for (std::size_t k = 0; k < intervals; ++k) {
    const double step = r.counts[k] ? sums[k] / static_cast<double>(r.counts[k]) : 0.0;
    r.effect[k + 1] = r.effect[k] + step;
  }
  double centre = 0.0;
  std::int64_t total = 0;
  for (std::size_t k = 0; k < intervals; ++k) {
    // Mean steps 1 and 3 with two rows each give effects 0, 1, 4; the centre is (2 * 0.5 + 2 *
    // 2.5) / 4 = 1.5, leaving -1.5, -0.5, 2.5.
    centre += static_cast<double>(r.counts[k]) * 0.5 * (r.effect[k] + r.effect[k + 1]);
    total += r.counts[k];
  }
  if (total > 0)
    for (double& e : r.effect) e -= centre / static_cast<double>(total);
  return r;
}

LocalEffects ale_categories(const double* own, const double* up, const double* down, const std::int64_t* code,
                            std::size_t n, std::size_t m) {
  LocalEffects r;
  r.counts.assign(m, 0);
  // step s goes from category s to s + 1: the rows of s move up, those of s + 1 down
  std::vector<double> sums(m ? m - 1 : 0, 0.0);
  std::vector<std::int64_t> rows(m ? m - 1 : 0, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t c = code[i];
    if (c < 0 || static_cast<std::size_t>(c) >= m) throw ValueError("category code out of range");
    const std::size_t u = static_cast<std::size_t>(c);
    ++r.counts[u];
    // A row of a middle category feeds the steps on both sides of it, so `rows` is counted apart
    // from `counts` and can sum to more than n.
    if (u + 1 < m) {
      sums[u] += up[i] - own[i];
      ++rows[u];
    }
    if (u > 0) {
      sums[u - 1] += own[i] - down[i];
      ++rows[u - 1];
    }
  }
  r.effect.assign(m, 0.0);
  // Written as s + 1 < m because m - 1 would wrap around for m = 0.
  for (std::size_t s = 0; s + 1 < m; ++s)
    r.effect[s + 1] = r.effect[s] + (rows[s] ? sums[s] / static_cast<double>(rows[s]) : 0.0);
  double centre = 0.0;
  for (std::size_t c = 0; c < m; ++c) centre += static_cast<double>(r.counts[c]) * r.effect[c];
  if (n > 0)
    for (double& e : r.effect) e -= centre / static_cast<double>(n);
  return r;
}

LocalEffects ale_cells(const double* ll, const double* lh, const double* hl, const double* hh,
                       const std::int64_t* i1, const std::int64_t* i2, std::size_t n, std::size_t K1,
                       std::size_t K2) {
  LocalEffects r;
  r.counts.assign(K1 * K2, 0);
  std::vector<double> delta(K1 * K2, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    if (i1[i] < 0 || static_cast<std::size_t>(i1[i]) >= K1 || i2[i] < 0 || static_cast<std::size_t>(i2[i]) >= K2)
      throw ValueError("cell index out of range");
    const std::size_t c = static_cast<std::size_t>(i1[i]) * K2 + static_cast<std::size_t>(i2[i]);
    // The change along one feature at the other's upper edge minus that at its lower edge. Purely
    // additive predictions cancel: ll = 1, lh = 3, hl = 2, hh = 4 gives (4 - 2) - (3 - 1) = 0.
    delta[c] += (hh[i] - hl[i]) - (lh[i] - ll[i]);
    ++r.counts[c];
  }
  for (std::size_t c = 0; c < K1 * K2; ++c)
    if (r.counts[c]) delta[c] /= static_cast<double>(r.counts[c]);
  // an empty cell borrows the local effect of the nearest cell with rows
  std::vector<double> filled = delta;
  for (std::size_t a = 0; a < K1; ++a)
    for (std::size_t b = 0; b < K2; ++b) {
      if (r.counts[a * K2 + b]) continue;
      double best = std::numeric_limits<double>::infinity();
      for (std::size_t a2 = 0; a2 < K1; ++a2)
        for (std::size_t b2 = 0; b2 < K2; ++b2) {
          if (!r.counts[a2 * K2 + b2]) continue;
          // Distances are in fractions of each axis, so with K1 = 2 and K2 = 10 a step along the
          // first feature counts 0.5 and along the second 0.1.
          const double da = (static_cast<double>(a2) - static_cast<double>(a)) / static_cast<double>(K1);
          const double db = (static_cast<double>(b2) - static_cast<double>(b)) / static_cast<double>(K2);
          const double d = da * da + db * db;
          // The strict comparison gives a tie to the first cell in row-major order. If no cell has
          // rows, the effect stays 0.
          if (d < best) {
            best = d;
            filled[a * K2 + b] = delta[a2 * K2 + b2];
          }
        }
    }
  const std::size_t W = K2 + 1;
  std::vector<double>& F = r.effect;
  F.assign((K1 + 1) * W, 0.0);
  // Each corner becomes the sum of all cells before it on both axes; the diagonal term is
  // subtracted because both neighbours include it. Row 0 and column 0 stay 0, and cells are
  // visited so that the three corners read are already final.
  for (std::size_t a = 0; a < K1; ++a)
    for (std::size_t b = 0; b < K2; ++b)
      F[(a + 1) * W + b + 1] = filled[a * K2 + b] + F[a * W + b + 1] + F[(a + 1) * W + b] - F[a * W + b];
  // the surface's own first-order effects along each feature
  std::vector<double> fJ(K1 + 1, 0.0), fK(K2 + 1, 0.0);
  // The mean change of the surface across interval a, each cell taken at the middle of the other
  // feature and weighted by its own rows. Cells with a borrowed effect have weight 0 here, though
  // they shape F.
  for (std::size_t a = 0; a < K1; ++a) {
    double s = 0.0;
    std::int64_t rows = 0;
    for (std::size_t b = 0; b < K2; ++b) {
      const double hi = 0.5 * (F[(a + 1) * W + b] + F[(a + 1) * W + b + 1]);
      const double lo = 0.5 * (F[a * W + b] + F[a * W + b + 1]);
      s += static_cast<double>(r.counts[a * K2 + b]) * (hi - lo);
      rows += r.counts[a * K2 + b];
    }
    fJ[a + 1] = fJ[a] + (rows ? s / static_cast<double>(rows) : 0.0);
  }
  for (std::size_t b = 0; b < K2; ++b) {
    double s = 0.0;
    std::int64_t rows = 0;
    for (std::size_t a = 0; a < K1; ++a) {
      const double hi = 0.5 * (F[a * W + b + 1] + F[(a + 1) * W + b + 1]);
      const double lo = 0.5 * (F[a * W + b] + F[(a + 1) * W + b]);
      s += static_cast<double>(r.counts[a * K2 + b]) * (hi - lo);
      rows += r.counts[a * K2 + b];
    }
    fK[b + 1] = fK[b] + (rows ? s / static_cast<double>(rows) : 0.0);
  }
  // Both first-order curves must be complete before this, since they are read from the uncorrected
  // surface.
  for (std::size_t a = 0; a <= K1; ++a)
    for (std::size_t b = 0; b <= K2; ++b) F[a * W + b] -= fJ[a] + fK[b];
  double centre = 0.0;
  std::int64_t total = 0;
  for (std::size_t a = 0; a < K1; ++a)
    for (std::size_t b = 0; b < K2; ++b) {
      const std::int64_t c = r.counts[a * K2 + b];
      // A cell's value is the average of its four corners, the two-feature form of the interval
      // midpoint in ale_intervals.
      centre += static_cast<double>(c) * 0.25 *
                (F[a * W + b] + F[a * W + b + 1] + F[(a + 1) * W + b] + F[(a + 1) * W + b + 1]);
      total += c;
    }
  if (total > 0)
    for (double& e : F) e -= centre / static_cast<double>(total);
  return r;
}

double h_statistic(const double* pd_j, std::size_t Kj, const double* pd_k, std::size_t Kk, const double* pd_jk) {
  if (Kj == 0 || Kk == 0) return 0.0;
  auto mean = [](const double* v, std::size_t k) {
    double s = 0.0;
    for (std::size_t i = 0; i < k; ++i) s += v[i];
    return s / static_cast<double>(k);
  };
  const double mj = mean(pd_j, Kj), mk = mean(pd_k, Kk), mjk = mean(pd_jk, Kj * Kk);
  double num = 0.0, den = 0.0, scale = 0.0;
  for (std::size_t c = 0; c < Kj * Kk; ++c) scale = std::max(scale, std::fabs(pd_jk[c]));
  for (std::size_t a = 0; a < Kj; ++a)
    for (std::size_t b = 0; b < Kk; ++b) {
      const double joint = pd_jk[a * Kk + b] - mjk;
      // What the two single dependences leave unexplained; it is zero at every grid point when the
      // joint one is their sum up to a constant.
      const double rest = joint - (pd_j[a] - mj) - (pd_k[b] - mk);
      num += rest * rest;
      den += joint * joint;
    }
  // a flat joint dependence (to rounding) has nothing to share between the two
  if (std::isnan(num) || std::isnan(den)) return std::numeric_limits<double>::quiet_NaN();
  const double spread = std::sqrt(den / static_cast<double>(Kj * Kk));
  // The threshold scales with the largest joint value, so the units of the predictions do not
  // matter. Negating the comparison sends an all-zero surface (0 > 0 is false) to 0 instead of 0 /
  // 0; NaN has returned above.
  if (!(spread > 1e-12 * scale)) return 0.0;
  return std::sqrt(num / den);
}

std::vector<double> equal_shares(const std::vector<Strided>& columns, const double* values) {
  std::vector<double> out(columns.size(), std::numeric_limits<double>::quiet_NaN());
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const Strided& col = columns[c];
    if (col.size == 0) continue;
    std::size_t same = 0;
    const double v = values[c];
    // Rows that do not match still count in the divisor: 2, 3, 2, NaN against 2 gives 0.5. An
    // infinity does not match itself, because the difference is NaN.
    for (std::size_t i = 0; i < col.size; ++i) same += (col[i] - v == 0.0);
    out[c] = static_cast<double>(same) / static_cast<double>(col.size);
  }
  return out;
}

}  // namespace tarsic::core
