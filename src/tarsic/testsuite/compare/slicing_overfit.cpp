// Slicing overfit comparison: every model's train-test gap on the same
// segments of one feature, cut once from the first model's train residuals.
#include "frame.hpp"

namespace c = tarsic::testsuite::compare;
namespace h = tarsic::testsuite::held;
namespace py = pybind11;
namespace tk = tarsic::tk;

namespace {

// Dotted path of the single-model test, used for cutting the shared bins and for each model's own
// run.
const char* const kTest = "tarsic.testsuite.diagnose.slicing_overfit.SlicingOverfit";

const char* kRunDoc =
    "Compares the overfit gap of several models across the segments of one feature.\n\n"
    "The segments are cut once, from the first model's residuals on the train split; every\n"
    "model's gap (its test score minus its train score, in the metric's bad direction) is\n"
    "scored on exactly those segments. Model names must differ.\n\n"
    "Parameters\n----------\n"
    "features : str\n    The one feature whose segments are compared.\n"
    "train_dataset : str, default 'train'\n"
    "test_dataset : str, default 'test'\n"
    "metric : str, default None\n    None gives the task's default ('AUC' or 'MSE').\n"
    "method : str, default 'uniform'\n    'uniform', 'quantile', 'auto-xgb1' or 'precompute'.\n"
    "bins : int or dict, default 10\n"
    "n_estimators : int, default 1000\n    Trees of 'auto-xgb1'.\n"
    "threshold : float or int, default None\n\n"
    "Returns\n-------\nValidationResult with key 'compare_slicing_overfit'\n"
    "    value : dict\n        {model name: list of segment records}.\n"
    "    table : DataFrame\n        The models' segment tables side by side.\n"
    "    options : dict\n        One chart, one series per model.";

// The same two steps as the segment robustness comparison: shared bins first, then one run per
// model through segment_compare. What differs is that each run takes two splits, and the bins come
// from just one of them.
py::object run(tk::Call& call) {
  py::object self = call.self();
  c::Models ms = c::models_of(self);
  const std::size_t at = c::feature_position(self, call["features"]);
  // The bins are cut on the train split only. Both scores behind a model's gap then refer to the
  // same segment edges, and the test split has no say in where those edges lie.
  c::SharedBins shared = c::first_model_bins(self, call, ms, kTest, call["train_dataset"]);
  // The callback borrows the locals by reference, so it is valid only while this function runs.
  return c::segment_compare(self, call, ms, at, shared.metric, [&](py::handle model) {
    py::object test = c::single(self, kTest, model);
    // The metric and bins come from shared, not from call, so a metric of None or a binning method
    // cannot be resolved differently per model. n_estimators is left out because no binning is
    // left to do.
    return py::object(test.attr("run")(
        py::arg("features") = c::one_feature(call), py::arg("train_dataset") = call["train_dataset"],
        py::arg("test_dataset") = call["test_dataset"], py::arg("metric") = shared.metric,
        py::arg("method") = "precompute", py::arg("bins") = shared.bins, py::arg("threshold") = call["threshold"]));
  });
}

}  // namespace

// Must match the imported extension's name, from which Python derives the init function it looks
// for.
PYBIND11_MODULE(slicing_overfit, m) {
  m.doc() = "Slicing overfit comparison.";
  tk::Class cls = c::compare_class(m, "CompareSlicingOverfit", "compare_slicing_overfit",
                                   "Slicing Overfit Comparison",
                                   "CompareSlicingOverfit: several models' overfit gap on the segments of one feature.",
                                   true);
  // The key selects the parameter list and equals the one given to compare_class; change both
  // together.
  cls.def("run", h::run_params("compare_slicing_overfit"), run, kRunDoc);
  cls.finish();
}
