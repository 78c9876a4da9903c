// Push notifications to the user's phones: a registry of one sender per
// provider, the Huawei Push Kit sender ("hms") and the APNs sender that posts
// through the relay with the content sealed to the device ("apns"). Every
// send is best effort: nothing is retried or queued, problems go to the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "directnet/directnet.h"
#include "jsx/jsx.h"

namespace vesk::push {

using LogFn = std::function<void(std::string_view line)>;
using ClockFn = std::function<std::chrono::system_clock::time_point()>;
// One HTTP exchange; the senders' own client unless a test gives one.
using HTTPFn = std::function<Result<directnet::Response>(directnet::Request)>;

// At most one pass per key and minute; keys older than a minute are dropped.
class Throttle {
 public:
  bool Allow(std::string_view key, std::chrono::system_clock::time_point now);
  // The keys still inside their minute.
  size_t size(std::chrono::system_clock::time_point now);

 private:
  void prune(std::chrono::system_clock::time_point now);  // under mu_
  std::mutex mu_;
  std::map<std::string, std::chrono::system_clock::time_point, std::less<>> last_;  // guarded by mu_
};

struct Message {
  std::string Title;
  std::string Body;
  std::string Session;  // may be empty
  std::string Host;     // the sending host's display name; may be empty
};

struct Target {
  std::string Provider;  // "apns", "hms"; empty: "hms"
  std::string Token;
  std::string Mode;    // "plain", "encrypted", "blind"; empty: per sender
  std::string EncKey;  // X25519 public key, standard base64
  std::string Env;     // APNs environment
};

class Sender {
 public:
  virtual ~Sender() = default;
  virtual bool Enabled() = 0;
  virtual std::string Provider() const = 0;
  // True when at least one request succeeded.
  virtual bool Send(const std::vector<Target>& targets, const Message& msg) = 0;
};

class Push {
 public:
  void Register(std::shared_ptr<Sender> sender);
  bool IsEnabled() const;
  std::shared_ptr<Sender> SenderFor(std::string_view provider) const;
  // Groups the targets by provider in order of first appearance and sends
  // each group through its enabled sender, one after another.
  bool SendTargets(const std::vector<Target>& targets, const Message& msg) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Sender>, std::less<>> senders_;  // guarded by mu_
};

// The texts a sender may show in `mode`: "blind" hides title, body and host.
Message SanitizeForMode(std::string_view mode, const Message& msg);

// An empty registry with the Huawei sender registered.
std::shared_ptr<Push> New(const std::string& dataDir, const std::string& apiBase, const std::string& category,
                          bool test, LogFn log);

// ---- Huawei Push Kit ----------------------------------------------------------------

inline constexpr std::string_view kHuaweiBase = "https://push-api.cloud.huawei.com";
inline constexpr std::string_view kHuaweiTokenURL = "https://oauth-login.cloud.huawei.com/oauth2/v3/token";

class HuaweiSender : public Sender {
 public:
  bool Enabled() override { return enabled_; }
  std::string Provider() const override { return "hms"; }
  bool Send(const std::vector<Target>& targets, const Message& msg) override;

  // The signed service-account token, reused for 50 minutes.
  [[nodiscard]] Result<std::string> token();
  // One Push Kit request for one list of tokens.
  bool sendBatch(const std::vector<std::string>& tokens, const Message& msg);
  // The request body of `sendBatch`.
  jsx::Value batchBody(const std::vector<std::string>& tokens, const Message& msg) const;

  struct Options {
    std::string dataDir, apiBase, category;
    bool test = true;
    LogFn log;
    HTTPFn http;  // default: a client of its own with a 10 s time-out
    ClockFn now;  // default: the system clock
  };
  friend std::shared_ptr<HuaweiSender> NewHuaweiSender(Options o);

