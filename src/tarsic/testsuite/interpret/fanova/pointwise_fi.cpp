// Pointwise feature importance: each feature's contribution to one sample's
// prediction, optionally centred by the split's mean main effects.
#include "../analysis.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace it = tarsic::interpret;

namespace {

// Explains one sample's prediction by the contribution of each feature, with optional centring
// over the split. The sample and the host's raw scores come from `read_sample`; centring then
// subtracts column means of the host's main effects before the table and the chart are made from
// the same scores. The prediction is passed on unchanged, so centred scores are relative to an
// average and need not add up to it.
const char* kRunDoc =
    "The contribution of every feature to the prediction for one sample.\n\n"
    "Parameters\n----------\n"
    "dataset : str, default \"test\"\n    The split holding the sample: \"main\", \"train\" or \"test\".\n"
    "sample_index : int, default 0\n    The sample's position in the split (negative counts from the end).\n"
    "centered : bool, default True\n    Whether each contribution is centred by the feature's mean main effect\n"
    "    over the split.\n\n"
    "Returns\n-------\nValidationResult\n"
    "    key \"interpret_fi_local\"; value {\"Name\", \"Importance\", \"Values\" (the sample's feature\n"
    "    values)}; table the same columns in the feature order; options a horizontal bar-stem\n"
    "    chart titled \"Predicted: ... | Actual: ...\", from the smallest magnitude up.";

py::object run(tk::Call& call) {
  py::object self = call.self();
  // The hook is called inside `read_sample`, which is told to expect three items: names, scores
  // and prediction. The feature values come from the sample's own row instead.
  it::Sample s = it::read_sample(call, "calculate_pointwise_fi", 3);
  py::object names = s.got[0], scores = s.got[1], prediction = s.got[2];
  // With centring off, `predict_main_effect` is not called and the host's scores pass through as
  // they are.
  if (py::bool_(call["centered"])) {
    // This evaluates the main effects over the split's rows, not just the sample, so centring
    // costs a prediction on the whole split.
    py::array_t<double> main = it::as_doubles(self.attr("predict_main_effect")(s.X));
    // A flat vector has no feature columns to average, so it is refused before the means are
    // taken.
    if (main.ndim() != 2) tk::raise(PyExc_ValueError, "predict_main_effect must give a matrix of rows by features.");
    // The subtraction is by position, so both hooks must use the same feature order. A score of
    // 0.5 for a feature whose main effect averages 0.2 becomes 0.3.
    scores = it::as_doubles(scores) - it::column_means(main);
  }
  py::dict value;
  value["Name"] = names;
  value["Importance"] = scores;
  value["Values"] = s.row;
  py::object table = it::pandas_frame()(value);
  py::dict viz;
  viz["names"] = names;
  viz["values"] = s.row;
  viz["scores"] = scores;
  viz["target"] = s.target;
  viz["prediction"] = prediction;
  py::object options = self.attr("_visualize_pointwise_fi")(**viz);
  return it::result(self, call, "interpret_fi_local", value, table, options);
}

}  // namespace

PYBIND11_MODULE(pointwise_fi, m) {
  m.doc() = "Pointwise feature importance.";
  using tk::arg;
  tk::Class c(m, "LocalFeatureImportance");
  it::abstract_hook(c, "LocalFeatureImportance", "calculate_pointwise_fi");
  // The second hook serves only the centring step, but it is declared abstract like the first.
  it::abstract_hook(c, "LocalFeatureImportance", "predict_main_effect");
  c.def_static("_visualize_pointwise_fi", {arg("names"), arg("values"), arg("scores"), arg("target"), arg("prediction")},
               [](tk::Call& call) {
                 return it::pointwise_chart(call["names"], call["values"], call["scores"], call["target"],
                                            call["prediction"]);
               },
               "The rendered bar-stem chart of one sample's contributions, from the smallest magnitude up.");
  // The request name "interpret_pointwise_fi" supplies the parameters, whereas the result is keyed
  // "interpret_fi_local"; a lookup by one will not find the other.
  c.def("run_pointwise_fi", it::request_params("interpret_pointwise_fi"), run, kRunDoc);
  c.finish();
}
