/*
 * Runs WebSocket connections for both sides over a NetStream: the opening handshake, frames,
 * messages and the close. DialWS connects and passes the socket to HandshakeWS, UpgradeWS answers
 * a client's request, and Over wraps a socket that needs no handshake here; each yields a WSConn
 * around an Impl. readMessage calls readFrame until a message is complete and answers pings and
 * closes on the way. Frames are written under one lock, but the assembly state has none, so only
 * one thread at a time may read.
 */
#include "cdp/ws.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <mutex>
#include <stop_token>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "base/strings.h"
#include "cdp/url.h"

namespace vesk::cdp {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kHandshakeBuffer = 65536;
// Fixed by RFC 6455. Both sides append it to the key before hashing, so any change breaks the
// handshake with every peer.
constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string base64(const unsigned char* p, size_t n) {
  // Four characters for each started group of three bytes: 16 bytes give 24, 20 give 28.
  // EVP_EncodeBlock also writes a NUL after them, which falls on the string's own terminator.
  std::string out(4 * ((n + 2) / 3), '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

Status randomBytes(unsigned char* p, size_t n) {
  if (RAND_bytes(p, static_cast<int>(n)) != 1) return Fail(Code::kIO, "读取随机数失败");
  return {};
}

// XORs `n` bytes with the masking key, the key's byte (index mod 4) for
// each; eight bytes at a time where it can.
void unmask(char* p, size_t n, const unsigned char key[4]) {
  uint64_t k8;
  unsigned char pattern[8];
  // The key repeats twice in eight bytes, so each full word starts at key byte 0 again. Key and
  // data are loaded the same way, so the machine's byte order does not matter.
  for (int i = 0; i < 8; ++i) pattern[i] = key[i % 4];
  std::memcpy(&k8, pattern, 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    w ^= k8;
    std::memcpy(p + i, &w, 8);
  }
  // `i` is a multiple of 8 here, so the key continues in step: of ten bytes, the last two use
  // key[0] and key[1]. XOR undoes itself, so this function masks outgoing payloads too.
  for (; i < n; ++i) p[i] = static_cast<char>(p[i] ^ key[i % 4]);
}

// A client's address: parsed, "ws" or "wss".
Result<URL> wsURL(std::string_view raw) {
  auto parsed = ParseURL(raw);
  if (!parsed) return Fail(Code::kInvalid, "解析 WebSocket 地址失败：" + parsed.error().message);
  if (parsed->scheme != "ws" && parsed->scheme != "wss") {
    return Fail(Code::kInvalid, fmt::format("不支持的 WebSocket 协议：{}", parsed->scheme));
  }
  return std::move(*parsed);
}

bool headerToken(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    // Refuses blanks, line breaks and ":", which would end the name early in the request text.
    if (b <= 0x20 || b >= 0x7F || c == ':') return false;
  }
  return true;
}

bool headerValue(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    // Bytes from 0x80 pass. CR and LF are refused because they would start another header line.
    if ((b < 0x20 && c != '\t') || b == 0x7F) return false;
  }
  return true;
}

// Up to `limit` bytes of a refusal's body: by its length, its chunks, or up
// to the end of the stream. A failed read keeps what came before it.
std::string readRefusalBody(NetStream& s, const HTTPHead& head, size_t limit) {
  std::string out;
  // True only when all `n` bytes were taken. Reaching the limit with bytes left, a read error and
  // the end of the stream all give false, which stops the chunk loop.
  auto take = [&](size_t n) {
    while (n > 0 && out.size() < limit) {
      char buf[4096];
      auto got = s.ReadSome(buf, std::min({n, sizeof buf, limit - out.size()}));
      if (!got || *got == 0) return false;
      out.append(buf, *got);
      n -= *got;
    }
    return n == 0;
  };
  if (AsciiEqualFold(TrimSpace(head.Field("Transfer-Encoding")), "chunked")) {
    while (out.size() < limit) {
      std::string line;
      char c;
      // Bounds the size line, so a peer that never sends a line break cannot keep this loop
      // running.
      while (line.size() < 64) {
        if (!s.ReadFull(&c, 1)) return out;
        if (c == '\n') break;
        if (c != '\r') line.push_back(c);
      }
      size_t n = 0;
      auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), n, 16);
      // from_chars stops at the first character that is no hex digit, so "1a;x" reads as 26. Size
      // zero marks the last chunk; what follows it is not read.
      if (ec != std::errc() || p == line.data() || n == 0) return out;
      if (!take(n)) return out;
      // The line break after a chunk's data is not part of the body and must be consumed before
      // the next size line.
      char crlf[2];
      if (!s.ReadFull(crlf, 2)) return out;
    }
    return out;
  }
  const std::string length = head.Field("Content-Length");
  // Without a length the body runs until the stream ends or the limit is reached. A length with
  // anything but digits in it gives an empty body.
  size_t n = SIZE_MAX;
  if (!length.empty()) {
    auto [p, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
    if (ec != std::errc() || p != length.data() + length.size()) return out;
  }
  take(n);
  return out;
}

