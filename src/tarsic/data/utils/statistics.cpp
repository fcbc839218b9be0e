// Statistics of a data summary: the overview of a split and the record of
// each column by its feature type. Every column is converted once (doubles
// or pandas codes) and its figures come from the numeric core, columns
// spread over the cores.
#include <tarsic_tk/toolkit.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "core/column_stats.hpp"
#include "core/parallel.hpp"
#include "tarsic/data/utils/typed_columns.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace core = tarsic::core;
namespace data = tarsic::data;

namespace {

// The order matters: overview() casts the first three to the indexes 0, 1 and 2 of its counters,
// and leaves out Other, which has no counter.
enum class Kind { Numerical, Categorical, Mixed, Other };

py::object constant(const char* name) { return tk::import("tarsic.utils.constants").attr(name); }

// An unknown type is no error: it becomes Other, which is coded like a categorical column and
// still counts towards missing cells and duplicated rows.
Kind kind_of(py::handle type) {
  py::object t = py::reinterpret_borrow<py::object>(type);
  if (t.equal(constant("NUMERICAL"))) return Kind::Numerical;
  if (t.equal(constant("CATEGORICAL"))) return Kind::Categorical;
  if (t.equal(constant("MIXED"))) return Kind::Mixed;
  return Kind::Other;
}

// Halves go away from zero: 12.125 becomes 1212.5, then 1213, then 12.13, where Python's own round
// gives 12.12.
double round2(double v) { return std::round(v * 100.0) / 100.0; }

// One column, converted, with the figures the core gives for it.
struct Work {
  // A Work is held by unique_ptr and passed by reference: `numbers.data` may point into its own
  // `read`, so a copy would still point to the buffer of the first one.
  Kind kind = Kind::Other;
  tk::Column numbers;        // numerical, mixed
  data::Coded codes;         // categorical, mixed (its texts), other
  data::Coded row_codes;     // mixed: every value coded (duplicated rows, distinct values)
  std::size_t missing = 0;   // mixed: truly missing values
  std::size_t n_codes = 0;   // categories behind `codes`
  // An object column of our own split is read by the workers, beside the
  // figures, when its cells are plain (floats, texts, None); else `deferred`
  // sends it to the full conversion afterwards.
  data::Cells cells;
  bool deferred = false;
  // A float64 column of the dataset's table read through the split's row
  // positions: gathered by the worker when the rows are not one run.
  const std::int64_t* rows = nullptr;
  std::vector<double> read;
  data::PlainCodes plain;
  core::NumericSummary numeric;
  core::CategoryCounts counts;
};

// Converts column j by its kind, or, for an object column of a 2-D split of our own, just notes
// where the cells are and leaves the reading to compute(). Called with the GIL held.
std::unique_ptr<Work> convert(const py::array& data, py::ssize_t j, Kind kind, bool own_split) {
  auto w = std::make_unique<Work>();
  w->kind = kind;
  if (own_split && data.ndim() == 2 && data::is_object(data)) {
    w->cells = data::cells(data::column_of(data, j));  // read by compute()
  } else if (kind == Kind::Numerical) {
    w->numbers = data::numbers(data, j);
  } else if (kind == Kind::Mixed) {
    data::MixedColumn m = data::mixed(data::column_of(data, j));
    w->numbers = std::move(m.numbers);
    w->codes.codes = std::move(m.texts);
    // Copied before `m.all` is moved from on the next line. Text codes and row codes index the
    // same list of distinct values, so a code means the same value in both.
    w->codes.uniques = m.all.uniques;
    w->row_codes = std::move(m.all);
    w->missing = m.missing;
  } else {
    w->codes = data::coded(data::column_of(data, j));
  }
  return w;
}

// Points `numbers` at a buffer without copying it. The buffer has to belong to the same Work and
// must not be resized afterwards.
void use_doubles(Work& w, std::vector<double>& values) {
  w.numbers.data = values.data();
  w.numbers.stride = 1;
  w.numbers.size = static_cast<py::ssize_t>(values.size());
}

// A worker's reading of a plain object column; false when it is not plain.
bool read_plain(Work& w) {
  // Runs on a worker without the GIL, so no Python object may be created here; the list of
  // distinct values is left for compute() to build.
  if (w.kind == Kind::Numerical) {
    if (!data::plain_numbers(w.cells, w.read)) return false;
    use_doubles(w, w.read);
    return true;
  }
  w.plain = data::plain_codes(w.cells);
  if (!w.plain.ok) return false;
  w.n_codes = w.plain.firsts.size();
  if (w.kind != Kind::Mixed) {
    w.codes.codes = std::move(w.plain.codes);
    return true;
  }
  const std::size_t n = w.plain.codes.size();
  // Splits a mixed column in two. If the cells 1.5, "a", None, "a" have the codes 0, 1, -1, 1,
  // then `read` becomes 1.5, NaN, NaN, NaN, the text codes become -1, 1, -1, 1 and `missing` is 1.
  w.read.assign(n, std::numeric_limits<double>::quiet_NaN());
  w.codes.codes.assign(n, -1);
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t k = w.plain.codes[i];
    if (k < 0)
      ++w.missing;
    else if (w.plain.is_number[static_cast<std::size_t>(k)])
      w.read[i] = w.plain.number[static_cast<std::size_t>(k)];
    else
      w.codes.codes[i] = k;
  }
  // Moved after the loop, which still reads `plain.codes`. `plain` itself is needed once more, by
  // plain_uniques() in compute().
  w.row_codes.codes = std::move(w.plain.codes);
  use_doubles(w, w.read);
  return true;
}

