#include "clikit/stream.h"

#include <sys/stat.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "osutil/process.h"
#include "testkit/secret_lines.h"
#include "testkit/testkit.h"

namespace vesk::clikit {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

std::vector<std::string> splitAll(std::initializer_list<std::string_view> chunks) {
  std::vector<std::string> lines;
  LineSplitter s([&](std::string_view l) { lines.emplace_back(l); });
  for (auto c : chunks) s.Feed(c);
  s.Finish();
  return lines;
}

TEST(StreamLinesTest, SplitsAtLineEndsWithoutEmptyLines) {
  EXPECT_THAT(splitAll({"one\r\n\r\ntwo"}), ElementsAre("one", "two"));
  EXPECT_THAT(splitAll({"a\n\nb\r\rc\n"}), ElementsAre("a", "b", "c"));
  EXPECT_THAT(splitAll({"par", "tial\nre", "st"}), ElementsAre("partial", "rest"));
  auto longLine = splitAll({std::string(10000, 'x')});
  ASSERT_EQ(longLine.size(), 1u);
  EXPECT_EQ(longLine[0].size(), 4096u);
}

TEST(StreamLinesTest, TailKeepsTheNewestBytes) {
  TailBuffer tail(65536);
  std::string out;
  for (int i = 0; i < 7000; ++i) out += fmt::format("{:09}\n", i);  // 70000 bytes
  for (size_t i = 0; i < out.size(); i += 3000) tail.Write(std::string_view(out).substr(i, 3000));
  EXPECT_EQ(tail.Bytes(), out.substr(out.size() - 65536));

  TailBuffer small(4);
  EXPECT_EQ(small.Write("abcdefg"), 7u);
  EXPECT_EQ(small.Bytes(), "defg");
  small.Write("hi");
  EXPECT_EQ(small.Bytes(), "fghi");
  TailBuffer none(0);
  none.Write("x");
  EXPECT_EQ(none.Bytes(), "");
}

TEST(ValidateArgvTest, Messages) {
  struct Case {
    std::vector<std::string> argv;
    std::string want;  // empty: valid
  };
  const Case cases[] = {
      {{}, "安装命令为空"},
      {{"  "}, "安装命令为空"},
      {{"npm", "i", "-g", "x"}, ""},
      {{"npm", "a\nb"}, "命令参数 #1 包含非法控制字符"},
      {{"npm", "ok", std::string("a\0b", 3)}, "命令参数 #2 包含非法控制字符"},
      {{"np\rm"}, "命令参数 #0 包含非法控制字符"},
  };
  for (const auto& c : cases) {
    auto r = ValidateArgv(c.argv);
    EXPECT_EQ(r ? "" : r.error().message, c.want);
  }
}

TEST(SanitizeLineTest, MasksCredentials) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"NPM_TOKEN=abc123 next", "NPM_TOKEN=*** next"},
      {"export github_token = 'xyz'", "export github_token=***"},
      {"my_password=\"hunter2\";x", "my_password=***;x"},
      {"//registry.npmjs.org/:_authToken=s3cr3t", "//registry.npmjs.org/:_authToken=***"},
      {"Cookie=a,b", "Cookie=***,b"},
      {"TOKENIZER_PATH", "TOKENIZER_PATH"},  // no assignment, nothing to mask
      {"Authorization: Bearer eyJhbGciOi.J9", "Authorization: Bearer ***"},
      {"basic dXNlcjpwYXNz==", "basic ***"},
      {"GET https://bob:pa55@registry.example.com/pkg failed",
       "GET https://***:***@registry.example.com/pkg failed"},
      {"key sk-ant-api03-abcdefghijklmnop end", "key *** end"},
      {"ghp_abcdefghijklmnopqrstuvwxyz0123456789 and npm_ABCDEFGHIJKLMNOP", "*** and ***"},
      {"sk-short and task-abcdefghijklmnop", "sk-short and task-abcdefghijklmnop"},
      {"plain progress line", "plain progress line"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeLine(c.in), c.want) << c.in;
}

TEST(SanitizeLineTest, NoSecretLinePasses) {
  for (const testkit::SecretLine& s : testkit::SecretLines()) {
    std::string shown = SanitizeLine(s.line);
    EXPECT_THAT(testkit::SecretsLeft(s, shown), ::testing::IsEmpty()) << s.line << "\n→ " << shown;
  }
}

