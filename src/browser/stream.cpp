// The window video of the managed browser: what the streamer is asked to
// capture (the window of the browser's process, cropped below its top bar),
// the one loop per manager that keeps a stream open while anyone watches,
// the lock and permission marks and their status, and the viewers'
// subscriptions, input slots and stream checks.

#include <algorithm>
#include <cmath>

#include "base/strings.h"
#include "browser/bottom_park.h"
#include "browser/manager_impl.h"
#include "computer/manager.h"

namespace vesk::browser {

using namespace std::chrono_literals;

namespace {

constexpr double kMinTopBar = 36;
constexpr double kMaxTopBar = 220;
constexpr double kDefaultTopBarPt = 87;
constexpr double kMinCropSide = 64;

constexpr auto kWaitPrerequisites = 350ms;
constexpr auto kWaitNoPID = 300ms;
constexpr auto kWaitPermission = 1500ms;
constexpr auto kWaitOpenFailed = 600ms;
constexpr auto kWaitLocked = 1500ms;
constexpr auto kWaitEnded = 300ms;
constexpr auto kOpenLimit = 6s;
constexpr auto kProbeLimit = 2s;
constexpr auto kProbeAfterEmpty = 1500ms;
constexpr auto kFirstPacketWatch = 1200ms;
constexpr auto kCallLimit = 2s;
constexpr auto kTopBarLimit = 600ms;

constexpr std::string_view kHeadlessReason = "无头测试模式下不启用硬件窗口视频流";
constexpr std::string_view kExternalReason = "外部调试端点模式不启用单窗口硬件采集流";
constexpr std::string_view kNoStreamerReason =
    "当前操作系统暂不支持远程浏览器实时视频流，仍可使用 vesk browser 自动化命令";

bool cropDiffers(const computer::WindowCropRect& a, double w, double h, double y) {
  // A NaN compares unequal, so it always counts as a change.
  return !(a.width == w) || !(a.height == h) || !(a.y == y);
}

bool hasErrText(const computer::HelperError* e, std::string_view code) {
  if (!e) return false;
  if (e->IsHost(code)) return true;
  return e->Text().find(code) != std::string::npos;
}

// The computer manager as a streamer and an audio provider: its calls take
// a cancellation scope, made here from the browser's context.
class ScopeFromCtx {
 public:
  explicit ScopeFromCtx(const vesk::Ctx& ctx) {
    auto [deadline, cancel] = computer::Scope().WithDeadline(ctx.deadline);
    cancel_ = std::move(cancel);
    linked_.emplace(deadline, ctx.stop);
  }
  ~ScopeFromCtx() {
    linked_.reset();
    if (cancel_) cancel_();
  }
  ScopeFromCtx(const ScopeFromCtx&) = delete;
  ScopeFromCtx& operator=(const ScopeFromCtx&) = delete;
  const computer::Scope& scope() const { return linked_->scope(); }

 private:
  computer::CancelFunc cancel_;
  std::optional<computer::LinkedScope> linked_;
};

class computerStreamer final : public WindowStreamer, public AudioProvider {
 public:
  explicit computerStreamer(std::shared_ptr<computer::Manager> m) : m_(std::move(m)) {}
  computer::HelperResult<std::unique_ptr<computer::WindowStreamSession>> OpenWindowStream(
      const vesk::Ctx& ctx, const computer::WindowStreamSpec& spec) override {
    ScopeFromCtx s(ctx);
    return m_->OpenWindowStream(s.scope(), spec);
  }
  computer::HelperResult<void> RequestWindowKeyframe(const vesk::Ctx& ctx, std::string_view key) override {
    ScopeFromCtx s(ctx);
    return m_->RequestWindowKeyframe(s.scope(), key);
  }
  computer::HelperResult<void> StopWindowStream(const vesk::Ctx& ctx, std::string_view key) override {
    ScopeFromCtx s(ctx);
    return m_->StopWindowStream(s.scope(), key);
  }
  computer::HelperResult<void> UpdateWindowStream(const vesk::Ctx& ctx,
                                                  const computer::WindowStreamSpec& spec) override {
    ScopeFromCtx s(ctx);
    return m_->UpdateWindowStream(s.scope(), spec);
  }
  computer::WindowStreamSupportInfo WindowStreamSupport(const vesk::Ctx& ctx, bool probe) override {
    if (!probe) return m_->WindowStreamSupport(computer::Scope(), false);
    ScopeFromCtx s(ctx);
    return m_->WindowStreamSupport(s.scope(), true);
  }
  computer::HelperResult<std::unique_ptr<computer::AudioByteStream>> OpenBrowserAudio(
      const vesk::Ctx& ctx, int pid, std::string_view profileDir) override {
    ScopeFromCtx s(ctx);
    return m_->OpenBrowserAudio(s.scope(), pid, profileDir);
  }