// A mixed column gets both summaries: the numeric one, where its texts are NaN, and the category
// counts of its texts. Workers call this without the GIL, so it must stay free of Python calls.
void figures(Work& w) {
  if (w.kind == Kind::Numerical || w.kind == Kind::Mixed)
    w.numeric = core::summarize_numeric({w.numbers.data, w.numbers.stride, static_cast<std::size_t>(w.numbers.size)});
  if (w.kind != Kind::Numerical) w.counts = core::count_categories(w.codes.data(), w.codes.size(), w.n_codes);
}

// The core's figures of the columns, spread over the cores.
void compute(std::vector<std::unique_ptr<Work>>& works) {
  // py::len needs the GIL, so these category counts are settled before the workers start. A column
  // still to be read from its cells has no list of distinct values yet; read_plain() sets its
  // count.
  for (auto& w : works)
    if (!w->cells.base) w->n_codes = py::len(w->codes.uniques);
  {
    py::gil_scoped_release nogil;
    // The worker for index k writes to works[k] alone, so no lock is needed.
    core::parallel_for(works.size(), core::thread_budget(), [&](std::size_t k) {
      Work& w = *works[k];
      if (w.rows) {
        const std::size_t n = static_cast<std::size_t>(w.numbers.size);
        w.read.resize(n);
        // Pointer, stride and length are saved before use_doubles() overwrites `numbers`. With row
        // positions 4, 0, 2 and a step of 3, the values come from src[12], src[0] and src[6].
        const double* src = w.numbers.data;
        const py::ssize_t step = w.numbers.stride;
        for (std::size_t i = 0; i < n; ++i) w.read[i] = src[w.rows[i] * step];
        use_doubles(w, w.read);
      }
      // A column that is not plain leaves here without figures; the loop after the parallel part,
      // which holds the GIL again, converts it and makes them.
      if (w.cells.base && !read_plain(w)) {
        w.deferred = true;
        return;
      }
      figures(w);
    });
  }
  for (auto& w : works) {
    if (w->deferred) {
      // Reads the kept column array anew as a single column, hence position 0; passing false
      // forces the full conversion instead of noting the cells again. The old Work is released by
      // the assignment, after convert() has used its array and kind.
      w = convert(w->cells.keep, 0, w->kind, false);
      // The new Work was not there for the first loop, so its category count is set before
      // figures() needs it.
      w->n_codes = py::len(w->codes.uniques);
      figures(*w);
    } else if (w->cells.base && w->kind != Kind::Numerical) {
      // The worker made codes without Python objects, so the values behind them are built now. Row
      // codes and text codes share one numbering, hence the same list for both.
      w->codes.uniques = data::plain_uniques(w->plain);
      w->row_codes.uniques = w->codes.uniques;
    }
  }
}

