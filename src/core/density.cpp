#include "core/density.hpp"
#include "core/pairwise_sum.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <cstdint>

#include "core/errors.hpp"
#include "core/parallel.hpp"

namespace tarsic::core {

namespace {

std::vector<double> finite_values(const double* x, std::size_t n) {
  std::vector<double> v;
  v.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    if (std::isfinite(x[i])) v.push_back(x[i]);
  return v;
}

// numpy.linspace(lo, hi, count)
std::vector<double> linspace(double lo, double hi, std::size_t count) {
  std::vector<double> out(count);
  const double step = (hi - lo) / static_cast<double>(count - 1);
  for (std::size_t i = 0; i < count; ++i) out[i] = lo + static_cast<double>(i) * step;
  out[count - 1] = hi;
  return out;
}

}  // namespace

Histogram histogram(const double* x, std::size_t n, std::size_t bins) {
  if (bins == 0) throw ValueError("Argument 'bins' must be a positive number of bins.");
  const std::vector<double> v = finite_values(x, n);
  double lo = 0.0, hi = 1.0;
  if (!v.empty()) {
    lo = *std::min_element(v.begin(), v.end());
    hi = *std::max_element(v.begin(), v.end());
  }
  if (lo == hi) {
    lo -= 0.5;
    hi += 0.5;
  }
  Histogram h;
  h.edges = linspace(lo, hi, bins + 1);
  h.counts.assign(bins, 0);
  const double norm = static_cast<double>(bins) / (hi - lo);
  for (double value : v) {
    // numpy's rule: the scaled position, then corrected against the edges
    std::ptrdiff_t k = static_cast<std::ptrdiff_t>((value - lo) * norm);
    k = std::min<std::ptrdiff_t>(std::max<std::ptrdiff_t>(k, 0), static_cast<std::ptrdiff_t>(bins) - 1);
    if (value < h.edges[static_cast<std::size_t>(k)] && k > 0)
      --k;
    else if (k + 1 < static_cast<std::ptrdiff_t>(bins) && value >= h.edges[static_cast<std::size_t>(k) + 1])
      ++k;
    ++h.counts[static_cast<std::size_t>(k)];
  }
  return h;
}

double scott_bandwidth(const double* x, std::size_t n) {
  if (n < 2) return 0.0;
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s += x[i];
  const double mean = s / static_cast<double>(n);
  double ss = 0.0;
  for (std::size_t i = 0; i < n; ++i) ss += (x[i] - mean) * (x[i] - mean);
  const double sd = std::sqrt(ss / static_cast<double>(n - 1));
  return sd * std::pow(static_cast<double>(n), -0.2);
}

std::vector<double> gaussian_density(const double* x, std::size_t n, const std::vector<double>& grid,
                                     double bandwidth, std::size_t workers) {
  if (!(bandwidth > 0.0)) throw ValueError("The kernel bandwidth must be positive.");
  std::vector<double> sorted(x, x + n);
  std::sort(sorted.begin(), sorted.end());
  std::vector<double> out(grid.size(), 0.0);
  if (n == 0) return out;
  // beyond 40 bandwidths a point's kernel is below the smallest double
  const double reach = 40.0 * bandwidth;
  const double scale = 1.0 / (static_cast<double>(n) * bandwidth * std::sqrt(2.0 * M_PI));
  parallel_ranges(grid.size(), workers, 4, [&](std::size_t begin, std::size_t end) {
    for (std::size_t g = begin; g < end; ++g) {
      const double at = grid[g];
      auto first = std::lower_bound(sorted.begin(), sorted.end(), at - reach);
      auto last = std::upper_bound(first, sorted.end(), at + reach);
      double sum = 0.0;
      for (auto it = first; it != last; ++it) {
        const double z = (at - *it) / bandwidth;
        sum += std::exp(-0.5 * z * z);
      }
      out[g] = sum * scale;
    }
  });
  return out;
}

std::vector<double> linear_bins(const double* x, std::size_t n, std::ptrdiff_t stride, double lo, double step,
                                std::size_t size, std::size_t chunk, std::size_t workers) {
  return linear_bins_many({BinJob{x, n, stride, lo, step, size, chunk}}, workers)[0];
}

std::vector<std::vector<double>> linear_bins_many(const std::vector<BinJob>& jobs, std::size_t workers) {
  for (const BinJob& j : jobs) {
    if (j.size < 2) throw ValueError("linear binning needs at least two grid points");
    if (j.chunk == 0) throw ValueError("linear binning needs a positive chunk size");
  }
  // per chunk and bin: the right-hand share and the number of points side by
  // side in one vector, so that a point is one add into one cache line (the
  // counts are whole numbers, exact in a double)
  typedef double Share __attribute__((vector_size(16)));
  std::vector<std::vector<Share>> bins(jobs.size());
  std::vector<std::pair<std::size_t, std::size_t>> tasks;  // (job, chunk): the chunks of every job at once
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    const std::size_t chunks = (jobs[j].n + jobs[j].chunk - 1) / jobs[j].chunk;
    bins[j].assign(std::max<std::size_t>(chunks, 1) * jobs[j].size, Share{0.0, 0.0});
    for (std::size_t c = 0; c < chunks; ++c) tasks.emplace_back(j, c);
  }
  parallel_for(tasks.size(), workers, [&](std::size_t t) {
    const BinJob& job = jobs[tasks[t].first];
    const std::size_t c = tasks[t].second;
    const double* x = job.x;
    const std::ptrdiff_t stride = job.stride;
    const double lo = job.lo, step = job.step;
    Share* b = bins[tasks[t].first].data() + c * job.size;
    const auto last = static_cast<std::int64_t>(job.size - 2);  // a local: the stores below cannot change it
    const std::size_t end = std::min(job.n, (c + 1) * job.chunk);
    constexpr std::size_t kTile = 256;
    double pos[kTile];
    for (std::size_t start = c * job.chunk; start < end; start += kTile) {
      const std::size_t m = std::min(kTile, end - start);
      const double* xs = x + static_cast<std::ptrdiff_t>(start) * stride;
      // positions first (a loop the compiler vectorises), then the scattered sums
      if (stride == 1)
        for (std::size_t i = 0; i < m; ++i) pos[i] = (xs[i] - lo) / step;
      else
        for (std::size_t i = 0; i < m; ++i) pos[i] = (xs[static_cast<std::ptrdiff_t>(i) * stride] - lo) / step;
      for (std::size_t i = 0; i < m; ++i) {
        // truncation toward zero, then the clip to the cells (numpy's cast and clip)
        auto left = static_cast<std::int64_t>(pos[i]);
        left = left < 0 ? 0 : (left > last ? last : left);
        b[left] += Share{pos[i] - static_cast<double>(left), 1.0};
      }
    }
  });
  std::vector<std::vector<double>> outs(jobs.size());
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    const std::size_t size = jobs[j].size, chunks = bins[j].size() / size;
    Share* first = bins[j].data();
    // within a bin the chunks are added in order
    for (std::size_t c = 1; c < chunks; ++c) {
      const Share* b = first + c * size;
      for (std::size_t k = 0; k < size; ++k) first[k] += b[k];
    }
    std::vector<double>& out = outs[j];
    out.resize(size);
    for (std::size_t k = 0; k < size; ++k) out[k] = first[k][1] - first[k][0];
    for (std::size_t k = 1; k < size; ++k) out[k] += first[k - 1][0];
  }
  return outs;
}