 private:
  std::shared_ptr<computer::Manager> m_;
};

}  // namespace

// The first-packet signal of one session, waited on by its watchdog.
struct FirstPacket {
  std::mutex mu;
  std::condition_variable_any cv;
  bool fired = false;  // guarded by mu
  void Fire() {
    {
      std::lock_guard lock(mu);
      fired = true;
    }
    cv.notify_all();
  }
};

std::shared_ptr<WindowStreamer> ComputerWindowStreamer(std::shared_ptr<computer::Manager> m) {
  if (!m) return nullptr;
  return std::make_shared<computerStreamer>(std::move(m));
}

std::shared_ptr<AudioProvider> ComputerAudioProvider(std::shared_ptr<computer::Manager> m) {
  if (!m) return nullptr;
  return std::make_shared<computerStreamer>(std::move(m));
}

bool isScreenLockedErr(const computer::HelperError* e) { return hasErrText(e, "screen_locked"); }
bool isScreenPermissionDeniedErr(const computer::HelperError* e) { return hasErrText(e, "permission_denied"); }

computer::WindowCropRect computeWindowCropRect(double top, double width, double height) {
  if (!(width >= kMinCropSide)) width = 1280;
  if (!(height >= kMinCropSide)) height = 840;
  return {.x = 0,
          .y = top < 0 ? 0 : top,
          .width = static_cast<double>(std::lround(width)),
          .height = static_cast<double>(std::lround(height))};
}

// --- LiveView's calls ------------------------------------------------------------

void LiveView::onWindowStreamWantChanged(bool want) {
  if (owner) owner->onWindowStreamWantChanged(want);
}
void LiveView::onWindowStreamNeedKeyframe() {
  if (owner) owner->onWindowStreamNeedKeyframe();
}
void LiveView::onWindowStreamProfileChanged(std::string_view profile, int maxEdge) {
  if (owner) owner->pushStreamConfig(profile, maxEdge, 0);
}
void LiveView::stopStreamsOnDisconnect() {
  if (owner) owner->stopStreamsOnDisconnect();
}
void LiveView::syncWindowStreamConfig() {
  if (owner) owner->syncWindowStreamConfig();
}
void LiveView::ensureWindowStreamLoop() {
  if (owner) owner->windowStreamLoop();
}
void LiveView::notifyTabSwitchedForStream() {
  if (owner) owner->notifyTabSwitchedForStream();
}
void LiveView::measureChromeTopBarUnemulated(const vesk::Ctx& ctx, const ClientPtr& client, const std::string& session,
                                             int windowHeight) {
  if (owner) owner->measureChromeTopBarUnemulated(ctx, client, session, windowHeight);
}

// --- Time --------------------------------------------------------------------------

std::chrono::nanoseconds Manager::Impl::liveDelay(std::chrono::nanoseconds d) const {
  return std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(d.count()) * liveScale));
}

vesk::Ctx Manager::Impl::streamCtx(std::chrono::nanoseconds d) const {
  vesk::Ctx c;
  c.stop = streamStop.get_token();
  return c.WithTimeout(liveDelay(d));
}

// --- The window stream's crop, scale and codec ------------------------------------

std::string Manager::Impl::streamKeyLocked() const {
  return "browser:" + (profileID.empty() ? std::string("default") : profileID);
}

computer::WindowStreamSpec Manager::Impl::buildWindowStreamSpecLocked(int pid, std::string_view profile, int maxEdge) {
  const std::string prof = computer::NormalizeStreamProfile(profile);
  int fps = streamHub->StreamProfileParams(prof).fps;
  if (const int eff = streamHub->EffectiveFPSForProfile(prof); eff > 0) fps = eff;
  const bool emulated = desiredWidth > 0 && desiredHeight > 0;
  double w = emulated ? desiredWidth : frameWidth;
  double h = emulated ? desiredHeight : frameHeight;
  if (!emulated) {
    if (!(w > 0)) w = 1280;
    if (!(h > 0)) h = 840;
  }
  const double scale = viewportDPRLocked();
  int edge = maxEdge;
  if (emulated) {
    long n = std::lround(std::max(w, h) * scale);
    if (n % 2 != 0) ++n;
    if (edge < n) edge = static_cast<int>(n);
  }
  edge = computer::ClampStreamMaxEdge(prof, edge);
  const double bar = chromeTopBarPt >= kMinTopBar && chromeTopBarPt <= kMaxTopBar ? chromeTopBarPt : kDefaultTopBarPt;
  return {.Codec = streamHub->EffectiveCodec(),
          .StreamKey = streamKeyLocked(),
          .PID = pid,
          .WindowID = 0,
          .Crop = computeWindowCropRect(bar, w, h),
          .Scale = scale,
          .Profile = prof,
          .MaxEdge = edge,
          .FPS = fps};
}

