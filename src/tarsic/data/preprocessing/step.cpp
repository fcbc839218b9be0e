/*
 * Supports preprocessing steps that fit one object per column, from choosing the columns to
 * applying the fitted objects to new tables. A run calls reset, walk and finish in that order:
 * reset creates the layout lists and the config on the step, walk fills them in input order, and
 * finish marks the step fitted and wraps the config in a result. Transforming reads those
 * attributes back through per_feature. Split reads the dataset by column position while fitting;
 * LayoutView reads the caller's table, matching data frames by name and plain arrays by position.
 */
#include "step.hpp"

#include <tarsic_tk/text_codes.hpp>

#include <algorithm>
#include <cstdint>

namespace tarsic::data::step {


// Picks the columns used when the caller names none. Names and types are parallel lists, so the
// same index describes one column in both. Columns with a special role are dropped whatever their
// type; the target is dropped only when leave_target is set.
py::list default_selection(py::handle ds, Select select, bool leave_target) {
  py::list names = ds.attr("all_feature_names");
  py::list types = ds.attr("all_feature_types");
  py::list roles;
  for (const char* r : {"sample_weight_name", "prediction_name", "prediction_proba_name"}) roles.append(ds.attr(r));
  if (leave_target) roles.append(ds.attr("target_feature_name"));
  for (auto p : py::list(py::getattr(ds, "protected_feature_names", py::list()))) roles.append(p);
  py::object wanted = select == Select::Numerical     ? constant("NUMERICAL")
                      : select == Select::Categorical ? constant("CATEGORICAL")
                                                      : py::none();
  py::list out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    py::object name = names[i];
    bool role = false;
    // A role that is not set is None and must not exclude anything.
    for (auto r : roles) role = role || (!r.is_none() && name.equal(r));
    if (role) continue;
    if (select != Select::All && !py::reinterpret_borrow<py::object>(types[i]).equal(wanted)) continue;
    out.append(name);
  }
  return out;
}

// The fallback runs only for None. A single string is wrapped in a list because a membership test
// on a bare string looks for substrings: "age" would also select a column called "a".
py::object resolve(py::object features, const std::function<py::list()>& fallback) {
  if (features.is_none()) return fallback();
  if (py::isinstance<py::str>(features)) {
    py::list one;
    one.append(features);
    return one;
  }
  return features;
}

py::object resolve(py::handle ds, py::object features, const std::function<py::list()>& fallback) {
  py::object out = resolve(std::move(features), fallback);
  if (py::isinstance<py::list>(out) || py::isinstance<py::tuple>(out)) {
    py::object names = ds.attr("all_feature_names");
    // Each name is looked up among the dataset's columns before any fitting starts; the position
    // itself is not used. Containers other than lists and tuples skip this lookup.
    for (auto name : out) tk::feature_position(names, name, "features");
  }
  return out;
}

bool member(py::handle features, py::handle name) {
  // A negative answer means the test itself raised, for example because features is no container;
  // that Python error is passed on.
  int r = PySequence_Contains(features.ptr(), name.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool any_selected(py::handle ds, py::handle features) {
  for (auto name : py::list(ds.attr("all_feature_names")))
    if (member(features, name)) return true;
  return false;
}

namespace {

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Three names read as 'a', 'b' or 'c', and two as 'a' or 'b'.
    if (i) out += i + 1 == names.size() ? " or " : ", ";
    out += "'" + names[i] + "'";
  }
  return out;
}

}  // namespace

// Returns quietly on an exact, case-sensitive match. A value that is not a string goes straight to
// the error, where its repr shows what was given.
void check_method(py::handle method, const std::vector<std::string>& accepted, const char* what) {
  if (py::isinstance<py::str>(method)) {
    std::string m = method.cast<std::string>();
    for (const auto& a : accepted)
      if (m == a) return;
  }
  tk::raise(PyExc_ValueError, std::string("Unknown ") + what + " " + py::repr(method).cast<std::string>() +
                                  ": use " + quoted_list(accepted) + ".");
}

