#include "core/order_stat.hpp"

#include <algorithm>
#include <cmath>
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
// the pivots packed into out, those past the back pivot counted.
struct Pass {
  std::size_t front = 0, kept = 0, back = 0;
};
template <bool Top>
Pass bracket(const double* v, std::size_t n, const double front_pivot, const double back_pivot, double* out) {
  const auto before = Order<Top>::before;
  std::size_t front = 0, kept = 0, back = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = v[i];
    const bool f = before(x, front_pivot), b = before(back_pivot, x);
    out[kept] = x;  // written always, kept when inside: no branch on the data
    kept += (x == x) & !f & !b;
    front += f;
    back += b;
  }
  return {front, kept, back};
}

// Sample, take two pivots that bracket the rank, then one pass; the rank is sought
// among the packed few. When the bracket misses (an ordered column, few distinct
// values around the rank), a copy and std::nth_element answer.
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

  std::unique_ptr<double[]> packed(new double[n]);
  const Pass p = bracket<Top>(v, n, front_pivot, back_pivot, packed.get());
  Ranked r;
  r.numbers = p.front + p.kept + p.back;
  if (k >= r.numbers) return r;
  const std::size_t want = with_next && k + 1 < r.numbers ? k + 1 : k;
  if (p.front > k || want >= p.front + p.kept) return by_copy<Top>(v, n, k, with_next);
  if (front_pivot == back_pivot) {  // every packed value is that one
    r.found = true;
    r.value = r.next = front_pivot;
    r.ahead = p.front;
    return r;
  }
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

// numpy: width = min(max(FD, sqrt / 2), Sturges), FD = 2 IQR n^(-1/3) with the
// quartiles linearly interpolated as np.percentile does, bins = ceil(range / width).
std::size_t auto_bin_count(const double* values, std::size_t n, double log2_n) {
  const auto [lo_it, hi_it] = std::minmax_element(values, values + n);
  const double first = *lo_it, last = *hi_it;
  const double ptp = last - first;
  if (ptp == 0) return 1;
  const double size = static_cast<double>(n);
  auto percentile = [&](double q) {
    const double virtual_index = size * q + (1 + q * (1 - 1 - 1)) - 1;
    if (virtual_index >= size - 1) return last;
    const double previous = std::floor(virtual_index);
    const Ranked r = kth_smallest(values, n, static_cast<std::size_t>(previous), true);
    const double a = r.value, b = r.next;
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

}  // namespace core
}  // namespace tarsic
