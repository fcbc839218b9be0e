// Drawing inside a notebook output area, as `with out:` does: the one rule
// every panel follows.
#pragma once

#include <tarsic_tk/toolkit.hpp>

#include <exception>

namespace tarsic_panels {

namespace py = pybind11;

// Runs `body` while `area` (an ipywidgets Output) captures output, with the
// area's own exit rule: in a kernel an error is shown in the area and
// absorbed, elsewhere it leaves to the caller. Returns false on an absorbed error.
template <class F>
bool in_area(py::handle area, F&& body) {
  area.attr("__enter__")();
  auto leave_with = [&](py::error_already_set& e) {
    auto or_none = [](const py::object& o) { return o ? o : py::object(py::none()); };
    py::object absorbed = area.attr("__exit__")(or_none(e.type()), or_none(e.value()), or_none(e.trace()));
    return py::bool_(absorbed).cast<bool>();
  };
  try {
    body();
  } catch (py::error_already_set& e) {
    if (!leave_with(e)) throw;
    return false;
  } catch (py::builtin_exception& b) {
    b.set_error();
    py::error_already_set e;
    if (!leave_with(e)) throw e;
    return false;
  } catch (std::exception& x) {
    PyErr_SetString(PyExc_RuntimeError, x.what());
    py::error_already_set e;
    if (!leave_with(e)) throw e;
    return false;
  }
  area.attr("__exit__")(py::none(), py::none(), py::none());
  return true;
}

}  // namespace tarsic_panels
