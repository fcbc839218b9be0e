// The extractor of CatBoost models: every tree is oblivious, so a leaf's
// index spells, bit by bit, on which side of each of the tree's splits it lies.
#include "../../records.hpp"

#include <cmath>
#include <utility>

namespace fa = tarsic::fanova;
namespace py = pybind11;
namespace tk = tarsic::tk;

namespace {

// (feature, border) of every split of tree `i`, each border snapped to the
// model's stored one nearest to the printed number (the lowest on a tie).
std::vector<std::pair<std::int64_t, double>> tree_splits(py::handle model, std::size_t i, py::handle borders) {
  // Keeps the splits in the order the model lists them, because flatting uses a split's position
  // as its bit number in the leaf index.
  std::vector<std::pair<std::int64_t, double>> out;
  py::object texts = model.attr("_get_tree_splits")(i, py::none());
  py::object to_int = tk::lookup("builtins.int"), to_float = tk::lookup("builtins.float");
  for (auto text : texts) {
    // "3, bin=0.5" splits into feature 3 and border 0.5. Text of another form makes the int or
    // float conversion, or the access to part 1, raise.
    py::object parts = text.attr("split")(", bin=");
    auto f = py::int_(to_int(parts.attr("__getitem__")(0))).cast<std::int64_t>();
    double printed = py::float_(to_float(parts.attr("__getitem__")(1))).cast<double>();
    auto stored = fa::vec<double>(borders.attr("__getitem__")(f), "float64");
    if (stored.size == 0) throw py::value_error("feature " + std::to_string(f) + " has no borders");
    // Printed numbers can be rounded, while bounds have to equal the borders the model compares
    // with. The strict < keeps the earlier border on a tie: with stored borders 1.0 and 2.0 and a
    // printed 1.5, both lie 0.5 away and 1.0 is taken.
    py::ssize_t best = 0;
    for (py::ssize_t k = 1; k < stored.size; ++k)
      if (std::fabs(stored.data[k] - printed) < std::fabs(stored.data[best] - printed)) best = k;
    out.emplace_back(f, stored.data[best]);
  }
  return out;
}

// Checks that the model has symmetric trees and one output, then rebuilds the box of each leaf
// from its index and emits it as a record for the base class's fit.
py::object flatting(tk::Call& call) {
  py::object model = call.self().attr("model");
  // When the model object has no such method, the result is None and the check is skipped.
  auto oblivious = py::getattr(model.attr("_object"), "_is_oblivious", py::none());
  if (!oblivious.is_none() && !py::bool_(oblivious()).cast<bool>())
    throw py::value_error("the CatBoost model's trees are not symmetric (grow_policy other than 'SymmetricTree'): "
                          "their leaves cannot be decoded bit by bit");
  auto values = fa::vec<double>(model.attr("get_leaf_values")(), "float64");
  auto counts = fa::vec<std::int64_t>(model.attr("_object").attr("_get_tree_leaf_counts")(), "int64");
  auto n_trees = py::int_(model.attr("tree_count_")).cast<std::size_t>();
  // Each leaf must own exactly one value for the offsets below to hold. A model with 8 leaves and
  // 3 outputs per leaf would have 24 values and is refused here.
  std::int64_t total = 0;
  for (std::size_t i = 0; i < n_trees; ++i) total += counts.data[i];
  if (total != values.size)
    throw py::value_error("The CatBoost model has " + std::to_string(values.size) + " leaf values for " +
                          std::to_string(total) +
                          " leaves: effects are extracted for one output (a regressor or a binary classifier).");
  // the model's raw value is scale * (sum of leaves) + bias
  py::tuple sb = model.attr("get_scale_and_bias")();
  // The scale multiplies each leaf value, while the bias is added once, to the intercept at the
  // end.
  double scale = tk::to_float(sb[0]);
  py::object bias_obj = fa::np().attr("ravel")(fa::np().attr("asarray")(sb[1], "float64"));
  if (py::len(bias_obj) != 1) throw py::value_error("The CatBoost model has more than one output bias.");
  double bias = tk::to_float(bias_obj[py::int_(0)]);
  py::object borders = model.attr("get_borders")();

  py::list leaves;
  double constant = 0.0;
  bool any_constant = false;
  // Start of the current tree's values in the flat array. With leaf counts 4 and 8, tree 0 starts
  // at 0 and tree 1 at 4.
  std::int64_t loc = 0;
  for (std::size_t i = 0; i < n_trees; ++i) {
    const std::int64_t n = counts.data[i];
    const double* tree_values = values.data + loc;
    std::vector<std::pair<std::int64_t, double>> splits = tree_splits(model, i, borders);
    loc += n;
    // The number of bits in a leaf index: 8 leaves give 3. More splits than that could not all be
    // told apart by the index, so such a tree is refused.
    const std::size_t depth = static_cast<std::size_t>(std::log2(static_cast<double>(n)));
    if (splits.size() > depth)
      throw py::index_error("tree " + std::to_string(i) + " has " + std::to_string(splits.size()) + " splits but " +
                            std::to_string(n) + " leaves");
    // the tree's features in the order the split list first names them
    std::vector<std::int64_t> order;
    for (auto& s : splits)
      if (std::find(order.begin(), order.end(), s.first) == order.end()) order.push_back(s.first);
    for (std::int64_t j = 0; j < n; ++j) {
      // Each feature starts unbounded, and each split on it can only tighten one side, so several
      // splits on one feature merge into a single interval.
      std::vector<double> upper(order.size(), fa::inf()), lower(order.size(), -fa::inf());
      bool invalid = false;
      for (std::size_t k = 0; k < splits.size(); ++k) {
        std::size_t e = static_cast<std::size_t>(std::find(order.begin(), order.end(), splits[k].first) - order.begin());
        // Take splits (feature 0, 1.0) and (feature 2, 5.0) and leaf 2, binary 10. Bit 0 is clear,
        // so feature 0 gets upper 1.0; bit 1 is set, so feature 2 gets lower 5.0.
        if (((j >> k) & 1) == 0) upper[e] = std::min(upper[e], splits[k].second);
        else lower[e] = std::max(lower[e], splits[k].second);
        // Repeated features make some leaves unreachable. With splits at 3.0 and then 1.0 on one
        // feature, leaf 1 needs x > 3.0 and x <= 1.0, so its bounds cross.
        if (upper[e] < lower[e]) invalid = true;
      }
      if (invalid) continue;
      double v = scale != 1.0 ? tree_values[j] * scale : tree_values[j];
      // Without splits there is no feature to key a record on, so the value goes to the intercept.
      if (order.empty()) {
        constant += v;
        any_constant = true;
        continue;
      }
      // No "missing" entry is written, so bounds_from applies its default to these bounds.
      py::dict rule;
      for (std::size_t e = 0; e < order.size(); ++e) {
        py::dict b;
        b["upper"] = upper[e];
        b["lower"] = lower[e];
        rule[py::str(fa::feature_key(order[e]))] = b;
      }
      py::dict rec;
      rec["splits"] = rule;
      rec["values"] = v;
      leaves.append(rec);
    }
  }
  // The intercept is the integer 0 when no split-free tree and no bias contributed; otherwise it
  // is a float, even if the sum is zero.
  if (!any_constant && bias == 0.0) return py::make_tuple(leaves, 0);
  return py::make_tuple(leaves, constant + bias);
}

}  // namespace

