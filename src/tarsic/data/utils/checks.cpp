// The column-type rule (numerical, categorical, mixed by the number of
// distinct values and by what converts to numbers) and the cell checks for
// missing values, infinities and repeated rows.
#include <tarsic_tk/columns.hpp>
#include <tarsic_tk/text_codes.hpp>
#include <tarsic_tk/toolkit.hpp>

#include <algorithm>

#include "core/table.hpp"
#include "tarsic/data/columns.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace core = tarsic::core;

namespace {

// float(value) succeeds; a ValueError means no; any other error propagates.
bool is_numeric(py::handle value) {
  // Python's float rules apply: 3, "3.5" and "nan" convert, "abc" raises ValueError, and None or a
  // list raises TypeError, which reaches the caller. The returned float is a new reference and has
  // to be released.
  PyObject* f = PyNumber_Float(value.ptr());
  if (f) {
    Py_DECREF(f);
    return true;
  }
  if (PyErr_ExceptionMatches(PyExc_ValueError)) {
    // The error must be cleared before returning normally, or it would stay pending and surface in
    // a later Python call.
    PyErr_Clear();
    return false;
  }
  throw py::error_already_set();
}

// Takes one of three routes: a numeric buffer is profiled directly, a text column is judged by its
// distinct values, and the rest is converted cell by cell. It returns one of the three handles it
// was given, the very same object, which lets `check_type` compare by identity.
py::object type_of_column(py::handle col, long long max_categories, std::size_t n_rows, py::handle numerical,
                          py::handle categorical, py::handle mixed) {
  // a repeated label selects a frame: let pandas refuse it as it converts
  if (!py::isinstance(col, tk::lookup("pandas.Series")))
    tk::lookup("pandas.to_numeric")(col);
  py::object values = tarsic::data::numeric_values(col);
  if (values) {
    // Plain numeric dtypes convert to themselves: profile the buffer in place.
    core::ColumnProfile p;
    tarsic::data::with_numeric(values, [&](const auto* data, std::size_t n, py::object) {
      // The interpreter lock is released while the raw buffer is scanned; no Python object may be
      // touched in this scope.
      py::gil_scoped_release nogil;
      // A negative limit would turn into a huge unsigned number, so it is raised to 0 here. The
      // comparison below still uses the original limit, under which no count is small enough to be
      // categorical.
      p = core::profile_column(data, n, static_cast<std::size_t>(std::max(0LL, max_categories)));
    });
    // One missing value makes a numeric column numerical however few distinct values it has: 1.0,
    // 2.0, NaN is numerical, while 1.0, 2.0 with a limit of 5 is categorical.
    if (p.has_missing) return py::reinterpret_borrow<py::object>(numerical);
    return py::reinterpret_borrow<py::object>(static_cast<long long>(p.distinct) <= max_categories ? categorical
                                                                                              : numerical);
  }
  py::dict kw;
  // With "coerce" a value that does not convert becomes NaN instead of raising, so counting NaN
  // counts the failures. Values that were missing already count as failures as well.
  kw["errors"] = "coerce";
  if (tk::is_text_dtype(col.attr("dtype"))) {
    // Whether a cell converts depends on its value alone: convert each
    // distinct value once (a text column has few), not every cell.
    py::object uniques;
    std::size_t missing = 0;  // a missing value among the distinct ones: it converts to nothing
    if (tk::TextCodes tc = tk::known_text_codes(col)) {
      // the codes the later steps read too: the text is read once, from its buffer
      uniques = tc.uniques;
      // A negative code marks a missing cell. It has no entry in `uniques`, so it is added to both
      // counts below as one more distinct value that fails.
      missing = tk::lookup("numpy.any")(tk::lookup("numpy.less")(tc.codes, 0)).cast<bool>() ? 1 : 0;
    } else {
      try {
        // `unique` lists a missing value among its results, so `missing` stays 0 on this path and
        // nothing is counted twice.
        uniques = col.attr("unique")();
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;  // unhashable cells: convert them all below
      }
    }
    if (uniques) {
      py::object converted = tk::lookup("pandas.isna")(tk::lookup("pandas.to_numeric")(uniques, **kw));
      auto failed = py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(converted);
      std::size_t n_failed = missing;
      // Distinct "1", "2", "x" and a missing cell give 2 failures out of 4, hence mixed. "a" and
      // "b" fail 2 out of 2, hence categorical. "1" and "2" fail 0, and the limit decides.
      // Distinct is meant as text: "1" and "1.0" are two values.
      for (py::ssize_t i = 0; i < failed.size(); ++i) n_failed += failed.data()[i];
      const std::size_t n_unique = static_cast<std::size_t>(failed.size()) + missing;
      if (n_failed == 0)
        return py::reinterpret_borrow<py::object>(static_cast<long long>(n_unique) <= max_categories ? categorical
                                                                                                   : numerical);
      return py::reinterpret_borrow<py::object>(n_failed < n_unique ? mixed : categorical);
    }
  }
  // Reached by text columns whose cells cannot be hashed and by columns that gave no numeric
  // buffer and are not text. From here on cells are counted, not distinct values.
  py::object converted = tk::lookup("pandas.to_numeric")(col, **kw);
  std::size_t n_missing = converted.attr("isna")().attr("sum")().cast<std::size_t>();
  if (n_missing == 0) {
    long long distinct = col.attr("nunique")().cast<long long>();
    return py::reinterpret_borrow<py::object>(distinct <= max_categories ? categorical : numerical);
  }
  if (tk::is_text_dtype(col.attr("dtype"))) {
    // Fewer failures than rows means at least one cell converted.
    if (n_missing < n_rows) return py::reinterpret_borrow<py::object>(mixed);
    return py::reinterpret_borrow<py::object>(categorical);
  }
  return py::reinterpret_borrow<py::object>(numerical);
}

// Distinct present values of an object column that do not convert to numbers,
// in order of first appearance; an empty list when there are none.
py::list non_numeric_values(py::handle col) {
  // Missing cells are masked out first, because `float(None)` raises TypeError, which `is_numeric`
  // does not swallow.
  py::object present = tk::lookup("pandas.notna")(col).attr("to_numpy")();
  py::object values = col.attr("to_numpy")();
  auto mask = py::array_t<bool>::ensure(present);
  py::list picked;
  py::ssize_t n = mask.size();
  const bool* m = mask.data();
  py::sequence seq = py::reinterpret_borrow<py::sequence>(values);
  for (py::ssize_t i = 0; i < n; ++i) {
    if (!m[i]) continue;
    py::object v = seq[i];
    if (!is_numeric(v)) picked.append(v);
  }
  if (picked.empty()) return picked;
  // An object array filled one element at a time keeps each value as the Python object it was;
  // building an array from the list would let numpy choose a string type. The cells "a", "1", "b",
  // "a", None are picked as a, b, a and returned as a, b.
  py::object arr = tk::lookup("numpy.empty")(picked.size(), "object");
  for (std::size_t i = 0; i < picked.size(); ++i) arr[py::int_(i)] = picked[i];
  return tk::lookup("pandas.unique")(arr).attr("tolist")();
}

}  // namespace

