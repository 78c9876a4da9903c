// A scripted fast-model driver and timers on a fake clock, for the tests of
// the backend and of the endpoints above it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "server/computer/fast_backend.h"

namespace vesk::server::testing {

using namespace std::chrono_literals;

// One scripted turn: `StreamText` answers the streams in order, one per
// call (the last repeats), and the session says "busy" until all were
// read; then it ends in `endState` with `final` as its last text.
struct FakeTurn {
  // With no streams and `hang` false, the first `Status` call already ends the turn.
  std::vector<std::string> streams;
  std::string final;
  std::string endState = "idle";
  std::string errorText;
  // Slept in real time at the start of each `StreamText` call; `FakeTimers` has no influence on
  // it.
  std::chrono::milliseconds pollDelay{0};
  bool hang = false;  // busy until interrupted
};

inline FakeTurn Reply(std::string text) { return {.streams = {text}, .final = text}; }

// What every driver of one test did, and the turns they play.
struct FakeWorld {
  std::mutex mu;
  std::deque<FakeTurn> turns;  // for each Create and Send in order; empty: "OK"
  std::vector<std::string> log;
  std::vector<std::string> dirs;
  // Turns begun and not yet ended, over all drivers that share this world. `maxActive` keeps the
  // highest value reached, so a test can tell whether turns overlapped.
  int active = 0, maxActive = 0;
  std::function<void()> onCreate;

  FakeTurn next() {
    std::lock_guard lk(mu);
    if (turns.empty()) return Reply("OK");
    FakeTurn t = std::move(turns.front());
    turns.pop_front();
    return t;
  }
  void note(std::string s) {
    std::lock_guard lk(mu);
    log.push_back(std::move(s));
  }
  // Matches by prefix, so "create" counts the creations of all drivers, and "create 1" counts
  // driver 10 as well as driver 1.
  int count(std::string_view prefix) {
    std::lock_guard lk(mu);
    int n = 0;
    for (const std::string& s : log) n += s.starts_with(prefix);
    return n;
  }
};

class FakeDriver final : public fastRuntimeDriver {
 public:
  FakeDriver(std::shared_ptr<FakeWorld> w, int id) : w_(std::move(w)), id_(id) {}

  void ClearLastTurnText(std::string_view) override { last_.clear(); }
  Result<std::string> Create(const agent::Ctx&, const std::string& workDir, const std::string& model,
                             const std::string& effort, const std::string& prompt, const std::vector<agent::Part>& parts,
                             bool fast) override {
    w_->note(fmt::format("create {} {} {} {} parts={}", id_, model, effort, fast, parts.size()));
    EXPECT_TRUE(std::filesystem::is_directory(workDir));
    // Runs before `begin` takes a turn from the queue and without the world's mutex held, so the
    // hook may still use the world's locking methods.
    if (w_->onCreate) w_->onCreate();
    begin(prompt);
    return "sid-" + std::to_string(id_);
  }
  void Interrupt(const agent::Ctx&, std::string_view) override {
    w_->note(fmt::format("interrupt {}", id_));
    // Only sets a flag: a hanging turn ends at the next `Status` call, and a turn that does not
    // hang ignores it.
    interrupted_ = true;
  }
  std::string LastTurnText(std::string_view) override { return last_; }
  vesk::Status Send(const agent::Ctx&, std::string_view sid, const std::string& prompt,
                    const std::vector<agent::Part>&) override {
    EXPECT_EQ(sid, "sid-" + std::to_string(id_));
    w_->note(fmt::format("send {}", id_));
    begin(prompt);
    return {};
  }
  void Shutdown(const agent::Ctx&) override { w_->note(fmt::format("shutdown {}", id_)); }
  FastSessionStatus Status(std::string_view) override {
    if (!busy_) return {.state = state_, .errorText = error_, .found = true};
    // With streams {"a", "ab"} the session is busy at 0 and 1 polls; after two `StreamText` calls
    // the next `Status` finds 2 < 2 false, ends the turn and reports its end state.
    const bool more = turn_.hang ? !interrupted_.load() : polls_ < turn_.streams.size();
    if (more) return {.state = "busy", .found = true};
    end();
    return {.state = state_, .errorText = error_, .found = true};
  }
  std::string StreamText(std::string_view) override {
    if (turn_.pollDelay > 0ms) std::this_thread::sleep_for(turn_.pollDelay);
    if (!busy_ || turn_.streams.empty()) return {};
    // The clamp lets a hanging turn be read without limit: past the end, the last text is
    // repeated.
    const size_t i = std::min(polls_, turn_.streams.size() - 1);
    ++polls_;
    return turn_.streams[i];
  }

