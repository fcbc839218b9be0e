// Bin tables for the segment tests, and per-segment means of row values for
// one feature and for pairs of features in one pass over the rows.
#include <tarsic_tk/columns.hpp>
#include <tarsic_tk/pools.hpp>
#include <tarsic_tk/toolkit.hpp>

#include "core/parallel.hpp"
#include "core/segments.hpp"
#include "tarsic/utils/binning.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace core = tarsic::core;

namespace {

py::module_ np() { return tk::import("numpy"); }
py::object constant(const char* name) { return tk::import("tarsic.utils.constants").attr(name); }

// The view copies only pointer, stride and size, so the Column it comes from has to stay alive as
// long as the view is read, also while the GIL is released.
core::Strided strided(const tk::Column& c) {
  return core::Strided{c.data, static_cast<std::ptrdiff_t>(c.stride), static_cast<std::size_t>(c.size)};
}

py::array_t<double> to_array(const std::vector<double>& v) { return tk::to_numpy(v); }

// Copies from c.data straight to c.data + c.size without looking at a stride, so it relies on
// tk::vector handing back adjacent doubles. The copy stays valid after the local Column is gone.
std::vector<double> doubles(py::handle obj) {
  tk::Column c = tk::vector(obj);
  return std::vector<double>(c.data, c.data + c.size);
}

// Rows per segment of numeric edges (numpy digitize on the inner edges).
py::array_t<int64_t> edge_counts(const tk::Column& col, const std::vector<double>& edges) {
  core::Cutter::numeric(edges);  // unordered edges raise here, with the GIL held
  // Declared outside the block so that the counts are still there once the GIL is held again,
  // which building the NumPy array needs.
  std::vector<int64_t> counts;
  {
    py::gil_scoped_release nogil;
    counts = core::segment_counts(strided(col), edges);
  }
  return tk::to_numpy(counts);
}

// Distinct non-missing values of a column, sorted when they can be compared.
py::array categories_of(const py::array& X, py::ssize_t j) {
  py::object col = X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), j)];
  py::array a = np().attr("asarray")(col);
  if (a.dtype().kind() != 'O') {
    // Missing values go before np.unique, which would otherwise keep NaN as a value of its own.
    // isnan is asked only of float and complex kinds because it raises on strings. A column [2.0,
    // nan, 1.0, 2.0] ends as [1.0, 2.0].
    if (a.dtype().kind() == 'f' || a.dtype().kind() == 'c') a = a[np().attr("logical_not")(np().attr("isnan")(a))];
    return np().attr("unique")(a);
  }
  // distinct values in first-seen order, found by pandas' hashing in one pass
  py::object present = a[tk::lookup("pandas.notna")(a)];
  py::object distinct = py::list(tk::lookup("pandas.unique")(present));
  try {
    // When sorted raises, as it does for a mix like "b" and 1, the assignment never happens and
    // distinct still holds the unsorted list.
    distinct = tk::lookup("builtins.sorted")(distinct);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;  // values of unlike types keep their first-seen order
  }
  // Filled item by item into an object array: converting the list in one call would turn strings
  // into a fixed-width string type and tuples of equal length into a 2-D array.
  py::array out = np().attr("empty")(py::len(distinct), py::arg("dtype") = "object");
  py::ssize_t i = 0;
  for (auto v : distinct) out[py::int_(i++)] = v;
  return out;
}

