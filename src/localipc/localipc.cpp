#include "localipc/localipc.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

// Nettle rather than OpenSSL: every client word and `vesk hook` names the
// socket, and OpenSSL is opened only by the code that signs or speaks TLS;
// loading libcrypto would be most of their start-up cost.
#include <nettle/sha2.h>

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

// The parent of `pid` from /proc/<pid>/stat; -1 when it cannot be read.
int parentOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return -1;
  // "pid (comm) S ppid ...": comm may hold any byte, so from the last ')'.
  const size_t close = line.rfind(')');
  if (close == std::string::npos || close + 4 > line.size()) return -1;
  const char* p = line.c_str() + close + 4;
  char* end = nullptr;
  const long ppid = std::strtol(p, &end, 10);
  return end == p ? -1 : static_cast<int>(ppid);
}

// The environment `pid` started with; none when it cannot be read.
std::optional<std::vector<std::string>> environOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::string> env;
  for (std::string e; std::getline(in, e, '\0');) env.push_back(std::move(e));
  return env;
}

}  // namespace

bool AgentCaller(int pid, int servicePid) {
  if (pid <= 0) return true;
  if (pid == servicePid) return false;
  auto env = environOf(pid);
  if (!env) return true;
  auto get = [&](std::string_view name) -> std::optional<std::string> {
    for (const std::string& e : *env)
      if (e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=') return e.substr(name.size() + 1);
    return std::nullopt;
  };
  if (!SessionOf(get).empty()) return true;
  // Bounded, in case the table changes under the walk.
  int p = pid;
  for (int depth = 0; depth < 1024; ++depth) {
    p = parentOf(p);
    if (p < 0) return true;  // gone meanwhile: its ancestry is unknown
    if (p == servicePid) return true;
    if (p <= 1) return false;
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
