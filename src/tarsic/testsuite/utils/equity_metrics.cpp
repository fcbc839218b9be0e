// Protected and reference groups of the fairness analyses: parsing a group
// configuration into per-row membership weights, and the group fairness
// measures (adverse impact ratio, standardized mean difference, precision
// and recall ratios) over such weights.
#include <tarsic_tk/columns.hpp>
#include <tarsic_tk/kept.hpp>
#include <tarsic_tk/toolkit.hpp>
#include "tarsic/testsuite/array_sequence.hpp"

#include <cmath>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "core/equity.hpp"
#include "core/parallel.hpp"
#include "core/span_codes.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace core = tarsic::core;

namespace {

const char* const kModule = "tarsic.testsuite.utils.equity_metrics";
const char* const kBoundsMessage =
    "group_config is not properly specified regarding lower and upper bounds of features.";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

py::module_ np() { return tk::import("numpy"); }

// ------------------------------------------------------------------ group configuration

bool is_category(py::handle config) {
  if (py::isinstance<py::str>(config) || PyLong_Check(config.ptr()) || PyFloat_Check(config.ptr())) return true;
  // numpy scalars, as categories read back from the data arrive
  return py::isinstance(config, np().attr("number")) || py::isinstance(config, np().attr("bool_"));
}

bool flag(py::handle config, const char* key) {
  return config.contains(key) && py::bool_(config[py::str(key)]);
}

std::string format_bound(py::handle value) { return py::str(py::str("%0.4f").attr("__mod__")(value)); }

// A feature's values as floating numbers, for the bounds test.
py::array_t<double> numeric_values(py::handle column, py::handle feature_name) {
  py::dict kw;
  kw["dtype"] = np().attr("float64");
  kw["na_value"] = np().attr("nan");
  try {
    return tk::view<double>(column.attr("to_numpy")(**kw)).array;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    throw py::type_error("bounds need numbers, but feature " + py::repr(feature_name).cast<std::string>() +
                         " holds values that are not numbers");
  }
}

// What one feature's definitions share: its category codes (pandas'
// factorize, once) and its values as numbers, each made when first needed.
struct FeatureCache {
  py::object codes, uniques;  // codes None: values pandas cannot hash
  // codes of the column's distinct objects, when `codes` number objects
  // rather than values (None: `codes` are pandas' own)
  py::object value_codes;
  bool coded = false;
  py::object numbers;
  // the numbers' bounds, found once for every open range of the feature
  bool spanned = false;
  double lo = kNaN, hi = kNaN;
  // weights of the categories met so far: a definition repeated across groups
  // (one reference for many protected groups) is computed once
  std::vector<std::pair<py::object, py::array_t<double>>> categories;
  // category weights not yet filled: their membership tables (k entries
  // each) and arrays, filled together by fill_pending in one pass over the codes
  std::vector<char> pending_tables;
  std::vector<py::array_t<double>> pending;
};

// Fills every pending category weight array of a feature.
void fill_pending(FeatureCache& cache) {
  if (cache.pending.empty()) return;
  tk::View<int64_t> codes = tk::view<int64_t>(cache.codes);
  const std::size_t m = cache.pending.size(), k = cache.pending_tables.size() / m;
  std::vector<double*> out(m);
  // ours alone until returned; a shared one may already be marked read-only
  for (std::size_t j = 0; j < m; ++j) out[j] = const_cast<double*>(cache.pending[j].data());
  {
    py::gil_scoped_release nogil;
    core::code_weights(codes.data, static_cast<std::size_t>(codes.size),
                       reinterpret_cast<const bool*>(cache.pending_tables.data()), k, m, out.data());
  }
  cache.pending.clear();
  cache.pending_tables.clear();
}

// Codes of a column of Python objects with few distinct objects (as text
// columns mostly are: equal texts read from a file share one object): the
// objects are numbered by identity, and pandas codes only the distinct ones.
// Equal to the column's own factorize: an object always equals itself, and
// the first row of each value is the first row of its first object. Leaves
// cache.codes None for other columns.
void object_codes(py::handle column, FeatureCache& cache) {
  constexpr std::size_t kMaxObjects = 4096;
  py::object dtype = column.attr("dtype");
  if (!tk::is_text_dtype(dtype)) return;
  // text held by pyarrow has no objects to number: making one per row costs
  // far more than pandas' own factorize of the buffers
  if (py::str(py::getattr(dtype, "storage", py::str(""))).equal(py::str("pyarrow"))) return;
  py::array values = np().attr("ascontiguousarray")(column.attr("to_numpy")(py::arg("dtype") = "object"));
  if (values.ndim() != 1 || !values.dtype().equal(py::dtype("O"))) return;
  const std::size_t n = static_cast<std::size_t>(values.size());
  py::array_t<int64_t> codes(static_cast<py::ssize_t>(n));
  std::vector<std::size_t> first;
  if (!core::identity_codes(static_cast<const void* const*>(values.data()), n, kMaxObjects, codes.mutable_data(),
                            first))
    return;
  py::array_t<int64_t> rows(static_cast<py::ssize_t>(first.size()));
  std::copy(first.begin(), first.end(), rows.mutable_data());
  py::dict kw;
  kw["dtype"] = np().attr("dtype")("O");
  py::object distinct = tk::lookup("pandas.Series")(values.attr("take")(rows), **kw);
  try {
    py::tuple t = distinct.attr("factorize")();
    cache.value_codes = tk::view<int64_t>(t[0]).array;
    cache.uniques = t[1];
    cache.codes = codes;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
  }
}

// Codes of a column of 64-bit integers spanning few values: the value less
// the smallest, the uniques every value of that span (a value no row holds
// gets no row), so no pass hashes the rows. Leaves cache.codes None for other
// columns.
void span_coded(py::handle column, FeatureCache& cache) {
  constexpr std::size_t kMaxSpan = 4096;
  py::object dtype = column.attr("dtype");
  if (!py::isinstance<py::dtype>(dtype) || !py::reinterpret_borrow<py::dtype>(dtype).is(py::dtype::of<int64_t>()))
    return;
  py::array_t<int64_t, py::array::c_style | py::array::forcecast> values =
      np().attr("ascontiguousarray")(column.attr("to_numpy")());
  const std::size_t n = static_cast<std::size_t>(values.size());
  py::array_t<int64_t> codes = tk::kept_array<int64_t>(n);
  int64_t lo = 0;
  std::size_t span = 0;
  bool coded = false;
  {
    py::gil_scoped_release nogil;
    coded = core::span_codes(values.data(), n, kMaxSpan, codes.mutable_data(), lo, span);
  }
  if (!coded || lo > std::numeric_limits<int64_t>::max() - static_cast<int64_t>(span)) return;
  py::dict kw;
  kw["dtype"] = "int64";
  cache.uniques = tk::lookup("pandas.Index")(
      np().attr("arange")(py::int_(lo), py::int_(lo) + py::int_(span), **kw));
  cache.codes = codes;
}

// Rows equal to a category: those whose code's distinct value equals it, so
// the column is compared once per distinct value, not once per row.
py::array_t<double> category_weights(py::handle column, py::handle config, FeatureCache& cache) {
  if (!cache.coded) {
    cache.coded = true;
    if (py::isinstance(column.attr("dtype"), tk::lookup("pandas.CategoricalDtype"))) {
      // codes the column already holds: no pass that hashes its values
      py::object cat = column.attr("cat");
      cache.codes = np().attr("asarray")(cat.attr("codes"), py::arg("dtype") = "int64");
      cache.uniques = cat.attr("categories");
    }
    if (!cache.codes) object_codes(column, cache);
    if (!cache.codes) span_coded(column, cache);
    if (!cache.codes) {
      try {
        py::tuple t = column.attr("factorize")();
        cache.codes = tk::view<int64_t>(t[0]).array;
        cache.uniques = t[1];
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
      }
    }
  }
  if (!cache.codes) {
    // a copy of its own: the group's array stays writable under copy-on-write
    py::object w = column.attr("__eq__")(config).attr("to_numpy")(py::arg("dtype") = np().attr("float64"),
                                                                  py::arg("copy") = true);
    return tk::view<double>(w).array;
  }
  py::array_t<bool> member = np().attr("asarray")(cache.uniques.attr("__eq__")(config), py::arg("dtype") = "bool")
                                 .attr("ravel")();
  const py::ssize_t n = py::len(cache.codes);
  // a copy the loop may read without the GIL; filled later with the feature's other categories
  if (!cache.value_codes) {
    const std::size_t k = static_cast<std::size_t>(member.size());
    for (std::size_t i = 0; i < k; ++i) cache.pending_tables.push_back(member.data()[i]);
  } else {
    // an object's membership is that of its value (none for a missing one)
    tk::View<int64_t> value = tk::view<int64_t>(cache.value_codes);
    for (py::ssize_t i = 0; i < value.size; ++i) {
      const int64_t v = value.data[i];
      cache.pending_tables.push_back(v >= 0 && v < member.size() && member.data()[v]);
    }
  }
  py::array_t<double> out = tk::kept_array<double>(static_cast<std::size_t>(n));
  cache.pending.push_back(out);
  return out;
}

// (label, weights) of one definition over one column.
std::pair<std::string, py::array_t<double>> grouping(py::handle column, py::handle config, py::handle feature_name,
                                                     FeatureCache& cache) {
  std::string label = py::str(py::str("%s: ").attr("__mod__")(py::make_tuple(feature_name)));
  if (is_category(config)) {
    label += py::str(config).cast<std::string>();
    for (auto& [seen, weights] : cache.categories)
      if (py::type::of(seen).is(py::type::of(config)) && seen.equal(config)) {
        // one array for several groups: read-only, so no group can change another's
        weights.attr("setflags")(py::arg("write") = false);
        return {label, weights};
      }
    py::array_t<double> weights = category_weights(column, config, cache);
    cache.categories.emplace_back(py::reinterpret_borrow<py::object>(config), weights);
    return {label, weights};
  }

  bool mapping = py::isinstance(config, tk::lookup("collections.abc.Mapping"));
  if (!mapping || (!config.contains("lower") && !config.contains("upper"))) throw py::value_error(kBoundsMessage);

  if (!cache.numbers) cache.numbers = numeric_values(column, feature_name);
  tk::View<double> values = tk::view<double>(cache.numbers);
  const std::size_t n = static_cast<std::size_t>(values.size);
  core::Range range;
  range.has_lower = config.contains("lower");
  range.has_upper = config.contains("upper");
  py::object lower_shown, upper_shown;
  if (range.has_lower) {
    lower_shown = config["lower"];
    range.lower = tk::to_float(lower_shown);
  }
  if (range.has_upper) {
    upper_shown = config["upper"];
    range.upper = tk::to_float(upper_shown);
  }
  if (!range.has_lower || !range.has_upper) {
    // A missing bound is no bound. The label still shows the bound this
    // split would give, but it is not written into the caller's
    // configuration: it would cut off rows of the next split.
    if (!cache.spanned) {
      py::gil_scoped_release nogil;
      core::nan_min_max(values.data, n, cache.lo, cache.hi);
      cache.spanned = true;
    }
    if (!range.has_lower) lower_shown = py::float_(cache.lo - 1e-07);
    if (!range.has_upper) upper_shown = py::float_(cache.hi + 1e-07);
  }
  range.lower_inclusive = flag(config, "lower_inclusive");
  range.upper_inclusive = flag(config, "upper_inclusive");
  label += (range.lower_inclusive ? "[" : "(") + format_bound(lower_shown) + ", ";
  label += format_bound(upper_shown) + (range.upper_inclusive ? "]" : ")");

  py::array_t<double> weights = tk::kept_array<double>(n);
  {
    py::gil_scoped_release nogil;
    core::range_weights(values.data, n, range, weights.mutable_data());
  }
  return {label, weights};
}

py::object create_grouping_variable(tk::Call& c) {
  py::object data = c["data"], config = c["config"], feature_name = c["feature_name"];
  py::object column = data[feature_name];
  FeatureCache cache;
  auto [label, weights] = grouping(column, config, feature_name, cache);
  fill_pending(cache);
  py::dict kw;
  kw["index"] = column.attr("index");
  return py::make_tuple(label, tk::lookup("pandas.Series")(weights, **kw));
}

py::object parse_group_config(tk::Call& c) {
  py::object pd_frame = tk::lookup("pandas.DataFrame");
  py::list names(c["feature_names"]);
  py::object data = c["data"];
  py::object table;
  if (py::isinstance(data, pd_frame)) {
    // the named columns themselves: selecting them all would copy every row
    bool all_there = true;
    py::object columns = data.attr("columns");
    for (auto name : names) all_there = all_there && py::bool_(columns.attr("__contains__")(name));
    table = all_there && !py::bool_(columns.attr("has_duplicates")) ? data : data[names];
  } else {
    py::dict kw;
    kw["columns"] = names;
    table = pd_frame(data, **kw);
  }
  // a name outside feature_names is a KeyError, as in the table of those columns alone
  auto column_of = [&](py::handle name) -> py::object {
    if (!names.contains(name)) {
      PyErr_SetObject(PyExc_KeyError, name.ptr());
      throw py::error_already_set();
    }
    return table[name];
  };

  // the features met so far, each with what its definitions share
  std::vector<py::object> keys;
  std::deque<FeatureCache> features;
  py::dict result;
  for (auto item : c["group_config"].attr("items")()) {
    py::object name = item[py::int_(0)], entry = item[py::int_(1)];
    py::object protected_def = entry[py::str("protected")];
    py::object reference_def = entry[py::str("reference")];
    py::object by_weights = entry.attr("get")("by_weights");
    py::object protected_w, reference_w;
    if (py::bool_(by_weights)) {
      protected_w = column_of(protected_def).attr("to_numpy")();
      reference_w = column_of(reference_def).attr("to_numpy")();
    } else {
      if (!py::bool_(entry.attr("__contains__")("feature")))
        tk::raise(PyExc_KeyError, "Argument 'group_config': group " + py::repr(name).cast<std::string>() +
                                      " has no 'feature', the feature whose values pick its rows (or set "
                                      "'by_weights' to pick them by weight columns).");
      py::object feature = entry.attr("get")("feature");
      py::object column = column_of(feature);
      std::size_t at = 0;
      while (at < keys.size() && !(py::type::of(keys[at]).is(py::type::of(feature)) && keys[at].equal(feature))) ++at;
      if (at == keys.size()) {
        keys.push_back(feature);
        features.emplace_back();
      }
      protected_w = grouping(column, protected_def, feature, features[at]).second;
      reference_w = grouping(column, reference_def, feature, features[at]).second;
    }
    py::dict group;
    group["by_weights"] = by_weights;
    group["protected"] = protected_w;
    group["reference"] = reference_w;
    result[name] = group;
  }
  for (FeatureCache& f : features) fill_pending(f);
  return result;
}

// ------------------------------------------------------------------ fairness measures

struct Arrays {
  tk::View<double> y, prediction, protected_w, reference_w;
  bool has_y = false;
};

[[noreturn]] void shape_mismatch(py::ssize_t a, py::ssize_t b) {
  throw py::value_error("operands could not be broadcast together with shapes (" + std::to_string(a) + ",) (" +
                        std::to_string(b) + ",)");
}

Arrays load(tk::Call& c, bool with_y) {
  Arrays a;
  a.prediction = tk::view<double>(c["prediction"]);
  a.protected_w = tk::view<double>(c["protected"]);
  a.reference_w = tk::view<double>(c["reference"]);
  if (with_y) {
    a.y = tk::view<double>(c["y"]);
    a.has_y = true;
  }
  return a;
}

core::GroupData group_data(const Arrays& a, bool favorable_zero) {
  core::GroupData g;
  g.y = a.has_y ? a.y.data : nullptr;
  g.prediction = a.prediction.data;
  g.protected_w = a.protected_w.data;
  g.reference_w = a.reference_w.data;
  g.n = static_cast<std::size_t>(a.prediction.size);
  g.favorable_zero = favorable_zero;
  g.workers = core::thread_budget();
  return g;
}

void same_length(const Arrays& a) {
  const py::ssize_t n = a.prediction.size;
  for (const tk::View<double>* v : {&a.protected_w, &a.reference_w})
    if (v->size != n) shape_mismatch(n, v->size);
}

bool favorable_zero(tk::Call& c) { return c.as<long>("favorable_label") == 0; }

py::object calculate_air(tk::Call& c) {
  Arrays a = load(c, false);
  same_length(a);
  const core::GroupData g = group_data(a, favorable_zero(c));
  py::gil_scoped_release nogil;
  const double r = core::adverse_impact_ratio(g);
  py::gil_scoped_acquire gil;
  return py::float_(r);
}

py::object calculate_smd(tk::Call& c) {
  Arrays a = load(c, false);
  same_length(a);
  const core::GroupData g = group_data(a, favorable_zero(c));
  py::gil_scoped_release nogil;
  const double r = core::standardized_mean_difference(g);
  py::gil_scoped_acquire gil;
  return py::float_(r);
}

enum class Score { Precision, Recall };

// Group scores by scikit-learn itself, for input the fast sums do not serve
// (labels other than 0 and 1, unequal lengths, infinite weights): its result
// and its errors are the measure's.
double library_score(Score kind, const Arrays& a, bool recode, py::handle weights_obj) {
  py::object y = a.y.array.attr("astype")(np().attr("float64"));
  py::object p = a.prediction.array.attr("astype")(np().attr("float64"));
  if (recode) {
    y = py::float_(1.0).attr("__sub__")(y);
    p = py::float_(1.0).attr("__sub__")(p);
  }
  py::dict kw;
  kw["sample_weight"] = weights_obj;
  const char* name = kind == Score::Precision ? "sklearn.metrics.precision_score" : "sklearn.metrics.recall_score";
  return tk::to_float(tk::lookup(name)(y, p, **kw));
}

py::object score_ratio(tk::Call& c, Score kind) {
  Arrays a = load(c, true);
  const bool recode = favorable_zero(c);
  const core::GroupData g = group_data(a, recode);
  const py::ssize_t n = a.prediction.size;
  auto pick = [&](const core::Confusion& m) { return kind == Score::Precision ? m.precision() : m.recall(); };
  if (a.y.size == n && a.protected_w.size == n && a.reference_w.size == n) {
    core::GroupConfusion m;
    {
      py::gil_scoped_release nogil;
      m = core::group_confusion(g, kind == Score::Precision ? core::ConfusionPart::Precision
                                                           : core::ConfusionPart::Recall);
    }
    if (m.plain) {
      const double p = m.protected_sum > 0 ? pick(m.protected_c) : kNaN;
      const double r = m.reference_sum > 0 ? pick(m.reference_c) : kNaN;
      return py::float_(core::score_ratio(p, r));
    }
  }
  const double sum_p = core::weight_sum(a.protected_w.data, static_cast<std::size_t>(a.protected_w.size));
  const double sum_r = core::weight_sum(a.reference_w.data, static_cast<std::size_t>(a.reference_w.size));
  auto score = [&](const tk::View<double>& w, double sum) {
    return sum > 0 ? library_score(kind, a, recode, w.array) : kNaN;
  };
  const double p = score(a.protected_w, sum_p);
  const double r = score(a.reference_w, sum_r);
  return py::float_(core::score_ratio(p, r));
}

py::object calculate_metric(tk::Call& c) {
  py::module_ m = tk::import(kModule);
  py::object metric = c["metric"];
  py::dict kw;
  kw["prediction"] = c["prediction"];
  kw["protected"] = c["protected"];
  kw["reference"] = c["reference"];
  kw["favorable_label"] = c["favorable_label"];
  if (metric.equal(py::str("AIR"))) return m.attr("calculate_air")(**kw);
  if (metric.equal(py::str("SMD"))) return m.attr("calculate_smd")(**kw);
  kw["y"] = c["y"];
  if (metric.equal(py::str("PR"))) return m.attr("calculate_precision_ratio")(**kw);
  if (metric.equal(py::str("RR"))) return m.attr("calculate_recall_ratio")(**kw);
  throw py::value_error("Fairness metric `" + py::str(metric).cast<std::string>() +
                        "` is not supported; use one of AIR, SMD, PR, RR.");
}

}  // namespace

