// One-feature exploration: the distribution of one column of a split, a
// histogram or a kernel density for a numerical column (computed in the
// numeric core), the category shares for any other.
#include <tarsic_tk/categories.hpp>
#include <cmath>

#include "core/density.hpp"
#include "core/parallel.hpp"
#include "tarsic/data/exploration/views.hpp"
#include "tarsic/data/utils/typed_columns.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace core = tarsic::core;
namespace v = tarsic::data::views;

namespace {

// The density grid divides its span by kGridPoints - 1, which puts the first and last points
// exactly on the two ends. The value must therefore stay at 2 or more, and the 200 quoted in kDoc
// has to change along with it.
constexpr std::size_t kGridPoints = 200;

const char* kDoc =
    "Chart the distribution of one feature of a split.\n\n"
    "A numerical feature gets a histogram of `bins` equal-width bins (plot_type None or\n"
    "'histogram') or a Gaussian kernel density with Scott's bandwidth, as scipy's\n"
    "gaussian_kde, on a grid of 200 points (plot_type 'density'); missing and infinite\n"
    "values are left out. A categorical or mixed feature always gets the bar chart of its\n"
    "category shares (percent of the non-missing values), most frequent first.\n\n"
    "Parameters\n----------\n"
    "feature : str\n    The feature.\n"
    "dataset : str, default 'main'\n    The split.\n"
    "plot_type : str, optional\n    None (the feature type decides), 'histogram' or 'density'.\n"
    "bins : int, default 10\n    Histogram bins.\n"
    "sample_size : int, optional\n    Rows to draw first (without replacement, from a generator of its own seeded\n"
    "    with `random_state`); None uses every row.\n"
    "random_state : int, default 0\n    Seed of the row draw.\n\n"
    "Returns\n-------\nValidationResult with key 'data_eda_1d': value holds 'feature', 'type' and the\n"
    "plotted figures ('bin_edges' and 'counts'; 'x', 'density' and 'bandwidth'; or\n"
    "'categories', 'counts' and 'percentage'), options the chart.";

// Creates Python objects, so the caller must hold the GIL. numeric_chart calls it only after its
// nogil blocks have closed.
py::list to_list(const std::vector<double>& v) {
  py::list out;
  for (double d : v) out.append(py::float_(d));
  return out;
}

// Adds the plotted figures to the caller's `value` and returns the chart. Any plot other than
// "density" takes the histogram branch, so run must have checked both the name and, for a
// histogram, that bins is at least 1.
py::object numeric_chart(py::dict& value, py::object column, const std::string& plot, long bins,
                         py::handle feature) {
  // The stride multiplies an index into col.data, so it counts elements, not bytes.
  tk::Column col = tk::vector(column);
  std::vector<double> finite;
  for (py::ssize_t i = 0; i < col.size; ++i) {
    const double x = col.data[i * col.stride];
    // Drops NaN and both infinities. One infinite value would make the span hi - lo infinite and
    // spoil the whole grid. The vector can end up empty, so the code below works from its size and
    // not from col.size.
    if (std::isfinite(x)) finite.push_back(x);
  }
  py::object mc = v::mc();
  py::object chart;
  if (plot == "density") {
    double bw, lo = 0.0, hi = 0.0;
    std::vector<double> grid, density;
    {
      // Only C++ vectors and numbers are touched until the closing brace, where the GIL is taken
      // back. No Python object may be created or read in this block.
      py::gil_scoped_release nogil;
      bw = core::scott_bandwidth(finite.data(), finite.size());
      // With no finite value there is no minimum to dereference, so the grid and density stay
      // empty. The fallback bandwidth is a hundredth of the value's size, with 1 as the floor: a
      // column of 50s gets 0.5 and a grid from 48.5 to 51.5, a column of zeros gets 0.01.
      if (!finite.empty()) {
        lo = *std::min_element(finite.begin(), finite.end());
        hi = *std::max_element(finite.begin(), finite.end());
        // a constant column (no spread) draws a narrow spike
        if (!(bw > 0.0)) bw = std::max({std::fabs(lo), 1.0}) / 100.0;
        // The grid runs three bandwidths past the data on each side, so the tails of the outermost
        // kernels are drawn too. With lo 0, hi 10 and bw 1 it goes from -3 to 13 in steps of
        // 16/199, about 0.08.
        for (std::size_t g = 0; g < kGridPoints; ++g)
          grid.push_back(lo - 3 * bw + (hi - lo + 6 * bw) * static_cast<double>(g) / (kGridPoints - 1));
        density = core::gaussian_density(finite.data(), finite.size(), grid, bw, core::thread_budget());
      }
    }
    value["x"] = to_list(grid);
    value["density"] = to_list(density);
    // An empty column reports NaN, whatever scott_bandwidth returned for zero values.
    value["bandwidth"] = finite.empty() ? py::float_(NAN) : py::float_(bw);
    py::dict kw;
    kw["x"] = value["x"];
    kw["y"] = value["density"];
    chart = mc.attr("lineplot")(**kw);
    v::name_axes(chart, feature, py::str("Density"));
  } else {
    core::Histogram h;
    {
      // The same rule as in the density branch: no Python object until the block ends. A negative
      // bins would wrap to a huge unsigned count in the cast below, which is why run refuses
      // values under 1 first.
      py::gil_scoped_release nogil;
      h = core::histogram(finite.data(), finite.size(), static_cast<std::size_t>(bins));
    }
    py::list counts, labels;
    for (std::size_t c : h.counts) counts.append(py::int_(c));
    value["bin_edges"] = to_list(h.edges);
    value["counts"] = counts;
    // The number of decimals is chosen from the edges as a whole, so all bar labels share one
    // precision.
    const int digits = tk::lookup("vistrel.plot.utils.auto_round_num")(value["bin_edges"]).cast<int>();
    // Each bar is labelled with the midpoint of its bin: edges 0, 10, 20 with one decimal give
    // "5.0" and "15.0". Writing k + 1 < size, not k < size - 1, avoids unsigned wrap-around if
    // there are no edges.
    for (std::size_t k = 0; k + 1 < h.edges.size(); ++k) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.*f", digits, 0.5 * (h.edges[k] + h.edges[k + 1]));
      labels.append(buf);
    }
    py::dict kw;
    kw["x"] = labels;
    kw["y"] = counts;
    kw["bar_width"] = "99%";
    chart = mc.attr("barplot")(**kw);
    v::name_axes(chart, feature, py::str("Counts"));
  }
  return chart;
}

