#include "core/association.hpp"
#include "core/power_scale.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <unordered_map>

#include "core/errors.hpp"
#include "core/compensated.hpp"
#include "core/parallel.hpp"

namespace tarsic::core {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::size_t kMinRows = 3;


bool constant(const double* x, std::size_t n) {
  for (std::size_t i = 1; i < n; ++i)
    if (x[i] != x[0]) return false;
  return true;
}

double clip(double r) { return std::isnan(r) ? r : std::max(-1.0, std::min(1.0, r)); }

std::vector<std::size_t> stable_order(const double* x, std::size_t n) {
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [x](std::size_t a, std::size_t b) { return x[a] < x[b]; });
  return order;
}

// Inversions (i < j with y[i] > y[j]) of `y`, which ends sorted.
template <class T>
std::int64_t count_inversions(std::vector<T>& y, std::vector<T>& buffer) {
  buffer.resize(y.size());
  std::int64_t inversions = 0;
  for (std::size_t width = 1; width < y.size(); width *= 2) {
    for (std::size_t lo = 0; lo < y.size(); lo += 2 * width) {
      const std::size_t mid = std::min(lo + width, y.size()), hi = std::min(lo + 2 * width, y.size());
      std::size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        if (y[j] < y[i]) {
          inversions += static_cast<std::int64_t>(mid - i);
          buffer[k++] = y[j++];
        } else {
          buffer[k++] = y[i++];
        }
      }
      while (i < mid) buffer[k++] = y[i++];
      while (j < hi) buffer[k++] = y[j++];
    }
    y.swap(buffer);
  }
  return inversions;
}

template <class Equal>
std::int64_t tied_pairs(std::size_t n, Equal equal) {
  std::int64_t ties = 0, run = 1;
  for (std::size_t i = 1; i <= n; ++i) {
    if (i < n && equal(i - 1, i)) {
      ++run;
    } else {
      ties += run * (run - 1) / 2;
      run = 1;
    }
  }
  return ties;
}

// What xi needs of a column: its rows ordered by value (ties in row order),
// and for each row the counts of values at or below and at or above it.
// Held in 32-bit integers where the rows allow (a prepared column keeps
// them to the end of the call): the counts are whole numbers, so they read
// back as the same doubles.
template <class I>
struct XiPrepOf {
  std::vector<I> order, below, above;
  long double denominator = 0;  // 2 * sum (n - above) * above
};
using XiPrep = XiPrepOf<std::uint32_t>;
constexpr std::size_t kNarrowRows = std::numeric_limits<std::uint32_t>::max();

template <class I>
XiPrepOf<I> xi_prep(const double* x, std::size_t n) {
  XiPrepOf<I> p;
  {
    const std::vector<std::size_t> order = stable_order(x, n);
    p.order.assign(order.begin(), order.end());
  }
  p.below.resize(n);
  p.above.resize(n);
  for (std::size_t s = 0; s < n;) {
    std::size_t e = s;
    while (e < n && x[p.order[e]] == x[p.order[s]]) ++e;
    for (std::size_t t = s; t < e; ++t) {
      p.below[p.order[t]] = static_cast<I>(e);
      p.above[p.order[t]] = static_cast<I>(n - s);
    }
    s = e;
  }
  for (std::size_t i = 0; i < n; ++i)
    p.denominator += static_cast<long double>(n - p.above[i]) * static_cast<long double>(p.above[i]);
  p.denominator *= 2;
  return p;
}

// xi(x -> y): rows in x order, jumps of y's counts.
template <class I>
double xi_directed(const XiPrepOf<I>& x, const XiPrepOf<I>& y) {
  const std::size_t n = x.order.size();
  if (y.denominator == 0) return kNaN;
  long double jumps = 0;
  for (std::size_t i = 1; i < n; ++i)
    jumps += std::fabs(static_cast<double>(y.below[x.order[i]]) - static_cast<double>(y.below[x.order[i - 1]]));
  return static_cast<double>(1.0L - static_cast<long double>(n) * jumps / y.denominator);
}

template <class I>
double xi_both(const double* x, const double* y, std::size_t n) {
  const XiPrepOf<I> px = xi_prep<I>(x, n), py = xi_prep<I>(y, n);
  return std::max(xi_directed(px, py), xi_directed(py, px));
}

double entropy(const std::vector<std::size_t>& counts, std::size_t n) {
  double h = 0.0;
  for (std::size_t c : counts)
    if (c > 0) {
      const double p = static_cast<double>(c) / static_cast<double>(n);
      h -= p * std::log(p);
    }
  return h;
}

std::size_t code_span(const std::int64_t* a, std::size_t n) {
  std::int64_t hi = -1;
  for (std::size_t i = 0; i < n; ++i) hi = std::max(hi, a[i]);
  return static_cast<std::size_t>(hi + 1);
}

}  // namespace

NumericMethod parse_numeric_method(const std::string& name) {
  if (name == "pearson") return NumericMethod::Pearson;
  if (name == "spearman") return NumericMethod::Spearman;
  if (name == "kendall") return NumericMethod::Kendall;
  if (name == "xicor") return NumericMethod::Xi;
  throw ValueError("Unknown correlation method '" + name +
                   "': use 'pearson', 'spearman', 'kendall' or 'xicor'.");
}

