// Fairness measures: definitions on small groups, NaN where undefined.
#include "check.hpp"
#include "core/equity.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

using namespace tarsic::core;

// Checks the fairness kernels on small tables worked out by hand, then on larger data against
// plain loops that serve as the reference. GroupData carries raw pointers to labels, predictions
// and the weights of two groups, so the vectors behind it must stay alive and unresized while it
// is in use. Several tests keep one GroupData and change its flag or worker count between calls,
// comparing the results for exact equality. The remaining tests cover the steps that turn numbers
// or category codes into 0/1 weights and pointers into dense codes.
TEST("adverse impact ratio and its undefined cases") {
  std::vector<double> pred = {1, 0, 1, 1, 0, 0};
  std::vector<double> prot = {1, 1, 0, 0, 0, 0}, ref = {0, 0, 1, 1, 1, 1};
  // The labels are null because the ratio needs just predictions and weights. Rows 0 and 1 form
  // the protected group with rate 1/2, rows 2 to 5 the reference group with rate 2/4, so the ratio
  // is 1.
  GroupData g{nullptr, pred.data(), prot.data(), ref.data(), 6, false};
  CHECK_NEAR(adverse_impact_ratio(g), 0.5 / 0.5, 1e-15);
  // Weights that sum to 0 leave the group without a rate, and the result must be NaN rather than 0
  // or infinity.
  std::vector<double> zero(6, 0.0);
  GroupData empty{nullptr, pred.data(), zero.data(), ref.data(), 6, false};
  CHECK(std::isnan(adverse_impact_ratio(empty)));
  // With 0 as the favorable outcome the rates are 1/2 and 2/4 again, so the expected ratio stays
  // 1.
  g.favorable_zero = true;
  CHECK_NEAR(adverse_impact_ratio(g), 0.5 / 0.5, 1e-15);
}

TEST("confusion sums, score ratios and plain-binary detection") {
  // Four different weights let each sum name its row: row 0 is the true positive (1), row 1 the
  // false negative (2), row 2 the false positive (3), and row 3 belongs to none of the three.
  std::vector<double> y = {1, 1, 0, 0}, p = {1, 0, 1, 0}, w = {1, 2, 3, 4};
  GroupData g{y.data(), p.data(), w.data(), w.data(), 4, false};
  CHECK(plain_binary(g));
  Confusion c = weighted_confusion(g, w.data());
  CHECK_EQ(c.tp, 1.0);
  CHECK_EQ(c.fn, 2.0);
  CHECK_EQ(c.fp, 3.0);
  // A zero denominator gives NaN, not infinity. The next check fixes the direction, first argument
  // over second: 0.5 / 0.25 = 2.
  CHECK(std::isnan(score_ratio(0.5, 0.0)));
  CHECK_EQ(score_ratio(0.5, 0.25), 2.0);
  // One fractional prediction is enough to make the whole group not plain.
  std::vector<double> half = {0.5, 1, 0, 0};
  GroupData soft{y.data(), half.data(), w.data(), w.data(), 4, false};
  CHECK(!plain_binary(soft));
}

TEST("range weights: open and closed bounds, NaN outside every range") {
  std::vector<double> x = {0, 1, 2, std::nan("")};
  Range r;
  r.has_lower = r.has_upper = true;
  r.lower = 0;
  r.upper = 2;
  // The upper bound keeps its default, which the expected weights require to be open: 0 sits on
  // the closed lower bound and gets 1, 2 sits on the upper bound and gets 0.
  r.lower_inclusive = true;
  auto w = range_weights(x.data(), 4, r);
  CHECK(w == (std::vector<double>{1, 1, 0, 0}));
  double lo, hi;
  nan_min_max(x.data(), 4, lo, hi);
  CHECK(lo == 0 && hi == 2);
  // A one-row view of just the NaN: with no number seen, both bounds come back as NaN.
  nan_min_max(x.data() + 3, 1, lo, hi);
  CHECK(std::isnan(lo) && std::isnan(hi));
}

