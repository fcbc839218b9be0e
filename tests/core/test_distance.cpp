// Distance kernels against plain reference loops, on the layouts the report
// hands them: strided and column-major matrices, NaN, empty and one-row
// samples, edges a few subnormals apart, sizes around the tile size.
#include "check.hpp"
#include "core/distance.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

using namespace tarsic::core;

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();

std::vector<double> normal(std::size_t n, unsigned seed, double shift = 0.0) {
  std::mt19937_64 g(seed);
  std::normal_distribution<double> d(shift, 1.0);
  std::vector<double> v(n);
  for (auto& x : v) x = d(g);
  return v;
}

// The size rounds down, so callers pass a length that is a multiple of the stride; 7 values with
// stride 3 would give only 2 points. The view borrows the vector's memory, which must outlive it.
SampleView view(const std::vector<double>& v, std::ptrdiff_t stride = 1) {
  return SampleView{v.data(), stride, v.size() / static_cast<std::size_t>(stride)};
}

// Takes copies because it sorts them. The gap between two step functions can change only at a
// sample value, so trying the values of both samples finds the maximum. For {1, 2} against {2},
// the shares at 1 are 0.5 and 0, and at 2 both are 1, so the result is 0.5.
double ks_reference(std::vector<double> a, std::vector<double> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  std::vector<double> all(a);
  all.insert(all.end(), b.begin(), b.end());
  double best = 0.0;
  for (double v : all) {
    // upper_bound counts the values less than or equal to v, so ties at v enter both shares in
    // full before they are compared.
    double fa = double(std::upper_bound(a.begin(), a.end(), v) - a.begin()) / a.size();
    double fb = double(std::upper_bound(b.begin(), b.end(), v) - b.begin()) / b.size();
    best = std::max(best, std::fabs(fa - fb));
  }
  return best;
}

// Needs at least two edges in ascending order. Buckets are closed on the left and open on the
// right, except the last, which is closed at both ends.
std::vector<double> counts_reference(const std::vector<double>& x, const std::vector<double>& e) {
  std::vector<double> c(e.size() - 1, 0.0);
  for (double v : x) {
    // NaN needs its own test: both range comparisons are false for it, and upper_bound would then
    // return the end and count it in the last bucket.
    if (std::isnan(v) || v < e.front() || v > e.back()) continue;
    // k is the index of the first edge above v, so v belongs to bucket k - 1. With edges 0, 1, 2,
    // 3 the value 1.0 gives k = 2 and bucket 1; the value 3.0 gives k = 4, which the next line
    // lowers to 3 for bucket 2.
    std::size_t k = std::upper_bound(e.begin(), e.end(), v) - e.begin();
    if (k == e.size()) k = e.size() - 1;  // the last bucket is closed
    // equal edges: numpy puts the value in the last bucket that starts at it
    c[k - 1] += 1.0;
  }
  return c;
}

}  // namespace

TEST("sort_values puts NaN last and sorts the rest") {
  std::vector<double> v = {3.0, NaN, -1.0, 0.0, -0.0, 2.5, NaN, -7.0};
  sort_values(v);
  CHECK_EQ(v[0], -7.0);
  CHECK_EQ(v[1], -1.0);
  CHECK(std::isnan(v[6]) && std::isnan(v[7]));
  // 0.0 and -0.0 compare equal, so either order of the two passes.
  CHECK(std::is_sorted(v.begin(), v.begin() + 6));
  std::vector<double> empty;
  sort_values(empty);
  CHECK(empty.empty());
}

TEST("drop_nan and copy_present read strided columns") {
  std::vector<double> m = {1, 10, NaN, 20, 3, NaN, 4, 40};  // two interleaved columns
  // The even positions hold 1, NaN, 3, 4; the three numbers stay in their order, which puts 4 at
  // index 2.
  auto first = drop_nan(SampleView{m.data(), 2, 4});
  CHECK_EQ(first.size(), 3u);
  CHECK_EQ(first[2], 4.0);
  // Room for all four rows, since the number of NaN is not known before the copy.
  std::vector<double> out(4);
  CHECK_EQ(copy_present(SampleView{m.data() + 1, 2, 4}, out.data()), 3u);
  CHECK_EQ(out[1], 20.0);
  CHECK_EQ(copy_present(SampleView{m.data(), 2, 0}, out.data()), 0u);
}

