// The service's own view of one HTTP exchange, free of the network library:
// the request as read by an entry, the reply a handler fills in, and the
// seam through which long-lived streams leave the worker pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "jsx/jsx.h"
#include "osutil/unique_fd.h"
#include "server/core/core.h"

namespace vesk::localipc {
class Peer;
}  // namespace vesk::localipc

namespace vesk::server {

// Header name/value pairs in order; a name may repeat.
using Headers = std::vector<std::pair<std::string, std::string>>;

// Where a request's handler runs: inline on the connection's I/O thread when
// it never blocks (memory only, a few microseconds), else on the bounded
// worker pool (provider calls, process starts, file and store I/O, body
// streams).
enum class Runs { kWorker = 0, kInline = 1 };

// The body of a streamed upload, read by its handler, which runs on a worker.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to `n` bytes of the body into `out`; 0 once the body has ended.
  // Fails when the client goes away, sends a malformed body or is too slow.
  [[nodiscard]] virtual Result<size_t> Read(char* out, size_t n) = 0;
};

// Where the entry puts a streamed body that it reads for its handler
// (`Reply::ReadBodyThen`), on the connection's I/O thread: it must not wait
// on anything but its own file.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // The next bytes of the body; false when the sink wants no more (it knows
  // why), which leaves the rest on the wire.
  virtual bool Take(std::string_view bytes) = 0;
};

// Canonical header form ("content-type" → "Content-Type").
std::string CanonicalHeader(std::string_view name);
// `hdr`: names and values in turns; a last name without a value is ignored.
Headers Hdr(std::initializer_list<std::string_view> pairs);

// What lets a long body be read on: a held place (kept while the request
// lives), or the refusal to answer instead, the rest left unread.
struct BodyAdmission {
  std::shared_ptr<void> hold;
  int status = 0;
  std::string error;
  int retryAfter = 0;  // seconds; 0: no Retry-After
};

struct Request {
  Entry entry = Entry::kLocal;
  std::string method;    // as sent, e.g. "GET"
  std::string target;    // as sent: escaped path, "?" and the raw query
  std::string path;      // the escaped path (never decoded)
  std::string rawQuery;  // after "?", without it
  Headers headers;
  std::string body;      // what the entry read (see the flags)
  bool bodyRead = false;      // false for streamed uploads: the body is still on the wire
  bool bodyTooLarge = false;  // more than the path's limit was sent
  bool bodyError = false;     // the body could not be read
  BodyAdmission bodyAdmission;  // a long body's place, or its refusal (`status`)
  bool tunneled = false;      // arrived through the reverse tunnel
  std::string remote;         // the TCP peer as "host:port" ("[v6]:port"); "" on the admin socket
  std::string local;          // our end of the connection, in the same form
  // The admin socket's caller, taken when the connection was accepted; none elsewhere.
  std::shared_ptr<const localipc::Peer> peer;
  // Streamed uploads with a body: where their handler reads it. Valid only
  // while the handler runs.
  std::shared_ptr<BodyReader> bodyReader;
  // Stops once the client has gone (closed or reset its connection) while
  // the handler runs on a worker; a handler that sees it may give up, and
  // no reply is written. Never stops for inline handlers, streamed uploads
  // or requests whose body was left unread.
  std::stop_token gone;

