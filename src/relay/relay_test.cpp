// The command envelope and the five commands against the fake relay (a real
// SSH server with its own model of the relay).
#include "relay/relay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devices/devices.h"
#include "devices/keys.h"
#include "group/group.h"
#include "support/fake_relay/fixture.h"
#include "testkit/testkit.h"

namespace vesk::relay {
namespace {

using ::testing::HasSubstr;

jsx::Value identityJSON(std::string user, int64_t revision) {
  return jsx::Value(jsx::Obj({{"instanceId", "inst-fake"},
                              {"userId", user},
                              {"kind", "personal"},
                              {"orgId", nullptr},
                              {"orgName", ""},
                              {"revision", revision},
                              {"orgVoice", false}}));
}

class RelayCommands : public e2e::FakeRelayTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(FakeRelayTest::SetUp());
    auto g = group::Group::New(tmp.Path("home"), "书房");
    ASSERT_TRUE(g) << g.error().message;
    grp = std::move(*g);
    ASSERT_TRUE(cfg.Check()) << cfg.Check().error().message;
    EXPECT_TRUE(grp->SetRelay(cfg));
    ASSERT_TRUE(fake->SetGroup(jsx::Value(
        jsx::Obj({{"groupId", grp->GroupID()}, {"user", "g1"}, {"identity", identityJSON("u1", 3)}}))));
  }

  Status probe(const jsx::Value& override, std::string_view word = "probe", const ResultDecoder& result = nullptr) {
    auto o = override.AsObject()->Clone();
    o->Set("word", word);
    EXPECT_TRUE(fake->Override(jsx::Value(o)));
    return command({}, word, nullptr, result, cfg.tunnel);
  }

  // The command words the relay saw, in order.
  std::vector<std::string> words() {
    std::vector<std::string> out;
    const jsx::List log = fake->Log().value();
    for (const jsx::Value& e : log) out.push_back(jsx::Str(jsx::Get(e, "command")));
    return out;
  }

  std::unique_ptr<group::Group> grp;
};

std::string replyOfSize(size_t n, std::string_view head = R"({"ok":true,"pad":")") {
  std::string s(head);
  s.append(n - s.size() - 2, 'x');
  s += "\"}";
  return s;
}

TEST_F(RelayCommands, EnvelopeOrder) {
  const std::string reject = "远程服务拒绝请求或响应无效";
  const ResultDecoder record = [](const jsx::Value&) -> Status { return {}; };
  struct Case {
    std::string name;
    jsx::ObjectPtr override;
    std::string error;  // "" for success
    std::string word = "probe";
    bool withRecord = false;
  } cases[] = {
      {"16384 bytes are decoded", jsx::Obj({{"stdout", replyOfSize(16384)}}), ""},
      {"16385 bytes are not", jsx::Obj({{"stdout", replyOfSize(16385)}}), reject},
      {"exit 4 beats a long reply", jsx::Obj({{"stdout", replyOfSize(16385)}, {"exit", 4}}), errUnsupported().message},
      {"exit 4 beats ok", jsx::Obj({{"stdout", R"({"ok":true})"}, {"exit", 4}}), errUnsupported().message},
      {"426 beats exit 4", jsx::Obj({{"stdout", R"({"status":426})"}, {"exit", 4}}), errUpgradeRequired().message},
      {"upgrade text on stderr", jsx::Obj({{"stdout", ""}, {"stderr", "Client_Too_Old\n"}, {"exit", 1}}),
       errUpgradeRequired().message},
      {"409 with a non-zero exit", jsx::Obj({{"stdout", R"({"ok":false,"status":409})"}, {"exit", 2}}),
       errGroupChanged().message},
      {"a non-zero exit", jsx::Obj({{"stdout", R"({"ok":true})"}, {"exit", 1}}), "Process exited with status 1"},
      {"{} without a record", jsx::Obj({{"stdout", "{}\n"}}), "远程服务未确认请求"},
      {"{} with a record", jsx::Obj({{"stdout", "{}\n"}}), "", "probe", true},
      {"ok false", jsx::Obj({{"stdout", R"({"ok":false})"}}), reject},
      {"an error text", jsx::Obj({{"stdout", R"({"ok":true,"error":"no"})"}}), reject},
      {"status 400", jsx::Obj({{"stdout", R"({"ok":true,"status":400})"}}), reject},
      {"not JSON", jsx::Obj({{"stdout", "ok\n"}}), reject},
      {"ok of the wrong kind", jsx::Obj({{"stdout", R"({"ok":"yes"})"}}), reject},
      {"403 on usage-get", jsx::Obj({{"stdout", R"({"ok":false,"status":403})"}}), errUsageDenied().message, "usage-get"},
      {"403 on another word", jsx::Obj({{"stdout", R"({"ok":false,"status":403})"}}), reject},
  };
  for (const Case& c : cases) {
    Status st = probe(jsx::Value(c.override), c.word, c.withRecord ? record : nullptr);
    EXPECT_EQ(st ? "" : st.error().message, c.error) << c.name;
  }
}

