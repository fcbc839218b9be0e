// Row selections of the engine tests: how much each row's prediction moves
// under perturbation, the share of rows that moves most (or scores worst),
// split-conformal intervals and prediction sets, and the rankings of the
// resilience test.
#pragma once

#include "core/errors.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarsic {
namespace core {

// Adds |moved[i] - base[i]| to total[i] for every row.
void accumulate_change(const double* base, const double* moved, std::size_t n, double* total);

// Number of rows a share takes: ceil(share * n), share in [0, 1]. The product
// is rounded to 12 digits first so that 0.3 * 10 takes 3 rows, not 4.
std::size_t share_count(double share, std::size_t n);

// Positions of the k largest values, ties taken by position (earlier first),
// NaN counted as the smallest; returned ascending.
std::vector<int64_t> top_rows(const double* values, std::size_t n, std::size_t k);

// The ceil((1 - alpha)(n + 1))-th smallest of the scores (ValueError saying how
// many rows are needed when that order exceeds n).
double conformal_quantile(std::vector<double> scores, double alpha);
// Smallest number of calibration rows whose order statistic exists.
std::size_t conformal_rows_needed(double alpha);

// Regression intervals: [pred + lo - q, pred + hi + q], width and coverage.
struct Intervals {
  std::vector<double> lower, upper, width;
  std::vector<uint8_t> covered;
};
Intervals conformal_intervals(const double* y, const double* pred, const double* lo, const double* hi,
                              std::size_t n, double q);

// Prediction sets of a binary classifier: class c is in when 1 - P(c) <= q.
struct Sets {
  std::vector<uint8_t> has0, has1, covered;
  std::vector<double> width;
};
Sets conformal_sets(const double* y, const double* p1, std::size_t n, double q);

// One fold of a cross-fitted split conformal, written in place: the
// calibration rows' conformity scores give the quantile q (returned), and
// each judged row judged[i] gets its interval or set at that row of the table.
struct ConformalTable {
  double* lower = nullptr;  // regression
  double* upper = nullptr;
  std::uint8_t* has0 = nullptr;  // classification: row r's flags at has0[r * set_stride]
  std::uint8_t* has1 = nullptr;
  std::size_t set_stride = 1;  // 2: the two flags of a row side by side
  double* width = nullptr;
  std::uint8_t* covered = nullptr;
};
// The calibration rows index y_cal and pred_cal, the judged rows y, pred and
// the table (the same arrays when a split calibrates itself).
// Regression: scores max(lo - r, r - hi) of the residuals r = y - pred of the
// score rows (their lo and hi in the order of `score_rows`); the judged rows'
// lo and hi come in the order of `judged`.
double conformal_fold_intervals(const double* y_cal, const double* pred_cal, const std::int64_t* score_rows,
                                std::size_t n_score, const double* lo_score, const double* hi_score, const double* y,
                                const double* pred, const std::int64_t* judged, std::size_t n_judged,
                                const double* lo_judged, const double* hi_judged, double alpha,
                                const ConformalTable& out);
// Classification: scores 1 - P(true class) of the calibration rows; p1 is
// the probability of class 1.
double conformal_fold_sets(const double* y_cal, const double* p1_cal, const std::int64_t* cal, std::size_t n_cal,
                           const double* y, const double* p1, const std::int64_t* judged, std::size_t n_judged,
                           double alpha, const ConformalTable& out);

// Classification cross-fitted on one split: every part f of `fold` (values 0..k-1)
// judged with the quantile of the scores of all the other rows, as
// conformal_fold_sets would with the rows of f judged and the others calibrating;
// no row lists are made. The quantile of each part, in part order.
std::vector<double> conformal_cross_sets(const double* y, const double* p1, const std::int32_t* fold, std::size_t n,
                                         std::size_t k, double alpha, const ConformalTable& out);

// The figures of a conformal table: the sum of the widths in row order, the rows
// covered, and the cut: the narrowest width among `rows`, no wider than the widest
// of all (n > 0).
struct ConformalSummary {
  double width_sum = 0;
  std::size_t covered = 0;
  double cut = 0;
};
ConformalSummary conformal_summary(const double* width, const std::uint8_t* covered, std::size_t n,
                                   const std::int64_t* rows, std::size_t m);

// The folds of a cross-fit: the rows perm[0..n) cut into k consecutive parts
// as numpy's array_split cuts them (the first n % k parts one row longer);
// fold[r] is the part that holds row r. perm must be a permutation of 0..n-1.
std::vector<std::int32_t> fold_of_rows(const std::int64_t* perm, std::size_t n, std::size_t k);
// The rows of part f (inside) or of every other part, ascending.
std::vector<std::int64_t> rows_of_fold(const std::vector<std::int32_t>& fold, std::int32_t f, bool inside);
// out[i] = y[rows[i]] - pred[rows[i]].
void residuals_at(const double* y, const double* pred, const std::int64_t* rows, std::size_t m, double* out);
// The rows `rows` of a row-major matrix with p columns, packed into out (m x p).
void gather_rows(const double* X, std::size_t p, const std::int64_t* rows, std::size_t m, double* out);

// Badness of rows: |y - pred| (regression) or 1 - P(true class) (p1 is the
// probability of class 1).
std::vector<double> badness(const double* y, const double* pred, std::size_t n, bool classification);

// Whole clusters, worst mean badness first, until at least k rows are taken;
// the rows taken, ascending.
std::vector<int64_t> worst_clusters(const int64_t* labels, const double* bad, std::size_t n, std::size_t k);

// Mahalanobis distances of rows of component scores (row-major n x c) whose
// columns have the given variances (a zero variance adds nothing).
std::vector<double> mahalanobis(const double* scores, std::size_t n, std::size_t c, const double* variances);

}  // namespace core
}  // namespace tarsic
