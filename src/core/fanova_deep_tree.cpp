/*
 * Evaluates the soft-split segment of a neural-tree pair effect and fits a spline under monotone
 * constraints. The segment turns each row's split value into leaf memberships through the logistic
 * and adds its result to the caller's output. The fit reduces its rows once to normal equations,
 * then rewrites the monotone coefficients as signed steps so that the order constraints become
 * plain bounds at zero. An active-set loop solves that bounded problem, and the solution is mapped
 * back to coefficients.
 */
#include "fanova_deep_tree.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ridge.hpp"

namespace tarsic::core::fanova {

double logistic(double z) {
  // Each branch exponentiates a number that is not positive, so exp stays within [0, 1] however
  // large z is.
  if (z >= 0) return 1.0 / (1.0 + std::exp(-z));
  double e = std::exp(z);
  return e / (1.0 + e);
}

void deep_tree_segment(const double* X, std::size_t rows, std::size_t stride, std::int64_t a, std::int64_t b,
                       std::int64_t split, const double* lower, const double* upper, const double* coef,
                       std::size_t p, const double* intercept, std::size_t leaves, double temperature,
                       const double denominators[3], double* out) {
  const double inf = std::numeric_limits<double>::infinity();
  const auto A = static_cast<std::size_t>(a), B = static_cast<std::size_t>(b), S = static_cast<std::size_t>(split);
  for (std::size_t s = 0; s < rows; ++s) {
    const double* x = X + s * stride;
    double ca = 0.0, cb = 0.0, ci = 0.0;
    for (std::size_t l = 0; l < leaves; ++l) {
      double m;
      // The lower bound is tested first, so a leaf infinite on both sides lands here and, for a
      // positive temperature, gets membership 1.
      if (lower[l] == -inf) m = 1.0 - logistic((x[S] - upper[l]) / temperature);
      else if (upper[l] == inf) m = logistic((x[S] - lower[l]) / temperature);
      else continue;
      ca += m * coef[l * p + A];
      cb += m * coef[l * p + B];
      ci += m * intercept[l];
    }
    out[s] += (ca / denominators[0]) * x[A] + (cb / denominators[1]) * x[B] + ci / denominators[2];
  }
}

namespace {

// beta = M z: identity on free coefficients, on a monotone block a running sum
// of its first entry and signed non-negative steps.
struct Map {
  std::size_t k;
  std::vector<double> M;          // k x k, row-major
  std::vector<bool> bounded;      // z_i >= 0
};

// For a block of three with d = -1 the rows of M are [1 0 0], [1 -1 0], [1 -1 -1]: z = (5, 2, 1)
// gives 5, 3, 2. The first entry of a block stays unbounded because it sets the level, not a step.
Map make_map(std::size_t k1, std::size_t k2, int d1, int d2) {
  Map m;
  m.k = 1 + k1 + k2;
  m.M.assign(m.k * m.k, 0.0);
  m.bounded.assign(m.k, false);
  m.M[0] = 1.0;
  auto block = [&](std::size_t start, std::size_t len, int d) {
    bool mono = d == 1 || d == -1;
    for (std::size_t i = 0; i < len; ++i) {
      if (!mono) {
        m.M[(start + i) * m.k + start + i] = 1.0;
        continue;
      }
      m.M[(start + i) * m.k + start] = 1.0;
      for (std::size_t j = 1; j <= i; ++j) m.M[(start + i) * m.k + start + j] = static_cast<double>(d);
    }
    if (mono)
      for (std::size_t j = 1; j < len; ++j) m.bounded[start + j] = true;
  };
  block(1, k1, d1);
  block(1 + k1, k2, d2);
  return m;
}

}  // namespace

MonotoneFit monotone_spline_fit(const double* B1, std::size_t k1, const double* B2, std::size_t k2, const double* y,
                                std::size_t n, int direction1, int direction2, double alpha) {
  const std::size_t k = 1 + k1 + k2;
  // normal equations of the design [1 | B1 | B2]: G = D'D + alpha P, h = D'y
  std::vector<double> G(k * k, 0.0), h(k, 0.0), row(k);
  double yy = 0.0;
  for (std::size_t s = 0; s < n; ++s) {
    row[0] = 1.0;
    for (std::size_t j = 0; j < k1; ++j) row[1 + j] = B1[s * k1 + j];
    for (std::size_t j = 0; j < k2; ++j) row[1 + k1 + j] = B2[s * k2 + j];
    for (std::size_t i = 0; i < k; ++i) {
      // A zero entry adds nothing to h or to its row of G. Only the upper triangle is summed here;
      // the loop after the rows mirrors it.
      if (row[i] == 0.0) continue;
      h[i] += row[i] * y[s];
      for (std::size_t j = i; j < k; ++j) G[i * k + j] += row[i] * row[j];
    }
    yy += y[s] * y[s];
  }
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = 0; j < i; ++j) G[i * k + j] = G[j * k + i];
  // Starts at 1 so that the intercept is not penalised.
  for (std::size_t i = 1; i < k; ++i) G[i * k + i] += alpha;

