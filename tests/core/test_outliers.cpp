// Edge layouts of the cluster scores: no rows, one row, row counts around
// the parallel grain, empty clusters, no large cluster, weights.
#include <cmath>
#include <cstdlib>
#include <vector>

#include "check.hpp"
#include "core/errors.hpp"
#include "core/outliers.hpp"

using namespace tarsic::core;

namespace {

// Each row shows one branch. Row 0 is in large cluster 0, at 0.2 from its centre, times size 50
// gives 10. Row 1 sits exactly on the centre of small cluster 2, yet is measured to the nearest
// large centre, 3 away, and weighted by its own cluster's size 2, giving 6.
void worked_examples() {
  const double centers[] = {0.0, 0.0, 10.0, 0.0, 0.0, 3.0};
  const std::uint8_t large[] = {1, 1, 0};
  const std::int64_t sizes[] = {50, 48, 2};
  const double Z[] = {0.2, 0.0, 0.0, 3.0};
  const std::int64_t labels[] = {0, 2};
  double s[2];
  cluster_scores(Z, 2, 2, labels, centers, 3, large, sizes, true, s);
  CHECK(std::fabs(s[0] - 10.0) < 1e-12 && std::fabs(s[1] - 6.0) < 1e-12);
  cluster_scores(Z, 2, 2, labels, centers, 3, large, sizes, false, s);
  CHECK(std::fabs(s[0] - 0.2) < 1e-15 && s[1] == 3.0);
  cluster_scores(Z, 0, 2, labels, centers, 3, large, sizes, false, s);   // no rows
}

void failures() {
  const double centers[] = {0.0, 1.0};
  const std::uint8_t none[] = {0, 0}, one[] = {1, 0};
  const std::int64_t sizes[] = {0, 3};
  const double Z[] = {0.5};
  const std::int64_t small_label[] = {1}, out_of_range[] = {2}, negative[] = {-1};
  double s;
  // The row's cluster is small and no cluster is large, so there is no centre to measure to.
  CHECK_THROWS(cluster_scores(Z, 1, 1, small_label, centers, 2, none, sizes, false, &s), ValueError);
  CHECK_THROWS(cluster_scores(Z, 1, 1, out_of_range, centers, 2, one, sizes, false, &s), ValueError);
  CHECK_THROWS(cluster_scores(Z, 1, 1, negative, centers, 2, one, sizes, false, &s), ValueError);
  // an empty large-looking cluster of size 0 still scores (times 0 with weights)
  const std::int64_t own[] = {0};
  // The row is 0.5 from its centre, but the weight 0 makes the score exactly 0.
  cluster_scores(Z, 1, 1, own, centers, 2, one, sizes, true, &s);
  CHECK(s == 0.0);
}

// The same scores for every row count around the grain, whatever the threads.
void sizes_around_the_grain() {
  const std::size_t d = 3, k = 4;
  std::vector<double> centers(k * d);
  for (std::size_t i = 0; i < centers.size(); ++i) centers[i] = static_cast<double>(i % 5) - 2.0;
  const std::uint8_t large[] = {1, 0, 1, 0};
  const std::int64_t sizes[] = {5, 1, 7, 2};
  for (std::size_t n : {1u, 7u, 4095u, 4096u, 4097u, 9000u}) {
    std::vector<double> Z(n * d);
    std::vector<std::int64_t> labels(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Labels cycle through all four clusters, so from two rows on both the large and the small
      // branch run.
      labels[i] = static_cast<std::int64_t>(i % k);
      for (std::size_t j = 0; j < d; ++j) Z[i * d + j] = std::sin(static_cast<double>(i * d + j));
    }
    std::vector<double> s(n);
    cluster_scores(Z.data(), n, d, labels.data(), centers.data(), k, large, sizes, true, s.data());
    bool ok = true;
    for (std::size_t i = 0; i < n; ++i) {
      auto dist = [&](std::size_t c) {
        double t = 0;
        for (std::size_t j = 0; j < d; ++j) t += (Z[i * d + j] - centers[c * d + j]) * (Z[i * d + j] - centers[c * d + j]);
        return std::sqrt(t);
      };
      std::size_t c = static_cast<std::size_t>(labels[i]);
      // Centres 0 and 2 are hard-coded because they are the ones flagged in `large`; change both
      // together.
      double want = large[c] ? dist(c) : std::fmin(dist(0), dist(2));
      // Equality is exact, so summing the squares in another order inside cluster_scores could
      // fail this through rounding alone.
      ok = ok && s[i] == want * static_cast<double>(sizes[c]);
    }
    CHECK(ok);
  }
}

}  // namespace

TEST("outliers: worked examples") { worked_examples(); }
TEST("outliers: refusals") { failures(); }
TEST("outliers: sizes around the grain on three threads and one") {
  // Both passes compare with the same serial reference, which ties the threaded scores to the
  // single-threaded ones bit for bit.
  setenv("TARSIC_NUM_THREADS", "3", 1);
  sizes_around_the_grain();
  setenv("TARSIC_NUM_THREADS", "1", 1);
  sizes_around_the_grain();
  unsetenv("TARSIC_NUM_THREADS");
}
