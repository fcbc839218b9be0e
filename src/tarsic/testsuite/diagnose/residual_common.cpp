/*
 * Turns a dataset, a split name and a model into what a residual diagnosis works with: the split's
 * three values, a callable giving the prediction to subtract from the target, and the packed
 * result. The task type picks the callable; an empty object marks a task with no choice, and
 * residual_prediction raises on it before calling.
 */
#include "residual_common.hpp"

#include "tarsic/utils/model_output.hpp"

namespace tarsic::testsuite::residual {

py::tuple split_of(py::handle dataset, py::handle name) {
  py::tuple xyw = py::reinterpret_borrow<py::object>(dataset).attr("get_X_y_data")(py::arg("dataset") = name);
  if (py::len(xyw) != 3) h::value_error("get_X_y_data must give exactly three values (X, y, sample_weight).");
  return xyw;
}

py::object residual_predictor(py::handle dataset, py::handle model) {
  py::object task = py::reinterpret_borrow<py::object>(dataset).attr("task_type");
  py::object m = py::reinterpret_borrow<py::object>(model);
  if (task.equal(h::constant("REGRESSION")))
    return tarsic::utils::checked_method(m, "predict", tarsic::utils::Output::Predictions);
  // The lambda captures m by value, so the returned callable holds its own reference to the model
  // and stays usable after this function returns.
  if (task.equal(h::constant("CLASSIFICATION")))
    return tk::function("residual_prediction", {tk::arg("X")}, [m](tk::Call& c) -> py::object {
      return tarsic::utils::positive_probability(m, c["X"]);
    }, "P(class 1) of the model.");
  return py::object();
}

py::object residual_prediction(py::handle dataset, py::handle model, py::handle X) {
  py::object f = residual_predictor(dataset, model);
  if (!f) no_prediction();
  return f(X);
}

py::object result(py::handle self, py::handle inputs, py::handle value, py::handle table,
                  py::handle options) {
  py::object me = py::reinterpret_borrow<py::object>(self);
  py::dict kw;
  kw["key"] = me.attr("key");
  kw["data"] = me.attr("dataset").attr("name");
  kw["model"] = py::str(tarsic::utils::model_name(me.attr("model")));  // a plain estimator by its class
  kw["inputs"] = inputs;
  kw["value"] = value;
  // With an empty handle the constructor is called without the table keyword at all, rather than
  // with None.
  if (table) kw["table"] = table;
  kw["options"] = options;
  return tk::lookup("tarsic.utils.results.ValidationResult")(**kw);
}

}  // namespace tarsic::testsuite::residual