py::list copy_list(py::handle sequence) {
  // Makes a new list even when the input is one already, whereas constructing a py::list from a
  // list would share it. The new reference is owned here, hence the steal.
  PyObject* list = PySequence_List(sequence.ptr());
  if (!list) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(list);
}

// Assigns new objects instead of clearing the old ones, so a config handed out by an earlier run
// is not altered by the next. The input layout is a copy and does not follow later changes to the
// dataset's own list.
void reset(py::handle self, py::handle ds) {
  py::setattr(self, "config", py::dict());
  py::setattr(self, "all_feature_names_out_", py::list());
  py::setattr(self, "all_feature_names_in_", copy_list(ds.attr("all_feature_names")));
}

// Visits the columns in input order, not in the order of features, so repeated names there change
// nothing. Unchosen columns keep their place in the output layout. With inputs a, b, c and only b
// chosen, producing b1 and b2, the layout becomes a, b1, b2, c and the config holds b alone.
void walk(py::handle self, py::handle ds, py::handle features, const char* object_key, const FitOne& fit) {
  // These handles refer to the lists and the dict that reset put on the step, so appending to them
  // updates the step directly.
  py::list in = self.attr("all_feature_names_in_");
  py::list out = self.attr("all_feature_names_out_");
  py::dict config = self.attr("config");
  py::list names = ds.attr("all_feature_names");
  for (auto name : in) {
    if (!member(features, name)) {
      out.append(name);
      continue;
    }
    py::int_ fidx(names.attr("index")(name));
    auto [object, names_out] = fit(name, fidx);
    for (auto n : names_out) out.append(n);
    py::dict entry;
    entry["fidx"] = fidx;
    entry[object_key] = object;
    entry["feature_names_out"] = names_out;
    config[name] = entry;
  }
}

bool converts_to_float(py::handle col) {
  // the first value settles a column whose first value is no number
  if (py::len(col) > 0) {
    py::object head = col.attr("iloc")[py::slice(0, 1, 1)];
    // A missing first value tells nothing about the others, so the full test below decides.
    if (!head.attr("isna")().attr("any")().cast<bool>()) {
      try {
        head.attr("astype")("float64");
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        return false;
      }
    }
  }
  // Only distinct values are converted, so repeated text is parsed once. The column's dtype is
  // kept so that conversion follows the same rules as on the column.
  py::object values;
  try {
    py::dict kw;
    kw["dtype"] = col.attr("dtype");
    values = pd("Series")(col.attr("unique")(), **kw);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    values = py::reinterpret_borrow<py::object>(col);  // unhashable cells: try them all
  }
  try {
    values.attr("astype")("float64");
    return true;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    return false;
  }
}

// Reads the dataset's table directly when it matches what the dataset reports: the main split, the
// same row count, and the same columns in the same order. The order matters because columns are
// later taken by position. In other cases get_data supplies the values. Exactly one of table_ and
// data_ is set, and the readers below branch on table_.
Split::Split(py::handle ds, py::handle dataset) {
  py::object table = py::getattr(ds, "data", py::none());
  if (dataset.equal(py::str("main")) && py::isinstance(table, pd("DataFrame")) &&
      py::isinstance<py::tuple>(py::getattr(ds, "shape", py::none())) &&
      ds.attr("shape")[py::int_(0)].cast<std::size_t>() == py::len(table) &&
      py::list(table.attr("columns").attr("tolist")()).equal(ds.attr("all_feature_names"))) {
    table_ = table;
    return;
  }
  py::dict kw;
  kw["dataset"] = dataset;
  data_ = ds.attr("get_data")(**kw);
}

