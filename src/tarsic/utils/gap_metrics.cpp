// How far apart two samples of one quantity lie: population stability index,
// Wasserstein distance after standard scaling, Kolmogorov-Smirnov test,
// energy distance, the empirical distribution, and the per-feature scores the
// distance report ranks (the report and its charts: gap_metrics_report.cpp).
#include <tarsic_tk/toolkit.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "core/distance.hpp"
#include "core/errors.hpp"
#include "core/parallel.hpp"
#include "gap_metrics.hpp"
#include "ks_test.hpp"

namespace tarsic::utils::gap_metrics {

namespace core = tarsic::core;

bool numeric_kind(py::handle array) {
  const std::string kind = py::str(array.attr("dtype").attr("kind"));
  return kind == "i" || kind == "u" || kind == "f" || kind == "c";
}

namespace {

core::Bucketing bucketing(const std::string& name) {
  if (name == "uniform") return core::Bucketing::Uniform;
  if (name == "quantile") return core::Bucketing::Quantile;
  return core::Bucketing::PercentPoints;  // the percent points are the edges
}

core::SampleView whole(const tk::View<double>& v) {
  return core::SampleView{v.data, 1, static_cast<std::size_t>(v.size)};
}

std::vector<double> to_vector(const tk::View<double>& v) { return std::vector<double>(v.data, v.data + v.size); }

// ------------------------------------------------------------------ stability index

py::object calculate_psi(tk::Call& c) {
  const core::Bucketing how = bucketing(c.as<std::string>("buckettype"));
  const long buckets = c.as<long>("buckets");
  const long axis = c.as<long>("axis");
  tk::View<double> e = tk::view<double>(c["expected"]);
  tk::View<double> a = tk::view<double>(c["actual"]);
  const py::ssize_t ndim = e.array.ndim();
  if (ndim > 2) throw py::value_error("expected must have one or two dimensions");

  py::ssize_t variables = 1;
  if (ndim == 2) {
    if (axis != 0 && axis != 1) throw py::value_error("axis must be 0 or 1");
    variables = e.array.shape(axis == 0 ? 1 : 0);
  }
  if (variables == 1) {
    py::gil_scoped_release nogil;
    const double index = core::psi_index(whole(e), whole(a), how, buckets);
    py::gil_scoped_acquire gil;
    return py::float_(index);
  }

  std::vector<double> out(static_cast<std::size_t>(variables));
  if (variables > 0) {
    if (a.array.ndim() != 2) throw py::index_error("too many indices for array: actual has fewer dimensions");
    const int var_dim = axis == 0 ? 1 : 0;
    const py::ssize_t have = a.array.shape(var_dim);
    if (have < variables)
      throw py::index_error("index " + std::to_string(have) + " is out of bounds for axis " +
                            std::to_string(var_dim) + " with size " + std::to_string(have));
    const py::ssize_t e_rows = e.array.shape(0), e_cols = e.array.shape(1);
    const py::ssize_t a_rows = a.array.shape(0), a_cols = a.array.shape(1);
    py::gil_scoped_release nogil;
    for (py::ssize_t i = 0; i < variables; ++i) {
      core::SampleView ev, av;
      if (axis == 0) {  // column i
        ev = {e.data + i, e_cols, static_cast<std::size_t>(e_rows)};
        av = {a.data + i, a_cols, static_cast<std::size_t>(a_rows)};
      } else {  // row i
        ev = {e.data + i * e_cols, 1, static_cast<std::size_t>(e_cols)};
        av = {a.data + i * a_cols, 1, static_cast<std::size_t>(a_cols)};
      }
      out[static_cast<std::size_t>(i)] = core::psi_index(ev, av, how, buckets);
    }
  }
  return tk::to_numpy(out);
}

// ------------------------------------------------------------------ two-sample measures

using tarsic::testsuite::ks::ks_pvalue;
using tarsic::testsuite::ks::ks_reported_statistic;

// One sample of a two-sample measure: its values as doubles, read in place
// where the input already is a 1-D float array (a column of a matrix
// included), with missing values still to be skipped.
struct Sample {
  py::object owner;
  core::SampleView view;
};

Sample in_place(py::handle array) {
  Sample s;
  py::array_t<double> a = py::array_t<double, py::array::forcecast>::ensure(array);
  if (!a) throw py::error_already_set();
  if (a.ndim() != 1) a = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(a);
  s.owner = a;
  const py::ssize_t stride = a.ndim() == 1 ? a.strides(0) / static_cast<py::ssize_t>(sizeof(double)) : 1;
  s.view = core::SampleView{a.data(), stride, static_cast<std::size_t>(a.size())};
  return s;
}

// The two samples, ordinal-coded when their pooled values are not numeric
// (texts, booleans, objects); missing values of numeric samples are skipped
// by the measures, the others are removed here.
void prepare(py::handle X, py::handle Y, Sample& x, Sample& y) {
  py::object xa = np().attr("asarray")(X), ya = np().attr("asarray")(Y);
  if (numeric_kind(xa) && numeric_kind(ya)) {
    x = in_place(xa);
    y = in_place(ya);
    return;
  }
  py::object isna = tk::lookup("pandas.isna");
  py::object xs = xa[isna(xa).attr("__invert__")()], ys = ya[isna(ya).attr("__invert__")()];
  py::object pool = np().attr("concatenate")(py::make_tuple(xs, ys));
  if (!numeric_kind(pool) && py::len(pool) > 0) {
    py::object encoder = tk::lookup("sklearn.preprocessing.OrdinalEncoder")();
    encoder.attr("fit")(pool.attr("reshape")(-1, 1));
    auto code = [&](py::object s) -> py::object {
      if (py::len(s) == 0) return np().attr("zeros")(0);
      return encoder.attr("transform")(s.attr("reshape")(-1, 1)).attr("ravel")();
    };
    xs = code(xs);
    ys = code(ys);
  }
  x = in_place(xs);
  y = in_place(ys);
}

// Ascending in place; large samples by numpy, whose vectorised sort is the
// fastest at hand (faster here than sorting by buckets).
void sort_in_place(double* data, std::size_t n) {
  if (n >= 2048) {
    py::array_t<double> shared(static_cast<py::ssize_t>(n), data, py::capsule(data, [](void*) {}));
    shared.attr("sort")();
  } else {
    py::gil_scoped_release nogil;
    std::sort(data, data + n);
  }
}

// The present values of a sample, sorted, in `buf` with the walks' sentinel.
core::Sorted sorted_present(const Sample& s, std::vector<double>& buf) {
  buf.resize(s.view.size + 1);
  std::size_t n;
  {
    py::gil_scoped_release nogil;
    n = core::copy_present(s.view, buf.data());
  }
  sort_in_place(buf.data(), n);
  buf[n] = std::numeric_limits<double>::infinity();
  return core::Sorted{buf.data(), n};
}

void check_finite(const core::Sorted& s) {
  if (s.n > 0 && (std::isinf(s.data[0]) || std::isinf(s.data[s.n - 1])))
    throw py::value_error("Input X contains infinity or a value too large for dtype('float64').");
}

// The measure of two samples; the report, which discards the p value, skips
// computing it.
py::tuple measure(py::handle X, py::handle Y, const std::string& metric, const std::string& psi_method,
                  long psi_bins, bool with_p) {
  Sample xs, ys;
  prepare(X, Y, xs, ys);

  if (metric == "PSI") {
    double index;
    {
      // one gathering pass each; the index then reads contiguous memory
      py::gil_scoped_release nogil;
      std::vector<double> x(xs.view.size), y(ys.view.size);
      x.resize(core::copy_present(xs.view, x.data()));
      y.resize(core::copy_present(ys.view, y.data()));
      index = core::psi_index(core::SampleView{x.data(), 1, x.size()}, core::SampleView{y.data(), 1, y.size()},
                              bucketing(psi_method), psi_bins);
    }
    return py::make_tuple(index, py::none());
  }
  if (metric != "WD1" && metric != "KS") throw py::value_error("Distance metric `" + metric + "` is not supported.");
  std::vector<double> xbuf, ybuf;
  const core::Sorted x = sorted_present(xs, xbuf), y = sorted_present(ys, ybuf);
  if (metric == "WD1") {
    if (x.n == 0 || y.n == 0) throw py::value_error("Distribution can't be empty.");
    check_finite(x);
    check_finite(y);
    py::gil_scoped_release nogil;
    const double distance = core::wasserstein_sorted(x, y, core::pooled_scaling(x, y));
    py::gil_scoped_acquire gil;
    return py::make_tuple(distance, py::none());
  }
  if (x.n == 0 || y.n == 0) throw py::value_error("Data passed to ks_2samp must not be empty");
  double d;
  {
    py::gil_scoped_release nogil;
    d = core::ks_statistic(x, y);
  }
  if (!with_p) return py::make_tuple(ks_reported_statistic(x.n, y.n, d), py::none());
  const double p = ks_pvalue(x.n, y.n, d);
  return py::make_tuple(d, p);
}

py::object calculate_distance_metric(tk::Call& c) {
  return measure(c["X"], c["Y"], c.as<std::string>("distance_metric"), c.as<std::string>("psi_method"),
                 c.as<long>("psi_bins"), true);
}

// ------------------------------------------------------------------ empirical distribution, energy

py::object ecdf(tk::Call& c) {
  py::object a = np().attr("asarray")(c["a"]);
  py::object dtype = a.attr("dtype");
  const std::string kind = py::str(dtype.attr("kind"));
  const long itemsize = dtype.attr("itemsize").cast<long>();
  py::object x;
  std::vector<double> y;
  if (kind == "f" && itemsize <= 8) {
    std::vector<double> values = to_vector(tk::view<double>(a));
    core::Ecdf e;
    {
      py::gil_scoped_release nogil;
      e = core::ecdf(std::move(values));
    }
    x = tk::to_numpy(e.x).attr("astype")(dtype);
    y = std::move(e.y);
  } else if (kind == "b" || kind == "i" || (kind == "u" && itemsize < 8)) {
    tk::View<std::int64_t> v = tk::view<std::int64_t>(a);
    std::vector<std::int64_t> values(v.data, v.data + v.size), distinct;
    core::Ecdf e;
    {
      py::gil_scoped_release nogil;
      e = core::ecdf(std::move(values), distinct);
    }
    x = tk::to_numpy(distinct).attr("astype")(dtype);
    y = std::move(e.y);
  } else {
    py::dict kw;
    kw["return_counts"] = true;
    py::tuple u = np().attr("unique")(a, **kw);
    x = u[0];
    y = core::running_shares(to_vector(tk::view<double>(u[1])));
  }
  if (y.empty()) throw py::index_error("index -1 is out of bounds for axis 0 with size 0");
  return py::make_tuple(x, tk::to_numpy(y));
}

// Both samples' empirical distribution functions and their two-sided KS test
// (first sample as X), each float sample sorted once for both; the same
// figures as ecdf(a), ecdf(b) and the KS measure of (a, b).
py::object ecdf_ks(tk::Call& c) {
  py::object a = np().attr("asarray")(c["a"]), b = np().attr("asarray")(c["b"]);
  auto float64 = [](py::handle v) {
    const py::object dtype = v.attr("dtype");
    return py::len(v.attr("shape")) == 1 && dtype.equal(np().attr("dtype")("float64"));
  };
  auto separately = [&]() -> py::object {
    py::module_ m = tk::import(kModule);
    py::object ea = m.attr("ecdf")(a), eb = m.attr("ecdf")(b);
    return py::make_tuple(ea, eb, measure(a, b, "KS", "uniform", 10, true));
  };
  if (!float64(a) || !float64(b)) return separately();
  Sample xs = in_place(a), ys = in_place(b);
  std::vector<double> xbuf, ybuf;
  const core::Sorted x = sorted_present(xs, xbuf), y = sorted_present(ys, ybuf);
  // NaN counts in the curves but not in the test; empty samples raise there
  if (x.n != xs.view.size || y.n != ys.view.size || x.n == 0 || y.n == 0) return separately();
  // the curves written straight into their arrays, cut to the distinct values
  py::array_t<double> ax(static_cast<py::ssize_t>(x.n)), ay(static_cast<py::ssize_t>(x.n));
  py::array_t<double> bx(static_cast<py::ssize_t>(y.n)), by(static_cast<py::ssize_t>(y.n));
  double* out[] = {ax.mutable_data(), ay.mutable_data(), bx.mutable_data(), by.mutable_data()};
  std::size_t ka, kb;
  double d;
  {
    py::gil_scoped_release nogil;
    ka = core::ecdf_sorted(x.data, x.n, out[0], out[1]);
    kb = core::ecdf_sorted(y.data, y.n, out[2], out[3]);
    d = core::ks_statistic(x, y);
  }
  const double p = ks_pvalue(x.n, y.n, d);
  auto cut = [](py::array_t<double> a, std::size_t k) -> py::object {
    if (static_cast<py::ssize_t>(k) == a.size()) return std::move(a);
    return a[py::slice(0, static_cast<py::ssize_t>(k), 1)].attr("copy")();
  };
  return py::make_tuple(py::make_tuple(cut(ax, ka), cut(ay, ka)), py::make_tuple(cut(bx, kb), cut(by, kb)),
                        py::make_tuple(d, p));
}

py::object energy_dist(tk::Call& c) {
  tk::View<double> x = tk::view<double>(c["X"]);
  tk::View<double> y = tk::view<double>(c["Y"]);
  if (x.array.ndim() != 2) throw py::value_error("XA must be a 2-dimensional array.");
  if (y.array.ndim() != 2) throw py::value_error("XB must be a 2-dimensional array.");
  if (x.array.shape(1) != y.array.shape(1))
    throw py::value_error("XA and XB must have the same number of columns (i.e. feature dimension.)");
  const std::size_t n = static_cast<std::size_t>(x.array.shape(0));
  const std::size_t m = static_cast<std::size_t>(y.array.shape(0));
  const std::size_t d = static_cast<std::size_t>(x.array.shape(1));
  double result;
  {
    py::gil_scoped_release nogil;
    result = core::energy_distance(x.data, n, y.data, m, d);
  }
  return py::float_(result);
}

// ------------------------------------------------------------------ per-feature scores

py::object column(py::handle array, py::ssize_t i) {
  return array[py::make_tuple(tk::lookup("builtins.slice")(py::none()), py::int_(i))];
}

}  // namespace

Columns::Columns(py::object array) : array_(std::move(array)) {
  const bool floats = py::str(array_.attr("dtype").attr("str")).cast<std::string>().substr(1) == "f8";
  blocked_ = floats && array_.attr("ndim").cast<int>() == 2;
}

py::object Columns::operator[](py::ssize_t i) {
  if (!blocked_) return column(array_, i);
  if (block_.is_none() || i < first_ || i >= first_ + kBlock) load(i - i % kBlock);
  return block_[py::int_(i - first_)];
}

void Columns::load(py::ssize_t first) {
  py::array_t<double> a = array_.cast<py::array_t<double>>();
  const py::ssize_t rows = a.shape(0), cols = a.shape(1);
  const py::ssize_t last = std::min(cols, first + kBlock);
  py::array_t<double> out({last - first, rows});
  const double* data = a.data();
  double* dst = out.mutable_data();
  const std::ptrdiff_t rs = a.strides(0) / 8, cs = a.strides(1) / 8;
  {
    py::gil_scoped_release nogil;
    core::gather_columns(data, static_cast<std::size_t>(rows), rs, cs, static_cast<std::size_t>(first),
                         static_cast<std::size_t>(last), dst);
  }
  block_ = out;
  first_ = first;
}

bool float_matrix(py::handle a, FloatMatrix& m) {
  if (!py::isinstance<py::array>(a)) return false;
  py::array arr = py::reinterpret_borrow<py::array>(a);
  if (arr.ndim() != 2 || !arr.dtype().equal(py::dtype::of<double>())) return false;
  if (arr.strides(0) % 8 != 0 || arr.strides(1) % 8 != 0) return false;
  m.array = py::reinterpret_borrow<py::array_t<double>>(a);
  m.data = m.array.data();
  m.rows = static_cast<std::size_t>(arr.shape(0));
  m.cols = static_cast<std::size_t>(arr.shape(1));
  m.row_step = arr.strides(0) / 8;
  m.col_step = arr.strides(1) / 8;
  return true;
}

namespace {

// Scratch memory the report's workers may hold at once for gathered columns.
constexpr std::size_t kScratchBytes = std::size_t{1} << 30;

// The score of one column pair for the report, from its present values
// (room for one more value after each), called without the GIL from any
// thread. Same figures and errors as the per-column measure without its p
// value.
double column_score(double* x, std::size_t n1, double* y, std::size_t n2, const std::string& metric,
                    core::Bucketing how, long psi_bins, double lo, double hi) {
  if (metric == "PSI")
    return core::psi_index(core::SampleView{x, 1, n1}, core::SampleView{y, 1, n2}, how, psi_bins);
  if (metric == "KS") {
    if (n1 == 0 || n2 == 0) throw core::ValueError("Data passed to ks_2samp must not be empty");
    return ks_reported_statistic(n1, n2, core::ks_statistic_unsorted(x, n1, y, n2, lo, hi));
  }
  if (n1 == 0 || n2 == 0) throw core::ValueError("Distribution can't be empty.");
  {
    // numpy's sort lets go of the GIL while it sorts, so workers sort side by side
    py::gil_scoped_acquire gil;
    sort_in_place(x, n1);
    sort_in_place(y, n2);
  }
  x[n1] = y[n2] = std::numeric_limits<double>::infinity();
  const core::Sorted sx{x, n1}, sy{y, n2};
  check_finite(sx);
  check_finite(sy);
  return core::wasserstein_sorted(sx, sy, core::pooled_scaling(sx, sy));
}

// Scores of the first n columns of two float matrices. Blocks of columns go
// to the workers; each gathers its block in one sweep over the rows.
std::vector<double> block_scores(const FloatMatrix& X, const FloatMatrix& Y, std::size_t n, const std::string& metric,
                                 const std::string& psi_method, long psi_bins) {
  std::vector<double> scores(n, 0.0);
  const core::Bucketing how = bucketing(psi_method);
  const std::size_t threads = core::thread_budget();
  const core::Matrix mx{X.data, X.rows, X.row_step, X.col_step}, my{Y.data, Y.rows, Y.row_step, Y.col_step};
  py::gil_scoped_release nogil;

  // blocks narrower than a cache line's worth when there are fewer columns
  // than that for every thread: more reading, but every core gets a share
  const std::size_t even = (n + threads - 1) / threads;
  // the stability index counts its buckets straight from the matrices;
  // quantile edges need each expected column sorted, so it is gathered
  if (metric == "PSI" && how != core::Bucketing::Quantile) {
    const std::size_t width = std::clamp<std::size_t>(even, 1, kBlock);
    core::parallel_for((n + width - 1) / width, threads, [&](std::size_t k) {
      const std::size_t c0 = k * width, c1 = std::min(n, c0 + width);
      const std::vector<double> block = core::psi_columns(mx, my, c0, c1, how, psi_bins);
      std::copy(block.begin(), block.end(), scores.begin() + static_cast<std::ptrdiff_t>(c0));
    });
    return scores;
  }

  // narrower blocks when the gathered columns of every worker would not fit
  // the scratch memory, fewer workers when even one column a worker would not
  const std::size_t sx = X.rows + 1, sy = Y.rows + 1;
  const std::size_t column_bytes = (sx + sy) * sizeof(double);
  const std::size_t width =
      std::clamp<std::size_t>(std::min(even, kScratchBytes / (threads * column_bytes)), 1, kBlock);
  const std::size_t blocks = (n + width - 1) / width;
  const std::size_t workers = std::max<std::size_t>(
      1, std::min({threads, blocks, kScratchBytes / (width * column_bytes)}));
  std::vector<std::vector<double>> xbufs(workers), ybufs(workers);
  core::parallel_for_workers(blocks, workers, [&](std::size_t k, std::size_t w) {
    const std::size_t c0 = k * width, c1 = std::min(n, c0 + width);
    std::vector<double>& xbuf = xbufs[w];
    std::vector<double>& ybuf = ybufs[w];
    xbuf.resize(sx * width);
    ybuf.resize(sy * width);
    std::size_t nx[kBlock], ny[kBlock];
    // the pooled range the KS statistic needs, found while gathering (x
    // then y, the order in which the statistic would scan them)
    double lo[kBlock], hi[kBlock];
    std::fill(lo, lo + kBlock, std::numeric_limits<double>::infinity());
    std::fill(hi, hi + kBlock, -std::numeric_limits<double>::infinity());
    core::gather_present_columns(X.data, X.rows, X.row_step, X.col_step, c0, c1, xbuf.data(), sx, nx, lo, hi);
    core::gather_present_columns(Y.data, Y.rows, Y.row_step, Y.col_step, c0, c1, ybuf.data(), sy, ny, lo, hi);
    for (std::size_t c = c0; c < c1; ++c)
      scores[c] = column_score(xbuf.data() + (c - c0) * sx, nx[c - c0], ybuf.data() + (c - c0) * sy, ny[c - c0],
                               metric, how, psi_bins, lo[c - c0], hi[c - c0]);
  });
  return scores;
}

// The report scores its features through the module's hook `_distance_scores`,
// which it always calls: the package's batch, or a replacement such as the
// plain `_distance_scores_alone`. A replaced `_calculate_distance_metric`
// beside the batch, which never calls it, would be skipped without a word:
// the report refuses it.
struct OwnFunctions {
  PyObject* measure = nullptr;
  PyObject* batch = nullptr;
};
OwnFunctions g_own;  // both kept for the module's life

void refuse_skipped_measure(const py::module_& m) {
  if (!py::object(m.attr("_distance_scores")).is(py::handle(g_own.batch))) return;
  if (py::object(m.attr("_calculate_distance_metric")).is(py::handle(g_own.measure))) return;
  const std::string at = std::string(kModule) + ".";
  tk::raise(PyExc_TypeError, at + "_calculate_distance_metric was replaced, which " + at +
                                 "_distance_scores does not call: replace _distance_scores too, or take the plain "
                                 "one (_distance_scores = _distance_scores_alone)");
}

}  // namespace

std::vector<double> hook_scores(const py::module_& m, py::handle X, py::handle Y, std::size_t n,
                                py::handle metric, py::handle psi_method, py::handle psi_bins) {
  refuse_skipped_measure(m);
  py::dict kw;
  kw["X"] = X;
  kw["Y"] = Y;
  kw["n_features"] = n;
  kw["distance_metric"] = metric;
  kw["psi_method"] = psi_method;
  kw["psi_bins"] = psi_bins;
  py::object out = m.attr("_distance_scores")(**kw);
  std::vector<double> scores;
  for (auto v : out) scores.push_back(tk::to_float(v));
  if (scores.size() != n)
    tk::raise(PyExc_ValueError, "_distance_scores gave " + std::to_string(scores.size()) + " scores for " +
                                    std::to_string(n) + " features.");
  return scores;
}

void check_metric(const std::string& metric) {
  tk::check_option(py::str(metric), "distance_metric", {"PSI", "WD1", "KS"},
                   "Distance metric `" + metric + "` is not supported.");
}

namespace {

// The package's batch: float matrices a block of columns at a time on the
// workers, any other input column by column; the figures of
// `_calculate_distance_metric` without their p values.
py::object distance_scores(tk::Call& c) {
  py::object X = np().attr("asarray")(c["X"]), Y = np().attr("asarray")(c["Y"]);
  const std::string metric = c.as<std::string>("distance_metric");
  check_metric(metric);
  const std::string psi_method = c.as<std::string>("psi_method");
  const long psi_bins = c.as<long>("psi_bins");
  const std::size_t n = c.as<std::size_t>("n_features");
  FloatMatrix fx, fy;
  if (float_matrix(X, fx) && float_matrix(Y, fy) && n <= fx.cols)
    return tk::to_numpy(block_scores(fx, fy, n, metric, psi_method, psi_bins));
  std::vector<double> scores(n, 0.0);
  Columns x_cols(X), y_cols(Y);
  for (std::size_t i = 0; i < n; ++i) {
    py::tuple result = measure(x_cols[static_cast<py::ssize_t>(i)], y_cols[static_cast<py::ssize_t>(i)], metric,
                               psi_method, psi_bins, false);
    scores[i] = tk::to_float(result[0]);
  }
  return tk::to_numpy(scores);
}

// The plain hook: each feature measured alone by `_calculate_distance_metric`,
// whatever the module holds under that name.
py::object distance_scores_alone(tk::Call& c) {
  py::module_ m = tk::import(kModule);
  py::object X = np().attr("asarray")(c["X"]), Y = np().attr("asarray")(c["Y"]);
  const std::size_t n = c.as<std::size_t>("n_features");
  py::object measure_func = m.attr("_calculate_distance_metric");
  std::vector<double> scores(n, 0.0);
  Columns x_cols(X), y_cols(Y);
  for (std::size_t i = 0; i < n; ++i) {
    py::dict kw;
    kw["X"] = x_cols[static_cast<py::ssize_t>(i)];
    kw["Y"] = y_cols[static_cast<py::ssize_t>(i)];
    kw["distance_metric"] = c["distance_metric"];
    kw["psi_method"] = c["psi_method"];
    kw["psi_bins"] = c["psi_bins"];
    scores[i] = tk::to_float(measure_func(**kw)[py::int_(0)]);
  }
  return tk::to_numpy(scores);
}

}  // namespace

}  // namespace tarsic::utils::gap_metrics

