#include "agent/fail.h"

#include <gtest/gtest.h>

namespace vesk::agent {
namespace {

std::string body(const Fail& f) {
  auto r = ReplyOf(f);
  return jsx::Marshal(jsx::Value(r.body)).value();
}

TEST(FailTest, ReplyStatusAndBody) {
  Fail withTrust = NewFail(409, "新会话需要确认");
  withTrust.Extra.Set("trust", 12);
  Fail trustNoMsg = NewFail(409, "");
  trustNoMsg.Extra.Set("trust", 12);
  Fail extraError = NewFail(400, "用这句");
  extraError.Extra.Set("error", "不是这句");
  extraError.Extra.Set("code", "bad");

  struct Case {
    const char* name;
    Fail fail;
    int status;
    std::string body;
  } cases[] = {
      {"plain", NewFail(404, "会话不存在"), 404, R"({"error":"会话不存在"})"},
      {"zero code is 500", NewFail(0, "坏了"), 500, R"({"error":"坏了"})"},
      {"empty extra, empty message", NewFail(403, ""), 403, R"({"error":""})"},
      {"extra and message", withTrust, 409, R"({"trust":12,"error":"新会话需要确认"})"},
      {"extra without message", trustNoMsg, 409, R"({"trust":12})"},
      {"message wins over extra", extraError, 400, R"({"error":"用这句","code":"bad"})"},
      {"formatted", Failf(410, "第 {} 题", 3), 410, R"({"error":"第 3 题"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReplyOf(c.fail).status, c.status);
    EXPECT_EQ(body(c.fail), c.body);
  }
}

TEST(FailTest, ErrorOfAbsentIsEmpty) {
  EXPECT_EQ(ErrorOf(std::nullopt), "");
  EXPECT_EQ(ErrorOf(NewFail(400, "不支持的按键")), "不支持的按键");
}

TEST(FailTest, MissingWorkspaceMsg) {
  struct {
    std::string path, want;
  } cases[] = {
      {"/home/u/demo", "会话所在文件夹已不存在（demo），历史对话仍可查看或归档"},
      {"  /home/u/demo/  ", "会话所在文件夹已不存在（demo），历史对话仍可查看或归档"},
      {"", "会话所在文件夹已不存在，历史对话仍可查看或归档"},
      {"   ", "会话所在文件夹已不存在，历史对话仍可查看或归档"},
      {"/", "会话所在文件夹已不存在，历史对话仍可查看或归档"},
      {".", "会话所在文件夹已不存在，历史对话仍可查看或归档"},
  };
  for (const auto& c : cases) EXPECT_EQ(MissingWorkspaceMsg(c.path), c.want) << c.path;
}

TEST(FailTest, ArchiveBlock) {
  struct {
    bool live;
    const char* status;
    bool compacting;
    std::optional<std::string> want;
  } cases[] = {
      {true, "waiting", true, "会话待确认，请先处理确认项"},
      {true, "busy", true, "会话压缩中，请等待压缩完成后再归档"},
      {true, "idle", true, "会话压缩中，请等待压缩完成后再归档"},
      {true, "busy", false, "会话进行中，请等待回复完成后再归档"},
      {true, "idle", false, std::nullopt},
      {false, "busy", true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto f = ArchiveBlock(c.live, c.status, c.compacting);
    ASSERT_EQ(f.has_value(), c.want.has_value()) << c.status;
    if (f) {
      EXPECT_EQ(f->Code, 409);
      EXPECT_EQ(f->Msg, *c.want);
    }
  }
}

TEST(FailTest, ValidSessionID) {
  EXPECT_TRUE(ValidSessionID("abcd_EF-"));
  EXPECT_TRUE(ValidSessionID(std::string(64, 'a')));
  EXPECT_FALSE(ValidSessionID("abc1234"));
  EXPECT_FALSE(ValidSessionID(std::string(65, 'a')));
  EXPECT_FALSE(ValidSessionID("abcd/../x"));
  EXPECT_FALSE(ValidSessionID("abcdefgh\n"));
}

}  // namespace
}  // namespace vesk::agent
