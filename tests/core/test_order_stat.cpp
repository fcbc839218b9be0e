// Order statistics in about one pass, and numpy's automatic bin count.
#include "check.hpp"
#include "core/order_stat.hpp"
#include "core/selection.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

using namespace tarsic::core;

namespace {

// NaN is left out before sorting because it compares false with everything and would break the
// ordering std::sort requires.
std::vector<double> sorted_numbers(const std::vector<double>& v) {
  std::vector<double> s;
  for (double x : v)
    if (!std::isnan(x)) s.push_back(x);
  std::sort(s.begin(), s.end());
  return s;
}

// columns that reach every path: shuffled, few values, NaN among them, ordered, one value
std::vector<double> column(int kind, std::size_t n, std::mt19937& gen) {
  std::normal_distribution<double> normal;
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    switch (kind) {
      case 0: v[i] = normal(gen); break;
      case 1: v[i] = static_cast<double>(gen() % 3); break;  // prediction-set sizes
      case 2: v[i] = gen() % 7 == 0 ? std::nan("") : gen() % 11 == 0 ? -0.0 : normal(gen); break;
      case 3: v[i] = static_cast<double>(i) / 7; break;  // ascending: the sample's bracket is exact
      case 4: v[i] = static_cast<double>(n - i); break;
      // Infinities, a huge negative number and many equal values together test that selection
      // relies on comparisons and not on differences, which would overflow to infinity or NaN
      // here.
      case 5: v[i] = gen() % 5 == 0 ? std::numeric_limits<double>::infinity() : gen() % 5 == 1 ? -1e300 : 0.5; break;
      default: v[i] = 2.5; break;
    }
  }
  return v;
}

}  // namespace

// k counts from zero. The sorted copy gives the expected value, the following value and the number
// of values strictly ahead, for selection from either end.
TEST("the k-th smallest and largest equal a full sort's, with the next and the count ahead, at every kind and size") {
  std::mt19937 gen(5);
  // The sizes 4095, 4096 and 4097 lie around a power of two, 65537 just past a larger one, and 1,
  // 2 and 17 are very short columns.
  for (std::size_t n : {1, 2, 17, 4095, 4096, 4097, 10001, 65537}) {
    for (int kind = 0; kind <= 6; ++kind) {
      const std::vector<double> v = column(kind, n, gen);
      const std::vector<double> s = sorted_numbers(v);
      const std::size_t m = s.size();
      for (std::size_t k : {std::size_t(0), m / 4, m / 2, m * 9 / 10, m - 1}) {
        // A one-row column may hold just a NaN. Then there is no rank to ask for, and m - 1 has
        // wrapped round to a huge number.
        if (m == 0) break;
        const Ranked low = kth_smallest(v.data(), n, k, true), high = kth_largest(v.data(), n, k, true);
        CHECK(low.found && high.found && low.numbers == m && high.numbers == m);
        CHECK(low.value == s[k]);
        CHECK(high.value == s[m - 1 - k]);
        // Only strictly smaller values count as ahead. In 0, 0, 1, 2 the value at k = 1 is 0 and
        // ahead is 0, not 1, because the tie does not count.
        CHECK(low.ahead == static_cast<std::size_t>(std::lower_bound(s.begin(), s.end(), s[k]) - s.begin()));
        // From the large end, ahead counts the strictly larger values, which begin where
        // upper_bound stops.
        CHECK(high.ahead == static_cast<std::size_t>(s.end() - std::upper_bound(s.begin(), s.end(), s[m - 1 - k])));
        // The next value is the following one in sorted order, so with ties it may equal the value
        // itself. It exists only when another number follows, hence the guard.
        if (k + 1 < m) CHECK(low.next == s[k + 1] && high.next == s[m - 2 - k]);
        // Without the last argument the value must be the same as with it.
        CHECK(kth_smallest(v.data(), n, k).value == s[k]);
      }
      // past the numbers: not found, the numbers counted
      const Ranked past = kth_largest(v.data(), n, m);
      CHECK(!past.found && past.numbers == m);
    }
  }
  CHECK(!kth_smallest(nullptr, 0, 0).found);
}

