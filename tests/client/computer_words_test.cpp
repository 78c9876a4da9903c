// `vesk computer` of the real binary: against the stand-in service for the
// dispatch, the request bodies, standard input and the exit codes; against
// the real service on this system (no helper) and with the scripted fake
// helper behind VESK_COMPUTER_HELPER.
#include <sys/stat.h>

#include <cstdio>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jsx/jsx.h"
#include "support/e2e_util.h"
#include "support/fake_helper/fake_helper.h"
#include "support/fake_service.h"
#include "support/vesk_cli.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using Strs = std::vector<std::string>;

// Nearly all of the words share this route, and the body's "action" field tells them apart. The
// clipboard words post to /api/computer/clipboard instead.
constexpr std::string_view kAct = "/local/computer/act";
// A 1×1 PNG.
constexpr std::string_view kPNG =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

// Every reply is canned, so what a test reads on standard output shows how the CLI renders a
// reply, while lastBody shows how it turned its arguments into a request. A test sets the reply
// again with On before a command whose output matters; a later On for the same method and path
// takes the place of the earlier one.
class ComputerWords : public ::testing::Test {
 protected:
  // The session ID comes from the environment, and the CLI copies it into each body posted to
  // kAct, which is why the expected bodies there end in "sess-1234". An ASSERT failing here keeps
  // the test body from running with a null fake_.
  void SetUp() override {
    cli_.SetEnv("VESK_SESSION_ID", "sess-1234");
    auto f = e2e::FakeService::ForCli(cli_);
    ASSERT_TRUE(f) << f.error().message;
    fake_ = std::move(*f);
    // A reply plain enough for any action, so that Bodies can send every word without setting one
    // of its own.
    fake_->On("POST", std::string(kAct), 200, R"({"result":{"action":"x","elapsedMs":1}})");
  }

  // If the command can't be run at all, the failure is recorded and a default result comes back,
  // so the caller's checks go on without touching an empty value. With no `input` given, the
  // command gets empty standard input.
  e2e::CliResult run(const Strs& args, const std::string& input = "") {
    auto r = cli_.Run(args, {.input = input});
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : e2e::CliResult{};
  }

  // The body of the last request to `target`, or "".
  std::string lastBody(std::string_view target = kAct) const {
    // The request log grows through the whole test. After a command that sent nothing, this still
    // returns the body of an earlier one, so a test for "nothing sent" has to compare counts or
    // look for an empty list.
    auto reqs = fake_->RequestsTo(target);
    return reqs.empty() ? "" : reqs.back().body;
  }

  // Declared before fake_, so the fake service made for this CLI is destroyed first, while the CLI
  // object still exists.
  e2e::VeskCli cli_;
  std::unique_ptr<e2e::FakeService> fake_;
};

