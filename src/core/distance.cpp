#include "core/distance.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "core/errors.hpp"
#include "core/parallel.hpp"

namespace tarsic {
namespace core {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::uint64_t kSign = 0x8000000000000000ULL;

// Compensated sum (Knuth's two-sum, branch-free): the measures add up
// millions of terms and must agree with numpy's pairwise sums far below 1e-12.
struct Accumulator {
  double sum = 0.0;
  double carry = 0.0;
  void add(double v) {
    const double t = sum + v;
    const double bp = t - sum;
    carry += (sum - (t - bp)) + (v - bp);
    sum = t;
  }
  double value() const { return sum + carry; }
};

// Order-preserving map of doubles onto unsigned keys; every NaN becomes the
// largest key, so NaN sorts last as in numpy.
inline std::uint64_t to_key(double v) {
  if (std::isnan(v)) v = kNaN;
  std::uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  return (u & kSign) ? ~u : (u | kSign);
}

inline double from_key(std::uint64_t k) {
  std::uint64_t u = (k & kSign) ? (k ^ kSign) : ~k;
  double v;
  std::memcpy(&v, &u, sizeof v);
  return v;
}

// Least-significant-digit radix sort, 11 bits a pass; passes in which every
// key shares the digit are skipped (typically the sign and exponent bits).
void radix_sort(std::vector<double>& values) {
  constexpr int kBits = 11;
  constexpr int kPasses = 6;
  constexpr std::size_t kRadix = std::size_t{1} << kBits;
  const std::size_t n = values.size();
  std::vector<std::uint64_t> keys(n), spare(n);
  std::vector<std::size_t> counts(kPasses * kRadix, 0);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t k = to_key(values[i]);
    keys[i] = k;
    for (int p = 0; p < kPasses; ++p) ++counts[p * kRadix + ((k >> (p * kBits)) & (kRadix - 1))];
  }
  for (int p = 0; p < kPasses; ++p) {
    std::size_t* c = &counts[p * kRadix];
    if (std::any_of(c, c + kRadix, [n](std::size_t v) { return v == n; })) continue;
    std::size_t offset = 0;
    for (std::size_t d = 0; d < kRadix; ++d) {
      std::size_t here = c[d];
      c[d] = offset;
      offset += here;
    }
    const int shift = p * kBits;
    for (std::size_t i = 0; i < n; ++i) {
      std::uint64_t k = keys[i];
      spare[c[(k >> shift) & (kRadix - 1)]++] = k;
    }
    keys.swap(spare);
  }
  for (std::size_t i = 0; i < n; ++i) values[i] = from_key(keys[i]);
}

// numpy's order for searching: NaN is larger than every number and equal to NaN.
inline bool total_less(double a, double b) { return a < b || (std::isnan(b) && !std::isnan(a)); }

// numpy's linear percentile (q in percent) of a sorted sample without NaN.
double sorted_percentile(const std::vector<double>& s, double q_percent) {
  const std::size_t n = s.size();
  const double virtual_index = static_cast<double>(n - 1) * (q_percent / 100.0);
  if (virtual_index >= static_cast<double>(n - 1)) return s[n - 1];
  const double previous = std::floor(virtual_index);
  const double gamma = virtual_index - previous;
  const std::size_t lo = static_cast<std::size_t>(previous);
  const double a = s[lo], b = s[lo + 1];
  const double diff = b - a;
  // numpy interpolates from the nearer neighbour
  return gamma >= 0.5 ? b - diff * (1 - gamma) : a + diff * gamma;
}

}  // namespace

// ------------------------------------------------------------------ sorting

void sort_values(std::vector<double>& values) {
  if (values.size() < 512) {
    std::sort(values.begin(), values.end(), total_less);
    return;
  }
  radix_sort(values);
}

std::vector<double> drop_nan(const SampleView& x) {
  std::vector<double> out;
  out.reserve(x.size);
  for (std::size_t i = 0; i < x.size; ++i) {
    double v = x[i];
    if (!std::isnan(v)) out.push_back(v);
  }
  return out;
}

// ------------------------------------------------------------------ stability index

// The gathers walk the rows in tiles: every column of the block copies its
// stretch of the tile in turn, so the tile's cache lines are fetched once and
// each output column is written as one run, where a row-by-row walk would
// scatter every row over all the block's outputs.
constexpr std::size_t kTileRows = 256;

namespace {
// Columns c0..c1-1 written to outs[c - c0] + offset.
void gather_tiles(const double* data, std::size_t rows, std::ptrdiff_t row_step, std::ptrdiff_t col_step,
                  std::size_t c0, std::size_t c1, double* const* outs, std::size_t offset) {
  for (std::size_t r0 = 0; r0 < rows; r0 += kTileRows) {
    const std::size_t r1 = std::min(rows, r0 + kTileRows);
    for (std::size_t c = c0; c < c1; ++c) {
      const double* src = data + static_cast<std::ptrdiff_t>(c) * col_step;
      double* dst = outs[c - c0] + offset;
      for (std::size_t r = r0; r < r1; ++r) dst[r] = src[static_cast<std::ptrdiff_t>(r) * row_step];
    }
  }
}
}  // namespace

void gather_columns(const double* data, std::size_t rows, std::ptrdiff_t row_step, std::ptrdiff_t col_step,
                    std::size_t c0, std::size_t c1, double* out) {
  std::vector<double*> outs(c1 - c0);
  for (std::size_t c = 0; c < outs.size(); ++c) outs[c] = out + c * rows;
  gather_tiles(data, rows, row_step, col_step, c0, c1, outs.data(), 0);
}

