// The computer words' pure parts: the printouts as golden tables of record
// to standard output and error, the snapshot filter, the display body and
// the batch grammar.
#include <cstdio>
#include <functional>

#include <gtest/gtest.h>

#include "cli/computer.h"

namespace vesk::cli {
namespace {

namespace cap = computerapi;

struct Printed {
  std::string out, err;
};

Printed capture(const std::function<void()>& fn) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  fn();
  std::fflush(stdout);
  std::fflush(stderr);
  Printed p;
  p.out = testing::internal::GetCapturedStdout();
  p.err = testing::internal::GetCapturedStderr();
  return p;
}

template <class T>
T rec(std::string_view json) {
  auto v = jsx::Decode(json);
  EXPECT_TRUE(v) << json;
  T r{};
  EXPECT_TRUE(cap::FromJSON(*v, r)) << json;
  return r;
}

struct PrintCase {
  std::string name;
  std::function<void()> print;
  std::string out, err;
};

void golden(const std::vector<PrintCase>& cases) {
  for (const PrintCase& c : cases) {
    SCOPED_TRACE(c.name);
    Printed p = capture(c.print);
    EXPECT_EQ(p.out, c.out);
    EXPECT_EQ(p.err, c.err);
  }
}

TEST(ComputerPrint, StatusDoctorAndDisplay) {
  const auto status = [](std::string_view j) { return [s = rec<cap::Status>(j)] { printComputerStatusHuman(s); }; };
  const auto doctor = [](std::string_view j) {
    return [d = rec<cap::DoctorResult>(j)] { printComputerDoctorHuman(d); };
  };
  const auto display = [](std::string_view j) { return [s = rec<cap::Status>(j)] { printComputerDisplayHuman(s); }; };
  golden({
      {"unsupported", status(R"({"supported":false,"unsupportedReason":"Linux 暂不支持"})"),
       "远程电脑：当前系统暂不支持（Linux 暂不支持）\n", ""},
      {"app helper, everything shown",
       status(R"({"supported":true,"helperRunning":true,"helperMode":"app","screenLocked":true,
          "permissions":{"accessibility":true,"screenRecording":false,"automation":true},
          "displays":[{"id":"1","name":"内建","primary":true,"width":1512,"height":982,"scale":2},
                      {"id":"2","name":"外接","width":1920.4,"height":1080,"scale":1}],
          "virtualDisplay":{"supported":true,"active":true,"mode":" ","width":390,"height":844,"scaleStep":-1,"displayId":"9"},
          "lease":{"holder":"agent","sessionId":"s1","action":"click","waitingConfirm":true},
          "pending":{"id":"cfm_1","action":"click","target":"@e3","reason":"发送"},
          "pause":{"paused":true},
          "systemBlocked":[{"bundleId":"a","name":"A","system":true}],"customBlocked":[],
          "streamActive":true,"streamSubscribers":2,"streamCodec":"hevc","streamWidth":1280,"streamHeight":720,
          "preventSleep":true,"lastAbortReason":"鼠标急停","lastError":"超时"})"),
       "远程电脑：运行中（Vesk 主应用托管） · 屏幕：已锁屏（需先解锁）\n"
       "系统权限：辅助功能=已开启  屏幕录制=未开启  自动化=已开启\n"
       "在线屏幕：*内建(1 1512×982@2x)  外接(2 1920×1080@1x)\n"
       "虚拟屏幕：已开启（模式=auto，尺寸=390×844，字号=-1，屏:9）\n"
       "当前租约：s1（动作：click） [等待用户签名确认高危操作]\n"
       "待确认单：桌面应用 · @e3（发送，单号:cfm_1）\n"
       "软暂停态：检测到人工操作，已暂停\n"
       "实时看屏：推流中（观众 2 人，1280×720，hevc）\n"
       "安全防护：系统红线黑名单 1 项 · 自定义禁止应用 0 项 · 防休眠=已开启\n"
       "最近急停：鼠标急停\n最近提示：超时\n",
       ""},
      {"background helper, idle",
       status(R"({"supported":true,"helperRunning":true,"helperMode":"agent",
          "virtualDisplay":{"supported":true,"active":false,"mode":"auto"}})"),
       "远程电脑：运行中（后台无图标助手） · 屏幕：已解锁\n"
       "系统权限：辅助功能=未开启  屏幕录制=未开启  自动化=未开启\n"
       "虚拟屏幕：未开启（当前使用原生屏幕）\n当前租约：空闲\n"
       "安全防护：系统红线黑名单 0 项 · 自定义禁止应用 0 项 · 防休眠=未开启\n",
       ""},
      {"doctor unsupported", doctor(R"({"hostOs":"linux","supported":false,"unsupportedReason":"无助手"})"),
       "系统环境：linux（支持=false）\n说明：无助手\n", ""},
      {"doctor all normal",
       doctor(R"({"hostOs":"darwin","supported":true,"helperRunning":true,"helperMode":"","hostBundleId":"b.id",
          "hostExecutable":"/x","naturalScroll":true,"systemBlockedCount":12,"customBlockedCount":1,
          "displays":[{"id":"1","name":"内建","primary":true,"x":0,"y":-0.4,"width":1512,"height":982,"scale":2}],
          "activeDisplayId":"1",
          "fastModel":{"enabled":true,"ready":true,"effectiveAgent":"claude","model":" m1 ","effectiveEffort":"low",
                       "maxSteps":15,"timeoutSec":60}})"),
       "系统环境：darwin（支持=true）\n原生宿主：运行中（helper）\n宿主归属：b.id /x\n锁屏状态：已解锁\n"
       "系统权限：辅助功能=未开启  屏幕录制=未开启  自动化=未开启\n自然滚动：开启（已自动对齐浏览方向）\n"
       "安全黑名单：系统红线 12 项，自定义 1 项\n在线显示器（1 台，活跃=1）：\n"
       "  - 1 (内建): 1512×982 @2.0x 原点(0,-0) [主屏]\n"
       "快速模型：已就绪（claude / m1 · 推理=low，最大 15 步，超时 60s）\n体检结论：全部正常\n",
       ""},
      {"doctor issues and hints",
       doctor(R"({"hostOs":"darwin","supported":true,"screenLocked":true,"naturalScroll":false,
          "fastModel":{"enabled":true,"ready":false,"reason":"未登录"},"issues":["缺权限"],"hints":["去设置","重启"]})"),
       "系统环境：darwin（支持=true）\n原生宿主：未运行（按需静默拉起）\n锁屏状态：已锁屏\n"
       "系统权限：辅助功能=未开启  屏幕录制=未开启  自动化=未开启\n自然滚动：关闭（传统方向）\n"
       "安全黑名单：系统红线 0 项，自定义 0 项\n快速模型：不可用（未登录）\n发现问题：\n  - 缺权限\n"
       "修复建议：\n  - 去设置\n  - 重启\n",
       ""},
      {"doctor fast model off", doctor(R"({"hostOs":"darwin","supported":true})"),
       "系统环境：darwin（支持=true）\n原生宿主：未运行（按需静默拉起）\n锁屏状态：已解锁\n"
       "系统权限：辅助功能=未开启  屏幕录制=未开启  自动化=未开启\n安全黑名单：系统红线 0 项，自定义 0 项\n"
       "快速模型：已关闭（可在设置 → 偏好设置 → 快速模型中选择）\n体检结论：全部正常\n",
       ""},
      {"display absent", display("{}"), "虚拟屏：原生屏幕（未开启自适应虚拟屏）\n", ""},
      {"display unsupported", display(R"({"virtualDisplay":{"supported":false}})"), "虚拟屏：当前系统暂不支持虚拟屏\n", ""},
      {"display active",
       display(R"({"virtualDisplay":{"supported":true,"active":true,"mode":"mobile","width":390,"height":844,
          "scaleStep":2,"displayId":"5"}})"),
       "虚拟屏：已开启（模式=mobile，尺寸=390×844，字号=+2，屏:5）\n", ""},
      {"display inactive", display(R"({"virtualDisplay":{"supported":true}})"), "虚拟屏：未开启（当前使用原生屏幕）\n", ""},
  });
}