// the module's own functions, from both units
using namespace tarsic::utils::gap_metrics;

PYBIND11_MODULE(gap_metrics, m) {
  m.doc() = "Distances between two samples and the feature-by-feature distance report.";
  m.attr("mc") = tk::import("vistrel");
  hand_chart_kernels();
  py::module_ constants = tk::import("tarsic.utils.constants");
  m.attr("NUMERICAL") = constants.attr("NUMERICAL");
  m.attr("CATEGORICAL") = constants.attr("CATEGORICAL");

  using tk::arg;
  using tk::Type;
  auto add = [&](const char* name, py::object f) { tarsic::utils::gap_metrics::add(m, name, f); };

  add("_calculate_psi",
      tk::function("_calculate_psi",
                   {arg("expected"), arg("actual"), arg("buckettype", "uniform").typed(Type::Str),
                    arg("buckets", 10).typed(Type::Int), arg("axis", 0).typed(Type::Int)},
                   calculate_psi,
                   "Population stability index of `actual` against `expected`.\n\n"
                   "Bucket edges come from the expected sample alone: 'uniform' splits its range\n"
                   "into equal widths, 'quantile' takes its percentiles, any other name takes the\n"
                   "percent points 0..100 as edges. Values outside the edges count in no bucket\n"
                   "but in the divisor; empty buckets weigh 0.0001.\n\n"
                   "Parameters\n----------\n"
                   "expected, actual : array of one or two dimensions\n"
                   "buckettype : str, default 'uniform'\n"
                   "buckets : int, default 10\n"
                   "axis : int, default 0\n    For 2-D input, 0 compares columns and 1 rows.\n\n"
                   "Returns\n-------\nfloat for a single variable, else an array with one index per variable."));

  add("_calculate_distance_metric",
      tk::function("_calculate_distance_metric",
                   {arg("X"), arg("Y"), arg("distance_metric", "PSI").typed(Type::Str),
                    arg("psi_method", "uniform").typed(Type::Str), arg("psi_bins", 10).typed(Type::Int)},
                   calculate_distance_metric,
                   "Distance between two samples, missing values removed.\n\n"
                   "Parameters\n----------\n"
                   "X, Y : array\n    The first (expected) and the second sample.\n"
                   "distance_metric : str, default 'PSI'\n"
                   "    'PSI' (stability index, X expected), 'WD1' (Wasserstein distance after\n"
                   "    scaling both by the pooled mean and deviation) or 'KS' (two-sided\n"
                   "    Kolmogorov-Smirnov test).\n"
                   "psi_method : str, default 'uniform'\n    Bucketing of 'PSI'.\n"
                   "psi_bins : int, default 10\n    Number of buckets of 'PSI'.\n\n"
                   "Returns\n-------\n(score, p value); the p value is None except for 'KS'."));
  g_own.measure = py::object(m.attr("_calculate_distance_metric")).release().ptr();

  const std::vector<tk::Param> scores_params = {arg("X"), arg("Y"), arg("n_features").typed(Type::Int),
                                                arg("distance_metric", "PSI").typed(Type::Str),
                                                arg("psi_method", "uniform").typed(Type::Str),
                                                arg("psi_bins", 10).typed(Type::Int)};
  add("_distance_scores",
      tk::function("_distance_scores", scores_params, distance_scores,
                   "The hook `get_data_distance` scores its features through: the score of\n"
                   "`_calculate_distance_metric` for each of the first n_features columns of X\n"
                   "and Y, as a float array. The report always calls it; this one scores float\n"
                   "matrices a block of columns at a time on all cores. Replace it by\n"
                   "`_distance_scores_alone` for the report to call a replaced\n"
                   "`_calculate_distance_metric` (replacing only that one is refused)."));
  g_own.batch = py::object(m.attr("_distance_scores")).release().ptr();
  add("_distance_scores_alone",
      tk::function("_distance_scores_alone", scores_params, distance_scores_alone,
                   "The plain hook: each feature measured alone through `_calculate_distance_metric`."));

  add("ecdf", tk::function("ecdf", {arg("a")}, ecdf,
                           "Empirical distribution function of `a`.\n\n"
                           "Returns\n-------\n(x, y): the distinct values in ascending order and the share\n"
                           "of values less than or equal to each."));

  add("ecdf_ks", tk::function("ecdf_ks", {arg("a"), arg("b")}, ecdf_ks,
                              "ecdf(a), ecdf(b) and the two-sided KS test of a against b as\n"
                              "_calculate_distance_metric gives it, each sample sorted once.\n\n"
                              "Returns\n-------\n((xa, ya), (xb, yb), (statistic, p value))."));

  add("energy_dist",
      tk::function("energy_dist", {arg("X"), arg("Y")}, energy_dist,
                   "Energy distance of two point samples (rows are points):\n"
                   "2 mean|x - y| - mean|x - x'| - mean|y - y'|, Euclidean, not squared."));

  add_report(m);
}
