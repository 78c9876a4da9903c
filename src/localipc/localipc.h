// The data home's local administration channel: a Unix-domain stream socket
// that only the same user can reach, carrying plain HTTP/1.1.
//
// The service listens on it as its admin entry and trusts what arrives there
// after the peer check; the command-line client, `vesk hook`, `vesk stop` and
// the start-up probe dial it. One home has one socket, named from a digest of
// the home's path, so every process that agrees on the home meets there.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vesk::localipc {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// A deadline `d` from now.
inline Deadline After(std::chrono::milliseconds d) { return Clock::now() + d; }

// "vesk-<16 hex>.sock": the first 8 bytes of the SHA-256 of the lexically
// cleaned home path (not lower-cased, not made absolute), in lower-case hex.
[[nodiscard]] std::string SocketName(std::string_view home);

// The folder that holds the sockets: `$XDG_RUNTIME_DIR` when set, else
// `/tmp/vesk-<uid>`. Only names it; `Listen` creates and checks it.
[[nodiscard]] std::string SocketDir();

// SocketDir() + "/" + SocketName(home).
[[nodiscard]] std::string Endpoint(std::string_view home);

// Makes sure `dir` is a real folder (not a symbolic link) owned by the
// effective user with mode 0700, creating it so when it is missing. A folder
// that exists with another owner or mode is refused (kPermission), never
// repaired: someone else may be waiting in it.
[[nodiscard]] Status EnsurePrivateDir(const std::string& dir);

// The listening socket of one data home. Holds an exclusive lock beside the
// socket for its whole life, so a second listener on the same home is refused
// while this one lives, and a socket file left by a crashed service is simply
// replaced. Destruction closes the fd (unless released) and removes the
// socket file.
class Listener {
 public:
  Listener() = default;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  ~Listener();

  // The listening fd (non-blocking, close-on-exec); -1 once released or closed.
  int fd() const { return fd_; }
  // Hands the listening fd to the caller (for example an asio acceptor, which
  // then closes it). The socket file and the lock stay with this object, so
  // keep it alive until the acceptor is closed.
  [[nodiscard]] int ReleaseFd() { return std::exchange(fd_, -1); }
  const std::string& path() const { return path_; }
  // Closes the fd if still held, removes the socket file, drops the lock.
  // Idempotent.
  void Close();

 private:
  friend Result<Listener> ListenEndpoint(const std::string& path);
  int fd_ = -1;
  int lockFd_ = -1;
  std::string path_;
};

// Prepares the data home (0700), makes the socket folder, and listens on the
// home's socket (mode 0600).
// Errors: "本机管理员通道已被占用" (kExists) while another listener on the
// same home lives; "数据目录的路径过长，本机管理员通道不可用" (kTooLarge)
// when the socket path does not fit a socket address; folder refusals
// (kPermission); other system errors (kIO).
[[nodiscard]] Result<Listener> Listen(std::string_view home);
// The same on an explicit socket path (its folder must already be private).
[[nodiscard]] Result<Listener> ListenEndpoint(const std::string& path);

// Checks that the process at the other end of a connected Unix socket runs as
// our effective user (SO_PEERCRED). The service calls it on every accepted
// connection and closes those that fail (kPermission).
[[nodiscard]] Status CheckPeer(int fd);

// The process id at the other end of a connected Unix socket when it
// connected (SO_PEERCRED); 0 when unknown.
[[nodiscard]] int PeerPid(int fd);

// The process at the other end of an admin connection, held by a pidfd taken
// when the connection is accepted. Its number may pass to another process or
// thread once it ends; the pidfd tells whether what /proc shows under that
// number is still this process.
class Peer {
 public:
  Peer() = default;
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  Peer(Peer&& other) noexcept;
  Peer& operator=(Peer&& other) noexcept;
  ~Peer();

  // The peer of the connected socket `fd`: the kernel's own pidfd of it
  // (SO_PEERPIDFD) where it has one, else a pidfd of its SO_PEERCRED pid
  // taken now. None (pid 0) when neither can be had.
  [[nodiscard]] static Peer Of(int fd);
  // The process that holds `pid` now.
  [[nodiscard]] static Peer OfPid(int pid);

  int pid() const { return pid_; }

 private:
  friend bool AgentCaller(const Peer& peer, int servicePid);
  int pid_ = 0;
  int pidfd_ = -1;
  unsigned long long start_ = 0;  // start time in clock ticks when taken; 0: unknown
};

// --- who calls: agents and the person ----------------------------------------

