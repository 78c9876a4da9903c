// The human printouts of the computer words' records, and the filter of
// snapshot elements.
#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"
#include "cli/computer.h"

namespace vesk::cli {

namespace cap = computerapi;

namespace {

std::string_view onOff(bool b) { return b ? "已开启" : "未开启"; }

std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    std::string_view s = TrimSpace(t);
    if (!s.empty()) return std::string(s);
  }
  return {};
}

std::string permissionsLine(const cap::Permissions& p) {
  return fmt::format("系统权限：辅助功能={}  屏幕录制={}  自动化={}\n", onOff(p.Accessibility), onOff(p.ScreenRecording),
                     onOff(p.Automation));
}

std::string scaleLabel(int64_t step) {
  if (step > 0) return fmt::format("+{}", step);
  if (step == 0) return "标准";
  return fmt::format("{}", step);
}

// "已开启（模式=…，尺寸=…，字号=…，屏:…）" of an active virtual display.
std::string activeDisplay(const cap::VirtualDisplayState& v) {
  std::string mode(TrimSpace(v.Mode));
  return fmt::format("已开启（模式={}，尺寸={}×{}，字号={}，屏:{}）", mode.empty() ? "auto" : mode, v.Width, v.Height,
                     scaleLabel(v.ScaleStep), v.DisplayID);
}

}  // namespace

void printComputerStatusHuman(const cap::Status& s) {
  if (!s.Supported) {
    fmt::print("远程电脑：当前系统暂不支持（{}）\n", s.UnsupportedReason);
    return;
  }
  std::string_view helper = !s.HelperRunning          ? "未拉起（按需静默启动）"
                            : s.HelperMode == "app" ? "运行中（Vesk 主应用托管）"
                                                    : "运行中（后台无图标助手）";
  fmt::print("远程电脑：{} · 屏幕：{}\n", helper, s.ScreenLocked ? "已锁屏（需先解锁）" : "已解锁");
  fmt::print("{}", permissionsLine(s.Permissions));
  if (!s.Displays.empty()) {
    std::vector<std::string> parts;
    for (const cap::DisplayInfo& d : s.Displays)
      parts.push_back(fmt::format("{}{}({} {}×{}@{}x)", d.Primary ? "*" : "", d.Name, d.ID, fixed(d.Width),
                                  fixed(d.Height), fixed(d.Scale)));
    fmt::print("在线屏幕：{}\n", Join(parts, "  "));
  }
  if (s.VirtualDisplay && s.VirtualDisplay->Supported) {
    if (s.VirtualDisplay->Active) {
      fmt::print("虚拟屏幕：{}\n", activeDisplay(*s.VirtualDisplay));
    } else {
      fmt::print("虚拟屏幕：未开启（当前使用原生屏幕）\n");
    }
  }
  if (s.Lease) {
    const auto& l = *s.Lease;
    fmt::print("当前租约：{}（动作：{}）{}\n", firstNonEmpty({l.SessionTitle, l.SessionID, l.Holder}), l.Action,
               l.WaitingConfirm ? " [等待用户签名确认高危操作]" : "");
  } else {
    fmt::print("当前租约：空闲\n");
  }
  if (s.Pending) {
    const auto& p = *s.Pending;
    fmt::print("待确认单：{} · {}（{}，单号:{}）\n", firstNonEmpty({p.AppName, "桌面应用"}),
               firstNonEmpty({p.ElementLabel, p.Target, p.Action}), p.Reason, p.ID);
  }
  if (s.Pause && s.Pause->Paused) fmt::print("软暂停态：{}\n", firstNonEmpty({s.Pause->Reason, "检测到人工操作，已暂停"}));
  if (s.StreamActive || s.StreamSubscribers > 0) {
    std::string line = fmt::format("观众 {} 人", s.StreamSubscribers);
    if (s.StreamWidth > 0 && s.StreamHeight > 0) line += fmt::format("，{}×{}", s.StreamWidth, s.StreamHeight);
    if (!s.StreamCodec.empty()) line += "，" + s.StreamCodec;
    fmt::print("实时看屏：推流中（{}）\n", line);
  }
  fmt::print("安全防护：系统红线黑名单 {} 项 · 自定义禁止应用 {} 项 · 防休眠={}\n", s.SystemBlocked.size(),
             s.CustomBlocked.size(), onOff(s.PreventSleep));
  if (!s.LastAbortReason.empty()) fmt::print("最近急停：{}\n", s.LastAbortReason);
  if (!s.LastError.empty()) fmt::print("最近提示：{}\n", s.LastError);
}

