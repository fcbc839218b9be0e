// Segment accuracy: the model's metric on the segments of one feature, of a
// pair, or of every feature in turn.
#include "held.hpp"

namespace h = tarsic::testsuite::held;
namespace py = pybind11;
namespace tk = tarsic::tk;

namespace {

// Python help text for `run`, attached where the class is registered below. Adjacent literals join
// into one string with nothing between them, so each line carries its own \n. The defaults quoted
// here are plain text: editing them changes no behaviour, and they have to be kept in step by hand
// with the parameters `h::run_params` supplies.
const char* kRunDoc =
    "Segment accuracy: the metric on the segments of features, weak segments flagged.\n\n"
    "Parameters\n----------\n"
    "features : str or tuple or list, default None\n"
    "    A name, or a tuple or list of one or two names: the segments of that feature or\n"
    "    the grid of that pair (value, table and chart of that slicing). None slices every\n"
    "    feature alone, and a tuple or list of one-name tuples slices those features alone\n"
    "    (value and options keyed by feature, one table of all segments). A pair cannot be\n"
    "    part of a batch.\n"
    "dataset : str, default 'test'\n    The split sliced.\n"
    "metric : str, default None\n"
    "    'MSE', 'MAE', 'R2' or 'AUC', 'ACC', 'F1', 'LogLoss', 'Brier'; None gives the task's default.\n"
    "method : str, default 'uniform'\n"
    "    Binning of numerical features: 'uniform', 'quantile', 'auto-xgb1' (split points of\n"
    "    depth-one boosted trees of the residuals) or 'precompute' (bins is a dict of edges).\n"
    "bins : int or dict, default 10\n    Number of bins, or the edges per feature with 'precompute'.\n"
    "n_estimators : int, default 1000\n    Trees of 'auto-xgb1'.\n"
    "threshold : float or int, default None\n"
    "    Segments at or beyond it (in the metric's bad direction) are weak; None uses the\n"
    "    whole split's score.\n\n"
    "Returns\n-------\nValidationResult with key 'diagnose_segment_accuracy'\n"
    "    value : list of segment records (\"Feature\", \"Segment\", \"Size\", the metric,\n"
    "        \"Sample_ID\", \"Sample_Dataset\", \"Segment_Info\", \"Threshold\", \"Weak\"), or a\n"
    "        dict of them by feature in batch mode.\n"
    "    table : DataFrame\n        The segments, worst first.\n"
    "    options : dict\n        The chart, or a dict of charts by feature in batch mode.";

// Features, metric and split are resolved before the model is called, and the metric has to come
// first because its `predict_func` decides which predictions are made. That one prediction array
// serves twice: for the residuals handed to the binning and, pushed into `data`, for scoring the
// segments, so it must be pushed before `segment_result` runs. Residuals are target minus residual
// prediction, so a target of 1 against 0.7 leaves 0.3; they are computed whatever the binning
// method.
py::object run(tk::Call& call) {
  py::object self = call.self();
  h::FeatureMode mode = h::feature_mode(self, call["features"]);
  h::MetricChoice metric = h::choose_metric(self, call["metric"]);
  h::Split s = h::split(self, call["dataset"]);
  py::array_t<double> pred = h::doubles(metric.predict_func(s.X));
  py::object residuals = s.yf - h::residual_prediction(self, metric, s.X, pred);
  py::object bins = h::bins_of(self, s.X, residuals, s.w, call);
  auto data = h::segment_data(metric.kind, s.yf, s.w);
  data->preds.push_back(pred);
  return h::segment_result(self, call, mode, s.X, s.name, bins, metric.name, metric.sign, data);
}

}  // namespace

// The module name must match the built extension's name, or Python finds no init function at
// import. The base class is looked up by its dotted path during that import, so moving or renaming
// it breaks loading, not just `run`.
PYBIND11_MODULE(segment_accuracy, m) {
  m.doc() = "Segment accuracy.";
  tk::Class c = h::test_class(m, "SegmentAccuracy", "diagnose_segment_accuracy", "Segment Accuracy",
                              "SegmentAccuracy: the metric on the segments of features.",
                              tk::lookup("tarsic.testsuite.utils.segment_base.SlicingTestBase"));
  c.def("run", h::run_params("diagnose_segment_accuracy"), run, kRunDoc);
  c.finish();
}
