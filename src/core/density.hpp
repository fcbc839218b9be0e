// One-column distributions: equal-width histogram counts and a Gaussian
// kernel density on a grid.
#pragma once

#include <cstddef>
#include <vector>

namespace tarsic::core {

struct Histogram {
  std::vector<double> edges;  // bins + 1, equal width
  std::vector<std::size_t> counts;
};

// numpy's histogram with `bins` equal-width bins over the finite values
// (NaN and infinities are left out); the last bin holds its right edge. A
// constant column spans [v - 0.5, v + 0.5]; no finite value spans [0, 1].
Histogram histogram(const double* x, std::size_t n, std::size_t bins);

// Scott's bandwidth of scipy's gaussian_kde: the sample standard deviation
// times n^(-1/5). Zero for fewer than two values or a constant column.
double scott_bandwidth(const double* x, std::size_t n);

// The Gaussian kernel density of the values at each grid point with the
// given bandwidth (> 0), spread over `workers` threads.
std::vector<double> gaussian_density(const double* x, std::size_t n, const std::vector<double>& grid,
                                     double bandwidth, std::size_t workers);

// Linear binning of finite points onto the regular grid lo + k * step,
// k = 0 .. size - 1 (size >= 2): each point's unit weight splits between its
// two neighbouring grid points in proportion to its distance from them
// (position (x - lo) / step, truncated, clipped to [0, size - 2]). The right-
// hand shares are summed in point order within chunks of `chunk` points and
// the chunks' sums added in chunk order, so the sums are the same for any
// number of workers; `stride` steps between points, in elements.
std::vector<double> linear_bins(const double* x, std::size_t n, std::ptrdiff_t stride, double lo, double step,
                                std::size_t size, std::size_t chunk, std::size_t workers);

// Several binnings at once, each as linear_bins, their chunks spread over the
// same workers (a chart's groups binned together).
struct BinJob {
  const double* x;
  std::size_t n;
  std::ptrdiff_t stride;
  double lo, step;
  std::size_t size, chunk;
};
std::vector<std::vector<double>> linear_bins_many(const std::vector<BinJob>& jobs, std::size_t workers);

// The points' smallest and largest value (both NaN when a point is NaN or
// infinite) and numpy's std of them (ddof 0) to the last bit: the mean and
// then the mean square deviation, each summed pairwise in numpy's order (NaN
// when n is 0). Two passes over the points.
struct PointSummary {
  double lo, hi, std;
};
PointSummary point_summary(const double* x, std::size_t n, std::ptrdiff_t stride);

// What one read of a sample's points tells before any distribution is drawn
// from them: whether one is infinite and, where none is, whether one is a
// number (finite). The read stops within a run of points of the first
// infinite one (what came later is not looked at).
struct PointScan {
  bool any_finite = false;
  bool any_infinite = false;
};
PointScan scan_points(const double* x, std::size_t n);

// The density charts' curves in one call: each chart's groups of points drawn
// as Gaussian kernel densities (bandwidth 1.06 * std * n^(-1/5)) at `points`
// grid points spanning every group's range padded by three of the widest
// bandwidth, each curve summed over its points binned linearly onto a fine
// grid of `steps_per_bandwidth` steps per bandwidth. The same numbers, to the
// last bit, as the charting package's numpy routines (numpy's linspace, std,
// the binning above and a pairwise sum of each drawn point's window of bins
// times the kernel). A chart the fine grid does not suit (a point that is not
// finite, no points, a grid above `fine_grid_cap` or no smaller than the
// points times the drawn points) is not drawn here: the caller sums it point
// by point.
struct CurveGroup {
  const double* x;
  std::size_t n;
  std::ptrdiff_t stride;  // in elements
};
struct CurveSettings {
  std::size_t points = 200;
  double steps_per_bandwidth = 64;
  std::size_t fine_grid_cap = std::size_t{1} << 21;
  std::size_t chunk_floor = std::size_t{1} << 16;  // binning chunks, as linear_bins
  std::size_t chunk_cells = std::size_t{1} << 23;
};
struct ChartCurves {
  bool drawn = false;
  std::vector<double> grid;
  std::vector<std::vector<double>> curves;  // one per group; empty for a group without points
};
std::vector<ChartCurves> density_curves(const std::vector<std::vector<CurveGroup>>& charts,
                                        const CurveSettings& settings, std::size_t workers);

}  // namespace tarsic::core
