/*
 * Answers WebRTC offers as a test device and serves each subscribed channel from fixtures or
 * generated data. `Offer` creates a session and gives it a thread, on which `Serve` passes each
 * channel to a function chosen by its label: echo, file, or one of three video sources. The video
 * loops share one shape: send when a frame is due, then wait in the channel's mailbox for the next
 * due time, a ping or a keyframe request. Two wrappers lose or delay traffic on the way out, and
 * counters in the shared stats tell the test what happened.
 */
#include "support/p2p_answerer.h"

#include <fstream>
#include <mutex>
#include <sstream>
#include <set>
#include <thread>

#include <condition_variable>
#include <deque>

#include "remotep2p/track.h"
#include "remotep2p/vp.h"

namespace vesk::testsupport {
namespace {

using namespace remotep2p;
using namespace std::chrono_literals;

// Drops fragment 1 of each message the first time it goes out.
class DroppingChannel : public DataChannel {
 public:
  DroppingChannel(DataChannel& inner, std::atomic<int>& dropped) : inner_(inner), dropped_(dropped) {}
  // The wrapper is for sending only, so it neither replaces the inner channel's handlers nor
  // closes it.
  void setHandlers(DataChannelHandlers) override {}
  Status sendText(std::string_view d) override { return inner_.sendText(d); }
  Status sendBinary(std::string_view d) override {
    auto h = parseFragmentHeader(d);
    // `insert` reports true only for a message ID not seen before, so a second send of the same
    // fragment passes. The drop returns success, and the sender learns of the loss only from the
    // other side.
    if (h && h->fragment == 1 && seen_.insert(h->messageID).second) {
      ++dropped_;
      return {};
    }
    return inner_.sendBinary(d);
  }
  uint64_t bufferedAmount() const override { return inner_.bufferedAmount(); }
  void setBufferedAmountLowThreshold(uint64_t n) override { inner_.setBufferedAmountLowThreshold(n); }
  void close() override {}

