// Registers the toolkit's own Python types once for the whole process, and
// holds the compiled writer of the charts' JSON text, which the toolkit hands
// to the charting package when it first imports it.
#include <tarsic_tk/handed.hpp>
#include <tarsic_tk/toolkit.hpp>

#include "chart_text.hpp"

PYBIND11_MODULE(_toolkit, m) {
  m.doc() = "Types shared by every tarsic module.";
  tarsic::tk::register_types(m);
  m.attr("handed_down") = tarsic::tk::handed_down();
  m.attr("handed_providers") = tarsic::tk::handed_providers();
  m.attr("_chart_json_writer") =
      pybind11::cpp_function(&tarsic::chart_text::script_text, pybind11::arg("value"), pybind11::arg("plain"));
}
