// Threads a component owns instead of detaching: every task gets the
// group's stop token, and stopping the group asks each task to stop and
// waits for it, so no task outlives what it uses or piles up unseen.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace vesk {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Stop(); }

  // Runs `fn` on a thread of its own; false (and `fn` never runs) once the
  // group has stopped. Threads of finished tasks are joined here.
  bool Spawn(std::move_only_function<void(std::stop_token)> fn);
  // Asks every task to stop and waits for all of them; later spawns fail.
  // Never call it from a task of the group.
  void Stop();
  // Tasks that have not finished yet.
  [[nodiscard]] size_t Running() const;

 private:
  struct Slot {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  };
  void ReapLocked();

  mutable std::mutex mu_;
  std::stop_source stop_;
  bool stopped_ = false;   // guarded by mu_
  std::list<Slot> slots_;  // guarded by mu_
};

// Jobs run in turn on up to `n` threads. Threads start as jobs come and one
// that waited `idle` for a job ends, so a pool whose work rarely comes holds
// no thread between times. Jobs queued when it stops still run.
class WorkerPool {
 public:
  explicit WorkerPool(int n, std::chrono::milliseconds idle = std::chrono::minutes(1));
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() { Stop(); }
  // Dropped once the pool has stopped.
  void Submit(std::move_only_function<void()> job);
  // Waits for the running and queued jobs; later jobs are dropped. Never
  // call it from a job.
  void Stop();
  // The threads running now.
  [[nodiscard]] size_t Threads();

 private:
  void Loop(std::stop_token st);
  void ReapLocked();

  const size_t max_;
  const std::chrono::milliseconds idle_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::move_only_function<void()>> jobs_;  // guarded by mu_
  size_t waiting_ = 0;                                 // threads waiting for a job; guarded by mu_
  std::vector<std::thread::id> done_;                  // threads that ended idle; guarded by mu_
  bool stopped_ = false;                               // guarded by mu_
  std::list<std::jthread> threads_;                    // guarded by mu_
};

}  // namespace vesk
