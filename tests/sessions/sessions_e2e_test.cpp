// Session creation and the send pipeline with the real Claude Code program:
// the service runs in this process with its own providers, the program
// talks to a loopback fake of the Messages API, and requests go over the
// service's admin socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "localipc/localipc.h"
#include "osutil/process.h"
#include "claude/provider.h"
#include "server/server.h"
#include "server/agents/sleep.h"
#include "server/server_state.h"
#include "support/agents.h"
#include "support/fake_messages.h"
#include "support/in_process_service.h"
#include "testkit/testkit.h"

namespace vesk {
namespace {

using ::testing::HasSubstr;
using testsupport::FakeMessagesAPI;
using testsupport::Text;

struct Answer {
  int status = 0;
  std::string body;
  jsx::Value json() const {
    auto v = jsx::Decode(body);
    return v ? *v : jsx::Value();
  }
};

std::string Body(std::initializer_list<std::pair<std::string_view, jsx::Value>> members) {
  return jsx::Marshal(jsx::Value(jsx::Obj(members))).value_or("{}");
}

// Asks `pred` every 20 ms until it holds or `limit` has passed.
bool Until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// What the program sent in one request (the whole body: the messages so far).
std::string Said(const testsupport::FakeRequest& r) { return r.body; }

class SessionsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string bin = testsupport::AgentBin("claude");
    ASSERT_FALSE(bin.empty()) << "Claude Code is not installed in " << testsupport::AgentCache()
                              << " (run scripts/setup.sh)";
    auto api = FakeMessagesAPI::Start();
    ASSERT_TRUE(api) << api.error().message;
    api_ = std::move(*api);
    home_ = tmp_.Path("home");
    work_ = tmp_.Path("user/code/work");  // sessions start only inside the home
    const std::string config = tmp_.Path("claude");
    for (const std::string& d : {home_, work_, config, tmp_.Path("user")}) std::filesystem::create_directories(d);
    std::map<std::string, std::string> env = testsupport::ClaudeServiceEnv(api_->BaseURL(), config, bin);
    env["VESK_HOME"] = home_;
    env["HOME"] = tmp_.Path("user");
    // Set before the service starts: its background tasks read the
    // environment, and a change beside them can free what they read.
    for (const auto& [k, v] : extraEnv()) env[k] = v;
    for (const auto& [k, v] : env) env_.emplace_back(std::make_unique<testkit::ScopedEnv>(k, v));

    auto started = srv_.Start();
    ASSERT_TRUE(started) << started.error().message;
  }
  void TearDown() override { srv_.Reset(); }
  virtual std::map<std::string, std::string> extraEnv() const { return {}; }

  Answer Call(std::string_view method, std::string_view target, std::string_view body = {}) {
    localipc::Request req{.method = std::string(method), .target = std::string(target), .body = std::string(body)};
    auto res = localipc::Call(home_, req, {.deadline = localipc::After(std::chrono::seconds(90))});
    if (!res) return {};
    return {res->status, res->body};
  }

  // Creates a session in `work_` whose first prompt the fake answers.
  std::string Create() {
    api_->Push({.blocks = {Text("你好，我在。")}});
    Answer a = Call("POST", "/api/sessions", Body({{"workspace", work_}, {"prompt", "第一句"}}));
    EXPECT_EQ(a.status, 200) << a.body;
    std::string id = jsx::Str(jsx::Get(a.json(), "session"));
    if (!id.empty()) { EXPECT_TRUE(api_->WaitConversation(1, std::chrono::seconds(60))); }
    return id;
  }

  // The text of every item the session's history holds, in order.
  std::string History(const std::string& id) {
    Answer a = Call("GET", "/api/sessions/" + id + "/items");
    EXPECT_EQ(a.status, 200) << a.body;
    return a.body;
  }

  // Sends `text` as the session's next message, which the fake answers with
  // `reply`; the program's request for it once the reply is in the history.
  std::string Turn(const std::string& id, const std::string& text, const std::string& reply) {
    const size_t n = api_->Conversation().size() + 1;
    api_->Push({.blocks = {Text(reply)}});
    Answer sent = Call("POST", "/api/sessions/" + id + "/send", Body({{"text", text}}));
    EXPECT_EQ(sent.status, 200) << sent.body;
    if (sent.status != 200 || !api_->WaitConversation(n, std::chrono::seconds(60))) return {};
    EXPECT_TRUE(Until([&] { return History(id).find(reply) != std::string::npos; }, std::chrono::seconds(30)));
    return Said(api_->Conversation().at(n - 1));
  }

