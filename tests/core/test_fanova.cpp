// Edge layouts of the functional-ANOVA kernels: tree walks, the xgboost dump
// reader, the bin tables, the piecewise-linear purification, the B-spline
// basis and the importance scores.
#include "check.hpp"

#include <limits>
#include <random>

#include "core/errors.hpp"
#include "core/fanova_linear.hpp"
#include "core/fanova_scores.hpp"
#include "core/fanova_tables.hpp"
#include "core/fanova_trees.hpp"

using namespace tarsic::core;
using namespace tarsic::core::fanova;

static const double kInf = std::numeric_limits<double>::infinity();
static const double kNaN = std::numeric_limits<double>::quiet_NaN();

namespace {

// A node table as parallel arrays, root at index 0. A leaf has -1 for both children and -2 as its
// feature; its threshold is a filler.
struct Tree {
  std::vector<std::int64_t> left, right, feature;
  std::vector<double> threshold;
  std::vector<std::uint8_t> nan_left;
  // The returned view points into this object's vectors, so the Tree must outlive it; a temporary
  // such as small() lasts to the end of the full expression, long enough for one walk. Without
  // missing directions the pointer is null, so nan_left may stay empty.
  NodeArrays arrays(bool with_missing = false) const {
    return NodeArrays{static_cast<std::int64_t>(left.size()), left.data(), right.data(), feature.data(),
                      threshold.data(), with_missing ? nan_left.data() : nullptr};
  }
};

// f1 <= 0.5 ? leaf1 : (f0 <= -1 ? leaf3 : leaf4)
Tree small() { return Tree{{1, -1, 3, -1, -1}, {2, -1, 4, -1, -1}, {1, -2, 0, -2, -2}, {0.5, 0, -1, 0, 0}, {1, 0, 0, 0, 0}}; }

// The seed makes a run repeatable, but standard libraries may map engine output to doubles
// differently, so expectations have to be computed from the draws and not written down as
// constants.
std::vector<double> uniform(std::size_t n, unsigned seed, double lo = -2, double hi = 2) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<double> u(lo, hi);
  std::vector<double> v(n);
  for (double& x : v) x = u(g);
  return v;
}

Leaf leaf(double v, std::vector<Bound> b) { return Leaf{std::move(b), v}; }
// NaN belongs to the box exactly when its upper end is open: on(0, 0.0, kInf) holds NaN, on(0,
// -kInf, 0.0) does not. This matches a tree that sends NaN right.
Bound on(std::int64_t f, double lo, double hi) { return Bound{f, lo, hi, hi == kInf}; }

// The reference value: the leaves are tested against the row directly, without tables, with
// default lookup settings and no missing rules. The intercept is not part of it.
double raw(const std::vector<Leaf>& leaves, const double* row) { return leaves_at(leaves, row, Lookup{}, {}); }

}  // namespace

TEST("walk: leaves left first with tightest bounds") {
  Tree t = small();
  auto boxes = walk_leaves(t.arrays(), 0, {});
  CHECK(boxes.size() == 3);
  CHECK(boxes[0].node == 1 && boxes[1].node == 3 && boxes[2].node == 4);
  CHECK(boxes[0].bounds.size() == 1 && boxes[0].bounds[0].upper == 0.5 && boxes[0].bounds[0].lower == -kInf);
  // Node 4 is reached by going right twice, so its box is f1 > 0.5 and f0 > -1; f0 comes second
  // because it is split later on the path.
  CHECK(boxes[2].bounds.size() == 2 && boxes[2].bounds[1].feature == 0 && boxes[2].bounds[1].lower == -1);
  // without missing directions NaN goes right: only boxes open above hold it
  CHECK(!boxes[0].bounds[0].missing && boxes[2].bounds[0].missing);
  // nan_left is 1 at the root alone, so NaN in f1 now belongs to leaf 1 and the boxes on the right
  // lose it.
  auto with = walk_leaves(t.arrays(true), 0, {});
  CHECK(with[0].bounds[0].missing && !with[1].bounds[0].missing);
}

