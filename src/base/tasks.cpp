/*
 * Two owners of threads, each with its state behind one mutex. TaskGroup gives a task its own
 * thread and a flag that tells when it may be joined; WorkerPool feeds a queue to a bounded set of
 * threads that end when idle. Finished threads are joined by a later call, and Stop moves the
 * thread list out so that it joins without the lock.
 */
#include "base/tasks.h"

#include <algorithm>
#include <atomic>

namespace vesk {

bool TaskGroup::Spawn(std::move_only_function<void(std::stop_token)> fn) {
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  ReapLocked();
  Slot& slot = slots_.emplace_back();
  // The task shares the flag through its own pointer, not through the slot, which Stop may move to
  // another list.
  slot.thread = std::thread([fn = std::move(fn), st = stop_.get_token(), done = slot.done]() mutable {
    fn(st);
    done->store(true);
  });
  return true;
}

void TaskGroup::ReapLocked() {
  for (auto it = slots_.begin(); it != slots_.end();) {
    if (!it->done->load()) {
      ++it;
      continue;
    }
    it->thread.join();  // it has returned, or is just about to
    it = slots_.erase(it);
  }
}

void TaskGroup::Stop() {
  std::list<Slot> all;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    stop_.request_stop();
    // Joining outside the lock lets a task that is still ending call Running or Spawn without a
    // deadlock.
    all.swap(slots_);
  }
  for (Slot& s : all)
    if (s.thread.joinable()) s.thread.join();
}

size_t TaskGroup::Running() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const Slot& s : slots_) n += !s.done->load();
  return n;
}

WorkerPool::WorkerPool(int n, std::chrono::milliseconds idle)
    : max_(static_cast<size_t>(std::max(n, 1))), idle_(idle) {}

void WorkerPool::Submit(std::move_only_function<void()> job) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  jobs_.push_back(std::move(job));
  ReapLocked();
  // Two queued jobs and one waiting worker start another thread, unless max_ is reached; then the
  // job waits its turn.
  if (jobs_.size() > waiting_ && threads_.size() < max_) {
    threads_.emplace_back([this](std::stop_token st) { Loop(st); });
  }
  cv_.notify_one();
}

void WorkerPool::Stop() {
  std::list<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    threads.swap(threads_);
    done_.clear();
  }
  for (auto& t : threads) t.request_stop();
  cv_.notify_all();
  threads.clear();  // joins; they finish the queue first
}

size_t WorkerPool::Threads() {
  std::lock_guard lock(mu_);
  ReapLocked();
  return threads_.size();
}

void WorkerPool::Loop(std::stop_token st) {
  std::unique_lock lock(mu_);
  for (;;) {
    ++waiting_;
    // Returns whether a job is queued, even after a stop request, so workers empty the queue
    // before they end.
    const bool work = cv_.wait_for(lock, st, idle_, [&] { return !jobs_.empty(); });
    --waiting_;
    if (!work) {
      // Stopped, or idle for the whole while: the next Submit joins it.
      if (!st.stop_requested()) done_.push_back(std::this_thread::get_id());
      return;
    }
    std::move_only_function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    // Destroyed while unlocked, as the captures' destructors may take time or call Submit.
    job = nullptr;
    lock.lock();
  }
}

// Joins the threads that ended idle; each let go of `mu_` as it returned.
void WorkerPool::ReapLocked() {
  for (std::thread::id id : done_) {
    auto it = std::ranges::find_if(threads_, [&](const std::jthread& t) { return t.get_id() == id; });
    if (it != threads_.end()) threads_.erase(it);
  }
  done_.clear();
}

}  // namespace vesk
