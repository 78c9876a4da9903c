// `vesk browser` of the real binary against the stand-in service: the help
// and dispatch, the option parser, the request bodies and the client's own
// refusals, the printouts of reply fixtures, screenshot files and the exit
// codes.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jsx/jsx.h"
#include "support/fake_service.h"
#include "support/vesk_cli.h"
#include "testkit/testkit.h"

namespace vesk {
namespace {

using Strs = std::vector<std::string>;

// Drives the browser command against a fake HTTP service and checks both sides of the exchange. A
// test registers a reply for a method and target, runs the command, then compares the printout and
// exit code, and reads the recorded requests to see what was sent. The fixture owns the command's
// home and the fake, and both last for one test, so replies and requests pile up within it. A
// reply must be registered before the run that needs it, and registering the same target again
// replaces the earlier reply.
constexpr std::string_view kAct = "/local/browser/act";
constexpr std::string_view kPNG =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
// The order matters, since the unknown-word error is compared with this text as a whole. Aliases
// such as nav, refresh, snap and screenshot are accepted but not listed.
constexpr std::string_view kNames =
    "profiles, profile, open, do, goto, reload, back, forward, dialog, status, ws, tabs, switch, close, snapshot, "
    "wait, click, type, press, scroll, eval, batch, viewport, shot";

class BrowserWords : public ::testing::Test {
 protected:
  void SetUp() override {
    // Explains the "sessionId":"sess-1234" found in the expected bodies: no test passes it on the
    // command line.
    cli_.SetEnv("VESK_SESSION_ID", "sess-1234");
    auto f = e2e::FakeService::ForCli(cli_);
    // A fatal failure in SetUp keeps the test body from running, so no test reaches an empty
    // fake_.
    ASSERT_TRUE(f) << f.error().message;
    fake_ = std::move(*f);
    // A default for the shared action target; tests that care about the reply register their own
    // over it.
    fake_->On("POST", std::string(kAct), 200, "{}");
  }

  // Puts "browser" before the arguments. If the process could not be run, the failure is recorded
  // and an empty result returned, so the caller's comparisons go on without touching an empty
  // value.
  e2e::CliResult run(const Strs& args, const e2e::CliRun& opts = {}) {
    Strs all = {"browser"};
    all.insert(all.end(), args.begin(), args.end());
    auto r = cli_.Run(all, opts);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : e2e::CliResult{};
  }
  // The newest body sent to the target, or "" if none arrived. Older requests of the same test
  // stay recorded, so call it right after the run in question.
  std::string lastBody(std::string_view target = kAct) const {
    auto reqs = fake_->RequestsTo(target);
    return reqs.empty() ? "" : reqs.back().body;
  }

