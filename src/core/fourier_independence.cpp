/*
 * Computes statistics for unconditional and conditional independence from matrices of random
 * Fourier features, each with the positive eigenvalues that weight it. For the conditional case
 * conditioning() comes first, target() uses its result, and conditional() combines both with the
 * features of x, so the inverse for z and the residuals of y can be reused. The matrices of one
 * test must hold the same observations in the same row order. Eigenvalues and pseudo-inverses both
 * rest on the Jacobi solver symmetric_eigen().
 */
#include "core/fourier_independence.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace tarsic {
namespace core {
namespace fourier {

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<double> column_means(const Matrix& a) {
  std::vector<double> mean(a.cols, 0.0);
  for (std::size_t i = 0; i < a.rows; ++i)
    for (std::size_t j = 0; j < a.cols; ++j) mean[j] += a.at(i, j);
  for (double& m : mean) m /= static_cast<double>(a.rows);
  return mean;
}

Matrix centred(const Matrix& a) {
  Matrix out = a;
  const std::vector<double> mean = column_means(a);
  for (std::size_t i = 0; i < a.rows; ++i)
    for (std::size_t j = 0; j < a.cols; ++j) out.at(i, j) -= mean[j];
  return out;
}

// a^T b / div for two matrices of the same rows.
Matrix cross(const Matrix& a, const Matrix& b, double div) {
  Matrix out(a.cols, b.cols);
  // The sum is built one observation at a time, which reads both row-major matrices in memory
  // order.
  for (std::size_t i = 0; i < a.rows; ++i) {
    const double* ar = &a.v[i * a.cols];
    const double* br = &b.v[i * b.cols];
    for (std::size_t p = 0; p < a.cols; ++p) {
      const double ap = ar[p];
      double* o = &out.v[p * b.cols];
      for (std::size_t q = 0; q < b.cols; ++q) o[q] += ap * br[q];
    }
  }
  for (double& x : out.v) x /= div;
  return out;
}

// a b
Matrix product(const Matrix& a, const Matrix& b) {
  if (a.cols != b.rows) throw std::invalid_argument("matrix shapes do not match");
  Matrix out(a.rows, b.cols);
  for (std::size_t i = 0; i < a.rows; ++i)
    for (std::size_t k = 0; k < a.cols; ++k) {
      const double aik = a.at(i, k);
      for (std::size_t j = 0; j < b.cols; ++j) out.at(i, j) += aik * b.at(k, j);
    }
  return out;
}

// a b^T
Matrix product_t(const Matrix& a, const Matrix& b) {
  // Entry (i, j) is the dot product of row i of `a` and row j of `b`, so both need the same number
  // of columns and no transpose has to be stored.
  Matrix out(a.rows, b.rows);
  for (std::size_t i = 0; i < a.rows; ++i)
    for (std::size_t j = 0; j < b.rows; ++j) {
      double s = 0.0;
      for (std::size_t k = 0; k < a.cols; ++k) s += a.at(i, k) * b.at(j, k);
      out.at(i, j) = s;
    }
  return out;
}

// Uncentred second moments of the products res_x[:, j] res_y[:, k] (column
// k * q + j), divisor r, then its positive eigenvalues.
std::vector<double> product_weights(const Matrix& res_x, const Matrix& res_y, double r) {
  // One column per pair of residual columns: 5 by 5 features give 25 products and a 25 x 25
  // matrix, so the eigenvalue step grows quickly with the feature counts.
  const std::size_t qx = res_x.cols, qy = res_y.cols, w = qx * qy;
  Matrix cov(w, w);
  std::vector<double> p(w);
  for (std::size_t i = 0; i < res_x.rows; ++i) {
    for (std::size_t k = 0; k < qy; ++k)
      for (std::size_t j = 0; j < qx; ++j) p[k * qx + j] = res_x.at(i, j) * res_y.at(i, k);
    // Only the upper triangle is summed, as the matrix is symmetric; the loop after this one
    // scales it and mirrors it.
    for (std::size_t a = 0; a < w; ++a) {
      const double pa = p[a];
      double* row = &cov.v[a * w];
      for (std::size_t b = a; b < w; ++b) row[b] += pa * p[b];
    }
  }
  for (std::size_t a = 0; a < w; ++a)
    for (std::size_t b = a; b < w; ++b) {
      cov.at(a, b) /= r;
      cov.at(b, a) = cov.at(a, b);
    }
  std::vector<double> eig = symmetric_eigen(cov);
  std::vector<double> positive;
  // The eigenvalues arrive in ascending order, so reading backwards puts the largest first. Zeros
  // and the small negatives that rounding can leave are dropped, and so is NaN, which makes the
  // list empty for non-finite input.
  for (auto it = eig.rbegin(); it != eig.rend(); ++it)
    if (*it > 0.0) positive.push_back(*it);
  return positive;
}

double sum_squares(const Matrix& a) {
  double s = 0.0;
  for (double x : a.v) s += x * x;
  return s;
}

}  // namespace

// Divides by n, not n - 1: the values 1, 2, 3, 4 have mean 2.5 and squared deviations summing to
// 5, which gives 1.25.
double variance(const double* x, std::size_t n, std::size_t stride) {
  if (n == 0) return kNaN;
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum += x[i * stride];
  const double mean = sum / static_cast<double>(n);
  double ss = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double e = x[i * stride] - mean;
    ss += e * e;
  }
  return ss / static_cast<double>(n);
}

