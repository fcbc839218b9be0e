// The drawn points of a group's distribution function against picking them
// from the whole curve by a plain loop: empty, one value, NaN, ties, heavy
// tails, strided columns, infinities, sizes around the smallest bucketing.
#include "check.hpp"
#include "core/ecdf_points.hpp"
#include "core/errors.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace tarsic::core;

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

// linspace(0, 1, levels) - 1e-12, as the charts take their thresholds
std::vector<double> thresholds(std::size_t levels) {
  std::vector<double> t(levels);
  // Needs at least two levels, since one level would divide by zero.
  const double step = 1.0 / static_cast<double>(levels - 1);
  // The last level is set to 1.0 outright because k * step may round off it. The 1e-12 taken away
  // lets a share that equals its level up to rounding still reach it: with 11 levels, 3 * 0.1 is
  // 0.30000000000000004, above the share 3 / 10.
  for (std::size_t k = 0; k < levels; ++k) t[k] = (k + 1 == levels ? 1.0 : static_cast<double>(k) * step) - 1e-12;
  return t;
}

// The whole curve by a plain sort and walk, then the first distinct value
// reaching each threshold, and the last.
Ecdf reference(std::vector<double> v, const std::vector<double>& t, std::size_t limit) {
  // NaN goes after every number and ties with other NaN. A plain a < b would not be a valid
  // ordering once NaN is present, and std::sort would then be undefined.
  std::sort(v.begin(), v.end(), [](double a, double b) { return !std::isnan(a) && (std::isnan(b) || a < b); });
  Ecdf whole;
  const std::size_t n = v.size();
  // Each pass takes one run of equal values, all NaN making a single run. j ends one past the run,
  // so j / n is the share of values up to and including it: {1, 1, 2} gives x = 1, 2 and y = 2/3,
  // 1. Empty input gives an empty curve.
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i + 1;
    while (j < n && (v[j] == v[i] || (std::isnan(v[j]) && std::isnan(v[i])))) ++j;
    whole.x.push_back(v[i]);
    whole.y.push_back(static_cast<double>(j) / static_cast<double>(n));
    i = j;
  }
  // Past this return the curve has more than `limit` points, so at least one, and the size() - 1
  // below cannot wrap around.
  if (whole.x.size() <= limit) return whole;
  std::vector<std::size_t> idx;
  // The first threshold is just below zero and so picks point 0. The min keeps the index on the
  // last point should no share reach the level.
  for (double level : t) {
    std::size_t i = 0;
    while (i < whole.y.size() && whole.y[i] < level) ++i;
    idx.push_back(std::min(i, whole.y.size() - 1));
  }
  // The last point is kept whatever the thresholds pick. Close thresholds often land on the same
  // point, hence the sort and unique.
  idx.push_back(whole.y.size() - 1);
  std::sort(idx.begin(), idx.end());
  idx.erase(std::unique(idx.begin(), idx.end()), idx.end());
  Ecdf out;
  for (std::size_t i : idx) {
    out.x.push_back(whole.x[i]);
    out.y.push_back(whole.y[i]);
  }
  return out;
}

void check_same(const Ecdf& got, const Ecdf& want) {
  CHECK_EQ(got.x.size(), want.x.size());
  // Stops at the shorter curve, so a size mismatch is reported above without reading past an end.
  // A NaN point has NaN as x on both sides, which a plain == would reject.
  for (std::size_t i = 0; i < std::min(got.x.size(), want.x.size()); ++i) {
    CHECK_SAME(got.x[i], want.x[i]);
    CHECK_SAME(got.y[i], want.y[i]);
  }
}

SampleView view(const std::vector<double>& v, std::ptrdiff_t stride = 1) {
  // The count is in strides, not elements, so the stride must be positive.
  return SampleView{v.data(), stride, v.size() / static_cast<std::size_t>(stride)};
}

// The same n, seed and kind repeat the same values. A kind outside 0 to 3 leaves the zeros the
// vector starts with.
std::vector<double> draws(std::size_t n, unsigned seed, int kind) {
  std::mt19937_64 g(seed);
  std::normal_distribution<double> normal;
  std::exponential_distribution<double> expo(1.0);
  std::vector<double> v(n);
  for (auto& x : v) {
    if (kind == 0) x = normal(g);
    if (kind == 1) x = std::round(normal(g) * 20.0) / 20.0;  // heavy ties
    if (kind == 2) x = std::pow(expo(g), 4.0);                // a far tail: most values in the first bucket
    if (kind == 3) x = std::floor(normal(g) * 3.0);           // a few distinct values
  }
  return v;
}

}  // namespace