  // The first value of `name` (any case), or "".
  std::string Header(std::string_view name) const;
  // The same without a copy; valid while `headers` is unchanged.
  std::string_view HeaderView(std::string_view name) const;
  std::vector<std::string> HeaderValues(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// A long-lived reply (event stream, media) that needs no worker: the handler
// starts it and returns; any thread may then write to it. Writes are queued
// per connection; a write of any size is taken while the backlog is under
// the bound, and a client whose backlog is past it is dropped.
class Stream {
 public:
  virtual ~Stream() = default;
  // Queues bytes; false once the stream is closed or the client lags.
  virtual bool Write(std::string bytes) = 0;
  // Queues shared bytes without copying them (one encoded frame for every
  // stream), as one write; the holders must not change them.
  virtual bool WriteChunks(std::vector<std::shared_ptr<const std::string>> chunks) {
    std::string all;
    for (const auto& c : chunks) all += *c;
    return Write(std::move(all));
  }
  // As `WriteChunks` for a frame that makes any older one moot (the whole
  // overview or its patch): a queued frame that has not started going out
  // is replaced by this one, so a slow reader gets the newest state instead
  // of a growing backlog. Frames do not count against the bound.
  virtual bool WriteFrame(std::vector<std::shared_ptr<const std::string>> chunks) {
    return WriteChunks(std::move(chunks));
  }
  // A frame written by `WriteFrame` is still queued: the next one replaces
  // it, so it must stand on its own (no patch against the queued one).
  virtual bool FramePending() const { return false; }
  // Ends the stream after the queued bytes are written.
  virtual void Close() = 0;
  virtual bool Closed() const = 0;
  // Runs once when the stream ends, for whatever reason (possibly at once).
  virtual void OnClose(std::function<void()> fn) = 0;
  // Blocks the calling thread (never an I/O thread) until fewer than
  // `below` bytes wait to go out; false once the stream is closed. A writer
  // that copies from elsewhere waits here instead of being dropped.
  virtual bool WaitRoom(std::size_t below) {
    (void)below;
    return !Closed();
  }
  // `WaitRoom` for at most `limit`: false also when the backlog is still
  // there then (a viewer that stopped reading).
  virtual bool WaitRoomFor(std::size_t below, std::chrono::nanoseconds limit) {
    (void)limit;
    return WaitRoom(below);
  }
};

// An accepted WebSocket, driven by its handler on a worker: one message is
// read or written at a time.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  struct Message {
    std::string data;
    bool text = false;
  };
  // The next message; fails once the peer or `Close` ended the connection,
  // or a message passed the read limit.
  [[nodiscard]] virtual Result<Message> Read() = 0;
  // One text message, given up (and the connection with it) when it is not
  // written within `deadline`.
  [[nodiscard]] virtual Status Write(std::string_view text, std::chrono::milliseconds deadline) = 0;
  // One message of either kind, under the same rule.
  [[nodiscard]] virtual Status Send(const Message& m, std::chrono::milliseconds deadline) = 0;
  // The closing handshake with `code` and no reason, given up after
  // `deadline`; a waiting `Read` then fails.
  virtual void CloseWith(uint16_t code, std::chrono::milliseconds deadline) = 0;
  // Ends the connection at once, without a closing handshake; a waiting
  // `Read` fails. Any thread may call it.
  virtual void Close() = 0;
};
using WebSocketRun = std::function<void(std::shared_ptr<WebSocket>)>;

// A reply body read from an open file while it is written, so that no reply
// holds a large file in memory: pieces in order, each either bytes of its
// own (the framing of a multipart reply) or a byte range of the file.
struct FileBody {
  struct Piece {
    std::string bytes;
    bool ranged = false;  // a range of the file rather than `bytes`
    int64_t offset = 0, length = 0;
  };
  std::shared_ptr<osutil::UniqueFd> fd;
  std::vector<Piece> pieces;
  int64_t Length() const {
    int64_t n = 0;
    for (const Piece& p : pieces) n += p.ranged ? p.length : static_cast<int64_t>(p.bytes.size());
    return n;
  }
};

// What a handler answers. The entry writes it after the handler returns.
class Reply {
 public:
  explicit Reply(const Request& r) : r(r) {}
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  const Request& r;

  // `send` with a JSON value (Content-Type "application/json; charset=utf-8").
  void Send(int status, const jsx::Value& v, Headers h = {});
  // `send` with bytes; the Content-Type comes from `h` (none when absent).
  void SendBytes(int status, std::string body, Headers h = {});
  // Whether `SendBytes` would compress a body of `size` bytes with `h`.
  bool Compresses(size_t size, const Headers& h) const;
  // `SendBytes` for the first `size` bytes of an open file, with the same
  // headers, the body read from the file as it is written: only for a body
  // `SendBytes` would not compress.
  void SendFileBytes(int status, std::shared_ptr<osutil::UniqueFd> fd, int64_t size, Headers h = {});
  // The same for bytes that `owner` keeps and nobody changes, with their
  // gzip form beside them (`gzipped` is asked for it only where `SendBytes`
  // would compress; `owner` keeps it too): the reply holds `owner` instead
  // of a copy.
  using SharedBytes = std::shared_ptr<const std::string>;
  void SendKeptGzip(int status, std::shared_ptr<const void> owner, const std::string& body,
                    const std::function<const std::string&()>& gzipped, Headers h = {});
  // A body read from `file` as it is written, with its length; the
  // security headers and "no-store" unless `h` replaces them; never
  // compressed.
  void SendFile(int status, FileBody file, Headers h = {});
  // An object whose `error` member is `message`, with `status`, or 507 when
  // the message names a full disk as its cause.
  void Fail(int status, std::string_view message);
  // The same for a failure: `context` and its message with `status`, or
  // with 507 when a write failed for want of space.
  void Fail(int status, const Error& err, std::string_view context = {});
  // 304 with the security headers and `h`, no body, no length.
  void NotModified(Headers h);
  // Takes the connection for a long-lived reply with the security headers,
  // "no-store" and `h`; the body has no length and ends when the stream does.
  // Null when the entry cannot stream (the reply was already written).
  std::shared_ptr<Stream> StartStream(int status, Headers h);
  // The same with exactly the headers given (another host's reply passed
  // on): nothing is added and repeated names stay.
  std::shared_ptr<Stream> StartRelayed(int status, Headers h);

