// The bridge's slow work (service commands, file entries, attachment reads)
// on a few threads with a bounded queue: a page that asks faster than the
// work ends is refused, never given a thread per call. Any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vesk::desktop::view {

class WorkPool {
 public:
  WorkPool(size_t threads, size_t queue);
  // Lets the queued jobs finish, then joins.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // False, and `job` is dropped unrun, when the queue is full or no thread
  // could be started.
  bool Submit(std::function<void()> job);
  size_t Threads();

 private:
  void Loop();

  const size_t maxThreads_, maxQueued_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  std::vector<std::thread> threads_;        // guarded by mu_
  size_t idle_ = 0;                         // guarded by mu_
  bool stopping_ = false;                   // guarded by mu_
};

// The one pool of every host of the process: 4 threads, 32 jobs waiting.
WorkPool& BridgePool();

}  // namespace vesk::desktop::view
