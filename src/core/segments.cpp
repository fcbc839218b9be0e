#include "core/segments.hpp"

#include "core/parallel.hpp"
#include "core/segment_tally.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TARSIC_AVX2_CODES 1
#endif

namespace tarsic {
namespace core {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// numpy's monotonicity test of digitize: 1 increasing, -1 decreasing, 0 neither;
// equal neighbours never decide it.
int monotonicity(const std::vector<double>& e) {
  std::size_t i = 1;
  while (i < e.size() && e[i - 1] == e[i]) ++i;
  if (i >= e.size()) return 1;
  if (e[i - 1] < e[i]) {
    for (; i < e.size(); ++i)
      if (e[i - 1] > e[i]) return 0;
    return 1;
  }
  for (; i < e.size(); ++i)
    if (e[i - 1] < e[i]) return 0;
  return -1;
}

// The order statistics numpy's linear quantiles at levels q read among m
// sorted values (m > 0): each level's two neighbours, and all of them sorted
// and distinct for the selection.
struct Need {
  double vi;
  std::size_t prev, next;
};
struct Needs {
  std::vector<Need> at;             // one per level
  std::vector<std::size_t> ranks;   // sorted, distinct
};

Needs needs_of(std::size_t m, const std::vector<double>& q) {
  Needs out;
  for (double qi : q) {
    const double vi = static_cast<double>(m - 1) * qi;
    Need nd{vi, m - 1, m - 1};
    if (!(vi >= static_cast<double>(m - 1))) {
      const double f = std::floor(vi < 0 ? 0 : vi);
      nd.prev = static_cast<std::size_t>(f);
      nd.next = nd.prev + 1;
    }
    out.at.push_back(nd);
    out.ranks.push_back(nd.prev);
    out.ranks.push_back(nd.next);
  }
  std::sort(out.ranks.begin(), out.ranks.end());
  out.ranks.erase(std::unique(out.ranks.begin(), out.ranks.end()), out.ranks.end());
  return out;
}

// numpy's linear interpolation of a level between its order statistics a, b.
double interpolate(const Need& nd, std::size_t m, double a, double b) {
  // gamma as numpy forms it: against the clipped previous index (-1 past the end)
  const double prev_index = nd.vi >= static_cast<double>(m - 1) ? -1.0
                            : nd.vi < 0                         ? 0.0
                                                                : static_cast<double>(nd.prev);
  const double t = nd.vi - prev_index;
  const double d = b - a;
  return t >= 0.5 ? b - d * (1 - t) : a + d * t;
}

// Puts the order statistics of ranks [k, kend) (sorted, distinct, within
// [lo, hi)) in place: the middle rank splits the range and each side takes its
// own ranks, so the cost grows with log(ranks), not with their number. A rank
// right after a placed one is the minimum of what follows it.
void select_ranks(double* v, std::size_t lo, std::size_t hi, const std::size_t* k, const std::size_t* kend) {
  while (k != kend) {
    const std::size_t* mid = k + (kend - k) / 2;
    const std::size_t m = *mid;
    std::nth_element(v + lo, v + m, v + hi);
    select_ranks(v, lo, m, k, mid);
    k = mid + 1;
    lo = m + 1;
    while (k != kend && *k == lo) {
      std::iter_swap(v + lo, std::min_element(v + lo, v + hi));
      ++k;
      ++lo;
    }
  }
}

// Segment codes of a block of one column already gathered contiguously: a
// row's code is the number of inner edges <= its value (the edges are sorted,
// so that is its place), NaN the last segment. Eight rows are compared with
// each edge at once in vector registers.
#if defined(TARSIC_AVX2_CODES)
// NaN rows in the last segment; the low halves of two registers of 64-bit
// counts, eight to a register, in row order.
__attribute__((target("avx2"))) inline __m256i nan_last(__m256i c, __m256d xv, __m256i last) {
  return _mm256_blendv_epi8(c, last, _mm256_castpd_si256(_mm256_cmp_pd(xv, xv, _CMP_UNORD_Q)));
}
__attribute__((target("avx2"))) inline __m256i low_halves(__m256i a, __m256i b) {
  const __m256 lo = _mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), _MM_SHUFFLE(2, 0, 2, 0));
  return _mm256_permute4x64_epi64(_mm256_castps_si256(lo), _MM_SHUFFLE(3, 1, 2, 0));
}

