// Segment robustness: the model's metric on perturbed copies of a split,
// segment by segment.
#include "held.hpp"

namespace h = tarsic::testsuite::held;
namespace py = pybind11;
namespace tk = tarsic::tk;

namespace {

const char* kRunDoc =
    "Segment robustness: the metric under perturbation on the segments of features.\n\n"
    "The split is perturbed n_repeats times (as the robustness test does, one call on\n"
    "all rows); a segment's score is the mean over the repeats of the metric on its\n"
    "rows. Segments are cut from the unperturbed residuals.\n\n"
    "Parameters\n----------\n"
    "features : str or tuple or list, default None\n"
    "    As in segment accuracy: a name or one or two names (single), None or one-name\n"
    "    tuples (batch).\n"
    "dataset : str, default 'test'\n"
    "method : str, default 'uniform'\n    'uniform', 'quantile', 'auto-xgb1' or 'precompute'.\n"
    "bins : int or dict, default 10\n"
    "metric : str, default None\n    None gives the task's default.\n"
    "n_estimators : int, default 1000\n"
    "threshold : float or int, default None\n    None uses the whole split's perturbed score.\n"
    "n_repeats : int, default 10\n"
    "perturb_features : str or tuple or list of str, default None\n    None or 'All Features': every feature.\n"
    "perturb_method : str, default 'normal'\n    'normal' or 'quantile'.\n"
    "noise_levels : float, default 0.1\n    One level (a one-element tuple or list is taken as it).\n"
    "random_state : int, default 0\n\n"
    "Returns\n-------\nValidationResult with key 'diagnose_segment_robustness'\n"
    "    value, table, options as in segment accuracy.";

// Takes a plain number or a one-element tuple or list, so 0.1 and (0.1,) both give 0.1. Anything
// that is neither a tuple nor a list goes to h::number as it stands.
double one_level(py::handle v) {
  py::object level = py::reinterpret_borrow<py::object>(v);
  if (py::isinstance<py::tuple>(v) || py::isinstance<py::list>(v)) {
    // An empty tuple or list fails here too, so the index 0 below always exists.
    if (py::len(v) != 1)
      h::value_error("Argument 'noise_levels' must be one level for segment robustness, got " +
                     h::text(py::repr(v)) + ".");
    level = v[py::int_(0)];
  }
  // The unwrapped level is parsed, while the error messages quote v, so the caller sees the
  // argument as it was passed.
  const double l = h::number(level, "noise_levels", "a non-negative number");
  // Written as !(l >= 0) rather than l < 0 so that NaN, which fails every comparison, is rejected
  // as well. Zero passes.
  if (!(l >= 0)) h::value_error("Argument 'noise_levels' must be a non-negative number, got " + h::text(py::repr(v)) + ".");
  return l;
}

// Arguments are checked first, then the split is predicted twice over: once unperturbed, to get
// the residuals that place the bins, and n_repeats times perturbed, to get the scores. Segments
// are cut from the unperturbed X, so a row stays in the same segment in every repeat.
py::object run(tk::Call& call) {
  py::object self = call.self();
  h::FeatureMode mode = h::feature_mode(self, call["features"]);
  const long repeats = h::at_least_one(call["n_repeats"], "n_repeats");
  // Called for its check alone: the result is dropped and the argument itself is handed to the
  // robustness test below. The same goes for perturbed_features.
  h::one_of(call["perturb_method"], "perturb_method", {"normal", "quantile"});
  const double level = one_level(call["noise_levels"]);
  h::perturbed_features(self, call["perturb_features"]);
  h::MetricChoice metric = h::choose_metric(self, call["metric"]);
  h::Split s = h::split(self, call["dataset"]);
  // These clean predictions only feed the residuals; they are never added to data->preds, so they
  // do not enter a segment's score.
  py::array_t<double> pred = h::doubles(metric.predict_func(s.X));
  py::object residuals = s.yf - h::residual_prediction(self, metric, s.X, pred);
  py::object bins = h::bins_of(self, s.X, residuals, s.w, call);

  py::object tester = tk::lookup("tarsic.testsuite.diagnose.robustness.RobustnessTest")(self.attr("dataset"),
                                                                                        self.attr("model"));
  // The whole split is perturbed in one go, before any segment is cut. The result is read as one
  // row per row of s.X and one column per repeat, and its rows must keep the order of s.X because
  // s.yf and s.w are matched to them by position.
  py::object P = tester.attr("_repeat_perturb_pred")(
      py::arg("X") = s.X, py::arg("predict_func") = metric.predict_func, py::arg("n_repeats") = repeats,
      py::arg("perturb_features") = call["perturb_features"], py::arg("perturb_method") = call["perturb_method"],
      py::arg("noise_level") = level, py::arg("random_state") = call["random_state"]);
  auto data = h::segment_data(metric.kind, s.yf, s.w);
  // The Python slice ":", so that P[(all, r)] below reads P[:, r].
  py::object all = py::slice(py::none(), py::none(), py::none());
  // One prediction array per repeat: with n_repeats = 3, columns 0, 1 and 2 are pushed, all
  // sharing the one target and weight array held in data.
  for (long r = 0; r < repeats; ++r) data->preds.push_back(h::doubles(P[py::make_tuple(all, r)]));
  return h::segment_result(self, call, mode, s.X, s.name, bins, metric.name, metric.sign, data);
}

}  // namespace

PYBIND11_MODULE(segment_robustness, m) {
  m.doc() = "Segment robustness.";
  // The base class is looked up while the module is being imported, so it must be importable by
  // then.
  tk::Class c = h::test_class(m, "SegmentRobustness", "diagnose_segment_robustness", "Segment Robustness",
                              "SegmentRobustness: the perturbed metric on the segments of features.",
                              tk::lookup("tarsic.testsuite.utils.segment_base.SlicingTestBase"));
  // The key given to run_params is the one given to test_class above; keep the two the same.
  c.def("run", h::run_params("diagnose_segment_robustness"), run, kRunDoc);
  c.finish();
}
