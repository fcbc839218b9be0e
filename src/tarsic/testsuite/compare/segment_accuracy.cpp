// Segment accuracy comparison: every model scored on the same segments of
// one feature, cut once from the first model's residuals.
#include "frame.hpp"

namespace c = tarsic::testsuite::compare;
namespace h = tarsic::testsuite::held;
namespace py = pybind11;
namespace tk = tarsic::tk;

namespace {

const char* kRunDoc =
    "Compares model performance across different data slices based on a specified feature.\n\n"
    "Parameters\n----------\n"
    "features : str\n    The one feature whose segments are compared.\n"
    "dataset : str, default 'test'\n    One of 'main', 'train', 'test'.\n"
    "metric : str, default None\n"
    "    'ACC', 'AUC', 'F1', 'LogLoss', 'Brier' for classification (default 'AUC');\n"
    "    'MSE', 'MAE', 'R2' for regression (default 'MSE').\n"
    "method : str, default 'uniform'\n"
    "    'uniform' (equal-width bins), 'quantile' (equal-frequency bins, bins the largest\n"
    "    bin count), 'auto-xgb1' (bins from boosted trees, bins the largest bin count) or\n"
    "    'precompute' (edges given in bins as {feature name: edges}; not for categorical\n"
    "    features).\n"
    "bins : int or dict, default 10\n"
    "n_estimators : int, default 1000\n    Trees of 'auto-xgb1'.\n"
    "threshold : float or int, default None\n\n"
    "The segments are cut once, from the first model's residuals; every model is scored\n"
    "on exactly those segments. Model names must differ.\n\n"
    "Returns\n-------\nValidationResult with key 'compare_segment_accuracy'\n"
    "    data : the dataset's name; model : the list of model names.\n"
    "    value : dict\n"
    "        {model name: list of segment records (\"Feature\", \"Segment\", \"Size\", the\n"
    "        metric, \"Sample_ID\", \"Sample_Dataset\", \"Segment_Info\", ...)}.\n"
    "    table : DataFrame\n"
    "        The models' segment tables side by side (columns (model, column)).\n"
    "    options : dict\n        One chart: the feature on x, the metric on y, one series per model.";

py::object run(tk::Call& call) {
  py::object self = call.self();
  c::Models ms = c::models_of(self);
  const std::size_t at = c::feature_position(self, call["features"]);
  c::SharedBins shared = c::first_model_bins(self, call, ms, "tarsic.testsuite.diagnose.segment_accuracy.SegmentAccuracy",
                                             call["dataset"]);
  return c::segment_compare(self, call, ms, at, shared.metric, [&](py::handle model) {
    py::object test = c::single(self, "tarsic.testsuite.diagnose.segment_accuracy.SegmentAccuracy", model);
    return py::object(test.attr("run")(py::arg("features") = c::one_feature(call), py::arg("dataset") = call["dataset"],
                                       py::arg("method") = "precompute", py::arg("bins") = shared.bins,
                                       py::arg("metric") = shared.metric, py::arg("threshold") = call["threshold"]));
  });
}

}  // namespace

PYBIND11_MODULE(segment_accuracy, m) {
  m.doc() = "Segment accuracy comparison.";
  tk::Class cls = c::compare_class(m, "CompareSegmentAccuracy", "compare_segment_accuracy",
                                   "Segment Accuracy Comparison",
                                   "CompareSegmentAccuracy: several models' accuracy on the segments of one feature.",
                                   true);
  cls.def("run", h::run_params("compare_segment_accuracy"), run, kRunDoc);
  cls.finish();
}
