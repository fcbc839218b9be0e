// The analysis mixins of the functional-ANOVA interpreter, until each is
// built: a mixin without base or constructor whose `run_` operations have
// their request's signature and documentation and raise NotImplementedError
// naming the mixin. A module that builds the real mixin replaces its file.
#pragma once

#include "../../pending.hpp"

#include <initializer_list>

namespace tarsic::testsuite {

inline py::object pending_mixin(py::module_ m, const char* cls, const char* title,
                                std::initializer_list<const char*> methods) {
  std::string name = cls;
  tk::Class c(m, cls);
  c.doc((name + ": " + title + " (not available yet).").c_str());
  for (const char* method : methods) {
    const Request* found = nullptr;
    for (const Request& r : requests())
      if (r.family == Family::Interpret && std::string(r.route) == method) found = &r;
    if (!found) throw std::out_of_range(std::string("no request routes to ") + method);
    std::string meth = method;
    std::string doc = pending_doc(*found, name, meth);
    c.def(meth, make_params(*found, true),
          [name, meth](tk::Call&) -> py::object {
            tk::raise(PyExc_NotImplementedError, pending_message(name, meth));
          },
          doc.c_str());
  }
  return c.finish();
}

}  // namespace tarsic::testsuite
