#include "core/density.hpp"
#include "core/pairwise_sum.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <cstdint>

#include "core/errors.hpp"
#include "core/parallel.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarsic::core {

namespace {

std::vector<double> finite_values(const double* x, std::size_t n) {
  std::vector<double> v;
  v.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    if (std::isfinite(x[i])) v.push_back(x[i]);
  return v;
}

// numpy.linspace(lo, hi, count), count >= 2
std::vector<double> linspace(double lo, double hi, std::size_t count) {
  std::vector<double> out(count);
  const double div = static_cast<double>(count - 1), delta = hi - lo;
  const double step = delta / div;
  for (std::size_t i = 0; i < count; ++i)
    out[i] = (step == 0.0 ? static_cast<double>(i) / div * delta : static_cast<double>(i) * step) + lo;
  out[count - 1] = hi;
  return out;
}

}  // namespace

PointScan scan_points(const double* x, std::size_t n) {
  PointScan s;
  constexpr double inf = std::numeric_limits<double>::infinity(), top = std::numeric_limits<double>::max();
  constexpr std::size_t kRun = 1024;  // flags gathered without a branch, looked at per run
  for (std::size_t i0 = 0; i0 < n && !s.any_infinite; i0 += kRun) {
    const std::size_t i1 = std::min(n, i0 + kRun);
    std::size_t i = i0;
    bool finite = false, infinite = false;
#if defined(__SSE2__)
    // NaN compares false both ways: neither finite nor infinite
    const __m128d sign = _mm_set1_pd(-0.0), big = _mm_set1_pd(top), vinf = _mm_set1_pd(inf);
    __m128d f0 = _mm_setzero_pd(), f1 = f0, g0 = f0, g1 = f0;
    for (; i + 4 <= i1; i += 4) {
      const __m128d a = _mm_andnot_pd(sign, _mm_loadu_pd(x + i)), b = _mm_andnot_pd(sign, _mm_loadu_pd(x + i + 2));
      f0 = _mm_or_pd(f0, _mm_cmple_pd(a, big));
      f1 = _mm_or_pd(f1, _mm_cmple_pd(b, big));
      g0 = _mm_or_pd(g0, _mm_cmpeq_pd(a, vinf));
      g1 = _mm_or_pd(g1, _mm_cmpeq_pd(b, vinf));
    }
    finite = _mm_movemask_pd(_mm_or_pd(f0, f1)) != 0;
    infinite = _mm_movemask_pd(_mm_or_pd(g0, g1)) != 0;
#endif
    for (; i < i1; ++i) {
      const double a = std::fabs(x[i]);
      finite = finite || a <= top;
      infinite = infinite || a == inf;
    }
    s.any_finite = s.any_finite || finite;
    s.any_infinite = infinite;
  }
  return s;
}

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

