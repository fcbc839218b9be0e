// The dataset every analysis reads: the raw and working tables, the schema
// (types, roles, splits), extra datasets and protected columns. Its reach
// into the tracking store and the registry of datasets are units of their
// own (base_parts/store.cpp, base_parts/registry.cpp) in this module.
#include <tarsic_tk/kept.hpp>
#include <tarsic_tk/text_codes.hpp>
#include <tarsic_tk/toolkit.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/parallel.hpp"
#include "core/table.hpp"
#include "tarsic/data/base_parts/dataset.hpp"
#include "tarsic/data/columns.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace core = tarsic::core;

namespace {

using tk::arg;
using tk::Type;
using namespace tarsic::data::base_parts;

// Brings whatever a caller gives as row positions to one contiguous int64 array. Booleans are
// refused, so a True/False mask raises TypeError and is not read as the positions 1 and 0.
// Negative values pass through: the range is the caller's business, and callers differ in how they
// treat it.
py::array_t<std::int64_t> as_positions(py::handle idx) {
  py::object arr = np("asarray")(idx);
  // Has to come before the kind test: numpy makes a float array of an empty list, which would be
  // refused as non-integer although it simply selects no rows. A bare number fails here with
  // TypeError, because a zero-dimensional array has no length.
  if (py::len(arr) == 0) return py::array_t<std::int64_t>(0);
  char kind = py::str(arr.attr("dtype").attr("kind")).cast<std::string>()[0];
  if (kind != 'i' && kind != 'u') throw py::type_error("Row positions must be integers.");
  if (py::cast<int>(arr.attr("ndim")) != 1) value_error("Row positions must be one-dimensional.");
  // An array that is already contiguous int64 comes back as it is, without a copy. The result can
  // therefore share memory with the caller's array and must not be written to.
  return py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(arr);
}

// 1 for each active row of the main table.
py::array_t<std::uint8_t> active_mask(py::handle self) {
  // Sized by the working table. set_data keeps that at the length of the raw table, so positions
  // checked against one fit the other.
  std::size_t n = py::len(work_table(self));
  py::array_t<std::uint8_t> mask(static_cast<py::ssize_t>(n));
  std::fill(mask.mutable_data(), mask.mutable_data() + n, 1);
  py::object inactive = schema_of(self).attr("inactive_sample_idx");
  if (!inactive.is_none()) {
    auto pos = as_positions(inactive);
    for (py::ssize_t i = 0; i < pos.size(); ++i) {
      std::int64_t p = pos.data()[i];
      // A stored position outside the table is skipped, not raised, and a negative one does not
      // count from the end. With 5 rows, the positions 1, 5 and -1 switch off row 1 alone.
      // Repeated positions do no harm.
      if (p >= 0 && static_cast<std::size_t>(p) < n) mask.mutable_data()[p] = 0;
    }
  }
  return mask;
}

// Removes the inactive rows from a list of positions. split_of calls it on each request, so a
// change made by set_active_samples shows in train and test at once, without a new split.
py::array_t<std::int64_t> filter_active(py::handle self, py::handle idx) {
  auto pos = as_positions(idx);
  auto mask = active_mask(self);
  std::vector<std::int64_t> rows;
  {
    // Just the scan over the two raw buffers runs without the interpreter lock. Both arrays are
    // made before it and destroyed after it, since creating or releasing a Python object needs the
    // lock.
    py::gil_scoped_release nogil;
    rows = core::active_rows(pos.data(), pos.size(), mask.data(), mask.size());
  }
  // handed to numpy as they are: a split's rows are read at every call on it
  return tk::owned_array(std::move(rows));
}


// The table is the whole table, not a cut of it, and a reader has to apply rows itself. Positions
// count rows from 0 and ignore the frame's index labels. The struct holds its own references, so a
// Split in use still reads the old table after set_data installs another.
struct Split {
  py::object table;                  // working table of the split's rows
  py::array_t<std::int64_t> rows;    // positions into that table
};

// Resolves a split name in a fixed order: main, then train and test when a split exists, then the
// extra datasets. set_raw_extra_data refuses the three reserved names, so an extra dataset added
// there cannot hide behind one of them. The other readers build on the result and need not know
// where the rows came from.
Split split_of(py::handle self, py::handle name) {
  require_data(self);
  std::string n = py::str(name).cast<std::string>();
  if (n == "main") {
    // Gives the active positions in ascending order: a mask of 1, 0, 1 gives rows 0 and 2.
    py::object all = np("flatnonzero")(active_mask(self));
    return {work_table(self), as_positions(all)};
  }
  if ((n == "train" || n == "test") && has_split(self)) {
    // The schema keeps the positions as they were set, inactive rows included; filter_active takes
    // those out below.
    py::object idx = schema_of(self).attr(n == "train" ? "raw_train_idx" : "raw_test_idx");
    return {work_table(self), filter_active(self, idx)};
  }
  if (extras(self).contains(name)) {
    py::object t = extras(self)[name];
    // Inactive rows are recorded for the main table alone, so an extra dataset contributes all its
    // rows, 0 to length - 1.
    return {t, as_positions(np("arange")(py::len(t)))};
  }
  // A separate message for the two names that are valid but lack a split, telling the user which
  // call comes first.
  if (n == "train" || n == "test")
    value_error("Invalid dataset name " + n + ": the dataset has no train/test split yet; make one with "
                "set_random_split(), or set_train_idx() and set_test_idx().");
  value_error("Invalid dataset name " + n + ".");
}

// Selects by position in the numpy array, so the frame's index labels play no part. Indexing with
// an array of positions makes a new array, and the caller owns the result without touching the
// table.
py::object take_column(py::handle table, py::handle column, const py::array_t<std::int64_t>& rows) {
  return table[column].attr("to_numpy")()[rows];
}

// The Python value numpy's cast to object gives for one element.
inline PyObject* box(double v) { return PyFloat_FromDouble(v); }
// Widening is exact but shows the float's real value: 0.1 stored in 32 bits becomes
// 0.10000000149011612 in Python.
inline PyObject* box(float v) { return PyFloat_FromDouble(static_cast<double>(v)); }
// Without this overload a bool would be promoted to a 32-bit integer, and the matrix would hold 1
// and 0 where numpy gives True and False.
inline PyObject* box(bool v) { return PyBool_FromLong(v); }
// Goes through long long because long has 32 bits on some platforms, Windows among them.
inline PyObject* box(std::int64_t v) { return PyLong_FromLongLong(v); }
inline PyObject* box(std::int32_t v) { return PyLong_FromLong(v); }
inline PyObject* box(std::int16_t v) { return PyLong_FromLong(v); }
inline PyObject* box(std::int8_t v) { return PyLong_FromLong(v); }
inline PyObject* box(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
// Needs the unsigned call: where long has 32 bits, 4294967295 passed as a signed long would come
// out as -1. The 16-bit and 8-bit types below fit a signed long everywhere.
inline PyObject* box(std::uint32_t v) { return PyLong_FromUnsignedLong(v); }
inline PyObject* box(std::uint16_t v) { return PyLong_FromLong(v); }
inline PyObject* box(std::uint8_t v) { return PyLong_FromLong(v); }

// Writes the split's rows of every numeric column (a non-null entry of
// `values`) into the C-ordered object matrix X as Python numbers, boxed
// from the column buffers: no float copy of the column, no cast pass. Rows
// go in blocks, all columns per block, so the rows being written stay in cache.
void box_numeric_columns(py::handle X, const std::vector<py::object>& values, const py::array_t<std::int64_t>& rows) {
  // X must be a C-ordered object array with one column per entry of values, because cells are
  // addressed directly as row * n_cols + column. The caller has to hold the interpreter lock
  // throughout, since a Python object is created for each value.
  py::array out = py::reinterpret_borrow<py::array>(X);
  auto* cells = static_cast<PyObject**>(out.mutable_data());
  const std::size_t n_rows = static_cast<std::size_t>(rows.size()), n_cols = values.size();
  const std::int64_t* r = rows.data();
  using Box = std::function<void(std::size_t, std::size_t, std::size_t)>;
  std::vector<Box> fill;
  // The functions in fill capture bare pointers into the column buffers. These owners keep the
  // buffers alive until the last block is written.
  std::vector<py::object> keep;
  for (std::size_t j = 0; j < n_cols; ++j) {
    // A null entry is a column that feature_matrix has already written. It is skipped, but j still
    // counts it, so the others land in their own matrix columns.
    if (!values[j]) continue;
    // The callback is compiled once per element type, and that type picks the matching box
    // overload.
    tarsic::data::with_numeric(values[j], [&](const auto* data, std::size_t, py::object owner) {
      fill.push_back([data, j, r, cells, n_cols](std::size_t begin, std::size_t end, std::size_t) {
        for (std::size_t i = begin; i < end; ++i) {
          PyObject* v = box(data[r[i]]);
          // A null result means that Python could not create the object and has set its error,
          // which is passed on here.
          if (!v) throw py::error_already_set();
          PyObject*& cell = cells[i * n_cols + j];
          // The cell takes over the new reference from box, so whatever it held must be released
          // first. The cells of a new object matrix are null, which this form of the call accepts.
          Py_XDECREF(cell);
          cell = v;
        }
      });
      keep.push_back(owner);
    });
  }
  // With 600 rows the blocks are 0 to 256, 256 to 512 and 512 to 600. Inside a block the columns
  // are written one after another.
  constexpr std::size_t kBlock = 256;
  for (std::size_t start = 0; start < n_rows; start += kBlock)
    for (auto& f : fill) f(start, std::min(n_rows, start + kBlock), 0);
}

// For each numeric column (numeric_values of it), a gatherer g(rows, n, out)
// writing out[i * stride] = column[rows[i]] as double straight from the
// column's own buffer; `keep` holds the buffers alive.
struct Gatherers {
  // Entry j belongs to column j. Unlike the boxing above, no column is skipped here, so callers
  // index this list by matrix column.
  std::vector<std::function<void(const std::int64_t*, std::size_t, double*)>> gather;
  std::vector<py::object> keep;
};

// The stride is the distance between two consecutive rows of one output column, counted in
// doubles: feature_matrix passes its number of columns for a C-ordered matrix, numeric_data passes
// 1 because its columns are contiguous. Null entries must be ruled out beforehand. The result has
// to stay alive while its functions run, since they read through bare pointers.
Gatherers gatherers(const std::vector<py::object>& values, std::size_t stride) {
  Gatherers g;
  for (const py::object& v : values) {
    bool read = tarsic::data::with_numeric(v, [&](const auto* data, std::size_t, py::object owner) {
      using T = std::remove_const_t<std::remove_pointer_t<decltype(data)>>;
      const T* d = data;
      g.gather.push_back([d, stride](const std::int64_t* r, std::size_t n, double* o) {
        core::gather_column(d, r, n, o, stride);
      });
      g.keep.push_back(owner);
    });
    // numeric_values only hands over widths the core reads
    if (!read) throw std::logic_error("numeric column of an unreadable type");
  }
  return g;
}

// The model features of a split as one matrix, gathered from the column
// buffers in one pass (float), or taken by pandas when a column holds objects.
py::object feature_matrix(const Split& s, const py::list& names) {
  // Works in one of three ways: float columns gathered from their buffers, float after converting
  // the object columns, or an object matrix when one of them does not convert. Without names the
  // first way applies and gives a matrix of n_rows by 0.
  std::size_t n_rows = s.rows.size(), n_cols = names.size();
  std::vector<py::object> values;
  values.reserve(n_cols);
  bool numeric = true;
  for (auto name : names) {
    values.push_back(tarsic::data::numeric_values(s.table[name]));
    // The loop goes on after the first column that is not numeric, because the later passes need
    // an entry for each column to tell the two sorts apart.
    numeric = numeric && static_cast<bool>(values.back());
  }
  if (numeric) {
    // The memory starts uninitialised. The gatherers below write each cell, one per row and
    // column, so nothing has to be cleared first.
    py::array_t<double> X({static_cast<py::ssize_t>(n_rows), static_cast<py::ssize_t>(n_cols)});
    double* out = X.mutable_data();
    const std::int64_t* rows = s.rows.data();
    // one gatherer per column over its own buffer, run block by block so the
    // rows being written stay in cache
    const Gatherers g = gatherers(values, n_cols);
    const auto& gather = g.gather;
    {
      // The gatherers touch plain memory alone, so other Python threads can run meanwhile. The
      // matrix, the row positions and the column owners all outlive this block.
      py::gil_scoped_release nogil;
      constexpr std::size_t kBlock = 2048;
      // ranges of rows write their own rows of the matrix: any thread count gives the same bytes
      core::parallel_ranges(n_rows, core::thread_budget(), 8 * kBlock, [&](std::size_t begin, std::size_t end) {
        for (std::size_t start = begin; start < end; start += kBlock) {
          std::size_t n = std::min(kBlock, end - start);
          // The target is row start, column j. With 3 columns, start 2048 and j 1 the first value
          // goes to offset 2048 * 3 + 1 = 6145 and the next one to 6148.
          for (std::size_t j = 0; j < n_cols; ++j) gather[j](rows + start, n, out + start * n_cols + j);
        }
      });
    }
    return std::move(X);
  }
  // Some column holds objects: go column by column, so only the result and
  // one column at a time are ever allocated (never a copy of the table).
  // The matrix is float when every column converts, else object.
  auto all_rows = [] { return py::slice(py::none(), py::none(), py::none()); };
  // An entry stays null for a numeric column, which is read later and needs no trial conversion.
  std::vector<py::object> converted(n_cols);
  bool all_float = true;
  // Stops at the first column that does not convert, since that alone settles that the matrix
  // holds objects.
  for (std::size_t j = 0; j < n_cols && all_float; ++j) {
    if (values[j]) continue;
    try {
      converted[j] = take_column(s.table, names[j], s.rows).attr("astype")("float64");
    } catch (py::error_already_set& e) {
      // An object column with text such as '3.5' converts to floats; 'red' raises ValueError and
      // the pandas missing value NA raises TypeError. These two errors choose the object matrix,
      // and other errors go on to the caller.
      if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
      all_float = false;
    }
  }
  // Columns that did convert are dropped again. An object matrix has to show the values as the
  // table holds them, so the text '1' must stay text and not turn into 1.0.
  if (!all_float) converted.assign(n_cols, py::object());
  // an object matrix starts with empty (null) cells, each filled once below
  py::object X = all_float ? np("empty")(py::make_tuple(n_rows, n_cols), "float64")
                           : py::array(py::dtype("O"), {static_cast<py::ssize_t>(n_rows), static_cast<py::ssize_t>(n_cols)});
  for (std::size_t j = 0; j < n_cols; ++j) {
    if (!all_float && values[j]) continue;  // boxed straight from its buffer below
    // Uses the float version made above if there is one. Otherwise the column is read now, and the
    // assignment below casts it to the type of the matrix, so integers and booleans become floats
    // in a float matrix.
    py::object col = converted[j] ? converted[j] : take_column(s.table, names[j], s.rows);
    // Gives up the list's reference, so the column is freed at the end of this round. Otherwise
    // the converted columns would stay in memory until the matrix is complete.
    converted[j] = py::object();
    X[py::make_tuple(all_rows(), py::int_(j))] = col;
  }
  // Fills the numeric columns that the loop passed over; until this call their cells are null.
  if (!all_float) box_numeric_columns(X, values, s.rows);
  return X;
}

// The named columns of a split as float64, each column contiguous (a
// Fortran-ordered rows x columns matrix), gathered from the table's own
// buffers: no Python object per value, and the only copy is the result.
// `picked` chooses and orders rows by position in the split (None: all, in
// order). None when a column is not held as plain numbers (objects,
// categories, nullable): those are read through get_data's conversion.
py::object numeric_data(const Split& s, const py::list& names, py::handle picked) {
  const std::size_t n_cols = names.size();
  std::vector<py::object> values;
  values.reserve(n_cols);
  for (auto name : names) {
    values.push_back(tarsic::data::numeric_values(s.table[name]));
    // One unsuitable column refuses the whole request, before the result is allocated.
    if (!values.back()) return none();
  }
  // Shares the split's array at first. Picking rows assigns a new array to this variable, and the
  // split's own positions stay as they were.
  py::array_t<std::int64_t> rows = s.rows;
  if (!picked.is_none()) {
    auto pos = as_positions(picked);
    const std::int64_t size = static_cast<std::int64_t>(s.rows.size());
    rows = py::array_t<std::int64_t>(pos.size());
    for (py::ssize_t i = 0; i < pos.size(); ++i) {
      const std::int64_t p = pos.data()[i];
      // Positions from -size to size - 1 are accepted, with negative ones counted from the end as
      // in numpy. An error leaves nothing half done, because the result does not exist yet.
      if (p < -size || p >= size)
        throw py::index_error("Row position " + std::to_string(p) + " is outside the split of " +
                              std::to_string(size) + " rows.");
      // Translates a position in the split into one in the table. For a split with table rows 4, 7
      // and 9, position 0 gives row 4 and position -1 becomes 2 and gives row 9. A repeated
      // position repeats the row.
      rows.mutable_data()[i] = s.rows.data()[p < 0 ? p + size : p];
    }
  }
  const std::size_t n_rows = static_cast<std::size_t>(rows.size());
  // In this order column j fills the stretch from j * n_rows to (j + 1) * n_rows.
  py::array_t<double, py::array::f_style> X({static_cast<py::ssize_t>(n_rows), static_cast<py::ssize_t>(n_cols)});
  double* out = X.mutable_data();
  const Gatherers g = gatherers(values, 1);
  const auto& gather = g.gather;
  const std::int64_t* r = rows.data();
  {
    // The gatherers read and write plain memory, so the lock can go. What they point to is held by
    // variables outside this block.
    py::gil_scoped_release nogil;
    // each range of rows writes its own stretch of every column: any thread count gives the same bytes
    core::parallel_ranges(n_rows, core::thread_budget(), 16384, [&](std::size_t begin, std::size_t end) {
      // With 1000 rows, column 2 and a range that starts at row 100, writing begins at offset 2 *
      // 1000 + 100 = 2100.
      for (std::size_t j = 0; j < n_cols; ++j) gather[j](r + begin, end - begin, out + j * n_rows + begin);
    });
  }
  return std::move(X);
}

// The numpy arrays the named columns of `table` hold, found in one look-up of
// the names and read straight from the table's storage (numeric_values
// builds a Series per column, which costs more than a kernel's pass over a
// short column): a null entry for a column that holds no plain numbers the
// core reads. Empty where the table cannot be read so (another pandas, repeated
// or unknown names), and numeric_values is asked column by column.
std::vector<py::object> column_arrays(py::handle table, const py::list& names) {
  // The method belongs to the private side of pandas and may be absent. An empty result then sends
  // numeric_columns down the slower route, with the same values.
  if (!py::hasattr(table, "_get_column_array")) return {};
  py::object labels = table.attr("columns");
  // Has to precede the look-up below, because pandas raises from get_indexer when labels repeat.
  if (!truthy(labels.attr("is_unique"))) return {};
  const auto at = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(
      labels.attr("get_indexer")(names));
  if (!at || static_cast<std::size_t>(at.size()) != names.size()) return {};
  py::object read = table.attr("_get_column_array");
  py::object ndarray = tk::lookup("numpy.ndarray");
  std::vector<py::object> out;
  out.reserve(names.size());
  for (py::ssize_t j = 0; j < at.size(); ++j) {
    // pandas marks a name it does not find with -1. The whole result is given up then, since a
    // null entry already has another meaning: a column that holds no plain numbers.
    if (at.data()[j] < 0) return {};
    py::object values = read(at.data()[j]);
    py::object kept;
    // Categories and nullable numbers live in pandas' own array classes, fail this test and leave
    // a null entry.
    if (py::isinstance(values, ndarray)) {
      const py::dtype dtype = py::reinterpret_borrow<py::array>(values).dtype();
      if (tarsic::data::core_readable(dtype.kind(), dtype.itemsize())) {
        // the table's own storage: handed on read-only, as pandas hands a column out
        kept = values.attr("view")();
        // The flag is cleared on a new view. Set on the array itself, it would lock the table's
        // own storage.
        kept.attr("setflags")(py::arg("write") = false);
      }
    }
    // Appended even when null, so that entry j still answers to name j.
    out.push_back(kept);
  }
  return out;
}

// The named columns of the whole table a split reads, as float64 columns
// (the table's own buffers, strided or not, when they hold float64; else one
// converted copy each), with the split's row positions into them: for
// kernels that gather the rows they measure themselves. None as for
// numeric_data.
py::object numeric_columns(const Split& s, const py::list& names) {
  py::list columns;
  const std::vector<py::object> arrays = column_arrays(s.table, names);
  for (std::size_t j = 0; j < names.size(); ++j) {
    // An empty list means that the quick route was not possible, and the columns are asked one at
    // a time. A list with entries is trusted as it stands, nulls included.
    py::object values = arrays.empty() ? tarsic::data::numeric_values(s.table[names[j]]) : arrays[j];
    if (!values) return none();
    py::array a = py::reinterpret_borrow<py::array>(values);
    const py::dtype f8 = py::dtype::of<double>();
    // A buffer is passed on when it holds native float64 and its step is a whole number of
    // doubles. A column inside a row-ordered block of 3 float columns has a step of 24 bytes and
    // qualifies; integers, or a step that 8 does not divide, lead to a converted copy below.
    if ((a.dtype().is(f8) || a.dtype().equal(f8)) && a.strides(0) % static_cast<py::ssize_t>(sizeof(double)) == 0)
      columns.append(a);
    else
      columns.append(py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(values));
  }
  // The rows are not applied here: the columns have the length of the table and the kernel uses
  // the positions to index them.
  return py::make_tuple(columns, s.rows);
}

// An object matrix, because the columns may differ in kind. It follows the table and not the
// schema's feature list, so the target, the weights and the columns kept out of the model are
// included.
py::object all_columns(const Split& s) {
  py::list names = s.table.attr("columns").attr("tolist")();
  py::object out = np("empty")(py::make_tuple(s.rows.size(), names.size()), "object");
  for (std::size_t j = 0; j < names.size(); ++j)
    out[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(j))] =
        take_column(s.table, names[j], s.rows);
  return out;
}

// A split as (X, y, w) for a model.
py::tuple model_data(py::handle self, const Split& s) {
  py::object schema = schema_of(self);
  // The names come from the schema, so a column that is not among its feature_names does not reach
  // X. For an extra dataset the same names are looked up in that dataset's table.
  py::object X = feature_matrix(s, schema.attr("feature_names"));
  py::object target = schema.attr("target_feature_name");
  py::object y = target.is_none() ? none() : take_column(s.table, target, s.rows);
  py::object weight = schema.attr("sample_weight_name");
  // Weights are converted to float, and a column that cannot be converted raises here. The target
  // above keeps the type of its column.
  py::object w = weight.is_none() ? none() : take_column(s.table, weight, s.rows).attr("astype")("float64");
  return py::make_tuple(X, y, w);
}

// The protected columns of a split's rows, numbered from 0.
py::object protected_columns(py::handle self, const Split& s) {
  // column by column: a numpy column is one take of its buffer (a row selection of
  // the frame costs several times that), any other keeps its dtype through pandas
  py::list names(self.attr("_protected_features"));
  if (names.empty()) {  // no columns, still the split's rows
    py::dict kw;
    kw["drop"] = true;
    // Selecting no columns keeps the frame's index, and with it the number of rows. A frame built
    // from an empty dict, as the code below would build it, would have no rows at all.
    return s.table[names].attr("iloc")[s.rows].attr("reset_index")(**kw);
  }
  // Tells plain numpy columns from those with a pandas type of their own, such as categories,
  // which to_numpy would turn into something else.
  py::object numpy_dtype = np("dtype");
  py::dict columns, drop;
  drop["drop"] = true;
  for (py::handle name : names) {
    py::object column = s.table[name];
    // The pandas branch needs a fresh index. A column taken at rows 4 and 7 keeps the labels of
    // those rows, and building the frame would align it by label with plain arrays numbered 0 and
    // 1, so the values would not line up.
    columns[name] = py::isinstance(column.attr("dtype"), numpy_dtype)
                        ? take_column(s.table, name, s.rows)
                        : column.attr("take")(s.rows).attr("reset_index")(**drop);
  }
  py::dict kw;
  kw["columns"] = names;
  kw["copy"] = false;  // each column is already a take of its own: a second copy would cost as much again
  return tk::import("pandas").attr("DataFrame")(columns, **kw);
}

// A single name is wrapped, because a Python string iterates by character and 'age' would become
// 'a', 'g', 'e'. The result is a new list in both cases, so callers may store it or append to it
// without changing what the user passed.
py::list str_list(py::handle names, const char* argname) {
  if (py::isinstance<py::str>(names)) {
    py::list one;
    one.append(names);
    return one;
  }
  py::list out;
  for (auto n : names) {
    tk::check_type(n, argname, Type::Str);
    out.append(n);
  }
  return out;
}

// Names of columns of the split's table, each checked; KeyError for another.
py::list column_names(const Split& s, py::handle given) {
  // Names are checked against the split's own table and not the schema. The first unknown one
  // raises, before a column is read.
  py::list names = str_list(given, "names");
  py::list columns = s.table.attr("columns").attr("tolist")();
  for (auto n : names)
    if (!columns.contains(n)) throw py::key_error(py::repr(n).cast<std::string>());
  return names;
}

// The schema of `table`: features kept by name (type, activity, roles),
// new columns typed by the column-type rule, ids renumbered by position.
py::object schema_for(py::handle self, py::handle table) {
  // Builds a new schema and leaves the dataset alone, so set_data can install it together with the
  // table once nothing can fail any more.
  py::object old = schema_of(self);
  py::dict old_features = old.attr("features");
  py::list columns = table.attr("columns").attr("tolist")();
  py::list missing_labels;
  for (auto c : columns)
    if (!old_features.contains(c)) missing_labels.append(c);
  py::dict new_types;
  if (!missing_labels.empty()) {
    // Just the new columns are examined. Known ones keep the type recorded for them, including one
    // set by hand with set_feature_type.
    py::object types = tk::lookup("tarsic.data.utils.checks.check_type")(table[missing_labels])[py::int_(0)];
    for (std::size_t i = 0; i < missing_labels.size(); ++i) new_types[missing_labels[i]] = types[py::int_(i)];
  }
  py::dict entries;
  py::int_ id(0);
  long k = 0;
  // Walks the new table's columns, so a column that is gone leaves the schema along with any role
  // it held.
  for (auto c : columns) {
    tk::check_type(c, "name", Type::Str);
    py::dict e;
    if (old_features.contains(c)) {
      // The old entry is copied into a new dict, so the id written below does not reach the old
      // schema.
      py::dict d = old_features[c].attr("to_dict")();
      for (auto kv : d) e[kv.first] = kv.second;
    } else {
      e["name"] = c;
      e["type"] = new_types[c];
      e["active"] = true;
      for (const char* f : {"target", "sample_weight", "prediction", "prediction_proba"}) e[f] = false;
    }
    // Ids follow the position in the new table: when b is dropped from a, b, c, the id of c goes
    // from 2 to 1.
    e["id"] = py::int_(k++);
    entries[c] = e;
  }
  py::dict kw;
  kw["name"] = old.attr("name");
  kw["description"] = old.attr("description");
  kw["features"] = entries;
  kw["tags"] = old.attr("tags");
  // Splits and inactive rows are carried over as positions. They stay meaningful because a working
  // table must have as many rows as the raw one, which set_data checks.
  kw["train_idx"] = old.attr("raw_train_idx");
  kw["test_idx"] = old.attr("raw_test_idx");
  kw["inactive_sample_idx"] = old.attr("inactive_sample_idx");
  kw["inactive_sample_idx_train"] = old.attr("inactive_sample_idx_train");
  kw["inactive_sample_idx_test"] = old.attr("inactive_sample_idx_test");
  kw["task_type"] = old.attr("task_type");
  kw["version"] = old.attr("version");
  return tk::lookup("tarsic.data.schema.DataSchema")(**kw);
}

void require_frame(py::handle table, const char* argname) {
  if (!py::isinstance(table, pd("DataFrame"))) tk::raise_type(argname, "DataFrame", table);
}

// The dataset's own copy of a user's table. Where pandas copies on write
// (always from pandas 3), a shallow copy is already independent of the
// user's frame: a write to either copies the written column first, so the
// table is not copied up front (load would cost a second table in memory).
py::object own_copy(py::handle table) {
  // Decided at the first copy and remembered for the life of the process, so the pandas option has
  // to be set before that.
  static const bool copy_on_write = [] {
    py::object pandas = tk::import("pandas");
    std::string version = py::str(pandas.attr("__version__")).cast<std::string>();
    // atoi reads the digits up to the first dot: '3.0.1' gives 3 and '2.2.3' gives 2. From 3 on
    // there is no need to ask for the option.
    if (std::atoi(version.c_str()) >= 3) return true;
    py::object option = pandas.attr("get_option")("mode.copy_on_write");
    // The option may also hold the text 'warn', under which pandas does not yet copy on write.
    // Testing for a real boolean sends that case to the deep copy.
    return py::isinstance<py::bool_>(option) && option.cast<bool>();
  }();
  py::dict kw;
  kw["deep"] = !copy_on_write;
  return table.attr("copy")(**kw);
}

// Installs a table as a fresh start. The checks, the typing of the columns and the new schema come
// first and may raise; the attributes are set after them, so a refused table leaves the dataset as
// it was.
void set_raw_data(py::handle self, py::handle table) {
  require_frame(table, "data");
  py::list columns = table.attr("columns").attr("tolist")();
  if (columns.empty()) value_error("The table has no columns.");
  py::set seen;
  for (auto c : columns) {
    if (!py::isinstance<py::str>(c))
      throw py::type_error("Column names must be text; got " + py::repr(c).cast<std::string>() + ".");
    // The schema and the readers find columns by name, and indexing a frame with a repeated name
    // gives a frame where they expect one column.
    if (seen.contains(c))
      value_error("Duplicate feature name " + py::repr(c).cast<std::string>() + ": every column needs its own name");
    seen.add(c);
  }
  py::object copy = own_copy(table);
  py::object types = tk::lookup("tarsic.data.utils.checks.check_type")(copy)[py::int_(0)];
  py::dict kw;
  kw["feature_names"] = columns;
  kw["feature_types"] = py::list(types);
  // The name and the tags are taken from the old schema. Roles, splits and inactive rows are not
  // passed on, since they describe the old table.
  kw["name"] = schema_of(self).attr("name");
  kw["tags"] = schema_of(self).attr("tags");
  py::object schema = tk::lookup("tarsic.data.schema.DataSchema")(**kw);  // may refuse the table
  py::setattr(self, "schema", schema);
  py::setattr(self, "_raw_data", copy);
  // The raw and the working table are one object until set_data installs another, so a write in
  // place through one would show in the other.
  py::setattr(self, "_data", copy);
  // Extra datasets were matched to the old table's columns and protected features name some of
  // them, so they go with it.
  py::setattr(self, "_raw_extra_data", py::dict());
  py::setattr(self, "_extra_data", py::dict());
  py::setattr(self, "_protected_features", py::list());
  py::setattr(self, "_stored_categories", py::dict());
}

// Replaces the working table and rebuilds the schema to fit. None brings the raw table back, or
// does nothing when no table is loaded. The given frame is stored itself, without a copy.
void set_data(py::handle self, py::handle table) {
  if (table.is_none()) {
    py::object raw = raw_table(self);
    if (raw.is_none()) return;
    py::object schema = schema_for(self, raw);
    py::setattr(self, "schema", schema);
    py::setattr(self, "_data", raw);
    return;
  }
  require_frame(table, "data");
  require_data(self);
  // The schema keeps splits and inactive rows as positions that serve both tables. A different
  // number of rows would make them point at other rows or past the end.
  if (py::len(table) != py::len(raw_table(self)))
    value_error("The working table must keep the rows of the raw table.");
  // Built before either attribute changes, so a table that schema_for refuses leaves the old pair
  // of schema and table in place.
  py::object schema = schema_for(self, table);
  py::setattr(self, "schema", schema);
  py::setattr(self, "_data", table);
}

// ------------------------------------------------------------------ the class

void build(py::module_& m) {
  // The methods are small functions that work on attributes of the Python object: the schema, the
  // raw and working tables, the extra datasets and the protected names. No state is kept on the
  // C++ side.
  tk::Class c(m, "DataSetBase");
  c.doc(
      "A table with its metadata, splits and extra datasets.\n\n"
      "Load a table with `load_dataframe` (or a demo table with `load`), set the target\n"
      "and the other roles, split it with `set_random_split`, and read any split\n"
      "('main', 'train', 'test' or an extra dataset's name) with `get_X_y_data` or\n"
      "`get_data`. Datasets can be registered in the tracking store and loaded back.\n\n"
      "Tasks are regression and binary classification: a classification target holds\n"
      "the labels 0 and 1 (encode other labels first; models refuse anything else).\n\n"
      "Parameters\n----------\n"
      "name : str, default 'dataset'\n    The dataset's name.\n"
      "experiment_name : str, default 'default'\n    The tracking experiment that holds the registry.");

  // Sets the attributes that later methods read, so that they can be called before a table is
  // loaded. The tables start as None, which shape, get_data_list and to_df test for, and the
  // schema starts without features.
  c.def("__init__", {arg("name", "dataset").typed(Type::Str), arg("experiment_name", "default").typed(Type::Str)},
        [](tk::Call& call) -> py::object {
          py::object self = call.self();
          py::dict kw;
          kw["name"] = call["name"];
          kw["features"] = py::dict();
          py::setattr(self, "schema", tk::lookup("tarsic.data.schema.DataSchema")(**kw));
          py::setattr(self, "_experiment_name", call["experiment_name"]);
          py::setattr(self, "_raw_data", none());
          py::setattr(self, "_data", none());
          py::setattr(self, "_raw_extra_data", py::dict());
          py::setattr(self, "_extra_data", py::dict());
          py::setattr(self, "_protected_features", py::list());
          py::setattr(self, "mlflow_client", none());
          py::setattr(self, "_registry_experiment_id", none());
          return none();
        });

  define_store(c);

  // ---- metadata
  auto meta = [&](const char* name, const char* schema_member) {
    // The schema is looked up on each read, because loading or replacing a table installs a new
    // one and a stored reference would go stale. The member name is captured by value: the
    // property outlives this helper, and the text is a literal.
    c.property(name, [schema_member](tk::Call& call) -> py::object { return schema_of(call.self()).attr(schema_member); });
  };
  meta("name", "name");
  meta("task_type", "task_type");
  meta("feature_names", "feature_names");
  meta("feature_types", "feature_types");
  meta("all_feature_names", "all_feature_names");
  meta("all_feature_types", "all_feature_types");
  meta("target_feature_name", "target_feature_name");
  meta("target_feature_index", "target_feature_index");
  meta("feature_names_numerical", "feature_names_numerical");
  meta("feature_names_categorical", "feature_names_categorical");
  meta("feature_names_mixed", "feature_names_mixed");
  meta("sample_weight_name", "sample_weight_name");
  meta("prediction_name", "prediction_name");
  meta("prediction_proba_name", "prediction_proba_name");
  c.property("n_features", [](tk::Call& call) -> py::object {
    return py::object(py::int_(py::len(schema_of(call.self()).attr("feature_names"))));
  });
  c.property("protected_feature_names",
             [](tk::Call& call) -> py::object { return py::object(py::list(call.self().attr("_protected_features"))); });
  // Counts active rows but all columns of the working table: 100 rows, 3 of them inactive, and 5
  // columns give (97, 5).
  c.property("shape", [](tk::Call& call) -> py::object {
    py::object self = call.self();
    if (work_table(self).is_none()) return py::make_tuple(0, 0);
    std::size_t active = np("count_nonzero")(active_mask(self)).cast<std::size_t>();
    return py::make_tuple(active, py::len(work_table(self).attr("columns")));
  });
  // Hands out the stored table and not a copy; to_df is the method that copies.
  c.property("data", [](tk::Call& call) -> py::object { return work_table(call.self()); }, nullptr, "The working table.");
  c.property("raw_data", [](tk::Call& call) -> py::object { return raw_table(call.self()); }, nullptr, "The table as loaded.");
  c.property("raw_extra_data", [](tk::Call& call) -> py::object { return call.self().attr("_raw_extra_data"); });
  // Takes the whole working table, inactive rows included, and keeps its index. get_protected_data
  // differs in both respects.
  c.property("protected_data", [](tk::Call& call) -> py::object {
    py::object self = call.self();
    require_data(self);
    return work_table(self)[py::list(self.attr("_protected_features"))].attr("copy")();
  });
  // Calls the method through the Python object, so an override in a subclass is used here as well.
  c.property("train_x", [](tk::Call& call) -> py::object {
    py::dict kw;
    kw["dataset"] = "train";
    return call.self().attr("get_X_y_data")(**kw)[py::int_(0)];
  });

  // ---- data access
  c.def("get_data_list", {},
        [](tk::Call& call) -> py::object {
          py::object self = call.self();
          py::list out;
          if (work_table(self).is_none()) return py::object(out);
          out.append("main");
          if (has_split(self)) {
            out.append("train");
            out.append("test");
          }
          for (auto kv : extras(self)) out.append(kv.first);
          return py::object(out);
        },
        "The split names: 'main', then 'train' and 'test' when split, then the extra\ndatasets.\n\n"
        "Returns\n-------\nlist of str\n    Empty before a table is loaded.");
  // Reads the raw extra datasets, whereas get_data_list reads the working ones. set_raw_extra_data
  // adds a name to both and delete_extra_data removes it from both.
  c.def("get_extra_data_list", {}, [](tk::Call& call) -> py::object {
    py::list out;
    for (auto kv : raw_extras(call.self())) out.append(kv.first);
    return py::object(out);
  },
        "The names of the extra datasets, in the order they were added.\n\nReturns\n-------\n"
        "list of str\n    Empty without extra datasets.");
  c.def("get_X_y_data", {arg("dataset", "main").typed(Type::Str)},
        [](tk::Call& call) -> py::object {
          py::object self = call.self();
          return py::object(model_data(self, split_of(self, call["dataset"])));
        },
        "A split as (X, y, w) for a model.\n\nParameters\n----------\ndataset : str, default 'main'\n"
        "    The split: 'main', 'train', 'test' (after a split) or the name of an extra\n    dataset.\n\n"
        "Returns\n-------\ntuple (X, y, w)\n    X : ndarray of shape (n_rows, n_features)\n"
        "        The model features in `feature_names` order (float when every column is\n"
        "        numeric, else object).\n    y : ndarray of shape (n_rows,) or None\n"
        "        The target; None without a target.\n    w : ndarray of shape (n_rows,) or None\n"
        "        The sample weights as floats; None without a sample-weight column.\n\nRaises\n------\n"
        "ValueError\n    For a split the dataset does not have (also 'train' and 'test' before a\n"
        "    split is made).");
  c.def("get_data", {arg("dataset", "main").typed(Type::Str)},
        [](tk::Call& call) -> py::object { return all_columns(split_of(call.self(), call["dataset"])); },
        "All columns of a split, in `all_feature_names` order, as an object array.\n\nParameters\n"
        "----------\ndataset : str, default 'main'\n"
        "    The split: 'main', 'train', 'test' (after a split) or the name of an extra\n    dataset.\n\n"
        "Returns\n-------\nndarray of shape (n_rows, n_columns)\n\nRaises\n------\nValueError\n"
        "    For a split the dataset does not have (also 'train' and 'test' before a\n    split is made).");
  c.def("_numeric_data",
        {arg("names"), arg("dataset", "main").typed(Type::Str), arg("rows", none())},
        [](tk::Call& call) -> py::object {
          py::object self = call.self();
          Split s = split_of(self, call["dataset"]);
          // The split comes first because the names are checked against its table.
          py::list names = column_names(s, call["names"]);
          return numeric_data(s, names, call["rows"]);
        },
        "The named columns of the split as one float64 matrix, each column contiguous\n"
        "(Fortran order), read straight from the table's buffers for the analyses that\n"
        "measure numbers. `rows` picks rows by position in the split, in the order given\n"
        "(None: every row in order). None when a named column is not held as plain\n"
        "numbers (objects, categories, nullable): read those through `get_data`.");
  c.def("_numeric_columns", {arg("names"), arg("dataset", "main").typed(Type::Str)},
        [](tk::Call& call) -> py::object {
          py::object self = call.self();
          Split s = split_of(self, call["dataset"]);
          py::list names = column_names(s, call["names"]);
          return numeric_columns(s, names);
        },
        "The named columns of the whole table behind the split as 1-D float64 arrays\n"
        "(the table's own buffers, possibly strided, where they hold float64; never to\n"
        "be written) and the split's row positions into them, for kernels that gather\n"
        "rows as they measure.\n"
        "None when a named column is not held as plain numbers, as for `_numeric_data`.");
  c.def("_split_length", {arg("dataset", "main").typed(Type::Str)},
        [](tk::Call& call) -> py::object {
          // The active rows still have to be found, so the call costs a pass over the mask, but no
          // column is converted.
          return py::int_(split_of(call.self(), call["dataset"]).rows.size());
        },
        "The number of rows of the split, as `get_data` would return them, without reading it.");
  // Makes both prediction getters. An unknown split is reported before a missing role, as the
  // split is resolved first.
  auto role_data = [&](const char* name, const char* role, bool proba, const char* doc) {
    c.def(name, {arg("dataset", "main").typed(Type::Str)}, [role, proba](tk::Call& call) -> py::object {
      py::object self = call.self();
      Split s = split_of(self, call["dataset"]);
      py::object column = schema_of(self).attr(role);
      if (column.is_none()) value_error(std::string("The dataset has no ") + (proba ? "prediction_proba" : "prediction") + " column.");
      py::object v = take_column(s.table, column, s.rows);
      if (!proba) return v;
      v = v.attr("astype")("float64");
      // The stored column is the probability of class 1, and the complement goes in front so that
      // the column number equals the class: 0.75 becomes the row 0.25, 0.75.
      return np("column_stack")(py::make_tuple(py::float_(1.0) - v, v));
    }, doc);
  };
  role_data("get_prediction_data", "prediction_name", false,
            "The prediction column of a split (see `set_prediction`).\n\nParameters\n----------\n"
            "dataset : str, default 'main'\n"
            "    The split: 'main', 'train', 'test' (after a split) or the name of an extra\n    dataset.\n\n"
            "Returns\n-------\nndarray of shape (n_rows,)\n\nRaises\n------\nValueError\n"
            "    When the dataset has no prediction column, or for an unknown split.");
  role_data("get_prediction_proba_data", "prediction_proba_name", true,
            "The predicted probabilities of a split, from the prediction-probability column\n"
            "(see `set_prediction_proba`), which holds the probability of class 1.\n\nParameters\n"
            "----------\ndataset : str, default 'main'\n"
            "    The split: 'main', 'train', 'test' (after a split) or the name of an extra\n    dataset.\n\n"
            "Returns\n-------\nndarray of shape (n_rows, 2)\n"
            "    The probabilities of class 0 and class 1 as floats.\n\nRaises\n------\nValueError\n"
            "    When the dataset has no prediction-probability column, or for an unknown split.");
  c.def("get_protected_data", {arg("dataset", "main").typed(Type::Str)},
        [](tk::Call& call) -> py::object {
          py::object self = call.self();
          return protected_columns(self, split_of(self, call["dataset"]));
        },
        "The protected columns of a split's rows (see `set_protected_features`).\n\nParameters\n"
        "----------\ndataset : str, default 'main'\n"
        "    The split: 'main', 'train', 'test' (after a split) or the name of an extra\n    dataset.\n\n"
        "Returns\n-------\nDataFrame\n"
        "    One column per protected feature, in `protected_feature_names` order, rows\n"
        "    numbered from 0 like those of `get_X_y_data`; no columns without protected\n    features.\n"
        "\nRaises\n------\nValueError\n"
        "    For a split the dataset does not have (also 'train' and 'test' before a\n    split is made).");
  c.def("_model_and_protected_data", {arg("dataset", "main").typed(Type::Str)},
        [](tk::Call& call) -> py::object {
          py::object self = call.self();
          const Split s = split_of(self, call["dataset"]);  // the split's rows found once for both reads
          // Both reads use the same Split, so row i of X, y, w and the protected frame is the same
          // table row.
          py::tuple xyw = model_data(self, s);
          return py::object(py::make_tuple(xyw[0], xyw[1], xyw[2], protected_columns(self, s)));
        },
        "`get_X_y_data` and `get_protected_data` of one split in one read, for the tests\n"
        "that score groups: (X, y, w, protected).");
  c.def("to_df", {arg("raw_data", true)},
        [](tk::Call& call) -> py::object {
          py::object self = call.self();
          py::object t = truthy(call["raw_data"]) ? raw_table(self) : work_table(self);
          return t.is_none() ? none() : own_copy(t);
        },
        "A copy of the table.\n\nParameters\n----------\nraw_data : bool, default True\n"
        "    True: the table as loaded; False: the working (preprocessed) table.\n\nReturns\n-------\n"
        "DataFrame or None\n    None before a table is loaded.");

  // ---- setters
  c.def("set_feature_type", {arg("name").typed(Type::Str), arg("type").typed(Type::Str)}, [](tk::Call& call) -> py::object {
    schema_of(call.self()).attr("set_feature_type")(call["name"], call["type"]);
    return none();
  },
        "Change the type of a column.\n\nParameters\n----------\nname : str\n    The column.\n"
        "type : str\n    'numerical', 'categorical' or 'mixed'.\n\nReturns\n-------\nNone\n\nRaises\n"
        "------\nValueError\n    For a name that is no column of the dataset, or another type.");
  c.def("set_task_type", {arg("task").typed(Type::Str)}, [](tk::Call& call) -> py::object {
    py::object task = call["task"];
    py::object consts = tk::import("tarsic.utils.constants");
    if (!task.equal(consts.attr("REGRESSION")) && !task.equal(consts.attr("CLASSIFICATION")))
      value_error("Invalid task type, must be Regression or Classification");
    schema_of(call.self()).attr("set_task_type")(task);
    return none();
  },
        "Set the task. Setting the target sets it already: a numerical target gives\n"
        "'Regression', a categorical one 'Classification'.\n\nParameters\n----------\ntask : str\n"
        "    'Regression' or 'Classification'.\n\nReturns\n-------\nNone\n\nRaises\n------\nValueError\n"
        "    \"Invalid task type, must be Regression or Classification\".");
  // Makes the four role setters. None skips the check and goes to the schema, which clears the
  // role; other questions about the name are left to the schema's setter.
  auto role_setter = [&](const char* name, const char* schema_setter, const char* doc) {
    c.def(name, {arg("name", none()).typed(Type::Str)}, [schema_setter](tk::Call& call) -> py::object {
      py::object self = call.self();
      py::object n = call["name"];
      // The reverse of the check in set_protected_features, which refuses the target and the
      // sample-weight column. Together they keep those roles apart from the protected columns
      // whichever is set first.
      if (!n.is_none() && py::list(self.attr("_protected_features")).contains(n))
        value_error("A protected feature cannot take a role.");
      schema_of(self).attr(schema_setter)(n);
      return none();
    }, doc);
  };
  role_setter("set_target", "set_target_feature",
              "Make a column the dataset's target (the column models predict); it leaves the\n"
              "model features.\n\nA numerical target makes the task 'Regression', a categorical one (such as\n"
              "0/1 labels) 'Classification'. `load_dataframe` and `load` make the last column\n"
              "the target until another is set.\n\nParameters\n----------\nname : str or None, default None\n"
              "    The column; None clears the role and leaves the task as it was: no model can be\n"
              "    trained until a target is set again.\n\nReturns\n-------\nNone\n\nRaises\n------\nValueError\n"
              "    For a name that is no column of the dataset (the message lists the columns), a\n"
              "    column that holds another role, or a protected feature.");
  role_setter("set_sample_weight", "set_sample_weight",
              "Make a column the dataset's sample-weight column (per-row weights for fits and\n"
              "scores); it leaves the model features.\n\nParameters\n----------\nname : str or None, default None\n"
              "    The column; None clears the role.\n\nReturns\n-------\nNone\n\nRaises\n------\nValueError\n"
              "    For a name that is no column of the dataset, a column that holds another role,\n"
              "    or a protected feature.");
  role_setter("set_prediction", "set_prediction",
              "Make a column the dataset's prediction column; it leaves the model features.\n\n"
              "A column of predictions made elsewhere, for the pre-scored model wrappers.\n\nParameters\n"
              "----------\nname : str or None, default None\n    The column; None clears the role.\n\nReturns\n"
              "-------\nNone\n\nRaises\n------\nValueError\n"
              "    For a name that is no column of the dataset, a column that holds another role,\n"
              "    or a protected feature.");
  role_setter("set_prediction_proba", "set_prediction_proba",
              "Make a column the dataset's prediction-probability column; it leaves the model\n"
              "features.\n\nA column of class-1 probabilities made elsewhere, for the pre-scored\nclassifier wrappers.\n\n"
              "Parameters\n----------\nname : str or None, default None\n"
              "    The column; None clears the role.\n\nReturns\n-------\nNone\n\nRaises\n------\nValueError\n"
              "    For a name that is no column of the dataset, a column that holds another role,\n"
              "    or a protected feature.");
  c.def("set_active_features", {arg("names").typed(Type::List)}, [](tk::Call& call) -> py::object {
    py::object self = call.self();
    py::list names = str_list(call["names"], "names");
    py::object schema = schema_of(self);
    // All names are validated before anything changes, so one wrong name leaves the features as
    // they were.
    for (auto n : names) schema.attr("_validate_feature_name_")(n);
    // protected columns stay out of the model features
    py::list keep;
    py::list protected_ = self.attr("_protected_features");
    for (auto n : names)
      if (!protected_.contains(n)) keep.append(n);
    // The schema takes the list as the complete set of active columns, so role columns have to be
    // added or they would be switched off. With a and b asked for, b protected and y the target,
    // the list passed on is a, y.
    for (auto kv : py::reinterpret_borrow<py::dict>(schema.attr("features"))) {
      py::object f = py::reinterpret_borrow<py::object>(kv.second);
      bool role = py::bool_(f.attr("is_target")()) || py::bool_(f.attr("is_sample_weight")()) ||
                  py::bool_(f.attr("is_prediction")()) || py::bool_(f.attr("is_prediction_proba")());
      if (role && !keep.contains(kv.first)) keep.append(kv.first);
    }
    schema.attr("set_active_features")(keep);
    return none();
  },
        "Make exactly the listed columns model features; the other columns stay in the\n"
        "table but leave the model features (role columns keep their roles, protected\n"
        "features stay out).\n\nParameters\n----------\nnames : list of str\n    The columns.\n\n"
        "Returns\n-------\nNone\n\nRaises\n------\nValueError\n"
        "    For a name that is no column of the dataset.");
  c.def("set_inactive_features", {arg("names").typed(Type::List)}, [](tk::Call& call) -> py::object {
    py::object self = call.self();
    py::list names = str_list(call["names"], "names");
    py::object schema = schema_of(self);
    for (auto n : names) schema.attr("_validate_feature_name_")(n);
    // This is the same list as names, not a copy. str_list made it for this call, so appending
    // does not reach the user's list.
    py::list all = names;
    for (auto n : py::list(self.attr("_protected_features")))
      if (!all.contains(n)) all.append(n);
    // The call puts the columns it is not given back into the model, so the protected ones must be
    // named each time to stay out.
    schema.attr("set_inactive_features")(all);
    return none();
  },
        "Take the listed columns out of the model features and put every other column\n"
        "back in; they stay in the table. Protected features stay out.\n\nParameters\n----------\n"
        "names : list of str\n    The columns to leave out.\n\nReturns\n-------\nNone\n\nRaises\n------\n"
        "ValueError\n    For a name that is no column of the dataset.\nRuntimeError\n"
        "    When the list holds the target or the sample-weight column.");
  c.def("set_protected_features", {arg("names", none())},
        [](tk::Call& call) -> py::object {
          py::object self = call.self();
          require_data(self);
          py::object schema = schema_of(self);
          py::list names = call.none("names") ? py::list() : str_list(call["names"], "names");
          // Goes through the whole list before a column is touched, so a refused name leaves the
          // earlier protection in force.
          for (auto n : names) {
            schema.attr("_validate_feature_name_")(n);
            py::object f = schema.attr("get_feature")(n);
            if (py::bool_(f.attr("is_target")()) || py::bool_(f.attr("is_sample_weight")()))
              value_error("The target and the sample-weight column cannot be protected.");
          }
          // Columns that lose their protection return to the model first, then the new ones leave
          // it. Going from age, sex to sex, race activates age and deactivates sex and race. With
          // None the new list is empty and all the old ones return.
          for (auto n : py::list(self.attr("_protected_features")))
            if (!names.contains(n)) schema.attr("get_feature")(n).attr("activate")();
          for (auto n : names) schema.attr("get_feature")(n).attr("deactivate")();
          // Stored last, because the loop above still needs the earlier names.
          py::setattr(self, "_protected_features", names);
          return none();
        },
        "Set aside protected columns for the fairness tests: they stay in the table and\n"
        "in `get_protected_data`, and leave the model features.\n\nParameters\n----------\n"
        "names : list of str or None, default None\n"
        "    The columns; None or [] clears them (they become model features again).\n\nReturns\n"
        "-------\nNone\n\nRaises\n------\nValueError\n"
        "    Before a table is loaded, for a name that is no column, or for the target or\n"
        "    the sample-weight column.");

  // ---- rows
  c.def("load_dataframe", {arg("data")}, [](tk::Call& call) -> py::object {
    set_raw_data(call.self(), call["data"]);
    return none();
  },
        "Load a table. Its columns are typed (a column with few distinct values is\n"
        "categorical) and the last column becomes the target until `set_target` names\n"
        "another; nothing is printed. Earlier splits, extra datasets and protected\n"
        "features are cleared.\n\nParameters\n----------\ndata : DataFrame\n"
        "    The table; a copy is kept.\n\nReturns\n-------\nNone\n\nRaises\n------\nTypeError\n"
        "    When data is no DataFrame, or a column name is not text.\nValueError\n"
        "    For a table without columns or with duplicate column names.");
  c.def("_set_raw_data", {arg("data")}, [](tk::Call& call) -> py::object {
    set_raw_data(call.self(), call["data"]);
    return none();
  });
  c.def("_set_data", {arg("data", none())}, [](tk::Call& call) -> py::object {
    set_data(call.self(), call["data"]);
    return none();
  }, "Set the working table; without an argument put the raw table back.");
  // Puts a working version of an extra dataset in place. Without a name, the working extra
  // datasets are set back to their raw tables and data is ignored; with a name but no data, just
  // that one is set back.
  c.def("_set_extra_data", {arg("name", none()).typed(Type::Str), arg("data", none())}, [](tk::Call& call) -> py::object {
    py::object self = call.self();
    if (call.none("name")) {
      for (auto kv : raw_extras(self)) extras(self)[kv.first] = kv.second;
      return none();
    }
    py::object name = call["name"];
    if (!raw_extras(self).contains(name)) value_error("Invalid dataset name " + name.cast<std::string>() + ".");
    py::object data = call["data"];
    if (data.is_none()) data = raw_extras(self)[name];
    require_frame(data, "data");
    extras(self)[name] = data;
    return none();
  });
  c.def("set_raw_extra_data", {arg("name").typed(Type::Str), arg("data")},
        [](tk::Call& call) -> py::object {
          py::object self = call.self();
          require_data(self);
          py::object name = call["name"], data = call["data"];
          std::string n = name.cast<std::string>();
          // split_of looks for these names before it looks at the extra datasets, so a table
          // stored under 'main' could not be reached.
          if (n == "main" || n == "train" || n == "test") value_error("Invalid dataset name " + n + ".");
          require_frame(data, "data");
          // Compared with the raw table and not the working one, since preprocessing may have
          // added or dropped columns there.
          py::list columns = raw_table(self).attr("columns").attr("tolist")();
          for (auto col : columns)
            if (!data.attr("columns").contains(col))
              value_error("The extra dataset lacks the column " + py::repr(col).cast<std::string>() + ".");
          // Selecting by this list drops other columns and puts the rest in the order of the raw
          // table, so column j means the same in both.
          py::object copy = own_copy(data[columns]);
          // its text columns become codes as the table comes in, as the main table's do
          std::vector<py::object> texts;
          for (auto col : columns)
            if (tk::arrow_text(copy[col])) texts.push_back(copy[col]);
          // The text columns are collected first and handed over in one call, before the table is
          // stored and can be read by a split.
          tk::prepare_text_codes(texts);
          raw_extras(self)[name] = copy;
          // Both dicts hold the same frame. A name that exists already is replaced in both, and a
          // failure above leaves the earlier one in place.
          extras(self)[name] = copy;  // the working copy is the raw one until a replay
          return none();
        },
        "Add an extra dataset (for example an out-of-time sample); its name becomes a\n"
        "split that the analyses take as `dataset`. `preprocess` replays the recorded\nsteps on it.\n\n"
        "Parameters\n----------\nname : str\n    The split's name; not 'main', 'train' or 'test'.\n"
        "data : DataFrame\n    A table with every column of the raw table (other columns are dropped).\n"
        "\nReturns\n-------\nNone\n\nRaises\n------\nValueError\n"
        "    Before a table is loaded, for a reserved name, or a table that lacks a column.");
  c.def("delete_extra_data", {arg("name").typed(Type::Str)}, [](tk::Call& call) -> py::object {
    py::object self = call.self();
    py::object name = call["name"];
    if (!raw_extras(self).contains(name)) value_error("Invalid dataset name " + name.cast<std::string>() + ".");
    raw_extras(self).attr("pop")(name);
    // The default of None keeps a name that is missing from the working dict from raising; the
    // check above was made on the raw one.
    extras(self).attr("pop")(name, none());
    return none();
  },
        "Remove an extra dataset.\n\nParameters\n----------\nname : str\n    The extra dataset's name.\n"
        "\nReturns\n-------\nNone\n\nRaises\n------\nValueError\n    For a name that is no extra dataset.");
  // Makes the setters for train and test, which work independently. Repeated positions, or rows
  // shared by both splits, are accepted.
  auto idx_setter = [&](const char* name, const char* argname, const char* schema_setter, const char* doc) {
    c.def(name, {arg(argname, none())}, [argname, schema_setter](tk::Call& call) -> py::object {
      py::object self = call.self();
      require_data(self);
      py::object idx = call[argname];
      if (idx.is_none()) {
        schema_of(self).attr(schema_setter)(none());
        return none();
      }
      auto pos = as_positions(idx);
      std::size_t n = py::len(raw_table(self));
      // Negative positions are refused although numpy would count them from the end, because the
      // row mask in active_mask does not read them that way. The loop ends before the schema is
      // touched.
      for (py::ssize_t i = 0; i < pos.size(); ++i)
        if (pos.data()[i] < 0 || static_cast<std::size_t>(pos.data()[i]) >= n)
          value_error("Row position " + std::to_string(pos.data()[i]) + " is outside the table of " +
                      std::to_string(n) + " rows.");
      // Makes a copy, since as_positions may have returned the caller's own array and a later
      // change to it would alter the split.
      schema_of(self).attr(schema_setter)(np("array")(pos, "int64"));
      return none();
    }, doc);
  };
  idx_setter("set_train_idx", "train_idx", "set_train_idx",
             "Set the rows of the 'train' split by position (see also `set_random_split`).\n\nParameters\n"
             "----------\ntrain_idx : array-like of int or None, default None\n"
             "    Row positions in the raw table; None clears them.\n\nReturns\n-------\nNone\n\nRaises\n"
             "------\nValueError\n    Before a table is loaded, or for a position outside the table.\n"
             "TypeError\n    For positions that are not integers.");
  idx_setter("set_test_idx", "test_idx", "set_test_idx",
             "Set the rows of the 'test' split by position (see also `set_random_split`).\n\nParameters\n"
             "----------\ntest_idx : array-like of int or None, default None\n"
             "    Row positions in the raw table; None clears them.\n\nReturns\n-------\nNone\n\nRaises\n"
             "------\nValueError\n    Before a table is loaded, or for a position outside the table.\n"
             "TypeError\n    For positions that are not integers.");
  c.def("set_random_split", {arg("test_ratio", 0.2).typed(Type::Float), arg("random_state", 0).typed(Type::Int)},
        [](tk::Call& call) -> py::object {
          py::object self = call.self();
          require_data(self);
          double ratio = call.as<double>("test_ratio");
          // Written as a negated range test so that NaN is refused as well: each comparison with
          // it is false.
          if (!(ratio > 0.0 && ratio < 1.0)) value_error("test_ratio must lie strictly between 0 and 1.");
          // Draws from the active rows alone. A row that is inactive now lands in neither split
          // and stays outside both even if it is made active later, until a new split is made.
          py::object positions = np("flatnonzero")(active_mask(self));
          py::dict kw;
          kw["test_size"] = ratio;
          kw["random_state"] = call["random_state"];
          // Returns the train part first, then the test part. With 10 active rows and a ratio of
          // 0.2 they hold 8 and 2 positions. It can still raise, for example with too few rows,
          // and then the earlier split remains.
          py::object parts = tk::lookup("sklearn.model_selection.train_test_split")(positions, **kw);
          py::object schema = schema_of(self);
          // The draw shuffles the positions; sorting puts them back in table order, so 7, 0, 3 is
          // stored as 0, 3, 7.
          schema.attr("set_train_idx")(np("sort")(parts[py::int_(0)]).attr("astype")("int64"));
          schema.attr("set_test_idx")(np("sort")(parts[py::int_(1)]).attr("astype")("int64"));
          return none();
        },
        "Split the active rows at random into 'train' and 'test'; the positions of each\n"
        "split are kept in table order.\n\nParameters\n----------\ntest_ratio : float, default 0.2\n"
        "    The share of rows in 'test', strictly between 0 and 1.\nrandom_state : int, default 0\n"
        "    The seed of the draw.\n\nReturns\n-------\nNone\n\nRaises\n------\nValueError\n"
        "    Before a table is loaded, or for a ratio outside (0, 1).");
  c.def("set_active_samples", {arg("sample_idx", none())},
        [](tk::Call& call) -> py::object {
          py::object self = call.self();
          require_data(self);
          py::object schema = schema_of(self);
          // None is not the same as an empty list. None clears the three stored lists and makes
          // all rows active, while an empty list goes on below and makes all of them inactive.
          if (call.none("sample_idx")) {
            for (const char* s : {"set_inactive_sample_idx", "set_inactive_sample_idx_train", "set_inactive_sample_idx_test"})
              schema.attr(s)(none());
            return none();
          }
          auto pos = as_positions(call["sample_idx"]);
          std::size_t n = py::len(raw_table(self));
          // One flag per row, so repeated positions merge and the order of the input does not
          // matter. A position outside the table raises before the schema is changed.
          py::array_t<std::uint8_t> keep(static_cast<py::ssize_t>(n));
          std::fill(keep.mutable_data(), keep.mutable_data() + n, 0);
          for (py::ssize_t i = 0; i < pos.size(); ++i) {
            std::int64_t p = pos.data()[i];
            if (p < 0 || static_cast<std::size_t>(p) >= n)
              value_error("Row position " + std::to_string(p) + " is outside the table of " + std::to_string(n) + " rows.");
            keep.mutable_data()[p] = 1;
          }
          // The schema stores the complement: with 5 rows and 0 and 3 to keep, the inactive rows
          // are 1, 2 and 4.
          py::object inactive = np("flatnonzero")(np("logical_not")(keep)).attr("astype")("int64");
          schema.attr("set_inactive_sample_idx")(inactive);
          for (auto [getter, setter] : {std::pair{"raw_train_idx", "set_inactive_sample_idx_train"},
                                        std::pair{"raw_test_idx", "set_inactive_sample_idx_test"}}) {
            py::object idx = schema.attr(getter);
            // Keeps the inactive rows that belong to this split, sorted and without repeats: train
            // rows 0, 1, 4 with inactive rows 1, 2, 4 give 1, 4. Without a split the list is
            // cleared. split_of filters by the main list and does not read these two.
            schema.attr(setter)(idx.is_none() ? none() : np("intersect1d")(idx, inactive));
          }
          return none();
        },
        "Keep only these rows of the main table active; the inactive rows leave every\nsplit.\n\n"
        "Parameters\n----------\nsample_idx : array-like of int or None, default None\n"
        "    Row positions in the raw table; None makes every row active again.\n\nReturns\n-------\n"
        "None\n\nRaises\n------\nValueError\n"
        "    Before a table is loaded, or for a position outside the table.\nTypeError\n"
        "    For positions that are not integers.");

  define_registry(c);
  c.def("load", {arg("name").typed(Type::Str)},
        [](tk::Call& call) -> py::object {
          py::object self = call.self();
          // Fetched before the dataset changes, so an unknown name leaves the loaded table in
          // place.
          py::object table = tk::lookup("tarsic.data.utils.loading.load_builtin_data")(call["name"]);
          set_raw_data(self, table);
          // Comes after set_raw_data, which carries the old name into the new schema. If the table
          // is refused there, the dataset keeps its name.
          schema_of(self).attr("set_name")(call["name"]);
          return none();
        },
        "Load a demo table by name; the dataset takes its name. As with\n"
        "`load_dataframe`, the columns are typed and the last column becomes the target.\n\nParameters\n"
        "----------\nname : str\n"
        "    'BikeSharing', 'TaiwanCredit', 'SimuCredit' or 'CaliforniaHousing' (see\n"
        "    tarsic.data.utils.loading.BUILTIN_DATASETS).\n\nReturns\n-------\nNone\n\nRaises\n------\n"
        "RuntimeError\n    \"The specified data does not exist.\" for another name.");
  // Closes the definition, so methods and properties have to be registered above, including those
  // added by define_store and define_registry.
  c.finish();
}

}  // namespace

PYBIND11_MODULE(base, m) {
  m.doc() = "The dataset base class.";
  // Importing both modules here makes a failure in either of them show when this module is loaded,
  // and not in the middle of a later call that looks them up.
  tk::import("tarsic.data.schema");
  tk::import("tarsic.data.utils.checks");
  build(m);
}
