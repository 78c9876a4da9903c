/*
 * Runs WebSocket connections against peers that speak raw bytes, so frame layout, handshake text
 * and error messages are checked on the wire and not through the library's own reader. The frame
 * tests put a connection on one end of a socket pair; a helper thread feeds it encoded frames, and
 * whatever it wrote back is drained and parsed. The dial tests run against small loopback servers,
 * plain or TLS, whose replies are scripted. Payloads larger than a socket buffer need reader and
 * writer on different threads, and each such thread is joined before its sockets go away.
 */
#include "cdp/ws.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include "osutil/procgroup.h"
#include "support/loopback_http.h"
#include "testkit/testkit.h"

namespace vesk::cdp {
namespace {

using namespace std::chrono_literals;
using testsupport::HTTPExchange;
using testsupport::HTTPRequest;
using testsupport::LoopbackHTTP;

// One frame as raw bytes, masked with a fixed key when asked.
std::string frame(bool fin, int opcode, std::string_view payload, bool masked, size_t announce = SIZE_MAX) {
  // `announce` lets the header claim a length the payload does not have, so a test can announce 32
  // MiB and one byte without sending them. SIZE_MAX means the true length.
  const uint64_t len = announce == SIZE_MAX ? payload.size() : announce;
  std::string out;
  out += static_cast<char>((fin ? 0x80 : 0) | opcode);
  const char m = masked ? static_cast<char>(0x80) : 0;
  // The shortest of the three length forms is chosen: up to 125 in the second byte itself, up to
  // 65535 in two more bytes, anything larger in eight.
  if (len <= 125) {
    out += static_cast<char>(m | len);
  } else if (len <= 0xFFFF) {
    out += static_cast<char>(m | 126);
    // Big-endian: a length of 300 (0x012C) goes out as the marker 126, then 0x01, then 0x2C. The
    // cast keeps the low eight bits of each shifted value.
    out += static_cast<char>(len >> 8);
    out += static_cast<char>(len);
  } else {
    out += static_cast<char>(m | 127);
    for (int s = 56; s >= 0; s -= 8) out += static_cast<char>(len >> s);
  }
  if (!masked) return out + std::string(payload);
  const unsigned char key[4] = {0x12, 0x34, 0x56, 0x78};
  out.append(reinterpret_cast<const char*>(key), 4);
  // Masking is an XOR with the key repeated every four bytes, so the same operation in
  // `parseFrames` restores the payload.
  for (size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ key[i % 4]);
  return out;
}

struct RawFrame {
  bool fin = false;
  int opcode = 0;
  bool masked = false;
  // Bytes before the payload, the masking key included: 14 for a masked frame of 65536 bytes (2 +
  // 8 + 4).
  size_t headerLen = 0;
  std::string payload;
};

// The frames in `bytes`, unmasked.
std::vector<RawFrame> parseFrames(std::string_view bytes) {
  std::vector<RawFrame> out;
  // Two bytes are the smallest whole frame, an unmasked one without payload. A lone byte left at
  // the end is dropped.
  while (bytes.size() >= 2) {
    RawFrame f;
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    f.fin = b[0] & 0x80;
    f.opcode = b[0] & 15;
    f.masked = b[1] & 0x80;
    uint64_t len = b[1] & 0x7F;
    size_t at = 2;
    if (len == 126) {
      len = (uint64_t{b[2]} << 8) | b[3];
      at = 4;
    } else if (len == 127) {
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | b[2 + i];
      at = 10;
    }
    unsigned char key[4] = {};
    if (f.masked) {
      std::memcpy(key, b + at, 4);
      at += 4;
    }
    f.headerLen = at;
    // A frame whose payload has not fully arrived ends the parse and is not returned. The TLS
    // server relies on this: it keeps reading until the result is no longer empty.
    if (bytes.size() < at + len) break;
    f.payload = std::string(bytes.substr(at, len));
    if (f.masked)
      for (size_t i = 0; i < len; ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ key[i % 4]);
    out.push_back(std::move(f));
    // Moves the view to the next frame, so the offsets above always count from the start of a
    // header.
    bytes.remove_prefix(at + len);
  }
  return out;
}

// A connection under test on one end of a socket pair; the test speaks raw
// bytes on the other.
struct Pair {
  std::unique_ptr<WSConn> conn;
  osutil::UniqueFd peer;

  explicit Pair(WSConn::Side side) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // The connection takes ownership of `sv[0]` and starts directly at the framing stage, with no
    // handshake bytes on the pair.
    conn = WSConn::Over(osutil::UniqueFd(sv[0]), side);
    peer.Reset(sv[1]);
  }

