// Live media writers and the choices around them.
#include "server/media/media.h"

#include <atomic>
#include <charconv>

#include "base/strings.h"
#include "computer/manager.h"
#include "computer/v264.h"
#include "computer/vaud.h"
#include "config/config.h"
#include "server/files/upload.h"
#include "server/media/part.h"
#include "server/state/events.h"

namespace vesk::server {
namespace {

using Clock = std::chrono::steady_clock;
using Chunks = std::vector<std::shared_ptr<const std::string>>;

// 640 KiB for a still frame on the relay profile; the direct one below allows 4 MiB.
constexpr int64_t kRelaySharpCap = 655360;
constexpr int64_t kDirectSharpCap = 4194304;
// How often a waiting writer looks at its stream, the restart and the stop.
constexpr auto kPoll = std::chrono::milliseconds(50);

std::string Trim(std::string_view s) { return std::string(TrimSpace(s)); }

// A missing parameter and an empty one look the same to the callers.
std::string Query(const Request& r, std::string_view name) { return QueryParam(r, name).value_or(""); }

// Compares ASCII names without regard to case; the casts matter because tolower is undefined for
// negative char values.
bool IEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The integer writers put the high byte first: 0x0102 goes out as 01 02.
void PutU16(std::string& o, uint16_t v) {
  o.push_back(static_cast<char>(v >> 8));
  o.push_back(static_cast<char>(v));
}
void PutU32(std::string& o, uint32_t v) {
  for (int i = 3; i >= 0; --i) o.push_back(static_cast<char>(v >> (i * 8)));
}
void PutU64(std::string& o, uint64_t v) {
  for (int i = 7; i >= 0; --i) o.push_back(static_cast<char>(v >> (i * 8)));
}

// Collects a packet's writes as chunks; the payload goes in without a copy.
class ChunkWriter final : public computer::ByteWriter {
 public:
  explicit ChunkWriter(const computer::SharedBytes* payload) : payload_(payload) {}
  Status Write(std::string_view bytes) override {
    // The payload is recognised by its address and length, not its content. Other bytes are
    // copied, because the view may point into a buffer that is gone before the connection takes
    // the chunk.
    if (payload_ && !payload_->empty() && bytes.data() == payload_->data() && bytes.size() == payload_->size())
      chunks.push_back(payload_->shared());
    else
      chunks.push_back(std::make_shared<const std::string>(bytes));
    return {};
  }
  Chunks chunks;

