// The control connection to the native desktop-control helper: one JSON
// object per line over a local stream socket. Requests carry an id, the
// method, its params and the shared token; replies come back in any order
// and are matched by id; lines without an id are the helper's notices.
//
//   auto c = newHostClient(std::move(fd), hooks);
//   auto r = c->call(scope, token, "env.probe", {});   // the reply's result
//   c->close();
//
// Any thread may call; lines go out one at a time and whole. Hooks run on
// the client's one reader thread, one at a time, in the order of the
// notices: a hook that waits for a reply of the same client never gets it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "computer/io.h"
#include "computer/scope.h"
#include "computerapi/status.h"
#include "jsx/jsx.h"
#include "osutil/unique_fd.h"

namespace vesk::computer {

// A failure the helper answered; its text is `Message`. Callers that react
// to a code ("host_upgrading", "screen_locked", "permission_denied",
// "high_risk_confirm", "aborted", ...) read `Code`.
struct HostError {
  std::string Code;
  std::string Message;
};

// The connection failed, timed out or was cancelled. The text is `message`
// when set, else it follows the cause: an emergency stop's own text, "电脑未
// 及时响应，请稍后重试" for a passed deadline, "操作已取消" for a
// cancellation, "电脑未响应，请稍后重试" for anything else or no cause.
struct ConnectionError {
  std::string message;
  std::optional<Error> cause;
  std::string Text() const;
};

// What talking to the helper can fail with: its answer, the connection, or
// any other error (a closed manager, a file, a launch) as it is.
class HelperError {
 public:
  HelperError(Error e) : v_(std::move(e)) {}  // NOLINT: every plain error is one
  HelperError(HostError e) : v_(std::move(e)) {}  // NOLINT
  HelperError(ConnectionError e) : v_(std::move(e)) {}  // NOLINT

  const HostError* host() const { return std::get_if<HostError>(&v_); }
  const ConnectionError* connection() const { return std::get_if<ConnectionError>(&v_); }
  // The helper answered with this code.
  bool IsHost(std::string_view code) const { return host() && host()->Code == code; }
  std::string Text() const;
  // The project's error with that text: a helper's answer is unavailable
  // (permission refused for "permission_denied"), a connection error a
  // time-out, a cancellation or unavailable.
  Error ToError() const;

 private:
  std::variant<Error, HostError, ConnectionError> v_;
};

template <class T = void>
using HelperResult = std::expected<T, HelperError>;

// Texts of the connection.
inline constexpr std::string_view kHelperNoAnswer = "电脑未响应，请稍后重试";
inline constexpr std::string_view kHelperLate = "电脑未及时响应，请稍后重试";
inline constexpr std::string_view kHelperTooLarge = "电脑返回的数据过大，请缩小操作范围后重试";

// The longest line the helper may send on the control connection.
inline constexpr size_t kHelperLineLimit = size_t{16} << 20;

// Reads and, when it is missing or shorter than 32 characters, creates
// `<home>/computer.token`: 64 lower-case hexadecimal characters from the
// system's random source and a line feed, written atomically, owner-only.
// The home is made (0700) first. The token, trimmed.
[[nodiscard]] Result<std::string> ensureAuthToken(const std::string& home);

// A buffered reader over a connected socket (blocking or not). It keeps
// the socket open only as long as its owner does; it never closes it.
class lineReader final : public ByteReader {
 public:
  lineReader(int fd, size_t bufferSize);
  lineReader(const lineReader&) = delete;
  lineReader& operator=(const lineReader&) = delete;

  Result<size_t> Read(char* out, size_t n) override;
  // Reads that wait past `until` fail with `kHelperLate` (`Code::kTimeout`);
  // none: they wait as long as it takes.
  void SetDeadline(std::optional<std::chrono::steady_clock::time_point> until) { deadline_ = until; }

 private:
  friend Result<std::string> readBoundedLine(lineReader& r, size_t limit);
  [[nodiscard]] vesk::Status fill();
  [[nodiscard]] Result<size_t> recvInto(char* out, size_t n);

  int fd_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::vector<char> buf_;
  size_t start_ = 0;  // unread bytes are [start_, end_)
  size_t end_ = 0;
};

// One line without its line feed. A line longer than `limit` fails with
// `kHelperTooLarge` (`Code::kTooLarge`); the end of the stream after some
// bytes ends the last line, before any byte it is `EndOfStream`.
[[nodiscard]] Result<std::string> readBoundedLine(lineReader& r, size_t limit);

// What the helper's "event.display" notice says.
struct displayNotice {
  std::optional<computerapi::VirtualDisplayState> virtualDisplay;
  std::vector<computerapi::DisplayInfo> displays;  // empty when the notice had none
  std::string activeDisplayID;
};

// The notices, each hook optional. "event.cursor", "event.cursorShape" and
// "event.display" are dropped when their params do not decode;
// "event.paused" and "event.aborted" are passed with what decoded.
struct hostHooks {
  std::function<void(std::string reason)> onAbort;
  std::function<void(std::string reason, int64_t autoStopAtMs)> onPaused;
  std::function<void()> onResumed;
  std::function<void(computerapi::CursorState)> onCursor;
  std::function<void(std::string shape)> onCursorShape;
  std::function<void(displayNotice)> onDisplay;
  // The read side ended (the helper hung up, a read failed, a line was too
  // long, or the client was closed); once, after the client closed.
  std::function<void()> onDisconnect;
};

class hostClient {
 public:
  // Closes the connection and waits for the reader, unless the last owner
  // lets go inside a hook: the reader then ends by itself and runs no
  // further hook.
  ~hostClient();
  hostClient(const hostClient&) = delete;
  hostClient& operator=(const hostClient&) = delete;

  // Sends one request (absent `params` are left out, an empty token too)
  // and waits for its reply: the reply's result, absent when it had none.
  // Fails with the helper's `HostError`; with a `ConnectionError` when the
  // client is closed or closes meanwhile, when the write fails (which
  // breaks the connection; a write blocked for 5 s counts as failed), or
  // when `scope` ends first (caused by its cause; a late reply is dropped).
  // The request's bytes are overwritten with zeros before it returns.
  [[nodiscard]] HelperResult<jsx::Value> call(const Scope& scope, std::string_view token, std::string_view method,
                                              const jsx::Value& params);
  // Ends the connection once and fails every waiting call; any number of
  // calls, from any thread.
  void close();
  // Until the read side has ended.
  bool alive() const;
  // Waits until the read side has ended or `scope` ends; whether it ended.
  bool waitDone(const Scope& scope) const;

  struct State;

 private:
  friend std::shared_ptr<hostClient> newHostClient(osutil::UniqueFd conn, hostHooks hooks);
  explicit hostClient(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

// One request as a line with its line feed: {"id", "method", "params",
// "token"}, absent params and an empty token left out. The caller wipes it.
[[nodiscard]] Result<std::string> requestLine(int64_t id, std::string_view method, const jsx::Value& params,
                                              std::string_view token);

// A client over a connected socket; its reader starts at once.
std::shared_ptr<hostClient> newHostClient(osutil::UniqueFd conn, hostHooks hooks);

}  // namespace vesk::computer