TEST("gathered columns equal the columns, row- and column-major, every block") {
  const std::size_t rows = 1030, cols = 7;  // more rows than one tile
  std::vector<double> rm(rows * cols), cm(rows * cols);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < cols; ++c) {
      double v = (r * 31 + c * 7) % 17 == 0 ? NaN : double(r) * 0.5 - double(c);
      rm[r * cols + c] = v;
      cm[c * rows + r] = v;
    }
  for (auto layout : {0, 1}) {
    const double* data = layout == 0 ? rm.data() : cm.data();
    // rs is the step from one row to the next and cs from one column to the next. Swapping their
    // roles lets the same calls read both storage orders.
    std::ptrdiff_t rs = layout == 0 ? cols : 1, cs = layout == 0 ? 1 : rows;
    // Only columns 2 up to cols are gathered, so column c is found at c - 2 in the outputs.
    std::vector<double> all((cols - 2) * rows);
    gather_columns(data, rows, rs, cs, 2, cols, all.data());
    std::vector<double> present((cols - 2) * rows);
    std::vector<std::size_t> counts(cols - 2);
    std::vector<double> lo(cols - 2, INFINITY), hi(cols - 2, -INFINITY);
    // Each column keeps a slot of rows values even where NaN are dropped. Its packed values start
    // at (c - 2) * rows, and counts tells how many of them are filled.
    gather_present_columns(data, rows, rs, cs, 2, cols, present.data(), rows, counts.data(), lo.data(),
                           hi.data());
    for (std::size_t c = 2; c < cols; ++c) {
      std::size_t k = 0;
      double mn = INFINITY, mx = -INFINITY;
      for (std::size_t r = 0; r < rows; ++r) {
        double v = rm[r * cols + c];
        CHECK_SAME(all[(c - 2) * rows + r], v);
        if (std::isnan(v)) continue;
        CHECK_EQ(present[(c - 2) * rows + k], v);
        // k moves only past values that are present, so it serves both as the packed position and
        // as the expected count.
        ++k;
        mn = std::min(mn, v);
        mx = std::max(mx, v);
      }
      CHECK_EQ(counts[c - 2], k);
      CHECK_EQ(lo[c - 2], mn);
      CHECK_EQ(hi[c - 2], mx);
    }
  }
}

TEST("infinite values counted per column, NaN left out, row- and column-major, empty and one row") {
  for (std::size_t rows : {std::size_t{0}, std::size_t{1}, std::size_t{255}, std::size_t{257}, std::size_t{1030}}) {
    const std::size_t cols = 5;
    std::vector<double> rm(rows * cols), cm(rows * cols);
    std::vector<std::size_t> want(cols, 0);
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t c = 0; c < cols; ++c) {
        // Spreads the kinds over rows and columns: remainder 0 gives infinity, 1 minus infinity, 2
        // NaN, and the rest a finite number. Only the first two add to want.
        const std::size_t h = (r * 13 + c * 5) % 11;
        double v = h == 0 ? INFINITY : h == 1 ? -INFINITY : h == 2 ? NaN : double(r) - double(c);
        want[c] += h < 2;
        rm[r * cols + c] = v;
        cm[c * rows + r] = v;
      }
    CHECK(count_infinite_columns(rm.data(), rows, cols, 1, cols) == want);
    CHECK(count_infinite_columns(cm.data(), rows, 1, static_cast<std::ptrdiff_t>(rows), cols) == want);
    // a strided view: every other row
    if (rows >= 2) {
      std::vector<std::size_t> half(cols, 0);
      for (std::size_t r = 0; r < rows; r += 2)
        for (std::size_t c = 0; c < cols; ++c) half[c] += std::isinf(rm[r * cols + c]);
      // Doubling the row step skips every second row, and the row count rounds up: 257 rows give
      // 129, from row 0 to row 256.
      CHECK(count_infinite_columns(rm.data(), (rows + 1) / 2, 2 * cols, 1, cols) == half);
    }
  }
}

