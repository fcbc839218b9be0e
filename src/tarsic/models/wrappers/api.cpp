// Factory functions that wrap an outside model in the model interface.
#include <tarsic_tk/toolkit.hpp>

namespace py = pybind11;
namespace tk = tarsic::tk;

PYBIND11_MODULE(api, m) {
  m.doc() = "Factories of model wrappers.";
  using tk::arg;
  py::object none = py::none();
  const std::string mod = "tarsic.models.wrappers.api";
  // Gives the function its public module path and name before exporting it.
  auto add = [&](const char* name, py::object f) {
    tk::place(f, mod, name);
    m.attr(name) = f;
  };
  // The returned lambda keeps only the pointer, so the dotted path must outlive the module; a
  // string literal does, a temporary std::string's buffer would not.
  auto forward_to = [](const char* dotted) {
    // The wrapper class is looked up on each call, not at load, so importing the factories does
    // not need the wrapper modules yet. Arguments pass on as positional and keyword ones, and
    // whatever the class's constructor raises reaches the caller.
    return [dotted](tk::Call& c) { return tk::lookup(dotted)(*c.forward_args(), **c.forward_kwargs()); };
  };

  // The signature here has to stay in step with the constructor it forwards to, because nothing is
  // renamed or rearranged on the way.
  add("tarsic_sklearn_regressor",
      tk::function("tarsic_sklearn_regressor", {arg("estimator"), arg("name", none).typed(tk::Type::Str)},
                   forward_to("tarsic.models.wrappers.sklearn.KvSKLearnRegressor"),
                   "Wrap a scikit-learn style regressor.\n\n"
                   "Parameters\n----------\nestimator : object\n    The regressor, held by reference.\n"
                   "name : str, optional\n    The name of the model.\n\n"
                   "Returns\n-------\nKvSKLearnRegressor"));
  // Takes the same arguments as the regressor factory; only the target class differs.
  add("tarsic_sklearn_classifier",
      tk::function("tarsic_sklearn_classifier", {arg("estimator"), arg("name", none).typed(tk::Type::Str)},
                   forward_to("tarsic.models.wrappers.sklearn.KvSKLearnClassifier"),
                   "Wrap a scikit-learn style classifier.\n\n"
                   "Parameters\n----------\nestimator : object\n    The classifier, held by reference.\n"
                   "name : str, optional\n    The name of the model.\n\n"
                   "Returns\n-------\nKvSKLearnClassifier"));
  // Extra keywords become the model's hyperparameters: a call with alpha=0.1 stores {'alpha':
  // 0.1}, which the prediction function then receives as alpha. The name is untyped here, unlike
  // in the scikit-learn factories.
  add("tarsic_arbitrary_regressor",
      tk::function("tarsic_arbitrary_regressor",
                   {arg("predict_function"), arg("fit_function", none), arg("name", none), tk::starstar("kwargs")},
                   forward_to("tarsic.models.wrappers.arbitrary.KvRegressor"),
                   "Make a regressor of user functions.\n\n"
                   "Parameters\n----------\npredict_function : callable\n"
                   "fit_function : callable, optional\nname : str, optional\n"
                   "**kwargs\n    Hyperparameters.\n\nReturns\n-------\nKvRegressor"));
  // The probability function is required and comes second, so a fit function given by position is
  // third here but second in the regressor factory.
  add("tarsic_arbitrary_classifier",
      tk::function("tarsic_arbitrary_classifier",
                   {arg("predict_function"), arg("predict_proba_function"), arg("fit_function", none),
                    arg("name", none), tk::starstar("kwargs")},
                   forward_to("tarsic.models.wrappers.arbitrary.KvClassifier"),
                   "Make a classifier of user functions.\n\n"
                   "Parameters\n----------\npredict_function : callable\npredict_proba_function : callable\n"
                   "fit_function : callable, optional\nname : str, optional\n"
                   "**kwargs\n    Hyperparameters.\n\nReturns\n-------\nKvClassifier"));
  // No estimator or function is taken: the dataset is the only required argument.
  add("tarsic_scored_regressor",
      tk::function("tarsic_scored_regressor", {arg("dataset"), arg("name", none).typed(tk::Type::Str)},
                   forward_to("tarsic.models.wrappers.scored.KvScoredRegressor"),
                   "Make a regressor of the predictions stored in a dataset.\n\n"
                   "Returns\n-------\nKvScoredRegressor"));
  add("tarsic_scored_classifier",
      tk::function("tarsic_scored_classifier", {arg("dataset"), arg("name", none).typed(tk::Type::Str)},
                   forward_to("tarsic.models.wrappers.scored.KvScoredClassifier"),
                   "Make a classifier of the predictions and probabilities stored in a dataset.\n\n"
                   "Returns\n-------\nKvScoredClassifier"));
}
