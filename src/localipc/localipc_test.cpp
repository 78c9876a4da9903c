/*
 * Exercises the local channel against a real kernel: real sockets, forked children, spawned shells
 * and threads stand at the far end instead of mocks. Socket tests point XDG_RUNTIME_DIR at a
 * temporary folder, so the endpoint derived from a home lands there and the old value returns
 * afterwards. Tests of who is calling build real process trees and even reuse an ended process's
 * number, then compare the verdict of AgentCaller. HTTP tests run a server thread that answers one
 * connection with fixed bytes, while the client side runs in the test thread. Pipes and polls with
 * a time limit set the order between the two sides.
 */
#include "localipc/localipc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace vesk::localipc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::TempDir;
using ::testing::HasSubstr;

// Serves as both user and group id of "someone else"; chown or setuid to it works here as root, so
// the tests that switch to it check geteuid() first.
constexpr uid_t kNobody = 65534;

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask drops the
// file type bits; after a failed lstat the zeroed struct yields 0 next to the recorded failure.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// A bare listening socket at `path`, for the cases our Listener must not make.
int rawListen(const std::string& path, int backlog) {
  // Takes no lock and removes nothing. The caller owns the returned fd, and closing it leaves the
  // socket file on disk, which is how StaleSocketFileIsReplaced gets its leftover.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr is zeroed and one byte is held back, so the path stays null-terminated; a longer path
  // would be cut without a word.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  EXPECT_EQ(::listen(fd, backlog), 0);
  return fd;
}

// Pins exact names because separate processes meet by computing them independently: a change in
// cleaning or hashing would send a client to a different socket than the service. Repeated
// slashes, "." and ".." fold away, while letter case does not.
TEST(SocketName, DigestOfTheCleanedPathKeepingCase) {
  struct Case {
    const char* home;
    const char* name;
  } cases[] = {
      {"/home/ann/.local/share/vesk", "vesk-6d6bab6135142a75.sock"},
      {"/home/ann/.local/share/vesk/", "vesk-6d6bab6135142a75.sock"},
      {"/home//ann/./.local/share/x/../vesk", "vesk-6d6bab6135142a75.sock"},
      {"/home/Ann/.local/share/vesk", "vesk-3812ddf5e86f5974.sock"},  // case is kept
      {"", "vesk-cdb4ee2aea69cc6a.sock"},                             // cleans to "."
      {"a/..", "vesk-cdb4ee2aea69cc6a.sock"},
  };
  for (const auto& c : cases) EXPECT_EQ(SocketName(c.home), c.name) << c.home;
}

TEST(SocketDir, RuntimeDirElseTmpPerUser) {
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // The value is copied before the first setenv, since the pointer from getenv may not outlive a
  // change of that variable.
  std::string keep = saved ? saved : "";
  ::setenv("XDG_RUNTIME_DIR", "/run/user/77", 1);
  EXPECT_EQ(Endpoint("/h"), "/run/user/77/" + SocketName("/h"));
  ::setenv("XDG_RUNTIME_DIR", "relative/dir", 1);  // not absolute: ignored
  EXPECT_EQ(SocketDir(), fmt::format("/tmp/vesk-{}", ::geteuid()));
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(SocketDir(), fmt::format("/tmp/vesk-{}", ::geteuid()));
  // If the variable was unset at the start, the unsetenv above has already restored that state.
  if (saved) ::setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
}

TEST(EnsurePrivateDir, CreatesOwnerOnlyFolderDespiteUmask) {
  TempDir tmp;
  // With umask 0 the kernel strips no permission bits, so the 0700 checked below has to come from
  // EnsurePrivateDir itself. The mask belongs to the whole process and is put back right after the
  // call.
  const mode_t old = ::umask(0);
  const std::string dir = tmp / "run";
  ASSERT_TRUE(EnsurePrivateDir(dir));
  ::umask(old);
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_TRUE(EnsurePrivateDir(dir));  // an existing good folder is fine
}

