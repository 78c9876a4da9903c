// Computers joining a host group with `vesk join` and join codes: real
// `vesk` services, the fake relay (enrolment of the first host, the
// registration of each joiner's tunnel key, the address lookup) and the
// router that plays the relay's routing of host names.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devices/crypto.h"
#include "devices/keys.h"
#include "group/keys.h"
#include "group/relay.h"
#include "localipc/localipc.h"
#include "support/e2e_util.h"
#include "support/fake_relay/fake_relay.h"
#include "support/host_group.h"
#include "support/vesk_cli.h"
#include "testkit/testkit.h"

namespace vesk::e2e {
namespace {

using namespace std::chrono_literals;
using testkit::ReadAll;
using ::testing::HasSubstr;

// One POST on a loopback port: (status, body).
std::pair<int, std::string> postLoopback(int port, std::string_view path, std::string_view body) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return {0, ""};
  }
  std::string req = fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      path, port, body.size(), body);
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  timeval tv{.tv_sec = 60, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string answer = testkit::ReadToEnd(fd);
  ::close(fd);
  const int status = answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0;
  const size_t at = answer.find("\r\n\r\n");
  return {status, at == std::string::npos ? "" : answer.substr(at + 4)};
}

// A host trusting the fake relay's test CA and taking its enrolment entry.
struct Host {
  explicit Host(FakeRelay& relay) {
    cli.SetEnv("SSL_CERT_FILE", relay.CAFile());
    cli.SetEnv("VESK_ENROLL_ENTRY_URL", relay.EnrolmentURL());
  }
  CliResult run(const std::vector<std::string>& args) {
    auto r = cli.Run(args, {.timeout = 90s});
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : CliResult{};
  }
  int cfg(std::string_view key) {
    return static_cast<int>(jsx::Num(jsx::Get(*jsx::Decode(ReadAll(cli.Home() + "/config.json")), key)));
  }
  std::string id() { return jsx::Str(jsx::Get(*jsx::Decode(ReadAll(cli.Home() + "/host-key.json")), "id")); }
  jsx::Value doc() {
    auto v = jsx::Decode(ReadAll(cli.Home() + "/group.json"));
    return v ? *v : jsx::Value();
  }
  jsx::List hosts() {
    const jsx::Value d = doc();
    const jsx::List* l = jsx::Get(d, "hosts").AsList();
    return l ? *l : jsx::List{};
  }
  std::string addrOf(std::string_view hostId) {
    for (const jsx::Value& h : hosts())
      if (jsx::Str(jsx::Get(h, "id")) == hostId) return jsx::Str(jsx::Get(h, "addr"));
    return "";
  }
  // A join code's pairing string.
  std::string joinCode() {
    auto out = jsx::Decode(run({"_pair", "join"}).out);
    EXPECT_TRUE(out && !jsx::Str(jsx::Get(*out, "info")).empty()) << (out ? *jsx::Marshal(*out) : "");
    return out ? jsx::Str(jsx::Get(*out, "info")) : "";
  }
  std::pair<int, std::string> admin(std::string method, std::string target) {
    auto r = HostGroup::Admin(cli, std::move(method), std::move(target), {}, 30s);
    EXPECT_TRUE(r) << r.error().message;
    return r ? std::pair{r->status, r->body} : std::pair{0, std::string()};
  }
  std::pair<int, std::string> post(std::string target, std::string body) {
    auto r = HostGroup::Admin(cli, "POST", std::move(target), std::move(body), 30s);
    EXPECT_TRUE(r) << r.error().message;
    return r ? std::pair{r->status, r->body} : std::pair{0, std::string()};
  }
  bool logged(std::string_view line) { return count(line) > 0; }
  int count(std::string_view line) {
    const std::string log = ReadAll(cli.Home() + "/server.log");
    int n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  }

  VeskCli cli;
};

