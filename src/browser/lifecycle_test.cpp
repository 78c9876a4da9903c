#include <atomic>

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

vesk::Ctx within() { return vesk::Ctx::Background().WithTimeout(10s); }

// The addresses `onWSChange` was told, in order.
struct WSChanges {
  std::mutex mu;
  std::vector<std::string> seen;
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view ws) {
      std::lock_guard lock(mu);
      seen.emplace_back(ws);
    };
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return seen;
  }
};

TEST(Modes, AnEndpointAlwaysMeansCDP) {
  Rig rig;
  rig.env.Set("VESK_BROWSER_CDP_WS", (" " + rig.fake->WSURL() + " ").c_str());
  int launches = 0;
  Options o = rig.options();
  o.managedLauncher = [&](const vesk::Ctx&) -> Result<std::string> {
    ++launches;
    return Fail(Code::kUnavailable, "no launch");
  };
  rig.start(std::move(o));
  auto out = rig.m->Connect(within(), {.mode = "managed"});
  ASSERT_TRUE(out) << out.error->message;
  EXPECT_EQ(out.status.mode, "cdp");
  EXPECT_EQ(out.status.preferredMode, "managed");  // only a managed connect sets it
  EXPECT_EQ(out.status.endpoint, fmt::format("127.0.0.1:{}", rig.fake->Port()));
  EXPECT_EQ(launches, 0);
  EXPECT_EQ(rig.fake->Opened(), 1);
  // The same endpoint keeps the connection.
  ASSERT_TRUE(rig.m->Connect(within(), {}));
  EXPECT_EQ(rig.fake->Opened(), 1);
}

TEST(Modes, PreferredCDPWithoutAnEndpoint) {
  Rig rig;
  rig.home.Write("browser.json", R"({"mode":"cdp"})");
  rig.start();
  auto out = rig.m->Connect(within(), {});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error->message, "CDP 地址格式无效");
  EXPECT_EQ(out.status.lastError, "CDP 地址格式无效");
  EXPECT_FALSE(out.status.connected);
}

TEST(Modes, HTTPEndpointsReconnectEachTimeEqualWSEndpointsStay) {
  struct Case {
    bool http;
    int opened;
  } cases[] = {{true, 2}, {false, 1}};
  for (const Case& c : cases) {
    Rig rig;
    rig.start();
    const std::string endpoint = c.http ? rig.fake->HTTPBase() : rig.fake->WSURL();
    ASSERT_TRUE(rig.m->Connect(within(), {.endpoint = endpoint}));
    ASSERT_TRUE(rig.m->Connect(within(), {.endpoint = endpoint}));
    EXPECT_EQ(rig.fake->Opened(), c.opened) << endpoint;
    EXPECT_TRUE(rig.m->Status().connected);
  }
}

TEST(Modes, ABadEndpointIsRefusedBeforeAnyConnection) {
  Rig rig;
  rig.start();
  struct Case {
    std::string endpoint, want;
  } cases[] = {
      {"ws://10.0.0.1:9222/devtools/browser/x", "出于安全限制，CDP 地址仅允许本机回环地址"},
      {"ftp://127.0.0.1/", "CDP 地址格式无效"},
  };
  for (const Case& c : cases) {
    auto out = rig.m->Connect(within(), {.endpoint = c.endpoint});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error->message, c.want);
    EXPECT_EQ(out.status.mode, "managed");  // a failed connect sets no mode
  }
}

TEST(Lifecycle, ADifferentEndpointDropsTheConnectionFirst) {
  Rig rig;
  auto other = testsupport::FakeCDP::Start().value();
  other->Script("Target.getTargets", {.result = targetsJSON({{.id = "X1", .url = "https://x/"}})});
  other->Script("Target.attachToTarget", {.result = R"({"sessionId":"SX"})"});
  rig.start();
  ASSERT_TRUE(rig.connectCDP());
  auto out = rig.m->Connect(within(), {.endpoint = other->WSURL()});
  ASSERT_TRUE(out);
  EXPECT_EQ(out.status.activeTargetId, "X1");
  EXPECT_EQ(out.status.endpoint, fmt::format("127.0.0.1:{}", other->Port()));
  EXPECT_THAT(out.status.tabs.size(), 1u);
}

TEST(Lifecycle, AConnectForAnAgentBindsTheActiveTab) {
  Rig rig;
  rig.start();
  auto out = rig.connectCDP(" s1 ");
  ASSERT_TRUE(out);
  EXPECT_THAT(out.status.sessions, ElementsAre("s1"));
  // The connection stays; a second agent does not take the tab over.
  out = rig.connectCDP("s2");
  ASSERT_TRUE(out);
  EXPECT_THAT(out.status.sessions, ElementsAre("s1"));
  EXPECT_EQ(rig.fake->Opened(), 1);
}

// After a managed connect, and after bringing a connected browser to an
// address, the person's focus is checked again; a plain second connect
// sends nothing and checks nothing.
TEST(Lifecycle, TheFocusIsCheckedAfterEachManagedConnectThatActs) {
  Rig rig;
  rig.fake->Script("Target.getTargets", {.result = targetsJSON({{.id = "T1", .url = "https://a.test/"}})});
  // The focus is guarded only for a windowed browser (a display, not headless).
  rig.env.Set("VESK_BROWSER_HEADLESS", nullptr);
  rig.env.Set("DISPLAY", ":7319");
  std::atomic<int> checks = 0;
  Options o = rig.options();
  o.managedLauncher = [&](const vesk::Ctx&) -> Result<std::string> { return rig.fake->WSURL(); };
  o.tuning.focusVerify = [&](int) { ++checks; };
  rig.start(std::move(o));
  ASSERT_TRUE(rig.m->Connect(within(), {.mode = "managed"}));
  EXPECT_EQ(checks.load(), 1);
  ASSERT_TRUE(rig.m->Connect(within(), {.mode = "managed"}));
  EXPECT_EQ(checks.load(), 1);
  ASSERT_TRUE(rig.m->Connect(within(), {.mode = "managed", .url = "https://b.test/"}));
  EXPECT_EQ(checks.load(), 2);
  EXPECT_EQ(rig.fake->Opened(), 1);
}

