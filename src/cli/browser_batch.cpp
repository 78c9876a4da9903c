// `vesk browser batch`, `eval` and `shot`, the viewport body and line, and
// the goal-run printout.
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/strings.h"
#include "browserapi/parse.h"
#include "cli/browser.h"
#include "config/config.h"
#include "config/files.h"

namespace vesk::cli {

namespace bap = browserapi;

namespace {

using V = std::initializer_list<std::string_view>;

// Turns command-line words or standard input into action bodies for the browser service and prints
// its replies. Batch text becomes a list of steps, one JSON object or command line at a time, and
// goes out as a single request. The eval and shot commands build one body each, and all three send
// theirs through browserActWithProfile. A viewport line in a batch gets its rules from
// buildViewportPayload, so its refusals read the same as for any other caller of that function.
// Parsing finishes before anything is sent, so a bad line stops the whole batch with no step run.
Error plain(std::string_view text) { return Error(Code::kInvalid, std::string(text)); }

// Lets a braced list at the call site name the options that take a value, then the switches that
// take none. The lists live until the call ends, which is as long as the views over them are
// needed.
Result<Flags> subFlags(std::string_view sub, Words words, V values, V switches) {
  return parseSubBrowserFlags(sub, words, Names(values.begin(), values.size()), Names(switches.begin(), switches.size()));
}

}  // namespace

// --- batch grammar -----------------------------------------------------------------

std::pair<std::string, std::string> splitFirstBatchWord(std::string_view text) {
  // Expects text with no blank in front: a leading space would give an empty first word. "click
  // 3" gives "click" and "3"; a lone "snapshot" gives itself and an empty rest.
  const size_t end = text.find_first_of(" \t");
  if (end == std::string_view::npos) return {std::string(text), ""};
  std::string_view rest = text.substr(end);
  // find_first_not_of gives npos when the rest is all blanks; the cap at its size then empties it,
  // where remove_prefix(npos) would be undefined.
  rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
  return {std::string(text.substr(0, end)), std::string(rest)};
}

Result<std::vector<std::string>> splitBatchLine(std::string_view text) {
  // An empty quoted word counts as a word, so `type "" x` yields the two words "" and "x" and the
  // typed text is " x". A backslash with nothing after it fails like an open quote, which is why
  // the error below names both.
  auto words = splitWords(text, {.emptyQuotedWord = true, .loneBackslashFails = true});
  if (!words) return Fail(plain("存在未闭合的引号或转义符"));
  return std::move(*words);
}

// Reads options from the front until the first word that is none; from there the text is the
// expression as written, with quotes and inner spacing kept. `--tab='3'  a  +  b ` gives tab "3"
// and expression "a  +  b".
Result<EvalTail> parseBatchEvalTail(std::string_view text) {
  EvalTail t;
  // The tail is cut at blanks without regard to quotes, so a quoted tab value still carries its
  // quotes here. All quotes of either kind are stripped from both ends, matched or not.
  auto unquote = [](std::string_view s) {
    while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
    return std::string(s);
  };
  std::string rest(TrimSpace(text));
  while (!rest.empty()) {
    // Both parts are copies, so rest can be reassigned below while they are in use.
    auto [word, after] = splitFirstBatchWord(rest);
    // Ends the options, so an expression may itself start with dashes: `-- --x` gives "--x".
    if (word == "--") {
      t.expr = std::string(TrimSpace(after));
      break;
    }
    if (word == "--tab") {
      auto [value, tail] = splitFirstBatchWord(after);
      // Reached when --tab is the last word. A tab with nothing after it, as in `--tab 1`, passes
      // here, empties rest and fails at the missing expression instead.
      if (value.empty()) return Fail(plain("eval 选项 --tab 缺少参数值"));
      t.tab = unquote(value);
      rest = std::string(TrimSpace(tail));
      continue;
    }
    if (word.starts_with("--tab=")) {
      t.tab = unquote(std::string_view(word).substr(6));
      rest = std::string(TrimSpace(after));
      continue;
    }
    t.expr = std::string(TrimSpace(rest));
    break;
  }
  // Covers both an empty tail and one that held options or a "--" with nothing behind them.
  if (t.expr.empty()) return Fail(plain("eval 缺少表达式"));
  return t;
}

Result<bap::BatchStep> parseBatchCommandLine(std::string_view line) {
  auto [first, rest] = splitFirstBatchWord(line);
  // Aliases are folded before the branches, so `js` arrives as "eval", `fill` as "type" and `nav`
  // as "goto". The word as typed stays in first for the error at the end.
  const std::string cmd = canonicalBrowserSub(first);
  bap::BatchStep s;
  // Must come before splitBatchLine: JavaScript such as `a["b"]` would lose its quotes there, and
  // an apostrophe in it could fail as an open quote.
  if (cmd == "eval") {
    EvalTail t = TRY(parseBatchEvalTail(rest));
    s.action = "eval";
    s.tab = t.tab;
    s.expr = t.expr;
    return s;
  }
  const std::vector<std::string> words = TRY(splitBatchLine(rest));
  // The step carries the canonical name, not the alias that was typed.
  s.action = cmd;
  if (cmd == "goto") {
    Flags f = TRY(subFlags(cmd, words, {"tab", "url"}, {}));
    s.tab = f.value("tab");
    s.url = f.trimmed("url");
    // --url wins; the first plain word counts only when the option is missing or blank.
    if (s.url.empty() && !f.words.empty()) s.url = std::string(TrimSpace(f.words[0]));
    if (s.url.empty()) return Fail(plain("goto 缺少目标网址"));
  } else if (cmd == "back" || cmd == "reload" || cmd == "forward") {
    Flags f = TRY(subFlags(cmd, words, {"tab"}, {}));
    s.tab = f.value("tab");
  } else if (cmd == "type") {
    Flags f = TRY(subFlags(cmd, words, {"tab", "target", "retry"}, {"clear", "enter", "force", "wait-clickable"}));
    s.tab = f.value("tab");
    s.target = f.value("target");
    // Words are joined with one space, so runs of blanks survive only inside quotes. `type "hello
    // world" --enter` gives "hello world", with the switch taken out of the text.
    s.text = Join(f.words, " ");
    s.clear = f.on("clear");
    s.enter = f.on("enter");
    s.force = f.on("force");
    s.retry = f.value("retry");
    s.waitClickable = f.on("wait-clickable");
  } else if (cmd == "wait") {
    Flags f = TRY(subFlags(cmd, words, {"tab", "selector", "gone", "text", "js", "timeout", "interval"}, {}));
    s.tab = f.value("tab");
    s.selector = f.value("selector");
    s.gone = f.value("gone");
    s.text = f.value("text");
    s.js = f.value("js");
    // Both times stay text: "2s" is passed on as written, with no check here.
    s.timeout = f.value("timeout");
    s.interval = f.value("interval");
  } else if (cmd == "press") {
    Flags f = TRY(subFlags(cmd, words, {"tab"}, {}));
    if (f.words.empty()) return Fail(plain("press 缺少按键参数"));
    s.tab = f.value("tab");
    s.key = f.words[0];
  } else if (cmd == "sleep") {
    if (words.empty()) return Fail(plain("sleep 缺少时长参数（如 300ms）"));
    // Taken from the split words without the option parser, as sleep has no options. The duration
    // is passed on as text, such as "300ms".
    s.duration = words[0];
  } else if (cmd == "click") {
    Flags f = TRY(subFlags(cmd, words, {"tab", "ref", "target", "retry", "wait-gone", "wait-timeout"},
                           {"right", "double", "wait-clickable", "force"}));
    s.tab = f.value("tab");
    // Target, ref and plain words are reduced to one target string by the shared resolver: `click
    // 10 20` becomes "10,20".
    s.target = TRY(resolveClickTarget(cmd, f));
    s.right = f.on("right");
    s.doubleClick = f.on("double");
    s.force = f.on("force");
    s.retry = f.value("retry");
    s.waitClickable = f.on("wait-clickable");
    s.waitGone = f.value("wait-gone");
    s.waitTimeout = f.value("wait-timeout");
  } else if (cmd == "scroll") {
    Flags f = TRY(subFlags(cmd, words, {"tab"}, {}));
    if (f.words.empty()) return Fail(plain("scroll 缺少方向参数"));
    s.tab = f.value("tab");
    s.dir = f.words[0];
    // The distance when no second word is given. A given one must be a number above zero, since
    // the direction is already told by the first word.
    s.delta = 600;
    if (f.words.size() >= 2) {
      auto n = parseNumber(f.words[1]);
      if (!n || *n <= 0) return Fail(plain("scroll 像素必须为正数"));
      s.delta = *n;
    }
  } else if (cmd == "dialog") {
    Flags f = TRY(subFlags(cmd, words, {"tab", "text"}, {}));
    s.tab = f.value("tab");
    s.text = f.value("text");
    // An absent word becomes "", which falls in the status group, so a bare `dialog` asks for the
    // state and answers nothing.
    const std::string w = f.words.empty() ? "" : lowerTrim(f.words[0]);
    if (w == "accept" || w == "ok" || w == "yes") {
      s.mode = "accept";
      s.accept = true;
    } else if (w == "dismiss" || w == "cancel" || w == "no") {
      s.mode = "dismiss";
      s.accept = false;
    } else if (w == "status" || w == "get" || w == "check" || w.empty()) {
      // accept is left unset here. Dismiss sets it to false, which does show in the step's JSON,
      // so the two stay distinguishable.
      s.mode = "status";
    } else {
      return Fail(plain(fmt::format("dialog 不支持的操作「{}」（可选 accept / dismiss / status）", w)));
    }
  } else if (cmd == "snapshot") {
    Flags f = TRY(subFlags(cmd, words, {"tab", "max", "scope"}, {}));
    s.tab = f.value("tab");
    s.scope = f.value("scope");
    // Without the option, max keeps its default rather than being treated as an invalid 0.
    if (f.has("max")) {
      auto n = parseInt(f.value("max"));
      // The upper bound has to be checked before the cast to int below, which would otherwise
      // change a larger number.
      if (!n || *n < 1 || *n > INT32_MAX) return Fail(plain("snapshot --max 必须为正整数"));
      s.max = static_cast<int>(*n);
    }
  } else if (cmd == "viewport") {
    Flags f = TRY(subFlags(cmd, words, {"dpr"}, {"desktop", "mobile", "landscape", "auto"}));
    // The body is built by the shared rules, then read back member by member into the step.
    // queryOnly is not carried over: a bare `viewport` is a step with an action and no other
    // member.
    ViewportPayload p = TRY(buildViewportPayload(f));
    const jsx::Value b(p.body);
    s.preset = StrField(b, "preset");
    s.width = static_cast<int>(IntField(b, "width"));
    s.height = static_cast<int>(IntField(b, "height"));
    s.dpr = NumField(b, "dpr");
    // Copied only when present, so a preset or --auto leaves mobile unset instead of sending
    // false.
    if (p.body->Has("mobile")) s.mobile = BoolField(b, "mobile");
    s.automatic = BoolField(b, "auto");
  } else {
    // Quotes the word as typed, so `Shot a.png` is reported as "Shot" and not in lower case.
    return Fail(plain(fmt::format("不支持的批处理命令「{}」", first)));
  }
  return s;
}

// Accepts three shapes: a JSON array of steps, an object with a steps list, or a script with one
// step per line. The first character picks the shape, and the script is the fallback for an object
// that does not fit.
Result<std::vector<bap::BatchStep>> parseBatchInput(std::string_view text) {
  const std::string_view all = TrimSpace(text);
  if (all.empty()) return Fail(plain("批处理输入为空，请传入 JSON 数组或简洁命令行"));
  // A leading bracket settles it: a broken or empty array is an error and is not retried as lines.
  if (all.front() == '[') return decodeStepArray<bap::BatchStep>(all, "解析批处理 JSON 数组失败：");
  if (all.front() == '{') {
    // Failing here is no error, because a script may also start with a JSON line.
    // `{"action":"press","key":"Enter"}` followed by `goto a.test` does not decode as one object
    // and goes on to the line reader, as does an object whose steps are empty.
    if (auto v = jsx::Decode(all); v && v->AsObject()) {
      if (auto steps = decodeStepList<bap::BatchStep>(jsx::Get(*v, "steps")); steps && !steps->empty()) return steps;
    }
  }
  std::vector<bap::BatchStep> steps;
  // Blank lines and lines starting with # or // do not reach the callback, so line.front() has a
  // character to read. lineNo counts from 1 over the lines of the input, so errors match what the
  // user wrote.
  TRY(forEachScriptLine(text, [&](std::string_view line, size_t lineNo) -> Status {
    // JSON and command lines may be mixed in one script; the choice is made per line.
    if (line.front() == '{') {
      auto v = jsx::Decode(line);
      bap::BatchStep s;
      if (!v) return Fail(plain(fmt::format("批处理第 {} 行 JSON 解析失败：{}", lineNo, v.error().message)));
      if (auto st = bap::FromJSON(*v, s); !st)
        return Fail(plain(fmt::format("批处理第 {} 行 JSON 解析失败：{}", lineNo, st.error().message)));
      steps.push_back(std::move(s));
      return {};
    }
    auto s = parseBatchCommandLine(line);
    if (!s) return Fail(plain(fmt::format("批处理第 {} 行解析失败：{}", lineNo, s.error().message)));
    steps.push_back(std::move(*s));
    return {};
  }));
  // Reached when the text held comments alone; a blank text was refused at the top.
  if (steps.empty()) return Fail(plain("批处理未解析到任何有效步骤"));
  return steps;
}

// Gives "" when the result is no object or has no value member, which makes the caller drop the "
// => " part. A value of null is present and gives "null".
std::string summarizeBatchEvalResult(const jsx::Value& result) {
  const jsx::Object* o = result.AsObject();
  if (!o || !o->Has("value")) return {};
  std::string s = marshalJSONNoEscape(Sorted(Loose(o->Get("value"))), false);
  // Counts and cuts by character, not byte, so the cut does not split a multi-byte one. A string
  // of 200 letters is 202 characters as JSON; the first 160 are the opening quote and 159 letters,
  // then the ellipsis.
  if (Runes(s) > 160) return std::string(FirstRunes(s, 160)) + "…";
  return s;
}

WordResult browserBatchCmd(Words words, std::string_view profile) {
  Flags f = TRY(subFlags("batch", words, {"tab"}, {"continue-on-error", "json"}));
  // Checked before reading, so a call from a terminal shows the usage instead of waiting for typed
  // input.
  if (::isatty(0) == 1)
    return Fail(plain("用法：通过标准输入传入 JSON 数组或简洁命令行，例如：echo '[{\"action\":\"click\",\"target\":\"#ok\"}]' | "
                      "vesk browser batch"));
  // Bounded like a message: an inherited pipe that never closes must not
  // hold the agent's turn.
  auto in = messageFrom(0, kMaxMessage, kMessageWait);
  if (!in) return Fail(Code::kIO, "读取批处理输入失败：" + in.error().message);
  auto steps = TRY(parseBatchInput(*in));
  jsx::List list;
  for (const bap::BatchStep& s : steps) list.push_back(bap::ToJSON(s));
  auto body = jsx::Obj({{"action", "batch"}, {"steps", jsx::Value(std::move(list))},
                        {"continueOnError", f.on("continue-on-error")}});
  // Sent only when given, so the service can tell no tab from an empty one.
  if (f.has("tab")) body->Set("tab", f.value("tab"));
  auto reply = TRY(browserActWithProfile(body, profile));
  auto r = decodeLenient<bap::BatchResult>(jsx::Value(reply));
  if (f.on("json")) {
    printJSON(bap::ToJSON(r));
    // With --json a failed step shows in the exit code alone, as an added error text would repeat
    // what the printed result already holds.
    return r.failed > 0 ? 1 : 0;
  }
  for (const bap::BatchStepResult& s : r.steps) {
    if (s.ok) {
      // A value is summarized for eval steps only; other actions print just their name and time.
      const std::string sum = s.action == "eval" ? summarizeBatchEvalResult(s.result) : "";
      fmt::print("✓ [{}/{}] {}（{}ms）{}\n", s.step, r.total, s.action, s.elapsedMs, sum.empty() ? "" : " => " + sum);
    } else {
      fmt::print("✗ [{}/{}] {}（{}ms）：{}\n", s.step, r.total, s.action, s.elapsedMs, s.error);
    }
  }
  if (r.failed <= 0) {
    fmt::print("批处理完成：共 {} 步全部成功（总耗时 {}ms）\n", r.total, r.elapsedMs);
    return 0;
  }
  // Failure leaves through the error path, after the step lines above are already printed.
  return Fail(Code::kUnknown, fmt::format("批处理共 {} 步，完成 {} 步（成功 {}，失败 {}，总耗时 {}ms）：{}", r.total,
                                          r.completed, r.succeeded, r.failed, r.elapsedMs, r.error));
}

// --- eval ---------------------------------------------------------------------------

bool looksLikeJSFlagToken(std::string_view t) {
  // Takes the text after the two dashes. One character is enough, as no eval option is that short,
  // so `--x` passes as a decrement of x.
  if (t.size() == 1) return true;
  if (t.empty()) return false;
  const char c = t.front();
  // A third dash, a digit, a capital, $ or _ cannot start one of the lower-case option names. What
  // is left needs an operator, bracket, quote or blank somewhere: "a.b" passes, while "foo" and
  // "kebab-case" do not and are treated as mistyped options.
  if (c == '$' || c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '_') return true;
  return t.find_first_of("._()[]{}'\"`;=+*/!?:, \t") != std::string_view::npos;
}

// Sorts the words into options and expression before the parser runs. `--tab=1 --foo.bar --raw
// --x=1 -- --tab` gives the options --tab=1 and --raw and the expression words --foo.bar, --x=1
// and --tab.
Result<Flags> parseEvalFlags(Words words) {
  static constexpr std::string_view kValues[] = {"tab", "expr"};
  static constexpr std::string_view kSwitches[] = {"raw", "json"};
  auto known = [](std::string_view n) {
    return std::ranges::find(kValues, n) != std::end(kValues) || std::ranges::find(kSwitches, n) != std::end(kSwitches);
  };
  // Words that name no option but read as JavaScript stay in the
  // expression; "--" keeps them from the parser, which sees the rest alone.
  std::vector<std::string> options;
  std::vector<std::string> expr;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") {
      expr.insert(expr.end(), words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
      break;
    }
    if (w.size() > 2 && w.starts_with("--")) {
      const std::string_view body = std::string_view(w).substr(2);
      // Without "=", find gives npos and the whole body is the name.
      const std::string name(body.substr(0, body.find('=')));
      if (!known(name)) {
        if (looksLikeJSFlagToken(body)) {
          expr.push_back(w);
          continue;
        }
        return Fail(unknownFlagError("eval", name, kValues,
                                     "若 JS 表达式以 -- 开头，请在前面加 -- 分隔，例如：vesk browser eval -- \"--x\"",
                                     kSwitches));
      }
      options.push_back(w);
      // A value option in the two-word form takes the next word along whatever it looks like, so
      // that word is not mistaken for part of the expression. As the last word it goes alone, and
      // the parser judges the missing value.
      if (body.find('=') == std::string_view::npos && std::ranges::find(kValues, name) != std::end(kValues) &&
          i + 1 < words.size())
        options.push_back(words[++i]);
      continue;
    }
    expr.push_back(w);
  }
  Flags f = TRY(parseSubBrowserFlags("eval", options, kValues, kSwitches));
  // Puts the expression words where callers look for positional words, in the order they were
  // typed.
  f.words = std::move(expr);
  return f;
}

