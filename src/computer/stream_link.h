// Media from the native helper never travels on the control connection:
// each stream gets a socket of its own. The service sends one request line
// naming the stream, reads one reply line, and from then on the socket
// carries packets only (V264 video, VAUD audio).
//
// A `streamLink` keeps the desktop's video or audio socket alive while
// someone watches or listens: the manager switches it on and off from the
// hubs' hooks and one loop per link dials, attaches and reads until it is
// switched off. Every switch moves the link's epoch on, so a pass that
// began before it drops what it got.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "computer/io.h"
#include "computer/scope.h"
#include "computer/transport.h"
#include "computer/v264.h"
#include "jsx/jsx.h"
#include "osutil/unique_fd.h"

namespace vesk::computer {

// Read buffers of the stream sockets.
inline constexpr size_t kVideoStreamBuffer = 128 * 1024;
inline constexpr size_t kAudioStreamBuffer = 32 * 1024;
// The longest reply line of a stream handshake.
inline constexpr size_t kStreamReplyLimit = 65536;

// A stream socket shared by the loop that reads it and the switch that ends
// it. `Close` wakes a blocked read or write at once; the descriptor itself
// stays open until the last owner lets go, so it is never reused under a
// reader.
class streamSocket {
 public:
  explicit streamSocket(osutil::UniqueFd fd);
  streamSocket(const streamSocket&) = delete;
  streamSocket& operator=(const streamSocket&) = delete;

  int fd() const { return fd_.Get(); }
  // Any number of calls, from any thread.
  void Close();
  bool closed() const { return closed_.load(); }

 private:
  osutil::UniqueFd fd_;
  std::atomic<bool> closed_{false};
};
using streamSocketPtr = std::shared_ptr<streamSocket>;

// Writes all of `bytes` to a socket before `until`; a passed deadline fails
// with `kHelperLate` (`Code::kTimeout`).
[[nodiscard]] vesk::Status writeAllBefore(int fd, std::string_view bytes, std::chrono::steady_clock::time_point until);

// The outcome of a stream handshake: a reader positioned at the first
// packet, or the helper's refusal, or neither (the write, the read or the
// reply's decoding failed; `failure` says which).
struct attachResult {
  std::unique_ptr<lineReader> reader;
  std::optional<HostError> refusal;
  std::optional<Error> failure;
};

// Sends {"id", "method", "params", "token"} as one line (3 s to write it),
// then reads one reply line of at most 64 KiB (within 5 s) through a reader
// of `bufferSize` bytes (at least 16) that then carries the packets. The
// request's bytes are wiped.
attachResult attachStream(streamSocket& conn, int64_t id, std::string_view method, const jsx::Value& params,
                          std::string_view token, size_t bufferSize);

// A one-shot stream's consumer side: the browser live view reads window
// video packets, the browser's tab audio reads VAUD bytes.
class WindowStreamSession {
 public:
  virtual ~WindowStreamSession() = default;
  [[nodiscard]] virtual Result<VideoPacket> ReadPacket() = 0;
  // Ends the stream; reads fail from then on.
  virtual void Close() = 0;
};

class AudioByteStream : public ByteReader {
 public:
  virtual void Close() = 0;
};

// One attached stream socket and its reader; closes the socket when it goes.
class nativeStreamConn final : public WindowStreamSession, public AudioByteStream {
 public:
  nativeStreamConn(streamSocketPtr conn, std::unique_ptr<lineReader> br) : conn_(std::move(conn)), br_(std::move(br)) {}
  ~nativeStreamConn() override { Close(); }
  nativeStreamConn(const nativeStreamConn&) = delete;
  nativeStreamConn& operator=(const nativeStreamConn&) = delete;

  Result<VideoPacket> ReadPacket() override;
  Result<size_t> Read(char* out, size_t n) override;
  void Close() override {
    if (conn_) conn_->Close();
  }

 private:
  streamSocketPtr conn_;
  std::unique_ptr<lineReader> br_;
};

// One of the manager's two links (video, audio); every field is guarded by
// the manager's `mu_`.
struct streamLink {
  uint64_t epoch = 0;          // moves on at every switch
  std::optional<Scope> ctx;    // while switched on
  CancelFunc cancel;           // ends `ctx`
  streamSocketPtr conn;        // the socket of the current pass
  bool running = false;        // a loop serves this link

  // Switches on (a fresh scope) or off; the caller holds the manager's
  // lock. The returned function ends the old scope and closes the old
  // socket: call it after the lock is released.
  [[nodiscard]] std::function<void()> switchLocked(bool on);
};

// One pass of a link's loop over an attached socket: it attaches, reads
// until the stream ends and says how long to wait before the next pass.
using streamBody = std::function<std::chrono::milliseconds(const Scope& ctx, const streamSocketPtr& conn,
                                                           const std::string& token, const std::string& displayID)>;

}  // namespace vesk::computer