// numpy.histogram_bin_edges(x, "auto") gives len(edges) - 1 bins: the figures below are numpy's
TEST("the automatic bin count is numpy's") {
  // The caller passes log2 of the number of values, so it must belong to the same n as the column.
  const double log2_5 = std::log2(5.0);
  const std::vector<double> five = {1, 2, 3, 4, 10};  // sturges 9/3.32 = 2.71, fd 2*2*5^(-1/3) = 2.34
  // The narrower of the two widths wins: 9 / 2.34 = 3.85, rounded up to 4 bins.
  CHECK(auto_bin_count(five.data(), 5, log2_5) == 4);
  const std::vector<double> same(9, 3.0);  // no spread: one bin
  CHECK(auto_bin_count(same.data(), same.size(), std::log2(9.0)) == 1);
  const std::vector<double> one = {7.0};
  CHECK(auto_bin_count(one.data(), 1, 0.0) == 1);
  // quartiles equal, spread in the tails: the width is the held FD width, sqrt / 2
  std::vector<double> tails(100, 1.0);
  tails[0] = 0, tails[99] = 2;
  // The range is 2 and n is 100, so the square-root width is 2 / 10 = 0.2 and half of it 0.1. That
  // gives 2 / 0.1 = 20 bins, where Sturges alone would give 8.
  CHECK(auto_bin_count(tails.data(), tails.size(), std::log2(100.0)) == 20);
  // 0..999: iqr 499.5, fd 99.9, sturges 999 / 10.97 = 91.1: 11 bins
  std::vector<double> ramp(1000);
  std::iota(ramp.begin(), ramp.end(), 0.0);
  // Descending input keeps the quartiles from being right merely because the column was already in
  // ascending order.
  std::reverse(ramp.begin(), ramp.end());
  CHECK(auto_bin_count(ramp.data(), ramp.size(), std::log2(1000.0)) == 11);
  // a range beyond the largest double: no count a histogram could hold, and no undefined cast
  const std::vector<double> huge = {-1e308, 0, 1e308};
  CHECK(auto_bin_count(huge.data(), huge.size(), std::log2(3.0)) == std::numeric_limits<std::size_t>::max());
}

TEST("top rows of large columns equal a full sort's first rows") {
  std::mt19937 gen(13);
  for (std::size_t n : {4097, 30000}) {
    for (int kind : {0, 1, 2, 5}) {
      const std::vector<double> v = column(kind, n, gen);
      std::vector<int64_t> order(n);
      std::iota(order.begin(), order.end(), int64_t{0});
      // Larger values come first, NaN comes last, and the stable sort keeps equal values in row
      // order, so the lower row wins a tie at the cut.
      std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
        const bool na = std::isnan(v[a]), nb = std::isnan(v[b]);
        // When exactly one of the two is NaN, the number goes first: the result is true just when
        // b is the NaN.
        if (na != nb) return nb;
        // Two NaNs must compare as equal. The comparison would already be false for them, so they
        // stay in row order.
        return !na && v[a] > v[b];
      });
      for (std::size_t k : {std::size_t(1), n / 10, n / 2, n - 3}) {
        std::vector<int64_t> first(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k));
        // top_rows returns the chosen rows in ascending row order, not by value, so the expected
        // rows are put in that order too.
        std::sort(first.begin(), first.end());
        CHECK(top_rows(v.data(), n, k) == first);
      }
    }
  }
}

namespace {

// numpy's histogram over given edges: bin i holds edges[i] <= x < edges[i + 1], the last its right edge too
std::vector<std::int64_t> searched_counts(const std::vector<double>& v, const std::vector<double>& edges) {
  const std::size_t bins = edges.size() - 1;
  std::vector<std::int64_t> counts(bins, 0);
  for (double x : v) {
    // upper_bound finds the first edge greater than x, and the bin is the one before it. With
    // edges 0, 2.5, 5, 7.5, 10 the value 10 gives position 5, bin 4, and is then held to bin 3,
    // which makes the last bin closed on the right.
    std::size_t b = static_cast<std::size_t>(std::upper_bound(edges.begin(), edges.end(), x) - edges.begin());
    b = b == 0 ? 0 : std::min(b - 1, bins - 1);
    ++counts[b];
  }
  return counts;
}

}  // namespace

