// The metric of a test and its kernel-backed score.
#pragma once

#include "splits.hpp"
#include "core/metrics.hpp"

namespace tarsic::testsuite::held {

// The metric a run uses: the one given or the task's default; the suite's
// metric functions refuse one they do not know, before any prediction.
struct MetricChoice {
  py::object name;
  int sign = 1;
  core::Metric kind = core::Metric::MSE;
  py::object predict_func;
  bool proba = false;  // the prediction scored is P(class 1)
};

TARSIC_HELD_API MetricChoice choose_metric(py::handle self, py::handle metric);

// The residual prediction (P(class 1) of a classifier) of rows whose metric
// prediction is `pred`: the same array when the metric scores it.
TARSIC_HELD_API py::array_t<double> residual_prediction(py::handle self, const MetricChoice& m, py::handle X,
                                                        py::handle pred);

TARSIC_HELD_API double whole_score(const MetricChoice& m, const Split& s, const py::array_t<double>& pred);

}  // namespace tarsic::testsuite::held