namespace {

// For contiguous points, each point's cell on the grid lo + k * step and its
// share for the cell's right-hand neighbour, four at a time: the position
// (x[i] - lo) / step (four-wide divisions round exactly as one-wide ones),
// its cell truncated and clipped to [0, last] (clipping the position first
// gives the same cell; NaN and positions past 2^63 go to cell 0, where numpy's
// cast and clip send them), and the position less the cell.
__attribute__((target_clones("avx2", "default"))) void grid_cells(const double* x, std::size_t m, double lo,
                                                                 double step, double last, std::int32_t* cell,
                                                                 double* share) {
  typedef double V4 __attribute__((vector_size(32)));
  typedef std::int32_t I4 __attribute__((vector_size(16)));
  const double far = 9223372036854775808.0;  // 2^63
  const V4 l = {lo, lo, lo, lo}, s = {step, step, step, step};
  const V4 zero = {0.0, 0.0, 0.0, 0.0}, top = {last, last, last, last}, wide = {far, far, far, far};
  std::size_t i = 0;
  for (; i + 4 <= m; i += 4) {
    V4 v;
    std::memcpy(&v, x + i, sizeof v);
    v = (v - l) / s;
    V4 c = (v > zero) & (v < wide) ? v : zero;
    c = c < top ? c : top;
    const I4 k = __builtin_convertvector(c, I4);
    const V4 right = v - __builtin_convertvector(k, V4);
    std::memcpy(cell + i, &k, sizeof k);
    std::memcpy(share + i, &right, sizeof right);
  }
  for (; i < m; ++i) {
    const double v = (x[i] - lo) / step;
    double c = v > 0.0 && v < far ? v : 0.0;
    c = c < last ? c : last;
    cell[i] = static_cast<std::int32_t>(c);
    share[i] = v - static_cast<double>(cell[i]);
  }
}

}  // namespace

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
    std::int32_t cell[kTile];
    // cells as int32 while the grid is that small (the callers' cap is far below)
    const bool narrow = job.size <= (std::size_t{1} << 31);
    for (std::size_t start = c * job.chunk; start < end; start += kTile) {
      const std::size_t m = std::min(kTile, end - start);
      const double* xs = x + static_cast<std::ptrdiff_t>(start) * stride;
      if (stride == 1 && narrow) {
        // cells and shares first (a loop the compiler vectorises), then the scattered sums
        grid_cells(xs, m, lo, step, static_cast<double>(last), cell, pos);
        for (std::size_t i = 0; i < m; ++i) b[cell[i]] += Share{pos[i], 1.0};
        continue;
      }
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

// load4 is inlined everywhere: no call passes a V4 whatever a clone's
// instruction set, so the warning about its calling convention does not apply
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

typedef double V4 __attribute__((vector_size(32)));

// The range and finiteness of contiguous points in four lanes; `bad` sums
// v - v, 0 for finite points and NaN for any other.
struct Range4 {
  V4 lo, hi, bad;
};

inline V4 load4(const double* p) {
  V4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// One leaf of numpy's pairwise sum of contiguous values (at most 128: eight
// running sums, here two four-lane vectors, lane for lane the same adds),
// the block's range going into `r`.
__attribute__((target_clones("avx2", "default"))) double leaf_sum(const double* a, std::size_t n, Range4* r) {
  std::size_t i = 0;
  V4 lo = r->lo, hi = r->hi, bad = r->bad;
  for (; i + 4 <= n; i += 4) {
    const V4 v = load4(a + i);
    lo = v < lo ? v : lo;
    hi = v > hi ? v : hi;
    bad += v - v;
  }
  for (; i < n; ++i) {
    lo[0] = a[i] < lo[0] ? a[i] : lo[0];
    hi[0] = a[i] > hi[0] ? a[i] : hi[0];
    bad[0] += a[i] - a[i];
  }
  r->lo = lo, r->hi = hi, r->bad = bad;
  if (n < 8) {
    double s = 0.0;
    for (i = 0; i < n; ++i) s += a[i];
    return s;
  }
  V4 p = load4(a), q = load4(a + 4);
  for (i = 8; i < n - (n % 8); i += 8) {
    p += load4(a + i);
    q += load4(a + i + 4);
  }
  double s = ((p[0] + p[1]) + (p[2] + p[3])) + ((q[0] + q[1]) + (q[2] + q[3]));
  for (; i < n; ++i) s += a[i];
  return s;
}

// The same leaf of the squared deviations from `mean`.
__attribute__((target_clones("avx2", "default"))) double leaf_square_sum(const double* a, std::size_t n,
                                                                         double mean) {
  if (n < 8) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += (a[i] - mean) * (a[i] - mean);
    return s;
  }
  const V4 m = {mean, mean, mean, mean};
  V4 p = (load4(a) - m) * (load4(a) - m), q = (load4(a + 4) - m) * (load4(a + 4) - m);
  std::size_t i = 8;
  for (; i < n - (n % 8); i += 8) {
    const V4 u = load4(a + i) - m, w = load4(a + i + 4) - m;
    p += u * u;
    q += w * w;
  }
  double s = ((p[0] + p[1]) + (p[2] + p[3])) + ((q[0] + q[1]) + (q[2] + q[3]));
  for (; i < n; ++i) s += (a[i] - mean) * (a[i] - mean);
  return s;
}

// numpy's pairwise sum of n terms, the leaves [begin, begin + m) summed by
// leaf(begin, m).
template <class Leaf>
double pairwise_leaves(std::size_t begin, std::size_t n, const Leaf& leaf) {
  if (n <= 128) return leaf(begin, n);
  std::size_t half = n / 2;
  half -= half % 8;
  return pairwise_leaves(begin, half, leaf) + pairwise_leaves(begin + half, n - half, leaf);
}

// The leaf of the pairwise sum of w[i] * k[i].
__attribute__((target_clones("avx2", "default"))) double leaf_dot(const double* w, const double* k, std::size_t n) {
  if (n < 8) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += w[i] * k[i];
    return s;
  }
  V4 p = load4(w) * load4(k), q = load4(w + 4) * load4(k + 4);
  std::size_t i = 8;
  for (; i < n - (n % 8); i += 8) {
    p += load4(w + i) * load4(k + i);
    q += load4(w + i + 4) * load4(k + i + 4);
  }
  double s = ((p[0] + p[1]) + (p[2] + p[3])) + ((q[0] + q[1]) + (q[2] + q[3]));
  for (; i < n; ++i) s += w[i] * k[i];
  return s;
}

