// The reverse tunnel with the real program: `vesk relay set` against the
// fake relay brings the tunnel up, and a device reaches the host only
// through the relay's forwarded port, pairing, signing in and signing its
// requests there exactly as on a direct connection; `vesk stop` ends a
// daemon whose tunnel holds back for a minute.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devices/crypto.h"
#include "group/relay.h"
#include "jsx/jsx.h"
#include "osutil/procgroup.h"
#include "support/device_client.h"
#include "support/e2e_util.h"
#include "support/fake_relay/fake_relay.h"
#include "support/vesk_cli.h"
#include "testkit/testkit.h"

namespace vesk::e2e {
namespace {

using namespace std::chrono_literals;
using testkit::ReadAll;
using ::testing::EndsWith;
using ::testing::HasSubstr;

std::string AccessString(const group::Relay& r) {
  return "vesk-relay:" + devices::B64(*jsx::Marshal(jsx::Value(group::ToJSON(r))));
}

class TunnelE2ETest : public ::testing::Test {
 protected:
  TunnelE2ETest() : phone_(cli_.Root() + "/phone.json"), stranger_(cli_.Root() + "/stranger.json") {
    UseFreePorts(cli_.Home());
    run_ = UseOwnRuntimeDir(cli_);
  }
  ~TunnelE2ETest() override { (void)cli_.Run({"stop"}); }

  CliResult run(const std::vector<std::string>& args) {
    auto r = cli_.Run(args, {.timeout = 30s});
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : CliResult{};
  }
  std::string tunnelLog() { return ReadAll(cli_.Home() + "/tunnel.log"); }
  bool logged(std::string_view text, std::chrono::milliseconds limit) {
    return Eventually([&] { return tunnelLog().find(text) != std::string::npos; }, limit);
  }
  int tlsPort() {
    auto cfg = jsx::Decode(ReadAll(cli_.Home() + "/config.json"));
    return static_cast<int>(jsx::Num(jsx::Get(*cfg, "tlsPort")));
  }

  VeskCli cli_;
  std::string run_;
  DeviceClient phone_, stranger_;
};

// One device request through the relay's port, with the pairing string's
// host name and pin; `pin` empty: the device does not pin.
struct Relayed {
  const DeviceClient& dev;
  int port;
  std::string host, pin;

  Result<jsx::Value> Do(jsx::ObjectPtr in) const {
    in->Set("base", fmt::format("https://127.0.0.1:{}", port));
    in->Set("sni", host);
    if (!pin.empty()) in->Set("pin", pin);
    return dev.Op("request", jsx::Value(in));
  }
  jsx::Value operator()(jsx::ObjectPtr in) const {
    auto r = Do(std::move(in));
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : jsx::Value();
  }
};
int StatusOf(const jsx::Value& a) { return static_cast<int>(jsx::Num(jsx::Get(a, "status"))); }
std::string FieldOf(const jsx::Value& a, std::string_view key) {
  auto v = jsx::Decode(jsx::Str(jsx::Get(a, "body")));
  return v ? jsx::Str(jsx::Get(*v, key)) : "";
}

TEST_F(TunnelE2ETest, APairedDeviceSignsInThroughTheRelay) {
  testkit::TempDir relayDir;
  auto relay = FakeRelay::Start(relayDir.Path("relay"));
  ASSERT_TRUE(relay) << relay.error().message;
  ASSERT_TRUE((*relay)->AddHomeKey("g1", cli_.Home()));
  // This host's relay address, as enrolment would give it, while stopped.
  ASSERT_EQ(run({"start"}).code, 0);
  ASSERT_EQ(run({"stop"}).code, 0);
  const std::string groupFile = cli_.Home() + "/group.json";
  auto doc = jsx::Decode(ReadAll(groupFile));
  ASSERT_TRUE(doc);
  jsx::List hosts = *doc->AsObject()->Get("hosts").AsList();
  hosts.at(0).AsObject()->Set("addr", "k3x9m2p7qa");
  const int64_t slot = static_cast<int64_t>(jsx::Num(jsx::Get(hosts.at(0), "slot")));
  doc->AsObject()->Set("hosts", std::move(hosts));
  testkit::WriteAll(groupFile, *jsx::MarshalIndent(*doc));
  const std::string cookieName = "vesk-" + jsx::Str(jsx::Get(*jsx::Decode(ReadAll(cli_.Home() + "/host-key.json")), "id"));
  ASSERT_EQ(run({"start"}).code, 0);

  group::Relay r{.tenant = "acme",
                 .number = FreeRelayNumber(static_cast<int>(slot)),
                 .domain = "relay.test",
                 .tunnel = (*relay)->TunnelAs("g1", 0)};
  auto set = run({"relay", "set", AccessString(r)});
  ASSERT_EQ(set.code, 0) << set.out << set.err;
  const int64_t remote = r.Port(slot);
  ASSERT_TRUE(logged(fmt::format("远程服务隧道已建立（127.0.0.1:{} -> 127.0.0.1:{}）", remote, tlsPort()), 10s))
      << tunnelLog();
  const int port = (*relay)->ForwardedPort();
  ASSERT_EQ(port, remote);

  // The pairing string names the relay host and pins the group's key.
  auto info = jsx::Decode(run({"_pair", "copy"}).out);
  ASSERT_TRUE(info);
  const std::string pairing = jsx::Str(jsx::Get(*info, "info"));
  auto parsed = group::ParsePairInfo(pairing);
  ASSERT_TRUE(parsed) << pairing;
  ASSERT_EQ(parsed->host, "k3x9m2p7qa.relay.test");
  const Relayed phone{phone_, port, parsed->host, parsed->pin};

  // A device pinning another key stops before sending anything.
  auto jwk = phone_.Op("jwk");
  ASSERT_TRUE(jwk);
  auto pairBody = [&](std::string_view name) {
    return jsx::Obj({{"method", "POST"}, {"path", "/pair"},
                     {"body", jsx::Obj({{"key", *jwk}, {"code", pairing}, {"name", name}})}});
  };
  const Relayed misled{phone_, port, parsed->host, std::string(43, 'A')};
  auto refused = misled.Do(pairBody("错的"));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, HasSubstr("pinned"));

