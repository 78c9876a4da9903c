// A small WebSocket (RFC 6455) with both ends, for JSON text to and from a
// browser's DevTools port: no extensions, subprotocols or compression. The
// dialing side reaches only loopback addresses (`DialLoopback`). Frames of
// either side are accepted masked or unmasked; what is written is masked on
// the dialing side only, and never fragmented.
//
//   auto ws = TRY(DialWS(ctx, "ws://127.0.0.1:9222/devtools/browser/x"));
//   TRY(ws->WriteText(R"({"id":1,"method":"Browser.getVersion"})"));
//   WSConn::Message m = TRY(ws->ReadMessage());
#pragma once

#include <cstddef>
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

// Frame opcodes.
enum class WSOp : int { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

struct WSRequest;

class WSConn {
 public:
  enum class Side { kClient, kServer };
  struct Message {
    WSOp op = WSOp::kText;  // kText or kBinary
    std::string payload;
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
  // Once: gives the peer 150 ms to take an empty close frame, then ends the
  // connection, which also ends a blocked `ReadMessage`. Every call returns
  // the first call's result; a second caller waits for the first.
  [[nodiscard]] Status Close();

  bool IsClient() const;

  struct Impl;

 private:
  explicit WSConn(std::unique_ptr<Impl> impl);
  friend Result<std::unique_ptr<WSConn>> DialWS(const agent::Ctx&, std::string_view, const DialOptions&);
  friend Result<std::unique_ptr<WSConn>> UpgradeWS(osutil::UniqueFd, const WSRequest&, std::string);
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
