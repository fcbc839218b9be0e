// Segment kernels: numpy's edge rules, cutting with NaN and outsiders,
// grouping, and the one-pass sums against per-segment loops.
#include "check.hpp"
#include "core/segments.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

using namespace tarsic::core;

namespace {
// A NaN compares unequal to itself, so checks on expected NaN results go through std::isnan and
// never through ==.
const double NaN = std::numeric_limits<double>::quiet_NaN();
}

// The third argument counts points, not gaps: five points over 0 to 1 are 0.25 apart, which puts
// v[2] at 0.5. Callers that want a number of bins therefore pass bins + 1. Zero points give an
// empty vector, and one point gives the start, not the end.
TEST("linspace matches numpy's ends and spacing") {
  auto v = linspace(0.0, 1.0, 5);
  CHECK_EQ(v.size(), 5u);
  CHECK_EQ(v[4], 1.0);
  CHECK_EQ(v[2], 0.5);
  CHECK(linspace(0.0, 1.0, 0).empty());
  CHECK_EQ(linspace(3.0, 7.0, 1)[0], 3.0);
}

TEST("edges of constant, empty and non-finite columns") {
  std::vector<double> c = {2.0, 2.0, INFINITY, NaN};
  // Only the two 2.0 values are finite, so the range has no width and the four requested bins
  // collapse to two edges.
  auto u = uniform_edges(Strided{c.data(), 1, c.size()}, 4);
  CHECK_EQ(u.size(), 2u);
  CHECK_EQ(u[0], 2.0);
  std::vector<double> none = {NaN, INFINITY};
  // With no finite value there is nothing to take a quantile of, and the result is a pair of NaN
  // edges rather than an empty vector.
  auto q = quantile_edges(Strided{none.data(), 1, none.size()}, 4);
  CHECK(q.size() == 2 && std::isnan(q[0]) && std::isnan(q[1]));
  // The pointer is valid but the size is 0, so the values behind it must not count and the edges
  // are NaN again.
  auto e = uniform_edges(Strided{c.data(), 1, 0}, 3);
  CHECK(std::isnan(e[0]));
}

TEST("quantile edges collapse ties and follow the linear rule") {
  std::vector<double> x = {1, 1, 1, 1, 2, 3, 4, 5};
  // Levels 0, 0.25, 0.5, 0.75 and 1 fall at sorted positions 0, 1.75, 3.5, 5.25 and 7, giving 1,
  // 1, 1.5, 3.25 and 5. The repeated 1 is dropped, which leaves four strictly rising edges instead
  // of five.
  auto q = quantile_edges(Strided{x.data(), 1, x.size()}, 4);
  CHECK(q.front() == 1.0 && q.back() == 5.0);
  for (std::size_t i = 1; i < q.size(); ++i) CHECK(q[i] > q[i - 1]);
  std::vector<double> v = {4, 1, 3, 2};
  // The input is unsorted. Level 0.5 of four values falls at position 1.5, halfway between 2 and
  // 3, hence 2.5.
  auto m = quantiles(v, {0.0, 0.5, 1.0});
  CHECK_EQ(m[1], 2.5);
}

TEST("numeric cut: digitize rule, outsiders to the end segments, NaN last") {
  // Four edges make three segments, closed on the left: 1.0 sits on an inner edge and goes to
  // segment 1, the one on its right. Values below the first edge join segment 0 and values above
  // the last join segment 2.
  Cutter c = Cutter::numeric({0.0, 1.0, 2.0, 3.0});
  CHECK_EQ(c.segments(), 3);
  CHECK_EQ(c.code(-5.0), 0);
  CHECK_EQ(c.code(1.0), 1);
  CHECK_EQ(c.code(2.5), 2);
  CHECK_EQ(c.code(99.0), 2);
  CHECK_EQ(c.code(NaN), 2);
  std::vector<double> col = {0.5, 10, 1.0, NaN, 1.5, -1};  // strided view of every other value
  std::vector<int32_t> out(3);
  // Stride 2 with size 3 reads 0.5, 1.0 and 1.5, coded 0, 1, 1. Reading neighbours by mistake
  // would bring in 10 and change the second code to 2.
  c.codes(Strided{col.data(), 2, 3}, out.data());
  CHECK(out[0] == 0 && out[1] == 1 && out[2] == 1);
  // The edges rise and then fall. A steadily decreasing list is accepted, as later tests show, so
  // it is the change of direction that throws.
  CHECK_THROWS_AS(Cutter::numeric({0.0, 2.0, 1.0}), NotMonotonic);
}

TEST("vector cut equals the one-value cut around the vector width") {
  // Nine edges half a unit apart give eight segments. Normal draws can also fall beyond -2 or 2,
  // so outsiders take part in the comparison.
  std::vector<double> edges = linspace(-2.0, 2.0, 9);
  Cutter c = Cutter::numeric(edges);
  std::mt19937_64 g(3);
  std::normal_distribution<double> d;
  for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 33u}) {
    std::vector<double> x(n);
    for (auto& v : x) v = d(g);
    if (n > 3) x[2] = NaN;
    std::vector<int32_t> out(n);
    c.codes(Strided{x.data(), 1, n}, out.data());
    for (std::size_t i = 0; i < n; ++i) CHECK_EQ(out[i], c.code(x[i]));
  }
}

