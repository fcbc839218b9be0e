#include "tarsic/testsuite/utils/segment_base_parts/charts.hpp"

#include <tarsic_tk/toolkit.hpp>

#include "core/effect_grid.hpp"
#include "core/segments.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tarsic::testsuite::segment_charts {

namespace tk = tarsic::tk;
namespace core = tarsic::core;

namespace {

// ------------------------------------------------------------------ values as the package writes them

py::dict node(std::initializer_list<std::pair<const char*, py::object>> items) {
  py::dict d;
  for (const auto& [k, v] : items) d[k] = v;
  return d;
}

// An attribute of one of the charting package's modules, read on every call (a
// patched attribute is seen); the module from sys.modules once it is imported.
py::object package(const char* module, const char* name) {
  PyObject* found = PyImport_GetModule(py::str(module).ptr());
  if (!found) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return tk::import(module).attr(name);
  }
  return py::reinterpret_steal<py::object>(found).attr(name);
}

py::object number(double v) { return std::isfinite(v) ? py::object(py::float_(v)) : py::object(py::none()); }

py::object text(py::handle v) {
  if (PyUnicode_CheckExact(v.ptr())) return py::reinterpret_borrow<py::object>(v);
  return package("vistrel.plot.utils", "text")(v);
}

// An axis name: the package's text of it, or the axis keeps its empty name.
py::object axis_name(py::handle v) { return v.is_none() ? py::object(py::str("")) : text(v); }

// Numbers as the package reads chart values (items that are no numbers read NaN).
tk::View<double> floats(py::handle values) {
  // a numeric array reads as its values cast to float, as the package casts it
  if (py::isinstance<py::array>(values)) {
    const char kind = py::reinterpret_borrow<py::array>(values).dtype().kind();
    if (kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f') return tk::view<double>(values);
  }
  return tk::view<double>(package("vistrel.plot.utils", "to_float")(values));
}

// Labels coded as the package codes them: each item's code, and the text of
// each code in order of first appearance.
struct Coded {
  std::vector<py::object> names;
  std::vector<std::int64_t> codes;
};

// The items of a flat list, tuple or array as exact text, when every one is text.
bool text_items(py::handle values, std::vector<py::object>& items) {
  py::object seq;
  if (py::isinstance<py::array>(values)) {
    if (py::reinterpret_borrow<py::array>(values).ndim() != 1) return false;
    seq = values.attr("tolist")();
  } else if (PyList_Check(values.ptr()) || PyTuple_Check(values.ptr())) {
    seq = py::reinterpret_borrow<py::object>(values);
  } else {
    return false;
  }
  const py::ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());  // a list or a tuple
  PyObject** item = PySequence_Fast_ITEMS(seq.ptr());
  items.clear();
  items.reserve(static_cast<std::size_t>(n));
  for (py::ssize_t i = 0; i < n; ++i) {
    PyObject* v = item[i];
    if (!PyUnicode_Check(v)) return false;
    if (PyUnicode_CheckExact(v))
      items.push_back(py::reinterpret_borrow<py::object>(v));
    else  // a subclass (numpy's str) reads as its plain text
      items.push_back(py::reinterpret_steal<py::object>(PyUnicode_FromObject(v)));
    if (!items.back()) throw py::error_already_set();
  }
  return true;
}

// Texts are equal labels where they are equal texts, as the package factorizes them.
Coded code_texts(const std::vector<py::object>& items) {
  Coded c;
  c.codes.resize(items.size());
  py::dict seen;
  PyObject* last = nullptr;  // labels come in runs: the same object as the one before
  std::int64_t last_code = -1;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* v = items[i].ptr();
    if (v != last) {
      PyObject* found = PyDict_GetItemWithError(seen.ptr(), v);
      if (found) {
        last_code = PyLong_AsLongLong(found);
      } else {
        if (PyErr_Occurred()) throw py::error_already_set();
        last_code = static_cast<std::int64_t>(c.names.size());
        c.names.push_back(items[i]);
        seen[items[i]] = py::int_(last_code);
      }
      last = v;
    }
    c.codes[i] = last_code;
  }
  return c;
}

Coded code(py::handle values) {
  std::vector<py::object> items;
  if (text_items(values, items)) return code_texts(items);
  // numbers, mixed items or other containers: the package's own coding
  py::tuple got = package("vistrel.plot.utils", "label_codes")(values);
  Coded c;
  const tk::View<std::int64_t> codes = tk::view<std::int64_t>(got[0]);
  c.codes.assign(codes.data, codes.data + codes.size);
  for (auto name : got[1]) c.names.push_back(py::reinterpret_borrow<py::object>(name));
  return c;
}

