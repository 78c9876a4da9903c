// The fast model's vocabulary: the prompt of one cycle, the action lines it
// answers with, and their translation into desktop actions through
// `Execute`. Lines that match none of the rules are no action; the loop
// skips them.
#include "computer/fast_loop.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "base/strings.h"
#include "browserapi/parse.h"
#include "clikit/login.h"
#include "computer/manager.h"
#include "computerapi/parse.h"

namespace vesk::computer {
namespace {

// The instructions and `ParseFastActionLine` have to agree: a form offered here that the parser
// does not know would be dropped as no action. The parser also takes spellings not listed, such as
// "dblclick", "key" and "sleep".
constexpr std::string_view kPromptHead =
    "你是 Vesk 控屏极速执行器。禁止调用任何终端或工具，只输出纯动作行，每行一条指令，严禁输出解释或 Markdown 代码块。\n"
    "允许的指令格式：\n"
    "- click @eN 或 click x,y\n"
    "- double-click @eN\n"
    "- right-click @eN\n"
    "- type @eN \"文本\" [--clear] [--enter]\n"
    "- press <快捷键如 enter / esc / tab / cmd+k>\n"
    "- scroll <down|up|left|right> [像素] [--target @eN]\n"
    "- open \"应用名\"\n"
    "- focus \"窗口或应用\"\n"
    "- wait <毫秒>\n"
    "- done \"已完成的结果总结\"\n"
    "- stuck \"无法完成的原因\"\n\n";
constexpr std::string_view kPromptTail =
    "\n请立即输出下一步动作行（可直接连续输出 1-3 条确定性动作，改变界面后请停止输出，下一轮根据新快照确认目标已达成再输出 "
    "done \"...\"）：";
// These limits bound the length of the prompt: the first 120 elements, the last 6 steps, and
// labels and values cut by code points, not bytes.
constexpr size_t kPromptElements = 120;
constexpr size_t kPromptSteps = 6;
constexpr size_t kLabelRunes = 40;
constexpr size_t kValueRunes = 32;

constexpr int64_t kDefaultWaitMs = 300;
constexpr double kDefaultScroll = 400;
// A wait under 50 ms is raised to 100 ms and not to 50, so 49 gives 100 while 50 stays 50.
// Anything above 5 seconds is cut to that.
constexpr auto kShortestWait = std::chrono::milliseconds(50);
constexpr auto kRaisedWait = std::chrono::milliseconds(100);
constexpr auto kLongestWait = std::chrono::seconds(5);

// The first `n` code points of `s`, and "…" when there were more (a byte
// that starts no sequence counts as one).
std::string cutRunes(std::string_view s, size_t n) {
  size_t runes = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Continuation bytes (10xxxxxx) are passed over, so a cut can fall only where a sequence
    // starts and never splits a character.
    if ((static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) continue;
    // The cut waits for code point n + 1: with n = 3, "abc" comes back whole and "abcd" becomes
    // "abc…".
    if (runes == n) return std::string(s.substr(0, i)) + "…";
    ++runes;
  }
  return std::string(s);
}

std::string firstNonBlank(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts)
    if (!TrimSpace(t).empty()) return std::string(TrimSpace(t));
  return "";
}

// A whole decimal number (as a float parser reads one).
std::optional<double> decimal(std::string_view s) {
  // `std::from_chars` accepts a minus sign but no plus sign.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // The number must use up the whole text, so "12px" is none. The finite check is needed because
  // `from_chars` also reads "inf" and "nan".
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

std::string joined(const std::vector<std::string>& words, size_t from) {
  std::string out;
  for (size_t i = from; i < words.size(); ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

}  // namespace

// Sections without content are left out, except the window heading, which stays even when `snap`
// is null. The notes on an unchanged screen and on the last error stand before the steps and the
// snapshot.
std::string buildFastLoopPrompt(std::string_view goal, std::string_view app, const computerapi::SnapResult* snap,
                                const std::vector<computerapi::DoStepResult>& steps, int64_t remaining,
                                bool noChange, std::string_view lastError) {
  using browserapi::QuoteText;
  std::string b(kPromptHead);
  b += fmt::format("【子目标】{}\n", goal);
  if (!app.empty()) b += fmt::format("【目标应用】{}\n", app);
  b += fmt::format("【剩余步数】{}\n", remaining);
  if (noChange) b += "【注意】上一轮动作后屏幕控件未发生变化，请换一种操作方式或输出 stuck。\n";
  if (!lastError.empty()) b += fmt::format("【上步报错】{}\n", lastError);
  if (!steps.empty()) {
    b += "【已执行步骤】\n";
    // With 9 steps the loop starts at index 3 and prints the last 6. The size is compared first
    // because the unsigned subtraction would wrap for shorter lists. Each line shows the step's
    // own number, so the numbering stays true after the cut.
    for (size_t i = steps.size() > kPromptSteps ? steps.size() - kPromptSteps : 0; i < steps.size(); ++i) {
      const auto& s = steps[i];
      b += fmt::format("  {}. {} -> {}\n", s.Step, s.Line, s.OK ? std::string("成功") : "失败(" + s.Error + ")");
    }
  }
  b += "\n【当前窗口与可交互控件】\n";
  if (snap) {
    if (!snap->AppName.empty() || !snap->WindowTitle.empty()) {
      b += fmt::format("应用={} 窗口={} 尺寸={:.0f}×{:.0f}\n", snap->AppName, QuoteText(snap->WindowTitle),
                       snap->Bounds[2], snap->Bounds[3]);
    }
    if (!snap->Hint.empty()) b += fmt::format("提示：{}\n", snap->Hint);
    const size_t n = std::min(snap->Elements.size(), kPromptElements);
    for (size_t i = 0; i < n; ++i) {
      const auto& e = snap->Elements[i];
      // The reference comes first because it is the token the model has to repeat as a target. The
      // label is the first of title, description and placeholder that is not blank, and an empty
      // quoted text when all are.
      b += fmt::format("{} [{}] {}", e.Ref, e.Role,
                       QuoteText(cutRunes(firstNonBlank({e.Title, e.Description, e.Placeholder}), kLabelRunes)));
      if (!e.Value.empty()) b += " val=" + QuoteText(cutRunes(TrimSpace(e.Value), kValueRunes));
      if (e.Focused) b += " *focus";
      if (e.HighRisk) b += " !高危需确认";
      // The centre of the element, not its corner: an X of 100 with a width of 50 prints as 125.
      b += fmt::format(" ({:.0f},{:.0f})\n", e.X + e.Width / 2, e.Y + e.Height / 2);
    }
  }
  b += kPromptTail;
  return b;
}

bool looksLikeTargetToken(std::string_view token) {
  if (token.empty()) return false;
  if (token.starts_with("@e") || token.starts_with("@E")) return true;
  const size_t comma = token.find(',');
  // Exactly one comma is needed: "12" and "1,2,3" are no targets.
  if (comma == std::string_view::npos || token.find(',', comma + 1) != std::string_view::npos) return false;
  for (std::string_view part : {token.substr(0, comma), token.substr(comma + 1)}) {
    part = TrimSpace(part);
    // Each half may carry its own percent sign, so "50%,20.5%" passes as well as "640,360".
    if (part.ends_with('%')) part.remove_suffix(1);
    if (!decimal(part)) return false;
  }
  return true;
}

// Verbs are matched without regard to case. A verb that needs an argument and has none gives no
// action, while "done" and "stuck" are accepted bare, with an empty summary.
std::optional<fastCommand> ParseFastActionLine(std::string_view raw) {
  const std::string_view line = clikit::CleanFastActionLine(raw);
  if (line.empty()) return std::nullopt;

  fastCommand cmd{.Line = std::string(line)};
  const std::vector<std::string> tokens = clikit::SplitFastTokens(line);
  if (tokens.empty()) return std::nullopt;
  const std::string verb = AsciiLower(tokens[0]);
  const std::vector<std::string> args(tokens.begin() + 1, tokens.end());

  // Sets the action only when there is an argument, so each caller may read `args[0]` after it has
  // returned true.
  const auto needs = [&](std::string_view action) {
    if (args.empty()) return false;
    cmd.Action = std::string(action);
    return true;
  };
  if (verb == "click") {
    if (!needs("click")) return std::nullopt;
    cmd.Target = args[0];
  } else if (verb == "double-click" || verb == "double_click" || verb == "dblclick") {
    if (!needs("double-click")) return std::nullopt;
    cmd.Target = args[0];
  } else if (verb == "right-click" || verb == "right_click" || verb == "rclick") {
    if (!needs("right-click")) return std::nullopt;
    cmd.Target = args[0];
  } else if (verb == "press" || verb == "key") {
    if (!needs("press")) return std::nullopt;
    cmd.Key = args[0];
  } else if (verb == "open" || verb == "focus") {
    if (!needs(verb)) return std::nullopt;
    // All arguments are joined, so a name of several words works without quotes. The click verbs
    // and "press" take the first argument and ignore the rest.
    cmd.Target = joined(args, 0);
  } else if (verb == "type") {
    std::vector<std::string> words;
    for (const auto& a : args) {
      const std::string flag = AsciiLower(a);
      // The flags count at any position and in any case, and are never part of the typed text.
      if (flag == "--clear") {
        cmd.Clear = true;
      } else if (flag == "--enter") {
        cmd.Enter = true;
      } else {
        words.push_back(a);
      }
    }
    if (words.empty()) return std::nullopt;
    // The first word is a target only when text follows it: "type @e4 hello" types "hello" into
    // @e4, whereas "type 3,5" types "3,5" with no target.
    if (words.size() >= 2 && looksLikeTargetToken(words[0])) {
      cmd.Target = words[0];
      cmd.Text = joined(words, 1);
    } else {
      cmd.Text = joined(words, 0);
    }
    if (cmd.Text.empty()) return std::nullopt;
    cmd.Action = "type";
  } else if (verb == "scroll") {
    // A bare "scroll" is complete: down by 400. The arguments may come in any order, and ones that
    // fit no rule are ignored.
    cmd.Action = "scroll";
    cmd.Dir = "down";
    cmd.Delta = kDefaultScroll;
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string a = AsciiLower(args[i]);
      if (a == "up" || a == "down" || a == "left" || a == "right") {
        cmd.Dir = a;
      } else if (a == "--target") {
        // An explicit `--target` replaces a target seen earlier, and a bare one fills in only when
        // none is set. "@e5 --target @e2" and "--target @e2 @e5" therefore both give @e2. The
        // increment skips the value, so it is not read again as an argument.
        if (i + 1 < args.size()) cmd.Target = args[++i];
      } else if (looksLikeTargetToken(args[i])) {
        if (cmd.Target.empty()) cmd.Target = args[i];
      } else if (auto d = decimal(a); d && *d > 0) {
        cmd.Delta = *d;
      }
    }
  } else if (verb == "wait" || verb == "sleep") {
    cmd.Action = "wait";
    cmd.Ms = kDefaultWaitMs;
    if (!args.empty()) {
      auto d = computerapi::ParseDurationFlex(args[0], std::chrono::milliseconds(1));
      // An unreadable, zero or negative duration leaves the default of 300 ms. A positive one
      // below a millisecond is truncated to 0, which `fastWaitDuration` later raises to 100 ms.
      if (d && *d >= std::chrono::nanoseconds(1)) {
        cmd.Ms = std::chrono::duration_cast<std::chrono::milliseconds>(*d).count();
      }
    }
  } else if (verb == "done" || verb == "stuck") {
    cmd.Action = verb;
    cmd.Summary = joined(args, 0);
  } else {
    return std::nullopt;
  }
  return cmd;
}

// A fingerprint for telling whether two snapshots show the same state. It covers the window, the
// focus and each element's reference, role, title, value and flags. Positions and sizes are left
// out, so an element that only moved does not change it.
std::string computeSnapHash(const computerapi::SnapResult* snap) {
  if (!snap) return "";
  std::string in = fmt::format("{}|{}|{}|{}\n", snap->AppName, snap->WindowTitle, snap->WindowID, snap->FocusedRef);
  for (const auto& e : snap->Elements) {
    in += fmt::format("{}|{}|{}|{}|{}|{}\n", e.Ref, e.Role, e.Title, e.Value, e.Focused, e.Selected);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // The length is checked because the loop below reads 8 bytes of the digest, giving 16 hex
  // digits. A failed digest gives "", the same as a null snapshot.
  if (EVP_Digest(in.data(), in.size(), digest, &n, EVP_sha256(), nullptr) != 1 || n < 8) return "";
  std::string hex;
  for (unsigned int i = 0; i < 8; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::string summarizeSnapCompact(const computerapi::SnapResult* snap) {
  if (!snap) return "";
  // With neither an application nor a title to name, the snapshot's hint takes the place of the
  // sentence. The element count in the sentence is the full one, not the 120 the prompt shows.
  if (snap->AppName.empty() && snap->WindowTitle.empty()) return snap->Hint;
  return fmt::format("当前窗口：{} — {}（可交互控件 {} 个）", snap->AppName,
                     TrimSpace(snap->WindowTitle).empty() ? std::string("(无标题)") : snap->WindowTitle,
                     snap->Elements.size());
}

std::chrono::milliseconds fastWaitDuration(const fastCommand& cmd) {
  const auto d = std::chrono::milliseconds(cmd.Ms);
  if (d < kShortestWait) return kRaisedWait;
  return std::min<std::chrono::milliseconds>(d, kLongestWait);
}

// A wait is served here and never reaches `Execute`; the other actions become one JSON request
// each. "done" and "stuck" are not desktop actions and end in the error branch, so the caller has
// to handle them before this call.
HelperResult<void> Manager::executeFastCommand(const Scope& scope, std::string_view app, std::string_view window,
                                               std::string_view sessionID, const fastCommand& cmd) {
  if (cmd.Action == "wait") {
    // An interrupted sleep is reported as a failure with the scope's own cause, or as a
    // cancellation when it has none.
    if (!scope.Sleep(fastWaitDuration(cmd))) return std::unexpected(scope.Cause().value_or(ErrCanceled()));
    return {};
  }
  auto req = jsx::NewObject();
  if (!app.empty()) req->Set("app", app);
  if (!window.empty()) req->Set("window", window);
  if (!sessionID.empty()) req->Set("sessionId", sessionID);
  if (cmd.Action == "open") {
    req->Set("action", "open");
    // The application to open goes into the same member as `app` above, so it has to be set after
    // it.
    req->Set("app", cmd.Target);
    req->Set("wait", true);
  } else if (cmd.Action == "type") {
    req->Set("action", "type");
    req->Set("text", cmd.Text);
    if (!cmd.Target.empty()) req->Set("target", cmd.Target);
    if (cmd.Clear) req->Set("clear", true);
    if (cmd.Enter) req->Set("enter", true);
  } else if (cmd.Action == "click" || cmd.Action == "double-click" || cmd.Action == "right-click") {
    // The three clicks are one action in the request, told apart by the `double` and `right`
    // members.
    req->Set("action", "click");
    req->Set("target", cmd.Target);
    if (cmd.Action == "double-click") req->Set("double", true);
    if (cmd.Action == "right-click") req->Set("right", true);
  } else if (cmd.Action == "focus") {
    req->Set("action", "focus");
    req->Set("target", cmd.Target);
  } else if (cmd.Action == "press") {
    req->Set("action", "key");
    req->Set("key", cmd.Key);
  } else if (cmd.Action == "scroll") {
    const std::string_view dir = TrimSpace(cmd.Dir);
    req->Set("action", "scroll");
    req->Set("dir", dir.empty() ? "down" : dir);
    // The parser always fills in direction and distance. These defaults serve a command put
    // together in another way.
    req->Set("delta", cmd.Delta > 0 ? cmd.Delta : kDefaultScroll);
    if (!cmd.Target.empty()) req->Set("target", cmd.Target);
  } else {
    return std::unexpected(Error(Code::kInvalid, fmt::format("不支持的动作指令：{}", cmd.Action)));
  }
  auto r = Execute(scope, req);
  if (!r) return std::unexpected(std::move(r).error());
  return {};
}

}  // namespace vesk::computer
