#include "statusline/statusline.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "osutil/fileutil.h"
#include "osutil/procgroup.h"
#include "osutil/unique_fd.h"
#include "testkit/testkit.h"

namespace vesk::statusline {
namespace {

using ::testing::HasSubstr;

jsx::Value doc(std::string_view text) {
  auto v = jsx::Decode(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : jsx::Value();
}

TEST(StatusLine, OwnLine) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {R"({"workspace":{"current_dir":"C:\\work\\shop"},"model":{"display_name":"Sonnet"},
          "context_window":{"used_percentage":42.5},
          "rate_limits":{"five_hour":{"used_percentage":12},"seven_day":{"used_percentage":3.2}}})",
       "shop · Sonnet · 上下文 43% · 5 小时 12% · 7 天 3%"},
      {R"({"cwd":"/home/ann/proj","context_window":{"used_percentage":42.4}})", "proj · 上下文 42%"},
      {R"({"workspace":{"current_dir":""},"cwd":"/x/y","context_window":{"used_percentage":7}})", "y · 上下文 7%"},
      {R"({"context_window":{"used_percentage":"42"}})", "Claude Code"},
      {R"({"model":{"display_name":""},"rate_limits":{"seven_day":{"used_percentage":0}}})", "7 天 0%"},
      {R"({"other":1})", "Claude Code"},
  };
  for (const auto& c : cases) EXPECT_EQ(Line(doc(c.in)), c.want) << c.in;
  EXPECT_EQ(Line(jsx::Value()), "Claude Code");
}

// Runs `Run` with `input` on a pipe (closed after writing unless `hold`),
// returning what it printed.
struct Outcome {
  std::string out;
  int code = -1;
  std::chrono::steady_clock::duration took{};
};

// With a `delay` the input is written that long after the run started.
Outcome run(std::vector<std::string> args, const std::string& input, bool hold = false,
            std::chrono::milliseconds delay = {}) {
  int in[2], out[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  std::jthread writer([&, delay] {
    std::this_thread::sleep_for(delay);
    (void)!::write(in[1], input.data(), input.size());
    if (!hold) ::close(in[1]);
  });
  if (delay == std::chrono::milliseconds{}) writer.join();
  auto reader = std::async(std::launch::async, [fd = out[0]] {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
  });
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto start = std::chrono::steady_clock::now();
  Outcome o;
  o.code = Run(args, in[0], out[1], devnull);
  o.took = std::chrono::steady_clock::now() - start;
  if (writer.joinable()) writer.join();
  ::close(out[1]);
  o.out = reader.get();
  ::close(out[0]);
  ::close(in[0]);
  if (hold) ::close(in[1]);
  ::close(devnull);
  return o;
}

const std::string kDoc = R"({"session_id":"s1","cwd":"/p/shop","model":{"display_name":"Opus"}})";

TEST(StatusRun, NextCommandOutputPassesUnchanged) {
  auto o = run({"--then", "cat >/dev/null; printf 'mine'"}, kDoc);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "mine");
  // The command gets the document on its standard input.
  o = run({"--then", "cat"}, kDoc);
  EXPECT_EQ(o.out, kDoc);
}

TEST(StatusRun, FailingOrBlankNextCommandGivesTheOwnLine) {
  for (std::string cmd : {"echo nope; exit 1", "printf '  \\n\\n'", "/no/such/program", "kill -9 $$"}) {
    auto o = run({"--then", cmd}, kDoc);
    EXPECT_EQ(o.code, 0) << cmd;
    EXPECT_EQ(o.out, "shop · Opus\n") << cmd;
  }
}

TEST(StatusRun, ArgumentsOtherThanThenCommandMeanNoNextCommand) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--then"}, {"--then", "echo x", "more"}, {"--than", "echo x"}, {}}) {
    EXPECT_EQ(run(args, kDoc).out, "shop · Opus\n");
  }
}

TEST(StatusRun, InputThatIsNoObject) {
  EXPECT_EQ(run({}, "[1,2]").out, "Claude Code\n");
  EXPECT_EQ(run({}, kDoc + " x").out, "Claude Code\n");
  EXPECT_EQ(run({}, kDoc + " \n").out, "shop · Opus\n");
  EXPECT_EQ(run({}, "").out, "Claude Code\n");
}

TEST(StatusRun, LateInputCountsAsNone) {
  auto o = run({"--then", "wc -c | tr -d ' '"}, "", /*hold=*/true);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "0\n");  // the next command ran with empty input
}

TEST(StatusRun, SlowNextCommandIsKilledWithItsChildren) {
  testkit::TempDir tmp;
  const std::string pidFile = tmp.Path("pid");
  auto o = run({"--then", "sleep 30 & echo $! > " + pidFile + "; wait"}, kDoc);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "shop · Opus\n");
  EXPECT_LT(o.took, std::chrono::seconds(10));  // not the child's 30 s
  std::ifstream in(pidFile);
  int pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  // The grandchild went with its group.
  for (int i = 0; i < 100 && osutil::ProcessAlive(pid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(osutil::ProcessAlive(pid));
}

// Late input, a held usage lock and a slow next command together still end
// the run within its 3 s.
TEST(StatusRun, WholeRunStaysWithinItsTime) {
  testkit::TempDir tmp;
  testkit::ScopedEnv home("VESK_HOME", tmp.path());
  osutil::UniqueFd held(::open(tmp.Path("statusline.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(osutil::LockFileNonBlock(held.Get()));
  auto o = run({"--then", "sleep 10"}, kDoc, false, std::chrono::milliseconds(900));
  EXPECT_EQ(o.out, "shop · Opus\n");
  EXPECT_LT(o.took, std::chrono::milliseconds(3500));
}

TEST(StatusRun, RecordsTheDocumentInTheDataHome) {
  testkit::TempDir tmp;
  ::setenv("VESK_HOME", tmp.path().c_str(), 1);
  auto o = run({"--then", "echo shown"}, kDoc);
  ::unsetenv("VESK_HOME");
  EXPECT_EQ(o.out, "shown\n");
  const std::string text = testkit::ReadAll(tmp.Path("statusline.json"));
  EXPECT_THAT(text, HasSubstr("\"s1\""));
}

}  // namespace
}  // namespace vesk::statusline
