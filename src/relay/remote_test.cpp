// The relay's plain-text commands (`Remote`): this host's address and the
// registration by slot, against the fake relay.
#include "relay/remote.h"

#include <gtest/gtest.h>

#include "group/group.h"
#include "support/fake_relay/fixture.h"
#include "testkit/testkit.h"

namespace vesk::relay {
namespace {

// Gives each test a fake relay that knows the group user "g1", and a Remote that reaches it with
// this host's tunnel key.
class RemoteCommands : public e2e::FakeRelayTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base SetUp returns from that function only; the wrapper stops here
    // too, before `fake` is used.
    ASSERT_NO_FATAL_FAILURE(FakeRelayTest::SetUp());
    key = tunnel::EnsureKey().value();
    ASSERT_TRUE(fake->SetGroup(jsx::Value(jsx::Obj({{"groupId", "0123456789abcdef"}, {"user", "g1"},
                                                     {"identity", jsx::NewObject()}}))));
    remote = Remote{.Host = "127.0.0.1", .Port = fake->SSHPort(), .User = "g1", .HostKey = fake->HostKey(),
                    .Key = tunnel::KeyFile()};
  }
  std::string key;
  Remote remote;
};

// Goes through the whole exchange: exit status 3 before registration, then the registered address,
// which a later Addr must repeat.
TEST_F(RemoteCommands, AnAddressOnlyOnceTheKeyIsRegistered) {
  auto none = Addr({}, remote, tmp.path());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "本机在远程服务器上还没有随机编号");

  auto registered = RegisterPeer({}, remote, tmp.path(), 3, key + " a-comment");
  ASSERT_TRUE(registered) << registered.error().message;
  EXPECT_TRUE(group::Addr(*registered)) << *registered;
  auto log = fake->Log().value();
  // Compares the full command line, so an extra word or a changed order would fail too.
  EXPECT_EQ(jsx::Str(jsx::Get(log.back(), "command")), "register 3 " + key) << "the comment is dropped";
  EXPECT_EQ(Addr({}, remote, tmp.path()).value(), *registered);

  // The relay's answer as it stands: the caller checks its form.
  ASSERT_TRUE(fake->Override(jsx::Obj({{"word", "addr"}, {"stdout", "  ABCDEFGHIJ\n"}})));
  EXPECT_EQ(Addr({}, remote, tmp.path()).value(), "ABCDEFGHIJ");
}

TEST_F(RemoteCommands, RefusalsAndCheckedSettings) {
  ASSERT_TRUE(fake->Clear());
  // "ssh-ed25519 " is 12 characters long, so this leaves the bare base64. The bad lines below are
  // cut from it: one loses its last 4 characters, one gains a "=", and one has 8 characters
  // replaced by ";reboot;", which keeps its length and so can't be caught by length alone.
  const std::string b64 = key.substr(12);
  // Only an Ed25519 key in canonical base64 reaches the relay's command line.
  for (std::string line : {std::string(), std::string("ssh-rsa AAAA"), std::string("ssh-ed25519"),
                           "ssh-ed25519 " + b64.substr(0, b64.size() - 4), "ssh-ed25519 " + b64 + "=",
                           "ssh-ed25519 " + b64.substr(0, 20) + ";reboot;" + b64.substr(28),
                           std::string("ssh-ed25519 $(reboot)"), std::string("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAAA")}) {
    auto r = RegisterPeer({}, remote, tmp.path(), 2, line);
    ASSERT_FALSE(r) << line;
    EXPECT_EQ(r.error().message, "隧道公钥格式无效") << line;
  }
  EXPECT_TRUE(fake->Log().value().empty()) << "nothing ran";

  // With exit status 1 RelayError alone would say that the relay can't be reached; the expected
  // text shows that the error output goes first and is trimmed.
  ASSERT_TRUE(fake->Override(jsx::Obj({{"word", "register 2 " + key}, {"stderr", "  槽位已被占用 \n"}, {"exit", 1}})));
  EXPECT_EQ(RegisterPeer({}, remote, tmp.path(), 2, key).error().message, "槽位已被占用");
  ASSERT_TRUE(fake->Override(jsx::Obj({{"word", "addr"}, {"exit", 4}, {"stdout", ""}})));
  EXPECT_EQ(Addr({}, remote, tmp.path()).error().message, "远程服务不支持检查更新");

  // The cases follow the order of the rules in Check, and each breaks just one of them.
  struct Case {
    std::function<void(Remote&)> edit;
    std::string error;
  } cases[] = {
      {[](Remote& r) { r.Host = "-bad"; }, "远程服务器地址无效"},
      {[](Remote& r) { r.Port = 70000; }, "远程服务器端口无效"},
      {[](Remote& r) { r.User = "Root"; }, "远程服务器用户无效"},
      {[](Remote& r) { r.HostKey = "ssh-rsa AAAA"; }, "远程服务器的主机公钥无效"},
      {[](Remote& r) { r.Key.clear(); }, "没有隧道密钥"},
  };
  ASSERT_TRUE(fake->Clear());
  for (const Case& c : cases) {
    // A fresh copy per case, so that an earlier edit can't be the one that is refused.
    Remote r = remote;
    c.edit(r);
    EXPECT_EQ(r.Check().error().message, c.error);
    EXPECT_FALSE(Addr({}, r, tmp.path()));
  }
  EXPECT_TRUE(fake->Log().value().empty()) << "refused before any connection";
}

// The pairs show what decides: "not available" counts with exit 1 and even -1, but not without an
// exit, and exit status 3 gives two messages depending on the error output.
TEST(RelayError, ByExitStatusAndErrorOutput) {
  // RelayError reads only `exit` and `err`, so one error serves all cases.
  const Status failed = Fail(Code::kUnknown, "exit status");
  struct Case {
    CommandRun run;
    std::string want;
  } cases[] = {
      {{.err = "还没有发布\n", .exit = 3, .error = failed}, "远程服务上还没有发布版本"},
      {{.err = "no such file\n", .exit = 3, .error = failed}, "远程服务上找不到安装包，请稍后重试"},
      {{.exit = 4, .error = failed}, "远程服务不支持检查更新"},
      {{.err = "command not available", .exit = 1, .error = failed}, "远程服务不支持检查更新"},
      {{.err = "not available", .exit = -1, .error = failed}, "远程服务不支持检查更新"},
      {{.err = "boom", .exit = 1, .error = failed}, "无法连接远程服务，请检查网络后重试"},
      {{.err = "not available", .error = failed}, "无法连接远程服务，请检查网络后重试"},
      {{.exit = 255, .error = failed}, "无法连接远程服务，请检查网络后重试"},
  };
  // Prints -9 for a run without an exit, a number no case uses.
  for (const Case& c : cases) EXPECT_EQ(RelayError(c.run).message, c.want) << c.run.err << " " << c.run.exit.value_or(-9);
}

// The system ssh names the key by `HostKeyAlias` (the bare host), which it
// looks up without a port: the line carries the bare host for every port.
TEST(KnownHosts, TheBareHostForEveryPort) {
  const std::string key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
  // 22 is ssh's default port; for another port ssh would normally look up "[host]:port", the form
  // that must not appear here.
  for (int64_t port : {22, 2222})
    EXPECT_EQ(KnownHostsLine({.Host = "relay.example.com", .Port = port, .HostKey = key}), "relay.example.com " + key)
        << port;
}

}  // namespace
}  // namespace vesk::relay
