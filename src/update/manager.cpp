/*
 * Finds signed releases, installs them and hands the path of the new program to a restart channel.
 * Release text from a site, a relay or the watch stream goes through take(), which checks it and
 * stores latest_. An install claims the "working" phase in prepare(), fetches and applies the
 * release, then either restarts or sits in "waiting" until no session is busy. mu_ guards the
 * phase, its flags and the waiting fields; changed() is called after mu_ is released, so a
 * listener may read State(). Close() has to end the waits before the tasks and members go.
 */
#include "update/manager.h"

#include <algorithm>
#include <initializer_list>

#include <fmt/format.h>

#include "base/strings.h"
#include "config/config.h"
#include "relay/remote.h"
#include "tunnel/tunnel.h"
#include "update/install.h"
#include "update/source.h"

namespace vesk::update {

// A successful prepare() fills exactly one of the two.
struct Manager::Prepared {
  std::optional<Release> release;     // newer and the one asked for: install it
  std::optional<update::State> state;  // newer than asked for: tell the caller
};

namespace {

using namespace std::chrono_literals;
using Clock = directnet::Clock;

constexpr std::string_view kStopped = "更新服务已停止";
constexpr std::string_view kBusy = "正在更新，请稍候";
constexpr std::string_view kNewest = "已是最新版本";
constexpr std::string_view kWaitingRestart = "正在等待当前会话结束后重启";
constexpr std::string_view kNotInApp = "当前 vesk 不在 Vesk 应用里，请用 git 更新";
// Bounds the unfinished line that watchOnce() keeps between reads, so a stream without newlines
// cannot grow it without end.
constexpr size_t kMaxLine = size_t{1} << 20;

// Waits `d` unless a token stops or the deadline passes first; true when the
// whole wait passed.
bool sleepFor(Clock::duration d, std::initializer_list<std::stop_token> tokens,
              Clock::time_point deadline = Clock::time_point::max()) {
  // Order of declaration matters here. On return the lock is released first, then the callbacks
  // are destroyed, which waits for a wake() still running elsewhere, and only then do the mutex
  // and condition variable go.
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  auto wake = [&] {
    std::lock_guard l(mu);
    woken = true;
    cv.notify_all();
  };
  // Each callback is boxed because a stop_callback can be neither copied nor moved.
  std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> callbacks;
  for (const std::stop_token& t : tokens)
    callbacks.push_back(std::make_unique<std::stop_callback<std::function<void()>>>(t, wake));
  const auto end = Clock::now() + d;
  // Taken only after the callbacks exist: a token that has already stopped runs wake() inside the
  // constructor on this thread, and wake() locks the same mutex.
  std::unique_lock l(mu);
  cv.wait_until(l, std::min(end, deadline), [&] { return woken; });
  // Reaching the deadline is not a full wait: 10 minutes asked for with 1 minute left returns
  // false after that minute.
  return !woken && Clock::now() >= end;
}

jsx::List notesJSON(const std::vector<Note>& notes) {
  jsx::List list;
  for (const Note& n : notes) list.emplace_back(jsx::Obj({{"version", n.Version}, {"notes", n.Notes}}));
  return list;
}

// With an empty Log replaced by a no-op, log() can call it unchecked. OnChange and Progress are
// tested where they are used.
Options withDefaults(Options o) {
  if (!o.Log) o.Log = [](std::string_view) {};
  return o;
}

}  // namespace

// Empty fields and a progress of 0 are left out, while version is written even when empty.
jsx::ObjectPtr State::ToJSON() const {
  auto obj = jsx::NewObject();
  obj->Set("version", Version);
  if (!Latest.empty()) obj->Set("latest", Latest);
  if (!Notes.empty()) obj->Set("notes", notesJSON(Notes));
  if (!Phase.empty()) obj->Set("phase", Phase);
  if (!Step.empty()) obj->Set("step", Step);
  if (Progress != 0) obj->Set("progress", Progress);
  if (!Error.empty()) obj->Set("error", Error);
  if (!WaitingSessions.empty()) obj->Set("waitingSessions", jsx::List(WaitingSessions.begin(), WaitingSessions.end()));
  return obj;
}

jsx::ObjectPtr FernhopState::ToJSON() const {
  auto obj = jsx::NewObject();
  obj->Set("installed", Installed);
  if (!Unable.empty()) obj->Set("unable", Unable);
  if (Offline) obj->Set("offline", true);
  if (!Latest.empty()) obj->Set("latest", Latest);
  if (!Newest.empty()) obj->Set("newest", Newest);
  if (!Notes.empty()) obj->Set("notes", notesJSON(Notes));
  if (!Phase.empty()) obj->Set("phase", Phase);
  if (!Step.empty()) obj->Set("step", Step);
  if (Progress != 0) obj->Set("progress", Progress);
  if (!Error.empty()) obj->Set("error", Error);
  if (!Saved.empty()) obj->Set("saved", Saved);
  if (!Icon.empty()) obj->Set("icon", Icon);
  return obj;
}

// ---- the restart channel ----------------------------------------------------------

bool RestartChannel::Offer(std::string path) {
  {
    // listenMu_ stays held during the call, so removing the listener from another thread returns
    // only once a running callback has ended.
    std::lock_guard listen(listenMu_);
    if (listener_) {
      listener_(std::move(path));
      return true;
    }
  }
  {
    std::lock_guard l(mu_);
    // There is a single slot: a second path is refused until the first has been taken.
    if (value_) return false;
    value_ = std::move(path);
  }
  cv_.notify_all();
  return true;
}

void RestartChannel::Listen(std::function<void(std::string)> fn) {
  std::lock_guard listen(listenMu_);
  listener_ = std::move(fn);
  // Removing the listener leaves a stored path in its slot for Receive() or a later listener.
  if (!listener_) return;
  std::optional<std::string> waiting;
  {
    // A path offered before anyone listened is taken out of the slot and delivered now, so it
    // reaches one receiver.
    std::lock_guard l(mu_);
    waiting = std::exchange(value_, std::nullopt);
  }
  if (waiting) listener_(std::move(*waiting));
}

std::optional<std::string> RestartChannel::Receive(std::stop_token st) {
  std::unique_lock l(mu_);
  // The predicate decides the result, so a path already waiting is returned even when the stop was
  // requested before.
  if (!cv_.wait(l, st, [&] { return value_.has_value(); })) return std::nullopt;
  return std::exchange(value_, std::nullopt);
}

std::optional<std::string> RestartChannel::ReceiveFor(std::chrono::milliseconds d) {
  std::unique_lock l(mu_);
  if (!cv_.wait_for(l, d, [&] { return value_.has_value(); })) return std::nullopt;
  return std::exchange(value_, std::nullopt);
}

// ---- free functions -------------------------------------------------------------------

std::string AppOf(std::string_view exe) { return PlatformAppOf(exe); }

// The kind of error is judged before the running time. A stream that lasted over 5 minutes starts
// again at 60 seconds; shorter ones double the wait up to a cap. Watch() starts from 60 seconds,
// so repeated quick failures wait 2, 4, 8 and then 10 minutes.
std::chrono::milliseconds NextWatchDelay(const Error& err, std::chrono::milliseconds ran,
                                         std::chrono::milliseconds previous) {
  if (Is(err, ErrNoRemote())) return 60s;
  if (Is(err, ErrNoUpdateSupport())) return 1h;
  if (ran > 5min) return 60s;
  return std::min<std::chrono::milliseconds>(previous * 2, 10min);
}

// ---- the manager ---------------------------------------------------------------------

Manager::Manager(Options o) : o_(withDefaults(std::move(o))) {}

// Close() ends the waits and makes later steps give up, then the tasks are stopped, since their
// functions capture this and use its members.
Manager::~Manager() {
  Close();
  tasks_.Stop();
}

void Manager::changed() const {
  if (o_.OnChange) o_.OnChange();
}

void Manager::log(std::string_view line) const { o_.Log(line); }

std::string Manager::platform() const { return o_.Target.empty() ? RunningTarget() : o_.Target; }

// The caller holds mu_. latest_ may hold a version equal to or older than the running one; it is
// reported only when newer.
update::State Manager::stateLocked() const {
  update::State s{.Version = o_.Current,
                  .Phase = phase_,
                  .Step = step_,
                  .Progress = progress_,
                  .Error = fault_,
                  .WaitingSessions = waitingSessions_};
  if (latest_ && CompareVersion(latest_->Version, o_.Current) > 0) {
    s.Latest = latest_->Version;
    s.Notes = latest_->Since(o_.Current);
  }
  return s;
}

update::State Manager::State() const {
  std::lock_guard l(mu_);
  return stateLocked();
}

// Nothing is shown outside an app, or when there is neither a newer version nor a phase to tell
// of.
std::optional<update::State> Manager::Shown() const {
  if (o_.App.empty()) return std::nullopt;
  update::State s = State();
  if (s.Latest.empty() && s.Phase.empty()) return std::nullopt;
  return s;
}

// The order is Web, then the remote, then Site. Site is a fallback for having no remote at all; a
// remote that fails for another reason returns its error instead of being passed over.
Result<std::unique_ptr<Source>> Manager::chooseSource() const {
  const std::string p = platform();
  if (!o_.Web.empty()) return NewWebSourceFor(o_.Web, p, siteQuery());
  if (o_.Remote) {
    auto r = o_.Remote();
    if (r) return NewRelaySource(std::move(*r), o_.Home, p);
    if (!Is(r.error(), ErrNoRemote())) return Fail(r.error());
  }
  if (!o_.Site.empty()) return NewWebSourceFor(o_.Site, p, siteQuery());
  return Fail(ErrNoRemote());
}

Result<std::unique_ptr<Source>> Manager::siteSource() const {
  return NewWebSourceFor(o_.Site, platform(), siteQuery());
}

Status Manager::Able() const {
  if (o_.App.empty()) return Fail(Code::kUnsupported, std::string(kNotInApp));
  TRY(chooseSource());
  return {};
}

// Text for the sibling app is refused by its header before parsing. A valid release replaces
// latest_ whatever its version, as stateLocked() does the filtering.
Result<Release> Manager::take(std::string_view text) {
  if (HeaderOf(text) == kFernhopHeader) return Fail(Code::kInvalid, "不是 Vesk 的版本文件");
  auto r = ParseFor(text, platform(), o_.Keys);
  if (!r) {
    log("更新：" + r.error().message);
    return Fail(r.error());
  }
  {
    std::lock_guard l(mu_);
    // The same version and digest seen again, as from repeated polls, is not logged as new. The
    // log callback runs under mu_ here, so it must not ask for State().
    const bool known = latest_ && latest_->Version == r->Version && latest_->SHA256 == r->SHA256;
    if (!known && CompareVersion(r->Version, o_.Current) > 0) log("更新：远程服务器上有新版本 " + r->Version);
    latest_ = *r;
  }
  changed();
  return r;
}

Result<Release> Manager::release(const Context& ctx) {
  std::unique_ptr<Source> src = TRY(chooseSource());
  std::string text = TRY(src->Release(ctx.Within(30s)));
  return take(text);
}

Result<Release> Manager::fromSite(const Context& ctx) {
  std::unique_ptr<Source> src = TRY(siteSource());
  std::string text = TRY(src->Release(ctx.Within(30s)));
  return take(text);
}

Result<update::State> Manager::Check(const Context& ctx) {
  // With no App, Able() fails at its first test, so there is an error to read.
  if (o_.App.empty()) return Fail(Able().error());
  std::lock_guard l(checking_);
  // A failure is kept and not returned at once, so the sibling app's lookup still runs.
  auto r = release(ctx);
  // The sibling app's outcome stays in its own state.
  if (!o_.FernhopApp.empty() && !o_.Site.empty()) (void)fernhopRelease(ctx);
  if (!r) return Fail(r.error());
  return State();
}

// ---- the sibling app -------------------------------------------------------------------

Result<FernhopRelease> Manager::takeFernhop(std::string_view text) {
  auto r = ParseFernhop(text, o_.Keys);
  if (!r) {
    log("Fernhop 版本清单：" + r.error().message);
    return Fail(r.error());
  }
  {
    // Success wipes the record of an earlier failure, so the two are not shown together.
    std::lock_guard l(mp_.mu);
    if (!mp_.latest || mp_.latest->Version != r->Version) log("更新：下载页上有 Fernhop " + r->Version);
    mp_.latest = *r;
    mp_.unable.clear();
    mp_.offline = false;
  }
  changed();
  return r;
}

Result<FernhopRelease> Manager::fernhopFetchRelease(const Context& ctx) {
  std::unique_ptr<Source> src = TRY(WebAt(o_.Site, "/fernhop/fernhop.jws", "/fernhop/", "还没有发布 Fernhop"));
  std::string text = TRY(src->Release(ctx.Within(30s)));
  return takeFernhop(text);
}

// A failure is recorded in mp_ before it is returned. The last known version is left alone and
// goes on being shown.
Result<FernhopRelease> Manager::fernhopRelease(const Context& ctx) {
  auto r = fernhopFetchRelease(ctx);
  if (!r) {
    {
      std::lock_guard l(mp_.mu);
      mp_.unable = r.error().message;
      mp_.offline = Is(r.error(), ErrSiteUnreachable());
    }
    changed();
  }
  return r;
}

// Starts no lookup once a version is known, nor within 2 seconds of the last one started here.
void Manager::RefreshFernhop() {
  if (o_.FernhopApp.empty()) return;
  {
    std::lock_guard l(mp_.mu);
    const auto now = std::chrono::steady_clock::now();
    // Real seconds, also in test homes.
    if (mp_.latest || (mp_.asked && now - *mp_.asked < 2s)) return;
    // Set under the lock before the task starts, so two quick calls lead to one lookup.
    mp_.asked = now;
  }
  // Bounded by the site's own limits; only the manager's end cuts it short.
  tasks_.Spawn([this](std::stop_token st) { (void)fernhopRelease(Context{.stop = st}); });
}

std::optional<FernhopState> Manager::Fernhop() const {
  if (o_.FernhopApp.empty()) return std::nullopt;
  // No operation of this platform reads the app's version.
  const std::string installed;
  FernhopState st{.Installed = installed};
  std::lock_guard l(mp_.mu);
  st.Unable = mp_.unable;
  // Until a version is known, the reason of the last failure is all there is to report.
  if (!mp_.latest) {
    st.Offline = mp_.offline;
    return st;
  }
  st.Unable.clear();
  st.Icon = mp_.latest->Icon;
  st.Newest = mp_.latest->Version;
  // With `installed` empty, any known version counts as an upgrade and is given as both Newest and
  // Latest.
  if (installed.empty() || CompareVersion(installed, st.Newest) < 0) {
    st.Latest = st.Newest;
    st.Notes = Release{.Version = mp_.latest->Version, .Notes = mp_.latest->Notes, .History = mp_.latest->History}
                   .Since(installed);
  }
  return st;
}

// ---- the watcher -----------------------------------------------------------------------

void Manager::Watch(const Context& ctx) {
  // A wait for idle sessions does not outlive the service that asked for it.
  if (ctx.deadline == Clock::time_point::max()) {
    // Without a deadline a stop callback is enough. Its base_ test skips the cancel when Close()
    // is already ending the wait itself.
    if (ctx.stop.stop_possible()) {
      std::lock_guard l(watchEndMu_);
      watchEnd_.emplace(ctx.stop, [this] {
        if (!base_.stop_requested()) CancelWait();
      });
    }
  } else {
    tasks_.Spawn([this, ctx](std::stop_token own) {
      // Half the maximum, because sleepFor() adds the duration to the current time and the full
      // maximum would overflow.
      sleepFor(Clock::duration::max() / 2, {ctx.stop, own, base_.get_token()}, ctx.deadline);
      if (ctx.Done() && !base_.stop_requested()) CancelWait();
    });
  }
  if (!o_.Site.empty() && (!o_.App.empty() || !o_.FernhopApp.empty()))
    tasks_.Spawn([this, ctx](std::stop_token own) { pollSite(ctx, own); });
  if (o_.App.empty()) return;
  std::chrono::milliseconds delay = 60s;
  for (;;) {
    const auto start = Clock::now();
    Status st = watchOnce(ctx);
    const auto ran = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (ctx.Done()) return;
    const Error err = st ? Error(Code::kUnavailable, "远程服务器已断开连接") : st.error();
    delay = NextWatchDelay(err, ran, delay);
    // Having no remote is an ordinary setup retried every 60 seconds, so logging it would fill the
    // log.
    if (!Is(err, ErrNoRemote()))
      log(fmt::format("更新：与远程服务器的连接已断开（{}），{}后重连", err.message, tunnel::ShortDuration(delay)));
    if (!sleepFor(config::Tick(delay), {ctx.stop}, ctx.deadline)) return;
  }
}

// Returns when the stream ends, so the time spent here is the connection's life, from which
// Watch() picks the next delay.
Status Manager::watchOnce(const Context& ctx) {
  if (!o_.Remote) return Fail(ErrNoRemote());
  relay::Remote r = TRY(o_.Remote());
  relay::RemoteStream s = TRY(relay::StartStream(ctx, r, o_.Home, true, RelayWords("watch", platform())));
  std::string pending;
  std::string buf(64 << 10, '\0');
  for (bool reading = true; reading;) {
    auto n = s.out->Read(buf.data(), buf.size());
    if (!n || *n == 0) break;
    pending.append(buf.data(), *n);
    // A read may end in the middle of a line. From "A\nB", A is taken now and B stays in pending
    // until its newline or the end of the stream.
    size_t from = 0;
    for (size_t nl; (nl = pending.find('\n', from)) != std::string::npos; from = nl + 1) {
      std::string_view line = TrimSpace(std::string_view(pending).substr(from, nl - from));
      if (!line.empty()) (void)take(line);  // a refusal is logged there
    }
    pending.erase(0, from);
    // A line longer than any release file ends the reading.
    if (pending.size() > kMaxLine) reading = false;
  }
  // The last line may lack a newline and still counts, unless it broke the size limit that ended
  // the reading.
  if (std::string_view line = TrimSpace(pending); !line.empty() && pending.size() <= kMaxLine) (void)take(line);
  s.out->Close();
  relay::CommandRun end = s.finish();
  if (!end.error) return Fail(relay::RelayError(end));
  return Fail(Code::kUnavailable, "远程服务器已断开连接");
}

// Asks at once and then about every 6 hours. The sibling app and this one are looked up
// separately, so a failure of one does not hold back the other.
void Manager::pollSite(const Context& ctx, std::stop_token own) {
  for (;;) {
    if (!o_.FernhopApp.empty()) (void)fernhopRelease(ctx);
    if (!o_.App.empty())
      if (auto r = fromSite(ctx); !r) log("更新：经下载页查新版本：" + r.error().message);
    if (!sleepFor(config::Tick(6h), {ctx.stop, own}, ctx.deadline)) return;
  }
}

// ---- installing -----------------------------------------------------------------------

void Manager::clearWaitingLocked() {
  waitingExe_.clear();
  waitingVersion_.clear();
  waitingSessions_.clear();
}

// The caller holds mu_. waitCancel_ is not touched, so whoever leaves a wait has to take it out
// first.
void Manager::restartingLocked() {
  phase_ = "restarting";
  step_ = "已更新，正在重启";
  progress_ = 1;
  fault_.clear();
  waitAfterApply_ = forceNow_ = false;
  clearWaitingLocked();
}

void Manager::set(std::string step, double progress) {
  {
    std::lock_guard l(mu_);
    step_ = step;
    progress_ = progress;
  }
  if (o_.Progress) o_.Progress(step, progress);
  changed();
}

// Goes back to idle without an error, for attempts that end before an install: a failed lookup or
// nothing suitable to install.
void Manager::reset() {
  {
    std::lock_guard l(mu_);
    phase_.clear();
    step_.clear();
    progress_ = 0;
    waitAfterApply_ = forceNow_ = false;
  }
  changed();
}

// The phase stays "failed" so that the message can be shown; prepare() accepts a new attempt from
// it.
void Manager::failed(const Error& err) {
  log("更新失败：" + err.message);
  {
    std::lock_guard l(mu_);
    phase_ = "failed";
    fault_ = err.message;
    step_.clear();
    progress_ = 0;
    waitAfterApply_ = forceNow_ = false;
    clearWaitingLocked();
  }
  changed();
}

Result<Manager::Prepared> Manager::prepare(const Context& ctx, std::string_view version, bool wait, bool force) {
  TRY(Able());
  {
    std::lock_guard l(mu_);
    if (closed_) return Fail(Code::kUnavailable, std::string(kStopped));
    // Testing the phase and claiming it happen under one lock, so of two callers at once a single
    // one goes on. InstallWithOptions() let mu_ go after its own test, which makes this one
    // necessary.
    if (phase_ == "working" || phase_ == "waiting" || phase_ == "restarting")
      return Fail(Code::kExists, std::string(kBusy));
    phase_ = "working";
    fault_.clear();
    // Force wins when both are asked for.
    waitAfterApply_ = wait && !force;
    forceNow_ = force;
    clearWaitingLocked();
  }
  changed();
  set("正在检查新版本", 0.02);
  auto r = release(ctx);
  if (!r) {
    reset();
    return Fail(r.error());
  }
  // Newness is judged first. Running 1.2.0 and asked for 1.2.5 while 1.3.0 is on offer, this
  // returns the state that names 1.3.0 and installs nothing.
  if (CompareVersion(r->Version, o_.Current) > 0) {
    if (!version.empty() && version != r->Version) {
      reset();
      return Prepared{.state = State()};
    }
    return Prepared{.release = std::move(*r)};
  }
  reset();
  return Fail(Code::kExists, std::string(kNewest));
}

// The caller has already raised waiting_ under mu_; this lowers it once, after fn or at once when
// the task is refused. Without the second case Close() would wait forever.
void Manager::counted(std::move_only_function<void(std::stop_token)> fn) {
  auto done = [this] {
    {
      std::lock_guard l(mu_);
      --waiting_;
    }
    waitDone_.notify_all();
  };
  auto task = [fn = std::move(fn), done](std::stop_token st) mutable {
    fn(st);
    done();
  };
  if (!tasks_.Spawn(std::move(task))) done();
}

Result<std::optional<update::State>> Manager::InstallWithOptions(const Context& ctx, std::string_view version,
                                                                 bool wait, bool force) {
  std::unique_lock l(mu_);
  if (closed_) return Fail(Code::kUnavailable, std::string(kStopped));
  if (phase_ == "waiting") {
    // The new version is already in place, so force needs no second download, just the stored
    // path.
    if (force && !waitingExe_.empty()) {
      const std::string path = waitingExe_, waitingFor = waitingVersion_;
      std::optional<std::stop_source> cancel = std::exchange(waitCancel_, std::nullopt);
      restartingLocked();
      // Raised before mu_ is released, so Close() cannot see a count of zero before the task
      // exists.
      ++waiting_;
      l.unlock();
      changed();
      if (cancel) cancel->request_stop();
      log("更新：收到立即更新指令，跳过等待重启到 " + waitingFor);
      counted([this, path](std::stop_token) { finishRestart(path); });
      return std::nullopt;
    }
    if (wait && !force) return std::nullopt;
    return Fail(Code::kExists, std::string(kWaitingRestart));
  }
  if (phase_ == "working") {
    // Only the flags change: run() reads them after installing, so the download under way is kept.
    if (force) {
      forceNow_ = true;
      waitAfterApply_ = false;
      l.unlock();
      log("更新：收到立即更新指令，下载安装完成后将直接重启");
      return std::nullopt;
    }
    // A later request to wait does not undo an earlier force.
    if (wait && !forceNow_) {
      waitAfterApply_ = true;
      return std::nullopt;
    }
    return Fail(Code::kExists, std::string(kBusy));
  }
  if (phase_ == "restarting") return Fail(Code::kExists, std::string(kBusy));
  l.unlock();
  Prepared p = TRY(prepare(ctx, version, wait, force));
  if (p.state) return p.state;
  tasks_.Spawn([this, r = std::move(*p.release)](std::stop_token) { run(r); });
  return std::nullopt;
}

Result<std::string> Manager::install(const Release& r) { return o_.Apply ? o_.Apply(r) : apply(r); }

std::vector<std::string> Manager::busySessions() const {
  std::vector<std::string> out;
  // Without a callback nobody counts as busy, so an install that was told to wait restarts
  // directly.
  if (!o_.BusySessions) return out;
  for (const std::string& t : o_.BusySessions())
    if (std::string_view s = TrimSpace(t); !s.empty()) out.emplace_back(s);
  return out;
}

void Manager::run(Release r) {
  auto path = install(r);
  if (!path) {
    failed(path.error());
    return;
  }
  bool wait;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    // Read after the install, so requests that came in during the download still count.
    wait = waitAfterApply_ && !forceNow_;
  }
  if (wait) {
    if (std::vector<std::string> busy = busySessions(); !busy.empty()) {
      enterWaiting(*path, r.Version, std::move(busy));
      return;
    }
  }
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    restartingLocked();
  }
  changed();
  log("更新：已装好 " + r.Version + "，正在重启");
  finishRestart(*path);
}

