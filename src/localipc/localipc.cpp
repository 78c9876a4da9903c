#include "localipc/localipc.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <thread>

// Nettle rather than OpenSSL: every client word and `vesk hook` names the
// socket, and OpenSSL is opened only by the code that signs or speaks TLS;
// loading libcrypto would be most of their start-up cost.
#include <nettle/sha2.h>

#include "osutil/unique_fd.h"

// The kernel's own pidfd of a socket's peer (Linux 6.5); the C library's
// headers may not name it yet.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace vesk::localipc {
namespace {

constexpr char kOccupied[] = "本机管理员通道已被占用";
constexpr char kTooLong[] = "数据目录的路径过长，本机管理员通道不可用";

// Lexical clean by POSIX rules: repeated and trailing separators go, "." and
// ".." are resolved, nothing is made absolute and no link is followed.
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(pos, end - pos);
    pos = end + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

bool fillAddr(const std::string& path, sockaddr_un& addr, socklen_t& len) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

Error errnoError(Code code, std::string_view what, int err) {
  return Error(code, fmt::format("{}：{}", what, std::strerror(err)));
}

// mkdir -p with 0700 for every folder it creates.
Status makeHome(const std::string& home) {
  std::string path = cleanPath(home);
  if (path == "." || path == "/") return {};
  std::size_t pos = path.front() == '/' ? 1 : 0;
  while (true) {
    std::size_t end = path.find('/', pos);
    std::string prefix = path.substr(0, end);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(Error::FromErrno(fmt::format("mkdir {}", prefix), errno));
    }
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::FromErrno("stat " + path, errno));
  if (!S_ISDIR(st.st_mode)) {
    return Fail(Code::kIO, fmt::format("数据目录 {} 不是文件夹", path));
  }
  // The home is ours to narrow; ignore a failure as the store writer does.
  if (st.st_uid == ::geteuid() && (st.st_mode & 0777) != 0700) ::chmod(path.c_str(), 0700);
  return {};
}

Status ensureSocketDir(const std::string& dir) {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && dir == xdg) {
    // The session manager owns this folder; it only has to exist.
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return Fail(Code::kIO, fmt::format("XDG_RUNTIME_DIR 指向的 {} 不是可用的目录", dir));
    }
    return {};
  }
  return EnsurePrivateDir(dir);
}

}  // namespace

std::string SocketName(std::string_view home) {
  const std::string clean = cleanPath(home);
  unsigned char digest[SHA256_DIGEST_SIZE];
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, clean.size(), reinterpret_cast<const uint8_t*>(clean.data()));
  sha256_digest(&ctx, sizeof digest, digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = "vesk-";
  for (int i = 0; i < 8; ++i) {
    name += kHex[digest[i] >> 4];
    name += kHex[digest[i] & 0xf];
  }
  name += ".sock";
  return name;
}

std::string SocketDir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  return fmt::format("/tmp/vesk-{}", ::geteuid());
}

std::string Endpoint(std::string_view home) { return SocketDir() + "/" + SocketName(home); }

Status EnsurePrivateDir(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(Error::FromErrno("lstat " + dir, errno));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(Error::FromErrno("mkdir " + dir, errno));
    }
    if (::lstat(dir.c_str(), &st) != 0) return Fail(Error::FromErrno("lstat " + dir, errno));
    // A umask can only have narrowed what we just made; bring it to 0700.
    if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0777) != 0700) {
      if (::chmod(dir.c_str(), 0700) == 0) st.st_mode = (st.st_mode & ~0777) | 0700;
    }
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0777) != 0700) {
    return Fail(
        Code::kPermission,
        fmt::format(
            "本机管理员通道的目录 {} 不安全（须是当前用户自己的、权限 0700 的文件夹），拒绝使用",
            dir));
  }
  return {};
}