TEST(ExtractNPMFetchPackageTest, Names) {
  struct Case {
    std::string line, want;
  };
  const Case cases[] = {
      {"npm http fetch GET 200 https://registry.npmjs.org/@anthropic-ai%2fclaude-code/-/claude-code-2.0.1.tgz 120ms",
       "@anthropic-ai/claude-code"},
      {"npm http fetch GET 200 https://registry.npmjs.org/left-pad 12ms (cache hit)", "left-pad"},
      {"http fetch GET 200 https://u:p@registry.example.com/secret_token=abc/-/x.tgz", "secret_token=***"},
      {"http fetch GET 200 https://registry.npmjs.org/ 1ms", ""},
      {"http fetch GET 200 https://registry.npmjs.org/bad%zz 1ms", ""},
      {"no address here", ""},
      {"http fetch GET https://r.example/" + std::string(60, 'a'), std::string(48, 'a') + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractNPMFetchPackage(c.line), c.want) << c.line;
}

struct Step {
  std::string line;
  std::string step;
  double progress;
  bool changed;
  std::string detail = "";
};

void replay(ProgressTracker& t, const std::vector<Step>& steps) {
  for (const auto& s : steps) {
    auto u = t.Feed(s.line);
    EXPECT_EQ(u.Step, s.step) << s.line;
    EXPECT_NEAR(u.Progress, s.progress, 1e-9) << s.line;
    EXPECT_EQ(u.Changed, s.changed) << s.line;
    EXPECT_EQ(u.Detail, s.detail) << s.line;
  }
}

TEST(ProgressTrackerTest, NPM) {
  ProgressTracker t("npm", "Codex", "准备安装…");
  const std::string fetch = "npm http fetch GET 200 https://registry.npmjs.org/";
  replay(t, {
                {"\x1b[2K\x1b[1G   ", "准备安装…", 0.15, false},
                {fetch + "@openai%2fcodex 30ms", "正在解析依赖包…", 0.35, true, "@openai/codex"},
                {"npm timing idealTree Completed", "正在解析依赖包…", 0.35, false, "@openai/codex"},
                {fetch + "a/-/a-1.tgz", "正在下载安装包…", 0.595, true, "a"},
                {fetch + "b/-/b-1.tgz", "正在下载安装包…", 0.64, true, "b"},
                {fetch + "c/-/c-1.tgz", "正在下载安装包…", 0.685, true, "c"},
                {fetch + "d/-/d-1.tgz", "正在下载安装包…", 0.73, true, "d"},
                {fetch + "e/-/e-1.tgz", "正在下载安装包…", 0.775, true, "e"},
                {fetch + "f/-/f-1.tgz", "正在下载安装包…", 0.82, true, "f"},
                {fetch + "g/-/g-1.tgz", "正在下载安装包…", 0.82, true, "g"},  // same progress, new detail
                {"npm timing reify:unpack", "正在下载安装包…", 0.82, false, "g"},
                {"added 3 packages in 2s", "正在写入全局命令…", 0.88, true},
                {"added 3 packages in 2s", "正在写入全局命令…", 0.88, false},
            });
}

TEST(ProgressTrackerTest, BrewAndScript) {
  ProgressTracker brew("brew", "Codex", "准备安装…");
  replay(brew, {
                   {"==> Fetching codex", "正在获取软件包信息…", 0.35, true},
                   {"==> Updating Homebrew...", "正在获取软件包信息…", 0.35, false},  // never falls
                   {"==> Downloading https://ghcr.io/v2/x", "正在下载安装包…", 0.58, true},
                   {"==> Downloading https://ghcr.io/v2/y", "正在下载安装包…", 0.635, true},
                   {"==> Pouring codex--1.0.bottle.tar.gz", "正在解压并安装 Codex…", 0.84, true},
                   {"==> Linking Binary 'codex'", "正在写入全局命令…", 0.88, true},
               });
  ProgressTracker script("script", "Antigravity", "准备安装…");
  replay(script, {
                     {"Detecting platform: linux-x64", "正在检测系统环境…", 0.25, true},
                     {"Downloading agy 1.2.3", "正在下载安装包…", 0.52, true},
                     {"下载完成", "正在下载安装包…", 0.58, true},
                     {"Extracting archive", "正在安装 Antigravity…", 0.82, true},
                     {"安装完成", "正在写入全局命令…", 0.88, true},
                 });
  ProgressTracker other("pnpm", "X", "s");  // another method counts as npm
  EXPECT_EQ(other.Feed("npm timing idealTree").Step, "正在解析依赖包…");
  EXPECT_EQ(NewProgressTracker("npm", "X", "first")->Feed("").Step, "first");
}

testkit::TempDir& scripts() {
  static testkit::TempDir dir;
  return dir;
}

std::string fakeNPM(std::string_view body) {
  static int n = 0;
  std::string p = scripts().Write(fmt::format("npm{}", ++n), fmt::format("#!/bin/sh\n{}\n", body));
  ::chmod(p.c_str(), 0755);
  return p;
}

// A fake npm that prints canned progress on both streams, with a token in
// it: every line reaches the tracker, and what is shown carries no secret.
TEST(RunStreamingTest, FakeNPMFeedsTheTrackerMasked) {
  std::string npm = fakeNPM(
      "echo \"npm http fetch GET 200 https://registry.npmjs.org/@openai%2fcodex 30ms\"\n"
      "echo \"npm warn config //registry.npmjs.org/:_authToken=npm_ABCDEFGHIJKLMNOP1234\" >&2\n"
      "printf 'npm http fetch GET 200 https://registry.npmjs.org/@openai%%2fcodex/-/codex-1.tgz\\r\\n'\n"
      "echo \"cwd=$(pwd) key=$MY_VAR\"\n"
      "printf 'added 1 package in 1s'");
  ProgressTracker tracker("npm", "Codex", "准备安装…");
  std::vector<std::string> shown;
  std::vector<ProgressTracker::Update> updates;
  StreamExecOptions opts{.Dir = scripts().path(), .OnLine = [&](std::string_view line) {
                           shown.push_back(SanitizeLine(line));
                           updates.push_back(tracker.Feed(line));
                         }};
  auto r = RunStreaming({}, {npm, "install", "-g", "@openai/codex"}, {"MY_VAR=v1", "PATH=/usr/bin:/bin"}, opts);
  ASSERT_TRUE(r.Err) << r.Err.error().message;
  EXPECT_EQ(r.Exit.code, 0);
  ASSERT_EQ(shown.size(), 5u);
  EXPECT_EQ(shown[1], "npm warn config //registry.npmjs.org/:_authToken=***");
  EXPECT_EQ(shown[3], "cwd=" + scripts().path() + " key=v1");
  for (const auto& s : shown) EXPECT_THAT(s, Not(HasSubstr("ABCDEFGHIJKLMNOP")));
  EXPECT_EQ(updates[0].Step, "正在解析依赖包…");
  EXPECT_EQ(updates[2].Step, "正在下载安装包…");
  EXPECT_EQ(updates[4].Step, "正在写入全局命令…");
  EXPECT_NEAR(updates[4].Progress, 0.88, 1e-9);
  EXPECT_THAT(r.Output, HasSubstr("_authToken=npm_"));  // the tail is raw; callers mask what they show
}

TEST(RunStreamingTest, FailuresAndLimits) {
  auto r = RunStreaming({}, {fakeNPM("echo partial; echo 'npm error code E404' >&2; exit 3")}, {});
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Err.error().message, "exit status 3");
  EXPECT_EQ(r.Output, "partial\nnpm error code E404\n");

  r = RunStreaming({}, {fakeNPM("head -c 70000 /dev/zero | tr '\\0' 'a'; echo; echo end")}, {"PATH=/usr/bin:/bin"},
                   {.MaxOutputBytes = 100});
  EXPECT_TRUE(r.Err);
  EXPECT_EQ(r.Output.size(), 100u);
  EXPECT_THAT(r.Output, ::testing::EndsWith("a\nend\n"));

  r = RunStreaming({}, {"/nonexistent/npm"}, {});
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Exit.code, -1);

  r = RunStreaming({}, {""}, {});
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Err.error().message, "安装命令为空");
}

