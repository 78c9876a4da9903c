// GET /api/browser/sharp-frame on a running service, over its admin socket,
// with Debian's chromium (headless) on the loopback fixture site.
#include <gtest/gtest.h>

#include "jsx/jsx.h"
#include "localipc/localipc.h"
#include "support/automation_site.h"
#include "support/in_process_service.h"
#include "testkit/testkit.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;

// Starts a service in-process for each test and sends it requests the way a local client would.
// The constructor points the environment at a temporary home before SetUp starts the service, so
// the service and call() meet at the same home_. open() loads a fixture page and returns its tab
// id, which the test then compares with the frame's headers or passes back as targetId.
class SharpService : public ::testing::Test {
 protected:
  SharpService() : home_(tmp_.Path("home")), env_("VESK_HOME", home_) {
    env_.Set("VESK_INDEX", tmp_.Path("index/talk.sqlite").c_str());
    env_.Set("VESK_CHROME_BIN", VESK_CHROMIUM_TEST_SH);
    env_.Set("VESK_BROWSER_HEADLESS", "1");
    env_.Set("VESK_BROWSER_CDP_WS", nullptr);
  }
  void SetUp() override {
    auto up = srv_.Start({.builtinProviders = false});
    ASSERT_TRUE(up) << up.error().message;
  }
  void TearDown() override {
    site_.release();
    srv_.Reset();
  }
  // A failed transport is recorded without stopping the test, and the caller gets a default
  // Response to run its own checks on.
  localipc::Response call(std::string method, std::string target, std::string body = "",
                          std::vector<localipc::Header> headers = {}) {
    localipc::Request req{.method = std::move(method), .target = std::move(target), .headers = std::move(headers),
                          .body = std::move(body)};
    auto res = localipc::Call(home_, req, {.deadline = localipc::After(60s)});
    EXPECT_TRUE(res) << (res ? "" : res.error().message);
    return res ? *res : localipc::Response{};
  }
  // Returns an empty string when the reply does not decode, so check the id before building a
  // target from it.
  std::string open(std::string_view path, bool background = false) {
    auto o = jsx::Obj({{"url", site_.url(path)}});
    if (background) {
      o->Set("newTab", true);
      o->Set("background", true);
    }
    auto res = call("POST", "/local/browser/open", jsx::Marshal(jsx::Value(o)).value());
    EXPECT_EQ(res.status, 200) << res.body;
    auto v = jsx::Decode(res.body);
    return v ? jsx::Str(jsx::Get(*v, "targetId")) : "";
  }

  // Order matters: home_ is built from tmp_ and env_ from home_, and destruction runs in reverse,
  // so the service goes before its environment and folder.
  testkit::TempDir tmp_;
  std::string home_;
  testkit::ScopedEnv env_;
  testsupport::AutomationSite site_;
  testsupport::InProcessService srv_;
};

TEST_F(SharpService, FramesHeadersAndSkips) {
  const std::string tab = open("/p1");
  ASSERT_FALSE(tab.empty());
  auto got = call("GET", "/api/browser/sharp-frame");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.Get("Content-Type"), "image/png");
  EXPECT_EQ(got.Get("X-Vesk-Profile"), "default");
  EXPECT_EQ(got.Get("X-Vesk-Target"), tab);
  EXPECT_FALSE(got.Get("X-Vesk-Frame-Size").empty());
  EXPECT_EQ(got.Get("Cache-Control"), "no-store");
  // Byte 0 of a PNG is 0x89, so the letters sit at 1 to 3. An empty body makes substr throw.
  EXPECT_EQ(got.body.substr(1, 3), "PNG");
  EXPECT_TRUE(got.Get("ETag").empty());

  // The relay profile tags the picture; the same tag again is a 304.
  auto relay = call("GET", "/api/browser/sharp-frame?quality=relay");
  ASSERT_EQ(relay.status, 200);
  const std::string etag = relay.Get("ETag");
  ASSERT_FALSE(etag.empty());
  auto same = call("GET", "/api/browser/sharp-frame?quality=relay", "", {{"If-None-Match", etag}});
  EXPECT_EQ(same.status, 304);
  EXPECT_TRUE(same.body.empty());

  // Skips: a background tab, a tab that is not there, and an unknown profile's refusal.
  const std::string bg = open("/p2", true);
  // Both elements must be std::string for the list's type to be deduced.
  for (std::string target : {"/api/browser/sharp-frame?targetId=" + bg, std::string("/api/browser/sharp-frame?targetId=nope")}) {
    auto skip = call("GET", target);
    EXPECT_EQ(skip.status, 204) << target;
    EXPECT_TRUE(skip.body.empty());
    EXPECT_EQ(skip.Get("Cache-Control"), "no-store");
  }
  // An unknown profile is an error, unlike the unknown tab above, which gets an empty 204.
  EXPECT_EQ(call("GET", "/api/browser/sharp-frame?profile=nobody").status, 404);
}

}  // namespace
}  // namespace vesk