void Manager::Impl::updateWindowEncoder(const std::shared_ptr<WindowStreamer>& ws, bool keyframe,
                                        computer::WindowStreamSpec spec) {
  streamHub->SyncEncoder([&](std::string_view codec) {
    {
      std::lock_guard lock(mu);
      // A push that a newer geometry overtook is stale: the newer one follows.
      if (!streamWant || closed || !client || spec.Crop.width != lastStreamCropW ||
          spec.Crop.height != lastStreamCropH || spec.Crop.y != lastStreamCropY || spec.Scale != viewportDPRLocked())
        return;
    }
    spec.Codec = std::string(codec);
    const vesk::Ctx ctx = streamCtx(kCallLimit);
    if (ws->UpdateWindowStream(ctx, spec) && keyframe) (void)ws->RequestWindowKeyframe(ctx, spec.StreamKey);
  });
}

void Manager::Impl::syncWindowStreamConfig() {
  const computer::StreamConfig cfg = streamHub->EffectiveConfig();
  std::shared_ptr<WindowStreamer> ws;
  computer::WindowStreamSpec spec;
  bool allowed = false, changed = false;
  {
    std::lock_guard lock(mu);
    ws = windowStreamer;
    allowed = streamWant && !closed && client;
    spec = buildWindowStreamSpecLocked(resolveManagedPIDLocked(), cfg.profile, cfg.maxEdge);
    changed = cropDiffers(spec.Crop, lastStreamCropW, lastStreamCropH, lastStreamCropY);
    lastStreamCropW = spec.Crop.width;
    lastStreamCropH = spec.Crop.height;
    lastStreamCropY = spec.Crop.y;
  }
  if (changed) streamHub->ClearCachedKeyframe();
  if (!allowed || !ws) return;
  if (spec.PID <= 0) spec.PID = resolveOrFindManagedPID();
  spawn([ws, spec](Impl& s) { s.updateWindowEncoder(ws, true, spec); });
}

void Manager::Impl::pushStreamConfig(std::string_view profile, int maxEdge, int fps) {
  std::shared_ptr<WindowStreamer> ws;
  computer::WindowStreamSpec spec;
  {
    std::lock_guard lock(mu);
    ws = windowStreamer;
    if (!streamWant || closed || !client || !ws) return;
    spec = buildWindowStreamSpecLocked(resolveManagedPIDLocked(), profile, maxEdge);
    if (fps > 0) spec.FPS = fps;
  }
  if (spec.PID <= 0) spec.PID = resolveOrFindManagedPID();
  spawn([ws, spec](Impl& s) { s.updateWindowEncoder(ws, false, spec); });
}

void Manager::Impl::notifyTabSwitchedForStream() {
  syncWindowStreamConfig();
  streamHub->RequestKeyframe();
}

int Manager::Impl::measureChromeTopBarUnemulated(const vesk::Ctx& ctx, const ClientPtr& c,
                                                 const std::string& session, int referenceHeight) {
  if (!c || session.empty()) return 0;
  auto raw = c->Call(ctx.WithTimeout(kTopBarLimit), session, "Runtime.evaluate",
                     jsx::Obj({{"expression", "({oh: window.outerHeight || 0, ih: window.innerHeight || 0})"},
                               {"returnByValue", true},
                               {"silent", true}}));
  if (!raw) return 0;
  auto v = jsx::Decode(*raw);
  if (!v) return 0;
  const jsx::Value& value = jsx::Path(*v, {"result", "value"});
  if (value.AsObject() == nullptr) return 0;
  const int oh = evalNumToInt(jsx::Get(value, "oh")).value_or(0);
  const int ih = evalNumToInt(jsx::Get(value, "ih")).value_or(0);
  if (ih < 100) return 0;
  int height = 0;
  if (referenceHeight > 0 && ih < referenceHeight) {
    height = referenceHeight - ih;
  } else if (ih < oh) {
    height = oh - ih;
  }
  if (height < kMinTopBar || height > kMaxTopBar) return 0;
  double old = 0;
  {
    std::lock_guard lock(mu);
    old = chromeTopBarPt;
    if (client == c) chromeTopBarPt = height;
  }
  if (old != height && old > 0) syncWindowStreamConfig();
  return height;
}

