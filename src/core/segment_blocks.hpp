// The allocator of the segment row arrays: a segment test cuts the rows of
// the same split again and again (every feature, every call), and each cut
// takes an array of one position per row. Large arrays freed go to a cache
// of bounded size and the next array of the same rounded size takes one,
// so a repeated call writes pages already mapped instead of fresh ones the
// operating system must clear first.
#pragma once

#include "core/large_alloc.hpp"

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace tarsic {
namespace core {

class BlockCache {
 public:
  static constexpr std::size_t kKeptBytes = std::size_t{256} << 20;  // at most this much kept, unused

  static BlockCache& instance() {
    static BlockCache* cache = new BlockCache;  // never destroyed: no order of destruction at exit
    return *cache;
  }
  // A kept block of exactly `bytes`, or null.
  void* take(std::size_t bytes) {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = kept_.size(); i-- > 0;)
      if (kept_[i].second == bytes) {
        void* p = kept_[i].first;
        kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
        total_ -= bytes;
        return p;
      }
    return nullptr;
  }
  // Keeps the block when there is room; false (the caller frees it) otherwise.
  bool give(void* p, std::size_t bytes) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (total_ + bytes > kKeptBytes) return false;
    kept_.emplace_back(p, bytes);
    total_ += bytes;
    return true;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<void*, std::size_t>> kept_;
  std::size_t total_ = 0;
};

// LargeAllocator whose blocks of 2 MiB and more come from and go back to the
// BlockCache.
template <class T>
struct KeptAllocator : LargeAllocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = KeptAllocator<U>;
  };
  KeptAllocator() noexcept = default;
  template <class U>
  KeptAllocator(const KeptAllocator<U>&) noexcept {}

  static std::size_t rounded(std::size_t n) {
    constexpr std::size_t huge = LargeAllocator<T>::kHuge;
    return (n * sizeof(T) + huge - 1) / huge * huge;
  }
  T* allocate(std::size_t n) {
    if (n * sizeof(T) < LargeAllocator<T>::kHuge) return LargeAllocator<T>::allocate(n);
    T* p = static_cast<T*>(BlockCache::instance().take(rounded(n)));
    if (!p) p = LargeAllocator<T>::fresh(n);
    if (kPoisonFresh) poison(p, n);  // a kept block holds old values: as unset as a fresh one
    return p;
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) >= LargeAllocator<T>::kHuge && BlockCache::instance().give(p, rounded(n))) return;
    LargeAllocator<T>::deallocate(p, n);
  }
};

template <class T, class U>
bool operator==(const KeptAllocator<T>&, const KeptAllocator<U>&) noexcept { return true; }
template <class T, class U>
bool operator!=(const KeptAllocator<T>&, const KeptAllocator<U>&) noexcept { return false; }

}  // namespace core
}  // namespace tarsic
