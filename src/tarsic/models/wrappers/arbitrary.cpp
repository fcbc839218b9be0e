// Models made of user functions: a prediction function, for classifiers a
// probability function, and optionally a fit function; further keywords are
// hyperparameters handed to the fit (and the regressor's prediction) function.
#include <tarsic_tk/toolkit.hpp>

#include "decision.hpp"

#include <string>
#include <vector>

namespace py = pybind11;
namespace tk = tarsic::tk;

using tarsic::models::checked_output;
using tarsic::models::Output;
using tarsic::models::logit_of_positive;

namespace {

// Fetches the function from the model at each use, so a replacement made through set_params takes
// effect at the next call. None is not callable, so a missing function raises the same ValueError
// as an unsuitable object.
py::object callable_or_raise(py::handle self, const char* attr, const char* message) {
  py::object f = self.attr(attr);
  if (!PyCallable_Check(f.ptr())) throw py::value_error(message);
  return f;
}

// A copy, so a callee cannot change the wrapper's hyperparameters.
py::dict hyper_copy(py::handle self) { return py::dict(self.attr("hyperparameters")); }

// Defines one Python class, either kind, on the module. ModelBase and the two mixins must already
// be attributes of the module, since they are read from it here.
void build(py::module_& m, const char* name, bool classifier) {
  using tk::arg;
  py::object none = py::none();
  py::object mixin = m.attr(classifier ? "ClassifierMixin" : "RegressorMixin");
  // The parameters that live as attributes of their own; get_params and set_params treat every
  // other key as a hyperparameter. A new constructor argument must be added here as well as to
  // init.
  std::vector<std::string> named = {"predict_function"};
  if (classifier) named.push_back("predict_proba_function");
  named.push_back("fit_function");
  named.push_back("name");

  // ModelBase stands first, so its methods win over the mixin's where both define one.
  tk::Class c(m, name, py::make_tuple(m.attr("ModelBase"), mixin));
  c.doc(classifier
            ? "A classifier made of user functions.\n\n"
              "Parameters\n----------\n"
              "predict_function : callable\n    ``predict_function(X)`` returns one class label per row.\n"
              "predict_proba_function : callable\n"
              "    ``predict_proba_function(X)`` returns one row of class probabilities per row;\n"
              "    column 1 is the positive class.\n"
              "fit_function : callable, optional\n"
              "    ``fit_function(X, y, sample_weight, **hyperparameters)`` trains what the\n"
              "    prediction functions use. Without it the model counts as fitted.\n"
              "name : str, optional\n    The name of the model.\n"
              "**kwargs\n    Hyperparameters, passed to the fit function."
            : "A regressor made of user functions.\n\n"
              "Parameters\n----------\n"
              "predict_function : callable\n"
              "    ``predict_function(X, **hyperparameters)`` returns one prediction per row.\n"
              "fit_function : callable, optional\n"
              "    ``fit_function(X, y, sample_weight, **hyperparameters)`` trains what the\n"
              "    prediction function uses. Without it the model counts as fitted.\n"
              "name : str, optional\n    The name of the model.\n"
              "**kwargs\n    Hyperparameters, passed to the fit and prediction functions.");

  std::vector<tk::Param> init = {arg("predict_function")};
  if (classifier) init.push_back(arg("predict_proba_function"));
  init.push_back(arg("fit_function", none));
  init.push_back(arg("name", none));
  init.push_back(tk::starstar("kwargs"));
  // The flag is captured by value because the lambda outlives this call of build.
  c.def("__init__", init, [classifier](tk::Call& call) {
    py::object self = call.self();
    py::setattr(self, "name", call["name"]);
    py::setattr(self, "predict_function", call["predict_function"]);
    if (classifier) py::setattr(self, "predict_proba_function", call["predict_proba_function"]);
    py::setattr(self, "fit_function", call["fit_function"]);
    // Copied into a new dict that belongs to the model and that set_params later changes in place.
    py::setattr(self, "hyperparameters", py::dict(call["kwargs"]));
    // Without a fit function there is nothing to train, so the model is marked fitted at once. A
    // classifier then has no y to learn its labels from and assumes the two classes 0 and 1, in
    // that order.
    if (call.none("fit_function")) {
      py::setattr(self, "is_fitted_", py::bool_(true));
      if (classifier) {
        py::list classes;
        classes.append(0);
        classes.append(1);
        py::setattr(self, "classes_", classes);
      }
    }
    return py::object(py::none());
  });

  c.def("fit", {arg("X"), arg("y"), arg("sample_weight", none)},
        [classifier](tk::Call& call) {
          py::object self = call.self();
          // A model built without a fit function counts as fitted, yet calling fit on it raises
          // here.
          py::object f = callable_or_raise(self, "fit_function", "The provided fit function is not callable.");
          // The weights go as the third positional argument, None when omitted, so the user's
          // function must accept three. Its return value is ignored: it has to leave the trained
          // state where the prediction functions can find it.
          f(call["X"], call["y"], call["sample_weight"], **hyper_copy(self));
          // Set only after the function has returned, so a fit that raises does not mark an
          // unfitted model as fitted.
          py::setattr(self, "is_fitted_", py::bool_(true));
          // unique sorts the labels, so y = [1, 0, 1] gives [0, 1]. The probability function's
          // columns should follow this order.
          if (classifier) py::setattr(self, "classes_", tk::import("numpy").attr("unique")(call["y"]));
          return self;
        },
        "Call the fit function with X, y, the sample weights and the hyperparameters.\n\nParameters\n"
        "----------\nX : array-like of shape (n_samples, n_features)\n    The features.\n"
        "y : array-like of shape (n_samples,)\n    The target.\n"
        "sample_weight : array-like of shape (n_samples,), optional\n    Per-row weights.\n\nReturns\n"
        "-------\nself\n\nRaises\n------\nValueError\n    \"The provided fit function is not callable.\" when there is no fit function.");

  c.def("predict", {arg("X")},
        [classifier](tk::Call& call) {
          py::object self = call.self();
          py::object f =
              callable_or_raise(self, "predict_function", "The provided predict function is not callable.");
          // Only the regressor's function receives the hyperparameters; a classifier's is called
          // with X alone and must take what it needs from its own state.
          py::object out = classifier ? f(call["X"]) : f(call["X"], **hyper_copy(self));
          // The raw output passes through checked_output together with X and the kind expected, so
          // labels and numeric predictions can be told apart there.
          return checked_output(self, call["X"], out, classifier ? Output::Labels : Output::Predictions);
        },
        classifier ? "Class labels from the prediction function.\n\n"
                     "Parameters\n----------\nX : array-like of shape (n_samples, n_features)\n\n"
                     "Returns\n-------\nndarray of shape (n_samples,)"
                   : "Predictions from the prediction function, given the hyperparameters.\n\n"
                     "Parameters\n----------\nX : array-like of shape (n_samples, n_features)\n\n"
                     "Returns\n-------\nndarray of shape (n_samples,)");

  if (classifier) {
    // Defined for classifiers only, so a regressor gains no predict_proba of its own here, and
    // code that tests for the method is not misled.
    c.def("predict_proba", {arg("X")},
          [](tk::Call& call) {
            py::object f = callable_or_raise(call.self(), "predict_proba_function",
                                             "The provided predict proba function is not callable.");
            return checked_output(call.self(), call["X"], f(call["X"]), Output::Probabilities);
          },
          "Class probabilities from the probability function.\n\n"
          "Parameters\n----------\nX : array-like of shape (n_samples, n_features)\n\n"
          "Returns\n-------\nndarray of shape (n_samples, n_classes)");
    // Calls predict_proba through the object, so its callable and output checks apply and a
    // subclass's override is used. A positive probability of 0.8 gives log(0.8 / 0.2), about
    // 1.386. The clipping keeps probabilities of 0 and 1 finite, at about -16.1 and 16.1.
    c.def("decision_function", {arg("X")},
          [](tk::Call& call) { return logit_of_positive(call.self().attr("predict_proba")(call["X"])); },
          "Log-odds of the positive class (column 1 of predict_proba), with the\n"
          "probability clipped to [1e-7, 1 - 1e-7].\n\n"
          "Parameters\n----------\nX : array-like of shape (n_samples, n_features)\n\n"
          "Returns\n-------\nndarray of shape (n_samples,)");
  }

  // Returns one flat dict whose keys are all keywords the constructor accepts, so a new model can
  // be built from it; the list of names is captured by copy because build's own is gone by then.
  c.def("get_params", {arg("deep", true)},
        [named](tk::Call& call) {
          py::object self = call.self();
          py::dict out;
          for (const std::string& k : named) out[py::str(k)] = self.attr(k.c_str());
          // The values are shared, not copied, so changing a mutable hyperparameter obtained here
          // changes the model's.
          for (auto kv : py::reinterpret_borrow<py::dict>(self.attr("hyperparameters"))) out[kv.first] = kv.second;
          return py::object(out);
        },
        "The functions, the name and the hyperparameters.\n\n"
        "Parameters\n----------\ndeep : bool, default True\n    Accepted for scikit-learn; has no effect.\n\n"
        "Returns\n-------\ndict");

  c.def("set_params", {tk::starstar("params")},
        [named](tk::Call& call) {
          py::object self = call.self();
          // This is the live dict, unlike the copy hyper_copy makes, so the writes below change
          // the model directly.
          py::object hyper = self.attr("hyperparameters");
          for (auto kv : py::reinterpret_borrow<py::dict>(call["params"])) {
            std::string k = py::str(kv.first);
            bool is_named = false;
            for (const std::string& n : named) is_named = is_named || n == k;
            // set_params(name='m', alpha=0.5) replaces the attribute name and stores alpha as a
            // hyperparameter. An unknown key is never refused, so a misspelt name also ends up
            // among the hyperparameters and is passed to the functions. Replacing a function
            // leaves is_fitted_ and classes_ as they were.
            if (is_named)
              py::setattr(self, kv.first, kv.second);
            else
              hyper[kv.first] = kv.second;
          }
          return self;
        },
        "Set the functions or the name; any other key is stored as a hyperparameter.\n\nParameters\n"
        "----------\n**params\n"
        "    'predict_function', 'predict_proba_function', 'fit_function', 'name', or a\n"
        "    hyperparameter handed to the functions.\n\nReturns\n-------\nself");
  c.finish();
}

}  // namespace

PYBIND11_MODULE(arbitrary, m) {
  m.doc() = "Model wrappers for arbitrary prediction functions.";
  m.attr("np") = tk::import("numpy");
  // The mixins and ModelBase must be set before the calls of build below, which read them back
  // from the module.
  m.attr("RegressorMixin") = tk::lookup("sklearn.base.RegressorMixin");
  m.attr("ClassifierMixin") = tk::lookup("sklearn.base.ClassifierMixin");
  m.attr("ModelBase") = tk::lookup("tarsic.models.base.ModelBase");
  build(m, "KvRegressor", false);
  build(m, "KvClassifier", true);
}