TEST(ComputerPrint, ClipboardDoAndBatch) {
  const auto get = [](std::string_view j) {
    return [r = rec<cap::ClipboardResult>(j)] { printComputerClipboardGetHuman(r); };
  };
  const auto doRun = [](std::string_view j) { return [r = rec<cap::DoResult>(j)] { printComputerDoHuman(r); }; };
  golden({
      {"truncated", get(R"({"ok":true,"text":"abc","bytes":262144,"totalBytes":300000,"truncated":true})"), "abc\n",
       "（剪贴板共 300000 字节，超过 256 KB 上限已截断至 262144 字节）\n"},
      {"empty", get(R"({"ok":true})"), "", "（剪贴板当前为空）\n"},
      {"ends with a line break", get(R"({"text":"a\nb\n"})"), "a\nb\n", ""},
      {"set", [] { printComputerClipboardSetHuman({.OK = true, .Bytes = 7}); }, "已写入剪贴板（7 字节）\n", ""},
      {"do done instant", doRun(R"({"status":"done","summary":"好了","usedInstant":true,"elapsedMs":3,
          "finalSummary":"好了"})"),
       "控屏子目标：已完成 [瞬时直通 · 3ms]\n结果：好了\n", ""},
      {"do stuck with steps",
       doRun(R"({"status":"stuck","agent":"claude","model":"haiku","effort":"low","elapsedMs":900,
          "steps":[{"step":1,"line":" click @e3 ","action":"click","ok":true,"elapsedMs":10},
                   {"step":2,"action":"type","ok":false,"elapsedMs":5,"error":"找不到"}],"finalSummary":"对话框"})"),
       "控屏子目标：已交还主模型 [claude/haiku(low) · 900ms]\n"
       "  [✓] 第 1 步 click @e3    (10ms)\n  [✗] 第 2 步 type         (5ms)：找不到\n当前界面：对话框\n",
       ""},
      {"do aborted", doRun(R"({"status":"aborted","agent":"codex"})"), "控屏子目标：已中止 [codex · 0ms]\n", ""},
      {"do need_config", doRun(R"({"status":"need_config"})"), "控屏子目标：未启用快模型 [快模型闭环 · 0ms]\n", ""},
      {"do other", doRun(R"({"status":"weird","summary":"x"})"), "控屏子目标：weird [快模型闭环 · 0ms]\n结果：x\n", ""},
      {"batch failed",
       [r = rec<cap::BatchResult>(R"({"total":3,"completed":2,"succeeded":1,"failed":1,"failedStep":2,"elapsedMs":40,
          "steps":[{"step":1,"action":"snap","ok":true,"elapsedMs":30},{"step":2,"action":"click","ok":false,
          "elapsedMs":10,"error":"没找到"}]})")] { printComputerBatchHuman(r); },
       "  [✓] 第 1 步 snap   (30ms)\n  [✗] 第 2 步 click  (10ms)：没找到\n"
       "批处理结果：在第 2 步停止（成功 1 / 共 3 步，总耗时 40ms）\n",
       ""},
      {"batch aborted", [] { printComputerBatchHuman({.Total = 2, .Failed = 1, .Aborted = true}); },
       "批处理结果：已被人工急停打断（成功 0 / 共 2 步，总耗时 0ms）\n", ""},
      {"batch done", [] { printComputerBatchHuman({.Total = 1, .Succeeded = 1, .ElapsedMs = 5}); },
       "批处理结果：全部完成（成功 1 / 共 1 步，总耗时 5ms）\n", ""},
  });
}

