// Accuracy comparison: every model's accuracy table, the train and test
// scores of each metric side by side; the leaderboards read its value.
#include "frame.hpp"

namespace c = tarsic::testsuite::compare;
namespace h = tarsic::testsuite::held;
namespace py = pybind11;
namespace tk = tarsic::tk;

namespace {

const char* kRunDoc =
    "Compares the accuracy of several models on two splits.\n\n"
    "Parameters\n----------\n"
    "train_dataset : str, default 'train'\n    The first split (\"train\" in the results).\n"
    "test_dataset : str, default 'test'\n    The second split (\"test\" in the results).\n"
    "metric : str or tuple or list of str, default None\n"
    "    The metrics; None gives the task's list: 'MSE', 'MAE', 'R2' (regression) or\n"
    "    'AUC', 'ACC', 'F1', 'LogLoss', 'Brier' (classification).\n\n"
    "Returns\n-------\nValidationResult with key 'compare_accuracy_table'\n"
    "    data : the dataset's name; model : the list of model names.\n"
    "    value : dict\n        {model name: {metric: {\"train\": score, \"test\": score}}}, metrics in order.\n"
    "    table : DataFrame\n        Index the model names; columns (metric, \"train\"/\"test\").\n"
    "    options : dict\n"
    "        {metric: grouped bars, the models on x, one \"train\" and one \"test\" series}.";

// Runs the single-model accuracy test once per model and collects the scores as
// value[name][metric][split]. The charts and the table are then both read from that dict, so they
// cannot disagree with the returned value.
py::object run(tk::Call& call) {
  py::object self = call.self();
  c::Models ms = c::models_of(self);
  py::dict value;
  py::list metrics;
  for (std::size_t i = 0; i < ms.models.size(); ++i) {
    py::object r = c::single(self, "tarsic.testsuite.diagnose.accuracy.AccuracyTable", ms.models[i])
                       .attr("run")(py::arg("train_dataset") = call["train_dataset"],
                                    py::arg("test_dataset") = call["test_dataset"], py::arg("metric") = call["metric"]);
    py::dict per_metric;
    for (auto kv : py::dict(r.attr("value"))) {
      py::dict both;
      both["train"] = kv.second["train"];
      both["test"] = kv.second["test"];
      per_metric[kv.first] = both;
      // The first model fixes the metrics and their order for the charts and the table. Later
      // lookups index every model by this list, so a model that lacks one of them raises KeyError,
      // and a metric found only in a later model stays in value alone.
      if (i == 0) metrics.append(kv.first);
    }
    value[ms.names[i]] = per_metric;
  }

  py::list columns, rows;
  // Metric is the outer loop and split the inner one: MSE and MAE give (MSE, train), (MSE, test),
  // (MAE, train), (MAE, test). The row loop below must keep the same nesting, because scores are
  // matched to columns by position.
  for (auto m : metrics)
    for (const char* split : {"train", "test"}) columns.append(py::make_tuple(m, split));
  py::dict options;
  for (auto m : metrics) {
    py::list x, y, label;
    // The three lists run in parallel, one entry per bar. Models A and B give x = A, B, A, B with
    // label = train, train, test, test, so the split becomes the series.
    for (const char* split : {"train", "test"})
      for (auto n : ms.names) {
        x.append(n);
        y.append(value[n][m][split]);
        label.append(split);
      }
    py::object bar = h::mc().attr("barplot")(py::arg("x") = x, py::arg("y") = y, py::arg("label") = label,
                                             py::arg("orient") = "vertical");
    bar.attr("set_yaxis")(py::arg("axis_name") = m);
    bar.attr("set_title")(py::str(m));
    bar.attr("set_tooltip")(py::arg("precision") = 4);
    bar.attr("set_legend")();
    options[m] = bar.attr("render")();
  }
  for (auto n : ms.names) {
    py::list row;
    for (auto m : metrics)
      for (const char* split : {"train", "test"}) row.append(value[n][m][split]);
    rows.append(row);
  }
  // The object dtype keeps the model names as plain Python objects in the index, whatever type
  // pandas would infer.
  py::object table = h::pd().attr("DataFrame")(
      rows, py::arg("index") = h::pd().attr("Index")(ms.names, py::arg("dtype") = "object"),
      py::arg("columns") = h::pd().attr("MultiIndex").attr("from_tuples")(columns));
  return c::result(self, call, ms, value, table, options);
}

}  // namespace

PYBIND11_MODULE(accuracy, m) {
  m.doc() = "Accuracy comparison.";
  tk::Class cls = c::compare_class(m, "CompareAccuracyTable", "compare_accuracy_table", "Accuracy Comparison",
                                   "CompareAccuracyTable: several models' metrics on two splits.", false);
  // The parameter list has to supply train_dataset, test_dataset and metric, the names run reads
  // from the call.
  cls.def("run", h::run_params("compare_accuracy_table"), run, kRunDoc);
  cls.finish();
}
