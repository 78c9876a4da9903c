// Composer shell commands on a real /bin/sh: output cleaning, truncation,
// exit codes, the time-out that ends the whole group and what left it, and
// the records that survive a restart.
#include "server/sessions/shell_cmd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "osutil/procgroup.h"
#include "server/testing.h"
#include "testkit/testkit.h"

namespace vesk::server {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

ShellOutcome RunSh(const std::string& dir, const std::string& cmd, std::chrono::milliseconds timeout = {}) {
  return RunLocalShell(agent::Ctx::Background(), "shelltest01", dir, cmd, timeout);
}

int PidIn(const std::string& path) {
  std::ifstream in(path);
  int pid = 0;
  in >> pid;
  return pid;
}

TEST(ShellRunTest, OutputExitCodesAndCleaning) {
  testkit::TempDir tmp;
  struct Case {
    std::string cmd, output;
    int exitCode;
    bool error;
  } cases[] = {
      {"printf '\\n\\n  x\\n'", "  x", 0, false},
      {"printf '\\033[31mred\\033[0m \\033]0;title\\007done\\n'", "red done", 0, false},
      {"echo out; echo err >&2", "out\nerr", 0, false},
      {"exit 2", "", 2, true},
      {"pwd", tmp.path(), 0, false},
      {"echo $VESK_SESSION_ID", "shelltest01", 0, false},
      {"kill -9 $$", "", -1, true},
  };
  for (const Case& c : cases) {
    ShellOutcome r = RunSh(tmp.path(), c.cmd);
    EXPECT_EQ(r.output, c.output) << c.cmd;
    EXPECT_EQ(r.exitCode, c.exitCode) << c.cmd;
    EXPECT_EQ(r.error, c.error) << c.cmd;
  }
}

TEST(ShellRunTest, LongOutputIsCutAt64KiB) {
  testkit::TempDir tmp;
  ShellOutcome r = RunSh(tmp.path(), "head -c 100000 /dev/zero | tr '\\0' a");
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.output, std::string(65'536, 'a') + "\n…（输出超过 64 KB，已截断）");
}

TEST(ShellRunTest, TimeOutEndsTheGroupWithItsBackgroundChildren) {
  testkit::TempDir tmp;
  const std::string pidFile = tmp.Path("bg.pid");
  ShellOutcome r = RunSh(tmp.path(), "sleep 60 & echo $! > " + pidFile + "; echo started; sleep 60",
                       std::chrono::milliseconds(500));
  EXPECT_TRUE(r.error);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.output, "started\n命令执行超时（超过 1 秒已终止）");
  const int bg = PidIn(pidFile);
  ASSERT_GT(bg, 0);
  EXPECT_TRUE(testing::Eventually([&] { return !osutil::ProcessAlive(bg); }));
}

TEST(ShellRunTest, ABackgroundChildDiesWhenTheShellExits) {
  testkit::TempDir tmp;
  const std::string pidFile = tmp.Path("bg.pid");
  ShellOutcome r = RunSh(tmp.path(), "sleep 60 & echo $! > " + pidFile);
  EXPECT_FALSE(r.error);
  const int bg = PidIn(pidFile);
  ASSERT_GT(bg, 0);
  EXPECT_TRUE(testing::Eventually([&] { return !osutil::ProcessAlive(bg); }));
}

// A child that left the group (its own session, or an orphan of a double
// fork) is ended too, when the time-out ends the command and when the shell
// exits by itself.
TEST(ShellRunTest, DetachedChildrenDoNotOutliveTheCommand) {
  struct Case {
    std::string detach, end;
    std::chrono::milliseconds timeout;
  } cases[] = {
      {"setsid -f", "sleep 600", std::chrono::seconds(2)},
      {"setsid -f", "true", {}},
      {"sh -c '(\"$0\" \"$@\" &)'", "sleep 600", std::chrono::seconds(2)},
      {"sh -c '(\"$0\" \"$@\" &)'", "true", {}},
  };
  for (const Case& c : cases) {
    testkit::TempDir tmp;
    const std::string pidFile = tmp.Path("bg.pid");
    // The shell goes on only once the detached child has named itself.
    const std::string cmd = c.detach + " sh -c 'echo $$ > " + pidFile + ".new; mv " + pidFile + ".new " + pidFile +
                            "; exec sleep 600'; while [ ! -s " + pidFile + " ]; do sleep 0.05; done; " + c.end;
    ShellOutcome r = RunSh(tmp.path(), cmd, c.timeout);
    EXPECT_EQ(r.error, c.timeout.count() > 0) << cmd << "\n" << r.output;
    const int bg = PidIn(pidFile);
    ASSERT_GT(bg, 0) << cmd;
    EXPECT_TRUE(testing::Eventually([&] { return !osutil::ProcessAlive(bg); })) << cmd;
    if (osutil::ProcessAlive(bg)) ::kill(bg, SIGKILL);
  }
}

TEST(ShellRunTest, ParseShellCommand) {
  EXPECT_EQ(ParseShellCommand("  !  ls -l "), (std::pair<std::string, bool>{"ls -l", true}));
  EXPECT_EQ(ParseShellCommand("! "), (std::pair<std::string, bool>{"", true}));
  EXPECT_EQ(ParseShellCommand("ls"), (std::pair<std::string, bool>{"", false}));
}

TEST(ShellStoreTest, RecordsComeBackAfterARestart) {
  testkit::TempDir tmp;
  const std::string dir = tmp.Path("shell");
  {
    ShellStore store(dir);
    auto a = store.Append("sess0001", {.Anchor = 10, .Cmd = "echo <a&b>", .Output = "<a&b>", .At = 1, .DoneAt = 2});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Seq, 1);
    ASSERT_TRUE(store.Append("sess0001", {.Anchor = 20, .Cmd = "false", .ExitCode = 1, .Error = true, .At = 3}));
    EXPECT_FALSE(store.Append("../etc", {.Cmd = "x"}));
  }
  std::ifstream in(dir + "/sess0001.jsonl");
  std::string first;
  std::getline(in, first);
  EXPECT_THAT(first, HasSubstr(R"("cmd":"echo \u003ca\u0026b\u003e")"));
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/sess0001.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::ofstream(dir + "/sess0001.jsonl", std::ios::app) << "not json\n\n{\"seq\":0,\"cmd\":\"x\"}\n";
  ShellStore again(dir);
  std::vector<ShellRecord> list = again.List("sess0001");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].Items()[1].Text, "命令执行失败（退出码 1）");
  EXPECT_EQ(list[0].Items()[1].Text, "<a&b>");
  auto next = again.Append("sess0001", {.Cmd = "true", .At = 4});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Seq, 3);
  EXPECT_EQ(next->Items()[1].Text, "命令已执行（无输出）");
  EXPECT_EQ(again.After("sess0001", 1).second, 3);
  EXPECT_EQ(again.After("sess0001", 1).first.size(), 4u);
  EXPECT_EQ(again.AfterAnchor("sess0001", 15).first.front().ID, "20.sh2.0");
}