void gather_present_columns(const double* data, std::size_t rows, std::ptrdiff_t row_step,
                            std::ptrdiff_t col_step, std::size_t c0, std::size_t c1, double* out,
                            std::size_t out_step, std::size_t* counts, double* lo, double* hi) {
  for (std::size_t c = c0; c < c1; ++c) counts[c - c0] = 0;
  for (std::size_t r0 = 0; r0 < rows; r0 += kTileRows) {
    const std::size_t r1 = std::min(rows, r0 + kTileRows);
    for (std::size_t c = c0; c < c1; ++c) {
      const double* src = data + static_cast<std::ptrdiff_t>(c) * col_step;
      double* dst = out + (c - c0) * out_step;
      std::size_t k = counts[c - c0];
      double l = lo[c - c0], h = hi[c - c0];
      for (std::size_t r = r0; r < r1; ++r) {
        const double v = src[static_cast<std::ptrdiff_t>(r) * row_step];
        dst[k] = v;  // overwritten by the next value when NaN
        k += !std::isnan(v);
        l = v < l ? v : l;  // false for NaN: left out
        h = v > h ? v : h;
      }
      lo[c - c0] = l;
      hi[c - c0] = h;
      counts[c - c0] = k;
    }
  }
}

std::vector<std::size_t> count_infinite_columns(const double* data, std::size_t rows, std::ptrdiff_t row_step,
                                                std::ptrdiff_t col_step, std::size_t cols) {
  std::vector<std::size_t> counts(cols, 0);
  for (std::size_t r0 = 0; r0 < rows; r0 += kTileRows) {
    const std::size_t r1 = std::min(rows, r0 + kTileRows);
    for (std::size_t c = 0; c < cols; ++c) {
      const double* src = data + static_cast<std::ptrdiff_t>(c) * col_step;
      std::size_t k = 0;
      if (row_step == 1)  // contiguous columns: a loop the compiler can widen
        for (std::size_t r = r0; r < r1; ++r) k += std::isinf(src[r]);
      else
        for (std::size_t r = r0; r < r1; ++r) k += std::isinf(src[static_cast<std::ptrdiff_t>(r) * row_step]);
      counts[c] += k;
    }
  }
  return counts;
}

void gather_pooled_columns(const double* x, std::size_t x_rows, std::ptrdiff_t x_row_step,
                           std::ptrdiff_t x_col_step, const double* y, std::size_t y_rows,
                           std::ptrdiff_t y_row_step, std::ptrdiff_t y_col_step, std::size_t c0, std::size_t c1,
                           double* const* outs, std::size_t workers) {
  // rows b..e-1 of the pooled order: x's rows first, then y's
  parallel_ranges(x_rows + y_rows, workers, std::size_t{1} << 15, [&](std::size_t b, std::size_t e) {
    if (b < x_rows) {
      const std::size_t end = std::min(e, x_rows);
      gather_tiles(x + static_cast<std::ptrdiff_t>(b) * x_row_step, end - b, x_row_step, x_col_step, c0, c1, outs, b);
    }
    if (e > x_rows) {
      const std::size_t from = std::max(b, x_rows) - x_rows, to = e - x_rows;
      gather_tiles(y + static_cast<std::ptrdiff_t>(from) * y_row_step, to - from, y_row_step, y_col_step, c0, c1,
                   outs, x_rows + from);
    }
  });
}

std::size_t copy_present(const SampleView& x, double* out) {
  std::size_t k = 0;
  for (std::size_t i = 0; i < x.size; ++i) {
    const double v = x[i];
    out[k] = v;
    k += !std::isnan(v);
  }
  return k;
}

Sorted sorted_with_sentinel(std::vector<double>& values) {
  sort_values(values);
  const std::size_t n = values.size();
  values.push_back(std::numeric_limits<double>::infinity());
  return Sorted{values.data(), n};
}

namespace {

// k / b * 100 for k = 0 .. b, in this order of operations.
std::vector<double> percent_points(long buckets) {
  std::vector<double> points(static_cast<std::size_t>(buckets) + 1);
  for (long k = 0; k <= buckets; ++k)
    points[static_cast<std::size_t>(k)] = static_cast<double>(k) / static_cast<double>(buckets) * 100.0;
  return points;
}

// The percent points placed on [lo, hi]: p / (100 / (hi - lo)) + lo, so a
// constant sample puts every edge at its value. The last edge is the maximum
// itself: computed, it can round just below it, and the maximum would then
// fall in no bucket.
std::vector<double> uniform_edges(std::vector<double> points, double lo, double hi) {
  const double divisor = points.back() / (hi - lo);
  for (double& p : points) p = p / divisor + lo;
  if (!std::isnan(lo)) points.back() = hi;
  return points;
}

// Calls visit(c - c0, values, step, 0, r1 - r0) for every column of the
// block over every tile of rows r0..r1-1, tile by tile, as the gathers walk
// them, the values of row r0 + r at values[r * step]. Tiles of columns that
// are not contiguous are first copied out: the copy's loads do not wait on
// each other, where a counting loop's branches would make every cache miss
// wait for the one before.
template <class Visit>
void for_each_tile(const Matrix& m, std::size_t c0, std::size_t c1, Visit&& visit) {
  const std::size_t k = c1 - c0;
  std::vector<double> tile(m.row_step == 1 ? 0 : k * kTileRows);
  std::vector<double*> outs(k);
  for (std::size_t c = 0; c < k; ++c) outs[c] = tile.data() + c * kTileRows;
  for (std::size_t r0 = 0; r0 < m.rows; r0 += kTileRows) {
    const std::size_t r1 = std::min(m.rows, r0 + kTileRows);
    const double* rows = m.data + static_cast<std::ptrdiff_t>(r0) * m.row_step;
    if (m.row_step == 1) {
      for (std::size_t c = c0; c < c1; ++c)
        visit(c - c0, rows + static_cast<std::ptrdiff_t>(c) * m.col_step, 1, 0, r1 - r0);
      continue;
    }
    gather_tiles(rows, r1 - r0, m.row_step, m.col_step, c0, c1, outs.data(), 0);
    for (std::size_t c = 0; c < k; ++c) visit(c, outs[c], 1, 0, r1 - r0);
  }
}

}  // namespace

