// Packetise, protect and send one 200 KB keyframe: the H.264 packetiser at
// 1160 bytes on a link that offered FlexFEC, the transport-wide sequence,
// SRTP, and one sendto per packet to a loopback UDP socket. At 200 KB every
// 33 ms the repair policy turns FEC off (the rate is far over the estimate),
// so the XOR of its groups, protected and sent, is timed on its own and
// added. Target: at most 2 ms per keyframe.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include "remotep2p/fake_channel_testing.h"
#include "remotep2p/srtp.h"
#include "remotep2p/track.h"
#include "remotep2p/vp.h"
#include "timing.h"

using namespace vesk;
using namespace vesk::remotep2p;

namespace {

class UdpSink : public RtpSink {
 public:
  UdpSink() {
    std::string keying(kSrtpKeyingBytes, '\x5a');
    srtp_ = std::move(*SrtpSession::make(keying, true));
    rx_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    tx_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    int big = 8 << 20;
    ::setsockopt(rx_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    to_.sin_family = AF_INET;
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(rx_, reinterpret_cast<sockaddr*>(&to_), sizeof to_);
    socklen_t len = sizeof to_;
    ::getsockname(rx_, reinterpret_cast<sockaddr*>(&to_), &len);
  }
  ~UdpSink() override {
    ::close(rx_);
    ::close(tx_);
  }
  Status writeRtp(std::string_view p) override { return send(TRY(srtp_->protectRtp(p))); }
  Status writeRtcp(std::string_view p) override { return send(TRY(srtp_->protectRtcp(p))); }
  size_t packets = 0;
  void drain() {
    char buf[2048];
    while (::recv(rx_, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
  }

 private:
  Status send(const std::string& d) {
    ::sendto(tx_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
    ++packets;
    return {};
  }
  std::unique_ptr<SrtpSession> srtp_;
  int rx_ = -1, tx_ = -1;
  sockaddr_in to_{};
};

}  // namespace

int main() {
  UdpSink sink;
  MediaLink link(&sink, true);
  VideoFormat f;
  f.mimeType = "video/H264";
  f.fmtpLine = "packetization-mode=1";
  f.mid = "0";
  f.payloadType = 102;
  f.rtxPayloadType = 103;
  f.fecPayloadType = 49;
  f.transportCCID = 3;
  f.playoutDelayID = 6;
  auto track = link.addTrack(f);
  FakeDataChannel dc;
  Sender sender(dc, nullptr, nullptr, nullptr);
  sender.setTrack(track.get());

  // Light loss, a 50 ms round trip: FEC is worth sending.
  uint32_t media = track->ssrcs().media;
  link.onRtcp(receiverReport(9, {media, 0, ntpMiddle(ntpNow()) - 65536 / 20, 0}));
  std::mt19937 gen(7);
  std::string key("\0\0\0\1\x65", 5);
  while (key.size() < 200 * 1024) key.push_back(static_cast<char>(gen()));
  std::string delta("\0\0\0\1\x41", 5);
  delta.append(2000, 'd');

  // Frames 33 ms apart on the repair's clock, so its windows turn as on a link.
  auto clock = bench::Clock::now();
  link.repair()->now = [&clock] { return clock; };
  std::vector<double> ms;
  size_t perFrame = 0, withFec = 0;
  int64_t pts = 0;
  (void)sender.SendVideo("avc1.42e01f", key, pts, true, false, nullptr);
  for (int i = 0; i < 200; ++i) {
    // The device's feedback keeps the window open with FEC on.
    TransportFeedback fb{static_cast<uint16_t>(link.nextTransportSequence() - 51), {}};
    for (int j = 0; j < 50; ++j) fb.arrivals.push_back(j == 25 ? std::nullopt : std::optional<int64_t>(j * 500));
    link.onRtcp(transportFeedbackPacket(9, fb, static_cast<uint8_t>(i)));
    pts += 33333;
    clock += std::chrono::microseconds(33333);
    size_t before = sink.packets;
    auto t = bench::Clock::now();
    auto st = sender.SendVideo("avc1.42e01f", key, pts, true, false, nullptr);
    double took = bench::msSince(t);
    if (!st) {
      std::fprintf(stderr, "send: %s\n", st.error().message.c_str());
      return 1;
    }
    ms.push_back(took);
    perFrame = sink.packets - before;
    if (perFrame > 185) ++withFec;
    sink.drain();
    (void)sender.SendVideo("avc1.42e01f", delta, pts + 1000, false, false, nullptr);
    sink.drain();
  }
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  std::printf("200 KB keyframe, packetised, SRTP, sent: min %.3f ms, median %.3f ms, p90 %.3f ms, max %.3f ms "
              "(%zu packets in the last; %zu of %zu keyframes with FEC; target: at most 2 ms)\n",
              sorted.front(), bench::median(ms), sorted[sorted.size() * 9 / 10], sorted.back(), perFrame, withFec,
              ms.size());
  // The repair packets of the same keyframe: one per five media packets.
  Packetizer p(VideoCodec::kH264, kMaxPacketWithRepair, 102, 1, 0, 0);
  auto packets = p.packetize(key);
  FlexFecEncoder fec(49, 2, 1, 0);
  std::vector<double> fecMs;
  size_t repairs = 0;
  for (int i = 0; i < 200; ++i) {
    auto t = bench::Clock::now();
    repairs = 0;
    for (size_t at = 0; at + kFecGroup <= packets.size(); at += kFecGroup) {
      for (auto& r : fec.encode(std::span(packets).subspan(at, kFecGroup))) {
        (void)sink.writeRtp(r.marshal());
        ++repairs;
      }
    }
    fecMs.push_back(bench::msSince(t));
    sink.drain();
  }
  std::printf("its %zu FEC packets, XOR, SRTP, sent: median %.3f ms; keyframe with FEC: median %.3f ms\n", repairs,
              bench::median(fecMs), bench::median(ms) + bench::median(fecMs));
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3) std::printf("load average: %.1f %.1f %.1f\n", load[0], load[1], load[2]);
  return 0;
}