  // The session's row says its turn is over.
  bool Idle(const std::string& id) {
    jsx::Value ov = Call("GET", "/api/sessions").json();
    if (const jsx::List* rows = jsx::Get(ov, "sessions").AsList())
      for (const jsx::Value& r : *rows)
        if (jsx::Str(jsx::Get(r, "session")) == id) return jsx::Str(jsx::Get(r, "status")) == "idle";
    return false;
  }

  testkit::TempDir tmp_;
  std::string home_, work_;
  std::vector<std::unique_ptr<testkit::ScopedEnv>> env_;
  std::unique_ptr<FakeMessagesAPI> api_;
  testsupport::InProcessService srv_;
};

TEST_F(SessionsE2E, CreateSendAndAShellCommand) {
  // Refusals come before the program is ever started.
  Answer unknown = Call("POST", "/api/sessions", Body({{"agent", "nope"}, {"workspace", work_}}));
  EXPECT_EQ(unknown.status, 400);
  Answer missing = Call("POST", "/api/sessions", Body({{"workspace", work_ + "/gone"}, {"prompt", "x"}}));
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(jsx::Str(jsx::Get(missing.json(), "error")), "文件夹不存在");
  EXPECT_TRUE(api_->Conversation().empty());

  const std::string id = Create();
  ASSERT_FALSE(id.empty());
  EXPECT_THAT(Said(api_->Conversation().at(0)), HasSubstr("第一句"));

  // A composer shell command never reaches the program.
  Answer shell = Call("POST", "/api/sessions/" + id + "/send", Body({{"text", "!echo 终端"}}));
  ASSERT_EQ(shell.status, 200) << shell.body;
  EXPECT_THAT(shell.body, HasSubstr("终端"));

  api_->Push({.blocks = {Text("收到第二句。")}});
  Answer sent = Call("POST", "/api/sessions/" + id + "/send", Body({{"text", "第二句"}}));
  ASSERT_EQ(sent.status, 200) << sent.body;
  ASSERT_TRUE(api_->WaitConversation(2, std::chrono::seconds(60)));
  const std::string second = Said(api_->Conversation().at(1));
  EXPECT_THAT(second, HasSubstr("第二句"));
  EXPECT_THAT(second, ::testing::Not(HasSubstr("echo 终端")));
}

TEST_F(SessionsE2E, TheHandOffBlockRidesOnTheFirstRealMessage) {
  const std::string id = Create();
  ASSERT_FALSE(id.empty());
  srv_->state().deferred->Put(id, "<vesk-handoff-context>\n前情：修复登录\n</vesk-handoff-context>");
  api_->Push({.blocks = {Text("好的。")}});
  Answer sent = Call("POST", "/api/sessions/" + id + "/send", Body({{"text", "继续"}}));
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(jsx::Str(jsx::Get(sent.json(), "text")), "继续");
  ASSERT_TRUE(api_->WaitConversation(2, std::chrono::seconds(60)));
  EXPECT_THAT(Said(api_->Conversation().at(1)), HasSubstr("前情：修复登录"));
}

TEST_F(SessionsE2E, ArchivedSessionComesBackAndTakesANewTurn) {
  const std::string id = Create();
  ASSERT_FALSE(id.empty());
  // A running turn refuses the archive: wait for the reply to be done.
  ASSERT_TRUE(Until([&] { return Idle(id); }, std::chrono::seconds(60)));
  Answer archived = Call("POST", "/api/sessions/" + id + "/archive", "{}");
  ASSERT_EQ(archived.status, 200) << archived.body;
  EXPECT_GT(srv_->state().list->Get(id)->archived, 0);
  Answer restored = Call("POST", "/api/sessions/" + id + "/unarchive", "{}");
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(srv_->state().list->Get(id)->archived, 0);

  const std::string second = Turn(id, "归档后的第二句", "我回来了。");
  EXPECT_THAT(second, HasSubstr("第一句")) << "the conversation goes on where it was";
  EXPECT_THAT(second, HasSubstr("归档后的第二句"));
}

