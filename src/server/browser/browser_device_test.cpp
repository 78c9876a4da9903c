// The browser rows as a paired phone reaches them: the event stream with its
// keep-alive, the revoked device and the restart notice, the admin-only
// rows, the remote entry's refusals and the icon's headers.
#include <gtest/gtest.h>

#include "browser/manager.h"
#include "server/pairing_testing.h"
#include "server/sse_testing.h"

namespace vesk::server {
namespace {

using namespace std::chrono_literals;
using testing::SSEClient;
using testing::TestDevice;
using testing::SendWire;
using testing::Wire;

class BrowserDeviceTest : public testing::PairingService {
 protected:
  // The 10 s device check and the 20 s keep-alive scaled to 0.5 s and 1 s.
  BrowserDeviceTest() { env_.Set("VESK_TEST_TICK", "50"); }
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PairingService::SetUp());
    ASSERT_NO_FATAL_FAILURE(Start());
    token_ = Pair(phone_, "phone");
  }
  std::string Cookie() { return CookieName() + "=" + token_; }
  std::unique_ptr<SSEClient> Events() {
    return std::make_unique<SSEClient>(srv_->Port(), "/api/browser/events?clientId=c1", Cookie());
  }
  static bool Has(SSEClient& c, std::string_view name) {
    return testing::Eventually([&] { return !c.Named(name).empty(); }, 10s);
  }

  TestDevice phone_;
  std::string token_;
};

TEST_F(BrowserDeviceTest, EventStream) {
  auto ev = Events();
  auto first = ev->At(0);
  ASSERT_TRUE(first) << ev->Head();
  EXPECT_EQ(first->name, "status");
  EXPECT_NE(ev->Head().find("text/event-stream"), std::string::npos);
  EXPECT_NE(ev->Head().find("X-Accel-Buffering: no"), std::string::npos) << ev->Head();
  // Not connected: no viewport after the status.
  EXPECT_TRUE(ev->Named("viewport").empty());
  ASSERT_TRUE(Has(*ev, ":"));
  EXPECT_EQ(ev->Named(":").front().data, " 在线");
  EXPECT_FALSE(ev->Ended());

  // A change of the browser's status reaches the stream.
  ASSERT_EQ(Admin("POST", "/api/browser/config", R"({"mode":"cdp"})").status, 200);
  EXPECT_TRUE(testing::Eventually([&] { return ev->Named("status").size() >= 2; }, 10s));

  ASSERT_TRUE(state().paired->Remove("phone"));
  ASSERT_TRUE(Has(*ev, "gone"));
  EXPECT_EQ(ev->Named("gone").front().data, "{}");
  EXPECT_TRUE(testing::Eventually([&] { return ev->Ended(); }, 5s));
}

TEST_F(BrowserDeviceTest, RestartNotice) {
  auto ev = Events();
  ASSERT_TRUE(ev->At(0));
  state().restarting.Broadcast(2s);
  ASSERT_TRUE(Has(*ev, "host_restarting"));
  EXPECT_EQ(ev->Named("host_restarting").front().data, R"({"restarting":true,"graceMs":25000})");
  // Opened during the restart: the notice at once.
  auto late = Events();
  auto got = late->At(0);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "host_restarting");
}

TEST_F(BrowserDeviceTest, RowsAPhoneReaches) {
  Wire local = SendWire(Port(false), false, "GET", "/local/browser/status", {CookieHeader(token_)});
  EXPECT_EQ(local.status, 403);
  EXPECT_EQ(local.str("error"), "只能在电脑上操作");
  // Goal runs too, even one the instant table would answer.
  Wire run = SendWire(Port(false), false, "POST", "/local/browser/do", {CookieHeader(token_)}, R"({"goal":"返回"})");
  EXPECT_EQ(run.status, 403);
  EXPECT_EQ(run.str("error"), "只能在电脑上操作");

  // A 16 x 16 PNG header, all the cache checks.
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x10\0\0\0\x10\x08\x06\0\0\0\0\0\0\0", 33);
  png.resize(100, '\0');
  ASSERT_TRUE(state().browser->SaveCachedFavicon("https://example.com", png));
  Wire hit = SendWire(Port(false), false, "GET", "/api/browser/favicon?origin=https://example.com", {CookieHeader(token_)});
  EXPECT_EQ(hit.status, 200);
  EXPECT_EQ(hit.Header("Content-Type"), "image/png");
  EXPECT_EQ(hit.Header("Content-Security-Policy"), "default-src 'none'");
  EXPECT_EQ(hit.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(hit.Header("Cache-Control"), "private, max-age=86400");
  EXPECT_EQ(hit.Header("Content-Length"), "100");
  Wire miss = SendWire(Port(false), false, "GET", "/api/browser/favicon?origin=https://x.example", {CookieHeader(token_)});
  EXPECT_EQ(miss.status, 204);
  EXPECT_EQ(miss.Header("Cache-Control"), "private, no-cache");

  // The remote entry may only use the managed browser.
  const std::string remoteToken = Pair(phone_, "phone-tls", true);
  struct Case {
    std::string path, body, error;
  } cases[] = {
      {"/api/browser/connect", R"({"cdpUrl":"ws://127.0.0.1:9/x","mode":"cdp"})", "远程请求不允许指定外部 CDP 地址"},
      {"/api/browser/connect", R"({"mode":"CDP"})", "远程请求仅允许连接电脑托管的浏览器"},
      {"/api/browser/config", R"({"cdpUrl":"ws://127.0.0.1:9/x"})", "远程请求不允许指定外部 CDP 地址"},
      {"/api/browser/config", R"({"mode":"cdp"})", "远程请求仅允许连接电脑托管的浏览器"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    Wire w = Signed(phone_, remoteToken, c.path, c.body, true);
    EXPECT_EQ(w.status, 403) << w.body;
    EXPECT_EQ(w.str("error"), c.error);
  }
  // The same phone on the loopback entry may set the mode.
  Wire near = Signed(phone_, token_, "/api/browser/config", R"({"mode":"cdp"})");
  EXPECT_EQ(near.status, 200) << near.body;
}

}  // namespace
}  // namespace vesk::server
