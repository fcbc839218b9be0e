// What the functional-ANOVA tree modules share at the Python boundary: the
// leaf records as dictionaries, feature keys, matrices as the core reads them.
#pragma once

#include <tarsic_tk/toolkit.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/fanova_trees.hpp"

namespace tarsic::fanova {

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace fc = tarsic::core::fanova;

inline py::module_ np() { return tk::import("numpy"); }

inline double inf() { return std::numeric_limits<double>::infinity(); }

// "f" + column: the key of a feature in a record's "splits".
inline std::string feature_key(std::int64_t f) { return "f" + std::to_string(f); }

// The column a feature key names: everything after its first character.
inline std::int64_t key_feature(const std::string& key) {
  if (key.size() < 2) throw py::value_error("invalid feature key '" + key + "'");
  std::size_t used = 0;
  long long v = 0;
  try {
    v = std::stoll(key.substr(1), &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != key.size() - 1 || v < 0) throw py::value_error("invalid feature key '" + key + "'");
  return v;
}

// A 2-D float64 matrix of rows (a table's values, any layout), C order.
inline tk::View<double> matrix(py::handle X, const char* name = "X") {
  py::object a = np().attr("asarray")(X, "float64");
  if (py::int_(a.attr("ndim")).cast<int>() == 1) a = a.attr("reshape")(1, -1);
  if (py::int_(a.attr("ndim")).cast<int>() != 2)
    throw py::value_error(std::string(name) + " must be a 2-D matrix of rows by features");
  return tk::view<double>(a);
}

// The bounds of a leaf record's "splits" dictionary.
inline std::vector<fc::Bound> bounds_from(py::handle splits) {
  std::vector<fc::Bound> out;
  for (auto kv : py::reinterpret_borrow<py::dict>(splits)) {
    fc::Bound b;
    b.feature = key_feature(py::str(kv.first).cast<std::string>());
    py::handle rec = kv.second;
    b.lower = tk::to_float(rec["lower"]);
    b.upper = tk::to_float(rec["upper"]);
    py::object missing = py::reinterpret_borrow<py::dict>(rec).attr("get")("missing", py::none());
    b.missing = missing.is_none() ? fc::default_missing(b) : py::bool_(missing).cast<bool>();
    out.push_back(b);
  }
  return out;
}

// A bound as a record writes it: "upper" then "lower"; "missing" only where a
// missing value does not follow the default (it reaches boxes open above).
inline py::dict bound_dict(const fc::Bound& b) {
  py::dict d;
  d["upper"] = b.upper;
  d["lower"] = b.lower;
  if (b.missing != fc::default_missing(b)) d["missing"] = b.missing;
  return d;
}

inline py::dict splits_dict(const std::vector<fc::Bound>& bounds) {
  py::dict s;
  for (const fc::Bound& b : bounds) s[py::str(feature_key(b.feature))] = bound_dict(b);
  return s;
}

// The starting bounds a walk receives in `rule` (read, never written).
inline std::vector<fc::Bound> rule_bounds(py::handle rule) {
  if (rule.is_none()) return {};
  return bounds_from(rule);
}

// A 1-D array of int64 / float64 / uint8 from any sequence.
template <class T>
inline tk::View<T> vec(py::handle obj, const char* dtype) {
  return tk::view<T>(np().attr("ravel")(np().attr("asarray")(obj, dtype)));
}

// The per-node split arrays of a tree dictionary ("children_left",
// "children_right", "feature", "threshold"), checked to be of one length.
struct SplitArrays {
  tk::View<std::int64_t> left, right, feature;
  tk::View<double> threshold;
  std::int64_t n = 0;
  fc::NodeArrays arrays() const {
    return fc::NodeArrays{n, left.data, right.data, feature.data, threshold.data, nullptr};
  }
};

inline SplitArrays split_arrays(py::handle tree) {
  SplitArrays s;
  s.left = vec<std::int64_t>(tree["children_left"], "int64");
  s.right = vec<std::int64_t>(tree["children_right"], "int64");
  s.feature = vec<std::int64_t>(tree["feature"], "int64");
  s.threshold = vec<double>(tree["threshold"], "float64");
  s.n = s.left.size;
  if (s.right.size != s.n || s.feature.size != s.n || s.threshold.size != s.n)
    throw py::value_error("the tree's node arrays differ in length");
  return s;
}

}  // namespace tarsic::fanova