// ------------------------------------------------------------------ row positions

// The row positions of a group as results hand them out: a read-only sequence
// of ints that compares equal to the list of the same positions, held as one
// numpy array (a million-row group is not a million Python ints until someone
// asks for them).
py::object held(py::handle self) { return self.attr("_positions"); }

const tarsic::testsuite::ArraySequence kPositions{
    "_positions",
    [](py::handle self, py::ssize_t first, py::ssize_t last) -> py::list {
      return held(self)[py::slice(first, last, 1)].attr("tolist")();
    },
    true};

void add_row_positions(py::module_ m) {
  using tk::arg;
  tk::Class c(m, "RowPositions", py::make_tuple(tk::lookup("collections.abc.Sequence")));
  c.doc("Row positions: a read-only sequence of ints held as one int64 array. Compares equal\n"
        "to a list (or array) of the same positions; numpy.asarray reads it without a copy;\n"
        "tolist() gives the plain list.");
  c.def("__init__", {arg("positions")}, [](tk::Call& call) -> py::object {
    py::object a = np().attr("array")(call["positions"], py::arg("dtype") = "int64").attr("reshape")(-1);
    a.attr("flags").attr("writeable") = false;
    py::setattr(call.self(), "_positions", a);
    return py::none();
  });
  tarsic::testsuite::add_array_sequence(c, kPositions);
  c.def("__getitem__", {arg("index")}, [](tk::Call& call) -> py::object {
    py::object got = held(call.self())[call["index"]];
    return got.attr("tolist")();  // an int for a position, a list for a slice
  });
  c.def("__contains__", {arg("value")}, [](tk::Call& call) -> py::object {
    py::object v = call["value"];
    if (!tk::lookup("numbers.Integral").attr("__instancecheck__")(v).cast<bool>()) {
      // 2.0 is in [2] as it is in a list; texts and the like never are
      if (!tk::lookup("numbers.Real").attr("__instancecheck__")(v).cast<bool>()) return py::bool_(false);
    }
    return py::bool_(held(call.self()).attr("__eq__")(v).attr("any")());
  });
  c.def("__hash__", {}, [](tk::Call& call) -> py::object {
    return py::int_(py::hash(held(call.self()).attr("tobytes")()));
  });
  c.def("__array__", {arg("dtype", py::none()), arg("copy", py::none())}, [](tk::Call& call) -> py::object {
    py::object a = held(call.self());
    if (!call.none("dtype")) a = a.attr("astype")(call["dtype"], py::arg("copy") = false);
    if (!call.none("copy") && py::bool_(call["copy"])) a = a.attr("copy")();
    return a;
  });
  c.finish();
}