std::string refusal(int status, std::string_view reason, std::string_view text) {
  // Built first because Content-Length has to count the added newline.
  const std::string body = std::string(text) + "\n";
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
                     "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                     status, reason, body.size(), body);
}

}  // namespace

struct WSConn::Impl {
  std::unique_ptr<NetStream> s;
  bool client = false;
  // Timed, because a write with a deadline and close() must be able to give up waiting for it.
  std::timed_mutex wmu;  // one frame at a time
  std::once_flag closeOnce;
  Status closeResult;
  size_t maxMessage = kMaxWSMessage;  // the reader's
  // Set by the reader and atomic so that other threads can ask for it. Zero until a close frame
  // arrives.
  std::atomic<int> peerClose{0};
  // The message being assembled from fragments (reader only).
  std::string assembling;
  WSOp assemblingOp = WSOp::kContinuation;
  bool inMessage = false;
  bool skipOversized = false;  // the reader's
  bool cutting = false;        // the message being read passed the limit

  // The caller holds `wmu`; otherwise the bytes of two frames could mix on the stream.
  Status writeFrameLocked(WSOp op, std::string_view payload) {
    // Room for the longest header: 2 bytes, 8 of extended length and 4 of masking key.
    char head[14];
    size_t n = 0;
    // The high bit marks a final frame, so each outgoing message is a single frame, never
    // fragments.
    head[n++] = static_cast<char>(0x80 | static_cast<int>(op));
    const uint8_t maskBit = client ? 0x80 : 0;
    const uint64_t len = payload.size();
    if (len <= 125) {
      head[n++] = static_cast<char>(maskBit | len);
    } else if (len <= 0xFFFF) {
      // 126 announces a two-byte length, high byte first: 300 is sent as 126, 0x01, 0x2C.
      head[n++] = static_cast<char>(maskBit | 126);
      head[n++] = static_cast<char>(len >> 8);
      head[n++] = static_cast<char>(len);
    } else {
      head[n++] = static_cast<char>(maskBit | 127);
      for (int shift = 56; shift >= 0; shift -= 8) head[n++] = static_cast<char>(len >> shift);
    }
    // A server sends its payload unmasked, so it can go out without a copy.
    if (!client) return s->WriteAll(std::string_view(head, n), payload);
    // RFC 6455 asks for a new unpredictable key in each client frame. The caller's payload is
    // read-only, so masking happens in a copy.
    unsigned char key[4];
    TRY(randomBytes(key, 4));
    std::memcpy(head + n, key, 4);
    n += 4;
    // The header and the masked copy of the payload go out together.
    std::string frame;
    const size_t total = n + payload.size();
    // The operation returns the length asked for: libstdc++ 12 may hand it a
    // larger capacity as the size.
    frame.resize_and_overwrite(total, [&](char* p, size_t) {
      std::memcpy(p, head, n);
      if (!payload.empty()) std::memcpy(p + n, payload.data(), payload.size());
      unmask(p + n, payload.size(), key);
      return total;
    });
    return s->WriteAll(frame);
  }

