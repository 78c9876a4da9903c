#include "remotep2p/vp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "remotep2p/fake_channel_testing.h"

namespace vesk::remotep2p {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

std::string bytes(size_t n, char c = 'x') { return std::string(n, c); }

TEST(VPFragments, Cutting) {
  struct Case {
    size_t length;
    std::vector<size_t> sizes;  // data bytes per fragment
  } cases[] = {
      {0, {}},
      {1, {1}},
      {16368, {16368}},
      {16369, {16368, 1}},
      {40000, {16368, 16368, 7264}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    std::string msg;
    for (size_t i = 0; i < c.length; ++i) msg.push_back(static_cast<char>(i * 7));
    auto frags = fragmentMessage(msg, 0x01, 0xA1B2C3D4);
    ASSERT_EQ(frags.size(), c.sizes.size());
    std::string joined;
    for (size_t i = 0; i < frags.size(); ++i) {
      ASSERT_LE(frags[i].size(), 16384u);
      auto h = parseFragmentHeader(frags[i]);
      ASSERT_TRUE(h);
      EXPECT_EQ(frags[i].substr(0, 4), std::string("VP\x01\x01", 4));
      EXPECT_EQ(h->messageID, 0xA1B2C3D4u);
      EXPECT_EQ(h->fragment, i);
      EXPECT_EQ(h->count, c.sizes.size());
      EXPECT_EQ(h->total, c.length);
      EXPECT_EQ(frags[i].size() - kFragmentHeader, c.sizes[i]);
      joined += frags[i].substr(kFragmentHeader);
    }
    EXPECT_EQ(joined, msg);
  }
  // Big-endian fields at their offsets.
  auto f = fragmentMessage("ab", 0x80, 0x01020304)[0];
  EXPECT_EQ(f.substr(4, 12), std::string("\x01\x02\x03\x04\x00\x00\x00\x01\x00\x00\x00\x02", 12));
}

struct SenderFixture : ::testing::Test {
  FakeDataChannel out;
  Mailbox box;
  Queue<Subscription> nacks{box, 1};
  std::vector<std::pair<int, size_t>> counted;
  int keyAsks = 0;
  Clock::time_point clock = Clock::now();
  std::unique_ptr<Sender> sender;

  void make(std::function<std::string()> meta = nullptr) {
    sender = std::make_unique<Sender>(
        out, &nacks, [this](int f, size_t n) { counted.emplace_back(f, n); }, [this] { ++keyAsks; },
        std::move(meta));
    sender->now = [this] { return clock; };
  }
  void SetUp() override { make(); }
  std::vector<uint32_t> sentIds() {
    std::vector<uint32_t> ids;
    for (const auto& m : out.messages())
      if (auto h = parseFragmentHeader(m.data)) ids.push_back(h->messageID);
    return ids;
  }
};

TEST_F(SenderFixture, EmptyMessageSendsNothingButCounts) {
  ASSERT_TRUE(sender->Send("", 0x01, true, nullptr));
  EXPECT_EQ(out.sentCount(), 0u);
  EXPECT_EQ(sender->messageID(), 1u);
  EXPECT_FALSE(sender->awaitKey());
}

TEST_F(SenderFixture, BacklogAndKeyframeGating) {
  // Waiting for the first keyframe: delta frames are dropped.
  ASSERT_TRUE(sender->Send(bytes(10), 0, false, nullptr));
  EXPECT_EQ(out.sentCount(), 0u);
  EXPECT_EQ(keyAsks, 1);
  ASSERT_TRUE(sender->Send(bytes(10), 0x01, true, nullptr));
  ASSERT_TRUE(sender->Send(bytes(10), 0, false, nullptr));
  EXPECT_THAT(sentIds(), ElementsAre(2u, 3u));

  // Backlog past 128 KiB drops every frame, keyframes too, and asks for no
  // key while the channel is still full.
  out.backlog = kVideoBacklog + 1;
  clock += 1s;
  ASSERT_TRUE(sender->Send(bytes(10), 0, false, nullptr));
  ASSERT_TRUE(sender->Send(bytes(10), 0x01, true, nullptr));
  EXPECT_EQ(keyAsks, 1);
  EXPECT_TRUE(sender->awaitKey());
  // Drained (exactly at the limit is not "more than"): later deltas are
  // dropped and ask for a key at most every 400 ms.
  out.backlog = kVideoBacklog;
  ASSERT_TRUE(sender->Send(bytes(10), 0, false, nullptr));
  EXPECT_EQ(keyAsks, 2);
  clock += 399ms;
  ASSERT_TRUE(sender->Send(bytes(10), 0, false, nullptr));
  EXPECT_EQ(keyAsks, 2);
  clock += 1ms;
  ASSERT_TRUE(sender->Send(bytes(10), 0, false, nullptr));
  EXPECT_EQ(keyAsks, 3);
  EXPECT_THAT(sentIds(), ElementsAre(2u, 3u));
  ASSERT_TRUE(sender->Send(bytes(10), 0x01, true, nullptr));
  EXPECT_THAT(sentIds(), ElementsAre(2u, 3u, 9u));
  EXPECT_FALSE(sender->awaitKey());
}

TEST_F(SenderFixture, KeyframeSurvivesBacklogDeltaDoesNot) {
  ASSERT_TRUE(sender->Send(bytes(10), 0x01, true, nullptr));
  out.clearSent();
  // A delta whose channel backs up after its first fragment loses the rest.
  // The stop test runs before each fragment's backlog test, so it fills the
  // channel at the second fragment.
  int sends = 0;
  auto stop = [&] {
    if (++sends == 2) out.backlog = kVideoBacklog + 1;
    return false;
  };
  ASSERT_TRUE(sender->Send(bytes(3 * kFragmentData), 0, false, stop));
  EXPECT_EQ(out.sentCount(), 1u);
  EXPECT_TRUE(sender->awaitKey());
  out.clearSent();
  out.backlog = 0;
  sends = 0;
  ASSERT_TRUE(sender->Send(bytes(3 * kFragmentData), 0x01, true, stop));
  EXPECT_EQ(out.sentCount(), 3u);  // a keyframe is never dropped once started
  EXPECT_FALSE(sender->awaitKey());
}

TEST_F(SenderFixture, StopEndsTheMessage) {
  auto got = sender->Send(bytes(10), 0x01, true, [] { return true; });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "screen locked");
  out.failSends = true;
  got = sender->Send(bytes(10), 0x01, true, nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "send failed");
}

TEST_F(SenderFixture, Resend) {
  ASSERT_TRUE(sender->Send(bytes(6 * kFragmentData), 0x01, true, nullptr));  // message 1, fragments 0..5
  auto frags = out.messages();
  auto request = [](uint32_t frame, std::vector<uint16_t> nack) {
    Subscription s;
    s.op = "pull";
    s.frame = frame;
    s.nack = std::move(nack);
    return s;
  };
  struct Case {
    const char* name;
    Subscription req;
    std::vector<uint16_t> resent;
  } cases[] = {
      {"not increasing", request(1, {3, 2}), {}},
      {"repeated", request(1, {2, 2}), {}},
      {"unknown message", request(9, {1}), {}},
      {"one missing", request(1, {2, 6}), {}},
      {"found", request(1, {2, 4}), {2, 4}},
      {"already resent", request(1, {2}), {}},
      {"still there", request(1, {3}), {3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    out.clearSent();
    ASSERT_TRUE(sender->resend(c.req));
    auto sent = out.messages();
    ASSERT_EQ(sent.size(), c.resent.size());
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].data, frags[c.resent[i]].data);
  }
  // Resends are not traffic: only the six first sends counted.
  EXPECT_EQ(counted.size(), 6u);
}

TEST_F(SenderFixture, CacheKeepsAtMost64FragmentsAnd512KiB) {
  ASSERT_TRUE(sender->Send(bytes(10), 0x01, true, nullptr));
  for (int i = 0; i < 70; ++i) ASSERT_TRUE(sender->Send(bytes(100), 0, false, nullptr));
  EXPECT_EQ(sender->cache()->count(), 64u);
  Subscription old;
  old.frame = 2;  // pushed out
  old.nack = {0};
  out.clearSent();
  ASSERT_TRUE(sender->resend(old));
  EXPECT_EQ(out.sentCount(), 0u);
  ASSERT_TRUE(sender->Send(bytes(40 * kFragmentData), 0x01, true, nullptr));  // a keyframe empties it first
  EXPECT_LE(sender->cache()->bytes(), fragmentCache::kMaxBytes);
  EXPECT_EQ(sender->cache()->count(), 524288 / (kFragmentData + kFragmentHeader));
}

TEST_F(SenderFixture, HeartbeatForms) {
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  // Awaiting a key: asks for one and sends the message id.
  ASSERT_TRUE(sender->Heartbeat());
  EXPECT_EQ(keyAsks, 1);
  EXPECT_EQ(out.messages().back().data, be32(0));

  // A track channel sends its frame meta, but not while a keyframe is awaited.
  make([] { return std::string(16, 'M'); });
  out.clearSent();
  ASSERT_TRUE(sender->Heartbeat());
  EXPECT_EQ(out.messages().back().data, be32(0));
  ASSERT_TRUE(sender->Send(bytes(5), 0x01, true, nullptr));
  ASSERT_TRUE(sender->Heartbeat());
  EXPECT_EQ(out.messages().back().data, std::string(16, 'M'));

  // A pending NACK is served instead.
  Subscription req;
  req.frame = 1;
  req.nack = {0};
  ASSERT_TRUE(nacks.tryPut(req));
  out.clearSent();
  ASSERT_TRUE(sender->Heartbeat());
  ASSERT_EQ(out.sentCount(), 1u);
  EXPECT_EQ(parseFragmentHeader(out.messages()[0].data)->messageID, 1u);

  // A backed-up channel gets nothing.
  out.clearSent();
  out.backlog = kVideoBacklog + 1;
  ASSERT_TRUE(sender->Heartbeat());
  EXPECT_EQ(out.sentCount(), 0u);
}

TEST_F(SenderFixture, VideoBytesCountWithoutHeaders) {
  // A V264-like packet: its byte 17 (33 of the fragment) holds the codec text's length.
  std::string packet(100, 'v');
  packet[17] = 5;
  ASSERT_TRUE(sender->Send(packet, 0x01, true, nullptr));
  std::string two(kFragmentData + 10, 'v');
  two[17] = 0;
  ASSERT_TRUE(sender->Send(two, 0x01, true, nullptr));
  EXPECT_THAT(counted, ElementsAre(std::pair(0, 116 - 38 - 5), std::pair(0, 16384 - 38), std::pair(0, 10)));
}

struct ReplyFixture : ::testing::Test {
  std::shared_ptr<FakeDataChannel> dc = std::make_shared<FakeDataChannel>();
  std::shared_ptr<Scope> scope = Scope::make();
  Channel ch{"file", dc, Scope::make(scope), /*reliable=*/true};
  std::vector<std::pair<int, size_t>> counted;
  void SetUp() override {
    ch.sent = [this](int f, size_t n) { counted.emplace_back(f, n); };
    setReplyWaitForTest(300ms);
  }
  void TearDown() override { setReplyWaitForTest(0ms); }
  std::vector<size_t> sizes() {
    std::vector<size_t> out;
    for (const auto& m : dc->messages()) out.push_back(m.data.size());
    return out;
  }
};

TEST_F(ReplyFixture, EightChunksNeedNoPull) {
  auto w = ch.MakeFileWriter(scope);
  w->Header()["Content-Type"] = {"application/octet-stream"};
  w->WriteHeader(200);
  EXPECT_EQ(dc->threshold.load(), 16384u);
  auto n = w->Write(bytes(8 * 16384));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 8u * 16384);
  auto msgs = dc->messages();
  ASSERT_EQ(msgs.size(), 9u);
  EXPECT_FALSE(msgs[0].binary);
  EXPECT_EQ(msgs[0].data, R"({"status":200,"headers":{"Content-Type":["application/octet-stream"]}})");
  EXPECT_EQ(counted.size(), 8u);
  EXPECT_EQ(counted[0], std::pair(kFeatureFiles, size_t{16384}));
}