  // Everything the connection wrote until it went away.
  std::string drain() {
    // The connection has to go first: closing its end is what makes the loop below meet the end of
    // the stream instead of blocking. Bytes it wrote earlier are still delivered. `conn` is null
    // afterwards, so this is the last step of a test.
    conn.reset();
    std::string out;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(peer.Get(), buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
};

// Writes `bytes` to `fd` on a thread of its own (the pair's buffer is small),
// then ends the writing side.
std::thread feed(int fd, std::string bytes) {
  // The thread borrows the descriptor and owns the bytes. The `Pair` must therefore outlive it,
  // and the caller joins before the pair is destroyed.
  return std::thread([fd, bytes = std::move(bytes)] {
    size_t at = 0;
    while (at < bytes.size()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return that ends the loop;
      // without it SIGPIPE would kill the test process.
      const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
  });
}

TEST(WSFrameTest, ReadsMessagesAndRefusesProtocolFaults) {
  // One such payload is within the 32 MiB limit and two are not, which separates the message limit
  // from the frame limit.
  const std::string big20(20u << 20, 'b');
  struct Case {
    const char* name;
    std::string bytes;     // what the peer sends (masked or not as the case says)
    int op;                // expected message opcode; 0: an error
    std::string payload;   // expected payload, or the error text
    std::vector<std::pair<int, std::string>> answers;  // frames the connection writes back
  };
  // Every case runs for both sides and with masked and unmasked input, because a reader takes
  // either form whichever side it is on.
  for (WSConn::Side side : {WSConn::Side::kClient, WSConn::Side::kServer}) {
    for (bool masked : {false, true}) {
      std::vector<Case> cases;
      // The lengths stand on both sides of each change of header form: 125 and 126, 65535 and
      // 65536.
      for (size_t n : {size_t{0}, size_t{125}, size_t{126}, size_t{65535}, size_t{65536}}) {
        std::string p(n, 'x');
        // A running alphabet instead of one repeated letter, so that a lost or shifted byte
        // changes the payload.
        for (size_t i = 0; i < n; ++i) p[i] = static_cast<char>('a' + i % 26);
        cases.push_back({"length", frame(true, 1, p, masked), 1, p, {}});
      }
      cases.push_back({"binary", frame(true, 2, "\x01\x02", masked), 2, "\x01\x02", {}});
      // Only the header is sent. The size error has to come from the announced length alone; a
      // reader that waited for the payload would report the end of the stream instead.
      cases.push_back({"announced past the cap", frame(true, 1, "", masked, (32u << 20) + 1), 0,
                       "WebSocket 帧超过大小上限", {}});
      // A length of 2^63 would turn negative in a signed 64-bit integer and slip under a signed
      // comparison with the limit.
      cases.push_back({"top bit of the 64-bit length",
                       frame(true, 1, "", masked, size_t{1} << 63), 0, "WebSocket 帧超过大小上限", {}});
      // The second frame has a header but no payload: 20 MiB held plus 20 MiB announced makes 40,
      // past the limit of 32, so the message is refused before more is read.
      cases.push_back({"two fragments of 20 MiB",
                       frame(false, 1, big20, masked) + frame(true, 0, "", masked, big20.size()), 0,
                       "WebSocket 消息超过大小上限", {}});
      // Control frames may stand between fragments without disturbing the message. The ping is
      // answered with its own payload, the pong gets no answer, and the opcode of the result is
      // that of the first fragment.
      cases.push_back({"ping between fragments",
                       frame(false, 1, "ab", masked) + frame(true, 9, "p!", masked) + frame(true, 10, "x", masked) +
                           frame(true, 0, "cd", masked),
                       1, "abcd", {{10, "p!"}}});
      // The peer's close carries status 1000 (0x03E8), yet the answering close frame is empty.
      cases.push_back({"peer's close", frame(true, 8, "\x03\xe8", masked), 0, "连接已被对方关闭", {{8, ""}}});
      cases.push_back({"opcode 3", frame(true, 3, "", masked), 0, "未知的 WebSocket 操作码：0x3", {}});
      cases.push_back({"opcode 0xb", frame(true, 11, "", masked), 0, "未知的 WebSocket 操作码：0xb", {}});
      cases.push_back({"stray continuation", frame(true, 0, "x", masked), 0, "收到孤立的续传帧", {}});
      cases.push_back({"interleaved data frame", frame(false, 1, "a", masked) + frame(true, 1, "b", masked), 0,
                       "收到未结束分片的新数据帧", {}});
      // 0xF1 is the final bit (0x80), the three reserved bits (0x70) and opcode 1. `substr(1)`
      // drops the normal first byte that it replaces.
      cases.push_back({"reserved bits ignored", std::string(1, '\xF1') + frame(true, 1, "r", masked).substr(1), 1,
                       "r", {}});
      for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << (masked ? " masked" : " unmasked")
                                        << (side == WSConn::Side::kClient ? " client" : " server"));
        Pair p(side);
        std::thread w = feed(p.peer.Get(), c.bytes);
        auto m = p.conn->ReadMessage();
        if (c.op == 0) {
          ASSERT_FALSE(m);
          EXPECT_EQ(m.error().message, c.payload);
        } else {
          ASSERT_TRUE(m) << m.error().message;
          EXPECT_EQ(static_cast<int>(m->op), c.op);
          EXPECT_EQ(m->payload, c.payload);
        }
        // Joined before `drain`, and before the pair's destructor closes the descriptor the thread
        // writes to.
        w.join();
        auto back = parseFrames(p.drain());
        // The count also shows that neither a protocol error nor the destructor sends a close
        // frame: those cases expect no answers at all.
        ASSERT_EQ(back.size(), c.answers.size());
        for (size_t i = 0; i < back.size(); ++i) {
          EXPECT_EQ(back[i].opcode, c.answers[i].first);
          EXPECT_EQ(back[i].payload, c.answers[i].second);
          EXPECT_EQ(back[i].masked, side == WSConn::Side::kClient);
        }
      }
    }
  }
}

TEST(WSFrameTest, WritesShortestLengthsMaskedOnlyByTheClient) {
  struct Case {
    size_t n;
    size_t header;  // without the masking key
  } cases[] = {{0, 2}, {125, 2}, {126, 4}, {65535, 4}, {65536, 10}, {1u << 20, 10}};
  for (WSConn::Side side : {WSConn::Side::kClient, WSConn::Side::kServer}) {
    const bool client = side == WSConn::Side::kClient;
    for (const Case& c : cases) {
      Pair p(side);
      std::string payload(c.n, 'q');
      // The write runs on its own thread because 1 MiB does not fit the pair's buffer; it can
      // finish only while the loop below reads.
      std::thread w([&] { ASSERT_TRUE(p.conn->WriteText(payload)); });
      std::string got;
      char buf[65536];
      // The exact size on the wire, for example 65536 + 10 + 4 = 65550 for a client. Counting
      // bytes lets the loop stop without closing the connection.
      const size_t want = c.n + c.header + (client ? 4 : 0);
      while (got.size() < want) {
        const ssize_t n = ::read(p.peer.Get(), buf, sizeof buf);
        ASSERT_GT(n, 0);
        got.append(buf, static_cast<size_t>(n));
      }
      w.join();
      auto frames = parseFrames(got);
      ASSERT_EQ(frames.size(), 1u) << c.n;
      EXPECT_TRUE(frames[0].fin);
      EXPECT_EQ(frames[0].opcode, 1);
      EXPECT_EQ(frames[0].masked, client);
      EXPECT_EQ(frames[0].headerLen, c.header + (client ? 4 : 0)) << c.n;
      EXPECT_EQ(frames[0].payload, payload);
    }
  }
}

TEST(WSFrameTest, CloseSendsOneCloseFrameAndKeepsItsResult) {
  for (WSConn::Side side : {WSConn::Side::kClient, WSConn::Side::kServer}) {
    Pair p(side);
    std::atomic<bool> readerEnded{false};
    std::thread reader([&] {
      auto m = p.conn->ReadMessage();
      EXPECT_FALSE(m);
      readerEnded = true;
    });
    Status a, b;
    // Two closes race while a read is waiting. Either may come first, and the checks below hold
    // for both orders.
    std::thread other([&] { b = p.conn->Close(); });
    a = p.conn->Close();
    other.join();
    reader.join();  // the close ended the blocked read
    EXPECT_TRUE(readerEnded);
    EXPECT_TRUE(a);
    EXPECT_TRUE(b);
    EXPECT_TRUE(p.conn->Close());
    // A write after the close fails and leaves nothing on the wire, which the count of one frame
    // below confirms.
    EXPECT_FALSE(p.conn->WriteText("late"));
    auto frames = parseFrames(p.drain());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].opcode, 8);
    EXPECT_EQ(frames[0].payload, "");
    EXPECT_EQ(frames[0].masked, side == WSConn::Side::kClient);
  }
}