 private:
  // Borrowed: the packet must outlive the Write calls. The finished chunks hold their own shares
  // and do not need it.
  const computer::SharedBytes* payload_;
};

// The end of a stream from outside its writer: the restart, and the client.
struct Ending {
  // Atomic because the restart callback sets it while the writer thread reads it.
  std::atomic<bool> restart = false;
};

// A repeating deadline on the steady clock.
struct Ticker {
  explicit Ticker(std::chrono::nanoseconds every) : every(every), next(Clock::now() + every) {}
  bool Due(Clock::time_point now) {
    if (now < next) return false;
    // Counted from now, not from the missed deadline, so a late check fires once instead of
    // catching up: with a 15 s period first looked at after 40 s, the next one is due at 55 s.
    next = now + every;
    return true;
  }
  std::chrono::nanoseconds every;
  Clock::time_point next;
};

// How long a writer may sleep on its queue: until the nearer deadline, at least zero and at most
// kPoll. A deadline 12 ms away gives 12 ms, one 8 s away gives 50 ms, a passed one gives 0.
std::chrono::nanoseconds Until(Clock::time_point now, const Ticker& a, const Ticker& b) {
  auto d = std::min(a.next, b.next) - now;
  if (d < std::chrono::nanoseconds(0)) d = std::chrono::nanoseconds(0);
  return std::min<std::chrono::nanoseconds>(d, kPoll);
}

bool WriteVAUD(Stream& out, const computer::AudioPacket& p) {
  ChunkWriter w(&p.Payload);
  if (!computer::WriteAudioStreamPacket(w, p)) return false;
  return WriteAndWait(out, std::move(w.chunks));
}

bool WriteVAUDControl(Stream& out, uint8_t flags) { return WriteVAUD(out, computer::AudioControlPacket(flags)); }

}  // namespace

std::string CutBytes(std::string_view s, size_t n) { return std::string(s.substr(0, std::min(n, s.size()))); }

StreamStopRequest ReadStreamStop(const ReqCtx& c) {
  std::string client = Trim(c.str("clientId"));
  // The query's id is not trimmed here; StreamOwnerKey trims and cuts whichever one is used.
  if (client.empty()) client = QueryParam(c.x.r, "clientId").value_or("");
  return {.ownerKey = StreamOwnerKey(c, client),
          .streamID = CutBytes(Trim(c.str("streamId")), 128),
          .all = jsx::Truthy(c.get("all"))};
}

jsx::Value StreamStopReply(int stopped, bool active, int subscribers) {
  return jsx::Value(jsx::Obj({{"ok", true},
                              {"stopped", static_cast<int64_t>(stopped)},
                              {"streamActive", active},
                              {"streamSubscribers", static_cast<int64_t>(subscribers)}}));
}

// The paired device wins over the client id, so a viewer on a device cannot be told apart by
// clientId. The prefixes keep the kinds separate: device "a" is "dev:a" and client "a" is "cid:a".
// A device whose id is blank falls through to the client id.
std::string StreamOwnerKey(const ReqCtx& c, std::string_view clientID) {
  if (c.dev) {
    if (std::string id = Trim(c.dev->id); !id.empty()) return "dev:" + id;
  }
  if (std::string cid = CutBytes(Trim(clientID), 128); !cid.empty()) return "cid:" + cid;
  if (c.admin) return "admin:local";
  return "";
}

bool DirectHTTP(const Request& r) {
  // Tested before the entry and the address, which say nothing about the real distance of a
  // tunnelled request.
  if (r.tunneled) return false;
  if (r.entry == Entry::kRemote) return isDirectRemoteAddr(r.remote);
  return true;
}

// The "hd" and "original" presets win and pin the profile. Next comes the named query member, and
// last the way the request came in. With preset=hd&quality=direct the answer is a pinned "relay";
// preset=auto skips the named member, so quality=direct has no effect there.
VideoProfile VideoStreamProfile(const Request& r, std::string_view queryName) {
  const std::string preset = Query(r, "preset");
  if (preset == "hd") return {"relay", true};
  if (preset == "original") return {"direct", true};
  if (preset != "auto") {
    const std::string named = Query(r, queryName);
    if (named == "relay" || named == "direct") return {named, false};
  }
  if (r.entry == Entry::kRemote && !isDirectRemoteAddr(r.remote)) return {"relay", false};
  return {"direct", false};
}

std::string PreferredVideoCodec(const Request& r) {
  const std::string joined = Query(r, "codecs") + "," + Query(r, "codec");
  size_t at = 0;
  // The bound is inclusive so that an empty last item is still visited; the step past it then ends
  // the loop. "h264, HEVC" with no `codec` joins to "h264, HEVC," and matches at the second item.
  while (at <= joined.size()) {
    size_t comma = joined.find(',', at);
    if (comma == std::string::npos) comma = joined.size();
    if (IEqual(TrimSpace(std::string_view(joined).substr(at, comma - at)), "hevc")) return "hevc";
    at = comma + 1;
  }
  return "h264";
}

int64_t SharpFrameCap(std::string_view profile, std::string_view maxBytes) {
  int64_t cap = profile == "relay" ? kRelaySharpCap : kDirectSharpCap;
  int64_t asked = 0;
  auto [end, ec] = std::from_chars(maxBytes.data(), maxBytes.data() + maxBytes.size(), asked);
  // The text must be a whole positive number below the cap. On the relay profile "500000" lowers
  // it to 500000, while "900000" and "12k" leave it at 655360.
  if (!maxBytes.empty() && ec == std::errc() && end == maxBytes.data() + maxBytes.size() && asked > 0 && asked < cap)
    cap = asked;
  return cap;
}

// The assembled hook takes precedence over the manager; with neither of them the screen counts as
// unlocked.
bool HostScreenLocked(MediaPart& s) {
  if (s.hostScreenLocked) return s.hostScreenLocked();
  return s.computer && s.computer->IsScreenLocked();
}

// The length adds up as 4 tag bytes, 1 type byte, two 2-byte zeros, 8 bytes of wall time in
// microseconds, 1 zero byte and a 4-byte zero: 22.
std::string V264KeepAlive() {
  std::string o = "V264";
  o.push_back(static_cast<char>(computer::kV264KeepAlive));
  PutU16(o, 0);
  PutU16(o, 0);
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  PutU64(o, static_cast<uint64_t>(us.count()));
  o.push_back('\0');
  PutU32(o, 0);
  return o;
}

bool WriteAndWait(Stream& out, Chunks chunks) {
  if (!out.WriteChunks(std::move(chunks))) return false;
  if (out.WaitRoomFor(kMediaRoom, config::Tick(kMediaWriteDeadline))) return true;
  out.Close();
  return false;
}

bool StillAllowed(MediaPart& s, const StreamCaller& c) {
  if (c.admin || c.peerHost) return true;
  // A device is refused when no check function is set, and a login removed in mid-stream fails
  // here at the next re-check.
  return s.devices.check && s.devices.check(c.login).has_value();
}

// Runs in two stages. The request's thread parses the wishes, opens the response and subscribes,
// first to the restart and then to the hub; a writer thread then owns the stream until it ends.
// From the hub subscription on, `finish` is the one way out, and it runs once: at the end of the
// writer, or here when no writer could be spawned.
void ServeV264Stream(MediaPart& s, ReqCtx& c, std::string ownerKey, std::string_view profileQuery,
                     const VideoSubscribe& subscribe) {
  const Request& r = c.x.r;
  VideoWant want;
  VideoProfile prof = VideoStreamProfile(r, profileQuery);
  want.profile = prof.profile;
  want.pinned = prof.pinned;
  want.ownerKey = std::move(ownerKey);
  want.streamID = CutBytes(Trim(Query(r, "streamId")), 128);
  if (std::string edge = Query(r, "maxEdge"); !edge.empty()) {
    int v = 0;
    auto [end, ec] = std::from_chars(edge.data(), edge.data() + edge.size(), v);
    // A value such as "1280px" or "0" is ignored and leaves maxEdge at 0.
    if (ec == std::errc() && end == edge.data() + edge.size() && v >= 1) want.maxEdge = v;
  }
  want.hevc = PreferredVideoCodec(r) == "hevc";
  ByteCounter count = s.traffic.counter ? s.traffic.counter(r, 0) : nullptr;
  // Copied out of the request because the writer thread goes on after this handler has returned
  // and must not touch `c`.
  const StreamCaller caller = StreamCaller::Of(c);

  auto out = c.x.StartStream(200, Hdr({"Content-Type", "application/octet-stream", "X-Accel-Buffering", "no",
                                       "X-Vesk-Stream-Profile", want.profile}));
  if (!out) return;
  // Sent before the hub is asked, so a connection that takes no data never becomes a subscriber.
  if (!WriteAndWait(*out, {std::make_shared<const std::string>(V264KeepAlive())})) return out->Close();
  auto ending = std::make_shared<Ending>();
  auto restart = s.restarting.Subscribe([ending] { ending->restart = true; });
  // The restart came first: its subscription still has to be released, but there is no hub
  // subscription to cancel yet.
  if (restart.triggered) {
    if (restart.done) restart.done();
    return out->Close();
  }
  computer::StreamSubscription sub = subscribe(want);
  if (!sub) {
    if (restart.done) restart.done();
    return out->Close();
  }
  MediaPart* sp = &s;
  // A viewer who just left was there a moment ago: the host does not fall
  // asleep under the end of a long view.
  auto finish = [out, sub, done = restart.done, note = s.noteRemoteActivity] {
    if (note) note();
    if (sub.cancel) sub.cancel();
    if (done) done();
    out->Close();
  };
  const bool spawned = s.mediaWriters.Spawn([sp, out, sub, finish, ending, count, caller](std::stop_token st) {
    Ticker device(config::Tick(kMediaDeviceCheck)), keep(config::Tick(kMediaKeepAlive));
    bool wrote = false;
    // The queue wait below is at most 50 ms, so an idle writer sees any of these ends quickly; one
    // blocked in a write sees them only after the write returns.
    while (!st.stop_requested() && !ending->restart && !out->Closed()) {
      auto now = Clock::now();
      if (keep.Due(now)) {
        // Skipped when a packet went out during the period. With a 15 s period and a last packet
        // at 3 s, the tick at 15 s only clears the flag and the keep-alive goes out at 30 s.
        if (!wrote && !WriteAndWait(*out, {std::make_shared<const std::string>(V264KeepAlive())})) break;
        wrote = false;
      }
      if (device.Due(now) && !StillAllowed(*sp, caller)) break;
      computer::VideoPacketPtr p;
      auto got = sub.queue->WaitPop(p, Until(now, device, keep));
      if (got == computer::VideoQueue::Pop::kClosed) break;
      // A wait that ran out is no error: the loop goes round to look at the deadlines and the ends
      // again.
      if (got != computer::VideoQueue::Pop::kItem || !p) continue;
      ChunkWriter w(&p->Payload);
      if (!computer::WriteH264StreamPacket(w, *p) || !WriteAndWait(*out, std::move(w.chunks))) break;
      // Only payload bytes are counted, neither packet headers nor keep-alives.
      if (count) count(static_cast<int64_t>(p->Payload.size()));
      // The hub hears of an empty queue only after the connection has taken the last packet, which
      // is what paces it to the viewer.
      if (sub.queue->empty() && sub.drained) sub.drained();
      wrote = true;
    }
    finish();
  });
  if (!spawned) finish();
}

// Follows the same two stages as the video stream, with a subscription to the manager's events
// added so that a screen lock ends the sound promptly. Without a manager or a working first write,
// the 200 response closes at once.
void ServeVAUD(MediaPart& s, ReqCtx& c, const AudioSubscribe& subscribe) {
  std::shared_ptr<computer::Manager> mgr = s.computer;
  ByteCounter count = s.traffic.counter ? s.traffic.counter(c.x.r, 1) : nullptr;
  const StreamCaller caller = StreamCaller::Of(c);
  auto out = c.x.StartStream(200, Hdr({"Content-Type", "application/octet-stream", "X-Accel-Buffering", "no"}));
  if (!out) return;
  if (!mgr || !WriteVAUDControl(*out, computer::kAudioKeepAlive)) return out->Close();
  auto ending = std::make_shared<Ending>();
  auto restart = s.restarting.Subscribe([ending] { ending->restart = true; });
  if (restart.triggered) {
    if (restart.done) restart.done();
    return out->Close();
  }
  // Subscribed before the lock state is read below: a lock that falls between the two then waits
  // in the event queue instead of being missed.
  computer::EventSubscription events = mgr->SubscribeEvents();
  computer::AudioSubscription sub = subscribe();
  auto finish = [out, sub, events, done = restart.done] {
    if (sub.cancel) sub.cancel();
    if (events.unsubscribe) events.unsubscribe();
    if (done) done();
    out->Close();
  };
  if (!sub.queue) return finish();
  if (mgr->IsScreenLocked()) {
    (void)WriteVAUDControl(*out, computer::kAudioEnd);
    return finish();
  }
  MediaPart* sp = &s;
  const bool spawned =
      s.mediaWriters.Spawn([sp, mgr, out, sub, events, finish, ending, count, caller](std::stop_token st) {
        Ticker device(config::Tick(kMediaDeviceCheck)), keep(config::Tick(kMediaKeepAlive));
        bool wrote = false;
        while (!st.stop_requested() && !ending->restart && !out->Closed()) {
          auto now = Clock::now();
          if (device.Due(now)) {
            if (!StillAllowed(*sp, caller)) break;
            // Backs up the events with the manager's current state at each device re-check.
            if (mgr->IsScreenLocked()) {
              (void)WriteVAUDControl(*out, computer::kAudioEnd);
              break;
            }
          }
          bool locked = false, eventsEnded = false;
          // Empties the queue without blocking. One locked status is enough to end the stream,
          // even if a later event in the same batch says unlocked.
          while (auto e = events.queue->TryPop()) {
            if (*e && (*e)->Status && (*e)->Status->ScreenLocked) locked = true;
          }
          // Looked at after the drain, so a lock among the last events still sends its end packet;
          // an ended queue alone closes without one.
          if (events.queue->Ended()) eventsEnded = true;
          if (locked) {
            (void)WriteVAUDControl(*out, computer::kAudioEnd);
            break;
          }
          if (eventsEnded) break;
          if (keep.Due(now)) {
            if (!wrote && !WriteVAUDControl(*out, computer::kAudioKeepAlive)) break;
            wrote = false;
          }
          computer::AudioPacketPtr p;
          auto got = sub.queue->WaitPop(p, Until(now, device, keep));
          if (got == computer::AudioQueue::Pop::kClosed) break;
          if (got != computer::AudioQueue::Pop::kItem || !p) continue;
          if (!WriteVAUD(*out, *p)) break;
          // The source's own end packet is passed on first, so the listener sees it before the
          // stream closes.
          if (p->Flags & computer::kAudioEnd) break;
          if (count) count(static_cast<int64_t>(p->Payload.size()));
          wrote = true;
        }
        finish();
      });
  if (!spawned) finish();
}

void SkipSharpFrame(Reply& x) { x.SendBytes(204, "", Hdr({"Cache-Control", "no-store"})); }

void SendSharpFrame(MediaPart& s, ReqCtx& c, std::string_view profile, const computer::SharedBytes& picture,
                    Headers h) {
  // Checked at sending time, not at capture: a picture taken just before the screen locked or the
  // login was removed is withheld.
  if (c.x.r.gone.stop_requested() || HostScreenLocked(s) ||
      (!c.admin && !c.peerHost && c.dev && !StillAllowed(s, StreamCaller::Of(c))))
    return SkipSharpFrame(c.x);
  if (profile == "relay") {
    const std::string etag = ComputeETag(picture.view());
    h.emplace_back("ETag", etag);
    // A match returns before CountReply, so an unchanged picture is not set up for traffic
    // counting.
    if (ETagMatches(c.x.r.HeaderValues("If-None-Match"), etag)) return c.x.NotModified(std::move(h));
  }
  CountReply(s.traffic, c.x, 0);
  c.x.SendBytes(200, std::string(picture.view()), std::move(h));
}

}  // namespace vesk::server