  Status writeFrame(WSOp op, std::string_view payload, Clock::time_point deadline = Clock::time_point::max()) {
    if (deadline == Clock::time_point::max()) {
      std::lock_guard lock(wmu);
      return writeFrameLocked(op, payload);
    }
    std::unique_lock lock(wmu, std::defer_lock);
    // The deadline covers the wait for the lock as well as the write itself.
    if (!lock.try_lock_until(deadline)) return Fail(Code::kTimeout, "网络读写超时");
    s->SetWriteDeadline(deadline);
    Status st = writeFrameLocked(op, payload);
    // Reset while the lock is still held, so the next writer does not inherit this deadline.
    s->SetWriteDeadline(Clock::time_point::max());
    return st;
  }

  // Reads one frame. Data frames land in `assembling` (appended while a
  // message is being assembled, else in a fresh buffer), control frames in
  // `control`. The checks that need only the header run before its payload
  // is read.
  Result<std::pair<bool, WSOp>> readFrame(std::string& control) {
    unsigned char h[2];
    TRY(s->ReadFull(reinterpret_cast<char*>(h), 2));
    const bool fin = (h[0] & 0x80) != 0;
    const int opcode = h[0] & 0x0F;
    const bool masked = (h[1] & 0x80) != 0;
    uint64_t len = h[1] & 0x7F;
    if (len == 126) {
      unsigned char e[2];
      TRY(s->ReadFull(reinterpret_cast<char*>(e), 2));
      len = (uint64_t{e[0]} << 8) | e[1];
    } else if (len == 127) {
      unsigned char e[8];
      TRY(s->ReadFull(reinterpret_cast<char*>(e), 8));
      len = 0;
      for (unsigned char b : e) len = (len << 8) | b;
    }
    const bool data = opcode == 0 || opcode == 1 || opcode == 2;
    // Tested before anything is allocated for the payload. With skipping on, an oversized data
    // frame goes on to be cut, but an oversized control frame still fails.
    if (len > maxMessage && !(data && skipOversized)) return Fail(Code::kTooLarge, "WebSocket 帧超过大小上限");
    unsigned char key[4] = {};
    if (masked) TRY(s->ReadFull(reinterpret_cast<char*>(key), 4));

    const auto op = static_cast<WSOp>(opcode);
    if (data && skipOversized) {
      // The order of fragments is checked here too, because the cut path returns before the switch
      // below.
      if (opcode != 0 && inMessage) return Fail(Code::kInvalid, "收到未结束分片的新数据帧");
      if (opcode == 0 && !inMessage) return Fail(Code::kInvalid, "收到孤立的续传帧");
      if (opcode != 0) {
        assembling.clear();
        cutting = false;
      }
      // A continuation counts together with what is already assembled: with a limit of 100, 80
      // bytes held and 30 arriving make 110, and the message is cut. Once cut, later fragments
      // take this path whatever their size.
      if (cutting || (opcode != 0 ? len : assembling.size() + len) > maxMessage) {
        // Done once, at the moment of cutting: the fragments gathered so far shrink to the head
        // that is kept.
        if (!cutting) assembling.resize(std::min(assembling.size(), kCutHead));
        cutting = true;
        TRY(skipPayload(len, masked ? key : nullptr));
        return std::pair{fin, op};
      }
    }
    std::string* dst = &control;
    switch (opcode) {
      case 8:
      case 9:
      case 10:
        break;
      case 1:
      case 2:
        if (inMessage) return Fail(Code::kInvalid, "收到未结束分片的新数据帧");
        assembling.clear();
        dst = &assembling;
        break;
      case 0:
        if (!inMessage) return Fail(Code::kInvalid, "收到孤立的续传帧");
        // Written as a sum before the read, so fragments that each fit cannot together pass the
        // limit.
        if (assembling.size() + len > maxMessage) return Fail(Code::kTooLarge, "WebSocket 消息超过大小上限");
        dst = &assembling;
        break;
      default:
        return Fail(Code::kInvalid, fmt::format("未知的 WebSocket 操作码：0x{:x}", opcode));
    }
    // Where this payload begins: behind the earlier fragments for a continuation, at 0 otherwise.
    const size_t at = dst == &control ? 0 : dst->size();
    if (dst == &control) control.clear();
    // Sized without filling: the read overwrites every byte.
    const size_t total = at + len;
    dst->resize_and_overwrite(total, [total](char*, size_t) { return total; });
    if (len > 0) {
      auto got = s->ReadFull(dst->data() + at, len);
      if (!got) {
        // Drops the tail that was sized but not filled, so no undefined bytes remain in the
        // buffer.
        dst->resize(at);
        return Fail(got.error());
      }
      // Starts at this frame's own payload, since each fragment has its own key beginning at byte
      // 0.
      if (masked) unmask(dst->data() + at, len, key);
    }
    return std::pair{fin, op};
  }