// Returns a two-dimensional array with one column from either source. With try_float, a column
// that cannot be converted comes back unchanged instead of raising.
py::object Split::column(py::int_ fidx, bool try_float) const {
  py::object col;
  if (table_) {
    col = table_.attr("iloc")[py::make_tuple(all(), fidx)].attr("to_numpy")().attr("reshape")(-1, 1);
  } else {
    py::list one;
    one.append(fidx);
    col = data_[py::make_tuple(all(), one)];
  }
  if (!try_float) return col;
  try {
    return col.attr("astype")("float64");
  } catch (py::error_already_set&) {
    return col;
  }
}

// Float columns, and text columns that do not read as numbers, are wrapped with their own array
// and dtype and without asking for a copy, so the frame may share memory with the table. Others go
// through a plain array, which lets try_float apply and pandas infer the type. Rows are numbered
// from 0 on both paths.
py::object Split::frame(py::int_ fidx, const py::list& names, bool try_float) const {
  if (table_) {
    py::object col = table_.attr("iloc")[py::make_tuple(all(), fidx)];
    py::object dtype = col.attr("dtype");
    const bool floats = dtype.equal(np("dtype")("float64"));
    // pandas' own text dtype (missing cells NaN), the one inference gives
    if (floats || (py::str(dtype).cast<std::string>() == "str" && !converts_to_float(col))) {
      py::dict columns, kw;
      columns[names[0]] = col.attr("array");
      kw["copy"] = false;
      return pd("DataFrame")(columns, **kw);
    }
  }
  return step::frame(column(fidx, try_float), names);
}

py::object Split::float_column(py::handle fidx) const {
  // The empty handle is a null pointer, not Python's None, and means that no direct float column
  // is available; callers must test for it before use.
  if (!table_) return py::object();
  py::object col = table_.attr("iloc")[py::make_tuple(all(), fidx)];
  if (!py::object(col.attr("dtype")).equal(np("dtype")("float64"))) return py::object();
  return col.attr("to_numpy")();
}

py::object Split::columns(const py::list& positions) const {
  if (table_) {
    // float columns are stacked whole, one after the other (the matrix in
    // column order): no interleaving of the table's rows
    py::list stacked;
    py::object float64 = np("dtype")("float64");
    for (auto p : positions) {
      py::object col = table_.attr("iloc")[py::make_tuple(all(), p)];
      if (!py::object(col.attr("dtype")).equal(float64)) {
        // One column of another type abandons the stacking, and the general conversion below finds
        // a common type for all of them.
        stacked = py::list();
        break;
      }
      stacked.append(col.attr("to_numpy")());
    }
    // Stacking gives one row per column, so the transpose restores rows by columns. An empty
    // selection skips this because numpy refuses to stack nothing.
    if (!stacked.empty()) return np("stack")(stacked).attr("T");
    return table_.attr("iloc")[py::make_tuple(all(), positions)].attr("to_numpy")();
  }
  return data_[py::make_tuple(all(), positions)];
}

py::object frame(py::handle values, py::handle columns, py::handle index) {
  py::dict kw;
  kw["columns"] = columns;
  // A null handle leaves the row labels to pandas; it is not the same as passing None.
  if (index) kw["index"] = index;
  return pd("DataFrame")(values, **kw);
}

py::list names_of(py::handle sequence) { return copy_list(sequence); }

py::object result_frame(py::handle values, py::handle columns) {
  // Only an array owning its memory is wrapped with copying turned off. A view may share its
  // buffer with other data, so it is left to pandas' default handling, as are values that are not
  // arrays.
  if (!py::isinstance<py::array>(values) || !py::reinterpret_borrow<py::array>(values).owndata())
    return frame(values, columns);
  py::dict kw;
  kw["columns"] = columns;
  kw["copy"] = false;
  return pd("DataFrame")(values, **kw);
}

py::object column_frame(py::handle values, py::handle names) {
  py::dict columns, kw;
  // Only the first name is used. Passing the values in a dict keeps their own dtype.
  columns[py::reinterpret_borrow<py::list>(names)[0]] = values;
  kw["copy"] = false;
  return pd("DataFrame")(columns, **kw);
}

