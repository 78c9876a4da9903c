// `vesk computer`: the subcommands, their checks and request bodies, and the
// one-line printouts of the actions.
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "base/strings.h"
#include "cli/computer.h"
#include "cli/sessions.h"
#include "computerapi/parse.h"
#include "config/config.h"

namespace vesk::cli {

namespace cap = computerapi;
using namespace std::chrono_literals;

namespace {

// Must end in a line break: computerCmd cuts exactly one byte off the end when it puts this text
// in its error for an unknown subcommand.
constexpr std::string_view kHelp =
    "用法：\n"
    "  vesk computer status [--json]\n"
    "      查看远程电脑状态、三项系统权限、锁屏状态、在线显示器、操控租约与两档安全黑名单\n"
    "  vesk computer doctor [--json]\n"
    "      一站式诊断系统权限、多屏拓扑、自然滚动设置、黑名单条数、原生宿主状态与控屏快模型配置\n"
    "  vesk computer do \"<子目标>\" [--app 应用] [--window 窗口] [--max-steps 步数] [--timeout 60s] [--json]\n"
    "      将局部桌面操控子目标交给本机极速循环闭环：优先 ~1ms "
    "零模型瞬时直通，复杂目标由已启用的订阅快模型边吐字边逐行执行，全程受同一安全红线保护\n"
    "  vesk computer apps [--json]\n"
    "      列出当前运行中的可见桌面应用（自动过滤禁止访问名单）\n"
    "  vesk computer open <应用名|BundleID> [--wait] [--json]\n"
    "      打开或唤醒指定桌面应用（自动取消隐藏与最小化，严格经过安全黑名单校验）\n"
    "  vesk computer windows [--app 应用] [--json]\n"
    "      列出当前可见桌面窗口及窗口引用（w1, w2…）与逻辑坐标\n"
    "  vesk computer focus <应用名|wN> [--app 应用] [--json]\n"
    "      唤醒并置前指定应用或窗口（自动取消隐藏与最小化，支持 wN / 窗口标题 / 应用名）\n"
    "  vesk computer snap|snapshot [--app 应用] [--window 窗口] [--scope @eN] [--max 数量] [--interactive] "
    "[--query 关键词] [--compact] [--activate] [--json]\n"
    "      获取目标窗口及可见浮层紧凑无障碍控件树与 @e1 @e2… 引用（--interactive 仅保留可交互控件、--query "
    "按关键词筛上下文、--compact 省略宽高只留中心坐标；--activate 自动唤醒隐藏/休眠应用）\n"
    "  vesk computer shot [路径.png] [--app 应用] [--window 窗口 | --display 显示器 | --region x,y,w,h] [--grid] "
    "[--max-edge 像素] [--activate] [--json]\n"
    "      采集窗口、显示器或局部区域截图（--grid 叠加全局逻辑坐标标尺并在 stderr 输出 logicalBounds/scale "
    "摘要，stdout 保持纯路径；--activate 按需唤醒）\n"
    "  指定应用、窗口或控件时默认后台操作。--foreground 或 --activate 将目标置前，拖拽和无目标的全局操作使用前台。\n"
    "  vesk computer hover <@eN|x,y|50%,50%> [--app 应用] [--window 窗口] [--foreground|--activate] [--json]\n"
    "      将光标平滑悬停至目标位置（不点击，用于触发悬停菜单或浮标）\n"
    "  vesk computer click <@eN|x,y|50%,50%> [--app 应用] [--window 窗口] [--foreground|--activate] [--right] "
    "[--double] [--mod 修饰键] [--wait-text 文本] [--wait-gone 文本] [--wait-timeout 时长] [--confirm] [--json]\n"
    "      点击控件引用或逻辑坐标（支持 --wait-text/--wait-gone 点击后条件等待；命中发送/转账/删除等高危按钮时自动挂起"
    "等待签名确认）\n"
    "  vesk computer drag <起点@eN|x,y> <终点@eN|x,y> [--app 应用] [--confirm] [--json]\n"
    "      从起点平滑拖拽至终点（期间支持物理移动鼠标毫秒级急停打断）\n"
    "  vesk computer type <文本> [--target @eN|x,y] [--app 应用] [--window 窗口] [--foreground|--activate] [--clear] "
    "[--enter] [--confirm] [--json]\n"
    "      后台优先无障碍直写，回退到目标应用的键盘输入，剪贴板保持不变\n"
    "  vesk computer key <按键组合> [--app 应用] [--window 窗口] [--foreground|--activate] [--confirm] [--json]\n"
    "      发送按键或快捷键组合（别名 press；如 cmd+k、cmd++、cmd+shift+p、enter、esc、tab、up/down）\n"
    "  vesk computer scroll <up|down|left|right> [像素] [--target @eN|x,y] [--app 应用] [--window 窗口] "
    "[--foreground|--activate] [--json]\n"
    "      在目标控件或当前位置滚动（默认 360px）\n"
    "  vesk computer wait [--text 文本] [--gone 文本] [--role 角色] [--app 应用] [--window 窗口] [--timeout 时长] "
    "[--interval 时长] [--json]\n"
    "      等待目标界面出现/消失指定文本或控件角色（至少须指定 --text / --gone / --role 之一；默认超时 8s，轮询 "
    "250ms）\n"
    "  vesk computer display [auto|native|zoom-in|zoom-out] [--mobile | --desktop | --landscape] [--width 宽 "
    "--height 高 --dpr 倍率] [--json]\n"
    "      查询或控制虚拟屏自适应尺寸、手机/桌面/横屏预设、字号缩放与还原原生物理屏幕\n"
    "  vesk computer clipboard|clip get [--json]\n"
    "      读取系统剪贴板纯文本（上限 256 KB；命中密码管理器 ConcealedType 受保护密码时自动拦截拒绝 AI 读取）\n"
    "  vesk computer clipboard|clip set [<文本> | --stdin] [--json]\n"
    "      将纯文本写入系统剪贴板（支持位置参数或 --stdin 标准输入，上限 256 KB）\n"
    "  vesk computer batch [--app 应用] [--window 窗口] [--continue-on-error] [--json]\n"
    "      从标准输入读取 JSON 步骤数组或逐行动作脚本，在单次操控租约内串行执行多步（物理急停或高危拒绝立即中止）\n"
    "  vesk computer stop [--json]\n"
    "      立即停止当前正在执行的远程电脑自动操控并释放租约\n";

using V = std::initializer_list<std::string_view>;

// Wraps a message as a kInvalid error. It only builds the error, so callers still pass it through
// Fail to return it.
Error usage(std::string_view text) { return Error(Code::kInvalid, std::string(text)); }

// The first list names options that take a value, the second plain switches. The braced lists at
// the call sites live until the end of the caller's full expression, which covers this call.
[[nodiscard]] Result<Flags> flags(Words words, V values, V switches) {
  return parseBrowserFlags(words, Names(values.begin(), values.size()), Names(switches.begin(), switches.size()));
}

// Gives the first text trimmed, or the second trimmed when the first is blank: ("  ", " Notes ")
// gives "Notes". The printouts use it to fall back on what the user typed when the service sends
// no name.
std::string trimmedOr(std::string_view a, std::string_view b) {
  std::string_view t = TrimSpace(a);
  return std::string(t.empty() ? TrimSpace(b) : t);
}

// Leaves the key out when the option was not given, so the service can tell "not given" from a
// value.
void setGiven(jsx::Object& body, const Flags& f, std::string_view option, std::string_view key) {
  if (f.has(option)) body.Set(key, f.value(option));
}
// Sets true or leaves the key out; it does not send false. Switches that must appear either way
// are set directly with f.on, as in clickCmd.
void setIfOn(jsx::Object& body, const Flags& f, std::string_view option, std::string_view key) {
  if (f.on(option)) body.Set(key, true);
}
// `app` and `window` when given, `foreground` and `activate` when set.
void setPlace(jsx::Object& body, const Flags& f, bool withSwitches) {
  setGiven(body, f, "app", "app");
  setGiven(body, f, "window", "window");
  // do, drag and batch pass false here because their flag lists do not declare these two switches.
  if (withSwitches) {
    setIfOn(body, f, "foreground", "foreground");
    setIfOn(body, f, "activate", "activate");
  }
}

template <class T>
void printRecord(const T& r) {
  printJSON(jsx::Value(cap::ToJSON(r)));
}

// Posts the action and reads its record; with `--json` prints the record
// and gives none, so the caller's printout is left out.
template <class T>
Result<std::optional<T>> actFor(jsx::ObjectPtr body, const Flags& f) {
  // A failed request returns here with its error, so the empty optional below stands for success
  // with the output already printed.
  auto reply = TRY(computerAct(std::move(body)));
  T r = unwrapComputerResult<T>(reply);
  if (f.on("json")) {
    printRecord(r);
    // Callers test for this empty optional and return 0 at once, which keeps the human line out of
    // the JSON output.
    return std::optional<T>();
  }
  return std::optional<T>(std::move(r));
}

// Decodes each entry of the reply's list under the given key, keeping the order. A list without
// entries gives an empty vector, not an error.
template <class T>
std::vector<T> listOf(const jsx::ObjectPtr& reply, std::string_view key) {
  std::vector<T> out;
  for (const jsx::Value& v : ListField(jsx::Value(reply), key)) out.push_back(decodeLenient<T>(v));
  return out;
}

// Prints a bare JSON list of the records, without the reply object they came in.
template <class T>
void printList(const std::vector<T>& items) {
  jsx::List l;
  for (const T& r : items) l.push_back(jsx::Value(cap::ToJSON(r)));
  printJSON(jsx::Value(std::move(l)));
}

std::string joined(Words w) { return Join(w, " "); }

// Standard input to its end when it is not a console, without its final
// carriage returns and line breaks.
Result<std::string> pipedText() {
  // Returning empty text here keeps a command started without arguments from waiting on the
  // keyboard; typeCmd then shows its usage.
  if (stdinIsConsole()) return std::string();
  // The loop below trims only the end, so "a\nb\r\n" becomes "a\nb" and inner line breaks stay.
  std::string in = TRY(readStdin());
  while (!in.empty() && (in.back() == '\n' || in.back() == '\r')) in.pop_back();
  return in;
}

// --- subcommands -------------------------------------------------------------------

WordResult doCmd(Words args) {
  Flags f = TRY(flags(args, {"app", "window", "max-steps", "timeout"}, {"json"}));
  // Words are joined with single spaces, so an unquoted goal also works: do open notes gives the
  // goal "open notes".
  const std::string goal(TrimSpace(joined(f.words)));
  if (goal.empty())
    return Fail(usage(
        "用法：vesk computer do \"<子目标>\" [--app 应用] [--window 窗口] [--max-steps 15] [--timeout 60s] [--json]"));
  auto body = jsx::NewObject();
  body->Set("action", "do");
  body->Set("goal", goal);
  setPlace(*body, f, false);
  // Budgets go only when given: without them the service's settings apply.
  if (f.has("max-steps")) {
    auto n = parseInt(f.value("max-steps"));
    // Both ends are allowed: 3 and 30 pass, 2 and 31 are refused. Text that does not parse is
    // refused with the same message.
    if (!n || *n < 3 || *n > 30) return Fail(usage("--max-steps 需为 3 到 30 之间的整数"));
    body->Set("maxSteps", *n);
  }
  if (f.has("timeout")) {
    auto d = cap::ParseDurationFlex(f.value("timeout"), 1s);
    // The range is tested on the parsed duration, before the conversion to whole seconds, and
    // includes both 10s and 300s.
    if (!d || *d < 10s || *d > 300s) return Fail(usage("--timeout 需在 10s 到 300s 之间（如 60s）"));
    // duration_cast cuts toward zero, so a duration of 90.5 seconds is sent as 90.
    body->Set("timeoutSec", std::chrono::duration_cast<std::chrono::seconds>(*d).count());
  }
  auto reply = TRY(computerAct(body));
  auto r = unwrapComputerResult<cap::DoResult>(reply);
  f.on("json") ? printRecord(r) : printComputerDoHuman(r);
  // The exit code follows the outcome of the goal, not of the request: a reply with another status
  // than "done" gives 1, with --json as well.
  return r.Status == "done" ? 0 : 1;
}

WordResult statusSub(Words args) {
  Flags f = TRY(flags(args, {}, {"json"}));
  if (!f.words.empty()) return Fail(usage("用法：vesk computer status [--json]"));
  // Asks the status path directly instead of going through computerAct, so no action body and no
  // session id are sent.
  auto reply = TRY(must("/local/computer/status"));
  // The reply object itself is the record here, so it is decoded without unwrapComputerResult,
  // which the action replies go through.
  auto s = decodeLenient<cap::Status>(jsx::Value(reply));
  if (f.on("json")) {
    printRecord(s);
  } else {
    printComputerStatusHuman(s);
  }
  return 0;
}

WordResult doctorSub(Words args) {
  Flags f = TRY(flags(args, {}, {"json"}));
  if (!f.words.empty()) return Fail(usage("用法：vesk computer doctor [--json]"));
  // Like status, this has its own path and sends no session id, and the reply is decoded as the
  // record itself.
  auto reply = TRY(must("/local/computer/doctor"));
  auto d = decodeLenient<cap::DoctorResult>(jsx::Value(reply));
  if (f.on("json")) {
    printRecord(d);
  } else {
    printComputerDoctorHuman(d);
  }
  return 0;
}

WordResult appsCmd(Words args) {
  Flags f = TRY(flags(args, {}, {"json"}));
  if (!f.words.empty()) return Fail(usage("用法：vesk computer apps [--json]"));
  auto reply = TRY(computerAct(jsx::Obj({{"action", "apps"}})));
  auto apps = listOf<cap::AppInfo>(reply, "apps");
  if (f.on("json")) {
    // With --json the output is the list alone, so a script reads an array at the top level.
    printList(apps);
  } else {
    printComputerAppsHuman(apps);
  }
  return 0;
}

WordResult openCmd(Words args) {
  Flags f = TRY(flags(args, {}, {"wait", "json"}));
  // Exactly one word is taken, so an app name with spaces has to be quoted. A blank name is
  // refused before a request goes out.
  if (f.words.size() != 1 || TrimSpace(f.words[0]).empty())
    return Fail(usage("用法：vesk computer open <应用名|BundleID> [--wait] [--json]"));
  const std::string app(TrimSpace(f.words[0]));
  // wait is sent as true or false in each case, unlike the switches that go through setIfOn.
  auto got = TRY(actFor<cap::AppWindowActionResult>(jsx::Obj({{"action", "open"}, {"app", app}, {"wait", f.on("wait")}}), f));
  if (!got) return 0;
  const auto& r = *got;
  // The window part is shown only when the reply carries a window reference; otherwise the line
  // names just the app.
  std::string window = r.WindowRef.empty() ? "" : fmt::format("（窗口 {} {}）", r.WindowRef, r.WindowTitle);
  // The reply's Launched field picks between "started" and "woken"; the name falls back to the one
  // typed.
  fmt::print("{} {}{} [{}ms]\n", r.Launched ? "已启动" : "已唤醒", trimmedOr(r.AppName, app), window, r.ElapsedMs);
  return 0;
}

WordResult windowsCmd(Words args) {
  Flags f = TRY(flags(args, {"app"}, {"json"}));
  if (!f.words.empty()) return Fail(usage("用法：vesk computer windows [--app 应用] [--json]"));
  auto body = jsx::NewObject();
  body->Set("action", "windows");
  setGiven(*body, f, "app", "app");
  auto reply = TRY(computerAct(body));
  auto windows = listOf<cap::WindowInfo>(reply, "windows");
  if (f.on("json")) {
    printList(windows);
  } else {
    printComputerWindowsHuman(windows);
  }
  return 0;
}

WordResult focusCmd(Words args) {
  Flags f = TRY(flags(args, {"app"}, {"json"}));
  if (f.words.size() != 1 || TrimSpace(f.words[0]).empty())
    return Fail(usage("用法：vesk computer focus <应用名|wN> [--app 应用] [--json]"));
  // The one word may be an app name or a window reference such as w2. It is sent unchanged apart
  // from trimming, and telling the two apart is left to the service.
  const std::string target(TrimSpace(f.words[0]));
  auto body = jsx::NewObject();
  body->Set("action", "focus");
  body->Set("target", target);
  // --app goes out as a key of its own beside the target, so both can be given.
  setGiven(*body, f, "app", "app");
  auto got = TRY(actFor<cap::AppWindowActionResult>(body, f));
  if (!got) return 0;
  const auto& r = *got;
  fmt::print("已置前 {} — {} [{}] [{}ms]\n", trimmedOr(r.AppName, target),
             r.WindowTitle.empty() ? "(无标题)" : r.WindowTitle, r.WindowRef, r.ElapsedMs);
  return 0;
}

WordResult snapCmd(Words args) {
  // query and compact are handled here and are not put in the request: query filters the reply,
  // compact only changes the human printout.
  Flags f = TRY(flags(args, {"app", "window", "scope", "max", "query"}, {"activate", "interactive", "compact", "json"}));
  if (!f.words.empty())
    return Fail(usage("用法：vesk computer snap [--app 应用] [--window 窗口] [--scope @eN] [--max 数量] [--interactive] "
                      "[--query 关键词] [--compact] [--activate] [--json]"));
  auto body = jsx::NewObject();
  body->Set("action", "snap");
  setGiven(*body, f, "app", "app");
  setGiven(*body, f, "window", "window");
  setGiven(*body, f, "scope", "scope");
  // snap takes --activate but has no --foreground, so the place keys are set one by one rather
  // than through setPlace.
  setIfOn(*body, f, "activate", "activate");
  setIfOn(*body, f, "interactive", "interactive");
  if (f.has("max")) {
    auto n = parseInt(f.value("max"));
    // Only a lower bound is checked: 1 passes, 0 and negative numbers are refused.
    if (!n || *n < 1) return Fail(usage("--max 必须为正整数"));
    body->Set("max", *n);
  }
  auto reply = TRY(computerAct(body));
  auto r = unwrapComputerResult<cap::SnapResult>(reply);
  // A query of only spaces becomes empty here and counts as no query.
  const std::string query = lowerTrim(f.value("query"));
  // Filtering happens before the output is chosen, so --json and the human printout show the same
  // elements. interactive is applied here even though it was also sent with the request.
  if (f.on("interactive") || !query.empty()) r.Elements = filterSnapElements(r.Elements, f.on("interactive"), query);
  if (f.on("json")) {
    printRecord(r);
  } else {
    printSnapHuman(f.on("compact"), r);
  }
  return 0;
}

WordResult shotCmd(Words args) {
  Flags f = TRY(flags(args, {"app", "window", "display", "region", "max-edge"}, {"grid", "activate", "json"}));
  // At most one word is taken, the file to write; without it a path is made up further down.
  if (f.words.size() > 1)
    return Fail(usage("用法：vesk computer shot [路径.png] [--app 应用] [--window 窗口 | --display 显示器 | --region "
                      "x,y,w,h] [--grid] [--activate] [--json]"));
  auto body = jsx::NewObject();
  body->Set("action", "shot");
  body->Set("grid", f.on("grid"));
  setIfOn(*body, f, "activate", "activate");
  setGiven(*body, f, "app", "app");
  setGiven(*body, f, "window", "window");
  setGiven(*body, f, "display", "display");
  if (f.has("region")) {
    // A region that does not parse returns its error here, before a screenshot is asked for. It is
    // sent as an object with named fields rather than as the typed text.
    cap::Region g = TRY(cap::ParseRegion(f.value("region")));
    body->Set("region", jsx::Obj({{"x", g.x}, {"y", g.y}, {"width", g.width}, {"height", g.height}}));
  }
  if (f.has("max-edge")) {
    auto n = parseInt(f.value("max-edge"));
    // Only the lower bound is checked here: 200 passes, 199 is refused.
    if (!n || *n < 200) return Fail(usage("--max-edge 必须为不小于 200 的整数"));
    body->Set("maxEdge", *n);
  }
  auto reply = TRY(computerAct(body));
  auto r = unwrapComputerResult<cap::ShotResult>(reply);
  auto png = decodeBase64(r.Data);
  // Data that does not decode and data that decodes to nothing are both refused before writing, so
  // no empty image file is left behind.
  if (!png || png->empty()) return Fail(Code::kInvalid, "解析截图数据失败");
  // The default name carries the current time in milliseconds, so shots taken at different moments
  // do not share a file. A path given by the user is passed on as typed.
  const std::string path = f.words.empty()
                               ? fmt::format("{}/shots/computer-{}.png", config::Home(), nowUnixMs())
                               : f.words[0];
  // The file is written before anything is printed, so a printed path means the write has
  // succeeded.
  const std::string abs = TRY(writeShot(path, *png));
  if (f.on("json")) {
    jsx::List bounds;
    for (double b : r.LogicalBounds) bounds.push_back(jsx::Value(b));
    // Built by hand instead of with printRecord: it adds the saved path and leaves out the encoded
    // image, which would flood the output.
    printJSON(jsx::Value(jsx::Obj({{"path", abs},
                                   {"width", r.Width},
                                   {"height", r.Height},
                                   {"logicalBounds", jsx::Value(std::move(bounds))},
                                   {"scale", r.Scale},
                                   {"displayId", r.DisplayID},
                                   {"windowId", r.WindowID},
                                   {"gridStep", r.GridStep}})));
    return 0;
  }
  // The summary goes to stderr so that stdout holds just the path and can be captured by a script.
  // With --json it is not printed, since the same values are in the object.
  if (f.on("grid")) {
    const auto& b = r.LogicalBounds;
    fmt::print(stderr, "logicalBounds={},{},{},{} scale={} gridStep={} image={}×{}\n", fixed(b[0]), fixed(b[1]),
               fixed(b[2]), fixed(b[3]), fixed(r.Scale, 2), r.GridStep, r.Width, r.Height);
  }
  fmt::print("{}\n", abs);
  return 0;
}

WordResult hoverCmd(Words args) {
  Flags f = TRY(flags(args, {"app", "window"}, {"foreground", "activate", "json"}));
  if (f.words.size() != 1)
    return Fail(usage(
        "用法：vesk computer hover <@eN|x,y|50%,50%> [--app 应用] [--window 窗口] [--foreground|--activate] [--json]"));
  // Checked before the request, so a malformed target fails without the cursor being moved.
  TRY(cap::ValidateTarget(f.words[0]));
  auto body = jsx::NewObject();
  body->Set("action", "hover");
  body->Set("target", f.words[0]);
  setPlace(*body, f, true);
  auto got = TRY(actFor<cap::ActionPointResult>(body, f));
  if (!got) return 0;
  const auto& r = *got;
  // Prints the point from the reply, so a reference or a percentage typed as target shows up as
  // real coordinates.
  fmt::print("已悬停 {} ({},{}) [{}ms]\n", trimmedOr(r.Label, f.words[0]), fixed(r.X), fixed(r.Y), r.ElapsedMs);
  return 0;
}

WordResult clickCmd(Words args) {
  Flags f = TRY(flags(args, {"app", "window", "mod", "wait-text", "wait-gone", "wait-timeout"},
                      {"right", "double", "confirm", "foreground", "activate", "json"}));
  if (f.words.size() != 1)
    return Fail(usage("用法：vesk computer click <@eN|x,y|%x,%y> [--app 应用] [--window 窗口] [--foreground|--activate] "
                      "[--right] [--double] [--mod 修饰键] [--wait-text 文本] [--wait-gone 文本] [--wait-timeout 时长] "
                      "[--confirm]"));
  TRY(cap::ValidateTarget(f.words[0]));
  if (f.has("wait-timeout")) {
    // The parsed duration is used only as a check and then dropped. The text the user typed is
    // what goes out as waitTimeout below, so the service parses it again.
    if (auto d = cap::ParseDurationFlex(f.value("wait-timeout"), 1s); !d)
      return Fail(Code::kInvalid, "--wait-timeout 无效：" + d.error().message);
  }
  auto body = jsx::NewObject();
  body->Set("action", "click");
  body->Set("target", f.words[0]);
  // right, double and confirm are sent as explicit true or false, so a plain click carries all
  // three as false.
  body->Set("right", f.on("right"));
  body->Set("double", f.on("double"));
  body->Set("confirm", f.on("confirm"));
  setPlace(*body, f, true);
  if (f.has("mod")) {
    // --mod may name several modifiers; they are split here and sent as a list, not as one string.
    jsx::List mods;
    for (std::string& m : splitModifiers(f.value("mod"))) mods.push_back(jsx::Value(std::move(m)));
    body->Set("modifiers", jsx::Value(std::move(mods)));
  }
  setGiven(*body, f, "wait-text", "waitText");
  setGiven(*body, f, "wait-gone", "waitGone");
  setGiven(*body, f, "wait-timeout", "waitTimeout");
  auto got = TRY(actFor<cap::ActionPointResult>(body, f));
  if (!got) return 0;
  const auto& r = *got;
  // The fallback is the target from the reply, not the word typed.
  const std::string label = trimmedOr(r.Label, r.Target);
  // The wait result is optional. Without one, or with a blank condition, the shorter line below is
  // printed, with only the click's own time.
  if (r.Wait && !r.Wait->Condition.empty()) {
    fmt::print("已点击 {} ({}, {}) [{}ms] · {} [{}ms]\n", label, fixed(r.X), fixed(r.Y), r.ElapsedMs,
               r.Wait->Condition, r.Wait->ElapsedMs);
  } else {
    fmt::print("已点击 {} ({}, {}) [{}ms]\n", label, fixed(r.X), fixed(r.Y), r.ElapsedMs);
  }
  return 0;
}

WordResult dragCmd(Words args) {
  // The foreground and activate switches are not declared here, so setPlace is called without
  // them.
  Flags f = TRY(flags(args, {"app", "window"}, {"confirm", "json"}));
  if (f.words.size() != 2)
    return Fail(usage("用法：vesk computer drag <起点@eN|x,y> <终点@eN|x,y> [--app 应用] [--confirm]"));
  // Both ends are checked before the request, so a bad end point cannot fail after the drag has
  // begun.
  TRY(cap::ValidateTarget(f.words[0]));
  TRY(cap::ValidateTarget(f.words[1]));
  auto body = jsx::NewObject();
  body->Set("action", "drag");
  // The start goes out as target and the end as to; swapping the two would reverse the drag.
  body->Set("target", f.words[0]);
  body->Set("to", f.words[1]);
  body->Set("confirm", f.on("confirm"));
  setPlace(*body, f, false);
  auto got = TRY(actFor<cap::ActionPointResult>(body, f));
  if (!got) return 0;
  const auto& r = *got;
  fmt::print("已拖拽 ({}, {}) → ({}, {}) [{}ms]\n", fixed(r.X), fixed(r.Y), fixed(r.ToX), fixed(r.ToY), r.ElapsedMs);
  return 0;
}

WordResult typeCmd(Words args) {
  Flags f = TRY(flags(args, {"target", "app", "window"}, {"clear", "enter", "confirm", "foreground", "activate", "json"}));
  // Unquoted words are joined with single spaces, so runs of spaces survive only inside quotes.
  std::string text = joined(f.words);
  // Standard input is read only when no words were given, and its final line break is dropped, so
  // piping from echo does not type an extra one.
  if (text.empty()) text = TRY(pipedText());
  if (text.empty())
    return Fail(usage("用法：vesk computer type <文本> [--target @eN|x,y] [--app 应用] [--window 窗口] "
                      "[--foreground|--activate] [--clear] [--enter]"));
  // The target is optional. Without it the key is left out of the body.
  if (f.has("target")) TRY(cap::ValidateTarget(f.value("target")));
  auto body = jsx::NewObject();
  body->Set("action", "type");
  body->Set("text", text);
  body->Set("clear", f.on("clear"));
  body->Set("enter", f.on("enter"));
  body->Set("confirm", f.on("confirm"));
  setGiven(*body, f, "target", "target");
  setPlace(*body, f, true);
  auto got = TRY(actFor<cap::ActionPointResult>(body, f));
  if (!got) return 0;
  const auto& r = *got;
  // The reply may leave the delivery channel or clipboard state blank; the line then shows "ax"
  // and "untouched".
  fmt::print("已填写文本（通道:{} 剪贴板:{}）[{}ms]\n", trimmedOr(r.Delivery, "ax"), trimmedOr(r.Clipboard, "untouched"),
             r.ElapsedMs);
  return 0;
}

WordResult keyCmd(Words args) {
  Flags f = TRY(flags(args, {"app", "window"}, {"confirm", "foreground", "activate", "json"}));
  // A combination is one word, such as cmd+shift+p; several words are refused rather than sent as
  // a sequence.
  if (f.words.size() != 1)
    return Fail(usage(
        "用法：vesk computer key <按键组合> [--app 应用] [--window 窗口] [--foreground|--activate] [--confirm]"));
  auto body = jsx::NewObject();
  body->Set("action", "key");
  // The combination is sent exactly as typed, with no check of key names here.
  body->Set("key", f.words[0]);
  body->Set("confirm", f.on("confirm"));
  setPlace(*body, f, true);
  auto got = TRY(actFor<cap::ActionPointResult>(body, f));
  if (!got) return 0;
  const auto& r = *got;
  fmt::print("已发送按键 {} [{}ms]\n", f.words[0], r.ElapsedMs);
  return 0;
}

WordResult scrollCmd(Words args) {
  Flags f = TRY(flags(args, {"target", "app", "window"}, {"foreground", "activate", "json"}));
  if (f.words.empty() || f.words.size() > 2)
    return Fail(usage("用法：vesk computer scroll <up|down|left|right> [像素] [--target @eN|x,y] [--app 应用] "
                      "[--window 窗口] [--foreground|--activate]"));
  // Lowercased first, so "UP" is accepted and the service gets "up".
  const std::string dir = AsciiLower(f.words[0]);
  if (dir != "up" && dir != "down" && dir != "left" && dir != "right")
    return Fail(usage("滚动方向须为 up、down、left 或 right"));
  double delta = 360;
  if (f.words.size() == 2) {
    auto n = parseNumber(f.words[1]);
    // The direction is carried by dir alone, so the distance must be above zero; -100 is refused
    // rather than taken as the opposite way.
    if (!n || *n <= 0) return Fail(usage("滚动像素须为正数"));
    delta = *n;
  }
  auto body = jsx::NewObject();
  body->Set("action", "scroll");
  body->Set("dir", dir);
  body->Set("delta", delta);
  if (f.has("target")) {
    // Checked before it is put in the body, so a bad target ends the command before any request.
    TRY(cap::ValidateTarget(f.value("target")));
    body->Set("target", f.value("target"));
  }
  setPlace(*body, f, true);
  auto got = TRY(actFor<cap::ActionPointResult>(body, f));
  if (!got) return 0;
  const auto& r = *got;
  fmt::print("已向 {} 滚动 {}px [{}ms]\n", dir, fixed(delta), r.ElapsedMs);
  return 0;
}

WordResult waitCmd(Words args) {
  Flags f = TRY(flags(args, {"text", "gone", "role", "app", "window", "timeout", "interval"}, {"json"}));
  if (!f.words.empty())
    return Fail(usage(
        "用法：vesk computer wait [--text 文本] [--gone 文本] [--role 角色] [--app 应用] [--timeout 时长]"));
  // A wait without a condition is refused. --timeout or --interval alone does not count as one, so
  // this cannot serve as a plain delay.
  if (!f.has("text") && !f.has("gone") && !f.has("role"))
    return Fail(usage("用法：vesk computer wait 至少须指定 --text、--gone 或 --role 之一（例如 vesk computer wait --text "
                      "\"已保存\" --timeout 5s；纯延时请用 batch 的 sleep）"));
  auto body = jsx::NewObject();
  body->Set("action", "wait");
  // The body keys have the same names as the options, so one loop copies them. timeout and
  // interval go out as typed text, with no range check here.
  for (std::string_view k : {"text", "gone", "role", "app", "window", "timeout", "interval"}) setGiven(*body, f, k, k);
  auto got = TRY(actFor<cap::WaitResult>(body, f));
  if (!got) return 0;
  const auto& r = *got;
  fmt::print("{}{} [{}ms]\n", r.Condition, r.MatchedRef.empty() ? "" : fmt::format(" ({})", r.MatchedRef),
             r.ElapsedMs);
  return 0;
}

WordResult displayCmd(Words args) {
  Flags f = TRY(flags(args, {"width", "height", "dpr"}, {"mobile", "desktop", "landscape", "json"}));
  if (f.words.size() > 1)
    return Fail(usage("用法：vesk computer display [auto|native|zoom-in|zoom-out] [--mobile | --desktop | --landscape] "
                      "[--width 宽 --height 高 --dpr 倍率] [--json]"));
  // The mode and size checks are all in the builder, so a bad option returns its usage error
  // before the display is touched.
  auto body = TRY(buildComputerDisplayPayload(f.words, f));
  auto reply = TRY(computerAct(body));
  // The reply to a display action is read as a full status record, both for a query and for a
  // change.
  auto s = unwrapComputerResult<cap::Status>(reply);
  if (f.on("json")) {
    // With --json the output has two shapes: the virtual display's record alone when there is one,
    // otherwise the whole status.
    if (s.VirtualDisplay) {
      printRecord(*s.VirtualDisplay);
    } else {
      printRecord(s);
    }
    return 0;
  }
  printComputerDisplayHuman(s);
  return 0;
}

WordResult batchCmd(Words args) {
  Flags f = TRY(flags(args, {"app", "window"}, {"continue-on-error", "json"}));
  if (!f.words.empty())
    return Fail(usage("用法：vesk computer batch [--app 应用] [--window 窗口] [--continue-on-error] [--json] < 步骤"));
  // Tested before reading, so a run without piped input shows an example instead of waiting on the
  // keyboard.
  if (stdinIsConsole())
    return Fail(usage("用法：请通过标准输入传入 JSON 数组或逐行脚本，例如：printf 'snap --app 微信 --activate\\nclick "
                      "@e1\\n' | vesk computer batch"));
  const std::string input = TRY(readStdin());
  // The whole script is parsed before anything is sent, so a mistake in the last step means the
  // first one does not run either.
  auto steps = TRY(parseComputerBatchInput(input));
  jsx::List list;
  for (const cap::BatchStep& s : steps) list.push_back(jsx::Value(cap::ToJSON(s)));
  auto body = jsx::NewObject();
  body->Set("action", "batch");
  // The steps go out in one request as a list in input order, not as a request for each step.
  body->Set("steps", jsx::Value(std::move(list)));
  body->Set("continueOnError", f.on("continue-on-error"));
  setPlace(*body, f, false);
  auto reply = TRY(computerAct(body));
  auto r = unwrapComputerResult<cap::BatchResult>(reply);
  if (f.on("json")) {
    printRecord(r);
    // The record already holds the failure, so only the exit code reports it here. Returning an
    // error as below would add a message to the JSON output.
    return r.Failed >= 1 ? 1 : 0;
  }
  printComputerBatchHuman(r);
  // The per-step printout comes first, then the failure is returned as an error with its step
  // number. One failed step is enough, with --continue-on-error too.
  if (r.Failed >= 1) return Fail(Code::kUnknown, fmt::format("批处理在第 {} 步失败：{}", r.FailedStep, r.Error));
  return 0;
}

WordResult stopCmd(Words args) {
  Flags f = TRY(flags(args, {}, {"json"}));
  if (!f.words.empty()) return Fail(usage("用法：vesk computer stop [--json]"));
  auto reply = TRY(computerAct(jsx::Obj({{"action", "stop"}})));
  if (f.on("json")) {
    // Prints the reply as it came, without decoding it into a record first.
    printReplyJSON(reply);
    return 0;
  }
  fmt::print("已停止当前远程电脑操控并释放租约\n");
  return 0;
}

WordResult clipboardGet(const Flags& f) {
  if (!f.words.empty()) return Fail(usage("用法：vesk computer clipboard get [--json]"));
  // The clipboard has its own path and does not pass through computerAct, so no session id is
  // attached.
  auto reply = TRY(must("/api/computer/clipboard", jsx::Value(jsx::Obj({{"action", "get"}}))));
  auto r = unwrapComputerResult<cap::ClipboardResult>(reply);
  if (f.on("json")) {
    printRecord(r);
  } else {
    printComputerClipboardGetHuman(r);
  }
  return 0;
}

// 1 KiB more than 256 KiB: 262144 + 1024 = 263168 bytes. The margin lets a text slightly over the
// limit be recognised as too long; a bound equal to the limit could not tell a full text from a
// longer one.
constexpr size_t kClipboardRead = 256 * 1024 + 1024;

WordResult clipboardSet(const Flags& f) {
  constexpr std::string_view kUsage = "用法：vesk computer clipboard set [<文本> | --stdin] [--json]";
  // Two sources at once are refused, so neither is silently ignored.
  if (f.on("stdin") && !f.words.empty()) return Fail(usage("不能同时传入命令行文本参数与 --stdin，请二选一"));
  std::string text;
  // Fills text and names the read failure as kIO. Unlike pipedText it keeps final line breaks, so
  // the clipboard gets the input as it was piped.
  auto fromStdin = [&]() -> Status {
    auto in = readStdin(kClipboardRead);
    if (!in) return Fail(Code::kIO, "读取标准输入失败：" + in.error().message);
    text = std::move(*in);
    return {};
  };
  if (f.on("stdin")) {
    // Empty input is accepted when --stdin is given, which allows setting the clipboard to an
    // empty text.
    TRY(fromStdin());
  } else if (!f.words.empty()) {
    text = joined(f.words);
  } else if (stdinIsConsole()) {
    return Fail(usage(kUsage));
  } else {
    TRY(fromStdin());
    // Without --stdin, empty piped input is taken as a missing argument. This keeps a run with an
    // empty stdin, as from a script, from clearing the clipboard.
    if (text.empty()) return Fail(usage(kUsage));
  }
  // Counts bytes, not characters: in UTF-8 most Chinese characters take three, so about 87,000 of
  // them fill 256 KB. A text of exactly the limit passes.
  if (static_cast<int64_t>(text.size()) > cap::kClipboardCap)
    return Fail(Code::kTooLarge, fmt::format("剪贴板文本超过 256 KB 上限（当前 {} 字节）", text.size()));
  auto reply = TRY(must("/api/computer/clipboard", jsx::Value(jsx::Obj({{"action", "set"}, {"text", text}}))));
  auto r = unwrapComputerResult<cap::ClipboardResult>(reply);
  if (f.on("json")) {
    printRecord(r);
  } else {
    printComputerClipboardSetHuman(r);
  }
  return 0;
}

}  // namespace

// Adds the caller's id to the body in place. When the caller is blank the key is left out rather
// than sent empty.
void attachComputerSession(jsx::Object& body) {
  const std::string id(TrimSpace(caller()));
  if (!id.empty()) body.Set("sessionId", id);
}

// The way out for the requests that carry an action, apart from the clipboard. The body must not
// be null, and since it is changed in place, the caller's own object gains the session id too.
Result<jsx::ObjectPtr> computerAct(jsx::ObjectPtr body) {
  attachComputerSession(*body);
  return must("/local/computer/act", jsx::Value(body));
}

// Turns the words and options of display into a request body without sending it. The mode comes
// from the word or, failing that, from whether an option was given; then sizes are read, presets
// fill the gaps, and landscape is applied last.
Result<jsx::ObjectPtr> buildComputerDisplayPayload(Words words, const Flags& f) {
  const bool mobile = f.on("mobile"), desktop = f.on("desktop"), landscape = f.on("landscape");
  // Only these two exclude each other; --landscape may go with either.
  if (mobile && desktop) return Fail(usage("--mobile 与 --desktop 不能同时使用"));
  std::string mode;
  if (!words.empty()) {
    const std::string w = lowerTrim(words[0]);
    // Several spellings lead to one mode, and the service is sent the underscore form: "Zoom-In"
    // is lowercased and sent as zoom_in.
    if (w == "+" || w == "zoomin" || w == "zoom-in" || w == "zoom_in") {
      mode = "zoom_in";
    } else if (w == "-" || w == "zoomout" || w == "zoom-out" || w == "zoom_out") {
      mode = "zoom_out";
    } else if (w == "auto" || w == "status") {
      mode = w;
    } else if (w == "native" || w == "reset") {
      mode = "native";
    } else {
      return Fail(usage(fmt::format("无效的 display 模式 {}（支持 auto / native / zoom-in / zoom-out）", goQuote(words[0]))));
    }
  } else {
    // With no word, an option turns the query into a change: display alone sends "status", display
    // --width 800 sends "auto".
    const bool any = mobile || desktop || landscape || f.has("width") || f.has("height") || f.has("dpr");
    mode = any ? "auto" : "status";
  }
  auto body = jsx::NewObject();
  body->Set("action", "display");
  body->Set("mode", mode);
  // Zero stands for "no size" and leaves the key out at the end. The checks below refuse sizes
  // under 120, so a typed value cannot be mistaken for it.
  int64_t width = 0, height = 0;
  if (f.has("width")) {
    auto n = parseInt(f.value("width"));
    if (!n || *n < 120) return Fail(usage("--width 须为不小于 120 的整数"));
    width = *n;
  }
  if (f.has("height")) {
    auto n = parseInt(f.value("height"));
    if (!n || *n < 120) return Fail(usage("--height 须为不小于 120 的整数"));
    height = *n;
  }
  if (f.has("dpr")) {
    auto n = parseNumber(f.value("dpr"));
    // Fractions are possible, since this is read as a number and not an integer; 1 and 4
    // themselves are allowed.
    if (!n || *n < 1 || *n > 4) return Fail(usage("--dpr 须为 1 到 4 之间的数字"));
    body->Set("dpr", *n);
  }
  // One given side is enough to switch off the preset size: --mobile --width 400 sends width 400
  // and mobile, but no height.
  const bool sized = f.has("width") || f.has("height");
  if (mobile) {
    body->Set("mobile", true);
    // The preset is 390 by 844 upright and 844 by 390 with --landscape, so the swap below has
    // nothing left to do.
    if (!sized) width = landscape ? 844 : 390, height = landscape ? 390 : 844;
  } else if (desktop) {
    body->Set("mobile", false);
    if (!sized) width = 1280, height = 800;
  } else if (landscape) {
    // --landscape on its own counts as a phone held sideways, so mobile is sent as true.
    body->Set("mobile", true);
    if (!sized) width = 844, height = 390;
  }
  if (landscape) {
    body->Set("landscape", true);
    // Turns an upright size on its side: 500 by 900 becomes 900 by 500. A size already wider than
    // high stays, and with only one side given there is nothing to swap.
    if (width > 0 && height > 0 && width < height) std::swap(width, height);
  }
  if (width > 0) body->Set("width", width);
  if (height > 0) body->Set("height", height);
  return body;
}

WordResult computerClipboardCmd(Words args) {
  // No arguments give an empty verb, which falls into the usage error below. Once past that check
  // args has at least one word, which the subspan further down needs.
  const std::string verb = args.empty() ? "" : lowerTrim(args[0]);
  if (verb != "get" && verb != "set")
    return Fail(usage("用法：vesk computer clipboard get [--json] | vesk computer clipboard set [<文本> | --stdin] [--json]"));
  // computerCmd has already caught these words when the call comes through it; the test here
  // serves direct calls.
  if (args.size() >= 2 && (args[1] == "-h" || args[1] == "--help")) {
    fmt::print("{}", kHelp);
    return 0;
  }
  Words rest = args.subspan(1);
  if (verb == "get") {
    // The flags are parsed separately for each verb because --stdin is known to set but not to
    // get.
    Flags f = TRY(flags(rest, {}, {"json"}));
    return clipboardGet(f);
  }
  Flags f = TRY(flags(rest, {}, {"stdin", "json"}));
  return clipboardSet(f);
}

WordResult computerCmd(Words args) {
  // Running the command with no subcommand counts as asking for help and exits with 0, unlike an
  // unknown subcommand.
  if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    fmt::print("{}", kHelp);
    return 0;
  }
  // "-h" or "--help" after the subcommand asks for the help wherever it
  // stands among the words ("click @e3 --help"), up to a "--".
  for (size_t i = 1; i < args.size() && args[i] != "--"; ++i) {
    if (args[i] == "-h" || args[i] == "--help") {
      fmt::print("{}", kHelp);
      return 0;
    }
  }
  // Ties a subcommand name to its handler. A handler gets only the words after its name and parses
  // its own flags.
  struct Sub {
    std::string_view name;
    WordResult (*fn)(Words);
  };
  // Aliases are extra rows with the same handler: snapshot for snap, press for key, clip for
  // clipboard. A new subcommand needs a row here and its text in kHelp.
  static constexpr Sub kSubs[] = {
      {"status", statusSub},   {"doctor", doctorSub},   {"do", doCmd},         {"apps", appsCmd},
      {"open", openCmd},       {"windows", windowsCmd}, {"focus", focusCmd},   {"snap", snapCmd},
      {"snapshot", snapCmd},   {"shot", shotCmd},       {"hover", hoverCmd},   {"click", clickCmd},
      {"drag", dragCmd},       {"type", typeCmd},       {"key", keyCmd},       {"press", keyCmd},
      {"scroll", scrollCmd},   {"wait", waitCmd},       {"display", displayCmd}, {"clipboard", computerClipboardCmd},
      {"clip", computerClipboardCmd}, {"batch", batchCmd}, {"stop", stopCmd},
  };
  for (const Sub& s : kSubs) {
    // Names are compared exactly, so "Status" is not found and ends in the error below.
    if (s.name == args[0]) return s.fn(args.subspan(1));
  }
  std::string_view help = kHelp;
  // Drops the final line break of kHelp so that the error message does not end in one.
  help.remove_suffix(1);
  return Fail(Code::kInvalid, fmt::format("未知子命令「{}」\n{}", args[0], help));
}

}  // namespace vesk::cli