// The connection's close gives a peer that does not read 150 ms.
TEST(WSFrameTest, CloseDoesNotWaitOnAPeerThatDoesNotRead) {
  Pair p(WSConn::Side::kServer);
  std::thread w([&] { (void)p.conn->WriteText(std::string(8u << 20, 'z')); });  // fills the pair's buffers
  // Gives the writer time to fill the buffers and block, so the close meets a write in progress.
  std::this_thread::sleep_for(50ms);
  const auto t0 = std::chrono::steady_clock::now();
  // The close reports success even though the peer never takes anything from the socket.
  EXPECT_TRUE(p.conn->Close());
  // Joining also proves that the close released the blocked write, since nobody reads the other
  // end.
  w.join();
  // Far above the 150 ms grace, so a slow machine passes while a close that waits for the peer
  // does not.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST(WSAcceptTest, MatchesTheStandardsExample) {
  EXPECT_EQ(WSAcceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // Blanks around the key are removed before hashing, so both calls give the same value.
  EXPECT_EQ(WSAcceptValue("  dGhlIHNhbXBsZSBub25jZQ== "), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// A raw HTTP server that answers every upgrade with `reply(key)`, remembering
// the request it got.
struct RawServer {
  std::function<std::string(const std::string& key)> reply;
  // Guards `last`, which the server's handler writes and the tests read.
  std::mutex mu;
  HTTPRequest last;
  // Declared last and so destroyed first, while the reply function, the mutex and the stored
  // request its handler uses still exist.
  std::unique_ptr<LoopbackHTTP> http;

  explicit RawServer(std::function<std::string(const std::string&)> r) : reply(std::move(r)) {
    http = LoopbackHTTP::Start([this](const HTTPRequest& req, HTTPExchange& ex) {
             {
               // The request is stored before the reply is written, so a client that has seen the
               // reply finds it here. The inner block releases the lock before `reply` runs, which
               // may sleep.
               std::lock_guard lock(mu);
               last = req;
             }
             (void)ex.Write(reply(req.Header("Sec-WebSocket-Key")));
           }).value();
  }
  std::string url(std::string_view path = "/devtools/browser/x") const {
    return fmt::format("ws://127.0.0.1:{}{}", http->Port(), path);
  }
};

TEST(WSDialTest, ChecksTheHandshakeReply) {
  auto good = [](const std::string& key) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           WSAcceptValue(key) + "\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> reply;
    const char* err;  // empty: the dial succeeds
  } cases[] = {
      {"101 with the accept value", good, ""},
      {"101 in other case", [](const std::string& key) {
         // Header names and the upgrade value match in any case, the reason phrase is free, and
         // the absent "Connection" header does not matter.
         return "HTTP/1.1 101 OK\r\nupgrade: WebSocket\r\nsec-websocket-accept: " + WSAcceptValue(key) + "\r\n\r\n";
       }, ""},
      {"status 200", [](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); },
       "WebSocket 握手状态异常：200"},
      {"status 403", [](const std::string&) { return std::string("HTTP/1.1 403 Forbidden\r\n\r\n"); },
       "WebSocket 握手状态异常：403"},
      {"wrong accept",
       [](const std::string&) {
         return std::string("HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: AAAA\r\n\r\n");
       },
       "WebSocket 握手校验失败"},
      {"missing accept", [](const std::string&) { return std::string("HTTP/1.1 101 Switching Protocols\r\n\r\n"); },
       "WebSocket 握手校验失败"},
      {"accept of another key",
       [](const std::string& key) {
         // A well-formed accept value, but computed from a different key: the client has to
         // compare it with the key it sent, not just check its shape.
         return "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: " + WSAcceptValue(key + "x") + "\r\n\r\n";
       },
       "WebSocket 握手校验失败"},
      {"no reply", [](const std::string&) { return std::string(); }, "WebSocket 握手失败：连接已被对方关闭"},
      {"not HTTP", [](const std::string&) { return std::string("SSH-2.0-x\r\n\r\n"); },
       "WebSocket 握手失败：HTTP 状态行无效：SSH-2.0-x"},
      {"head past 64 KiB",
       [](const std::string&) { return "HTTP/1.1 101 OK\r\nX: " + std::string(70000, 'a') + "\r\n\r\n"; },
       "WebSocket 握手失败：HTTP 响应头过长"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer srv(c.reply);
    auto ws = DialWS(agent::Ctx::Background().WithTimeout(5s), srv.url());
    // An empty `err` marks the rows whose dial must succeed.
    if (c.err[0] == '\0') {
      EXPECT_TRUE(ws) << ws.error().message;
    } else {
      ASSERT_FALSE(ws);
      EXPECT_EQ(ws.error().message, c.err);
    }
  }
}

TEST(WSDialTest, WritesTheRequestAndKeepsBytesAfterTheReply) {
  RawServer srv([](const std::string& key) {
    // The first frame leaves in the same write as the reply and may arrive in the same read. Bytes
    // read past the reply's head must therefore reach the new connection, or "early" would be
    // lost.
    return "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: " + WSAcceptValue(key) + "\r\n\r\n" +
           frame(true, 1, "early", false);
  });
  auto ws = DialWS(agent::Ctx::Background().WithTimeout(5s), srv.url("/devtools/browser/x?a=1"));
  ASSERT_TRUE(ws) << ws.error().message;
  auto m = (*ws)->ReadMessage();
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->payload, "early");
  std::lock_guard lock(srv.mu);
  EXPECT_EQ(srv.last.method, "GET");
  EXPECT_EQ(srv.last.target, "/devtools/browser/x?a=1");
  const std::vector<std::string> names = [&] {
    std::vector<std::string> n;
    for (const auto& [k, v] : srv.last.headers) n.push_back(k);
    return n;
  }();
  // Fixes the order as well as the set: one extra header in the request fails the test.
  EXPECT_THAT(names, testing::ElementsAre("Host", "Upgrade", "Connection", "Sec-WebSocket-Key", "Sec-WebSocket-Version"));
  EXPECT_EQ(srv.last.Header("Host"), fmt::format("127.0.0.1:{}", srv.http->Port()));
  EXPECT_EQ(srv.last.Header("Upgrade"), "websocket");
  EXPECT_EQ(srv.last.Header("Connection"), "Upgrade");
  EXPECT_EQ(srv.last.Header("Sec-WebSocket-Version"), "13");
  // The key is 24 characters, the base64 length of 16 bytes.
  EXPECT_EQ(srv.last.Header("Sec-WebSocket-Key").size(), 24u);
}

TEST(WSDialTest, RefusesAddressesBeforeDialling) {
  struct Case {
    const char* url;
    const char* err;
  } cases[] = {
      {"http://127.0.0.1:9222/x", "不支持的 WebSocket 协议：http"},
      {"WSS2://127.0.0.1/x", "不支持的 WebSocket 协议：wss2"},
      {"ws://127.0.0.1:9 222/x", "解析 WebSocket 地址失败：地址的端口无效"},
      {"ws://10.0.0.5:9222/x", "出于安全限制，仅允许连接本机回环地址（拒绝 10.0.0.5）"},
      // No port: 80 for ws and 443 for wss, where nothing listens here.
      {"ws://127.0.0.1/x", "连接 127.0.0.1:80 失败：Connection refused"},
      {"ws://[::1]/x", "连接 [::1]:80 失败"},
      {"wss://127.0.0.1/x", "连接 127.0.0.1:443 失败：Connection refused"},
  };
  for (const Case& c : cases) {
    auto ws = DialWS(agent::Ctx::Background().WithTimeout(5s), c.url);
    ASSERT_FALSE(ws) << c.url;
    // Only the start is compared, because the IPv6 row leaves out the system's reason, which
    // depends on whether the host has IPv6.
    EXPECT_THAT(ws.error().message, testing::StartsWith(c.err)) << c.url;
  }
}

TEST(WSDialTest, EndsWithItsContext) {
  // A server that accepts and never answers.
  RawServer srv([](const std::string&) {
    // Much longer than the 200 ms and 100 ms below, so the context ends each dial before the
    // server does.
    std::this_thread::sleep_for(2s);
    return std::string();
  });
  auto ws = DialWS(agent::Ctx::Background().WithTimeout(200ms), srv.url());
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().message, "WebSocket 握手失败：已超时");
  EXPECT_EQ(ws.error().code, Code::kTimeout);

  std::stop_source stop;
  // This context has a stop token and no deadline, so the error must say cancelled and not timed
  // out.
  agent::Ctx ctx{.stop = stop.get_token()};
  std::thread cancel([&] {
    // Leaves the dial time to reach its wait for the reply, so the stop has to interrupt a wait
    // under way.
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto ws2 = DialWS(ctx, srv.url());
  cancel.join();
  ASSERT_FALSE(ws2);
  EXPECT_EQ(ws2.error().message, "WebSocket 握手失败：已取消");
}

TEST(WSFrameTest, BinaryFramesCloseStatusAndPeerClose) {
  {
    Pair p(WSConn::Side::kClient);
    // The explicit length is needed: the first byte is zero, and a plain C string would end there
    // and send an empty payload.
    ASSERT_TRUE(p.conn->WriteBinary(std::string("\x00\x01\xff", 3)));
    ASSERT_TRUE(p.conn->Close(1000, "bye"));
    auto frames = parseFrames(p.drain());
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].opcode, 2);
    EXPECT_EQ(frames[0].payload, std::string("\x00\x01\xff", 3));
    EXPECT_EQ(frames[1].opcode, 8);
    // The status goes first in big-endian order, 1000 as 0x03 0xE8, then the reason. The literal
    // is split because "b" is a hex digit and would otherwise be taken into the escape.
    EXPECT_EQ(frames[1].payload, "\x03\xe8" "bye");
  }
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  } cases[] = {
      {"a going-away close", frame(true, 8, "\x03\xe9", true), 1001},
      {"a close naming an error", frame(true, 8, "\x03\xf3" "oops", true), 1011},
      {"a close naming nothing", frame(true, 8, "", true), 1005},
      {"the stream's end", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p(WSConn::Side::kClient);
    std::thread w = feed(p.peer.Get(), c.bytes);
    // Zero before any close frame has come. The last case ends with the same zero, which tells a
    // bare end of stream from a close without a status (1005).
    EXPECT_EQ(p.conn->PeerCloseStatus(), 0);
    auto m = p.conn->ReadMessage();
    w.join();
    ASSERT_FALSE(m);
    EXPECT_TRUE(IsEndOfStream(m.error())) << m.error().message;
    EXPECT_EQ(p.conn->PeerCloseStatus(), c.status);
  }
}