constexpr std::string_view kSnap = R"({"snapshotId":"s","appName":"备忘录","windowId":77,"windowTitle":"",
  "bounds":[0,0,800,600.5],"truncated":true,"hint":"先激活","elements":[
  {"ref":"@e1","index":1,"depth":0,"role":"AXWindow","title":"备忘录","enabled":true,"x":0,"y":0,"width":800,"height":600},
  {"ref":"@e2","index":2,"depth":1,"role":"AXStaticText","title":"标题","enabled":true,"x":1,"y":2,"width":3,"height":4},
  {"ref":"@e3","index":3,"depth":2,"role":"AXButton","title":"保存","enabled":false,"focused":true,"highRisk":true,
   "x":10,"y":20,"width":31,"height":10},
  {"ref":"@e4","index":4,"depth":7,"role":"AXTextField","title":"名","value":"say \"hi\"","selected":true,"secure":true,
   "enabled":true,"x":0,"y":0,"width":1,"height":1},
  {"ref":"@e5","index":5,"depth":3,"role":"AXTextField","placeholder":"搜索","enabled":true,"x":0,"y":0,"width":2,"height":2},
  {"ref":"@e6","index":6,"depth":3,"role":"Group","value":"v","description":"d","enabled":true,"x":0,"y":0,"width":2,"height":2},
  {"ref":"@e7","index":7,"role":"AXLink","description":"帮助","enabled":true,"x":0,"y":0,"width":2,"height":2}]})";

