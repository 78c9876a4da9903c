// The title rule, and renaming on a running service with a fake provider.
#include "server/sessions/rename.h"

#include <gtest/gtest.h>

#include "server/session_ops_testing.h"

namespace vesk::server {
namespace {

TEST(CleanTitleTest, Rule) {
  const std::string cjk60 = [] {
    std::string t;
    for (int i = 0; i < 60; ++i) t += "字";
    return t;
  }();
  const std::string astral31 = [] {
    std::string t;
    for (int i = 0; i < 31; ++i) t += "😀";
    return t;
  }();
  struct Case {
    std::string in, title, problem;
  } cases[] = {
      {"  a\nb\tc\r ", "a b c", ""},
      {"x\x01y\x7fz", "xyz", ""},
      {"\x01\x02 \n\t\u3000", "", "会话名不能为空"},
      {cjk60, cjk60, ""},
      {cjk60 + "字", "", "会话名不能超过 60 个字"},
      {astral31, "", "会话名不能超过 60 个字"},
      {astral31.substr(0, 30 * 4), astral31.substr(0, 30 * 4), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    CleanedTitle got = CleanTitle(c.in);
    EXPECT_EQ(got.title, c.title);
    EXPECT_EQ(got.problem, c.problem);
  }
}

using RenameTest = testing::SessionOpsTest;

TEST_F(RenameTest, RenamesKeepsTheFirstAutomaticTitleAndTellsTheAgent) {
  Listed("sess000001");
  testing::Answer a = Act("sess000001", "rename", R"({"title": " 新名字\n二 "})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Text(a.json()), R"({"ok":true,"session":"sess000001","title":"新名字 二","oldTitle":"t-sess000001"})");
  ASSERT_EQ(Act("sess000001", "rename", R"({"title": "third"})").status, 200);
  sessions::Entry e = Entry("sess000001");
  EXPECT_EQ(e.title, "third");
  EXPECT_TRUE(e.customTitle);
  EXPECT_EQ(e.sourceTitle, "t-sess000001");
  ASSERT_EQ(fake_->CallsOf("SyncTitle").size(), 2u);
  EXPECT_EQ(fake_->CallsOf("SyncTitle")[1].arg, "third");

  fake_->FailOn("SyncTitle", agent::NewFail(500, "read-only"), 1);
  EXPECT_EQ(Act("sess000001", "rename", R"({"title": "fourth"})").status, 200) << "the agent's copy is best effort";
}

TEST_F(RenameTest, Refusals) {
  Listed("done000001", "", 5);
  struct Case {
    std::string id, body;
    int status;
    std::string error;
  } cases[] = {
      {"nobody0001", R"({"title": "x"})", 404, "会话不存在"},
      {"x", R"({"title": "x"})", 404, "会话不存在"},
      {"done000001", R"({"title": ""})", 400, "会话名不能为空"},
      {"done000001", R"({"title": "x"})", 409, "会话已归档，恢复后再重命名"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + c.body);
    testing::Answer a = Act(c.id, "rename", c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.error(), c.error);
  }
  EXPECT_EQ(Entry("done000001").title, "t-done000001");
}

}  // namespace
}  // namespace vesk::server
