// Segment fairness comparison: every model's fairness on the same segments
// of one feature, cut once from the first model's residuals, group by group.
#include "frame.hpp"
#include "tarsic/utils/model_output.hpp"

namespace c = tarsic::testsuite::compare;
namespace h = tarsic::testsuite::held;
namespace py = pybind11;
namespace tk = tarsic::tk;

namespace {

// Dotted path handed to c::single both for the probe that cuts the bins and for the test run of
// each model, so the bins are cut by the same class that later scores on them.
const char* const kTest = "tarsic.testsuite.diagnose.segment_fairness.SegmentFairness";

const char* kRunDoc =
    "Compares the fairness of several models segment by segment along one feature.\n\n"
    "The segments are cut once, from the first model's residuals; every model runs the\n"
    "segment fairness test on exactly those segments, on its own copy of the configuration.\n\n"
    "Parameters\n----------\n"
    "group_config : dict\n    Group name -> definition, as for the fairness test.\n"
    "features : str\n    The one feature whose segments are compared.\n"
    "favorable_label : int, default 1\n"
    "dataset : str, default 'test'\n"
    "metric : str, default None\n    'AIR', 'SMD', 'PR' or 'RR'; None gives 'AIR' for classification, 'SMD' otherwise.\n"
    "method : str, default 'uniform'\n    'uniform', 'quantile', 'auto-xgb1' or 'precompute'.\n"
    "bins : int or dict, default 10\n"
    "n_estimators : int, default 1000\n"
    "threshold : float or int, default None\n\n"
    "Returns\n-------\nValidationResult with key 'compare_segment_fairness'\n"
    "    value : dict\n        {model name: {group: list of segment records}}.\n"
    "    table : dict\n        {group: the models' segment tables side by side}.\n"
    "    options : dict\n        {group: one chart, one series per model}.";

// Works in three passes: cut the bins once with the first model, run the single-model test per
// model on those bins, then regroup the results so that each group gets one joined table and one
// chart. The first model's position in the list therefore decides the segments for all the others.
py::object run(tk::Call& call) {
  py::object self = call.self();
  c::Models ms = c::models_of(self);
  const std::size_t at = c::feature_position(self, call["features"]);
  py::object first = ms.models.front();
  const bool cls = h::is_classification(first);
  py::object metric = call["metric"];
  // Settled once from the first model and then passed explicitly to each run, so the models are
  // scored with one metric even when the caller gave None.
  if (metric.is_none()) metric = py::str(cls ? "AIR" : "SMD");

  // the shared bins: the target minus the first model's output (P(class 1) of a classifier)
  py::tuple xyw = self.attr("dataset").attr("get_X_y_data")(py::arg("dataset") = call["dataset"]);
  py::object X = xyw[0];
  // A classifier contributes its probability rather than its label, so the residual keeps its
  // size: a target of 1 with probability 0.8 gives 0.2, where a predicted label of 1 would give 0.
  py::object out = cls ? tarsic::utils::positive_probability(first, X) : tarsic::utils::model_predict(first, X, false);
  py::object residuals = h::doubles(xyw[1]) - h::doubles(out);
  py::object probe = c::single(self, kTest, first);
  // The caller's method, bins and n_estimators matter only through this call. The runs below
  // receive the finished bins.
  py::object bins = h::bins_of(probe, X, residuals, xyw[2], call);

  py::object deepcopy = tk::lookup("copy.deepcopy");
  py::dict values;
  std::vector<py::dict> by_model;
  for (std::size_t i = 0; i < ms.models.size(); ++i) {
    // Each run gets its own deep copy of group_config, so a change made to it during one model's
    // run cannot reach the next. The method is fixed to "precompute" because the bins are already
    // cut; passing the caller's method on would let each model cut its own.
    py::object r = c::single(self, kTest, ms.models[i])
                       .attr("run")(py::arg("group_config") = deepcopy(call["group_config"]),
                                    py::arg("features") = c::one_feature(call),
                                    py::arg("favorable_label") = call["favorable_label"],
                                    py::arg("dataset") = call["dataset"], py::arg("metric") = metric,
                                    py::arg("method") = "precompute", py::arg("bins") = bins,
                                    py::arg("n_estimators") = call["n_estimators"],
                                    py::arg("threshold") = call["threshold"]);
    // The returned value is keyed by model name, while by_model keeps the position, so that the
    // loop below can pair entry i with ms.names[i].
    values[ms.names[i]] = r.attr("value");
    py::dict pair;
    pair["value"] = r.attr("value");
    pair["table"] = r.attr("table");
    by_model.push_back(pair);
  }

  py::dict tables, options;
  py::object name = self.attr("name");
  // The first model's groups drive the loop, and the other models are indexed with the same keys.
  // That holds because each run received an equal group_config.
  for (auto g : py::dict(by_model.front()["value"])) {
    // A fresh collection per group, filled in model order; joined() is given ms.names beside
    // s.tables, so the two must stay in the same order.
    c::Segments s;
    for (std::size_t i = 0; i < ms.models.size(); ++i)
      c::gather(s, ms.names[i], by_model[i]["value"][g.first], by_model[i]["table"][g.first], metric);
    tables[g.first] = c::joined(ms.names, s.tables);
    // The group is added to the chart's title, since one call yields a chart per group: a group
    // "A" ends the title with " (A)".
    options[g.first] = c::segment_chart(self, s, at, call["features"], call["threshold"], metric,
                                        py::str(h::text(name) + " (" + h::text(g.first) + ")"));
  }
  return c::result(self, call, ms, values, tables, options);
}

}  // namespace

// The first macro argument must equal the name the extension module is imported by, because
// pybind11 builds the init function's name from it.
PYBIND11_MODULE(segment_fairness, m) {
  m.doc() = "Segment fairness comparison.";
  tk::Class cls = c::compare_class(m, "CompareSegmentFairness", "compare_segment_fairness",
                                   "Segment Fairness Comparison",
                                   "CompareSegmentFairness: several models' fairness on the segments of one feature.",
                                   true);
  cls.def("run", h::run_params("compare_segment_fairness"), run, kRunDoc);
  cls.finish();
}
