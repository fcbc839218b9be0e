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
inline bool is_type(py::handle type, const char* name) {
  return py::reinterpret_borrow<py::object>(type).equal(constant(name));
}
inline std::string text(py::handle v) { return py::str(v).cast<std::string>(); }

// The position of a column in the dataset's all_feature_names; an unknown
// name is refused naming the argument that held it.
inline py::ssize_t position(py::handle dataset, py::handle name, const char* argument = "features") {
  return tk::feature_position(dataset.attr("all_feature_names"), name, argument);
}
inline py::object type_at(py::handle dataset, py::ssize_t pos) {
  return py::list(dataset.attr("all_feature_types"))[static_cast<std::size_t>(pos)];
}

// A column that the chart cannot draw for its type.
[[noreturn]] inline void refuse_type(py::handle name, py::handle type, const std::string& what) {
  tk::raise(PyExc_ValueError, "Column '" + text(name) + "' has the feature type '" + text(type) + "', which " + what +
                                  " cannot draw: use a numerical or categorical column.");
}

inline py::object split_data(py::handle dataset, py::handle split) {
  py::dict kw;
  kw["dataset"] = split;
  return np("asarray")(dataset.attr("get_data")(**kw));
}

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

inline Draw draw_rows(py::ssize_t n, py::handle sample_size, py::handle sample_method, py::handle random_state,
                      bool defer_method_error = false) {
  Draw d;
  if (sample_size.is_none() || n <= sample_size.cast<py::ssize_t>()) {
    d.rows = np("arange")(n);
    return d;
  }
  if (!sample_method.is_none() && text(sample_method) != "random") {
    d.bad_method = true;
    if (!defer_method_error) raise_method(sample_method);
    return d;
  }
  py::object random = np("random");
  random.attr("seed")(random_state);
  py::dict kw;
  kw["replace"] = false;
  d.rows = random.attr("choice")(n, sample_size, **kw);
  return d;
}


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

inline Cleaned clean(const py::object& split, const py::object& rows, const std::vector<py::ssize_t>& positions) {
  Cleaned c;
  for (py::ssize_t p : positions)
    if (c.local(p) < 0) c.used.push_back(p);
  py::list cols;
  for (py::ssize_t p : c.used) cols.append(p);
  py::object part = split[np("ix_")(rows, cols)];
  c.data = tk::lookup("tarsic.data.utils.preprocess.clean_nan_inf")(part);
  return c;
}

// A numerically coloured chart needs rows for its colour scale.
inline void require_rows(const Cleaned& c, const std::vector<py::handle>& names) {
  if (c.rows() > 0) return;
  std::string list;
  for (std::size_t k = 0; k < names.size(); ++k)
    list += (k ? (k + 1 == names.size() ? " or '" : ", '") : "'") + text(names[k]) + "'";
  tk::raise(PyExc_ValueError, "No row is left to chart: every row holds a missing or infinite value in " + list + ".");
}

inline py::object as_float(py::handle values) { return np("asarray")(values, "float64"); }

// The values of a categorical column as a person reads them: the codes of an
// encoded column as their category names (as the dataset's processing or its
// stored record knows them), other values as they are.
inline py::object category_texts(py::handle dataset, py::handle feature, py::handle values) {
  if (tk::category_names(dataset, feature).is_none()) return py::reinterpret_borrow<py::object>(values);
  py::object shown = np("asarray")(values).attr("astype")("str");
  py::dict kw;
  kw["dtype"] = "object";
  return np("asarray")(tk::level_labels(dataset, feature, values, shown), **kw);
}

// The continuous colour scale of a chart over its charted colour values.
inline void colour_scale(py::object chart, py::handle name, py::handle colours) {
  py::object values = as_float(colours);
  py::dict kw;
  kw["title"] = name;
  kw["map_min"] = np("min")(values).attr("item")();
  kw["map_max"] = np("max")(values).attr("item")();
  kw["calculable"] = true;
  kw["precision"] = tk::lookup("vistrel.plot.utils.auto_round_num")(values);
  chart.attr("set_visualmap")(**kw);
}

// Tooltips with 4 decimals, as every exploration chart shows them.
inline void tooltip(py::handle chart) {
  py::dict kw;
  kw["precision"] = 4;
  chart.attr("set_tooltip")(**kw);
}

inline void name_axes(py::handle chart, py::handle x, py::handle y) {
  py::dict kx, ky;
  kx["axis_name"] = x;
  ky["axis_name"] = y;
  chart.attr("set_xaxis")(**kx);
  chart.attr("set_yaxis")(**ky);
}

inline py::object result(py::handle self, py::dict fields) {
  fields["data"] = self.attr("dataset").attr("name");
  return tk::lookup("tarsic.utils.results.ValidationResult")(self.attr("key"), **fields);
}

// The result of a view that draws one chart: its inputs, the rendered
// chart and any further fields.
inline py::object chart_result(py::handle self, py::dict inputs, py::handle chart, py::dict fields = py::dict()) {
  fields["inputs"] = inputs;
  fields["options"] = chart.attr("render")();
  return result(self, fields);
}

// The constructor every view shares: keeps the dataset and sets the key.
inline tk::Body keep(const char* key) {
  return [key](tk::Call& c) -> py::object {
    py::setattr(c.self(), "dataset", c["dataset"]);
    py::setattr(c.self(), "key", py::str(key));
    return py::none();
  };
}

}  // namespace tarsic::data::views
