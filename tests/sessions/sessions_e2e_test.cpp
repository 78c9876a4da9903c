// Session creation and the send pipeline with the real Claude Code program:
// the service runs in this process with its own providers, the program
// talks to a loopback fake of the Messages API, and requests go over the
// service's admin socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "config/config.h"
#include "localipc/localipc.h"
#include "server/server.h"
#include "server/state.h"
#include "support/agents.h"
#include "support/fake_messages.h"
#include "testkit/testkit.h"

namespace vesk {
namespace {

using ::testing::HasSubstr;
using testsupport::FakeMessagesAPI;
using testsupport::Text;

struct Answer {
  int status = 0;
  std::string body;
  jsx::Value json() const { return jsx::Decode(body).value_or(jsx::Value()); }
};

std::string Body(std::initializer_list<std::pair<std::string_view, jsx::Value>> members) {
  return jsx::Marshal(jsx::Value(jsx::Obj(members))).value_or("{}");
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
    for (const auto& [k, v] : env) env_.emplace_back(std::make_unique<testkit::ScopedEnv>(k, v));

    auto srv = server::Server::New(std::make_shared<config::Config>(),
                                   {.port = 0, .tlsPort = 0, .tlsHost = "127.0.0.1"});
    ASSERT_TRUE(srv) << srv.error().message;
    srv_ = std::move(*srv);
    auto stop = srv_->Run(true);
    ASSERT_TRUE(stop) << stop.error().message;
    stop_ = *stop;
  }
  void TearDown() override {
    if (stop_) stop_();
    srv_.reset();
  }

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
    if (!id.empty()) EXPECT_TRUE(api_->WaitConversation(1, std::chrono::seconds(60)));
    return id;
  }

  testkit::TempDir tmp_;
  std::string home_, work_;
  std::vector<std::unique_ptr<testkit::ScopedEnv>> env_;
  std::unique_ptr<FakeMessagesAPI> api_;
  std::unique_ptr<server::Server> srv_;
  std::function<void()> stop_;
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

}  // namespace
}  // namespace vesk
