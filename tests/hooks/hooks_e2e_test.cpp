// `vesk hook` and `vesk statusline` as Claude Code runs them: the real binary,
// a temporary data home, and a listener on that home's admin socket.
#include <unistd.h>

#include <filesystem>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hooks/test_util.h"
#include "jsx/jsx.h"
#include "localipc/localipc.h"
#include "osutil/procgroup.h"
#include "support/e2e_util.h"
#include "support/vesk_cli.h"
#include "testkit/testkit.h"

namespace vesk {
namespace {

using ::testing::HasSubstr;

// What Claude Code writes for a permission request.
constexpr std::string_view kPermission = R"({
  "session_id": "9f1c2d3e-4b5a-6789-abcd-ef0123456789",
  "transcript_path": "/home/ann/.claude/projects/-home-ann-shop/9f1c2d3e.jsonl",
  "cwd": "/home/ann/shop",
  "permission_mode": "default",
  "hook_event_name": "PermissionRequest",
  "tool_name": "Bash",
  "tool_use_id": "toolu_01",
  "tool_input": {"command": "npm test", "description": "Run the tests"}
})";

// Environment for children started directly through StartProcGroup. Inherited VESK_ variables are
// dropped first, so settings of the shell that runs the tests cannot leak in; then VESK_HOME is
// set to the temporary home, which ties the child to the same admin socket and files as the given
// cli.
std::vector<std::string> envWith(const e2e::VeskCli& cli) {
  std::vector<std::string> env;
  for (auto& e : osutil::Environ())
    if (!e.starts_with("VESK_")) env.push_back(std::move(e));
  osutil::SetEnv(env, "VESK_HOME", cli.Home());
  return env;
}

TEST(HookCommand, PostsTheEventToTheService) {
  e2e::VeskCli cli;
  // The socket has to be listening before the command runs; otherwise the hook would find no
  // service and stay silent, as in the next test.
  auto listener = localipc::Listen(cli.Home());
  ASSERT_TRUE(listener) << listener.error().message;
  // The answer comes from a second thread because cli.Run blocks this one until the hook has
  // exited.
  auto got = std::async(std::launch::async, [&] { return hooks::testing::AnswerOne(listener->fd(), 10000); });
  auto r = cli.Run({"hook"}, {.input = std::string(kPermission)});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->code, 0);
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->err, "");
  std::string req = got.get();
  EXPECT_THAT(req, HasSubstr("POST /api/hook HTTP/1.1"));
  // The body is a reduced form of the input: session_id becomes session, tool_use_id becomes
  // toolUseId, and tool_input.command moves to the top level. The transcript path, the working
  // directory, the permission mode and the description are not sent on.
  EXPECT_EQ(hooks::testing::BodyOf(req),
            R"({"session":"9f1c2d3e-4b5a-6789-abcd-ef0123456789","event":"PermissionRequest",)"
            R"("tool":"Bash","command":"npm test","toolUseId":"toolu_01"})");
}

TEST(HookCommand, SilentWithoutAService) {
  e2e::VeskCli cli;
  // A valid event, text that is not JSON and no input at all must look the same from outside: exit
  // code 0 and nothing on either stream.
  for (std::string input : {std::string(kPermission), std::string("garbage"), std::string()}) {
    auto r = cli.Run({"hook"}, {.input = input});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->code, 0);
    EXPECT_EQ(r->out, "");
    EXPECT_EQ(r->err, "");
  }
}

