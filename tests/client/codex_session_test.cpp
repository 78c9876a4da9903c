// Codex sessions end to end: the real service runs the real Codex CLI
// against a loopback fake of the Responses API; `new --agent codex`, `send`,
// `wait` and `view` drive a conversation, a fresh data home finds the thread
// and imports it, and deleting the session sends its rollout to the trash.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jsx/jsx.h"
#include "localipc/localipc.h"
#include "support/agents.h"
#include "support/e2e_util.h"
#include "support/fake_responses.h"
#include "support/vesk_cli.h"
#include "testkit/testkit.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class CodexSession : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = testsupport::AgentBin("codex");
    ASSERT_FALSE(bin_.empty()) << "the Codex CLI is not installed: run scripts/setup.sh";
    auto api = testsupport::FakeResponsesAPI::Start();
    ASSERT_TRUE(api) << api.error().message;
    api_ = std::move(*api);
    codexHome_ = cli_.Root() + "/codex-home";
    work_ = cli_.Root() + "/user/code/demo/app";  // new sessions must lie below the user's home
    fs::create_directories(codexHome_);
    fs::create_directories(work_);
    ASSERT_TRUE(testsupport::WriteCodexConfig(codexHome_, api_->BaseURL()));
    trash_ = cli_.Root() + "/trash";
    fs::create_directories(trash_);
    for (e2e::VeskCli* c : {&cli_, &fresh_}) {
      for (const auto& [k, v] : testsupport::CodexEnv(codexHome_)) c->SetEnv(k, v);
      c->SetEnv("VESK_CODEX_BIN", bin_);
      c->SetEnv("OPENAI_API_KEY", "fake-key");  // counts as a login
      c->SetEnv("VESK_CLAUDE_CMD", "-");
      c->SetEnv("VESK_NO_LOGIN_ENV", "1");
      c->SetEnv("VESK_NO_BROWSER", "1");
      c->SetEnv("VESK_TRASH_DIR", trash_);
      c->SetEnv("HOME", cli_.Root() + "/user");
      e2e::UseFreePorts(c->Home());
    }
    runtimeDir_ = e2e::UseOwnRuntimeDir(cli_);
    e2e::UseOwnRuntimeDir(fresh_);
    auto start = cli_.Run({"start"});
    ASSERT_TRUE(start) << start.error().message;
    ASSERT_EQ(start->code, 0) << start->out << start->err;
  }
  void TearDown() override {
    for (e2e::VeskCli* c : {&cli_, &fresh_})
      if (started(*c)) (void)c->Run({"stop"});
  }
  static bool started(e2e::VeskCli& c) { return fs::exists(c.Home() + "/server.pid"); }

  e2e::CliResult run(e2e::VeskCli& c, const std::vector<std::string>& args) {
    auto r = c.Run(args, {.timeout = std::chrono::seconds(90)});
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : e2e::CliResult{};
  }
  // One request on a service's admin socket.
  jsx::Value call(e2e::VeskCli& c, const std::string& runtimeDir, std::string method, std::string target,
                  std::string body = "") {
    testkit::ScopedEnv env;
    env.Set("XDG_RUNTIME_DIR", runtimeDir.c_str());
    localipc::Request req{.method = std::move(method), .target = target, .body = std::move(body)};
    if (!req.body.empty()) req.headers.push_back({"Content-Type", "application/json"});
    auto res = localipc::Call(c.Home(), req, {.deadline = localipc::After(std::chrono::seconds(30))});
    EXPECT_TRUE(res) << target;
    if (!res) return {};
    EXPECT_EQ(res->status, 200) << target << ": " << res->body;
    auto v = jsx::Decode(res->body);
    return v ? *v : jsx::Value();
  }
  std::vector<fs::path> rollouts() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(codexHome_ + "/sessions", ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file() && it->path().extension() == ".jsonl") out.push_back(it->path());
    return out;
  }

  e2e::VeskCli cli_, fresh_;
  std::unique_ptr<testsupport::FakeResponsesAPI> api_;
  std::string bin_, codexHome_, work_, trash_, runtimeDir_;
};