 private:
  DataChannel& inner_;
  std::atomic<int>& dropped_;
  std::set<uint32_t> seen_;
};

// Drops every n-th media packet on its first send (never a retransmission
// or a repair packet) and holds every packet for a fixed delay, in order.
class FilterSink : public RtpSink {
 public:
  FilterSink(RtpSink& inner, int dropEvery, std::chrono::milliseconds delay, std::atomic<int>& dropped)
      : inner_(inner), dropEvery_(dropEvery), delay_(delay), dropped_(dropped) {
    // Without a delay there is no worker, and `later` writes straight to the inner sink on the
    // caller's thread.
    if (delay_.count() > 0) worker_ = std::thread([this] { run(); });
  }
  ~FilterSink() override {
    {
      std::lock_guard lk(mu_);
      // Set under the lock so that the worker cannot miss it between testing `done_` and starting
      // to wait. Packets still queued are discarded.
      done_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
  }
  Status writeRtp(std::string_view p) override {
    // An RTP header has at least 12 bytes. The low seven bits of byte 1 are the payload type and
    // the top bit is the marker, so 0xE0 reads as type 96.
    if (dropEvery_ > 0 && p.size() >= 12) {
      uint8_t pt = static_cast<uint8_t>(p[1]) & 0x7f;
      int none = -1;
      // Stores the type only while it is still -1. On later packets the exchange fails and writes
      // the current value into `none`, which is why that is a throwaway local.
      mediaType_.compare_exchange_strong(none, pt);  // a track's first packet is media
      // Only packets of the media type advance the counter: with `dropEvery_` at 10, the 10th,
      // 20th and 30th media packets are lost, however many others pass between them.
      if (pt == mediaType_ && ++count_ % dropEvery_ == 0) {
        ++dropped_;
        return {};
      }
    }
    return later(std::string(p), false);
  }
  Status writeRtcp(std::string_view p) override { return later(std::string(p), true); }

 private:
  Status later(std::string p, bool rtcp) {
    if (!worker_.joinable()) return rtcp ? inner_.writeRtcp(p) : inner_.writeRtp(p);
    {
      std::lock_guard lk(mu_);
      // Every packet gets the same delay and is stamped under the lock, so the queue is ordered by
      // due time and the worker need only look at the front. RTP and RTCP share it and keep their
      // relative order.
      queue_.push_back({Clock::now() + delay_, std::move(p), rtcp});
    }
    cv_.notify_all();
    return {};
  }
  void run() {
    std::unique_lock lk(mu_);
    while (!done_) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      if (Clock::now() < queue_.front().due) {
        // May return early on a new packet or at the end, so the loop checks everything again.
        cv_.wait_until(lk, queue_.front().due);
        continue;
      }
      Held h = std::move(queue_.front());
      queue_.pop_front();
      // Sending without the lock lets other threads queue packets meanwhile. Order still holds
      // because this is the only thread that sends from the queue.
      lk.unlock();
      (void)(h.rtcp ? inner_.writeRtcp(h.data) : inner_.writeRtp(h.data));
      lk.lock();
    }
  }
  struct Held {
    Clock::time_point due;
    std::string data;
    bool rtcp;
  };
  RtpSink& inner_;
  int dropEvery_;
  std::chrono::milliseconds delay_;
  std::atomic<int>& dropped_;
  std::atomic<int> mediaType_{-1}, count_{0};  // tracks write from their tasks, RTX from the stack's
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Held> queue_;
  bool done_ = false;
  std::thread worker_;
};

// The fixture on the channel's RTP track at 30 frames a second; a keyframe
// request jumps to the next keyframe (the first one after the end).
void serveTrack(const std::shared_ptr<Scope>& scope, Channel& ch, const AnswererOptions& opt,
                AnswererStats& stats) {
  bool h265 = ch.video->format().mimeType == "video/H265";
  auto frames = loadAccessUnits(opt.fixtures + (h265 ? "/clip.h265" : "/clip.h264"),
                                h265 ? VideoCodec::kH265 : VideoCodec::kH264);
  // A missing or empty fixture ends the channel's service without an error; `framesSent` then
  // stays where it was.
  if (!frames || frames->empty()) return;
  const char* codec = h265 ? "hvc1.1.6.L93.B0" : "avc1.42e01e";
  bool key = true;
  Sender s(ch.dc(), nullptr, ch.sent, [&] { key = true; });
  s.setTrack(ch.video.get());
  auto stop = [scope] { return scope->done(); };
  size_t next = 0;
  int64_t pts = 0;
  // Starts the timestamps at the time passed since `epochSeconds`, in microseconds: 2.5 seconds
  // after that moment, `pts` begins at 2500000. Otherwise it begins at 0.
  if (opt.epochSeconds > 0) {
    auto since = std::chrono::system_clock::now().time_since_epoch() - std::chrono::seconds(opt.epochSeconds);
    pts = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  }
  auto due = Clock::now();
  while (!scope->done()) {
    bool more = next < frames->size() || opt.loopVideo;
    if (more && Clock::now() >= due) {
      if (next >= frames->size()) next = 0;
      // Skips ahead to a frame that can be decoded on its own. With keyframes at 0 and 60, a
      // request at frame 25 continues at 60, and one at frame 70 finds none ahead and goes back to
      // 0.
      if (key) {
        size_t k = next;
        while (k < frames->size() && !(*frames)[k].keyframe) ++k;
        next = k < frames->size() ? k : 0;
      }
      const AccessUnit& f = (*frames)[next];
      if (!s.SendVideo(codec, f.data, pts, f.keyframe, false, stop)) return;
      if (f.keyframe) key = false;
      ++stats.framesSent;
      ++next;
      pts += 33333;
      // Counted from the previous due time, not from now, so small delays do not add up; after a
      // stall, the late frames go out one after another until the schedule is met.
      due += std::chrono::microseconds(33333);
    }
    // Computed again because `next` may just have passed the last frame.
    more = next < frames->size() || opt.loopVideo;
    // Sleeps until the next frame is due, or for at most a second when none is left, and wakes
    // early for a ping or a keyframe request.
    auto wake = ch.box.wait(scope.get(), more ? due : Clock::now() + 1s, [&] {
      return ch.Pings.readyLocked() || ch.KeyRequests.readyLocked();
    });
    if (wake == Mailbox::Wake::kDone) return;
    if (ch.KeyRequests.tryTake()) {
      ++stats.keyRequests;
      key = true;
      // After the clip has ended, `due` lies in the past. Without this reset, a request 10 seconds
      // later would send about 300 frames at once to catch up.
      if (!more) due = Clock::now();
      if (next >= frames->size()) next = 0;
    }
    if (ch.Pings.tryTake() && !s.Heartbeat()) return;
  }
}

// Sends each request back unchanged until the scope ends or a send fails. The channel must have
// `Requests`.
void serveEcho(const std::shared_ptr<Scope>& scope, Channel& ch) {
  while (auto req = ch.Requests->take(scope.get(), Clock::time_point::max()))
    if (!ch.SendText(*req)) return;
}

void serveFile(const std::shared_ptr<Scope>& scope, Channel& ch) {
  auto w = ch.MakeFileWriter(scope);
  w->Header()["Content-Type"] = {"application/octet-stream"};
  // Headers must be complete before `WriteHeader`; the length is that of the fixture, 1048576
  // bytes.
  w->Header()["Content-Length"] = {std::to_string(answererFixture().size())};
  w->WriteHeader(200);
  (void)w->Write(answererFixture());
  // The device closes the channel once it has everything.
  ch.KeyRequests.take(scope.get(), Clock::time_point::max());
  while (!scope->done()) ch.KeyRequests.take(scope.get(), Clock::time_point::max());
}

// One access unit of the 320x240 fixture as the service's V264 packet.
std::string v264Packet(const AccessUnit& au, uint64_t ptsUs) {
  static constexpr std::string_view kCodec = "avc1.42E01E";
  // Builds the layout that `MediaReader::NextV264` reads: 18 fixed bytes, the 11-byte codec, a
  // four-byte length, then the data, so the data begins at offset 33. Numbers are big-endian.
  std::string p = "V264";
  p.push_back(static_cast<char>(au.keyframe ? 0x01 : 0x00));
  auto be = [&p](uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) p.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  be(320, 2);
  be(240, 2);
  be(ptsUs, 8);
  p.push_back(static_cast<char>(kCodec.size()));
  p += kCodec;
  be(au.data.size(), 4);
  p += au.data;
  return p;
}

// The H.264 fixture as V264 packets over VP fragments at 30 frames a second.
void serveFixtureVideo(const std::shared_ptr<Scope>& scope, Channel& ch, const AnswererOptions& opt, AnswererStats& stats) {
  auto frames = loadAccessUnits(opt.fixtures + "/clip.h264", VideoCodec::kH264);
  if (!frames || frames->empty()) return;
  // Declared before the sender, which writes through it and so must be destroyed first.
  DroppingChannel filter(ch.dc(), stats.dropped);
  DataChannel& out = opt.dropFragments ? static_cast<DataChannel&>(filter) : ch.dc();
  bool key = true;
  // Unlike the track variant, this passes the channel's `nacks`, which must be present here.
  Sender s(out, &*ch.nacks, ch.sent, [&] { key = true; });
  auto stop = [scope] { return scope->done(); };
  size_t next = 0;
  uint64_t pts = 0;
  auto due = Clock::now();
  while (!scope->done()) {
    bool more = next < frames->size() || opt.loopVideo;
    if (more && Clock::now() >= due) {
      if (next >= frames->size()) next = 0;
      if (key) {
        size_t k = next;
        while (k < frames->size() && !(*frames)[k].keyframe) ++k;
        next = k < frames->size() ? k : 0;
      }
      const AccessUnit& f = (*frames)[next];
      std::string packet = v264Packet(f, pts);
      // Offset 4 is the flags byte that `v264Packet` wrote: 0x01 for a keyframe, otherwise 0.
      if (!s.Send(packet, static_cast<uint8_t>(packet[4]), f.keyframe, stop)) return;
      if (f.keyframe) key = false;
      ++stats.framesSent;
      ++next;
      pts += 33333;
      due += std::chrono::microseconds(33333);
    }
    more = next < frames->size() || opt.loopVideo;
    auto wake = ch.box.wait(scope.get(), more ? due : Clock::now() + 1s, [&] {
      return ch.Pings.readyLocked() || ch.KeyRequests.readyLocked();
    });
    if (wake == Mailbox::Wake::kDone) return;
    if (ch.KeyRequests.tryTake()) {
      ++stats.keyRequests;
      key = true;
      if (!more) due = Clock::now();
      if (next >= frames->size()) next = 0;
    }
    if (ch.Pings.tryTake() && !s.Heartbeat()) return;
  }
}

void serveVideo(const std::shared_ptr<Scope>& scope, Channel& ch, bool drop, std::atomic<int>& dropped) {
  DroppingChannel filter(ch.dc(), dropped);
  DataChannel& out = drop ? static_cast<DataChannel&>(filter) : ch.dc();
  auto frames = answererFrames();
  size_t next = 0;
  bool key = true;
  Sender s(out, &*ch.nacks, ch.sent, [&] { key = true; });
  auto stop = [scope] { return scope->done(); };
  auto due = Clock::now();
  while (!scope->done()) {
    if (next < frames.size() && Clock::now() >= due) {
      // The fixture's first frame is its keyframe; a later ask resends it.
      size_t i = key ? 0 : next;
      if (!s.Send(frames[i], static_cast<uint8_t>(frames[i][4]), i == 0, stop)) return;
      key = false;
      next = i + 1;
      // Counted from the end of the send, so a slow send moves the later frames back instead of
      // bunching them.
      due = Clock::now() + 30ms;
    }
    auto wake = ch.box.wait(scope.get(), next < frames.size() ? due : Clock::now() + 1s, [&] {
      return ch.Pings.readyLocked() || ch.KeyRequests.readyLocked();
    });
    if (wake == Mailbox::Wake::kDone) return;
    if (ch.KeyRequests.tryTake()) key = true;
    if (ch.Pings.tryTake() && !s.Heartbeat()) return;
  }
}

}  // namespace

// Cuts an Annex B file into access units, starting a new one at each access unit delimiter.
// Delimiter, parameter sets, IDR slice, delimiter, slice gives two units, the first a keyframe.
// NAL units ahead of the first delimiter form a unit of their own, and a file without delimiters
// becomes a single unit. An empty file is no error, so callers also check for an empty list.
Result<std::vector<AccessUnit>> loadAccessUnits(const std::string& path, VideoCodec codec) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Code::kNotFound, "no fixture " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string data = ss.str();
  std::vector<AccessUnit> out;
  std::string_view all(data);
  auto type = [codec](std::string_view nal) {
    // H.264 keeps the type in the low five bits (0x65 is 5), H.265 in the six bits above the
    // lowest (0x26 is 19).
    return codec == VideoCodec::kH264 ? static_cast<uint8_t>(nal[0]) & 0x1f : (static_cast<uint8_t>(nal[0]) >> 1) & 0x3f;
  };
  const unsigned aud = codec == VideoCodec::kH264 ? 9 : 35;
  for (std::string_view nal : splitAnnexB(all)) {
    unsigned t = type(nal);
    if (t == aud || out.empty()) out.emplace_back();
    // The explicit length is needed: the literal begins with a zero byte and would otherwise make
    // an empty string.
    out.back().data += std::string("\0\0\0\1", 4);
    out.back().data += nal;
    // Type 5 is an H.264 IDR slice; 16 to 21 are the H.265 random access pictures. One such NAL
    // unit marks the whole access unit.
    if (codec == VideoCodec::kH264 ? t == 5 : (t >= 16 && t <= 21)) out.back().keyframe = true;
  }
  return out;
}

