// What every tuner shares: the scorer of each metric name, and the parallel-
// coordinates chart of a search's candidates.
#include <tarsic_tk/toolkit.hpp>

#include <string>

namespace py = pybind11;
namespace tk = tarsic::tk;

namespace {

using tk::arg;

// Every metric name of the constants' lists, scored the way scikit-learn's
// searches want: greater is better, a loss reported negated (its _sign -1).
py::dict metric_dict() {
  // Runs once, while the module loads, so a scikit-learn function missing from the installation
  // shows at import rather than in the middle of a tuning run.
  py::object make_scorer = tk::lookup("sklearn.metrics.make_scorer");
  py::module_ metrics = tk::import("sklearn.metrics");
  auto scorer = [&](const char* fn, bool greater_is_better, bool proba) {
    py::dict kw;
    // With false, make_scorer multiplies the metric by -1: an MSE of 4 becomes a score of -4, and
    // a search that looks for the highest score still prefers the smaller error.
    kw["greater_is_better"] = greater_is_better;
    // probability scorers call predict_proba on every supported version
    if (proba) kw["response_method"] = "predict_proba";
    return make_scorer(metrics.attr(fn), **kw);
  };
  py::dict d;
  d["MSE"] = scorer("mean_squared_error", false, false);
  d["MAE"] = scorer("mean_absolute_error", false, false);
  d["R2"] = scorer("r2_score", true, false);
  d["AUC"] = scorer("roc_auc_score", true, true);
  d["ACC"] = scorer("accuracy_score", true, false);
  // f1_score keeps its default binary averaging with 1 as the positive label, so a multiclass
  // target makes this scorer fail.
  d["F1"] = scorer("f1_score", true, false);
  d["LogLoss"] = scorer("log_loss", false, true);
  d["Brier"] = scorer("brier_score_loss", false, true);
  return d;
}

// These values are vectors on an axis, such as the layer sizes of a network, and have no single
// position on a numeric scale.
bool is_sequence_value(py::handle v) {
  return py::isinstance<py::list>(v) || py::isinstance<py::tuple>(v) ||
         py::isinstance(v, tk::lookup("numpy.ndarray"));
}

// One axis's values over the candidates: numbers stay numbers, anything else
// (None, texts, vectors) becomes its label text.
py::list axis_values(py::list values, bool categorical) {
  // The choice is made for the whole column, never per value, so an axis does not mix numbers and
  // texts: [0.1, None, 1] becomes three labels.
  py::object is_numeric = tk::lookup("vistrel.plot.utils.is_numeric");
  bool has_none = false;
  for (auto v : values) has_none = has_none || v.is_none();
  // The tests short-circuit, so is_numeric is asked only about columns that are neither declared
  // categorical nor contain None.
  bool numeric = !categorical && !has_none && py::bool_(is_numeric(values));
  bool vectors = false;
  for (auto v : values) vectors = vectors || is_sequence_value(v);
  // A numeric column is handed back as the same list, not a copy.
  if (numeric && !vectors) return values;
  py::list out;
  py::object text = tk::lookup("vistrel.plot.utils.text");
  // A vector is labelled by its repr, so [64, 32] appears on the axis as the text "[64, 32]".
  for (auto v : values) out.append(is_sequence_value(v) ? py::str(py::repr(v)) : text(v));
  return out;
}

py::object visualize_parallel_plot(tk::Call& call) {
  py::object result = call["search_result"];
  py::object categorical = call["categorical_params_dict"];
  // An empty dict lets the membership tests below work without a separate case for None.
  if (categorical.is_none()) categorical = py::dict();
  py::list metrics;
  // A text is itself iterable, so without this case "MSE" would become the three metrics M, S and
  // E.
  if (py::isinstance<py::str>(call["metric_list"]))
    metrics.append(call["metric_list"]);
  else
    for (auto m : call["metric_list"]) metrics.append(m);

  py::module_ pd = tk::import("pandas");
  py::module_ np = tk::import("numpy");
  // parameters in the key order of the candidates, fixed ones the caller added included
  py::list params = py::list(result["params"]);
  py::ssize_t n = py::len(params);
  // The dict serves as an ordered set. Candidates with the keys (a, b) and (a, c) give the axes a,
  // b, c.
  py::dict keys;  // parameter names in first-seen order
  for (auto c : params)
    for (auto kv : py::reinterpret_borrow<py::dict>(c)) keys[kv.first] = py::none();
  py::dict columns;  // axis name -> values, in axis order
  if (py::bool_(call["index"])) columns["index"] = np.attr("arange")(n).attr("tolist")();
  for (auto kv : keys) {
    py::list column;
    // A candidate without this parameter contributes None, which makes axis_values turn the whole
    // axis into labels.
    for (auto c : params) column.append(c.attr("get")(kv.first));
    columns[kv.first] = axis_values(column, categorical.contains(kv.first));
  }
  // Looked up through the module at call time, so entries a caller adds to or replaces in
  // METRIC_DICT are honoured.
  py::dict metric_dict_ = tk::import("tarsic.models.tune.utils").attr("METRIC_DICT");
  for (auto m : metrics) {
    py::object scores = np.attr("asarray")(result[py::str("mean_test_" + py::str(m).cast<std::string>())],
                                           "float64");
    // read like the table: a loss positive
    py::object sign = metric_dict_.contains(m) ? py::object(metric_dict_[m].attr("_sign")) : py::object(py::int_(1));
    // Multiplying by the scorer's sign undoes the negation: a stored -4 times -1 shows as 4. A
    // metric absent from METRIC_DICT gets the sign 1 and shows its score unchanged.
    columns[m] = (scores * sign).attr("tolist")();
  }

  py::list names;
  for (auto kv : columns) names.append(kv.first);
  py::dict kw;
  // Naming the columns explicitly fixes the axis order as index, parameters, metrics; the same
  // list goes to the chart as its names.
  kw["columns"] = names;
  py::object data = pd.attr("DataFrame")(columns, **kw);
  py::dict pkw;
  pkw["data"] = data;
  pkw["names"] = names;
  // Without metrics the colour argument is left out altogether, since there is no first metric to
  // read.
  if (py::len(metrics) > 0) pkw["color"] = columns[metrics[0]];
  py::object chart = tk::lookup("vistrel.parallelplot")(**pkw);
  if (!call.none("figsize")) chart.attr("set_figsize")(call["figsize"]);
  py::dict option = chart.attr("render")();

  // category axes list the given categories in their order, extra values last
  py::list axes = option["parallelAxis"];
  py::object text = tk::lookup("vistrel.plot.utils.text");
  for (auto axis : axes) {
    py::object name = axis["name"];
    if (!categorical.contains(name)) continue;
    py::list cats;
    // Membership is judged by label text, so categories with equal texts take one place. Given
    // cyclic and random, an axis holding random and other ends up as cyclic, random, other.
    py::set seen;
    for (auto c : categorical[name]) {
      py::object t = text(c);
      if (!seen.contains(t)) cats.append(t), seen.add(t);
    }
    if (axis.contains("data"))
      for (auto t : axis["data"])
        if (!seen.contains(t)) cats.append(t), seen.add(t);
    axis["type"] = "category";
    axis["data"] = cats;
  }
  // Guarantees a dict under style, so a caller can add entries without testing for a missing or
  // None value.
  if (!option.contains("style") || option["style"].is_none()) option["style"] = py::dict();
  return option;
}

}  // namespace