// --- Installing a streamer -------------------------------------------------------------

void Manager::Impl::setWindowStreamer(std::shared_ptr<WindowStreamer> s, bool onlyWhenNone) {
  bool changed = false, loop = false;
  browserapi::Status st;
  {
    std::lock_guard lock(mu);
    if (onlyWhenNone && (windowStreamer || !s)) return;
    changed = windowStreamer != s;
    windowStreamer = s;
    loop = streamWant && !closed && s;
    if (changed && !onlyWhenNone) st = statusLocked();
  }
  if (!changed) return;
  if (!onlyWhenNone) notifyStatus(st);
  if (loop) spawn([](Impl& m) { m.windowStreamLoop(); });
}

// --- The loop ---------------------------------------------------------------------------

bool Manager::Impl::sleepStreamBackoff(uint64_t epoch, std::chrono::nanoseconds d) {
  std::unique_lock lock(mu);
  if (closed) return false;
  if (!streamWant || streamEpoch != epoch) return true;
  const auto until = Clock::now() + liveDelay(d);
  std::stop_token stop = streamStop.get_token();
  // Ends early on the close and when the wanted period moves on: the next
  // round decides then.
  streamCv.wait_until(lock, stop, until, [&] { return closed || !streamWant || streamEpoch != epoch; });
  return !closed && !stop.stop_requested();
}

std::pair<bool, bool> Manager::Impl::waitStreamWakeOrBackoff(uint64_t epoch, std::chrono::nanoseconds d) {
  std::unique_lock lock(mu);
  if (closed) return {false, false};
  if (!streamWant || streamEpoch != epoch) return {true, true};
  const auto until = Clock::now() + liveDelay(d);
  std::stop_token stop = streamStop.get_token();
  streamCv.wait_until(lock, stop, until,
                      [&] { return closed || streamWake || !streamWant || streamEpoch != epoch; });
  if (closed || stop.stop_requested()) return {false, false};
  if (streamWake) {
    streamWake = false;
    return {true, true};
  }
  if (!streamWant || streamEpoch != epoch) return {true, true};
  return {true, false};
}

void Manager::Impl::offerStreamWake() {
  {
    std::lock_guard lock(mu);
    streamWake = true;
  }
  streamCv.notify_all();
}

void Manager::Impl::applyCachedLockLocked(bool wsLocked) {
  if (ignoreCachedLock && wsLocked) return;
  ignoreCachedLock = false;
  if (wsLocked != lastWsLocked) {
    lastWsLocked = wsLocked;
    screenLocked = wsLocked;
  }
}

void Manager::Impl::windowStreamLoop() {
  {
    std::lock_guard lock(mu);
    if (streamRunning || !streamWant || closed) return;
    streamRunning = true;
  }
  runWindowStreamLoop();
  bool again = false;
  {
    std::lock_guard lock(mu);
    streamRunning = false;
    again = streamWant && !closed;
  }
  // A viewer that came while the loop decided to leave gets a new one.
  if (again) spawn([](Impl& s) { s.windowStreamLoop(); });
}

