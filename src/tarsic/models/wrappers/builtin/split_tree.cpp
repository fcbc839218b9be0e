// The built-in decision trees: scikit-learn's trees, shallow and with large
// leaves by default so the diagram stays readable; the split-tree
// interpreter recognises the classes by name and reads `estimator`.
#include <tarsic_tk/toolkit.hpp>

#include "model_support.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace mdl = tarsic::models;

namespace {

// Both tree classes are made here: the shared library wrapper supplies construction, fitting and
// prediction around the named scikit-learn class, with this model's defaults filled in. The one
// method added on top hands rows straight to the fitted tree to find the nodes they pass. The
// class has to be finished after its last method is defined.
void build(py::module_& m, const char* name, bool classifier, const char* lib, const char* doc) {
  tk::Class c(m, name, mdl::wrapper_bases(classifier, false));
  c.doc(doc);
  mdl::LibraryWrapper spec;
  // Depth 3 allows at most 8 leaves, and with 50 rows per leaf a node needs at least 100 rows to
  // be split.
  spec.defaults["max_depth"] = 3;
  spec.defaults["min_samples_leaf"] = 50;
  spec.defaults["random_state"] = 0;
  spec.allow_missing = true;  // scikit-learn's trees route missing values themselves
  mdl::def_library_wrapper(c, c.ref(), std::string("sklearn.tree.") + lib, spec,
                          "The decision tree's own parameters.\n\n"
                          "Parameters\n----------\ndeep : bool, default True\n\nReturns\n-------\ndict");
  // X is passed on as it comes, so the tree's own input checks and errors apply. At the default
  // depth a row is marked in at most 4 node columns, from the root to its leaf.
  c.def("decision_path", {tk::arg("X")},
        [](tk::Call& call) { return call.self().attr("estimator").attr("decision_path")(call["X"]); },
        "The nodes each row passes through, as the fitted tree's compressed-row indicator.\n\n"
        "Parameters\n----------\nX : array-like of shape (n_samples, n_features)\n    float32 rows, e.g. one.\n\n"
        "Returns\n-------\nscipy.sparse.csr_matrix of shape (n_samples, n_nodes)");
  c.finish();
}

}  // namespace

PYBIND11_MODULE(split_tree, m) {
  m.doc() = "Built-in decision trees.";
  const char* params =
      "\n\nBy default: depth 3, at least 50 rows per leaf, random_state 0.\n\n"
      "Parameters\n----------\n"
      "name : str, default None\n    Identifier for the model instance.\n"
      "*args, **kwargs\n    Passed to the underlying tree (``max_leaf_nodes``, ``criterion`` ...).";
  // Static, so the pointers handed to build stay valid after setup.
  static const std::string reg =
      std::string("A decision tree regressor (:class:`sklearn.tree.DecisionTreeRegressor`).") + params;
  static const std::string cls =
      std::string("A decision tree classifier (:class:`sklearn.tree.DecisionTreeClassifier`).") + params;
  build(m, "KvSplitTreeRegressor", false, "DecisionTreeRegressor", reg.c_str());
  build(m, "KvSplitTreeClassifier", true, "DecisionTreeClassifier", cls.c_str());
}