PYBIND11_MODULE(checks, m) {
  m.doc() = "Column-type checks and cell checks of tables.";
  py::module_ constants = tk::import("tarsic.utils.constants");
  // `check_type` reads these from the module at each call, so its results carry the objects bound
  // here.
  for (const char* n : {"NUMERICAL", "CATEGORICAL", "MIXED"}) m.attr(n) = constants.attr(n);
  m.attr("np") = tk::import("numpy");
  m.attr("pd") = tk::import("pandas");

  using tk::arg;
  const std::string mod = "tarsic.data.utils.checks";
  auto add = [&](const char* name, py::object f) {
    tk::place(f, mod, name);
    m.attr(name) = f;
  };

  add("check_nan",
      tk::function("check_nan", {arg("data")},
                   [](tk::Call& c) -> py::object {
                     // By pandas' rules infinities and empty strings do not count as missing.
                     return tk::lookup("pandas.DataFrame")(c["data"]).attr("isna")().attr("values");
                   },
                   "Boolean mask of the missing cells (NaN, None, NaT) of the table built from `data`."));
  add("check_inf",
      tk::function("check_inf", {arg("data")},
                   [](tk::Call& c) -> py::object {
                     py::object inf = tk::lookup("numpy.inf");
                     py::list both;
                     both.append(inf);
                     both.append(py::float_(-HUGE_VAL));
                     // `isin` matches by equality, so NaN cells come out False.
                     return tk::lookup("pandas.DataFrame")(c["data"]).attr("isin")(both).attr("values");
                   },
                   "Boolean mask of the cells equal to positive or negative infinity."));
  add("is_numeric",
      tk::function("is_numeric", {arg("value")},
                   [](tk::Call& c) -> py::object { return py::object(py::bool_(is_numeric(c["value"]))); },
                   "Whether float(value) succeeds; other errors than ValueError propagate."));
  add("check_type",
      tk::function(
          "check_type", {arg("df"), arg("max_categories", 5).typed(tk::Type::Int)},
          [m](tk::Call& c) -> py::object {
            py::object df = c["df"];
            py::object columns = df.attr("columns");
            long long cap = c.as<long long>("max_categories");
            std::size_t n_rows = py::len(df);
            py::object numerical = m.attr("NUMERICAL"), categorical = m.attr("CATEGORICAL"),
                       mixed = m.attr("MIXED");
            py::list types;
            py::list mixed_labels;
            // the text columns' codes all at once, side by side
            std::vector<py::object> texts;
            for (auto label : columns) {
              py::object col = df[label];
              // A repeated label yields a frame instead of a series. It is passed over here and
              // left to `type_of_column` to refuse.
              if (py::isinstance(col, tk::lookup("pandas.Series")) && tk::arrow_text(col)) texts.push_back(col);
            }
            // Has to run before the typing loop, in which `type_of_column` asks for codes already
            // known for each text column.
            tk::prepare_text_codes(texts);
            for (auto label : columns) {
              py::object col = df[label];
              py::object t = type_of_column(col, cap, n_rows, numerical, categorical, mixed);
              types.append(t);
              if (t.is(mixed)) mixed_labels.append(label);
            }
            py::dict mixed_values;
            for (auto label : mixed_labels) {
              py::list values = non_numeric_values(df[label]);
              // A column can be mixed without having such values: "1" beside None has one failure
              // out of two, but None is no present value. It then gets no entry here, though its
              // type stays mixed.
              if (!values.empty()) mixed_values[label] = values;
            }
            return py::object(py::make_tuple(types, mixed_values));
          },
          "Type every column of a data frame.\n\n"
          "A column whose values all convert to numbers is categorical with at most\n"
          "`max_categories` distinct values, else numerical; an object column where only\n"
          "some values convert is mixed (none: categorical); any other column with missing\n"
          "values is numerical.\n\n"
          "Returns\n-------\n(ordered_column_types, mixed_values_columns): the list of types in column\n"
          "order, and for each mixed column with non-numeric values the list of those\n"
          "distinct values in order of first appearance."));
  add("check_duplicate",
      tk::function("check_duplicate", {arg("data")},
                   [](tk::Call& c) -> py::object {
                     py::object df = tk::lookup("pandas.DataFrame")(c["data"]);
                     py::dict kw;
                     // By default `duplicated` leaves the first occurrence unmarked; False marks
                     // them all. For rows A, B, A the result holds the rows labelled 0 and 2.
                     kw["keep"] = false;
                     return df.attr("loc")[df.attr("duplicated")(**kw)];
                   },
                   "Every row that has an identical row in the table, all occurrences, with their\n"
                   "own index labels."));
}
