// The threshold sweep against the group measures applied to each cut-off's
// 0/1 predictions, over the layouts that break running sums: no rows, one
// row, ties and cut-offs equal to probabilities, NaN on both sides, cut-offs
// outside [0, 1], empty groups and sizes around the row block.
#include "check.hpp"

#include "core/cutoff_sweep.hpp"
#include "core/equity.hpp"

#include <cstdlib>
#include <limits>
#include <random>

using namespace tarsic::core;

namespace {

// Checks CutoffSweep, which handles many cut-offs together, against plain code that takes one
// cut-off at a time. Random rows are drawn, the sweep is built from the probabilities and
// cut-offs, and labels and weights are passed in afterwards, so one sweep serves several measures.
// The comparing helpers run the fast and the plain route on the same rows; the remaining cases fix
// counts, accepted inputs and thread independence directly.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Parallel columns with one entry per row: the probability, the 0/1 label, and the weights in the
// protected and the reference group.
struct Data {
  std::vector<double> p, y, pw, rw;
};

// The same seed gives the same rows. Rounding puts the probabilities on multiples of 0.05, where
// many equal each other or a cut-off.
Data make(std::size_t n, unsigned seed, bool round = true) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<double> u(0, 1);
  Data d;
  for (std::size_t i = 0; i < n; ++i) {
    double p = u(g);
    d.p.push_back(round ? std::round(p * 20) / 20 : p);  // ties on the cut-offs
    d.y.push_back(u(g) < 0.5 ? 1.0 : 0.0);
    const double w = u(g) < 0.4 ? 1.0 : 0.0;
    d.pw.push_back(w);
    // Every third row gets a fractional reference weight and may count in both groups; in the
    // other rows the two weights add up to 1.
    d.rw.push_back(i % 3 == 0 ? u(g) : 1.0 - w);  // some soft weights
  }
  return d;
}

// The group measure of equity.hpp on the 0/1 predictions at cut-off c.
double reference(FairnessMeasure m, const Data& d, double c, bool fav0) {
  std::vector<double> pred(d.p.size());
  // The comparison is strict, and false when either side is NaN, so such rows are predicted 0.
  for (std::size_t i = 0; i < pred.size(); ++i) pred[i] = d.p[i] > c ? 1.0 : 0.0;
  GroupData g;
  g.y = d.y.data();
  g.prediction = pred.data();
  g.protected_w = d.pw.data();
  g.reference_w = d.rw.data();
  g.n = pred.size();
  g.favorable_zero = fav0;
  if (m == FairnessMeasure::AIR) return adverse_impact_ratio(g);
  if (m == FairnessMeasure::SMD) return standardized_mean_difference(g);
  auto score = [&](const double* w) {
    // A group without weight has no score; it yields NaN before any confusion counts are taken.
    if (!(weight_sum(w, g.n) > 0)) return kNaN;
    const Confusion cm = weighted_confusion(g, w);
    return m == FairnessMeasure::PR ? cm.precision() : cm.recall();
  };
  return score_ratio(score(d.pw.data()), score(d.rw.data()));
}

// Unsorted and with 0.5 twice on purpose: results must come back in the caller's order, one for
// each entry, even if the sweep sorts inside.
const std::vector<double> kCuts = {0.5, 0.0, 0.25, 0.5, 1.0, -1.0, 2.0, kNaN, 0.95, 0.05,
                                   -std::numeric_limits<double>::infinity()};

