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
#include <condition_variable>
#include <memory>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif
#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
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
  // never below none: a child of fork starts with no seats taken, while its
  // forking thread may still give back one it held before
  std::size_t seated = g_seated.load();
  while (n > 0 && !g_seated.compare_exchange_weak(seated, seated - std::min(n, seated))) {
  }
}

// Persistent workers: starting and joining threads for every section cost
// about a third of a millisecond at 15 threads, paid dozens of times by a
// small report. A worker parks on its condition variable between sections,
// after a spin of a few microseconds that catches a section following at once.
constexpr auto kSpin = std::chrono::microseconds(20);

// Spins until `ready()` or the spin time is over; whether it became ready.
template <class Ready>
bool spin_until(Ready ready) {
  const auto until = std::chrono::steady_clock::now() + kSpin;
  for (unsigned round = 0;; ++round) {
    if (ready()) return true;
    if ((round & 63) == 63 && std::chrono::steady_clock::now() > until) return false;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

// What a worker is given: a share of a section, or a task in the background.
// It carries the caller's CPUs, which a worker started earlier follows, as a
// thread started for the job would.
class Job {
 public:
  Job() {
#if defined(__linux__)
    CPU_ZERO(&mask_);
    has_mask_ = sched_getaffinity(0, sizeof(mask_), &mask_) == 0;
#endif
  }
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  virtual ~Job() = default;
  virtual void run(std::size_t worker) = 0;
  // The worker is parked again and done with the job: it touches it no more.
  virtual void done() = 0;
#if defined(__linux__)
  const cpu_set_t* mask() const { return has_mask_ ? &mask_ : nullptr; }
#endif

 private:
#if defined(__linux__)
  cpu_set_t mask_;
  bool has_mask_ = false;
#endif
};

class Worker;
class Pool;

// One parallel section as its helpers see it; lives on its caller's stack
// until every helper has reported back.
class Section final : public Job {
 public:
  explicit Section(const std::function<void(std::size_t)>& work) : work_(work) {}

  void start(const std::vector<Worker*>& helpers);
  // Once the caller has run out of tasks: helpers that have not begun yet
  // (woken late on a busy machine) would find none either, and go back to the pool.
  void take_back(const std::vector<Worker*>& helpers, Pool& pool);
  void run(std::size_t worker) override { work_(worker); }
  void done() override {
    std::lock_guard<std::mutex> hold(lock_);
    if (running_.fetch_sub(1) == 1) finished_.notify_one();
  }
  void wait() {
    if (spin_until([this] { return running_.load() == 0; })) {
      // the last helper may still hold the lock it counted down under
      std::lock_guard<std::mutex> hold(lock_);
      return;
    }
    std::unique_lock<std::mutex> hold(lock_);
    finished_.wait(hold, [this] { return running_.load() == 0; });
  }

 private:
  const std::function<void(std::size_t)>& work_;
  std::mutex lock_;
  std::condition_variable finished_;
  std::atomic<std::size_t> running_{0};
};

}  // namespace

struct BackgroundTask::State {
  std::function<void()> deferred;  // a task no worker took, run by the first wait
  std::mutex lock;
  std::condition_variable finished;
  bool done = false;
  std::exception_ptr error;
};

namespace {

// A task beside its caller, holding its seat until it is done; its waiters
// hear back once the worker is parked and the seat given back. The state is
// the handle's, which waits for the task before it goes: the task's error is
// then freed on the waiting thread, as a future's would be.
class Background final : public Job {
 public:
  Background(std::function<void()> task, ThreadSeat seat, BackgroundTask::State& state)
      : task_(std::move(task)), seat_(std::move(seat)), state_(state) {}
  void run(std::size_t) override {
    try {
      task_();
    } catch (...) {
      state_.error = std::current_exception();  // read by waiters only once done is set
    }
    task_ = nullptr;  // what the task holds goes before its waiters hear back
    ThreadSeat gone = std::move(seat_);
  }
  void done() override {
    BackgroundTask::State& state = state_;
    delete this;  // the job owns itself from in_background on
    std::lock_guard<std::mutex> hold(state.lock);
    state.done = true;
    state.finished.notify_all();
  }

 private:
  std::function<void()> task_;
  ThreadSeat seat_;
  BackgroundTask::State& state_;
};

class Worker {
 public:
  explicit Worker(Pool& pool) : pool_(pool) {}
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Throws when no thread can be had.
  void launch() { thread_ = std::thread([this] { serve(); }); }
  void give(Job& job, std::size_t index) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      index_ = index;
      job_.store(&job);
    }
    woken_.notify_one();
  }
  // Takes back a job the worker has not begun, which it then never touches;
  // whether it had not.
  bool take_back(Job& job) {
    Job* given = &job;
    return job_.compare_exchange_strong(given, nullptr);
  }

 private:
  [[noreturn]] void serve();
  // The job given, marked as begun; none when there is none or it was taken back.
  Job* claim() {
    Job* got = job_.load();
    while (got != nullptr && got != begun() && !job_.compare_exchange_weak(got, begun())) {
    }
    return got == begun() ? nullptr : got;
  }
  Job* next_job() {
    Job* got = nullptr;
    if (spin_until([&] { return (got = claim()) != nullptr; })) return got;
    std::unique_lock<std::mutex> hold(lock_);
    woken_.wait(hold, [&] { return (got = claim()) != nullptr; });
    return got;
  }
  static Job* begun();
  void follow(const Job& job);

  Pool& pool_;
  std::mutex lock_;
  std::condition_variable woken_;
  std::atomic<Job*> job_{nullptr};
  std::size_t index_ = 0;  // written before job_, read after it
  std::thread thread_;
#if defined(__linux__)
  cpu_set_t mask_{};
  bool has_mask_ = false;
#endif
};