TEST(ComputerPrint, SnapshotsAppsAndWindows) {
  const auto snap = rec<cap::SnapResult>(kSnap);
  golden({
      {"full",
       [&] { printSnapHuman(false, snap); },
       "窗口：备忘录 — (无标题) [77] (0,0 800×600) 节点:7\n"
       "@e1  [AXWindow] 备忘录 (0,0 800×600)\n"
       "  @e2  [AXStaticText] 标题 (1,2 3×4)\n"
       "    @e3  [AXButton] 保存 (10,20 31×10) {焦点,禁用,需确认}\n"
       "        @e4  [AXTextField] 名 = \"say \\\"hi\\\"\" (0,0 1×1) {已选,脱敏}\n"
       "      @e5  [AXTextField] 占位:\"搜索\" (0,0 2×2)\n"
       "      @e6  [Group] \"v\" (0,0 2×2)\n"
       "@e7  [AXLink] 帮助 (0,0 2×2)\n"
       "（节点已达上限截断，可用 --interactive / --query / --scope @eN 精简或调大 --max）\n提示：先激活\n",
       ""},
      {"compact with the query 保存",
       [&] {
         auto r = snap;
         r.Truncated = false;
         r.Hint.clear();
         r.WindowRef = " w2 ";
         r.Elements = filterSnapElements(r.Elements, false, " 保存 ");
         printSnapHuman(true, r);
       },
       "窗口：备忘录 — (无标题) [w2] (0,0 800×600) 节点:3\n"
       "  @e2  [AXStaticText] 标题 (2,4)\n"
       "    @e3  [AXButton] 保存 (26,25) {焦点,禁用,需确认}\n"
       "        @e4  [AXTextField] 名 = \"say \\\"hi\\\"\" (0,0) {已选,脱敏}\n",
       ""},
      {"no match",
       [&] {
         auto r = snap;
         r.Truncated = false;
         r.Hint.clear();
         r.Elements = filterSnapElements(r.Elements, true, "没有这个");
         printSnapHuman(true, r);
       },
       "窗口：备忘录 — (无标题) [77] (0,0 800×600) 节点:0\n", ""},
      {"apps",
       [] {
         printComputerAppsHuman({{.PID = 42, .Name = "微信", .BundleID = "com.tencent.xin", .Active = true, .WindowCount = 2},
                                 {.PID = 7, .Name = "Finder", .WindowCount = 0}});
       },
       "* 微信                   pid=42     窗口=2  (com.tencent.xin)\n  Finder               pid=7      窗口=0\n", ""},
      {"no apps", [] { printComputerAppsHuman({}); }, "当前没有可操控的可见桌面应用\n", ""},
      {"windows",
       [] {
         printComputerWindowsHuman({{.Ref = "w1", .AppName = "备忘录", .Title = "", .DisplayID = "1", .X = 1.5,
                                     .Y = 2.5, .Width = 100, .Height = 50, .Focused = true}});
       },
       "* w1   [备忘录         ] (无标题)  (2,2 100×50 屏:1)\n", ""},
      {"no windows", [] { printComputerWindowsHuman({}); }, "未找到可见窗口\n", ""},
  });
}

TEST(ComputerPrint, SnapshotFilter) {
  const auto snap = rec<cap::SnapResult>(kSnap);
  auto refs = [](const std::vector<cap::SnapElement>& es) {
    std::string out;
    for (const auto& e : es) out += e.Ref + " ";
    return out;
  };
  EXPECT_EQ(refs(filterSnapElements(snap.Elements, true, "")), "@e1 @e3 @e4 @e5 @e7 ");
  EXPECT_EQ(refs(filterSnapElements(snap.Elements, false, "")), refs(snap.Elements));
  // A match keeps its neighbours once; the first and last keep what exists.
  EXPECT_EQ(refs(filterSnapElements(snap.Elements, false, "AXTEXTFIELD")), "@e3 @e4 @e5 @e6 ");
  EXPECT_EQ(refs(filterSnapElements(snap.Elements, false, "帮助")), "@e6 @e7 ");
  EXPECT_EQ(refs(filterSnapElements(snap.Elements, true, "@e1")), "@e1 @e3 ");
  EXPECT_EQ(refs(filterSnapElements(snap.Elements, false, "zzz")), "");
}

