#include "remotep2p/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <map>

#include "remotep2p/fake_channel_testing.h"
#include "remotep2p/vp.h"

namespace vesk::remotep2p {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kOffer =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:u\r\na=ice-pwd:pppppppppppppppppppppp\r\na=fingerprint:sha-256 AA\r\n"
    "a=setup:actpass\r\na=mid:0\r\na=sctp-port:5000\r\n";

// Stands in for the stack: channels are fakes the test opens and feeds.
struct FakeTransport : PeerTransport {
  struct Shared {
    std::mutex mu;
    TransportEvents events;
    std::map<uint16_t, std::shared_ptr<FakeDataChannel>> channels;
    std::map<uint16_t, bool> reliable;
    bool closed = false;
    StackSettings settings;
    RtpSink* sink = nullptr;  // a stack with an RTP side
    std::vector<VideoSection> videos;
    std::function<void(std::string_view)> rtcp;
  };
  std::shared_ptr<Shared> shared;
  explicit FakeTransport(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
  void setEvents(TransportEvents e) override {
    std::lock_guard lock(shared->mu);
    shared->events = std::move(e);
  }
  Result<std::shared_ptr<DataChannel>> createDataChannel(const std::string&, uint16_t id, bool reliable) override {
    std::lock_guard lock(shared->mu);
    if (shared->channels.contains(id)) return Fail(Code::kExists, "stream in use");
    auto dc = std::make_shared<FakeDataChannel>();
    shared->channels[id] = dc;
    shared->reliable[id] = reliable;
    return dc;
  }
  Status setRemoteDescription(const SdpOffer&) override { return {}; }
  Result<std::string> answer(const SdpOffer&, Clock::time_point, const Scope&) override { return "v=0\r\n"; }
  RtpSink* rtpSink() override { return shared->sink; }
  void setVideoSections(std::vector<VideoSection> v) override { shared->videos = std::move(v); }
  void setRtcpHandler(std::function<void(std::string_view)> h) override { shared->rtcp = std::move(h); }
  void close() override {
    std::lock_guard lock(shared->mu);
    shared->closed = true;
  }
};

struct LinkFixture : ::testing::Test {
  std::shared_ptr<FakeTransport::Shared> pc = std::make_shared<FakeTransport::Shared>();
  std::shared_ptr<Scope> root = Scope::make();
  std::shared_ptr<PeerSession> session;
  std::future<void> serving;
  std::atomic<int> accepted{0}, dropped{0}, opened{0};
  std::mutex mu;
  std::vector<Subscription> served;  // guarded by mu
  std::condition_variable cv;
  Handler handler = [this](std::shared_ptr<Scope> scope, const Identity& who, Subscription sub, Channel& ch) {
    EXPECT_EQ(who.DeviceID, "dev1");
    {
      std::lock_guard lock(mu);
      served.push_back(sub);
    }
    cv.notify_all();
    onServe(scope, sub, ch);
  };
  std::function<void(std::shared_ptr<Scope>, const Subscription&, Channel&)> onServe =
      [](std::shared_ptr<Scope> scope, const Subscription&, Channel& ch) {
        // Until the channel ends.
        ch.KeyRequests.take(scope.get(), Clock::time_point::max());
        while (!scope->done()) ch.KeyRequests.take(scope.get(), Clock::time_point::max());
      };