namespace {

constexpr std::size_t kLanes = 8;
constexpr std::size_t kChunk = 512;  // rows summed apart, and read by a block of pairs while in cache

// The sum of v(i) over [lo, hi): eight running sums side by side, added in
// a fixed order, so the loop vectorises and the result depends on the rows
// alone.
template <class F>
double lane_sum(std::size_t lo, std::size_t hi, F v) {
  double acc[kLanes] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::size_t i = lo;
  for (; i + kLanes <= hi; i += kLanes)
    for (std::size_t k = 0; k < kLanes; ++k) acc[k] += v(i + k);
  for (std::size_t k = 0; i < hi; ++i, ++k) acc[k] += v(i);
  return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

// The largest of v(i) over [0, n), 0 when none is larger, in eight lanes
// (the largest is the same in any order).
template <class F>
double lane_max(std::size_t n, F v) {
  double top[kLanes] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (std::size_t k = 0; k < kLanes; ++k) top[k] = std::max(top[k], v(i + k));
  for (std::size_t k = 0; i < n; ++i, ++k) top[k] = std::max(top[k], v(i));
  return *std::max_element(top, top + kLanes);
}

// A column is divided by a power of two near its largest magnitude, which
// keeps sums of its values and products of its deviations in range whatever
// the column's scale (1e-200 squares to nothing, 1e160 to infinity); so are
// its deviations from the mean. A power of two divides exactly, so it is a
// multiplication by its inverse: no division per value.
// deviation(v) = (v * inverse_scale - mean) * inverse_spread.
struct Scaling {
  double inverse_scale = 1.0, mean = 0.0, inverse_spread = 1.0;
  double deviation(double v) const { return (v * inverse_scale - mean) * inverse_spread; }
};

// The range of a column: its smallest and largest value and largest magnitude.
struct Extent {
  double lo = 0.0, hi = 0.0, largest = 0.0;
};

// x * 2^k and then the subtraction of the mean are both rounded monotonically,
// so the largest magnitude of the shifted values lies at the column's
// smallest or largest value: two evaluations give the very bits a pass over
// the column gives. An infinite value makes the mean NaN or infinite, and the
// pass is kept for it.
// `unscaled`, where given, is that sum of the values before scaling, taken
// where scaling each value and each partial sum is exact (see gather_surveyed):
// scaled afterwards it is the scaled values' sum to the bit, and the pass is saved.
Scaling deviation_scaling(const double* x, std::size_t n, const Extent& e, const CompensatedSum* unscaled = nullptr) {
  Scaling k;
  k.inverse_scale = inverse_power(e.largest);
  if (unscaled) {
    k.mean = unscaled->value() * k.inverse_scale / static_cast<double>(n);
  } else {
    CompensatedSum sum;
    for (std::size_t lo = 0; lo < n; lo += kChunk)
      sum.add(lane_sum(lo, std::min(n, lo + kChunk), [x, &k](std::size_t i) { return x[i] * k.inverse_scale; }));
    k.mean = sum.value() / static_cast<double>(n);
  }
  double spread;
  if (std::isfinite(e.largest))
    spread = std::max({0.0, std::fabs(e.lo * k.inverse_scale - k.mean), std::fabs(e.hi * k.inverse_scale - k.mean)});
  else
    spread = lane_max(n, [x, &k](std::size_t i) { return std::fabs(x[i] * k.inverse_scale - k.mean); });
  k.inverse_spread = inverse_power(spread);
  return k;
}

// One pass over a column: whether it misses a value, whether it is
// constant, and its range (of the values present; none when all miss), in
// eight lanes with no branch per value.
struct Survey {
  bool gap = false, flat = true;
  Extent range;
};

// What one sweep that gathers a column learns of it.
struct Gathered {
  Survey look;
  bool summed = false;  // `sum` holds the values' chunked sum, unscaled, fit to be scaled
  CompensatedSum sum;
};

Survey survey(const double* x, std::size_t n) {
  Survey s;
  if (n == 0) return s;
  const double first = x[0];
  double lo[kLanes], hi[kLanes];
  bool gap[kLanes] = {}, same[kLanes];
  for (std::size_t k = 0; k < kLanes; ++k) {
    lo[k] = hi[k] = first;
    same[k] = true;
  }
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (std::size_t k = 0; k < kLanes; ++k) {
      const double v = x[i + k];
      gap[k] |= v != v;
      same[k] &= v == first;
      lo[k] = v < lo[k] ? v : lo[k];
      hi[k] = v > hi[k] ? v : hi[k];
    }
  for (std::size_t k = 0; i < n; ++i, ++k) {
    const double v = x[i];
    gap[k] |= v != v;
    same[k] &= v == first;
    lo[k] = v < lo[k] ? v : lo[k];
    hi[k] = v > hi[k] ? v : hi[k];
  }
  for (std::size_t k = 0; k < kLanes; ++k) {
    s.gap |= gap[k];
    s.flat &= same[k];
    s.range.lo = k ? std::min(s.range.lo, lo[k]) : lo[k];
    s.range.hi = k ? std::max(s.range.hi, hi[k]) : hi[k];
  }
  s.range.largest = std::max(std::fabs(s.range.lo), std::fabs(s.range.hi));
  return s;
}

std::vector<double> scaled_deviations(const double* x, std::size_t n) {
  const Scaling k = deviation_scaling(x, n, survey(x, n).range);
  std::vector<double> d(n);
  for (std::size_t i = 0; i < n; ++i) d[i] = k.deviation(x[i]);
  return d;
}

}  // namespace

namespace {

// The products of deviations summed chunk by chunk of kChunk rows from row 0,
// the chunks' sums added compensated: every kernel that sums the same
// products this way gets the same bits, whatever it reads in between.
double chunked_dot(const double* a, const double* b, std::size_t n) {
  CompensatedSum total;
  for (std::size_t lo = 0; lo < n; lo += kChunk)
    total.add(lane_sum(lo, std::min(n, lo + kChunk), [a, b](std::size_t i) { return a[i] * b[i]; }));
  return total.value();
}

}  // namespace

double pearson(const double* x, const double* y, std::size_t n) {
  if (n < kMinRows || constant(x, n) || constant(y, n)) return kNaN;
  // the correlation does not change with either column's scale, so each is
  // centred and brought to magnitude 1 first
  const std::vector<double> dx = scaled_deviations(x, n), dy = scaled_deviations(y, n);
  const double sxx = chunked_dot(dx.data(), dx.data(), n), syy = chunked_dot(dy.data(), dy.data(), n);
  return clip(chunked_dot(dx.data(), dy.data(), n) / (std::sqrt(sxx) * std::sqrt(syy)));
}

namespace {

// Rows ordered by value, ties by row (no NaN): a stable least-significant
// digit radix sort of the values' bits, mapped so that unsigned order is the
// order of the numbers (-0.0 read as 0.0, since the two are equal); equal
// keys are equal values. The buffers are kept from column to column: fresh
// pages cost more than the sort.
struct SortScratch {
  struct Entry {
    std::uint64_t key;
    std::uint64_t row;
  };
  std::vector<Entry> sorted, spare;
  std::vector<std::size_t> counts;
};

void sort_rows(const double* x, std::size_t n, SortScratch& s) {
  constexpr int kBits = 11, kDigits = 6;
  constexpr std::size_t kBuckets = std::size_t{1} << kBits;
  s.sorted.resize(n);
  s.spare.resize(n);
  s.counts.assign(kDigits * kBuckets, 0);
  for (std::size_t i = 0; i < n; ++i) {
    double v = x[i];
    if (v == 0.0) v = 0.0;
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    bits = bits >> 63 ? ~bits : bits | (std::uint64_t{1} << 63);
    s.sorted[i] = {bits, i};
    for (int d = 0; d < kDigits; ++d) ++s.counts[d * kBuckets + ((bits >> (d * kBits)) & (kBuckets - 1))];
  }
  for (int d = 0; d < kDigits; ++d) {
    std::size_t* c = s.counts.data() + d * kBuckets;
    if (n == 0 || *std::max_element(c, c + kBuckets) == n) continue;  // one bucket: nothing moves
    std::size_t at = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) {
      const std::size_t here = c[b];
      c[b] = at;
      at += here;
    }
    for (std::size_t i = 0; i < n; ++i) s.spare[c[(s.sorted[i].key >> (d * kBits)) & (kBuckets - 1)]++] = s.sorted[i];
    s.sorted.swap(s.spare);
  }
}

// Average ranks of the sorted rows into `ranks`.
void ranks_of_sorted(const SortScratch& s, std::size_t n, double* ranks) {
  for (std::size_t a = 0; a < n;) {
    std::size_t e = a;
    while (e < n && s.sorted[e].key == s.sorted[a].key) ++e;
    const double r = 0.5 * static_cast<double>(a + 1 + e);  // mean of positions a+1 .. e
    for (std::size_t t = a; t < e; ++t) ranks[s.sorted[t].row] = r;
    a = e;
  }
}

}  // namespace