TEST(ComputerDisplay, Payloads) {
  struct Case {
    std::vector<std::string> args;
    std::string body;  // or the error
  };
  const std::vector<Case> cases = {
      {{}, R"({"action":"display","mode":"status"})"},
      {{"--mobile"}, R"({"action":"display","mode":"auto","mobile":true,"width":390,"height":844})"},
      {{"--mobile", "--landscape"},
       R"({"action":"display","mode":"auto","mobile":true,"landscape":true,"width":844,"height":390})"},
      {{"--landscape"}, R"({"action":"display","mode":"auto","mobile":true,"landscape":true,"width":844,"height":390})"},
      {{"--desktop"}, R"({"action":"display","mode":"auto","mobile":false,"width":1280,"height":800})"},
      {{"--width", "500", "--height", "900", "--landscape"},
       R"({"action":"display","mode":"auto","mobile":true,"landscape":true,"width":900,"height":500})"},
      {{"--mobile", "--width", "400"}, R"({"action":"display","mode":"auto","mobile":true,"width":400})"},
      {{"+"}, R"({"action":"display","mode":"zoom_in"})"},
      {{" Zoom-Out "}, R"({"action":"display","mode":"zoom_out"})"},
      {{"reset"}, R"({"action":"display","mode":"native"})"},
      {{"auto", "--dpr", "1.5"}, R"({"action":"display","mode":"auto","dpr":1.5})"},
      {{"--dpr", "5"}, "--dpr 须为 1 到 4 之间的数字"},
      {{"--width", "100"}, "--width 须为不小于 120 的整数"},
      {{"--height", "x"}, "--height 须为不小于 120 的整数"},
      {{"--mobile", "--desktop"}, "--mobile 与 --desktop 不能同时使用"},
      {{"big\t"}, "无效的 display 模式 \"big\\t\"（支持 auto / native / zoom-in / zoom-out）"},
  };
  static constexpr std::string_view kValues[] = {"width", "height", "dpr"};
  static constexpr std::string_view kSwitches[] = {"mobile", "desktop", "landscape", "json"};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto f = parseBrowserFlags(c.args, kValues, kSwitches);
    ASSERT_TRUE(f) << f.error().message;
    auto body = buildComputerDisplayPayload(f->words, *f);
    EXPECT_EQ(body ? *jsx::Marshal(jsx::Value(*body)) : body.error().message, c.body);
  }
}

