// Filling missing and special values column by column, with indicator
// columns that show where values were filled: the imputer and the
// imputation step.
#include <tarsic_tk/columns.hpp>
#include <tarsic_tk/text_codes.hpp>
#include <tarsic_tk/toolkit.hpp>

#include <cmath>
#include <limits>

#include "core/gap_fill.hpp"
#include "core/parallel.hpp"
#include "tarsic/data/columns.hpp"
#include "tarsic/data/preprocessing/step.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace core = tarsic::core;
namespace step = tarsic::data::step;

namespace {

using step::np;
using step::pd;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const std::vector<std::string> kStrategies = {"mean", "median", "most_frequent", "constant"};

py::object none() { return py::none(); }

bool is_na_scalar(py::handle v) {
  if (v.is_none()) return true;
  if (py::isinstance<py::float_>(v)) return std::isnan(v.cast<double>());
  py::object r = pd("isna")(v);
  return py::isinstance<py::bool_>(r) || py::isinstance(r, tk::lookup("numpy.bool_")) ? r.cast<bool>() : false;
}

// A marker or special value as the number a numeric cell equals; NaN when it
// is no number (a text never equals a number) or is itself missing.
double as_number(py::handle v) {
  if (v.is_none() || py::isinstance<py::str>(v) || py::isinstance<py::bytes>(v)) return kNaN;
  if (py::isinstance(v, tk::lookup("numbers.Real")) || py::isinstance(v, tk::lookup("numpy.bool_")))
    return tk::to_float(v);
  return kNaN;
}

// The plain text form of a label or value in an indicator name.
std::string plain(py::handle v) { return py::str(v).cast<std::string>(); }

py::list specials_of(py::handle self) {
  py::object s = self.attr("special_values");
  if (!py::isinstance<py::list>(s) && !py::isinstance<py::tuple>(s))
    throw py::type_error("special_values must be a list or a tuple of values, got " +
                         py::str(py::type::of(s).attr("__name__")).cast<std::string>() + ".");
  return py::list(s);
}

bool numeric_dtype(py::handle series) {
  py::object dtype = series.attr("dtype");
  if (!py::isinstance(dtype, tk::lookup("numpy.dtype"))) return false;
  char kind = py::str(dtype.attr("kind")).cast<std::string>()[0];
  return kind == 'f' || kind == 'i' || kind == 'u' || kind == 'b';
}

py::array_t<double> float_values(py::handle series) {
  return py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
      series.attr("to_numpy")(py::arg("dtype") = "float64"));
}

struct Masks {
  py::object missing;              // bool Series: empty or equal to the marker
  std::vector<py::object> special; // bool Series per special value
};

// Cell flags of a column by pandas' equality (text columns).
Masks pandas_masks(py::handle col, py::handle marker, const py::list& specials) {
  Masks m;
  m.missing = col.attr("isna")();
  if (!is_na_scalar(marker)) m.missing = m.missing.attr("__or__")(col.attr("__eq__")(marker));
  for (auto v : specials) m.special.push_back(col.attr("__eq__")(v));
  return m;
}

bool any(py::handle mask) { return mask.attr("any")().cast<bool>(); }

// The column with its missing-marked and special cells made empty; the
// column itself when the marker is the empty value and there are no
// special values (its empty cells are already empty).
py::object blank(py::handle col, const Masks& m, bool marker_is_na) {
  py::object work = py::reinterpret_borrow<py::object>(col);
  if (!marker_is_na) work = work.attr("mask")(m.missing);
  for (const py::object& sm : m.special) work = work.attr("mask")(sm);
  return work;
}

py::object smallest_mode(py::handle values) {
  // the most frequent non-empty value; ties go to the smallest
  py::object counts = values.attr("value_counts")();
  if (py::len(counts) == 0) return py::float_(kNaN);
  py::object top = counts.attr("index")[counts.attr("__eq__")(counts.attr("max")()).attr("to_numpy")()];
  try {
    return top.attr("sort_values")()[py::int_(0)];
  } catch (py::error_already_set&) {
    return top[py::int_(0)];  // values of kinds that do not order: the first met
  }
}

// The codes of a text column whose missing cells are its empty ones alone
// (the marker is the empty value, no special values): the fill and the
// indicator follow from them without a pass of pandas over the text. Empty
// for any other column.
tk::TextCodes plain_text_codes(py::handle col, py::handle marker, const py::list& specials) {
  if (!specials.empty() || !is_na_scalar(marker)) return {};
  return tk::text_codes(col);
}