// The rows of every code, each in row order.
std::vector<std::vector<std::size_t>> groups(const Coded& c) {
  std::vector<std::vector<std::size_t>> out(c.names.size());
  for (std::size_t i = 0; i < c.codes.size(); ++i) out[static_cast<std::size_t>(c.codes[i])].push_back(i);
  return out;
}

std::vector<std::size_t> all_rows(std::size_t n) {
  std::vector<std::size_t> rows(n);
  for (std::size_t i = 0; i < n; ++i) rows[i] = i;
  return rows;
}

py::list names_list(const Coded& c) {
  py::list out(c.names.size());
  for (std::size_t k = 0; k < c.names.size(); ++k) out[k] = c.names[k];
  return out;
}

// ------------------------------------------------------------------ series and axes

py::dict tooltip(int precision) { return node({{"precision", py::int_(precision)}}); }

// Bars over every category of `x`: the first height of each category among
// `rows`, None where the category has none there.
py::dict bar_series(const Coded& x, const double* heights, const std::vector<std::size_t>& rows, py::object name,
                    int precision, int axis, bool full_width = false) {
  std::vector<py::object> value(x.names.size());
  for (std::size_t r : rows) {
    const auto c = static_cast<std::size_t>(x.codes[r]);
    if (!value[c]) value[c] = number(heights[r]);
  }
  py::list data(x.names.size());
  for (std::size_t c = 0; c < x.names.size(); ++c)
    data[c] = node({{"value", value[c] ? value[c] : py::object(py::none())}, {"name", x.names[c]},
                    {"itemStyle", py::dict()}});
  py::dict series = node({{"type", py::str("bar")}, {"name", std::move(name)}, {"data", data}, {"x_value", names_list(x)}});
  if (full_width) series["barWidth"] = py::str("100%");
  series["tooltip"] = tooltip(precision);
  series["xAxisIndex"] = py::int_(axis);
  series["yAxisIndex"] = py::int_(axis);
  return series;
}

py::dict line_series(py::object name, py::list data) {
  return node({{"type", py::str("line")}, {"name", std::move(name)}, {"data", std::move(data)},
               {"showSymbol", py::bool_(false)}, {"symbol", py::str("circle")}, {"connectNulls", py::bool_(false)},
               {"tooltip", tooltip(4)}, {"xAxisIndex", py::int_(0)}, {"yAxisIndex", py::int_(0)}});
}

// The dashed red line at the threshold.
py::dict threshold_series(py::handle threshold) {
  py::list at;
  at.append(node({{"yAxis", package("vistrel.plot.nodes", "plain")(threshold)}}));
  py::dict mark = node({{"symbol", py::str("none")}, {"silent", py::bool_(true)},
                        {"label", node({{"show", py::bool_(false)}})},
                        {"lineStyle", node({{"type", py::str("dashed")}, {"color", py::str("red")}})},
                        {"data", at}});
  return node({{"type", py::str("line")}, {"name", py::none()}, {"data", py::list()}, {"silent", py::bool_(true)},
               {"vistrel_ref", py::bool_(true)}, {"markLine", mark}, {"tooltip", tooltip(4)},
               {"xAxisIndex", py::int_(0)}, {"yAxisIndex", py::int_(0)}});
}

py::dict axis(const char* type, py::object name) {
  return node({{"type", py::str(type)}, {"show", py::bool_(true)}, {"name", std::move(name)},
               {"nameLocation", py::str("middle")}, {"nameGap", py::str("auto")}, {"axisLabel", py::dict()}});
}

py::dict category_axis(py::list names, py::object name) {
  py::dict a = axis("category", std::move(name));
  a["data"] = std::move(names);
  return a;
}

py::dict category_axis(const Coded& x, py::object name) { return category_axis(names_list(x), std::move(name)); }

// The score axis, its line hidden.
py::dict score_axis(py::handle metric) {
  py::dict a = axis("value", axis_name(metric));
  a["axisLine"] = node({{"show", py::bool_(false)}});
  return a;
}

// The chart being laid out: the score chart on top, the count chart beneath.
struct Layout {
  py::list series;
  py::dict score_x, score_y, count_x, count_y;
};

void add_threshold(Layout& l, py::handle threshold) {
  if (!threshold.is_none()) l.series.append(threshold_series(threshold));
}