TEST(EnsurePrivateDir, RefusesUnsafeFolders) {
  TempDir tmp;
  // The chmod that follows fixes the mode at 0755 whatever the umask; under umask 077 mkdir alone
  // would leave 0700, a mode that is accepted.
  const std::string open = tmp / "open";
  ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
  ::chmod(open.c_str(), 0755);
  const std::string good = tmp / "good";
  ASSERT_EQ(::mkdir(good.c_str(), 0700), 0);
  // The link points at a folder that would pass by itself, so its refusal shows that the path is
  // judged without following links.
  const std::string link = tmp / "link";
  ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
  // Owner and mode match what a good folder has; being a regular file is the one thing wrong with
  // it.
  const std::string file = tmp / "file";
  ::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0700));
  // Another user's folder: made ours-then-theirs as root, else one of root's.
  std::string foreign = "/root";
  if (::geteuid() == 0) {
    foreign = tmp / "foreign";
    ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(::chown(foreign.c_str(), kNobody, kNobody), 0);
  }
  for (const auto& dir : {open, link, file, foreign}) {
    auto st = EnsurePrivateDir(dir);
    ASSERT_FALSE(st) << dir;
    EXPECT_EQ(st.error().code, Code::kPermission) << dir;
    EXPECT_THAT(st.error().message, HasSubstr("拒绝使用"));
  }
  EXPECT_EQ(modeOf(open), 0755u);  // refused, never repaired
}

