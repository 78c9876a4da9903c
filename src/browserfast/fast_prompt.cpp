/*
 * Builds the text one model turn is given, in a fixed order: rules, goal and budget, optional
 * notices, recent steps, page text, closing request. No state is kept between calls, so the caller
 * passes the whole situation each time.
 */
#include "browserfast/fast_prompt.h"

#include <fmt/format.h>

namespace vesk::browserfast {
namespace {

constexpr size_t kListedSteps = 6;

constexpr std::string_view kHead =
    "你是 Vesk 远程浏览器极速执行器。禁止调用任何终端、外部工具或脚本，只输出纯动作行，每行一条指令，严禁输出解释或 "
    "Markdown 代码块。\n"
    "安全红线：遇到验证码/滑块/人机验证、登录/密码/MFA、支付/转账/删除/注销等高危页面或按钮时，严禁尝试绕过或点击，"
    "必须立即输出 need_human \"原因\"。\n"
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

constexpr std::string_view kTail =
    "请立即输出下一步动作行（可直接输出 1-3 条确定性动作，改变界面后请停止输出，下一轮根据新快照确认目标已达成再输出 "
    "done \"...\"）：";

}  // namespace

std::string buildBrowserFastPrompt(std::string_view goal, std::string_view snapText,
                                   const std::vector<browserapi::DoStepResult>& steps, int remaining, bool unchanged,
                                   std::string_view lastError) {
  std::string out(kHead);
  out += fmt::format("【网页子任务】{}\n【剩余步数】{}\n", goal, remaining);
  if (unchanged) out += "【注意】上一轮动作后页面未发生变化，请换一种操作方式或输出 stuck。\n";
  if (!lastError.empty()) out += fmt::format("【上步报错】{}\n", lastError);
  if (!steps.empty()) {
    out += "【已执行步骤】\n";
    // Starts at the first of the last six without letting the unsigned subtraction wrap: 8 steps
    // start at index 2 and list steps 3 to 8, while 4 steps start at 0.
    for (size_t i = steps.size() > kListedSteps ? steps.size() - kListedSteps : 0; i < steps.size(); ++i) {
      const auto& s = steps[i];
      // Prints the step's own number, not its place in the list, so the numbering stays true after
      // older steps are cut.
      out += fmt::format("  {}. {} -> {}\n", s.step, s.line, s.ok ? std::string("成功") : "失败(" + s.error + ")");
    }
  }
  out += '\n';
  out += snapText;
  out += '\n';
  out += kTail;
  return out;
}

}  // namespace vesk::browserfast