// Cancelling or a passed deadline kills the whole group, a grandchild that
// holds the pipe included.
TEST(RunStreamingTest, StopAndDeadlineEndTheGroup) {
  std::string hang = fakeNPM("echo started; (sleep 30; echo late) & sleep 30");
  std::stop_source stop;
  std::atomic<bool> started = false;
  std::thread canceller([&] {
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.request_stop();
  });
  auto r = RunStreaming(stop.get_token(), {hang}, {"PATH=/usr/bin:/bin"},
                        {.OnLine = [&](std::string_view) { started = true; }});
  canceller.join();
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Err.error().code, Code::kCanceled);
  EXPECT_EQ(r.Output, "started\n");

  r = RunStreaming({}, {hang}, {"PATH=/usr/bin:/bin"}, {.Timeout = std::chrono::milliseconds(200)});
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Err.error().code, Code::kTimeout);

  // A daemon that left the group keeps the pipe open: the run still ends.
  std::string escaper = fakeNPM("setsid sh -c 'echo daemon; exec sleep 4' & sleep 0.2; echo done");
  r = RunStreaming({}, {escaper}, {"PATH=/usr/bin:/bin"});
  EXPECT_TRUE(r.Err);
  EXPECT_THAT(r.Output, HasSubstr("done\n"));
}

}  // namespace
}  // namespace vesk::clikit
