// Fairness by segment: a fairness measure between the protected and the
// reference group of every pair, scored inside each segment of one feature,
// of a pair of features, or of several features one at a time, with the
// segments at or beyond each group's threshold flagged weak.
//
// The segment framework cuts the rows in the core; each segment is scored
// by one call of the fairness measure, itself a core kernel. The test's
// `_cut_ahead` hook instead cuts the numerical features together, and every
// group's measure of every segment comes from one pass over the rows
// (core/segment_equity.hpp); its `_evaluate_segments` hook hands those
// figures out, with the same rows, tables and charts.
#include "equity_common.hpp"

#include <tarsic_tk/pools.hpp>
#include "../records.hpp"

#include <tarsic_tk/collector.hpp>
#include <tarsic_tk/columns.hpp>
#include <tarsic_tk/hooks.hpp>
#include <tarsic_tk/kept.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <numeric>

#include "core/parallel.hpp"
#include "core/segment_equity.hpp"
#include "core/table.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace eq = tarsic::testsuite::equity;
namespace core = tarsic::core;

namespace {

const char* const kTitle = "Segment Fairness Test";

// values[idx] for each array given: numpy's selection, made in the core
// over all threads for 1-D arrays of plain numbers and in-range integer
// positions (the same arrays out: dtype, values, new C-ordered copies, or a
// read-only view where idx takes every row in order); numpy's own indexing
// otherwise, with its errors and its reading of negative positions.
struct Taker {
  py::object idx;
  const int64_t* rows = nullptr;
  std::size_t m = 0;
  std::size_t workers = 1;
  int64_t largest = -1;
  bool every = false;  // idx is 0, 1, ..., m - 1

  explicit Taker(py::object positions) : idx(std::move(positions)) {
    if (!py::isinstance<py::array>(idx)) return;
    py::array i = py::reinterpret_borrow<py::array>(idx);
    if (i.ndim() != 1 || !i.dtype().is(py::dtype::of<int64_t>()) || !(i.flags() & py::array::c_style)) return;
    const auto* p = static_cast<const int64_t*>(i.data());
    const std::size_t count = static_cast<std::size_t>(i.size());
    int64_t lo = 0, hi = -1;
    bool in_order = true;
    for (std::size_t k = 0; k < count; ++k) {
      lo = std::min(lo, p[k]);
      hi = std::max(hi, p[k]);
      in_order &= p[k] == static_cast<int64_t>(k);
    }
    if (lo < 0) return;
    every = in_order;
    largest = hi;
    rows = p;
    m = count;
    workers = core::thread_budget();
  }

  // `values[idx]`
  py::object operator()(py::object values) const {
    if (rows && py::isinstance<py::array>(values)) {
      py::array a = py::reinterpret_borrow<py::array>(values);
      const char kind = a.dtype().kind();
      const bool plain_items = kind == 'f' || kind == 'i' || kind == 'u' || kind == 'b';
      if (plain_items && a.ndim() == 1 && a.dtype().attr("isnative").cast<bool>() &&
          largest < static_cast<int64_t>(a.shape(0))) {
        // every row in order (the whole split's measure): a read-only view of
        // the rows, not a copy
        if (every && static_cast<std::size_t>(a.shape(0)) == m && (a.flags() & py::array::c_style)) {
          py::object view = a.attr("view")();
          view.attr("flags").attr("writeable") = false;
          return view;
        }
        py::array out = eq::np().attr("empty")(static_cast<py::ssize_t>(m), py::arg("dtype") = a.dtype());
        const auto* src = static_cast<const unsigned char*>(a.data());
        auto* dst = static_cast<unsigned char*>(out.mutable_data());
        const std::ptrdiff_t step = a.strides(0);
        const std::size_t size = static_cast<std::size_t>(a.itemsize());
        {
          py::gil_scoped_release nogil;
          core::gather_items(src, step, size, rows, m, dst, workers);
        }
        return std::move(out);
      }
    }
    return values[idx];
  }
};

// The scorer of the segment framework's protocol: the rows of one segment
// by position, everything else by keyword.
py::object make_scorer(py::object score_func, py::object metric) {
  using tk::arg;
  return tk::function(
      "_score_func",
      {arg("sample_idx"), arg("y"), arg("prediction"), arg("protected"), arg("reference"),
       arg("favorable_label", 1).typed(tk::Type::Int).annot("int")},
      [score_func, metric](tk::Call& c) -> py::object {
        py::module_ np = eq::np();
        const Taker take(c["sample_idx"]);
        auto select = [&](const char* name) { return take(np.attr("asarray")(c[name])); };
        py::dict kw;
        kw["metric"] = metric;
        kw["y"] = select("y");
        kw["prediction"] = select("prediction");
        kw["protected"] = select("protected");
        kw["reference"] = select("reference");
        kw["favorable_label"] = c["favorable_label"];
        return score_func(**kw);
      },
      "The fairness measure of the rows `sample_idx`, protected against reference.");
}

py::object get_score_func(tk::Call& c) { return make_scorer(c["score_func"], c["metric"]); }


// The numerical features scored together: each one's segments, and every
// group's measure and row positions per segment.
struct Batch {
  std::vector<py::object> features;  // in the order met
  std::map<std::string, std::size_t> at;
  std::vector<py::object> edges;     // the bins as given (the rows show their items)
  std::vector<py::list> ticks;
  std::unique_ptr<core::SegmentEquity> sums;
  std::size_t groups = 0;

