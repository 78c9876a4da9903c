// The desktop's video link against the fake helper's stream sockets: the
// fixture's frames reach a viewer in order, the hooks' encoder calls, the
// epoch checks, and a system without a helper.
#include <gtest/gtest.h>

#include <future>

#include "computer/manager_testing.h"

namespace vesk::computer {
namespace {

using namespace std::chrono_literals;
using testing::NextPacket;
using testing::Within;
using testing::Eventually;
using testing::HelperRig;
using testsupport::HelperAnswer;

bool activeIs(const testsupport::HelperRequest& r, bool active) {
  return jsx::Get(r.params, "active").AsBool() && *jsx::Get(r.params, "active").AsBool() == active;
}

TEST(DesktopVideoTest, ViewerGetsTheClipInOrder) {
  HelperRig rig;
  auto m = rig.StartStreaming();
  const auto clip = testsupport::FakeHelper::ClipFrames(false);
  ASSERT_GE(clip.size(), 60u);

  auto sub = m->SubscribeVideoStream("", "direct", false, 0, "dev:d1", "s1", false);
  ASSERT_TRUE(sub);
  for (size_t i = 0; i < 45; ++i) {
    auto p = NextPacket(*sub.queue);
    ASSERT_TRUE(p) << "frame " << i;
    EXPECT_EQ(p->Payload.view(), clip[i]) << "frame " << i;
    EXPECT_EQ(p->Key, i % 30 == 0) << "frame " << i;
    EXPECT_EQ(p->Width, 320);
    sub.drained();
  }
  EXPECT_TRUE(m->Status({}, false).StreamActive);
  auto attach = rig.Requests("stream.attach");
  ASSERT_EQ(attach.size(), 1u);
  EXPECT_TRUE(attach[0].tokenOK);
  EXPECT_EQ(attach[0].id, 1);
  EXPECT_EQ(jsx::Str(jsx::Get(attach[0].params, "codec")), "h264");
  EXPECT_EQ(jsx::Str(jsx::Get(attach[0].params, "profile")), "direct");
  EXPECT_EQ(jsx::Num(jsx::Get(attach[0].params, "fps")), 60);
  EXPECT_TRUE(jsx::Get(attach[0].params, "displayId").IsAbsent());
  ASSERT_TRUE(rig.fake->WaitRequests("display.viewerState", 1));
  EXPECT_TRUE(activeIs(rig.Requests("display.viewerState")[0], true));

  sub.cancel();
  ASSERT_TRUE(rig.fake->WaitRequests("stream.stop", 1));
  ASSERT_TRUE(rig.fake->WaitRequests("display.viewerState", 2));
  EXPECT_TRUE(activeIs(rig.Requests("display.viewerState")[1], false));
  EXPECT_TRUE(Eventually([&] { return !m->videoLinkState().running; }));
  EXPECT_TRUE(Eventually([&] { return rig.fake->Streams().value_or(-1) == 0; })) << "the stream socket closed";
  EXPECT_FALSE(m->Status({}, false).StreamActive);
}

TEST(DesktopVideoTest, HevcViewersGetTheHevcClip) {
  HelperRig rig;
  auto m = rig.StartStreaming();
  const auto clip = testsupport::FakeHelper::ClipFrames(true);
  ASSERT_GE(clip.size(), 10u);
  auto sub = m->SubscribeVideoStream("", "relay", true, 0, "dev:d1", "s1", true);
  for (size_t i = 0; i < 10; ++i) {
    auto p = NextPacket(*sub.queue);
    ASSERT_TRUE(p) << i;
    EXPECT_EQ(p->Payload.view(), clip[i]) << i;
    EXPECT_TRUE(p->Codec.starts_with("hvc1.")) << p->Codec;
  }
  auto attach = rig.Requests("stream.attach");
  ASSERT_EQ(attach.size(), 1u);
  EXPECT_EQ(jsx::Str(jsx::Get(attach[0].params, "codec")), "hevc");
  EXPECT_EQ(jsx::Str(jsx::Get(attach[0].params, "profile")), "relay");
  EXPECT_EQ(jsx::Num(jsx::Get(attach[0].params, "maxEdge")), 1920);
  EXPECT_EQ(jsx::Num(jsx::Get(attach[0].params, "fps")), 30);
  sub.cancel();
}

TEST(DesktopVideoTest, ResubscribeAtOnceSendsNoLateStop) {
  HelperRig rig;
  auto m = rig.StartStreaming();
  auto first = m->SubscribeVideoStream("", "direct", false, 0, "dev:d1", "s1", false);
  ASSERT_TRUE(NextPacket(*first.queue));
  constexpr int kRounds = 5;
  StreamSubscription sub = std::move(first);
  for (int i = 0; i < kRounds; ++i) {
    sub.cancel();
    sub = m->SubscribeVideoStream("", "direct", false, 0, "dev:d1", "s1", false);
  }
  // The stop tasks of the quick off-switches find a newer epoch.
  ASSERT_TRUE(NextPacket(*sub.queue, 5s));
  std::this_thread::sleep_for(200ms);
  EXPECT_LT(rig.fake->Count("stream.stop"), static_cast<size_t>(kRounds));
  EXPECT_TRUE(m->videoLinkState().on);
  auto p = NextPacket(*sub.queue, 5s);
  EXPECT_TRUE(p) << "still streaming";
  sub.cancel();
}

TEST(DesktopVideoTest, AnotherDisplayAsksAKeyframeForIt) {
  HelperRig rig;
  auto m = rig.StartStreaming();
  auto a = m->SubscribeVideoStream("1", "direct", false, 0, "dev:d1", "s1", false);
  ASSERT_TRUE(NextPacket(*a.queue));
  EXPECT_EQ(jsx::Str(jsx::Get(rig.Requests("stream.attach")[0].params, "displayId")), "1");
  const size_t before = rig.fake->Count("stream.keyframe");
  auto b = m->SubscribeVideoStream(" 2 ", "direct", false, 0, "dev:d2", "s2", false);
  ASSERT_TRUE(rig.fake->WaitRequests("stream.keyframe", before + 1));
  auto asks = rig.Requests("stream.keyframe");
  EXPECT_EQ(jsx::Str(jsx::Get(asks.back().params, "displayId")), "2");
  EXPECT_EQ(m->streamDisplayID(), "2");
  a.cancel();
  b.cancel();
}

// A viewer's own stream, and a display it names: any while the default
// display streams, else the one streamed.
TEST(DesktopVideoTest, WhichFramesMatchTheStream) {
  HelperRig rig;
  auto m = rig.StartStreaming();
  auto a = m->SubscribeVideoStream("", "direct", false, 0, "dev:d1", "s1", false);
  ASSERT_TRUE(a);
  EXPECT_TRUE(m->MatchesStream("dev:d1", "s1", ""));
  EXPECT_TRUE(m->MatchesStream("dev:d1", "s1", "2"));
  EXPECT_FALSE(m->MatchesStream("dev:d1", "s2", "2"));
  EXPECT_FALSE(m->MatchesStream("dev:d2", "s1", ""));
  EXPECT_FALSE(m->MatchesStream("dev:d1", " ", ""));
  auto b = m->SubscribeVideoStream("1", "direct", false, 0, "dev:d2", "s2", false);
  ASSERT_TRUE(b);
  EXPECT_TRUE(m->MatchesStream("dev:d2", "s2", " 1 "));
  EXPECT_FALSE(m->MatchesStream("dev:d2", "s2", "2"));
  a.cancel();
  b.cancel();
}

TEST(DesktopVideoTest, KeyframeWithoutDisplayOrViewersDoesNothing) {
  HelperRig rig;
  rig.StartHelper();
  auto m = rig.Make();
  HelperRig::Connect(*m);
  EXPECT_TRUE(m->RequestKeyframe(Within(2s), "  "));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rig.fake->Count("stream.keyframe"), 0u);