// Bars of the segment sizes beneath the score chart.
void add_counts(Layout& l, const Segments& s, bool split) {
  const Coded x = code(s.ticks);
  const tk::View<double> heights = floats(s.counts);
  if (static_cast<std::size_t>(heights.size) != x.codes.size())
    throw py::value_error("x and y must have the same length");
  l.series.append(bar_series(x, heights.data, all_rows(x.codes.size()), py::none(), 0, 1));
  l.count_x = category_axis(x, axis_name(s.feature_name));
  l.count_x["axisLabel"] = node({{"rotate", py::int_(20)}});
  l.count_y = axis("value", py::str("Counts"));
  if (split) l.count_y["splitNumber"] = py::int_(2);
}

py::dict grid(const char* left, const char* width, const char* top, const char* height) {
  return node({{"left", py::str(left)}, {"width", py::str(width)}, {"top", py::str(top)},
               {"height", py::str(height)}, {"containLabel", py::bool_(true)}});
}

// What every combined chart holds before its grids, axes and series.
py::dict combined(py::dict legend, py::object visual_map, py::object title) {
  return node({{"chart_id", package("vistrel.plot.base", "new_chart_id")()},
               {"figsize", py::dict(package("vistrel.plot.config", "DEFAULT_FIGSIZE"))},
               {"toolbox", node({{"show", py::bool_(true)}, {"popup", py::bool_(true)},
                                 {"feature", node({{"saveAsImage", py::dict()}})}})},
               {"legend", std::move(legend)},
               {"tooltip", node({{"trigger", py::str("item")}})},
               {"visualMap", std::move(visual_map)},
               {"style", py::dict()},
               {"title", node({{"text", title}, {"left", py::str("center")}})},
               {"text", title}});
}

// The two charts on a 10 x 10 grid (the scores over rows 0 to 6, the counts
// over 6.5 to 9), titled; with a legend of the named series.
py::dict finish(Layout& l, py::handle name, bool legend) {
  py::dict shown = node({{"show", py::bool_(legend)}, {"type", py::str("scroll")}, {"top", py::int_(28)}});
  if (legend) {
    py::list names;
    for (auto s : l.series) {
      py::object n = py::reinterpret_borrow<py::dict>(s)["name"];
      if (!n.is_none() && !names.contains(n)) names.append(n);
    }
    shown["data"] = names;
  }
  l.score_x["gridIndex"] = py::int_(0);
  l.score_y["gridIndex"] = py::int_(0);
  l.count_x["gridIndex"] = py::int_(1);
  l.count_y["gridIndex"] = py::int_(1);
  py::list grids, xs, ys;
  grids.append(grid("0%", "100%", "0%", "60%"));
  grids.append(grid("0%", "100%", "65%", "25%"));
  xs.append(l.score_x);
  xs.append(l.count_x);
  ys.append(l.score_y);
  ys.append(l.count_y);
  py::dict out = combined(shown, py::none(), text(name));
  out["grid"] = grids;
  out["xAxis"] = xs;
  out["yAxis"] = ys;
  out["series"] = l.series;
  return out;
}

// ------------------------------------------------------------------ the staircase

// Points of a staircase over equal shares of [0, 1]: x values and the
// segment of each (closed on the left, the last point in the last segment).
struct Staircase {
  std::vector<double> x;
  std::vector<std::int64_t> segment;
};

Staircase staircase(long grid_size, std::size_t n) {
  if (grid_size < 0)
    tk::raise(PyExc_ValueError, "Number of samples, " + std::to_string(grid_size) + ", must be non-negative.");
  Staircase st;
  if (n == 0) return st;
  st.x = core::linspace(0.0, 1.0, grid_size);
  const core::Cutter cutter = core::Cutter::numeric(core::linspace(0.0, 1.0, static_cast<long>(n) + 1));
  st.segment.resize(st.x.size());
  for (std::size_t i = 0; i < st.x.size(); ++i) st.segment[i] = cutter.code(st.x[i]);
  return st;
}

// The points [x, score of its segment] of the given rows of a staircase.
py::list points(const std::vector<double>& x, const std::vector<py::object>& y, const std::vector<std::size_t>& rows) {
  py::list data(rows.size());
  for (std::size_t k = 0; k < rows.size(); ++k) {
    PyObject* at = PyFloat_FromDouble(x[rows[k]]);
    PyObject* point = at ? PyList_New(2) : nullptr;
    if (!point) {
      Py_XDECREF(at);
      throw py::error_already_set();
    }
    PyObject* score = y[rows[k]].ptr();
    Py_INCREF(score);
    PyList_SET_ITEM(point, 0, at);
    PyList_SET_ITEM(point, 1, score);
    PyList_SET_ITEM(data.ptr(), static_cast<py::ssize_t>(k), point);
  }
  return data;
}

