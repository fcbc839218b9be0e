// The drift gauge of the model check panel: the per-feature distances of a
// worst sample from its base sample as bars, a click drawing that feature's
// densities. The class and its arguments are in place for the panel; its
// drawing is not built yet and says so by name.
#include <tarsic_tk/toolkit.hpp>

namespace py = pybind11;
namespace tk = tarsic::tk;

PYBIND11_MODULE(drift_gauge, m) {
  m.doc() = "The drift gauge of the model check panel.";
  using tk::arg;
  using tk::Type;
  py::object none = py::none();
  tk::Class c(m, "DriftGauge");
  c.doc("Per-feature distances of a worst sample from its base sample, linked to each feature's densities.\n\n"
        "Parameters\n----------\nts : StudioTestSuite\n    The test suite whose dataset is tested.");
  c.def("__init__", {arg("ts")}, [](tk::Call& call) {
    call.self().attr("ts") = call["ts"];
    return py::object(py::none());
  });
  c.def("drift_gauge",
        {arg("data_info").typed(Type::Dict), arg("distance_metric", "PSI").typed(Type::Str),
         arg("figsize", py::make_tuple(8, 6)).typed(Type::Tuple), arg("link_id", none).typed(Type::Str),
         arg("additional_info", none).typed(Type::Dict)},
        [](tk::Call&) -> py::object {
          tk::raise(PyExc_NotImplementedError, "DriftGauge.drift_gauge is not built yet.");
        },
        "The bar chart of the first ten per-feature distances, a click drawing that feature's densities.");
  c.finish();
  m.def("plot_drift_gauge", [](py::object, py::object) -> py::object {
    tk::raise(PyExc_NotImplementedError, "plot_drift_gauge is not built yet.");
  }, py::arg("js_input"), py::arg("py_input"), "The click callback of a drift gauge: one feature's density chart.");
}