  // Pairing through the relay: the remote entry's cookie.
  auto paired = phone(pairBody("隧道里的手机"));
  ASSERT_EQ(StatusOf(paired), 200) << jsx::Str(jsx::Get(paired, "body"));
  const std::string id = FieldOf(paired, "device");
  EXPECT_THAT(jsx::Str(jsx::Get(paired, "setCookie")), EndsWith("; Max-Age=86400; Secure"));
  EXPECT_EQ(StatusOf(phone(pairBody("又一次"))), 410) << "a code pairs once";

  // Signing in with the device's key.
  auto login = [&](const Relayed& dev, const std::string& who) {
    std::string nonce = FieldOf(dev(jsx::Obj({{"method", "POST"}, {"path", "/auth/challenge"}})), "nonce");
    auto sig = dev.dev.Op("answer", jsx::Obj({{"id", who}, {"challenge", nonce}}));
    EXPECT_TRUE(sig);
    return dev(jsx::Obj({{"method", "POST"}, {"path", "/auth/login"}, {"sign", false},
                         {"body", jsx::Obj({{"device", who}, {"nonce", nonce}, {"sig", jsx::Get(*sig, "sig")}})}}));
  };
  auto signedIn = login(phone, id);
  ASSERT_EQ(StatusOf(signedIn), 200) << jsx::Str(jsx::Get(signedIn, "body"));
  std::string c = jsx::Str(jsx::Get(signedIn, "setCookie"));
  EXPECT_THAT(c, EndsWith("; Secure"));
  ASSERT_TRUE(c.starts_with(cookieName + "="));
  const std::string token = c.substr(cookieName.size() + 1, c.find(';') - cookieName.size() - 1);
  const jsx::List cookie{jsx::Value(cookieName), jsx::Value(token)};
  // Another key cannot answer for the phone.
  EXPECT_EQ(StatusOf(login(Relayed{stranger_, port, parsed->host, parsed->pin}, id)), 403);

