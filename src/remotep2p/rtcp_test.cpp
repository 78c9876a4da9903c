/*
 * These tests feed byte strings to readRtcp and compare what its callbacks collect. Most input
 * comes from the writers of the same module, so reader and writer check each other; forms the
 * writers do not produce, and damaged lengths, are put together by hand. The last test covers the
 * round trip arithmetic on fixed times.
 */
#include "remotep2p/rtcp.h"

#include <gtest/gtest.h>

namespace vesk::remotep2p {
namespace {

struct Seen {
  std::vector<ReportBlock> reports;
  std::vector<std::pair<uint32_t, std::vector<uint16_t>>> nacks;
  std::vector<uint32_t> plis, firs;
  std::vector<TransportFeedback> feedback;
  // The lambdas fill this object through this, so it must outlive the events it hands out. They
  // follow the member order of RtcpEvents; the PLI and FIR callbacks have the same type, so
  // swapping them would still compile.
  RtcpEvents events() {
    return {[this](const ReportBlock& b) { reports.push_back(b); },
            [this](uint32_t s, const std::vector<uint16_t>& l) { nacks.emplace_back(s, l); },
            [this](uint32_t s) { plis.push_back(s); }, [this](uint32_t s) { firs.push_back(s); },
            [this](const TransportFeedback& f) { feedback.push_back(f); }};
  }
};

TEST(Rtcp, CompoundFromADevice) {
  TransportFeedback fb;
  // Nine arrivals from 65534 on take the sequence numbers across the wrap.
  fb.baseSequence = 65534;
  // Small and large deltas, a loss, and a step backwards.
  fb.arrivals = {1000000, 1000250, std::nullopt, 1100000, 1090000, 1090000, std::nullopt, 1200000, 1200500};
  // The losses 10, 11 and 26 share one NACK entry, with 26 in its last bit, and 40 needs a second.
  // The FIR names another source than the PLI, so the two cannot be confused.
  std::string compound = receiverReport(1, {0xaa, 25, 0x12345678, 0x10000}) + nackPacket(1, 0xaa, {10, 11, 26, 40}) +
                         pliPacket(1, 0xaa) + firPacket(1, 0xbb, 3) + transportFeedbackPacket(1, fb, 0);
  Seen seen;
  readRtcp(compound, seen.events());
  ASSERT_EQ(seen.reports.size(), 1u);
  EXPECT_EQ(seen.reports[0].ssrc, 0xaau);
  EXPECT_EQ(seen.reports[0].fractionLost, 25);
  EXPECT_EQ(seen.reports[0].lastSR, 0x12345678u);
  ASSERT_EQ(seen.nacks.size(), 1u);
  EXPECT_EQ(seen.nacks[0].first, 0xaau);
  EXPECT_EQ(seen.nacks[0].second, (std::vector<uint16_t>{10, 11, 26, 40}));
  EXPECT_EQ(seen.plis, std::vector<uint32_t>{0xaa});
  EXPECT_EQ(seen.firs, std::vector<uint32_t>{0xbb});
  ASSERT_EQ(seen.feedback.size(), 1u);
  EXPECT_EQ(seen.feedback[0].baseSequence, 65534);
  ASSERT_EQ(seen.feedback[0].arrivals.size(), fb.arrivals.size());
  // Every arrival is a multiple of 250 µs, so the deltas lose nothing to rounding. They take both
  // widths: 1 step fits a byte, while 399 steps and -40 steps need two.
  for (size_t i = 0; i < fb.arrivals.size(); ++i) {
    ASSERT_EQ(seen.feedback[0].arrivals[i].has_value(), fb.arrivals[i].has_value()) << i;
    // The reference time counts from multiples of 64 ms on the device's clock.
    if (fb.arrivals[i]) {
      EXPECT_EQ(*seen.feedback[0].arrivals[i] - *seen.feedback[0].arrivals[0], *fb.arrivals[i] - *fb.arrivals[0])
          << i;
    }
  }
}

TEST(Rtcp, RunLengthChunks) {
  // Base 5, 20 packets: a run of 17 received with small deltas, then a
  // vector of 14 one-bit symbols (received, lost, received).
  std::string p = {'\x8f', '\xcd', 0, 0};
  std::string body;
  // The feedback is built by hand because transportFeedbackPacket writes two-bit vectors only,
  // which leaves the run and one-bit branches of the reader untouched.
  auto put16 = [&](uint16_t v) { body += static_cast<char>(v >> 8), body += static_cast<char>(v); };
  put16(0), put16(1), put16(0), put16(2);  // sender, media
  put16(5), put16(20);
  body += std::string("\0\0\x02\x07", 4);  // reference 2 (128 ms), count 7
  put16(0x2000 | 17);                      // run: symbol 1, 17
  // The run and this vector offer 17 + 14 = 31 symbols for 20 packets, so just the first three
  // bits here count.
  put16(0x8000 | 0x2800);                  // vector: 1,0,1 then zeros
  for (int i = 0; i < 17; ++i) body += '\x04';  // 1 ms each
  // These belong to packets 17 and 19. Packet 18 is lost and has no delta.
  body += '\x04', body += '\x04';
  while (body.size() % 4) body += '\0';
  // The length field is the word count less one, and the leading four bytes are that one, so the
  // words of the body are the value: 40 bytes give 10.
  p[3] = static_cast<char>(body.size() / 4);
  Seen seen;
  readRtcp(p + body, seen.events());
  ASSERT_EQ(seen.feedback.size(), 1u);
  const auto& a = seen.feedback[0].arrivals;
  ASSERT_EQ(a.size(), 20u);
  // The reference gives 2 × 64000 µs, and each delta byte adds 4 × 250 µs, adding up from packet
  // to packet.
  EXPECT_EQ(*a[0], 128000 + 1000);
  EXPECT_EQ(*a[16], 128000 + 17000);
  EXPECT_EQ(*a[17], 128000 + 18000);
  EXPECT_FALSE(a[18]);
  EXPECT_EQ(*a[19], 128000 + 19000);
}

TEST(Rtcp, WalkStopsAtATruncatedPacket) {
  std::string pli = pliPacket(1, 7);
  struct Row {
    const char* name;
    std::string data;
    size_t plis;
  };
  // A PLI takes 12 bytes. The oversized length claims 40 bytes where 16 exist, which ends the walk
  // and hides the good PLI behind it. The short NACK has a valid length but no entry, so the walk
  // goes on.
  std::vector<Row> rows = {
      {"two whole", pli + pli, 2},
      {"second cut short", pli + pli.substr(0, 8), 1},
      {"length past the end", std::string("\x81\xce\x00\x09", 4) + pli, 0},
      {"three bytes left", pli + "\x81\xce\x00", 1},
      {"a short NACK is skipped", std::string("\x81\xcd\x00\x02", 4) + std::string(8, '\0') + pli, 1},
  };
  for (const auto& r : rows) {
    Seen seen;
    readRtcp(r.data, seen.events());
    EXPECT_EQ(seen.plis.size(), r.plis) << r.name;
  }
}

TEST(Rtcp, RoundTripFromAReport) {
  uint64_t sent = (uint64_t{3900000000} << 32);
  std::string sr = senderReport(5, sent, 1234, 10, 1000);
  ASSERT_EQ(sr.size(), 28u);
  // The device held the report for 0.25 s; it came back 0.3 s after it left.
  uint64_t now = sent + (uint64_t{3} << 32) / 10;
  // The hold time is in units of 1/65536 s, so 65536 / 4 is 0.25 s.
  ReportBlock b{5, 0, ntpMiddle(sent), 65536 / 4};
  auto rtt = roundTrip(b, now);
  ASSERT_TRUE(rtt);
  // The middle bits differ by 19660 units; less the 16384 held, 3276 / 65536 is 0.04999, which is
  // why the check allows a small error.
  EXPECT_NEAR(*rtt, 0.05, 0.0001);
  b.lastSR = 0;
  EXPECT_FALSE(roundTrip(b, now));
}

}  // namespace
}  // namespace vesk::remotep2p