 private:
  void begin(const std::string&) {
    // `next` locks the world's mutex itself, so it must come before the guard below; a std::mutex
    // taken twice by one thread would deadlock.
    turn_ = w_->next();
    polls_ = 0;
    busy_ = true;
    interrupted_ = false;
    std::lock_guard lk(w_->mu);
    w_->maxActive = std::max(w_->maxActive, ++w_->active);
  }
  void end() {
    busy_ = false;
    // The final text becomes visible only here. Until then `LastTurnText` gives what the turn
    // before left, or nothing once that was cleared.
    last_ = turn_.final;
    state_ = turn_.endState;
    error_ = turn_.errorText;
    std::lock_guard lk(w_->mu);
    --w_->active;
  }

  std::shared_ptr<FakeWorld> w_;
  const int id_;
  FakeTurn turn_;
  size_t polls_ = 0;
  bool busy_ = false;
  std::atomic<bool> interrupted_ = false;
  std::string last_, state_ = "idle", error_;
};

// Timers on a clock the test moves.
struct FakeTimers {
  struct armed {
    std::chrono::milliseconds due;
    std::function<void()> fn;
    // Shared by the list entry and the cancel function, which can therefore still be called after
    // the entry is gone.
    std::shared_ptr<bool> live;
  };
  std::mutex mu;
  std::chrono::milliseconds now{0};
  std::vector<armed> list;
  // Each length ever asked for, in order; firing or cancelling a timer does not remove it.
  std::vector<std::chrono::milliseconds> lengths;

  // The returned function holds `this`, so these timers must outlive whatever arms them.
  fastTimerFn fn() {
    return [this](std::chrono::milliseconds d, std::function<void()> f) {
      auto live = std::make_shared<bool>(true);
      std::lock_guard lk(mu);
      list.push_back({now + d, std::move(f), live});
      lengths.push_back(d);
      // Cancelling only marks the timer; `Advance` drops the entry without running it once its
      // time comes.
      return std::function<void()>([live] { *live = false; });
    };
  }
  void Advance(std::chrono::milliseconds d) {
    // Due callbacks are gathered under the lock and run after it is released, since one that arms
    // a new timer takes the same mutex. A timer of 100 ms armed at 0 survives `Advance(60ms)` and
    // fires on a further `Advance(40ms)`, as a due time equal to `now` counts.
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lk(mu);
      now += d;
      for (auto it = list.begin(); it != list.end();) {
        if (it->due <= now) {
          if (*it->live) due.push_back(std::move(it->fn));
          it = list.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& f : due) f();
  }
};

// A factory of `FakeDriver`s for "claude" and "codex" that notes each
// worker's folder in the world.
inline fastDriverFactory FakeFactory(std::shared_ptr<FakeWorld> world, std::shared_ptr<std::atomic<int>> ids) {
  // The wake callback is not kept, so fake drivers never wake their user; progress shows only
  // through `Status` and `StreamText`.
  return [world, ids](std::string_view kind, const std::string& dir,
                      std::function<void()>) -> Result<std::unique_ptr<fastRuntimeDriver>> {
    if (kind != "claude" && kind != "codex")
      return Fail(Code::kInvalid, std::string(kFastUnknownAgent) + std::string(kind));
    {
      std::lock_guard lk(world->mu);
      world->dirs.push_back(dir);
    }
    // The number raised here becomes part of the driver's session id and its log lines, which
    // tells drivers of one world apart.
    return std::make_unique<FakeDriver>(world, ++*ids);
  };
}

}  // namespace vesk::server::testing