PYBIND11_MODULE(equity_metrics, m) {
  m.doc() = "Protected and reference groups and the group fairness measures.";
  using tk::arg;
  using tk::Type;
  auto add = [&](const char* name, py::object f) {
    tk::place(f, kModule, name);
    m.attr(name) = f;
  };

  add("create_grouping_variable",
      tk::function("create_grouping_variable", {arg("data"), arg("config"), arg("feature_name")},
                   create_grouping_variable,
                   "Membership of one group definition over a table's rows.\n\n"
                   "`config` is a category (text or number: rows equal to it) or a bounds mapping\n"
                   "with 'lower' and/or 'upper' and the flags 'lower_inclusive' and\n"
                   "'upper_inclusive' (open ends by default); a missing bound is no bound, and\n"
                   "`config` is never changed.\n\n"
                   "Returns\n-------\n(label, weights): a text naming the group and a Series of 1.0 for members\n"
                   "and 0.0 otherwise."));

  add("parse_group_config",
      tk::function("parse_group_config", {arg("data"), arg("feature_names"), arg("group_config")},
                   parse_group_config,
                   "Per-row weights of every protected and reference group of a configuration.\n\n"
                   "Parameters\n----------\n"
                   "data : 2-D array or DataFrame\n    The rows to classify.\n"
                   "feature_names : list\n    Names of the columns of `data`.\n"
                   "group_config : dict\n"
                   "    Group name -> {'feature', 'protected', 'reference', 'by_weights'}; with\n"
                   "    'by_weights' true, 'protected' and 'reference' name weight columns.\n\n"
                   "Returns\n-------\n"
                   "dict: group name -> {'by_weights', 'protected', 'reference'}, the last two one\n"
                   "weight per row. A category definition repeated across groups of one feature\n"
                   "(one reference for several protected groups) is computed once and its array,\n"
                   "shared by those groups, is read-only. The configuration itself is left unchanged."));

  add_row_positions(m);

  const py::object one = py::int_(1);
  add("calculate_air",
      tk::function("calculate_air",
                   {arg("prediction"), arg("protected"), arg("reference"),
                    arg("favorable_label", one).typed(Type::Int)},
                   calculate_air,
                   "Adverse impact ratio: the protected group's weighted rate of favorable\n"
                   "predictions over the reference group's; NaN for an empty group or a zero\n"
                   "reference rate. With favorable_label 0 the predictions become 1 - prediction."));
  add("calculate_smd",
      tk::function("calculate_smd",
                   {arg("prediction"), arg("protected"), arg("reference"),
                    arg("favorable_label", one).typed(Type::Int)},
                   calculate_smd,
                   "Standardized mean difference in percent: (protected mean - reference mean)\n"
                   "over the sample deviation of all predictions, times 100; NaN for an empty group\n"
                   "or no deviation. With favorable_label 0 the sign flips."));
  add("calculate_precision_ratio",
      tk::function("calculate_precision_ratio",
                   {arg("y"), arg("prediction"), arg("protected"), arg("reference"),
                    arg("favorable_label", one).typed(Type::Int)},
                   [](tk::Call& c) { return score_ratio(c, Score::Precision); },
                   "Precision ratio: the protected group's weighted precision over the reference\n"
                   "group's; NaN for an empty group or a reference precision of 0. With\n"
                   "favorable_label 0, class 0 is the positive class of labels and predictions."));
  add("calculate_recall_ratio",
      tk::function("calculate_recall_ratio",
                   {arg("y"), arg("prediction"), arg("protected"), arg("reference"),
                    arg("favorable_label", one).typed(Type::Int)},
                   [](tk::Call& c) { return score_ratio(c, Score::Recall); },
                   "Recall ratio: the protected group's weighted recall over the reference\n"
                   "group's; NaN for an empty group or a reference recall of 0. With\n"
                   "favorable_label 0, class 0 is the positive class of labels and predictions."));
  add("calculate_metric",
      tk::function("calculate_metric",
                   {arg("metric"), arg("y"), arg("prediction"), arg("protected"), arg("reference"),
                    arg("favorable_label", one).typed(Type::Int)},
                   calculate_metric,
                   "The fairness measure named `metric`: 'AIR', 'SMD', 'PR' or 'RR'."));
}
