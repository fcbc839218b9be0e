// Slicing reliability comparison: every model's interval width or coverage
// on the same segments of one feature, cut once from the first model's
// judged rows and widths.
#include "frame.hpp"

namespace c = tarsic::testsuite::compare;
namespace h = tarsic::testsuite::held;
namespace py = pybind11;
namespace tk = tarsic::tk;

namespace {

// Dotted path of the slicing test. The probe built from it only lends its settings to the binning,
// while the callback builds a new instance for each model.
const char* const kTest = "tarsic.testsuite.diagnose.slicing_reliability.SlicingReliability";

const char* kRunDoc =
    "Compares the reliability of several models across the segments of one feature.\n\n"
    "The segments are cut once, from the rows the first model's reliability test judges and\n"
    "their interval widths; every model's mean width or coverage is scored on exactly those\n"
    "segments. Model names must differ.\n\n"
    "Parameters\n----------\n"
    "features : str\n    The one feature whose segments are compared.\n"
    "train_dataset : str, default 'test'\n    Split that calibrates the intervals.\n"
    "test_dataset : str, default 'test'\n    Split whose rows are judged.\n"
    "test_size : float, default 0.5\n    Share judged when the two splits are one.\n"
    "method : str, default 'uniform'\n    'uniform', 'quantile', 'auto-xgb1' or 'precompute'.\n"
    "bins : int or dict, default 10\n"
    "n_estimators : int, default 1000\n"
    "threshold : float or int, default None\n"
    "metric : str, default 'width'\n    'width' or 'coverage'.\n"
    "alpha : float, default 0.1\n    Target miscoverage.\n"
    "max_depth : int, default 5\n"
    "random_state : int, default 0\n\n"
    "Returns\n-------\nValidationResult with key 'compare_slicing_reliability'\n"
    "    value : dict\n        {model name: list of segment records}.\n"
    "    table : DataFrame\n        The models' segment tables side by side.\n"
    "    options : dict\n        One chart, one series per model.";

// Does its own binning instead of calling first_model_bins, because the segments follow interval
// widths rather than residuals. That takes a full reliability run of the first model before the
// comparison starts; its intervals serve the cutting, and segment_compare then runs the slicing
// test for the models.
py::object run(tk::Call& call) {
  py::object self = call.self();
  c::Models ms = c::models_of(self);
  const std::size_t at = c::feature_position(self, call["features"]);
  // Checked before the reliability run, so that a metric outside the two choices is refused before
  // any intervals are computed.
  const std::string metric = h::one_of(call["metric"], "metric", {"width", "coverage"});

  // the bins from the first model's judged rows, as its own slicing would cut them
  py::object probe = c::single(self, kTest, ms.models.front());
  // Gets the same splits, test_size, alpha, max_depth and random_state as the runs in the
  // callback. Keep the two argument lists in step: if one changed alone, the bins would come from
  // intervals set up differently from those being scored.
  py::object rel = c::single(self, "tarsic.testsuite.diagnose.reliability.ReliabilityTest", ms.models.front())
                       .attr("run")(py::arg("train_dataset") = call["train_dataset"],
                                    py::arg("test_dataset") = call["test_dataset"],
                                    py::arg("test_size") = call["test_size"], py::arg("alpha") = call["alpha"],
                                    py::arg("max_depth") = call["max_depth"],
                                    py::arg("random_state") = call["random_state"]);
  // The run's "interval" entry supplies both the feature rows and their widths, so the two passed
  // to the binning belong to the same rows.
  py::dict interval = rel.attr("value")["interval"];
  h::Split s = h::split(probe, call["test_dataset"]);
  // Width takes the place that the residuals have in the segment fairness comparison: it is the
  // quantity a data-driven binning method looks at when choosing edges.
  py::object bins = h::bins_of(probe, interval["X"], interval["Width"], s.w, call);

  // Receives the checked metric as a Python string, since there is no shared metric object as in
  // the robustness and overfit comparisons. The callback holds references to bins and call, so it
  // must finish before this function returns.
  return c::segment_compare(self, call, ms, at, py::str(metric), [&](py::handle model) {
    py::object test = c::single(self, kTest, model);
    // The caller's method is replaced by "precompute" so that each model is scored on the bins cut
    // above. Calibration settings and seed go through unchanged, which leaves the model as the
    // only argument that varies between runs.
    return py::object(test.attr("run")(
        py::arg("features") = c::one_feature(call), py::arg("train_dataset") = call["train_dataset"],
        py::arg("test_dataset") = call["test_dataset"], py::arg("test_size") = call["test_size"],
        py::arg("method") = "precompute", py::arg("bins") = bins, py::arg("n_estimators") = call["n_estimators"],
        py::arg("threshold") = call["threshold"], py::arg("metric") = call["metric"], py::arg("alpha") = call["alpha"],
        py::arg("max_depth") = call["max_depth"], py::arg("random_state") = call["random_state"]));
  });
}

}  // namespace

// Python looks for an init function named after the module, so this name must stay equal to the
// extension's file name.
PYBIND11_MODULE(slicing_reliability, m) {
  m.doc() = "Slicing reliability comparison.";
  tk::Class cls = c::compare_class(m, "CompareSlicingReliability", "compare_slicing_reliability",
                                   "Slicing Reliability Comparison",
                                   "CompareSlicingReliability: several models' reliability on the segments of one "
                                   "feature.",
                                   true);
  // Uses the key already given to compare_class; the parameters it returns must include the ones
  // run reads through call.
  cls.def("run", h::run_params("compare_slicing_reliability"), run, kRunDoc);
  cls.finish();
}
