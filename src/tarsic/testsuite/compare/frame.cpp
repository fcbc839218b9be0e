/*
 * Supplies the steps that the comparison tests share, from checking the model list to packing the
 * ValidationResult. A plain comparison goes from models_of through one single-model test per model
 * to joined and result. A segment comparison first gets bins from first_model_bins or
 * feature_bins, then gather fills a Segments model by model, and segment_finish draws the chart
 * and builds the result. The order of Models.names ties it together: the tables and column keys
 * must follow it. The ticks and counts of Segments stay null until gather has run once, so
 * charting has to come after it.
 */
#include "frame.hpp"

#include "tarsic/utils/model_output.hpp"

namespace tarsic::testsuite::compare {

// The outer loop runs over `order`, so that list alone fixes the positions. A declared parameter
// left out of `order` is dropped, and a name in `order` that was not declared adds nothing;
// neither raises an error, so keep the list in step with the request.
std::vector<tk::Param> params_in_order(const char* request, std::initializer_list<const char*> order) {
  std::vector<tk::Param> declared = h::run_params(request), out;
  for (const char* name : order)
    for (const tk::Param& p : declared)
      if (p.name == name) out.push_back(p);
  return out;
}

Models models_of(py::handle self) {
  Models out;
  py::object given = py::reinterpret_borrow<py::object>(self).attr("model");
  // Tested before the loop, because iterating None would raise Python's own TypeError instead of
  // this message.
  if (given.is_none()) h::value_error("A comparison needs at least one model; got None.");
  for (auto m : given) {
    py::object model = py::reinterpret_borrow<py::object>(m);
    // a plain estimator has no name: its class names it, as in the output checks
    py::object name = py::str(tarsic::utils::model_name(model));
    // Names are compared as text, after the str conversion above, because they become the dict
    // keys and column keys of the result.
    if (out.names.contains(name))
      h::value_error("Model name " + h::text(py::repr(name)) +
                     " is used by more than one model of the comparison; give every model its own name, "
                     "when built (KvXGBClassifier(name=\"XGB\", ...)) or later (model.name = \"XGB\"): "
                     "a name given to the model zoo does not rename the model.");
    out.models.push_back(model);
    out.names.append(name);
  }
  // Emptiness is judged after the loop, so an iterable without a length works too. Later code
  // relies on this check when it calls ms.models.front().
  if (out.models.empty()) h::value_error("A comparison needs at least one model; the model list is empty.");
  return out;
}

py::object single(py::handle self, const char* cls, py::handle model) {
  return tk::lookup(cls)(py::arg("dataset") = py::reinterpret_borrow<py::object>(self).attr("dataset"),
                         py::arg("model") = model);
}

// The concat pairs names and tables by position and aligns rows by index label; a label that one
// table lacks is filled with NaN there.
py::object joined(const py::list& names, const py::list& tables) {
  return h::pd().attr("concat")(tables, py::arg("axis") = 1, py::arg("keys") = names);
}

py::object result(py::handle self, const tk::Call& call, const Models& ms, py::object value,
                  py::object table, py::object options) {
  py::object me = py::reinterpret_borrow<py::object>(self);
  return tk::lookup("tarsic.utils.results.ValidationResult")(
      me.attr("key"), py::arg("data") = me.attr("dataset").attr("name"), py::arg("model") = ms.names,
      py::arg("inputs") = call.inputs(), py::arg("value") = value, py::arg("table") = table,
      py::arg("options") = options);
}

tk::Class compare_class(py::module_ m, const char* cls, const char* key, const char* title, const char* doc,
                        bool slicing) {
  return h::test_class(m, cls, key, title, doc,
                       slicing ? tk::lookup("tarsic.testsuite.utils.segment_base.SlicingTestBase") : py::object());
}

// The drop returns a new frame, so the caller's table keeps its columns. Renumbering from 0
// matters for joined, which would otherwise match rows by their old labels; drop=true keeps the
// old index from coming back as a column.
py::object without_flags(py::object table) {
  for (const char* col : {"Weak", "Threshold"})
    if (table.attr("columns").contains(col))
      table = table.attr("drop")(py::arg("columns") = col).attr("reset_index")(py::arg("drop") = true);
  return table;
}

std::size_t feature_position(py::handle self, py::handle feature) {
  return static_cast<std::size_t>(tk::feature_position(h::feature_names(self), feature, "features"));
}

// Each record adds one entry to all four lists, so score, label, tick and count at one position
// describe the same segment. `metric` must be the resolved name, since it is the key looked up in
// each record.
void gather(Segments& s, py::handle name, py::object records, py::object table, py::handle metric) {
  py::list recs(records);
  py::list sc, lb, tk_, ct;
  for (auto r : recs) {
    sc.append(r[metric]);
    lb.append(name);
    tk_.append(r["Segment"]);
    ct.append(r["Size"]);
  }
  s.values[name] = records;
  s.scores[name] = h::np().attr("asarray")(sc, py::arg("dtype") = "float64");
  s.labels[name] = h::np().attr("asarray")(lb, py::arg("dtype") = "object");
  s.tables.append(without_flags(table));
  s.ticks = tk_;  // the last model's: every model has the same segments
  s.counts = ct;
}

py::object segment_chart(py::handle self, const Segments& s, std::size_t at, py::handle feature,
                         py::handle threshold, py::handle metric, py::handle name) {
  py::object me = py::reinterpret_borrow<py::object>(self);
  // `at` and `feature` must mean the same feature: the type is read by position, the labels and
  // the axis name by `feature`.
  py::object type = h::feature_types(self)[at];
  const bool categorical = type.equal(h::constant("CATEGORICAL"));
  if (!categorical && !type.equal(h::constant("NUMERICAL")))
    h::value_error("Feature " + h::text(py::repr(feature)) + " has the type " + h::text(py::repr(type)) +
                   ", neither numerical nor categorical; no chart can be drawn.");
  py::object ticks = s.ticks;
  if (categorical) {
    py::list as_text;
    for (auto t : s.ticks) as_text.append(py::str(t));
    ticks = tk::level_labels(me.attr("dataset"), feature, s.ticks, as_text);
  }
  // The builder is looked up on the test object by name, so its class has to provide both methods
  // with these keywords.
  const char* builder = categorical ? "_visualize_1D_categorical_multi" : "_visualize_1D_numerical_multi";
  return me.attr(builder)(py::arg("scores") = s.scores, py::arg("ticks") = ticks, py::arg("counts") = s.counts,
                          py::arg("labels") = s.labels, py::arg("threshold") = threshold,
                          py::arg("feature_name") = feature, py::arg("name") = name, py::arg("metric") = metric);
}

py::object segment_finish(py::handle self, const tk::Call& call, const Models& ms, const Segments& s,
                          std::size_t at, py::handle metric) {
  py::object me = py::reinterpret_borrow<py::object>(self);
  py::object chart = segment_chart(self, s, at, call["features"], call["threshold"], metric, me.attr("name"));
  return result(self, call, ms, s.values, joined(ms.names, s.tables), chart);
}

// Models run one after another in list order, which keeps s.tables in step with ms.names for
// joined. An error in one model ends the comparison without a partial result.
py::object segment_compare(py::handle self, const tk::Call& call, const Models& ms, std::size_t at,
                           py::handle metric, const std::function<py::object(py::handle)>& run_one) {
  Segments s;
  for (std::size_t i = 0; i < ms.models.size(); ++i) {
    py::object r = run_one(ms.models[i]);
    gather(s, ms.names[i], r.attr("value"), r.attr("table"), metric);
  }
  return segment_finish(self, call, ms, s, at, metric);
}

py::object feature_bins(py::handle probe, py::handle X, std::size_t at, py::handle residuals, py::handle w,
                        const tk::Call& call) {
  py::list names, types;
  names.append(h::feature_names(probe)[at]);
  types.append(h::feature_types(probe)[at]);
  // a view of the one column (basic slicing: no copy of the rows)
  const auto first = static_cast<py::ssize_t>(at);
  // A slice keeps the array two-dimensional: for position 2 it takes columns 2:3, shape (n, 1),
  // matching the one-entry name and type lists. A plain integer index would give shape (n,).
  py::object part = py::reinterpret_borrow<py::object>(X)[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                                                          py::slice(first, first + 1, 1))];
  return tk::lookup("tarsic.testsuite.utils.slicing_utils.get_slicing_bins")(
      py::arg("X") = part, py::arg("residuals") = residuals, py::arg("sample_weight") = w,
      py::arg("feature_names") = names, py::arg("feature_types") = types, py::arg("method") = call["method"],
      py::arg("bins") = call["bins"], py::arg("n_estimators") = call["n_estimators"])[py::int_(0)];
}

// Needs a list that models_of has checked, as front() on an empty vector is undefined behaviour.
SharedBins first_model_bins(py::handle self, const tk::Call& call, const Models& ms, const char* cls,
                            py::handle split_name) {
  py::object probe = single(self, cls, ms.models.front());
  h::MetricChoice metric = h::choose_metric(probe, call["metric"]);
  h::Split s = h::split(probe, split_name);
  py::array_t<double> pred = h::doubles(metric.predict_func(s.X));
  // For a classifier, a row with target 1 and predicted probability 0.3 has residual 0.7; a row
  // with target 0 and the same prediction has -0.3.
  py::object residuals = s.yf - h::residual_prediction(probe, metric, s.X, pred);
  return {h::bins_of(probe, s.X, residuals, s.w, call), metric.name};
}

}  // namespace tarsic::testsuite::compare