  e2e::VeskCli cli_;
  // Declared after cli_ and therefore destroyed first, so the fake goes away while the command's
  // home it was made for still exists.
  std::unique_ptr<e2e::FakeService> fake_;
};

TEST_F(BrowserWords, HelpAndDispatch) {
  auto help = run({});
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(help.out.starts_with("用法（所有子命令均支持全局选项 --profile <名称或ID> 或环境变量 VESK_BROWSER_PROFILE "
                                   "指定独立账号窗口）：\n  vesk browser profiles [--json]\n"))
      << help.out;
  EXPECT_NE(help.out.find("  vesk browser reload [--tab 目标] [--json]        （别名：refresh）\n      刷新当前或指定标签页\n"),
            std::string::npos);
  EXPECT_TRUE(help.out.ends_with("      保存当前页面 PNG 截图（--full 截整页）并输出绝对路径\n"));
  // Counts lines that start an entry. Stepping one character past each hit lets the search move
  // on, and the indented descriptions do not match.
  size_t entries = 0;
  for (size_t p = 0; (p = help.out.find("\n  vesk browser ", p)) != std::string::npos; ++p) ++entries;
  EXPECT_EQ(entries, 23u);
  // A lone --profile with its value still counts as no subcommand, and -h wins over an unknown
  // word.
  for (const Strs& args : std::vector<Strs>{{"help"}, {"--profile", "work"}, {"--profile=x", "-h"}, {"nothing", "-h"}}) {
    auto r = run(args);
    EXPECT_EQ(r.code, 0);
    // EXPECT_TRUE on the comparison keeps a failure from printing the long help text twice.
    EXPECT_TRUE(r.out == help.out) << testing::PrintToString(args) << r.err;
  }
  // Help asked through an alias or in capitals is titled with the listed lower-case name.
  EXPECT_EQ(run({"snap", "--help"}).out,
            "用法：vesk browser snapshot [--tab 目标] [--scope 选择器] [--max 数量] [--json]\n查看全部子命令：vesk browser "
            "--help\n");
  EXPECT_EQ(run({"SHOT", "-h"}).out, "用法：vesk browser shot [路径.png] [--tab 目标] [--full] [--json]\n查看全部子命令：vesk "
                                     "browser --help\n");
  // Every listed name but "profile", whose help is a block of several usage lines and is checked
  // separately below.
  for (std::string_view name : {"profiles", "open", "do", "goto", "reload", "back", "forward", "dialog", "status", "ws",
                                 "tabs", "switch", "close", "snapshot", "wait", "click", "type", "press", "scroll", "eval",
                                 "batch", "viewport", "shot"}) {
    auto r = run({std::string(name), "-h"});
    EXPECT_TRUE(r.out.starts_with("用法：vesk browser " + std::string(name) + " ") &&
                r.out.ends_with("]\n查看全部子命令：vesk browser --help\n"))
        << r.out;
  }
  auto profileHelp = run({"profile"});
  EXPECT_TRUE(profileHelp.out.starts_with("用法：\n  vesk browser profiles [--json]\n")) << profileHelp.out;
  EXPECT_EQ(run({"profile", "help"}).out, profileHelp.out);
  EXPECT_EQ(run({"profile", "-h"}).out, profileHelp.out);
  EXPECT_EQ(run({"profile", "--help"}).out, profileHelp.out) << "the profile word's own help after it";
  // An unknown operation puts the reason and the whole profile help on stderr, so the text that
  // was stdout above is reused here as the tail.
  auto wipe = run({"profile", "wipe"});
  EXPECT_EQ(wipe.code, 1);
  EXPECT_EQ(wipe.err, "未知的 profile 子操作「wipe」\n" + profileHelp.out);
  // Looks at every request since SetUp, so it has to stay ahead of the first run below that
  // reaches the service.
  EXPECT_TRUE(fake_->Requests().empty()) << "help sends nothing";

  struct Unknown {
    std::string word, suggestion;
  };
  // "snpashot" has two letters swapped, "sn" is the start of its suggestion, and "s" is one letter
  // short of "ws", which is preferred over longer names beginning with s. Nothing is near
  // "zzzzzz", so the suggestion clause drops out.
  for (const Unknown& u : std::vector<Unknown>{{"snpashot", "snapshot"}, {"sn", "snapshot"}, {"s", "ws"}, {"zzzzzz", ""}}) {
    auto r = run({u.word});
    EXPECT_EQ(r.code, 1);
    std::string want = "未知子命令「" + u.word + "」";
    if (!u.suggestion.empty()) want += "，你是不是想用：" + u.suggestion;
    EXPECT_EQ(r.err, want + "\n可用子命令：" + std::string(kNames) + "\n查看完整帮助：vesk browser --help\n");
  }

  // The printed tab, title and address come from this reply, not from the arguments, which is why
  // the refresh below reports the same page.
  fake_->On("POST", std::string(kAct), 200, R"({"targetId":"T1","title":"首页","url":"https://a.test/"})");
  EXPECT_EQ(run({"GOTO", "https://a.test/"}).out, "已导航标签 T1：首页 (https://a.test/)\n");
  EXPECT_EQ(lastBody(), R"({"action":"goto","url":"https://a.test/","sessionId":"sess-1234"})");
  // --url stands in for the positional address, and the spaces around its value are trimmed before
  // sending.
  EXPECT_EQ(run({"nav", "--url", " x ", "--tab", "2"}).err, "");
  EXPECT_EQ(lastBody(), R"({"action":"goto","url":"x","tab":"2","sessionId":"sess-1234"})");
  EXPECT_EQ(run({"refresh"}).out, "已刷新标签 T1：首页 (https://a.test/)\n");
  fake_->On("POST", std::string(kAct), 200, std::string(R"({"data":")") + std::string(kPNG) + "\"}");
  auto shot = run({"screenshot", cli_.Root() + "/a.png", "--full"});
  EXPECT_EQ(shot.out, cli_.Root() + "/a.png\n") << shot.err;
  // The output path is missing from the body: the service only returns image data, and the command
  // itself writes the file.
  EXPECT_EQ(lastBody(), R"({"action":"shot","full":true,"sessionId":"sess-1234"})");
}

TEST_F(BrowserWords, Options) {
  // Three targets for one word let the printed ws value show which profile was asked for. In the
  // query a space becomes "+" and a slash "%2F", so "a b/c" arrives as a+b%2Fc.
  fake_->On("GET", "/local/browser/status", 200, R"({"ws":"ws://x","status":{"connected":false}})");
  fake_->On("GET", "/local/browser/status?profile=work", 200, R"({"ws":"ws://w","status":{"connected":false}})");
  fake_->On("GET", "/local/browser/status?profile=a+b%2Fc", 200, R"({"ws":"ws://ab","status":{}})");
  fake_->On("POST", std::string(kAct), 200, R"({"x":1,"y":2})");
  struct Case {
    Strs args;
    std::string out, err;
    int code = 0;
    std::vector<std::pair<std::string, std::string>> env = {};
  };
  // Starts with a line break because it is appended to the error's first line.
  const std::string clickUsage = "\n正确用法：vesk browser click <编号|选择器|x,y|x y> [--ref 编号] [--tab 目标] [--right] "
                                 "[--double] [--force] [--retry 时长|次数] [--wait-clickable] [--wait-gone 选择器] "
                                 "[--wait-timeout 时长] [--json]\n";
  // --json is off for "false" and "0" but on for an empty value. An option that needs a value
  // takes the next word even if it looks like an option. For the profile, the command line beats
  // the environment, an empty --profile= goes back to no profile at all, the last of several wins,
  // and surrounding spaces are trimmed.
  const std::vector<Case> cases = {
      {{"click", "1", "--jsno"}, "", "未知选项 --jsno，你是不是想用：--json" + clickUsage, 1},
      {{"click", "1", "--JSON"}, "", "未知选项 --JSON，你是不是想用：--json" + clickUsage, 1},
      {{"click", "1", "--json=false"}, "已点击 (1, 2)\n", ""},
      {{"click", "1", "--json=0"}, "已点击 (1, 2)\n", ""},
      {{"click", "1", "--json="}, "{\n  \"x\": 1,\n  \"y\": 2\n}\n", ""},
      {{"click", "1", "--tab", "--json"}, "已点击 (1, 2)\n", ""},
      {{"click", "1", "--tab"}, "", "选项 --tab 缺少参数值" + clickUsage, 1},
      {{"ws", "--profile"}, "", "选项 --profile 缺少账号名称或标识\n正确用法：vesk browser <子命令> --profile <名称或ID>\n", 1},
      {{"ws"}, "ws://w\n", "", 0, {{"VESK_BROWSER_PROFILE", " work "}}},
      {{"ws", "--profile="}, "ws://x\n", "", 0, {{"VESK_BROWSER_PROFILE", "work"}}},
      {{"--profile", "a b/c", "ws", "--json"}, "{\n  \"ws\": \"ws://ab\"\n}\n", ""},
      {{"ws", "--profile=work", "--profile=nobody", "--profile", " work "}, "ws://w\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = run(c.args, {.env = c.env});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.code, c.code);
  }
  // The click with the tab option took "--json" as the tab's value.
  auto clicks = fake_->RequestsTo(kAct);
  // Index 3 is the fourth click that was really sent: the two misspelt options were refused, then
  // came --json=false, --json=0, --json= and this one. A new click row placed before it shifts the
  // index.
  ASSERT_GE(clicks.size(), 4u);
  EXPECT_EQ(clicks[3].body, R"({"action":"click","target":"1","right":false,"double":false,"tab":"--json","sessionId":"sess-1234"})");
}

TEST_F(BrowserWords, Bodies) {
  // The replies only need enough fields for the command to print without an error; the printout is
  // not checked in this test.
  fake_->On("POST", "/local/browser/open", 200, R"({"ws":"ws://127.0.0.1:9/x","targetId":"T","title":"t","url":"u"})");
  fake_->On("POST", "/local/browser/do", 200, R"({"status":"done","summary":"ok","elapsedMs":3})");
  fake_->On("POST", std::string(kAct), 200, R"({"value":1})");
  // The last field has two meanings: the complete JSON body for a sent request, or the beginning
  // of stderr for a refusal.
  struct Case {
    Strs args;
    std::string target;  // where the body went; empty: refused, nothing sent
    std::string body;    // the body, or the error
  };
  // Needed as a std::string, since a string_view does not convert implicitly to the field type of
  // Case.
  const std::string act(kAct);
  // Values are normalised before sending. "1.5m" becomes 90 seconds and a bare "90" means seconds,
  // so "5" falls below the 10s minimum. "10" "20" joins to "10,20", but "-5" "3" is refused
  // because both must be non-negative. Text words are joined with one space, so " 世界" with its own
  // space yields two. " UP " becomes "up" with a default distance of 600. An empty --text= counts
  // as a wait condition while a blank --selector does not, and a tab given twice is accepted when
  // both values agree.
  const std::vector<Case> cases = {
      {{"open"}, "/local/browser/open", R"({"sessionId":"sess-1234"})"},
      {{"open", "https://x.test", "--bg", "--create", "--profile", "work"}, "/local/browser/open",
       R"({"url":"https://x.test","newTab":true,"background":true,"create":true,"sessionId":"sess-1234","profile":"work"})"},
      {{"open", "u", "--tab", "2"}, "/local/browser/open", R"({"url":"u","tab":"2","sessionId":"sess-1234"})"},
      {{"open", "u", "--tab", "2", "--new"}, "",
       "--tab 与 --new/--bg 互斥：在已有标签导航请用 --tab（或 vesk browser goto），新开标签请用 --new / --bg\n正确用法："
       "vesk browser open [网址] [--profile 账号] [--create] [--new] [--bg] [--tab 目标] [--ws-only] [--json]"},
      {{"open", "--tab", "2"}, "",
       "指定 --tab 时必须提供要跳转的网址\n正确用法：vesk browser open [网址] [--profile 账号] [--create] [--new] [--bg] "
       "[--tab 目标] [--ws-only] [--json]"},
      {{"do", "登录", "邮箱"}, "/local/browser/do", R"({"goal":"登录 邮箱","sessionId":"sess-1234"})"},
      {{"do"}, "", "用法：vesk browser do \"<任务>\" [--profile 账号] [--tab 目标] [--max-steps 15] [--timeout 60s] [--json]"},
      {{"do", "x", "--max-steps", "31"}, "", "--max-steps 需为 3 到 30 之间的整数"},
      {{"do", "x", "--timeout", "5"}, "", "--timeout 需在 10s 到 300s 之间（如 60s）"},
      {{"do", "x", "--timeout", "90", "--tab", "1"}, "/local/browser/do",
       R"({"goal":"x","tab":"1","timeoutSec":90,"sessionId":"sess-1234"})"},
      {{"do", "x", "--timeout", "1.5m", "--max-steps", "30"}, "/local/browser/do",
       R"({"goal":"x","maxSteps":30,"timeoutSec":90,"sessionId":"sess-1234"})"},
      {{"click", "10", "20"}, act, R"({"action":"click","target":"10,20","right":false,"double":false,"sessionId":"sess-1234"})"},
      {{"click", "#a", "--force", "--wait-clickable", "--retry", "2s", "--wait-gone", ".m", "--wait-timeout", "3", "--double"},
       act,
       R"({"action":"click","target":"#a","right":false,"double":true,"force":true,"waitClickable":true,"retry":"2s",)"
       R"("waitGone":".m","waitTimeout":"3","sessionId":"sess-1234"})"},
      {{"click", "--ref", "5"}, act, R"({"action":"click","target":"5","right":false,"double":false,"sessionId":"sess-1234"})"},
      {{"click", "10", "abc"}, "", "发现多余参数，请确认选择器是否缺少引号，或坐标格式应为 x,y（或两个非负数字 x y）"},
      {{"click", "--ref", "5", "x"}, "", "已通过 --ref/--target 指定目标，请勿再传入多余位置参数"},
      {{"click", "-5", "3"}, "", "发现多余参数，请确认选择器是否缺少引号，或坐标格式应为 x,y（或两个非负数字 x y）"},
      {{"click", "a", "b", "c"}, "", "发现多余位置参数，请确认选择器是否缺少引号或坐标格式应为 x,y"},
      {{"click", "--ref", "1", "--target", "2"}, "", "--ref 与 --target 不能同时指定"},
      {{"click"}, "", "缺少点击目标参数"},
      {{"click", "1", "--retry", "x"}, "", "--retry 参数无效「x」（请传时长如 2s/500ms 或正整数重试次数）"},
      {{"wait", "--text="}, act, R"({"action":"wait","text":"","sessionId":"sess-1234"})"},
      {{"wait", "--selector", " "}, "", "请至少指定一项等待条件（--selector / --gone / --text / --js）"},
      {{"wait", "--js", "ok", "--timeout", "2", "--interval", "50"}, act,
       R"({"action":"wait","js":"ok","timeout":"2","interval":"50","sessionId":"sess-1234"})"},
      {{"close", "2", "--tab", "2"}, act, R"({"action":"close","target":"2","sessionId":"sess-1234"})"},
      {{"close", "2", "--tab", "3"}, "", "同时传入了 --tab 与位置参数，请仅指定一个目标标签"},
      {{"close"}, act, R"({"action":"close","sessionId":"sess-1234"})"},
      {{"switch"}, "", "缺少要切换的目标标签"},
      {{"switch", " 3 "}, act, R"({"action":"switch","target":"3","sessionId":"sess-1234"})"},
      {{"scroll"}, "", "缺少滚动方向参数（up / down / left / right）"},
      {{"scroll", "down", "0"}, "", "滚动像素必须为正数"},
      {{"scroll", " UP "}, act, R"({"action":"scroll","dir":"up","delta":600,"sessionId":"sess-1234"})"},
      {{"type", "你好", " 世界", "--enter"}, act,
       R"({"action":"type","text":"你好  世界","clear":false,"enter":true,"sessionId":"sess-1234"})"},
      {{"fill"}, "", "缺少要输入的文本（或 --clear / --enter）"},
      {{"type", "--clear", "--target", "#q", "--tab", "1"}, act,
       R"({"action":"type","text":"","clear":true,"enter":false,"target":"#q","tab":"1","sessionId":"sess-1234"})"},
      {{"key", "Enter"}, act, R"({"action":"press","key":"Enter","sessionId":"sess-1234"})"},
      {{"press"}, "", "缺少按键参数"},
      {{"snapshot", "--max", "0"}, "", "--max 必须为正整数"},
      {{"snap", "--max", "5", "--scope", "main", "--profile=p"}, act,
       R"({"action":"snapshot","scope":"main","max":5,"sessionId":"sess-1234","profile":"p"})"},
      {{"dialog", "OK", "--text", "hi"}, act, R"({"action":"dialog","mode":"accept","text":"hi","sessionId":"sess-1234"})"},
      {{"dialog", "maybe"}, "", "不支持的弹窗操作「maybe」（可选 accept / dismiss / status）"},
      {{"viewport"}, act, R"({"action":"viewport","sessionId":"sess-1234"})"},
      {{"viewport", "390x844", "--mobile"}, act,
       R"({"action":"viewport","width":390,"height":844,"mobile":true,"sessionId":"sess-1234"})"},
      {{"viewport", "--dpr", "3"}, "", "--dpr 须为 1 到 2 之间的数值"},
      {{"viewport", "--auto", "--dpr", "2"}, "", "--auto 不能与自定义分辨率或 --dpr 同时使用"},
      {{"viewport", "--landscape", "--dpr", "2"}, act,
       R"({"action":"viewport","dpr":2,"preset":"landscape","sessionId":"sess-1234"})"},
      {{"eval", "--foo.bar", "--x=1"}, act, R"({"action":"eval","expr":"--foo.bar --x=1","sessionId":"sess-1234"})"},
      {{"js", "--tab", "2", "--", "--x"}, act, R"({"action":"eval","expr":"--x","tab":"2","sessionId":"sess-1234"})"},
      {{"eval", "--raw", "--json", "1"}, "", "--raw 与 --json 互斥，请仅指定一项"},
      {{"eval"}, "", "缺少要执行的 JavaScript 表达式"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // Taken before each run, since the requests of earlier rows stay in the same list.
    const size_t before = fake_->Requests().size();
    auto r = run(c.args);
    if (c.target.empty()) {
      EXPECT_EQ(r.code, 1);
      // Only the start is compared, because some refusals add a usage line after the reason and
      // the rows may leave it out. The added line break still pins the end of the last line given.
      EXPECT_TRUE(r.err.starts_with(c.body + "\n")) << r.err;
      EXPECT_EQ(fake_->Requests().size(), before) << "a refusal sends nothing";
    } else {
      EXPECT_EQ(r.err, "");
      // A plain string comparison, so the field order is fixed too: sessionId follows the action's
      // own fields, and profile comes after it when one was given.
      EXPECT_EQ(lastBody(c.target), c.body);
    }
  }
}

TEST_F(BrowserWords, Printouts) {
  // The reply is what the service sends, out the exact stdout. Code defaults to 0, so only the
  // rows whose run should fail state it.
  struct Case {
    std::string method, target, reply;
    Strs args;
    std::string out;
    int code = 0;
  };
  const std::string act(kAct);
  // In the text output 10.5 prints as 10 and 720.5 as 720, while a DPR of 1.5 keeps its fraction.
  // The status list cuts the id 0123456789abcdef to 12 characters, the tabs list shows it whole.
  // Missing fields drop their part of the line. With --json the tabs reply comes out with sorted
  // keys, while the goal run keeps status, summary, elapsedMs, and press adds the key it was
  // given. A goal run exits 1 for "stuck" and "need_human".
  const std::vector<Case> cases = {
      {"GET", "/local/browser/status",
       R"({"ws":"ws://127.0.0.1:1/p","status":{"connected":true,"profileId":"p2","profileName":"工作","headless":true,
          "tabs":[{"id":"0123456789abcdef","title":"A","url":"https://a/","active":true},{"id":"x","title":"B","url":"b"}]}})",
       {"status"},
       "账号：工作 (p2)\n状态：已连接（2 个标签页）\n运行模式：后台静默（--headless=new）\nBU_CDP_WS：ws://127.0.0.1:1/p\n"
       "  * [1] 0123456789ab  A (https://a/)\n    [2] x  B (b)\n"},
      {"GET", "/local/browser/status", R"({"status":{"connected":false,"profileId":"default","lastTabCount":3}})",
       {"status"}, "状态：未连接（上次保存 3 个标签页）\n"},
      {"GET", "/local/browser/status", R"({"status":{"connected":false}})", {"status"}, "状态：未连接\n"},
      {"POST", act, R"({"tabs":[{"id":"0123456789abcdef","title":"A","url":"u","active":true}]})", {"tabs"},
       "* [1] 0123456789abcdef  A  (u)\n"},
      {"POST", act, R"({"tabs":[]})", {"tabs"}, "当前没有打开的标签页\n"},
      {"POST", act, R"({"b":{"z":1,"a":[1,2.5]},"a":"<&>"})", {"tabs", "--json"},
       "{\n  \"a\": \"<&>\",\n  \"b\": {\n    \"a\": [\n      1,\n      2.5\n    ],\n    \"z\": 1\n  }\n}\n"},
      {"POST", act,
       R"({"targetId":"T","title":"页","url":"u","viewport":[1280,720.5],"text":" 摘要 ","elements":[
          {"index":1,"tag":"button","role":"button","text":"保存","x":10.5,"y":20},
          {"index":2,"tag":"a","role":"link","text":"icon:gear","context":"行 2","href":"https://h/","x":1,"y":2},
          {"index":3,"tag":"input","type":"text","placeholder":"搜\"索","value":"v","disabled":true,"checked":false,
           "expanded":true,"selected":true,"x":0,"y":0},
          {"index":4,"tag":"div","selected":false,"x":0,"y":0}]})",
       {"snapshot"},
       "页面：页\n网址：u\n标签：T（视口 1280×720）\n\n摘要：\n 摘要 \n\n可交互元素（4 个）：\n[1] <button> \"保存\" (10, 20)\n"
       "[2] <a/link> icon:gear [行 2] href=https://h/ (1, 2)\n"
       "[3] <input type=text> placeholder=\"搜\\\"索\" value=\"v\" disabled checked=false expanded=true selected (0, 0)\n"
       "[4] <div> (0, 0)\n"},
      {"POST", act, R"({"action":"status","dialog":{"type":"confirm","message":"确定？"}})", {"dialog"},
       "当前原生弹窗（confirm）：\"确定？\"\n"},
      {"POST", act, R"({"targetId":"T","handled":false,"dialog":{"type":"prompt","message":"名字"}})", {"dialog", "get"},
       "当前原生弹窗（prompt）：\"名字\"\n"},
      {"POST", act, R"({"targetId":"T","handled":false})", {"dialog"}, "当前页面没有正在显示的原生弹窗\n"},
      {"POST", act, R"({"handled":true,"action":"dismiss","dialog":{"type":"alert","message":"hi\n"}})",
       {"alert", "no"}, "已取消原生弹窗（alert：\"hi\\n\"）\n"},
      {"POST", act, R"({"handled":true,"action":"accept","dialog":{"type":"alert"}})", {"dialog", "yes"}, "已接受原生弹窗\n"},
      {"POST", act, R"({"handled":false,"action":"accept"})", {"dialog", "accept"}, "当前页面没有正在显示的原生弹窗\n"},
      {"POST", act, R"({"width":1280,"height":800,"dpr":1.5,"mobile":false,"mode":"desktop"})", {"viewport"},
       "当前视口：1280×800（桌面模式，DPR 1.5）\n"},
      {"POST", act, R"({"viewport":{"width":844,"height":390,"dpr":2,"mobile":true,"mode":"custom"}})",
       {"viewport", "844x390", "--landscape"}, "已切换视口：844×390（手机横屏，DPR 2）\n"},
      {"POST", act, R"({"width":390,"height":844,"dpr":3,"mobile":true,"mode":"mobile"})", {"viewport", "--mobile"},
       "已切换视口：390×844（手机竖屏，DPR 3）\n"},
      {"POST", act, R"({"width":1000,"height":700,"dpr":1,"mode":"auto","auto":true})", {"viewport", "--auto"},
       "已恢复自适应视口（当前 1000×700）\n"},
      {"POST", act, R"({"width":1000,"height":700,"dpr":1,"mode":"auto","auto":true})", {"viewport"},
       "当前视口：1000×700（自适应，DPR 1）\n"},
      {"POST", "/local/browser/do",
       R"({"status":"stuck","summary":"卡住","targetId":"0123456789abcdefXYZ","agent":"claude","model":"m","effort":"low",
          "elapsedMs":900,"snapMs":100,"modelMs":700,"execMs":90,"diffSteps":2,"fullSnapSteps":1,"needsHuman":true,
          "humanReason":"验证码","steps":[{"step":1,"line":"click 3","action":"click","ok":true,"elapsedMs":40},
          {"step":2,"action":"type","ok":false,"elapsedMs":5,"error":"没找到"}],"finalSummary":"登录页"})",
       {"do", "登录"},
       "网页子任务：已交还主模型 [claude/m(low) · 总计 900ms]\n分段耗时：快照 100ms / 模型 700ms / 执行 90ms（增量快照 2 轮，完整快照 "
       "1 轮）\n标签：0123456789ab\n结果：卡住\n人工接管原因：验证码\n  [✓] 第 1 步 click 3      (40ms)\n"
       "  [✗] 第 2 步 type         (5ms)：没找到\n当前页面：登录页\n",
       1},
      {"POST", "/local/browser/do", R"({"status":"need_human","usedInstant":true,"elapsedMs":2,"snapMs":5})",
       {"do", "x"}, "网页子任务：需人工接管 [瞬时直通 · 总计 2ms]\n", 1},
      {"POST", "/local/browser/do", R"({"status":"done","summary":"s","elapsedMs":2})", {"do", "x", "--json"},
       "{\n  \"status\": \"done\",\n  \"summary\": \"s\",\n  \"elapsedMs\": 2\n}\n", 0},
      {"POST", act, R"({"value":2})", {"eval", "1+1"}, "2\n"},
      {"POST", act, R"({"value":{"b":[1],"a":"x"}})", {"eval", "o"}, "{\n  \"a\": \"x\",\n  \"b\": [\n    1\n  ]\n}\n"},
      {"POST", act, R"({"value":"文本"})", {"eval", "t", "--raw"}, "文本\n"},
      {"POST", act, R"({"value":"文本"})", {"eval", "t"}, "\"文本\"\n"},
      {"POST", act, R"({})", {"eval", "t", "--raw"}, "null\n"},
      {"POST", act, R"({"x":3.4,"y":4.5,"label":"提交"})", {"click", "3"}, "已点击 \"提交\" (3, 4)\n"},
      {"POST", act, R"({"elapsedMs":12,"condition":"文本出现"})", {"wait", "--text", "好"}, "等待条件已满足（用时 12ms）：文本出现\n"},
      {"POST", act, R"({"tab":{"id":"T9","title":"九","url":"u9"}})", {"switch", "9"}, "已切换到标签 T9：九 (u9)\n"},
      {"POST", act, R"({"status":{"tabs":[{"id":"a"}]}})", {"close"}, "已关闭标签页（剩余 1 个标签页）\n"},
      {"POST", act, R"({"ok":true})", {"press", "Tab", "--json"}, "{\n  \"key\": \"Tab\",\n  \"ok\": true\n}\n"},
      {"POST", act, R"({})", {"scroll", "down", "120.5"}, "已向 down 滚动 120px\n"},
      {"POST", act, R"({})", {"type", "x"}, "已输入文本\n"},
      {"POST", "/local/browser/open", R"({"ws":"ws://w","targetId":"T","title":"t","url":"u","profileId":"p","profileName":"工作"})",
       {"open", "u"}, "账号：工作 (p)\n标签：T\n标题：t\n网址：u\nBU_CDP_WS：ws://w\n"},
      {"POST", "/local/browser/open", R"({"ws":"ws://w","targetId":"T","title":"t","url":"u"})", {"open"}, "ws://w\n"},
      {"POST", "/local/browser/open", R"({"ws":"ws://w","targetId":"T","title":"t","url":"u"})", {"open", "u", "--ws-only"},
       "ws://w\n"},
      {"POST", "/local/browser/open", R"({"ws":"ws://w","targetId":"T","title":"t","url":"u","profileId":"p"})",
       {"open", "--json"}, "{\n  \"targetId\": \"T\",\n  \"title\": \"t\",\n  \"url\": \"u\",\n  \"ws\": \"ws://w\",\n  \"profileId\": \"p\"\n}\n"},
      {"GET", "/local/browser/profiles",
       R"({"maxRunning":8,"runningCount":2,"profiles":[
          {"id":"default","name":"默认","isDefault":true,"running":true,"tabCount":3,"activeTitle":"首页","activeUrl":"https://a/",
           "ws":"ws://d"},
          {"id":"p1","name":"工作","running":true},{"id":"p2","name":"私人","activeTitle":"旧页"}]})",
       {"profiles"},
       "独立账号窗口（运行中 2/8）：\n  ● 默认 (default) [默认]  运行中 · 3 个标签\n      当前页：首页 (https://a/)\n"
       "      BU_CDP_WS：ws://d\n  ● 工作 (p1)  运行中\n  ○ 私人 (p2)  未运行\n"},
      {"GET", "/local/browser/profiles", R"({"maxRunning":8,"runningCount":0,"profiles":[]})", {"profile", "LS", "--json"},
       "{\n  \"profiles\": [],\n  \"maxRunning\": 8,\n  \"runningCount\": 0\n}\n"},
      {"POST", "/api/browser/profiles", R"({"profile":{"id":"p3","name":"Work Mail"}})", {"profile", "new", "Work", "Mail"},
       "已新建独立账号窗口：Work Mail (p3)\n"},
      {"POST", "/api/browser/profiles/rename", R"({"profile":{"id":"p3","name":"新 名"}})",
       {"profile", "mv", "p3", "新", "名"}, "已重命名账号窗口：新 名 (p3)\n"},
      {"POST", "/api/browser/profiles/close", R"({"profile":{"id":"p3","name":"工作"}})", {"profile", "stop", "工作"},
       "已关闭账号窗口「工作」(p3)的浏览器进程（已保留登录态）\n"},
      {"POST", "/api/browser/profiles/delete", R"({"ok":true})", {"profile", "rm", "工作"}, "已删除账号窗口「工作」及其隔离数据\n"},
      {"POST", "/api/browser/profiles/delete", R"({"ok":false})", {"profile", "del", "工作"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // Many rows share a target, so each sets its own reply just before its run.
    fake_->On(c.method, c.target, 200, c.reply);
    auto r = run(c.args);
    EXPECT_EQ(r.out, c.out);
    // Holds for the rows with code 1 as well: an unfinished goal run reports on stdout and shows
    // its failure only through the exit code.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, c.code);
  }
  // These read requests left by the table above. Name words are joined with a space, and a profile
  // is sent under "id" exactly as typed, even when the user gave its name: "工作" is not looked up
  // first.
  EXPECT_EQ(lastBody("/api/browser/profiles"), R"({"name":"Work Mail"})");
  EXPECT_EQ(lastBody("/api/browser/profiles/rename"), R"({"id":"p3","name":"新 名"})");
  EXPECT_EQ(lastBody("/api/browser/profiles/delete"), R"({"id":"工作"})");
  EXPECT_EQ(run({"profiles", "extra", "word"}).err,
            "多余位置参数：extra word\n正确用法：vesk browser profiles [--json]\n");
  EXPECT_EQ(run({"profile", "rename", "one"}).err,
            "缺少原账号与新名称\n正确用法：vesk browser profile rename <旧名称或ID> <新名称> [--json]\n");
  // For an error status the reply's own text is printed, with no usage line after it.
  fake_->On("POST", "/api/browser/profiles/delete", 400, R"({"error":"不能删除默认账号"})");
  EXPECT_EQ(run({"profile", "rm", "default"}).err, "不能删除默认账号\n");
}

TEST_F(BrowserWords, BatchShotAndCodes) {
  // The step lines are printed from this fixed reply, so its three steps have to match the three
  // commands given as input below.
  fake_->On("POST", std::string(kAct), 200,
            R"({"targetId":"T","total":3,"completed":3,"succeeded":3,"failed":0,"elapsedMs":30,"steps":[
                {"step":1,"action":"goto","ok":true,"elapsedMs":20},
                {"step":2,"action":"eval","ok":true,"elapsedMs":5,"result":{"value":{"n":1}}},
                {"step":3,"action":"click","ok":true,"elapsedMs":5}]})");
  // Four input lines make three steps, because the one starting with # is skipped.
  auto ok = run({"batch", "--tab", "2"}, {.input = "goto https://a.test\n# 注释\neval document.title\nclick 3\n"});
  EXPECT_EQ(ok.code, 0) << ok.err;
  // The value inside a step's result is shown on one line as compact JSON, unlike the indented
  // form eval prints.
  EXPECT_EQ(ok.out, "✓ [1/3] goto（20ms）\n✓ [2/3] eval（5ms） => {\"n\":1}\n✓ [3/3] click（5ms）\n"
                    "批处理完成：共 3 步全部成功（总耗时 30ms）\n");
  EXPECT_EQ(lastBody(), R"({"action":"batch","steps":[{"action":"goto","url":"https://a.test"},)"
                        R"({"action":"eval","expr":"document.title"},{"action":"click","target":"3"}],)"
                        R"("continueOnError":false,"tab":"2","sessionId":"sess-1234"})");
  EXPECT_EQ(run({"batch"}).err, "批处理输入为空，请传入 JSON 数组或简洁命令行\n");
  EXPECT_EQ(run({"batch"}, {.input = "snapshot\nshot\n"}).err, "批处理第 2 行解析失败：不支持的批处理命令「shot」\n");

  // One step of two ran and failed; the missing targetId shows how the printout fills a gap.
  const std::string failed = R"({"total":2,"completed":1,"succeeded":0,"failed":1,"failedStep":1,"error":"找不到元素",
      "elapsedMs":4,"steps":[{"step":1,"action":"click","ok":false,"elapsedMs":4,"error":"找不到元素"}]})";
  fake_->On("POST", std::string(kAct), 200, failed);
  // Input may also be a JSON object holding "steps". With --json a failed batch keeps stderr
  // empty, so the exit code and the printed object carry the failure, with targetId given as "".
  auto quiet = run({"batch", "--json", "--continue-on-error"}, {.input = R"({"steps":[{"action":"click","target":"#x"}]})"});
  EXPECT_EQ(quiet.code, 1);
  EXPECT_EQ(quiet.err, "");
  EXPECT_TRUE(quiet.out.starts_with("{\n  \"targetId\": \"\",\n  \"total\": 2,\n")) << quiet.out;
  EXPECT_NE(lastBody().find(R"("continueOnError":true)"), std::string::npos);
  auto loud = run({"batch"}, {.input = "click 1\n"});
  EXPECT_EQ(loud.code, 1);
  // Without --json the result is split: the step's line goes to stdout, the summary to stderr.
  EXPECT_EQ(loud.out, "✗ [1/2] click（4ms）：找不到元素\n");
  EXPECT_EQ(loud.err, "批处理共 2 步，完成 1 步（成功 0，失败 1，总耗时 4ms）：找不到元素\n");

  // A screenshot without a path goes into the owner-only folder; a failed
  // write leaves an earlier file as it was.
  fake_->On("POST", std::string(kAct), 200, std::string(R"({"data":")") + std::string(kPNG) + "\"}");
  auto shot = run({"shot"});
  ASSERT_EQ(shot.code, 0) << shot.err;
  const std::string dir = cli_.Home() + "/browser/shots";
  EXPECT_TRUE(shot.out.starts_with(dir + "/vesk-browser-shot-") && shot.out.ends_with(".png\n")) << shot.out;
  struct stat st {};
  // The printed path ends with a line break, which has to be cut off before stat can find the
  // file.
  ASSERT_EQ(::stat(shot.out.substr(0, shot.out.size() - 1).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A relative path is resolved against the folder the command runs in and reported as absolute.
  // The image text has 96 base64 characters, two of them padding, so 96 / 4 * 3 - 2 = 70 bytes.
  auto json = run({"shot", "rel.png", "--json"}, {.dir = cli_.Root()});
  EXPECT_EQ(json.out, "{\n  \"bytes\": 70,\n  \"format\": \"png\",\n  \"path\": \"" + cli_.Root() + "/rel.png\"\n}\n");

  const std::string kept = cli_.Root() + "/kept.png";
  // Known contents to compare with after each of the failed screenshots that follow.
  testkit::WriteAll(kept, "old");
  fake_->On("POST", std::string(kAct), 200, R"({"data":"not base64!"})");
  EXPECT_EQ(run({"shot", kept}).err, "解码截图失败：不是有效的 base64 数据\n");
  fake_->On("POST", std::string(kAct), 200, R"({})");
  EXPECT_EQ(run({"shot", kept}).err, "服务未返回截图数据\n");
  EXPECT_EQ(testkit::ReadAll(kept), "old");
  fake_->On("POST", std::string(kAct), 200, std::string(R"({"data":")") + std::string(kPNG) + "\"}");
  // A write cut short (a file size limit the run inherits, its signal
  // ignored) fails and keeps the old file.
  struct rlimit was {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
  // Only the soft limit is lowered, so the process may raise it again without privileges. At 32
  // bytes it cuts off the 70-byte image partway.
  struct rlimit small = was;
  small.rlim_cur = 32;
  // An ignored signal stays ignored across exec. With the default action SIGXFSZ would end the
  // command instead of letting its write return an error.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit also binds the test process itself, so this is the one run made under it, and both
  // settings are put back before anything is checked.
  auto refused = run({"shot", kept});
  ::setrlimit(RLIMIT_FSIZE, &was);
  ::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(refused.err.starts_with("写入截图文件失败：")) << refused.err;
  EXPECT_EQ(testkit::ReadAll(kept), "old");
  // Unfinished output would carry a name starting with ".kept.png" next to the target, so the
  // folder is searched for that prefix.
  for (const auto& e : std::filesystem::directory_iterator(cli_.Root()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".kept.png")) << "a temporary file was left: " << e.path();

  // A 501 is treated like other error replies: its text goes to stderr and the exit code is 1.
  fake_->On("POST", std::string(kAct), 501, R"({"error":"浏览器自动化尚未实现"})");
  auto notYet = run({"click", "1"});
  EXPECT_EQ(notYet.code, 1);
  EXPECT_EQ(notYet.err, "浏览器自动化尚未实现\n");
}

}  // namespace
}  // namespace vesk