std::vector<double> psi_edges(const SampleView& expected, Bucketing how, long buckets, bool skip_nan) {
  if (buckets < 1) throw ValueError("the number of buckets must be at least 1");
  std::vector<double> points = percent_points(buckets);

  if (how == Bucketing::PercentPoints) return points;

  std::size_t present = expected.size;
  if (skip_nan) {
    present = 0;
    for (std::size_t i = 0; i < expected.size; ++i) present += !std::isnan(expected[i]);
  }
  if (present == 0)
    throw ValueError(how == Bucketing::Uniform
                         ? "zero-size array to reduction operation minimum which has no identity"
                         : "cannot take a percentile of an empty sample");

  if (how == Bucketing::Uniform) {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    bool nan = false;
    for (std::size_t i = 0; i < expected.size; ++i) {
      const double v = expected[i];
      nan |= std::isnan(v);
      lo = v < lo ? v : lo;
      hi = v > hi ? v : hi;
    }
    if (nan && !skip_nan) lo = hi = kNaN;  // numpy's min and max propagate NaN
    return uniform_edges(std::move(points), lo, hi);
  }

  std::vector<double> sorted = drop_nan(expected);
  if (!skip_nan && sorted.size() != expected.size) return std::vector<double>(points.size(), kNaN);
  sort_values(sorted);
  for (double& p : points) p = sorted_percentile(sorted, p);
  return points;
}

namespace {

// Adds to below[j] how many of the n contiguous values lie below edges[j],
// for each of the m edges, and to *at_most_last how many are at most `last`;
// returns how many are not NaN (NaN is below no edge). One compare-and-add
// sweep per edge over values already in cache, which the compiler widens: no
// value waits on another, where ranking each value among the edges chains a
// load on every comparison before.
__attribute__((target_clones("avx2", "default"))) std::size_t tally_below(const double* x, std::size_t n,
                                                                            const double* edges, std::size_t m,
                                                                            double last, std::size_t* below,
                                                                            std::size_t* at_most_last) {
  std::size_t j = 0;
  for (; j + 4 <= m; j += 4) {  // four edges a sweep: each value loaded once for them
    const double e0 = edges[j], e1 = edges[j + 1], e2 = edges[j + 2], e3 = edges[j + 3];
    std::size_t k0 = 0, k1 = 0, k2 = 0, k3 = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double v = x[i];
      k0 += v < e0;
      k1 += v < e1;
      k2 += v < e2;
      k3 += v < e3;
    }
    below[j] += k0;
    below[j + 1] += k1;
    below[j + 2] += k2;
    below[j + 3] += k3;
  }
  const double e0 = j < m ? edges[j] : 0.0, e1 = j + 1 < m ? edges[j + 1] : 0.0;
  const double e2 = j + 2 < m ? edges[j + 2] : 0.0;
  std::size_t k0 = 0, k1 = 0, k2 = 0, k3 = 0, present = 0;
  for (std::size_t i = 0; i < n; ++i) {  // the edges left over, the closed last edge and the present values
    const double v = x[i];
    k0 += v < e0;
    k1 += v < e1;
    k2 += v < e2;
    k3 += v <= last;
    present += v == v;
  }
  if (j < m) below[j] += k0;
  if (j + 1 < m) below[j + 1] += k1;
  if (j + 2 < m) below[j + 2] += k2;
  *at_most_last += k3;
  return present;
}

// numpy.histogram with explicit edges: count(edge_k <= v < edge_k+1), the
// last bucket closed, each count taken as a difference of searchsorted
// positions. Ranking every value among the sorted edges once gives the same
// differences for any edges, NaN edges included.
class BucketCounter {
 public:
  explicit BucketCounter(const std::vector<double>& edges)
      : edges_(edges), b_(edges.size() - 1), sorted_(edges), last_(edges[b_]), last_nan_(std::isnan(last_)) {
    std::sort(sorted_.begin(), sorted_.end(), total_less);
    const auto first_nan = std::find_if(sorted_.begin(), sorted_.end(), [](double e) { return std::isnan(e); });
    f_ = static_cast<std::size_t>(first_nan - sorted_.begin());
    width_ = b_ + 2;
    bumps_.assign(kTables * width_, 0);
    const double* fe = sorted_.data();
    // A first guess of the rank from the value's place in the edges' range
    // (exact for equal widths), corrected by comparisons: O(1) a value for
    // the usual bucketings, and exact for any edges.
    guess_ = f_ >= 2 && std::isfinite(fe[0]) && std::isfinite(fe[f_ - 1]) && fe[f_ - 1] > fe[0];
    lo_edge_ = guess_ ? fe[0] : 0.0;
    scale_ = guess_ ? static_cast<double>(f_ - 1) / (fe[f_ - 1] - fe[0]) : 0.0;
    // edges a few subnormals apart overflow the scale, and the guess of the
    // lowest edge would be 0 * inf, NaN, which no index can be made from
    guess_ = guess_ && std::isfinite(scale_);
    // few finite edges: each count of values below an edge is tallied directly
    direct_ = edges_.size() <= kDirectEdges &&
              std::all_of(edges_.begin(), edges_.end(), [](double e) { return std::isfinite(e); });
    if (direct_) below_.assign(edges_.size(), 0);
  }