// Gives each test its own runtime folder and home, so sockets of different tests do not meet. The
// environment is shared by the process, so a test may set XDG_RUNTIME_DIR again and leave the
// restoring to TearDown.
class ListenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    if (saved) savedXdg_ = saved;
    ::setenv("XDG_RUNTIME_DIR", run_.path().c_str(), 1);
    // Two levels that do not exist yet, so Listen has to create the parent folder as well as the
    // home.
    home_ = home_dir_.path() + "/data/home";
  }
  void TearDown() override {
    if (savedXdg_) {
      ::setenv("XDG_RUNTIME_DIR", savedXdg_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }

  TempDir run_;
  TempDir home_dir_;
  std::string home_;
  // Stays empty when the variable was unset, which keeps "unset" apart from "set to an empty
  // string" on restore.
  std::optional<std::string> savedXdg_;
};

TEST_F(ListenTest, CreatesHomeAndOwnerOnlySocket) {
  auto l = Listen(home_);
  ASSERT_TRUE(l) << l.error().message;
  EXPECT_EQ(l->path(), Endpoint(home_));
  EXPECT_EQ(modeOf(home_), 0700u);
  struct stat st {};
  ASSERT_EQ(::lstat(l->path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(ProbeAdmin(home_));
  // The Listener object is still alive here: Close alone must remove the file, without waiting for
  // the destructor.
  l->Close();
  EXPECT_FALSE(fs::exists(Endpoint(home_)));
  EXPECT_FALSE(ProbeAdmin(home_));
}

TEST_F(ListenTest, SecondListenerRefusedUntilFirstCloses) {
  auto first = Listen(home_);
  ASSERT_TRUE(first);
  // The trailing separator names the same home.
  auto second = Listen(home_ + "/");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, Code::kExists);
  EXPECT_EQ(second.error().message, "本机管理员通道已被占用");
  EXPECT_TRUE(ProbeAdmin(home_));  // the refused attempt left the live socket alone

  // A second process is refused the same way.
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child leaves through _exit, which runs no destructors. A normal return would destroy its
    // inherited copy of `first` and remove the socket file the parent still serves. The verdict
    // travels back as the exit status, 0 meaning refused with kExists.
    auto l = Listen(home_);
    ::_exit(!l && l.error().code == Code::kExists ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  first->Close();
  auto third = Listen(home_);
  ASSERT_TRUE(third) << third.error().message;
  EXPECT_TRUE(ProbeAdmin(home_));
}

TEST_F(ListenTest, StaleSocketFileIsReplaced) {
  const std::string path = Endpoint(home_);
  ::close(rawListen(path, 1));  // a dead service's leftover
  ASSERT_TRUE(fs::exists(path));
  // The file exists but nobody listens behind it, so the dial must report "not running" and not
  // wait out its 200 ms.
  auto d = Dial(home_, After(200ms));
  ASSERT_FALSE(d);
  EXPECT_TRUE(IsNotRunning(d.error())) << d.error().message;

  auto l = Listen(home_);
  ASSERT_TRUE(l) << l.error().message;
  EXPECT_TRUE(ProbeAdmin(home_));
}

TEST_F(ListenTest, PathTooLongForASocketAddress) {
  // The folder's own name already rules the path out: slash 1, name 100, slash 1 and socket name
  // 26 make 128 characters before the temporary folder is counted, while sun_path holds 108 bytes
  // on Linux. Mode 0700 keeps the folder check from refusing first.
  const std::string longDir = run_.path() + "/" + std::string(100, 'x');
  ASSERT_EQ(::mkdir(longDir.c_str(), 0700), 0);
  ::setenv("XDG_RUNTIME_DIR", longDir.c_str(), 1);
  auto l = Listen(home_);
  ASSERT_FALSE(l);
  EXPECT_TRUE(IsPathTooLong(l.error()));
  EXPECT_EQ(l.error().message, "数据目录的路径过长，本机管理员通道不可用");
  auto d = Dial(home_, After(100ms));
  ASSERT_FALSE(d);
  EXPECT_TRUE(IsPathTooLong(d.error()));
  // A path that cannot be addressed says nothing about whether a service runs, so the two
  // predicates must not overlap.
  EXPECT_FALSE(IsNotRunning(d.error()));
}

TEST_F(ListenTest, DialWithNothingListening) {
  auto d = Dial(home_, After(500ms));
  ASSERT_FALSE(d);
  EXPECT_TRUE(IsNotRunning(d.error()));
  EXPECT_FALSE(ProbeAdmin(home_));
  EXPECT_FALSE(IsNotRunning(Error(Code::kTimeout, "x")));
}

TEST_F(ListenTest, DialWaitsWhileBusyUntilDeadline) {
  const std::string path = run_ / "busy.sock";
  int lfd = rawListen(path, 0);
  // Fill the backlog without accepting.
  std::vector<Conn> held;
  // Eight is just an upper bound. The sockets are non-blocking, so connect fails with EAGAIN as
  // soon as the queue is full, and the loop stops there; with backlog 0 Linux queues one
  // connection and turns the second away.
  for (int i = 0; i < 8; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ASSERT_EQ(errno, EAGAIN);
      ::close(fd);
      break;
    }
    // Conn takes ownership of the fd and closes it when `held` goes out of scope at the end of the
    // test.
    held.emplace_back(fd);
  }
  const auto start = Clock::now();
  auto d = DialEndpoint(path, After(50ms));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().code, Code::kTimeout);
  EXPECT_GE(Clock::now() - start, 50ms);
  EXPECT_FALSE(IsNotRunning(d.error()));

  // Once the server accepts, a waiting dial gets through.
  std::thread acceptor([&] {
    // The pause lets the dial below begin against a full queue, so it has to retry. Once accept4
    // takes a connection out, the dial has room.
    std::this_thread::sleep_for(30ms);
    ::fcntl(lfd, F_SETFL, O_NONBLOCK);
    // The listener was just made non-blocking, so surplus rounds return -1 at once. `held` is
    // filled from this thread, and the main thread does not touch it between starting the thread
    // and joining it.
    for (int i = 0; i < 8; ++i) {
      int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c >= 0) held.emplace_back(c);
    }
  });
  auto ok = DialEndpoint(path, After(2s));
  acceptor.join();
  EXPECT_TRUE(ok) << ok.error().message;
  ::close(lfd);
}