TEST(WSFrameTest, AMessagePastTheLimitIsSkippedWhenAsked) {
  // Whole, in fragments and masked: each is read past and comes cut, its
  // head kept; the message after it reads whole.
  std::string head = R"({"id":42,"result":{"data":")";
  // 27 + 400 + 3 = 430 bytes, beyond both the read limit of 100 and the 256 bytes kept. In the
  // fragmented case the pieces are 90, 200 and 140 bytes, so the kept head has to be joined from
  // the first two.
  std::string big = head + std::string(400, 'x') + R"("}})";
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"one frame", frame(true, 1, big, false)},
      {"fragments", frame(false, 1, big.substr(0, 90), false) + frame(false, 0, big.substr(90, 200), false) +
                        frame(true, 0, big.substr(290), false)},
      {"masked", frame(true, 1, big, true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p(WSConn::Side::kServer);
    // The limit is below `kCutHead`, so a cut message may return more bytes than the limit itself
    // allows.
    p.conn->SetReadLimit(100);
    p.conn->SetSkipOversized(true);
    std::thread w = feed(p.peer.Get(), c.bytes + frame(true, 1, "next", false));
    auto cut = p.conn->ReadMessage();
    ASSERT_TRUE(cut) << cut.error().message;
    EXPECT_TRUE(cut->cut);
    EXPECT_EQ(cut->payload, big.substr(0, kCutHead));
    // Reads correctly only if the skipped message was consumed to its last byte; otherwise
    // leftover payload would be parsed as a frame header.
    auto next = p.conn->ReadMessage();
    w.join();
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_FALSE(next->cut);
    EXPECT_EQ(next->payload, "next");
  }
}

