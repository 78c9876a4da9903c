// Enrolment with the real program: `vesk relay enroll --invite` against the
// fake relay (its HTTPS entry document under the test CA, its "veskenroll"
// answer) binds the host and brings the tunnel up; a conflict is kept across
// a restart until `--replace`; the system ssh path leaves no known-hosts
// file; the console account is logged in and out with `vesk relay-admin`.
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jsx/jsx.h"
#include "localipc/localipc.h"
#include "support/e2e_util.h"
#include "support/fake_relay/fake_relay.h"
#include "support/vesk_cli.h"
#include "testkit/testkit.h"

namespace vesk::e2e {
namespace {

using namespace std::chrono_literals;
using testkit::ReadAll;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// One host: its data home on free ports, trusting the fake's test CA and
// fetching the entry document from it.
struct Host {
  explicit Host(FakeRelay& relay) {
    UseFreePorts(cli.Home());
    runDir = UseOwnRuntimeDir(cli);
    cli.SetEnv("SSL_CERT_FILE", relay.CAFile());
    cli.SetEnv("VESK_ENROLL_ENTRY_URL", relay.EnrolmentURL());
  }
  ~Host() { (void)cli.Run({"stop"}); }
  CliResult run(const std::vector<std::string>& args, std::string input = {}) {
    auto r = cli.Run(args, {.input = std::move(input), .timeout = 60s});
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : CliResult{};
  }
  std::string tunnelLog() { return ReadAll(cli.Home() + "/tunnel.log"); }
  // One request on the admin socket, as the web app's host process would.
  std::pair<int, jsx::Value> post(std::string_view path, const jsx::Value& body) {
    testkit::ScopedEnv env("XDG_RUNTIME_DIR", runDir);
    auto res = localipc::Call(cli.Home(), {.method = "POST", .target = std::string(path), .body = *jsx::Marshal(body)},
                              {.deadline = localipc::After(30s)});
    EXPECT_TRUE(res) << res.error().message;
    if (!res) return {0, {}};
    return {res->status, jsx::Decode(res->body).value_or(jsx::Value())};
  }

  VeskCli cli;
  std::string runDir;
};

class EnrollE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = FakeRelay::Start(dir_.Path("relay"));
    ASSERT_TRUE(r) << r.error().message;
    relay_ = std::move(*r);
    ASSERT_TRUE(relay_->ServeEnrolment());
  }

  testkit::TempDir dir_;
  std::unique_ptr<FakeRelay> relay_;
};

