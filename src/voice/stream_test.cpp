// Streaming recognition against a scripted recogniser over a real
// WebSocket on loopback: every frame the session sends, the partial and
// final texts, the limits, finishing and canceling, which failures carry
// the marker that makes callers fall back to one shot, the organisation's
// stream with its refresh, TLS; no text that comes back holds a secret.
#include "voice/stream.h"

#include <cmath>
#include <mutex>

#include <gtest/gtest.h>

#include "jsx/jsx.h"
#include "support/fake_speech.h"
#include "testkit/testkit.h"
#include "voice/address.h"
#include "voice/service.h"

namespace vesk::voice {
namespace {

using namespace std::chrono_literals;
using testsupport::ClientFrame;
using testsupport::ErrorFrame;
using testsupport::FakeSpeech;
using testsupport::IsUUIDv4;
using testsupport::GzipBytes;
using testsupport::ResultFrame;
using testsupport::SpeechReply;
using testsupport::SpeechRequest;
using testsupport::SpeechStream;

// The key and both tokens differ so that a check can tell which one a request carried. All three
// are listed in `scan_`, so a secret added here has to be added there too for `TearDown` to look
// for it.
constexpr std::string_view kKey = "sk-stream-key-77aa01";
constexpr std::string_view kToken = "org-stream-token-1";
constexpr std::string_view kFreshToken = "org-stream-token-2";
constexpr std::string_view kStreamPath = "/api/v3/sauc/bigmodel_async";

// `ms` of a 440 Hz tone: 16 kHz, 16-bit little-endian, mono.
std::string pcm(int ms) {
  // A millisecond is 16 samples of two bytes, so `pcm(200)` gives 3200 samples and 6400 bytes,
  // exactly one full audio frame. Several tests rely on that size to know when the first frame
  // goes out.
  std::string out;
  const int n = ms * 16;
  out.reserve(size_t(n) * 2);
  for (int i = 0; i < n; ++i) {
    // The peak of 8000 stays well inside the 16-bit range, so the cast never overflows.
    const auto s = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * i / 16000.0));
    out.push_back(static_cast<char>(s & 0xFF));
    out.push_back(static_cast<char>((s >> 8) & 0xFF));
  }
  return out;
}

// The text is spliced into the JSON unescaped, so it must hold no quote, backslash or control
// character.
std::string result(std::string_view text) { return R"({"result":{"text":")" + std::string(text) + "\"}}"; }


// Reads until the client's last frame (kept) or its going.
std::vector<ClientFrame> untilLast(SpeechStream& s) {
  std::vector<ClientFrame> got;
  // `Next` gives nothing once the client has gone, so a session that is canceled ends the loop
  // with whatever came before.
  while (auto f = s.Next()) {
    got.push_back(*f);
    // The type is checked as well as the flag, since only an audio frame (type 2) can be the
    // closing one; the opening request is type 1.
    if (f->type == 2 && f->last()) break;
  }
  return got;
}