std::vector<double> average_ranks(const double* x, std::size_t n) {
  SortScratch s;
  sort_rows(x, n, s);
  std::vector<double> ranks(n);
  ranks_of_sorted(s, n, ranks.data());
  return ranks;
}

double kendall_tau_b(const double* x, const double* y, std::size_t n) {
  if (n < kMinRows || constant(x, n) || constant(y, n)) return kNaN;
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return x[a] < x[b] || (x[a] == x[b] && y[a] < y[b]);
  });
  const std::int64_t x_ties = tied_pairs(n, [&](std::size_t a, std::size_t b) { return x[order[a]] == x[order[b]]; });
  const std::int64_t joint_ties = tied_pairs(n, [&](std::size_t a, std::size_t b) {
    return x[order[a]] == x[order[b]] && y[order[a]] == y[order[b]];
  });
  std::vector<double> ys(n);
  for (std::size_t i = 0; i < n; ++i) ys[i] = y[order[i]];
  std::vector<double> buffer;
  const std::int64_t discordant = count_inversions(ys, buffer);
  const std::int64_t y_ties = tied_pairs(n, [&](std::size_t a, std::size_t b) { return ys[a] == ys[b]; });
  const std::int64_t total = static_cast<std::int64_t>(n) * static_cast<std::int64_t>(n - 1) / 2;
  const double numerator = static_cast<double>(total - x_ties - y_ties + joint_ties - 2 * discordant);
  return clip(numerator / std::sqrt(static_cast<double>(total - x_ties)) /
              std::sqrt(static_cast<double>(total - y_ties)));
}

double xi_symmetric(const double* x, const double* y, std::size_t n) {
  if (n < kMinRows || constant(x, n) || constant(y, n)) return kNaN;
  return n <= kNarrowRows ? xi_both<std::uint32_t>(x, y, n) : xi_both<std::size_t>(x, y, n);
}

double theil_u_symmetric(const std::int64_t* a, const std::int64_t* b, std::size_t n) {
  if (n < kMinRows) return kNaN;
  const std::size_t ka = code_span(a, n), kb = code_span(b, n);
  std::vector<std::size_t> ca(ka, 0), cb(kb, 0);
  for (std::size_t i = 0; i < n; ++i) {
    ++ca[static_cast<std::size_t>(a[i])];
    ++cb[static_cast<std::size_t>(b[i])];
  }
  const double ha = entropy(ca, n), hb = entropy(cb, n);
  if (ha <= 0.0 || hb <= 0.0) return kNaN;
  double hab = 0.0;
  auto add = [&](std::size_t c) {
    const double p = static_cast<double>(c) / static_cast<double>(n);
    hab -= p * std::log(p);
  };
  if (ka * kb <= std::max<std::size_t>(4 * n, 1 << 16)) {
    std::vector<std::size_t> joint(ka * kb, 0);
    for (std::size_t i = 0; i < n; ++i) ++joint[static_cast<std::size_t>(a[i]) * kb + static_cast<std::size_t>(b[i])];
    for (std::size_t c : joint)
      if (c) add(c);
  } else {
    std::unordered_map<std::uint64_t, std::size_t> joint;
    for (std::size_t i = 0; i < n; ++i) ++joint[static_cast<std::uint64_t>(a[i]) * kb + static_cast<std::uint64_t>(b[i])];
    for (const auto& kv : joint) add(kv.second);
  }
  const double u = 2.0 * (ha + hb - hab) / (ha + hb);
  return std::max(0.0, std::min(1.0, u));
}

