/*
 * Fits and evaluates additive models built from spline, straight-line and categorical effects,
 * with optional pairwise surfaces, for squared or logistic loss. Fitting turns each feature into a
 * basis, caches its values at the training rows, and lets blocks of coefficients take turns
 * explaining a shared residual. Pairs are then screened on what the main effects leave, added as
 * tensor-product blocks and fitted together with the main effects. Afterwards, purification and
 * centring move shares between pairs, main effects and intercept without changing their sum.
 * Prediction evaluates the stored bases again and adds up the same parts, so the bases and
 * coefficients in the model must stay matched.
 */
#include "core/gam.hpp"

#include "core/parallel.hpp"
#include "core/ridge.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace tarsic {
namespace core {

// ------------------------------------------------------------------ bases

std::size_t GamBasis::width() const {
  if (categorical) return levels.size();
  if (degree == 0) return 1;
  // With 11 knots and degree 3 this gives 7 columns. The knot vector must hold more than degree +
  // 1 entries, or the unsigned subtraction wraps.
  return knots.size() - static_cast<std::size_t>(degree) - 1;
}

// The number of values eval writes for one x, and so the room its output buffer needs.
std::size_t GamBasis::nnz() const { return categorical || degree == 0 ? 1 : static_cast<std::size_t>(degree) + 1; }

std::size_t GamBasis::eval(double x, double* v) const {
  if (categorical) {
    auto it = std::lower_bound(levels.begin(), levels.end(), x);
    if (it != levels.end() && *it == x) {
      v[0] = 1;
      return static_cast<std::size_t>(it - levels.begin());
    }
    // A level not met when the basis was built contributes nothing: column 0 is returned, but with
    // the value 0.
    v[0] = 0;
    return 0;
  }
  if (degree == 0) {
    v[0] = (x - centre) / scale;
    return 0;
  }
  const int d = degree;
  const std::size_t nb = width();
  const double lo = knots[d], hi = knots[nb];
  // Beyond the end knots x is moved to the nearest end, so a spline effect stays flat outside the
  // training range instead of extrapolating.
  x = std::min(std::max(x, lo), hi);
  std::size_t span;
  if (x >= hi) {
    // At the upper end a search would run past the repeated last knots, so the last span of
    // positive length is taken directly; there the last basis function equals 1.
    span = nb - 1;
  } else {
    // The span is the index of the last knot not above x. The bounds d and nb - 1 keep the
    // recurrence's reads of knots span + 1 - d to span + d inside the vector.
    span = static_cast<std::size_t>(std::upper_bound(knots.begin(), knots.end(), x) - knots.begin()) - 1;
    span = std::min(std::max<std::size_t>(span, d), nb - 1);
  }
  // Cox-de Boor recurrence, done in place: after pass j, v[0..j] holds the j + 1 functions of
  // degree j on this span. Index 0 of left and right is unused, so 8 entries serve degrees up to
  // 7. Repeated knots can make a denominator zero, and that term then counts as 0.
  double left[8], right[8];
  v[0] = 1;
  for (int j = 1; j <= d; ++j) {
    left[j] = x - knots[span + 1 - j];
    right[j] = knots[span + j] - x;
    double saved = 0;
    for (int r = 0; r < j; ++r) {
      double den = right[r + 1] + left[j - r];
      double t = den != 0 ? v[r] / den : 0;
      v[r] = saved + right[r + 1] * t;
      saved = left[j - r] * t;
    }
    v[j] = saved;
  }
  return span - d;
}

// Builds the basis from the distinct values of one column, read with a row stride. Categories keep
// their sorted values as levels, which eval's binary search relies on.
GamBasis gam_basis(const double* x, std::size_t n, std::size_t stride, bool categorical, int n_knots, int degree) {
  GamBasis b;
  b.categorical = categorical;
  std::vector<double> u(n);
  for (std::size_t i = 0; i < n; ++i) u[i] = x[i * stride];
  std::sort(u.begin(), u.end());
  u.erase(std::unique(u.begin(), u.end()), u.end());
  if (categorical) {
    b.levels = u;
    return b;
  }
  // The upper limit matches the fixed 8-entry buffers used wherever a basis is evaluated.
  degree = std::min(std::max(degree, 1), 7);
  std::size_t U = u.size();
  std::size_t K = std::min<std::size_t>(n_knots > 0 ? n_knots : 0, U);
  // Too few knots or at most three distinct values cannot carry a useful curve, so the feature
  // becomes one standardised linear column. A zero deviation is replaced by 1 to keep eval's
  // division defined.
  if (K < 2 || U <= 3) {
    b.degree = 0;
    double s = 0, ss = 0;
    for (std::size_t i = 0; i < n; ++i) s += x[i * stride];
    b.centre = n ? s / n : 0;
    for (std::size_t i = 0; i < n; ++i) ss += (x[i * stride] - b.centre) * (x[i * stride] - b.centre);
    double sd = n ? std::sqrt(ss / n) : 0;
    b.scale = sd > 0 ? sd : 1;
    return b;
  }
  b.degree = degree;
  std::vector<double> inner;
  // Knots sit at evenly spaced ranks of the distinct values, so heavily repeated values draw no
  // extra knots. With 11 distinct values and K = 5 the ranks 0, 2.5, 5, 7.5, 10 round to 0, 3, 5,
  // 8, 10.
  for (std::size_t q = 0; q < K; ++q) {
    double v = u[static_cast<std::size_t>(std::llround(static_cast<double>(q) * (U - 1) / (K - 1)))];
    if (inner.empty() || v > inner.back()) inner.push_back(v);
  }
  // The end knots are each repeated degree more times, which lets the curve reach its end
  // coefficients at the boundaries. Five inner knots at degree 3 make 3 + 5 + 3 = 11 knots.
  b.knots.assign(degree, inner.front());
  b.knots.insert(b.knots.end(), inner.begin(), inner.end());
  b.knots.insert(b.knots.end(), degree, inner.back());
  return b;
}

// Dense n x width matrix, row-major, from knots the caller supplies in ascending order. An
// unsupported degree or fewer than 2 * degree + 2 knots gives an empty vector.
std::vector<double> bspline_matrix(const double* x, std::size_t n, std::size_t stride, int degree,
                                   const std::vector<double>& knots) {
  GamBasis b;
  b.degree = degree;
  b.knots = knots;
  if (degree < 1 || degree > 7 || knots.size() < static_cast<std::size_t>(2 * degree + 2)) return {};
  std::size_t w = b.width();
  std::vector<double> out(n * w, 0.0), v(degree + 1);
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t s = b.eval(x[i * stride], v.data());
    for (int a = 0; a <= degree; ++a) out[i * w + s + a] = v[a];
  }
  return out;
}