  // Reads past a payload of `len` bytes, keeping what fits of the head of
  // the message being assembled.
  Status skipPayload(uint64_t len, const unsigned char* key) {
    // A fixed buffer keeps memory use independent of `len`. The payload must be read even when it
    // is dropped, or the next header would be read from its middle.
    char chunk[16 * 1024];
    uint64_t offset = 0;
    while (offset < len) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof chunk, len - offset));
      TRY(s->ReadFull(chunk, n));
      if (assembling.size() < kCutHead) {
        const size_t keep = std::min(n, kCutHead - assembling.size());
        if (key != nullptr) {
          // Indexed by the position in the whole payload, not in the chunk, so the key stays in
          // step across chunks. Only the bytes that are kept get unmasked.
          for (size_t i = 0; i < keep; ++i) chunk[i] = static_cast<char>(chunk[i] ^ key[(offset + i) % 4]);
        }
        assembling.append(chunk, keep);
      }
      offset += n;
    }
    return {};
  }

  Message takeMessage(WSOp op) {
    Message m{op, std::move(assembling), cutting};
    // A moved-from string has no specified content, so it is emptied for the next message.
    // `cutting` is copied into the message before it is reset.
    assembling.clear();
    cutting = false;
    return m;
  }

  Result<Message> readMessage() {
    std::string control;
    for (;;) {
      auto [fin, op] = TRY(readFrame(control));
      switch (op) {
        case WSOp::kClose:
          // The status is the first two bytes, high byte first: 0x03 0xE8 is 1000. 1005 is the
          // protocol's value for a close without a status.
          peerClose = control.size() >= 2
                          ? (static_cast<unsigned char>(control[0]) << 8) | static_cast<unsigned char>(control[1])
                          : 1005;
          (void)writeFrame(WSOp::kClose, {});
          // An orderly close reaches the caller as the end of the stream; the reply just before is
          // best effort.
          return Fail(ErrEndOfStream());
        case WSOp::kPing:
          // The pong repeats the ping's payload. Pings may come between fragments, which is why
          // control frames have a buffer of their own and leave the assembly untouched.
          TRY(writeFrame(WSOp::kPong, control));
          continue;
        case WSOp::kPong:
          continue;
        case WSOp::kText:
        case WSOp::kBinary:
          if (fin) return takeMessage(op);
          inMessage = true;
          // Continuation frames carry opcode 0, so the type has to be remembered from the first
          // frame.
          assemblingOp = op;
          continue;
        case WSOp::kContinuation:
          if (!fin) continue;
          inMessage = false;
          return takeMessage(assemblingOp);
      }
    }
  }

  Status close(std::string_view payload) {
    // Only the first call acts. A concurrent second call waits for it and then returns the stored
    // result, so its own payload is never sent.
    std::call_once(closeOnce, [this, payload] {
      // One limit for both the wait for the lock and the write, so closing does not hang on a slow
      // peer.
      const auto until = Clock::now() + std::chrono::milliseconds(150);
      s->SetDeadline(until);
      // A writer stuck on a peer that does not read holds the lock; then the
      // close frame is left out and the shutdown below ends that writer.
      if (wmu.try_lock_until(until)) {
        (void)writeFrameLocked(WSOp::kClose, payload);
        wmu.unlock();
      }
      s->Shutdown();
      closeResult = {};
    });
    return closeResult;
  }
};

