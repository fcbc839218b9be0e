// The built-in CatBoost models: scikit-learn wrappers around CatBoost's
// estimators with the tree-ensemble effects mixin. Categorical columns
// arrive encoded as numbers, so no cat_features are declared.
#include <tarsic_tk/toolkit.hpp>

#include "model_support.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace mdl = tarsic::models;

namespace {

void build(py::module_& m, const char* name, bool classifier, const char* lib, const char* doc) {
  tk::Class c(m, name, mdl::wrapper_bases(classifier, true));
  c.doc(doc);
  mdl::LibraryWrapper spec;
  spec.defaults["iterations"] = 100;
  spec.defaults["depth"] = 2;
  spec.defaults["learning_rate"] = 0.1;
  spec.defaults["l2_leaf_reg"] = 3.0;
  spec.defaults["random_seed"] = 0;
  // CatBoost writes a training log folder into the working directory unless told not to
  spec.defaults["allow_writing_files"] = false;
  spec.renames.emplace_back("random_state", "random_seed");
  // CatBoost refuses two of its own aliases of the tree count at once, and the
  // default above is one of them: an alias the caller gives becomes `iterations`
  for (const char* alias : {"n_estimators", "num_boost_round", "num_trees"}) spec.renames.emplace_back(alias, "iterations");
  spec.allow_missing = true;
  spec.verbosity = {"silent", "verbose", "logging_level", "verbose_eval"};
  spec.quiet["silent"] = true;
  tk::ClassRef ref = c.ref();
  mdl::def_library_wrapper(c, ref, std::string("catboost.") + lib, spec,
                          "The CatBoost model's own parameters (those set on it).\n\n"
                          "Parameters\n----------\ndeep : bool, default True\n\nReturns\n-------\ndict");
  c.attr("_thread_parameter", py::str("thread_count"));  // fitted on the thread budget unless given
  c.finish();
}

}  // namespace

PYBIND11_MODULE(catboost, m) {
  m.doc() = "Built-in CatBoost models.";
  const char* params =
      "\n\nBy default: 100 trees of depth 2, learning rate 0.1, l2_leaf_reg 3, random seed 0, silent,\n"
      "and no training files written. ``random_state`` is taken as CatBoost's ``random_seed``, and\n"
      "``n_estimators``, ``num_boost_round`` or ``num_trees`` as ``iterations``.\n\n"
      "Parameters\n----------\n"
      "name : str, default None\n    Identifier for the model instance.\n"
      "*args\n    Passed to the underlying CatBoost model.\n"
      "**kwargs\n    Passed to the underlying CatBoost model.";
  static const std::string reg =
      std::string("A lightweight wrapper of :class:`catboost.CatBoostRegressor`.") + params;
  static const std::string cls =
      std::string("A lightweight wrapper of :class:`catboost.CatBoostClassifier`.") + params;
  build(m, "KvCatBoostRegressor", false, "CatBoostRegressor", reg.c_str());
  build(m, "KvCatBoostClassifier", true, "CatBoostClassifier", cls.c_str());
}