double correlation_ratio(const std::int64_t* groups, const double* y, std::size_t n) {
  if (n < kMinRows || constant(y, n)) return kNaN;
  // the ratio does not change with the column's scale: it is taken of the
  // scaled deviations, whose squares neither vanish (1e-200) nor overflow (1e160)
  const std::vector<double> d = scaled_deviations(y, n);
  const std::size_t k = code_span(groups, n);
  std::vector<CompensatedSum> sums(k);
  std::vector<std::size_t> counts(k, 0);
  CompensatedSum total;
  for (std::size_t i = 0; i < n; ++i) {
    sums[static_cast<std::size_t>(groups[i])].add(d[i]);
    ++counts[static_cast<std::size_t>(groups[i])];
    total.add(d[i]);
  }
  std::size_t present = 0;
  for (std::size_t c : counts) present += c > 0;
  if (present < 2) return kNaN;
  const double mean = total.value() / static_cast<double>(n);
  CompensatedSum between, all;
  for (std::size_t g = 0; g < k; ++g)
    if (counts[g]) {
      const double e = sums[g].value() / static_cast<double>(counts[g]) - mean;
      between.add(static_cast<double>(counts[g]) * e * e);
    }
  for (std::size_t i = 0; i < n; ++i) {
    const double e = d[i] - mean;
    all.add(e * e);
  }
  if (!(all.value() > 0.0)) return kNaN;
  return std::min(1.0, std::sqrt(between.value() / all.value()));
}