  // The feature's place in the batch, or -1 when it is scored by the framework.
  long find(py::handle f) const {
    if (!py::isinstance<py::str>(f)) return -1;
    auto it = at.find(py::str(f).cast<std::string>());
    return it == at.end() ? -1 : static_cast<long>(it->second);
  }

  // Takes the split's table for the rows' positions when the run no longer
  // reads it and nothing else can: a C-ordered float64 array owning its
  // memory, held by `table` alone, as large as the positions of every feature
  // (and not twice as large). `table` is let go either way.
  void reuse(py::object& table) {
    py::object held = std::move(table);
    table = py::none();
    if (!py::isinstance<py::array>(held) || Py_REFCNT(held.ptr()) != 1) return;
    py::array a = py::reinterpret_borrow<py::array>(held);
    if (!(a.flags() & py::array::c_style) || !a.attr("flags").attr("aligned").cast<bool>() || !a.writeable() ||
        !a.owndata() || !a.dtype().is(py::dtype::of<double>()))
      return;
    std::size_t rows = 0;
    for (std::size_t f = 0; f < features.size(); ++f)
      for (int64_t c : sums->counts(f)) rows += static_cast<std::size_t>(c);
    const std::size_t size = static_cast<std::size_t>(a.size());
    if (rows == 0 || size < rows || size / 2 > rows) return;
    py::array flat = a.attr("reshape")(-1).attr("view")(py::dtype::of<int64_t>());
    arena = flat;
    arena_data = static_cast<int64_t*>(flat.mutable_data());
    arena_size = size;
  }

  // The row positions of every segment of feature f for group g: one array
  // per segment, every group's a view of the feature's one array. Every
  // feature's are written in one pass when the first is asked for (after the
  // run let go of the split): each feature of the batch is asked for.
  const py::list& sample_ids(std::size_t f, std::size_t g) {
    if (positions.empty()) {
      positions.resize(features.size());
      std::vector<std::vector<int64_t*>> out(features.size());
      for (std::size_t ff = 0; ff < features.size(); ++ff) {
        const std::vector<int64_t>& counts = sums->counts(ff);
        int64_t total = 0;
        for (int64_t c : counts) total += c;
        const std::size_t want = static_cast<std::size_t>(total);
        const bool in_arena = arena_data && arena_used + want <= arena_size;
        py::array_t<int64_t> all = in_arena ? py::array_t<int64_t>(total, arena_data + arena_used, arena)
                                            : py::array_t<int64_t>(total);
        if (in_arena) arena_used += want;
        int64_t* at = all.mutable_data();
        for (int64_t c : counts) {
          out[ff].push_back(at);
          at += c;
        }
        for (std::size_t q = 0; q < groups; ++q) {
          py::list arrays;
          int64_t begin = 0;
          for (int64_t c : counts) {
            arrays.append(py::array_t<int64_t>(static_cast<py::ssize_t>(c), all.data() + begin, all));
            begin += c;
          }
          positions[ff].push_back(arrays);
        }
      }
      {
        py::gil_scoped_release nogil;
        sums->positions(out, 1);
      }
      sums->drop_codes();
    }
    return positions[f][g];
  }