// The score chart's hidden x axis over [0, 1].
py::dict unit_axis() {
  py::dict a = axis("value", py::str(""));
  a["show"] = py::bool_(false);
  a["min"] = py::float_(0.0);
  a["max"] = py::float_(1.0);
  return a;
}

// Each score as it is drawn, by segment.
std::vector<py::object> heights(const tk::View<double>& scores) {
  std::vector<py::object> out(static_cast<std::size_t>(scores.size));
  for (std::size_t s = 0; s < out.size(); ++s) out[s] = number(scores.data[s]);
  return out;
}

void check_segments(const Staircase& st, py::ssize_t size) {
  for (std::int64_t s : st.segment)
    if (s >= size)
      throw py::index_error("index " + std::to_string(s) + " is out of bounds for axis 0 with size " +
                            std::to_string(size));
}

}  // namespace

py::object numerical(py::handle scores, const Segments& s, long grid_size) {
  const Staircase st = staircase(grid_size, static_cast<std::size_t>(py::len(scores)));
  const tk::View<double> values = floats(scores);
  check_segments(st, values.size);
  const std::vector<py::object> by_segment = heights(values);
  std::vector<py::object> y(st.segment.size());
  for (std::size_t i = 0; i < y.size(); ++i) y[i] = by_segment[static_cast<std::size_t>(st.segment[i])];
  Layout l;
  l.series.append(line_series(py::none(), points(st.x, y, all_rows(y.size()))));
  add_threshold(l, s.threshold);
  l.score_x = unit_axis();
  l.score_y = score_axis(s.metric);
  add_counts(l, s, true);
  return finish(l, s.name, false);
}

py::object categorical(py::handle scores, const Segments& s) {
  const Coded x = code(s.ticks);
  const tk::View<double> values = floats(scores);
  if (static_cast<std::size_t>(values.size) != x.codes.size())
    throw py::value_error("x and y must have the same length");
  Layout l;
  l.series.append(bar_series(x, values.data, all_rows(x.codes.size()), py::none(), 4, 0));
  add_threshold(l, s.threshold);
  l.score_x = category_axis(x, py::str(""));
  l.score_x["show"] = py::bool_(false);
  l.score_y = score_axis(s.metric);
  add_counts(l, s, true);
  return finish(l, s.name, false);
}

py::object numerical_multi(py::handle scores, py::handle labels, const Segments& s, long grid_size) {
  std::vector<double> x;
  std::vector<py::object> y, point_labels;
  // each model's labels and the segment of each of its points, for labels that are not all text
  std::vector<std::pair<py::object, std::vector<std::int64_t>>> drawn;
  bool texts = true;
  for (auto kv : scores.attr("items")()) {
    py::object model = kv[py::int_(0)], model_scores = kv[py::int_(1)];
    py::object model_labels = labels[model];
    const Staircase st = staircase(grid_size, static_cast<std::size_t>(py::len(model_scores)));
    if (st.segment.empty()) continue;
    const tk::View<double> values = floats(model_scores);
    check_segments(st, values.size);
    const std::vector<py::object> by_segment = heights(values);
    std::vector<py::object> items;
    texts = texts && text_items(model_labels, items);
    for (std::size_t i = 0; i < st.segment.size(); ++i) {
      const auto seg = static_cast<std::size_t>(st.segment[i]);
      x.push_back(st.x[i]);
      y.push_back(by_segment[seg]);
      if (texts && seg < items.size()) point_labels.push_back(items[seg]);
    }
    texts = texts && point_labels.size() == x.size();
    drawn.emplace_back(model_labels, st.segment);
  }
  Coded by_label;
  if (texts) {
    by_label = code_texts(point_labels);
  } else {
    py::list parts;
    for (const auto& [model_labels, segment] : drawn) parts.append(model_labels[tk::to_numpy(segment)]);
    py::module_ np = tk::import("numpy");
    by_label = code(parts.empty() ? np.attr("array")(py::list(), py::arg("dtype") = "object")
                                  : np.attr("concatenate")(parts));
    if (by_label.codes.size() != x.size()) throw py::value_error("label must have one entry per point");
  }
  Layout l;
  const std::vector<std::vector<std::size_t>> lines = groups(by_label);
  for (std::size_t g = 0; g < lines.size(); ++g) l.series.append(line_series(by_label.names[g], points(x, y, lines[g])));
  add_threshold(l, s.threshold);
  l.score_x = unit_axis();
  l.score_y = score_axis(s.metric);
  add_counts(l, s, false);
  return finish(l, s.name, true);
}