TEST_F(ListenTest, PeerCheckAcceptsOwnUserAndRefusesOthers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  // A socket another user may reach, to show the check itself refuses them.
  const std::string dir = run_ / "shared";
  ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
  ::chmod(dir.c_str(), 0777);
  ::chmod(run_.path().c_str(), 0755);
  const std::string path = dir + "/s.sock";
  auto l = ListenEndpoint(path);
  ASSERT_TRUE(l);
  ::chmod(path.c_str(), 0666);

  {
    auto c = DialEndpoint(path, After(1s));
    ASSERT_TRUE(c);
    // One thread is enough for both ends: connect completes as soon as the kernel queues the
    // connection, before accept is called.
    int s = ::accept(l->fd(), nullptr, nullptr);
    ASSERT_GE(s, 0);
    EXPECT_TRUE(CheckPeer(s));
    ::close(s);
  }
  pid_t child = ::fork();
  if (child == 0) {
    // The group must go first, because after setuid the process no longer has the right to change
    // its group. Exit status 90 sets this failure apart from a refused connect, which gives 1.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(90);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    char b;
    if (rc == 0) (void)::read(fd, &b, 1);  // wait for the server to hang up
    ::_exit(rc == 0 ? 0 : 1);
  }
  pollfd pfd{l->fd(), POLLIN, 0};
  // The limit of 5 s keeps a child that failed before connecting from blocking accept forever.
  ASSERT_EQ(::poll(&pfd, 1, 5000), 1);
  int s = ::accept(l->fd(), nullptr, nullptr);
  ASSERT_GE(s, 0);
  auto st = CheckPeer(s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, Code::kPermission);
  ::close(s);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Status 0 means the foreign user did get connected, so the refusal above came from CheckPeer
  // and not from file permissions.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A `sh` child (or, with `detach`, a grandchild whose parent exits, so that it
// lands with the nearest subreaper) that runs until killed, with exactly
// `env` as its environment.
class Sleeper {
 public:
  // Taken by value because posix_spawn wants mutable char pointers, which point into these
  // strings. A detached Sleeper needs the caller to be a subreaper already; otherwise the orphan
  // goes to another process and cannot be waited for here.
  explicit Sleeper(std::vector<std::string> env, bool detach = false) {
    const std::string pidFile = dir_.Path("pid");
    // In the plain form `$$` is the shell's number, and exec keeps it for sleep, so pid_ and the
    // spawned pid agree. In the detached form a subshell starts sleep in the background, writes
    // `$!` and ends, which orphans the sleep.
    std::string script = detach ? "(sleep 600 & echo $! > " + pidFile + ") ; exit 0" : "echo $$ > " + pidFile + "; exec sleep 600";
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    pid_t sh = 0;
    EXPECT_EQ(::posix_spawn(&sh, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), envp.data()), 0);
    // Reaps the shell, which exits by itself; by then the subshell has ended too.
    if (detach) ::waitpid(sh, nullptr, 0);
    // Polls for up to about 10 s (1000 times 10 ms). The final newline marks a complete number: a
    // read that catches "12" of "1234\n" is ignored and tried again.
    for (int i = 0; i < 1000 && pid_ <= 0; ++i) {
      std::string text = testkit::ReadAll(pidFile);
      if (!text.empty() && text.back() == '\n') pid_ = std::atoi(text.c_str());
      else std::this_thread::sleep_for(10ms);
    }
    EXPECT_GT(pid_, 0);
    child_ = detach ? pid_ : sh;  // a detached one came to us
  }
  ~Sleeper() {
    // Killing comes before waiting, or waitpid would sit through the rest of the 600 s sleep.
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
  }
  int pid() const { return pid_; }

 private:
  TempDir dir_;
  int pid_ = 0;
  pid_t child_ = 0;
};

// Who runs for an agent: a process that names a session in its environment,
// whatever its parents, or one that descends from the service, with or
// without such a name and also once detached (the service is the subreaper);
// the service itself, and processes beside it, do not.
TEST(AgentCaller, SessionMarkersAndDescent) {
  // Must precede the detached Sleeper, whose orphan is handed to the nearest subreaper at the
  // moment its parent ends.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
  const int me = static_cast<int>(::getpid());
  Sleeper plain({"PATH=/usr/bin:/bin"});
  Sleeper marked({"PATH=/usr/bin:/bin", "CODEX_THREAD_ID=thread-0001"});
  Sleeper shortMark({"PATH=/usr/bin:/bin", "VESK_SESSION_ID=abc"});
  Sleeper detached({"PATH=/usr/bin:/bin"}, true);
  struct Case {
    const char* name;
    int pid, service;
    bool agent;
  } cases[] = {
      {"the service itself", me, me, false},
      {"its child", plain.pid(), me, true},
      {"its detached grandchild", detached.pid(), me, true},
      {"a session marker, beside the service", marked.pid(), plain.pid(), true},
      {"beside the service, a marker that names no session", shortMark.pid(), plain.pid(), false},
      {"a pid not known", 0, me, true},
  };
  // In the rows "beside the service", `plain` plays the service and its siblings are the callers,
  // so descent cannot explain the result. "thread-0001" has 11 characters and counts as a session
  // id; "abc" has 3, below the minimum of 8, and does not. Pid 0 yields a peer without a process,
  // which counts as an agent.
  for (const Case& c : cases) EXPECT_EQ(AgentCaller(Peer::OfPid(c.pid), c.service), c.agent) << c.name;
  // The detached child was already handed to this process, so its destructor can still reap it
  // after the setting is off.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0), 0);
}

