// The files a real Claude Code turn changed: the program, driven against the
// fake Messages API, creates a file and then edits it; the `changes` action
// reads the turn back from the transcript as one composed hunk.
#include <gtest/gtest.h>

#include <filesystem>

#include "claude_service.h"

namespace vesk::server {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testsupport::FakeReply;

class ClaudeChangesE2E : public testing::ClaudeServiceTest {
 protected:
  static std::string Args(const jsx::ObjectPtr& o) { return jsx::Marshal(jsx::Value(o)).value(); }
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