// The same codes, sixteen rows at once in 256-bit registers, where the
// processor has them; returns the rows coded (a multiple of sixteen).
__attribute__((target("avx2"))) std::size_t block_codes_avx2(const double* e, std::size_t ne,
                                                             const double* __restrict x, std::size_t m,
                                                             int32_t* __restrict out) {
  const __m256i lastv = _mm256_set1_epi64x(static_cast<long long>(ne));
  std::size_t i = 0;
  for (; i + 16 <= m; i += 16) {
    const __m256d x0 = _mm256_loadu_pd(x + i), x1 = _mm256_loadu_pd(x + i + 4);
    const __m256d x2 = _mm256_loadu_pd(x + i + 8), x3 = _mm256_loadu_pd(x + i + 12);
    __m256i c0 = _mm256_setzero_si256(), c1 = c0, c2 = c0, c3 = c0;
    for (std::size_t j = 0; j < ne; ++j) {
      const __m256d ej = _mm256_broadcast_sd(e + j);
      c0 = _mm256_sub_epi64(c0, _mm256_castpd_si256(_mm256_cmp_pd(ej, x0, _CMP_LE_OQ)));
      c1 = _mm256_sub_epi64(c1, _mm256_castpd_si256(_mm256_cmp_pd(ej, x1, _CMP_LE_OQ)));
      c2 = _mm256_sub_epi64(c2, _mm256_castpd_si256(_mm256_cmp_pd(ej, x2, _CMP_LE_OQ)));
      c3 = _mm256_sub_epi64(c3, _mm256_castpd_si256(_mm256_cmp_pd(ej, x3, _CMP_LE_OQ)));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                        low_halves(nan_last(c0, x0, lastv), nan_last(c1, x1, lastv)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 8),
                        low_halves(nan_last(c2, x2, lastv), nan_last(c3, x3, lastv)));
  }
  return i;
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

void block_codes(const std::vector<double>& inner, const double* __restrict x, std::size_t m,
                 int32_t* __restrict out) {
  const std::size_t ne = inner.size();
  const int32_t last = static_cast<int32_t>(ne);
  const double* e = inner.data();
  std::size_t i = 0;
#if defined(TARSIC_AVX2_CODES)
  if (m >= 16 && has_avx2()) i = block_codes_avx2(e, ne, x, m, out);
#endif
#if defined(__SSE2__)
  const __m128i lastv = _mm_set1_epi64x(last);
  for (; i + 8 <= m; i += 8) {
    __m128d x0 = _mm_loadu_pd(x + i), x1 = _mm_loadu_pd(x + i + 2);
    __m128d x2 = _mm_loadu_pd(x + i + 4), x3 = _mm_loadu_pd(x + i + 6);
    __m128i c0 = _mm_setzero_si128(), c1 = c0, c2 = c0, c3 = c0;
    for (std::size_t j = 0; j < ne; ++j) {
      const __m128d ej = _mm_set1_pd(e[j]);
      // a true compare is all ones, -1 as an integer
      c0 = _mm_sub_epi64(c0, _mm_castpd_si128(_mm_cmple_pd(ej, x0)));
      c1 = _mm_sub_epi64(c1, _mm_castpd_si128(_mm_cmple_pd(ej, x1)));
      c2 = _mm_sub_epi64(c2, _mm_castpd_si128(_mm_cmple_pd(ej, x2)));
      c3 = _mm_sub_epi64(c3, _mm_castpd_si128(_mm_cmple_pd(ej, x3)));
    }
    auto fix = [&](__m128i c, __m128d xv) {
      const __m128i nan = _mm_castpd_si128(_mm_cmpunord_pd(xv, xv));
      return _mm_or_si128(_mm_andnot_si128(nan, c), _mm_and_si128(nan, lastv));
    };
    c0 = fix(c0, x0);
    c1 = fix(c1, x1);
    c2 = fix(c2, x2);
    c3 = fix(c3, x3);
    // the low halves of the 64-bit counts, four to a register
    const __m128 lo01 = _mm_shuffle_ps(_mm_castsi128_ps(c0), _mm_castsi128_ps(c1), _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 lo23 = _mm_shuffle_ps(_mm_castsi128_ps(c2), _mm_castsi128_ps(c3), _MM_SHUFFLE(2, 0, 2, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_castps_si128(lo01));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 4), _mm_castps_si128(lo23));
  }
#endif
  for (; i < m; ++i) {
    const double v = x[i];
    int32_t c = 0;
    for (std::size_t j = 0; j < ne; ++j) c += e[j] <= v;
    out[i] = v != v ? last : c;
  }
}



// Blocks of rows fixed by n alone: ranges of kRangeRows rows go to the
// workers, each read in blocks of kBlockRows.
constexpr std::size_t kBlockRows = 512, kRangeRows = 128 * kBlockRows;

// Rows per segment of a contiguous run under an increasing cut, added into
// counts[0 .. ne]: for every inner edge the number of values at or above it,
// eight values compared with each edge at once, so a segment's count is the
// difference of its two edges' numbers (NaN in the last segment, as cut).
// No row's code is formed. Returns false (nothing added) for more than
// kCountEdges inner edges.
constexpr std::size_t kCountEdges = 32;
bool block_counts(const std::vector<double>& inner, const double* __restrict x, std::size_t m,
                  int64_t* __restrict counts) {
  const std::size_t ne = inner.size();
  if (ne > kCountEdges) return false;
  const double* e = inner.data();
  int64_t ge[kCountEdges];
  for (std::size_t j = 0; j < ne; ++j) ge[j] = 0;
  int64_t nan = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  __m128i acc[kCountEdges];
  for (std::size_t j = 0; j < ne; ++j) acc[j] = _mm_setzero_si128();
  __m128i nacc = _mm_setzero_si128();
  for (; i + 8 <= m; i += 8) {
    const __m128d x0 = _mm_loadu_pd(x + i), x1 = _mm_loadu_pd(x + i + 2);
    const __m128d x2 = _mm_loadu_pd(x + i + 4), x3 = _mm_loadu_pd(x + i + 6);
    // a true compare is all ones, -1 as an integer
    const __m128i n01 = _mm_add_epi64(_mm_castpd_si128(_mm_cmpunord_pd(x0, x0)), _mm_castpd_si128(_mm_cmpunord_pd(x1, x1)));
    const __m128i n23 = _mm_add_epi64(_mm_castpd_si128(_mm_cmpunord_pd(x2, x2)), _mm_castpd_si128(_mm_cmpunord_pd(x3, x3)));
    nacc = _mm_sub_epi64(nacc, _mm_add_epi64(n01, n23));
    for (std::size_t j = 0; j < ne; ++j) {
      const __m128d ej = _mm_set1_pd(e[j]);
      const __m128i a = _mm_add_epi64(_mm_castpd_si128(_mm_cmple_pd(ej, x0)), _mm_castpd_si128(_mm_cmple_pd(ej, x1)));
      const __m128i b = _mm_add_epi64(_mm_castpd_si128(_mm_cmple_pd(ej, x2)), _mm_castpd_si128(_mm_cmple_pd(ej, x3)));
      acc[j] = _mm_sub_epi64(acc[j], _mm_add_epi64(a, b));
    }
  }
  auto lanes = [](__m128i v) {
    int64_t t[2];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(t), v);
    return t[0] + t[1];
  };
  for (std::size_t j = 0; j < ne; ++j) ge[j] = lanes(acc[j]);
  nan = lanes(nacc);
#endif
  for (; i < m; ++i) {
    const double v = x[i];
    nan += v != v;
    for (std::size_t j = 0; j < ne; ++j) ge[j] += e[j] <= v;
  }
  const int64_t finite_or_inf = static_cast<int64_t>(m) - nan;
  if (ne == 0) {
    counts[0] += static_cast<int64_t>(m);
    return true;
  }
  counts[0] += finite_or_inf - ge[0];
  for (std::size_t s = 1; s < ne; ++s) counts[s] += ge[s - 1] - ge[s];
  counts[ne] += ge[ne - 1] + nan;
  return true;
}

// Segments of a contiguous run of values.
void cut_run(const Cutter& cut, const double* xs, std::size_t len, int32_t* out) {
  if (const std::vector<double>* inner = cut.increasing_inner())
    block_codes(*inner, xs, len, out);
  else
    cut.codes(Strided{xs, 1, len}, out);
}

// Rows [begin, end) of the columns `which`, block by block: each block's rows
// gathered into one contiguous run per column, column by column, so that a
// row-major table's cache lines are read once across its columns. fn(j, run,
// first row, rows) sees only the rows a shorter column holds.
template <class Fn>
void gathered_blocks(const std::vector<Strided>& columns, const std::vector<std::size_t>& which, std::size_t begin,
                     std::size_t end, Fn&& fn) {
  std::vector<double> xs(which.size() * kBlockRows);
  for (std::size_t b = begin; b < end; b += kBlockRows) {
    const std::size_t e = std::min(end, b + kBlockRows);
    for (std::size_t t = 0; t < which.size(); ++t) {
      const Strided& x = columns[which[t]];
      copy_run(x, b, std::min(e, std::max(b, x.size)) - b, xs.data() + t * kBlockRows);
    }
    for (std::size_t t = 0; t < which.size(); ++t) {
      const std::size_t j = which[t];
      const std::size_t len = std::min(e, std::max(b, columns[j].size)) - b;
      if (len) fn(j, xs.data() + t * kBlockRows, b, len);
    }
  }
}

}  // namespace