// Whether the distinct values of a text column all read as numbers (the
// column then takes the numeric statistics).
bool uniques_convert(const tk::TextCodes& tc) { return step::converts_to_float(pd("Series")(tc.uniques)); }

// The most frequent present value by the codes (ties go to the smallest, as
// smallest_mode gives); NaN when no value is present.
py::object mode_of_codes(const tk::TextCodes& tc) {
  const std::size_t k = py::len(tc.uniques);
  std::vector<std::size_t> counts(k, 0);
  const std::int32_t* c = tc.codes.data();
  const std::size_t n = static_cast<std::size_t>(tc.codes.size());
  for (std::size_t i = 0; i < n; ++i)
    if (c[i] >= 0) ++counts[static_cast<std::size_t>(c[i])];
  if (k == 0) return py::float_(kNaN);
  const std::size_t top = *std::max_element(counts.begin(), counts.end());
  py::list tied;
  for (std::size_t j = 0; j < k; ++j)
    if (counts[j] == top) tied.append(py::int_(j));
  py::object candidates = tc.uniques.attr("take")(tied);
  try {
    return candidates.attr("sort_values")()[py::int_(0)];
  } catch (py::error_already_set&) {
    return candidates[py::int_(0)];
  }
}

// The codes of a text column once its missing cells hold `fill`: the
// position of each cell's value among the distinct values of the filled
// column, in their order of first appearance (what pandas.factorize gives).
tk::TextCodes filled_codes(const tk::TextCodes& tc, py::handle fill) {
  const std::size_t k = py::len(tc.uniques);
  const std::size_t n = static_cast<std::size_t>(tc.codes.size());
  py::list probe;
  probe.append(fill);
  const long long found = tc.uniques.attr("get_indexer")(probe)[py::int_(0)].cast<long long>();
  const std::int32_t fill_code = found >= 0 ? static_cast<std::int32_t>(found) : static_cast<std::int32_t>(k);
  // relabel by first appearance: the fill may first appear before values it preceded in no order
  std::vector<std::int32_t> relabel(k + 1, -1), order;
  order.reserve(k + 1);
  py::array_t<std::int32_t> codes(static_cast<py::ssize_t>(n));
  const std::int32_t* c = tc.codes.data();
  std::int32_t* out = codes.mutable_data();
  {
    py::gil_scoped_release nogil;
    for (std::size_t i = 0; i < n; ++i) {
      const std::int32_t v = c[i] < 0 ? fill_code : c[i];
      std::int32_t& r = relabel[static_cast<std::size_t>(v)];
      if (r < 0) {
        r = static_cast<std::int32_t>(order.size());
        order.push_back(v);
      }
      out[i] = r;
    }
  }
  py::object values = tc.uniques;
  if (found < 0) {
    py::list one;
    one.append(fill);
    py::dict kw;
    kw["dtype"] = tc.uniques.attr("dtype");
    values = values.attr("append")(pd("Index")(one, **kw));
  }
  py::list positions;
  for (std::int32_t v : order) positions.append(py::int_(v));
  return {codes, values.attr("take")(positions)};
}

core::FillStrategy core_strategy(const std::string& s) {
  if (s == "median") return core::FillStrategy::Median;
  if (s == "most_frequent") return core::FillStrategy::MostFrequent;
  return core::FillStrategy::Mean;
}

// Fit of one column: its fill value and its indicator names.
// The kernel's fit of one float column, made beforehand (many side by side).
struct ReadyFit {
  const double* data = nullptr;  // the buffer it was made of
  std::size_t n = 0;
  core::FillStrategy how = core::FillStrategy::Mean;
  double marker = kNaN;
  std::vector<double> specials;
  core::ColumnFill fill;
};