void normalize(const double* x, std::size_t n, std::size_t d, std::size_t stride, double* out) {
  for (std::size_t j = 0; j < d; ++j) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += x[i * stride + j];
    const double mean = sum / static_cast<double>(n);
    double ss = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double e = x[i * stride + j] - mean;
      ss += e * e;
    }
    double sd = std::sqrt(ss / static_cast<double>(n));
    // A constant column has no spread; dividing by 1 leaves it at zero instead of NaN.
    if (sd == 0.0) sd = 1.0;
    for (std::size_t i = 0; i < n; ++i) out[i * d + j] = (x[i * stride + j] - mean) / sd;
  }
}

double median_distance(const double* x, std::size_t r1, std::size_t d, std::size_t stride) {
  if (r1 < 2) return kNaN;
  std::vector<double> dist;
  dist.reserve(r1 * (r1 - 1) / 2);
  for (std::size_t i = 1; i < r1; ++i)
    for (std::size_t j = 0; j < i; ++j) {
      if (d == 1) {
        dist.push_back(std::fabs(x[i * stride] - x[j * stride]));
        continue;
      }
      double s = 0.0;
      for (std::size_t k = 0; k < d; ++k) {
        const double e = x[i * stride + k] - x[j * stride + k];
        s += e * e;
      }
      dist.push_back(std::sqrt(s));
    }
  // NaN distances make numpy's median NaN
  for (double v : dist)
    if (std::isnan(v)) return kNaN;
  const std::size_t count = dist.size(), mid = count / 2;
  // Afterwards nothing before `mid` exceeds dist[mid], so the lower middle value is simply the
  // largest of the front part. With 6 distances mid is 3: dist[3] is the fourth smallest and the
  // maximum before it the third. NaN has to be ruled out earlier because it would break the
  // ordering.
  std::nth_element(dist.begin(), dist.begin() + mid, dist.end());
  const double upper = dist[mid];
  if (count % 2 == 1) return upper;
  const double lower = *std::max_element(dist.begin(), dist.begin() + mid);
  return (lower + upper) / 2.0;
}

