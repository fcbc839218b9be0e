// Threads: every task runs once, the lowest failing task's error is raised,
// ranges cover [0, n) exactly.
#include "check.hpp"
#include "core/errors.hpp"
#include "core/parallel.hpp"

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tarsic::core;

TEST("every task runs once on any number of workers") {
  for (std::size_t workers : {1u, 2u, 8u}) {
    std::vector<std::atomic<int>> seen(100);
    parallel_for(100, workers, [&](std::size_t k) { seen[k]++; });
    for (auto& s : seen) CHECK_EQ(s.load(), 1);
    parallel_for(0, workers, [&](std::size_t) { CHECK(false); });
  }
}

TEST("the lowest failing task's error is raised") {
  for (std::size_t workers : {1u, 4u}) {
    std::string what;
    try {
      parallel_for(50, workers, [](std::size_t k) {
        if (k == 7 || k == 31) throw std::runtime_error("task " + std::to_string(k));
      });
    } catch (const std::runtime_error& e) {
      what = e.what();
    }
    CHECK_EQ(what, std::string("task 7"));
  }
}

TEST("ranges cover every item once and workers are told apart") {
  for (std::size_t n : {0u, 1u, 5u, 1000u}) {
    std::vector<std::atomic<int>> seen(n);
    parallel_ranges(n, 4, 3, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) seen[i]++;
    });
    for (auto& s : seen) CHECK_EQ(s.load(), 1);
  }
  std::vector<std::atomic<int>> by_worker(3);
  parallel_for_workers(30, 3, [&](std::size_t, std::size_t w) { by_worker.at(w)++; });
  int total = 0;
  for (auto& b : by_worker) total += b.load();
  CHECK_EQ(total, 30);
  CHECK(thread_budget() >= 1);
}

#if defined(__linux__)
#include <sched.h>
#include <cstdlib>

TEST("the thread budget follows the affinity mask, capped by the setting") {
  cpu_set_t saved;
  CPU_ZERO(&saved);
  if (sched_getaffinity(0, sizeof(saved), &saved) != 0) return;
  const int first = [&] {
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &saved)) return c;
    return 0;
  }();
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  unsetenv("TARSIC_NUM_THREADS");
  const std::size_t all = thread_budget();
  CHECK(all >= 1);
  if (sched_setaffinity(0, sizeof(one), &one) == 0) {
    CHECK_EQ(thread_budget(), 1u);
    setenv("TARSIC_NUM_THREADS", "8", 1);
    CHECK_EQ(thread_budget(), 1u);  // the setting caps, it never adds cores
    sched_setaffinity(0, sizeof(saved), &saved);
  }
  setenv("TARSIC_NUM_THREADS", "1", 1);
  CHECK_EQ(thread_budget(), 1u);
  // a setting that is no thread count is refused, never read as unset
  for (const char* bad : {"not a number", "0", "-1", "", "2.5", "3 "}) {
    setenv("TARSIC_NUM_THREADS", bad, 1);
    CHECK_THROWS(thread_budget(), ValueError);
  }
  unsetenv("TARSIC_NUM_THREADS");
  CHECK_EQ(thread_budget(), all);
}
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

namespace {

// The most threads inside tasks at once, over every call made in `run`.
struct Peak {
  std::atomic<int> now{0}, most{0};
  void enter() {
    const int n = ++now;
    int m = most.load();
    while (n > m && !most.compare_exchange_weak(m, n)) {
    }
  }
  void leave() { --now; }
};

// Counts a thread once however deeply its tasks nest.
thread_local int depth = 0;

void busy(Peak& p, const std::function<void()>& inner = {}) {
  if (depth++ == 0) p.enter();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (inner) inner();
  if (--depth == 0) p.leave();
}

}  // namespace

TEST("the budget holds for nested calls, background seats and calls from several threads") {
  setenv("TARSIC_NUM_THREADS", "3", 1);
  const int budget = static_cast<int>(thread_budget());  // 3 unless the machine has fewer CPUs
  {
    Peak p;
    parallel_for(12, 8, [&](std::size_t) {
      busy(p, [&] { parallel_for(6, 8, [&](std::size_t) { busy(p); }); });
    });
    CHECK(p.most.load() <= budget);
    CHECK_EQ(seated_threads(), 0u);
  }
  {
    // a seat held by a background task leaves one fewer to a call
    ThreadSeat seat = ThreadSeat::spare();
    CHECK_EQ(static_cast<bool>(seat), budget > 1);
    Peak p;
    parallel_for(12, 8, [&](std::size_t) { busy(p); });
    CHECK(p.most.load() <= std::max(1, budget - (seat ? 1 : 0)));
    std::vector<ThreadSeat> rest;
    for (int k = 0; k < 8; ++k) rest.push_back(ThreadSeat::spare());
    int held = seat ? 1 : 0;
    for (const ThreadSeat& s : rest) held += s ? 1 : 0;
    CHECK_EQ(held, budget - 1);
    std::size_t ran = 0;
    parallel_for(5, 8, [&](std::size_t) { ++ran; });  // no seat free: on the caller alone
    CHECK_EQ(ran, 5u);
  }
  CHECK_EQ(seated_threads(), 0u);
  {
    // two callers at once: the workers they start share the budget
    Peak p;
    std::vector<std::thread> callers;
    for (int c = 0; c < 2; ++c)
      callers.emplace_back([&] { parallel_for(12, 8, [&](std::size_t) { busy(p); }); });
    for (std::thread& t : callers) t.join();
    CHECK(p.most.load() <= budget + 1);
  }
  {
    // a failing task gives its seats back
    try {
      parallel_for(8, 8, [](std::size_t k) {
        if (k == 2) throw std::runtime_error("task 2");
      });
    } catch (const std::runtime_error&) {
    }
    CHECK_EQ(seated_threads(), 0u);
  }
  unsetenv("TARSIC_NUM_THREADS");
}
