// The extractor of LightGBM models with linear leaves: the model dump walked
// tree by tree, leaves grouped by the features they split on into
// piecewise-linear main effects and pairwise interactions.
#include "linear_leaves.hpp"

namespace fa = tarsic::fanova;
namespace py = pybind11;
namespace tk = tarsic::tk;

namespace {

// Refuses multi-output models, then runs search_nodes_lgbm over the dumped trees and appends the
// leaf records to one flat list, in tree order. rearrangement later reads such records from
// `leaf_nodes_`.
py::object flatting(tk::Call& call) {
  py::object self = call.self();
  py::dict dump = self.attr("model").attr("booster_").attr("dump_model")();
  // Both counts fall back to 1 when the dump lacks the key. A binary classifier has one tree per
  // iteration and num_class 1, so it passes. In a multiclass dump consecutive trees belong to
  // different classes, and adding their leaves up would mix the outputs.
  auto per_iter = py::int_(dump.attr("get")("num_tree_per_iteration", 1)).cast<long>();
  auto classes = py::int_(dump.attr("get")("num_class", 1)).cast<long>();
  if (per_iter > 1 || classes > 1)
    throw py::value_error("The LightGBM model has " + std::to_string(std::max(per_iter, classes)) +
                          " classes: effects are extracted for one output (a regressor or a binary classifier).");
  py::object search = tk::lookup("tarsic.testsuite.interpret.fanova.tree_linear.utils.search_nodes_lgbm");
  py::object p = self.attr("n_features_in_");
  py::list leaves;
  for (auto info : dump["tree_info"]) {
    py::dict kw;
    // Each tree starts from a new empty rule, so its root box is unbounded and no bounds carry
    // over from the tree before.
    kw["rule"] = py::dict();
    // Passed for the walker's signature only: search_nodes_lgbm does not apply it, because dumped
    // leaf values already include the shrinkage.
    kw["lr"] = info["shrinkage"];
    kw["n_features"] = p;
    for (auto rec : search(info["tree_structure"], **kw)) leaves.append(rec);
  }
  // The second item is the intercept, 0 because each leaf record holds its own constant.
  return py::make_tuple(leaves, 0);
}

// Sums overlapping leaves of different trees into one piecewise-linear function per feature or
// feature pair. Each group gets a grid made of its members' bounds, and each leaf adds its slope
// and constant to the cells it covers.
py::object rearrangement(tk::Call& call) {
  py::object self = call.self();
  py::object records = self.attr("leaf_nodes_");
  // With no records `effects_` is left untouched.
  if (py::len(records) == 0) return py::none();
  auto p = py::int_(self.attr("n_features_in_")).cast<std::int64_t>();
  std::vector<fa::LinearLeaf> leaves = fa::read_linear_leaves(records, p);
  py::list names = py::list(self.attr("feature_names"));
  py::dict mains, pairs;
  // Keys are sorted as text, so a leaf on columns 2 and 10 has the pair ("f10", "f2") and
  // first.features is {10, 2}. All members of a group share that order, which lets the first one
  // stand for the rest.
  for (auto& [pair, members] : fa::group_leaves(leaves)) {
    const fa::LinearLeaf& first = leaves[members[0]];
    if (pair.second == "none") {
      std::int64_t j = first.features[0];
      std::vector<double> b = fa::breakpoints(leaves, members, 0);
      // Leaves (-inf, 3], (3, inf) and (-inf, 5] give the breakpoints -inf, 3, 5, inf, hence three
      // cells.
      std::size_t n = b.size() - 1;
      std::vector<double> coef(n, 0.0), icpt(n, 0.0);
      for (std::size_t m : members) {
        const fa::LinearLeaf& l = leaves[m];
        // A leaf covers the half-open run of cells between its bounds' positions. With breakpoints
        // -inf, 3, 5, inf, the leaf (-inf, 5] runs from 0 to 2 and adds to cells 0 and 1.
        for (std::size_t k = fa::position(b, l.lower[0]), u = fa::position(b, l.upper[0]); k < u; ++k) {
          coef[k] += l.coef[static_cast<std::size_t>(j)];
          icpt[k] += l.intercept;
        }
      }
      py::dict e;
      py::list fidx;
      fidx.append(j);
      e["fidx"] = fidx;
      e["splits"] = tk::to_numpy(b);
      e["coef"] = tk::to_numpy(coef);
      e["intercept"] = tk::to_numpy(icpt);
      mains[names[static_cast<std::size_t>(j)]] = e;
      continue;
    }
    std::int64_t a = first.features[0], c = first.features[1];
    std::vector<double> b1 = fa::breakpoints(leaves, members, 0), b2 = fa::breakpoints(leaves, members, 1);
    std::size_t n1 = b1.size() - 1, n2 = b2.size() - 1;
    // The grids are flat and row-major: rows follow a, columns follow c, and with n2 = 4 the cell
    // (1, 2) is at index 6. pair_entry reshapes them by the same rule, so the layouts must agree.
    std::vector<double> icpt(n1 * n2, 0.0), coef1(n1 * n2, 0.0), coef2(n1 * n2, 0.0);
    for (std::size_t m : members) {
      const fa::LinearLeaf& l = leaves[m];
      std::size_t r0 = fa::position(b1, l.lower[0]), r1 = fa::position(b1, l.upper[0]);
      std::size_t c0 = fa::position(b2, l.lower[1]), c1 = fa::position(b2, l.upper[1]);
      for (std::size_t r = r0; r < r1; ++r)
        for (std::size_t q = c0; q < c1; ++q) {
          coef1[r * n2 + q] += l.coef[static_cast<std::size_t>(a)];
          coef2[r * n2 + q] += l.coef[static_cast<std::size_t>(c)];
          icpt[r * n2 + q] += l.intercept;
        }
    }
    py::dict e = fa::pair_entry(a, c, b1, b2, coef1, coef2, icpt);
    // The name follows the same text order as the grid's axes: columns 2 and 10 give the name of
    // column 10 first.
    std::string name = py::str(names[static_cast<std::size_t>(a)]).cast<std::string>() + " & " +
                       py::str(names[static_cast<std::size_t>(c)]).cast<std::string>();
    pairs[py::str(name)] = e;
  }
  fa::store_effects(self, mains, pairs);
  return py::none();
}

}  // namespace

