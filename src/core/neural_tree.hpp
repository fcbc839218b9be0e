// Soft trees of depth one: tree t routes a row softly on its feature at a
// threshold (right share sigma((x - threshold) / temperature)) between two
// linear leaves, and an output layer weights the trees. Fine-tuned with
// Adam on a squared or logistic loss, stopping early on a held-out share.
#pragma once

#include "core/glm_tree.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarsic {
namespace core {

struct NeuralTreeNet {
  std::size_t trees = 0, p = 0;
  std::vector<int> feature;      // trees
  std::vector<double> weight;    // trees: the output layer
  std::vector<double> W;         // p by 2*trees, row-major: columns 2t, 2t+1 the leaves of tree t
  std::vector<double> b;         // 2*trees
  std::vector<double> threshold; // trees
};

struct NeuralTreeSettings {
  double temperature = 0.1;
  double learning_rate = 0.001;
  int max_epochs = 100;
  std::size_t batch_size = 256;
  double validation_fraction = 0.1;
  int patience = 10;
  std::uint64_t seed = 0;
  GlmLoss loss = GlmLoss::Squared;
};

// out[i] = sum over trees of weight_t * ((1 - s) * left_t(x) + s * right_t(x)).
void predict_neural_tree(const NeuralTreeNet& net, double temperature, const double* X, std::size_t n,
                         double* out);

// Fine-tunes every parameter in place (the best epoch on the held-out rows
// is kept); returns the number of epochs run.
int train_neural_tree(NeuralTreeNet& net, const double* X, std::size_t n, const double* y, const double* w,
                      const NeuralTreeSettings& s);

}  // namespace core
}  // namespace tarsic
