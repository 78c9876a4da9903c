#include "remotep2p/track.h"

#include <gtest/gtest.h>

#include "remotep2p/fake_channel_testing.h"
#include "remotep2p/vp.h"
#include "remotep2p/wire.h"

namespace vesk::remotep2p {
namespace {

class RecordingSink : public RtpSink {
 public:
  Status writeRtp(std::string_view p) override {
    std::lock_guard lk(mu);
    rtp.push_back(*parseRtp(p));
    return {};
  }
  Status writeRtcp(std::string_view p) override {
    std::lock_guard lk(mu);
    rtcp.emplace_back(p);
    return {};
  }
  std::vector<RtpPacket> take() {
    std::lock_guard lk(mu);
    return std::exchange(rtp, {});
  }
  std::mutex mu;
  std::vector<RtpPacket> rtp;
  std::vector<std::string> rtcp;
};

VideoFormat h264(bool fec = false) {
  VideoFormat f;
  f.mimeType = "video/H264";
  f.fmtpLine = "packetization-mode=1";
  f.mid = "1";
  f.payloadType = 102;
  f.rtxPayloadType = 103;
  f.fecPayloadType = fec ? 49 : -1;
  f.transportCCID = 3;
  f.playoutDelayID = 6;
  return f;
}

std::string frame(size_t size, uint8_t type = 0x65) {
  std::string s("\0\0\0\1", 4);
  s.push_back(static_cast<char>(type));
  s.append(size - 1, 'f');
  return s;
}

struct Rig {
  explicit Rig(bool fec = false, VideoFormat f = h264()) : link(&sink, fec) {
    if (fec) f.fecPayloadType = 49;
    track = link.addTrack(f);
    sender.setTrack(track.get());
    track->setKeyRequests(&keys);
  }
  RecordingSink sink;
  MediaLink link;
  std::shared_ptr<VideoTrack> track;
  FakeDataChannel dc;
  int asks = 0;
  std::vector<size_t> counted;
  Sender sender{dc, nullptr, [this](int, size_t n) { counted.push_back(n); }, [this] { ++asks; }};
  Mailbox box;
  Signal keys{box, 1};
};

TEST(VideoTrack, CodecTextMustFitTheTrack) {
  Rig h264Rig;
  auto f265 = h264();
  f265.mimeType = "video/H265";
  Rig h265Rig(false, f265);
  struct Row {
    Rig* rig;
    const char* codec;
    bool ok;
  };
  for (const Row& r : std::vector<Row>{{&h264Rig, "avc1.42e01f", true},
                                       {&h264Rig, "hvc1.1.6.L93.B0", false},
                                       {&h265Rig, "hev1.1.6.L93.B0", true},
                                       {&h265Rig, "hvc1.1.6.L93.B0", true},
                                       {&h265Rig, "avc1.42e01f", false}}) {
    auto got = r.rig->sender.SendVideo(r.codec, frame(100), 0, true, false, nullptr);
    EXPECT_EQ(got.has_value(), r.ok) << r.codec;
    if (!r.ok) {
      EXPECT_EQ(got.error().message, "unexpected media");
    }
  }
}

TEST(VideoTrack, FramesOnTheTrack) {
  Rig rig;
  // A delta frame before any keyframe is dropped with a keyframe ask.
  ASSERT_TRUE(rig.sender.SendVideo("avc1.42e01f", frame(100, 0x41), 0, false, false, nullptr));
  EXPECT_EQ(rig.asks, 1);
  EXPECT_TRUE(rig.sink.take().empty());

  ASSERT_TRUE(rig.sender.SendVideo("avc1.42e01f", frame(5000), 1000000, true, false, nullptr));
  auto key = rig.sink.take();
  ASSERT_EQ(key.size(), 5u);  // 1188 bytes of payload each
  for (const auto& p : key) {
    EXPECT_LE(p.size() - 4 - 4, 1200u);  // the playout-delay extension comes on top
    ASSERT_TRUE(p.extension(6));
    EXPECT_EQ(p.extension(6)->data, std::string(3, '\0'));
    EXPECT_FALSE(p.extension(3));  // no estimator without FEC: no transport-wide sequence
  }
  EXPECT_TRUE(key.back().marker);
  uint32_t ts = key[0].timestamp;
  EXPECT_EQ(rig.track->unpainted(), uint64_t{ts} + 1);

  // The frame meta went first on the channel: timestamp, revision, time.
  auto msgs = rig.dc.messages();
  ASSERT_EQ(msgs.size(), 1u);
  std::string meta = msgs[0].data;
  ASSERT_EQ(meta.size(), 16u);
  EXPECT_EQ(get32(meta, 0), ts);
  EXPECT_EQ(get32(meta, 4), 1u);
  EXPECT_EQ(get32(meta, 12), 1000000u);
  EXPECT_EQ(rig.counted, std::vector<size_t>{5004});

  struct Step {
    int64_t after;
    bool microDirty;
    uint32_t ticks, revision;
  };
  int64_t pts = 1000000;
  for (const Step& s : std::vector<Step>{{5000000, false, 90000, 2},
                                         {200, false, 90, 3},
                                         {33333, true, 3000, 3},  // micro-dirty: same revision
                                         {33333, false, 3000, 4}}) {
    pts += s.after;
    ASSERT_TRUE(rig.sender.SendVideo("avc1.42e01f", frame(50, 0x41), pts, false, s.microDirty, nullptr));
    auto got = rig.sink.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].timestamp - ts, s.ticks) << s.after;
    EXPECT_EQ(got[0].sequence, static_cast<uint16_t>(key.back().sequence + 1));
    ts = got[0].timestamp;
    key = got;
    EXPECT_EQ(get32(rig.track->meta(), 4), s.revision);
  }
  // The heartbeat repeats the last meta.
  rig.dc.clearSent();
  ASSERT_TRUE(rig.sender.Heartbeat());
  EXPECT_EQ(rig.dc.messages().at(0).data, rig.track->meta());

