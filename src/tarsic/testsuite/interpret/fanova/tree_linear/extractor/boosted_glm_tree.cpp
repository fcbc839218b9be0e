// The extractor of GLM trees (one tree or a boosted ensemble): each tree's
// node dictionary becomes linear leaf records, and the one-feature leaves
// are spread over the pairs of their feature with every other column.
#include "linear_leaves.hpp"

#include <cmath>
#include <cstdint>
#include <unordered_map>

#include "core/fanova_linear_leaves.hpp"

namespace fa = tarsic::fanova;
namespace py = pybind11;
namespace tk = tarsic::tk;
namespace fc = tarsic::core::fanova;

namespace {

// The walk's dictionary of one GLM tree: per node, in the node dictionary's order.
py::dict linear_tree(py::handle tree, std::int64_t p) {
  py::list coef, icpt, threshold, feature, left, right;
  // Split nodes hold no model, but vstack below needs one row per node at a single width. They get
  // placeholder rows: p zeros for the slopes and one zero for the intercept.
  py::object zeros = fa::np().attr("zeros")(p);
  py::object zero1 = fa::np().attr("zeros")(1);
  for (auto node : tree.attr("values")()) {
    if (py::bool_(node["is_leaf"]).cast<bool>()) {
      py::object est = node["estimator"];
      // The ravel makes coef_ a flat vector whether the estimator stores it as one row or as a
      // plain array.
      coef.append(fa::np().attr("ravel")(fa::np().attr("asarray")(est.attr("coef_"), "float64")));
      icpt.append(fa::np().attr("ravel")(fa::np().attr("asarray")(est.attr("intercept_"), "float64")));
      // A leaf puts -2 in all four structure lists, so every list keeps one item per node and the
      // positions stay aligned.
      threshold.append(-2);
      feature.append(-2);
      left.append(-2);
      right.append(-2);
    } else {
      coef.append(zeros);
      icpt.append(zero1);
      threshold.append(node["threshold"]);
      feature.append(node["feature"]);
      // Child ids count from 1 while the lists count from 0, so child id 2 points at position 1.
      // This holds only while the node dictionary lists its nodes in id order.
      left.append(py::int_(node["left_child_id"]) - py::int_(1));
      right.append(py::int_(node["right_child_id"]) - py::int_(1));
    }
  }
  py::dict d;
  d["coef"] = fa::np().attr("vstack")(coef);
  d["intercept"] = fa::np().attr("vstack")(icpt);
  d["threshold"] = threshold;
  d["feature"] = feature;
  d["children_left"] = left;
  d["children_right"] = right;
  return d;
}

// Trees and rates are gathered side by side, so position i of one belongs to position i of the
// other when the walk combines them.
py::object flatting(tk::Call& call) {
  py::object self = call.self();
  py::object model = self.attr("model");
  auto p = py::int_(self.attr("n_features_in_")).cast<std::int64_t>();
  std::vector<py::object> trees;
  py::list rates;
  if (py::bool_(self.attr("is_boost")).cast<bool>()) {
    py::object ests = model.attr("estimators_");
    py::object lrs = model.attr("learning_rates_");
    std::size_t i = 0;
    for (auto e : ests) {
      trees.push_back(py::reinterpret_borrow<py::object>(e));
      // Rates are looked up by the tree's position, so learning_rates_ needs at least as many
      // items as estimators_.
      rates.append(py::float_(tk::to_float(lrs[py::int_(i++)])));
    }
  } else {
    trees.push_back(model);
    rates.append(1.0);
  }
  std::vector<py::dict> dicts;
  for (const py::object& t : trees) dicts.push_back(linear_tree(t.attr("tree_"), p));
  py::list leaves = fa::walk_linear_trees(dicts, rates);
  return py::make_tuple(leaves, 0);
}

// A one-feature group summed on its feature's intervals: n rows of p slopes.
struct Raw {
  std::int64_t feature;
  // Splits are the interval ends in ascending order. Slopes are stored row by row, so interval k's
  // slope on column c is coef[k * p + c].
  std::vector<double> splits, coef, intercept;
  // Three intervals need four breakpoints. The subtraction is unsigned, so splits must never be
  // empty when this is called.
  std::size_t n() const { return splits.size() - 1; }
};

// One pair's contributions: from its first column (n_a rows) and its second (n_b columns).
struct Pair {
  // Column a is always the smaller index, which gives a pair one key whichever of its features was
  // split on.
  std::int64_t a, b;
  // Both pointers look into the raws vector of rearrangement, which must not grow or move while
  // pairs are in use. Null means that no leaf splits on that column alone.
  const Raw* from_a = nullptr;
  const Raw* from_b = nullptr;
};

py::object rearrangement(tk::Call& call) {
  py::object self = call.self();
  py::object records = self.attr("leaf_nodes_");
  // a refit starts with no deep leaves, whatever an earlier fit found
  py::setattr(self, "deep_leaves_", py::int_(0));
  py::setattr(self, "largest_gap_", py::float_(0.0));
  // With no records the method ends here and leaves effects_ untouched.
  if (py::len(records) == 0) return py::none();
  auto p = py::int_(self.attr("n_features_in_")).cast<std::int64_t>();
  std::vector<fa::LinearLeaf> leaves = fa::read_linear_leaves(records, p, SIZE_MAX);
  py::list names = py::list(self.attr("feature_names"));
  auto name_of = [&](std::int64_t j) { return py::str(names[static_cast<std::size_t>(j)]).cast<std::string>(); };

  // raw entries by feature name, in group order (a later group of the same name replaces)
  std::vector<Raw> raws;
  std::unordered_map<std::string, std::size_t> raw_at;
  for (auto& [pair, members] : fa::group_leaves(leaves)) {
    if (pair.second != "none") continue;  // leaves on more features are read below
    Raw r;
    // All members of a one-feature group share the feature, so the first one speaks for the group.
    r.feature = leaves[members[0]].features[0];
    r.splits = fa::breakpoints(leaves, members, 0);
    const std::size_t n = r.n(), q = static_cast<std::size_t>(p);
    r.coef.assign(n * q, 0.0);
    r.intercept.assign(n, 0.0);
    for (std::size_t m : members) {
      const fa::LinearLeaf& l = leaves[m];
      // The loops below read q slopes from each leaf without a bounds check, so a different length
      // is refused here.
      if (l.coef.size() != q)
        throw py::value_error("a leaf has " + std::to_string(l.coef.size()) + " coefficients for " +
                              std::to_string(p) + " features");
      // A leaf covers every interval between its two bounds. With splits -inf, 2, 5, inf, a leaf
      // from 2 to inf starts at position 1 and stops before 3, so it is added to intervals 1 and
      // 2.
      for (std::size_t k = fa::position(r.splits, l.lower[0]), u = fa::position(r.splits, l.upper[0]); k < u; ++k) {
        for (std::size_t c = 0; c < q; ++c) r.coef[k * q + c] += l.coef[c];
        r.intercept[k] += l.intercept;
      }
    }
    std::string nm = name_of(r.feature);
    auto it = raw_at.find(nm);
    if (it == raw_at.end()) {
      raw_at[nm] = raws.size();
      raws.push_back(std::move(r));
    } else {
      raws[it->second] = std::move(r);
    }
  }

  // Pairs are built only after raws is complete, because they keep the addresses of its elements.
  std::vector<Pair> pairs;
  std::map<std::pair<std::int64_t, std::int64_t>, std::size_t> pair_at;
  for (const Raw& r : raws)
    for (std::int64_t i = 0; i < p; ++i) {
      // A feature makes no pair with itself. With p = 1 there are therefore no pairs at all, and
      // the divisions by p - 1 below are never reached.
      if (i == r.feature) continue;
      // Ordering the indices lets two groups meet: feature 3 with column 1 and feature 1 with
      // column 3 both land on the key (1, 3).
      std::int64_t a = std::min(i, r.feature), b = std::max(i, r.feature);
      auto it = pair_at.find({a, b});
      if (it == pair_at.end()) {
        it = pair_at.emplace(std::make_pair(a, b), pairs.size()).first;
        pairs.push_back(Pair{a, b});
      }
      // The reference is taken after the push_back, since growth of the vector would invalidate an
      // earlier one.
      Pair& pr = pairs[it->second];
      (r.feature == a ? pr.from_a : pr.from_b) = &r;
    }

  const std::size_t q = static_cast<std::size_t>(p);
  // This stands in for the splits of a column without its own group and gives that axis a single
  // interval over the whole line.
  const std::vector<double> whole{-fa::inf(), fa::inf()};
  std::vector<fc::LinearPair> grids;
  for (const Pair& pr : pairs) {
    const std::vector<double>& s1 = pr.from_a ? pr.from_a->splits : whole;
    const std::vector<double>& s2 = pr.from_b ? pr.from_b->splits : whole;
    const std::size_t n1 = s1.size() - 1, n2 = s2.size() - 1;
    fc::LinearPair g;
    g.first = pr.a;
    g.second = pr.b;
    g.splits1 = s1;
    g.splits2 = s2;
    g.coef1.assign(n1 * n2, 0.0);
    g.coef2.assign(n1 * n2, 0.0);
    g.intercept.assign(n1 * n2, 0.0);
    const auto A = static_cast<std::size_t>(pr.a), B = static_cast<std::size_t>(pr.b);
    // Rows follow the intervals of the first column and columns those of the second, so cell (r,
    // c) sits at r * n2 + c and takes row r of from_a and row c of from_b.
    for (std::size_t r = 0; r < n1; ++r)
      for (std::size_t c = 0; c < n2; ++c) {
        double v1 = 0, v2 = 0, v0 = 0;
        if (pr.from_a) {
          // the part of the feature alone is shared among its p - 1 pairs
          v1 += pr.from_a->coef[r * q + A] / static_cast<double>(p - 1);
          // The slope on the partner column goes in undivided because only this pair contains both
          // columns. With p = 3, an own slope of 4 and an intercept of 6 become 2 and 3 in each of
          // two pairs, while a partner slope of 5 stays 5.
          v2 += pr.from_a->coef[r * q + B];
          v0 += pr.from_a->intercept[r] / static_cast<double>(p - 1);
        }
        if (pr.from_b) {
          v1 += pr.from_b->coef[c * q + A];
          v2 += pr.from_b->coef[c * q + B] / static_cast<double>(p - 1);
          v0 += pr.from_b->intercept[c] / static_cast<double>(p - 1);
        }
        g.coef1[r * n2 + c] = v1;
        g.coef2[r * n2 + c] = v2;
        g.intercept[r * n2 + c] = v0;
      }
    grids.push_back(std::move(g));
  }

  // leaves on two or more features: their terms become pair cells, exact up
  // to two features, beyond that the parts a pair can hold
  std::vector<fc::LinearBox> boxes, multi;
  // Boxes keeps every leaf for the comparison with the sample below; multi keeps only the leaves
  // not yet in the grids, so nothing is counted twice.
  for (const fa::LinearLeaf& l : leaves) {
    boxes.push_back(fc::LinearBox{l.features, l.lower, l.upper, l.coef, l.intercept});
    if (l.features.size() > 1) multi.push_back(boxes.back());
  }
  auto sample = tk::view<double>(self.attr("sample_"));
  const auto rows = static_cast<std::size_t>(sample.rows);
  std::size_t deep = 0;
  double gap = 0.0;
  {
    // From here to the end of the block only C++ data and the sample's buffer are touched. No
    // Python object may be used until the lock is taken back.
    py::gil_scoped_release nogil;
    fc::BoxTerms terms = fc::box_terms(multi, sample.data, rows, q);
    deep = terms.deep_leaves;
    // Grids were pushed in the order of pairs, so the indices in pair_at serve for both, and a
    // pair seen first here takes the next free grid index.
    for (const fc::PairCell& c : terms.cells) {
      auto it = pair_at.find({c.a, c.b});
      if (it != pair_at.end()) continue;
      pair_at.emplace(std::make_pair(c.a, c.b), grids.size());
      fc::LinearPair g;
      g.first = c.a;
      g.second = c.b;
      grids.push_back(std::move(g));
    }
    // This is a separate pass because every pair must have its grid before the cells are handed
    // out.
    for (fc::LinearPair& g : grids) fc::add_cells(g, terms.cells);
    // The comparison covers every leaf and every sample row, so it runs only when a leaf was cut
    // down; otherwise the gap stays 0.
    if (deep) {
      std::vector<double> raw(rows, 0.0), approx(rows, 0.0);
      fc::add_boxes(boxes, sample.data, rows, q, raw.data());
      fc::add_linear_effects({}, grids, sample.data, rows, q, approx.data());
      for (std::size_t i = 0; i < rows; ++i) gap = std::max(gap, std::fabs(raw[i] - approx[i]));
    }
  }
  py::setattr(self, "deep_leaves_", py::int_(deep));
  py::setattr(self, "largest_gap_", py::float_(gap));

  py::dict out;
  for (const fc::LinearPair& g : grids)
    out[py::str(name_of(g.first) + " & " + name_of(g.second))] =
        fa::pair_entry(g.first, g.second, g.splits1, g.splits2, g.coef1, g.coef2, g.intercept);
  fa::store_effects(self, py::dict(), out);
  return py::none();
}

}  // namespace