// A data frame is accepted with any columns, since they are matched by name later. Anything else
// is turned into an array and can only be matched by position, so its width must equal the layout:
// for three names, shape (5, 3) passes while (5, 2) and (5,) raise.
LayoutView::LayoutView(py::handle data, py::list layout) : layout_(std::move(layout)) {
  if (py::isinstance(data, pd("DataFrame"))) {
    table_ = py::reinterpret_borrow<py::object>(data);
    is_frame_ = true;
    columns_ = py::set(table_.attr("columns"));
    return;
  }
  table_ = np("asarray")(data);
  if (table_.attr("ndim").cast<int>() != 2 || table_.attr("shape")[py::int_(1)].cast<std::size_t>() != layout_.size())
    throw py::value_error("The table must have one column per name of the step's layout (" +
                          std::to_string(layout_.size()) + " columns); got an array of shape " +
                          py::str(table_.attr("shape")).cast<std::string>() + ".");
}

py::object LayoutView::columns(const py::list& wanted) const {
  if (is_frame_) {
    bool all_there = true;
    for (auto w : wanted) all_there = all_there && columns_.contains(w);
    if (all_there) return table_[wanted];
    py::dict kw;
    kw["columns"] = wanted;
    // Columns absent from the frame are added full of missing values instead of raising a
    // KeyError.
    return table_.attr("reindex")(**kw);
  }
  py::list pos;
  // The position in the layout is the position in the array. A name outside the layout raises a
  // ValueError.
  for (auto w : wanted) pos.append(layout_.attr("index")(w));
  return frame(table_[py::make_tuple(all(), pos)], wanted);
}
py::object LayoutView::column(py::handle name) const {
  // A repeated column label selects a frame of two dimensions rather than one column, so that case
  // takes the general path.
  if (is_frame_ && columns_.contains(name) && table_[name].attr("ndim").cast<int>() == 1) {
    // one column: taken as its array, without a selection of the table by a list
    py::dict columns, kw;
    columns[name] = table_[name].attr("array");
    kw["index"] = table_.attr("index");
    kw["copy"] = false;
    return pd("DataFrame")(columns, **kw);
  }
  py::list one;
  one.append(name);
  return columns(one);
}
py::object LayoutView::values(py::handle name) const {
  if (is_frame_ && columns_.contains(name)) {
    py::object col = table_[name];
    if (col.attr("ndim").cast<int>() == 1) return col.attr("to_numpy")();
  }
  // An absent column arrives here as missing values; flattening keeps the result one-dimensional
  // as in the direct case.
  return column(name).attr("to_numpy")().attr("ravel")();
}
std::size_t LayoutView::rows() const { return py::len(table_); }

namespace {

py::object result(py::handle self, py::handle ds, py::dict inputs) {
  py::dict kw;
  kw["key"] = self.attr("key");
  kw["data"] = ds.attr("name");
  kw["inputs"] = inputs;
  kw["value"] = self.attr("config");
  return tk::lookup("tarsic.utils.results.ValidationResult")(**kw);
}

}  // namespace

py::object finish(py::handle self, py::handle ds, py::dict inputs) {
  // Set after walk has returned, so a fit that raises does not reach it.
  py::setattr(self, "fitted_", py::bool_(true));
  return result(self, ds, inputs);
}

void bind_names(py::module_ m, const char* type_constant) {
  m.attr(type_constant) = constant(type_constant);
  m.attr("ValidationResult") = tk::lookup("tarsic.utils.results.ValidationResult");
}

