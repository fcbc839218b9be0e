// Several models on the segments of several columns: the segments and scores
// against a plain loop, strided and NaN columns, categorical misses, empty
// inputs, and the same answer for any number of workers.
#include "check.hpp"
#include "core/segment_scores.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <vector>

using namespace tarsic::core;

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();

// Model m scores a segment by the mean of its row positions plus m, so both
// the rows handed over and the model index show in the result.
double position_mean(std::size_t model, const int64_t* idx, std::size_t m) {
  // Rows {1, 3, 4} give 8/3 for model 0 and 11/3 for model 1. With m = 0 the division is 0/0 and
  // gives NaN.
  double t = 0;
  for (std::size_t i = 0; i < m; ++i) t += static_cast<double>(idx[i]);
  return t / static_cast<double>(m) + static_cast<double>(model);
}

// The same by a loop over the rows of every segment.
std::vector<double> by_loop(const Strided& x, const Cutter& c, std::size_t models) {
  const int k = c.segments();
  // The table holds one run of models per segment: model m of segment s is at s * models + m.
  // Filling it with NaN first leaves that mark on segments without rows.
  std::vector<double> out(static_cast<std::size_t>(k) * models, NaN);
  for (int s = 0; s < k; ++s) {
    std::vector<int64_t> rows;
    for (std::size_t i = 0; i < x.size; ++i)
      if (c.code(x[i]) == s) rows.push_back(static_cast<int64_t>(i));
    // Skipped so that the score is not called with no rows, the same rule the tests below expect
    // of score_segments.
    if (rows.empty()) continue;
    for (std::size_t m = 0; m < models; ++m) out[s * models + m] = position_mean(m, rows.data(), rows.size());
  }
  return out;
}

}  // namespace

TEST("scores of every model on every segment equal a loop, for sizes around vector widths") {
  std::mt19937 gen(3);
  std::normal_distribution<double> z;
  for (std::size_t n : {1u, 7u, 8u, 9u, 63u, 64u, 65u, 1000u}) {
    std::vector<double> a(n), b(n);
    for (std::size_t i = 0; i < n; ++i) {
      a[i] = z(gen);
      // The values cycle through 0, 1 and 2, the three categories of the cut. At n = 1 only
      // category 0 has a row, so the other two segments score NaN.
      b[i] = static_cast<double>(i % 3);
    }
    std::vector<Strided> cols = {{a.data(), 1, n}, {b.data(), 1, n}};
    std::vector<Cutter> cutters = {Cutter::numeric({-1.0, 0.0, 1.0}), Cutter::categorical({0.0, 1.0, 2.0}, false)};
    auto out = score_segments(cols, cutters, 3, position_mean, 4);
    CHECK_EQ(out.size(), 2u);
    for (std::size_t j = 0; j < 2; ++j) {
      auto want = by_loop(cols[j], cutters[j], 3);
      CHECK_EQ(out[j].scores.size(), want.size());
      // Empty segments hold NaN on both sides, which a plain == would reject.
      for (std::size_t i = 0; i < want.size(); ++i) CHECK_SAME(out[j].scores[i], want[i]);
      // The counts add up to n only if each row landed in a segment: draws beyond -1 and 1 go to
      // the outer segments, and the categories cover the values of b.
      int64_t total = 0;
      for (int64_t c : out[j].groups.counts) total += c;
      CHECK_EQ(total, static_cast<int64_t>(n));
    }
  }
}

