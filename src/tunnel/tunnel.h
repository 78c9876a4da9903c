// The host's SSH identity and every SSH connection it opens to the relay
// service: the pinned Ed25519 host key, the dial, keepalives, one remote
// command with its output (`Exec`) and a long-running command read as a
// stream (`StartStream`). Nothing is pooled: each use dials its own
// connection. libssh2 stays inside ssh.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "directnet/directnet.h"
#include "group/relay.h"
#include "osutil/unique_fd.h"

namespace vesk::tunnel {

using Context = directnet::Context;
using std::chrono::milliseconds;

// ---- errors compared by identity ----------------------------------------------
// A wrapped error still matches: `Is` looks for the value's text inside.
Error errAuthDenied();       // "ssh authentication denied"
Error errHostKeyMismatch();  // "ssh host key mismatch"
Error errUpgradeRequired();  // "远程服务器要求升级，请先更新 Vesk 客户端再连接"
bool Is(const Error& err, const Error& target);

// True when the text asks for a newer client.
bool UpgradeRequired(std::string_view text);

// ---- identity keys -----------------------------------------------------------------

// `tunnel-key` in the data home.
std::string KeyFile();
// The public key line ("ssh-ed25519 <base64>") of the host's identity, made
// on first use. Creation is serialised within the process and across
// processes, so racing callers end with one matching pair.
[[nodiscard]] Result<std::string> EnsureKey();

// A private key ready for public-key login.
struct Signer {
  std::string algorithm;   // "ssh-ed25519", ...
  std::string publicBlob;  // the key's SSH wire encoding
  std::string privatePEM;  // OpenSSH private-key format, for the SSH library
  // "<algorithm> <base64 of publicBlob>".
  std::string AuthorizedKey() const;
};
// Reads an unencrypted private key (OpenSSH format, or an Ed25519 PKCS#8
// PEM); an empty path is `KeyFile()`.
[[nodiscard]] Result<Signer> LoadSigner(const std::string& path = {});
// The 32-byte seed of an Ed25519 signer (the private half as OpenSSL holds
// it); fails for any other key.
[[nodiscard]] Result<std::string> Ed25519Seed(const Signer& signer);

// "vesk-relay key <tenant> <slot> <key line>".
[[nodiscard]] Result<std::string> KeyLine(const group::Relay& relay, int64_t slot);

// An Ed25519 public key read from a pinned host-key line.
struct HostKey {
  std::string blob;  // SSH wire encoding
};
[[nodiscard]] Result<HostKey> ParseHostKey(std::string_view text);

// The pinned check: the presented key (its algorithm and wire encoding).
using HostKeyCallback = std::function<Status(std::string_view algorithm, std::string_view blob)>;
[[nodiscard]] Result<HostKeyCallback> StrictHostKeyCallback(std::string_view pinned);

// ---- connections ---------------------------------------------------------------------

struct SSHOptions {
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string HostKey;
  std::string KeyFile;  // empty: `tunnel::KeyFile()`
  std::string Target;   // dial address in place of `Host`
  milliseconds Timeout{0};            // dial and handshake; 0: 10 s
  milliseconds KeepaliveInterval{0};  // 0: none
  milliseconds KeepaliveTimeout{0};   // 0: 15 s
  int KeepaliveCount = 0;             // 0: 3
};

// One open SSH connection. A single pump thread owns the library session;
// other threads hand it work and wait. Closing ends every channel.
class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void Close();
  bool Closed() const;
  // Why the connection ended (empty while open).
  std::string CloseReason() const;