const std::string& answererFixture() {
  static const std::string data = [] {
    std::string d(1 << 20, '\0');
    // A xorshift generator with a fixed seed yields the same 1 MiB on every run, so a receiver can
    // compare it byte for byte. The seed must not be zero, or every value after it would be zero
    // too.
    uint32_t x = 2463534242u;
    for (auto& c : d) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    return d;
  }();
  return data;
}

std::vector<std::string> answererFrames() {
  std::vector<std::string> frames;
  for (int i = 0; i < 6; ++i) {
    // A V264 packet's shape: magic, version, flags at offset 4, then payload.
    std::string f = "V264";
    f.push_back(i == 0 ? 0x01 : 0x00);
    // Fills up to 40000 bytes in total, 39995 of them the frame's own letter, 'a' to 'f', so that
    // frames can be told apart. The filler is not decodable video.
    f.resize(40000, static_cast<char>('a' + i));
    frames.push_back(std::move(f));
  }
  return frames;
}

Answerer::Answerer(AnswererOptions options) : options_(options) {}

Answerer::~Answerer() { Close(); }

void Answerer::Close() {
  // Cancelled before the joins, because the serving loops run until their scope is done. A second
  // call, such as the destructor's, finds both lists empty.
  root_->cancel();
  for (auto& t : serving_)
    if (t.joinable()) t.join();
  serving_.clear();
  sessions_.clear();
}

