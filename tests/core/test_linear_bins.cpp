// Linear binning of density points: against a plain loop that sums the
// shares in the same order, for empty and one-point input, strided points,
// points past both ends of the grid, sizes around the chunk, and any number
// of workers.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "check.hpp"
#include "core/density.hpp"
#include "core/errors.hpp"

using namespace tarsic::core;

namespace {

// The same binning written out plainly: chunk sums in point order, chunks in order.
std::vector<double> plain_bins(const std::vector<double>& x, std::size_t stride, double lo, double step,
                               std::size_t size, std::size_t chunk) {
  // Rounding the division up counts a last point that has no padding after it: 7 values at stride
  // 3 hold points at 0, 3 and 6, and (7 + 2) / 3 = 3.
  const std::size_t n = (x.size() + stride - 1) / stride;
  std::vector<double> right(size, 0.0), total(size, 0.0);
  std::vector<std::int64_t> count(size, 0);
  // Floating-point sums depend on the order of the additions. Each chunk is therefore summed on
  // its own and the chunk sums are added in order, so that the result can be compared bit for bit
  // with linear_bins.
  for (std::size_t start = 0; start < n; start += chunk) {
    std::vector<double> part(size, 0.0);
    for (std::size_t i = start; i < std::min(n, start + chunk); ++i) {
      double pos = (x[i * stride] - lo) / step;
      // The cast cuts towards zero, so -2.5 becomes -2 before the clamp. Clamping to size - 2
      // keeps the right neighbour, left + 1, on the grid.
      auto left = static_cast<std::int64_t>(pos);
      left = std::max<std::int64_t>(0, std::min<std::int64_t>(left, static_cast<std::int64_t>(size) - 2));
      // The share is measured from the clamped cell, so it lies outside 0 to 1 for a point beyond
      // the grid. A position of -2.5 adds -2.5 to cell 0.
      part[static_cast<std::size_t>(left)] += pos - static_cast<double>(left);
      ++count[static_cast<std::size_t>(left)];
    }
    for (std::size_t b = 0; b < size; ++b) total[b] = start == 0 ? part[b] : total[b] + part[b];
  }
  std::vector<double> out(size);
  // A point with right share s gives 1 - s to its left grid point, so the left weights of a cell
  // are its count minus its sum of shares. Position 1.25 gives 1 - 0.25 = 0.75 at point 1.
  for (std::size_t b = 0; b < size; ++b) out[b] = static_cast<double>(count[b]) - total[b];
  // The right shares of cell b - 1 belong to grid point b. For position 1.25 this adds 0.25 at
  // point 2.
  for (std::size_t b = 1; b < size; ++b) out[b] += total[b - 1];
  return out;
}

// The seed is fixed by the caller, so a failing size can be run again with the same points.
std::vector<double> normal_points(std::size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> d(0.0, 1.0);
  std::vector<double> x(n);
  for (double& v : x) v = d(gen);
  return x;
}

}  // namespace

// Chunk and stride change the reference too, while the number of workers does not: for one chunk
// size, 1, 3 and 8 workers must give identical bits.
TEST("linear bins equal the plain loop for any chunk, stride and number of workers") {
  for (std::size_t n : {1, 7, 8, 9, 255, 256, 257, 5000}) {
    for (std::size_t stride : {1, 3}) {
      const std::vector<double> x = normal_points(n * stride, static_cast<unsigned>(n + stride));
      // A chunk of 1 puts each point in its own chunk, and 100000 is larger than any n here, so
      // the whole column is a single chunk.
      for (std::size_t chunk : {1, 8, 256, 100000}) {
        const double lo = -6.0, step = 12.0 / 300;
        const std::vector<double> want = plain_bins(x, stride, lo, step, 301, chunk);
        for (std::size_t workers : {1, 3, 8}) {
          const std::vector<double> got =
              linear_bins(x.data(), n, static_cast<std::ptrdiff_t>(stride), lo, step, 301, chunk, workers);
          // Equality is exact on purpose. A tolerance would hide sums added in an order that
          // depends on which worker finishes first.
          CHECK(got == want);
        }
        // The two shares of a point add up to 1, so the grid holds n in total, up to rounding.
        double mass = 0;
        for (double v : want) mass += v;
        CHECK_NEAR(mass, static_cast<double>(n), 1e-9 * static_cast<double>(n));
      }
    }
  }
}

