/*
 * Gives each row of a column a bin code, groups the rows by code and averages the column over each
 * group.
 */
#include "core/rebin.hpp"

#include "core/pairwise_sum.hpp"

#include <limits>

namespace tarsic {
namespace core {

BinMeans bin_means(const Strided& x, const std::vector<double>& edges) {
  const Cutter cutter = Cutter::numeric(edges);
  std::vector<int32_t> codes(x.size);
  cutter.codes(x, codes.data());
  BinMeans out;
  const int k = cutter.segments();
  out.rows = group_rows(codes.data(), codes.size(), k);
  // Empty bins are skipped below and keep this NaN, which also avoids dividing by zero.
  out.means.assign(static_cast<std::size_t>(k), std::numeric_limits<double>::quiet_NaN());
  std::vector<double> values;
  for (int s = 0; s < k; ++s) {
    const int64_t begin = out.rows.offsets[s], end = out.rows.offsets[s + 1];
    if (begin == end) continue;
    // Clearing keeps the capacity, so the buffer is reused from bin to bin.
    values.clear();
    for (int64_t r = begin; r < end; ++r) values.push_back(x[static_cast<std::size_t>(out.rows.order[r])]);
    out.means[s] = pairwise_sum(values.data(), values.size()) / static_cast<double>(values.size());
  }
  return out;
}

}  // namespace core
}  // namespace tarsic