// Four such leaves at once, each of its own w against the same k: the same adds
// for each, in the same order, the four chains of adds side by side (one
// chain alone waits on each add before the next).
__attribute__((target_clones("avx2", "default"))) void leaf_dot4(const double* const* w, const double* k,
                                                                std::size_t n, double* out) {
  if (n < 8) {
    for (int j = 0; j < 4; ++j) {
      double s = 0.0;
      for (std::size_t i = 0; i < n; ++i) s += w[j][i] * k[i];
      out[j] = s;
    }
    return;
  }
  const V4 k0 = load4(k), k1 = load4(k + 4);
  V4 p0 = load4(w[0]) * k0, p1 = load4(w[1]) * k0, p2 = load4(w[2]) * k0, p3 = load4(w[3]) * k0;
  V4 q0 = load4(w[0] + 4) * k1, q1 = load4(w[1] + 4) * k1, q2 = load4(w[2] + 4) * k1, q3 = load4(w[3] + 4) * k1;
  std::size_t i = 8;
  for (; i < n - (n % 8); i += 8) {
    const V4 a = load4(k + i), b = load4(k + i + 4);
    p0 += load4(w[0] + i) * a;
    q0 += load4(w[0] + i + 4) * b;
    p1 += load4(w[1] + i) * a;
    q1 += load4(w[1] + i + 4) * b;
    p2 += load4(w[2] + i) * a;
    q2 += load4(w[2] + i + 4) * b;
    p3 += load4(w[3] + i) * a;
    q3 += load4(w[3] + i + 4) * b;
  }
  const V4 ps[4] = {p0, p1, p2, p3}, qs[4] = {q0, q1, q2, q3};
  for (int j = 0; j < 4; ++j) {
    const V4 &p = ps[j], &q = qs[j];
    double s = ((p[0] + p[1]) + (p[2] + p[3])) + ((q[0] + q[1]) + (q[2] + q[3]));
    for (std::size_t t = i; t < n; ++t) s += w[j][t] * k[t];
    out[j] = s;
  }
}

}  // namespace

#pragma GCC diagnostic pop

