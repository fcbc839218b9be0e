// Group fairness measures over per-row membership weights: the adverse impact
// ratio, the standardized mean difference and the ratios of weighted
// precision and recall between a protected and a reference group, and the
// range membership test that builds such weights from a feature.
//
// Undefined measures (an empty group, a zero denominator) are NaN, never an
// error and never infinite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarsic {
namespace core {

// The arrays of one fairness measure, all of length n. `y` may be null for
// measures that do not read labels.
struct GroupData {
  const double* y = nullptr;
  const double* prediction = nullptr;
  const double* protected_w = nullptr;
  const double* reference_w = nullptr;
  std::size_t n = 0;
  bool favorable_zero = false;  // favorable outcome 0: outcomes are recoded
  // Threads the sums may use. Rows go in chunks fixed by their number alone,
  // so every figure is the same for any count.
  std::size_t workers = 1;
};

// Weighted rate of favorable predictions, protected over reference.
double adverse_impact_ratio(const GroupData& g);

// (protected mean - reference mean) / sample deviation of all predictions, in percent.
double standardized_mean_difference(const GroupData& g);

// Weighted confusion sums of one group, class 1 the positive class.
struct Confusion {
  double tp = 0.0, fp = 0.0, fn = 0.0;
  double precision() const { return tp + fp == 0.0 ? 0.0 : tp / (tp + fp); }
  double recall() const { return tp + fn == 0.0 ? 0.0 : tp / (tp + fn); }
};

// Sum of weights; its sign decides whether a group has members.
double weight_sum(const double* w, std::size_t n);

// Labels and predictions all 0 or 1 (after recoding) and finite weights:
// the only input the fast confusion sums serve.
bool plain_binary(const GroupData& g);

Confusion weighted_confusion(const GroupData& g, const double* w);

// Both groups' weight sums and confusion sums in one pass over the rows, and
// whether the rows are plain_binary; the confusion sums mean nothing when
// they are not. `part` Precision leaves fn at 0, Recall leaves fp at 0 (a
// faster pass for one score); the sums kept are the same as with All.
struct GroupConfusion {
  bool plain = false;
  double protected_sum = 0.0, reference_sum = 0.0;
  Confusion protected_c, reference_c;
};
enum class ConfusionPart { All, Precision, Recall };
GroupConfusion group_confusion(const GroupData& g, ConfusionPart part = ConfusionPart::All);

// protected score / reference score, NaN unless both groups have weight and
// the reference score is above 0.
double score_ratio(double protected_score, double reference_score);

// ------------------------------------------------------------------ membership

// 1.0 for values inside the range, else 0.0; a missing bound is no bound. NaN
// values fail every bound.
struct Range {
  bool has_lower = false, has_upper = false;
  double lower = 0.0, upper = 0.0;
  bool lower_inclusive = false, upper_inclusive = false;
};
std::vector<double> range_weights(const double* x, std::size_t n, const Range& r);
void range_weights(const double* x, std::size_t n, const Range& r, double* out);

// Membership of category codes: out[i] = 1.0 where codes[i] is in [0, k) and
// member[codes[i]], else 0.0 (a negative code is a missing value).
void code_weights(const int64_t* codes, std::size_t n, const bool* member, std::size_t k, double* out);
// The same for m membership tables at once (member: m rows of k), out[j] the
// weights of table j: the codes are read once for every group of a feature.
void code_weights(const int64_t* codes, std::size_t n, const bool* member, std::size_t k, std::size_t m,
                  double* const* out);

// Codes of keys by identity, in order of first appearance: codes[i] is the
// number of distinct keys met before keys[i] first appeared, and first[c] the
// row where key c first appears. False (codes and first unspecified) as soon
// as more than max_distinct keys differ: the caller then codes another way.
// Used on the object pointers of a text column, so that pandas codes only
// the few distinct objects.
bool identity_codes(const void* const* keys, std::size_t n, std::size_t max_distinct, int64_t* codes,
                    std::vector<std::size_t>& first);

// Smallest and largest value, NaN skipped; NaN when there is none.
void nan_min_max(const double* x, std::size_t n, double& lo, double& hi);

}  // namespace core
}  // namespace tarsic
