// Sharp still frames: one capture serves every compatible request that
// comes while it runs, and its frame is served again while the live
// stream's content sequence shows the screen unchanged (or for 150 ms
// after the capture when no stream runs).
#include "computer/sharp.h"

#include <openssl/evp.h>

#include "base/strings.h"
#include "computer/manager.h"

namespace vesk::computer {
namespace {

// Bounds the helper call alone; how long a caller waits is set by its own scope.
constexpr auto kSharpCaptureLimit = std::chrono::seconds(3);
// Compared with "less than": a frame aged 149 ms is served again, one aged 150 ms is not.
constexpr auto kSharpFreshWithoutStream = std::chrono::milliseconds(150);

SharpFrame skipped(std::string displayID = "", uint64_t frameSeq = 0) {
  return SharpFrame{.DisplayID = std::move(displayID), .FrameSeq = frameSeq, .Skipped = true};
}

// Standard base64 with padding; none when it is not.
std::optional<std::string> decodeBase64(std::string_view in) {
  // Also keeps the padding loop in bounds: past this check there are at least four characters to
  // look back on.
  if (in.empty() || in.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  while (pad < 2 && in[in.size() - 1 - pad] == '=') ++pad;
  std::string out(in.size() / 4 * 3, '\0');
  // `EVP_DecodeBlock` writes three bytes for every four characters and counts padding as zero
  // bytes, so the padding is cut off afterwards. "TQ==" gives n = 3 and pad = 2, which leaves the
  // one byte "M".
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0 || static_cast<size_t>(n) != out.size()) return std::nullopt;
  out.resize(out.size() - pad);
  return out;
}

// Zero for anything that is not a positive number, NaN included; fractions are cut off.
uint64_t unsignedOf(const jsx::Value& v) {
  if (!jsx::IsNumber(v)) return 0;
  const double d = jsx::Num(v);
  return d > 0 ? static_cast<uint64_t>(d) : 0;
}

}  // namespace

// Only the bare type matches: one with parameters after it gives the empty string, and
// `captureSharp` then skips the frame.
std::string normalizeSharpMime(std::string_view mime) {
  const std::string m = AsciiLower(TrimSpace(mime));
  if (m == "image/jpg" || m == "image/jpeg") return "image/jpeg";
  if (m == "image/png" || m == "image/webp") return m;
  return "";
}

// A 5-byte image under a limit of 4 comes back without data or media type but with `Bytes` 5, so
// the caller can see how much it would have needed.
SharpFrame fitSharpFrame(const SharpFrame& f, int64_t limit) {
  if (!f.Skipped && !f.Data.empty() && f.Bytes > 0 && f.Bytes <= limit && !f.MimeType.empty()) return f;
  return SharpFrame{.DisplayID = f.DisplayID,
                    .Width = f.Width,
                    .Height = f.Height,
                    .FrameSeq = f.FrameSeq,
                    .Bytes = f.Bytes,
                    .Skipped = true};
}

// `now` is called with `sharp_.mu` held, so it must not call back into anything that takes that
// lock.
void Manager::setSharpClock(std::function<WallClock::TimePoint()> now) {
  std::lock_guard lock(sharp_.mu);
  sharp_.now = std::move(now);
}

// Answers from the cache, by joining a running capture, or by starting one, in that order. An
// error is given only when the capture failed or `scope` ended first; other reasons for having no
// image give a skipped frame without an error.
std::pair<SharpFrame, std::optional<Error>> Manager::CaptureSharpFrame(const Scope& scope, std::string_view displayID,
                                                                       int64_t maxBytes) {
  const std::string display(TrimSpace(displayID));
  auto c = peekConnectedClient();
  if (!c) return {skipped(), std::nullopt};
  {
    std::lock_guard lock(mu_);
    // The still must show the display being streamed.
    if (!streamDisplayID_.empty() && !display.empty() && streamDisplayID_ != display) return {skipped(), std::nullopt};
  }
  // Read before the capture starts: `captureSharp` compares it with the sequence afterwards to
  // notice that the screen changed meanwhile.
  const uint64_t seq = stream_.LatestContentSeq();
  const StreamStats stats = stream_.Stats();
  // 0, -1 and 10 MiB all become 4 MiB; 1000 stays 1000.
  const int64_t limit = maxBytes >= 1 && maxBytes <= kSharpMaxBytes ? maxBytes : kSharpMaxBytes;

  std::unique_lock lock(sharp_.mu);
  const WallClock::TimePoint now = sharp_.now ? sharp_.now() : clock_->Now();
  const SharpFrame& cached = sharp_.cached;
  const bool applies = sharp_.hasCache && sharp_.cachedSeq == seq &&
                       (display.empty() || sharp_.cachedDisplay.empty() || display == sharp_.cachedDisplay);
  // With a watched stream the cached image holds at any age, as long as its size agrees with the
  // stream's; a stream size of 0 is unknown and matches. A skipped result never gets this and
  // lasts 150 ms at most.
  const bool streamFresh = stats.streaming && stats.subscribers > 0 && seq != 0 && !cached.Skipped &&
                           (stats.width <= 0 || stats.width == cached.Width) &&
                           (stats.height <= 0 || stats.height == cached.Height);
  const bool fresh = streamFresh || now - sharp_.cachedAt < kSharpFreshWithoutStream;
  if (applies && fresh) {
    // A skip says nothing about larger limits: what did not fit 1000 bytes may fit 4 MiB.
    if (cached.Skipped && sharp_.cachedLimit >= limit) return {skipped(cached.DisplayID, cached.FrameSeq), std::nullopt};
    // PNG is lossless, so a larger limit cannot improve it. Another type may have been compressed
    // harder to fit its limit, and is reused only for limits up to the one it was captured under.
    if (!cached.Skipped && cached.Bytes <= limit && (cached.MimeType == "image/png" || sharp_.cachedLimit >= limit)) {
      return {fitSharpFrame(cached, limit), std::nullopt};
    }
  }
  if (auto running = sharp_.inFlight;
      running && (running->displayID.empty() || display.empty() || running->displayID == display) &&
      running->maxBytes >= limit) {
    // Must be released before the wait: `captureSharp` takes `sharp_.mu` before it sets `done`, so
    // waiting with the lock held would block both.
    lock.unlock();
    return waitSharp(scope, running, display, limit, true);
  }
  auto call = std::make_shared<sharpCall>();
  call->displayID = display;
  call->maxBytes = limit;
  // May replace a running capture with too small a limit; that one goes on for its own waiters,
  // who hold the call themselves.
  sharp_.inFlight = call;
  lock.unlock();
  if (!spawnBG([this, call, client = c->client, token = c->token, seq] { captureSharp(call, client, token, seq); })) {
    std::lock_guard again(sharp_.mu);
    // Left in place, the call would be joined by later requests though no capture ever finishes
    // it. The comparison spares a newer call that took its place.
    if (sharp_.inFlight == call) sharp_.inFlight.reset();
    return {skipped(), std::nullopt};
  }
  return waitSharp(scope, call, display, limit, false);
}

std::pair<SharpFrame, std::optional<Error>> Manager::waitSharp(const Scope& scope,
                                                               const std::shared_ptr<sharpCall>& call,
                                                               const std::string& displayID, int64_t limit,
                                                               bool joined) {
  std::unique_lock lock(call->mu);
  scope.WaitUntil(call->cv, lock, Scope::Clock::time_point::max(), [&] { return call->done; });
  // The caller's scope ended first; the capture itself runs on for other waiters and the cache.
  if (!call->done) return {skipped(), scope.Cause().value_or(ErrCanceled())};
  if (call->err) return {skipped(), call->err};
  // A joined capture may have been started without a display, so only the reply tells which one it
  // shows.
  if (joined && !displayID.empty() && !call->frame.DisplayID.empty() && call->frame.DisplayID != displayID) {
    return {skipped(), std::nullopt};
  }
  return {fitSharpFrame(call->frame, limit), std::nullopt};
}

void Manager::captureSharp(const std::shared_ptr<sharpCall>& call, std::shared_ptr<hostClient> client,
                           std::string token, uint64_t seq) {
  SharpFrame frame = skipped();
  std::optional<Error> err;
  {
    // Its own limit: the caller may give up, the frame still fills the cache.
    LinkedScope run(Scope(), stop_.get_token());
    // Ends the helper call after 3 seconds, or earlier when the manager's stop is requested.
    TimedScope limit(run, kSharpCaptureLimit);
    auto params = jsx::Obj({{"maxBytes", call->maxBytes}});
    if (!call->displayID.empty()) params->Set("displayId", call->displayID);
    auto r = client->call(limit, token, "stream.sharpFrame", params);
    if (!r) {
      err = r.error().ToError();
    } else {
      const jsx::Value& v = *r;
      const std::string* data = jsx::Get(v, "data").AsString();
      const std::string* shownOn = jsx::Get(v, "displayId").AsString();
      const std::string replyDisplay = shownOn ? *shownOn : "";
      const uint64_t frameSeq = unsignedOf(jsx::Get(v, "frameSeq"));
      if (jsx::Truthy(jsx::Get(v, "skipped")) || !data || data->empty()) {
        frame = skipped(replyDisplay, frameSeq);
      } else {
        const std::string* mimeText = jsx::Get(v, "mimeType").AsString();
        const std::string mime = normalizeSharpMime(mimeText ? *mimeText : "");
        auto image = decodeBase64(*data);
        if (!image || image->empty() || mime.empty()) {
          frame = skipped();
        } else if (stream_.LatestContentSeq() != seq) {
          frame = skipped(replyDisplay, frameSeq);  // the screen changed meanwhile
        } else {
          frame = SharpFrame{.MimeType = mime,
                             .DisplayID = replyDisplay,
                             .Width = static_cast<int>(unsignedOf(jsx::Get(v, "width"))),
                             .Height = static_cast<int>(unsignedOf(jsx::Get(v, "height"))),
                             .FrameSeq = frameSeq,
                             .Skipped = false};
          frame.Bytes = static_cast<int64_t>(image->size());
          frame.Data = SharedBytes(std::move(*image));
        }
      }
    }
  }
  {
    // `done` stays false for now, so waiters sleep on until the cache is updated too. The frame is
    // copied because the original is moved into the cache below.
    std::lock_guard lock(call->mu);
    call->frame = frame;
    call->err = err;
  }
  {
    std::lock_guard lock(sharp_.mu);
    // Errors are not cached, nor is a frame whose content sequence has moved on. This takes the
    // hub's lock inside `sharp_.mu`, so code holding the hub's lock must not take `sharp_.mu`.
    if (!err && stream_.LatestContentSeq() == seq) {
      SharpFrame kept = std::move(frame);
      if (!kept.Skipped && kept.Bytes > kSharpMaxBytes) {
        kept.Data = SharedBytes();
        kept.MimeType.clear();
        kept.Skipped = true;
      }
      sharp_.cached = std::move(kept);
      sharp_.cachedAt = sharp_.now ? sharp_.now() : clock_->Now();
      sharp_.cachedSeq = seq;
      sharp_.cachedDisplay = sharp_.cached.DisplayID;
      sharp_.cachedLimit = call->maxBytes;
      sharp_.hasCache = true;
    }
    // Only its own entry: a request with a larger limit may have put another call here.
    if (sharp_.inFlight == call) sharp_.inFlight.reset();
  }
  std::lock_guard lock(call->mu);
  // Comes last, so a caller that returns and asks again finds the filled cache instead of joining
  // this finished call.
  call->done = true;
  call->cv.notify_all();
}

}  // namespace vesk::computer