void printComputerDoctorHuman(const cap::DoctorResult& d) {
  fmt::print("系统环境：{}（支持={}）\n", d.HostOS, tf(d.Supported));
  if (!d.Supported) {
    fmt::print("说明：{}\n", d.UnsupportedReason);
    return;
  }
  if (d.HelperRunning) {
    fmt::print("原生宿主：运行中（{}）\n", firstNonEmpty({d.HelperMode, "helper"}));
  } else {
    fmt::print("原生宿主：未运行（按需静默拉起）\n");
  }
  if (!d.HostBundleID.empty() || !d.HostExecutable.empty())
    fmt::print("宿主归属：{} {}\n", d.HostBundleID, d.HostExecutable);
  fmt::print("锁屏状态：{}\n", d.ScreenLocked ? "已锁屏" : "已解锁");
  fmt::print("{}", permissionsLine(d.Permissions));
  if (d.NaturalScroll) fmt::print("自然滚动：{}\n", *d.NaturalScroll ? "开启（已自动对齐浏览方向）" : "关闭（传统方向）");
  fmt::print("安全黑名单：系统红线 {} 项，自定义 {} 项\n", d.SystemBlockedCount, d.CustomBlockedCount);
  if (!d.Displays.empty()) {
    fmt::print("在线显示器（{} 台，活跃={}）：\n", d.Displays.size(), d.ActiveDisplayID);
    for (const cap::DisplayInfo& x : d.Displays)
      fmt::print("  - {} ({}): {}×{} @{}x 原点({},{}){}\n", x.ID, x.Name, fixed(x.Width), fixed(x.Height),
                 fixed(x.Scale, 1), fixed(x.X), fixed(x.Y), x.Primary ? " [主屏]" : "");
  }
  const cap::FastModelPublic& m = d.FastModel;
  if (!m.Enabled) {
    fmt::print("快速模型：已关闭（可在设置 → 偏好设置 → 快速模型中选择）\n");
  } else if (m.Ready) {
    std::string line = fmt::format("快速模型：已就绪（{} / {}", m.EffectiveAgent, firstNonEmpty({m.EffectiveModel, m.Model}));
    if (!m.EffectiveEffort.empty()) line += " · 推理=" + m.EffectiveEffort;
    fmt::print("{}，最大 {} 步，超时 {}s）\n", line, m.MaxSteps, m.TimeoutSec);
  } else {
    fmt::print("快速模型：不可用（{}）\n", m.Reason);
  }
  if (!d.Issues.empty()) {
    fmt::print("发现问题：\n");
    for (const std::string& i : d.Issues) fmt::print("  - {}\n", i);
  } else {
    fmt::print("体检结论：全部正常\n");
  }
  if (!d.Hints.empty()) {
    fmt::print("修复建议：\n");
    for (const std::string& h : d.Hints) fmt::print("  - {}\n", h);
  }
}

void printComputerDisplayHuman(const cap::Status& s) {
  if (!s.VirtualDisplay) {
    fmt::print("虚拟屏：原生屏幕（未开启自适应虚拟屏）\n");
  } else if (!s.VirtualDisplay->Supported) {
    fmt::print("虚拟屏：当前系统暂不支持虚拟屏\n");
  } else if (s.VirtualDisplay->Active) {
    fmt::print("虚拟屏：{}\n", activeDisplay(*s.VirtualDisplay));
  } else {
    fmt::print("虚拟屏：未开启（当前使用原生屏幕）\n");
  }
}

void printComputerClipboardGetHuman(const cap::ClipboardResult& r) {
  if (r.Truncated) fmt::print(stderr, "（剪贴板共 {} 字节，超过 256 KB 上限已截断至 {} 字节）\n", r.TotalBytes, r.Bytes);
  if (r.Text.empty()) {
    fmt::print(stderr, "（剪贴板当前为空）\n");
    return;
  }
  fmt::print("{}{}", r.Text, r.Text.back() == '\n' ? "" : "\n");
}

void printComputerClipboardSetHuman(const cap::ClipboardResult& r) { fmt::print("已写入剪贴板（{} 字节）\n", r.Bytes); }

void printComputerDoHuman(const cap::DoResult& r) {
  std::string status = r.Status == "done"          ? "已完成"
                       : r.Status == "stuck"       ? "已交还主模型"
                       : r.Status == "aborted"     ? "已中止"
                       : r.Status == "need_config" ? "未启用快模型"
                                                   : r.Status;
  fmt::print("控屏子目标：{} [{} · {}ms]\n", status, doEngine(r.UsedInstant, r.Agent, r.Model, r.Effort), r.ElapsedMs);
  if (!r.Summary.empty()) fmt::print("结果：{}\n", r.Summary);
  for (const cap::DoStepResult& s : r.Steps) printStepLine(s.OK, s.Step, firstNonEmpty({s.Line, s.Action}), 12, s.ElapsedMs, s.Error);
  if (!r.FinalSummary.empty() && r.FinalSummary != r.Summary) fmt::print("当前界面：{}\n", r.FinalSummary);
}

void printComputerBatchHuman(const cap::BatchResult& r) {
  for (const cap::BatchStepResult& s : r.Steps) printStepLine(s.OK, s.Step, s.Action, 6, s.ElapsedMs, s.Error);
  std::string outcome = r.Aborted      ? "已被人工急停打断"
                        : r.Failed > 0 ? fmt::format("在第 {} 步停止", r.FailedStep)
                                       : "全部完成";
  fmt::print("批处理结果：{}（成功 {} / 共 {} 步，总耗时 {}ms）\n", outcome, r.Succeeded, r.Total, r.ElapsedMs);
}

