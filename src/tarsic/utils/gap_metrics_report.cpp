// The feature-by-feature distance report of tarsic.utils.gap_metrics and its
// charts: the ranking, a density or share chart per feature, and the density
// kernels the charting package draws them with. The distances themselves are
// in gap_metrics.cpp.
#include <tarsic_tk/collector.hpp>
#include <tarsic_tk/toolkit.hpp>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "core/density.hpp"
#include "core/distance.hpp"
#include "core/parallel.hpp"
#include "gap_metrics.hpp"

namespace tarsic::utils::gap_metrics {

namespace core = tarsic::core;

namespace {

py::list pair_list(py::handle a, py::handle b) {
  py::list out;
  out.append(a);
  out.append(b);
  return out;
}

// A label per value: `first` n1 times, then `second` n2 times. A categorical,
// so the charts group the rows by code without reading every label; labels of
// any type keep their type (an object array when they cannot be categories).
py::object repeated_labels(py::handle first, py::handle second, py::ssize_t n1, py::ssize_t n2) {
  py::dict kw;
  kw["dtype"] = tk::lookup("builtins.object");
  try {
    const bool same = first.equal(second);
    py::list categories;
    categories.append(first);
    if (!same) categories.append(second);
    py::object codes = np().attr("repeat")(np().attr("array")(py::make_tuple(0, same ? 0 : 1), "int8"),
                                           py::make_tuple(n1, n2));
    py::dict cat_kw;
    cat_kw["categories"] = tk::lookup("pandas.Index")(categories, **kw);
    return tk::lookup("pandas.Categorical").attr("from_codes")(codes, **cat_kw);
  } catch (py::error_already_set&) {
    // missing or unhashable names: plain objects
  }
  py::object pair = np().attr("array")(pair_list(first, second), **kw);
  return np().attr("repeat")(pair, py::make_tuple(n1, n2));
}

void hide_y_axis_line(py::handle chart) {
  py::dict line;
  line["show"] = false;
  py::setattr(chart.attr("yAxis")[py::int_(0)], "axisLine", line);
}

// A numerical feature of few whole values comes back from the density builder as bars
// of its values' shares: its axis is named as the categorical charts' is.
void density_chart_axis(py::handle chart) {
  hide_y_axis_line(chart);
  if (!py::hasattr(chart, "series")) return;
  py::list series = chart.attr("series");
  if (py::len(series) && py::isinstance<py::dict>(series[0]) &&
      py::str(series[0].attr("get")("type")).cast<std::string>() == "bar") {
    py::dict axis;
    axis["axis_name"] = "Percentage";
    chart.attr("set_yaxis")(**axis);
  }
}

// Shares of every tick in one sample, 0 for ticks the sample lacks; missing
// values are left out of the categorical comparison.
py::object shares_of(py::handle values, py::handle ticks) {
  py::dict kw;
  kw["minlength"] = py::len(ticks);
  py::object counts = np().attr("bincount")(np().attr("searchsorted")(ticks, values), **kw);
  return counts.attr("__truediv__")(py::len(values));
}

py::object present(py::handle values) {
  return values[tk::lookup("pandas.isna")(values).attr("__invert__")()];
}

// Categories held as floats that are all whole numbers are shown as the integers
// they are ("1", not "1.0").
py::object integer_ticks(py::object ticks) {
  if (py::str(ticks.attr("dtype").attr("kind")).cast<std::string>() != "f" || py::len(ticks) == 0) return ticks;
  py::object finite = np().attr("isfinite")(ticks);
  if (!py::bool_(finite.attr("all")())) return ticks;
  py::object whole = np().attr("equal")(ticks, np().attr("round")(ticks));
  py::object small = np().attr("less_equal")(np().attr("abs")(ticks), 9007199254740992.0);  // 2^53
  if (!py::bool_(whole.attr("all")()) || !py::bool_(small.attr("all")())) return ticks;
  return ticks.attr("astype")("int64");
}

py::object categorical_chart(py::handle mc, py::handle xcol, py::handle ycol, py::handle x_name,
                             py::handle y_name) {
  py::object xs = present(xcol), ys = present(ycol);
  py::object ticks = np().attr("unique")(np().attr("concatenate")(py::make_tuple(xs, ys)));
  const py::ssize_t k = py::len(ticks);
  py::dict kw;
  kw["x"] = np().attr("concatenate")(py::make_tuple(ticks, ticks));
  kw["x"] = integer_ticks(kw["x"]);
  kw["y"] = np().attr("concatenate")(py::make_tuple(shares_of(xs, ticks), shares_of(ys, ticks)));
  kw["label"] = repeated_labels(x_name, y_name, k, k);
  kw["label_order"] = pair_list(x_name, y_name);
  kw["orient"] = "vertical";
  py::object chart = mc.attr("barplot")(**kw);
  py::dict axis;
  axis["axis_name"] = "Percentage";  // a fixed label, though the values are shares
  chart.attr("set_yaxis")(**axis);
  hide_y_axis_line(chart);
  return chart;
}

// Column i of X followed by column i of Y, as 64-bit floats.
py::object pooled_column(py::handle xcol, py::handle ycol) {
  py::dict as_float;
  as_float["copy"] = false;
  return np().attr("concatenate")(py::make_tuple(xcol, ycol)).attr("astype")(np().attr("float64"), **as_float);
}

// The arguments of one density chart of the pooled points.
py::dict density_args(py::handle pooled, py::handle labels, py::handle x_name, py::handle y_name) {
  py::dict kw;
  kw["x"] = pooled;
  kw["label"] = labels;
  kw["label_order"] = pair_list(x_name, y_name);
  kw["common_norm"] = false;
  kw["fill_area"] = true;
  kw["discrete"] = true;
  return kw;
}

// Columns of the density charts gathered and drawn together: a chart for every
// core, so that all draw at once, and no more (the batch's points are held
// meanwhile, beside what the scores' scratch left in the heap).
std::size_t chart_block() { return std::clamp<std::size_t>(core::thread_budget(), kBlock, 32); }

// Column i of X followed by column i of Y for the density charts, a block
// of columns filled per sweep over the rows of both matrices.
class PooledColumns {
 public:
  PooledColumns(const FloatMatrix& x, const FloatMatrix& y, std::size_t width) : x_(x), y_(y), width_(width) {}

