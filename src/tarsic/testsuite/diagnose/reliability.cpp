// Reliability: split-conformal prediction intervals (regression) or sets
// (classification) for every row of the judged split, and the rows whose
// intervals are widest.
#include "held.hpp"

namespace h = tarsic::testsuite::held;
namespace py = pybind11;
namespace tk = tarsic::tk;
namespace core = tarsic::core;

namespace {

const char* kRunDoc =
    "Reliability: split-conformal intervals around the model's prediction.\n\n"
    "Regression: two histogram gradient-boosting quantile models (quantiles alpha/2\n"
    "and 1 - alpha/2) of the residual, fitted on one half of the calibration rows, give\n"
    "each interval its shape; the conformity scores of the other half,\n"
    "max(q_lo - r, r - q_hi), give the ceil((1 - alpha)(n + 1))-th smallest score q\n"
    "that widens every interval [f + q_lo - q, f + q_hi + q]. Classification: the\n"
    "conformity 1 - P(true class) of the calibration rows gives q; a row's prediction\n"
    "set holds the classes c with 1 - P(c) <= q, and its width is the set's size.\n\n"
    "Parameters\n----------\n"
    "train_dataset : str, default 'test'\n    The split that calibrates.\n"
    "test_dataset : str, default 'test'\n"
    "    The split judged: every one of its rows gets an interval, in its order.\n"
    "test_size : float, default 0.5\n"
    "    In (0, 1). When the two splits are the same, the split is cross-fitted: a\n"
    "    seeded shuffle cuts it into k = max(2, round(1 / test_size)) folds and every\n"
    "    fold is judged with intervals calibrated on the other folds (0.5: two halves,\n"
    "    each judged while the other calibrates). With two different splits all of\n"
    "    train_dataset calibrates and all of test_dataset is judged.\n"
    "alpha : float, default 0.1\n    In (0, 1): the intervals aim at coverage 1 - alpha.\n"
    "max_depth : int, default 5\n    Depth of the quantile models' trees.\n"
    "width_threshold : float, default 0.1\n"
    "    In [0, 1]: the share of widest intervals compared with the rest in \"data_info\".\n"
    "random_state : int, default 0\n    Seeds the folds, the halves and the quantile models.\n\n"
    "Returns\n-------\nValidationResult with key 'diagnose_reliability'\n"
    "    value : dict\n"
    "        \"interval\": {\"X\": the judged split's features, \"Width\", \"Lower\" and\n"
    "        \"Upper\" (regression) or \"Set\" (lists of classes), \"Covered\"}, one entry\n"
    "        per row of test_dataset; \"data_info\": keywords of data_drift_test comparing\n"
    "        the widest rows (\"Unreliable\") with the rest (\"Reliable\"), positions within\n"
    "        test_dataset.\n"
    "    table : DataFrame\n        One row: \"Avg.Width\", \"Avg.Coverage\", \"Alpha\".\n"
    "    options : dict\n        Histogram of the widths, the cut of the widest share dashed.";

using Rows = std::vector<int64_t>;

py::array_t<int64_t> to_idx(const Rows& r) { return tk::to_numpy(r); }

py::object take(py::handle a, const Rows& r) { return py::reinterpret_borrow<py::object>(a)[to_idx(r)]; }

void need_rows(std::size_t have, double alpha) {
  const std::size_t need = core::conformal_rows_needed(alpha);
  if (have < need)
    h::value_error("Too few calibration rows for alpha " + h::text(py::repr(py::float_(alpha))) +
                   ": the conformal quantile needs at least " + std::to_string(need) + " rows, got " +
                   std::to_string(have) + ".");
}

struct Outcome {
  std::vector<double> lower, upper, width;
  std::vector<uint8_t> has0, has1, covered;
  explicit Outcome(std::size_t n) : lower(n), upper(n), width(n), has0(n), has1(n), covered(n) {}
};

// Intervals for the rows `judged` of (X, y, f) calibrated on the rows `cal`.
void regression_fold(const py::object& X, const py::array_t<double>& y, const py::array_t<double>& f,
                     const Rows& cal, const Rows& judged, double alpha, py::handle max_depth, py::handle seed,
                     Outcome& out) {
  py::object perm = h::np().attr("random").attr("RandomState")(seed).attr("permutation")(to_idx(cal));
  const py::ssize_t half = py::len(perm) / 2;
  py::object fit_rows = perm[py::slice(0, half, 1)], score_rows = perm[py::slice(half, py::len(perm), 1)];
  need_rows(static_cast<std::size_t>(py::len(score_rows)), alpha);
  if (half == 0) h::value_error("Too few calibration rows to fit the quantile models.");
  py::object resid = y - f;
  py::object HGB = tk::lookup("sklearn.ensemble.HistGradientBoostingRegressor");
  py::object models[2];
  const double qs[2] = {alpha / 2, 1 - alpha / 2};
  for (int k = 0; k < 2; ++k)
    models[k] = HGB(py::arg("loss") = "quantile", py::arg("quantile") = qs[k], py::arg("max_depth") = max_depth,
                    py::arg("random_state") = seed)
                    .attr("fit")(X[fit_rows], resid[fit_rows]);
  py::array_t<double> lo_s = h::doubles(models[0].attr("predict")(X[score_rows]));
  py::array_t<double> hi_s = h::doubles(models[1].attr("predict")(X[score_rows]));
  py::array_t<double> r_s = h::doubles(resid[score_rows]);
  std::vector<double> scores(static_cast<std::size_t>(r_s.size()));
  for (std::size_t i = 0; i < scores.size(); ++i)
    scores[i] = std::max(lo_s.data()[i] - r_s.data()[i], r_s.data()[i] - hi_s.data()[i]);
  const double q = core::conformal_quantile(std::move(scores), alpha);
  py::array_t<double> lo = h::doubles(models[0].attr("predict")(take(X, judged)));
  py::array_t<double> hi = h::doubles(models[1].attr("predict")(take(X, judged)));
  py::array_t<double> yj = h::doubles(take(y, judged)), fj = h::doubles(take(f, judged));
  core::Intervals iv = core::conformal_intervals(yj.data(), fj.data(), lo.data(), hi.data(), judged.size(), q);
  for (std::size_t i = 0; i < judged.size(); ++i) {
    const std::size_t r = static_cast<std::size_t>(judged[i]);
    out.lower[r] = iv.lower[i];
    out.upper[r] = iv.upper[i];
    out.width[r] = iv.width[i];
    out.covered[r] = iv.covered[i];
  }
}

void classification_fold(const py::array_t<double>& y, const py::array_t<double>& p1, const Rows& cal,
                         const Rows& judged, double alpha, Outcome& out) {
  need_rows(cal.size(), alpha);
  std::vector<double> scores(cal.size());
  for (std::size_t i = 0; i < cal.size(); ++i) {
    const std::size_t r = static_cast<std::size_t>(cal[i]);
    scores[i] = y.data()[r] == 1.0 ? 1 - p1.data()[r] : p1.data()[r];
  }
  const double q = core::conformal_quantile(std::move(scores), alpha);
  std::vector<double> yj(judged.size()), pj(judged.size());
  for (std::size_t i = 0; i < judged.size(); ++i) {
    yj[i] = y.data()[judged[i]];
    pj[i] = p1.data()[judged[i]];
  }
  core::Sets sets = core::conformal_sets(yj.data(), pj.data(), judged.size(), q);
  for (std::size_t i = 0; i < judged.size(); ++i) {
    const std::size_t r = static_cast<std::size_t>(judged[i]);
    out.has0[r] = sets.has0[i];
    out.has1[r] = sets.has1[i];
    out.width[r] = sets.width[i];
    out.covered[r] = sets.covered[i];
  }
}

Rows all_rows(std::size_t n) {
  Rows r(n);
  for (std::size_t i = 0; i < n; ++i) r[i] = static_cast<int64_t>(i);
  return r;
}

py::object run(tk::Call& call) {
  py::object self = call.self();
  const double test_size = h::in_range(call["test_size"], "test_size", 0, 1, true, true);
  const double alpha = h::in_range(call["alpha"], "alpha", 0, 1, true, true);
  const double width_threshold = h::in_range(call["width_threshold"], "width_threshold", 0, 1, false, false);
  if (call.as<long>("max_depth") < 1)
    h::value_error("Argument 'max_depth' must be at least 1, got " + h::text(call["max_depth"]) + ".");
  py::object model = self.attr("model");
  const bool cls = h::is_classification(model);
  const bool same = h::text(call["train_dataset"]) == h::text(call["test_dataset"]);
  h::Split judged = h::split(self, call["test_dataset"]);
  const std::size_t n = static_cast<std::size_t>(judged.n);
  py::object seed = call["random_state"];

  Outcome out(n);
  py::array_t<double> f_j = h::doubles(self.attr("_residual_prediction")(judged.X));
  py::object Xj = h::np().attr("asarray")(judged.X);
  if (same) {
    const long k = std::max(2L, py::int_(tk::import("builtins").attr("round")(1.0 / test_size)).cast<long>());
    if (static_cast<std::size_t>(k) > n)
      h::value_error("The split '" + judged.name + "' has " + std::to_string(n) + " rows; cross-fitting needs " +
                     std::to_string(k) + ".");
    py::object perm = h::np().attr("random").attr("RandomState")(seed).attr("permutation")(judged.n);
    py::list folds = h::np().attr("array_split")(perm, k);
    std::vector<Rows> fold_rows;
    for (auto fold : folds) {
      py::array_t<int64_t> a = h::np().attr("sort")(fold).attr("astype")("int64");
      fold_rows.emplace_back(a.data(), a.data() + a.size());
    }
    for (std::size_t f = 0; f < fold_rows.size(); ++f) {
      Rows cal;
      for (std::size_t g = 0; g < fold_rows.size(); ++g)
        if (g != f) cal.insert(cal.end(), fold_rows[g].begin(), fold_rows[g].end());
      std::sort(cal.begin(), cal.end());
      if (cls) classification_fold(judged.yf, f_j, cal, fold_rows[f], alpha, out);
      else regression_fold(Xj, judged.yf, f_j, cal, fold_rows[f], alpha, call["max_depth"], seed, out);
    }
  } else {
    h::Split calib = h::split(self, call["train_dataset"]);
    py::array_t<double> f_c = h::doubles(self.attr("_residual_prediction")(calib.X));
    // calibration rows first, then the judged rows, in one table
    const std::size_t nc = static_cast<std::size_t>(calib.n);
    py::object X = h::np().attr("concatenate")(py::make_tuple(h::np().attr("asarray")(calib.X), Xj));
    py::array_t<double> y = h::np().attr("concatenate")(py::make_tuple(calib.yf, judged.yf));
    py::array_t<double> f = h::np().attr("concatenate")(py::make_tuple(f_c, f_j));
    Rows cal = all_rows(nc), rows(n);
    for (std::size_t i = 0; i < n; ++i) rows[i] = static_cast<int64_t>(nc + i);
    Outcome both(nc + n);
    if (cls) classification_fold(y, f, cal, rows, alpha, both);
    else regression_fold(X, y, f, cal, rows, alpha, call["max_depth"], seed, both);
    for (std::size_t i = 0; i < n; ++i) {
      out.lower[i] = both.lower[nc + i];
      out.upper[i] = both.upper[nc + i];
      out.width[i] = both.width[nc + i];
      out.covered[i] = both.covered[nc + i];
      out.has0[i] = both.has0[nc + i];
      out.has1[i] = both.has1[nc + i];
    }
  }

  py::dict interval;
  interval["X"] = Xj;
  interval["Width"] = tk::to_numpy(out.width);
  if (cls) {
    py::list sets;
    py::list s0, s1, s01, none_;
    s0.append(0);
    s1.append(1);
    s01.append(0);
    s01.append(1);
    for (std::size_t i = 0; i < n; ++i) {
      const py::list& pick = out.has0[i] ? (out.has1[i] ? s01 : s0) : (out.has1[i] ? s1 : none_);
      sets.append(py::list(pick));
    }
    interval["Set"] = sets;
  } else {
    interval["Lower"] = tk::to_numpy(out.lower);
    interval["Upper"] = tk::to_numpy(out.upper);
  }
  interval["Covered"] = tk::to_numpy(out.covered).attr("astype")("bool");

  const std::size_t k = core::share_count(width_threshold, n);
  Rows widest = core::top_rows(out.width.data(), n, k);
  py::dict value;
  value["interval"] = interval;
  value["data_info"] = h::data_info(judged.name, widest, n, "Unreliable", "Reliable");

  double wsum = 0, csum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    wsum += out.width[i];
    csum += out.covered[i];
  }
  py::dict cols;
  cols["Avg.Width"] = py::make_tuple(wsum / static_cast<double>(n));
  cols["Avg.Coverage"] = py::make_tuple(csum / static_cast<double>(n));
  cols["Alpha"] = py::make_tuple(alpha);
  py::object table = h::pd().attr("DataFrame")(cols);

