// Group fairness: one fairness measure per protected/reference pair of a
// group configuration, and for pairs defined by a feature the two groups'
// output distributions compared by their empirical distribution functions
// and the Kolmogorov-Smirnov distance.
#include "equity_common.hpp"
#include "tarsic/utils/model_output.hpp"

#include <tarsic_tk/pools.hpp>

#include "../utils/ks_test.hpp"
#include "core/ecdf_points.hpp"
#include "core/group_members.hpp"
#include "core/parallel.hpp"

#include <exception>
#include <functional>
#include <memory>

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace eq = tarsic::testsuite::equity;

namespace {


// "fairness" names the bar chart of all groups in the options; a group of
// that name would lose its distribution chart to it.
void refuse_reserved_names(py::handle group_config) {
  if (!py::isinstance(group_config, tk::lookup("collections.abc.Mapping"))) return;
  if (py::reinterpret_borrow<py::object>(group_config).contains("fairness"))
    tk::raise(PyExc_ValueError,
              "The group name 'fairness' is reserved for the chart of all groups; rename that group.");
}

py::object format4(py::handle v) { return py::module_::import("builtins").attr("format")(v, "0.4f"); }

py::object visualize_fairness(tk::Call& c) {
  py::object bar = eq::mc().attr("barplot")(py::arg("x") = c["ticks"], py::arg("y") = c["scores"],
                                            py::arg("orient") = "vertical");
  bar.attr("set_xaxis")(py::arg("axis_name") = "Group Names");
  bar.attr("set_yaxis")(py::arg("axis_name") = c["metric"]);
  bar.attr("set_tooltip")(py::arg("precision") = 4);
  py::object threshold = c["threshold"];
  if (!threshold.is_none()) bar.attr("add_hline")(threshold, py::arg("line_type") = "dashed", py::arg("color") = "red");
  return bar.attr("render")();
}

py::object visualize_ecdf(tk::Call& c) {
  // the builder draws a large group's curve at a fixed grid of quantiles
  py::list xs, ys, labels;
  xs.append(c["refx"]);
  xs.append(c["prox"]);
  ys.append(c["refy"]);
  ys.append(c["proy"]);
  labels.append("Reference");
  labels.append("Protected");
  py::object line = eq::mc().attr("ecdfplot")(py::arg("x") = xs, py::arg("y") = ys, py::arg("label") = labels);
  line.attr("set_xaxis")(py::arg("axis_name") = "prediction");
  line.attr("set_yaxis")(py::arg("axis_name") = "cdf");
  line.attr("set_tooltip")(py::arg("precision") = 4);
  line.attr("set_legend")();
  std::string title = "KS = " + format4(c["metric_score"]).cast<std::string>() + "; p = " +
                      format4(c["p_value"]).cast<std::string>() + " (" +
                      py::str(c["group_name"]).cast<std::string>() + ")";
  line.attr("set_title")(title);
  return line.attr("render")();
}

py::object member_mask(py::handle weights, py::ssize_t n) {
  py::module_ np = eq::np();
  py::object mask = np.attr("zeros")(n, py::arg("dtype") = "bool");
  py::object hits = np.attr("flatnonzero")(np.attr("asarray")(weights).attr("__eq__")(1));
  mask.attr("__setitem__")(hits, true);
  return mask;
}

py::object visualize_distance(tk::Call& c) {
  py::object X = eq::np().attr("asarray")(c["X"]);
  const py::ssize_t n = py::len(X);
  py::object pmask = member_mask(c["pgroup_weights"], n), rmask = member_mask(c["rgroup_weights"], n);
  py::object result = tk::import("tarsic.testsuite.utils.gap_metrics").attr("get_data_distance")(
      py::arg("X") = X[pmask].attr("astype")("float64"), py::arg("Y") = X[rmask].attr("astype")("float64"),
      py::arg("x_name") = "Protected Samples", py::arg("y_name") = "Reference Samples",
      py::arg("feature_names") = c["feature_names"], py::arg("feature_types") = c["feature_types"],
      py::arg("distance_metric") = c["distance_metric"], py::arg("psi_method") = c["psi_method"],
      py::arg("psi_bins") = c["psi_bins"]);
  py::tuple pair = py::tuple(result);
  if (pair.size() != 2) tk::raise(PyExc_ValueError, "get_data_distance must give two items");
  return py::make_tuple(pair[0], pair[1]);
}

// The outputs the distributions compare, read in place: column 1 of the
// classifier's predict_proba (strided, no copy when it is float64), or the
// predictions.
struct Outputs {
  py::object keep;
  tarsic::core::SampleView values;
  explicit operator bool() const { return static_cast<bool>(keep); }
};

// Column 1 of the classifier's checked predict_proba.
py::object positive_column(py::handle model, py::handle X) {
  py::object p = eq::np().attr("asarray")(
      tarsic::utils::model_output(model, "predict_proba", X, tarsic::utils::Output::Probabilities));
  return p[py::make_tuple(eq::all_rows(), 1)];
}

Outputs outputs_of(py::handle column) {
  py::array a = eq::np().attr("asarray")(column);
  if (a.ndim() != 1 || !a.dtype().equal(py::dtype::of<double>()) || a.strides(0) % 8 != 0)
    a = eq::flat(a);
  Outputs out;
  out.keep = a;
  out.values = {static_cast<const double*>(a.data()), a.strides(0) / 8, static_cast<std::size_t>(a.shape(0))};
  return out;
}

Outputs output_column(bool classification, py::handle model, py::handle X, py::handle prediction) {
  return outputs_of(classification ? positive_column(model, X) : py::reinterpret_borrow<py::object>(prediction));
}

// The model's checked predictions as a 1-D float array, as eq::predictions
// gives them, with numbers turned into floats once: the check then reads the
// floats themselves rather than a float copy of its own. Text or other
// outputs go the common way.
py::object float_predictions(py::handle model, py::handle X, bool classification) {
  namespace mo = tarsic::utils;
  const mo::Output kind = classification ? mo::Output::Labels : mo::Output::Predictions;
  py::object out;
  {
    const mo::PendingCheck pending(model, kind);
    out = model.attr("predict")(X);
  }
  py::object a = eq::np().attr("asarray")(out);
  const std::string dtype = py::str(a.attr("dtype").attr("kind"));
  if (dtype.size() != 1 || std::string("biuf").find(dtype) == std::string::npos)
    return eq::flat(mo::checked_output(model, X, std::move(out), kind));
  a = eq::np().attr("asarray")(a, py::arg("dtype") = "float64");  // the shape kept for the check
  return eq::flat(mo::checked_output(model, X, std::move(a), kind));
}

// Rows from which a classifier's probabilities are asked for beside the
// reading of the groups.
constexpr py::ssize_t kRowsBeside = 20000;

// A model call run in a second interpreter thread while this one does work
// of its own: a model's predict_proba spends most of its time in numpy and
// BLAS loops that let go of the interpreter. The second thread holds a seat
// of the thread budget while it runs; with none free (one thread) the call
// runs where its result is asked for. The thread is always joined before
// this goes, errors and all.
class CallBeside {
 public:
  // `beside` false: the call runs where its result is asked for.
  CallBeside(std::function<py::object()> call, bool beside) : call_(std::move(call)) {
    if (!beside) return;
    seat_ = tarsic::core::ThreadSeat::spare();
    if (!seat_) return;
    auto state = state_ = std::make_shared<State>();
    auto call_copy = call_;
    py::cpp_function target([state, call_copy]() {
      try {
        state->value = call_copy();
      } catch (...) {
        state->error = std::current_exception();
      }
    });
    thread_ = tk::lookup("threading.Thread")(py::arg("target") = target, py::arg("daemon") = true);
    thread_.attr("start")();
  }
  CallBeside(const CallBeside&) = delete;
  CallBeside& operator=(const CallBeside&) = delete;
  ~CallBeside() {
    try {
      join();
    } catch (...) {
      PyErr_Clear();
    }
  }
  py::object get() {
    if (!thread_) return call_();
    join();
    if (state_->error) std::rethrow_exception(state_->error);
    return std::move(state_->value);
  }

