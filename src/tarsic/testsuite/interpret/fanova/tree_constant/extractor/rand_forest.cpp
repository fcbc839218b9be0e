// Extractors of scikit-learn random forests: the forest's average as an
// additive ensemble, each tree at the rate one over the number of trees.
#include "sklearn_trees.hpp"

namespace fa = tarsic::fanova;
namespace py = pybind11;
namespace tk = tarsic::tk;

namespace {

// The intercept stays the integer 0 unless a single-leaf tree adds to it.
py::object result(py::list leaves, double constant, bool any_constant) {
  if (!any_constant) return py::make_tuple(leaves, 0);
  return py::make_tuple(leaves, constant);
}

// The share of class column 1 at every node; a node's values may be counts or fractions.
py::object class_share(py::handle tree) {
  // scikit-learn lays node values out as nodes by outputs by classes. The middle axis must be 1,
  // or the reshape below would mix the classes of several outputs in one row.
  py::object v = fa::np().attr("asarray")(tree.attr("value"), "float64");
  py::tuple shape = v.attr("shape");
  if (py::len(shape) == 3 && py::int_(shape[1]).cast<long>() != 1)
    throw py::value_error("the random-forest classifier has several outputs: effects are extracted for one output");
  auto n = py::int_(shape[0]).cast<long>();
  v = v.attr("reshape")(n, -1);
  if (py::int_(v.attr("shape")[py::int_(1)]).cast<long>() < 2)
    throw py::value_error("the random-forest classifier was fitted on one class: there is no class column 1");
  // Dividing by the row sum makes counts and fractions agree: [30, 10] and [0.75, 0.25] both give
  // 0.25.
  py::object col = v[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 1)];
  return fa::np().attr("ascontiguousarray")(col.attr("__truediv__")(v.attr("sum")(1)));
}

// Walks each tree for both extractors. The classifier flag only changes the node values: class
// shares replace the stored ones, so the averaged result is a probability.
py::object flatting(tk::Call& call, bool classifier) {
  py::object model = call.self().attr("model");
  py::list leaves;
  double constant = 0.0;
  bool any_constant = false;
  for (auto est : model.attr("estimators_")) {
    py::object tree = est.attr("tree_");
    py::object value = classifier ? class_share(tree) : py::object(tree.attr("value"));
    // Averaging becomes a plain sum once each tree is scaled: with 100 trees, a leaf of value 5
    // enters its record as 0.05.
    double lr = 1.0 / static_cast<double>(py::len(model.attr("estimators_")));
    auto left = fa::vec<std::int64_t>(tree.attr("children_left"), "int64");
    // scikit-learn marks a leaf with a negative child index, so a negative entry at the root means
    // the tree has no split. This is tracked apart from the sum because such a tree may add
    // exactly 0.0.
    if (left.size > 0 && left.data[0] < 0) any_constant = true;
    // Records go into leaves as a side effect; the returned number is the part that has no feature
    // to attach to.
    constant += fa::walk_tree(fa::sklearn_tree(tree, value), lr, leaves);
  }
  return result(leaves, constant, any_constant);
}

}  // namespace

PYBIND11_MODULE(rand_forest, m) {
  m.doc() = "Functional-ANOVA extractors of scikit-learn random forests.";
  py::object base = tk::lookup("tarsic.testsuite.interpret.fanova.tree_constant.base.InterpretConstantTreeBase");

  // Finished before the two extractors are declared, because both take the finished class as their
  // base and inherit its settings.
  tk::Class rf(m, "InterpretRF", py::make_tuple(base));
  rf.doc(
      "The common class of the scikit-learn random-forest extractors.\n\n"
      "A forest averages its trees: each is walked with the rate one over the number of trees,\n"
      "and the intercept is 0 (plus the share of any tree that is a single leaf).");
  rf.attr("RIGHT_INCLUDE", py::bool_(true));
  rf.attr("FLOAT32", py::bool_(false));
  py::object forest = rf.finish();

  tk::Class r(m, "InterpretRFRegressor", py::make_tuple(forest));
  r.doc("Extractor of a fitted scikit-learn random-forest regressor; the record sums to its `predict`.");
  // A lambda fixes the classifier flag, since the method receives only the call.
  r.def("_leaf_flatting", {}, [](tk::Call& call) { return flatting(call, false); },
        "(constant leaf records, intercept) of the forest's trees.");
  r.finish();

  tk::Class c(m, "InterpretRFClassifier", py::make_tuple(forest));
  c.doc(
      "The unwrapper for random-forest classifiers differs from the other unwrappers because it works\n"
      "on the probability (\"proba\") level: the record sums to `predict_proba(X)[:, 1]`, each node's\n"
      "value being its share of class column 1.");
  c.def("_leaf_flatting", {}, [](tk::Call& call) { return flatting(call, true); },
        "(constant leaf records, intercept) of the forest's trees, on the share of class column 1.");
  c.finish();
}