  Result<std::pair<std::shared_ptr<PeerSession>, std::string>> answer(
      std::string_view dev, std::string_view client, std::string_view offer,
      std::chrono::milliseconds inactivity = 6000ms) {
    return AnswerObserved(root, dev, client, offer,
                          {.Accepted = [this] { ++accepted; }, .Dropped = [this] { ++dropped; },
                           .Open = [this] { ++opened; }},
                          {"stun:127.0.0.1:3478"},
                          {.transport = [this](const StackSettings& s) -> Result<std::unique_ptr<PeerTransport>> {
                             pc->settings = s;
                             return std::make_unique<FakeTransport>(pc);
                           },
                           .inactivity = inactivity});
  }
  void start(std::chrono::milliseconds inactivity = 6000ms) {
    auto got = answer("dev1", "c1", kOffer, inactivity);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    session = got->first;
    serving = std::async(std::launch::async, [s = session, this] { s->Serve(handler); });
  }
  std::shared_ptr<FakeDataChannel> dc(uint16_t id) {
    std::lock_guard lock(pc->mu);
    auto it = pc->channels.find(id);
    return it == pc->channels.end() ? nullptr : it->second;
  }
  void control(std::string_view text, bool binary = false) { dc(0)->handlers().onMessage(binary, text); }
  void subscribe(uint16_t id, std::string_view label = "file") {
    control(fmt::format(R"({{"op":"subscribe","id":{},"label":"{}"}})", id, label));
  }
  // Subscribes, opens the channel and waits for its handler: proof that the
  // loop took every message before it.
  bool serveChannel(uint16_t id, std::string_view label = "file") {
    subscribe(id, label);
    for (int i = 0; i < 200 && !dc(id); ++i) std::this_thread::sleep_for(5ms);
    if (!dc(id)) return false;
    dc(id)->handlers().onOpen();
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 2s, [&] {
      for (auto& s : served)
        if (s.id == id) return true;
      return false;
    });
  }
  bool ends() { return serving.wait_for(3s) == std::future_status::ready; }
  void TearDown() override {
    if (session) session->Close();
    if (serving.valid()) serving.wait();
  }
};

TEST_F(LinkFixture, RefusesBadOffers) {
  std::string big(kOffer);
  big += "a=x-pad:" + std::string(kMaxOffer - big.size() - 10, 'p') + "\r\n";
  ASSERT_EQ(big.size(), kMaxOffer);
  struct Case {
    const char* name;
    std::string dev, client, offer;
    const char* error;  // null: answered
  } cases[] = {
      {"no device", "", "c", std::string(kOffer), "invalid session"},
      {"no client", "d", "", std::string(kOffer), "invalid session"},
      {"65537 bytes", "d", "c", big + "x", "invalid session"},
      {"65536 bytes", "d", "c", big, nullptr},
      {"not sdp", "d", "c", "hello", "sdp: malformed line"},
      {"no data section", "d", "c", "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n", "sdp: no data section"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = answer(c.dev, c.client, c.offer);
    if (!c.error) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      got->first->Close();
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.error);
  }
}

TEST_F(LinkFixture, AnswerSetsUpTheControlChannel) {
  start();
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(pc->settings.stunURLs, std::vector<std::string>{"stun:127.0.0.1:3478"});
  EXPECT_EQ(pc->settings.maxMessageSize, 16384u);
  EXPECT_EQ(pc->settings.failedTimeout, 6000ms);
  ASSERT_TRUE(dc(0));
  EXPECT_TRUE(pc->reliable[0]);
  dc(0)->handlers().onOpen();
  EXPECT_EQ(opened, 1);
}

// Every row ends the link; the channels before it were accepted.
TEST_F(LinkFixture, ControlLoopRefusals) {
  struct Case {
    const char* name;
    std::vector<uint16_t> before;  // channels served first
    std::function<void(LinkFixture&)> act;
  } cases[] = {
      {"id 0", {}, [](LinkFixture& f) { f.subscribe(0); }},
      {"id not above the last", {5}, [](LinkFixture& f) { f.subscribe(5); }},
      {"id below the last", {5}, [](LinkFixture& f) { f.subscribe(4); }},
      {"id 1024", {}, [](LinkFixture& f) { f.subscribe(1024); }},
      {"ninth channel", {1, 2, 3, 4, 5, 6, 7, 8}, [](LinkFixture& f) { f.subscribe(9); }},
      {"disabled kind", {}, [](LinkFixture& f) { f.subscribe(1, "screen:computer"); }},
      {"binary control message", {1}, [](LinkFixture& f) { f.control(R"({"op":"ping"})", true); }},
      {"1025 bytes", {1}, [](LinkFixture& f) { f.control(R"({"op":"ping","x":")" + std::string(1025 - 20, 'x') + "\"}"); }},
      {"not json", {1}, [](LinkFixture& f) { f.control("ping"); }},
      {"wrong member type", {1}, [](LinkFixture& f) { f.control(R"({"op":"pli","id":"1"})"); }},
      {"unknown op", {1}, [](LinkFixture& f) { f.control(R"({"op":"hello"})"); }},
      {"in-band channel", {1}, [](LinkFixture& f) { f.pc->events.onInbandChannel(); }},
      {"control channel closed", {1}, [](LinkFixture& f) { f.dc(0)->handlers().onClose(); }},
      {"connection closed", {1}, [](LinkFixture& f) { f.pc->events.onState(ConnectionState::kClosed); }},
      {"stream taken", {}, [](LinkFixture& f) {
         (void)FakeTransport(f.pc).createDataChannel("x", 3, true);
         f.subscribe(3);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pc = std::make_shared<FakeTransport::Shared>();
    served.clear();
    start();
    for (uint16_t id : c.before) ASSERT_TRUE(serveChannel(id)) << id;
    c.act(*this);
    ASSERT_TRUE(ends());
    EXPECT_TRUE(session->done());
    EXPECT_TRUE(pc->closed);
    EXPECT_EQ(dropped, 0);
    // Every channel task ended with the link.
    for (uint16_t id : c.before) EXPECT_TRUE(dc(id)->closed) << id;
    TearDown();
    session.reset();
  }
}

TEST_F(LinkFixture, TolerableMessages) {
  start();
  control(R"({"op":"pli","id":7})");   // unknown channel
  control(R"({"op":"pull","id":7})");
  control(R"({"op":"unsubscribe","id":7})");
  control(R"({"op":"ping"})");
  ASSERT_TRUE(serveChannel(1023));
  EXPECT_FALSE(session->done());
}

TEST_F(LinkFixture, FailedConnectionReportsDropOnce) {
  start();
  pc->events.onState(ConnectionState::kFailed);
  ASSERT_TRUE(ends());
  pc->events.onState(ConnectionState::kDisconnected);  // already over
  EXPECT_EQ(dropped, 1);
}

TEST_F(LinkFixture, PingsKeepOnlyALinkWithChannelsAlive) {
  // No channel: pings do not help.
  start(300ms);
  for (int i = 0; i < 10 && serving.wait_for(100ms) != std::future_status::ready; ++i) control(R"({"op":"ping"})");
  EXPECT_TRUE(ends());
  TearDown();

  pc = std::make_shared<FakeTransport::Shared>();
  start(300ms);
  ASSERT_TRUE(serveChannel(1));
  for (int i = 0; i < 10; ++i) {
    control(R"({"op":"ping"})");
    ASSERT_NE(serving.wait_for(100ms), std::future_status::ready) << i;
  }
  EXPECT_TRUE(ends());  // pings stop: 300 ms later it is over
}

TEST_F(LinkFixture, ChannelSignals) {
  std::promise<Channel*> fileCh, videoCh;
  onServe = [&](std::shared_ptr<Scope> scope, const Subscription& sub, Channel& ch) {
    if (sub.id == 1) fileCh.set_value(&ch);
    if (sub.id == 2) videoCh.set_value(&ch);
    while (!scope->done()) ch.KeyRequests.take(scope.get(), Clock::time_point::max());
  };
  start();
  ASSERT_TRUE(serveChannel(1, "file"));
  ASSERT_TRUE(serveChannel(2, "video:computer"));
  Channel* file = fileCh.get_future().get();
  Channel* video = videoCh.get_future().get();
  EXPECT_TRUE(pc->reliable[1]);
  EXPECT_FALSE(pc->reliable[2]);
  ASSERT_TRUE(file->credits);
  EXPECT_FALSE(video->credits);
  ASSERT_TRUE(video->nacks);

  control(R"({"op":"pull","id":1})");
  control(R"({"op":"pull","id":2,"frame":4,"nack":[1,2,3,4,5]})");  // too many: dropped
  control(R"({"op":"pull","id":2,"frame":4,"nack":[1]})");
  control(R"({"op":"pull","id":2,"frame":5,"nack":[2]})");  // one pending already: dropped
  control(R"({"op":"pli","id":2})");
  ASSERT_TRUE(serveChannel(3));  // the loop took all of the above
  EXPECT_TRUE(file->credits->tryTake());
  auto nack = video->nacks->tryTake();
  ASSERT_TRUE(nack);
  EXPECT_EQ(nack->frame, 4u);
  EXPECT_FALSE(video->nacks->tryTake());
  EXPECT_TRUE(video->Pings.tryTake());  // the queued NACK's ping
  EXPECT_FALSE(video->Pings.tryTake());
  EXPECT_FALSE(file->Pings.tryTake());

  control(R"({"op":"ping"})");
  control(R"({"op":"unsubscribe","id":1})");
  ASSERT_TRUE(serveChannel(4));
  EXPECT_TRUE(video->Pings.tryTake());
  for (int i = 0; i < 200 && !dc(1)->closed; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(dc(1)->closed);
  EXPECT_FALSE(session->done());
}

TEST_F(LinkFixture, VideoMidWithoutATrackNeverServes) {
  start();
  control(R"({"op":"subscribe","id":1,"label":"video:computer","videoMid":"0"})");
  for (int i = 0; i < 200 && !(dc(1) && dc(1)->closed); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(dc(1));
  EXPECT_TRUE(dc(1)->closed);
  ASSERT_TRUE(serveChannel(2));
  std::lock_guard lock(mu);
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0].id, 2);
}

struct NullSink : RtpSink {
  Status writeRtp(std::string_view) override { return {}; }
  Status writeRtcp(std::string_view) override { return {}; }
};

constexpr std::string_view kVideoSection =
    "m=video 9 UDP/TLS/RTP/SAVPF 102\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\na=recvonly\r\n"
    "a=rtpmap:102 H264/90000\r\na=fmtp:102 packetization-mode=1\r\n";

TEST_F(LinkFixture, VideoTracksAreClaimedByMid) {
  NullSink sink;
  std::string offer = std::string(kOffer) + std::string(kVideoSection);
  // A stack without an RTP side cannot answer video.
  auto refused = answer("dev1", "c1", offer);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "unexpected media");
  // Nor is a broken video section answered.
  pc->sink = &sink;
  refused = answer("dev1", "c1", std::string(kOffer) + "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:1\r\n");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "unexpected media");