TEST("linear bins of no points are zero, and one point splits its weight between two grid points") {
  const std::vector<double> none = linear_bins(nullptr, 0, 1, 0.0, 1.0, 4, 16, 2);
  CHECK(none == std::vector<double>(4, 0.0));
  const double one[] = {1.25};
  // The point 1.25 is in cell 1 with right share 0.25, so grid point 1 gets 0.75 and grid point 2
  // gets 0.25.
  const std::vector<double> got = linear_bins(one, 1, 1, 0.0, 1.0, 4, 16, 2);
  CHECK(got[0] == 0.0 && got[1] == 0.75 && got[2] == 0.25 && got[3] == 0.0);
  const double at_end[] = {3.0};  // the last grid point: the last cell, all of it to the right
  // Position 3.0 would be cell 3, which has no right neighbour. It is clamped to cell 2 with share
  // 1, leaving 1 - 1 = 0 on the left.
  const std::vector<double> end = linear_bins(at_end, 1, 1, 0.0, 1.0, 4, 16, 1);
  CHECK(end[2] == 0.0 && end[3] == 1.0);
}

// Clipping changes the cell but not the distance from it, so weights can be negative or above 1.
// Their sum still equals the number of points.
TEST("points past the ends of the grid are clipped into the end cells") {
  const double x[] = {-2.5, -0.5, 4.5, 9.0};
  const std::vector<double> got = linear_bins(x, 4, 1, 0.0, 1.0, 5, 2, 2);
  const std::vector<double> want = plain_bins({-2.5, -0.5, 4.5, 9.0}, 1, 0.0, 1.0, 5, 2);
  CHECK(got == want);
  // The positions -2.5 and -0.5 both end in cell 0 with shares that sum to -3, so the first grid
  // point gets 2 + 3 = 5 and its neighbour gets -3.
  CHECK(got[0] == 2.0 - (-2.5 - 0.5) + 0.0);
}

TEST("contiguous points far past both ends, around the vector width, bin as strided ones") {
  // contiguous points take a four-wide path; every other point of a doubled copy the plain one
  for (std::size_t n : {1, 3, 4, 5, 8, 13, 300}) {
    std::vector<double> x = normal_points(n, static_cast<unsigned>(n));
    // Every third point is scaled by a million, which throws nearly any normal value far off the
    // grid of -2 to 2. Lanes of one vector thus mix clipped and ordinary points.
    for (std::size_t i = 0; i < n; ++i) x[i] *= (i % 3 == 0 ? 1e6 : 1.0);
    if (n > 2) x[1] = -0.0, x[2] = 2.0;  // a signed zero; the last grid point
    // The gaps hold 7.0, a value past the right end. Reading one by mistake would add weight to
    // the last cell and break the equality.
    std::vector<double> doubled(2 * n, 7.0);
    for (std::size_t i = 0; i < n; ++i) doubled[2 * i] = x[i];
    const std::vector<double> flat = linear_bins(x.data(), n, 1, -2.0, 0.5, 9, 4, 2);
    const std::vector<double> strided = linear_bins(doubled.data(), n, 2, -2.0, 0.5, 9, 4, 2);
    CHECK(flat == strided);
    CHECK(flat == plain_bins(x, 1, -2.0, 0.5, 9, 4));
  }
  // a NaN point falls in the first cell, as numpy's cast and clip put it, and writes nowhere else
  const double gaps[] = {std::nan(""), 0.5, std::nan(""), std::nan(""), std::nan(""), 1.5};
  // The NaN shares make the sum of cell 0 NaN, and that sum feeds grid points 0 and 1. The point
  // 1.5 lies in cell 1, so grid point 3 stays at zero.
  const std::vector<double> got = linear_bins(gaps, 6, 1, 0.0, 1.0, 4, 16, 1);
  CHECK(std::isnan(got[0]) && std::isnan(got[1]) && got[3] == 0.0);
}

TEST("linear binning refuses fewer than two grid points and an empty chunk") {
  const double x[] = {0.5};
  // A cell needs a left and a right grid point, so one grid point has no cell to bin into.
  CHECK_THROWS(linear_bins(x, 1, 1, 0.0, 1.0, 1, 8, 1), ValueError);
  CHECK_THROWS(linear_bins(x, 1, 1, 0.0, 1.0, 4, 0, 1), ValueError);
}

// The jobs differ in length, stride, grid and chunk, so a result stored under the wrong job or a
// chunk summed with another job's grid would show.
TEST("several binnings at once equal each binning alone, for any number of workers") {
  const std::vector<double> a = normal_points(70001, 1), b = normal_points(3 * 257, 2), c = normal_points(9, 3);
  const std::vector<BinJob> jobs = {
      {a.data(), a.size(), 1, -6.0, 12.0 / 300, 301, 65536},  // two chunks
      {b.data(), 257, 3, -4.0, 8.0 / 40, 41, 100},           // strided, three chunks
      {nullptr, 0, 1, 0.0, 1.0, 4, 16},                      // no points
      {c.data(), c.size(), 1, -1.0, 0.5, 2, 1},              // two grid points, a chunk per point
  };
  std::vector<std::vector<double>> want;
  // The expected results come from the single call with one worker, which the tests above compare
  // with the plain loop.
  for (const BinJob& j : jobs) want.push_back(linear_bins(j.x, j.n, j.stride, j.lo, j.step, j.size, j.chunk, 1));
  CHECK(want[2] == std::vector<double>(4, 0.0));
  for (std::size_t workers : {1, 2, 3, 8}) CHECK(linear_bins_many(jobs, workers) == want);
  CHECK(linear_bins_many({}, 4).empty());
  // One wrong job among good ones must refuse the whole call. The size is restored before the
  // chunk is set to zero, so each refusal has one cause.
  std::vector<BinJob> bad = jobs;
  bad[3].size = 1;
  CHECK_THROWS(linear_bins_many(bad, 2), ValueError);
  bad[3].size = 2;
  bad[1].chunk = 0;
  CHECK_THROWS(linear_bins_many(bad, 2), ValueError);
}