// ------------------------------------------------------------------ edges

std::vector<double> linspace(double start, double stop, long num) {
  std::vector<double> y(static_cast<std::size_t>(std::max(num, 0L)));
  if (num <= 0) return y;
  const long div = num - 1;
  const double delta = stop - start;
  if (div > 0) {
    const double step = delta / static_cast<double>(div);
    if (step == 0) {
      for (long i = 0; i < num; ++i) y[i] = static_cast<double>(i) / static_cast<double>(div) * delta;
    } else {
      for (long i = 0; i < num; ++i) y[i] = static_cast<double>(i) * step;
    }
  } else {
    y[0] = 0.0 * delta;
  }
  for (auto& v : y) v += start;
  if (num > 1) y[num - 1] = stop;
  return y;
}

std::vector<double> finite_values(const Strided& x) {
  std::vector<double> out;
  out.reserve(x.size);
  for (std::size_t i = 0; i < x.size; ++i) {
    const double v = x[i];
    if (std::isfinite(v)) out.push_back(v);
  }
  return out;
}

std::vector<double> uniform_edges(const Strided& x, long bins) {
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  bool any = false;
  for (std::size_t i = 0; i < x.size; ++i) {
    const double v = x[i];
    if (!std::isfinite(v)) continue;
    any = true;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  if (!any) return {kNaN, kNaN};
  if (lo == hi) return {lo, hi};
  return linspace(lo, hi, bins + 1);
}

std::vector<double> quantiles(std::vector<double>& values, const std::vector<double>& q) {
  const std::size_t n = values.size();
  std::vector<double> out(q.size(), kNaN);
  if (n == 0) return out;
  const Needs nd = needs_of(n, q);
  select_ranks(values.data(), 0, n, nd.ranks.data(), nd.ranks.data() + nd.ranks.size());
  for (std::size_t i = 0; i < q.size(); ++i)
    out[i] = interpolate(nd.at[i], n, values[nd.at[i].prev], values[nd.at[i].next]);
  return out;
}

namespace {

// Distinct quantiles, increasing; a constant column is one segment, not none.
std::vector<double> distinct_edges(std::vector<double> q) {
  std::sort(q.begin(), q.end());
  q.erase(std::unique(q.begin(), q.end()), q.end());
  if (q.size() == 1) q.push_back(q[0]);
  return q;
}

// The values that are not finite, by kind.
struct NonFinite {
  std::size_t nan = 0, low = 0, high = 0;
};

// Rows per segment read off the selection: with L(e) the number of values
// below edge e, segment s holds L(e[s+1]) - L(e[s]) rows, NaN and +inf the
// last, -inf the first. Empty when an inner edge's L is unknown or an edge is
// not finite; the caller counts then.
std::vector<int64_t> counts_from_ranks(const std::vector<double>& q, const std::vector<std::size_t>& below,
                                       const std::vector<double>& edges, std::size_t m, const NonFinite& dropped) {
  const std::size_t k = edges.size() - 1;
  std::vector<std::size_t> L(edges.size(), 0);
  for (std::size_t s = 1; s < k; ++s) {
    const double e = edges[s];
    if (!std::isfinite(e)) return {};
    std::size_t found = SIZE_MAX;
    for (std::size_t i = 0; i < q.size() && found == SIZE_MAX; ++i)
      if (q[i] == e) found = below[i];
    if (found == SIZE_MAX) return {};
    L[s] = found;
  }
  std::vector<int64_t> counts(k, 0);
  if (k == 1) {
    counts[0] = static_cast<int64_t>(m + dropped.nan + dropped.low + dropped.high);
    return counts;
  }
  for (std::size_t s = 0; s < k; ++s) {
    const std::size_t lo = s == 0 ? 0 : L[s], hi = s + 1 == k ? m : L[s + 1];
    counts[s] = static_cast<int64_t>(hi - lo);
  }
  counts[0] += static_cast<int64_t>(dropped.low);
  counts[k - 1] += static_cast<int64_t>(dropped.nan + dropped.high);
  return counts;
}

}  // namespace

std::vector<double> quantile_edges(const Strided& x, long bins) {
  return bin_tables({x}, {EdgeRule{true, bins}}, 1)[0].edges;
}

std::vector<double> quantile_edges_of(std::vector<double>& v, long bins) {
  if (v.empty()) return {kNaN, kNaN};
  return distinct_edges(quantiles(v, linspace(0.0, 1.0, bins + 1)));
}

std::vector<int64_t> segment_counts(const Strided& x, const std::vector<double>& edges) {
  const Cutter cut = Cutter::numeric(edges);
  const int k = cut.segments();
  std::vector<int64_t> counts(static_cast<std::size_t>(std::max(k, 0)), 0);
  // codes of a block at a time: the column is never coded whole
  constexpr std::size_t kBlock = 4096;
  int32_t codes[kBlock];
  for (std::size_t b = 0; b < x.size; b += kBlock) {
    const std::size_t len = std::min(kBlock, x.size - b);
    cut.codes(Strided{x.data + static_cast<std::ptrdiff_t>(b) * x.stride, x.stride, len}, codes);
    for (std::size_t i = 0; i < len; ++i)
      if (codes[i] >= 0 && codes[i] < k) ++counts[static_cast<std::size_t>(codes[i])];
  }
  return counts;
}

namespace {

// Quantile columns are selected through buckets of their value range: a
// monotone map of the finite values onto kBuckets buckets (laid over the range
// of a sample of rows; values beyond it go to the end buckets), a histogram finds
// the buckets holding each needed rank, and only those buckets' values are
// copied out and selected in. Values in a lower bucket are never above those
// in a higher one, so each rank's value is the same as a full sort's.
constexpr std::size_t kBuckets = 4096;

struct Keyed {
  NonFinite dropped;
  std::size_t m = 0;               // finite values
  double lo = 0, scale = 0;        // the bucket map, from a sample of rows
  Needs needs;
  std::vector<uint32_t> slot;      // bucket -> 1 + its place among the needed, 0 for none
  std::vector<uint32_t> needed;    // the needed buckets, increasing
  std::vector<std::size_t> base;   // finite values in the buckets below each needed one
  std::vector<std::vector<double>> values;  // the values of every needed bucket
};

// Halves first, so that the span of any two finite values stays finite.
// Values outside the sampled range go to the end buckets.
inline std::size_t bucket_of(double v, double lo, double scale) {
  const double t = (0.5 * v - 0.5 * lo) * scale;
  return t < static_cast<double>(kBuckets - 1) ? (t > 0 ? static_cast<std::size_t>(t) : 0) : kBuckets - 1;
}

}  // namespace

namespace {

// The running minima and maxima of the w values side by side in each row of
// rows [begin, end) (rows `step` values apart), infinities and NaN left out:
// the wide registers take a row's values a few at a time.
__attribute__((target_clones("avx2", "default"))) void row_ranges(const double* __restrict first, std::ptrdiff_t step,
                                                                  std::size_t begin, std::size_t end, std::size_t w,
                                                                  double* __restrict lv, double* __restrict hv) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  for (std::size_t i = begin; i < end; ++i) {
    const double* __restrict row = first + static_cast<std::ptrdiff_t>(i) * step;
    for (std::size_t t = 0; t < w; ++t) {
      const double v = row[t];
      const bool finite = v - v == 0.0;
      const double a = finite ? v : inf;
      const double c = finite ? v : -inf;
      lv[t] = a < lv[t] ? a : lv[t];
      hv[t] = c > hv[t] ? c : hv[t];
    }
  }
}

}  // namespace