TEST_F(ComputerWords, Dispatch) {
  auto help = run({"computer"});
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(help.out.starts_with("用法：\n  vesk computer status [--json]\n")) << help.out;
  EXPECT_TRUE(help.out.ends_with("      立即停止当前正在执行的远程电脑自动操控并释放租约\n"));
  // A help flag wins wherever it stands: after a target, after an unknown word and after a nested
  // word like `clip set`. Each form must print the same text as the bare `computer` and exit with
  // 0.
  for (const Strs& args : std::vector<Strs>{{"computer", "help"}, {"computer", "-h"}, {"computer", "click", "@e3", "--help"},
                                             {"computer", "nothing", "-h"}, {"computer", "clip", "set", "--help"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto r = run(args);
    EXPECT_EQ(r.code, 0);
    // Compared inside EXPECT_TRUE so that a mismatch prints the first 200 bytes and not two full
    // help texts.
    EXPECT_TRUE(r.out == help.out) << r.out.substr(0, 200) << r.err;
  }
  // This must stay ahead of the commands below, which do send requests and would fill the same
  // log.
  EXPECT_TRUE(fake_->Requests().empty()) << "help sends nothing";

  std::string helpText = help.out;
  // The expected message adds its own line break after the help, so the one help.out ends with is
  // taken off first.
  helpText.pop_back();
  // "Status" is refused although `status` is a word: the names of the subcommands are
  // case-sensitive.
  for (std::string_view word : {"Status", "bogus"}) {
    auto r = run({"computer", std::string(word)});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err == fmt::format("未知子命令「{}」\n{}\n", word, helpText)) << r.err.substr(0, 200);
  }

  fake_->On("POST", std::string(kAct), 200, R"({"snapshotId":"s","appName":"A","windowId":3,"bounds":[0,0,1,1],"elements":[]})");
  // The reply has no title, which prints as (无标题); windowId 3 becomes [3] and bounds [0,0,1,1]
  // become (0,0 1×1). It also has no "result" around it, unlike the reply to `press` below, and
  // both forms are read.
  EXPECT_EQ(run({"computer", "snapshot"}).out, "窗口：A — (无标题) [3] (0,0 1×1) 节点:0\n");
  fake_->On("POST", "/api/computer/clipboard", 200, R"({"ok":true,"action":"get","text":"x"})");
  EXPECT_EQ(run({"computer", "clip", "get"}).out, "x\n");
  EXPECT_EQ(lastBody("/api/computer/clipboard"), R"({"action":"get"})") << "no sessionId on the clipboard";
  fake_->On("POST", std::string(kAct), 200, R"({"result":{"action":"key","elapsedMs":4}})");
  EXPECT_EQ(run({"computer", "press", "cmd+k"}).out, "已发送按键 cmd+k [4ms]\n");
  // `press` is sent as the action "key".
  EXPECT_EQ(lastBody(), R"({"action":"key","key":"cmd+k","confirm":false,"sessionId":"sess-1234"})");
}

TEST_F(ComputerWords, Bodies) {
  // Each case fills either body or err, not both. An empty body marks a refusal and picks the
  // branch in the loop below, so a new case that sends something must give its body in full.
  struct Case {
    Strs args;
    std::string body;  // the body sent, or "" when nothing was sent
    std::string err;   // standard error of a refusal
  };
  // Many cases sit at an edge. --max-steps takes " 3 ", the lowest allowed, and refuses 31, one
  // above the highest; --timeout 1.5m is sent as 90 seconds. --landscape swaps the sides, so 390
  // by 844 becomes 844 by 390, and 500 by 900 becomes 900 by 500 with "mobile" set without
  // --mobile. A scroll without a distance sends 360. `wait --text=` counts as giving a text,
  // though an empty one, whereas `wait --app` alone is refused. --query does not show up in the
  // body of `snap`.
  const std::vector<Case> cases = {
      {{"click", "50%,50%", "--mod", "cmd+Shift", "--foreground", "--wait-text", "好"},
       R"({"action":"click","target":"50%,50%","right":false,"double":false,"confirm":false,"foreground":true,)"
       R"("modifiers":["cmd","shift"],"waitText":"好","sessionId":"sess-1234"})"},
      {{"click", "150%,50%"}, "", "无效的目标格式 \"150%,50%\"（请传入 @e1 或 x,y 逻辑坐标）\n"},
      {{"click", "@e1", "--wait-timeout", "soon"}, "", "--wait-timeout 无效：无效时长 \"soon\"（示例：5s 或 300ms）\n"},
      {{"click", "@e1", "--jsno"}, "", "未知选项 --jsno，你是不是想用：--json\n"},
      {{"scroll", "UP"}, R"({"action":"scroll","dir":"up","delta":360,"sessionId":"sess-1234"})"},
      {{"scroll", "down", "120.5", "--target", "@e2"},
       R"({"action":"scroll","dir":"down","delta":120.5,"target":"@e2","sessionId":"sess-1234"})"},
      {{"scroll", "sideways"}, "", "滚动方向须为 up、down、left 或 right\n"},
      {{"scroll", "down", "0"}, "", "滚动像素须为正数\n"},
      {{"display"}, R"({"action":"display","mode":"status","sessionId":"sess-1234"})"},
      {{"display", "--mobile"},
       R"({"action":"display","mode":"auto","mobile":true,"width":390,"height":844,"sessionId":"sess-1234"})"},
      {{"display", "--mobile", "--landscape"},
       R"({"action":"display","mode":"auto","mobile":true,"landscape":true,"width":844,"height":390,"sessionId":"sess-1234"})"},
      {{"display", "--width", "500", "--height", "900", "--landscape"},
       R"({"action":"display","mode":"auto","mobile":true,"landscape":true,"width":900,"height":500,"sessionId":"sess-1234"})"},
      {{"display", "+"}, R"({"action":"display","mode":"zoom_in","sessionId":"sess-1234"})"},
      {{"display", "--dpr", "5"}, "", "--dpr 须为 1 到 4 之间的数字\n"},
      {{"wait", "--text="}, R"({"action":"wait","text":"","sessionId":"sess-1234"})"},
      {{"wait", "--app", "微信"}, "",
       "用法：vesk computer wait 至少须指定 --text、--gone 或 --role 之一（例如 vesk computer wait --text \"已保存\" "
       "--timeout 5s；纯延时请用 batch 的 sleep）\n"},
      {{"shot", "a.png", "b.png"}, "",
       "用法：vesk computer shot [路径.png] [--app 应用] [--window 窗口 | --display 显示器 | --region x,y,w,h] [--grid] "
       "[--activate] [--json]\n"},
      {{"shot", "--max-edge", "100"}, "", "--max-edge 必须为不小于 200 的整数\n"},
      {{"shot", "--region", "1,2,3"}, "", "区域格式须为 x,y,宽,高（例如 100,80,800,600）\n"},
      {{"do", "打开", "设置"}, R"({"action":"do","goal":"打开 设置","sessionId":"sess-1234"})"},
      {{"do", "x", "--max-steps", "31"}, "", "--max-steps 需为 3 到 30 之间的整数\n"},
      {{"do", "x", "--timeout", "5"}, "", "--timeout 需在 10s 到 300s 之间（如 60s）\n"},
      {{"do", "x", "--timeout", "1.5m", "--max-steps", " 3 ", "--app", "A"},
       R"({"action":"do","goal":"x","app":"A","maxSteps":3,"timeoutSec":90,"sessionId":"sess-1234"})"},
      {{"do"}, "",
       "用法：vesk computer do \"<子目标>\" [--app 应用] [--window 窗口] [--max-steps 15] [--timeout 60s] [--json]\n"},
      {{"open", " 微信 ", "--wait"}, R"({"action":"open","app":"微信","wait":true,"sessionId":"sess-1234"})"},
      {{"focus", "w2", "--app", "A"}, R"({"action":"focus","target":"w2","app":"A","sessionId":"sess-1234"})"},
      {{"hover", "@e1", "--activate"}, R"({"action":"hover","target":"@e1","activate":true,"sessionId":"sess-1234"})"},
      {{"drag", "@e1", "10,20", "--confirm"},
       R"({"action":"drag","target":"@e1","to":"10,20","confirm":true,"sessionId":"sess-1234"})"},
      {{"drag", "@e1"}, "", "用法：vesk computer drag <起点@eN|x,y> <终点@eN|x,y> [--app 应用] [--confirm]\n"},
      {{"type", "a", "b", "--target", "@e3", "--enter"},
       R"({"action":"type","text":"a b","clear":false,"enter":true,"confirm":false,"target":"@e3","sessionId":"sess-1234"})"},
      {{"snap", "--max", "0"}, "", "--max 必须为正整数\n"},
      {{"snap", "--query", "q", "--interactive", "--max", "9", "--scope", "@e2"},
       R"({"action":"snap","scope":"@e2","interactive":true,"max":9,"sessionId":"sess-1234"})"},
      {{"windows"}, R"({"action":"windows","sessionId":"sess-1234"})"},
      {{"apps", "x"}, "", "用法：vesk computer apps [--json]\n"},
      {{"stop"}, R"({"action":"stop","sessionId":"sess-1234"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // The log still holds the earlier cases' requests, so a refusal is proved by an unchanged
    // count; lastBody would just return the previous case's body.
    const size_t before = fake_->RequestsTo(kAct).size();
    Strs args = {"computer"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args);
    if (c.body.empty()) {
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(fake_->RequestsTo(kAct).size(), before) << "a refusal sends nothing";
    } else {
      EXPECT_EQ(r.err, "");
      // The bodies are compared as text, so the order of the keys counts as well as their values.
      EXPECT_EQ(lastBody(), c.body);
    }
  }
}

TEST_F(ComputerWords, StandardInput) {
  // The 3 in later outputs comes from this canned "bytes" field, not from the text: setting an
  // empty text prints 3 字节 too.
  fake_->On("POST", "/api/computer/clipboard", 200, R"({"ok":true,"action":"set","bytes":3})");
  // One word may hold at most 128 KiB; three make 300,000 bytes once joined.
  const std::string third(99999, 'a');
  // The words are joined with single spaces: 99999 + 99999 + 100000 characters and 2 spaces make
  // 300000, above the limit of 256 × 1024 = 262144.
  auto big = run({"computer", "clipboard", "set", third, third, third + "a"});
  EXPECT_EQ(big.code, 1);
  EXPECT_EQ(big.err, "剪贴板文本超过 256 KB 上限（当前 300000 字节）\n");
  // Here the message gives 263168, which is 1024 past the limit, and not the 300000 piped in: it
  // counts what was taken in before the CLI gave up.
  auto bigPiped = run({"computer", "clipboard", "set", "--stdin"}, std::string(300000, 'a'));
  EXPECT_EQ(bigPiped.err, "剪贴板文本超过 256 KB 上限（当前 263168 字节）\n");
  EXPECT_TRUE(fake_->RequestsTo("/api/computer/clipboard").empty());

  // With --stdin, empty input is a valid empty text and is sent. Without the flag, as in the next
  // command, it means that no text was given and brings up the usage line.
  auto empty = run({"computer", "clipboard", "set", "--stdin"});
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.out, "已写入剪贴板（3 字节）\n");
  EXPECT_EQ(lastBody("/api/computer/clipboard"), R"({"action":"set","text":""})");
  // The upper-case SET is taken as `set`: the answer is the usage line of `clipboard set`, not the
  // one for both forms that a bare `clip` gets.
  auto nothing = run({"computer", "clip", "SET"});
  EXPECT_EQ(nothing.err, "用法：vesk computer clipboard set [<文本> | --stdin] [--json]\n");
  EXPECT_EQ(run({"computer", "clip", "set", "x", "--stdin"}).err, "不能同时传入命令行文本参数与 --stdin，请二选一\n");
  EXPECT_EQ(run({"computer", "clip"}).err,
            "用法：vesk computer clipboard get [--json] | vesk computer clipboard set [<文本> | --stdin] [--json]\n");
  // Input that isn't empty is used even without --stdin, and the clipboard keeps its final line
  // break, unlike `type` below.
  run({"computer", "clip", "set"}, "剪贴\n");
  EXPECT_EQ(lastBody("/api/computer/clipboard"), R"({"action":"set","text":"剪贴\n"})");

  // `type` drops all line ends at the end of the input, here "\r\n\n", and keeps the break between
  // the two lines.
  run({"computer", "type", "--clear"}, "第一行\n第二行\r\n\n");
  EXPECT_EQ(lastBody(), R"({"action":"type","text":"第一行\n第二行","clear":true,"enter":false,"confirm":false,)"
                        R"("sessionId":"sess-1234"})");
  auto typeNothing = run({"computer", "type"});
  EXPECT_EQ(typeNothing.err,
            "用法：vesk computer type <文本> [--target @eN|x,y] [--app 应用] [--window 窗口] [--foreground|--activate] "
            "[--clear] [--enter]\n");

  // Standard input from /dev/null and from a file, as a shell redirects it.
  const std::string piped = cli_.Root() + "/piped.txt";
  testkit::WriteAll(piped, "从文件\n");
  auto shell = [&](const std::string& words, const std::string& redirect) {
    // `env -i` clears the environment, so VESK_SESSION_ID is gone and the body of `type` below has
    // no sessionId. The home and runtime directory are passed back in so that the binary still
    // finds the fake service. 2>&1 lets the usage errors be compared through the one pipe popen
    // offers. The paths stand in single quotes, but `words` and `redirect` are read by the shell
    // as they are.
    const std::string cmd = fmt::format("env -i VESK_HOME='{}' XDG_RUNTIME_DIR='{}/run' '{}' computer {} {} 2>&1",
                                        cli_.Home(), cli_.Root(), e2e::VeskBinary(), words, redirect);
    std::string out;
    // If popen fails, the text stays empty and the caller's comparison fails. The exit code is not
    // looked at here.
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[512];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  };
  EXPECT_EQ(shell("clip set --stdin", "< /dev/null"), "已写入剪贴板（3 字节）\n");
  EXPECT_EQ(lastBody("/api/computer/clipboard"), R"({"action":"set","text":""})");
  EXPECT_EQ(shell("clip set", "< /dev/null"), "用法：vesk computer clipboard set [<文本> | --stdin] [--json]\n");
  shell("type", "< '" + piped + "'");
  EXPECT_EQ(lastBody(), R"({"action":"type","text":"从文件","clear":false,"enter":false,"confirm":false})");

  // A file on standard input, as a shell's "<" gives it.
  const std::string script = cli_.Root() + "/steps.txt";
  // Pasted command lines work as steps: the leading "vesk computer" is dropped, the # line is
  // skipped, and options such as --activate become fields of their own step. Three lines thus give
  // two steps.
  testkit::WriteAll(script, "vesk computer snap --app 微信 --activate\n# 注释\nclick @e1\n");
  fake_->On("POST", std::string(kAct), 200,
            R"({"total":2,"completed":2,"succeeded":2,"failed":0,"elapsedMs":9,"steps":[
                {"step":1,"action":"snap","ok":true,"elapsedMs":5},{"step":2,"action":"click","ok":true,"elapsedMs":4}]})");
  auto batch = cli_.Run({"computer", "batch", "--app", "微信"}, {.input = testkit::ReadAll(script)});
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->out,
            "  [✓] 第 1 步 snap   (5ms)\n  [✓] 第 2 步 click  (4ms)\n批处理结果：全部完成（成功 2 / 共 2 步，总耗时 9ms）\n");
  // The batch's own --app stands beside the steps and is not copied into the click, which names no
  // app.
  EXPECT_EQ(lastBody(), R"({"action":"batch","steps":[{"action":"snap","app":"微信","activate":true},)"
                        R"({"action":"click","target":"@e1"}],"continueOnError":false,"app":"微信","sessionId":"sess-1234"})");
  EXPECT_EQ(run({"computer", "batch"}).err, "标准输入为空：请传入 JSON 步骤数组或逐行动作脚本\n");
  EXPECT_EQ(run({"computer", "batch"}, "snap\nclick @e1 @e2\n").err, "第 2 行（click）：click 需指定 1 个目标（@eN 或 x,y）\n");
}

