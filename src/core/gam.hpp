// An additive model with pairwise interactions: B-spline main effects for
// numerical features (one level each for categorical ones), the strongest
// pairs screened on the main effects' residuals and fitted as tensor
// products of coarser splines, all by penalised least squares (regression)
// or penalised Newton steps on the log-loss, backfitted. Main effects are
// centred and pairs purified on the training rows, so the intercept plus
// every effect is the model's output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarsic {
namespace core {

// The basis of one feature: B-splines on a clamped knot vector, a straight
// line (centre, scale) when there are too few knots, or one indicator per level.
struct GamBasis {
  bool categorical = false;
  int degree = 3;               // 0: the straight line
  std::vector<double> knots;    // the full knot vector (ends repeated degree + 1 times)
  std::vector<double> levels;   // categorical levels, sorted
  double centre = 0, scale = 1; // the straight line
  std::size_t width() const;
  std::size_t nnz() const;      // non-zero values per row
  // Row value x: the first column and the nnz values from it (an unseen
  // level has the value 0).
  std::size_t eval(double x, double* values) const;
};

// The basis of a column of n values (stride apart): splines with `n_knots`
// knots at quantiles of the distinct values, including both ends.
GamBasis gam_basis(const double* x, std::size_t n, std::size_t stride, bool categorical, int n_knots, int degree);

// B-spline values of `x` (n values, stride apart) on `knots`: an n by
// (knots - degree - 1) row-major matrix, values outside the knots clamped.
std::vector<double> bspline_matrix(const double* x, std::size_t n, std::size_t stride, int degree,
                                   const std::vector<double>& knots);

struct GamPair {
  std::size_t j = 0, k = 0;        // j < k
  std::vector<double> coef;        // coarse_j.width() by coarse_k.width(), row-major
  std::vector<double> adj_j, adj_k;  // on the main bases: what purification moved out
  double constant = 0;
};

struct GamModel {
  std::size_t p = 0;
  std::vector<GamBasis> main, coarse;  // coarse: only for features in a pair
  std::vector<std::vector<double>> main_coef;
  std::vector<double> main_offset;     // a main effect is basis * coef - offset
  std::vector<GamPair> pairs;
  double intercept = 0;
  int iterations = 0;
};

struct GamSettings {
  int n_knots = 8;
  int interact_num = 10;
  double reg_alpha = 1.0;
  int max_iter = 100;
  double tol = 1e-6;
  bool logistic = false;
  int degree = 3;
  std::size_t threads = 1;
};

// X row-major n by p; y the response (0/1 for the logistic loss); w weights.
GamModel fit_gam(const double* X, std::size_t n, std::size_t p, const std::vector<bool>& categorical,
                 const double* y, const double* w, const GamSettings& s);

// Effect of main effect j, or of pair q, at the rows of X (sets out).
void gam_main_effect(const GamModel& m, std::size_t j, const double* X, std::size_t n, double* out);
void gam_pair_effect(const GamModel& m, std::size_t q, const double* X, std::size_t n, double* out);
// intercept + every effect.
void gam_predict(const GamModel& m, const double* X, std::size_t n, double* out);

// Interaction strength of every pair (j < k, in order) on residuals r:
// the weighted sum of squares of the cell means of a q-by-q grid that an
// additive fit of the two features cannot explain.
std::vector<double> gam_pair_scores(const GamModel& m, const double* X, std::size_t n, const double* r,
                                    const double* w, std::size_t threads);

}  // namespace core
}  // namespace tarsic
