// Placeholders for test and interpreter classes that are not built yet.
//
// The suite borrows the documentation of these classes and its engines route
// requests to them, so each exists in its own module with its documented
// signature; calling it raises NotImplementedError naming the class. A
// module that builds the real class replaces its placeholder file.
#pragma once

#include "requests.hpp"

#include <string>

namespace tarsic::testsuite {

inline std::string pending_message(const std::string& cls, const std::string& method) {
  return cls + "." + method + " is not available yet: the " + cls + " analysis has not been built.";
}

inline std::string pending_doc(const Request& r, const std::string& cls, const std::string& method) {
  std::string doc = cls + "." + method + ": the analysis behind the '" + r.name + "' request.\n\n";
  if (!r.params.empty()) {
    doc += "Parameters\n----------\n";
    for (const ParamSpec& p : r.params) {
      if (collects_keywords(p)) {
        doc += std::string("**") + p.name + "\n    Further keyword settings, passed on.\n";
        continue;
      }
      doc += std::string(p.name) + " : " + (*p.annot ? p.annot : "any");
      doc += p.def ? std::string(", default ") + p.def : std::string("");
      doc += "\n";
    }
    doc += "\n";
  }
  doc += "Returns\n-------\nValidationResult\n    The result, with key '" + std::string(r.name) + "'.";
  return doc;
}

// A test class on TestBase whose `run` has the signature of `request` and
// raises NotImplementedError until the real test replaces it.
inline py::object pending_test(py::module_ m, const char* cls, const char* request, const char* title) {
  const Request& r = find_request(request);
  py::object base = tk::lookup("tarsic.testsuite.base.TestBase");
  tk::Class c(m, cls, py::make_tuple(base));
  std::string name = cls;
  std::string key = request;
  std::string shown = title;
  c.doc((name + ": " + shown + " (not available yet).").c_str());
  tk::ClassRef ref = c.ref();
  c.def("__init__", {tk::arg("dataset"), tk::arg("model")}, [ref, key, shown](tk::Call& call) {
    py::object self = call.self();
    tk::super(ref, self, "__init__")(call["dataset"], call["model"]);
    py::setattr(self, "key", py::str(key));
    py::setattr(self, "name", py::str(shown));
    return py::object(py::none());
  });
  std::string doc = pending_doc(r, name, "run");
  c.def("run", make_params(r, true),
        [name](tk::Call&) -> py::object {
          tk::raise(PyExc_NotImplementedError, pending_message(name, "run"));
        },
        doc.c_str());
  return c.finish();
}

// An interpreter class whose methods are those the table routes to it, each
// raising NotImplementedError until the real interpreter replaces it.
inline py::object pending_interpreter(py::module_ m, const char* cls, const char* title) {
  std::string name = cls;
  tk::Class c(m, cls);
  c.doc((name + ": " + title + " (not available yet).").c_str());
  c.def("__init__", {tk::arg("dataset"), tk::arg("model")}, [](tk::Call& call) {
    py::object self = call.self();
    py::setattr(self, "dataset", call["dataset"]);
    py::setattr(self, "model", call["model"]);
    return py::object(py::none());
  });
  for (const Request& r : requests()) {
    if (name != r.doc_class) continue;
    std::string method = r.doc_attr;
    std::string doc = pending_doc(r, name, method);
    c.def(method, make_params(r, true),
          [name, method](tk::Call&) -> py::object {
            tk::raise(PyExc_NotImplementedError, pending_message(name, method));
          },
          doc.c_str());
  }
  return c.finish();
}

}  // namespace tarsic::testsuite
