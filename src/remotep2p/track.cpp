/*
 * Turns encoded video frames into RTP for the device and answers the RTCP that comes back.
 * MediaLink creates the tracks and hands each out once through claim; the channel then calls
 * packetize and passes the packets to write. Media, FEC and resent packets all leave through
 * writeLocked, under the track's lock, using the link's sink and transport sequence. In the other
 * direction onRtcp finds the track by its media SSRC and calls resend or keyRequest.
 */
#include "remotep2p/track.h"

#include <random>

#include "remotep2p/wire.h"

namespace vesk::remotep2p {
namespace {

const Error kUnexpectedMedia(Code::kInvalid, "unexpected media");
const Error kTrackStopped(Code::kCanceled, "track stopped");

// The generator is shared by all callers and mt19937 is not thread-safe, hence the lock.
uint32_t random32() {
  static std::mutex mu;
  static std::mt19937 gen(std::random_device{}());
  std::lock_guard lk(mu);
  return gen();
}
// Zero stands for "no such stream" in TrackSsrcs, so it is drawn again.
uint32_t randomSsrc() {
  uint32_t v = 0;
  while (v == 0) v = random32();
  return v;
}

}  // namespace

VideoTrack::VideoTrack(MediaLink& link, VideoFormat format, size_t index, TrackSsrcs ssrcs)
    : link_(link),
      format_(std::move(format)),
      index_(index),
      ssrcs_(ssrcs),
      rtxSequence_(static_cast<uint16_t>(random32())) {
  if (link_.repair() && ssrcs_.fec) {
    fec_.emplace(*link_.repair(), FlexFecEncoder(static_cast<uint8_t>(format_.fecPayloadType), ssrcs_.fec,
                                                 ssrcs_.media, static_cast<uint16_t>(random32())));
  }
}

// Can be read without mu_ because only the constructor fills fec_.
bool VideoTrack::hasRepair() const { return fec_.has_value(); }

std::string VideoTrack::meta() const {
  std::lock_guard lk(mu_);
  return meta_;
}

void VideoTrack::painted(uint32_t ts) {
  // Stored as timestamp + 1 in 64 bits, so 0 can mean "nothing unpainted" even for timestamp 0,
  // and 4294967295 does not wrap. The exchange fails for an older frame and leaves the newer one
  // marked.
  uint64_t expect = uint64_t{ts} + 1;
  unpainted_.compare_exchange_strong(expect, 0);
}

void VideoTrack::setKeyRequests(Signal* s) {
  std::lock_guard lk(mu_);
  keyRequests_ = s;
}

// keyRequest uses the signal under the same lock, so once this returns the track no longer touches
// it. Resends end too, since they pass through writeLocked.
void VideoTrack::stop() {
  std::lock_guard lk(mu_);
  stopped_ = true;
  keyRequests_ = nullptr;
}

// The first call on a track needs awaitKey true: that path creates packetizer_, which the other
// branch dereferences. A non-keyframe that arrives while waiting gives a successful but empty
// Frame and changes no state.
Result<VideoTrack::Frame> VideoTrack::packetize(std::string_view payload, int64_t pts, bool keyframe,
                                                bool microDirty, bool& awaitKey) {
  Frame f;
  if (awaitKey) {
    if (!keyframe) return f;  // the caller asks for a keyframe
    if (!packetizer_) {
      size_t max = hasRepair() ? kMaxPacketWithRepair : kMaxPacket;
      packetizer_.emplace(format_.codec(), max, format_.payloadType, ssrcs_.media,
                          static_cast<uint16_t>(random32()), random32());
      playoutID_ = format_.playoutDelayID;
    } else {
      // A keyframe after a pause is still a later frame: the device orders
      // frames by timestamp.
      packetizer_->advance(timestampStep(pts - lastPTS_));
    }
    awaitKey = false;
  } else {
    packetizer_->advance(timestampStep(pts - lastPTS_));
  }
  lastPTS_ = pts;
  f.packets = packetizer_->packetize(payload);
  if (f.packets.empty()) return Fail(kUnexpectedMedia);
  // Only a micro-dirty frame that is not a keyframe keeps the revision: from 4, a keyframe gives 5
  // and a micro-dirty delta after it stays at 5.
  if (keyframe || !microDirty) ++revision_;
  uint32_t first = f.packets.front().timestamp;
  // Marked before the packets are handed back for sending, so the device's paint notice cannot
  // come first.
  unpainted_ = uint64_t{first} + 1;
  std::string m;
  // The meta is timestamp, revision, then the high and low halves of pts, 16 bytes in all. A pts
  // of 5000000000 is stored as 1 and 705032704.
  put32(m, first);
  put32(m, revision_);
  put32(m, static_cast<uint32_t>(static_cast<uint64_t>(pts) >> 32));
  put32(m, static_cast<uint32_t>(pts));
  {
    std::lock_guard lk(mu_);
    meta_ = m;
  }
  f.meta = std::move(m);
  if (playoutID_) {
    // Minimum and maximum playout delay 0: render at once.
    for (auto& p : f.packets) p.setExtension(playoutID_, std::string(3, '\0'));
  }
  return f;
}

Status VideoTrack::write(RtpPacket p) {
  std::lock_guard lk(mu_);
  return writeLocked(p, true);
}

// Before the first keyframe there is no packetizer and nothing is sent. Padding counts as media,
// so it enters the history and the FEC group. It belongs on the serving task, because packetizer_
// is used outside the lock.
Status VideoTrack::sendPadding() {
  if (!packetizer_) return {};
  RtpPacket p = packetizer_->padding();
  std::lock_guard lk(mu_);
  return writeLocked(p, true);
}

std::string VideoTrack::senderReportLocked() {
  return senderReport(ssrcs_.media, ntpNow(), lastTimestamp_, packets_, octets_);
}

// The caller holds mu_. With media false, as for FEC and resent packets, the packet skips history,
// counters and grouping, which also keeps the recursion below to one level.
Status VideoTrack::writeLocked(RtpPacket& p, bool media) {
  if (stopped_) return Fail(kTrackStopped);
  RtpSink* sink = link_.sink();
  if (!sink) return Fail(Code::kUnavailable, "no rtp transport");
  uint8_t twcc = hasRepair() ? format_.transportCCID : 0;
  if (twcc) {
    uint16_t seq = link_.nextTransportSequence();
    std::string ext;
    put16(ext, seq);
    p.setExtension(twcc, ext);
    // Recorded before the write, so feedback cannot name a packet the estimator has not seen.
    link_.repair()->estimator().onSent(seq, p.size(), Clock::now());
  }
  if (media) {
    history_[p.sequence % kSendHistory] = p;
    packets_++;
    octets_ += static_cast<uint32_t>(p.payload.size());
    lastTimestamp_ = p.timestamp;
  }
  TRY(sink->writeRtp(p.marshal()));
  if (media && fec_) {
    group_.push_back(p);
    if (group_.size() == kFecGroup) {
      std::vector<RtpPacket> repair = fec_->encode(group_);
      // Cleared before the repair packets go out: if one failed, a full group would stay behind,
      // grow past kFecGroup and never equal it again.
      group_.clear();
      for (auto& r : repair) TRY(writeLocked(r, false));
    }
  }
  Clock::time_point now = Clock::now();
  // The first media packet brings a report at once, later ones at most one a second; without media
  // none is sent.
  if (media && (!lastReport_ || now - *lastReport_ >= std::chrono::seconds(1))) {
    lastReport_ = now;
    TRY(sink->writeRtcp(senderReportLocked()));
  }
  return {};
}

void VideoTrack::resend(const std::vector<uint16_t>& lost) {
  std::lock_guard lk(mu_);
  for (uint16_t seq : lost) {
    const auto& h = history_[seq % kSendHistory];
    // Sequences 5 and 1029 share slot 5, so the stored number must match or a different packet
    // would be resent.
    if (!h || h->sequence != seq) continue;
    RtpPacket p = *h;
    // With RTX the lost number goes in front of the payload and the packet takes the RTX stream's
    // own sequence: lost 1000 may leave as 7. Without RTX it is repeated under its original SSRC
    // and number.
    if (format_.rtxPayloadType >= 0 && ssrcs_.rtx) {
      std::string payload;
      put16(payload, p.sequence);
      p.payload = payload + p.payload;
      p.payloadType = static_cast<uint8_t>(format_.rtxPayloadType);
      p.ssrc = ssrcs_.rtx;
      p.sequence = rtxSequence_++;
    }
    if (!writeLocked(p, false)) return;
  }
}

// A full intra request (pli false) skips the painted test. Either kind is dropped when no channel
// has set a signal.
void VideoTrack::keyRequest(bool pli) {
  // A picture-loss request for a frame already painted is stale.
  if (pli && unpainted_ == 0) return;
  std::lock_guard lk(mu_);
  if (keyRequests_) keyRequests_->tryPut({});
}

MediaLink::MediaLink(RtpSink* sink, bool fec)
    : sink_(sink), transportSequence_(static_cast<uint16_t>(random32())) {
  // The callback captures this, so the link must not move; its mutex and atomics already rule that
  // out.
  if (fec) repair_.emplace([this] { return roundTrip(); });
}

std::optional<double> MediaLink::roundTrip() const {
  // Read once, so the test and the conversion see the same value. It is negative until a report
  // yields a round trip; 25000 becomes 0.025.
  int64_t us = rttMicros_;
  if (us < 0) return std::nullopt;
  return static_cast<double>(us) / 1e6;
}

// The track holds a plain reference to this link, so its shared_ptr does not keep the link alive.
// Its index is its place in tracks_, the same number answerSections uses.
std::shared_ptr<VideoTrack> MediaLink::addTrack(const VideoFormat& f) {
  std::lock_guard lk(mu_);
  TrackSsrcs s{randomSsrc(), f.rtxPayloadType >= 0 ? randomSsrc() : 0,
               repair_ && f.fecPayloadType >= 0 ? randomSsrc() : 0};
  auto t = std::make_shared<VideoTrack>(*this, f, tracks_.size(), s);
  tracks_.push_back(t);
  unclaimed_.push_back(t);
  return t;
}

std::vector<VideoSection> MediaLink::answerSections() const {
  std::lock_guard lk(mu_);
  std::vector<VideoSection> out;
  for (size_t i = 0; i < tracks_.size(); ++i)
    out.push_back(videoAnswerSection(tracks_[i]->format(), i, tracks_[i]->ssrcs(), tracks_[i]->hasRepair()));
  return out;
}

// A second claim of the same mid gives null, unless another track has that mid. The claimed track
// stays in tracks_, so RTCP still reaches it.
std::shared_ptr<VideoTrack> MediaLink::claim(std::string_view mid) {
  std::lock_guard lk(mu_);
  for (auto it = unclaimed_.begin(); it != unclaimed_.end(); ++it) {
    if ((*it)->format().mid == mid) {
      auto t = *it;
      unclaimed_.erase(it);
      return t;
    }
  }
  return nullptr;
}

void MediaLink::onRtcp(std::string_view compound) {
  std::vector<std::shared_ptr<VideoTrack>> tracks;
  {
    std::lock_guard lk(mu_);
    // Copied so that resends write to the sink without holding the link's lock, while the shared
    // pointers keep the tracks alive.
    tracks = tracks_;
  }
  auto find = [&](uint32_t ssrc) -> VideoTrack* {
    for (auto& t : tracks)
      if (t->ssrcs().media == ssrc) return t.get();
    return nullptr;
  };
  readRtcp(compound, {
                         .onReport =
                             [&](const ReportBlock& b) {
                               if (!find(b.ssrc)) return;
                               if (auto rtt = remotep2p::roundTrip(b, ntpNow()))
                                 rttMicros_ = static_cast<int64_t>(*rtt * 1e6);
                             },
                         .onNack =
                             [&](uint32_t ssrc, const std::vector<uint16_t>& lost) {
                               // Noted even when the SSRC matches no track, since the repair
                               // policy belongs to the whole link.
                               if (repair_) repair_->markNack();
                               if (auto* t = find(ssrc)) t->resend(lost);
                             },
                         .onPli =
                             [&](uint32_t ssrc) {
                               if (auto* t = find(ssrc)) t->keyRequest(true);
                             },
                         .onFir =
                             [&](uint32_t ssrc) {
                               if (auto* t = find(ssrc)) t->keyRequest(false);
                             },
                         .onTransportFeedback =
                             [&](const TransportFeedback& fb) {
                               if (!repair_) return;
                               repair_->markFeedback();
                               repair_->estimator().onFeedback(fb, Clock::now());
                             },
                     });
}

}  // namespace vesk::remotep2p
