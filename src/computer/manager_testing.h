// A computer manager on a temporary data home for tests, with the scripted
// fake helper (tests/support/fake_helper) on that home's socket, a
// keep-awake driver that counts, and clocks to drive time.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "computer/manager.h"
#include "computer/packet_queue.h"
#include "computer/testing.h"
#include "support/fake_helper/fake_helper.h"
#include "testkit/testkit.h"

namespace vesk::computer::testing {

// A scope that ends `d` from now.
inline Scope Within(std::chrono::milliseconds d) { return Scope().WithTimeout(d).first; }

// The next packet of a viewer's queue, or null when none came in `wait`.
template <class T>
T NextPacket(PacketQueue<T>& q, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
  T p;
  return q.WaitPop(p, wait) == PacketQueue<T>::Pop::kItem ? p : nullptr;
}

// Counts what the keep-awake guard asks of the platform.
struct PowerCounts {
  std::atomic<int> acquired{0};
  std::atomic<int> released{0};
  std::atomic<int> closed{0};
};

class CountingDriver final : public osutil::PowerDriver {
 public:
  explicit CountingDriver(std::shared_ptr<PowerCounts> c) : c_(std::move(c)) {}
  vesk::Status Acquire() override {
    ++c_->acquired;
    return {};
  }
  vesk::Status Release() override {
    ++c_->released;
    return {};
  }
  vesk::Status Close() override {
    ++c_->closed;
    return {};
  }

 private:
  std::shared_ptr<PowerCounts> c_;
};

// A wall clock whose waits pass at once: each one moves the time to its
// end and is recorded, so a test reads the pauses the code asked for.
class JumpClock final : public WallClock {
 public:
  TimePoint Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool WaitUntil(std::condition_variable_any&, std::unique_lock<std::mutex>&, const Scope& scope, TimePoint until,
                 const std::function<bool()>& wake) override {
    if (wake() || scope.Done()) return wake();
    std::lock_guard lock(mu_);
    if (until > now_) {
      waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(until - now_));
      now_ = until;
    }
    return wake();
  }
  std::vector<std::chrono::milliseconds> Waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  std::mutex mu_;
  TimePoint now_ = TimePoint(std::chrono::milliseconds(1'704'067'200'000));
  std::vector<std::chrono::milliseconds> waits_;
};

// One data home, its fake helper and the managers made on it.
struct HelperRig {
  // Starts the fake helper on the home; `probe` merges into what it reports.
  void StartHelper(std::string_view probe = "{}") {
    auto h = testsupport::FakeHelper::Start(home, probe);
    ASSERT_TRUE(h) << h.error().message;
    fake = std::move(*h);
  }

  // A manager whose helper is the fake's socket; a launch only counts (the
  // fake already runs). `tweak` changes the options before it is made.
  std::unique_ptr<Manager> Make(const std::function<void(ManagerOptions&)>& tweak = {}) {
    NativeHelper program = HelperProgram(testsupport::FakeHelper::Program());
    ManagerOptions o{.home = home,
                     .sessionResolver = [](std::string_view id) { return id == "s1" ? " 修复登录页 " : ""; },
                     .onStateChange = [this] { ++stateChanges; },
                     .helper = {.dial =
                                    [this, dial = program.dial](const Scope& s, const std::string& h) {
                                      ++dials;
                                      return dial(s, h);
                                    },
                                .launch =
                                    [this](const Scope&, const std::string&) -> vesk::Status {
                                      ++launches;
                                      return {};
                                    }},
                     .clock = clock,
                     .power = osutil::NewPowerGuardWith(std::make_unique<CountingDriver>(power))};
    if (tweak) tweak(o);
    return New(std::move(o));
  }

  // The fake's requests of `method` (all when empty), in order.
  std::vector<testsupport::HelperRequest> Requests(std::string_view method = "") {
    auto all = fake->Requests();
    EXPECT_TRUE(all) << all.error().message;
    std::vector<testsupport::HelperRequest> out;
    if (all)
      for (auto& r : *all)
        if (method.empty() || r.method == method) out.push_back(std::move(r));
    return out;
  }

  // Where the stream tests start: the fake helper on the wall clock and a
  // manager connected to it.
  std::unique_ptr<Manager> StartStreaming() {
    clock = SystemWallClock();
    StartHelper();
    auto m = Make();
    Connect(*m);
    return m;
  }

  // Connects `m` to the fake (without launching).
  static void Connect(Manager& m) {
    auto c = m.ensureClient(Scope().WithTimeout(std::chrono::seconds(10)).first, false);
    ASSERT_TRUE(c) << c.error().Text();
  }

  testkit::TempDir tmp;
  const std::string home = tmp.path();
  std::shared_ptr<WallClock> clock = std::make_shared<FakeWallClock>();
  std::shared_ptr<PowerCounts> power = std::make_shared<PowerCounts>();
  std::unique_ptr<testsupport::FakeHelper> fake;
  std::atomic<int> dials{0};
  std::atomic<int> launches{0};
  std::atomic<int> stateChanges{0};
};

// The events queued now, oldest first.
inline std::vector<EventPtr> Drain(EventQueue& q) {
  std::vector<EventPtr> out;
  while (auto e = q.TryPop()) out.push_back(std::move(*e));
  return out;
}

// Waits for the next event of `type`, dropping others; null when none
// comes in time.
inline EventPtr NextEvent(EventQueue& q, std::string_view type,
                          std::chrono::milliseconds within = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    EventPtr e;
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return nullptr;
    if (q.WaitPop(e, left) != EventQueue::Pop::kItem) return nullptr;
    if (e->Type == type) return e;
  }
}

// Polls `done` until it holds or `within` passes.
inline bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds within = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Answers every confirmation as it is filed (or lets it expire) and keeps
// what it saw.
class Confirmer {
 public:
  enum class Answer { kApprove, kReject, kExpire };
  Confirmer(Manager& m, Answer a, FakeWallClock* clock = nullptr) : sub_(m.SubscribeEvents()) {
    worker_ = std::thread([this, &m, a, clock] {
      while (!stop_) {
        auto e = NextEvent(*sub_.queue, "confirm", std::chrono::milliseconds(50));
        if (!e || !e->Confirm) continue;
        {
          std::lock_guard lock(mu_);
          seen_.push_back(*e->Confirm);
        }
        if (a == Answer::kExpire) {
          clock->Advance(std::chrono::seconds(121));
        } else {
          (void)m.leases().ResolveConfirm(e->Confirm->ID, a == Answer::kApprove);
        }
      }
    });
  }
  ~Confirmer() {
    stop_ = true;
    worker_.join();
    sub_.unsubscribe();
  }
  std::vector<computerapi::PendingConfirm> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  EventSubscription sub_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<computerapi::PendingConfirm> seen_;
  std::thread worker_;
};

}  // namespace vesk::computer::testing
