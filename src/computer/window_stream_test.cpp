// Window streams for the browser live view: the request parameters, the
// calls that only use a live connection, and what refusals and openings
// teach the manager about the desktop.
#include "computer/window_stream.h"

#include <gtest/gtest.h>

#include "computer/manager_testing.h"

namespace vesk::computer {
namespace {

using namespace std::chrono_literals;
using testing::Within;
using testing::HelperRig;
using testsupport::HelperAnswer;

std::string encode(const jsx::ObjectPtr& o) { return o->MarshalJSON().value(); }

// Compares the whole JSON text, so a key that should have been left out fails a case just as a
// wrong value does.
TEST(WindowStreamTest, ParamsFromSpec) {
  struct Case {
    WindowStreamSpec spec;
    std::string want;
  };
  // The cases cover the edges: a padded key is trimmed, a crop of width 0 vanishes although its
  // height is 50, "RELAY " loses its space and capitals, an unknown profile such as "fast" becomes
  // "direct", and negative numbers are dropped.
  const Case cases[] = {
      {{}, "{}"},
      {{.Codec = "hevc", .StreamKey = " browser:p1 ", .PID = 77, .WindowID = 9},
       R"({"codec":"hevc","streamKey":"browser:p1","pid":77,"windowId":9})"},
      {{.Crop = {.x = 1, .y = 2, .width = 0, .height = 50}}, "{}"},
      {{.Crop = {.x = 1.5, .y = 2, .width = 300, .height = 200}, .Scale = 2},
       R"({"crop":{"x":1.5,"y":2,"width":300,"height":200},"scale":2})"},
      {{.Profile = "RELAY ", .MaxEdge = 1280, .FPS = 0}, R"({"profile":"relay","maxEdge":1280})"},
      {{.Profile = "fast", .FPS = 24}, R"({"profile":"direct","fps":24})"},
      {{.StreamKey = "  ", .PID = -1, .Profile = "  ", .MaxEdge = -5}, "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(toRPCParams(c.spec)), c.want);
}

// The same three calls run twice, first on a manager that has not connected and then on a
// connected one, to show that they use a connection but do not create one.
TEST(WindowStreamTest, CallsOnlyOnALiveConnection) {
  HelperRig rig;
  rig.StartHelper();
  auto idle = rig.Make();
  EXPECT_TRUE(idle->StopWindowStream(Within(2s), "browser:p1"));
  EXPECT_TRUE(idle->RequestWindowKeyframe(Within(2s), "browser:p1"));
  EXPECT_TRUE(idle->UpdateWindowStream(Within(2s), {.StreamKey = "browser:p1"}));
  EXPECT_EQ(rig.dials.load(), 0) << "never dials";

  HelperRig::Connect(*idle);
  // Three spaces trim to nothing, so the stop request is expected to carry "{}" rather than a
  // blank key.
  EXPECT_TRUE(idle->StopWindowStream(Within(2s), "   "));
  EXPECT_TRUE(idle->RequestWindowKeyframe(Within(2s), " browser:p1 "));
  EXPECT_TRUE(idle->UpdateWindowStream(Within(2s), {.StreamKey = "browser:p1", .FPS = 30}));
  // Exactly one stop shows that the earlier call on the idle manager was neither sent nor queued
  // for later.
  auto stop = rig.Requests("stream.window.stop");
  ASSERT_EQ(stop.size(), 1u);
  EXPECT_EQ(jsx::Marshal(stop[0].params).value(), "{}");
  EXPECT_EQ(jsx::Str(jsx::Get(rig.Requests("stream.window.keyframe")[0].params, "streamKey")), "browser:p1");
  EXPECT_EQ(jsx::Marshal(rig.Requests("stream.window.update")[0].params).value(),
            R"({"streamKey":"browser:p1","fps":30})");

  // Set after the calls that had to succeed. The helper's own message must reach the caller
  // unchanged.
  ASSERT_TRUE(rig.fake->Answer("stream.window.stop", {.errorCode = "no_stream", .errorMessage = "没有这个窗口流"}));
  auto r = idle->StopWindowStream(Within(2s), "browser:p1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "没有这个窗口流");
}

// A refused opening has to update the cached state, so that a later question without a probe knows
// about the lock.
TEST(WindowStreamTest, LockedRefusalThenSupportSaysLocked) {
  HelperRig rig;
  rig.StartHelper();
  auto m = rig.Make();
  HelperRig::Connect(*m);
  // The baseline: unlocked after connecting, so the later true can be put down to the refusal.
  EXPECT_FALSE(m->WindowStreamSupport(Within(2s), false).screenLocked);
  ASSERT_TRUE(rig.fake->Answer("stream.window", {.errorCode = "screen_locked", .errorMessage = "屏幕已锁定，无法录制"}));
  auto r = m->OpenWindowStream(Within(5s), {.StreamKey = "browser:p1", .PID = 42});
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().host());
  EXPECT_EQ(r.error().host()->Code, "screen_locked");
  EXPECT_EQ(r.error().Text(), "屏幕已锁定，无法录制");
  // Asked without a probe, so the answer comes from the cache. A locked screen is not a missing
  // permission: `permission` must still be "granted".
  const auto support = m->WindowStreamSupport(Within(2s), false);
  EXPECT_TRUE(support.supported);
  EXPECT_TRUE(support.screenLocked);
  EXPECT_EQ(support.permission, "granted");
  // Polled because the close may show up late. One connection is expected to remain; an unknown
  // count becomes -1 and so cannot match by accident.
  EXPECT_TRUE(testing::Eventually([&] { return rig.fake->Open().value_or(-1) == 1; })) << "the refused socket closed";
}

// Follows the cached permission from denied back to granted, with one event for each change.
TEST(WindowStreamTest, OpeningAfterDenialGrantsAgain) {
  HelperRig rig;
  rig.StartHelper();
  auto m = rig.Make();
  HelperRig::Connect(*m);
  // Subscribed before the first refusal, so that the events of both changes reach this queue.
  auto events = m->SubscribeEvents();
  ASSERT_TRUE(rig.fake->Answer("stream.window", {.errorCode = "permission_denied", .errorMessage = "没有录屏权限"}));
  auto denied = m->OpenWindowStream(Within(5s), {.StreamKey = "browser:p1", .PID = 42});
  ASSERT_FALSE(denied);
  EXPECT_EQ(m->WindowStreamSupport(Within(2s), false).permission, "denied");
  // Draining also empties the queue, so the count further down covers only what the second opening
  // causes.
  EXPECT_EQ(testing::Drain(*events.queue).size(), 1u);

  // No new answer is set: the scripted refusal served one request, and this one gets the fake
  // helper's normal stream.
  auto s = m->OpenWindowStream(Within(5s), {.Codec = "h264", .StreamKey = "browser:p1", .PID = 42});
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(m->WindowStreamSupport(Within(2s), false).permission, "granted");
  auto status = testing::Drain(*events.queue);
  ASSERT_EQ(status.size(), 1u) << "one status event";
  EXPECT_TRUE(status[0]->Status->Permissions.ScreenRecording);
  auto p = (*s)->ReadPacket();
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->Payload.view(), testsupport::FakeHelper::ClipFrames(false)[0]);
  (*s)->Close();
  // After `Close` a read has to fail rather than deliver another frame.
  EXPECT_FALSE((*s)->ReadPacket());
  // `back()` picks the request that succeeded; the refused one came before it.
  EXPECT_EQ(jsx::Num(jsx::Get(rig.Requests("stream.window").back().params, "pid")), 42);
}

// Two different failures: first there is no helper to open a stream with, then the manager itself
// is shut down.
TEST(WindowStreamTest, WithoutHelperOrManager) {
  HelperRig rig;
  auto m = rig.Make([](ManagerOptions& o) { o.helper = {}; });
  auto r = m->OpenWindowStream(Within(2s), {.PID = 1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), kUnsupportedText);
  // Nothing has been probed, so the answer is "unknown" rather than "denied".
  const auto unknown = m->WindowStreamSupport(Within(2s), false);
  EXPECT_EQ(unknown.permission, "unknown");
  EXPECT_FALSE(unknown.screenLocked);
  m->Shutdown();
  // The same call now gives the disconnected text instead of the unsupported one, because the
  // closed check comes before the attempt to open.
  r = m->OpenWindowStream(Within(2s), {.PID = 1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "电脑画面已断开，请重新连接");
}

}  // namespace
}  // namespace vesk::computer