 private:
  std::vector<std::vector<py::list>> positions;  // [feature][group]
  py::object arena;  // the split's former table, as int64
  int64_t* arena_data = nullptr;
  std::size_t arena_size = 0, arena_used = 0;
};

// The batch over the numerical features among `wanted`, when the metric is
// AIR, PR or RR and the rows are what the batch sums exactly; empty
// otherwise. A feature whose bins the framework would refuse is left to the
// framework, which raises.
std::unique_ptr<Batch> make_batch(py::handle self, const py::list& wanted, py::handle metric, py::handle X_obj,
                                  py::handle bins_dict, const py::dict& groups, py::handle y_obj,
                                  py::handle prediction_obj, bool favorable_zero) {
  if (!py::isinstance<py::str>(metric)) return nullptr;
  const std::string m = py::str(metric);
  core::SegmentEquityInput in;
  if (m == "AIR") in.measure = core::FairnessMeasure::AIR;
  else if (m == "PR") in.measure = core::FairnessMeasure::PR;
  else if (m == "RR") in.measure = core::FairnessMeasure::RR;
  else return nullptr;

  py::object ds = py::reinterpret_borrow<py::object>(self).attr("dataset");
  py::list names(ds.attr("feature_names")), types(ds.attr("feature_types"));
  py::object numerical = eq::constant("NUMERICAL");
  py::array X = tk::as_matrix(X_obj);
  const std::size_t n = static_cast<std::size_t>(X.shape(0));
  auto batch = std::make_unique<Batch>();
  std::vector<core::Strided> columns;
  std::vector<core::Cutter> cutters;
  std::vector<tk::Column> kept;
  for (auto f : wanted) {
    if (!py::isinstance<py::str>(f) || batch->find(f) >= 0) continue;
    const py::ssize_t j = py::int_(names.attr("index")(f)).cast<py::ssize_t>();
    if (!py::object(types[static_cast<std::size_t>(j)]).equal(numerical)) continue;
    py::object entry;
    std::vector<double> edges;
    try {
      entry = py::reinterpret_borrow<py::object>(bins_dict)[f];
      tk::Column e = tk::vector(entry);
      edges.assign(e.data, e.data + e.size);
      cutters.push_back(core::Cutter::numeric(edges));
    } catch (py::error_already_set&) {
      continue;
    } catch (core::NotMonotonic&) {
      continue;
    }
    tk::Column col = tk::column(X, j);
    if (static_cast<std::size_t>(col.size) != n) {
      cutters.pop_back();
      continue;
    }
    columns.push_back(core::Strided{col.data, static_cast<std::ptrdiff_t>(col.stride), n});
    kept.push_back(col);
    py::list ticks;
    const std::size_t k = static_cast<std::size_t>(cutters.back().segments());
    for (std::size_t s = 0; s < k; ++s)
      ticks.append(tarsic::testsuite::interval_label(edges[s], edges[s + 1], s + 1 == k));
    batch->at[py::str(f).cast<std::string>()] = batch->features.size();
    batch->features.push_back(py::reinterpret_borrow<py::object>(f));
    batch->edges.push_back(entry);
    batch->ticks.push_back(ticks);
  }
  if (batch->features.empty()) return nullptr;

  tk::View<double> y = tk::view<double>(y_obj), prediction = tk::view<double>(prediction_obj);
  std::vector<tk::View<double>> weights;
  for (auto kv : groups)
    for (const char* side : {"protected", "reference"}) weights.push_back(tk::view<double>(kv.second[side]));
  if (static_cast<std::size_t>(y.size) != n || static_cast<std::size_t>(prediction.size) != n) return nullptr;
  for (const auto& w : weights)
    if (static_cast<std::size_t>(w.size) != n) return nullptr;
  in.y = y.data;
  in.prediction = prediction.data;
  for (std::size_t g = 0; g < weights.size(); g += 2) in.groups.push_back({weights[g].data, weights[g + 1].data});
  in.n = n;
  in.favorable_zero = favorable_zero;
  in.workers = core::thread_budget();
  {
    py::gil_scoped_release nogil;
    // the first rows tell most inputs the batch cannot serve before the pass;
    // rows all 0 or 1 in the pass need no other look at them
    core::SegmentEquityInput head = in;
    head.n = std::min<std::size_t>(n, 4096);
    if (!core::segment_equity_exact(head)) return nullptr;
    batch->sums = std::make_unique<core::SegmentEquity>(columns, cutters, in);
    if (!batch->sums->counted_all() && !core::segment_equity_exact(in)) return nullptr;
  }
  batch->groups = in.groups.size();
  return batch;
}

constexpr const char* kBatchCapsule = "tarsic.testsuite.SegmentFairnessBatch";

// The batch a `_cut_ahead` call made, or null for anything else.
Batch* batch_of(py::handle ahead) {
  if (!ahead || !PyCapsule_IsValid(ahead.ptr(), kBatchCapsule)) return nullptr;
  return static_cast<Batch*>(PyCapsule_GetPointer(ahead.ptr(), kBatchCapsule));
}

// The package's `_cut_ahead` of this test: the batch of the numerical
// features, for every group of `groups`, or None where it cannot be exact.
py::object cut_ahead_hook(tk::Call& c) {
  py::dict kw = c["score_func_kwargs"];
  for (const char* k : {"groups", "y", "prediction", "metric", "favorable_label"})
    if (!kw.contains(k)) return py::none();
  py::dict groups = kw["groups"];
  std::unique_ptr<Batch> b = make_batch(c.self(), py::list(c["features"]), kw["metric"], c["X"], c["bins_dict"], groups,
                                        kw["y"], kw["prediction"], py::object(kw["favorable_label"]).equal(py::int_(0)));
  if (!b) return py::none();
  return py::capsule(b.release(), kBatchCapsule, [](PyObject* cap) {
    delete static_cast<Batch*>(PyCapsule_GetPointer(cap, kBatchCapsule));
  });
}

// The batch's figures of one group and feature, offered to the test's
// `_evaluate_segments` while the call that asks for them lasts: for the very
// list of the batch's segments, scored by the very score function.
struct Offered {
  const Batch* batch;
  std::size_t f, g;
};
tk::Offers<const Offered> offered;

// This test's `_evaluate_segments`: the batch's figures of the segments it
// offers, else the framework's batch hook (which scores each segment alone
// here: the scorer has no batch of its own).
py::object evaluate_segments_hook(tk::Call& c) {
  py::object ids = c["sample_ids"], score_func = c["score_func"];
  if (const Offered* o = offered.find({ids.ptr(), score_func.ptr()})) {
    const std::vector<int64_t>& counts = o->batch->sums->counts(o->f);
    py::list out;
    for (std::size_t s = 0; s < counts.size(); ++s)
      out.append(py::make_tuple(py::int_(counts[s]), counts[s] > 0 ? py::object(py::float_(o->batch->sums->value(o->f, o->g, s)))
                                                                   : eq::nan()));
    return out;
  }
  py::dict kw = c["score_func_kwargs"];
  kw["score_func"] = score_func;
  kw["sample_ids"] = ids;
  kw["codes"] = c["codes"];
  return tk::lookup("tarsic.testsuite.utils.segment_base._batch_evaluate_segments")(c.self(), **kw);
}

// What the framework's run gives for feature b of the batch and group g:
// (segment rows, weak-segment table, chart options), from the batch's
// figures, through the test's own chart and table builders.
py::tuple batch_run(py::handle self_h, Batch& b, std::size_t f, std::size_t g, py::handle split,
                    py::handle metric, py::handle threshold, py::handle sign, py::handle name, bool need_table,
                    py::handle scorer, const py::dict& score_kwargs) {
  py::object self = py::reinterpret_borrow<py::object>(self_h);
  py::object feature = b.features[f], edges = b.edges[f];
  const py::list& sample_ids = b.sample_ids(f, g);
  py::list scored;
  {
    const Offered figures{&b, f, g};
    const tk::Offers<const Offered>::Scope offer(offered, {sample_ids.ptr(), scorer.ptr()}, &figures);
    py::dict kw;
    for (auto kv : score_kwargs) kw[kv.first] = kv.second;
    kw["score_func"] = scorer;
    kw["sample_ids"] = sample_ids;
    kw["codes"] = py::none();
    scored = py::list(self.attr("_evaluate_segments")(**kw));
  }
  if (scored.size() != sample_ids.size())
    tk::raise(PyExc_ValueError, "_evaluate_segments gave " + std::to_string(scored.size()) +
                                    " (count, score) pairs for " + std::to_string(sample_ids.size()) + " segments.");
  py::object numerical = eq::constant("NUMERICAL");
  py::list rows, scores, sizes;
  for (std::size_t s = 0; s < sample_ids.size(); ++s) {
    py::tuple cs(scored[s]);
    rows.append(tarsic::testsuite::numerical_record(feature, b.ticks[f][s], cs[0], metric, cs[1], sample_ids[s], split,
                                                    edges[py::int_(s)], edges[py::int_(s + 1)], threshold, numerical));
    scores.append(cs[1]);
    sizes.append(cs[0]);
  }
  py::module_ np = eq::np();
  py::object options = self.attr("_visualize_1D_numerical")(
      py::arg("scores") = np.attr("array")(scores, py::arg("dtype") = "float64"),
      py::arg("ticks") = np.attr("array")(b.ticks[f], py::arg("dtype") = "str"),
      py::arg("counts") = np.attr("array")(sizes, py::arg("dtype") = "int64"), py::arg("threshold") = threshold,
      py::arg("feature_name") = feature, py::arg("name") = name, py::arg("metric") = metric);
  // the weak flags; the table only where it is kept (batch mode drops it).
  // A subclass flagging segments its own way overrides `_cut_ahead` too.
  if (!need_table) {
    tarsic::testsuite::flag_weak(rows, metric, threshold, sign);
    return py::make_tuple(rows, py::none(), options);
  }
  py::object table = self.attr("_identify_segment")(py::arg("res_value") = rows, py::arg("score_sign") = sign,
                                                    py::arg("threshold") = threshold, py::arg("score_key") = metric);
  return py::make_tuple(rows, table, options);
}

bool contains(const py::list& names, py::handle v) {
  try {
    return names.contains(v);
  } catch (py::error_already_set&) {
    return false;
  }
}

// The first item of an element, or nothing when it has none.
py::object first_item(py::handle e) {
  if (py::isinstance<py::str>(e)) return py::reinterpret_borrow<py::object>(e)[py::int_(0)];
  try {
    return py::reinterpret_borrow<py::object>(e)[py::int_(0)];
  } catch (py::error_already_set&) {
    return py::object();
  }
}

py::object run(tk::Call& c) {
  const tk::CollectorPause pause;
  // the model's predictions on one BLAS thread: its pool would spin beside our kernels
  const auto blas = tk::hold_pools(tk::PoolFamily::blas, 1);
  py::object self = c.self();
  py::dict inputs = c.inputs();
  py::object ds = self.attr("dataset"), model = self.attr("model");
  py::object split = c["dataset"], favorable = c["favorable_label"], group_config = c["group_config"];
  tarsic::testsuite::check_threshold(c["threshold"]);
  py::list names(ds.attr("feature_names"));

  // feature list: None is every feature alone, a text one feature
  py::object features = c["features"];
  py::list L;
  if (features.is_none()) {
    for (auto n : names) L.append(py::make_tuple(n));
  } else {
    if (py::isinstance<py::str>(features)) features = py::make_tuple(features);
    for (auto e : features)
      if (!L.contains(e)) L.append(e);
  }

  auto read = eq::read_split_and_protected(ds, split);
  eq::Split& data = read.first;
  py::object& protected_data = read.second;
  eq::check_request(ds, split, data.y, group_config, favorable);
  const bool regression = eq::is_regression(ds);
  if (!regression && !eq::is_classification(ds))
    tk::raise(PyExc_ValueError, "The task type " + py::repr(ds.attr("task_type")).cast<std::string>() +
                                    " is neither regression nor classification.");
  py::object y = eq::flat(data.y);
  // segments are scored on the predicted labels of a classifier
  py::object prediction = eq::predictions(model, data.X, !regression);
  // only the boosted-stump binning reads the residuals (of P(class 1) for a classifier)
  py::object residuals = py::none();
  const py::object method = c["method"];
  if (py::isinstance<py::str>(method) && method.cast<std::string>() == "auto-xgb1")
    residuals = y.attr("__sub__")(regression ? prediction : eq::flat(eq::proba1(model, data.X)));
  py::object bins_dict = tk::lookup("tarsic.testsuite.utils.slicing_utils._slicing_edges")(
      py::arg("X") = data.X, py::arg("residuals") = residuals, py::arg("sample_weight") = data.weights,
      py::arg("feature_names") = ds.attr("feature_names"), py::arg("feature_types") = ds.attr("feature_types"),
      py::arg("method") = c["method"], py::arg("bins") = c["bins"], py::arg("n_estimators") = c["n_estimators"]);

  py::dict groups = eq::parse_groups(ds, split, protected_data, group_config);

  // a metric left None is the task's default (the recorded inputs keep None)
  py::object metric = c["metric"];
  if (metric.is_none()) metric = py::str(eq::is_regression(ds) ? "SMD" : "AIR");
  py::object scorer = self.attr("_get_score_func")(eq::metrics("calculate_metric"), metric);
  const bool smd_unfavorable = metric.equal(py::str("SMD")) && favorable.equal(py::int_(0));
  py::int_ sign(smd_unfavorable ? -1 : 1);

  auto memberships = [&](py::handle name, py::dict& kw) {
    py::object g = groups[name];
    kw["protected"] = eq::np().attr("ascontiguousarray")(g["protected"], py::arg("dtype") = "float64");
    kw["reference"] = eq::np().attr("ascontiguousarray")(g["reference"], py::arg("dtype") = "float64");
  };

  // each group's threshold, written into a copy of its definition: the
  // caller's configuration stays as it was given
  const py::ssize_t n = py::len(y);
  py::object threshold = c["threshold"];
  py::dict definitions;
  // every row, the one segment of each group's threshold: one read-only
  // array for all groups, as no group's scorer may change another's rows
  py::object every_row = py::none();
  if (threshold.is_none() && !groups.empty()) {
    py::array_t<int64_t> rows = tk::kept_array<int64_t>(static_cast<std::size_t>(n));
    std::iota(rows.mutable_data(), rows.mutable_data() + n, int64_t{0});
    rows.attr("setflags")(py::arg("write") = false);
    every_row = rows;
  }
  for (auto kv : groups) {
    py::object name = py::reinterpret_borrow<py::object>(kv.first);
    py::dict copy = tk::lookup("builtins.dict")(group_config[name]);  // a new dict, not a view
    if (!threshold.is_none()) {
      copy["Threshold"] = threshold;
    } else {
      py::dict kw;
      kw["score_func"] = scorer;
      kw["sample_idx"] = every_row;
      kw["y"] = y;
      kw["prediction"] = prediction;
      memberships(name, kw);
      kw["favorable_label"] = favorable;
      copy["Threshold"] = py::tuple(self.attr("_evaluate_segment")(**kw))[1];
    }
    definitions[name] = copy;
  }
  // the result records each group's threshold and its open ranges' bounds
  py::object recorded = eq::recorded_config(ds, protected_data, group_config);
  for (auto kv : definitions) recorded[kv.first]["Threshold"] = kv.second["Threshold"];
  inputs["group_config"] = recorded;

  bool single = true, batch = true;
  for (auto e : L) {
    single = single && contains(names, e);
    py::object f = first_item(e);
    batch = batch && f && contains(names, f);
  }
  batch = batch && !single;
  if (!single && !batch)
    tk::raise(PyExc_ValueError,
              "features must be feature names (one feature or a pair), or a sequence of tuples whose first "
              "items are feature names; got " + py::repr(c["features"]).cast<std::string>() + ".");

  std::string title = py::str(self.attr("name"));
  // the numerical features sliced alone, scored together where they can be
  py::list alone;
  if (single && L.size() == 1) alone.append(L[0]);
  if (!single)
    for (auto e : L) alone.append(first_item(e));
  py::object ahead = py::none();
  {
    py::list names_alone, idx_alone;
    for (auto f : alone)
      if (contains(names, f)) {
        names_alone.append(f);
        idx_alone.append(names.attr("index")(f));
      }
    if (!names_alone.empty())
      ahead = self.attr("_cut_ahead")(py::arg("X") = data.X, py::arg("features") = names_alone,
                                      py::arg("features_idx") = idx_alone, py::arg("bins_dict") = bins_dict,
                                      py::arg("score_func") = scorer, py::arg("shared") = true, py::arg("groups") = groups,
                                      py::arg("y") = y, py::arg("prediction") = prediction, py::arg("metric") = metric,
                                      py::arg("favorable_label") = favorable);
  }
  Batch* together = batch_of(ahead);
  // every feature scored by the batch: the split's table is no longer read;
  // its memory holds the rows' positions where nothing else holds it, and it
  // goes before they are written otherwise
  bool all_batched = together != nullptr && (!single || L.size() == 1);
  for (auto e : L) all_batched = all_batched && together->find(single ? e : first_item(e)) >= 0;
  if (all_batched) together->reuse(data.X);
  std::vector<py::object> group_names;
  for (auto kv : groups) group_names.push_back(py::reinterpret_borrow<py::object>(kv.first));
  auto segment_run = [&](py::handle name, py::object feats) {
    if (together && py::len(feats) == 1) {
      const long f = together->find(feats[py::int_(0)]);
      if (f >= 0) {
        const std::size_t g = static_cast<std::size_t>(
            std::find_if(group_names.begin(), group_names.end(), [&](const py::object& o) { return o.is(name); }) -
            group_names.begin());
        py::dict kw;
        kw["favorable_label"] = favorable;
        kw["y"] = y;
        kw["prediction"] = prediction;
        memberships(name, kw);
        return batch_run(self, *together, static_cast<std::size_t>(f), g, split, metric, definitions[name]["Threshold"],
                         sign, py::str(title + " (" + py::str(name).cast<std::string>() + ")"), single, scorer, kw);
      }
    }
    py::dict kw;
    kw["X"] = data.X;
    kw["dataset"] = split;
    kw["features"] = feats;
    kw["bins_dict"] = bins_dict;
    kw["metric"] = metric;
    kw["threshold"] = definitions[name]["Threshold"];
    kw["score_sign"] = sign;
    kw["score_func"] = scorer;
    kw["favorable_label"] = favorable;
    kw["y"] = y;
    kw["prediction"] = prediction;
    memberships(name, kw);
    kw["name"] = py::str(title + " (" + py::str(name).cast<std::string>() + ")");
    return py::tuple(self.attr("_run")(**kw));
  };

  py::dict value, table, options;
  if (single) {
    for (auto kv : groups) {
      py::tuple out = segment_run(kv.first, L);
      value[kv.first] = out[0];
      table[kv.first] = out[1];
      options[kv.first] = out[2];
    }
  } else {
    py::module_ pd = tk::import("pandas");
    py::list columns;
    for (const char* col : {"Feature", "Segment", "Size"}) columns.append(col);
    columns.append(metric);
    columns.append("Threshold");
    columns.append("Weak");
    py::dict pieces;
    for (auto kv : groups) pieces[kv.first] = py::list();
    // rows all built by the batch hold the same kinds of values feature after
    // feature: one table of all of them is the join of the features' tables
    bool one_table = together != nullptr;
    for (auto e : L) {
      const long f = one_table ? together->find(first_item(e)) : -1;
      one_table = f >= 0 && together->sums->segments(static_cast<std::size_t>(f)) > 0;
    }
    py::dict all_rows;
    for (auto kv : groups) all_rows[kv.first] = py::list();
    for (auto e : L) {
      py::object f = first_item(e);
      py::dict f_value, f_options;
      for (auto kv : groups) {
        py::list one;
        one.append(f);
        py::tuple out = segment_run(kv.first, one);
        f_value[kv.first] = out[0];
        f_options[kv.first] = out[2];
        if (one_table)
          for (auto r : py::list(out[0])) py::list(all_rows[kv.first]).append(r);
        else
          py::list(pieces[kv.first]).append(tarsic::testsuite::records_frame(py::list(out[0]), columns, {}));
      }
      value[f] = f_value;
      options[f] = f_options;
    }
    for (auto kv : pieces) {
      py::list parts = py::reinterpret_borrow<py::list>(kv.second), rows = all_rows[kv.first];
      py::object joined;
      if (one_table)
        joined = tarsic::testsuite::records_frame(rows, columns, {});
      else
        joined = parts.empty() ? pd.attr("DataFrame")(py::arg("columns") = columns)
                               : pd.attr("concat")(parts, py::arg("axis") = 0)[columns];
      joined = joined.attr("sort_values")(py::arg("by") = metric, py::arg("ascending") = py::bool_(!smd_unfavorable),
                                          py::arg("na_position") = "last", py::arg("kind") = "mergesort");
      table[kv.first] = joined.attr("reset_index")(py::arg("drop") = true);
    }
  }

  return eq::result(self, inputs, value, table, options);
}

const char* const kRunDoc =
    "Fairness segment by segment, for every protected/reference pair.\n\n"
    "Parameters\n----------\n"
    "group_config : dict\n"
    "    Group name -> definition, as the fairness test reads it (a feature with\n"
    "    'protected' and 'reference' categories or bounds, or 'by_weights' columns).\n"
    "    The configuration is never changed; the result's inputs record a copy with\n"
    "    each group's 'Threshold' and the bounds an open range took on the split.\n"
    "features : str, tuple or list, optional\n"
    "    One feature name, or a pair of names (the grid of their segments); or a\n"
    "    sequence of tuples, each sliced by its first feature alone (batch mode).\n"
    "    Default: every feature alone.\n"
    "favorable_label : int, default 1\n    The favourable outcome, 1 or 0.\n"
    "dataset : str, default 'test'\n    The split to test.\n"
    "metric : str, optional\n"
    "    'AIR', 'SMD', 'PR' or 'RR'; default 'SMD' for regression, 'AIR' for\n"
    "    classification. Scores use the predicted labels of a classifier.\n"
    "method : str, default 'uniform'\n    Binning: 'uniform', 'quantile', 'auto-xgb1' or 'precompute'.\n"
    "bins : int or dict, default 10\n    Number of bins, or feature name -> edges with 'precompute'.\n"
    "n_estimators : int, default 1000\n    Trees of the 'auto-xgb1' binning.\n"
    "threshold : float or int, optional\n"
    "    One threshold for every group; default each group's measure over the whole\n"
    "    split. A segment is weak at or below it (at or above it for 'SMD' with\n"
    "    favorable_label 0).\n\n"
    "Returns\n-------\n"
    "ValidationResult\n"
    "    One feature or a pair: value, table and options keyed by group. Batch mode:\n"
    "    value and options keyed by feature, then group; table keyed by group, one table\n"
    "    of all features' segments (Feature, Segment, Size, the metric, Threshold, Weak),\n"
    "    worst first, numbered from 0.";

}  // namespace