// The layout attributes are deliberately not created by the constructor: require_run takes their
// absence to mean that no run took place. With config_none the config can be read as None before
// the first run; otherwise it does not exist until reset.
void define_init(tk::Class& c, const char* key, bool config_none) {
  std::string k = key;
  c.def("__init__", {tk::arg("dataset")}, [k, config_none](tk::Call& call) -> py::object {
    py::object self = call.self();
    py::setattr(self, "dataset", call["dataset"]);
    py::setattr(self, "key", py::str(k));
    if (config_none) py::setattr(self, "config", py::none());
    py::setattr(self, "fitted_", py::bool_(false));
    return py::none();
  });
}

void require_run(py::handle self, const char* layout_attr) {
  if (py::hasattr(self, layout_attr)) return;
  // The output layout is what the inverse reads, so the attribute asked for tells which method the
  // message should name.
  const std::string method = std::string(layout_attr) == "all_feature_names_out_" ? "inverse_transform" : "transform";
  tk::raise(tk::lookup("sklearn.exceptions.NotFittedError"),
            "This " + py::str(py::type::of(self).attr("__name__")).cast<std::string>() +
                " step is not fitted yet: call its run() on the dataset before " + method + "().");
}

// Applies the fitted object of each config entry to the same view of the table. The result has one
// item per fitted column, in the order walk recorded them; columns left out of the run do not
// appear.
py::dict per_feature(py::handle self, py::handle data, const char* layout_attr, const Apply& apply) {
  require_run(self, layout_attr);
  LayoutView view(data, py::list(self.attr(layout_attr)));
  py::dict out;
  for (auto kv : py::dict(self.attr("config"))) out[kv.first] = apply(kv.first, kv.second, view);
  return out;
}

namespace {

// The rows of a one-column frame holding each distinct value once, in order
// of first appearance, and the position of each row's value among them;
// an empty handle when the values are unhashable.
struct Distinct {
  py::object rows;
  // For the values b, a, b the rows hold b, a and the codes are 0, 1, 0.
  py::array_t<std::int64_t> codes;
};

// The distinct values of a text column held as codes, the missing value
// last when some cell is missing, as a one-column frame named like X's
// column in its dtype; `missing` tells whether that last row is there.
py::object rows_of_codes(py::handle X, py::handle col, const tk::TextCodes& tc, bool& missing) {
  // A negative code marks a missing cell. The unique values do not include it, so a row for it is
  // appended when needed.
  missing = np("any")(np("less")(tc.codes, 0)).cast<bool>();
  py::object values = tc.uniques;
  if (missing) {
    py::list nan;
    nan.append(py::none());
    py::dict kw;
    kw["dtype"] = col.attr("dtype");
    values = values.attr("append")(pd("Index")(nan, **kw));
  }
  py::dict columns, kw;
  kw["dtype"] = col.attr("dtype");
  columns[X.attr("columns")[py::int_(0)]] = pd("array")(values, **kw);
  return pd("DataFrame")(columns);
}

Distinct distinct_rows(py::handle X) {
  py::object col = X.attr("iloc")[py::make_tuple(all(), 0)];
  if (tk::TextCodes tc = tk::text_codes(col)) {
    // the column's own codes: no pass over its text; a missing cell takes the last row
    bool missing = false;
    py::object rows = rows_of_codes(X, col, tc, missing);
    const std::size_t n = static_cast<std::size_t>(tc.codes.size());
    // With three unique texts at positions 0 to 2, the appended missing row is at position 3, and
    // negative codes are redirected there.
    const auto last = static_cast<std::int64_t>(py::len(tc.uniques));
    py::array_t<std::int64_t> codes(static_cast<py::ssize_t>(n));
    const std::int32_t* c = tc.codes.data();
    std::int64_t* out = codes.mutable_data();
    for (std::size_t i = 0; i < n; ++i) out[i] = c[i] < 0 ? last : c[i];
    return {rows, codes};
  }
  py::object fu;
  try {
    py::dict kw;
    kw["use_na_sentinel"] = false;  // a missing value is a value of its own
    fu = pd("factorize")(col, **kw);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    // Empty rows tell the caller that the cells cannot be hashed and the whole column has to be
    // transformed.
    return {};
  }
  // Forces contiguous 64-bit integers, which the raw pointer loop below relies on.
  auto codes = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(fu[py::int_(0)]);
  const std::size_t k = py::len(fu[py::int_(1)]), n = static_cast<std::size_t>(codes.size());
  py::array_t<std::int64_t> first(static_cast<py::ssize_t>(k));
  std::int64_t* f = first.mutable_data();
  // Marks each value as not yet seen, so that the loop keeps only its first row. Codes 0, 1, 0, 2
  // give first rows 0, 1, 3.
  std::fill(f, f + k, -1);
  const std::int64_t* c = codes.data();
  for (std::size_t i = 0; i < n; ++i)
    if (f[c[i]] < 0) f[c[i]] = static_cast<std::int64_t>(i);
  // Taking the rows from X itself keeps its column name and dtype.
  return {X.attr("iloc")[first], codes};
}

}  // namespace