PointSummary point_summary(const double* x, std::size_t n, std::ptrdiff_t stride) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  if (n == 0) return {kNaN, kNaN, kNaN};
  if (stride == 1) {
    // the same sums in the same order, four lanes at a time (the ranges of the
    // first pass's leaves come with them)
    const double inf = std::numeric_limits<double>::infinity();
    Range4 r{V4{inf, inf, inf, inf}, V4{-inf, -inf, -inf, -inf}, V4{0.0, 0.0, 0.0, 0.0}};
    const double count = static_cast<double>(n);
    const double mean = pairwise_leaves(0, n, [x, &r](std::size_t b, std::size_t m) { return leaf_sum(x + b, m, &r); }) / count;
    const double std = std::sqrt(
        pairwise_leaves(0, n, [x, mean](std::size_t b, std::size_t m) { return leaf_square_sum(x + b, m, mean); }) /
        count);
    double lo = r.lo[0], hi = r.hi[0], bad = 0.0;
    for (int j = 0; j < 4; ++j) {
      lo = r.lo[j] < lo ? r.lo[j] : lo;
      hi = r.hi[j] > hi ? r.hi[j] : hi;
      bad += r.bad[j];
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

namespace tarsic::core {

namespace {

// Charts of fewer points than this on average are drawn one per worker:
// spreading one over all would cost as much as it saves.
constexpr std::size_t kChartOnAllWorkers = std::size_t{1} << 17;

// How one group's curve is drawn: its bandwidth and fine grid.
struct CurvePlan {
  double bandwidth = 0.0, lo = 0.0, step = 0.0;
  std::size_t size = 0, per_step = 0;
};

// The bandwidth of a group (1.06 std n^(-1/5)); a constant group draws a
// narrow spike.
double group_bandwidth(const CurveGroup& g, double std, double span) {
  const double s = g.n <= 1 ? 0.0 : std;
  double h = 1.06 * s * std::pow(static_cast<double>(g.n), -0.2);
  if (h <= 0.0) {
    // Python's max: the first of equals, a later value only when larger
    double m = span;
    if (std::fabs(g.x[0]) > m) m = std::fabs(g.x[0]);
    if (1.0 > m) m = 1.0;
    h = m / 100.0;
  }
  return h;
}

// The fine grid through the drawn grid, false where the curve is summed point
// by point instead.
bool plan_curve(const CurveGroup& g, const std::vector<double>& grid, double bandwidth, const CurveSettings& s,
                CurvePlan& plan) {
  const double lo = grid.front(), hi = grid.back();
  const double intervals = static_cast<double>(grid.size() - 1);
  if (!(hi > lo)) return false;
  const double wanted = std::ceil(s.steps_per_bandwidth * (hi - lo) / intervals / bandwidth);
  if (!(wanted <= static_cast<double>(s.fine_grid_cap))) return false;  // NaN included
  const std::size_t per_step = std::max<std::size_t>(static_cast<std::size_t>(wanted), 1);
  const std::size_t size = (grid.size() - 1) * per_step + 1;
  if (size > s.fine_grid_cap || g.n * grid.size() <= size) return false;
  plan = CurvePlan{bandwidth, lo, (hi - lo) / static_cast<double>(size - 1), size, per_step};
  return true;
}

// The sum of w[i] * k[i], i < n, in numpy's pairwise order.
double pairwise_dot(const double* w, const double* k, std::size_t n) {
  return pairwise_leaves(0, n, [w, k](std::size_t b, std::size_t m) { return leaf_dot(w + b, k + b, m); });
}

// pairwise_dot of four w against the same k, split into the same leaves.
void pairwise_dot4(const double* const* w, const double* k, std::size_t n, double* out) {
  if (n <= 128) {
    leaf_dot4(w, k, n, out);
    return;
  }
  std::size_t half = n / 2;
  half -= half % 8;
  double first[4], second[4];
  pairwise_dot4(w, k, half, first);
  const double* const later[4] = {w[0] + half, w[1] + half, w[2] + half, w[3] + half};
  pairwise_dot4(later, k + half, n - half, second);
  for (int j = 0; j < 4; ++j) out[j] = first[j] + second[j];
}

// The kernel summed over the fine bins within eight bandwidths of each drawn
// point, in numpy's pairwise order, divided by n h sqrt(2 pi).
std::vector<double> kernel_sums(const std::vector<double>& counts, std::size_t n, std::size_t points,
                                const CurvePlan& p) {
  const double wanted = std::ceil(8.0 * p.bandwidth / p.step);
  const std::size_t reach = wanted < static_cast<double>(p.size - 1) ? static_cast<std::size_t>(wanted) : p.size - 1;
  const std::size_t width = 2 * reach + 1;
  const double ratio = p.step / p.bandwidth;
  std::vector<double> kernel(width);
  for (std::size_t j = 0; j < width; ++j) {
    const double offset = static_cast<double>(static_cast<std::int64_t>(j) - static_cast<std::int64_t>(reach)) * ratio;
    kernel[j] = std::exp(-0.5 * offset * offset);
  }
  std::vector<double> padded(p.size + 2 * reach, 0.0);
  std::copy(counts.begin(), counts.end(), padded.begin() + static_cast<std::ptrdiff_t>(reach));
  const double scale = static_cast<double>(n) * p.bandwidth * std::sqrt(2 * M_PI);
  std::vector<double> out(points);
  std::size_t i = 0;
  for (; i + 4 <= points; i += 4) {
    const double* const w[4] = {padded.data() + i * p.per_step, padded.data() + (i + 1) * p.per_step,
                                padded.data() + (i + 2) * p.per_step, padded.data() + (i + 3) * p.per_step};
    double sums[4];
    pairwise_dot4(w, kernel.data(), width, sums);
    for (std::size_t j = 0; j < 4; ++j) out[i + j] = sums[j] / scale;
  }
  for (; i < points; ++i) out[i] = pairwise_dot(padded.data() + i * p.per_step, kernel.data(), width) / scale;
  return out;
}

}  // namespace

namespace {

// One chart's curves, its groups' work spread over `workers`.
ChartCurves draw_chart(const std::vector<CurveGroup>& chart, const CurveSettings& settings, std::size_t workers) {
  ChartCurves out;
  std::vector<std::size_t> groups;  // the groups with points
  for (std::size_t g = 0; g < chart.size(); ++g)
    if (chart[g].n) groups.push_back(g);
  if (groups.empty()) return out;  // nothing to bin
  std::vector<PointSummary> summary(groups.size());
  parallel_for(groups.size(), workers, [&](std::size_t k) {
    const CurveGroup& g = chart[groups[k]];
    summary[k] = point_summary(g.x, g.n, g.stride);
  });

  // the grid through every group's range, each curve's fine grid through it
  double lo = summary[0].lo, hi = summary[0].hi;
  for (const PointSummary& s : summary) {
    // the caller leaves out the points that are not finite
    if (!std::isfinite(s.lo) || !std::isfinite(s.hi)) return out;
    if (s.lo < lo) lo = s.lo;
    if (s.hi > hi) hi = s.hi;
  }
  const double span = hi - lo;
  std::vector<CurvePlan> plans(groups.size());
  double widest = 0.0;
  for (std::size_t k = 0; k < groups.size(); ++k) {
    plans[k].bandwidth = group_bandwidth(chart[groups[k]], summary[k].std, span);
    if (plans[k].bandwidth > widest) widest = plans[k].bandwidth;
  }
  const double pad = 3 * widest;
  std::vector<double> grid = linspace(lo - pad, hi + pad, settings.points);
  for (std::size_t k = 0; k < groups.size(); ++k)
    if (!plan_curve(chart[groups[k]], grid, plans[k].bandwidth, settings, plans[k])) return out;

  std::vector<BinJob> jobs;
  for (std::size_t k = 0; k < groups.size(); ++k) {
    const CurveGroup& g = chart[groups[k]];
    const CurvePlan& p = plans[k];
    const std::size_t per_chunk = std::max<std::size_t>(1, settings.chunk_cells / p.size);
    const std::size_t chunk = std::max(settings.chunk_floor, (g.n + per_chunk - 1) / per_chunk);
    jobs.push_back(BinJob{g.x, g.n, g.stride, p.lo, p.step, p.size, chunk});
  }
  const std::vector<std::vector<double>> counts = linear_bins_many(jobs, workers);
  out.curves.resize(chart.size());
  parallel_for(groups.size(), workers, [&](std::size_t k) {
    out.curves[groups[k]] = kernel_sums(counts[k], chart[groups[k]].n, settings.points, plans[k]);
  });
  out.drawn = true;
  out.grid = std::move(grid);
  return out;
}

}  // namespace

std::vector<ChartCurves> density_curves(const std::vector<std::vector<CurveGroup>>& charts,
                                        const CurveSettings& settings, std::size_t workers) {
  if (settings.points < 2) throw ValueError("a density curve needs at least two drawn points");
  std::size_t points = 0;
  for (const std::vector<CurveGroup>& chart : charts)
    for (const CurveGroup& g : chart) points += g.n;
  std::vector<ChartCurves> out(charts.size());
  // a chart per worker, its groups' passes back to back in one core's cache,
  // unless a few large charts would leave most workers idle: then each on all
  if (2 * charts.size() >= workers || points < charts.size() * kChartOnAllWorkers) {
    parallel_for(charts.size(), workers, [&](std::size_t c) { out[c] = draw_chart(charts[c], settings, 1); });
  } else {
    for (std::size_t c = 0; c < charts.size(); ++c) out[c] = draw_chart(charts[c], settings, workers);
  }
  return out;
}

}  // namespace tarsic::core
