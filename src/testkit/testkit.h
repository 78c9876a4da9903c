// Helpers for the components' tests: temporary folders, scoped environment
// variables, log capture, whole-file reads and writes, a free port and a
// small file system to fill. Header-only; link
// `vesk_testkit`.
//
//   testkit::TempDir tmp;                    // removed with all it holds
//   std::string p = tmp.Write("a/b.txt", "x");  // parents made
//   testkit::ScopedEnv env("HOME", tmp.path());
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"

namespace vesk::testkit {

// A fresh folder under the system's temporary folder. The destructor gives
// the owner back every right a test took away (a read-only or unreadable
// subfolder) and removes everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vesk-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
      }
    }
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `name` inside the folder (not cleaned: "a/../b" stays as it is).
  std::string Path(std::string_view name) const { return path_ + "/" + std::string(name); }
  std::string operator/(std::string_view name) const { return Path(name); }

  // Writes `content` to `name` (replacing it), making missing parents;
  // returns the file's path.
  std::string Write(std::string_view name, std::string_view content) const {
    std::string p = Path(name);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path(), ec);
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(content.data(), content.size());
    return p;
  }
  void Append(std::string_view name, std::string_view content) const {
    std::ofstream(Path(name), std::ios::binary | std::ios::app).write(content.data(), content.size());
  }

 private:
  std::string path_;
};

// Services running in this process (tests/support's in-process service
// counts them). Their threads read the environment, and adding a variable
// may move glibc's table from under such a read: a crash, seldom.
inline std::atomic<int>& ServicesRunningHere() {
  static std::atomic<int> n{0};
  return n;
}

