// Threads a component owns instead of detaching: every task gets the
// group's stop token, and stopping the group asks each task to stop and
// waits for it, so no task outlives what it uses or piles up unseen.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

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

}  // namespace vesk