TEST_F(EnrollE2ETest, EnrolConflictAndReplace) {
  Host first(*relay_);
  ASSERT_EQ(first.run({"start"}).code, 0);
  auto enrolled = first.run({"relay", "enroll", "--invite", "abcd-efgh"});
  ASSERT_EQ(enrolled.code, 0) << enrolled.out << enrolled.err;
  EXPECT_EQ(enrolled.err, "正在开通远程服务……\n");
  EXPECT_THAT(enrolled.out, MatchesRegex("已开通：本机是 1 号主机，地址 [a-z0-9]{10}\\.relay\\.test；隧道稍后连上\n"));
  // The tunnel comes up on the port the relay chose.
  ASSERT_TRUE(Eventually([&] { return first.tunnelLog().find("远程服务隧道已建立") != std::string::npos; }, 15s))
      << first.tunnelLog();
  EXPECT_NE(relay_->ForwardedPort(), 0);
  auto shown = first.run({"relay"});
  EXPECT_THAT(shown.out, HasSubstr("远程服务器：127.0.0.1（本机编号 1）\n地址："));
  EXPECT_THAT(shown.out, HasSubstr(".relay.test\n"));
  EXPECT_THAT(shown.out, Not(HasSubstr("开通：")));

  // The console account of this host, from the command line.
  ASSERT_TRUE(relay_->SetAdmin(jsx::Obj({{"accounts", jsx::Obj({{"admin", jsx::Obj({{"password", "s3cret"}})}})}})));
  auto login = first.run({"relay-admin", "login"}, "s3cret\n");
  ASSERT_EQ(login.code, 0) << login.err;
  EXPECT_THAT(login.out, HasSubstr(R"("name":"admin")"));
  EXPECT_TRUE(std::filesystem::exists(first.cli.Home() + "/relay-admin.json"));
  EXPECT_THAT(first.run({"relay-admin", "status"}).out, HasSubstr(R"("authenticated":true)"));
  auto wrong = first.run({"relay-admin", "login", "--name", "admin"}, "nope\n");
  EXPECT_EQ(wrong.code, 1);
  EXPECT_EQ(wrong.err, "口令、凭证或权限无效\n");
  EXPECT_EQ(first.run({"relay-admin", "logout"}).out, "{\"authenticated\":false,\"enabled\":false}\n");
  EXPECT_FALSE(std::filesystem::exists(first.cli.Home() + "/relay-admin.json"));

  // Another computer with the same invite: slot 1 is taken.
  Host second(*relay_);
  ASSERT_EQ(second.run({"start"}).code, 0);
  auto conflict = second.run({"relay", "enroll", "ABCDEFGH"});
  EXPECT_EQ(conflict.code, 1);
  EXPECT_THAT(conflict.err, HasSubstr("用户 acme 已有 1 号主机。请在已有电脑的 Vesk 里复制配对信息"));
  const std::string saved = second.cli.Home() + "/enroll.json";
  ASSERT_TRUE(std::filesystem::exists(saved));
  ASSERT_EQ(second.run({"stop"}).code, 0);
  auto again = second.run({"start"});
  ASSERT_EQ(again.code, 0) << again.err;
  auto after = second.run({"relay"});
  EXPECT_THAT(after.out, HasSubstr("远程服务：用户 acme 已有 1 号主机。"));
  auto replaced = second.run({"relay", "enroll", "--invite", "ABCD-EFGH", "--replace"});
  ASSERT_EQ(replaced.code, 0) << replaced.err;
  EXPECT_FALSE(std::filesystem::exists(saved));
  auto replacedShown = second.run({"relay"});
  EXPECT_THAT(replacedShown.out, HasSubstr("远程服务器：127.0.0.1（本机编号 1）")) << replacedShown.err;

  // An unknown code and a malformed one.
  Host third(*relay_);
  ASSERT_EQ(third.run({"start"}).code, 0);
  auto unknown = third.run({"relay", "enroll", "--invite", "ZZZZ-ZZZZ"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err, "正在开通远程服务……\n远程服务拒绝开通：invite unknown\n");
  auto bad = third.run({"relay", "enroll", "--invite", "ABC"});
  EXPECT_THAT(bad.err, HasSubstr("邀请码应为 8 位字符（如 XXXX-XXXX）"));
  EXPECT_EQ(third.run({"relay", "enroll"}).err, "用法：vesk relay enroll --invite <邀请码> [--replace]\n");
}

TEST_F(EnrollE2ETest, SystemSSH) {
  Host host(*relay_);
  host.cli.SetEnv("VESK_SSH", "/usr/bin/ssh");
  ASSERT_EQ(host.run({"start"}).code, 0);
  auto enrolled = host.run({"relay", "enroll", "--invite", "abcd-efgh"});
  ASSERT_EQ(enrolled.code, 0) << enrolled.err;
  EXPECT_FALSE(std::filesystem::exists(host.cli.Home() + "/enroll-known-hosts"));
  auto log = relay_->Log();
  ASSERT_TRUE(log);
  ASSERT_FALSE(log->empty());
  EXPECT_THAT(jsx::Str(jsx::Get(log->back(), "clientVersion")), HasSubstr("OpenSSH"));
  ASSERT_TRUE(Eventually([&] { return host.tunnelLog().find("远程服务隧道已建立") != std::string::npos; }, 15s))
      << host.tunnelLog();
}

// A second computer joins the first one's relay account by linking: begin
// and confirm on the enrolled host, claim on the new one, which binds itself
// in the background and brings its tunnel up.
TEST_F(EnrollE2ETest, LinkASecondHost) {
  Host first(*relay_);
  ASSERT_EQ(first.run({"start"}).code, 0);
  ASSERT_EQ(first.run({"relay", "enroll", "--invite", "abcd-efgh"}).code, 0);
  const int64_t revision =
      static_cast<int64_t>(jsx::Num(jsx::Path(*jsx::Decode(ReadAll(first.cli.Home() + "/group.json")), {"identity", "revision"})));
  auto [bs, begun] = first.post("/api/group/link/begin", jsx::Value(jsx::Obj({{"revision", revision}})));
  ASSERT_EQ(bs, 200) << jsx::Marshal(begun).value_or("");
  const std::string credential = jsx::Str(jsx::Get(begun, "credential"));
  ASSERT_FALSE(credential.empty());
  auto [stale, _] = first.post("/api/group/link/begin", jsx::Value(jsx::Obj({{"revision", revision + 1}})));
  EXPECT_EQ(stale, 409);

  Host second(*relay_);
  ASSERT_EQ(second.run({"start"}).code, 0);
  auto [cs, claimed] = second.post("/api/group/link/claim", jsx::Value(jsx::Obj({{"credential", credential}})));
  ASSERT_EQ(cs, 200) << jsx::Marshal(claimed).value_or("");
  EXPECT_THAT(second.run({"relay"}).out, HasSubstr("还没开通远程服务"));
  auto [fs, confirmed] = first.post("/api/group/link/confirm",
                                    jsx::Value(jsx::Obj({{"revision", revision},
                                                         {"claimId", jsx::Get(claimed, "claimId")},
                                                         {"fingerprint", jsx::Get(claimed, "fingerprint")}})));
  ASSERT_EQ(fs, 200) << jsx::Marshal(confirmed).value_or("");
  ASSERT_TRUE(Eventually([&] { return second.run({"relay"}).out.find("远程服务器：127.0.0.1") != std::string::npos; }, 15s))
      << second.run({"relay"}).out << ReadAll(second.cli.Home() + "/server.log");
  ASSERT_TRUE(Eventually([&] { return second.tunnelLog().find("远程服务隧道已建立") != std::string::npos; }, 15s))
      << second.tunnelLog();
}

TEST_F(EnrollE2ETest, EntryAddressMustBeHTTPS) {
  Host host(*relay_);
  host.cli.SetEnv("VESK_ENROLL_ENTRY_URL", fmt::format("http://127.0.0.1:{}/enroll-entry.json", relay_->HTTPSPort()));
  ASSERT_EQ(host.run({"start"}).code, 0);
  auto refused = host.run({"relay", "enroll", "--invite", "abcd-efgh"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "正在开通远程服务……\n远程服务入口地址无效，请联系管理员\n");
  EXPECT_TRUE(relay_->Log().value().empty());
}

}  // namespace
}  // namespace vesk::e2e