TEST("range weights and NaN-free bounds equal plain loops at every size around the vector widths") {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  const double pool[] = {0.5, -1, 2, nan, inf, -inf, 1, 0, 3, nan, 2, -0.0};
  for (std::size_t n : {0u, 1u, 2u, 3u, 7u, 8u, 9u, 15u, 16u, 17u, 33u}) {
    std::vector<double> x(n);
    // The step 5 shares no factor with 12, so any 12 rows in a row visit the whole pool, and
    // adding n shifts which value lands at the start and in the tail.
    for (std::size_t i = 0; i < n; ++i) x[i] = pool[(i * 5 + n) % 12];
    // Bit 0 stands for the lower side and bit 1 for the upper, in both loop counters, which gives
    // 16 combinations per size. For example bounds == 2 sets an upper bound alone.
    for (int bounds = 0; bounds < 4; ++bounds)
      for (int inclusive = 0; inclusive < 4; ++inclusive) {
        Range r;
        r.has_lower = bounds & 1;
        r.has_upper = bounds & 2;
        r.lower = 0;
        r.upper = 2;
        r.lower_inclusive = inclusive & 1;
        r.upper_inclusive = inclusive & 2;
        // The extra slot detects a write past the end, and as weights are 0 or 1, a leftover -7
        // also exposes a row that was skipped.
        std::vector<double> w(n + 1, -7.0);
        range_weights(x.data(), n, r, w.data());
        bool same = w[n] == -7.0;  // nothing written past the end
        for (std::size_t i = 0; i < n; ++i) {
          const double v = x[i];
          // NaN has to be excluded explicitly: with neither bound set no comparison runs that
          // could reject it. Infinities do pass on a side without a bound.
          bool in = !std::isnan(v);
          if (r.has_lower) in = in && (r.lower_inclusive ? v >= 0 : v > 0);
          if (r.has_upper) in = in && (r.upper_inclusive ? v <= 2 : v < 2);
          same = same && w[i] == (in ? 1.0 : 0.0);
        }
        CHECK(same);
      }
    // NaN means that no number has been seen yet, so the first one replaces it whatever its value,
    // infinities included.
    double lo, hi, want_lo = nan, want_hi = nan;
    for (double v : x) {
      if (std::isnan(v)) continue;
      if (std::isnan(want_lo) || v < want_lo) want_lo = v;
      if (std::isnan(want_hi) || v > want_hi) want_hi = v;
    }
    nan_min_max(x.data(), n, lo, hi);
    // NaN compares unequal to itself and needs its own branch. The == accepts either sign of zero
    // as the bound.
    CHECK((std::isnan(want_lo) ? std::isnan(lo) : lo == want_lo));
    CHECK((std::isnan(want_hi) ? std::isnan(hi) : hi == want_hi));
  }
  // only NaN, and only one infinity: no number seen, and a bound at infinity
  std::vector<double> nans(19, nan), high(10, nan);
  // The sole number is in the last of ten rows. A minimum of infinity is a real answer here and
  // must not be mistaken for the case where nothing was found.
  high[9] = inf;
  double lo, hi;
  nan_min_max(nans.data(), nans.size(), lo, hi);
  CHECK(std::isnan(lo) && std::isnan(hi));
  nan_min_max(high.data(), high.size(), lo, hi);
  CHECK(lo == inf && hi == inf);
}

namespace {
// the measures' sums by plain loops over the rows
struct LoopSums {
  // The suffix _p marks sums with the protected weights and _r those with the reference weights.
  // wp and wr are the total weights, op and orr the weights of favorable predictions.
  double wp = 0, wr = 0, tp_p = 0, fp_p = 0, fn_p = 0, tp_r = 0, fp_r = 0, fn_r = 0, op = 0, orr = 0;
};
LoopSums loop_sums(const GroupData& g) {
  LoopSums s;
  for (std::size_t i = 0; i < g.n; ++i) {
    // When 0 is favorable, labels and predictions are both flipped, so a row with y = 0 and p = 0
    // counts as a true positive.
    const double y = g.favorable_zero ? 1 - g.y[i] : g.y[i], p = g.favorable_zero ? 1 - g.prediction[i] : g.prediction[i];
    const double a = g.protected_w[i], b = g.reference_w[i];
    s.wp += a;
    s.wr += b;
    s.op += a * p;
    s.orr += b * p;
    if (p == 1 && y == 1) s.tp_p += a, s.tp_r += b;
    if (p == 1 && y == 0) s.fp_p += a, s.fp_r += b;
    if (p == 0 && y == 1) s.fn_p += a, s.fn_r += b;
  }
  return s;
}
}  // namespace

