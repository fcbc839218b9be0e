// The protocol the four preprocessing steps share: the default selection,
// the resolution of `features`, the method check, the reset, the walk over
// the input layout that fills `config`, the views of a table in the step's
// layouts and the result. Each step module supplies only what it fits.
#pragma once

#include <tarsic_tk/toolkit.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tarsic::data::step {

namespace py = pybind11;
namespace tk = tarsic::tk;

inline py::object np(const char* name) { return tk::import("numpy").attr(name); }
inline py::object pd(const char* name) { return tk::import("pandas").attr(name); }
inline py::object constant(const char* name) { return tk::import("tarsic.utils.constants").attr(name); }
inline py::slice all() { return py::slice(py::none(), py::none(), py::none()); }

// Which columns `features=None` means.
enum class Select { All, Numerical, Categorical };

// The default selection: every column, or those of one type, in column
// order. Sample-weight and prediction columns are left out (scaling or
// binning them corrupts the weights and the scored models' data), and so
// are the protected columns (the fairness groups are written in their
// values); the target stays unless `leave_target`.
TARSIC_TK_API py::list default_selection(py::handle ds, Select select, bool leave_target = false);

// None gives the default selection, one name a one-element list; anything
// else is kept for membership tests.
TARSIC_TK_API py::object resolve(py::object features, const std::function<py::list()>& fallback);

// The same, with every named feature checked against the dataset: a
// misspelt name would otherwise be quietly left alone.
TARSIC_TK_API py::object resolve(py::handle ds, py::object features, const std::function<py::list()>& fallback);

// `name in features`, with the interpreter's TypeError for a value that
// allows no membership test.
TARSIC_TK_API bool member(py::handle features, py::handle name);

TARSIC_TK_API bool any_selected(py::handle ds, py::handle features);

TARSIC_TK_API std::string quoted_list(const std::vector<std::string>& names);

// ValueError naming the refused text and the accepted ones.
TARSIC_TK_API void check_method(py::handle method, const std::vector<std::string>& accepted, const char* what = "method");

// A new list with the items of `sequence` (py::list of a list would share it).
TARSIC_TK_API py::list copy_list(py::handle sequence);

TARSIC_TK_API void reset(py::handle self, py::handle ds);

// What a step fits for one column: its object and its output names.
using FitOne = std::function<std::pair<py::object, py::list>(py::handle name, py::int_ fidx)>;

// The walk over `all_feature_names_in_`: unselected names pass to the
// output layout, selected ones get their entry in `config`.
TARSIC_TK_API void walk(py::handle self, py::handle ds, py::handle features, const char* object_key, const FitOne& fit);

TARSIC_TK_API py::object frame(py::handle values, py::handle columns, py::handle index = py::handle());

// Whether every value of a column converts to float64, decided on its
// distinct values (a cell converts or not by its value alone).
TARSIC_TK_API bool converts_to_float(py::handle col);

// The split a run fits on, read once. The whole main split of a dataset
// whose rows are all active is its working table itself, so its columns are
// taken from there (the values get_data would give, without boxing every
// cell of every column into one object array); any other split comes from
// the dataset's get_data.
class Split {
 public:
  Split(py::handle ds, py::handle dataset) {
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

  // Column `fidx` as a one-column 2-D array, converted to float when asked
  // and every value converts (any failure keeps it as it is).
  py::object column(py::int_ fidx, bool try_float) const {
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

  // Column `fidx` as a one-column frame named `names`, rows numbered from 0:
  // the values `column` gives. A float column, and a text column that does
  // not convert to numbers, are handed over as pandas holds them: no copy,
  // no round trip of text through one Python object per cell.
  py::object frame(py::int_ fidx, const py::list& names, bool try_float) const {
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

  // The columns at `positions` as one 2-D array (float when all are numeric).
  py::object columns(const py::list& positions) const {
    if (table_) {
      // float columns are stacked whole, one after the other (the matrix in
      // column order): no interleaving of the table's rows
      py::list stacked;
      py::object float64 = np("dtype")("float64");
      for (auto p : positions) {
        py::object col = table_.attr("iloc")[py::make_tuple(all(), p)];
        if (!py::object(col.attr("dtype")).equal(float64)) {
          stacked = py::list();
          break;
        }
        stacked.append(col.attr("to_numpy")());
      }
      if (!stacked.empty()) return np("stack")(stacked).attr("T");
      return table_.attr("iloc")[py::make_tuple(all(), positions)].attr("to_numpy")();
    }
    return data_[py::make_tuple(all(), positions)];
  }

 private:
  py::object table_, data_;
};

TARSIC_TK_API py::object frame(py::handle values, py::handle columns, py::handle index);

inline py::list names_of(py::handle sequence) { return copy_list(sequence); }

// The columns `wanted` of a table seen in a layout: a DataFrame by name (a
// missing column reads as NaN), an array by position in `layout`.
class LayoutView {
 public:
  LayoutView(py::handle data, py::list layout) : layout_(std::move(layout)) {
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

  // The columns as one DataFrame, the table's row labels kept (0..n-1 for an array).
  py::object columns(const py::list& wanted) const {
    if (is_frame_) {
      bool all_there = true;
      for (auto w : wanted) all_there = all_there && columns_.contains(w);
      if (all_there) return table_[wanted];
      py::dict kw;
      kw["columns"] = wanted;
      return table_.attr("reindex")(**kw);
    }
    py::list pos;
    for (auto w : wanted) pos.append(layout_.attr("index")(w));
    return frame(table_[py::make_tuple(all(), pos)], wanted);
  }
  py::object column(py::handle name) const {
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
  std::size_t rows() const { return py::len(table_); }

 private:
  py::object table_;
  py::list layout_;
  py::set columns_;
  bool is_frame_ = false;
};

TARSIC_TK_API py::object result(py::handle self, py::handle ds, py::dict inputs);

// A completed run: fitted, and its result over `config`.
TARSIC_TK_API py::object finish(py::handle self, py::handle ds, py::dict inputs);

// The names every step module binds: its type constant and the result class.
TARSIC_TK_API void bind_names(py::module_ m, const char* type_constant);

// The constructor every step shares.
TARSIC_TK_API void define_init(tk::Class& c, const char* key, bool config_none = false);

// transform / inverse_transform over `config`: for each entry, `apply` maps
// the entry and the view of its columns to its frame.
using Apply = std::function<py::object(py::handle name, py::handle entry, const LayoutView& view)>;

TARSIC_TK_API py::dict per_feature(py::handle self, py::handle data, const char* layout_attr, const Apply& apply);

// The rows of a one-column frame holding each distinct value once, in order
// of first appearance, and the position of each row's value among them;
// an empty handle when the values are unhashable.
struct Distinct {
  py::object rows;
  py::array_t<std::int64_t> codes;
};

TARSIC_TK_API Distinct distinct_rows(py::handle X);

// A one-column frame of the distinct values of X's column, in its dtype (X
// itself when the values are unhashable).
TARSIC_TK_API py::object distinct_values(py::handle X);

// transform and inverse_transform of a step whose per-feature objects are
// scikit-learn transformers under `object_key` (sparse output made dense).
// With `by_value`, the transformers map each value on its own (encoders):
// they transform the distinct values once and every row takes its value's.
TARSIC_TK_API void define_transformer_maps(tk::Class& c, const char* object_key, const char* transform_doc,
                                           const char* inverse_doc, bool by_value = false);

}  // namespace tarsic::data::step
