// The batch scripts of `vesk computer batch`: a JSON list of steps, or one
// command line per step in the words of the subcommands.
#include <cstdlib>

#include <fmt/format.h>

#include "base/strings.h"
#include "cli/computer.h"
#include "computerapi/parse.h"

namespace vesk::cli {

namespace cap = computerapi;

namespace {

using V = std::initializer_list<std::string_view>;

Error plain(std::string_view text) { return Error(Code::kInvalid, std::string(text)); }

Result<Flags> lineFlags(const std::vector<std::string>& words, V values, V switches) {
  return parseBrowserFlags(words, Names(values.begin(), values.size()), Names(switches.begin(), switches.size()));
}

// The options of a command that needs an exact count of words: any fault
// of the options, or another count, gives the command's own message.
Result<Flags> countedFlags(const std::vector<std::string>& words, V values, V switches, size_t count,
                           std::string_view message) {
  auto f = lineFlags(words, values, switches);
  if (!f || f->words.size() != count) return Fail(plain(message));
  return f;
}

std::string joinWords(const std::vector<std::string>& w, size_t from = 0) {
  std::string out;
  for (size_t i = from; i < w.size(); ++i) {
    if (i > from) out += ' ';
    out += w[i];
  }
  return out;
}

void place(cap::BatchStep& s, const Flags& f) {
  s.App = f.value("app");
  s.Window = f.value("window");
  s.Foreground = f.on("foreground");
  s.Activate = f.on("activate");
}

}  // namespace

std::vector<std::string> splitModifiers(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    std::string t = lowerTrim(cur);
    if (!t.empty()) out.push_back(std::move(t));
    cur.clear();
  };
  for (char c : text) {
    if (c == '+' || c == ',' || c == ' ') {
      flush();
    } else {
      cur += c;
    }
  }
  flush();
  return out;
}

Result<std::vector<std::string>> splitShellTokens(std::string_view line) {
  auto words = splitWords(line, {});
  if (!words) return Fail(plain("引号未闭合"));
  return std::move(*words);
}

