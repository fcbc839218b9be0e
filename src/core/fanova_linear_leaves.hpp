// Linear leaves that split on two or more features, turned into pair cells.
// A leaf is a box times a plane over every column: its intercept and its
// slopes on the box's features make terms of the box's features alone, but a
// slope on another column adds that column to the term. Terms of up to two
// features are pair cells exactly; longer ones keep their parts of order up to
// two under the product of the sample's marginals (their higher-order
// remainder has zero mean there), and the leaf counts as deep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/fanova_linear.hpp"

namespace tarsic::core::fanova {

// A box over `features` (lower < x <= upper on each) times coef . x + intercept.
struct LinearBox {
  std::vector<std::int64_t> features;
  std::vector<double> lower, upper;
  std::vector<double> coef;  // one slope per column
  double intercept = 0.0;
};

// One cell block of pair (a, b), a < b: k1 * x_a + k2 * x_b + k0 on the box.
struct PairCell {
  std::int64_t a = 0, b = 0;
  double lo1, hi1, lo2, hi2;
  double k1 = 0.0, k2 = 0.0, k0 = 0.0;
};

struct BoxTerms {
  std::vector<PairCell> cells;
  std::size_t deep_leaves = 0;  // leaves with a term of more than two features
};

// The pair cells of every box (row-major sample of `n_features` columns; NaN
// left out of a column's marginal).
BoxTerms box_terms(const std::vector<LinearBox>& boxes, const double* sample, std::size_t rows,
                   std::size_t n_features);

// Adds the cells of pair (pair.first, pair.second) to it, refining its grid
// with their bounds; cells of other pairs are passed over.
void add_cells(LinearPair& pair, const std::vector<PairCell>& cells);

// out[i] += the value of every box at row i of X (row-major, `stride` elements between rows).
void add_boxes(const std::vector<LinearBox>& boxes, const double* X, std::size_t rows, std::size_t stride,
               double* out);

}  // namespace tarsic::core::fanova