namespace {

// A column made ready once per call: where its values (or codes) lie
// contiguous, whether every row holds one, and what its method needs of it
// alone, so that a pair of complete columns costs one pass over two
// prepared vectors.
struct Prepared {
  bool coded = false;
  bool complete = true;
  bool flat = false;  // complete and constant
  std::size_t present = 0;
  const double* x = nullptr;  // the caller's column or `values`
  const std::int64_t* codes = nullptr;
  std::vector<double> values;  // a strided column gathered
  // Pearson and Spearman, complete columns: the scaled deviations (of the
  // ranks for Spearman) and the compensated sum of their squares
  std::vector<double> dev;
  double squares = 0.0;
  // Kendall, complete columns: rows by value, the dense rank of each row and
  // the tied pairs of the column
  std::vector<std::uint32_t> order, rank;
  std::int64_t ties = 0;
  XiPrep xi;  // xi, complete columns
  bool ready() const { return !dev.empty() || !rank.empty() || !xi.order.empty(); }
};

// The deviations and their squares' sum in one pass: each chunk is squared
// while it is in cache, summed as chunked_dot sums it.
void prepare_deviations(Prepared& p, const double* x, std::size_t n) {
  const Scaling k = deviation_scaling(x, n, survey(x, n).range);
  p.dev.resize(n);
  double* d = p.dev.data();
  CompensatedSum squares;
  for (std::size_t lo = 0; lo < n; lo += kChunk) {
    const std::size_t hi = std::min(n, lo + kChunk);
    for (std::size_t i = lo; i < hi; ++i) d[i] = k.deviation(x[i]);
    squares.add(lane_sum(lo, hi, [d](std::size_t i) { return d[i] * d[i]; }));
  }
  p.squares = squares.value();
}

void prepare_kendall(Prepared& p, const SortScratch& s, std::size_t n) {
  p.order.resize(n);
  p.rank.resize(n);
  std::uint32_t r = 0;
  std::int64_t run = 1;
  for (std::size_t t = 0; t < n; ++t) {
    if (t > 0 && s.sorted[t].key != s.sorted[t - 1].key) {
      ++r;
      p.ties += run * (run - 1) / 2;
      run = 1;
    } else if (t > 0) {
      ++run;
    }
    p.order[t] = static_cast<std::uint32_t>(s.sorted[t].row);
    p.rank[s.sorted[t].row] = r;
  }
  p.ties += run * (run - 1) / 2;
}

// What one worker keeps from column to column.
struct Scratch {
  SortScratch sort;
  std::vector<double> ranks;
  std::vector<std::uint32_t> seq, buffer;  // Kendall's pairs
};

constexpr std::size_t kTile = 256;  // rows of a strided table read by all its columns at once

// Values [lo, hi) of a column that is not read in place, into to[lo, hi).
void gather_values(const AssocColumn& c, std::size_t lo, std::size_t hi, double* to) {
  const double* from = c.values;
  const std::ptrdiff_t stride = c.stride;
  if (c.rows)
    for (std::size_t i = lo; i < hi; ++i) to[i] = from[c.rows[i] * stride];
  else
    for (std::size_t i = lo; i < hi; ++i) to[i] = from[static_cast<std::ptrdiff_t>(i) * stride];
}

// Where each column's values lie and how many it holds. Strided columns
// (a row-major table) are gathered tile of rows by tile, so that the
// table is read once rather than once per column.
void locate(const std::vector<AssocColumn>& columns, std::size_t n, std::vector<Prepared>& prepared,
            std::size_t workers) {
  const std::size_t k = columns.size();
  std::vector<std::size_t> strided;
  for (std::size_t j = 0; j < k; ++j) {
    Prepared& p = prepared[j];
    p.coded = columns[j].coded();
    if (p.coded) {
      p.codes = columns[j].codes;
    } else if (columns[j].in_place()) {
      p.x = columns[j].values;
    } else {
      p.values.resize(n);
      p.x = p.values.data();
      strided.push_back(j);
    }
  }
  const std::size_t tiles = (n + kTile - 1) / kTile;
  parallel_for(strided.empty() ? 0 : tiles, workers, [&](std::size_t t) {
    const std::size_t lo = t * kTile, hi = std::min(n, lo + kTile);
    for (std::size_t j : strided) gather_values(columns[j], lo, hi, prepared[j].values.data());
  });
  parallel_for(k, workers, [&](std::size_t j) {
    Prepared& p = prepared[j];
    std::size_t present = 0;
    if (p.coded)
      for (std::size_t i = 0; i < n; ++i) present += p.codes[i] >= 0;
    else
      for (std::size_t i = 0; i < n; ++i) present += !std::isnan(p.x[i]);
    p.present = present;
    p.complete = present == n;
  });
}

// What the method needs of a located column. `keep_values`: some pair will
// gather rows from the column's values.
void prepare(Prepared& p, std::size_t n, NumericMethod method, bool keep_values, Scratch& scratch) {
  if (p.coded || !p.complete || n < kMinRows) return;
  p.flat = constant(p.x, n);
  if (p.flat) return;
  switch (method) {
    case NumericMethod::Pearson: prepare_deviations(p, p.x, n); break;
    case NumericMethod::Spearman:
      sort_rows(p.x, n, scratch.sort);
      scratch.ranks.resize(n);
      ranks_of_sorted(scratch.sort, n, scratch.ranks.data());
      prepare_deviations(p, scratch.ranks.data(), n);
      break;
    case NumericMethod::Kendall:
      if (n <= std::numeric_limits<std::uint32_t>::max()) {
        sort_rows(p.x, n, scratch.sort);
        prepare_kendall(p, scratch.sort, n);
      }
      break;
    case NumericMethod::Xi:
      if (n <= kNarrowRows) p.xi = xi_prep<std::uint32_t>(p.x, n);
      break;
  }
  if (!keep_values && p.ready()) {
    std::vector<double>().swap(p.values);
    p.x = nullptr;
  }
}

// Whether a pair will gather rows from a numeric column's values: one
// column is coded or misses a value.
bool any_gathered(const std::vector<Prepared>& prepared) {
  for (const Prepared& p : prepared)
    if (p.coded || !p.complete) return true;
  return false;
}

double numeric_pair(const double* x, const double* y, std::size_t n, NumericMethod method) {
  switch (method) {
    case NumericMethod::Pearson: return pearson(x, y, n);
    case NumericMethod::Spearman: {
      if (n < kMinRows || constant(x, n) || constant(y, n)) return kNaN;
      const std::vector<double> rx = average_ranks(x, n), ry = average_ranks(y, n);
      return pearson(rx.data(), ry.data(), n);
    }
    case NumericMethod::Kendall: return kendall_tau_b(x, y, n);
    case NumericMethod::Xi: return xi_symmetric(x, y, n);
  }
  return kNaN;
}

double correlation_of(const Prepared& a, const Prepared& b, double cross) {
  return clip(cross / (std::sqrt(a.squares) * std::sqrt(b.squares)));
}

// Kendall's tau-b of two prepared complete columns: b's ranks in a's order,
// ascending within a's ties, give the joint ties and the discordant pairs;
// the same integers as kendall_tau_b, so the same value.
double kendall_prepared(const Prepared& a, const Prepared& b, std::size_t n, Scratch& s) {
  s.seq.resize(n);
  for (std::size_t t = 0; t < n; ++t) s.seq[t] = b.rank[a.order[t]];
  std::int64_t joint = 0;
  for (std::size_t lo = 0; lo < n;) {
    std::size_t hi = lo + 1;
    while (hi < n && a.rank[a.order[hi]] == a.rank[a.order[lo]]) ++hi;
    if (hi - lo > 1) {
      std::sort(s.seq.begin() + static_cast<std::ptrdiff_t>(lo), s.seq.begin() + static_cast<std::ptrdiff_t>(hi));
      std::int64_t run = 1;
      for (std::size_t t = lo + 1; t <= hi; ++t) {
        if (t < hi && s.seq[t] == s.seq[t - 1]) {
          ++run;
        } else {
          joint += run * (run - 1) / 2;
          run = 1;
        }
      }
    }
    lo = hi;
  }
  const std::int64_t discordant = count_inversions(s.seq, s.buffer);
  const std::int64_t total = static_cast<std::int64_t>(n) * static_cast<std::int64_t>(n - 1) / 2;
  const double numerator = static_cast<double>(total - a.ties - b.ties + joint - 2 * discordant);
  return clip(numerator / std::sqrt(static_cast<double>(total - a.ties)) /
              std::sqrt(static_cast<double>(total - b.ties)));
}

double pair_value(const Prepared& a, const Prepared& b, std::size_t n, NumericMethod method, Scratch& scratch) {
  if (a.present < kMinRows || b.present < kMinRows) return kNaN;
  const bool whole = a.complete && b.complete;
  if (!a.coded && !b.coded && whole) {
    if (n < kMinRows || a.flat || b.flat) return kNaN;
    if (!a.xi.order.empty() && !b.xi.order.empty())
      return std::max(xi_directed(a.xi, b.xi), xi_directed(b.xi, a.xi));
    if (!a.rank.empty() && !b.rank.empty()) return kendall_prepared(a, b, n, scratch);
    if (!a.dev.empty() && !b.dev.empty()) return correlation_of(a, b, chunked_dot(a.dev.data(), b.dev.data(), n));
    return numeric_pair(a.x, b.x, n, method);
  }
  // the rows where both hold a value
  std::vector<double> x, y;
  std::vector<std::int64_t> ca, cb;
  for (std::size_t i = 0; i < n; ++i) {
    const bool pa = a.coded ? a.codes[i] >= 0 : !std::isnan(a.x[i]);
    const bool pb = b.coded ? b.codes[i] >= 0 : !std::isnan(b.x[i]);
    if (!pa || !pb) continue;
    if (a.coded) ca.push_back(a.codes[i]); else x.push_back(a.x[i]);
    if (b.coded) cb.push_back(b.codes[i]); else y.push_back(b.x[i]);
  }
  const std::size_t m = a.coded ? ca.size() : x.size();
  if (a.coded && b.coded) return theil_u_symmetric(ca.data(), cb.data(), m);
  if (a.coded) return correlation_ratio(ca.data(), y.data(), m);
  if (b.coded) return correlation_ratio(cb.data(), x.data(), m);
  return numeric_pair(x.data(), y.data(), m, method);
}

constexpr std::size_t kBlock = 4;  // pairs of one column summed in one sweep over a chunk

// The chunk [lo, hi) of the cross sums of column x's deviations with those
// of up to kBlock columns, added to `sums`: taken chunk after chunk, each is
// chunked_dot of the pair.
//
// Two pairs share each load of x; each pair keeps its own eight lanes, fed in
// the order lane_sum feeds them, so the sums are lane_sum's to the bit.
template <std::size_t M>
void cross_lanes(const double* x, const double* const* d, std::size_t lo, std::size_t hi, CompensatedSum* sums) {
  double acc[M][kLanes] = {};
  std::size_t i = lo;
  for (; i + kLanes <= hi; i += kLanes)
    for (std::size_t q = 0; q < M; ++q)
      for (std::size_t k = 0; k < kLanes; ++k) acc[q][k] += x[i + k] * d[q][i + k];
  for (std::size_t k = 0; i < hi; ++i, ++k)
    for (std::size_t q = 0; q < M; ++q) acc[q][k] += x[i] * d[q][i];
  for (std::size_t q = 0; q < M; ++q) {
    const double* a = acc[q];
    sums[q].add(((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7])));
  }
}

