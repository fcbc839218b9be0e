#include "core/segment_scores.hpp"

#include "core/parallel.hpp"

#include <algorithm>
#include <limits>
#include <string>

namespace tarsic {
namespace core {

namespace {

// Every model's score on every segment of one grouped cut; NaN, unscored, for
// a segment without rows.
void score_groups(ScoredSegments& s, std::size_t models, const SegmentScore& score) {
  const std::size_t k = s.groups.counts.size();
  s.scores.assign(k * models, std::numeric_limits<double>::quiet_NaN());
  for (std::size_t g = 0; g < k; ++g) {
    const std::size_t m = static_cast<std::size_t>(s.groups.counts[g]);
    if (m == 0) continue;
    const int64_t* idx = s.groups.order.data() + s.groups.offsets[g];
    for (std::size_t model = 0; model < models; ++model) s.scores[g * models + model] = score(model, idx, m);
  }
}

}  // namespace

std::vector<ScoredSegments> score_segments(const std::vector<Strided>& columns, const std::vector<Cutter>& cutters,
                                           std::size_t models, const SegmentScore& score, std::size_t workers) {
  if (columns.size() != cutters.size())
    throw ValueError("score_segments: " + std::to_string(columns.size()) + " columns for " +
                     std::to_string(cutters.size()) + " cutters");
  for (const Strided& c : columns)
    if (c.size != columns.front().size) throw ValueError("score_segments: columns of different lengths");
  std::vector<ScoredSegments> out(columns.size());
  parallel_for(columns.size(), workers, [&](std::size_t j) {
    const Strided& x = columns[j];
    const Cutter& cutter = cutters[j];
    std::vector<int32_t> codes(x.size);
    cutter.codes(x, codes.data());
    out[j].groups = group_rows(codes.data(), codes.size(), cutter.segments());
    score_groups(out[j], models, score);
  });
  return out;
}

std::vector<ScoredSegments> score_cuts(const std::vector<const int32_t*>& codes, std::size_t n,
                                       const std::vector<int>& ks, std::size_t models, const SegmentScore& score,
                                       std::size_t workers) {
  if (codes.size() != ks.size())
    throw ValueError("score_cuts: " + std::to_string(codes.size()) + " cuts for " + std::to_string(ks.size()) +
                     " segment counts");
  std::vector<ScoredSegments> out(codes.size());
  parallel_for(codes.size(), workers, [&](std::size_t c) {
    out[c].groups = group_rows(codes[c], n, ks[c]);
    score_groups(out[c], models, score);
  });
  return out;
}

std::vector<GroupedCut> group_cuts(const std::vector<const int32_t*>& codes, std::size_t n, const std::vector<int>& ks,
                                   const CutScore* score, std::size_t workers) {
  if (codes.size() != ks.size())
    throw ValueError("group_cuts: " + std::to_string(codes.size()) + " cuts for " + std::to_string(ks.size()) +
                     " segment counts");
  std::vector<GroupedCut> out(codes.size());
  parallel_for(codes.size(), workers, [&](std::size_t c) {
    out[c].groups = group_rows(codes[c], n, ks[c]);
    if (!score) return;
    out[c].scores.assign(static_cast<std::size_t>(std::max(ks[c], 0)), std::numeric_limits<double>::quiet_NaN());
    if (ks[c] > 0) (*score)(codes[c], n, ks[c], out[c].scores.data());
  });
  return out;
}

std::vector<GroupedCut> group_cuts(const std::vector<const int32_t*>& codes, std::size_t n, const std::vector<int>& ks,
                                   const double* values, const double* weights, std::size_t workers) {
  if (codes.size() != ks.size())
    throw ValueError("group_cuts: " + std::to_string(codes.size()) + " cuts for " + std::to_string(ks.size()) +
                     " segment counts");
  std::vector<GroupedCut> out(codes.size());
  parallel_for(codes.size(), workers, [&](std::size_t c) {
    out[c].scores.assign(static_cast<std::size_t>(std::max(ks[c], 0)), 0.0);
    out[c].groups = group_rows(codes[c], n, ks[c], values, weights, out[c].scores.data());
  });
  return out;
}

}  // namespace core
}  // namespace tarsic
