// What the engine tests of this folder share: their class frame built from
// the request table, the splits they read, their metric and its kernel-backed
// score function, the checks of their ranges, the "data_info" records the
// drift gauge runs, and the batch and single modes of the segment tests.
#pragma once

#include <tarsic_tk/collector.hpp>
#include <tarsic_tk/columns.hpp>
#include <tarsic_tk/toolkit.hpp>

#include "../records.hpp"
#include "../requests.hpp"
#include "../segment_kernel.hpp"
#include "core/metrics.hpp"
#include "core/parallel.hpp"
#include "core/selection.hpp"

#include <cmath>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace tarsic::testsuite::held {

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace core = tarsic::core;

inline py::module_ np() { return tk::import("numpy"); }
inline py::module_ pd() { return tk::import("pandas"); }
inline py::module_ mc() { return tk::import("vistrel"); }
inline py::object constant(const char* name) { return tk::import("tarsic.utils.constants").attr(name); }
inline py::object none() { return py::none(); }
inline std::string text(py::handle v) { return py::str(v).cast<std::string>(); }

[[noreturn]] inline void value_error(const std::string& message) { tk::raise(PyExc_ValueError, message); }

// fn on a thread of its own while the caller goes on, or, when one thread is
// allowed or the budget has no seat free, run where it is waited for; fn must
// not need the interpreter. The thread holds its seat until fn is done.
template <class Fn>
std::future<void> in_background(std::size_t workers, Fn&& fn) {
  core::ThreadSeat seat = workers > 1 ? core::ThreadSeat::spare() : core::ThreadSeat();
  if (!seat) return std::async(std::launch::deferred, std::forward<Fn>(fn));
  return std::async(std::launch::async, [seat = std::move(seat), fn = std::forward<Fn>(fn)]() mutable {
    const core::ThreadSeat held = std::move(seat);
    fn();
  });
}

// Waits for a task from in_background (the interpreter let go meanwhile) and
// raises its error; nothing for no task.
inline void settle(std::future<void>& task) {
  if (!task.valid()) return;
  {
    py::gil_scoped_release nogil;
    task.wait();
  }
  task.get();
}

// ------------------------------------------------------------------ class frame

// A test class on `base` (TestBase unless given) with the constructor
// (dataset, model), its key, its display name, and `run` declared from the
// request's row of the table, so signature, defaults and type checks are the
// front's.
inline tk::Class test_class(py::module_ m, const char* cls, const char* request, const char* title,
                            const char* doc, py::object base = py::object()) {
  if (!base) base = tk::lookup("tarsic.testsuite.base.TestBase");
  tk::Class c(m, cls, py::make_tuple(base));
  c.doc(doc);
  if (py::hasattr(base, "_evaluate_segments")) {  // a segment test: the package's batch hooks
    py::module_ sb = tk::import("tarsic.testsuite.utils.segment_base");
    c.attr("_evaluate_segments", sb.attr("_batch_evaluate_segments"));
    c.attr("_cut_ahead", sb.attr("_batch_cut_ahead"));
  }
  tk::ClassRef ref = c.ref();
  std::string key = request, shown = title;
  c.def("__init__", {tk::arg("dataset"), tk::arg("model")}, [ref, key, shown](tk::Call& call) {
    py::object self = call.self();
    tk::super(ref, self, "__init__")(py::arg("dataset") = call["dataset"], py::arg("model") = call["model"]);
    py::setattr(self, "key", py::str(key));
    py::setattr(self, "name", py::str(shown));
    return py::object(py::none());
  });
  return c;
}

inline std::vector<tk::Param> run_params(const char* request) {
  return make_params(find_request(request), true);
}

// ------------------------------------------------------------------ task and splits

inline bool is_classification(py::handle model) {
  if (py::hasattr(model, "task_type")) {
    py::object task = py::reinterpret_borrow<py::object>(model).attr("task_type");
    return task.equal(constant("CLASSIFICATION"));
  }
  return py::bool_(tk::lookup("sklearn.base.is_classifier")(model));
}

struct Split {
  std::string name;
  py::object X, y, w;       // as the dataset gives them (w may be None)
  py::array_t<double> yf;   // the response as doubles
  py::ssize_t n = 0;
};

