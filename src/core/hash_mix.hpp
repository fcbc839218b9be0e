// The 64-bit finaliser the core's hash tables spread their keys with.
#pragma once

#include <cstdint>

namespace tarsic::core {

inline std::uint64_t mix64(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

}  // namespace tarsic::core