// `missing` and `unique` are passed in because the numeric summary of a mixed column sees its
// texts as NaN, while the record wants the figures of the whole column.
void put_numeric(py::dict& r, const core::NumericSummary& s, std::size_t missing, std::size_t unique) {
  r["missing"] = py::int_(missing);
  r["inf"] = py::int_(s.inf);
  r["unique"] = py::int_(unique);
  r["mean"] = py::float_(s.mean);
  r["std"] = py::float_(s.std);
  r["min"] = py::float_(s.min);
  r["25%"] = py::float_(s.q25);
  r["median"] = py::float_(s.median);
  r["75%"] = py::float_(s.q75);
  r["max"] = py::float_(s.max);
}

// "categories", "counts", "percentage": by count descending; shares of the
// `base` non-missing values, in percent, rounded to 2 decimals.
void put_categories(py::dict& r, const Work& w, std::size_t base) {
  py::list categories, counts, percentage;
  for (std::int64_t k : w.counts.order) {
    const std::size_t c = w.counts.counts[static_cast<std::size_t>(k)];
    categories.append(w.codes.uniques[static_cast<std::size_t>(k)]);
    counts.append(py::int_(c));
    // For a mixed column `base` includes the numbers, so the shares can add up to less than 100:
    // four times "a" beside four numbers gives 50.0. A base of 0 gives NaN instead of a division
    // by zero.
    percentage.append(py::float_(base ? round2(100.0 * static_cast<double>(c) / static_cast<double>(base)) : NAN));
  }
  r["categories"] = categories;
  r["counts"] = counts;
  r["percentage"] = percentage;
}

// Expects a Work that has been through compute(). The last branch takes whatever is neither
// numerical nor categorical as mixed, so the split functions put None for Kind::Other instead of
// calling this.
py::dict record(py::handle name, const Work& w) {
  py::dict r;
  r["name"] = name;
  if (w.kind == Kind::Numerical) {
    r["type"] = constant("NUMERICAL");
    put_numeric(r, w.numeric, w.numeric.missing, w.numeric.unique);
  } else if (w.kind == Kind::Categorical) {
    r["type"] = constant("CATEGORICAL");
    r["missing"] = py::int_(w.counts.missing);
    r["unique"] = py::int_(w.counts.order.size());
    // Runs to three whatever the number of categories, so the keys exist in each categorical
    // record; with two categories top3 and top3-counts are None.
    for (std::size_t t = 0; t < 3; ++t) {
      const std::string key = "top" + std::to_string(t + 1);
      if (t < w.counts.order.size()) {
        const std::int64_t k = w.counts.order[t];
        r[key.c_str()] = w.codes.uniques[static_cast<std::size_t>(k)];
        r[(key + "-counts").c_str()] = py::int_(w.counts.counts[static_cast<std::size_t>(k)]);
      } else {
        r[key.c_str()] = py::none();
        r[(key + "-counts").c_str()] = py::none();
      }
    }
    put_categories(r, w, w.codes.size() - w.counts.missing);
  } else {
    r["type"] = constant("MIXED");
    put_numeric(r, w.numeric, w.missing, py::len(w.row_codes.uniques));
    put_categories(r, w, w.codes.size() - w.missing);
  }
  return r;
}

