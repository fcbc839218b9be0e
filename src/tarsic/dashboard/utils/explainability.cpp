// The insight panel's chart service: one test-suite analysis per chart,
// restyled for a dashboard card. The class and its arguments are in place
// for the panel; each chart method is not built yet and says so by name.
#include <tarsic_tk/toolkit.hpp>

#include <string>

namespace py = pybind11;
namespace tk = tarsic::tk;

namespace {

tk::Body unbuilt(const std::string& name) {
  return [name](tk::Call&) -> py::object {
    tk::raise(PyExc_NotImplementedError, "Explainability." + name + " is not built yet.");
  };
}

}  // namespace

PYBIND11_MODULE(explainability, m) {
  m.doc() = "The chart service of the insight panel.";
  using tk::arg;
  using tk::Type;
  py::object fig = py::make_tuple(400, 400);
  tk::Class c(m, "Explainability");
  c.doc("The charts of the insight panel, each from one analysis of the test suite.\n\n"
        "Parameters\n----------\nts : StudioTestSuite\n    The suite of the chosen dataset and model.\n"
        "model_name : str, default ''\n    The model's class name, which picks its inherent interpretations.");
  c.def("__init__", {arg("ts"), arg("model_name", "").typed(Type::Str)}, [](tk::Call& call) {
    call.self().attr("ts") = call["ts"];
    call.self().attr("model_name") = call["model_name"];
    return py::object(py::none());
  });
  auto split = [] { return arg("dataset", "test").typed(Type::Str); };
  auto size = [fig] { return arg("figsize", fig).typed(Type::Tuple); };
  auto expert = [] { return arg("model_idx", 0).typed(Type::Int); };
  auto sample = [] { return arg("sample_idx", 0).typed(Type::Int); };
  c.def("explain_overall_fi", {arg("link_id").typed(Type::Str), split(), size()}, unbuilt("explain_overall_fi"),
        "Permutation importance, a click drawing the feature's partial dependence.");
  c.def("explain_gloabl_effect",
        {arg("default_feature").typed(Type::Str), arg("chart_id").typed(Type::Str).nullable(), split(), size()},
        unbuilt("explain_gloabl_effect"), "The partial dependence of one feature.");
  c.def("interpret_overall_fi", {arg("link_id").typed(Type::Str), split(), expert(), size()},
        unbuilt("interpret_overall_fi"), "The model's own feature importance (or its tree), linked to the effects.");
  c.def("interpret_global_effect",
        {arg("chart_id").typed(Type::Str).nullable(), arg("defalut_feature").typed(Type::Str), split(), expert(),
         size()},
        unbuilt("interpret_global_effect"), "The model's own effect of one feature.");
  c.def("explain_local_lime", {split(), sample(), size()}, unbuilt("explain_local_lime"),
        "LIME explanation of one sample.");
  c.def("explain_local_shap", {split(), sample(), size()}, unbuilt("explain_local_shap"),
        "SHAP explanation of one sample.");
  c.def("interpret_pointwise_fi", {split(), sample(), expert(), size()}, unbuilt("interpret_pointwise_fi"),
        "The model's own feature importance of one sample.");
  c.def("interpret_pointwise_ei", {split(), sample(), expert(), size()}, unbuilt("interpret_pointwise_ei"),
        "The model's own effect importance of one sample.");
  c.finish();
}
