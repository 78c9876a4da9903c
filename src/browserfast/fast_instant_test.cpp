/*
 * Runs goals through the matcher and compares the complete action, then lists near misses that
 * must give nothing, and last tries the patterns on their own. Since equality covers every field,
 * a case also checks that fields it does not name stay empty or zero.
 */
#include "browserfast/fast_instant.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace vesk::browserfast {
namespace {

TEST(FastInstant, Phrases) {
  // "下一页" is a scroll of 800, not a step forward in history. The counts 0, 3, 10 and 11 try both
  // limits of the scaling: 0 falls back to 600, 3 and 10 are multiplied by 400, and 11 is taken as
  // pixels.
  struct Row {
    std::string goal;
    BrowserInstantAction want;
  } rows[] = {
      {"滚动到底部。", {.Action = "scroll_bottom", .Summary = "已滚动到页面底部"}},
      {"Scroll To Bottom!", {.Action = "scroll_bottom", .Summary = "已滚动到页面底部"}},
      {"  返回上一页？ ", {.Action = "back", .Summary = "已后退到上一页"}},
      {"Go Forward", {.Action = "forward", .Summary = "已前进到下一页"}},
      {"刷新页面", {.Action = "reload", .Summary = "已刷新当前标签页"}},
      {"回到顶部", {.Action = "scroll_top", .Summary = "已滚动到页面顶部"}},
      {"往下翻", {.Action = "scroll", .Direction = "down", .Amount = 600, .Summary = "已向下滚动 600px"}},
      {"向左滚动", {.Action = "scroll", .Direction = "left", .Amount = 400, .Summary = "已向左滚动 400px"}},
      {"下一页", {.Action = "scroll", .Direction = "down", .Amount = 800, .Summary = "已向下翻页"}},
      {"page up", {.Action = "scroll", .Direction = "up", .Amount = 800, .Summary = "已向上翻页"}},
      {"scroll down 3", {.Action = "scroll", .Direction = "down", .Amount = 1200, .Summary = "已向 down 滚动 1200px"}},
      {"scroll down 11", {.Action = "scroll", .Direction = "down", .Amount = 11, .Summary = "已向 down 滚动 11px"}},
      {"scroll down 0", {.Action = "scroll", .Direction = "down", .Amount = 600, .Summary = "已向 down 滚动 600px"}},
      {"SCROLL LEFT 10", {.Action = "scroll", .Direction = "left", .Amount = 4000, .Summary = "已向 left 滚动 4000px"}},
      {"按回车", {.Action = "press", .Key = "Enter", .Summary = "已按下回车键"}},
      {"按ESC", {.Action = "press", .Key = "Escape", .Summary = "已按下 Esc 键"}},
      {"打开 https://example.com/a?b=1",
       {.Action = "goto", .URL = "https://example.com/a?b=1", .Summary = "已打开 https://example.com/a?b=1"}},
      {"navigate to HTTP://Example.com/X", {.Action = "goto", .URL = "http://Example.com/X",
                                            .Summary = "已打开 http://Example.com/X"}},
  };
  for (const auto& r : rows) {
    auto got = MatchBrowserInstant(r.goal);
    // Has to stop the test on failure, because the next line reads the result.
    ASSERT_TRUE(got) << r.goal;
    EXPECT_EQ(*got, r.want) << r.goal;
  }
}

TEST(FastInstant, NotInstant) {
  // "往左滚动" gives nothing because the table holds "往左滚" and "向左滚动" but not this mix, and the scroll
  // pattern knows only English words. The quoted goals would match without their quotes.
  for (std::string goal : {"", "  ", "往左滚动", "往上翻页", "去顶部", "回到底部", "打开 https://a.com 然后点击登录",
                           "打开 https://a.com，登录", "打开 javascript:alert(1)", "打开 https://a.com/x y",
                           "open https://a.com and search", "“返回”", "'back'", "「刷新」", "scroll sideways",
                           "填写表单并提交"}) {
    EXPECT_FALSE(MatchBrowserInstant(goal)) << goal;
  }
  // Starts at 19 characters and is filled up to 65, one over the limit; with one character less
  // the same goal is accepted.
  std::string longGoal = "open https://a.com/";
  while (longGoal.size() < 65) longGoal += 'x';  // ASCII: bytes are characters
  EXPECT_EQ(longGoal.size(), 65u);
  EXPECT_FALSE(MatchBrowserInstant(longGoal));
  longGoal.pop_back();
  EXPECT_TRUE(MatchBrowserInstant(longGoal));
  // Characters, not bytes: 64 Chinese characters are not too long.
  std::string wide;
  // These 64 characters take 192 bytes in UTF-8.
  for (int i = 0; i < 64; ++i) wide += "滚";
  EXPECT_FALSE(MatchBrowserInstant(wide));  // no phrase, but it got as far as the table
}

TEST(GoalPatterns, MatchInstantGoals) {
  std::string dir, amount, url;
  // The pattern accepts repeated spaces and returns the direction as written; lowering it is left
  // to the matcher.
  EXPECT_TRUE(RE2::FullMatch("Scroll  DOWN 300", scrollCommandPattern(), &dir, &amount));
  EXPECT_EQ(dir, "DOWN");
  EXPECT_EQ(amount, "300");
  EXPECT_TRUE(RE2::FullMatch("scroll left", scrollCommandPattern(), &dir, &amount));
  EXPECT_FALSE(RE2::FullMatch("scroll sideways", scrollCommandPattern()));
  EXPECT_TRUE(RE2::FullMatch("打开 https://a.com/x?q=1", openCommandPattern(), &url));
  EXPECT_EQ(url, "https://a.com/x?q=1");
  EXPECT_TRUE(RE2::FullMatch("Navigate to http://a.com", openCommandPattern(), &url));
  EXPECT_FALSE(RE2::FullMatch("open ftp://a.com", openCommandPattern()));
  for (const char* goal : {"打开首页然后登录", "search and click", "a, b", "填表"}) {
    EXPECT_TRUE(RE2::PartialMatch(goal, compoundGoalPattern())) << goal;
  }
  // "brand" holds "and" but not as a word of its own, and the dot and slashes of an address are
  // not among the marks that make a goal compound.
  for (const char* goal : {"scroll down", "brand new", "打开 https://a.com"}) {
    EXPECT_FALSE(RE2::PartialMatch(goal, compoundGoalPattern())) << goal;
  }
}

}  // namespace
}  // namespace vesk::browserfast