TEST(Lifecycle, RefusedFirstAddress) {
  Rig rig;
  rig.start();
  for (const char* url : {"javascript:alert(1)", "about:blank", "ftp://a/"}) {
    auto out = rig.m->Connect(within(), {.endpoint = rig.fake->WSURL(), .url = url});
    ASSERT_FALSE(out) << url;
    EXPECT_EQ(out.error->message, "出于安全限制，仅允许打开 http 或 https 网址");
  }
  EXPECT_EQ(rig.fake->Opened(), 0);
}

TEST(Lifecycle, TheLaunchSlotIsReleasedOnceEitherWay) {
  struct Case {
    bool launchOK;
    bool slotOK;
  } cases[] = {{true, true}, {false, true}, {true, false}};
  for (const Case& c : cases) {
    Rig rig;
    int asked = 0, released = 0, launched = 0;
    Options o = rig.options();
    o.beforeLaunch = [&]() -> Result<std::function<void()>> {
      ++asked;
      if (!c.slotOK) return Fail(Code::kUnavailable, "同时运行的浏览器已达上限");
      return std::function<void()>([&] { ++released; });
    };
    o.managedLauncher = [&](const vesk::Ctx&) -> Result<std::string> {
      ++launched;
      if (!c.launchOK) return Fail(Code::kUnavailable, std::string(kLaunchExitedText));
      return rig.fake->WSURL();
    };
    rig.start(std::move(o));
    auto out = rig.m->Connect(within(), {});
    EXPECT_EQ(out.error.has_value(), !(c.launchOK && c.slotOK));
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(released, c.slotOK ? 1 : 0);
    EXPECT_EQ(launched, c.slotOK ? 1 : 0);
    if (!c.slotOK) {
      EXPECT_EQ(out.status.lastError, "同时运行的浏览器已达上限");
    } else if (!c.launchOK) {
      EXPECT_EQ(out.status.lastError, kLaunchExitedText);
    }
    // An outside browser needs no slot.
    (void)rig.connectCDP();
    EXPECT_EQ(asked, 1);
  }
}

TEST(Lifecycle, TheBrowserDroppingTheConnection) {
  WSChanges ws;  // outlives the manager, which tells it its last change
  Rig rig;
  Options o = rig.options();
  o.onWSChange = ws.sink();
  rig.start(std::move(o));
  ASSERT_TRUE(rig.connectCDP());
  auto sub = rig.m->SubscribeWithPeer({}, "");
  rig.fake->CloseAll();
  ASSERT_TRUE(testing::eventually([&] { return !rig.m->Status().connected; }));
  auto st = rig.m->Status();
  EXPECT_EQ(st.lastError, "浏览器连接已断开");
  EXPECT_EQ(st.endpoint, "");
  EXPECT_TRUE(st.tabs.empty());
  // The local DevTools proxy's address is what is handed out, and it
  // outlives the connection.
  EXPECT_THAT(ws.all(), ElementsAre(rig.m->ProxyWSURL()));
  // The status changes before the event about it goes out.
  bool sawStatus = false;
  EXPECT_TRUE(testing::eventually([&] {
    while (auto e = sub.events->TryPop()) {
      if (e->kind == "status" && !jsx::Truthy(jsx::Get(e->data, "connected"))) sawStatus = true;
    }
    return sawStatus;
  }));
  // The next connect starts afresh.
  ASSERT_TRUE(rig.connectCDP());
  EXPECT_EQ(rig.m->Status().lastError, "");
}

TEST(Lifecycle, CloseIsForGood) {
  WSChanges ws;  // outlives the manager, which tells it its last change
  Rig rig;
  Options o = rig.options();
  o.onWSChange = ws.sink();
  rig.start(std::move(o));
  ASSERT_TRUE(rig.connectCDP());
  const std::string proxy = rig.m->ProxyWSURL();
  ASSERT_THAT(proxy, ::testing::StartsWith("ws://127.0.0.1:"));
  rig.m->Close();
  EXPECT_FALSE(rig.m->IsRunning());
  EXPECT_EQ(ws.all().back(), "");
  auto out = rig.connectCDP();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error->message, "远程浏览器管理器已关闭");
  rig.m->Close();  // twice is once
  EXPECT_THAT(ws.all(), ElementsAre(proxy, "", ""));
}

TEST(Lifecycle, DisconnectAnnouncesAndForgetsTheConnection) {
  std::atomic<int> changes{0};
  Rig rig;
  Options o = rig.options();
  o.onStatusChange = [&](const browserapi::Status&) { ++changes; };
  rig.start(std::move(o));
  ASSERT_TRUE(rig.connectCDP());
  const int before = changes.load();
  auto st = rig.m->Disconnect(Stop::kKeepRunning);
  EXPECT_FALSE(st.connected);
  EXPECT_EQ(st.endpoint, "");
  EXPECT_GT(changes.load(), before);
  EXPECT_EQ(testing::sentOf(*rig.fake, "Browser.close").size(), 0u);  // an outside browser is never stopped
}

}  // namespace
}  // namespace vesk::browser
