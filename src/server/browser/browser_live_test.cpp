// The browser's window video and tab sound on a running service, as a paired
// phone reaches them: the V264 stream and its controls, and the sound
// endpoint's refusals; without a native helper (this system) and with the
// scripted one behind VESK_COMPUTER_HELPER.
#include <gtest/gtest.h>

#include "browser/manager.h"
#include "server/pairing_testing.h"
#include "server/power/part.h"
#include "support/fake_helper/fake_helper.h"
#include "support/media_reader.h"

namespace vesk::server::testing {
namespace {

using namespace std::chrono_literals;
using testsupport::MediaReader;

class BrowserLive : public PairingService {
 protected:
  BrowserLive() {
    env_.Set("VESK_TEST_TICK", "100");
    env_.Set("VESK_BROWSER_HEADLESS", nullptr);
    env_.Set("DISPLAY", ":0");
  }
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PairingService::SetUp());
    Start();
    token_ = Pair(dev_, "phone");
    ASSERT_FALSE(token_.empty());
  }
  std::string Cookie() { return CookieHeader(token_); }
  Wire Device(std::string_view path, std::string_view body) { return Signed(dev_, token_, path, body); }
  Wire Get(std::string_view target) { return SendWire(Port(false), false, "GET", target, {Cookie()}); }

  TestDevice dev_;
  std::string token_;
};

using BrowserLiveLinux = BrowserLive;

TEST_F(BrowserLiveLinux, VideoStreamAndItsControls) {
  Wire st = Get("/api/browser/status");
  ASSERT_EQ(st.status, 200) << st.body;
  EXPECT_FALSE(jsx::Truthy(jsx::Get(st.json(), "streamSupported")));
  EXPECT_EQ(st.str("streamUnsupportedReason"),
            "当前操作系统暂不支持远程浏览器实时视频流，仍可使用 vesk browser 自动化命令");
  EXPECT_EQ(st.str("screenRecordingPermission"), "unsupported");

  MediaReader a;
  ASSERT_EQ(a.Open(Port(false), "/api/browser/stream?streamId=v1&preset=hd", {Cookie()}), 200);
  EXPECT_EQ(a.Header("X-Vesk-Stream-Profile"), "relay");
  EXPECT_EQ(a.Header("Content-Type"), "application/octet-stream");
  auto first = a.NextV264(false, 5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->flags, 0x80) << "a keep-alive first";
  EXPECT_TRUE(Eventually([&] { return jsx::Num(jsx::Get(Get("/api/browser/status").json(), "streamSubscribers")) == 1; }));
  // A watched host does not sleep as idle.
  EXPECT_TRUE(RemoteActive(state()));

  Wire key = Device("/api/browser/stream/keyframe", "{}");
  ASSERT_EQ(key.status, 200) << key.body;
  EXPECT_EQ(key.body, R"({"ok":true})");

  Wire none = Device("/api/browser/stream/stop", R"({"streamId":"other"})");
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(jsx::Num(jsx::Get(none.json(), "stopped")), 0);
  Wire stop = Device("/api/browser/stream/stop", R"({"streamId":"v1"})");
  ASSERT_EQ(stop.status, 200) << stop.body;
  EXPECT_EQ(jsx::Num(jsx::Get(stop.json(), "stopped")), 1);
  EXPECT_FALSE(jsx::Truthy(jsx::Get(stop.json(), "streamActive")));
  EXPECT_EQ(jsx::Num(jsx::Get(stop.json(), "streamSubscribers")), 0);
  EXPECT_FALSE(RemoteActive(state()));
  EXPECT_TRUE(a.Ends(5s));

  Wire unknown = Get("/api/browser/stream?profile=nobody");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.error().rfind("未找到指定的账号窗口", 0), 0u) << unknown.error();
  Wire badKey = Device("/api/browser/stream/keyframe", R"({"profile":"nobody"})");
  EXPECT_EQ(badKey.status, 404);
}

TEST_F(BrowserLiveLinux, SoundRefusals) {
  // No managed browser runs: the subscription refuses before any capture.
  Wire idle = Get("/api/browser/audio-stream?streamId=a1");
  EXPECT_EQ(idle.status, 409) << idle.body;
  EXPECT_EQ(idle.error(), "请先连接托管浏览器，再开启声音");

  state().hostScreenLocked = [] { return true; };
  Wire locked = Get("/api/browser/audio-stream");
  EXPECT_EQ(locked.status, 423);
  EXPECT_EQ(locked.error(), "目标电脑已锁屏，浏览器声音已关闭");
  EXPECT_EQ(locked.str("code"), "screen_locked");
  EXPECT_TRUE(jsx::Truthy(jsx::Get(locked.json(), "screenLocked")));
  state().hostScreenLocked = nullptr;
}

class BrowserLiveHelper : public BrowserLive {
 protected:
  BrowserLiveHelper() { env_.Set("VESK_COMPUTER_HELPER", testsupport::FakeHelper::Program().c_str()); }
};

TEST_F(BrowserLiveHelper, TheComputerManagerIsTheStreamer) {
  // No browser is connected yet, and the helper's permission is not known.
  Wire st = Get("/api/browser/status");
  ASSERT_EQ(st.status, 200) << st.body;
  EXPECT_TRUE(jsx::Truthy(jsx::Get(st.json(), "streamSupported"))) << st.body;
  EXPECT_EQ(st.str("streamUnsupportedReason"), "");
  EXPECT_FALSE(st.str("screenRecordingPermission").empty());

  Wire probed = Get("/api/browser/status?probe=1");
  ASSERT_EQ(probed.status, 200) << probed.body;
  EXPECT_EQ(probed.str("screenRecordingPermission"), "granted") << probed.body;
}

}  // namespace
}  // namespace vesk::server::testing