// --- Listener ---------------------------------------------------------------

Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      lockFd_(std::exchange(other.lockFd_, -1)),
      path_(std::move(other.path_)) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    lockFd_ = std::exchange(other.lockFd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

Listener::~Listener() { Close(); }

void Listener::Close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (lockFd_ >= 0) {
    // Still under the lock, so the file is ours and not a newer listener's.
    ::unlink(path_.c_str());
    // The lock file itself stays: unlinking it would let two later listeners
    // lock two different files.
    ::close(std::exchange(lockFd_, -1));
  }
}

Result<Listener> ListenEndpoint(const std::string& path) {
  sockaddr_un addr;
  socklen_t addrLen = 0;
  if (!fillAddr(path, addr, addrLen)) return Fail(Code::kTooLarge, kTooLong);

  Listener l;
  l.path_ = path;
  const std::string lockPath = path + ".lock";
  l.lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (l.lockFd_ < 0) return Fail(Error::FromErrno("open " + lockPath, errno));
  if (::flock(l.lockFd_, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(std::exchange(l.lockFd_, -1));
    if (err == EWOULDBLOCK) return Fail(Code::kExists, kOccupied);
    return Fail(Error::FromErrno("flock " + lockPath, err));
  }
  // Holding the lock, any socket file still there was left by a listener
  // that died without cleaning up.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(Error::FromErrno("unlink " + path, errno));
  }
  l.fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (l.fd_ < 0) return Fail(Error::FromErrno("socket", errno));
  if (::bind(l.fd_, reinterpret_cast<sockaddr*>(&addr), addrLen) != 0) {
    return Fail(Error::FromErrno("bind " + path, errno));
  }
  // The folder is private already; the socket's own mode is the second wall.
  if (::chmod(path.c_str(), 0600) != 0) return Fail(Error::FromErrno("chmod " + path, errno));
  if (::listen(l.fd_, SOMAXCONN) != 0) return Fail(Error::FromErrno("listen " + path, errno));
  return l;
}

Result<Listener> Listen(std::string_view home) {
  TRY(makeHome(std::string(home)));
  const std::string dir = SocketDir();
  const std::string path = dir + "/" + SocketName(home);
  sockaddr_un addr;
  socklen_t addrLen = 0;
  if (!fillAddr(path, addr, addrLen)) return Fail(Code::kTooLarge, kTooLong);
  TRY(ensureSocketDir(dir));
  return ListenEndpoint(path);
}

Status CheckPeer(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Fail(Error::FromErrno("getsockopt SO_PEERCRED", errno));
  }
  if (cred.uid != ::geteuid()) {
    return Fail(Code::kPermission,
                fmt::format("本机管理员通道只接受当前用户的连接（对方 uid {}）", cred.uid));
  }
  return {};
}

int PeerPid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return 0;
  return static_cast<int>(cred.pid);
}

// --- who calls ----------------------------------------------------------------

bool IsSessionID(std::string_view s) {
  if (s.size() < 8 || s.size() > 64) return false;
  return std::ranges::all_of(s, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
  });
}

std::string SessionOf(const std::function<std::optional<std::string>(std::string_view)>& get) {
  for (std::string_view name : kSessionVars)
    if (std::optional<std::string> v = get(name); v && IsSessionID(*v)) return *v;
  return "";
}

