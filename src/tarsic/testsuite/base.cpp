// The base of every test class: it keeps the dataset and the model (or the
// list of models of a comparison) and offers the task's default metrics.
#include <tarsic_tk/toolkit.hpp>

#include "tarsic/utils/model_output.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;

namespace {

py::object constant(const char* name) { return tk::import("tarsic.utils.constants").attr(name); }

// The model's task type; a model that states none is taken by its
// scikit-learn estimator type (the wrappers and built-in models carry only
// that); None otherwise.
py::object task_type(py::handle model) {
  if (model.is_none()) return py::none();
  if (py::hasattr(model, "task_type")) return model.attr("task_type");
  if (py::bool_(tk::lookup("sklearn.base.is_classifier")(model))) return constant("CLASSIFICATION");
  if (py::bool_(tk::lookup("sklearn.base.is_regressor")(model))) return constant("REGRESSION");
  return py::none();
}

}  // namespace

PYBIND11_MODULE(base, m) {
  m.doc() = "The base class of the test classes.";
  py::module_ constants = tk::import("tarsic.utils.constants");
  m.attr("REGRESSION") = constants.attr("REGRESSION");
  m.attr("CLASSIFICATION") = constants.attr("CLASSIFICATION");

  using tk::arg;
  tk::Class c(m, "TestBase");
  c.doc(
      "Base of every test class.\n\n"
      "Keeps the dataset and the model it is built with, unchanged, as `dataset` and\n"
      "`model` (a list of models for comparisons); subclasses set `key` and `name`.\n\n"
      "Parameters\n----------\n"
      "dataset : StudioDataSet\n    The dataset the test runs on.\n"
      "model : ModelBase or list of ModelBase\n    The model, or the models to compare.");
  // aliases of the shared constants, read on the instance by the tests
  c.attr("REGRESSION_METRIC_DEFAULT", constants.attr("REGRESSION_METRIC_DEFAULT"));
  c.attr("CLASSIFICATION_METRIC_DEFAULT", constants.attr("CLASSIFICATION_METRIC_DEFAULT"));

  c.def("__init__", {arg("dataset"), arg("model")}, [](tk::Call& call) {
    py::object self = call.self();
    py::setattr(self, "dataset", call["dataset"]);
    py::setattr(self, "model", call["model"]);
    return py::object(py::none());
  });

  c.def("_default_metric", {arg("metric", py::none())},
        [](tk::Call& call) -> py::object {
          py::object metric = call["metric"];
          if (!metric.is_none()) return metric;
          py::object self = call.self();
          py::object task = task_type(self.attr("model"));
          if (task.is_none()) return py::object(py::none());
          if (task.equal(constant("REGRESSION"))) return self.attr("REGRESSION_METRIC_DEFAULT");
          if (task.equal(constant("CLASSIFICATION"))) return self.attr("CLASSIFICATION_METRIC_DEFAULT");
          return py::object(py::none());
        },
        "The metric to use: `metric` itself, or the default of the model's task when it\n"
        "is None (None for a model of another task).");

  c.def("_residual_prediction", {arg("X")},
        [](tk::Call& call) -> py::object {
          py::object model = call.self().attr("model");
          py::object X = call["X"];
          if (task_type(model).equal(constant("CLASSIFICATION")))
            return tarsic::utils::positive_probability(model, X);
          return tarsic::utils::model_predict(model, X, false);
        },
        "The model's output that residuals are taken of: the prediction of a regressor,\n"
        "the probability of class 1 of a classifier.");

  c.finish();
}