  EXPECT_TRUE(m->RequestKeyframe(Within(2s), "3"));
  auto asks = rig.Requests("stream.keyframe");
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(jsx::Str(jsx::Get(asks[0].params, "displayId")), "3");
}

TEST(DesktopVideoTest, SwitchOffDuringDialClosesTheSocket) {
  HelperRig rig;
  rig.StartHelper();
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> held{0};
  auto m = rig.Make([&](ManagerOptions& o) {
    o.helper.dial = [&, dial = HelperProgram(testsupport::FakeHelper::Program()).dial](const Scope& s,
                                                                                        const std::string& h) {
      ++rig.dials;
      if (rig.dials.load() == 2) {
        ++held;
        released.wait();
      }
      return dial(s, h);
    };
  });
  HelperRig::Connect(*m);
  auto sub = m->SubscribeVideoStream("", "direct", false, 0, "dev:d1", "s1", false);
  ASSERT_TRUE(Eventually([&] { return held.load() == 1; }));
  sub.cancel();
  release.set_value();
  EXPECT_TRUE(Eventually([&] { return !m->videoLinkState().running; })) << "the loop ended";
  EXPECT_TRUE(Eventually([&] { return rig.fake->Open().value_or(-1) == 1; })) << "the dialled socket closed";
  EXPECT_EQ(rig.fake->Count("stream.attach"), 0u);
  EXPECT_FALSE(m->videoLinkState().connected);
}

TEST(DesktopVideoTest, RefusedAttachIsTheLastErrorOnce) {
  HelperRig rig;
  rig.StartHelper();
  ASSERT_TRUE(rig.fake->Answer("stream.attach", {.errorCode = "permission_denied", .errorMessage = "没有录屏权限"}, 0));
  auto m = rig.Make();
  HelperRig::Connect(*m);
  auto events = m->SubscribeEvents();
  auto clock = std::static_pointer_cast<testing::FakeWallClock>(rig.clock);
  auto sub = m->SubscribeVideoStream("", "direct", false, 0, "dev:d1", "s1", false);
  ASSERT_TRUE(rig.fake->WaitRequests("stream.attach", 1));
  for (int i = 0; i < 2; ++i) {
    // The loop must be waiting out its pause before the clock moves: a retry
    // that began its wait after the move would wait for ever.
    ASSERT_TRUE(Eventually([&] { return clock->Waiters() > 0; }));
    clock->Advance(800ms);
    ASSERT_TRUE(rig.fake->WaitRequests("stream.attach", static_cast<size_t>(i) + 2));
  }
  EXPECT_EQ(m->Status({}, false).LastError, "没有录屏权限");
  int withIt = 0;
  for (const auto& e : testing::Drain(*events.queue))
    if (e->Type == "status" && e->Status && e->Status->LastError == "没有录屏权限") ++withIt;
  EXPECT_EQ(withIt, 1) << "told once, not on every retry";
  sub.cancel();
}

TEST(DesktopVideoTest, WithoutHelperTheViewerWaitsAndRetries) {
  HelperRig rig;
  std::atomic<int> launches{0};
  auto m = rig.Make([&](ManagerOptions& o) {
    o.helper = {.dial = dialNativeSocket,
                .launch = [&](const Scope& s, const std::string& h) {
                  ++launches;
                  return launchNativeHelper(s, h);
                }};
  });
  ASSERT_TRUE(m->UpdatePolicy({.preventSleep = true}));
  auto clock = std::static_pointer_cast<testing::FakeWallClock>(rig.clock);
  auto sub = m->SubscribeVideoStream("", "direct", false, 0, "dev:d1", "s1", false);
  ASSERT_TRUE(Eventually([&] { return launches.load() == 1 && clock->Waiters() > 0; }));
  EXPECT_EQ(m->Status({}, false).LastError, kUnsupportedText);
  clock->Advance(499ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(launches.load(), 1);
  clock->Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return launches.load() == 2; })) << "the next pass after 500 ms";
  EXPECT_FALSE(NextPacket(*sub.queue, 50ms));
  auto s = m->Status({}, false);
  EXPECT_FALSE(s.StreamActive);
  EXPECT_EQ(s.StreamSubscribers, 1);
  EXPECT_EQ(rig.power->acquired.load(), 1);
  sub.cancel();
  EXPECT_EQ(rig.power->released.load(), 1) << "the last viewer left";
  EXPECT_TRUE(Eventually([&] { return !m->videoLinkState().running; }));
}

TEST(DesktopVideoTest, StreamThatBreaksComesBack) {
  HelperRig rig;
  rig.clock = SystemWallClock();
  rig.StartHelper();
  ASSERT_TRUE(rig.fake->Stream({.breakAfter = 5}));
  auto m = rig.Make();
  HelperRig::Connect(*m);
  auto sub = m->SubscribeVideoStream("", "direct", false, 0, "dev:d1", "s1", false);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(NextPacket(*sub.queue)) << i;
  EXPECT_GE(rig.fake->Count("stream.attach"), 2u) << "attached again after the break";
  auto [stopped, status] = m->StopStream("dev:d1", "", false);
  EXPECT_EQ(stopped, 1);
  EXPECT_EQ(status.StreamSubscribers, 0);
  EXPECT_EQ(m->StopStream("dev:nobody", "", false).first, 0);
}

}  // namespace
}  // namespace vesk::computer
