// The fast model's prompt and the reading of its answer lines.
#include "computer/fast_loop.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace vesk::computer {
namespace {

using computerapi::DoStepResult;
using computerapi::SnapElement;
using computerapi::SnapResult;

std::string golden(const std::string& name) { return std::string(VESK_COMPUTER_TESTDATA) + "/" + name; }

TEST(FastLoopTest, PromptGolden) {
  SnapResult snap{.AppName = "Mail", .WindowID = 42, .WindowTitle = "收件箱 \"重要\"\t", .Bounds = {0, 0, 1280.4, 799.6},
                  .Hint = "窗口较大，已截断"};
  // A label of 41 characters is cut to 40 and "…"; the value at 32.
  snap.Elements.push_back({.Ref = "@e1", .Role = "AXTextField", .Title = "  ", .Value = std::string(33, 'v'),
                           .Placeholder = std::string(41, 'p'), .Focused = true, .X = 10, .Y = 20, .Width = 100,
                           .Height = 31});
  snap.Elements.push_back({.Ref = "@e2", .Role = "AXButton", .Title = "发送\\\n", .HighRisk = true, .X = 300,
                           .Y = 700, .Width = 61, .Height = 20});
  snap.Elements.push_back({.Ref = "@e3", .Role = "AXStaticText", .Description = std::string(40, 'd')});
  for (int i = 4; i <= 125; ++i) snap.Elements.push_back({.Ref = fmt::format("@e{}", i), .Role = "AXCell",
                                                          .Title = fmt::format("第 {} 行", i), .X = 0, .Y = 10.0 * i,
                                                          .Width = 200, .Height = 10});
  std::vector<DoStepResult> steps;
  for (int i = 1; i <= 8; ++i) {
    steps.push_back({.Step = i, .Line = fmt::format("click @e{}", i), .Action = "click", .OK = i != 7,
                     .Error = i == 7 ? "找不到控件" : ""});
  }
  const std::string prompt = buildFastLoopPrompt("点击发送按钮", "Mail", &snap, steps, 7, true, "找不到控件");

  const std::string path = golden("fast_prompt.golden");
  if (std::getenv("VESK_UPDATE_GOLDEN")) std::ofstream(path, std::ios::binary) << prompt;
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(prompt, want.str());
  EXPECT_NE(prompt.find("@e120 [AXCell]"), std::string::npos);
  EXPECT_EQ(prompt.find("@e121 [AXCell]"), std::string::npos) << "120 controls at most";
  EXPECT_EQ(prompt.find("  2. click @e2"), std::string::npos) << "the last 6 steps only";

  // Without a snapshot, app, steps or error only the frame is left.
  const std::string bare = buildFastLoopPrompt("往下滚", "", nullptr, {}, 3, false, "");
  EXPECT_EQ(bare.find("【目标应用】"), std::string::npos);
  EXPECT_EQ(bare.find("【已执行步骤】"), std::string::npos);
  EXPECT_NE(bare.find("【剩余步数】3\n\n【当前窗口与可交互控件】\n\n请立即输出"), std::string::npos);
}

TEST(FastLoopTest, ActionLines) {
  struct Case {
    std::string line;
    std::optional<fastCommand> want;
  };
  const auto cmd = [](fastCommand c) { return std::optional<fastCommand>(std::move(c)); };
  const std::vector<Case> cases = {
      {"`click @e3`", cmd({.Line = "click @e3", .Action = "click", .Target = "@e3"})},
      {"- click @e3", cmd({.Line = "click @e3", .Action = "click", .Target = "@e3"})},
      {"* click 120,40", cmd({.Line = "click 120,40", .Action = "click", .Target = "120,40"})},
      {"12. click @e3 @e4", cmd({.Line = "click @e3 @e4", .Action = "click", .Target = "@e3"})},
      {"1234. click @e3", std::nullopt},
      {"```", std::nullopt},
      {"```text", std::nullopt},
      {"# 步骤", std::nullopt},
      {"// 注释", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"``", std::nullopt},
      {"CLICK @E2", cmd({.Line = "CLICK @E2", .Action = "click", .Target = "@E2"})},
      {"dblclick @e1", cmd({.Line = "dblclick @e1", .Action = "double-click", .Target = "@e1"})},
      {"Right_Click @e1", cmd({.Line = "Right_Click @e1", .Action = "right-click", .Target = "@e1"})},
      {"press", std::nullopt},
      {"key cmd+k", cmd({.Line = "key cmd+k", .Action = "press", .Key = "cmd+k"})},
      {"open \"Visual Studio Code\"",
       cmd({.Line = "open \"Visual Studio Code\"", .Action = "open", .Target = "Visual Studio Code"})},
      {"focus 微信 主窗口", cmd({.Line = "focus 微信 主窗口", .Action = "focus", .Target = "微信 主窗口"})},
      {"type @e4 \"hello big world\" --ENTER",
       cmd({.Line = "type @e4 \"hello big world\" --ENTER", .Action = "type", .Target = "@e4",
            .Text = "hello big world", .Enter = true})},
      {"type --clear 你好 世界",
       cmd({.Line = "type --clear 你好 世界", .Action = "type", .Text = "你好 世界", .Clear = true})},
      {"type @e4", cmd({.Line = "type @e4", .Action = "type", .Text = "@e4"})},
      {"type --enter", std::nullopt},
      {"type @e4 \"\"", std::nullopt},
      {"scroll", cmd({.Line = "scroll", .Action = "scroll", .Dir = "down", .Delta = 400})},
      {"scroll UP 250 50%,60%",
       cmd({.Line = "scroll UP 250 50%,60%", .Action = "scroll", .Target = "50%,60%", .Dir = "up", .Delta = 250})},
      {"scroll left -5 0 --target @E7",
       cmd({.Line = "scroll left -5 0 --target @E7", .Action = "scroll", .Target = "@E7", .Dir = "left",
            .Delta = 400})},
      {"scroll --target", cmd({.Line = "scroll --target", .Action = "scroll", .Dir = "down", .Delta = 400})},
      {"wait", cmd({.Line = "wait", .Action = "wait", .Ms = 300})},
      {"wait 20", cmd({.Line = "wait 20", .Action = "wait", .Ms = 20})},
      {"sleep 10s", cmd({.Line = "sleep 10s", .Action = "wait", .Ms = 10000})},
      {"wait soon", cmd({.Line = "wait soon", .Action = "wait", .Ms = 300})},
      {"done", cmd({.Line = "done", .Action = "done"})},
      {"done \"已发送给 张三\"", cmd({.Line = "done \"已发送给 张三\"", .Action = "done", .Summary = "已发送给 张三"})},
      {"stuck 找不到 按钮", cmd({.Line = "stuck 找不到 按钮", .Action = "stuck", .Summary = "找不到 按钮"})},
      {"我先看看界面", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ParseFastActionLine(c.line), c.want);
  }

  // What a wait really waits.
  for (auto [ms, want] : std::vector<std::pair<int64_t, int64_t>>{{300, 300}, {20, 100}, {49, 100}, {50, 50},
                                                                  {10000, 5000}}) {
    EXPECT_EQ(fastWaitDuration({.Action = "wait", .Ms = ms}).count(), want) << ms;
  }
}

TEST(FastLoopTest, TargetTokens) {
  for (std::string_view yes : {"@e1", "@E12", "@e", "10,20", " 10 , 20 ", "50%,20%", "1.5,-3"})
    EXPECT_TRUE(looksLikeTargetToken(yes)) << yes;
  for (std::string_view no : {"", "e1", "10", "10,20,30", "a,b", "10%%,20", "按钮", ","})
    EXPECT_FALSE(looksLikeTargetToken(no)) << no;
}

TEST(FastLoopTest, SnapshotHashAndSummary) {
  EXPECT_EQ(computeSnapHash(nullptr), "");
  EXPECT_EQ(summarizeSnapCompact(nullptr), "");
  SnapResult a{.AppName = "Mail", .WindowID = 7, .WindowTitle = "收件箱"};
  a.Elements.push_back({.Ref = "@e1", .Role = "AXButton", .Title = "发送", .X = 1});
  const std::string h = computeSnapHash(&a);
  ASSERT_EQ(h.size(), 16u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
  SnapResult moved = a;
  moved.Elements[0].X = 99;  // positions do not count
  EXPECT_EQ(computeSnapHash(&moved), h);
  SnapResult focused = a;
  focused.Elements[0].Focused = true;
  EXPECT_NE(computeSnapHash(&focused), h);
  SnapResult otherWindow = a;
  otherWindow.WindowID = 8;
  EXPECT_NE(computeSnapHash(&otherWindow), h);

  EXPECT_EQ(summarizeSnapCompact(&a), "当前窗口：Mail — 收件箱（可交互控件 1 个）");
  SnapResult untitled{.AppName = "Mail", .WindowTitle = " "};
  EXPECT_EQ(summarizeSnapCompact(&untitled), "当前窗口：Mail — (无标题)（可交互控件 0 个）");
  SnapResult hinted{.Hint = "Linux 暂不支持电脑控制，请使用远程浏览器"};
  EXPECT_EQ(summarizeSnapCompact(&hinted), "Linux 暂不支持电脑控制，请使用远程浏览器");
}

}  // namespace
}  // namespace vesk::computer
