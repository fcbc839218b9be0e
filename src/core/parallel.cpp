#include "core/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace tarsic {
namespace core {

std::size_t thread_budget() {
  if (const char* text = std::getenv("TARSIC_NUM_THREADS")) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end != text && *end == '\0' && v > 0) return static_cast<std::size_t>(v);
  }
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

void parallel_for(std::size_t tasks, std::size_t workers, const std::function<void(std::size_t)>& task) {
  parallel_for_workers(tasks, workers, [&task](std::size_t k, std::size_t) { task(k); });
}

void parallel_for_workers(std::size_t tasks, std::size_t workers,
                          const std::function<void(std::size_t, std::size_t)>& task) {
  workers = std::max<std::size_t>(1, std::min(workers, tasks));
  if (workers == 1) {
    for (std::size_t k = 0; k < tasks; ++k) task(k, 0);
    return;
  }
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> failed{kNone};  // lowest task that raised
  std::mutex lock;
  std::exception_ptr error;
  auto work = [&](std::size_t worker) {
    for (;;) {
      const std::size_t k = next.fetch_add(1);
      if (k >= tasks || k > failed.load()) return;
      try {
        task(k, worker);
      } catch (...) {
        std::lock_guard<std::mutex> hold(lock);
        if (k < failed.load()) {
          failed.store(k);
          error = std::current_exception();
        }
      }
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(workers - 1);
  try {
    for (std::size_t w = 1; w < workers; ++w) threads.emplace_back(work, w);
  } catch (...) {
    // no more threads to be had: the ones started and this one do the work
  }
  work(0);
  for (std::thread& t : threads) t.join();
  if (error) std::rethrow_exception(error);
}

void parallel_ranges(std::size_t n, std::size_t parts, std::size_t grain,
                     const std::function<void(std::size_t, std::size_t)>& range) {
  if (n == 0) return;
  grain = std::max<std::size_t>(1, grain);
  parts = std::max<std::size_t>(1, std::min(parts, (n + grain - 1) / grain));
  const std::size_t step = (n + parts - 1) / parts;
  const std::size_t count = (n + step - 1) / step;
  parallel_for(count, count, [&](std::size_t k) { range(k * step, std::min(n, (k + 1) * step)); });
}

}  // namespace core
}  // namespace tarsic