std::vector<BinTable> bin_tables(const std::vector<Strided>& columns, const std::vector<EdgeRule>& rules,
                                 std::size_t workers, bool with_counts) {
  const std::size_t p = columns.size();
  std::size_t n = 0;
  for (const Strided& c : columns) n = std::max(n, c.size);
  // Columns of a row-major table share cache lines: every pass walks the rows
  // across all columns, so the table is read once per pass, not once per
  // column. Ranges of rows depend on n alone, so partial results (exact minima
  // and maxima, integer counts) never depend on threads.
  constexpr std::size_t kRows = kBlockRows, kRange = kRangeRows;
  const std::size_t ranges = (n + kRange - 1) / kRange;

  std::vector<std::size_t> keyed, plain;  // the quantile columns, the uniform ones
  for (std::size_t j = 0; j < p; ++j) (rules[j].quantile ? keyed : plain).push_back(j);

  // One pass: the minima and maxima of the uniform columns.
  struct Part {
    std::vector<double> lo, hi;
  };
  std::vector<Part> parts(ranges);
  // Uniform columns side by side in the rows of one table, all of its rows:
  // each row's values are compared with the running minima and maxima at once.
  bool side_by_side = plain.size() > 1;
  for (std::size_t t = 0; t < plain.size() && side_by_side; ++t) {
    const Strided& x = columns[plain[t]];
    side_by_side = x.size == n && x.stride == columns[plain[0]].stride &&
                   x.data == columns[plain[0]].data + static_cast<std::ptrdiff_t>(t) &&
                   x.stride >= static_cast<std::ptrdiff_t>(plain.size());
  }
  parallel_for(plain.empty() ? 0 : ranges, workers, [&](std::size_t r) {
    Part& pt = parts[r];
    pt.lo.assign(p, std::numeric_limits<double>::infinity());
    pt.hi.assign(p, -std::numeric_limits<double>::infinity());
    // Infinities and NaN stand aside as +inf for the minimum and -inf for the maximum.
    const std::size_t begin = r * kRange, end = std::min(n, begin + kRange);
    double* lo = pt.lo.data();
    double* hi = pt.hi.data();
    if (side_by_side) {
      const std::size_t w = plain.size();
      std::vector<double> l(w, std::numeric_limits<double>::infinity()), h(w, -std::numeric_limits<double>::infinity());
      row_ranges(columns[plain[0]].data, columns[plain[0]].stride, begin, end, w, l.data(), h.data());
      for (std::size_t t = 0; t < w; ++t) {
        lo[plain[t]] = l[t];
        hi[plain[t]] = h[t];
      }
      return;
    }
    // blocks of rows, each read column by column while its cache lines are
    // near, every column's minimum and maximum in registers
    for (std::size_t b = begin; b < end; b += kRows) {
      const std::size_t e = std::min(end, b + kRows);
      for (std::size_t j : plain) {
        const Strided& x = columns[j];
        const std::size_t stop = std::min(e, x.size);
        if (stop <= b) continue;
        const double* src = x.data + static_cast<std::ptrdiff_t>(b) * x.stride;
        const std::ptrdiff_t step = x.stride;
        double l = lo[j], h = hi[j];
        for (std::size_t i = 0; i < stop - b; ++i) {
          const double v = src[static_cast<std::ptrdiff_t>(i) * step];
          const bool finite = v - v == 0.0;
          const double a = finite ? v : std::numeric_limits<double>::infinity();
          const double c = finite ? v : -std::numeric_limits<double>::infinity();
          l = a < l ? a : l;
          h = c > h ? c : h;
        }
        lo[j] = l;
        hi[j] = h;
      }
    }
  });
  auto range_of = [&](std::size_t j) {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (const Part& pt : parts) {
      lo = std::min(lo, pt.lo[j]);
      hi = std::max(hi, pt.hi[j]);
    }
    return std::make_pair(lo, hi);
  };

  std::vector<BinTable> out(p);
  std::vector<char> counted(p, 0);
  for (std::size_t j : plain) {  // uniform_edges from the range minima and maxima
    const auto [lo, hi] = range_of(j);
    out[j].edges = !(lo <= hi) ? std::vector<double>{kNaN, kNaN}
                   : lo == hi  ? std::vector<double>{lo, hi}
                               : linspace(lo, hi, rules[j].bins + 1);
  }

  std::vector<Keyed> kd(keyed.size());
  std::vector<std::size_t> chosen_cols;  // the quantile columns with rows
  for (std::size_t t = 0; t < keyed.size(); ++t) {
    const std::size_t j = keyed[t];
    const Strided& x = columns[j];
    if (x.size == 0) {
      out[j].edges = {kNaN, kNaN};
      continue;
    }
    // the range of about kBuckets rows spread over the column
    const std::size_t step = std::max<std::size_t>(1, x.size / kBuckets);
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (std::size_t i = 0; i < x.size; i += step) {
      const double v = x[i];
      if (!(v - v == 0.0)) continue;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    Keyed& k = kd[t];
    if (lo <= hi) {
      const double span = 0.5 * hi - 0.5 * lo;
      const double scale = span > 0 ? static_cast<double>(kBuckets) / span : 0.0;
      k.lo = lo;
      k.scale = std::isfinite(scale) ? scale : 0.0;  // a span too narrow to divide: one bucket
    }
    chosen_cols.push_back(j);
  }
  auto place_of = [&](std::size_t j) {  // column -> its place in `keyed`
    return static_cast<std::size_t>(std::lower_bound(keyed.begin(), keyed.end(), j) - keyed.begin());
  };
  std::vector<std::size_t> chosen;  // the quantile columns with finite values, as places in `keyed`

  if (!chosen_cols.empty()) {
    // the histograms of the buckets and the values that are not finite, range by range
    std::vector<std::vector<uint32_t>> hist(ranges);
    std::vector<std::vector<NonFinite>> odd(ranges);
    parallel_for(ranges, workers, [&](std::size_t r) {
      std::vector<uint32_t>& h = hist[r];
      h.assign(keyed.size() * kBuckets, 0);
      odd[r].assign(keyed.size(), NonFinite{});
      const std::size_t begin = r * kRange, end = std::min(n, begin + kRange);
      gathered_blocks(columns, chosen_cols, begin, end, [&](std::size_t j, const double* xs, std::size_t, std::size_t len) {
        const std::size_t t = place_of(j);
        const double lo = kd[t].lo, scale = kd[t].scale;
        uint32_t* ht = h.data() + t * kBuckets;
        NonFinite& d = odd[r][t];
        for (std::size_t i = 0; i < len; ++i) {
          const double v = xs[i];
          if (v - v == 0.0) {
            ++ht[bucket_of(v, lo, scale)];
          } else {
            d.nan += v != v;
            d.low += v == -std::numeric_limits<double>::infinity();
            d.high += v == std::numeric_limits<double>::infinity();
          }
        }
      });
    });
    // the buckets each needed rank falls in
    for (std::size_t j : chosen_cols) {
      const std::size_t t = place_of(j);
      Keyed& k = kd[t];
      for (const auto& o : odd) {
        k.dropped.nan += o[t].nan;
        k.dropped.low += o[t].low;
        k.dropped.high += o[t].high;
      }
      k.m = columns[j].size - k.dropped.nan - k.dropped.low - k.dropped.high;
      if (k.m == 0) {
        out[j].edges = {kNaN, kNaN};  // counted below, all rows in one segment
        continue;
      }
      chosen.push_back(t);
      k.needs = needs_of(k.m, linspace(0.0, 1.0, rules[j].bins + 1));
      std::vector<std::size_t> total(kBuckets, 0);
      for (const auto& h : hist)
        for (std::size_t b = 0; b < kBuckets; ++b) total[b] += h[t * kBuckets + b];
      k.slot.assign(kBuckets, 0);
      std::size_t below = 0, b = 0;
      for (std::size_t rank : k.needs.ranks) {
        while (below + total[b] <= rank) below += total[b++];
        if (k.needed.empty() || k.needed.back() != b) {
          k.needed.push_back(static_cast<uint32_t>(b));
          k.base.push_back(below);
          k.slot[b] = static_cast<uint32_t>(k.needed.size());
        }
      }
      k.values.resize(k.needed.size());
      for (std::size_t i = 0; i < k.needed.size(); ++i) k.values[i].reserve(total[k.needed[i]]);
    }
    hist.clear();
    chosen_cols.clear();
    for (std::size_t t : chosen) chosen_cols.push_back(keyed[t]);
    // the values of the needed buckets, range by range, joined in range order
    std::vector<std::vector<std::vector<std::vector<double>>>> got(ranges);  // [range][place][needed]
    parallel_for(chosen.empty() ? 0 : ranges, workers, [&](std::size_t r) {
      auto& g = got[r];
      g.resize(keyed.size());
      for (std::size_t t : chosen) g[t].resize(kd[t].needed.size());
      const std::size_t begin = r * kRange, end = std::min(n, begin + kRange);
      gathered_blocks(columns, chosen_cols, begin, end, [&](std::size_t j, const double* xs, std::size_t, std::size_t len) {
        const std::size_t t = place_of(j);
        const Keyed& k = kd[t];
        auto& gt = g[t];
        for (std::size_t i = 0; i < len; ++i) {
          const double v = xs[i];
          if (!(v - v == 0.0)) continue;
          const uint32_t s = k.slot[bucket_of(v, k.lo, k.scale)];
          if (s) gt[s - 1].push_back(v == 0.0 ? 0.0 : v);  // -0.0 as 0.0, as a sort keeps either
        }
      });
    });
    for (std::size_t t : chosen)
      for (std::size_t i = 0; i < kd[t].needed.size(); ++i)
        for (auto& g : got)
          if (!g.empty()) kd[t].values[i].insert(kd[t].values[i].end(), g[t][i].begin(), g[t][i].end());
    got.clear();
  }

  // each needed rank selected in its bucket: numpy's quantiles, their edges and counts
  parallel_for(chosen.size(), workers, [&](std::size_t c) {
    const std::size_t t = chosen[c], j = keyed[t];
    Keyed& k = kd[t];
    const std::vector<std::size_t>& ranks = k.needs.ranks;
    std::vector<double> at(ranks.size());
    std::vector<std::size_t> less(ranks.size());
    std::size_t r0 = 0;
    for (std::size_t i = 0; i < k.needed.size(); ++i) {
      std::vector<double>& v = k.values[i];
      std::size_t r1 = r0;
      std::vector<std::size_t> local;
      while (r1 < ranks.size() && ranks[r1] < k.base[i] + v.size()) local.push_back(ranks[r1++] - k.base[i]);
      select_ranks(v.data(), 0, v.size(), local.data(), local.data() + local.size());
      for (std::size_t r = r0; r < r1; ++r) {
        const std::size_t lr = ranks[r] - k.base[i];
        at[r] = v[lr];
        // the values below a selected one all sit before it
        std::size_t below = 0;
        for (std::size_t q = 0; q < lr; ++q) below += v[q] < at[r];
        less[r] = k.base[i] + below;
      }
      r0 = r1;
      std::vector<double>().swap(v);
    }
    auto place = [&](std::size_t rank) {
      return static_cast<std::size_t>(std::lower_bound(ranks.begin(), ranks.end(), rank) - ranks.begin());
    };
    const std::size_t nq = k.needs.at.size();
    std::vector<double> q(nq);
    std::vector<std::size_t> below(nq, SIZE_MAX);
    for (std::size_t i = 0; i < nq; ++i) {
      const Need& nd = k.needs.at[i];
      const std::size_t ia = place(nd.prev), ib = place(nd.next);
      const double a = at[ia], b = at[ib];
      q[i] = interpolate(nd, k.m, a, b);
      // a and b are neighbours in order, so no value lies strictly between them
      if (q[i] == a) below[i] = less[ia];
      else if (a < q[i] && q[i] <= b) below[i] = nd.prev + 1;
    }
    out[j].edges = distinct_edges(q);
    out[j].counts = counts_from_ranks(q, below, out[j].edges, k.m, k.dropped);
    counted[j] = !out[j].counts.empty();
  });
  parts.clear();
  if (!with_counts) {
    for (BinTable& t : out) t.counts.clear();
    return out;
  }

  std::vector<Cutter> cuts;
  for (const BinTable& t : out) cuts.push_back(Cutter::numeric(t.edges));
  std::vector<std::size_t> left;  // the columns still to count
  for (std::size_t j = 0; j < p; ++j)
    if (!counted[j]) left.push_back(j);
  std::vector<std::vector<std::vector<int64_t>>> counts(ranges);
  parallel_for(left.empty() ? 0 : ranges, workers, [&](std::size_t r) {
    auto& c = counts[r];
    c.resize(p);
    for (std::size_t j : left) c[j].assign(static_cast<std::size_t>(cuts[j].segments()), 0);
    int32_t codes[kBlockRows];
    const std::size_t begin = r * kRange, end = std::min(n, begin + kRange);
    std::vector<int64_t> tally;
    gathered_blocks(columns, left, begin, end, [&](std::size_t j, const double* xs, std::size_t, std::size_t len) {
      const std::vector<double>* inner = cuts[j].increasing_inner();
      if (inner && block_counts(*inner, xs, len, c[j].data())) return;
      cut_run(cuts[j], xs, len, codes);
      add_code_counts(codes, len, c[j].size(), c[j].data(), tally);
    });
  });
  for (std::size_t j = 0; j < p; ++j) {
    if (counted[j]) continue;
    out[j].counts.assign(static_cast<std::size_t>(cuts[j].segments()), 0);
    for (const auto& c : counts)
      for (std::size_t s = 0; s < out[j].counts.size(); ++s) out[j].counts[s] += c[j][s];
  }
  return out;
}

// ------------------------------------------------------------------ cutting

Cutter Cutter::numeric(const std::vector<double>& edges) {
  const int mono = monotonicity(edges);
  if (mono == 0) throw NotMonotonic();
  Cutter c;
  c.kind_ = Numeric;
  c.increasing_ = mono > 0;
  c.k_ = edges.size() >= 2 ? static_cast<int>(edges.size()) - 1 : 0;
  if (edges.size() > 2) c.inner_.assign(edges.begin() + 1, edges.end() - 1);
  return c;
}

Cutter Cutter::categorical(const std::vector<double>& categories, bool later_wins) {
  Cutter c;
  c.kind_ = Categorical;
  c.k_ = static_cast<int>(categories.size());
  std::vector<std::pair<double, int32_t>> pv;
  for (std::size_t i = 0; i < categories.size(); ++i)
    if (!std::isnan(categories[i])) pv.emplace_back(categories[i], static_cast<int32_t>(i));
  // equal values sit together, in list order; keep the wanted one of each run
  std::stable_sort(pv.begin(), pv.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < pv.size();) {
    std::size_t j = i;
    while (j + 1 < pv.size() && pv[j + 1].first == pv[i].first) ++j;
    c.cat_sorted_.push_back(pv[i].first);
    c.cat_position_.push_back(later_wins ? pv[j].second : pv[i].second);
    i = j + 1;
  }
  return c;
}

int32_t Cutter::code(double v) const {
  if (k_ == 0) return -1;
  if (kind_ == Categorical) {
    auto it = std::lower_bound(cat_sorted_.begin(), cat_sorted_.end(), v);
    if (it == cat_sorted_.end() || !(*it == v)) return -1;
    return cat_position_[static_cast<std::size_t>(it - cat_sorted_.begin())];
  }
  const std::size_t m = inner_.size();
  if (std::isnan(v)) return increasing_ ? static_cast<int32_t>(m) : 0;
  if (increasing_) {
    if (m <= 16) {
      int32_t c = 0;
      for (double e : inner_) c += e <= v;
      return c;
    }
    return static_cast<int32_t>(std::upper_bound(inner_.begin(), inner_.end(), v) - inner_.begin());
  }
  int32_t c = 0;
  for (double e : inner_) c += e > v;
  return c;
}

void Cutter::codes(const Strided& x, int32_t* out) const {
  if (k_ == 0) {
    std::fill(out, out + x.size, -1);
    return;
  }
  if (kind_ == Numeric && increasing_ && inner_.size() <= 16) {
    // blocks gathered contiguously and cut eight values at a time
    constexpr std::size_t kBlock = 512;
    double xs[kBlock];
    for (std::size_t b = 0; b < x.size; b += kBlock) {
      const std::size_t len = std::min(kBlock, x.size - b);
      const double* src = x.data + static_cast<std::ptrdiff_t>(b) * x.stride;
      if (x.stride == 1) {
        block_codes(inner_, src, len, out + b);
        continue;
      }
      copy_run(x, b, len, xs);
      block_codes(inner_, xs, len, out + b);
    }
    return;
  }
  for (std::size_t i = 0; i < x.size; ++i) out[i] = code(x[i]);
}

void cut_columns(const std::vector<Strided>& columns, const std::vector<Cutter>& cutters,
                 const std::vector<int32_t*>& out, std::size_t workers) {
  if (columns.size() != cutters.size() || columns.size() != out.size())
    throw ValueError("cut_columns: " + std::to_string(columns.size()) + " columns, " +
                     std::to_string(cutters.size()) + " cutters and " + std::to_string(out.size()) + " outputs");
  std::size_t n = 0;
  std::vector<std::size_t> all(columns.size());
  for (std::size_t j = 0; j < columns.size(); ++j) {
    n = std::max(n, columns[j].size);
    all[j] = j;
  }
  const std::size_t ranges = (n + kRangeRows - 1) / kRangeRows;
  parallel_for(columns.empty() ? 0 : ranges, workers, [&](std::size_t r) {
    const std::size_t begin = r * kRangeRows, end = std::min(n, begin + kRangeRows);
    gathered_blocks(columns, all, begin, end, [&](std::size_t j, const double* xs, std::size_t b, std::size_t len) {
      cut_run(cutters[j], xs, len, out[j] + b);
    });
  });
}

namespace {

// means[s]: the sum t[s] over the weight of segment s (wsum[s], or its rows
// without weights); NaN for a segment without rows or of weight 0.
void segment_means(const std::vector<int64_t>& counts, const double* wsum, const double* t, double* means) {
  for (std::size_t s = 0; s < counts.size(); ++s) {
    const double w = wsum ? wsum[s] : static_cast<double>(counts[s]);
    means[s] = counts[s] > 0 && !(w == 0) ? t[s] / w : std::numeric_limits<double>::quiet_NaN();
  }
}

}  // namespace

void cut_bytes(const std::vector<Strided>& columns, const std::vector<Cutter>& cutters,
               const std::vector<uint8_t*>& out, std::vector<std::vector<int64_t>>& counts, std::size_t workers) {
  if (columns.size() != cutters.size() || columns.size() != out.size())
    throw ValueError("cut_bytes: " + std::to_string(columns.size()) + " columns, " +
                     std::to_string(cutters.size()) + " cutters and " + std::to_string(out.size()) + " outputs");
  const std::size_t p = columns.size(), n = p ? columns.front().size : 0;
  bool across = p > 1;  // columns of a row-major table: read row by row across them
  for (std::size_t j = 0; j < p; ++j) {
    if (cutters[j].segments() > kByteSegments)
      throw ValueError("cut_bytes: " + std::to_string(cutters[j].segments()) + " segments do not fit a byte");
    if (columns[j].size != n) throw ValueError("cut_bytes: columns of different lengths");
    across = across && columns[j].stride != 1 && columns[j].stride == columns[0].stride;
  }
  // the columns' places in one row of the table
  const std::ptrdiff_t step = p ? columns[0].stride : 0;
  std::vector<std::ptrdiff_t> offset(p);
  for (std::size_t j = 0; j < p; ++j) offset[j] = columns[j].data - columns[0].data;
  const std::size_t ranges = (n + kRangeRows - 1) / kRangeRows;
  // every range counts apart, in four interleaved copies of the tally so that
  // rows of one segment in a row do not wait on each other's count; integer
  // counts add up alike in any order
  constexpr std::size_t kCopies = 4, kSlots = kByteSegments + 1;
  // blocks of rows small enough that a row-major block stays in the first-level cache
  constexpr std::size_t kRows = 128;
  static_assert(kRows / 16 < 256, "a byte lane counts the codes of one block");
  constexpr uint32_t kFewSegments = 16;
  std::vector<std::vector<uint32_t>> part(ranges * p);
  parallel_for(p == 0 ? 0 : ranges, workers, [&](std::size_t r) {
    const std::size_t begin = r * kRangeRows, end = std::min(n, begin + kRangeRows);
    for (std::size_t j = 0; j < p; ++j) part[r * p + j].assign(kCopies * kSlots, 0);
    std::vector<double> xs(p * kRows);
    int32_t codes[kRows];
    for (std::size_t b = begin; b < end; b += kRows) {
      const std::size_t m = std::min(kRows, end - b);
      if (across) {
        const double* __restrict base = columns[0].data + static_cast<std::ptrdiff_t>(b) * step;
        double* __restrict to = xs.data();
        for (std::size_t i = 0; i < m; ++i) {
          const double* row = base + static_cast<std::ptrdiff_t>(i) * step;
          for (std::size_t j = 0; j < p; ++j) to[j * kRows + i] = row[offset[j]];
        }
      } else {
        for (std::size_t j = 0; j < p; ++j) copy_run(columns[j], b, m, xs.data() + j * kRows);
      }
      for (std::size_t j = 0; j < p; ++j) {
        cut_run(cutters[j], xs.data() + j * kRows, m, codes);
        const uint32_t k = static_cast<uint32_t>(cutters[j].segments());
        uint8_t* __restrict o = out[j] + b;
        for (std::size_t i = 0; i < m; ++i) {
          const uint32_t s = static_cast<uint32_t>(codes[i]);  // -1 becomes too large
          o[i] = static_cast<uint8_t>(s < k ? s : kNoByteSegment);
        }
        uint32_t* c = part[r * p + j].data();
        std::size_t i = 0;
#if defined(__SSE2__)
        // few segments: sixteen codes compared with each at once, no row waits on a count
        if (k <= kFewSegments) {
          __m128i acc[kFewSegments];
          for (uint32_t g = 0; g < k; ++g) acc[g] = _mm_setzero_si128();
          for (; i + 16 <= m; i += 16) {  // at most kRows / 16 in a byte lane
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(o + i));
            for (uint32_t g = 0; g < k; ++g)
              acc[g] = _mm_sub_epi8(acc[g], _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(g))));
          }
          for (uint32_t g = 0; g < k; ++g) {
            const __m128i sums = _mm_sad_epu8(acc[g], _mm_setzero_si128());
            c[g] += static_cast<uint32_t>(_mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4));
          }
        }
#endif
        for (; i + kCopies <= m; i += kCopies)
          for (std::size_t t = 0; t < kCopies; ++t) ++c[t * kSlots + o[i + t]];
        for (; i < m; ++i) ++c[o[i]];
      }
    }
  });
  counts.assign(p, {});
  for (std::size_t j = 0; j < p; ++j) {
    counts[j].assign(static_cast<std::size_t>(cutters[j].segments()), 0);
    for (std::size_t r = 0; r < ranges; ++r)
      for (std::size_t t = 0; t < kCopies; ++t)
        for (std::size_t s = 0; s < counts[j].size(); ++s) counts[j][s] += part[r * p + j][t * kSlots + s];
  }
}

