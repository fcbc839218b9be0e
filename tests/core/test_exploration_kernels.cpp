// Edge layouts of the exploration kernels: empty and one-row columns,
// strided (row-major) and contiguous layouts, NaN and infinities, sizes
// around the vector width and the parallel tile, each against a plain
// reference computed here.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "check.hpp"
#include "core/association.hpp"
#include "core/column_stats.hpp"
#include "core/density.hpp"
#include "core/errors.hpp"

namespace {
// Relative closeness with NaN equal to NaN, as these kernels promise.
bool close_to(double a, double b, double rel = 1e-12, double abs = 1e-14) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  // The relative part scales with b, the expected value, and the absolute part takes over near 0.
  // Two equal infinities do not pass, because their difference is NaN.
  return std::fabs(a - b) <= abs + rel * std::fabs(b);
}
}  // namespace
#define CHECK_CLOSE(a, b) CHECK(close_to((a), (b)))

using namespace tarsic::core;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
const std::size_t kSizes[] = {0, 1, 2, 3, 7, 8, 9, 63, 64, 65, 1000, 16383, 16385, 70001};

// With ties, doubled draws are rounded to whole numbers, so 0.6 and 0.7 both become 1; small
// negative draws become -0.0. The same seed repeats the same values, which lets tests rebuild a
// column.
std::vector<double> random_values(std::size_t n, unsigned seed, bool ties = false) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> d;
  std::vector<double> v(n);
  for (double& x : v) x = ties ? std::round(d(rng) * 2) : d(rng);
  return v;
}

// numpy's linear quantile, from a full sort
double ref_quantile(std::vector<double> v, double q) {
  // The input must hold at least one value, since size() - 1 would wrap on an empty vector, and no
  // NaN, which would break the sort order.
  std::sort(v.begin(), v.end());
  // For four values and q = 0.25 the position is 0.75, so the result lies three quarters of the
  // way from the first value to the second.
  const double pos = q * static_cast<double>(v.size() - 1);
  const std::size_t lo = static_cast<std::size_t>(std::floor(pos));
  // The clamp keeps the upper neighbour inside the vector at q = 1 or with a single value.
  const std::size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
}

// a row-major matrix of 3 columns: column 1 is the one read, with stride 3
std::vector<double> strided(const std::vector<double>& column) {
  // The two other columns hold -99, so a kernel that uses a wrong stride or offset gives visibly
  // different results.
  std::vector<double> m(column.size() * 3, -99.0);
  for (std::size_t i = 0; i < column.size(); ++i) m[i * 3 + 1] = column[i];
  return m;
}

// Classifies each pair of rows once. For x = {1, 2, 2} and y = {1, 2, 3} two pairs agree and one
// is tied in x alone, giving 2 / sqrt(3 * 2), about 0.816.
double ref_kendall(const std::vector<double>& x, const std::vector<double>& y) {
  double con = 0, dis = 0, tx = 0, ty = 0;
  for (std::size_t i = 0; i < x.size(); ++i)
    for (std::size_t j = i + 1; j < x.size(); ++j) {
      // The sign tells whether both columns order the pair alike. Zero means a tie in at least one
      // of them, and pairs tied in both add to no counter.
      const double a = (x[i] - x[j]) * (y[i] - y[j]);
      if (a > 0) ++con;
      else if (a < 0) ++dis;
      else if (x[i] == x[j] && y[i] != y[j]) ++tx;
      else if (y[i] == y[j] && x[i] != x[j]) ++ty;
    }
  return (con - dis) / std::sqrt((con + dis + tx) * (con + dis + ty));
}

}  // namespace