TEST("walk: a single leaf, a start rule, bad children") {
  Tree one{{-1}, {-1}, {-2}, {0}, {0}};
  auto boxes = walk_leaves(one.arrays(), 0, {});
  CHECK(boxes.size() == 1 && boxes[0].bounds.empty());
  // Starting at node 2 skips the root, so the caller passes in what the root established, f1 >
  // 0.5. Both leaves carry that bound plus their own on f0.
  auto ruled = walk_leaves(small().arrays(), 2, {Bound{1, 0.5, kInf, true}});
  CHECK(ruled.size() == 2 && ruled[0].bounds.size() == 2);
  Tree bad{{1, -1}, {5, -1}, {0, -2}, {0, 0}, {}};
  CHECK_THROWS(walk_leaves(bad.arrays(), 0, {}), ValueError);
  // The two nodes are each other's children, so a walk that checked index ranges alone would not
  // end.
  Tree cycle{{1, 0}, {1, 0}, {0, 0}, {0, 0}, {}};
  CHECK_THROWS(walk_leaves(cycle.arrays(), 0, {}), ValueError);
  CHECK_THROWS(walk_leaves(small().arrays(), 9, {}), ValueError);
}

TEST("walk: a deep chain costs its nodes, not depth squared") {
  const std::int64_t depth = 200000;
  Tree t;
  // Step d adds split 2d and its left leaf 2d + 1; the right child 2d + 2 is the split of the next
  // step.
  for (std::int64_t d = 0; d < depth; ++d) {
    t.left.push_back(2 * d + 1);
    t.right.push_back(2 * d + 2);
    t.feature.push_back(d % 3);
    t.threshold.push_back(static_cast<double>(d));
    t.left.push_back(-1);
    t.right.push_back(-1);
    t.feature.push_back(-2);
    t.threshold.push_back(0);
  }
  // The last split points at index 2 * depth, which is the leaf appended here.
  t.left.push_back(-1);
  t.right.push_back(-1);
  t.feature.push_back(-2);
  t.threshold.push_back(0);
  auto boxes = walk_leaves(t.arrays(), 0, {});
  CHECK(static_cast<std::int64_t>(boxes.size()) == depth + 1);
  // Repeated splits on one feature merge into one bound, so 200000 tests on three features leave
  // three bounds.
  CHECK(boxes.back().bounds.size() == 3);
}

TEST("xgboost dump: names, missing branch, categorical and malformed text") {
  std::string dump =
      R"({ "nodeid": 0, "depth": 0, "split": "age", "split_condition": 0.100000001, "yes": 1, "no": 2, "missing": 1 , "children": [
    { "nodeid": 1, "leaf": -0.5 }, { "nodeid": 2, "depth": 1, "split": "f1", "split_condition": 3, "yes": 3, "no": 4, "missing": 4, "children": [
      { "nodeid": 3, "leaf": 1.25 }, { "nodeid": 4, "leaf": 2 } ]} ]})";
  // "age" gets 2 from the map, while "f1" is absent from it and takes its index from its own text.
  ParsedTree t = parse_xgb_tree(dump, {{"age", 2}});
  CHECK(t.left.size() == 5 && t.feature[0] == 2 && t.feature[2] == 1);
  // The threshold goes through float: the double 0.100000001 differs from the widened 0.1f, which
  // is about 0.1000000015.
  CHECK(t.threshold[0] == static_cast<double>(0.1f));
  // The flag says whether the missing id names the yes child: 1 and 1 at node 0, but 4 and 3 at
  // node 2.
  CHECK(t.missing_left[0] == 1 && t.missing_left[2] == 0);
  CHECK(t.value[3] == 1.25 && t.is_leaf[4] == 1);
  std::string cat = R"({ "nodeid": 0, "split": "k", "split_condition": [1, 3], "yes": 1, "no": 2, "missing": 2, "children": [
      { "nodeid": 1, "leaf": 1 }, { "nodeid": 2, "leaf": 2 } ]})";
  // A list as split condition marks a categorical split, which has no single threshold to store.
  CHECK_THROWS(parse_xgb_tree(cat, {}), ValueError);
  CHECK_THROWS(parse_xgb_tree(R"({ "nodeid": 0, "split": "f0", "split_condition": 1, "yes": )", {}), ValueError);
  CHECK_THROWS(parse_xgb_tree(R"({ "nodeid": 0, "split": "zz", "split_condition": 1, "yes": 1, "no": 2, "missing": 2, "children": [{ "nodeid": 1, "leaf": 1 }, { "nodeid": 2, "leaf": 2 }]})", {}), ValueError);
  ParsedTree leaf_only = parse_xgb_tree(R"({ "nodeid": 0, "leaf": 0.75 })", {});
  CHECK(leaf_only.left.size() == 1 && leaf_only.value[0] == 0.75);
}