inline Split split(py::handle self, py::handle name) {
  Split s;
  s.name = text(name);
  py::object dataset = py::reinterpret_borrow<py::object>(self).attr("dataset");
  py::tuple xyw = dataset.attr("get_X_y_data")(py::arg("dataset") = name);
  s.X = xyw[0];
  s.y = xyw[1];
  s.w = xyw[2];
  s.n = py::len(s.X);
  if (s.n == 0) value_error("The split '" + s.name + "' has no rows.");
  if (s.y.is_none()) value_error("The split '" + s.name + "' has no response.");
  s.yf = np().attr("ascontiguousarray")(s.y, py::arg("dtype") = "float64");
  if (!s.w.is_none()) s.w = np().attr("ascontiguousarray")(s.w, py::arg("dtype") = "float64");
  return s;
}

inline const double* weights_of(const Split& s) {
  return s.w.is_none() ? nullptr : py::array_t<double>(s.w).data();
}

inline py::array_t<double> doubles(py::handle values) {
  return np().attr("ascontiguousarray")(np().attr("asarray")(values).attr("ravel")(), py::arg("dtype") = "float64");
}

inline py::list feature_names(py::handle self) {
  return py::list(py::reinterpret_borrow<py::object>(self).attr("dataset").attr("feature_names"));
}
inline py::list feature_types(py::handle self) {
  return py::list(py::reinterpret_borrow<py::object>(self).attr("dataset").attr("feature_types"));
}

// ------------------------------------------------------------------ metric

// The metric a run uses: the one given or the task's default; the suite's
// metric functions refuse one they do not know, before any prediction.
struct MetricChoice {
  py::object name;
  int sign = 1;
  core::Metric kind = core::Metric::MSE;
  py::object predict_func;
  bool proba = false;  // the prediction scored is P(class 1)
};

inline MetricChoice choose_metric(py::handle self, py::handle metric) {
  py::object me = py::reinterpret_borrow<py::object>(self);
  MetricChoice out;
  out.name = me.attr("_default_metric")(metric);
  py::tuple funcs = tk::lookup("tarsic.utils.metric_utils.get_scorer_funcs")(me.attr("model"), out.name);
  out.sign = funcs[0].cast<int>();
  out.predict_func = funcs[2];
  out.kind = core::metric_of(text(out.name));
  // a metric of the other task would fail in the model, or score nonsense
  py::object model = me.attr("model");
  const bool cls = is_classification(model);
  if (cls || py::bool_(tk::lookup("sklearn.base.is_regressor")(model))) {
    py::list known(constant(cls ? "CLASSIFICATION_METRICS" : "REGRESSION_METRICS"));
    if (!known.contains(out.name))
      value_error("Metric " + text(out.name) + " is not a " + (cls ? "classification" : "regression") +
                  " metric; use one of " + text(py::str(", ").attr("join")(known)) + ".");
  }
  out.proba = py::hasattr(out.predict_func, "family") && text(out.predict_func.attr("family")) == "proba";
  return out;
}

// The residual prediction (P(class 1) of a classifier) of rows whose metric
// prediction is `pred`: the same array when the metric scores it.
inline py::array_t<double> residual_prediction(py::handle self, const MetricChoice& m, py::handle X,
                                               py::handle pred) {
  py::object me = py::reinterpret_borrow<py::object>(self);
  if (m.proba || !is_classification(me.attr("model"))) return doubles(pred);
  return doubles(me.attr("_residual_prediction")(X));
}

inline double whole_score(const MetricChoice& m, const Split& s, const py::array_t<double>& pred) {
  core::Scored sc{s.yf.data(), pred.data(), weights_of(s), static_cast<std::size_t>(s.n)};
  return core::score(m.kind, sc, nullptr, 0);
}

// ------------------------------------------------------------------ checks

inline double number(py::handle v, const char* name, const std::string& accepts) {
  if (py::isinstance<py::bool_>(v) || !(py::isinstance<py::int_>(v) || py::isinstance<py::float_>(v) ||
                                        py::isinstance(v, np().attr("number"))))
    value_error("Argument '" + std::string(name) + "' must be " + accepts + ", got " + text(py::repr(v)) + ".");
  return tk::to_float(v);
}

// lo <= v <= hi with each end open or closed.
inline double in_range(py::handle v, const char* name, double lo, double hi, bool lo_open, bool hi_open) {
  std::string accepts = std::string("a number in ") + (lo_open ? "(" : "[") + (lo == 0 ? "0" : std::to_string(lo)) +
                        ", " + (hi == 1 ? "1" : std::to_string(hi)) + (hi_open ? ")" : "]");
  double x = number(v, name, accepts);
  bool ok = (lo_open ? x > lo : x >= lo) && (hi_open ? x < hi : x <= hi);
  if (!ok) value_error("Argument '" + std::string(name) + "' must be " + accepts + ", got " + text(py::repr(v)) + ".");
  return x;
}