TEST_F(ReplyFixture, OneByteMoreWaitsForAPull) {
  auto w = ch.MakeFileWriter(scope);
  w->WriteHeader(404);
  auto got = w->Write(bytes(8 * 16384 + 1));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, Code::kTimeout);
  EXPECT_EQ(dc->sentCount(), 9u);  // head and eight chunks
  EXPECT_TRUE(counted.empty());    // a 404 body is not traffic

  // A pull arriving while the writer waits lets the ninth chunk go.
  auto w2 = ch.MakeFileWriter(scope);
  dc->clearSent();
  std::thread pull([&] {
    while (dc->sentCount() < 8) std::this_thread::sleep_for(1ms);
    ch.credits->tryPut({});
  });
  auto n = w2->Write(bytes(9 * 16384));
  pull.join();
  ASSERT_TRUE(n.has_value()) << n.error().message;
  EXPECT_EQ(dc->sentCount(), 9u);
}

TEST_F(ReplyFixture, BacklogWaitsForTheLowWaterEvent) {
  auto w = ch.MakeFileWriter(scope);
  dc->backlog = 32769;
  std::thread drain([&] {
    std::this_thread::sleep_for(50ms);
    dc->backlog = 0;
    ch.drained.tryPut({});
  });
  ASSERT_TRUE(w->Write(bytes(100)).has_value());
  drain.join();
  EXPECT_EQ(sizes(), std::vector<size_t>{100});
  // Never drained: no progress.
  dc->backlog = 40000;
  auto got = w->Write(bytes(100));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "peer link: no progress");
}

