// A connected TCP stream (optionally under TLS) for the WebSocket and the
// loopback HTTP request: buffered reads, a deadline, and a shutdown that
// wakes whoever is blocked in it. One reader and one writer may use it at
// the same time (the WebSocket serialises its writers itself).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "osutil/unique_fd.h"

namespace vesk::cdp {

class NetStream {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes a connected socket; it is switched to non-blocking mode.
  // `buffered` holds bytes already read from it (past an HTTP request).
  explicit NetStream(osutil::UniqueFd fd, std::string buffered = {});
  // Closes the socket; no other thread may be using the stream.
  ~NetStream();
  NetStream(const NetStream&) = delete;
  NetStream& operator=(const NetStream&) = delete;

  int Fd() const { return fd_.Get(); }

  // Runs a TLS client handshake (TLS 1.2 at least) naming `serverName`,
  // checked against the system's certificates (`SSL_CERT_FILE` names others),
  // bounded by the stream's deadline. Only before the stream is shared.
  [[nodiscard]] Status StartTLS(const std::string& serverName);

  // Every later read and write fails with a time-out once `at` has passed;
  // `Clock::time_point::max()` clears it.
  void SetDeadline(Clock::time_point at) { deadline_.store(at.time_since_epoch().count()); }
  // Writes alone also fail once `at` has passed (the earlier of the two
  // deadlines holds); `Clock::time_point::max()` clears it. Only the writer
  // sets it.
  void SetWriteDeadline(Clock::time_point at) { writeDeadline_.store(at.time_since_epoch().count()); }
  // Ends both directions at once: a blocked read or write returns, and every
  // later one fails. The socket stays open until the destructor.
  void Shutdown();
  bool IsShut() const { return shut_.load(); }

  // Some bytes, from the buffer first; an end of stream is kEndOfStream.
  [[nodiscard]] Result<size_t> ReadSome(char* out, size_t n);
  [[nodiscard]] Status ReadFull(char* out, size_t n);
  // An HTTP message head up to and including its blank line, at most `max`
  // bytes; what follows stays buffered.
  [[nodiscard]] Result<std::string> ReadHead(size_t max);
  // Writes `a` then `b` whole (one system call where it can).
  [[nodiscard]] Status WriteAll(std::string_view a, std::string_view b = {});

 private:
  struct TLS;

  // Waits until the socket is ready for `events` (POLLIN/POLLOUT), the
  // deadline (of a write, when `writing`) passes or the stream is shut down.
  [[nodiscard]] Status wait(short events, bool writing);
  [[nodiscard]] Result<size_t> rawRead(char* out, size_t n);
  [[nodiscard]] Status rawWrite(std::string_view a, std::string_view b);
  [[nodiscard]] Status fill();

  osutil::UniqueFd fd_;
  std::atomic<Clock::rep> deadline_{Clock::time_point::max().time_since_epoch().count()};
  std::atomic<Clock::rep> writeDeadline_{Clock::time_point::max().time_since_epoch().count()};
  std::atomic<bool> shut_{false};
  std::unique_ptr<TLS> tls_;
  // Read buffer: bytes [pos_, end_) are unread. Only the reader touches it.
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// What the stream's reads fail with once the peer has ended its side.
Error ErrEndOfStream();
bool IsEndOfStream(const Error& e);

// The first line and the fields of an HTTP message head.
struct HTTPHead {
  std::string startLine;
  std::vector<std::pair<std::string, std::string>> fields;  // in order, values trimmed
  // The first field of that name (any case), or empty.
  std::string Field(std::string_view name) const;
};
// Parses a head as `NetStream::ReadHead` returns it.
[[nodiscard]] Result<HTTPHead> ParseHTTPHead(std::string_view head);
// The status code of a response line ("HTTP/1.1 101 Switching Protocols").
[[nodiscard]] Result<int> ParseStatusLine(std::string_view line);

}  // namespace vesk::cdp