namespace {

// A basis evaluated at the training rows: first column and values per row.
struct Rows {
  // val holds nnz consecutive values per row, belonging to the columns from start[i] onward; width
  // is the full column count.
  std::size_t nnz = 0, width = 0;
  std::vector<std::uint32_t> start;
  std::vector<double> val;
};

// Evaluates the basis once per training row, so that the repeated sweeps only read cached values.
Rows rows_of(const GamBasis& b, const double* x, std::size_t n, std::size_t stride) {
  Rows r;
  r.nnz = b.nnz();
  r.width = b.width();
  r.start.resize(n);
  r.val.resize(n * r.nnz);
  for (std::size_t i = 0; i < n; ++i) r.start[i] = static_cast<std::uint32_t>(b.eval(x[i * stride], &r.val[i * r.nnz]));
  return r;
}

// The second-difference penalty of a spline basis, the identity of a
// categorical one, nothing for a straight line.
std::vector<double> smoothing(const GamBasis& b) {
  std::size_t m = b.width();
  std::vector<double> S(m * m, 0.0);
  if (b.categorical) {
    for (std::size_t a = 0; a < m; ++a) S[a * m + a] = 1;
  } else if (b.degree > 0 && m >= 3) {
    // Adds up the squares of c[r] - 2 c[r+1] + c[r+2], so coefficients on a straight line cost
    // nothing. For m = 3 the matrix has the rows 1 -2 1, -2 4 -2 and 1 -2 1.
    for (std::size_t r = 0; r + 2 < m; ++r) {
      const double d[3] = {1, -2, 1};
      for (int a = 0; a < 3; ++a)
        for (int c = 0; c < 3; ++c) S[(r + a) * m + r + c] += d[a] * d[c];
    }
  }
  return S;
}

// A block of the additive model: one main effect, or one pair as the
// tensor product of two coarse bases.
struct Block {
  // Borrowed, not owned: the Rows must outlive the block and stay at the same address.
  const Rows* a = nullptr;
  const Rows* b = nullptr;  // pairs only
  std::size_t width = 0;
  // An empty gram means it has not been built yet; the least-squares path of fit_gam tests for
  // that.
  std::vector<double> coef, gram, penalty;