TEST_F(SessionsE2E, ASessionStartedOutsideTheServiceIsImportedAndGoesOn) {
  // Claude Code run by hand in another folder, as a user would before
  // this service existed.
  const std::string legacy = tmp_.Path("user/code/legacy");
  std::filesystem::create_directories(legacy);
  api_->Push({.blocks = {Text("旧的回答。")}});
  auto ran = osutil::Run({.program = testsupport::AgentBin("claude"),
                          .args = {"-p", "旧的问题", "--output-format", "json"},
                          .dir = legacy},
                         {.timeout = std::chrono::seconds(90)});
  ASSERT_TRUE(ran) << ran.error().message;
  ASSERT_EQ(ran->status.code, 0) << ran->out << ran->err;
  const std::string id = jsx::Str(jsx::Get(jsx::Decode(ran->out).value_or(jsx::Value()), "session_id"));
  ASSERT_FALSE(id.empty()) << ran->out;
  ASSERT_EQ(api_->Conversation().size(), 1u);

  Answer found = Call("GET", "/api/sessions/discover?agent=claude");
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_THAT(found.body, HasSubstr(id));
  EXPECT_THAT(found.body, HasSubstr(legacy));

  // A bad pick among good ones stops the whole request before any write.
  Answer refused = Call("POST", "/api/sessions/import",
                        Body({{"sessions", jsx::List{jsx::Obj({{"session", id}}),
                                                     jsx::Obj({{"session", "00000000-0000-4000-8000-000000000000"}})}}}));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(jsx::Str(jsx::Get(refused.json(), "error")), "所选会话不在本机可导入历史清单中");
  EXPECT_FALSE(srv_->state().list->Has(id));

  Answer imported = Call("POST", "/api/sessions/import", Body({{"agent", "claude"}, {"session", id}}));
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_THAT(imported.body, HasSubstr(id));
  ASSERT_TRUE(srv_->state().list->Has(id));
  EXPECT_EQ(srv_->state().list->Get(id)->workspace, legacy);

  Answer opened = Call("POST", "/api/sessions/" + id + "/open", "{}");
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string before = History(id);
  EXPECT_THAT(before, HasSubstr("旧的问题"));
  EXPECT_THAT(before, HasSubstr("旧的回答。"));

  const std::string next = Turn(id, "导入后的新问题", "接着聊。");
  EXPECT_THAT(next, HasSubstr("旧的问题")) << "the agent resumed the imported conversation";
  EXPECT_THAT(next, HasSubstr("导入后的新问题"));
}

// Idle processes are closed after a second of quiet.
class SessionsSleepE2E : public SessionsE2E {
 protected:
  std::map<std::string, std::string> extraEnv() const override { return {{"VESK_SLEEP_AFTER", "1"}}; }
};

TEST_F(SessionsSleepE2E, AnIdleProcessIsClosedOnTheSecondQuietPass) {
  const std::string id = Create();
  ASSERT_FALSE(id.empty());
  server::Server::State& s = srv_->state();
  auto* claude = dynamic_cast<claude::Provider*>(s.providers.front().get());
  auto* sleeper = dynamic_cast<server::SleepProvider*>(s.providers.front().get());
  ASSERT_TRUE(claude && sleeper);
  ASSERT_TRUE(Until([&] { return claude->Rt().Has(id); }, std::chrono::seconds(30)));

  // Wait until the session has been idle past the threshold.
  auto picked = [&] {
    server::Invalidate(s);
    server::DataRef d = server::LoadOverview(s, false);
    return !sleeper->PickDrowsy(*d->ov, {}, {}).empty();
  };
  ASSERT_TRUE(Until(picked, std::chrono::seconds(30)));
  {
    server::DataRef d = server::LoadOverview(s, false);
    EXPECT_TRUE(sleeper->PickDrowsy(*d->ov, {}, {id}).empty()) << "the parent of a busy session stays";
    EXPECT_TRUE(sleeper->PickDrowsy(*d->ov, {id}, {}).empty()) << "a failed close waits for its hour";
  }
  server::SleepPass(s);
  EXPECT_TRUE(claude->Rt().Has(id)) << "one quiet pass is not enough";
  {
    // An action on the session holds its lock: the pass leaves it alone.
    auto held = s.keys.Hold(id);
    server::SleepPass(s);
    EXPECT_TRUE(claude->Rt().Has(id));
  }
  server::SleepPass(s);
  EXPECT_FALSE(claude->Rt().Has(id));
  EXPECT_TRUE(s.list->Has(id)) << "the session itself stays";

  // It comes back when used.
  EXPECT_THAT(Turn(id, "醒醒", "醒了。"), HasSubstr("第一句"));
}

}  // namespace
}  // namespace vesk
