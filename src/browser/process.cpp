// The Chromium a manager owns, and its window: launched on the profile's own
// folder in a process group of its own that dies with the service, spoken
// to over its DevTools pipe, its window parked out of the way after a launch
// and its new tabs kept from taking the focus, and stopped politely
// ("Browser.close") before its whole group is killed. The connection, the
// live view and the tabs call in here; nothing here calls back into them.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <set>
#include <thread>

#include "base/strings.h"
#include "browser/bottom_park.h"
#include "browser/discovery.h"
#include "browser/focus.h"
#include "browser/manager_impl.h"
#include "browser/profile.h"
#include "cdp/pipe.h"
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
    auto ends = cdp::BrowserPipe::MakeEnds();
    if (!ends) return Fail(ends.error());
    osutil::Command cmd{.program = exe, .args = std::move(args)};
    // The browser reads its DevTools commands on 3 and writes on 4.
    cmd.extraFds = {ends->browsers.Get(), ends->browsers.Get()};
    cmd.dieWithParent = true;
    cmd.onExit = [weak, onExit = std::move(onExit)](const osutil::ExitStatus&) {
      auto self = weak.lock();
      if (!self) return;
      self->exited_.store(true);
      self->StopFocusWatch();
      self->closeGroup();
      if (onExit) onExit(self.get());
    };
    auto pg = osutil::StartProcGroup(std::move(cmd));
    ends->browsers.Reset();
    if (!pg) return Fail(pg.error());
    h->pipe_ = cdp::BrowserPipe::Start(std::move(ends->ours));
    {
      std::lock_guard lock(h->mu_);
      h->pid_ = (*pg)->Pid();
      h->pg_ = std::move(*pg);
    }
    if (h->exited_.load()) h->closeGroup();
    return h;
  }

  ~ManagedProcess() {
    if (pipe_) pipe_->Close();
  }

  // The browser's DevTools pipe; set once by `Start`.
  const std::shared_ptr<cdp::BrowserPipe>& Pipe() const { return pipe_; }
  // Whether it still runs and its pipe is open: then it can be used again.
  bool Usable() const { return !exited_.load() && pipe_ && !pipe_->Ended(); }

  int PID() const {
    std::lock_guard lock(mu_);
    return pid_ > 0 ? pid_ : 0;
  }
  bool Exited() const { return exited_.load(); }
  bool WaitExit(std::chrono::nanoseconds d) const {
    osutil::ProcGroup* pg = group();
    return pg == nullptr || pg->WaitFor(d).has_value();
  }

  // The watch of the person's focus while this launch comes up.
  void SetFocusWatch(std::shared_ptr<focus::LaunchWatch> w) {
    std::lock_guard lock(mu_);
    watch_ = std::move(w);
    if (exited_.load() && watch_) watch_->Stop();
  }
  void FocusWatchReady() {
    if (auto w = focusWatch()) w->Ready();
  }
  void StopFocusWatch() {
    if (auto w = focusWatch()) w->Stop();
  }

  // Asks the browser to close (over `c`, else over its pipe), waits up to
  // 5 s for it (2 s when no close could be sent), never past `deadline`,
  // then kills the group.
  void Stop(const ClientPtr& c, TimePoint deadline = TimePoint::max());
  // Kills the group at once.
  void Abort() {
    StopFocusWatch();
    if (osutil::ProcGroup* pg = group()) (void)pg->Kill();
    (void)WaitExit(1s);
    closeGroup();
    if (pipe_) pipe_->Close();
  }

 private:
  osutil::ProcGroup* group() const {
    std::lock_guard lock(mu_);
    return pg_.get();
  }
  std::shared_ptr<focus::LaunchWatch> focusWatch() const {
    std::lock_guard lock(mu_);
    return watch_;
  }
  void closeGroup() {
    if (osutil::ProcGroup* pg = group()) (void)pg->Close();
  }

  mutable std::mutex mu_;
  std::unique_ptr<osutil::ProcGroup> pg_;  // guarded by mu_; set once, kept for the handle's life
  int pid_ = 0;                            // guarded by mu_
  std::shared_ptr<focus::LaunchWatch> watch_;  // guarded by mu_
  std::atomic<bool> exited_{false};
  std::shared_ptr<cdp::BrowserPipe> pipe_;
};

