// Wrappers that give a scikit-learn style estimator the model interface:
// a name, fitting with optional weights, log-odds decision values, the
// parameter protocol on the wrapper and forwarding of everything else.
#include <tarsic_tk/toolkit.hpp>

#include "../binary_target.hpp"
#include "core/parallel.hpp"
#include "decision.hpp"

#include <string>

namespace py = pybind11;
namespace tk = tarsic::tk;

using tarsic::models::check_binary_target;
using tarsic::models::checked_output;
using tarsic::models::fitted_call;
using tarsic::models::Output;
using tarsic::models::logit_of_positive;

namespace {

bool is_dunder(const std::string& a) {
  return a.size() > 4 && a.compare(0, 2, "__") == 0 && a.compare(a.size() - 2, 2, "__") == 0;
}

// scikit-learn keeps per-object protocol state under these names; they must
// describe the wrapper, never the estimator inside it.
bool is_protocol_name(const std::string& a) {
  return is_dunder(a) || a == "_metadata_request" || a == "_sklearn_output_config" ||
         a == "_sklearn_auto_wrap_output_keys";
}

[[noreturn]] void no_attribute(py::handle self, const std::string& attr) {
  std::string cls = py::str(py::type::of(self).attr("__name__"));
  tk::raise(PyExc_AttributeError, "'" + cls + "' object has no attribute '" + attr + "'");
}

py::object forward(tk::Call& c) {
  py::object self = c.self();
  std::string attr = py::str(c["attr"]);
  if (is_protocol_name(attr)) no_attribute(self, attr);
  py::dict d = py::reinterpret_borrow<py::dict>(
      tk::lookup("builtins.object").attr("__getattribute__")(self, "__dict__"));
  if (!d.contains("estimator")) no_attribute(self, attr);
  return d["estimator"].attr(attr.c_str());
}

bool accepts_sample_weight(py::handle fit) {
  py::object sig;
  try {
    sig = tk::lookup("inspect.signature")(fit);
  } catch (py::error_already_set& e) {
    // no signature to read (a builtin): let the estimator decide
    if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) return true;
    throw;
  }
  py::object var_kw = tk::lookup("inspect.Parameter").attr("VAR_KEYWORD");
  for (auto p : sig.attr("parameters").attr("values")()) {
    if (py::str(p.attr("name")).cast<std::string>() == "sample_weight") return true;
    if (py::object(p.attr("kind")).equal(var_kw)) return true;
  }
  return false;
}

// Weights are passed only when given; an estimator that refuses them (no such
// argument, or a Pipeline's "does not accept the sample_weight parameter") is
// fitted without them, with a warning. Any other error of its fit is raised.
bool refuses_weights(py::error_already_set& e) {
  if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) return false;
  std::string text = py::str(e.value());
  return text.find("sample_weight") != std::string::npos;
}

// A library whose own pool takes every core names its thread parameter on the
// wrapper (`_thread_parameter`, the built-in LightGBM, XGBoost and CatBoost):
// a fit given no thread count (None, or CatBoost's -1) runs on the package's
// thread budget, and the parameter reads as the user left it afterwards.
class BudgetThreads {
 public:
  BudgetThreads(py::handle self, py::object est) {
    py::object name = py::getattr(self, "_thread_parameter", py::none());
    if (name.is_none()) return;
    py::dict params = est.attr("get_params")();
    absent_ = !params.contains(name);
    if (!absent_) given_ = params[name];
    if (!given_.is_none() && !given_.equal(py::int_(-1))) return;
    est_ = std::move(est);
    name_ = name;
    set(py::int_(tarsic::core::thread_budget()));
  }
  ~BudgetThreads() {
    if (!est_) return;
    try {
      set(absent_ ? py::object() : given_);
    } catch (py::error_already_set&) {
    }
  }
  BudgetThreads(const BudgetThreads&) = delete;
  BudgetThreads& operator=(const BudgetThreads&) = delete;

 private:
  // CatBoost keeps the parameters set on it in a table of its own and refuses
  // set_params once fitted, so its table is written directly; empty: unset
  void set(py::object value) {
    py::object own = py::getattr(est_, "_init_params", py::none());
    if (py::isinstance<py::dict>(own)) {
      if (value) own[name_] = value;
      else own.attr("pop")(name_, py::none());
      return;
    }
    py::dict kw;
    kw[name_] = value ? value : py::none();
    est_.attr("set_params")(**kw);
  }