TEST("pooled columns hold x then y, with several workers") {
  const std::size_t xr = 333, yr = 517, cols = 3;
  std::vector<double> x(xr * cols), y(yr * cols);
  // x counts upwards from zero and y downwards, so a value from the wrong sample or the wrong
  // position shows at once.
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = double(i);
  for (std::size_t i = 0; i < y.size(); ++i) y[i] = -double(i);
  for (std::size_t workers : {1u, 4u}) {
    std::vector<std::vector<double>> outs(cols, std::vector<double>(xr + yr));
    std::vector<double*> ptrs;
    for (auto& o : outs) ptrs.push_back(o.data());
    // x is passed row-major (steps cols and 1) and y column-major (steps 1 and yr), so the two
    // layouts are mixed in one call. Each output needs room for xr + yr = 850 values.
    gather_pooled_columns(x.data(), xr, cols, 1, y.data(), yr, 1, yr, 0, cols, ptrs.data(), workers);
    for (std::size_t c = 0; c < cols; ++c) {
      CHECK_EQ(outs[c][0], x[c]);
      CHECK_EQ(outs[c][xr - 1], x[(xr - 1) * cols + c]);
      CHECK_EQ(outs[c][xr], y[c * yr]);
      CHECK_EQ(outs[c][xr + yr - 1], y[c * yr + yr - 1]);
    }
  }
}

TEST("bucket counts agree with a histogram, last bucket closed, NaN and outsiders uncounted") {
  std::vector<double> edges = {0.0, 1.0, 2.0, 3.0};
  std::vector<double> x = {0.0, 0.5, 1.0, 2.999, 3.0, -0.1, 3.1, NaN};
  auto c = bucket_counts(view(x), edges);
  CHECK_EQ(c.size(), 3u);
  // 0.0 and 0.5 fall in the first bucket, 1.0 opens the second, and 2.999 shares the third with
  // 3.0, the closed top edge. The other three values are not counted.
  CHECK_EQ(c[0], 2.0);
  CHECK_EQ(c[1], 1.0);
  CHECK_EQ(c[2], 2.0);
  auto e = counts_reference(x, edges);
  for (std::size_t k = 0; k < 3; ++k) CHECK_EQ(c[k], e[k]);
  // An empty sample still yields a count for the bucket, and it is zero.
  CHECK_EQ(bucket_counts(SampleView{x.data(), 1, 0}, edges)[0], 0.0);
}

TEST("bucket counts agree with a histogram for every bucket number, layout and size around the tile") {
  // a few edges are tallied one sweep each, more are ranked: both sides of the switch
  for (long buckets : {1L, 2L, 3L, 4L, 5L, 10L, 31L, 32L, 33L, 40L}) {
    for (std::size_t n : {0u, 1u, 3u, 255u, 256u, 257u, 1031u}) {
      for (std::ptrdiff_t stride : {1, 3}) {
        // n * stride values are drawn so that the view has exactly n points for either stride.
        auto base = normal(n * stride, static_cast<unsigned>(n + buckets));
        for (std::size_t i = 0; i < base.size(); i += 7) base[i] = NaN;
        for (std::size_t i = 3; i < base.size(); i += 11) base[i] = 5.0;  // outside the edges
        std::vector<double> edges(static_cast<std::size_t>(buckets) + 1);
        // Even edges from -2 to 2. The normal values beyond them, like the 5.0 set above, must
        // stay uncounted.
        for (std::size_t k = 0; k < edges.size(); ++k) edges[k] = -2.0 + 4.0 * double(k) / double(buckets);
        const SampleView x = view(base, stride);
        std::vector<double> values(x.size);
        // Copies the strided points into a contiguous vector, because the reference loop knows no
        // stride.
        for (std::size_t i = 0; i < x.size; ++i) values[i] = x[i];
        auto c = bucket_counts(x, edges);
        auto e = counts_reference(values, edges);
        CHECK_EQ(c.size(), e.size());
        for (std::size_t k = 0; k < c.size() && k < e.size(); ++k) CHECK_EQ(c[k], e[k]);
      }
    }
  }
  // equal edges (a constant expected sample): every value at them in the last bucket
  std::vector<double> same(11, 1.5), x = {1.5, 1.5, 1.0, 2.0, NaN};
  auto c = bucket_counts(view(x), same);
  for (std::size_t k = 0; k + 1 < c.size(); ++k) CHECK_EQ(c[k], 0.0);
  CHECK_EQ(c.back(), 2.0);
}