TEST("a strided column, NaN in the last segment, a category missed by every row") {
  // column 0 of a row-major 5 x 2 table
  std::vector<double> t = {0.5, 9, NaN, 9, -3.0, 9, 2.0, 9, 7.0, 9};
  // Stride 2 steps over the 9s of the other column; were they read, the counts and the means below
  // would change.
  std::vector<Strided> cols = {{t.data(), 2, 5}};
  // Three edges make two segments, split at 1. The value 2.0 on the top edge and 7.0 beyond it
  // both count in the last one.
  std::vector<Cutter> cutters = {Cutter::numeric({0.0, 1.0, 2.0})};
  auto out = score_segments(cols, cutters, 1, position_mean, 1);
  // segment 0: rows 0 and 2 (-3 falls into the first); segment 1: rows 1 (NaN), 3 and 4
  CHECK_EQ(out[0].groups.counts[0], 2);
  CHECK_EQ(out[0].groups.counts[1], 3);
  CHECK_EQ(out[0].scores[0], 1.0);
  // The positions 1, 3 and 4 are averaged, not the values, so the NaN in row 1 does not reach the
  // score.
  CHECK_EQ(out[0].scores[1], (1.0 + 3.0 + 4.0) / 3.0);

  std::vector<double> c = {1, 1, 5, 1};
  std::vector<Strided> ccols = {{c.data(), 1, 4}};
  std::vector<Cutter> cc = {Cutter::categorical({1.0, 2.0}, false)};
  auto co = score_segments(ccols, cc, 2, position_mean, 2);
  CHECK_EQ(co[0].groups.counts[0], 3);
  CHECK_EQ(co[0].groups.counts[1], 0);  // no row is 2; 5 is in no segment
  // With two models, index 1 is model 1 on segment 0: rows 0, 1 and 3 average 4/3, plus 1 for the
  // model.
  CHECK_EQ(co[0].scores[1], (0.0 + 1.0 + 3.0) / 3.0 + 1.0);
  // Indices 2 and 3 are both models on the segment for category 2, which has no rows.
  CHECK(std::isnan(co[0].scores[2]) && std::isnan(co[0].scores[3]));
}

TEST("an empty segment is not scored; empty inputs give empty tables") {
  int calls = 0;
  std::vector<double> x = {0.1, 0.2};
  std::vector<Strided> cols = {{x.data(), 1, 2}};
  std::vector<Cutter> cutters = {Cutter::numeric({0.0, 0.5, 1.0})};
  // Both values lie below 0.5, so segment 0 takes them and segment 1 stays empty: one call in all.
  // The counter is a plain int shared by reference, which needs the single worker.
  auto out = score_segments(cols, cutters, 1, [&](std::size_t, const int64_t*, std::size_t) { return ++calls; }, 1);
  CHECK_EQ(calls, 1);
  CHECK(std::isnan(out[0].scores[1]));

  CHECK(score_segments({}, {}, 2, position_mean, 4).empty());
  // The number of segments comes from the cutter, not the data, so a column of no rows still gets
  // two counts and NaN scores.
  std::vector<Strided> none = {{x.data(), 1, 0}};
  auto zero = score_segments(none, cutters, 2, position_mean, 4);
  CHECK_EQ(zero[0].groups.counts.size(), 2u);
  CHECK(std::isnan(zero[0].scores[0]));
  // Two segments times no models leaves a table of length 0.
  auto no_models = score_segments(cols, cutters, 0, position_mean, 2);
  CHECK(no_models[0].scores.empty());
}

TEST("the same tables for one worker and for many") {
  std::mt19937 gen(5);
  std::uniform_real_distribution<double> u(0, 1);
  const std::size_t n = 4099, p = 9;
  std::vector<double> X(n * p);
  for (double& v : X) v = u(gen);
  std::vector<Strided> cols;
  std::vector<Cutter> cutters;
  for (std::size_t j = 0; j < p; ++j) {
    // X is row-major, so column j starts at element j and steps by p.
    cols.push_back({X.data() + j, static_cast<std::ptrdiff_t>(p), n});
    // j + 2 edges make j + 1 segments, so the columns carry from 1 to 9 segments and cost the
    // workers unequal amounts.
    cutters.push_back(Cutter::numeric(linspace(0.0, 1.0, static_cast<long>(j) + 2)));
  }
  auto one = score_segments(cols, cutters, 2, position_mean, 1);
  auto many = score_segments(cols, cutters, 2, position_mean, 8);
  for (std::size_t j = 0; j < p; ++j) {
    // Row order within the segments must match as well, since the score sums in that order and a
    // different one could change the rounding.
    CHECK(one[j].groups.order == many[j].groups.order);
    CHECK_EQ(one[j].scores.size(), many[j].scores.size());
    for (std::size_t i = 0; i < one[j].scores.size(); ++i) CHECK_SAME(one[j].scores[i], many[j].scores[i]);
  }
}