  template <class F>
  void row(std::size_t i, F&& f) const {
    // Calls f(column, value) for the stored entries of row i. A pair's column is the first basis's
    // column times the second's width plus the second's column: columns 2 and 3 with width 5 give
    // 13.
    const double* va = &a->val[i * a->nnz];
    std::size_t sa = a->start[i];
    if (!b) {
      for (std::size_t q = 0; q < a->nnz; ++q) f(sa + q, va[q]);
      return;
    }
    const double* vb = &b->val[i * b->nnz];
    std::size_t sb = b->start[i], wb = b->width;
    for (std::size_t q = 0; q < a->nnz; ++q)
      for (std::size_t t = 0; t < b->nnz; ++t) f((sa + q) * wb + sb + t, va[q] * vb[t]);
  }

  double value(std::size_t i) const {
    double s = 0;
    row(i, [&](std::size_t c, double v) { s += coef[c] * v; });
    return s;
  }
};

// Builds the weighted cross-products of the block's columns. Each part sums into its own m x m
// matrix, so the threads need no locks, and the parts are added in a fixed order afterwards.
void make_gram(Block& B, std::size_t n, const double* h, std::size_t threads) {
  const std::size_t m = B.width;
  // One part per 20000 rows at most, since small inputs don't repay the extra matrices: 50000 rows
  // with 8 threads use 3 parts.
  std::size_t parts = std::max<std::size_t>(1, std::min(threads, n / 20000 + 1));
  std::vector<std::vector<double>> local(parts, std::vector<double>(m * m, 0.0));
  std::size_t chunk = (n + parts - 1) / parts;
  parallel_for(parts, parts, [&](std::size_t k) {
    std::vector<double>& G = local[k];
    std::size_t lo = k * chunk, hi = std::min(n, lo + chunk);
    std::vector<std::pair<std::size_t, double>> nz;
    for (std::size_t i = lo; i < hi; ++i) {
      if (h[i] == 0) continue;
      nz.clear();
      B.row(i, [&](std::size_t c, double v) { nz.emplace_back(c, v); });
      for (auto& x : nz)
        for (auto& y : nz) G[x.first * m + y.first] += h[i] * x.second * y.second;
    }
  });
  B.gram.assign(m * m, 0.0);
  for (auto& G : local)
    for (std::size_t q = 0; q < m * m; ++q) B.gram[q] += G[q];
}

double trace_scale(const std::vector<double>& G, std::size_t m) {
  double t = 0;
  for (std::size_t a = 0; a < m; ++a) t += G[a * m + a];
  return m ? t / m : 0;
}

// (gram + penalty + jitter) x = rhs
std::vector<double> solve_block(const Block& B, std::vector<double> rhs) {
  std::size_t m = B.width;
  std::vector<double> A(m * m);
  // The jitter follows the mean diagonal of the gram, so it stays tiny relative to the data; the
  // 1e-12 keeps it positive for an all-zero gram. It makes overlapping or unused columns solvable
  // even without a penalty.
  double eps = 1e-9 * (trace_scale(B.gram, m) + 1e-12);
  for (std::size_t q = 0; q < m * m; ++q) A[q] = B.gram[q] + B.penalty[q];
  for (std::size_t a = 0; a < m; ++a) A[a * m + a] += eps;
  solve_spd(A, rhs, m);
  return rhs;
}

// One pass of block coordinate descent over `blocks` against residual r
// (eta, when given, follows the fitted values); returns the fall in the
// weighted squared residual.
double sweep(std::vector<Block*>& blocks, std::size_t n, const double* h, std::vector<double>& r, double* eta,
             double& intercept) {
  // The loss leaves the penalty out, so the fall returned below can be negative even though a
  // block's penalised fit improved.
  auto loss = [&] {
    double s = 0;
    for (std::size_t i = 0; i < n; ++i) s += h[i] * r[i] * r[i];
    return s;
  };
  double before = loss();
  for (Block* B : blocks) {
    std::size_t m = B->width;
    // The right-hand side should be the block's columns against the residual with the block's own
    // fit put back. Adding gram times coef does that without another pass over the rows, which
    // requires the gram to have been built with the same weights h.
    std::vector<double> rhs(m, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      if (h[i] == 0) continue;
      double t = h[i] * r[i];
      B->row(i, [&](std::size_t c, double v) { rhs[c] += t * v; });
    }
    for (std::size_t a = 0; a < m; ++a)
      for (std::size_t c = 0; c < m; ++c) rhs[a] += B->gram[a * m + c] * B->coef[c];
    std::vector<double> next = solve_block(*B, rhs);
    // Only the change in coefficients is applied to the residual, and at once, so the next block
    // already works on what this one left.
    std::vector<double> delta(m);
    for (std::size_t a = 0; a < m; ++a) delta[a] = next[a] - B->coef[a];
    B->coef = next;
    for (std::size_t i = 0; i < n; ++i) {
      double d = 0;
      B->row(i, [&](std::size_t c, double v) { d += delta[c] * v; });
      r[i] -= d;
      if (eta) eta[i] += d;
    }
  }
  // The intercept is not penalised: it takes the weighted mean of the remaining residual. With no
  // total weight it stays as it was.
  double sh = 0, shr = 0;
  for (std::size_t i = 0; i < n; ++i) sh += h[i], shr += h[i] * r[i];
  if (sh > 0) {
    double mu = shr / sh;
    intercept += mu;
    for (std::size_t i = 0; i < n; ++i) {
      r[i] -= mu;
      if (eta) eta[i] += mu;
    }
  }
  return before - loss();
}

// Each branch only exponentiates a non-positive number. Using the second form at z = 1000 would
// give infinity over infinity.
double sigmoid(double z) { return z >= 0 ? 1 / (1 + std::exp(-z)) : std::exp(z) / (1 + std::exp(z)); }

double log_loss(const double* y, const double* w, const std::vector<double>& eta, std::size_t n) {
  double s = 0;
  for (std::size_t i = 0; i < n; ++i) {
    double f = eta[i];
    // This is log(1 + exp(f)), arranged so that a large f does not overflow: f = 1000 gives 1000.
    double a = f > 0 ? f + std::log1p(std::exp(-f)) : std::log1p(std::exp(f));
    s += w[i] * (a - y[i] * f);
  }
  return s;
}

// The bins a feature's screening grid uses.
std::vector<double> screen_edges(const GamBasis& b) {
  std::vector<double> e;
  if (b.categorical) {
    // The last level needs no edge, as it falls past the others: levels 1, 2, 5 give edges 1, 2
    // and bins 0, 1, 2. With more than 32 levels, those after the 31st share the last bin.
    for (std::size_t q = 0; q + 1 < b.levels.size() && e.size() < 31; ++q) e.push_back(b.levels[q]);
  } else if (b.degree == 0) {
    e = {b.centre - b.scale, b.centre, b.centre + b.scale};
  } else {
    // the interior knots: the grid's cells lie between the knots
    std::size_t d = static_cast<std::size_t>(b.degree);
    for (std::size_t q = d + 1; q + d + 1 < b.knots.size(); ++q) e.push_back(b.knots[q]);
  }
  return e;
}

}  // namespace