TEST("numeric summary matches a sorting reference in every layout") {
  for (std::size_t n : kSizes) {
    // Even sizes get tied values, and so does the largest size, which is odd, so that both many
    // and few distinct values are covered.
    std::vector<double> v = random_values(n, 1 + static_cast<unsigned>(n), n % 2 == 0 || n > 65536);
    // Above four rows the three positions differ; with n = 3, for instance, 1 and n / 2 would be
    // the same row.
    if (n > 4) {
      v[1] = kNaN;
      v[n / 2] = kInf;
      v[n - 1] = -kInf;
    }
    std::vector<double> finite;
    std::set<double> distinct;
    std::size_t nan = 0, inf = 0;
    for (double x : v) {
      if (std::isnan(x)) { ++nan; continue; }
      // Infinities are inserted before they are sorted out below, so they count as distinct values
      // although they enter none of the moments or quantiles.
      distinct.insert(x == 0.0 ? 0.0 : x);
      if (std::isinf(x)) { ++inf; continue; }
      finite.push_back(x);
    }
    const std::vector<double> m = strided(v);
    for (const Strided& s : {Strided{v.data(), 1, n}, Strided{m.data() + 1, 3, n}}) {
      const NumericSummary r = summarize_numeric(s);
      CHECK(r.missing == nan && r.inf == inf && r.finite == finite.size() && r.unique == distinct.size());
      // Without a finite value the statistics are NaN, and the reference quantiles and extremes
      // below could not be computed from an empty vector.
      if (finite.empty()) {
        CHECK(std::isnan(r.mean) && std::isnan(r.median) && std::isnan(r.max));
        continue;
      }
      double sum = 0;
      for (double x : finite) sum += x;
      CHECK_CLOSE(r.mean, sum / static_cast<double>(finite.size()));
      CHECK_CLOSE(r.q25, ref_quantile(finite, 0.25));
      CHECK_CLOSE(r.median, ref_quantile(finite, 0.5));
      CHECK_CLOSE(r.q75, ref_quantile(finite, 0.75));
      // The extremes are values of the column itself, so they are compared exactly, while the mean
      // and quantiles involve rounding.
      CHECK(r.min == *std::min_element(finite.begin(), finite.end()));
      CHECK(r.max == *std::max_element(finite.begin(), finite.end()));
      // A single finite value has no sample deviation.
      CHECK(finite.size() > 1 || std::isnan(r.std));
    }
  }
}

TEST("category counts order by count then first code") {
  // Codes 2, 0 and 1 occur twice each and 3 once. Among equal counts the smaller code comes first,
  // even though 2 is the first to appear; both -1 rows count as missing.
  const std::int64_t codes[] = {2, 0, 1, -1, 1, 2, 3, 0, -1};
  const CategoryCounts c = count_categories(codes, 9, 5);
  CHECK(c.missing == 2);
  CHECK((c.order == std::vector<std::int64_t>{0, 1, 2, 3}));  // code 4 never occurs
  // The counts are indexed by code, not by position in the order, so the unused code 4 keeps a 0
  // there.
  CHECK(c.counts[0] == 2 && c.counts[3] == 1 && c.counts[4] == 0);
  const CategoryCounts empty = count_categories(nullptr, 0, 0);
  CHECK(empty.order.empty() && empty.missing == 0);
}

TEST("duplicated rows across the tile size") {
  for (std::size_t n : kSizes) {
    std::vector<double> a(n), b(n);
    std::vector<std::int64_t> c(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Eight possible values here and eleven in c allow at most 88 different rows, so the larger
      // sizes are mostly duplicates. The zeros in b differ in sign alone and must not separate any
      // rows.
      a[i] = i % 5 == 0 ? kNaN : static_cast<double>(i % 7);
      b[i] = (i % 3 == 0) ? -0.0 : 0.0;
      c[i] = static_cast<std::int64_t>(i % 11);
    }
    std::set<std::tuple<double, double, std::int64_t>> seen;
    std::size_t expected = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // NaN equal to NaN and -0.0 to 0.0, as pandas' duplicated
      const double key_a = std::isnan(a[i]) ? -1e300 : a[i];
      expected += !seen.insert({key_a, 0.0, c[i]}).second;
    }
    const std::vector<double> m = strided(a);
    // A key column holds either numbers or codes, with the other pointer null, followed by its
    // stride. One column of each kind is mixed with a strided one.
    const std::vector<KeyColumn> cols = {{m.data() + 1, nullptr, 3}, {b.data(), nullptr, 1}, {nullptr, c.data(), 1}};
    for (std::size_t workers : {std::size_t{1}, std::size_t{4}}) CHECK(count_duplicated_rows(cols, n, workers) == expected);
  }
  // Without key columns all five rows are equal, and the first of them is not counted as a
  // duplicate.
  CHECK(count_duplicated_rows({}, 5, 1) == 4);
}

