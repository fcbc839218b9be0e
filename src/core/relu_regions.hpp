// Regions of a fitted ReLU network: rows sharing one activation pattern of
// all hidden units form a region, on which the network is one affine map of
// the raw features (the input scaler folded in).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarsic::core::relu {

struct Layer {
  const double* weight;  // in x out, row-major (scikit-learn's coefs_)
  const double* bias;    // out
  std::size_t in, out;
};

struct Network {
  std::vector<Layer> layers;   // hidden layers, then the one-unit output layer
  const double* mean;          // p: the input scaler's centre
  const double* scale;         // p: its scale
  std::size_t p;
};

struct Regions {
  std::size_t count = 0;
  std::vector<std::int64_t> region_of_row;  // regions numbered by descending size
  std::vector<double> bias_weight;          // count x (1 + p): bias, then a weight per feature
  std::vector<std::int64_t> sizes;
  std::vector<std::int64_t> offsets;        // count + 1 into `rows`
  std::vector<std::int64_t> rows;           // the rows of each region, ascending
};

// One forward pass over the n x p rows of X (row-major); ties in size keep
// the order of first appearance.
Regions find_regions(const Network& net, const double* X, std::size_t n);

// A 128-bit fingerprint of the network (its scaler, weights and biases) and
// of the n x p rows of X: equal fingerprints mean the same regions.
struct Fingerprint {
  std::uint64_t a = 0, b = 0;
  bool operator==(const Fingerprint& o) const { return a == o.a && b == o.b; }
};
Fingerprint fingerprint(const Network& net, const double* X, std::size_t n);

// Mean and population standard deviation of y over each region's rows.
void region_moments(const Regions& r, const double* y, std::vector<double>& mean, std::vector<double>& sd);

// The mean squared error of each of the first `top` regions' affine maps
// against y, on the region's own rows (`local`) and on all n rows (`global`).
void region_mse(const Regions& r, const double* X, const double* y, std::size_t n, std::size_t p, std::size_t top,
                std::vector<double>& local, std::vector<double>& global);

// Importance of feature j: mean over rows of |w_j(region) * (x_j - mean_j)|, as shares.
std::vector<double> feature_importance(const Regions& r, const double* X, std::size_t n, std::size_t p);

}  // namespace tarsic::core::relu
