#include "view/workers.h"

#include <system_error>
#include <utility>

namespace vesk::desktop::view {

WorkPool::WorkPool(size_t threads, size_t queue) : maxThreads_(threads ? threads : 1), maxQueued_(queue) {}

WorkPool::~WorkPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads = std::move(threads_);
  }
  wake_.notify_all();
  for (std::thread& t : threads) t.join();
}

bool WorkPool::Submit(std::function<void()> job) {
  if (!job) return false;
  std::unique_lock lock(mu_);
  if (stopping_ || jobs_.size() >= maxQueued_) return false;
  // A thread is started only when none is idle; a failed start leaves the
  // job to those that run.
  if (idle_ <= jobs_.size() && threads_.size() < maxThreads_) {
    try {
      threads_.emplace_back([this] { Loop(); });
    } catch (const std::system_error&) {
      if (threads_.empty()) return false;
    }
  }
  jobs_.push_back(std::move(job));
  lock.unlock();
  wake_.notify_one();
  return true;
}

size_t WorkPool::Threads() {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void WorkPool::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
}

WorkPool& BridgePool() {
  // Never destroyed: a job may still run while the process ends.
  static WorkPool* pool = new WorkPool(4, 32);
  return *pool;
}

}  // namespace vesk::desktop::view
