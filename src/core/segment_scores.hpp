// Several models scored on the segments of several columns at once: every
// column is cut once and its rows grouped once, then each of its segments is
// scored by every model. Columns are independent, so they go to all workers.
#pragma once

#include "core/segments.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace tarsic {
namespace core {

// The score of model `model` on the rows idx[0 .. m) (m > 0, ascending);
// called from several threads at once.
using SegmentScore = std::function<double(std::size_t model, const int64_t* idx, std::size_t m)>;

struct ScoredSegments {
  Groups groups;               // the rows of every segment
  std::vector<double> scores;  // [segment * models + model]; NaN for a segment without rows
};

// One entry per column, the same for any number of workers. Columns must
// all have the length of the first; ValueError otherwise.
std::vector<ScoredSegments> score_segments(const std::vector<Strided>& columns, const std::vector<Cutter>& cutters,
                                           std::size_t models, const SegmentScore& score, std::size_t workers);

}  // namespace core
}  // namespace tarsic