void printEvalJSON(const jsx::Value& v) {
  const jsx::Value s = Sorted(Loose(v));
  // Checked after the conversion, on the value that is printed.
  const bool nested = s.AsObject() || s.AsList();
  fmt::print("{}\n", marshalJSONNoEscape(s, nested));
}

WordResult browserEvalCmd(Words words, std::string_view profile) {
  Flags f = TRY(parseEvalFlags(words));
  if (f.on("raw") && f.on("json")) return Fail(formatFlagError("eval", "--raw 与 --json 互斥，请仅指定一项"));
  std::string expr = f.trimmed("expr");
  // --expr wins over the words. The words are joined with single spaces, so wider spacing survives
  // only if the shell passed it inside one word.
  if (expr.empty()) expr = std::string(TrimSpace(Join(f.words, " ")));
  if (expr.empty()) return Fail(formatFlagError("eval", "缺少要执行的 JavaScript 表达式"));
  auto body = jsx::Obj({{"action", "eval"}, {"expr", expr}});
  if (f.has("tab")) body->Set("tab", f.value("tab"));
  auto reply = TRY(browserActWithProfile(body, profile));
  const jsx::Value& value = reply->Get("value");
  // Raw changes two cases: an absent value prints null, and a string prints without quotes or
  // escapes. Numbers, lists and objects fall through to the JSON printout.
  if (f.on("raw")) {
    if (value.IsAbsent()) {
      fmt::print("null\n");
      return 0;
    }
    if (const std::string* s = value.AsString()) {
      fmt::print("{}\n", *s);
      return 0;
    }
  }
  printEvalJSON(value);
  return 0;
}

