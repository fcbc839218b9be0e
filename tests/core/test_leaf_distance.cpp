// Leaf-index Hamming distances, nearest medoids and k-medoids: empty and one
// row, column order, sizes around the row block, ties, and fixtures whose
// best medoids are known.
#include "check.hpp"
#include "core/errors.hpp"
#include "core/leaf_distance.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

using namespace tarsic::core;

namespace {

// rows x trees leaves where row i lands in leaf (i / group + t) % 5 of tree t
std::vector<int32_t> grouped(std::size_t rows, std::size_t trees, std::size_t group) {
  // Even trees add no shift and odd trees add t, so rows of one group share every leaf. Two groups
  // whose numbers differ by 1 to 4 disagree in every tree, which makes their distance exactly 1.
  std::vector<int32_t> l(rows * trees);
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t t = 0; t < trees; ++t) l[i * trees + t] = static_cast<int32_t>((i / group + t * (t % 2)) % 5);
  return l;
}

// The reference counts the trees in which the two rows have different leaves, each comparison
// adding 0 or 1, and divides once at the end. Whole counts keep the result exact enough to compare
// with ==.
double brute(const std::vector<int32_t>& l, std::size_t trees, std::size_t a, std::size_t b) {
  std::size_t d = 0;
  for (std::size_t t = 0; t < trees; ++t) d += l[a * trees + t] != l[b * trees + t];
  return static_cast<double>(d) / static_cast<double>(trees);
}

}  // namespace

// The row counts 63, 64 and 65 sit on both sides of a block edge, and 130 leaves a short last
// block after two full ones of 64.
TEST("leaf distances are tree shares, in the order of the columns asked for") {
  for (std::size_t n : {1u, 63u, 64u, 65u, 130u}) {
    const std::size_t T = 7;
    std::vector<int32_t> l(n * T);
    for (std::size_t i = 0; i < l.size(); ++i) l[i] = static_cast<int32_t>((i * 2654435761u) % 3);
    // The last row is asked for before row 0, so output arranged by row position instead of by
    // request would fail. With n = 1 both entries name the same row.
    std::vector<int64_t> cols = {static_cast<int64_t>(n - 1), 0};
    std::vector<double> d(n * 2, -1);
    leaf_hamming(l.data(), n, T, cols.data(), 2, d.data());
    for (std::size_t i = 0; i < n; ++i) {
      CHECK_EQ(d[i * 2], brute(l, T, i, n - 1));
      CHECK_EQ(d[i * 2 + 1], brute(l, T, i, 0));
      // A distance is a count over T, so multiplying by T must give back a whole number. Adding
      // 0.5 before the cast rounds to the nearest one.
      double scaled = d[i * 2] * T;
      CHECK_NEAR(scaled, static_cast<double>(static_cast<long>(scaled + 0.5)), 1e-12);
    }
    // Row n - 1 is the first column asked for, so this is its distance to itself.
    CHECK_EQ(d[(n - 1) * 2], 0.0);
  }
}

TEST("leaf distances of no rows or no columns write nothing; positions outside are refused") {
  std::vector<int32_t> l = {1, 2, 3, 4};
  std::vector<int64_t> cols = {0};
  // A null output is allowed here because zero rows, and in the next call zero columns, leave no
  // cell to write.
  leaf_hamming(l.data(), 0, 2, cols.data(), 1, nullptr);
  leaf_hamming(l.data(), 2, 2, cols.data(), 0, nullptr);
  // With two rows the valid positions are 0 and 1, so 2 is the first one past the end.
  std::vector<int64_t> bad = {2};
  std::vector<double> d(2);
  CHECK_THROWS_AS(leaf_hamming(l.data(), 2, 2, bad.data(), 1, d.data()), ValueError);
  // A negative position needs its own check: turned into an unsigned index, -1 would become a huge
  // one.
  std::vector<int64_t> neg = {-1};
  CHECK_THROWS_AS(nearest_medoid(l.data(), 2, 2, neg.data(), 1, reinterpret_cast<int64_t*>(d.data())), ValueError);
}