std::size_t missing_of(const Work& w) {
  if (w.kind == Kind::Numerical) return w.numeric.missing;
  // The missing count of the categories would not do here: in the text codes of a mixed column, -1
  // stands for numbers as well as for missing cells.
  if (w.kind == Kind::Mixed) return w.missing;
  return w.counts.missing;
}

py::dict overview(const std::vector<std::unique_ptr<Work>>& works, const py::list& types, std::size_t n_rows) {
  std::size_t counts[3] = {0, 0, 0}, missing = 0;
  for (auto t : types) {
    Kind k = kind_of(t);
    if (k != Kind::Other) ++counts[static_cast<int>(k)];
  }
  std::vector<core::KeyColumn> keys;
  for (const auto& w : works) {
    missing += missing_of(*w);
    core::KeyColumn key;
    if (w->kind == Kind::Numerical) {
      key.values = w->numbers.data;
      key.stride = w->numbers.stride;
    } else {
      // In `codes` a mixed column marks its numbers with -1, so rows holding 1 and 2 would look
      // equal; row_codes tells them apart. The key borrows its pointers from `works`.
      key.codes = w->kind == Kind::Mixed ? w->row_codes.data() : w->codes.data();
    }
    keys.push_back(key);
  }
  std::size_t duplicated;
  {
    py::gil_scoped_release nogil;
    duplicated = core::count_duplicated_rows(keys, n_rows, core::thread_budget());
  }
  const std::size_t cells = n_rows * works.size();
  py::dict o;
  o["n_samples"] = py::int_(n_rows);
  o["n_features"] = py::int_(works.size());
  o["numerical"] = py::int_(counts[0]);
  o["categorical"] = py::int_(counts[1]);
  o["mixed"] = py::int_(counts[2]);
  o["missing_cells"] = py::int_(missing);
  // 3 missing cells in 10 rows of 4 columns give 7.5; a table without cells gives 0.0 instead of a
  // division by zero.
  o["missing_percent"] = py::float_(cells ? round2(100.0 * static_cast<double>(missing) / static_cast<double>(cells)) : 0.0);
  o["duplicated_rows"] = py::int_(duplicated);
  return o;
}

py::array as_array(py::handle data) { return tk::import("numpy").attr("asarray")(data); }

// A 1-D input counts as one column: shape (5,) becomes (5, 1).
py::array as_table(py::handle data) {
  py::array a = as_array(data);
  if (a.ndim() == 1) a = a.attr("reshape")(-1, 1);
  if (a.ndim() != 2) tk::raise(PyExc_ValueError, "Argument 'data' must be a two-dimensional array");
  return a;
}

// The cells of a row-major object split, column after column: one pass
// over the rows on every core, so each column's cells are then read in order
// (a column of a row-major table strides over the whole row).
struct ByColumn {
  // Borrowed pointers that hold no references: the table must stay alive while they are read, and
  // this object must outlive the reading of the Works whose cells point into it.
  std::vector<PyObject*> cells;
  std::size_t rows = 0;
};

// Cell (i, j) goes to slot j * n + i: with 3 rows and 2 columns, row 1 of column 1 lands in slot
// 4. Strides are turned from bytes into pointer steps, so a sliced or column-major table is read
// correctly too.
void gather_columns(const py::array& table, ByColumn& out) {
  const std::size_t n = static_cast<std::size_t>(table.shape(0)), p = static_cast<std::size_t>(table.shape(1));
  out.rows = n;
  out.cells.resize(n * p);
  const py::ssize_t rs = table.strides(0) / static_cast<py::ssize_t>(sizeof(PyObject*));
  const py::ssize_t cs = table.strides(1) / static_cast<py::ssize_t>(sizeof(PyObject*));
  PyObject* const* src = static_cast<PyObject* const*>(table.data());
  PyObject** dst = out.cells.data();
  // Addresses are copied without reading the objects or changing their reference counts, so the
  // GIL is not needed. Threads take separate row ranges and thus write separate slots.
  py::gil_scoped_release nogil;
  core::parallel_ranges(n, core::thread_budget(), 1 << 14, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
      for (std::size_t j = 0; j < p; ++j) dst[j * n + i] = src[static_cast<py::ssize_t>(i) * rs + static_cast<py::ssize_t>(j) * cs];
  });
}