namespace {

// The range and finiteness of contiguous points, eight lanes in four vector
// registers; `bad` sums v - v, 0 for finite points and NaN for any other.
typedef double V2 __attribute__((vector_size(16)));
struct Lanes {
  V2 lo[4], hi[4], bad[4];
  Lanes() {
    const double inf = std::numeric_limits<double>::infinity();
    for (int q = 0; q < 4; ++q) {
      lo[q] = V2{inf, inf};
      hi[q] = V2{-inf, -inf};
      bad[q] = V2{0.0, 0.0};
    }
  }
  void add(const double* a, std::size_t n) {
    V2 l[4], h[4], b[4];
    for (int q = 0; q < 4; ++q) l[q] = lo[q], h[q] = hi[q], b[q] = bad[q];
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
      for (int q = 0; q < 4; ++q) {
        V2 v;
        std::memcpy(&v, a + i + 2 * q, sizeof v);
        l[q] = v < l[q] ? v : l[q];
        h[q] = v > h[q] ? v : h[q];
        b[q] += v - v;
      }
    for (; i < n; ++i) {
      const V2 v = {a[i], a[i]};
      l[0] = v < l[0] ? v : l[0];
      h[0] = v > h[0] ? v : h[0];
      b[0] += v - v;
    }
    for (int q = 0; q < 4; ++q) lo[q] = l[q], hi[q] = h[q], bad[q] = b[q];
  }
};

}  // namespace

PointSummary point_summary(const double* x, std::size_t n, std::ptrdiff_t stride) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  if (n == 0) return {kNaN, kNaN, kNaN};
  if (stride == 1) {
    // the same sums in the same order, in loops the compiler vectorises
    // (the ranges of the first pass's leaves go into the lanes)
    Lanes lanes;
    const double count = static_cast<double>(n);
    const double mean =
        pairwise_sum_by([x](std::size_t i) { return x[i]; }, 0, n,
                        [&](std::size_t b, std::size_t m) { lanes.add(x + b, m); }) / count;
    const double std = std::sqrt(pairwise_sum_by([x, mean](std::size_t i) {
                                   const double d = x[i] - mean;
                                   return d * d;
                                 }, 0, n) / count);
    double lo = lanes.lo[0][0], hi = lanes.hi[0][0], bad = 0.0;
    for (int q = 0; q < 4; ++q)
      for (int j = 0; j < 2; ++j) {
        lo = lanes.lo[q][j] < lo ? lanes.lo[q][j] : lo;
        hi = lanes.hi[q][j] > hi ? lanes.hi[q][j] : hi;
        bad += lanes.bad[q][j];
      }
    if (bad != 0.0) return {kNaN, kNaN, std};
    return {lo, hi, std};
  }
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  bool finite = true;
  // the first pass reads every point once: its range comes with the sum
  auto at = [&](std::size_t i) {
    const double v = x[static_cast<std::ptrdiff_t>(i) * stride];
    lo = v < lo ? v : lo;
    hi = v > hi ? v : hi;
    finite = finite && std::isfinite(v);
    return v;
  };
  const double count = static_cast<double>(n);
  const double mean = pairwise_sum_by(at, 0, n) / count;
  auto square = [&](std::size_t i) {
    const double d = x[static_cast<std::ptrdiff_t>(i) * stride] - mean;
    return d * d;
  };
  const double std = std::sqrt(pairwise_sum_by(square, 0, n) / count);
  if (!finite) return {kNaN, kNaN, std};
  return {lo, hi, std};
}

}  // namespace tarsic::core