// `ready`, when given and made of this very buffer, is taken in place of a fit.
void fit_column(py::handle self, py::handle label, py::handle col, const std::string& strategy,
                const py::list& specials, py::dict values, py::dict indicators,
                const ReadyFit* ready = nullptr) {
  py::object marker = self.attr("missing_values");
  py::object fill = self.attr("fill_value");
  if (strategy == "constant" && fill.is_none())
    throw py::value_error("`fill_value` must be specified when `strategy='constant'`.");
  bool has_missing = false;
  std::vector<bool> seen(specials.size(), false);
  py::object value;
  if (numeric_dtype(col)) {
    auto x = float_values(col);
    std::vector<double> sp;
    for (auto v : specials) sp.push_back(as_number(v));
    core::ColumnFill f;
    const double mark = as_number(marker);
    const core::FillStrategy how = core_strategy(strategy);
    if (ready && ready->data == x.data() && ready->n == static_cast<std::size_t>(x.size()) && ready->how == how &&
        (ready->marker == mark || (std::isnan(ready->marker) && std::isnan(mark))) && ready->specials == sp) {
      f = ready->fill;
    } else {
      py::gil_scoped_release nogil;
      f = core::fit_fill({x.data(), 1, static_cast<std::size_t>(x.size())}, mark, sp.data(), sp.size(), how);
    }
    has_missing = f.has_missing;
    for (std::size_t k = 0; k < sp.size(); ++k) seen[k] = f.special[k] != 0;
    if (strategy == "constant") {
      value = fill;
    } else if (strategy == "most_frequent" && !std::isnan(f.value) &&
               py::str(col.attr("dtype").attr("kind")).cast<std::string>() != "f") {
      value = np("asarray")(f.value).attr("astype")(col.attr("dtype")).attr("item")();  // a value of the column
    } else {
      value = py::float_(f.value);
    }
  } else if (tk::TextCodes tc = strategy == "constant" ? tk::TextCodes{} : plain_text_codes(col, marker, specials);
             tc && !uniques_convert(tc)) {
    has_missing = np("any")(np("less")(tc.codes, 0)).cast<bool>();
    if (strategy != "most_frequent")
      throw py::type_error("Imputation strategy '" + strategy + "' is not supported for non-numeric data types.");
    value = mode_of_codes(tc);
  } else {
    Masks m = pandas_masks(col, marker, specials);
    has_missing = any(m.missing);
    py::object work = blank(col, m, is_na_scalar(marker));
    for (std::size_t k = 0; k < m.special.size(); ++k) seen[k] = any(m.special[k]);
    py::object converted;
    if (strategy != "constant" && step::converts_to_float(work)) converted = work.attr("astype")("float64");
    if (strategy == "constant") {
      value = fill;
    } else if (converted) {
      auto x = float_values(converted);
      core::ColumnFill f = core::fit_fill({x.data(), 1, static_cast<std::size_t>(x.size())}, kNaN, nullptr, 0,
                                          core_strategy(strategy));
      value = py::float_(f.value);
    } else if (strategy == "most_frequent") {
      value = smallest_mode(work);  // value_counts leaves the missing cells out
    } else {
      throw py::type_error("Imputation strategy '" + strategy + "' is not supported for non-numeric data types.");
    }
  }
  values[label] = value;
  if (has_missing || std::find(seen.begin(), seen.end(), true) != seen.end()) {
    py::list names;
    std::string base = plain(label);
    if (has_missing) names.append(base + "_missing_" + plain(marker));
    for (std::size_t k = 0; k < seen.size(); ++k)
      if (seen[k]) names.append(base + "_special_" + plain(specials[k]));
    indicators[label] = names;
  }
}

py::object as_frame(py::handle X, py::handle columns) {
  if (py::isinstance(X, pd("DataFrame"))) return py::reinterpret_borrow<py::object>(X);
  if (py::isinstance(X, tk::lookup("numpy.ndarray"))) {
    if (columns.is_none()) return pd("DataFrame")(X);
    return step::frame(X, columns);
  }
  throw py::type_error("X must be a pandas DataFrame or a two-dimensional numpy array, got " +
                       py::str(py::type::of(X).attr("__name__")).cast<std::string>() + ".");
}

// The fit of an imputer on X; `ready` (when given) is the kernel's fit of X's
// first column, made beforehand.
py::object fit_imputer(py::handle self_, py::handle X_, const ReadyFit* ready = nullptr) {
  py::object self = py::reinterpret_borrow<py::object>(self_);
  py::object X = as_frame(X_, none());
  py::object strategy_obj = self.attr("strategy");
  // refused before any column: a misspelt strategy would otherwise fail
  // late, as a lookup error in transform
  step::check_method(strategy_obj, kStrategies, "imputation strategy");
  std::string strategy = strategy_obj.cast<std::string>();
  py::dict values, indicators;
  py::setattr(self, "imputation_values_", values);
  py::setattr(self, "indicator_columns_", indicators);
  py::list labels = X.attr("columns").attr("tolist")();
  for (std::size_t j = 0; j < labels.size(); ++j) {
    py::list specials = specials_of(self);
    fit_column(self, labels[j], X.attr("iloc")[py::make_tuple(step::all(), py::int_(j))], strategy, specials, values,
               indicators, j == 0 ? ready : nullptr);
  }
  py::setattr(self, "feature_names_", X.attr("columns"));
  return self;
}

