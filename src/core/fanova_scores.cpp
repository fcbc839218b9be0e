/*
 * Derives feature importances from effect values already evaluated on rows. Both feature functions
 * validate the ids first and then give a main effect wholly to its feature and a pair half to each
 * side; one splits variances and normalises them, the other splits the values row by row. The
 * inputs are borrowed arrays that are only read.
 */
#include "core/fanova_scores.hpp"

#include <string>

#include "core/errors.hpp"

namespace tarsic::core::fanova {

namespace {

// A negative second id marks a main effect and passes; the other ids must be below p because they
// index the output.
void check(const EffectColumns& e, std::size_t p) {
  for (std::size_t k = 0; k < e.effects; ++k) {
    bool bad = e.first[k] < 0 || static_cast<std::size_t>(e.first[k]) >= p ||
               (e.second[k] >= 0 && static_cast<std::size_t>(e.second[k]) >= p);
    if (bad) throw ValueError("an effect names a feature outside the dataset's " + std::to_string(p) + " features");
  }
}

}  // namespace

std::vector<double> effect_variances(const EffectColumns& e) {
  std::vector<double> out(e.effects, 0.0);
  if (e.rows == 0) return out;
  for (std::size_t k = 0; k < e.effects; ++k) {
    const double* c = e.values + k * e.rows;
    double mean = 0;
    for (std::size_t i = 0; i < e.rows; ++i) mean += c[i];
    mean /= static_cast<double>(e.rows);
    // Squares are taken around the mean from the first pass and divided by n: values 1 and 3 give
    // variance 1.
    double ss = 0;
    for (std::size_t i = 0; i < e.rows; ++i) ss += (c[i] - mean) * (c[i] - mean);
    out[k] = ss / static_cast<double>(e.rows);
  }
  return out;
}

std::vector<double> normalised(const std::vector<double>& v) {
  double total = 0;
  for (double x : v) total += x;
  std::vector<double> out(v.size(), 0.0);
  // A zero or NaN total fails this test and leaves zeros instead of dividing.
  if (total > 0)
    for (std::size_t k = 0; k < v.size(); ++k) out[k] = v[k] / total;
  return out;
}

std::vector<double> feature_scores(const EffectColumns& e, std::size_t p) {
  check(e, p);
  std::vector<double> var = effect_variances(e), out(p, 0.0);
  for (std::size_t k = 0; k < e.effects; ++k) {
    // A pair of a feature with itself counts once, in full.
    if (e.second[k] < 0 || e.second[k] == e.first[k]) {
      out[static_cast<std::size_t>(e.first[k])] += var[k];
    } else {
      // A main of variance 2 on feature 0 and a pair (0, 1) of variance 4 give 4 and 2, hence
      // scores 2/3 and 1/3.
      out[static_cast<std::size_t>(e.first[k])] += 0.5 * var[k];
      out[static_cast<std::size_t>(e.second[k])] += 0.5 * var[k];
    }
  }
  return normalised(out);
}

std::vector<double> feature_contributions(const EffectColumns& e, std::size_t p) {
  check(e, p);
  std::vector<double> out(e.rows * p, 0.0);
  for (std::size_t k = 0; k < e.effects; ++k) {
    const double* c = e.values + k * e.rows;
    auto a = static_cast<std::size_t>(e.first[k]);
    if (e.second[k] < 0 || e.second[k] == e.first[k]) {
      for (std::size_t i = 0; i < e.rows; ++i) out[i * p + a] += c[i];
    } else {
      auto b = static_cast<std::size_t>(e.second[k]);
      for (std::size_t i = 0; i < e.rows; ++i) {
        out[i * p + a] += 0.5 * c[i];
        out[i * p + b] += 0.5 * c[i];
      }
    }
  }
  return out;
}

}  // namespace tarsic::core::fanova
