// Weighted scores of the eight metrics over a subset of rows given by their
// positions, with the rules the metric functions of the test suite follow:
// NaN for no rows, no weight, or one class for AUC; scikit-learn's values
// otherwise (ties of AUC counted by trapezoids, log loss clipped at machine
// epsilon, R2 of a constant truth 1 or 0, F1 without positives 0).
#pragma once

#include "core/errors.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarsic {
namespace core {

enum class Metric { ACC, AUC, F1, LogLoss, Brier, MSE, MAE, R2 };

// The metric of a name; ValueError "Metric <name> is not supported." else.
Metric metric_of(const std::string& name);
// +1 when a larger score is better, -1 otherwise.
int metric_sign(Metric m);
// Losses: scores where smaller is better.
inline bool is_loss(Metric m) { return metric_sign(m) < 0; }

// The truth, the prediction and the optional weights of n rows.
struct Scored {
  const double* y = nullptr;
  const double* pred = nullptr;
  const double* w = nullptr;  // null: every row weighs 1
  std::size_t n = 0;
};

// The metric on the rows idx[0 .. m) (every row when idx is null).
double score(Metric metric, const Scored& s, const int64_t* idx, std::size_t m);

// The metric on every segment of a cut of all s.n rows at once (codes[r] in
// [0, k); a row with another code belongs to none) into out[0 .. k): the same
// figures, to the bit, as score() on each segment's ascending positions (NaN
// for an empty or weightless segment), in one or two passes over the rows.
void score_by_code(Metric metric, const Scored& s, const int32_t* codes, int k, double* out);

// The per-row terms of a mean metric (ACC, MSE, Brier, MAE, LogLoss) into
// out[0 .. s.n); false, and nothing written, for the other metrics.
bool metric_terms(Metric metric, const Scored& s, double* out);
// A mean metric of every segment from its rows' terms (metric_terms) and
// weights (null: every row weighs 1): the same bits as score_by_code, with
// the truth and the prediction unread.
void mean_by_code(const double* terms, const double* w, std::size_t n, const int32_t* codes, int k, double* out);

// score(Metric::AUC, s, nullptr, 0), the prediction sorted on `workers` threads.
double auc_whole(const Scored& s, std::size_t workers);

// Repeated AUC over subsets of one prediction: the prediction is ranked once,
// so a subset is ordered by a counting sort of its ranks, not a comparison sort.
class RankedAUC {
 public:
  // `workers` threads sort the prediction and read the cuts of by_segment.
  explicit RankedAUC(const Scored& s, std::size_t workers = 1);
  double operator()(const int64_t* idx, std::size_t m) const;
  // The AUC of every row, equal to score(Metric::AUC, s, nullptr, 0).
  double whole() const { return whole_; }
  // The AUC of every segment of a cut of all n rows (codes[r] in [0, k); a
  // row with another code belongs to none) in one pass over the rows in rank
  // order: the same figures, to the bit, as operator() on each segment's
  // ascending positions (NaN for an empty, weightless or one-class segment).
  std::vector<double> by_segment(const int32_t* codes, int k) const;

 private:
  Scored s_;
  std::size_t workers_ = 1;
  double whole_ = 0;
  std::vector<uint32_t> order_;  // rows by descending prediction, ties by position
  std::vector<uint8_t> po_;      // truth is 1, in that order (sequential reads per cut)
  std::vector<double> wo_;       // weight in that order; empty: every row weighs 1
  std::vector<uint32_t> go_;     // rank in that order
  std::vector<uint32_t> rank_;  // dense rank of every row's prediction, 0 = highest
  uint32_t ranks_ = 0;
};

}  // namespace core
}  // namespace tarsic

namespace tarsic {
namespace core {

// The overfit gap of a segment of a stacked table whose first `n_train` rows
// are the train split: the metric on its test rows minus the metric on its
// train rows for a loss, train minus test otherwise (larger is more overfit).
// NaN when either part scores NaN.
double overfit_gap(Metric metric, const Scored& stacked, std::size_t n_train, const int64_t* idx, std::size_t m);

}  // namespace core
}  // namespace tarsic