std::vector<std::unique_ptr<Work>> convert_all(const py::array& table, const py::list& types, bool own_split,
                                               ByColumn* by_column = nullptr) {
  const py::ssize_t p = table.shape(1);
  if (static_cast<py::ssize_t>(py::len(types)) != p)
    tk::raise(PyExc_ValueError, "Argument 'feature_types' must give one type per column of 'data' (" +
                                    std::to_string(p) + " columns, " + std::to_string(py::len(types)) + " types)");
  // A table without rows is left out because an empty vector may give a null pointer, and
  // compute() takes a null `cells.base` to mean that the column is already converted.
  const bool gather = own_split && by_column && data::is_object(table) && table.shape(0) > 0;
  if (gather) gather_columns(table, *by_column);
  std::vector<std::unique_ptr<Work>> works;
  for (py::ssize_t j = 0; j < p; ++j) {
    works.push_back(convert(table, j, kind_of(types[j]), own_split));
    // `cells.keep` is left as convert() set it, since a deferred conversion falls back on that
    // array.
    if (gather) {
      // the same cells, read from the gathered copy (the split keeps them alive)
      works.back()->cells.base = by_column->cells.data() + static_cast<std::size_t>(j) * by_column->rows;
      works.back()->cells.stride = 1;
    }
  }
  return works;
}

// Numerical columns as the dataset hands them over (1-D float64 arrays of its
// whole table, possibly strided, and the split's row positions into them):
// read in place when the positions are one run of rows, no Python object per
// value either way. A column given as None is read from the next column of
// `cells`, the split's cells of those columns alone (by_column keeps them).
std::vector<std::unique_ptr<Work>> from_columns(const py::list& columns, const py::list& types,
                                                const py::array_t<std::int64_t>& rows, py::handle cells,
                                                ByColumn& by_column) {
  if (py::len(types) != py::len(columns))
    tk::raise(PyExc_ValueError, "Argument 'feature_types' must give one type per column of 'columns' (" +
                                    std::to_string(py::len(columns)) + " columns, " +
                                    std::to_string(py::len(types)) + " types)");
  const std::size_t n = static_cast<std::size_t>(rows.size());
  const std::int64_t* r = rows.data();
  bool run = true;
  std::int64_t lo = n ? r[0] : 0, hi = lo;
  // One pass finds both whether the positions are consecutive and their bounds. 5, 6, 7 is a run;
  // 5, 7, 6 is not, though its bounds are the same 5 and 7.
  for (std::size_t i = 1; i < n; ++i) {
    run = run && r[i] == r[0] + static_cast<std::int64_t>(i);
    lo = std::min(lo, r[i]);
    hi = std::max(hi, r[i]);
  }
  py::list other_types;
  for (std::size_t j = 0; j < columns.size(); ++j)
    if (columns[j].is_none()) other_types.append(types[j]);
  std::vector<std::unique_ptr<Work>> others;
  if (!other_types.empty()) {
    if (cells.is_none()) tk::raise(PyExc_ValueError, "Argument 'cells' must hold the columns given as None");
    py::array table = as_table(cells);
    if (static_cast<std::size_t>(table.shape(0)) != n)
      tk::raise(PyExc_ValueError, "Argument 'cells' must have one row per position of 'rows'");
    others = convert_all(table, other_types, true, &by_column);
  }
  std::vector<std::unique_ptr<Work>> works;
  // The columns of `cells` are handed out in order: for [A, None, B, None], others[0] goes to
  // position 1 and others[1] to position 3.
  std::size_t next = 0;
  for (std::size_t j = 0; j < columns.size(); ++j) {
    if (columns[j].is_none()) {
      works.push_back(std::move(others[next++]));
      continue;
    }
    if (kind_of(types[j]) != Kind::Numerical)
      tk::raise(PyExc_ValueError, "Argument 'feature_types' must be numerical for every array of 'columns'");
    py::array a = py::reinterpret_borrow<py::array>(columns[j]);
    // The data is stepped in whole doubles, so the byte stride must be a multiple of their size:
    // 24 bytes become a stride of 3, while 12 bytes are refused.
    if (!a.dtype().equal(py::dtype::of<double>()) || a.ndim() != 1 || a.strides(0) % static_cast<py::ssize_t>(sizeof(double)))
      tk::raise(PyExc_ValueError, "Argument 'columns' must hold one-dimensional float64 arrays");
    // Tested for each array, as their lengths may differ. An empty selection has no position to
    // test.
    if (n && (lo < 0 || hi >= a.shape(0)))
      tk::raise(PyExc_ValueError, "Argument 'rows' holds a position outside a column");
    auto w = std::make_unique<Work>();
    w->kind = Kind::Numerical;
    w->numbers.keep = a;
    w->numbers.stride = a.strides(0) / static_cast<py::ssize_t>(sizeof(double));
    w->numbers.data = static_cast<const double*>(a.data());
    w->numbers.size = static_cast<py::ssize_t>(n);
    // A run starting at row 5 with stride 3 is read in place from 15 doubles further on. Otherwise
    // the Work borrows the position array and compute() gathers the values, so the caller must
    // keep `rows` alive until then.
    if (run && n)
      w->numbers.data += r[0] * w->numbers.stride;
    else
      w->rows = r;
    works.push_back(std::move(w));
  }
  return works;
}

