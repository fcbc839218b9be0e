// What the four fairness tests share: reading a split with its protected
// columns, parsing the group configuration, the default fairness metric of
// the task and the model's outputs.
#pragma once

#include <tarsic_tk/toolkit.hpp>

#include <limits>
#include <string>
#include <utility>

#include "../requests.hpp"
#include "equity_members.hpp"

namespace tarsic::testsuite::equity {

namespace py = pybind11;
namespace tk = tarsic::tk;

inline py::module_ np() { return tk::import("numpy"); }
inline py::module_ mc() { return tk::import("vistrel"); }
inline py::object constant(const char* name) { return tk::import("tarsic.utils.constants").attr(name); }
TARSIC_TK_API py::object metrics(const char* name);
inline py::object nan() { return py::float_(std::numeric_limits<double>::quiet_NaN()); }
inline py::object all_rows() { return py::slice(py::none(), py::none(), py::none()); }

inline bool is_regression(py::handle ds) { return py::object(ds.attr("task_type")).equal(constant("REGRESSION")); }
TARSIC_TK_API bool is_classification(py::handle ds);

// A 1-D float copy of any prediction or target.
TARSIC_TK_API py::object flat(py::handle v);

// Column 1 of predict_proba: the probability of class 1, checked.
TARSIC_TK_API py::object proba1(py::handle model, py::handle X);

// The model's checked predictions of X as a 1-D float array: labels of a
// classifier, values of a regressor.
TARSIC_TK_API py::object predictions(py::handle model, py::handle X, bool classification);

// The fairness metric of `metric`, or the task's default read on the test
// (FAIRNESS_METRIC_REGRESSION / FAIRNESS_METRIC_CLASSIFICATION); None for a
// task that is neither.
TARSIC_TK_API py::object fairness_metric(py::handle self, py::handle metric);

struct Split {
  py::object X, y, weights;
};

TARSIC_TK_API Split read_split(py::handle ds, py::handle split);

TARSIC_TK_API py::object protected_data(py::handle ds, py::handle split);

// The split and its protected columns, read together where the dataset
// offers it (`_model_and_protected_data`: the split's rows found once), by
// its two reads otherwise.
TARSIC_TK_API std::pair<Split, py::object> read_split_and_protected(py::handle ds, py::handle split);

// Up to ten values of a column as a list, for a message.
TARSIC_TK_API std::string shown_values(py::handle values);

TARSIC_TK_API bool is_range(py::handle selector);

// A column's smallest and largest values on the split, as an open range
// takes them (missing values left out).
TARSIC_TK_API std::pair<py::object, py::object> column_span(py::handle table, py::handle feature);

TARSIC_TK_API py::object protected_table(py::handle ds, py::handle data);

// The groups' membership weights. The parser works on its own copy, so the
// caller's configuration is never changed. A category or a range that no
// row of the split holds is refused: its group would score NaN with no
// word of why. The reference side is looked at first, as its curve is drawn
// first.
TARSIC_TK_API py::dict parse_groups(py::handle ds, py::handle split, py::handle data, py::handle group_config);

// The configuration as the result records it: a copy of the caller's, with
// the bounds an open range took on this split filled in. The caller's
// mapping is left as given, since a bound written there would cut off rows
// of the next split. Bounds are read from the feature's own column where
// `data` is a frame holding it once (that is the protected table's column),
// so no table of the protected columns is built for them.
TARSIC_TK_API py::object recorded_config(py::handle ds, py::handle data, py::handle group_config);

// Whether some element of the array equals `value`; false when they cannot
// be compared (the caller then looks at the distinct values).
TARSIC_TK_API bool holds_value(py::handle values, py::handle value);

// Every feature group names a protected feature.
TARSIC_TK_API void check_features(py::handle group_config, const py::list& names);

// What the metrics cannot tell from a good request: a favourable label the
// target does not hold would score as if it were 1, and a configuration of
// another kind, or on features that are not protected, fails deep in the
// parser. Checked on the split the test reads, before any score.
TARSIC_TK_API void check_request(py::handle ds, py::handle split, py::handle y, py::handle group_config,
                                 py::handle favorable);

// calculate_metric by keyword, as every fairness test calls it.
TARSIC_TK_API py::object score(py::handle metric, py::handle y, py::handle prediction, py::handle protected_w,
                               py::handle reference_w, py::handle favorable_label);

TARSIC_TK_API py::object frame(py::handle data, py::handle index);

// The result of a run: the test's key, the dataset's and the model's names.
TARSIC_TK_API py::object result(py::handle self, py::handle inputs, py::handle value, py::handle table,
                                py::handle options);

// A test class on `base` whose constructor keeps (dataset, model) through
// the base and sets `key` (and `name` when given).
TARSIC_TK_API tk::Class test_class(py::module_ m, const char* cls, const char* base, const char* key, const char* name,
                                   const char* doc);

// The default fairness metrics by task, class attributes read on the test.
TARSIC_TK_API void default_fairness_metrics(tk::Class& c);

// The run parameters of a request, as the front declares them.
TARSIC_TK_API std::vector<tk::Param> request_params(const char* request);

}  // namespace tarsic::testsuite::equity
