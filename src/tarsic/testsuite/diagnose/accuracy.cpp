// The accuracy table: every metric of a list on the train and the test split,
// with their gap.
#include "held.hpp"

#include <cmath>
#include <string>

namespace h = tarsic::testsuite::held;
namespace py = pybind11;
namespace tk = tarsic::tk;

namespace {

const char* kRunDoc =
    "The accuracy table: metrics on two splits and their gap.\n\n"
    "Each split is predicted once on its whole feature matrix (so pre-scored models\n"
    "work) and every metric is scored with the split's sample weights.\n\n"
    "Parameters\n----------\n"
    "train_dataset : str, default 'train'\n    The first split (\"train\" in the results).\n"
    "test_dataset : str, default 'test'\n    The second split (\"test\" in the results).\n"
    "metric : str or tuple or list of str, default None\n"
    "    The metrics; None gives the task's list: 'MSE', 'MAE', 'R2' (regression) or\n"
    "    'AUC', 'ACC', 'F1', 'LogLoss', 'Brier' (classification).\n\n"
    "Returns\n-------\nValidationResult with key 'diagnose_accuracy_table'\n"
    "    value : dict\n        {metric: {\"train\": score, \"test\": score, \"gap\": test - train}}.\n"
    "    table : DataFrame\n        Index \"train\", \"test\", \"gap\"; one column per metric.\n"
    "    options : dict\n        {metric: bar chart of the train and the test score}.";

// Turns the metric argument into a list, keeping the order given, which becomes the column order
// of the table. None draws on the constants of the model's task, and one string becomes a list of
// one. An empty tuple or list raises, and so does another type. Duplicates stay in: ("MSE", "MSE")
// is scored twice, but the results are keyed by metric name and end up with one column.
py::list metric_list(py::handle self, py::handle metric) {
  py::list out;
  if (metric.is_none()) {
    bool cls = h::is_classification(py::reinterpret_borrow<py::object>(self).attr("model"));
    for (auto m : h::constant(cls ? "CLASSIFICATION_METRICS" : "REGRESSION_METRICS")) out.append(m);
  } else if (py::isinstance<py::str>(metric)) {
    out.append(metric);
  } else if (py::isinstance<py::tuple>(metric) || py::isinstance<py::list>(metric)) {
    for (auto m : metric) out.append(m);
    if (out.empty()) h::value_error("Argument 'metric' must name at least one metric.");
  } else {
    tk::raise_type("metric", "str or tuple", metric);
  }
  return out;
}

// Resolves the metrics, reads both splits, then scores each metric on each split while filling the
// value, the table columns and the charts side by side. Predictions are shared between metrics
// through a cache per split.
py::object run(tk::Call& call) {
  py::object self = call.self();
  py::list metrics = metric_list(self, call["metric"]);
  // The whole list is resolved before a split is read, so a metric that choose_metric rejects
  // stops the call before any prediction is made.
  std::vector<h::MetricChoice> chosen;
  for (auto m : metrics) chosen.push_back(h::choose_metric(self, m));
  // Position 0 is train and 1 is test; cache and s below follow the same order.
  h::Split splits[2] = {h::split(self, call["train_dataset"]), h::split(self, call["test_dataset"])};

  // one prediction per split and prediction family
  py::dict cache[2];
  py::dict value;
  py::dict columns, options;
  for (const h::MetricChoice& m : chosen) {
    double s[2];
    for (int k = 0; k < 2; ++k) {
      // Metrics fall into two families, by whether they score probabilities or labels. Five
      // metrics on two splits would take ten predictions; with the cache there are at most four.
      const char* family = m.proba ? "proba" : "label";
      // The first metric of a family does the predicting and the others reuse its array. This
      // relies on metrics with the same proba flag having interchangeable predict_func results.
      if (!cache[k].contains(family)) cache[k][family] = h::doubles(m.predict_func(splits[k].X));
      py::array_t<double> pred = py::reinterpret_borrow<py::array_t<double>>(cache[k][family]);
      // A score can be infinite although its inputs are finite: an error of 1e200 squares to
      // 1e400, past the largest double. The isinf test below comes first, so the two full array
      // scans run only for such a score. If the predictions or targets are themselves not finite,
      // no warning is given.
      s[k] = h::whole_score(m, splits[k], pred);
      // finite errors whose mean square lies past the float range
      if (std::isinf(s[k]) && py::bool_(h::np().attr("isfinite")(pred).attr("all")()) &&
          py::bool_(h::np().attr("isfinite")(splits[k].yf).attr("all")()))
        tk::lookup("warnings.warn")(py::str(m.name).cast<std::string>() + " on '" + splits[k].name + "'" +
                                        " overflows: the mean of the squared errors exceeds the largest float "
                                        "(about 1.8e308). Scale the target down to read it.",
                                    tk::lookup("builtins.UserWarning"), 2);
    }
    py::dict v;
    v["train"] = s[0];
    v["test"] = s[1];
    // Plain difference whose meaning depends on the metric. An AUC of 0.90 on train and 0.85 on
    // test gives -0.05, a loss, while an MSE going from 1.0 to 1.2 gives 0.2, also a loss.
    v["gap"] = s[1] - s[0];
    value[m.name] = v;
    // The three entries have no labels here, so their order must match the index built after the
    // loop: train, test, gap.
    py::list col;
    col.append(s[0]);
    col.append(s[1]);
    col.append(s[1] - s[0]);
    columns[m.name] = col;
    py::list x, y;
    x.append("train");
    x.append("test");
    y.append(s[0]);
    y.append(s[1]);
    // Only the two scores are drawn; the gap is left to the value and the table.
    py::object bar = h::mc().attr("barplot")(py::arg("x") = x, py::arg("y") = y, py::arg("orient") = "vertical");
    bar.attr("set_yaxis")(py::arg("axis_name") = m.name);
    bar.attr("set_title")(py::str(m.name));
    bar.attr("set_tooltip")(py::arg("precision") = 4);
    options[m.name] = bar.attr("render")();
  }
  py::list index;
  for (const char* r : {"train", "test", "gap"}) index.append(r);
  // pandas requires each column to be as long as the index, so a new row needs an entry in both
  // col and index.
  py::object table = h::pd().attr("DataFrame")(columns, py::arg("index") = index);
  return h::result(self, call, value, table, options);
}

}  // namespace

PYBIND11_MODULE(accuracy, m) {
  m.doc() = "The accuracy table.";
  tk::Class c = h::test_class(m, "AccuracyTable", "diagnose_accuracy_table", "Accuracy Table",
                              "AccuracyTable: metrics of the model on two splits and their gap.");
  // The same key as in test_class selects the run parameters.
  c.def("run", h::run_params("diagnose_accuracy_table"), run, kRunDoc);
  c.finish();
}
