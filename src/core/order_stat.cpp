#include "core/order_stat.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace tarsic {
namespace core {

namespace {

// Below this many values a copy and std::nth_element cost less than sampling.
constexpr std::size_t kSmall = 4096;
// Regularly spaced sample whose sorted values bracket the rank sought; the
// bracket is kMargin sample ranks either side (several standard deviations of
// the sample rank of a shuffled column).
constexpr std::size_t kSample = 2048;
constexpr std::size_t kMargin = 64;

template <bool Top>
struct Order {
  static bool before(double a, double b) { return Top ? a > b : a < b; }
  static constexpr double kFirst = Top ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
};

template <bool Top>
std::size_t count_ahead(const double* v, std::size_t n, double value) {
  std::size_t c = 0;
  for (std::size_t i = 0; i < n; ++i) c += Order<Top>::before(v[i], value);
  return c;
}

// value, next and ahead of rank k among the m packed numbers (k < m)
template <bool Top>
void rank_in(double* packed, std::size_t m, std::size_t k, bool with_next, Ranked& r, std::size_t ahead) {
  const auto before = Order<Top>::before;
  double* kth = packed + k;
  std::nth_element(packed, kth, packed + m, before);
  r.found = true;
  r.value = *kth;
  if (with_next && k + 1 < m) r.next = *std::min_element(kth + 1, packed + m, before);
  r.ahead = ahead + count_ahead<Top>(packed, k, r.value);
}

template <bool Top>
Ranked by_copy(const double* v, std::size_t n, std::size_t k, bool with_next) {
  std::vector<double> numbers;
  numbers.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isnan(v[i])) numbers.push_back(v[i]);
  Ranked r;
  r.numbers = numbers.size();
  if (k < numbers.size()) rank_in<Top>(numbers.data(), numbers.size(), k, with_next, r, 0);
  return r;
}

// One branch-free pass: the numbers before the front pivot counted, those between
// the pivots packed into out (room for `cap`, one slot more written past it), those
// past the back pivot counted. `kept` may pass `cap`: then they were not all kept.
struct Pass {
  std::size_t front = 0, kept = 0, back = 0;
};
template <bool Top>
Pass bracket(const double* v, std::size_t n, const double front_pivot, const double back_pivot, double* out,
             std::size_t cap) {
  const auto before = Order<Top>::before;
  std::size_t front = 0, kept = 0, back = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = v[i];
    const bool f = before(x, front_pivot), b = before(back_pivot, x);
    out[kept < cap ? kept : cap] = x;  // written always, kept when inside: no branch on the data
    kept += (x == x) & !f & !b;
    front += f;
    back += b;
  }
  return {front, kept, back};
}

// The same counts without packing: for pivots that are one value.
template <bool Top>
Pass count_around(const double* v, std::size_t n, const double pivot) {
  const auto before = Order<Top>::before;
  std::size_t front = 0, numbers = 0, back = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = v[i];
    front += before(x, pivot);
    back += before(pivot, x);
    numbers += x == x;
  }
  return {front, numbers - front - back, back};
}

