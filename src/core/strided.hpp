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

}  // namespace core
}  // namespace tarsic