TEST("categorical cut: unknown values and NaN get -1, repeats pick first or last") {
  // The flag decides which position a repeated category stands for: 3.0 is at positions 0 and 2,
  // so false codes it as 0 and true as 2. Unlike the numeric cut, which puts NaN in the last
  // segment, this one has no segment for a value that is not listed.
  Cutter first = Cutter::categorical({3.0, 1.0, 3.0}, false);
  Cutter last = Cutter::categorical({3.0, 1.0, 3.0}, true);
  CHECK_EQ(first.code(3.0), 0);
  CHECK_EQ(last.code(3.0), 2);
  CHECK_EQ(first.code(2.0), -1);
  CHECK_EQ(first.code(NaN), -1);
}

TEST("group rows: every row in its own segment, ascending, outsiders dropped") {
  std::vector<int32_t> codes = {2, 0, -1, 2, 1, 5, 0};
  // Codes -1 and 5 lie outside the three segments, so rows 2 and 5 appear nowhere. The offsets are
  // running totals of the counts, and segment s owns order[offsets[s]] up to but not including
  // order[offsets[s + 1]]: rows 1 and 6, then row 4, then rows 0 and 3.
  Groups g = group_rows(codes.data(), codes.size(), 3);
  CHECK(g.counts == (std::vector<int64_t>{2, 1, 2}));
  CHECK(g.offsets == (std::vector<int64_t>{0, 2, 3, 5}));
  CHECK((std::vector<int64_t>(g.order.begin(), g.order.end()) == std::vector<int64_t>{1, 6, 4, 0, 3}));
  std::vector<int32_t> pc(7);
  // A pair of codes becomes one number in base 3: row 0 gives 2 * 3 + 2 = 8. A row with -1 on
  // either side must not be folded into a valid pair, so row 2 stays -1. Both arguments are the
  // same array here, so the result does not show which of them is the major digit.
  pair_codes(codes.data(), codes.data(), 7, 3, pc.data());
  CHECK_EQ(pc[0], 8);
  CHECK_EQ(pc[2], -1);
}

TEST("one-pass sums equal per-segment loops, with weights, pairs and many rows") {
  const std::size_t n = 1000;
  std::mt19937_64 g(9);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<double> a(n), b(n), v(n), w(n);
  for (std::size_t i = 0; i < n; ++i) {
    a[i] = u(g);
    // The floor yields 0, 1 or 2, exactly the categories given to the second cutter, so no row of
    // b is left without a segment.
    b[i] = std::floor(u(g) * 3);
    v[i] = u(g) - 0.5;
    w[i] = 0.5 + u(g);
  }
  // The numeric cut puts this row in its last segment, so it still counts there and in the pair
  // table.
  a[7] = NaN;
  std::vector<Strided> cols = {{a.data(), 1, n}, {b.data(), 1, n}};
  std::vector<Cutter> cut = {Cutter::numeric({0.0, 0.25, 0.5, 1.0}), Cutter::categorical({0.0, 1.0, 2.0}, false)};
  // The arguments run: columns, their cutters, index pairs of columns to cross, value columns, row
  // weights and row count. The pair {0, 1} crosses a with b.
  SliceSums s = slice_sums(cols, cut, {{0, 1}}, {{v.data(), 1, n}}, w.data(), n);
  for (int f = 0; f < 2; ++f) {
    const auto& S = s.features[f];
    for (std::size_t k = 0; k < S.segments; ++k) {
      // The reference visits all rows again for each segment, which is slow but leaves no doubt
      // about which rows belong to k.
      double cnt = 0, wt = 0, sum = 0;
      for (std::size_t i = 0; i < n; ++i)
        if (cut[f].code(f == 0 ? a[i] : b[i]) == int(k)) cnt += 1, wt += w[i], sum += w[i] * v[i];
      // Counts are whole numbers held exactly in a double and are compared exactly. The weighted
      // sums depend on the order of addition, so they get a small tolerance.
      CHECK_EQ(S.count[k], cnt);
      CHECK_NEAR(S.weight[k], wt, 1e-12);
      CHECK_NEAR(S.sums[k], sum, 1e-12);
    }
  }
  const auto& P = s.pairs[0];
  double total = 0;
  for (double c : P.count) total += c;
  // Each row has a valid code in both features, so the cells of the pair table must add up to n
  // with nothing dropped.
  CHECK_EQ(total, double(n));
}