TEST("both groups' sums in one pass equal plain loops, around runs and chunks, for any thread count") {
  unsigned state = 12345;
  // A fixed start gives the same data on each run. The unsigned product wraps by definition, and
  // the shift drops the low bits, whose lowest would merely alternate and make next() % 2 a
  // regular pattern.
  auto next = [&] { return (state = state * 1103515245u + 12345u) >> 8; };
  for (std::size_t n : {0u, 1u, 63u, 64u, 65u, 32767u, 32768u, 32769u, 600001u}) {
    std::vector<double> y(n), p(n), a(n), b(n);
    for (std::size_t i = 0; i < n; ++i) {
      y[i] = next() % 2;
      p[i] = next() % 2;
      // Multiples of 0.5 add up without rounding at these sizes, so sums can be compared with ==
      // even when threads add the rows in another order.
      a[i] = (next() % 3) * 0.5;  // weights 0, 0.5 and 1
      b[i] = next() % 4 == 0 ? 1.0 : 0.0;
    }
    for (bool fz : {false, true}) {
      GroupData g{y.data(), p.data(), a.data(), b.data(), n, fz};
      const LoopSums want = loop_sums(g);
      const GroupConfusion one = group_confusion(g);
      g.workers = 4;
      const GroupConfusion many = group_confusion(g);
      CHECK(one.plain && many.plain);
      CHECK_EQ(one.protected_sum, want.wp);
      CHECK_EQ(one.reference_sum, want.wr);
      CHECK_EQ(one.protected_c.tp, want.tp_p);
      CHECK_EQ(one.protected_c.fp, want.fp_p);
      CHECK_EQ(one.reference_c.fn, want.fn_r);
      CHECK_EQ(many.protected_c.tp, one.protected_c.tp);
      CHECK_EQ(many.reference_c.fp, one.reference_c.fp);
      // the one-score passes keep the same sums and leave the other at 0
      for (std::size_t workers : {1u, 4u}) {
        g.workers = workers;
        // Precision needs tp and fp, recall needs tp and fn, so each pass may skip one sum while
        // the group totals and tp must still match the full pass.
        const GroupConfusion pr = group_confusion(g, ConfusionPart::Precision);
        const GroupConfusion rr = group_confusion(g, ConfusionPart::Recall);
        CHECK(pr.plain && rr.plain);
        for (const GroupConfusion* part : {&pr, &rr}) {
          CHECK_EQ(part->protected_sum, one.protected_sum);
          CHECK_EQ(part->reference_sum, one.reference_sum);
          CHECK_EQ(part->protected_c.tp, one.protected_c.tp);
          CHECK_EQ(part->reference_c.tp, one.reference_c.tp);
        }
        CHECK(pr.protected_c.fp == one.protected_c.fp && pr.reference_c.fp == one.reference_c.fp);
        CHECK(pr.protected_c.fn == 0.0 && pr.reference_c.fn == 0.0);
        CHECK(rr.protected_c.fn == one.protected_c.fn && rr.reference_c.fn == one.reference_c.fn);
        CHECK(rr.protected_c.fp == 0.0 && rr.reference_c.fp == 0.0);
      }
      // The ratio is undefined when either group has no weight or the reference has no favorable
      // prediction. A protected rate of 0 is still defined and gives 0.
      const double air = want.wp > 0 && want.wr > 0 && want.orr > 0 ? (want.op / want.wp) / (want.orr / want.wr) : NAN;
      GroupData h{nullptr, p.data(), a.data(), b.data(), n, fz};
      const double got1 = adverse_impact_ratio(h);
      h.workers = 4;
      const double got4 = adverse_impact_ratio(h);
      // The tolerance is relative, so an expected 0 has to be met exactly. If just one side is NaN
      // the comparison is false and the check fails.
      CHECK((std::isnan(air) && std::isnan(got1)) || std::fabs(got1 - air) <= 1e-12 * std::fabs(air));
      // Between thread counts no tolerance is given: the result must be identical.
      CHECK((std::isnan(got1) && std::isnan(got4)) || got1 == got4);
    }
  }
}