// Edges are compared exactly. A bin boundary off by one bit would move a value that lies on it
// into the neighbouring bin.
TEST("the histogram's edges are numpy's linspace and its counts those a search among the edges gives") {
  // numpy.histogram_bin_edges([0, 1, 2, 10], 4): step 2.5
  const std::vector<double> four = {0, 1, 2, 10};
  std::vector<double> edges(5);
  std::vector<std::int64_t> counts(4);
  uniform_histogram(four.data(), four.size(), 4, edges.data(), counts.data());
  CHECK(edges == std::vector<double>({0, 2.5, 5, 7.5, 10}));
  CHECK(counts == std::vector<std::int64_t>({3, 0, 0, 1}));  // the largest value in the last bin
  // one value: half a unit either side
  const std::vector<double> one = {3.0};
  std::vector<double> e1(3);
  std::vector<std::int64_t> c1(2);
  uniform_histogram(one.data(), 1, 2, e1.data(), c1.data());
  // The value 3.0 lies on the middle edge and belongs to the bin that starts there, so the counts
  // are 0 and 1.
  CHECK(e1 == std::vector<double>({2.5, 3.0, 3.5}) && c1 == std::vector<std::int64_t>({0, 1}));
  // every kind of finite column, sizes around the vector widths, values on the edges
  std::mt19937 gen(21);
  for (std::size_t n : {1, 2, 3, 7, 8, 9, 4097, 30001}) {
    // Kinds 2 and 5 are left out because they can hold NaN or infinities, from which no finite,
    // evenly spaced edges follow.
    for (int kind : {0, 1, 3, 4, 6}) {
      std::vector<double> v = column(kind, n, gen);
      if (kind == 0 && n > 4) v[n / 2] = v[0] + (v[1] - v[0]) / 3;
      for (std::size_t bins : {1, 2, 3, 50, 101}) {
        std::vector<double> got_edges(bins + 1);
        std::vector<std::int64_t> got(bins);
        uniform_histogram(v.data(), n, bins, got_edges.data(), got.data());
        const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
        double first = *lo, last = *hi;
        // With a single distinct value the step would be 0 and all edges equal, so the range is
        // widened to 1 around it.
        if (first == last) first -= 0.5, last += 0.5;
        const double step = (last - first) / static_cast<double>(bins);
        // Each edge is computed from its index. Adding the step repeatedly would gather rounding
        // errors and give other bits.
        for (std::size_t i = 0; i < bins; ++i) CHECK(got_edges[i] == static_cast<double>(i) * step + first);
        // The last edge must be the maximum itself, since bins * step + first may round to
        // slightly less or more.
        CHECK(got_edges[bins] == last);
        CHECK(got == searched_counts(v, got_edges));
      }
    }
  }
}

// Lengths 1 to 9 cover columns shorter than, equal to and just past small vector widths, where
// leftover values are easily missed.
TEST("the span of a column is its min and max, and says whether every value is finite") {
  std::mt19937 gen(9);
  for (std::size_t n : {1, 2, 3, 4, 5, 7, 8, 9, 4097}) {
    for (int kind : {0, 1, 3, 4, 5, 6}) {
      const std::vector<double> v = column(kind, n, gen);
      const Span s = value_span(v.data(), n);
      const bool finite = std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
      CHECK(s.finite == finite);
      // The column kind with infinities is checked for the finite flag alone; its ends are not
      // compared.
      if (kind != 5) CHECK(s.lo == *std::min_element(v.begin(), v.end()) && s.hi == *std::max_element(v.begin(), v.end()));
    }
  }
  const double nan = std::nan("");
  const std::vector<double> with_nan = {1, 2, nan, 4, 5};
  // NaN compares false with everything, so a running minimum and maximum can pass over one in the
  // middle. The flag has to report it.
  CHECK(!value_span(with_nan.data(), with_nan.size()).finite);
}

// A tally stores the distinct values with their counts. The overloads that take it must give
// exactly what the column itself gives, so that a caller can use either.
TEST("a tally of whole numbers gives the bin count and the histogram its column gives") {
  std::mt19937 gen(31);
  for (std::size_t n : {1, 2, 3, 7, 8, 9, 4095, 4096, 4097, 30001}) {
    // set sizes, one value, negative whole numbers with zeros of both signs, a wide spread
    for (int kind : {1, 6, 7, 8, 9}) {
      std::vector<double> v = kind == 1 ? column(1, n, gen) : std::vector<double>(n);
      for (std::size_t i = 0; i < n; ++i) {
        if (kind == 6) v[i] = 4.0;
        if (kind == 7) v[i] = gen() % 9 == 0 ? -0.0 : -static_cast<double>(gen() % 6);
        // The values start at one million but span at most 999, so the limit of 1024 has to apply
        // to the range and not to the size of the values.
        if (kind == 8) v[i] = static_cast<double>(gen() % 1000) + 1e6;
        if (kind == 9) v[i] = gen() % 50 == 0 ? 900.0 : static_cast<double>(gen() % 4);
      }
      const Span span = value_span(v.data(), n);
      Tally t;
      CHECK(tally_whole(v.data(), n, span, 1024, t));
      // The counts must add up to the number of rows, so no row is lost or counted twice.
      CHECK(t.n == n && std::accumulate(t.counts.begin(), t.counts.end(), std::int64_t{0}) == static_cast<std::int64_t>(n));
      CHECK(std::is_sorted(t.values.begin(), t.values.end()));
      const double log2_n = std::log2(static_cast<double>(n));
      const std::size_t bins = auto_bin_count(v.data(), n, log2_n);
      // The quartiles read from the counts have to be those selected from the column, or the two
      // bin counts would differ.
      CHECK(auto_bin_count(t, log2_n) == bins);
      // The automatic count is joined by fixed ones, so bins narrower and wider than the spacing
      // of the whole numbers both occur.
      for (std::size_t b : {bins, std::size_t(1), std::size_t(3), std::size_t(50)}) {
        std::vector<double> e1(b + 1), e2(b + 1);
        std::vector<std::int64_t> c1(b), c2(b);
        uniform_histogram(v.data(), n, b, e1.data(), c1.data());
        uniform_histogram(t, b, e2.data(), c2.data());
        CHECK(e1 == e2 && c1 == c2);
      }
    }
  }
}

