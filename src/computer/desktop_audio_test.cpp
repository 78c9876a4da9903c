// The desktop's audio link and the browser's tab audio against the fake
// helper's stream sockets.
#include <gtest/gtest.h>

#include "computer/manager_testing.h"

namespace vesk::computer {
namespace {

using namespace std::chrono_literals;
using testing::NextPacket;
using testing::Within;
using testing::Eventually;
using testing::HelperRig;
using testsupport::HelperAnswer;

// Reads until an end packet; whether one came before the queue closed.
bool endsWithEndPacket(AudioQueue& q) {
  for (;;) {
    AudioPacketPtr p;
    if (q.WaitPop(p, 5s) != AudioQueue::Pop::kItem) return false;
    if (p->Flags & kAudioEnd) return q.WaitPop(p, 1s) == AudioQueue::Pop::kClosed;
  }
}

TEST(DesktopAudioTest, CheckRefusals) {
  HelperRig rig;
  auto m = rig.Make([](ManagerOptions& o) { o.helper = {}; });
  auto r = m->CheckAudioStreamAllowed(Within(2s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kUnsupportedText);
  m->Shutdown();
  r = m->CheckAudioStreamAllowed(Within(2s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "电脑声音暂时不可用，请稍后重试");
}

TEST(DesktopAudioTest, CachedLockAnswersWithoutProbing) {
  HelperRig rig;
  rig.StartHelper();
  auto m = rig.Make();
  m->SyncScreenLocked(true);
  auto r = m->CheckAudioStreamAllowed(Within(2s));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(*r);
  EXPECT_EQ(rig.dials.load(), 0);
  EXPECT_EQ(rig.fake->Count("env.probe"), 0u);

  auto fresh = rig.Make();
  r = fresh->CheckAudioStreamAllowed(Within(5s));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(*r) << "probed: unlocked";
  EXPECT_FALSE(fresh->IsScreenLocked());
}

TEST(DesktopAudioTest, ListenersShareOneLinkAndDisplaysRestartIt) {
  HelperRig rig;
  auto m = rig.StartStreaming();
  auto a = m->SubscribeAudioSessionWithIdentity("1", "dev:d1", "a1");
  auto p = NextPacket(*a.queue);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->SampleRate, 24000);
  EXPECT_EQ(p->Payload.size(), 240u) << "20 ms of 4-bit samples";
  auto attach = rig.Requests("audio.attach");
  ASSERT_EQ(attach.size(), 1u);
  EXPECT_EQ(jsx::Str(jsx::Get(attach[0].params, "displayId")), "1");

  auto b = m->SubscribeAudioSessionWithIdentity("1", "dev:d2", "a2");
  ASSERT_TRUE(NextPacket(*b.queue));
  EXPECT_EQ(rig.fake->Count("audio.attach"), 1u) << "the same display: no restart";
  EXPECT_EQ(m->Status({}, false).AudioSubscribers, 2);

  auto c = m->SubscribeAudioSessionWithIdentity("2", "dev:d3", "a3");
  ASSERT_TRUE(rig.fake->WaitRequests("audio.attach", 2));
  ASSERT_TRUE(NextPacket(*c.queue));
  std::this_thread::sleep_for(100ms);
  attach = rig.Requests("audio.attach");
  ASSERT_EQ(attach.size(), 2u) << "another display: one restart";
  EXPECT_EQ(jsx::Str(jsx::Get(attach[1].params, "displayId")), "2");

  a.cancel();
  b.cancel();
  EXPECT_EQ(rig.fake->Count("audio.stop"), 0u);
  c.cancel();
  ASSERT_TRUE(rig.fake->WaitRequests("audio.stop", 1));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rig.fake->Count("audio.stop"), 1u);
  EXPECT_TRUE(Eventually([&] { return !m->audioLinkState().running; }));
}

TEST(DesktopAudioTest, EndPacketLocksAndClosesEveryone) {
  HelperRig rig;
  auto m = rig.StartStreaming();
  auto a = m->SubscribeAudioSessionWithIdentity("", "dev:d1", "a1");
  auto b = m->SubscribeAudioSessionWithIdentity("", "dev:d2", "a2");
  ASSERT_TRUE(NextPacket(*a.queue));
  EXPECT_TRUE(m->Status({}, false).AudioActive);
  ASSERT_TRUE(rig.fake->AudioEnd());
  EXPECT_TRUE(endsWithEndPacket(*a.queue));
  EXPECT_TRUE(endsWithEndPacket(*b.queue));
  EXPECT_TRUE(m->IsScreenLocked());
  EXPECT_TRUE(Eventually([&] { return !m->audioLinkState().running; })) << "the empty hub stopped the link";
  EXPECT_EQ(rig.fake->Count("audio.attach"), 1u);
}

TEST(DesktopAudioTest, LockedAttachEndsListenersWithoutRetry) {
  HelperRig rig;
  rig.clock = SystemWallClock();
  rig.StartHelper();
  ASSERT_TRUE(rig.fake->Answer("audio.attach", {.errorCode = "screen_locked", .errorMessage = "屏幕已锁定"}, 0));
  auto m = rig.Make();
  HelperRig::Connect(*m);
  auto a = m->SubscribeAudioSessionWithIdentity("", "dev:d1", "a1");
  EXPECT_TRUE(endsWithEndPacket(*a.queue));
  EXPECT_TRUE(m->IsScreenLocked());
  EXPECT_TRUE(Eventually([&] { return !m->audioLinkState().running; }));
  std::this_thread::sleep_for(900ms);
  EXPECT_EQ(rig.fake->Count("audio.attach"), 1u) << "no retry";
  EXPECT_TRUE(m->Status({}, false).LastError.empty());
}

TEST(DesktopAudioTest, BrowserAudio) {
  HelperRig rig;
  rig.StartHelper();
  auto m = rig.Make();
  for (auto [pid, dir] : {std::pair{0, "/tmp/p"}, std::pair{-3, "/tmp/p"}, std::pair{4242, ""}}) {
    auto r = m->OpenBrowserAudio(Within(2s), pid, dir);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "浏览器声音不可用") << pid;
  }
  EXPECT_EQ(rig.dials.load(), 0) << "the helper was not contacted";

  auto s = m->OpenBrowserAudio(Within(5s), 4242, "/tmp/profile");
  ASSERT_TRUE(s) << s.error().Text();
  for (int i = 0; i < 3; ++i) {
    auto p = ReadAudioStreamPacket(**s);
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(p->Seq, static_cast<uint32_t>(i));
  }
  (*s)->Close();
  EXPECT_FALSE(ReadAudioStreamPacket(**s));
  auto req = rig.Requests("audio.browser");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(jsx::Num(jsx::Get(req[0].params, "pid")), 4242);
  EXPECT_EQ(jsx::Str(jsx::Get(req[0].params, "profileDir")), "/tmp/profile");

  ASSERT_TRUE(rig.fake->Answer("audio.browser", {.errorCode = "screen_locked", .errorMessage = "屏幕已锁定"}));
  auto locked = m->OpenBrowserAudio(Within(5s), 4242, "/tmp/profile");
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().IsHost("screen_locked"));
  EXPECT_TRUE(m->IsScreenLocked());
}

}  // namespace
}  // namespace vesk::computer