py::object categorical_multi(py::handle scores, py::handle labels, const Segments& s) {
  // every model's bars over the ticks, side by side as the package puts them
  py::module_ np = tk::import("numpy");
  py::list xs, ys, ls;
  for (auto kv : scores.attr("items")()) {
    py::object model_labels = labels[kv[py::int_(0)]];
    xs.append(np.attr("asarray")(s.ticks));
    ys.append(np.attr("asarray")(kv[py::int_(1)]));
    ls.append(np.attr("asarray")(model_labels));
  }
  auto joined = [&](const py::list& parts, const char* dtype) {
    return parts.empty() ? py::object(np.attr("array")(py::list(), py::arg("dtype") = dtype))
                         : py::object(np.attr("concatenate")(parts));
  };
  const Coded x = code(joined(xs, "object"));
  const tk::View<double> values = floats(joined(ys, "float64"));
  if (static_cast<std::size_t>(values.size) != x.codes.size())
    throw py::value_error("x and y must have the same length");
  const Coded by_label = code(joined(ls, "object"));
  if (by_label.codes.size() != x.codes.size()) throw py::value_error("label must have one entry per point");
  Layout l;
  const std::vector<std::vector<std::size_t>> bars = groups(by_label);
  for (std::size_t g = 0; g < bars.size(); ++g)
    l.series.append(bar_series(x, values.data, bars[g], by_label.names[g], 4, 0));
  add_threshold(l, s.threshold);
  l.score_x = category_axis(x, py::str(""));
  l.score_x["show"] = py::bool_(false);
  l.score_y = score_axis(s.metric);
  add_counts(l, s, false);
  return finish(l, s.name, true);
}

namespace {

// A bound of the colour scale as the package reads one: a number, None where
// it is missing or not finite, anything that reads as no number as it is.
py::object bound(py::handle v) {
  if (v.is_none()) return py::none();
  PyObject* f = PyNumber_Float(v.ptr());
  if (!f) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError))
      throw py::error_already_set();
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(v);
  }
  const double d = PyFloat_AS_DOUBLE(f);
  Py_DECREF(f);
  return number(d);
}

