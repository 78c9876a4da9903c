#include "keypoints/keypoints.h"

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "testkit/testkit.h"

namespace vesk::keypoints {
namespace {

TEST(SummarizeAsk, Labels) {
  struct Case {
    std::string text;
    int images;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"## Fix the build\nmore", 0, "Fix the build"},
      {"```\ncode here\n```\nthen explain", 0, "then explain"},
      {"---\n> **quoted** words", 0, "quoted words"},
      {"/usr/bin/env python3 is broken", 0, "env python3 is broken"},
      {R"(open 'C:\Users\me\proj\main.go' please)", 0, "open 'main.go' please"},
      {"see `/home/me/src/app.cpp` now", 0, "see app.cpp now"},
      {"call /api/v1/items please", 0, "call /api/v1/items please"},
      {"[Image #1]", 0, "图片"},
      {"", 2, "图片"},
      {"<system-reminder>hidden</system-reminder>  real   text ", 0, "real text"},
      {"<local-command-caveat>never closed", 0, ""},
      {std::string(100, 'a'), 0, std::string(60, 'a') + "…"},
      {"aaaaaaaaaaaaaaaaaaaa。bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", 0,
       "aaaaaaaaaaaaaaaaaaaa"},
      {"Short. " + std::string(80, 'x'), 0, "Short. " + std::string(53, 'x') + "…"},
      {"Is this the first question? " + std::string(80, 'y'), 0, "Is this the first question?"},
  };
  for (const Case& c : cases) EXPECT_EQ(SummarizeAsk(c.text, c.images), c.want) << c.text;
  EXPECT_EQ(truncateSentence("一二三四五六七八九十一二三四五六七八九十！" + std::string(60, 'z'), 60),
            "一二三四五六七八九十一二三四五六七八九十！");
}

TEST(SummarizeAsk, RequestsThatAreNoPoint) {
  EXPECT_TRUE(shouldSkipAsk("[来自 Alice] hi", 0));
  EXPECT_TRUE(shouldSkipAsk("【来自 Bob】 hi", 0));
  EXPECT_FALSE(shouldSkipAsk("[来自]", 0));
  EXPECT_FALSE(shouldSkipAsk("[来自 x\ny] hi", 0));
  EXPECT_TRUE(shouldSkipAsk("/compact", 0));
  EXPECT_TRUE(shouldSkipAsk("/review-pr now", 0));
  EXPECT_FALSE(shouldSkipAsk("/usr/bin/env words", 0));
  EXPECT_FALSE(shouldSkipAsk("/1abc", 0));
  EXPECT_TRUE(shouldSkipAsk("  ", 0));
  EXPECT_FALSE(shouldSkipAsk("  ", 1));
  EXPECT_EQ(formatTime(0), "");
  EXPECT_EQ(formatTime(1704067200999.9), "2024-01-01T00:00:00Z");
}

TEST(FromItems, JoinsRowsOfOneLine) {
  std::vector<transcript::Item> items(4);
  items[0] = {.ID = "10.0", .Time = 1704067200000, .Kind = "user", .Text = "first part"};
  items[1] = {.ID = "10.1", .Kind = "user", .Text = "second"};
  items[2] = {.ID = "20.0", .Kind = "text", .Text = "answer"};
  items[3] = {.ID = "30.0", .Kind = "user", .Text = "/compact"};
  std::vector<Point> points = FromItems(items);
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0], (Point{.off = 10, .start = 10, .ts = "2024-01-01T00:00:00Z", .label = "first part"}));
  EXPECT_EQ(jsx::Marshal(jsx::Value(ToJSON(points[0]))).value(),
            R"({"kind":"ask","off":10,"start":10,"ts":"2024-01-01T00:00:00Z","label":"first part"})");
  EXPECT_TRUE(FromItems({}).empty());
}

class Outline : public ::testing::Test {
 protected:
  void Write(const std::string& body, std::ios::openmode mode = std::ios::trunc) {
    std::ofstream(path_, std::ios::binary | mode) << body;
  }
  static std::string User(std::string_view text) {
    return fmt::format(R"({{"type":"user","timestamp":"2025-01-02T03:04:05Z","message":{{"role":"user","content":{}}}}})",
                       jsx::Quote(text)) + "\n";
  }
  std::vector<std::string> Labels() {
    std::vector<std::string> out;
    for (const Point& p : ForFormat(path_, "claude")) out.push_back(p.label);
    return out;
  }
  testkit::TempDir tmp_;
  std::string dir_ = tmp_.path(), path_ = dir_ + "/t.jsonl";
};

TEST_F(Outline, GrowsWithTheFileAndStartsOverWhenRewritten) {
  Write(User("one") + User("two"));
  EXPECT_EQ(Labels(), (std::vector<std::string>{"one", "two"}));
  Write(User("three"), std::ios::app);
  EXPECT_EQ(Labels(), (std::vector<std::string>{"one", "two", "three"}));
  Write(User("new"));
  EXPECT_EQ(Labels(), (std::vector<std::string>{"new"}));
  EXPECT_TRUE(ForFormat(dir_ + "/missing", "claude").empty());
}

TEST_F(Outline, ScannerResetRescansFromTheStart) {
  Write(User("x"));
  int calls = 0;
  Scanner scan = [&](const std::string&, int64_t from, int) {
    ++calls;
    transcript::AskScan r;
    if (from > 0) return transcript::AskScan{.restart = true};
    r.asks = {{.Off = 0, .Text = "again"}};
    r.end = 5;
    return r;
  };
  EXPECT_EQ(forWithScanner(path_, "agy", scan).size(), 1u);
  Write(User("more"), std::ios::app);
  std::vector<Point> points = forWithScanner(path_, "agy", scan);
  EXPECT_EQ(calls, 3);
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].label, "again");
}

}  // namespace
}  // namespace vesk::keypoints
