// Residual groups: a shallow forest of a residual response, k-medoids on the
// leaf-index distances of its trees, and the model's score on every cluster.
#include "residual_common.hpp"

#include "core/leaf_distance.hpp"
#include "core/parallel.hpp"

namespace h = tarsic::testsuite::held;
namespace py = pybind11;
namespace tk = tarsic::tk;
namespace core = tarsic::core;
namespace rc = tarsic::testsuite::residual;

namespace {

const char* kRunDoc =
    "Clusters of the rows of one split on which the model errs alike.\n\n"
    "Every row gets a response (the absolute or squared residual, their means under\n"
    "perturbed inputs, or the width of the prediction interval); a random forest of\n"
    "that response is fitted, rows are compared by the share of trees that put them in\n"
    "different leaves, and k-medoids clusters a sample of at most sample_size rows;\n"
    "every row then joins its nearest medoid.\n\n"
    "Parameters\n----------\n"
    "dataset : str, default 'test'\n    The split.\n"
    "response_type : str, default 'abs_residual'\n"
    "    'abs_residual', 'sq_residual', 'abs_residual_perturb', 'sq_residual_perturb' or 'pi_width'.\n"
    "metric : str, default None\n    The score per cluster; None gives the task's default.\n"
    "n_clusters : int, default 10\n    Number of clusters.\n"
    "cluster_method : str, default 'pam'\n    'pam' or 'alternate'.\n"
    "sample_size : int, default 2000\n    Most rows the clustering is fitted on.\n"
    "rf_n_estimators : int, default 100\n    Trees of the forest.\n"
    "rf_max_depth : int, default 5\n    Depth of its trees.\n"
    "random_state : int, default 0\n    Seed of the forest, the sample and the clustering.\n"
    "n_repeats, perturb_features, perturb_method, noise_level\n    The perturbation of the perturbed responses.\n"
    "alpha : float, default 0.1\n    Miscoverage of the interval of 'pi_width'.\n\n"
    "Returns\n-------\nValidationResult with key 'diagnose_residual_groups'\n"
    "    value : dict\n        \"feature_importance\", \"cluster_labels\" and \"clusters\": per cluster id its\n"
    "        \"score\", \"size\", \"residual\" and \"data_info\" (the drift test's keywords).\n"
    "    table : DataFrame\n        Per cluster the score, the size and the mean response, largest response first.\n"
    "    options : dict\n        \"cluster_residual\", \"cluster_performance\" and \"feature_importance\" charts.";

// A fitted forest's apply gives one row per sample and one column per tree, holding the index of
// the leaf reached. The result is forced to contiguous int32 because the distance code walks it
// through a raw pointer, row after row.
py::array_t<int32_t> leaf_rows(py::handle rf_model, py::handle X) {
  return h::np().attr("ascontiguousarray")(py::reinterpret_borrow<py::object>(rf_model).attr("apply")(X),
                                           py::arg("dtype") = "int32");
}

// Fixes the type and layout of row positions, since hamming and run read them as a plain int64
// pointer.
py::array_t<int64_t> positions(py::handle v) {
  return h::np().attr("ascontiguousarray")(v, py::arg("dtype") = "int64");
}

// Compares all n rows with the m rows named in cols and fills an n x m matrix. With 4 trees,
// leaves [1, 3, 2, 5] against [1, 4, 2, 6] differ in two trees, so the distance is 0.5.
py::array_t<double> hamming(const py::array_t<int32_t>& leaves, const py::array_t<int64_t>& cols) {
  const std::size_t n = static_cast<std::size_t>(leaves.shape(0)), t = static_cast<std::size_t>(leaves.shape(1));
  const std::size_t m = static_cast<std::size_t>(cols.size());
  py::array_t<double> out({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(m)});
  double* o = out.mutable_data();
  const int32_t* l = leaves.data();
  const int64_t* c = cols.data();
  try {
    // The raw pointers are taken before the lock is released, as no Python object may be touched
    // until it is held again. The release lives inside the try block, so unwinding takes the lock
    // back before the handler raises a Python error.
    py::gil_scoped_release nogil;
    core::leaf_hamming(l, n, t, c, m, o);
  } catch (const core::ValueError& e) {
    h::value_error(std::string("Argument 'subidx': ") + e.what());
  }
  return out;
}

py::object get_pairwise_distances(tk::Call& call) {
  py::array_t<int32_t> leaves = leaf_rows(call["rf_model"], call["X"]);
  py::object subidx = call["subidx"];
  // Without subidx all rows serve as columns too, which makes the matrix square and its memory
  // grow with the square of the row count.
  if (subidx.is_none()) subidx = h::np().attr("arange")(leaves.shape(0));
  return hamming(leaves, positions(subidx));
}

// X travels with the response because one response type brings its own feature rows, and the
// forest has to be fitted on the rows its response belongs to.
struct Responses {
  py::object X, response;
};

// Yields one number per row for the forest to learn. Only the unperturbed residuals use
// resi_prediction; the perturbed ones call resi_func on altered inputs, and pi_width uses neither.
Responses respond(py::handle self, const tk::Call& call, const std::string& type, py::object X, py::object y,
                  py::object resi_prediction, py::object resi_func) {
  py::object np = h::np();
  py::object me = py::reinterpret_borrow<py::object>(self);
  py::object yf = np.attr("asarray")(y).attr("ravel")();
  if (type == "abs_residual" || type == "sq_residual") {
    py::object r = yf - np.attr("asarray")(resi_prediction).attr("ravel")();
    return {X, type == "abs_residual" ? np.attr("abs")(r) : r * r};
  }
  if (type == "abs_residual_perturb" || type == "sq_residual_perturb") {
    py::object test = tk::lookup("tarsic.testsuite.diagnose.robustness.RobustnessTest")(
        py::arg("dataset") = me.attr("dataset"), py::arg("model") = me.attr("model"));
    py::object P = test.attr("_repeat_perturb_pred")(
        py::arg("X") = X, py::arg("predict_func") = resi_func, py::arg("n_repeats") = call["n_repeats"],
        py::arg("perturb_features") = call["perturb_features"], py::arg("perturb_method") = call["perturb_method"],
        py::arg("noise_level") = call["noise_level"]);
    // The target becomes a column so that it broadcasts over P, read as one row per sample and one
    // column per repeat. The mean over axis 1 comes after the absolute value or square: target 1
    // with predictions 0.8 and 0.4 gives (0.2 + 0.6) / 2 = 0.4, or (0.04 + 0.36) / 2 = 0.2 when
    // squared.
    py::object r = yf.attr("reshape")(-1, 1) - np.attr("asarray")(P);
    py::object e = type == "abs_residual_perturb" ? np.attr("abs")(r) : r * r;
    return {X, e.attr("mean")(py::arg("axis") = 1)};
  }
  if (type == "pi_width") {
    py::object test = tk::lookup("tarsic.testsuite.diagnose.reliability.ReliabilityTest")(
        py::arg("dataset") = me.attr("dataset"), py::arg("model") = me.attr("model"));
    // The interval is calibrated by a nested run of another test, with the train split on one side
    // and the requested split on the other. Its own X is returned with the widths, not the X
    // passed in.
    py::object res = test.attr("run")(py::arg("train_dataset") = "train", py::arg("test_dataset") = call["dataset"],
                                      py::arg("alpha") = call["alpha"]);
    py::object interval = res.attr("value")["interval"];
    return {np.attr("asarray")(interval["X"]), np.attr("asarray")(interval["Width"], py::arg("dtype") = "float64")};
  }
  h::value_error("Argument 'response_type' must be one of 'abs_residual', 'sq_residual', 'abs_residual_perturb', "
                 "'sq_residual_perturb' or 'pi_width', got '" + type + "'.");
}

// Two panels, the value per cluster above and the cluster size below.
py::object cluster_figure(py::handle ids, py::handle upper, py::handle sizes, py::handle axis_name, double line,
                          const char* title) {
  py::object mc = h::mc();
  py::object up = mc.attr("barplot")(py::arg("x") = ids, py::arg("y") = upper);
  up.attr("set_tooltip")(py::arg("precision") = 4);
  up.attr("set_yaxis")(py::arg("axis_name") = axis_name);
  // The line marks the average over the whole split, so a bar can be read against it: the mean
  // response in one figure, the overall score in the other.
  up.attr("add_hline")(py::arg("y") = line, py::arg("line_type") = "dashed", py::arg("color") = "red");
  py::object down = mc.attr("barplot")(py::arg("x") = ids, py::arg("y") = sizes);
  down.attr("set_tooltip")(py::arg("precision") = 4);
  down.attr("set_xaxis")(py::arg("axis_name") = "Cluster ID");
  down.attr("set_yaxis")(py::arg("axis_name") = "Size");
  py::list charts;
  charts.append(up);
  charts.append(down);
  py::list grid;
  grid.append(10);
  grid.append(10);
  py::object pos = tk::import("ast").attr("literal_eval")("[[[1, 10], [0, 6]], [[1, 10], [7, 10]]]");
  py::object fig = mc.attr("SubPlots")(charts, py::arg("subplots_grid") = grid, py::arg("subplots_position") = pos);
  fig.attr("set_title")(title);
  return fig.attr("render")();
}

// Goes from a response per row to a forest, from the forest's leaves to distances, from the
// distances to medoids and from those to a label per row. The labels then group the original
// targets and predictions for the score per cluster.
py::object run(tk::Call& call) {
  py::object self = call.self();
  py::object np = h::np();
  py::dict inputs = call.inputs();
  inputs["alpha"] = call["alpha"];  // converted to a float
  py::object ds = self.attr("dataset"), model = self.attr("model");
  py::object task = ds.attr("task_type");
  const bool regression = task.equal(h::constant("REGRESSION"));
  const bool classification = !regression && task.equal(h::constant("CLASSIFICATION"));

  py::object metric = call["metric"];
  if (metric.is_none()) {
    if (regression) metric = self.attr("REGRESSION_METRIC_DEFAULT");
    else if (classification) metric = self.attr("CLASSIFICATION_METRIC_DEFAULT");
  }
  // every option is checked, those the chosen response leaves unused included
  h::one_of(call["response_type"], "response_type",
            {"abs_residual", "sq_residual", "abs_residual_perturb", "sq_residual_perturb", "pi_width"});
  h::one_of(call["perturb_method"], "perturb_method", {"normal", "quantile"});
  py::object resi_func = rc::residual_predictor(ds, model);

  py::tuple xyw = rc::split_of(ds, call["dataset"]);
  py::object X = xyw[0], y = xyw[1], w = xyw[2];
  py::tuple funcs = tk::lookup("tarsic.utils.metric_utils.get_scorer_funcs")(model, metric);
  if (py::len(funcs) != 3) h::value_error("get_scorer_funcs must give exactly three values.");
  const double sign = funcs[0].cast<double>();
  py::object score_func = funcs[1];
  py::object prediction = funcs[2](X);
  // An unsupported task is reported only here, after the split has been read and the scorer built,
  // so an error from either of those comes first.
  if (!resi_func) rc::no_prediction();
  py::object resi_prediction = resi_func(X);

  const std::string type = h::text(call["response_type"]);
  Responses r = respond(self, call, type, X, y, resi_prediction, resi_func);
  // From here the forest and the leaves use r.X, while y, w and prediction still come from the
  // split read above. Labels found on the one index the others, so both must list the same rows in
  // the same order.
  X = r.X;
  py::array_t<double> response = np.attr("ascontiguousarray")(r.response, py::arg("dtype") = "float64");

  // Weighted when the split has weights: responses 1 and 3 with weights 3 and 1 average to 1.5,
  // against 2 without weights. It only feeds the reference line of the residual figure.
  double average_response =
      np.attr("average")(response, py::arg("weights") = w.is_none() ? py::object(py::none()) : w).cast<double>();
  double average_score = score_func(y, prediction, py::arg("sample_weight") = w).cast<double>();

  // the library's defaults but for its threads: the forest's trees, their
  // leaves and importances do not depend on how many fit them, and its fit
  // is most of the run
  py::object forest = tk::lookup("sklearn.ensemble.RandomForestRegressor")(
      py::arg("n_estimators") = call["rf_n_estimators"], py::arg("max_depth") = call["rf_max_depth"],
      py::arg("random_state") = call["random_state"], py::arg("n_jobs") = py::int_(core::thread_budget()));
  // the trees read each feature's values over and over: a single-precision
  // column-major copy (the precision the trees compare in) gives the same
  // forest, a little faster than the row-major one the library would make
  py::object fit_X = X;
  // Only a two-dimensional floating-point array is converted; a data frame or an integer array
  // goes to the forest as it is. The copy serves the fit alone, and X itself is used for the
  // leaves later.
  if (py::isinstance<py::array>(X) && py::array(X).ndim() == 2 && py::array(X).dtype().kind() == 'f')
    fit_X = np.attr("asfortranarray")(X, py::arg("dtype") = "float32");
  forest.attr("fit")(fit_X, response, py::arg("sample_weight") = w);

  const py::ssize_t N = py::len(X);
  const py::ssize_t sample_size = call["sample_size"].cast<py::ssize_t>();
  py::object subidx;
  // Drawing without replacement keeps the sampled rows distinct, and seeding numpy's global
  // generator just before makes the draw repeatable. A split of at most sample_size rows is used
  // whole, in order, with no draw.
  if (N > sample_size) {
    np.attr("random").attr("seed")(call["random_state"]);
    subidx = np.attr("random").attr("choice")(N, sample_size, py::arg("replace") = false);
  } else {
    subidx = np.attr("arange")(N);
  }
  py::array_t<int64_t> sub = positions(subidx);

  // the m x m block fits the medoids (in tree counts: T times the distances,
  // exact, so equal costs tie); every row then goes to its nearest medoid, as
  // the clustering's prediction on the N x m matrix would
  py::array_t<int32_t> leaves = leaf_rows(forest, X);
  // Row j of sub_leaves is row sub[j] of X, in the order drawn; the mapping back to full row
  // numbers below depends on this.
  py::array_t<int32_t> sub_leaves = np.attr("ascontiguousarray")(leaves[sub]);
  const std::size_t m = static_cast<std::size_t>(sub.size()), T = static_cast<std::size_t>(leaves.shape(1));
  // Tested as a signed number first, because the unsigned conversion below cannot represent a
  // negative count, and zero clusters would leave no medoid to join.
  if (call["n_clusters"].cast<long>() <= 0)
    h::value_error("n_clusters should be a positive integer. " + h::text(call["n_clusters"]) + " was given.");
  const std::size_t k = call["n_clusters"].cast<std::size_t>();
  const std::string method = h::text(call["cluster_method"]);
  py::array_t<int64_t> labels(N);
  std::vector<int64_t> medoids;
  {
    // The identity list 0..m-1 makes leaf_hamming compare the sampled rows with one another.
    std::vector<int64_t> all(m);
    for (std::size_t j = 0; j < m; ++j) all[j] = static_cast<int64_t>(j);
    // This square block is the reason for sample_size: 2000 sampled rows need 4,000,000 doubles,
    // about 32 MB. The full set of rows is only ever compared with the few medoids, so no N x m
    // matrix is stored.
    std::vector<double> block(m * m);
    const int32_t* sl = sub_leaves.data();
    const int32_t* fl = leaves.data();
    int64_t* lab = labels.mutable_data();
    const int64_t* sp = sub.data();
    // Carries a failure out of the section that runs without the interpreter lock. Raising a
    // Python error needs the lock, so the message is kept here and raised once the inner scope has
    // taken it back.
    std::string error;
    {
      py::gil_scoped_release nogil;
      try {
        // The final true asks for tree counts: rows that differ in 30 of 100 trees get 30, not
        // 0.3.
        core::leaf_hamming(sl, m, T, all.data(), m, block.data(), true);
        std::vector<int64_t> local = core::k_medoids(block.data(), m, k, method);
        // The medoids come back as positions within the sample, but the next call looks them up
        // among all rows. With sampled rows [7, 2, 9], local medoid 1 becomes row 2.
        for (int64_t x : local) medoids.push_back(sp[x]);
        core::nearest_medoid(fl, static_cast<std::size_t>(N), T, medoids.data(), medoids.size(), lab);
      } catch (const std::exception& e) {
        error = e.what();
      }
    }
    if (!error.empty()) h::value_error(error);
  }

  py::dict value;
  value["feature_importance"] = forest.attr("feature_importances_");
  value["cluster_labels"] = labels;
  py::dict clusters;
  // Stored while still empty; value refers to the same dict, so the entries added in the loop
  // below appear in it.
  value["clusters"] = clusters;

  // one counting sort of the labels gives every cluster's rows, ascending
  std::vector<std::size_t> start(k + 1, 0);
  const int64_t* lab = labels.data();
  // Counts are kept one slot to the right so that the running sum turns them into start offsets.
  // Labels [1, 0, 1] with k = 2 give [0, 1, 2], then [0, 1, 3]: cluster 0 owns order[0..1) and
  // cluster 1 owns order[1..3). Labels must lie in 0..k-1.
  for (py::ssize_t i = 0; i < N; ++i) ++start[static_cast<std::size_t>(lab[i]) + 1];
  for (std::size_t c = 0; c < k; ++c) start[c + 1] += start[c];
  std::vector<int64_t> order(static_cast<std::size_t>(N));
  {
    // A separate cursor per cluster moves forward as rows are placed, leaving start intact for the
    // slices below. The labels [1, 0, 1] yield the order [1, 0, 2].
    std::vector<std::size_t> next(start.begin(), start.end() - 1);
    for (py::ssize_t i = 0; i < N; ++i) order[next[static_cast<std::size_t>(lab[i])]++] = i;
  }
  py::object y_arr = np.attr("asarray")(y).attr("ravel")();
  py::object p_arr = np.attr("asarray")(prediction);
  py::object w_arr = w.is_none() ? py::object(py::none()) : np.attr("asarray")(w);
  const double* resp = response.data();
  py::list scores, sizes, means, ids;
  const double nan = std::nan("");
  for (std::size_t c = 0; c < k; ++c) {
    std::vector<int64_t> rows(order.begin() + static_cast<std::ptrdiff_t>(start[c]),
                              order.begin() + static_cast<std::ptrdiff_t>(start[c + 1]));
    // An empty cluster keeps NaN for both numbers and size 0, so the scorer is not called without
    // rows and the mean does not divide by zero.
    double score = nan, mean = nan;
    if (!rows.empty()) {
      py::array_t<int64_t> idx = tk::to_numpy(rows);
      score = score_func(y_arr[idx], p_arr[idx],
                         py::arg("sample_weight") = w_arr.is_none() ? py::object(py::none()) : w_arr[idx])
                  .cast<double>();
      double t = 0;
      // A plain mean of the responses; the sample weights enter the cluster's score but not this
      // number.
      for (int64_t i : rows) t += resp[i];
      mean = t / static_cast<double>(rows.size());
    }
    py::dict entry;
    entry["score"] = score;
    entry["size"] = py::int_(rows.size());
    entry["residual"] = mean;
    std::string name1 = "Cluster-" + std::to_string(c);
    // Describes the cluster's rows against the other rows of the same split, which is why the
    // total N is passed along with them.
    entry["data_info"] = h::data_info(h::text(call["dataset"]), rows, static_cast<std::size_t>(N), name1.c_str(),
                                      "Remaining");
    clusters[py::int_(c)] = entry;
    scores.append(score);
    sizes.append(static_cast<double>(rows.size()));
    means.append(mean);
    ids.append(py::int_(c));
  }

  py::dict columns;
  columns[metric] = scores;
  columns["Size"] = sizes;
  columns[call["response_type"]] = means;
  py::object table = h::pd().attr("DataFrame")(columns, py::arg("index") = ids);
  // The stable sort leaves clusters with equal responses in id order, and clusters without a
  // response go to the bottom.
  table = table.attr("sort_values")(py::arg("by") = call["response_type"], py::arg("ascending") = false,
                                    py::arg("na_position") = "last", py::arg("kind") = "mergesort");

  // These four arrays are all taken after the sort, so one position means the same cluster in
  // each, and an order computed from one can index the others.
  py::object labels_col = np.attr("asarray")(table.attr("index"));
  py::object resp_col = table[call["response_type"]].attr("to_numpy")();
  py::object metric_col = table[metric].attr("to_numpy")();
  py::object size_col = table["Size"].attr("to_numpy")();
  py::object reverse = tk::import("builtins").attr("slice")(py::none(), py::none(), -1);
  // Reversing an ascending sort gives the largest response first: [0.9, 0.5, 0.2] sorts as [2, 1,
  // 0] and reverses to [0, 1, 2].
  py::object argidx = np.attr("argsort")(resp_col, py::arg("kind") = "stable")[reverse];
  py::object sort_idx = np.attr("argsort")(metric_col, py::arg("kind") = "stable");
  // The scorer's sign sets the direction. Scores [0.2, 0.5, 0.3] are drawn in the order [0, 2, 1]
  // for a positive sign and [1, 2, 0] otherwise.
  if (!(sign > 0)) sort_idx = sort_idx[reverse];

  py::dict options;
  options["cluster_residual"] = cluster_figure(labels_col[argidx].attr("tolist")(), resp_col[argidx],
                                               size_col[argidx], call["response_type"], average_response,
                                               "Cluster Residual");
  options["cluster_performance"] = cluster_figure(labels_col[sort_idx].attr("tolist")(), metric_col[sort_idx],
                                                  size_col[sort_idx], metric, average_score, "Cluster Performance");
  py::object imp = np.attr("asarray")(forest.attr("feature_importances_"));
  // Impurity importances of a forest are not negative, so they are sorted directly, without the
  // absolute value used for the surrogate's chart. Values [0.5, 0.1, 0.4] give the order [1, 2,
  // 0].
  py::object imp_order = np.attr("argsort")(imp, py::arg("kind") = "stable");
  py::object names = np.attr("asarray")(ds.attr("feature_names"));
  py::object bar = h::mc().attr("barplot")(py::arg("x") = names[imp_order], py::arg("y") = imp[imp_order],
                                           py::arg("orient") = "horizontal");
  bar.attr("set_title")("Feature Importance for RF Residual Model");
  bar.attr("set_tooltip")(py::arg("precision") = 4);
  options["feature_importance"] = bar.attr("render")();

  return rc::result(self, inputs, value, table, options);
}

}  // namespace

PYBIND11_MODULE(residual_groups, m) {
  m.doc() = "Residual Groups.";
  tk::Class c = h::test_class(m, "ResidualGroupsTest", "diagnose_residual_groups", "Residual Groups",
                              "ResidualGroupsTest: clusters of rows on which the model errs alike.");
  // Works on any fitted ensemble with apply, independently of an instance. It returns shares of
  // trees, whereas run computes its own tree counts and does not go through this method.
  c.def_static("get_pairwise_distances", {tk::arg("rf_model"), tk::arg("X"), tk::arg("subidx", py::none())},
               get_pairwise_distances,
               "Leaf-index Hamming distances: every row of X against the rows at subidx (all rows when None),\n"
               "the share of the ensemble's trees that put the two rows in different leaves.");
  c.def("run", h::run_params("diagnose_residual_groups"), run, kRunDoc);
  c.finish();
}
