// Reliability: split-conformal prediction intervals (regression) or sets
// (classification) for every row of the judged split, and the rows whose
// intervals are widest.
#include "held.hpp"
#include "core/order_stat.hpp"
#include <tarsic_tk/pools.hpp>
#include "tarsic/testsuite/array_sequence.hpp"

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

py::array_t<int64_t> to_idx(const int64_t* rows, std::size_t m) {
  py::array_t<int64_t> a(static_cast<py::ssize_t>(m));
  std::copy(rows, rows + m, a.mutable_data());
  return a;
}
py::array_t<int64_t> to_idx(const Rows& r) { return to_idx(r.data(), r.size()); }

void need_rows(std::size_t have, double alpha) {
  const std::size_t need = core::conformal_rows_needed(alpha);
  if (have < need)
    h::value_error("Too few calibration rows for alpha " + h::text(py::repr(py::float_(alpha))) +
                   ": the conformal quantile needs at least " + std::to_string(need) + " rows, got " +
                   std::to_string(have) + ".");
}

// The interval table, one entry per judged row, written in place by the folds.
struct Outcome {
  py::array_t<double> lower, upper, width;
  py::array_t<bool> covered;
  py::array_t<bool> members;  // classification: (rows, 2), whether class 0 and class 1 are in
  core::ConformalTable table;
  Outcome(std::size_t n, bool sets) : width(static_cast<py::ssize_t>(n)), covered(static_cast<py::ssize_t>(n)) {
    table.width = width.mutable_data();
    table.covered = reinterpret_cast<std::uint8_t*>(covered.mutable_data());
    if (sets) {
      members = py::array_t<bool>({static_cast<py::ssize_t>(n), py::ssize_t(2)});
      table.has0 = reinterpret_cast<std::uint8_t*>(members.mutable_data());
      table.has1 = table.has0 + 1;
      table.set_stride = 2;
    } else {
      lower = py::array_t<double>(static_cast<py::ssize_t>(n));
      upper = py::array_t<double>(static_cast<py::ssize_t>(n));
      table.lower = lower.mutable_data();
      table.upper = upper.mutable_data();
    }
  }
};

// A split's features as the quantile models are given them: rows of a
// C-ordered float64 matrix are gathered in the core, any other array's by
// numpy's indexing.
struct Features {
  py::object X;
  py::array_t<double, py::array::c_style> dense;
  bool is_dense = false;
  std::size_t p = 0;
  explicit Features(py::object x) : X(std::move(x)) {
    is_dense = py::isinstance<py::array_t<double, py::array::c_style>>(X) && py::array(X).ndim() == 2;
    if (is_dense) {
      dense = X;
      p = static_cast<std::size_t>(dense.shape(1));
    }
  }
  py::object take(const int64_t* rows, std::size_t m) const {
    if (!is_dense) return X[to_idx(rows, m)];
    py::array_t<double> out({static_cast<py::ssize_t>(m), static_cast<py::ssize_t>(p)});
    double* to = out.mutable_data();
    {
      py::gil_scoped_release nogil;
      core::gather_rows(dense.data(), p, rows, m, to);
    }
    return out;
  }
};

// Rows a quantile model predicts in one call: the predictions of a row do
// not depend on the others asked with it, and a block this size holds only
// a few megabytes of gathered features.
constexpr std::size_t kPredictRows = std::size_t(1) << 16;

// The model's predictions of the rows `rows` of X, asked a block at a time.
std::vector<double> predict_rows(py::handle model, const Features& X, const int64_t* rows, std::size_t m) {
  std::vector<double> out(m);
  py::object predict = model.attr("predict");
  for (std::size_t first = 0; first < m; first += kPredictRows) {
    const std::size_t count = std::min(kPredictRows, m - first);
    py::array_t<double> pred = h::doubles(predict(X.take(rows + first, count)));
    if (static_cast<std::size_t>(pred.size()) != count)
      h::value_error("The quantile model gave " + std::to_string(pred.size()) + " predictions for " +
                     std::to_string(count) + " rows.");
    std::copy(pred.data(), pred.data() + count, out.begin() + static_cast<std::ptrdiff_t>(first));
  }
  return out;
}

// What calibrates a fold: features, response and prediction of the rows `cal`.
struct Calibration {
  const Features& X;
  const py::array_t<double>& y;
  const py::array_t<double>& f;
  const Rows& cal;
};

