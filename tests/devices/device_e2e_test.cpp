// A paired device against the real service: the login cookie named by the
// host id, and the signature every changing request carries, checked by the
// request pipeline of the running `vesk`.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devices/devices.h"
#include "support/device_client.h"
#include "support/e2e_util.h"
#include "support/vesk_cli.h"
#include "testkit/testkit.h"

namespace vesk::e2e {
namespace {

using namespace std::chrono_literals;

class DeviceServiceTest : public ::testing::Test {
 protected:
  DeviceServiceTest() : client_(cli_.Root() + "/phone.json") {
    port_ = UseFreePorts(cli_.Home());
    UseOwnRuntimeDir(cli_);
  }
  ~DeviceServiceTest() override { (void)cli_.Run({"stop"}); }

  void run(const std::vector<std::string>& args) {
    auto r = cli_.Run(args, {.timeout = 30s});
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->code, 0) << r->out << r->err;
  }

  // One request of the device; the answer's status, body and `boot`.
  jsx::Value request(jsx::ObjectPtr in) {
    in->Set("base", fmt::format("http://127.0.0.1:{}", port_));
    auto r = client_.Op("request", jsx::Value(in));
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : jsx::Value();
  }
  static int status(const jsx::Value& answer) { return static_cast<int>(jsx::Num(jsx::Get(answer, "status"))); }
  static std::string error(const jsx::Value& answer) {
    auto body = jsx::Decode(jsx::Str(jsx::Get(answer, "body")));
    return body ? jsx::Str(jsx::Get(*body, "error")) : std::string();
  }

  VeskCli cli_;
  DeviceClient client_;
  int port_ = 0;
};

TEST_F(DeviceServiceTest, LoginCookieAndSignedRequests) {
  // The first start makes the host's identity and its stores.
  ASSERT_NO_FATAL_FAILURE(run({"start"}));
  ASSERT_NO_FATAL_FAILURE(run({"stop"}));
  auto keys = jsx::Decode(testkit::ReadAll(cli_.Home() + "/host-key.json"));
  ASSERT_TRUE(keys);
  const std::string hostId = jsx::Str(jsx::Get(*keys, "id"));
  ASSERT_EQ(hostId.size(), 8u);

  // Pair the device in the stopped service's store and mint its login.
  std::string token;
  {
    auto store = devices::New(devices::OpenStore(cli_.Home()));
    auto jwk = client_.Op("jwk");
    ASSERT_TRUE(jwk) << jwk.error().message;
    auto dev = store->AddWithPlatform(*jwk, "Python", {}, "Linux");
    ASSERT_TRUE(dev && *dev);
    token = store->Login(**dev);
  }
  ASSERT_NO_FATAL_FAILURE(run({"start"}));
  const jsx::List cookie{jsx::Value("vesk-" + hostId), jsx::Value(token)};

  // Reads need the cookie, under the host id's name.
  auto anon = request(jsx::Obj({{"method", "GET"}, {"path", "/api/sessions"}}));
  EXPECT_EQ(status(anon), 401);
  EXPECT_EQ(error(anon), "尚未配对");
  auto read = request(jsx::Obj({{"method", "GET"}, {"path", "/api/sessions"}, {"cookie", cookie}}));
  EXPECT_EQ(status(read), 200) << jsx::Str(jsx::Get(read, "body"));
  auto groupId = jsx::Decode(testkit::ReadAll(cli_.Home() + "/group.json"));
  const jsx::List otherName{jsx::Value("vesk-" + jsx::Str(jsx::Get(*groupId, "groupId"))), jsx::Value(token)};
  EXPECT_EQ(status(request(jsx::Obj({{"method", "GET"}, {"path", "/api/sessions"}, {"cookie", otherName}}))), 401);

  // A changing request signed without this run's boot id is refused as
  // stale, and the refusal names the boot id to sign with.
  const std::string body = R"({"name":"新名字"})";
  using Extra = std::vector<std::pair<std::string, jsx::Value>>;
  auto post = [&](const Extra& extra) {
    auto in = jsx::Obj({{"method", "POST"}, {"path", "/api/profile"}, {"cookie", cookie}, {"body", body}});
    for (const auto& [k, v] : extra) in->Set(k, v);
    return request(in);
  };
  auto stale = post({{"boot", jsx::Value("old")}});
  EXPECT_EQ(status(stale), 403);
  EXPECT_EQ(error(stale), "签名无效");
  const std::string boot = jsx::Str(jsx::Get(stale, "boot"));
  ASSERT_EQ(boot.size(), 12u);

  // Signed right, it reaches the route (whose handler is not built yet).
  const int64_t now = devices::Now();
  auto ok = post({{"boot", jsx::Value(boot)}, {"nonce", jsx::Value("n1")}, {"time", jsx::Value(now)}});
  EXPECT_NE(status(ok), 403) << jsx::Str(jsx::Get(ok, "body"));
  EXPECT_NE(status(ok), 401);

  struct Case {
    const char* name;
    Extra extra;
    std::string want;
  } refused[] = {
      {"the same nonce again", {{"boot", boot}, {"nonce", "n1"}, {"time", now}}, "请求已处理过"},
      {"one changed byte", {{"boot", boot}, {"nonce", "n2"}, {"signedBody", R"({"name":"新名宇"})"}}, "签名无效"},
      {"an old time", {{"boot", boot}, {"nonce", "n3"}, {"time", now - 301'000}},
       "设备时间与电脑相差过大，请校准时间"},
      {"no signature", {{"sign", false}}, "操作缺少签名"},
  };
  for (const Case& c : refused) {
    auto r = post(c.extra);
    EXPECT_EQ(status(r), 403) << c.name;
    EXPECT_EQ(error(r), c.want) << c.name;
  }
}

// A store file that exists but cannot be read is never replaced: the service
// refuses to start over the host's identity and runs on without the others.
TEST_F(DeviceServiceTest, UnreadableStoresAreLeftAlone) {
  ASSERT_NO_FATAL_FAILURE(run({"start"}));
  ASSERT_NO_FATAL_FAILURE(run({"stop"}));
  struct Case {
    const char* file;
    bool starts;
  } cases[] = {{"host-key.json", false}, {"group.json", true}, {"access.json", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = cli_.Home() + "/" + c.file;
    const std::string bytes = testkit::ReadAll(path);
    // Root reads through the mode bits: a folder in the file's place fails the read.
    std::filesystem::rename(path, path + ".saved");
    std::filesystem::create_directory(path);
    // `serve` ends at once when the service cannot be built.
    auto r = cli_.Run({c.starts ? "start" : "serve"}, {.timeout = 30s});
    ASSERT_TRUE(r) << r.error().message;
    if (c.starts) {
      EXPECT_EQ(r->code, 0) << r->out << r->err;
      ASSERT_NO_FATAL_FAILURE(run({"stop"}));
    } else {
      EXPECT_EQ(r->code, 1);
      EXPECT_THAT(r->out + r->err, ::testing::HasSubstr("host-key.json 读取失败，为保护本机身份已停止启动"));
    }
    EXPECT_TRUE(std::filesystem::is_empty(path));
    std::filesystem::remove(path);
    std::filesystem::rename(path + ".saved", path);
    EXPECT_EQ(testkit::ReadAll(path), bytes);
  }
}

}  // namespace
}  // namespace vesk::e2e