TEST_F(ComputerWords, ExitCodes) {
  // The HTTP status is 200 here, yet the exit code is 1: it follows the "status" in the reply. The
  // outcome is still printed on standard output, and standard error stays empty.
  fake_->On("POST", std::string(kAct), 200, R"({"result":{"status":"stuck","summary":"卡住","elapsedMs":7}})");
  auto stuck = run({"computer", "do", "保存"});
  EXPECT_EQ(stuck.code, 1);
  EXPECT_EQ(stuck.out, "控屏子目标：已交还主模型 [快模型闭环 · 7ms]\n结果：卡住\n");
  EXPECT_EQ(stuck.err, "");
  fake_->On("POST", std::string(kAct), 200, R"({"status":"done","summary":"好","elapsedMs":7})");
  auto done = run({"computer", "do", "保存", "--json"});
  EXPECT_EQ(done.code, 0);
  // --json prints the reply indented by two spaces, with its keys in the order the service sent
  // them.
  EXPECT_EQ(done.out, "{\n  \"status\": \"done\",\n  \"summary\": \"好\",\n  \"elapsedMs\": 7\n}\n");

  // One failed step out of two, used twice below: with --json the exit code alone reports the
  // failure, while the plain form also names step 1 on standard error.
  const std::string failed = R"({"total":2,"completed":1,"succeeded":0,"failed":1,"failedStep":1,"error":"找不到",
      "elapsedMs":3,"steps":[{"step":1,"action":"click","ok":false,"elapsedMs":3,"error":"找不到"}]})";
  fake_->On("POST", std::string(kAct), 200, failed);
  auto quiet = run({"computer", "batch", "--json"}, "click @e1\n");
  EXPECT_EQ(quiet.code, 1);
  EXPECT_EQ(quiet.err, "");
  EXPECT_TRUE(quiet.out.starts_with("{\n  \"total\": 2,\n")) << quiet.out;
  // The same word also reads a JSON array of steps in place of a line script.
  auto human = run({"computer", "batch", "--continue-on-error"}, "[{\"action\":\"click\",\"target\":\"@e1\"}]");
  EXPECT_EQ(human.code, 1);
  EXPECT_EQ(human.err, "批处理在第 1 步失败：找不到\n");
  EXPECT_EQ(human.out, "  [✗] 第 1 步 click  (3ms)：找不到\n批处理结果：在第 1 步停止（成功 0 / 共 2 步，总耗时 3ms）\n");

  fake_->On("POST", std::string(kAct), 400, R"({"error":"远程电脑未初始化"})");
  EXPECT_EQ(run({"computer", "apps"}).err, "远程电脑未初始化\n");
  fake_->On("POST", std::string(kAct), 200, R"({"result":{"data":"","width":1}})");
  auto noShot = run({"computer", "shot"});
  EXPECT_EQ(noShot.err, "解析截图数据失败\n");
  // Without a path argument, pictures go below Home()/shots, so its absence shows that the command
  // failed before making the directory.
  EXPECT_FALSE(std::filesystem::exists(cli_.Home() + "/shots")) << "a missing picture writes nothing";
}

