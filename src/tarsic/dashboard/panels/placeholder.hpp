// A panel not built yet: a class on the panel base whose construction says so,
// so the experiment imports and its openers name the missing panel.
#pragma once

#include <tarsic_tk/toolkit.hpp>

#include <string>

namespace tarsic_panels {

inline void placeholder_panel(pybind11::module_ m, const std::string& name, const char* what) {
  namespace py = pybind11;
  namespace tk = tarsic::tk;
  tk::Class c(m, name, py::make_tuple(tk::lookup("tarsic.dashboard.panels.base.BasePanel")));
  c.doc(what);
  std::string message = name + " is not available in this version of tarsic.";
  c.def("__init__", {tk::star("args"), tk::starstar("kwargs")}, [message](tk::Call&) -> py::object {
    tk::raise(py::handle(PyExc_NotImplementedError), message);
  });
  c.finish();
}

}  // namespace tarsic_panels
