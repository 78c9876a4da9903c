// The local DevTools proxy of one Manager: a small HTTP and WebSocket server
// on an ephemeral loopback port, guarded by a random token in its path and by
// Host and Origin checks, that relays whole DevTools messages to whatever
// browser the Manager is connected to now. Its address stays while the
// Manager lives, across browser relaunches: outside tools (an agent's own
// DevTools code through `BU_CDP_WS`) just reconnect.
//
//   ws://127.0.0.1:<port>/cdp/<64 hex>/devtools/browser
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"

namespace vesk::cdp {
class BrowserPipe;
}

namespace vesk::browser {

// Where DevTools connections go: a browser's WebSocket address, or the pipe
// of a browser the service launched.
struct Upstream {
  std::string ws;
  std::shared_ptr<cdp::BrowserPipe> pipe;
  bool Empty() const { return ws.empty() && !pipe; }
};

struct ProxyHooks {
  // An outside client's mouse event: its agent session, the type, the point
  // and the button.
  std::function<void(std::string_view sessionID, std::string_view type, double x, double y, std::string_view button)>
      onPointer;
  // Brings up a browser when none is connected: where it is reached.
  std::function<Result<Upstream>(const vesk::Ctx&)> ensureUpstream;
  std::function<void()> onActivity;
  // The first relayed connection came or the last one went.
  std::function<void()> onConnChange;
};

class CDPProxy {
 public:
  // Listens on 127.0.0.1:0 with a fresh token of 32 random bytes.
  [[nodiscard]] static Result<std::shared_ptr<CDPProxy>> Start(ProxyHooks hooks);
  // Closes.
  ~CDPProxy();
  CDPProxy(const CDPProxy&) = delete;
  CDPProxy& operator=(const CDPProxy&) = delete;

  // "ws://127.0.0.1:<port>/cdp/<token>/devtools/browser".
  std::string WSURL() const;
  // A "ws" or "wss" address with a host; the relayed connections stay.
  [[nodiscard]] Status SetUpstream(std::string_view address);
  // A launched browser's pipe: each relayed connection becomes a session of
  // its own on it.
  void SetUpstream(std::shared_ptr<cdp::BrowserPipe> pipe);
  // Forgets the upstream and closes every relayed connection; no hook runs.
  void ClearUpstream();
  // Once: the connections and the listener end; every later request fails.
  void Close();
  // Relayed connections now, both sides counted; readable without a lock.
  int64_t ActiveConns() const;
  // Bytes from the browser that wait for their relayed clients to take
  // them; a client with more than 64 MiB waiting is dropped, and past
  // 256 MiB for all of them the one holding most.
  int64_t UnreadBytes() const;
  // What the bounds did so far. At most 64 clients are relayed at once, and
  // each has at most 10,000 calls waiting for the browser (those past it
  // are answered with an error at once).
  struct Stats {
    int64_t clients = 0;          // relayed now, those being set up included
    int64_t refused = 0;          // requests turned away by a bound
    int64_t dropped = 0;          // clients dropped for what waited for them
    int64_t peakUnreadBytes = 0;  // the most `UnreadBytes` reached
  };
  Stats Counts() const;

  struct Impl;

 private:
  explicit CDPProxy(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The parts of a request the proxy judges, apart for tests.
bool isAllowedProxyHost(std::string_view host, std::string_view port);
bool isAllowedProxyOrigin(std::string_view origin);
// The sub-path after "/cdp/<token>", or none when the token is wrong.
std::optional<std::string> extractSubPath(std::string_view path, std::string_view token);
// The query without `sid`, keys sorted; unchanged when it has none or does
// not parse.
std::string stripProxySIDQuery(std::string_view rawQuery);
// The address a relayed connection for `subPath` dials.
std::string buildUpstreamTarget(std::string_view upstream, std::string_view subPath, std::string_view rawQuery);
// The target a relayed connection over a pipe attaches to: "" for the
// browser ("/", "/devtools/browser[/…]"), the id of "/devtools/<kind>/<id>",
// none for any other path.
std::optional<std::string> pipeTargetForSubPath(std::string_view subPath);

}  // namespace vesk::browser