inline long at_least_one(py::handle v, const char* name) {
  long x = v.cast<long>();
  if (x < 1) value_error("Argument '" + std::string(name) + "' must be at least 1, got " + std::to_string(x) + ".");
  return x;
}

inline std::string one_of(py::handle v, const char* name, std::initializer_list<const char*> allowed) {
  const std::vector<std::string> accepted(allowed.begin(), allowed.end());
  return accepted[tk::check_option(v, name, accepted)];
}

// ------------------------------------------------------------------ records

inline py::list int_list(const std::vector<int64_t>& v) {
  py::list out;
  for (int64_t x : v) out.append(py::int_(x));
  return out;
}

inline std::vector<int64_t> complement(const std::vector<int64_t>& taken, std::size_t n) {
  std::vector<uint8_t> in(n, 0);
  for (int64_t i : taken) in[static_cast<std::size_t>(i)] = 1;
  std::vector<int64_t> rest;
  rest.reserve(n - taken.size());
  for (std::size_t i = 0; i < n; ++i)
    if (!in[i]) rest.push_back(static_cast<int64_t>(i));
  return rest;
}

// The keywords of the drift test comparing rows of one split with the rest.
inline py::dict data_info(const std::string& split_name, const std::vector<int64_t>& rows, std::size_t n,
                          const char* name1, const char* name2) {
  py::dict d;
  d["dataset1"] = split_name;
  d["dataset2"] = split_name;
  d["sample_idx1"] = int_list(rows);
  d["sample_idx2"] = int_list(complement(rows, n));
  d["name1"] = name1;
  d["name2"] = name2;
  return d;
}

inline py::object result(py::handle self, const tk::Call& call, py::object value, py::object table,
                         py::object options) {
  py::object me = py::reinterpret_borrow<py::object>(self);
  py::object model = me.attr("model");
  return tk::lookup("tarsic.utils.results.ValidationResult")(
      me.attr("key"), py::arg("data") = me.attr("dataset").attr("name"),
      py::arg("model") = py::hasattr(model, "name") ? model.attr("name") : none(), py::arg("inputs") = call.inputs(),
      py::arg("value") = value, py::arg("table") = table, py::arg("options") = options);
}

// ------------------------------------------------------------------ segment scoring

// Row values a segment score reads, kept alive by the score function.
struct SegmentData {
  core::Metric metric = core::Metric::MSE;
  py::array_t<double> y;
  py::object w_keep;            // owner of the weights
  const double* w = nullptr;    // null: every row weighs 1
  std::vector<py::array_t<double>> preds;  // one per repeat (one without perturbation)
  std::vector<std::unique_ptr<core::RankedAUC>> ranked;
  std::size_t n_train = 0;                 // the overfit gap: rows of the train split first
  bool gap = false;
  bool mean_only = false;                  // the mean of `y` (widths, coverage)

  void weights(py::handle weights) {
    if (weights.is_none()) return;
    py::array_t<double> a = doubles(weights);
    w_keep = a;
    w = a.data();
  }
  core::Scored scored(std::size_t r) const {
    return core::Scored{y.data(), preds.empty() ? nullptr : preds[r].data(), w,
                        static_cast<std::size_t>(y.size())};
  }
  std::vector<double> terms;  // one prediction's per-row terms of a mean metric, read by `segments`
  void prepare() {
    if (batched() && preds.size() == 1 && terms.empty()) {
      terms.resize(static_cast<std::size_t>(y.size()));
      if (!core::metric_terms(metric, scored(0), terms.data())) terms.clear();
    }
    if (metric != core::Metric::AUC || gap || mean_only || !ranked.empty()) return;
    for (std::size_t r = 0; r < preds.size(); ++r) ranked.emplace_back(new core::RankedAUC(scored(r)));
  }
  double operator()(const int64_t* idx, std::size_t m) const {
    if (mean_only) {
      if (!idx) m = static_cast<std::size_t>(y.size());
      if (m == 0) return std::nan("");
      double t = 0;
      for (std::size_t i = 0; i < m; ++i) t += y.data()[idx ? idx[i] : static_cast<int64_t>(i)];
      return t / static_cast<double>(m);
    }
    double total = 0;
    for (std::size_t r = 0; r < preds.size(); ++r) {
      double v;
      if (gap) v = core::overfit_gap(metric, scored(r), n_train, idx, m);
      else if (!ranked.empty()) v = idx ? (*ranked[r])(idx, m) : ranked[r]->whole();
      else v = core::score(metric, scored(r), idx, m);
      total += v;
    }
    return total / static_cast<double>(preds.size());
  }
  // Whether `segments` scores every segment of a cut in one pass: the metric
  // of the predictions, not the overfit gap or the mean of y.
  bool batched() const { return !gap && !mean_only && !preds.empty(); }
  // Every segment of a cut at once, the mean over the repeats as above, to the bit.
  std::vector<double> segments(const int32_t* codes, int k) const {
    const std::size_t K = k > 0 ? static_cast<std::size_t>(k) : 0;
    std::vector<double> total(K, 0.0), v(K);
    for (std::size_t r = 0; r < preds.size(); ++r) {
      if (!ranked.empty()) v = ranked[r]->by_segment(codes, k);
      else if (!terms.empty()) core::mean_by_code(terms.data(), w, terms.size(), codes, k, v.data());
      else core::score_by_code(metric, scored(r), codes, k, v.data());
      for (std::size_t c = 0; c < K; ++c) total[c] += v[c];
    }
    for (double& t : total) t /= static_cast<double>(preds.size());
    return total;
  }
};

