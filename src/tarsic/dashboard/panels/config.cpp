// The model tables the model panels read: display names, classes and the
// parameter declarations of each class. Declarations only: every panel works
// on its own deep copy, so nothing here is ever written.
#include <tarsic_tk/toolkit.hpp>

namespace py = pybind11;
namespace tk = tarsic::tk;

namespace {

// Keys keep the order in which they are added, so a walk over a table follows the order of the
// lines below.
py::object odict() { return tk::lookup("collections.OrderedDict")(); }

// One parameter declaration. The info entry tells a widget builder such as get_param_widget what
// to offer: a range dict, a list of choices, or None for free input.
py::dict row(py::object def, const char* type, py::object info = py::none()) {
  py::dict r;
  r["default"] = def;
  // The type is stored as the Python class, not as its name; a misspelt name would raise here and
  // stop the import of the module.
  r["type"] = py::module_::import("builtins").attr(type);
  r["info"] = info;
  return r;
}

// The step comes first, then the two ends: range(10, 10, 2000) is a step of 10 from 10 to 2000.
// The values are doubles and reach Python as floats, also for int parameters, so 2000 is stored as
// 2000.0.
py::dict range(double step, double lo, double hi) {
  py::dict d;
  d["step"] = step;
  d["min"] = lo;
  d["max"] = hi;
  return d;
}

// Adds two list parameters whose choices start empty, since these tables know no dataset. New
// lists are made on every call, so no two classes share one. The parameter t is a reference to the
// caller's dict, which is changed in place.
void mono(py::object t) {
  t["mono_increasing_list"] = row(py::list(), "list", py::list());
  t["mono_decreasing_list"] = row(py::list(), "list", py::list());
}

}  // namespace

