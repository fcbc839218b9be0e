/*
 * Carries a call from its raw arguments to model predictions and on to a chart. setup checks the
 * arguments, settles the response method and draws the row sample, and the Setup it returns
 * supplies the grid and prediction helpers. predict_rows and grid_means both end in
 * predict_copies, which has changed copies of the sample filled in, calls the model batch by batch
 * and hands the flat predictions to a callback. These helpers share one layout: copy after copy,
 * with the sample's n rows in each.
 */
#include "dependence.hpp"

namespace tarsic::testsuite::dependence {

std::vector<std::string> feature_names(py::handle dataset) {
  std::vector<std::string> out;
  for (auto f : dataset.attr("feature_names")) out.push_back(py::str(f));
  return out;
}

// An absent name gives names.size(), which checked_names reads as not found. setup does not test
// for it, so the names a chooser returns must already be model features.
std::size_t position(const std::vector<std::string>& names, const std::string& f) {
  return static_cast<std::size_t>(std::find(names.begin(), names.end(), f) - names.begin());
}

std::vector<std::string> checked_names(py::handle items, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (auto f : items) {
    // The type is tested before the conversion because py::str would turn the number 3 into the
    // text "3" and look that up as a name.
    if (!py::isinstance<py::str>(f))
      value_error("Argument 'features' must hold feature names (text), got " +
                  py::str(py::type::of(f).attr("__name__")).cast<std::string>());
    std::string s = py::str(f);
    if (position(names, s) == names.size()) value_error("Argument 'features': '" + s + "' is not a model feature.");
    if (std::find(out.begin(), out.end(), s) != out.end())
      value_error("Argument 'features' names the feature '" + s + "' twice.");
    out.push_back(s);
  }
  return out;
}

std::vector<std::string> one_or_pair(py::handle features, const std::vector<std::string>& names) {
  // A lone name is wrapped in a tuple so that it passes the same checks as the others; iterating
  // over the string itself would yield its characters.
  if (py::isinstance<py::str>(features)) return checked_names(py::make_tuple(features), names);
  // Order matters in a pair: the first name gives the rows of the effect matrix, the second its
  // columns. Tuples and lists keep that order.
  if (!py::isinstance<py::tuple>(features) && !py::isinstance<py::list>(features))
    value_error("Argument 'features' must be a feature name or a tuple of one or two names.");
  std::vector<std::string> out = checked_names(features, names);
  if (out.empty()) value_error("Argument 'features' names no feature.");
  if (out.size() > 2) value_error("Argument 'features' names more than two features.");
  return out;
}

void check_grid_resolution(py::handle g) {
  if (g.cast<long long>() < 2) value_error("Argument 'grid_resolution' must be at least 2.");
}

std::pair<double, double> checked_percentiles(py::handle pc) {
  py::tuple t = py::reinterpret_borrow<py::tuple>(pc);
  const char* msg = "Argument 'percentiles' must be two numbers (low, high) with 0 <= low < high <= 1.";
  if (t.size() != 2) value_error(msg);
  py::object real = tk::lookup("numbers.Real");
  // Python's bool counts as a real number, so it needs its own test; without it (False, True)
  // would pass as (0, 1).
  for (auto v : t)
    if (!py::isinstance(v, real) || py::isinstance<py::bool_>(v)) value_error(msg);
  const double lo = t[0].cast<double>(), hi = t[1].cast<double>();
  // Written as a negated condition so that NaN, which fails every such comparison, is refused too.
  // Equal bounds such as (0.5, 0.5) are refused because the grid needs a range.
  if (!(lo >= 0.0 && lo < hi && hi <= 1.0)) value_error(msg);
  return {lo, hi};
}

bool is_classification(py::handle dataset) {
  return py::object(dataset.attr("task_type")).equal(constant("CLASSIFICATION"));
}

// Turns the method name into a callable and a rule for reading its answer: column 1 of a table for
// predict_proba, one flat value per row for the other two. "auto" is resolved first, so the checks
// that follow see a real method name, while the message for an unknown name still quotes the
// caller's text.
Response response(py::handle dataset, py::handle model, const std::string& method) {
  std::string m = method;
  if (m == "auto") m = is_classification(dataset) ? "predict_proba" : "predict";
  if (m != "predict_proba" && m != "decision_function" && m != "predict")
    value_error("Argument 'response_method' must be 'auto', 'predict_proba', 'decision_function' or 'predict', got '" +
                method + "'.");
  // Asked before the method is fetched, so a model without it gives a message naming the argument
  // and not a bare AttributeError.
  if (!py::hasattr(model, m.c_str()))
    value_error("Argument 'response_method': the model has no " + m + " method.");
  Response r;
  r.model = py::reinterpret_borrow<py::object>(model);
  // the outputs of the rules' methods are checked; a decision function has no rule
  r.fn = m == "decision_function" ? py::object(model.attr("decision_function"))
         : m == "predict_proba"
             ? tarsic::utils::checked_method(model, "predict_proba", tarsic::utils::Output::Probabilities)
             : tarsic::utils::checked_method(model, "predict",
                                             is_classification(dataset) ? tarsic::utils::Output::Labels
                                                                        : tarsic::utils::Output::Predictions);
  if (m == "predict_proba") {
    r.column = 1;
    r.label = "Predicted Probability";
  } else {
    r.label = m == "predict" ? "Prediction" : "Decision Function";
  }
  return r;
}

// Tries a direct read of float64 memory first and leaves other answers, such as lists, float32
// arrays or n x 1 tables, to the numpy conversion below. The caller must provide room for `rows`
// doubles in out and hold the GIL.
void read_answer(const Response& r, py::object answer, std::size_t rows, double* out) {
  // the usual answer, a float64 array of one value (or one row of classes)
  // per row, is read in place: no conversion calls for every batch
  if (py::isinstance<py::array_t<double>>(answer)) {
    py::array a = answer;
    const bool flat = r.column < 0 && a.ndim() == 1;
    const bool table = r.column >= 0 && a.ndim() == 2 && a.shape(1) > r.column;
    // An unexpected shape is not refused here. It falls through to the general path, which either
    // flattens it or raises the error.
    if ((flat || table) && static_cast<std::size_t>(a.shape(0)) == rows) {
      // Strides count bytes and depend on the array's layout, so sliced and Fortran-ordered arrays
      // are read correctly too. For a C-ordered table of three classes, column 1 starts at byte 8
      // and each row is 24 bytes further on.
      const char* base = static_cast<const char*>(a.data()) + (table ? r.column * a.strides(1) : 0);
      const py::ssize_t step = a.strides(0);
      for (std::size_t i = 0; i < rows; ++i)
        out[i] = *reinterpret_cast<const double*>(base + static_cast<py::ssize_t>(i) * step);
      return;
    }
  }
  py::object a = np().attr("asarray")(answer, "float64");
  py::array arr = a;
  if (r.column >= 0) {
    if (arr.ndim() != 2 || arr.shape(1) <= r.column)
      value_error("predict_proba must give one column per class, the probability of class 1 in column 1.");
    a = a[py::make_tuple(py::slice(py::none(), py::none(), py::none()), r.column)];
  }
  // Flattening lets an n x 1 answer count as one value per row. The size check then stops wider
  // ones: a decision function with 3 columns over 100 rows gives 300 values and is refused.
  auto flat = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(np().attr("ravel")(a));
  if (static_cast<std::size_t>(flat.size()) != rows)
    value_error("The model gave " + std::to_string(flat.size()) + " values for " + std::to_string(rows) + " rows.");
  std::copy(flat.data(), flat.data() + rows, out);
}

Sample sample(py::handle dataset, py::handle split, long long size, py::handle seed) {
  py::dict kw;
  kw["dataset"] = split;
  py::object X = dataset.attr("get_X_y_data")(**kw)[py::int_(0)];
  py::object arr;
  try {
    arr = np().attr("asarray")(X, "float64");
  } catch (py::error_already_set& e) {
    // Only failed conversions are reworded as a problem with the features; other Python errors
    // pass on unchanged.
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    value_error("The model features of the split must be numeric: encode text categories first.");
  }
  if (py::array(arr).ndim() != 2) value_error("The split's feature matrix must be two-dimensional.");
  const long long n = py::array(arr).shape(0);
  if (n == 0) value_error("The split holds no rows.");
  // The seed matters only here: with a size of 5000, a split of 5000 rows is used whole, and one
  // of 5001 is drawn from. The separate generator leaves numpy's global random state alone, and
  // the same integer seed picks the same rows in the same order.
  if (n > size) {
    py::object rng = np().attr("random").attr("RandomState")(seed);
    py::dict choice;
    choice["replace"] = false;
    py::object rows = rng.attr("choice")(n, size, **choice);
    arr = arr[rows];
  }
  Sample s;
  // Sample finds a cell at i * p + j, so the memory has to be contiguous and row by row. No copy
  // is made when the layout already fits, so X may share memory with the dataset's own data and
  // must not be written to.
  s.X = py::array_t<double, py::array::c_style>::ensure(np().attr("ascontiguousarray")(arr));
  s.n = static_cast<std::size_t>(s.X.shape(0));
  s.p = static_cast<std::size_t>(s.X.shape(1));
  return s;
}

py::array_t<double> column_of(const Sample& s, std::size_t j) {
  py::array_t<double> out(static_cast<py::ssize_t>(s.n));
  double* o = out.mutable_data();
  for (std::size_t i = 0; i < s.n; ++i) o[i] = s.at(i, j);
  return out;
}

bool categorical(py::handle dataset, std::size_t j) {
  // The index is a position in feature_names, so both lists of the dataset have to be in the same
  // order.
  py::list types = dataset.attr("feature_types");
  return py::object(types[j]).equal(constant("CATEGORICAL"));
}

std::vector<double> grid(const Sample& s, std::size_t j, bool is_categorical, std::pair<double, double> pc,
                         long long resolution) {
  // Views one column in place: with p = 4 and j = 1 it covers cells 1, 5, 9 and so on. The sample
  // must outlive the view.
  const core::Strided col{s.data() + j, static_cast<std::ptrdiff_t>(s.p), s.n};
  // The grid is computed from plain C++ data alone, so other Python threads may run meanwhile.
  // Code that touches Python objects must not be added after this line.
  py::gil_scoped_release nogil;
  return core::partial_dependence_grid(col, is_categorical, pc.first, pc.second, static_cast<std::size_t>(resolution));
}

Setup setup(tk::Call& call, Chooser choose, bool with_percentiles) {
  py::object self = call.self();
  py::object ds = self.attr("dataset");
  Setup u;
  u.names = feature_names(ds);
  u.features = choose(call["features"], u.names);
  check_sample_size(call["sample_size"]);
  // The flag must be false for a run that takes no percentiles argument, as in the accumulated
  // effects; the bounds then stay at (0, 1).
  if (with_percentiles) u.percentiles = checked_percentiles(call["percentiles"]);
  check_grid_resolution(call["grid_resolution"]);
  u.resolution = call.as<long long>("grid_resolution");
  u.response = response(ds, self.attr("model"), call.as<std::string>("response_method"));
  u.sample = sample(ds, call["dataset"], call.as<long long>("sample_size"), call["random_state"]);
  // cols and cats grow together, so index t means the same feature in features, cols and cats.
  for (const std::string& f : u.features) {
    u.cols.push_back(position(u.names, f));
    u.cats.push_back(categorical(ds, u.cols.back()));
  }
  return u;
}

std::vector<std::vector<double>> grids(const Setup& u) {
  std::vector<std::vector<double>> out;
  for (std::size_t t = 0; t < u.cols.size(); ++t)
    out.push_back(grid(u.sample, u.cols[t], u.cats[t], u.percentiles, u.resolution));
  return out;
}

void predict_copies(const Response& r, const Sample& s, std::size_t copies, const Fill& fill, const Take& take) {
  // This buffer is reused for each batch, so the pointer given to take holds good only during that
  // call. A callback that wants to keep predictions has to copy them, as predict_rows does.
  std::vector<double> pred;
  run_copies(
      r.model, s.data(), s.n, s.p, copies, fill, [&](const py::array_t<double>& rows) { return r.fn(rows); },
      [&](py::object answer, std::size_t first, std::size_t count) {
        pred.resize(count * s.n);
        read_answer(r, answer, count * s.n, pred.data());
        // Reading the answer needs the GIL, so it is released only afterwards. take therefore runs
        // without it and must not touch Python objects.
        py::gil_scoped_release nogil;
        take(first, count, pred.data());
      });
}

std::vector<double> predict_rows(const Response& r, const Sample& s, const std::vector<std::size_t>& cols,
                                 const std::vector<double>& values, std::size_t copies) {
  std::vector<double> out(copies * s.n);
  const std::size_t k = cols.size();
  predict_copies(
      r, s, copies,
      [&](core::CopyBuffer& b, std::size_t copy, std::size_t slot) {
        // copy numbers the copies over the whole run and selects the values; slot says where the
        // copy goes in the buffer. With n = 100 and two columns, the values of copy 3 start at
        // position 600.
        b.set_rows(slot, cols.data(), k, values.data() + copy * s.n * k);
      },
      [&](std::size_t first, std::size_t count, const double* pred) {
        // Batches are placed by the number of their first copy: with n = 100, a batch starting at
        // copy 4 is written from position 400.
        std::copy(pred, pred + count * s.n, out.begin() + static_cast<std::ptrdiff_t>(first * s.n));
      });
  return out;
}

void predict_grids(const Response& r, const Sample& s, const std::vector<Grid>& grids, const Take& take) {
  // Holds running totals: grids of 3 and 4 points give 0, 3, 7. The last entry is thus the number
  // of copies to predict.
  std::vector<std::size_t> start{0};
  for (const Grid& g : grids) start.push_back(start.back() + g.size());
  predict_copies(
      r, s, start.back(),
      [&](core::CopyBuffer& b, std::size_t copy, std::size_t slot) {
        // upper_bound finds the first start beyond this copy, and the grid just before it owns the
        // copy. With starts 0, 3, 7, copy 3 gives index 2 - 1 = 1, the first point of the second
        // grid. An empty grid shares its start with the next one and is passed over.
        const std::size_t t = static_cast<std::size_t>(std::upper_bound(start.begin(), start.end(), copy) - start.begin()) - 1;
        const Grid& g = grids[t];
        // Room for two values, so a Grid here may have at most two axes.
        double at[2];
        g.point(copy - start[t], at);
        b.set_point(slot, g.cols.data(), g.cols.size(), at);
      },
      take);
}

std::vector<double> grid_means(const Response& r, const Sample& s, const std::vector<Grid>& grids) {
  std::size_t total = 0;
  for (const Grid& g : grids) total += g.size();
  std::vector<double> means(total);
  // Each batch is reduced to its means at once, so memory grows with the points and not with
  // points times rows: 400 points on 5000 rows keep 400 numbers, not 2,000,000. The callback runs
  // without the GIL and so works on C++ data only.
  predict_grids(r, s, grids, [&](std::size_t first, std::size_t count, const double* pred) {
    const std::vector<double> m = core::block_means(pred, s.n, count);
    std::copy(m.begin(), m.end(), means.begin() + static_cast<std::ptrdiff_t>(first));
  });
  return means;
}

py::array matrix(const std::vector<double>& v, std::size_t rows, std::size_t cols) {
  // Fills row by row, so v[r * cols + c] lands at [r, c], which matches a pair's order with the
  // first feature changing slowest. numpy raises an error if v does not hold exactly rows * cols
  // values.
  return array(v).attr("reshape")(rows, cols);
}

py::list labels(const std::vector<double>& g) {
  py::list out;
  for (double v : g) {
    // The limit of 1e15 keeps the cast to long long well in range. 3.0 becomes "3", while 0.5 and
    // 1e20 take Python's own form, "0.5" and "1e+20".
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15)
      out.append(py::str(std::to_string(static_cast<long long>(v))));
    else
      out.append(py::str(py::repr(py::float_(v))));
  }
  return out;
}