// score_func(sample_idx) of the segment framework over the data's kernels.
inline py::object segment_scorer(std::shared_ptr<SegmentData> data) {
  data->prepare();
  py::object f = tk::function("score_func", {tk::arg("sample_idx")}, [data](tk::Call& c) -> py::object {
    py::array_t<int64_t, py::array::c_style | py::array::forcecast> idx(c["sample_idx"]);
    const int64_t* p = idx.data();
    const std::size_t m = static_cast<std::size_t>(idx.size());
    const int64_t n = data->y.size();
    for (std::size_t i = 0; i < m; ++i)
      if (p[i] < 0 || p[i] >= n) value_error("sample_idx holds a position outside the rows.");
    double v;
    {
      py::gil_scoped_release nogil;
      v = (*data)(p, m);
    }
    return py::float_(v);
  }, "The segment's score over the rows at positions sample_idx.");
  // every segment from one pass (AUC ranked once), which the slicing
  // framework prefers to one call per segment
  if (data->batched())
    f.attr("_score_segments") = tk::function("score_segments", {tk::arg("codes"), tk::arg("k")},
                                             [data](tk::Call& c) -> py::object {
      py::array_t<int32_t, py::array::c_style | py::array::forcecast> codes(c["codes"]);
      const int k = c["k"].cast<int>();
      if (codes.size() != data->y.size()) value_error("codes must hold one segment per row.");
      std::vector<double> v;
      {
        py::gil_scoped_release nogil;
        v = data->segments(codes.data(), k);
      }
      return tk::to_numpy(v);
    }, "The score of every segment k of a cut of all rows (codes[r]: row r's segment).");
  // the same off the GIL, for the framework's worker threads
  if (data->batched()) {
    struct Owned {
      SegmentKernel kernel;
      std::shared_ptr<SegmentData> data;
    };
    auto* owned = new Owned{{}, data};
    owned->kernel.ctx = owned->data.get();
    // one prediction's mean metric: segments() is mean_by_code of its terms
    if (data->preds.size() == 1 && data->ranked.empty() && !data->terms.empty()) {
      owned->kernel.mean_values = data->terms.data();
      owned->kernel.mean_weights = data->w;
      owned->kernel.mean_rows = data->terms.size();
    }
    owned->kernel.score = [](const void* ctx, const int32_t* codes, std::size_t, int k, double* out) {
      const std::vector<double> v = static_cast<const SegmentData*>(ctx)->segments(codes, k);
      std::copy(v.begin(), v.end(), out);
    };
    py::capsule cap(&owned->kernel, kSegmentKernelCapsule,
                    [](PyObject* c) { delete static_cast<Owned*>(PyCapsule_GetContext(c)); });
    PyCapsule_SetContext(cap.ptr(), owned);
    f.attr("_segment_kernel") = cap;
  }
  return f;
}

// ------------------------------------------------------------------ features of segment tests

struct FeatureMode {
  bool batch = false;
  std::vector<py::list> groups;  // batch: one feature each; single: the one group
};

inline void known_feature(py::handle f, const py::list& names, const char* arg) {
  if (!py::isinstance<py::str>(f) || !names.contains(f)) tk::feature_position(names, f, arg);
}

