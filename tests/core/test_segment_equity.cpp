// Group fairness of every segment of several features from one pass, against
// the group measures applied to each segment's rows: empty input, one row,
// row-major and column-major tables, NaN values, empty segments and groups,
// sizes around the row block and range, wide segment codes, any thread count.
#include "check.hpp"

#include "core/equity.hpp"
#include "core/segment_equity.hpp"

#include <cstdlib>
#include <limits>
#include <random>

using namespace tarsic::core;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Data {
  std::size_t n = 0, F = 0;
  std::vector<double> X;  // row-major n x F, or column-major
  bool row_major = true;
  std::vector<double> y, p;
  std::vector<std::vector<double>> w;  // protected, reference, protected, reference ...
  std::vector<Strided> columns() const {
    std::vector<Strided> out;
    for (std::size_t f = 0; f < F; ++f)
      out.push_back(row_major ? Strided{X.data() + f, static_cast<std::ptrdiff_t>(F), n}
                              : Strided{X.data() + f * n, 1, n});
    return out;
  }
};

Data make(std::size_t n, std::size_t F, unsigned seed, bool row_major = true) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<double> u(0, 1);
  Data d;
  d.n = n;
  d.F = F;
  d.row_major = row_major;
  d.X.resize(n * F);
  for (double& v : d.X) v = u(g) * 10.0 - 1.0;
  for (std::size_t i = 0; i < n; ++i) {
    d.y.push_back(u(g) < 0.5 ? 1.0 : 0.0);
    d.p.push_back(u(g) < 0.4 ? 1.0 : 0.0);
  }
  d.w.resize(4);
  for (std::size_t i = 0; i < n; ++i) {
    const double a = u(g) < 0.3 ? 1.0 : 0.0;
    d.w[0].push_back(a);
    d.w[1].push_back(1.0 - a);
    d.w[2].push_back(std::floor(u(g) * 4));  // whole weights 0 .. 3
    d.w[3].push_back(u(g) < 0.5 ? 2.0 : 0.0);
  }
  return d;
}

SegmentEquityInput input(const Data& d, FairnessMeasure m, bool fav0) {
  SegmentEquityInput in;
  in.measure = m;
  in.y = d.y.data();
  in.prediction = d.p.data();
  for (std::size_t g = 0; g + 1 < d.w.size(); g += 2) in.groups.push_back({d.w[g].data(), d.w[g + 1].data()});
  in.n = d.n;
  in.favorable_zero = fav0;
  in.workers = 3;
  return in;
}

// The group measure of equity.hpp on the rows of one segment.
double reference(FairnessMeasure m, const Data& d, const std::vector<std::size_t>& rows, std::size_t g, bool fav0) {
  std::vector<double> y, p, pw, rw;
  for (std::size_t i : rows) {
    y.push_back(d.y[i]);
    p.push_back(d.p[i]);
    pw.push_back(d.w[2 * g][i]);
    rw.push_back(d.w[2 * g + 1][i]);
  }
  GroupData gd;
  gd.y = y.data();
  gd.prediction = p.data();
  gd.protected_w = pw.data();
  gd.reference_w = rw.data();
  gd.n = rows.size();
  gd.favorable_zero = fav0;
  if (m == FairnessMeasure::AIR) return adverse_impact_ratio(gd);
  const GroupConfusion c = group_confusion(gd);
  auto pick = [&](const Confusion& x) { return m == FairnessMeasure::PR ? x.precision() : x.recall(); };
  return score_ratio(c.protected_sum > 0 ? pick(c.protected_c) : kNaN,
                     c.reference_sum > 0 ? pick(c.reference_c) : kNaN);
}

std::vector<Cutter> cutters(std::size_t F, int bins) {
  std::vector<Cutter> out;
  for (std::size_t f = 0; f < F; ++f) {
    std::vector<double> edges;
    // wider than the values on the right: the last segments stay empty
    for (int e = 0; e <= bins; ++e) edges.push_back(-1.0 + e * (12.0 + f) / bins);
    out.push_back(Cutter::numeric(edges));
  }
  return out;
}

