// The session words end to end: the real service runs the real Claude Code
// program against a loopback fake of the Messages API, and `new`, `send`,
// `wait` and `view` drive one conversation through it.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/claude_cli.h"
#include "jsx/jsx.h"

namespace vesk {
namespace {

using testsupport::FakeReply;

using ClaudeSession = testsupport::ClaudeCliTest;

TEST_F(ClaudeSession, NewSendWaitView) {
  api_->SetDefault(FakeReply{.blocks = {testsupport::Text("标题")}});
  api_->Push(FakeReply{.blocks = {testsupport::Text("第一段回复。")}, .chunks = 3});
  api_->Push(FakeReply{.blocks = {testsupport::Text("  第二轮的回复  ")}, .chunks = 2});
  auto created = run({"new", work_, "--model", "sonnet", "--effort", "high", "--title", "端到端"});
  ASSERT_EQ(created.code, 0) << created.err;
  const std::string id(jsx::Trim(created.out));
  EXPECT_THAT(created.err, testing::HasSubstr("已新建会话 " + id));

  auto sent = run({"send", id.substr(0, 8), "你好"});
  EXPECT_EQ(sent.code, 0) << sent.err;
  EXPECT_THAT(sent.err, testing::HasSubstr("已发送到「端到端」"));
  auto waited = run({"wait", "端到端", "--timeout", "60"});
  EXPECT_EQ(waited.out, "空闲\n") << waited.err;
  EXPECT_EQ(waited.code, 0);
  auto viewed = run({"view", id});
  EXPECT_EQ(viewed.out, "第一段回复。\n") << viewed.err;
  EXPECT_EQ(viewed.code, 0);

  // A second turn: `view` shows only what came after the last message.
  sent = run({"send", id, "再来一次"});
  EXPECT_EQ(sent.code, 0) << sent.err;
  waited = run({"wait", id, "--timeout", "60"});
  EXPECT_EQ(waited.code, 0) << waited.out << waited.err;
  viewed = run({"view", id});
  EXPECT_EQ(viewed.out, "第二轮的回复\n") << viewed.err;

  auto listed = run({"sessions"});
  EXPECT_THAT(listed.out, testing::HasSubstr(id.substr(0, 8)));
  EXPECT_THAT(listed.out, testing::HasSubstr("端到端"));
  EXPECT_EQ(api_->ScriptLeft(), 0u);
}

}  // namespace
}  // namespace vesk
