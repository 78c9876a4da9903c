#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "browser/manager_testutil.h"

namespace vesk::browser {
namespace {

using namespace std::chrono_literals;
using testing::Rig;
using testing::Target;
using testing::targetsJSON;

constexpr std::string_view kSleptLine = "托管 Chrome 已空闲超过 30m0s，自动关闭释放内存（下次使用将按需拉起）";

// A managed browser whose launch hands out the scripted one, counted.
class IdleTest : public ::testing::Test {
 protected:
  void start(std::chrono::nanoseconds idle = 0ns) {
    Options o = rig.options();
    o.idleTimeout = idle;
    o.managedLauncher = [this](const vesk::Ctx&) -> Result<std::string> {
      ++launches;
      return rig.fake->WSURL();
    };
    rig.start(std::move(o));
  }
  Outcome connect() { return rig.m->Connect(vesk::Ctx::Background().WithTimeout(10s), {}); }
  bool connected() { return rig.m->Status().connected; }
  // The idle timer's firing runs on a task: wait for what it did.
  bool slept() {
    return testing::eventually([&] { return !connected() && rig.lines.has(kSleptLine); }, 3s);
  }
  bool stillAwake() {
    std::this_thread::sleep_for(50ms);
    return connected() && !rig.lines.has("自动关闭释放内存");
  }

