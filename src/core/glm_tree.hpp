// Trees with a ridge-fitted linear model in every leaf, fitted on a
// squared or a logistic loss around a per-row offset (the margin of the
// trees before, when boosting). Splits test one feature against a quantile
// candidate, x <= threshold going left, and are chosen by the gradient gain
// of the node's own linear fit, so they go where a line cannot follow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarsic {
namespace core {

enum class GlmLoss { Squared, Logistic };

struct GlmNode {
  bool is_leaf = true;
  int feature = -1;
  double threshold = 0;
  int left = -1, right = -1;  // positions in the node list
  std::vector<double> coef;   // leaves: one per feature
  double intercept = 0;
};

struct GlmTreeSettings {
  int max_depth = 1;
  std::size_t min_samples_leaf = 20;
  double reg_lambda = 1.0;
  std::size_t n_candidates = 32;  // quantile thresholds per feature
  GlmLoss loss = GlmLoss::Squared;
  int newton_steps = 8;  // logistic leaves: penalised Newton steps
  std::size_t threads = 1;  // for the split search over features
};

// Candidate thresholds of each column of the row-major n-by-p matrix X and
// every row's bin per column (bin b: x <= edges[b], above edges[b-1]).
struct GlmBins {
  std::vector<std::vector<double>> edges;
  std::vector<std::uint16_t> bin;  // n by p, row-major
};
GlmBins glm_bins(const double* X, std::size_t n, std::size_t p, std::size_t n_candidates);

// Nodes in depth-first order, the root first (position 0). `offset` may be null.
std::vector<GlmNode> fit_glm_tree(const double* X, std::size_t n, std::size_t p, const GlmBins& bins,
                                  const double* y, const double* w, const double* offset,
                                  const GlmTreeSettings& s);

// out[i] += scale * (the leaf model of row i).
void add_glm_tree(const std::vector<GlmNode>& tree, const double* X, std::size_t n, std::size_t p, double scale,
                  double* out);

}  // namespace core
}  // namespace tarsic