  // Counts the values of a sample, NaN in none of the buckets.
  void add_all(const SampleView& x) {
    if (!direct_) {
      for (std::size_t i = 0; i < x.size; ++i) add(x[i], i);
      return;
    }
    double tile[kTileRows];
    for (std::size_t r0 = 0; r0 < x.size; r0 += kTileRows) {
      const std::size_t m = std::min(x.size - r0, kTileRows);
      if (x.stride == 1) {
        tally(x.data + r0, m);
        continue;
      }
      copy_run(x, r0, m, tile);
      tally(tile, m);
    }
  }

 private:
  // One value among the ranked edges (not the direct tallies); `i` only
  // spreads neighbouring values over the tables.
  void add(double v, std::size_t i) {
    const double* fe = sorted_.data();
    const std::size_t F = f_;
    std::size_t pos;
    if (std::isnan(v)) {
      pos = b_ + 1;
    } else if (guess_) {
      // t + 1 >= 0, so truncation floors it (no call to floor); only a guess
      const double t = std::min(std::max((v - lo_edge_) * scale_, -1.0), static_cast<double>(F - 1));
      pos = static_cast<std::size_t>(t + 1.0);
      while (pos > 0 && fe[pos - 1] > v) --pos;
      while (pos < F && fe[pos] <= v) ++pos;
    } else {
      pos = 0;
      for (std::size_t j = 0; j < F; ++j) pos += fe[j] <= v;
    }
    ++bumps_[(i % kTables) * width_ + pos];
    at_most_last_ += last_nan_ || v <= last_;
  }

 public:
  // Counts the values src[r * step], r0 <= r < r1, that are not NaN, as if
  // the sample held only those; returns their number.
  std::size_t add_present(const double* src, std::ptrdiff_t step, std::size_t r0, std::size_t r1) {
    if (direct_) {
      if (step == 1) {
        std::size_t m = 0;
        for (std::size_t r = r0; r < r1; r += kTileRows) m += tally(src + r, std::min(r1 - r, kTileRows));
        return m;
      }
      add_all(SampleView{src + static_cast<std::ptrdiff_t>(r0) * step, step, r1 - r0});
      std::size_t m = 0;
      for (std::size_t r = r0; r < r1; ++r) m += !std::isnan(src[static_cast<std::ptrdiff_t>(r) * step]);
      return m;
    }
    if (!guess_ || f_ + 2 > kMaxPadded) return add_present_general(src, step, r0, r1);
    // Locals, so that the table increments cannot be taken to change them,
    // and the finite edges between NaN sentinels, which every comparison
    // fails: the corrections stop at either end unguarded.
    double pe[kMaxPadded];
    const std::size_t F = f_;
    pe[0] = pe[F + 1] = kNaN;
    std::copy(sorted_.begin(), sorted_.begin() + static_cast<std::ptrdiff_t>(F), pe + 1);
    const double lo = lo_edge_, scale = scale_, top = static_cast<double>(F - 1), last = last_;
    const std::size_t width = width_;
    std::size_t* bumps = bumps_.data();
    std::size_t m = 0, at_most_last = 0;
    for (std::size_t r = r0; r < r1; ++r) {
      const double v = src[static_cast<std::ptrdiff_t>(r) * step];
      if (std::isnan(v)) continue;
      double t = (v - lo) * scale;  // not NaN: v is a number and the scale finite
      t = t < -1.0 ? -1.0 : t;
      t = t > top ? top : t;
      // pe[pos] is sorted edge pos - 1; t + 1 >= 0, so truncation floors it
      std::ptrdiff_t pos = static_cast<std::ptrdiff_t>(t + 1.0);
      // the guess is off by one at most but near an edge: one step each
      // way without branches, the loops only for what rounding leaves
      pos -= pe[pos] > v;
      pos += pe[pos + 1] <= v;
      if (__builtin_expect(pe[pos] > v || pe[pos + 1] <= v, 0)) {
        while (pe[pos] > v) --pos;
        while (pe[pos + 1] <= v) ++pos;
      }
      ++bumps[(r % kTables) * width + static_cast<std::size_t>(pos)];
      at_most_last += v <= last;
      ++m;
    }
    at_most_last_ += last_nan_ ? m : at_most_last;  // a NaN last edge takes every value
    return m;
  }

  std::vector<double> counts() const {
    if (direct_) {
      std::vector<double> out(b_);
      for (std::size_t k = 0; k + 1 < b_; ++k) out[k] = static_cast<double>(below_[k + 1] - below_[k]);
      out[b_ - 1] = static_cast<double>(at_most_last_) - static_cast<double>(below_[b_ - 1]);
      return out;
    }
    std::vector<std::size_t> bump(width_, 0);
    for (std::size_t t = 0; t < kTables; ++t)
      for (std::size_t j = 0; j < width_; ++j) bump[j] += bumps_[t * width_ + j];
    std::vector<std::size_t> below(b_ + 2, 0);  // below[j]: values before sorted edge j
    std::size_t running = 0;
    for (std::size_t j = 0; j < b_ + 1; ++j) {
      running += bump[j];
      below[j] = running;
    }
    auto count_below = [&](double e) {
      std::size_t j = static_cast<std::size_t>(
          std::lower_bound(sorted_.begin(), sorted_.end(), e, total_less) - sorted_.begin());
      return static_cast<double>(below[j]);
    };
    std::vector<double> out(b_);
    for (std::size_t k = 0; k + 1 < b_; ++k) out[k] = count_below(edges_[k + 1]) - count_below(edges_[k]);
    out[b_ - 1] = static_cast<double>(at_most_last_) - count_below(edges_[b_ - 1]);
    return out;
  }

