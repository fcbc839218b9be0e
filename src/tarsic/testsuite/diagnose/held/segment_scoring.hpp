// The score function of the segment tests over the metric kernels: one
// segment at a time, or every segment of a cut in one pass.
#pragma once

#include "basics.hpp"
#include "core/metrics.hpp"
#include "core/selection.hpp"

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace tarsic::testsuite::held {

// Row values a segment score reads, kept alive by the score function.
struct SegmentData {
  core::Metric metric = core::Metric::MSE;
  py::array_t<double> y;
  py::object w_keep;            // owner of the weights
  const double* w = nullptr;    // null: every row weighs 1
  std::vector<py::array_t<double>> preds;  // one per repeat (one without perturbation)
  std::vector<std::unique_ptr<core::RankedAUC>> ranked;
  std::size_t n_train = 0;                 // the overfit gap: rows of the train split first
  bool gap = false;
  bool mean_only = false;                  // the mean of `y` (widths, coverage)

  TARSIC_HELD_API void weights(py::handle weights);
  core::Scored scored(std::size_t r) const {
    return core::Scored{y.data(), preds.empty() ? nullptr : preds[r].data(), w,
                        static_cast<std::size_t>(y.size())};
  }
  std::vector<double> terms;  // one prediction's per-row terms of a mean metric, read by `segments`
  TARSIC_HELD_API void prepare();
  TARSIC_HELD_API double operator()(const int64_t* idx, std::size_t m) const;
  // Whether `segments` scores every segment of a cut in one pass: the metric
  // of the predictions, not the overfit gap or the mean of y.
  bool batched() const { return !gap && !mean_only && !preds.empty(); }
  // Every segment of a cut at once, the mean over the repeats as above, to the bit.
  TARSIC_HELD_API std::vector<double> segments(const int32_t* codes, int k) const;
};

// score_func(sample_idx) of the segment framework over the data's kernels.
TARSIC_HELD_API py::object segment_scorer(std::shared_ptr<SegmentData> data);

// The threshold a segment test flags by: the one given, or the whole rows'
// score of the same metric.
TARSIC_HELD_API py::object threshold_of(py::handle given, const SegmentData& data);

// The rows a segment test scores: the truth, the weights, a metric; the
// caller adds the predictions.
TARSIC_HELD_API std::shared_ptr<SegmentData> segment_data(core::Metric metric, py::handle y, py::handle w);

}  // namespace tarsic::testsuite::held
