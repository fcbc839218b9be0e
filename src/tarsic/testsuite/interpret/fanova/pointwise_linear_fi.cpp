// Pointwise linear feature importance: at one sample, each feature's linear
// coefficient times its value (relative to the split's mean when centred).
#include "../analysis.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace it = tarsic::interpret;

namespace {

// Scores the features of one sample by multiplying a linear approximation's coefficients with the
// sample's values, then draws the scores as a chart. run reads the sample, computes the scores and
// hands them by keyword to the static _visualize_pointwise_linear_fi, whose return value becomes
// the result's options. visualize computes no scores itself: it orders, labels and renders what it
// receives.
const char* kRunDoc =
    "The local feature importance of one data sample through a linear approximation.\n\n"
    "Parameters\n----------\n"
    "dataset : str, default \"test\"\n    The split holding the sample: \"main\", \"train\" or \"test\".\n"
    "sample_index : int, default 0\n    The sample's position in the split (negative counts from the end).\n"
    "centered : bool, default True\n    Whether features are centred by subtracting their mean values before the\n"
    "    importance is calculated.\n\n"
    "Returns\n-------\nValidationResult\n"
    "    key \"interpret_pointwise_linear_fi\"; data the dataset's name; model the model's name;\n"
    "    inputs the arguments; value {\"Name\", \"Importance\" (coefficient times value), \"Values\"\n"
    "    (the sample's raw values), \"Coefficients\"}; table the feature names, scores, values and\n"
    "    coefficients; options a horizontal bar-stem chart with the importance along the x axis\n"
    "    and the feature names along the y axis. plot() draws it.";

py::object run(tk::Call& call) {
  py::object self = call.self();
  it::Sample s = it::read_sample(call, "calculate_pointwise_linear_fi", 4);
  // Position 1 of s.got is not read here, so these indices have to follow any change in the order
  // of the parts.
  py::object names = s.got[0], coefs = s.got[2], prediction = s.got[3];
  // The means are computed whether or not centring is asked for, and the flag then keeps or
  // cancels them as a factor. With coefficient 2, value 5 and mean 3 the score is 2 * (5 - 3) = 4
  // when centred and 2 * 5 = 10 when not.
  py::array_t<double> means = it::column_means(it::as_doubles(s.X));
  // `centered` enters as a number: true 1, false 0
  py::object scores = it::as_doubles(coefs) * (it::as_doubles(s.row) - call["centered"] * means);
  py::dict value;
  value["Name"] = names;
  value["Importance"] = scores;
  // The row goes in uncentred, so with centring on "Importance" is not simply "Coefficients" times
  // "Values".
  value["Values"] = s.row;
  value["Coefficients"] = coefs;
  py::object table = it::pandas_frame()(value);
  // These keys are unpacked as keyword arguments, so they must match the argument names declared
  // for _visualize_pointwise_linear_fi in the module block.
  py::dict viz;
  viz["feature_names"] = names;
  viz["feature_values"] = s.row;
  viz["target"] = s.target;
  viz["prediction"] = prediction;
  viz["scores"] = scores;
  viz["coefs"] = coefs;
  // Looked up on self, so a subclass that overrides the drawing method has its own version called.
  py::object options = self.attr("_visualize_pointwise_linear_fi")(**viz);
  return it::result(self, call, "interpret_pointwise_linear_fi", value, table, options);
}

py::object visualize(tk::Call& call) {
  // One order is applied to all four sequences below, which keeps each name beside its own score,
  // value and coefficient.
  py::object order = it::abs_order(call["scores"]);
  py::dict kw;
  kw["x"] = it::take(call["feature_names"], order);
  kw["y"] = it::take(it::as_doubles(call["scores"]), order);
  kw["value"] = it::take(call["feature_values"], order);
  kw["stem_value"] = it::take(call["coefs"], order);
  py::object chart = it::vistrel("barstemplot")(**kw);
  it::readdress_stems(chart);
  chart.attr("set_title")(it::predicted_actual(call["prediction"], call["target"]));
  it::tooltip4(chart);
  return chart.attr("render")();
}

}  // namespace

PYBIND11_MODULE(pointwise_linear_fi, m) {
  m.doc() = "Pointwise linear feature importance.";
  using tk::arg;
  tk::Class c(m, "LocalLinearFeatureImportance");
  it::abstract_hook(c, "LocalLinearFeatureImportance", "calculate_pointwise_linear_fi");
  c.def_static("_visualize_pointwise_linear_fi",
               {arg("feature_names"), arg("feature_values"), arg("target"), arg("prediction"), arg("scores"),
                arg("coefs")},
               visualize,
               "The rendered bar-stem chart of one sample: importances as bars, coefficients as stems,\n"
               "from the smallest magnitude up.");
  c.def("run_pointwise_linear_fi", it::request_params("interpret_pointwise_linear_fi"), run, kRunDoc);
  c.finish();
}