  py::object operator[](std::size_t i) {
    if (adjacent()) {
      // Y's column follows X's in one buffer: the pooled column is read in place
      const double* at = x_.data + static_cast<std::ptrdiff_t>(i) * x_.col_step;
      return py::array_t<double>({static_cast<py::ssize_t>(x_.rows + y_.rows)},
                                 {static_cast<py::ssize_t>(sizeof(double))}, at, x_.array);
    }
    if (block_.empty() || i < first_ || i >= first_ + block_.size()) load(i - i % width_);
    return block_[i - first_];
  }

 private:
  void load(std::size_t first) {
    const std::size_t last = std::min(x_.cols, first + width_);
    std::vector<py::object> earlier;
    earlier.swap(block_);
    std::vector<double*> outs;
    for (std::size_t c = first; c < last; ++c) {
      // an earlier column's array that no chart kept is filled again: its pages
      // are in place already, where a new array would be zeroed page by page
      while (!earlier.empty() && Py_REFCNT(earlier.back().ptr()) != 1) earlier.pop_back();
      py::array_t<double> a = earlier.empty() ? py::array_t<double>(static_cast<py::ssize_t>(x_.rows + y_.rows))
                                              : py::array_t<double>(earlier.back());
      if (!earlier.empty()) earlier.pop_back();
      outs.push_back(a.mutable_data());
      block_.push_back(a);
    }
    {
      py::gil_scoped_release nogil;
      core::gather_pooled_columns(x_.data, x_.rows, x_.row_step, x_.col_step, y_.data, y_.rows, y_.row_step,
                                  y_.col_step, first, last, outs.data(), core::thread_budget());
    }
    first_ = first;
  }

 public:
  // Whether the pooled columns are read in place, holding no memory of their own.
  bool in_place() const { return adjacent(); }

 private:
  bool adjacent() const {
    return x_.row_step == 1 && y_.row_step == 1 && x_.col_step == y_.col_step && y_.data == x_.data + x_.rows &&
           x_.col_step >= static_cast<std::ptrdiff_t>(x_.rows + y_.rows);
  }

