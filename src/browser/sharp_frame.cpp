// Sharp frames: a full-quality still of the active tab through DevTools,
// PNG first and WebP when the PNG is too large, one capture per tab at a
// time and a short reuse while nothing on the page changed. Anything that
// makes the picture untrustworthy (a locked screen, a dialog, a blank tab,
// a navigation, a change while it was taken) is a skip, never an error.
#include "browser/sharp_frame.h"

#include "base/strings.h"
#include "browser/image_header.h"
#include "browser/manager_impl.h"
#include "browser/sharp_state.h"
#include "cdp/loopback.h"

namespace vesk::browser {

namespace {

constexpr auto kReuse = std::chrono::milliseconds(150);
constexpr auto kNavMark = std::chrono::milliseconds(1500);
// Bounds the PNG and the WebP attempt together, since both run under one context.
constexpr auto kCaptureBound = std::chrono::milliseconds(1800);
constexpr int kWebPQuality = 94;

// An address the manager does not know is empty and counts as blank, so no capture is tried for
// it.
bool blankURL(std::string_view url) {
  std::string_view t = TrimSpace(url);
  return t.empty() || AsciiLower(t) == "about:blank";
}

SharpFrame skipped(std::string profile, std::string target, uint64_t seq = 0) {
  return {.ProfileID = std::move(profile), .TargetID = std::move(target), .FrameSeq = seq, .Skipped = true};
}

// The frame as this caller may have it: within its limit, else skipped.
SharpFrame deliverable(SharpFrame f, int64_t limit) {
  if (!f.Skipped && !f.Data.empty() && !f.MimeType.empty() && f.Bytes > 0 && f.Bytes <= limit) return f;
  f.Data.clear();
  f.MimeType.clear();
  f.Skipped = true;
  return f;
}

}  // namespace

std::shared_ptr<browserSharpState> newSharpState() { return std::make_shared<browserSharpState>(); }

// `captureCDPViewportImage`.
Result<std::string> captureCDPViewportImage(const vesk::Ctx& ctx, cdp::Client& c, const std::string& session,
                                            std::string_view format, int quality) {
  auto params = jsx::Obj({{"format", format}, {"captureBeyondViewport", false}});
  // Quality applies to lossy formats only, so it is left out for PNG and for values of 0 or less.
  if (quality > 0 && format != "png") params->Set("quality", quality);
  std::string raw = TRY(c.Call(ctx, session, "Page.captureScreenshot", jsx::Value(params)));
  std::string data = resultText(raw, "data");
  // An answer without image data is an empty string and not an error; the caller turns it into a
  // skipped frame.
  if (data.empty()) return std::string();
  auto bytes = decodeBase64(data);
  if (!bytes) return Fail(Code::kInvalid, "截图数据无法解码");
  return *bytes;
}

// Copies the clock hook under the lock and calls it outside. Because it takes sharp->mu itself,
// callers must fetch the time before they lock that mutex.
TimePoint Manager::Impl::sharpNowTime() {
  std::function<TimePoint()> now;
  {
    std::lock_guard lock(sharp->mu);
    now = sharp->now;
  }
  return now ? now() : Clock::now();
}

// Raising navGen spoils both the cached frame and a capture already running, which compares the
// generation when it ends. The mark expires after 1500 ms, so a navigation whose end is never
// reported cannot block captures for good.
void Manager::Impl::markSharpNavigating(std::string_view session) {
  const TimePoint now = sharpNowTime();
  {
    std::lock_guard lock(sharp->mu);
    ++sharp->navGen;
    sharp->navSession = std::string(session);
    sharp->navUntil = now + kNavMark;
    sharp->hasCache = false;
  }
  live->markSharpNavigating(session);
}

// An empty session clears whichever mark is set; another session's name leaves the mark standing.
// The generation rises and the cache goes in either case, since the page may look different now.
void Manager::Impl::clearSharpNavigating(std::string_view session) {
  {
    std::lock_guard lock(sharp->mu);
    ++sharp->navGen;
    if (session.empty() || session == sharp->navSession) {
      sharp->navSession.clear();
      sharp->navUntil = {};
    }
    sharp->hasCache = false;
  }
  live->clearSharpNavigating(session);
}

// Returns the generation with the flag, both read under one lock, so a caller can later tell
// whether a navigation began or ended in between.
std::pair<bool, uint64_t> Manager::Impl::sharpNavSnapshot(std::string_view session) {
  const TimePoint now = sharpNowTime();
  std::lock_guard lock(sharp->mu);
  const bool navigating = !sharp->navSession.empty() && sharp->navSession == session && now < sharp->navUntil;
  return {navigating, sharp->navGen};
}

// What a capture depends on, read under `mu`.
struct Manager::Impl::SharpView {
  ClientPtr client;
  std::string session;
  std::string target;
  std::string url;
  bool closed = false;
  bool locked = false;
  bool dialog = false;
  double width = 0;
  double height = 0;
  double dpr = 2;
  uint64_t contentSeq = 0;
};

// Must be called with mu held. It is read before and after a capture, and the two copies are
// compared, so anything that decides whether a picture is still valid belongs in here.
Manager::Impl::SharpView Manager::Impl::sharpViewLocked() {
  SharpView v{.client = client, .session = activeSession, .target = activeTargetID, .closed = closed,
              .locked = screenLocked, .dialog = dialogs.contains(activeTargetID)};
  if (auto it = targets.find(activeTargetID); it != targets.end()) v.url = it->second.url;
  // The desired size counts only when both sides are set; otherwise each frame side falls back on
  // its own, to 1280 or 840.
  if (desiredWidth > 0 && desiredHeight > 0) {
    v.width = desiredWidth;
    v.height = desiredHeight;
  } else {
    v.width = frameWidth > 0 ? frameWidth : 1280;
    v.height = frameHeight > 0 ? frameHeight : 840;
  }
  v.dpr = viewportDPRLocked();
  // The window video's content sequence; it stands still until a stream
  // broadcasts, and then only the time rule keeps a frame fresh.
  v.contentSeq = streamHub ? streamHub->LatestContentSeq() : 0;
  return v;
}

// Answers from the cache, joins a running capture or starts one, then waits. The locks mu and
// sharp->mu are taken one after the other, never nested.
SharpCapture Manager::Impl::captureSharpFrame(const vesk::Ctx& ctx, std::string_view targetIn, int64_t limit) {
  const std::string profile = profileID.empty() ? "default" : profileID;
  const std::string want(TrimSpace(targetIn));
  SharpView v;
  {
    std::lock_guard lock(mu);
    v = sharpViewLocked();
    // A lock the streamer has seen and the manager not yet: its answer is
    // cached, so asking it under `mu` is cheap.
    if (!v.locked && windowStreamer) v.locked = windowStreamer->WindowStreamSupport(vesk::Ctx(), false).screenLocked;
  }
  if (v.closed || v.locked || v.dialog || !v.client || v.session.empty() || v.target.empty() || blankURL(v.url) ||
      (!want.empty() && want != v.target))
    return {.frame = skipped(profile, v.target)};
  // A limit below 1 means the full maximum, as does one above it.
  if (limit < 1 || limit > kSharpMaxBytes) limit = kSharpMaxBytes;
  auto [navigating, navGen] = sharpNavSnapshot(v.session);
  if (navigating) return {.frame = skipped(profile, v.target)};
  const uint64_t seq = v.contentSeq;

  const TimePoint now = sharpNowTime();
  std::shared_ptr<browserSharpCall> call;
  bool start = false;
  {
    std::unique_lock lock(sharp->mu);
    browserSharpState& st = *sharp;
    // All inputs of the picture must agree, and the frame must be younger than 150 ms: one cached
    // 149 ms ago is reused, one of 150 ms is not.
    const bool matches = st.hasCache && now - st.cachedAt < kReuse && st.cachedSeq == seq &&
                         st.cachedNavGen == st.navGen && st.navGen == navGen && st.cachedTarget == v.target &&
                         st.cachedSession == v.session && st.cachedVPW == v.width && st.cachedVPH == v.height &&
                         st.cachedDPR == v.dpr;
    if (matches && !st.cached.Skipped && st.cached.Bytes <= limit) return {.frame = deliverable(st.cached, limit)};
    // A skip is reused only if it was found under a limit at least as large. After a skip at 640
    // KiB, a caller allowing 4 MiB gets a new capture, because the image may fit there.
    if (matches && st.cached.Skipped && st.cachedLimit >= limit)
      return {.frame = skipped(profile, v.target, seq)};
    // Joining needs a running capture with the same or a larger limit; the result is then cut to
    // this caller's own limit. A larger request starts its own capture and takes over the inFlight
    // slot.
    if (st.inFlight && st.inFlight->sessionID == v.session && st.inFlight->targetID == v.target &&
        st.inFlight->maxBytes >= limit) {
      call = st.inFlight;
    } else {
      call = std::make_shared<browserSharpCall>(
          browserSharpCall{.sessionID = v.session, .targetID = v.target, .maxBytes = limit});
      st.inFlight = call;
      start = true;
    }
  }
  if (start) {
    // The capture runs on its own: a caller that gives up does not abort
    // it for the others waiting.
    const bool spawned = spawnTask([call, v, navGen, seq, limit, profile](Impl& s, const vesk::Ctx& task) {
      s.runSharpCapture(task, call, v, navGen, seq, limit, profile);
    });
    // No task will finish this call, so it is completed here; otherwise callers that joined it
    // would wait until their own deadlines.
    if (!spawned) {
      std::lock_guard lock(sharp->mu);
      call->done = true;
      call->err = Error(Code::kUnavailable, std::string(kClosedText));
      if (sharp->inFlight == call) sharp->inFlight.reset();
      sharp->doneCv.notify_all();
    }
  }
  std::unique_lock lock(sharp->mu);
  // Wakes on completion, on the caller's stop or at its deadline. Only this caller leaves early;
  // the capture goes on and can still fill the cache.
  sharp->doneCv.wait_until(lock, ctx.stop, ctx.deadline, [&] { return call->done; });
  if (!call->done) return {.frame = skipped(profile, v.target), .err = cdp::ContextError(ctx)};
  if (call->err) return {.frame = skipped(profile, v.target), .err = call->err};
  return {.frame = deliverable(call->frame, limit)};
}

// Takes the picture without holding a lock, then reads the state again and trusts the picture only
// if nothing it depends on has moved. It must end by setting done and notifying, or the waiting
// callers stay blocked.
void Manager::Impl::runSharpCapture(const vesk::Ctx& task, const std::shared_ptr<browserSharpCall>& call,
                                    const SharpView& v, uint64_t navGen, uint64_t seq, int64_t limit,
                                    const std::string& profile) {
  const vesk::Ctx ctx = task.WithTimeout(kCaptureBound);
  {
    std::lock_guard lock(sharp->mu);
    ++sharp->captures;
  }
  auto png = captureCDPViewportImage(ctx, *v.client, v.session, "png", 0);
  std::string data = png ? *png : std::string();
  std::string mime = "image/png";
  // WebP is tried only when the PNG exceeds the limit. If that fails, the large PNG stays in data
  // and becomes a skip below, so a WebP failure is never reported as an error.
  if (png && static_cast<int64_t>(data.size()) > limit) {
    auto webp = captureCDPViewportImage(ctx, *v.client, v.session, "webp", kWebPQuality);
    if (webp && !webp->empty()) {
      data = std::move(*webp);
      mime = "image/webp";
    }
  }
  SharpView after;
  {
    std::lock_guard lock(mu);
    after = sharpViewLocked();
  }
  const bool current = !after.closed && !after.locked && after.client == v.client && after.session == v.session &&
                       after.target == v.target && !after.dialog;
  const bool sameViewport = after.width == v.width && after.height == v.height && after.dpr == v.dpr;
  auto [navigating, navNow] = sharpNavSnapshot(v.session);
  const bool trusted = png && current && sameViewport && !navigating && navNow == navGen && after.contentSeq == seq;

  SharpFrame f;
  if (trusted && !data.empty()) {
    auto [w, h] = decodeSharpImageSize(mime, data);
    // When the image header gives no size, it is worked out from the viewport: 1280 by 840 at a
    // ratio of 2 gives 2560 by 1680.
    if (w <= 0 || h <= 0) {
      w = static_cast<int>(v.width * v.dpr);
      h = static_cast<int>(v.height * v.dpr);
    }
    f = {.MimeType = mime, .ProfileID = profile, .TargetID = v.target, .Width = w, .Height = h, .FrameSeq = seq,
         .Bytes = static_cast<int64_t>(data.size())};
    // Bytes keeps the real size while the data is dropped, so the skip tells how large the image
    // was.
    if (f.Bytes > limit) {
      f.MimeType.clear();
      f.Skipped = true;
    } else {
      f.Data = std::move(data);
    }
  } else {
    f = skipped(profile, v.target, after.contentSeq);
  }

  std::lock_guard lock(sharp->mu);
  browserSharpState& st = *sharp;
  call->frame = f;
  if (!png) call->err = png.error();
  // Trusted skips are cached too, which spares a repeated capture of an image already known to be
  // too large. An untrusted result goes to the waiting callers but leaves the cache as it was.
  if (trusted) {
    st.hasCache = true;
    // Calls the clock hook directly because sharp->mu is already held here and sharpNowTime would
    // lock it again.
    st.cachedAt = st.now ? st.now() : Clock::now();
    st.cachedSeq = seq;
    st.cachedNavGen = navGen;
    st.cachedTarget = v.target;
    st.cachedSession = v.session;
    st.cachedVPW = v.width;
    st.cachedVPH = v.height;
    st.cachedDPR = v.dpr;
    st.cachedLimit = limit;
    st.cached = std::move(f);
  }
  // A request with a larger limit may have replaced this call meanwhile, so the slot is cleared
  // only if it still holds this one.
  if (st.inFlight == call) st.inFlight.reset();
  call->done = true;
  st.doneCv.notify_all();
}

SharpCapture Manager::CaptureSharpFrame(const Ctx& ctx, std::string_view targetID, int64_t maxBytes) {
  return impl_->captureSharpFrame(ctx, targetID, maxBytes);
}

}  // namespace vesk::browser