// Intervals for the rows `judged` of (Xj, y, f): the quantile models are fitted
// on one half of the calibration rows and scored on the other.
void regression_fold(const Calibration& c, const Features& Xj, const py::array_t<double>& y,
                     const py::array_t<double>& f, const Rows& judged, double alpha, py::handle max_depth,
                     py::handle seed, Outcome& out) {
  py::array_t<int64_t, py::array::c_style | py::array::forcecast> perm =
      h::np().attr("random").attr("RandomState")(seed).attr("permutation")(to_idx(c.cal));
  const std::size_t half = static_cast<std::size_t>(perm.size()) / 2, n_score = static_cast<std::size_t>(perm.size()) - half;
  const int64_t* fit_rows = perm.data();
  const int64_t* score_rows = perm.data() + half;
  need_rows(n_score, alpha);
  if (half == 0) h::value_error("Too few calibration rows to fit the quantile models.");
  py::array_t<double> resid(static_cast<py::ssize_t>(half));
  core::residuals_at(c.y.data(), c.f.data(), fit_rows, half, resid.mutable_data());
  py::object HGB = tk::lookup("sklearn.ensemble.HistGradientBoostingRegressor");
  py::object models[2];
  const double qs[2] = {alpha / 2, 1 - alpha / 2};
  {
    const auto pool = tk::hold_pools(tk::PoolFamily::openmp, tk::pool_threads_for_rows(half));  // the quantile models fit on few rows
    py::object X_fit = c.X.take(fit_rows, half);
    for (int k = 0; k < 2; ++k)
      models[k] = HGB(py::arg("loss") = "quantile", py::arg("quantile") = qs[k], py::arg("max_depth") = max_depth,
                      py::arg("random_state") = seed)
                      .attr("fit")(X_fit, resid);
  }
  // a prediction's pool is sized by the rows it predicts, not by the fit's
  std::vector<double> lo_s, hi_s, lo, hi;
  {
    const auto pool = tk::hold_pools(tk::PoolFamily::openmp, tk::pool_threads_for_rows(n_score));
    lo_s = predict_rows(models[0], c.X, score_rows, n_score);
    hi_s = predict_rows(models[1], c.X, score_rows, n_score);
  }
  {
    const auto pool = tk::hold_pools(tk::PoolFamily::openmp, tk::pool_threads_for_rows(judged.size()));
    lo = predict_rows(models[0], Xj, judged.data(), judged.size());
    hi = predict_rows(models[1], Xj, judged.data(), judged.size());
  }
  core::conformal_fold_intervals(c.y.data(), c.f.data(), score_rows, n_score, lo_s.data(), hi_s.data(), y.data(),
                                 f.data(), judged.data(), judged.size(), lo.data(), hi.data(), alpha, out.table);
}

void classification_fold(const Calibration& c, const py::array_t<double>& y, const py::array_t<double>& p1,
                         const Rows& judged, double alpha, Outcome& out) {
  need_rows(c.cal.size(), alpha);
  core::conformal_fold_sets(c.y.data(), c.f.data(), c.cal.data(), c.cal.size(), y.data(), p1.data(), judged.data(),
                            judged.size(), alpha, out.table);
}

Rows all_rows(std::size_t n) {
  Rows r(n);
  for (std::size_t i = 0; i < n; ++i) r[i] = static_cast<int64_t>(i);
  return r;
}

// ------------------------------------------------------------------ prediction sets

// The "Set" entry: each row's prediction set as a read-only sequence of lists of
// classes, held as one (rows, 2) membership array. A row's list is made when it is
// read (a new list each time); equal to the list of the same lists.
const char* kSetsModule = "tarsic.testsuite.diagnose.reliability";

py::object members(py::handle self) { return self.attr("_members"); }

// The rows [first, last) as lists, from shared class numbers.
py::list set_lists(py::handle self, py::ssize_t first, py::ssize_t last) {
  py::array_t<bool, py::array::c_style | py::array::forcecast> m = members(self);
  const bool* has = m.data();
  py::list sets(last - first);
  py::int_ zero(0), one(1);
  for (py::ssize_t i = first; i < last; ++i) {
    const bool h0 = has[2 * i], h1 = has[2 * i + 1];
    py::list s(static_cast<py::ssize_t>(h0) + static_cast<py::ssize_t>(h1));
    py::ssize_t at = 0;
    if (h0) s[at++] = zero;
    if (h1) s[at++] = one;
    sets[i - first] = std::move(s);
  }
  return sets;
}

const tarsic::testsuite::ArraySequence kSets{"_members", set_lists, false};

py::object prediction_sets(const Outcome& out) {
  out.members.attr("flags").attr("writeable") = false;
  return tk::import(kSetsModule).attr("PredictionSets")(out.members);
}

