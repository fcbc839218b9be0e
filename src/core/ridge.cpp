/*
 * Fits a weighted linear model by centring the columns and target on their weighted means, forming
 * the normal equations and solving them by Cholesky factorisation. ridge_fit builds the matrix and
 * right-hand side, solve_spd overwrites the latter with the coefficients, and the intercept is
 * then recovered from the means.
 */
#include "core/ridge.hpp"

#include <algorithm>
#include <cmath>

namespace tarsic {
namespace core {

namespace {

// Factors in place, reading and writing only the lower triangle; a false return leaves L partly
// overwritten.
bool cholesky(std::vector<double>& L, std::size_t k) {
  for (std::size_t j = 0; j < k; ++j) {
    double d = L[j * k + j];
    for (std::size_t q = 0; q < j; ++q) d -= L[j * k + q] * L[j * k + q];
    // Written as a negation so that a NaN pivot fails too.
    if (!(d > 0)) return false;
    d = std::sqrt(d);
    L[j * k + j] = d;
    for (std::size_t i = j + 1; i < k; ++i) {
      double s = L[i * k + j];
      for (std::size_t q = 0; q < j; ++q) s -= L[i * k + q] * L[j * k + q];
      L[i * k + j] = s / d;
    }
  }
  return true;
}

}  // namespace

void solve_spd(std::vector<double>& A, std::vector<double>& b, std::size_t k) {
  if (k == 0) return;
  double scale = 0;
  for (std::size_t j = 0; j < k; ++j) scale = std::max(scale, std::fabs(A[j * k + j]));
  if (!(scale > 0)) {
    std::fill(b.begin(), b.end(), 0.0);
    return;
  }
  std::vector<double> L = A;
  double jitter = scale * 1e-12;
  while (!cholesky(L, k)) {
    // The failed attempt has overwritten L, so each retry restarts from A. Shifts grow a
    // hundredfold from 1e-12 of the largest diagonal entry, and the last one factored is 1e-2 of
    // it.
    L = A;
    for (std::size_t j = 0; j < k; ++j) L[j * k + j] += jitter;
    jitter *= 100;
    if (jitter > scale * 10) {  // not even semi-definite: no solution to give
      std::fill(b.begin(), b.end(), 0.0);
      return;
    }
  }
  for (std::size_t i = 0; i < k; ++i) {
    double s = b[i];
    for (std::size_t q = 0; q < i; ++q) s -= L[i * k + q] * b[q];
    b[i] = s / L[i * k + i];
  }
  // Back substitution with the transpose of L, hence the swapped indices.
  for (std::size_t i = k; i-- > 0;) {
    double s = b[i];
    for (std::size_t q = i + 1; q < k; ++q) s -= L[q * k + i] * b[q];
    b[i] = s / L[i * k + i];
  }
}

void ridge_fit(const double* X, std::size_t p, const std::uint32_t* rows, std::size_t m, const double* target,
               const double* w, double lambda, double* coef, double* intercept) {
  double sw = 0, ty = 0;
  std::vector<double> mean(p, 0.0);
  for (std::size_t r = 0; r < m; ++r) {
    std::size_t i = rows[r];
    double wi = w[i];
    sw += wi;
    ty += wi * target[i];
    const double* x = X + i * p;
    for (std::size_t j = 0; j < p; ++j) mean[j] += wi * x[j];
  }
  std::fill(coef, coef + p, 0.0);
  // Also taken when m is 0, before the divisions by sw.
  if (!(sw > 0)) {
    *intercept = 0;
    return;
  }
  ty /= sw;
  for (double& v : mean) v /= sw;
  std::vector<double> A(p * p, 0.0), b(p, 0.0), xc(p);
  for (std::size_t r = 0; r < m; ++r) {
    std::size_t i = rows[r];
    double wi = w[i];
    if (wi == 0) continue;
    const double* x = X + i * p;
    for (std::size_t j = 0; j < p; ++j) xc[j] = x[j] - mean[j];
    double t = wi * (target[i] - ty);
    for (std::size_t j = 0; j < p; ++j) {
      double a = wi * xc[j];
      b[j] += xc[j] * t;
      double* row = &A[j * p];
      for (std::size_t q = 0; q <= j; ++q) row[q] += a * xc[q];
    }
  }
  for (std::size_t j = 0; j < p; ++j) {
    // Only the lower triangle was summed above.
    for (std::size_t q = 0; q < j; ++q) A[q * p + j] = A[j * p + q];
    A[j * p + j] += lambda;
  }
  solve_spd(A, b, p);
  // Undoes the centring: target mean minus each coefficient times its column mean.
  double c = ty;
  for (std::size_t j = 0; j < p; ++j) {
    coef[j] = b[j];
    c -= b[j] * mean[j];
  }
  *intercept = c;
}

}  // namespace core
}  // namespace tarsic
