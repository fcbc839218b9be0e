/*
 * Turns a call on a tuning class into a cross-validated hyper-parameter search and packs the
 * outcome into one result object. Control runs through run_front: it settles the metrics, fetches
 * the data split, builds the search class named in the SearchSpec, fits it and hands the results
 * to assemble. The dataset and model come from attributes that the constructor bound by
 * def_front_init stores, so a front class needs both pieces. Layout and SearchSpec carry what
 * differs between fronts, and def_sklearn_front binds a whole class from them. A second pair of
 * helpers serves search classes derived from scikit-learn's base: one declares the common
 * constructor parameters, the other forwards them.
 */
#include "front.hpp"

namespace tarsic::tune {

// None becomes a one-element list with the default for the dataset's task, and a collection is
// returned as the caller gave it. The order is kept, and the first metric later decides how the
// table is sorted.
py::object metric_list(py::handle dataset, py::object metric) {
  py::module_ constants = tk::import("tarsic.utils.constants");
  if (metric.is_none()) {
    py::object task = dataset.attr("task_type");
    py::list out;
    if (task.equal(constants.attr("REGRESSION")))
      out.append(constants.attr("REGRESSION_METRIC_DEFAULT"));
    else if (task.equal(constants.attr("CLASSIFICATION")))
      out.append(constants.attr("CLASSIFICATION_METRIC_DEFAULT"));
    else
      return py::none();  // nothing to iterate: the scorers step raises
    return out;
  }
  // A string is itself iterable, so without the wrapping a name such as 'abc' would be taken as
  // three metrics.
  if (py::isinstance<py::str>(metric)) {
    py::list out;
    out.append(metric);
    return out;
  }
  return metric;
}

// Refuses a metric that belongs only to the other kind of task, before any data is fetched or
// model fitted. An unknown task has no lists to compare with and is passed over.
void check_task_metrics(py::handle dataset, py::handle metrics) {
  if (metrics.is_none()) return;
  py::module_ constants = tk::import("tarsic.utils.constants");
  py::object task = dataset.attr("task_type");
  py::object own, other;
  if (task.equal(constants.attr("REGRESSION")))
    own = constants.attr("REGRESSION_METRICS"), other = constants.attr("CLASSIFICATION_METRICS");
  else if (task.equal(constants.attr("CLASSIFICATION")))
    own = constants.attr("CLASSIFICATION_METRICS"), other = constants.attr("REGRESSION_METRICS");
  else
    return;
  // A name found in both lists is accepted. One found in neither also passes here and is left to
  // the table lookup in scorers().
  for (auto name : metrics)
    if (py::bool_(other.attr("__contains__")(name)) && !py::bool_(own.attr("__contains__")(name)))
      tk::raise(PyExc_ValueError, "Argument 'metric': " + py::repr(name).cast<std::string>() + " is not a metric of " +
                                      py::str(task).cast<std::string>() + "; use one of " +
                                      py::repr(py::list(own)).cast<std::string>() + ".");
}

// Builds the scoring mapping in the order of the metrics, which matters to a search that treats
// the first key as its objective.
py::dict scorers(py::handle metrics) {
  py::object table = tk::import("tarsic.models.tune.utils").attr("METRIC_DICT");
  py::dict scoring;
  // Reached when no metric was given and the task is neither regression nor classification. The
  // message is the one Python gives for looping over None.
  if (metrics.is_none()) tk::raise(PyExc_TypeError, "'NoneType' object is not iterable");
  for (auto name : metrics) scoring[name] = table[name];
  return scoring;
}

// The split is passed by keyword, and the result must unpack to at least three items, taken in the
// order X, y, weights.
Data data_of(py::handle dataset, py::handle split) {
  py::dict kw;
  kw["dataset"] = split;
  py::object xyw = dataset.attr("get_X_y_data")(**kw);
  py::tuple t = py::tuple(xyw);
  return {t[0], t[1], t[2]};
}

void fit(py::handle search, const Data& d) {
  py::dict kw;
  kw["X"] = d.X;
  // The target is flattened to one dimension, since a single-column table would otherwise reach
  // the estimators as a matrix.
  kw["y"] = tk::import("numpy").attr("asarray")(d.y).attr("ravel")();
  // Passed on even when the dataset's weights are None.
  kw["sample_weight"] = d.w;
  search.attr("fit")(**kw);
}

// One number is enough to make a list non-categorical, so ['a', 1] gives false. Python's bool is a
// kind of int, so [True, False] gives false too. An empty list or tuple gives true, and anything
// that is not a list or tuple, such as an array or a distribution, gives false.
bool is_categorical(py::handle values) {
  if (!PyList_Check(values.ptr()) && !PyTuple_Check(values.ptr())) return false;
  for (auto v : values)
    if (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) return false;
  return true;
}

py::dict categorical_params(py::handle space) {
  py::dict out;
  // The cast to dict is unchecked, so the space must really be a dictionary.
  for (auto kv : py::reinterpret_borrow<py::dict>(space))
    if (is_categorical(kv.second)) out[kv.first] = kv.second;  // the caller's collection itself
  return out;
}

bool vector_value(py::handle v) {
  return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()) ||
         py::isinstance(v, tk::lookup("numpy.ndarray"));
}

