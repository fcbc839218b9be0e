// The metrics of both tasks: each one's sign, its score function and the
// model prediction it scores.
#include <tarsic_tk/toolkit.hpp>

#include "tarsic/utils/model_output.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace py = pybind11;
namespace tk = tarsic::tk;

namespace {

// One row drives both halves of a scorer: func is looked up by its dotted path when a score is
// computed, and proba selects the prediction it is fed.
struct Metric {
  const char* name;
  // Multiplying a score by it makes larger better: log losses of 0.3 and 0.5 become -0.3 and -0.5,
  // and the first wins.
  int sign;
  const char* func;   // scikit-learn metric
  bool proba;         // scores column 1 of predict_proba
};

// Names are matched exactly. A new metric needs a row here, and also a look at score and
// predictor, which treat some metrics by name.
const Metric kMetrics[] = {
    {"ACC", 1, "sklearn.metrics.accuracy_score", false},
    {"AUC", 1, "sklearn.metrics.roc_auc_score", true},
    {"F1", 1, "sklearn.metrics.f1_score", false},
    {"LogLoss", -1, "sklearn.metrics.log_loss", true},
    {"Brier", -1, "sklearn.metrics.brier_score_loss", true},
    {"MSE", -1, "sklearn.metrics.mean_squared_error", false},
    {"MAE", -1, "sklearn.metrics.mean_absolute_error", false},
    {"R2", 1, "sklearn.metrics.r2_score", false},
};

// The pointer leads into the static table and stays valid. Null means an unknown name, a different
// case such as "auc", or a value that is not a string.
const Metric* find(py::handle metric) {
  if (!py::isinstance<py::str>(metric)) return nullptr;
  std::string m = py::str(metric);
  for (const Metric& k : kMetrics)
    if (m == k.name) return &k;
  return nullptr;
}

// Turns a column of shape (n, 1) into (n,), so truth and prediction line up row by row. It may
// return a view of the input, so the result is not to be written to.
py::object flat(py::handle v) { return tk::import("numpy").attr("asarray")(v).attr("ravel")(); }

double nan() { return std::numeric_limits<double>::quiet_NaN(); }

// NaN where the metric is undefined on the rows given: no rows, no weight,
// or a single class for a ranking metric.
py::object score(const Metric& k, tk::Call& c) {
  py::module_ np = tk::import("numpy");
  py::object y = flat(c["y"]), pred = flat(c["prediction"]);
  py::object w = c["sample_weight"];
  if (!w.is_none()) w = np.attr("asarray")(w, "float64").attr("ravel")();
  // The undefined cases leave before scikit-learn is called, which raises on empty input.
  if (py::len(y) == 0) return py::float_(nan());
  // Weights that sum to zero leave a weighted mean with nothing to divide by.
  if (!w.is_none() && tk::to_float(w.attr("sum")()) == 0.0) return py::float_(nan());
  std::string name = k.name;
  long classes = 0;
  if (name == "AUC" || name == "LogLoss") classes = py::len(np.attr("unique")(y));
  // AUC ranks positives against negatives, so it needs both classes in y.
  if (name == "AUC" && classes < 2) return py::float_(nan());
  py::dict kw;
  kw["sample_weight"] = w;
  // log_loss takes its labels from y and refuses a single one, so both are named here. With y =
  // [1, 1] and predictions 0.9 and 0.8 the result is (0.105 + 0.223) / 2, about 0.164.
  if (name == "LogLoss" && classes < 2) {
    py::list labels;
    labels.append(0);
    labels.append(1);
    kw["labels"] = labels;
  }
  return py::float_(tk::to_float(tk::lookup(k.func)(y, pred, **kw)));
}

py::object predictor(const Metric& k, py::object model) {
  // Copied out of k because the function built below outlives the reference; it also keeps the
  // model alive.
  bool proba = k.proba;
  const std::string name = k.name;
  // Makes model_predict check the output against the classifier's classes. The regression metrics
  // only ask for finite numbers, and the probability metrics do not use this flag.
  const bool labels = name == "ACC" || name == "F1";
  py::object f = tk::function(
      "predict_func", {tk::arg("X")},
      [model, proba, labels](tk::Call& c) -> py::object {
        // checked like the wrappers' outputs: a misshapen one would score a plausible wrong figure
        if (proba) return tarsic::utils::positive_probability(model, c["X"]).attr("copy")();
        // a fresh array: callers write into it by row position
        return tk::import("numpy")
            .attr("asarray")(tarsic::utils::model_predict(model, c["X"], labels))
            .attr("flatten")();
      },
      proba ? "Column 1 of the model's predict_proba, as a new 1-D array."
            : "The model's predict, as a new 1-D array.");
  // scorers of one family share one prediction of a split
  f.attr("family") = proba ? "proba" : "label";
  return f;
}

}  // namespace

PYBIND11_MODULE(metric_utils, m) {
  m.doc() = "Metric signs, score functions and the predictions they score.";
  using tk::arg;
  py::object f = tk::function(
      "get_scorer_funcs", {arg("model"), arg("metric")},
      [](tk::Call& c) -> py::object {
        const Metric* k = find(c["metric"]);
        if (!k) {
          // Built from the table, so the accepted names follow kMetrics.
          std::vector<std::string> names;
          for (const Metric& known : kMetrics) names.push_back(known.name);
          // This call has to raise, because k is null here and is dereferenced just below.
          tk::check_option(c["metric"], "metric", names,
                           "Metric " + py::str(c["metric"]).cast<std::string>() + " is not supported.");
        }
        // The copy gives score_func its own row to keep after this call returns.
        const Metric metric = *k;
        py::object scorer = tk::function(
            "score_func", {arg("y"), arg("prediction"), arg("sample_weight", py::none())},
            [metric](tk::Call& sc) { return score(metric, sc); },
            "The metric of the truth and the prediction, weighted when sample weights are\n"
            "given; NaN where it is undefined on these rows.");
        // score_func gives the raw metric and the sign is left to the caller: for "LogLoss" the
        // tuple starts with -1 while the score itself stays positive.
        return py::make_tuple(py::int_(metric.sign), scorer, predictor(metric, c["model"]));
      },
      "The sign, the score function and the prediction function of a metric.\n\n"
      "Parameters\n----------\nmodel : model object\n"
      "metric : str\n    'ACC', 'AUC', 'F1', 'LogLoss', 'Brier' (classification) or 'MSE', 'MAE',\n"
      "    'R2' (regression).\n\n"
      "Returns\n-------\n(sign, score_func, predict_func)\n"
      "    sign is +1 when larger scores are better and -1 otherwise;\n"
      "    ``score_func(y, prediction, sample_weight=None)`` gives one float;\n"
      "    ``predict_func(X)`` gives a new 1-D array: the predictions, or the positive-class\n"
      "    probabilities for AUC, LogLoss and Brier.\n\n"
      "Raises\n------\nValueError\n    For a metric that is not supported.");
  tk::place(f, "tarsic.utils.metric_utils", "get_scorer_funcs");
  m.attr("get_scorer_funcs") = f;
}