// The position of every row's category among `cats` (the first listing wins),
// -1 for none: the column is coded once by pandas' hashing, never row by row.
std::vector<int64_t> category_positions(const py::array& X, py::ssize_t j, const py::array& cats) {
  py::object col = X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), j)];
  std::vector<int64_t> out(static_cast<std::size_t>(X.shape(0)), -1);
  // Without categories every row stays at -1, the value the callers read as "no category".
  if (py::len(cats) == 0) return out;
  py::object index = tk::lookup("pandas.Index")(cats, py::arg("dtype") = "object");
  // get_indexer needs an index without repeats, so only first listings are kept, and their
  // original positions are remembered in `first`. With cats a, b, a, c the kept positions are 0,
  // 1, 3; a row holding c gets code 2 in the shortened index, and first[2] turns that back into 3.
  py::object first = np().attr("flatnonzero")(np().attr("logical_not")(index.attr("duplicated")()));
  py::object codes;
  try {
    codes = index[first].attr("get_indexer")(np().attr("asarray")(col, py::arg("dtype") = "object"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;  // unhashable values: none of them is a category
    return out;
  }
  auto c = tk::view<int64_t>(codes);
  auto f = tk::view<int64_t>(first);
  // Codes below zero mark rows that match no category; they are skipped because they would index
  // before the start of f, and out already holds -1 for them.
  for (py::ssize_t i = 0; i < c.size; ++i)
    if (c.data[i] >= 0) out[static_cast<std::size_t>(i)] = f.data[c.data[i]];
  return out;
}

// Rows equal to each category.
py::array_t<int64_t> category_counts(const py::array& X, py::ssize_t j, const py::array& cats) {
  // The result has one entry per listed category, repeats included. A repeated category keeps 0 at
  // its later listing, since its rows are counted at the first one. Rows without a category are
  // counted nowhere, so the sum can be smaller than the number of rows.
  std::vector<int64_t> counts(static_cast<std::size_t>(py::len(cats)), 0);
  for (int64_t p : category_positions(X, j, cats))
    if (p >= 0) ++counts[static_cast<std::size_t>(p)];
  return tk::to_numpy(counts);
}

// Edges from the thresholds of depth-one boosted trees fitted to the residuals
// on this feature alone: the bins - 1 thresholds of largest total gain.
std::vector<double> xgb_edges(const tk::Column& col, py::handle residuals, py::handle sample_weight,
                              long bins, py::handle n_estimators) {
  core::Strided x = strided(col);
  std::vector<double> finite = core::finite_values(x);
  // With no finite value there is no range to fit thresholds in, and minmax_element below would
  // return end iterators that must not be dereferenced.
  if (finite.empty()) return core::uniform_edges(x, bins);
  const auto [lo_it, hi_it] = std::minmax_element(finite.begin(), finite.end());
  const double lo = *lo_it, hi = *hi_it;
  // A constant column offers nothing to split, so the model fit is skipped.
  if (lo == hi) return {lo, hi};

  // All rows are copied, not just the finite ones, because the model pairs row i with residual i
  // and weight i. Reading through x[i] follows the stride and leaves adjacent values that reshape
  // into an n by 1 matrix.
  std::vector<double> xs(static_cast<std::size_t>(col.size));
  for (std::size_t i = 0; i < xs.size(); ++i) xs[i] = x[i];
  py::array feature = tk::to_numpy(xs).attr("reshape")(-1, 1);

  py::dict params;
  params["max_depth"] = 1;
  params["n_estimators"] = n_estimators;
  params["verbosity"] = 0;
  // One column of stumps gains nothing from xgboost's own pool, and that pool
  // spinning beside ours (and BLAS's) on a busy machine turned seconds into minutes.
  params["n_jobs"] = 1;
  py::object model = tk::lookup("xgboost.XGBRegressor")(**params);
  py::dict fit;
  if (!sample_weight.is_none()) fit["sample_weight"] = sample_weight;
  // the OpenMP pools xgboost's data and dump steps run on, outside n_jobs, held to one
  // thread for the fit and its dump: busy-waiting pools on a loaded machine took minutes
  py::object trees;
  {
    const auto one = tk::hold_pools(tk::PoolFamily::openmp, 1);
    model.attr("fit")(feature, residuals, **fit);
    trees = model.attr("get_booster")().attr("trees_to_dataframe")();
  }
  // Leaf rows carry the leaf's value in the Gain column instead of a split gain, so they are
  // removed before summing. A threshold used by several trees is ranked by its total: gains 3 and
  // 2 at 0.5 count as 5.
  py::object splits = trees[trees.attr("__getitem__")("Feature").attr("__ne__")("Leaf")];
  py::object gain = splits.attr("groupby")("Split")["Gain"].attr("sum")();

  std::vector<std::pair<double, double>> ranked;  // (gain, threshold)
  py::list thresholds = gain.attr("index").attr("tolist")();
  py::list gains = gain.attr("tolist")();
  for (std::size_t i = 0; i < thresholds.size(); ++i) {
    const double t = thresholds[i].cast<double>();
    // A tree sends values below t to the left, so a t at or below lo, or above hi, would leave all
    // finite values on one side. Such thresholds do not take up one of the bins - 1 places.
    if (t > lo && t <= hi) ranked.emplace_back(gains[i].cast<double>(), t);
  }
  // groupby returns thresholds in increasing order and the sort is stable, so among equal gains
  // the smaller threshold comes first and survives the cut below.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  // bins has to be at least 1 here: with 0 the unsigned cast would wrap to a huge number and
  // nothing would be cut. With bins = 1 no threshold is kept and the edges are just lo and hi.
  if (ranked.size() > static_cast<std::size_t>(bins - 1)) ranked.resize(static_cast<std::size_t>(bins - 1));
  std::vector<double> edges{lo};
  for (auto& r : ranked) edges.push_back(r.second);
  // ranked is in order of gain, so the thresholds must be put back in order of value before hi
  // closes the list. For lo = 0, hi = 10, bins = 3 and thresholds 7, 2, 5 by falling gain, 7 and 2
  // are kept and the edges become 0, 2, 7, 10.
  std::sort(edges.begin() + 1, edges.end());
  edges.push_back(hi);
  return edges;
}

// Gives exactly p names or raises, so that the loops over columns can index the list by j without
// a check. Missing names are generated from the position: X0, X1, X2 for three columns.
py::list name_list(py::handle names, py::ssize_t p) {
  py::list out;
  if (names.is_none()) {
    for (py::ssize_t j = 0; j < p; ++j) out.append(py::str("X" + std::to_string(j)));
    return out;
  }
  for (auto n : names) out.append(n);
  if (static_cast<py::ssize_t>(out.size()) != p)
    tk::raise(PyExc_ValueError, "feature_names has " + std::to_string(out.size()) +
                                    " names for " + std::to_string(p) + " columns");
  return out;
}

// Works like name_list: the result has exactly p entries, and without given types each column
// counts as numerical.
py::list type_list(py::handle types, py::ssize_t p) {
  py::list out;
  if (types.is_none()) {
    for (py::ssize_t j = 0; j < p; ++j) out.append(constant("NUMERICAL"));
    return out;
  }
  for (auto t : types) out.append(t);
  if (static_cast<py::ssize_t>(out.size()) != p)
    tk::raise(PyExc_ValueError, "feature_types has " + std::to_string(out.size()) +
                                    " types for " + std::to_string(p) + " columns");
  return out;
}

// The bins of every column and, with `with_counts`, the rows of each segment
// (edges alone spare a pass over the rows).
py::tuple slicing_bins(tk::Call& call, bool with_counts) {
  const std::string method = tarsic::testsuite::binning_method(call["method"]);
  py::object bins = call["bins"];
  const bool is_map = py::isinstance<py::dict>(bins);
  // The exact type is compared, not isinstance, so that True and False, whose type is a subclass
  // of int, are refused as a number of bins.
  if (!is_map && Py_TYPE(bins.ptr()) != &PyLong_Type) tk::raise_type("bins", "int or dict", bins);
  if (method == "precompute" && !is_map) tk::raise_type("bins", "dict", bins);
  if (method != "precompute" && is_map)
    tk::raise(PyExc_TypeError, "Argument 'bins': a mapping of features to bin edges needs method='precompute'; "
                               "with method '" + method + "' give the number of bins as an int, got " +
                               py::repr(bins).cast<std::string>() + ".");
  long long lo = 1, hi = 10000;
  tk::count_limits("bins", lo, hi);
  // A dict gives no number of bins, so count is then only a placeholder equal to the 10 bins used
  // for numerical features the dict leaves out.
  const long count = is_map ? 10 : static_cast<long>(tk::check_count(bins, "bins", lo, hi));

  py::array X = tk::as_matrix(call["X"]);
  const py::ssize_t p = X.shape(1);
  py::list names = name_list(call["feature_names"], p);
  py::list types = type_list(call["feature_types"], p);
  py::object residuals = call["residuals"];
  std::string mode = method;
  // From here on mode, not method, decides the path: without residuals the numerical columns take
  // the drawn route below and no model is fitted.
  if (mode == "auto-xgb1" && residuals.is_none()) mode = "quantile";

  py::object categorical = constant("CATEGORICAL"), numerical = constant("NUMERICAL");
  py::dict edges_of, counts_of;
  // numeric columns with drawn edges are independent: all of them at once, off the GIL
  std::vector<tk::Column> kept;  // owners of converted columns
  std::vector<core::Strided> drawn_cols;
  std::vector<core::EdgeRule> drawn_rules;
  // Slot of column j in the drawn tables, or -1 for a column that the later loop handles by
  // itself. Types numerical, categorical, numerical under 'uniform' give 0, -1, 1.
  std::vector<py::ssize_t> drawn_at(static_cast<std::size_t>(p), -1);
  if (mode == "uniform" || mode == "quantile" || mode == "precompute") {
    for (py::ssize_t j = 0; j < p; ++j) {
      if (!py::object(types[j]).equal(numerical)) continue;
      if (mode == "precompute" && bins.contains(names[j])) continue;
      drawn_at[static_cast<std::size_t>(j)] = static_cast<py::ssize_t>(drawn_cols.size());
      // kept, drawn_cols and drawn_rules grow together, so one slot number fits all of them. kept
      // must last until bin_tables has returned, since drawn_cols only points into the data.
      kept.push_back(tk::column(X, j));
      drawn_cols.push_back(strided(kept.back()));
      drawn_rules.push_back(core::EdgeRule{mode == "quantile", mode == "precompute" ? 10 : count});
    }
  }
  std::vector<core::BinTable> drawn;
  {
    // Everything bin_tables reads was put into plain C++ vectors beforehand, because no Python
    // object may be touched until this block ends.
    py::gil_scoped_release nogil;
    drawn = core::bin_tables(drawn_cols, drawn_rules, core::thread_budget(), with_counts);
  }
  // Results are stored in column order, whichever route produced them, so both dicts list the
  // features as the table does. If two columns share a name, the later one replaces the earlier.
  for (py::ssize_t j = 0; j < p; ++j) {
    py::object name = names[j];
    py::object type = types[j];
    if (drawn_at[static_cast<std::size_t>(j)] >= 0) {
      const core::BinTable& t = drawn[static_cast<std::size_t>(drawn_at[static_cast<std::size_t>(j)])];
      edges_of[name] = to_array(t.edges);
      if (with_counts) counts_of[name] = tk::to_numpy(t.counts);
      continue;
    }
    if (mode == "precompute" && bins.contains(name)) {
      py::object given = bins[name];
      if (type.equal(numerical)) {
        // The float64 array is what the caller gets back, and the counts are taken from a copy of
        // the same numbers, so edges and counts always describe the same segments.
        py::array e = np().attr("asarray")(given, py::arg("dtype") = "float64");
        edges_of[name] = e;
        if (with_counts) counts_of[name] = edge_counts(tk::column(X, j), doubles(e));
      } else {
        py::array c = np().attr("asarray")(given);
        edges_of[name] = c;
        if (with_counts) counts_of[name] = category_counts(X, j, c);
      }
      continue;
    }
    if (!type.equal(numerical)) {  // categorical and mixed columns: their values
      py::array c = categories_of(X, j);
      edges_of[name] = c;
      if (with_counts) counts_of[name] = category_counts(X, j, c);
      continue;
    }
    // boosted-stump edges: the only ones left here
    tk::Column col = tk::column(X, j);
    std::vector<double> e = xgb_edges(col, residuals, call["sample_weight"], count, call["n_estimators"]);
    edges_of[name] = to_array(e);
    if (with_counts) counts_of[name] = edge_counts(col, e);
  }
  return py::make_tuple(edges_of, counts_of);
}

// Both entry points run the same function, so the edges cannot differ between them; without counts
// the second dict is left empty and slicing_edges drops it.
py::object get_slicing_bins(tk::Call& call) { return slicing_bins(call, true); }
py::object slicing_edges(tk::Call& call) { return slicing_bins(call, false)[0]; }

// ------------------------------------------------------------------ segment means

// How one named feature is cut: numeric edges, or its categories coded 0..k-1.
struct Prepared {
  core::Cutter cutter;
  // Numbers in the terms the cutter expects: the column's own values for numeric edges, category
  // positions for categories. The two fields belong together and must come from the same prepare
  // call.
  tk::Column column;
};

// Brings both kinds of feature to a column of doubles plus a cutter, so that slice_sums needs no
// Python objects and no case for text.
Prepared prepare(const py::array& X, py::ssize_t j, py::handle entry, bool is_categorical) {
  Prepared p;
  if (!is_categorical) {
    p.cutter = core::Cutter::numeric(doubles(entry));
    p.column = tk::column(X, j);
    return p;
  }
  py::array cats = np().attr("asarray")(entry);
  const py::ssize_t k = py::len(cats);
  std::vector<double> positions(static_cast<std::size_t>(k));
  for (py::ssize_t i = 0; i < k; ++i) positions[static_cast<std::size_t>(i)] = static_cast<double>(i);
  p.cutter = core::Cutter::categorical(positions, false);
  // a row's value becomes the position of its category (first listed wins), NaN for none
  std::vector<int64_t> positions_of = category_positions(X, j, cats);
  // With categories lo, hi and rows hi, x, lo the column becomes 1, NaN, 0. The codes are doubles
  // because NaN has to stand for rows without a category.
  std::vector<double> coded(positions_of.size());
  for (std::size_t i = 0; i < coded.size(); ++i)
    coded[i] = positions_of[i] >= 0 ? static_cast<double>(positions_of[i]) : std::nan("");
  p.column = tk::vector(tk::to_numpy(coded));
  return p;
}

// The product of shape has to equal s.segments, since the arrays are filled as flat memory in
// row-major order. For a pair of 2 by 3 segments with 2 values, cell (1, 2) is g = 1 * 3 + 2 = 5
// and its second mean lands at 5 * 2 + 1 = 11.
py::tuple means_of(const core::SegmentSums& s, std::vector<py::ssize_t> shape) {
  std::vector<py::ssize_t> mshape = shape;
  mshape.push_back(static_cast<py::ssize_t>(s.values));
  py::array_t<int64_t> counts(shape);
  py::array_t<double> means(mshape);
  auto* c = counts.mutable_data();
  auto* m = means.mutable_data();
  for (std::size_t g = 0; g < s.segments; ++g) {
    // Counts are rows, not weights. The means divide by the weight, so a segment whose rows all
    // weigh 0 shows a positive count beside NaN means.
    c[g] = static_cast<int64_t>(s.count[g]);
    for (std::size_t v = 0; v < s.values; ++v)
      m[g * s.values + v] = s.weight[g] > 0 ? s.sums[g * s.values + v] / s.weight[g] : std::nan("");
  }
  return py::make_tuple(counts, means);
}

py::object segment_means(tk::Call& call) {
  py::array X = tk::as_matrix(call["X"]);
  py::list names;
  for (auto n : call["feature_names"]) names.append(n);
  py::object types = call["feature_types"];
  py::object bins = call["bins_dict"];
  py::object categorical = constant("CATEGORICAL");

  py::list singles = call.none("features") ? names : py::list(call["features"]);
  py::list pair_list = call.none("pairs") ? py::list() : py::list(call["pairs"]);

  // every feature used, cut once
  py::list used;
  std::vector<Prepared> prepared;
  // Returns the slot of a feature and prepares it on first use. used and prepared grow by one
  // entry each, so a slot is valid in both. Features a, b with the pair (b, c) give slots 0 and 1,
  // the pair {1, 2} and three prepared columns.
  auto index_of = [&](py::handle name) -> std::size_t {
    for (std::size_t i = 0; i < used.size(); ++i)
      if (py::object(used[i]).equal(py::reinterpret_borrow<py::object>(name))) return i;
    const py::ssize_t j = tk::feature_position(names, name, "features");
    const bool cat = !types.is_none() && py::reinterpret_borrow<py::object>(types[py::int_(j)]).equal(categorical);
    prepared.push_back(prepare(X, j, bins[name], cat));
    used.append(name);
    return used.size() - 1;
  };
  std::vector<std::size_t> single_idx;
  for (auto f : singles) single_idx.push_back(index_of(f));
  std::vector<core::PairSpec> pairs;
  for (auto pr : pair_list) {
    py::tuple t = py::tuple(py::reinterpret_borrow<py::object>(pr));
    if (t.size() != 2) tk::raise(PyExc_ValueError, "every pair must hold two feature names");
    pairs.push_back({index_of(t[0]), index_of(t[1])});
  }

  py::array vals = np().attr("asarray")(call["values"], py::arg("dtype") = "float64");
  // A single column of values becomes n by 1, so the means keep a last axis for the values, of
  // length 1 here.
  if (vals.ndim() == 1) vals = vals.attr("reshape")(-1, 1);
  if (vals.ndim() != 2 || vals.shape(0) != X.shape(0))
    tk::raise(PyExc_ValueError, "values must hold one row per row of X");
  std::vector<tk::Column> value_cols;
  for (py::ssize_t v = 0; v < vals.shape(1); ++v) value_cols.push_back(tk::column(vals, v));
  tk::Column weights;
  if (!call.none("sample_weight")) {
    weights = tk::vector(call["sample_weight"], "sample_weight");
    // slice_sums receives only the data pointer of the weights, with neither size nor stride, so
    // the length has to be checked here, and the weights have to lie next to each other.
    if (weights.size != X.shape(0)) tk::raise(PyExc_ValueError, "sample_weight must hold one weight per row of X");
  }

  // Built in slot order after the last index_of call, so the slots stored in single_idx and pairs
  // index columns and cutters directly. The views point into prepared and value_cols, which must
  // stay unchanged until the sums are done.
  std::vector<core::Strided> columns, values;
  std::vector<core::Cutter> cutters;
  for (auto& p : prepared) {
    columns.push_back(strided(p.column));
    cutters.push_back(p.cutter);
  }
  for (auto& c : value_cols) values.push_back(strided(c));
  const std::size_t n = static_cast<std::size_t>(X.shape(0));
  core::SliceSums sums;
  {
    py::gil_scoped_release nogil;
    sums = core::slice_sums(columns, cutters, pairs, values, weights.data, n, core::thread_budget());
  }

  py::dict one, two;
  // sums.features is read by slot, not by position in singles. A feature that occurs only in pairs
  // has a slot too, but gets no entry in the single results.
  for (std::size_t i = 0; i < single_idx.size(); ++i) {
    const std::size_t f = single_idx[i];
    one[used[f]] = means_of(sums.features[f], {cutters[f].segments()});
  }
  // sums.pairs follows the order of pairs. (a, b) and (b, a) are separate keys, with the first
  // name's segments along the rows of the grid.
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto& pr = pairs[i];
    two[py::make_tuple(used[pr.first], used[pr.second])] =
        means_of(sums.pairs[i], {cutters[pr.first].segments(), cutters[pr.second].segments()});
  }
  return py::make_tuple(one, two);
}

}  // namespace