// `cut` (every cutter of `bins` segments) or, left empty, cutters(d.F, bins)
void agree(const Data& d, int bins, std::vector<Cutter> cut = {}) {
  const std::vector<Strided> cols = d.columns();
  if (cut.empty()) cut = cutters(d.F, bins);
  for (FairnessMeasure m : {FairnessMeasure::AIR, FairnessMeasure::PR, FairnessMeasure::RR})
    for (bool fav0 : {false, true}) {
      const SegmentEquityInput in = input(d, m, fav0);
      CHECK(segment_equity_exact(in));
      const SegmentEquity batch(cols, cut, in);
      CHECK(batch.features() == d.F);
      // two copies of every position list
      std::vector<std::vector<std::vector<int64_t>>> store(d.F);
      std::vector<std::vector<int64_t*>> out(d.F);
      for (std::size_t f = 0; f < d.F; ++f) {
        CHECK(batch.segments(f) == static_cast<std::size_t>(bins));
        for (std::size_t c = 0; c < 2; ++c)
          for (int64_t count : batch.counts(f)) store[f].emplace_back(static_cast<std::size_t>(count), -7);
        for (auto& v : store[f]) out[f].push_back(v.data());
      }
      batch.positions(out, 2);
      for (std::size_t f = 0; f < d.F; ++f) {
        std::vector<int32_t> codes(d.n);
        cut[f].codes(cols[f], codes.data());
        for (std::size_t s = 0; s < static_cast<std::size_t>(bins); ++s) {
          std::vector<std::size_t> rows;
          for (std::size_t i = 0; i < d.n; ++i)
            if (codes[i] == static_cast<int32_t>(s)) rows.push_back(i);
          CHECK(batch.counts(f)[s] == static_cast<int64_t>(rows.size()));
          for (std::size_t c = 0; c < 2; ++c) {
            const std::vector<int64_t>& got = store[f][c * bins + s];
            CHECK(got.size() == rows.size());
            for (std::size_t r = 0; r < rows.size() && r < got.size(); ++r)
              CHECK(got[r] == static_cast<int64_t>(rows[r]));
          }
          for (std::size_t g = 0; g < in.groups.size(); ++g) {
            const double want = rows.empty() ? kNaN : reference(m, d, rows, g, fav0);
            CHECK_SAME(batch.value(f, g, s), want);  // to the last bit
          }
        }
      }
    }
}

}  // namespace

TEST(segment_equity_is_the_group_measure_of_every_segment) { agree(make(3000, 3, 1), 10); }

TEST(segment_equity_on_no_rows_one_row_and_column_major_tables) {
  agree(make(0, 2, 2), 4);
  agree(make(1, 2, 3), 4);
  agree(make(777, 4, 4, false), 7);
}

TEST(segment_equity_around_the_block_and_the_range) {
  for (std::size_t n : {255u, 256u, 257u, 32767u, 32769u}) agree(make(n, 2, 5), 5);
  // 0/1 weights (rows counted by pattern, eight at a time) around the block and a run of eight
  for (std::size_t n : {1u, 7u, 9u, 127u, 128u, 129u, 133u, 32768u + 13u}) {
    Data d = make(n, 3, 15);
    for (double& v : d.w[2]) v = v > 1 ? 1.0 : v;
    for (double& v : d.w[3]) v = v > 0 ? 1.0 : 0.0;
    for (std::size_t i = 3; i < d.X.size(); i += 7) d.X[i] = kNaN;
    agree(d, 7);
  }
}

TEST(segment_equity_with_nan_values_and_wide_codes) {
  Data d = make(2000, 2, 6);
  for (std::size_t i = 0; i < d.X.size(); i += 13) d.X[i] = kNaN;  // NaN: the last segment
  agree(d, 9);
  agree(make(3000, 1, 7), 300);  // more segments than a byte codes
}

