#include "testkit/testkit.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

namespace vesk::testkit {
namespace {

namespace fs = std::filesystem;

// Counts the guarded reads of a socket with SO_RCVTIMEO broken off by EINTR
// while another thread starts and ends children and threads, until it says
// done. Unguarded, the same reads are broken off hundreds of times here.
int InterruptedReads() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  timeval tv{.tv_sec = 60, .tv_usec = 0};
  ::setsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::thread starter([w = sv[1]] {
    std::deque<pid_t> live;
    for (int i = 0; i < 300; ++i) {
      char arg0[] = "true";
      char* argv[] = {arg0, nullptr};
      pid_t pid = 0;
      if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) == 0) live.push_back(pid);
      std::thread([] {}).join();
      if (live.size() > 4) {
        ::waitpid(live.front(), nullptr, 0);
        live.pop_front();
      }
    }
    for (pid_t pid : live) ::waitpid(pid, nullptr, 0);
    (void)!::write(w, "e", 1);
  });
  int interrupted = 0;
  {
    ChildSignalBlocked guard;
    char c = 0;
    for (ssize_t n; (n = ::read(sv[0], &c, 1)) != 1 && n < 0 && errno == EINTR;) ++interrupted;
  }
  starter.join();
  ::close(sv[0]);
  ::close(sv[1]);
  return interrupted;
}

TEST(ChildSignalBlockedTest, KeepsChildExitsOffATimedRead) { EXPECT_EQ(InterruptedReads(), 0); }

TEST(TempDirTest, RemovesEvenFoldersTheTestLockedUp) {
  std::string root;
  {
    TempDir tmp;
    root = tmp.path();
    const std::string file = tmp.Write("locked/deeper/f.txt", "x");
    EXPECT_EQ(ReadAll(file), "x");
    tmp.Append("locked/deeper/f.txt", "y");
    EXPECT_EQ(ReadAll(tmp / "locked/deeper/f.txt"), "xy");
    ASSERT_EQ(::chmod((tmp / "locked/deeper").c_str(), 0500), 0);
    ASSERT_EQ(::chmod((tmp / "locked").c_str(), 0), 0);
  }
  EXPECT_FALSE(fs::exists(root));
}

TEST(TempDirTest, LeavesWhatALinkPointsTo) {
  TempDir outside;
  const std::string kept = outside.Write("kept/file", "data");
  ASSERT_EQ(::chmod((outside / "kept").c_str(), 0500), 0);
  {
    TempDir tmp;
    fs::create_directory_symlink(outside / "kept", tmp / "link");
  }
  EXPECT_EQ(ReadAll(kept), "data");
  EXPECT_EQ(ModeOf(outside / "kept"), 0500u);
}

TEST(ScopedEnvTest, RestoresValuesAndAbsence) {
  ::setenv("VESK_TESTKIT_SET", "before", 1);
  ::unsetenv("VESK_TESTKIT_UNSET");
  {
    ScopedEnv env("VESK_TESTKIT_SET", "during");
    env.Set("VESK_TESTKIT_UNSET", "new");
    env.Set("VESK_TESTKIT_SET", nullptr);  // the first old value is the one restored
    EXPECT_EQ(::getenv("VESK_TESTKIT_SET"), nullptr);
    EXPECT_STREQ(::getenv("VESK_TESTKIT_UNSET"), "new");
  }
  EXPECT_STREQ(::getenv("VESK_TESTKIT_SET"), "before");
  EXPECT_EQ(::getenv("VESK_TESTKIT_UNSET"), nullptr);
  ::unsetenv("VESK_TESTKIT_SET");
}

TEST(FileHelpersTest, WriteMakesParentsAndNamesAreSorted) {
  TempDir tmp;
  WriteAll(tmp / "d/b", "1");
  WriteAll(tmp / "d/a", "22");
  WriteAll(tmp / "d/a", "3");  // replaced, not appended
  EXPECT_EQ(Names(tmp / "d"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ReadAll(tmp / "d/a"), "3");
  EXPECT_EQ(ReadAll(tmp / "missing"), "");
  EXPECT_EQ(ModeOf(tmp / "missing"), 0u);
}

// Two test processes picking at once must not both get one port: a port
// handed out is claimed for ten minutes, an older claim is taken over.
TEST(FreePortTest, APortHandedOutIsClaimedUntilItsClaimIsOld) {
  TempDir tmp;
  ScopedEnv env("TMPDIR", tmp.path());
  EXPECT_TRUE(ClaimPort(12345));
  EXPECT_FALSE(ClaimPort(12345));
  const std::string mark = tmp / "vesk-test-ports/12345";
  timespec old[2] = {{::time(nullptr) - 700, 0}, {::time(nullptr) - 700, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, mark.c_str(), old, 0), 0);
  EXPECT_TRUE(ClaimPort(12345));
  EXPECT_FALSE(ClaimPort(12345));
  const int port = FreePort();
  EXPECT_FALSE(ClaimPort(port));
}

TEST(FreePortTest, GivesALoopbackPortOneCanBind) {
  const int port = FreePort();
  ASSERT_GT(port, 0);
  // Outside what the kernel hands to other tests' sockets meanwhile.
  EXPECT_LT(port, EphemeralLow());
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

TEST(LogCaptureTest, CollectsWhileAlive) {
  {
    LogCapture logs;
    Log("one line");
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_NE(logs.lines()[0].find("one line"), std::string::npos);
  }
  Log("after");  // the sink is gone: nothing may touch the dead capture
}

}  // namespace
}  // namespace vesk::testkit
