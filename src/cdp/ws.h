// A small WebSocket (RFC 6455) with both ends, for JSON text to and from a
// browser's DevTools port and the binary frames of outside services: no
// extensions, subprotocols or compression. `DialWS` reaches only loopback
// addresses (`DialLoopback`); `HandshakeWS` opens a connection over a socket
// the caller dialled. Frames of either side are accepted masked or unmasked;
// what is written is masked on the dialing side only, and never fragmented.
//
//   auto ws = TRY(DialWS(ctx, "ws://127.0.0.1:9222/devtools/browser/x"));
//   TRY(ws->WriteText(R"({"id":1,"method":"Browser.getVersion"})"));
//   WSConn::Message m = TRY(ws->ReadMessage());
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/ctx.h"
#include "base/error.h"
#include "cdp/loopback.h"
#include "cdp/netstream.h"  // IsEndOfStream
#include "osutil/unique_fd.h"

namespace vesk::cdp {

// The most one frame's payload, and one assembled message, may hold.
inline constexpr size_t kMaxWSMessage = 32u << 20;

// How much of a message past the limit a skipping reader keeps: its head,
// where a reply's id stands.
inline constexpr size_t kCutHead = 256;

// Frame opcodes.
enum class WSOp : int { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

struct WSRequest;
struct WSClientOptions;

class WSConn {
 public:
  enum class Side { kClient, kServer };
  struct Message {
    WSOp op = WSOp::kText;  // kText or kBinary
    std::string payload;
    // Past the read limit with `SetSkipOversized`: `payload` holds only its
    // first `kCutHead` bytes.
    bool cut = false;
  };

  // A connection over a socket whose handshake happened elsewhere (a socket
  // pair); `buffered` holds bytes already read from it.
  static std::unique_ptr<WSConn> Over(osutil::UniqueFd sock, Side side, std::string buffered = {});
  // Closes the socket; no other thread may still read or write.
  ~WSConn();
  WSConn(const WSConn&) = delete;
  WSConn& operator=(const WSConn&) = delete;

  // The next whole text or binary message. Pings are answered and pongs
  // passed over on the way; a close frame is answered and reads as
  // `IsEndOfStream`. One reader at a time.
  [[nodiscard]] Result<Message> ReadMessage();
  // One text frame. Any number of writers; each frame is written whole.
  [[nodiscard]] Status WriteText(std::string_view payload);
  // One binary frame, the same way; the write fails with a time-out once
  // `deadline` has passed (a half-written frame then ends the connection's
  // use: close it).
  [[nodiscard]] Status WriteBinary(std::string_view payload,
                                   std::chrono::steady_clock::time_point deadline =
                                       std::chrono::steady_clock::time_point::max());
  // Once: gives the peer 150 ms to take a close frame (empty, or with
  // `status` and `reason`), then ends the connection, which also ends a
  // blocked `ReadMessage`. Every call returns the first call's result; a
  // second caller waits for the first.
  [[nodiscard]] Status Close();
  [[nodiscard]] Status Close(uint16_t status, std::string_view reason = {});
  // Ends the connection at once, without a close frame: a blocked read or
  // write returns, and every later one fails. Any thread, any time.
  void Abort();

  // Every later read and write fails with a time-out once `at` has passed.
  void SetDeadline(std::chrono::steady_clock::time_point at);
  // The largest message (and frame) `ReadMessage` takes; a larger one fails
  // it with kTooLarge. Only the reader sets it, before reading.
  void SetReadLimit(size_t bytes);
  // A data message past the read limit is read past and returned cut (its
  // head only) instead of failing the connection. Only the reader sets it.
  void SetSkipOversized(bool skip);
  // The status of the close frame the peer sent: 1005 when it named none, 0
  // while none has come (a read that ends with `IsEndOfStream` and 0 here
  // met the end of the stream itself).
  int PeerCloseStatus() const;

  bool IsClient() const;

  struct Impl;

 private:
  explicit WSConn(std::unique_ptr<Impl> impl);
  friend Result<std::unique_ptr<WSConn>> DialWS(const agent::Ctx&, std::string_view, const DialOptions&);
  friend Result<std::unique_ptr<WSConn>> UpgradeWS(osutil::UniqueFd, const WSRequest&, std::string);
  friend Result<std::unique_ptr<WSConn>> HandshakeWS(const agent::Ctx&, osutil::UniqueFd, std::string_view,
                                                     const WSClientOptions&);
  std::unique_ptr<Impl> impl_;
};

// Opens a client connection to a "ws" or "wss" address: port 80 or 443 when
// the address names none, a loopback dial, TLS 1.2 or later for "wss", and
// the opening handshake, bounded by `ctx`. Fails with "解析 WebSocket
// 地址失败：…", "不支持的 WebSocket 协议：<scheme>", the dialer's error,
// "WebSocket 握手失败：…" (no readable reply), "WebSocket 握手状态异常：<status>"
// or "WebSocket 握手校验失败" (a wrong accept value).
[[nodiscard]] Result<std::unique_ptr<WSConn>> DialWS(const agent::Ctx& ctx, std::string_view url,
                                                     const DialOptions& opts = {});

// What a server answered in place of switching protocols.
struct WSRefusal {
  int status = 0;  // 0: no answer was read
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;  // at most `WSClientOptions::refusalBody` bytes of it
  // The first header of that name (any case), or empty.
  std::string Header(std::string_view name) const;
};

struct WSClientOptions {
  // Sent with the upgrade request after its own; a name or value holding a
  // control byte fails the handshake before anything is sent.
  std::vector<std::pair<std::string, std::string>> headers;
  // Filled when the server answers with a status other than 101; up to
  // `refusalBody` bytes of its body are read (within the handshake's
  // context).
  WSRefusal* refusal = nullptr;
  size_t refusalBody = 4096;
};

// The opening handshake of a client over `sock`, a connection to the host
// of `url` ("ws" or "wss") that the caller dialled: TLS 1.2 or later for
// "wss", checked against the URL's host, then the upgrade request, bounded
// by `ctx`. Fails as `DialWS` does (a refusal also fills `opts.refusal`), or
// with "WebSocket 请求头无效".
[[nodiscard]] Result<std::unique_ptr<WSConn>> HandshakeWS(const agent::Ctx& ctx, osutil::UniqueFd sock,
                                                          std::string_view url, const WSClientOptions& opts = {});

// An HTTP request read by a listener, handed over for an upgrade.
struct WSRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  // The first header of that name (any case), or empty.
  std::string Header(std::string_view name) const;
};

// Takes over the connection `sock` on which `req` arrived (`buffered`: bytes
// read past the request) and answers the upgrade. Refusals are answered
// before they are returned: 400 "missing websocket upgrade" ("缺少 WebSocket
// 升级头") when "Upgrade" is not "websocket" in any case, 400 "missing
// websocket key" ("缺少 Sec-WebSocket-Key"); an invalid socket cannot be taken
// over ("不支持 Hijack"). No other header is looked at.
[[nodiscard]] Result<std::unique_ptr<WSConn>> UpgradeWS(osutil::UniqueFd sock, const WSRequest& req,
                                                        std::string buffered = {});

// The "Sec-WebSocket-Accept" value of a key.
std::string WSAcceptValue(std::string_view key);

}  // namespace vesk::cdp