TEST("kendall and spearman against quadratic references") {
  for (std::size_t n : {3, 7, 8, 9, 64, 65, 300}) {
    const std::vector<double> x = random_values(n, 3, true), y = random_values(n, 4, true);
    std::vector<double> z(n);
    // Mixing x into z makes the two columns related while ties remain.
    for (std::size_t i = 0; i < n; ++i) z[i] = x[i] + 0.5 * y[i];
    CHECK_CLOSE(kendall_tau_b(x.data(), z.data(), n), ref_kendall(x, z));
    const std::vector<double> rx = average_ranks(x.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
      double below = 0, equal = 0;
      for (std::size_t j = 0; j < n; ++j) below += x[j] < x[i], equal += x[j] == x[i];
      // Tied values share the mean of their positions, and equal includes the row itself: in {1,
      // 2, 2} each 2 gets 1 + (2 + 1) / 2 = 2.5.
      CHECK_CLOSE(rx[i], below + (equal + 1) / 2);
    }
  }
}

TEST("pearson does not depend on the scale of either column") {
  // products of deviations once underflowed (1e-200) or overflowed (1e160) to 1.0 or nan
  const std::size_t n = 37;
  std::vector<double> x(n), y(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = std::sin(0.7 * static_cast<double>(i)) + 0.01 * static_cast<double>(i);
    y[i] = x[i] * x[i] + std::cos(1.3 * static_cast<double>(i));
  }
  const double plain = pearson(x.data(), y.data(), n);
  // The reference must be well away from 0 and 1, or a result that has collapsed to an extreme
  // could pass for correct.
  CHECK(plain > 0.05 && plain < 0.99);
  for (double scale : {1e-200, 1e-300, 1e160, 1e300}) {
    std::vector<double> sx(n), sy(n);
    // The second column is scaled the opposite way: for 1e-300 it grows to about 1e292, for 1e300
    // it shrinks to about 1e-308. Both ends of the range are thus tried in either argument.
    for (std::size_t i = 0; i < n; ++i) sx[i] = x[i] * scale, sy[i] = y[i] / scale * 1e-8;
    CHECK_NEAR(pearson(sx.data(), y.data(), n), plain, 1e-12);
    CHECK_NEAR(pearson(x.data(), sy.data(), n), plain, 1e-12);
    CHECK_NEAR(pearson(sx.data(), sx.data(), n), 1.0, 1e-12);
  }
  // a large offset on a small spread
  std::vector<double> shifted(n);
  // Adding 1e6 rounds away some low digits of x before the kernel sees them, hence the wider
  // tolerance below.
  for (std::size_t i = 0; i < n; ++i) shifted[i] = 1e6 + x[i];
  CHECK_NEAR(pearson(shifted.data(), y.data(), n), plain, 1e-9);
}

TEST("correlation ratio does not depend on the scale of the numeric column") {
  // squared deviations once vanished (1e-200: nan) or overflowed (1e160: 1.0)
  const std::size_t n = 41;
  std::vector<double> y(n);
  std::vector<std::int64_t> g(n);
  for (std::size_t i = 0; i < n; ++i) {
    g[i] = static_cast<std::int64_t>(i % 3);
    // The shift between groups is small next to the sine, which keeps the ratio strictly between
    // its extremes.
    y[i] = std::sin(0.9 * static_cast<double>(i)) + 0.2 * static_cast<double>(g[i]);
  }
  const double plain = correlation_ratio(g.data(), y.data(), n);
  CHECK(plain > 0.01 && plain < 0.99);
  for (double scale : {1e-200, 1e-300, 1e160, 1e300}) {
    std::vector<double> sy(n);
    // Only the numeric column is scaled; the codes just name groups.
    for (std::size_t i = 0; i < n; ++i) sy[i] = y[i] * scale;
    CHECK_NEAR(correlation_ratio(g.data(), sy.data(), n), plain, 1e-12);
  }
}

TEST("measures give nan on constant or short columns") {
  const double c[] = {1, 1, 1, 1}, x[] = {1, 2, 3, 4};
  CHECK(std::isnan(pearson(c, x, 4)) && std::isnan(kendall_tau_b(x, c, 4)) && std::isnan(xi_symmetric(x, c, 4)));
  // Two points would lie on a line trivially, so fewer than three rows give NaN rather than 1.
  CHECK(std::isnan(pearson(x, x, 2)));
  CHECK_CLOSE(pearson(x, x, 4), 1.0);
  // A single category carries no information to explain or be explained, so both measures are
  // undefined for it.
  const std::int64_t one[] = {0, 0, 0, 0}, two[] = {0, 1, 0, 1};
  CHECK(std::isnan(theil_u_symmetric(one, two, 4)) && std::isnan(correlation_ratio(one, x, 4)));
  CHECK_CLOSE(theil_u_symmetric(two, two, 4), 1.0);
  CHECK_THROWS(parse_numeric_method("cosine"), ValueError);
}

