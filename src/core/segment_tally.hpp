// Per-segment counts and sums of a block of rows, kept in kTallyCopies
// interleaved copies by row (row i adds into copy i % kTallyCopies), so that
// rows of one segment in a row do not wait on each other's additions. Codes
// outside [0, segments) belong to no segment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarsic {
namespace core {

constexpr std::size_t kTallyCopies = 4;

// Rows per segment of codes[0 .. n) added into into[0 .. k); `scratch` is reused.
inline void add_code_counts(const int32_t* codes, std::size_t n, std::size_t k, int64_t* into,
                            std::vector<int64_t>& scratch) {
  scratch.assign(kTallyCopies * k, 0);
  int64_t* __restrict t = scratch.data();
  for (std::size_t i = 0; i < n; ++i) {
    const uint32_t c = static_cast<uint32_t>(codes[i]);  // -1 becomes too large
    if (c < k) ++t[(i & (kTallyCopies - 1)) * k + c];
  }
  for (std::size_t s = 0; s < k; ++s) into[s] += t[s] + t[k + s] + t[2 * k + s] + t[3 * k + s];
}

// Rows [0, m) added into their segments' cells: cnt[copy * segments + s]
// counts them and acc[(copy * segments + s) * stride] holds, side by side,
// the weight (Weighted only) and the sums of the row's values vals[i * nv ..]
// (times its weight w[i] when Weighted). VF > 0 fixes nv at compile time; 0
// reads it from V.
template <int VF, bool Weighted>
void accumulate(int64_t* __restrict cnt, double* __restrict acc, std::size_t segments, const int32_t* codes,
                std::size_t m, const double* __restrict vals, std::size_t V, const double* __restrict w) {
  const std::size_t nv = VF > 0 ? static_cast<std::size_t>(VF) : V;
  const std::size_t stride = (Weighted ? 1 : 0) + nv;
  for (std::size_t i = 0; i < m; ++i) {
    const uint32_t seg = static_cast<uint32_t>(codes[i]);  // -1 becomes too large
    if (seg >= segments) continue;
    const std::size_t cell = (i & (kTallyCopies - 1)) * segments + seg;
    double* a = acc + cell * stride;
    const double* v = vals + i * nv;
    cnt[cell] += 1;
    if constexpr (Weighted) {
      a[0] += w[i];
      for (std::size_t j = 0; j < nv; ++j) a[1 + j] += w[i] * v[j];
    } else {
      for (std::size_t j = 0; j < nv; ++j) a[j] += v[j];
    }
  }
}

using AccumulateFn = void (*)(int64_t*, double*, std::size_t, const int32_t*, std::size_t, const double*,
                              std::size_t, const double*);

}  // namespace core
}  // namespace tarsic
