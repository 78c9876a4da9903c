// The Chromium a manager owns: launched on the profile's own folder in a
// process group of its own that dies with the service, found again through
// the port file it publishes, and stopped politely ("Browser.close") before
// its whole group is killed.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <thread>

#include "base/strings.h"
#include "browser/discovery.h"
#include "browser/manager_impl.h"
#include "browser/profile.h"
#include "config/files.h"
#include "osutil/procgroup.h"

namespace vesk::browser {

using namespace std::chrono_literals;

// Destroying a handle kills whatever is left of its group.
class ManagedProcess {
 public:
  using ExitFn = std::function<void(const ManagedProcess*)>;

  // Starts the browser. `onExit` runs on the exit watcher's thread once the
  // main process has ended, after what was left of its group is killed.
  static Result<std::shared_ptr<ManagedProcess>> Start(const std::string& exe, std::vector<std::string> args,
                                                       ExitFn onExit) {
    auto h = std::make_shared<ManagedProcess>();
    std::weak_ptr<ManagedProcess> weak = h;
    osutil::Command cmd{.program = exe, .args = std::move(args)};
    cmd.dieWithParent = true;
    cmd.onExit = [weak, onExit = std::move(onExit)](const osutil::ExitStatus&) {
      auto self = weak.lock();
      if (!self) return;
      self->exited_.store(true);
      self->closeGroup();
      if (onExit) onExit(self.get());
    };
    auto pg = osutil::StartProcGroup(std::move(cmd));
    if (!pg) return Fail(pg.error());
    {
      std::lock_guard lock(h->mu_);
      h->pid_ = (*pg)->Pid();
      h->pg_ = std::move(*pg);
    }
    if (h->exited_.load()) h->closeGroup();
    return h;
  }

  int PID() const {
    std::lock_guard lock(mu_);
    return pid_ > 0 ? pid_ : 0;
  }
  bool Exited() const { return exited_.load(); }
  bool WaitExit(std::chrono::nanoseconds d) const {
    osutil::ProcGroup* pg = group();
    return pg == nullptr || pg->WaitFor(d).has_value();
  }

  // Asks the browser to close (over `c`, else a connection of its own to
  // `ws`), waits up to 5 s for it (2 s when no close could be sent), then
  // kills the group.
  void Stop(const ClientPtr& c, const std::string& ws);
  // Kills the group at once.
  void Abort() {
    if (osutil::ProcGroup* pg = group()) (void)pg->Kill();
    (void)WaitExit(1s);
    closeGroup();
  }

 private:
  osutil::ProcGroup* group() const {
    std::lock_guard lock(mu_);
    return pg_.get();
  }
  void closeGroup() {
    if (osutil::ProcGroup* pg = group()) (void)pg->Close();
  }