TEST_F(RelayCommands, StubProgramAndWrongHostKey) {
  {
    testkit::ScopedEnv stub("VESK_SSH", " /usr/bin/ssh ");
    Status st = command({}, "capabilities", nullptr, nullptr, cfg.tunnel);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, errUnsupported().message);
  }
  {
    testkit::ScopedEnv blank("VESK_SSH", "  ");
    testkit::ScopedEnv stub("VESK_UPDATE_SSH", "ssh");
    EXPECT_EQ(command({}, "capabilities", nullptr, nullptr, cfg.tunnel).error().message, errUnsupported().message);
  }
  EXPECT_TRUE(words().empty());  // nothing was dialled

  // A host-key mismatch is logged, also where usage-get hides it.
  group::Tunnel wrong = cfg.tunnel;
  wrong.hostKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIJ6nxyJuehpnQ3jyO+DZdUWRwFZ+BGqxwbLSkYcoYI5t";
  testkit::LogCapture logs;
  Status usage = command({}, "usage-get", nullptr, nullptr, wrong);
  EXPECT_EQ(usage.error().message, errUsageDenied().message);
  Status other = command({}, "capabilities", nullptr, nullptr, wrong);
  EXPECT_TRUE(tunnel::Is(other.error(), tunnel::errHostKeyMismatch()));
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr(fmt::format("127.0.0.1:{}", fake->SSHPort())));
  EXPECT_THAT(lines[0], HasSubstr("ssh host key mismatch"));

  // A refused login on usage-get is the usage refusal too.
  group::Tunnel stranger = cfg.tunnel;
  stranger.user = "stranger";
  EXPECT_EQ(command({}, "usage-get", nullptr, nullptr, stranger).error().message, errUsageDenied().message);
}

TEST_F(RelayCommands, RequestIsOneHTMLSafeLine) {
  jsx::Value req(jsx::Obj({{"name", "<a&b>"}}));
  ASSERT_TRUE(fake->Override(jsx::Value(jsx::Obj({{"word", "probe"}, {"stdout", R"({"ok":true})"}}))));
  ASSERT_TRUE(command({}, "probe", &req, nullptr, cfg.tunnel));
  auto log = fake->Log().value();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(jsx::Str(jsx::Get(log[0], "stdin")), "{\"name\":\"\\u003ca\\u0026b\\u003e\"}\n");
  EXPECT_EQ(jsx::Str(jsx::Get(log[0], "user")), "g1");
}

TEST_F(RelayCommands, FetchIdentity) {
  auto id = FetchIdentity({}, grp->GroupID(), cfg);
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_EQ(id->userId, "u1");
  EXPECT_EQ(id->revision, 3);

  const std::string gid = grp->GroupID();
  const std::string mismatch = "远程服务返回的主机组身份不符";
  auto top = [&](std::string account, std::string groupId) {
    return fmt::format(R"({{"ok":true,"groupId":"{}","account":"{}","instanceId":"inst-fake","userId":"top",)"
                       R"("kind":"personal","revision":9}})",
                       groupId, account);
  };
  struct Case {
    std::string name, stdout, user, error;
  } cases[] = {
      {"top-level fields", top("acme", gid), "top", ""},
      {"an empty account", top("", gid), "top", ""},
      {"another account", top("other", gid), "", mismatch},
      {"another group", top("acme", "ffffffffffffffff"), "", mismatch},
      {"the nested identity wins",
       fmt::format(R"({{"ok":true,"groupId":"{}","userId":"top","identity":{}}})", gid,
                   jsx::Marshal(identityJSON("nested", 4)).value()),
       "nested", ""},
      {"a nested identity that is not valid",
       fmt::format(R"({{"ok":true,"groupId":"{}","instanceId":"i","userId":"top","kind":"personal",)"
                   R"("identity":{{"kind":"personal"}}}})",
                   gid),
       "", mismatch},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(fake->Override(jsx::Value(jsx::Obj({{"word", "identity"}, {"stdout", c.stdout}}))));
    auto got = FetchIdentity({}, gid, cfg);
    EXPECT_EQ(got ? "" : got.error().message, c.error) << c.name;
    if (got) {
      EXPECT_EQ(got->userId, c.user) << c.name;
    }
  }
  group::Relay bad = cfg;
  bad.tenant = "relay";
  EXPECT_EQ(FetchIdentity({}, gid, bad).error().message, "用户名无效");
}

