// Leaf-index Hamming distances of a tree ensemble and k-medoids on them.
//
// Rows are leaf indices per tree (N x T, int32, row-major). The distance of
// two rows is the share of trees in which they land in different leaves,
// a multiple of 1/T in [0, 1].
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarsic {
namespace core {

// D (n x m, row-major) with D[i][j] = share of trees where leaves[i] differs
// from leaves[cols[j]]; with `counts` the number of such trees instead,
// whose sums are exact, so ties among medoid costs stay ties.
void leaf_hamming(const int32_t* leaves, std::size_t n, std::size_t trees, const int64_t* cols, std::size_t m,
                  double* out, bool counts = false);

// For every row i, the position k of the nearest of `medoids` (first on
// ties), i.e. argmin over the columns medoids of the full distance matrix,
// without building it.
void nearest_medoid(const int32_t* leaves, std::size_t n, std::size_t trees, const int64_t* medoids,
                    std::size_t k, int64_t* labels);

// K-medoids on a square distance matrix (m x m, row-major): the initial
// medoids are the k rows of smallest distance sum (lowest index on ties),
// then "alternate" (assign, move each medoid to its cluster's best row) or
// "pam" (best single swap while it lowers the cost), at most `max_iter`
// rounds. Returns the medoid rows in cluster order.
std::vector<int64_t> k_medoids(const double* dist, std::size_t m, std::size_t k, const std::string& method,
                               std::size_t max_iter = 300);

}  // namespace core
}  // namespace tarsic
