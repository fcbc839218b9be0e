// The correlation view: the association matrix of chosen columns of a split
// and its heatmap.
#include "tarsic/data/exploration/views.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/parallel.hpp"
#include "core/table.hpp"
#include "tarsic/data/utils/typed_columns.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace v = tarsic::data::views;
namespace core = tarsic::core;
namespace data = tarsic::data;

namespace {

const char* kDoc =
    "Measure the pairwise association of chosen columns of a split and draw the matrix.\n\n"
    "Two numerical columns are measured by `method`, two categorical ones by the\n"
    "symmetric uncertainty coefficient (Theil's U), a numerical and a categorical one by\n"
    "the correlation ratio (a mixed column counts as categorical). Each pair uses the\n"
    "rows where both of its columns hold a value (pairwise complete rows, as pandas'\n"
    "`corr` takes them): a column without values leaves only its own row and column\n"
    "NaN. Infinite values count as missing, and a warning names their columns.\n\n"
    "Parameters\n----------\n"
    "features : list or tuple of str, optional\n    The columns, in the order of the matrix; None takes every column of the\n"
    "    dataset, the target included.\n"
    "dataset : str, default 'main'\n    The split.\n"
    "method : str, default 'pearson'\n    'pearson', 'spearman', 'kendall' (tau-b) or 'xicor' (Chatterjee's xi, the\n"
    "    larger of its two directions).\n"
    "sample_size : int, optional\n    The most rows used, drawn before cleaning; None uses every row.\n"
    "random_state : int, default 0\n    Seed of numpy's process-wide generator for the row draw.\n\n"
    "Returns\n-------\nValidationResult with key 'data_corr_view': its table is the matrix (rows and\n"
    "columns in the order of `features`), its options the heatmap.";

// Infinite values of a column-major matrix (n x k) become missing, in place:
// each pair of columns is then measured on its own complete rows. A warning
// names the columns that held any, and how many.
py::object infinite_as_missing(py::array_t<double, py::array::f_style> out, py::handle names) {
  const std::size_t n = static_cast<std::size_t>(out.shape(0)), k = static_cast<std::size_t>(out.shape(1));
  double* o = out.mutable_data();
  std::vector<std::size_t> infinite(k, 0);
  {
    py::gil_scoped_release nogil;
    core::parallel_for(k, core::thread_budget(), [&](std::size_t j) {
      double* col = o + j * n;
      for (std::size_t i = 0; i < n; ++i)
        if (std::isinf(col[i])) {
          col[i] = std::numeric_limits<double>::quiet_NaN();
          ++infinite[j];
        }
    });
  }
  std::string listed;
  for (std::size_t j = 0; j < k; ++j)
    if (infinite[j])
      listed += (listed.empty() ? "" : ", ") + py::repr(names[py::int_(j)]).cast<std::string>() + " (" +
                std::to_string(infinite[j]) + ")";
  if (!listed.empty())
    tk::lookup("warnings.warn")("Infinite values left out of the correlations, as missing values are: " + listed +
                                    ".",
                                tk::lookup("builtins.UserWarning"), 3);
  return std::move(out);
}

// The drawn rows of numerical columns of get_data's array, cleaned as
// clean_nan_inf cleans them, as a column-major matrix whose columns the
// correlation helper reads in place (for a dataset that cannot hand over
// its numbers directly, or columns it does not hold as plain numbers).
//
// An object split (the dataset's own) is read cell by cell on all cores
// straight into the matrix, and when every row is drawn in order its clean
// rows are moved up in place: one copy of the used columns in all.
py::object clean_numbers(const py::array& split, const py::object& drawn, const std::vector<py::ssize_t>& used,
                         py::handle names) {
  py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> rows(drawn);
  const std::int64_t* r = rows.data();
  const std::size_t n = static_cast<std::size_t>(rows.size()), k = used.size();
  const std::size_t total = static_cast<std::size_t>(split.shape(0));
  bool identity = n == total;
  for (std::size_t i = 0; identity && i < n; ++i) identity = r[i] == static_cast<std::int64_t>(i);
  const std::size_t workers = core::thread_budget();
  if (data::is_object(split) && identity) {
    py::array_t<double, py::array::f_style> out({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(k)});
    double* o = out.mutable_data();
    std::vector<data::Cells> cells;
    for (py::ssize_t p : used) cells.push_back(data::cells(data::column_of(split, p)));
    std::vector<std::vector<double>> scratch(workers);
    std::vector<std::uint8_t> plain(k, 0);
    {
      py::gil_scoped_release nogil;
      core::parallel_for_workers(k, workers, [&](std::size_t j, std::size_t w) {
        plain[j] = data::plain_numbers(cells[j], scratch[w]);
        if (plain[j]) std::copy(scratch[w].begin(), scratch[w].end(), o + j * n);
      });
    }
    for (std::size_t j = 0; j < k; ++j)
      if (!plain[j]) {  // cells other than floats and None: Python's conversion
        const tk::Column c = data::numbers(split, used[j]);
        for (std::size_t i = 0; i < n; ++i) o[j * n + i] = c.data[static_cast<py::ssize_t>(i) * c.stride];
      }
    return infinite_as_missing(out, names);
  }
  std::vector<tk::Column> cols;
  for (py::ssize_t p : used) cols.push_back(data::numbers(split, p));
  py::array_t<double, py::array::f_style> out({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(k)});
  double* o = out.mutable_data();
  {
    py::gil_scoped_release nogil;
    core::parallel_for(k, workers, [&](std::size_t j) {
      const tk::Column& c = cols[j];
      std::vector<std::int64_t> at(r, r + n);
      for (std::int64_t& i : at) i *= c.stride;
      core::gather_column(c.data, at.data(), n, o + j * n, 1);
    });
  }
  return infinite_as_missing(out, names);
}

py::object run(tk::Call& call) {
  py::object self = call.self(), dataset = self.attr("dataset");
  py::dict inputs = call.inputs();
  py::list features(call.none("features") ? dataset.attr("all_feature_names") : call["features"]);
  // a dataset that hands over its numbers directly is not read as objects
  // unless a chosen column needs get_data's conversion
  const bool direct = py::hasattr(dataset, "_numeric_data");
  py::object split;
  py::ssize_t n_rows;
  if (direct) {
    py::dict sk;
    sk["dataset"] = call["dataset"];
    n_rows = dataset.attr("_split_length")(**sk).cast<py::ssize_t>();
  } else {
    split = v::split_data(dataset, call["dataset"]);
    n_rows = py::len(split);
  }
  std::vector<py::ssize_t> positions;
  for (auto name : features) positions.push_back(v::position(dataset, name));
  v::Draw draw = v::draw_rows(n_rows, call["sample_size"], py::none(), call["random_state"]);
  std::vector<py::ssize_t> used;
  for (py::ssize_t p : positions)
    if (std::find(used.begin(), used.end(), p) == used.end()) used.push_back(p);
  // the helper reads the used columns only, described by their own names and types
  py::list names, types, all_types(dataset.attr("all_feature_types")), all_names(dataset.attr("all_feature_names"));
  bool numerical = true;
  for (py::ssize_t p : used) {
    names.append(all_names[static_cast<std::size_t>(p)]);
    types.append(all_types[static_cast<std::size_t>(p)]);
    numerical = numerical && v::is_type(all_types[static_cast<std::size_t>(p)], "NUMERICAL");
  }
  py::dict kw;
  if (numerical && direct) {
    py::dict nk;
    nk["dataset"] = call["dataset"];
    nk["names"] = names;
    nk["rows"] = draw.rows;
    py::object numbers = dataset.attr("_numeric_data")(**nk);
    if (!numbers.is_none())
      kw["data"] = infinite_as_missing(py::array_t<double, py::array::f_style>::ensure(numbers), names);
  }
  if (!kw.contains("data")) {
    if (!split) split = v::split_data(dataset, call["dataset"]);
    // numerical columns are cleaned here in one pass; others as cells, by pandas' rules
    if (numerical) {
      kw["data"] = clean_numbers(split, draw.rows, used, names);
    } else {
      // mixed columns by pandas' rules, every drawn row kept: the pairs skip their own gaps
      py::list cols;
      for (py::ssize_t p : used) cols.append(p);
      py::object part = split[v::np("ix_")(draw.rows, cols)];
      py::object frame = tk::lookup("pandas.DataFrame")(part);
      py::object inf = v::np("inf");
      py::list both;
      both.append(inf);
      both.append(inf.attr("__neg__")());
      py::object infinite = frame.attr("isin")(both);
      py::object counts = infinite.attr("sum")().attr("tolist")();
      std::string listed;
      for (std::size_t j = 0; j < used.size(); ++j)
        if (py::int_(counts[py::int_(j)]).cast<long long>() > 0)
          listed += (listed.empty() ? "" : ", ") + py::repr(names[py::int_(j)]).cast<std::string>() + " (" +
                    py::str(counts[py::int_(j)]).cast<std::string>() + ")";
      if (!listed.empty())
        tk::lookup("warnings.warn")("Infinite values left out of the correlations, as missing values are: " +
                                        listed + ".",
                                    tk::lookup("builtins.UserWarning"), 3);
      kw["data"] = frame.attr("mask")(infinite).attr("to_numpy")("object");
    }
  }
  kw["features"] = features;
  kw["feature_names"] = names;
  kw["feature_types"] = types;
  kw["method"] = call["method"];
  py::object table = tk::lookup("tarsic.data.utils.correlation.calculate_corr")(**kw);
  py::dict hk;
  hk["row_names"] = features;
  hk["col_names"] = features;
  py::object chart = v::mc().attr("heatmap")(table.attr("values"), **hk);
  py::dict xk;
  xk["axisLabel_rotate"] = 90;
  chart.attr("set_xaxis")(**xk);
  v::tooltip(chart);
  chart.attr("set_title")("Correlation Heatmap");
  py::dict fields;
  fields["table"] = table;
  return v::chart_result(self, inputs, chart, fields);
}

}  // namespace

PYBIND11_MODULE(corr_view, m) {
  m.doc() = "The correlation view of a dataset split.";
  using tk::arg;
  using tk::Type;
  tk::Class c(m, "CorrView");
  c.doc("The association matrix of chosen columns of a dataset split, drawn as a heatmap.");
  c.def("__init__", {arg("dataset")}, v::keep("data_corr_view"));
  c.def("run",
        {arg("features", py::none()), arg("dataset", "main").typed(Type::Str),
         arg("method", "pearson").typed(Type::Str), arg("sample_size", py::none()).typed(Type::Int),
         arg("random_state", 0).typed(Type::Int)},
        run, kDoc);
  c.finish();
}