void add_prediction_sets(py::module_ m) {
  using tk::arg;
  tk::Class c(m, "PredictionSets", py::make_tuple(tk::lookup("collections.abc.Sequence")));
  c.doc("Prediction sets, one a row: a read-only sequence of lists of the classes (0, 1) in\n"
        "each row's set, held as one (rows, 2) boolean membership array (`members`).\n"
        "Compares equal to a list of the same lists; tolist() gives the plain lists.");
  c.def("__init__", {arg("members")}, [](tk::Call& call) -> py::object {
    py::object a = tk::import("numpy").attr("array")(call["members"], py::arg("dtype") = "bool");
    if (py::len(a.attr("shape")) != 2 || a.attr("shape")[py::int_(1)].cast<long>() != 2)
      tk::raise(PyExc_ValueError, "Argument 'members': one row of two flags (class 0, class 1) per set.");
    a.attr("flags").attr("writeable") = false;
    py::setattr(call.self(), "_members", a);
    return py::none();
  });
  c.property("members", [](tk::Call& call) -> py::object { return members(call.self()); }, nullptr,
             "The (rows, 2) membership array: whether class 0 and class 1 are in each row's set.");
  tarsic::testsuite::add_array_sequence(c, kSets);
  c.def("__getitem__", {arg("index")}, [](tk::Call& call) -> py::object {
    py::object self = call.self(), index = call["index"];
    const py::ssize_t n = py::len(members(self));
    if (py::isinstance<py::slice>(index)) {
      py::list all = set_lists(self, 0, n);
      return all[py::reinterpret_borrow<py::slice>(index)];
    }
    py::ssize_t i = py::int_(tk::lookup("operator.index")(index)).cast<py::ssize_t>();
    if (i < 0) i += n;
    if (i < 0 || i >= n) throw py::index_error("PredictionSets index out of range");
    return set_lists(self, i, i + 1)[0];
  });
  c.attr("__hash__", py::none());
  c.finish();
}

// The keywords of the drift test comparing the widest rows with the rest; the
// positions stay one array each, as the fairness groups keep theirs.
py::dict widest_rows_info(const std::string& split_name, py::array_t<int64_t> widest, py::array_t<int64_t> rest) {
  py::object positions = tk::lookup("tarsic.testsuite.utils.equity_metrics.RowPositions");
  py::dict d;
  d["dataset1"] = split_name;
  d["dataset2"] = split_name;
  d["sample_idx1"] = positions(widest);
  d["sample_idx2"] = positions(rest);
  d["name1"] = "Unreliable";
  d["name2"] = "Reliable";
  return d;
}

// The widest k of the n widths and the rest, ascending; whole widths of a short
// range (a tally) in one pass.
std::pair<py::array_t<int64_t>, py::array_t<int64_t>> widest_and_rest(const double* width, std::size_t n,
                                                                        std::size_t k, const core::Tally* tally) {
  py::array_t<int64_t> top(static_cast<py::ssize_t>(k)), rest(static_cast<py::ssize_t>(n - k));
  int64_t* to = rest.mutable_data();
  int64_t* up = top.mutable_data();
  py::gil_scoped_release nogil;
  if (tally) {
    core::split_top_rows(width, *tally, k, up, to);
    return {top, rest};
  }
  const Rows widest = core::top_rows(width, n, k);
  std::copy(widest.begin(), widest.end(), up);
  // the rest: the rows between the widest ones, which come ascending
  int64_t from = 0;
  for (int64_t w : widest) {
    for (int64_t r = from; r < w; ++r) *to++ = r;
    from = w + 1;
  }
  for (int64_t r = from; r < static_cast<int64_t>(n); ++r) *to++ = r;
  return {top, rest};
}