TEST_F(RelayCommands, FetchCapabilitiesKeepsOnlyTheRelaysOwnSTUN) {
  auto caps = FetchCapabilities({}, "inst-fake", cfg);
  ASSERT_TRUE(caps) << caps.error().message;
  EXPECT_EQ(caps->stunUrls, std::vector<std::string>{"stun:relay.relay.test:3478"});
  EXPECT_EQ(caps->ttl, 300);
  EXPECT_EQ(caps->statsV, 1);

  ASSERT_TRUE(fake->SetModel(jsx::Value(jsx::Obj(
      {{"stunUrls", jsx::List{"stun:a.example:3478", "stun:relay.other.test:3478", "turn:relay.relay.test:3478"}}}))));
  caps = FetchCapabilities({}, "inst-fake", cfg);
  ASSERT_TRUE(caps);
  EXPECT_TRUE(caps->stunUrls.empty());

  const std::string mismatch = "远程服务能力与当前实例不符";
  EXPECT_EQ(FetchCapabilities({}, "inst-other", cfg).error().message, mismatch);
  EXPECT_EQ(FetchCapabilities({}, "", cfg).error().message, mismatch);
  ASSERT_TRUE(fake->SetModel(jsx::Value(jsx::Obj({{"ttl", 0}}))));
  EXPECT_EQ(FetchCapabilities({}, "inst-fake", cfg).error().message, mismatch);
}

TEST_F(RelayCommands, RegisterPeer) {
  const std::string gid = grp->GroupID();
  const std::string key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIJ6nxyJuehpnQ3jyO+DZdUWRwFZ+BGqxwbLSkYcoYI5t";
  EXPECT_EQ(RegisterPeer({}, *grp, "ffffffffffffffff", "abcd0002", 2, key).error().message, errGroupChanged().message);
  // A line that names no Ed25519 key is refused before anything is sent.
  ASSERT_TRUE(fake->Clear());
  for (std::string bad : {std::string("ssh-rsa AAAA"), key.substr(0, key.size() - 4), key + "=", std::string("ssh-ed25519")})
    EXPECT_EQ(RegisterPeer({}, *grp, gid, "abcd0002", 2, bad).error().message, "隧道公钥格式无效") << bad;
  EXPECT_TRUE(words().empty());

  auto addr = RegisterPeer({}, *grp, gid, "abcd0002", 2, key);
  ASSERT_TRUE(addr) << addr.error().message;
  EXPECT_TRUE(group::Addr(*addr));
  EXPECT_EQ(grp->Identity().userId, "u1");  // the fresh identity, stored
  auto log = fake->Log().value();
  ASSERT_EQ(words(), (std::vector<std::string>{"identity", "register"}));
  EXPECT_EQ(jsx::Str(jsx::Get(log[1], "stdin")),
            fmt::format("{{\"groupId\":\"{}\",\"hostId\":\"abcd0002\",\"key\":\"{}\",\"revision\":3,\"slot\":2}}\n",
                        gid, key));
  // The relay now takes the new host's key for the group's user.
  auto state = fake->State().value();
  EXPECT_THAT(jsx::Marshal(jsx::Get(jsx::Get(state, "keys"), "g1")).value(), HasSubstr(key));

  // Answers that do not match the request are refused.
  for (std::string reply : {R"({"ok":true,"groupId":"%g","hostId":"abcd0002","slot":3,"addr":"abcde12345","account":"acme","identity":%i})",
                            R"({"ok":true,"groupId":"%g","hostId":"abcd0002","slot":2,"addr":"ABCDE12345","account":"acme","identity":%i})",
                            R"({"ok":true,"groupId":"%g","hostId":"abcd0002","slot":2,"addr":"abcde12345","account":"beta","identity":%i})",
                            R"({"ok":true,"groupId":"%g","hostId":"abcd0002","slot":2,"addr":"abcde12345","account":"acme"})"}) {
    reply.replace(reply.find("%g"), 2, gid);
    if (size_t i = reply.find("%i"); i != std::string::npos)
      reply.replace(i, 2, jsx::Marshal(identityJSON("u1", 3)).value());
    ASSERT_TRUE(fake->Override(jsx::Value(jsx::Obj({{"word", "register"}, {"stdout", reply}}))));
    EXPECT_EQ(RegisterPeer({}, *grp, gid, "abcd0002", 2, key).error().message, errGroupChanged().message) << reply;
  }

  // The first generation of relays needs a vouched identity first.
  testkit::TempDir other;
  auto old = std::move(group::Group::New(other.path(), "旧").value());
  group::Relay first = cfg;
  first.tunnel.protocol = 1;
  EXPECT_TRUE(old->SetRelay(first));
  ASSERT_TRUE(fake->Clear());
  EXPECT_EQ(RegisterPeer({}, *old, old->GroupID(), "abcd0002", 2, key).error().message, errUnsupported().message);
  EXPECT_TRUE(words().empty());
}