Groups group_bytes(const uint8_t* codes, std::size_t n, const std::vector<int64_t>& counts, const double* values,
                   const double* weights, double* means) {
  Groups g;
  const std::size_t ks = counts.size();
  g.counts = counts;
  g.offsets.assign(ks + 1, 0);
  for (std::size_t s = 0; s < ks; ++s) g.offsets[s + 1] = g.offsets[s] + g.counts[s];
  g.order.resize(static_cast<std::size_t>(g.offsets[ks]));
  std::vector<int64_t> fill(g.offsets.begin(), g.offsets.end() - 1);
  int64_t* order = g.order.data();
  int64_t* at = fill.data();
  if (!values) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t c = codes[i];
      if (c < ks) order[at[c]++] = static_cast<int64_t>(i);
    }
    return g;
  }
  // the sums of group_rows: every segment's rows added in ascending order
  std::vector<double> wsum(ks, 0.0), t(ks, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t c = codes[i];
    if (c >= ks) continue;
    order[at[c]++] = static_cast<int64_t>(i);
    if (weights) {
      wsum[c] += weights[i];
      t[c] += weights[i] * values[i];
    } else {
      t[c] += values[i];
    }
  }
  segment_means(g.counts, weights ? wsum.data() : nullptr, t.data(), means);
  return g;
}