TEST(WSFrameTest, AReadLimitAndAWriteDeadline) {
  Pair p(WSConn::Side::kClient);
  p.conn->SetReadLimit(100);
  // One message exactly at the limit and one a byte past it: the limit is inclusive.
  std::thread w = feed(p.peer.Get(), frame(true, 2, std::string(100, 'a'), false) + frame(true, 2, std::string(101, 'b'), false));
  auto fits = p.conn->ReadMessage();
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->op, WSOp::kBinary);
  EXPECT_EQ(fits->payload.size(), 100u);
  auto over = p.conn->ReadMessage();
  w.join();
  ASSERT_FALSE(over);
  // Without `SetSkipOversized`, the same excess is an error and not a cut message.
  EXPECT_EQ(over.error().code, Code::kTooLarge);

  // The peer reads nothing: the write gives up at its deadline, and the
  // next write has none.
  Pair q(WSConn::Side::kClient);
  // 8 MiB is more than the pair buffers, so the write is bound to stall with part of the frame
  // sent.
  auto st = q.conn->WriteBinary(std::string(8u << 20, 'z'), std::chrono::steady_clock::now() + 100ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, Code::kTimeout);
  q.conn->Abort();
  EXPECT_FALSE(q.conn->WriteBinary("late"));
  EXPECT_FALSE(q.conn->ReadMessage()) << "an abort ends reads too";
}

