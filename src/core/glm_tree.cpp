#include "core/glm_tree.hpp"

#include "core/ridge.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace tarsic {
namespace core {

GlmBins glm_bins(const double* X, std::size_t n, std::size_t p, std::size_t n_candidates) {
  GlmBins b;
  b.edges.resize(p);
  b.bin.assign(n * p, 0);
  std::vector<double> col(n);
  n_candidates = std::min<std::size_t>(std::max<std::size_t>(n_candidates, 1), 65000);
  for (std::size_t j = 0; j < p; ++j) {
    for (std::size_t i = 0; i < n; ++i) col[i] = X[i * p + j];
    std::sort(col.begin(), col.end());
    std::vector<double>& e = b.edges[j];
    if (n > 0) {
      // the quantile cuts, below the largest value so both sides can hold rows
      for (std::size_t q = 1; q <= n_candidates; ++q) {
        double v = col[std::min(n - 1, q * n / (n_candidates + 1))];
        if (v < col[n - 1] && (e.empty() || v > e.back())) e.push_back(v);
      }
    }
    for (std::size_t i = 0; i < n; ++i)
      b.bin[i * p + j] =
          static_cast<std::uint16_t>(std::lower_bound(e.begin(), e.end(), X[i * p + j]) - e.begin());
  }
  return b;
}

namespace {

double sigmoid(double z) { return z >= 0 ? 1 / (1 + std::exp(-z)) : std::exp(z) / (1 + std::exp(z)); }

struct Fitter {
  const double* X;
  std::size_t n, p;
  const GlmBins& bins;
  const double* y;
  const double* w;
  const double* offset;
  const GlmTreeSettings& s;
  std::vector<GlmNode> nodes;
  std::vector<double> z, h;  // working response and weights

  double off(std::size_t i) const { return offset ? offset[i] : 0.0; }

  double linear(const GlmNode& leaf, std::size_t i) const {
    const double* x = X + i * p;
    double v = leaf.intercept;
    for (std::size_t j = 0; j < p; ++j) v += leaf.coef[j] * x[j];
    return v;
  }

  // The node's linear model, and each row's gradient and hessian under it.
  void fit_leaf(GlmNode& leaf, const std::vector<std::uint32_t>& rows, std::vector<double>& g,
                std::vector<double>& hh) {
    leaf.coef.assign(p, 0.0);
    leaf.intercept = 0;
    if (s.loss == GlmLoss::Squared) {
      for (auto i : rows) z[i] = y[i] - off(i);
      ridge_fit(X, p, rows.data(), rows.size(), z.data(), w, s.reg_lambda, leaf.coef.data(), &leaf.intercept);
    } else {
      for (int step = 0; step < s.newton_steps; ++step) {
        for (auto i : rows) {
          double f = linear(leaf, i);
          double pr = sigmoid(off(i) + f);
          double v = std::max(pr * (1 - pr), 1e-6);
          h[i] = w[i] * v;
          z[i] = f + (y[i] - pr) / v;
        }
        ridge_fit(X, p, rows.data(), rows.size(), z.data(), h.data(), s.reg_lambda, leaf.coef.data(),
                  &leaf.intercept);
      }
    }
    for (std::size_t r = 0; r < rows.size(); ++r) {
      std::size_t i = rows[r];
      double f = off(i) + linear(leaf, i);
      if (s.loss == GlmLoss::Squared) {
        g[r] = w[i] * (f - y[i]);
        hh[r] = w[i];
      } else {
        double pr = sigmoid(f);
        g[r] = w[i] * (pr - y[i]);
        hh[r] = w[i] * std::max(pr * (1 - pr), 1e-6);
      }
    }
  }

  int grow(std::vector<std::uint32_t> rows, int depth) {
    int id = static_cast<int>(nodes.size());
    nodes.emplace_back();
    std::vector<double> g(rows.size()), hh(rows.size());
    GlmNode leaf;
    fit_leaf(leaf, rows, g, hh);
    if (depth >= s.max_depth || rows.size() < 2 * std::max<std::size_t>(s.min_samples_leaf, 1)) {
      nodes[id] = std::move(leaf);
      return id;
    }
    double G = 0, H = 0;
    for (std::size_t r = 0; r < rows.size(); ++r) G += g[r], H += hh[r];
    double best = 1e-12 * (std::fabs(G * G / (H + 1e-12)) + 1), best_t = 0;
    int best_j = -1;
    std::size_t leaf_min = std::max<std::size_t>(s.min_samples_leaf, 1);
    for (std::size_t j = 0; j < p; ++j) {
      std::size_t k = bins.edges[j].size() + 1;
      if (k < 2) continue;
      std::vector<double> gs(k, 0.0), hs(k, 0.0);
      std::vector<std::size_t> cnt(k, 0);
      for (std::size_t r = 0; r < rows.size(); ++r) {
        std::size_t b = bins.bin[rows[r] * p + j];
        gs[b] += g[r], hs[b] += hh[r], ++cnt[b];
      }
      double gl = 0, hl = 0;
      std::size_t cl = 0;
      for (std::size_t b = 0; b + 1 < k; ++b) {
        gl += gs[b], hl += hs[b], cl += cnt[b];
        std::size_t cr = rows.size() - cl;
        if (cl < leaf_min || cr < leaf_min) continue;
        double hr = H - hl, gr = G - gl;
        if (!(hl > 0) || !(hr > 0)) continue;
        double gain = gl * gl / hl + gr * gr / hr - G * G / H;
        if (gain > best) best = gain, best_j = static_cast<int>(j), best_t = bins.edges[j][b];
      }
    }
    if (best_j < 0) {
      nodes[id] = std::move(leaf);
      return id;
    }
    std::vector<std::uint32_t> lrows, rrows;
    for (auto i : rows) (X[i * p + best_j] <= best_t ? lrows : rrows).push_back(i);
    rows.clear();
    rows.shrink_to_fit();
    GlmNode split;
    split.is_leaf = false;
    split.feature = best_j;
    split.threshold = best_t;
    nodes[id] = split;
    int l = grow(std::move(lrows), depth + 1);
    int r = grow(std::move(rrows), depth + 1);
    nodes[id].left = l;
    nodes[id].right = r;
    return id;
  }
};

}  // namespace

std::vector<GlmNode> fit_glm_tree(const double* X, std::size_t n, std::size_t p, const GlmBins& bins,
                                  const double* y, const double* w, const double* offset,
                                  const GlmTreeSettings& s) {
  Fitter f{X, n, p, bins, y, w, offset, s, {}, std::vector<double>(n), std::vector<double>(n)};
  std::vector<std::uint32_t> rows(n);
  std::iota(rows.begin(), rows.end(), 0u);
  f.grow(std::move(rows), 0);
  return std::move(f.nodes);
}

void add_glm_tree(const std::vector<GlmNode>& tree, const double* X, std::size_t n, std::size_t p, double scale,
                  double* out) {
  if (tree.empty()) return;
  for (std::size_t i = 0; i < n; ++i) {
    const double* x = X + i * p;
    std::size_t at = 0;
    while (!tree[at].is_leaf) at = x[tree[at].feature] <= tree[at].threshold ? tree[at].left : tree[at].right;
    const GlmNode& leaf = tree[at];
    double v = leaf.intercept;
    for (std::size_t j = 0; j < p; ++j) v += leaf.coef[j] * x[j];
    out[i] += scale * v;
  }
}

}  // namespace core
}  // namespace tarsic