class JoinE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    auto relay = FakeRelay::Start(dir_.Path("relay"));
    ASSERT_TRUE(relay) << relay.error().message;
    relay_ = std::move(*relay);
    ASSERT_TRUE(relay_->ServeEnrolment());
    for (auto* h : {&a_, &b_, &c_}) *h = std::make_unique<Host>(*relay_);
    auto hosts = HostGroup::Make(dir_.Path("router"), {&a_->cli, &b_->cli, &c_->cli}, "100");
    ASSERT_TRUE(hosts) << hosts.error().message;
    hosts_ = std::move(*hosts);
    // A session the second host can pin.
    testkit::WriteAll(b_->cli.Home() + "/sessions.json", R"({"pinme0001":{"added":1}})");
    for (auto* h : {&a_, &b_, &c_}) {
      auto started = hosts_->Start((*h)->cli, 90s);
      ASSERT_TRUE(started) << started.error().message;
      // The address the relay gives a registered host comes from its id.
      hosts_->Route("r" + (*h)->id() + "a.relay.test", (*h)->cfg("tlsPort"));
    }
    // The first host is the inviter: enrolled, so bound with an address.
    auto enrolled = a_->run({"relay", "enroll", "--invite", "abcd-efgh"});
    ASSERT_EQ(enrolled.code, 0) << enrolled.out << enrolled.err;
    hosts_->Route(a_->addrOf(a_->id()) + ".relay.test", a_->cfg("tlsPort"));
  }

  int registers() {
    auto log = relay_->Log();
    int n = 0;
    for (const jsx::Value& e : log ? *log : jsx::List{})
      if (jsx::Str(jsx::Get(e, "command")).starts_with("register")) ++n;
    return n;
  }

  testkit::TempDir dir_;
  std::unique_ptr<FakeRelay> relay_;
  std::unique_ptr<Host> a_, b_, c_;
  std::unique_ptr<HostGroup> hosts_;  // stops every service at the end
};

