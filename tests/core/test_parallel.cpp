// Threads: every task runs once, the lowest failing task's error is raised,
// ranges cover [0, n) exactly.
#include "check.hpp"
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
  setenv("TARSIC_NUM_THREADS", "not a number", 1);
  CHECK_EQ(thread_budget(), all);
  unsetenv("TARSIC_NUM_THREADS");
}
#endif