py::object imputer_fit(tk::Call& call) { return fit_imputer(call.self(), call["X"]); }

void check_fitted(py::handle self) {
  tk::lookup("sklearn.utils.validation.check_is_fitted")(self, "imputation_values_");
}

// Which indicator columns a column's transform writes: the missing one
// first, then one per special value met at fit (-1: a name no special value gives).
struct Indicators {
  py::list names;
  bool missing = false;
  std::vector<int> special;  // per name after the missing one: its special value
};

Indicators indicators_of(py::handle self, py::handle label, py::handle marker, const py::list& specials) {
  Indicators out;
  py::dict fitted = self.attr("indicator_columns_");
  if (!py::bool_(self.attr("add_indicators")) || !fitted.contains(label)) return out;
  out.names = py::list(fitted[label]);
  std::string base = plain(label);
  out.missing = out.names.size() > 0 && plain(out.names[0]) == base + "_missing_" + plain(marker);
  for (std::size_t i = out.missing ? 1 : 0; i < out.names.size(); ++i) {
    std::string n = plain(out.names[i]);
    int found = -1;
    for (std::size_t k = 0; k < specials.size() && found < 0; ++k)
      if (n == base + "_special_" + plain(specials[k])) found = static_cast<int>(k);
    out.special.push_back(found);
  }
  return out;
}

bool numeric_fill(py::handle fill) { return fill.is_none() || !std::isnan(as_number(fill)) || is_na_scalar(fill); }

// The fill of one numeric column with its outputs allocated, to be run by
// the kernel apart from any Python object (so that many run at once).
struct FillJob {
  py::array_t<double> x, filled, miss;
  std::vector<py::array_t<double>> spec;  // per indicator after the missing one
  std::vector<double*> spec_at;           // per special value: its indicator, if any
  std::vector<double> specials;
  double marker = kNaN, value = kNaN;
  // the buffers, taken while the interpreter is held
  const double* from = nullptr;
  double *to = nullptr, *missing = nullptr;
  std::size_t n = 0;
  bool done = false;

  void run() {
    core::apply_fill({from, 1, n}, marker, specials.data(), specials.size(), value, to, missing, spec_at.data());
    done = true;
  }
};

FillJob fill_job(py::handle self, py::handle label, py::handle col) {
  py::object marker = self.attr("missing_values");
  py::list specials = specials_of(self);
  py::object fill = py::dict(self.attr("imputation_values_"))[label];
  Indicators ind = indicators_of(self, label, marker, specials);
  FillJob job;
  job.x = float_values(col);
  const auto n = static_cast<py::ssize_t>(job.x.size());
  job.filled = py::array_t<double>(n);
  job.miss = py::array_t<double>(ind.missing ? n : 0);
  for (auto v : specials) job.specials.push_back(as_number(v));
  job.spec_at.assign(job.specials.size(), nullptr);
  for (int k : ind.special) {
    job.spec.emplace_back(n);
    if (k >= 0) job.spec_at[static_cast<std::size_t>(k)] = job.spec.back().mutable_data();
  }
  job.marker = as_number(marker);
  job.value = fill.is_none() ? kNaN : as_number(fill);
  job.from = job.x.data();
  job.to = job.filled.mutable_data();
  job.missing = ind.missing ? job.miss.mutable_data() : nullptr;
  job.n = static_cast<std::size_t>(n);
  return job;
}