  py::object est_, name_, given_ = py::none();
  bool absent_ = false;
};

py::object fit_wrapper(tk::Call& c) {
  py::object self = c.self();
  py::object est = self.attr("estimator");
  const BudgetThreads threads(self, est);
  py::object fit = est.attr("fit");
  py::dict kw;
  kw["X"] = c["X"];
  kw["y"] = c["y"];
  auto warn = [] {
    tk::lookup("warnings.warn")(
        "The estimator's fit takes no sample_weight; the model is fitted without the sample weights.",
        tk::lookup("builtins.UserWarning"), 3);
  };
  if (c.none("sample_weight")) {
    fit(**kw);
    return self;
  }
  if (!accepts_sample_weight(fit)) {
    warn();
    fit(**kw);
    return self;
  }
  py::dict weighted;  // a dict of its own: the retry must go without the weights
  weighted["X"] = c["X"];
  weighted["y"] = c["y"];
  weighted["sample_weight"] = c["sample_weight"];
  try {
    fit(**weighted);
  } catch (py::error_already_set& e) {
    if (!refuses_weights(e)) throw;
    warn();
    fit(**kw);
  }
  return self;
}

py::object set_params_wrapper(tk::Call& c) {
  py::object self = c.self();
  py::dict params = py::reinterpret_borrow<py::dict>(c["params"]);
  py::dict rest;
  // nested names (estimator__alpha, as search objects send them) and plain
  // estimator parameters both reach the estimator
  const std::string nested = "estimator__";
  for (auto kv : params) {
    std::string k = py::str(kv.first);
    if (k == "name" || k == "estimator") continue;
    if (k.compare(0, nested.size(), nested) == 0)
      rest[py::str(k.substr(nested.size()))] = kv.second;
    else
      rest[kv.first] = kv.second;
  }
  if (params.contains("name")) py::setattr(self, "name", params["name"]);
  if (params.contains("estimator")) py::setattr(self, "estimator", params["estimator"]);
  self.attr("estimator").attr("set_params")(**rest);
  return self;
}

