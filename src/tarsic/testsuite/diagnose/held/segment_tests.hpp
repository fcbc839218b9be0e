// The batch and single modes of the segment tests: the features they slice,
// the slicing itself, and their result.
#pragma once

#include "segment_scoring.hpp"

#include <functional>

namespace tarsic::testsuite::held {

struct FeatureMode {
  bool batch = false;
  std::vector<py::list> groups;  // batch: one feature each; single: the one group
};

TARSIC_HELD_API void known_feature(py::handle f, const py::list& names, const char* arg);

// None: every feature alone (batch); a name, or a tuple or list of names:
// one group (single); a tuple or list of one-name tuples: batch.
TARSIC_HELD_API FeatureMode feature_mode(py::handle self, py::handle features);

// Which features a perturbation moves: None or "All Features" every one, a
// name, or a tuple or list of names (an unknown name is refused).
TARSIC_HELD_API std::vector<bool> perturbed_features(py::handle self, py::handle perturb_features);

TARSIC_HELD_API py::object bins_of(py::handle self, py::handle X, py::handle residuals, py::handle w,
                                   const tk::Call& call);

// The outcome of a segment test: single mode gives the framework's rows,
// table and chart; batch mode the rows and charts by feature and one table
// of every feature's segments, worst first, numbered from 0.
struct Sliced {
  py::object value, table, options;
  std::vector<py::list> rows;  // the rows of every group, for rewriting
};

TARSIC_HELD_API Sliced slice(py::handle self, const FeatureMode& mode, py::handle X, const std::string& split_name,
                             py::handle bins, py::handle metric, py::handle threshold, int sign,
                             py::handle score_func);

// The numerical features sliced alone, cut together ahead of their `_run`
// calls by the test's `_cut_ahead` hook (the package's tests: one read of X
// for all of them, their segments scored on the worker threads); None when
// there are too few. The cuts serve while the returned object lives. Shared
// cuts (even of one feature) serve every test of the same X and bins, so
// several models are scored on one cut.
TARSIC_HELD_API py::object cut_ahead(py::handle self, const FeatureMode& mode, py::handle X, py::handle bins,
                                     py::handle scorer, bool shared = false);

// Slices X, scores the segments from `data`, flags them against the given or
// the whole rows' threshold, and returns the test's result; `amend` may
// rewrite the segment records first.
TARSIC_HELD_API py::object segment_result(py::handle self, const tk::Call& call, const FeatureMode& mode,
                                          py::handle X, const std::string& split_name, py::handle bins,
                                          py::handle metric, int sign, std::shared_ptr<SegmentData> data,
                                          const std::function<void(Sliced&)>& amend = nullptr);

}  // namespace tarsic::testsuite::held