PYBIND11_MODULE(lightgbm, m) {
  m.doc() = "The functional-ANOVA extractor of LightGBM models with linear leaves.";
  py::object base = tk::lookup("tarsic.testsuite.interpret.fanova.tree_linear.base.InterpretLinearTreeBase");
  tk::Class c(m, "InterpretLGBMLinear", py::make_tuple(base));
  c.doc(
      "Extractor of fitted LightGBM models with linear leaves (``linear_tree=True``).\n\n"
      "Every tree of ``booster_.dump_model()`` is walked; a leaf's linear model is its\n"
      "\"leaf_const\" plus its coefficients on the features of its branch. Leaves splitting on one\n"
      "feature become that feature's piecewise-linear main effect, leaves on two features the\n"
      "pair's interaction on the grid of their bounds; a tree without splits is added to the main\n"
      "effect of column 0 over the whole line. The intercept is 0: the leaves carry every constant,\n"
      "so the record sums to ``predict(raw_score=True)`` wherever every leaf splits on at most two\n"
      "features. Leaves on three or more features and models of more than two classes are refused\n"
      "(ValueError).");
  c.def("_leaf_flatting", {}, flatting, "(linear leaf records, 0) of the model's dump.");
  c.def("_leaf_rearrangement", {}, rearrangement,
        "Turn `leaf_nodes_` into the main-effect and interaction maps of `effects_`.");
  c.finish();
}
