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

// Scores of every one of the k segments of a cut of n rows at once (codes[r]:
// row r's segment) into out[0 .. k); called from several threads at once.
using CutScore = std::function<void(const int32_t* codes, std::size_t n, int k, double* out)>;

struct GroupedCut {
  Groups groups;               // the rows of every segment
  std::vector<double> scores;  // one per segment; empty without a score
};

// Cuts already made (codes[c]: n codes in [0, ks[c]), others in no segment)
// grouped, and scored by `score` when given, cuts spread over up to
// `workers` threads; the same for any number of them.
std::vector<GroupedCut> group_cuts(const std::vector<const int32_t*>& codes, std::size_t n, const std::vector<int>& ks,
                                   const CutScore* score, std::size_t workers);

// The same, every segment scored by the mean of row values (weighted when
// weights is given) that group_rows gathers as it counts the rows.
std::vector<GroupedCut> group_cuts(const std::vector<const int32_t*>& codes, std::size_t n, const std::vector<int>& ks,
                                   const double* values, const double* weights, std::size_t workers);

// Columns cut and grouped together, for cutters of at most kByteSegments
// segments: every column's byte codes from one read of the rows (a row-major
// table is read once for all of them, not once per column), counted as they
// are cut, then every column's rows placed, columns spread over the workers;
// with `values`, every segment scored by the mean that group_rows gathers
// (weighted when weights is given), else no scores. The same for any number
// of workers.
std::vector<GroupedCut> cut_groups(const std::vector<Strided>& columns, const std::vector<Cutter>& cutters,
                                   const double* values, const double* weights, std::size_t workers);

// One entry per column, the same for any number of workers. Columns must
// all have the length of the first; ValueError otherwise.
std::vector<ScoredSegments> score_segments(const std::vector<Strided>& columns, const std::vector<Cutter>& cutters,
                                           std::size_t models, const SegmentScore& score, std::size_t workers);

// The same for cuts already made (codes[c]: n codes in [0, ks[c]), others in
// no segment), cuts spread over up to `workers` threads.
std::vector<ScoredSegments> score_cuts(const std::vector<const int32_t*>& codes, std::size_t n,
                                       const std::vector<int>& ks, std::size_t models, const SegmentScore& score,
                                       std::size_t workers);

}  // namespace core
}  // namespace tarsic
