// Pairing with the real `vesk`: a code minted with the command line, the
// Python test device pairing over loopback and over the TLS entry, signing
// in, a signed route, the device list, renaming and removing (its login ends
// at once), code lifetimes under VESK_TEST_TICK and the cookie of each entry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "group/relay.h"
#include "osutil/process.h"
#include "support/device_client.h"
#include "support/e2e_util.h"
#include "support/vesk_cli.h"
#include "testkit/testkit.h"

namespace vesk::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kRelayName = "k3x9m2p7qa.relay.example";

class PairingE2ETest : public ::testing::Test {
 protected:
  PairingE2ETest() : phone_(cli_.Root() + "/phone.json"), laptop_(cli_.Root() + "/laptop.json") {
    port_ = UseFreePorts(cli_.Home());
    UseOwnRuntimeDir(cli_);
    // A minute of code lifetime is nine seconds here: enough for a pairing
    // on a loaded machine, short enough to wait for an expiry.
    cli_.SetEnv("VESK_TEST_TICK", "150");
  }
  ~PairingE2ETest() override { (void)cli_.Run({"stop"}); }

  CliResult run(const std::vector<std::string>& args) {
    auto r = cli_.Run(args, {.timeout = 30s});
    EXPECT_TRUE(r) << r.error().message;
    if (!r) return {};
    EXPECT_EQ(r->code, 0) << r->out << r->err;
    return *r;
  }

  // Gives this host a relay host name, as enrolment would, while it is stopped.
  void bindRelay() {
    const std::string file = cli_.Home() + "/group.json";
    auto doc = jsx::Decode(testkit::ReadAll(file));
    ASSERT_TRUE(doc);
    jsx::ObjectPtr obj = doc->ObjectRef();
    group::Relay relay{.tenant = "t1", .number = 3, .domain = "relay.example",
                       .tunnel = {.host = "relay.example", .port = 22, .user = "vesk", .hostKey = "ssh-ed25519 AAAA"}};
    obj->Set("relay", group::ToJSON(relay));
    jsx::List hosts = *obj->Get("hosts").AsList();
    hosts.at(0).AsObject()->Set("addr", std::string(kRelayName.substr(0, 10)));
    obj->Set("hosts", std::move(hosts));
    testkit::WriteAll(file, *jsx::MarshalIndent(jsx::Value(obj)));
  }

  int tlsPort() {
    auto cfg = jsx::Decode(testkit::ReadAll(cli_.Home() + "/config.json"));
    return static_cast<int>(jsx::Num(jsx::Get(*cfg, "tlsPort")));
  }

  // One request of a device on the loopback port or the TLS entry.
  jsx::Value request(const DeviceClient& dev, bool tls, jsx::ObjectPtr in) {
    in->Set("base", tls ? fmt::format("https://127.0.0.1:{}", tlsPort()) : fmt::format("http://127.0.0.1:{}", port_));
    if (tls) in->Set("sni", std::string(kRelayName));
    auto r = dev.Op("request", jsx::Value(in));
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : jsx::Value();
  }
  static int status(const jsx::Value& a) { return static_cast<int>(jsx::Num(jsx::Get(a, "status"))); }
  static jsx::Value body(const jsx::Value& a) {
    auto v = jsx::Decode(jsx::Str(jsx::Get(a, "body")));
    return v ? *v : jsx::Value();
  }
  static std::string field(const jsx::Value& a, std::string_view key) { return jsx::Str(jsx::Get(body(a), key)); }
  std::string token(const jsx::Value& a) {
    std::string c = jsx::Str(jsx::Get(a, "setCookie"));
    std::string prefix = cookieName_ + "=";
    if (!c.starts_with(prefix)) return {};
    return c.substr(prefix.size(), c.find(';') - prefix.size());
  }
  jsx::List cookie(const std::string& tok) { return {jsx::Value(cookieName_), jsx::Value(tok)}; }

  jsx::Value pair(const DeviceClient& dev, bool tls, const std::string& code, std::string_view name) {
    auto jwk = dev.Op("jwk");
    EXPECT_TRUE(jwk);
    return request(dev, tls, jsx::Obj({{"method", "POST"}, {"path", "/pair"},
                                       {"body", jsx::Obj({{"key", *jwk}, {"code", code}, {"name", name}})}}));
  }

  // A challenge answered with the device's key.
  jsx::Value login(const DeviceClient& dev, bool tls, const std::string& id) {
    std::string nonce = field(request(dev, tls, jsx::Obj({{"method", "POST"}, {"path", "/auth/challenge"}})), "nonce");
    auto sig = dev.Op("answer", jsx::Obj({{"id", id}, {"challenge", nonce}}));
    EXPECT_TRUE(sig);
    return request(dev, tls, jsx::Obj({{"method", "POST"}, {"path", "/auth/login"}, {"sign", false},
                                       {"body", jsx::Obj({{"device", id}, {"nonce", nonce},
                                                          {"sig", jsx::Get(*sig, "sig")}})}}));
  }

  int readStatus(const DeviceClient& dev, bool tls, const std::string& tok) {
    return status(request(dev, tls, jsx::Obj({{"method", "GET"}, {"path", "/api/sessions"}, {"cookie", cookie(tok)}})));
  }

  VeskCli cli_;
  DeviceClient phone_, laptop_;
  int port_ = 0;
  std::string cookieName_;
};

