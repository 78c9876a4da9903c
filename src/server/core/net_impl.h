// What net.cpp shares with the per-stream files that compile the connection
// coroutine (net_serve.h, net_serve_*.cpp): the inside of `Net` and the
// types its members use. Nothing outside the network code includes it.
#pragma once

#include <climits>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/tasks.h"
#include "server/core/net.h"
#include "server/core/net_ws.h"

namespace vesk::server {
namespace netimpl {

using namespace netstreams;

// Handlers run on a `WorkerPool` so that a slow one never blocks an I/O
// thread. Its queue cannot grow past the number of connections: each
// connection has at most one request at a worker.
using vesk::WorkerPool;

struct CertKey;  // net.cpp

// ---- long-lived replies ----------------------------------------------------

// Handlers and the service's hubs may keep a stream after its connection
// and even the whole service are gone, so everything it holds of the
// io_context is let go at `End`, and nothing is posted there afterwards.
class StreamImpl : public Stream, public std::enable_shared_from_this<StreamImpl> {
 public:
  StreamImpl(Strand strand, std::size_t limit) : strand_(strand), limit_(limit) {
    wake_.emplace(strand);
    wake_->expires_at(asio::steady_timer::time_point::max());
  }
  bool Write(std::string bytes) override {
    return WriteChunks({std::make_shared<const std::string>(std::move(bytes))});
  }
  bool WriteChunks(std::vector<std::shared_ptr<const std::string>> chunks) override {
    return Queue(std::move(chunks), false);
  }
  bool WriteFrame(std::vector<std::shared_ptr<const std::string>> chunks) override {
    return Queue(std::move(chunks), true);
  }
  bool FramePending() const override {
    std::lock_guard lock(mu_);
    return frameChunks_ > 0;
  }
  void Close() override {
    std::lock_guard lock(mu_);
    if (closing_) return;
    closing_ = true;
    room_.notify_all();
    PokeLocked();
  }
  bool WaitRoom(std::size_t below) override {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return closing_ || ended_ || queued_ < below; });
    return !(closing_ || ended_);
  }
  bool WaitRoomFor(std::size_t below, std::chrono::nanoseconds limit) override {
    std::unique_lock lock(mu_);
    const bool room = room_.wait_for(lock, limit, [&] { return closing_ || ended_ || queued_ < below; });
    return room && !(closing_ || ended_);
  }
  bool Closed() const override {
    std::lock_guard lock(mu_);
    return closing_ || ended_;
  }
  void OnClose(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      if (!ended_) {
        onClose_.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }

  // Called on the strand.
  std::deque<std::shared_ptr<const std::string>> TakeQueued(bool& closing) {
    std::lock_guard lock(mu_);
    std::deque<std::shared_ptr<const std::string>> out;
    out.swap(queue_);
    queued_ = 0;
    frameAt_ = frameChunks_ = 0;
    closing = closing_;
    room_.notify_all();
    return out;
  }
  bool HasWork() {
    std::lock_guard lock(mu_);
    return closing_ || !queue_.empty();
  }
  asio::steady_timer& wake() { return *wake_; }  // before `End` only
  void ClientGone() {
    std::lock_guard lock(mu_);
    if (ended_) return;
    closing_ = true;
    room_.notify_all();
    PokeLocked();
  }
  // On the strand, or while the io_context tears down the connection.
  void End() {
    std::vector<std::function<void()>> fns;
    std::optional<Strand> strand;
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      ended_ = true;
      closing_ = true;
      room_.notify_all();
      queue_.clear();
      fns.swap(onClose_);
      strand.swap(strand_);
    }
    wake_.reset();
    strand.reset();
    for (auto& fn : fns) fn();
  }