PYBIND11_MODULE(segment_fairness, m) {
  m.doc() = "Fairness by segment.";
  using tk::arg;
  tk::Class c = eq::test_class(
      m, "SegmentFairness", "tarsic.testsuite.utils.segment_base.SlicingTestBase", "diagnose_segment_fairness",
      kTitle,
      "Segment fairness test: a fairness measure inside every segment of one or two\n"
      "features, weak segments flagged per group.\n\n"
      "Parameters\n----------\ndataset : StudioDataSet\nmodel : ModelBase");
  c.def_static("_get_score_func", {arg("score_func"), arg("metric")}, get_score_func,
               "A new scorer of the segment framework over `score_func` and `metric`:\n"
               "_score_func(sample_idx, y, prediction, protected, reference, favorable_label=1)\n"
               "selects the rows sample_idx of the four arrays and returns\n"
               "score_func(metric=, y=, prediction=, protected=, reference=, favorable_label=).");
  c.def("run", eq::request_params("diagnose_segment_fairness"), run, kRunDoc);
  {
    // the numerical features' rows come from the batch, not from `_run`
    py::dict hooks;
    hooks["_evaluate_segments"] = py::make_tuple("_evaluate_segment");
    hooks["_cut_ahead"] = py::make_tuple("_run", "_eval_1D_numerical", "_identify_segment");
    c.attr("_hooks", hooks);
  }
  c.def("_evaluate_segments",
        {arg("score_func"), arg("sample_ids"), arg("codes", py::none()), tk::starstar("score_func_kwargs")},
        evaluate_segments_hook,
        "The hook that scores all segments of a cut (see SlicingTestBase._evaluate_segments):\n"
        "the figures of the batch `_cut_ahead` made, for the segments it holds; each segment\n"
        "alone with `_evaluate_segment` otherwise. A subclass that scores segments its own way\n"
        "overrides this hook.");
  c.def("_cut_ahead",
        {arg("X"), arg("features"), arg("features_idx"), arg("bins_dict"), arg("score_func", py::none()),
         arg("shared", py::bool_(false)), tk::starstar("score_func_kwargs")},
        cut_ahead_hook,
        "The hook that cuts the numerical features ahead (see SlicingTestBase._cut_ahead): every\n"
        "group's measure of every segment of every feature from one pass over the rows, for\n"
        "AIR, PR and RR where the sums are exact (0/1 predictions and labels, whole weights);\n"
        "None otherwise. score_func_kwargs: groups (name -> protected and reference weights),\n"
        "y, prediction, metric and favorable_label. The run builds those features' rows from\n"
        "it without `_run`: a subclass that overrides `_run`, `_eval_1D_numerical` or\n"
        "`_identify_segment` overrides this hook too (SlicingTestBase._cut_ahead cuts nothing).\n"
        "The batch forms the package's measures itself: a replaced `calculate_metric` is\n"
        "called segment by segment only under the plain hooks.");
  c.finish();
}