PYBIND11_MODULE(boosted_glm_tree, m) {
  m.doc() = "The functional-ANOVA extractor of GLM trees.";
  using tk::arg;
  py::object base = tk::lookup("tarsic.testsuite.interpret.fanova.tree_linear.base.InterpretLinearTreeBase");
  tk::Class c(m, "InterpretBGLMTree", py::make_tuple(base));
  tk::ClassRef ref = c.ref();
  c.doc(
      "Extractor of fitted GLM trees: a boosted ensemble (`is_boost` true: `estimators_` with\n"
      "`learning_rates_`) or one tree (`is_boost` false).\n\n"
      "Each leaf's linear model, times its tree's rate, is summed per feature over the leaves that\n"
      "split on that feature alone; that piecewise-linear model is then spread over the feature's\n"
      "pairs with every other column (its own slope and intercept shared equally among the p - 1\n"
      "pairs, its slope on another column given whole to that column's pair). A tree without\n"
      "splits counts as a leaf on column 0 over the whole line.\n\n"
      "A leaf on two or more features adds its terms as pair cells: its intercept and its slopes\n"
      "on the features it splits on make terms of those features alone, each slope on another\n"
      "column a term with that column too. A term of at most two features is held exactly; a\n"
      "longer one keeps its parts of order up to two under the product of the sample's marginals,\n"
      "and the leaf is counted in `deep_leaves_`, with `largest_gap_` the largest difference on\n"
      "the sample between the leaves' sum and the entries' sum. The record holds interactions\n"
      "only; it sums to the model's output where no leaf is deep.");
  c.def("__init__",
        {arg("model"), arg("feature_names"), arg("feature_types"), arg("purification", true),
         arg("sample_size", 1000), arg("is_boost", true)},
        [ref](tk::Call& call) {
          py::object self = call.self();
          // The flag is stored here because it is not among the arguments passed on to the base
          // initialiser, and the flattening step reads it to choose between an ensemble and one
          // tree.
          py::setattr(self, "is_boost", call["is_boost"]);
          py::dict kw;
          for (const char* k : {"model", "feature_names", "feature_types", "purification", "sample_size"}) kw[k] = call[k];
          tk::super(ref, self, "__init__")(**kw);
          return py::object(py::none());
        });
  // This step only returns the records. The next one reads them from leaf_nodes_, so they have to
  // be stored there in between.
  c.def("_leaf_flatting", {}, flatting, "(linear leaf records with each tree's rate applied, 0).");
  c.def("_leaf_rearrangement", {}, rearrangement,
        "Turn `leaf_nodes_` into the interaction map of `effects_` (the main-effect map stays empty).");
  c.finish();
}
