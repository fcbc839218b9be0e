/*
 * Grows a tree with a ridge-fitted linear model in each leaf and adds its predictions to a running
 * output. glm_bins comes first, on the same X that fit_glm_tree gets, because the split search
 * sums by bin while rows are then parted by raw value. Each call of grow fits the node's own
 * model, turns its gradients into a working response and seeks the cut whose two linear fits
 * explain the most beyond a single one. add_glm_tree walks the finished node list by position.
 */
#include "core/glm_tree.hpp"

#include "core/parallel.hpp"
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
  // The upper cap keeps every bin number, at most the count of edges, within 16 bits.
  n_candidates = std::min<std::size_t>(std::max<std::size_t>(n_candidates, 1), 65000);
  for (std::size_t j = 0; j < p; ++j) {
    for (std::size_t i = 0; i < n; ++i) col[i] = X[i * p + j];
    std::sort(col.begin(), col.end());
    std::vector<double>& e = b.edges[j];
    if (n > 0) {
      // the quantile cuts, below the largest value so both sides can hold rows
      for (std::size_t q = 1; q <= n_candidates; ++q) {
        // With n = 10 and 4 candidates the positions are 2, 4, 6 and 8 of the sorted column.
        double v = col[std::min(n - 1, q * n / (n_candidates + 1))];
        // Strictly rising edges collapse repeated quantiles; a constant column gets no edge and so
        // is never split on.
        if (v < col[n - 1] && (e.empty() || v > e.back())) e.push_back(v);
      }
    }
    // lower_bound puts a value equal to an edge into that edge's bin, matching the x <= threshold
    // test used to part rows and to predict.
    for (std::size_t i = 0; i < n; ++i)
      b.bin[i * p + j] =
          static_cast<std::uint16_t>(std::lower_bound(e.begin(), e.end(), X[i * p + j]) - e.begin());
  }
  return b;
}

namespace {

// Each branch only takes exp of a non-positive number, so it cannot overflow; at z = 1000 the
// second form would be inf / inf.
double sigmoid(double z) { return z >= 0 ? 1 / (1 + std::exp(-z)) : std::exp(z) / (1 + std::exp(z)); }

// Borrows the caller's arrays, bins and settings, so it must not outlive them. z and h are scratch
// indexed by row of X and overwritten by each node's fit, whereas the vectors local to grow are
// indexed by position in the node's row list.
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
          // The floor keeps the division below finite when pr reaches 0 or 1.
          double v = std::max(pr * (1 - pr), 1e-6);
          h[i] = w[i] * v;
          // Newton target for the leaf's part of the margin, without the offset. On the first step
          // f = 0, so with no offset and y = 1, pr is 0.5, v is 0.25 and z is 2.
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