TEST(ShellStoreTest, MergePageByTime) {
  testkit::TempDir tmp;
  ShellStore store(tmp.Path("shell"));
  ASSERT_TRUE(store.Append("s0000001", {.Anchor = 5, .Cmd = "a", .At = 150, .DoneAt = 160}));
  ASSERT_TRUE(store.Append("s0000001", {.Anchor = 9, .Cmd = "b", .At = 400, .DoneAt = 410}));
  transcript::Page page{.Items = {{.ID = "0", .Time = 100, .Kind = "user"}, {.ID = "5", .Time = 200, .Kind = "text"}},
                        .Start = 0, .End = 9};
  auto ids = [](const transcript::Page& p) {
    std::vector<std::string> out;
    for (const auto& it : p.Items) out.push_back(it.ID);
    return out;
  };
  EXPECT_EQ(ids(store.MergePage("s0000001", page, -1)),
            (std::vector<std::string>{"0", "5.sh1.0", "5.sh1.1", "5", "9.sh2.0", "9.sh2.1"}));
  // An older page leaves out what came after it.
  EXPECT_EQ(ids(store.MergePage("s0000001", page, 9)), (std::vector<std::string>{"0", "5.sh1.0", "5.sh1.1", "5"}));
  EXPECT_EQ(store.MergePage("s0000001", transcript::Page{.Missing = true}, -1).Items.size(), 4u);
}

}  // namespace
}  // namespace vesk::server
