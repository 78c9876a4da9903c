// JSON-RPC 2.0 over a pair of byte streams, one JSON object per line: the
// transport under every agent that runs as a child process and speaks
// JSON-RPC on its standard input and output. The connection numbers and
// matches outgoing calls, hands incoming notifications over one at a time in
// arrival order, runs incoming requests on threads of their own, and ends
// exactly once, failing every call still waiting. It knows no methods.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "jsonrpc/raw.h"
#include "osutil/unique_fd.h"

namespace vesk::jsonrpc {

// The error object of a JSON-RPC reply.
struct RPCError {
  int64_t code = 0;
  std::string message;
  RawJSON data;  // empty when absent

  // "jsonrpc error %d: %s", with " (%s)" and the trimmed data when the data
  // says something the message does not.
  std::string Text() const;
};

// The failure of a call: its text and code, and the peer's error object when
// the peer answered with one (so callers can ask for its code).
struct CallError {
  Error err;
  std::optional<RPCError> rpc;

  CallError(Error e) : err(std::move(e)) {}  // NOLINT: lets TRY pass plain errors on
  explicit CallError(RPCError r);
  const std::string& message() const { return err.message; }
};
template <class T>
using CallResult = std::expected<T, CallError>;
using CallStatus = std::expected<void, CallError>;

// The one error of a connection that its owner closed or whose peer reached
// the end of its output: "jsonrpc connection closed" (`Code::kUnavailable`).
const Error& ErrConnClosed();
bool IsConnClosed(const Error& err);
bool IsConnClosed(const CallError& err);

// A broadcast signal that fires once; copies share it.
class Signal {
 public:
  Signal();
  void Fire() const;
  bool Fired() const;
  void Wait() const;
  // True when it fired within `timeout`.
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  // True when it fired before the context ended.
  bool WaitCtx(const Ctx& ctx) const;
  // The same signal.
  friend bool operator==(const Signal&, const Signal&) = default;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct ConnOptions {
  bool omitJSONRPC = false;  // leave "jsonrpc":"2.0" out of what we write
  // The longest incoming line, its line feed counted; 0 or less: 256 MiB.
  int64_t maxLineBytes = 0;
  // Start request handlers in order with the notifications (after every
  // notification that arrived before them has been handled).
  bool serializeRequests = false;
  // Run request handlers on the dispatch thread itself, in order with the
  // notifications: a request is handled before any notification that came
  // after it. Only for handlers that never block (they answer later).
  bool inlineRequests = false;
};

inline constexpr int64_t kDefaultMaxLineBytes = int64_t{256} << 20;

// The owner's callbacks; either may be empty. Both run with no lock of the
// connection held and may call back into it, except that `onNotify` must not
// call `FlushNotifications`, which waits for the thread it runs on.
struct Handlers {
  // Each incoming notification, in arrival order, on the dispatch thread.
  std::function<void(std::string method, RawJSON params)> onNotify;
  // Each incoming request, on a thread of its own; answer it (now, later or
  // never) with `Respond` or `RespondError` and the same raw id.
  std::function<void(RawJSON id, std::string method, RawJSON params)> onRequest;
};

// Decodes a call's raw result into the caller's target.
using ResultDecoder = std::function<Status(std::string_view raw)>;
// Waits for a started call to end; yields its error, none on success. Call
// it once, from any thread.
using CallWait = std::function<CallStatus()>;

// Reads lines from a descriptor through a 64 KiB buffer, and gives up when
// a wake descriptor becomes readable.
class LineReader {
 public:
  explicit LineReader(int fd, int wakeFd = -1) : fd_(fd), wakeFd_(wakeFd) {}

  struct Line {
    std::string text;          // trimmed of white space; may be empty
    std::optional<Error> err;  // why reading stopped; `ErrEOF()` at the end
  };
  // Reads through the next line feed. A line that, its line feed counted,
  // would be longer than `max` yields no text and the error "jsonrpc frame
  // exceeds %d bytes". The last line before the end comes with the end.
  Line ReadLineLimited(int64_t max);

  static const Error& ErrEOF();

 private:
  int fd_;
  int wakeFd_;
  std::string buf_ = std::string(64 << 10, '\0');
  size_t start_ = 0, end_ = 0;
};

// Thread-safe. The destructor closes the connection and waits for its read
// and dispatch threads (not for request handlers still running); destroy it
// from no callback of its own other than `onRequest`'s thread.
class Conn {
 public:
  // Takes both descriptors (the peer's output `r`, its input `w`) and starts
  // the read and dispatch threads. Fails only when the system is out of
  // descriptors for the connection's wake-up.
  [[nodiscard]] static Result<std::unique_ptr<Conn>> New(osutil::UniqueFd r, osutil::UniqueFd w,
                                                         Handlers handlers, ConnOptions opts = {});
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends a request and returns at once with its wait operation. `params`
  // is raw JSON, none for no params; `result` decodes a non-null result.
  [[nodiscard]] CallResult<CallWait> StartCall(const Ctx& ctx, std::string_view method,
                                               std::optional<std::string_view> params,
                                               ResultDecoder result);
  [[nodiscard]] CallStatus Call(const Ctx& ctx, std::string_view method,
                                std::optional<std::string_view> params, ResultDecoder result);
  [[nodiscard]] Status Notify(std::string_view method, std::optional<std::string_view> params);
  // Answers the peer's request `id` (the raw id given to `onRequest`); no
  // result is written as null.
  [[nodiscard]] Status Respond(std::string_view id, std::optional<std::string_view> result);
  [[nodiscard]] Status RespondError(std::string_view id, int64_t code, std::string_view message);

  // Returns once every notification queued before the call has been handed
  // to `onNotify`, the connection has ended or `ctx` has ended.
  void FlushNotifications(const Ctx& ctx = Ctx::Background());

  // Fires once when the connection ends.
  Signal Done() const;
  // The first error that ended the connection, else `ErrConnClosed()`.
  Error Err() const;
  // Ends the connection with `ErrConnClosed()` and closes both streams,
  // without waiting for a writer blocked on a full pipe (it gives up) or for
  // the threads. Yields the error of closing `w`, else that of closing `r`.
  Status Close();

  struct Impl;

 private:
  friend class Process;
  explicit Conn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  // Ends the connection with `err` as if the peer's output had failed.
  void abortRead(Error err);

  std::shared_ptr<Impl> impl_;
};

}  // namespace vesk::jsonrpc