  // Appends the node before its children, which gives the depth-first order, and returns its
  // position.
  int grow(std::vector<std::uint32_t> rows, int depth) {
    int id = static_cast<int>(nodes.size());
    nodes.emplace_back();
    std::vector<double> g(rows.size()), hh(rows.size());
    GlmNode leaf;
    fit_leaf(leaf, rows, g, hh);
    // With fewer than twice the minimum, no cut could satisfy both sides.
    if (depth >= s.max_depth || rows.size() < 2 * std::max<std::size_t>(s.min_samples_leaf, 1)) {
      nodes[id] = std::move(leaf);
      return id;
    }
    // working response and weights of the node's fit: the split is the one
    // whose two linear fits leave the least of it
    std::vector<double> zr(rows.size()), hr(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
      hr[r] = hh[r];
      // What the node's own model leaves over: for the squared loss this is y - f. Rows of zero
      // weight get 0 rather than a division by zero.
      zr[r] = hh[r] > 0 ? -g[r] / hh[r] : 0.0;
    }
    const std::size_t q = p + 1;
    // Centring on the weighted means does not alter the fits compared, as the unpenalised
    // intercept absorbs the shift.
    std::vector<double> mean(p, 0.0);
    double hsum = 0;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      hsum += hr[r];
      for (std::size_t j = 0; j < p; ++j) mean[j] += hr[r] * X[rows[r] * p + j];
    }
    if (hsum > 0)
      for (double& v : mean) v /= hsum;
    // Returns b·x for the ridge solution x, which is how far the fit lowers the penalised weighted
    // sum of squares from sum(h z²). That starting sum is the same for the node and for its two
    // sides together, so these values alone rank the cuts. The penalty starts at index 1 to spare
    // the intercept.
    auto explained = [&](const double* A, const double* b) {
      std::vector<double> M(A, A + q * q), x(b, b + q);
      for (std::size_t j = 1; j < q; ++j) M[j * q + j] += s.reg_lambda;
      solve_spd(M, x, q);
      double v = 0;
      for (std::size_t j = 0; j < q; ++j) v += x[j] * b[j];
      return v;
    };
    std::size_t leaf_min = std::max<std::size_t>(s.min_samples_leaf, 1);
    std::vector<double> gains(p, 0.0), thresholds(p, 0.0);
    std::vector<char> found(p, 0);
    std::vector<double> Atot(q * q, 0.0), btot(q, 0.0);
    {
      std::vector<double> u(q);
      for (std::size_t r = 0; r < rows.size(); ++r) {
        u[0] = 1;
        for (std::size_t j = 0; j < p; ++j) u[j + 1] = X[rows[r] * p + j] - mean[j];
        for (std::size_t a = 0; a < q; ++a) {
          btot[a] += hr[r] * zr[r] * u[a];
          for (std::size_t c = 0; c < q; ++c) Atot[a * q + c] += hr[r] * u[a] * u[c];
        }
      }
    }
    const double parent = explained(Atot.data(), btot.data());
    // Each task writes only slot j of the shared vectors; `found` holds char because the packed
    // bits of vector<bool> would share bytes between tasks.
    parallel_for(p, s.threads, [&](std::size_t j) {
      std::size_t k = bins.edges[j].size() + 1;
      if (k < 2) return;
      std::vector<double> A(k * q * q, 0.0), b(k * q, 0.0), u(q);
      std::vector<std::size_t> cnt(k, 0);
      for (std::size_t r = 0; r < rows.size(); ++r) {
        std::size_t bin = bins.bin[rows[r] * p + j];
        // Counted before the zero-weight skip, so min_samples_leaf is about rows, not weight.
        ++cnt[bin];
        if (hr[r] == 0) continue;
        u[0] = 1;
        for (std::size_t f = 0; f < p; ++f) u[f + 1] = X[rows[r] * p + f] - mean[f];
        double* Ab = &A[bin * q * q];
        double* bb = &b[bin * q];
        for (std::size_t a = 0; a < q; ++a) {
          double ha = hr[r] * u[a];
          bb[a] += ha * zr[r];
          // Only the lower triangle is summed per bin; the sweep mirrors it into AL, since Atot is
          // stored in full.
          for (std::size_t c = 0; c <= a; ++c) Ab[a * q + c] += ha * u[c];
        }
      }
      std::vector<double> AL(q * q, 0.0), bL(q, 0.0), AR(q * q), bR(q);
      std::size_t cl = 0;
      double best_here = 0;
      // Running sums move one bin at a time to the left side. The last bin is left out, as cutting
      // after it would leave the right side empty.
      for (std::size_t bin = 0; bin + 1 < k; ++bin) {
        for (std::size_t a = 0; a < q; ++a) {
          bL[a] += b[bin * q + a];
          for (std::size_t c = 0; c <= a; ++c) {
            AL[a * q + c] += A[bin * q * q + a * q + c];
            AL[c * q + a] = AL[a * q + c];
          }
        }
        cl += cnt[bin];
        std::size_t cr = rows.size() - cl;
        // The bin is already in the left sums, so skipping this cut does not lose it for later
        // ones.
        if (cl < leaf_min || cr < leaf_min) continue;
        // The right side is the node's total less the left, which saves a second accumulation.
        for (std::size_t a = 0; a < q * q; ++a) AR[a] = Atot[a] - AL[a];
        for (std::size_t a = 0; a < q; ++a) bR[a] = btot[a] - bL[a];
        double gain = explained(AL.data(), bL.data()) + explained(AR.data(), bR.data()) - parent;
        if (gain > best_here) {
          best_here = gain;
          found[j] = 1;
          thresholds[j] = bins.edges[j][bin];
        }
      }
      gains[j] = best_here;
    });
    // A gain must exceed a tiny share of the parent's value, so rounding noise does not cause a
    // split. Ties between features stay with the lower index.
    double best = 1e-10 * (std::fabs(parent) + 1e-300), best_t = 0;
    int best_j = -1;
    for (std::size_t j = 0; j < p; ++j)
      if (found[j] && gains[j] > best) best = gains[j], best_j = static_cast<int>(j), best_t = thresholds[j];
    if (best_j < 0) {
      nodes[id] = std::move(leaf);
      return id;
    }
    std::vector<std::uint32_t> lrows, rrows;
    for (auto i : rows) (X[i * p + best_j] <= best_t ? lrows : rrows).push_back(i);
    // Frees this node's row list before recursing, so the lists do not pile up along the depth.
    rows.clear();
    rows.shrink_to_fit();
    GlmNode split;
    split.is_leaf = false;
    split.feature = best_j;
    split.threshold = best_t;
    nodes[id] = split;
    int l = grow(std::move(lrows), depth + 1);
    int r = grow(std::move(rrows), depth + 1);
    // Indexed afresh after both calls: they append to `nodes`, which may move its storage and
    // would invalidate a reference held across them.
    nodes[id].left = l;
    nodes[id].right = r;
    return id;
  }
};

}  // namespace

std::vector<GlmNode> fit_glm_tree(const double* X, std::size_t n, std::size_t p, const GlmBins& bins,
                                  const double* y, const double* w, const double* offset,
                                  const GlmTreeSettings& s) {
  // Aggregate initialisation: the values must follow the order of Fitter's members.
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
    // v leaves out the fitting offset and is on the margin scale for the logistic loss, so `out`
    // accumulates margins, not probabilities.
    out[i] += scale * v;
  }
}

}  // namespace core
}  // namespace tarsic