// Categories, counts and percentages come from one call and keep its order, so entry i of each
// list describes the same category. The result keeps the categories as analysed; only the chart
// gets the readable labels.
py::object share_chart(py::dict& value, py::object column, py::handle feature, py::handle dataset) {
  py::dict r = tk::lookup("tarsic.data.utils.statistics.analyze_categorical")(py::arg("name") = feature,
                                                                                 py::arg("data") = column);
  value["categories"] = r["categories"];
  value["counts"] = r["counts"];
  value["percentage"] = r["percentage"];
  py::dict kw;
  // the bars name the categories that the dataset's encoding turned into codes
  py::list shown;
  for (auto c : r["categories"]) shown.append(py::str(c));
  kw["x"] = tk::level_labels(dataset, feature, r["categories"], shown);
  kw["y"] = r["percentage"];
  py::object chart = v::mc().attr("barplot")(**kw);
  v::name_axes(chart, feature, py::str("Percentage"));
  return chart;
}

// A wrong plot_type is refused before any data is read, even for a feature whose type then ignores
// it.
py::object run(tk::Call& call) {
  py::object self = call.self(), dataset = self.attr("dataset");
  std::string plot;
  if (!call.none("plot_type")) {
    plot = call.as<std::string>("plot_type");
    if (plot != "histogram" && plot != "density")
      tk::raise(PyExc_ValueError, "Unknown plot_type '" + plot + "': use 'histogram', 'density' or None.");
  }
  const long bins = call.as<long>("bins");
  py::dict inputs = call.inputs();
  const py::ssize_t pos = v::position(dataset, call["feature"], "feature");
  py::object type = v::type_at(dataset, pos);
  py::object data = v::split_data(dataset, call["dataset"]);
  py::object column = tarsic::data::column_of(data.cast<py::array>(), pos);
  const py::ssize_t n = py::len(column);
  // Drawing without replacement cannot return more than n rows, so a column no longer than
  // sample_size is used whole and in order. The draw precedes the removal of non-finite values:
  // 200 drawn rows with 15 missing leave 185 in the chart.
  if (!call.none("sample_size") && n > call.as<py::ssize_t>("sample_size")) {
    py::dict kw;
    kw["replace"] = false;
    py::object rng = v::np("random").attr("RandomState")(call["random_state"]);
    column = column[rng.attr("choice")(n, call["sample_size"], **kw)];
  }
  py::dict value;
  value["feature"] = call["feature"];
  value["type"] = type;
  py::object chart;
  if (v::is_type(type, "NUMERICAL")) {
    // bins is checked only when a histogram will be drawn, so a density or a categorical feature
    // accepts any integer.
    if (plot.empty() || plot == "histogram")
      if (bins < 1) tk::raise(PyExc_ValueError, "Argument 'bins' must be at least 1, got " + std::to_string(bins) + ".");
    chart = numeric_chart(value, column, plot.empty() ? "histogram" : plot, bins, call["feature"]);
  } else {
    chart = share_chart(value, column, call["feature"], dataset);
  }
  v::tooltip(chart);
  py::dict fields;
  fields["value"] = value;
  return v::chart_result(self, inputs, chart, fields);
}

}  // namespace

PYBIND11_MODULE(eda1d, m) {
  m.doc() = "One-feature exploration.";
  using tk::arg;
  using tk::Type;
  tk::Class c(m, "EDA1D");
  c.doc("The distribution of one feature of a dataset split.");
  c.def("__init__", {arg("dataset")}, v::keep("data_eda_1d"));
  // These names are the keys that run looks up on the call, so a rename has to be made in both
  // places.
  c.def("run",
        {arg("feature").typed(Type::Str), arg("dataset", "main").typed(Type::Str),
         arg("plot_type", py::none()).typed(Type::Str), arg("bins", 10).typed(Type::Int),
         arg("sample_size", py::none()).typed(Type::Int), arg("random_state", 0).typed(Type::Int)},
        run, kDoc);
  c.finish();
}
