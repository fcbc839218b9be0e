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

double by_copy(const double* v, std::size_t n, std::size_t k, double* next) {
  std::vector<double> numbers;
  numbers.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isnan(v[i])) numbers.push_back(v[i]);
  const auto kth = numbers.begin() + static_cast<std::ptrdiff_t>(k);
  std::nth_element(numbers.begin(), kth, numbers.end());
  if (next) *next = *std::min_element(kth + 1, numbers.end());
  return *kth;
}

}  // namespace

std::size_t count_numbers(const double* values, std::size_t n) {
  std::size_t m = 0;
  for (std::size_t i = 0; i < n; ++i) m += !std::isnan(values[i]);
  return m;
}

// Sample, take two pivots that bracket the rank, then one branch-free pass
// counts the values below the lower pivot and packs those between the pivots;
// the rank is sought among the packed few. When the bracket misses (an ordered
// column, few distinct values), a copy and std::nth_element answer.
double kth_smallest(const double* v, std::size_t n, std::size_t k, double* next) {
  if (n <= kSmall) return by_copy(v, n, k, next);
  std::vector<double> sample;
  sample.reserve(kSample);
  for (std::size_t s = 0; s < kSample; ++s) {
    const double x = v[s * n / kSample];
    if (!std::isnan(x)) sample.push_back(x);
  }
  if (sample.size() < kSample / 2) return by_copy(v, n, k, next);
  std::sort(sample.begin(), sample.end());
  // the rank's place in the sample, as if the NaN were spread evenly
  const std::size_t m_guess = std::max<std::size_t>(1, n * sample.size() / kSample);
  const std::size_t at = std::min(sample.size() - 1, k * sample.size() / m_guess);
  const double inf = std::numeric_limits<double>::infinity();
  const double lo = at >= kMargin ? sample[at - kMargin] : -inf;
  const double hi = at + kMargin < sample.size() ? sample[at + kMargin] : inf;
  const std::size_t want = next ? k + 1 : k;

  std::unique_ptr<double[]> packed(new double[n]);
  double* out = packed.get();
  std::size_t below = 0, kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = v[i];
    out[kept] = x;  // written always, kept when inside: no branch on the data
    kept += (x >= lo) & (x <= hi);
    below += x < lo;
  }
  if (below > k || want >= below + kept) return by_copy(v, n, k, next);
  if (lo == hi) {  // every packed value is that one
    if (next) *next = lo;
    return lo;
  }
  double* kth = out + (k - below);
  std::nth_element(out, kth, out + kept);
  if (next) *next = *std::min_element(kth + 1, out + kept);
  return *kth;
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
    double next = 0;
    const double a = kth_smallest(values, n, static_cast<std::size_t>(previous), &next), b = next;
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
  return static_cast<std::size_t>(std::ceil(ptp / width));
}

}  // namespace core
}  // namespace tarsic
