/*
 * Scores and trains a weighted sum of soft two-leaf trees. A forward pass serves prediction, the
 * validation loss and the training step, which asks it for the leaf values and shares that its
 * gradient reuses. Training splits off held-out rows, takes Adam steps over shuffled batches, and
 * after each epoch compares the held-out loss with the best so far, whose parameters it finally
 * restores.
 */
#include "core/neural_tree.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>

namespace tarsic {
namespace core {

namespace {

// Either branch gives exp an argument of at most zero, so it cannot overflow; the second form at a
// large positive z would be inf / inf.
double sigmoid(double z) { return z >= 0 ? 1 / (1 + std::exp(-z)) : std::exp(z) / (1 + std::exp(z)); }

// One row's output; with `lin` and `share` (2T and T values) also each
// leaf's linear value and each tree's right share, which the gradient needs.
double forward(const NeuralTreeNet& net, double temperature, const double* x, double* lin = nullptr,
               double* share = nullptr) {
  // W holds one row per input column, so leaf 2t's coefficient for column j is at j * K + 2t.
  const std::size_t T = net.trees, p = net.p, K = 2 * T;
  double out = 0;
  for (std::size_t t = 0; t < T; ++t) {
    double l = net.b[2 * t], r = net.b[2 * t + 1];
    for (std::size_t j = 0; j < p; ++j) {
      l += net.W[j * K + 2 * t] * x[j];
      r += net.W[j * K + 2 * t + 1] * x[j];
    }
    double s = sigmoid((x[net.feature[t]] - net.threshold[t]) / temperature);
    // `lin` alone is tested, so a caller that passes it must pass `share` too.
    if (lin) lin[2 * t] = l, lin[2 * t + 1] = r, share[t] = s;
    out += net.weight[t] * ((1 - s) * l + s * r);
  }
  return out;
}

// For example, logistic f = 1000 with y = 1 gives a = 1000 and a loss of 0, where e^f itself would
// overflow.
double loss_of(GlmLoss loss, double f, double y) {
  if (loss == GlmLoss::Squared) return 0.5 * (f - y) * (f - y);
  // log(1 + e^f) - y f, written to stay finite
  double a = f > 0 ? f + std::log1p(std::exp(-f)) : std::log1p(std::exp(f));
  return a - y * f;
}

struct Adam {
  std::vector<double> m, v;
  double b1 = 0.9, b2 = 0.999, eps = 1e-8;
  long step = 0;
  explicit Adam(std::size_t k) : m(k, 0.0), v(k, 0.0) {}
};

}  // namespace

void predict_neural_tree(const NeuralTreeNet& net, double temperature, const double* X, std::size_t n,
                         double* out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = forward(net, temperature, X + i * net.p);
}

int train_neural_tree(NeuralTreeNet& net, const double* X, std::size_t n, const double* y, const double* w,
                      const NeuralTreeSettings& s) {
  const std::size_t T = net.trees, p = net.p, K = 2 * T;
  // Leaving here on n == 0 also keeps n - 1 below from wrapping around.
  if (T == 0 || n == 0 || s.max_epochs <= 0) return 0;
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::mt19937_64 rng(s.seed);
  std::shuffle(order.begin(), order.end(), rng);
  std::size_t n_val = static_cast<std::size_t>(std::floor(s.validation_fraction * static_cast<double>(n)));
  // At least one row stays for training, even with a fraction of 1.
  if (n_val >= n) n_val = n - 1;
  std::vector<std::uint32_t> train(order.begin(), order.end() - n_val), held(order.end() - n_val, order.end());

  // parameters laid out as one vector for Adam: weight, W, b, threshold
  const std::size_t nw = T, nW = p * K, nb = K, nt = T, total = nw + nW + nb + nt;
  std::vector<double> grad(total);
  Adam adam(total);
  auto val_loss = [&]() {
    // Few rows can leave none held out (n = 5 at 0.1 floors to 0); the training rows then judge
    // the epochs.
    const std::vector<std::uint32_t>& rows = held.empty() ? train : held;
    double l = 0, sw = 0;
    for (auto i : rows) {
      l += w[i] * loss_of(s.loss, forward(net, s.temperature, X + i * p), y[i]);
      sw += w[i];
    }
    return sw > 0 ? l / sw : 0.0;
  };
  // The starting parameters are the first candidate, so they come back if no epoch improves on
  // them.
  NeuralTreeNet best = net;
  double best_loss = val_loss();
  int since = 0, epochs = 0;
  std::vector<double> lin(2 * T), share(T);
  const std::size_t batch = std::max<std::size_t>(s.batch_size, 1);
  for (int epoch = 0; epoch < s.max_epochs; ++epoch) {
    ++epochs;
    std::shuffle(train.begin(), train.end(), rng);
    for (std::size_t start = 0; start < train.size(); start += batch) {
      std::size_t stop = std::min(train.size(), start + batch);
      std::fill(grad.begin(), grad.end(), 0.0);
      double sw = 0;
      for (std::size_t r = start; r < stop; ++r) {
        std::size_t i = train[r];
        const double* x = X + i * p;
        double f = forward(net, s.temperature, x, lin.data(), share.data());
        // The loss's derivative by the output f: for logistic, f = 0 and y = 1 give 0.5 - 1 =
        // -0.5.
        double d = s.loss == GlmLoss::Squared ? f - y[i] : sigmoid(f) - y[i];
        d *= w[i];
        sw += w[i];
        // Skipped only after its weight joined sw, so a perfectly fitted row still counts in the
        // batch mean.
        if (d == 0) continue;
        double* gW = grad.data() + nw;
        double* gb = gW + nW;
        double* gt = gb + nb;
        for (std::size_t t = 0; t < T; ++t) {
          double sh = share[t], l = lin[2 * t], rr = lin[2 * t + 1];
          grad[t] += d * ((1 - sh) * l + sh * rr);
          double dl = d * net.weight[t] * (1 - sh), dr = d * net.weight[t] * sh;
          gb[2 * t] += dl;
          gb[2 * t + 1] += dr;
          for (std::size_t j = 0; j < p; ++j) {
            gW[j * K + 2 * t] += dl * x[j];
            gW[j * K + 2 * t + 1] += dr * x[j];
          }
          // The right share falls as the threshold rises, hence the minus; at share 0.5 and
          // temperature 0.1 its slope is -0.25 / 0.1 = -2.5.
          gt[t] += -d * net.weight[t] * (rr - l) * sh * (1 - sh) / s.temperature;
        }
      }
      // A batch without weight would divide by zero below; it does not advance Adam's step either.
      if (!(sw > 0)) continue;
      ++adam.step;
      // Undoes the pull of the zero-started averages: at step 1, m is 0.1 g and c1 is 0.1, which
      // gives g back.
      double c1 = 1 - std::pow(adam.b1, static_cast<double>(adam.step));
      double c2 = 1 - std::pow(adam.b2, static_cast<double>(adam.step));
      auto update = [&](std::size_t k, double& param) {
        double g = grad[k] / sw;
        adam.m[k] = adam.b1 * adam.m[k] + (1 - adam.b1) * g;
        adam.v[k] = adam.b2 * adam.v[k] + (1 - adam.b2) * g * g;
        param -= s.learning_rate * (adam.m[k] / c1) / (std::sqrt(adam.v[k] / c2) + adam.eps);
      };
      // This order must match the gradient's layout, since k alone pairs a parameter with its
      // slope and its Adam averages.
      std::size_t k = 0;
      for (std::size_t t = 0; t < T; ++t) update(k++, net.weight[t]);
      for (std::size_t q = 0; q < nW; ++q) update(k++, net.W[q]);
      for (std::size_t q = 0; q < nb; ++q) update(k++, net.b[q]);
      for (std::size_t t = 0; t < T; ++t) update(k++, net.threshold[t]);
    }
    double l = val_loss();
    // A diverged epoch ends training, and the last good parameters are still restored.
    if (!std::isfinite(l)) break;
    // A gain must exceed a tiny relative margin, so rounding noise does not reset the patience
    // count.
    if (l < best_loss - 1e-12 * (1 + std::fabs(best_loss))) {
      best_loss = l;
      best = net;
      since = 0;
    } else if (++since >= s.patience) {
      break;
    }
  }
  net = std::move(best);
  return epochs;
}

}  // namespace core
}  // namespace tarsic
