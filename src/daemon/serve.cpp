// The service's main task (`serve` and `_daemon`) and the guard that keeps
// an isolated test instance from outliving whoever started it.
#include "base/safe.h"
#include "base/strings.h"
#include "daemon/daemon.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "claude/env.h"
#include "config/config.h"
#include "config/files.h"
#include "daemon/internal.h"
#include "osutil/memory.h"
#include "osutil/procgroup.h"
#include "server/server.h"

namespace vesk::daemon {
namespace {

using namespace std::chrono_literals;

constexpr char kParentGone[] = "启动它的进程已经退出，测试服务跟着停";

bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

enum class Why { kRestart, kShutdown, kSignal, kGuard };

struct Reason {
  Why why = Why::kShutdown;
  std::string text;  // the new program (restart) or the guard's message
};

// A pipe whose read end becomes readable once `Notify` was called: wakes the
// service's main thread, which waits on it beside the signals and the guard.
class WakePipe {
 public:
  WakePipe() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
  }
  ~WakePipe() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;
  int fd() const { return fds_[0]; }
  void Notify() {
    if (fds_[1] >= 0) (void)!::write(fds_[1], "x", 1);
  }

 private:
  int fds_[2];
};

// The first of several reasons to stop; later ones are dropped.
class FirstReason {
 public:
  void Post(Reason r) {
    {
      std::lock_guard lock(mu_);
      if (reason_) return;
      reason_ = std::move(r);
    }
    wake_.Notify();
  }
  std::optional<Reason> Peek() {
    std::lock_guard lock(mu_);
    return reason_;
  }
  int fd() const { return wake_.fd(); }

 private:
  std::mutex mu_;
  std::optional<Reason> reason_;  // guarded by mu_
  WakePipe wake_;
};

// SIGTERM and SIGINT arrive through a self-pipe: the handler only writes a
// byte, and children start with default dispositions again.
int gSignalPipe[2] = {-1, -1};

void onSignal(int sig) {
  const unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(gSignalPipe[1], &b, 1);
}

class SignalWatch {
 public:
  SignalWatch() {
    if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, &oldTerm_);
    ::sigaction(SIGINT, &sa, &oldInt_);
    installed_ = true;
  }
  ~SignalWatch() {
    if (!installed_) return;
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
    ::sigaction(SIGINT, &oldInt_, nullptr);
    ::close(std::exchange(gSignalPipe[0], -1));
    ::close(std::exchange(gSignalPipe[1], -1));
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
  int fd() const { return installed_ ? gSignalPipe[0] : -1; }

 private:
  struct sigaction oldTerm_ {
  }, oldInt_{};
  bool installed_ = false;
};

struct GuardParent {
  int pid = 0;
  // Handed over by `vesk start` (the process that ran it), so our own parent
  // id is expected to change and only that process's end counts.
  bool handedOver = false;
};

// The process an isolated instance must not outlive. Read once and removed
// from the environment, so the service's children do not inherit it.
GuardParent guardParent() {
  GuardParent g{.pid = static_cast<int>(::getppid())};
  const std::string name(kGuardParentEnv);
  if (const char* v = std::getenv(name.c_str()); v != nullptr && *v != '\0') {
    std::string_view s = v;
    int pid = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), pid);
    if (ec == std::errc() && end == s.data() + s.size() && pid > 0) {
      g = {.pid = pid, .handedOver = true};
    }
  }
  ::unsetenv(name.c_str());
  return g;
}