  auto got = answer("dev1", "c1", offer);
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(pc->videos.size(), 1u);
  EXPECT_EQ(pc->videos[0].media, 1u);
  ASSERT_TRUE(pc->rtcp);
  session = got->first;
  std::promise<Channel*> videoCh;
  onServe = [&](std::shared_ptr<Scope> scope, const Subscription& sub, Channel& ch) {
    if (sub.id == 1) videoCh.set_value(&ch);
    while (!scope->done()) ch.Pings.take(scope.get(), Clock::time_point::max());
  };
  serving = std::async(std::launch::async, [s = session, this] { s->Serve(handler); });
  control(R"({"op":"subscribe","id":1,"label":"video:computer","videoMid":"1"})");
  for (int i = 0; i < 200 && !dc(1); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(dc(1));
  dc(1)->handlers().onOpen();
  Channel* ch = videoCh.get_future().get();
  ASSERT_TRUE(ch->video);
  EXPECT_EQ(ch->video->id(), "video-0");

  // A second channel for the same section closes at once.
  control(R"({"op":"subscribe","id":2,"label":"video:computer","videoMid":"1"})");
  for (int i = 0; i < 200 && !(dc(2) && dc(2)->closed); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(dc(2));
  EXPECT_TRUE(dc(2)->closed);

  // A frame, then the device's painted mark on a ping clears the track's
  // unpainted mark; then a PLI over RTCP is stale.
  Sender sender(*dc(1), nullptr, nullptr, nullptr);
  sender.setTrack(ch->video.get());
  ASSERT_TRUE(sender.SendVideo("avc1.42e01f", std::string("\0\0\0\1\x65xyz", 8), 0, true, false, nullptr));
  uint64_t unpainted = ch->video->unpainted();
  ASSERT_NE(unpainted, 0u);
  pc->rtcp(pliPacket(1, ch->video->ssrcs().media));
  EXPECT_TRUE(ch->KeyRequests.tryTake());
  control(fmt::format(R"({{"op":"ping","painted":{{"1":{}}}}})", unpainted - 1));
  for (int i = 0; i < 200 && ch->video->unpainted(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ch->video->unpainted(), 0u);
  pc->rtcp(pliPacket(1, ch->video->ssrcs().media));
  EXPECT_FALSE(ch->KeyRequests.tryTake());
  pc->rtcp(firPacket(1, ch->video->ssrcs().media, 1));
  EXPECT_TRUE(ch->KeyRequests.tryTake());
}

TEST_F(LinkFixture, InputRequests) {
  std::vector<std::tuple<bool, int, size_t>> sent;
  std::mutex sentMu;
  auto got = AnswerObserved(root, "dev1", "c1", kOffer,
                            {.Sent = [&](bool b, int f, size_t n) {
                               std::lock_guard lock(sentMu);
                               sent.emplace_back(b, f, n);
                             }},
                            {}, {.transport = [this](const StackSettings&) -> Result<std::unique_ptr<PeerTransport>> {
                                   return std::make_unique<FakeTransport>(pc);
                                 }});
  ASSERT_TRUE(got.has_value());
  session = got->first;
  std::promise<Channel*> inCh;
  onServe = [&](std::shared_ptr<Scope> scope, const Subscription& sub, Channel& ch) {
    if (sub.id == 1) inCh.set_value(&ch);
    while (!scope->done()) ch.KeyRequests.take(scope.get(), Clock::time_point::max());
  };
  serving = std::async(std::launch::async, [s = session, this] { s->Serve(handler); });
  ASSERT_TRUE(serveChannel(1, "input:browser"));
  Channel* in = inCh.get_future().get();
  ASSERT_TRUE(in->Requests);
  dc(1)->handlers().onMessage(false, R"({"type":"click"})");
  auto req = in->Requests->tryTake();
  ASSERT_TRUE(req);
  EXPECT_EQ(*req, R"({"type":"click"})");
  {
    std::lock_guard lock(sentMu);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], std::tuple(true, 0, size_t{16}));
  }
  dc(1)->handlers().onMessage(true, "x");  // binary ends the channel, not the link
  for (int i = 0; i < 200 && !dc(1)->closed; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(dc(1)->closed);
  ASSERT_TRUE(serveChannel(2, "sharp:computer"));
  dc(2)->handlers().onMessage(false, std::string(16385, 'x'));
  for (int i = 0; i < 200 && !dc(2)->closed; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(dc(2)->closed);
  EXPECT_FALSE(session->done());
}

}  // namespace
}  // namespace vesk::remotep2p