WSConn::WSConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WSConn::~WSConn() = default;

std::unique_ptr<WSConn> WSConn::Over(osutil::UniqueFd sock, Side side, std::string buffered) {
  auto impl = std::make_unique<Impl>();
  impl->s = std::make_unique<NetStream>(std::move(sock), std::move(buffered));
  // Decides whether outgoing frames are masked. A wrong side would make a conforming peer reject
  // them.
  impl->client = side == Side::kClient;
  return std::unique_ptr<WSConn>(new WSConn(std::move(impl)));
}

Result<WSConn::Message> WSConn::ReadMessage() { return impl_->readMessage(); }
Status WSConn::WriteText(std::string_view payload) { return impl_->writeFrame(WSOp::kText, payload); }
Status WSConn::WriteBinary(std::string_view payload, Clock::time_point deadline) {
  return impl_->writeFrame(WSOp::kBinary, payload, deadline);
}
Status WSConn::Close() { return impl_->close({}); }
Status WSConn::Close(uint16_t status, std::string_view reason) {
  // A close frame is a control frame: 125 bytes at most.
  std::string payload{static_cast<char>(status >> 8), static_cast<char>(status & 0xFF)};
  // Two status bytes and 123 of reason make exactly 125.
  payload.append(reason.substr(0, 123));
  return impl_->close(payload);
}
// Neither sends a close frame nor takes the write lock, so a stuck writer does not delay it.
void WSConn::Abort() { impl_->s->Shutdown(); }
void WSConn::SetDeadline(Clock::time_point at) { impl_->s->SetDeadline(at); }
// Can lower the limit but never raise it above kMaxWSMessage.
void WSConn::SetReadLimit(size_t bytes) { impl_->maxMessage = std::min(bytes, kMaxWSMessage); }
void WSConn::SetSkipOversized(bool skip) { impl_->skipOversized = skip; }
int WSConn::PeerCloseStatus() const { return impl_->peerClose.load(); }
bool WSConn::IsClient() const { return impl_->client; }

std::string WSAcceptValue(std::string_view key) {
  const std::string in = std::string(TrimSpace(key)) + std::string(kGUID);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  // 20 digest bytes become 28 characters. HandshakeWS compares its reply against this value, and
  // UpgradeWS sends it.
  return base64(digest, sizeof digest);
}

std::string WSRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (AsciiEqualFold(k, name)) return v;
  return {};
}

std::string WSRefusal::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (AsciiEqualFold(k, name)) return v;
  return {};
}

Result<std::unique_ptr<WSConn>> DialWS(const agent::Ctx& ctx, std::string_view rawURL, const DialOptions& opts) {
  const URL u = TRY(wsURL(rawURL));
  // The scheme picks the port only where the address names none.
  osutil::UniqueFd fd = TRY(DialLoopback(ctx, WithDefaultPort(u.host, u.scheme == "wss" ? "443" : "80"), opts));
  return HandshakeWS(ctx, std::move(fd), rawURL);
}

