// What the comparisons share: the checked model list, the single-model test
// built per model, the side-by-side table, the result with the list of
// names, and the segment frame (shared bins from the first model, every
// model sliced on them in single mode, one multi-model chart).
#pragma once

#include <tarsic_tk/categories.hpp>

#include "../diagnose/held.hpp"

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace tarsic::testsuite::compare {

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace h = tarsic::testsuite::held;

// A request's declared parameters in a test's own positional order (the
// suite's front keeps its order and passes keywords).
TARSIC_TK_API std::vector<tk::Param> params_in_order(const char* request, std::initializer_list<const char*> order);

// The models and their names in list order. Two models of one name would
// overwrite each other's results, so a repeated name is refused before any
// model runs; an empty list has nothing to compare.
struct Models {
  std::vector<py::object> models;
  py::list names;
};

TARSIC_TK_API Models models_of(py::handle self);

// The single-model test `cls` (a dotted path) on this test's dataset and one model.
TARSIC_TK_API py::object single(py::handle self, const char* cls, py::handle model);

// The tables side by side, the model name the outer column level; rows by label.
TARSIC_TK_API py::object joined(const py::list& names, const py::list& tables);

TARSIC_TK_API py::object result(py::handle self, const tk::Call& call, const Models& ms, py::object value,
                                py::object table, py::object options);

// A comparison class: constructor (dataset, model list), key and name.
TARSIC_TK_API tk::Class compare_class(py::module_ m, const char* cls, const char* key, const char* title, const char* doc,
                                      bool slicing);

// A table without "Weak" and "Threshold", each removal renumbering the rows.
TARSIC_TK_API py::object without_flags(py::object table);

// The one feature of a segment comparison, refused at its lookup when unknown.
TARSIC_TK_API std::size_t feature_position(py::handle self, py::handle feature);

// The segment frame: every model's single-mode result (`run_one`) on the
// shared bins, gathered under its name; one multi-model chart.
struct Segments {
  py::dict values, scores, labels;
  py::list tables;
  py::object ticks, counts;
};

TARSIC_TK_API void gather(Segments& s, py::handle name, py::object records, py::object table, py::handle metric);

// The chart by the feature's type; a type neither numerical nor
// categorical has no chart and fails here, after every model ran.
TARSIC_TK_API py::object segment_chart(py::handle self, const Segments& s, std::size_t at, py::handle feature,
                                       py::handle threshold, py::handle metric, py::handle name);

// The comparison's result from every model's gathered segments.
TARSIC_TK_API py::object segment_finish(py::handle self, const tk::Call& call, const Models& ms, const Segments& s,
                                        std::size_t at, py::handle metric);

// Runs `run_one(model)` for every model and returns the comparison's result.
TARSIC_TK_API py::object segment_compare(py::handle self, const tk::Call& call, const Models& ms, std::size_t at,
                                         py::handle metric, const std::function<py::object(py::handle)>& run_one);

// The bin map of one feature (position `at`) alone: the feature's edges or
// categories are those of the whole map, as each feature is binned by itself.
TARSIC_TK_API py::object feature_bins(py::handle probe, py::handle X, std::size_t at, py::handle residuals, py::handle w,
                                      const tk::Call& call);

// The shared bin map of every feature: from the first model's residuals
// (the target minus its prediction, P(class 1) for a classifier) on one
// split; `metric` is resolved (the task's default for None) on the way.
struct SharedBins {
  py::object bins, metric;
};

TARSIC_TK_API SharedBins first_model_bins(py::handle self, const tk::Call& call, const Models& ms, const char* cls,
                                          py::handle split_name);

// The one feature as the single-mode argument of a segment test.
inline py::tuple one_feature(const tk::Call& call) { return py::make_tuple(call["features"]); }

}  // namespace tarsic::testsuite::compare