void Manager::Impl::runWindowStreamLoop() {
  const vesk::Ctx bg;
  for (;;) {
    uint64_t epoch = 0;
    std::shared_ptr<WindowStreamer> ws;
    bool ready = false;
    {
      std::lock_guard lock(mu);
      if (!streamWant || closed) return;
      epoch = streamEpoch;
      ws = windowStreamer;
      const bool headless = forceHeadless || envForceHeadless();
      ready = ws && client && !headless && !(mode == "cdp" && managedPIDOverride <= 0);
    }
    if (!ready) {
      if (!sleepStreamBackoff(epoch, kWaitPrerequisites)) return;
      continue;
    }

    // The streamer's cached lock state first.
    bool locked = false, newlyLocked = false;
    {
      std::lock_guard lock(mu);
      const bool was = screenLocked;
      applyCachedLockLocked(ws->WindowStreamSupport(bg, false).screenLocked);
      locked = screenLocked;
      newlyLocked = locked && !was;
    }
    if (newlyLocked) broadcastCurrentStatus();
    // Waits out a lock: false when the round starts over.
    auto waitOutLock = [&](bool alwaysBroadcast) -> std::optional<bool> {
      auto [goOn, woken] = waitStreamWakeOrBackoff(epoch, kWaitLocked);
      if (!goOn) return std::nullopt;
      if (woken) {
        std::lock_guard lock(mu);
        return !screenLocked;
      }
      const computer::WindowStreamSupportInfo info = ws->WindowStreamSupport(streamCtx(kProbeLimit), true);
      if (info.screenLocked) return false;
      bool was = false;
      {
        std::lock_guard lock(mu);
        if (!info.permission.empty()) screenPerm = info.permission;
        was = screenLocked;
        screenLocked = false;
        lastWsLocked = false;
      }
      if (was || alwaysBroadcast) broadcastCurrentStatus();
      return true;
    };
    if (locked) {
      auto r = waitOutLock(false);
      if (!r) return;
      if (!*r) continue;
    }

    const int pid = resolveOrFindManagedPID();
    if (pid <= 0) {
      if (!sleepStreamBackoff(epoch, kWaitNoPID)) return;
      continue;
    }
    const computer::StreamConfig cfg = streamHub->EffectiveConfig();
    computer::WindowStreamSpec spec;
    uint64_t noticesAtOpen = 0;
    {
      std::lock_guard lock(mu);
      noticesAtOpen = lockNotices;
      spec = buildWindowStreamSpecLocked(pid, cfg.profile, cfg.maxEdge);
      lastStreamCropW = spec.Crop.width;
      lastStreamCropH = spec.Crop.height;
      lastStreamCropY = spec.Crop.y;
    }
    auto opened = ws->OpenWindowStream(streamCtx(kOpenLimit), spec);
    if (!opened) {
      const computer::HelperError& err = opened.error();
      if (isScreenLockedErr(&err)) {
        const bool cached = ws->WindowStreamSupport(bg, false).screenLocked;
        bool was = false;
        {
          std::lock_guard lock(mu);
          was = screenLocked;
          screenLocked = true;
          ignoreCachedLock = false;
          lastWsLocked = cached;
          streamWake = false;  // a stale wake must not end the wait at once
        }
        if (!was) broadcastCurrentStatus();
        auto r = waitOutLock(true);
        if (!r) return;
        continue;
      }
      if (isScreenPermissionDeniedErr(&err)) {
        bool was = false;
        {
          std::lock_guard lock(mu);
          was = screenPerm == "denied";
          screenPerm = "denied";
        }
        if (!was) broadcastCurrentStatus();
        if (!sleepStreamBackoff(epoch, kWaitPermission)) return;
        continue;
      }
      if (!sleepStreamBackoff(epoch, kWaitOpenFailed)) return;
      continue;
    }

    std::shared_ptr<computer::WindowStreamSession> sess = std::move(*opened);
    const computer::StreamConfig cfg2 = streamHub->EffectiveConfig();
    bool geometry = false, update = false, permChanged = false, wasLocked = false, current = true;
    computer::WindowStreamSpec next;
    {
      std::lock_guard lock(mu);
      // A lock noticed while the stream opened stands: the next round waits it out.
      if (!streamWant || closed || streamEpoch != epoch || (screenLocked && lockNotices != noticesAtOpen)) {
        current = false;
      } else {
        streamSess = sess;
        next = buildWindowStreamSpecLocked(pid, cfg2.profile, cfg2.maxEdge);
        geometry = spec.Profile != next.Profile || spec.MaxEdge != next.MaxEdge ||
                   !(std::fabs(spec.Scale - next.Scale) < 0.05) ||
                   cropDiffers(spec.Crop, next.Crop.width, next.Crop.height, next.Crop.y) || !(spec.Crop.x == next.Crop.x);
        update = spec.Codec != next.Codec || geometry || spec.FPS != next.FPS;
        if (geometry) {
          lastStreamCropW = next.Crop.width;
          lastStreamCropH = next.Crop.height;
          lastStreamCropY = next.Crop.y;
        }
        permChanged = screenPerm != "granted";
        screenPerm = "granted";
        wasLocked = screenLocked;
        screenLocked = false;
        lastWsLocked = false;
      }
    }
    if (!current) {
      sess->Close();
      continue;
    }
    if (update) {
      if (geometry) streamHub->ClearCachedKeyframe();
      spawn([ws, geometry, next](Impl& s) { s.updateWindowEncoder(ws, geometry, next); });
    }
    if (permChanged || wasLocked) broadcastCurrentStatus();
    auto first = std::make_shared<FirstPacket>();
    spawn([epoch, sess, first](Impl& s) { s.watchFirstPacket(epoch, sess, first); });

    bool any = false;
    for (;;) {
      auto p = sess->ReadPacket();
      if (!p) break;
      if (!any) {
        any = true;
        first->Fire();
      }
      streamHub->Broadcast(std::move(*p));
    }
    first->Fire();
    sess->Close();
    bool same = false;
    {
      std::lock_guard lock(mu);
      if (streamSess == sess) streamSess.reset();
      same = streamWant && !closed && streamEpoch == epoch;
    }
    streamHub->Reset();
    if (!same) continue;
    if (!any) {
      // Nothing came at all: a screen that locked under the stream is the
      // likely cause, and then the lock is waited out at once.
      const computer::WindowStreamSupportInfo info = ws->WindowStreamSupport(streamCtx(kProbeAfterEmpty), true);
      if (info.screenLocked) {
        notifyScreenLocked(true, false);
        continue;
      }
    }
    if (!sleepStreamBackoff(epoch, kWaitEnded)) return;
  }
}

