// Group fairness in every segment of several features at once: the features
// are cut once in one pass over the rows, and every group's weighted sums of
// the group measures (equity.hpp) are gathered per segment in the same pass.
//
// The batch serves rows whose sums are exact in doubles (integral weights
// and 0/1 predictions and labels; see segment_equity_exact): then any order
// of addition gives the same totals, so every figure is the group measure of
// the segment's rows to the last bit, whatever the number of threads.
#pragma once

#include "core/cutoff_sweep.hpp"
#include "core/segment_blocks.hpp"
#include "core/segments.hpp"
#include "core/strided.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tarsic {
namespace core {

struct EquityGroup {
  const double* protected_w = nullptr;
  const double* reference_w = nullptr;
};

struct SegmentEquityInput {
  FairnessMeasure measure = FairnessMeasure::AIR;  // AIR, PR or RR
  const double* y = nullptr;                       // PR and RR only
  const double* prediction = nullptr;
  std::vector<EquityGroup> groups;
  std::size_t n = 0;
  bool favorable_zero = false;
  std::size_t workers = 1;
};

// Whether the batch gives exactly the group measures: AIR, PR or RR; every
// prediction (and label for PR and RR) 0 or 1; every weight a whole number,
// not negative, with every group's total weight below 2^53.
bool segment_equity_exact(const SegmentEquityInput& in);

class SegmentEquity {
 public:
  // Feature f is columns[f] cut by cutters[f] (each of in.n rows).
  SegmentEquity(const std::vector<Strided>& columns, const std::vector<Cutter>& cutters,
                const SegmentEquityInput& in);

  std::size_t features() const { return segments_.size(); }
  std::size_t segments(std::size_t f) const { return segments_[f]; }
  // Rows per segment.
  const std::vector<int64_t>& counts(std::size_t f) const { return counts_[f]; }
  // The measure of group g in segment s of feature f; NaN for an empty segment.
  double value(std::size_t f, std::size_t g, std::size_t s) const { return values_[f][g * segments_[f] + s]; }

  // Whether every row's prediction (and label for PR and RR) and weights were
  // 0 or 1: then the input was exact (segment_equity_exact holds).
  bool counted_all() const { return counted_all_; }

  // The ascending row positions of every segment, written `copies` times:
  // out[f][c * segments(f) + s] receives counts(f)[s] positions; a feature
  // whose out[f] is empty is skipped.
  void positions(const std::vector<std::vector<int64_t*>>& out, std::size_t copies) const;
  // Frees the rows' codes once their positions are written (positions() no longer serves).
  void drop_codes() {
    Codes<uint8_t>().swap(codes8_);
    Codes<int32_t>().swap(codes32_);
  }

 private:
  std::size_t n_ = 0, workers_ = 1;
  std::vector<std::size_t> segments_;
  std::vector<std::vector<int64_t>> counts_;
  std::vector<std::vector<double>> values_;
  std::vector<std::vector<int64_t>> range_counts_;  // [f][range * segments + s]
  bool counted_all_ = false;
  bool narrow_ = true;                              // codes kept in one byte
  // on blocks kept from the last batch's codes: a call after call writes
  // pages already mapped, not fresh ones the system must clear first
  template <class T>
  using Codes = std::vector<T, KeptAllocator<T>>;
  Codes<uint8_t> codes8_;    // [f * n + i]; 255: no segment (left unset: every
  Codes<int32_t> codes32_;   // code is written before it is read)
};

}  // namespace core
}  // namespace tarsic