TEST("matrix mixes types and missing rows and threads agree") {
  const std::size_t n = 500;
  std::vector<double> a = random_values(n, 8), b = random_values(n, 9);
  // This runs before the NaN is placed in a, so b stays complete and just the pairs with a lose
  // that row.
  for (std::size_t i = 0; i < n; ++i) b[i] += a[i];
  a[3] = kNaN;
  std::vector<std::int64_t> g(n);
  // The code follows the sign of a, which is why the numeric and coded columns are expected to be
  // related. Every 17th row is missing.
  for (std::size_t i = 0; i < n; ++i) g[i] = i % 17 == 0 ? -1 : static_cast<std::int64_t>(a[i] > 0);
  const std::vector<double> m = strided(b);
  const std::vector<AssocColumn> cols = {{a.data(), 1, nullptr}, {m.data() + 1, 3, nullptr}, {nullptr, 1, g.data()}};
  for (NumericMethod method : {NumericMethod::Pearson, NumericMethod::Spearman, NumericMethod::Kendall, NumericMethod::Xi}) {
    const std::vector<double> one = association_matrix(cols, n, method, 1), many = association_matrix(cols, n, method, 4);
    // Vectors that contain NaN are not equal to themselves, so the fallback compares entry by
    // entry with NaN matching NaN.
    CHECK(one == many || std::equal(one.begin(), one.end(), many.begin(), [](double p, double q) { return p == q || (std::isnan(p) && std::isnan(q)); }));
    // The 3 x 3 result is stored row by row: 0 and 4 are on the diagonal, 1 and 3 mirror each
    // other, and so do 2 and 6.
    CHECK(one[0] == 1.0 && one[4] == 1.0 && one[1] == one[3] && one[2] == one[6]);
    CHECK(one[1] > 0.2 && one[2] > 0.5 && one[5] > 0.3);
  }
  const std::vector<double> empty = association_matrix({}, 0, NumericMethod::Pearson, 2);
  CHECK(empty.empty());
}

TEST("histogram follows numpys edges and rules") {
  const double v[] = {0.0, 0.1, 0.2, 0.3, 1.0, kNaN, kInf};
  const Histogram h = histogram(v, 7, 10);
  CHECK(h.edges.size() == 11 && h.edges.front() == 0.0 && h.edges.back() == 1.0);
  std::size_t total = 0;
  for (std::size_t c : h.counts) total += c;
  // Of the seven values NaN and infinity are left out, both from the counts and from the range
  // that sets the edges.
  CHECK(total == 5 && h.counts[9] == 1);  // the right edge is in the last bin
  // numpy.histogram([0, .1, .2, .3, 1], bins=10): 0.3 lies below its edge 0.30000000000000004
  CHECK((h.counts == std::vector<std::size_t>{1, 1, 2, 0, 0, 0, 0, 0, 0, 1}));
  const double same[] = {2.0, 2.0};
  // Equal values span no width, so the range is widened by 0.5 on each side: 2 gives 1.5 to 2.5.
  const Histogram s = histogram(same, 2, 4);
  CHECK(s.edges.front() == 1.5 && s.edges.back() == 2.5);
  // With no values the edges fall back to 0 and 1 and the counts are 0.
  const Histogram none = histogram(nullptr, 0, 3);
  CHECK(none.edges.front() == 0.0 && none.edges.back() == 1.0 && none.counts[0] == 0);
  CHECK_THROWS(histogram(v, 7, 0), ValueError);
}

