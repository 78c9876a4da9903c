/*
 * These tests check the repair policy from the single decision up to the packets it lets through.
 * FecDecision and RecentLossOnly call update with hand-made figures, so neither the estimator nor
 * a clock is involved. The window tests go through allow, using a fixture whose time and round
 * trip are plain members. GroupRule turns the policy on first and then encodes, while the last
 * test leaves the policy out and checks that the XOR can be undone.
 */
#include "remotep2p/repair.h"

#include <gtest/gtest.h>

namespace vesk::remotep2p {
namespace {

using std::chrono::milliseconds;

// The one target fills both the second and the third field, so no row here can tell those two
// apart.
EstimatorStats stats(std::optional<double> loss, int64_t delayTarget, std::string usage = "normal") {
  return {loss, delayTarget, delayTarget, std::move(usage)};
}

TEST(VideoRepair, FecDecision) {
  struct Row {
    const char* name;
    EstimatorStats stats;
    double rtt;
    bool nack = false, feedback = true;
    bool on;
  };
  // The capacity rows are measured against this rate: 2780000 / 2000000 is 1.39 and is refused,
  // 2800000 / 2000000 is 1.4 and passes, so the limit itself counts as enough.
  const double rate = 2e6;
  std::vector<Row> rows = {
      {"light loss, 50 ms, spare capacity", stats(0.01, 3000000), 0.05, false, true, true},
      {"loss 0.1", stats(0.1, 3000000), 0.05, false, true, false},
      {"loss 0.08 still light", stats(0.08, 3000000), 0.05, false, true, true},
      {"RTT 20 ms", stats(0.01, 3000000), 0.02, false, true, false},
      {"RTT 30 ms", stats(0.01, 3000000), 0.03, false, true, true},
      {"overuse", stats(0.01, 3000000, "overuse"), 0.05, false, true, false},
      {"underuse", stats(0.01, 3000000, "underuse"), 0.05, false, true, false},
      {"delay target 1.39x the rate", stats(0.01, 2780000), 0.05, false, true, false},
      {"delay target 1.4x the rate", stats(0.01, 2800000), 0.05, false, true, true},
      {"no feedback since the last decision", stats(0.01, 3000000), 0.05, false, false, false},
      {"no loss and no NACK: nothing to repair", stats(0.0, 3000000), 0.05, false, true, false},
      {"no loss but a NACK", stats(0.0, 3000000), 0.05, true, true, true},
      {"average loss missing", stats(std::nullopt, 3000000), 0.05, true, true, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh policy for each row keeps marks and the time of the last loss from leaking into the
    // next one. The round trip source can be null because update is handed the round trip as an
    // argument.
    VideoRepair repair(nullptr);
    if (r.nack) repair.markNack();
    if (r.feedback) repair.markFeedback();
    EXPECT_EQ(repair.update(Clock::now(), rate, r.stats, r.rtt), r.on);
    // The marks are taken: the next decision without new feedback says no.
    EXPECT_FALSE(repair.update(Clock::now(), rate, r.stats, r.rtt));
  }
}

TEST(VideoRepair, RecentLossOnly) {
  VideoRepair repair(nullptr);
  Clock::time_point t = Clock::now();
  repair.markFeedback();
  ASSERT_TRUE(repair.update(t, 2e6, stats(0.01, 3000000), 0.05));
  // Loss has faded below the mark: the last sign counts for 1.2 s.
  repair.markFeedback();
  // A loss of 0.001 would not turn repair on by itself; the answer still rests on the loss seen at
  // t, 1100 ms earlier.
  EXPECT_TRUE(repair.update(t + milliseconds(1100), 2e6, stats(0.001, 3000000), 0.05));
  // Each decision uses up the feedback mark, so it has to be set again. Without this line the next
  // check would pass for lack of feedback and prove nothing about the 1.2 s limit, which is
  // exclusive: exactly 1200 ms is already too old.
  repair.markFeedback();
  EXPECT_FALSE(repair.update(t + milliseconds(1200), 2e6, stats(0.001, 3000000), 0.05));
}

// A link whose estimator has seen light loss: feedback with one in fifty lost.
struct Window {
  // The policy reads t and rtt through lambdas that hold this, so a test moves time or drops the
  // round trip by assigning the members.
  Clock::time_point t = Clock::now();
  std::optional<double> rtt = 0.05;
  VideoRepair repair{[this] { return rtt; }};
  Window() {
    repair.now = [this] { return t; };
    TransportFeedback fb{0, {}};
    // Sequence numbers 7 and 57 are reported lost, 2 of 100. That is light loss but not zero, so a
    // window that also has feedback and a round trip can decide for repair.
    for (uint16_t i = 0; i < 100; ++i) {
      repair.estimator().onSent(i, 100, t);
      fb.arrivals.push_back(i % 50 == 7 ? std::nullopt : std::optional<int64_t>(i * 1000));
    }
    repair.estimator().onFeedback(fb, t);
  }
};

TEST(VideoRepair, WindowDecision) {
  Window w;
  EXPECT_FALSE(w.repair.allow(500));  // the first group starts a window
  w.repair.markFeedback();
  w.t += milliseconds(299);
  EXPECT_FALSE(w.repair.allow(500));  // not yet 300 ms: the window goes on
  w.t += milliseconds(1);
  EXPECT_TRUE(w.repair.allow(500));   // decided: on for the next window
  w.t += milliseconds(100);
  EXPECT_TRUE(w.repair.allow(500));
  // Without feedback in the window the next decision turns it off.
  w.t += milliseconds(200);
  // This group comes 600 ms after the first one and 300 ms after the decision that turned repair
  // on, so a new decision is due, and no feedback was marked since.
  EXPECT_FALSE(w.repair.allow(500));
  // A pause of more than a second starts over, marks cleared.
  w.repair.markFeedback();
  w.t += milliseconds(1001);
  EXPECT_FALSE(w.repair.allow(500));
  // A full window has passed since the restart, so this is a real decision. The mark set before
  // the pause would have turned repair on had it survived.
  w.t += milliseconds(300);
  EXPECT_FALSE(w.repair.allow(500));
}

// The steps match those that turn repair on in WindowDecision, with feedback marked and 300 ms
// gone by, so the missing round trip is what makes the answer no.
TEST(VideoRepair, NoRoundTripNoFec) {
  Window w;
  w.rtt.reset();
  w.repair.allow(500);
  w.repair.markFeedback();
  w.t += milliseconds(300);
  EXPECT_FALSE(w.repair.allow(500));
}

// Sizes are whole packets with the RTP header, so each must be at least kRtpHeader or the unsigned
// subtraction wraps. Every packet is filled with its own letter, which makes a mix-up of two
// packets show in the bytes, and the shared timestamp makes the group look like one frame.
std::vector<RtpPacket> group(std::vector<size_t> payloads, uint16_t first = 100) {
  std::vector<RtpPacket> g;
  for (size_t n : payloads) {
    RtpPacket p;
    p.payloadType = 102;
    p.sequence = first++;
    p.timestamp = 3000;
    p.ssrc = 11;
    p.payload = std::string(n - kRtpHeader, static_cast<char>('a' + g.size()));
    g.push_back(std::move(p));
  }
  return g;
}

TEST(VideoRepair, GroupRule) {
  struct Row {
    const char* name;
    std::vector<RtpPacket> media;
    bool fec;
  };
  // A repair packet is as long as the longest packet it covers needs. For the uneven row that
  // means a payload of 20 + 1000 - 12 = 1008 bytes to protect 1200 bytes of media, while five
  // equal packets share the cost evenly.
  std::vector<Row> rows = {
      {"five of 100 bytes", group({100, 100, 100, 100, 100}), true},
      {"1000 and four of 50", group({1000, 50, 50, 50, 50}), false},
      {"five of 1160", group({1160, 1160, 1160, 1160, 1160}), true},
  };
  auto padded = group({100, 100, 100, 100, 100});
  // The padding byte is the sole difference from the first row, which does get repair, so it alone
  // must cause the refusal.
  padded[4].paddingSize = 1;
  rows.push_back({"one padding packet", padded, false});
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    Window w;
    w.repair.allow(1);
    w.repair.markFeedback();
    w.t += milliseconds(300);
    // Repair has to be on before the group is judged; otherwise the rows that expect no packet
    // would pass whatever the group looked like.
    ASSERT_TRUE(w.repair.allow(1));
    RepairEncoder enc(w.repair, FlexFecEncoder(kFlexFecPayloadType, 33, 11, 500));
    auto fec = enc.encode(r.media);
    ASSERT_EQ(fec.size(), r.fec ? 1u : 0u);
    if (!r.fec) continue;
    EXPECT_EQ(fec[0].payloadType, kFlexFecPayloadType);
    EXPECT_EQ(fec[0].ssrc, 33u);
    EXPECT_EQ(fec[0].sequence, 500);
  }
}

TEST(FlexFec, AnyOnePacketOfAGroupComesBack) {
  // The sequence numbers run 65534, 65535, 0, 1, 2. The sizes differ widely, down to a payload of
  // one byte, so recovery must restore the length as well as the content.
  auto media = group({1160, 300, 700, 13, 1000}, 65534);  // across the wrap
  media[4].marker = true;
  media[2].setExtension(3, std::string("\x00\x07", 2));
  FlexFecEncoder enc(kFlexFecPayloadType, 33, 11, 1);
  auto fec = enc.encode(media);
  ASSERT_EQ(fec.size(), 1u);
  // The longest packet sets the size: 20 bytes of FEC header plus the 1148 bytes that follow its
  // RTP header. The extension brings the 700-byte packet to 708, still well below that.
  EXPECT_EQ(fec[0].payload.size(), 20 + 1160 - kRtpHeader);
  // Recovery works from the parsed copy, so it can use just what survives the trip through marshal
  // and parseRtp.
  auto wire = parseRtp(fec[0].marshal());
  ASSERT_TRUE(wire);
  for (size_t lost = 0; lost < media.size(); ++lost) {
    std::vector<RtpPacket> got;
    for (size_t i = 0; i < media.size(); ++i)
      if (i != lost) got.push_back(media[i]);
    auto back = recoverFlexFec(*wire, got);
    ASSERT_TRUE(back) << lost << ": " << back.error().message;
    // Comparing marshalled bytes covers the marker, the extension, the timestamp and the length in
    // one check.
    EXPECT_EQ(back->marshal(), media[lost].marshal()) << lost;
  }
  // With three of five packets present two are unknown, and one XOR can restore only one.
  EXPECT_FALSE(recoverFlexFec(*wire, std::vector<RtpPacket>(media.begin(), media.begin() + 3)));
  EXPECT_EQ(enc.encode(media)[0].sequence, 2);
}

}  // namespace
}  // namespace vesk::remotep2p