TEST(segment_equity_counts_rows_of_0_1_weights_by_pattern_and_mixes_blocks) {
  Data d = make(5000, 2, 11);
  for (double& v : d.w[2]) v = v > 1 ? 1.0 : v;  // every weight 0 or 1: rows by pattern
  for (double& v : d.w[3]) v = v > 0 ? 1.0 : 0.0;
  agree(d, 6);
  d.w[2][300] = 3.0;  // one block of whole weights among blocks of 0/1 weights
  agree(d, 6);
  Data wide = make(1000, 1, 12);  // four groups: more patterns than a byte holds
  for (std::size_t g = 0; g < 2; ++g)
    for (std::size_t side = 0; side < 2; ++side) wide.w.push_back(wide.w[side]);
  agree(wide, 5);
}

TEST(segment_equity_without_groups_or_features) {
  Data d = make(100, 2, 8);
  d.w.clear();
  agree(d, 3);
  const SegmentEquity none({}, {}, input(d, FairnessMeasure::AIR, false));
  CHECK(none.features() == 0);
  none.positions({}, 1);
}

TEST(segment_equity_is_the_same_on_any_thread_count) {
  const Data d = make(100000, 3, 9);
  const std::vector<Strided> cols = d.columns();
  const std::vector<Cutter> cut = cutters(3, 10);
  SegmentEquityInput in = input(d, FairnessMeasure::PR, false);
  in.workers = 1;
  const SegmentEquity one(cols, cut, in);
  in.workers = 7;
  const SegmentEquity many(cols, cut, in);
  for (std::size_t f = 0; f < 3; ++f)
    for (std::size_t s = 0; s < 10; ++s) {
      CHECK(one.counts(f)[s] == many.counts(f)[s]);
      for (std::size_t g = 0; g < 2; ++g) CHECK_SAME(one.value(f, g, s), many.value(f, g, s));
    }
}

TEST(segment_equity_serves_only_sums_that_stay_exact) {
  Data d = make(50, 1, 10);
  CHECK(segment_equity_exact(input(d, FairnessMeasure::AIR, false)));
  CHECK(!segment_equity_exact(input(d, FairnessMeasure::SMD, false)));
  const double bad[] = {0.5, -1.0, kNaN, std::numeric_limits<double>::infinity(), 1e300};
  for (double v : bad)
    for (std::size_t at : {std::size_t{7}, std::size_t{49}}) {  // inside a run of four rows, and after the last
      Data e = d;
      e.w[2][at] = v;
      CHECK(!segment_equity_exact(input(e, FairnessMeasure::AIR, false)));
      e = d;
      e.p[at] = v == 1e300 ? 2.0 : v;
      CHECK(!segment_equity_exact(input(e, FairnessMeasure::AIR, false)));
    }
  Data e = d;
  e.p[3] = 0.7;  // not a 0/1 prediction
  CHECK(!segment_equity_exact(input(e, FairnessMeasure::AIR, false)));
  e = d;
  e.y[3] = 2.0;  // labels count for PR and RR only
  CHECK(segment_equity_exact(input(e, FairnessMeasure::AIR, false)));
  CHECK(!segment_equity_exact(input(e, FairnessMeasure::RR, false)));
  e = d;
  e.w[0].assign(50, 4503599627370496.0 / 40);  // a total beyond 2^52
  CHECK(!segment_equity_exact(input(e, FairnessMeasure::AIR, false)));
}

