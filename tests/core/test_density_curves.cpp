// The density charts' curves in one call: against the exact Gaussian kernel
// sum, for empty groups, one point, constant groups, strided points, points
// that are not finite, groups too small for the fine grid, and any number of
// workers.
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "check.hpp"
#include "core/density.hpp"
#include "core/errors.hpp"

using namespace tarsic::core;

namespace {

// The fixed seed gives the same points on each run, but the standard leaves the algorithm of
// normal_distribution open, so points may differ between libraries. The tests therefore compare
// with values computed from the points, not with stored numbers.
std::vector<double> normal_points(std::size_t n, unsigned seed, double mean = 0.0, double sd = 1.0) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> d(mean, sd);
  std::vector<double> x(n);
  for (double& v : x) v = d(gen);
  return x;
}

double mean_of(const std::vector<double>& x) {
  double s = 0.0;
  for (double v : x) s += v;
  return s / static_cast<double>(x.size());
}

// Divides by n, not n - 1, because the bandwidths checked below rest on that form. For 20,000
// points the other form would move three bandwidths (about 0.44) by about 1e-5, far past the
// tolerance of 1e-12.
double std_of(const std::vector<double>& x) {
  const double m = mean_of(x);
  double s = 0.0;
  for (double v : x) s += (v - m) * (v - m);
  return std::sqrt(s / static_cast<double>(x.size()));
}

// The Gaussian kernel density of x at `at`, point by point.
double exact_density(const std::vector<double>& x, double at, double h) {
  double s = 0.0;
  for (double v : x) s += std::exp(-0.5 * ((at - v) / h) * ((at - v) / h));
  return s / (static_cast<double>(x.size()) * h * std::sqrt(2 * M_PI));
}

// The count rounds up, so a last partial stride still gives its first value: 7 values with stride
// 3 give (7 + 2) / 3 = 3 points, at 0, 3 and 6. The group only points into x, which must outlive
// it.
CurveGroup group(const std::vector<double>& x, std::size_t stride = 1) {
  return CurveGroup{x.data(), (x.size() + stride - 1) / stride, static_cast<std::ptrdiff_t>(stride)};
}

}  // namespace

TEST("curves follow the exact kernel sum on a grid over both groups, padded by three bandwidths") {
  const std::vector<double> a = normal_points(20000, 1), b = normal_points(15000, 2, 1.5, 0.5);
  const std::vector<ChartCurves> out = density_curves({{group(a), group(b)}}, CurveSettings{}, 2);
  CHECK(out.size() == 1);
  CHECK(out[0].drawn);
  const std::vector<double>& grid = out[0].grid;
  CHECK(grid.size() == 200);
  double lo = a[0], hi = a[0];
  for (const std::vector<double>* s : {&a, &b})
    for (double v : *s) lo = std::min(lo, v), hi = std::max(hi, v);
  // Each group has its own bandwidth, 1.06 * sd * n^(-1/5), about 0.146 for a and 0.078 for b. The
  // shared grid is padded at both ends by three times the larger one, so the wider kernel fits
  // too.
  const double ha = 1.06 * std_of(a) * std::pow(20000.0, -0.2), hb = 1.06 * std_of(b) * std::pow(15000.0, -0.2);
  CHECK_NEAR(grid.front(), lo - 3 * std::max(ha, hb), 1e-12);
  CHECK_NEAR(grid.back(), hi + 3 * std::max(ha, hb), 1e-12);
  for (std::size_t g = 0; g < 2; ++g) {
    const std::vector<double>& x = g == 0 ? a : b;
    const double h = g == 0 ? ha : hb;
    const std::vector<double>& curve = out[0].curves[g];
    CHECK(curve.size() == 200);
    double peak = 0.0, worst = 0.0, mass = 0.0;
    for (std::size_t i = 0; i < 200; ++i) {
      const double want = exact_density(x, grid[i], h);
      peak = std::max(peak, want);
      worst = std::max(worst, std::fabs(curve[i] - want));
      // A Riemann sum over the even grid. It comes close to 1 only if the curve is scaled as a
      // density and the padding leaves almost no kernel mass outside.
      mass += curve[i] * (grid[1] - grid[0]);
    }
    // The error is measured against the peak, not point by point, since in the tails the exact
    // density is close to zero and a relative error there would say little.
    CHECK(worst <= 1e-4 * peak);
    CHECK_NEAR(mass, 1.0, 1e-3);
  }
}