TEST("bucket counts survive edges a few subnormals apart") {
  double tiny = std::numeric_limits<double>::denorm_min();
  // The first three buckets are one subnormal wide, and the inverse of such a width overflows to
  // infinity, so a bucket number cannot be had by scaling with it.
  std::vector<double> edges = {0.0, tiny, 2 * tiny, 3 * tiny, 1.0};
  std::vector<double> x = {0.0, tiny, 2 * tiny, 3 * tiny, 0.5, 1.0, 2.5 * tiny};
  auto c = bucket_counts(view(x), edges);
  double total = 0;
  for (double v : c) total += v;
  // Every value lies within the closed range from 0 to 1, so each must be counted exactly once,
  // whichever bucket it falls in.
  CHECK_EQ(total, 7.0);
  CHECK_EQ(c.size(), 4u);
}

TEST("stability index: identical samples score 0, shifted ones more, by every bucketing") {
  auto a = normal(2000, 1), b = normal(1500, 2, 0.5);
  for (auto how : {Bucketing::Uniform, Bucketing::Quantile, Bucketing::PercentPoints}) {
    CHECK_NEAR(psi_index(view(a), view(a), how, 10), 0.0, 1e-12);
    // Percentage buckets do not suit normal values around zero, so shifted samples for that
    // bucketing are built separately below.
    if (how != Bucketing::PercentPoints) CHECK(psi_index(view(a), view(b), how, 10) > 0.05);
  }
  // the percent points bucket values that are already percentages
  std::vector<double> pa(500), pb(500);
  // 37 shares no factor with 100 or 60, so pa runs evenly over 0 to 99, five times each, while pb
  // stops at 59 and leaves the upper buckets empty.
  for (std::size_t i = 0; i < 500; ++i) pa[i] = (i * 37) % 100, pb[i] = (i * 37) % 60;
  CHECK(psi_index(view(pa), view(pb), Bucketing::PercentPoints, 10) > 0.05);
}

TEST("uniform buckets hold the expected maximum even where the computed top edge rounds below it") {
  // 100 / (100 / (hi - lo)) + lo rounds to just below hi for this range
  const double lo = -0.1321048632913019, hi = 0.1257302210933933;
  // Confirms that the plain arithmetic really rounds below hi for these numbers; otherwise the
  // checks that follow would not reach the case they are for.
  CHECK(100.0 / (100.0 / (hi - lo)) + lo < hi);
  // The maximum occurs twice. If the top edge fell just below it, both values would count as
  // outside and the total would be 5 instead of 7.
  std::vector<double> e = {lo, -0.05, 0.0, 0.05, 0.09, hi, hi};
  auto edges = psi_edges(view(e), Bucketing::Uniform, 10);
  CHECK_EQ(edges.back(), hi);
  auto c = bucket_counts(view(e), edges);
  double total = 0;
  for (double v : c) total += v;
  CHECK_EQ(total, 7.0);
  CHECK_EQ(c.back(), 2.0);
  // the matrix path (column-major and row-major) keeps it too
  std::vector<double> m = e, a = {0.0, 0.0, hi, hi, hi, hi, hi};
  const double one = psi_index(view(e), view(a), Bucketing::Uniform, 10);
  auto cols = psi_columns(Matrix{m.data(), e.size(), 1, 1}, Matrix{a.data(), a.size(), 1, 1}, 0, 1,
                          Bucketing::Uniform, 10);
  CHECK_NEAR(cols[0], one, 1e-12);
}