namespace {
// numpy's linear quantile from a full sort, the reference for selection
double sorted_quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const double vi = static_cast<double>(v.size() - 1) * q;
  const std::size_t lo = static_cast<std::size_t>(std::floor(vi));
  // At q = 1, or with a single value, there is no right neighbour to interpolate with, and v[lo +
  // 1] would read past the end.
  if (lo + 1 >= v.size()) return v.back();
  const double t = vi - static_cast<double>(lo), a = v[lo], b = v[lo + 1];
  // Interpolating from the nearer end can round differently from using one formula throughout. The
  // tests compare these results with ==, so the switch at 0.5 has to stay as it is.
  return t >= 0.5 ? b - (b - a) * (1 - t) : a + (b - a) * t;
}

// rows per segment by the one-value cut
std::vector<int64_t> loop_counts(const Strided& x, const std::vector<double>& edges) {
  Cutter c = Cutter::numeric(edges);
  std::vector<int64_t> n(static_cast<std::size_t>(c.segments()), 0);
  for (std::size_t i = 0; i < x.size; ++i) {
    const int32_t s = c.code(x[i]);
    // A code of -1 cast to an unsigned index would point far outside the vector, so the range is
    // tested before the cast.
    if (s >= 0 && s < c.segments()) ++n[static_cast<std::size_t>(s)];
  }
  return n;
}
}  // namespace

TEST("selected quantiles equal the sorted ones at many levels, with ties and few rows") {
  std::mt19937_64 rng(7);
  std::normal_distribution<double> normal;
  for (std::size_t n : {1u, 2u, 3u, 10u, 11u, 101u, 4095u, 4097u}) {
    for (int ties = 0; ties < 2; ++ties) {
      std::vector<double> x(n);
      // Rounding doubled normal draws to whole numbers leaves a handful of distinct values, so in
      // longer columns many levels land inside runs of equal values.
      for (auto& v : x) v = ties ? std::round(normal(rng) * 2) : normal(rng);
      // With 64 bins there are 65 levels, far more than the rows of the smallest columns, so
      // several levels share the same pair of neighbours.
      for (long bins : {1L, 2L, 7L, 10L, 64L}) {
        std::vector<double> levels = linspace(0.0, 1.0, bins + 1);
        // The selection works on a copy, so x keeps its contents for the sorted reference and for
        // the next bin count.
        std::vector<double> work = x;
        std::vector<double> got = quantiles(work, levels);
        for (std::size_t i = 0; i < levels.size(); ++i) CHECK_EQ(got[i], sorted_quantile(x, levels[i]));
      }
    }
  }
}

TEST("segment counts equal the one-value cut: empty, one row, strided, NaN, around the block size") {
  std::mt19937_64 rng(3);
  std::normal_distribution<double> normal;
  // No rows still yields one zero per segment, and a null pointer is acceptable when the size is
  // 0.
  CHECK(segment_counts(Strided{nullptr, 1, 0}, {0.0, 1.0, 2.0}) == std::vector<int64_t>({0, 0}));
  std::vector<double> one = {NaN};
  CHECK(segment_counts(Strided{one.data(), 1, 1}, {0.0, 1.0, 2.0}) == std::vector<int64_t>({0, 1}));
  for (std::size_t n : {1u, 4095u, 4096u, 4097u, 8193u}) {
    std::vector<double> m(n * 3);
    for (std::size_t i = 0; i < m.size(); ++i) m[i] = i % 13 == 0 ? NaN : normal(rng);
    // This is the middle column of a three-column row-major table. Its last element is at index 1
    // + 3 * (n - 1), still inside m.
    Strided col{m.data() + 1, 3, n};
    // The edge lists cover a rising order, a falling order, a single segment of zero width and ten
    // even segments, all held to the same reference.
    for (auto edges : {std::vector<double>{-1, 0, 1}, std::vector<double>{1, 0, -1},
                       std::vector<double>{0.5, 0.5}, linspace(-2, 2, 11)})
      CHECK(segment_counts(col, edges) == loop_counts(col, edges));
  }
  CHECK_THROWS_AS(segment_counts(Strided{one.data(), 1, 1}, {0.0, 2.0, 1.0}), NotMonotonic);
}