// Tells when the watched parent ended or the lifetime is used up. Checked by
// the main thread between its waits, which also watch `fd()`.
class Guard {
 public:
  Guard(GuardParent parent, std::chrono::seconds ttl) : parent_(parent), ttl_(ttl) {
    if (parent.pid >= 2) {
      pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, parent.pid, 0));
      if (pidfd_ < 0 && !osutil::ProcessAlive(parent.pid)) parentGone_ = true;
    }
  }
  ~Guard() {
    if (pidfd_ >= 0) ::close(pidfd_);
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  int fd() const { return pidfd_; }
  void ParentEnded() { parentGone_ = true; }

  std::optional<std::string> Check() {
    if (!parentGone_ && parent_.pid > 1) {
      parentGone_ = parent_.handedOver ? !osutil::ProcessAlive(parent_.pid)
                                       : static_cast<int>(::getppid()) != parent_.pid;
    }
    if (parentGone_) return std::string(kParentGone);
    if (ttl_ > 0s && std::chrono::steady_clock::now() - start_ >= ttl_)
      return fmt::format("测试服务跑满 {}，自动停", CompactDuration(ttl_));
    return std::nullopt;
  }

 private:
  GuardParent parent_;
  std::chrono::seconds ttl_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  int pidfd_ = -1;
  bool parentGone_ = false;
};

// The main thread's wait for the first reason to stop: its own wake, the
// signals and (for an isolated instance) the guard, polled every `tick`.
Reason awaitFirst(FirstReason& first, SignalWatch& signals, Guard* guard, std::chrono::milliseconds tick) {
  for (;;) {
    if (auto r = first.Peek()) return *r;
    if (guard)
      if (auto why = guard->Check()) {
        first.Post({.why = Why::kGuard, .text = *why});
        continue;
      }
    pollfd fds[3] = {{first.fd(), POLLIN, 0}, {signals.fd(), POLLIN, 0}, {guard ? guard->fd() : -1, POLLIN, 0}};
    int rc = ::poll(fds, 3, guard ? static_cast<int>(tick.count()) : -1);
    if (rc < 0 && errno != EINTR) {
      // No wait is left to us: better to stop than to spin.
      first.Post({.why = Why::kSignal});
      continue;
    }
    if (rc <= 0) continue;
    if ((fds[1].revents & POLLIN) != 0) first.Post({.why = Why::kSignal});
    if ((fds[2].revents & POLLIN) != 0) guard->ParentEnded();
  }
}

// Nothing the service started, nor what they started and left to us,
// outlives it: a detached agent tool would otherwise run on under init.
void endLeftovers() { osutil::EndDescendants(1s, 2s); }

// Completion flag of a task that may be abandoned after a bounded wait.
struct DoneFlag {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
  void Set() {
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
  }
  bool WaitFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [&] { return done; });
  }
};

}  // namespace

std::chrono::seconds TestTTL() {
  constexpr std::chrono::seconds kDefault = 3h;
  const char* v = std::getenv("VESK_TEST_TTL");
  if (v == nullptr || *v == '\0') return kDefault;
  std::string_view s = v;
  long long n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || n < 0) return kDefault;
  return std::chrono::seconds(n);
}

std::string CompactDuration(std::chrono::seconds d) { return DurationString(d); }

