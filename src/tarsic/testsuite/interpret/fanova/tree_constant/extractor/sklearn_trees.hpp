// What the scikit-learn ensemble extractors share: a fitted tree's arrays as
// the walk reads them, and the walk of one tree into records and a constant.
#pragma once

#include "../../records.hpp"

namespace tarsic::fanova {

// The walk's tree dictionary of a fitted scikit-learn tree estimator, with
// `value` as given (the tree's own array or one number per node). The
// missing-value branch is passed on where scikit-learn keeps one, so a NaN
// takes the branch the model's prediction takes.
inline py::dict sklearn_tree(py::handle tree, py::object value) {
  py::dict d;
  d["value"] = value;
  for (const char* k : {"feature", "threshold", "children_left", "children_right"}) d[k] = tree.attr(k);
  py::object mgl = py::getattr(tree, "missing_go_to_left", py::none());
  if (!mgl.is_none()) d["missing_go_to_left"] = mgl;
  return d;
}

// Appends the records of one tree to `out`. A tree that is a single leaf has
// no record: its value times `lr` is returned, for the intercept.
inline double walk_tree(py::dict tree, double lr, py::list& out) {
  py::object search = tk::lookup("tarsic.testsuite.interpret.fanova.tree_constant.utils.search_nodes");
  py::dict kw;
  kw["tree"] = tree;
  kw["node_id"] = 0;
  kw["rule"] = py::dict();
  kw["lr"] = lr;
  for (auto rec : search(**kw)) out.append(rec);
  auto left = vec<std::int64_t>(tree["children_left"], "int64");
  if (left.size > 0 && left.data[0] >= 0) return 0.0;
  py::object v = np().attr("ravel")(np().attr("asarray")(tree["value"], "float64"));
  return tk::to_float(v[py::int_(0)]) * lr;
}

}  // namespace tarsic::fanova