PYBIND11_MODULE(catboost, m) {
  m.doc() = "The functional-ANOVA extractor of CatBoost models.";
  py::object base = tk::lookup("tarsic.testsuite.interpret.fanova.tree_constant.base.InterpretConstantTreeBase");
  tk::Class c(m, "InterpretCATBoost", py::make_tuple(base));
  c.doc(
      "Extractor of fitted CatBoost models of symmetric (oblivious) trees.\n\n"
      "Split k of a tree decides bit k of a leaf's index, a set bit lying above the border; each\n"
      "printed border is snapped to the model's stored border. Leaves whose bounds cross are\n"
      "dropped; split-free trees go into the intercept, together with the model's bias, and leaf\n"
      "values are multiplied by the model's scale, so the record sums to\n"
      "`predict(prediction_type=\"RawFormulaVal\")`. Only numeric splits (\"<feature>, bin=<border>\")\n"
      "are read; models with several values per leaf (multi-class, multi-target) are refused.");
  // Matches the bit rule in flatting: a value equal to the border belongs to the lower side, where
  // the bit is clear.
  c.attr("RIGHT_INCLUDE", py::bool_(true));
  c.attr("FLOAT32", py::bool_(false));
  c.def("_leaf_flatting", {}, flatting, "(constant leaf records, intercept) of the model's trees.");
  c.finish();
}
