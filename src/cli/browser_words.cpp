// `vesk browser`: the dispatch, the profile option, click targets, and the
// subcommands that are one action each with their printouts.
#include <algorithm>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "base/strings.h"
#include "browserapi/parse.h"
#include "cli/browser.h"
#include "cli/sessions.h"

namespace vesk::cli {

namespace bap = browserapi;
using namespace std::chrono_literals;

namespace {

// These are the canonical names. browserCmd accepts a word only if its canonical form is listed
// here, and the same table feeds the suggestions and the list printed for an unknown word. A name
// added here also needs a branch in runSub, or the command falls through to its empty error.
constexpr std::string_view kNames[] = {"profiles", "profile", "open",   "do",     "goto",     "reload",
                                       "back",     "forward", "dialog", "status", "ws",       "tabs",
                                       "switch",   "close",   "snapshot", "wait", "click",    "type",
                                       "press",    "scroll",  "eval",   "batch",  "viewport", "shot"};
// Both views point at string literals in the table below, so they stay valid for the whole run.
struct Alias {
  std::string_view alias, name;
};
// Lookup is a single step, so the second member has to be a name from kNames and not another
// alias.
constexpr Alias kAliases[] = {{"nav", "goto"},  {"navigate", "goto"}, {"refresh", "reload"}, {"fwd", "forward"},
                              {"alert", "dialog"}, {"snap", "snapshot"}, {"fill", "type"},   {"key", "press"},
                              {"js", "eval"},   {"screenshot", "shot"}};

// Adjacent literals are joined with nothing between them: a piece without a closing \n runs on
// into the next one, which is how the long entries are split. The text is printed as an argument
// of "{}", so it is not itself read as a format string.
constexpr std::string_view kHelp =
    "用法（所有子命令均支持全局选项 --profile <名称或ID> 或环境变量 VESK_BROWSER_PROFILE 指定独立账号窗口）：\n"
    "  vesk browser profiles [--json]\n"
    "      列出全部独立账号窗口（含运行状态、标签数与并发上限）\n"
    "  vesk browser profile list|create|rename|close|rm [...] [--json]\n"
    "      管理命名持久化独立账号窗口（多账号登录态互不串号）\n"
    "  vesk browser open [网址] [--profile 账号] [--create] [--new] [--bg] [--tab 目标] [--ws-only] [--json]\n"
    "      拉起托管浏览器并可选打开网址（--new 新开独立标签，--bg 后台新开不切走前景，--tab 在指定标签导航，--create "
    "账号不存在时自动创建）\n"
    "  vesk browser do \"<任务>\" [--tab 目标] [--max-steps 15] [--timeout 60s] [--json]\n"
    "      用公用快速模型或毫秒级瞬时直通自动推进网页子任务（首轮完整快照、后续增量 "
    "diff，遇验证码/登录/支付/删除自动停下交还人工）\n"
    "  vesk browser goto <网址> [--tab 目标] [--json]   （别名：nav / navigate）\n"
    "      在当前或指定标签页导航到目标网址并等待加载就绪（不切走前景标签）\n"
    "  vesk browser reload [--tab 目标] [--json]        （别名：refresh）\n"
    "      刷新当前或指定标签页\n"
    "  vesk browser back [--tab 目标] [--json] / forward [--tab 目标] [--json]\n"
    "      在当前或指定标签页执行后退或前进\n"
    "  vesk browser dialog [accept|dismiss] [--text 输入] [--tab 目标] [--json]\n"
    "      查询或处理原生 alert / confirm / prompt 弹窗（省略动作时查询当前弹窗）\n"
    "  vesk browser status [--json]\n"
    "      查看远程浏览器状态、标签列表与常驻代理地址（BU_CDP_WS）\n"
    "  vesk browser ws [--json]\n"
    "      仅输出常驻本地 CDP 代理地址（BU_CDP_WS）\n"
    "  vesk browser tabs [--json]\n"
    "      列出当前可见标签页（含 1 基序号与 targetId）\n"
    "  vesk browser switch <目标> [--tab 目标] [--json]\n"
    "      切换到指定标签页（支持 1 基序号或 targetId/前缀）\n"
    "  vesk browser close [目标] [--tab 目标] [--json]\n"
    "      关闭指定标签页（省略则关闭当前标签页）\n"
    "  vesk browser snapshot [--tab 目标] [--scope 选择器] [--max 数量] [--json]   （别名：snap）\n"
    "      提取页面紧凑摘要与可见可交互元素编号 [1] [2]...（自动补充表格图标语义与行列上下文）\n"
    "  vesk browser wait [--selector 选择器] [--gone 选择器] [--text 文本] [--js 表达式] [--timeout 时长] [--interval "
    "时长] [--tab 目标] [--json]\n"
    "      条件等待：等待元素可见、遮罩/弹窗消失、文本出现或 JS 表达式为真（默认超时 10s，轮询 120ms）\n"
    "  vesk browser click <编号|选择器|x,y|x y> [--ref 编号] [--tab 目标] [--right] [--double] [--force] [--retry "
    "时长|次数] [--wait-clickable] [--wait-gone 选择器] [--wait-timeout 时长] [--json]\n"
    "      点击快照编号、CSS 选择器或坐标（默认动态重定位并检测全屏遮罩，被遮挡时提示 --retry 2s 或 --force）\n"
    "  vesk browser type <文本> [--target 编号|选择器|x,y] [--clear] [--enter] [--force] [--retry 时长|次数] "
    "[--wait-clickable] [--tab 目标] [--json]   （别名：fill）\n"
    "      向页面输入文本（完整支持中文；可先点击编号/选择器/坐标聚焦、清空并补发回车）\n"
    "  vesk browser press <按键> [--tab 目标] [--json]   （别名：key）\n"
    "      发送按键或组合键（Enter/Escape/Tab/Backspace/ArrowDown/Cmd+A/Ctrl+A…）\n"
    "  vesk browser scroll <up|down|left|right> [像素] [--tab 目标] [--json]\n"
    "      向页面中心滚动（默认 600px）并广播 Agent 协作鼠标（后台标签自动快速滚动）\n"
    "  vesk browser eval <表达式> [--tab 目标] [--raw] [--json]   （别名：js）\n"
    "      执行 JavaScript 表达式并默认输出合法 JSON（--raw 输出裸文本；表达式以 -- 开头可用 -- 分隔）\n"
    "  vesk browser batch [--tab 目标] [--continue-on-error] [--json]\n"
    "      从标准输入读取 JSON 数组或简洁命令行，在服务端单次复用同一 CDP 会话串行执行多步\n"
    "  vesk browser viewport [宽x高] [--desktop | --mobile | --landscape | --auto] [--dpr 数值] [--json]\n"
    "      切换或查询远端分辨率（预设：--desktop 1280×800、--mobile 390×844、--landscape 844×390、--auto 恢复自适应）\n"
    "  vesk browser shot [路径.png] [--tab 目标] [--full] [--json]   （别名：screenshot）\n"
    "      保存当前页面 PNG 截图（--full 截整页）并输出绝对路径\n";

using V = std::initializer_list<std::string_view>;

// Builds a kInvalid error from the bare message. Where the message should be tied to a subcommand,
// the callers use formatFlagError with its name instead.
Error plain(std::string_view text) { return Error(Code::kInvalid, std::string(text)); }

// Names gets a pointer and a length into the caller's brace lists. Those arrays live only until
// the calling full expression ends, so they are good for the parse and must not be kept after it.
Result<Flags> subFlags(std::string_view sub, Words words, V values, V switches) {
  return parseSubBrowserFlags(sub, words, Names(values.begin(), values.size()), Names(switches.begin(), switches.size()));
}

// Tests whether the option was given, not whether it has content, so an omitted option leaves its
// key out of the request while an empty value still goes through. The option and the body key are
// separate because some differ, as with "wait-gone" and "waitGone".
void setGiven(jsx::Object& body, const Flags& f, std::string_view option, std::string_view key) {
  if (f.has(option)) body.Set(key, f.value(option));
}

// Starts a request body for browserActWithProfile; the subcommands add their own keys before
// handing it over.
jsx::ObjectPtr action(std::string_view name) { return jsx::Obj({{"action", name}}); }

// Encodes a query value byte by byte. A space becomes "+", so a literal "+" has to be escaped: "a
// b+" gives "a+b%2B". A UTF-8 character becomes one escape per byte, so "账" gives "%E8%B4%A6".
std::string queryEscape(std::string_view s) {
  std::string out;
  // The bytes must be unsigned: std::isalnum is undefined for negative values, which a plain char
  // can hold for non-ASCII text.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// "账号：name (id)" for a profile other than the default.
void printProfileLine(std::string_view id, std::string_view name) {
  // An empty id counts like the default profile and prints nothing, so callers can pass the
  // reply's fields unchecked.
  if (!id.empty() && id != "default") fmt::print("账号：{} ({})\n", name, id);
}

// The target of `switch` and `close`: the `tab` option or the first word.
Result<std::string> tabTarget(std::string_view sub, const Flags& f) {
  const std::string tab = f.trimmed("tab");
  const std::string first = f.words.empty() ? "" : std::string(TrimSpace(f.words[0]));
  // Giving the target twice is accepted when both agree after trimming: "switch 2 --tab 2" yields
  // "2", while "switch 2 --tab 3" is refused.
  if (f.has("tab") && !f.words.empty() && first != tab)
    return Fail(formatFlagError(sub, "同时传入了 --tab 与位置参数，请仅指定一个目标标签"));
  // With neither form given the result is empty. switchSub treats that as an error, closeSub as a
  // request without a target.
  return f.has("tab") ? tab : first;
}

template <class T>
void printRecordJSON(const T& r) {
  // Encodes the decoded record through the bap::ToJSON overload for its type, whereas the other
  // subcommands hand the reply object itself to printReplyJSON.
  printJSON(bap::ToJSON(r));
}

// --- subcommands -------------------------------------------------------------------

WordResult openSub(Words args, std::string_view profile) {
  Flags f = TRY(subFlags("open", args, {"url", "tab"}, {"new", "bg", "ws-only", "create", "json"}));
  std::string url = f.trimmed("url");
  // The --url option wins; the first word is used only when that option is absent or blank.
  if (url.empty() && !f.words.empty()) url = std::string(TrimSpace(f.words[0]));
  const std::string tab = f.trimmed("tab");
  // --bg alone already asks for a new tab, so the body carries newTab for either switch and
  // background in addition for --bg.
  const bool fresh = f.on("new") || f.on("bg");
  if (!tab.empty() && fresh)
    return Fail(formatFlagError("open", "--tab 与 --new/--bg 互斥：在已有标签导航请用 --tab（或 vesk browser goto），"
                                        "新开标签请用 --new / --bg"));
  // After this check a non-empty tab implies a non-empty url, which the choice of output further
  // down relies on.
  if (!tab.empty() && url.empty()) return Fail(formatFlagError("open", "指定 --tab 时必须提供要跳转的网址"));
  auto body = jsx::NewObject();
  if (!url.empty()) body->Set("url", url);
  if (fresh) body->Set("newTab", true);
  if (f.on("bg")) body->Set("background", true);
  if (f.on("create")) body->Set("create", true);
  if (!tab.empty()) body->Set("tab", tab);
  // This request goes to its own path rather than through browserActWithProfile, so the session id
  // and the profile are added here by hand.
  attachBrowserSession(*body);
  if (!TrimSpace(profile).empty()) body->Set("profile", std::string(TrimSpace(profile)));
  auto reply = TRY(must("/local/browser/open", jsx::Value(body)));
  const jsx::Value r(reply);
  const std::string ws = StrField(r, "ws");
  // The proxy address is the one field the command cannot do without, so a reply lacking it fails
  // before any output, with --json as well.
  if (ws.empty()) return Fail(plain("服务未返回可用的代理地址"));
  const std::string pid = StrField(r, "profileId"), pname = StrField(r, "profileName");
  if (f.on("json")) {
    // The JSON output is assembled from chosen fields, not copied from the reply. The four keys
    // here are present even when their text is empty, while the profile keys appear only when the
    // reply named them.
    auto out = jsx::Obj({{"targetId", StrField(r, "targetId")},
                         {"title", StrField(r, "title")},
                         {"url", StrField(r, "url")},
                         {"ws", ws}});
    if (!pid.empty()) out->Set("profileId", pid);
    if (!pname.empty()) out->Set("profileName", pname);
    printJSON(jsx::Value(out));
    return 0;
  }
  // With no address, tab or new-tab switch, the bare address is the whole output, just as with
  // --ws-only, so a script can capture it directly. --create or --profile alone do not change
  // that.
  if (f.on("ws-only") || (tab.empty() && url.empty() && !fresh)) {
    fmt::print("{}\n", ws);
    return 0;
  }
  printProfileLine(pid, pname);
  fmt::print("标签：{}\n标题：{}\n网址：{}\nBU_CDP_WS：{}\n", StrField(r, "targetId"), StrField(r, "title"),
             StrField(r, "url"), ws);
  return 0;
}

WordResult doSub(Words args, std::string_view profile) {
  Flags f = TRY(subFlags("do", args, {"tab", "max-steps", "timeout"}, {"json"}));
  // The words are joined with single spaces, so a task typed without quotes still arrives as one
  // goal.
  const std::string goal(TrimSpace(Join(f.words, " ")));
  if (goal.empty())
    return Fail(plain("用法：vesk browser do \"<任务>\" [--profile 账号] [--tab 目标] [--max-steps 15] [--timeout 60s] "
                      "[--json]"));
  auto body = jsx::NewObject();
  body->Set("goal", goal);
  setGiven(*body, f, "tab", "tab");
  // Budgets go only when given: without them the service applies its own.
  if (f.has("max-steps")) {
    auto n = parseInt(f.value("max-steps"));
    // Both ends are allowed: 3 and 30 pass, 2 and 31 do not, and text that is not an integer gets
    // the same message.
    if (!n || *n < 3 || *n > 30) return Fail(plain("--max-steps 需为 3 到 30 之间的整数"));
    body->Set("maxSteps", *n);
  }
  if (f.has("timeout")) {
    auto d = bap::ParseDurationFlex(f.value("timeout"), 1s);
    // The bounds are inclusive, and the range is checked on the parsed duration before it is
    // turned into whole seconds.
    if (!d || *d < 10s || *d > 300s) return Fail(plain("--timeout 需在 10s 到 300s 之间（如 60s）"));
    // The cast cuts any fraction of a second toward zero. As the range was checked first, the
    // number sent stays between 10 and 300.
    body->Set("timeoutSec", std::chrono::duration_cast<std::chrono::seconds>(*d).count());
  }
  attachBrowserSession(*body);
  if (!TrimSpace(profile).empty()) body->Set("profile", std::string(TrimSpace(profile)));
  auto reply = TRY(must("/local/browser/do", jsx::Value(body)));
  auto r = decodeLenient<bap::DoResult>(jsx::Value(reply));
  if (f.on("json")) {
    printRecordJSON(r);
  } else {
    printBrowserDoHuman(r);
  }
  // The exit code reports the outcome of the task, not of the request: any status other than
  // "done" gives 1, although the result has been printed normally.
  return r.status == "done" ? 0 : 1;
}

// Serves goto, reload, back and forward. They share the request and the reply type; goto alone
// takes --url and must have an address. The word itself is sent as the action, so it has to be
// canonical by now.
WordResult navSub(std::string_view sub, Words args, std::string_view profile) {
  const bool isGoto = sub == "goto";
  Flags f = isGoto ? TRY(subFlags(sub, args, {"tab", "url"}, {"json"})) : TRY(subFlags(sub, args, {"tab"}, {"json"}));
  auto body = action(sub);
  if (isGoto) {
    std::string url = f.trimmed("url");
    // As in openSub, --url comes first and the first word is the fallback.
    if (url.empty() && !f.words.empty()) url = std::string(TrimSpace(f.words[0]));
    if (url.empty()) return Fail(formatFlagError(sub, "缺少目标网址参数"));
    body->Set("url", url);
  }
  setGiven(*body, f, "tab", "tab");
  auto reply = TRY(browserActWithProfile(body, profile));
  if (f.on("json")) {
    printReplyJSON(reply);
    return 0;
  }
  auto r = decodeLenient<bap::NavResult>(jsx::Value(reply));
  // The last arm stands for forward, the one name left once goto, reload and back are ruled out.
  // Another word routed here by runSub would print that verb too unless it got its own arm.
  std::string_view verb = isGoto ? "已导航" : sub == "reload" ? "已刷新" : sub == "back" ? "已后退" : "已前进";
  fmt::print("{}标签 {}：{} ({})\n", verb, r.targetId, r.title, r.url);
  return 0;
}

WordResult dialogSub(Words args, std::string_view profile) {
  Flags f = TRY(subFlags("dialog", args, {"tab", "text"}, {"json"}));
  // No word leaves this empty, which selects "status" below, so a bare "vesk browser dialog" asks
  // about the dialog and neither accepts nor dismisses it.
  const std::string w = f.words.empty() ? "" : lowerTrim(f.words[0]);
  std::string mode;
  if (w == "accept" || w == "ok" || w == "yes") {
    mode = "accept";
  } else if (w == "dismiss" || w == "cancel" || w == "no") {
    mode = "dismiss";
  } else if (w == "status" || w == "get" || w == "check" || w.empty()) {
    mode = "status";
  } else {
    // An unknown word is refused before anything is sent. The message quotes it as typed, not in
    // its lowered form.
    return Fail(formatFlagError("dialog", fmt::format("不支持的弹窗操作「{}」（可选 accept / dismiss / status）", f.words[0])));
  }
  auto body = action("dialog");
  body->Set("mode", mode);
  setGiven(*body, f, "tab", "tab");
  // The text goes along whenever it was given, whatever the mode.
  setGiven(*body, f, "text", "text");
  auto reply = TRY(browserActWithProfile(body, profile));
  if (f.on("json")) {
    printReplyJSON(reply);
    return 0;
  }
  auto r = decodeLenient<bap::DialogResult>(jsx::Value(reply));
  // A query's reply carries no action: the mode asked tells it apart.
  if (r.action == "status" || (mode == "status" && r.action.empty())) {
    // The dialog member is optional in the reply, so it has to be tested before its type and
    // message are read.
    if (r.dialog) {
      fmt::print("当前原生弹窗（{}）：{}\n", r.dialog->type, goQuote(r.dialog->message));
    } else {
      fmt::print("当前页面没有正在显示的原生弹窗\n");
    }
  } else if (r.handled) {
    // The wording follows the action in the reply rather than the mode that was asked for;
    // anything but "dismiss" reads as accepted.
    std::string_view verb = r.action == "dismiss" ? "已取消原生弹窗" : "已接受原生弹窗";
    if (r.dialog && !r.dialog->message.empty()) {
      fmt::print("{}（{}：{}）\n", verb, r.dialog->type, goQuote(r.dialog->message));
    } else {
      fmt::print("{}\n", verb);
    }
  } else {
    fmt::print("当前页面没有正在显示的原生弹窗\n");
  }
  return 0;
}

// One tab line; `full` shows the whole id and two blanks before the address.
void printTab(const bap::TabInfo& t, size_t i, bool full) {
  // substr clamps its length, so an id shorter than 12 characters is shown whole rather than
  // failing.
  const std::string_view id = full ? std::string_view(t.id) : std::string_view(t.id).substr(0, 12);
  if (full) {
    // The index comes in counted from zero and is printed from one, the numbering the help text
    // gives for tab targets: i = 0 prints as [1].
    fmt::print("{} [{}] {}  {}  ({})\n", t.active ? "*" : " ", i + 1, id, t.title, t.url);
  } else {
    fmt::print("  {} [{}] {}  {} ({})\n", t.active ? "*" : " ", i + 1, id, t.title, t.url);
  }
}

WordResult statusSub(Words args, std::string_view profile) {
  Flags f = TRY(subFlags("status", args, {}, {"json"}));
  // The status request has no body. The profile therefore travels in the query string, and no
  // session id is attached.
  auto reply = TRY(must(browserStatusPathWithProfile(profile)));
  if (f.on("json")) {
    printReplyJSON(reply);
    return 0;
  }
  // The proxy address sits at the top level of the reply, beside the "status" object and not
  // inside it.
  const std::string ws = StrField(jsx::Value(reply), "ws");
  auto s = decodeLenient<bap::Status>(reply->Get("status"));
  printProfileLine(s.profileId, s.profileName);
  // Three cases: connected shows the live tab count; not connected with a saved count of at least
  // 1 shows that count; not connected with a count of 0 or less shows neither.
  if (s.connected) {
    fmt::print("状态：已连接（{} 个标签页）\n", s.tabs.size());
  } else if (s.lastTabCount < 1) {
    fmt::print("状态：未连接\n");
  } else {
    fmt::print("状态：未连接（上次保存 {} 个标签页）\n", s.lastTabCount);
  }
  if (s.headless) fmt::print("运行模式：后台静默（--headless=new）\n");
  if (!ws.empty()) fmt::print("BU_CDP_WS：{}\n", ws);
  for (size_t i = 0; i < s.tabs.size(); ++i) printTab(s.tabs[i], i, false);
  return 0;
}

// Makes the same request as statusSub but keeps just the address. Without one it fails rather than
// printing an empty line, with or without --json.
WordResult wsSub(Words args, std::string_view profile) {
  Flags f = TRY(subFlags("ws", args, {}, {"json"}));
  auto reply = TRY(must(browserStatusPathWithProfile(profile)));
  const std::string ws = StrField(jsx::Value(reply), "ws");
  if (ws.empty()) return Fail(plain("常驻本地 CDP 代理尚未就绪"));
  if (f.on("json")) {
    printJSON(jsx::Value(jsx::Obj({{"ws", ws}})));
  } else {
    fmt::print("{}\n", ws);
  }
  return 0;
}

// A value that is not a list, such as a missing "tabs" member, gives an empty vector, so tabsSub
// reports that no tabs are open instead of failing.
std::vector<bap::TabInfo> tabsOf(const jsx::Value& list) {
  std::vector<bap::TabInfo> out;
  if (const jsx::List* l = list.AsList())
    for (const jsx::Value& v : *l) out.push_back(decodeLenient<bap::TabInfo>(v));
  return out;
}

WordResult tabsSub(Words args, std::string_view profile) {
  Flags f = TRY(subFlags("tabs", args, {}, {"json"}));
  auto reply = TRY(browserActWithProfile(action("tabs"), profile));
  if (f.on("json")) {
    printReplyJSON(reply);
    return 0;
  }
  auto tabs = tabsOf(reply->Get("tabs"));
  if (tabs.empty()) fmt::print("当前没有打开的标签页\n");
  for (size_t i = 0; i < tabs.size(); ++i) printTab(tabs[i], i, true);
  return 0;
}

WordResult switchSub(Words args, std::string_view profile) {
  Flags f = TRY(subFlags("switch", args, {"tab"}, {"json"}));
  const std::string target = TRY(tabTarget("switch", f));
  // Unlike close, switch has no fallback target, so an empty one stops here.
  if (target.empty()) return Fail(formatFlagError("switch", "缺少要切换的目标标签"));
  auto body = action("switch");
  body->Set("target", target);
  auto reply = TRY(browserActWithProfile(body, profile));
  if (f.on("json")) {
    printReplyJSON(reply);
    return 0;
  }
  auto t = decodeLenient<bap::TabInfo>(reply->Get("tab"));
  fmt::print("已切换到标签 {}：{} ({})\n", t.id, t.title, t.url);
  return 0;
}

WordResult closeSub(Words args, std::string_view profile) {
  Flags f = TRY(subFlags("close", args, {"tab"}, {"json"}));
  const std::string target = TRY(tabTarget("close", f));
  auto body = action("close");
  // The key is left out rather than sent empty; per the help text, that means the current tab.
  if (!target.empty()) body->Set("target", target);
  auto reply = TRY(browserActWithProfile(body, profile));
  if (f.on("json")) {
    printReplyJSON(reply);
    return 0;
  }
  auto s = decodeLenient<bap::Status>(reply->Get("status"));
  // The count comes from the status object in this reply, so no second request is made.
  fmt::print("已关闭标签页（剩余 {} 个标签页）\n", s.tabs.size());
  return 0;
}

// Formats one element as its index, a label in angle brackets, the attributes it has and its
// position. Tag "input" with role "textbox" and type "text" gives the label "input/textbox
// type=text"; tag and role both "button" give just "button".
std::string elementLine(const bap::SnapshotElement& e) {
  std::string label = e.tag;
  if (!e.role.empty() && e.role != e.tag) label += "/" + e.role;
  if (!e.type.empty()) label += " type=" + e.type;
  std::vector<std::string> items;
  // Text starting with "icon:" is a marker rather than page text, so it is left unquoted to tell
  // the two apart.
  if (!e.text.empty()) items.push_back(e.text.starts_with("icon:") ? e.text : goQuote(e.text));
  if (!e.context.empty()) items.push_back("[" + e.context + "]");
  if (!e.placeholder.empty()) items.push_back("placeholder=" + goQuote(e.placeholder));
  if (!e.value.empty()) items.push_back("value=" + goQuote(e.value));
  if (!e.href.empty()) items.push_back("href=" + e.href);
  if (e.disabled) items.emplace_back("disabled");
  // checked and expanded are optional: an unset one prints nothing, while a false one is printed
  // as a state of its own. selected is shown only when set and true.
  if (e.checked) items.push_back(fmt::format("checked={}", tf(*e.checked)));
  if (e.expanded) items.push_back(fmt::format("expanded={}", tf(*e.expanded)));
  if (e.selected && *e.selected) items.emplace_back("selected");
  // The leading blank belongs to the attribute text, so an element without attributes leaves no
  // double space before its position.
  const std::string attrs = items.empty() ? "" : " " + Join(items, " ");
  return fmt::format("[{}] <{}>{} ({}, {})\n", e.index, label, attrs, fixed(e.x), fixed(e.y));
}

WordResult snapshotSub(Words args, std::string_view profile) {
  Flags f = TRY(subFlags("snapshot", args, {"tab", "max", "scope"}, {"json"}));
  auto body = action("snapshot");
  setGiven(*body, f, "tab", "tab");
  setGiven(*body, f, "scope", "scope");
  if (f.has("max")) {
    auto n = parseInt(f.value("max"));
    // Zero, negative and unreadable counts are refused here; without the option, no limit is sent
    // at all.
    if (!n || *n < 1) return Fail(plain("--max 必须为正整数"));
    body->Set("max", *n);
  }
  auto reply = TRY(browserActWithProfile(body, profile));
  if (f.on("json")) {
    printReplyJSON(reply);
    return 0;
  }
  auto r = decodeLenient<bap::SnapshotResult>(jsx::Value(reply));
  // The listing is collected in one string and printed with one call instead of one call per
  // element.
  std::string out = fmt::format("页面：{}\n网址：{}\n标签：{}（视口 {}×{}）\n", r.title, r.url, r.targetId,
                                fixed(r.viewport[0]), fixed(r.viewport[1]));
  // A summary of nothing but whitespace is dropped together with its heading, while a printed one
  // keeps its own spacing.
  if (!TrimSpace(r.text).empty()) out += fmt::format("\n摘要：\n{}\n", r.text);
  out += fmt::format("\n可交互元素（{} 个）：\n", r.elements.size());
  for (const auto& e : r.elements) out += elementLine(e);
  fmt::print("{}", out);
  return 0;
}

WordResult waitSub(Words args, std::string_view profile) {
  Flags f = TRY(subFlags("wait", args, {"tab", "selector", "gone", "text", "js", "timeout", "interval"}, {"json"}));
  // The text condition is tested by presence, the other three by trimmed content, so whitespace
  // passed to --text still counts as a condition but a blank selector does not.
  if (f.trimmed("selector").empty() && f.trimmed("gone").empty() && !f.has("text") && f.trimmed("js").empty())
    return Fail(formatFlagError("wait", "请至少指定一项等待条件（--selector / --gone / --text / --js）"));
  if (f.has("timeout")) {
    // Parsing here serves only to report a bad value before the request. The result is discarded,
    // and the text as given goes into the body below.
    if (auto d = bap::ParseDurationFlex(f.value("timeout"), 1s); !d) return Fail(plain(d.error().message));
  }
  if (f.has("interval")) {
    // The second argument is 1ms here but 1s for the timeout, so the two calls are not
    // interchangeable.
    if (auto d = bap::ParseDurationFlex(f.value("interval"), 1ms); !d) return Fail(plain(d.error().message));
  }
  auto body = action("wait");
  // For wait the option names and the body keys are the same, which is why one loop can copy them
  // all.
  for (std::string_view k : {"tab", "selector", "gone", "text", "js", "timeout", "interval"}) setGiven(*body, f, k, k);
  auto reply = TRY(browserActWithProfile(body, profile));
  if (f.on("json")) {
    printReplyJSON(reply);
    return 0;
  }
  auto r = decodeLenient<bap::WaitResult>(jsx::Value(reply));
  fmt::print("等待条件已满足（用时 {}ms）：{}\n", r.elapsedMs, r.condition);
  return 0;
}

WordResult clickSub(Words args, std::string_view profile) {
  Flags f = TRY(subFlags("click", args, {"tab", "ref", "target", "retry", "wait-gone", "wait-timeout"},
                         {"right", "double", "wait-clickable", "force", "json"}));
  // Target errors are reported first, ahead of any complaint about --retry or --wait-timeout.
  const std::string target = TRY(resolveClickTarget("click", f));
  if (f.has("retry")) {
    // As in waitSub, the parsed value is thrown away: this check gives an early message, and the
    // original text is what gets sent.
    if (auto r = bap::ParseRetrySpec(f.value("retry")); !r) return Fail(plain(r.error().message));
  }
  if (f.has("wait-timeout")) {
    if (auto d = bap::ParseDurationFlex(f.value("wait-timeout"), 1s); !d) return Fail(plain(d.error().message));
  }
  auto body = action("click");
  body->Set("target", target);
  // right and double are sent as true or false every time, while force and waitClickable appear
  // only when switched on.
  body->Set("right", f.on("right"));
  body->Set("double", f.on("double"));
  if (f.on("force")) body->Set("force", true);
  if (f.on("wait-clickable")) body->Set("waitClickable", true);
  setGiven(*body, f, "retry", "retry");
  setGiven(*body, f, "wait-gone", "waitGone");
  setGiven(*body, f, "wait-timeout", "waitTimeout");
  setGiven(*body, f, "tab", "tab");
  auto reply = TRY(browserActWithProfile(body, profile));
  if (f.on("json")) {
    printReplyJSON(reply);
    return 0;
  }
  auto r = decodeLenient<bap::ActionPointResult>(jsx::Value(reply));
  // A click by coordinates may come back without a label; then the position alone is printed.
  if (!r.label.empty()) {
    fmt::print("已点击 {} ({}, {})\n", goQuote(r.label), fixed(r.x), fixed(r.y));
  } else {
    fmt::print("已点击 ({}, {})\n", fixed(r.x), fixed(r.y));
  }
  return 0;
}

WordResult typeSub(Words args, std::string_view profile) {
  Flags f = TRY(subFlags("type", args, {"tab", "target", "retry"}, {"clear", "enter", "force", "wait-clickable", "json"}));
  // Words are joined with one blank, so runs of spaces survive only inside a quoted argument. The
  // joined text is not trimmed, since blanks may be part of the input.
  const std::string text = Join(f.words, " ");
  // Empty text is fine together with --clear or --enter, which are actions in themselves.
  if (text.empty() && !f.on("clear") && !f.on("enter"))
    return Fail(formatFlagError("type", "缺少要输入的文本（或 --clear / --enter）"));
  if (f.has("retry")) {
    if (auto r = bap::ParseRetrySpec(f.value("retry")); !r) return Fail(plain(r.error().message));
  }
  auto body = action("type");
  // Text, clear and enter are set even when empty or false, so a request that only clears the
  // field still carries all three keys.
  body->Set("text", text);
  body->Set("clear", f.on("clear"));
  body->Set("enter", f.on("enter"));
  if (f.on("force")) body->Set("force", true);
  if (f.on("wait-clickable")) body->Set("waitClickable", true);
  setGiven(*body, f, "retry", "retry");
  setGiven(*body, f, "target", "target");
  setGiven(*body, f, "tab", "tab");
  auto reply = TRY(browserActWithProfile(body, profile));
  if (f.on("json")) {
    printReplyJSON(reply);
    return 0;
  }
  fmt::print("已输入文本\n");
  return 0;
}

WordResult pressSub(Words args, std::string_view profile) {
  Flags f = TRY(subFlags("press", args, {"tab"}, {"json"}));
  if (f.words.empty()) return Fail(formatFlagError("press", "缺少按键参数"));
  auto body = action("press");
  body->Set("key", f.words[0]);
  setGiven(*body, f, "tab", "tab");
  auto reply = TRY(browserActWithProfile(body, profile));
  if (f.on("json")) {
    // The key is added to a clone, so the JSON output names the key that was asked for while the
    // reply object itself gains no member.
    auto out = reply->Clone();
    out->Set("key", f.words[0]);
    printReplyJSON(out);
    return 0;
  }
  fmt::print("已发送按键 {}\n", f.words[0]);
  return 0;
}

WordResult scrollSub(Words args, std::string_view profile) {
  Flags f = TRY(subFlags("scroll", args, {"tab"}, {"json"}));
  if (f.words.empty()) return Fail(formatFlagError("scroll", "缺少滚动方向参数（up / down / left / right）"));
  const std::string dir = lowerTrim(f.words[0]);
  // The distance used when no second word is given, the same 600px the help text states.
  double delta = 600;
  if (f.words.size() >= 2) {
    auto n = parseNumber(f.words[1]);
    // The direction comes from the word, so the distance has to be positive: "scroll up 300" is
    // right, and "scroll down -300" is refused.
    if (!n || *n <= 0) return Fail(plain("滚动像素必须为正数"));
    delta = *n;
  }
  auto body = action("scroll");
  body->Set("dir", dir);
  body->Set("delta", delta);
  setGiven(*body, f, "tab", "tab");
  auto reply = TRY(browserActWithProfile(body, profile));
  if (f.on("json")) {
    printReplyJSON(reply);
    return 0;
  }
  fmt::print("已向 {} 滚动 {}px\n", dir, fixed(delta));
  return 0;
}

WordResult viewportSub(Words args, std::string_view profile) {
  Flags f = TRY(subFlags("viewport", args, {"dpr"}, {"desktop", "mobile", "landscape", "auto", "json"}));
  // Besides the body, the payload tells whether this is a query or a change. queryOnly is passed
  // on to the printout below, since the reply is decoded the same way in both cases.
  auto payload = TRY(buildViewportPayload(f));
  auto reply = TRY(browserActWithProfile(payload.body, profile));
  if (f.on("json")) {
    printReplyJSON(reply);
    return 0;
  }
  // The state is the reply itself or its `viewport` member.
  const jsx::Value& inner = reply->Get("viewport").AsObject() ? reply->Get("viewport") : jsx::Value(reply);
  auto v = decodeLenient<bap::ViewportState>(inner);
  fmt::print("{}\n", formatViewportState(v.width, v.height, v.mobile, v.mode, v.automatic, v.locked, payload.queryOnly,
                                         v.dpr));
  return 0;
}

// Expects a canonical name, as aliases are not looked up here. The profile is handed on as an
// argument because it has already been taken out of the words; profiles and profile receive the
// remaining words alone.
WordResult runSub(std::string_view sub, Words rest, std::string_view profile) {
  if (sub == "profiles") return browserProfilesListCmd(rest);
  if (sub == "profile") return browserProfileCmd(rest);
  if (sub == "open") return openSub(rest, profile);
  if (sub == "do") return doSub(rest, profile);
  if (sub == "goto" || sub == "reload" || sub == "back" || sub == "forward") return navSub(sub, rest, profile);
  if (sub == "dialog") return dialogSub(rest, profile);
  if (sub == "status") return statusSub(rest, profile);
  if (sub == "ws") return wsSub(rest, profile);
  if (sub == "tabs") return tabsSub(rest, profile);
  if (sub == "switch") return switchSub(rest, profile);
  if (sub == "close") return closeSub(rest, profile);
  if (sub == "snapshot") return snapshotSub(rest, profile);
  if (sub == "wait") return waitSub(rest, profile);
  if (sub == "click") return clickSub(rest, profile);
  if (sub == "type") return typeSub(rest, profile);
  if (sub == "press") return pressSub(rest, profile);
  if (sub == "scroll") return scrollSub(rest, profile);
  if (sub == "eval") return browserEvalCmd(rest, profile);
  if (sub == "batch") return browserBatchCmd(rest, profile);
  if (sub == "viewport") return viewportSub(rest, profile);
  if (sub == "shot") return browserShotCmd(rest, profile);
  return Fail(Code::kInvalid, "");  // not reached: the caller knows the name
}

// Used for the leading word only. After a subcommand browserCmd accepts just the two dashed forms,
// so "type help" still types the word.
bool isHelpWord(std::string_view w) { return w == "-h" || w == "--help" || w == "help"; }

}  // namespace

// Trims and lowers the word before the lookup, so "NAV" gives "goto". A word that is no alias
// comes back lowered, known or not; the caller checks it against kNames.
std::string canonicalBrowserSub(std::string_view word) {
  std::string w = lowerTrim(word);
  for (const Alias& a : kAliases)
    if (a.alias == w) return std::string(a.name);
  return w;
}

// Aliases compete as candidates too, so a misspelt alias can be matched, but the answer is turned
// into the canonical name: a closest match of "refresh" is returned as "reload". An empty result
// means there is nothing to suggest.
std::string suggestBrowserSub(std::string_view word) {
  std::vector<std::string_view> all(std::begin(kNames), std::end(kNames));
  for (const Alias& a : kAliases) all.push_back(a.alias);
  std::string s = suggestAmong(word, all);
  for (const Alias& a : kAliases)
    if (a.alias == s) return std::string(a.name);
  return s;
}

// Runs before the subcommand is known, which lets --profile stand before or after it. The option
// and its value are removed and the other words keep their order. If the option is repeated, the
// last one wins.
Result<ProfileWords> extractBrowserProfileFlag(Words words) {
  ProfileWords out;
  bool given = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") {
      // Copying starts at the "--" itself, so the subcommand's own parser still sees the
      // separator, and a "--profile" after it stays ordinary text.
      out.words.insert(out.words.end(), words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
      break;
    }
    if (w == "--profile") {
      if (i + 1 >= words.size())
        return Fail(plain("选项 --profile 缺少账号名称或标识\n正确用法：vesk browser <子命令> --profile <名称或ID>"));
      // The increment takes the value out of the loop as well, so it is not copied into the
      // remaining words.
      out.profile = std::string(TrimSpace(words[++i]));
      given = true;
    } else if (w.starts_with("--profile=")) {
      // 10 is the length of "--profile=", so the rest of the word is the value.
      out.profile = std::string(TrimSpace(std::string_view(w).substr(10)));
      given = true;
    } else {
      out.words.push_back(w);
    }
  }
  // The variable is consulted only when the option is absent. An explicit empty value such as
  // "--profile=" therefore overrides it and means no profile.
  if (!given) {
    const char* env = std::getenv("VESK_BROWSER_PROFILE");
    // getenv returns null for an unset variable, which must not reach the string functions.
    out.profile = env ? std::string(TrimSpace(env)) : "";
  }
  return out;
}

std::string browserStatusPathWithProfile(std::string_view profile) {
  const std::string_view p = TrimSpace(profile);
  if (p.empty()) return "/local/browser/status";
  // Profile names are free text, so they are escaped; a raw "&" or "#" would otherwise end the
  // value early.
  return "/local/browser/status?profile=" + queryEscape(p);
}

// Tests the parse first, then the sign, so text that is not a number gives false and zero gives
// true.
bool isNonNegNumber(std::string_view s) {
  auto n = parseNumber(s);
  return n && *n >= 0;
}

// Reduces the ways of naming a target to one string: --ref, --target, a single word, or two
// numbers. Exactly one of them may be used, and any mixture is an error rather than a silent
// preference.
Result<std::string> resolveClickTarget(std::string_view sub, const Flags& f) {
  const std::string ref = f.trimmed("ref"), target = f.trimmed("target");
  if (!ref.empty() && !target.empty()) return Fail(formatFlagError(sub, "--ref 与 --target 不能同时指定"));
  if (!ref.empty() || !target.empty()) {
    if (!f.words.empty()) return Fail(formatFlagError(sub, "已通过 --ref/--target 指定目标，请勿再传入多余位置参数"));
    return ref.empty() ? target : ref;
  }
  // A single word is returned as typed. Two words are accepted only as coordinates: "click 120 48"
  // becomes "120,48". Two words such as "div .item" are most likely a selector that lost its
  // quotes, which the message says.
  switch (f.words.size()) {
    case 0: return Fail(formatFlagError(sub, "缺少点击目标参数"));
    case 1: return f.words[0];
    case 2:
      // The original text of both numbers is kept, so no digits change through conversion.
      if (isNonNegNumber(f.words[0]) && isNonNegNumber(f.words[1]))
        return fmt::format("{},{}", TrimSpace(f.words[0]), TrimSpace(f.words[1]));
      return Fail(formatFlagError(
          sub, "发现多余参数，请确认选择器是否缺少引号，或坐标格式应为 x,y（或两个非负数字 x y）"));
    default: return Fail(formatFlagError(sub, "发现多余位置参数，请确认选择器是否缺少引号或坐标格式应为 x,y"));
  }
}

// Leaves the key out when there is no caller id, instead of sending an empty one.
void attachBrowserSession(jsx::Object& body) {
  const std::string id(TrimSpace(caller()));
  if (!id.empty()) body.Set("sessionId", id);
}

// The shared path of the subcommands that act on a page. It adds the session id and the profile to
// the object the caller passed in, so the body must be complete by then and is changed for the
// caller too.
Result<jsx::ObjectPtr> browserActWithProfile(jsx::ObjectPtr body, std::string_view profile) {
  attachBrowserSession(*body);
  if (!TrimSpace(profile).empty()) body->Set("profile", std::string(TrimSpace(profile)));
  return must("/local/browser/act", jsx::Value(body));
}

WordResult browserCmd(Words args) {
  // This test comes before the profile is extracted, so a leading help word works even when a
  // later --profile lacks its value.
  if (args.empty() || isHelpWord(args[0])) {
    fmt::print("{}", kHelp);
    return 0;
  }
  ProfileWords pw = TRY(extractBrowserProfileFlag(args));
  // Taking out --profile can bring another word to the front or leave none: "--profile work help"
  // shows its help word only now.
  if (pw.words.empty() || isHelpWord(pw.words[0])) {
    fmt::print("{}", kHelp);
    return 0;
  }
  const std::string sub = canonicalBrowserSub(pw.words[0]);
  // The check uses the canonical name, so aliases pass without being in kNames themselves.
  const bool known = std::ranges::find(kNames, sub) != std::end(kNames);
  // Help is handled before the unknown-name error, so an unknown word followed by --help prints
  // the general text and exits with 0.
  if (pw.words.size() >= 2 && (pw.words[1] == "-h" || pw.words[1] == "--help")) {
    if (sub == "profile") {
      fmt::print("{}", browserProfileHelp());
    } else if (known) {
      fmt::print("用法：{}\n查看全部子命令：vesk browser --help\n", browserUsage(sub));
    } else {
      fmt::print("{}", kHelp);
    }
    return 0;
  }
  if (!known) {
    std::string msg = fmt::format("未知子命令「{}」", pw.words[0]);
    // Suggestions are matched against the word as typed, and the sentence is left out when there
    // is none.
    if (std::string s = suggestBrowserSub(pw.words[0]); !s.empty()) msg += fmt::format("，你是不是想用：{}", s);
    std::vector<std::string> names(std::begin(kNames), std::end(kNames));
    msg += fmt::format("\n可用子命令：{}\n查看完整帮助：vesk browser --help", Join(names, ", "));
    return Fail(Code::kInvalid, msg);
  }
  // Words is a view here: rest refers to the strings inside pw, so pw has to outlive the call to
  // runSub.
  Words rest = Words(pw.words).subspan(1);
  return runSub(sub, rest, pw.profile);
}

}  // namespace vesk::cli