TEST_F(RelayCommands, SyncDevices) {
  auto store = devices::OpenStore(tmp.Path("home"));
  store.groupId = grp->GroupID();
  devices::Devices devs(std::move(store));
  ASSERT_TRUE(*devs.AddWithPlatform(jsx::Value(devices::ToJSON(devices::JWKFromKey(devices::EcKey::Generate()))),
                                    "我的手机", {}, "iOS"));

  // Without a vouched identity nothing is sent.
  ASSERT_TRUE(SyncDevices({}, *grp, devs));
  EXPECT_TRUE(words().empty());

  ASSERT_TRUE(grp->SetIdentity(grp->GroupID(), cfg, *group::IdentityOf(identityJSON("u1", 3))));
  ASSERT_TRUE(SyncDevices({}, *grp, devs));
  auto state = fake->State().value();
  auto published = jsx::Get(jsx::Get(jsx::Get(jsx::Get(state, "model"), "groups"), grp->GroupID()), "devices");
  ASSERT_TRUE(published.AsList());
  ASSERT_EQ(published.AsList()->size(), 1u);
  EXPECT_EQ(jsx::Str(jsx::Get((*published.AsList())[0], "name")), "我的手机");
  EXPECT_EQ(jsx::Str(jsx::Get((*published.AsList())[0], "platform")), "iOS");

  // The relay moved on a revision: one refresh, then the devices again.
  ASSERT_TRUE(fake->Clear());
  ASSERT_TRUE(fake->SetGroup(jsx::Value(
      jsx::Obj({{"groupId", grp->GroupID()}, {"user", "g1"}, {"identity", identityJSON("u1", 4)}}))));
  ASSERT_TRUE(SyncDevices({}, *grp, devs));
  EXPECT_EQ(words(), (std::vector<std::string>{"devices", "identity", "devices"}));
  EXPECT_EQ(grp->Identity().revision, 4);

  // 409 twice: exactly one identity refresh, and the refusal.
  ASSERT_TRUE(fake->Clear());
  ASSERT_TRUE(fake->Override(
      jsx::Value(jsx::Obj({{"word", "devices"}, {"stdout", R"({"ok":false,"status":409})"}, {"exit", 1}, {"times", 2}}))));
  Status st = SyncDevices({}, *grp, devs);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, errGroupChanged().message);
  EXPECT_EQ(words(), (std::vector<std::string>{"devices", "identity", "devices"}));

  // A relay without the word: success.
  ASSERT_TRUE(fake->Override(jsx::Value(jsx::Obj({{"word", "devices"}, {"exit", 4}}))));
  EXPECT_TRUE(SyncDevices({}, *grp, devs));
}

TEST_F(RelayCommands, RevokeHost) {
  ASSERT_TRUE(RevokeHost({}, grp->GroupID(), "abcd0002", 3, cfg));
  auto log = fake->Log().value();
  ASSERT_EQ(log.size(), 1u);
  auto req = jsx::Decode(jsx::Str(jsx::Get(log[0], "stdin"))).value();
  EXPECT_EQ(req.AsObject()->Keys(), (std::vector<std::string>{"requestId", "revision", "groupId", "hostId"}));
  std::string rid = jsx::Str(jsx::Get(req, "requestId"));
  EXPECT_EQ(rid.size(), 32u);
  EXPECT_EQ(rid.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(rid, requestID());

  // Bounded by its own 3 seconds, not the caller's scope.
  ASSERT_TRUE(fake->Override(jsx::Value(jsx::Obj({{"word", "unregister"}, {"hang", true}}))));
  Status hung = RevokeHost({}, grp->GroupID(), "abcd0002", 3, cfg);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().message, "context deadline exceeded");
}

}  // namespace
}  // namespace vesk::relay