  mutable std::mutex mu_;
  std::unique_ptr<osutil::ProcGroup> pg_;  // guarded by mu_; set once, kept for the handle's life
  int pid_ = 0;                            // guarded by mu_
  std::atomic<bool> exited_{false};
};

namespace {

constexpr auto kLaunchDeadline = 12s;
constexpr auto kLaunchPoll = 120ms;
constexpr auto kReuseProbe = 800ms;

// Sends "Browser.close" over `c`, or over a connection of its own to `ws`;
// whether a close was sent.
bool sendBrowserCloseCDP(const ClientPtr& c, const std::string& ws) {
  if (c) {
    (void)c->Call(Ctx::Background().WithTimeout(1s), "", "Browser.close");
    return true;
  }
  if (TrimSpace(ws).empty()) return false;
  const auto ctx = Ctx::Background().WithTimeout(kReuseProbe);
  auto own = cdp::Client::Dial(ctx, ws, {}, {});
  if (!own) return false;
  (void)(*own)->Call(ctx, "", "Browser.close");
  (void)(*own)->Close();
  return true;
}

void removePortFile(const std::string& profileDir) {
  if (!profileDir.empty()) ::unlink((profileDir + "/DevToolsActivePort").c_str());
}

// The profile folder in the shared temporary folder must be this user's
// alone: a folder another user made or can enter could hold a planted port
// file or hand out the cookies.
vesk::Status checkPrivateFolder(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Fail(Error::FromErrno("lstat", errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return Fail(Code::kPermission, fmt::format("{} 不是当前用户独占的目录", dir));
  }
  return {};
}

}  // namespace

void ManagedProcess::Stop(const ClientPtr& c, const std::string& ws) {
  const bool sent = sendBrowserCloseCDP(c, ws);
  if (!WaitExit(sent ? 5s : 2s)) {
    if (osutil::ProcGroup* pg = group()) (void)pg->Kill();
    (void)WaitExit(2s);
  }
  closeGroup();
}

std::vector<std::string> Manager::Impl::managedChromeArgs(const std::string& profileDir, bool headless) const {
  std::vector<std::string> args;
  if (headless) {
    args = {"--headless=new", "--force-device-scale-factor=2", "--use-mock-keychain", "--password-store=basic"};
  }
  for (std::string a : {"--user-data-dir=" + profileDir, std::string("--remote-debugging-port=0"),
                        std::string("--no-first-run"), std::string("--no-default-browser-check"),
                        std::string("--disable-background-timer-throttling"),
                        std::string("--disable-renderer-backgrounding"),
                        std::string("--disable-backgrounding-occluded-windows"),
                        std::string("--disable-ipc-flooding-protection"),
                        std::string("--autoplay-policy=no-user-gesture-required"),
                        std::string("--disable-features=CalculateNativeWinOcclusion,IntensiveWakeUpThrottling,"
                                    "ThrottleDisplayNoneAndVisibilityHiddenCrossOriginIframes,"
                                    "UseEcoQoSForBackgroundProcess"),
                        std::string("--window-size=1440,1040")}) {
    args.push_back(std::move(a));
  }
  // Chromium refuses to run as root with its sandbox.
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  args.push_back("about:blank");
  return args;
}

bool Manager::Impl::managedKnownLocked() const { return managedHandle != nullptr || !managedWS.empty(); }

void Manager::Impl::forgetManagedLocked() {
  managedHandle.reset();
  managedPID = 0;
  managedWS.clear();
  pendingBottomPark = false;
}

int Manager::Impl::resolveManagedPIDLocked() const {
  if (managedPIDOverride > 0) return managedPIDOverride;
  if (managedHandle && managedHandle->PID() > 0) return managedHandle->PID();
  return managedPID > 0 ? managedPID : 0;
}

Result<std::string> Manager::Impl::ensureManagedChrome(const Ctx& ctx) {
  if (managedLauncher) return managedLauncher(ctx);

  std::string known;
  {
    std::lock_guard lock(mu);
    known = managedWS;
  }
  if (!known.empty()) {
    if (probeWSAlive(known)) return known;
    stopManagedProcessWithClient(nullptr);
  }

  const std::string exe = FindChromeBinary();
  if (exe.empty()) return Fail(Code::kUnavailable, std::string(kNoChromeText));
  const std::string dir = managedProfileDir();
  vesk::Status made = config::MakeDirs(dir);
  if (made && home.empty() && profileDirOverride.empty()) made = checkPrivateFolder(dir);
  if (!made) return Fail(made.error().code, "创建浏览器配置目录失败：" + made.error().message);

  // A running browser is adopted only when its port file names the
  // WebSocket path its answer ends with: a process that took over a freed
  // port answers too, but not with this browser's path.
  const bool headless = useHeadless();
  if (auto port = ReadDevToolsActivePort(dir); port && !port->path.empty()) {
    auto ws = ResolveHTTPToWS(ctx.WithTimeout(kReuseProbe), "http://127.0.0.1:" + port->port);
    if (ws && !ws->empty() && ws->ends_with(port->path)) {
      std::lock_guard lock(mu);
      managedWS = *ws;
      pendingBottomPark = !headless;
      reusedWindow = true;
      return *ws;
    }
  }
  // No browser runs on the folder now (the port file named none that
  // answers): its own files may be written.
  std::string name;
  {
    std::lock_guard lock(mu);
    name = profileName;
  }
  if (auto st = ensureVeskProfileBrandingNamed(dir, name); !st) logf("初始化浏览器资料标识失败：{}", st.error().message);
  removePortFile(dir);
  return launchManagedChrome(ctx);
}

Result<std::string> Manager::Impl::launchManagedChrome(const Ctx& ctx) {
  const std::string exe = FindChromeBinary();
  const std::string dir = managedProfileDir();
  const bool headless = useHeadless();
  std::weak_ptr<Impl> weak = weak_from_this();
  auto started = ManagedProcess::Start(exe, managedChromeArgs(dir, headless), [weak](const ManagedProcess* h) {
    if (auto s = weak.lock()) s->onManagedProcessExit(h);
  });
  if (!started) return Fail(started.error().code, "启动专属 Chrome 失败：" + started.error().message);
  std::shared_ptr<ManagedProcess> h = std::move(*started);

  const auto deadline = Clock::now() + kLaunchDeadline;
  std::string ws;
  for (;;) {
    if (Clock::now() >= deadline) {
      h->Abort();
      return Fail(Code::kTimeout, "等待专属 Chrome 调试端口就绪超时");
    }
    if (h->Exited()) return Fail(Code::kUnavailable, std::string(kLaunchExitedText));
    if (ctx.Done()) {
      h->Abort();
      return Fail(cdp::ContextError(ctx));
    }
    if (auto port = ReadDevToolsActivePort(dir)) {
      auto found = ResolveHTTPToWS(ctx, "http://127.0.0.1:" + port->port);
      if (found && !found->empty()) {
        ws = std::move(*found);
        break;
      }
      if (!port->path.empty()) {
        const std::string path = port->path.starts_with('/') ? port->path : "/" + port->path;
        const std::string formed = fmt::format("ws://127.0.0.1:{}{}", port->port, path);
        if (probeWSAlive(formed)) {
          ws = formed;
          break;
        }
      }
    }
    (void)ctx.Sleep(kLaunchPoll);
  }

  std::lock_guard lock(mu);
  if (h->Exited()) return Fail(Code::kUnavailable, std::string(kLaunchExitedText));
  managedHandle = h;
  managedPID = h->PID();
  managedWS = ws;
  reusedWindow = false;
  pendingBottomPark = !headless && !(forceHeadless || envForceHeadless());
  return ws;
}

void Manager::Impl::onManagedProcessExit(const ManagedProcess* h) {
  bool ours = false;
  {
    std::lock_guard lock(mu);
    ours = managedHandle.get() == h;
    if (ours) forgetManagedLocked();
  }
  if (ours) live->closeAudio();
}

void Manager::Impl::stopManagedProcessWithClient(const ClientPtr& c) {
  live->stopStreamsOnDisconnect();
  std::shared_ptr<ManagedProcess> h;
  std::string ws;
  {
    std::lock_guard lock(mu);
    h = managedHandle;
    ws = managedWS;
    forgetManagedLocked();
  }
  finishStopManagedProcess(c, std::move(h), ws);
}

void Manager::Impl::finishStopManagedProcess(const ClientPtr& c, std::shared_ptr<ManagedProcess> h,
                                             const std::string& ws) {
  const std::string dir = managedProfileDir();
  if (h) {
    h->Stop(c, ws);
    removePortFile(dir);
    return;
  }
  if (ws.empty()) return;
  // A browser found running: no handle, so only its DevTools address tells
  // whether it went.
  const bool sent = sendBrowserCloseCDP(c, ws);
  if (sent) {
    const auto until = Clock::now() + reusedGraceTimeout;
    while (probeWSAlive(ws) && Clock::now() < until) std::this_thread::sleep_for(reusedPollInterval);
  }
  removePortFile(dir);
}

// --- Focus guard ---------------------------------------------------------------
// A Linux desktop gives no foreground to take back from a window, so the
// guarded action just runs; new tabs still open in the background while a
// windowed managed browser would be guarded.

bool Manager::Impl::shouldGuardManagedFocus() {
  std::lock_guard lock(mu);
  return mode == "managed" && !(forceHeadless || envForceHeadless());
}

void Manager::Impl::runWithManagedFocusGuard(const std::function<void()>& action) {
  if (action) action();
}

}  // namespace vesk::browser