PYBIND11_MODULE(slicing_utils, m) {
  m.doc() = "Bin tables for the segment tests and per-segment means of row values.";
  using tk::arg;
  using tk::Type;
  py::object none = py::none();

  // Shared by both functions so that they accept the same arguments. bins has no declared type
  // because it may be an int or a dict; slicing_bins checks it against the method.
  const std::vector<tk::Param> bins_params{
      arg("X"), arg("residuals", none), arg("sample_weight", none), arg("feature_names", none),
      arg("feature_types", none), arg("method", "uniform").typed(Type::Str), arg("bins", 10),
      tk::with_limits(arg("n_estimators", 1000).typed(Type::Int))};
  m.attr("get_slicing_bins") = tk::function(
      "get_slicing_bins", bins_params, get_slicing_bins,
      "The segments of every column of a table.\n\n"
      "Parameters\n----------\n"
      "X : 2-D array-like\n    The table; text columns are allowed for categorical features.\n"
      "residuals : 1-D array-like, optional\n    The model's residuals, read by the method 'auto-xgb1'.\n"
      "sample_weight : 1-D array-like, optional\n    Row weights, read by the method 'auto-xgb1'.\n"
      "feature_names : list of str, optional\n    One name per column (default 'X0', 'X1', ...).\n"
      "feature_types : list of str, optional\n"
      "    One type per column (default all numerical). Categorical and mixed columns\n"
      "    get their distinct non-missing values, sorted, as their segments.\n"
      "method : str, default 'uniform'\n"
      "    'uniform': bins of equal width between the smallest and the largest finite value;\n"
      "    'quantile': bins holding equal numbers of rows (bins is then the largest number\n"
      "    of bins: equal quantiles collapse); 'precompute': bins is a dict from feature\n"
      "    name to its bin edges, used as given (not for categorical features; numerical\n"
      "    features missing from it get 10 uniform bins); 'auto-xgb1': the split points of\n"
      "    depth-one boosted trees fitted to the residuals on each feature alone, the\n"
      "    bins - 1 of largest total gain ('quantile' without residuals).\n"
      "bins : int or dict, default 10\n    The number of bins, or the edges with 'precompute'.\n"
      "n_estimators : int, default 1000\n    Number of trees of 'auto-xgb1'.\n\n"
      "Returns\n-------\n"
      "(bins_dict, counts_dict): bins_dict maps every column name to its increasing bin\n"
      "edges, both outer edges included (numerical; NaN and infinite values are ignored,\n"
      "a constant column gives [v, v]) or to the array of its categories; counts_dict maps\n"
      "it to the number of rows of each segment (values outside the outer edges and NaN\n"
      "counted in the end segments, as the segment tests cut them).");
  tk::place(m.attr("get_slicing_bins"), "tarsic.utils.slicing_utils", "get_slicing_bins");
  // the segment tests read the edges alone
  m.attr("_slicing_edges") = tk::function(
      "_slicing_edges", bins_params, slicing_edges, "get_slicing_bins(...)[0], the bins_dict, without counting the rows of any segment.");
  tk::place(m.attr("_slicing_edges"), "tarsic.utils.slicing_utils", "_slicing_edges");

  m.attr("segment_means") = tk::function(
      "segment_means",
      {arg("X"), arg("values"), arg("bins_dict"), arg("feature_names"), arg("feature_types", none),
       arg("features", none), arg("pairs", none), arg("sample_weight", none)},
      segment_means,
      "Per-segment means of row values, for single features and pairs, in one pass.\n\n"
      "Parameters\n----------\n"
      "X : 2-D array-like\n    The table, columns in the order of feature_names.\n"
      "values : 1-D or 2-D array-like\n"
      "    One row of values per row of X (for example absolute errors and 0/1 hits).\n"
      "bins_dict : dict\n    Bin edges or categories per feature, as get_slicing_bins gives them.\n"
      "feature_names : list of str\n"
      "feature_types : list of str, optional\n    Categorical features are cut by their categories.\n"
      "features : list of str, optional\n    The features sliced alone (default all of them).\n"
      "pairs : list of (str, str), optional\n    The pairs whose grid of cells is scored.\n"
      "sample_weight : 1-D array-like, optional\n\n"
      "Returns\n-------\n"
      "(single, pair): single maps a feature to (counts, means) of shapes (k,) and (k, v);\n"
      "pair maps (first, second) to (counts, means) of shapes (k1, k2) and (k1, k2, v).\n"
      "Segments are cut as the segment tests cut them; a segment without rows has NaN means.");
  tk::place(m.attr("segment_means"), "tarsic.utils.slicing_utils", "segment_means");
}
