// What the score-based feature selectors share: their constructor, the
// reading of a split and the selector result (value, ranked table, bar chart
// with the threshold line) built from one score per feature.
#pragma once

#include "tarsic/data/analyses.hpp"

#include <functional>
#include <string>

namespace tarsic::data::selector {

namespace py = pybind11;

TARSIC_TK_API void define_init(tk::Class& c, const char* key);

// The inputs of a run, the threshold held as a real number.
TARSIC_TK_API py::dict inputs(tk::Call& call);

struct Split {
  py::object X, y;
};

// X and y of the split; a dataset without a target is refused here, before
// any work on the split.
TARSIC_TK_API Split read(py::handle dataset, py::handle split);

// A search that normalises every column and runs tests on them cannot use an
// infinite or missing value: one such value would turn its column's test to
// NaN and prune the feature unseen. The first feature (or the target) that
// holds any is refused, naming it and the counts.
TARSIC_TK_API void refuse_non_finite(py::handle X, py::handle y, py::handle names, py::handle split, const char* analysis);

// Names with a score above the threshold (in feature order), the table
// ranked by descending score (NaN last, ties in feature order, row labels
// the feature positions) and the bars from the smallest score up.
TARSIC_TK_API py::object result(tk::Call& call, py::handle scores_in, const char* title);

// The names a selector module binds and its one class, whose run is `body`.
TARSIC_TK_API void define_module(py::module_ m, const char* method, const char* cls, const char* cls_doc, const char* key,
                                 std::function<py::object(py::module_, tk::Call&)> body, const char* run_doc);

}  // namespace tarsic::data::selector
