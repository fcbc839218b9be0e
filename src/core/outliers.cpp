/*
 * Checks every label in a serial pass before writing any score, so the parallel pass that follows
 * can index by label unchecked.
 */
#include "core/outliers.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "core/errors.hpp"
#include "core/parallel.hpp"

namespace tarsic::core {

namespace {

inline double distance(const double* a, const double* b, std::size_t d) {
  double s = 0.0;
  for (std::size_t j = 0; j < d; ++j) {
    const double t = a[j] - b[j];
    s += t * t;
  }
  return std::sqrt(s);
}

}  // namespace

void cluster_scores(const double* Z, std::size_t n, std::size_t d, const std::int64_t* labels,
                    const double* centers, std::size_t k, const std::uint8_t* is_large, const std::int64_t* sizes,
                    bool weights, double* score) {
  std::vector<std::size_t> large;
  for (std::size_t c = 0; c < k; ++c)
    if (is_large[c]) large.push_back(c);
  for (std::size_t i = 0; i < n; ++i) {
    // Must precede the next test, which indexes is_large with this label.
    if (labels[i] < 0 || static_cast<std::size_t>(labels[i]) >= k)
      throw ValueError("cluster label " + std::to_string(labels[i]) + " outside 0.." + std::to_string(k - 1));
    if (large.empty() && !is_large[labels[i]])
      throw ValueError("No cluster is large: the rows of the small clusters have no large cluster centre to be "
                       "scored against; lower cluster_threshold or n_clusters.");
  }
  // 10000 rows make at most three parts (3334, 3334, 3332); up to 4096 stay on the calling thread.
  // Parts write disjoint score entries, so they need no lock.
  parallel_ranges(n, thread_budget(), 4096, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const double* row = Z + i * d;
      const std::size_t c = static_cast<std::size_t>(labels[i]);
      double s;
      if (is_large[c]) {
        s = distance(row, centers + c * d, d);
      } else {
        // The first pass ensures large is not empty here; fmin passes over a NaN distance.
        s = std::numeric_limits<double>::infinity();
        for (std::size_t l : large) s = std::fmin(s, distance(row, centers + l * d, d));
      }
      // Uses the row's own cluster size, even when measured to another centre: distance 2, size 3
      // gives 6.
      if (weights) s *= static_cast<double>(sizes[c]);
      score[i] = s;
    }
  });
}

}  // namespace tarsic::core
