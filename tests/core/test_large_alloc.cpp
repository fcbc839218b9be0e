// Arrays in large unzeroed blocks: small and huge-page sizes hold what is
// written, grow and copy as std::vector does, and huge blocks sit on 2 MiB.
#include "check.hpp"
#include "core/large_alloc.hpp"

#include <cstdint>
#include <vector>

using tarsic::core::LargeAllocator;

TEST("large blocks: empty, small, around the huge-page size, grown and copied") {
  using Vec = std::vector<int64_t, LargeAllocator<int64_t>>;
  Vec none;
  CHECK(none.empty());
  const std::size_t huge = LargeAllocator<int64_t>::kHuge / sizeof(int64_t);
  for (std::size_t n : {std::size_t{1}, std::size_t{7}, huge - 1, huge, huge + 1, 3 * huge + 5}) {
    Vec v;
    v.resize(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<int64_t>(i * 3);
    bool kept = true;
    for (std::size_t i = 0; i < n; ++i) kept &= v[i] == static_cast<int64_t>(i * 3);
    CHECK(kept);
    if (n * sizeof(int64_t) >= LargeAllocator<int64_t>::kHuge)
      CHECK(reinterpret_cast<std::uintptr_t>(v.data()) % LargeAllocator<int64_t>::kHuge == 0);
    Vec copy = v;
    v.push_back(-1);  // grows into a new block, the values moved along
    CHECK(copy.size() == n && v.size() == n + 1 && v[n] == -1 && v[n - 1] == copy[n - 1] && copy[0] == 0);
    Vec filled(n, 5);  // an explicit value is still written
    CHECK(filled.front() == 5 && filled.back() == 5);
  }
  std::vector<int32_t, LargeAllocator<int32_t>> codes(huge * 2, -1);
  CHECK(codes[0] == -1 && codes.back() == -1);
}
