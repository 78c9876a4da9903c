// Peer links on a running service: the config reply, the offer's refusals,
// the remote lifetime's ends, and the channel services on recording data
// channels (file tickets, still frames, sound, video take-over).
#include <gtest/gtest.h>

#include <future>

#include "computer/manager.h"
#include "remotep2p/fake_channel_testing.h"
#include "remotep2p/vp.h"
#include "server/group/group_life.h"
#include "server/media/media.h"
#include "server/p2p/p2p.h"
#include "server/pairing_testing.h"
#include "support/fake_helper/fake_helper.h"
#include "support/media_reader.h"
#include "support/p2p_device_process.h"

namespace vesk::server::testing {
namespace {

using namespace std::chrono_literals;
using remotep2p::Channel;
using remotep2p::FakeDataChannel;
using remotep2p::Subscription;

// A running service with one paired phone. SetUp keeps both the login token and the device record,
// because the HTTP calls go by the token while the channel services are called directly with the
// device.
class PeerLinks : public PairingService {
 protected:
  // Set in the constructor, so it is in place before SetUp starts the service.
  PeerLinks() { env_.Set("VESK_TEST_TICK", "100"); }
  void SetUp() override {
    // A fatal failure inside the base SetUp only returns from that function; the wrapper stops
    // this one as well, before it starts a half-built service.
    ASSERT_NO_FATAL_FAILURE(PairingService::SetUp());
    Start();
    token_ = Pair(dev_, "phone");
    ASSERT_FALSE(token_.empty());
    auto d = state().devices.check(token_);
    ASSERT_TRUE(d);
    device_ = *d;
  }
  InputCaller Caller() { return {.dev = device_, .login = token_}; }
  Wire Offer(std::string_view body) { return Signed(dev_, token_, "/api/remote/p2p/offer", body); }
  std::string Cookie() { return CookieHeader(token_); }

  // A recording channel with its scope.
  struct Rig {
    std::shared_ptr<FakeDataChannel> dc = std::make_shared<FakeDataChannel>();
    std::shared_ptr<remotep2p::Scope> scope = remotep2p::Scope::make();
    std::unique_ptr<Channel> ch;
    Rig(std::string label, bool reliable) {
      ch = std::make_unique<Channel>(std::move(label), dc, scope, reliable);
      // Only the input and still-frame channels get a request queue, of 16 entries. Tests fill it
      // through `Requests->`, which is valid for these two labels alone.
      if (ch->label().starts_with("input:") || ch->label().starts_with("sharp:")) ch->Requests.emplace(ch->box, 16);
    }
    // Leaves out binary messages, so the JSON replies can be counted and indexed apart from
    // picture chunks.
    std::vector<std::string> texts() const {
      std::vector<std::string> out;
      for (const auto& m : dc->messages())
        if (!m.binary) out.push_back(m.data);
      return out;
    }
    // Runs `fn` on a thread of its own until the scope ends. A failed check
    // that returns early still ends it here: the future would wait for ever.
    std::future<void>& serve(std::function<void()> fn) {
      serving = std::async(std::launch::async, std::move(fn));
      return serving;
    }
    // Members go in reverse order after this body: `serving` is destroyed first, and its
    // destructor waits for the thread while the channel, scope and data channel still exist.
    // Cancelling here is what lets that wait finish.
    ~Rig() { scope->cancel(); }
    std::future<void> serving;  // after `ch`, which the thread uses
  };