using Matrix = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The scores as a matrix of floats, as the package reads a heat map's data.
Matrix score_matrix(py::handle scores) {
  if (py::isinstance<py::array>(scores)) {
    const py::array a = py::reinterpret_borrow<py::array>(scores);
    const char kind = a.dtype().kind();
    if (a.ndim() == 2 && (kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f')) return Matrix(a);
  }
  return Matrix(package("vistrel.plot.charts", "_matrix")(scores));
}

py::list position_names(py::ssize_t n) {
  py::list out(static_cast<std::size_t>(n));
  for (py::ssize_t k = 0; k < n; ++k) out[static_cast<std::size_t>(k)] = py::str(std::to_string(k));
  return out;
}

// The colour scale over the finite scores (0 to 1 where there is none), in the
// package's palette with grey last, within `map_range` where one is given.
py::dict colour_scale(const double* v, std::size_t n, py::handle map_range) {
  double lo = 0.0, hi = 1.0;
  bool any = false;
  for (std::size_t k = 0; k < n; ++k) {
    if (!std::isfinite(v[k])) continue;
    lo = any ? std::min(lo, v[k]) : v[k];
    hi = any ? std::max(hi, v[k]) : v[k];
    any = true;
  }
  py::list colours;  // a new list: the package's palette stays as it is
  for (auto c : package("vistrel.plot.config", "DEFAULT_SQUENCIAL_PALETTE")) colours.append(c);
  colours.append(py::str("#eeeeee"));
  py::dict scale = node({{"show", py::bool_(true)}, {"type", py::str("continuous")}, {"min", py::float_(lo)},
                         {"max", py::float_(hi)}, {"calculable", py::bool_(true)},
                         {"inRange", node({{"color", colours}})}, {"orient", py::str("vertical")},
                         {"right", py::int_(0)}, {"top", py::str("center")}});
  if (!map_range.is_none()) {
    py::list range = tk::lookup("builtins.list")(map_range);
    if (range.size() < 2)
      throw py::value_error("not enough values to unpack (expected 2, got " + std::to_string(range.size()) + ")");
    scale["min"] = bound(range[0]);
    scale["max"] = bound(range[1]);
  }
  py::list series;
  series.append(py::int_(0));
  scale["seriesIndex"] = series;
  return scale;
}

// Full-width bars of segment sizes, on the axes of member `at` of the grid.
py::dict size_bars(py::handle ticks, py::handle counts, int at, Coded& x) {
  x = code(ticks);
  const tk::View<double> heights = floats(counts);
  if (static_cast<std::size_t>(heights.size) != x.codes.size())
    throw py::value_error("x and y must have the same length");
  return bar_series(x, heights.data, all_rows(x.codes.size()), py::none(), 0, at, true);
}

py::dict hidden_value_axis(int at) {
  py::dict a = axis("value", py::str(""));
  a["show"] = py::bool_(false);
  a["gridIndex"] = py::int_(at);
  return a;
}

}  // namespace

py::object heat_map(py::handle scores, py::handle ticks, py::handle counts, py::handle feature_names,
                    py::handle title, py::handle map_range) {
  const Matrix m = score_matrix(scores);
  const py::ssize_t rows = m.ndim() > 0 ? m.shape(0) : 0, cols = m.ndim() > 1 ? m.shape(1) : 0;
  const double* v = m.data();
  py::list cells(static_cast<std::size_t>(rows * cols));
  for (py::ssize_t k = 0; k < rows * cols; ++k) {
    py::list cell(3);
    cell[0] = py::int_(k / cols);
    cell[1] = py::int_(k % cols);
    cell[2] = number(v[k]);
    cells[static_cast<std::size_t>(k)] = cell;
  }
  py::dict heat = node({{"type", py::str("heatmap")}, {"name", py::none()}, {"data", cells},
                        {"tooltip", tooltip(4)}, {"xAxisIndex", py::int_(0)}, {"yAxisIndex", py::int_(0)}});
  py::dict scale = colour_scale(v, static_cast<std::size_t>(rows * cols), map_range);
  auto cell_axis = [](py::ssize_t n) {
    py::dict a = category_axis(position_names(n), py::str(""));
    a["show"] = py::bool_(false);
    a["splitArea"] = node({{"show", py::bool_(false)}});
    a["gridIndex"] = py::int_(0);
    return a;
  };

  // the first feature's sizes beneath the map, the second's on its left
  py::object first = py::reinterpret_borrow<py::object>(feature_names)[py::int_(0)];
  py::object second = py::reinterpret_borrow<py::object>(feature_names)[py::int_(1)];
  Coded lower_x, left_y;
  py::dict lower = size_bars(py::reinterpret_borrow<py::object>(ticks)[py::int_(0)],
                             py::reinterpret_borrow<py::object>(counts)[py::int_(0)], 2, lower_x);
  py::dict left = size_bars(py::reinterpret_borrow<py::object>(ticks)[py::int_(1)],
                            py::reinterpret_borrow<py::object>(counts)[py::int_(1)], 1, left_y);
  py::dict lower_axis = category_axis(lower_x, axis_name(first));
  lower_axis["axisLabel"] = node({{"rotate", py::int_(20)}});
  lower_axis["gridIndex"] = py::int_(2);
  py::dict left_axis = category_axis(left_y, axis_name(second));
  left_axis["nameLocation"] = py::str("start");
  left_axis["nameGap"] = py::int_(5);
  left_axis["gridIndex"] = py::int_(1);

  py::list grids, xs, ys, series;
  grids.append(grid("35%", "65%", "0%", "65%"));
  grids.append(grid("10%", "20%", "0%", "65%"));
  grids.append(grid("35%", "65%", "70%", "20%"));
  xs.append(cell_axis(rows));
  xs.append(hidden_value_axis(1));
  xs.append(lower_axis);
  ys.append(cell_axis(cols));
  ys.append(left_axis);
  ys.append(hidden_value_axis(2));
  series.append(heat);
  series.append(left);
  series.append(lower);
  py::dict legend = node({{"show", py::bool_(false)}, {"type", py::str("scroll")}, {"top", py::int_(28)}});
  py::dict out = combined(legend, scale, text(title));
  out["grid"] = grids;
  out["xAxis"] = xs;
  out["yAxis"] = ys;
  out["series"] = series;
  return out;
}

}  // namespace tarsic::testsuite::segment_charts
