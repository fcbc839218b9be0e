// numpy's pairwise summation (eight running sums over blocks of at most 128
// values, halves cut at a multiple of eight above that), so a mean computed
// here is numpy's mean of the same values to the last bit; the eight
// independent sums also make it several times faster than one running sum.
#pragma once

#include <cstddef>

namespace tarsic {
namespace core {

// The sum of term(i) for i in [begin, begin + n) in numpy's order; leaf(b, m)
// sees every block [b, b + m) of at most 128 terms before it is summed.
template <class Term, class Leaf>
double pairwise_sum_by(const Term& term, std::size_t begin, std::size_t n, const Leaf& leaf) {
  if (n <= 128) leaf(begin, n);
  if (n < 8) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += term(begin + i);
    return s;
  }
  if (n <= 128) {
    double r[8];
    for (std::size_t k = 0; k < 8; ++k) r[k] = term(begin + k);
    std::size_t i = 8;
    for (; i < n - (n % 8); i += 8)
      for (std::size_t k = 0; k < 8; ++k) r[k] += term(begin + i + k);
    double s = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) s += term(begin + i);
    return s;
  }
  std::size_t half = n / 2;
  half -= half % 8;
  return pairwise_sum_by(term, begin, half, leaf) + pairwise_sum_by(term, begin + half, n - half, leaf);
}

template <class Term>
double pairwise_sum_by(const Term& term, std::size_t begin, std::size_t n) {
  return pairwise_sum_by(term, begin, n, [](std::size_t, std::size_t) {});
}

// The sum of a contiguous a[0 .. n).
inline double pairwise_sum(const double* a, std::size_t n) {
  return pairwise_sum_by([a](std::size_t i) { return a[i]; }, 0, n);
}

}  // namespace core
}  // namespace tarsic