TEST("bin tables of many columns are the one-column edges and counts for any thread count") {
  std::mt19937_64 rng(11);
  std::normal_distribution<double> normal;
  const std::size_t n = 5000, p = 7;
  std::vector<double> m(n * p);
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = i % 17 == 0 ? NaN : std::round(normal(rng) * 3);
  std::vector<Strided> cols;
  std::vector<EdgeRule> rules;
  for (std::size_t j = 0; j < p; ++j) {
    // The columns differ in length within one call: column 3 has no rows and column 4 has one,
    // beside full columns. Row counts must therefore be taken per column and not from the first
    // one.
    cols.push_back(Strided{m.data() + j, static_cast<std::ptrdiff_t>(p), j == 3 ? 0 : (j == 4 ? 1 : n)});
    // Even columns ask for quantile edges and odd ones for uniform edges, with 2 to 8 bins, so
    // each column has its own rule and table size.
    rules.push_back(EdgeRule{j % 2 == 0, static_cast<long>(j + 2)});
  }
  auto one = bin_tables(cols, rules, 1);
  auto many = bin_tables(cols, rules, 4);
  for (std::size_t j = 0; j < p; ++j) {
    const auto e = rules[j].quantile ? quantile_edges(cols[j], rules[j].bins) : uniform_edges(cols[j], rules[j].bins);
    CHECK_EQ(one[j].edges.size(), e.size());
    for (std::size_t i = 0; i < e.size(); ++i) {
      // Column 3 has no rows and so gets NaN edges, which == would report as different even when
      // both sides agree.
      CHECK((std::isnan(e[i]) && std::isnan(one[j].edges[i])) || e[i] == one[j].edges[i]);
      CHECK((std::isnan(e[i]) && std::isnan(many[j].edges[i])) || e[i] == many[j].edges[i]);
    }
    CHECK(one[j].counts == loop_counts(cols[j], e));
    CHECK(many[j].counts == one[j].counts);
  }
  CHECK(bin_tables({}, {}, 4).empty());
}

TEST("bin tables over several row ranges and blocks match the one-column edges and counts") {
  std::mt19937_64 rng(13);
  std::normal_distribution<double> normal;
  // The sizes sit just below, at and just above 512 and 65536, and one past twice 65536, where an
  // error in splitting rows would lose or repeat a row.
  for (std::size_t n : {511u, 512u, 513u, 65535u, 65536u, 131073u}) {
    const std::size_t p = 3;
    std::vector<double> m(n * p);
    for (std::size_t i = 0; i < m.size(); ++i) m[i] = i % 29 == 0 ? NaN : normal(rng);
    m[(n / 2) * p] = -0.0;  // a signed zero that may be a minimum of its range
    std::vector<Strided> cols;
    std::vector<EdgeRule> rules;
    for (std::size_t j = 0; j < p; ++j) {
      cols.push_back(Strided{m.data() + j, static_cast<std::ptrdiff_t>(p), n});
      // Column 1 is uniform and its neighbours are quantile columns, so both kinds of rule share
      // one pass over the same rows.
      rules.push_back(EdgeRule{j != 1, 10});
    }
    auto one = bin_tables(cols, rules, 1);
    auto many = bin_tables(cols, rules, 3);
    for (std::size_t j = 0; j < p; ++j) {
      const auto e = rules[j].quantile ? quantile_edges(cols[j], 10) : uniform_edges(cols[j], 10);
      // Each column here has finite values, so no edge is NaN and whole vectors can be compared
      // with ==. That comparison treats -0.0 and 0.0 as equal.
      CHECK(one[j].edges == e);
      CHECK(many[j].edges == e);
      CHECK(one[j].counts == loop_counts(cols[j], e));
      CHECK(many[j].counts == one[j].counts);
    }
  }
}

namespace {
// numpy's distinct quantile edges of the finite values, from a full sort
std::vector<double> sorted_edges(const Strided& x, long bins) {
  std::vector<double> f;
  for (std::size_t i = 0; i < x.size; ++i)
    if (std::isfinite(x[i])) f.push_back(x[i]);
  if (f.empty()) return {NaN, NaN};
  std::vector<double> q;
  for (double level : linspace(0.0, 1.0, bins + 1)) q.push_back(sorted_quantile(f, level));
  std::sort(q.begin(), q.end());
  // std::unique removes only neighbouring equals, which is why the sort comes first. It compares
  // with ==, so -0.0 and 0.0 merge into one edge.
  q.erase(std::unique(q.begin(), q.end()), q.end());
  // A constant column leaves one distinct edge. Repeating it gives the two edges that one segment
  // needs: {3.5} becomes {3.5, 3.5} for any bin count.
  if (q.size() == 1) q.push_back(q[0]);
  return q;
}

// Compares edge lists with NaN equal to NaN at the same position, which vector == would refuse.
// The sign of a zero makes no difference.
bool same_edges(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i])))) return false;
  return true;
}
}  // namespace

TEST("quantile edges by key selection equal a full sort: ties, shared leading bits, signed zeros, non-finite") {
  std::mt19937_64 rng(21);
  std::normal_distribution<double> normal;
  std::uniform_int_distribution<int> coin(0, 1);
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<std::vector<double>> columns;
  columns.push_back({});
  columns.push_back({3.5});
  columns.push_back({NaN});
  columns.push_back({-0.0, 0.0, 0.0, -0.0, 1.0});
  columns.push_back({inf, -inf, 2.0, NaN, 1.0});
  for (std::size_t n : {63u, 4095u, 4096u, 4097u, 70001u}) {
    std::vector<double> smooth(n), binary(n), close(n), tiny(n), constant(n, 7.25);
    for (std::size_t i = 0; i < n; ++i) {
      smooth[i] = i % 31 == 0 ? NaN : (i % 37 == 0 ? inf : normal(rng));
      binary[i] = coin(rng);                          // two values: one bucket each, all ties
      close[i] = 1.0 + static_cast<double>(i % 977) * 1e-15;  // equal leading digits: the next digit decides
      tiny[i] = normal(rng) * 1e-310;                 // subnormal values of both signs
    }
    // The five columns are copied, because the vectors they come from end with this loop pass
    // while the checks run after all sizes are built.
    for (auto* c : {&smooth, &binary, &close, &tiny, &constant}) columns.push_back(*c);
  }
  for (const auto& c : columns)
    for (long bins : {1L, 2L, 10L, 33L}) {
      const Strided x{c.data(), 1, c.size()};
      const auto got = quantile_edges(x, bins), want = sorted_edges(x, bins);
      CHECK(same_edges(got, want));
      // the table's counts read off the ranks are the cut's own counts
      auto table = bin_tables({x}, {EdgeRule{true, bins}}, 1);
      CHECK(same_edges(table[0].edges, want));
      CHECK(table[0].counts == loop_counts(x, want));
    }
}

