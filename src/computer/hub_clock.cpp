#include "computer/hub_clock.h"

#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace vesk::computer {
namespace {

using Clock = std::chrono::steady_clock;

// Shared with the timer threads, so a thread that outlives the clock (it was
// the one destroying it) never touches freed state.
struct Timers {
  std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, std::pair<HubClock::TimePoint, std::function<void()>>> due;  // guarded by mu
  uint64_t nextID = 0;                                                           // guarded by mu
  // A loop runs while its generation is the current one; `Stop` moves on.
  uint64_t gen = 0;                  // guarded by mu
  bool looping = false;              // a loop of `gen` runs; guarded by mu
  std::set<std::thread::id> inCall;  // loops running a callback; guarded by mu
};

struct Worker {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

void Loop(std::shared_ptr<Timers> t, uint64_t gen, std::shared_ptr<std::atomic<bool>> done) {
  std::unique_lock lock(t->mu);
  while (gen == t->gen) {
    if (t->due.empty()) {
      t->cv.wait(lock);
      continue;
    }
    auto next = t->due.begin();
    for (auto it = t->due.begin(); it != t->due.end(); ++it)
      if (it->second.first < next->second.first) next = it;
    const HubClock::TimePoint when = next->second.first;
    if (when > Clock::now()) {
      t->cv.wait_until(lock, when);
      continue;
    }
    std::function<void()> fn = std::move(next->second.second);
    t->due.erase(next);
    t->inCall.insert(std::this_thread::get_id());
    lock.unlock();
    fn();
    fn = nullptr;  // what it holds goes away outside the lock too
    lock.lock();
    t->inCall.erase(std::this_thread::get_id());
  }
  done->store(true);
}

class SteadyHubClock final : public HubClock {
 public:
  SteadyHubClock() = default;
  SteadyHubClock(const SteadyHubClock&) = delete;
  SteadyHubClock& operator=(const SteadyHubClock&) = delete;
  // Waits for every timer thread, busy or not (but never for itself).
  ~SteadyHubClock() override {
    Stop();
    std::vector<Worker> rest;
    {
      std::lock_guard lock(t_->mu);
      rest = std::move(workers_);
    }
    for (Worker& w : rest) {
      if (w.thread.get_id() == std::this_thread::get_id()) {
        w.thread.detach();
      } else {
        w.thread.join();
      }
    }
  }

  TimePoint Now() override { return Clock::now(); }

  uint64_t After(Duration d, std::function<void()> fn) override {
    std::vector<Worker> ended;
    uint64_t id = 0;
    {
      std::lock_guard lock(t_->mu);
      id = ++t_->nextID;
      t_->due.emplace(id, std::make_pair(Clock::now() + d, std::move(fn)));
      if (!t_->looping) {
        ended = TakeWorkersLocked(false);
        auto done = std::make_shared<std::atomic<bool>>(false);
        workers_.push_back({std::thread(Loop, t_, t_->gen, done), done});
        t_->looping = true;
      }
      t_->cv.notify_all();
    }
    for (Worker& w : ended) w.thread.join();  // each has already left its loop
    return id;
  }

  void Cancel(uint64_t id) override {
    std::function<void()> fn;  // destroyed outside the lock
    std::lock_guard lock(t_->mu);
    if (auto it = t_->due.find(id); it != t_->due.end()) {
      fn = std::move(it->second.second);
      t_->due.erase(it);
    }
  }

  void Stop() override {
    std::vector<Worker> idle;
    decltype(t_->due) dropped;
    {
      std::lock_guard lock(t_->mu);
      dropped.swap(t_->due);
      ++t_->gen;
      t_->looping = false;
      t_->cv.notify_all();
      idle = TakeWorkersLocked(true);
    }
    // An idle loop sees the new generation as soon as it wakes, under the
    // lock it decides everything by, and leaves without another callback.
    for (Worker& w : idle) w.thread.join();
  }

  bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Duration d,
               const std::function<bool()>& done) override {
    return cv.wait_for(lock, d, done);
  }

 private:
  // Workers that have ended, and with `idleToo` those of an old generation
  // that are neither the caller nor inside a callback.
  std::vector<Worker> TakeWorkersLocked(bool idleToo) {
    std::vector<Worker> out;
    for (auto it = workers_.begin(); it != workers_.end();) {
      const std::thread::id id = it->thread.get_id();
      const bool take = it->done->load() || (idleToo && id != std::this_thread::get_id() && !t_->inCall.contains(id));
      if (take) {
        out.push_back(std::move(*it));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }

  std::shared_ptr<Timers> t_ = std::make_shared<Timers>();
  std::vector<Worker> workers_;  // guarded by t_->mu
};

}  // namespace

std::shared_ptr<HubClock> NewSteadyHubClock() { return std::make_shared<SteadyHubClock>(); }

}  // namespace vesk::computer
