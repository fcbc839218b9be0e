// Kernel independence tests on random Fourier features: the pieces of the
// unconditional and the conditional test, over row-major n x d matrices.
//
// The conditional test splits into a conditioning side (the features of z,
// their covariance and its pseudo-inverse), a target side (the residuals of
// the target's features given z) and a candidate side, so that a search
// testing many candidates under one conditioning set computes the first two
// once. Every function gives the same numbers whether its parts are shared
// or not.
#pragma once

#include <cstddef>
#include <vector>

namespace tarsic {
namespace core {
namespace fourier {

// A dense row-major matrix.
struct Matrix {
  std::size_t rows = 0, cols = 0;
  std::vector<double> v;
  Matrix() = default;
  Matrix(std::size_t r, std::size_t c, double fill = 0.0) : rows(r), cols(c), v(r * c, fill) {}
  double& at(std::size_t i, std::size_t j) { return v[i * cols + j]; }
  double at(std::size_t i, std::size_t j) const { return v[i * cols + j]; }
};

// Variance of n values (divisor n); NaN for no values or a non-finite one.
double variance(const double* x, std::size_t n, std::size_t stride = 1);

// Columns minus their means over their standard deviations (divisor n); a
// zero deviation counts as 1, so a constant column becomes zeros. `x` is
// read with row stride `stride` (>= d); `out` is n x d.
void normalize(const double* x, std::size_t n, std::size_t d, std::size_t stride, double* out);

// Median of the Euclidean distances between the pairs i > j of the first
// `r1` rows of x (n x d, row stride `stride`); zero distances count. Found
// by selection, without a distance matrix. 0 rows or 1 row give NaN.
double median_distance(const double* x, std::size_t r1, std::size_t d, std::size_t stride);

// sqrt(2) cos(x w^T + b): x n x d (row stride `stride`), w k x d, b k;
// `out` n x k.
void fourier_features(const double* x, std::size_t n, std::size_t d, std::size_t stride, const double* w,
                      const double* b, std::size_t k, double* out);

// The statistic and the weights of its chi-square mixture.
struct TestStat {
  double stat = 0.0;
  std::vector<double> weights;  // strictly positive eigenvalues, descending
};

// Eigenvalues of the symmetric matrix a (n x n), ascending; with `vectors`
// the eigenvectors as its columns (cyclic Jacobi: accurate for the small
// matrices of these tests).
std::vector<double> symmetric_eigen(const Matrix& a, Matrix* vectors = nullptr);

// Moore-Penrose pseudo-inverse of a symmetric matrix, singular values below
// 1e-15 times the largest cut (numpy's default).
Matrix symmetric_pinv(const Matrix& a);

// The unconditional test from standardised features f_x, f_y (n x q each):
// stat = r |Cov(f_x, f_y)|^2, weights from the uncentred covariance of the
// products of the centred columns.
TestStat unconditional(const Matrix& fx, const Matrix& fy, double r);

// The conditioning side: f_z (n x m, standardised), i_Czz = pinv(Czz +
// 1e-10 I) and f_z i_Czz.
struct Conditioning {
  Matrix fz_centred;  // f_z minus its column means
  Matrix izz;         // m x m
  Matrix z_izz;       // n x m
};
Conditioning conditioning(const Matrix& fz);

// The target side given the conditioning: f_y (n x q, standardised), its
// covariance with f_z, i_Czz Czy and the residuals f_y - f_z i_Czz Czy.
struct Target {
  Matrix fy_centred;
  Matrix izz_czy;  // m x q
  Matrix res;      // n x q
};
Target target(const Conditioning& c, const Matrix& fy);

// The conditional test of one candidate's standardised features f_x given
// the two shared sides; the statistic is scaled by r.
TestStat conditional(const Conditioning& c, const Target& t, const Matrix& fx, double r);

}  // namespace fourier
}  // namespace core
}  // namespace tarsic