void Manager::Impl::watchFirstPacket(uint64_t epoch, std::shared_ptr<computer::WindowStreamSession> sess,
                                     std::shared_ptr<FirstPacket> first) {
  {
    std::unique_lock lock(first->mu);
    std::stop_token stop = streamStop.get_token();
    first->cv.wait_until(lock, stop, Clock::now() + liveDelay(kFirstPacketWatch), [&] { return first->fired; });
    if (first->fired || stop.stop_requested()) return;
  }
  std::shared_ptr<WindowStreamer> ws;
  {
    std::lock_guard lock(mu);
    ws = windowStreamer;
  }
  if (!ws) return;
  if (!ws->WindowStreamSupport(streamCtx(kProbeLimit), true).screenLocked) return;
  bool was = false;
  {
    std::lock_guard lock(mu);
    if (closed || !streamWant || streamEpoch != epoch || streamSess != sess) return;
    was = screenLocked;
    screenLocked = true;
    lastWsLocked = true;
    ignoreCachedLock = false;
  }
  if (!was) broadcastCurrentStatus();
  sess->Close();
}

// --- The hub's hooks --------------------------------------------------------------------

void Manager::Impl::onWindowStreamWantChanged(bool want) {
  std::weak_ptr<Impl> weak = weak_from_this();
  streamHub->SetOnFPSChange([weak](std::string_view profile, int maxEdge, int fps) {
    if (auto s = weak.lock()) s->pushStreamConfig(profile, maxEdge, fps);
  });
  std::shared_ptr<computer::WindowStreamSession> taken;
  std::shared_ptr<WindowStreamer> ws;
  std::string key;
  uint64_t epoch = 0;
  {
    std::lock_guard lock(mu);
    const int n = streamHub->Stats().subscribers;
    // A late call that newer subscriptions overtook says nothing any more.
    if (closed || want != (n > 0) || want == streamWant) return;
    epoch = ++streamEpoch;
    streamWant = want;
    if (!want) taken = std::move(streamSess);
    key = streamKeyLocked();
    ws = windowStreamer;
    touchActivityLocked();
  }
  streamCv.notify_all();
  if (want) {
    spawn([](Impl& s) { s.windowStreamLoop(); });
    return;
  }
  if (taken) taken->Close();
  if (!ws) return;
  spawn([ws, key, epoch](Impl& s) {
    {
      std::lock_guard lock(s.mu);
      if (s.streamWant || s.streamEpoch != epoch || s.closed) return;
    }
    (void)ws->StopWindowStream(s.streamCtx(kCallLimit), key);
  });
}

void Manager::Impl::onWindowStreamNeedKeyframe() {
  std::shared_ptr<WindowStreamer> ws;
  std::string key;
  {
    std::lock_guard lock(mu);
    if (!streamWant || closed || !windowStreamer) return;
    ws = windowStreamer;
    key = streamKeyLocked();
  }
  spawn([ws, key](Impl& s) { (void)ws->RequestWindowKeyframe(s.streamCtx(kCallLimit), key); });
}

// --- Lock, permission and status ---------------------------------------------------------

