/*
 * Runs real shell children through `StartProcess` and checks what the connection, the
 * standard-error tail, the exit signal and the closing do with them. The helpers start a script
 * and poll for what it leaves behind, such as a file with the pid of a grandchild, so a test can
 * follow a process that the `Process` object does not expose. Time bounds tell the ways of ending
 * apart: a child that leaves on end of input must beat the grace, a stubborn one must outlast it
 * and die by SIGKILL.
 */
#include "jsonrpc/process.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "osutil/procgroup.h"
#include "testkit/testkit.h"

namespace vesk::jsonrpc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A failed start is recorded as a test failure and gives null, so callers assert on the pointer
// before they use it.
std::unique_ptr<Process> startSh(const std::string& script, std::vector<std::string> env = {}) {
  auto p = StartProcess({"sh", "-c", script}, "", std::move(env), {});
  EXPECT_TRUE(p) << (p ? "" : p.error().message);
  return p ? std::move(*p) : nullptr;
}

// Polls until `pid` has gone (a correctness wait with a generous limit).
bool gone(int pid) {
  // 500 rounds of 10 ms give a limit of about 5 s; a pid that has already gone returns on the
  // first round.
  for (int i = 0; i < 500; ++i) {
    if (!osutil::ProcessAlive(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

int readPid(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    std::string s = testkit::ReadAll(path);
    // The line feed is the last byte `echo` writes. Waiting for it avoids taking a half-written
    // number, such as 12 out of 1234, for the pid.
    if (!s.empty() && s.back() == '\n') return std::stoi(s);
    std::this_thread::sleep_for(10ms);
  }
  // 0 stands for "no pid in time"; callers assert that the result is greater than 0.
  return 0;
}

TEST(ProcessTest, StartFailures) {
  auto empty = StartProcess({}, "", {}, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "empty command");
  // The name has no slash, so this goes through the PATH lookup and must come back as a start
  // error, not as a child that exits.
  auto missing = StartProcess({"vesk-no-such-program-xyz"}, "", {}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, Code::kNotFound);
}

TEST(ProcessTest, SpeaksOverTheChildsPipesInItsFolderAndEnvironment) {
  testkit::TempDir tmp;
  // Answers one request with its folder and the one variable it was given.
  auto p = StartProcess(
      {"/bin/sh", "-c",
       R"sh(read line; printf 'log text\n{"id":1,"result":{"dir":"%s","v":"%s","home":"%s"}}\n' "$(pwd)" "$V" "$HOME"; read rest)sh"},
      tmp.path(), {"V=one", "PATH=/usr/bin:/bin"}, {});
  ASSERT_TRUE(p) << p.error().message;
  std::string result;
  // The callback gets a view of the raw result, so the text is copied out before the checks that
  // follow the call.
  auto st = (*p)->conn().Call({}, "where", std::nullopt, [&](std::string_view raw) -> Status {
    result = std::string(raw);
    return {};
  });
  ASSERT_TRUE(st) << st.error().message();
  // The temporary folder may be reached through a symbolic link, hence the canonical path to match
  // `pwd`. The empty `home` shows that a non-empty environment replaces ours instead of adding to
  // it.
  EXPECT_EQ(result, R"({"dir":")" + std::filesystem::canonical(tmp.path()).string() +
                        R"(","v":"one","home":""})");
  EXPECT_GT((*p)->PID(), 0);
  EXPECT_TRUE((*p)->Close(0ns));
}

TEST(ProcessTest, KeepsTheLast16KiBOfStderrTrimmed) {
  auto p = startSh(
      "i=0; while [ $i -lt 400 ]; do printf '%049d\\n' $i; i=$((i+1)); done >&2; "
      "printf 'tail  \\n\\n' >&2");
  ASSERT_TRUE(p);
  // The tail is compared only after the exit has been signalled, as the script may still be
  // writing before that.
  ASSERT_TRUE(p->Exited().WaitFor(10s));
  std::string all;
  for (int i = 0; i < 400; ++i) all += fmt::format("{:049d}\n", i);
  all += "tail  \n\n";
  // 400 lines of 50 bytes and 8 bytes of tail make 20008, so the first 3624 are dropped and the
  // kept part starts in the middle of a line of zeros, where trimming removes nothing.
  std::string want(TrimSpace(all.substr(all.size() - kStderrLimit)));
  EXPECT_EQ(p->Stderr(), want);
  EXPECT_EQ(p->Stderr().size(), kStderrLimit - 4);  // the trailing "  \n\n" trimmed
}

TEST(ProcessTest, StderrShownToUsersIsMaskedAndCut) {
  auto p = startSh(
      "printf 'start\\nAPI_KEY=abc123 failed\\nAuthorization: Bearer tok.en\\n\xc3\xa9t\xc3\xa9 "
      "end\\n' >&2");
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Exited().WaitFor(10s));
  EXPECT_EQ(p->Stderr(),
            "start\nAPI_KEY=abc123 failed\nAuthorization: Bearer tok.en\n\xc3\xa9t\xc3\xa9 end");
  EXPECT_EQ(p->StderrForUser(),
            "start\nAPI_KEY=*** failed\nAuthorization: Bearer ***\n\xc3\xa9t\xc3\xa9 end");
  // The last line is 7 code points but 9 bytes, so this pair of limits shows that the cut counts
  // code points and does not split a two-byte character.
  EXPECT_EQ(p->StderrForUser(7), "…\xc3\xa9t\xc3\xa9 end");
  EXPECT_EQ(p->StderrForUser(6), "…t\xc3\xa9 end");
}

