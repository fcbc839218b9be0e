// Drawing inside a notebook output area, as `with out:` does: the one rule
// every panel follows (compiled in panel_support.cpp).
#pragma once

#include <tarsic_tk/toolkit.hpp>

#include <exception>

namespace tarsic_panels {

namespace py = pybind11;

// The Python error of the C++ exception in flight (call inside a catch block):
// a Python error as it is, a pybind11 or standard exception as the matching
// Python one, anything else as a RuntimeError.
py::error_already_set current_error();

// Hands an error to the area's exit, with its traceback (the error's own when
// the fetch lost it). True when the area showed and absorbed it.
bool hand_to_area(py::handle area, py::error_already_set& e);

// The context that fills `area` (an ipywidgets Output) from the kernel: an
// executing front end (Voila) answers each output routed into a widget with a
// message back, and one sent as the cell ends can stall the page for good.
py::object filled(py::handle area);

// Runs `body` while `area` takes what it displays and prints, with the area's
// own exit rule: in a kernel an error of any kind is shown in the area,
// traceback included, and absorbed; elsewhere it leaves to the caller. Returns
// false on an absorbed error.
template <class F>
bool in_area(py::handle area, F&& body) {
  py::object into = filled(area);
  into.attr("__enter__")();
  try {
    body();
  } catch (...) {
    py::error_already_set e = current_error();
    if (!hand_to_area(into, e)) throw e;
    return false;
  }
  into.attr("__exit__")(py::none(), py::none(), py::none());
  return true;
}

// Runs `body` while `area` captures output, the area closed as on success
// whatever happens: an error reaches the caller unshown, for work whose
// failure the caller reports in its own words (a search, a training).
template <class F>
void muted_in(py::handle area, F&& body) {
  py::object into = filled(area);
  into.attr("__enter__")();
  try {
    body();
  } catch (...) {
    into.attr("__exit__")(py::none(), py::none(), py::none());
    throw;
  }
  into.attr("__exit__")(py::none(), py::none(), py::none());
}

}  // namespace tarsic_panels
