// Scores of the cluster-based outlier detector: distances of encoded rows to
// cluster centres, in the row-major layout the encoder puts out.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarsic::core {

// score[i] for the n x d rows Z with predicted labels:
// - a row of a large cluster: Euclidean distance to its own centre;
// - a row of a small cluster: the smallest distance to a large centre;
// then, when `weights`, times sizes[label]. centers is k x d; is_large and
// sizes have k entries. ValueError when a small row exists and no cluster is
// large, or a label lies outside [0, k).
void cluster_scores(const double* Z, std::size_t n, std::size_t d, const std::int64_t* labels,
                    const double* centers, std::size_t k, const std::uint8_t* is_large, const std::int64_t* sizes,
                    bool weights, double* score);

}  // namespace tarsic::core