TEST("density integrates to one and threads agree") {
  for (std::size_t n : {1, 2, 9, 1000}) {
    const std::vector<double> x = random_values(n, 11);
    double bw = scott_bandwidth(x.data(), n);
    // One value has no spread to derive a bandwidth from, and gaussian_density rejects 0. The
    // negated test also catches NaN.
    if (!(bw > 0)) bw = 0.1;
    std::vector<double> grid;
    // 2001 points from -12 to 12 are 0.012 apart, far enough out for normal draws that the tails
    // cut off are negligible. The sum below multiplies each height by that step.
    for (int k = 0; k < 2001; ++k) grid.push_back(-12 + 24 * k / 2000.0);
    const std::vector<double> one = gaussian_density(x.data(), n, grid, bw, 1), many = gaussian_density(x.data(), n, grid, bw, 4);
    CHECK(one == many);
    double area = 0;
    for (double d : one) area += d * 24 / 2000.0;
    CHECK(std::fabs(area - 1.0) < 1e-6);
  }
  CHECK(scott_bandwidth(nullptr, 0) == 0.0);
  // A bandwidth of 0 is refused even when there is no data.
  CHECK_THROWS(gaussian_density(nullptr, 0, {0.0}, 0.0, 1), ValueError);
}


namespace {

// Two NaNs match whatever their payload, and 0.0 matches -0.0; any other difference, even in the
// last place, fails.
bool same_bits(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// n rows of k columns, row-major, with ties, a constant column, signed zeros
// and infinities, and NaN in the last column when `gaps`
std::vector<double> layout_table(std::size_t n, std::size_t k, bool gaps) {
  std::vector<double> m(std::max<std::size_t>(n * k, 1));  // never empty: columns point into it
  for (std::size_t j = 0; j < k; ++j) {
    const std::vector<double> v = random_values(n, 40 + static_cast<unsigned>(j), j % 2 == 1);
    // Columns after the first add 0.3 times column 0 of the same row, so column 0 has to be filled
    // first, which the outer loop over columns ensures. Column 2 is the constant one.
    for (std::size_t i = 0; i < n; ++i) m[i * k + j] = j == 2 ? 3.0 : v[i] + (j > 0 ? 0.3 * m[i * k] : 0.0);
  }
  // Rows 0, 7, 14 and so on get a zero in column 1, negative in the odd rows. This needs at least
  // two columns.
  for (std::size_t i = 0; i < n; i += 7) m[i * k + 1] = i % 2 ? -0.0 : 0.0;
  if (n > 5) m[5 * k + 3 % k] = kInf;
  if (gaps)
    for (std::size_t i = 0; i < n; i += 5) m[i * k + k - 1] = kNaN;
  return m;
}

}  // namespace

TEST("matrix of prepared columns equals the single measures bit for bit") {
  // the blocks of four pairs, the chunks of rows and the tiles of the gather
  // must not change a single bit of what one pair alone gives
  const std::size_t k = 7;
  for (std::size_t n : {3, 4, 9, 511, 512, 513, 4097}) {
    for (bool gaps : {false, true}) {
      const std::vector<double> m = layout_table(n, k, gaps);
      // Contiguous copies of the same columns, so that any difference between the two matrices
      // comes from layout or threads.
      std::vector<std::vector<double>> cols(k, std::vector<double>(n));
      for (std::size_t j = 0; j < k; ++j)
        for (std::size_t i = 0; i < n; ++i) cols[j][i] = m[i * k + j];
      std::vector<AssocColumn> strided_cols, contiguous;
      for (std::size_t j = 0; j < k; ++j) {
        strided_cols.push_back({m.data() + j, static_cast<std::ptrdiff_t>(k), nullptr});
        contiguous.push_back({cols[j].data(), 1, nullptr});
      }
      for (NumericMethod method : {NumericMethod::Pearson, NumericMethod::Spearman, NumericMethod::Kendall}) {
        // The strided layout runs on one worker and the contiguous one on three, so a single
        // comparison covers both changes.
        const std::vector<double> a = association_matrix(strided_cols, n, method, 1);
        const std::vector<double> b = association_matrix(contiguous, n, method, 3);
        for (std::size_t i = 0; i < k; ++i)
          for (std::size_t j = 0; j < k; ++j) {
            CHECK(same_bits(a[i * k + j], b[i * k + j]));
            if (i == j) continue;
            // the pair on its own, on the rows where both hold a value
            std::vector<double> x, y;
            for (std::size_t r = 0; r < n; ++r)
              if (!std::isnan(cols[i][r]) && !std::isnan(cols[j][r])) x.push_back(cols[i][r]), y.push_back(cols[j][r]);
            const std::size_t lo = std::min(i, j), hi = std::max(i, j);
            // Swapping restores the lower column as first argument. Order matters for a bitwise
            // comparison because rounding may differ when the arguments trade places.
            if (lo != i) std::swap(x, y);  // the matrix measures (lower, higher)
            double alone = kNaN;
            if (method == NumericMethod::Pearson) alone = pearson(x.data(), y.data(), x.size());
            if (method == NumericMethod::Kendall) alone = kendall_tau_b(x.data(), y.data(), x.size());
            // Ranks are taken on the rows that this pair shares, not on the whole columns, as
            // dropping a row can shift the ranks of the others. Below three rows the expected
            // value stays NaN.
            if (method == NumericMethod::Spearman && x.size() >= 3) {
              const std::vector<double> rx = average_ranks(x.data(), x.size()), ry = average_ranks(y.data(), y.size());
              alone = pearson(rx.data(), ry.data(), x.size());
            }
            CHECK(same_bits(a[lo * k + hi], alone));
          }
        CHECK(std::isnan(a[2 * k + 0]) && std::isnan(a[0 * k + 2]));  // the constant column
      }
    }
  }
}

TEST("measures against a target equal the matrix entries of the pairs") {
  const std::size_t k = 11;  // more than a gather block of strided columns
  for (std::size_t n : {0, 2, 3, 64, 1000}) {
    for (bool gaps : {false, true}) {
      // One column more than the features is built; the last one is the target, and with gaps it
      // is the one that holds the NaN rows.
      const std::vector<double> m = layout_table(n, k + 1, gaps);
      std::vector<AssocColumn> features;
      for (std::size_t j = 0; j < k; ++j) features.push_back({m.data() + j, static_cast<std::ptrdiff_t>(k + 1), nullptr});
      std::vector<double> target(n);
      for (std::size_t i = 0; i < n; ++i) target[i] = m[i * (k + 1) + k];
      std::vector<std::int64_t> codes(n);
      // Every 13th row has no code, so coded pairs lose other rows than the gaps in the target do.
      for (std::size_t i = 0; i < n; ++i) codes[i] = i % 13 == 0 ? -1 : static_cast<std::int64_t>(i % 3);
      std::vector<AssocColumn> all = features;
      all.push_back({nullptr, 1, codes.data()});  // a coded feature
      for (NumericMethod method : {NumericMethod::Pearson, NumericMethod::Spearman, NumericMethod::Kendall,
                                   NumericMethod::Xi}) {
        for (bool coded_target : {false, true}) {
          // The coded target reuses the codes of the last feature, so that case also measures a
          // column against its own copy.
          const AssocColumn t = coded_target ? AssocColumn{nullptr, 1, codes.data()} : AssocColumn{target.data(), 1, nullptr};
          std::vector<AssocColumn> joined = all;
          // The target goes last, so each feature precedes it and the matrix measures the pair in
          // the order (feature, target).
          joined.push_back(t);
          const std::vector<double> matrix = association_matrix(joined, n, method, 2);
          for (std::size_t workers : {std::size_t{1}, std::size_t{4}}) {
            const std::vector<double> with = association_with(all, t, n, method, workers);
            CHECK(with.size() == all.size());
            // Row j, last column of the joined matrix holds the pair of feature j and the target.
            for (std::size_t j = 0; j < all.size(); ++j) CHECK(same_bits(with[j], matrix[j * joined.size() + all.size()]));
          }
        }
      }
    }
  }
  // With no features the result is empty, even though the target has neither numbers nor codes.
  CHECK(association_with({}, AssocColumn{nullptr, 1, nullptr}, 0, NumericMethod::Pearson, 2).empty());
}

TEST("average ranks treat signed zeros and infinities as numpy orders them") {
  const double x[] = {0.0, -0.0, kInf, -kInf, 1.0, 0.0, -1e-300, kInf};
  const std::vector<double> r = average_ranks(x, 8);
  // In order: -inf is 1, -1e-300 is 2, the three zeros share places 3 to 5 and get 4, the value 1
  // is 6, and the two infinities share 7 and 8 and get 7.5.
  const double expected[] = {4.0, 4.0, 7.5, 1.0, 6.0, 4.0, 2.0, 7.5};
  // Ranks are whole or half numbers, which doubles hold exactly, so no tolerance is needed.
  for (std::size_t i = 0; i < 8; ++i) CHECK(r[i] == expected[i]);
  CHECK(average_ranks(nullptr, 0).empty());
}