// --- screenshots ----------------------------------------------------------------------

WordResult browserShotCmd(Words words, std::string_view profile) {
  Flags f = TRY(subFlags("shot", words, {"tab"}, {"full", "json"}));
  auto body = jsx::Obj({{"action", "shot"}, {"full", f.on("full")}});
  if (f.has("tab")) body->Set("tab", f.value("tab"));
  auto reply = TRY(browserActWithProfile(body, profile));
  const std::string data = StrField(jsx::Value(reply), "data");
  if (data.empty()) return Fail(plain("服务未返回截图数据"));
  // Decoded before any folder or file is made, so a bad reply leaves nothing on disk.
  auto png = decodeBase64(data);
  if (!png) return Fail(plain("解码截图失败：不是有效的 base64 数据"));
  std::string path = f.words.empty() ? "" : std::string(TrimSpace(f.words[0]));
  if (path.empty()) {
    const std::string dir = config::Home() + "/browser/shots";
    // Just the default folder is created here; a path given by the user goes to writeShot as it
    // is.
    if (auto st = config::MakeDirs(dir); !st) return Fail(Code::kIO, "创建截图目录失败：" + st.error().message);
    // The time in milliseconds keeps shots taken one after another from sharing a name.
    path = fmt::format("{}/vesk-browser-shot-{}.png", dir, nowUnixMs());
  }
  const std::string abs = TRY(writeShot(path, *png));
  if (f.on("json")) {
    printJSON(jsx::Value(jsx::Obj({{"bytes", png->size()}, {"format", "png"}, {"path", abs}})));
  } else {
    fmt::print("{}\n", abs);
  }
  return 0;
}