// Builds the table in one of two layouts, restores the sign of the metrics, sorts, draws the
// charts and wraps it all. The sign change and the sorting act on the table only; results goes
// into the returned object as the search made it.
py::object assemble(py::handle self, const Layout& layout, py::object search, py::object space,
                    py::object metrics, py::dict scoring, py::dict inputs) {
  py::module_ pd = tk::import("pandas");
  py::object results = search.attr("cv_results_");

  py::list params;  // the parameters that get table columns, in column order
  py::object table;
  if (layout.whole_frame) {
    for (auto kv : py::reinterpret_borrow<py::dict>(space)) params.append(kv.first);
    // chosen and renamed are filled in step, because the new headings are assigned by position. An
    // entry added to one list without the other would shift the names.
    py::list chosen, renamed;
    for (auto p : params) chosen.append(fmt("param_%s", p)), renamed.append(p);
    for (auto m : metrics) chosen.append(fmt("mean_test_%s", m)), renamed.append(fmt("%s", m));
    for (auto m : metrics) chosen.append(fmt("rank_test_%s", m)), renamed.append(fmt("%s_rank", m));
    chosen.append("mean_fit_time"), renamed.append("Time");
    table = pd.attr("DataFrame")(results)[chosen];
    table.attr("columns") = renamed;
  } else {
    // the one-dimensional parameter entries, in cv_results_ order
    py::dict wanted;
    // Maps each expected column name to its parameter, so that the loop over the results can skip
    // the scores and timings.
    for (auto kv : py::reinterpret_borrow<py::dict>(space)) wanted[fmt("param_%s", kv.first)] = kv.first;
    for (auto kv : py::reinterpret_borrow<py::dict>(results)) {
      if (!wanted.contains(kv.first)) continue;
      // A parameter whose stored values form a matrix cannot be a single table column and is left
      // out; a value without ndim counts as 0 and is skipped too.
      if (py::int_(py::getattr(kv.second, "ndim", py::int_(0))).cast<long>() != 1) continue;
      // Recovers the parameter name by dropping the first piece: "param_max_iter" splits into
      // param, max, iter and is joined again as "max_iter".
      py::list pieces = py::str(kv.first).attr("split")("_");
      params.append(py::str("_").attr("join")(pieces[py::slice(1, py::len(pieces), 1)]));
    }
    py::dict cols;
    for (auto p : params) cols[fmt("param_%s", p)] = results[fmt("param_%s", p)];
    for (auto m : metrics) cols[fmt("mean_test_%s", m)] = results[fmt("mean_test_%s", m)];
    for (auto m : metrics) cols[fmt("rank_test_%s", m)] = results[fmt("rank_test_%s", m)];
    cols["mean_fit_time"] = results["mean_fit_time"];
    table = pd.attr("DataFrame")(cols);
    const char* patterns[][2] = {{"param_%s", "%s"}, {"mean_test_%s", "%s"}, {"rank_test_%s", "%s_rank"}};
    // One rename per group: "mean_test_x" becomes "x", then "rank_test_x" becomes "x_rank". The
    // time column is in no group and keeps its name.
    for (int step = 0; step < 3; ++step) {
      py::dict names;
      py::object over = step == 0 ? py::object(params) : metrics;
      for (auto x : over) names[fmt(patterns[step][0], x)] = fmt(patterns[step][1], x);
      py::dict kw;
      kw["columns"] = names;
      table = table.attr("rename")(**kw);
    }
  }

  // scikit-learn negates losses so that higher is better, and the scorer's _sign is -1 for those.
  // Multiplying by it turns a stored -0.25 back into a loss of 0.25, while a score with sign 1 is
  // unchanged.
  for (auto m : metrics) {
    // assign, not item assignment: pandas mistakes a set item from C for chained assignment
    py::str col = fmt("%s", m);
    py::dict kw;
    kw[col] = py::object(table[col]).attr("__mul__")(scoring[m].attr("_sign"));
    table = table.attr("assign")(**kw);
  }
  {
    py::dict kw;
    // Sorting is ascending, so rank 1 of the first metric comes first. Taking element 0 means
    // metrics must support indexing, not just looping.
    kw["by"] = fmt("%s_rank", metrics[py::int_(0)]);
    kw["kind"] = "stable";  // equal ranks keep candidate order
    table = table.attr("sort_values")(**kw);
  }

  py::module_ np = tk::import("numpy");
  py::object boxplot = tk::lookup("vistrel.boxplot");
  py::dict options;
  for (auto p : params) {
    py::object column = table[fmt("%s", p)];
    // A box chart needs one plain value per row. Only the first row is inspected to decide, and
    // the whole_frame layout does not make this test.
    if (!layout.whole_frame && py::len(column) > 0 && vector_value(column.attr("iloc")[py::int_(0)])) continue;
    for (auto m : metrics) {
      py::dict kw;
      kw["x"] = np.attr("asarray")(column);
      kw["y"] = np.attr("asarray")(table[fmt("%s", m)]);
      kw["orient"] = "vertical";
      py::object chart = boxplot(**kw);
      py::dict ya, xa, tt;
      ya["axis_name"] = m;
      chart.attr("set_yaxis")(**ya);
      xa["axis_name"] = p;
      chart.attr("set_xaxis")(**xa);
      // one chart per metric and parameter: the title says which metric it shows
      chart.attr("set_title")(py::str("{}: {}").attr("format")(layout.title, m));
      tt["precision"] = 4;
      chart.attr("set_tooltip")(**tt);
      options[py::make_tuple(p, m)] = chart.attr("render")();
    }
  }

  // The parallel plot receives the untouched search results, where losses are still negative, not
  // the table with its signs restored.
  py::dict pkw;
  pkw["search_result"] = results;
  pkw["categorical_params_dict"] = categorical_params(space);
  pkw["metric_list"] = py::list(metrics);
  pkw["index"] = true;
  options["parallel"] = tk::lookup("tarsic.models.tune.utils.visualize_parallel_plot")(**pkw);

  py::dict kw;
  kw["key"] = py::str(layout.key);
  kw["data"] = self.attr("dataset").attr("name");
  kw["model"] = self.attr("model").attr("name");
  kw["value"] = results;
  kw["table"] = table;
  kw["options"] = options;
  kw["inputs"] = inputs;
  return tk::lookup("tarsic.utils.results.ValidationResult")(**kw);
}