TEST("rows that are not plain 0/1 with finite weights are told apart: soft labels, NaN, infinite weights") {
  std::vector<double> y = {1, 0, 1, 0, 1}, p = {1, 1, 0, 0, 1}, w = {1, 1, 1, 1, 1};
  GroupData g{y.data(), p.data(), w.data(), w.data(), y.size(), false};
  CHECK(group_confusion(g).plain);
  // 1e-310 is subnormal and must not pass for 0. The values are put in the last of five rows, so a
  // test of the leading rows alone would miss them.
  for (double bad : {0.5, 2.0, -1.0, 1e-310, double(NAN), double(INFINITY)}) {
    auto soft = y;
    soft[4] = bad;
    GroupData s{soft.data(), p.data(), w.data(), w.data(), y.size(), false};
    CHECK(!group_confusion(s).plain);
    CHECK(!group_confusion(s, ConfusionPart::Precision).plain && !group_confusion(s, ConfusionPart::Recall).plain);
    CHECK(!plain_binary(s));
  }
  // Labels and predictions stay 0/1 here; a single non-finite weight in the protected group is
  // enough to lose plainness.
  for (double bad : {double(NAN), double(INFINITY), -double(INFINITY)}) {
    auto weights = w;
    weights[2] = bad;
    GroupData s{y.data(), p.data(), weights.data(), w.data(), y.size(), false};
    CHECK(!group_confusion(s).plain);
    CHECK(!plain_binary(s));
  }
}

TEST("standardized mean difference over chunks equals the two-pass definition for any thread count") {
  const std::size_t n = 600001;
  std::vector<double> p(n), a(n), b(n);
  for (std::size_t i = 0; i < n; ++i) {
    p[i] = std::sin(static_cast<double>(i)) * 3 + 10;
    // The two groups are disjoint and together cover all rows, a third of them protected.
    a[i] = i % 3 == 0;
    b[i] = i % 3 != 0;
  }
  // the reference in extended precision: the two means differ by little
  long double mean = 0, ma = 0, na = 0, mb = 0, nb = 0;
  for (std::size_t i = 0; i < n; ++i) mean += p[i], ma += a[i] * p[i], na += a[i], mb += b[i] * p[i], nb += b[i];
  mean /= n;
  long double sq = 0;
  for (double v : p) sq += (v - mean) * (v - mean);
  // The difference of the weighted group means is divided by the sample deviation (n - 1) of all
  // predictions, not of one group, and given in percent.
  const double want = static_cast<double>((ma / na - mb / nb) / std::sqrt(sq / (n - 1)) * 100);
  GroupData g{nullptr, p.data(), a.data(), b.data(), n, false};
  const double one = standardized_mean_difference(g);
  g.workers = 3;
  CHECK_NEAR(one, want, 1e-9 * std::fabs(want));
  // Rounding depends on how additions are grouped, so exact equality holds only if the way partial
  // sums are split and joined does not depend on the worker count.
  CHECK_EQ(standardized_mean_difference(g), one);
  // With one row the divisor n - 1 is 0 and the reference group is empty, so the result is
  // undefined.
  GroupData single{nullptr, p.data(), a.data(), b.data(), 1, false};
  CHECK(std::isnan(standardized_mean_difference(single)));
}