 private:
  // The bound is on the backlog before the write, so an event larger than
  // it still goes out (a large overview, a long tool output) while a reader
  // that stops reading is dropped once its backlog passes it.
  bool Queue(std::vector<std::shared_ptr<const std::string>> chunks, bool frame) {
    std::size_t n = 0;
    for (const auto& c : chunks) n += c->size();
    std::lock_guard lock(mu_);
    if (closing_ || ended_) return false;
    if (!frame && queued_ >= limit_) {
      // The client lags: drop it rather than grow memory.
      closing_ = true;
      queue_.clear();
      queued_ = 0;
      frameAt_ = frameChunks_ = 0;
      dropped_ = true;
    } else if (frame) {
      if (frameChunks_ > 0) {
        auto first = queue_.begin() + static_cast<std::ptrdiff_t>(frameAt_);
        queue_.erase(first, first + static_cast<std::ptrdiff_t>(frameChunks_));
      }
      frameAt_ = queue_.size();
      frameChunks_ = chunks.size();
      for (auto& c : chunks) queue_.push_back(std::move(c));
    } else {
      queued_ += n;
      for (auto& c : chunks) queue_.push_back(std::move(c));
    }
    PokeLocked();
    return !dropped_;
  }
  // Under `mu_`, so that `End` cannot slip in between the check of `ended_`
  // and the post.
  void PokeLocked() {
    asio::post(*strand_, [self = shared_from_this()] {
      if (self->wake_) self->wake_->cancel();
    });
  }
  std::optional<Strand> strand_;            // guarded by mu_; empty once ended
  std::optional<asio::steady_timer> wake_;  // used on the strand only; empty once ended
  const std::size_t limit_;
  mutable std::mutex mu_;
  std::condition_variable room_;  // the backlog shrank or the stream ended
  std::deque<std::shared_ptr<const std::string>> queue_;  // guarded by mu_
  std::size_t queued_ = 0;         // guarded by mu_; bytes of the non-frame chunks
  // guarded by mu_: where the queued frame's chunks sit in `queue_` (none
  // when `frameChunks_` is 0)
  std::size_t frameAt_ = 0, frameChunks_ = 0;
  bool closing_ = false;           // guarded by mu_
  bool ended_ = false;             // guarded by mu_
  std::atomic<bool> dropped_ = false;
  std::vector<std::function<void()>> onClose_;  // guarded by mu_
};

// ---- one server (entry) ----------------------------------------------------

// The connection's share of a long-lived reply. Dropping it ends the stream
// however the connection goes, even when its frame is destroyed with the
// io_context, so the close callbacks run and other holders stop writing.
class StreamHold {
 public:
  StreamHold() = default;
  explicit StreamHold(std::shared_ptr<StreamImpl> s) : s_(std::move(s)) {}
  StreamHold(StreamHold&& o) noexcept : s_(std::move(o.s_)) {}
  StreamHold& operator=(StreamHold&& o) noexcept {
    if (this != &o) {
      Release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~StreamHold() { Release(); }
  const std::shared_ptr<StreamImpl>& get() const { return s_; }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  void Release() {
    if (auto s = std::move(s_)) s->End();
  }
  std::shared_ptr<StreamImpl> s_;
};

struct Outcome {
  int status = 0;
  Headers headers;
  std::string body;
  Reply::SharedBytes kept;  // the body when set (shared, never changed)
  bool noLength = false;
  std::shared_ptr<FileBody> file;
  StreamHold stream;
  WebSocketRun webSocket;
  std::size_t webSocketLimit = 0;
  std::shared_ptr<BodySink> bodySink;
  std::function<void(Reply&)> afterBody;
  std::function<void(int64_t)> counted;  // a 200 or 206 reply's body bytes
};

// Connections of one server, so that closing the server closes them too.
//
// A full set makes room by closing its oldest connection that has not sent
// a complete request yet: idle connections, however many, never lock out a
// client that has something to ask.
class ConnSet {
 public:
  bool Add(uint64_t id, std::function<void()> closer, std::size_t max) {
    std::function<void()> evicted;
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      if (conns_.size() >= max) {
        if (fresh_.empty()) return false;
        auto oldest = fresh_.begin();
        auto it = conns_.find(*oldest);
        fresh_.erase(oldest);
        if (it == conns_.end()) return false;
        evicted = std::move(it->second);
        conns_.erase(it);
      }
      conns_.emplace(id, std::move(closer));
      fresh_.insert(id);
    }
    if (evicted) evicted();
    return true;
  }
  // The connection has sent its first complete request head.
  void Seen(uint64_t id) {
    std::lock_guard lock(mu_);
    fresh_.erase(id);
  }
  void Remove(uint64_t id) {
    std::lock_guard lock(mu_);
    conns_.erase(id);
    fresh_.erase(id);
  }
  // Closes the oldest connection that has not sent a request yet; false
  // when there is none.
  bool ShedOldestFresh() {
    std::function<void()> closer;
    {
      std::lock_guard lock(mu_);
      if (fresh_.empty()) return false;
      auto oldest = fresh_.begin();
      auto it = conns_.find(*oldest);
      fresh_.erase(oldest);
      if (it == conns_.end()) return false;
      closer = std::move(it->second);
      conns_.erase(it);
    }
    closer();
    return true;
  }
  void CloseAll() {
    std::unordered_map<uint64_t, std::function<void()>> all;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      all.swap(conns_);
    }
    for (auto& [_, close] : all) close();
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::unordered_map<uint64_t, std::function<void()>> conns_;  // guarded by mu_
  std::set<uint64_t> fresh_;  // guarded by mu_; ids without a request yet, oldest first
  bool closed_ = false;       // guarded by mu_
};

struct GoneWatch;  // net_serve.h

// The head of a reply with a body of `length` bytes, byte for byte as
// Beast's serializer writes it after `content_length(length)` and
// `keep_alive(keepAlive)`; empty when a header needs Beast's own handling
// (the handler set Content-Length, Connection or Transfer-Encoding). A
// small reply's head, written as one buffer with its body, costs a fraction
// of what the serializer spends walking its buffer sequences.
std::string ReplyHead(int status, const Headers& headers, std::size_t length, bool keepAlive);

}  // namespace netimpl