  // Reads take the cookie; changing requests also the signature.
  auto read = [&](std::optional<jsx::List> with) {
    auto in = jsx::Obj({{"method", "GET"}, {"path", "/api/sessions"}});
    if (with) in->Set("cookie", *with);
    return StatusOf(phone(in));
  };
  EXPECT_EQ(read(cookie), 200);
  EXPECT_EQ(read(std::nullopt), 401);
  auto rename = [&](const std::string& boot, std::optional<std::string> signedBody = std::nullopt) {
    auto in = jsx::Obj({{"method", "POST"}, {"path", "/api/device/rename"}, {"cookie", cookie}, {"boot", boot},
                        {"body", jsx::Obj({{"id", id}, {"name", "书桌上的手机"}})}});
    if (signedBody) in->Set("signedBody", *signedBody);
    return phone(in);
  };
  auto stale = rename("");
  ASSERT_EQ(StatusOf(stale), 403);
  const std::string boot = jsx::Str(jsx::Get(stale, "boot"));
  EXPECT_EQ(StatusOf(rename(boot, R"({"id":"x","name":"别的"})")), 403) << "a signature over another body";
  auto renamed = rename(boot);
  ASSERT_EQ(StatusOf(renamed), 200) << jsx::Str(jsx::Get(renamed, "body"));
  EXPECT_EQ(FieldOf(renamed, "name"), "书桌上的手机");
  EXPECT_THAT(run({"devices"}).out, HasSubstr(id + "  书桌上的手机"));

  // The relay's connections come from the loopback address, yet what only
  // the computer itself may do stays refused.
  EXPECT_EQ(StatusOf(phone(jsx::Obj({{"method", "GET"}, {"path", "/api/relay"}, {"cookie", cookie}}))), 403);
  EXPECT_EQ(StatusOf(phone(jsx::Obj({{"method", "POST"}, {"path", "/api/code"}, {"cookie", cookie}, {"boot", boot},
                                     {"body", jsx::Obj({})}}))),
            403);
  EXPECT_EQ(run({"stop"}).code, 0);
}

// A daemon whose tunnel holds back for a minute after an unusable identity
// key: `vesk stop` ends it, tunnel run included, without that minute.
TEST_F(TunnelE2ETest, StopEndsADaemonWhoseTunnelHoldsBack) {
  // A public key of another type: the tunnel cannot use the pair.
  testkit::WriteAll(cli_.Home() + "/tunnel-key", "not a key\n");
  testkit::WriteAll(cli_.Home() + "/tunnel-key.pub", "ssh-rsa AAAAB3NzaC1yc2E vesk\n");
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    if (!v.starts_with("VESK_") && !v.starts_with("XDG_RUNTIME_DIR=")) env.emplace_back(v);
  }
  env.push_back("VESK_HOME=" + cli_.Home());
  env.push_back("XDG_RUNTIME_DIR=" + run_);
  const std::string out = cli_.Root() + "/daemon.out";
  osutil::UniqueFd outFd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  auto daemon = osutil::StartProcGroup({.program = VESK_TUNNEL_DAEMON,
                                        .env = env,
                                        .out = osutil::Stdio::kFd,
                                        .err = osutil::Stdio::kFd,
                                        .outFd = outFd.Get(),
                                        .errFd = outFd.Get(),
                                        .dieWithParent = true});
  ASSERT_TRUE(daemon) << daemon.error().message;
  ASSERT_TRUE(logged("尚未配置远程服务，等待建立隧道", 15s)) << tunnelLog() << ReadAll(out);

  group::Relay r{.tenant = "acme",
                 .number = 7,
                 .domain = "relay.test",
                 .tunnel = {.host = "127.0.0.1", .port = 1, .user = "g1",
                            .hostKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl"}};
  auto set = run({"relay", "set", AccessString(r)});
  EXPECT_EQ(set.code, 1);
  EXPECT_EQ(set.err, "隧道公钥无效\n");
  ASSERT_TRUE(logged("隧道连不了：隧道公钥无效", 10s)) << tunnelLog();

  auto stopped = run({"stop"});
  EXPECT_EQ(stopped.out, "服务已停止\n");
  auto exit = (*daemon)->WaitFor(20s);
  ASSERT_TRUE(exit) << ReadAll(out);
  EXPECT_EQ(exit->code, 0) << ReadAll(out);
  // Written by the tunnel task after its run returned: the stop ended the
  // wait rather than leaving it to the process's exit.
  EXPECT_EQ(ReadAll(cli_.Home() + "/tunnel-ended"), "ended\n");
  const std::string lines = tunnelLog();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;
}

}  // namespace
}  // namespace vesk::e2e
