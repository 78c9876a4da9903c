// Live dictation on a whole service against the scripted streaming
// recogniser: tickets and signed URLs, the WebSocket transport, the
// event stream with its chunk uploads, their limits and the group reset.
#include "server/voice/streams.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "server/group/group_life.h"
#include "server/sse_testing.h"
#include "server/voice_testing.h"

namespace vesk::server::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using testsupport::ClientFrame;
using testsupport::ResultFrame;
using testsupport::SpeechReply;
using testsupport::SpeechRequest;
using testsupport::SpeechStream;

// Its 23 characters fall within the 16 to 64 that ValidVoiceStreamID accepts, so the id itself is
// no reason for a refusal.
constexpr std::string_view kId = "stream-0123456789abcdef";

// ---- tickets, without a service ----------------------------------------------------

TEST(VoiceTickets, OnceForTheirOwnerModeAndStream) {
  VoiceStreams v;
  // The clock is shared between the test and the lambda given to the streams. Moving the value
  // forward ages the tickets at once, with no sleeping.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  v.now = [now] { return *now; };
  const std::string t = v.issueVoiceTicket("dev:p1", "sse", std::string(kId)).value();
  EXPECT_EQ(t.size(), 64u);
  EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The order of the rows matters. The first five must be refused without spending the ticket,
  // because the sixth presents the same one and has to succeed. The seventh then repeats the right
  // request and fails only because the ticket is used up.
  struct Case {
    const char* name;
    std::string ticket, owner, mode, id;
    bool accepted;
  } cases[] = {
      {"another owner", t, "dev:p2", "sse", std::string(kId), false},
      {"another mode", t, "dev:p1", "ws", "", false},
      {"another stream", t, "dev:p1", "sse", "stream-fedcba9876543210", false},
      {"too short", t.substr(0, 31), "dev:p1", "sse", std::string(kId), false},
      {"no owner", t, "", "sse", std::string(kId), false},
      {"the right request, blanks around", " " + t + " ", "dev:p1", "sse", std::string(kId), true},
      {"a second time", t, "dev:p1", "sse", std::string(kId), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(v.consumeVoiceTicket(c.ticket, c.owner, c.mode, c.id), c.accepted);
  }

  // 30 s old: refused and gone.
  const std::string old = v.issueVoiceTicket("admin", "ws", "").value();
  *now += std::chrono::seconds(30);
  // The clock moved by exactly 30 s, so a ticket is already refused at that age and not just
  // beyond it. The count of 0 shows that the entry was removed as well as refused.
  EXPECT_FALSE(v.consumeVoiceTicket(old, "admin", "ws", ""));
  EXPECT_EQ(v.TicketCount(), 0u);

  // The 65th evicts the one expiring first.
  std::vector<std::string> held;
  // The 10 ms steps give the tickets distinct expiry times, with held[0] the earliest. The whole
  // loop moves the clock by 640 ms, far below 30 s, so a later refusal of held[0] can't come from
  // its age.
  for (int i = 0; i < 64; ++i) {
    held.push_back(v.issueVoiceTicket("admin", "ws", "").value());
    *now += std::chrono::milliseconds(10);
  }
  const std::string last = v.issueVoiceTicket("admin", "ws", "").value();
  EXPECT_EQ(v.TicketCount(), 64u);
  EXPECT_FALSE(v.consumeVoiceTicket(held[0], "admin", "ws", ""));
  // held[1] is next in line to expire. That it still works shows that the 65th ticket pushed out
  // one entry and no more.
  EXPECT_TRUE(v.consumeVoiceTicket(held[1], "admin", "ws", ""));
  EXPECT_TRUE(v.consumeVoiceTicket(last, "admin", "ws", ""));

  // A group reset forgets them.
  const std::string kept = v.issueVoiceTicket("admin", "ws", "").value();
  v.Reset();
  EXPECT_FALSE(v.consumeVoiceTicket(kept, "admin", "ws", ""));
}

TEST(VoiceTickets, StreamIds) {
  // 16 characters, the shortest length allowed, using both the underscore and the hyphen.
  EXPECT_TRUE(ValidVoiceStreamID("abcdefghij_-0123"));
  EXPECT_TRUE(ValidVoiceStreamID(std::string(64, 'a')));
  EXPECT_FALSE(ValidVoiceStreamID(std::string(15, 'a')));
  EXPECT_FALSE(ValidVoiceStreamID(std::string(65, 'a')));
  // This id is also 16 characters long, so the dot alone is what gets it refused.
  EXPECT_FALSE(ValidVoiceStreamID("abcdefghij.01234"));
}

// ---- on a whole service ------------------------------------------------------------

// A WebSocket client of the stream endpoint.
class Dictation {
 public:
  // Connects and upgrades in one go and never reports failure by itself. A failed connect leaves
  // status() at 0 and open() false, while a refused upgrade leaves the HTTP status, so a test must
  // look at these before it reads events.
  Dictation(int port, const std::string& target, const std::string& cookie) {
    tcp::socket& sock = ws_.next_layer();
    boost::system::error_code ec;
    sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    if (ec) return;
    timeval tv{.tv_sec = 15, .tv_usec = 0};
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Beast runs the decorator on the upgrade request before sending it, which is the place to add
    // a header. An empty cookie leaves the header out altogether.
    ws_.set_option(websocket::stream_base::decorator([cookie](websocket::request_type& req) {
      if (!cookie.empty()) req.set(beast::http::field::cookie, cookie);
    }));
    websocket::response_type res;
    testkit::ChildSignalBlocked quiet;
    ws_.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
    // Beast fills in the response for a declined upgrade too, so a 403 can be read here although
    // ec is set.
    status_ = res.result_int();
    open_ = !ec;
  }
  int status() const { return status_; }
  bool open() const { return open_; }
  bool Text(std::string_view text) {
    boost::system::error_code ec;
    // Beast keeps the message kind from one write to the next. Text and Audio therefore both set
    // it first, or a text after audio would go out as binary.
    ws_.text(true);
    ws_.write(asio::buffer(text.data(), text.size()), ec);
    return !ec;
  }
  bool Audio(std::string_view pcm) {
    boost::system::error_code ec;
    ws_.binary(true);
    ws_.write(asio::buffer(pcm.data(), pcm.size()), ec);
    return !ec;
  }
  // The next event, or none once the connection ended.
  std::optional<jsx::Value> Next() {
    boost::system::error_code ec;
    beast::flat_buffer buf;
    testkit::ChildSignalBlocked quiet;
    ws_.read(buf, ec);
    // Any read error counts as the end of the connection. A message that doesn't decode comes back
    // as a default Value instead, so it can't be mistaken for the close.
    if (ec) return std::nullopt;
    return jsx::Decode(beast::buffers_to_string(buf.data())).value_or(jsx::Value());
  }
  // The types of every event until the connection ends.
  std::vector<std::string> Rest() {
    std::vector<std::string> out;
    while (auto ev = Next()) out.push_back(jsx::Str(jsx::Get(*ev, "type")));
    return out;
  }

 private:
  // Declared before ws_, which is built on it and has to be destroyed first.
  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_{ioc_};
  int status_ = 0;
  bool open_ = false;
};

// Takes the type from the JSON in the data, not from the SSE event name. Data that doesn't decode
// is looked up in a default Value.
std::string typeOf(const SSEEvent& e) { return jsx::Str(jsx::Get(jsx::Decode(e.data).value_or(jsx::Value()), "type")); }

// Fixture with a paired phone and a scripted recogniser. The tick is set in the constructor
// because gtest runs that before SetUp; 30 s at 50 ms for each second makes 1.5 s. Tests may
// replace the script through fake_ before they open a stream.
class VoiceStreamTest : public VoiceService {
 protected:
  // Idle streams end after 30 s scaled to 1.5 s.
  VoiceStreamTest() { env_.Set("VESK_TEST_TICK", "50"); }
  void SetUp() override {
    // A fatal failure inside a called function only returns from that function. The wrapper makes
    // SetUp stop as well, rather than go on with a half-built service.
    ASSERT_NO_FATAL_FAILURE(VoiceService::SetUp());
    ASSERT_NO_FATAL_FAILURE(UseCloud());
    // A partial for every audio frame, the final for the last one.
    fake_->OnStream([](SpeechStream& s) {
      // Results are numbered from 2, and the final carries its number negated. With one audio
      // frame before the last, the partial is sent with 2 and the final with -3.
      int seq = 1;
      bool request = true;
      while (auto f = s.Next()) {
        // The first frame of a session is the request, not audio, so it gets no partial.
        if (std::exchange(request, false)) continue;
        if (f->last()) {
          s.Send(ResultFrame(R"({"result":{"text":"你好"},"audio_info":{"duration":1000}})", 3, -(++seq)));
          break;
        }
        s.Send(ResultFrame(R"({"result":{"text":"你"}})", 1, ++seq));
      }
      // Reads on until the other side ends the session, instead of returning straight after the
      // final.
      while (s.Next()) {
      }
    });
    token_ = PairPhone();
  }
  std::string Cookie() { return CookieName() + "=" + token_; }
  // Sends a JSON body as a signed request of the phone. Opening, audio, finish and cancel all
  // travel through this one endpoint and differ only in their members.
  Wire Chunk(const jsx::ObjectPtr& body) {
    return Signed(phone_, token_, "/api/voice/stream/chunk", jsx::Marshal(jsx::Value(body)).value_or(""));
  }
  // Fetches a ticket for one mode and, for "sse", one stream id. WebSocket tickets are asked for
  // with an empty id, since that transport names no stream. The checks here don't stop the caller,
  // so after a failure the returned ticket may be useless.
  std::string Ticket(std::string_view mode, std::string_view id = {}) {
    Wire w = Chunk(jsx::Obj({{"open", true}, {"mode", std::string(mode)}, {"id", std::string(id)}}));
    EXPECT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(jsx::Num(jsx::Get(w.json(), "ttl")), 30);
    return w.str("ticket");
  }
  Wire Audio(std::string_view id, std::string_view pcm, bool finish = false) {
    return Chunk(jsx::Obj({{"id", std::string(id)}, {"audio", tunnel::wire::Base64(pcm)}, {"finish", finish}}));
  }
  // An event stream of the phone, its ticket fetched first.
  std::unique_ptr<SSEClient> OpenSSE(std::string_view id = kId) {
    const std::string t = Ticket("sse", id);
    // The id in the URL has to be the one the ticket was issued for, and the cookie has to belong
    // to the phone that asked for it.
    return std::make_unique<SSEClient>(srv_->Port(), fmt::format("/api/voice/stream/sse?id={}&ticket={}", id, t),
                                       Cookie());
  }
  // Waits for an event of `type`; its data.
  std::optional<jsx::Value> Await(SSEClient& c, std::string_view type, std::chrono::milliseconds limit = 10s) {
    std::optional<jsx::Value> got;
    // Stops waiting when the stream ends too, so a missing event costs the full limit only while
    // the stream stays open. If several events match, the latest one is returned: with two
    // partials, the second.
    Eventually(
        [&] {
          for (const SSEEvent& e : c.Events())
            if (typeOf(e) == type) got = jsx::Decode(e.data).value_or(jsx::Value());
          return got.has_value() || c.Ended();
        },
        limit);
    // The last events can arrive between the reading of the list and the check for the end. One
    // more look after the wait finds them.
    if (!got)
      for (const SSEEvent& e : c.Events())
        if (typeOf(e) == type) got = jsx::Decode(e.data).value_or(jsx::Value());
    return got;
  }
  std::vector<std::string> Types(SSEClient& c) {
    std::vector<std::string> out;
    // Leaves out SSE comments, which carry the name ":", such as the one that opens the stream.
    for (const SSEEvent& e : c.Events())
      if (e.name != ":") out.push_back(typeOf(e));
    return out;
  }
  // A signature value of the phone over a GET of `path` whose query after
  // "sign=…&" is `rest`, made `ageMs` ago.
  std::string SignedURL(std::string_view path, std::string_view rest, int64_t ageMs = 0) {
    const std::string t = std::to_string(devices::Now() - ageMs);
    const std::string nonce = devices::B64(devices::RandomBytes(9));
    // The signature covers the method, path, time, nonce, boot value and a hash of the rest of the
    // query. A change to any of them after signing makes the URL invalid.
    const std::string text =
        fmt::format("GET\n{}\n{}\n{}\n{}\n{}", path, t, nonce, Boot(), devices::Sha256Hex(rest));
    // Time and nonce travel in the clear next to the signature. The sign parameter stands first
    // and is not part of the hashed text, which begins after the ampersand.
    return fmt::format("{}?sign={}.{}.{}&{}", path, t, nonce, devices::B64(phone_.key.Sign(text)), rest);
  }

  std::string token_;
};

TEST_F(VoiceStreamTest, AnEventStreamFromReadyToFinal) {
  auto c = OpenSSE();
  auto ready = Await(*c, "ready");
  ASSERT_TRUE(ready) << c->Head();
  EXPECT_EQ(jsx::Get(*ready, "autoSend"), jsx::Value(false));
  EXPECT_NE(c->Head().find("text/event-stream; charset=utf-8"), std::string::npos) << c->Head();
  EXPECT_NE(c->Head().find("Cache-Control: no-cache"), std::string::npos);
  ASSERT_EQ(c->Events().front().name, ":") << "the stream opens with a comment";

  // The recogniser answers only to frames it receives, so the test depends on 6400 bytes being
  // enough to send it one before the finish.
  const std::string pcm(6400, '\x01');
  Wire w = Audio(kId, pcm);
  ASSERT_EQ(w.status, 200) << w.body;
  auto partial = Await(*c, "partial");
  ASSERT_TRUE(partial);
  EXPECT_EQ(jsx::Str(jsx::Get(*partial, "text")), "你");
  // "finish" twice: one final. The second may come after the final ended
  // the stream: then it finds none.
  EXPECT_EQ(Chunk(jsx::Obj({{"id", kId}, {"finish", true}})).status, 200);
  const int again = Chunk(jsx::Obj({{"id", kId}, {"finish", true}})).status;
  EXPECT_TRUE(again == 200 || again == 404) << again;
  auto fin = Await(*c, "final");
  ASSERT_TRUE(fin);
  EXPECT_EQ(jsx::Str(jsx::Get(*fin, "text")), "你好");
  EXPECT_TRUE(Eventually([&] { return c->Ended(); }));
  // The exact list also proves that the second finish produced no second final and that no error
  // followed the end.
  EXPECT_EQ(Types(*c), (std::vector<std::string>{"ready", "partial", "final"}));
  // A chunk with nothing but an id works as a probe: 200 while the stream is registered, 404
  // afterwards. The stream is unregistered a little after the client sees its end, hence the
  // polling.
  EXPECT_TRUE(Eventually([&] { return Chunk(jsx::Obj({{"id", kId}})).status == 404; }));
  EXPECT_EQ(Chunk(jsx::Obj({{"id", kId}})).error(), "语音流不存在或已结束");
}

TEST_F(VoiceStreamTest, AWebSocketFromReadyToFinal) {
  const std::string t = Ticket("ws");
  Dictation d(srv_->Port(), "/api/voice/stream?ticket=" + t, Cookie());
  ASSERT_TRUE(d.open()) << d.status();
  auto ready = d.Next();
  ASSERT_TRUE(ready);
  EXPECT_EQ(jsx::Str(jsx::Get(*ready, "type")), "ready");
  ASSERT_TRUE(d.Audio(std::string(6400, '\x01')));
  auto partial = d.Next();
  ASSERT_TRUE(partial);
  EXPECT_EQ(jsx::Str(jsx::Get(*partial, "type")), "partial");
  // Neither this text nor the unknown type below may end the dictation or draw an answer; the read
  // loop passes over both.
  ASSERT_TRUE(d.Text("not json"));
  ASSERT_TRUE(d.Text(R"({"type":"later"})"));
  // The type is trimmed and lowercased before it is compared, so this counts as "stop".
  ASSERT_TRUE(d.Text(R"({"type":"  STOP "})"));
  // Partials still under way arrive ahead of the final, so they are skipped.
  auto fin = d.Next();
  while (fin && jsx::Str(jsx::Get(*fin, "type")) == "partial") fin = d.Next();
  ASSERT_TRUE(fin);
  EXPECT_EQ(jsx::Str(jsx::Get(*fin, "type")), "final") << jsx::Marshal(*fin).value_or("");
  EXPECT_EQ(jsx::Str(jsx::Get(*fin, "text")), "你好");
  EXPECT_EQ(d.Rest(), std::vector<std::string>{}) << "then the service closes";

  // A refused upgrade at the recogniser: fall back, and one-shot answers.
  fake_->OnUpgrade([](const SpeechRequest&) { return SpeechReply{.status = 404}; });
  Dictation refused(srv_->Port(), "/api/voice/stream?ticket=" + Ticket("ws"), Cookie());
  // The phone's own upgrade succeeds even though the recogniser refuses, because the session is
  // started only after the WebSocket is accepted. The failure therefore arrives as an event and
  // not as an HTTP status.
  ASSERT_TRUE(refused.open());
  auto fb = refused.Next();
  ASSERT_TRUE(fb);
  EXPECT_EQ(jsx::Str(jsx::Get(*fb, "type")), "fallback") << jsx::Marshal(*fb).value_or("");
  EXPECT_FALSE(jsx::Str(jsx::Get(*fb, "reason")).empty());
  OnFlash([](const SpeechRequest&) { return Recognised("单次"); });
  // The header is signed over the same WAV that is sent; building it twice from the same length
  // has to give the same bytes.
  Wire once = SendWire(srv_->Port(), false, "POST", "/api/voice/transcribe",
                       {CookieHeader(token_), "Content-Type: audio/wav",
                        phone_.SignHeader("POST", "/api/voice/transcribe", Boot(), voice::SilentWAV(200))},
                       voice::SilentWAV(200));
  EXPECT_EQ(once.status, 200) << once.body;
  EXPECT_EQ(once.str("text"), "单次");
}

TEST_F(VoiceStreamTest, WhoMayOpenAStream) {
  const std::string sse = "/api/voice/stream/sse";
  // The phone's cookie goes with each of these requests, so a refusal comes from what the case
  // changes and not from a missing login.
  auto get = [&](const std::string& target, std::vector<std::string> headers = {}) {
    headers.push_back(CookieHeader(token_));
    return SendWire(srv_->Port(), false, "GET", target, headers);
  };
  // Spent by the stream in the block below and presented again in the first case.
  const std::string reused = Ticket("sse", kId);
  {
    SSEClient first(srv_->Port(), fmt::format("{}?id={}&ticket={}", sse, kId, reused), Cookie());
    ASSERT_TRUE(Await(first, "ready"));
  }
  // Leaving the block drops the client. Without waiting for the stream to be unregistered, the
  // first case would run while its id was still taken.
  EXPECT_TRUE(Eventually([&] { return !state().voiceStreams->getVoiceStream(kId); }));
  const std::string wsTicket = Ticket("ws");
  // The calls are lambdas so that a signed URL gets its time when its case runs. The two cases
  // with a bad id also carry a worthless ticket, and their 400 shows that the id is checked before
  // the ticket.
  struct Case {
    const char* name;
    std::function<Wire()> call;
    int status;
    std::string error;
  } cases[] = {
      {"a ticket used twice", [&] { return get(fmt::format("{}?id={}&ticket={}", sse, kId, reused)); }, 403,
       "语音流签名或票据无效或已过期"},
      {"an id of 15 characters", [&] { return get(sse + "?id=abcdefghijklmno&ticket=x"); }, 400, "语音流标识无效"},
      {"an id with a dot", [&] { return get(sse + "?id=abcdefghijklmn.o&ticket=x"); }, 400, "语音流标识无效"},
      {"another fetch destination", [&] { return get(sse + "?id=" + std::string(kId), {"Sec-Fetch-Dest: document"}); },
       403, "请求类型无效"},
      {"another host's page", [&] { return get(sse + "?id=" + std::string(kId), {"Origin: http://evil.test"}); }, 403,
       "请求来源无效"},
      {"a signed URL 31 s old", [&] { return get(SignedURL(sse, "id=" + std::string(kId), 31'000)); }, 403,
       "语音流签名或票据无效或已过期"},
      {"a signed URL whose query was changed",
       [&] {
         // The replacement has the same length and is itself a valid id, so only the hash of the
         // query can give the change away.
         std::string url = SignedURL(sse, "id=" + std::string(kId));
         return get(url.replace(url.find(kId), kId.size(), "stream-fedcba9876543210"));
       },
       403, "语音流签名或票据无效或已过期"},
      {"a signed URL on the admin socket", [&] { return Admin("GET", SignedURL(sse, "id=" + std::string(kId))); }, 403,
       "语音流签名或票据无效或已过期"},
      {"a WebSocket request without the upgrade",
       [&] { return get("/api/voice/stream?ticket=" + wsTicket); }, 426, "需要 WebSocket 升级连接"},
      {"a chunk without a mode", [&] { return Chunk(jsx::Obj({{"open", true}, {"mode", "poll"}})); }, 400,
       "语音流模式无效"},
      {"a chunk member of the wrong kind", [&] { return Chunk(jsx::Obj({{"open", "yes"}})); }, 400, "请求内容无法解析"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wire w = c.call();
    EXPECT_EQ(w.status, c.status) << w.body;
    EXPECT_EQ(w.error(), c.error);
  }
  // The upgrade's refusal spent the ticket.
  Dictation late(srv_->Port(), "/api/voice/stream?ticket=" + wsTicket, Cookie());
  EXPECT_FALSE(late.open());
  EXPECT_EQ(late.status(), 403);
  // A fresh signed URL opens the stream.
  SSEClient signedIn(srv_->Port(), SignedURL(sse, "id=" + std::string(kId) + "&sessionTitle=x"), Cookie());
  // The title is part of the signed query, so further parameters do no harm as long as they were
  // there at signing.
  EXPECT_TRUE(Await(signedIn, "ready")) << signedIn.Head();
}

TEST_F(VoiceStreamTest, ChunkSizesAndTheStreamsWholeLength) {
  auto c = OpenSSE();
  ASSERT_TRUE(Await(*c, "ready"));
  // A chunk that can't be decoded is refused on its own; the stream stays open for the steps that
  // follow.
  Wire w = Chunk(jsx::Obj({{"id", kId}, {"audio", "not base64!"}}));
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.error(), "无法识别音频格式，请重试");
  // One byte over 131,072, counted after the base64 is decoded.
  w = Audio(kId, std::string(131'073, '\x01'));
  EXPECT_EQ(w.status, 413);
  EXPECT_EQ(w.error(), "单个音频分片过大");
  // 32 chunks of 131,072 bytes make 4,194,304, and the last of them still passes, so the limit is
  // inclusive. It also shows that the two refused chunks above were not added to the total.
  for (int i = 0; i < 32; ++i) ASSERT_EQ(Audio(kId, std::string(131'072, '\x01')).status, 200) << i;
  // The total would now be 4,194,305. The size limit answers with the same words as the time
  // limit, although only a short time has passed.
  w = Audio(kId, std::string(1, '\x01'));
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.error(), "录音时长超过 120 秒上限");
  // The uploader has its answer from the chunk request; the event stream is told separately and
  // then ends.
  auto err = Await(*c, "error");
  ASSERT_TRUE(err);
  EXPECT_EQ(jsx::Str(jsx::Get(*err, "error")), "录音时长超过 120 秒上限");
  EXPECT_TRUE(Eventually([&] { return c->Ended(); }));
}

TEST_F(VoiceStreamTest, IdleStreamsEndButEmptyChunksKeepThemAlive) {
  auto c = OpenSSE();
  ASSERT_TRUE(Await(*c, "ready"));
  // 3 s of empty chunks, twice the idle time.
  for (int i = 0; i < 6; ++i) {
    // The gaps of 500 ms stay well below the 1.5 s idle time. An empty chunk is enough to start
    // that time again.
    ASSERT_EQ(Chunk(jsx::Obj({{"id", kId}})).status, 200) << i;
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_FALSE(c->Ended());
  // No more chunks are sent, so the idle time runs out about a second from here; 10 s leaves room
  // for a slow machine.
  auto err = Await(*c, "error", 10s);
  ASSERT_TRUE(err);
  EXPECT_EQ(jsx::Str(jsx::Get(*err, "error")), "语音流长时间无数据，已自动断开");
}

TEST_F(VoiceStreamTest, ASessionThatEndsByItself) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {{"with text", "自己结束", "final"}, {"without text", "", "fallback"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The recogniser closes first and the phone never sends a finish. Text received by then
    // becomes the final, while a session without any ends in a fallback.
    fake_->OnStream([&](SpeechStream& s) {
      s.Next();  // the request
      s.Next();  // one frame of audio
      if (!k.text.empty())
        s.Send(ResultFrame(fmt::format(R"({{"result":{{"text":"{}"}}}})", k.text), 1, 2));
      s.Close();
    });
    auto c = OpenSSE();
    ASSERT_TRUE(Await(*c, "ready"));
    ASSERT_EQ(Audio(kId, std::string(6400, '\x01')).status, 200);
    auto ev = Await(*c, k.want);
    ASSERT_TRUE(ev) << jsx::Marshal(jsx::Value(jsx::List{})).value_or("");
    if (!k.text.empty()) { EXPECT_EQ(jsx::Str(jsx::Get(*ev, "text")), k.text); }
    EXPECT_TRUE(Eventually([&] { return c->Ended(); }));
    // The next pass registers the same id, so the old stream has to be gone first.
    EXPECT_TRUE(Eventually([&] { return !state().voiceStreams->getVoiceStream(kId); }));
  }
}

TEST_F(VoiceStreamTest, EightEventStreamsAtOnceAndNotReadyYet) {
  // Recognition connects slowly: the streams are registered, none ready.
  fake_->OnUpgrade([](const SpeechRequest&) {
    // Holds back the recogniser's answer, which keeps the streams in the state between registered
    // and ready.
    std::this_thread::sleep_for(1500ms);
    return SpeechReply{.status = 101};
  });
  std::vector<std::unique_ptr<SSEClient>> open;
  // The number is padded to 16 digits, as in stream-0000000000000007, which gives valid and
  // distinct ids.
  for (int i = 0; i < 8; ++i) open.push_back(OpenSSE(fmt::format("stream-{:016}", i)));
  ASSERT_TRUE(Eventually([&] { return state().voiceStreams->getVoiceStream(fmt::format("stream-{:016}", 7)) != nullptr; }));
  // The stream is known but has no session yet, so audio and finish both get 409 rather than the
  // 404 of an unknown id. The requests have to arrive within the 1.5 s of the slow upgrade.
  for (const auto& body : {jsx::Obj({{"id", "stream-0000000000000000"}, {"audio", tunnel::wire::Base64("ab")}}),
                           jsx::Obj({{"id", "stream-0000000000000000"}, {"finish", true}})}) {
    Wire w = Chunk(body);
    EXPECT_EQ(w.status, 409) << w.body;
    EXPECT_EQ(w.error(), "语音流尚未就绪");
  }
  const std::string ninth = "stream-9999999999999999";
  // The ninth stream has a valid ticket of its own, so the count alone turns it away. The answer
  // is a plain response, not an event stream.
  Wire w = SendWire(srv_->Port(), false, "GET",
                    fmt::format("/api/voice/stream/sse?id={}&ticket={}", ninth, Ticket("sse", ninth)),
                    {CookieHeader(token_)});
  EXPECT_EQ(w.status, 429);
  EXPECT_EQ(w.error(), "同时进行的语音流过多，请稍后重试");
  // WebSocket streams are not counted.
  Dictation d(srv_->Port(), "/api/voice/stream?ticket=" + Ticket("ws"), Cookie());
  EXPECT_TRUE(d.open()) << d.status();
  // Stream 0 becomes ready as well, so the early finish that was refused did not end it.
  for (auto& c : open) EXPECT_TRUE(Await(*c, "ready"));
}

TEST_F(VoiceStreamTest, AGroupResetCancelsTheStreams) {
  auto c = OpenSSE();
  ASSERT_TRUE(Await(*c, "ready"));
  // Fetched before the reset and presented after it.
  const std::string wsTicket = Ticket("ws");
  ResetGroup(state(), false);
  ASSERT_TRUE(Await(*c, "canceled"));
  EXPECT_TRUE(Eventually([&] { return c->Ended(); }));
  // A reset ends the stream with "canceled" alone, without a final or an error.
  EXPECT_EQ(Types(*c), (std::vector<std::string>{"ready", "canceled"}));
  Dictation d(srv_->Port(), "/api/voice/stream?ticket=" + wsTicket, Cookie());
  EXPECT_EQ(d.status(), 403) << "tickets went with the group";

  // A stream canceled but not yet unregistered: 410 for audio, ok for a
  // cancel, then 404 once it is gone.
  auto st = std::make_shared<VoiceSSEStream>();
  st->id = std::string(kId);
  // The phone is still in the paired list after the reset. The owner has to match it, or the
  // requests below would stop at the ownership check.
  st->owner = "dev:" + state().paired->List().front().id;
  st->startedAt = std::chrono::steady_clock::now();
  // Registered by hand, with no handler behind it to remove it, so the short state between cancel
  // and removal lasts as long as the test needs. A first value of 0 means the stream was accepted.
  ASSERT_EQ(state().voiceStreams->addVoiceStream(st).first, 0);
  state().voiceStreams->Reset();
  EXPECT_TRUE(st->isCanceled());
  Wire w = Audio(kId, "ab");
  EXPECT_EQ(w.status, 410);
  EXPECT_EQ(w.error(), "语音流已结束");
  EXPECT_EQ(Chunk(jsx::Obj({{"id", kId}, {"cancel", true}})).status, 200);
  state().voiceStreams->removeVoiceStream(kId, st.get());
  EXPECT_EQ(Audio(kId, "ab").status, 404);

  // Another owner's stream.
  st->owner = "dev:someone-else";
  // The stream is still canceled, so getting 403 instead of 410 shows that ownership is checked
  // first.
  ASSERT_EQ(state().voiceStreams->addVoiceStream(st).first, 0);
  w = Audio(kId, "ab");
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(w.error(), "无权操作该语音会话");
  state().voiceStreams->removeVoiceStream(kId, st.get());
}

}  // namespace
}  // namespace vesk::server::testing
