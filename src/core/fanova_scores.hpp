// Importances read off an evaluated effects record: one column per effect
// (main effects and pairs) over the rows of a matrix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarsic::core::fanova {

// The effects of a record evaluated on n rows: column e (contiguous, n
// values) is effect e; a main effect names `first[e]` and `second[e] < 0`.
struct EffectColumns {
  const double* values = nullptr;
  std::size_t rows = 0, effects = 0;
  const std::int64_t* first = nullptr;
  const std::int64_t* second = nullptr;
};

// Population variance of every effect over the rows.
std::vector<double> effect_variances(const EffectColumns& e);

// Shares summing to 1 (all zeros when the total is 0).
std::vector<double> normalised(const std::vector<double>& v);

// Per feature: its main effect's variance plus half of each pair's that holds it.
std::vector<double> feature_scores(const EffectColumns& e, std::size_t n_features);

// Per row and feature (row-major n x p): the main effect plus half of each
// pair that holds the feature; rows of these sum to the effects' total.
std::vector<double> feature_contributions(const EffectColumns& e, std::size_t n_features);

}  // namespace tarsic::core::fanova