namespace {

constexpr auto kLaunchDeadline = 12s;
constexpr auto kParkBound = std::chrono::milliseconds(1200);
constexpr int kTopBarMin = 36;
constexpr int kTopBarMax = 220;

constexpr std::string_view kWorkAreaScript = R"JS((() => {
  const n = (v) => (typeof v === "number" && isFinite(v) ? v : 0);
  const read = () => ({
    singleScreen: screen.isExtended !== true,
    availLeft: n(screen.availLeft), availTop: n(screen.availTop),
    availWidth: n(screen.availWidth), availHeight: n(screen.availHeight),
    width: n(screen.width), height: n(screen.height),
    outerHeight: n(window.outerHeight), innerHeight: n(window.innerHeight),
  });
  // After a cleared viewport override the page's sizes change only with
  // its next frame.
  return AFTER_FRAME ? new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(read()))))
                     : read();
})())JS";

bool normalState(const HostWindow& w) { return w.state.empty() || w.state == "normal"; }

constexpr auto kReadyProbe = 1s;
constexpr auto kCloseLimit = 1s;

// Sends "Browser.close" over `c`, or over the pipe itself, waiting for its
// answer at most `limit`; whether a close was sent.
bool sendBrowserCloseCDP(const ClientPtr& c, const std::shared_ptr<cdp::BrowserPipe>& pipe,
                         std::chrono::nanoseconds limit) {
  const Ctx ctx = Ctx::Background().WithTimeout(std::chrono::duration_cast<Clock::duration>(limit));
  if (c) {
    (void)c->Call(ctx, "", "Browser.close");
    return true;
  }
  if (!pipe || pipe->Ended()) return false;
  (void)pipe->Call(ctx, "Browser.close");
  return true;
}

// What is left until `deadline`, at most `most`.
std::chrono::nanoseconds leftOf(TimePoint deadline, std::chrono::nanoseconds most) {
  if (deadline == TimePoint::max()) return most;
  const auto now = Clock::now();
  if (now >= deadline) return std::chrono::nanoseconds(0);
  return std::min<std::chrono::nanoseconds>(most, deadline - now);
}

// A port file an older version of the service left in the profile: nothing
// reads it now, and a stale one only misleads.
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

void ManagedProcess::Stop(const ClientPtr& c, TimePoint deadline) {
  StopFocusWatch();
  // A deadline already gone leaves no time to ask: the group is killed.
  const bool sent = leftOf(deadline, kCloseLimit) > 0ns && sendBrowserCloseCDP(c, pipe_, leftOf(deadline, kCloseLimit));
  if (!WaitExit(leftOf(deadline, sent ? 5s : 2s))) {
    if (osutil::ProcGroup* pg = group()) (void)pg->Kill();
    (void)WaitExit(2s);
  }
  closeGroup();
  if (pipe_) pipe_->Close();
}

// A process's command line, empty once it is gone: one that ends while it
// is read fails the read (ESRCH), which a stream would throw for.
static std::string readCmdline(const std::string& path) {
  std::string all;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return all;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      all.clear();
      break;
    }
    all.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return all;
}

std::vector<ProfileProcess> listProfileProcesses(const std::string& dir) {
  std::vector<ProfileProcess> out;
  if (TrimSpace(dir).empty()) return out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  const std::string want = "--user-data-dir=" + dir;
  const uid_t me = ::geteuid();
  while (dirent* e = ::readdir(d)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    const std::string base = std::string("/proc/") + e->d_name;
    struct stat st {};
    if (::stat(base.c_str(), &st) != 0 || st.st_uid != me) continue;
    const std::string all = readCmdline(base + "/cmdline");
    bool match = false, helper = false;
    for (size_t at = 0; at < all.size();) {
      size_t end = all.find('\0', at);
      if (end == std::string::npos) end = all.size();
      std::string_view arg(all.data() + at, end - at);
      if (arg == want) match = true;
      if (arg.starts_with("--type=")) helper = true;
      at = end + 1;
    }
    if (match) out.push_back({pid, helper});
  }
  ::closedir(d);
  return out;
}

