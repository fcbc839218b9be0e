// The node dictionaries of the GLM trees, shared by the GLM-tree models and
// the neural trees that start from them: ids from 1 in list order, the
// root first; a leaf holds a linear model with coef_ and intercept_.
#pragma once

#include <tarsic_tk/toolkit.hpp>

#include "core/glm_tree.hpp"

#include <vector>

namespace tarsic::models {

namespace py = pybind11;

inline py::object leaf_model(const core::GlmNode& leaf) {
  py::object lm = tk::lookup("sklearn.linear_model.LinearRegression")();
  py::setattr(lm, "coef_", tk::to_numpy(leaf.coef));
  py::setattr(lm, "intercept_", py::float_(leaf.intercept));
  py::setattr(lm, "n_features_in_", py::int_(leaf.coef.size()));
  py::setattr(lm, "rank_", py::int_(leaf.coef.size()));
  return lm;
}

inline py::dict tree_dict(const std::vector<core::GlmNode>& nodes) {
  py::dict tree;
  for (std::size_t q = 0; q < nodes.size(); ++q) {
    const core::GlmNode& nd = nodes[q];
    py::dict e;
    e["is_leaf"] = nd.is_leaf;
    if (nd.is_leaf) {
      e["estimator"] = leaf_model(nd);
    } else {
      e["feature"] = nd.feature;
      e["threshold"] = nd.threshold;
      e["left_child_id"] = nd.left + 1;
      e["right_child_id"] = nd.right + 1;
    }
    tree[py::int_(q + 1)] = e;
  }
  return tree;
}

inline std::vector<core::GlmNode> nodes_of(py::handle tree) {
  std::vector<core::GlmNode> nodes;
  for (auto e : py::reinterpret_borrow<py::dict>(tree).attr("values")()) {
    core::GlmNode nd;
    nd.is_leaf = py::bool_(e["is_leaf"]);
    if (nd.is_leaf) {
      py::object est = e["estimator"];
      auto c = tk::view<double>(tk::import("numpy").attr("ravel")(est.attr("coef_")));
      nd.coef.assign(c.data, c.data + c.size);
      nd.intercept = tk::to_float(tk::import("numpy").attr("sum")(est.attr("intercept_")));
    } else {
      nd.feature = e["feature"].cast<int>();
      nd.threshold = tk::to_float(e["threshold"]);
      nd.left = e["left_child_id"].cast<int>() - 1;
      nd.right = e["right_child_id"].cast<int>() - 1;
    }
    nodes.push_back(std::move(nd));
  }
  return nodes;
}

}  // namespace tarsic::models