void Manager::enterWaiting(const std::string& path, const std::string& version, std::vector<std::string> busy) {
  std::unique_lock l(mu_);
  if (closed_) return;
  // mu_ was free while the sessions were being listed, so a force may have arrived since run()
  // looked at the flags.
  if (forceNow_ || !waitAfterApply_) {
    restartingLocked();
    l.unlock();
    changed();
    log("更新：已装好 " + version + "，正在重启");
    finishRestart(path);
    return;
  }
  std::stop_source wait;
  phase_ = "waiting";
  step_ = "已就绪，等待当前会话结束后重启";
  progress_ = 1;
  fault_.clear();
  waitingExe_ = path;
  waitingVersion_ = version;
  waitingSessions_ = busy;
  // Copies of a stop_source share one state, so a stop through waitCancel_ reaches the token given
  // to the task below.
  waitCancel_ = wait;
  ++waiting_;
  l.unlock();
  changed();
  log("更新：已装好 " + version + "，等待会话空闲后重启：" + Join(busy, "、"));
  counted([this, tok = wait.get_token(), path, version](std::stop_token) { waitForIdle(tok, path, version); });
}

void Manager::waitForIdle(std::stop_token wait, std::string path, std::string version) {
  const auto interval = o_.WaitInterval > 0ms ? o_.WaitInterval : 1000ms;
  for (;;) {
    if (!sleepFor(interval, {wait, base_.get_token()})) return;
    std::vector<std::string> busy = busySessions();
    if (busy.empty()) break;
    bool differs = false;
    {
      std::lock_guard l(mu_);
      // The wait may have been cancelled or forced while the sessions were listed, so the list is
      // stored only if this wait is still the current one.
      if (!wait.stop_requested() && !closed_ && phase_ == "waiting" && waitingExe_ == path &&
          busy != waitingSessions_) {
        waitingSessions_ = std::move(busy);
        differs = true;
      }
    }
    if (differs) changed();
  }
  std::optional<std::stop_source> cancel;
  {
    std::lock_guard l(mu_);
    // Leaving "waiting" is decided under mu_: if a force, a cancel or Close() got there first,
    // this task does nothing.
    if (wait.stop_requested() || closed_ || phase_ != "waiting" || waitingExe_ != path) return;
    cancel = std::exchange(waitCancel_, std::nullopt);
    restartingLocked();
  }
  changed();
  if (cancel) cancel->request_stop();
  log("更新：托管会话已空闲，正在重启到 " + version);
  finishRestart(path);
}