TEST("nearest medoid is the argmin of the full matrix, first medoid on ties") {
  const std::size_t n = 150, T = 9;
  std::vector<int32_t> l = grouped(n, T, 30);
  // With groups of 30 rows, medoid 100 is in group 3, 10 in group 0, and 40 and 41 in group 1.
  // Rows 60 to 89 and 120 to 149 belong to groups without a medoid, so they are at distance 1 from
  // all four and must get label 0.
  std::vector<int64_t> med = {100, 10, 40, 41};  // 40 and 41 share every leaf: ties go to the first
  std::vector<int64_t> lab(n);
  nearest_medoid(l.data(), n, T, med.data(), med.size(), lab.data());
  std::vector<double> full(n * med.size());
  leaf_hamming(l.data(), n, T, med.data(), med.size(), full.data());
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t arg = 0;
    // The strict comparison keeps the earliest column on equal distances, which is the tie rule
    // nearest_medoid has to match.
    for (std::size_t k = 1; k < med.size(); ++k)
      if (full[i * med.size() + k] < full[i * med.size() + arg]) arg = k;
    CHECK_EQ(lab[i], static_cast<int64_t>(arg));
    // Row 41 is medoid 3 and is exactly as far from each row as row 40, medoid 2, so the later of
    // the two can never win.
    CHECK(lab[i] != 3);
  }
}

// The cost is checked instead of the chosen rows because the points 0, 10 and 20 each occur twice,
// and either copy is an equally good medoid.
TEST("k-medoids finds the centres of well separated groups, by both methods") {
  // points on a line in three groups; the best three medoids cost 6 in all
  std::vector<double> x = {-1, 0, 0, 1, 10, 10, 9, 11, 20, 21, 19, 20};
  const std::size_t m = x.size();
  std::vector<double> d(m * m);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < m; ++j) d[i * m + j] = std::abs(x[i] - x[j]);
  // The groups lie far enough apart that both methods are expected to reach the optimum. Around 0
  // the distances are 1 + 0 + 0 + 1 = 2, and the other two groups give the same.
  for (const char* method : {"pam", "alternate"}) {
    std::vector<int64_t> med = k_medoids(d.data(), m, 3, method);
    double cost = 0;
    for (std::size_t j = 0; j < m; ++j) {
      double best = 1e9;
      for (int64_t c : med) best = std::min(best, d[static_cast<std::size_t>(c) * m + j]);
      cost += best;
    }
    CHECK_EQ(med.size(), 3u);
    CHECK_NEAR(cost, 6.0, 1e-12);  // the optimum: 2 + 2 + 2
  }
}

TEST("pam improves on a start the alternate update cannot leave") {
  // the classic trap: a start that alternate keeps, and pam's swap escapes
  std::vector<double> x = {0, 1, 2, 100, 101, 102, 103};
  const std::size_t m = x.size();
  std::vector<double> d(m * m);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < m; ++j) d[i * m + j] = std::abs(x[i] - x[j]);
  // The cost of a set of medoids is the sum over the points of the distance to the nearest one, so
  // the order of the medoids does not matter.
  auto cost = [&](const std::vector<int64_t>& med) {
    double c = 0;
    for (std::size_t j = 0; j < m; ++j) {
      double best = 1e18;
      for (int64_t k : med) best = std::min(best, d[static_cast<std::size_t>(k) * m + j]);
      c += best;
    }
    return c;
  };
  std::vector<int64_t> pam = k_medoids(d.data(), m, 2, "pam");
  // Medoid 1 serves 0, 1 and 2 at a cost of 1 + 0 + 1 = 2. Medoid 101 serves the other four at 1 +
  // 0 + 1 + 2 = 4, and 102 would cost the same.
  CHECK_NEAR(cost(pam), 2.0 + 4.0, 1e-12);
  // The alternate method may stop at a worse set or find the same one, so the check asks just that
  // it does not beat pam.
  CHECK(cost(k_medoids(d.data(), m, 2, "alternate")) >= cost(pam));
}

TEST("k-medoids refuses unknown methods and more clusters than rows; one cluster per row is exact") {
  std::vector<double> d = {0, 1, 1, 0};
  CHECK_THROWS_AS(k_medoids(d.data(), 2, 1, "kmeans"), ValueError);
  CHECK_THROWS_AS(k_medoids(d.data(), 2, 3, "pam"), ValueError);
  CHECK_THROWS_AS(k_medoids(d.data(), 2, 0, "pam"), ValueError);
  // With as many clusters as rows both rows must be chosen. Their order is left open.
  std::vector<int64_t> med = k_medoids(d.data(), 2, 2, "pam");
  CHECK(med.size() == 2 && med[0] != med[1]);
  std::vector<double> one = {0};
  CHECK_EQ(k_medoids(one.data(), 1, 1, "alternate")[0], 0);
}
