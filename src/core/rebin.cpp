#include "core/rebin.hpp"

#include <limits>

namespace tarsic {
namespace core {

namespace {

// numpy's pairwise summation of a contiguous array, so a bin's mean is
// numpy's mean of the bin's values to the last bit.
double pairwise_sum(const double* a, std::size_t n) {
  if (n < 8) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += a[i];
    return s;
  }
  if (n <= 128) {
    double r[8];
    for (int k = 0; k < 8; ++k) r[k] = a[k];
    std::size_t i = 8;
    for (; i < n - (n % 8); i += 8)
      for (int k = 0; k < 8; ++k) r[k] += a[i + k];
    double s = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) s += a[i];
    return s;
  }
  std::size_t half = n / 2;
  half -= half % 8;
  return pairwise_sum(a, half) + pairwise_sum(a + half, n - half);
}

}  // namespace

BinMeans bin_means(const Strided& x, const std::vector<double>& edges) {
  const Cutter cutter = Cutter::numeric(edges);
  std::vector<int32_t> codes(x.size);
  cutter.codes(x, codes.data());
  BinMeans out;
  const int k = cutter.segments();
  out.rows = group_rows(codes.data(), codes.size(), k);
  out.means.assign(static_cast<std::size_t>(k), std::numeric_limits<double>::quiet_NaN());
  std::vector<double> values;
  for (int s = 0; s < k; ++s) {
    const int64_t begin = out.rows.offsets[s], end = out.rows.offsets[s + 1];
    if (begin == end) continue;
    values.clear();
    for (int64_t r = begin; r < end; ++r) values.push_back(x[static_cast<std::size_t>(out.rows.order[r])]);
    out.means[s] = pairwise_sum(values.data(), values.size()) / static_cast<double>(values.size());
  }
  return out;
}

}  // namespace core
}  // namespace tarsic
