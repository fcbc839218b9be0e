/*
 * Turns the rows of the request table into methods of Python engine classes. test_engine walks the
 * table once, keeps the rows of one family and defines a method for each, with the signature
 * engine_params builds. A call to such a method collects its arguments through run_kwargs, builds
 * the routed test class from the engine's stored dataset and model attribute, and passes the
 * keywords to that object's run.
 */
#include "engine.hpp"

namespace tarsic::testsuite {

std::vector<tk::Param> engine_params(const Request& r) {
  std::vector<tk::Param> out;
  for (const ParamSpec& p : r.params) {
    if (collects_keywords(p))
      out.push_back(tk::arg(p.name, py::dict()).kwonly());
    else
      out.push_back(make_param(p, false, true));
  }
  return out;
}

py::dict unhashed_kwargs(const Request& r, tk::Call& call) {
  py::object unhash = tk::lookup("tarsic.utils.helper.unhash_list_dict");
  py::dict kw;
  for (const ParamSpec& p : r.params) kw[p.name] = unhash(call.args[p.name]);
  return kw;
}

py::dict run_kwargs(const Request& r, tk::Call& call) {
  py::dict kw = unhashed_kwargs(r, call);
  // collected keywords reach run spread out, as the caller gave them
  bool collects = false;
  // With a parameter a and a collecting parameter kw, {a: 1, kw: {b: 2}} becomes {a: 1, b: 2}.
  // This branch returns before the proba_cutoff step below.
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
  // Dropping the key means run is called without a cutoff, so its own default has to fill in. A
  // row marked this way must declare proba_cutoff, or the lookup raises KeyError.
  if (r.special == Special::OmitNoneCutoff && kw["proba_cutoff"].is_none()) kw.attr("pop")("proba_cutoff");
  return kw;
}

void test_engine(py::module_ m, const char* cls, Family family, const char* models_field,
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
    // The method keeps this address after the loop ends, so the table behind requests() has to
    // stay alive and unmoved for as long as the class is used.
    const Request* row = &r;
    std::string text = std::string("Run the test behind the '") + r.name + "' request (" + r.route_class +
                       ") on the engine's dataset and model" + (field == "models" ? "s" : "") + ".";
    c.def(r.name, engine_params(r),
          [row, field](tk::Call& call) -> py::object {
            py::object self = call.self();
            py::dict kw = run_kwargs(*row, call);
            // The test module is imported at the call, so building the engine class does not
            // import the routed test modules.
            py::object test_class = tk::import(module_path(row->route).c_str()).attr(row->route_class);
            py::object test = test_class(self.attr("dataset"), self.attr(field.c_str()));
            return test.attr("run")(**kw);
          },
          text.c_str());
  }
  c.finish();
}

}  // namespace tarsic::testsuite