// --- viewport ---------------------------------------------------------------------------

Result<ViewportPayload> buildViewportPayload(const Flags& f) {
  ViewportPayload p{.body = jsx::Obj({{"action", "viewport"}})};
  const bool desktop = f.on("desktop"), mobile = f.on("mobile"), landscape = f.on("landscape"), automatic = f.on("auto");
  // Counts the switches, so any two together are refused whatever the pair.
  if (int(desktop) + int(mobile) + int(landscape) + int(automatic) > 1)
    return Fail(plain("--desktop、--mobile、--landscape、--auto 互斥，请仅指定一项"));
  if (automatic) {
    if (!f.words.empty() || f.has("dpr")) return Fail(plain("--auto 不能与自定义分辨率或 --dpr 同时使用"));
    p.body->Set("auto", true);
    return p;
  }
  if (f.has("dpr")) {
    auto d = parseNumber(f.value("dpr"));
    // Both ends are allowed. The value is set before the size or preset is known; a dpr with
    // neither is refused at the end.
    if (!d || *d < 1 || *d > 2) return Fail(plain("--dpr 须为 1 到 2 之间的数值"));
    p.body->Set("dpr", *d);
  }
  if (f.words.size() >= 2) return Fail(formatFlagError("viewport", "参数过多"));
  if (f.words.size() == 1) {
    bap::ViewportSize size = TRY(bap::ParseViewportSize(f.words[0]));
    p.body->Set("width", size.width);
    p.body->Set("height", size.height);
    // With an explicit size the switches name no preset. Either phone switch means mobile, and the
    // numbers decide the orientation.
    p.body->Set("mobile", mobile || landscape);
    return p;
  }
  if (desktop || mobile || landscape) {
    p.body->Set("preset", desktop ? "desktop" : mobile ? "mobile" : "landscape");
  } else if (!f.has("dpr")) {
    // No size, preset or dpr: the body holds the action alone, and the flag tells the caller that
    // nothing is being changed.
    p.queryOnly = true;
  } else {
    return Fail(plain("指定 --dpr 时需同时提供分辨率（如 1280x800）或预设（--desktop / --mobile / --landscape）"));
  }
  return p;
}