TEST_F(JoinE2ETest, ComputersJoinInTurnAndTheFirstForwardsToTheLast) {
  // What the joiners take over: the push account files (the old group's go
  // first) and the profile.
  testkit::WriteAll(a_->cli.Home() + "/push-account.json", R"({"account":"a"})");
  testkit::WriteAll(a_->cli.Home() + "/push-key.pem", "A-KEY");
  testkit::WriteAll(b_->cli.Home() + "/push-key.pem", "B-KEY");
  auto named = a_->post("/api/profile", R"({"name":"小明","avatar":"builtin:calico-cat"})");
  ASSERT_EQ(named.first, 200) << named.second;
  const std::string info = a_->joinCode();
  ASSERT_FALSE(info.empty());

  // A string whose pin is not the inviter's fails before any request; the
  // code stays unspent.
  auto parsed = group::ParsePairInfo(info);
  ASSERT_TRUE(parsed);
  group::PairInfo wrongPin = *parsed;
  wrongPin.pin = group::PinOf(group::NewKey());
  auto refused = b_->run({"join", wrongPin.String()});
  EXPECT_EQ(refused.code, 1);
  EXPECT_THAT(refused.err, HasSubstr("的身份和配对信息里的不一致"));
  // A wrong code, and codes of the device kinds, are refused by the inviter.
  group::PairInfo wrongCode = *parsed;
  wrongCode.code = "AAAAAAAAAAAAAAAAAAAAAA";
  EXPECT_EQ(b_->run({"join", wrongCode.String()}).err, "配对码错误\n");
  auto copy = jsx::Decode(a_->run({"_pair", "copy"}).out);
  ASSERT_TRUE(copy);
  EXPECT_EQ(b_->run({"join", jsx::Str(jsx::Get(*copy, "info"))}).err, "配对码错误\n");
  // ... and a join code pairs no device.
  auto pair = postLoopback(a_->cfg("port"), "/pair",
                           *jsx::Marshal(jsx::Value(jsx::Obj({{"key", devices::ToJSON(group::Pub(group::NewKey()))},
                                                               {"code", parsed->code}}))));
  EXPECT_EQ(pair.first, 403) << pair.second;
  // A string that does not parse is refused before anything is sent.
  auto garbled = b_->run({"join", "vesk-pair:%%%"});
  EXPECT_EQ(garbled.code, 1);
  EXPECT_FALSE(garbled.err.empty());
  EXPECT_EQ(a_->hosts().size(), 1u);

  auto joined = b_->run({"join", info});
  ASSERT_EQ(joined.code, 0) << joined.out << joined.err << ReadAll(a_->cli.Home() + "/server.log")
                            << ReadAll(b_->cli.Home() + "/server.log") << *jsx::Marshal(a_->doc());
  const std::string bName = "r" + b_->id() + "a.relay.test";
  EXPECT_THAT(joined.out, HasSubstr("已加入主机组，本机编号 2"));
  EXPECT_THAT(joined.out, HasSubstr("已开通成 2 号主机，地址 " + bName));
  EXPECT_EQ(a_->hosts().size(), 2u);
  EXPECT_EQ(a_->addrOf(b_->id()), "r" + b_->id() + "a");
  EXPECT_EQ(jsx::Str(jsx::Get(b_->doc(), "groupId")), jsx::Str(jsx::Get(a_->doc(), "groupId")));
  EXPECT_EQ(b_->hosts().size(), 2u);
  EXPECT_EQ(registers(), 1);
  EXPECT_EQ(ReadAll(b_->cli.Home() + "/push-key.pem"), "A-KEY");
  EXPECT_EQ(ReadAll(b_->cli.Home() + "/push-account.json"), R"({"account":"a"})");
  auto profile = jsx::Decode(b_->admin("GET", "/api/profile").second);
  ASSERT_TRUE(profile);
  EXPECT_EQ(jsx::Str(jsx::Get(*profile, "name")), "小明") << *jsx::Marshal(*profile);
  EXPECT_EQ(jsx::Str(jsx::Get(*profile, "avatar")), "builtin:calico-cat");

  auto third = c_->run({"join", a_->joinCode()});
  ASSERT_EQ(third.code, 0) << third.out << third.err;
  EXPECT_THAT(third.out, HasSubstr("已加入主机组，本机编号 3"));
  EXPECT_EQ(a_->hosts().size(), 3u);
  EXPECT_EQ(c_->hosts().size(), 3u);
  EXPECT_EQ(c_->addrOf(c_->id()), "r" + c_->id() + "a");
  EXPECT_EQ(ReadAll(c_->cli.Home() + "/push-key.pem"), "A-KEY");
  // The second host learns of the third from the first one's announcement.
  EXPECT_TRUE(Eventually([&] { return b_->hosts().size() == 3; }, 15s)) << *jsx::Marshal(b_->doc());

  // The first host reaches the third under /h/3/, signed as itself.
  auto listed = a_->admin("GET", "/h/3/api/sessions");
  EXPECT_EQ(listed.first, 200) << listed.second;

  // The order, the pins and the categories set on the second host reach the
  // local stores of the other two.
  auto order = b_->post("/api/sessions/order", R"({"order":["order0001","order0002"]})");
  ASSERT_EQ(order.first, 200) << order.second;
  auto pin = b_->post("/api/sessions/pinme0001/pin", R"({"pinned":true})");
  ASSERT_EQ(pin.first, 200) << pin.second;
  auto category = b_->post("/api/groups", R"({"name":"前端"})");
  ASSERT_EQ(category.first, 200) << category.second;
  for (Host* h : {a_.get(), c_.get()}) {
    auto member = [&](std::string_view file, std::string_view key) {
      auto v = jsx::Decode(ReadAll(h->cli.Home() + "/" + std::string(file)));
      return v ? jsx::Marshal(jsx::Get(*v, key)).value_or("") : "";
    };
    EXPECT_TRUE(Eventually([&] { return member("order.json", "order").find("order0001") != std::string::npos &&
                                        member("order.json", "pins") == R"(["pinme0001"])"; },
                           15s))
        << h->id() << ": " << ReadAll(h->cli.Home() + "/order.json");
    EXPECT_TRUE(Eventually([&] { return member("groups.json", "items").find("前端") != std::string::npos; }, 15s))
        << h->id() << ": " << ReadAll(h->cli.Home() + "/groups.json");
  }

}