void cross_block(const double* x, const double* const* d, std::size_t m, std::size_t lo, std::size_t hi,
                 CompensatedSum* sums) {
  std::size_t q = 0;
  for (; q + 2 <= m; q += 2) cross_lanes<2>(x, d + q, lo, hi, sums + q);
  if (q < m) cross_lanes<1>(x, d + q, lo, hi, sums + q);
}

// What a worker holds while it ranks a column, beyond what the column keeps:
// the sort's two buffers, and the ranks for Spearman.
std::size_t ranking_bytes(NumericMethod method, std::size_t n) {
  const std::size_t sort = 2 * n * sizeof(SortScratch::Entry);
  if (method == NumericMethod::Spearman) return sort + n * sizeof(double);
  if (method == NumericMethod::Kendall) return sort;
  return 0;
}

// Columns are ranked by as many workers at once as keep their buffers within
// half the size of the columns themselves: on a long table with few columns
// thirteen sorts side by side would hold several copies of it.
std::size_t ranking_workers(NumericMethod method, std::size_t n, std::size_t k, std::size_t workers) {
  const std::size_t per = ranking_bytes(method, n);
  if (per == 0) return workers;
  const std::size_t budget = n * k * sizeof(double) / 2;
  return std::max<std::size_t>(1, std::min(workers, budget / per));
}

std::vector<Prepared> prepare_all(const std::vector<AssocColumn>& columns, std::size_t n, NumericMethod method,
                                  std::vector<Scratch>& scratch, std::size_t workers) {
  std::vector<Prepared> prepared(columns.size());
  locate(columns, n, prepared, workers);
  const bool keep_values = any_gathered(prepared);
  parallel_for_workers(columns.size(), ranking_workers(method, n, columns.size(), workers),
                       [&](std::size_t j, std::size_t w) { prepare(prepared[j], n, method, keep_values, scratch[w]); });
  for (Scratch& s : scratch) {  // the pairs need none of the ranking's buffers
    std::vector<SortScratch::Entry>().swap(s.sort.sorted);
    std::vector<SortScratch::Entry>().swap(s.sort.spare);
    std::vector<double>().swap(s.ranks);
  }
  return prepared;
}

}  // namespace

std::vector<double> association_matrix(const std::vector<AssocColumn>& columns, std::size_t n_rows,
                                       NumericMethod method, std::size_t workers) {
  const std::size_t k = columns.size();
  workers = std::max<std::size_t>(workers, 1);
  std::vector<Scratch> scratch(workers);
  const std::vector<Prepared> prepared = prepare_all(columns, n_rows, method, scratch, workers);
  std::vector<double> out(k * k, kNaN);
  for (std::size_t i = 0; i < k; ++i) out[i * k + i] = prepared[i].present > 0 ? 1.0 : kNaN;
  // Pairs of prepared deviations go in blocks of one column and up to
  // kBlock others; each group of blocks runs chunk by chunk of rows, so a
  // chunk of its columns is read from memory once. Every other pair alone.
  struct Block {
    std::size_t i, m = 0;
    std::size_t js[kBlock];
    CompensatedSum sums[kBlock];
  };
  std::vector<Block> blocks;
  std::vector<std::pair<std::size_t, std::size_t>> singles;
  for (std::size_t i = 0; i < k; ++i) {
    Block b{};
    b.i = i;
    for (std::size_t j = i + 1; j < k; ++j) {
      if (prepared[i].dev.empty() || prepared[j].dev.empty()) {
        singles.emplace_back(i, j);
        continue;
      }
      b.js[b.m++] = j;
      if (b.m == kBlock) {
        blocks.push_back(b);
        b.m = 0;
      }
    }
    if (b.m) blocks.push_back(b);
  }
  const std::size_t groups = std::min(blocks.size(), 4 * workers);
  parallel_for(groups, workers, [&](std::size_t g) {
    const std::size_t first = blocks.size() * g / groups, last = blocks.size() * (g + 1) / groups;
    for (std::size_t lo = 0; lo < n_rows; lo += kChunk) {
      const std::size_t hi = std::min(n_rows, lo + kChunk);
      for (std::size_t b = first; b < last; ++b) {
        Block& block = blocks[b];
        const double* d[kBlock];
        for (std::size_t q = 0; q < block.m; ++q) d[q] = prepared[block.js[q]].dev.data();
        cross_block(prepared[block.i].dev.data(), d, block.m, lo, hi, block.sums);
      }
    }
  });
  for (const Block& block : blocks)
    for (std::size_t q = 0; q < block.m; ++q) {
      const std::size_t i = block.i, j = block.js[q];
      const double v = correlation_of(prepared[i], prepared[j], block.sums[q].value());
      out[i * k + j] = v;
      out[j * k + i] = v;
    }
  parallel_for_workers(singles.size(), workers, [&](std::size_t t, std::size_t w) {
    const auto [i, j] = singles[t];
    const double v = pair_value(prepared[i], prepared[j], n_rows, method, scratch[w]);
    out[i * k + j] = v;
    out[j * k + i] = v;
  });
  return out;
}