// The process's workers, created on first use and never destroyed (a parked
// thread's object must outlive it; the process ends them at exit). A child
// of fork has none of its parent's threads: it starts a pool of its own.
class Pool {
 public:
  // Up to `wanted` workers: parked ones first, then new ones; fewer when no
  // more threads can be started.
  std::vector<Worker*> take(std::size_t wanted) {
    std::vector<Worker*> got;
    try {
      got.reserve(wanted);
      {
        std::lock_guard<std::mutex> hold(lock_);
        while (got.size() < wanted && !parked_.empty()) {
          got.push_back(parked_.back());
          parked_.pop_back();
        }
      }
      while (got.size() < wanted) {
        auto made = std::make_unique<Worker>(*this);
        made->launch();
        got.push_back(made.get());
        std::lock_guard<std::mutex> hold(lock_);
        all_.push_back(std::move(made));
      }
    } catch (...) {
      // no more threads to be had: the ones there and the caller do the work
    }
    return got;
  }
  void park(Worker* w) {
    std::lock_guard<std::mutex> hold(lock_);
    parked_.push_back(w);  // last parked, first taken: its caches are warm
  }

  Pool* abandoned = nullptr;  // a parent's pool in a forked child, kept reachable

 private:
  std::mutex lock_;
  std::vector<Worker*> parked_;
  std::vector<std::unique_ptr<Worker>> all_;
};

void Worker::follow(const Job& job) {
#if defined(__linux__)
  const cpu_set_t* mask = job.mask();
  if (mask == nullptr || (has_mask_ && CPU_EQUAL(mask, &mask_))) return;
  mask_ = *mask;
  has_mask_ = true;
  sched_setaffinity(0, sizeof(mask_), &mask_);
#else
  (void)job;
#endif
}

// Marks the job a worker runs, so that it cannot be taken back.
class Begun final : public Job {
  void run(std::size_t) override {}
  void done() override {}
};

Job* Worker::begun() {
  static Begun marker;
  return &marker;
}