  // in z: Q = M'GM, c = -M'h; minimise z'Qz/2 + c'z (times 2: the objective) with z_i >= 0 where bounded
  Map m = make_map(k1, k2, direction1, direction2);
  std::vector<double> GM(k * k, 0.0), Q(k * k, 0.0), c(k, 0.0);
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t l = 0; l < k; ++l) {
      double g = G[i * k + l];
      if (g == 0.0) continue;
      for (std::size_t j = 0; j < k; ++j) GM[i * k + j] += g * m.M[l * k + j];
    }
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = 0; j < k; ++j) {
      double v = 0.0;
      for (std::size_t l = 0; l < k; ++l) v += m.M[l * k + i] * GM[l * k + j];
      Q[i * k + j] = v;
    }
  for (std::size_t i = 0; i < k; ++i) {
    double v = 0.0;
    for (std::size_t l = 0; l < k; ++l) v += m.M[l * k + i] * h[l];
    c[i] = -v;
  }

  // Passive variables are solved for, the others are held at zero. The start, with only the
  // unbounded ones passive, satisfies every bound.
  std::vector<bool> passive(k);
  for (std::size_t i = 0; i < k; ++i) passive[i] = !m.bounded[i];
  std::vector<double> z(k, 0.0), s(k);
  // Solves Q s = -c restricted to the passive variables and leaves s at zero elsewhere.
  auto solve_passive = [&]() {
    std::vector<std::size_t> idx;
    for (std::size_t i = 0; i < k; ++i)
      if (passive[i]) idx.push_back(i);
    std::vector<double> A(idx.size() * idx.size()), r(idx.size());
    for (std::size_t u = 0; u < idx.size(); ++u) {
      r[u] = -c[idx[u]];
      for (std::size_t v = 0; v < idx.size(); ++v) A[u * idx.size() + v] = Q[idx[u] * k + idx[v]];
    }
    if (!idx.empty()) solve_spd(A, r, idx.size());
    std::fill(s.begin(), s.end(), 0.0);
    for (std::size_t u = 0; u < idx.size(); ++u) s[idx[u]] = r[u];
  };
  double scale = 0.0;
  for (std::size_t i = 0; i < k; ++i) scale = std::max(scale, std::fabs(c[i]));
  // Grows with the largest |c|, so the test for a useful release follows the scale of the data.
  const double tol = 1e-12 * (1.0 + scale);
  MonotoneFit fit;
  const std::size_t limit = 50 * k + 100;
  std::size_t iterations = 0;
  bool first = true;
  for (;;) {
    // The first pass skips the release test: z is still all zero, and the free variables must be
    // solved before the gradient means anything.
    if (!first) {
      // the bounded variable whose release lowers the objective most
      std::size_t best = k;
      double most = tol;
      for (std::size_t i = 0; i < k; ++i) {
        if (passive[i]) continue;
        // w is the negative gradient -(c + Qz) at i; above zero, raising z_i from its bound lowers
        // the objective. When none exceeds tol, z is optimal.
        double w = -c[i];
        for (std::size_t j = 0; j < k; ++j) w -= Q[i * k + j] * z[j];
        if (w > most) {
          most = w;
          best = i;
        }
      }
      if (best == k) break;
      passive[best] = true;
    }
    first = false;
    for (;;) {
      // Counts solves over both loops, for k = 10 at most 600. On this exit ok stays false and
      // beta empty.
      if (++iterations > limit) {
        fit.message = "Iteration limit reached";
        return fit;
      }
      solve_passive();
      double step = 1.0;
      bool blocked = false;
      for (std::size_t i = 0; i < k; ++i)
        if (passive[i] && m.bounded[i] && s[i] <= 0.0) {
          blocked = true;
          // The longest step that keeps z_i non-negative: from z = 2 towards s = -1, d is 3 and
          // the step 2/3, which ends at 0.
          double d = z[i] - s[i];
          if (d > 0) step = std::min(step, z[i] / d);
          else step = 0.0;
        }
      if (!blocked) {
        z = s;
        break;
      }
      for (std::size_t i = 0; i < k; ++i) z[i] += step * (s[i] - z[i]);
      // Variables that reached zero, up to rounding, go back to their bound exactly, and the
      // smaller passive set is solved again.
      for (std::size_t i = 0; i < k; ++i)
        if (passive[i] && m.bounded[i] && z[i] <= tol) {
          passive[i] = false;
          z[i] = 0.0;
        }
    }
  }
  fit.beta.assign(k, 0.0);
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = 0; j < k; ++j) fit.beta[i] += m.M[i * k + j] * z[j];
  // |D beta - y|^2 + alpha |beta[1:]|^2 = beta' G beta - 2 h' beta + y'y
  double obj = yy;
  // G already holds the alpha term, so the penalised objective needs no second pass over the rows.
  for (std::size_t i = 0; i < k; ++i) {
    double gb = 0.0;
    for (std::size_t j = 0; j < k; ++j) gb += G[i * k + j] * fit.beta[j];
    obj += fit.beta[i] * gb - 2.0 * h[i] * fit.beta[i];
  }
  fit.objective = obj;
  fit.ok = true;
  return fit;
}

}  // namespace tarsic::core::fanova