TEST(segment_equity_reads_some_columns_of_a_row_major_table_in_any_order_as_copies_of_them) {
  const Data d = make(3001, 5, 13);
  const std::vector<Strided> all = d.columns();
  const std::vector<std::size_t> pick = {3, 0, 4};
  std::vector<Strided> picked;
  std::vector<std::vector<double>> copies;
  for (std::size_t j : pick) {
    picked.push_back(all[j]);
    copies.emplace_back(d.n);
    for (std::size_t i = 0; i < d.n; ++i) copies.back()[i] = all[j][i];
  }
  std::vector<Strided> apart;
  for (const auto& c : copies) apart.push_back(Strided{c.data(), 1, d.n});
  const std::vector<Cutter> cut = cutters(pick.size(), 8);
  const SegmentEquityInput in = input(d, FairnessMeasure::AIR, false);
  const SegmentEquity a(picked, cut, in), b(apart, cut, in);
  // positions written once and twice
  std::vector<std::vector<std::vector<int64_t>>> one(pick.size()), two(pick.size());
  std::vector<std::vector<int64_t*>> out1(pick.size()), out2(pick.size());
  for (std::size_t f = 0; f < pick.size(); ++f) {
    CHECK(a.counts(f) == b.counts(f));
    for (std::size_t s = 0; s < 8; ++s)
      for (std::size_t g = 0; g < 2; ++g) CHECK_SAME(a.value(f, g, s), b.value(f, g, s));
    for (int64_t c : a.counts(f)) one[f].emplace_back(static_cast<std::size_t>(c), -1);
    for (std::size_t copy = 0; copy < 2; ++copy)
      for (int64_t c : b.counts(f)) two[f].emplace_back(static_cast<std::size_t>(c), -2);
    for (auto& v : one[f]) out1[f].push_back(v.data());
    for (auto& v : two[f]) out2[f].push_back(v.data());
  }
  a.positions(out1, 1);
  b.positions(out2, 2);
  for (std::size_t f = 0; f < pick.size(); ++f)
    for (std::size_t s = 0; s < 8; ++s) {
      CHECK(one[f][s] == two[f][s]);
      CHECK(one[f][s] == two[f][8 + s]);
    }
}

TEST(segment_equity_keeps_its_figures_once_the_codes_are_dropped) {
  const Data d = make(500, 2, 14);
  SegmentEquity batch(d.columns(), cutters(2, 4), input(d, FairnessMeasure::AIR, false));
  const std::vector<int64_t> counts = batch.counts(0);
  const double value = batch.value(1, 1, 2);
  batch.drop_codes();
  CHECK(batch.counts(0) == counts);
  CHECK_SAME(batch.value(1, 1, 2), value);
  bool refused = false;
  try {
    batch.positions(std::vector<std::vector<int64_t*>>(2), 1);
  } catch (const std::logic_error&) {
    refused = true;
  }
  CHECK(refused);
}

// One copy of the positions, feature by feature: ranges are placed four at a
// time (the rows past the last full four range by range), and a feature not
// asked for is left alone.
TEST(segment_equity_places_one_copy_of_the_rows_over_many_ranges_feature_by_feature) {
  for (std::size_t n : {4u * 32768u - 1u, 4u * 32768u, 9u * 32768u + 77u}) {
    Data d = make(n, 3, 21);
    for (std::size_t i = 5; i < d.X.size(); i += 101) d.X[i] = kNaN;
    for (std::size_t i = 0; i < n; ++i) d.X[i * 3 + 2] = 4.0;  // a constant column: one segment holds it
    const std::vector<Strided> cols = d.columns();
    const std::vector<Cutter> cut = cutters(3, 8);
    SegmentEquityInput in = input(d, FairnessMeasure::AIR, false);
    for (std::size_t workers : {1u, 5u}) {
      in.workers = workers;
      const SegmentEquity batch(cols, cut, in);
      for (std::size_t f = 0; f < 3; ++f) {
        std::vector<std::vector<int64_t>> store;
        std::vector<std::vector<int64_t*>> out(3);
        for (int64_t count : batch.counts(f)) store.emplace_back(static_cast<std::size_t>(count), -7);
        for (auto& v : store) out[f].push_back(v.data());
        batch.positions(out, 1);
        std::vector<int32_t> codes(n);
        cut[f].codes(cols[f], codes.data());
        std::vector<std::vector<int64_t>> want(8);
        for (std::size_t i = 0; i < n; ++i)
          if (codes[i] >= 0 && codes[i] < 8) want[static_cast<std::size_t>(codes[i])].push_back(static_cast<int64_t>(i));
        for (std::size_t s = 0; s < 8; ++s) CHECK(store[s] == want[s]);
      }
    }
  }
}