void Worker::serve() {
#if defined(__linux__)
  pthread_setname_np(pthread_self(), "tarsic-worker");  // told apart in top and profiles
#endif
  for (;;) {
    Job* job = next_job();
    const std::size_t index = index_;
    follow(*job);
    job->run(index);
    job_.store(nullptr);
    // parked before reporting back, so the caller's next section finds it free
    pool_.park(this);
    job->done();
  }
}

void Section::take_back(const std::vector<Worker*>& helpers, Pool& pool) {
  for (Worker* w : helpers) {
    if (!w->take_back(*this)) continue;
    pool.park(w);
    std::lock_guard<std::mutex> hold(lock_);
    running_.fetch_sub(1);
  }
}

void Section::start(const std::vector<Worker*>& helpers) {
  running_.store(helpers.size());
  for (std::size_t k = 0; k < helpers.size(); ++k) helpers[k]->give(*this, k + 1);
}

std::atomic<Pool*> g_pool{nullptr};
Pool* g_abandoned = nullptr;

void forget_pool_in_child() {
  // the parent's workers are not in the child, and a lock one of them held
  // may stay locked there: leave that pool, and its seats, behind
  if (Pool* old = g_pool.exchange(nullptr)) {
    old->abandoned = g_abandoned;
    g_abandoned = old;
  }
  g_seated.store(0);
}

Pool& pool() {
  Pool* p = g_pool.load();
  if (p != nullptr) return *p;
  static const bool registered = [] {
#if defined(__unix__) || defined(__APPLE__)
    pthread_atfork(nullptr, nullptr, forget_pool_in_child);
#endif
    return true;
  }();
  (void)registered;
  auto made = std::make_unique<Pool>();
  if (g_pool.compare_exchange_strong(p, made.get())) return *made.release();
  return *p;  // another caller made it first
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
  const std::function<void(std::size_t)> work = [&](std::size_t worker) {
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
  Section section(work);
  Pool* from = seats > 0 ? &pool() : nullptr;
  std::vector<Worker*> helpers;
  if (from != nullptr) helpers = from->take(seats);
  // seats no thread could be had for go back at once
  give_seats(seats - helpers.size());
  section.start(helpers);
  work(0);
  if (from != nullptr) section.take_back(helpers, *from);
  section.wait();
  give_seats(helpers.size());
  if (error) std::rethrow_exception(error);
}

BackgroundTask in_background(std::size_t workers, std::function<void()> task) {
  auto state = std::make_shared<BackgroundTask::State>();
  ThreadSeat seat = workers > 1 ? ThreadSeat::spare() : ThreadSeat();
  std::vector<Worker*> worker;
  if (seat) worker = pool().take(1);
  if (worker.empty()) {
    state->deferred = std::move(task);
  } else {
    worker[0]->give(*new Background(std::move(task), std::move(seat), *state), 0);
  }
  return BackgroundTask(std::move(state));
}

void BackgroundTask::wait() {
  if (!state_) return;
  if (state_->deferred) {
    std::function<void()> task = std::move(state_->deferred);
    state_->deferred = nullptr;
    try {
      task();
    } catch (...) {
      state_->error = std::current_exception();
    }
    state_->done = true;
    return;
  }
  std::unique_lock<std::mutex> hold(state_->lock);
  state_->finished.wait(hold, [this] { return state_->done; });
}

void BackgroundTask::get() {
  wait();
  const std::shared_ptr<State> state = std::move(state_);
  if (state && state->error) std::rethrow_exception(state->error);
}

BackgroundTask& BackgroundTask::operator=(BackgroundTask&& other) noexcept {
  if (this != &other) {
    if (state_ && !state_->deferred) wait();
    state_ = std::move(other.state_);
  }
  return *this;
}

BackgroundTask::~BackgroundTask() {
  if (state_ && !state_->deferred) wait();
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
