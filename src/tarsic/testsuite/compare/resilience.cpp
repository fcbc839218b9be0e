// Resilience comparison: every model's resilience test with one set of
// arguments, all models' scores against the fraction of worst samples.
#include "frame.hpp"

namespace c = tarsic::testsuite::compare;
namespace h = tarsic::testsuite::held;
namespace py = pybind11;
namespace tk = tarsic::tk;

namespace {

const char* kRunDoc =
    "Compares model resilience performance under data shifts across multiple models.\n\n"
    "Parameters\n----------\n"
    "dataset : str, default 'test'\n    One of 'main', 'train', 'test'.\n"
    "method : str, default 'worst-sample'\n"
    "    The strategy for finding the challenging samples: 'worst-sample' ranks the samples\n"
    "    by their prediction error; 'worst-cluster' groups the samples into clusters and picks\n"
    "    the problematic clusters; 'outer-sample' detects statistical outliers by PCA;\n"
    "    'hard-sample' trains a metamodel to find the inherently difficult samples.\n"
    "metric : str, default None\n"
    "    For classification 'ACC', 'AUC', 'F1', 'LogLoss' or 'Brier' (default 'AUC'); for\n"
    "    regression 'MSE', 'MAE' or 'R2' (default 'MSE').\n"
    "alphas : tuple, default None\n"
    "    Fractions of worst samples within (0, 1]; None means 0.1, 0.2, ..., 0.9.\n"
    "n_clusters : int, default 10\n    Clusters of 'worst-cluster'.\n"
    "random_state : int, default 0\n\n"
    "Returns\n-------\nValidationResult with key 'compare_resilience'\n"
    "    data : the dataset's name; model : the list of model names.\n"
    "    value : dict\n        {model name: {fraction: {\"score\", ...}}}.\n"
    "    table : DataFrame\n        The performance across the fractions, side by side per model.\n"
    "    options : dict\n"
    "        A multi-line chart: the fraction of worst samples on x, the metric on y.";

py::object run(tk::Call& call) {
  py::object self = call.self();
  c::Models ms = c::models_of(self);
  py::dict values;
  py::list tables, fractions, scores, labels;
  for (std::size_t i = 0; i < ms.models.size(); ++i) {
    py::object name = ms.names[i];
    // The alphas are passed on unchanged, None included, so the single test decides the default
    // fractions.
    py::object r = c::single(self, "tarsic.testsuite.diagnose.resilience.ResilienceTest", ms.models[i])
                       .attr("run")(py::arg("dataset") = call["dataset"], py::arg("metric") = call["metric"],
                                    py::arg("method") = call["method"], py::arg("alphas") = call["alphas"],
                                    py::arg("n_clusters") = call["n_clusters"],
                                    py::arg("random_state") = call["random_state"]);
    py::object value = r.attr("value");
    // The single test's value is stored as it is, not copied; the loops below only read it.
    values[name] = value;
    tables.append(r.attr("table"));
    // Three passes over one unchanged dict visit its items in the same order, so entry i of
    // fractions, scores and labels belongs to the same point. Adding to or removing from the dict
    // between the passes would break that.
    for (auto kv : value.attr("items")()) fractions.append(kv[py::int_(0)]);
    for (auto kv : value.attr("items")()) scores.append(kv[py::int_(1)]["score"]);
    // The item serves only to count: the model's name is added once per fraction, and the cast to
    // void marks kv as deliberately unused.
    for (auto kv : value.attr("items")()) labels.append(name), (void)kv;
  }
  // The label tells the points of different models apart; without it the repeated fractions would
  // run together as one series.
  py::object line = h::mc().attr("lineplot")(py::arg("x") = fractions, py::arg("y") = scores,
                                             py::arg("label") = labels);
  line.attr("set_tooltip")(py::arg("precision") = 4);
  line.attr("set_legend")();
  line.attr("set_title")(py::str("Resilience Performance"));
  line.attr("set_xaxis")(py::arg("axis_name") = "Fractions of Worst Samples");
  line.attr("set_yaxis")(py::arg("axis_name") = call["metric"]);
  // Joining the tables and rendering the chart are independent of each other, so the order in
  // which C++ evaluates these arguments does not matter.
  return c::result(self, call, ms, values, c::joined(ms.names, tables), line.attr("render")());
}

}  // namespace

PYBIND11_MODULE(resilience, m) {
  m.doc() = "Resilience comparison.";
  tk::Class cls = c::compare_class(m, "CompareResilience", "compare_resilience", "Resilience Comparison",
                                   "CompareResilience: several models' scores on growing fractions of their worst "
                                   "samples.",
                                   false);
  // Callers may pass the arguments by position, in the order that the request declares them.
  cls.def("run", h::run_params("compare_resilience"), run, kRunDoc);
  cls.finish();
}
