// The random-Fourier-feature test kernels against plain reference loops: empty
// and one-row input, strided columns, NaN and infinities, widths over an odd
// and an even number of pairs, and the eigen-solver and pseudo-inverse on
// sizes around the vector width.
#include "check.hpp"
#include "core/fourier_independence.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

using namespace tarsic::core::fourier;

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

// A fixed seed makes the draws repeatable, but the standard leaves the algorithm of
// normal_distribution open, so another standard library can yield other values. Checks on these
// matrices therefore need tolerances wide enough for any sample.
Matrix random_matrix(std::size_t r, std::size_t c, unsigned seed) {
  std::mt19937_64 g(seed);
  std::normal_distribution<double> d(0.0, 1.0);
  Matrix m(r, c);
  for (auto& x : m.v) x = d(g);
  return m;
}

// Computes a^T a by adding one row's products at a time, which relies on Matrix(r, c) starting at
// zero. The result is symmetric, and with more Gaussian rows than columns it is also invertible in
// practice.
Matrix gram(const Matrix& a) {
  Matrix out(a.cols, a.cols);
  for (std::size_t i = 0; i < a.rows; ++i)
    for (std::size_t p = 0; p < a.cols; ++p)
      for (std::size_t q = 0; q < a.cols; ++q) out.at(p, q) += a.at(i, p) * a.at(i, q);
  return out;
}

// Passes a.cols as the stride too, because the rows of a Matrix lie next to each other in v.
Matrix normalized(const Matrix& a) {
  Matrix out(a.rows, a.cols);
  normalize(a.v.data(), a.rows, a.cols, a.cols, out.v.data());
  return out;
}

}  // namespace

TEST("normalize standardises strided columns and zeroes a constant one") {
  // three columns read with stride 4 (a fourth column ignored)
  std::vector<double> x = {1, 7, 5, 99, 2, 7, 1, 99, 4, 7, 3, 99};
  std::vector<double> out(9);
  normalize(x.data(), 3, 3, 4, out.data());
  // The divisor is the row count, not one less: the mean is 7/3, the variance 14/9 and sd about
  // 1.247, so the first cell becomes about -1.069.
  double m = (1 + 2 + 4) / 3.0, sd = std::sqrt(((1 - m) * (1 - m) + (2 - m) * (2 - m) + (4 - m) * (4 - m)) / 3);
  CHECK_NEAR(out[0], (1 - m) / sd, 1e-14);
  // The output is packed three to a row even though the input has stride 4, so row 2 of column 0
  // is at index 6.
  CHECK_NEAR(out[6], (4 - m) / sd, 1e-14);
  // The column of sevens has zero deviation; dividing by it would give NaN, so exact zeros are
  // required.
  CHECK_EQ(out[1], 0.0);
  CHECK_EQ(out[7], 0.0);
  normalize(x.data(), 0, 3, 4, out.data());  // no rows: nothing written, no fault
}

TEST("variance is NaN for no values and for a non-finite value") {
  std::vector<double> v = {1, 2, 3, NaN};
  CHECK(std::isnan(variance(v.data(), 0)));
  CHECK(std::isnan(variance(v.data(), 4)));
  v[3] = Inf;
  CHECK(std::isnan(variance(v.data(), 4)));
  // A count of 3 stops before the infinity in v[3]. The squared deviations 1, 0 and 1 over 3 give
  // 2/3.
  CHECK_NEAR(variance(v.data(), 3), 2.0 / 3.0, 1e-15);
  std::vector<double> strided = {1, 0, 3, 0};
  CHECK_NEAR(variance(strided.data(), 2, 2), 1.0, 1e-15);
}

TEST("median distance over odd and even pair counts, leading rows only, NaN") {
  std::vector<double> x = {0, 1, 3, 100};  // pairs of 3 rows: 1, 3, 2 -> median 2
  CHECK_EQ(median_distance(x.data(), 3, 1, 1), 2.0);
  // 4 rows: 1 3 2 100 99 97 -> (3 + 97) / 2
  CHECK_EQ(median_distance(x.data(), 4, 1, 1), 50.0);
  // Fewer than two rows form no pair, so there is no distance to take a median of.
  CHECK(std::isnan(median_distance(x.data(), 1, 1, 1)));
  CHECK(std::isnan(median_distance(x.data(), 0, 1, 1)));
  std::vector<double> two = {0, 0, 3, 4};  // two rows of two columns: distance 5
  CHECK_EQ(median_distance(two.data(), 2, 2, 2), 5.0);
  std::vector<double> bad = {0, NaN, 1};
  // Only the pair (0, 1) has a finite distance, yet the NaN must reach the result instead of being
  // skipped.
  CHECK(std::isnan(median_distance(bad.data(), 3, 1, 1)));
  std::vector<double> ties = {1, 1, 1, 1, 2};  // 6 of the 10 pairs at 0
  CHECK_EQ(median_distance(ties.data(), 5, 1, 1), 0.0);
}