void agree(const Data& d, const std::vector<double>& cuts) {
  // Built once and then asked for four measures, each with both favourable outcomes, so a measure
  // that altered the sweep would spoil the later ones.
  const CutoffSweep sweep(d.p.data(), d.p.size(), cuts.data(), cuts.size());
  for (FairnessMeasure m : {FairnessMeasure::AIR, FairnessMeasure::SMD, FairnessMeasure::PR, FairnessMeasure::RR})
    for (bool fav0 : {false, true}) {
      const std::vector<double> got = sweep_measure(m, sweep, d.y.data(), d.pw.data(), d.rw.data(), fav0);
      CHECK(got.size() == cuts.size());
      // CHECK_NEAR counts NaN as equal to NaN, so measures that are undefined on both routes
      // agree.
      for (std::size_t k = 0; k < cuts.size(); ++k) CHECK_NEAR(got[k], reference(m, d, cuts[k], fav0), 1e-12);
    }
}

}  // namespace

TEST(sweep_equals_the_measures_with_ties_and_odd_cutoffs) { agree(make(500, 1), kCuts); }

TEST(sweep_on_no_rows_and_one_row) {
  agree(make(0, 2), kCuts);
  agree(make(1, 3), kCuts);
  agree(make(2, 4), kCuts);
}

TEST(sweep_without_cutoffs) {
  const Data d = make(10, 5);
  const CutoffSweep sweep(d.p.data(), d.p.size(), nullptr, 0);
  // The labels may be null here: an impact ratio compares rates of predictions, and with no
  // cut-offs the result is empty anyway.
  CHECK(sweep_measure(FairnessMeasure::AIR, sweep, nullptr, d.pw.data(), d.rw.data(), false).empty());
}

TEST(sweep_with_nan_probabilities_and_empty_groups) {
  Data d = make(300, 6);
  for (std::size_t i = 0; i < d.p.size(); i += 7) d.p[i] = kNaN;
  agree(d, kCuts);
  std::fill(d.pw.begin(), d.pw.end(), 0.0);  // an empty protected group
  agree(d, kCuts);
}

TEST(sweep_around_the_row_block) {
  // One row less than a block, exactly one, one more, and three blocks with a rest of 5. The
  // probabilities are left unrounded.
  for (std::size_t n : {65535u, 65536u, 65537u, 3u * 65536u + 5u}) agree(make(n, 7, false), {0.1, 0.5, 0.9});
}

TEST(sweep_is_the_same_on_any_thread_count) {
  const Data d = make(200000, 8, false);
  std::vector<double> cuts;
  for (int k = 1; k <= 99; ++k) cuts.push_back(k / 100.0);
  auto run = [&](const char* threads) {
    // Set before the sweep is built, so that construction and measure both run with this value in
    // place.
    setenv("TARSIC_NUM_THREADS", threads, 1);
    const CutoffSweep sweep(d.p.data(), d.p.size(), cuts.data(), cuts.size());
    return sweep_measure(FairnessMeasure::RR, sweep, d.y.data(), d.pw.data(), d.rw.data(), false);
  };
  const std::vector<double> one = run("1"), many = run("6");
  // The environment belongs to the whole process, so the setting is removed before other cases
  // run.
  unsetenv("TARSIC_NUM_THREADS");
  // Exact equality is the point: floating-point sums depend on the order of adding, so the way
  // rows are grouped must not change with the thread count.
  for (std::size_t k = 0; k < cuts.size(); ++k) CHECK(one[k] == many[k]);
}

TEST(sweep_counts_follow_the_strict_rule) {
  const std::vector<double> p = {0.2, 0.5, 0.5, 0.8, kNaN};
  const std::vector<double> cuts = {0.5, 0.2, 0.8, kNaN, -1.0};
  const CutoffSweep sweep(p.data(), p.size(), cuts.data(), cuts.size());
  // Above 0.5 lies only 0.8; above 0.2 lie both 0.5 and 0.8, which makes 3; above -1 lie the four
  // numbers but not the NaN.
  const std::vector<double> ones = sweep.predicted_ones();
  // a probability equal to the cut-off is predicted 0; NaN never 1
  CHECK(ones == (std::vector<double>{1, 3, 0, 0, 4}));
  const std::vector<double> w(5, 1.0);
  // With weight 1 for each row the sums are plain counts, so they can be compared with
  // predicted_ones.
  const CutoffSweep::Sums s = sweep.sums(w.data(), nullptr);
  CHECK(s.above1 == ones);
  // These are the 5 rows less the counts above; the NaN row falls on this side at every cut-off.
  CHECK(s.below1 == (std::vector<double>{4, 2, 5, 5, 1}));
}