// Gives the same kind of one-column frame as distinct_rows but without codes, for callers that
// need the values and not their places. Unhashable cells return X itself, with repeats.
py::object distinct_values(py::handle X) {
  py::object col = X.attr("iloc")[py::make_tuple(all(), 0)];
  if (tk::TextCodes tc = tk::text_codes(col)) {
    bool missing = false;
    return rows_of_codes(X, col, tc, missing);
  }
  py::object uniques;
  try {
    uniques = col.attr("unique")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    return py::reinterpret_borrow<py::object>(X);
  }
  py::dict kw, columns, fkw;
  kw["dtype"] = col.attr("dtype");
  columns[X.attr("columns")[py::int_(0)]] = pd("Series")(uniques, **kw);
  return pd("DataFrame")(columns);
}

// Adds transform and inverse_transform to a step class. The object_key must equal the one the step
// gives to walk. Setting by_value is only correct when a row's output depends on that row's value
// alone, because each distinct value is then transformed once and reused.
void define_transformer_maps(tk::Class& c, const char* object_key, const char* transform_doc,
                             const char* inverse_doc, bool by_value) {
  std::string key = object_key;
  // Sparse results are expanded, as the frames are built from dense values; others pass through
  // unchanged.
  auto dense = [](py::object m) { return py::hasattr(m, "toarray") ? m.attr("toarray")() : m; };
  c.def("transform", {tk::arg("data")}, [key, dense, by_value](tk::Call& call) -> py::object {
    return per_feature(call.self(), call["data"], "all_feature_names_in_",
                       [&](py::handle name, py::handle entry, const LayoutView& view) -> py::object {
                         py::object X = view.column(name), transformer = entry[key.c_str()];
                         Distinct d = by_value ? distinct_rows(X) : Distinct{};
                         if (d.rows) {
                           py::object values = np("asarray")(dense(transformer.attr("transform")(d.rows)));
                           // Spreads the transformed distinct rows back over the table: with codes
                           // 0, 1, 0 the first output row is used for rows 0 and 2.
                           return result_frame(values.attr("take")(d.codes, py::arg("axis") = 0), entry["feature_names_out"]);
                         }
                         return result_frame(dense(transformer.attr("transform")(X)), entry["feature_names_out"]);
                       });
  }, transform_doc);
  c.def("inverse_transform", {tk::arg("transformed_data")}, [key](tk::Call& call) -> py::object {
    return per_feature(call.self(), call["transformed_data"], "all_feature_names_out_",
                       [&](py::handle name, py::handle entry, const LayoutView& view) -> py::object {
                         py::list names = entry["feature_names_out"];
                         // All output columns of the feature are passed together in the order
                         // recorded at the fit, and the restored column takes the original name.
                         py::object out = entry[key.c_str()].attr("inverse_transform")(view.columns(names));
                         py::list one;
                         one.append(name);
                         return result_frame(out, one);
                       });
  }, inverse_doc);
}

}  // namespace tarsic::data::step