// The network code names these without qualification, as it did when they
// all lived in net.cpp; only its own files include this header.
using namespace netimpl;

struct Net::Impl {
  NetOptions opt;
  // Bytes of streamed bodies read on their connections and not yet let go;
  // before the contexts, whose connection frames give theirs back.
  std::atomic<std::size_t> bufferedBodies = 0;
  // Before `ioc`: connection frames still suspended when the threads stop are
  // destroyed with it, and each one then leaves its set.
  ConnSet localConns, remoteConns, tunnelConns, adminConns;
  // `ioc` runs the accept loops and the service's own calls on one thread;
  // connections are spread over `conns`, one context per thread, so that a
  // request is read, handled and answered on one thread without locks or
  // wake-ups between threads. `conns` before `ioc`: an accept still pending
  // when `ioc` is destroyed holds a socket bound to one of them.
  std::vector<std::unique_ptr<asio::io_context>> conns;
  asio::io_context ioc{1};
  std::atomic<size_t> nextConn = 0;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> ioThreads;
  WorkerPool workers;
  // Made by the first TLS connection (`Tls`): the context loads OpenSSL,
  // which a service answered only on loopback and the admin socket does
  // without.
  std::optional<ssl::context> tls;
  std::once_flag tlsOnce;
  std::atomic<uint64_t> nextId = 1;
  std::atomic<bool> ioStopped = false;
  std::atomic<bool> acceptPaused = false;  // logged until an accept succeeds
  int fdBudget = INT_MAX;                  // set by `Start`
  // A descriptor held for the admin socket's next accept when none is left;
  // -1 while it is spent. Used by the admin accept loop only.
  int spareFd = -1;

  std::optional<tcp::acceptor> local, remote;
  std::optional<unixp::acceptor> admin;

  std::mutex certMu;
  std::map<std::string, std::shared_ptr<CertKey>> certs;  // guarded by certMu

  explicit Impl(NetOptions o);

  // Runs a context until it is stopped; a throw from a handler is logged
  // and the loop goes on.
  static void RunContext(asio::io_context& c);

