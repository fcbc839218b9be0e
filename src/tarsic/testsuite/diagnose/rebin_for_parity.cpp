// Mitigation by re-binning: how every group's fairness and one performance
// score move when one feature at a time is coarsened into the means of its
// bins, against the model as it is.
//
// The core assigns the rows to bins and takes the bins' means; the model
// then predicts once per non-empty bin, on that bin's modified rows only.
#include "equity_common.hpp"

#include <tarsic_tk/columns.hpp>
#include <tarsic_tk/pools.hpp>

#include <string>
#include <vector>

#include "core/rebin.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace eq = tarsic::testsuite::equity;
namespace core = tarsic::core;

namespace {

// binning_features as a list without repeats: a text is one feature, None
// every model feature. A categorical feature is binned by the edges the
// slicing gives it, its categories in ascending order: k categories make
// k - 1 bins, the two largest sharing the last.
py::list binning_list(py::handle ds, py::handle features) {
  // A string is tested for before iterating, since looping over it would yield its characters.
  py::list raw;
  if (features.is_none()) {
    raw = py::list(py::reinterpret_borrow<py::object>(ds).attr("feature_names"));
  } else if (py::isinstance<py::str>(features)) {
    raw.append(features);
  } else {
    for (auto f : features) raw.append(f);
  }
  // Keeps the first occurrence and the given order: [b, a, b] becomes [b, a]. The results are
  // keyed by feature and the tables have one row each, so a repeat would only duplicate work and
  // rows.
  py::list out;
  for (auto f : raw)
    if (!out.contains(f)) out.append(f);
  return out;
}

py::object axis0(py::handle chart, const char* axis) {
  return py::reinterpret_borrow<py::object>(chart).attr(axis)[py::int_(0)];
}

// Draws one horizontal bar per feature, with the baseline as a dashed red line to read the bars
// against.
py::object bars(py::handle ticks, py::handle values, py::handle axis_name, py::handle baseline) {
  py::object bar = eq::mc().attr("barplot")(ticks, values, py::arg("orient") = "horizontal");
  bar.attr("set_xaxis")(py::arg("axis_name") = axis_name);
  py::setattr(axis0(bar, "xAxis"), "splitNumber", py::int_(3));
  bar.attr("add_vline")(baseline, py::arg("line_type") = "dashed", py::arg("color") = "red");
  return bar;
}

py::list cells(std::initializer_list<int> v) {
  py::list out;
  for (int x : v) out.append(x);
  return out;
}

// Checks the request, reads the split, and scores the unmodified model for the baseline. Each
// feature then starts from fresh copies of the data and of both predictions, has its bins replaced
// by their means, and is scored again in the same way. The tables and charts are built from those
// entries afterwards. Two predictions are carried throughout, one for fairness and one for
// performance, because the performance metric may need another kind of output.
py::object run(tk::Call& c) {
  // the model's predictions on one BLAS thread: its pool would spin beside our kernels
  const auto blas = tk::hold_pools(tk::PoolFamily::blas, 1);
  py::object self = c.self();
  py::dict inputs = c.inputs();
  py::object ds = self.attr("dataset"), model = self.attr("model");
  py::object split = c["dataset"], favorable = c["favorable_label"];
  py::list features = binning_list(ds, c["binning_features"]);

  const bool regression = eq::is_regression(ds), classification = eq::is_classification(ds);
  if (!regression && !classification)
    tk::raise(PyExc_ValueError, "The task type " + py::repr(ds.attr("task_type")).cast<std::string>() +
                                    " is neither regression nor classification.");
  py::object metric = eq::fairness_metric(self, c["metric"]);
  py::object perf = c["performance_metric"];
  if (perf.is_none())
    perf = self.attr(regression ? "REGRESSION_METRIC_DEFAULT" : "CLASSIFICATION_METRIC_DEFAULT");

  eq::Split data = eq::read_split(ds, split);
  py::object protected_data = eq::protected_data(ds, split);
  eq::check_request(ds, split, data.y, c["group_config"], c["favorable_label"]);
  py::tuple scorers = tk::lookup("tarsic.utils.metric_utils.get_scorer_funcs")(model, perf);
  py::object score_func = scorers[1], predict_func = scorers[2];
  py::dict groups = eq::parse_groups(ds, split, protected_data, c["group_config"]);
  // Only the recorded inputs get the rewritten group definitions; the scoring uses `groups`,
  // parsed from the argument itself.
  inputs["group_config"] = eq::recorded_config(ds, protected_data, c["group_config"]);

  // fairness is scored on the class-1 probabilities of a classifier
  auto fairness_output = [&](py::handle rows) {
    return classification ? eq::proba1(model, rows) : eq::predictions(model, rows, false);
  };
  py::module_ np = eq::np();
  py::object X = np.attr("asarray")(data.X);
  py::object y = data.y;
  py::object prediction = fairness_output(X);
  // The residuals serve only to find the bins. For a classifier they are the response minus the
  // class-1 probability, for instance 1 - 0.8 = 0.2.
  py::object residuals = eq::flat(y).attr("__sub__")(prediction);
  // The edges are found once, on the unmodified data and for all features, so the order in which
  // features are coarsened cannot affect them.
  py::object bins_dict = tk::lookup("tarsic.testsuite.utils.slicing_utils.get_slicing_bins")(
      py::arg("X") = X, py::arg("residuals") = residuals, py::arg("sample_weight") = data.weights,
      py::arg("feature_names") = ds.attr("feature_names"), py::arg("feature_types") = ds.attr("feature_types"),
      py::arg("method") = c["binning_method"], py::arg("bins") = c["bins"])[py::int_(0)];
  py::object performance_prediction = np.attr("asarray")(predict_func(X));
  py::list names(ds.attr("feature_names"));

  // Truth, groups and favourable label stay fixed here, so a difference from the baseline can come
  // only from the predictions passed in.
  auto group_scores = [&](py::handle fair_prediction) {
    py::dict out;
    for (auto kv : groups)
      out[kv.first] = eq::score(metric, y, fair_prediction, kv.second["protected"], kv.second["reference"], favorable);
    return out;
  };
  // Uses the split's weights for the baseline and for the coarsened features alike, which keeps
  // the two comparable.
  auto performance = [&](py::handle pred) {
    return score_func(py::arg("y") = y, py::arg("prediction") = pred, py::arg("sample_weight") = data.weights);
  };

  // the baseline stays apart from the features' entries, so a feature of
  // any name has an entry of its own
  py::object base_performance = performance(performance_prediction);
  py::dict base_fairness = group_scores(prediction);

  py::dict value;
  for (auto f : features) {
    py::object edges = bins_dict[f];
    // The position is looked up in the dataset's full feature list, not in the list of features to
    // coarsen, because it selects a column of X.
    const py::ssize_t fidx = names.attr("index")(f).cast<py::ssize_t>();
    // Fresh copies for each feature keep the changes apart: the second feature is coarsened with
    // the first one back at its original values.
    py::object X_copy = np.attr("array")(X, py::arg("copy") = true);
    py::object fair_copy = prediction.attr("copy")();
    py::object perf_copy = performance_prediction.attr("copy")();
    tk::Column e = tk::vector(edges);
    // A bin needs two edges. With fewer, the copies stay untouched and the feature's entry repeats
    // the baseline scores.
    if (e.size >= 2) {
      // The edges are copied into a C++ vector and the column is described by pointer and stride,
      // so the core needs no Python objects while the GIL is released.
      std::vector<double> edge_values(e.data, e.data + e.size);
      py::array Xm = tk::as_matrix(X);
      // The column is read from X, not from the copy that the loop below overwrites.
      tk::Column col = tk::column(Xm, fidx);
      const core::Strided x{col.data, static_cast<std::ptrdiff_t>(col.stride), static_cast<std::size_t>(col.size)};
      core::BinMeans bins;
      {
        py::gil_scoped_release nogil;
        bins = core::bin_means(x, edge_values);
      }
      for (std::size_t s = 0; s < bins.means.size(); ++s) {
        // The rows of bin s are the slice of `order` between two neighbouring offsets. Offsets {0,
        // 2, 2, 5} give bin 0 the first two entries, bin 1 none and bin 2 the last three.
        const auto begin = bins.rows.order.begin() + bins.rows.offsets[s];
        const auto end = bins.rows.order.begin() + bins.rows.offsets[s + 1];
        // Predicting on zero rows is something many models refuse, so empty bins are passed over.
        if (begin == end) continue;
        py::object idx = tk::to_numpy(std::vector<int64_t>(begin, end));
        // Values 1, 2 and 6 in one bin all become 3. This write must come before the rows are
        // taken out below, since indexing by an array of positions copies them.
        X_copy.attr("__setitem__")(py::make_tuple(idx, fidx), bins.means[s]);
        py::object rows = X_copy[idx];
        // Only this bin's rows changed, so only their predictions are replaced; rows in no bin
        // keep the baseline ones. This relies on the model predicting each row independently of
        // the others. A non-empty bin costs two prediction calls, one for each kind of output.
        fair_copy.attr("__setitem__")(idx, fairness_output(rows));
        perf_copy.attr("__setitem__")(idx, np.attr("asarray")(predict_func(rows)));
      }
    }
    // The performance score sits under its metric's name, the same key the table loop below reads
    // it by.
    py::dict perf_entry, entry;
    perf_entry[perf] = performance(perf_copy);
    entry["Performance"] = perf_entry;
    entry["Fairness"] = group_scores(fair_copy);
    value[f] = entry;
  }

  py::module_ pd = tk::import("pandas");
  // Both tables share this index, which follows the order of `features`, as do the rows gathered
  // below.
  py::object index = pd.attr("Index")(features, py::arg("name") = "Features", py::arg("dtype") = "object");
  py::list fair_rows, perf_values;
  for (auto f : features) {
    fair_rows.append(value[f]["Fairness"]);
    perf_values.append(value[f]["Performance"][perf]);
  }
  py::object fair_table = pd.attr("DataFrame")(fair_rows, py::arg("index") = index);
  py::list group_names;
  for (auto kv : groups) group_names.append(kv.first);
  // Fixes the columns to the groups' own order, and gives an empty feature list a table that still
  // has its group columns.
  fair_table = fair_table.attr("reindex")(py::arg("columns") = group_names);
  py::dict perf_columns;
  perf_columns[perf] = np.attr("array")(perf_values, py::arg("dtype") = "float64");
  py::object perf_table = eq::frame(perf_columns, index);
  py::dict table;
  table["Fairness"] = fair_table;
  table["Performance"] = perf_table;

  py::dict options;
  py::object ticks = features;
  // The performance bars are the same in every group's figure, so their values are taken out once
  // before the loop.
  py::object perf_flat = perf_table.attr("to_numpy")().attr("ravel")();
  for (auto kv : groups) {
    // Forced to doubles so that a missing score reaches the chart as NaN.
    py::object scores = fair_table[kv.first].attr("to_numpy")(py::arg("dtype") = "float64");
    py::object metric_bar = bars(ticks, perf_flat, perf, base_performance);
    py::object fairness_bar = bars(ticks, scores, metric, base_fairness[kv.first]);
    py::list charts;
    charts.append(metric_bar);
    charts.append(fairness_bar);
    // Places the two charts side by side on the 10 by 10 grid: the first ranges, 1 to 5 and 6 to
    // 10, do not overlap, and both charts have the same second range, 0 to 9. They share the
    // feature axis, so it is titled once for the pair.
    py::list position, left, right;
    left.append(cells({1, 5}));
    left.append(cells({0, 9}));
    right.append(cells({6, 10}));
    right.append(cells({0, 9}));
    position.append(left);
    position.append(right);
    py::object sub = eq::mc().attr("SubPlots")(charts, py::arg("subplots_grid") = cells({10, 10}),
                                               py::arg("sharey") = "row", py::arg("subplots_position") = position);
    sub.attr("set_title")(kv.first);
    sub.attr("set_yaxis")(py::arg("axis_name") = "Binning Features", py::arg("nameLocation") = "end",
                          py::arg("nameGap") = 5);
    sub.attr("set_tooltip")(py::arg("precision") = 4);
    options[kv.first] = sub.attr("render")();
  }

  // Passes on `inputs` with the rewritten group definitions rather than letting the call's own
  // arguments be recorded.
  return eq::result(self, inputs, value, table, options);
}

const char* const kRunDoc =
    "Fairness and performance when one feature at a time is coarsened into the means\n"
    "of its bins.\n\n"
    "Parameters\n----------\n"
    "group_config : dict\n"
    "    Group name -> definition, as the fairness test reads it. Never changed; the\n"
    "    result's inputs record a copy with the bounds an open range took on the split.\n"
    "favorable_label : int, default 1\n    The favourable outcome, 1 or 0.\n"
    "dataset : str, default 'test'\n    The split to test.\n"
    "metric : str, optional\n"
    "    Fairness measure 'AIR', 'SMD', 'PR' or 'RR'; default 'SMD' for regression, 'AIR'\n"
    "    for classification (scored on the class-1 probabilities of a classifier).\n"
    "performance_metric : str, optional\n"
    "    'ACC', 'AUC' (default), 'F1', 'LogLoss', 'Brier' for classification; 'MSE'\n"
    "    (default), 'MAE', 'R2' for regression.\n"
    "binning_features : str, tuple or list, optional\n"
    "    The features to coarsen, each alone; default every feature. A categorical\n"
    "    feature's bins are its categories in ascending order, the two largest\n"
    "    sharing the last bin (k categories, k - 1 bins).\n"
    "binning_method : str, default 'uniform'\n"
    "    'uniform' (equal width), 'quantile' (equal counts), 'auto-xgb1' (boosted-tree\n"
    "    pre-binning) or 'precompute' (the edges given in bins).\n"
    "bins : int or dict, default 10\n    Number of bins, or feature name -> edges with 'precompute'.\n\n"
    "Returns\n-------\n"
    "ValidationResult\n"
    "    value: feature -> {'Performance': {metric: score}, 'Fairness': {group: value}};\n"
    "    table: 'Fairness' and 'Performance', one row per binned feature (index\n"
    "    'Features'); options: one figure per group, performance and fairness bars side\n"
    "    by side with the unbinned model's values as dashed red lines.";

}  // namespace

PYBIND11_MODULE(rebin_for_parity, m) {
  m.doc() = "Mitigation by re-binning.";
  using tk::arg;
  // The request name given here and the one that supplies the parameters of `run` below must stay
  // the same, or the class and its signature would describe different requests.
  tk::Class c = eq::test_class(
      m, "RebinForParity", "tarsic.testsuite.base.TestBase", "diagnose_rebin_for_parity", nullptr,
      "Mitigation by re-binning: every group's fairness and one performance score with\n"
      "each feature in turn replaced by the means of its bins.\n\n"
      "Parameters\n----------\ndataset : StudioDataSet\nmodel : ModelBase");
  eq::default_fairness_metrics(c);
  c.def("run", eq::request_params("diagnose_rebin_for_parity"), run, kRunDoc);
  c.finish();
}