TEST("curves are the same for any number of workers, and strided points as their copy") {
  const std::vector<double> a = normal_points(3 * 70001, 3), b = normal_points(130000, 4, -0.5, 2.0);
  std::vector<double> every_third;
  for (std::size_t i = 0; i < a.size(); i += 3) every_third.push_back(a[i]);
  // The positions matter below: chart 2 has no groups, and chart 3 holds the contiguous copy of
  // the points that chart 0 reads with stride 3.
  const std::vector<std::vector<CurveGroup>> charts = {{group(a, 3), group(b)}, {group(b)}, {}, {group(every_third)}};
  const std::vector<ChartCurves> one = density_curves(charts, CurveSettings{}, 1);
  for (std::size_t workers : {2, 3, 8}) {
    const std::vector<ChartCurves> many = density_curves(charts, CurveSettings{}, workers);
    for (std::size_t c = 0; c < charts.size(); ++c) {
      CHECK(many[c].drawn == one[c].drawn);
      CHECK(many[c].grid == one[c].grid);
      // Vectors are compared with ==, without a tolerance, so the sums must be added in an order
      // that does not depend on the number of workers. Floating-point addition in another order
      // could change the last bits.
      CHECK(many[c].curves == one[c].curves);
    }
  }
  CHECK(!one[2].drawn);  // a chart without groups
  // a large chart alone: its groups and chunks spread over the workers, the same curves
  const std::vector<std::vector<CurveGroup>> large = {{group(a, 3), group(b)}};
  const std::vector<ChartCurves> by_one = density_curves(large, CurveSettings{}, 1);
  for (std::size_t workers : {2, 8}) {
    const std::vector<ChartCurves> spread = density_curves(large, CurveSettings{}, workers);
    CHECK(spread[0].drawn && spread[0].grid == by_one[0].grid && spread[0].curves == by_one[0].curves);
  }
  // the strided group alone draws the curve of its copy
  const std::vector<ChartCurves> alone = density_curves({{group(a, 3)}}, CurveSettings{}, 4);
  CHECK(alone[0].grid == one[3].grid && alone[0].curves == one[3].curves);
}

TEST("a group without points has no curve beside the others; a chart with a point that is not finite is left over") {
  const std::vector<double> a = normal_points(5000, 5);
  std::vector<double> bad = a;
  // One NaN in the second group leaves the whole chart undrawn, although its first group is
  // finite.
  bad[17] = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> far = a;
  far[3] = std::numeric_limits<double>::infinity();
  // A null pointer is valid here because the count is zero; nothing may be read through it.
  const CurveGroup none{nullptr, 0, 1};
  const std::vector<ChartCurves> out = density_curves({{none, group(a)}, {group(a), group(bad)}, {group(far)}, {none}},
                                                      CurveSettings{}, 3);
  // The empty group keeps its place in curves, so curve indices still match group indices.
  CHECK(out[0].drawn && out[0].curves[0].empty() && out[0].curves[1].size() == 200);
  const std::vector<ChartCurves> only = density_curves({{group(a)}}, CurveSettings{}, 1);
  // The empty group must not widen the grid or alter its neighbour's curve: both equal those of
  // the chart drawn without it.
  CHECK(out[0].grid == only[0].grid && out[0].curves[1] == only[0].curves[0]);
  CHECK(!out[1].drawn && !out[2].drawn && !out[3].drawn);
}