py::object one_column(tk::Call& c, Kind kind) {
  py::array col = as_array(c["data"]);
  // A table of one column, shape (n, 1), is accepted and flattened; wider tables fail the next
  // test.
  if (col.ndim() == 2 && col.shape(1) == 1) col = col.attr("ravel")();
  if (col.ndim() != 1) tk::raise(PyExc_ValueError, "Argument 'data' must be one column");
  std::vector<std::unique_ptr<Work>> works;
  works.push_back(convert(col, 0, kind, false));
  compute(works);
  return record(c["name"], *works[0]);
}

}  // namespace

PYBIND11_MODULE(statistics, m) {
  m.doc() = "Statistics of the data summary: the overview of a split and per-column records.";
  using tk::arg;
  const std::string mod = "tarsic.data.utils.statistics";
  auto add = [&](const char* name, std::vector<tk::Param> params, tk::Body body, const char* doc) {
    py::object f = tk::function(name, std::move(params), std::move(body), doc);
    tk::place(f, mod, name);
    m.attr(name) = f;
  };
  add("analyze_overview", {arg("data"), arg("feature_types")},
      [](tk::Call& c) -> py::object {
        py::array table = as_table(c["data"]);
        py::list types(c["feature_types"]);
        // With false, object columns are converted right here under the GIL instead of being read
        // by the workers.
        auto works = convert_all(table, types, false);
        compute(works);
        return overview(works, types, static_cast<std::size_t>(table.shape(0)));
      },
      "Overview of a split: `data` holds its columns (any element types), `feature_types`\n"
      "one type per column.\n\n"
      "Returns\n-------\ndict with 'n_samples', 'n_features', 'numerical', 'categorical', 'mixed' (the\n"
      "number of columns of each type), 'missing_cells' (missing values in all columns),\n"
      "'missing_percent' (their share of all cells, in percent, 2 decimals) and\n"
      "'duplicated_rows' (rows equal to an earlier row).");
  add("analyze_numerical", {arg("name"), arg("data")},
      [](tk::Call& c) -> py::object { return one_column(c, Kind::Numerical); },
      "Record of a numerical column: 'name', 'type', 'missing' (NaN or None), 'inf'\n"
      "(infinite values), 'unique' (distinct non-missing values), then 'mean', 'std'\n"
      "(sample), 'min', '25%', 'median', '75%' and 'max' of the finite values (NaN when\n"
      "there are none; linear quantiles, as pandas' describe).");
  add("analyze_categorical", {arg("name"), arg("data")},
      [](tk::Call& c) -> py::object { return one_column(c, Kind::Categorical); },
      "Record of a categorical column: 'name', 'type', 'missing', 'unique', the three\n"
      "most frequent categories 'top1' .. 'top3' with their 'top1-counts' .. 'top3-counts'\n"
      "(None where the column has fewer categories; ties go to the first seen), and\n"
      "'categories', 'counts', 'percentage' (share of the non-missing values, in percent)\n"
      "of every category, most frequent first.");
  add("analyze_mixed", {arg("name"), arg("data")},
      [](tk::Call& c) -> py::object { return one_column(c, Kind::Mixed); },
      "Record of a mixed column: 'name', 'type', 'missing', then the figures of a\n"
      "numerical column over the values that read as numbers ('unique' counts every\n"
      "distinct non-missing value), and 'categories', 'counts', 'percentage' (share of\n"
      "the non-missing values, in percent) of the values that do not.");
  add("_summarize_split", {arg("data"), arg("feature_names"), arg("feature_types")},
      [](tk::Call& c) -> py::object {
        py::array table = as_table(c["data"]);
        py::list names(c["feature_names"]), types(c["feature_types"]);
        // Declared before `works`, thus destroyed after them, and alive through compute(), whose
        // workers read the cells from it.
        ByColumn by_column;
        auto works = convert_all(table, types, true, &by_column);
        compute(works);
        py::dict o = overview(works, types, static_cast<std::size_t>(table.shape(0)));
        py::list records;
        // A column beyond the end of `names` gets no record, though the overview still counts it.
        for (std::size_t j = 0; j < works.size() && j < py::len(names); ++j)
          records.append(works[j]->kind == Kind::Other ? py::object(py::none()) : py::object(record(names[j], *works[j])));
        return py::make_tuple(o, records);
      },
      "The overview and the column records of a split in one conversion per column\n"
      "(None for a column of another type), as analyze_overview and analyze_* give them.");
  add("_summarize_columns", {arg("columns"), arg("rows"), arg("feature_names"), arg("feature_types"), arg("cells", py::none())},
      [](tk::Call& c) -> py::object {
        py::list columns(c["columns"]), names(c["feature_names"]), types(c["feature_types"]);
        // Asks for contiguous int64 positions, since from_columns() walks the raw pointer.
        // ensure() gives an empty object on failure, which the next line tests. `rows` has to stay
        // in scope until compute() is done.
        auto rows = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(c["rows"]);
        if (!rows || rows.ndim() != 1) tk::raise(PyExc_ValueError, "Argument 'rows' must be one-dimensional positions");
        ByColumn by_column;
        auto works = from_columns(columns, types, rows, c["cells"], by_column);
        compute(works);
        py::dict o = overview(works, types, static_cast<std::size_t>(rows.size()));
        py::list records;
        for (std::size_t j = 0; j < works.size() && j < py::len(names); ++j)
          records.append(works[j]->kind == Kind::Other ? py::object(py::none()) : py::object(record(names[j], *works[j])));
        return py::make_tuple(o, records);
      },
      "As _summarize_split, the numerical columns handed over as the dataset's\n"
      "`_numeric_columns` gives them: 1-D float64 `columns` of the whole table (None\n"
      "for a column read from `cells`, the split's cells of those columns in order)\n"
      "and the split's `rows` positions into them.");
}