TEST("tables: no leaves, one sample row, NaN in the sample") {
  double row[2] = {kNaN, 1.0};
  Tables t = build_tables(2, {}, 3.5, row, 1, BuildOptions{});
  CHECK(t.intercept == 3.5 && t.pairs.empty() && t.mains[0].size() == 2);
  std::vector<Leaf> leaves = {leaf(1.0, {on(0, -kInf, 0.0)}), leaf(2.0, {on(0, 0.0, kInf), on(1, -kInf, 2.0)})};
  Tables u = build_tables(2, leaves, 0.0, row, 1, BuildOptions{});
  double out = 0;
  predict_raw(u, row, 1, 2, &out, 1);
  // In the row (NaN, 1) the first box excludes NaN and the second holds both values, so both ways
  // should give 2.
  CHECK_NEAR(out, raw(leaves, row), 1e-12);
  CHECK_THROWS(build_tables(1, leaves, 0.0, row, 1, BuildOptions{}), ValueError);
}

TEST("tables: depth-two leaves sum exactly, purified or not, any thread count and stride") {
  const std::size_t p = 3, n = 4099;  // around the row tile of the parallel evaluation
  std::vector<Leaf> leaves;
  auto cuts = uniform(60, 7);
  for (std::size_t k = 0; k + 2 < cuts.size(); k += 3) {
    auto a = static_cast<std::int64_t>(k % p), b = static_cast<std::int64_t>((k + 1) % p);
    leaves.push_back(leaf(cuts[k + 2], {on(a, std::min(cuts[k], cuts[k + 1]), std::max(cuts[k], cuts[k + 1])),
                                        on(b, -kInf, cuts[k])}));
    leaves.push_back(leaf(-cuts[k], {on(a, cuts[k + 1], kInf)}));
  }
  // rows with a padding column: stride p + 1
  std::vector<double> X = uniform(n * (p + 1), 3);
  for (std::size_t i = 0; i < n; i += 17) X[i * (p + 1) + 1] = kNaN;
  std::vector<double> sample = uniform(200 * p, 5);
  for (bool purify : {false, true}) {
    BuildOptions opt;
    opt.purify = purify;
    // The tables and the reference lookup below need the same rounding setting, or a value next to
    // a cut could land on different sides.
    opt.lookup.round_inputs = false;
    Tables t = build_tables(static_cast<std::int64_t>(p), leaves, 0.25, sample.data(), 200, opt);
    // No leaf bounds more than two features, so main effects and pairs carry the whole sum.
    CHECK(t.truncation == 0.0 && t.deep_leaves == 0 && t.largest_gap == 0.0);
    for (std::size_t workers : {std::size_t(1), std::size_t(4)}) {
      std::vector<double> out(n);
      predict_raw(t, X.data(), n, p + 1, out.data(), workers);
      Lookup exact;
      exact.round_inputs = false;
      double worst = 0;
      for (std::size_t i = 0; i < n; ++i)
        worst = std::max(worst, std::fabs(out[i] - 0.25 - leaves_at(leaves, X.data() + i * (p + 1), exact, {})));
      CHECK_NEAR(worst, 0.0, 1e-9);
    }
    if (purify) {
      // every main effect has mean zero on the sample
      for (std::int64_t f = 0; f < static_cast<std::int64_t>(p); ++f) {
        std::vector<double> e(200);
        predict_effect(t, f, -1, sample.data(), 200, p, e.data());
        double m = 0;
        for (double v : e) m += v;
        CHECK_NEAR(m / 200, 0.0, 1e-12);
      }
    }
  }
}