// Keeps a scripted handler running until the client goes, so that the session and not the script
// decides when the stream ends.
void drain(SpeechStream& s) {
  while (s.Next()) {
  }
}

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("VESK_HOME", home_.c_str());
    env_.Set("VESK_VOICE_ALLOW_REMOTE", nullptr);
    // The endpoint variables are cleared so that settings in the developer's own environment can't
    // steer a test. `start` then points the stream endpoint at the fake.
    env_.Set("VESK_VOICE_ENDPOINT", nullptr);
    start({});
  }

  void TearDown() override {
    // Whatever the services answered, no text that came back shows a secret.
    EXPECT_EQ(scan_.Leaks(), std::vector<std::string>{});
  }

  // May be called again within a test to change the fake's options, as the TLS test does. The old
  // fake goes first, and the endpoint variable is set anew because the new fake has its own
  // address.
  void start(FakeSpeech::Options o) {
    fake_.reset();
    fake_ = FakeSpeech::Start(std::move(o)).value();
    env_.Set("VESK_VOICE_STREAM_ENDPOINT", (fake_->WSBase() + std::string(kStreamPath)).c_str());
  }

  std::unique_ptr<Service> open() {
    // The refresh callback captures the fixture, so a service must not outlive it; the tests hold
    // theirs in a local. Each refresh hands out `kFreshToken` and is counted, which lets a test
    // prove how often the service asked.
    return std::make_unique<Service>(Options{.home = home_,
                                             .hostName = "host-9",
                                             .refreshOrg = [this](const Ctx&) -> Result<OrgTokenInfo> {
                                               ++refreshes_;
                                               return org(kFreshToken);
                                             }});
  }

  // Gives the transcription address, not a stream address: the service derives the latter itself.
  // The address is read from the present fake, so call this after any `start`.
  OrgTokenInfo org(std::string_view token = kToken) const {
    return {.orgId = "o1",
            .voiceEnabled = true,
            .token = std::string(token),
            .endpoint = fake_->HTTPBase() + "/voice/transcribe"};
  }

  // A stream's texts as they reach `onPart`.
  struct Parts {
    // The callback runs on the session's reading thread while the test runs on its own, hence the
    // lock.
    std::mutex mu;
    std::vector<std::string> got;
    // The returned function points back at this object, so the `Parts` must live until the session
    // has ended.
    PartFunc fn() {
      return [this](std::string_view t) {
        std::lock_guard lock(mu);
        got.emplace_back(t);
      };
    }
  };

  // What one attempt came to: the text, or the first error and its marker.
  struct Outcome {
    std::string text;
    bool failed = false;
    bool marker = false;
  };
  // A failure may show at opening, at writing or only at finishing, depending on when the
  // service's answer arrives. Folding the three into one outcome lets the table below state the
  // expected error without depending on that timing. Empty audio skips the write altogether.
  Outcome run(Service& v, std::string_view audio = {}) {
    auto s = v.StartStream(ctx_, nullptr);
    if (!s) return fail(s.error());
    if (!audio.empty()) {
      if (Status st = s->WriteAudio(audio); !st) return fail(st.error());
    }
    auto text = s->Finish(ctx_);
    if (!text) return fail(text.error());
    // Error texts are noted in `fail`, final texts here. A test that drives a session itself,
    // without `run`, adds nothing to the scan.
    scan_.Note(*text);
    return {.text = *text};
  }
  Outcome fail(const Error& e) {
    scan_.Note(e.message);
    return {.text = e.message, .failed = true, .marker = IsStreamUnsupported(e)};
  }

  testkit::TempDir tmp_;
  // Initialised from `tmp_`, so it must stay declared after it.
  std::string home_ = tmp_.Path("home");
  testkit::ScopedEnv env_;
  std::unique_ptr<FakeSpeech> fake_;
  testsupport::SecretScan scan_{{std::string(kKey), std::string(kToken), std::string(kFreshToken)}};
  std::atomic<int> refreshes_{0};
  // One deadline for the whole test, counted from the fixture's construction: every case of a
  // table shares these 20 seconds.
  Ctx ctx_ = Ctx::Background().WithTimeout(20s);
};

