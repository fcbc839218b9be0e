// Permutation feature importance: how much the model's score falls when one
// feature's values are shuffled across the rows, averaged over repeats.
#include "explainer.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace ex = tarsic::testsuite::explain;

namespace {

const char* kRunDoc =
    "Permutation feature importance of the model on one split.\n\n"
    "For each feature, the fall of the model's score (its own `score`: R^2 for a\n"
    "regressor, accuracy for a classifier) when that feature's values are shuffled\n"
    "across the rows, averaged over `n_repeats` shuffles (scikit-learn's\n"
    "`permutation_importance`); a negative mean is reported as 0.\n\n"
    "Parameters\n----------\n"
    "dataset : str, default \"test\"\n    The split to measure on.\n"
    "sample_size : int, default 5000\n"
    "    The most rows used: a split of at most this many rows is used whole and in\n"
    "    order, a larger one is sampled without replacement, seeded by `random_state`.\n"
    "n_repeats : int, default 10\n    The shuffles per feature.\n"
    "random_state : int, default 0\n    The seed of the row sample and of the shuffles.\n\n"
    "Returns\n-------\nValidationResult\n"
    "    key \"explain_perm_importance\"; value {\"Name\": the feature names,\n"
    "    \"Importance\": the importances}, both in the dataset's feature order; table\n"
    "    the same; options one horizontal bar chart from the least to the most\n"
    "    important feature.";

py::dict visualize(py::object names, py::object importance) {
  py::dict kw;
  kw["x"] = names;
  kw["y"] = importance;
  kw["orient"] = "horizontal";
  py::object chart = ex::vistrel("barplot")(**kw);
  chart.attr("set_title")("Permutation Feature Importance");
  py::dict tip;
  tip["precision"] = 4;
  chart.attr("set_tooltip")(**tip);
  return chart.attr("render")();
}

py::object run(tk::Call& call) {
  py::object self = call.self();
  py::object ds = self.attr("dataset");
  // an empty draw would only fail later, inside scikit-learn, with a message about arrays
  ex::check_sample_size(call["sample_size"]);
  py::dict split;
  split["dataset"] = call["dataset"];
  py::tuple xyw = ds.attr("get_X_y_data")(**split);
  py::object X = xyw[0], y = xyw[1];
  const long long n = py::len(X);
  py::object sample_size = call["sample_size"];
  if (n > sample_size.cast<long long>()) {
    // a generator of its own: the seed fixes the rows, the process-wide one is left alone
    py::object rng = ex::np().attr("random").attr("RandomState")(call["random_state"]);
    py::dict kw;
    kw["replace"] = false;
    py::object rows = rng.attr("choice")(n, sample_size, **kw);
    X = X[rows];
    y = y[rows];
  }
  py::dict kw;
  kw["estimator"] = self.attr("model");
  kw["X"] = X;
  kw["y"] = ex::np().attr("ravel")(y);
  kw["n_repeats"] = call["n_repeats"];
  kw["random_state"] = call["random_state"];
  py::object pi = tk::lookup("sklearn.inspection.permutation_importance")(**kw);
  py::dict clip;
  clip["a_min"] = 0.0;
  clip["a_max"] = py::none();
  py::object importance = ex::np().attr("clip")(pi.attr("importances_mean"), **clip);
  py::object names = ex::np().attr("array")(ds.attr("feature_names"));
  py::object order = ex::np().attr("argsort")(importance);
  py::dict value;
  value["Name"] = names;
  value["Importance"] = importance;
  py::object table = tk::import("pandas").attr("DataFrame")(value);
  return ex::result(self, call, value, table, visualize(names[order], importance[order]));
}

}  // namespace

PYBIND11_MODULE(perm_importance, m) {
  m.doc() = "Permutation Feature Importance.";
  py::object cls = ex::explainer_class(m, "PermImportanceExplainer", "explain_perm_importance",
                                       "Permutation Feature Importance",
                                       "Permutation feature importance of a model on a split.\n\n"
                                       "Built with (dataset, model); `run` ranks the features.",
                                       kRunDoc, run);
  cls.attr("_visualize") = tk::lookup("builtins.staticmethod")(
      tk::function("_visualize", {tk::arg("feature_names"), tk::arg("feature_importance")},
                   [](tk::Call& c) -> py::object { return visualize(c["feature_names"], c["feature_importance"]); },
                   "The horizontal bar chart of the importances, in the order given."));
}