TEST("stability index of the matrix path equals the gathered one") {
  const std::size_t rows = 700, cols = 5;
  std::vector<double> e(rows * cols), a(rows * cols);
  std::mt19937_64 g(5);
  std::normal_distribution<double> d;
  for (std::size_t i = 0; i < e.size(); ++i) {
    // NaN fall at different positions in e and a, so the two samples of a column have different
    // numbers of present values.
    e[i] = (i % 13 == 0) ? NaN : d(g);
    a[i] = (i % 11 == 0) ? NaN : d(g) + 0.3;
  }
  // bucket numbers on both sides of the per-edge tally; row- and column-major
  for (auto how : {Bucketing::Uniform, Bucketing::PercentPoints})
    for (long buckets : {1L, 3L, 10L, 32L, 50L})
      for (std::ptrdiff_t row_step : {std::ptrdiff_t(cols), std::ptrdiff_t(1)}) {
        const std::ptrdiff_t col_step = row_step == 1 ? std::ptrdiff_t(rows) : 1;
        auto m = psi_columns(Matrix{e.data(), rows, row_step, col_step}, Matrix{a.data(), rows, row_step, col_step},
                             0, cols, how, buckets);
        for (std::size_t c = 0; c < cols; ++c) {
          // The same column as a strided view: it starts c column steps into the matrix and
          // advances by the row step, which covers both storage orders.
          double one = psi_index(SampleView{e.data() + c * col_step, row_step, rows},
                                 SampleView{a.data() + c * col_step, row_step, rows}, how, buckets, true);
          CHECK_NEAR(m[c], one, 1e-12);
        }
      }
}

TEST("Kolmogorov-Smirnov statistic: sorted and unsorted paths agree with the definition") {
  for (std::size_t n : {1u, 2u, 7u, 64u, 1000u}) {
    // Unequal sizes make the two step functions rise by different amounts, so equal weights for
    // both samples would give a wrong result.
    auto a = normal(n, 11), b = normal(n + 3, 12, 0.2);
    for (std::size_t i = 0; i < b.size(); i += 5) b[i] = std::round(b[i]);  // ties
    double ref = ks_reference(a, b);
    // The unsorted path takes the smallest and largest value of both samples together, so lo and
    // hi run over a and b.
    double lo = INFINITY, hi = -INFINITY;
    for (double v : a) lo = std::min(lo, v), hi = std::max(hi, v);
    for (double v : b) lo = std::min(lo, v), hi = std::max(hi, v);
    CHECK_NEAR(ks_statistic_unsorted(a.data(), a.size(), b.data(), b.size(), lo, hi), ref, 1e-15);
    std::vector<double> sa(a), sb(b);
    Sorted A = sorted_with_sentinel(sa), B = sorted_with_sentinel(sb);
    CHECK_NEAR(ks_statistic(A, B), ref, 1e-15);
  }
  std::vector<double> same = {2.0, 2.0, 2.0};
  // Here lo equals hi, a range of zero width, and the statistic must still come out as 0, not NaN.
  CHECK_EQ(ks_statistic_unsorted(same.data(), 3, same.data(), 3, 2.0, 2.0), 0.0);
}

TEST("Wasserstein distance of standardised samples against the quantile integral") {
  std::vector<double> a = {0.0, 1.0, 3.0}, b = {5.0, 6.0, 8.0};
  std::vector<double> sa(a), sb(b);
  Sorted A = sorted_with_sentinel(sa), B = sorted_with_sentinel(sb);
  Scaling s = pooled_scaling(A, B);
  // equal sizes: the mean of |a_i - b_i| of the sorted samples, over the scale
  CHECK_NEAR(wasserstein_sorted(A, B, s), 5.0 / s.scale, 1e-12);
  std::vector<double> c1 = {4.0}, c2 = {4.0};
  Sorted C1 = sorted_with_sentinel(c1), C2 = sorted_with_sentinel(c2);
  Scaling flat = pooled_scaling(C1, C2);
  // Two equal constants have no spread. A scale of 1 keeps the division defined, and the distance
  // is then exactly 0.
  CHECK_EQ(flat.scale, 1.0);
  CHECK_EQ(wasserstein_sorted(C1, C2, flat), 0.0);
}

