// What the exploration views share: the row draw, the cleaning of the
// columns a view uses, column look-ups by name and the result.
#pragma once

#include <tarsic_tk/categories.hpp>
#include <tarsic_tk/toolkit.hpp>

#include <string>
#include <vector>

namespace tarsic::data::views {

namespace py = pybind11;

inline py::object np(const char* name) { return tk::import("numpy").attr(name); }
inline py::object mc() { return tk::import("vistrel"); }
inline py::object constant(const char* name) { return tk::import("tarsic.utils.constants").attr(name); }
TARSIC_TK_API bool is_type(py::handle type, const char* name);
inline std::string text(py::handle v) { return py::str(v).cast<std::string>(); }

// The position of a column in the dataset's all_feature_names; an unknown
// name is refused naming the argument that held it.
TARSIC_TK_API py::ssize_t position(py::handle dataset, py::handle name, const char* argument = "features");
TARSIC_TK_API py::object type_at(py::handle dataset, py::ssize_t pos);

// A column that the chart cannot draw for its type.
[[noreturn]] inline void refuse_type(py::handle name, py::handle type, const std::string& what) {
  tk::raise(PyExc_ValueError, "Column '" + text(name) + "' has the feature type '" + text(type) + "', which " + what +
                                  " cannot draw: use a numerical or categorical column.");
}

TARSIC_TK_API py::object split_data(py::handle dataset, py::handle split);

// The rows a view charts: with `sample_size` below the row count, numpy's
// process-wide generator seeded with `random_state` draws them without
// replacement, in the order drawn; otherwise every row in order, the
// generator untouched. A method other than "random" fails when a draw is due.
[[noreturn]] inline void raise_method(py::handle sample_method) {
  tk::raise(PyExc_ValueError, "Unknown sample_method '" + text(sample_method) + "': the only method is 'random'.");
}

struct Draw {
  py::object rows;
  bool bad_method = false;
};

TARSIC_TK_API Draw draw_rows(py::ssize_t n, py::handle sample_size, py::handle sample_method, py::handle random_state,
                             bool defer_method_error = false);


// The chosen rows of the used columns, cleaned: infinities become NaN and a
// row missing a value in any of them is dropped. Only these columns are
// copied; column k of the result is used[k].
struct Cleaned {
  py::object data;                 // rows x used columns
  std::vector<py::ssize_t> used;   // distinct dataset positions
  py::ssize_t local(py::ssize_t pos) const {
    for (std::size_t k = 0; k < used.size(); ++k)
      if (used[k] == pos) return static_cast<py::ssize_t>(k);
    return -1;
  }
  py::object column(py::ssize_t pos) const {
    return data[py::make_tuple(py::slice(py::none(), py::none(), py::none()), local(pos))];
  }
  py::ssize_t rows() const { return py::len(data); }
};

TARSIC_TK_API Cleaned clean(const py::object& split, const py::object& rows, const std::vector<py::ssize_t>& positions);

// A numerically coloured chart needs rows for its colour scale.
TARSIC_TK_API void require_rows(const Cleaned& c, const std::vector<py::handle>& names);

inline py::object as_float(py::handle values) { return np("asarray")(values, "float64"); }

// The values of a categorical column as a person reads them: the codes of an
// encoded column as their category names (as the dataset's processing or its
// stored record knows them), other values as they are.
TARSIC_TK_API py::object category_texts(py::handle dataset, py::handle feature, py::handle values);

// The continuous colour scale of a chart over its charted colour values.
TARSIC_TK_API void colour_scale(py::object chart, py::handle name, py::handle colours);

// Tooltips with 4 decimals, as every exploration chart shows them.
TARSIC_TK_API void tooltip(py::handle chart);

TARSIC_TK_API void name_axes(py::handle chart, py::handle x, py::handle y);

TARSIC_TK_API py::object result(py::handle self, py::dict fields);

// The result of a view that draws one chart: its inputs, the rendered
// chart and any further fields.
TARSIC_TK_API py::object chart_result(py::handle self, py::dict inputs, py::handle chart, py::dict fields = py::dict());

// The constructor every view shares: keeps the dataset and sets the key.
TARSIC_TK_API tk::Body keep(const char* key);

}  // namespace tarsic::data::views
