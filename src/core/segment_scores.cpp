/*
 * Groups rows by segment for many columns or ready-made cuts in parallel and attaches scores to
 * the segments. The entry points first check that their inputs match in number, then size the
 * result once and give each column or cut its own task. A task writes only its own entry, so no
 * lock is needed and results keep the input order. Scores come from a callback per model and
 * segment, a callback per whole cut, or sums gathered while the rows are grouped. Only the
 * byte-code path works in chunks, to bound the memory its codes take.
 */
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
  // Scores lie segment by segment: with 3 models, model 1 of segment 2 is at 2 * 3 + 1 = 7.
  s.scores.assign(k * models, std::numeric_limits<double>::quiet_NaN());
  for (std::size_t g = 0; g < k; ++g) {
    const std::size_t m = static_cast<std::size_t>(s.groups.counts[g]);
    if (m == 0) continue;
    // A segment's rows are one contiguous run of the shared order array, so the callback gets a
    // pointer into it and no copy is made.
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
  // An empty column list is fine: front() is read only inside the loop, which then never runs.
  for (const Strided& c : columns)
    if (c.size != columns.front().size) throw ValueError("score_segments: columns of different lengths");
  std::vector<ScoredSegments> out(columns.size());
  parallel_for(columns.size(), workers, [&](std::size_t j) {
    const Strided& x = columns[j];
    const Cutter& cutter = cutters[j];
    // The codes belong to the task and are freed when it ends; only the grouping and the scores
    // outlive it.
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
    // This leaves only the current cut's task; its scores stay empty, which tells callers that
    // none were asked for.
    if (!score) return;
    // A negative count is clamped to 0, as the cast would otherwise turn it into a huge size. A
    // segment the callback doesn't write keeps NaN.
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
    // The buffer must have its full size before grouping, which receives only a raw pointer to it.
    out[c].scores.assign(static_cast<std::size_t>(std::max(ks[c], 0)), 0.0);
    out[c].groups = group_rows(codes[c], n, ks[c], values, weights, out[c].scores.data());
  });
  return out;
}

std::vector<GroupedCut> cut_groups(const std::vector<Strided>& columns, const std::vector<Cutter>& cutters,
                                   const double* values, const double* weights, std::size_t workers) {
  if (columns.size() != cutters.size())
    throw ValueError("cut_groups: " + std::to_string(columns.size()) + " columns for " +
                     std::to_string(cutters.size()) + " cutters");
  std::size_t n = 0;
  // Taking the longest column as n means that any shorter one fails the check below; without
  // columns n stays 0.
  for (const Strided& c : columns) n = std::max(n, c.size);
  for (const Strided& c : columns)
    if (c.size != n) throw ValueError("cut_groups: columns of different lengths");
  std::vector<GroupedCut> out(columns.size());
  // a few columns at a time when their codes would take much memory
  constexpr std::size_t kCodeBytes = std::size_t{64} << 20;
  // One byte per code: 10,000,000 rows give 67,108,864 / 10,000,000 = 6 columns a chunk. Longer
  // columns than the budget still go one at a time, and n = 0 avoids the division.
  const std::size_t chunk = std::max<std::size_t>(1, n ? kCodeBytes / n : columns.size());
  std::vector<uint8_t, KeptAllocator<uint8_t>> codes;  // every code is written by the cut
  for (std::size_t f0 = 0; f0 < columns.size(); f0 += chunk) {
    const std::size_t f1 = std::min(columns.size(), f0 + chunk);
    codes.resize((f1 - f0) * n);
    std::vector<uint8_t*> into;
    // Pointers are taken after the resize, which may move the buffer. Column f starts at (f - f0)
    // * n, and the next chunk overwrites the same bytes.
    for (std::size_t f = f0; f < f1; ++f) into.push_back(codes.data() + (f - f0) * n);
    std::vector<std::vector<int64_t>> counts;
    // The cut must finish first: the tasks below read both its codes and its counts, indexed from
    // the chunk's start, so t = 0 is column f0.
    cut_bytes({columns.begin() + f0, columns.begin() + f1}, {cutters.begin() + f0, cutters.begin() + f1}, into,
              counts, workers);
    parallel_for(f1 - f0, workers, [&](std::size_t t) {
      GroupedCut& g = out[f0 + t];
      if (values) g.scores.assign(counts[t].size(), 0.0);
      // Without values a null pointer is passed and scores stay empty.
      g.groups = group_bytes(into[t], n, counts[t], values, weights, values ? g.scores.data() : nullptr);
    });
  }
  return out;
}

}  // namespace core
}  // namespace tarsic
