// The correlation view: the association matrix of chosen columns of a split
// and its heatmap.
#include "tarsic/data/exploration/views.hpp"

#include <cmath>
#include <cstdint>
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
    "the correlation ratio (a mixed column counts as categorical). Every pair uses the\n"
    "same rows: those without a missing or infinite value in any chosen column.\n\n"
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

// Drops, in place, the rows of a column-major matrix (n x k) with a missing
// or infinite value in any column, as clean_nan_inf drops them (the order
// kept): the clean rows move up, and the first of them are returned, the
// columns still n apart and each contiguous.
py::object finite_rows(py::array_t<double, py::array::f_style> out) {
  const std::size_t n = static_cast<std::size_t>(out.shape(0)), k = static_cast<std::size_t>(out.shape(1));
  double* o = out.mutable_data();
  const std::size_t workers = core::thread_budget();
  std::vector<std::uint8_t> keep(n, 1);
  std::size_t m = 0;
  {
    py::gil_scoped_release nogil;
    core::parallel_ranges(n, workers, 4096, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t j = 0; j < k; ++j)
        for (std::size_t i = lo; i < hi; ++i)
          if (!std::isfinite(o[j * n + i])) keep[i] = 0;
    });
    for (std::size_t i = 0; i < n; ++i) m += keep[i];
    if (m < n)
      core::parallel_for(k, workers, [&](std::size_t j) {
        double* col = o + j * n;
        std::size_t to = 0;
        for (std::size_t i = 0; i < n; ++i)
          if (keep[i]) col[to++] = col[i];
      });
  }
  return out[py::slice(0, static_cast<py::ssize_t>(m), 1)];
}

// The drawn rows of numerical columns of get_data's array, cleaned as
// clean_nan_inf cleans them, as a column-major matrix whose columns the
// correlation helper reads in place (for a dataset that cannot hand over
// its numbers directly, or columns it does not hold as plain numbers).
//
// An object split (the dataset's own) is read cell by cell on all cores
// straight into the matrix, and when every row is drawn in order its clean
// rows are moved up in place: one copy of the used columns in all.
py::object clean_numbers(const py::array& split, const py::object& drawn, const std::vector<py::ssize_t>& used) {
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
    return finite_rows(out);
  }
  std::vector<tk::Column> cols;
  for (py::ssize_t p : used) cols.push_back(data::numbers(split, p));
  std::vector<std::uint8_t> keep(n, 1);
  std::vector<std::int64_t> kept;
  {
    py::gil_scoped_release nogil;
    core::parallel_ranges(n, workers, 4096, [&](std::size_t lo, std::size_t hi) {
      for (const tk::Column& c : cols)
        for (std::size_t i = lo; i < hi; ++i)
          if (!std::isfinite(c.data[r[i] * c.stride])) keep[i] = 0;
    });
    for (std::size_t i = 0; i < n; ++i)
      if (keep[i]) kept.push_back(r[i]);
  }
  const py::ssize_t m = static_cast<py::ssize_t>(kept.size());
  py::array_t<double, py::array::f_style> out({m, static_cast<py::ssize_t>(k)});
  double* o = out.mutable_data();
  {
    py::gil_scoped_release nogil;
    core::parallel_for(k, workers, [&](std::size_t j) {
      const tk::Column& c = cols[j];
      std::vector<std::int64_t> at;
      const std::int64_t* pick = kept.data();
      if (c.stride != 1) {
        at.resize(kept.size());
        for (std::size_t i = 0; i < kept.size(); ++i) at[i] = kept[i] * c.stride;
        pick = at.data();
      }
      core::gather_column(c.data, pick, kept.size(), o + j * static_cast<std::size_t>(m), 1);
    });
  }
  return std::move(out);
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
    if (!numbers.is_none()) kw["data"] = finite_rows(py::array_t<double, py::array::f_style>::ensure(numbers));
  }
  if (!kw.contains("data")) {
    if (!split) split = v::split_data(dataset, call["dataset"]);
    // numerical columns are cleaned here in one pass; others as cells, by pandas' rules
    kw["data"] = numerical ? clean_numbers(split, draw.rows, used) : v::clean(split, draw.rows, positions).data;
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
