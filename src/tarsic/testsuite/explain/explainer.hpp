// What every explainer class shares: its class on TestBase with the run
// signature of its request, the result it returns, and the charting calls.
#pragma once

#include <tarsic_tk/toolkit.hpp>

#include <string>
#include <utility>

#include "../requests.hpp"

namespace tarsic::testsuite::explain {

namespace py = pybind11;
namespace tk = tarsic::tk;

inline py::module_ np() { return tk::import("numpy"); }

[[noreturn]] inline void value_error(const std::string& message) { tk::raise(PyExc_ValueError, message); }

// A cap on the rows used must leave at least one.
inline void check_sample_size(py::handle s) {
  if (s.cast<long long>() < 1) value_error("Argument 'sample_size' must be at least 1.");
}

inline py::object constant(const char* name) {
  return tk::lookup((std::string("tarsic.utils.constants.") + name).c_str());
}

// Whether the dataset is a regression one; a task other than regression and
// classification stops the explanation named `what`.
inline bool regression_task(py::handle dataset, const char* what) {
  py::object task = dataset.attr("task_type");
  if (task.equal(constant("REGRESSION"))) return true;
  if (task.equal(constant("CLASSIFICATION"))) return false;
  tk::raise(PyExc_ValueError, std::string(what) + " explains regression and classification models only; the dataset's task type is " +
                                  py::repr(task).cast<std::string>() + ".");
}

inline py::object vistrel(const char* name) { return tk::import("vistrel").attr(name); }

// The result of a run: the test's key, the dataset's and the model's names,
// the run's inputs (keys in alphabetical order) and what the run made.
inline py::object result(py::handle self, const tk::Call& call, py::object value, py::object table, py::object options) {
  py::dict kw;
  kw["key"] = self.attr("key");
  kw["data"] = self.attr("dataset").attr("name");
  kw["model"] = self.attr("model").attr("name");
  kw["inputs"] = call.inputs();
  kw["value"] = value;
  kw["table"] = table;
  kw["options"] = options;
  return tk::lookup("tarsic.utils.results.ValidationResult")(**kw);
}

// A test class on TestBase with the key and title given, whose `run` has the
// signature of its request and the body and documentation given.
inline py::object explainer_class(py::module_ m, const char* cls, const char* request, const char* title, const char* doc,
                            const char* run_doc, tk::Body run) {
  py::object base = tk::lookup("tarsic.testsuite.base.TestBase");
  tk::Class c(m, cls, py::make_tuple(base));
  c.doc(doc);
  tk::ClassRef ref = c.ref();
  std::string key = request, shown = title;
  c.def("__init__", {tk::arg("dataset"), tk::arg("model")}, [ref, key, shown](tk::Call& call) {
    py::object self = call.self();
    tk::super(ref, self, "__init__")(call["dataset"], call["model"]);
    py::setattr(self, "key", py::str(key));
    py::setattr(self, "name", py::str(shown));
    return py::object(py::none());
  });
  c.def("run", make_params(find_request(request), true), std::move(run), run_doc);
  return c.finish();
}

}  // namespace tarsic::testsuite::explain
