#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "browser/manager_testutil.h"

namespace vesk::browser {
namespace {

using namespace std::chrono_literals;
using testing::Rig;
using testing::Target;
using testing::targetsJSON;
using ::testing::ElementsAre;

std::vector<StreamEvent> drain(EventQueue& q) {
  std::vector<StreamEvent> out;
  while (auto e = q.TryPop()) out.push_back(std::move(*e));
  return out;
}

std::vector<StreamEvent> kinds(const std::vector<StreamEvent>& events, std::string_view kind) {
  std::vector<StreamEvent> out;
  for (const auto& e : events)
    if (e.kind == kind) out.push_back(e);
  return out;
}

class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.fake->Script("Target.getTargets",
                     {.result = targetsJSON({{.id = "T1", .title = "One", .url = "https://a.com/"},
                                             {.id = "T2", .title = "Two", .url = "https://b.com/"}})});
    rig.start();
  }
  Manager::Impl& in() { return rig.in(); }

  Rig rig;
};

TEST_F(StatusTest, DisconnectedStatusHasNoSessions) {
  rig.m->BindTabSession("T1", "a");  // bound, but there is no browser to show it
  auto st = rig.m->Status();
  EXPECT_FALSE(st.connected);
  EXPECT_TRUE(st.sessions.empty());
  EXPECT_FALSE(st.agentControlled);
  EXPECT_EQ(summarySignature(rig.m->CachedSummary()), "0010|managed||");
  EXPECT_EQ(st.streamUnsupportedReason, "无头测试模式下不启用硬件窗口视频流");
  EXPECT_EQ(st.screenRecordingPermission, "unsupported");
}

TEST_F(StatusTest, SessionsOfBoundTabsAreSortedAndTitled) {
  // Shared with the manager, which announces until it is gone.
  auto announced = std::make_shared<std::atomic<int>>(0);
  Options o = rig.options();
  o.onStatusChange = [announced](const browserapi::Status&) { ++*announced; };
  rig.start(std::move(o));
  ASSERT_TRUE(rig.connectCDP());
  rig.m->SetSessionResolver([](std::string_view id) {
    return std::make_pair(" 会话 " + std::string(id) + " ", std::string(" claude "));
  });
  const int before = announced->load();
  rig.m->BindTabSession("T1", "b");
  rig.m->BindTabSession(" T2 ", " a ");
  rig.m->BindTabSession("T2", "a");  // no change, no announcement
  auto st = rig.m->Status();
  EXPECT_THAT(st.sessions, ElementsAre("a", "b"));
  EXPECT_EQ(summarySignature(rig.m->CachedSummary()), "1010|cdp|a,b|");
  ASSERT_EQ(st.tabs.size(), 2u);
  EXPECT_EQ(st.tabs[0].sessionTitle, "会话 b");
  EXPECT_EQ(st.tabs[1].modelProvider, "claude");
  EXPECT_EQ(announced->load(), before + 2);
}

TEST_F(StatusTest, AgentPointerIsThrottledButAlwaysRecorded) {
  ASSERT_TRUE(rig.connectCDP());
  auto sub = rig.m->SubscribeWithPeer({}, "viewer");
  (void)drain(*sub.events);

  in().emitAgentPointerWithThrottle("T1", "", "mouseMoved", "", 10, 10, true);
  rig.clock->Advance(10ms);
  in().emitAgentPointerWithThrottle("T1", "", "mouseMoved", "", 20, 20, true);
  auto events = kinds(drain(*sub.events), "agent_pointer");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(jsx::Num(jsx::Get(events[0].data, "x")), 10);
  Point p = in().fallbackAgentPos("T1");
  EXPECT_EQ(p.x, 20);
  EXPECT_EQ(p.y, 20);

  rig.clock->Advance(30ms);
  in().emitAgentPointerWithThrottle("T1", "", "mouseMoved", "", 30, 30, true);
  in().emitAgentPointerWithThrottle("T1", "", "mousePressed", "left", 30, 30, true);  // not a move: never throttled
  events = kinds(drain(*sub.events), "agent_pointer");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(jsx::Str(jsx::Get(events[1].data, "button")), "left");
  EXPECT_EQ(jsx::Num(jsx::Get(events[1].data, "width")), 1280);
  EXPECT_EQ(jsx::Num(jsx::Get(events[1].data, "height")), 840);
  sub.unsubscribe();
}

TEST_F(StatusTest, NegativePointRecordsNothingButIsBroadcast) {
  ASSERT_TRUE(rig.connectCDP());
  auto sub = rig.m->SubscribeWithPeer({}, "");
  (void)drain(*sub.events);
  in().emitAgentPointerWithThrottle("T1", "", "mouseMoved", "", -5, 10, false);
  auto events = kinds(drain(*sub.events), "agent_pointer");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(jsx::Num(jsx::Get(events[0].data, "x")), -5);
  Point p = in().fallbackAgentPos("T1");
  EXPECT_DOUBLE_EQ(p.x, 665.6);
  EXPECT_DOUBLE_EQ(p.y, 302.4);
}