 private:
  static constexpr std::size_t kMaxPadded = 64;
  // up to this many edges a sweep per edge costs less than ranking each value
  static constexpr std::size_t kDirectEdges = 33;

  std::size_t tally(const double* x, std::size_t n) {
    return tally_below(x, n, edges_.data(), edges_.size(), last_, below_.data(), &at_most_last_);
  }

  std::size_t add_present_general(const double* src, std::ptrdiff_t step, std::size_t r0, std::size_t r1) {
    std::size_t m = 0;
    for (std::size_t r = r0; r < r1; ++r) {
      const double v = src[static_cast<std::ptrdiff_t>(r) * step];
      if (std::isnan(v)) continue;
      add(v, r);
      ++m;
    }
    return m;
  }

  // four interleaved tables: neighbouring values often share a bucket, and
  // one table would make every increment wait for the one before
  static constexpr std::size_t kTables = 4;
  std::vector<double> edges_;
  std::size_t b_;
  std::vector<double> sorted_;
  double last_;
  bool last_nan_;
  std::size_t f_ = 0, width_ = 0;
  std::vector<std::size_t> bumps_;
  std::size_t at_most_last_ = 0;
  bool guess_ = false;
  double lo_edge_ = 0.0, scale_ = 0.0;
  bool direct_ = false;
  std::vector<std::size_t> below_;  // values below each edge, in the edges' own order
};

// The index from both samples' bucket counts and sizes.
double psi_from_counts(const std::vector<double>& e, const std::vector<double>& a, double ne, double na) {
  double index = 0.0;
  for (std::size_t k = 0; k < e.size(); ++k) {
    double es = e[k] / ne, as = a[k] / na;
    // empty buckets would make the logarithm infinite
    if (as == 0) as = 0.0001;
    if (es == 0) es = 0.0001;
    index += (es - as) * std::log(es / as);
  }
  return index;
}

}  // namespace

std::vector<double> bucket_counts(const SampleView& x, const std::vector<double>& edges) {
  BucketCounter counter(edges);
  counter.add_all(x);
  return counter.counts();
}

namespace {
double present_count(const SampleView& x, bool skip_nan) {
  if (!skip_nan) return static_cast<double>(x.size);
  std::size_t k = 0;
  for (std::size_t i = 0; i < x.size; ++i) k += !std::isnan(x[i]);
  return static_cast<double>(k);
}
}  // namespace

double psi_index(const SampleView& expected, const SampleView& actual, Bucketing how, long buckets,
                 bool skip_nan) {
  const std::vector<double> edges = psi_edges(expected, how, buckets, skip_nan);
  std::vector<double> e = bucket_counts(expected, edges);
  std::vector<double> a = bucket_counts(actual, edges);
  const double ne = present_count(expected, skip_nan), na = present_count(actual, skip_nan);
  return psi_from_counts(e, a, ne, na);
}

std::vector<double> psi_columns(const Matrix& expected, const Matrix& actual, std::size_t c0, std::size_t c1,
                                Bucketing how, long buckets) {
  if (how == Bucketing::Quantile) throw ValueError("quantile buckets need the sorted expected sample");
  const std::size_t k = c1 - c0;
  if (k > 1 && expected.row_step == 1 && actual.row_step == 1) {
    // contiguous columns one at a time: the counts read the expected column
    // while the pass for its range has left it in cache
    std::vector<double> out(k);
    for (std::size_t c = c0; c < c1; ++c) out[c - c0] = psi_columns(expected, actual, c, c + 1, how, buckets)[0];
    return out;
  }
  // the range of each expected column's present values, in row order as
  // psi_edges takes it
  std::vector<double> lo(k, std::numeric_limits<double>::infinity()), hi(k, -lo[0]);
  std::vector<std::size_t> ne(k, 0), na(k, 0);
  if (how == Bucketing::Uniform) {
    for_each_tile(expected, c0, c1, [&](std::size_t c, const double* src, std::ptrdiff_t step, std::size_t r0,
                                        std::size_t r1) {
      double l = lo[c], h = hi[c];
      std::size_t m = ne[c];
      for (std::size_t r = r0; r < r1; ++r) {
        const double v = src[static_cast<std::ptrdiff_t>(r) * step];
        m += !std::isnan(v);
        l = v < l ? v : l;  // false for NaN: left out
        h = v > h ? v : h;
      }
      lo[c] = l;
      hi[c] = h;
      ne[c] = m;
    });
  }
  std::vector<BucketCounter> ce, ca;
  for (std::size_t c = 0; c < k; ++c) {
    std::vector<double> edges;
    if (how == Bucketing::Uniform) {
      if (ne[c] == 0) throw ValueError("zero-size array to reduction operation minimum which has no identity");
      edges = uniform_edges(percent_points(buckets), lo[c], hi[c]);
    } else {
      edges = percent_points(buckets);
    }
    ce.emplace_back(edges);
    ca.emplace_back(edges);
  }
  auto count = [](std::vector<BucketCounter>& counters, std::vector<std::size_t>& present, bool tally) {
    return [&counters, &present, tally](std::size_t c, const double* src, std::ptrdiff_t step, std::size_t r0,
                                        std::size_t r1) {
      const std::size_t m = counters[c].add_present(src, step, r0, r1);
      if (tally) present[c] += m;
    };
  };
  for_each_tile(expected, c0, c1, count(ce, ne, how != Bucketing::Uniform));
  for_each_tile(actual, c0, c1, count(ca, na, true));
  std::vector<double> out(k);
  for (std::size_t c = 0; c < k; ++c)
    out[c] = psi_from_counts(ce[c].counts(), ca[c].counts(), static_cast<double>(ne[c]), static_cast<double>(na[c]));
  return out;
}

