// The built-in LightGBM models: scikit-learn wrappers around LightGBM's
// estimators with the tree-ensemble effects mixin. Shallow trees by default
// (depth 2, four leaves), so every leaf splits on at most two features and
// the functional-ANOVA record is exact.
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
  spec.defaults["n_estimators"] = 100;
  spec.defaults["max_depth"] = 2;
  spec.defaults["num_leaves"] = 4;
  spec.defaults["learning_rate"] = 0.1;
  spec.defaults["min_child_samples"] = 20;
  spec.defaults["random_state"] = 0;
  spec.defaults["verbose"] = -1;
  spec.monotone = true;
  spec.allow_missing = true;
  mdl::def_library_wrapper(c, c.ref(), std::string("lightgbm.") + lib, spec,
                          "The LightGBM model's own parameters, then the two monotone lists.\n\n"
                          "Parameters\n----------\ndeep : bool, default True\n\nReturns\n-------\ndict");
  c.attr("_thread_parameter", py::str("n_jobs"));  // fitted on the thread budget unless given
  c.finish();
}

}  // namespace

PYBIND11_MODULE(lightgbm, m) {
  m.doc() = "Built-in LightGBM models.";
  const char* params =
      "\n\nBy default: 100 trees of depth 2 with four leaves, learning rate 0.1, 20 rows per leaf,\n"
      "random_state 0 and verbose -1.\n\n"
      "Parameters\n----------\n"
      "name : str, default None\n    Identifier for the model instance.\n"
      "*args\n    Passed to the underlying LightGBM model.\n"
      "**kwargs\n    Passed to the underlying LightGBM model (``monotone_constraints`` among them),\n"
      "    except ``mono_increasing_list`` and ``mono_decreasing_list``: positions or column names of\n"
      "    the features whose effect must rise, respectively fall.";
  static const std::string reg = std::string("A lightweight wrapper of :class:`lightgbm.LGBMRegressor`.") + params;
  static const std::string cls = std::string("A lightweight wrapper of :class:`lightgbm.LGBMClassifier`.") + params;
  build(m, "KvLGBMRegressor", false, "LGBMRegressor", reg.c_str());
  build(m, "KvLGBMClassifier", true, "LGBMClassifier", cls.c_str());
}
