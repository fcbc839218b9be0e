// Gate-weighted averages of an expert mix: each row's gate probabilities
// normalised to sum 1 (all-zero rows give NaN), their column means as the
// experts' weights, and the weighted average of the experts' effects.
#pragma once

#include <cstddef>
#include <vector>

namespace tarsic::core::gates {

// P is n x g row-major; returns the g expert weights.
std::vector<double> expert_weights(const double* P, std::size_t n, std::size_t g);

// sum(e * w) / sum(w); NaN when a weight is NaN or the weights sum to 0.
double weighted_average(const double* effects, const std::vector<double>& w);

}  // namespace tarsic::core::gates
