/*
 * Rewrites boxes that carry a linear function as cells of feature pairs, merges such cells into a
 * pair's grid, and can also evaluate the boxes directly. box_terms makes one product of factors
 * from a box's intercept and one from each non-zero slope, and Emitter turns each product into
 * cells, approximating those with more than two factors through the sample means. add_cells then
 * picks out one pair's cells and sums them by corner differences. Factors are kept in ascending
 * feature order throughout, so a cell's first feature is the smaller one.
 */
#include "core/fanova_linear_leaves.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarsic::core::fanova {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// A function of one feature: the indicator of lo < x <= hi, times x when `linear`.
struct Factor {
  std::int64_t feature;
  double lo, hi;
  bool linear;
  double mean;  // under the sample's marginal of the feature
};

double factor_mean(std::int64_t f, double lo, double hi, bool linear, const double* sample, std::size_t rows,
                   std::size_t p) {
  double s = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < rows; ++i) {
    double x = sample[i * p + static_cast<std::size_t>(f)];
    if (std::isnan(x)) continue;
    ++n;
    // The divisor counts all non-NaN rows, inside the interval or not. For values 1, 3, 5, NaN and
    // the interval (0, 3], the plain factor's mean is 2/3 and the linear one's is 4/3.
    if (lo < x && x <= hi) s += linear ? x : 1.0;
  }
  return n ? s / static_cast<double>(n) : 0.0;
}

// Appends to a vector it holds by reference, which must outlive it.
class Emitter {
 public:
  Emitter(std::vector<PairCell>& out, std::size_t p) : out_(out), p_(p) {}

  // v times the product of at most two factors; a term of fewer than two
  // features goes to the pair of its feature (or of `home`) with `partner`.
  void product(double v, const Factor* f, const Factor* g, std::int64_t home, std::int64_t partner) {
    if (v == 0.0 || p_ < 2) return;
    PairCell c{};
    if (f && g) {
      if (f->feature > g->feature) std::swap(f, g);
      c.a = f->feature;
      c.b = g->feature;
      c.lo1 = f->lo, c.hi1 = f->hi, c.lo2 = g->lo, c.hi2 = g->hi;
      // A term built by box_terms has at most one linear factor, so a single coefficient takes v
      // and no product of two columns arises.
      if (f->linear) c.k1 = v;
      else if (g->linear) c.k2 = v;
      else c.k0 = v;
      out_.push_back(c);
      return;
    }
    std::int64_t own = f ? f->feature : home;
    std::int64_t other = partner != own ? partner : (own == 0 ? 1 : 0);
    c.a = std::min(own, other);
    c.b = std::max(own, other);
    c.lo1 = c.lo2 = -kInf;
    c.hi1 = c.hi2 = kInf;
    bool first = own == c.a;
    if (f) {
      (first ? c.lo1 : c.lo2) = f->lo;
      (first ? c.hi1 : c.hi2) = f->hi;
    }
    if (f && f->linear) (first ? c.k1 : c.k2) = v;
    else c.k0 = v;
    out_.push_back(c);
  }

  // v times the product of the factors (distinct features); true when the
  // term has more than two and only its parts of order up to two are kept.
  bool term(double v, const std::vector<Factor>& fs) {
    if (v == 0.0) return false;
    const std::size_t d = fs.size();
    const std::int64_t home = fs.empty() ? 0 : fs[0].feature;
    if (d <= 2) {
      const std::int64_t partner = d == 2 ? fs[1].feature : home;
      product(v, d > 0 ? &fs[0] : nullptr, d > 1 ? &fs[1] : nullptr, home, partner);
      return false;
    }
    // the product expanded over centred factors under the product of the
    // marginals, the terms of order above two left out
    auto except = [&](std::size_t x, std::size_t y) {
      // Product of all means except those at x and y; passing d for an index leaves nothing out
      // there.
      double r = 1;
      for (std::size_t k = 0; k < d; ++k)
        if (k != x && k != y) r *= fs[k].mean;
      return r;
    };
    // Replacing each factor by mean + (factor - mean) and multiplying out gives a constant, single
    // and pair parts. With v = 8 and three indicators of mean 0.5, the constant ends at 1; where
    // all three are 1 the kept parts add up to 7, and the dropped third-order part is 8 * 0.125 =
    // 1.
    double constant = v * except(d, d);
    for (std::size_t k = 0; k < d; ++k) {
      double c = v * except(k, d);
      product(c, &fs[k], nullptr, home, fs[k == 0 ? 1 : 0].feature);
      constant -= c * fs[k].mean;
    }
    for (std::size_t k = 0; k < d; ++k)
      for (std::size_t l = k + 1; l < d; ++l) {
        double c = v * except(k, l);
        if (c == 0) continue;
        product(c, &fs[k], &fs[l], home, home);
        // Multiplying out (f - mean_f) * (g - mean_g) leaves two single-factor corrections and a
        // constant besides the product itself.
        product(-c * fs[l].mean, &fs[k], nullptr, home, fs[l].feature);
        product(-c * fs[k].mean, &fs[l], nullptr, home, fs[k].feature);
        constant += c * fs[k].mean * fs[l].mean;
      }
    product(constant, nullptr, nullptr, fs[0].feature, fs[1].feature);
    return true;
  }

