/*
 * Reads and writes RTCP packets, with no state kept between calls. On the way in, readRtcp cuts a
 * compound into packets by their length fields and hands each to the reader for its type, which
 * reports through whichever callbacks are set. On the way out, each writer starts with header,
 * giving it the size of the whole packet in 32-bit words, and appends the fields in wire order.
 * Round trips tie the two sides together: senderReport sends an NTP time, the device echoes its
 * middle 32 bits in a report block, and roundTrip subtracts that from the present.
 */
#include "remotep2p/rtcp.h"

#include <chrono>

#include "remotep2p/wire.h"

namespace vesk::remotep2p {
namespace {

// `words` counts the whole packet, these first four bytes included, while the field on the wire
// holds one less. `count` shares its byte with the version bits and must stay below 32.
void header(std::string& s, uint8_t count, uint8_t type, size_t words) {
  s.push_back(static_cast<char>(0x80 | count));
  s.push_back(static_cast<char>(type));
  put16(s, static_cast<uint16_t>(words - 1));
}

void readFeedback(std::string_view p, const RtcpEvents& ev) {
  // p is one packet: 12 bytes of header (common, sender, media) then the FCI.
  uint32_t media = get32(p, 8);
  std::string_view fci = p.substr(12);
  std::vector<uint16_t> lost;
  for (size_t i = 0; i + 4 <= fci.size(); i += 4) {
    // Each entry names one lost packet and, in a bit mask, any of the 16 after it: bit b stands
    // for pid + b + 1. With pid 10 and mask 0x8001 the result is 10, 11 and 26. The cast lets the
    // numbers wrap from 65535 to 0.
    uint16_t pid = get16(fci, i), blp = get16(fci, i + 2);
    lost.push_back(pid);
    for (int b = 0; b < 16; ++b)
      if (blp & (1u << b)) lost.push_back(static_cast<uint16_t>(pid + b + 1));
  }
  if (ev.onNack) ev.onNack(media, lost);
}

// Transport-wide feedback (draft-holmer-rmcat-transport-wide-cc-extensions-01).
bool readTransportFeedback(std::string_view p, const RtcpEvents& ev) {
  // The fixed part ends at byte 20: base sequence, status count, a 24-bit reference time and a
  // feedback count that is not read. Any shortage from here on returns false before the callback
  // runs, so listeners get complete feedback or none.
  if (p.size() < 20) return false;
  TransportFeedback fb;
  fb.baseSequence = get16(p, 12);
  uint16_t count = get16(p, 14);
  int32_t ref = static_cast<int32_t>(get24(p, 16));
  // Extends the sign of the 24-bit value: 0xffffff becomes -1.
  if (ref & 0x800000) ref -= 0x1000000;
  std::vector<uint8_t> symbols;
  size_t at = 20;
  // All status chunks must be expanded first, because the deltas start right after the last one
  // and `at` runs on from one part to the other.
  while (symbols.size() < count) {
    if (at + 2 > p.size()) return false;
    uint16_t c = get16(p, at);
    at += 2;
    if (!(c & 0x8000)) {
      // A run: two bits of symbol and 13 bits of length, so 0x2011 is symbol 1 seventeen times. A
      // run of zero adds nothing, but `at` has moved on, so the loop still ends.
      uint8_t sym = (c >> 13) & 3;
      for (uint16_t n = c & 0x1fff; n > 0 && symbols.size() < count; --n) symbols.push_back(sym);
    } else if (!(c & 0x4000)) {
      // The last chunk may hold more symbols than are left to report; those past `count` are
      // padding and are dropped.
      for (int i = 13; i >= 0 && symbols.size() < count; --i) symbols.push_back((c >> i) & 1);
    } else {
      for (int i = 6; i >= 0 && symbols.size() < count; --i) symbols.push_back((c >> (2 * i)) & 3);
    }
  }
  // The reference counts steps of 64 ms and the deltas steps of 250 µs; both become microseconds
  // here.
  int64_t t = int64_t{ref} * 64000;
  for (uint8_t sym : symbols) {
    // A lost packet has no delta and leaves t alone, so the next delta counts from the last packet
    // that did arrive.
    if (sym == 0) {
      fb.arrivals.emplace_back();
      continue;
    }
    if (sym == 1) {
      if (at + 1 > p.size()) return false;
      t += int64_t{static_cast<uint8_t>(p[at])} * 250;
      at += 1;
    } else {
      if (at + 2 > p.size()) return false;
      // The wide delta is signed, since packets may arrive out of order: 0xffd8 is -40 steps, or
      // 10 ms back.
      t += int64_t{static_cast<int16_t>(get16(p, at))} * 250;
      at += 2;
    }
    fb.arrivals.emplace_back(t);
  }
  if (ev.onTransportFeedback) ev.onTransportFeedback(fb);
  return true;
}

void readBlocks(std::string_view p, size_t at, int count, const RtcpEvents& ev) {
  // The count comes from the packet, so the size check also has to hold; a block cut short ends
  // the loop.
  for (int i = 0; i < count && at + 24 <= p.size(); ++i, at += 24) {
    ReportBlock b;
    b.ssrc = get32(p, at);
    b.fractionLost = static_cast<uint8_t>(p[at + 4]);
    b.lastSR = get32(p, at + 16);
    b.sinceLastSR = get32(p, at + 20);
    if (ev.onReport) ev.onReport(b);
  }
}

}  // namespace

void readRtcp(std::string_view d, const RtcpEvents& ev) {
  while (d.size() >= 4) {
    // The field holds the length in words less one, so len is at least 4 and every turn makes
    // progress.
    size_t len = (size_t{get16(d, 2)} + 1) * 4;
    if (len > d.size()) return;
    std::string_view p = d.substr(0, len);
    // The packet is taken off before it is looked at, so one that turns out too short costs
    // nothing but itself.
    d.remove_prefix(len);
    uint8_t fmt = static_cast<uint8_t>(p[0]) & 0x1f;
    uint8_t type = static_cast<uint8_t>(p[1]);
    switch (type) {
      case kRtcpSenderReport:
        // Blocks follow 8 bytes of header and sender plus 20 bytes of sender information; a
        // receiver report lacks the latter and starts at 8.
        readBlocks(p, 28, fmt, ev);
        break;
      case kRtcpReceiverReport:
        readBlocks(p, 8, fmt, ev);
        break;
      case kRtcpTransportFeedback:
        if (fmt == 1 && p.size() >= 16) readFeedback(p, ev);
        if (fmt == 15) readTransportFeedback(p, ev);
        break;
      case kRtcpPayloadFeedback:
        if (p.size() < 12) break;
        if (fmt == 1 && ev.onPli) ev.onPli(get32(p, 8));
        // A FIR names its media in the FCI; the common media field is zero.
        if (fmt == 4 && p.size() >= 20 && ev.onFir) ev.onFir(get32(p, 12));
        break;
      default:
        break;
    }
  }
}

uint32_t ntpMiddle(uint64_t ntp) { return static_cast<uint32_t>(ntp >> 16); }

uint64_t ntpNow() {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // NTP counts from 1900 and the system clock from 1970; the constant is the seconds between them.
  uint64_t secs = static_cast<uint64_t>(us / 1000000) + 2208988800ULL;
  // Scales microseconds to 1/2^32 s: 500000 becomes 0x80000000. The shifted value stays below
  // 2^52, so it cannot overflow.
  uint64_t frac = (static_cast<uint64_t>(us % 1000000) << 32) / 1000000;
  return secs << 32 | frac;
}

std::string senderReport(uint32_t ssrc, uint64_t ntp, uint32_t rtpTime, uint32_t packets, uint32_t octets) {
  std::string s;
  header(s, 0, kRtcpSenderReport, 7);
  put32(s, ssrc);
  put32(s, static_cast<uint32_t>(ntp >> 32));
  put32(s, static_cast<uint32_t>(ntp));
  put32(s, rtpTime);
  put32(s, packets);
  put32(s, octets);
  return s;
}

std::optional<double> roundTrip(const ReportBlock& b, uint64_t nowNtp) {
  if (b.lastSR == 0) return std::nullopt;
  // Unsigned arithmetic keeps the difference right when the middle bits wrap, about every 18
  // hours. A slightly negative result appears as a value in the upper half, which the next line
  // turns into zero.
  uint32_t rtt = ntpMiddle(nowNtp) - b.lastSR - b.sinceLastSR;
  if (rtt > 0x80000000u) return 0.0;  // clocks a little apart: as good as none
  return rtt / 65536.0;
}

std::string receiverReport(uint32_t sender, const ReportBlock& b) {
  std::string s;
  header(s, 1, kRtcpReceiverReport, 8);
  put32(s, sender);
  put32(s, b.ssrc);
  s.push_back(static_cast<char>(b.fractionLost));
  // These zeros fill cumulative loss, highest sequence and jitter, the fields readBlocks passes
  // over.
  s.append(3, '\0');
  put32(s, 0);
  put32(s, 0);
  put32(s, b.lastSR);
  put32(s, b.sinceLastSR);
  return s;
}

std::string nackPacket(uint32_t sender, uint32_t media, const std::vector<uint16_t>& lost) {
  std::string fci;
  for (size_t i = 0; i < lost.size();) {
    uint16_t pid = lost[i++], blp = 0;
    // Packs losses up to 16 past pid into its mask: {10, 11, 26, 40} gives 10 with 0x8001, then 40
    // with an empty mask. A duplicate or an earlier number fails the test and opens a new entry,
    // so ascending input packs best.
    while (i < lost.size() && static_cast<uint16_t>(lost[i] - pid) >= 1 && static_cast<uint16_t>(lost[i] - pid) <= 16)
      blp |= 1u << (static_cast<uint16_t>(lost[i++] - pid) - 1);
    put16(fci, pid);
    put16(fci, blp);
  }
  std::string s;
  header(s, 1, kRtcpTransportFeedback, 3 + fci.size() / 4);
  put32(s, sender);
  put32(s, media);
  return s + fci;
}

std::string pliPacket(uint32_t sender, uint32_t media) {
  std::string s;
  header(s, 1, kRtcpPayloadFeedback, 3);
  put32(s, sender);
  put32(s, media);
  return s;
}

std::string firPacket(uint32_t sender, uint32_t media, uint8_t seq) {
  std::string s;
  header(s, 4, kRtcpPayloadFeedback, 5);
  put32(s, sender);
  // The media field stays zero and the target goes into the entry below, where readRtcp looks for
  // it.
  put32(s, 0);
  put32(s, media);
  s.push_back(static_cast<char>(seq));
  s.append(3, '\0');
  return s;
}

std::string transportFeedbackPacket(uint32_t sender, const TransportFeedback& fb, uint8_t count) {
  // Two-bit status vectors throughout: simple and covers every delta.
  int64_t first = 0;
  for (const auto& a : fb.arrivals)
    if (a) {
      first = *a;
      break;
    }
  // Rounds down to a step of 64 ms; the rest goes into the first delta. A first arrival of 1000000
  // gives reference 15, or 960000, and a delta of 160.
  int64_t ref = first / 64000;
  std::string chunks, deltas;
  int64_t t = ref * 64000;
  for (size_t i = 0; i < fb.arrivals.size(); i += 7) {
    uint16_t c = 0xC000;
    for (size_t j = 0; j < 7; ++j) {
      uint16_t sym = 0;
      if (i + j < fb.arrivals.size() && fb.arrivals[i + j]) {
        int64_t d = (*fb.arrivals[i + j] - t) / 250;
        // t moves by the rounded delta and not to the true arrival, so the reader's sum stays in
        // step and rounding errors do not pile up. A delta must fit 16 signed bits, about 8.19 s
        // either way.
        t += d * 250;
        if (d >= 0 && d <= 255) {
          sym = 1;
          deltas.push_back(static_cast<char>(d));
        } else {
          sym = 2;
          put16(deltas, static_cast<uint16_t>(static_cast<int16_t>(d)));
        }
      }
      // The first packet takes the highest bits. Slots past the end stay 0, and the reader drops
      // them by the count.
      c |= sym << (2 * (6 - j));
    }
    put16(chunks, c);
  }
  std::string body;
  put32(body, sender);
  put32(body, 0);
  put16(body, fb.baseSequence);
  put16(body, static_cast<uint16_t>(fb.arrivals.size()));
  put32(body, static_cast<uint32_t>((ref & 0xffffff) << 8 | count));
  body += chunks + deltas;
  while (body.size() % 4) body.push_back('\0');
  std::string s;
  // The body is already padded to whole words, so the division is exact; the added 1 is the header
  // word.
  header(s, 15, kRtcpTransportFeedback, 1 + body.size() / 4);
  return s + body;
}

}  // namespace vesk::remotep2p
