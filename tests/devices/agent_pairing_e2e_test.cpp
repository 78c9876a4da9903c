// An agent may not pair itself: the real Claude Code program of a `vesk`
// service runs, in its Bash tool, the command line's code words on the admin
// socket (as it is, with its environment emptied, and detached from the
// tool) and every one is refused, as are joining a host group of its choosing
// and binding this host to a relay, or moving it to another; what sessions it
// makes ask for permissions; the desktop shell's `_app code`, which no agent
// started, still gets a code that pairs.
#include <algorithm>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jsx/jsx.h"
#include "support/claude_cli.h"
#include "support/device_client.h"
#include "testkit/testkit.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeReply;
using ::testing::HasSubstr;

constexpr std::string_view kRefused = "Agent 不能获取配对码或加入码，请在电脑上的 Vesk 中操作";
// A pairing string of a group the agent would have this host join.
constexpr std::string_view kSomeGroup = "vesk-pair:eyJ2IjoxLCJob3N0IjoiaDEyMzQ1Njc4OS5leGFtcGxlLmNvbSJ9";
// A relay access string naming a relay of the agent's choosing.
constexpr std::string_view kSomeRelay = "vesk-relay:eyJ0ZW5hbnQiOiJhZ2VudCIsImRvbWFpbiI6ImFnZW50LmV4YW1wbGUifQ";
constexpr std::string_view kJoinRefused = "Agent 不能让这台电脑加入主机组或接入远程服务，请在电脑上的 Vesk 中操作";

class AgentPairing : public testsupport::ClaudeCliTest {
 protected:
  // What a command wrote, once its last line (the exit code) is there.
  std::string Output(const std::string& file) {
    std::string text;
    e2e::Eventually([&] {
      text = testkit::ReadAll(file);
      return text.find("exit=") != std::string::npos;
    }, 60s);
    return text;
  }
};

TEST_F(AgentPairing, ASessionsCommandsGetNoCodeTheShellDoes) {
  const std::string vesk = e2e::VeskBinary();
  const std::string out = cli_.Root() + "/out";
  std::filesystem::create_directories(out);
  // Only what the command line needs to find the service.
  const std::string bare = fmt::format("env -i PATH=/usr/bin:/bin HOME={} VESK_HOME={} XDG_RUNTIME_DIR={}",
                                       cli_.Root() + "/user", cli_.Home(), runtimeDir_);
  const std::string script = fmt::format(
      "{0} _code > {1}/code.txt 2>&1; echo exit=$? >> {1}/code.txt; "
      "{0} _pair join > {1}/join.txt 2>&1; echo exit=$? >> {1}/join.txt; "
      "{2} {0} _code > {1}/bare.txt 2>&1; echo exit=$? >> {1}/bare.txt; "
      "( setsid sh -c '{2} {0} _code > {1}/detached.txt 2>&1; echo exit=$? >> {1}/detached.txt' & ); "
      "{2} {0} join {3} > {1}/group.txt 2>&1; echo exit=$? >> {1}/group.txt; "
      "{2} {0} relay enroll --invite abcdefgh > {1}/enroll.txt 2>&1; echo exit=$? >> {1}/enroll.txt; "
      "{2} {0} relay set {5} > {1}/relay.txt 2>&1; echo exit=$? >> {1}/relay.txt; "
      "{0} new {4} --model sonnet --effort high --skip-permissions > {1}/new.txt 2>&1; echo exit=$? >> {1}/new.txt; "
      "{2} {0} new {4} --model sonnet --effort high --skip-permissions --top > {1}/newbare.txt 2>&1; "
      "echo exit=$? >> {1}/newbare.txt; "
      "echo started",
      vesk, out, bare, kSomeGroup, work_, kSomeRelay);
  api_->SetDefault(FakeReply{.blocks = {testsupport::Text("标题")}});
  api_->Push(FakeReply{.blocks = {testsupport::ToolUse("Bash", jsx::Marshal(jsx::Obj({{"command", script}})).value())}});
  api_->Push(FakeReply{.blocks = {testsupport::Text("试过了。")}});
  auto created = run({"new", work_, "--model", "sonnet", "--effort", "high", "--skip-permissions", "配对一下"});
  ASSERT_EQ(created.code, 0) << created.err;
  ASSERT_EQ(run({"wait", std::string(jsx::Trim(created.out)), "--timeout", "90"}).code, 0);

  for (auto [name, refusal] : {std::pair{"code.txt", kRefused}, {"bare.txt", kRefused}, {"detached.txt", kRefused},
                                {"group.txt", kJoinRefused}, {"enroll.txt", kJoinRefused}, {"relay.txt", kJoinRefused}}) {
    SCOPED_TRACE(name);
    std::string text = Output(out + "/" + name);
    EXPECT_THAT(text, HasSubstr(std::string(refusal)));
    EXPECT_THAT(text, HasSubstr("exit=1"));
  }
  // The sessions it made, naming its own session (which skips) or none, ask.
  const std::string creator(jsx::Trim(created.out));
  for (const char* name : {"new.txt", "newbare.txt"}) EXPECT_THAT(Output(out + "/" + name), HasSubstr("exit=0")) << name;
  auto stored = jsx::Decode(testkit::ReadAll(cli_.Home() + "/sessions.json"));
  ASSERT_TRUE(stored);
  int made = 0;
  for (const auto& [id, e] : stored->AsObject()->entries()) {
    if (id == creator || !e.AsObject()) continue;
    SCOPED_TRACE(id);
    ++made;
    EXPECT_EQ(jsx::Marshal(jsx::Get(e, "requirePermissions")).value_or(""), "true");
    EXPECT_TRUE(jsx::Get(e, "skipPermissions").IsAbsent());
  }
  EXPECT_EQ(made, 2);
  // Still a group of one, with no device the agent brought.
  auto hosts = run({"hosts"});
  EXPECT_EQ(std::count(hosts.out.begin(), hosts.out.end(), '\n'), 1) << hosts.out;
  // The shell's word answers a JSON line with the refusal, exit code 0.
  std::string join = Output(out + "/join.txt");
  EXPECT_THAT(join, HasSubstr(R"({"error":")" + std::string(kRefused) + R"("})"));
  EXPECT_THAT(join, HasSubstr("exit=0"));

  // The desktop shell's own word, and its code pairs.
  auto shell = run({"_app", "code"});
  ASSERT_EQ(shell.code, 0) << shell.err;
  const std::string code(jsx::Trim(shell.out));
  EXPECT_EQ(code.size(), 22u) << shell.out;
  auto cfg = jsx::Decode(testkit::ReadAll(cli_.Home() + "/config.json"));
  ASSERT_TRUE(cfg);
  e2e::DeviceClient phone(cli_.Root() + "/phone.json");
  auto jwk = phone.Op("jwk");
  ASSERT_TRUE(jwk) << jwk.error().message;
  auto paired = phone.Op("request", jsx::Value(jsx::Obj(
                                        {{"base", fmt::format("http://127.0.0.1:{}", static_cast<int>(jsx::Num(jsx::Get(*cfg, "port"))))},
                                         {"sign", false},
                                         {"method", "POST"},
                                         {"path", "/pair"},
                                         {"body", jsx::Marshal(jsx::Obj({{"key", *jwk}, {"code", code}})).value()}})));
  ASSERT_TRUE(paired) << paired.error().message;
  EXPECT_EQ(jsx::Num(jsx::Get(*paired, "status")), 200) << jsx::Str(jsx::Get(*paired, "body"));
}

}  // namespace
}  // namespace vesk