  Rig rig;
  std::atomic<int> launches{0};
};

TEST_F(IdleTest, SleepsThirtyMinutesAfterTheLastActivityAndWakesOnUse) {
  start();
  ASSERT_TRUE(connect());
  rig.clock->Advance(29min);
  EXPECT_TRUE(stillAwake());
  rig.clock->Advance(1min);
  EXPECT_TRUE(slept());
  EXPECT_EQ(rig.m->Status().lastError, "");
  ASSERT_TRUE(connect());
  EXPECT_EQ(launches.load(), 2);
}

TEST_F(IdleTest, TimeoutSettings) {
  start(-1ns);
  ASSERT_TRUE(connect());
  rig.clock->Advance(24h);
  EXPECT_TRUE(stillAwake());
  EXPECT_EQ(rig.clock->Pending(), 0u);
}

TEST_F(IdleTest, AnOutsideBrowserNeverSleeps) {
  start();
  ASSERT_TRUE(rig.connectCDP());
  rig.clock->Advance(24h);
  EXPECT_TRUE(stillAwake());
}

TEST_F(IdleTest, EveryHolderKeepsItAwakeAndItsEndCountsAsActivity) {
  start();
  ASSERT_TRUE(connect());
  Manager::Impl& in = rig.in();
  struct Holder {
    const char* name;
    std::function<std::function<void()>()> hold;  // answers the release
  } holders[] = {
      {"an event subscriber", [&] { return rig.m->SubscribeWithPeer({}, "").unsubscribe; }},
      {"an automation action", [&] { return in.beginAction(); }},
      {"a viewer of the window video",
       [&]() -> std::function<void()> {
         std::lock_guard lock(in.mu);
         in.streamWant = true;
         in.rescheduleIdleTimerLocked();
         return [&] {
           std::lock_guard again(in.mu);
           in.streamWant = false;
           in.touchActivityLocked();
         };
       }},
      {"a subscriber of the video hub",
       [&]() -> std::function<void()> {
         auto sub = in.streamHub->SubscribeStream("direct", false, 0, "dev:x", "s", false);
         in.touchActivity();
         return [&in, sub] {
           sub.cancel();
           in.touchActivity();
         };
       }},
  };
  for (auto& h : holders) {
    SCOPED_TRACE(h.name);
    auto release = h.hold();
    rig.clock->Advance(2h);
    EXPECT_TRUE(stillAwake());
    release();
    rig.clock->Advance(29min);
    EXPECT_TRUE(stillAwake());
  }
  rig.clock->Advance(1min);
  EXPECT_TRUE(slept());
}

TEST_F(IdleTest, TheEndOfTheAgentMarkRearmsFromTheLastActivity) {
  start();
  ASSERT_TRUE(connect());
  rig.clock->Advance(29min);
  // Pointer moves keep an agent's browser awake, but are no activity.
  for (int i = 0; i < 30; ++i) {
    rig.in().emitAgentPointerWithThrottle("", "s1", "mouseMoved", "", 1, 1, false);
    rig.clock->Advance(4s);
  }
  EXPECT_TRUE(stillAwake());
  // The mark ends 5 s after the last move; the timeout is long past, so the
  // timer fires 1 ms after that.
  rig.clock->Advance(1s);
  EXPECT_TRUE(stillAwake());
  rig.clock->Advance(1ms);
  EXPECT_TRUE(slept());
}

TEST_F(IdleTest, ATimerArmedBeforeAReconnectDoesNothing) {
  start();
  ASSERT_TRUE(connect());
  uint64_t oldGen = 0;
  {
    std::lock_guard lock(rig.in().mu);
    oldGen = rig.in().idleGen;
  }
  (void)rig.m->Disconnect(Stop::kKeepRunning);
  ASSERT_TRUE(connect());
  rig.clock->Advance(10min);
  rig.in().onIdleTimeout(oldGen);  // the old timer, late
  EXPECT_TRUE(stillAwake());
  rig.clock->Advance(20min);
  EXPECT_TRUE(slept());
}

TEST_F(IdleTest, ViewerInputIsRecordedAtMostOnceASecond) {
  Options o = rig.options();
  o.idleNow = nullptr;  // the timers' clock
  rig.start(std::move(o));
  auto last = [&] {
    std::lock_guard lock(rig.in().mu);
    return rig.in().lastActivityAt;
  };
  rig.in().touchActivityFast();
  const auto first = last();
  rig.clock->Advance(300ms);
  rig.in().touchActivityFast();
  EXPECT_EQ(last(), first);
  rig.clock->Advance(700ms);
  rig.in().touchActivityFast();
  EXPECT_EQ(last(), first + 1s);
  rig.clock->Advance(300ms);
  rig.in().touchActivity();  // any recording counts for the next second
  rig.clock->Advance(300ms);
  rig.in().touchActivityFast();
  EXPECT_EQ(last(), first + 1300ms);

  // A clock of its own records every batch.
  rig.start(rig.options());
  rig.in().touchActivityFast();
  rig.clock->Advance(300ms);
  rig.in().touchActivityFast();
  EXPECT_EQ(last(), rig.clock->Now());
}

class EmptyTabsTest : public IdleTest {
 protected:
  // The browser reports that its last tab went away.
  void lastTabGone() {
    std::lock_guard lock(rig.in().mu);
    rig.in().targets.clear();
    rig.in().scheduleEmptyTabsDisconnectLocked(rig.in().client);
  }
};

TEST_F(EmptyTabsTest, DisconnectsAfterTheDebounceUnlessAPageOpens) {
  start();
  ASSERT_TRUE(connect());
  lastTabGone();
  rig.clock->Advance(149ms);
  EXPECT_TRUE(stillAwake());
  rig.clock->Advance(1ms);
  ASSERT_TRUE(testing::eventually([&] { return !connected(); }));
  EXPECT_TRUE(rig.lines.has("托管浏览器最后一个可见标签已关闭，自动断开并退出托管 Chrome 进程"));

  ASSERT_TRUE(connect());
  lastTabGone();
  {
    std::lock_guard lock(rig.in().mu);  // a new page, within the debounce
    rig.in().targets["T5"] = cdp::TargetInfo{.targetId = "T5", .type = "page", .url = "https://a/"};
  }
  rig.clock->Advance(150ms);
  EXPECT_TRUE(stillAwake());
  EXPECT_FALSE(rig.lines.has("外接浏览器"));
}

TEST_F(EmptyTabsTest, AnOutsideBrowserIsOnlyLetGo) {
  start();
  ASSERT_TRUE(rig.connectCDP());
  lastTabGone();
  rig.clock->Advance(150ms);
  ASSERT_TRUE(testing::eventually([&] { return rig.lines.has("外接浏览器最后一个可见标签已关闭，已自动断开 Vesk 连接"); }));
  EXPECT_TRUE(testing::eventually([&] { return !connected(); }));
  EXPECT_EQ(testing::sentOf(*rig.fake, "Browser.close").size(), 0u);
}

TEST_F(EmptyTabsTest, AnAgentAtWorkOrANewConnectionKeepsIt) {
  start();
  ASSERT_TRUE(connect());
  lastTabGone();
  rig.in().emitAgentPointerWithThrottle("", "s1", "mouseMoved", "", 1, 1, false);
  rig.clock->Advance(150ms);
  EXPECT_TRUE(stillAwake());

  lastTabGone();
  (void)rig.m->Disconnect(Stop::kKeepRunning);  // the generation moves on
  ASSERT_TRUE(connect());
  rig.clock->Advance(150ms);
  EXPECT_TRUE(stillAwake());
}

}  // namespace
}  // namespace vesk::browser