  // Padding: one byte, next sequence, no marker.
  ASSERT_TRUE(rig.sender.SendVideoPadding());
  auto pad = rig.sink.take();
  ASSERT_EQ(pad.size(), 1u);
  EXPECT_EQ(pad[0].paddingSize, 1);
  EXPECT_TRUE(pad[0].payload.empty());
}

TEST(VideoTrack, StopAndBacklog) {
  Rig rig;
  int calls = 0;
  auto stopAfter = [&calls](int n) { return [&calls, n] { return ++calls > n; }; };
  auto got = rig.sender.SendVideo("avc1.42e01f", frame(5000), 0, true, false, stopAfter(0));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "screen locked");
  calls = 0;
  got = rig.sender.SendVideo("avc1.42e01f", frame(5000), 0, true, false, stopAfter(3));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "screen locked");
  EXPECT_EQ(rig.sink.take().size(), 2u);  // stopped half-way

  // A backed-up channel skips the meta, not the frame.
  rig.dc.backlog = kVideoBacklog + 1;
  rig.dc.clearSent();
  ASSERT_TRUE(rig.sender.SendVideo("avc1.42e01f", frame(100, 0x41), 40000, false, false, nullptr));
  EXPECT_EQ(rig.dc.sentCount(), 0u);
  EXPECT_EQ(rig.sink.take().size(), 1u);

  rig.track->stop();
  EXPECT_FALSE(rig.sender.SendVideo("avc1.42e01f", frame(100, 0x41), 80000, false, false, nullptr));
}

