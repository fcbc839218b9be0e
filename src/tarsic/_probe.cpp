// Small classes made with the toolkit, so its mechanisms can be checked from
// Python: an estimator on scikit-learn's base, a traitlets class, functions
// with typed and annotated arguments and a borrowed documentation.
#include <tarsic_tk/toolkit.hpp>

#include "core/errors.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;

// Runs at import: each braced block builds one class and ends with finish(), after its last member
// is set. The base classes are looked up here, so scikit-learn, traitlets and ipyvuetify must be
// importable by then.
PYBIND11_MODULE(_probe, m) {
  m.doc() = "Classes that exercise the toolkit.";
  using tk::arg;
  using tk::Type;

  {
    py::object base = tk::lookup("sklearn.base.BaseEstimator");
    py::object mixin = tk::lookup("sklearn.base.RegressorMixin");
    // Python resolves methods from left to right, so the mixin stands before the base, the order
    // scikit-learn asks of its estimators.
    tk::Class c(m, "ProbeEstimator", py::make_tuple(mixin, base));
    c.doc("An estimator that predicts alpha times the first column.");
    c.def("__init__",
          {arg("alpha", 1.0).typed(Type::Float), arg("name", "probe").typed(Type::Str),
           arg("columns", py::none()).typed(Type::List)},
          [](tk::Call& call) {
            // Stored from call.raw, where fit and predict read call[...]: clone compares by
            // identity, so an int 1 given for alpha has to stay that very object and not become an
            // equal float.
            py::object self = call.self();
            // scikit-learn's clone wants the parameters back unchanged
            for (const char* f : {"alpha", "name", "columns"}) py::setattr(self, f, call.raw[f]);
            // Python raises a TypeError when __init__ returns anything but None.
            return py::object(py::none());
          });
    c.def("fit", {arg("X"), arg("y", py::none())}, [](tk::Call& call) {
      py::object self = call.self();
      self.attr("n_features_in_") = tk::view<double>(call["X"]).cols;
      return self;
    });
    // The view is walked row by row, so row i starts at i * cols. With alpha 2 and rows [1, 5] and
    // [3, 7] the data is 1, 5, 3, 7 and the result 2, 6. alpha was stored as given, so it is
    // converted here at each call.
    c.def("predict", {arg("X")}, [](tk::Call& call) {
      auto v = tk::view<double>(call["X"]);
      double alpha = tk::to_float(call.self().attr("alpha"));
      std::vector<double> out(v.rows);
      for (py::ssize_t i = 0; i < v.rows; ++i) out[i] = alpha * v.data[i * v.cols];
      return py::object(tk::to_numpy(out));
    });
    c.finish();
  }

  {
    py::module_ tl = tk::import("traitlets");
    tk::Class c(m, "ProbeWidget", py::make_tuple(tl.attr("HasTraits")));
    py::dict sync;
    sync["sync"] = true;
    // The sync tag marks a trait that ipywidgets would mirror to the browser; `hidden` is declared
    // without it.
    c.attr("zeta", tl.attr("Unicode")("z").attr("tag")(**sync));
    c.attr("alpha", tl.attr("Int")(1).attr("tag")(**sync));
    c.attr("hidden", tl.attr("Int")(0));
    c.attr("mid", tl.attr("List")().attr("tag")(**sync));
    c.def("bump", {arg("by", 1).typed(Type::Int)}, [](tk::Call& call) {
      py::object self = call.self();
      py::object now = self.attr("alpha");
      self.attr("alpha") = now + call["by"];
      return py::object(py::none());
    });
    c.finish();
  }

  // Hands back the recorded inputs, so a caller can see what became of defaults and of the
  // keyword-only `flag`.
  m.attr("describe") = tk::function(
      "describe",
      {arg("name").typed(Type::Str), arg("count", 2).typed(Type::Int), arg("scale", 1.0).typed(Type::Float),
       arg("pair", py::make_tuple(1, 2)).typed(Type::Tuple), arg("tags", py::none()).annot("Optional[List[str]]"),
       tk::arg("flag", false).kwonly()},
      [](tk::Call& call) { return py::object(call.inputs()); },
      "Return the recorded inputs of the call.", py::str("dict"));
  tk::place(m.attr("describe"), "tarsic._probe", "describe");

  // The pair keeps the two apart: what inputs() recorded, then what kwargs() gives.
  m.attr("collect") = tk::function(
      "collect", {arg("first"), tk::star("rest"), tk::starstar("options")},
      [](tk::Call& call) { return py::object(py::make_tuple(call.inputs(), call.kwargs())); });
  tk::place(m.attr("collect"), "tarsic._probe", "collect");

  {
    // a widget on ipyvuetify's template base, as the dashboard's widgets are
    py::module_ tl = tk::import("traitlets");
    tk::Class c(m, "ProbeTemplate", py::make_tuple(tk::lookup("ipyvuetify.VuetifyTemplate")));
    py::dict sync;
    sync["sync"] = true;
    // ipyvuetify offers a method named vue_press to the template as `press`, so the two names must
    // change together.
    c.attr("template", tl.attr("Unicode")("<template><v-btn @click='press'>{{ label }}</v-btn></template>")
                           .attr("tag")(**sync));
    c.attr("label", tl.attr("Unicode")("go").attr("tag")(**sync));
    c.attr("presses", tl.attr("Int")(0).attr("tag")(**sync));
    c.def("vue_press", {arg("data", py::none())}, [](tk::Call& call) {
      py::object self = call.self();
      py::object now = self.attr("presses");
      self.attr("presses") = now + py::int_(1);
      return py::object(py::none());
    });
    c.finish();
  }

  // the core's typed errors, as Python sees them
  m.attr("fail") = tk::function("fail", {arg("kind").typed(Type::Str)}, [](tk::Call& call) -> py::object {
    // Any kind other than "key" and "type" ends in the ValueError. Since no path returns, the
    // lambda has to spell out its return type.
    std::string kind = call.as<std::string>("kind");
    if (kind == "key") throw tarsic::core::KeyError("missing");
    if (kind == "type") throw tarsic::core::TypeError("wrong type");
    throw tarsic::core::ValueError("bad value");
  });

  // a callback holding its owner: reachable only through a collectable partial
  m.attr("make_handler") = tk::function("make_handler", {arg("owner")}, [](tk::Call& call) {
    // built once and kept for the life of the process
    static py::object* body = new py::object(tk::function("handler", {arg("owner"), arg("event")}, [](tk::Call& c) {
      c["owner"].attr("events").attr("append")(c["event"]);
      return py::object(py::none());
    }));
    // The shared body holds no owner; the owner sits in this call's argument tuple, so each
    // handler gets its own while the body is reused.
    return tk::closure(*body, py::make_tuple(call["owner"]));
  });
}