TEST("tables: a three-feature box leaves out its order-three part") {
  const std::size_t n = 2000;
  std::vector<double> sample = uniform(n * 3, 11, 0, 1);
  std::vector<Leaf> leaves = {leaf(1.0, {on(0, -kInf, 0.5), on(1, 0.5, kInf), on(2, -kInf, 0.3)})};
  Tables t = build_tables(3, leaves, 0.0, sample.data(), n, BuildOptions{});
  CHECK(t.truncation > 0.05 && t.truncation < 0.3);
  CHECK(t.pairs.size() == 3);
  // the count and the largest gap the warning reports, against the box itself
  CHECK(t.deep_leaves == 1);
  std::vector<double> approx(n);
  predict_raw(t, sample.data(), n, 3, approx.data(), 1);
  Lookup exact;
  double worst = 0;
  for (std::size_t i = 0; i < n; ++i)
    worst = std::max(worst, std::fabs(leaves_at(leaves, sample.data() + i * 3, exact, {}) - approx[i]));
  // For independent features with shares 0.5, 0.5 and 0.3, the three-way part inside the box is
  // 0.5 * 0.5 * 0.7 = 0.175. The sampled gap should be near that, well above 0.1.
  CHECK(worst > 0.1);
  CHECK_NEAR(t.largest_gap, worst, 1e-9);
}

TEST("tables: zero-missing and NaN-as-zero rules") {
  // The values 1, 10 and 100 show from the sum alone which boxes accepted a row. The last two
  // boxes differ just in the missing flag.
  std::vector<Leaf> leaves = {leaf(1.0, {Bound{0, -kInf, 0.5, false}}), leaf(10.0, {Bound{0, 0.5, kInf, false}}),
                              leaf(100.0, {Bound{0, 0.5, kInf, true}})};
  double rows[3] = {0.0, kNaN, 1e-40};
  BuildOptions opt;
  opt.purify = false;
  opt.missing = {Missing::ZeroMissing};
  Tables z = build_tables(1, leaves, 0.0, rows, 3, opt);
  double out[3];
  predict_raw(z, rows, 3, 1, out, 1);
  // 0, NaN and 1e-40 all count as missing here, so each row lands in the third box, although 0
  // would otherwise satisfy x <= 0.5.
  CHECK(out[0] == 100.0 && out[1] == 100.0 && out[2] == 100.0);
  opt.missing = {Missing::NanAsZero};
  Tables nz = build_tables(1, leaves, 0.0, rows, 3, opt);
  predict_raw(nz, rows, 3, 1, out, 1);
  // NaN is now read as 0 and goes to the first box, whose own missing flag is false.
  CHECK(out[0] == 1.0 && out[1] == 1.0);
}

TEST("linear: intervals include their upper end") {
  std::vector<double> s = {-kInf, 0.0, 1.0, kInf};
  // The four edges make the intervals up to 0, (0, 1] and above 1. A value on an edge belongs to
  // the lower one, as with a split x <= threshold.
  CHECK(interval_of(s, -5) == 0 && interval_of(s, 0.0) == 0 && interval_of(s, 1e-12) == 1);
  CHECK(interval_of(s, 1.0) == 1 && interval_of(s, kInf) == 2 && interval_of(s, -kInf) == 0);
}