// ------------------------------------------------------------------ two-sample statistics

namespace {

// One step of a merge of two sorted samples without NaN, taking equal values
// from `a` first; the +inf sentinels make every read valid. After the step,
// `run_end` tells whether the value taken is the last of its run of equal
// values across both samples, and `next` is the value that follows
// (meaningful when `more`).
struct MergeWalk {
  const double* a;
  const double* b;
  std::size_t n1, n2, i = 0, j = 0;
  double v = 0.0, next = 0.0;
  bool run_end = false, more = true;

  MergeWalk(const Sorted& x, const Sorted& y) : a(x.data), b(y.data), n1(x.n), n2(y.n) {}

  void step() {
    const double ha = a[i], hb = b[j];
    // a sentinel never wins a tie against a real +inf
    const bool take_a = (ha < hb) | ((ha == hb) & (i < n1));
    v = take_a ? ha : hb;
    i += take_a;
    j += !take_a;
    more = (i < n1) | (j < n2);
    next = std::min(a[i], b[j]);
    run_end = !more | (next > v);
  }
};

}  // namespace

double ks_statistic(const Sorted& a, const Sorted& b) {
  const double d1 = static_cast<double>(a.n), d2 = static_cast<double>(b.n);
  double max_diff = -std::numeric_limits<double>::infinity();
  double min_diff = std::numeric_limits<double>::infinity();
  MergeWalk w(a, b);
  for (std::size_t k = 0, total = a.n + b.n; k < total; ++k) {
    w.step();
    // the distribution functions are compared after every value of a run
    const double diff = static_cast<double>(w.i) / d1 - static_cast<double>(w.j) / d2;
    max_diff = w.run_end ? std::max(max_diff, diff) : max_diff;
    min_diff = w.run_end ? std::min(min_diff, diff) : min_diff;
  }
  const double min_s = std::clamp(-min_diff, 0.0, 1.0);
  return min_s > max_diff ? min_s : max_diff;
}

namespace {

// The walk of ks_statistic over the values of one bucket of each sample,
// which lie above every value counted before (i0 of x, j0 of y) and below
// every value after; both sorted, each followed by a +inf sentinel.
void ks_walk_bucket(const Sorted& a, const Sorted& b, std::size_t i0, std::size_t j0, double d1, double d2,
                    double& max_diff, double& min_diff) {
  MergeWalk w(a, b);
  for (std::size_t k = 0, total = a.n + b.n; k < total; ++k) {
    w.step();
    const double diff = static_cast<double>(i0 + w.i) / d1 - static_cast<double>(j0 + w.j) / d2;
    max_diff = w.run_end ? std::max(max_diff, diff) : max_diff;
    min_diff = w.run_end ? std::min(min_diff, diff) : min_diff;
  }
}

double ks_by_sorting(const double* x, std::size_t n1, const double* y, std::size_t n2) {
  std::vector<double> a(x, x + n1), b(y, y + n2);
  const Sorted sa = sorted_with_sentinel(a), sb = sorted_with_sentinel(b);
  return ks_statistic(sa, sb);
}

}  // namespace

namespace {

// The statistic from both samples' bucket counts: exact at every bucket's
// end, and the buckets that leave room for a larger difference inside
// sorted and walked. bucket_of(values, q, first) is value q's bucket.
template <class BucketOf>
double counted_statistic(const double* x, std::size_t n1, const std::uint32_t* cx, const double* y, std::size_t n2,
                         const std::uint32_t* cy, std::size_t buckets, const BucketOf& bucket_of) {
  // The end of every non-empty bucket ends a run of equal values, so the
  // difference there is one the walk over sorted values would compare.
  const double d1 = static_cast<double>(n1), d2 = static_cast<double>(n2);
  double max_diff = -std::numeric_limits<double>::infinity();
  double min_diff = std::numeric_limits<double>::infinity();
  std::size_t i = 0, j = 0;
  for (std::size_t k = 0; k < buckets; ++k) {
    if (cx[k] + cy[k] == 0) continue;
    i += cx[k];
    j += cy[k];
    const double diff = static_cast<double>(i) / d1 - static_cast<double>(j) / d2;
    max_diff = std::max(max_diff, diff);
    min_diff = std::min(min_diff, diff);
  }

  // Inside a bucket the difference stays between its value with all of the
  // bucket's y counted and none of its x, and the reverse. Buckets that
  // cannot beat the best end value (with room for rounding) are skipped:
  // whichever side wins is then found exactly.
  const double best = std::max(max_diff, -min_diff) - 1e-9;
  std::vector<std::int32_t> slot(buckets, -1);
  std::vector<std::size_t> starts_x, starts_y, first_i, first_j, which;
  std::size_t total_x = 0, total_y = 0;
  i = j = 0;
  for (std::size_t k = 0; k < buckets; ++k) {
    const std::size_t m = cx[k] + cy[k];
    if (m >= 2) {
      const double upper = static_cast<double>(i + cx[k]) / d1 - static_cast<double>(j) / d2;
      const double lower = static_cast<double>(i) / d1 - static_cast<double>(j + cy[k]) / d2;
      if (upper >= best || -lower >= best) {
        slot[k] = static_cast<std::int32_t>(which.size());
        which.push_back(k);
        starts_x.push_back(total_x);
        starts_y.push_back(total_y);
        first_i.push_back(i);
        first_j.push_back(j);
        total_x += cx[k] + 1;  // room for the sentinel
        total_y += cy[k] + 1;
      }
    }
    i += cx[k];
    j += cy[k];
  }
  std::vector<double> vx(total_x), vy(total_y);
  std::vector<std::size_t> fill_x(starts_x), fill_y(starts_y);
  for (std::size_t q = 0; q < n1; ++q) {
    const std::int32_t s = slot[bucket_of(x, q, true)];
    if (s >= 0) vx[fill_x[static_cast<std::size_t>(s)]++] = x[q];
  }
  for (std::size_t q = 0; q < n2; ++q) {
    const std::int32_t s = slot[bucket_of(y, q, false)];
    if (s >= 0) vy[fill_y[static_cast<std::size_t>(s)]++] = y[q];
  }
  const double inf = std::numeric_limits<double>::infinity();
  for (std::size_t s = 0; s < which.size(); ++s) {
    const std::size_t k = which[s];
    double* ax = vx.data() + starts_x[s];
    double* ay = vy.data() + starts_y[s];
    std::sort(ax, ax + cx[k]);
    std::sort(ay, ay + cy[k]);
    ax[cx[k]] = inf;
    ay[cy[k]] = inf;
    ks_walk_bucket(Sorted{ax, cx[k]}, Sorted{ay, cy[k]}, first_i[s], first_j[s], d1, d2, max_diff, min_diff);
  }
  const double min_s = std::clamp(-min_diff, 0.0, 1.0);
  return min_s > max_diff ? min_s : max_diff;
}

}  // namespace

