// Fairness by segment: a fairness measure between the protected and the
// reference group of every pair, scored inside each segment of one feature,
// of a pair of features, or of several features one at a time, with the
// segments at or beyond each group's threshold flagged weak.
//
// The segment framework cuts the rows in the core; each segment is scored
// by one call of the fairness measure, itself a core kernel.
#include "equity_common.hpp"
#include "../records.hpp"

#include <tarsic_tk/collector.hpp>

#include <algorithm>

#include "core/parallel.hpp"
#include "core/table.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace eq = tarsic::testsuite::equity;
namespace core = tarsic::core;

namespace {

const char* const kTitle = "Segment Fairness Test";

// values[idx] for each array given: numpy's selection, made in the core
// over all threads for 1-D arrays of plain numbers and in-range integer
// positions (the same arrays out: dtype, values, new C-ordered copies); numpy's
// own indexing otherwise, with its errors and its reading of negative positions.
struct Taker {
  py::object idx;
  const int64_t* rows = nullptr;
  std::size_t m = 0;
  std::size_t workers = 1;
  int64_t largest = -1;

  explicit Taker(py::object positions) : idx(std::move(positions)) {
    if (!py::isinstance<py::array>(idx)) return;
    py::array i = py::reinterpret_borrow<py::array>(idx);
    if (i.ndim() != 1 || !i.dtype().is(py::dtype::of<int64_t>()) || !(i.flags() & py::array::c_style)) return;
    const auto* p = static_cast<const int64_t*>(i.data());
    const std::size_t count = static_cast<std::size_t>(i.size());
    int64_t lo = 0, hi = -1;
    for (std::size_t k = 0; k < count; ++k) {
      lo = std::min(lo, p[k]);
      hi = std::max(hi, p[k]);
    }
    if (lo < 0) return;
    largest = hi;
    rows = p;
    m = count;
    workers = core::thread_budget();
  }

  py::object operator()(py::object values) const {
    if (rows && py::isinstance<py::array>(values)) {
      py::array a = py::reinterpret_borrow<py::array>(values);
      const char kind = a.dtype().kind();
      const bool plain_items = kind == 'f' || kind == 'i' || kind == 'u' || kind == 'b';
      if (plain_items && a.ndim() == 1 && a.dtype().attr("isnative").cast<bool>() &&
          largest < static_cast<int64_t>(a.shape(0))) {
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
  py::object self = c.self();
  py::dict inputs = c.inputs();
  py::object ds = self.attr("dataset"), model = self.attr("model");
  py::object split = c["dataset"], favorable = c["favorable_label"], group_config = c["group_config"];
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

  eq::Split data = eq::read_split(ds, split);
  py::object outputs;
  if (eq::is_regression(ds))
    outputs = eq::flat(model.attr("predict")(data.X));
  else if (eq::is_classification(ds))
    outputs = eq::proba1(model, data.X);
  else
    tk::raise(PyExc_ValueError, "The task type " + py::repr(ds.attr("task_type")).cast<std::string>() +
                                    " is neither regression nor classification.");
  py::object y = eq::flat(data.y);
  py::object residuals = y.attr("__sub__")(eq::flat(outputs));
  py::object bins_dict = tk::lookup("tarsic.testsuite.utils.slicing_utils.get_slicing_bins")(
      py::arg("X") = data.X, py::arg("residuals") = residuals, py::arg("sample_weight") = data.weights,
      py::arg("feature_names") = ds.attr("feature_names"), py::arg("feature_types") = ds.attr("feature_types"),
      py::arg("method") = c["method"], py::arg("bins") = c["bins"],
      py::arg("n_estimators") = c["n_estimators"])[py::int_(0)];

  // segments are scored on the predicted labels of a classifier
  py::object protected_data = eq::protected_data(ds, split);
  py::object prediction = eq::flat(model.attr("predict")(data.X));
  py::dict groups = eq::parse_groups(ds, protected_data, group_config);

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
  for (auto kv : groups) {
    py::object name = py::reinterpret_borrow<py::object>(kv.first);
    py::dict copy = tk::lookup("builtins.dict")(group_config[name]);  // a new dict, not a view
    if (!threshold.is_none()) {
      copy["Threshold"] = threshold;
    } else {
      py::dict kw;
      kw["score_func"] = scorer;
      kw["sample_idx"] = eq::np().attr("arange")(n);
      kw["y"] = y;
      kw["prediction"] = prediction;
      memberships(name, kw);
      kw["favorable_label"] = favorable;
      copy["Threshold"] = py::tuple(self.attr("_evaluate_segment")(**kw))[1];
    }
    definitions[name] = copy;
  }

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
  auto segment_run = [&](py::handle name, py::object feats) {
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
    for (auto e : L) {
      py::object f = first_item(e);
      py::dict f_value, f_options;
      for (auto kv : groups) {
        py::list one;
        one.append(f);
        py::tuple out = segment_run(kv.first, one);
        f_value[kv.first] = out[0];
        f_options[kv.first] = out[2];
        py::list(pieces[kv.first]).append(tarsic::testsuite::records_frame(py::list(out[0]), columns, {}));
      }
      value[f] = f_value;
      options[f] = f_options;
    }
    for (auto kv : pieces) {
      py::list parts = py::reinterpret_borrow<py::list>(kv.second);
      py::object joined = parts.empty() ? pd.attr("DataFrame")(py::arg("columns") = columns)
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
    "    The configuration is never changed.\n"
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
  c.finish();
}
