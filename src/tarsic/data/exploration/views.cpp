/*
 * Picks the rows, columns and labels of the exploration charts and wraps a finished chart in a
 * result. In the trivariate view, names become positions, draw_rows gives row indices, clean cuts
 * those rows and columns out of the split, and the chart reads them back by dataset position. The
 * one state touched here besides the view's own is numpy's process-wide generator, reseeded when a
 * draw is due. The body made by keep has to run before result, which reads the `dataset` and `key`
 * it stores.
 */
#include "views.hpp"

namespace tarsic::data::views {

bool is_type(py::handle type, const char* name) {
  return py::reinterpret_borrow<py::object>(type).equal(constant(name));
}

py::ssize_t position(py::handle dataset, py::handle name, const char* argument) {
  return tk::feature_position(dataset.attr("all_feature_names"), name, argument);
}

py::object type_at(py::handle dataset, py::ssize_t pos) {
  return py::list(dataset.attr("all_feature_types"))[static_cast<std::size_t>(pos)];
}

py::object split_data(py::handle dataset, py::handle split) {
  py::dict kw;
  kw["dataset"] = split;
  return np("asarray")(dataset.attr("get_data")(**kw));
}

// A sample_size equal to n still takes every row in order, and then neither the method nor the
// seed is looked at.
Draw draw_rows(py::ssize_t n, py::handle sample_size, py::handle sample_method, py::handle random_state,
               bool defer_method_error) {
  Draw d;
  if (sample_size.is_none() || n <= sample_size.cast<py::ssize_t>()) {
    d.rows = np("arange")(n);
    return d;
  }
  if (!sample_method.is_none() && text(sample_method) != "random") {
    // With the error deferred, rows stays unset, so the caller has to test bad_method before using
    // it.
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

Cleaned clean(const py::object& split, const py::object& rows, const std::vector<py::ssize_t>& positions) {
  Cleaned c;
  // local searches the list being filled, so {4, 2, 4} gives used {4, 2} and column(4) reads
  // column 0.
  for (py::ssize_t p : positions)
    if (c.local(p) < 0) c.used.push_back(p);
  py::list cols;
  for (py::ssize_t p : c.used) cols.append(p);
  py::object part = split[np("ix_")(rows, cols)];
  c.data = tk::lookup("tarsic.data.utils.preprocess.clean_nan_inf")(part);
  return c;
}

void require_rows(const Cleaned& c, const std::vector<py::handle>& names) {
  if (c.rows() > 0) return;
  // Three names read as 'a', 'b' or 'c', and two as 'a' or 'b'.
  std::string list;
  for (std::size_t k = 0; k < names.size(); ++k)
    list += (k ? (k + 1 == names.size() ? " or '" : ", '") : "'") + text(names[k]) + "'";
  tk::raise(PyExc_ValueError, "No row is left to chart: every row holds a missing or infinite value in " + list + ".");
}

py::object category_texts(py::handle dataset, py::handle feature, py::handle values) {
  if (tk::category_names(dataset, feature).is_none()) return py::reinterpret_borrow<py::object>(values);
  py::object shown = np("asarray")(values).attr("astype")("str");
  py::dict kw;
  kw["dtype"] = "object";
  return np("asarray")(tk::level_labels(dataset, feature, values, shown), **kw);
}

void colour_scale(py::object chart, py::handle name, py::handle colours) {
  // Needs at least one value, because an empty array has no minimum or maximum.
  py::object values = as_float(colours);
  py::dict kw;
  kw["title"] = name;
  kw["map_min"] = np("min")(values).attr("item")();
  kw["map_max"] = np("max")(values).attr("item")();
  kw["calculable"] = true;
  kw["precision"] = tk::lookup("vistrel.plot.utils.auto_round_num")(values);
  chart.attr("set_visualmap")(**kw);
}

void tooltip(py::handle chart) {
  py::dict kw;
  kw["precision"] = 4;
  chart.attr("set_tooltip")(**kw);
}

void name_axes(py::handle chart, py::handle x, py::handle y) {
  py::dict kx, ky;
  kx["axis_name"] = x;
  ky["axis_name"] = y;
  chart.attr("set_xaxis")(**kx);
  chart.attr("set_yaxis")(**ky);
}

py::object result(py::handle self, py::dict fields) {
  fields["data"] = self.attr("dataset").attr("name");
  return tk::lookup("tarsic.utils.results.ValidationResult")(self.attr("key"), **fields);
}

py::object chart_result(py::handle self, py::dict inputs, py::handle chart, py::dict fields) {
  fields["inputs"] = inputs;
  fields["options"] = chart.attr("render")();
  return result(self, fields);
}

// The body captures the pointer and not the text, so key has to outlive it, as a string literal
// does.
tk::Body keep(const char* key) {
  return [key](tk::Call& c) -> py::object {
    py::setattr(c.self(), "dataset", c["dataset"]);
    py::setattr(c.self(), "key", py::str(key));
    return py::none();
  };
}

}  // namespace tarsic::data::views