TEST("linear: purification keeps the sum and skips missing sample values") {
  const std::size_t p = 3, n = 300;
  std::vector<double> sample = uniform(n * p, 21);
  for (std::size_t i = 0; i < n; i += 10) sample[i * p + 2] = kNaN;
  LinearPair pr;
  pr.first = 2;
  pr.second = 0;
  // Two intervals by three give six cells, hence six values in each coefficient array. The pair is
  // deliberately usable with first > second.
  pr.splits1 = {-kInf, 0.1, kInf};
  pr.splits2 = {-kInf, -0.5, 0.5, kInf};
  pr.coef1 = uniform(6, 1);
  pr.coef2 = uniform(6, 2);
  pr.intercept = uniform(6, 3);
  std::vector<LinearMain> mains = {LinearMain{1, {-kInf, 0.0, kInf}, {1.0, 2.0}, {0.0, 1.0}}};
  std::vector<LinearPair> pairs = {pr};
  // purify_linear changes both lists in place, so the originals are copied first for the
  // comparison.
  auto before_m = mains;
  auto before_p = pairs;
  double c = purify_linear(mains, pairs, sample.data(), n, p);
  // One main effect on feature 1 goes in; the pair's features 2 and 0 each gain one to receive
  // what purification moves out of the pair.
  CHECK(mains.size() == 3);
  std::vector<double> X = uniform(500 * p, 9, -3, 3);
  // add_linear_effects adds to its output, so starting b at the returned constant restores the
  // full sum. The rows reach beyond the sample's range, where the identity must hold too.
  std::vector<double> a(500, 0.0), b(500, c);
  add_linear_effects(before_m, before_p, X.data(), 500, p, a.data());
  add_linear_effects(mains, pairs, X.data(), 500, p, b.data());
  double worst = 0;
  for (std::size_t i = 0; i < 500; ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
  CHECK_NEAR(worst, 0.0, 1e-10);
  std::vector<LinearPair> outside = {pr};
  outside[0].first = 7;
  CHECK_THROWS(purify_linear(mains, outside, sample.data(), n, p), ValueError);
}

TEST("basis: empty input, degree 0, repeated knots, the right end") {
  std::vector<double> knots = {0, 0, 0, 0.5, 0.5, 1, 1, 1};
  CHECK(bspline_basis(nullptr, 0, 1, 2, knots).empty());
  double xs[5] = {-1, 0, 0.5, 0.75, 1};
  auto B = bspline_basis(xs, 5, 1, 2, knots);
  // Eight knots at degree 2 give 8 - 2 - 1 = 5 functions. Their sum stays 1 even at x = -1, left
  // of the first knot.
  for (int r = 0; r < 5; ++r) {
    double s = 0;
    for (int c = 0; c < 5; ++c) s += B[r * 5 + c];
    CHECK_NEAR(s, 1.0, 1e-12);
  }
  // With knot intervals open on the right, x = 1 would fall in none of them; the last function has
  // to take it.
  CHECK(B[4 * 5 + 4] == 1.0);
  double x0[2] = {0.2, 0.7};
  auto D = bspline_basis(x0, 2, 1, 0, {0.0, 0.5, 1.0});
  CHECK(D[0] == 1.0 && D[1] == 0.0 && D[3] == 1.0);
  CHECK_THROWS(bspline_basis(x0, 2, 1, 3, {0.0, 1.0}), ValueError);
  CHECK_THROWS(bspline_basis(x0, 2, 1, 1, {0.0, 1.0, 0.5, 2.0}), ValueError);
}

TEST("scores: no rows and constant effects give zeros") {
  // A second index of -1 marks a main effect, so the columns are the main effect of feature 0 and
  // the pair (0, 1).
  std::int64_t first[2] = {0, 0}, second[2] = {-1, 1};
  EffectColumns none{nullptr, 0, 2, first, second};
  auto v = feature_scores(none, 2);
  CHECK(v.size() == 2 && v[0] == 0.0 && v[1] == 0.0);
  double cols[6] = {1, 1, 1, 0, 2, 4};
  EffectColumns e{cols, 3, 2, first, second};
  auto f = feature_scores(e, 2);
  // Values are stored effect by effect. The main effect is constant and scores nothing, so the
  // pair (0, 2, 4) has the whole importance and each of its features gets half.
  CHECK_NEAR(f[0], 0.5, 1e-12);
  CHECK_NEAR(f[1], 0.5, 1e-12);
  auto c = feature_contributions(e, 2);
  // The last row gives feature 0 its main effect 1 plus half of the pair's 4. Contributions keep
  // constants that scores ignore.
  CHECK_NEAR(c[2 * 2 + 0], 1.0 + 2.0, 1e-12);
  std::int64_t bad[1] = {5}, none2[1] = {-1};
  EffectColumns out_of_range{cols, 3, 1, bad, none2};
  CHECK_THROWS(feature_scores(out_of_range, 2), ValueError);
}

