// The control commands and the helpers they share with other commands.
#include "daemon/daemon.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "config/config.h"
#include "config/files.h"
#include "daemon/internal.h"
#include "localipc/localipc.h"
#include "osutil/procgroup.h"
#include "osutil/unique_fd.h"

namespace vesk::daemon {
namespace {

using namespace std::chrono_literals;

// Connects to 127.0.0.1:port before `deadline`.
Result<localipc::Conn> dialLoopback(int port, localipc::Deadline deadline) {
  localipc::Conn conn(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (conn.fd() < 0) return Fail(Error::FromErrno("socket", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(conn.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return conn;
  if (errno != EINPROGRESS) return Fail(Error::FromErrno("connect", errno));
  while (true) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - localipc::Clock::now());
    if (left <= 0ms) return Fail(Code::kTimeout, "connect: 超时");
    pollfd pfd{conn.fd(), POLLOUT, 0};
    int rc = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return Fail(Error::FromErrno("poll", errno));
    if (rc == 0) continue;
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(conn.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return Fail(Error::FromErrno("connect", err));
    return conn;
  }
}

// A service process that `stop` waits for, held by a pidfd: its number may
// pass to another process once it has ended, the pidfd never does.
class ServiceProc {
 public:
  ServiceProc() = default;
  // The process `pid` when it runs this program; none otherwise.
  static ServiceProc Of(int pid) {
    ServiceProc p;
    if (pid <= 0) return p;
    osutil::UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    // Checked after the pidfd was taken, so the check is of the process it holds.
    if (!fd || !RunsThisProgram(pid)) return p;
    p.fd_ = std::move(fd);
    if (p.Ended()) p.fd_.Reset();
    return p;
  }
  bool Known() const { return static_cast<bool>(fd_); }
  // Whether it has ended; true for none.
  bool Ended() const {
    if (!fd_) return true;
    pollfd p{.fd = fd_.Get(), .events = POLLIN, .revents = 0};
    return ::poll(&p, 1, 0) == 1;
  }
  void Signal(int sig) const {
    if (fd_) (void)::syscall(SYS_pidfd_send_signal, fd_.Get(), sig, nullptr, 0);
  }

 private:
  osutil::UniqueFd fd_;
};

// The service deletes `server.pid` itself just before it ends, and closes
// its port early in its stop, so neither alone says that it has gone.
bool gone(const config::Config& cfg, const ServiceProc& service) {
  return service.Ended() && !Alive().alive && !Running(cfg).up;
}

// Waits up to `rounds` × `pause` for the service to be gone.
void waitGone(const config::Config& cfg, const ServiceProc& service, int rounds, std::chrono::milliseconds pause) {
  for (int i = 0; i < rounds; ++i) {
    if (gone(cfg, service)) return;
    std::this_thread::sleep_for(pause);
  }
}

struct Asked {
  bool ok = false;
  ServiceProc service;  // the process that took the request
};

// POST /api/shutdown on the admin socket. The listening end of the socket
// is the service itself (SO_PEERCRED), taken while the connection is open
// so the number is still its own: a service that `server.pid` does not
// name (one started at logon or by an update, or `serve`) is found so too.
Asked askShutdown() {
  const auto deadline = localipc::After(2s);
  auto conn = localipc::Dial(config::Home(), deadline);
  if (!conn) return {};
  Asked asked{.service = ServiceProc::Of(localipc::PeerPid(conn->fd()))};
  auto res = localipc::RoundTrip(std::move(*conn), {.method = "POST", .target = "/api/shutdown"},
                                 {.deadline = deadline});
  asked.ok = res && res->status < 300;
  return asked;
}

}  // namespace

std::string PidFile() { return config::Home() + "/server.pid"; }
std::string LogFile() { return config::Home() + "/server.log"; }
std::string TunnelLog() { return config::Home() + "/tunnel.log"; }

std::string Exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return "vesk";
  return p.string();
}

bool RunsThisProgram(int pid) {
  std::error_code ec;
  auto p = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  if (ec) return false;
  return p.string() == Exe();
}

std::optional<int> LockHolder(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto text = config::ReadFile("/proc/locks");
  if (!text) return std::nullopt;
  // "1: FLOCK  ADVISORY  WRITE 4242 fd:01:123456 0 EOF"; waiters carry "->".
  const std::string id =
      fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev), st.st_ino);
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string num, kind, advisory, mode, pid, where;
    words >> num >> kind;
    if (kind == "->") continue;
    words >> advisory >> mode >> pid >> where;
    if (kind != "FLOCK" || where != id) continue;
    int n = 0;
    auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), n);
    if (ec == std::errc() && end == pid.data() + pid.size() && n > 0) return n;
  }
  return std::nullopt;
}