py::dict dependence_chart(const std::string& title, const std::vector<std::string>& names,
                          const std::vector<std::vector<double>>& grids, const std::vector<bool>& cats,
                          const std::vector<double>& effect, const std::string& response,
                          py::handle dataset) {
  auto shown = [&](std::size_t j) {
    py::list text = labels(grids[j]);
    return cats[j] ? tk::level_labels(dataset, py::str(names[j]), array(grids[j]), text) : text;
  };
  py::object chart;
  py::dict xa, ya;
  if (names.size() == 1) {
    py::dict kw;
    kw["y"] = array(effect);
    // Bars take their categories as text labels, while the line is given the grid numbers
    // themselves.
    if (cats[0]) {
      kw["x"] = shown(0);
      chart = vistrel("barplot")(**kw);
    } else {
      kw["x"] = array(grids[0]);
      chart = vistrel("lineplot")(**kw);
    }
    xa["axis_name"] = names[0];
    ya["axis_name"] = response;
  } else {
    py::dict kw;
    kw["data"] = matrix(effect, grids[0].size(), grids[1].size());
    kw["row_names"] = shown(0);
    kw["col_names"] = shown(1);
    chart = vistrel("heatmap")(**kw);
    xa["axis_name"] = names[0];
    ya["axis_name"] = names[1];
    py::dict vm;
    vm["title"] = response;
    chart.attr("set_visualmap")(**vm);
  }
  chart.attr("set_title")(title);
  chart.attr("set_xaxis")(**xa);
  chart.attr("set_yaxis")(**ya);
  py::dict tip;
  tip["precision"] = 4;
  chart.attr("set_tooltip")(**tip);
  return chart.attr("render")();
}

std::string joined(const std::vector<std::string>& names, const char* sep) {
  std::string out;
  // The separator goes before each name but the first, so a and b joined with ", " give "a, b",
  // and an empty list gives an empty string.
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? sep : "") + names[i];
  return out;
}

}  // namespace tarsic::testsuite::dependence
