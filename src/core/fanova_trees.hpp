// Tree walks of the functional-ANOVA layer: every leaf of a tree given as
// per-node arrays becomes a box (tightest bounds per feature on its path)
// with its value, and xgboost's JSON dump is read into such arrays.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarsic::core::fanova {

// The interval of one feature that a leaf covers, and whether a missing
// value of that feature reaches the leaf.
struct Bound {
  std::int64_t feature = 0;
  double lower = 0;
  double upper = 0;
  bool missing = false;
};

// A leaf box: bounds sorted by first appearance on the path, one per feature.
struct Box {
  std::vector<Bound> bounds;
  std::int64_t node = 0;  // the leaf's node number
};

// A tree as parallel per-node arrays; a negative left child marks a leaf.
// The branch to `left` bounds the feature from above by the threshold, the
// branch to `right` from below. `missing_left` (may be empty) tells where a
// missing value goes; without it a missing value takes the right branch at
// every split, as an ordered comparison with NaN does.
struct NodeArrays {
  std::int64_t n_nodes = 0;
  const std::int64_t* left = nullptr;
  const std::int64_t* right = nullptr;
  const std::int64_t* feature = nullptr;
  const double* threshold = nullptr;
  const std::uint8_t* missing_left = nullptr;
};

// Every leaf under `root`, left subtree before right, starting from the
// bounds `start` (which may already bound some features). Iterative: a tree
// of any depth walks without recursion. Throws ValueError on a child number
// outside the arrays or a cycle.
std::vector<Box> walk_leaves(const NodeArrays& tree, std::int64_t root, const std::vector<Bound>& start);

// The default reach of a missing value: an ordered comparison sends it right
// at every split, so it lies in a box exactly when the box is open above.
inline bool default_missing(const Bound& b) { return b.upper == std::numeric_limits<double>::infinity(); }

// One tree of xgboost's JSON dump as node arrays (node number = nodeid),
// with the leaf values in `value` (0 on split nodes).
struct ParsedTree {
  std::vector<std::int64_t> left, right, feature;
  std::vector<double> threshold, value;
  std::vector<std::uint8_t> missing_left, is_leaf;
  NodeArrays arrays() const;
};

// Parses one tree of `get_dump(dump_format="json")`. Split names are "f<i>"
// or, when `names` is not empty, the booster's feature names. Throws
// ValueError naming the feature on a categorical split, and on malformed text.
ParsedTree parse_xgb_tree(const std::string& json, const std::unordered_map<std::string, std::int64_t>& names);

}  // namespace tarsic::core::fanova