namespace {

constexpr std::size_t kGatherBlock = 8;  // strided columns gathered in one sweep: a cache line of a row-major table

// One column against a target of prepared deviations: the pair's value as
// pair_value gives it, the deviations made on the fly (Pearson, Spearman)
// for a complete column, so that nothing of the column's size is kept.
double against_target(const double* x, std::size_t n, const Prepared& t, NumericMethod method, Scratch& scratch,
                      const Gathered* gathered = nullptr) {
  const Survey look = gathered ? gathered->look : survey(x, n);
  const bool gap = look.gap, flat = look.flat;
  Extent range = look.range;
  const bool fused = !gap && !t.dev.empty() && (method == NumericMethod::Pearson || method == NumericMethod::Spearman);
  if (!fused) {
    Prepared p;
    p.x = x;
    p.present = n;
    if (gap) {
      p.present = 0;
      for (std::size_t i = 0; i < n; ++i) p.present += !std::isnan(x[i]);
    }
    p.complete = p.present == n;
    prepare(p, n, method, true, scratch);
    return pair_value(p, t, n, method, scratch);
  }
  if (n < kMinRows || flat) return kNaN;
  if (method == NumericMethod::Spearman) {
    sort_rows(x, n, scratch.sort);
    scratch.ranks.resize(n);
    ranks_of_sorted(scratch.sort, n, scratch.ranks.data());
    x = scratch.ranks.data();
    // the ranks' range lies at the first and last rows in value order
    const double first = x[scratch.sort.sorted.front().row], last = x[scratch.sort.sorted[n - 1].row];
    range = Extent{first, last, last};
  }
  const bool summed = gathered && gathered->summed && method == NumericMethod::Pearson;
  const Scaling k = deviation_scaling(x, n, range, summed ? &gathered->sum : nullptr);
  // the deviations a chunk at a time, summed as chunked_dot sums them
  CompensatedSum squares, cross;
  const double* dt = t.dev.data();
  double d[kChunk];
  for (std::size_t lo = 0; lo < n; lo += kChunk) {
    const std::size_t m = std::min(n - lo, kChunk);
    for (std::size_t i = 0; i < m; ++i) d[i] = k.deviation(x[lo + i]);
    squares.add(lane_sum(0, m, [&d](std::size_t i) { return d[i] * d[i]; }));
    cross.add(lane_sum(0, m, [&d, dt, lo](std::size_t i) { return d[i] * dt[lo + i]; }));
  }
  return clip(cross.value() / (std::sqrt(squares.value()) * std::sqrt(t.squares)));
}

// The code below is built for more than one instruction set, so the warning
// about its calling convention does not apply
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

typedef double V4 __attribute__((vector_size(32)));

inline V4 load4(const double* p) {
  V4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The order-free figures of a column's values, four lanes each: smallest,
// largest, a probe summing v - v (0 while every value is finite, NaN after
// any other) and the smallest nonzero magnitude.
struct Look4 {
  V4 lo, hi, probe, tiny;
};

// lane_sum over n contiguous values, two four-lane vectors being its eight
// lanes, the values' figures going into `r`.
__attribute__((target_clones("avx2", "default"))) double look_sum(const double* a, std::size_t n, Look4* r) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const V4 inf = {kInf, kInf, kInf, kInf};
  V4 lo = r->lo, hi = r->hi, probe = r->probe, tiny = r->tiny, p = {0, 0, 0, 0}, q = {0, 0, 0, 0};
  auto look = [&](V4 v) {
    lo = v < lo ? v : lo;
    hi = v > hi ? v : hi;
    probe += v - v;
    V4 m = v < 0 ? -v : v;
    m = m > 0 ? m : inf;
    tiny = m < tiny ? m : tiny;
  };
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    const V4 u = load4(a + i), v = load4(a + i + 4);
    p += u;
    q += v;
    look(u);
    look(v);
  }
  for (std::size_t k = 0; i < n; ++i, ++k) {
    const double v = a[i];
    if (k < 4) p[k] += v; else q[k - 4] += v;
    look(V4{v, v, v, v});
  }
  r->lo = lo, r->hi = hi, r->probe = probe, r->tiny = tiny;
  return ((p[0] + p[1]) + (p[2] + p[3])) + ((q[0] + q[1]) + (q[2] + q[3]));
}

#pragma GCC diagnostic pop