// Sample, take two pivots that bracket the rank, then one pass; the rank is sought
// among the packed few, held in a buffer a fraction of the column's size (a fresh
// buffer as long as the column costs its pages' first touch, more than the pass).
// When the bracket misses (an ordered column, few distinct values around the rank),
// or holds more than the buffer, a copy and std::nth_element answer.
template <bool Top>
Ranked select(const double* v, std::size_t n, std::size_t k, bool with_next) {
  if (n <= kSmall) return by_copy<Top>(v, n, k, with_next);
  std::vector<double> sample;
  sample.reserve(kSample);
  for (std::size_t s = 0; s < kSample; ++s) {
    const double x = v[s * n / kSample];
    if (!std::isnan(x)) sample.push_back(x);
  }
  if (sample.size() < kSample / 2) return by_copy<Top>(v, n, k, with_next);
  std::sort(sample.begin(), sample.end(), Order<Top>::before);
  // the rank's place in the sample, as if the NaN were spread evenly
  const std::size_t m_guess = std::max<std::size_t>(1, n * sample.size() / kSample);
  const std::size_t at = std::min(sample.size() - 1, k * sample.size() / m_guess);
  const double front_pivot = at >= kMargin ? sample[at - kMargin] : Order<Top>::kFirst;
  const double back_pivot = at + kMargin < sample.size() ? sample[at + kMargin] : -Order<Top>::kFirst;

  Ranked r;
  if (front_pivot == back_pivot) {  // every value inside is that one: counted, not packed
    const Pass p = count_around<Top>(v, n, front_pivot);
    r.numbers = p.front + p.kept + p.back;
    if (k >= r.numbers) return r;
    const std::size_t want = with_next && k + 1 < r.numbers ? k + 1 : k;
    if (p.front > k || want >= p.front + p.kept) return by_copy<Top>(v, n, k, with_next);
    r.found = true;
    r.value = r.next = front_pivot;
    r.ahead = p.front;
    return r;
  }
  // the bracket holds about 2 kMargin / kSample of the column; room for twice that
  const std::size_t cap = std::min(n, n / (kSample / (4 * kMargin)) + kSample);
  std::unique_ptr<double[]> packed(new double[cap + 1]);
  const Pass p = bracket<Top>(v, n, front_pivot, back_pivot, packed.get(), cap);
  r.numbers = p.front + p.kept + p.back;
  if (k >= r.numbers) return r;
  const std::size_t want = with_next && k + 1 < r.numbers ? k + 1 : k;
  if (p.kept > cap || p.front > k || want >= p.front + p.kept) return by_copy<Top>(v, n, k, with_next);
  rank_in<Top>(packed.get(), p.kept, k - p.front, with_next, r, p.front);
  return r;
}

}  // namespace

Ranked kth_smallest(const double* values, std::size_t n, std::size_t k, bool with_next) {
  return select<false>(values, n, k, with_next);
}

Ranked kth_largest(const double* values, std::size_t n, std::size_t k, bool with_next) {
  return select<true>(values, n, k, with_next);
}

// Four of each, so that no compare waits on the one before; the exponent bits tell
// what is not finite, with no branch.
Span value_span(const double* values, std::size_t n) {
  double lo[4] = {values[0], values[0], values[0], values[0]}, hi[4] = {values[0], values[0], values[0], values[0]};
  std::uint64_t exponent_full = 0;
  std::size_t i = 0;
  auto take = [&](std::size_t j, double x) {
    lo[j] = x < lo[j] ? x : lo[j];
    hi[j] = x > hi[j] ? x : hi[j];
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    exponent_full |= static_cast<std::uint64_t>((bits & 0x7ff0000000000000ULL) == 0x7ff0000000000000ULL);
  };
  for (; i + 4 <= n; i += 4)
    for (std::size_t j = 0; j < 4; ++j) take(j, values[i + j]);
  for (; i < n; ++i) take(0, values[i]);
  Span s;
  s.lo = std::min(std::min(lo[0], lo[1]), std::min(lo[2], lo[3]));
  s.hi = std::max(std::max(hi[0], hi[1]), std::max(hi[2], hi[3]));
  s.finite = exponent_full == 0;
  return s;
}

namespace {

// numpy: width = min(max(FD, sqrt / 2), Sturges), FD = 2 IQR n^(-1/3) with the
// quartiles linearly interpolated as np.percentile does, bins = ceil(range / width).
// `pair(k)` gives the k-th smallest value and the next.
template <class Pair>
std::size_t auto_bins(const Span& span, std::size_t n, double log2_n, Pair pair) {
  const double first = span.lo, last = span.hi;
  const double ptp = last - first;
  if (ptp == 0) return 1;
  const double size = static_cast<double>(n);
  auto percentile = [&](double q) {
    const double virtual_index = size * q + (1 + q * (1 - 1 - 1)) - 1;
    if (virtual_index >= size - 1) return last;
    const double previous = std::floor(virtual_index);
    double a = 0, b = 0;
    pair(static_cast<std::size_t>(previous), a, b);
    const double t = virtual_index - previous, diff = b - a;
    return t >= 0.5 ? b - diff * (1 - t) : a + diff * t;
  };
  const double iqr = percentile(0.75) - percentile(0.25);
  const double fd = 2.0 * iqr * std::pow(size, -1.0 / 3.0);
  const double sturges = ptp / (log2_n + 1.0);
  const double sqrt_width = ptp / std::sqrt(size);
  const double fd_held = sqrt_width / 2 > fd ? sqrt_width / 2 : fd;
  const double width = sturges < fd_held ? sturges : fd_held;
  if (width == 0) return 1;
  const double bins = std::ceil(ptp / width);
  // a count no histogram could hold (numpy would fail making its edges): the most there is
  if (!(bins < 1e15)) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(bins);
}

}  // namespace

