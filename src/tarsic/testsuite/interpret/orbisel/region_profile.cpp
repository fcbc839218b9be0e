// The region profile of a ReLU network: for one feature, each drawn region's
// local linear model as a centred line over the region's own values, beside
// the feature's density per region.
#include "../analysis.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace it = tarsic::interpret;

namespace {

const char* kRunDoc =
    "The local importance of one feature across the network's local linear models, with a chart.\n\n"
    "Parameters\n----------\n"
    "feature : str\n    The feature to profile.\n"
    "dataset : str, default \"test\"\n    The split to read: \"main\", \"train\" or \"test\".\n"
    "nllms : int, default 30\n"
    "    Recorded in the inputs; the chart draws regions 0 to min(region count, 30) - 1\n"
    "    whatever its value.\n\n"
    "Returns\n-------\nValidationResult\n"
    "    key \"region_profile\"; data the dataset's name; model the model's name; inputs the\n"
    "    arguments; value {\"feature\", \"sample_idx_by_llms\", \"feature_names\",\n"
    "    \"feature_importance\"}; options the lines of the regions' local models beside the\n"
    "    feature's density per region (None when no region has spread).";

// Builds the line and density charts from the regions that have spread, then places them side by
// side. The regions are taken by number from 0 to nllms - 1, so nllms must not exceed the count of
// row lists; run passes a number already limited to the region count.
py::object visualize(tk::Call& call) {
  py::object np = it::np();
  py::object X = call["X"];
  py::object fidx = call["fidx"];
  py::object idx_by = call["sample_idx_by_llms"];
  py::object weights = call["all_weights"];
  const long n = call["nllms"].cast<long>();
  py::list xs, ys, labels;
  for (long k = 0; k < n; ++k) {
    py::object idx = idx_by[py::int_(k)];
    // A row list combined with a single column index gives a one-dimensional array: this feature's
    // values in region k.
    py::object xx = it::as_doubles(X)[py::make_tuple(idx, fidx)];
    py::object yy = xx * weights[py::make_tuple(py::int_(k), fidx)];
    // Centring puts all regions on a common level, which is why the bias is not needed. Values (1,
    // 3) with weight 2 give (2, 6) and, once centred, (-2, 2).
    yy = yy - np.attr("mean")(yy);
    py::object order = np.attr("argsort")(xx);
    // A region without rows, or one where the feature is practically constant, has no line to
    // draw. The length is tested first, so the standard deviation is not taken of an empty array.
    if (py::len(xx) == 0 || np.attr("std")(xx).cast<double>() < 1e-5) continue;
    try {  // the appends alone are guarded, as the profile has always done
      xs.append(xx[order]);
      ys.append(yy[order]);
      // Repeats the region number once per point, so that labels run parallel to x and y after
      // joining. Skipped regions leave gaps: the labels can be 0, 2, 3 when region 1 has no
      // spread.
      labels.append(np.attr("full")(py::len(xx), k));
    } catch (py::error_already_set&) {
    }
  }
  // Joining an empty list would raise an error in numpy, so the case of no drawable region leaves
  // here with None, which run stores as the options.
  if (py::len(xs) == 0) return py::none();
  py::object x = np.attr("concatenate")(xs), y = np.attr("concatenate")(ys), label = np.attr("concatenate")(labels);
  py::dict lk;
  lk["label"] = label;
  lk["symbol"] = "circle";
  py::object line = it::vistrel("lineplot")(x, y, **lk);
  py::dict kk;
  kk["x"] = x;
  kk["label"] = label;
  kk["common_norm"] = false;
  py::object kde = it::vistrel("kdeplot")(**kk);
  py::dict ax;
  // Both charts receive the same limits, so a position on the x axis means the same value in each.
  // The item() calls turn numpy scalars into plain Python numbers.
  ax["lim"] = py::make_tuple(np.attr("min")(x).attr("item")(), np.attr("max")(x).attr("item")());
  ax["axis_type"] = "value";
  line.attr("set_xaxis")(**ax);
  kde.attr("set_xaxis")(**ax);
  py::list charts;
  charts.append(line);
  charts.append(kde);
  py::dict sk;
  py::list grid;
  grid.append(1);
  grid.append(10);
  sk["subplots_grid"] = grid;
  // Parsed into nested Python lists, one entry per chart in the order of charts: the lines span 0
  // to 7 of the ten columns and the densities 8 to 10.
  sk["subplots_position"] = tk::import("ast").attr("literal_eval")("[[[0, 1], [0, 7]], [[0, 1], [8, 10]]]");
  py::object sub = it::vistrel("SubPlots")(charts, **sk);
  // The importance is a share of 1, shown as a percentage with two decimals: 0.23456 becomes
  // 23.46.
  py::object share = tk::lookup("builtins.round")(py::float_(call["feature_importance"][fidx]) * py::float_(100.0), 2);
  std::string title = "LLM Feature Importance of " + py::str(call["feature_names"][fidx]).cast<std::string>() + ": " +
                      py::repr(py::float_(share.cast<double>())).cast<std::string>() + "%";
  py::dict tk_;
  tk_["fontsize"] = 15;
  sub.attr("set_title")(title, **tk_);
  return sub.attr("render")();
}

// Gathers the statistics and importances from the host, records them in full and gives the drawing
// a limited number of regions. This class defines neither get_llm_statistics nor calculate_fi, so
// it has to be combined with a class that does.
py::object run(tk::Call& call) {
  py::object self = call.self();
  py::tuple split = it::read_split(self, call["dataset"]);
  py::object X = split[0], y = split[1];
  // Position of the feature in the dataset's order, used both as the column of X and as the column
  // of the weights. An unknown name fails in index before any region is computed.
  py::object fidx = self.attr("dataset").attr("feature_names").attr("index")(call["feature"]);
  py::tuple stats = it::unpack(self.attr("get_llm_statistics")(X, y), 6);
  py::object count = stats[0];
  // Checked before the cast further down, so a host that returns something else gets an error
  // naming the region count.
  tk::check_type(count, "region count", tk::Type::Int);
  // Asks for the same rows as the statistics did, so a host that remembers its last regions can
  // answer without a second search.
  py::tuple fi = it::unpack(self.attr("calculate_fi")(X), 2);
  py::dict value;
  value["feature"] = call["feature"];
  value["sample_idx_by_llms"] = stats[2];
  value["feature_names"] = fi[0];
  value["feature_importance"] = fi[1];
  // at most 30 regions are drawn whatever nllms says; nllms is checked and recorded
  const long drawn = std::min(count.cast<long>(), 30L);
  py::dict viz;
  viz["X"] = X;
  viz["fidx"] = fidx;
  viz["feature_names"] = fi[0];
  viz["sample_idx_by_llms"] = stats[2];
  // Drops column 0, the bias, so that fidx can be used on the weights directly. Without the slice
  // each feature would read the weight of the one before it.
  viz["all_weights"] = it::as_doubles(stats[1])[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                                               py::slice(py::int_(1), py::none(), py::none()))];
  viz["feature_importance"] = fi[1];
  // With 12 regions this is 12, and with 80 it is 30. The caller's own nllms reaches the result
  // through the recorded inputs alone.
  viz["nllms"] = py::int_(drawn);
  py::object options = self.attr("_visualize_region_profile")(**viz);
  py::dict kw;
  kw["key"] = "region_profile";
  kw["data"] = self.attr("dataset").attr("name");
  kw["model"] = self.attr("model").attr("name");
  kw["inputs"] = call.inputs();
  kw["value"] = value;
  kw["options"] = options;
  return tk::lookup("tarsic.utils.results.ValidationResult")(**kw);
}

}  // namespace

PYBIND11_MODULE(region_profile, m) {
  m.doc() = "ReLU-network region profile.";
  using tk::arg;
  tk::Class c(m, "RegionProfile");
  c.def_static("_visualize_region_profile",
               {arg("X"), arg("fidx"), arg("feature_names"), arg("sample_idx_by_llms"), arg("all_weights"),
                arg("feature_importance"), arg("nllms")},
               visualize,
               "The rendered profile of regions 0 to nllms - 1 (None when none has spread).");
  // The types declared here are what makes a wrong nllms an error even though the drawing does not
  // depend on it.
  c.def("run_region_profile",
        {arg("feature").typed(tk::Type::Str).annot("str"), arg("dataset", py::str("test")).typed(tk::Type::Str),
         arg("nllms", py::int_(30)).typed(tk::Type::Int)},
        run, kRunDoc);
  c.finish();
}
