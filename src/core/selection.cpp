/*
 * Turns arrays of row values into row selections, calibrated bounds and per-row distances, with
 * rows named by int64 positions throughout. The calibration functions all work in two steps: they
 * score rows whose truth is known, take one order statistic of the scores as q, then widen
 * intervals or choose label sets by q. The fold variants write into the caller's table at each
 * row's own position, so successive folds can fill one table. Fold maps and row lists come from
 * one pair of functions, and the cluster picker takes per-row badness as input.
 */
#include "core/selection.hpp"

#include "core/order_stat.hpp"
#include "core/parallel.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <string>

namespace tarsic {
namespace core {

// Adds to total without clearing it, so the caller zeroes it before the first call and can sum
// several moves. A NaN in either input makes that row's total NaN for good.
void accumulate_change(const double* base, const double* moved, std::size_t n, double* total) {
  for (std::size_t i = 0; i < n; ++i) total[i] += std::fabs(moved[i] - base[i]);
}

std::size_t share_count(double share, std::size_t n) {
  // Written as a negated test so that a NaN share is rejected too.
  if (!(share >= 0 && share <= 1)) throw ValueError("a share lies in [0, 1]");
  const double exact = share * static_cast<double>(n);
  // Rounding to twelve decimals drops floating-point noise before the ceiling: 0.07 * 100 comes
  // out just above 7 and would otherwise give 8 rows instead of 7.
  const double rounded = std::round(exact * 1e12) / 1e12;
  return std::min(n, static_cast<std::size_t>(std::ceil(rounded)));
}

// The k first rows in the order (numbers before NaN, larger first, then by position),
// by position: the k-th largest number t, then one pass in row order taking the rows
// above t and, by position, as many equal to t as fit.
std::vector<int64_t> top_rows(const double* values, std::size_t n, std::size_t k) {
  k = std::min(k, n);
  std::vector<int64_t> out;
  out.reserve(k);
  if (k == 0) return out;
  const Ranked t_rank = kth_largest(values, n, k - 1);
  // With fewer than k numbers there is no threshold, so NaN rows fill the remaining places.
  if (!t_rank.found) {
    // every number, then the first NaNs
    std::size_t nans = k - t_rank.numbers;
    for (std::size_t i = 0; i < n; ++i) {
      const bool nan = std::isnan(values[i]);
      // Skips rather than stops once the NaN quota is used up, since later rows may still hold
      // numbers.
      if (nan && nans == 0) continue;
      if (nan) --nans;
      out.push_back(static_cast<int64_t>(i));
    }
    return out;
  }
  const double t = t_rank.value;
  // For values 5, 3, 5, 3, 3 and k = 3, t is 3 with 2 rows ahead, so one tie fits: positions 0, 1
  // and 2 are taken, and the later 3s only overwrite the spare slot.
  std::size_t equal = k - t_rank.ahead;  // the rows equal to t that are taken
  // every row written, kept when taken (widths repeat: a branch would guess wrong often);
  // exactly k rows are taken, the slot after them only written
  out.resize(k + 1);
  std::size_t at = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = values[i];
    // The bitwise operators keep both comparisons free of a short-circuit branch. A NaN fails both
    // tests and is never taken.
    const std::size_t tie = (v == t) & (equal > 0);
    equal -= tie;
    out[at] = static_cast<int64_t>(i);
    at += (v > t) | tie;
  }
  out.resize(k);
  return out;
}

// Starts one below the algebraic solution and steps up, so rounding in the division cannot
// overshoot. For alpha 0.1 it starts at 8, where the ceiling is 9, and stops at 9. Alpha must lie
// strictly between 0 and 1; the caller in this file checks that first.
std::size_t conformal_rows_needed(double alpha) {
  // smallest n with ceil((1 - alpha)(n + 1)) <= n
  std::size_t n = static_cast<std::size_t>(std::max(0.0, std::floor((1 - alpha) / alpha) - 1));
  while (std::ceil((1 - alpha) * static_cast<double>(n + 1) - 1e-12) > static_cast<double>(n)) ++n;
  return n;
}

namespace {

// The conformal order statistic of n scores, read in place.
double conformal_order_statistic(const double* scores, std::size_t n, double alpha) {
  if (!(alpha > 0 && alpha < 1)) throw ValueError("alpha lies in (0, 1)");
  // The small subtraction keeps a product that lands a hair above a whole number from moving up
  // one rank; conformal_rows_needed uses the same expression so that its message agrees. With 19
  // scores and alpha 0.1 the product is 18, so the 18th smallest is taken.
  const double order = std::ceil((1 - alpha) * static_cast<double>(n + 1) - 1e-12);
  if (order > static_cast<double>(n))
    throw ValueError("Calibration needs at least " + std::to_string(conformal_rows_needed(alpha)) +
                     " rows for alpha " + std::to_string(alpha) + ", got " + std::to_string(n) + ".");
  // For alpha very close to 1 the order can come out as 0; raising it to 1 keeps the unsigned
  // subtraction from wrapping.
  const std::size_t k = static_cast<std::size_t>(std::max(order, 1.0)) - 1;
  const Ranked r = kth_smallest(scores, n, k);
  if (r.numbers == n) return r.value;
  // NaN scores take the places std::nth_element gives them
  std::vector<double> copy(scores, scores + n);
  std::nth_element(copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(k), copy.end());
  return copy[k];
}

// quantile models may cross; the interval never turns inside out
void put_interval(double y, double pred, double lo, double hi, double q, double& lower, double& upper, double& width,
                  std::uint8_t& covered) {
  // Crossed offsets are sorted before q is applied: pred 10, lo 1, hi -2 and q 0.5 give 7.5 to
  // 11.5.
  const double a = pred + std::min(lo, hi) - q, b = pred + std::max(lo, hi) + q;
  lower = a;
  upper = b;
  width = b - a;
  // Both ends count as covered, and a NaN in y or a bound counts as not covered.
  covered = y >= a && y <= b;
}

// The labels are shuffled: the sets are written without a branch on them.
void put_set(double y, double p1, double q, std::uint8_t& has0, std::uint8_t& has1, double& width,
             std::uint8_t& covered) {
  // A label enters the set when its own score is at most q. With p1 = 0.7, q = 0.4 keeps only
  // label 1, q = 0.8 keeps both and q = 0.2 keeps neither, giving widths 1, 2 and 0.
  const bool c1 = 1 - p1 <= q, c0 = p1 <= q;  // 1 - P(0) = p1
  // Any y other than exactly 1 is treated as class 0.
  const bool one = y == 1.0;
  has0 = c0;
  has1 = c1;
  width = static_cast<double>(c0) + static_cast<double>(c1);
  covered = static_cast<std::uint8_t>((one & c1) | (!one & c0));
}

// a if `take_a`, else b, bit for bit and without a branch
double pick(bool take_a, double a, double b) {
  std::uint64_t ua, ub;
  std::memcpy(&ua, &a, sizeof a);
  std::memcpy(&ub, &b, sizeof b);
  // Subtracting 1 from unsigned zero gives all ones, which selects a; subtracting 0 gives all
  // zeros, which selects b.
  const std::uint64_t mask = std::uint64_t{0} - static_cast<std::uint64_t>(take_a);
  const std::uint64_t u = (ua & mask) | (ub & ~mask);
  double out;
  std::memcpy(&out, &u, sizeof out);
  return out;
}

// 1 - P(true class)
double set_score(double y, double p1) { return pick(y == 1.0, 1 - p1, p1); }

}  // namespace

// Throws ValueError when alpha is out of range or there are too few scores for it.
double conformal_quantile(std::vector<double> scores, double alpha) {
  return conformal_order_statistic(scores.data(), scores.size(), alpha);
}

Intervals conformal_intervals(const double* y, const double* pred, const double* lo, const double* hi,
                              std::size_t n, double q) {
  Intervals out;
  out.lower.resize(n);
  out.upper.resize(n);
  out.width.resize(n);
  out.covered.resize(n);
  for (std::size_t i = 0; i < n; ++i)
    put_interval(y[i], pred[i], lo[i], hi[i], q, out.lower[i], out.upper[i], out.width[i], out.covered[i]);
  return out;
}

Sets conformal_sets(const double* y, const double* p1, std::size_t n, double q) {
  Sets out;
  out.has0.resize(n);
  out.has1.resize(n);
  out.covered.resize(n);
  out.width.resize(n);
  for (std::size_t i = 0; i < n; ++i) put_set(y[i], p1[i], q, out.has0[i], out.has1[i], out.width[i], out.covered[i]);
  return out;
}

// Two kinds of index meet here: y_cal, pred_cal, y, pred and the output table are indexed by row,
// while the lo and hi arrays are indexed by position in score_rows or judged.
double conformal_fold_intervals(const double* y_cal, const double* pred_cal, const std::int64_t* score_rows,
                                std::size_t n_score, const double* lo_score, const double* hi_score, const double* y,
                                const double* pred, const std::int64_t* judged, std::size_t n_judged,
                                const double* lo_judged, const double* hi_judged, double alpha,
                                const ConformalTable& out) {
  std::vector<double> scores(n_score);
  for (std::size_t i = 0; i < n_score; ++i) {
    const double r = y_cal[score_rows[i]] - pred_cal[score_rows[i]];
    // Signed distance of the residual outside its offsets, negative inside. With offsets -1 and 2,
    // a residual of 3 scores 1 and a residual of 0 scores -1. For uncrossed offsets a score of at
    // most q is the same condition, up to rounding, as being covered by put_interval.
    scores[i] = std::max(lo_score[i] - r, r - hi_score[i]);
  }
  const double q = conformal_order_statistic(scores.data(), n_score, alpha);
  for (std::size_t i = 0; i < n_judged; ++i) {
    const std::int64_t r = judged[i];
    put_interval(y[r], pred[r], lo_judged[i], hi_judged[i], q, out.lower[r], out.upper[r], out.width[r], out.covered[r]);
  }
  return q;
}

double conformal_fold_sets(const double* y_cal, const double* p1_cal, const std::int64_t* cal, std::size_t n_cal,
                           const double* y, const double* p1, const std::int64_t* judged, std::size_t n_judged,
                           double alpha, const ConformalTable& out) {
  std::vector<double> scores(n_cal);
  for (std::size_t i = 0; i < n_cal; ++i) scores[i] = set_score(y_cal[cal[i]], p1_cal[cal[i]]);
  const double q = conformal_order_statistic(scores.data(), n_cal, alpha);
  for (std::size_t i = 0; i < n_judged; ++i) {
    const std::int64_t r = judged[i];
    // Only the two label flags use the stride, which lets them sit interleaved in a wider array;
    // width and covered are dense.
    put_set(y[r], p1[r], q, out.has0[r * out.set_stride], out.has1[r * out.set_stride], out.width[r], out.covered[r]);
  }
  return q;
}

// Each row is judged with a quantile that its own part did not contribute to. Values of fold must
// lie in 0 to k - 1, because they index the offsets and quantiles unchecked. Returns the quantiles
// by part.
std::vector<double> conformal_cross_sets(const double* y, const double* p1, const std::int32_t* fold, std::size_t n,
                                         std::size_t k, double alpha, const ConformalTable& out) {
  // the scores grouped by part, in one pass: a part calibrates from all the others
  std::vector<std::size_t> start(k + 1, 0);
  std::unique_ptr<double[]> grouped(new double[n]);
  if (k == 2) {  // counts and running ends in registers, none in memory
    std::size_t second = 0;
    for (std::size_t r = 0; r < n; ++r) second += fold[r] != 0;
    start[1] = n - second;
    start[2] = n;
    double* a = grouped.get();
    double* b = grouped.get() + start[1];
    for (std::size_t r = 0; r < n; ++r) {
      const bool in_second = fold[r] != 0;
      double* to = in_second ? b : a;
      *to = set_score(y[r], p1[r]);
      a += !in_second;
      b += in_second;
    }
  } else {
    // Counts go one slot up so that the running sum turns them into start positions: parts of 2, 3
    // and 1 rows give 0, 2, 5, 6.
    for (std::size_t r = 0; r < n; ++r) ++start[static_cast<std::size_t>(fold[r]) + 1];
    for (std::size_t f = 0; f < k; ++f) start[f + 1] += start[f];
    // The write positions advance in a copy, since start is needed again to find each part's
    // range.
    std::vector<std::size_t> at(start.begin(), start.end() - 1);
    for (std::size_t r = 0; r < n; ++r) grouped[at[static_cast<std::size_t>(fold[r])]++] = set_score(y[r], p1[r]);
  }
  // each part's quantile on a thread of its own where the budget has one: the same value
  std::vector<double> qs(k);
  // Tasks only read grouped and each writes its own qs entry, so they need no lock.
  parallel_for(k, thread_budget(), [&](std::size_t f) {
    const std::size_t n_cal = n - (start[f + 1] - start[f]);
    if (k == 2) {  // the other part, read where it lies
      qs[f] = conformal_order_statistic(grouped.get() + (f == 0 ? start[1] : 0), n_cal, alpha);
      return;
    }
    std::vector<double> others(grouped.get(), grouped.get() + start[f]);
    others.insert(others.end(), grouped.get() + start[f + 1], grouped.get() + n);
    qs[f] = conformal_order_statistic(others.data(), n_cal, alpha);
  });
  // Needs every quantile in place. Each row writes only its own slots, so the ranges do not
  // interfere.
  parallel_ranges(n, thread_budget(), std::size_t(1) << 15, [&](std::size_t begin, std::size_t end) {
    // the pointers held in locals: the byte flags could alias the captured ones, reread every row
    const std::size_t s = out.set_stride;
    std::uint8_t* __restrict has0 = out.has0;
    std::uint8_t* __restrict has1 = out.has1;
    std::uint8_t* __restrict covered = out.covered;
    double* __restrict width = out.width;
    const double* __restrict yy = y;
    const double* __restrict pp = p1;
    const std::int32_t* __restrict ff = fold;
    const double* __restrict q = qs.data();
    for (std::size_t r = begin; r < end; ++r)
      put_set(yy[r], pp[r], q[ff[r]], has0[r * s], has1[r * s], width[r], covered[r]);
  });
  return qs;
}

// Width and coverage are totalled over all n rows, while the cut is the smallest width among the m
// listed rows.
ConformalSummary conformal_summary(const double* width, const std::uint8_t* covered, std::size_t n,
                                   const std::int64_t* rows, std::size_t m) {
  ConformalSummary s;
  double sum = 0;
  std::size_t in = 0;
  for (std::size_t i = 0; i < n; ++i) {
    sum += width[i];
    in += covered[i] != 0;
  }
  s.width_sum = sum;
  s.covered = in;
  // the widest of all bounds the rows' widths: read only when there are no rows, or none is a number
  double cut = std::numeric_limits<double>::infinity();
  // With this argument order a NaN width compares false and leaves cut unchanged.
  for (std::size_t i = 0; i < m; ++i) cut = std::min(cut, width[rows[i]]);
  // The fallback dereferences the maximum, so it needs n of at least 1.
  if (m == 0 || cut == std::numeric_limits<double>::infinity()) cut = std::min(cut, *std::max_element(width, width + n));
  s.cut = cut;
  return s;
}

std::vector<std::int32_t> fold_of_rows(const std::int64_t* perm, std::size_t n, std::size_t k) {
  if (k == 0 || k > n) throw ValueError("a cross-fit needs between 1 and n folds");
  std::vector<std::int32_t> fold(n, -1);
  // The first n % k folds get one extra row: 10 rows in 3 folds give sizes 4, 3 and 3.
  const std::size_t base = n / k, longer = n % k;
  std::size_t t = 0;
  for (std::size_t f = 0; f < k; ++f)
    for (std::size_t end = t + base + (f < longer ? 1 : 0); t < end; ++t) {
      const std::int64_t r = perm[t];
      // The -1 fill doubles as a not-yet-seen mark, so a repeated row is caught. With n distinct
      // rows in range, no row is left without a fold.
      if (r < 0 || static_cast<std::size_t>(r) >= n || fold[static_cast<std::size_t>(r)] >= 0)
        throw ValueError("the folds' rows are not a permutation of the split's rows");
      fold[static_cast<std::size_t>(r)] = static_cast<std::int32_t>(f);
    }
  return fold;
}

// Lists, in ascending order, the rows in fold f, or those outside it when inside is false.
// Counting first gives the exact size, and the bounds test in the loop stops writes once the last
// row is kept.
std::vector<std::int64_t> rows_of_fold(const std::vector<std::int32_t>& fold, std::int32_t f, bool inside) {
  const std::size_t in = static_cast<std::size_t>(std::count(fold.begin(), fold.end(), f));
  std::vector<std::int64_t> rows(inside ? in : fold.size() - in);
  std::size_t at = 0;
  for (std::size_t r = 0; r < fold.size(); ++r) {
    // written always, kept when it belongs: no branch on a shuffled fold
    if (at < rows.size()) rows[at] = static_cast<std::int64_t>(r);
    at += (fold[r] == f) == inside;
  }
  return rows;
}

// Output follows the order of rows, not row positions, which is how the fold functions expect
// offsets to be laid out.
void residuals_at(const double* y, const double* pred, const std::int64_t* rows, std::size_t m, double* out) {
  for (std::size_t i = 0; i < m; ++i) out[i] = y[rows[i]] - pred[rows[i]];
}

// X is row-major with p values per row; the copied rows are packed in the order listed, and
// repeats are allowed.
void gather_rows(const double* X, std::size_t p, const std::int64_t* rows, std::size_t m, double* out) {
  for (std::size_t i = 0; i < m; ++i) {
    const double* from = X + static_cast<std::size_t>(rows[i]) * p;
    std::copy(from, from + p, out + i * p);
  }
}

// Larger is worse: one minus the probability of the true class for classification, the absolute
// error otherwise.
std::vector<double> badness(const double* y, const double* pred, std::size_t n, bool classification) {
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = classification ? (y[i] == 1.0 ? 1 - pred[i] : pred[i]) : std::fabs(y[i] - pred[i]);
  return out;
}

// Takes whole clusters, highest mean badness first, until at least k rows are covered, so it can
// return more than k. Clusters of 4 and 3 rows with k = 5 give 7 rows. Rows with negative labels
// belong to no cluster and are never returned.
std::vector<int64_t> worst_clusters(const int64_t* labels, const double* bad, std::size_t n, std::size_t k) {
  int64_t top = -1;
  for (std::size_t i = 0; i < n; ++i) top = std::max(top, labels[i]);
  // When no label is 0 or above this is 0, and the result is empty.
  const std::size_t c = static_cast<std::size_t>(top + 1);
  std::vector<double> sum(c, 0), count(c, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (labels[i] < 0) continue;
    sum[static_cast<std::size_t>(labels[i])] += bad[i];
    count[static_cast<std::size_t>(labels[i])] += 1;
  }
  std::vector<std::size_t> order;
  for (std::size_t g = 0; g < c; ++g)
    if (count[g] > 0) order.push_back(g);
  // Stability puts the lower label first when means tie. Empty labels were left out above, so no
  // mean divides by zero.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return sum[a] / count[a] > sum[b] / count[b]; });
  std::vector<uint8_t> take(c, 0);
  double taken = 0;
  for (std::size_t g : order) {
    if (taken >= static_cast<double>(k)) break;
    take[g] = 1;
    taken += count[g];
  }
  std::vector<int64_t> rows;
  // A second pass over the rows returns them in row order rather than by cluster rank.
  for (std::size_t i = 0; i < n; ++i)
    if (labels[i] >= 0 && take[static_cast<std::size_t>(labels[i])]) rows.push_back(static_cast<int64_t>(i));
  return rows;
}

// Distance from the origin with each component scaled by its own variance, for row-major scores of
// c columns. Scores 3 and 4 with variances 9 and 4 give the root of 1 + 4. Components without a
// positive variance are skipped, which avoids dividing by zero.
std::vector<double> mahalanobis(const double* scores, std::size_t n, std::size_t c, const double* variances) {
  std::vector<double> out(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    double d = 0;
    for (std::size_t j = 0; j < c; ++j)
      if (variances[j] > 0) d += scores[i * c + j] * scores[i * c + j] / variances[j];
    out[i] = std::sqrt(d);
  }
  return out;
}

}  // namespace core
}  // namespace tarsic