std::size_t auto_bin_count(const double* values, std::size_t n, double log2_n) {
  return auto_bins(value_span(values, n), n, log2_n, [&](std::size_t k, double& a, double& b) {
    const Ranked r = kth_smallest(values, n, k, true);
    a = r.value;
    b = r.next;
  });
}

// The ranks read from the running counts: a tally's values are its distinct ones, ascending.
std::size_t auto_bin_count(const Tally& t, double log2_n) {
  return auto_bins(t.span, t.n, log2_n, [&](std::size_t k, double& a, double& b) {
    std::size_t seen = 0, j = 0;
    while (seen + static_cast<std::size_t>(t.counts[j]) <= k) seen += static_cast<std::size_t>(t.counts[j++]);
    a = t.values[j];
    b = seen + static_cast<std::size_t>(t.counts[j]) > k + 1 || j + 1 == t.values.size() ? a : t.values[j + 1];
  });
}

bool tally_whole(const double* values, std::size_t n, const Span& span, std::size_t max_range, Tally& out) {
  // whole numbers whose differences a double holds exactly, in a range short enough to count
  const double bound = 4503599627370496.0;  // 2^52
  if (n == 0 || !span.finite || !(std::fabs(span.lo) < bound && std::fabs(span.hi) < bound) ||
      std::floor(span.lo) != span.lo || !(span.hi - span.lo <= static_cast<double>(max_range)))
    return false;
  const std::size_t range = static_cast<std::size_t>(span.hi - span.lo) + 1;
  std::vector<std::int64_t> counts(range, 0);
  const double lo = span.lo;
  unsigned odd = 0;
  for (std::size_t start = 0; start < n && !odd; start += 4096) {  // a fraction ends the walk within a block
    const std::size_t end = std::min(n, start + 4096);
    for (std::size_t i = start; i < end; ++i) {
      const double off = values[i] - lo;
      const std::size_t j = static_cast<std::size_t>(static_cast<long long>(off));
      odd |= static_cast<double>(j) != off;  // a fraction: the slot below counted it, and the tally is dropped
      ++counts[j];
    }
  }
  if (odd) return false;
  out.values.clear();
  out.counts.clear();
  for (std::size_t j = 0; j < range; ++j)
    if (counts[j]) {
      out.values.push_back(lo + static_cast<double>(j));
      out.counts.push_back(counts[j]);
    }
  out.n = n;
  out.span = span;
  return true;
}

