// The network side of the service: one io_context run by a few threads for
// every entry, HTTP/1.1 connections with deadlines and body limits, TLS with
// a per-name certificate, and a bounded pool of workers on which the
// (synchronous) request handlers run. The network library stays inside
// net.cpp and its private headers and per-stream files (net_*).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "server/core/http.h"

namespace vesk::server {

// How an entry treats the body of a request whose header has been read.
struct BodyPlan {
  bool read = true;        // false: leave it on the wire (streamed uploads)
  std::size_t limit = 0;   // more than this many bytes sets `bodyTooLarge`
  Runs runs = Runs::kWorker;  // a streamed body always runs on a worker
  // A streamed body whose handler asks for it (`Reply::ReadBodyThen`) is
  // read on the connection, up to this many bytes, into the handler's sink:
  // a client that trickles its body holds a connection, never a worker.
  // The handler's rest reads what is left from the wire.
  std::size_t buffer = 0;
  // A body read whole that runs past `admitPast` bytes goes on only when
  // `admit` (on the I/O thread, never blocking) lets it, seeing what was
  // read so far; until then no more than that is held. 0: no such step.
  std::size_t admitPast = 0;
  std::function<BodyAdmission(std::string_view head)> admit;
};

// Raises the soft limit of open descriptors to the hard limit; returns the
// limit now in force.
[[nodiscard]] Result<uint64_t> RaiseOpenFileLimit();

struct CertPem {
  std::string cert;  // PEM chain, leaf first
  std::string key;   // PEM private key
};

struct NetOptions {
  // Runs for every request, where its plan says; fills the reply.
  std::function<void(Request&, Reply&)> handle;
  // Runs on an I/O thread once the header is read; must not block.
  std::function<BodyPlan(const Request&)> planBody;
  // The one server name the TLS entries serve (already lower case, no
  // trailing dot); empty refuses every handshake.
  std::function<std::string()> tlsName;
  // The certificate for that name; empty: a self-signed one made per name
  // and kept for the life of the process.
  std::function<Result<CertPem>(const std::string& name)> hostCert;
  int ioThreads = 4;
  int workers = 32;
  // Past it a new connection takes the place of the oldest one that has not
  // sent a complete request head yet (or is refused when there is none).
  std::size_t maxConnsPerEntry = 4096;
  // The admin socket's own budget, so that the command line reaches its
  // service whatever the other entries hold.
  std::size_t maxAdminConns = 256;
  // Descriptors kept free for the admin socket, stores and child processes:
  // a connection of another entry whose descriptor would eat into them is
  // closed at once. At most half of the descriptor limit.
  std::size_t reserveFds = 512;
  // From the accept (or the end of the previous reply's idle wait) to the
  // complete request head; the TLS handshake has the same bound.
  std::chrono::seconds headerTimeout{10};
  std::chrono::seconds bodyTimeout{120};  // each read of a body
  // A streamed body read on the connection: the whole of it, and the rate
  // it must keep after its first `bodyTimeout` (bytes per second).
  std::chrono::seconds bufferedBodyTimeout{600};
  std::size_t bufferedBodyRate = 1024;
  // All bodies read on their connections together hold at most this much;
  // past it a body is left on the wire for its handler, as a worker's
  // count once bounded the memory of bodies.
  std::size_t bufferedBodyTotal = 512u << 20;
  std::chrono::seconds writeTimeout{60};
  std::chrono::seconds localIdle{60};
  std::chrono::seconds remoteIdle{120};
  std::size_t streamQueueLimit = 4u << 20;  // bytes queued on one long-lived reply
};

class Net {
 public:
  [[nodiscard]] static Result<std::unique_ptr<Net>> New(NetOptions opt);
  Net(const Net&) = delete;
  Net& operator=(const Net&) = delete;
  // Stops the I/O threads and the workers (waiting for running handlers).
  ~Net();

  // Listens on TCP; returns the bound port. Nothing is accepted before Start.
  [[nodiscard]] Result<int> ListenLocal(const std::string& host, int port);
  [[nodiscard]] Result<int> ListenTLS(const std::string& host, int port);
  // Takes over a listening Unix-domain socket for the admin entry; every
  // accepted peer must pass `localipc::CheckPeer`.
  [[nodiscard]] Status ServeAdmin(int listenFd);
  // Starts the I/O threads and the accept loops.
  void Start();
  // Hands an already-connected stream socket to the tunnel's TLS server.
  [[nodiscard]] Status FeedTunnel(int fd);

  // Close the servers: their listeners and every open connection. Each
  // returns once the listener is closed.
  void CloseHTTP();   // loopback, TLS and tunnel servers
  void CloseAdmin();  // the admin server and its listener
  // Ends the I/O threads (after the Close calls). Idempotent.
  void StopIO();

 private:
  struct Impl;
  explicit Net(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::server