void build(py::module_& m, const char* name, bool classifier) {
  using tk::arg;
  py::object none = py::none();
  py::object mixin = m.attr(classifier ? "ClassifierMixin" : "RegressorMixin");
  tk::Class c(m, name, py::make_tuple(m.attr("ModelBase"), mixin));
  // its predict and predict_proba check their output: the test suite does not again
  c.attr(tarsic::utils::kChecksOutputs, py::bool_(true));
  c.doc(classifier
            ? "A template wrapper for scikit-learn classifiers.\n\n"
              "Parameters\n----------\n"
              "estimator : object\n    The scikit-learn classifier to wrap.\n"
              "name : str, optional\n    The name of the model."
            : "A template wrapper for scikit-learn regressors.\n\n"
              "Parameters\n----------\n"
              "estimator : object\n    The scikit-learn regressor to wrap.\n"
              "name : str, optional\n    The name of the model.");

  c.def("__init__", {arg("estimator"), arg("name", none).typed(tk::Type::Str)},
        [](tk::Call& call) {
          py::object self = call.self();
          py::setattr(self, "name", call["name"]);
          py::setattr(self, "estimator", call["estimator"]);
          return py::object(py::none());
        });
  c.def("__getattr__", {arg("attr")}, forward);
  c.def("__sklearn_is_fitted__", {},
        [](tk::Call& call) -> py::object {
          try {
            py::object est = call.self().attr("estimator");
            tk::lookup("sklearn.utils.validation.check_is_fitted")(est);
          } catch (py::error_already_set&) {
            return py::bool_(false);
          }
          return py::bool_(true);
        },
        "Whether the wrapped estimator passes scikit-learn's fitted check.\n\n"
        "Returns\n-------\nbool");
  c.def("get_params", {arg("deep", true)},
        [](tk::Call& call) {
          py::object self = call.self();
          py::dict out;
          out["name"] = self.attr("name");
          out["estimator"] = self.attr("estimator");
          return py::object(out);
        },
        "Get the parameters of the wrapper.\n\n"
        "Parameters\n----------\ndeep : bool, default True\n    Accepted for scikit-learn; has no effect.\n\n"
        "Returns\n-------\ndict\n    ``name`` and ``estimator`` (the wrapped object itself).");
  c.def("set_params", {tk::starstar("params")}, set_params_wrapper,
        "Set the wrapper's name, the estimator, or parameters of the wrapped estimator.\n\nParameters\n"
        "----------\n**params\n"
        "    'name', 'estimator' (a new estimator to wrap), or any parameter of the wrapped\n"
        "    estimator (as its own `set_params` takes them, also prefixed 'estimator__').\n\nReturns\n-------\n"
        "self\n\nRaises\n------\nValueError\n"
        "    The wrapped estimator's error for a parameter it does not have.");
  c.def("fit", {arg("X"), arg("y"), arg("sample_weight", none)},
        [classifier](tk::Call& call) {
          // a library that takes only 0 and 1 (`_zero_one_labels`) would fail on other labels inside its fit
          if (classifier)
            check_binary_target(call["y"], "the training target",
                                !py::bool_(py::getattr(call.self(), "_zero_one_labels", py::bool_(false))).cast<bool>());
          return fit_wrapper(call);
        },
        "Fit the wrapped estimator in place.\n\n"
        "The sample weights are passed when the estimator's fit takes them; otherwise\n"
        "the estimator is fitted without them and a UserWarning says so.\n\n"
        "Parameters\n----------\nX : array-like of shape (n_samples, n_features)\n"
        "y : array-like of shape (n_samples,)\nsample_weight : array-like of shape (n_samples,), optional\n\n"
        "Returns\n-------\nself");
  if (classifier) {
    c.def("decision_function", {arg("X")},
          [](tk::Call& call) { return logit_of_positive(call.self().attr("predict_proba")(call["X"])); },
          "Log-odds of the positive class (column 1 of predict_proba), with the\n"
          "probability clipped to [1e-7, 1 - 1e-7].\n\n"
          "Parameters\n----------\nX : array-like of shape (n_samples, n_features)\n\n"
          "Returns\n-------\nndarray of shape (n_samples,)");
    c.def("predict_proba", {arg("X")},
          [](tk::Call& call) {
            py::object self = call.self();
            return checked_output(self, call["X"], fitted_call(self, "predict_proba", call["X"]),
                                  Output::Probabilities);
          },
          "Class probabilities of the wrapped estimator.\n\n"
          "Parameters\n----------\nX : array-like of shape (n_samples, n_features)\n\n"
          "Returns\n-------\nndarray of shape (n_samples, n_classes)");
  }
  c.def("predict", {arg("X")},
        [classifier](tk::Call& call) {
          py::object self = call.self();
          return checked_output(self, call["X"], fitted_call(self, "predict", call["X"]),
                                classifier ? Output::Labels : Output::Predictions);
        },
        classifier ? "Predicted class labels of the wrapped estimator.\n\n"
                     "Parameters\n----------\nX : array-like of shape (n_samples, n_features)\n\n"
                     "Returns\n-------\nndarray of shape (n_samples,)"
                   : "Predictions of the wrapped estimator.\n\n"
                     "Parameters\n----------\nX : array-like of shape (n_samples, n_features)\n\n"
                     "Returns\n-------\nndarray of shape (n_samples,)");
  c.finish();
}

}  // namespace

PYBIND11_MODULE(sklearn, m) {
  m.doc() = "Model wrappers for scikit-learn style estimators.";
  m.attr("np") = tk::import("numpy");
  m.attr("check_is_fitted") = tk::lookup("sklearn.utils.validation.check_is_fitted");
  m.attr("RegressorMixin") = tk::lookup("sklearn.base.RegressorMixin");
  m.attr("ClassifierMixin") = tk::lookup("sklearn.base.ClassifierMixin");
  m.attr("ModelBase") = tk::lookup("tarsic.models.base.ModelBase");
  build(m, "KvSKLearnRegressor", false);
  build(m, "KvSKLearnClassifier", true);
}
