// Vectors handed to numpy as they are, and arrays handed to numpy on blocks kept from earlier arrays of the same size
// (core/segment_blocks.hpp): a test makes arrays of one row each, of the same
// split, call after call, and a kept block is written without the clearing
// of fresh pages a new one needs. Every value is left unset: for arrays the
// caller fills completely.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <utility>
#include <vector>

#include "core/segment_blocks.hpp"

namespace tarsic {
namespace tk {

// A vector handed to numpy without a copy: the array owns it from here on.
template <class T, class A>
pybind11::array_t<T> owned_array(std::vector<T, A>&& values) {
  auto* held = new std::vector<T, A>(std::move(values));
  pybind11::capsule owner(held, [](void* p) { delete static_cast<std::vector<T, A>*>(p); });
  return pybind11::array_t<T>(static_cast<pybind11::ssize_t>(held->size()), held->data(), owner);
}

template <class T>
pybind11::array_t<T> kept_array(std::size_t n) {
  using Kept = std::vector<T, tarsic::core::KeptAllocator<T>>;
  auto* held = new Kept(n);
  pybind11::capsule owner(held, [](void* p) { delete static_cast<Kept*>(p); });
  return pybind11::array_t<T>(static_cast<pybind11::ssize_t>(n), held->data(), owner);
}

}  // namespace tk
}  // namespace tarsic