// The tables are tied together by strings: a short key such as "tree" leads to a display name and
// a pair of class names, and a class name leads to the class and its parameters. A new model needs
// an entry in all four, spelled alike.
PYBIND11_MODULE(config, m) {
  m.doc() = "The model tables of the model panels.";
  py::object general = odict();
  const char* keys[][2] = {{"xgboost", "XGBoost"},        {"lgbm", "LightGBM"},
                           {"catboost", "CatBoost"},      {"linear", "Linear Model"},
                           {"gaminet", "GAM with Interactions"}, {"tree", "Decision Tree"},
                           {"reludnn", "ReLU Network"},   {"expert_mix", "Mixture of Experts"}};
  for (auto& k : keys) general[py::str(k[0])] = py::str(k[1]);
  m.attr("MODEL_NAME_GENERAL") = general;

  // The regressor comes before the classifier, and this order carries over into the tuples of
  // MODEL_NAME_DICT, where index 0 is the regressor.
  const char* pairs[][3] = {{"xgboost", "KvXGBRegressor", "KvXGBClassifier"},
                            {"lgbm", "KvLGBMRegressor", "KvLGBMClassifier"},
                            {"catboost", "KvCatBoostRegressor", "KvCatBoostClassifier"},
                            {"linear", "KvElasticNet", "KvLogisticRegression"},
                            {"gaminet", "KvGAMINetRegressor", "KvGAMINetClassifier"},
                            {"tree", "KvSplitTreeRegressor", "KvSplitTreeClassifier"},
                            {"reludnn", "KvReLUDNNRegressor", "KvReLUDNNClassifier"},
                            {"expert_mix", "KvExpertMixRegressor", "KvExpertMixClassifier"}};
  py::object names = odict();
  py::dict classes;
  py::module_ models = tk::import("tarsic.models");
  for (auto& p : pairs) {
    names[py::str(p[0])] = py::make_tuple(p[1], p[2]);
    // The classes are fetched while this module is being imported, so a name that tarsic.models
    // lacks makes the import fail here rather than at first use.
    classes[py::str(p[1])] = models.attr(p[1]);
    classes[py::str(p[2])] = models.attr(p[2]);
  }
  m.attr("MODEL_NAME_DICT") = names;
  m.attr("MODEL_DICT") = classes;

  py::dict params;
  for (const char* cls : {"KvXGBRegressor", "KvXGBClassifier"}) {
    // Made anew inside the loop: regressor and classifier get equal but separate tables, and a
    // change to one does not reach the other.
    py::object t = odict();
    t["n_estimators"] = row(py::int_(100), "int", range(10, 10, 2000));
    t["max_depth"] = row(py::int_(2), "int", range(1, 1, 6));
    t["learning_rate"] = row(py::float_(0.1), "float", range(0.01, 0, 1));
    // Both sampling shares start at 0.05 and not at 0, because XGBoost wants a fraction above
    // zero.
    t["subsample"] = row(py::float_(1.0), "float", range(0.05, 0.05, 1));
    t["colsample_bytree"] = row(py::float_(1.0), "float", range(0.05, 0.05, 1));
    t["reg_lambda"] = row(py::float_(1.0), "float", range(0.1, 0, 100));
    // Declared without a range, so the info is None and the seed gets a plain text field.
    t["random_state"] = row(py::int_(0), "int");
    mono(t);
    params[cls] = t;
  }
  for (const char* cls : {"KvLGBMRegressor", "KvLGBMClassifier"}) {
    py::object t = odict();
    t["n_estimators"] = row(py::int_(100), "int", range(10, 10, 2000));
    t["max_depth"] = row(py::int_(2), "int", range(1, 1, 6));
    // The default and the upper end match full trees of the depths above: depth 2 has 2^2 = 4
    // leaves and depth 6 has 2^6 = 64. The range starts at 2 because LightGBM needs more than one
    // leaf.
    t["num_leaves"] = row(py::int_(4), "int", range(1, 2, 64));
    t["learning_rate"] = row(py::float_(0.1), "float", range(0.01, 0, 1));
    t["min_child_samples"] = row(py::int_(20), "int", range(1, 1, 1000));
    t["random_state"] = row(py::int_(0), "int");
    mono(t);
    params[cls] = t;
  }
  for (const char* cls : {"KvCatBoostRegressor", "KvCatBoostClassifier"}) {
    py::object t = odict();
    // CatBoost's own names are used, iterations and depth where the tables above say n_estimators
    // and max_depth. This table has no monotonicity lists, since mono is not called for it.
    t["iterations"] = row(py::int_(100), "int", range(10, 10, 2000));
    t["depth"] = row(py::int_(2), "int", range(1, 1, 6));
    t["learning_rate"] = row(py::float_(0.1), "float", range(0.01, 0, 1));
    t["l2_leaf_reg"] = row(py::float_(3.0), "float", range(0.1, 0, 100));
    t["random_state"] = row(py::int_(0), "int");
    params[cls] = t;
  }
  {
    // The two linear classes take different parameters, so their tables are written out one by one
    // instead of in a loop.
    py::object t = odict();
    t["alpha"] = row(py::float_(1.0), "float", range(0.01, 0, 100));
    t["l1_ratio"] = row(py::float_(0.5), "float", range(0.01, 0, 1));
    t["max_iter"] = row(py::int_(1000), "int", range(100, 100, 10000));
    t["random_state"] = row(py::int_(0), "int");
    params["KvElasticNet"] = t;
    py::object l = odict();
    // In scikit-learn C is the inverse of the penalty strength: a larger C means a weaker penalty,
    // the opposite direction to alpha above.
    l["C"] = row(py::float_(1.0), "float", range(0.01, 0, 100));
    // no "penalty" row: scikit-learn refuses "none" since 1.4 and has no such parameter from
    // 1.10 on; C alone sets the (L2) strength on every release
    l["max_iter"] = row(py::int_(1000), "int", range(100, 100, 10000));
    l["random_state"] = row(py::int_(0), "int");
    params["KvLogisticRegression"] = l;
  }
  for (const char* cls : {"KvGAMINetRegressor", "KvGAMINetClassifier"}) {
    py::object t = odict();
    t["n_knots"] = row(py::int_(8), "int", range(1, 3, 30));
    t["interact_num"] = row(py::int_(10), "int", range(1, 0, 50));
    t["reg_alpha"] = row(py::float_(1.0), "float", range(0.1, 0, 100));
    t["max_iter"] = row(py::int_(100), "int", range(10, 10, 1000));
    t["random_state"] = row(py::int_(0), "int");
    params[cls] = t;
  }
  // The index is needed because the two tree classes differ in one row: 0 builds the regressor's
  // table and 1 the classifier's.
  for (int i = 0; i < 2; ++i) {
    py::object t = odict();
    t["max_depth"] = row(py::int_(3), "int", range(1, 1, 12));
    t["min_samples_leaf"] = row(py::int_(50), "int", range(1, 1, 1000));
    // A list of choices with the type str leads get_param_widget to a select with a single choice.
    // The default has to be one of the listed texts to show as chosen.
    t["criterion"] = i == 0 ? row(py::str("squared_error"), "str", py::list(py::make_tuple("squared_error", "absolute_error")))
                            : row(py::str("gini"), "str", py::list(py::make_tuple("gini", "entropy")));
    t["random_state"] = row(py::int_(0), "int");
    params[i == 0 ? "KvSplitTreeRegressor" : "KvSplitTreeClassifier"] = t;
  }
  for (const char* cls : {"KvReLUDNNRegressor", "KvReLUDNNClassifier"}) {
    py::object t = odict();
    // The sizes are kept as comma-separated text with the type str and no info, so they are edited
    // in a text field and must be split before use.
    t["hidden_layer_sizes"] = row(py::str("40,40"), "str");
    // The step equals the default, so a single step down reaches the lower end of 0.
    t["alpha"] = row(py::float_(0.0001), "float", range(0.0001, 0, 1));
    t["learning_rate_init"] = row(py::float_(0.001), "float", range(0.0001, 0, 1));
    t["max_iter"] = row(py::int_(500), "int", range(10, 10, 5000));
    t["random_state"] = row(py::int_(0), "int");
    params[cls] = t;
  }
  for (const char* cls : {"KvExpertMixRegressor", "KvExpertMixClassifier"}) {
    py::object t = odict();
    t["n_clusters"] = row(py::int_(3), "int", range(1, 1, 10));
    t["n_estimators"] = row(py::int_(100), "int", range(10, 10, 2000));
    t["max_depth"] = row(py::int_(2), "int", range(1, 1, 6));
    t["learning_rate"] = row(py::float_(0.1), "float", range(0.01, 0, 1));
    t["random_state"] = row(py::int_(0), "int");
    mono(t);
    params[cls] = t;
  }
  m.attr("MODEL_PARAM_DICT") = params;
}