TEST("energy distance against the pairwise definition, zero for one sample against itself") {
  // Points are stored row by row with two coordinates each: x holds (0, 0), (1, 0) and (0, 2), y
  // holds (3, 1) and (2, 2).
  std::vector<double> x = {0, 0, 1, 0, 0, 2}, y = {3, 1, 2, 2};
  auto dist = [](const double* p, const double* q) { return std::hypot(p[0] - q[0], p[1] - q[1]); };
  double xy = 0, xx = 0, yy = 0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 2; ++j) xy += dist(&x[2 * i], &y[2 * j]);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) xx += dist(&x[2 * i], &x[2 * j]);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) yy += dist(&y[2 * i], &y[2 * j]);
  // Twice the mean distance between the samples, less the mean distance within each. The means run
  // over all ordered pairs, a point with itself included, hence the divisors 3 * 2, 3 * 3 and 2 *
  // 2. With one sample on both sides the terms cancel.
  double ref = 2 * xy / 6 - xx / 9 - yy / 4;
  CHECK_NEAR(energy_distance(x.data(), 3, y.data(), 2, 2), ref, 1e-12);
  CHECK_NEAR(energy_distance(x.data(), 3, x.data(), 3, 2), 0.0, 1e-12);
}

TEST("empirical distribution: distinct values, running shares, NaN collapsed last") {
  Ecdf e = ecdf(std::vector<double>{2.0, 1.0, 2.0, NaN, NaN});
  CHECK_EQ(e.x.size(), 3u);
  CHECK_EQ(e.x[0], 1.0);
  // NaN count towards the total of five: 1.0 reaches 1/5, the two values 2.0 reach 3/5, and both
  // NaN together complete the curve at 5/5.
  CHECK_NEAR(e.y[0], 0.2, 1e-15);
  CHECK_NEAR(e.y[1], 0.6, 1e-15);
  CHECK(std::isnan(e.x[2]));
  CHECK_NEAR(e.y[2], 1.0, 1e-15);
  auto r = running_shares({1.0, 0.0, 3.0});
  CHECK_NEAR(r[2], 1.0, 1e-15);
  // The counts 1, 0, 3 add up to 4, so the first share is 1/4, and the zero count leaves the
  // second there too.
  CHECK_NEAR(r[0], 0.25, 1e-15);
}

TEST("empirical distribution of sorted values: the same curve as sorting first") {
  CHECK(ecdf_sorted(nullptr, 0).x.empty() && ecdf_sorted(nullptr, 0).y.empty());
  const double one = -3.5;
  Ecdf single = ecdf_sorted(&one, 1);
  CHECK(single.x.size() == 1 && single.x[0] == -3.5 && single.y[0] == 1.0);
  // runs of ties across a vector width, NaN last
  std::vector<double> v;
  // The values -2 to 2 come in turn; since 37 = 7 * 5 + 2, the first two occur 8 times and the
  // others 7 times.
  for (int i = 0; i < 37; ++i) v.push_back(static_cast<double>(i % 5) - 2.0);
  v.push_back(NaN);
  v.push_back(NaN);
  std::vector<double> sorted = v;
  // The sort stops before the two NaN at the end, since std::sort needs a consistent order and NaN
  // breaks it.
  std::sort(sorted.begin(), sorted.end() - 2);
  const Ecdf a = ecdf(v), b = ecdf_sorted(sorted.data(), sorted.size());
  CHECK_EQ(b.x.size(), 6u);
  CHECK(std::isnan(b.x.back()));
  // The last x is left out because NaN is not equal to itself; it has its own check above.
  for (std::size_t i = 0; i + 1 < b.x.size(); ++i) CHECK_EQ(a.x[i], b.x[i]);
  for (std::size_t i = 0; i < b.y.size(); ++i) CHECK_EQ(a.y[i], b.y[i]);
  // the shares are the running counts over the total, to the last bit
  const std::vector<double> shares = running_shares({8.0, 8.0, 7.0, 7.0, 7.0, 2.0});
  for (std::size_t i = 0; i < b.y.size(); ++i) CHECK_EQ(b.y[i], shares[i]);
}

TEST("ranking: descending, NaN last, ties in order") {
  auto r = rank_descending({1.0, NaN, 3.0, 1.0, 5.0});
  // 5.0 at index 4 comes first, then 3.0 at index 2. The two values 1.0 keep their input order, 0
  // before 3, and the NaN at index 1 ends the list.
  std::vector<std::size_t> want = {4, 2, 0, 3, 1};
  CHECK(r == want);
  CHECK(rank_descending({}).empty());
}
