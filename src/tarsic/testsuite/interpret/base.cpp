// The interpretation engine: picks the interpreter that serves the model
// and hands each interpretation request to it.
#include "../engine.hpp"

#include <set>

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace ts = tarsic::testsuite;

namespace {

// Serves interpretation requests by passing each one to a host object chosen for the model. The
// `Interpreter` class gets one method per request of the Interpret family, generated from the
// shared request table. Such a method asks `_get_host` for the host, which `make_host` creates on
// first use and `_host` then keeps, looks up the request's route on it and calls that with the
// request's arguments. A model without a host, or a host without the route, ends in
// ModelNotSupported.
std::string class_name(py::handle obj) {
  return py::str(py::type::of(obj).attr("__name__")).cast<std::string>();
}

// Being noreturn lets `make_host` end in this call without a return value, and lets the request
// methods use `method` after the None check.
[[noreturn]] void not_supported(const std::string& message) {
  tk::raise(tk::lookup("tarsic.exceptions.ModelNotSupported"), message);
}

// A wrapper (KvSKLearn*) around one of scikit-learn's tree ensembles that the
// functional-ANOVA extractor reads.
bool wraps_sklearn_trees(py::handle model) {
  // A model with no `estimator` attribute is treated like one whose estimator is None: not a
  // wrapper.
  py::object est = py::getattr(model, "estimator", py::none());
  if (est.is_none()) return false;
  // isinstance also accepts subclasses of these four, unlike the comparison by class name in
  // `make_host`.
  for (const char* cls : {"GradientBoostingRegressor", "GradientBoostingClassifier", "RandomForestRegressor",
                          "RandomForestClassifier"})
    if (py::isinstance(est, tk::lookup((std::string("sklearn.ensemble.") + cls).c_str()))) return true;
  return false;
}

// The interpreter of the model, by its kind; built once per engine, since
// extracting a model's effects is costly and the engine is rebuilt whenever
// the model changes.
py::object make_host(py::object dataset, py::object model) {
  static const std::set<std::string> expert_mix = {"KvExpertMixRegressor", "KvExpertMixClassifier"};
  static const std::set<std::string> split_tree = {"KvSplitTreeRegressor", "KvSplitTreeClassifier"};
  static const std::set<std::string> relu_dnn = {"KvReLUDNNRegressor", "KvReLUDNNClassifier"};
  // The bare class name is compared, without its module. A subclass under another name matches
  // none of the three sets and goes on to the `interpret` test below.
  std::string kind = class_name(model);
  if (expert_mix.count(kind))
    return tk::lookup("tarsic.testsuite.interpret.expert_mix.InterpretExpertMixFANOVA")(dataset, model);
  if (split_tree.count(kind))
    return tk::lookup("tarsic.testsuite.interpret.split_tree.InterpretSplitTree")(dataset, model);
  if (relu_dnn.count(kind)) {
    py::dict kw;
    kw["model"] = model;
    kw["dataset"] = dataset;
    return tk::lookup("tarsic.testsuite.interpret.orbisel.base.InterpretReLUDNN")(**kw);
  }
  py::object interpret = py::getattr(model, "interpret", py::none());
  // The model's own `interpret` comes before the tree test, so a wrapped ensemble that offers one
  // is not read off its trees here. An `interpret` attribute that is not callable is passed over.
  if (!interpret.is_none() && PyCallable_Check(interpret.ptr())) return interpret(dataset);
  if (wraps_sklearn_trees(model)) {
    // a wrapped scikit-learn ensemble is read off its trees, as the built-in ensembles are
    py::dict kw;
    kw["X"] = dataset.attr("train_x");
    kw["feature_names"] = dataset.attr("feature_names");
    kw["feature_types"] = dataset.attr("feature_types");
    // The extraction runs before the interpreter is built and its return value is dropped;
    // InterpretFANOVA receives the same model object and the dataset. It is called on the class,
    // with the model as first argument.
    tk::lookup("tarsic.models.wrappers.builtin.effects_base.FANOVATreeInterpretBase").attr("extract_model_info")(
        model, **kw);
    py::dict fkw;
    fkw["model"] = model;
    fkw["dataset"] = dataset;
    return tk::lookup("tarsic.testsuite.interpret.fanova.base.InterpretFANOVA")(**fkw);
  }
  not_supported("Model " + kind + " does not support inherent interpretation.");
}

}  // namespace

PYBIND11_MODULE(base, m) {
  m.doc() = "The interpretation engine of the test suite.";
  tk::Class c(m, "Interpreter");
  c.doc(
      "Runs the inherent interpretations of one model on a dataset.\n\n"
      "Built with (dataset, model). The interpreter that serves the model is chosen by\n"
      "the model's kind on the first request and kept for the engine's life: the\n"
      "expert-mix, split-tree and ReLU-network models have their own interpreters; a\n"
      "scikit-learn wrapper of gradient boosting or a random forest is read off its trees;\n"
      "any other model must offer interpret(dataset).");
  // Only stores its arguments. An unsupported model therefore raises at its first request, not
  // when the engine is built.
  c.def("__init__", {tk::arg("dataset"), tk::arg("model")}, [](tk::Call& call) {
    py::object self = call.self();
    py::setattr(self, "dataset", call["dataset"]);
    py::setattr(self, "model", call["model"]);
    py::setattr(self, "_host", py::none());
    return py::object(py::none());
  });
  c.def("_get_host", {},
        [](tk::Call& call) {
          py::object self = call.self();
          py::object host = self.attr("_host");
          // If `make_host` raises, `_host` stays None and the next request tries again. Once set,
          // it is not compared with `self.model`, so assigning another model to the same engine
          // would leave the old host in use.
          if (host.is_none()) {
            host = make_host(self.attr("dataset"), self.attr("model"));
            py::setattr(self, "_host", host);
          }
          return host;
        },
        "The interpreter of the engine's model, made on first use.");
  for (const ts::Request& r : ts::requests()) {
    if (r.family != ts::Family::Interpret) continue;
    // The method keeps this pointer after the loop has ended, so the table behind ts::requests()
    // must outlive the class.
    const ts::Request* row = &r;
    std::string text = std::string("Ask the model's interpreter for '") + r.name + "' (its " + r.route +
                       "); ModelNotSupported when the interpreter has none.";
    c.def(r.name, ts::engine_params(r),
          [row](tk::Call& call) -> py::object {
            py::object self = call.self();
            py::object host = self.attr("_get_host")();
            // The None default turns a missing route into ModelNotSupported instead of an
            // AttributeError; a route set to None on the host counts as missing too.
            py::object method = py::getattr(host, row->route, py::none());
            if (method.is_none())
              not_supported(std::string(row->name) + " is not supported for model " +
                            class_name(self.attr("model")) + ".");
            // The host's answer is returned unchanged, and errors raised inside the host's method
            // pass through as they are.
            return method(**ts::run_kwargs(*row, call));
          },
          text.c_str());
  }
  c.finish();
}