TEST("no tally where a value is not a whole number, or the range is long") {
  const std::vector<double> half = {0, 1, 2, 1.5, 2};
  Tally t;
  CHECK(!tally_whole(half.data(), half.size(), value_span(half.data(), half.size()), 1024, t));
  std::vector<double> late(10000, 1.0);  // the fraction past the first block
  late[9000] = 0.25;
  CHECK(!tally_whole(late.data(), late.size(), value_span(late.data(), late.size()), 1024, t));
  // These values are exactly 1 apart but not whole, so looking at the distance from the smallest
  // value alone would wrongly accept them.
  const std::vector<double> shifted = {0.5, 1.5, 2.5};
  CHECK(!tally_whole(shifted.data(), 3, value_span(shifted.data(), 3), 1024, t));
  const std::vector<double> wide = {0, 2000};
  CHECK(!tally_whole(wide.data(), 2, value_span(wide.data(), 2), 1024, t));
  // A range equal to the limit is still accepted. The tally keeps the two values that occur and
  // not the empty places between them.
  CHECK(tally_whole(wide.data(), 2, value_span(wide.data(), 2), 2000, t) && t.values == std::vector<double>({0, 2000}));
  const std::vector<double> inf = {0, std::numeric_limits<double>::infinity()};
  CHECK(!tally_whole(inf.data(), 2, value_span(inf.data(), 2), 1024, t));
  const std::vector<double> big = {1e300, 1e300};
  // 1e300 is a whole number and the range here is 0, but the value is far beyond any 64-bit
  // integer, so it has to be refused.
  CHECK(!tally_whole(big.data(), 2, value_span(big.data(), 2), 1024, t));
  CHECK(!tally_whole(nullptr, 0, Span{}, 1024, t));
}

// split_top_rows divides the row numbers into two buffers supplied by the caller, using the tally
// in place of a fresh selection.
TEST("the widest rows of a tally are top_rows', and the rest all the others, ascending") {
  std::mt19937 gen(41);
  for (std::size_t n : {1, 2, 3, 9, 4097, 30000}) {
    for (int kind : {1, 6}) {
      const std::vector<double> v = kind == 1 ? column(1, n, gen) : std::vector<double>(n, 3.0);  // sizes, one size
      Tally t;
      CHECK(tally_whole(v.data(), n, value_span(v.data(), n), 1024, t));
      // k = 0 and k = n leave one of the two parts empty. For small n several of these values
      // coincide, which does no harm.
      for (std::size_t k : {std::size_t(0), std::size_t(1), n / 10, n / 2, n - 1, n}) {
        // The buffers have exactly k and n - k entries, so the two parts must fill them without a
        // gap or an extra row.
        std::vector<std::int64_t> top(k), rest(n - k);
        split_top_rows(v.data(), t, k, top.data(), rest.data());
        // Whole-number columns are full of ties at the cut, so this also fixes which of the equal
        // rows are taken.
        CHECK(top == top_rows(v.data(), n, k));
        // Joined and sorted, the two parts must be the rows 0 to n - 1, each once: n entries, no
        // equal neighbours, and n - 1 as the last.
        std::vector<std::int64_t> all(top);
        all.insert(all.end(), rest.begin(), rest.end());
        std::sort(all.begin(), all.end());
        CHECK(std::is_sorted(rest.begin(), rest.end()) && std::adjacent_find(all.begin(), all.end()) == all.end() &&
              all.size() == n && (n == 0 || all.back() == static_cast<std::int64_t>(n - 1)));
      }
    }
  }
}