Result<std::unique_ptr<WSConn>> HandshakeWS(const agent::Ctx& ctx, osutil::UniqueFd fd, std::string_view rawURL,
                                            const WSClientOptions& opts) {
  const URL u = TRY(wsURL(rawURL));
  std::string extra;
  for (const auto& [name, value] : opts.headers) {
    // Checked before the stream is set up, so a bad header fails without sending anything.
    if (!headerToken(name) || !headerValue(value)) return Fail(Code::kInvalid, "WebSocket 请求头无效");
    extra += fmt::format("{}: {}\r\n", name, value);
  }
  auto impl = std::make_unique<WSConn::Impl>();
  impl->client = true;
  impl->s = std::make_unique<NetStream>(std::move(fd));
  NetStream& s = *impl->s;
  s.SetDeadline(ctx.deadline);
  // A stop request shuts the stream down from the requesting thread, which ends a blocked read or
  // write here. The callback is removed on return, so a later stop does not touch the finished
  // connection.
  std::stop_callback onStop(ctx.stop, [&s] { s.Shutdown(); });
  // After a stop or a timeout the stream's error is only a consequence, so the context's reason is
  // reported instead.
  auto fail = [&](Error e) { return Fail(ctx.Done() ? ContextError(ctx) : std::move(e)); };

  if (u.scheme == "wss") {
    if (auto st = s.StartTLS(u.Hostname()); !st) return fail(st.error());
  }
  // 16 random bytes, which make a key of 24 characters.
  unsigned char raw[16];
  TRY(randomBytes(raw, sizeof raw));
  const std::string key = base64(raw, sizeof raw);
  // Each extra header brings its own line break, so the final one forms the blank line that ends
  // the head.
  const std::string req = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {}\r\n"
      "Sec-WebSocket-Version: 13\r\n{}\r\n",
      u.RequestURI(), u.host, key, extra);
  if (auto st = s.WriteAll(req); !st) return fail(st.error());

  auto head = s.ReadHead(kHandshakeBuffer);
  // Each step passes on the previous step's error, so the single test of `status` covers reading,
  // parsing and the status line.
  Result<HTTPHead> reply = head ? ParseHTTPHead(*head) : Result<HTTPHead>(std::unexpected(head.error()));
  Result<int> status = reply ? ParseStatusLine(reply->startLine) : Result<int>(std::unexpected(reply.error()));
  if (!status) {
    const Error& e = status.error();
    return Fail(e.code, "WebSocket 握手失败：" + (ctx.Done() ? ContextError(ctx).message : e.message));
  }
  if (*status != 101) {
    // Filled only on request, and before returning, because the stream is destroyed with `impl`.
    if (opts.refusal) {
      opts.refusal->status = *status;
      opts.refusal->headers = reply->fields;
      opts.refusal->body = readRefusalBody(s, *reply, opts.refusalBody);
    }
    return Fail(Code::kUnavailable, fmt::format("WebSocket 握手状态异常：{}", *status));
  }
  // The value depends on this request's random key, so a fixed or cached reply does not match.
  if (reply->Field("Sec-WebSocket-Accept") != WSAcceptValue(key)) {
    return Fail(Code::kPermission, "WebSocket 握手校验失败");
  }
  // The context's deadline was for the handshake only; left in place, it would end later reads.
  s.SetDeadline(Clock::time_point::max());
  return std::unique_ptr<WSConn>(new WSConn(std::move(impl)));
}

Result<std::unique_ptr<WSConn>> UpgradeWS(osutil::UniqueFd sock, const WSRequest& req, std::string buffered) {
  if (!sock) return Fail(Code::kUnsupported, "不支持 Hijack");
  auto impl = std::make_unique<WSConn::Impl>();
  impl->s = std::make_unique<NetStream>(std::move(sock), std::move(buffered));
  NetStream& s = *impl->s;
  // A client that does not read its answer does not hold us up for long.
  s.SetDeadline(Clock::now() + std::chrono::seconds(10));
  if (!AsciiEqualFold(req.Header("Upgrade"), "websocket")) {
    (void)s.WriteAll(refusal(400, "Bad Request", "missing websocket upgrade"));
    return Fail(Code::kInvalid, "缺少 WebSocket 升级头");
  }
  const std::string key = req.Header("Sec-WebSocket-Key");
  if (key.empty()) {
    (void)s.WriteAll(refusal(400, "Bad Request", "missing websocket key"));
    return Fail(Code::kInvalid, "缺少 Sec-WebSocket-Key");
  }
  // Sent before the connection is handed out, so no frame can precede the answer.
  TRY(s.WriteAll(fmt::format(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: {}\r\n\r\n",
      WSAcceptValue(key))));
  // Lifts the ten-second limit, which would otherwise cut off an idle connection.
  s.SetDeadline(Clock::time_point::max());
  return std::unique_ptr<WSConn>(new WSConn(std::move(impl)));
}

}  // namespace vesk::cdp