// A column's split values read through its row positions into `to`, with
// what its measure needs first taken in the same sweep, chunk by chunk while
// the chunk is in cache: the survey (the smallest and largest value, and a
// probe that a missing or infinite value turns NaN, where the buffer is
// surveyed apart as before) and the values' chunked sum, unscaled. A
// power-of-two scale is exact on every value and partial sum when all are
// finite, their total far from overflowing and the smallest nonzero
// magnitude, scaled, far above the subnormal range (every sum is then a
// multiple of its ulp, itself normal in both scales): then the sum, scaled
// afterwards, is deviation_scaling's to the bit. One pass over the column
// where there were three.
template <class Index>
Gathered gather_surveyed(const double* from, std::ptrdiff_t stride, const Index* rows, std::size_t n, double* to) {
  Gathered g;
  if (n == 0) return g;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const double first = from[static_cast<std::ptrdiff_t>(rows[0]) * stride];
  Look4 r{{first, first, first, first}, {first, first, first, first}, {0, 0, 0, 0}, {kInf, kInf, kInf, kInf}};
  for (std::size_t start = 0; start < n; start += kChunk) {
    const std::size_t end = std::min(n, start + kChunk);
    for (std::size_t i = start; i < end; ++i) to[i] = from[static_cast<std::ptrdiff_t>(rows[i]) * stride];
    g.sum.add(look_sum(to + start, end - start, &r));
  }
  double any = 0.0, smallest = kInf;
  for (std::size_t k = 0; k < 4; ++k) {
    any += r.probe[k];
    smallest = std::min(smallest, r.tiny[k]);
  }
  if (any != 0.0 || any != any) {
    g.look = survey(to, n);
    return g;
  }
  Survey& s = g.look;
  for (std::size_t k = 0; k < 4; ++k) {
    s.range.lo = k ? std::min(s.range.lo, r.lo[k]) : r.lo[k];
    s.range.hi = k ? std::max(s.range.hi, r.hi[k]) : r.hi[k];
  }
  // every value finite: all equal the first exactly when the smallest is the largest
  s.flat = s.range.lo == s.range.hi;
  s.range.largest = std::max(std::fabs(s.range.lo), std::fabs(s.range.hi));
  const double scale = inverse_power(s.range.largest);
  g.summed = s.range.largest <= std::ldexp(1.0, 1000) / static_cast<double>(n) &&
             (smallest == kInf || smallest * std::min(1.0, scale) >= std::ldexp(1.0, -960));
  return g;
}

// The row positions as 32-bit integers when the columns share one array of
// them and every position fits: half the bytes for each column's sweep.
std::vector<std::uint32_t> narrow_rows(const std::vector<AssocColumn>& columns, std::size_t n_rows) {
  const std::int64_t* shared = nullptr;
  for (const AssocColumn& c : columns) {
    if (c.coded() || !c.rows) continue;
    if (shared && c.rows != shared) return {};
    shared = c.rows;
  }
  if (!shared || n_rows == 0) return {};
  std::vector<std::uint32_t> narrow(n_rows);
  std::int64_t outside = 0;
  for (std::size_t i = 0; i < n_rows; ++i) {
    const std::int64_t r = shared[i];
    outside |= r >> 32;  // negative or past 2^32 - 1
    narrow[i] = static_cast<std::uint32_t>(r);
  }
  if (outside) return {};
  return narrow;
}

}  // namespace

std::vector<double> association_with(const std::vector<AssocColumn>& columns, const AssocColumn& target,
                                      std::size_t n_rows, NumericMethod method, std::size_t workers) {
  workers = std::max<std::size_t>(workers, 1);
  std::vector<Scratch> scratch(workers);
  std::vector<Prepared> targets(1);
  locate({target}, n_rows, targets, 1);
  Prepared& t = targets[0];
  prepare(t, n_rows, method, true, scratch[0]);
  // tasks: a coded or contiguous column alone, strided columns in blocks
  // that one sweep over the rows gathers into the worker's buffer
  const std::size_t block = std::max<std::size_t>(1, std::min(kGatherBlock, columns.size() / workers));
  auto extends = [&](const std::vector<std::size_t>& task, const AssocColumn& next) {
    const AssocColumn& last = columns[task.back()];
    return task.size() < block && !last.coded() && !last.rows && !next.rows && last.stride != 1 &&
           last.stride == next.stride && last.values + 1 == next.values;  // the next column of the same row-major table
  };
  std::vector<std::vector<std::size_t>> tasks;
  for (std::size_t j = 0; j < columns.size(); ++j) {
    if (!columns[j].coded() && !tasks.empty() && extends(tasks.back(), columns[j]))
      tasks.back().push_back(j);
    else
      tasks.push_back({j});
  }
  std::vector<std::vector<double>> buffers(workers);
  std::vector<double> out(columns.size(), kNaN);
  const std::vector<std::uint32_t> narrow = narrow_rows(columns, n_rows);
  parallel_for_workers(tasks.size(), workers, [&](std::size_t task, std::size_t w) {
    const std::vector<std::size_t>& js = tasks[task];
    const AssocColumn& first = columns[js[0]];
    if (first.coded()) {
      std::vector<Prepared> one(1);
      locate({first}, n_rows, one, 1);
      out[js[0]] = pair_value(one[0], t, n_rows, method, scratch[w]);
      return;
    }
    if (first.in_place()) {
      out[js[0]] = against_target(first.values, n_rows, t, method, scratch[w]);
      return;
    }
    std::vector<double>& buffer = buffers[w];
    if (first.rows) {  // gathered into the worker's buffer, measured while it is in cache
      buffer.resize(n_rows);
      const Gathered g = narrow.empty()
                             ? gather_surveyed(first.values, first.stride, first.rows, n_rows, buffer.data())
                             : gather_surveyed(first.values, first.stride, narrow.data(), n_rows, buffer.data());
      out[js[0]] = against_target(buffer.data(), n_rows, t, method, scratch[w], &g);
      return;
    }
    const std::size_t m = js.size();
    buffer.resize(m * n_rows);
    for (std::size_t i = 0; i < n_rows; ++i) {
      const double* row = first.values + static_cast<std::ptrdiff_t>(i) * first.stride;
      for (std::size_t q = 0; q < m; ++q) buffer[q * n_rows + i] = row[q];
    }
    for (std::size_t q = 0; q < m; ++q) out[js[q]] = against_target(buffer.data() + q * n_rows, n_rows, t, method, scratch[w]);
  });
  return out;
}

}  // namespace tarsic::core