Result<cap::BatchStep> parseComputerBatchLine(std::string_view command, const std::vector<std::string>& words) {
  const std::string cmd = AsciiLower(command);
  cap::BatchStep s;
  if (cmd == "key" || cmd == "press") {
    Flags f = TRY(countedFlags(words, {"app", "window"}, {"confirm", "foreground", "activate"}, 1, "key 需指定按键组合"));
    s.Action = "key";
    s.Key = f.words[0];
    place(s, f);
    s.Confirm = f.on("confirm");
  } else if (cmd == "snap" || cmd == "snapshot") {
    Flags f = TRY(lineFlags(words, {"app", "window", "scope", "max"}, {"activate", "interactive"}));
    s.Action = "snap";
    s.App = f.value("app");
    s.Window = f.value("window");
    s.Scope = f.value("scope");
    s.Max = parseInt(f.value("max")).value_or(0);
    s.Interactive = f.on("interactive");
    s.Activate = f.on("activate");
  } else if (cmd == "wait") {
    Flags f = TRY(lineFlags(words, {"text", "gone", "role", "app", "window", "timeout", "interval"}, {}));
    s.Action = "wait";
    s.Text = f.value("text");
    s.Gone = f.value("gone");
    s.Role = f.value("role");
    s.App = f.value("app");
    s.Window = f.value("window");
    s.Timeout = f.value("timeout");
    s.Interval = f.value("interval");
  } else if (cmd == "type") {
    Flags f = TRY(lineFlags(words, {"target", "app", "window"}, {"clear", "enter", "confirm", "foreground", "activate"}));
    s.Action = "type";
    s.Target = f.value("target");
    if (!f.has("target") && f.words.size() >= 2 &&
        (f.words[0].starts_with("@") || f.words[0].find(',') != std::string::npos)) {
      s.Target = f.words[0];
      s.Text = joinWords(f.words, 1);
    } else {
      s.Text = joinWords(f.words);
    }
    if (s.Text.empty()) return Fail(plain("type 缺少输入文本"));
    place(s, f);
    s.Clear = f.on("clear");
    s.Enter = f.on("enter");
    s.Confirm = f.on("confirm");
  } else if (cmd == "drag") {
    Flags f = TRY(countedFlags(words, {"app", "window"}, {"confirm"}, 2, "drag 需指定起点与终点"));
    s.Action = "drag";
    s.Target = f.words[0];
    s.To = f.words[1];
    s.App = f.value("app");
    s.Window = f.value("window");
    s.Confirm = f.on("confirm");
  } else if (cmd == "open") {
    Flags f = TRY(countedFlags(words, {}, {"wait"}, 1, "open 需指定 1 个应用名或 Bundle ID"));
    s.Action = "open";
    s.App = f.words[0];
    s.Wait = f.on("wait");
  } else if (cmd == "hover") {
    Flags f = TRY(countedFlags(words, {"app", "window"}, {"foreground", "activate"}, 1,
                               "hover 需指定 1 个目标（@eN 或 x,y）"));
    s.Action = "hover";
    s.Target = f.words[0];
    place(s, f);
  } else if (cmd == "sleep") {
    if (words.size() != 1) return Fail(plain("sleep 需指定时长（如 300ms）"));
    s.Action = "sleep";
    s.Duration = words[0];
  } else if (cmd == "click") {
    Flags f = TRY(countedFlags(words, {"app", "window", "mod", "wait-text", "wait-gone", "wait-timeout"},
                               {"right", "double", "confirm", "foreground", "activate"}, 1,
                               "click 需指定 1 个目标（@eN 或 x,y）"));
    s.Action = "click";
    s.Target = f.words[0];
    place(s, f);
    s.Right = f.on("right");
    s.Double = f.on("double");
    s.Confirm = f.on("confirm");
    s.Modifiers = splitModifiers(f.value("mod"));
    s.WaitText = f.value("wait-text");
    s.WaitGone = f.value("wait-gone");
    s.WaitTimeout = f.value("wait-timeout");
  } else if (cmd == "focus") {
    Flags f = TRY(countedFlags(words, {"app"}, {}, 1, "focus 需指定 1 个应用名或窗口引用（如 w1）"));
    s.Action = "focus";
    s.Target = f.words[0];
    s.App = f.value("app");
  } else if (cmd == "scroll") {
    Flags f = TRY(lineFlags(words, {"target", "app", "window"}, {"foreground", "activate"}));
    if (f.words.empty()) return Fail(plain("scroll 需指定方向"));
    s.Action = "scroll";
    s.Dir = AsciiLower(f.words[0]);
    s.Delta = 360;
    if (f.words.size() >= 2) {
      auto n = parseNumber(f.words[1]);
      if (!n || *n <= 0) return Fail(plain("scroll 像素须为正数"));
      s.Delta = *n;
    }
    if (f.has("target")) TRY(cap::ValidateTarget(f.value("target")));
    s.Target = f.value("target");
    place(s, f);
  } else {
    return Fail(plain(fmt::format("不支持的批处理步骤 {}", goQuote(cmd))));
  }
  return s;
}

Result<std::vector<cap::BatchStep>> parseComputerBatchInput(std::string_view text) {
  const std::string_view all = TrimSpace(text);
  if (all.empty()) return Fail(plain("标准输入为空：请传入 JSON 步骤数组或逐行动作脚本"));
  if (all.front() == '[') return decodeStepArray<cap::BatchStep>(all, "解析批处理 JSON 失败：");
  std::vector<cap::BatchStep> steps;
  TRY(forEachScriptLine(all, [&](std::string_view line, size_t lineNo) -> Status {
    auto words = splitShellTokens(line);
    if (!words) return Fail(plain(fmt::format("第 {} 行语法错误：{}", lineNo, words.error().message)));
    size_t skip = 0;
    if (words->size() >= 2 && (*words)[0] == "vesk" && (*words)[1] == "computer") {
      skip = 2;
    } else if (!words->empty() && (*words)[0] == "computer") {
      skip = 1;
    }
    if (words->size() <= skip) return {};
    const std::string command = (*words)[skip];
    const std::vector<std::string> rest(words->begin() + static_cast<std::ptrdiff_t>(skip) + 1, words->end());
    auto step = parseComputerBatchLine(command, rest);
    if (!step) return Fail(plain(fmt::format("第 {} 行（{}）：{}", lineNo, command, step.error().message)));
    steps.push_back(std::move(*step));
    return {};
  }));
  if (steps.empty()) return Fail(plain("未解析到有效的批处理步骤"));
  return steps;
}

}  // namespace vesk::cli