Result<std::string> Answerer::Offer(std::string_view sdp) { return Offer(sdp, options_); }

// Answers one offer and returns the answer's SDP while the session is served on its own thread.
// Calls to `Offer` and `Close` must not overlap, since both change `serving_` and `sessions_`
// without a lock.
Result<std::string> Answerer::Offer(std::string_view sdp, const AnswererOptions& options) {
  auto stats = stats_;
  Observer obs{.Open = [stats] { ++stats->opened; }};
  SessionOptions so{.loopbackOnly = true};
  // The filter is installed only when there is something to drop or delay. It keeps a reference to
  // `inner`, which must outlive it.
  if (options.dropEvery > 0 || options.delay.count() > 0) {
    so.rtpFilter = [options, stats](RtpSink& inner) -> std::unique_ptr<RtpSink> {
      return std::make_unique<FilterSink>(inner, options.dropEvery, options.delay, stats->rtpDropped);
    };
  }
  auto got = AnswerObserved(root_, "test-device", "test-client", sdp, std::move(obs), {}, std::move(so));
  if (!got) return Fail(got.error());
  auto session = got->first;
  sessions_.push_back(session);
  // Captures copies of everything: `options` is the caller's reference and may be gone once
  // `Offer` returns, while this thread runs on.
  serving_.emplace_back([session, stats, options] {
    session->Serve([stats, options](std::shared_ptr<Scope> scope, const Identity&, Subscription sub, Channel& ch) {
      ++stats->channels;
      // The order decides for video: a channel with an RTP track gets the track, then
      // `fixtureVideo` selects real frames as packets, and otherwise generated frames are sent. An
      // unknown label is counted but not served.
      if (sub.label.starts_with("input:")) serveEcho(scope, ch);
      else if (sub.label == "file") serveFile(scope, ch);
      else if (sub.label.starts_with("video:") && ch.video) serveTrack(scope, ch, options, *stats);
      else if (sub.label.starts_with("video:") && options.fixtureVideo) serveFixtureVideo(scope, ch, options, *stats);
      else if (sub.label.starts_with("video:")) serveVideo(scope, ch, options.dropFragments, stats->dropped);
    });
    // Set once `Serve` has returned, so a test can see that the session is over.
    stats->ended = true;
  });
  return std::move(got->second);
}

}  // namespace vesk::testsupport