TEST("quantile edges of a strided column of a row-major table, over many row ranges and threads") {
  std::mt19937_64 rng(5);
  std::normal_distribution<double> normal;
  const std::size_t n = 140001, p = 4;
  std::vector<double> m(n * p);
  // Rounding gives many ties in each column, and dividing by 7 gives values that are mostly not
  // exact in binary, so a different interpolation formula would show up in the last digits. As 41
  // and 4 share no factor, the NaN entries reach all four columns.
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = i % 41 == 0 ? NaN : std::round(normal(rng) * 50) / 7;
  std::vector<Strided> cols;
  std::vector<EdgeRule> rules;
  for (std::size_t j = 0; j < p; ++j) {
    cols.push_back(Strided{m.data() + j, static_cast<std::ptrdiff_t>(p), n});
    rules.push_back(EdgeRule{true, 10});
  }
  auto one = bin_tables(cols, rules, 1), many = bin_tables(cols, rules, 5);
  for (std::size_t j = 0; j < p; ++j) {
    const auto want = sorted_edges(cols[j], 10);
    CHECK(same_edges(one[j].edges, want));
    CHECK(same_edges(many[j].edges, want));
    CHECK(one[j].counts == loop_counts(cols[j], want));
    CHECK(many[j].counts == one[j].counts);
  }
}

TEST("segment sums over many row ranges are the same for any thread count and equal per-segment loops") {
  std::mt19937_64 g(17);
  std::uniform_real_distribution<double> u(0, 1);
  for (std::size_t n : {0u, 1u, 32767u, 32768u, 32769u, 100003u}) {
    std::vector<double> a(n * 2), v(n), w(n);
    for (std::size_t i = 0; i < n; ++i) {
      // The two features are interleaved: even slots hold the first column and odd slots the
      // second, which is why both views use stride 2 and the reference reads a[2 * i + f].
      a[2 * i] = i % 101 == 0 ? NaN : u(g);
      a[2 * i + 1] = std::floor(u(g) * 4);
      v[i] = u(g) - 0.5;
      w[i] = 0.5 + u(g);
    }
    std::vector<Strided> cols = {{a.data(), 2, n}, {a.data() + 1, 2, n}};
    // The second column holds only 0, 1, 2 and 3, each exactly on an edge, so every row tests that
    // an edge value belongs to the segment on its right.
    std::vector<Cutter> cut = {Cutter::numeric(linspace(0.0, 1.0, 11)), Cutter::numeric({0.0, 1.0, 2.0, 3.0, 4.0})};
    SliceSums one = slice_sums(cols, cut, {{0, 1}}, {{v.data(), 1, n}}, w.data(), n, 1);
    SliceSums many = slice_sums(cols, cut, {{0, 1}}, {{v.data(), 1, n}}, w.data(), n, 4);
    for (int f = 0; f < 2; ++f) {
      CHECK(one.features[f].count == many.features[f].count);
      // Floating-point addition depends on grouping, so exact equality holds only if rows are
      // split and partial sums combined in the same way for one thread as for four. A split that
      // followed the thread count could break this line while still passing the tolerance check
      // below.
      CHECK(one.features[f].sums == many.features[f].sums);
      CHECK(one.features[f].weight == many.features[f].weight);
      for (std::size_t k = 0; k < one.features[f].segments; ++k) {
        double cnt = 0, sum = 0;
        for (std::size_t i = 0; i < n; ++i)
          if (cut[f].code(a[2 * i + f]) == int(k)) cnt += 1, sum += w[i] * v[i];
        CHECK_EQ(one.features[f].count[k], cnt);
        CHECK_NEAR(one.features[f].sums[k], sum, 1e-9);
      }
    }
    CHECK(one.pairs[0].sums == many.pairs[0].sums);
  }
}