PYBIND11_MODULE(utils, m) {
  m.doc() = "The tuners' shared scorers and the parallel-coordinates chart of a search.";
  // The chart function finds this attribute by importing the module under its full package name,
  // so both names must stay as they are.
  m.attr("METRIC_DICT") = metric_dict();
  m.attr("visualize_parallel_plot") = tk::function(
      "visualize_parallel_plot",
      {arg("search_result"), arg("categorical_params_dict"), arg("metric_list"), arg("index", true),
       arg("figsize", py::none())},
      visualize_parallel_plot,
      "The parallel-coordinates chart of a search's candidates.\n\n"
      "Parameters\n----------\n"
      "search_result : mapping\n"
      "    A search's cv_results_: its 'params' (one mapping per candidate; every key becomes\n"
      "    an axis, in key order) and its 'mean_test_<metric>' scores.\n"
      "categorical_params_dict : dict\n"
      "    Parameter name to its list of categories; those axes list the categories in order.\n"
      "metric_list : list of str\n"
      "    The metrics, one axis each after the parameters, read like the result table\n"
      "    (score times the scorer's sign: a loss is positive); the first colours the lines.\n"
      "index : bool, default True\n    A first axis 'index' holding the candidate number.\n"
      "figsize : tuple, optional\n"
      "    (width, height) in hundreds of pixels; the width may be a text such as '100%'.\n\n"
      "Returns\n-------\n"
      "dict: the chart option, with 'chart_id', 'parallelAxis' (one mapping per axis, each\n"
      "with 'name', 'min' and 'max') and 'style'; the caller may change it.");
  tk::place(m.attr("visualize_parallel_plot"), "tarsic.models.tune.utils", "visualize_parallel_plot");
}
