// The built-in boosted-tree models: scikit-learn wrappers around XGBoost
// models, with the tree-ensemble effects mixin.
#include <tarsic_tk/toolkit.hpp>

#include "estimator_params.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;

namespace {

// Each class built here creates its XGBoost model from the caller's arguments and hands it, with
// the name, to the scikit-learn wrapper it inherits from; fitting and prediction come from the
// bases. Two class attributes tell that wrapper how to treat threads and labels. The bases and the
// XGBoost class are read from the module by name, so they must be set there before this runs.
void build(py::module_& m, const char* name, const char* wrapper, const char* xgb, const char* doc) {
  using tk::arg;
  py::object none = py::none();
  // The wrapper comes first, so where both bases define a method, the wrapper's is used.
  tk::Class c(m, name, py::make_tuple(m.attr(wrapper), m.attr("FANOVATreeInterpretBase")));
  c.doc(doc);
  tk::ClassRef ref = c.ref();
  py::object xgb_class = m.attr(xgb);
  c.def("__init__",
        {arg("name", none).typed(tk::Type::Str), tk::star("args"), tk::starstar("kwargs")},
        [ref, xgb_class](tk::Call& call) {
          // The name is taken out by the signature and never reaches XGBoost; all other arguments
          // do, and XGBoost's own constructor handles them.
          py::object est = xgb_class(*call["args"], **call["kwargs"]);
          py::dict kw;
          kw["name"] = call["name"];
          kw["estimator"] = est;
          // The parent is found from this class and not from the type of self, so a further
          // subclass doesn't end up calling this constructor again.
          tk::super(ref, call.self(), "__init__")(**kw);
          return py::object(py::none());
        });
  tarsic::models::def_estimator_get_params(
      c, "The XGBoost model's own parameters.\n\n"
         "Parameters\n----------\ndeep : bool, default True\n\n"
         "Returns\n-------\ndict");
  c.attr("_thread_parameter", py::str("n_jobs"));  // fitted on the thread budget unless given
  c.attr("_zero_one_labels", py::bool_(true));     // XGBoost's classifier takes the labels 0 and 1 only
  c.finish();
}

}  // namespace

PYBIND11_MODULE(xgboost, m) {
  m.doc() = "Built-in XGBoost models.";
  m.attr("XGBRegressor") = tk::lookup("xgboost.XGBRegressor");
  m.attr("XGBClassifier") = tk::lookup("xgboost.XGBClassifier");
  m.attr("FANOVATreeInterpretBase") =
      tk::lookup("tarsic.models.wrappers.builtin.effects_base.FANOVATreeInterpretBase");
  m.attr("KvSKLearnRegressor") = tk::lookup("tarsic.models.wrappers.sklearn.KvSKLearnRegressor");
  m.attr("KvSKLearnClassifier") = tk::lookup("tarsic.models.wrappers.sklearn.KvSKLearnClassifier");
  const char* params =
      "\n\nParameters\n----------\n"
      "name : str, default None\n    Identifier for the model instance.\n"
      "*args\n    Passed to the underlying XGBoost model.\n"
      "**kwargs\n    Passed to the underlying XGBoost model.";
  // Static, so the joined text lives on after setup returns.
  static const std::string reg = std::string("A lightweight wrapper of :class:`xgboost.XGBRegressor`.") + params;
  static const std::string cls = std::string("A lightweight wrapper of :class:`xgboost.XGBClassifier`.") + params;
  build(m, "KvXGBRegressor", "KvSKLearnRegressor", "XGBRegressor", reg.c_str());
  build(m, "KvXGBClassifier", "KvSKLearnClassifier", "XGBClassifier", cls.c_str());
}