TEST("cut_columns gives every column's codes as its own cut, for row-major, strided and short columns") {
  // sizes around the block and vector widths, a row-major table, NaN and infinities
  for (std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(7), std::size_t(8), std::size_t(9),
                        std::size_t(511), std::size_t(512), std::size_t(513), std::size_t(70000)}) {
    const std::size_t p = 5;
    std::mt19937 gen(static_cast<unsigned>(n));
    std::normal_distribution<double> z;
    std::vector<double> table(n * p);
    for (auto& v : table) v = z(gen);
    if (n > 3) {
      table[1 * p + 0] = NaN;
      table[2 * p + 1] = INFINITY;
      table[3 * p + 2] = -INFINITY;
    }
    std::vector<Strided> cols;
    for (std::size_t j = 0; j < p; ++j) cols.push_back(Strided{table.data() + j, static_cast<std::ptrdiff_t>(p), n});
    cols[4].size = n / 2;  // a shorter column: only its own rows are cut
    // Each column has a different kind of cut, so one call must handle edge counts from two to
    // seven, falling edges, a segment of zero width and categories side by side.
    std::vector<Cutter> cuts = {Cutter::numeric({-1, 0, 1}), Cutter::numeric({-3, -1, 0, 0.5, 1, 2, 3}),
                                Cutter::numeric({2, 1, 0, -1}),  // decreasing
                                Cutter::numeric({0, 0}), Cutter::categorical({0.0, 1.0}, false)};
    // Each buffer has one slot more than the column has rows and starts at 77, a value no cut here
    // can produce since the largest has six segments. An untouched slot can thus be told from a
    // written one.
    std::vector<std::vector<int32_t>> got(p, std::vector<int32_t>(n + 1, 77));
    std::vector<int32_t*> out;
    for (auto& g : got) out.push_back(g.data());
    for (std::size_t workers : {std::size_t(1), std::size_t(4)}) {
      // Both worker counts write into the same buffers, so the slot after each column must survive
      // two runs.
      cut_columns(cols, cuts, out, workers);
      for (std::size_t j = 0; j < p; ++j) {
        std::vector<int32_t> want(cols[j].size);
        cuts[j].codes(cols[j], want.data());
        CHECK(std::equal(want.begin(), want.end(), got[j].begin()));
        CHECK_EQ(got[j][cols[j].size], 77);  // nothing written past the column
      }
    }
  }
  std::vector<int32_t*> none;
  cut_columns({}, {}, none, 2);
  bool refused = false;
  try {
    // One column comes with no cutter and no output pointer. The mismatch in lengths has to be
    // refused with a ValueError, whereas the call above with nothing in any list is accepted.
    cut_columns({Strided{nullptr, 1, 0}}, {}, none, 1);
  } catch (const ValueError&) {
    refused = true;
  }
  CHECK(refused);
}