TEST_F(ReplyFixture, EndedScopeAndFailedHead) {
  auto inner = Scope::make(scope);
  auto w = ch.MakeFileWriter(inner);
  inner->cancel();
  auto got = w->Write("x");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, Code::kCanceled);

  auto w2 = ch.MakeFileWriter(scope);
  dc->failSends = true;
  w2->WriteHeader(200);
  dc->failSends = false;
  got = w2->Write("x");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "send failed");
  EXPECT_EQ(dc->sentCount(), 0u);
}

TEST_F(ReplyFixture, StillFrameChunks) {
  ASSERT_TRUE(ch.SendSharp(scope, bytes(40000), [] { return true; }));
  EXPECT_EQ(sizes(), (std::vector<size_t>{16384, 16384, 7232}));
  EXPECT_THAT(counted, ElementsAre(std::pair(0, 16384), std::pair(0, 16384), std::pair(0, 7232)));
  dc->clearSent();
  int calls = 0;
  auto got = ch.SendSharp(scope, bytes(40000), [&] { return ++calls < 2; });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, Code::kCanceled);
  EXPECT_EQ(dc->sentCount(), 1u);
}

TEST(ChannelSends, TextAndAudio) {
  auto dc = std::make_shared<FakeDataChannel>();
  auto scope = Scope::make();
  std::vector<std::pair<int, size_t>> counted;
  Channel input("input:browser", dc, scope, true);
  input.sent = [&](int f, size_t n) { counted.emplace_back(f, n); };
  Channel audio("audio:computer", dc, scope, false);
  audio.sent = input.sent;
  ASSERT_TRUE(input.SendText("hello"));
  ASSERT_TRUE(audio.SendText("ok"));  // text on other kinds is not traffic
  ASSERT_TRUE(audio.SendAudio(bytes(26)));  // a bare header counts nothing
  ASSERT_TRUE(audio.SendAudio(bytes(126)));
  dc->backlog = 4097;
  ASSERT_TRUE(audio.SendAudio(bytes(126)));  // dropped, not an error
  EXPECT_EQ(dc->sentCount(), 4u);
  EXPECT_THAT(counted, ElementsAre(std::pair(0, 5), std::pair(1, 100)));
}

}  // namespace
}  // namespace vesk::remotep2p
