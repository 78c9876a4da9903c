#include "osutil/procgroup.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "osutil/process.h"

namespace vesk::osutil {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

Command sh(std::string script) { return Command{.program = "/bin/sh", .args = {"-c", std::move(script)}}; }

// Reads one line from a child's pipe (blocking).
std::string readLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// Polls until `pid` has gone, up to a generous limit; a correctness wait,
// not a speed check.
bool goneWithin(int pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!ProcessAlive(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return !ProcessAlive(pid);
}

// Starts `sh` that starts a sleeping grandchild and reports its pid.
struct Family {
  std::unique_ptr<ProcGroup> group;
  int grandchild = 0;
};

Family startFamily(Command cmd = sh("sleep 30 & echo $!; wait")) {
  cmd.out = Stdio::kPipe;
  auto group = StartProcGroup(std::move(cmd));
  EXPECT_TRUE(group.has_value()) << group.error().message;
  if (!group) return {};
  UniqueFd out = (*group)->TakeStdout();
  int grandchild = std::atoi(readLine(out.Get()).c_str());
  EXPECT_GT(grandchild, 0);
  EXPECT_TRUE(ProcessAlive(grandchild));
  return {std::move(*group), grandchild};
}

TEST(ProcGroupTest, GrandchildDiesWithItsGroup) {
  struct Case {
    const char* name;
    void (*end)(Family&);
  };
  const Case cases[] = {
      {"Kill", [](Family& f) { EXPECT_TRUE(f.group->Kill().has_value()); }},
      {"Close", [](Family& f) { EXPECT_TRUE(f.group->Close().has_value()); }},
      {"Terminate0", [](Family& f) { EXPECT_TRUE(f.group->Terminate(0s).has_value()); }},
      {"Destructor", [](Family& f) { f.group.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Family f = startFamily();
    ASSERT_TRUE(f.group);
    int child = f.group->Pid();
    c.end(f);
    EXPECT_TRUE(goneWithin(f.grandchild, 5s));
    EXPECT_TRUE(goneWithin(child, 5s));
    if (f.group) {
      std::optional<ExitStatus> st = f.group->WaitFor(5s);
      ASSERT_TRUE(st.has_value());
      EXPECT_EQ(st->signal, SIGKILL);
      EXPECT_EQ(st->code, -1);
    }
  }
}

TEST(ProcGroupTest, DetachedGroupOutlivesItsHandle) {
  Command cmd = sh("sleep 30 & echo $!; wait");
  cmd.onDestroy = OnDestroy::kDetach;
  Family f = startFamily(std::move(cmd));
  ASSERT_TRUE(f.group);
  int child = f.group->Pid();
  f.group.reset();
  EXPECT_TRUE(ProcessAlive(child));
  EXPECT_TRUE(ProcessAlive(f.grandchild));
  ::kill(-child, SIGKILL);
  EXPECT_TRUE(goneWithin(child, 5s));
  EXPECT_TRUE(goneWithin(f.grandchild, 5s));
}

TEST(ProcGroupTest, ChildRunsInItsOwnGroupAndSession) {
  for (bool newSession : {false, true}) {
    SCOPED_TRACE(newSession);
    Command cmd{.program = "sleep", .args = {"30"}, .newSession = newSession};
    auto group = StartProcGroup(std::move(cmd));
    ASSERT_TRUE(group.has_value()) << group.error().message;
    int pid = (*group)->Pid();
    EXPECT_EQ(::getpgid(pid), pid);
    if (newSession) {
      EXPECT_EQ(::getsid(pid), pid);
    } else {
      EXPECT_EQ(::getsid(pid), ::getsid(0));
    }
  }
}

TEST(ProcGroupTest, ChildInheritsNoDescriptors) {
  // A listening socket made without SOCK_CLOEXEC, as a careless library
  // would; the child must still not get it.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  struct stat st {};
  ASSERT_EQ(::fstat(listener, &st), 0);
  std::string socketLink = "socket:[" + std::to_string(st.st_ino) + "]";

  auto out = osutil::Run(sh("for f in /proc/$$/fd/*; do echo \"${f##*/} $(readlink $f)\"; done"), {.timeout = 10s});
  ::close(listener);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_THAT(out->out, Not(HasSubstr(socketLink)));
  EXPECT_THAT(out->out, Not(HasSubstr("socket:")));
  // The listing did run: the output streams are the capture pipes.
  EXPECT_THAT(out->out, HasSubstr("1 pipe:"));
  EXPECT_THAT(out->out, HasSubstr("2 pipe:"));
}

TEST(ProcGroupTest, ExtraDescriptorsLandOnThreeAndUp) {
  // Two ends of one socket pair on 3 and 4, as a browser's DevTools pipe
  // takes them; nothing else past them.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd ours(sv[0]), theirs(sv[1]);
  // `ls` lists its own descriptors: a shell listing itself would also see the
  // pipes of its own pipeline, made and closed meanwhile.
  Command cmd = sh("read line <&3; echo \"got $line\" >&4; exec ls -1 /proc/self/fd >&4");
  cmd.extraFds = {theirs.Get(), theirs.Get()};
  auto group = StartProcGroup(std::move(cmd));
  ASSERT_TRUE(group.has_value()) << group.error().message;
  theirs.Reset();
  ASSERT_EQ(::write(ours.Get(), "hello\n", 6), 6);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(ours.Get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ASSERT_THAT(got, testing::StartsWith("got hello\n"));
  std::istringstream listed(got.substr(std::string("got hello\n").size()));
  std::vector<int> fds;
  for (int fd; listed >> fd;) fds.push_back(fd);
  // 0-4, and the one `ls` reads its listing through (the lowest free, 5);
  // a descriptor leaked past 4 would push that one up as well.
  EXPECT_EQ(fds, (std::vector<int>{0, 1, 2, 3, 4, 5})) << got;
  (void)(*group)->Wait();
}

TEST(ProcGroupTest, WaitWithDeadlineOnChildIgnoringTerm) {
  Command cmd = sh("trap '' TERM; echo ready; exec sleep 30");
  cmd.out = Stdio::kPipe;
  auto started = StartProcGroup(std::move(cmd));
  ASSERT_TRUE(started.has_value()) << started.error().message;
  ProcGroup& group = **started;
  UniqueFd out = group.TakeStdout();
  ASSERT_EQ(readLine(out.Get()), "ready");

  ASSERT_TRUE(group.Signal(SIGTERM).has_value());
  EXPECT_EQ(group.WaitFor(300ms), std::nullopt);
  EXPECT_FALSE(group.Exited());
  EXPECT_TRUE(ProcessAlive(group.Pid()));

  // Terminate waits out the grace, then kills.
  ASSERT_TRUE(group.Terminate(100ms).has_value());
  std::optional<ExitStatus> st = group.WaitFor(5s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, (ExitStatus{.code = -1, .signal = SIGKILL}));
  EXPECT_TRUE(group.Exited());
}

TEST(ProcGroupTest, EndedGroupIsNoError) {
  auto started = StartProcGroup(sh("exit 7"));
  ASSERT_TRUE(started.has_value());
  ProcGroup& group = **started;
  EXPECT_EQ(group.Wait(), (ExitStatus{.code = 7, .signal = 0}));
  EXPECT_FALSE(ProcessAlive(group.Pid()));
  EXPECT_TRUE(group.Kill().has_value());
  EXPECT_TRUE(group.Signal(SIGTERM).has_value());
  EXPECT_TRUE(group.Close().has_value());
  EXPECT_TRUE(group.Close().has_value());
  EXPECT_TRUE(group.Kill().has_value());
}

TEST(ProcGroupTest, ExitWatcherReportsOnce) {
  std::promise<ExitStatus> seen;
  auto future = seen.get_future();
  Command cmd = sh("exit 3");
  cmd.onExit = [&seen](const ExitStatus& st) { seen.set_value(st); };
  auto started = StartProcGroup(std::move(cmd));
  ASSERT_TRUE(started.has_value());
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(future.get(), (ExitStatus{.code = 3, .signal = 0}));
}

// Runs after every exit handler registered later, static destructors of the
// library among them: the process lingers there, as a slow exit would, while
// the watchers of its children are still awake.
std::atomic<bool> gLingerAtExit{false};
__attribute__((constructor(101))) void lingerAtExit() {
  std::atexit([] {
    if (gLingerAtExit) std::this_thread::sleep_for(600ms);
  });
}

// A child that ends while its parent exits is still collected by its watcher;
// what the watcher touches must outlive the exit handlers (the sanitizer build
// reports a use after free otherwise).
TEST(ProcGroupTest, ChildEndingDuringExitIsCollectedSafely) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        gLingerAtExit = true;
        auto started = StartProcGroup(Command{.program = "/bin/sh", .args = {"-c", "sleep 0.2"},
                                              .onDestroy = OnDestroy::kDetach});
        if (!started) std::_Exit(2);
        (*started).reset();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ProcGroupTest, StartFailures) {
  auto plain = std::filesystem::temp_directory_path() / ("vesk-plain-" + std::to_string(::getpid()));
  std::ofstream(plain) << "not a program\n";
  std::filesystem::permissions(plain, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  struct Case {
    const char* name;
    Command cmd;
    Code code;
    std::string text;
  };
  const Case cases[] = {
      {"empty", Command{}, Code::kInvalid, "命令为空"},
      {"not on PATH", Command{.program = "vesk-no-such-program-xyz"}, Code::kNotFound,
       "找不到程序：vesk-no-such-program-xyz"},
      {"missing path", Command{.program = "/nonexistent/prog"}, Code::kNotFound, "execve /nonexistent/prog"},
      {"not executable", Command{.program = plain.string()}, Code::kPermission, "execve " + plain.string()},
      {"bad folder", Command{.program = "/bin/true", .dir = "/nonexistent-dir"}, Code::kNotFound,
       "chdir /nonexistent-dir"},
      {"fd missing", Command{.program = "/bin/true", .out = Stdio::kFd}, Code::kInvalid, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = StartProcGroup(c.cmd);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().code, c.code) << started.error().message;
    EXPECT_THAT(started.error().message, HasSubstr(c.text));
  }
  std::filesystem::remove(plain);
}

TEST(ProcGroupTest, DirectoryAndEnvironmentReachTheChild) {
  auto tmp = std::filesystem::temp_directory_path();
  Command cmd = sh("pwd; echo \"$FOO|${HOME-unset}\"");
  cmd.dir = tmp.string();
  cmd.env = std::vector<std::string>{"FOO=bar", "PATH=/usr/bin:/bin"};
  auto out = osutil::Run(std::move(cmd), {.timeout = 10s});
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(out->out, std::filesystem::canonical(tmp).string() + "\nbar|unset\n");
}

TEST(ProcGroupTest, ChildStartsWithDefaultSignals) {
  // The service ignores SIGPIPE and may block signals on its threads; a
  // child must start with neither.
  struct sigaction ign {}, old {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &block, &oldMask);
  auto out = osutil::Run(sh("grep -E '^Sig(Blk|Ign):' /proc/self/status"), {.timeout = 10s});
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_THAT(out->out, HasSubstr("SigBlk:\t0000000000000000"));
  // SIGPIPE is signal 13: bit 12 of the ignored mask.
  std::string ignored = out->out.substr(out->out.find("SigIgn:\t") + 8, 16);
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & (1ull << 12), 0u) << out->out;
}

TEST(ProcGroupTest, DieWithParent) {
  // A middle process (forked from this test) starts a child that must die
  // with it; the middle reports the child's pid and exits.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t middle = ::fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    ::close(fds[0]);
    auto started = StartProcGroup(Command{.program = "sleep", .args = {"30"}, .dieWithParent = true,
                                          .onDestroy = OnDestroy::kDetach});
    int pid = started ? (*started)->Pid() : -1;
    (void)!::write(fds[1], &pid, sizeof pid);
    ::_exit(0);
  }
  ::close(fds[1]);
  int child = -1;
  ASSERT_EQ(::read(fds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  ::close(fds[0]);
  ASSERT_GT(child, 0);
  int raw = 0;
  ASSERT_EQ(::waitpid(middle, &raw, 0), middle);
  EXPECT_TRUE(goneWithin(child, 5s));
}

TEST(ProcGroupTest, DieWithParentSurvivesTheStartingThread) {
  std::unique_ptr<ProcGroup> group;
  std::thread([&group] {
    auto started = StartProcGroup(Command{.program = "sleep", .args = {"30"}, .dieWithParent = true});
    ASSERT_TRUE(started.has_value());
    group = std::move(*started);
  }).join();
  ASSERT_TRUE(group);
  EXPECT_EQ(group->WaitFor(300ms), std::nullopt);
  EXPECT_TRUE(ProcessAlive(group->Pid()));
}

// Runs `body` in a fresh process of this test (the binary run again for
// this one test) that reports back through a pipe and exits; returns what
// it wrote. Not a plain fork: another thread may hold a lock of the process
// code at that moment, which the copy would then wait for for ever.
constexpr const char* kForkedVar = "VESK_TEST_FORKED_FD";
std::string inForked(const std::function<std::string()>& body) {
  if (const char* fd = std::getenv(kForkedVar)) {
    const std::string said = body();
    (void)!::write(std::atoi(fd), said.data(), said.size());
    ::_exit(0);
  }
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter =
      fmt::format("--gtest_filter={}.{}", test->test_suite_name(), test->name());
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // All made before the fork: the copy only closes, redirects and execs.
  std::vector<std::string> env;
  // Not the shard of a sharded run: the one test asked for runs whatever.
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string_view(*e).rfind("GTEST_", 0) != 0) env.emplace_back(*e);
  env.push_back(fmt::format("{}={}", kForkedVar, fds[1]));
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "procgroup_test";
  char* argv[] = {self.data(), const_cast<char*>(filter.c_str()), nullptr};
  pid_t middle = ::fork();
  if (middle == 0) {
    ::close(fds[0]);
    // The run's own report is not ours to show.
    if (int null = ::open("/dev/null", O_WRONLY); null >= 0) ::dup2(null, 1);
    ::execve("/proc/self/exe", argv, envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string said;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int raw = 0;
  EXPECT_EQ(::waitpid(middle, &raw, 0), middle);
  return said;
}

TEST(ProcGroupTest, ChildrenStartWithTheMaskSetForThem) {
  const std::string said = inForked([] {
    ::umask(077);
    auto before = osutil::Run(sh("umask"));
    SetChildUmask(022);
    auto after = osutil::Run(sh("umask"));
    return fmt::format("{} {} {:o}", before ? before->out.substr(0, 4) : "?", after ? after->out.substr(0, 4) : "?",
                       CurrentUmask());
  });
  // Our own mask stays as it was.
  EXPECT_EQ(said, "0077 0022 77");
}

// What is left below a subreaper at its end goes, also what detached into a
// session of its own and ignores SIGTERM; a program handed to the desktop
// and what it started stay.
TEST(ProcGroupTest, EndDescendantsSparesOnlyWhatWasHandedOver) {
  const std::string said = inForked([] {
    if (!BecomeSubreaper()) return std::string("no subreaper");
    auto start = [](Command cmd) {
      cmd.out = Stdio::kPipe;
      cmd.onDestroy = OnDestroy::kDetach;
      auto g = StartProcGroup(std::move(cmd));
      if (!g) return std::string("?");
      UniqueFd out = (*g)->TakeStdout();
      return readLine(out.Get());
    };
    // Each leaves its program behind and exits.
    const std::string stray = start(sh("setsid sh -c 'echo $$; exec sleep 30' </dev/null & wait"));
    const std::string stubborn =
        start(sh("setsid sh -c 'trap \"\" TERM; echo $$; while :; do sleep 1; done' </dev/null & "));
    // One that claims, as an older build's mark said, to be the person's.
    const std::string forged =
        start(sh("setsid env VESK_HANDED_OVER=$PPID sh -c 'echo $$; exec sleep 30' </dev/null & wait"));
    const std::string handed = start(Command{.program = "/bin/sh",
                                             .args = {"-c", "sleep 30 >/dev/null & echo $!"},
                                             .handedOver = true});
    // A desktop launcher detaches the program and leaves: it comes to us as
    // an orphan, still in the launcher's session.
    const std::string launched = start(Command{
        .program = "/bin/sh",
        .args = {"-c", "(sh -c 'echo $$; exec sleep 30' </dev/null &) ; exit 0"},
        .handedOver = true});
    std::this_thread::sleep_for(200ms);
    EndDescendants(300ms, 3s);
    std::string out;
    for (const std::string& pid : {stray, stubborn, forged, handed, launched})
      out += fmt::format("{}={} ", pid, ProcessAlive(std::atoi(pid.c_str())) ? "alive" : "gone");
    return out;
  });
  std::istringstream in(said);
  std::vector<std::pair<int, std::string>> seen;
  for (std::string word; in >> word;) {
    const size_t eq = word.find('=');
    seen.emplace_back(std::atoi(word.substr(0, eq).c_str()), word.substr(eq + 1));
  }
  ASSERT_EQ(seen.size(), 5u) << said;
  EXPECT_EQ(seen[0].second, "gone") << said;
  EXPECT_EQ(seen[1].second, "gone") << said;
  EXPECT_EQ(seen[2].second, "gone") << said;
  EXPECT_EQ(seen[3].second, "alive") << said;
  EXPECT_EQ(seen[4].second, "alive") << said;
  for (size_t i = 0; i < seen.size(); ++i)
    if (seen[i].first > 0) ::kill(seen[i].first, SIGKILL);
}

TEST(ProcessAliveTest, Table) {
  auto ended = StartProcGroup(Command{.program = "/bin/true"});
  ASSERT_TRUE(ended.has_value());
  (*ended)->Wait();
  EXPECT_FALSE(ProcessAlive(0));
  EXPECT_FALSE(ProcessAlive(-1));
  EXPECT_FALSE(ProcessAlive((*ended)->Pid()));
  EXPECT_TRUE(ProcessAlive(::getpid()));
}

TEST(IsTTYTest, PipesAndFilesAreNoTerminal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_FALSE(IsTTY(fds[0]));
  EXPECT_FALSE(IsTTY(fds[1]));
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_FALSE(IsTTY(-1));
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(IsTTY(::fileno(f)));
  std::fclose(f);
}

TEST(RunTest, CapturesOutputsAndExitCode) {
  std::string big(1 << 20, 'x');  // larger than a pipe buffer both ways
  struct Case {
    const char* name;
    std::string script;
    std::string input;
    std::string out, err;
    int code;
  };
  const Case cases[] = {
      {"both streams", "printf out; printf err >&2; exit 3", "", "out", "err", 3},
      {"stdin echoed", "cat; echo done >&2", "hello\n", "hello\n", "done\n", 0},
      {"big stdin echoed", "cat", big, big, "", 0},
      {"child ignores stdin", "echo early", big, "early\n", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = osutil::Run(sh(c.script), {.input = c.input, .timeout = 20s});
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(out->out, c.out);
    EXPECT_EQ(out->err, c.err);
    EXPECT_EQ(out->status.code, c.code);
  }
}

TEST(RunTest, DeadlineAndLimitKillTheGroup) {
  auto dir = std::filesystem::temp_directory_path() / ("vesk-run-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string pidFile = (dir / "gc.pid").string();

  // A grandchild that holds the output pipe open must not keep Run waiting.
  auto slow = osutil::Run(sh("sleep 30 & echo $! > " + pidFile + "; wait"), {.timeout = 300ms});
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().code, Code::kTimeout);
  EXPECT_EQ(slow.error().message, "命令超时：/bin/sh");
  int grandchild = 0;
  std::ifstream(pidFile) >> grandchild;
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(goneWithin(grandchild, 5s));

  auto loud = osutil::Run(sh("yes"), {.timeout = 20s, .maxOutput = 1 << 16});
  ASSERT_FALSE(loud.has_value());
  EXPECT_EQ(loud.error().code, Code::kTooLarge);
  std::filesystem::remove_all(dir);
}

// The owner of the calling thread ends a hung run at once: a stop that
// comes while it runs, or one that came before it started.
TEST(RunTest, StopKillsTheGroup) {
  auto dir = std::filesystem::temp_directory_path() / ("vesk-runstop-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string pidFile = (dir / "gc.pid").string();
  std::stop_source stop;
  // The deadline only keeps a run that ignores the stop from hanging the test.
  auto run = std::async(std::launch::async, [&] {
    return osutil::Run(sh("sleep 600 & echo $! > " + pidFile + "; wait"), {.timeout = 60s, .stop = stop.get_token()});
  });
  int grandchild = 0;
  for (int i = 0; i < 3000 && grandchild <= 0; ++i) {
    std::this_thread::sleep_for(10ms);
    std::ifstream(pidFile) >> grandchild;
  }
  ASSERT_GT(grandchild, 0);
  stop.request_stop();
  auto out = run.get();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().code, Code::kCanceled);
  EXPECT_EQ(out.error().message, "命令已取消：/bin/sh");
  EXPECT_TRUE(goneWithin(grandchild, 10s));

  auto late = osutil::Run(sh("sleep 600"), {.timeout = 60s, .stop = stop.get_token()});
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().code, Code::kCanceled);
  std::filesystem::remove_all(dir);
}

TEST(EnvTest, SetAndGet) {
  std::vector<std::string> env = {"A=1", "AB=2", "A=3"};
  SetEnv(env, "A", "x");
  EXPECT_EQ(env, (std::vector<std::string>{"A=x", "AB=2"}));
  SetEnv(env, "C", "");
  EXPECT_EQ(GetEnv(env, "C"), "");
  EXPECT_EQ(GetEnv(env, "AB"), "2");
  EXPECT_EQ(GetEnv(env, "B"), std::nullopt);
}

TEST(LookPathTest, SkipsRelativeFolders) {
  EXPECT_EQ(LookPath("sh", "relative:/nonexistent:/bin").value_or(""), "/bin/sh");
  EXPECT_FALSE(LookPath("sh", ".:relative").has_value());
  EXPECT_EQ(LookPath("./x", "").value_or(""), "./x");
}

}  // namespace
}  // namespace vesk::osutil