// The environment variables that name the session a process runs in, in the
// order the command line reads them: the service sets the first for the
// agents it starts, the agents set the others for their tools.
inline constexpr std::array<std::string_view, 5> kSessionVars = {
    "VESK_SESSION_ID", "CLAUDE_CODE_SESSION_ID", "ANTIGRAVITY_CONVERSATION_ID", "CODEX_THREAD_ID",
    "CODEBUDDY_SESSION_ID"};

// 8 to 64 letters, digits, "_" or "-".
[[nodiscard]] bool IsSessionID(std::string_view s);

// The first of `kSessionVars` whose value `get` gives as a session id, or "".
[[nodiscard]] std::string SessionOf(const std::function<std::optional<std::string>(std::string_view)>& get);

// Whether the process `peer` on the admin socket runs for an agent rather
// than the person: its environment names a session (`SessionOf`), or it
// descends from the service `servicePid`, which started every agent and,
// being their subreaper, takes in whatever they detach. The service itself is
// none; a process that is gone, ended since it was taken, or cannot be read
// counts as an agent, as does a peer with no pidfd. Each parent on the way up
// is read by number, and kept only when its child still names it afterwards.
// One user's processes cannot be told apart completely: this stops the agents
// that run through the service's own ways, not a process bent on passing for
// the person.
[[nodiscard]] bool AgentCaller(const Peer& peer, int servicePid);

// A connected stream (owned fd, close-on-exec, blocking mode unspecified).
class Conn {
 public:
  Conn() = default;
  explicit Conn(int fd) : fd_(fd) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  Conn(Conn&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Conn& operator=(Conn&& other) noexcept;
  ~Conn() { Close(); }

  int fd() const { return fd_; }
  [[nodiscard]] int ReleaseFd() { return std::exchange(fd_, -1); }
  void Close();

 private:
  int fd_ = -1;
};

// Connects to the home's socket before `deadline`. A busy listener (full
// backlog) is retried in slices of at most 100 ms. The listening end must run
// as our user too, so a socket planted by someone else is refused.
// Errors: kUnavailable when nothing listens (see IsNotRunning); kTimeout when
// the deadline passes; kPermission for a foreign listener; kTooLarge for a
// path too long for a socket address.
[[nodiscard]] Result<Conn> Dial(std::string_view home, Deadline deadline);
[[nodiscard]] Result<Conn> DialEndpoint(const std::string& path, Deadline deadline);

// Whether a failed dial or request means that no service is listening: the
// socket file is missing or nobody accepts on it, or the service went away
// before answering. A busy listener or a deadline does not count.
[[nodiscard]] bool IsNotRunning(const Error& err);

// Whether `err` is the too-long-path error of `Listen` and `Dial`.
[[nodiscard]] bool IsPathTooLong(const Error& err);

// Dials the home's socket with a 500 ms deadline, closes the connection at
// once, and reports whether the dial succeeded.
[[nodiscard]] bool ProbeAdmin(std::string_view home);

// --- HTTP/1.1 over a connected stream -------------------------------------

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string target = "/";     // path and query, e.g. "/api/hook"
  std::vector<Header> headers;  // Host, Content-Length and Connection are set by the client
  std::string body;
};

struct Response {
  int status = 0;
  std::vector<Header> headers;
  std::string body;

  // The first value of the header `name` (case-insensitive), or "".
  [[nodiscard]] std::string Get(std::string_view name) const;
};

struct CallOptions {
  Deadline deadline;                // the whole exchange: dial, write, read
  std::size_t maxBody = 64u << 20;  // a larger reply body fails with kTooLarge
  std::string host = "vesk";        // the Host header
};

// Sends one request on `conn` and reads one reply (Content-Length, chunked or
// until close), all before `opt.deadline`. Takes the connection and closes it
// afterwards: the request carries "Connection: close". Works on any connected
// stream socket (the daemon also uses it on loopback TCP).
// Errors: kTimeout; kUnavailable when the peer hangs up before replying;
// kTooLarge for a body above `opt.maxBody`; kIO for broken replies.
[[nodiscard]] Result<Response> RoundTrip(Conn conn, const Request& req, const CallOptions& opt);

// Dial(home) + RoundTrip: the way every client reaches the service.
[[nodiscard]] Result<Response> Call(std::string_view home, const Request& req,
                                    const CallOptions& opt);
// The same on an explicit socket path (`vesk hook` is given the path).
[[nodiscard]] Result<Response> CallEndpoint(const std::string& path, const Request& req,
                                            const CallOptions& opt);

}  // namespace vesk::localipc
