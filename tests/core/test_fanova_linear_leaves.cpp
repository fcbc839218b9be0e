// Linear leaves on two or more features as pair cells: exact terms, the
// order-two part of longer ones, grid refinement, empty and NaN layouts.
#include "check.hpp"

#include <limits>
#include <random>

#include "core/fanova_linear_leaves.hpp"

using namespace tarsic::core::fanova;

namespace {

const double kInf = std::numeric_limits<double>::infinity();

// Builds one pair per distinct (a, b), then hands the full cell list to each pair. This relies on
// add_cells picking out the cells of its own features. The order counts: (0, 1) and (1, 0) would
// become two pairs.
std::vector<LinearPair> pairs_of(const std::vector<PairCell>& cells) {
  std::vector<LinearPair> out;
  for (const PairCell& c : cells) {
    bool known = false;
    for (const LinearPair& p : out) known = known || (p.first == c.a && p.second == c.b);
    if (known) continue;
    LinearPair p;
    p.first = c.a;
    p.second = c.b;
    out.push_back(p);
  }
  for (LinearPair& p : out) add_cells(p, cells);
  return out;
}

std::vector<double> rows(std::size_t n, std::size_t p, unsigned seed) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<double> u(-2, 2);
  std::vector<double> v(n * p);
  for (double& x : v) x = u(g);
  return v;
}

}  // namespace

TEST("linear leaves: no boxes, an empty cell list, a box on one feature") {
  std::vector<double> s = rows(5, 3, 1);
  BoxTerms t = box_terms({}, s.data(), 5, 3);
  CHECK(t.cells.empty());
  CHECK_EQ(t.deep_leaves, 0u);
  LinearPair p;
  p.first = 0, p.second = 1;
  p.splits1 = {-kInf, kInf}, p.splits2 = {-kInf, kInf};
  p.coef1 = {1}, p.coef2 = {2}, p.intercept = {3};
  add_cells(p, {});
  CHECK_EQ(p.coef1.size(), 1u);
  // one feature, a slope on another: one exact pair
  LinearBox one{{2}, {0.0}, {1.0}, {0.0, 4.0, 1.0}, 2.0};
  // The leaf is 4 * x1 + x2 + 2 for x2 between 0 and 1. It involves columns 1 and 2, so a single
  // pair holds it without remainder.
  t = box_terms({one}, s.data(), 5, 3);
  CHECK_EQ(t.deep_leaves, 0u);
  std::vector<LinearPair> ps = pairs_of(t.cells);
  std::vector<double> got(5, 0.0), want(5, 0.0);
  add_linear_effects({}, ps, s.data(), 5, 3, got.data());
  add_boxes({one}, s.data(), 5, 3, want.data());
  for (std::size_t i = 0; i < 5; ++i) CHECK_NEAR(got[i], want[i], 1e-12);
}

TEST("linear leaves: terms of two features add up, longer ones leave a zero-mean rest") {
  const std::size_t n = 300, p = 3;
  std::vector<double> s = rows(n, p, 7);
  // Bounds follow the order of the feature list, here 1 then 0, while slopes are indexed by
  // column: 2 * x0 - x1 + 1.5 where x1 > 0.5 and x0 <= 0.
  LinearBox exact{{1, 0}, {0.5, -kInf}, {kInf, 0.0}, {2.0, -1.0, 0.0}, 1.5};
  BoxTerms t = box_terms({exact}, s.data(), n, p);
  CHECK_EQ(t.deep_leaves, 0u);
  std::vector<double> got(n, 0.0), want(n, 0.0);
  add_linear_effects({}, pairs_of(t.cells), s.data(), n, p, got.data());
  add_boxes({exact}, s.data(), n, p, want.data());
  for (std::size_t i = 0; i < n; ++i) CHECK_NEAR(got[i], want[i], 1e-12);
  // a slope on the third column: the rest is the three-way part, zero mean on the sample
  // when its rows are a grid (the product of their marginals)
  std::vector<double> grid;
  const double ax[] = {-1.0, 0.2, 1.0}, bx[] = {-0.5, 0.7}, cx[] = {-3.0, 1.0, 4.0, 9.0};
  // All 3 * 2 * 4 = 24 combinations appear once, which makes the columns independent on this
  // sample.
  for (double a : ax)
    for (double b : bx)
      for (double c : cx) grid.insert(grid.end(), {a, b, c});
  const std::size_t m = grid.size() / 3;
  LinearBox deep{{0, 1}, {0.0, -kInf}, {kInf, 0.0}, {0.0, 0.0, 3.0}, 0.0};
  t = box_terms({deep}, grid.data(), m, p);
  CHECK_EQ(t.deep_leaves, 1u);
  std::vector<double> approx(m, 0.0), raw(m, 0.0);
  add_linear_effects({}, pairs_of(t.cells), grid.data(), m, p, approx.data());
  add_boxes({deep}, grid.data(), m, p, raw.data());
  double rest = 0;
  // The signed differences are summed because single rows may be off; it is their mean that has to
  // vanish.
  for (std::size_t i = 0; i < m; ++i) rest += raw[i] - approx[i];
  CHECK_NEAR(rest, 0.0, 1e-10);
}

TEST("linear leaves: a refined grid keeps the old cells; NaN stays out of the marginals") {
  LinearPair p;
  p.first = 0, p.second = 1;
  p.splits1 = {-kInf, 0.0, kInf}, p.splits2 = {-kInf, kInf};
  p.coef1 = {1, 2}, p.coef2 = {0, 1}, p.intercept = {5, -5};
  // The cell adds 3 * x1 + 1 where x0 is in (1, 2] and x1 <= 0.
  PairCell c{0, 1, 1.0, 2.0, -kInf, 0.0, 0.0, 3.0, 1.0};
  add_cells(p, {c});
  // The cell's ends 1 and 2 join the edge 0 on the first axis, and 0 splits the second, so two
  // cells become 4 * 2 = 8. The old coefficients must be copied into each part.
  CHECK_EQ(p.splits1.size(), 5u);
  CHECK_EQ(p.splits2.size(), 3u);
  CHECK_NEAR(p.at(-1.0, 4.0), -1.0 + 5, 1e-12);
  // Inside the added cell both formulas apply: 3 - 1 - 5 from the old one and -3 + 1 from the new
  // one, together -5. The next two points lie just outside on one axis each and keep the old
  // formula.
  CHECK_NEAR(p.at(1.5, -1.0), 2 * 1.5 - 1.0 + 3 * -1.0 - 5 + 1, 1e-12);
  CHECK_NEAR(p.at(1.5, 1.0), 2 * 1.5 + 1.0 - 5, 1e-12);
  CHECK_NEAR(p.at(2.5, -1.0), 2 * 2.5 - 1.0 - 5, 1e-12);
  // a NaN row counts for no feature's share: the box then holds all the valid rows
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> s = {1.0, 1.0, 1.0, nan, nan, nan, 2.0, 2.0, 2.0};
  LinearBox deep{{0, 1}, {0.0, 0.0}, {kInf, kInf}, {0.0, 0.0, 1.0}, 0.0};
  BoxTerms t = box_terms({deep}, s.data(), 3, 3);
  std::vector<double> approx(1, 0.0);
  const double at[] = {1.5, 1.5, 1.5};
  add_linear_effects({}, pairs_of(t.cells), at, 1, 3, approx.data());
  // Both valid rows lie in the box, so its shares are 1 and the leaf reduces to x2 = 1.5. Counting
  // the NaN row would lower the shares to 2/3.
  CHECK_NEAR(approx[0], 1.5, 1e-12);
}
