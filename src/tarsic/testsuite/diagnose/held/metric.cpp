/*
 * Settles which metric a run uses and scores predictions with it. choose_metric comes first: its
 * MetricChoice carries the predict function that makes the predictions and the kernel metric that
 * whole_score passes to the core. residual_prediction decides from the same record whether those
 * predictions can also serve as residual predictions.
 */
#include "metric.hpp"

#include <tarsic_tk/toolkit.hpp>

namespace tarsic::testsuite::held {

MetricChoice choose_metric(py::handle self, py::handle metric) {
  py::object me = py::reinterpret_borrow<py::object>(self);
  MetricChoice out;
  out.name = me.attr("_default_metric")(metric);
  py::tuple funcs = tk::lookup("tarsic.utils.metric_utils.get_scorer_funcs")(me.attr("model"), out.name);
  out.sign = funcs[0].cast<int>();
  out.predict_func = funcs[2];
  out.kind = core::metric_of(text(out.name));
  // a metric of the other task would fail in the model, or score nonsense
  py::object model = me.attr("model");
  // A model that is neither a classifier nor a regressor skips the list check and keeps whatever
  // metric the lookups above accepted.
  const bool cls = is_classification(model);
  if (cls || py::bool_(tk::lookup("sklearn.base.is_regressor")(model))) {
    py::list known(constant(cls ? "CLASSIFICATION_METRICS" : "REGRESSION_METRICS"));
    if (!known.contains(out.name))
      value_error("Metric " + text(out.name) + " is not a " + (cls ? "classification" : "regression") +
                  " metric; use one of " + text(py::str(", ").attr("join")(known)) + ".");
  }
  // A predict function without a `family` attribute counts as not giving probabilities, so
  // residual_prediction then asks the test for a classifier's.
  out.proba = py::hasattr(out.predict_func, "family") && text(out.predict_func.attr("family")) == "proba";
  return out;
}

// The residual prediction (P(class 1) of a classifier) of rows whose metric

py::array_t<double> residual_prediction(py::handle self, const MetricChoice& m, py::handle X,
                                        py::handle pred) {
  py::object me = py::reinterpret_borrow<py::object>(self);
  if (m.proba || !is_classification(me.attr("model"))) return doubles(pred);
  return doubles(me.attr("_residual_prediction")(X));
}

double whole_score(const MetricChoice& m, const Split& s, const py::array_t<double>& pred) {
  // The null index with length 0 selects all rows.
  core::Scored sc{s.yf.data(), pred.data(), weights_of(s), static_cast<std::size_t>(s.n)};
  return core::score(m.kind, sc, nullptr, 0);
}

}  // namespace tarsic::testsuite::held