double ks_statistic_unsorted(const double* x, std::size_t n1, const double* y, std::size_t n2, double lo,
                             double hi) {
  const std::size_t buckets = ks_buckets(n1 + n2, lo, hi);
  if (buckets == 0) return ks_by_sorting(x, n1, y, n2);
  const double scale = ks_bucket_scale(buckets, lo, hi);

  // a monotone bucket of each value: equal values share a bucket, and every
  // value of a bucket is below every value of the next
  const double top = static_cast<double>(buckets - 1);
  auto bucket_of = [lo, scale, top](double v) {
    const double t = (v - lo) * scale;
    return static_cast<std::size_t>(t < top ? t : top);
  };
  // Four count tables taken in turn, summed after: neighbouring values often
  // share a bucket, and one table would make every increment wait for the
  // one before it.
  std::vector<std::uint32_t> cx(buckets, 0), cy(buckets, 0), lanes(4 * buckets);
  auto count_into = [&](const double* v, std::size_t m, std::vector<std::uint32_t>& out) {
    std::fill(lanes.begin(), lanes.end(), 0u);
    std::uint32_t* l0 = lanes.data();
    std::uint32_t* l1 = l0 + buckets;
    std::uint32_t* l2 = l1 + buckets;
    std::uint32_t* l3 = l2 + buckets;
    std::size_t q = 0;
    for (; q + 4 <= m; q += 4) {
      ++l0[bucket_of(v[q])];
      ++l1[bucket_of(v[q + 1])];
      ++l2[bucket_of(v[q + 2])];
      ++l3[bucket_of(v[q + 3])];
    }
    for (; q < m; ++q) ++l0[bucket_of(v[q])];
    for (std::size_t k = 0; k < buckets; ++k) out[k] = l0[k] + l1[k] + l2[k] + l3[k];
  };
  count_into(x, n1, cx);
  count_into(y, n2, cy);
  return counted_statistic(x, n1, cx.data(), y, n2, cy.data(), buckets,
                           [&](const double* v, std::size_t q, bool) { return bucket_of(v[q]); });
}

std::size_t ks_buckets(std::size_t n, double lo, double hi) {
  constexpr std::size_t kMaxBuckets = std::size_t{1} << 15;  // both count tables stay in cache
  const std::size_t buckets = std::min(kMaxBuckets, n / 16);
  const double scale = ks_bucket_scale(buckets, lo, hi);
  if (buckets < 16 || !std::isfinite(lo) || !std::isfinite(hi) || !(hi > lo) || !std::isfinite(scale) ||
      n > std::numeric_limits<std::uint32_t>::max())
    return 0;
  return buckets;
}

double ks_statistic_counted(const double* x, const std::uint16_t* code_x, const std::uint32_t* cx, std::size_t n1,
                            const double* y, const std::uint16_t* code_y, const std::uint32_t* cy, std::size_t n2,
                            std::size_t buckets) {
  return counted_statistic(x, n1, cx, y, n2, cy, buckets, [&](const double*, std::size_t q, bool first) {
    return static_cast<std::size_t>(first ? code_x[q] : code_y[q]);
  });
}

Scaling pooled_scaling(const Sorted& a, const Sorted& b) {
  const double n = static_cast<double>(a.n + b.n);
  Accumulator total;
  for (std::size_t i = 0; i < a.n; ++i) total.add(a.data[i]);
  for (std::size_t i = 0; i < b.n; ++i) total.add(b.data[i]);
  const double mean = total.value() / n;
  Accumulator squares, correction;
  auto visit = [&](double v) {
    const double t = v - mean;
    correction.add(t);
    squares.add(t * t);
  };
  for (std::size_t i = 0; i < a.n; ++i) visit(a.data[i]);
  for (std::size_t i = 0; i < b.n; ++i) visit(b.data[i]);
  const double c = correction.value();
  const double var = (squares.value() - c * c / n) / n;
  Scaling s;
  s.mean = mean;
  // a deviation within rounding of zero is no deviation (scikit-learn's rule)
  const double eps = std::numeric_limits<double>::epsilon();
  const double bound = n * eps * var + (n * mean * eps) * (n * mean * eps);
  s.scale = (var <= bound) ? 1.0 : std::sqrt(var);
  return s;
}