// None: every feature alone (batch); a name, or a tuple or list of names:
// one group (single); a tuple or list of one-name tuples: batch.
inline FeatureMode feature_mode(py::handle self, py::handle features) {
  py::list names = feature_names(self);
  FeatureMode mode;
  if (features.is_none()) {
    mode.batch = true;
    for (auto f : names) {
      py::list g;
      g.append(f);
      mode.groups.push_back(g);
    }
    return mode;
  }
  if (py::isinstance<py::str>(features)) {
    known_feature(features, names, "features");
    py::list g;
    g.append(features);
    mode.groups.push_back(g);
    return mode;
  }
  if (!py::isinstance<py::tuple>(features) && !py::isinstance<py::list>(features))
    value_error("Argument 'features' must be a feature name, a tuple or list of names, or None.");
  bool nested = false, flat = false;
  for (auto f : features) (py::isinstance<py::tuple>(f) || py::isinstance<py::list>(f) ? nested : flat) = true;
  if (nested && flat) value_error("Argument 'features' mixes names and tuples of names.");
  if (nested) {
    mode.batch = true;
    for (auto f : features) {
      if (py::len(f) != 1)
        value_error("Argument 'features': a pair of features cannot be sliced in a batch; slice " +
                    text(py::repr(f)) + " in its own call.");
      py::list g;
      g.append(f[py::int_(0)]);
      known_feature(g[0], names, "features");
      mode.groups.push_back(g);
    }
    return mode;
  }
  py::list g;
  for (auto f : features) {
    known_feature(f, names, "features");
    g.append(f);
  }
  mode.groups.push_back(g);
  return mode;
}

// Which features a perturbation moves: None or "All Features" every one, a
// name, or a tuple or list of names (an unknown name is refused).
inline std::vector<bool> perturbed_features(py::handle self, py::handle perturb_features) {
  py::list names = feature_names(self);
  std::vector<bool> moves(names.size(), false);
  if (perturb_features.is_none() ||
      (py::isinstance<py::str>(perturb_features) && text(perturb_features) == "All Features")) {
    std::fill(moves.begin(), moves.end(), true);
    return moves;
  }
  py::list chosen;
  if (py::isinstance<py::str>(perturb_features)) chosen.append(perturb_features);
  else if (py::isinstance<py::tuple>(perturb_features) || py::isinstance<py::list>(perturb_features))
    for (auto f : perturb_features) chosen.append(f);
  else tk::raise_type("perturb_features", "str or tuple", perturb_features);
  for (auto f : chosen) {
    known_feature(f, names, "perturb_features");
    moves[names.attr("index")(f).cast<std::size_t>()] = true;
  }
  return moves;
}

inline py::object bins_of(py::handle self, py::handle X, py::handle residuals, py::handle w, const tk::Call& call) {
  return tk::lookup("tarsic.testsuite.utils.slicing_utils._slicing_edges")(
      py::arg("X") = X, py::arg("residuals") = residuals, py::arg("sample_weight") = w,
      py::arg("feature_names") = feature_names(self), py::arg("feature_types") = feature_types(self),
      py::arg("method") = call["method"], py::arg("bins") = call["bins"],
      py::arg("n_estimators") = call["n_estimators"]);
}

// The outcome of a segment test: single mode gives the framework's rows,
// table and chart; batch mode the rows and charts by feature and one table
// of every feature's segments, worst first, numbered from 0.
struct Sliced {
  py::object value, table, options;
  std::vector<py::list> rows;  // the rows of every group, for rewriting
};