TEST_F(JoinE2ETest, AFailedRegistrationStillJoinsAndABadTunnelKeyIsNeverRegistered) {
  ASSERT_TRUE(relay_->Override(jsx::Obj({{"word", "register"}, {"exit", 1}, {"stdout", ""}})));
  // The joiner's own lookups are answered with an address off its form.
  ASSERT_TRUE(relay_->Override(jsx::Obj({{"word", "addr"}, {"stdout", "ABCDEFGHIJ\n"}, {"times", 0}})));
  auto joined = b_->run({"join", a_->joinCode()});
  ASSERT_EQ(joined.code, 0) << joined.out << joined.err;
  EXPECT_THAT(joined.out, HasSubstr("主机组未能自动代登记隧道公钥"));
  EXPECT_THAT(joined.out, HasSubstr("vesk-relay key acme 2 ssh-ed25519 "));
  EXPECT_EQ(a_->addrOf(b_->id()), "");
  EXPECT_EQ(b_->addrOf(b_->id()), "") << "nothing stored";
  EXPECT_TRUE(Eventually([&] { return a_->logged("代新主机登记隧道公钥失败（可由管理员手动登记）："); }, 10s));

  // The address loop asks every 6 s here and logs a run of one failure once.
  const std::string offForm = "没问到这台主机的随机编号：远程服务回的随机编号无效：\"ABCDEFGHIJ\"";
  EXPECT_TRUE(Eventually([&] { return b_->count(offForm) == 1; }, 20s)) << ReadAll(b_->cli.Home() + "/server.log");
  std::this_thread::sleep_for(8s);
  EXPECT_EQ(b_->count(offForm), 1);
  // Another failure is a new line; then the relay answers and the loop stops.
  ASSERT_TRUE(relay_->Clear());
  ASSERT_TRUE(relay_->Override(jsx::Obj({{"word", "addr"}, {"stdout", ""}, {"exit", 3}, {"times", 0}})));
  EXPECT_TRUE(Eventually([&] { return b_->count("没问到这台主机的随机编号：本机在远程服务器上还没有随机编号") == 1; }, 20s));
  ASSERT_TRUE(relay_->Clear());
  const std::string bName = "r" + b_->id() + "a";
  EXPECT_TRUE(Eventually([&] { return b_->count("这台主机的地址：" + bName + ".relay.test") == 1; }, 20s))
      << ReadAll(b_->cli.Home() + "/server.log");
  EXPECT_EQ(b_->addrOf(b_->id()), bName);

  // A card with a key line that is no Ed25519 key: admitted, never sent to
  // the relay; the same card again gets its slot back.
  const int before = registers();
  auto card = jsx::Obj({{"id", "abcdef77"},
                        {"name", "手工"},
                        {"sign", devices::ToJSON(group::Pub(group::NewKey()))},
                        {"box", devices::ToJSON(group::Pub(group::NewKey()))},
                        {"tls", devices::ToJSON(group::Pub(group::NewKey()))}});
  for (int i = 0; i < 2; ++i) {
    auto code = group::ParsePairInfo(a_->joinCode());
    ASSERT_TRUE(code);
    auto r = postLoopback(a_->cfg("port"), "/group/join",
                          *jsx::Marshal(jsx::Value(jsx::Obj(
                              {{"code", code->code}, {"card", card}, {"tunnelKey", "ssh-ed25519 AAAA$(reboot)"}}))));
    ASSERT_EQ(r.first, 200) << r.second;
    EXPECT_EQ(jsx::Num(jsx::Get(*jsx::Decode(r.second), "slot")), 3);
  }
  EXPECT_EQ(registers(), before);
  EXPECT_TRUE(a_->logged("代新主机登记隧道公钥失败（可由管理员手动登记）：隧道公钥格式无效"));
  EXPECT_EQ(a_->hosts().size(), 3u);
}

}  // namespace
}  // namespace vesk::e2e