double wasserstein_sorted(const Sorted& a, const Sorted& b, const Scaling& s) {
  for (std::size_t i = 0; i < a.n; ++i) a.data[i] = (a.data[i] - s.mean) / s.scale;
  for (std::size_t i = 0; i < b.n; ++i) b.data[i] = (b.data[i] - s.mean) / s.scale;
  const double d1 = static_cast<double>(a.n), d2 = static_cast<double>(b.n);
  Accumulator area;
  MergeWalk w(a, b);
  for (std::size_t k = 0, total = a.n + b.n; k < total; ++k) {
    w.step();
    if (w.run_end && w.more)
      area.add(std::fabs(static_cast<double>(w.i) / d1 - static_cast<double>(w.j) / d2) * (w.next - w.v));
  }
  return area.value();
}

// ------------------------------------------------------------------ energy distance

namespace {

// Sums of |u - v| over ordered pairs, from one walk over the pooled sorted
// values: every gap between neighbours counts once per pair it separates, so
// all terms are non-negative and nothing cancels.
void pair_sums_1d(std::vector<double> x, std::vector<double> y, double& sxx, double& syy, double& sxy) {
  const Sorted sx = sorted_with_sentinel(x), sy = sorted_with_sentinel(y);
  const double dn = static_cast<double>(sx.n), dm = static_cast<double>(sy.n);
  Accumulator axx, ayy, axy;
  MergeWalk w(sx, sy);
  for (std::size_t k = 0, total = sx.n + sy.n; k < total; ++k) {
    w.step();
    if (!(w.run_end && w.more)) continue;
    const double gap = w.next - w.v;
    const double cx = static_cast<double>(w.i), cy = static_cast<double>(w.j);
    axx.add(gap * 2 * cx * (dn - cx));
    ayy.add(gap * 2 * cy * (dm - cy));
    axy.add(gap * (cx * (dm - cy) + (dn - cx) * cy));
  }
  sxx = axx.value();
  syy = ayy.value();
  sxy = axy.value();
}

double euclid(const double* u, const double* v, std::size_t d) {
  double s = 0.0;
  for (std::size_t k = 0; k < d; ++k) {
    const double t = u[k] - v[k];
    s += t * t;
  }
  return std::sqrt(s);
}

double pair_sum_within(const double* x, std::size_t n, std::size_t d) {
  Accumulator acc;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) acc.add(euclid(x + i * d, x + j * d, d));
  return 2 * acc.value();
}

}  // namespace

double energy_distance(const double* x, std::size_t n, const double* y, std::size_t m, std::size_t d) {
  if (n == 0 || m == 0) return kNaN;  // the mean of no distances
  double sxx, syy, sxy;
  if (d == 1) {
    pair_sums_1d(std::vector<double>(x, x + n), std::vector<double>(y, y + m), sxx, syy, sxy);
  } else {
    sxx = pair_sum_within(x, n, d);
    syy = pair_sum_within(y, m, d);
    Accumulator acc;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < m; ++j) acc.add(euclid(x + i * d, y + j * d, d));
    sxy = acc.value();
  }
  const double dn = static_cast<double>(n), dm = static_cast<double>(m);
  return 2 * (sxy / (dn * dm)) - sxx / (dn * dn) - syy / (dm * dm);
}

// ------------------------------------------------------------------ empirical distribution

std::vector<double> running_shares(const std::vector<double>& counts) {
  std::vector<double> out(counts.size());
  double running = 0.0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    running += counts[i];
    out[i] = running;
  }
  if (!out.empty()) {
    const double total = out.back();
    for (double& v : out) v /= total;
  }
  return out;
}

Ecdf ecdf(std::vector<double> values) {
  sort_values(values);
  return ecdf_sorted(values.data(), values.size());
}

Ecdf ecdf_sorted(const double* values, std::size_t n) {
  Ecdf out;
  out.x.resize(n);
  out.y.resize(n);
  const std::size_t k = ecdf_sorted(values, n, out.x.data(), out.y.data());
  out.x.resize(k);
  out.y.resize(k);
  return out;
}

std::size_t ecdf_sorted(const double* values, std::size_t n, double* x, double* y) {
  // the running count is a whole number, exact in a double: the share equals
  // running_shares' running sum over the total
  const double total = static_cast<double>(n);
  std::size_t k = 0;
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i + 1;
    if (std::isnan(values[i])) {
      j = n;  // every NaN is one value, as numpy.unique keeps them
    } else {
      while (j < n && values[j] == values[i]) ++j;
    }
    x[k] = values[i];
    y[k] = static_cast<double>(j) / total;
    ++k;
    i = j;
  }
  return k;
}

Ecdf ecdf(std::vector<std::int64_t> values, std::vector<std::int64_t>& distinct) {
  std::sort(values.begin(), values.end());
  Ecdf out;
  std::vector<double> counts;
  distinct.clear();
  for (std::size_t i = 0; i < values.size();) {
    std::size_t j = i + 1;
    while (j < values.size() && values[j] == values[i]) ++j;
    distinct.push_back(values[i]);
    counts.push_back(static_cast<double>(j - i));
    i = j;
  }
  out.y = running_shares(counts);
  return out;
}

// ------------------------------------------------------------------ ranking

std::vector<std::size_t> rank_descending(const std::vector<double>& scores) {
  std::vector<std::size_t> order(scores.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const double sa = scores[a], sb = scores[b];
    if (std::isnan(sa)) return false;
    return std::isnan(sb) || sa > sb;
  });
  return order;
}

}  // namespace core
}  // namespace tarsic
