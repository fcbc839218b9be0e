// A column of doubles that need not be contiguous (a column of a row-major
// matrix): element i is data[i * stride]. Every kernel reads columns this way.
#pragma once

#include <cstddef>

namespace tarsic {
namespace core {

struct Strided {
  const double* data = nullptr;
  std::ptrdiff_t stride = 1;  // in elements
  std::size_t size = 0;
  double operator[](std::size_t i) const { return data[static_cast<std::ptrdiff_t>(i) * stride]; }
};

// Elements [start, start + m) of c into the contiguous dst: kernels that go
// through a table in blocks of rows read each block of a column once this way.
inline void copy_run(const Strided& c, std::size_t start, std::size_t m, double* dst) {
  const std::ptrdiff_t st = c.stride;
  const double* src = c.data + static_cast<std::ptrdiff_t>(start) * st;
  for (std::size_t i = 0; i < m; ++i) dst[i] = src[static_cast<std::ptrdiff_t>(i) * st];
}

}  // namespace core
}  // namespace tarsic