TEST("category codes become weights: members, missing codes and codes past the table") {
  // Only code 2 is a member, so rows 1 and 5 get weight 1. Code -1 is missing and 5 is beyond the
  // table of three; both must give 0 without reading the table.
  std::vector<int64_t> codes = {0, 2, -1, 1, 5, 2};
  bool member[3] = {false, false, true};
  std::vector<double> out(codes.size(), -7.0);
  code_weights(codes.data(), codes.size(), member, 3, out.data());
  CHECK(out == std::vector<double>({0, 1, 0, 0, 0, 1}));
  code_weights(codes.data(), 0, member, 3, out.data());
  // With an empty table any code lies past its end, so all six weights must become 0.
  code_weights(codes.data(), codes.size(), member, 0, out.data());
  CHECK(out == std::vector<double>(6, 0.0));
  // long enough for several threads, two tables at once, against a plain loop
  for (std::size_t n : {131072u * 2u - 1u, 131072u * 5u + 9u}) {
    std::vector<int64_t> many(n);
    for (std::size_t i = 0; i < n; ++i) many[i] = static_cast<int64_t>((i * 2654435761u) % 7) - 1;  // -1 .. 5
    // Two tables of three flags back to back: the first selects codes 0 and 2, the second code 1.
    // Codes 3 to 5 are past both.
    const bool tables[2 * 3] = {true, false, true, false, true, false};
    std::vector<double> w0(n, -7.0), w1(n, -7.0);
    double* outs[2] = {w0.data(), w1.data()};
    code_weights(many.data(), n, tables, 3, 2, outs);
    bool same = true;
    for (std::size_t i = 0; i < n; ++i) {
      const int64_t c = many[i];
      same = same && w0[i] == ((c == 0 || c == 2) ? 1.0 : 0.0) && w1[i] == (c == 1 ? 1.0 : 0.0);
    }
    CHECK(same);
  }
}

TEST("identity codes number keys in order of first appearance, up to a limit") {
  // The stale 9 must be cleared even when there are no keys, while the output slot stays
  // untouched.
  std::vector<std::size_t> first = {9};
  int64_t none = -5;
  CHECK(identity_codes(nullptr, 0, 4, &none, first));
  CHECK(first.empty() && none == -5);
  // a null key is a key like any other
  int x[4];
  const void* keys[] = {&x[2], nullptr, &x[2], &x[0], nullptr, &x[3], &x[0]};
  std::vector<int64_t> codes(7, -9);
  // One distinct key under a limit of one: reaching the limit is allowed, exceeding it is not.
  CHECK(identity_codes(keys, 1, 1, codes.data(), first));
  CHECK(codes[0] == 0 && first == std::vector<std::size_t>({0}));
  CHECK(identity_codes(keys, 7, 4, codes.data(), first));
  CHECK(codes == std::vector<int64_t>({0, 1, 0, 2, 1, 3, 2}));
  CHECK(first == std::vector<std::size_t>({0, 1, 3, 5}));
  // Four distinct keys do not fit a limit of 3, so the call reports false. The contents of codes
  // and first are not checked after that.
  CHECK(!identity_codes(keys, 7, 3, codes.data(), first));
  CHECK(!identity_codes(keys, 7, 0, codes.data(), first));
}

TEST("identity codes of many aligned keys agree with a map, around the table sizes") {
  // object addresses share their low bits: every key a multiple of 16
  static char pool[16 * 5000];
  for (std::size_t distinct : {1, 7, 8, 9, 15, 16, 17, 1000, 4096}) {
    std::vector<const void*> keys;
    // 7919 is prime and divides none of these counts, so the first `distinct` rows meet each key
    // once in scattered order, and the rows after them are repeats.
    for (std::size_t i = 0; i < 3 * distinct + 5; ++i) keys.push_back(pool + 16 * ((i * 7919) % distinct));
    std::vector<int64_t> codes(keys.size());
    std::vector<std::size_t> first;
    CHECK(identity_codes(keys.data(), keys.size(), distinct, codes.data(), first));
    CHECK(first.size() == distinct);
    std::vector<const void*> seen;
    bool same = true;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // The position in the list of keys seen so far is the expected code. A key not found yields
      // the list's size, which is its position once it is appended.
      std::size_t c = std::find(seen.begin(), seen.end(), keys[i]) - seen.begin();
      if (c == seen.size()) seen.push_back(keys[i]);
      same = same && codes[i] == static_cast<int64_t>(c) && keys[first[c]] == keys[i];
    }
    CHECK(same);
    // One less than the number of distinct keys must fail; for a single key this is a limit of 0.
    CHECK(!identity_codes(keys.data(), keys.size(), distinct - 1, codes.data(), first));
  }
}