void fourier_features(const double* x, std::size_t n, std::size_t d, std::size_t stride, const double* w,
                      const double* b, std::size_t k, double* out) {
  // With phases drawn uniformly over a full turn, the factor sqrt(2) makes the product of two
  // rows' features equal, in expectation, the kernel whose frequencies `w` samples.
  const double root2 = std::sqrt(2.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t f = 0; f < k; ++f) {
      double s = 0.0;
      for (std::size_t j = 0; j < d; ++j) s += x[i * stride + j] * w[f * d + j];
      out[i * k + f] = root2 * std::cos(s + b[f]);
    }
}

// Cyclic Jacobi method: each rotation zeroes one off-diagonal pair, later ones disturb it less and
// less, and the diagonal settles at the eigenvalues while `v` gathers the rotations. Values come
// back ascending, with the matching eigenvectors as columns.
std::vector<double> symmetric_eigen(const Matrix& a, Matrix* vectors) {
  const std::size_t n = a.rows;
  if (a.cols != n) throw std::invalid_argument("symmetric_eigen needs a square matrix");
  Matrix m = a;
  Matrix v(n, n);
  for (std::size_t i = 0; i < n; ++i) v.at(i, i) = 1.0;
  for (const double x : m.v)
    if (!std::isfinite(x)) {
      if (vectors) *vectors = Matrix(n, n, kNaN);
      return std::vector<double>(n, kNaN);
    }
  for (int sweep = 0; sweep < 100; ++sweep) {
    double off = 0.0, total = 0.0;
    for (std::size_t p = 0; p < n; ++p)
      for (std::size_t q = 0; q < n; ++q) {
        const double s = m.at(p, q) * m.at(p, q);
        total += s;
        if (p != q) off += s;
      }
    // Both sums hold squares, so 1e-32 means off-diagonal entries of about 1e-16 of the matrix's
    // overall size. The sweep limit ends the loop if that is not reached.
    if (off <= 1e-32 * total || off == 0.0) break;
    for (std::size_t p = 0; p + 1 < n; ++p)
      for (std::size_t q = p + 1; q < n; ++q) {
        const double apq = m.at(p, q);
        if (apq == 0.0) continue;
        // Takes the smaller of the two possible rotation angles, at most 45 degrees, which keeps
        // the process stable. For diagonal entries 2 and 2 with 1 beside them, theta is 0, t is 1,
        // and the diagonal becomes 1 and 3.
        const double theta = (m.at(q, q) - m.at(p, p)) / (2.0 * apq);
        const double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
        for (std::size_t k = 0; k < n; ++k) {
          const double mkp = m.at(k, p), mkq = m.at(k, q);
          m.at(k, p) = c * mkp - s * mkq;
          m.at(k, q) = s * mkp + c * mkq;
        }
        // The rows are rotated from the result of the column pass; both passes together keep the
        // matrix symmetric and its eigenvalues unchanged.
        for (std::size_t k = 0; k < n; ++k) {
          const double mpk = m.at(p, k), mqk = m.at(q, k);
          m.at(p, k) = c * mpk - s * mqk;
          m.at(q, k) = s * mpk + c * mqk;
        }
        for (std::size_t k = 0; k < n; ++k) {
          const double vkp = v.at(k, p), vkq = v.at(k, q);
          v.at(k, p) = c * vkp - s * vkq;
          v.at(k, q) = s * vkp + c * vkq;
        }
      }
  }
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  // Sorts positions rather than values, so that each eigenvector column can be moved along with
  // its eigenvalue.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t i, std::size_t j) { return m.at(i, i) < m.at(j, j); });
  std::vector<double> values(n);
  Matrix sorted(n, n);
  for (std::size_t k = 0; k < n; ++k) {
    values[k] = m.at(order[k], order[k]);
    for (std::size_t i = 0; i < n; ++i) sorted.at(i, k) = v.at(i, order[k]);
  }
  if (vectors) *vectors = sorted;
  return values;
}