  // The library session behind it; for this package's own code.
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

[[nodiscard]] Result<std::shared_ptr<Client>> DialSSH(const Context& ctx, const SSHOptions& o);

// Keepalive requests every `interval` while `ctx` lasts; when no byte arrives
// for `timeout` × `count` after a request (or the connection breaks) the
// connection is closed and `onFail` is called once.
void StartKeepalive(const Context& ctx, const std::shared_ptr<Client>& client, milliseconds interval,
                    milliseconds timeout, int count, std::function<void(const Error&)> onFail = nullptr);

struct ExecResult {
  std::string out;
  std::string err;
  int status = 0;
  Status error;  // a failure, including a non-zero exit status
};
// Runs one remote command (an empty one: a shell request) with `input` on
// its standard input (none: end of file at once).
ExecResult Exec(const Context& ctx, const SSHOptions& o, std::string_view command,
                std::optional<std::string_view> input);

// Standard error of a streamed command, written by the connection while the
// caller may read it.
class SyncBuffer {
 public:
  void Write(std::string_view data);
  std::string String() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;  // guarded by mu_
};

// Standard output of a streamed command.
class StreamReader {
 public:
  virtual ~StreamReader() = default;
  // Up to `n` bytes; 0 at the end of the stream.
  [[nodiscard]] virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Before the end, stops the remote command. Always succeeds.
  virtual void Close() = 0;
};

struct Stream {
  std::unique_ptr<StreamReader> out;
  std::shared_ptr<SyncBuffer> err;
  // The command's end: runs once, later calls give the same result; it
  // releases the connection, so call it also after closing `out` early.
  std::function<Status()> wait;
  // The exit status the command reported, once `wait` has returned; 0 when
  // it reported none.
  std::function<int()> status;
};
[[nodiscard]] Result<Stream> StartStream(const Context& ctx, const SSHOptions& o, std::string_view command);

// ---- remote port forwarding -------------------------------------------------------

class ForwardOp;
// A listener the relay opened for us ("tcpip-forward"). Every connection it
// passes on comes out as our end of a socketpair; the connection's pump
// copies between it and the channel both ways.
class Forward {
 public:
  ~Forward();
  Forward(const Forward&) = delete;
  Forward& operator=(const Forward&) = delete;
  // The port the relay listens on (the one it chose for 0).
  int64_t Port() const;
  // The next connection, or why the listener ended.
  [[nodiscard]] Result<osutil::UniqueFd> Accept();
  // Asks the relay to stop listening; `Accept` then fails.
  void Close();

 private:
  friend Result<std::unique_ptr<Forward>> ListenForward(const std::shared_ptr<Client>&, std::string_view, int64_t);
  Forward(std::shared_ptr<Client> client, std::shared_ptr<ForwardOp> op);
  std::shared_ptr<Client> client_;
  std::shared_ptr<ForwardOp> op_;
};
[[nodiscard]] Result<std::unique_ptr<Forward>> ListenForward(const std::shared_ptr<Client>& client,
                                                             std::string_view host, int64_t port);

// ---- the reverse tunnel ------------------------------------------------------------

// The tunnel's fixed times and counts, read together; tests shorten them.
struct Params {
  milliseconds keepaliveInterval{15000};
  milliseconds keepaliveTimeout{15000};
  int keepaliveCount = 3;
  milliseconds backoffBase{1000};
  milliseconds backoffMax{5000};  // also the base of the delay after a refused login
  milliseconds poll{5000};        // configuration poll, waiting and while connected
  milliseconds localDial{5000};   // dial of a local forward
  milliseconds holdBack{60000};   // after an unusable configuration or key
};
Params GetTunnelParams();
void SetTunnelParams(const Params& p);

// Where tunnelled connections go: `feed` takes a connected stream socket
// over (closing it on failure too); `onConnect` runs when a session is up.
struct Ingress {
  std::function<Status(int fd)> feed;
  std::function<void()> onConnect;
};

// One run's view of the configuration, compared as a whole.
struct Config {
  std::stop_token group;              // ends when this configuration is no longer current
  std::shared_ptr<Ingress> ingress;   // none: forward to 127.0.0.1:localPort
  bool upgradeRequired = false;       // set on the copy the refusal callback gets
  group::Relay relay;
  int64_t remotePort = 0;             // 0: the relay chooses
  int64_t localPort = 0;
  bool operator==(const Config&) const = default;
};

// The configuration and whether a relay is configured.
using ConfigSource = std::function<std::pair<Config, bool>()>;
using LineWriter = std::function<void(std::string_view line)>;

// Keeps the tunnel up until `st` stops or `StopActive` runs, writing whole
// lines to `log` (may be empty) and telling `refused` (may be empty) when
// the relay refused the key or asked for a newer client.
void Run(std::stop_token st, const ConfigSource& source, const LineWriter& log,
         const std::function<void(const Config&)>& refused);
// Ends every `Run` of this process.
void StopActive();

// The wait before the next attempt after `count` failures; `x` in [0, 1).
std::chrono::nanoseconds ReconnectDelay(int count, double x);
// Durations as the log lines print them: "382.5ms", "1.5s", "1m0s",
// "1h0m0s".
std::string ShortDuration(std::chrono::nanoseconds d);

// "-F", "/dev/null", "-o", "UserKnownHostsFile=\"<path>\"", "-o",
// "GlobalKnownHostsFile=/dev/null": for callers that run the system ssh.
std::vector<std::string> SSHCommonArgs(std::string_view knownHosts);

}  // namespace vesk::tunnel