namespace {

// The offsets of the counted segments and the ascending row positions of each.
void place_rows(const int32_t* codes, std::size_t n, int k, Groups& g) {
  const std::size_t ks = g.counts.size();
  g.offsets.assign(ks + 1, 0);
  for (std::size_t s = 0; s < ks; ++s) g.offsets[s + 1] = g.offsets[s] + g.counts[s];
  g.order.resize(static_cast<std::size_t>(g.offsets[ks]));
  std::vector<int64_t> fill(g.offsets.begin(), g.offsets.end() - 1);
  for (std::size_t i = 0; i < n; ++i) {
    const int32_t c = codes[i];
    if (c >= 0 && c < k) g.order[static_cast<std::size_t>(fill[static_cast<std::size_t>(c)]++)] = static_cast<int64_t>(i);
  }
}

}  // namespace

Groups group_rows(const int32_t* codes, std::size_t n, int k) {
  Groups g;
  const std::size_t ks = static_cast<std::size_t>(std::max(k, 0));
  g.counts.assign(ks, 0);
  {
    std::vector<int64_t> tally;
    add_code_counts(codes, n, ks, g.counts.data(), tally);
  }
  place_rows(codes, n, k, g);
  return g;
}

Groups group_rows(const int32_t* codes, std::size_t n, int k, const double* values, const double* weights,
                  double* means) {
  Groups g;
  const std::size_t ks = static_cast<std::size_t>(std::max(k, 0));
  g.counts.assign(ks, 0);
  std::vector<double> wsum(ks, 0.0), t(ks, 0.0);
  for (std::size_t r = 0; r < n; ++r) {
    const std::size_t c = static_cast<std::size_t>(static_cast<uint32_t>(codes[r]));  // -1 becomes too large
    if (c >= ks) continue;
    ++g.counts[c];
    if (weights) {
      wsum[c] += weights[r];
      t[c] += weights[r] * values[r];
    } else {
      t[c] += values[r];
    }
  }
  segment_means(g.counts, weights ? wsum.data() : nullptr, t.data(), means);
  place_rows(codes, n, k, g);
  return g;
}