// Scores how much of r each pair explains beyond two separate effects, using a coarse two-way
// table. Scores come in the order (0,1), (0,2), ..., (1,2), ..., which fit_gam repeats to map them
// back; m.main must already be filled.
std::vector<double> gam_pair_scores(const GamModel& m, const double* X, std::size_t n, const double* r,
                                    const double* w, std::size_t threads) {
  const std::size_t p = m.p;
  std::vector<std::vector<double>> edges(p);
  std::vector<std::vector<std::uint8_t>> bins(p);
  parallel_for(p, threads, [&](std::size_t j) {
    edges[j] = screen_edges(m.main[j]);
    bins[j].resize(n);
    for (std::size_t i = 0; i < n; ++i)
      bins[j][i] = static_cast<std::uint8_t>(
          std::lower_bound(edges[j].begin(), edges[j].end(), X[i * p + j]) - edges[j].begin());
  });
  double sw = 0, swr = 0, swrr = 0;
  for (std::size_t i = 0; i < n; ++i) sw += w[i], swr += w[i] * r[i], swrr += w[i] * r[i] * r[i];
  // Rounding can push the difference slightly below zero, hence the floor.
  double var = sw > 0 ? std::max(0.0, swrr / sw - (swr / sw) * (swr / sw)) : 0;
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (std::size_t j = 0; j < p; ++j)
    for (std::size_t k = j + 1; k < p; ++k) pairs.emplace_back(j, k);
  std::vector<double> score(pairs.size(), 0.0);
  parallel_for(pairs.size(), threads, [&](std::size_t q) {
    std::size_t j = pairs[q].first, k = pairs[q].second;
    std::size_t qj = edges[j].size() + 1, qk = edges[k].size() + 1;
    std::vector<double> W(qj * qk, 0.0), S(qj * qk, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t c = bins[j][i] * qk + bins[k][i];
      W[c] += w[i];
      S[c] += w[i] * r[i];
    }
    // Empty cells keep mean 0 and weight 0, so they have no influence on the row and column
    // effects or the final sum.
    std::vector<double> a(qj, 0.0), b(qk, 0.0), mean(qj * qk, 0.0);
    std::size_t cells = 0;
    for (std::size_t c = 0; c < W.size(); ++c)
      if (W[c] > 0) mean[c] = S[c] / W[c], ++cells;
    // Row and column effects are refitted in turn, because unequal cell weights make them depend
    // on each other; the number of passes is fixed at 25.
    for (int it = 0; it < 25; ++it) {
      for (std::size_t u = 0; u < qj; ++u) {
        double num = 0, den = 0;
        for (std::size_t v = 0; v < qk; ++v) num += W[u * qk + v] * (mean[u * qk + v] - b[v]), den += W[u * qk + v];
        a[u] = den > 0 ? num / den : 0;
      }
      for (std::size_t v = 0; v < qk; ++v) {
        double num = 0, den = 0;
        for (std::size_t u = 0; u < qj; ++u) num += W[u * qk + v] * (mean[u * qk + v] - a[u]), den += W[u * qk + v];
        b[v] = den > 0 ? num / den : 0;
      }
    }
    double ss = 0;
    for (std::size_t u = 0; u < qj; ++u)
      for (std::size_t v = 0; v < qk; ++v) {
        double d = mean[u * qk + v] - a[u] - b[v];
        ss += W[u * qk + v] * d * d;
      }
    // what noise alone would give on as many free cells
    double df = cells > qj + qk - 1 ? static_cast<double>(cells - qj - qk + 1) : 0.0;
    // A full 4 x 4 table has 16 - 4 - 4 + 1 = 9 free cells, so nine times the residual variance is
    // deducted. A score at or below zero means no more than noise would give.
    score[q] = ss - df * var;
  });
  return score;
}