TEST_F(StreamTest, EveryFrameOfAWholeStream) {
  auto v = open();
  ASSERT_TRUE(v->Update({.mode = "custom", .apiKey = std::string(kKey), .hotwords = std::vector<std::string>{"WebRTC"}}));
  std::mutex mu;
  std::vector<ClientFrame> frames;  // guarded by mu
  fake_->OnStream([&](SpeechStream& s) {
    // The frames are gathered without the lock and stored under it before the result is sent, so
    // they are complete by the time `Finish` returns to the test.
    std::vector<ClientFrame> got = untilLast(s);
    {
      std::lock_guard lock(mu);
      frames = got;
    }
    // The sequence number mirrors the client's closing frame: one request, 656 audio frames and
    // the empty last one make 658, negative on the final. The lower-case "webrtc" has to come back
    // in the hotword's casing, and the duration is in milliseconds, 4200 becoming 4.2 seconds of
    // usage.
    s.Send(ResultFrame(R"({"result":{"text":"webrtc 好了"},"audio_info":{"duration":4200}})", 3, -658));
    drain(s);
  });
  auto s = v->StartStream(ctx_, nullptr, SessionContext{.title = "语音输入", .project = "vesk-web"});
  ASSERT_TRUE(s) << s.error().message;
  // 131072 ms × 16 samples × 2 bytes is exactly 4 MiB, so this one write fills the allowance to
  // its last byte and must still succeed.
  const std::string audio = pcm(131072);  // 4 194 304 bytes
  ASSERT_EQ(audio.size(), 4194304u);
  ASSERT_TRUE(s->WriteAudio(audio));
  // One byte past the limit is refused, but the session lives on: the `Finish` below still returns
  // the text. The error carries no marker, so callers don't fall back on it.
  auto over = s->WriteAudio("x");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "录音时长超过 120 秒上限");
  EXPECT_FALSE(IsStreamUnsupported(over.error()));
  auto text = s->Finish(ctx_);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "WebRTC 好了");
  EXPECT_EQ(s->Text(), "WebRTC 好了");
  EXPECT_TRUE(s->Done());
  EXPECT_FALSE(s->Err());
  ASSERT_TRUE(fake_->WaitStreamsEnded(1));

  const SpeechRequest up = fake_->Requests().at(0);
  EXPECT_EQ(up.path, kStreamPath);
  EXPECT_EQ(up.Header("X-Api-Key"), kKey);
  // The settings name no resource id here, so this is the streaming default.
  EXPECT_EQ(up.Header("X-Api-Resource-Id"), "volc.seedasr.sauc.duration") << "the one-shot default does not carry over";
  EXPECT_TRUE(IsUUIDv4(up.Header("X-Api-Request-Id")));
  EXPECT_TRUE(IsUUIDv4(up.Header("X-Api-Connect-Id")));
  EXPECT_NE(up.Header("X-Api-Request-Id"), up.Header("X-Api-Connect-Id"));

  std::lock_guard lock(mu);
  // 4194304 / 6400 is 655.36: 655 full frames and one of 4194304 − 655 × 6400 = 2304 bytes, with
  // the request before them and the empty closing frame after.
  ASSERT_EQ(frames.size(), 1u + 656 + 1) << "nothing of the refused byte went out";
  const ClientFrame& first = frames[0];
  EXPECT_EQ(first.version, 1);
  EXPECT_EQ(first.headerWords, 1);
  EXPECT_EQ(first.type, 1);
  EXPECT_EQ(first.flags, 1);
  EXPECT_EQ(first.serialization, 1);
  EXPECT_EQ(first.compression, 1);
  EXPECT_EQ(first.seq, 1);
  auto request = jsx::Decode(first.payload);
  ASSERT_TRUE(request) << first.payload;
  EXPECT_EQ(jsx::Str(jsx::Path(*request, {"audio", "format"})), "pcm");
  EXPECT_EQ(jsx::Str(jsx::Path(*request, {"request", "model_name"})), "bigmodel");
  // The context carries both the hotword from the settings and the project from the
  // `SessionContext` given at opening.
  const std::string context = jsx::Str(jsx::Path(*request, {"request", "corpus", "context"}));
  EXPECT_NE(context.find("WebRTC"), std::string::npos) << context;
  EXPECT_NE(context.find("vesk-web"), std::string::npos) << context;

  std::string relayed;
  for (size_t i = 1; i <= 656; ++i) {
    const ClientFrame& f = frames[i];
    ASSERT_EQ(f.type, 2) << i;
    ASSERT_EQ(f.flags, 1) << i;
    ASSERT_EQ(f.compression, 1) << i;
    ASSERT_EQ(f.serialization, 0) << i;
    // The request took number 1, so audio frame `i` has `i + 1`, from 2 up to 657.
    ASSERT_EQ(f.seq, static_cast<int32_t>(i + 1)) << "audio frames count from 2";
    // The size is that of the raw audio although the frame is compressed, so the fake hands over
    // payloads already inflated. The remainder goes as an ordinary audio frame and isn't merged
    // into the closing one.
    ASSERT_EQ(f.payload.size(), i < 656 ? 6400u : 2304u) << i;
    relayed += f.payload;
  }
  // Compared inside `EXPECT_TRUE` so that a mismatch doesn't print two strings of 4 MiB.
  EXPECT_TRUE(relayed == audio) << "the audio as it came, in order";
  const ClientFrame& lastFrame = frames.back();
  EXPECT_EQ(lastFrame.type, 2);
  EXPECT_EQ(lastFrame.flags, 3);
  EXPECT_EQ(lastFrame.compression, 0);
  EXPECT_EQ(lastFrame.size, 0u);
  // The closing frame takes the next number, 658, and negates it.
  EXPECT_EQ(lastFrame.seq, -(656 + 2));

  // Usage can be read without waiting, because it is counted before the session reports `Done`.
  const Sources used = v->Usage("total");
  EXPECT_EQ(used.custom.calls, 1);
  EXPECT_DOUBLE_EQ(used.custom.seconds, 4.2) << "the service's own duration";
}