// Metrics are settled and checked before the data is fetched, so a wrong name fails early. The
// same metrics object then serves both the scorers and the table headings, which keeps the two in
// step.
py::object run_front(tk::Call& call, const Layout& layout, const SearchSpec& spec) {
  py::object self = call.self();
  py::dict inputs = call.inputs();
  py::object dataset = self.attr("dataset");
  py::object metrics = metric_list(dataset, call["metric"]);
  check_task_metrics(dataset, metrics);
  py::dict scoring = scorers(metrics);
  Data d = data_of(dataset, call["dataset"]);
  py::dict kw;
  kw["estimator"] = self.attr("model");
  for (const char* f : spec.own) kw[f] = call.raw[f];
  // The hook edits the keyword dictionary in place. It sees the front's own arguments, but the
  // shared settings are written after it and win over the same keys set there.
  if (spec.extra) spec.extra(kw);
  kw["scoring"] = scoring;
  kw["cv"] = call.raw["cv"];
  // No final model is fitted. scikit-learn also requires refit to be false or to name a metric
  // when scoring is a mapping.
  kw["refit"] = false;
  kw["n_jobs"] = call.raw["n_jobs"];
  for (const char* f : spec.tail) kw[f] = call.raw[f];
  py::object search = tk::lookup(spec.search)(**kw);
  fit(search, d);
  return assemble(self, layout, search, call.raw[spec.space], metrics, scoring, inputs);
}

