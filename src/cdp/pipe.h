// A browser's DevTools over the pipe it is started with
// (`--remote-debugging-pipe`: it reads commands on descriptor 3 and writes
// on 4, each message ended by a NUL byte), so that it opens no debugging
// port anyone on the machine could reach. Several conversations share the
// one pipe: the service's own at browser level, and one browser session
// (flat mode) per outside client, whose ids are mapped and whose sessions
// are routed back to it alone.
//
//   auto ends = TRY(BrowserPipe::MakeEnds());        // ends.browsers → fds 3 and 4
//   auto pipe = BrowserPipe::Start(std::move(ends.ours));
//   auto client = Client::Over(TRY(pipe->OpenRoot()), onEvent, onClose);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/ctx.h"
#include "base/error.h"
#include "cdp/ws.h"  // kCutHead
#include "jsx/jsx.h"
#include "osutil/unique_fd.h"

namespace vesk::cdp {

// One message of a conversation. `cut`: it passed the size cap, so only its
// first `kCutHead` bytes are in `payload` and the rest was skipped.
struct Incoming {
  std::string payload;
  bool cut = false;
};

// What a call whose reply passed the size cap fails with.
inline constexpr std::string_view kReplyTooLargeText = "浏览器回复超过 32 MiB 上限，已丢弃";

// What a call fails with while its conversation has too many waiting.
inline constexpr std::string_view kTooManyPendingText = "等待浏览器答复的调用过多，已拒绝";

// The "id" a reply opens with (the browser writes it first), from the head
// of its text; 0 when there is none.
int64_t LeadingReplyID(std::string_view head);

// One DevTools conversation: whole messages both ways.
class MessageConn {
 public:
  virtual ~MessageConn() = default;
  // The next message; fails with the end of stream (or why the connection
  // ended) once it is over. One reader at a time.
  [[nodiscard]] virtual Result<Incoming> Read() = 0;
  // One message; any number of writers.
  [[nodiscard]] virtual Status Write(std::string_view msg) = 0;
  // Ends the conversation; a blocked `Read` returns. Any thread, any time.
  virtual void Close() = 0;
};

class WSConn;
// A WebSocket as a conversation.
std::unique_ptr<MessageConn> OverWS(std::unique_ptr<WSConn> ws);

// How an outside conversation is held.
struct SessionOptions {
  // Its calls that may wait for the browser's reply at once; a call past it
  // is answered with an error without reaching the browser. 0: no bound.
  size_t maxPending = 0;
  // When set, every message of the conversation goes here, on the thread
  // that routes it, instead of waiting for `Read`; `onEnd` runs once when
  // the conversation ends, whichever side ended it.
  std::function<void(Incoming)> onMessage;
  std::function<void()> onEnd;
};

class BrowserPipe {
 public:
  // A connected socket pair: `browsers` goes on the browser's descriptors
  // 3 and 4, `ours` to `Start`.
  struct Ends {
    osutil::UniqueFd ours;
    osutil::UniqueFd browsers;
  };
  [[nodiscard]] static Result<Ends> MakeEnds();
  // Starts reading our end. A message longer than `maxMessage` fails only
  // the call it answers.
  static std::shared_ptr<BrowserPipe> Start(osutil::UniqueFd ours, size_t maxMessage = 32u << 20);
  // Closes the pipe and waits for its reader.
  ~BrowserPipe();
  BrowserPipe(const BrowserPipe&) = delete;
  BrowserPipe& operator=(const BrowserPipe&) = delete;

  // The service's own conversation at browser level: every event that no
  // outside client's session owns. A newer one ends the one before.
  [[nodiscard]] Result<std::unique_ptr<MessageConn>> OpenRoot();
  // An outside client's conversation: a session of its own on the browser
  // target (`targetID` empty) or on that target. What it sends without a
  // session goes to that session; what comes on it and on the sessions it
  // opens reaches this conversation alone. Closing it detaches them.
  [[nodiscard]] Result<std::unique_ptr<MessageConn>> OpenSession(const agent::Ctx& ctx, std::string_view targetID,
                                                                 SessionOptions opts = {});
  // A command of the pipe's own, outside every conversation: its raw
  // "result".
  [[nodiscard]] Result<std::string> Call(const agent::Ctx& ctx, std::string_view method,
                                         const jsx::Value& params = {});

  // Whether the browser's end is gone (or `Close` ran).
  bool Ended() const;
  // Calls sent to the browser that wait for its reply, of every
  // conversation and of the pipe's own.
  size_t PendingCalls() const;
  // Ends every conversation; safe to call again.
  void Close();

  struct Impl;

 private:
  explicit BrowserPipe(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace vesk::cdp
