// Preview lines: the cleaning rules, and the line of an unread session that
// reaches the served overview after the collection that asked for it.
#include "server/search/preview.h"

#include <gtest/gtest.h>

#include "server/state/stamps.h"
#include "server/testing.h"

namespace vesk::server {
namespace {

using testing::Eventually;

// The cases pin how the steps combine. 47 x's, two spaces and yyyy collapse to 52 characters, the
// cut at 48 would end in the space, and that space goes before the ellipsis is added. Exactly 48
// characters stay whole, with no ellipsis.
TEST(PreviewText, CleaningRules) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"  plain  words\n\nhere ", "plain words here"},
      {"```go\nfmt.Println(1)\n  return\n```", "fmt.Println(1) return"},
      {"看这里：\n```\ncode\n```\n好了", "看这里： 好了"},
      {"<heartbeat id=1><prompt> 检查 构建 </prompt></heartbeat>", "检查 构建"},
      {"<heartbeat>nothing inside</heartbeat>", ""},
      {"<system-reminder>hidden</system-reminder>", ""},
      {"<USER_REQUEST>做这个</USER_REQUEST>", "做这个"},
      {"**粗体** 和 [链接](https://x.example/a) 以及 ![图](p.png)", "粗体 和 链接 以及 图"},
      {"# 标题\n- [x] 完成 `code`\n> 引用\n1. 第一", "标题 完成 code 引用 第一"},
      {"| a | b |\n|---|---|\n| 1 | 2 |", "a b 1 2"},
      {"line<br/>break ~~gone~~ __u__ *em*", "line break gone u em"},
      {std::string(47, 'x') + "  yyyy", std::string(47, 'x') + "…"},
      {std::string(48, 'x'), std::string(48, 'x')},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPreviewText(c.in), c.want) << c.in;
  // The limit counts characters, not bytes. Each 字 takes three bytes in UTF-8, so a limit of 48
  // bytes would leave 16 of them where 48 are expected.
  std::string han;
  for (int i = 0; i < 60; ++i) han += "字";
  std::string cut;
  for (int i = 0; i < 48; ++i) cut += "字";
  EXPECT_EQ(CleanPreviewText(han), cut + "…");
}

TEST(PreviewText, NewestUsefulItem) {
  using transcript::Item;
  // Items run from oldest to newest. The last three are newer than the expected answer, but one
  // cleans to nothing, one is commentary and one is a tool item.
  std::vector<Item> items = {
      {.ID = "1", .Kind = "user", .Text = "问一个问题"},
      {.ID = "2", .Kind = "text", .Text = "最后的回答"},
      {.ID = "3", .Kind = "text", .Text = "<system-reminder>x</system-reminder>"},
      {.ID = "4", .Kind = "text", .Text = "旁白", .Commentary = true},
      {.ID = "5", .Kind = "tool", .Text = "工具"},
  };
  EXPECT_EQ(ExtractSummaryFromItems(items), "最后的回答");
  // With the plain answer emptied, commentary is the next choice, ahead of the user's question.
  // The question is used once both are empty.
  items[1].Text = "";
  EXPECT_EQ(ExtractSummaryFromItems(items), "旁白");
  items[3].Text = "";
  EXPECT_EQ(ExtractSummaryFromItems(items), "问一个问题");
  // An idle peer item yields no line even though its text is not empty.
  EXPECT_EQ(ExtractSummaryFromItems({{.Kind = "peer", .Text = "空闲", .Idle = true}}), "");
}

class PreviewTest : public testing::ServiceTest {};

TEST_F(PreviewTest, UnreadRowsGetTheirLineLater) {
  auto fake = AddProvider("fake", "Fake Agent");
  AddSession("prev00000001", {.title = "预览", .workspace = home_, .added = 1700000000000, .agent = "fake"});
  AddSession("prev00000002", {.title = "已读", .workspace = home_, .added = 1700000000000, .agent = "fake"});
  for (const char* id : {"prev00000001", "prev00000002"}) {
    fake->SetHistory(id, {{.ID = "0.0", .Kind = "user", .Text = "问一下"},
                          {.ID = "1.0", .Kind = "text", .Text = "**回答**的内容"}});
    fake->SetLive(id, true);
  }
  Start();
  // A done time later than the seen time makes this session unread. The second session gets
  // neither mark and so stands for a read one.
  ASSERT_TRUE(state().done->SetAt("prev00000001", 2e12));
  ASSERT_TRUE(state().seen->SetAt("prev00000001", 1e12));
  Invalidate(state());
  // The line comes from the index (this agent keeps no file) once it has
  // the history; a read session never gets one.
  EXPECT_TRUE(Eventually([&] {
    Invalidate(state());
    return jsx::Str(jsx::Get(RowIn(Overview(), "prev00000001"), "summary")) == "回答的内容";
  }, std::chrono::seconds(20)));
  // Checked after the other row has its line, so the background work has demonstrably run by then.
  EXPECT_EQ(jsx::Str(jsx::Get(RowIn(Overview(), "prev00000002"), "summary")), "");
}

}  // namespace
}  // namespace vesk::server