TEST("columns of other lengths or a missing cutter are refused") {
  std::vector<double> a = {1, 2, 3}, b = {1, 2};
  std::vector<Cutter> two = {Cutter::numeric({0.0, 5.0}), Cutter::numeric({0.0, 5.0})};
  CHECK_THROWS(score_segments({{a.data(), 1, 3}, {b.data(), 1, 2}}, two, 1, position_mean, 1), ValueError);
  // One column with two cutters: the surplus cutter is refused, not ignored.
  CHECK_THROWS(score_segments({{a.data(), 1, 3}}, two, 1, position_mean, 1), ValueError);
}

TEST("a failing score is raised once, as a loop would raise it") {
  std::vector<double> a = {1, 2, 3};
  // With two columns and four workers more than one scoring call may throw, yet the caller must
  // receive a single exception, still a ValueError.
  std::vector<Strided> cols = {{a.data(), 1, 3}, {a.data(), 1, 3}};
  std::vector<Cutter> cutters = {Cutter::numeric({0.0, 5.0}), Cutter::numeric({0.0, 5.0})};
  CHECK_THROWS(score_segments(cols, cutters, 1,
                              [](std::size_t, const int64_t*, std::size_t) -> double { throw ValueError("bad"); }, 4),
               ValueError);
}

TEST("group_cuts groups every cut as group_rows does and scores it whole, for any number of workers") {
  const std::size_t n = 1031;
  std::mt19937 gen(3);
  std::uniform_int_distribution<int> d(-1, 6);
  std::vector<std::vector<int32_t>> codes(3, std::vector<int32_t>(n));
  for (auto& c : codes)
    for (auto& v : c) v = d(gen);  // -1 and 6 lie outside some cuts
  std::vector<const int32_t*> in = {codes[0].data(), codes[1].data(), codes[2].data()};
  // The codes run from -1 to 6, so the first cut leaves out -1 and 6, the second only -1, and the
  // third keeps nothing but code 0.
  std::vector<int> ks = {6, 7, 1};
  // a whole-cut score: the mean position of each segment's rows
  CutScore score = [](const int32_t* c, std::size_t m, int k, double* out) {
    std::vector<double> t(static_cast<std::size_t>(k), 0.0), w(static_cast<std::size_t>(k), 0.0);
    for (std::size_t i = 0; i < m; ++i)
      if (c[i] >= 0 && c[i] < k) {
        t[c[i]] += static_cast<double>(i);
        w[c[i]] += 1;
      }
    // A segment with no rows has w of 0 and gets NaN explicitly, without dividing by it.
    for (int s = 0; s < k; ++s) out[s] = w[s] > 0 ? t[s] / w[s] : NaN;
  };
  for (std::size_t workers : {std::size_t(1), std::size_t(3)}) {
    auto got = group_cuts(in, n, ks, &score, workers);
    CHECK_EQ(got.size(), 3u);
    for (std::size_t c = 0; c < 3; ++c) {
      Groups want = group_rows(in[c], n, ks[c]);
      CHECK(got[c].groups.order == want.order && got[c].groups.offsets == want.offsets);
      CHECK_EQ(got[c].scores.size(), static_cast<std::size_t>(ks[c]));
      for (int s = 0; s < ks[c]; ++s) {
        const std::size_t m = static_cast<std::size_t>(want.counts[s]);
        // The rows of segment s start at offsets[s] in the reference order. position_mean is
        // called with model 0, which adds nothing, so it should equal the mean from the whole-cut
        // score.
        const int64_t* rows = want.order.data() + want.offsets[s];
        CHECK_NEAR(got[c].scores[s], position_mean(0, rows, m), 1e-9);
      }
    }
    // A null score asks for the groups only: scores stay empty and the order is unchanged.
    auto plain = group_cuts(in, n, ks, nullptr, workers);
    CHECK(plain[1].scores.empty() && plain[1].groups.order == got[1].groups.order);
  }
  CHECK(group_cuts({}, 0, {}, &score, 2).empty());
  auto empty = group_cuts({codes[0].data()}, 0, {0}, &score, 1);  // no rows, no segments
  CHECK(empty[0].scores.empty() && empty[0].groups.order.empty());
}