// The histogram of the widths as the histogram builder's automatic binning draws
// it (numpy's "auto" bins, 50 where that makes more than 100), counted in the core
// from the widths in place; widths that are not all finite, or whose range no
// double holds, are left to the builder, which drops what is not finite.
py::object width_histogram(py::handle widths, const double* width, std::size_t n, const core::Span& span,
                           const core::Tally* tally) {
  if (n == 0) return h::mc().attr("histplot")(widths);
  if (!span.finite) return h::mc().attr("histplot")(widths);
  if (!std::isfinite(span.hi - span.lo))
    return h::mc().attr("histplot")(widths, py::arg("bins") = 50);  // the most automatic bins
  const double log2_n = h::np().attr("log2")(static_cast<double>(n)).cast<double>();
  std::size_t bins = 0;
  {
    py::gil_scoped_release nogil;
    bins = tally ? core::auto_bin_count(*tally, log2_n) : core::auto_bin_count(width, n, log2_n);
  }
  if (bins > 100) bins = 50;
  py::array_t<double> edges(static_cast<py::ssize_t>(bins + 1));
  py::array_t<std::int64_t> counts(static_cast<py::ssize_t>(bins));
  double* e = edges.mutable_data();
  std::int64_t* c = counts.mutable_data();
  {
    py::gil_scoped_release nogil;
    if (tally) core::uniform_histogram(*tally, bins, e, c);
    else core::uniform_histogram(width, n, bins, e, c);
  }
  return h::mc().attr("histplot_counted")(edges, counts);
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

  Outcome out(n, cls);
  py::array_t<double> f_j = h::doubles(self.attr("_residual_prediction")(judged.X));
  const Features Xj(h::np().attr("asarray")(judged.X));
  if (same) {
    const long k = std::max(2L, py::int_(tk::import("builtins").attr("round")(1.0 / test_size)).cast<long>());
    if (static_cast<std::size_t>(k) > n)
      h::value_error("The split '" + judged.name + "' has " + std::to_string(n) + " rows; cross-fitting needs " +
                     std::to_string(k) + ".");
    py::array_t<int64_t, py::array::c_style | py::array::forcecast> perm =
        h::np().attr("random").attr("RandomState")(seed).attr("permutation")(judged.n);
    // the folds numpy's array_split cuts from the shuffle, each fold's rows ascending
    const std::vector<std::int32_t> fold = core::fold_of_rows(perm.data(), n, static_cast<std::size_t>(k));
    perm = py::array_t<int64_t, py::array::c_style | py::array::forcecast>();
    if (cls) {
      // the first fold is the longest: its calibration rows are the fewest
      need_rows(n - (n / static_cast<std::size_t>(k) + (n % static_cast<std::size_t>(k) ? 1 : 0)), alpha);
      py::gil_scoped_release nogil;
      core::conformal_cross_sets(judged.yf.data(), f_j.data(), fold.data(), n, static_cast<std::size_t>(k), alpha,
                                 out.table);
    } else {
      for (std::int32_t g = 0; g < static_cast<std::int32_t>(k); ++g) {
        const Rows judged_rows = core::rows_of_fold(fold, g, true), cal = core::rows_of_fold(fold, g, false);
        const Calibration c{Xj, judged.yf, f_j, cal};
        regression_fold(c, Xj, judged.yf, f_j, judged_rows, alpha, call["max_depth"], seed, out);
      }
    }
  } else {
    h::Split calib = h::split(self, call["train_dataset"]);
    py::array_t<double> f_c = h::doubles(self.attr("_residual_prediction")(calib.X));
    // all of the calibration split calibrates, every judged row is judged
    const Rows cal = all_rows(static_cast<std::size_t>(calib.n)), rows = all_rows(n);
    const Features X_cal(h::np().attr("asarray")(calib.X));
    const Calibration c{X_cal, calib.yf, f_c, cal};
    if (cls) classification_fold(c, judged.yf, f_j, rows, alpha, out);
    else regression_fold(c, Xj, judged.yf, f_j, rows, alpha, call["max_depth"], seed, out);
  }

  py::dict interval;
  interval["X"] = Xj.X;
  interval["Width"] = out.width;
  if (cls) {
    interval["Set"] = prediction_sets(out);
  } else {
    interval["Lower"] = out.lower;
    interval["Upper"] = out.upper;
  }
  interval["Covered"] = out.covered;

  const std::size_t k = core::share_count(width_threshold, n);
  const double* width = out.width.data();
  const std::uint8_t* covered = out.table.covered;
  // set sizes and other whole widths of a short range: counted once, the widest rows, the
  // histogram's bins and counts read from the counts
  core::Span span;
  core::Tally tally;
  bool tallied = false;
  if (n > 0) {
    py::gil_scoped_release nogil;
    span = core::value_span(width, n);
    tallied = core::tally_whole(width, n, span, 1024, tally);
  }
  const auto [widest, rest] = widest_and_rest(width, n, k, tallied ? &tally : nullptr);
  py::dict value;
  value["interval"] = interval;
  value["data_info"] = widest_rows_info(judged.name, widest, rest);

  const core::ConformalSummary sum = core::conformal_summary(width, covered, n, widest.data(), k);
  py::dict cols;
  cols["Avg.Width"] = py::make_tuple(sum.width_sum / static_cast<double>(n));
  cols["Avg.Coverage"] = py::make_tuple(static_cast<double>(sum.covered) / static_cast<double>(n));
  cols["Alpha"] = py::make_tuple(alpha);
  py::object table = h::pd().attr("DataFrame")(cols);

  const double cut = sum.cut;
  py::object hist = width_histogram(interval["Width"], width, n, span, tallied ? &tally : nullptr);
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
  add_prediction_sets(m);
}
