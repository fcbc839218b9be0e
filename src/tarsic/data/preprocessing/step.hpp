// The protocol the four preprocessing steps share: the default selection,
// the resolution of `features`, the method check, the reset, the walk over
// the input layout that fills `config`, the views of a table in the step's
// layouts and the result. Each step module supplies only what it fits; the
// code is compiled once, into the data library (step.cpp).
#pragma once

#include <tarsic_tk/toolkit.hpp>

#include <cstddef>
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

// ValueError naming the refused text and the accepted ones.
TARSIC_TK_API void check_method(py::handle method, const std::vector<std::string>& accepted,
                                const char* what = "method");

// A new list with the items of `sequence` (py::list of a list would share it).
TARSIC_TK_API py::list copy_list(py::handle sequence);

TARSIC_TK_API void reset(py::handle self, py::handle ds);

// What a step fits for one column: its object and its output names.
using FitOne = std::function<std::pair<py::object, py::list>(py::handle name, py::int_ fidx)>;

// The walk over `all_feature_names_in_`: unselected names pass to the
// output layout, selected ones get their entry in `config`.
TARSIC_TK_API void walk(py::handle self, py::handle ds, py::handle features, const char* object_key, const FitOne& fit);

// A DataFrame of `values` with these columns (and row labels, where given).
TARSIC_TK_API py::object frame(py::handle values, py::handle columns, py::handle index = py::handle());

// Whether every value of a column converts to float64, decided on its
// distinct values (a cell converts or not by its value alone).
TARSIC_TK_API bool converts_to_float(py::handle col);

// The split a run fits on, read once. The whole main split of a dataset
// whose rows are all active is its working table itself, so its columns are
// taken from there (the values get_data would give, without boxing every
// cell of every column into one object array); any other split comes from
// the dataset's get_data.
class TARSIC_TK_API Split {
 public:
  Split(py::handle ds, py::handle dataset);

  // Column `fidx` as a one-column 2-D array, converted to float when asked
  // and every value converts (any failure keeps it as it is).
  py::object column(py::int_ fidx, bool try_float) const;

  // Column `fidx` as a one-column frame named `names`, rows numbered from 0:
  // the values `column` gives. A float column, and a text column that does
  // not convert to numbers, are handed over as pandas holds them: no copy,
  // no round trip of text through one Python object per cell.
  py::object frame(py::int_ fidx, const py::list& names, bool try_float) const;

  // Column `fidx` as the 1-D float64 array pandas holds (no copy), or an
  // empty handle when the split is not the table itself or the column holds
  // anything but float64.
  py::object float_column(py::handle fidx) const;

  // The columns at `positions` as one 2-D array (float when all are numeric).
  py::object columns(const py::list& positions) const;

 private:
  py::object table_, data_;
};

TARSIC_TK_API py::list names_of(py::handle sequence);

// A frame of a step's own result: an array that owns its memory is taken as
// it is (pandas would copy it, as it must for an array someone else holds).
TARSIC_TK_API py::object result_frame(py::handle values, py::handle columns);

// A one-column frame of a 1-D array named names[0], rows numbered from 0,
// holding the array itself (no copy into a block of the frame's own).
TARSIC_TK_API py::object column_frame(py::handle values, py::handle names);

// The columns `wanted` of a table seen in a layout: a DataFrame by name (a
// missing column reads as NaN), an array by position in `layout`.
class TARSIC_TK_API LayoutView {
 public:
  LayoutView(py::handle data, py::list layout);

  // The columns as one DataFrame, the table's row labels kept (0..n-1 for an array).
  py::object columns(const py::list& wanted) const;
  py::object column(py::handle name) const;
  // The values of one column as a 1-D array: those pandas holds for a
  // column of a frame (no copy for numbers), else those `column` gives.
  py::object values(py::handle name) const;
  std::size_t rows() const;

 private:
  py::object table_;
  py::list layout_;
  py::set columns_;
  bool is_frame_ = false;
};

// A completed run: fitted, and its result over `config`.
TARSIC_TK_API py::object finish(py::handle self, py::handle ds, py::dict inputs);

// The names every step module binds: its type constant and the result class.
TARSIC_TK_API void bind_names(py::module_ m, const char* type_constant);

// The constructor every step shares.
TARSIC_TK_API void define_init(tk::Class& c, const char* key, bool config_none = false);

// transform / inverse_transform over `config`: for each entry, `apply` maps
// the entry and the view of its columns to its frame.
using Apply = std::function<py::object(py::handle name, py::handle entry, const LayoutView& view)>;

// A step's layouts come from its run: before one there is nothing to apply.
TARSIC_TK_API void require_run(py::handle self, const char* layout_attr);

TARSIC_TK_API py::dict per_feature(py::handle self, py::handle data, const char* layout_attr, const Apply& apply);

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
