#include "power/timers.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace vesk::power {
namespace {

using Steady = std::chrono::steady_clock;

class TimerThread final : public Timers {
 public:
  TimerThread() = default;
  TimerThread(const TimerThread&) = delete;
  TimerThread& operator=(const TimerThread&) = delete;
  ~TimerThread() override { Stop(); }

  uint64_t After(Duration d, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    if (stopped_) return 0;
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { loop(st); });
    const uint64_t id = ++nextID_;
    auto at = Steady::now() + std::chrono::duration_cast<Steady::duration>(std::max(d, Duration::zero()));
    due_.emplace(std::make_pair(at, id), std::move(fn));
    ++changes_;
    cv_.notify_all();
    return id;
  }

  void Cancel(uint64_t id) override {
    std::function<void()> dropped;  // destroyed after the lock
    std::lock_guard lock(mu_);
    for (auto it = due_.begin(); it != due_.end(); ++it) {
      if (it->first.second == id) {
        dropped = std::move(it->second);
        due_.erase(it);
        ++changes_;
        cv_.notify_all();
        return;
      }
    }
  }

  void Stop() override {
    std::jthread t;
    decltype(due_) dropped;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      dropped.swap(due_);
      t = std::move(thread_);
    }
    if (t.joinable()) {
      t.request_stop();
      cv_.notify_all();
      if (t.get_id() != std::this_thread::get_id()) t.join();
      else t.detach();
    }
  }

 private:
  void loop(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (due_.empty()) {
        cv_.wait(lock, st, [&] { return !due_.empty(); });
        continue;
      }
      auto first = due_.begin();
      // A copy: the wait takes the time by reference and a Cancel meanwhile
      // frees the entry.
      const Steady::time_point at = first->first.first;
      if (at > Steady::now()) {
        // A timer added or cancelled meanwhile may change what is due first.
        const uint64_t seen = changes_;
        cv_.wait_until(lock, st, at, [&] { return changes_ != seen; });
        continue;
      }
      std::function<void()> fn = std::move(first->second);
      due_.erase(first);
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::pair<Steady::time_point, uint64_t>, std::function<void()>> due_;  // guarded by mu_
  uint64_t nextID_ = 0;                                                          // guarded by mu_
  uint64_t changes_ = 0;  // guarded by mu_; counts adds and cancels
  bool stopped_ = false;                                                         // guarded by mu_
  std::jthread thread_;                                                          // guarded by mu_
};

}  // namespace

std::shared_ptr<Timers> NewTimerThread() { return std::make_shared<TimerThread>(); }

}  // namespace vesk::power
