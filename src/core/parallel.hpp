// Independent tasks spread over threads. Columns of a report are independent,
// so a table's columns go to all cores at once; the results are the same as
// running the tasks one after another, errors included.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace tarsic {
namespace core {

// The threads the numeric work may use: the CPUs the process may run on (its
// affinity mask and any cgroup quota), capped by the setting
// TARSIC_NUM_THREADS when it is set (a whole number from 1; any other
// setting is a ValueError naming it).
std::size_t thread_budget();

// The budget holds for the whole process: besides the thread that calls in
// (the interpreter's), at most budget - 1 threads run our work at once, in
// every module, nested calls and background tasks included. A call that
// finds the seats taken runs on fewer threads (on its own at least), with
// the same results.

// A seat for one thread beside the calling one, held until destroyed or
// moved from; empty when the budget has none free.
class ThreadSeat {
 public:
  ThreadSeat() = default;
  ThreadSeat(ThreadSeat&& other) noexcept : held_(other.held_) { other.held_ = false; }
  ThreadSeat& operator=(ThreadSeat&& other) noexcept;
  ThreadSeat(const ThreadSeat&) = delete;
  ThreadSeat& operator=(const ThreadSeat&) = delete;
  ~ThreadSeat();
  static ThreadSeat spare();
  explicit operator bool() const { return held_; }

 private:
  bool held_ = false;
};

// A task run beside its caller (see in_background). Waiting for it, or its
// end, waits until the task is done, so that what it reads may go only then;
// a task that had no thread runs on the thread that waits for it (and not at
// all when the handle just goes).
class BackgroundTask {
 public:
  BackgroundTask() = default;
  BackgroundTask(BackgroundTask&&) noexcept = default;
  BackgroundTask& operator=(BackgroundTask&& other) noexcept;
  BackgroundTask(const BackgroundTask&) = delete;
  BackgroundTask& operator=(const BackgroundTask&) = delete;
  ~BackgroundTask();
  // Whether there is a task not yet collected with get().
  bool valid() const { return state_ != nullptr; }
  void wait();
  // Waits, then raises what the task raised; the handle is empty after.
  void get();

  struct State;

 private:
  explicit BackgroundTask(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
  friend BackgroundTask in_background(std::size_t workers, std::function<void()> task);
};

// Runs task on a worker beside the caller, holding a seat until it is done
// (the seat is back before a wait returns). With `workers` below two, no
// seat free or no thread to be had, task runs where it is waited for.
BackgroundTask in_background(std::size_t workers, std::function<void()> task);

// Threads running our work beside their callers now (for tests).
std::size_t seated_threads();

// Runs task(k) for k = 0 .. tasks - 1 on up to `workers` threads (the
// calling one among them), as many as the budget has free seats. The threads
// beside the caller are kept from section to section, parked in between; a
// child of fork starts its own. When tasks fail, the error of the lowest k is
// raised once all have stopped; tasks above a failed one may be skipped, so
// what is raised is what a loop in order would raise.
void parallel_for(std::size_t tasks, std::size_t workers, const std::function<void(std::size_t)>& task);
// The same, telling each task which worker runs it (0 .. workers - 1), so
// that a worker can reuse its own scratch memory from task to task.
void parallel_for_workers(std::size_t tasks, std::size_t workers,
                          const std::function<void(std::size_t task, std::size_t worker)>& task);

// Splits [0, n) into up to `parts` contiguous ranges of at least `grain`
// items and runs range(begin, end) for each, in parallel as above.
void parallel_ranges(std::size_t n, std::size_t parts, std::size_t grain,
                     const std::function<void(std::size_t, std::size_t)>& range);

}  // namespace core
}  // namespace tarsic
