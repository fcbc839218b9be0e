// The walk of a scikit-learn style tree into constant leaf records.
#include "../records.hpp"

namespace fa = tarsic::fanova;
namespace py = pybind11;
namespace tk = tarsic::tk;
namespace fc = tarsic::core::fanova;

namespace {

// One number per node from "value": the tree's node-value array (the first
// entry of each node) or one number per node already.
py::object node_values(py::handle value, std::int64_t n_nodes) {
  // Tree values may come as nodes by outputs by classes, or as one number per node already; both
  // end up as a flat double array indexed by node.
  py::object a = fa::np().attr("asarray")(value, "float64");
  if (py::int_(a.attr("ndim")).cast<int>() > 1) {
    // Folding the trailing axes into one makes the shape (nodes, entries): seven nodes with shape
    // (7, 1, 3) become (7, 3), and column 0 leaves seven numbers.
    a = a.attr("reshape")(n_nodes, -1);
    a = a[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)];
  }
  // The column taken above is strided, whereas search_nodes indexes the data pointer directly by
  // node number, so the numbers must lie side by side.
  return fa::np().attr("ascontiguousarray")(a);
}

py::object search_nodes(tk::Call& call) {
  py::object tree = call["tree"];
  fa::SplitArrays split = fa::split_arrays(tree);
  const std::int64_t n = split.n;
  auto values = tk::view<double>(node_values(tree["value"], n));
  // The walk reports leaves by node number and values.data is read at that number, so a shorter
  // array would be read past its end.
  if (values.size != n)
    throw py::value_error("the tree has " + std::to_string(n) + " nodes but " + std::to_string(values.size) +
                          " node values");
  // Declared outside the block below because arrays.missing_left takes its data pointer, which the
  // walk still reads later.
  tk::View<std::uint8_t> nan_left;
  fc::NodeArrays arrays = split.arrays();
  py::object mgl = py::reinterpret_borrow<py::dict>(tree).attr("get")("missing_go_to_left", py::none());
  if (!mgl.is_none()) {
    nan_left = fa::vec<std::uint8_t>(mgl, "uint8");
    if (nan_left.size != n) throw py::value_error("missing_go_to_left differs in length from the tree's nodes");
    arrays.missing_left = nan_left.data;
  }
  // operator.index takes Python and numpy integers but raises TypeError for a float such as 1.0,
  // which a plain int conversion would cut down silently.
  std::int64_t root = py::int_(tk::lookup("operator.index")(call["node_id"])).cast<std::int64_t>();
  std::vector<fc::Bound> start = fa::rule_bounds(call["rule"]);
  double lr = tk::to_float(call["lr"]);
  std::vector<fc::Box> boxes;
  {
    // The walk works on plain C++ arrays, so other Python threads may run meanwhile; the lists and
    // dicts are built after the lock is held again.
    py::gil_scoped_release nogil;
    boxes = fc::walk_leaves(arrays, root, start);
  }
  py::list out;
  // walk_tree depends on the skip in this loop: it returns the value of a single-leaf tree itself,
  // so a record here would count that value twice.
  for (const fc::Box& box : boxes) {
    // a leaf without splits is a constant: the extractors add it to their intercept
    if (box.bounds.empty()) continue;
    py::dict rec;
    rec["splits"] = fa::splits_dict(box.bounds);
    // A leaf value of 0.5 with lr 0.1 is recorded as 0.05, so the records of a boosted ensemble
    // can be summed without further scaling.
    rec["values"] = values.data[box.node] * lr;
    out.append(rec);
  }
  return py::object(std::move(out));
}

}  // namespace

PYBIND11_MODULE(utils, m) {
  m.doc() = "Walks of constant-leaf trees into leaf records.";
  py::object f = tk::function(
      "search_nodes", {tk::arg("tree"), tk::arg("node_id", 0), tk::arg("rule", py::none()), tk::arg("lr", 1.0)},
      search_nodes,
      "Constant leaf records of every leaf below `node_id`, left subtree first.\n\n"
      "Parameters\n----------\n"
      "tree : dict\n    \"value\" (the tree's node-value array, or one number per node), \"feature\",\n"
      "    \"threshold\", \"children_left\", \"children_right\" (a negative child marks a leaf), and\n"
      "    optionally \"missing_go_to_left\".\n"
      "node_id : int, default 0\n    The node to start from.\n"
      "rule : dict, default None\n    Bounds already collected above `node_id`, in the form of a record's\n"
      "    \"splits\"; it is read, never changed.\n"
      "lr : float, default 1.0\n    Factor of every leaf value.\n\n"
      "Returns\n-------\nlist of dict\n"
      "    {\"splits\": {\"f<column>\": {\"upper\", \"lower\"}}, \"values\": leaf value * lr} per leaf.\n"
      "    The left branch bounds its feature from above, so a value equal to the threshold lies\n"
      "    in the left interval. A bound carries \"missing\" only where a missing value does not\n"
      "    take the right branch at every split. A leaf reached without any split (a tree that\n"
      "    is a single leaf) yields no record: its value belongs to the extractor's intercept.");
  tk::place(f, "tarsic.testsuite.interpret.fanova.tree_constant.utils", "search_nodes");
  m.attr("search_nodes") = f;
}
