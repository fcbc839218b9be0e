// The points of two groups' empirical distribution functions a chart draws,
// and their Kolmogorov-Smirnov distance, read from the groups' values as
// they come: no sorted copy of either group.
//
// A chart of a curve with more than `full_limit` distinct values draws, at
// each of a fixed set of thresholds t, the first distinct value whose share
// reaches t, and the last value; a curve of at most `full_limit` distinct
// values is drawn whole. The points and their shares are the same bits as
// picking them from ecdf() of the group (NaN values one distinct value,
// last). The values are counted into buckets of equal width; only the
// buckets holding a threshold's rank are sorted, so a large group costs a
// few passes over its values.
#pragma once

#include "core/distance.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarsic {
namespace core {

// The curve points drawn of `values` (any order, NaN allowed); `thresholds`
// ascending.
Ecdf ecdf_points(const SampleView& values, const std::vector<double>& thresholds, std::size_t full_limit);

// The points picked from a whole curve (ecdf()'s x and y), by the same rule.
Ecdf pick_ecdf_points(const Ecdf& whole, const std::vector<double>& thresholds, std::size_t full_limit);

struct GroupCurves {
  Ecdf first, second;          // the points drawn of each group
  std::size_t first_present = 0, second_present = 0;  // values that are not NaN
  double statistic = 0.0;      // ks_statistic of the present values; NaN when a group has none
};

// Both groups' curve points and the KS distance of their present values, as
// scipy.stats.ks_2samp computes it, from the values the caller gathered: each
// group's values that are not NaN (any order), how many values it has in all
// (NaN included) and the range of the present ones.
struct GatheredGroup {
  const double* values = nullptr;
  std::size_t present = 0, total = 0;
  double lo = 0.0, hi = 0.0;
};
GroupCurves group_curves_of(const GatheredGroup& first, const GatheredGroup& second,
                            const std::vector<double>& thresholds, std::size_t full_limit);

}  // namespace core
}  // namespace tarsic