  ssl::context& Tls();
  // Only the configured name is served; any other name (or none) fails the
  // handshake, and the context itself holds no certificate to fall back on.
  static int OnServerName(SSL* s, int* alert, void* arg);
  // This server speaks HTTP/1.1 only: it picks "http/1.1" when offered.
  static int OnAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                    unsigned int inlen, void*);
  Result<std::shared_ptr<CertKey>> CertFor(const std::string& name);

  // Runs `fn` on a worker and resumes the coroutine on its own executor.
  template <class Token>
  auto OnWorker(std::move_only_function<Outcome()> fn, Token&& token);

  // Runs the request's handler, or `rest` of one that read its body first
  // (`Reply::ReadBodyThen`), with a reply of its own.
  Outcome RunHandler(Request& req, const Strand& strand,
                     std::function<void(Reply&)> rest = nullptr);

  template <class S>
  static auto& Lowest(S& s) {
    return beast::get_lowest_layer(s);
  }

  // One connection, from the TLS handshake to the last reply. Defined in
  // net_serve.h and instantiated once per stream type, each in its own file
  // (net_serve_*.cpp), with the members below that it pulls in.
  template <class S>
  asio::awaitable<void> Serve(std::shared_ptr<S> s, Entry entry, bool tunneled, ConnSet* set,
                              uint64_t id, std::shared_ptr<const localipc::Peer> peer);
  // Waits for the socket to turn readable while the handler runs; the
  // connection's own reads start only after `over` is set and the wait is
  // cancelled.
  template <class S>
  asio::awaitable<void> WatchGone(std::shared_ptr<S> s, std::shared_ptr<GoneWatch> w);
  // Accepts the upgrade and hands the WebSocket to its handler on a worker;
  // the connection ends with the handler.
  template <class S>
  asio::awaitable<void> Upgrade(std::shared_ptr<S> s, const http::request<http::string_body>& head,
                                Outcome out);
  // Reads and drops input until the client closes or the linger time ends;
  // a streamed `body` left on the wire only up to its end.
  template <class S>
  asio::awaitable<void> Drain(S& s, beast::flat_buffer& buf, http::request_parser<http::buffer_body>* body);
  // Writes the header of a long-lived reply, then its chunks as they come,
  // until either side ends it. The body ends with the connection.
  template <class S>
  asio::awaitable<void> Pump(std::shared_ptr<S> s, Outcome out);
  template <class S>
  asio::awaitable<bool> WriteFileBody(std::shared_ptr<S> s, Outcome out, bool head, bool keepAlive);
  // The file reply's body after its head, piece by piece.
  template <class S>
  asio::awaitable<bool> WritePieces(std::shared_ptr<S> s, const Outcome& out);
  // `length` bytes of `fd` from `offset` on a plain socket with sendfile,
  // each piece told to `counted`; false when the connection broke, the
  // write deadline passed or the file ended early.
  template <class S>
  asio::awaitable<bool> SendFileRange(std::shared_ptr<S> s, int fd, int64_t offset, int64_t length,
                                      const std::function<void(int64_t)>& counted);

  // Registers the connection and starts its coroutine on its strand.
  // `peer`: the admin socket's caller, taken when it was accepted.
  template <class S>
  void Launch(std::shared_ptr<S> s, Entry entry, bool tunneled, ConnSet& set,
              std::shared_ptr<const localipc::Peer> peer = nullptr);

  // The next connection context's executor, round robin.
  Strand ConnStrand() { return conns[nextConn++ % conns.size()]->get_executor(); }

  // Out of descriptors (or kernel memory) the pending connection stays in
  // the backlog and accept fails again at once: wait a little instead of
  // spinning, and say so once until an accept succeeds again.
  asio::awaitable<void> AcceptFailed(const boost::system::error_code& ec);
  asio::awaitable<void> AcceptTcp(tcp::acceptor& acc, bool secure, ConnSet& set);
  asio::awaitable<void> AcceptAdmin();

  Result<int> Listen(std::optional<tcp::acceptor>& slot, const std::string& host, int port);

  // Runs `fn` on an I/O thread and waits for it (or runs it here when the
  // threads are gone).
  void OnIO(std::function<void()> fn);
};

}  // namespace vesk::server
