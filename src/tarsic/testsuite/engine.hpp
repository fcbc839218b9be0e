// The analysis engines behind the test suite, built from the request table.
//
// An engine keeps the dataset and the model (the model list for
// comparisons). For every request of its family it offers a method of the
// same name taking the request's parameters by keyword; the method turns the
// hashable stand-ins back into fresh mutable values, so a test may write into
// them without touching the caller's objects, builds a new test object and
// returns its result unchanged.
#pragma once

#include "requests.hpp"

#include <string>

namespace tarsic::testsuite {

// Keyword-only engine parameters; the collected keywords arrive as one dict.
inline std::vector<tk::Param> engine_params(const Request& r) {
  std::vector<tk::Param> out;
  for (const ParamSpec& p : r.params) {
    if (collects_keywords(p))
      out.push_back(tk::arg(p.name, py::dict()).kwonly());
    else
      out.push_back(make_param(p, false, true));
  }
  return out;
}

// The request's arguments, unhashed, in parameter order.
inline py::dict unhashed_kwargs(const Request& r, tk::Call& call) {
  py::object unhash = tk::lookup("tarsic.utils.helper.unhash_list_dict");
  py::dict kw;
  for (const ParamSpec& p : r.params) kw[p.name] = unhash(call.args[p.name]);
  return kw;
}

// The keywords `run` of the routed test receives.
inline py::dict run_kwargs(const Request& r, tk::Call& call) {
  py::dict kw = unhashed_kwargs(r, call);
  // collected keywords reach run spread out, as the caller gave them
  bool collects = false;
  for (const ParamSpec& p : r.params) collects = collects || collects_keywords(p);
  if (collects) {
    py::dict spread;
    for (const ParamSpec& p : r.params) {
      if (collects_keywords(p)) {
        for (auto extra : py::reinterpret_borrow<py::dict>(kw[p.name])) spread[extra.first] = extra.second;
      } else {
        spread[p.name] = kw[p.name];
      }
    }
    return spread;
  }
  if (r.special == Special::OmitNoneCutoff && kw["proba_cutoff"].is_none()) kw.attr("pop")("proba_cutoff");
  return kw;
}

// An engine whose requests each build and run one test class.
// `models_field` is "model" for one model, "models" for a model list.
inline void test_engine(py::module_ m, const char* cls, Family family, const char* models_field,
                        const char* doc) {
  tk::Class c(m, cls);
  c.doc(doc);
  std::string field = models_field;
  c.def("__init__", {tk::arg("dataset"), tk::arg(field)}, [field](tk::Call& call) {
    py::object self = call.self();
    py::setattr(self, "dataset", call["dataset"]);
    py::setattr(self, field.c_str(), call[field.c_str()]);
    return py::object(py::none());
  });
  for (const Request& r : requests()) {
    if (r.family != family) continue;
    const Request* row = &r;
    std::string text = std::string("Run the test behind the '") + r.name + "' request (" + r.route_class +
                       ") on the engine's dataset and model" + (field == "models" ? "s" : "") + ".";
    c.def(r.name, engine_params(r),
          [row, field](tk::Call& call) -> py::object {
            py::object self = call.self();
            py::dict kw = run_kwargs(*row, call);
            py::object test_class = tk::import(module_path(row->route).c_str()).attr(row->route_class);
            py::object test = test_class(self.attr("dataset"), self.attr(field.c_str()));
            return test.attr("run")(**kw);
          },
          text.c_str());
  }
  c.finish();
}

}  // namespace tarsic::testsuite