namespace {

// The NUL-separated entries of /proc/<pid>/<what>.
std::vector<std::string> procList(int pid, std::string_view what) {
  std::vector<std::string> out;
  auto text = config::ReadFile(fmt::format("/proc/{}/{}", pid, what));
  if (!text) return out;
  std::string_view s = *text;
  while (!s.empty()) {
    const auto nul = s.find('\0');
    out.emplace_back(s.substr(0, nul));
    if (nul == std::string_view::npos) break;
    s.remove_prefix(nul + 1);
  }
  return out;
}

std::string ownEnv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// Whether `pid` was started as a service (`_daemon` or `serve`) with the
// same variables that pick the data home as ours. Differently spelled
// settings of one home count as another home: the safe side for a kill.
bool startedForThisHome(int pid) {
  const auto args = procList(pid, "cmdline");
  if (args.size() < 2 || (args[1] != "_daemon" && args[1] != "serve")) return false;
  const auto env = procList(pid, "environ");
  for (const char* name : {"VESK_HOME", "XDG_DATA_HOME", "HOME"}) {
    if (osutil::GetEnv(env, name).value_or("") != ownEnv(name)) return false;
  }
  const std::string home = ownEnv("VESK_HOME");
  if (!home.empty() && home.front() != '/') {
    // A relative home is read against each process's own folder.
    std::error_code a, b;
    if (std::filesystem::read_symlink(fmt::format("/proc/{}/cwd", pid), a) !=
            std::filesystem::current_path(b) ||
        a || b) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool ServesThisHome(int pid) {
  if (!RunsThisProgram(pid)) return false;
  // The service of a home holds the lock beside its admin socket; whoever
  // holds it is the one.
  if (auto holder = LockHolder(localipc::Endpoint(config::Home()) + ".lock")) return *holder == pid;
  // No admin socket (a home whose path is too long for one).
  return startedForThisHome(pid);
}

void EnsureData() {
  const std::string home = config::Home();
  (void)config::MakeDirs(home);
  (void)config::ProtectPath(home);
}

Probe Answers(int port, std::string_view path, std::chrono::milliseconds timeout) {
  const auto deadline = localipc::After(timeout);
  auto conn = dialLoopback(port, deadline);
  if (!conn) return {};
  auto res = localipc::RoundTrip(
      std::move(*conn), {.method = "GET", .target = std::string(path)},
      {.deadline = deadline, .maxBody = 1 << 20, .host = fmt::format("127.0.0.1:{}", port)});
  if (!res) return {};
  return {.up = res->status == 401, .version = res->Get("X-Vesk-Version")};
}

Probe Running(const config::Config& cfg) { return Answers(cfg.Port(), "/api/sessions", 3s); }

bool AdminAnswers(std::chrono::milliseconds timeout) {
  // A small admin-only reply: the admin socket keeps its own budget, so it
  // answers whatever floods the other entries.
  localipc::Request req{.method = "GET", .target = "/api/devices"};
  return localipc::Call(config::Home(), req, {.deadline = localipc::After(timeout), .maxBody = 1 << 20}).has_value();
}

bool Up(const config::Config& cfg) { return AdminAnswers(2s) || Running(cfg).up; }

PidState Alive() {
  auto text = config::ReadFile(PidFile());
  if (!text) return {};
  std::string_view s = *text;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  int pid = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), pid);
  if (ec != std::errc() || end != s.data() + s.size() || pid <= 0) return {};
  return {.pid = pid, .alive = osutil::ProcessAlive(pid)};
}

bool WaitUp(const config::Config& cfg) {
  for (int i = 1; i <= 50; ++i) {
    // The command line's way in first; a service whose admin socket cannot
    // open (a data home too deep for a socket path) still counts at the end.
    if (AdminAnswers(1s) || (i >= 41 && Running(cfg).up)) return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

std::string Tail(const std::string& path, int n) {
  auto text = config::ReadFile(path);
  if (!text) return "";
  std::string_view s = *text;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  if (n <= 0) return "";
  std::size_t start = s.size();
  for (int lines = 0; start > 0; --start) {
    if (s[start - 1] == '\n' && ++lines == n) break;
  }
  return std::string(s.substr(start));
}

Result<int> StartDetached(const std::string& program, const std::vector<std::string>& words,
                          const std::vector<std::string>& extraEnv) {
  const std::string logPath = LogFile();
  osutil::UniqueFd logFd(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!logFd) return Fail(Error::FromErrno("open " + logPath, errno));

  std::vector<std::string> env = osutil::Environ();
  for (const auto& entry : extraEnv) {
    const auto eq = entry.find('=');
    osutil::SetEnv(env, entry.substr(0, eq), eq == std::string::npos ? "" : entry.substr(eq + 1));
  }
  // A session of its own: no controlling terminal and no job-control signals
  // from the shell that ran `start`; it outlives this process.
  auto child = TRY(osutil::StartProcGroup({
      .program = program,
      .args = words,
      .env = std::move(env),
      .in = osutil::Stdio::kNull,
      .out = osutil::Stdio::kFd,
      .err = osutil::Stdio::kFd,
      .outFd = logFd.Get(),
      .errFd = logFd.Get(),
      .newSession = true,
      .onDestroy = osutil::OnDestroy::kDetach,
  }));
  return child->Pid();
}

Result<int> StartDetached(const std::string& program, const std::vector<std::string>& words) {
  return StartDetached(program, words, {});
}

vesk::Status StartService(const config::Config&) {
  std::vector<std::string> env;
  // An isolated daemon outlives `vesk start` but not whatever ran it.
  if (const char* h = std::getenv("VESK_HOME"); h != nullptr && *h != '\0') {
    env.push_back(fmt::format("{}={}", kGuardParentEnv, ::getppid()));
  }
  // The daemon writes `server.pid` itself once it holds the home, so a
  // daemon that loses a race for the port or the home is never recorded.
  (void)TRY(StartDetached(Exe(), {"_daemon"}, env));
  return {};
}

vesk::Status CheckPorts(const config::Config& cfg) {
  for (auto [key, port] : {std::pair{"port", cfg.Port()}, std::pair{"tlsPort", cfg.TLSPort()}}) {
    if (port < 1 || port > 65535) {
      return Fail(Code::kInvalid,
                  fmt::format("config.json 里的 {} 是 {}，端口只能在 1 到 65535 之间", key, port));
    }
  }
  return {};
}

vesk::Status Start(const config::Config& cfg) {
  // Checked before the probe, which would reach a wrapped port.
  TRY(CheckPorts(cfg));
  if (Running(cfg).up) {
    fmt::print("服务已在运行\n");
    std::fflush(stdout);
    return {};
  }
  EnsureData();
  TRY(StartService(cfg));
  if (!WaitUp(cfg)) {
    fmt::print("{}\n", Tail(LogFile(), 20));
    std::fflush(stdout);
    return Fail(Code::kUnavailable, "启动失败，详见以上报错");
  }
  // The daemon records itself just after its entries opened: wait for that
  // too, so that `stop` right after `start` finds it.
  for (int i = 0; i < 50 && !Alive().alive; ++i) std::this_thread::sleep_for(20ms);
  return {};
}

bool RequestAdminShutdown() { return askShutdown().ok; }

bool StopService(const config::Config& cfg, const Neighbours& n) {
  const PidState before = Alive();
  ServiceProc recorded = before.alive && ServesThisHome(before.pid) ? ServiceProc::Of(before.pid) : ServiceProc();
  Asked asked = askShutdown();
  bool result = asked.ok;
  // The one to wait for: the service that took the request, else the recorded one.
  const ServiceProc& service = asked.ok && asked.service.Known() ? asked.service : recorded;
  // As long as the service's own stop may take (its agents get 4 s, what
  // they left behind 2 s more, its tunnel 3 s), so that it ends in order.
  constexpr int kStopRounds = 80;
  if (result) waitGone(cfg, service, kStopRounds, 150ms);
  // One that outlasts that: the recorded one, else the one that was asked.
  ServiceProc stuck;
  if (auto st = Alive(); st.alive && ServesThisHome(st.pid)) stuck = ServiceProc::Of(st.pid);
  const ServiceProc& target = stuck.Known() ? stuck : service;
  if (!target.Ended()) {
    // Ask first, then insist: a service that still answers signals gets to
    // run its stop sequence. One that took the request is stopping already;
    // one that did not starts its stop now and gets as long for it.
    target.Signal(SIGTERM);
    const int rounds = result ? 30 : kStopRounds * 150 / 100;
    for (int i = 0; i < rounds && !target.Ended(); ++i) std::this_thread::sleep_for(100ms);
    if (!target.Ended()) target.Signal(SIGKILL);
    result = true;
  }
  if (n.stopTunnels) n.stopTunnels();
  if (result) waitGone(cfg, service, 50, 200ms);
  ::unlink(PidFile().c_str());
  return result;
}

bool Status(const config::Config& cfg, const Neighbours& n) {
  const char* h = std::getenv("VESK_HOME");
  const bool isolated = h != nullptr && *h != '\0';
  const bool up = Up(cfg);
  fmt::print("{}\n", up ? "服务运行中" : "服务未运行");
  if (isolated) {
    fmt::print("开机自启：不涉及（设了 VESK_HOME，自启只管默认的数据目录）\n");
  } else if (n.autostartInstalled && n.autostartInstalled()) {
    fmt::print("开机自启：已安装\n");
  } else {
    fmt::print("开机自启：未安装（vesk install）\n");
  }
  if (!isolated) {
    if (n.pluginInstalled && n.pluginInstalled()) {
      fmt::print("插件 vesk-status：已安装（可在 Claude Code 的 /plugin 中停用）\n");
    } else {
      fmt::print("插件 vesk-status：未安装（vesk install），会话状态靠每秒读文件\n");
    }
  }
  fmt::print("程序：{}\n", Exe());
  std::fflush(stdout);
  return up;
}

void Log() {
  fmt::print("{}\n", Tail(LogFile(), 30));
  struct stat st {};
  if (::stat(TunnelLog().c_str(), &st) == 0) {
    fmt::print("---- 远程服务\n{}\n", Tail(TunnelLog(), 10));
  }
  std::fflush(stdout);
}

}  // namespace vesk::daemon
