// Workers that outlive a section: many sections in a row on the same threads,
// small sections, errors raised on a worker, nested sections, callers on
// several threads at once, and a forked child that gets workers of its own.
#include "check.hpp"
#include "core/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace tarsic::core;

namespace {

// The budget the cases run with: TARSIC_NUM_THREADS=4, fewer on a smaller machine.
struct Budget {
  explicit Budget(const char* threads = "4") { setenv("TARSIC_NUM_THREADS", threads, 1); }
  ~Budget() { unsetenv("TARSIC_NUM_THREADS"); }
  std::size_t threads() const { return thread_budget(); }
};

// Sum of k over the tasks that ran, each task counted once.
std::size_t section_sum(std::size_t tasks, std::size_t workers) {
  std::vector<std::atomic<int>> seen(tasks);
  parallel_for(tasks, workers, [&](std::size_t k) { seen[k]++; });
  std::size_t sum = 0;
  for (std::size_t k = 0; k < tasks; ++k) sum += seen[k].load() == 1 ? k : 1000000;
  return sum;
}

std::size_t expected_sum(std::size_t tasks) { return tasks * (tasks == 0 ? 0 : tasks - 1) / 2; }

// The kernel's number for the thread: unlike a thread's id, not handed to the
// next thread started once this one ends.
long thread_number() {
#if defined(__linux__)
  return static_cast<long>(syscall(SYS_gettid));
#else
  return static_cast<long>(std::hash<std::thread::id>()(std::this_thread::get_id()));
#endif
}

#if defined(__linux__)
std::size_t process_threads() {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// Whether the child forked to run `body` exits 0 within the time given; a
// child that hangs is killed and counts as a failure.
template <class Body>
bool child_succeeds(Body body, int seconds = 20) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body() ? 0 : 1);
  if (pid < 0) return false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
#endif

}  // namespace

TEST("sections in a row run on the same workers, whatever their size") {
  Budget budget;
  std::mutex lock;
  std::set<long> ran_on;
  for (int round = 0; round < 300; ++round) {
    for (std::size_t tasks : {0u, 1u, 2u, 3u, 7u, 64u}) {
      CHECK_EQ(section_sum(tasks, 8), expected_sum(tasks));
      // a worker's number is below the workers the section could have
      std::atomic<std::size_t> top{0};
      parallel_for_workers(tasks, 8, [&](std::size_t, std::size_t w) {
        std::size_t t = top.load();
        while (w > t && !top.compare_exchange_weak(t, w)) {
        }
        std::lock_guard<std::mutex> hold(lock);
        ran_on.insert(thread_number());
      });
      CHECK(tasks == 0 || top.load() < std::min<std::size_t>(tasks, 8));
    }
  }
  // the caller and at most budget - 1 workers, not new threads for every section
  CHECK(ran_on.size() <= budget.threads());
  CHECK_EQ(seated_threads(), 0u);
}

#if defined(__linux__)
TEST("the pool does not grow past the budget, and a smaller section uses fewer workers") {
  Budget budget;
  parallel_for(64, 8, [](std::size_t) { std::this_thread::sleep_for(std::chrono::microseconds(200)); });
  const std::size_t threads = process_threads();
  for (int round = 0; round < 200; ++round) section_sum(64, 8);
  CHECK_EQ(process_threads(), threads);

  std::atomic<int> now{0}, most{0};
  parallel_for_workers(40, 2, [&](std::size_t, std::size_t w) {
    CHECK(w < 2);
    const int n = ++now;
    int m = most.load();
    while (n > m && !most.compare_exchange_weak(m, n)) {
    }
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    --now;
  });
  CHECK(most.load() <= 2);
}
#endif

TEST("an error raised on a worker reaches the caller, and the pool goes on") {
  Budget budget;
  for (int round = 0; round < 50; ++round) {
    std::string what;
    try {
      parallel_for_workers(16, 4, [](std::size_t k, std::size_t w) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        if (w != 0 || k == 9) throw std::runtime_error("task " + std::to_string(std::min<std::size_t>(k, 9)));
      });
    } catch (const std::runtime_error& e) {
      what = e.what();
    }
    CHECK(!what.empty());
    CHECK_EQ(seated_threads(), 0u);
    CHECK_EQ(section_sum(33, 4), expected_sum(33));
  }
  // the lowest failing task's error, whichever thread ran it
  std::string what;
  try {
    parallel_for(200, 4, [](std::size_t k) {
      if (k >= 100) throw std::invalid_argument("task " + std::to_string(k));
    });
  } catch (const std::invalid_argument& e) {
    what = e.what();
  }
  CHECK_EQ(what, std::string("task 100"));
}

