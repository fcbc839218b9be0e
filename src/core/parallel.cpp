#include "core/parallel.hpp"

#include "core/errors.hpp"

#include <cerrno>
#include <string>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace tarsic {
namespace core {

namespace {

// Whole CPUs a cgroup quota grants ("200000 100000" in cgroup v2's cpu.max,
// or v1's quota and period files); 0 when there is no quota.
std::size_t cgroup_cpus() {
  auto ceil_div = [](double quota, double period) -> std::size_t {
    if (quota <= 0 || period <= 0) return 0;
    return static_cast<std::size_t>(std::max(1.0, std::ceil(quota / period)));
  };
  if (std::FILE* f = std::fopen("/sys/fs/cgroup/cpu.max", "r")) {
    char quota[32] = {0};
    double period = 0;
    int got = std::fscanf(f, "%31s %lf", quota, &period);
    std::fclose(f);
    if (got == 2 && std::strcmp(quota, "max") != 0) return ceil_div(std::atof(quota), period);
    return 0;
  }
  double quota = -1, period = 0;
  if (std::FILE* f = std::fopen("/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "r")) {
    if (std::fscanf(f, "%lf", &quota) != 1) quota = -1;
    std::fclose(f);
  }
  if (std::FILE* f = std::fopen("/sys/fs/cgroup/cpu/cpu.cfs_period_us", "r")) {
    if (std::fscanf(f, "%lf", &period) != 1) period = 0;
    std::fclose(f);
  }
  return ceil_div(quota, period);
}

// The quota read at most once a second: the budget is asked for on every call,
// and reading the files costs tens of microseconds on a busy machine.
std::size_t recent_cgroup_cpus() {
  using clock = std::chrono::steady_clock;
  static std::atomic<long long> read_at{std::numeric_limits<long long>::min()};
  static std::atomic<std::size_t> quota{0};
  const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now().time_since_epoch()).count();
  const long long then = read_at.load();
  if (then != std::numeric_limits<long long>::min() && now - then < 1000) return quota.load();
  quota.store(cgroup_cpus());
  read_at.store(now);
  return quota.load();
}

// The CPUs this process may run on: its affinity mask, then any cgroup quota.
std::size_t available_cpus() {
  std::size_t cpus = 0;
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) cpus = static_cast<std::size_t>(CPU_COUNT(&set));
#endif
  if (cpus == 0) cpus = std::thread::hardware_concurrency();
  if (cpus == 0) cpus = 1;
  const std::size_t quota = recent_cgroup_cpus();
  return quota > 0 ? std::min(cpus, quota) : cpus;
}

// Threads running our work beside their callers, for the whole process (this
// file is one shared library every module links).
std::atomic<std::size_t> g_seated{0};

std::size_t take_seats(std::size_t wanted) {
  if (wanted == 0) return 0;
  const std::size_t budget = thread_budget();
  std::size_t seated = g_seated.load();
  for (;;) {
    const std::size_t free = budget > seated + 1 ? budget - 1 - seated : 0;
    const std::size_t got = std::min(wanted, free);
    if (got == 0) return 0;
    if (g_seated.compare_exchange_weak(seated, seated + got)) return got;
  }
}

void give_seats(std::size_t n) {
  if (n > 0) g_seated.fetch_sub(n);
}

}  // namespace

ThreadSeat& ThreadSeat::operator=(ThreadSeat&& other) noexcept {
  if (this != &other) {
    if (held_) give_seats(1);
    held_ = other.held_;
    other.held_ = false;
  }
  return *this;
}

ThreadSeat::~ThreadSeat() {
  if (held_) give_seats(1);
}

ThreadSeat ThreadSeat::spare() {
  ThreadSeat s;
  s.held_ = take_seats(1) == 1;
  return s;
}

std::size_t seated_threads() { return g_seated.load(); }

std::size_t thread_budget() {
  const std::size_t available = available_cpus();
  if (const char* text = std::getenv("TARSIC_NUM_THREADS")) {
    // a setting we cannot read is refused: running on every CPU instead would
    // silently ignore what the user asked for
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    const bool digits = *text >= '0' && *text <= '9';
    if (!digits || *end != '\0' || errno == ERANGE || v <= 0)
      throw ValueError("TARSIC_NUM_THREADS is '" + std::string(text) +
                       "': it accepts a whole number of threads from 1 (unset, the budget is every CPU the "
                       "process may use).");
    return std::min(static_cast<std::size_t>(v), available);
  }
  return available;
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
  const std::size_t seats = take_seats(workers - 1);
  std::vector<std::thread> threads;
  try {
    threads.reserve(seats);
    for (std::size_t w = 1; w <= seats; ++w) threads.emplace_back(work, w);
  } catch (...) {
    // no more threads to be had: the ones started and this one do the work
  }
  give_seats(seats - threads.size());
  work(0);
  for (std::thread& t : threads) t.join();
  give_seats(threads.size());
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