// Every row in one group, and a group of no rows: the sums still count every segment.
TEST(segment_equity_with_every_row_in_one_group) {
  Data d = make(40000, 2, 22);
  for (std::size_t i = 0; i < d.n; ++i) {
    d.w[0][i] = 1.0;
    d.w[1][i] = 0.0;
  }
  agree(d, 6);
}

// One copy of the positions in one shared array, every segment's run right
// after the one before, the array's start off any line or vector boundary:
// a segment's run may not spill into the next one or past the end. Segments
// that hold almost every row, a few rows or none, sizes around a vector of
// codes and around the range; NaN rows in the last segment.
TEST(segment_equity_places_runs_of_one_array_without_spilling) {
  for (std::size_t n : {1u, 7u, 8u, 31u, 32u, 33u, 100u, 32768u + 5u, 4u * 32768u + 40u})
    for (std::size_t shift : {0u, 1u, 3u, 7u}) {
      Data d = make(n, 2, static_cast<unsigned>(30 + n + shift));
      for (std::size_t i = 0; i < n; ++i) {
        d.X[i * 2] = i % 97 == 5 ? 9.5 : (i % 13 == 0 ? 0.5 : 4.0);  // one segment holds nearly every row
        if (i % 41 == 3) d.X[i * 2 + 1] = kNaN;
      }
      const std::vector<Strided> cols = d.columns();
      const std::vector<Cutter> cut = cutters(2, 10);
      SegmentEquityInput in = input(d, FairnessMeasure::AIR, false);
      for (std::size_t workers : {1u, 4u}) {
        in.workers = workers;
        const SegmentEquity batch(cols, cut, in);
        std::vector<std::vector<int64_t>> store(2);
        std::vector<std::vector<int64_t*>> out(2);
        for (std::size_t f = 0; f < 2; ++f) {
          store[f].assign(shift + n + 9, -7);  // shift places before, sentinels after
          int64_t* at = store[f].data() + shift;
          for (int64_t count : batch.counts(f)) {
            out[f].push_back(at);
            at += count;
          }
        }
        batch.positions(out, 1);
        for (std::size_t f = 0; f < 2; ++f) {
          std::vector<int32_t> codes(n);
          cut[f].codes(cols[f], codes.data());
          std::vector<int64_t> want(shift, -7);
          for (int32_t s = 0; s < 10; ++s)
            for (std::size_t i = 0; i < n; ++i)
              if (codes[i] == s) want.push_back(static_cast<int64_t>(i));
          want.resize(store[f].size(), -7);
          CHECK(store[f] == want);
        }
      }
    }
}

// Whether the rows alone showed the input exact: 0/1 predictions, labels
// and weights throughout, the last row too.
TEST(segment_equity_tells_whether_every_row_was_0_or_1) {
  for (std::size_t n : {1u, 300u, 32768u + 3u}) {
    Data d = make(n, 2, static_cast<unsigned>(40 + n));
    for (FairnessMeasure m : {FairnessMeasure::AIR, FairnessMeasure::PR, FairnessMeasure::RR})
      CHECK(!SegmentEquity(d.columns(), cutters(2, 6), input(d, m, false)).counted_all());  // weights 0 .. 3
    Data binary = d;
    for (double& v : binary.w[2]) v = v > 1 ? 1.0 : v;
    for (double& v : binary.w[3]) v = v > 0 ? 1.0 : 0.0;
    for (FairnessMeasure m : {FairnessMeasure::AIR, FairnessMeasure::PR, FairnessMeasure::RR})
      for (bool fav0 : {false, true}) {
        const SegmentEquityInput in = input(binary, m, fav0);
        CHECK(SegmentEquity(binary.columns(), cutters(2, 6), in).counted_all());
        CHECK(segment_equity_exact(in));
      }
    binary.p[n - 1] = 0.5;  // the last row alone is not 0/1
    CHECK(!SegmentEquity(binary.columns(), cutters(2, 6), input(binary, FairnessMeasure::AIR, false)).counted_all());
    binary.p[n - 1] = 1.0;
    binary.y[n - 1] = 2.0;  // a label counts for PR and RR alone
    CHECK(SegmentEquity(binary.columns(), cutters(2, 6), input(binary, FairnessMeasure::AIR, false)).counted_all());
    CHECK(!SegmentEquity(binary.columns(), cutters(2, 6), input(binary, FairnessMeasure::PR, false)).counted_all());
  }
}

