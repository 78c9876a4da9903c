#include "daemon/daemon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "daemon/internal.h"
#include "osutil/procgroup.h"
#include "testkit/testkit.h"

namespace vesk::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A temporary data home and runtime folder for one test.
class HomeTest : public ::testing::Test {
 protected:
  HomeTest() {
    fs::create_directories(home_);
    fs::create_directories(root_ + "/run");
    ::chmod((root_ + "/run").c_str(), 0700);
    env_.Set("VESK_HOME", home_.c_str());
    env_.Set("XDG_RUNTIME_DIR", (root_ + "/run").c_str());
  }

  testkit::TempDir tmp_;
  std::string root_ = tmp_.path(), home_ = root_ + "/home";
  testkit::ScopedEnv env_;
};

TEST(TestTTL, ParsesSecondsWithThreeHourDefault) {
  struct Case {
    std::optional<std::string> value;
    std::chrono::seconds want;
  } cases[] = {
      {std::nullopt, 3h}, {"", 3h},    {"0", 0s},  {"abc", 3h},
      {"-5", 3h},         {"60", 60s}, {" 5", 3h}, {"7x", 3h},
  };
  for (const auto& c : cases) {
    testkit::ScopedEnv env;
    env.Set("VESK_TEST_TTL", c.value ? c.value->c_str() : nullptr);
    EXPECT_EQ(TestTTL(), c.want) << c.value.value_or("<unset>");
  }
}

TEST(CompactDuration, GoStyle) {
  EXPECT_EQ(CompactDuration(3h), "3h0m0s");
  EXPECT_EQ(CompactDuration(60s), "1m0s");
  EXPECT_EQ(CompactDuration(3661s), "1h1m1s");
  EXPECT_EQ(CompactDuration(45s), "45s");
  EXPECT_EQ(CompactDuration(0s), "0s");
}

TEST_F(HomeTest, TailKeepsTheLastLines) {
  struct Case {
    const char* content;
    int n;
    const char* want;
  } cases[] = {
      {"a\nb\nc\n\n\n", 2, "b\nc"}, {"a\nb\nc", 2, "b\nc"}, {"a\nb\n", 20, "a\nb"},
      {"only", 1, "only"},          {"\n\n", 3, ""},        {"a\r\nb\r\n", 1, "b"},
  };
  const std::string path = home_ + "/log";
  for (const auto& c : cases) {
    testkit::WriteAll(path, c.content);
    EXPECT_EQ(Tail(path, c.n), c.want) << c.content;
  }
  EXPECT_EQ(Tail(home_ + "/missing", 5), "");
}

TEST_F(HomeTest, AliveReadsThePidFile) {
  // A child that has exited and been reaped, and one left a zombie.
  pid_t reaped = ::fork();
  if (reaped == 0) ::_exit(0);
  ::waitpid(reaped, nullptr, 0);
  pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  siginfo_t info{};
  ::waitid(P_PID, zombie, &info, WEXITED | WNOWAIT);

  struct Case {
    std::string content;
    int pid;
    bool alive;
  } cases[] = {
      {fmt::format("{}\n", ::getpid()), ::getpid(), true},
      {fmt::format("  {}  \r\n", ::getpid()), ::getpid(), true},
      {fmt::format("{}\n", reaped), reaped, false},
      {fmt::format("{}\n", zombie), zombie, false},
      {"123abc", 0, false},
      {"0", 0, false},
      {"-3", 0, false},
      {"", 0, false},
  };
  for (const auto& c : cases) {
    testkit::WriteAll(PidFile(), c.content);
    auto st = Alive();
    EXPECT_EQ(st.pid, c.pid) << c.content;
    EXPECT_EQ(st.alive, c.alive) << c.content;
  }
  fs::remove(PidFile());
  EXPECT_EQ(Alive().pid, 0);
  ::waitpid(zombie, nullptr, 0);
}

TEST_F(HomeTest, StartDetachedAppendsOutputInANewSession) {
  const std::string script =
      "echo out; echo err >&2; echo sid=$(cut -d' ' -f6 /proc/$$/stat) pid=$$; "
      "read line; echo read=$?";
  for (int round = 0; round < 2; ++round) {
    auto pid = StartDetached("/bin/sh", {"-c", script});
    ASSERT_TRUE(pid) << pid.error().message;
    // The child is reaped in the background; wait for its last line.
    const std::string want = fmt::format("pid={}\nread=1\n", *pid);
    for (int i = 0; i < 200 && testkit::ReadAll(LogFile()).find(want) == std::string::npos; ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }
  const std::string log = testkit::ReadAll(LogFile());
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 8) << log;  // appended, not replaced
  EXPECT_THAT(log, ::testing::HasSubstr("out\nerr\n"));
  EXPECT_THAT(log, ::testing::HasSubstr("read=1"));  // stdin is /dev/null
  // Session leader of its own session.
  std::size_t at = log.find("sid=");
  ASSERT_NE(at, std::string::npos);
  int sid = std::stoi(log.substr(at + 4));
  int pid = std::stoi(log.substr(log.find("pid=", at) + 4));
  EXPECT_EQ(sid, pid);
  struct stat st {};
  ASSERT_EQ(::stat(LogFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto missing = StartDetached(root_ + "/no-such-program", {});
  EXPECT_FALSE(missing);
}

TEST_F(HomeTest, RunsThisProgramComparesExecutables) {
  EXPECT_TRUE(RunsThisProgram(::getpid()));
  pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "30", nullptr);
    ::_exit(127);
  }
  for (int i = 0; i < 100 && RunsThisProgram(child); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(RunsThisProgram(child));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(RunsThisProgram(child));
}

// Accepts one loopback connection and answers `reply`.
class TcpOnce {
 public:
  explicit TcpOnce(std::string reply) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, reply = std::move(reply)] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      std::string req;
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, n);
      }
      (void)!::write(c, reply.data(), reply.size());
      ::close(c);
    });
  }
  ~TcpOnce() {
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(Answers, OnlyA401MeansARunningService) {
  {
    TcpOnce srv("HTTP/1.1 401 Unauthorized\r\nX-Vesk-Version: 0.9.0\r\nContent-Length: 0\r\n\r\n");
    auto p = Answers(srv.port(), "/api/sessions", 2s);
    EXPECT_TRUE(p.up);
    EXPECT_EQ(p.version, "0.9.0");
  }
  {
    TcpOnce srv("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n[]");
    auto p = Answers(srv.port(), "/api/sessions", 2s);
    EXPECT_FALSE(p.up);
  }
  {
    TcpOnce srv("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
    auto p = Answers(srv.port(), "/api/sessions", 2s);
    EXPECT_TRUE(p.up);
    EXPECT_EQ(p.version, "");  // versions before the header
  }
  EXPECT_FALSE(Answers(testkit::FreePort(), "/api/sessions", 1s).up);
}

TEST_F(HomeTest, StopLeavesAForeignProcessNamedByAStalePidFileAlone) {
  testkit::WriteAll(home_ + "/config.json", fmt::format("{{\"port\": {}}}\n", testkit::FreePort()));
  auto cfg = config::Load();
  pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "30", nullptr);
    ::_exit(127);
  }
  for (int i = 0; i < 100 && RunsThisProgram(child); ++i) std::this_thread::sleep_for(10ms);
  testkit::WriteAll(PidFile(), fmt::format("{}\n", child));
  EXPECT_FALSE(StopService(*cfg));
  EXPECT_TRUE(osutil::ProcessAlive(child));  // not ours: never signalled
  EXPECT_FALSE(fs::exists(PidFile()));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace vesk::daemon
