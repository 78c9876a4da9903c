/*
 * Compares whole prompts with text written out here, so a changed word, order or line break fails
 * the test. The rules and the closing request are repeated as literals instead of being taken from
 * the builder. One case fills every optional section, the other leaves them all out.
 */
#include "browserfast/fast_prompt.h"

#include <gtest/gtest.h>

namespace vesk::browserfast {
namespace {

// Must equal the builder's opening text to the byte; only the places where the literal is split
// differ.
constexpr std::string_view kRules =
    "你是 Vesk 远程浏览器极速执行器。禁止调用任何终端、外部工具或脚本，只输出纯动作行，每行一条指令，严禁输出解释或 Markdown 代码块。\n"
    "安全红线：遇到验证码/滑块/人机验证、登录/密码/MFA、支付/转账/删除/注销等高危页面或按钮时，严禁尝试绕过或点击，必须立即输出 need_human \"原因\"。\n"
    "允许的指令格式：\n"
    "- click <元素编号如 3 或 CSS选择器 或 x,y>\n"
    "- double-click <编号|选择器|x,y>\n"
    "- right-click <编号|选择器|x,y>\n"
    "- type [编号|选择器] \"文本\" [--clear] [--enter]\n"
    "- press <Enter|Escape|Tab|Backspace|ArrowDown|...>\n"
    "- scroll <down|up|left|right> [像素]\n"
    "- scroll-top / scroll-bottom\n"
    "- goto <http/https网址>\n"
    "- back / forward / reload\n"
    "- wait <毫秒>\n"
    "- need_human \"需人工接管的原因\"\n"
    "- done \"已完成的结果与提取摘要\"\n"
    "- stuck \"无法完成的原因\"\n"
    "\n";
constexpr std::string_view kAsk =
    "请立即输出下一步动作行（可直接输出 1-3 条确定性动作，改变界面后请停止输出，下一轮根据新快照确认目标已达成再输出 done \"...\"）：";

TEST(FastPrompt, RunWithEightSteps) {
  std::vector<browserapi::DoStepResult> steps;
  // Eight steps are two more than the list holds, and only the last one fails, so a single run
  // shows both the cut and the two outcomes.
  for (int i = 1; i <= 8; ++i) {
    steps.push_back({.step = i, .line = "click " + std::to_string(i), .action = "click", .ok = i != 8,
                     .error = i == 8 ? "元素已不存在" : ""});
  }
  // The goal's own line break is kept as it is, and the budget 15 - 8 is printed as 7.
  const std::string got = buildBrowserFastPrompt("填写表单\n并提交", "【增量页面快照】\n页面与上一轮完全一致\n",
                                                 steps, 15 - 8, true, "元素已不存在");
  const std::string want = std::string(kRules) +
                           "【网页子任务】填写表单\n并提交\n"
                           "【剩余步数】7\n"
                           "【注意】上一轮动作后页面未发生变化，请换一种操作方式或输出 stuck。\n"
                           "【上步报错】元素已不存在\n"
                           "【已执行步骤】\n"
                           "  3. click 3 -> 成功\n"
                           "  4. click 4 -> 成功\n"
                           "  5. click 5 -> 成功\n"
                           "  6. click 6 -> 成功\n"
                           "  7. click 7 -> 成功\n"
                           "  8. click 8 -> 失败(元素已不存在)\n"
                           "\n"
                           "【增量页面快照】\n页面与上一轮完全一致\n"
                           "\n" +
                           std::string(kAsk);
  EXPECT_EQ(got, want);
}

TEST(FastPrompt, FirstCycleHasNoOptionalSections) {
  const std::string got = buildBrowserFastPrompt("滚动", "【完整页面快照】\n", {}, 15, false, "");
  // With no notices and no steps, the blank line after the budget is followed directly by the page
  // text.
  EXPECT_EQ(got, std::string(kRules) + "【网页子任务】滚动\n【剩余步数】15\n\n【完整页面快照】\n\n" + std::string(kAsk));
}

}  // namespace
}  // namespace vesk::browserfast