// X is row-major n x p. The order of stages matters: main effects, pair screening, joint refit,
// purification, then centring, each reading what the one before left.
GamModel fit_gam(const double* X, std::size_t n, std::size_t p, const std::vector<bool>& categorical,
                 const double* y, const double* w, const GamSettings& s) {
  GamModel m;
  m.p = p;
  m.main.resize(p);
  m.coarse.resize(p);
  const std::size_t threads = std::max<std::size_t>(s.threads, 1);
  std::vector<Rows> fine(p), coarse(p);
  parallel_for(p, threads, [&](std::size_t j) {
    m.main[j] = gam_basis(X + j, n, p, categorical[j], s.n_knots, s.degree);
    fine[j] = rows_of(m.main[j], X + j, n, p);
  });

  double sw = 0, swy = 0;
  for (std::size_t i = 0; i < n; ++i) sw += w[i], swy += w[i] * y[i];
  std::vector<double> eta(n), r(n), h(w, w + n);
  double intercept = 0;
  if (s.logistic) {
    // Clamping the mean keeps the log-odds finite, within about 13.8 either way, when all
    // responses are 0 or all are 1.
    double pbar = sw > 0 ? std::min(std::max(swy / sw, 1e-6), 1 - 1e-6) : 0.5;
    intercept = std::log(pbar / (1 - pbar));
  } else {
    intercept = sw > 0 ? swy / sw : 0;
  }
  std::fill(eta.begin(), eta.end(), intercept);

  std::vector<Block> mains(p);
  for (std::size_t j = 0; j < p; ++j) {
    Block& B = mains[j];
    B.a = &fine[j];
    B.width = fine[j].width;
    B.coef.assign(B.width, 0.0);
    B.penalty = smoothing(m.main[j]);
    for (double& v : B.penalty) v *= s.reg_alpha;
  }
  std::vector<Block> pair_blocks;
  std::vector<Block*> active;
  // active holds addresses into mains, and later into pair_blocks, so neither vector may be
  // resized once its blocks are listed.
  for (auto& B : mains) active.push_back(&B);
  int iterations = 0;

  // Penalised least squares (once, weights fixed) or Newton steps, each a
  // sweep over the blocks on the working response.
  auto run = [&](int max_iter) {
    // The weights stay fixed here, so a gram built in the first run is reused when the pairs join
    // in the second.
    if (!s.logistic) {
      for (Block* B : active)
        if (B->gram.empty()) make_gram(*B, n, h.data(), threads);
      for (std::size_t i = 0; i < n; ++i) r[i] = y[i] - eta[i];
      double total = 0;
      for (std::size_t i = 0; i < n; ++i) total += h[i] * r[i] * r[i];
      for (int it = 0; it < max_iter; ++it) {
        ++iterations;
        // The loop ends when the fall is not above tol times the weighted squares at the start of
        // this run: with total 50 and tol 0.001, a fall of 0.05 or less stops it. The negated
        // comparison also stops on NaN.
        double fall = sweep(active, n, h.data(), r, eta.data(), intercept);
        double left = 0;
        for (std::size_t i = 0; i < n; ++i) left += h[i] * r[i] * r[i];
        // relative to what there was to explain: sweeps that only move shares
        // between overlapping blocks change the fit by less than this
        if (!(fall > s.tol * total) || left <= 1e-300 * (total + 1)) break;
      }
      return;
    }
    double dev = log_loss(y, w, eta, n);
    for (int it = 0; it < max_iter; ++it) {
      ++iterations;
      // The working residual is relative to the current eta, so a sweep fits just the next step.
      // For eta = 0 and y = 1, pr is 0.5, v is 0.25 and r is 2. The floor on v avoids dividing by
      // zero when a probability saturates.
      for (std::size_t i = 0; i < n; ++i) {
        double pr = sigmoid(eta[i]);
        double v = std::max(pr * (1 - pr), 1e-6);
        h[i] = w[i] * v;
        r[i] = (y[i] - pr) / v;
      }
      // h changes with every Newton step, so the grams have to be rebuilt before the sweep uses
      // them.
      for (Block* B : active) make_gram(*B, n, h.data(), threads);
      sweep(active, n, h.data(), r, eta.data(), intercept);
      double next = log_loss(y, w, eta, n);
      // Written as a negation so that a rise in the loss or a NaN ends the loop too.
      bool done = !(dev - next > s.tol * (std::fabs(next) + 1e-300));
      dev = next;
      if (done) break;
    }
  };
  run(s.max_iter);

  // the strongest pairs on what the main effects leave
  if (s.interact_num > 0 && p >= 2) {
    // The working response is recomputed from the final eta, because the last sweep changed eta
    // after r and h were set.
    std::vector<double> rr(n), hh(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (s.logistic) {
        double pr = sigmoid(eta[i]);
        double v = std::max(pr * (1 - pr), 1e-6);
        rr[i] = (y[i] - pr) / v;
        hh[i] = w[i] * v;
      } else {
        rr[i] = y[i] - eta[i];
        hh[i] = w[i];
      }
    }
    std::vector<double> score = gam_pair_scores(m, X, n, rr.data(), hh.data(), threads);
    std::vector<std::size_t> order(score.size());
    std::iota(order.begin(), order.end(), 0);
    // A stable sort keeps tied pairs in index order, so the choice among them is reproducible.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return score[a] > score[b]; });
    std::vector<std::pair<std::size_t, std::size_t>> chosen;
    std::vector<std::pair<std::size_t, std::size_t>> all;
    for (std::size_t j = 0; j < p; ++j)
      for (std::size_t k = j + 1; k < p; ++k) all.emplace_back(j, k);
    // Pairs with a score that is not positive are passed over, so fewer than interact_num may be
    // chosen.
    for (std::size_t o = 0; o < order.size() && chosen.size() < static_cast<std::size_t>(s.interact_num); ++o)
      if (score[order[o]] > 0) chosen.push_back(all[order[o]]);
    // The model lists pairs by feature index, not by strength; pair_blocks and m.pairs share this
    // order.
    std::sort(chosen.begin(), chosen.end());
    // Coarser bases keep the tensor product small: 10 knots become 5, which at degree 3 is 7
    // columns a side and 49 for the pair.
    int coarse_knots = std::max(3, s.n_knots / 2);
    std::vector<bool> needs(p, false);
    for (auto& c : chosen) needs[c.first] = needs[c.second] = true;
    parallel_for(p, threads, [&](std::size_t j) {
      // Features in no chosen pair keep a default coarse basis, which must not be evaluated.
      if (!needs[j]) return;
      m.coarse[j] = gam_basis(X + j, n, p, categorical[j], coarse_knots, s.degree);
      coarse[j] = rows_of(m.coarse[j], X + j, n, p);
    });
    pair_blocks.resize(chosen.size());
    for (std::size_t c = 0; c < chosen.size(); ++c) {
      std::size_t j = chosen[c].first, k = chosen[c].second;
      Block& B = pair_blocks[c];
      B.a = &coarse[j];
      B.b = &coarse[k];
      std::size_t mj = coarse[j].width, mk = coarse[k].width;
      B.width = mj * mk;
      B.coef.assign(B.width, 0.0);
      std::vector<double> Sj = smoothing(m.coarse[j]), Sk = smoothing(m.coarse[k]);
      B.penalty.assign(B.width * B.width, 0.0);
      for (std::size_t a = 0; a < mj; ++a)
        for (std::size_t b = 0; b < mk; ++b)
          for (std::size_t a2 = 0; a2 < mj; ++a2)
            for (std::size_t b2 = 0; b2 < mk; ++b2) {
              // Each feature's penalty acts along its own direction while the other's column is
              // held fixed; on the diagonal both contribute.
              double v = (b == b2 ? Sj[a * mj + a2] : 0.0) + (a == a2 ? Sk[b * mk + b2] : 0.0);
              B.penalty[(a * mk + b) * B.width + a2 * mk + b2] = s.reg_alpha * v;
            }
      GamPair gp;
      gp.j = j;
      gp.k = k;
      m.pairs.push_back(gp);
    }
    if (!pair_blocks.empty()) {
      // The main effects stay active, so the second run adjusts them together with the pairs,
      // starting from their first fit.
      for (auto& B : pair_blocks) active.push_back(&B);
      run(s.max_iter);
    }
  }

  for (std::size_t j = 0; j < p; ++j) m.main_coef.push_back(mains[j].coef);

  // Purify each pair on the training rows: what it shares with either
  // feature's main-effect basis (and its mean) moves to the main effect.
  if (!m.pairs.empty()) {
    // Purification projects with the original weights w, also for a logistic fit, where h has
    // become the Newton weights.
    std::vector<double> wv(w, w + n);
    std::vector<Block> plain(p);
    std::vector<bool> made(p, false);
    for (std::size_t c = 0; c < m.pairs.size(); ++c) {
      GamPair& gp = m.pairs[c];
      gp.coef = pair_blocks[c].coef;
      gp.adj_j.assign(fine[gp.j].width, 0.0);
      gp.adj_k.assign(fine[gp.k].width, 0.0);
      std::vector<double> f(n);
      for (std::size_t i = 0; i < n; ++i) f[i] = pair_blocks[c].value(i);
      for (std::size_t side : {gp.j, gp.k})
        if (!made[side]) {
          // This block serves only as a projection onto the main-effect basis: its penalty is
          // zero, and its gram is built once and shared by all pairs that use the feature.
          plain[side].a = &fine[side];
          plain[side].width = fine[side].width;
          plain[side].penalty.assign(plain[side].width * plain[side].width, 0.0);
          make_gram(plain[side], n, wv.data(), threads);
          made[side] = true;
        }
      // Removing one feature's share can bring back some of the other's when the two are
      // dependent, so the projections alternate for four rounds.
      for (int round = 0; round < 4; ++round) {
        for (int which = 0; which < 2; ++which) {
          std::size_t side = which == 0 ? gp.j : gp.k;
          Block& B = plain[side];
          std::vector<double> rhs(B.width, 0.0);
          for (std::size_t i = 0; i < n; ++i) {
            double t = w[i] * f[i];
            B.row(i, [&](std::size_t col, double v) { rhs[col] += t * v; });
          }
          std::vector<double> a = solve_block(B, rhs);
          for (std::size_t i = 0; i < n; ++i) {
            double d = 0;
            B.row(i, [&](std::size_t col, double v) { d += a[col] * v; });
            f[i] -= d;
          }
          std::vector<double>& adj = which == 0 ? gp.adj_j : gp.adj_k;
          // What leaves the pair enters the main effect, so their sum is unchanged: a share of 0.3
          // makes adj fall by 0.3 and main_coef rise by 0.3.
          for (std::size_t q = 0; q < B.width; ++q) {
            adj[q] -= a[q];
            m.main_coef[side][q] += a[q];
          }
        }
        double mu = 0;
        for (std::size_t i = 0; i < n; ++i) mu += w[i] * f[i];
        mu = sw > 0 ? mu / sw : 0;
        for (std::size_t i = 0; i < n; ++i) f[i] -= mu;
        // The same balance for the mean: the pair's constant gives up exactly what the intercept
        // gains.
        gp.constant -= mu;
        intercept += mu;
      }
    }
  }

  // centre the main effects on the training rows
  m.main_offset.assign(p, 0.0);
  // This has to follow purification, which still changes main_coef. The weighted mean goes into
  // the intercept, and gam_main_effect subtracts it again, so predictions keep their value.
  for (std::size_t j = 0; j < p; ++j) {
    Block B;
    B.a = &fine[j];
    B.width = fine[j].width;
    B.coef = m.main_coef[j];
    double mu = 0;
    for (std::size_t i = 0; i < n; ++i) mu += w[i] * B.value(i);
    mu = sw > 0 ? mu / sw : 0;
    m.main_offset[j] = mu;
    intercept += mu;
  }
  m.intercept = intercept;
  m.iterations = iterations;
  return m;
}

