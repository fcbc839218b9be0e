// Drawing inside a notebook output area, as `with out:` does: the one rule
// every panel follows.
#pragma once

#include <tarsic_tk/toolkit.hpp>

#include <exception>

namespace tarsic_panels {

namespace py = pybind11;

// The Python error of the C++ exception in flight (call inside a catch block):
// a Python error as it is, a pybind11 or standard exception as the matching
// Python one, anything else as a RuntimeError.
inline py::error_already_set current_error() {
  try {
    throw;
  } catch (py::error_already_set& e) {
    return std::move(e);
  } catch (py::builtin_exception& b) {
    b.set_error();
  } catch (std::exception& x) {
    PyErr_SetString(PyExc_RuntimeError, x.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown error in a panel handler");
  }
  return py::error_already_set();
}

// Hands an error to the exit of an area's context (see in_area), with its
// traceback (the error's own when the fetch lost it). True when the area
// showed and absorbed it.
inline bool hand_to_area(py::handle area, py::error_already_set& e) {
  auto or_none = [](const py::object& o) { return o ? o : py::object(py::none()); };
  py::object value = or_none(e.value());
  py::object trace = e.trace() ? py::object(e.trace()) : py::getattr(value, "__traceback__", py::none());
  py::object type = e.type() ? py::object(e.type()) : py::object(py::type::of(value));
  py::object absorbed = area.attr("__exit__")(type, value, trace);
  return py::bool_(absorbed).cast<bool>();
}

// Runs `body` while `area` (an ipywidgets Output) takes what it displays and
// prints, with the area's own exit rule: in a kernel an error of any kind is
// shown in the area, traceback included, and absorbed; elsewhere it leaves to
// the caller. Returns false on an absorbed error. The kernel fills the area's
// content itself: an executing front end (Voila) answers each output routed
// into a widget with a message back, and one sent as the cell ends can stall
// the page for good.
template <class F>
bool in_area(py::handle area, F&& body) {
  py::object filled = tarsic::tk::lookup("vistrel.render.capture.into")(area);
  filled.attr("__enter__")();
  try {
    body();
  } catch (...) {
    py::error_already_set e = current_error();
    if (!hand_to_area(filled, e)) throw e;
    return false;
  }
  filled.attr("__exit__")(py::none(), py::none(), py::none());
  return true;
}

}  // namespace tarsic_panels