TEST("score_cuts scores cuts already made as score_segments scores the same cuts, for any number of workers") {
  const std::size_t n = 1031;
  std::mt19937 gen(7);
  std::normal_distribution<double> z;
  std::vector<double> x(n);
  for (double& v : x) v = z(gen);
  x[5] = NaN;
  std::vector<Strided> cols = {{x.data(), 1, n}};
  // Four edges make three segments, the k passed for the first cut to score_cuts below.
  std::vector<Cutter> cutters = {Cutter::numeric({-1.0, 0.0, 0.5, 1.0})};
  std::vector<int32_t> coded(n);
  cutters[0].codes(cols[0], coded.data());
  // a categorical cut with rows in no segment (-1) and codes past k
  std::vector<int32_t> other(n);
  // The remainder less 1 gives -1, 0, 1, 2, 3 in turn. With k = 3, rows of code -1 and 3 belong to
  // no segment.
  for (std::size_t i = 0; i < n; ++i) other[i] = static_cast<int32_t>(i % 5) - 1;
  auto want = score_segments(cols, cutters, 3, position_mean, 1);
  for (std::size_t workers : {std::size_t(1), std::size_t(4)}) {
    auto got = score_cuts({coded.data(), other.data()}, n, {3, 3}, 3, position_mean, workers);
    CHECK_EQ(got.size(), 2u);
    CHECK(got[0].groups.order == want[0].groups.order && got[0].groups.counts == want[0].groups.counts);
    CHECK_EQ(got[0].scores.size(), want[0].scores.size());
    for (std::size_t i = 0; i < want[0].scores.size(); ++i) CHECK_SAME(got[0].scores[i], want[0].scores[i]);
    // codes 0, 1, 2 hold every fifth row from 1, 2, 3; -1 and 3 hold none
    CHECK_EQ(got[1].groups.counts[0], static_cast<int64_t>((n - 1 + 4) / 5));
    // Segment 0 comes first in order, so its rows start at order.data() with no offset. Index 0 *
    // 3 + 2 is model 2 on that segment.
    CHECK_EQ(got[1].scores[0 * 3 + 2], position_mean(2, got[1].groups.order.data(), got[1].groups.counts[0]));
    int64_t held = 0;
    for (int64_t c : got[1].groups.counts) held += c;
    // Counts the codes within 0 to 2 directly: 206 rows for each, 618 of the 1031, and the groups
    // must hold exactly that many.
    int64_t in_cut = 0;
    for (int32_t c : other) in_cut += c >= 0 && c < 3;
    CHECK_EQ(held, in_cut);
  }
  CHECK(score_cuts({}, 0, {}, 2, position_mean, 3).empty());
  auto empty = score_cuts({coded.data()}, 0, {2}, 1, position_mean, 1);  // no rows: segments, none scored
  CHECK_EQ(empty[0].groups.counts.size(), 2u);
  CHECK(std::isnan(empty[0].scores[0]) && std::isnan(empty[0].scores[1]));
  // One cut with two segment counts is refused.
  CHECK_THROWS(score_cuts({coded.data()}, n, {3, 3}, 1, position_mean, 1), ValueError);
}
