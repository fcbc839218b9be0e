// Slicing reliability: the width or the coverage of conformal intervals,
// segment by segment.
#include "held.hpp"
#include "tarsic/utils/binning.hpp"

namespace h = tarsic::testsuite::held;
namespace py = pybind11;
namespace tk = tarsic::tk;
namespace core = tarsic::core;

namespace {

const char* kRunDoc =
    "Slicing reliability: conformal interval width or coverage on the segments of features.\n\n"
    "One reliability test gives every row of test_dataset an interval (cross-fitted when\n"
    "the two splits are the same); those rows are cut into segments binned from the\n"
    "widths.\n\n"
    "Parameters\n----------\n"
    "features : str or tuple or list, default None\n"
    "    As in segment accuracy: single (one or two names) or batch (None, one-name tuples).\n"
    "train_dataset : str, default 'test'\n    The split that calibrates.\n"
    "test_dataset : str, default 'test'\n    The split judged and sliced.\n"
    "test_size : float, default 0.5\n    In (0, 1); see the reliability test.\n"
    "method : str, default 'uniform'\n"
    "bins : int or dict, default 10\n"
    "n_estimators : int, default 1000\n"
    "threshold : float or int, default None\n    None uses the whole split's mean.\n"
    "metric : str, default 'width'\n"
    "    'width' (mean interval width; larger is worse) or 'coverage' (share of rows\n"
    "    covered; smaller is worse).\n"
    "alpha : float, default 0.1\n"
    "max_depth : int, default 5\n"
    "random_state : int, default 0\n\n"
    "Returns\n-------\nValidationResult with key 'diagnose_slicing_reliability'\n"
    "    value, table, options as in segment accuracy; positions within test_dataset.";

// Makes no predictions of its own: one run of the reliability test supplies the rows, their
// interval widths and their coverage flags, and the rest slices those arrays. The intervals are
// therefore fitted once for the whole split, not per segment.
py::object run(tk::Call& call) {
  py::object self = call.self();
  h::FeatureMode mode = h::feature_mode(self, call["features"]);
  const std::string metric = h::one_of(call["metric"], "metric", {"width", "coverage"});
  tarsic::testsuite::binning_method(call["method"]);  // before the intervals are fitted
  py::object tester = tk::lookup("tarsic.testsuite.diagnose.reliability.ReliabilityTest")(self.attr("dataset"),
                                                                                          self.attr("model"));
  // Features, method, bins and threshold are not passed on, since they only shape the slicing and
  // have no effect on the intervals.
  py::object rel = tester.attr("run")(
      py::arg("train_dataset") = call["train_dataset"], py::arg("test_dataset") = call["test_dataset"],
      py::arg("test_size") = call.raw["test_size"], py::arg("alpha") = call.raw["alpha"],
      py::arg("max_depth") = call["max_depth"], py::arg("random_state") = call["random_state"]);
  py::dict interval = rel.attr("value")["interval"];
  // X is taken from the interval result and not from the split, so that its rows line up with
  // Width and Covered.
  py::object X = interval["X"];
  py::object widths = interval["Width"];
  // The split is loaded for its weights and its name only. The weights are used with X and the
  // widths, so their rows must be in the same order.
  h::Split s = h::split(self, call["test_dataset"]);
  // Widths stand where the other slicing tests pass residuals, and they do so for 'coverage' too:
  // the choice of metric does not move the bins.
  py::object bins = h::bins_of(self, X, widths, s.w, call);
  // The values to average go in the place of the target, and no weights are given, so the means
  // are unweighted even when the split has weights.
  auto data = h::segment_data(core::Metric::MAE, metric == "width" ? widths : interval["Covered"], py::none());
  // No predictions are pushed, so there is no error to measure and the score is the plain mean of
  // the values. Widths 2 and 4 give 3; coverage flags 1, 1, 0, 1 give 0.75.
  data->mean_only = true;
  // The sign tells which direction is worse: -1 for width, where larger is worse, and 1 for
  // coverage, where smaller is worse. It must change together with the array chosen above.
  return h::segment_result(self, call, mode, X, s.name, bins, py::str(metric), metric == "width" ? -1 : 1, data);
}

}  // namespace

PYBIND11_MODULE(slicing_reliability, m) {
  m.doc() = "Slicing reliability.";
  // As the base class is looked up here, importing this module needs segment_base to be importable
  // first.
  tk::Class c = h::test_class(m, "SlicingReliability", "diagnose_slicing_reliability", "Slicing Reliability",
                              "SlicingReliability: conformal width or coverage on the segments of features.",
                              tk::lookup("tarsic.testsuite.utils.segment_base.SlicingTestBase"));
  c.def("run", h::run_params("diagnose_slicing_reliability"), run, kRunDoc);
  c.finish();
}