TEST_F(StreamTest, PartialTextsReachTheCallerOnceEach) {
  auto v = open();
  // An id that names the streaming service is kept for streams, and the upper-case "SAUC" shows
  // that the match ignores case.
  ASSERT_TRUE(v->Update({.apiKey = std::string(kKey), .resourceId = "volc.bigasr.SAUC.custom"}));
  fake_->OnStream([](SpeechStream& s) {
    s.Next();  // the request
    // The 200 ms written below are one full frame, which goes out before `Finish`, so the partial
    // texts are sent while the session is still open.
    s.Next();  // one audio frame
    s.Send(ResultFrame(result("你"), 1, 2));
    // The same text under a new sequence number must not reach the callback again.
    s.Send(ResultFrame(result("你"), 1, 3));
    // This text message, the blank payload and the bare four-byte header after it carry no result.
    // The stream has to pass over all three without ending and without calling back.
    s.SendText("not a frame");
    s.Send(ResultFrame("  ", 1, 4, false));
    s.Send(std::string{0x11, static_cast<char>(0xB0), 0, 0});
    s.Send(ResultFrame(result("你好 webrtc"), 1, 5));
    untilLast(s);
    // The final differs from the last partial by its full stop, so it reaches the callback as
    // well. It is marked by flags 2 without a sequence number, where the test above uses flags 3
    // with a negative one; both end the stream.
    s.Send(ResultFrame(result("你好 webrtc。"), 2));
    drain(s);
  });
  Parts parts;
  auto s = v->StartStream(ctx_, parts.fn());
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_TRUE(s->WriteAudio(pcm(200)));
  auto text = s->Finish(ctx_);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "你好 WebRTC。");
  EXPECT_EQ(parts.got, (std::vector<std::string>{"你", "你好 WebRTC", "你好 WebRTC。"}));
  EXPECT_EQ(fake_->Requests().at(0).Header("X-Api-Resource-Id"), "volc.bigasr.SAUC.custom")
      << "a one-shot id of the streaming service serves both";
  const Sources used = v->Usage("total");
  EXPECT_EQ(used.custom.calls, 1);
  // 6400 bytes at 32000 a second are 0.2 seconds.
  EXPECT_DOUBLE_EQ(used.custom.seconds, 0.2) << "no duration from the service: the audio sent";
}