TEST("drawn points equal the ones picked from the whole curve") {
  // Limit 0 thins every curve that has a point, 5000 returns those of up to 1000 rows whole, and
  // 40 falls between, so both ways out of the reference are compared.
  for (std::size_t levels : {11u, 201u, 2001u})
    for (std::size_t limit : {0u, 40u, 5000u})
      for (int kind = 0; kind < 4; ++kind)
        for (std::size_t n : {0u, 1u, 2u, 127u, 128u, 129u, 1000u, 20000u}) {
          const auto t = thresholds(levels);
          const auto v = draws(n, static_cast<unsigned>(n + 7 * kind), kind);
          check_same(ecdf_points(view(v), t, limit), reference(v, t, limit));
        }
}

TEST("NaN is one distinct value, last, with the share of every value") {
  const auto t = thresholds(101);
  for (std::size_t nans : {1u, 10u, 5000u}) {
    auto v = draws(20000, 3, 0);
    // 7919 shares no factor with 20000, so the positions never repeat and exactly `nans` values
    // are replaced. With 5000 of them the numbers end at a share of 0.75, and the thresholds above
    // that pick the NaN point.
    for (std::size_t i = 0; i < nans; ++i) v[(i * 7919) % v.size()] = NaN;
    check_same(ecdf_points(view(v), t, 10), reference(v, t, 10));
  }
  const std::vector<double> all_nan(300, NaN);
  const Ecdf e = ecdf_points(view(all_nan), t, 10);
  CHECK_EQ(e.x.size(), std::size_t{1});
  CHECK(std::isnan(e.x[0]));
  CHECK_SAME(e.y[0], 1.0);
}

TEST("infinite and constant values fall back to the whole sort") {
  const auto t = thresholds(51);
  auto v = draws(5000, 5, 0);
  v[10] = Inf;
  v[20] = -Inf;
  check_same(ecdf_points(view(v), t, 10), reference(v, t, 10));
  const std::vector<double> same(4000, 0.25);
  // With limit 0 even a one-point curve goes through the picking, where every threshold lands on
  // its only point (0.25, 1).
  check_same(ecdf_points(view(same), t, 0), reference(same, t, 0));
}

TEST("a strided column reads every stride-th value") {
  const auto t = thresholds(101);
  const auto both = draws(40000, 11, 0);
  std::vector<double> odd;
  for (std::size_t i = 1; i < both.size(); i += 2) odd.push_back(both[i]);
  // Starts at element 1 and takes 20000 steps of 2, so the last value read is element 39999, the
  // end of the buffer.
  SampleView column{both.data() + 1, 2, both.size() / 2};
  check_same(ecdf_points(column, t, 20), reference(odd, t, 20));
}

// The curves of the groups at `first` and `second` (positions into
// `values`), their values gathered as the fairness test hands them over:
// the present ones in row order, with their count in all and their range.
GroupCurves curves_at(const SampleView& values, const std::vector<std::int64_t>& first,
                      const std::vector<std::int64_t>& second, const std::vector<double>& t, std::size_t limit) {
  std::vector<double> present[2];
  GatheredGroup g[2];
  const std::vector<std::int64_t>* rows[2] = {&first, &second};
  for (int s = 0; s < 2; ++s) {
    // The total counts NaN rows too, as the curve's shares need, while `present` below leaves them
    // out. The range starts inverted so that the first present value sets both ends; a group
    // without one keeps it inverted.
    g[s].total = rows[s]->size();
    g[s].lo = Inf;
    g[s].hi = -Inf;
    for (std::int64_t r : *rows[s]) {
      const double x = values[static_cast<std::size_t>(r)];
      if (std::isnan(x)) continue;
      present[s].push_back(x);
      g[s].lo = std::min(g[s].lo, x);
      g[s].hi = std::max(g[s].hi, x);
    }
    // The pointer is taken only after the last push_back, which could have moved the storage.
    // `present` has to live until group_curves_of returns.
    g[s].values = present[s].data();
    g[s].present = present[s].size();
  }
  return group_curves_of(g[0], g[1], t, limit);
}

// The KS distance of two groups by the sorted merge walk of their present values.
double walked_ks(const std::vector<double>& a, const std::vector<double>& b) {
  // NaN is dropped here because KS compares present values only, while the reference curves keep
  // NaN as a share of the group.
  std::vector<double> pa, pb;
  for (double x : a)
    if (!std::isnan(x)) pa.push_back(x);
  for (double x : b)
    if (!std::isnan(x)) pb.push_back(x);
  const Sorted xa = sorted_with_sentinel(pa), xb = sorted_with_sentinel(pb);
  return ks_statistic(xa, xb);
}

