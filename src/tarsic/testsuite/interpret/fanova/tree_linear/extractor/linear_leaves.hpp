// What the linear-leaf rearrangements share: leaf records read once into
// plain values, grouped by the features they split on, and the breakpoint
// grids of a group's bounds.
#pragma once

#include "../../records.hpp"

#include <algorithm>
#include <map>
#include <utility>

namespace tarsic::fanova {

struct LinearLeaf {
  std::vector<std::string> keys;  // feature keys, in text order
  std::vector<std::int64_t> features;
  std::vector<double> lower, upper;  // per key
  std::vector<double> coef;          // dense, one slope per column
  double intercept = 0.0;
};

// The records of `leaf_nodes_`. A leaf without splits (a tree of one leaf)
// is read as a leaf on column 0 over the whole line; a leaf on more than
// `max_features` features is refused.
inline std::vector<LinearLeaf> read_linear_leaves(py::handle records, std::int64_t p, std::size_t max_features = 2) {
  std::vector<LinearLeaf> out;
  for (auto rec : records) {
    LinearLeaf leaf;
    py::dict splits = py::reinterpret_borrow<py::dict>(rec["splits"]);
    if (py::len(splits) > max_features)
      throw py::value_error("leaves splitting on more than two features are not supported");
    std::vector<std::pair<std::string, py::object>> items;
    for (auto kv : splits) items.emplace_back(py::str(kv.first).cast<std::string>(), py::reinterpret_borrow<py::object>(kv.second));
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [key, b] : items) {
      leaf.keys.push_back(key);
      leaf.features.push_back(key_feature(key));
      leaf.lower.push_back(tk::to_float(b["lower"]));
      leaf.upper.push_back(tk::to_float(b["upper"]));
    }
    if (leaf.keys.empty()) {
      leaf.keys.push_back(feature_key(0));
      leaf.features.push_back(0);
      leaf.lower.push_back(-inf());
      leaf.upper.push_back(inf());
    }
    auto c = vec<double>(rec["coef"], "float64");
    leaf.coef.assign(c.data, c.data + c.size);
    for (std::int64_t f : leaf.features)
      if (f >= static_cast<std::int64_t>(leaf.coef.size()) || f >= p)
        throw py::index_error("feature " + std::to_string(f) + " is outside the leaf's " +
                              std::to_string(leaf.coef.size()) + " coefficients");
    leaf.intercept = tk::to_float(np().attr("ravel")(np().attr("asarray")(rec["intercept"], "float64"))[py::int_(0)]);
    out.push_back(std::move(leaf));
  }
  return out;
}

// Groups in ascending order of their key pairs, a one-feature leaf's second key
// being "none"; each holds its members' positions, ascending.
using KeyPair = std::pair<std::string, std::string>;
inline std::map<KeyPair, std::vector<std::size_t>> group_leaves(const std::vector<LinearLeaf>& leaves) {
  std::map<KeyPair, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    const LinearLeaf& l = leaves[i];
    groups[{l.keys[0], l.keys.size() > 1 ? l.keys[1] : std::string("none")}].push_back(i);
  }
  return groups;
}

// The sorted distinct bounds of the members on their key `k`, with both infinities.
inline std::vector<double> breakpoints(const std::vector<LinearLeaf>& leaves, const std::vector<std::size_t>& members,
                                       std::size_t k) {
  std::vector<double> b{-inf(), inf()};
  for (std::size_t m : members) {
    b.push_back(leaves[m].lower[k]);
    b.push_back(leaves[m].upper[k]);
  }
  std::sort(b.begin(), b.end());
  b.erase(std::unique(b.begin(), b.end()), b.end());
  return b;
}

// The position of a bound among the breakpoints (it is one of them).
inline std::size_t position(const std::vector<double>& b, double v) {
  auto it = std::lower_bound(b.begin(), b.end(), v);
  if (it == b.end() || *it != v) throw py::index_error("a leaf bound is not among the breakpoints");
  return static_cast<std::size_t>(it - b.begin());
}

// The records of every GLM-style tree dictionary, tree i walked from its root
// with rate i, in tree order.
inline py::list walk_linear_trees(const std::vector<py::dict>& trees, py::handle rates) {
  py::object search = tk::lookup("tarsic.testsuite.interpret.fanova.tree_linear.utils.search_nodes_glmtree");
  py::list leaves;
  for (std::size_t i = 0; i < trees.size(); ++i) {
    py::dict kw;
    kw["tree"] = trees[i];
    kw["node_id"] = 0;
    kw["rule"] = py::dict();
    kw["lr"] = rates[py::int_(i)];
    for (auto rec : search(**kw)) leaves.append(rec);
  }
  return leaves;
}

inline py::array_t<double> grid(const std::vector<double>& v, std::size_t rows, std::size_t cols) {
  py::array_t<double> a({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
  std::copy(v.begin(), v.end(), a.mutable_data());
  return a;
}

// An interaction entry of the shared layout: cells row-major, rows following `a`.
inline py::dict pair_entry(std::int64_t a, std::int64_t b, const std::vector<double>& splits1,
                           const std::vector<double>& splits2, const std::vector<double>& coef1,
                           const std::vector<double>& coef2, const std::vector<double>& intercept) {
  const std::size_t n1 = splits1.size() - 1, n2 = splits2.size() - 1;
  py::dict e;
  py::list fidx;
  fidx.append(a);
  fidx.append(b);
  e["fidx"] = fidx;
  e["splits1"] = tk::to_numpy(splits1);
  e["splits2"] = tk::to_numpy(splits2);
  e["coef1"] = grid(coef1, n1, n2);
  e["coef2"] = grid(coef2, n1, n2);
  e["intercept"] = grid(intercept, n1, n2);
  return e;
}

// Both maps into the extractor's `effects_`, its other keys left as they are.
inline void store_effects(py::handle self, py::dict mains, py::dict pairs) {
  py::tuple keys = tk::lookup("tarsic.testsuite.interpret.fanova.constants.EFFECT_NAME");
  py::object effects = self.attr("effects_");
  effects[keys[1]] = mains;
  effects[keys[2]] = pairs;
}

}  // namespace tarsic::fanova
