// The association matrix of chosen columns of a table, each pair measured by
// the feature types of its two columns.
#include <tarsic_tk/toolkit.hpp>

#include <map>
#include <memory>
#include <vector>

#include "core/association.hpp"
#include "core/parallel.hpp"
#include "tarsic/data/utils/typed_columns.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace core = tarsic::core;
namespace data = tarsic::data;

namespace {

// Holds one column in the form its type calls for: `coded` tells which of `numbers` and `codes`
// was filled. It owns the buffers that assoc() points into, so it must outlive the core call.
struct Converted {
  tk::Column numbers;
  data::Coded codes;
  bool coded = false;
};

// A column as the core reads it: numbers unless its type is not numerical.
std::unique_ptr<Converted> convert(const py::array& table, py::ssize_t pos, py::handle type) {
  auto conv = std::make_unique<Converted>();
  // The type is compared with Python's ==, so an equal string from elsewhere matches too. Whatever
  // differs from NUMERICAL, mixed columns included, takes the coded path.
  conv->coded = !py::reinterpret_borrow<py::object>(type).equal(tk::import("tarsic.utils.constants").attr("NUMERICAL"));
  if (conv->coded)
    conv->codes = data::coded(data::column_of(table, pos));
  else
    conv->numbers = data::numbers(table, pos);
  return conv;
}

// Gives the core a view of a column without copying: the pointers lead into `col`, and just the
// fields for its form are set. Both callers keep their Converted objects alive until the core has
// returned.
core::AssocColumn assoc(const Converted& col) {
  core::AssocColumn a;
  if (col.coded) {
    a.codes = col.codes.data();
  } else {
    a.values = col.numbers.data;
    a.stride = col.numbers.stride;
  }
  return a;
}

// Turns a column name into its position in the table. list.index returns the first match, so a
// repeated name means its first column, and an unknown name raises Python's ValueError.
py::ssize_t column_position(py::list names, py::handle name, const py::array& table) {
  py::ssize_t pos = names.attr("index")(name).cast<py::ssize_t>();
  // The name list may be longer than the table is wide: with five names and four columns the fifth
  // name gives pos 4, and 4 >= 4 is refused before convert() could read outside the table.
  if (pos >= (table.ndim() == 2 ? table.shape(1) : 1))
    tk::raise(PyExc_ValueError, "Column '" + py::str(name).cast<std::string>() + "' lies beyond the columns of 'data'");
  return pos;
}

// Checks for a string first so that the cast below gets one. Both functions call this before
// touching the table, so a wrong `method` is reported before a column is converted.
core::NumericMethod method_of(tk::Call& c) {
  tk::check_type(c["method"], "method", tk::Type::Str);
  return core::parse_numeric_method(c.as<std::string>("method"));
}

}  // namespace

