// The interpreter of ReLU networks. The network is piecewise linear: one
// forward pass in the core records every row's activation pattern, rows
// sharing a pattern form a region, and each region's local linear model is
// folded with the input scaler so its weights are per unit of the dataset's
// features (on the log-odds of class 1 for the classifier).
#include "../analysis.hpp"

#include "core/relu_regions.hpp"
#include "tarsic/models/wrappers/builtin/model_support.hpp"

#include <memory>

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace it = tarsic::interpret;
namespace rl = tarsic::core::relu;

namespace {

const char* kPkg = "tarsic.testsuite.interpret.fanova.";
// Caps the regions that are summarised or drawn. The statistics tuple and the table of all bias
// and weight values still cover every region.
constexpr std::size_t kTopRegions = 30;

// The fitted network's arrays, kept alive while the core reads them.
struct Fitted {
  // Owns the numpy buffers that net points into with raw pointers. Growing the vector moves the
  // handles but not the buffers, so pointers taken earlier stay valid for as long as this object
  // lives.
  std::vector<py::array_t<double>> keep;
  rl::Network net;
  bool classifier = false;
};

// Gives a C-contiguous float64 array, which the pointer arithmetic in this code relies on. An
// input that already has that form is passed through by numpy without a copy, so the result may
// share memory with the caller's array and must not be written to.
py::array_t<double> doubles(py::handle v) {
  return it::np().attr("ascontiguousarray")(v, "float64").cast<py::array_t<double>>();
}

// Translates the model into the core's view of it: scaler mean and scale, then one Layer per
// weight matrix with its intercepts. The pointers in the result depend on its keep list, so hold
// the whole object while net is in use.
Fitted fitted(py::handle model) {
  Fitted f;
  py::object est = model.attr("estimator");
  py::object scaler = model.attr("scaler_");
  // The estimator counts as a classifier when it carries classes_, which scikit-learn sets on
  // fitted classifiers.
  f.classifier = py::hasattr(est, "classes_");
  auto mean = doubles(scaler.attr("mean_")), scale = doubles(scaler.attr("scale_"));
  f.keep.push_back(mean);
  f.keep.push_back(scale);
  f.net.mean = mean.data();
  f.net.scale = scale.data();
  // The scaler's length defines the feature count that X is later checked against.
  f.net.p = static_cast<std::size_t>(mean.size());
  py::list coefs = est.attr("coefs_"), intercepts = est.attr("intercepts_");
  for (std::size_t l = 0; l < py::len(coefs); ++l) {
    auto w = doubles(coefs[l]), b = doubles(intercepts[l]);
    // Must come before shape(1) is read below, since a one-dimensional array has no second axis.
    if (w.ndim() != 2) tk::raise(PyExc_ValueError, "A layer's weights must be a matrix.");
    f.keep.push_back(w);
    f.keep.push_back(b);
    f.net.layers.push_back(rl::Layer{w.data(), b.data(), static_cast<std::size_t>(w.shape(0)),
                                     static_cast<std::size_t>(w.shape(1))});
  }
  // The empty test runs first, so back() is not called on an empty vector. A last layer of width
  // 3, as in a three-class network, is refused here because each region is stored as a single bias
  // and weight row.
  if (f.net.layers.empty() || f.net.layers.back().out != 1)
    tk::raise(PyExc_ValueError, "Regions are read from a network with one output: a regressor or a binary classifier.");
  return f;
}

struct Found {
  rl::Regions regions;
  py::array_t<double> X;
  std::size_t n = 0, p = 0;
  // Fingerprint of the network and rows the regions were computed from; regions_of compares it
  // before reusing them.
  rl::Fingerprint key;
};

// The host's last regions: the statistics, importances and summary of one
// split ask for the same rows in turn, so a network and rows whose
// fingerprint is unchanged reuse them instead of a new forward pass.
constexpr const char* kMemo = "_tarsic_regions";

// Converts and checks X, fingerprints it together with the network, then returns either the memo
// or freshly found regions. The shared pointer lets a caller keep its Found even if a later call
// with other rows replaces the memo, so callers hold it in a local for as long as they use
// references into it.
std::shared_ptr<const Found> regions_of(py::handle self, py::handle Xin) {
  Fitted f = fitted(self.attr("model"));
  auto out = std::make_shared<Found>();
  out->X = doubles(Xin);
  // A single sample given as a flat vector of p values becomes a 1 x p matrix, which is how
  // calculate_pointwise_linear_fi can accept one plain row.
  if (out->X.ndim() == 1) out->X = doubles(out->X.attr("reshape")(1, -1));
  // rows the network's predict refuses have no region: the same refusal, in its words
  if (out->X.ndim() == 2) tarsic::models::checked_matrix(out->X, false);
  if (out->X.ndim() != 2 || static_cast<std::size_t>(out->X.shape(1)) != f.net.p)
    tk::raise(PyExc_ValueError, "X must be a matrix with one column per feature (" + std::to_string(f.net.p) + ").");
  out->n = static_cast<std::size_t>(out->X.shape(0));
  out->p = f.net.p;
  const double* data = out->X.data();
  {
    // The core works on plain pointers here and touches no Python object, so other Python threads
    // may run. The locals f and out keep the buffers alive meanwhile.
    py::gil_scoped_release nogil;
    out->key = rl::fingerprint(f.net, data, out->n);
  }
  // The memo lives in the instance's own dictionary, so it disappears with the host and is not
  // shared between interpreters.
  py::dict state = self.attr("__dict__");
  if (state.contains(kMemo)) {
    auto* last = static_cast<std::shared_ptr<const Found>*>(py::capsule(state[kMemo]).get_pointer());
    // The row and feature counts are compared as well as the fingerprint. On a match the stored
    // Found is returned with its own X, and the one just converted is dropped. The fingerprint is
    // computed on every call, so a hit saves the region search but not the hashing.
    if ((*last)->key == out->key && (*last)->n == out->n && (*last)->p == out->p) return *last;
  }
  {
    py::gil_scoped_release nogil;
    out->regions = rl::find_regions(f.net, data, out->n);
  }
  std::shared_ptr<const Found> done = out;
  // The capsule owns a heap-allocated shared pointer, and its destructor deletes that pointer when
  // the entry is replaced or the host goes away. The Found itself is freed once the last caller
  // has let go too. The cast on the reading side must name exactly this pointer type.
  state[kMemo] = py::capsule(new std::shared_ptr<const Found>(done), [](void* p) {
    delete static_cast<std::shared_ptr<const Found>*>(p);
  });
  return done;
}

template <class T>
py::array_t<T> array2(const std::vector<T>& v, std::size_t rows, std::size_t cols) {
  // Copies v row by row into a new array. The caller must pass exactly rows x cols values, because
  // the copy follows the length of v and not the size of the array.
  py::array_t<T> a({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
  std::copy(v.begin(), v.end(), a.mutable_data());
  return a;
}

// Region t owns the slice of rows from offsets[t] up to, but not including, offsets[t + 1]. With
// offsets {0, 3, 5}, region 0 gets the first three entries and region 1 the next two. Each list
// holds row positions in X, not values.
py::list sample_lists(const rl::Regions& r) {
  py::list out;
  for (std::size_t t = 0; t < r.count; ++t)
    out.append(tk::to_numpy(std::vector<std::int64_t>(r.rows.begin() + r.offsets[t], r.rows.begin() + r.offsets[t + 1])));
  return out;
}

py::object get_llm_statistics(tk::Call& call) {
  py::object self = call.self();
  auto found = regions_of(self, call["X"]);
  const Found& f = *found;
  // Flattening first lets a response of shape (n, 1) pass the length check below.
  auto y = tk::view<double>(it::as_doubles(it::np().attr("ravel")(call["y"])));
  if (static_cast<std::size_t>(y.size) != f.n) tk::raise(PyExc_ValueError, "y must hold one value per row of X.");
  std::vector<double> mean, sd;
  rl::region_moments(f.regions, y.data, mean, sd);
  // The order of these six items is a contract: the region profile unpacks six and reads the
  // count, the bias and weight matrix and the row lists by position. In the matrix column 0 is the
  // bias, so feature j sits in column 1 + j.
  return py::make_tuple(py::int_(f.regions.count), array2(f.regions.bias_weight, f.regions.count, 1 + f.p),
                        sample_lists(f.regions), tk::to_numpy(f.regions.sizes), tk::to_numpy(mean), tk::to_numpy(sd));
}

py::object calculate_fi(tk::Call& call) {
  py::object self = call.self();
  auto found = regions_of(self, call["X"]);
  const Found& f = *found;
  // Uses the X stored with the regions rather than the argument, so the values have the layout and
  // row order the region indices refer to.
  std::vector<double> fi = rl::feature_importance(f.regions, f.X.data(), f.n, f.p);
  return py::make_tuple(it::np().attr("array")(self.attr("dataset").attr("feature_names")), tk::to_numpy(fi));
}

py::object calculate_pointwise_linear_fi(tk::Call& call) {
  py::object self = call.self();
  auto found = regions_of(self, call["X"]);
  const Found& f = *found;
  // With one row there is exactly one region, so the first 1 + p entries of bias_weight are the
  // model that applies to it. More rows would make that choice ambiguous.
  if (f.n != 1) tk::raise(PyExc_ValueError, "X must be one sample.");
  const double* bw = f.regions.bias_weight.data();
  std::vector<double> coef(bw + 1, bw + 1 + f.p), score(f.p);
  // The output is rebuilt as the bias plus the scores. Bias 0.5, weights (2, -1) and x = (3, 4)
  // give scores (6, -4) and a prediction of 2.5. For a classifier this total is on the log-odds
  // scale and is not a probability.
  double prediction = bw[0];
  for (std::size_t j = 0; j < f.p; ++j) {
    score[j] = coef[j] * f.X.data()[j];
    prediction += score[j];
  }
  return py::make_tuple(it::np().attr("array")(self.attr("dataset").attr("feature_names")), tk::to_numpy(score),
                        tk::to_numpy(coef), py::float_(prediction));
}

// The AUC of a classifier's local model on the given rows (NaN for one class).
double auc(py::handle y, py::handle pred) {
  py::object yy = it::np().attr("asarray")(y);
  // The AUC needs both classes present. A small region often holds one class, and NaN keeps its
  // row in the summary instead of raising an error.
  if (py::len(it::np().attr("unique")(yy)) < 2) return std::nan("");
  return py::float_(tk::lookup("sklearn.metrics.roc_auc_score")(yy, pred));
}

py::object summarize(tk::Call& call) {
  py::object self = call.self();
  auto found = regions_of(self, call["X"]);
  const Found& f = *found;
  // The cached Found does not record the kind of model, so the network is read once more for this
  // flag.
  const bool classifier = fitted(self.attr("model")).classifier;
  // Kept as a numpy array beside the double view: the classifier branch indexes it by row lists
  // and passes it to the AUC, while the core needs plain doubles.
  py::object y = it::np().attr("ravel")(it::np().attr("asarray")(call["y"]));
  auto yd = tk::view<double>(it::as_doubles(y));
  if (static_cast<std::size_t>(yd.size) != f.n) tk::raise(PyExc_ValueError, "y must hold one value per row of X.");
  std::vector<double> mean, sd;
  rl::region_moments(f.regions, yd.data, mean, sd);
  // The regions are listed by descending sample count, so the first entries are the largest ones.
  // A network with 12 regions gives 12 rows, one with 80 gives 30.
  const std::size_t top = std::min(kTopRegions, f.regions.count);
  py::list count, rmean, rsd, local, global;
  if (!classifier) {  // the squared errors in the core, every region at once
    std::vector<double> own, all;
    {
      py::gil_scoped_release nogil;
      // Fills own with each region's error on its own rows and all with the error of the same
      // model on every row of X.
      rl::region_mse(f.regions, f.X.data(), yd.data, f.n, f.p, top, own, all);
    }
    for (std::size_t t = 0; t < top; ++t) {
      count.append(f.regions.sizes[t]);
      rmean.append(mean[t]);
      rsd.append(sd[t]);
      local.append(own[t]);
      global.append(all[t]);
    }
  }
  // The classifier condition in the loop header makes this the counterpart of the branch above, so
  // the column lists are filled by one of the two and not by both.
  for (std::size_t t = 0; classifier && t < top; ++t) {
    // Each region takes 1 + p consecutive values. With p = 3, region 2 starts at index 8, where
    // its bias lies, and its weights are at 9 to 11.
    const double* bw = f.regions.bias_weight.data() + t * (1 + f.p);
    py::array_t<double> w(static_cast<py::ssize_t>(f.p));
    std::copy(bw + 1, bw + 1 + f.p, w.mutable_data());
    // Applies this region's linear model to every row, including rows of other regions. The AUC
    // depends on ranking alone, so the log-odds need no conversion to probabilities.
    py::object all = f.X.attr("dot")(w) + py::float_(bw[0]);
    py::object rows = tk::to_numpy(std::vector<std::int64_t>(f.regions.rows.begin() + f.regions.offsets[t],
                                                             f.regions.rows.begin() + f.regions.offsets[t + 1]));
    count.append(f.regions.sizes[t]);
    rmean.append(mean[t]);
    rsd.append(sd[t]);
    // Both arrays are indexed with the same row list, which keeps responses and predictions
    // paired.
    local.append(auc(y[rows], all[rows]));
    global.append(auc(y, all));
  }
  py::dict cols;
  cols["count"] = count;
  cols["response mean"] = rmean;
  cols["response standard deviation"] = rsd;
  cols["local MSE/AUC"] = local;
  cols["global MSE/AUC"] = global;
  return it::pandas_frame()(cols);
}

// Builds the table with "count" first, "bias" second and one weight per feature after that. The
// count goes in at position 0 after the frame is made and moves the other columns right by one;
// run_llm_pc relies on this layout when it slices.
py::object bias_weight_table(py::handle self, const Found& f) {
  py::list columns;
  columns.append("bias");
  for (auto n : self.attr("dataset").attr("feature_names")) columns.append(n);
  py::dict kw;
  kw["columns"] = columns;
  py::object table = it::pandas_frame()(array2(f.regions.bias_weight, f.regions.count, 1 + f.p), **kw);
  table.attr("insert")(0, "count", tk::to_numpy(f.regions.sizes));
  return table;
}

py::object run_llm_pc(tk::Call& call) {
  py::object self = call.self();
  // The first item of the split is X; the response plays no part in the coefficients.
  py::object X = it::read_split(self, call["dataset"])[0];
  auto found = regions_of(self, X);
  const Found& f = *found;
  py::object table = bias_weight_table(self, f);
  py::dict value;
  // Covers every region, as the table does, while the chart below is limited to the first top
  // regions.
  value["all_bias_weight"] = array2(f.regions.bias_weight, f.regions.count, 1 + f.p);
  value["count_llms"] = tk::to_numpy(f.regions.sizes);
  const std::size_t top = std::min(kTopRegions, f.regions.count);
  // Rows 0 to top - 1, and columns from 2 onwards, which leaves out count and bias so that the
  // axes match the feature names one to one.
  py::object weights = table.attr("iloc")[py::make_tuple(py::slice(py::int_(0), py::int_(top), py::none()),
                                                         py::slice(py::int_(2), py::none(), py::none()))];
  py::dict pk;
  // Has to be cut at the same top as the weights, so that each line has one colour value, its
  // region's sample count.
  pk["color"] = tk::to_numpy(std::vector<std::int64_t>(f.regions.sizes.begin(), f.regions.sizes.begin() + top));
  py::object chart = it::vistrel("parallelplot")(weights.attr("to_numpy")(), self.attr("dataset").attr("feature_names"), **pk);
  chart.attr("set_title")("Local Linear Model Coefficients");
  return it::result(self, call, "interpret_llm_pc", value, table, chart.attr("render")());
}

py::object run_llm_violin(tk::Call& call) {
  py::object self = call.self();
  py::object X = it::read_split(self, call["dataset"])[0];
  py::list names = self.attr("dataset").attr("feature_names");
  py::object feature = call["feature"];
  auto found = regions_of(self, X);
  const Found& f = *found;
  std::size_t j = 0;
  if (feature.is_none()) {
    std::vector<double> fi = rl::feature_importance(f.regions, f.X.data(), f.n, f.p);
    // On a tie max_element returns the first maximum, so the feature that comes earliest in the
    // dataset's order is taken.
    j = static_cast<std::size_t>(std::max_element(fi.begin(), fi.end()) - fi.begin());
    feature = names[j];
  } else {
    // A name that is not in the list raises Python's ValueError here.
    j = names.attr("index")(feature).cast<std::size_t>();
  }
  const std::size_t top = std::min(kTopRegions, f.regions.count);
  std::vector<std::int64_t> region;
  std::vector<double> values;
  // Walks the regions in order and pushes one region number and one value per row, so the two
  // vectors stay parallel. Rows that belong to regions beyond the first top are left out.
  for (std::size_t t = 0; t < top; ++t)
    for (auto r = f.regions.offsets[t]; r < f.regions.offsets[t + 1]; ++r) {
      region.push_back(static_cast<std::int64_t>(t));
      // X is stored row by row, so the value of feature j in row r is at r * p + j: with p = 4,
      // row 5 and j = 2, that is index 22.
      values.push_back(f.X.data()[static_cast<std::size_t>(f.regions.rows[static_cast<std::size_t>(r)]) * f.p + j]);
    }
  py::object reg = tk::to_numpy(region), vals = tk::to_numpy(values);
  py::dict value;
  value["feature"] = feature;
  value["region"] = reg;
  value["values"] = vals;
  py::dict frame;
  frame["region"] = reg;
  frame["value"] = vals;
  py::list qs;
  for (double q : {0.0, 0.25, 0.5, 0.75, 1.0}) qs.append(q);
  // The grouped quantiles come back as one long series indexed by region and quantile; unstack
  // turns the quantile level into columns, giving one row per region.
  py::object table = it::pandas_frame()(frame).attr("groupby")("region")["value"].attr("quantile")(qs).attr("unstack")();
  py::list labels;
  // These names replace the quantile levels by position, so their order must follow that of qs:
  // 0.0 becomes "min" and 1.0 becomes "max".
  for (const char* l : {"min", "q1", "median", "q3", "max"}) labels.append(l);
  table.attr("columns") = labels;
  // Turns the region number from the index back into an ordinary column.
  table = table.attr("reset_index")();
  py::dict bk;
  bk["x"] = reg;
  bk["y"] = vals;
  py::object chart = it::vistrel("boxplot")(**bk);
  chart.attr("set_title")(py::str(feature) + py::str(" by region"));
  py::dict xk;
  xk["axis_name"] = "Region";
  chart.attr("set_xaxis")(**xk);
  return it::result(self, call, "interpret_llm_violin", value, table, chart.attr("render")());
}

}  // namespace

PYBIND11_MODULE(base, m) {
  m.doc() = "ReLU-network interpretation.";
  using tk::arg;
  // The base classes are imported while this module initialises, so all four modules must be
  // loadable by then and must not import this one in turn. Their methods work through self: the
  // region profile calls get_llm_statistics and calculate_fi, and the region summary calls
  // summarize, all defined below.
  py::tuple bases = py::make_tuple(
      tk::import((std::string(kPkg) + "pointwise_linear_fi").c_str()).attr("LocalLinearFeatureImportance"),
      tk::import((std::string(kPkg) + "overall_fi").c_str()).attr("GlobalFeatureImportance"),
      tk::import("tarsic.testsuite.interpret.orbisel.region_profile").attr("RegionProfile"),
      tk::import("tarsic.testsuite.interpret.orbisel.region_summary").attr("RegionSummary"));
  std::string name = "InterpretReLUDNN";
  tk::Class c(m, name, bases);
  c.doc(
      "The interpreter of ReLU networks through their regions and local linear models.\n\n"
      "Built with (model=, dataset=). Rows sharing the activation pattern of every hidden unit\n"
      "form a region; on it the network is one linear model of the dataset's features (for a\n"
      "classifier, of the log-odds of class 1). Regions are listed by descending sample count.");
  // Stores the two objects without reading them. The network is examined when a method first asks
  // for regions, so an unsuitable model is reported then and not at construction.
  c.def("__init__", {arg("model"), arg("dataset")}, [](tk::Call& call) {
    py::object self = call.self();
    py::setattr(self, "model", call["model"]);
    py::setattr(self, "dataset", call["dataset"]);
    return py::object(py::none());
  });
  c.def("get_llm_statistics", {arg("X"), arg("y")}, get_llm_statistics,
        "(region count, bias and weights per region (bias first), each region's row positions,\n"
        "sample counts, response means, response standard deviations) over the rows of X.");
  c.def("calculate_fi", {arg("X")}, calculate_fi,
        "(feature names, importances): the mean over rows of |region weight x (x - column mean)|,\n"
        "as shares summing to 1.");
  c.def("calculate_pointwise_linear_fi", {arg("X")}, calculate_pointwise_linear_fi,
        "(feature names, weight x value, the row's region weights, the network's output) at one row.");
  c.def("summarize", {arg("X"), arg("y"), arg("sample_weight")}, summarize,
        "One row per region (the largest 30): \"count\", \"response mean\", \"response standard\n"
        "deviation\", \"local MSE/AUC\" (the region's model on its own rows) and \"global MSE/AUC\"\n"
        "(the same model on every row).");
  c.def("run_llm_pc", it::request_params("interpret_llm_pc"), run_llm_pc,
        "The coefficients of the network's largest local linear models in parallel coordinates.\n\n"
        "Parameters\n----------\n"
        "dataset : str, default \"test\"\n    The split whose regions are read: \"main\", \"train\" or \"test\".\n\n"
        "Returns\n-------\nValidationResult\n"
        "    key \"interpret_llm_pc\"; value {\"all_bias_weight\", \"count_llms\"} of every region; table\n"
        "    one row per region (\"count\", \"bias\", a weight per feature); options a parallel-\n"
        "    coordinates chart of the largest 30 regions' weights, one axis per feature.");
  c.def("run_llm_violin", it::request_params("interpret_llm_violin"), run_llm_violin,
        "The values of one feature in each of the network's largest regions, as box charts.\n\n"
        "Parameters\n----------\n"
        "feature : str, default None\n    The feature shown; None takes the most important one.\n"
        "dataset : str, default \"test\"\n    The split to read: \"main\", \"train\" or \"test\".\n\n"
        "Returns\n-------\nValidationResult\n"
        "    key \"interpret_llm_violin\"; value {\"feature\", \"region\", \"values\"} (the region number\n"
        "    and the feature's value of each row of the largest 30 regions); table the quartiles per\n"
        "    region; options one box chart by region.");
  c.finish();
}