TEST(sweep_serves_only_binary_labels_and_finite_weights) {
  std::vector<double> y = {0, 1, 1}, w = {1, 0, 1};
  // The last flag decides whether labels are examined: a label of 2 is refused with it and
  // accepted without it, while an infinite weight is refused even without it.
  CHECK(sweep_serves(y.data(), w.data(), w.data(), 3, true));
  y[1] = 2;
  CHECK(!sweep_serves(y.data(), w.data(), w.data(), 3, true));
  CHECK(sweep_serves(y.data(), w.data(), w.data(), 3, false));
  w[0] = std::numeric_limits<double>::infinity();
  CHECK(!sweep_serves(y.data(), w.data(), w.data(), 3, false));
}

namespace {

// The plain weighted mean of (y == prediction) at cut-off c.
double plain_accuracy(const Data& d, const double* w, double c) {
  double right = 0, total = 0;
  for (std::size_t i = 0; i < d.p.size(); ++i) {
    // A null pointer stands for weight 1 on every row.
    const double wi = w ? w[i] : 1.0;
    right += ((d.p[i] > c ? 1.0 : 0.0) == d.y[i]) ? wi : 0.0;
    total += wi;
  }
  return total == 0 ? kNaN : right / total;
}

void accuracy_agrees(const Data& d, const std::vector<double>& cuts) {
  const CutoffSweep sweep(d.p.data(), d.p.size(), cuts.data(), cuts.size());
  // The cast gives the list one element type; a bare nullptr would not fit with the double
  // pointers.
  for (const double* w : {static_cast<const double*>(nullptr), d.rw.data(), d.pw.data()}) {
    const std::vector<double> got = sweep.accuracy(d.y.data(), w);
    CHECK(got.size() == cuts.size());
    for (std::size_t k = 0; k < cuts.size(); ++k) CHECK_NEAR(got[k], plain_accuracy(d, w, cuts[k]), 1e-13);
  }
}

}  // namespace

TEST(sweep_accuracy_equals_the_plain_mean_with_ties_nan_and_odd_cutoffs) {
  Data d = make(700, 9);
  for (std::size_t i = 0; i < d.p.size(); i += 11) d.p[i] = kNaN;
  accuracy_agrees(d, kCuts);
  // Only the large size is rounded to ties; it also passes the block of 65536 rows by one.
  for (std::size_t n : {0u, 1u, 2u, 65537u}) accuracy_agrees(make(n, 10, n > 2), kCuts);
}

TEST(sweep_accuracy_counts_exactly_without_weights_and_is_nan_without_weight) {
  const std::vector<double> p = {0.2, 0.5, 0.5, 0.8}, y = {0, 1, 0, 1};
  const std::vector<double> cuts = {0.5, 0.1, 0.9, kNaN};
  const CutoffSweep sweep(p.data(), p.size(), cuts.data(), cuts.size());
  // at 0.5 the two rows equal to it are predicted 0: 0.2->0 right, 0.5->0 wrong, 0.5->0 right, 0.8->1 right
  CHECK(sweep.accuracy(y.data(), nullptr) == (std::vector<double>{0.75, 0.5, 0.5, 0.5}));
  const std::vector<double> zero(4, 0.0);
  // A total weight of zero leaves no mean, and the same holds for the sweep without rows below.
  for (double v : sweep.accuracy(y.data(), zero.data())) CHECK(std::isnan(v));
  const CutoffSweep none(nullptr, 0, cuts.data(), cuts.size());
  for (double v : none.accuracy(nullptr, nullptr)) CHECK(std::isnan(v));
}