PYBIND11_MODULE(correlation, m) {
  m.doc() = "Pairwise association of the columns of a table.";
  using tk::arg;
  py::object f = tk::function(
      "calculate_corr",
      {arg("data"), arg("features"), arg("feature_names"), arg("feature_types"), arg("method", "pearson")},
      [](tk::Call& c) -> py::object {
        const core::NumericMethod method = method_of(c);
        py::array table = tk::import("numpy").attr("asarray")(c["data"]);
        if (table.ndim() != 2) tk::raise(PyExc_ValueError, "Argument 'data' must be a two-dimensional array");
        py::list names(c["feature_names"]), types(c["feature_types"]), chosen(c["features"]);
        // each distinct column converted once, in the order first named
        std::vector<py::ssize_t> slot_of;  // entry of `chosen` -> distinct column
        // Table position -> index in `columns`. With names [a, b] and features [b, a, b] the
        // positions are 1, 0, 1, `columns` holds b and a, and `slot_of` becomes 0, 1, 0.
        std::map<py::ssize_t, py::ssize_t> distinct;
        std::vector<std::unique_ptr<Converted>> columns;
        for (auto name : chosen) {
          const py::ssize_t pos = column_position(names, name, table);
          auto it = distinct.find(pos);
          if (it == distinct.end()) {
            columns.push_back(convert(table, pos, types[pos]));
            it = distinct.emplace(pos, static_cast<py::ssize_t>(columns.size()) - 1).first;
          }
          slot_of.push_back(it->second);
        }
        std::vector<core::AssocColumn> assoc_columns;
        for (const auto& col : columns) assoc_columns.push_back(assoc(*col));
        const std::size_t n = static_cast<std::size_t>(table.shape(0)), k = columns.size();
        std::vector<double> matrix;
        {
          // The core works on raw buffers while other Python threads may run, so no Python object
          // may be created or released inside this block. `matrix` is declared outside it to
          // survive the scope.
          py::gil_scoped_release nogil;
          matrix = core::association_matrix(assoc_columns, n, method, core::thread_budget());
        }
        // q counts the entries asked for and k the distinct columns, so q exceeds k when a name is
        // repeated.
        const py::ssize_t q = static_cast<py::ssize_t>(slot_of.size());
        py::array_t<double> out({q, q});
        auto o = out.mutable_unchecked<2>();
        // Spreads the k x k matrix, stored row after row, over the q x q result. For features [b,
        // a, b], k is 2 and cell (2, 1) reads matrix[0 * 2 + 1], the pair of b and a, while cell
        // (0, 2) reads matrix[0], the diagonal entry of b.
        for (py::ssize_t i = 0; i < q; ++i)
          for (py::ssize_t j = 0; j < q; ++j)
            o(i, j) = i == j ? matrix[slot_of[i] * k + slot_of[i]]
                             : matrix[static_cast<std::size_t>(slot_of[i]) * k + static_cast<std::size_t>(slot_of[j])];
        py::dict kw;
        kw["index"] = chosen;
        kw["columns"] = chosen;
        return tk::lookup("pandas.DataFrame")(out, **kw);
      },
      "The association of every pair of the chosen columns of `data`.\n\n"
      "Parameters\n----------\n"
      "data : 2-D array\n    The table; its columns are described by `feature_names` and `feature_types`.\n"
      "features : list or tuple of str\n    The columns to correlate, by name; rows and columns of the result follow them.\n"
      "feature_names : list of str\n    The name of each column of `data`, in order.\n"
      "feature_types : list\n    The feature type of each column ('numerical', 'categorical' or 'mixed').\n"
      "method : str, default 'pearson'\n"
      "    The measure of two numerical columns: 'pearson', 'spearman', 'kendall' (tau-b) or\n"
      "    'xicor' (the larger of the two directions of Chatterjee's xi).\n\n"
      "Two categorical (or mixed) columns are measured by the symmetric uncertainty\n"
      "coefficient (Theil's U), a numerical and a categorical column by the correlation\n"
      "ratio. Each pair uses the rows where both columns hold a value; a pair with fewer\n"
      "than 3 such rows, or with a constant column, gives NaN. The diagonal is 1.\n\n"
      "Returns\n-------\npandas.DataFrame indexed and labelled by `features`.");
  tk::place(f, "tarsic.data.utils.correlation", "calculate_corr");
  m.attr("calculate_corr") = f;

  py::object g = tk::function(
      "calculate_target_corr",
      {arg("data"), arg("features"), arg("target"), arg("feature_names"), arg("feature_types"), arg("target_type"),
       arg("method", "pearson")},
      [](tk::Call& c) -> py::object {
        const core::NumericMethod method = method_of(c);
        py::module_ np = tk::import("numpy");
        py::array table = np.attr("asarray")(c["data"]);
        if (table.ndim() != 2) tk::raise(PyExc_ValueError, "Argument 'data' must be a two-dimensional array");
        py::array target = np.attr("asarray")(c["target"]);
        if (target.ndim() != 1 || target.shape(0) != table.shape(0))
          tk::raise(PyExc_ValueError, "Argument 'target' must be one-dimensional with a value for each row of 'data'");
        py::list names(c["feature_names"]), types(c["feature_types"]), chosen(c["features"]);
        std::vector<std::unique_ptr<Converted>> columns;
        // Unlike in calculate_corr, a repeated name is converted again: the result has one value
        // per entry of `chosen`, so no map back is needed.
        for (auto name : chosen) {
          const py::ssize_t pos = column_position(names, name, table);
          columns.push_back(convert(table, pos, types[pos]));
        }
        // The 1-D target is its own single column, hence position 0. `y` is a named local because
        // the view made by assoc(*y) points into it during the core call.
        const std::unique_ptr<Converted> y = convert(target, 0, c["target_type"]);
        std::vector<core::AssocColumn> assoc_columns;
        for (const auto& col : columns) assoc_columns.push_back(assoc(*col));
        std::vector<double> scores;
        {
          py::gil_scoped_release nogil;
          scores = core::association_with(assoc_columns, assoc(*y), static_cast<std::size_t>(table.shape(0)), method,
                                          core::thread_budget());
        }
        return tk::to_numpy(scores);
      },
      "The association of each chosen column of `data` with the target, as the\n"
      "entry (column, target) of calculate_corr over the table joined with the target,\n"
      "without measuring the columns with one another.\n\n"
      "Parameters\n----------\n"
      "data : 2-D array\n    The table; its columns are described by `feature_names` and `feature_types`.\n"
      "features : list or tuple of str\n    The columns to measure, by name, in the order of the result.\n"
      "target : 1-D array\n    The target, one value per row of `data`.\n"
      "feature_names : list of str\n    The name of each column of `data`, in order.\n"
      "feature_types : list\n    The feature type of each column ('numerical', 'categorical' or 'mixed').\n"
      "target_type : str\n    The feature type of the target.\n"
      "method : str, default 'pearson'\n    The measure of two numerical columns, as for calculate_corr.\n\n"
      "Returns\n-------\nnumpy.ndarray of float, one entry per feature (NaN where calculate_corr gives NaN).");
  tk::place(g, "tarsic.data.utils.correlation", "calculate_target_corr");
  m.attr("calculate_target_corr") = g;
}