TEST("charts the fine grid does not suit are left over: one point, few points, a grid past the cap") {
  // two points: a fine grid of 598 bins, more than the 2 x 200 kernel terms summed point by point
  const std::vector<double> one = {2.5}, few = {0.0, 1.0}, enough = normal_points(30, 6);
  const std::vector<ChartCurves> out =
      density_curves({{group(one)}, {group(few)}, {group(enough)}}, CurveSettings{}, 2);
  CHECK(!out[0].drawn);
  CHECK(!out[1].drawn);
  CHECK(out[2].drawn);
  // 20,000 normal points: about 4000 fine bins, past a cap of 1000
  const std::vector<double> many = normal_points(20000, 7);
  CurveSettings capped;
  capped.fine_grid_cap = 1000;
  CHECK(!density_curves({{group(many)}}, capped, 2)[0].drawn);
  // The same points are drawn under the default settings, so the cap alone explains the refusal
  // above.
  CHECK(density_curves({{group(many)}}, CurveSettings{}, 2)[0].drawn);
}

TEST("a constant group draws a narrow spike around its value") {
  // The standard deviation is 0, so the usual rule would give a bandwidth of 0 and a division by
  // zero in the kernel.
  const std::vector<double> flat(50000, 4.0);
  const std::vector<ChartCurves> out = density_curves({{group(flat)}}, CurveSettings{}, 2);
  CHECK(out[0].drawn);
  const double h = 4.0 / 100.0;  // the spike's bandwidth: the largest of span 0, |4| and 1, over 100
  CHECK_NEAR(out[0].grid.front(), 4.0 - 3 * h, 1e-12);
  CHECK_NEAR(out[0].grid.back(), 4.0 + 3 * h, 1e-12);
  const std::vector<double>& c = out[0].curves[0];
  // The grid runs from 3.88 to 4.12 in 199 steps, so the value 4 lies midway between points 99 and
  // 100. Point 100 is about 0.0006 off the centre, practically at the peak.
  CHECK_NEAR(c[100], exact_density(flat, out[0].grid[100], h), 1e-4 * exact_density(flat, 4.0, h));
  // The first point is three bandwidths from the centre, where the kernel has fallen to exp(-4.5),
  // about 0.011 of its peak.
  CHECK(c[0] < 0.05 * c[100]);
}

TEST("curves refuse fewer than two drawn points") {
  const std::vector<double> a = normal_points(100, 8);
  CurveSettings s;
  s.points = 1;
  CHECK_THROWS(density_curves({{group(a)}}, s, 1), ValueError);
  // No charts is not an error: the result is simply empty.
  CHECK(density_curves({}, CurveSettings{}, 4).empty());
}

// ------------------------------------------------------------------ scan_points

TEST("scan_points tells finite and infinite points apart from missing ones at any length") {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  CHECK(!scan_points(nullptr, 0).any_finite && !scan_points(nullptr, 0).any_infinite);
  // Lengths on both sides of 4 and 1024, so a scan that works in blocks also meets short inputs
  // and leftover points.
  for (std::size_t n : {1u, 3u, 4u, 5u, 1023u, 1024u, 1025u, 3000u}) {
    std::vector<double> x(n, nan);
    PointScan s = scan_points(x.data(), n);
    CHECK(!s.any_finite && !s.any_infinite);
    x[n - 1] = -0.0;  // the last point the only number
    s = scan_points(x.data(), n);
    CHECK(s.any_finite && !s.any_infinite);
    x[n - 1] = -inf;
    s = scan_points(x.data(), n);
    CHECK(!s.any_finite && s.any_infinite);
    // With one point, the indices 0, n / 2 and n - 1 all name the same element, so no mix of
    // finite and infinite can be built.
    if (n == 1) continue;
    x[0] = 2.5;
    x[n / 2] = inf;
    s = scan_points(x.data(), n);
    CHECK(s.any_finite && s.any_infinite);
  }
  // The largest double and the smallest subnormal are still finite, however close they come to
  // infinity and zero.
  const double big[] = {std::numeric_limits<double>::max(), -std::numeric_limits<double>::denorm_min()};
  CHECK(scan_points(big, 2).any_finite && !scan_points(big, 2).any_infinite);
}