TEST_F(StreamTest, FinishingAndCanceling) {
  auto v = open();
  ASSERT_TRUE(v->Update({.apiKey = std::string(kKey)}));

  // Cancel first: nothing more goes.
  fake_->OnStream(drain);
  auto s = v->StartStream(ctx_, nullptr);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->WriteAudio(pcm(100)));
  s->Cancel();
  // Needs no wait, since `Cancel` returns only after the reading thread has ended.
  EXPECT_TRUE(s->Done());
  EXPECT_EQ(s->Finish(ctx_).error().message, "语音识别已取消");
  EXPECT_EQ(s->WriteAudio(pcm(100)).error().message, "语音会话已结束");
  EXPECT_FALSE(s->Err()) << "a cancel is no stream error";
  EXPECT_EQ(v->Usage("total").custom.calls, 1) << "a canceled stream is a use too";
  // 3200 bytes are half a frame, and still count for their full 0.1 seconds.
  EXPECT_DOUBLE_EQ(v->Usage("total").custom.seconds, 0.1);

  // Two finishes: one last frame.
  std::atomic<int> lastFrames{0};
  // The handler goes on reading after it has sent the final, so a second closing frame would be
  // counted too.
  fake_->OnStream([&](SpeechStream& s) {
    for (const ClientFrame& f : untilLast(s)) lastFrames += f.type == 2 && f.last();
    s.Send(ResultFrame(result("一次"), 2));
    while (auto f = s.Next()) lastFrames += f->type == 2 && f->last();
  });
  s = v->StartStream(ctx_, nullptr).value();
  EXPECT_EQ(s->Finish(ctx_).value_or("?"), "一次");
  // The second call sends nothing and gives the same text again.
  EXPECT_EQ(s->Finish(ctx_).value_or("?"), "一次");
  EXPECT_EQ(s->WriteAudio(pcm(100)).error().message, "语音会话已结束");
  // The count runs over the whole test: the canceled stream is the first, this the second. Waiting
  // for the handler's end makes `lastFrames` complete before it is compared.
  ASSERT_TRUE(fake_->WaitStreamsEnded(2));
  EXPECT_EQ(lastFrames, 1);

  // No final in time: the partial text, or the time-out without one.
  for (bool partial : {true, false}) {
    // The script never sends a final, so only the 300 ms deadline below can end `Finish`.
    fake_->OnStream([partial](SpeechStream& s) {
      s.Next();
      if (partial) s.Send(ResultFrame(result("半句"), 1, 2));
      drain(s);
    });
    Parts parts;
    s = v->StartStream(ctx_, parts.fn()).value();
    // Without this wait the deadline could pass before the partial arrives, and `Finish` would
    // give the time-out error instead of the text.
    if (partial) {
      while (s->Text().empty()) std::this_thread::sleep_for(5ms);
    }
    auto text = s->Finish(Ctx::Background().WithTimeout(300ms));
    if (partial) {
      EXPECT_EQ(text.value_or("?"), "半句");
    } else {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().message, "语音识别收尾超时，请重试");
      EXPECT_FALSE(IsStreamUnsupported(text.error()));
    }
    EXPECT_TRUE(s->Done()) << "the session was canceled";
  }

  // An absent session.
  StreamSession none;
  EXPECT_TRUE(none.WriteAudio("x"));
  EXPECT_EQ(none.Finish(ctx_).value_or("?"), "");
  none.Cancel();
  EXPECT_TRUE(none.Done());
  EXPECT_TRUE(none.WaitDone(ctx_));
  EXPECT_FALSE(none.Err());
  EXPECT_EQ(none.Text(), "");

  // The last handle going ends the session.
  fake_->OnStream(drain);
  { auto dropped = v->StartStream(ctx_, nullptr).value(); }
  // Streams so far: one canceled, one finished twice, two timed out and this one dropped, five in
  // all.
  EXPECT_TRUE(fake_->WaitStreamsEnded(5));
}

// A refused upgrade's answer.
SpeechReply refuse(int status, testsupport::SpeechHeaders headers = {}, std::string body = "") {
  // Status 101 lets the upgrade through instead, which the TLS test uses to answer by token.
  return {.status = status, .headers = std::move(headers), .body = std::move(body)};
}