TEST("nested sections finish, with workers to spare for the inner ones or none") {
  for (const char* threads : {"8", "2"}) {
    Budget budget(threads);
    for (int round = 0; round < 30; ++round) {
      std::vector<std::atomic<int>> seen(4 * 25);
      parallel_for(4, 2, [&](std::size_t outer) {
        parallel_for(25, 8, [&](std::size_t inner) { seen[outer * 25 + inner]++; });
      });
      int wrong = 0;
      for (auto& s : seen) wrong += s.load() != 1;
      CHECK_EQ(wrong, 0);
    }
    CHECK_EQ(seated_threads(), 0u);
  }
}

TEST("callers on several threads at once share the workers") {
  Budget budget;
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 4; ++c)
    callers.emplace_back([&, c] {
      for (int round = 0; round < 300; ++round) {
        const std::size_t tasks = static_cast<std::size_t>((round * 7 + c) % 40);
        if (section_sum(tasks, 4) != expected_sum(tasks)) ++wrong;
      }
    });
  for (std::thread& t : callers) t.join();
  CHECK_EQ(wrong.load(), 0);
  CHECK_EQ(seated_threads(), 0u);
}

#if defined(__linux__)
TEST("a forked child runs sections on workers of its own") {
  Budget budget;
  CHECK_EQ(section_sum(100, 8), expected_sum(100));  // the parent's pool is up
  for (int child = 0; child < 3; ++child)
    CHECK(child_succeeds([] {
      bool ok = true;
      for (int round = 0; round < 20; ++round) ok = ok && section_sum(100, 8) == expected_sum(100);
      return ok && seated_threads() == 0;
    }));

  // forked while another thread is in the middle of its sections
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop.load()) section_sum(50, 8);
  });
  for (int child = 0; child < 10; ++child) {
    CHECK(child_succeeds([] { return section_sum(100, 8) == expected_sum(100); }));
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  stop.store(true);
  busy.join();
  CHECK_EQ(seated_threads(), 0u);
}

TEST("a worker runs on the CPUs its caller may run on now") {
  cpu_set_t saved;
  CPU_ZERO(&saved);
  if (sched_getaffinity(0, sizeof(saved), &saved) != 0 || CPU_COUNT(&saved) < 3) return;
  Budget budget;
  section_sum(64, 8);  // workers started on every CPU
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int c = 0, kept = 0; c < CPU_SETSIZE && kept < 2; ++c)
    if (CPU_ISSET(c, &saved)) {
      CPU_SET(c, &two);
      ++kept;
    }
  CHECK_EQ(sched_setaffinity(0, sizeof(two), &two), 0);
  std::atomic<int> outside{0}, on_worker{0};
  parallel_for_workers(64, 8, [&](std::size_t, std::size_t w) {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    sched_getaffinity(0, sizeof(mine), &mine);
    if (!CPU_EQUAL(&mine, &two)) ++outside;
    if (w != 0) ++on_worker;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  });
  sched_setaffinity(0, sizeof(saved), &saved);
  CHECK_EQ(outside.load(), 0);
  CHECK(on_worker.load() > 0);
}
#endif

TEST("a task in the background holds its seat until done, and its handle waits for it") {
  Budget budget;
  const long caller = thread_number();
  for (int round = 0; round < 50; ++round) {
    std::atomic<bool> finished{false};
    std::atomic<long> ran_on{0};
    {
      BackgroundTask task = in_background(4, [&] {
        ran_on = thread_number();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        finished = true;
      });
      CHECK(task.valid());
    }  // the handle's end waits
    CHECK(finished.load());
    if (budget.threads() > 1) CHECK(ran_on.load() != caller);
    CHECK_EQ(seated_threads(), 0u);
  }
  // the error reaches get(), after which the handle is empty; the seat is back
  BackgroundTask failing = in_background(4, [] { throw std::runtime_error("sorting failed"); });
  std::string what;
  try {
    failing.get();
  } catch (const std::runtime_error& e) {
    what = e.what();
  }
  CHECK_EQ(what, std::string("sorting failed"));
  CHECK(!failing.valid());
  CHECK_EQ(seated_threads(), 0u);
  // a section beside a background task, and the task's seat given back
  BackgroundTask sorting = in_background(4, [] { section_sum(30, 4); });
  CHECK_EQ(section_sum(50, 4), expected_sum(50));
  sorting.wait();
  CHECK_EQ(seated_threads(), 0u);
  sorting.get();
}

TEST("with one thread a background task runs where it is waited for, or not at all") {
  const long caller = thread_number();
  std::atomic<long> ran_on{0};
  BackgroundTask task = in_background(1, [&] { ran_on = thread_number(); });
  CHECK_EQ(ran_on.load(), 0L);
  task.wait();
  CHECK_EQ(ran_on.load(), caller);
  task.get();
  int runs = 0;
  { BackgroundTask dropped = in_background(1, [&] { ++runs; }); }
  CHECK_EQ(runs, 0);
  BackgroundTask later;
  later = in_background(1, [] { throw std::invalid_argument("late"); });
  CHECK_THROWS(later.get(), std::invalid_argument);
}