namespace {

// numpy's linspace(first, last, bins + 1) for the edges; its equal-width fast path
// for the bins, each value's bin found from its offset and then set right against
// the edges, so that the counts are the ones a search among the edges gives.
struct EqualBins {
  std::size_t bins, top;
  double first, last, scale, top_at;
  const double* edges;
  std::vector<double> pad;  // the edges with one more either side: edge b at pad[b + 1]
  const double* e;
  EqualBins(const Span& span, std::size_t bins_, double* edges_out) : bins(bins_), top(bins_ - 1), edges(edges_out) {
    first = span.lo;
    last = span.hi;
    if (first == last) {
      first -= 0.5;
      last += 0.5;
    }
    const double delta = last - first, div = static_cast<double>(bins);
    const double step = delta / div;
    scale = div / delta;
    for (std::size_t b = 0; b < bins; ++b)
      edges_out[b] = (step == 0 ? static_cast<double>(b) / div * delta : static_cast<double>(b) * step) + first;
    edges_out[bins] = last;
    top_at = static_cast<double>(top);
    pad.resize(bins + 3);
    pad[0] = -std::numeric_limits<double>::infinity();
    std::copy(edges_out, edges_out + bins + 1, pad.begin() + 1);
    pad[bins + 2] = std::numeric_limits<double>::infinity();
    e = pad.data() + 1;
  }
  std::size_t bin_of(double x, unsigned& off) const {
    // a first guess from the offset (held at the last bin before it becomes an integer) ...
    const double at = (x - first) * scale;
    const std::size_t b = static_cast<std::size_t>(static_cast<long long>(std::min(at, top_at)));
    // ... set right one step either way without a branch on the data (numpy's own correction);
    // off when it was further off than that
    const unsigned down = (b > 0) & (x < e[b]), up = (b < top) & (x >= e[b + 1]);
    off |= (down & (x < e[b - 1])) | (up & (b + 1 < top) & (x >= e[b + 2]));
    return b - down + up;
  }
  std::size_t searched(double x) const {
    const std::size_t b = static_cast<std::size_t>(std::upper_bound(edges, edges + bins + 1, x) - edges);
    return b == 0 ? 0 : std::min(b - 1, top);
  }
};

}  // namespace

void uniform_histogram(const double* values, std::size_t n, std::size_t bins, double* edges, std::int64_t* counts) {
  const EqualBins eb(value_span(values, n), bins, edges);
  // four rows of counts, summed at the end: values of one bin in a row do not wait on each other's increment
  std::vector<std::int64_t> rows(4 * bins, 0);
  unsigned off = 0;
  std::size_t i = 0;
  std::int64_t* r = rows.data();
  for (; i + 4 <= n; i += 4) {
    const std::size_t b0 = eb.bin_of(values[i], off), b1 = eb.bin_of(values[i + 1], off);
    const std::size_t b2 = eb.bin_of(values[i + 2], off), b3 = eb.bin_of(values[i + 3], off);
    ++r[b0];
    ++r[bins + b1];
    ++r[2 * bins + b2];
    ++r[3 * bins + b3];
  }
  for (; i < n; ++i) ++r[eb.bin_of(values[i], off)];
  for (std::size_t b = 0; b < bins; ++b) counts[b] = rows[b] + rows[bins + b] + rows[2 * bins + b] + rows[3 * bins + b];
  if (!off) return;
  // a guess more than one bin off: counted again, each bin searched among the edges
  std::fill(counts, counts + bins, std::int64_t{0});
  for (std::size_t i = 0; i < n; ++i) ++counts[eb.searched(values[i])];
}

void uniform_histogram(const Tally& t, std::size_t bins, double* edges, std::int64_t* counts) {
  const EqualBins eb(t.span, bins, edges);
  std::fill(counts, counts + bins, std::int64_t{0});
  for (std::size_t j = 0; j < t.values.size(); ++j) counts[eb.searched(t.values[j])] += t.counts[j];
}

void split_top_rows(const double* values, const Tally& t, std::size_t k, std::int64_t* top, std::int64_t* rest) {
  const std::size_t n = t.n;
  if (k == 0 || k == n) {  // no cut to find: all rows one side
    std::int64_t* to = k == 0 ? rest : top;
    for (std::size_t i = 0; i < n; ++i) to[i] = static_cast<std::int64_t>(i);
    return;
  }
  // the cut: the value of the k-th largest, and how many rows at it are taken
  std::size_t above = 0, j = t.values.size();
  while (above + static_cast<std::size_t>(t.counts[j - 1]) < k) above += static_cast<std::size_t>(t.counts[--j]);
  const double cut = t.values[j - 1];
  std::size_t ties_left = k - above;
  std::size_t a = 0, b = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = values[i];
    const bool tie = x == cut;
    const bool take = x > cut || (tie && ties_left > 0);
    ties_left -= tie & take;
    // one store either way: no branch on a shuffled column
    *(take ? top + a : rest + b) = static_cast<std::int64_t>(i);
    a += take;
    b += !take;
  }
}

}  // namespace core
}  // namespace tarsic
