// An allocator for large arrays a kernel fills completely: resize leaves the
// values unset (no pass zeroing what the kernel writes next), and blocks of
// 2 MiB and more sit on 2 MiB boundaries with the kernel asked for huge pages,
// so a fresh array of many megabytes takes a few hundred page faults instead of
// one per 4 KiB.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tarsic {
namespace core {

// Built with TARSIC_POISON_FRESH (the core's own tests do), every fresh block
// is filled with a pattern no kernel writes (NaN for floating values, 0xAB
// bytes otherwise), so a kernel that reads a value before writing it gives a
// wrong answer its test sees, rather than whatever the memory held.
inline constexpr bool kPoisonFresh =
#if defined(TARSIC_POISON_FRESH)
    true;
#else
    false;
#endif

template <class T>
void poison(T* p, std::size_t n) {
  if constexpr (std::is_floating_point<T>::value) {
    for (std::size_t i = 0; i < n; ++i) p[i] = std::numeric_limits<T>::quiet_NaN();
  } else {
    std::memset(static_cast<void*>(p), 0xAB, n * sizeof(T));
  }
}

template <class T>
struct LargeAllocator {
  using value_type = T;
  static constexpr std::size_t kHuge = std::size_t{1} << 21;

  LargeAllocator() noexcept = default;
  template <class U>
  LargeAllocator(const LargeAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    T* p = fresh(n);
    if (kPoisonFresh) poison(p, n);
    return p;
  }
  static T* fresh(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kHuge) return static_cast<T*>(::operator new(bytes));
    const std::size_t rounded = (bytes + kHuge - 1) / kHuge * kHuge;
    void* p = std::aligned_alloc(kHuge, rounded);
    if (!p) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    madvise(p, rounded, MADV_HUGEPAGE);  // advice only: without huge pages the block works as it is
#endif
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) < kHuge) ::operator delete(p);
    else std::free(p);
  }
  // value-initialising construction (resize) leaves the value unset
  template <class U>
  void construct(U* p) noexcept(noexcept(::new (static_cast<void*>(p)) U)) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

template <class T, class U>
bool operator==(const LargeAllocator<T>&, const LargeAllocator<U>&) noexcept { return true; }
template <class T, class U>
bool operator!=(const LargeAllocator<T>&, const LargeAllocator<U>&) noexcept { return false; }

}  // namespace core
}  // namespace tarsic