 private:
  std::vector<PairCell>& out_;
  std::size_t p_;
};

// Index of a bound in a grid that already contains it; add_cells puts every bound in first.
std::size_t at(const std::vector<double>& s, double v) {
  return static_cast<std::size_t>(std::lower_bound(s.begin(), s.end(), v) - s.begin());
}

std::vector<double> refined(const std::vector<double>& splits, const std::vector<double>& extra) {
  std::vector<double> out(splits);
  out.insert(out.end(), extra.begin(), extra.end());
  // The infinities make the grid span the whole axis even if the pair had no splits before;
  // duplicates drop out below.
  out.push_back(-kInf);
  out.push_back(kInf);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

BoxTerms box_terms(const std::vector<LinearBox>& boxes, const double* sample, std::size_t rows, std::size_t p) {
  BoxTerms t;
  Emitter emit(t.cells, p);
  for (const LinearBox& box : boxes) {
    // Features and bounds are parallel arrays, so an index order is sorted instead of the arrays
    // themselves.
    std::vector<std::size_t> order(box.features.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return box.features[x] < box.features[y]; });
    std::vector<Factor> base;
    for (std::size_t k : order) {
      std::int64_t f = box.features[k];
      base.push_back(Factor{f, box.lower[k], box.upper[k], false,
                            factor_mean(f, box.lower[k], box.upper[k], false, sample, rows, p)});
    }
    bool deep = emit.term(box.intercept, base);
    for (std::size_t j = 0; j < box.coef.size() && j < p; ++j) {
      if (box.coef[j] == 0.0) continue;
      const auto f = static_cast<std::int64_t>(j);
      std::vector<Factor> fs = base;
      auto own = std::find_if(fs.begin(), fs.end(), [&](const Factor& x) { return x.feature == f; });
      // A slope on a split feature turns its indicator into indicator times x, so the mean has to
      // be computed again. A slope on another column adds a factor over the whole line, which
      // takes a two-feature box to three factors.
      if (own != fs.end()) {
        own->linear = true;
        own->mean = factor_mean(f, own->lo, own->hi, true, sample, rows, p);
      } else {
        Factor whole{f, -kInf, kInf, true, factor_mean(f, -kInf, kInf, true, sample, rows, p)};
        fs.insert(std::upper_bound(fs.begin(), fs.end(), whole,
                                   [](const Factor& x, const Factor& y) { return x.feature < y.feature; }),
                  whole);
      }
      // The call stands before the `||` so that the term is still emitted once `deep` is true.
      deep = emit.term(box.coef[j], fs) || deep;
    }
    if (deep) ++t.deep_leaves;
  }
  return t;
}

