// Pointwise effect importance: each effect's contribution to one sample's
// prediction, as the host reports it.
#include "../analysis.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace it = tarsic::interpret;

namespace {

// Explains one sample's prediction by the contributions the host reports for its effects. The run
// method cuts the sample out of a split, passes it to the host's `calculate_pointwise_ei`, and
// sends the answer to both the table and the chart. Nothing is recomputed or reordered in between,
// so names, values and scores must already correspond position by position.
const char* kRunDoc =
    "The contribution of every effect of the model to the prediction for one sample.\n\n"
    "Parameters\n----------\n"
    "dataset : str, default \"test\"\n    The split holding the sample: \"main\", \"train\" or \"test\".\n"
    "sample_index : int, default 0\n    The sample's position in the split (negative counts from the end).\n\n"
    "Returns\n-------\nValidationResult\n"
    "    key \"interpret_pointwise_ei\"; value {\"Name\", \"Importance\", \"Values\" (each effect's\n"
    "    value at the sample: the feature's value, or \"v1, v2\" for a pair)}; table the same\n"
    "    columns in the interpreter's order; options a horizontal bar-stem chart titled\n"
    "    \"Predicted: ... | Actual: ...\", from the smallest magnitude up.";

py::object run(tk::Call& call) {
  py::object self = call.self();
  py::tuple split = it::read_split(self, call["dataset"]);
  py::object X = split[0], y = split[1];
  py::object index = call["sample_index"];
  // Indexing with a one-element list keeps the sample a matrix: index 3 on a 500 by 8 split gives
  // shape 1 by 8, where a bare index would give a vector of 8.
  py::list rows;
  rows.append(index);
  py::object sample = X[rows];
  // The host returns names, values, scores and prediction, in that order. The table puts scores
  // before values, which is why the positions 0, 2, 1 below are not in sequence.
  py::tuple got = it::unpack(self.attr("calculate_pointwise_ei")(sample), 4);
  py::dict value;
  value["Name"] = got[0];
  value["Importance"] = got[2];
  value["Values"] = got[1];
  py::object table = it::pandas_frame()(value);
  py::dict viz;
  viz["names"] = got[0];
  viz["values"] = got[1];
  viz["scores"] = got[2];
  // The target is taken with the bare index, giving a single entry of y and not a one-element
  // array. A negative index selects the same row here as in the list above.
  viz["target"] = y[index];
  viz["prediction"] = got[3];
  py::object options = self.attr("_visualize_pointwise_ei")(**viz);
  return it::result(self, call, "interpret_pointwise_ei", value, table, options);
}

}  // namespace

PYBIND11_MODULE(pointwise_ei, m) {
  m.doc() = "Pointwise effect importance.";
  using tk::arg;
  tk::Class c(m, "LocalEffectImportance");
  // The hook must be supplied by the host class; the chart method is static but is called through
  // self, so it can be overridden.
  it::abstract_hook(c, "LocalEffectImportance", "calculate_pointwise_ei");
  c.def_static("_visualize_pointwise_ei", {arg("names"), arg("values"), arg("scores"), arg("target"), arg("prediction")},
               [](tk::Call& call) {
                 return it::pointwise_chart(call["names"], call["values"], call["scores"], call["target"],
                                            call["prediction"]);
               },
               "The rendered bar-stem chart of one sample's effect contributions, from the smallest\n"
               "magnitude up.");
  c.def("run_pointwise_ei", it::request_params("interpret_pointwise_ei"), run, kRunDoc);
  c.finish();
}