// --- the real service ------------------------------------------------------------

class ComputerRealService : public ::testing::Test {
 protected:
  // A method the tests call themselves, not SetUp, because WithTheFakeHelper must set its
  // variables before the service is launched. An ASSERT in here returns from this method only, so
  // callers wrap it in ASSERT_NO_FATAL_FAILURE. The ports and the runtime directory likewise have
  // to be set before `start`.
  void start() {
    e2e::UseFreePorts(cli_.Home());
    e2e::UseOwnRuntimeDir(cli_);
    auto start = cli_.Run({"start"});
    ASSERT_TRUE(start) << start.error().message;
    ASSERT_EQ(start->code, 0) << start->out << start->err;
  }
  // Runs even when start() failed, so the result of `stop` is ignored.
  void TearDown() override { (void)cli_.Run({"stop"}); }

  e2e::CliResult run(const Strs& args, const std::string& input = "") {
    auto r = cli_.Run(args, {.input = input});
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : e2e::CliResult{};
  }

  e2e::VeskCli cli_;
};

TEST_F(ComputerRealService, LinuxAnswersUnsupported) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto status = run({"computer", "status"});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_TRUE(status.out.starts_with("远程电脑：当前系统暂不支持（")) << status.out;
  // The first line break is also the last byte.
  EXPECT_EQ(status.out.find('\n'), status.out.size() - 1) << "one line only";
  auto doctor = run({"computer", "doctor"});
  EXPECT_TRUE(doctor.out.starts_with("系统环境：linux（支持=false）\n说明：")) << doctor.out;
  auto click = run({"computer", "click", "@e1"});
  EXPECT_EQ(click.code, 1);
  EXPECT_FALSE(click.err.empty());
  // The error of `click` without its line break must be the very text that `status` puts in
  // brackets. Were it empty, size() - 1 would wrap to the largest value, and substr would return
  // an empty string without throwing.
  EXPECT_EQ(status.out, "远程电脑：当前系统暂不支持（" + click.err.substr(0, click.err.size() - 1) + "）\n")
      << "an action fails with the same not-supported text";
}