TEST("fourier features match the formula on a strided matrix") {
  std::vector<double> x = {0.5, -1, 9, 2, 0.25, 9};  // 2 rows x 2 columns, stride 3
  std::vector<double> w = {1, 2, -0.5, 3, 0, 1};       // 3 features
  std::vector<double> b = {0.1, 0.2, 0.3};
  std::vector<double> out(6);
  fourier_features(x.data(), 2, 2, 3, w.data(), b.data(), 3, out.data());
  // The weights of one feature lie together: feature 0 uses w[0] and w[1], feature 2 uses w[4] and
  // w[5]. The output has a row per input row, so out[5] is row 1, feature 2.
  CHECK_NEAR(out[0], std::sqrt(2.0) * std::cos(0.5 * 1 + -1 * 2 + 0.1), 1e-15);
  CHECK_NEAR(out[5], std::sqrt(2.0) * std::cos(2 * 0 + 0.25 * 1 + 0.3), 1e-15);
  for (double v : out) CHECK(std::fabs(v) <= std::sqrt(2.0));
}

TEST("eigenvalues and pseudo-inverse of symmetric matrices around the vector width") {
  for (std::size_t n : {1u, 3u, 4u, 5u, 8u, 9u, 25u}) {
    // Three rows more than columns keep the Gram matrix at full rank, which the inverse check
    // below depends on.
    Matrix a = gram(random_matrix(n + 3, n, 11 + n));
    Matrix v;
    std::vector<double> e = symmetric_eigen(a, &v);
    CHECK(std::is_sorted(e.begin(), e.end()));
    // A v = v diag(e)
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t k = 0; k < n; ++k) {
        double av = 0;
        for (std::size_t j = 0; j < n; ++j) av += a.at(i, j) * v.at(j, k);
        // Eigenvector k is column k of v. The tolerance grows with e.back(), the largest
        // eigenvalue, because rounding errors scale with the matrix.
        CHECK_NEAR(av, v.at(i, k) * e[k], 1e-9 * (1 + std::fabs(e.back())));
      }
    Matrix p = symmetric_pinv(a);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) {
        double s = 0;
        for (std::size_t k = 0; k < n; ++k) s += a.at(i, k) * p.at(k, j);
        // The product is the identity only because a has full rank; for a singular matrix it would
        // be a projection.
        CHECK_NEAR(s, i == j ? 1.0 : 0.0, 1e-7);
      }
  }
  // rank one: the pseudo-inverse of u u^T is u u^T / |u|^4
  Matrix r1(3, 3);
  const double u[3] = {1, 2, 2};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r1.at(i, j) = u[i] * u[j];
  Matrix p = symmetric_pinv(r1);
  // Here |u|^2 is 9, so entry (1, 2) is 2 * 2 / 81.
  CHECK_NEAR(p.at(1, 2), 4.0 / 81.0, 1e-14);
  Matrix bad(2, 2, NaN);
  CHECK(std::isnan(symmetric_eigen(bad)[0]));
  CHECK_EQ(symmetric_eigen(Matrix(0, 0)).size(), std::size_t(0));
}

TEST("the unconditional statistic is r times the squared cross-covariance") {
  Matrix fx = normalized(random_matrix(60, 3, 1)), fy = normalized(random_matrix(60, 3, 2));
  TestStat t = unconditional(fx, fy, 60);
  double s = 0;
  for (std::size_t j = 0; j < 3; ++j)
    for (std::size_t k = 0; k < 3; ++k) {
      double c = 0;
      for (std::size_t i = 0; i < 60; ++i) c += fx.at(i, j) * fy.at(i, k);
      // Normalised columns already have mean zero, so the sum of products needs no centring; the
      // divisor is 60 - 1.
      s += (c / 59) * (c / 59);
    }
  CHECK_NEAR(t.stat, 60 * s, 1e-10);
  CHECK(!t.weights.empty() && t.weights.size() <= 9);
  // Reverse iterators make this a check for descending order. There can be at most one weight per
  // pair of features, 3 * 3 = 9.
  CHECK(std::is_sorted(t.weights.rbegin(), t.weights.rend()));
  for (double w : t.weights) CHECK(w > 0);
}

TEST("conditioning on features unrelated to x and y changes the statistic little") {
  Matrix fx = normalized(random_matrix(400, 2, 3)), fy = normalized(random_matrix(400, 2, 4));
  Matrix fz = normalized(random_matrix(400, 4, 5));
  // The conditioning on z is built first, since both target and conditional take it as input.
  Conditioning c = conditioning(fz);
  TestStat t = conditional(c, target(c, fy), fx, 400);
  TestStat u = unconditional(fx, fy, 400);
  CHECK(t.stat >= 0);
  CHECK_NEAR(t.stat, u.stat, 0.2 * u.stat + 1.0);
  // x equal to z's first feature: nothing is left once z is known
  Matrix fx2(400, 1);
  for (std::size_t i = 0; i < 400; ++i) fx2.at(i, 0) = fz.at(i, 0);
  TestStat gone = conditional(c, target(c, fy), fx2, 400);
  CHECK_NEAR(gone.stat, 0.0, 1e-12);
}

TEST("one row gives NaN, not a fault") {
  Matrix fx(1, 2, 0.0), fy(1, 2, 0.0), fz(1, 3, 0.0);
  TestStat u = unconditional(fx, fy, 1);
  // Written as a negation because comparisons with NaN are false; a plain stat <= 0 would fail on
  // NaN.
  CHECK(!(u.stat > 0));
  Conditioning c = conditioning(fz);
  TestStat t = conditional(c, target(c, fy), fx, 1);
  CHECK(!(t.stat > 0));
}