namespace {
// numpy's pairwise order written out on a copy (the reference of the std below)
double plain_pairwise(const double* a, std::size_t n) {
  // Fewer than eight values are added one after another, and this branch also ends the recursion
  // for short input.
  if (n < 8) {
    double r = 0.0;
    for (std::size_t i = 0; i < n; ++i) r += a[i];
    return r;
  }
  if (n <= 128) {
    // Eight running sums each take every eighth value: r[0] adds a[0], a[8], a[16] and so on.
    double r[8];
    for (int j = 0; j < 8; ++j) r[j] = a[j];
    std::size_t i = 8;
    for (; i + 8 <= n; i += 8)
      for (int j = 0; j < 8; ++j) r[j] += a[i + j];
    // The eight sums are joined in this fixed tree and the leftover values are added afterwards.
    // With n = 20 the lanes cover 16 values and the last 4 follow singly. Another grouping could
    // round differently.
    double s = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) s += a[i];
    return s;
  }
  // The first half is cut down to a multiple of 8 so that it has no leftover values at this level.
  // For n = 1000, 500 - 4 gives 496 and 504.
  std::size_t h = n / 2 - (n / 2) % 8;
  return plain_pairwise(a, h) + plain_pairwise(a + h, n - h);
}
}  // namespace

// The sizes lie around 8, where the lanes start, and around 128 and 256, where the recursion
// splits once and then again.
TEST("point summary: the range, and numpy's std from pairwise sums of the mean and the squared deviations, for any stride") {
  for (std::size_t n : {1, 2, 7, 8, 9, 127, 128, 129, 255, 256, 257, 1000, 70001}) {
    for (std::size_t stride : {1, 2}) {
      const std::vector<double> x = normal_points(n * stride, static_cast<unsigned>(3 * n + stride));
      std::vector<double> v(n), d(n);
      // Moving the values to about 50000 with a spread of 1000 makes the sums round, so a
      // different order of additions is likely to change the last bits.
      for (std::size_t i = 0; i < n; ++i) v[i] = x[i * stride] * 1e3 + 5e4;
      // The gaps stay 0, far below the values themselves, so a gap read by mistake would show as
      // the minimum.
      std::vector<double> xs(n * stride);
      for (std::size_t i = 0; i < n; ++i) xs[i * stride] = v[i];
      const double mean = plain_pairwise(v.data(), n) / static_cast<double>(n);
      for (std::size_t i = 0; i < n; ++i) d[i] = (v[i] - mean) * (v[i] - mean);
      const double want = std::sqrt(plain_pairwise(d.data(), n) / static_cast<double>(n));
      const PointSummary got = point_summary(xs.data(), n, static_cast<std::ptrdiff_t>(stride));
      // The deviation divides by n, not n - 1, and is compared exactly because the reference
      // follows the same order of additions.
      CHECK(got.std == want);
      CHECK(got.lo == *std::min_element(v.begin(), v.end()) && got.hi == *std::max_element(v.begin(), v.end()));
    }
  }
  const double one[] = {4.0};
  const PointSummary single = point_summary(one, 1, 1);
  CHECK(single.std == 0.0 && single.lo == 4.0 && single.hi == 4.0);
  // An empty column has no spread to report, and the answer is NaN rather than 0.
  CHECK(std::isnan(point_summary(nullptr, 0, 1).std));
  for (double odd : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN()}) {
    const double bad[] = {1.0, odd, 2.0};
    const PointSummary s = point_summary(bad, 3, 1);
    // A single NaN or infinity turns all three results into NaN, so an infinity is never returned
    // as the lower or upper end.
    CHECK(std::isnan(s.lo) && std::isnan(s.hi) && std::isnan(s.std));
    // one odd point anywhere in a long column: in a vector lane, a block's tail, either half
    for (std::size_t n : {9, 130, 1001})
      for (std::size_t at : {std::size_t{0}, std::size_t{5}, n / 2, n - 1}) {
        std::vector<double> x = normal_points(n, static_cast<unsigned>(n + at));
        x[at] = odd;
        const PointSummary t = point_summary(x.data(), n, 1);
        CHECK(std::isnan(t.lo) && std::isnan(t.hi) && std::isnan(t.std));
      }
  }
}