TEST(HookCommand, EndsWhileStandardInputStaysOpen) {
  e2e::VeskCli cli;
  // Started without cli.Run so that the test itself holds the write end of the child's standard
  // input.
  auto child = osutil::StartProcGroup({
      .program = e2e::VeskBinary(),
      .args = {"hook"},
      .env = envWith(cli),
      .in = osutil::Stdio::kPipe,
      .out = osutil::Stdio::kPipe,
      .err = osutil::Stdio::kPipe,
  });
  ASSERT_TRUE(child) << child.error().message;
  // This descriptor must outlive the wait below. Closing it would give the child an end of file,
  // and the test would no longer show that the hook gives up by itself.
  osutil::UniqueFd in = (*child)->TakeStdin();  // held open, never written
  auto status = (*child)->WaitFor(std::chrono::seconds(10));
  ASSERT_TRUE(status) << "vesk hook kept waiting for its input";
  EXPECT_EQ(status->code, 0);
  osutil::UniqueFd out = (*child)->TakeStdout();
  char c;
  // A result of 0 is end of file with no byte before it; a single printed character would give 1.
  EXPECT_EQ(::read(out.Get(), &c, 1), 0);  // printed nothing
}

TEST(HookCommand, TheServiceAcceptsAndRefuses) {
  e2e::VeskCli cli;
  e2e::UseFreePorts(cli.Home());
  auto serve = osutil::StartProcGroup({
      .program = e2e::VeskBinary(),
      .args = {"serve"},
      .env = envWith(cli),
  });
  ASSERT_TRUE(serve) << serve.error().message;
  bool up = false;
  // Up to 200 probes with 50 ms between them, so about 10 s of waiting plus the time of the
  // probes.
  for (int i = 0; i < 200 && !up; ++i) {
    up = localipc::ProbeAdmin(cli.Home());
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(up) << "the service did not open its admin socket";

  // Sends a raw body over the admin socket, past the hook command, so that bodies the command
  // would not build can be tried too.
  auto post = [&](std::string body) {
    return localipc::Call(cli.Home(),
                          {.method = "POST", .target = "/api/hook",
                           .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)},
                          {.deadline = localipc::After(std::chrono::seconds(5))});
  };
  auto ok = post(R"({"session":"s-1","event":"Stop"})");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, R"({"ok":true})");
  // One refusal for each kind of bad field: a SessionStart whose source is compact, a session id
  // with a slash, and a session that is a number instead of a string.
  for (std::string bad : {R"({"session":"s-1","event":"SessionStart","source":"compact"})",
                          R"({"session":"a/b","event":"Stop"})", R"({"session":5,"event":"Stop"})"}) {
    auto r = post(bad);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 400) << bad;
    EXPECT_THAT(r->body, HasSubstr("无法识别的事件")) << bad;
  }
  auto garbage = post("not json");  // refused before the handler
  ASSERT_TRUE(garbage);
  EXPECT_EQ(garbage->status, 400);

  // And through the command itself.
  auto r = cli.Run({"hook"}, {.input = std::string(kPermission)});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 0);
  EXPECT_EQ(r->out, "");
  (void)(*serve)->Kill();
}

TEST(StatuslineCommand, SlowNextCommandGivesWayToTheOwnLine) {
  e2e::VeskCli cli;
  const std::string doc =
      R"({"session_id":"s-7","cwd":"/home/ann/shop","model":{"display_name":"Sonnet"},)"
      R"("context_window":{"used_percentage":42.5},"rate_limits":{"five_hour":{"used_percentage":12}}})";
  // The next command sleeps 10 s and the run may take 9 s, so waiting for the sleep to end would
  // fail the run itself.
  auto r = cli.Run({"statusline", "--then", "sleep 10"}, {.input = doc, .timeout = std::chrono::seconds(9)});
  ASSERT_TRUE(r) << r.error().message;  // the deadline is below the sleep
  EXPECT_EQ(r->code, 0);
  // The line is built from the input: the last part of cwd gives shop, and 42.5 percent is rounded
  // up to 43.
  EXPECT_EQ(r->out, "shop · Sonnet · 上下文 43% · 5 小时 12%\n");
  const std::string text = testkit::ReadAll(cli.Home() + "/statusline.json");
  auto recorded = jsx::Decode(text);
  ASSERT_TRUE(recorded) << text;
  EXPECT_THAT(text, HasSubstr("\"s-7\""));
}

}  // namespace
}  // namespace vesk