  TestDevice dev_;
  std::string token_;
  Device device_;
};

// Asks for the same config twice, on the local port and through the tunnel, and expects only
// directHttp to be checked as different. The table then tries DirectHTTP by itself on requests
// built by hand.
TEST_F(PeerLinks, ConfigAndDirectness) {
  Wire cfg = SendWire(Port(false), false, "GET", "/api/remote/p2p/config", {Cookie()});
  ASSERT_EQ(cfg.status, 200) << cfg.body;
  const jsx::Value v = cfg.json();
  EXPECT_TRUE(jsx::Truthy(jsx::Get(v, "directHttp")));
  EXPECT_EQ(jsx::Num(jsx::Get(v, "h264Tracks")), 2);
  EXPECT_TRUE(jsx::Truthy(jsx::Get(v, "flexFEC")));
  ASSERT_TRUE(jsx::Get(v, "urls").AsList());
  Wire tunnelled = Tunnelled("GET", "/api/remote/p2p/config", {Cookie()});
  ASSERT_EQ(tunnelled.status, 200) << tunnelled.body;
  EXPECT_FALSE(jsx::Truthy(jsx::Get(tunnelled.json(), "directHttp")));

  struct Case {
    Entry entry;
    std::string remote;
    bool tunneled;
    bool want;
  };
  // The remote rows cover a private IPv4 address, a link-local IPv6 one and a public one. The last
  // row has the tunnel flag set, which decides the answer before the address is looked at.
  const Case cases[] = {
      {Entry::kLocal, "127.0.0.1:5000", false, true},   {Entry::kAdmin, "", false, true},
      {Entry::kRemote, "192.168.1.7:5000", false, true}, {Entry::kRemote, "[fe80::1]:5000", false, true},
      {Entry::kRemote, "8.8.8.8:5000", false, false},    {Entry::kRemote, "127.0.0.1:5000", true, false},
  };
  for (const Case& c : cases) {
    Request r{.entry = c.entry, .remote = c.remote};
    r.tunneled = c.tunneled;
    EXPECT_EQ(DirectHTTP(r), c.want) << c.remote;
  }
}

TEST_F(PeerLinks, OfferRefusals) {
  // The admin socket carries no paired device, so even a well-formed body is refused with 403.
  Wire admin = Admin("POST", "/api/remote/p2p/offer", R"({"clientId":"c1","sdp":"v=0"})");
  EXPECT_EQ(admin.status, 403);
  EXPECT_EQ(admin.error(), "仅限已配对设备");

  // One byte over the limit. The offer refuses such an id, whereas StreamOwnerKey would cut it to
  // 128 bytes.
  const std::string long129(129, 'c');
  Wire tooLong = Offer(jsx::Marshal(jsx::Obj({{"clientId", long129}, {"sdp", "v=0"}})).value());
  EXPECT_EQ(tooLong.status, 400);
  EXPECT_EQ(tooLong.error(), "无效的客户端编号");
  EXPECT_EQ(Offer(R"({"clientId":"  ","sdp":"v=0"})").error(), "无效的客户端编号");

  // 128 bytes after trimming pass; the offer itself is no SDP.
  Wire bad = Offer(jsx::Marshal(jsx::Obj({{"clientId", "  " + std::string(128, 'c') + " "}, {"sdp", "hello"}})).value());
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(bad.error(), "无法建立点对点连接");

  // Left to the end because the lock stays set for the rest of the test.
  state().computer->SyncScreenLocked(true);
  Wire locked = Offer(R"({"clientId":"c1","sdp":"v=0"})");
  EXPECT_EQ(locked.status, 423);
  EXPECT_EQ(locked.error(), "目标电脑已锁屏");
}

// Each block starts a fresh lifetime and ends it for one reason: the device's removal, a screen
// lock, a renewed group life, a restart. The state that a block spoils is restored before the next
// one, so that no lifetime ends for an earlier block's reason.
TEST_F(PeerLinks, RemoteLifetimeEnds) {
  auto ended = [](RemoteLifetime& l) { return Eventually([&] { return l.Ended(); }, 2s); };
  {
    std::promise<void> done;
    RemoteLifetime life(state(), Caller(), [&] { done.set_value(); });
    // Longer than the 500 ms re-check, so at least one re-check has passed and left the lifetime
    // running.
    std::this_thread::sleep_for(600ms);
    EXPECT_FALSE(life.Ended()) << "a paired device on an unlocked host keeps it";
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(state().paired->RemoveByID(device_.id));
    EXPECT_TRUE(ended(life));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 900ms) << "within the 500 ms re-check";
    // The callback must have run by the time the end is visible, hence no waiting here. A second
    // call would throw, since a promise can be set only once.
    EXPECT_EQ(done.get_future().wait_for(0s), std::future_status::ready);
  }
  // Removing the device made the old token useless, so the phone is paired again and both fields
  // are renewed.
  token_ = Pair(dev_, "phone");
  device_ = *state().devices.check(token_);
  {
    RemoteLifetime life(state(), Caller(), {});
    state().computer->SyncScreenLocked(true);  // a status event with the lock
    EXPECT_TRUE(ended(life));
  }
  // Without the unlock the next lifetime would start on a locked host and could end for that
  // reason alone.
  state().computer->SyncScreenLocked(false);
  {
    RemoteLifetime life(state(), Caller(), {});
    RenewGroupLife(state());
    EXPECT_TRUE(ended(life));
  }
  {
    RemoteLifetime life(state(), Caller(), {});
    state().restarting.Broadcast(0ms);
    EXPECT_TRUE(ended(life));
  }
}

TEST_F(PeerLinks, FileChannelRefusesBadRequests) {
  struct Case {
    std::string ticket, range, variant;
  };
  const std::string ok24(24, 'a');
  // One fault per row: a ticket of 23 characters instead of 24, two ranges in one request, an
  // unknown variant, and a ticket with a 25th character outside the letters.
  const Case cases[] = {
      {std::string(23, 'a'), "", ""},
      {ok24, "bytes=0-1,3-4", ""},
      {ok24, "", "huge"},
      {ok24 + "!", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ticket + " " + c.range + " " + c.variant);
    Rig r("file", true);
    // RemoteChannel runs on the test's own thread and returns when the channel is done, so the
    // messages can be read without polling.
    RemoteChannel(state(), r.scope, device_.id, *r.ch, Subscription{.label = "file", .ticket = c.ticket,
                                                                    .variant = c.variant, .range = c.range});
    auto msgs = r.dc->messages();
    ASSERT_GE(msgs.size(), 2u);
    EXPECT_EQ(jsx::Num(jsx::Get(jsx::Decode(msgs[0].data).value(), "status")), 403) << msgs[0].data;
    // Compares only the start of the body, so bytes after the JSON object do not matter.
    EXPECT_EQ(msgs[1].data.find(R"({"error":"文件请求无效"})"), 0u) << msgs[1].data;
  }
  // A well-formed ticket nobody issued: the peer flag answers 403 too.
  Rig r("file", true);
  RemoteChannel(state(), r.scope, device_.id, *r.ch, Subscription{.label = "file", .ticket = ok24, .variant = "thumb"});
  auto msgs = r.dc->messages();
  ASSERT_GE(msgs.size(), 1u);
  EXPECT_EQ(jsx::Num(jsx::Get(jsx::Decode(msgs[0].data).value(), "status")), 403) << msgs[0].data;
}

// Serves a 40000-byte file through a real ticket: whole, in part, and with a range that cannot be
// met.
TEST_F(PeerLinks, FileChannelServesATicket) {
  testkit::TempDir work;
  const std::string path = work.Path("notes.txt");
  testkit::WriteAll(path, std::string(40000, 'n'));
  auto opened = state().fileService->Open(jsx::Value(path), work.path(), device_.id, false, {});
  ASSERT_TRUE(opened) << opened.error().error;
  ASSERT_EQ(opened->ticket.size(), 24u);
  struct Case {
    std::string range;
    int status;
    size_t bytes;
  };
  // Range ends are inclusive, so bytes=10-19 is 10 bytes. The byte count of the 416 row is not
  // compared.
  const Case cases[] = {{"", 200, 40000}, {"bytes=10-19", 206, 10}, {"bytes=-", 416, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    Rig r("file", true);
    RemoteChannel(state(), r.scope, device_.id, *r.ch,
                  Subscription{.label = "file", .ticket = opened->ticket, .range = c.range});
    auto msgs = r.dc->messages();
    ASSERT_GE(msgs.size(), 1u);
    EXPECT_EQ(jsx::Num(jsx::Get(jsx::Decode(msgs[0].data).value(), "status")), c.status) << msgs[0].data;
    size_t body = 0;
    // Message 0 is the JSON head; the body is whatever follows, in as many chunks as the channel
    // chose.
    for (size_t i = 1; i < msgs.size(); ++i) body += msgs[i].data.size();
    if (c.status != 416) {
      EXPECT_EQ(body, c.bytes);
    }
  }
}

// Nothing has been subscribed under the id "nobody", and the last label is unknown. Each call must
// return by itself without sending anything; one that waited for a stream would hang the test.
TEST_F(PeerLinks, ChannelsThatEndAtOnce) {
  for (std::string label : {"audio:browser", "audio:computer", "video:computer", "video:browser", "nonsense"}) {
    SCOPED_TRACE(label);
    Rig r(label, false);
    RemoteChannel(state(), r.scope, device_.id, *r.ch, Subscription{.label = label, .streamId = "nobody"});
    EXPECT_EQ(r.dc->sentCount(), 0u);
  }
  Rig noStream("video:computer", false);
  RemoteChannel(state(), noStream.scope, device_.id, *noStream.ch, Subscription{.label = "video:computer"});
  EXPECT_EQ(noStream.dc->sentCount(), 0u);
}

TEST_F(PeerLinks, StillFramesAndInputGreetThenCheck) {
  // No desktop stream of this device: the still-frame request ends the
  // channel after the greeting.
  Rig sharp("sharp:computer", true);
  bool endedLink = false;
  // Queued before the service runs: RemoteControl blocks this thread until the channel ends, so
  // nothing could be added afterwards.
  sharp.ch->Requests->tryPut(R"({"Target":"","ETag":""})");
  RemoteControl(state(), sharp.scope, Caller(), *sharp.ch, [&] { endedLink = true; },
                Subscription{.label = "sharp:computer", .streamId = "v1"});
  // The greeting alone: a request for a stream that is not there gets no reply, and the end of
  // this channel leaves the link up.
  EXPECT_EQ(sharp.texts(), (std::vector<std::string>{R"({"ready":true})"}));
  EXPECT_FALSE(endedLink);

  // A malformed batch ends the input channel; a good one is acknowledged.
  Rig input("input:computer", true);
  input.ch->Requests->tryPut(R"({"events":[],"inputStream":"v1","inputSeq":1})");
  input.ch->Requests->tryPut("not json");
  RemoteControl(state(), input.scope, Caller(), *input.ch, [&] { endedLink = true; },
                Subscription{.label = "input:computer"});
  auto texts = input.texts();
  // The greeting and the reply to the first batch. That batch is answered with an error because no
  // stream "v1" is running; "not json" gets no reply and ends the call.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], R"({"ready":true})");
  EXPECT_EQ(jsx::Str(jsx::Get(jsx::Decode(texts[1]).value(), "error")), "画面订阅已失效") << texts[1];
  EXPECT_FALSE(endedLink);

  // Authorisation lost: the whole link ends.
  ASSERT_TRUE(state().paired->RemoveByID(device_.id));
  Rig gone("input:computer", true);
  RemoteControl(state(), gone.scope, Caller(), *gone.ch, [&] { endedLink = true; },
                Subscription{.label = "input:computer"});
  EXPECT_TRUE(endedLink);
  // Not even the greeting is sent, so the authorisation is checked before it.
  EXPECT_EQ(gone.dc->sentCount(), 0u);
}

// aiortc as the device: its offer, posted over the relay's tunnel, is
// answered; the link opens (one "success") and its loss adds "dropped".
TEST_F(PeerLinks, AnAnsweredLinkIsCountedOnceThenDropped) {
  // Keeps the test's link on this machine.
  state().linkOptions.loopbackOnly = true;
  testsupport::P2PDevice dev(VESK_P2P_DEVICE);
  const jsx::Value offer = dev.next();
  ASSERT_TRUE(jsx::Get(offer, "offer").AsString()) << "no offer from the device";
  const std::string path = "/api/remote/p2p/offer";
  const std::string body = jsx::Marshal(jsx::Obj({{"clientId", "c1"}, {"sdp", jsx::Get(offer, "offer")}})).value();
  // The signature is made over this very body, so the same string has to be signed and sent.
  Wire w = Tunnelled("POST", path, {Cookie(), dev_.SignHeader("POST", path, Boot(), body)}, body);
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_TRUE(jsx::Truthy(jsx::Get(w.json(), "orderedMoves")));
  EXPECT_TRUE(jsx::Truthy(jsx::Get(w.json(), "directControl")));
  ASSERT_TRUE(dev.send(jsx::Marshal(jsx::Obj({{"answer", w.str("sdp")}})).value() + "\n"));
  // The device process reports in a fixed order, its candidates first and then "open"; each next()
  // takes one report.
  EXPECT_GE(jsx::Num(jsx::Get(dev.next(), "candidates")), 1);
  EXPECT_EQ(jsx::Str(jsx::Get(dev.next(), "event")), "open");
  auto stats = [&] {
    // The statistics are shared with the service's threads and may not exist yet, in which case
    // the text is empty and the counts below are 0.
    std::lock_guard lock(state().sync.mu);
    return state().sync.remote ? state().sync.remote->Encoded() : std::string();
  };
  // The sum of every count named `key` in the statistics.
  auto counted = [&](std::string_view key) {
    const std::string text = stats(), tag = "\"" + std::string(key) + "\":";
    int64_t n = 0;
    // Each search restarts one character after the last match, and atoll stops at the first
    // non-digit: a text holding "success":1 and "success":2 gives 3.
    for (size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at + 1))
      n += std::atoll(text.c_str() + at + tag.size());
    return n;
  };
  EXPECT_TRUE(Eventually([&] { return counted("success") == 1; }, 5s)) << stats();
  dev.Kill();
  EXPECT_TRUE(Eventually([&] { return counted("dropped") == 1; }, 15s)) << stats();
  // Leaves time for a wrong second record to arrive; checking at once could pass before it was
  // written.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(counted("attempts"), 1) << "one attempt, one outcome: " << stats();
}

// The same fixture with the fake helper program as the desktop's helper, for the tests that need
// real video and pictures.
class PeerLinksHelper : public PeerLinks {
 protected:
  PeerLinksHelper() { env_.Set("VESK_COMPUTER_HELPER", testsupport::FakeHelper::Program().c_str()); }
};

TEST_F(PeerLinksHelper, VideoTakesOverTheDevicesStream) {
  testsupport::MediaReader http;
  // The link can only take over a stream the device already holds, so "v1" is opened over HTTP
  // first, and a packet is awaited as proof that it runs.
  ASSERT_EQ(http.Open(Port(false), "/api/computer/stream?streamId=v1", {Cookie()}), 200);
  ASSERT_TRUE(http.NextV264(true, 10s)) << "the HTTP stream runs";

  Rig r("video:computer", false);
  // The rig makes no such queue itself; the video channel gets one of 64 entries here, before its
  // service starts.
  r.ch->nacks.emplace(r.ch->box, 64);
  auto& serving = r.serve([&] {
    RemoteChannel(state(), r.scope, device_.id, *r.ch, Subscription{.label = "video:computer", .streamId = "v1"});
  });
  EXPECT_TRUE(Eventually([&] { return r.dc->sentCount() >= 5; }, 10s)) << "VP fragments on the channel";
  // The device lets its HTTP stream go; the link carries on alone.
  http.Close();
  // Taken after the HTTP stream is closed, so the five further messages cannot be ones sent while
  // both were running.
  const size_t before = r.dc->sentCount();
  EXPECT_TRUE(Eventually([&] { return r.dc->sentCount() >= before + 5; }, 10s));
  for (const auto& m : r.dc->messages()) {
    ASSERT_TRUE(m.binary);
    ASSERT_TRUE(remotep2p::parseFragmentHeader(m.data));
  }
  // A second take-over of the same stream ends at once.
  Rig second("video:computer", false);
  // Runs on the test's thread while the first channel is still serving; it has to return at once,
  // or the test would hang here.
  RemoteChannel(state(), second.scope, device_.id, *second.ch,
                Subscription{.label = "video:computer", .streamId = "v1"});
  EXPECT_EQ(second.dc->sentCount(), 0u);

  r.scope->cancel();
  // Checks that cancelling the scope is enough to end the service, with a limit so that a stuck
  // one shows up as a failure.
  EXPECT_EQ(serving.wait_for(5s), std::future_status::ready);
}

// Asks for a still frame of a running stream until one arrives, then asks again with its etag to
// get the short answer.
TEST_F(PeerLinksHelper, StillFramesOfTheDesktop) {
  testsupport::MediaReader http;
  ASSERT_EQ(http.Open(Port(false), "/api/computer/stream?streamId=v1", {Cookie()}), 200);
  ASSERT_TRUE(http.NextV264(true, 10s));

  Rig r("sharp:computer", true);
  auto& serving = r.serve([&] {
    RemoteControl(state(), r.scope, Caller(), *r.ch, [] {}, Subscription{.label = "sharp:computer", .streamId = "v1"});
  });
  // A capture that runs past its limit answers 204, no picture this time (a
  // loaded machine can take that long): the device asks again, as the page does.
  jsx::Value head;
  // `head` starts out absent, so the first request is sent in any case; at most five are made.
  for (int ask = 0; ask < 5 && jsx::Num(jsx::Get(head, "status")) != 200; ++ask) {
    const size_t before = r.texts().size();
    r.ch->Requests->tryPut(R"({"target":"","etag":""})");
    // The greeting is a text too. If it has not arrived yet, `before` is 0, and waiting for more
    // than max(0, 1) = 1 texts keeps the greeting from being read as the reply.
    ASSERT_TRUE(Eventually([&] { return r.texts().size() > std::max<size_t>(before, 1); }, 10s));
    head = jsx::Decode(r.texts().back()).value();
  }
  ASSERT_EQ(jsx::Num(jsx::Get(head, "status")), 200) << jsx::Marshal(head).value_or("");
  const std::string etag = jsx::Str(jsx::Get(head, "etag"));
  EXPECT_FALSE(etag.empty());
  EXPECT_EQ(jsx::Str(jsx::Get(head, "type")), "image/png");
  EXPECT_GT(jsx::Num(jsx::Get(head, "size")), 0);
  // The picture's chunks follow the head, so the first binary message may still be on its way when
  // the head is read.
  EXPECT_TRUE(Eventually([&] {
    for (const auto& m : r.dc->messages())
      if (m.binary) return true;
    return false;
  })) << "the image in chunks";

  // The same picture again: only the head, 304 with the etag.
  const size_t before = r.texts().size();
  r.ch->Requests->tryPut(jsx::Marshal(jsx::Obj({{"target", ""}, {"etag", etag}})).value());
  ASSERT_TRUE(Eventually([&] { return r.texts().size() > before; }, 10s));
  const jsx::Value again = jsx::Decode(r.texts().back()).value();
  EXPECT_EQ(jsx::Num(jsx::Get(again, "status")), 304);
  EXPECT_EQ(jsx::Str(jsx::Get(again, "etag")), etag);
  // An unchanged picture is described by status and etag alone, so the head carries no type.
  EXPECT_TRUE(jsx::Get(again, "type").IsAbsent());

  r.scope->cancel();
  EXPECT_EQ(serving.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace vesk::server::testing
