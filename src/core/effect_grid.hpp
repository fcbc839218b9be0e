// Grids, probe matrices and orderings of the effect analyses: the shape of
// an effect is evaluated by the model on a probe built here in one pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarsic::core::effects {

// `n` evenly spaced values from lo to hi, both ends included (numpy's
// linspace rule: the last value is hi exactly). n < 0 is a ValueError.
std::vector<double> linspace(double lo, double hi, std::int64_t n);

// The distinct values of a strided column, ascending, NaN (if any) last once.
std::vector<double> sorted_unique(const double* x, std::size_t n, std::ptrdiff_t stride = 1);

// Zeros of rows x p, column `col` holding the grid (row-major).
std::vector<double> main_probe(const std::vector<double>& grid, std::size_t p, std::size_t col);

// The probe of a pair: the outer loop over grid b reversed, the inner loop
// over grid a; row r*na + c holds a[c] in column ca and b[nb-1-r] in column cb.
std::vector<double> pair_probe(const std::vector<double>& a, const std::vector<double>& b, std::size_t p,
                               std::size_t ca, std::size_t cb);

// The probe outputs (nb rows by na) transposed into na rows by nb columns.
std::vector<double> pair_effect(const double* out, std::size_t na, std::size_t nb);

// Positions that sort |v| ascending (stable), NaN last.
std::vector<std::size_t> abs_order(const double* v, std::size_t n);

// Mean of each column of a row-major rows x cols matrix.
std::vector<double> column_means(const double* x, std::size_t rows, std::size_t cols);

}  // namespace tarsic::core::effects