// The marker means that a one-shot attempt may still help. The table pairs the same failure before
// and after a first text to show that a text takes the marker away, and lists failures that never
// carry it, such as rate limits and lapsed organisation credentials.
TEST_F(StreamTest, WhichFailuresFallBackToOneShot) {
  auto v = open();
  // A port with no listener, so that the connection itself fails.
  const int closed = testkit::FreePort();
  const std::string key(kKey);
  struct Case {
    const char* name;
    bool viaOrg = false;
    std::function<SpeechReply(const SpeechRequest&)> upgrade;  // none: accepted
    std::function<void(SpeechStream&)> after;  // the service's part, once the first audio frame came
    std::string want;  // the text, or the error
    // Most cases fail, so those that end with a text have to say so; the marker is the other way
    // round and is named where it is expected.
    bool failed = true;
    bool marker = false;
    // For a custom case "-" clears the variable and any other text is the address itself. For an
    // organisation a leading "/" is a path on the fake, and "https:" starts a whole endpoint.
    std::string stream;  // the stream address, when not the fake's
  };
  auto send = [](std::string frame) {
    // The frame is captured by value, since the returned function runs long after this call has
    // ended.
    return [frame](SpeechStream& s) {
      s.Send(frame);
      drain(s);
    };
  };
  auto partialThen = [](std::string frame) {
    return [frame](SpeechStream& s) {
      s.Send(ResultFrame(result("有字"), 1, 2));
      s.Send(frame);
      drain(s);
    };
  };
  // Spaces compress to very little, so the message is far below the 2 MiB limit on the wire and
  // passes it by ten bytes only once inflated. That separates this case from the plain message
  // that is too large as sent.
  const std::string tooBig = GzipBytes(std::string((2u << 20) + 10, ' '));
  // A hand-built frame: a four-byte header, the payload's size, then the compressed payload. There
  // is no sequence number, as the flags are 0.
  const std::string inflatesTooFar = std::string{0x11, static_cast<char>(0x90), 0x11, 0} + [&] {
    std::string n(4, '\0');
    // The size is big-endian: a size of 2060 (0x080C) would be written as 00 00 08 0C.
    for (int i = 0; i < 4; ++i) n[i] = static_cast<char>(tooBig.size() >> (24 - 8 * i));
    return n + tooBig;
  }();
  std::vector<Case> cases = {
      {.name = "a refused upgrade naming the key's fault",
       .upgrade = [](const SpeechRequest&) { return refuse(403, {{"X-Api-Status-Code", "45000010"}}); },
       .want = "暂不支持流式识别，已切换为单次识别：未开通流式语音资源或密钥校验未通过",
       .marker = true},
      {.name = "a refused upgrade whose message holds the key",
       .upgrade = [key](const SpeechRequest&) { return refuse(500, {{"X-Api-Message", "no room for " + key}}); },
       .want = "暂不支持流式识别，已切换为单次识别：no room for [已脱敏]",
       .marker = true},
      {.name = "a refused upgrade with a message in its body",
       .upgrade = [](const SpeechRequest&) { return refuse(503, {}, R"({"message":" busy "})"); },
       .want = "暂不支持流式识别，已切换为单次识别：busy",
       .marker = true},
      {.name = "a refused upgrade with 5 KiB of body, read to 4 KiB",
       .upgrade =
           [](const SpeechRequest&) { return refuse(500, {}, R"({"message":")" + std::string(5120, 'm') + "\"}"); },
       .want = "暂不支持流式识别，已切换为单次识别（HTTP 500）",
       .marker = true},
      {.name = "no service",
       .want = "暂不支持流式识别，已切换为单次识别：无法连接流式语音服务",
       .marker = true,
       .stream = fmt::format("ws://127.0.0.1:{}/s", closed)},
      {.name = "an isolated instance without a stream address",
       .want = "暂不支持流式识别，已切换为单次识别：测试隔离环境未配置流式语音识别地址",
       .marker = true,
       .stream = "-"},
      {.name = "a cleartext stream address elsewhere",
       .want = "流式语音识别地址协议无效",
       .stream = "ws://speech.example.com/s"},
      {.name = "a bad key before any text",
       .after = send(ErrorFrame(45000001, R"({"message":"invalid api key"})")),
       .want = "暂不支持流式识别，已切换为单次识别：API Key 无效或未开通流式语音资源",
       .marker = true},
      {.name = "a bad key after a text",
       .after = partialThen(ErrorFrame(45000001, "")),
       .want = "API Key 无效或未开通对应语音识别资源"},
      {.name = "too many requests", .after = send(ErrorFrame(45000029, "")), .want = "语音识别请求过于频繁，请稍后重试"},
      {.name = "another code with a message holding the key",
       .after = send(ErrorFrame(55000000, "engine down " + key, true)),
       .want = "语音识别失败：engine down [已脱敏]"},
      {.name = "another code without one",
       .after = send(ErrorFrame(55000000, "")),
       .want = "语音识别失败（状态码 55000000）"},
      {.name = "a coded result", .after = send(ResultFrame(R"({"code":55000001})", 0)), .want = "语音识别失败（状态码 55000001）"},
      {.name = "no speech, no text", .after = send(ErrorFrame(20000003, "")), .want = "", .failed = false},
      {.name = "no speech after a text", .after = partialThen(ErrorFrame(20000003, "")), .want = "有字", .failed = false},
      {.name = "a payload inflating past 2 MiB",
       .after = send(inflatesTooFar),
       .want = "暂不支持流式识别，已切换为单次识别：语音响应体超过大小限制",
       .marker = true},
      {.name = "the same after a text", .after = partialThen(inflatesTooFar), .want = "语音响应体超过大小限制"},
      {.name = "a damaged frame", .after = send("\x11\x90"), .want = "暂不支持流式识别，已切换为单次识别：语音流帧长度无效",
       .marker = true},
      {.name = "a message past 2 MiB",
       .after = send(ResultFrame(std::string((2u << 20) + 1, ' '), 0, 0, false)),
       .want = "暂不支持流式识别，已切换为单次识别：流式语音连接中断",
       .marker = true},
      {.name = "a clean close without a final",
       .after = [](SpeechStream& s) {
         // Close code 1000 counts as a regular end, so the latest partial becomes the final text.
         s.Send(ResultFrame(result("到此"), 1, 2));
         s.Close(1000);
       },
       .want = "到此",
       .failed = false},
      {.name = "the connection ending without a close", .after = [](SpeechStream& s) { s.Drop(); }, .want = "",
       .failed = false},
      {.name = "an abnormal close before any text",
       .after = [](SpeechStream& s) { s.Close(1011); },
       .want = "暂不支持流式识别，已切换为单次识别：流式语音连接中断",
       .marker = true},
      {.name = "an abnormal close after a text",
       .after = [](SpeechStream& s) {
         // The same text as above, but code 1011 turns the end into an error, and the text already
         // received keeps it unmarked.
         s.Send(ResultFrame(result("到此"), 1, 2));
         s.Close(1011);
       },
       .want = "流式语音连接意外中断"},
      {.name = "the organisation refusing a token twice",
       .viaOrg = true,
       .upgrade = [](const SpeechRequest&) { return refuse(401); },
       .want = "组织语音凭证已失效，请在设置中重新同步"},
      {.name = "the organisation switching the user off",
       .viaOrg = true,
       .upgrade = [](const SpeechRequest&) { return refuse(403, {}, R"({"code":"user_disabled"})"); },
       .want = "你的组织语音权限已停用"},
      {.name = "the organisation's rate limit",
       .viaOrg = true,
       .upgrade = [](const SpeechRequest&) { return refuse(429); },
       .want = "语音识别请求过于频繁，请稍后重试"},
      {.name = "the organisation's other refusals",
       .viaOrg = true,
       .upgrade = [](const SpeechRequest&) { return refuse(502, {}, R"({"message":"x"})"); },
       .want = "暂不支持流式识别，已切换为单次识别（HTTP 502）",
       .marker = true},
      {.name = "an organisation without a stream address",
       .viaOrg = true,
       .want = "暂不支持流式识别，已切换为单次识别：当前组织服务器未提供流式语音地址",
       .marker = true,
       .stream = "/voice/recognize"},
      {.name = "an organisation without a server nearby",
       .viaOrg = true,
       .want = "测试隔离环境禁止请求外部组织语音服务器",
       .stream = "https://voice.example.com/voice/transcribe"},
  };
  const std::string ours = fake_->WSBase() + std::string(kStreamPath);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both scripts are replaced for every case, so nothing carries over from the one before. They
    // refer to `c`, which lives in `cases` beyond the loop's turn.
    fake_->OnUpgrade([&c](const SpeechRequest& r) { return c.upgrade ? c.upgrade(r) : SpeechReply{.status = 101}; });
    fake_->OnStream([&c](SpeechStream& s) {
      // Takes the request and then the one full frame of the 200 ms, so a scripted failure comes
      // after audio has been sent.
      s.Next();
      s.Next();
      if (c.after) {
        c.after(s);
      } else {
        drain(s);
      }
    });
    if (c.viaOrg) {
      // The token is applied afresh for every case, because an earlier refresh has replaced it
      // with the new one.
      OrgTokenInfo o = org();
      if (c.stream.starts_with("/")) o.endpoint = fake_->HTTPBase() + c.stream;
      if (c.stream.starts_with("https:")) o.endpoint = c.stream;
      ASSERT_TRUE(v->ApplyOrgToken(o));
      ASSERT_TRUE(v->Update({.mode = "org"}));
    } else {
      ASSERT_TRUE(v->Update({.mode = "custom", .apiKey = key}));
      // Set on every custom case, also when the case names no address; otherwise the closed port
      // or the cleartext address would stay in force for the cases that follow.
      env_.Set("VESK_VOICE_STREAM_ENDPOINT", c.stream == "-" ? nullptr : (c.stream.empty() ? ours : c.stream).c_str());
    }
    const Outcome got = run(*v, pcm(200));
    EXPECT_EQ(got.text, c.want);
    EXPECT_EQ(got.failed, c.failed);
    EXPECT_EQ(got.marker, c.marker);
  }
  // Only the 401 asks for a new token. The 403, 429 and 502 answers must not, or this total would
  // be higher.
  EXPECT_EQ(refreshes_, 1) << "one refresh for the token refused twice";
}

