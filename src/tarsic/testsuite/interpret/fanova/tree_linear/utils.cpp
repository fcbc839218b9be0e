// Walks of linear-leaf trees into linear leaf records, and the B-spline basis.
#include "../lgbm_dump.hpp"

#include "core/fanova_linear.hpp"

namespace fa = tarsic::fanova;
namespace py = pybind11;
namespace tk = tarsic::tk;
namespace fc = tarsic::core::fanova;

namespace {

// Reads the tree's arrays into C++ values, lets walk_leaves collect one box of bounds per leaf
// below `node_id`, then builds a Python record from each box by looking up its node's row in
// "coef" and "intercept".
py::object search_nodes_glmtree(tk::Call& call) {
  py::object tree = call["tree"];
  fa::SplitArrays split = fa::split_arrays(tree);
  const std::int64_t n = split.n;
  py::object coef = fa::np().attr("asarray")(tree["coef"], "float64");
  // One row per node, so a box's node number indexes it directly; the intercept gets the same
  // shape, and its column 0 is read below.
  coef = coef.attr("reshape")(n, -1);
  py::object icpt = fa::np().attr("asarray")(tree["intercept"], "float64").attr("reshape")(n, -1);
  // operator.index accepts integers, NumPy ones included, and raises TypeError for a float such as
  // 1.0 instead of truncating it.
  std::int64_t root = py::int_(tk::lookup("operator.index")(call["node_id"])).cast<std::int64_t>();
  std::vector<fc::Bound> start = fa::rule_bounds(call["rule"]);
  double lr = tk::to_float(call["lr"]);
  fc::NodeArrays arrays = split.arrays();
  std::vector<fc::Box> boxes;
  {
    // The walk runs without the GIL, so Python objects are read before this block and records are
    // built after it.
    py::gil_scoped_release nogil;
    boxes = fc::walk_leaves(arrays, root, start);
  }
  py::list out;
  for (const fc::Box& box : boxes) {
    py::dict rec;
    rec["splits"] = fa::splits_dict(box.bounds);
    // The product is a new array, so a record never shares memory with the tree's "coef". With lr
    // 0.1 a row [2, 0] becomes [0.2, 0].
    rec["coef"] = py::float_(lr) * coef[py::int_(box.node)];
    rec["intercept"] = py::float_(lr * tk::to_float(icpt[py::make_tuple(box.node, 0)]));
    out.append(rec);
  }
  return py::object(std::move(out));
}

// Does for a LightGBM dump what search_nodes_glmtree does for array trees, always from node 0.
// `lr` is never read here, and each leaf's coefficients come from its own dictionary as a sparse
// list that is spread over `n_features` columns.
py::object search_nodes_lgbm(tk::Call& call) {
  auto p = py::int_(tk::lookup("operator.index")(call["n_features"])).cast<std::int64_t>();
  fa::LgbmTree t = fa::lgbm_tree(call["tree_structure"], [](std::int64_t f) { return "f" + std::to_string(f); });
  std::vector<fc::Bound> start = fa::rule_bounds(call["rule"]);
  std::vector<fc::Box> boxes;
  {
    py::gil_scoped_release nogil;
    boxes = fc::walk_leaves(t.arrays(), 0, start);
  }
  py::list out;
  for (const fc::Box& box : boxes) {
    // box.node serves as the index into t.leaves, so that list must stay aligned with the node
    // numbers the walk uses.
    py::dict leaf = py::reinterpret_borrow<py::dict>(t.leaves[static_cast<std::size_t>(box.node)]);
    // A new array_t is uninitialised, so it must be zeroed before the += below. With p = 4,
    // features [2, 0] and coefficients [0.5, -1] give [-1, 0, 0.5, 0].
    py::array_t<double> coef(p);
    std::fill(coef.mutable_data(), coef.mutable_data() + p, 0.0);
    // LightGBM predicts leaf_const plus the coefficients times the leaf's features;
    // leaf_value is what a constant leaf (or a row missing one of them) gets
    double intercept = tk::to_float(leaf[leaf.contains("leaf_const") ? "leaf_const" : "leaf_value"]);
    // A leaf without these two lists keeps all slopes at zero and is described by its intercept
    // alone.
    if (leaf.contains("leaf_features") && leaf.contains("leaf_coeff")) {
      py::list fs = py::list(leaf["leaf_features"]), cs = py::list(leaf["leaf_coeff"]);
      if (py::len(fs) != py::len(cs)) throw py::value_error("a leaf has unequal leaf_features and leaf_coeff");
      for (std::size_t k = 0; k < py::len(fs); ++k) {
        auto f = py::int_(fs[k]).cast<std::int64_t>();
        // This check must come before the write below, which goes through a raw pointer with no
        // bounds check of its own.
        if (f < 0 || f >= p)
          throw py::value_error("a leaf uses feature " + std::to_string(f) + ", outside n_features = " +
                                std::to_string(p));
        // Adds instead of assigning, so a feature listed twice gets the sum of its coefficients.
        coef.mutable_data()[f] += tk::to_float(cs[k]);
      }
    }
    py::dict rec;
    rec["splits"] = fa::splits_dict(box.bounds);
    rec["coef"] = coef;
    rec["intercept"] = intercept;
    out.append(rec);
  }
  return py::object(std::move(out));
}

// Flattens x, evaluates the basis in C++ without the GIL and copies the flat result into a matrix
// with one row per value.
py::object create_basis(tk::Call& call) {
  py::object x = fa::np().attr("asarray")(call["x"], "float64");
  // An n x 1 column and a 1-D array both become n values, so the output has n rows either way.
  x = x.attr("reshape")(-1);
  auto xv = tk::view<double>(x);
  int degree = py::int_(tk::lookup("operator.index")(call["degree"])).cast<int>();
  auto kv = fa::vec<double>(call["knot_vector"], "float64");
  // Copied into a vector because bspline_basis takes the knots in that form; their count also sets
  // the number of columns below.
  std::vector<double> knots(kv.data, kv.data + kv.size);
  std::vector<double> basis;
  {
    py::gil_scoped_release nogil;
    basis = fc::bspline_basis(xv.data, static_cast<std::size_t>(xv.size), 1, degree, knots);
  }
  // Eight knots of degree 3 give 8 - 3 - 1 = 4 basis functions.
  auto cols = static_cast<py::ssize_t>(knots.size() - static_cast<std::size_t>(degree) - 1);
  py::array_t<double> out({static_cast<py::ssize_t>(xv.size), cols});
  // The array is in C order, so the flat basis has to hold its values row by row, all functions of
  // the first x first.
  std::copy(basis.begin(), basis.end(), out.mutable_data());
  return py::object(std::move(out));
}

}  // namespace