 private:
  struct State {
    py::object value;
    std::exception_ptr error;
  };
  // A join cut short (an interrupt) leaves the seat held, and the next try,
  // at the latest when this goes, waits again.
  void join() {
    if (!thread_ || joined_) return;
    thread_.attr("join")();
    joined_ = true;
    seat_ = tarsic::core::ThreadSeat();
  }
  std::function<py::object()> call_;
  tarsic::core::ThreadSeat seat_;
  std::shared_ptr<State> state_;
  py::object thread_;
  bool joined_ = false;
};

// The two groups' distribution curves as their chart draws them, and the KS
// test of their outputs.
struct GroupCharts {
  py::object refx, refy, prox, proy;
  double distance = 0.0, p_value = 0.0;
};

// A feature group's members with the outputs at them, read in one pass over
// both sides' weights and the outputs: the rows for the drift test's form,
// the values for the curves.
struct Gathered {
  py::array_t<std::int64_t> protected_rows, reference_rows;
  tarsic::core::MemberValues protected_values, reference_values;
};

Gathered gather_members(py::handle protected_w, py::handle reference_w, const Outputs& outputs) {
  using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;
  Doubles p = Doubles::ensure(protected_w), r = Doubles::ensure(reference_w);
  if (!p || !r) throw py::error_already_set();
  tarsic::core::GatheredMembers g;
  {
    py::gil_scoped_release nogil;
    g = tarsic::core::gathered_members(p.data(), static_cast<std::size_t>(p.size()), r.data(),
                                       static_cast<std::size_t>(r.size()), outputs.values);
  }
  Gathered out;
  out.protected_rows = eq::detail::owned_rows(std::move(g.members.first));
  out.reference_rows = eq::detail::owned_rows(std::move(g.members.second));
  out.protected_values = std::move(g.first);
  out.reference_values = std::move(g.second);
  return out;
}

tarsic::core::GatheredGroup side(const tarsic::core::MemberValues& v, py::ssize_t total) {
  tarsic::core::GatheredGroup g;
  g.values = v.values.data();
  g.present = v.values.size();
  g.total = static_cast<std::size_t>(total);
  g.lo = v.lo;
  g.hi = v.hi;
  return g;
}

GroupCharts group_charts(const Gathered& members) {
  py::module_ config = tk::import("vistrel.plot.config");
  const std::size_t full_limit = config.attr("ECDF_POINTS").cast<std::size_t>();
  py::object levels = eq::np().attr("linspace")(0.0, 1.0, config.attr("ECDF_LEVELS"));
  const std::vector<double> thresholds = levels.attr("__sub__")(1e-12).cast<std::vector<double>>();
  tarsic::core::GroupCurves curves;
  {
    py::gil_scoped_release nogil;
    curves = tarsic::core::group_curves_of(side(members.reference_values, members.reference_rows.size()),
                                           side(members.protected_values, members.protected_rows.size()),
                                           thresholds, full_limit);
  }
  if (curves.first_present == 0 || curves.second_present == 0)
    throw py::value_error("Data passed to ks_2samp must not be empty");
  GroupCharts out;
  out.refx = tk::to_numpy(curves.first.x);
  out.refy = tk::to_numpy(curves.first.y);
  out.prox = tk::to_numpy(curves.second.x);
  out.proy = tk::to_numpy(curves.second.y);
  out.distance = curves.statistic;
  out.p_value = tarsic::testsuite::ks::ks_pvalue(curves.first_present, curves.second_present, out.distance);
  return out;
}

py::object run(tk::Call& c) {
  py::object self = c.self();
  // the model's predictions on one BLAS thread: its pool would spin beside our kernels
  const auto blas = tk::hold_pools(tk::PoolFamily::blas, 1);
  py::object group_config = c["group_config"];
  refuse_reserved_names(group_config);
  py::dict inputs = c.inputs();
  py::object ds = self.attr("dataset"), model = self.attr("model");
  py::object split = c["dataset"], favorable = c["favorable_label"], threshold = c["threshold"];
  py::object metric = eq::fairness_metric(self, c["metric"]);

  auto read = eq::read_split_and_protected(ds, split);
  eq::Split& data = read.first;
  py::object& protected_data = read.second;
  py::object y = data.y;
  eq::check_request(ds, split, y, group_config, favorable);
  const bool classification = eq::is_classification(ds);
  bool drawn = false;
  for (auto item : group_config.attr("items")())
    drawn = drawn || !py::bool_(py::reinterpret_borrow<py::object>(item[py::int_(1)]).attr("get")("by_weights"));
  // The outputs the distributions compare, where a feature group will draw
  // them: a classifier's probabilities are asked for once its labels are in,
  // in a second thread while the groups are read here. The model is never
  // asked for two things at once: a user's model need not be safe for that.
  // Errors come in the order of a run one after the other: the labels', the
  // probabilities', the groups'.
  py::object prediction = float_predictions(model, data.X, classification);
  std::unique_ptr<CallBeside> probabilities;
  if (drawn && classification) {
    py::object X = data.X;
    // on a small split the call takes less than a thread's start and its waits for the interpreter
    const bool large = py::len(X) >= kRowsBeside;
    probabilities = std::make_unique<CallBeside>([model, X]() { return positive_column(model, X); }, large);
  }
  py::dict groups;
  std::exception_ptr groups_error;
  try {
    groups = eq::parse_groups(ds, split, protected_data, group_config);
    inputs["group_config"] = eq::recorded_config(ds, protected_data, group_config);
  } catch (...) {
    if (!probabilities) throw;
    groups_error = std::current_exception();
  }
  Outputs outputs;
  if (probabilities) {
    outputs = outputs_of(probabilities->get());
    probabilities.reset();
  } else if (drawn) {
    outputs = output_column(classification, model, data.X, prediction);
  }
  if (groups_error) std::rethrow_exception(groups_error);

  py::list ticks, scores;
  py::dict fairness_scores, options;
  for (auto kv : groups) {
    py::object name = py::reinterpret_borrow<py::object>(kv.first);
    py::dict record = py::reinterpret_borrow<py::dict>(kv.second);
    py::object s = eq::score(metric, y, prediction, record["protected"], record["reference"], favorable);
    fairness_scores[name] = s;
    ticks.append(name);
    scores.append(s);
    record["distance"] = eq::nan();
    if (py::bool_(record["by_weights"])) continue;

    if (!outputs) outputs = output_column(classification, model, data.X, prediction);
    const Gathered members = gather_members(record["protected"], record["reference"], outputs);
    const py::array_t<std::int64_t>& protected_idx = members.protected_rows;
    const py::array_t<std::int64_t>& reference_idx = members.reference_rows;
    if (protected_idx.size() > 0 && reference_idx.size() > 0) {
      GroupCharts g = group_charts(members);
      options[name] = self.attr("_visualize_ecdf")(
          py::arg("refx") = g.refx, py::arg("refy") = g.refy, py::arg("prox") = g.prox, py::arg("proy") = g.proy,
          py::arg("metric_score") = g.distance, py::arg("p_value") = g.p_value, py::arg("group_name") = name);
      record["distance"] = g.distance;
    }
    // an empty group keeps a NaN distance and no chart, but its (empty)
    // sample lists still go to the drift test's form
    py::dict info;
    info["dataset1"] = split;
    info["dataset2"] = split;
    // the positions stay one array each: a list of a million ints costs more than the test
    py::object held = tk::lookup("tarsic.testsuite.utils.equity_metrics.RowPositions");
    info["sample_idx1"] = held(protected_idx);
    info["sample_idx2"] = held(reference_idx);
    info["name1"] = "Protected";
    info["name2"] = "Reference";
    record["data_info"] = info;
  }
  options["fairness"] = self.attr("_visualize_fairness")(py::arg("ticks") = ticks, py::arg("scores") = scores,
                                                         py::arg("metric") = metric, py::arg("threshold") = threshold);
  py::dict columns;
  for (auto kv : fairness_scores) {
    py::list one;
    one.append(kv.second);
    columns[kv.first] = one;
  }
  py::list index;
  index.append(metric);
  py::object table = eq::frame(columns, index);

  return eq::result(self, inputs, groups, table, options);
}

const char* const kRunDoc =
    "Fairness of the model between the protected and reference groups of each pair.\n\n"
    "Parameters\n----------\n"
    "group_config : dict\n"
    "    Group name -> definition: {'feature': name, 'protected': selector, 'reference':\n"
    "    selector}, a selector being a category or a bounds mapping ('lower', 'upper',\n"
    "    'lower_inclusive', 'upper_inclusive'); or {'by_weights': True, 'protected':\n"
    "    column, 'reference': column} naming weight columns of the protected data. The\n"
    "    name 'fairness' is reserved. A selector that matches no row of the split is\n"
    "    refused. The configuration is never changed; the result's inputs record a copy\n"
    "    with the bounds an open range took on the split.\n"
    "favorable_label : int, default 1\n    The favourable outcome, 1 or 0.\n"
    "dataset : str, default 'test'\n    The split to test.\n"
    "metric : str, optional\n"
    "    'AIR', 'SMD', 'PR' or 'RR'; default 'SMD' for regression, 'AIR' for\n"
    "    classification. Scores use the predicted labels of a classifier.\n"
    "threshold : float or int, optional\n    Drawn as a dashed line on the bar chart.\n\n"
    "Returns\n-------\n"
    "ValidationResult\n"
    "    value: group name -> {'by_weights', 'protected', 'reference', 'distance',\n"
    "    'data_info'}: the memberships, the Kolmogorov-Smirnov distance of the two\n"
    "    groups' outputs (class-1 probabilities of a classifier; NaN for weight\n"
    "    groups) and, for feature groups, the two groups' row positions in\n"
    "    the form of the dataset's data_drift_test. table: one row labelled by the\n"
    "    metric, one column per group. options: each feature group's distribution chart,\n"
    "    then 'fairness', the bar chart of all groups.";

}  // namespace

