// Segment robustness comparison: every model's perturbed score on the same
// segments of one feature, cut once from the first model's unperturbed
// residuals.
#include "frame.hpp"

namespace c = tarsic::testsuite::compare;
namespace h = tarsic::testsuite::held;
namespace py = pybind11;
namespace tk = tarsic::tk;

namespace {

// Dotted path of the single-model test; it serves both the shared binning and the run of each
// model.
const char* const kTest = "tarsic.testsuite.diagnose.segment_robustness.SegmentRobustness";

const char* kRunDoc =
    "Compares model robustness across different data slices by analyzing performance stability under perturbations.\n\n"
    "The performance of every model is evaluated on the segments of one feature while the\n"
    "chosen features are perturbed, with a choice of binning methods and metrics.\n\n"
    "Parameters\n----------\n"
    "features : str\n    The one feature whose segments are compared.\n"
    "dataset : str, default 'test'\n    One of 'main', 'train', 'test'.\n"
    "method : str, default 'uniform'\n    'uniform', 'quantile', 'auto-xgb1' or 'precompute'.\n"
    "bins : int or dict, default 10\n"
    "metric : str, default None\n    None gives the task's default ('AUC' or 'MSE').\n"
    "threshold : float or int, default None\n"
    "    Flags non-robust segments; not used when not given.\n"
    "n_estimators : int, default 1000\n    Trees of 'auto-xgb1' (the shared binning only).\n"
    "n_repeats : int, default 10\n    Times the perturbation is repeated.\n"
    "perturb_features : str or tuple, default None\n    None means all features.\n"
    "perturb_method : str, default 'normal'\n    'normal' or 'quantile', for numerical features.\n"
    "noise_levels : float, default 0.1\n    The magnitude of the perturbation.\n"
    "random_state : int, default 0\n    The seed, for reproducibility.\n\n"
    "Returns\n-------\nValidationResult with key 'compare_segment_robustness'\n"
    "    value : dict\n"
    "        {model name: list of segment records, the metric being the performance after\n"
    "        perturbation}.\n"
    "    table : DataFrame\n        The compared metrics, the models' tables side by side.\n"
    "    options : dict\n        One chart: the feature on x, the perturbed metric on y, one series per model.";

// Cuts the bins through first_model_bins, then gives segment_compare a callback that runs the
// single-model test for one model. Values, tables and the chart are assembled there, unlike in the
// segment fairness comparison, which has a result per group and does its own regrouping.
py::object run(tk::Call& call) {
  py::object self = call.self();
  c::Models ms = c::models_of(self);
  const std::size_t at = c::feature_position(self, call["features"]);
  // Yields the metric together with the bins. Both are reused below in place of the caller's
  // arguments, so a metric of None is settled here once and not again by each model's test.
  c::SharedBins shared = c::first_model_bins(self, call, ms, kTest, call["dataset"]);
  // The callback captures call, self and shared by reference, so it must not be kept beyond this
  // function's return.
  return c::segment_compare(self, call, ms, at, shared.metric, [&](py::handle model) {
    py::object test = c::single(self, kTest, model);
    // "precompute" makes the test take shared.bins as they are. n_estimators is not forwarded,
    // since it concerns only the cutting of bins, which is over by now. The models receive the
    // same noise level, repeat count and random_state, so these settings cannot account for a
    // difference between their scores.
    return py::object(test.attr("run")(
        py::arg("features") = c::one_feature(call), py::arg("dataset") = call["dataset"],
        py::arg("perturb_features") = call["perturb_features"], py::arg("perturb_method") = call["perturb_method"],
        py::arg("method") = "precompute", py::arg("bins") = shared.bins, py::arg("metric") = shared.metric,
        py::arg("noise_levels") = call["noise_levels"], py::arg("threshold") = call["threshold"],
        py::arg("n_repeats") = call["n_repeats"], py::arg("random_state") = call["random_state"]));
  });
}

}  // namespace

// The module name has to agree with the name of the built extension, or Python finds no init
// function when importing it.
PYBIND11_MODULE(segment_robustness, m) {
  m.doc() = "Segment robustness comparison.";
  // The key given here is repeated in params_in_order below; the two strings must be kept equal
  // when either is renamed. The parameter names listed there must also cover each call["..."] that
  // run reads, so a new argument needs an entry in both places.
  tk::Class cls = c::compare_class(m, "CompareSegmentRobustness", "compare_segment_robustness",
                                   "Segment Robustness Comparison",
                                   "CompareSegmentRobustness: several models' perturbed accuracy on the segments of "
                                   "one feature.",
                                   true);
  // this test's own order: threshold before n_estimators
  cls.def("run",
          c::params_in_order("compare_segment_robustness",
                             {"features", "dataset", "method", "bins", "metric", "threshold", "n_estimators",
                              "n_repeats", "perturb_features", "perturb_method", "noise_levels", "random_state"}),
          run, kRunDoc);
  // Comes last, after run has been added to the class.
  cls.finish();
}