void Manager::finishRestart(const std::string& path) {
  // 0 stands for the default of 1.5 seconds, and a negative value skips the wait.
  const auto delay = o_.RestartDelay == 0ms ? 1500ms : o_.RestartDelay;
  if (delay > 0ms && !sleepFor(delay, {base_.get_token()})) return;
  {
    std::lock_guard l(mu_);
    // Lets one caller through, so a path is not prepared twice; a failure below clears the mark so
    // that a later install can restart.
    if (closed_ || restartSent_) return;
    restartSent_ = true;
  }
  auto next = prepareRestart(path);
  if (!next) {
    {
      std::lock_guard l(mu_);
      restartSent_ = false;
    }
    failed(next.error());
    return;
  }
  restart_.Offer(std::move(*next));
}

Result<std::string> Manager::prepareRestart(const std::string& installed) {
  if (o_.PrepareRestart) return o_.PrepareRestart(installed);
  // A custom Apply without its own PrepareRestart has its path handed on unchanged.
  if (o_.Apply) return installed;
  return platformPrepareRestart(installed);
}

update::State Manager::CancelWait() {
  std::unique_lock l(mu_);
  // An install still downloading is not affected. Only the pending restart is given up; files
  // already replaced stay.
  if (phase_ != "waiting") return stateLocked();
  std::optional<std::stop_source> cancel = std::exchange(waitCancel_, std::nullopt);
  phase_.clear();
  step_.clear();
  progress_ = 0;
  fault_.clear();
  waitAfterApply_ = forceNow_ = false;
  clearWaitingLocked();
  update::State s = stateLocked();
  l.unlock();
  changed();
  if (cancel) cancel->request_stop();
  log("更新：已取消等待重启");
  return s;
}

