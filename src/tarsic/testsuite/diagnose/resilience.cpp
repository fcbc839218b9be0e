// Resilience: the model's score on the worst shares of a split, the rows
// picked by their error, by whole clusters, by their distance from the bulk
// of the data, or by a model of the error.
#include "held.hpp"
#include <tarsic_tk/pools.hpp>

namespace h = tarsic::testsuite::held;
namespace py = pybind11;
namespace tk = tarsic::tk;
namespace core = tarsic::core;

namespace {

// Python shows this text for run. The method names, the default fractions and the layout of the
// result are written out here by hand, so a change to run has to be made in this text as well.
const char* kRunDoc =
    "Resilience: the model's score on the worst fractions of a split.\n\n"
    "A row's badness is its absolute residual (regression) or 1 - P(true class)\n"
    "(classification).\n\n"
    "Parameters\n----------\n"
    "dataset : str, default 'test'\n    The split.\n"
    "method : str, default 'worst-sample'\n"
    "    'worst-sample': the rows of largest badness; 'worst-cluster': k-means clusters\n"
    "    (n_clusters, random_state) of the standardised features (categorical features\n"
    "    one-hot), ranked by mean badness and taken whole until the fraction is reached;\n"
    "    'outer-sample': the rows of largest Mahalanobis distance in the principal\n"
    "    components holding 90% of the variance; 'hard-sample': the rows of largest\n"
    "    badness predicted by a gradient-boosting model of it, two-fold cross-fitted.\n"
    "metric : str, default None\n"
    "    'MSE', 'MAE', 'R2' or 'AUC', 'ACC', 'F1', 'LogLoss', 'Brier'; None gives the task's default.\n"
    "alphas : tuple of float, default None\n"
    "    Fractions in (0, 1]; None gives 0.1, 0.2, ..., 0.9.\n"
    "n_clusters : int, default 10\n    Clusters of 'worst-cluster' (1 to the split's rows).\n"
    "random_state : int, default 0\n    Seeds the clusters and the cross-fitted model.\n\n"
    "Returns\n-------\nValidationResult with key 'diagnose_resilience'\n"
    "    value : dict\n"
    "        {fraction: {\"score\": the metric on the worst rows, \"data_info\": keywords of\n"
    "        data_drift_test comparing them (\"Worst\") with the rest (\"Base\")}}, in the\n"
    "        order of alphas.\n"
    "    table : DataFrame\n        Columns \"Fraction\" and the metric.\n"
    "    options : dict\n        Line chart of the score per fraction, the whole split's score dashed.";

// The features standardised, categorical ones one-hot, as one float matrix.
py::object standardised(py::handle self, py::handle X) {
  // Every column must end on a common scale, because k-means and the principal components work
  // from distances and variances: unscaled, a feature in the thousands would outweigh one between
  // 0 and 1.
  py::list names = h::feature_names(self), types = h::feature_types(self);
  py::object frame = h::pd().attr("DataFrame")(h::np().attr("asarray")(X), py::arg("columns") = names);
  py::list categorical;
  // Whatever is not marked NUMERICAL counts as categorical. The distance between two category
  // codes means nothing, so each value gets a 0/1 column of its own.
  for (std::size_t j = 0; j < names.size(); ++j)
    if (!py::reinterpret_borrow<py::object>(types[j]).equal(h::constant("NUMERICAL"))) categorical.append(names[j]);
  if (!categorical.empty())
    frame = h::pd().attr("get_dummies")(frame, py::arg("columns") = categorical, py::arg("dtype") = "float64");
  py::object A = frame.attr("to_numpy")(py::arg("dtype") = "float64");
  // Missing values take their column's mean, so they land on 0 after scaling: 1, NaN, 3 becomes 1,
  // 2, 3 and then about -1.22, 0, 1.22. This has to come before the deviation, which a single NaN
  // would turn into NaN for the whole column.
  A = h::np().attr("where")(h::np().attr("isnan")(A), h::np().attr("nanmean")(A, py::arg("axis") = 0), A);
  py::object sd = A.attr("std")(py::arg("axis") = 0);
  // A constant column has deviation 0; dividing by 1 instead gives zeros where 0 / 0 would give
  // NaN.
  sd = h::np().attr("where")(sd.attr("__gt__")(0), sd, 1.0);
  return (A - A.attr("mean")(py::arg("axis") = 0)) / sd;
}

// Copies the labels into a vector of their own, converting first because scikit-learn's labels may
// be narrower than 64 bits.
std::vector<int64_t> labels_of(py::handle a) {
  py::array_t<int64_t> l = h::np().attr("asarray")(a).attr("astype")("int64");
  return std::vector<int64_t>(l.data(), l.data() + l.size());
}

// Each method comes down to one ranking value per row or to cluster labels, and the loop over
// alphas picks rows from whichever was filled. The predictions are made before that loop and every
// fraction reuses them.
py::object run(tk::Call& call) {
  py::object self = call.self();
  const std::string method =
      h::one_of(call["method"], "method", {"worst-sample", "worst-cluster", "outer-sample", "hard-sample"});
  std::vector<double> alphas;
  if (call.none("alphas")) {
    // Parsed from decimal text, each fraction is the very double Python reads for the literal, so
    // value[0.3] finds its entry; 3 * 0.1 would give 0.30000000000000004 and miss it.
    for (const char* a : {"0.1", "0.2", "0.3", "0.4", "0.5", "0.6", "0.7", "0.8", "0.9"}) alphas.push_back(std::stod(a));
  } else {
    for (auto a : call["alphas"]) alphas.push_back(h::in_range(a, "alphas", 0, 1, true, false));
    if (alphas.empty()) h::value_error("Argument 'alphas' must hold at least one fraction in (0, 1].");
  }
  const long n_clusters = h::at_least_one(call["n_clusters"], "n_clusters");
  h::MetricChoice metric = h::choose_metric(self, call["metric"]);
  h::Split s = h::split(self, call["dataset"]);
  const std::size_t n = static_cast<std::size_t>(s.n);
  // k-means cannot form more clusters than there are rows. The count is known to be at least 1 by
  // now, so the cast to an unsigned type cannot wrap.
  if (method == "worst-cluster" && static_cast<std::size_t>(n_clusters) > n)
    h::value_error("Argument 'n_clusters' must be at most the split's " + std::to_string(n) + " rows, got " +
                   std::to_string(n_clusters) + ".");
  const bool cls = h::is_classification(self.attr("model"));
  py::array_t<double> pred = h::doubles(metric.predict_func(s.X));
  py::array_t<double> resid = h::residual_prediction(self, metric, s.X, pred);
  // pred is what the metric scores, resid what the error is measured from; they are separate
  // because a metric need not be scored on the probability that badness needs.
  std::vector<double> bad = core::badness(s.yf.data(), resid.data(), n, cls);
  py::object seed = call["random_state"];

  // the ranking value of every row, or the clusters
  std::vector<double> rank_value;
  std::vector<int64_t> clusters;
  if (method == "worst-sample") {
    rank_value = bad;
  } else if (method == "worst-cluster") {
    py::object km = tk::lookup("sklearn.cluster.KMeans")(py::arg("n_clusters") = n_clusters,
                                                         py::arg("random_state") = seed, py::arg("n_init") = 3);
    // Filling clusters is also the signal, in the loop over alphas, to take rows by cluster;
    // rank_value stays empty on this path.
    clusters = labels_of(km.attr("fit_predict")(standardised(self, s.X)));
  } else if (method == "outer-sample") {
    py::object Z = standardised(self, s.X);
    // A fraction as n_components keeps the fewest components whose variance together passes 90%,
    // which scikit-learn allows with the full solver.
    py::object pca = tk::lookup("sklearn.decomposition.PCA")(py::arg("n_components") = 0.9,
                                                             py::arg("svd_solver") = "full");
    // The core reads the scores through a bare pointer as n rows of var.size() columns, so the
    // array has to be row-major without gaps.
    py::array_t<double> scores = h::np().attr("ascontiguousarray")(pca.attr("fit_transform")(Z), py::arg("dtype") = "float64");
    py::array_t<double> var = h::doubles(pca.attr("explained_variance_"));
    // Each component is weighed by its variance: a score of 3 where the variance is 9 counts as
    // much as a score of 1 where it is 1.
    rank_value = core::mahalanobis(scores.data(), n, static_cast<std::size_t>(var.size()), var.data());
  } else {
    py::object folds = tk::lookup("sklearn.model_selection.KFold")(py::arg("n_splits") = 2, py::arg("shuffle") = true,
                                                                   py::arg("random_state") = seed);
    if (n < 2) h::value_error("The split '" + s.name + "' needs at least 2 rows for 'hard-sample'.");
    // On a plain array X[fit_rows] picks rows; on a DataFrame the same index would pick columns.
    py::object X = h::np().attr("asarray")(s.X);
    py::array_t<double> badv = tk::to_numpy(bad);
    rank_value.assign(n, 0.0);
    const auto pool = tk::hold_pools(tk::PoolFamily::openmp, tk::pool_threads_for_rows(n / 2));  // each fold's meta model fits on half the rows
    // Two passes with the halves swapped: each row is judged once, by a model that was not fitted
    // on it, so its rank reflects what its features predict and not its own remembered error.
    for (auto tt : folds.attr("split")(X)) {
      py::object fit_rows = tt[py::int_(0)], judge_rows = tt[py::int_(1)];
      py::object meta = tk::lookup("sklearn.ensemble.HistGradientBoostingRegressor")(py::arg("random_state") = seed);
      meta.attr("fit")(X[fit_rows], badv[fit_rows]);
      py::array_t<double> p = h::doubles(meta.attr("predict")(X[judge_rows]));
      py::array_t<int64_t> at = h::np().attr("asarray")(judge_rows).attr("astype")("int64");
      // judge_rows holds positions in the whole split, so each prediction goes back to the row it
      // belongs to.
      for (py::ssize_t i = 0; i < at.size(); ++i) rank_value[static_cast<std::size_t>(at.data()[i])] = p.data()[i];
    }
  }

  const double whole = h::whole_score(metric, s, pred);
  // Scored borrows the buffers of s and pred, which must stay alive and unchanged through the
  // loop.
  core::Scored sc{s.yf.data(), pred.data(), h::weights_of(s), n};
  py::dict value;
  py::list fractions, scores;
  for (double a : alphas) {
    // At least one row is scored, even for a share such as 0.001 of 50 rows.
    const std::size_t k = std::max<std::size_t>(1, core::share_count(a, n));
    // Whole clusters can overshoot k: with k = 40 and the worst two clusters holding 30 and 50
    // rows, 80 are taken. Hence the score uses rows.size() and not k.
    std::vector<int64_t> rows = clusters.empty() ? core::top_rows(rank_value.data(), n, k)
                                                 : core::worst_clusters(clusters.data(), bad.data(), n, k);
    const double score = core::score(metric.kind, sc, rows.data(), rows.size());
    py::dict entry;
    entry["score"] = score;
    entry["data_info"] = h::data_info(s.name, rows, n, "Worst", "Base");
    // A fraction given twice keeps one entry here but two rows in the table and two points on the
    // chart.
    value[py::float_(a)] = entry;
    fractions.append(a);
    scores.append(score);
  }
  py::dict cols;
  cols["Fraction"] = fractions;
  cols[metric.name] = scores;
  py::object table = h::pd().attr("DataFrame")(cols);
  py::object line = h::mc().attr("lineplot")(fractions, scores);
  line.attr("add_hline")(whole, py::arg("line_type") = "dashed", py::arg("color") = "red");
  line.attr("set_xaxis")(py::arg("axis_name") = "Worst Sample Ratio");
  line.attr("set_yaxis")(py::arg("axis_name") = metric.name);
  line.attr("set_title")(py::str("Resilience (" + method + ")"));
  line.attr("set_tooltip")(py::arg("precision") = 4);
  return h::result(self, call, value, table, line.attr("render")());
}

}  // namespace

PYBIND11_MODULE(resilience, m) {
  m.doc() = "Resilience.";
  tk::Class c = h::test_class(m, "ResilienceTest", "diagnose_resilience", "Resilience",
                              "ResilienceTest: the model's score on the worst fractions of a split.");
  // The names run reads from call have to agree with the parameters listed under this key.
  c.def("run", h::run_params("diagnose_resilience"), run, kRunDoc);
  c.finish();
}