TEST("quantile bin tables equal the edges and counts of a plain selection, for awkward columns") {
  const double big = std::numeric_limits<double>::max(), tiny = std::numeric_limits<double>::denorm_min();
  for (std::size_t n : {std::size_t(1), std::size_t(2), std::size_t(9), std::size_t(513), std::size_t(66000)}) {
    std::mt19937 gen(static_cast<unsigned>(n) + 11);
    std::normal_distribution<double> z;
    std::uniform_int_distribution<int> pick(0, 4);
    const std::size_t p = 7;
    std::vector<double> table(n * p);
    for (std::size_t i = 0; i < n; ++i) {
      table[i * p + 0] = z(gen);
      table[i * p + 1] = static_cast<double>(pick(gen)) - 2.0;  // ties, and -0.0 beside 0.0
      if (table[i * p + 1] == 0.0 && i % 2) table[i * p + 1] = -0.0;
      table[i * p + 2] = i % 3 == 0 ? -0.75 * big : i % 3 == 2 ? 0.75 * big : z(gen);  // a span beyond the largest double
      table[i * p + 3] = tiny * static_cast<double>(pick(gen));             // subnormals only
      table[i * p + 4] = 7.5;                                               // constant
      table[i * p + 5] = i % 4 == 0 ? NaN : i % 4 == 1 ? INFINITY : i % 4 == 2 ? -INFINITY : z(gen);
      // outliers on rows a sample of every 16th row misses: beyond the sampled range
      table[i * p + 6] = i % 16 == 7 ? (i % 32 == 7 ? 1e6 : -1e6) : z(gen);
    }
    std::vector<Strided> cols;
    std::vector<EdgeRule> rules;
    for (std::size_t j = 0; j < p; ++j) {
      cols.push_back(Strided{table.data() + j, static_cast<std::ptrdiff_t>(p), n});
      rules.push_back(EdgeRule{true, j == 0 ? 10 : 4});
    }
    for (std::size_t workers : {std::size_t(1), std::size_t(3)}) {
      std::vector<BinTable> got = bin_tables(cols, rules, workers);
      for (std::size_t j = 0; j < p; ++j) {
        std::vector<double> finite = finite_values(cols[j]);
        // The comparison below includes the sign bit, so the reference needs one fixed sign for
        // zero. Since -0.0 == 0.0 is true, this turns negative zeros into positive ones and leaves
        // other values alone.
        for (double& v : finite) v = v == 0.0 ? 0.0 : v;
        std::vector<double> want = quantile_edges_of(finite, rules[j].bins);
        CHECK_EQ(got[j].edges.size(), want.size());
        // Starting from the size comparison keeps the loop from running on lists of different
        // length, where it would index past the shorter one.
        bool same = got[j].edges.size() == want.size();
        for (std::size_t i = 0; same && i < want.size(); ++i)
          same = (std::isnan(want[i]) && std::isnan(got[j].edges[i])) ||
                 (want[i] == got[j].edges[i] && std::signbit(want[i]) == std::signbit(got[j].edges[i]));
        CHECK(same);
        CHECK(got[j].counts == segment_counts(cols[j], got[j].edges));
      }
    }
  }
  // uniform tables of the same kinds of columns: counts equal cutting every row,
  // for sizes around the vector width, NaN and infinities in any lane, and
  // more inner edges than the vector counting takes
  for (std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(7), std::size_t(8), std::size_t(9),
                        std::size_t(17), std::size_t(64), std::size_t(65), std::size_t(70001)}) {
    std::mt19937 gen(static_cast<unsigned>(n) + 5);
    std::normal_distribution<double> z;
    std::vector<double> table(n * 3);
    for (std::size_t i = 0; i < n; ++i) {
      table[i * 3] = z(gen);
      // The special values repeat every five rows, and five shares no factor with eight, so over a
      // long column each of them passes through every position of a group of eight.
      table[i * 3 + 1] = i % 5 == 1 ? NaN : i % 5 == 2 ? INFINITY : i % 5 == 3 ? -INFINITY : z(gen);
      table[i * 3 + 2] = std::floor(z(gen) * 3);
    }
    std::vector<Strided> cols;
    for (std::size_t j = 0; j < 3; ++j) cols.push_back(Strided{table.data() + j, 3, n});
    // The bin counts give 9, 0 and 39 inner edges, so the one-bin column has no edge to compare
    // against at all.
    std::vector<EdgeRule> rules = {EdgeRule{false, 10}, EdgeRule{false, 1}, EdgeRule{false, 40}};
    for (std::size_t workers : {std::size_t(1), std::size_t(4)}) {
      std::vector<BinTable> got = bin_tables(cols, rules, workers);
      for (std::size_t j = 0; j < 3; ++j) CHECK(got[j].counts == segment_counts(cols[j], got[j].edges));
    }
  }
  // no finite value, and no rows
  std::vector<double> odd = {NaN, INFINITY, -INFINITY};
  std::vector<BinTable> none = bin_tables({Strided{odd.data(), 1, 3}, Strided{odd.data(), 1, 0}},
                                          {EdgeRule{true, 3}, EdgeRule{true, 3}}, 2);
  // Two NaN edges still describe one segment. All three rows are counted in it, infinities
  // included, and the column without rows gets a single 0 instead of an empty list.
  CHECK(std::isnan(none[0].edges[0]) && none[0].counts.size() == 1 && none[0].counts[0] == 3);
  CHECK(std::isnan(none[1].edges[0]) && none[1].counts.size() == 1 && none[1].counts[0] == 0);
}

TEST("sixteen rows at a time code as one value at a time: NaN, infinities, values on the edges") {
  const std::vector<double> edges = linspace(-1.0, 1.0, 11);
  const Cutter c = Cutter::numeric(edges);
  std::mt19937_64 g(17);
  // The draws reach half a unit beyond the edges on both sides, so about a third of them are
  // outsiders that belong in the end segments.
  std::uniform_real_distribution<double> u(-1.5, 1.5);
  const double inf = std::numeric_limits<double>::infinity();
  for (std::size_t n : {15u, 16u, 31u, 32u, 47u, 48u, 100u, 1025u}) {
    std::vector<double> x(n);
    for (auto& v : x) v = u(g);
    // Every seventh row takes the next edge in turn, wrapping after eleven. From 100 rows on this
    // includes the last edge, 1.0, which has no segment on its right and must join the last one.
    for (std::size_t i = 0; i < n; i += 7) x[i] = edges[(i / 7) % edges.size()];  // exactly on an edge
    x[1] = NaN;
    // The last row is the end of a full group of sixteen when n is 16, 32 or 48, and lies in the
    // leftover rows for the other sizes. The shortest column has 15 rows, so the fixed positions
    // up to 9 exist in all of them.
    x[n - 1] = NaN;
    x[3] = inf;
    x[5] = -inf;
    x[9] = -0.0;
    std::vector<int32_t> out(n);
    c.codes(Strided{x.data(), 1, n}, out.data());
    for (std::size_t i = 0; i < n; ++i) CHECK_EQ(out[i], c.code(x[i]));
  }
}

