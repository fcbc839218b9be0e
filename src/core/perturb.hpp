// Perturbed copies of a table for robustness tests.
//
// Numerical columns move by Gaussian noise scaled by their standard deviation
// ("normal") or by a uniform shift of their empirical CDF value ("quantile");
// categorical columns take, with probability `level`, a value drawn from
// their empirical distribution. NaN stays NaN.
//
// The random numbers of repeat r come from a counter-based stream fixed by
// (seed, r) and do not depend on the level, on the thread count or on the
// other columns chosen: every level of a run, and every model perturbed with
// the same seed, sees the same draws, so score curves follow the level and
// not the noise.
#pragma once

#include "core/errors.hpp"
#include "core/strided.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarsic {
namespace core {

enum class PerturbMethod { Normal, Quantile };

// How one column moves.
enum class ColumnKind { Fixed, Numerical, Categorical };

class Perturber {
 public:
  // `columns` are the table's columns (equal lengths); `kinds` says which
  // move and how. The spreads, CDFs and category frequencies are those of
  // these rows.
  Perturber(const std::vector<Strided>& columns, const std::vector<ColumnKind>& kinds, PerturbMethod method);

  std::size_t rows() const { return n_; }
  std::size_t cols() const { return cols_.size(); }
  // Number of noise values of one repeat (rows x moving columns).
  std::size_t noise_size() const { return n_ * moving_.size(); }

  // The noise of repeat `repeat`: standard normal for "normal" numerical
  // columns, uniform on [-1, 1) for "quantile" ones, uniform on [0, 1) (the
  // chance of a change) for categorical ones; row-major over moving columns.
  void draw(uint64_t seed, uint64_t repeat, float* noise, std::size_t workers) const;
  // The perturbed copy at `level` (>= 0) into `out`, row-major rows x cols.
  void apply(double level, const float* noise, uint64_t seed, uint64_t repeat, double* out,
             std::size_t workers) const;

 private:
  struct Column {
    Strided x;
    ColumnKind kind = ColumnKind::Fixed;
    double sd = 0;                 // numerical, normal
    std::vector<double> sorted;    // numerical, quantile: finite values, sorted
    std::vector<double> values;    // categorical: distinct values
    std::vector<double> cum;       // categorical: cumulative shares
  };
  std::size_t n_ = 0;
  PerturbMethod method_;
  std::vector<Column> cols_;
  std::vector<std::size_t> moving_;  // indexes of the columns that move
};

// Counter-based uniform on [0, 1) of (seed, repeat, stream, cell).
double uniform01(uint64_t seed, uint64_t repeat, uint64_t stream, uint64_t cell);
// The standard normal quantile (relative error below 1.2e-9).
double normal_quantile(double p);

}  // namespace core
}  // namespace tarsic
