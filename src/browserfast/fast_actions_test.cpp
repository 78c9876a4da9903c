/*
 * Feeds literal command lines to the parser and compares the complete resulting records, then
 * feeds lines that must give no action, and last calls the target helpers by themselves. The
 * accepted table and the refused list work as a pair: together they mark where a verb has enough
 * operands to run. The helper checks fix which number, point and selector forms count as a target.
 * No state passes from one test to another.
 */
#include "browserfast/fast_actions.h"

#include <gtest/gtest.h>

namespace vesk::browserfast {
namespace {

using A = BrowserFastAction;

// Fields a row does not name keep their defaults, and the comparison covers the whole record, so a
// stray value in an unrelated field fails too. Some rows settle ambiguous input: "type 3" types
// the digit because nothing follows it, while in 'type 3 "hello world"' the 3 is the target; "[0]"
// keeps its brackets because snapshot numbers start at 1; "scroll -5" falls back to 600 down and
// "wait soon" to 300 ms.
TEST(FastActionLines, ParsedLines) {
  struct Row {
    std::string line;
    A want;
  } rows[] = {
      {"1. click [5]", {.Line = "click [5]", .Action = "click", .Target = "5", .Executable = true}},
      {"- click 5", {.Line = "click 5", .Action = "click", .Target = "5", .Executable = true}},
      {"* click 5", {.Line = "click 5", .Action = "click", .Target = "5", .Executable = true}},
      {"`click 5`", {.Line = "click 5", .Action = "click", .Target = "5", .Executable = true}},
      {"12. CLICK 007", {.Line = "CLICK 007", .Action = "click", .Target = "7", .Executable = true}},
      {"Click #go", {.Line = "Click #go", .Action = "click", .Target = "#go", .Executable = true}},
      {"rclick 320,240", {.Line = "rclick 320,240", .Action = "right-click", .Target = "320,240", .Executable = true}},
      {"double_click [0]", {.Line = "double_click [0]", .Action = "double-click", .Target = "[0]", .Executable = true}},
      {R"(type 3 "hello world" --enter)",
       {.Line = R"(type 3 "hello world" --enter)", .Action = "type", .Target = "3", .Text = "hello world",
        .Enter = true, .Executable = true}},
      {R"(type "word")", {.Line = R"(type "word")", .Action = "type", .Text = "word", .Executable = true}},
      {"type 3", {.Line = "type 3", .Action = "type", .Text = "3", .Executable = true}},
      {"type --CLEAR", {.Line = "type --CLEAR", .Action = "type", .Clear = true, .Executable = true}},
      {R"(type #q "say \"hi\"")",
       {.Line = R"(type #q "say \"hi\"")", .Action = "type", .Target = "#q", .Text = R"(say "hi")", .Executable = true}},
      {"fill hello there", {.Line = "fill hello there", .Action = "type", .Text = "hello there", .Executable = true}},
      {"type --target [4] abc", {.Line = "type --target [4] abc", .Action = "type", .Target = "4", .Text = "abc",
                                 .Executable = true}},
      {"press Control+A", {.Line = "press Control+A", .Action = "press", .Key = "Control+A", .Executable = true}},
      {"open https://a.test/x", {.Line = "open https://a.test/x", .Action = "goto", .Target = "https://a.test/x",
                                 .Executable = true}},
      {"Refresh", {.Line = "Refresh", .Action = "reload", .Executable = true}},
      {"back", {.Line = "back", .Action = "back", .Executable = true}},
      {"scroll up 300", {.Line = "scroll up 300", .Action = "scroll", .Direction = "up", .Amount = 300,
                         .Executable = true}},
      {"scroll", {.Line = "scroll", .Action = "scroll", .Direction = "down", .Amount = 600, .Executable = true}},
      {"scroll -5", {.Line = "scroll -5", .Action = "scroll", .Direction = "down", .Amount = 600, .Executable = true}},
      {"scroll bottom up", {.Line = "scroll bottom up", .Action = "scroll-bottom", .Executable = true}},
      {"scroll_top", {.Line = "scroll_top", .Action = "scroll-top", .Executable = true}},
      {"wait 2s", {.Line = "wait 2s", .Action = "wait", .WaitMs = 2000, .Executable = true}},
      {"wait 1500", {.Line = "wait 1500", .Action = "wait", .WaitMs = 1500, .Executable = true}},
      {"wait soon", {.Line = "wait soon", .Action = "wait", .WaitMs = 300, .Executable = true}},
      {"sleep", {.Line = "sleep", .Action = "wait", .WaitMs = 300, .Executable = true}},
      {R"(done 已提交 "订单 42")", {.Line = R"(done 已提交 "订单 42")", .Action = "done", .Message = "已提交 订单 42"}},
      {"stuck", {.Line = "stuck", .Action = "stuck"}},
      {"handoff 需要扫码", {.Line = "handoff 需要扫码", .Action = "need_human", .Message = "需要扫码"}},
  };
  for (const auto& r : rows) {
    auto got = ParseBrowserFastActionLine(r.line);
    // ASSERT leaves the test on an empty result, since the next line dereferences it.
    ASSERT_TRUE(got) << r.line;
    EXPECT_EQ(*got, r.want) << r.line;
  }
}

// A verb without its operand is refused. Naming an element does not stand in for the text: "type
// --target 3" fails here, although "type --CLEAR" passes above.
TEST(FastActionLines, NotActions) {
  for (const char* line : {"", "   ", "```", "```text", "# click 5", "// click 5", "click", "- click", "type",
                           "type --target 3", "press", "goto", "hover 3", "我将点击按钮", "``"}) {
    EXPECT_FALSE(ParseBrowserFastActionLine(line)) << line;
  }
}

// 99999999999 does not fit a 32-bit int, so it is no snapshot number and comes back as the text it
// was.
TEST(FastActionLines, ReferencesAndTargets) {
  EXPECT_EQ(normalizeBrowserRefArg(" [12] "), "12");
  EXPECT_EQ(normalizeBrowserRefArg("[ 3 ]"), "3");
  EXPECT_EQ(normalizeBrowserRefArg("0"), "0");
  EXPECT_EQ(normalizeBrowserRefArg("99999999999"), "99999999999");
  EXPECT_EQ(normalizeBrowserRefArg(" .btn "), ".btn");
  for (const char* w : {"3", "[3]", "10,20", "#q", ".a", "[data-x]", "form [name=q]", "textarea", "myinput"}) {
    EXPECT_TRUE(looksLikeBrowserTarget(w)) << w;
  }
  // "1,2,3" has a comma too many and "a,b" has no numbers, so neither is a point; "0" and "-1" lie
  // below the first snapshot number.
  for (const char* w : {"hello", "0", "-1", "1,2,3", "a,b", "搜索"}) EXPECT_FALSE(looksLikeBrowserTarget(w)) << w;
  auto p = parseCoordTarget(" 1.5e2 , -3 ");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->x, 150);
  EXPECT_EQ(p->y, -3);
  // C number parsing accepts "nan" and "inf", so being finite is a rule of its own beside the
  // syntax.
  EXPECT_FALSE(parseCoordTarget("nan,1"));
  EXPECT_FALSE(parseCoordTarget("1,inf"));
  // Comparing the optional itself with 7 also fails when it is empty.
  EXPECT_EQ(parseSnapshotIndex("007"), 7);
  EXPECT_FALSE(parseSnapshotIndex("+7"));
  EXPECT_FALSE(parseSnapshotIndex("[0]"));
}

}  // namespace
}  // namespace vesk::browserfast
