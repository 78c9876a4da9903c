// The client side of the Chrome DevTools Protocol over one browser-level
// WebSocket. Page commands travel on the same connection with the session
// id of their attached tab. One reader thread per client delivers replies,
// events and the close notice in arrival order; any thread may send.
//
//   auto c = TRY(Client::Dial(ctx, wsURL, onEvent, onClose));
//   std::string raw = TRY(c->Call(ctx, "", "Target.getTargets"));
//
// Callbacks run on the reader thread, one at a time: one that waits for a
// reply of the same client never gets it (only the reader delivers it), so
// follow-up commands are started on threads of their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/ctx.h"
#include "base/error.h"
#include "cdp/loopback.h"
#include "jsx/jsx.h"

namespace vesk::cdp {

class WSConn;
class MessageConn;

// The "error" object of a reply.
struct ProtocolError {
  int code = 0;
  std::string message;
  std::string data;
  // "CDP 错误 <code>：<message> (<data>)", without " (<data>)" when empty.
  std::string Text() const;
};

// One event as the browser sent it.
struct Event {
  std::string sessionId;  // empty for browser-level events
  std::string method;
  std::string params;  // raw JSON; empty when the event had none
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  using EventFn = std::function<void(Client&, const Event&)>;
  // Told once, with why the connection ended.
  using CloseFn = std::function<void(Client&, const Error&)>;
  // A `CallAsync` reply: success, the reply's protocol error, or the error
  // the connection ended with.
  using ReplyFn = std::function<void(int64_t id, const Status&)>;

  // Opens the WebSocket (`DialWS`, bounded by `ctx`; its errors as they
  // come) and starts the reader. Either callback may be empty.
  [[nodiscard]] static Result<std::shared_ptr<Client>> Dial(const agent::Ctx& ctx, std::string_view url,
                                                            EventFn onEvent, CloseFn onClose,
                                                            const DialOptions& opts = {});
  // A client over a connection opened elsewhere.
  static std::shared_ptr<Client> Over(std::unique_ptr<WSConn> ws, EventFn onEvent, CloseFn onClose);
  // A client over a conversation of a browser's pipe (cdp/pipe.h).
  static std::shared_ptr<Client> Over(std::unique_ptr<MessageConn> conn, EventFn onEvent, CloseFn onClose);

  // Closes the connection and waits for the reader, unless the last owner
  // lets go inside a callback: then the reader finishes on its own and
  // calls no further callback.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one command (an empty `sessionId` is browser level; absent
  // `params` are left out) and waits for its reply: the raw JSON of its
  // "result" ("" when it had none). A reply with "error" fails with the
  // protocol error's text, which `protocolErr` also receives. Fails at
  // once on a closed client with the error it ended with; when `ctx` ends
  // first, with its error (the late reply is dropped).
  [[nodiscard]] Result<std::string> Call(const agent::Ctx& ctx, std::string_view sessionId, std::string_view method,
                                         const jsx::Value& params = {}, ProtocolError* protocolErr = nullptr);
  // Sends without waiting and returns the command's id; `onReply` runs on
  // the reader thread when the reply comes (or the connection ends).
  [[nodiscard]] Result<int64_t> CallAsync(std::string_view sessionId, std::string_view method,
                                          const jsx::Value& params, ReplyFn onReply);
  // Forgets a pending command so that its reply is dropped; true when it
  // was pending.
  bool CancelPending(int64_t id);
  // Fails every pending command of `sessionId` with `why` now (its page
  // crashed or went: no reply will come). Safe from a callback.
  void FailSession(std::string_view sessionId, const Error& why);

  // Closes the connection once and waits until the reader has ended (not
  // for its last callbacks). Always succeeds; safe from any thread.
  Status Close();
  // Whether the connection has ended; waits for that up to `ctx`'s end.
  bool Done() const;
  bool WaitDone(const agent::Ctx& ctx) const;

  struct State;

 private:
  explicit Client(std::shared_ptr<State> st);
  static void start(const std::shared_ptr<Client>& c);
  std::shared_ptr<State> st_;
};

// The payload records of the tab code.
struct TargetInfo {
  std::string targetId;
  std::string type;
  std::string title;
  std::string url;
  bool attached = false;
  std::string openerId;  // left out when empty
};
struct NavigationEntry {
  int id = 0;
  std::string url;
  std::string title;
};
struct DialogOpeningEvent {
  std::string url;
  std::string message;
  std::string type;
  std::string defaultPrompt;
  bool hasBrowserHandler = false;
};

// Fill a record from a decoded object: members of the wrong kind fail,
// missing ones keep the record's value, unknown ones are passed over.
[[nodiscard]] vesk::Status FromJSON(const jsx::Value& v, TargetInfo& out);
[[nodiscard]] vesk::Status FromJSON(const jsx::Value& v, NavigationEntry& out);
[[nodiscard]] vesk::Status FromJSON(const jsx::Value& v, DialogOpeningEvent& out);
jsx::Value ToJSON(const TargetInfo& t);

}  // namespace vesk::cdp
