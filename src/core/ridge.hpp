// Small dense solves for the models we fit ourselves: a symmetric
// positive-definite system and the weighted ridge regression of a subset of rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarsic {
namespace core {

// Solves A x = b in place (b becomes x) for a symmetric positive
// semi-definite A (row-major, k by k, destroyed). A tiny diagonal jitter is
// added when A is singular, so flat directions get the zero solution.
void solve_spd(std::vector<double>& A, std::vector<double>& b, std::size_t k);

// Weighted ridge fit of target on the rows `rows` of the row-major n-by-p
// matrix X: coefficients on centred columns penalised by lambda, intercept
// free. Rows of zero total weight give zero coefficients and intercept 0.
void ridge_fit(const double* X, std::size_t p, const std::uint32_t* rows, std::size_t m, const double* target,
               const double* w, double lambda, double* coef, double* intercept);

}  // namespace core
}  // namespace tarsic
