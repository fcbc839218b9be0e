// One tree of LightGBM's model dump (nested node dictionaries) as node
// arrays, read iteratively so a deep tree needs no recursion.
#pragma once

#include "records.hpp"

#include <string>
#include <vector>

namespace tarsic::fanova {

struct LgbmTree {
  std::vector<std::int64_t> left, right, feature;
  std::vector<double> threshold;
  std::vector<std::uint8_t> missing_left;
  std::vector<py::object> leaves;      // the leaf dictionaries, by node number (None on splits)
  std::vector<std::string> missing_type;  // per node ("None", "Zero", "NaN"; "" on leaves)
  fc::NodeArrays arrays() const {
    return fc::NodeArrays{static_cast<std::int64_t>(left.size()), left.data(), right.data(), feature.data(),
                          threshold.data(), missing_left.data()};
  }
};

// `feature_name(f)` names a feature in the message about a categorical split.
template <class Name>
LgbmTree lgbm_tree(py::handle root, Name feature_name) {
  LgbmTree t;
  std::vector<std::pair<py::object, std::int64_t>> stack;  // node, slot in the parent's child array (-1 root)
  stack.emplace_back(py::reinterpret_borrow<py::object>(root), -1);
  std::vector<std::pair<std::int64_t, int>> fixups;  // (parent node, 0 left / 1 right) per stack entry
  fixups.emplace_back(-1, 0);
  while (!stack.empty()) {
    py::object node = stack.back().first;
    stack.pop_back();
    auto fix = fixups.back();
    fixups.pop_back();
    auto id = static_cast<std::int64_t>(t.left.size());
    if (fix.first >= 0) (fix.second == 0 ? t.left : t.right)[static_cast<std::size_t>(fix.first)] = id;
    py::dict d = py::reinterpret_borrow<py::dict>(node);
    bool split = d.contains("split_index") || d.contains("left_child");
    t.left.push_back(-1);
    t.right.push_back(-1);
    t.feature.push_back(-2);
    t.threshold.push_back(0.0);
    t.missing_left.push_back(0);
    t.missing_type.emplace_back();
    t.leaves.push_back(py::none());
    if (!split) {
      t.leaves.back() = node;
      continue;
    }
    auto f = py::int_(d["split_feature"]).cast<std::int64_t>();
    std::string decision = py::str(d["decision_type"]);
    if (decision != "<=")
      throw py::value_error("feature '" + feature_name(f) +
                            "' has a categorical split, which the effects cannot represent");
    double thr = tk::to_float(d["threshold"]);
    std::string mt = d.contains("missing_type") ? py::str(d["missing_type"]).cast<std::string>() : "None";
    bool default_left = d.contains("default_left") && py::bool_(d["default_left"]).cast<bool>();
    auto k = static_cast<std::size_t>(id);
    t.feature[k] = f;
    t.threshold[k] = thr;
    t.missing_type[k] = mt;
    // without a missing type LightGBM reads NaN as 0, which then compares as usual
    t.missing_left[k] = mt == "None" ? (0.0 <= thr) : default_left;
    stack.emplace_back(py::reinterpret_borrow<py::object>(d["right_child"]), -1);
    fixups.emplace_back(id, 1);
    stack.emplace_back(py::reinterpret_borrow<py::object>(d["left_child"]), -1);
    fixups.emplace_back(id, 0);
  }
  return t;
}

}  // namespace tarsic::fanova