  // Has the entry accept the request's WebSocket upgrade (a refused one is
  // answered by the WebSocket layer) and then run `run` on a worker with
  // it; messages longer than `readLimit` end the connection.
  void AcceptWebSocket(std::size_t readLimit, WebSocketRun run);

  // For a streamed body whose handler has checked all it can before the
  // first byte: the entry reads the body into `sink` on the connection,
  // holding no worker, as far as its read-ahead goes, then runs `rest` on a
  // worker with a new reply to the same request. `rest` reads whatever is
  // left from `bodyReader`, which also tells it whether the body came whole.
  void ReadBodyThen(std::shared_ptr<BodySink> sink, std::function<void(Reply&)> rest);

  bool Written() const { return written_; }

  // Filled by the calls above; read by the entry.
  int status = 0;
  Headers headers;
  std::string body;
  SharedBytes kept;  // set by `SendKeptGzip`: the body, `body` is then empty
  bool noLength = false;  // 304: no Content-Length
  std::shared_ptr<FileBody> file;  // set by `SendFile`; `body` is then empty
  // Set by `StartStream`; the entry completes it with its connection.
  std::function<std::shared_ptr<Stream>(int, const Headers&)> streamStarter;
  std::shared_ptr<Stream> stream;
  WebSocketRun webSocket;  // set by `AcceptWebSocket`
  std::size_t webSocketLimit = 0;
  std::shared_ptr<BodySink> bodySink;     // set by `ReadBodyThen`
  std::function<void(Reply&)> afterBody;  // set by `ReadBodyThen`
  // Told the body bytes as the entry writes them, for a 200 or 206 reply
  // only (the traffic statistics); empty: nobody counts.
  std::function<void(int64_t bytes)> counted;

 private:
  // The headers of `send` for a body of `size` bytes, and whether it goes
  // compressed; then the reply's fields.
  Headers sendHeaders(size_t size, Headers& h, bool& gzip) const;
  // A body of `size` bytes with `h` may go compressed: the reply varies by
  // Accept-Encoding.
  bool varies(size_t size, const Headers& h) const;
  void finish(int status, Headers headers, std::string body, SharedBytes kept);

  bool written_ = false;
};

// --- request header helpers -------------------------------------------------

// `cookie`: the value of the first cookie named exactly `name`, or "".
std::string Cookie(const Request& r, std::string_view name);
// `badOrigin`: an Origin whose host (with port) is not the request's Host.
bool BadOrigin(const Request& r);
// `inputOriginAllowed`: exactly one Origin, the entry's own scheme with the
// request's Host (the input channels' own check).
bool InputOriginAllowed(const Request& r);
bool IsZippable(std::string_view contentType);
bool WantsGzip(const Request* r);
std::string GzipBytes(std::string_view body);
// A strong ETag: the first 8 bytes of SHA-256 in hex, quoted.
std::string ComputeETag(std::string_view body);
std::optional<std::string> NormalizeETag(std::string_view tag);
bool ETagMatches(const std::vector<std::string>& ifNoneMatch, std::string_view etag);

// Serves an open regular file of `size` bytes as standard HTTP file serving
// does: Last-Modified, Accept-Ranges, single and multiple byte ranges (206),
// If-Match and If-Unmodified-Since (412), If-None-Match and
// If-Modified-Since (304), If-Range, and unsatisfiable ranges (416). `h`
// holds Content-Type, ETag and the caller's other headers; the type is never
// sniffed.
void ServeContent(Reply& x, osutil::UniqueFd fd, int64_t size, std::chrono::system_clock::time_point mtime,
                  Headers h);
// An HTTP date (IMF-fixdate, RFC 850 or asctime form); none when it is none.
std::optional<std::chrono::system_clock::time_point> ParseHTTPTime(std::string_view s);
std::string FormatHTTPTime(std::chrono::system_clock::time_point t);

// The fixed headers of every reply.
const Headers& SecurityHeaders();
// Content-Type of a web file by extension, "" when unknown.
std::string_view WebContentType(std::string_view path);

}  // namespace vesk::server