void cleanupReusedProfileChrome(const std::string& dir, std::chrono::nanoseconds wait) {
  auto signalAll = [&](int sig) {
    std::set<pid_t> groups;
    for (const ProfileProcess& p : listProfileProcesses(dir)) {
      const pid_t pg = ::getpgid(p.pid);
      // Never our own group (nor init's): then the process alone.
      if (pg > 1 && pg != ::getpgrp()) {
        if (groups.insert(pg).second) ::kill(-pg, sig);
      } else {
        ::kill(p.pid, sig);
      }
    }
  };
  auto gone = [&](std::chrono::nanoseconds d) {
    const auto until = Clock::now() + d;
    for (;;) {
      if (listProfileProcesses(dir).empty()) return true;
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(40ms);
    }
  };
  if (listProfileProcesses(dir).empty()) return;
  signalAll(SIGTERM);
  if (gone(wait)) return;
  signalAll(SIGKILL);
  (void)gone(2s);
}

std::vector<std::string> Manager::Impl::managedChromeArgs(const std::string& profileDir, bool headless) const {
  std::vector<std::string> args;
  if (headless) {
    args = {"--headless=new", "--force-device-scale-factor=2", "--use-mock-keychain", "--password-store=basic"};
  }
  for (std::string a : {"--user-data-dir=" + profileDir, std::string("--remote-debugging-pipe"),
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

bool Manager::Impl::managedKnownLocked() const { return managedHandle != nullptr; }

void Manager::Impl::forgetManagedLocked() {
  managedHandle.reset();
  managedPID = 0;
  pendingBottomPark = false;
  // The window it stood for went with the process.
  parkedWindow = {};
}

int Manager::Impl::resolveManagedPIDLocked() const {
  if (managedPIDOverride > 0) return managedPIDOverride;
  if (managedHandle && managedHandle->PID() > 0) return managedHandle->PID();
  return managedPID > 0 ? managedPID : 0;
}

bool Manager::Impl::useHeadless() { return forceHeadless || envForceHeadless(); }

namespace {

// The browser process started with `--user-data-dir=<dir>`: the lowest
// process id among those that are not one of its helper processes.
int findBrowserPIDByProfileDir(const std::string& dir) {
  int best = 0;
  for (const ProfileProcess& p : listProfileProcesses(dir)) {
    if (!p.helper && (best == 0 || p.pid < best)) best = p.pid;
  }
  return best;
}

}  // namespace

int Manager::Impl::resolveOrFindManagedPID() {
  std::string dir;
  {
    std::lock_guard lock(mu);
    if (const int pid = resolveManagedPIDLocked(); pid > 0) return pid;
    if (mode != "managed" || !managedHandle || forceHeadless || envForceHeadless()) return 0;
  }
  dir = managedProfileDir();
  if (TrimSpace(dir).empty()) return 0;
  return findBrowserPIDByProfileDir(dir);
}

Result<Upstream> Manager::Impl::ensureManagedChrome(const Ctx& ctx) {
  if (managedLauncher) return Upstream{.ws = TRY(managedLauncher(ctx))};

  std::shared_ptr<ManagedProcess> known;
  {
    std::lock_guard lock(mu);
    known = managedHandle;
  }
  if (known) {
    // A browser left running by a disconnect without stop is taken again.
    if (known->Usable()) {
      std::lock_guard lock(mu);
      if (managedHandle == known) return Upstream{.pipe = known->Pipe()};
    }
    stopManagedProcessWithClient(nullptr);
  }

  const std::string exe = FindChromeBinary();
  if (exe.empty()) return Fail(Code::kUnavailable, std::string(kNoChromeText));
  const std::string dir = managedProfileDir();
  vesk::Status made = config::MakeDirs(dir);
  if (made && home.empty() && profileDirOverride.empty()) made = checkPrivateFolder(dir);
  if (!made) return Fail(made.error().code, "创建浏览器配置目录失败：" + made.error().message);

  // A browser still on the folder that this manager holds no pipe to (left
  // by a service that ended without stopping it) cannot be driven, and its
  // profile lock would hand the launch over to it: it goes first.
  if (!listProfileProcesses(dir).empty()) {
    logf("检测到浏览器资料目录仍有残留的浏览器进程，先结束它再启动");
    cleanupReusedProfileChrome(dir, reusedGraceTimeout);
  }
  std::string name;
  {
    std::lock_guard lock(mu);
    name = profileName;
  }
  if (auto st = ensureVeskProfileBrandingNamed(dir, name); !st) logf("初始化浏览器资料标识失败：{}", st.error().message);
  removePortFile(dir);
  return launchManagedChrome(ctx);
}

Result<Upstream> Manager::Impl::launchManagedChrome(const Ctx& ctx) {
  const std::string exe = FindChromeBinary();
  const std::string dir = managedProfileDir();
  const bool headless = useHeadless();
  // The window in front before a windowed launch; the person's own
  // Chromium-family window in front means no watch.
  std::optional<focus::Foreground> before;
  if (!headless) before = focus::CaptureForeground();
  std::weak_ptr<Impl> weak = weak_from_this();
  auto started = ManagedProcess::Start(exe, managedChromeArgs(dir, headless), [weak](const ManagedProcess* h) {
    if (auto s = weak.lock()) s->onManagedProcessExit(h);
  });
  if (!started) return Fail(started.error().code, "启动专属 Chrome 失败：" + started.error().message);
  std::shared_ptr<ManagedProcess> h = std::move(*started);
  if (before && !before->chromeLike) h->SetFocusWatch(focus::LaunchWatch::Start(*before, h->PID()));

  // Ready once the browser answers on its pipe.
  const auto deadline = Clock::now() + kLaunchDeadline;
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
    vesk::Ctx probe = ctx;
    probe.deadline = std::min({ctx.deadline, deadline, Clock::now() + kReadyProbe});
    if (h->Pipe()->Call(probe, "Browser.getVersion")) {
      h->FocusWatchReady();
      break;
    }
    if (h->Pipe()->Ended()) {
      // The browser went (or closed its end): its exit follows.
      (void)h->WaitExit(2s);
      h->Abort();
      return Fail(Code::kUnavailable, std::string(kLaunchExitedText));
    }
  }

  std::lock_guard lock(mu);
  if (h->Exited()) return Fail(Code::kUnavailable, std::string(kLaunchExitedText));
  managedHandle = h;
  managedPID = h->PID();
  reusedWindow = false;
  pendingBottomPark = !headless && !(forceHeadless || envForceHeadless());
  return Upstream{.pipe = h->Pipe()};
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
  // The caller has ended the live streams with the connection.
  std::shared_ptr<ManagedProcess> h;
  {
    std::lock_guard lock(mu);
    h = managedHandle;
    forgetManagedLocked();
  }
  finishStopManagedProcess(c, std::move(h));
}

void Manager::Impl::finishStopManagedProcess(const ClientPtr& c, std::shared_ptr<ManagedProcess> h) {
  if (!h) return;
  const std::string dir = managedProfileDir();
  TimePoint deadline;
  {
    std::lock_guard lock(mu);
    deadline = stopDeadline;
  }
  h->Stop(c, deadline);
  // Whatever of the browser left its group (and still holds the profile's
  // lock) goes too, so the next launch finds the folder free.
  if (!listProfileProcesses(dir).empty()) cleanupReusedProfileChrome(dir, leftOf(deadline, reusedGraceTimeout));
  removePortFile(dir);
}

// --- The window ------------------------------------------------------------------
// Right after the service launched a visible managed browser, its window
// moves almost off the work area so that it stays out of the user's way
// while viewers drive it; the same measurement gives the browser's top-bar
// height for the window video's crop. Every failure leaves the window where
// it is, silently.

void Manager::Impl::rememberParkedWindow(const ClientPtr& c, const HostWindow& w) {
  std::lock_guard lock(mu);
  if (client == c) parkedWindow = w;
}

void Manager::Impl::parkManagedWindowAtBottom(const Ctx& ctxIn, const ClientPtr& c) {
  if (!c) return;
  bool reused = false;
  std::string session, target;
  int vw = 0, vh = 0;
  double dpr = 0;
  bool mobile = false;
  {
    std::lock_guard lock(mu);
    if (client != c || !pendingBottomPark) return;
    pendingBottomPark = false;
    reused = reusedWindow;
    parkedWindow = {};
    if (mode != "managed" || forceHeadless || envForceHeadless() || activeSession.empty() || activeTargetID.empty())
      return;
    session = activeSession;
    target = activeTargetID;
    vw = desiredWidth;
    vh = desiredHeight;
    dpr = desiredDPR;
    mobile = desiredMobile;
  }
  const vesk::Ctx ctx = static_cast<const vesk::Ctx&>(ctxIn).WithTimeout(kParkBound);
  auto win = readHostWindow(ctx, *c, target);
  if (!win || !normalState(*win)) return;

  // The work area and the window's heights without the emulated viewport.
  const bool override = vw > 0 && vh > 0;
  if (override) (void)c->Call(ctx, session, "Emulation.clearDeviceMetricsOverride");
  std::optional<screenWorkArea> area;
  std::string script(kWorkAreaScript);
  script.replace(script.find("AFTER_FRAME"), 11, override ? "true" : "false");
  auto raw = c->Call(ctx, session, "Runtime.evaluate",
                     jsx::Obj({{"expression", script}, {"returnByValue", true}, {"silent", true},
                               {"awaitPromise", override}}));
  if (override) (void)applyDeviceMetrics(ctx, c, session, vw, vh, mobile, dpr);
  if (raw)
    if (auto v = jsx::Decode(*raw)) area = parseScreenWorkArea(jsx::Path(*v, {"result", "value"}));
  if (!area) return;

  if (const int bar = measureTopBar(*area, win->height); bar >= kTopBarMin && bar <= kTopBarMax) {
    std::lock_guard lock(mu);
    if (client == c) chromeTopBarPt = bar;
  }
  auto to = parkTarget(*area, win->width);
  if (!to) return;
  auto [left, top] = *to;
  if (reused && !canRepark(*win, left, top, *area)) return;
  if (!(win->left && win->top && *win->left == left && *win->top == top)) {
    runWithManagedFocusGuard([&] {
      (void)c->Call(ctx, "", "Browser.setWindowBounds",
                    jsx::Obj({{"windowId", win->windowID}, {"bounds", jsx::Obj({{"left", left}, {"top", top}})}}));
    });
    auto moved = readHostWindow(ctx, *c, target);
    if (!moved || !normalState(*moved) || moved->windowID != win->windowID || !canRepark(*moved, left, top, *area))
      return;
    win = moved;
  }
  rememberParkedWindow(c, *win);
}

// --- Focus guard ---------------------------------------------------------------
// A windowed managed browser may take the keyboard focus when it is told to
// open, switch, resize or close tabs: the window in front before is given
// the focus back (focus.h). In headless mode, in mode "cdp" and without an
// X11 display the action just runs.

bool Manager::Impl::shouldGuardManagedFocus() {
  std::lock_guard lock(mu);
  return mode == "managed" && !(forceHeadless || envForceHeadless());
}

void Manager::Impl::runWithManagedFocusGuard(const std::function<void()>& action) {
  if (!action) return;
  int pid = 0;
  bool guard = false;
  {
    std::lock_guard lock(mu);
    guard = mode == "managed" && !(forceHeadless || envForceHeadless());
    if (guard) pid = resolveManagedPIDLocked();
  }
  std::optional<focus::Foreground> user;
  if (guard) user = focus::CaptureUserWindow();
  action();
  if (user) restoreFocusShortWindow(*user, pid);
}

std::optional<focus::Foreground> Manager::Impl::captureConnectFocusSnapshot(std::string_view wantMode) {
  if (wantMode != "managed" || useHeadless() || focusVerifyHook) return std::nullopt;
  return focus::CaptureUserWindow();
}

void Manager::Impl::verifyConnectFocusSnapshot(const std::optional<focus::Foreground>& snapshot) {
  if (!snapshot && !focusVerifyHook) return;
  int pid = 0;
  {
    std::lock_guard lock(mu);
    if (mode != "managed" || forceHeadless || envForceHeadless()) return;
    pid = resolveManagedPIDLocked();
  }
  if (focusVerifyHook) return focusVerifyHook(pid);
  restoreFocusShortWindow(*snapshot, pid);
}

void Manager::Impl::restoreFocusShortWindow(const focus::Foreground& user, int browserPID) {
  // Its own task: the caller goes on, and the manager's close ends the waits.
  (void)spawnTask([user, browserPID](Impl&, const vesk::Ctx& task) {
    focus::RestoreShortWindow(user, browserPID, [&](std::chrono::milliseconds d) { return task.Sleep(d); });
  });
}

}  // namespace vesk::browser