void Manager::Impl::broadcastCurrentStatus() {
  browserapi::Status st;
  {
    std::lock_guard lock(mu);
    if (closed) return;
    st = statusLocked();
  }
  notifyStatus(std::move(st));
}

void Manager::Impl::notifyScreenLocked(bool locked, bool force) {
  std::shared_ptr<browserAudio> a;
  std::shared_ptr<computer::WindowStreamSession> sess;
  bool wake = false, loop = false, changed = false;
  browserapi::Status st;
  {
    std::lock_guard lock(mu);
    if (closed) return;
    const bool old = screenLocked;
    screenLocked = locked;
    if (locked) ++lockNotices;
    if (old != locked) refreshSummaryLocked();  // the pool's summary carries the mark
    lastWsLocked = locked;
    ignoreCachedLock = !locked && windowStreamer;
    if (locked) {
      if (windowStreamer) lastWsLocked = windowStreamer->WindowStreamSupport(vesk::Ctx(), false).screenLocked;
      a = std::move(audio);
      sess = std::move(streamSess);
    } else {
      wake = streamWant;
      loop = streamWant && !streamRunning;
    }
    st = statusLocked();
    changed = locked != old || st.screenLocked != old;
  }
  if (a) closeBrowserAudio(*a, true);
  if (sess) {
    sess->Close();
    streamHub->Reset();
  }
  if (changed || force) notifyStatus(st);
  if (wake) offerStreamWake();
  if (loop) spawn([](Impl& s) { s.windowStreamLoop(); });
}

browserapi::Status Manager::Impl::probeStreamPermission(const vesk::Ctx& ctx) {
  std::shared_ptr<WindowStreamer> ws;
  {
    std::lock_guard lock(mu);
    ws = windowStreamer;
  }
  bool wake = false, loop = false;
  if (ws) {
    const computer::WindowStreamSupportInfo info = ws->WindowStreamSupport(ctx, true);
    std::lock_guard lock(mu);
    if (!info.permission.empty()) screenPerm = info.permission;
    if (info.permission == "granted" && lastError.find("屏幕录制") != std::string::npos) lastError.clear();
    const bool was = screenLocked;
    screenLocked = info.screenLocked;
    lastWsLocked = info.screenLocked;
    ignoreCachedLock = false;
    if (!info.screenLocked) {
      if (lastError.find("锁屏") != std::string::npos) lastError.clear();
      wake = was || streamWant;
      loop = streamWant && !streamRunning && !closed;
    }
  }
  browserapi::Status st = status();
  notifyStatus(st);
  if (wake) offerStreamWake();
  if (loop) spawn([](Impl& s) { s.windowStreamLoop(); });
  return st;
}

StreamStatus Manager::Impl::streamStatusSnapshotLocked() {
  StreamStatus s;
  const computer::StreamStats stats = streamHub->Stats();
  s.active = stats.streaming;
  s.subscribers = stats.subscribers;
  if (forceHeadless || envForceHeadless()) {
    s.reason = kHeadlessReason;
    s.permission = "unsupported";
  } else if (client && mode == "cdp" && managedPIDOverride <= 0) {
    s.reason = kExternalReason;
    s.permission = "unsupported";
  } else if (!windowStreamer) {
    s.reason = kNoStreamerReason;
    s.permission = "unsupported";
  } else {
    const computer::WindowStreamSupportInfo info = windowStreamer->WindowStreamSupport(vesk::Ctx(), false);
    const bool wasLocked = screenLocked;
    applyCachedLockLocked(info.screenLocked);
    // A lock first seen by whoever asked for the status is the viewers' news
    // too: the stream's own checks see no change after this one.
    if (screenLocked != wasLocked) spawn([](Impl& m) { m.broadcastCurrentStatus(); });
    if (!info.supported) {
      s.reason = info.reason;
      s.permission = info.permission;
    } else {
      s.supported = true;
      if (screenPerm == "denied") {
        s.permission = "denied";
      } else if (!screenPerm.empty() && (info.permission.empty() || info.permission == "unknown")) {
        s.permission = screenPerm;
      } else {
        s.permission = info.permission;
      }
      if (s.permission.empty()) s.permission = "unknown";
    }
  }
  s.screenLocked = screenLocked;
  return s;
}