TEST("uniform ranges of columns side by side in a table, and edges without counts") {
  std::mt19937_64 rng(19);
  std::normal_distribution<double> normal;
  const double inf = std::numeric_limits<double>::infinity();
  for (std::size_t n : {0u, 1u, 2u, 513u, 65537u, 200001u}) {
    // Columns 0 and 6 of the table are filled but never passed on. A range that read one column
    // too far on either side would take in their values.
    const std::size_t stride = 7, first = 1, p = 5;  // columns 1 .. 5 of a 7-column table
    std::vector<double> m(n * stride);
    for (double& v : m) v = normal(rng);
    for (std::size_t i = 0; i < n; ++i) {
      m[i * stride + first + 1] = 2.5;  // a constant column
      m[i * stride + first + 2] = NaN;  // no finite value
      if (i % 11 == 0) m[i * stride + first + 3] = i % 2 ? inf : -inf;
      if (i % 13 == 0) m[i * stride + first] = NaN;
    }
    std::vector<Strided> cols;
    std::vector<EdgeRule> rules;
    for (std::size_t j = 0; j < p; ++j) {
      cols.push_back(Strided{m.data() + first + j, static_cast<std::ptrdiff_t>(stride), n});
      rules.push_back(EdgeRule{false, static_cast<long>(3 + j)});
    }
    for (std::size_t workers : {1u, 3u}) {
      const std::vector<BinTable> with = bin_tables(cols, rules, workers);
      // The last argument turns counting off. The edges must not change because of it, and the
      // counts stay empty rather than being filled with zeros.
      const std::vector<BinTable> without = bin_tables(cols, rules, workers, false);
      for (std::size_t j = 0; j < p; ++j) {
        const std::vector<double> e = uniform_edges(cols[j], rules[j].bins);
        CHECK_EQ(with[j].edges.size(), e.size());
        CHECK_EQ(without[j].edges.size(), e.size());
        // The bound checks all three lengths, so a size mismatch cannot turn into a read past the
        // end of the shorter list.
        for (std::size_t i = 0; i < e.size() && i < with[j].edges.size() && i < without[j].edges.size(); ++i) {
          CHECK((std::isnan(e[i]) && std::isnan(with[j].edges[i])) || e[i] == with[j].edges[i]);
          CHECK((std::isnan(e[i]) && std::isnan(without[j].edges[i])) || e[i] == without[j].edges[i]);
        }
        CHECK(with[j].counts == loop_counts(cols[j], e));
        CHECK(without[j].counts.empty());
      }
    }
  }
  // quantile columns leave their counts empty too
  std::vector<double> x{3.0, 1.0, 2.0, NaN};
  // The finite values 1, 2 and 3 in two bins give edges 1, 2 and 3. The NaN takes no part, so the
  // edge vectors can be compared with ==.
  const std::vector<BinTable> q = bin_tables({Strided{x.data(), 1, 4}}, {EdgeRule{true, 2}}, 1, false);
  CHECK(q[0].edges == quantile_edges(Strided{x.data(), 1, 4}, 2));
  CHECK(q[0].counts.empty());
}

TEST("uniform ranges side by side for table widths around the vector widths") {
  std::mt19937_64 rng(23);
  std::normal_distribution<double> normal;
  const double inf = std::numeric_limits<double>::infinity();
  for (std::size_t p : {2u, 3u, 4u, 5u, 7u, 8u, 9u, 16u, 17u, 20u}) {
    for (std::size_t n : {1u, 3u, 1000u}) {
      std::vector<double> m(n * p);
      for (double& v : m) v = normal(rng) * 1e3;
      for (std::size_t i = 0; i < n; ++i) {
        m[i * p + p - 1] = i % 2 ? -0.0 : 0.0;          // signed zeros only
        if (i % 5 == 0) m[i * p] = i % 2 ? inf : NaN;    // left out of the range
        // With two columns, index 1 is also the last column, and the NaN would overwrite the
        // signed zeros written just above.
        if (p > 2) m[i * p + 1] = NaN;                    // no finite value
      }
      std::vector<Strided> cols;
      std::vector<EdgeRule> rules;
      for (std::size_t j = 0; j < p; ++j) {
        cols.push_back(Strided{m.data() + j, static_cast<std::ptrdiff_t>(p), n});
        rules.push_back(EdgeRule{false, 4});
      }
      const std::vector<BinTable> got = bin_tables(cols, rules, 1, false);
      for (std::size_t j = 0; j < p; ++j) {
        // The one-column function sets the expected result, sign of zero included. Because -0.0 ==
        // 0.0, which zero ends up as the minimum depends on how values are compared and combined,
        // and only the std::signbit test below notices a difference.
        const std::vector<double> e = uniform_edges(cols[j], 4);
        CHECK_EQ(got[j].edges.size(), e.size());
        for (std::size_t i = 0; i < e.size() && i < got[j].edges.size(); ++i)
          CHECK((std::isnan(e[i]) && std::isnan(got[j].edges[i])) ||
                (e[i] == got[j].edges[i] && std::signbit(e[i]) == std::signbit(got[j].edges[i])));
      }
    }
  }
}