TEST(ComputerBatch, Grammar) {
  struct Case {
    std::string script;
    std::string steps;  // the JSON list sent, or the error
  };
  const std::vector<Case> cases = {
      {"vesk computer snap --app 微信 --activate\n  # 注释\nclick @e1\n",
       R"([{"action":"snap","app":"微信","activate":true},{"action":"click","target":"@e1"}])"},
      {"computer\n// x\ncomputer key cmd+k\r\n", R"([{"action":"key","key":"cmd+k"}])"},
      {"type @e2 hello world", R"([{"action":"type","target":"@e2","text":"hello world"}])"},
      {"type hello world --enter", R"([{"action":"type","text":"hello world","enter":true}])"},
      {"type --target @e1 a,b", R"([{"action":"type","target":"@e1","text":"a,b"}])"},
      {"type 10,20 \"a  b\"", R"([{"action":"type","target":"10,20","text":"a  b"}])"},
      {"type @e2", R"([{"action":"type","text":"@e2"}])"},
      {"click @e1 @e2\n", "第 1 行（click）：click 需指定 1 个目标（@eN 或 x,y）"},
      {"snap\nclick --bogus @e1", "第 2 行（click）：click 需指定 1 个目标（@eN 或 x,y）"},
      {"snap\n\nsleep", "第 3 行（sleep）：sleep 需指定时长（如 300ms）"},
      {"sleep 300ms\nSLEEP 1s", R"([{"action":"sleep","duration":"300ms"},{"action":"sleep","duration":"1s"}])"},
      {"snap\nshot", "第 2 行（shot）：不支持的批处理步骤 \"shot\""},
      {"snap --max abc --interactive", R"([{"action":"snap","interactive":true}])"},
      {"snap --max 5", R"([{"action":"snap","max":5}])"},
      {"snap --bogus", "第 1 行（snap）：未知选项 --bogus"},
      {"type \"hello", "第 1 行语法错误：引号未闭合"},
      {"click @e1 --mod \"Cmd+Shift,alt\" --right --wait-text 好",
       R"([{"action":"click","target":"@e1","right":true,"modifiers":["cmd","shift","alt"],"waitText":"好"}])"},
      {"scroll DOWN\nscroll up 50 --target @e3",
       R"([{"action":"scroll","dir":"down","delta":360},{"action":"scroll","target":"@e3","dir":"up","delta":50}])"},
      {"scroll down 0", "第 1 行（scroll）：scroll 像素须为正数"},
      {"scroll", "第 1 行（scroll）：scroll 需指定方向"},
      {"scroll up --target 150%,1", "第 1 行（scroll）：无效的目标格式 \"150%,1\"（请传入 @e1 或 x,y 逻辑坐标）"},
      {"drag @e1 @e2 --confirm\nopen 微信 --wait\nfocus w1 --app x\nhover 5,5\nwait --text 好 extra",
       R"([{"action":"drag","target":"@e1","to":"@e2","confirm":true},{"action":"open","app":"微信","wait":true},)"
       R"({"action":"focus","app":"x","target":"w1"},{"action":"hover","target":"5,5"},{"action":"wait","text":"好"}])"},
      {"drag @e1", "第 1 行（drag）：drag 需指定起点与终点"},
      {"open", "第 1 行（open）：open 需指定 1 个应用名或 Bundle ID"},
      {"focus", "第 1 行（focus）：focus 需指定 1 个应用名或窗口引用（如 w1）"},
      {"hover", "第 1 行（hover）：hover 需指定 1 个目标（@eN 或 x,y）"},
      {"key", "第 1 行（key）：key 需指定按键组合"},
      {"type --clear", "第 1 行（type）：type 缺少输入文本"},
      {"{\"action\":\"key\"}", "第 1 行（{action:key}）：不支持的批处理步骤 \"{action:key}\""},
      {R"([{"action":"click","target":"@e1","bogus":1},{"action":"sleep","ms":20}])",
       R"([{"action":"click","target":"@e1"},{"action":"sleep","ms":20}])"},
      {"[]", "批处理步骤数组不能为空"},
      {"[1", "解析批处理 JSON 失败："},
      {" \n\t", "标准输入为空：请传入 JSON 步骤数组或逐行动作脚本"},
      {"# a\n\nvesk computer\n", "未解析到有效的批处理步骤"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto steps = parseComputerBatchInput(c.script);
    if (!steps) {
      if (c.steps.ends_with("：")) {
        EXPECT_TRUE(steps.error().message.starts_with(c.steps)) << steps.error().message;
      } else {
        EXPECT_EQ(steps.error().message, c.steps);
      }
      continue;
    }
    jsx::List list;
    for (const auto& s : *steps) list.push_back(jsx::Value(cap::ToJSON(s)));
    EXPECT_EQ(*jsx::Marshal(jsx::Value(std::move(list))), c.steps);
  }
}

TEST(ComputerBatch, WordsAndModifiers) {
  struct Case {
    std::string line;
    std::vector<std::string> words;
    bool fails = false;
  };
  const std::vector<Case> cases = {
      {"a  b\tc", {"a", "b", "c"}},
      {"x\"\"y ''", {"xy"}},
      {"'a\\b' \"c\\\"d\" e\\ f", {"a\\b", "c\"d", "e f"}},
      {"ab\"c d\"'e'", {"abc de"}},
      {"写 \"你 好\"", {"写", "你 好"}},
      {"trailing\\", {"trailing"}},
      {"'open", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto w = splitShellTokens(c.line);
    if (c.fails) {
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error().message, "引号未闭合");
    } else {
      ASSERT_TRUE(w) << w.error().message;
      EXPECT_EQ(*w, c.words);
    }
  }
  EXPECT_EQ(splitModifiers("Cmd+Shift,alt"), (std::vector<std::string>{"cmd", "shift", "alt"}));
  EXPECT_EQ(splitModifiers(" ++ , "), std::vector<std::string>{});
  EXPECT_EQ(splitModifiers(""), std::vector<std::string>{});
}

TEST(ComputerBatch, ResultUnwrapping) {
  auto only = jsx::Decode(R"({"result":{"status":"done","elapsedMs":5}})")->ObjectRef();
  EXPECT_EQ(unwrapComputerResult<cap::DoResult>(only).Status, "done");
  auto whole = jsx::Decode(R"({"result":{"status":"x"},"status":"done"})")->ObjectRef();
  EXPECT_EQ(unwrapComputerResult<cap::DoResult>(whole).Status, "done");
  // A member of the wrong type stays empty; the others are read.
  auto wrong = jsx::Decode(R"({"summary":"ok","elapsedMs":"soon"})")->ObjectRef();
  EXPECT_EQ(unwrapComputerResult<cap::DoResult>(wrong).Summary, "ok");
}

}  // namespace
}  // namespace vesk::cli