void Manager::Impl::stopStreamsOnDisconnect() {
  std::shared_ptr<browserAudio> a;
  std::shared_ptr<computer::WindowStreamSession> sess;
  std::shared_ptr<WindowStreamer> ws;
  std::string key;
  bool wasOn = false;
  {
    std::lock_guard lock(mu);
    a = std::move(audio);
    sess = std::move(streamSess);
    ++streamEpoch;
    wasOn = sess || streamWant;
    ws = windowStreamer;
    key = streamKeyLocked();
  }
  streamCv.notify_all();
  if (a) closeBrowserAudio(*a, false);
  if (sess) sess->Close();
  streamHub->Reset();
  if (ws && wasOn) spawn([ws, key](Impl& s) { (void)ws->StopWindowStream(s.streamCtx(kCallLimit), key); });
}

// --- The public face -----------------------------------------------------------------------

void Manager::SetWindowStreamer(std::shared_ptr<WindowStreamer> s) { impl_->setWindowStreamer(std::move(s), false); }

void Manager::EnsureDefaultWindowStreamer(std::shared_ptr<WindowStreamer> s) {
  impl_->setWindowStreamer(std::move(s), true);
}

computer::StreamSubscription Manager::SubscribeVideoStreamWithOptions(std::string_view profile, bool pinned,
                                                                      int maxEdge, std::string_view ownerKey,
                                                                      std::string_view streamID, bool hevc) {
  Impl& in = *impl_;
  std::weak_ptr<Impl> weak = impl_;
  in.streamHub->SetOnFPSChange([weak](std::string_view p, int edge, int fps) {
    if (auto s = weak.lock()) s->pushStreamConfig(p, edge, fps);
  });
  computer::StreamSubscription sub = in.streamHub->SubscribeStream(profile, pinned, maxEdge, ownerKey, streamID, hevc);
  in.touchActivity();
  in.broadcastCurrentStatus();
  if (!sub) return sub;
  auto inner = std::move(sub.cancel);
  sub.cancel = [weak, inner = std::move(inner)] {
    const bool removed = inner();
    if (removed) {
      if (auto s = weak.lock()) {
        s->touchActivity();
        s->broadcastCurrentStatus();
      }
    }
    return removed;
  };
  return sub;
}

computer::StreamSubscription Manager::SubscribeVideoUpgrade(std::string_view ownerKey, std::string_view streamID,
                                                            bool hevc) {
  std::weak_ptr<Impl> weak = impl_;
  return impl_->streamHub->SubscribeUpgrade(ownerKey, streamID, hevc, [weak] {
    if (auto s = weak.lock()) s->broadcastCurrentStatus();
  });
}

std::pair<int, browserapi::Status> Manager::StopVideoStream(std::string_view ownerKey, std::string_view streamID,
                                                            bool all) {
  Impl& in = *impl_;
  const int n = in.streamHub->StopSubscribers(ownerKey, streamID, all);
  in.touchActivity();
  browserapi::Status st = in.status();
  if (n > 0) in.notifyStatus(st);
  return {n, st};
}

void Manager::RequestStreamKeyframe() { impl_->streamHub->RequestKeyframe(); }

namespace {
// Input and stream checks: not on a locked screen, and on the active tab.
bool viewerCheckLocked(Manager::Impl& in, std::string_view targetID, bool emptyMatches) {
  if (in.screenLocked) return false;
  if (auto sum = in.summaryCache.load(); sum && sum->screenLocked) return false;
  if (targetID.empty()) return emptyMatches;
  return targetID == in.activeTargetID;
}
}  // namespace

computer::StreamInputClaim Manager::BeginStreamInput(std::string_view ownerKey, std::string_view streamID,
                                                     std::string_view targetID, uint64_t seq) {
  std::weak_ptr<Impl> weak = impl_;
  return impl_->streamHub->BeginStreamInput(ownerKey, streamID, seq, [weak, target = std::string(targetID)] {
    auto s = weak.lock();
    if (!s) return false;
    std::lock_guard lock(s->mu);
    return viewerCheckLocked(*s, target, true);
  });
}

bool Manager::MatchesStream(std::string_view ownerKey, std::string_view streamID, std::string_view targetID) {
  if (TrimSpace(streamID).empty() || targetID.empty()) return false;
  Impl& in = *impl_;
  if (!in.streamHub->HasStream(ownerKey, streamID)) return false;
  std::lock_guard lock(in.mu);
  return viewerCheckLocked(in, targetID, false);
}

void Manager::NotifyScreenLocked(bool locked, bool force) { impl_->notifyScreenLocked(locked, force); }

browserapi::Status Manager::ProbeStreamPermission(const vesk::Ctx& ctx) { return impl_->probeStreamPermission(ctx); }

}  // namespace vesk::browser