namespace {

// v is scratch space for nnz() values, and coef must have the basis's width.
double basis_dot(const GamBasis& b, double x, const std::vector<double>& coef, double* v) {
  std::size_t s = b.eval(x, v);
  double out = 0;
  for (std::size_t q = 0; q < b.nnz(); ++q) out += coef[s + q] * v[q];
  return out;
}

}  // namespace

// X has all m.p columns, of which only column j is read. The effect is centred and leaves out the
// intercept.
void gam_main_effect(const GamModel& m, std::size_t j, const double* X, std::size_t n, double* out) {
  double v[8];
  for (std::size_t i = 0; i < n; ++i) out[i] = basis_dot(m.main[j], X[i * m.p + j], m.main_coef[j], v) - m.main_offset[j];
}

// q indexes m.pairs, not the features. The effect is the tensor surface plus the constant and the
// two corrections left by purification.
void gam_pair_effect(const GamModel& m, std::size_t q, const double* X, std::size_t n, double* out) {
  const GamPair& gp = m.pairs[q];
  const GamBasis &bj = m.coarse[gp.j], &bk = m.coarse[gp.k];
  const std::size_t wk = bk.width(), nj = bj.nnz(), nk = bk.nnz();
  double vj[8], vk[8], v[8];
  for (std::size_t i = 0; i < n; ++i) {
    const double* x = X + i * m.p;
    std::size_t sj = bj.eval(x[gp.j], vj), sk = bk.eval(x[gp.k], vk);
    double s = gp.constant;
    for (std::size_t a = 0; a < nj; ++a)
      for (std::size_t b = 0; b < nk; ++b) s += gp.coef[(sj + a) * wk + sk + b] * vj[a] * vk[b];
    // The corrections were fitted on the main-effect bases, so they are evaluated there and not on
    // the coarse ones.
    s += basis_dot(m.main[gp.j], x[gp.j], gp.adj_j, v);
    s += basis_dot(m.main[gp.k], x[gp.k], gp.adj_k, v);
    out[i] = s;
  }
}

// Writes the additive score; for a logistic fit that is the log-odds, as no sigmoid is applied.
void gam_predict(const GamModel& m, const double* X, std::size_t n, double* out) {
  // rows are independent: stretches of them go to every core
  parallel_ranges(n, thread_budget(), 4096, [&](std::size_t lo, std::size_t hi) {
    // A range writes only its own slice of out and has its own buffer e, so ranges do not
    // interfere.
    const std::size_t k = hi - lo;
    const double* Xr = X + lo * m.p;
    double* o = out + lo;
    std::fill(o, o + k, m.intercept);
    std::vector<double> e(k);
    for (std::size_t j = 0; j < m.p; ++j) {
      gam_main_effect(m, j, Xr, k, e.data());
      for (std::size_t i = 0; i < k; ++i) o[i] += e[i];
    }
    for (std::size_t q = 0; q < m.pairs.size(); ++q) {
      gam_pair_effect(m, q, Xr, k, e.data());
      for (std::size_t i = 0; i < k; ++i) o[i] += e[i];
    }
  });
}

}  // namespace core
}  // namespace tarsic