inline Sliced slice(py::handle self, const FeatureMode& mode, py::handle X, const std::string& split_name,
                    py::handle bins, py::handle metric, py::handle threshold, int sign, py::handle score_func) {
  py::object me = py::reinterpret_borrow<py::object>(self);
  Sliced out;
  py::dict values, options;
  py::list tables, all_rows;
  // a batch of the package's own runs makes one table of all their rows: the
  // same rows in the same order as the runs' sorted tables joined and sorted
  // again (the sorts are stable), without a table per run
  py::object base = tk::lookup("tarsic.testsuite.utils.segment_base.SlicingTestBase");
  py::object cls = py::type::of(me);
  const bool one_table = mode.batch && py::getattr(cls, "_run").is(base.attr("_run")) &&
                         py::getattr(cls, "_identify_segment").is(base.attr("_identify_segment"));
  py::object run = one_table ? tk::lookup("tarsic.testsuite.utils.segment_base._run_untabled") : me.attr("_run");
  for (const py::list& g : mode.groups) {
    py::dict kw;
    if (one_table) kw["self"] = me;
    kw["X"] = X;
    kw["dataset"] = split_name;
    kw["features"] = g;
    kw["bins_dict"] = bins;
    kw["metric"] = metric;
    kw["threshold"] = threshold;
    kw["score_sign"] = sign;
    kw["score_func"] = score_func;
    py::tuple r = run(**kw);
    out.rows.push_back(py::list(r[0]));
    if (!mode.batch) {
      out.value = r[0];
      out.table = r[1];
      out.options = r[2];
      return out;
    }
    values[g[0]] = r[0];
    options[g[0]] = r[2];
    if (one_table)
      for (auto row : r[0]) all_rows.append(row);
    else
      tables.append(r[1]);
  }
  out.value = values;
  out.options = options;
  py::object table = one_table ? records_frame(all_rows, py::list(), {"Sample_ID", "Sample_Dataset", "Segment_Info"})
                               : pd().attr("concat")(tables, py::arg("ignore_index") = true);
  if (table.attr("columns").contains(metric))
    table = table.attr("sort_values")(py::arg("by") = metric, py::arg("ascending") = py::bool_(sign > 0),
                                      py::arg("na_position") = "last", py::arg("kind") = "mergesort");
  out.table = table.attr("reset_index")(py::arg("drop") = true);
  return out;
}

// The numerical features sliced alone, cut together ahead of their `_run`
// calls by the test's `_cut_ahead` hook (the package's tests: one read of X
// for all of them, their segments scored on the worker threads); None when
// there are too few. The cuts serve while the returned object lives. Shared
// cuts (even of one feature) serve every test of the same X and bins, so
// several models are scored on one cut.
inline py::object cut_ahead(py::handle self, const FeatureMode& mode, py::handle X, py::handle bins,
                            py::handle scorer, bool shared = false) {
  py::list names = feature_names(self), types = feature_types(self), features, idx;
  py::object numerical = constant("NUMERICAL");
  for (const py::list& g : mode.groups) {
    if (g.size() != 1) continue;
    const py::ssize_t j = names.attr("index")(g[0]).cast<py::ssize_t>();
    if (!py::object(types[static_cast<std::size_t>(j)]).equal(numerical)) continue;
    if (!py::reinterpret_borrow<py::object>(bins).contains(g[0])) continue;
    features.append(g[0]);
    idx.append(j);
  }
  if (features.size() < (shared ? 1u : 2u)) return none();
  return py::reinterpret_borrow<py::object>(self).attr("_cut_ahead")(
      py::arg("X") = X, py::arg("features") = features, py::arg("features_idx") = idx, py::arg("bins_dict") = bins,
      py::arg("score_func") = scorer, py::arg("shared") = py::bool_(shared));
}

// The threshold a segment test flags by: the one given, or the whole rows'
// score of the same metric.
inline py::object threshold_of(py::handle given, const SegmentData& data) {
  if (!given.is_none()) {
    number(given, "threshold", "a number or None");
    check_threshold(given);
    return py::reinterpret_borrow<py::object>(given);
  }
  return py::float_(data(nullptr, 0));
}

// The rows a segment test scores: the truth, the weights, a metric; the
// caller adds the predictions.
inline std::shared_ptr<SegmentData> segment_data(core::Metric metric, py::handle y, py::handle w) {
  auto data = std::make_shared<SegmentData>();
  data->metric = metric;
  data->y = doubles(y);
  data->weights(w);
  return data;
}

// Slices X, scores the segments from `data`, flags them against the given or
// the whole rows' threshold, and returns the test's result; `amend` may
// rewrite the segment records first.
inline py::object segment_result(py::handle self, const tk::Call& call, const FeatureMode& mode, py::handle X,
                                 const std::string& split_name, py::handle bins, py::handle metric, int sign,
                                 std::shared_ptr<SegmentData> data,
                                 const std::function<void(Sliced&)>& amend = nullptr) {
  const tk::CollectorPause pause;  // the segment records and charts are many small acyclic objects
  py::object scorer = segment_scorer(data);
  py::object threshold = threshold_of(call["threshold"], *data);
  const py::object ahead = cut_ahead(self, mode, X, bins, scorer);  // lives until the slicing is done
  Sliced out = slice(self, mode, X, split_name, bins, metric, threshold, sign, scorer);
  if (amend) amend(out);
  return result(self, call, out.value, out.table, out.options);
}

}  // namespace tarsic::testsuite::held