TEST_F(PairingE2ETest, MintPairSignInRenameAndRemove) {
  run({"start"});
  run({"stop"});
  ASSERT_NO_FATAL_FAILURE(bindRelay());
  auto keys = jsx::Decode(testkit::ReadAll(cli_.Home() + "/host-key.json"));
  cookieName_ = "vesk-" + jsx::Str(jsx::Get(*keys, "id"));
  run({"start"});

  // A code of the command line pairs the phone over loopback.
  std::string code = run({"_code"}).out;
  while (!code.empty() && code.back() == '\n') code.pop_back();
  ASSERT_EQ(code.size(), 22u) << code;
  auto paired = pair(phone_, false, code, "Python 手机");
  ASSERT_EQ(status(paired), 200) << jsx::Str(jsx::Get(paired, "body"));
  const std::string phoneId = field(paired, "device");
  std::string phoneToken = token(paired);
  EXPECT_THAT(jsx::Str(jsx::Get(paired, "setCookie")), EndsWith("; Path=/; HttpOnly; SameSite=Strict; Max-Age=86400"));
  EXPECT_EQ(readStatus(phone_, false, phoneToken), 200);
  EXPECT_EQ(status(pair(laptop_, false, code, "again")), 410) << "a code pairs once";

  // A signed route: the first try learns the boot id.
  auto rename = [&](const std::string& boot) {
    return request(phone_, false, jsx::Obj({{"method", "POST"}, {"path", "/api/device/rename"},
                                            {"cookie", cookie(phoneToken)}, {"boot", boot},
                                            {"body", jsx::Obj({{"id", phoneId}, {"name", "书桌上的手机"}})}}));
  };
  auto stale = rename("");
  ASSERT_EQ(status(stale), 403);
  auto renamed = rename(jsx::Str(jsx::Get(stale, "boot")));
  ASSERT_EQ(status(renamed), 200) << jsx::Str(jsx::Get(renamed, "body"));
  EXPECT_EQ(field(renamed, "name"), "书桌上的手机");
  EXPECT_THAT(run({"devices"}).out, HasSubstr(phoneId + "  书桌上的手机"));

  // A copied pairing string pairs the laptop over the TLS entry; its cookie is Secure.
  auto info = jsx::Decode(run({"_pair", "copy"}).out);
  ASSERT_TRUE(info);
  const std::string pairing = jsx::Str(jsx::Get(*info, "info"));
  auto parsed = group::ParsePairInfo(pairing);
  ASSERT_TRUE(parsed) << pairing;
  EXPECT_EQ(parsed->host, kRelayName);
  auto overTls = pair(laptop_, true, pairing, "Python 电脑");
  ASSERT_EQ(status(overTls), 200) << jsx::Str(jsx::Get(overTls, "body"));
  const std::string laptopId = field(overTls, "device");
  EXPECT_THAT(jsx::Str(jsx::Get(overTls, "setCookie")), EndsWith("; Max-Age=86400; Secure"));
  EXPECT_EQ(readStatus(laptop_, true, token(overTls)), 200);
  auto signedIn = login(laptop_, true, laptopId);
  ASSERT_EQ(status(signedIn), 200);
  EXPECT_THAT(jsx::Str(jsx::Get(signedIn, "setCookie")), EndsWith("; Secure"));
  std::string laptopToken = token(signedIn);

  // curl on the TLS entry: logging out clears the cookie, never "; Secure".
  osutil::Command curl{.program = "curl",
                       .args = {"-sk", "-D", "-", "-o", "/dev/null", "-X", "POST", "--resolve",
                                fmt::format("{}:{}:127.0.0.1", kRelayName, tlsPort()),
                                fmt::format("https://{}:{}/auth/logout", kRelayName, tlsPort())}};
  auto out = osutil::Run(std::move(curl), {.timeout = 20s});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_THAT(out->out, HasSubstr("HTTP/1.1 200"));
  EXPECT_THAT(out->out, HasSubstr(cookieName_ + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0\r\n"));

  // Code lifetimes: a minute is nine seconds here.
  std::string late = run({"_code"}).out;
  std::this_thread::sleep_for(9500ms);
  DeviceClient tablet(cli_.Root() + "/tablet.json");
  auto expired = pair(tablet, false, std::string(jsx::Trim(late)), "平板");
  EXPECT_EQ(status(expired), 410);
  EXPECT_EQ(field(expired, "error"), "配对码已过期，请在电脑端重新获取");

  // Removing the phone with the command line ends its login at once, and
  // every other device signs in again with its key.
  EXPECT_EQ(run({"revoke", "书桌上的手机"}).out, "已移除「书桌上的手机」\n");
  EXPECT_EQ(readStatus(phone_, false, phoneToken), 401);
  EXPECT_EQ(status(login(phone_, false, phoneId)), 403);
  EXPECT_EQ(readStatus(laptop_, true, laptopToken), 401);
  auto again = login(laptop_, true, laptopId);
  ASSERT_EQ(status(again), 200);
  EXPECT_EQ(readStatus(laptop_, true, token(again)), 200);
  EXPECT_THAT(run({"devices"}).out, Not(HasSubstr(phoneId)));
  auto missing = cli_.Run({"revoke", "书桌上的手机"});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->code, 1);
  EXPECT_EQ(missing->err, "未找到该设备\n");
}

}  // namespace
}  // namespace vesk::e2e