TEST_F(ComputerRealService, WithTheFakeHelper) {
  // Both variables come before start(), so that the service is launched with the helper's path in
  // its environment.
  cli_.SetEnv("VESK_COMPUTER_HELPER", testsupport::FakeHelper::Program());
  cli_.SetEnv("VESK_SESSION_ID", "sess-5678");
  ASSERT_NO_FATAL_FAILURE(start());
  auto status = run({"computer", "status"});
  ASSERT_EQ(status.code, 0) << status.err;
  EXPECT_TRUE(status.out.starts_with("远程电脑：")) << status.out;
  EXPECT_EQ(status.out.find("暂不支持"), std::string::npos) << status.out;

  auto snap = run({"computer", "snap", "--app", "备忘录"});
  EXPECT_EQ(snap.code, 0) << snap.err;
  EXPECT_TRUE(snap.out.starts_with("窗口：")) << snap.out;
  auto click = run({"computer", "click", "30,40"});
  EXPECT_EQ(click.code, 0) << click.err;
  EXPECT_TRUE(click.out.starts_with("已点击 ")) << click.out;
  auto type = run({"computer", "type", "--target", "30,40"}, "你好\n");
  EXPECT_EQ(type.code, 0) << type.err;
  EXPECT_TRUE(type.out.starts_with("已填写文本（通道:")) << type.out;
  auto batch = run({"computer", "batch"}, "key cmd+k\nsleep 10ms\n");
  EXPECT_EQ(batch.code, 0) << batch.out << batch.err;
  // The expected text stops before the total time, which differs from run to run. The sleep counts
  // as a step, hence 2 of 2.
  EXPECT_NE(batch.out.find("批处理结果：全部完成（成功 2 / 共 2 步"), std::string::npos) << batch.out;

  // Nothing in the test creates "pics"; the command has to make the directory itself.
  const std::string path = cli_.Root() + "/pics/one.png";
  auto shot = run({"computer", "shot", path});
  ASSERT_EQ(shot.code, 0) << shot.err;
  EXPECT_EQ(shot.out, path + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // A screenshot can show private content, so the file must be readable by its owner alone; the
  // mask leaves just the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A PNG file starts with the byte 0x89 followed by the letters "PNG", hence the offset of 1.
  EXPECT_EQ(testkit::ReadAll(path).substr(1, 3), "PNG");
  // With no path given, the CLI picks the name, and the test learns it from "path" in the JSON.
  auto byDefault = run({"computer", "shot", "--json"});
  ASSERT_EQ(byDefault.code, 0) << byDefault.err;
  auto j = jsx::Decode(byDefault.out);
  ASSERT_TRUE(j) << byDefault.out;
  const std::string defPath = jsx::Str(jsx::Get(*j, "path"));
  EXPECT_TRUE(defPath.starts_with(cli_.Home() + "/shots/computer-")) << defPath;
  struct stat dir {};
  ASSERT_EQ(::stat((cli_.Home() + "/shots").c_str(), &dir), 0);
  // The directory the CLI makes for its own pictures is closed to other users as well.
  EXPECT_EQ(dir.st_mode & 0777, 0700u);

  // The helper saw what the words sent.
  auto helper = testsupport::FakeHelper::Attach(cli_.Home(), 10s);
  ASSERT_TRUE(helper) << helper.error().message;
  auto reqs = (*helper)->Requests();
  ASSERT_TRUE(reqs) << reqs.error().message;
  // The log may hold other calls, so only methods under "act." and "ui." are gathered. The checks
  // search the joined text, so they prove that a value arrived, not which call brought it.
  std::string seen;
  for (const auto& r : *reqs) {
    if (r.method.starts_with("act.") || r.method.starts_with("ui.")) seen += r.method + " " + jsx::Marshal(r.params).value_or("") + "\n";
  }
  EXPECT_NE(seen.find("\"target\":\"30,40\""), std::string::npos) << seen;
  // The input was "你好\n"; the final line break was dropped before the text reached the helper.
  EXPECT_NE(seen.find("\"text\":\"你好\""), std::string::npos) << seen;
  EXPECT_NE(seen.find("\"key\":\"cmd+k\""), std::string::npos) << seen;
}

}  // namespace
}  // namespace vesk