Matrix symmetric_pinv(const Matrix& a) {
  const std::size_t n = a.rows;
  Matrix v;
  const std::vector<double> eig = symmetric_eigen(a, &v);
  double largest = 0.0;
  for (double e : eig) largest = std::max(largest, std::fabs(e));
  // The cutoff is relative to the largest eigenvalue, so scaling the matrix does not change which
  // directions count as zero.
  const double cut = 1e-15 * largest;
  Matrix out(n, n);
  for (std::size_t k = 0; k < n; ++k) {
    // Written as a negation so that NaN eigenvalues are skipped as well as the tiny ones, whose
    // inverses would swamp the result.
    if (!(std::fabs(eig[k]) > cut)) continue;
    const double inv = 1.0 / eig[k];
    for (std::size_t i = 0; i < n; ++i) {
      const double vik = v.at(i, k) * inv;
      for (std::size_t j = 0; j < n; ++j) out.at(i, j) += vik * v.at(j, k);
    }
  }
  return out;
}

TestStat unconditional(const Matrix& fx, const Matrix& fy, double r) {
  const double n = static_cast<double>(fx.rows);
  const Matrix cx = centred(fx), cy = centred(fy);
  TestStat out;
  // The squared entries of the cross-covariance are summed and scaled by r. The covariance divides
  // by n - 1, whereas the weights below divide by r.
  out.stat = r * sum_squares(cross(cx, cy, n - 1.0));
  out.weights = product_weights(cx, cy, r);
  return out;
}

Conditioning conditioning(const Matrix& fz) {
  Conditioning c;
  c.fz_centred = centred(fz);
  Matrix czz = cross(c.fz_centred, c.fz_centred, static_cast<double>(fz.rows) - 1.0);
  // The small ridge must be added before the inversion; it lifts directions in which the features
  // of z are nearly collinear.
  for (std::size_t i = 0; i < czz.rows; ++i) czz.at(i, i) += 1e-10;
  c.izz = symmetric_pinv(czz);
  // Uses `fz` as passed, not its centred copy. Multiplied by a covariance with z, this gives the
  // fitted values that target() and conditional() subtract.
  c.z_izz = product(fz, c.izz);
  return c;
}

Target target(const Conditioning& c, const Matrix& fy) {
  Target t;
  t.fy_centred = centred(fy);
  const Matrix czy = cross(c.fz_centred, t.fy_centred, static_cast<double>(fy.rows) - 1.0);
  // These regression coefficients of y on z are kept so that conditional() needs no further solve
  // for each x.
  t.izz_czy = product(c.izz, czy);
  t.res = fy;
  const Matrix e = product(c.z_izz, czy);
  for (std::size_t i = 0; i < t.res.v.size(); ++i) t.res.v[i] -= e.v[i];
  return t;
}

TestStat conditional(const Conditioning& c, const Target& t, const Matrix& fx, double r) {
  const double div = static_cast<double>(fx.rows) - 1.0;
  const Matrix cx = centred(fx);
  const Matrix cxy = cross(cx, t.fy_centred, div);
  const Matrix cxz = cross(cx, c.fz_centred, div);  // q x m
  // Becomes the partial covariance Cxy - Cxz Czz^-1 Czy, the part of the link between x and y that
  // a linear fit on the features of z does not explain.
  Matrix cxy_z = cxy;
  const Matrix adj = product(cxz, t.izz_czy);
  for (std::size_t i = 0; i < cxy_z.v.size(); ++i) cxy_z.v[i] -= adj.v[i];
  Matrix res_x = fx;
  // `cxz` is stored as q x m, so multiplying by its transpose yields the n x q fitted values of x.
  const Matrix e = product_t(c.z_izz, cxz);  // n x q
  for (std::size_t i = 0; i < res_x.v.size(); ++i) res_x.v[i] -= e.v[i];
  TestStat out;
  out.stat = r * sum_squares(cxy_z);
  // The weights come from the residuals of both sides, so `t` must have been built from the same
  // `c`.
  out.weights = product_weights(res_x, t.res, r);
  return out;
}

}  // namespace fourier
}  // namespace core
}  // namespace tarsic