TEST(AgentCaller, PeerPidOfAConnectedSocket) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // This process made both ends of the pair, so the credentials recorded for the peer are its own.
  EXPECT_EQ(PeerPid(fds[0]), static_cast<int>(::getpid()));
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(PeerPid(-1), 0);
}

// A thread of this process that holds the number `pid`, which must be free:
// the kernel is told to give it next where this process may say so
// (ns_last_pid), else threads are made until the numbers come round to it.
// Holds nothing (`held()` false) when another process took it first.
class NumberTaker {
 public:
  explicit NumberTaker(int pid) {
    // Steering is a race: another process may be given the number between the write and the start
    // of the thread. Hence up to 100 attempts, each steering anew.
    for (int tries = 0; tries < 100 && !held_; ++tries) {
      if (!steer(pid)) {
        // Round the whole table of numbers, once.
        int max = std::atoi(testkit::ReadAll("/proc/sys/kernel/pid_max").c_str());
        // Each miss ends its thread before the next starts, so numbers keep advancing; pid_max
        // attempts are enough to pass through the table once.
        for (int i = 0; i < max && !held_; ++i) take(pid);
        return;
      }
      take(pid);
    }
  }
  ~NumberTaker() { release(); }
  bool held() const { return held_; }

 private:
  static bool steer(int pid) {
    int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The kernel continues from the number after the last one it gave out, so to get 4321 the file
    // must read 4320.
    std::string text = std::to_string(pid - 1);
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
  }
  // One thread; kept when it got `pid`.
  void take(int pid) {
    // take() blocks on this promise until the new thread has told its number, so `held_` is
    // settled before the function returns.
    std::promise<int> tid;
    auto got = tid.get_future();
    thread_ = std::thread([this, &tid] {
      // Threads and processes draw from one pool of numbers, which is why a thread can hold the
      // number of an ended process.
      tid.set_value(static_cast<int>(::gettid()));
      std::unique_lock lock(mu_);
      // `done_` is set under the same mutex and checked before sleeping, so a release that comes
      // before the wait is not lost.
      cv_.wait(lock, [&] { return done_; });
    });
    held_ = got.get() == pid;
    if (!held_) release();
  }
  void release() {
    // Makes release callable when no thread is running, as in the destructor after every attempt
    // missed.
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
    // Reset after the join, or the next thread started by take() would see true and end at once,
    // giving up its number.
    done_ = false;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool held_ = false;
  std::thread thread_;
};

// What a caller on the socket counts as depends on the process that
// connected, not on whoever holds its number when the request is read: a
// caller that has ended, its number now a thread of the service (which by
// number would walk up to pid 1 and pass for the person), is an agent,
// whether the connection was accepted before the caller ended or after, and
// also where the kernel gives no pidfd of a socket's peer and the caller is
// taken by its number when accepted.
TEST(AgentCaller, ACallerWhoseNumberPassedToAThreadOfTheService) {
  TempDir dir;
  auto listener = ListenEndpoint(dir.Path("s.sock"));
  ASSERT_TRUE(listener) << listener.error().message;
  Sleeper beside({"PATH=/usr/bin:/bin"});
  const int me = static_cast<int>(::getpid());
  // Says when the Peer is taken relative to the caller's end, and whether the caller ends at all
  // before the verdict.
  enum class When { kLive, kAcceptedThenEnded, kEndedThenAccepted };
  struct Case {
    const char* name;
    When when;
    int service;  // 0: this process
    bool byNumber;
    bool agent;
  } cases[] = {
      {"a live caller beside the service", When::kLive, beside.pid(), false, false},
      {"a live caller the service started", When::kLive, 0, false, true},
      {"accepted, then ended; its number a thread of the service", When::kAcceptedThenEnded, 0, false, true},
      {"ended, its number a thread of the service; then accepted", When::kEndedThenAccepted, 0, false, true},
      {"by number: a live caller beside the service", When::kLive, beside.pid(), true, false},
      {"by number: accepted, then ended; its number a thread of the service", When::kAcceptedThenEnded, 0, true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `connected` carries the child's word that its dial succeeded; `go` holds the child alive
    // until the parent writes to it.
    int connected[2], go[2];
    ASSERT_EQ(::pipe2(connected, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto conn = DialEndpoint(dir.Path("s.sock"), After(5s));
      char b = conn ? 1 : 0;
      (void)!::write(connected[1], &b, 1);
      (void)!::read(go[0], &b, 1);
      ::_exit(0);
    }
    char b = 0;
    // The child's dial finishes while the connection is still queued, so waiting here before
    // accepting does not deadlock.
    ASSERT_EQ(::read(connected[0], &b, 1), 1);
    ASSERT_EQ(b, 1);
    pollfd ready{.fd = listener->fd(), .events = POLLIN, .revents = 0};
    ASSERT_EQ(::poll(&ready, 1, 5000), 1);
    Conn conn(::accept4(listener->fd(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(conn.fd(), 0);
    std::optional<Peer> peer;
    // With `byNumber` the peer is found from the SO_PEERCRED pid, the path Peer::Of falls back to
    // where the kernel offers no pidfd for a socket's peer.
    auto take = [&] { return c.byNumber ? Peer::OfPid(PeerPid(conn.fd())) : Peer::Of(conn.fd()); };
    if (c.when != When::kEndedThenAccepted) peer = take();
    std::optional<NumberTaker> taker;
    if (c.when != When::kLive) {
      (void)!::write(go[1], "x", 1);
      // An ended child keeps its number until it is reaped, so without this wait the number would
      // not be free for the taker.
      ASSERT_EQ(::waitpid(child, nullptr, 0), child);
      taker.emplace(child);
      if (!taker->held()) GTEST_SKIP() << "another process took the number " << child << " first";
    }
    // Reached without a peer just in the kEndedThenAccepted case. accept4 has already run above;
    // what this case puts off is taking the Peer, which now happens while a thread of this process
    // holds the number.
    if (!peer) peer = take();
    EXPECT_EQ(AgentCaller(*peer, c.service == 0 ? me : c.service), c.agent);
    // Ends the thread and frees the number before the next case forks.
    taker.reset();
    if (c.when == When::kLive) {
      (void)!::write(go[1], "x", 1);
      ::waitpid(child, nullptr, 0);
    }
    for (int fd : {connected[0], connected[1], go[0], go[1]}) ::close(fd);
  }
}

TEST(SessionOf, FirstValidMarkerInOrder) {
  // std::less<> lets find() take the string_view key directly, without building a std::string.
  std::map<std::string, std::string, std::less<>> env = {{"CODEBUDDY_SESSION_ID", "buddy-123"},
                                                         {"CLAUDE_CODE_SESSION_ID", "bad id!"}};
  auto get = [&](std::string_view k) -> std::optional<std::string> {
    auto it = env.find(k);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  // "bad id!" holds a space and an exclamation mark, so although its variable comes earlier in the
  // order it is passed over, and the search goes on to the last one.
  EXPECT_EQ(SessionOf(get), "buddy-123");
  env["CODEX_THREAD_ID"] = "codex_thread-1";
  EXPECT_EQ(SessionOf(get), "codex_thread-1");
  // One character above the limit of 64, so the first variable in the order still gives way to
  // CODEX_THREAD_ID.
  env["VESK_SESSION_ID"] = std::string(65, 'a');
  EXPECT_EQ(SessionOf(get), "codex_thread-1");
  env.clear();
  EXPECT_EQ(SessionOf(get), "");
}

TEST_F(ListenTest, DialRefusesAListenerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  const std::string dir = run_ / "planted";
  // The folder must be writable for the other user, since the child creates its socket and lock
  // there after giving up root.
  ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
  ::chmod(dir.c_str(), 0777);
  ::chmod(run_.path().c_str(), 0755);
  const std::string path = dir + "/s.sock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(90);
    // The child's listener has to stay open during the dial, so the child reports success and
    // pauses until it is killed.
    auto l = ListenEndpoint(path);
    char b = l ? 1 : 0;
    (void)::write(ready[1], &b, 1);
    ::pause();
    ::_exit(0);
  }
  char b = 0;
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  ASSERT_EQ(b, 1);
  // Running as root, the dialler is not stopped by the socket's file mode, so kPermission has to
  // come from the check on who listens.
  auto c = DialEndpoint(path, After(1s));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().code, Code::kPermission);
  ::close(ready[0]);
  ::close(ready[1]);
}

// --- HTTP over the socket ---------------------------------------------------

// Serves one connection with `reply` (raw bytes) after reading the request
// head; records the head it read.
class OneShotServer {
 public:
  // The socket is listening before the thread starts, so a Call made right after construction
  // finds it. An empty `reply` sends nothing; `hold` keeps the connection open after the reply, so
  // the client sees a stall and not a hang-up.
  OneShotServer(const std::string& home, std::string reply, bool hold = false)
      : listener_(Listen(home).value()) {
    thread_ = std::thread([this, reply = std::move(reply), hold] {
      pollfd pfd{listener_.fd(), POLLIN, 0};
      // Gives up after 5 s without a client, which bounds the join in the destructor.
      if (::poll(&pfd, 1, 5000) != 1) return;
      int c = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char buf[4096];
      while (request_.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request_.append(buf, n);
      }
      // Read the body too, if a length was sent.
      auto pos = request_.find("Content-Length: ");
      if (pos != std::string::npos) {
        // 16 is the length of "Content-Length: "; stoul stops at the carriage return after the
        // digits.
        std::size_t len = std::stoul(request_.substr(pos + 16));
        // The read that completed the head may already have brought part or all of the body. For a
        // 7-byte body that came along with it, `have` starts at 7 and the loop does not run.
        std::size_t have = request_.size() - (request_.find("\r\n\r\n") + 4);
        while (have < len) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          request_.append(buf, n);
          have += n;
        }
      }
      if (!reply.empty()) (void)::write(c, reply.data(), reply.size());
      if (hold) {
        (void)::read(c, buf, sizeof buf);  // until the client gives up
      }
      ::close(c);
    });
  }
  // Joining first matters because the thread uses `listener_` and `request_`, which are destroyed
  // after this body.
  ~OneShotServer() { Join(); }
  // The server thread appends to this string without a lock, so read it after Join().
  const std::string& request() const { return request_; }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  Listener listener_;
  std::string request_;
  std::thread thread_;
};

TEST_F(ListenTest, CallSendsRequestAndReadsReplies) {
  std::string big(300000, 'x');
  // Puts a varying letter at every 997th byte, for example 'j' at index 997 (997 % 26 is 9), so a
  // lost, repeated or shifted piece changes the body and not merely its length.
  for (size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  // The replies cover the three ways a body can end: by length, by chunks and by close. Lengths
  // count bytes: the 404 body has five Chinese characters of 3 UTF-8 bytes, and with 12 ASCII
  // bytes that makes 27.
  struct Case {
    const char* name;
    std::string reply;
    int status;
    std::string body;
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nX-Vesk-Version: 0.7.1\r\nContent-Length: 5\r\n\r\nhello", 200,
       "hello"},
      // A body that fits the first read, shorter than the string's room.
      {"length, head and body in one piece",
       "HTTP/1.1 404 X\r\nContent-Type: application/json\r\nContent-Length: 27\r\nConnection: close\r\n\r\n"
       "{\"error\":\"接口不存在\"}",
       404, "{\"error\":\"接口不存在\"}"},
      // Past the first read, and more than the socket holds at once.
      {"length, large", "HTTP/1.1 200 OK\r\nX-Vesk-Version: 0.7.1\r\nContent-Length: 300000\r\n\r\n" + big, 200,
       big},
      {"chunked",
       "HTTP/1.1 202 Accepted\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       202, "abcde"},
      {"until close", "HTTP/1.1 500 Internal Server Error\r\n\r\n{\"error\":\"x\"}", 500,
       "{\"error\":\"x\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string request;
    {
      // Lives in an inner scope so that its listener is gone before the next round listens on the
      // same home.
      OneShotServer srv(home_, c.reply);
      auto res = Call(home_,
                      {.method = "POST",
                       .target = "/api/hook",
                       .headers = {{"Content-Type", "application/json"}},
                       .body = "{\"a\":1}"},
                      {.deadline = After(2s)});
      ASSERT_TRUE(res) << res.error().message;
      EXPECT_EQ(res->status, c.status);
      EXPECT_EQ(res->body, c.body);
      if (c.status == 200) {
        // Asks in lower case for a header sent in mixed case, which covers the case-insensitive
        // lookup.
        EXPECT_EQ(res->Get("x-vesk-version"), "0.7.1");
      }
      srv.Join();
      request = srv.request();
    }
    EXPECT_THAT(request, HasSubstr("POST /api/hook HTTP/1.1\r\n"));
    EXPECT_THAT(request, HasSubstr("Host: vesk\r\n"));
    EXPECT_THAT(request, HasSubstr("Content-Type: application/json\r\n"));
    // Counted by the client: the body {"a":1} is 7 bytes long, and the request above sets no
    // length itself.
    EXPECT_THAT(request, HasSubstr("Content-Length: 7\r\n"));
    EXPECT_THAT(request, HasSubstr("\r\n\r\n{\"a\":1}"));
  }
}

TEST_F(ListenTest, CallFailures) {
  {
    SCOPED_TRACE("hang up without a reply: the service went away");
    OneShotServer srv(home_, "");
    auto res = Call(home_, {.method = "POST", .target = "/api/shutdown"}, {.deadline = After(2s)});
    ASSERT_FALSE(res);
    EXPECT_TRUE(IsNotRunning(res.error())) << res.error().message;
  }
  {
    SCOPED_TRACE("no reply before the deadline");
    OneShotServer srv(home_, "", /*hold=*/true);
    const auto start = Clock::now();
    auto res = Call(home_, {.target = "/api/sessions"}, {.deadline = After(100ms)});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().code, Code::kTimeout);
    // A lower bound guards against a timeout reported too early; the upper side is left open, as a
    // loaded machine may be slow.
    EXPECT_GE(Clock::now() - start, 100ms);
  }
  {
    SCOPED_TRACE("body above the limit");
    OneShotServer srv(home_,
                      "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x'));
    // The announced 100 bytes exceed the limit of 10, so the reply must fail even though it is
    // otherwise well formed.
    auto res = Call(home_, {.target = "/big"}, {.deadline = After(2s), .maxBody = 10});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().code, Code::kTooLarge);
  }
  {
    SCOPED_TRACE("body cut short by the peer");
    OneShotServer srv(home_, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(50000, 'x'));
    auto res = Call(home_, {.target = "/big"}, {.deadline = After(2s)});
    ASSERT_FALSE(res);
    // A hang-up after the reply has begun is a broken reply, unlike the first case, where nothing
    // arrived and the service counts as not running.
    EXPECT_EQ(res.error().code, Code::kIO);
    EXPECT_THAT(res.error().message, HasSubstr("partial message"));
  }
  {
    SCOPED_TRACE("body stalls past the deadline");
    // The same short body as before, but the connection stays open, so the client cannot tell that
    // the rest will not come and must stop at its deadline.
    OneShotServer srv(home_, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(50000, 'x'),
                      /*hold=*/true);
    auto res = Call(home_, {.target = "/big"}, {.deadline = After(100ms)});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().code, Code::kTimeout);
  }
  {
    SCOPED_TRACE("garbage reply");
    OneShotServer srv(home_, "NOT HTTP\r\n\r\n");
    auto res = Call(home_, {.target = "/"}, {.deadline = After(2s)});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().code, Code::kIO);
  }
  // The last server went out of scope and its listener removed the socket file, so this call
  // already fails while dialling.
  auto res = Call(home_, {.target = "/"}, {.deadline = After(2s)});
  ASSERT_FALSE(res);
  EXPECT_TRUE(IsNotRunning(res.error()));
}

}  // namespace
}  // namespace vesk::localipc