TEST("group curves of gathered values, and KS on the present values") {
  const auto t = thresholds(201);
  auto v = draws(30000, 13, 0);
  for (std::size_t i = 0; i < v.size(); i += 3) v[i] += 0.3;  // the first group shifted
  // Row 5 is 2 mod 3, so the NaN belongs to the second group and only that group's present count
  // is one short.
  v[5] = NaN;
  std::vector<std::int64_t> first, second;
  std::vector<double> a, b;
  for (std::size_t i = 0; i < v.size(); ++i) {
    (i % 3 == 0 ? first : second).push_back(static_cast<std::int64_t>(i));
    (i % 3 == 0 ? a : b).push_back(v[i]);
  }
  const GroupCurves g = curves_at(view(v), first, second, t, 50);
  check_same(g.first, reference(a, t, 50));
  check_same(g.second, reference(b, t, 50));
  CHECK_EQ(g.first_present, a.size());
  CHECK_EQ(g.second_present, b.size() - 1);
  CHECK_SAME(g.statistic, walked_ks(a, b));

  // Without a second group there is no distance to measure, so the statistic is NaN, yet the first
  // curve must come out as before.
  const GroupCurves empty = curves_at(view(v), first, {}, t, 50);
  CHECK(std::isnan(empty.statistic));
  CHECK_EQ(empty.second.x.size(), std::size_t{0});
  check_same(empty.first, reference(a, t, 50));
}

TEST("group curves of large groups, NaN in some of their rows, from strided outputs") {
  const auto t = thresholds(201);
  const std::size_t n = 3 * 65536 + 5;
  auto v = draws(n, 29, 0);
  // Rows 3, 131075 and 196611 lie in the first, third and last stretch of 65536 rows, the last
  // being only five rows long.
  for (std::size_t i : {std::size_t{3}, std::size_t{65536 * 2 + 3}, n - 2}) v[i] = NaN;
  std::vector<std::int64_t> first, second;
  std::vector<double> a, b;
  for (std::size_t i = 0; i < n; ++i) {
    (i % 4 == 3 ? first : second).push_back(static_cast<std::int64_t>(i));
    (i % 4 == 3 ? a : b).push_back(v[i]);
  }
  // The even slots stay zero, so a read with the wrong offset or stride would bring in zeros and
  // change the curves.
  std::vector<double> strided(2 * n);
  for (std::size_t i = 0; i < n; ++i) strided[2 * i + 1] = v[i];
  for (const SampleView& values : {view(v), SampleView{strided.data() + 1, 2, n}}) {
    const GroupCurves g = curves_at(values, first, second, t, 50);
    check_same(g.first, reference(a, t, 50));
    check_same(g.second, reference(b, t, 50));
    CHECK_EQ(g.first_present, a.size() - 3);  // rows 3, 131075 and n - 2 are all 3 mod 4
    CHECK_EQ(g.second_present, b.size());
    CHECK_SAME(g.statistic, walked_ks(a, b));
  }
}

TEST("group curves: a small or constant group beside a large one draws as on its own, KS as the sorted walk") {
  const auto t = thresholds(201);
  auto v = draws(30000, 31, 0);
  for (std::size_t i = 0; i < 40; ++i) v[i] = 0.25;                     // a constant block
  for (std::size_t i = 40; i < 200; ++i) v[i] = static_cast<double>(i % 7);  // few distinct values
  struct Case {
    std::size_t begin, end;
  };
  // The first group has 1, 7 and then 8 distinct values, all under the limit of 50 and so drawn
  // whole. The last case puts both blocks inside a large group beside the 5000 remaining rows.
  for (const Case c : {Case{0, 40}, Case{40, 200}, Case{0, 200}, Case{0, 25000}}) {
    std::vector<std::int64_t> first, second;
    std::vector<double> a, b;
    for (std::size_t i = 0; i < v.size(); ++i) {
      const bool in = i >= c.begin && i < c.end;
      (in ? first : second).push_back(static_cast<std::int64_t>(i));
      (in ? a : b).push_back(v[i]);
    }
    const GroupCurves g = curves_at(view(v), first, second, t, 50);
    check_same(g.first, reference(a, t, 50));
    check_same(g.second, reference(b, t, 50));
    CHECK_SAME(g.statistic, walked_ks(a, b));
  }
}

TEST("group curves at sizes around the bucketing, with ties, a far tail and few distinct values") {
  const auto t = thresholds(2001);
  for (int kind = 0; kind < 4; ++kind)
    for (std::size_t n : {30u, 3000u, 100000u}) {
      auto v = draws(n, 41 + kind, kind);
      // The NaN falls in the first group for n = 30 and 3000 (rows 10 and 1000) and in the second
      // for 100000 (row 33333).
      v[n / 3] = NaN;
      std::vector<std::int64_t> first, second;
      std::vector<double> a, b;
      for (std::size_t i = 0; i < n; ++i) {
        const bool in = i % 5 < 2;
        (in ? first : second).push_back(static_cast<std::int64_t>(i));
        (in ? a : b).push_back(v[i]);
      }
      // At n = 30 the groups have 12 and 18 rows, whole under limit 50 and thinned under 0.
      for (std::size_t limit : {0u, 50u}) {
        const GroupCurves g = curves_at(view(v), first, second, t, limit);
        check_same(g.first, reference(a, t, limit));
        check_same(g.second, reference(b, t, limit));
        CHECK_SAME(g.statistic, walked_ks(a, b));
      }
    }
}