// The transform of X by an imputer; `ready` (when given) is the fill job of
// X's first column, already run.
py::object transform_imputer(py::handle self_, py::handle X_, FillJob* ready = nullptr) {
  py::object self = py::reinterpret_borrow<py::object>(self_);
  check_fitted(self);
  py::object X = as_frame(X_, self.attr("feature_names_"));
  py::object marker = self.attr("missing_values");
  py::list specials = specials_of(self);
  py::dict values = self.attr("imputation_values_");

  std::vector<std::pair<py::object, py::object>> new_columns;  // indicator name, values
  std::vector<std::pair<py::object, py::object>> replaced;     // filled column, values
  std::vector<py::object> numbers;                             // filled numeric columns, as floats
  // a table of exactly the fitted columns, all numeric, is built once from
  // the filled arrays; any other goes through pandas column by column
  py::list labels = step::names_of(self.attr("feature_names_"));
  const bool same_layout = py::list(X.attr("columns").attr("tolist")()).equal(labels) &&
                           py::len(py::set(labels)) == labels.size();
  bool direct = same_layout;
  for (std::size_t j = 0; j < labels.size(); ++j) {
    py::handle label = labels[j];
    py::object col = X[label];
    py::object fill = values[label];
    Indicators ind = indicators_of(self, label, marker, specials);
    const py::list& names = ind.names;
    const bool want_missing = ind.missing;
    const std::vector<int>& special_index = ind.special;
    if (numeric_dtype(col) && numeric_fill(fill)) {
      FillJob own;
      FillJob& job = j == 0 && ready ? *ready : own;
      if (!job.done) {
        job = fill_job(self, label, col);
        py::gil_scoped_release nogil;
        job.run();
      }
      const std::size_t n = static_cast<std::size_t>(job.x.size());
      // an integer or boolean column without a filled cell keeps its dtype
      bool changed = py::str(col.attr("dtype").attr("kind")).cast<std::string>() == "f" ||
                     step::np("any")(step::np("not_equal")(job.filled, job.x)).cast<bool>();
      if (changed) replaced.emplace_back(py::reinterpret_borrow<py::object>(label), py::array(job.filled));
      numbers.push_back(py::array(job.filled));
      std::size_t s = 0;
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (want_missing && i == 0) {
          new_columns.emplace_back(names[i], job.miss);
        } else {
          int k = special_index[s];
          py::object v = k >= 0 ? py::object(job.spec[s]) : py::object(np("zeros")(n));
          new_columns.emplace_back(names[i], v);
          ++s;
        }
      }
      continue;
    }
    direct = false;
    if (py::isinstance<py::str>(fill) && names.size() == (want_missing ? 1u : 0u)) {
      if (tk::TextCodes tc = plain_text_codes(col, marker, specials)) {
        py::object empty = np("less")(tc.codes, 0);
        if (want_missing) new_columns.emplace_back(names[0], empty.attr("astype")("int64"));
        py::object filled = py::reinterpret_borrow<py::object>(col);
        if (np("any")(empty).cast<bool>()) {
          // Arrow's own fill: pandas' fillna of a text column rebuilds it through a mask
          py::dict kw;
          kw["dtype"] = col.attr("dtype");
          filled = pd("array")(tk::lookup("pyarrow.compute.fill_null")(tk::arrow_text(col), fill), **kw);
          tk::remember_text_codes(filled, filled_codes(tc, fill));
        }
        replaced.emplace_back(py::reinterpret_borrow<py::object>(label), filled);
        continue;
      }
    }
    Masks m = pandas_masks(col, marker, specials);
    std::size_t s = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
      py::object flag;
      if (want_missing && i == 0) {
        flag = m.missing;
      } else {
        int k = special_index[s++];
        flag = k >= 0 ? m.special[k] : col.attr("__ne__")(col).attr("__and__")(false);
      }
      new_columns.emplace_back(names[i], flag.attr("astype")("int64").attr("to_numpy")());
    }
    py::object work = blank(col, m, is_na_scalar(marker));
    // pandas' string dtype takes no number: hold the mixed result as objects, as a text column of objects does
    if (py::isinstance(work.attr("dtype"), tk::lookup("pandas.StringDtype")) && !py::isinstance<py::str>(fill))
      work = work.attr("astype")("object");
    replaced.emplace_back(py::reinterpret_borrow<py::object>(label), work.attr("fillna")(fill));
  }
  if (direct) {
    py::dict columns, kw;
    for (std::size_t j = 0; j < labels.size(); ++j) columns[labels[j]] = numbers[j];
    for (auto& [name, v] : new_columns) columns[name] = v;
    kw["index"] = X.attr("index");
    kw["copy"] = false;
    return pd("DataFrame")(columns, **kw);
  }
  py::object out;
  if (same_layout) {
    // the fitted columns, filled, then the indicators: one frame, no copy of X
    py::dict columns, kw;
    for (auto label : labels) columns[label] = X[label].attr("array");
    for (auto& [label, v] : replaced) columns[label] = v;
    for (auto& [name, v] : new_columns) columns[name] = v;
    kw["index"] = X.attr("index");
    kw["copy"] = false;
    out = pd("DataFrame")(columns, **kw);
  } else {
    out = X.attr("copy")();
    for (auto& [label, v] : replaced) out[label] = v;
    // new indicator columns go after the existing ones; existing names are overwritten in place
    for (auto& [name, v] : new_columns) out[name] = v;
  }
  // a text column that cannot become numbers is known from its distinct values:
  // no conversion of every cell is tried only to fail
  bool all_convert = true;
  for (auto label : labels) {
    if (!all_convert) break;
    py::object col = out[label];
    if (!tk::is_text_dtype(col.attr("dtype"))) continue;
    // a filled column holds its fill: a text fill that is no number settles it
    py::object fill = values[label];
    if (py::isinstance<py::str>(fill)) {
      PyObject* f = PyFloat_FromString(fill.ptr());
      if (!f) {
        PyErr_Clear();
        all_convert = false;
        continue;
      }
      Py_DECREF(f);
    }
    all_convert = step::converts_to_float(col);
  }
  if (all_convert) {
    try {
      return out.attr("astype")("float64");
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    }
  }
  // a text column stays: the indicators keep the integers 0 and 1
  py::object int64 = np("dtype")("int64");
  for (auto& [name, v] : new_columns) {
    py::object a = np("asarray")(v);
    if (!py::object(a.attr("dtype")).equal(int64)) out[name] = a.attr("astype")("int64");
  }
  return out;
}