void add_cells(LinearPair& pair, const std::vector<PairCell>& cells) {
  std::vector<const PairCell*> mine;
  std::vector<double> e1, e2;
  for (const PairCell& c : cells)
    if (c.a == pair.first && c.b == pair.second && c.lo1 < c.hi1 && c.lo2 < c.hi2) {
      mine.push_back(&c);
      e1.insert(e1.end(), {c.lo1, c.hi1});
      e2.insert(e2.end(), {c.lo2, c.hi2});
    }
  // With no matching non-empty cell the pair keeps its grid untouched.
  if (mine.empty()) return;
  std::vector<double> s1 = refined(pair.splits1, e1), s2 = refined(pair.splits2, e2);
  const std::size_t n1 = s1.size() - 1, n2 = s2.size() - 1, old2 = pair.splits2.size() - 1;
  const bool had = pair.splits1.size() > 1 && pair.splits2.size() > 1 && !pair.intercept.empty();
  // the three planes' parts as corner differences, summed up once
  std::vector<double> d1((n1 + 1) * (n2 + 1), 0.0), d2(d1), d0(d1);
  for (const PairCell* c : mine) {
    // r1 and c1 are one past the last covered interval, which is why the difference arrays have an
    // extra row and column. A cell over rows 1 to 2 and column 0 with value 5 writes +5 at (1, 0),
    // -5 at (3, 0), -5 at (1, 1) and +5 at (3, 1).
    std::size_t r0 = at(s1, c->lo1), r1 = at(s1, c->hi1), c0 = at(s2, c->lo2), c1 = at(s2, c->hi2);
    for (auto [d, v] : {std::pair<std::vector<double>*, double>{&d1, c->k1}, {&d2, c->k2}, {&d0, c->k0}}) {
      if (v == 0.0) continue;
      (*d)[r0 * (n2 + 1) + c0] += v;
      (*d)[r1 * (n2 + 1) + c0] -= v;
      (*d)[r0 * (n2 + 1) + c1] -= v;
      (*d)[r1 * (n2 + 1) + c1] += v;
    }
  }
  for (std::vector<double>* d : {&d1, &d2, &d0}) {
    for (std::size_t r = 0; r <= n1; ++r)
      for (std::size_t c = 0; c <= n2; ++c) {
        double& x = (*d)[r * (n2 + 1) + c];
        if (r) x += (*d)[(r - 1) * (n2 + 1) + c];
        if (c) x += (*d)[r * (n2 + 1) + c - 1];
        // The block above and to the left is in both neighbours' sums, so it is taken off once.
        // Row-major order ensures that the neighbours are already summed.
        if (r && c) x -= (*d)[(r - 1) * (n2 + 1) + c - 1];
      }
  }
  std::vector<double> coef1(n1 * n2), coef2(n1 * n2), icpt(n1 * n2);
  for (std::size_t r = 0; r < n1; ++r)
    for (std::size_t c = 0; c < n2; ++c) {
      std::size_t k = r * n2 + c, g = r * (n2 + 1) + c;
      coef1[k] = d1[g];
      coef2[k] = d2[g];
      icpt[k] = d0[g];
      if (had) {
        // the upper ends identify the coarser cell holding this one
        std::size_t o = interval_of(pair.splits1, s1[r + 1]) * old2 + interval_of(pair.splits2, s2[c + 1]);
        coef1[k] += pair.coef1[o];
        coef2[k] += pair.coef2[o];
        icpt[k] += pair.intercept[o];
      }
    }
  // The grid is replaced last, because the loop above still looks up the old splits and
  // coefficients.
  pair.splits1 = std::move(s1);
  pair.splits2 = std::move(s2);
  pair.coef1 = std::move(coef1);
  pair.coef2 = std::move(coef2);
  pair.intercept = std::move(icpt);
}

void add_boxes(const std::vector<LinearBox>& boxes, const double* X, std::size_t rows, std::size_t stride,
               double* out) {
  for (std::size_t i = 0; i < rows; ++i) {
    const double* row = X + i * stride;
    double s = 0;
    for (const LinearBox& b : boxes) {
      bool in = true;
      for (std::size_t k = 0; k < b.features.size() && in; ++k) {
        // NaN fails both comparisons, so a row with NaN in a split feature is outside the box.
        double x = row[b.features[k]];
        in = b.lower[k] < x && x <= b.upper[k];
      }
      if (!in) continue;
      double v = b.intercept;
      // Reads one column per slope, so a row must have at least coef.size() values. Nothing is
      // expanded here, so the parts above order two that box_terms drops are included.
      for (std::size_t j = 0; j < b.coef.size(); ++j) v += b.coef[j] * row[j];
      s += v;
    }
    out[i] += s;
  }
}

}  // namespace tarsic::core::fanova