void Manager::Close() {
  {
    std::lock_guard l(watchEndMu_);
    // Comes before mu_ is taken: destroying the callback waits for one in progress, and that one
    // needs mu_ in CancelWait().
    watchEnd_.reset();
  }
  std::optional<std::stop_source> cancel;
  bool wasWaiting;
  {
    std::lock_guard l(mu_);
    closed_ = true;
    cancel = std::exchange(waitCancel_, std::nullopt);
    wasWaiting = phase_ == "waiting";
    if (wasWaiting) {
      phase_.clear();
      step_.clear();
      progress_ = 0;
    }
    waitAfterApply_ = forceNow_ = false;
    clearWaitingLocked();
  }
  if (wasWaiting) changed();
  if (cancel) cancel->request_stop();
  // Wakes the sleeps in waitForIdle() and finishRestart(), without which the count below could
  // stay up for a whole delay.
  base_.request_stop();
  std::unique_lock l(mu_);
  // Covers the counted tasks alone, so none of them may call Close(). An install in progress is
  // left to the destructor's tasks_.Stop().
  waitDone_.wait(l, [&] { return waiting_ == 0; });
}

// Does the work before returning and takes no notice of busy sessions. The prepared path is
// dropped, as restarting is up to the caller.
Result<std::optional<update::State>> Manager::Upgrade(const Context& ctx, std::string_view version) {
  Prepared p = TRY(prepare(ctx, version, false, false));
  if (p.state) return p.state;
  auto path = install(*p.release);
  if (!path) {
    failed(path.error());
    return Fail(path.error());
  }
  auto next = prepareRestart(*path);
  if (!next) {
    failed(next.error());
    return Fail(next.error());
  }
  {
    std::lock_guard l(mu_);
    // The phase is cleared so that another attempt is accepted, while the final step stays for
    // display.
    phase_.clear();
    waitAfterApply_ = forceNow_ = false;
  }
  set("已更新，正在重新打开", 1);
  return std::nullopt;
}

}  // namespace vesk::update
