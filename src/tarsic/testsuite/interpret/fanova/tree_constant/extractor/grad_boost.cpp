// Extractors of scikit-learn gradient-boosting ensembles: the initial
// estimator's constant as the intercept, every tree walked with the rate.
#include "sklearn_trees.hpp"

#include <cmath>

namespace fa = tarsic::fanova;
namespace py = pybind11;
namespace tk = tarsic::tk;

namespace {

// A model started from zero (init="zero") keeps the string in `init_`.
bool zero_init(py::handle model) {
  // The type test comes first because `init_` otherwise holds an estimator, on which the string
  // cast would throw.
  py::object init = model.attr("init_");
  return py::isinstance<py::str>(init) && init.cast<std::string>() == "zero";
}

// Shared by both extractors, which differ only in the intercept they pass in. The rate is applied
// to the trees alone; the starting intercept is not scaled.
py::object flatten_trees(py::handle model, double intercept) {
  py::list leaves;
  double lr = tk::to_float(model.attr("learning_rate"));
  // `estimators_` is an array of trees by stage and output; flattening it gives one tree per stage
  // when there is one output.
  for (auto est : fa::np().attr("ravel")(model.attr("estimators_"))) {
    py::object tree = est.attr("tree_");
    // walk_tree appends the tree's records to leaves and returns what belongs in the intercept. A
    // single-leaf tree of value 2.0 at rate 0.1 contributes 0.2.
    intercept += fa::walk_tree(fa::sklearn_tree(tree, tree.attr("value")), lr, leaves);
  }
  return py::make_tuple(leaves, intercept);
}

// Reads the constant from `init_.constant_`, flattened because scikit-learn stores it as an array.
// An initial estimator without that attribute raises AttributeError.
py::object regressor_flatting(tk::Call& call) {
  py::object model = call.self().attr("model");
  double intercept = 0.0;
  if (!zero_init(model))
    intercept = tk::to_float(fa::np().attr("ravel")(model.attr("init_").attr("constant_"))[py::int_(0)]);
  return flatten_trees(model, intercept);
}

py::object classifier_flatting(tk::Call& call) {
  py::object model = call.self().attr("model");
  py::object est = fa::np().attr("asarray")(model.attr("estimators_"), "object");
  if (py::int_(est.attr("ndim")).cast<int>() == 2) {
    // scikit-learn fits one tree per stage for two classes and one per class beyond that, so more
    // than one column means a multi-class model.
    auto k = py::int_(est.attr("shape")[py::int_(1)]).cast<long>();
    if (k > 1)
      throw py::value_error("The gradient-boosting classifier has " + std::to_string(k) +
                            " classes: effects are extracted for one output (a regressor or a binary classifier).");
  }
  double intercept = 0.0;
  if (!zero_init(model)) {
    // The raw score starts at the log-odds of the prior. With p = 0.75 that is log(3), about
    // 1.099, and about 0.549 after the halving for the exponential loss.
    double p = tk::to_float(model.attr("init_").attr("class_prior_")[py::int_(1)]);
    intercept = std::log(p / (1.0 - p));
    // the exponential loss starts from half the log-odds
    py::object loss = py::getattr(model, "loss", py::none());
    // A loss that is missing or not a string leaves the full log-odds in place.
    if (py::isinstance<py::str>(loss) && loss.cast<std::string>() == "exponential") intercept *= 0.5;
  }
  return flatten_trees(model, intercept);
}

}  // namespace

PYBIND11_MODULE(grad_boost, m) {
  m.doc() = "Functional-ANOVA extractors of scikit-learn gradient-boosting ensembles.";
  py::object base = tk::lookup("tarsic.testsuite.interpret.fanova.tree_constant.base.InterpretConstantTreeBase");

  // Holds the comparison settings both extractors inherit. It has to be finished first, since the
  // finished class is the base passed to the two below.
  tk::Class gb(m, "InterpretGBDT", py::make_tuple(base));
  gb.doc(
      "The common class of the scikit-learn gradient-boosting extractors.\n\n"
      "A split sends x <= threshold left, inputs compared as float32 as scikit-learn does.");
  gb.attr("RIGHT_INCLUDE", py::bool_(true));
  gb.attr("FLOAT32", py::bool_(false));
  py::object gbdt = gb.finish();

  tk::Class r(m, "InterpretGBDTRegressor", py::make_tuple(gbdt));
  r.doc(
      "Extractor of a fitted scikit-learn gradient-boosting regressor.\n\n"
      "The intercept is the initial estimator's constant (0 for init=\"zero\"); every tree is\n"
      "walked with the model's learning rate, a tree that is a single leaf adding its value times\n"
      "the rate to the intercept. The record sums to the model's `predict`.");
  r.def("_leaf_flatting", {}, regressor_flatting, "(constant leaf records, intercept) of the model's trees.");
  r.finish();

  tk::Class c(m, "InterpretGBDTClassifier", py::make_tuple(gbdt));
  c.doc(
      "Extractor of a fitted two-class scikit-learn gradient-boosting classifier.\n\n"
      "The intercept is the log-odds of the prior of the class at position 1 (half of it under\n"
      "the exponential loss, 0 for init=\"zero\"); every tree is walked with the model's learning\n"
      "rate, a single-leaf tree adding its value times the rate to the intercept. The record sums\n"
      "to the model's `decision_function`. Models of more than two classes are refused.");
  c.def("_leaf_flatting", {}, classifier_flatting, "(constant leaf records, intercept) of the model's trees.");
  c.finish();
}