  double cut = *std::max_element(out.width.begin(), out.width.end());
  for (int64_t r : widest) cut = std::min(cut, out.width[static_cast<std::size_t>(r)]);
  py::object hist = h::mc().attr("histplot")(interval["Width"]);
  // the legend says what the dashed line marks
  const std::string cut_name =
      "Cut-off of the widest " + py::str(py::str("{:g}%").attr("format")(width_threshold * 100)).cast<std::string>();
  hist.attr("add_vline")(cut, py::arg("line_type") = "dashed", py::arg("color") = "red",
                         py::arg("name") = cut_name);
  hist.attr("set_legend")();
  hist.attr("set_xaxis")(py::arg("axis_name") = cls ? "Set Size" : "Interval Width");
  hist.attr("set_yaxis")(py::arg("axis_name") = "Counts");
  hist.attr("set_title")(py::str("Reliability"));
  return h::result(self, call, value, table, hist.attr("render")());
}

}  // namespace

PYBIND11_MODULE(reliability, m) {
  m.doc() = "Reliability.";
  tk::Class c = h::test_class(m, "ReliabilityTest", "diagnose_reliability", "Reliability",
                              "ReliabilityTest: conformal prediction intervals and the rows they trust least.");
  c.def("run", h::run_params("diagnose_reliability"), run, kRunDoc);
  c.finish();
}
