// Kernels of the model-dependence explanations: the batched copies of a
// sample with some columns set to grid values, the means and individual
// curves of the predictions on them, the accumulated local effects, the
// pairwise interaction statistic and LIME's share of equal rows.
//
// A sample is a row-major matrix of n rows and p columns. A batch holds
// `blocks` copies of it one after another (block b is rows b*n .. b*n+n-1),
// so one model call answers for many grid points at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/strided.hpp"

namespace tarsic::core {

// The grid of one feature by scikit-learn's partial-dependence rule: the
// sorted distinct values (NaN once, last) when the feature is categorical or
// has fewer than `resolution` of them; otherwise `resolution` even points
// from the `lo` to the `hi` quantile as scipy's mquantiles gives them
// (alphap = betap = 0.4), spaced as numpy's linspace spaces them. Quantiles
// that numpy's allclose finds equal raise ValueError.
std::vector<double> partial_dependence_grid(const Strided& x, bool categorical, double lo, double hi,
                                            std::size_t resolution);

// `count` copies of the sample one after another into `out` (count * n rows
// of p values): a batch buffer is tiled once and then only its chosen columns
// change from batch to batch.
void tile_sample(const double* X, std::size_t n, std::size_t p, std::size_t count, double* out);

// In a tiled buffer holding blocks [first, first + count) of a batch, sets
// block b's columns `cols` (k of them) to values[b * k .. b * k + k - 1] in
// every row; the other columns are left as tiled.
void set_grid_columns(std::size_t n, std::size_t p, const std::size_t* cols, std::size_t k, const double* values,
                      std::size_t first, std::size_t count, double* out);

// The same where every row has its own values: row i of block b gets
// values[(b * n + i) * k + t] in column cols[t].
void set_row_columns(std::size_t n, std::size_t p, const std::size_t* cols, std::size_t k, const double* values,
                     std::size_t first, std::size_t count, double* out);

// The mean of each block of n predictions (blocks x n values in, blocks
// out), summed as numpy sums, so equal predictions give numpy's mean exactly.
std::vector<double> block_means(const double* pred, std::size_t n, std::size_t blocks);

// The first `rows` rows' individual curves: out[i * blocks + b] = pred[b * n + i].
std::vector<double> individual_curves(const double* pred, std::size_t n, std::size_t blocks, std::size_t rows);

struct LocalEffects {
  std::vector<double> effect;        // one per edge (numerical) or per category
  std::vector<std::int64_t> counts;  // rows per interval, per category or per cell
};

// First-order accumulated local effects over `intervals` intervals: row i
// lies in interval[i] and gives upper[i] - lower[i]; the interval means are
// accumulated from 0 at the first edge and centred by the row-weighted mean
// of each interval's two edge values. Empty intervals add nothing.
LocalEffects ale_intervals(const double* lower, const double* upper, const std::int64_t* interval, std::size_t n,
                           std::size_t intervals);

// Accumulated local effects over m ordered categories: row i has category
// code[i] and the predictions with its category moved one step up (`up`,
// unused for the last category) and down (`down`, unused for the first);
// the step from category c to c + 1 is the mean difference over the rows of
// both. Accumulated from 0, centred by the row-weighted mean.
LocalEffects ale_categories(const double* own, const double* up, const double* down, const std::int64_t* code,
                            std::size_t n, std::size_t m);

// Second-order accumulated local effects on the K1 x K2 cells of two
// features: row i lies in cell (i1[i], i2[i]) and has the predictions at its
// cell's four corners (lo/hi of each feature). The cell means of the second
// differences (empty cells take the nearest non-empty cell's) are
// accumulated over both axes, the first-order effects of the accumulated
// surface are taken out, and the result is centred by the row-weighted mean.
// `effect` is (K1 + 1) x (K2 + 1) row-major on the edges; `counts` K1 x K2.
LocalEffects ale_cells(const double* ll, const double* lh, const double* hl, const double* hh,
                       const std::int64_t* i1, const std::int64_t* i2, std::size_t n, std::size_t K1,
                       std::size_t K2);

// Friedman's H of one pair from the dependences on the grid: pd_j (Kj),
// pd_k (Kk) and pd_jk (Kj x Kk row-major), each centred by its grid mean;
// H^2 = sum (pd_jk - pd_j - pd_k)^2 / sum pd_jk^2, 0 when pd_jk is flat.
double h_statistic(const double* pd_j, std::size_t Kj, const double* pd_k, std::size_t Kk, const double* pd_jk);

// For each column, the share of its rows whose value minus values[c] is
// exactly zero (NaN never matches). Columns of no rows give NaN.
std::vector<double> equal_shares(const std::vector<Strided>& columns, const double* values);

}  // namespace tarsic::core