TEST(WSDialTest, AHandshakeOverACallersSocketWithHeadersAndRefusals) {
  auto dial = [](const RawServer& srv, WSClientOptions opts) {
    const agent::Ctx ctx = agent::Ctx::Background().WithTimeout(5s);
    // Dial and handshake share one context, so the 5 seconds cover both together.
    auto fd = DialLoopback(ctx, fmt::format("127.0.0.1:{}", srv.http->Port()));
    EXPECT_TRUE(fd);
    return HandshakeWS(ctx, std::move(*fd), srv.url("/s?x=1"), opts);
  };
  RawServer ok([](const std::string& key) {
    return "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: " + WSAcceptValue(key) + "\r\n\r\n";
  });
  WSRefusal refused;
  auto ws = dial(ok, {.headers = {{"X-Api-Key", "k1"}, {"Authorization", "Bearer t"}}, .refusal = &refused});
  ASSERT_TRUE(ws) << ws.error().message;
  // An accepted upgrade leaves the refusal as it was.
  EXPECT_EQ(refused.status, 0);
  {
    std::lock_guard lock(ok.mu);
    EXPECT_EQ(ok.last.target, "/s?x=1");
    EXPECT_EQ(ok.last.Header("X-Api-Key"), "k1");
    EXPECT_EQ(ok.last.Header("Authorization"), "Bearer t");
    EXPECT_EQ(ok.last.Header("Sec-WebSocket-Version"), "13");
  }
  // The line break inside the value would otherwise start a header line of its own in the request.
  // The handshake fails instead of sending it.
  auto bad = dial(ok, {.headers = {{"X-Api-Key", "k1\r\nX-Evil: 1"}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "WebSocket 请求头无效");

  // Larger than the default `refusalBody` of 4096, so the first row also checks that the body is
  // cut there.
  const std::string body(5000, 'b');
  struct Case {
    const char* name;
    std::string reply;
    int status;
    std::string body;
  } cases[] = {
      {"a length", "HTTP/1.1 403 Forbidden\r\nX-Api-Message: no\r\nContent-Length: 5000\r\n\r\n" + body, 403,
       body.substr(0, 4096)},
      {"a short body", "HTTP/1.1 500 Oops\r\nContent-Length: 4\r\n\r\nboomMORE", 500, "boom"},
      {"chunks", "HTTP/1.1 429 Slow\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 429,
       "abcde"},
      {"to the end", "HTTP/1.1 401 No\r\n\r\nuntil close", 401, "until close"},
  };
  // The rows cover the ways a body's end is found: by length, ignoring the surplus "MORE"; by
  // chunks, joined as "abc" + "de"; and by the end of the connection.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer srv([&c](const std::string&) { return c.reply; });
    WSRefusal r;
    auto no = dial(srv, {.refusal = &r});
    ASSERT_FALSE(no);
    EXPECT_EQ(no.error().message, fmt::format("WebSocket 握手状态异常：{}", c.status));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  RawServer srv([](const std::string&) { return std::string("HTTP/1.1 403 F\r\nX-Api-Message: why\r\n\r\n"); });
  WSRefusal r;
  ASSERT_FALSE(dial(srv, {.refusal = &r}));
  EXPECT_EQ(r.Header("x-api-message"), "why");
}

// An upgrade on a real connection: the client's raw request, the server's
// raw answer.
struct Upgraded {
  std::string answer;
  // Starts as a failure because a `Result` holds a value or an error; `upgrade` overwrites it.
  Result<std::unique_ptr<WSConn>> conn = Fail(Code::kUnknown, "not run");
};

Upgraded upgrade(const WSRequest& req) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  osutil::UniqueFd peer(sv[1]);
  Upgraded u;
  // Runs before anyone reads the other end, on the same thread. That works because the answer is
  // short enough to stay in the pair's buffer.
  u.conn = UpgradeWS(osutil::UniqueFd(sv[0]), req);
  // Waits at most a second, so an upgrade that answers nothing leaves `answer` empty instead of
  // hanging the test.
  pollfd pfd{peer.Get(), POLLIN, 0};
  if (::poll(&pfd, 1, 1000) > 0) {
    char buf[4096];
    const ssize_t n = ::read(peer.Get(), buf, sizeof buf);
    if (n > 0) u.answer.assign(buf, static_cast<size_t>(n));
  }
  return u;
}

TEST(WSUpgradeTest, AnswersTheUpgradeOrRefusesIt) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  struct Case {
    const char* name;
    WSRequest req;
    const char* err;
    const char* answerStart;
  } cases[] = {
      {"websocket", {"GET", "/x", {{"Upgrade", "websocket"}, {"Sec-WebSocket-Key", key}}}, "",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n"},
      {"WebSocket in other case", {"POST", "/x", {{"upgrade", "WebSocket"}, {"sec-websocket-key", key}}}, "",
       "HTTP/1.1 101 Switching Protocols\r\n"},
      {"no upgrade header", {"GET", "/x", {{"Sec-WebSocket-Key", key}}}, "缺少 WebSocket 升级头",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"another upgrade", {"GET", "/x", {{"Upgrade", "h2c"}, {"Sec-WebSocket-Key", key}}}, "缺少 WebSocket 升级头",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"missing key", {"GET", "/x", {{"Upgrade", "websocket"}}}, "缺少 Sec-WebSocket-Key",
       "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Upgraded u = upgrade(c.req);
    EXPECT_THAT(u.answer, testing::StartsWith(c.answerStart));
    // The accepted rows include a POST request, and none of them sends a version header: neither
    // is a reason to refuse.
    if (c.err[0] == '\0') {
      ASSERT_TRUE(u.conn) << u.conn.error().message;
      EXPECT_FALSE((*u.conn)->IsClient());
    } else {
      ASSERT_FALSE(u.conn);
      EXPECT_EQ(u.conn.error().message, c.err);
    }
  }
  Upgraded noKey = upgrade({"GET", "/x", {{"Upgrade", "websocket"}}});
  EXPECT_THAT(noKey.answer, testing::EndsWith("\r\n\r\nmissing websocket key\n"));
  Upgraded noUpgrade = upgrade({"GET", "/x", {}});
  EXPECT_THAT(noUpgrade.answer, testing::EndsWith("\r\n\r\nmissing websocket upgrade\n"));

  // The request itself is valid, so only the missing socket can cause this failure.
  auto none = UpgradeWS(osutil::UniqueFd(), {"GET", "/x", {{"Upgrade", "websocket"}, {"Sec-WebSocket-Key", key}}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "不支持 Hijack");
}

// A listening socket that counts the connections it was offered.
struct Listener {
  osutil::UniqueFd fd;
  int port = 0;
  Listener() {
    fd.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The zeroed address leaves the port at 0, so the kernel picks a free one; `getsockname` reads
    // it back below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The kernel completes connections into the backlog by itself, so a dial succeeds although no
    // thread accepts.
    EXPECT_EQ(::listen(fd.Get(), 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  bool offered() {
    // Looks without accepting: a waiting connection stays queued and keeps this true until a test
    // accepts it.
    pollfd p{fd.Get(), POLLIN, 0};
    return ::poll(&p, 1, 100) > 0;
  }
};

TEST(DialLoopbackTest, DialsOnlyWhenEveryAddressIsLoopback) {
  Listener l;
  auto answering = [](std::vector<std::string> addrs) {
    // Stands in for the resolver and checks that it is given the host without its port. The list
    // is captured by copy because the lambda outlives this call.
    return [addrs](const agent::Ctx&, const std::string& host) -> Result<std::vector<std::string>> {
      EXPECT_EQ(host, "localhost");
      return addrs;
    };
  };
  const agent::Ctx ctx = agent::Ctx::Background().WithTimeout(5s);
  const std::string at = fmt::format("localhost:{}", l.port);

  auto both = DialLoopback(ctx, at, {.resolve = answering({"127.0.0.1", "::1"})});
  EXPECT_TRUE(both) << both.error().message;
  // The queued connection is then accepted and dropped, so the later check that nothing was
  // offered starts from an empty queue.
  EXPECT_TRUE(l.offered());
  { auto drop = ::accept(l.fd.Get(), nullptr, nullptr); ::close(drop); }

  // The loopback address comes first on purpose: all addresses must be checked before the first is
  // dialled, not each one just before its attempt.
  auto mixed = DialLoopback(ctx, at, {.resolve = answering({"127.0.0.1", "192.168.1.2"})});
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().message, "出于安全限制，仅允许连接本机回环地址（拒绝 192.168.1.2）");
  EXPECT_FALSE(l.offered()) << "a connection was made before the refusal";

  auto empty = DialLoopback(ctx, at, {.resolve = answering({})});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "无法解析本机回环地址：localhost");

  auto broken = DialLoopback(ctx, at, {.resolve = [](const agent::Ctx&, const std::string&)
                                           -> Result<std::vector<std::string>> {
                                         return Fail(Code::kUnavailable, "resolver down");
                                       }});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "resolver down");

  // The order of the answer is the order of the attempts: an address where
  // nothing listens falls through to the next.
  auto second = DialLoopback(ctx, at, {.resolve = answering({"127.0.0.2", "127.0.0.1"})});
  EXPECT_TRUE(second) << second.error().message;

  auto split = DialLoopback(ctx, "localhost");
  ASSERT_FALSE(split);
  EXPECT_EQ(split.error().message, "地址缺少端口：localhost");

  // The system's resolver knows localhost.
  auto real = DialLoopback(ctx, at);
  EXPECT_TRUE(real) << real.error().message;
}

// A TLS WebSocket server for one connection with a self-signed certificate
// for 127.0.0.1: it says "hello" and keeps the first frame it is sent.
struct TLSServer {
  testkit::TempDir dir;
  std::string cert = dir / "cert.pem";
  std::string key = dir / "key.pem";
  // Bound and listening before the constructor body starts the thread, so a client can connect
  // even before `serve` reaches its accept.
  Listener l;
  std::thread t;
  std::string got;  // the client's first frame, unmasked; read after `join`

  TLSServer() {
    // The address is also given as an IP subject alternative name, because the client checks the
    // certificate against the URL's host, here an IP address.
    auto gen = osutil::StartProcGroup(
        {.program = "openssl",
         .args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key,
                  "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"}});
    EXPECT_TRUE(gen);
    // Waits for the tool to exit, so both files are complete before the server thread loads them.
    EXPECT_TRUE((*gen)->Wait().Success());
    t = std::thread([this] { serve(); });
  }
  ~TLSServer() {
    // Destroying a joinable thread would end the process. `serve` returns only after a client has
    // connected, so each test with this server has to dial it once.
    if (t.joinable()) t.join();
  }

  void serve() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx, cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM);
    const int fd = ::accept(l.fd.Get(), nullptr, nullptr);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // A client that rejects the certificate fails this handshake; the thread then goes straight to
    // the cleanup.
    if (SSL_accept(ssl) == 1) {
      std::string head;
      // The head is read one byte at a time, so nothing after the blank line is taken from the
      // stream.
      char c;
      while (head.find("\r\n\r\n") == std::string::npos && SSL_read(ssl, &c, 1) == 1) head += c;
      // 19 is the length of "Sec-WebSocket-Key: ", which puts `at` on the first character of the
      // key.
      const size_t at = head.find("Sec-WebSocket-Key: ") + 19;
      const std::string wsKey = head.substr(at, head.find("\r\n", at) - at);
      const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: " +
                                 WSAcceptValue(wsKey) + "\r\n\r\n" + frame(true, 1, "hello", false);
      SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
      std::string in;
      char buf[256];
      // The parse is tested before each read, so the loop stops as soon as one whole frame is in
      // and does not block waiting for more.
      for (int n; parseFrames(in).empty() && (n = SSL_read(ssl, buf, sizeof buf)) > 0;) in.append(buf, n);
      if (auto frames = parseFrames(in); !frames.empty()) got = frames[0].payload;
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
    SSL_CTX_free(ctx);
  }
};

TEST(WSDialTest, SpeaksTLSForWSS) {
  TLSServer srv;
  // OpenSSL takes its default trusted certificates from the file this variable names, so the
  // self-signed certificate becomes its own root for this test.
  testkit::ScopedEnv env("SSL_CERT_FILE", srv.cert);
  auto ws = DialWS(agent::Ctx::Background().WithTimeout(5s), fmt::format("wss://127.0.0.1:{}/x", srv.l.port));
  ASSERT_TRUE(ws) << ws.error().message;
  auto m = (*ws)->ReadMessage();
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->payload, "hello");
  ASSERT_TRUE((*ws)->WriteText("ping"));
  // `got` is written by the server thread; the join makes it complete and visible here.
  srv.t.join();
  EXPECT_EQ(srv.got, "ping");
}

TEST(WSDialTest, RefusesAnUntrustedCertificate) {
  TLSServer srv;
  // An empty file leaves the server's certificate without a trusted root, so verification must
  // fail although the name matches.
  testkit::ScopedEnv env("SSL_CERT_FILE", srv.dir.Write("empty.pem", ""));
  auto ws = DialWS(agent::Ctx::Background().WithTimeout(5s), fmt::format("wss://127.0.0.1:{}/x", srv.l.port));
  ASSERT_FALSE(ws);
  // What follows the prefix is the reason for the failure, so only the prefix is fixed.
  EXPECT_THAT(ws.error().message, testing::StartsWith("TLS 证书校验失败："));
}

}  // namespace
}  // namespace vesk::cdp