std::string formatViewportState(int width, int height, bool mobile, std::string_view mode, bool automatic, bool locked,
                                bool queryOnly, double dpr) {
  (void)locked;
  // A known mode names the label. Other modes fall back to the mobile flag and then the shape:
  // 844×390 is a phone on its side, while a square 400×400 counts as upright because the height is
  // not below the width.
  std::string_view label = mode == "auto"        ? "自适应"
                           : mode == "mobile"    ? "手机竖屏"
                           : mode == "landscape" ? "手机横屏"
                           : mobile              ? (height < width ? "手机横屏" : "手机竖屏")
                                                 : "桌面模式";
  if (!automatic)
    return fmt::format("{}：{}×{}（{}，DPR {}）", queryOnly ? "当前视口" : "已切换视口", width, height, label, shortest(dpr));
  if (queryOnly) return fmt::format("当前视口：{}×{}（{}，DPR {}）", width, height, label, shortest(dpr));
  // Returning to automatic shows the size alone, since the new mode is what the sentence already
  // says.
  return fmt::format("已恢复自适应视口（当前 {}×{}）", width, height);
}

// --- goal runs ---------------------------------------------------------------------------

void printBrowserDoHuman(const bap::DoResult& r) {
  // A status outside the table is printed as received, so a new one still shows up.
  const std::string& st = r.status;
  std::string word = st == "done"          ? "已完成"
                     : st == "stuck"       ? "已交还主模型"
                     : st == "aborted"     ? "已中止"
                     : st == "need_config" ? "未启用快速模型"
                     : st == "need_human"  ? "需人工接管"
                                           : st;
  fmt::print("网页子任务：{} [{} · 总计 {}ms]\n", word, doEngine(r.usedInstant, r.agent, r.model, r.effort), r.elapsedMs);
  // The split of times is left out for an instant run, and also when all five counters are zero.
  if (!r.usedInstant && (r.snapMs > 0 || r.modelMs > 0 || r.execMs > 0 || r.diffSteps > 0 || r.fullSnapSteps > 0))
    fmt::print("分段耗时：快照 {}ms / 模型 {}ms / 执行 {}ms（增量快照 {} 轮，完整快照 {} 轮）\n", r.snapMs, r.modelMs,
               r.execMs, r.diffSteps, r.fullSnapSteps);
  // Shows at most 12 characters; substr stops at the end of a shorter id.
  if (!r.targetId.empty()) fmt::print("标签：{}\n", std::string_view(r.targetId).substr(0, 12));
  if (!r.summary.empty()) fmt::print("结果：{}\n", r.summary);
  // Skipped when it would repeat the result line just above; the closing page summary follows the
  // same rule.
  if (r.needsHuman && !r.humanReason.empty() && r.humanReason != r.summary) fmt::print("人工接管原因：{}\n", r.humanReason);
  for (const bap::DoStepResult& s : r.steps) {
    // A step with a blank line falls back to its action name, so the row still says what was done.
    std::string field(TrimSpace(s.line));
    if (field.empty()) field = std::string(TrimSpace(s.action));
    printStepLine(s.ok, s.step, field, 12, s.elapsedMs, s.error);
  }
  if (!r.finalSummary.empty() && r.finalSummary != r.summary) fmt::print("当前页面：{}\n", r.finalSummary);
}

}  // namespace vesk::cli
