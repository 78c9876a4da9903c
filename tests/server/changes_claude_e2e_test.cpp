// The files a real Claude Code turn changed: the program, driven against the
// fake Messages API, creates a file and then edits it; the `changes` action
// reads the turn back from the transcript as one composed hunk.
#include <gtest/gtest.h>

#include <filesystem>

#include "claude/provider.h"
#include "server/providers.h"
#include "server/testing.h"
#include "support/agents.h"
#include "support/fake_messages.h"

namespace vesk::server {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testsupport::FakeMessagesAPI;
using testsupport::FakeReply;

class ClaudeChangesE2E : public testing::ServiceTest {
 protected:
  void SetUp() override {
    bin_ = testsupport::AgentBin("claude");
    ASSERT_FALSE(bin_.empty()) << "Claude Code is not installed in " << testsupport::AgentCache()
                               << " (run scripts/setup.sh)";
    api_ = FakeMessagesAPI::Start().value();
    config_ = tmp_.Path("claude");
    work_ = tmp_.Path("projects/demo/work");
    std::filesystem::create_directories(config_);
    std::filesystem::create_directories(work_);
    for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"HOME", tmp_.path()},  // sessions may only use folders under the home
             {"VESK_CLAUDE_CMD", bin_},
             {"VESK_NO_LOGIN_ENV", "1"},
             {"CLAUDE_CONFIG_DIR", config_},
             {"VESK_PROJECTS", config_ + "/projects"}})
      env_.emplace_back(std::make_unique<testkit::ScopedEnv>(k, v));
    ServiceTest::SetUp();
    ASSERT_TRUE(RegisterProvider(state(), NewClaudeProvider(state())));
    auto* claude = dynamic_cast<claude::Provider*>(state().providerByKind.at("claude"));
    ASSERT_TRUE(claude);
    claude->Rt().SetLaunchEnv(testsupport::ClaudeCodeEnv(api_->BaseURL(), config_));
  }
  void TearDown() override {
    ServiceTest::TearDown();
    api_.reset();
  }

  static std::string Args(const jsx::ObjectPtr& o) { return jsx::Marshal(jsx::Value(o)).value(); }

  std::string bin_, config_, work_;
  std::vector<std::unique_ptr<testkit::ScopedEnv>> env_;
  std::unique_ptr<FakeMessagesAPI> api_;
};

TEST_F(ClaudeChangesE2E, WriteThenEditShowsAsOneComposedHunk) {
  const std::string file = work_ + "/notes.txt";
  api_->SetDefault(FakeReply{.blocks = {testsupport::Text("标题")}});
  api_->Push(FakeReply{.blocks = {testsupport::ToolUse(
                           "Write", Args(jsx::Obj({{"file_path", file}, {"content", "alpha\nbeta\ngamma\n"}})))}});
  api_->Push(FakeReply{.blocks = {testsupport::ToolUse("Read", Args(jsx::Obj({{"file_path", file}})))}});
  api_->Push(FakeReply{.blocks = {testsupport::ToolUse(
                           "Edit", Args(jsx::Obj({{"file_path", file}, {"old_string", "beta"}, {"new_string", "BETA"}})))}});
  api_->Push(FakeReply{.blocks = {testsupport::Text("改好了。")}});
  Start();
  testing::Answer made = Call("POST", "/api/sessions",
                              Args(jsx::Obj({{"agent", "claude"}, {"workspace", work_}, {"prompt", "写个文件再改一下"}})));
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string sid = jsx::Str(jsx::Get(made.json(), "session"));
  ASSERT_FALSE(sid.empty());
  ASSERT_TRUE(Eventually([&] { return api_->ScriptLeft() == 0; }, 90s)) << "the turn ran its script";
  ASSERT_TRUE(Eventually([&] { return jsx::Str(jsx::Get(RowIn(Overview(), sid), "status")) == "idle"; }, 60s));
  EXPECT_EQ(testkit::ReadAll(file), "alpha\nBETA\ngamma\n");

  // The result of the last tool call may land in the transcript just after
  // the row turns idle.
  std::string files;
  ASSERT_TRUE(Eventually([&] {
    testing::Answer a = Call("POST", "/api/sessions/" + sid + "/changes", R"({"from":0,"to":1e15})");
    files = jsx::Marshal(jsx::Get(a.json(), "files")).value_or("");
    return a.status == 200 && files.find("\"edits\":2") != std::string::npos;
  }, 30s)) << files;
  EXPECT_EQ(files, R"([{"path":")" + file +
                       R"(","edits":2,"created":true,"merged":true,"plus":3,"minus":0,)"
                       R"("hunks":[{"old":1,"new":1,"lines":["+alpha","+BETA","+gamma"]}],"more":0}])");

  // A sub-agent id that is not an id never reaches a file name.
  testing::Answer bad = Call("POST", "/api/sessions/" + sid + "/changes", R"({"from":0,"to":1e15,"agent":"../x"})");
  EXPECT_EQ(bad.status, 404);
  EXPECT_EQ(bad.error(), "会话记录不存在");
}

}  // namespace
}  // namespace vesk::server