// The class's own parameters come first and keep their kind; the shared ones follow as
// keyword-only, so they never shift a positional argument.
std::vector<tk::Param> search_params(std::vector<tk::Param> own) {
  for (auto p : {tk::arg("scoring", py::none()), tk::arg("n_jobs", py::none()), tk::arg("refit", true),
                 tk::arg("cv", py::none()), tk::arg("verbose", 0), tk::arg("pre_dispatch", "2*n_jobs"),
                 tk::arg("random_state", py::none()), tk::arg("error_score", tk::lookup("numpy.nan")),
                 tk::arg("return_train_score", false)})
    own.push_back(p.kwonly());
  return own;
}

// random_state is declared by search_params() but not forwarded, because scikit-learn's search
// base takes no such argument; the calling class has to store it itself.
void init_search_base(const tk::ClassRef& cls, tk::Call& call) {
  py::dict kw;
  for (const char* f : {"estimator", "scoring", "n_jobs", "refit", "cv", "verbose", "pre_dispatch", "error_score",
                        "return_train_score"})
    kw[f] = call.raw[f];
  // Uses the class that defines the constructor, not the type of the object, so a further subclass
  // still reaches the right base and does not call itself again.
  tk::super(cls, call.self(), "__init__")(**kw);
}

// time_column has to match the heading assemble() produces: "Time" for the whole_frame layout,
// "mean_fit_time" for the other.
std::string result_doc(const char* key, const char* rows, const char* time_column) {
  return std::string("ValidationResult with key '") + key + "':\n" +
         "    value    the search's cv_results_ as scikit-learn made it (losses negated);\n"
         "    table    " + rows + ", labelled by its number: the tuned\n"
         "             parameters, each metric in its natural orientation (a loss positive),\n"
         "             each metric's '<metric>_rank' and '" + time_column + "' (mean fit seconds),\n"
         "             sorted by the first metric's rank;\n"
         "    options  a box chart per (parameter, metric) pair, keyed by that tuple, then the\n"
         "             parallel-coordinates chart under 'parallel'.\n"
         "To use the best candidate, set its parameters on a model of your own and fit it.";
}

// Importing these when the class is bound makes a missing package show up then, and not in the
// middle of a tuning run.
void load_front_modules() {
  for (const char* name : {"sklearn.model_selection", "pandas", "vistrel", "tarsic.models.tune.utils",
                           "tarsic.utils.constants", "tarsic.utils.results"})
    tk::import(name);
}

void def_front_init(tk::Class& c, const char* key) {
  // Copied into a string that the lambda owns, because the constructor is called long after this
  // function has returned.
  std::string k = key;
  c.def("__init__", {tk::arg("dataset"), tk::arg("model")}, [k](tk::Call& call) {
    py::object self = call.self();
    self.attr("dataset") = call["dataset"];
    self.attr("model") = call["model"];
    self.attr("key") = py::str(k);
    return py::object(py::none());
  });
}

// Binds a complete front class whose run() goes through run_front(). The layout and spec are
// copied into the lambda, but the key inside is a plain character pointer, so its text must live
// as long as the class, as a literal does.
void def_sklearn_front(py::module_ m, const char* cls, const char* cls_doc, const Layout& layout,
                       const SearchSpec& spec, std::vector<tk::Param> own, std::vector<tk::Param> tail,
                       const char* head, const char* tail_doc, const char* rows) {
  using tk::arg;
  using tk::Type;
  load_front_modules();
  tk::Class c(m, cls);
  c.doc(cls_doc);
  def_front_init(c, layout.key);
  // The order built here is the positional order callers see: the space, the split, the front's
  // own parameters, metric, n_jobs, cv, then the tail.
  std::vector<tk::Param> params{arg(spec.space).typed(Type::Dict), arg("dataset", "train").typed(Type::Str)};
  params.insert(params.end(), own.begin(), own.end());
  for (auto p : {arg("metric", py::none()), arg("n_jobs", py::none()).typed(Type::Int), arg("cv", py::none())})
    params.push_back(p);
  params.insert(params.end(), tail.begin(), tail.end());
  // The pieces follow the same order as the parameters, so head must end with the last of own and
  // tail_doc must describe tail. The heading "Time" given to result_doc belongs to the whole_frame
  // layout.
  std::string doc = std::string(head) + kMetricCvDoc + tail_doc + "\nReturns\n-------\n" +
                    result_doc(layout.key, rows, "Time");
  c.def("run", params, [layout, spec](tk::Call& call) { return run_front(call, layout, spec); }, doc.c_str());
  c.finish();
}

}  // namespace tarsic::tune
