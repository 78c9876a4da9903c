// The doctor report: the sanitiser's rules, the error ring fed by the
// service log, the log-file fallback, and the report on a running service.
#include "server/agents/doctor.h"

#include <gtest/gtest.h>

#include <tuple>

#include "group/group.h"
#include "server/agents/check.h"
#include "server/testing.h"
#include "testkit/secret_lines.h"

namespace vesk::server {
namespace {

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class SanitizeTest : public ::testing::Test {
 protected:
  testkit::ScopedEnv env_{"VESK_HOME", "/srv/vesk-data"};
  testkit::ScopedEnv home_{"HOME", "/home/alice"};
  testkit::ScopedEnv prefixes_{"VESK_DOCTOR_TOKEN_PREFIXES", ""};
};

TEST_F(SanitizeTest, Rules) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  a\r\n  b\t\tc  ", "a b c"},
      {"   ", ""},
      {"读取 /srv/vesk-data/sessions.json 失败", "读取 <VESK_HOME>/sessions.json 失败"},
      {"打开 /srv/vesk-data/host-key.json 出错", "打开 [REDACTED_PATH] 出错"},
      {"读取 /home/alice/.ssh/id_ed25519 失败", "读取 [REDACTED_PATH] 失败"},
      {"cat /tmp/x/.codex/auth.json: denied", "cat [REDACTED_PATH] denied"},
      {"打开 /home/bob/project/a.txt 失败", "打开 ~/project/a.txt 失败"},
      {"写入 /home/alice/code/a.txt 失败", "写入 ~/code/a.txt 失败"},
      {"请求头 Bearer abcdef123456 被拒绝", "请求头 Bearer [REDACTED] 被拒绝"},
      {"token abc 太短", "token abc 太短"},
      {"api_key = 'live-123456'", "api_key=[REDACTED]"},
      {"password: hunter22, user=bob", "password:[REDACTED], user=bob"},
      {R"({"token":"abc","name":"x","pairCode" : "123456"})", R"({"token":"[REDACTED]","name":"x","pairCode":"[REDACTED]"})"},
      {"打开 vesk://pair?c=abc&x=1 失败", "打开 [REDACTED_URI] 失败"},
      {"GET /api?token=abcd&x=1 refused", "GET /api[REDACTED_URI]&x=1 refused"},
      {"配对码：ABCD12 无效", "配对码[REDACTED] 无效"},
      {"key sk-ant-api03-abcdefgh failed", "key [REDACTED_TOKEN] failed"},
      {"ask-ant-api03-abcdefgh", "ask-ant-api03-abcdefgh"},  // not a whole word
      {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXk\n-----END OPENSSH PRIVATE KEY----- 完", "[REDACTED_KEY] 完"},
      {"-----BEGIN RSA PRIVATE KEY----- MIIE", "[REDACTED_KEY] MIIE"},
      {"sha 0123456789abcdef0123456789ABCDEF 不匹配", "sha [REDACTED_HEX] 不匹配"},
      {"id 0123456789abcdef 短", "id 0123456789abcdef 短"},
      {Repeat("错", 300), Repeat("错", 240) + "…"},
      {Repeat("错", 240), Repeat("错", 240)},
  };
  for (const Case& c : cases) EXPECT_EQ(SanitizeDoctorText(c.in), c.want) << c.in;
}

TEST_F(SanitizeTest, NoSecretLinePasses) {
  for (const testkit::SecretLine& s : testkit::SecretLines()) {
    std::string shown = SanitizeDoctorText(s.line);
    EXPECT_TRUE(testkit::SecretsLeft(s, shown).empty()) << s.line << "\n→ " << shown;
  }
}

TEST_F(SanitizeTest, ShortHomesAreLeftAlone) {
  testkit::ScopedEnv home("HOME", "/ab");
  EXPECT_EQ(SanitizeDoctorText("open /ab/x failed"), "open /ab/x failed");
  testkit::ScopedEnv data("VESK_HOME", "/v");
  EXPECT_EQ(SanitizeDoctorText("open /v/x failed"), "open /v/x failed");
}

TEST_F(SanitizeTest, TokenPrefixesAreASetting) {
  EXPECT_EQ(SanitizeDoctorText("use xy-abcdefgh1234"), "use xy-abcdefgh1234");
  EXPECT_EQ(SanitizeDoctorText("use pk-abcdefgh1234"), "use [REDACTED_TOKEN]");
  testkit::ScopedEnv prefixes("VESK_DOCTOR_TOKEN_PREFIXES", "xy, zz");
  EXPECT_EQ(SanitizeDoctorText("use xy-abcdefgh1234"), "use [REDACTED_TOKEN]");
  EXPECT_EQ(SanitizeDoctorText("use pk-abcdefgh1234"), "use pk-abcdefgh1234");
  EXPECT_EQ(SanitizeDoctorText("use zz-abcdefg"), "use zz-abcdefg") << "at least 8 characters follow";
}

TEST(DoctorErrorLineTest, Words) {
  struct Case {
    std::string line;
    bool error;
  } cases[] = {
      {"", false},           {"已连接", false},         {"Connection REFUSED", true}, {"会话超时", true},
      {"PANIC: x", true},    {"读取配置失败", true},     {"一切正常", false},          {"Unreachable host", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsDoctorErrorLine(c.line), c.error) << c.line;
}

TEST(DoctorRingTest, KeepsTheNewest32WithoutImmediateRepeats) {
  ResetDoctorRing();
  RecordDoctorLog("已连接");
  RecordDoctorLog("A 失败");
  RecordDoctorLog("A 失败");
  RecordDoctorLog("B 失败");
  RecordDoctorLog("A 失败");
  EXPECT_EQ(DoctorRingLines(), (std::vector<std::string>{"A 失败", "B 失败", "A 失败"}));
  ResetDoctorRing();
  for (int i = 0; i < 33; ++i) RecordDoctorLog("错误 " + std::to_string(i));
  std::vector<std::string> lines = DoctorRingLines();
  ASSERT_EQ(lines.size(), 32u);
  EXPECT_EQ(lines.front(), "错误 1");
  EXPECT_EQ(lines.back(), "错误 32");
  ResetDoctorRing();
}

TEST(DoctorLogFileTest, TailOfServerLog) {
  testkit::TempDir dir;
  EXPECT_TRUE(ReadRecentLogErrorsFromDisk(dir.path(), 10).empty()) << "no server.log";
  std::string log = "早期错误\n";
  while (log.size() < 20000) log += "一切正常的一行\n";
  log += "错误 1\n错误 2\n  错误 1  \n已连接\n错误 3 token abcdefgh\n";
  dir.Write("server.log", log);
  EXPECT_EQ(ReadRecentLogErrorsFromDisk(dir.path(), 2),
            (std::vector<std::string>{"错误 1", "错误 3 token [REDACTED]"}));
  EXPECT_EQ(ReadRecentLogErrorsFromDisk(dir.path(), 10),
            (std::vector<std::string>{"错误 2", "错误 1", "错误 3 token [REDACTED]"}))
      << "only the last 16 KiB are read";
  EXPECT_TRUE(ReadRecentLogErrorsFromDisk(dir.path(), 0).empty());
  EXPECT_TRUE(ReadRecentLogErrorsFromDisk("", 5).empty());

  ResetDoctorRing();
  EXPECT_EQ(CollectDoctorErrors(dir.path(), ""), ReadRecentLogErrorsFromDisk(dir.path(), 10));
  testkit::TempDir empty;
  EXPECT_TRUE(CollectDoctorErrors(empty.path(), "").empty());
  EXPECT_EQ(CollectDoctorErrors(empty.path(), "连接被拒绝"), (std::vector<std::string>{"远程浏览器：连接被拒绝"}));
  // Once the ring holds a line, the file is not read; its newest 10 count.
  for (int i = 0; i < 12; ++i) RecordDoctorLog("环 " + std::to_string(i) + " 失败");
  std::vector<std::string> got = CollectDoctorErrors(dir.path(), "");
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(got.front(), "环 2 失败");
  ResetDoctorRing();
}

class DoctorReportTest : public testing::ServiceTest {
 protected:
  DoctorReportTest() : user_("HOME", tmp_.Path("user")), tick_("VESK_TEST_TICK", "250") {}
  void TearDown() override {
    gate_->Open();
    ServiceTest::TearDown();
    ResetDoctorRing();
  }
  // The provider's probe hangs, ignoring its context.
  void Hang(fakes::FakeProvider& p) {
    p.OnCall("CheckCard", [gate = gate_](const fakes::Call&) { gate->Wait(); });
  }

  testkit::ScopedEnv user_;
  testkit::ScopedEnv tick_;  // probes get 1 s
  std::shared_ptr<testkit::Gate> gate_ = std::make_shared<testkit::Gate>();
};

TEST_F(DoctorReportTest, AgentsHostsAndSanitisedErrors) {
  auto ready = AddProvider("claude", "Claude Code");
  auto off = AddProvider("off", "Off Agent");
  auto loggedOut = AddProvider("out", "Out Agent");
  auto hung = AddProvider("hung", "Hung Agent");
  loggedOut->SetCard({.Kind = "out", .Name = "Out Agent", .Installed = true, .LoggedIn = false});
  Hang(*hung);
  ASSERT_TRUE(state().disabledStore->SetDisabled("off", true));
  Start();

  ResetDoctorRing();
  const std::string secrets[] = {"hunter22", "sk-ant-api03-zzzzzzzzzz", "abcdef123456", "/.ssh/", tmp_.Path("user")};
  Log("接力：连接失败 password=hunter22 key sk-ant-api03-zzzzzzzzzz");
  Log("推送：请求被拒绝 Authorization: Bearer abcdef123456");
  Log("读取 " + tmp_.Path("user") + "/.ssh/id_rsa 出错");
  Log("会话：已连接");

  testing::Answer a = Call("GET", "/local/doctor");
  ASSERT_EQ(a.status, 200) << a.body;
  for (const std::string& s : secrets) EXPECT_EQ(a.body.find(s), std::string::npos) << s;
  jsx::Value r = a.json();
  EXPECT_EQ(r.AsObject()->Keys(), (std::vector<std::string>{"version", "os", "arch", "generatedAt", "agents", "relay",
                                                            "hosts", "voice", "browser", "recentErrors", "summary"}));
  EXPECT_EQ(jsx::Str(jsx::Get(r, "version")), kVersion);
  EXPECT_EQ(jsx::Str(jsx::Get(r, "os")), group::kOS);
  EXPECT_EQ(jsx::Str(jsx::Get(r, "arch")), group::kArch);
  EXPECT_GT(jsx::Num(jsx::Get(r, "generatedAt")), 1.7e12);

  auto text = [](const jsx::Value& v) { return jsx::Marshal(v).value_or("?"); };
  EXPECT_EQ(text(jsx::Get(r, "agents")),
            R"([{"kind":"claude","name":"Claude Code","installed":true,"loggedIn":true,"ready":true,"status":"就绪"},)"
            R"({"kind":"off","name":"Off Agent","installed":true,"loggedIn":true,"disabled":true,"ready":false,"status":"已取消接入"},)"
            R"({"kind":"out","name":"Out Agent","installed":true,"loggedIn":false,"ready":false,"status":"已安装，未登录"},)"
            R"({"kind":"hung","name":"Hung Agent","installed":false,"loggedIn":false,"ready":false,"status":"检查超时"}])");
  EXPECT_EQ(off->Count("CheckCard"), 0u) << "a disabled agent is not probed";
  EXPECT_EQ(text(jsx::Get(r, "relay")), R"({"configured":false,"reachable":false,"state":"未开通"})");
  EXPECT_EQ(text(jsx::Get(r, "voice")), R"({"configured":false})");
  EXPECT_EQ(text(jsx::Get(r, "recentErrors")),
            R"(["接力：连接失败 password=[REDACTED] key [REDACTED_TOKEN]",)"
            R"("推送：请求被拒绝 Authorization:[REDACTED] [REDACTED]","读取 [REDACTED_PATH] 出错"])");

  // This host is the group's only member, reached locally.
  const jsx::List* hosts = jsx::Get(r, "hosts").AsList();
  ASSERT_TRUE(hosts);
  ASSERT_EQ(hosts->size(), 1u);
  EXPECT_TRUE(jsx::Truthy(jsx::Get((*hosts)[0], "self")));
  EXPECT_EQ(jsx::Str(jsx::Get((*hosts)[0], "transport")), "local");
  EXPECT_TRUE(jsx::Truthy(jsx::Get((*hosts)[0], "reachable")));
  EXPECT_EQ(text(jsx::Get(r, "summary")),
            R"({"agentsReady":1,"agentsTotal":4,"hostsReachable":1,"hostsTotal":1,"recentErrors":3})");
}

TEST_F(DoctorReportTest, NothingToReport) {
  Start();
  ResetDoctorRing();
  testing::Answer a = Call("GET", "/local/doctor");
  ASSERT_EQ(a.status, 200) << a.body;
  auto text = [&](std::string_view key) { return jsx::Marshal(jsx::Get(a.json(), key)).value_or("?"); };
  EXPECT_EQ(text("agents"), "[]") << "always a list";
  EXPECT_EQ(text("recentErrors"), "[]") << "no ring entry and no server.log";
  EXPECT_EQ(text("summary"), R"({"agentsReady":0,"agentsTotal":0,"hostsReachable":1,"hostsTotal":1,"recentErrors":0})");
}

// A group of three: this host, a peer with a relay address and one without.
class DoctorGroupTest : public DoctorReportTest {
 protected:
  void SetUp() override {
    {
      auto g = group::Group::New(home_, "本机");
      ASSERT_TRUE(g) << g.error().message;
      (*g)->SetAddr("aaaaa11111");
      EXPECT_TRUE((*g)->SetRelay({.tenant = "alice", .number = 1, .domain = "relay.example.com",
                      .tunnel = {.host = "ssh.example.com", .port = 22, .user = "u", .hostKey = "ssh-ed25519 AAAA"}}));
      (*g)->Close();
    }
    const std::string file = home_ + "/group.json";
    auto doc = jsx::Decode(testkit::ReadAll(file));
    ASSERT_TRUE(doc && doc->AsObject());
    jsx::List* hosts = doc->AsObject()->Find("hosts")->AsList();
    ASSERT_TRUE(hosts && hosts->size() == 1);
    for (auto [id, slot, addr, name] : {std::tuple{"0000beef", 2, "bbbbb22222", "书房 token abcdefghij"},
                                        std::tuple{"0000cafe", 3, "", "笔记本"}}) {
      auto other = (*hosts)[0].AsObject()->Clone();
      other->Set("id", id);
      other->Set("slot", slot);
      other->Set("name", name);
      other->Set("os", "darwin");
      other->Set("addr", addr);
      hosts->push_back(jsx::Value(other));
    }
    testkit::WriteAll(file, jsx::Marshal(*doc).value());
    DoctorReportTest::SetUp();
  }
};

TEST_F(DoctorGroupTest, HostsByHowTheyAreReached) {
  Start();
  for (bool up : {false, true}) {
    SCOPED_TRACE(up);
    std::vector<int64_t> asked;
    jsx::ObjectPtr r = BuildDoctorReport(state(), agent::Ctx::Background(),
                                         {.reachable = [&](AgentsPart&, int64_t slot) {
                                           asked.push_back(slot);
                                           return up;
                                         }});
    auto text = [&](std::string_view key) { return jsx::Marshal(r->Get(key)).value_or("?"); };
    EXPECT_EQ(asked, (std::vector<int64_t>{1})) << "the relay is tried at this host's own address";
    EXPECT_EQ(text("relay"), std::string(R"({"configured":true,"domain":"relay.example.com","reachable":)") +
                                 (up ? "true" : "false") + R"(,"state":")" + (up ? "已连通" : "未连通") + R"("})");
    const std::string os = std::string(group::kOS), arch = std::string(group::kArch);
    EXPECT_EQ(text("hosts"),
              R"([{"slot":1,"name":"本机","self":true,"os":")" + os + R"(","arch":")" + arch +
                  R"(","lanCandidates":0,"transport":"local","reachable":true},)"
                  R"({"slot":2,"name":"书房 token [REDACTED]","os":"darwin","arch":")" + arch +
                  R"(","lanCandidates":0,"transport":"relay","reachable":)" + (up ? "true" : "false") + "},"
                  R"({"slot":3,"name":"笔记本","os":"darwin","arch":")" + arch +
                  R"(","lanCandidates":0,"transport":"offline","reachable":false}])");
    EXPECT_EQ(jsx::Num(jsx::Path(jsx::Value(r), {"summary", "hostsReachable"})), up ? 2 : 1);
  }
}

}  // namespace
}  // namespace vesk::server
