// Texts and lists every part compares with.
#include <tarsic_tk/toolkit.hpp>

namespace py = pybind11;

PYBIND11_MODULE(constants, m) {
  m.doc() = "Constants shared across tarsic.";
  // feature types
  m.attr("NUMERICAL") = "numerical";
  m.attr("CATEGORICAL") = "categorical";
  m.attr("MIXED") = "mixed";
  // task types
  m.attr("REGRESSION") = "Regression";
  m.attr("CLASSIFICATION") = "Classification";
  // metrics: the first of each list is its default
  m.attr("REGRESSION_METRICS") = py::list(py::make_tuple("MSE", "MAE", "R2"));
  m.attr("CLASSIFICATION_METRICS") = py::list(py::make_tuple("AUC", "ACC", "F1", "LogLoss", "Brier"));
  m.attr("REGRESSION_METRIC_DEFAULT") = "MSE";
  m.attr("CLASSIFICATION_METRIC_DEFAULT") = "AUC";
  // tracking tags
  m.attr("TARSIC_TEST_TAG") = "tarsic-testsuite";
  m.attr("TARSIC_MODEL_TAG") = "tarsic-model";
  m.attr("TARSIC_DATASET_TAG") = "tarsic-dataset-registry";
  m.attr("DATASET_REGISTRY_EXPERIMENT") = "default";
  // a registered dataset's run that stored test records read their rows from,
  // and one a later registration or deletion replaced (kept for those records)
  m.attr("TARSIC_KEPT_FOR_RECORDS_TAG") = "tarsic-kept-for-records";
  m.attr("TARSIC_SUPERSEDED_TAG") = "tarsic-superseded";
}