int Serve(std::shared_ptr<config::Config> cfg, Mode mode, std::vector<std::string> words,
          const Neighbours& n) {
  server::InstallLogSink();
  // What the service keeps is private; what its children make for the
  // person (agents, shell commands, the browser) gets the person's mask.
  osutil::SetChildUmask(osutil::CurrentUmask());
  config::UseOwnerOnlyUmask();
  ::signal(SIGPIPE, SIG_IGN);
  // A burst of large pictures or bodies must not stay with the service.
  osutil::GiveBackBlocksOf(size_t{1} << 20);
  const bool isolated = envSet("VESK_HOME");
  const GuardParent parent = guardParent();

  EnsureData();
  if (n.migrate) n.migrate([](std::string_view line) { vesk::Log(line); });
  cfg->Reload();
  if (auto ports = CheckPorts(*cfg); !ports) {
    vesk::Logf("服务启动失败：{}", ports.error().message);
    return 1;
  }
  std::stop_source ctx;  // the side tasks run until the service has stopped

  auto built = server::Server::New(cfg);
  if (!built) {
    vesk::Logf("服务启动失败：{}", built.error().message);
    return 1;
  }
  std::unique_ptr<server::Server> srv = std::move(*built);
  if (n.beforeRun) n.beforeRun(*srv);
  auto stop = srv->Run(mode == Mode::kDaemon || envSet("VESK_DAEMON"));
  if (!stop) {
    vesk::Logf("服务启动失败：{}", stop.error().message);
    ctx.request_stop();
    endLeftovers();
    return 1;
  }
  // Only now, with the home's lock ours: the children a crashed service of
  // this home left are its own, not another live service's.
  claude::AdoptChildRecord(config::Home());
  // Recorded only now: the entries are open and the home's lock is ours.
  const int self = static_cast<int>(::getpid());
  if (mode == Mode::kDaemon)
    if (vesk::Status st = config::WriteFile(PidFile(), fmt::format("{}\n", self)); !st)
      vesk::Logf("写入 server.pid 失败：{}", st.error().message);

  std::vector<std::jthread> sideTasks;
  if (mode == Mode::kDaemon && !isolated) {
    if (n.anyAgentInstalled && n.syncSkills && n.anyAgentInstalled()) n.syncSkills();
    if (n.dropOldHooks) {
      auto dropped = n.dropOldHooks();
      if (!dropped) {
        vesk::Logf("没删掉 settings.json 里 Fernhop 的旧钩子：{}", dropped.error().message);
      } else if (*dropped > 0) {
        vesk::Logf(
            "已从 settings.json 删掉 Fernhop 的旧钩子 {} 条，原文件存为 settings.json.before-vesk",
            *dropped);
      }
    }
    if (n.statusLineKeeper) {
      sideTasks.emplace_back([keeper = n.statusLineKeeper, cfg, tok = ctx.get_token()] {
        Safe("状态栏维护", [&] { keeper(tok, cfg); });
      });
    }
  }

  // The tunnel runs only in the background daemon; its task may be left
  // behind after a bounded wait, so it owns what it uses.
  auto tunnelDone = std::make_shared<DoneFlag>();
  if (mode == Mode::kDaemon && n.tunnel) {
    const std::string path = TunnelLog();
    int logFd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (logFd < 0) {
      tunnelDone->Set();
    } else {
      std::thread([tunnel = n.tunnel, s = srv.get(), logFd, tok = ctx.get_token(), tunnelDone] {
        Safe("远程隧道", [&] { tunnel(tok, *s, logFd); });
        ::close(logFd);
        tunnelDone->Set();
      }).detach();
    }
  } else {
    tunnelDone->Set();
  }

  FirstReason first;
  Reason reason;
  {
    SignalWatch signals;
    srv->OnShutdown([&first] { first.Post({.why = Why::kShutdown}); });
    if (n.onRestart)
      n.onRestart(*srv, [&first](std::string path) { first.Post({.why = Why::kRestart, .text = std::move(path)}); });
    std::optional<Guard> guard;
    if (isolated) guard.emplace(parent, TestTTL());

    reason = awaitFirst(first, signals, guard ? &*guard : nullptr, 3000ms);
    srv->OnShutdown(nullptr);
    if (n.onRestart) n.onRestart(*srv, nullptr);
    if (reason.why == Why::kGuard) vesk::Log(reason.text);
  }

  (*stop)();
  ctx.request_stop();
  sideTasks.clear();
  if (!tunnelDone->WaitFor(3s)) {
    // The tunnel task still holds the service; let the process end take both.
    (void)srv.release();
  }
  // Before the new program starts: it is no leftover of ours.
  endLeftovers();

  // A file that still names this process would name a dead one from now on.
  if (Alive().pid == self) ::unlink(PidFile().c_str());

  if (reason.why == Why::kRestart && !reason.text.empty()) {
    vesk::Logf("已更新，换成新程序：{}", reason.text);
    std::vector<std::string> env;
    if (isolated) env.push_back(fmt::format("{}={}", kGuardParentEnv, parent.pid));
    if (auto pid = StartDetached(reason.text, words, env); !pid) {
      vesk::Logf("换成新程序失败：{}", pid.error().message);
      return 1;
    }
  }
  return 0;
}

}  // namespace vesk::daemon