 private:
  struct Key;
  bool enabled_ = false;
  std::string base_, category_;
  bool test_ = true;
  LogFn log_;
  HTTPFn http_;
  ClockFn now_;
  jsx::Value projectId_, keyId_, subAccount_;  // `push-account.json`
  std::shared_ptr<Key> key_;                     // `push-key.pem`
  std::mutex mu_;
  std::string jwt_;                                // guarded by mu_
  std::chrono::system_clock::time_point jwtUntil_;  // guarded by mu_
  Throttle logs_;
};
std::shared_ptr<HuaweiSender> NewHuaweiSender(HuaweiSender::Options o);

// The first units of `text` that fit `units` UTF-16 code units, cut on a
// character boundary.
std::string CutUTF16(std::string_view text, size_t units);
// The notification id of a session: the first four bytes of its SHA-256,
// big-endian, top bit cleared.
int64_t NotifyID(std::string_view session);

// ---- APNs through the relay ------------------------------------------------------------

struct Envelope {
  int v = 1;
  std::string epk, n, ct;  // standard base64
};
jsx::ObjectPtr ToJSON(const Envelope& e);

// The device key, trimmed, decoded from standard base64: 32 non-zero bytes.
[[nodiscard]] Result<std::string> DecodeX25519PublicKey(std::string_view text);
// Seals title, body, session and host to the device key with a fresh
// ephemeral key and nonce.
[[nodiscard]] Result<Envelope> EncryptPayload(std::string_view deviceKey, std::string_view title,
                                              std::string_view body, std::string_view session,
                                              std::string_view host);
// The same with a given ephemeral X25519 private key (32 bytes) and nonce.
[[nodiscard]] Result<Envelope> encryptPayloadWith(std::string_view deviceKey, std::string_view ephemeral,
                                                  std::string_view nonce, std::string_view title,
                                                  std::string_view body, std::string_view session,
                                                  std::string_view host);
// HKDF-SHA256 of the shared secret, salt epk then device key.
[[nodiscard]] Result<std::string> derivePushKey(std::string_view shared, std::string_view epk,
                                                std::string_view deviceKey);
// At most `n` code points of the trimmed text, the last one "…" when cut.
std::string cutRunes(std::string_view text, int n);
// "vesk-<session>" when that is a valid collapse id, else "vesk-" and 24 hex
// digits of the session's SHA-256; empty for no session.
std::string apnsCollapseID(std::string_view session);
// "sandbox" for dev, development and sandbox; "prod" otherwise.
std::string normalizeAPNsEnv(std::string_view env);

class APNsRelaySender : public Sender {
 public:
  using EndpointFn = std::function<std::string()>;
  using InvalidFn = std::function<void(const std::string& token)>;

  bool Enabled() override;
  std::string Provider() const override { return "apns"; }
  bool Send(const std::vector<Target>& targets, const Message& msg) override;

  // The cached key pair, re-read when the key file's time changes.
  struct HostKey {
    std::string seed;     // Ed25519 private key, 32 bytes
    std::string pubBlob;  // SSH wire form, standard base64
  };
  [[nodiscard]] Result<HostKey> loadHostKey();
  bool allowRate(const std::string& token);
  void logThrottled(const std::string& key, std::string_view line);
  // seconds "." nonce "." signature over the six-line text.
  [[nodiscard]] Result<std::string> signPushRequest(std::string_view seed, std::string_view path,
                                                    std::string_view body);
  // How many tokens and throttle keys are kept (for tests of the pruning).
  size_t tracked();

  friend std::shared_ptr<APNsRelaySender> NewAPNsRelaySender(EndpointFn endpoint, std::string keyFile,
                                                             HTTPFn http, InvalidFn onInvalidToken,
                                                             int rateLimit, std::chrono::milliseconds rateWindow,
                                                             LogFn log, ClockFn now);

 private:
  bool postOne(const std::string& endpoint, const std::string& path, const HostKey& key,
               const std::string& token, const jsx::ObjectPtr& request);

  EndpointFn endpoint_;
  std::string keyFile_;
  HTTPFn http_;
  InvalidFn onInvalidToken_;
  int rateLimit_ = 30;
  std::chrono::milliseconds rateWindow_{60000};
  LogFn log_;
  ClockFn now_;
  std::mutex mu_;
  int64_t keyMtime_ = -1;  // guarded by mu_; nanoseconds
  HostKey key_;            // guarded by mu_
  std::map<std::string, std::vector<std::chrono::system_clock::time_point>, std::less<>> windows_;  // guarded by mu_
  Throttle lastError_;
};

// A limit or window of 0 or less gives 30 and 60 s; missing functions give
// the defaults (no endpoint, a 10 s client, a discarding log, the system clock).
std::shared_ptr<APNsRelaySender> NewAPNsRelaySender(APNsRelaySender::EndpointFn endpoint, std::string keyFile,
                                                    HTTPFn http, APNsRelaySender::InvalidFn onInvalidToken,
                                                    int rateLimit, std::chrono::milliseconds rateWindow, LogFn log,
                                                    ClockFn now);

// The senders' HTTP client: one transport of its own, 10 s per request.
HTTPFn DefaultHTTP();

}  // namespace vesk::push
