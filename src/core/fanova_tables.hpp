// Functional-ANOVA tables of constant-leaf tree ensembles: the leaves' boxes
// become bins per feature, a table per main effect and per pair, deeper
// boxes projected onto orders up to two, and an optional purification.
#pragma once

#include <cstdint>
#include <vector>

#include "core/fanova_trees.hpp"

namespace tarsic::core::fanova {

// How a feature's value is read before its bin is looked up.
enum class Missing : std::uint8_t {
  Nan = 0,         // NaN goes to the feature's missing bin
  NanAsZero = 1,   // NaN is read as 0 (LightGBM without a missing type)
  ZeroMissing = 2  // NaN and (near) zero go to the missing bin (LightGBM's zero missing type)
};

// Which side of an edge a value equal to it belongs to, and the precision of
// the comparison.
struct Lookup {
  bool right_include = true;  // bins are lower < x <= upper (else lower <= x < upper)
  bool round_inputs = true;   // inputs rounded to float32 before the comparison
};

struct Leaf {
  std::vector<Bound> bounds;  // one per distinct feature
  double value = 0;
};

struct PairTable {
  std::int64_t a = 0, b = 0;  // a < b
  std::vector<double> values;  // bins(a) x bins(b), row-major
};

// The decomposition. Feature f has edges.size() + 1 ordinary bins and one
// missing bin (the last one).
struct Tables {
  std::int64_t n_features = 0;
  Lookup lookup;
  std::vector<Missing> missing;            // per feature
  std::vector<std::vector<double>> edges;  // per feature, ascending, distinct, finite
  std::vector<std::vector<double>> mains;  // per feature, bins(f) values
  std::vector<PairTable> pairs;            // sorted by (a, b)
  double intercept = 0;
  double truncation = 0;
  // leaves on more than two features, which the tables leave out, and the
  // largest gap they make between the trees' sum and the tables on the sample
  std::size_t deep_leaves = 0;
  double largest_gap = 0;

  std::size_t bins(std::int64_t f) const { return edges[static_cast<std::size_t>(f)].size() + 2; }
  std::size_t bin_of(std::int64_t f, double x) const;
  const PairTable* pair(std::int64_t a, std::int64_t b) const;
};

struct BuildOptions {
  Lookup lookup;
  bool float32_thresholds = false;  // bounds are float32 values: round them as the model does
  bool purify = true;
  std::vector<Missing> missing;  // per feature; empty: Missing::Nan everywhere
};

// Builds the tables from the leaves, the constant `intercept`, and the sample
// rows (row-major, n_features columns) whose marginals weight the projection
// of deep leaves and the purification. Throws ValueError on a feature number
// outside [0, n_features).
Tables build_tables(std::int64_t n_features, const std::vector<Leaf>& leaves, double intercept,
                    const double* sample, std::size_t sample_rows, const BuildOptions& options);

// Values of one effect (b < 0: the main effect of a) at every row of X
// (row-major with `stride` elements between rows).
void predict_effect(const Tables& t, std::int64_t a, std::int64_t b, const double* X, std::size_t rows,
                    std::size_t stride, double* out);

// intercept + every main effect + every pair at every row, on up to `workers` threads.
void predict_raw(const Tables& t, const double* X, std::size_t rows, std::size_t stride, double* out,
                 std::size_t workers);

// The sum of the values of the leaves whose box holds `row`, compared as the
// tables compare (the check of an extractor's intercept against the model).
double leaves_at(const std::vector<Leaf>& leaves, const double* row, const Lookup& lookup,
                 const std::vector<Missing>& missing);

}  // namespace tarsic::core::fanova
