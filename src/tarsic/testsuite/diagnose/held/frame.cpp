/*
 * Builds a test class at run time and reads a request's parameters. test_class picks the base,
 * adds the batch hooks where the base slices segments, and installs a constructor; run_params
 * separately turns the request's row into a parameter list.
 */
#include "frame.hpp"

#include "../../requests.hpp"

namespace tarsic::testsuite::held {

tk::Class test_class(py::module_ m, const char* cls, const char* request, const char* title,
                     const char* doc, py::object base) {
  // A default-constructed py::object is null and tests false; a Python None would not be replaced
  // here.
  if (!base) base = tk::lookup("tarsic.testsuite.base.TestBase");
  tk::Class c(m, cls, py::make_tuple(base));
  c.doc(doc);
  if (py::hasattr(base, "_evaluate_segments")) {  // a segment test: the package's batch hooks
    py::module_ sb = tk::import("tarsic.testsuite.utils.segment_base");
    c.attr("_evaluate_segments", sb.attr("_batch_evaluate_segments"));
    c.attr("_cut_ahead", sb.attr("_batch_cut_ahead"));
    c.attr("_run_batch", sb.attr("_batch_run"));
  }
  tk::ClassRef ref = c.ref();
  std::string key = request, shown = title;
  // The strings are captured by value because the constructor outlives this call. The base
  // constructor runs first, so key and name set afterwards win.
  c.def("__init__", {tk::arg("dataset"), tk::arg("model")}, [ref, key, shown](tk::Call& call) {
    py::object self = call.self();
    tk::super(ref, self, "__init__")(py::arg("dataset") = call["dataset"], py::arg("model") = call["model"]);
    py::setattr(self, "key", py::str(key));
    py::setattr(self, "name", py::str(shown));
    return py::object(py::none());
  });
  return c;
}

std::vector<tk::Param> run_params(const char* request) {
  return make_params(find_request(request), true);
}

}  // namespace tarsic::testsuite::held
