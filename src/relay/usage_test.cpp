// "usage-get" and "voice-token" against the fake relay, over the built-in
// client and the system ssh program.
#include <gtest/gtest.h>

#include "config/files.h"
#include "relay/relay.h"
#include "support/fake_relay/fixture.h"
#include "testkit/testkit.h"

namespace vesk::relay {
namespace {

jsx::ObjectPtr IdentityJSON(std::string user, int64_t revision, std::string kind = "personal") {
  return jsx::Obj({{"instanceId", "inst-fake"},
                   {"userId", user},
                   {"kind", kind},
                   {"orgId", kind == "org" ? jsx::Value("o1") : jsx::Value()},
                   {"orgName", kind == "org" ? "组织" : ""},
                   {"revision", revision},
                   {"orgVoice", false}});
}

class UsageAndVoice : public e2e::FakeRelayTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(FakeRelayTest::SetUp());
    ASSERT_TRUE(fake->SetGroup(jsx::Value(jsx::Obj({{"groupId", "grp1"}, {"user", "g1"},
                                                    {"identity", IdentityJSON("u1", 3)}}))));
    mine = *group::IdentityOf(jsx::Value(IdentityJSON("u1", 3)));
  }
  Status scripted(std::string_view word, const jsx::Value& reply, int exit = 0, std::string_view err = "") {
    return fake->Override(jsx::Value(jsx::Obj({{"word", word}, {"stdout", *jsx::Marshal(reply) + "\n"},
                                               {"stderr", err}, {"exit", exit}})));
  }

  group::Identity mine;
};

TEST_F(UsageAndVoice, UsageRepliesAreCheckedAgainstTheHost) {
  const jsx::Value usage(jsx::Obj({{"cycleStart", 1797292800}, {"trafficResetAt", 1799971200}, {"plan", "PRO"},
                                   {"asOf", "2026-12-26T02:00:00Z"}, {"remoteBytes", 1234},
                                   {"byFeature", jsx::Obj({{"files", 34}})}, {"coverage", 0.5}}));
  auto reply = [&](std::string group, jsx::ObjectPtr identity, jsx::Value u) {
    return jsx::Value(jsx::Obj({{"ok", true}, {"groupId", group}, {"identity", identity}, {"usage", u}}));
  };
  auto noRemote = usage.AsObject()->Clone();
  noRemote->Delete("remoteBytes");
  struct Case {
    std::string name;
    jsx::Value reply;
    bool ok;
  } cases[] = {
      {"ours", reply("grp1", IdentityJSON("u1", 3), usage), true},
      {"members in another case", jsx::Value(jsx::Obj({{"ok", true}, {"GroupID", "grp1"},
                                                       {"Identity", IdentityJSON("u1", 3)}, {"Usage", usage}})), true},
      {"another group", reply("grp2", IdentityJSON("u1", 3), usage), false},
      {"another user", reply("grp1", IdentityJSON("u2", 3), usage), false},
      {"another revision", reply("grp1", IdentityJSON("u1", 4), usage), false},
      {"another kind", reply("grp1", IdentityJSON("u1", 3, "org"), usage), false},
      {"without remoteBytes", reply("grp1", IdentityJSON("u1", 3), jsx::Value(noRemote)), false},
      {"refused with 403", jsx::Value(jsx::Obj({{"ok", false}, {"status", 403}})), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(scripted("usage-get", c.reply));
    auto got = FetchUsage({}, "grp1", cfg, mine);
    ASSERT_EQ(bool(got), c.ok) << (got ? "" : got.error().message);
    if (!got) {
      EXPECT_EQ(got.error().message, "无权查询用量");
      continue;
    }
    EXPECT_EQ(*jsx::Marshal(jsx::Value(ToJSON(*got))),
              R"({"cycleStart":1797292800,"trafficResetAt":1799971200,"plan":"PRO","asOf":"2026-12-26T02:00:00Z",)"
              R"("remoteBytes":1234,"byFeature":{"files":34},"unclassifiedBytes":null,"coverage":0.5,)"
              R"("directBytes":null,"p2pBytes":null,"lanBytes":null,"savingRate":null,)"
              R"("voice":{"relay":null,"custom":{"calls":0,"seconds":0},"local":{"calls":0,"seconds":0}}})");
  }
  // The request names the scope and version only.
  const jsx::List log = fake->Log().value();
  EXPECT_EQ(jsx::Str(jsx::Get(log.back(), "stdin")), "{\"scope\":\"group\",\"v\":1}\n");
  EXPECT_FALSE(FetchUsage({}, "", cfg, mine));
}

// The built-in client and the system ssh program give the same answers.
class VoiceToken : public UsageAndVoice, public ::testing::WithParamInterface<bool> {};

TEST_P(VoiceToken, AnswersAndErrors) {
  std::optional<testkit::ScopedEnv> stub;
  if (GetParam()) stub.emplace("VESK_SSH", "/usr/bin/ssh");
  auto got = FetchVoiceToken({}, cfg);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->token.value_or(""), "tok-fake");

  struct Case {
    std::string name;
    jsx::Value reply;
    int exit;
    std::string err, want;
  } cases[] = {
      {"the token inside an error is redacted",
       jsx::Value(jsx::Obj({{"ok", false}, {"token", "s3cr3t"}, {"error", " token s3cr3t expired, s3cr3t "}})), 0, "",
       "token [已脱敏] expired, [已脱敏]"},
      {"exit status 4", jsx::Value(), 4, "unsupported command", "当前服务器暂不支持组织语音服务"},
      {"an unknown command in the detail", jsx::Value(), 1, "unknown command voice-token", "当前服务器暂不支持组织语音服务"},
      {"no usable reply", jsx::Value(jsx::Obj({{"ok", false}})), 0, "",
       fmt::format("服务器 127.0.0.1:{} 返回的语音凭证格式无效", fake->SSHPort())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(scripted("voice-token", c.reply, c.exit, c.err));
    auto r = FetchVoiceToken({}, cfg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.want);
  }

  // Another host key.
  group::Relay wrong = cfg;
  wrong.tunnel.hostKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIJ6nxyJuehpnQ3jyO+DZdUWRwFZ+BGqxwbLSkYcoYI5t";
  auto r = FetchVoiceToken({}, wrong);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, fmt::format("服务器 127.0.0.1:{} 的主机公钥不匹配，已取消同步", fake->SSHPort()));
  // A user the relay does not know.
  group::Relay stranger = cfg;
  stranger.tunnel.user = "nobody";
  r = FetchVoiceToken({}, stranger);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, fmt::format("服务器 127.0.0.1:{} 拒绝隧道登录，请确认主机已正常开通", fake->SSHPort()));
}