void pair_codes(const int32_t* c1, const int32_t* c2, std::size_t n, int k2, int32_t* out) {
  for (std::size_t i = 0; i < n; ++i)
    out[i] = (c1[i] < 0 || c2[i] < 0) ? -1 : c1[i] * k2 + c2[i];
}

// ------------------------------------------------------------------ sums

namespace {

// Accumulators of one target (a feature or a pair) during the pass: per
// segment an integer count, and [weight (weighted only), sums...] side by
// side, in kTallyCopies interleaved copies (segment_tally.hpp).
struct Acc {
  std::size_t segments = 0;
  std::vector<int64_t> counts;  // [copy * segments + segment]
  std::vector<double> cells;    // [(copy * segments + segment) * stride + ...]
};


// Counts apart from the sums (one integer add per row), the number of values
// fixed at compile time for the usual one to three.
template <bool Weighted>
AccumulateFn accumulate_for(std::size_t V) {
  switch (V) {
    case 1: return accumulate<1, Weighted>;
    case 2: return accumulate<2, Weighted>;
    case 3: return accumulate<3, Weighted>;
    default: return accumulate<0, Weighted>;
  }
}

SegmentSums finish(const Acc& a, std::size_t V, bool weighted) {
  SegmentSums s;
  s.segments = a.segments;
  s.values = V;
  s.count.assign(a.segments, 0.0);
  s.weight.assign(a.segments, 0.0);
  s.sums.assign(a.segments * V, 0.0);
  const std::size_t stride = (weighted ? 1 : 0) + V;
  for (std::size_t copy = 0; copy < kTallyCopies; ++copy)
    for (std::size_t g = 0; g < a.segments; ++g) {
      const double n = static_cast<double>(a.counts[copy * a.segments + g]);
      const double* c = a.cells.data() + (copy * a.segments + g) * stride;
      s.count[g] += n;
      s.weight[g] += weighted ? c[0] : n;
      for (std::size_t v = 0; v < V; ++v) s.sums[g * V + v] += c[(weighted ? 1 : 0) + v];
    }
  return s;
}

}  // namespace

