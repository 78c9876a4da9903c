// Cancellation scopes: how an end and its cause reach children, deadlines,
// and the waits that end with a scope.
#include "computer/scope.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace vesk::computer {
namespace {

using namespace std::chrono_literals;

// Cancels a scope in the middle of a chain: its children end with its cause, while a child's own
// cancel leaves the parent alive.
TEST(ScopeTest, EndsAndCauses) {
  Scope background;
  EXPECT_FALSE(background.Done());
  EXPECT_FALSE(background.Cause());
  EXPECT_FALSE(background.Ctx().Done());

  auto [run, stop] = background.WithCancelCause();
  auto [step, cancelStep] = run.WithCancel();
  auto [late, cancelLate] = run.WithTimeout(1h);
  EXPECT_FALSE(step.Done());
  stop(Error(Code::kCanceled, "检测到人工介入急停"));
  // The loop works on copies of the handles; copies share one state, so they show the same end.
  for (const Scope& s : {run, step, late}) {
    EXPECT_TRUE(s.Done());
    EXPECT_TRUE(s.Ctx().Done()) << "the context sees the end too";
    EXPECT_TRUE(IsCanceled(*s.Err()));
    EXPECT_EQ(s.Cause()->message, "检测到人工介入急停");
  }
  stop(Error("a second cause"));
  EXPECT_EQ(run.Cause()->message, "检测到人工介入急停") << "the first end counts";

  // A child made after its parent ended starts ended, with the same cause.
  auto [after, cancelAfter] = run.WithCancel();
  EXPECT_TRUE(after.Done());
  EXPECT_EQ(after.Cause()->message, "检测到人工介入急停");

  // A child's end stays its own; a cause-less cancel is `ErrCanceled`.
  auto [parent, cancelParent] = background.WithCancel();
  auto [child, cancelChild] = parent.WithCancelCause();
  cancelChild(std::nullopt);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(IsCanceled(*child.Cause()));
  EXPECT_FALSE(parent.Done());
  cancelParent();
  // `step`, `late` and `after` have already ended with `run`, so these cancels change nothing.
  cancelStep();
  cancelLate();
  cancelAfter();
}

TEST(ScopeTest, Deadlines) {
  auto [outer, cancelOuter] = Scope().WithTimeout(1h);
  auto [inner, cancelInner] = outer.WithTimeout(20ms);
  // Asks for an hour below a scope of 20 ms: the earlier deadline, the parent's, is kept.
  auto [longer, cancelLonger] = inner.WithTimeout(1h);
  EXPECT_EQ(longer.Deadline(), inner.Deadline()) << "never later than the parent's";
  EXPECT_FALSE(inner.Sleep(1h)) << "the sleep ends at the deadline";
  EXPECT_TRUE(inner.Done());
  EXPECT_TRUE(longer.Done());
  EXPECT_TRUE(IsDeadlineExceeded(*inner.Err()));
  EXPECT_TRUE(IsDeadlineExceeded(*longer.Cause()));
  // A cancel after the deadline must not turn the time-out into `ErrCanceled`.
  cancelInner();
  EXPECT_TRUE(IsDeadlineExceeded(*inner.Cause())) << "a deadline that passed named the end first";
  EXPECT_FALSE(outer.Done());
  // The outer scope still has most of its hour, so the 1 ms wait runs out in full and gives true.
  EXPECT_TRUE(outer.Sleep(1ms));
  cancelOuter();
  cancelLonger();
}

TEST(ScopeTest, WaitsEndWithTheScope) {
  auto [s, cancel] = Scope().WithCancel();
  std::mutex mu;
  std::condition_variable_any cv;
  // `wake` never answers true and no time limit is given, so only `cancel` can end this wait.
  auto waiting = std::async(std::launch::async, [&, s = s] {
    std::unique_lock lock(mu);
    return s.WaitUntil(cv, lock, Scope::Clock::time_point::max(), [] { return false; });
  });
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  cancel();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());

  // Here the cancel comes from another thread, about 10 ms into an hour's sleep.
  auto sleeper = std::async(std::launch::async, [] {
    auto [t, stop] = Scope().WithCancel();
    // The detached thread owns a copy of the cancel function, so it needs nothing from the frame
    // that started it.
    std::thread([stop = stop] {
      std::this_thread::sleep_for(10ms);
      stop();
    }).detach();
    return t.Sleep(1h);
  });
  ASSERT_EQ(sleeper.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(sleeper.get());
}

}  // namespace
}  // namespace vesk::computer