// Sets environment variables for one scope and restores the old values (or
// their absence) on destruction. A variable that is new is refused while a
// service runs in this process: set it before the start.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const std::string& name, const std::string& value) { Set(name, value.c_str()); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  // A null value unsets the variable.
  void Set(const std::string& name, const char* value) {
    if (!saved_.contains(name)) {
      const char* old = ::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      if (ServicesRunningHere().load() > 0 && !::getenv(name.c_str())) {
        std::fprintf(stderr, "ScopedEnv: %s is new while a service runs in this process; set it before the start\n",
                     name.c_str());
        std::abort();
      }
      ::setenv(name.c_str(), value, 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Collects the log lines written while it is alive.
class LogCapture {
 public:
  LogCapture() {
    SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() { SetLogSink(nullptr); }

  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The whole file; "" when it cannot be read.
inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the file's bytes, making missing parents.
inline void WriteAll(const std::string& path, std::string_view bytes) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
}

// A request over the Unix socket `socket` made by curl, a child of this
// process, as an agent's tools make theirs; the body goes through `bodyFile`.
// Status 0 when curl gave no answer.
struct CurlReply {
  int status = 0;
  std::string body;
};
inline CurlReply CurlOverSocket(const std::string& socket, std::string_view method, std::string_view target,
                                std::string_view body, const std::string& bodyFile) {
  WriteAll(bodyFile, body);
  std::string cmd = "curl -sS --max-time 30 --unix-socket '" + socket + "' -X " + std::string(method) +
                    " -H 'Content-Type: application/json' --data-binary @'" + bodyFile +
                    "' -w '\\n%{http_code}' 'http://vesk" + std::string(target) + "'";
  std::string raw;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) raw.append(buf, n);
    ::pclose(f);
  }
  const size_t nl = raw.rfind('\n');
  if (nl == std::string::npos) return {};
  return {std::atoi(raw.c_str() + nl + 1), raw.substr(0, nl)};
}

// The permission bits of `path` (links followed); 0 when it cannot be examined.
inline unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The first port of the kernel's ephemeral range (what a bind to port 0 or an
// outgoing connection is given).
inline int EphemeralLow() {
  int lo = 32768, hi = 60999;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d %d", &lo, &hi) != 2) lo = 32768;
    std::fclose(f);
  }
  return lo;
}

// Claims `port` for this test process for ten minutes: a marker file in a
// folder every test process shares (the web tests' picker uses it too), so
// that two tests never pick the same port in the moment between the check
// and the bind. A marker older than that is taken over.
inline bool ClaimPort(int port) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/vesk-test-ports";
  ::mkdir(dir.c_str(), 0777);
  const std::string mark = dir + "/" + std::to_string(port);
  const int fd = ::open(mark.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  struct stat st {};
  if (errno != EEXIST || ::stat(mark.c_str(), &st) != 0 || ::time(nullptr) - st.st_mtime < 600) return false;
  return ::utimensat(AT_FDCWD, mark.c_str(), nullptr, 0) == 0;
}

// A free loopback TCP port (closed again; the code under test binds it next).
// It is picked at random below the ephemeral range: a port from that range
// can be handed to another test's connection or listener before the code
// under test binds it ("address already in use").
inline int FreePort() {
  auto tryBind = [](int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    int got = -1;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      got = ntohs(addr.sin_port);
    ::close(fd);
    return got;
  };
  constexpr int kLow = 10000;
  const int high = EphemeralLow();
  if (high > kLow + 1000) {
    static std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    static std::mutex mu;
    for (int i = 0; i < 100; ++i) {
      int port;
      {
        std::lock_guard lock(mu);
        port = kLow + static_cast<int>(pick() % static_cast<unsigned>(high - kLow));
      }
      if (tryBind(port) == port && ClaimPort(port)) return port;
    }
  }
  return tryBind(0);
}

// Keeps SIGCHLD off this thread while it lives; hold one around a read with
// SO_RCVTIMEO. A child's exit signal is dropped only while no thread blocks
// it, but glibc blocks every signal for a moment in each pthread_create and
// each process start, and one arriving then is queued and lands on any
// thread: there a timed socket read fails with EINTR, not resumed.
class ChildSignalBlocked {
 public:
  ChildSignalBlocked() {
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    ::pthread_sigmask(SIG_BLOCK, &chld, &old_);
  }
  ~ChildSignalBlocked() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  ChildSignalBlocked(const ChildSignalBlocked&) = delete;
  ChildSignalBlocked& operator=(const ChildSignalBlocked&) = delete;

 private:
  sigset_t old_;
};

// What `fd` sends until it closes, fails or its receive timeout passes.
inline std::string ReadToEnd(int fd) {
  ChildSignalBlocked quiet;
  std::string out;
  char buf[16384];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// A stream socket connected to `port` on 127.0.0.1; -1 when that fails.
inline int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The names in a folder, sorted.
inline std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Holds whoever waits on it until `Open`; shared through a `shared_ptr` by
// callbacks that may outlive the test that made it (a probe left hanging).
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;  // guarded by mu_
};

// A small file system of its own (a tmpfs of `bytes`) mounted on an
// existing empty folder, for what a full disk does to the code writing
// there; unmounted when it goes. Mounting needs the right to mount (root, or
// CAP_SYS_ADMIN): `error()` tells when it could not be had.
class SmallDisk {
 public:
  SmallDisk(std::string path, size_t bytes) : path_(std::move(path)) {
    const std::string opts = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0)
      error_ = "mount tmpfs on " + path_ + ": " + std::strerror(errno);
  }
  ~SmallDisk() {
    if (error_.empty()) ::umount2(path_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // Takes the free space with a filler file (".filler" at the top), all of
  // it or all but about `leave` bytes (whole pages).
  void Fill(size_t leave = 0) {
    int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string chunk(1 << 16, 'x');
    for (size_t piece : {chunk.size(), size_t{4096}, size_t{1}})
      while (::write(fd, chunk.data(), piece) > 0) {
      }
    if (leave > 0) {
      struct stat st {};
      const off_t give = static_cast<off_t>((leave + 4095) / 4096 * 4096);
      if (::fstat(fd, &st) == 0) (void)!::ftruncate(fd, st.st_size > give ? st.st_size - give : 0);
    }
    ::close(fd);
  }
  // Gives the filler's space back. A child forked while the filler was open
  // holds it until it runs its program, so the space may come back a moment
  // after the unlink.
  void Free() {
    const int64_t before = Available();
    if (::unlink(filler().c_str()) != 0) return;
    for (int i = 0; i < 500 && Available() <= before; ++i) ::usleep(2000);
  }
  // Bytes free for a writer now.
  int64_t Available() const {
    struct statvfs v {};
    if (::statvfs(path_.c_str(), &v) != 0) return -1;
    return static_cast<int64_t>(v.f_bavail) * static_cast<int64_t>(v.f_frsize);
  }

 private:
  std::string filler() const { return path_ + "/.filler"; }

  std::string path_;
  std::string error_;
};

}  // namespace vesk::testkit