void printSnapHuman(bool compact, const cap::SnapResult& r) {
  const std::string ref = TrimSpace(r.WindowRef).empty() ? fmt::format("{}", r.WindowID)
                                                         : std::string(TrimSpace(r.WindowRef));
  fmt::print("窗口：{} — {} [{}] ({},{} {}×{}) 节点:{}\n", r.AppName, r.WindowTitle.empty() ? "(无标题)" : r.WindowTitle,
             ref, fixed(r.Bounds[0]), fixed(r.Bounds[1]), fixed(r.Bounds[2]), fixed(r.Bounds[3]), r.Elements.size());
  for (const cap::SnapElement& e : r.Elements) {
    const std::string indent(2 * static_cast<size_t>(std::clamp<int64_t>(e.Depth, 0, 4)), ' ');
    std::vector<std::string> flags;
    if (e.Focused) flags.emplace_back("焦点");
    if (e.Selected) flags.emplace_back("已选");
    if (!e.Enabled) flags.emplace_back("禁用");
    if (e.Secure) flags.emplace_back("脱敏");
    if (e.HighRisk) flags.emplace_back("需确认");
    const std::string flagText = flags.empty() ? "" : " {" + Join(flags, ",") + "}";
    std::string label;
    if (!e.Value.empty() && e.Value != e.Title) {
      label = e.Title.empty() ? goQuote(e.Value) : e.Title + " = " + goQuote(e.Value);
    } else {
      label = e.Title;
    }
    if (label.empty() && !e.Placeholder.empty()) label = "占位:" + goQuote(e.Placeholder);
    if (label.empty()) label = e.Description;
    if (compact) {
      fmt::print("{}{} [{}] {} ({},{}){}\n", indent, padRunes(e.Ref, 4), e.Role, label, fixed(e.X + e.Width / 2),
                 fixed(e.Y + e.Height / 2), flagText);
    } else {
      fmt::print("{}{} [{}] {} ({},{} {}×{}){}\n", indent, padRunes(e.Ref, 4), e.Role, label, fixed(e.X), fixed(e.Y),
                 fixed(e.Width), fixed(e.Height), flagText);
    }
  }
  if (r.Truncated) fmt::print("（节点已达上限截断，可用 --interactive / --query / --scope @eN 精简或调大 --max）\n");
  if (!r.Hint.empty()) fmt::print("提示：{}\n", r.Hint);
}

void printComputerAppsHuman(const std::vector<cap::AppInfo>& apps) {
  if (apps.empty()) {
    fmt::print("当前没有可操控的可见桌面应用\n");
    return;
  }
  for (const cap::AppInfo& a : apps)
    fmt::print("{}{} pid={:<6} 窗口={}{}\n", a.Active ? "* " : "  ", padRunes(a.Name, 20), a.PID, a.WindowCount,
               a.BundleID.empty() ? "" : fmt::format("  ({})", a.BundleID));
}

void printComputerWindowsHuman(const std::vector<cap::WindowInfo>& windows) {
  if (windows.empty()) {
    fmt::print("未找到可见窗口\n");
    return;
  }
  for (const cap::WindowInfo& w : windows)
    fmt::print("{}{} [{}] {}  ({},{} {}×{} 屏:{})\n", w.Focused ? "* " : "  ", padRunes(w.Ref, 4),
               padRunes(w.AppName, 12), w.Title.empty() ? "(无标题)" : w.Title, fixed(w.X), fixed(w.Y), fixed(w.Width),
               fixed(w.Height), w.DisplayID);
}

bool isInteractiveSnapElement(const cap::SnapElement& e) {
  static constexpr std::string_view kStatic[] = {"group",   "sheet",   "文本",     "标题",      "heading",    "toolbar",
                                                 "axgroup", "axsheet", "axheading", "axtoolbar", "statictext", "axstatictext"};
  const std::string role = lowerTrim(e.Role);
  return std::ranges::find(kStatic, role) == std::end(kStatic);
}

bool snapElementMatchesQuery(const cap::SnapElement& e, std::string_view lowerQuery) {
  for (const std::string* t : {&e.Title, &e.Value, &e.Placeholder, &e.Description, &e.Role, &e.Ref}) {
    if (AsciiLower(*t).find(lowerQuery) != std::string::npos) return true;
  }
  return false;
}

std::vector<cap::SnapElement> filterSnapElements(const std::vector<cap::SnapElement>& elements, bool interactive,
                                                 std::string_view query) {
  std::vector<cap::SnapElement> list;
  for (const cap::SnapElement& e : elements)
    if (!interactive || isInteractiveSnapElement(e)) list.push_back(e);
  const std::string q = lowerTrim(query);
  if (q.empty()) return list;
  std::vector<bool> keep(list.size(), false);
  for (size_t i = 0; i < list.size(); ++i) {
    if (!snapElementMatchesQuery(list[i], q)) continue;
    keep[i] = true;
    if (i > 0) keep[i - 1] = true;
    if (i + 1 < list.size()) keep[i + 1] = true;
  }
  std::vector<cap::SnapElement> out;
  for (size_t i = 0; i < list.size(); ++i)
    if (keep[i]) out.push_back(list[i]);
  return out;
}

}  // namespace vesk::cli
