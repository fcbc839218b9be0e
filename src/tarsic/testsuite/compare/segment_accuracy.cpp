// Segment accuracy comparison: every model scored on the same segments of
// one feature, cut once from the first model's residuals.
#include "frame.hpp"


namespace c = tarsic::testsuite::compare;
namespace core = tarsic::core;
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

// Each model's segment accuracy in single mode on the bins of the first
// model's residuals: the split read once, every model predicting once, the
// feature binned once, and each model's rows ranked while the next predicts.
py::object run(tk::Call& call) {
  const char* kTest = "tarsic.testsuite.diagnose.segment_accuracy.SegmentAccuracy";
  py::object self = call.self();
  c::Models ms = c::models_of(self);
  std::vector<py::object> tests;
  for (const py::object& model : ms.models) tests.push_back(c::single(self, kTest, model));
  // the metric's scorer is looked up before the feature
  h::MetricChoice first = h::choose_metric(tests.front(), call["metric"]);
  std::vector<h::MetricChoice> metrics;
  for (const py::object& t : tests) metrics.push_back(h::choose_metric(t, first.name));
  const std::size_t at = c::feature_position(self, call["features"]);
  h::Split s = h::split(tests.front(), call["dataset"]);
  std::vector<std::shared_ptr<h::SegmentData>> data;
  // a model's AUC ranking is sorted in the background while the next model
  // predicts (the prediction holds the interpreter, the sort does not need
  // it; in turn when one thread is allowed); the futures are declared after
  // the rows they read, so on an error their destructors wait for the sorts
  // before the rows go
  std::vector<core::BackgroundTask> ranking(tests.size());
  const std::size_t workers = core::thread_budget();
  for (std::size_t k = 0; k < tests.size(); ++k) {
    data.push_back(h::segment_data(metrics[k].kind, s.yf, s.w));
    data.back()->preds.push_back(h::doubles(metrics[k].predict_func(s.X)));
    if (metrics[k].kind != core::Metric::AUC) continue;
    h::SegmentData* d = data.back().get();
    ranking[k] = h::in_background(workers, [d, workers] {
      d->ranked.emplace_back(new core::RankedAUC(d->scored(0), workers));
    });
  }
  py::object residuals = s.yf - h::residual_prediction(tests.front(), first, s.X, data.front()->preds.front());
  py::object bins = c::feature_bins(tests.front(), s.X, at, residuals, s.w, call);
  h::FeatureMode mode = h::feature_mode(tests.front(), call["features"]);
  const tk::CollectorPause pause;  // the segment records and charts are many small acyclic objects
  // the feature cut once for every model (it lives until the slicing is done)
  const py::object shared = h::cut_ahead(tests.front(), mode, s.X, bins, py::none(), true);
  c::Segments seg;
  for (std::size_t k = 0; k < tests.size(); ++k) {
    // the later models' sorts go on while this one is sliced; a failed sort raises here
    h::settle(ranking[k]);
    py::object scorer = h::segment_scorer(data[k]);
    py::object threshold = h::threshold_of(call["threshold"], *data[k]);
    h::Sliced out = h::slice(tests[k], mode, s.X, s.name, bins, metrics[k].name, threshold, metrics[k].sign, scorer);
    c::gather(seg, ms.names[k], out.value, out.table, first.name);
  }
  return c::segment_finish(self, call, ms, seg, at, first.name);
}

}  // namespace

PYBIND11_MODULE(segment_accuracy, m) {
  m.doc() = "Segment accuracy comparison.";
  tk::Class cls = c::compare_class(m, "CompareSegmentAccuracy", "compare_segment_accuracy",
                                   "Segment Accuracy Comparison",
                                   "CompareSegmentAccuracy: several models' accuracy on the segments of one feature.",
                                   true);
  cls.def("run",
          c::params_in_order("compare_segment_accuracy",
                             {"features", "dataset", "method", "bins", "metric", "n_estimators", "threshold"}),
          run, kRunDoc);
  cls.finish();
}
