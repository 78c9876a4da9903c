/*
 * Exercises the command runner with real shell scripts: exit codes, argument passing, failed
 * starts, the time-out and large outputs. Nearly every case goes through Sh, which wraps a script
 * as a call of /bin/sh.
 */
#include "core/runner.h"

#include <gtest/gtest.h>

#include <future>

namespace vesk::desktop {
namespace {

using std::chrono::milliseconds;

CommandResult Sh(const std::string& script, std::vector<std::string> more = {},
                 milliseconds timeout = milliseconds(10000)) {
  // The word after the script becomes $0, so the entries of `more` start at $1 and "$@" holds
  // exactly those.
  std::vector<std::string> args{"-c", script, "sh"};
  args.insert(args.end(), more.begin(), more.end());
  return RunVeskCommand("/bin/sh", args, timeout);
}

TEST(Runner, OutputsAndExitCodes) {
  // In the third case the combined text has an empty line, because the joining line feed follows
  // the one echo already wrote.
  struct Case {
    std::string script;
    uint32_t code;
    std::string out, err, combined;
  } cases[] = {
      {"exit 0", 0, "", "", ""},
      {"printf oops >&2; exit 3", 3, "", "oops", "oops"},
      {"echo out; echo err >&2", 0, "out\n", "err\n", "out\n\nerr\n"},
      {"kill -TERM $$", 1, "", "", ""},
      {"read x; echo \"[$x]\"", 0, "[]\n", "", "[]\n"},  // standard input is empty
  };
  for (const auto& c : cases) {
    CommandResult r = Sh(c.script);
    EXPECT_TRUE(r.started) << c.script;
    EXPECT_FALSE(r.timedOut) << c.script;
    EXPECT_EQ(r.exitCode, c.code) << c.script;
    EXPECT_EQ(r.stdout, c.out) << c.script;
    EXPECT_EQ(r.stderr, c.err) << c.script;
    EXPECT_EQ(CombinedOutput(r), c.combined) << c.script;
  }
}

TEST(Runner, ArgumentsReachTheChildUnchanged) {
  std::vector<std::string> args{"a b",     "t\tab",    "l\nf", "v\vt",
                                "q\"uote", "back\\\\", "",     "x\\\"y\\"};
  // printf repeats its format for each argument and ends each with a zero byte, so empty arguments
  // and those with line feeds stay distinct.
  CommandResult r = Sh("printf '%s\\0' \"$@\"", args);
  std::string want;
  // Built by count, because a "\0" literal would append nothing.
  for (const auto& a : args) want += a + std::string(1, '\0');
  EXPECT_EQ(r.stdout, want);
}

TEST(Runner, NothingToRun) {
  CommandResult r = RunVeskCommand("", {"x"}, milliseconds(100));
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.exitCode, 1u);
  // Here the start itself fails, so `started` stays false and the exit code keeps its initial 1.
  CommandResult missing = RunVeskCommand("/nonexistent/vesk", {}, milliseconds(100));
  EXPECT_FALSE(missing.started);
  EXPECT_EQ(missing.exitCode, 1u);
}

TEST(Runner, TimeOutKillsTheGroupAndKeepsWhatWasRead) {
  auto t0 = std::chrono::steady_clock::now();
  // The grandchild holds the pipes too; the group kill ends it as well.
  CommandResult r = Sh("echo early; sleep 60 & sleep 60", {}, milliseconds(300));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.exitCode, 1u);
  EXPECT_EQ(r.stdout, "early\n");
  // Leaves room for the 300 ms time-out and the up to 3 s wait after the kill, yet is far below
  // the 60 s a surviving sleep would hold the pipes open.
  EXPECT_LT(took, std::chrono::seconds(4));
}

TEST(Runner, LargeOutputsOnBothPipesAndRunsSideBySide) {
  // 10485760, the byte count in the script below. It is far more than a pipe buffers, so reading
  // one output to its end before the other could hang.
  constexpr size_t kTen = 10u << 20;
  auto big = std::async(std::launch::async, [] {
    return Sh(
        "head -c 10485760 /dev/zero | tr '\\0' o & head -c 10485760 /dev/zero | tr '\\0' e >&2; "
        "wait");
  });
  // Runs alongside the large one, so output that strayed between two calls would show in either
  // result.
  auto small = std::async(std::launch::async,
                          [] { return Sh("for i in 1 2 3; do echo s$i; done; echo x >&2"); });
  CommandResult b = big.get();
  CommandResult s = small.get();
  EXPECT_EQ(b.stdout.size(), kTen);
  EXPECT_EQ(b.stderr.size(), kTen);
  EXPECT_EQ(b.stdout.find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(b.stderr.find_first_not_of('e'), std::string::npos);
  EXPECT_EQ(s.stdout, "s1\ns2\ns3\n");
  EXPECT_EQ(s.stderr, "x\n");
}

}  // namespace
}  // namespace vesk::desktop