// A value other than 0 or 1 is seen in any row of a block, the rows of a
// vector of four and the rows past the last whole vector alike, and in every
// column a row's pattern reads (prediction, label, each weight); a negative
// zero is a zero. Favourable outcome 0 reads 1 - value.
TEST(segment_equity_sees_a_value_other_than_0_or_1_in_any_row_and_column) {
  const std::size_t n = 261;  // two blocks and a tail of five rows
  Data d = make(n, 2, 50);
  for (double& v : d.w[2]) v = v > 1 ? 1.0 : v;
  for (double& v : d.w[3]) v = v > 0 ? 1.0 : 0.0;
  const double odd_values[] = {0.5, kNaN, 2.0, -1.0};
  for (std::size_t row : {0u, 1u, 3u, 4u, 7u, 127u, 128u, 255u, 256u, 259u, 260u})
    for (int column = 0; column < 6; ++column) {
      double& cell = column == 0 ? d.p[row] : column == 1 ? d.y[row] : d.w[static_cast<std::size_t>(column - 2)][row];
      const double kept = cell;
      for (double odd : odd_values) {
        cell = odd;
        for (FairnessMeasure m : {FairnessMeasure::AIR, FairnessMeasure::PR})
          for (bool fav0 : {false, true}) {
            const bool read = column != 1 || m != FairnessMeasure::AIR;  // AIR reads no label
            CHECK(SegmentEquity(d.columns(), cutters(2, 6), input(d, m, fav0)).counted_all() == !read);
          }
      }
      cell = kept == 0.0 ? -0.0 : kept;
      CHECK(SegmentEquity(d.columns(), cutters(2, 6), input(d, FairnessMeasure::PR, true)).counted_all());
      cell = kept;
    }
  for (std::size_t row : {0u, 130u, 260u}) d.w[0][row] = d.w[0][row] == 0.0 ? -0.0 : d.w[0][row];
  agree(d, 6);
}

// Features scored two at a time share a table of both codes: a row of no
// segment in one (a value no category holds) still counts in the other,
// with pairs of unlike cuts (categories, decreasing edges), an odd feature
// left alone, and blocks whose rows are not all 0/1 among them.
TEST(segment_equity_of_features_two_at_a_time_with_rows_of_no_segment) {
  for (std::size_t n : {9u, 300u, 32768u + 77u}) {
    Data d = make(n, 5, static_cast<unsigned>(60 + n));
    for (double& v : d.w[2]) v = v > 1 ? 1.0 : v;
    for (double& v : d.w[3]) v = v > 0 ? 1.0 : 0.0;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t f : {0u, 1u}) d.X[i * 5 + f] = std::floor(d.X[i * 5 + f]) + (f == 0 ? 2.0 : 0.0);
    std::vector<Cutter> cut = cutters(5, 6);
    // values no category holds (-1, 6, 7, 8 and 1, 9, 10): rows of no segment in either of a pair
    cut[0] = Cutter::categorical({2.0, 3.0, 4.0, 5.0, 6.0, 7.0}, false);
    cut[1] = Cutter::categorical({0.0, 1.0, 2.0, 3.0, 4.0, 5.0}, false);
    cut[2] = Cutter::numeric({9.0, 7.0, 5.0, 3.0, 1.0, 0.0, -1.0});       // decreasing edges
    agree(d, 6, cut);
    if (n > 100) d.w[0][n / 2] = 3.0;  // one block of whole weights
    agree(d, 6, cut);
  }
}
