#include "core/expert_mix.hpp"

namespace tarsic {
namespace core {

void gate_mixture(const double* gates, const double* outputs, std::size_t n, std::size_t k, double* out) {
  for (std::size_t i = 0; i < n; ++i) {
    const double* g = gates + i * k;
    const double* o = outputs + i * k;
    double sum = 0, mix = 0, plain = 0;
    for (std::size_t c = 0; c < k; ++c) {
      sum += g[c];
      mix += g[c] * o[c];
      plain += o[c];
    }
    // a NaN gate makes the sum fail the test and the row NaN, as the gate weights are
    out[i] = sum > 0 ? mix / sum : (sum == 0 && k > 0 ? plain / static_cast<double>(k) : sum);
  }
}

}  // namespace core
}  // namespace tarsic