namespace {

// What /proc/<pid>/stat tells of a process.
struct ProcStat {
  int ppid = -1;
  unsigned long long start = 0;  // clock ticks since boot
};

osutil::UniqueFd openProc(int pid) {
  return osutil::UniqueFd(::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The whole of `name` in the /proc folder `dir`; none when it cannot be read
// (the process has gone since the folder was opened, among others).
std::optional<std::string> readAt(int dir, const char* name) {
  osutil::UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

std::optional<ProcStat> statAt(int dir) {
  std::optional<std::string> line = readAt(dir, "stat");
  if (!line) return std::nullopt;
  // "pid (comm) S ppid ...": comm may hold any byte, so from the last ')'.
  const size_t close = line->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(*line).substr(close + 1);
  while (fields.size() < 20) {
    const size_t b = rest.find_first_not_of(' ');
    if (b == std::string_view::npos) break;
    rest.remove_prefix(b);
    const size_t e = std::min(rest.find(' '), rest.size());
    fields.push_back(rest.substr(0, e));
    rest.remove_prefix(e);
  }
  // Fields 3 (state) onwards: the parent is the 4th, the start time the 22nd.
  if (fields.size() < 20) return std::nullopt;
  ProcStat st;
  auto num = [](std::string_view f, auto& out) {
    auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), out);
    return ec == std::errc() && p == f.data() + f.size();
  };
  if (!num(fields[1], st.ppid) || !num(fields[19], st.start)) return std::nullopt;
  return st;
}

// Whether the process of `pidfd` has ended (a pidfd reads as ready then).
bool ended(int pidfd) {
  pollfd p{.fd = pidfd, .events = POLLIN, .revents = 0};
  const int n = ::poll(&p, 1, 0);
  return n != 0;  // ready, or the pidfd cannot be polled
}

// The /proc folder of the process `pidfd` holds under `pid`: opened first,
// then known to be that process's because it had not ended meanwhile (its
// number stays its own until then). What is read through the folder
// afterwards is of that process or fails.
osutil::UniqueFd procOf(int pid, int pidfd) {
  osutil::UniqueFd dir = openProc(pid);
  if (!dir || ended(pidfd)) return {};
  return dir;
}

int pidfdOpen(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

Peer::Peer(Peer&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      start_(std::exchange(other.start_, 0)) {}

Peer& Peer::operator=(Peer&& other) noexcept {
  if (this != &other) {
    if (pidfd_ >= 0) ::close(pidfd_);
    pid_ = std::exchange(other.pid_, 0);
    pidfd_ = std::exchange(other.pidfd_, -1);
    start_ = std::exchange(other.start_, 0);
  }
  return *this;
}

Peer::~Peer() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

Peer Peer::OfPid(int pid) {
  Peer p;
  if (pid <= 0) return p;
  const int pidfd = pidfdOpen(pid);
  if (pidfd < 0) return p;  // gone, or a thread's number rather than a process's
  p.pid_ = pid;
  p.pidfd_ = pidfd;
  if (osutil::UniqueFd dir = procOf(pid, pidfd))
    if (auto st = statAt(dir.Get())) p.start_ = st->start;
  return p;
}

Peer Peer::Of(int fd) {
  const int pid = PeerPid(fd);
  if (pid <= 0) return {};
  int pidfd = -1;
  socklen_t len = sizeof pidfd;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) != 0) {
    // Without the option (kernels before 6.5) the number is taken now: sound
    // while the caller is still there, as it is when it has just connected.
    // Any other failure means the caller is gone already.
    return errno == ENOPROTOOPT ? OfPid(pid) : Peer();
  }
  Peer p;
  p.pid_ = pid;
  p.pidfd_ = pidfd;
  if (osutil::UniqueFd dir = procOf(pid, pidfd))
    if (auto st = statAt(dir.Get())) p.start_ = st->start;
  return p;
}

bool AgentCaller(const Peer& peer, int servicePid) {
  if (peer.pidfd_ < 0 || peer.start_ == 0) return true;
  if (peer.pid_ == servicePid) return false;
  osutil::UniqueFd dir = procOf(peer.pid_, peer.pidfd_);
  if (!dir) return true;
  std::optional<ProcStat> st = statAt(dir.Get());
  if (!st || st->start != peer.start_) return true;
  std::optional<std::string> environ = readAt(dir.Get(), "environ");
  if (!environ) return true;
  auto get = [&](std::string_view name) -> std::optional<std::string> {
    for (std::string_view rest = *environ; !rest.empty();) {
      const size_t end = std::min(rest.find('\0'), rest.size());
      const std::string_view e = rest.substr(0, end);
      rest.remove_prefix(std::min(end + 1, rest.size()));
      if (e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=')
        return std::string(e.substr(name.size() + 1));
    }
    return std::nullopt;
  };
  if (!SessionOf(get).empty()) return true;
  // Up the parents. A parent is read by number, which another process takes
  // once the parent has ended and the child has moved to a reaper; so the
  // parent's folder counts only when, opened, its child still names it, and
  // a parent cannot have started after its child. Bounded, in case the table
  // changes under the walk.
  osutil::UniqueFd child = std::move(dir);
  ProcStat childStat = *st;
  for (int depth = 0; depth < 1024; ++depth) {
    const int p = childStat.ppid;
    if (p < 0 || p == servicePid) return true;
    // The top: trusted only while the caller is still the process taken.
    if (p <= 1) return ended(peer.pidfd_);
    osutil::UniqueFd parent = openProc(p);
    if (!parent) return true;  // gone meanwhile: its ancestry is unknown
    std::optional<ProcStat> again = statAt(child.Get());
    if (!again || again->ppid != p) return true;
    std::optional<ProcStat> parentStat = statAt(parent.Get());
    if (!parentStat || parentStat->start > childStat.start) return true;
    child = std::move(parent);
    childStat = *parentStat;
  }
  return true;
}

// --- Conn and dialing -------------------------------------------------------

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void Conn::Close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Result<Conn> DialEndpoint(const std::string& path, Deadline deadline) {
  sockaddr_un addr;
  socklen_t addrLen = 0;
  if (!fillAddr(path, addr, addrLen)) return Fail(Code::kTooLarge, kTooLong);
  while (true) {
    if (Clock::now() >= deadline) return Fail(Code::kTimeout, "连接本机管理员通道超时");
    Conn conn(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (conn.fd() < 0) return Fail(Error::FromErrno("socket", errno));
    if (::connect(conn.fd(), reinterpret_cast<sockaddr*>(&addr), addrLen) == 0) {
      if (auto peer = CheckPeer(conn.fd()); !peer) {
        return Fail(Code::kPermission,
                    fmt::format("本机管理员通道 {} 不是当前用户开的，拒绝连接", path));
      }
      return conn;
    }
    const int err = errno;
    switch (err) {
      case EAGAIN: {
        // Every accept slot is taken: try again in a short slice.
        auto left = deadline - Clock::now();
        auto slice = std::min<Clock::duration>(left, std::chrono::milliseconds(10));
        if (slice > Clock::duration::zero()) std::this_thread::sleep_for(slice);
        continue;
      }
      case ENOENT:
      case ECONNREFUSED:
      case ENOTDIR:
        return Fail(errnoError(Code::kUnavailable, "本机服务没有运行，连不上 " + path, err));
      case EINTR:
        continue;
      default:
        return Fail(errnoError(Code::kIO, "连接本机管理员通道 " + path + " 失败", err));
    }
  }
}

Result<Conn> Dial(std::string_view home, Deadline deadline) {
  return DialEndpoint(Endpoint(home), deadline);
}

bool IsNotRunning(const Error& err) { return err.code == Code::kUnavailable; }

bool IsPathTooLong(const Error& err) {
  return err.code == Code::kTooLarge && err.message == kTooLong;
}

bool ProbeAdmin(std::string_view home) {
  return Dial(home, After(std::chrono::milliseconds(500))).has_value();
}

std::string Response::Get(std::string_view name) const {
  for (const auto& h : headers) {
    if (h.name.size() == name.size() &&
        ::strncasecmp(h.name.data(), name.data(), name.size()) == 0) {
      return h.value;
    }
  }
  return "";
}

Result<Response> Call(std::string_view home, const Request& req, const CallOptions& opt) {
  return RoundTrip(TRY(Dial(home, opt.deadline)), req, opt);
}

Result<Response> CallEndpoint(const std::string& path, const Request& req, const CallOptions& opt) {
  return RoundTrip(TRY(DialEndpoint(path, opt.deadline)), req, opt);
}

}  // namespace vesk::localipc