TEST_F(StreamTest, TheOrganisationsStreamOverTLS) {
  auto cert = testsupport::MakeLoopbackCert(tmp_.path());
  ASSERT_TRUE(cert) << cert.error().message;
  // Restarts the fake with the certificate before the service is opened, so that every address
  // taken from it afterwards is a TLS one.
  start({.certFile = cert->first, .keyFile = cert->second});
  // The certificate is made on the spot and no system store knows it; the client accepts it
  // through this variable, which lasts for this test only.
  testkit::ScopedEnv trust("SSL_CERT_FILE", cert->first);
  auto v = open();
  // No mode is chosen, so with both a key and an organisation token at hand the stream goes to the
  // organisation, as the relay usage below shows.
  ASSERT_TRUE(v->Update({.apiKey = std::string(kKey)}));
  OrgTokenInfo o = org();
  ASSERT_TRUE(o.endpoint.starts_with("https://"));
  // The query has to survive when the service turns the transcription path into the stream path.
  o.endpoint += "?team=7";
  ASSERT_TRUE(v->ApplyOrgToken(o));
  // The first token is refused once; the refreshed one is let in.
  fake_->OnUpgrade([](const SpeechRequest& r) {
    return refuse(r.Header("Authorization") == "Bearer " + std::string(kFreshToken) ? 101 : 401);
  });
  fake_->OnStream([](SpeechStream& s) {
    untilLast(s);
    s.Send(ResultFrame(result("组织流式"), 3, -3));
    drain(s);
  });
  const Outcome got = run(*v, pcm(200));
  EXPECT_EQ(got.text, "组织流式");
  EXPECT_FALSE(got.failed);
  EXPECT_EQ(refreshes_, 1);
  const std::vector<SpeechRequest> ups = fake_->Requests();
  // One `StartStream` makes both upgrades: the refused one and the retry with the refreshed token.
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_EQ(ups[0].target, "/voice/stream?team=7") << "from the transcription address over wss";
  EXPECT_EQ(ups[1].Header("Authorization"), "Bearer " + std::string(kFreshToken));
  EXPECT_EQ(ups[1].Header("X-Vesk-Host"), "host-9");
  // The refused upgrade is not counted as a use.
  EXPECT_EQ(v->Usage("total").relay.calls, 1);

  // The cloud path over wss as well.
  ASSERT_TRUE(v->Update({.mode = "custom"}));
  // The script above admits only the organisation's fresh token and would refuse a request that
  // carries the API key. The stream handler stays, which is why the same text comes back.
  fake_->OnUpgrade(nullptr);
  EXPECT_EQ(run(*v, pcm(200)).text, "组织流式");
}

}  // namespace
}  // namespace vesk::voice