PYBIND11_MODULE(fairness, m) {
  m.doc() = "Group fairness test.";
  using tk::arg;
  tk::Class c = eq::test_class(
      m, "FairnessTest", "tarsic.testsuite.base.TestBase", "diagnose_fairness", nullptr,
      "Group fairness test: a fairness measure per protected/reference pair, with the\n"
      "pairs' output distributions compared.\n\n"
      "Parameters\n----------\ndataset : StudioDataSet\nmodel : ModelBase");
  eq::default_fairness_metrics(c);
  c.def("run", eq::request_params("diagnose_fairness"), run, kRunDoc);
  c.def_static("_visualize_fairness",
               {arg("ticks"), arg("scores"), arg("metric"), arg("threshold", py::none()).annot("Union[float, int]")},
               visualize_fairness,
               "Bars of every group's fairness score, with a dashed red line at the threshold\n"
               "when one is given. Returns the chart options.");
  c.def_static("_visualize_ecdf",
               {arg("refx"), arg("refy"), arg("prox"), arg("proy"), arg("metric_score"), arg("p_value"),
                arg("group_name")},
               visualize_ecdf,
               "The reference and protected groups' empirical distribution functions as two\n"
               "step lines, titled with their KS distance and p value. Returns the chart options.");
  c.def_static("_visualize_distance",
               {arg("X"), arg("feature_names"), arg("feature_types"), arg("pgroup_weights"),
                arg("rgroup_weights"), arg("distance_metric"), arg("psi_method"), arg("psi_bins")},
               visualize_distance,
               "Feature-by-feature distances between the protected rows (weight 1) and the\n"
               "reference rows (weight 1) of X, with their charts, as get_data_distance gives them.");
  c.finish();
}