PYBIND11_MODULE(utils, m) {
  m.doc() = "Walks of linear-leaf trees into leaf records, and the B-spline basis.";
  const char* here = "tarsic.testsuite.interpret.fanova.tree_linear.utils";
  py::object glm = tk::function(
      "search_nodes_glmtree",
      {tk::arg("tree"), tk::arg("node_id", 0), tk::arg("rule", py::none()), tk::arg("lr", 1.0)},
      search_nodes_glmtree,
      "Linear leaf records of every leaf below `node_id`, left subtree first.\n\n"
      "Parameters\n----------\n"
      "tree : dict\n    \"coef\" (nodes x features), \"intercept\" (nodes x 1), \"threshold\", \"feature\",\n"
      "    \"children_left\", \"children_right\" (-2 marks a leaf).\n"
      "node_id : int, default 0\nrule : dict, default None\n    Bounds collected above `node_id`; read, never changed.\n"
      "lr : float, default 1.0\n    Factor of every leaf's coefficients and intercept.\n\n"
      "Returns\n-------\nlist of dict\n"
      "    {\"splits\": {\"f<column>\": {\"upper\", \"lower\"}}, \"coef\": lr * coef row,\n"
      "    \"intercept\": lr * intercept}. A value equal to a threshold lies in the left interval\n"
      "    (lower < x <= upper). A tree of one node gives one record with empty \"splits\".");
  tk::place(glm, here, "search_nodes_glmtree");
  m.attr("search_nodes_glmtree") = glm;
  // `n_features` is keyword-only, so callers pass it by name, as the LightGBM extractor does with
  // its keyword dictionary.
  py::object lgbm = tk::function(
      "search_nodes_lgbm",
      {tk::arg("tree_structure"), tk::arg("rule", py::none()), tk::arg("lr", 1.0), tk::arg("n_features").kwonly()},
      search_nodes_lgbm,
      "Linear leaf records of one tree of LightGBM's model dump.\n\n"
      "The dumped leaf values and coefficients already carry the shrinkage, so `lr` is accepted\n"
      "and not applied. A leaf's intercept is its \"leaf_const\" (its \"leaf_value\" for a constant\n"
      "leaf); \"coef\" is dense, of length `n_features`. A value equal to a threshold lies in the\n"
      "left interval (lower < x <= upper). A categorical split raises ValueError naming the feature.");
  tk::place(lgbm, here, "search_nodes_lgbm");
  m.attr("search_nodes_lgbm") = lgbm;
  py::object basis = tk::function(
      "create_basis", {tk::arg("x"), tk::arg("degree"), tk::arg("knot_vector")}, create_basis,
      "The B-spline basis of `degree` on `knot_vector` at the values `x` (n x 1 or 1-D).\n\n"
      "Returns an n x (len(knot_vector) - degree - 1) matrix; values outside\n"
      "[knot_vector[degree], knot_vector[-degree - 1]] are clipped into that range and the right\n"
      "end belongs to the last function, so every row sums to 1.");
  tk::place(basis, here, "create_basis");
  m.attr("create_basis") = basis;
}
