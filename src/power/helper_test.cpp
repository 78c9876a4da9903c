#include "power/helper.h"

#include <gtest/gtest.h>

#include "support/fake_power_helper.h"
#include "testkit/testkit.h"

namespace vesk::power {
namespace {

using vesk::testing::FakePowerHelper;

UnixHelperClient clientAt(const std::string& path) {
  UnixHelperClient c;
  c.SocketPath = path;
  c.Timeout = std::chrono::seconds(5);
  return c;
}

TEST(UnixHelperClient, Replies) {
  struct Case {
    const char* name;
    std::string reply;
    bool ok;  // the call succeeded
    helperResponse want;
  };
  const Case cases[] = {
      {"line feed", "{\"ok\":true,\"version\":2}\n", true, {.ok = true, .version = 2}},
      {"no line feed before close", "{\"ok\":true,\"locked\":true}", true, {.ok = true, .locked = true}},
      {"what follows the line is not read", "{\"ok\":false,\"code\":\"x\"}\ngarbage", true, {.code = "x"}},
      {"8,193 bytes", "{\"ok\":true,\"error\":\"" + std::string(8193 - 22, 'a') + "\"}", false, {}},
      {"not JSON", "hello\n", false, {}},
      {"not an object", "[true]\n", false, {}},
      {"a member of the wrong kind", "{\"ok\":\"yes\"}\n", false, {}},
      {"nothing", "", false, {}},
  };
  testkit::TempDir tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePowerHelper helper(tmp / "helper.sock", [&](const std::string&) { return c.reply; });
    auto got = clientAt(helper.Path()).call("health", 0, 0, "", false);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(got.error().message, "电脑未响应，请稍后重试");
    }
  }
}

TEST(UnixHelperClient, RequestLine) {
  testkit::TempDir tmp;
  FakePowerHelper helper(tmp / "helper.sock", [](const std::string&) { return "{\"ok\":true}\n"; });
  auto c = clientAt(helper.Path());
  ASSERT_TRUE(c.call("x", 42, 14400, "pa\"ss", true));
  ASSERT_TRUE(c.call("health", 0, 0, "", false));
  EXPECT_EQ(helper.Requests(),
            (std::vector<std::string>{R"({"action":"x","ownerPid":42,"maxDurationSec":14400,"secret":"pa\"ss","onlyIfIdle":true})",
                                      R"({"action":"health"})"}));
}

TEST(UnixHelperClient, HealthAndProbe) {
  testkit::TempDir tmp;
  {  // protocol 1: ready but outdated
    FakePowerHelper helper(tmp / "h.sock", [](const std::string&) { return "{\"ok\":true,\"version\":1}\n"; });
    auto c = clientAt(helper.Path());
    helperResponse h = probeHelper(&c);
    EXPECT_TRUE(h.ok);
    EXPECT_TRUE(h.outdated());
  }
  {  // current protocol
    FakePowerHelper helper(tmp / "h.sock", [](const std::string&) { return "{\"ok\":true,\"version\":2,\"lidAwake\":true}\n"; });
    auto c = clientAt(helper.Path());
    EXPECT_EQ(c.health(), (helperResponse{.ok = true, .lidAwake = true, .version = 2}));
  }
  {  // not healthy: an empty reply
    FakePowerHelper helper(tmp / "h.sock", [](const std::string&) { return "{\"ok\":false,\"version\":2}\n"; });
    EXPECT_EQ(clientAt(helper.Path()).health(), helperResponse{});
  }
  // No socket: nothing is sent and the helper is not healthy.
  EXPECT_EQ(clientAt(tmp / "missing.sock").health(), helperResponse{});
  EXPECT_EQ(probeHelper(nullptr), helperResponse{});
}

TEST(UnixHelperClient, ConnectionFailures) {
  testkit::TempDir tmp;
  EXPECT_EQ(clientAt(tmp / "missing.sock").call("health", 0, 0, "", false).error().message,
            "需要管理员密码完成首次授权");
  FakePowerHelper refusing(tmp / "refuse.sock", nullptr, /*refuse=*/true);
  EXPECT_EQ(clientAt(refusing.Path()).call("health", 0, 0, "", false).error().message, "需要管理员密码完成首次授权");
}

TEST(UnixHelperClient, DisableLidAwake) {
  testkit::TempDir tmp;
  {  // only-if-idle while a lease is active: nothing changed
    FakePowerHelper helper(tmp / "h.sock", [](const std::string& req) {
      return req.find("\"onlyIfIdle\":true") != std::string::npos ? "{\"ok\":true,\"leaseActive\":true}\n"
                                                                   : "{\"ok\":true}\n";
    });
    auto c = clientAt(helper.Path());
    EXPECT_EQ(c.disableLidAwake(true), false);
    EXPECT_EQ(c.disableLidAwake(false), true);
    EXPECT_EQ(helper.Requests()[0], R"({"action":"disable-lid-awake","onlyIfIdle":true})");
  }
  {
    FakePowerHelper helper(tmp / "h.sock", [](const std::string&) { return "{\"ok\":false,\"error\":\"租约被占用\"}\n"; });
    auto c = clientAt(helper.Path());
    EXPECT_EQ(c.disableLidAwake(false).error().message, "租约被占用");
    EXPECT_EQ(c.DisableLidAwake().error().message, "租约被占用");
  }
}

TEST(NoopHelperRunner, AnswersUnsupportedAndWipesThePassword) {
  noopHelperRunner r;
  EXPECT_EQ(r.IsSleepDisabled().error().message, "当前系统不支持合盖保持运行和远程解锁");
  std::string password = "secret";
  EXPECT_EQ(r.UnlockScreen(std::span<char>(password.data(), password.size())).error().message,
            "当前系统不支持合盖保持运行和远程解锁");
  EXPECT_EQ(password, std::string(6, '\0'));
}

}  // namespace
}  // namespace vesk::power