INSTANTIATE_TEST_SUITE_P(Clients, VoiceToken, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "SystemSSH" : "BuiltIn"; });

TEST_F(UsageAndVoice, KnownHostsOfTheSystemSSH) {
  testkit::ScopedEnv stub("VESK_SSH", "/usr/bin/ssh");
  const std::string known = tmp.Path("home") + "/voice-known-hosts";
  ASSERT_TRUE(FetchVoiceToken({}, cfg));
  EXPECT_EQ(config::ReadFile(known).value(),
            fmt::format("127.0.0.1 {0}\n[127.0.0.1]:{1} {0}\n", fake->HostKey(), fake->SSHPort()));
  group::Relay p22 = cfg;
  p22.tunnel.host = "127.0.0.9";  // nobody answers there
  p22.tunnel.port = 22;
  EXPECT_FALSE(FetchVoiceToken({}, p22));
  EXPECT_EQ(config::ReadFile(known).value(), fmt::format("127.0.0.9 {}\n", fake->HostKey()));
}

TEST_F(UsageAndVoice, VoiceTokenNeedsAKeyAndAValidBinding) {
  group::Relay bad = cfg;
  bad.tunnel.port = 0;
  auto r = FetchVoiceToken({}, bad);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("服务器配置无效：")) << r.error().message;
  testkit::TempDir other;
  testkit::ScopedEnv home("VESK_HOME", other.Path("fresh"));
  r = FetchVoiceToken({}, cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "尚未生成隧道密钥，请先重新开通远程服务器");
}

}  // namespace
}  // namespace vesk::relay