TEST(VideoTrack, FeedbackFromTheDevice) {
  Rig rig;
  ASSERT_TRUE(rig.sender.SendVideo("avc1.42e01f", frame(3000), 0, true, false, nullptr));
  auto sent = rig.sink.take();
  ASSERT_EQ(sent.size(), 3u);
  uint32_t media = rig.track->ssrcs().media;

  // NACK: the packets come again over RTX, their sequence in front.
  rig.link.onRtcp(nackPacket(9, media, {sent[0].sequence, sent[2].sequence, static_cast<uint16_t>(sent[2].sequence + 500)}));
  auto rtx = rig.sink.take();
  ASSERT_EQ(rtx.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const RtpPacket& orig = sent[i * 2];
    EXPECT_EQ(rtx[i].ssrc, rig.track->ssrcs().rtx);
    EXPECT_EQ(rtx[i].payloadType, 103);
    EXPECT_EQ(rtx[i].timestamp, orig.timestamp);
    EXPECT_EQ(get16(rtx[i].payload, 0), orig.sequence);
    EXPECT_EQ(rtx[i].payload.substr(2), orig.payload);
  }
  EXPECT_EQ(static_cast<uint16_t>(rtx[1].sequence - rtx[0].sequence), 1);
  // Another SSRC's NACK is not ours.
  rig.link.onRtcp(nackPacket(9, media + 1, {sent[0].sequence}));
  EXPECT_TRUE(rig.sink.take().empty());

  // PLI while the frame is not painted: a keyframe request.
  rig.link.onRtcp(pliPacket(9, media));
  EXPECT_TRUE(rig.keys.tryTake());
  // Painted with another timestamp: still unpainted.
  rig.track->painted(sent[0].timestamp + 1);
  rig.link.onRtcp(pliPacket(9, media));
  EXPECT_TRUE(rig.keys.tryTake());
  // Painted: a PLI is ignored, a FIR is always answered.
  rig.track->painted(sent[0].timestamp);
  EXPECT_EQ(rig.track->unpainted(), 0u);
  rig.link.onRtcp(pliPacket(9, media));
  EXPECT_FALSE(rig.keys.tryTake());
  rig.link.onRtcp(firPacket(9, media, 1));
  EXPECT_TRUE(rig.keys.tryTake());

  // A receiver report gives the round trip; one for another SSRC does not.
  EXPECT_FALSE(rig.link.roundTrip());
  uint64_t now = ntpNow();
  uint32_t lsr = ntpMiddle(now) - 65536 / 20;  // 50 ms ago, held 10 ms
  rig.link.onRtcp(receiverReport(9, {media + 1, 0, lsr, 655}));
  EXPECT_FALSE(rig.link.roundTrip());
  rig.link.onRtcp(receiverReport(9, {media, 0, lsr, 655}));
  ASSERT_TRUE(rig.link.roundTrip());
  EXPECT_NEAR(*rig.link.roundTrip(), 0.04, 0.01);
  // A sender report went out with the first packet.
  ASSERT_FALSE(rig.sink.rtcp.empty());
  EXPECT_EQ(static_cast<uint8_t>(rig.sink.rtcp[0][1]), kRtcpSenderReport);
  EXPECT_EQ(get32(rig.sink.rtcp[0], 4), media);
}

TEST(VideoTrack, RepairOnALinkWithFec) {
  Rig rig(true);
  ASSERT_TRUE(rig.track->hasRepair());
  uint32_t media = rig.track->ssrcs().media;
  VideoRepair& repair = *rig.link.repair();
  Clock::time_point t = Clock::now();
  repair.now = [&t] { return t; };
  // The device's feedback: light loss, a 50 ms round trip.
  rig.link.onRtcp(receiverReport(9, {media, 0, ntpMiddle(ntpNow()) - 65536 / 20, 0}));
  ASSERT_TRUE(rig.sender.SendVideo("avc1.42e01f", frame(1000), 0, true, false, nullptr));
  auto first = rig.sink.take();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(first[0].extension(3));
  uint16_t tw = get16(first[0].extension(3)->data, 0);
  TransportFeedback fb{tw, {0}};
  for (int i = 1; i < 100; ++i) {
    rig.link.repair()->estimator().onSent(static_cast<uint16_t>(tw + i), 1000, Clock::now());
    fb.arrivals.push_back(i % 50 == 0 ? std::nullopt : std::optional<int64_t>(i * 1000));
  }
  t += std::chrono::milliseconds(300);
  rig.link.onRtcp(transportFeedbackPacket(9, fb, 0));
  // 1160-byte packets: a keyframe of 12 packets; the second group of five
  // falls in a window that allows repair.
  int64_t pts = 0;
  size_t fec = 0;
  for (int i = 0; i < 4; ++i) {
    pts += 33333;
    t += std::chrono::milliseconds(100);
    rig.link.onRtcp(transportFeedbackPacket(9, fb, static_cast<uint8_t>(i)));
    ASSERT_TRUE(rig.sender.SendVideo("avc1.42e01f", frame(5000, 0x41), pts, false, false, nullptr));
    for (const auto& p : rig.sink.take()) {
      // A repair packet covers the media packets' extensions too.
      EXPECT_LE(p.payload.size(), 1148u + (p.payloadType == 49 ? 20 + 12 : 0));
      EXPECT_LE(p.size(), 1200u + 12);
      if (p.payloadType == 49) {
        ++fec;
        EXPECT_EQ(p.ssrc, rig.track->ssrcs().fec);
        EXPECT_TRUE(p.extension(3));
      }
    }
  }
  EXPECT_GT(fec, 0u);
}

}  // namespace
}  // namespace vesk::remotep2p
