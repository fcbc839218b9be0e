// Group fairness at every decision cut-off of a classifier's probabilities.
//
// At cut-off c a row is predicted 1 when its probability is above c (a NaN
// probability never is). Every row is placed once between the sorted
// cut-offs; each group side then adds its weights per place in one pass
// over the rows, and running sums over the places give, at every cut-off,
// the weighted counts of predicted 1 and 0 (split by label where the
// measure reads labels). The measures built from them are exactly those of
// the group measures in equity.hpp applied to the cut-off's 0/1
// predictions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarsic {
namespace core {

enum class FairnessMeasure { AIR, SMD, PR, RR };

// The rows of a sweep placed between its cut-offs.
class CutoffSweep {
 public:
  // `cutoffs` in any order, NaN allowed (it predicts every row 0).
  CutoffSweep(const double* proba, std::size_t n, const double* cutoffs, std::size_t m);

  std::size_t rows() const { return n_; }
  std::size_t cutoffs() const { return cutoffs_.size(); }

  // Weighted sums at every cut-off (in the order given): over the rows
  // predicted 1 (`above`) and 0 (`below`), for label 1 and label 0 apart
  // when `y` is given (everything counts as label 1 otherwise).
  struct Sums {
    std::vector<double> above1, above0, below1, below0;
  };
  Sums sums(const double* w, const double* y) const;

  // Rows predicted 1 at every cut-off.
  std::vector<double> predicted_ones() const;

  // Accuracy of every cut-off's 0/1 predictions against labels `y` (all 0
  // or 1), weighted by `w` (null: every row weighs 1): the weight of the
  // rows predicted right over the total weight, NaN when there is no row or
  // the weights sum to 0. Equal to the plain mean of (y == prediction).
  std::vector<double> accuracy(const double* y, const double* w) const;

 private:
  std::size_t n_ = 0;
  std::vector<double> cutoffs_;
  std::vector<std::size_t> rank_;     // cut-off k is the rank_[k]-th smallest (NaN: places_)
  std::size_t places_ = 0;            // number of non-NaN cut-offs
  std::vector<uint32_t> place_;       // row i is above exactly the place_[i] smallest cut-offs
};

// Labels all 0 or 1 and weights all finite: what the sweep serves exactly
// (the group measures call the library otherwise).
bool sweep_serves(const double* y, const double* protected_w, const double* reference_w, std::size_t n,
                  bool needs_labels);

// The measure of one protected/reference pair at every cut-off, equal to
// the group measure of equity.hpp on each cut-off's 0/1 predictions.
// `y` may be null for AIR and SMD.
std::vector<double> sweep_measure(FairnessMeasure measure, const CutoffSweep& sweep, const double* y,
                                  const double* protected_w, const double* reference_w, bool favorable_zero);

}  // namespace core
}  // namespace tarsic