TEST(ProcessTest, CloseEndsAChildThatLeavesOnEndOfInputAtOnceWithItsChildren) {
  testkit::TempDir tmp;
  // `cat` leaves on end of input, but the background `sleep` does not, so its end proves that the
  // group is killed even after a prompt exit.
  auto p = startSh("sleep 300 & echo $! > " + tmp.Path("grandchild") + "; cat > /dev/null");
  ASSERT_TRUE(p);
  int grandchild = readPid(tmp.Path("grandchild"));
  ASSERT_GT(grandchild, 0);
  auto start = Clock::now();
  EXPECT_TRUE(p->Close(0ns));
  // Well under the 3 s that a grace of 0 stands for, so the close cannot have waited the grace
  // out.
  EXPECT_LT(Clock::now() - start, 900ms);
  EXPECT_TRUE(p->Exited().Fired());
  EXPECT_TRUE(gone(grandchild));
  EXPECT_TRUE(p->conn().Done().Fired());
}

TEST(ProcessTest, CloseKillsTheGroupAfterTheGrace) {
  // Ignores the end of its input.
  auto p = startSh("exec 0</dev/null; trap '' TERM; while :; do sleep 1; done");
  ASSERT_TRUE(p);
  auto start = Clock::now();
  EXPECT_TRUE(p->Close(300ms));
  auto took = Clock::now() - start;
  // 10 ms less than the grace asked for, as slack for timer rounding.
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 3s);
  ASSERT_TRUE(p->ExitStatus());
  EXPECT_EQ(p->ExitStatus()->signal, SIGKILL);
}

TEST(ProcessTest, CloseReleasesABlockedWriterAndWaitsTheDefaultGrace) {
  // Holds its input open and never reads it, nor leaves on its end.
  auto p = startSh("trap '' TERM; sleep 300");
  ASSERT_TRUE(p);
  // 1 MiB is far more than a Linux pipe holds by default (64 KiB), so the write must block while
  // the child does not read.
  const std::string big = "\"" + std::string(1 << 20, 'w') + "\"";
  auto writer = std::async(std::launch::async, [&] { return p->conn().Notify("n", big); });
  ASSERT_EQ(writer.wait_for(200ms), std::future_status::timeout);  // the pipe is full
  auto start = Clock::now();
  auto closing = std::async(std::launch::async, [&] { return p->Close(0ns); });
  // One second is less than the default grace: the writer has to be released when the close
  // begins, not by the kill at its end.
  ASSERT_EQ(writer.wait_for(1s), std::future_status::ready);
  EXPECT_FALSE(writer.get());
  ASSERT_TRUE(closing.get());
  auto took = Clock::now() - start;
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 6s);
  EXPECT_EQ(p->ExitStatus()->signal, SIGKILL);
}

TEST(ProcessTest, ChildThatExitsEndsTheConnectionAndItsGroupWithoutClose) {
  testkit::TempDir tmp;
  // The grandchild keeps the output pipe open; killing the group ends it.
  auto p = startSh("sleep 300 & echo $! > " + tmp.Path("grandchild") +
                   "; read line; echo bye >&2; exit 3");
  ASSERT_TRUE(p);
  int grandchild = readPid(tmp.Path("grandchild"));
  ASSERT_GT(grandchild, 0);
  // The request is also the line that `read line` waits for, so the child exits only after the
  // call has gone out, and the call can end only through the lost connection.
  auto wait = p->conn().StartCall({}, "m", std::nullopt, nullptr);
  ASSERT_TRUE(wait);
  CallStatus st = (*wait)();
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsConnClosed(st.error())) << st.error().message();
  ASSERT_TRUE(p->Exited().WaitFor(5s));
  EXPECT_EQ(p->ExitStatus()->code, 3);
  EXPECT_EQ(p->Stderr(), "bye");
  EXPECT_TRUE(gone(grandchild));
  EXPECT_TRUE(p->Close(0ns));  // after the exit: nothing left to do
}

TEST(ProcessTest, DestroyingKillsAProcessNotClosed) {
  testkit::TempDir tmp;
  // With its input replaced and TERM ignored, the shell reacts neither to end of input nor to a
  // polite signal; `$$` is its own pid.
  auto p = startSh("echo $$ > " + tmp.Path("pid") + "; exec 0</dev/null; trap '' TERM; sleep 300");
  ASSERT_TRUE(p);
  int pid = readPid(tmp.Path("pid"));
  auto start = Clock::now();
  p.reset();
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(gone(pid));
}

}  // namespace
}  // namespace vesk::jsonrpc