py::object imputer_transform(tk::Call& call) { return transform_imputer(call.self(), call["X"]); }

py::object imputer_names_out(tk::Call& call) {
  py::object self = call.self();
  check_fitted(self);
  py::object given = call["input_features"];
  py::list names = step::names_of(given.is_none() ? py::object(self.attr("feature_names_")) : given);
  py::list out = step::copy_list(names);
  if (py::bool_(self.attr("add_indicators"))) {
    py::dict indicators = self.attr("indicator_columns_");
    for (auto n : names)
      if (indicators.contains(n))
        for (auto i : indicators[n]) out.append(i);
  }
  py::dict kw;
  kw["dtype"] = "object";
  return np("asarray")(out, **kw);
}

}  // namespace

PYBIND11_MODULE(gap_fill, m) {
  m.doc() = "Imputation of missing and special values, with indicator columns.";
  step::bind_names(m, "CATEGORICAL");
  using tk::arg;
  using tk::Type;

  {
    tk::Class c(m, "IndicatorImputer",
                py::make_tuple(tk::lookup("sklearn.base.TransformerMixin"), tk::lookup("sklearn.base.BaseEstimator")));
    c.doc(
        "Fills the missing cells of a table column by column with one learnt value per\n"
        "column, and adds 0/1 indicator columns that show which cells were missing.\n\n"
        "A cell is missing when it is empty (NaN, None, NA), equals `missing_values`, or\n"
        "equals one of `special_values` (pandas' equality: 999 equals 999.0, a text never\n"
        "equals a number).\n\n"
        "Parameters\n----------\n"
        "strategy : str, default 'mean'\n    'mean', 'median', 'most_frequent' (ties: the smallest value) or 'constant'.\n"
        "fill_value : object, optional\n    The value of the 'constant' strategy.\n"
        "add_indicators : bool, default True\n    Whether transform adds the indicator columns.\n"
        "missing_values : object, default nan\n    The missing-value marker.\n"
        "special_values : list or tuple, optional\n    Further values that stand for an absent value.");
    c.def("__init__",
          {arg("strategy", "mean"), arg("fill_value", none()), arg("add_indicators", true),
           arg("missing_values", tk::lookup("numpy.nan")), arg("special_values", none())},
          [](tk::Call& call) -> py::object {
            py::object self = call.self();
            for (const char* f : {"strategy", "fill_value", "add_indicators", "missing_values"})
              py::setattr(self, f, call.raw[f]);
            py::object s = call.raw["special_values"];
            py::setattr(self, "special_values", s.is_none() ? py::object(py::list()) : s);
            return none();
          });
    c.def("fit", {arg("X"), arg("y", none())}, imputer_fit, "Learn each column's fill value and its indicators.");
    c.def("transform", {arg("X")}, imputer_transform,
          "A new table: the columns of X filled, then the indicator columns (when\n"
          "add_indicators); all float when every column converts.");
    c.def("get_feature_names_out", {arg("input_features", none())}, imputer_names_out,
          "The output column names: the input names, then their indicator names.");
    c.finish();
  }

  {
    tk::Class c(m, "DataImputation");
    step::define_init(c, "data_preprocess_imputing");
    c.def("transform", {arg("data")}, [](tk::Call& call) -> py::object {
      py::object self = call.self();
      step::require_run(self, "all_feature_names_in_");
      step::LayoutView view(call["data"], py::list(self.attr("all_feature_names_in_")));
      py::dict config = self.attr("config");
      // the fills of the numeric columns are made first, side by side; each
      // imputer then takes its own (as its transform would make it)
      py::object cls = py::module_::import("tarsic.data.preprocessing.gap_fill").attr("IndicatorImputer");
      const bool plain_output = py::object(tk::lookup("sklearn.get_config")()["transform_output"]).equal(py::str("default"));
      std::vector<py::object> frames;
      std::vector<FillJob> jobs(config.size());
      std::vector<std::size_t> queued;
      for (auto kv : config) {
        frames.push_back(view.column(kv.first));
        py::object imputer = kv.second["imputer"];
        // the imputer's own transform is left to shape its output where an output container is set
        if (!plain_output || !py::type::of(imputer).is(cls) || !py::hasattr(imputer, "imputation_values_") ||
            py::hasattr(imputer, "_sklearn_output_config"))
          continue;
        try {
          py::list labels = step::names_of(imputer.attr("feature_names_"));
          if (labels.size() != 1 || !py::object(labels[0]).equal(py::reinterpret_borrow<py::object>(kv.first))) continue;
          py::object col = frames.back()[kv.first];
          py::object fill = py::dict(imputer.attr("imputation_values_"))[kv.first];
          if (!numeric_dtype(col) || !numeric_fill(fill)) continue;
          jobs[frames.size() - 1] = fill_job(imputer, kv.first, col);
          queued.push_back(frames.size() - 1);
        } catch (py::error_already_set&) {
          // left to the imputer's own transform, which reports it
        }
      }
      if (!queued.empty()) {
        const std::size_t budget = core::thread_budget();
        py::gil_scoped_release nogil;
        core::parallel_for(queued.size(), budget, [&](std::size_t k) { jobs[queued[k]].run(); });
      }
      py::dict out;
      std::size_t i = 0;
      for (auto kv : config) {
        py::object imputer = kv.second["imputer"];
        py::object got = jobs[i].done ? transform_imputer(imputer, frames[i], &jobs[i])
                                      : py::object(imputer.attr("transform")(frames[i]));
        py::list names = kv.second["feature_names_out"];
        out[kv.first] = py::list(got.attr("columns").attr("tolist")()).equal(names) ? got : py::object(got[names]);
        ++i;
      }
      return out;
    }, "Impute every configured feature of a table in the step's input layout.\n\n"
       "Returns\n-------\ndict: feature name -> DataFrame of its output columns (the feature, then its\nindicators).");
    c.def("inverse_transform", {arg("data")}, [](tk::Call&) -> py::object { return py::dict(); },
          "Imputation does not invert: a new empty mapping.");
    c.def("run",
          {arg("features", none()), arg("dataset", "main").typed(Type::Str), arg("method", "mean").typed(Type::Str),
           arg("fill_value", none()), arg("missing_values", tk::lookup("numpy.nan")), arg("special_values", none()),
           arg("add_indicators", true)},
          [](tk::Call& call) -> py::object {
            py::object self = call.self();
            py::object ds = self.attr("dataset");
            py::dict inputs = call.inputs();
            py::object features =
                step::resolve(ds, call["features"], [&] { return step::default_selection(ds, step::Select::All); });
            if (step::any_selected(ds, features)) step::check_method(call["method"], kStrategies);
            step::reset(self, ds);
            step::Split data(ds, call["dataset"]);
            py::list types = ds.attr("all_feature_types");
            py::object categorical = step::constant("CATEGORICAL");
            std::string method = call.as<std::string>("method");
            py::object cls = py::module_::import("tarsic.data.preprocessing.gap_fill").attr("IndicatorImputer");
            auto strategy_of = [&](py::handle fidx) {
              if (py::reinterpret_borrow<py::object>(types[fidx]).equal(categorical) &&
                  (method == "mean" || method == "median"))
                return std::string("most_frequent");
              return method;
            };
            // the statistics of the float columns first, side by side; each
            // imputer's fit then takes its own
            py::dict ready_at;
            std::vector<ReadyFit> ready;
            std::vector<py::object> keep;
            py::object given = call.raw["special_values"];
            if (std::find(kStrategies.begin(), kStrategies.end(), method) != kStrategies.end() &&
                (given.is_none() || py::isinstance<py::list>(given) || py::isinstance<py::tuple>(given))) {
              std::vector<double> sp;
              if (!given.is_none())
                for (auto v : given) sp.push_back(as_number(v));
              py::list all = ds.attr("all_feature_names");
              for (std::size_t j = 0; j < all.size(); ++j) {
                if (!step::member(features, all[j])) continue;
                py::int_ fidx(j);
                py::object x = data.float_column(fidx);
                if (!x) continue;
                auto values = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(x);
                ReadyFit r;
                r.data = values.data();
                r.n = static_cast<std::size_t>(values.size());
                r.how = core_strategy(strategy_of(fidx));
                r.marker = as_number(call.raw["missing_values"]);
                r.specials = sp;
                ready_at[all[j]] = py::int_(ready.size());
                ready.push_back(std::move(r));
                keep.push_back(values);
              }
              if (!ready.empty()) {
                const std::size_t budget = core::thread_budget();
                py::gil_scoped_release nogil;
                core::parallel_for(ready.size(), budget, [&](std::size_t k) {
                  ReadyFit& r = ready[k];
                  r.fill = core::fit_fill({r.data, 1, r.n}, r.marker, r.specials.data(), r.specials.size(), r.how);
                });
              }
            }
            py::list unfilled;
            step::walk(self, ds, features, "imputer", [&](py::handle name, py::int_ fidx) {
              std::string strategy = strategy_of(fidx);
              py::dict kw;
              kw["strategy"] = strategy;
              for (const char* k : {"fill_value", "missing_values", "special_values", "add_indicators"})
                kw[k] = call.raw[k];
              py::object imputer = cls(**kw);
              py::list one;
              one.append(name);
              const ReadyFit* r = ready_at.contains(name) ? &ready[ready_at[name].cast<std::size_t>()] : nullptr;
              fit_imputer(imputer, data.frame(fidx, one, true), r);
              py::object fill = imputer.attr("imputation_values_")[name];
              if (strategy != "constant" && py::bool_(step::pd("isna")(fill)).cast<bool>()) unfilled.append(name);
              py::list names = step::names_of(imputer.attr("get_feature_names_out")());
              return std::make_pair(imputer, names);
            });
            // a column with no value to take a statistic of would stay missing
            // while the step reports success: refused before anything is recorded
            if (!unfilled.empty())
              tk::raise(PyExc_ValueError,
                        "impute_missing cannot fill " +
                            (py::len(unfilled) == 1 ? py::repr(unfilled[0]).cast<std::string>()
                                                    : py::repr(unfilled).cast<std::string>()) +
                            " with method '" + method + "': no value of the '" +
                            py::str(call["dataset"]).cast<std::string>() +
                            "' split is left to compute it from (every cell is missing or special). Use "
                            "method='constant' with a fill_value, or leave " +
                            (py::len(unfilled) == 1 ? "it" : "them") + " out.");
            py::object result = step::finish(self, ds, inputs);
            return result;
          },
          "Fit the imputation of the chosen features on one split.\n\n"
          "Parameters\n----------\n"
          "features : str or tuple of str, optional\n"
          "    The columns to impute; None selects every column (the target included; the\n"
          "    sample-weight, prediction and protected columns left out; name them to\n"
          "    include them). The indicators of a protected column stay out of the model\n"
          "    features (set_active_features takes them in).\n"
          "dataset : str, default 'main'\n    The split to fit on: 'main', 'train', 'test' or an extra dataset.\n"
          "method : str, default 'mean'\n"
          "    'mean', 'median', 'most_frequent' (ties: the smallest value) or 'constant'.\n"
          "    Categorical features take 'most_frequent' in place of 'mean' and 'median'.\n"
          "    A column with no value left in the split to compute the fill from (every cell\n"
          "    missing or special) is refused with a ValueError for every method but 'constant'.\n"
          "fill_value : int, float or str, optional\n    The value written by 'constant'.\n"
          "missing_values : int, float or str, default nan\n    The value that counts as missing.\n"
          "special_values : list or tuple, optional\n"
          "    Further values that stand for an absent value (sentinels such as 999).\n"
          "add_indicators : bool, default True\n"
          "    Add a 0/1 column per feature and kind of missing cell met in fitting\n"
          "    ('<feature>_missing_<marker>', '<feature>_special_<value>').\n\n"
          "Returns\n-------\n"
          "ValidationResult with key 'data_preprocess_imputing' and value the step's config:\n"
          "feature name -> {'fidx', 'imputer', 'feature_names_out'}.");
    c.finish();
  }
}