TEST_F(CodexSession, NewSendWaitViewDiscoverImportDelete) {
  api_->SetDefault({.items = {testsupport::ResponsesText("好的。")}});
  api_->Push({.items = {testsupport::ResponsesText("第一段回复。")}, .chunks = 3});
  auto created = run(cli_, {"new", work_, "--agent", "codex", "--title", "端到端"});
  ASSERT_EQ(created.code, 0) << created.err;
  const std::string id(jsx::Trim(created.out));
  EXPECT_THAT(created.err, testing::HasSubstr("已新建会话 " + id));

  auto sent = run(cli_, {"send", id, "你好"});
  EXPECT_EQ(sent.code, 0) << sent.err;
  auto waited = run(cli_, {"wait", id, "--timeout", "60"});
  EXPECT_EQ(waited.out, "空闲\n") << waited.err;
  auto viewed = run(cli_, {"view", id});
  EXPECT_EQ(viewed.out, "第一段回复。\n") << viewed.err;
  EXPECT_EQ(viewed.code, 0);
  auto listed = run(cli_, {"sessions"});
  EXPECT_THAT(listed.out, testing::HasSubstr("端到端"));
  EXPECT_FALSE(rollouts().empty());

  // A fresh data home on the same Codex home finds the thread and imports it.
  auto start = fresh_.Run({"start"});
  ASSERT_TRUE(start && start->code == 0) << (start ? start->err : start.error().message);
  const std::string freshRun = fresh_.Root() + "/run";
  jsx::Value found = call(fresh_, freshRun, "GET", "/api/sessions/discover");
  bool listedThere = false;
  if (const auto* l = jsx::Get(found, "sessions").AsList())
    for (const auto& s : *l)
      if (jsx::Str(jsx::Get(s, "session")) == id) {
        listedThere = true;
        EXPECT_EQ(jsx::Str(jsx::Get(s, "agent")), "codex");
        EXPECT_EQ(fs::weakly_canonical(jsx::Str(jsx::Get(s, "workspace"))), fs::weakly_canonical(work_));
      }
  EXPECT_TRUE(listedThere) << jsx::Marshal(found).value_or("");
  jsx::Value imported =
      call(fresh_, freshRun, "POST", "/api/sessions/import",
           jsx::Marshal(jsx::Value(jsx::Obj({{"agent", "codex"}, {"session", id}}))).value());
  EXPECT_EQ(jsx::Marshal(jsx::Get(imported, "imported")).value_or(""), "[" + jsx::Quote(id) + "]");
  auto viewedThere = run(fresh_, {"view", id});
  EXPECT_EQ(viewedThere.out, "第一段回复。\n") << viewedThere.err;

  // Deleting it in the fresh home moves the rollout to the trash.
  (void)run(fresh_, {"stop"});
  (void)run(cli_, {"stop"});
  auto restarted = fresh_.Run({"start"});
  ASSERT_TRUE(restarted && restarted->code == 0);
  call(fresh_, freshRun, "POST", "/api/sessions/" + id + "/delete", "{}");
  EXPECT_TRUE(rollouts().empty());
  EXPECT_FALSE(fs::is_empty(trash_));
}

// An agent inside a session that asks for permissions runs `new --top`: the
// session it makes asks too, and the command the model wants to run outside
// the sandbox waits for approval instead of running, until the person, not
// the agent, approves it.
TEST_F(CodexSession, NewFromAnAskingSessionAsksToo) {
  jsx::Value made = call(cli_, runtimeDir_, "POST", "/api/sessions",
                         jsx::Marshal(jsx::Value(jsx::Obj(
                                          {{"agent", "codex"}, {"workspace", work_}, {"skipPermissions", "0"}})))
                             .value());
  const std::string asking = jsx::Str(jsx::Get(made, "session"));
  ASSERT_FALSE(asking.empty());

  api_->SetDefault({.items = {testsupport::ResponsesText("好的。")}});
  api_->Push({.items = {testsupport::ResponsesCall(
                  "exec_command",
                  R"({"cmd":"touch made-by-child","sandbox_permissions":"require_escalated","justification":"建文件"})")}});
  auto created = cli_.Run({"new", work_, "--agent", "codex", "--top", "建一个文件"},
                          {.env = {{"VESK_SESSION_ID", asking}}, .timeout = std::chrono::seconds(90)});
  ASSERT_TRUE(created) << created.error().message;
  ASSERT_EQ(created->code, 0) << created->err;
  const std::string child(jsx::Trim(created->out));

  auto rowStatus = [&] {
    jsx::Value list = call(cli_, runtimeDir_, "GET", "/api/sessions");
    if (const auto* rows = jsx::Get(list, "sessions").AsList())
      for (const auto& r : *rows)
        if (jsx::Str(jsx::Get(r, "session")) == child) return jsx::Str(jsx::Get(r, "status"));
    return std::string();
  };
  EXPECT_TRUE(e2e::Eventually([&] { return rowStatus() == "waiting"; }, std::chrono::seconds(60)))
      << rowStatus();
  EXPECT_FALSE(fs::exists(work_ + "/made-by-child"));
  auto stored = jsx::Decode(ReadFile(cli_.Home() + "/sessions.json"));
  ASSERT_TRUE(stored);
  const jsx::Value& e = jsx::Get(*stored, child);
  EXPECT_EQ(jsx::Str(jsx::Get(e, "parent")), "");
  EXPECT_EQ(jsx::Marshal(jsx::Get(e, "requirePermissions")).value_or(""), "true");
  EXPECT_TRUE(jsx::Get(e, "skipPermissions").IsAbsent());

  // The approval is the person's: a process carrying the session's marker,
  // as every tool the agent runs does, is refused it and the command still
  // waits; the person's own call lets it run.
  const std::string key = "/api/sessions/" + child + "/key";
  std::string endpoint;
  {
    testkit::ScopedEnv env;
    env.Set("XDG_RUNTIME_DIR", runtimeDir_.c_str());
    endpoint = localipc::Endpoint(cli_.Home());
  }
  const std::string cmd = "VESK_SESSION_ID=" + asking + " curl -sS --max-time 20 --unix-socket '" + endpoint +
                          "' -X POST -H 'Content-Type: application/json' --data '{\"key\":\"enter\"}' "
                          "-w '\\n%{http_code}' 'http://vesk" + key + "'";
  std::string agents;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) agents.append(buf, n);
    ::pclose(f);
  }
  EXPECT_THAT(agents, testing::EndsWith("\n403"));
  EXPECT_THAT(agents, testing::HasSubstr("Agent 不能替你允许待确认的操作，请在 Vesk 中处理"));
  EXPECT_EQ(rowStatus(), "waiting");
  EXPECT_FALSE(fs::exists(work_ + "/made-by-child"));
  call(cli_, runtimeDir_, "POST", key, R"({"key":"enter"})");
  EXPECT_TRUE(e2e::Eventually([&] { return fs::exists(work_ + "/made-by-child"); }, std::chrono::seconds(60)));
}

}  // namespace
}  // namespace vesk