TEST_F(StatusTest, FallbackPositionIsClampedToThePage) {
  ASSERT_TRUE(rig.connectCDP());
  EXPECT_DOUBLE_EQ(in().fallbackAgentPos("").x, 665.6);
  EXPECT_DOUBLE_EQ(in().fallbackAgentPos("").y, 302.4);
  in().emitAgentPointerWithThrottle("T2", "", "mouseMoved", "", 5000, 12.345, false);
  Point p = in().fallbackAgentPos("T2");
  EXPECT_DOUBLE_EQ(p.x, 1280);
  EXPECT_DOUBLE_EQ(p.y, 12.3);
  // Another tab without a point of its own takes the last point anywhere.
  p = in().fallbackAgentPos("T1");
  EXPECT_DOUBLE_EQ(p.x, 1280);
}

TEST_F(StatusTest, AgentMarkBindsTheTabAndEndsAfterItsWindow) {
  ASSERT_TRUE(rig.connectCDP());
  auto sub = rig.m->SubscribeWithPeer({}, "");
  (void)drain(*sub.events);

  in().emitAgentPointerWithThrottle("T2", "s1", "mousePressed", "left", 5, 5, false);
  auto events = drain(*sub.events);
  ASSERT_EQ(kinds(events, "tabs").size(), 1u);
  EXPECT_EQ(jsx::Str(jsx::Get(kinds(events, "agent_pointer")[0].data, "sessionId")), "s1");
  auto st = rig.m->Status();
  EXPECT_TRUE(st.agentControlled);
  EXPECT_THAT(st.sessions, ElementsAre("s1"));
  EXPECT_THAT(st.agentSessions, ElementsAre("s1"));
  EXPECT_TRUE(st.tabs[1].agentActive);
  EXPECT_FALSE(st.tabs[0].agentActive);

  for (int i = 0; i < 3; ++i) {
    rig.clock->Advance(1s);
    in().emitAgentPointerWithThrottle("T2", "s1", "mousePressed", "left", 5, 5, false);
  }
  EXPECT_TRUE(kinds(drain(*sub.events), "tabs").empty());

  rig.clock->Advance(4999ms);
  EXPECT_TRUE(kinds(drain(*sub.events), "tabs").empty());
  rig.clock->Advance(1ms);
  EXPECT_EQ(kinds(drain(*sub.events), "tabs").size(), 1u);
  st = rig.m->Status();
  EXPECT_FALSE(st.agentControlled);
  EXPECT_TRUE(st.agentSessions.empty());
  EXPECT_THAT(st.sessions, ElementsAre("s1"));  // the binding stays

  // Without a session of its own an action is told as the tab's.
  in().emitAgentPointerWithThrottle("T2", "", "mouseWheel", "", 1, 1, false);
  events = kinds(drain(*sub.events), "agent_pointer");
  EXPECT_EQ(jsx::Str(jsx::Get(events[0].data, "sessionId")), "s1");
}

TEST_F(StatusTest, SlowSubscriberKeepsTheNewestEvents) {
  auto sub = rig.m->SubscribeWithPeer({}, std::string(300, 'p'));
  EXPECT_EQ(sub.events->size(), 1u);  // the status it starts with
  EXPECT_EQ(in().subs[0]->peer.size(), 128u);
  for (int i = 0; i < 40; ++i) in().broadcastEvent("focus", jsx::Value(i));
  auto events = drain(*sub.events);
  ASSERT_EQ(events.size(), 32u);
  EXPECT_EQ(jsx::Num(events.front().data), 8);
  EXPECT_EQ(jsx::Num(events.back().data), 39);
  EXPECT_EQ(in().subscriberCount(), 1);
  sub.unsubscribe();
  sub.unsubscribe();
  EXPECT_EQ(in().subscriberCount(), 0);
  in().broadcastEvent("focus", jsx::Value(1));
  EXPECT_TRUE(sub.events->empty());
}

TEST_F(StatusTest, BlankModeUpdateStillSavesAndAnnounces) {
  auto sub = rig.m->SubscribeWithPeer({}, "");
  (void)drain(*sub.events);
  auto st = rig.m->UpdateConfig({}, "  ").value();
  EXPECT_EQ(st.preferredMode, "managed");
  EXPECT_TRUE(std::filesystem::exists(rig.home.Path("browser.json")));
  EXPECT_EQ(kinds(drain(*sub.events), "status").size(), 1u);

  // Disconnected, the preferred mode is the mode too.
  st = rig.m->UpdateConfig({}, "CDP").value();
  EXPECT_EQ(st.mode, "cdp");
  EXPECT_EQ(st.preferredMode, "cdp");
}

}  // namespace
}  // namespace vesk::browser
