/*
 * Turns entries of the analysis table into Python classes: a component gets one method per entry
 * matching its key, while a pending analysis gets a run that only raises.
 */
#include "component.hpp"

namespace tarsic::data {

py::object keep_dataset(tk::Call& call) {
  py::setattr(call.self(), "dataset", call["dataset"]);
  return py::none();
}

void build_component(py::module_ m, const char* name, const char* component, const char* doc) {
  tk::Class c(m, name);
  c.doc(doc);
  c.def("__init__", {tk::arg("dataset")}, keep_dataset);
  for (const Analysis& a : analyses()) {
    if (std::string(a.component) != component) continue;
    // The bound method outlives this loop, so the table entry behind this pointer must too.
    const Analysis* ap = &a;
    c.def(a.method, a.params(), [ap](tk::Call& call) -> py::object {
      // Resolved on each call, and a fresh instance is built on the dataset held at that moment.
      py::object cls = analysis_class(*ap);
      return cls(call.self().attr("dataset")).attr("run")(**call.kwargs());
    });
  }
  c.finish();
}

void build_pending_analysis(py::module_ m, const Analysis& a, const char* doc) {
  tk::Class c(m, a.cls);
  c.doc(doc);
  c.def("__init__", {tk::arg("dataset")}, keep_dataset);
  const Analysis* ap = &a;
  c.def("run", a.params(),
        [ap](tk::Call&) -> py::object {
          tk::raise(PyExc_NotImplementedError,
                    std::string("The ") + ap->label + " is not available in this build yet.");
        },
        doc);
  c.finish();
}

}  // namespace tarsic::data