const std::vector<double>* Cutter::increasing_inner() const {
  return (kind_ == Numeric && increasing_ && k_ > 0) ? &inner_ : nullptr;
}

SliceSums slice_sums(const std::vector<Strided>& columns, const std::vector<Cutter>& cutters,
                     const std::vector<PairSpec>& pairs, const std::vector<Strided>& values,
                     const double* weights, std::size_t n, std::size_t workers) {
  const std::size_t F = columns.size(), V = values.size();
  const bool weighted = weights != nullptr;
  const std::size_t stride = (weighted ? 1 : 0) + V;
  const AccumulateFn run = weighted ? accumulate_for<true>(V) : accumulate_for<false>(V);
  std::vector<std::size_t> feat_segments(F), pair_segments(pairs.size());
  for (std::size_t f = 0; f < F; ++f) feat_segments[f] = static_cast<std::size_t>(cutters[f].segments());
  for (std::size_t p = 0; p < pairs.size(); ++p)
    pair_segments[p] = static_cast<std::size_t>(cutters[pairs[p].first].segments()) *
                       static_cast<std::size_t>(cutters[pairs[p].second].segments());

  // Ranges of rows fixed by n alone, each summed apart and the ranges added in
  // order: the same sums for any number of threads.
  constexpr std::size_t B = 256, kRange = 128 * B;
  const std::size_t ranges = std::max<std::size_t>(1, (n + kRange - 1) / kRange);
  struct Range {
    std::vector<SegmentSums> feat, pair;
  };
  std::vector<Range> parts(ranges);
  parallel_for(ranges, workers, [&](std::size_t r) {
    std::vector<Acc> feat(F), pair(pairs.size());
    auto make = [&](Acc& a, std::size_t segments) {
      a.segments = segments;
      a.counts.assign(kTallyCopies * segments, 0);
      a.cells.assign(kTallyCopies * segments * stride, 0.0);
    };
    for (std::size_t f = 0; f < F; ++f) make(feat[f], feat_segments[f]);
    for (std::size_t p = 0; p < pairs.size(); ++p) make(pair[p], pair_segments[p]);
    // Rows go in blocks: the block's codes and values are gathered once and
    // then added into every feature and every pair while they sit in cache.
    std::vector<int32_t> codes(F * B), cells(B);
    std::vector<double> vals(B * V), w(B), xs(F * B);
    const std::size_t range_end = std::min(n, (r + 1) * kRange);
    for (std::size_t start = r * kRange; start < range_end; start += B) {
      const std::size_t m = std::min(B, range_end - start);
      // the block's rows gathered into one run per column, column by column:
      // the block's cache lines stay near across the columns
      for (std::size_t f = 0; f < F; ++f) copy_run(columns[f], start, m, xs.data() + f * B);
      for (std::size_t f = 0; f < F; ++f) cut_run(cutters[f], xs.data() + f * B, m, codes.data() + f * B);
      for (std::size_t v = 0; v < V; ++v)
        for (std::size_t i = 0; i < m; ++i) vals[i * V + v] = values[v][start + i];
      if (weighted)
        for (std::size_t i = 0; i < m; ++i) w[i] = weights[start + i];

      for (std::size_t f = 0; f < F; ++f)
        run(feat[f].counts.data(), feat[f].cells.data(), feat[f].segments, codes.data() + f * B, m, vals.data(), V,
            w.data());
      for (std::size_t p = 0; p < pairs.size(); ++p) {
        pair_codes(codes.data() + pairs[p].first * B, codes.data() + pairs[p].second * B, m,
                   cutters[pairs[p].second].segments(), cells.data());
        run(pair[p].counts.data(), pair[p].cells.data(), pair[p].segments, cells.data(), m, vals.data(), V,
            w.data());
      }
    }
    for (auto& a : feat) parts[r].feat.push_back(finish(a, V, weighted));
    for (auto& a : pair) parts[r].pair.push_back(finish(a, V, weighted));
  });
  auto add = [](SegmentSums& into, const SegmentSums& s) {
    for (std::size_t g = 0; g < s.count.size(); ++g) {
      into.count[g] += s.count[g];
      into.weight[g] += s.weight[g];
    }
    for (std::size_t i = 0; i < s.sums.size(); ++i) into.sums[i] += s.sums[i];
  };
  SliceSums out;
  out.features = std::move(parts[0].feat);
  out.pairs = std::move(parts[0].pair);
  for (std::size_t r = 1; r < ranges; ++r) {
    for (std::size_t f = 0; f < F; ++f) add(out.features[f], parts[r].feat[f]);
    for (std::size_t p = 0; p < pairs.size(); ++p) add(out.pairs[p], parts[r].pair[p]);
  }
  return out;
}

}  // namespace core
}  // namespace tarsic
