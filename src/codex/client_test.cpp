#include "codex/client.h"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "codex/testing.h"
#include "jsonrpc/testing.h"
#include "testkit/testkit.h"

namespace vesk::codex {
namespace {

namespace fs = std::filesystem;
using scripted::FakeCodex;

const std::string kAsk = std::string(kAskFeatureOverride);

// Searches for the override with its value, so a command line that sets the same feature to false
// does not count as having it.
bool HasAsk(const std::string& run) { return run.find(kAsk) != std::string::npos; }
// The plugin overrides stand for the whole tool group; the node_repl override does not contain
// this text and is checked separately.
bool HasTools(const std::string& run) { return run.find("plugins.") != std::string::npos; }

TEST(CommandPlan, DefaultsAskFlagAndToolOverrides) {
  FakeCodex fake("ok");
  {
    // The table header is indented and has a comment behind it, and must still be recognised. The
    // temporary stream is destroyed at the end of the statement, so the file is complete before
    // the plan reads it.
    std::ofstream(fs::path(fake.tmp.path()) / "config.toml")
        << "[model]\n  [mcp_servers.node_repl]  # local\n";
  }
  auto plan = fake.Plan();
  ASSERT_TRUE(plan.askFlagAdded);
  std::vector<std::string> want = {
      fake.bin, "app-server", "--stdio", "-c", "thread_unload_delay_secs=0", "-c", kAsk};
  // Has to stop the test when it fails: the next line forms begin() + 7, which is undefined on a
  // shorter list.
  ASSERT_GE(plan.argv.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(plan.argv.begin(), plan.argv.begin() + want.size()), want);
  EXPECT_EQ(plan.argv.back(), "mcp_servers.node_repl.enabled=false");
  // Seven leading words and twelve more make 19; the last of them is the node_repl override that
  // the config table above calls for.
  EXPECT_EQ(plan.argv.size(), want.size() + 12);
  EXPECT_EQ(plan.baseArgv.size(), 5u);
  // Dropping the ask flag takes away two words, the "-c" and its value, so 19 become 17.
  EXPECT_EQ(plan.withoutAskArgv.size(), plan.argv.size() - 2);
}

TEST(CommandPlan, Variations) {
  struct Case {
    const char* name;
    const char* args;    // VESK_CODEX_ARGS or null
    const char* pipe;    // BROWSER_USE_ACCESS_PIPE_PATH or null
    const char* config;  // config.toml or null
    // The expected outcome: whether the ask flag was added, whether plugin overrides appear, and
    // whether node_repl is mentioned at all.
    bool ask, tools, nodeRepl;
  } cases[] = {
      {"pipe set: no overrides", nullptr, "/tmp/p", "[mcp_servers.node_repl]\n", true, false,
       false},
      {"args mention the flag", "app-server -c features.default_mode_request_user_input=false",
       nullptr, nullptr, false, true, false},
      {"header with text behind", nullptr, nullptr, "[mcp_servers.node_repl] x = 1\n", true, true,
       false},
      {"no node_repl", nullptr, nullptr, "[mcp_servers.other]\n", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCodex fake("ok");
    fake.env.Set("VESK_CODEX_ARGS", c.args);
    // The pipe path alone must suppress the tool overrides, even though that row's config has a
    // node_repl table.
    if (c.pipe) fake.extra["BROWSER_USE_ACCESS_PIPE_PATH"] = c.pipe;
    if (c.config) std::ofstream(fs::path(fake.tmp.path()) / "config.toml") << c.config;
    auto plan = fake.Plan();
    // Joined into one text so that the same search helpers serve for planned and for recorded
    // command lines.
    std::string words;
    for (const auto& w : plan.argv) words += w + " ";
    EXPECT_EQ(plan.askFlagAdded, c.ask);
    EXPECT_EQ(HasAsk(words), c.ask);
    EXPECT_EQ(HasTools(words), c.tools);
    EXPECT_EQ(words.find("node_repl") != std::string::npos, c.nodeRepl);
  }
}

TEST(CommandPlan, MissingProgramIs503) {
  testkit::ScopedEnv env("VESK_CODEX_BIN", "/nonexistent/codex");
  // The program lookup is cached for some seconds, so a program found by an earlier test could
  // otherwise still be returned here.
  ResetBinCache();
  auto plan = ResolveCommandPlan({});
  ASSERT_FALSE(plan);
  EXPECT_EQ(ErrorStatus(plan.error()),
            std::make_pair(503, std::string("这台电脑上没有安装 Codex CLI")));
}

// The command line of each attempt for the failure classes, and what the
// next start of the same program begins with.
TEST(StartClient, ReductionsAndMemory) {
  struct Case {
    const char* mode;
    bool ok;
    std::vector<std::pair<bool, bool>> attempts;  // (ask flag, tool overrides) per run
    // Read only when the start succeeded; for "slow-fail" the value has no effect.
    std::pair<bool, bool> next;                   // the first run of the next start
  } cases[] = {
      {"ok", true, {{true, true}}, {true, true}},
      {"reject-ask", true, {{true, true}, {false, true}}, {false, true}},
      {"drop", true, {{true, true}, {false, false}}, {false, false}},
      {"reject-config", true, {{true, true}, {false, false}}, {false, false}},
      {"reject-ask-then-config",
       true,
       {{true, true}, {false, true}, {false, false}},
       {false, false}},
      {"slow-fail", false, {{true, true}}, {true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    FakeCodex fake(c.mode);
    auto client = fake.Start();
    ASSERT_EQ(bool(client), c.ok) << (client ? "" : client.error().message());
    auto runs = fake.Runs();
    // Stops the test on a mismatch, because the loop below indexes attempts by the position of the
    // run.
    ASSERT_EQ(runs.size(), c.attempts.size());
    for (size_t i = 0; i < runs.size(); ++i) {
      EXPECT_EQ(HasAsk(runs[i]), c.attempts[i].first) << runs[i];
      EXPECT_EQ(HasTools(runs[i]), c.attempts[i].second) << runs[i];
    }
    if (client) {
      EXPECT_EQ((*client)->UserAgent(), "fake/1.0");
      EXPECT_EQ((*client)->CodexHome(), "/tmp/fake-home");
      EXPECT_GT((*client)->PID(), 0);
      ASSERT_TRUE((*client)->Close(std::chrono::seconds(1)));
      auto again = fake.Start();
      ASSERT_TRUE(again);
      auto runs2 = fake.Runs();
      // The run list covers both starts, so the count taken before the second start is the index
      // of its first run. After "reject-ask" that count is 2, and run 2 must already lack the ask
      // flag without another failed attempt.
      EXPECT_EQ(HasAsk(runs2[runs.size()]), c.next.first);
      EXPECT_EQ(HasTools(runs2[runs.size()]), c.next.second);
      (void)(*again)->Close(std::chrono::seconds(1));
    } else {
      EXPECT_NE(client.error().message().find("Codex 启动连接失败："), std::string::npos);
    }
  }
}

TEST(StartClient, SlowAndQuickFailuresAndAlreadyInitialized) {
  auto closed = jsonrpc::CallError(jsonrpc::ErrConnClosed());
  struct Case {
    const char* name;
    // Designated initialisers have to follow the member order of InitFailure. Members left out
    // keep their defaults, so no row has a start error or an early exit.
    InitFailure f;
    bool ask;
    Fallback want;
  } cases[] = {
      {"quick drop",
       {.handshakeErr = closed, .elapsed = std::chrono::milliseconds(100)},
       true,
       Fallback::kBaseOnly},
      {"slow drop",
       {.handshakeErr = closed, .elapsed = std::chrono::seconds(2)},
       true,
       Fallback::kNone},
      {"timeout",
       {.handshakeErr = jsonrpc::CallError(Error(Code::kTimeout, "deadline")),
        .elapsed = std::chrono::milliseconds(100)},
       true,
       Fallback::kNone},
      {"flag named without the flag",
       {.handshakeErr = closed,
        .stderrTail = "default_mode_request_user_input",
        .elapsed = std::chrono::seconds(2)},
       false,
       Fallback::kNone},
      {"unknown option",
       {.handshakeErr = closed,
        .stderrTail = "Unknown Option -c",
        .elapsed = std::chrono::seconds(2)},
       true,
       Fallback::kBaseOnly},
  };
  // A bare dropped connection leads to the base command line after 100 ms but to no reduction
  // after 2 s. An "unknown option" text calls for the base command line even after 2 s and in
  // other letter case, while a timeout calls for none even when quick.
  for (const auto& c : cases) EXPECT_EQ(ChooseFallback(c.f, c.ask), c.want) << c.name;

  FakeCodex fake("already");
  auto client = fake.Start();
  ASSERT_TRUE(client) << client.error().message();
  // The start succeeds in this mode although no user agent was learned, so callers must cope with
  // an empty one.
  EXPECT_EQ((*client)->UserAgent(), "");
  (void)(*client)->Close(std::chrono::seconds(1));
}

// Codex's standard error reaches the user only masked and cut.
TEST(StartClient, HandshakeErrorsMaskAndCapTheStandardError) {
  FakeCodex fake("leak");
  auto client = fake.Start();
  ASSERT_FALSE(client);
  const std::string& msg = client.error().message();
  EXPECT_NE(msg.find("Codex 启动连接失败："), std::string::npos) << msg;
  EXPECT_EQ(msg.find("sk-proj-abcdef1234567890"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("tok.en.value"), std::string::npos) << msg;
  // The mask must be present, so the two checks before it cannot pass merely because the error
  // output was left out of the message.
  EXPECT_NE(msg.find("***"), std::string::npos) << msg;
  // Counts bytes, not characters; each Chinese character in the message takes three of them.
  EXPECT_LT(msg.size(), 2600u);
}

// A Codex that never answers the handshake, and one that dies after it.
TEST(StartClient, HangAndCrash) {
  FakeCodex hang("hang");
  // The deadline is what ends this start, and it must surface as 504 rather than as a lost
  // connection.
  auto client = hang.Start(std::chrono::milliseconds(800));
  ASSERT_FALSE(client);
  EXPECT_EQ(ErrorStatus(client.error()).first, 504) << client.error().message();
  ASSERT_EQ(hang.Runs().size(), 1u) << "a deadline is no reason for a shorter command line";
  // The same fake is started again in a working mode. Its run must still carry the ask flag, which
  // shows that the timeout stored no reduction for this program.
  hang.extra["FAKE_CODEX_MODE"] = "ok";
  auto next = hang.Start().value();
  EXPECT_TRUE(HasAsk(hang.Runs().back()));
  (void)next->Close(std::chrono::seconds(1));

  FakeCodex crash("crash");
  auto c = crash.Start().value();
  // The deadline keeps the test from blocking should the dead process go unnoticed; running into
  // it would give 504 and fail the check for 503.
  auto models = c->ModelList(agent::Ctx::Background().WithTimeout(std::chrono::seconds(10)), false);
  ASSERT_FALSE(models);
  // The ClientError is spelled out because a CallError converts both to ClientError and to an
  // optional of it, which would make the overloaded call ambiguous.
  EXPECT_EQ(ErrorStatus(ClientError(models.error())),
            std::make_pair(503, std::string("Codex 服务连接已断开，请重试")));
  EXPECT_TRUE(c->Done().WaitFor(std::chrono::seconds(5)));
  (void)c->Close(std::chrono::seconds(1));
}

TEST(StartClient, WarningAfterStartDropsTheFlagNextTime) {
  FakeCodex fake("ok");
  auto first = fake.Start().value();
  (void)first->Close(std::chrono::seconds(1));
  // The program now warns about the flag but still works. The reduction is recorded when this
  // client closes, so the Close before the next start is needed.
  fake.extra["FAKE_CODEX_MODE"] = "warn-ask";
  auto warned = fake.Start().value();
  (void)warned->Close(std::chrono::seconds(1));
  auto next = fake.Start().value();
  (void)next->Close(std::chrono::seconds(1));
  auto runs = fake.Runs();
  // Three starts give three runs: the warning causes no retry within its own start and changes
  // only the following one.
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_TRUE(HasAsk(runs[1]));
  EXPECT_FALSE(HasAsk(runs[2]));
  // Only the ask flag is lost; a warning about it must not cost the tool overrides as well.
  EXPECT_TRUE(HasTools(runs[2]));
}

TEST(ThreadResume, RetriesAndErrors) {
  struct Case {
    const char* mode;
    bool ok;
    // The status and the sentence are compared only when the resume fails; the 200 of the
    // successful rows is never read.
    int status;
    std::string msg;
  } cases[] = {
      {"ok", true, 200, ""},
      {"archived", true, 200, ""},
      {"always-archived", false, 409, "该会话已归档，请先恢复"},
      {"writer", false, 409, "该会话正在其他终端或窗口中打开，请关闭后重试"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    FakeCodex fake("ok");
    // Has to be set before the start, since a process receives its environment when it is
    // launched.
    fake.extra["FAKE_CODEX_RESUME"] = c.mode;
    auto client = fake.Start().value();
    // The service tier is present but not valid, which is sent as null; leaving the optional empty
    // would omit the key altogether.
    ThreadResumeParams p{
        .threadId = "t-1",
        .cwd = "/w",
        .serviceTier = NullableString{},
        .excludeTurns = true,
        .config = jsx::Obj({{"shell_environment_policy",
                             jsx::Obj({{"set", jsx::Obj({{"VESK_SESSION_ID", "t-1"}})}})}})};
    ThreadResumeResult out;
    auto st = client->ThreadResume(agent::Ctx::Background(), p, out);
    EXPECT_EQ(bool(st), c.ok);
    if (st) {
      EXPECT_EQ(out.ThreadID(), "t-1");
      EXPECT_EQ(out.model, "gpt-fake");
    } else {
      EXPECT_EQ(ErrorStatus(st.error()), std::make_pair(c.status, c.msg));
    }
    (void)client->Close(std::chrono::seconds(1));
  }
}

TEST(Records, ResumeParamsAndAnswers) {
  ThreadResumeParams p{.threadId = "t", .serviceTier = NullableString{}};
  // Empty texts, a false excludeTurns and a missing config leave no key behind, while the present
  // but invalid tier still does.
  EXPECT_EQ(Encode(p), R"({"threadId":"t","serviceTier":null})");
  p.serviceTier = NullableString{"fast", true};
  p.excludeTurns = true;
  EXPECT_EQ(Encode(p), R"({"threadId":"t","serviceTier":"fast","excludeTurns":true})");
  p.serviceTier.reset();
  // An empty config object is left out just like a null one.
  p.config = jsx::NewObject();
  EXPECT_EQ(Encode(p), R"({"threadId":"t","excludeTurns":true})");

  auto pair = jsonrpc::testing::OpenPair();
  auto& peer = pair.peer;
  // Only the connection is moved out of the pair, so the reference to its peer stays valid for the
  // checks below.
  auto client = Client::Over(std::move(pair.conn));
  // The id is raw JSON: the text 7 arrives as a number in the reply. A question without answers
  // must keep its entry with an empty list.
  ASSERT_TRUE(client->RespondUserInput("7", {{"q1", {"a"}}, {"q2", {}}}));
  EXPECT_EQ(
      peer.Line(),
      R"({"jsonrpc":"2.0","id":7,"result":{"answers":{"q1":{"answers":["a"]},"q2":{"answers":[]}}}})");
  // Permissions that were not given become an empty object, whereas the elicitation reply below
  // drops its content key entirely.
  ASSERT_TRUE(client->RespondPermissions("8", {}, "turn"));
  EXPECT_EQ(peer.Line(), R"({"jsonrpc":"2.0","id":8,"result":{"permissions":{},"scope":"turn"}})");
  ASSERT_TRUE(client->RespondElicitation("9", "decline"));
  EXPECT_EQ(peer.Line(), R"({"jsonrpc":"2.0","id":9,"result":{"action":"decline"}})");
}

TEST(ErrorStatus, Table) {
  struct Case {
    // Built through the implicit constructors, so the rows cover plain errors as well as a Fail
    // whose own sentence is passed on unchanged, with status 0 turned into 500.
    ClientError err;
    int status;
    std::string msg;
  } cases[] = {
      {agent::NewFail(0, "boom"), 500, "boom"},
      {Error(Code::kTimeout, "context deadline exceeded"), 504, "Codex 响应超时，请稍后重试"},
      {Error(Code::kCanceled, "context canceled"), 409, "操作已取消"},
      {jsonrpc::ErrConnClosed(), 503, "Codex 服务连接已断开，请重试"},
      {Error("401 Unauthorized"), 401, "Codex 未登录或登录已失效，请在电脑端 Vesk 中重新登录"},
      {Error("You've hit your usage limit. Try again at 3:05 PM."), 429,
       "已达 Codex 额度上限，预计 3:05 PM 后重置"},
      {Error("status 429"), 429, "已达 Codex 额度上限，请稍后再试"},
      {Error("no rollout found for thread id x"), 404, "未找到该 Codex 会话记录"},
      {Error("invalid params: cwd"), 400, "参数不正确：invalid params: cwd"},
      {Error("bash: foo: command not found"), 502, "Codex 执行失败：bash: foo: command not found"},
      {Error("exit code 14290"), 502, "Codex 执行失败：exit code 14290"},
  };
  // The last two rows guard against loose matching: "command not found" must not become 404, and
  // "14290" contains 429 but is no usage limit.
  for (const auto& c : cases)
    EXPECT_EQ(ErrorStatus(c.err), std::make_pair(c.status, c.msg)) << c.err.message();
  // No error at all maps to 200 with an empty sentence.
  EXPECT_EQ(ErrorStatus(std::optional<ClientError>()), std::make_pair(200, std::string()));
}

}  // namespace
}  // namespace vesk::codex

namespace vesk::codex {
namespace {

TEST(Client, ModelListStopsAtARepeatedCursorAndLoginStatus) {
  FakeCodex fake("ok");
  auto client = fake.Start().value();
  auto models = client->ModelList(agent::Ctx::Background(), true);
  ASSERT_TRUE(models) << models.error().message();
  // The paging must end at the repeated cursor with three models in total, not collect the same
  // page again.
  ASSERT_EQ(models->size(), 3u);
  EXPECT_EQ((*models)[2].id, "m-c2");
  EXPECT_FALSE((*models)[0].SupportsFast());
  EXPECT_TRUE((*models)[2].SupportsFast());
  (void)client->Close(std::chrono::seconds(1));

  // The pair reads (logged in, known): the program ran and answered that nobody is logged in.
  EXPECT_EQ(LoginStatusCLI(agent::Ctx::Background()), std::make_pair(false, true));
  // An empty file is enough; its presence makes the fake program report a login.
  std::ofstream(fs::path(fake.tmp.path()) / "logged_in").close();
  EXPECT_EQ(LoginStatusCLI(agent::Ctx::Background()), std::make_pair(true, true));
  testkit::ScopedEnv none("VESK_CODEX_BIN", "off");
  // Without the reset the cached program would still be found, and the answer would be known
  // instead of undetermined.
  ResetBinCache();
  EXPECT_EQ(LoginStatusCLI(agent::Ctx::Background()), std::make_pair(false, false));
}

// The app-server's requests are handled in order with its notifications: an
// approval asked for just before its turn ended is seen before that end,
// however long its handler takes.
TEST(Client, RequestsKeepTheirPlaceAmongNotifications) {
  FakeCodex fake("late-approval");
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  // Shared by both callbacks, which run while the test body waits, so the list is changed only
  // under the lock.
  auto add = [&](std::string what) {
    std::lock_guard lk(mu);
    seen.push_back(std::move(what));
    cv.notify_all();
  };
  // The callbacks hold references to mu, cv and seen. These are declared before the client and so
  // are destroyed after it.
  auto client = Client::Start(
      agent::Ctx::Background().WithTimeout(std::chrono::seconds(10)), "", fake.extra,
      [&](std::string method, jsonrpc::RawJSON) { add(method); },
      [&](jsonrpc::RawJSON, std::string method, jsonrpc::RawJSON) {
        // The delay gives the end of the turn time to overtake the approval if the two were not
        // handled one after the other.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        add(method);
      });
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_TRUE((*client)->conn().Call(agent::Ctx::Background().WithTimeout(std::chrono::seconds(10)),
                                     "turn/start", R"({"threadId":"thr-1"})", nullptr));
  std::unique_lock lk(mu);
  // Waiting for at least three entries returns even if more arrive; the exact comparison below
  // then reports the surplus.
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return seen.size() >= 3; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"turn/started", "item/commandExecution/requestApproval",
                                            "turn/completed"}));
  // A late callback needs this lock to finish, so it is released before the client is closed.
  lk.unlock();
  (void)(*client)->Close(std::chrono::seconds(1));
}

TEST(Records, LenientForms) {
  // Starts as an image part, so a row whose input leaves the value alone is recognised by its
  // unchanged type.
  UserInput in{.type = "image", .url = "u"};
  struct Case {
    const char* raw;
    bool ok;
    std::string type, text;
  } cases[] = {
      {"", true, "image", ""},
      {" null ", true, "image", ""},
      {R"("hello")", true, "text", "hello"},
      {R"({"type":"text","text":"x"})", true, "text", "x"},
      {R"([1,2])", true, "image", ""},
      {R"("broken)", false, "image", ""},
  };
  for (const auto& c : cases) {
    // Decoding writes into its argument, so each row works on a fresh copy.
    UserInput v = in;
    EXPECT_EQ(bool(DecodeUserInput(c.raw, v)), c.ok) << c.raw;
    EXPECT_EQ(v.type, c.type) << c.raw;
    EXPECT_EQ(v.text, c.text) << c.raw;
  }
  using L = std::optional<std::vector<std::string>>;
  EXPECT_EQ(DecodeStringList(R"(["a","b"])"), L({"a", "b"}));
  EXPECT_EQ(DecodeStringList(R"("a")"), L({"a"}));
  // An empty text gives no list at all, not a list holding one empty text.
  EXPECT_EQ(DecodeStringList(R"("")"), L());
  EXPECT_EQ(DecodeStringList("7"), L());
  EXPECT_EQ(DecodeStringList(""), L());
  // The path is trimmed; in the next check "move_path" wins when both spellings are present.
  EXPECT_EQ(TargetMovePath(jsx::Decode(R"({"type":"update","movePath":" b "})").value()), "b");
  EXPECT_EQ(TargetMovePath(jsx::Decode(R"({"move_path":"a","movePath":"b"})").value()), "a");
}

}  // namespace
}  // namespace vesk::codex
