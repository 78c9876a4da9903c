// How hosts of a group reach each other over HTTPS without a certificate
// authority: each serves a self-signed certificate for its own relay host
// name made from its TLS key, and a client accepts a peer by its key alone
// (the key the group document records, or a pin it was given). Also the
// process-wide pacing of new connections and the peer HTTP clients.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "devices/crypto.h"
#include "directnet/directnet.h"

namespace vesk::group {

// A host certificate with its key, as the TLS entry serves it.
struct HostCertificate {
  std::string name;     // its one DNS name
  std::string certPem;  // the chain: this one certificate
  std::string keyPem;   // the TLS private key
  std::string der;      // the certificate, parsed form kept beside it
};

// Self-signed for `name` with `key`: one DNS name, valid from an hour before
// `now` for 20 calendar years, digital signature and server authentication
// only, a random 120-bit serial, ECDSA over SHA-256.
[[nodiscard]] Result<HostCertificate> MakeHostCert(const devices::EcKey& key, std::string_view name,
                                                   std::chrono::system_clock::time_point now);

// The DER SubjectPublicKeyInfo of a certificate's key; "" when the
// certificate does not parse.
std::string CertSPKI(std::string_view certDer);
// The certificate's key when it is a P-256 ECDSA key.
std::optional<devices::EcKey> CertECKey(std::string_view certDer);
// The pinned check: the pin of the certificate's key equals `pin`
// ("%s 的身份和配对信息里的不一致").
[[nodiscard]] Status CheckPinned(std::string_view pin, std::string_view serverName, std::string_view certDer);

// At most 32 new connections start in one 20 ms window across the process;
// a caller past that waits for the window's end plus a random delay of up
// to 40 ms, then tries again.
class DialLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    std::function<Clock::time_point()> now;  // default: the steady clock
    // Waits `d` unless the context ends first (then false); default: sleeps.
    std::function<bool(const directnet::Context&, Clock::duration d)> sleep;
    std::function<Clock::duration()> jitter;  // default: uniform in [0, 40 ms)
  };
  explicit DialLimiter(Options o = {});
  // The context's error when it ends while waiting.
  [[nodiscard]] Status Wait(const directnet::Context& ctx);
  static DialLimiter& Process();

  static constexpr auto kWindow = std::chrono::milliseconds(20);
  static constexpr int kPerWindow = 32;

 private:
  Options o_;
  std::mutex mu_;
  Clock::time_point end_{};  // guarded by mu_
  int count_ = 0;            // guarded by mu_
};

// The check a client applies to the peer's first certificate.
using PeerCheck = std::function<Status(std::string_view serverName, std::string_view certDer)>;

// An HTTP client to other hosts: pooled connections, the peer check in
// place of certificate authorities, `VESK_RELAY_DIAL` (read when it is made)
// as the address of every connection, the dial limiter before each one, no
// compression. Safe for concurrent use; copies share one transport.
class PeerClient {
 public:
  PeerClient() = default;
  // Sends with the overall limit applied to the request's context.
  [[nodiscard]] Result<directnet::Response> Do(directnet::Request req) const;
  bool Valid() const { return transport_ != nullptr || roundTrip_ != nullptr; }
  // Closes the pooled connections nobody uses now.
  void CloseIdle() const;
  std::chrono::milliseconds Limit() const { return limit_; }
  std::chrono::milliseconds HeaderTimeout() const { return header_; }
  std::chrono::milliseconds HandshakeTimeout() const { return handshake_; }
  const std::string& DialAddress() const { return dial_; }

  // `clientWithTimeouts`: handshake 5 s and header 10 s when 0 or less.
  static PeerClient WithTimeouts(std::chrono::milliseconds limit, std::chrono::milliseconds handshake,
                                 std::chrono::milliseconds header, PeerCheck check);
  // `client`: handshake 5 s, header the limit when over 10 s, else 10 s.
  static PeerClient WithLimit(std::chrono::milliseconds limit, PeerCheck check);
  using RoundTrip = std::function<Result<directnet::Response>(directnet::Request)>;
  // A client whose requests go through `rt` (a direct link's own round
  // tripper), with the overall limit applied first.
  static PeerClient FromRoundTrip(std::chrono::milliseconds limit, std::chrono::milliseconds header, RoundTrip rt);

 private:
  std::shared_ptr<directnet::Transport> transport_;
  std::shared_ptr<const RoundTrip> roundTrip_;
  std::chrono::milliseconds limit_{0}, handshake_{0}, header_{0};
  std::string dial_;
};

// `PinnedClient`: accepts only a peer whose key has `pin`.
PeerClient PinnedClient(std::string pin, std::chrono::milliseconds limit);

}  // namespace vesk::group