  const FloatMatrix& x_;
  const FloatMatrix& y_;
  const std::size_t width_;
  std::vector<py::object> block_;
  std::size_t first_ = 0;
};

// ------------------------------------------------------------------ density figures laid out here
// The density chart of a continuous column, as the charting package renders kdeplot of the
// pooled column with the report's setters (legend, tooltip precision, axis name, title with
// the feature beneath): the same option tree, key for key, built in one go from the core's
// curves instead of a chart object, its setters and its render, a Python call per element.
// Used where the chart module `mc` offers this layout (`kdeplot_layout`, read below); every
// other chart goes through it.

// Whether the density builder would draw the pooled column as curves, not as bars of whole
// values: a value of its head that is not whole tells, as the builder tells it.
bool continuous_head(const double* x, std::size_t n) {
  for (std::size_t i = 0; i < std::min<std::size_t>(n, 64); ++i)
    if (!std::isnan(x[i]) && std::floor(x[i]) != x[i]) return true;
  return false;
}

py::dict node(std::initializer_list<std::pair<const char*, py::object>> items) {
  py::dict d;
  for (const auto& [k, v] : items) d[k] = v;
  return d;
}

py::object number_or_none(double v) { return std::isfinite(v) ? py::object(py::float_(v)) : py::object(py::none()); }

// What stays the same in every density figure of one report.
struct FigureParts {
  py::object chart_id;           // gives each chart its id
  py::object label_text;         // a label's text
  py::object figsize;            // the rendered size
  py::str x_name, y_name;        // the series' names
  py::int_ precision{4};
};

// The layout the chart module offers for its density charts, None where it offers none:
// it must hold `kdeplot_layout` itself (a stand-in that forwards every attribute to the
// charting package expects the builders' calls, and gets them).
py::object offered_layout(py::handle mc) {
  if (tk::lookup("inspect.getattr_static")(mc, "kdeplot_layout", py::none()).is_none()) return py::none();
  py::object layout = mc.attr("kdeplot_layout")();
  if (!py::isinstance<py::dict>(layout))
    throw py::type_error("The chart module's kdeplot_layout() gave " +
                         py::str(py::type::of(layout).attr("__name__")).cast<std::string>() + ", not a dict.");
  return layout;
}

py::object layout_entry(py::handle layout, const char* key) {
  py::dict d = py::reinterpret_borrow<py::dict>(layout);
  if (!d.contains(key))
    throw py::key_error("The chart module's kdeplot_layout() gives no '" + std::string(key) + "'.");
  return d[key];
}

// The figure parts and the curves' settings of an offered layout.
void read_layout(py::handle layout, FigureParts& parts, core::CurveSettings& settings) {
  parts.chart_id = layout_entry(layout, "chart_id");
  parts.label_text = layout_entry(layout, "text");
  parts.figsize = layout_entry(layout, "figsize");
  // a chart module other than the package may offer these: a zero, a NaN or a size
  // beyond memory would hang the kernels or draw nothing, so each is held to a range
  auto count = [&](const char* key, double most) {
    const double v = layout_entry(layout, key).cast<double>();
    if (!(v >= 1 && v <= most && v == std::floor(v)))
      throw py::value_error("The chart module's kdeplot_layout() gives '" + std::string(key) + "' = " +
                            py::str(py::float_(v)).cast<std::string>() + ", not a whole number from 1 to " +
                            py::str(py::int_(static_cast<long long>(most))).cast<std::string>() + ".");
    return static_cast<std::size_t>(v);
  };
  constexpr double kMostCells = double(std::size_t{1} << 26);
  const std::size_t points = count("points", double(std::size_t{1} << 20));
  const double steps = layout_entry(layout, "steps_per_bandwidth").cast<double>();
  if (!(steps > 0 && steps <= 1 << 20))
    throw py::value_error("The chart module's kdeplot_layout() gives 'steps_per_bandwidth' = " +
                          py::str(py::float_(steps)).cast<std::string>() + ", not a number above 0 and at most " +
                          std::to_string(1 << 20) + ".");
  settings = core::CurveSettings{points, steps, count("fine_grid_cap", kMostCells), count("chunk_floor", kMostCells),
                                 count("chunk_cells", kMostCells)};
}

py::dict axis(py::object name, bool y_line_hidden) {
  py::dict a = node({{"type", py::str("value")}, {"show", py::bool_(true)}, {"name", name},
                     {"nameLocation", py::str("middle")}, {"nameGap", py::str("auto")}, {"axisLabel", py::dict()}});
  if (y_line_hidden) a["axisLine"] = node({{"show", py::bool_(false)}});
  return a;
}

py::dict curve_series(const py::str& name, const std::vector<double>& grid, const std::vector<double>& curve,
                      const py::int_& precision) {
  py::list data(grid.size());
  for (std::size_t i = 0; i < grid.size(); ++i) {
    py::list point(2);
    point[0] = number_or_none(grid[i]);
    point[1] = number_or_none(curve[i]);
    data[i] = point;
  }
  return node({{"type", py::str("line")}, {"name", name}, {"data", data}, {"showSymbol", py::bool_(false)},
               {"smooth", py::bool_(true)}, {"areaStyle", node({{"opacity", py::float_(0.3)}})},
               {"tooltip", node({{"precision", precision}})}});
}

py::dict density_figure(const FigureParts& parts, const core::ChartCurves& curves, py::handle feature,
                        const std::string& title) {
  py::object name = parts.label_text(feature);
  py::str text(title);
  py::list legend_names;
  legend_names.append(parts.x_name);
  legend_names.append(parts.y_name);
  py::list series;
  series.append(curve_series(parts.x_name, curves.grid, curves.curves[0], parts.precision));
  series.append(curve_series(parts.y_name, curves.grid, curves.curves[1], parts.precision));
  py::list x_axes, y_axes;
  x_axes.append(axis(name, false));
  y_axes.append(axis(py::str(""), true));
  return node(
      {{"chart_id", parts.chart_id()},
       {"figsize", py::dict(parts.figsize)},
       {"toolbox", node({{"show", py::bool_(true)}, {"popup", py::bool_(true)},
                         {"feature", node({{"saveAsImage", py::dict()}})}})},
       {"legend", node({{"show", py::bool_(true)}, {"type", py::str("scroll")}, {"top", py::int_(48)},
                        {"data", legend_names}})},
       {"tooltip", node({{"trigger", py::str("axis")}, {"precision", parts.precision}})},
       {"visualMap", py::none()},
       {"style", py::dict()},
       {"title", node({{"text", text}, {"left", py::str("center")}, {"subtext", name},
                       {"subtextStyle", node({{"fontSize", py::int_(13)}, {"color", py::str("#333")}})}})},
       {"text", text},
       {"grid", node({{"top", py::str("25%")}, {"left", py::str("3%")}, {"right", py::str("5%")},
                      {"bottom", py::str("8%")}, {"containLabel", py::bool_(true)}})},
       {"xAxis", x_axes},
       {"yAxis", y_axes},
       {"series", series}});
}

// Infinite values have no place on a distribution's axis (a bucket edge or
// a scale at infinity hides every other value): they are left out like
// missing values, and a warning names each feature and how many.
std::vector<std::size_t> infinite_counts(py::handle A, std::size_t n) {
  FloatMatrix fa;
  if (float_matrix(A, fa) && n <= fa.cols)
    return core::count_infinite_columns(fa.data, fa.rows, fa.row_step, fa.col_step, n);
  std::vector<std::size_t> counts(n, 0);
  if (py::str(A.attr("dtype").attr("kind")).cast<std::string>() != "f" || py::len(A.attr("shape")) != 2)
    return counts;
  py::list per = np().attr("isinf")(A).attr("sum")(0).attr("tolist")();
  for (std::size_t j = 0; j < n && j < per.size(); ++j) counts[j] = per[j].cast<std::size_t>();
  return counts;
}

py::object without_infinite(py::object A) {
  py::object out = A.attr("astype")(np().attr("float64"));  // a copy: the caller's array stays as it was
  out[np().attr("isinf")(out)] = np().attr("nan");
  return out;
}

// The warning naming each feature with infinite values left out and how many
// in each sample; none when there are none.
void warn_infinite(const std::vector<std::size_t>& cx, const std::vector<std::size_t>& cy, py::handle names,
                   py::handle x_name, py::handle y_name) {
  std::string listed;
  for (std::size_t j = 0; j < cx.size() && j < cy.size(); ++j) {
    if (cx[j] + cy[j] == 0) continue;
    if (!listed.empty()) listed += "; ";
    listed += py::repr(names[py::int_(j)]).cast<std::string>() + " (" + std::to_string(cx[j]) + " in " +
              py::str(x_name).cast<std::string>() + ", " + std::to_string(cy[j]) + " in " +
              py::str(y_name).cast<std::string>() + ")";
  }
  if (listed.empty()) return;
  tk::lookup("warnings.warn")("Infinite values left out of the distances and density charts, as missing values "
                              "are: " + listed + ".",
                              tk::lookup("builtins.UserWarning"), 3);
}

bool any_counted(const std::vector<std::size_t>& counts) {
  return std::any_of(counts.begin(), counts.end(), [](std::size_t k) { return k > 0; });
}

void leave_out_infinite(py::object& X, py::object& Y, py::handle names, py::handle x_name, py::handle y_name) {
  const std::size_t n = py::len(names);
  const std::vector<std::size_t> cx = infinite_counts(X, n), cy = infinite_counts(Y, n);
  if (any_counted(cx)) X = without_infinite(X);
  if (any_counted(cy)) Y = without_infinite(Y);
  warn_infinite(cx, cy, names, x_name, y_name);
}

// The infinite values of each feature a caller left out of its sample (as NaN)
// while it gathered it.
std::vector<std::size_t> given_counts(tk::Call& c, const char* argument, std::size_t n) {
  std::vector<std::size_t> counts;
  for (auto v : c[argument]) counts.push_back(v.cast<std::size_t>());
  if (counts.size() != n)
    throw py::value_error("Argument '" + std::string(argument) + "': " + std::to_string(counts.size()) +
                          " counts for " + std::to_string(n) + " features.");
  return counts;
}

// The report; `counted`: the caller's samples hold no infinite values, and
// its arguments infinite_x and infinite_y count those it left out.
py::object data_distance(tk::Call& c, bool counted) {
  py::module_ m = tk::import(kModule);
  py::object X = np().attr("asarray")(c["X"]), Y = np().attr("asarray")(c["Y"]);
  const std::string metric = c.as<std::string>("distance_metric");
  const long top_n = c.as<long>("top_n");

  py::object shape_x = np().attr("shape")(X), shape_y = np().attr("shape")(Y);
  if (!shape_x[py::int_(1)].equal(shape_y[py::int_(1)]))
    throw py::value_error("Two samples must have same dimensions.");
  check_metric(metric);
  // the report's bucketings; any other text would bucket by the numbers 0 to 100
  tk::check_option(c["psi_method"], "psi_method", {"uniform", "quantile"});

  const py::ssize_t n_cols = shape_x[py::int_(1)].cast<py::ssize_t>();
  py::object feature_names = c["feature_names"];
  if (feature_names.is_none()) {
    py::list names;
    for (py::ssize_t i = 0; i < n_cols; ++i) names.append("X" + std::to_string(i));
    feature_names = names;
  }
  py::list names = py::list(feature_names);
  py::object feature_types = c["feature_types"];
  py::object categorical = m.attr("CATEGORICAL");
  if (feature_types.is_none()) {
    // one type for every column, from the element type of X alone
    py::object kind = numeric_kind(X) ? m.attr("NUMERICAL") : categorical;
    py::list types;
    for (py::ssize_t i = 0; i < n_cols; ++i) types.append(kind);
    feature_types = types;
  }

  const std::size_t n = names.size();
  if (counted)
    warn_infinite(given_counts(c, "infinite_x", n), given_counts(c, "infinite_y", n), names, c["x_name"],
                  c["y_name"]);
  else
    leave_out_infinite(X, Y, names, c["x_name"], c["y_name"]);
  FloatMatrix fx, fy;
  const bool floats = float_matrix(X, fx) && float_matrix(Y, fy) && n <= fx.cols;
  const std::vector<double> scores =
      hook_scores(m, X, Y, n, c["distance_metric"], c["psi_method"], c["psi_bins"]);
  const std::vector<std::size_t> order = core::rank_descending(scores);
  py::list names_sorted, scores_sorted;
  py::object float64 = np().attr("float64");
  for (std::size_t k : order) {
    names_sorted.append(names[k]);
    scores_sorted.append(float64(scores[k]));
  }

  const tk::CollectorPause pause;
  // summary: the top_n highest ranked, the highest last
  py::object builtins_slice = tk::lookup("builtins.slice");
  py::object head = builtins_slice(py::none(), top_n);
  py::object reverse = builtins_slice(py::none(), py::none(), -1);
  py::object mc = m.attr("mc");
  py::dict kw;
  kw["x"] = names_sorted[head][reverse];
  kw["y"] = np().attr("array")(scores_sorted, float64)[head][reverse];
  kw["orient"] = "horizontal";
  py::object summary = mc.attr("barplot")(**kw);
  summary.attr("set_title")(metric);
  hide_y_axis_line(summary);
  py::dict precision;
  precision["precision"] = 4;
  summary.attr("set_tooltip")(**precision);
  py::dict options_all;
  options_all["summary"] = summary.attr("render")();
  py::dict density;
  options_all["density"] = density;

  py::dict metric_scores;
  for (std::size_t k = 0; k < order.size(); ++k) metric_scores[names_sorted[k]] = scores_sorted[k];

  // every density chart labels the same rows: one label array serves them all
  py::object labels = py::none();
  auto density_labels = [&]() {
    if (labels.is_none())
      labels = repeated_labels(c["x_name"], c["y_name"], shape_x[py::int_(0)].cast<py::ssize_t>(),
                               shape_y[py::int_(0)].cast<py::ssize_t>());
    return labels;
  };
  Columns chart_x(X), chart_y(Y);
  std::unique_ptr<PooledColumns> pooled;
  std::size_t width = chart_block();
  if (floats) pooled = std::make_unique<PooledColumns>(fx, fy, width);
  // points read in place cost no memory while they wait: with several cores, every chart in
  // one batch, so that no core waits for a last short block
  if (pooled && pooled->in_place() && core::thread_budget() > 1) width = std::max<std::size_t>(n, 1);

  // the density charts of a block of columns built together (their points' work
  // shares the threads), when the charting package builds several at once
  const bool batch = py::hasattr(mc, "kdeplots");
  auto title_of = [&](py::handle name) {
    std::string score = py::str(py::float_(tk::to_float(metric_scores[name])).attr("__format__")("0.4f"));
    return "Density Comparison (" + metric + " = " + score + ")";
  };
  // continuous columns of two named samples are laid out here, with the chart module's
  // kernels and layout, where it offers them (see density_figure)
  const py::ssize_t n1 = shape_x[py::int_(0)].cast<py::ssize_t>(), n2 = shape_y[py::int_(0)].cast<py::ssize_t>();
  const bool two_named = pooled && n1 > 0 && n2 > 0 && py::isinstance<py::str>(c["x_name"]) &&
                         py::isinstance<py::str>(c["y_name"]) && !py::str(c["x_name"]).equal(py::str(c["y_name"]));
  const py::object layout = two_named ? offered_layout(mc) : py::none();
  const bool own = !layout.is_none();
  FigureParts parts;
  core::CurveSettings settings;
  if (own) {
    read_layout(layout, parts, settings);
    parts.x_name = py::str(c["x_name"]);
    parts.y_name = py::str(c["y_name"]);
  }
  for (std::size_t b0 = 0; b0 < n; b0 += width) {
    const std::size_t b1 = std::min(n, b0 + width);
    std::vector<py::object> charts(b1 - b0);
    std::vector<char> laid_out(b1 - b0, 0);
    py::list args;
    std::vector<std::size_t> numeric;
    std::vector<std::size_t> curved;  // continuous columns, for the core's curves
    std::vector<py::array_t<double>> curved_points;  // contiguous: the pooled columns as the gatherer made them
    auto through_charting = [&](std::size_t i, py::object xy) {
      py::dict kw = density_args(xy, density_labels(), c["x_name"], c["y_name"]);
      if (batch) {
        args.append(kw);
        numeric.push_back(i);
      } else {
        charts[i - b0] = mc.attr("kdeplot")(**kw);
        density_chart_axis(charts[i - b0]);
      }
    };
    for (std::size_t i = b0; i < b1; ++i) {
      if (py::object(feature_types[py::int_(i)]).equal(categorical)) {
        charts[i - b0] = categorical_chart(mc, chart_x[static_cast<py::ssize_t>(i)],
                                           chart_y[static_cast<py::ssize_t>(i)], c["x_name"], c["y_name"]);
        continue;
      }
      py::object xy = pooled ? (*pooled)[i]
                             : pooled_column(chart_x[static_cast<py::ssize_t>(i)], chart_y[static_cast<py::ssize_t>(i)]);
      if (own) {
        auto points = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(xy);
        if (!points) throw py::error_already_set();
        if (points.size() == n1 + n2 && continuous_head(points.data(), static_cast<std::size_t>(n1 + n2))) {
          curved.push_back(i);
          curved_points.push_back(points);
          continue;
        }
      }
      through_charting(i, xy);
    }
    if (!curved.empty()) {
      std::vector<std::vector<core::CurveGroup>> work;
      for (const py::array_t<double>& xy : curved_points) {
        const double* d = xy.data();
        work.push_back({core::CurveGroup{d, static_cast<std::size_t>(n1), 1},
                        core::CurveGroup{d + n1, static_cast<std::size_t>(n2), 1}});
      }
      std::vector<core::ChartCurves> curves;
      {
        py::gil_scoped_release nogil;
        curves = core::density_curves(work, settings, core::thread_budget());
      }
      for (std::size_t k = 0; k < curved.size(); ++k) {
        const std::size_t i = curved[k];
        if (!curves[k].drawn) {  // missing values or a grid the kernel leaves to the charting package
          through_charting(i, curved_points[k]);
          continue;
        }
        charts[i - b0] = density_figure(parts, curves[k], names[i], title_of(names[i]));
        laid_out[i - b0] = 1;
      }
    }
    curved_points.clear();
    if (!numeric.empty()) {
      py::list built = mc.attr("kdeplots")(args);
      for (std::size_t k = 0; k < numeric.size(); ++k) {
        charts[numeric[k] - b0] = built[k];
        density_chart_axis(built[k]);
      }
    }
    args = py::list();  // the block's points let go before the next block is gathered
    for (std::size_t i = b0; i < b1; ++i) {
      py::object name = names[i];
      py::object chart = charts[i - b0];
      if (laid_out[i - b0]) {
        density[name] = chart;
        continue;
      }
      chart.attr("set_legend")();
      chart.attr("set_tooltip")(**precision);
      py::dict axis;
      axis["axis_name"] = name;
      chart.attr("set_xaxis")(**axis);
      // the feature beneath the figure's title: a page of these charts reads by feature
      chart.attr("set_title")(title_of(name), py::arg("subtitle") = name);
      density[name] = chart.attr("render")();
    }
  }
  return py::make_tuple(metric_scores, options_all);
}

py::object get_data_distance(tk::Call& c) { return data_distance(c, false); }
py::object data_distance_counted(tk::Call& c) { return data_distance(c, true); }

// A one-dimensional float array of the density charts' points, read in place.
struct Points {
  py::array_t<double> keep;
  const double* x;
  std::size_t n;
  std::ptrdiff_t stride;
};

Points chart_points(py::array_t<double> points) {
  if (points.ndim() != 1) throw py::value_error("points must be one-dimensional");
  if (points.strides(0) % static_cast<py::ssize_t>(sizeof(double)) != 0)
    points = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(points);
  return {points, points.data(), static_cast<std::size_t>(points.shape(0)),
          points.strides(0) / static_cast<py::ssize_t>(sizeof(double))};
}

// The charting package's density kernels: the same results as its numpy
// routines, off the GIL.
py::tuple chart_summary(py::array_t<double> points) {
  const Points p = chart_points(points);
  core::PointSummary s{};
  {
    py::gil_scoped_release nogil;
    s = core::point_summary(p.x, p.n, p.stride);
  }
  return py::make_tuple(s.lo, s.hi, s.std);
}

// The summaries of several point arrays, side by side on the workers.
py::list chart_summary_many(py::list arrays) {
  std::vector<Points> points;
  for (py::handle a : arrays) points.push_back(chart_points(a.cast<py::array_t<double>>()));
  std::vector<core::PointSummary> s(points.size());
  {
    py::gil_scoped_release nogil;
    core::parallel_for(points.size(), core::thread_budget(),
                       [&](std::size_t k) { s[k] = core::point_summary(points[k].x, points[k].n, points[k].stride); });
  }
  py::list out;
  for (const core::PointSummary& v : s) out.append(py::make_tuple(v.lo, v.hi, v.std));
  return out;
}

py::object chart_linear_bins(py::array_t<double> points, double lo, double step, std::size_t size,
                             std::size_t chunk) {
  const Points p = chart_points(points);
  const double* x = p.x;
  const std::size_t n = p.n;
  const std::ptrdiff_t stride = p.stride;
  std::vector<double> counts;
  {
    py::gil_scoped_release nogil;
    // a worker per chunk of 65,536 points, the fewest the binning's chunks hold
    const std::size_t workers = std::min(core::thread_budget(), std::max<std::size_t>(1, n >> 16));
    counts = core::linear_bins(x, n, stride, lo, step, size, chunk, workers);
  }
  return tk::to_numpy(counts);
}

// Several binnings, (points, lo, step, size, chunk) each, their chunks on the
// same workers.
py::list chart_linear_bins_many(py::list jobs) {
  std::vector<Points> points;
  std::vector<core::BinJob> work;
  std::size_t total = 0;
  for (py::handle job : jobs) {
    py::tuple t = py::reinterpret_borrow<py::tuple>(job);
    points.push_back(chart_points(t[0].cast<py::array_t<double>>()));
    const Points& p = points.back();
    work.push_back({p.x, p.n, p.stride, t[1].cast<double>(), t[2].cast<double>(), t[3].cast<std::size_t>(),
                    t[4].cast<std::size_t>()});
    total += p.n;
  }
  std::vector<std::vector<double>> counts;
  {
    py::gil_scoped_release nogil;
    const std::size_t workers = std::min(core::thread_budget(), std::max<std::size_t>(1, total >> 16));
    counts = core::linear_bins_many(work, workers);
  }
  py::list out;
  for (const std::vector<double>& c : counts) out.append(tk::to_numpy(c));
  return out;
}

// The curves of several density charts (per chart, the point arrays of its
// groups): per chart (grid, a curve or None per group), or None where the
// charting package draws the chart itself.
py::list chart_curves_many(py::list charts, std::size_t points, double steps_per_bandwidth, std::size_t fine_grid_cap,
                           std::size_t chunk_floor, std::size_t chunk_cells) {
  std::vector<Points> keep;
  std::vector<std::vector<core::CurveGroup>> work;
  for (py::handle chart : charts) {
    work.emplace_back();
    for (py::handle group : chart) {
      keep.push_back(chart_points(group.cast<py::array_t<double>>()));
      work.back().push_back({keep.back().x, keep.back().n, keep.back().stride});
    }
  }
  const core::CurveSettings settings{points, steps_per_bandwidth, fine_grid_cap, chunk_floor, chunk_cells};
  std::vector<core::ChartCurves> curves;
  {
    py::gil_scoped_release nogil;
    curves = core::density_curves(work, settings, core::thread_budget());
  }
  py::list out;
  for (core::ChartCurves& c : curves) {
    if (!c.drawn) {
      out.append(py::none());
      continue;
    }
    py::list each;
    for (const std::vector<double>& v : c.curves) each.append(v.empty() ? py::object(py::none()) : tk::to_numpy(v));
    out.append(py::make_tuple(tk::to_numpy(c.grid), each));
  }
  return out;
}

}  // namespace

void install_chart_kernels() {
  tk::import("vistrel.plot.charts")
      .attr("set_density_kernels")(py::cpp_function(&chart_linear_bins, py::arg("points"), py::arg("lo"),
                                                    py::arg("step"), py::arg("size"), py::arg("chunk")),
                                   py::cpp_function(&chart_summary, py::arg("points")),
                                   py::cpp_function(&chart_linear_bins_many, py::arg("jobs")),
                                   py::cpp_function(&chart_summary_many, py::arg("arrays")),
                                   py::cpp_function(&chart_curves_many, py::arg("charts"), py::arg("points"),
                                                    py::arg("steps_per_bandwidth"), py::arg("fine_grid_cap"),
                                                    py::arg("chunk_floor"), py::arg("chunk_cells")));
}

void add_report(py::module_& m) {
  using tk::arg;
  using tk::Type;
  const std::vector<tk::Param> params = {arg("X"),
                                         arg("Y"),
                                         arg("x_name", "Sample-X"),
                                         arg("y_name", "Sample-Y"),
                                         arg("feature_names", py::none()),
                                         arg("feature_types", py::none()),
                                         arg("distance_metric", "PSI").typed(Type::Str),
                                         arg("psi_method", "uniform").typed(Type::Str),
                                         arg("psi_bins", 10).typed(Type::Int),
                                         arg("top_n", 30).typed(Type::Int)};
  std::vector<tk::Param> counted = params;
  counted.insert(counted.begin() + 2, {arg("infinite_x"), arg("infinite_y")});
  add(m, "_data_distance_counted",
      tk::function("_data_distance_counted", counted, data_distance_counted,
                   "`get_data_distance` of samples whose infinite values the caller already left out\n"
                   "(as missing values) while gathering them: infinite_x and infinite_y count them\n"
                   "per feature, for the warning, and the samples are not read again for them."));
  add(m, "get_data_distance",
      tk::function(
          "get_data_distance", params,
          get_data_distance,
          "Compare two samples feature by feature and chart the comparison.\n\n"
          "Parameters\n----------\n"
          "X, Y : 2-D array\n    The two samples, with the same columns.\n"
          "x_name, y_name : str\n    Names of the samples in the per-feature charts.\n"
          "feature_names : list, optional\n    Names of the compared columns; default X0, X1, ...\n"
          "feature_types : list, optional\n    'numerical' or 'categorical' per column; default from X's type.\n"
          "distance_metric : str, default 'PSI'\n    'PSI', 'WD1' or 'KS'.\n"
          "psi_method : str, default 'uniform'\n    'uniform' (equal widths) or 'quantile' buckets of 'PSI'.\n"
          "psi_bins : int, default 10\n"
          "top_n : int, default 30\n    How many of the highest-ranked features the summary shows.\n\n"
          "Returns\n-------\n"
          "(scores, options): scores by feature name, highest first; options with the\n"
          "ranking chart under 'summary' and one chart per feature under 'density'."));
}

}  // namespace tarsic::utils::gap_metrics
