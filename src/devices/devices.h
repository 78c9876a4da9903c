// The paired devices of this host (`access.json` in the data home) and the
// proofs they give: login tokens made with the store's secret, one-use login
// challenges, and the signature every changing request carries.
//
// Readers get copies of the stored records; changes name a device by its id,
// so nothing handed out can race with the store's own writes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/schema.h"
#include "devices/keys.h"
#include "jsx/jsx.h"

namespace vesk::devices {

using LogFn = std::function<void(std::string_view line)>;
using NowFn = std::function<int64_t()>;

// Unix milliseconds of the wall clock.
int64_t Now();

// How long a login token lasts, a challenge lives and a nonce is remembered,
// and how far a device's clock may be from ours.
inline constexpr int64_t kTokenMs = 86'400'000;
inline constexpr int64_t kChallengeMs = 60'000;
inline constexpr int64_t kNonceMs = 600'000;
inline constexpr int64_t kClockSkewMs = 300'000;

inline constexpr std::string_view kErrIdTaken = "设备编号已被占用";
// The `via` of a desktop app mirrored from another host of the group.
inline constexpr std::string_view kViaGroup = "主机组";
inline constexpr std::string_view kErrNoSign = "操作缺少签名";
inline constexpr std::string_view kErrClock = "设备时间与电脑相差过大，请校准时间";
inline constexpr std::string_view kErrReplay = "请求已处理过";
inline constexpr std::string_view kErrBadSign = "签名无效";
// The longest time and nonce of a request signature (the nonce only of
// letters, digits, "_" and "-").
inline constexpr size_t kMaxSignTime = 20;
inline constexpr size_t kMaxSignNonce = 64;

struct PushTarget {
  std::string provider;  // "hms", "fcm", "apns" or "relay"
  std::string token;
  std::string mode;    // "plain", "blind", "encrypted" or ""
  std::string encKey;  // with mode "encrypted": standard base64 X25519 key
  std::string env;     // with "apns": "prod" or "sandbox"
  bool operator==(const PushTarget&) const = default;
};

struct Device {
  std::string platform;
  std::string id;    // 8 lower-case hex digits
  std::string name;  // unique in the store, at most 40 UTF-16 units
  JWK key;
  double created = 0;  // Unix ms
  double seen = 0;     // Unix ms of the last accepted token
  std::optional<PushTarget> push;
  std::string via;
  bool hostApp = false;
  // Tokens expiring at or before this (Unix ms) were ended by a logout.
  double loggedOut = 0;
  // The parsed key and its pin, filled by the store. Copies share them; they
  // count only while they belong to `key` (see `PinOf`).
  std::shared_ptr<const KeyFacts> facts;
};

// The pin of the device's key (`KeyPin`), from its facts while they belong to
// its key, else worked out anew.
std::string PinOf(const Device& d);
// `Verify` with the device's key, parsed once.
bool VerifyBy(const Device& d, std::string_view text, std::string_view sig);

// What every signed-in request needs of its device, without the record.
struct LoginFacts {
  std::string id;
  std::string pin;  // `PinOf` the device
  bool hostApp = false;
};

// One removal the group published: `issuer` recorded the removal of
// `deviceId` (whose key had `keyPin`, when known) at `revokedAt`.
struct Revocation {
  std::string issuer;  // host id
  uint64_t sequence = 0;
  std::string deviceId;
  std::string keyPin;
  int64_t revokedAt = 0;  // Unix ms
  bool operator==(const Revocation&) const = default;
};

struct Summary {
  std::string id;
  std::string name;
  double created = 0;
  double seen = 0;
  std::string via;
  bool hostApp = false;
};
jsx::ObjectPtr ToJSON(const Summary& s);

struct RelayDevice {
  std::string deviceId;
  std::string name;  // at most 40 code points
  std::string platform;
  std::string fingerprint;  // `KeyPin` of the key
};

// A refused request signature. `stale`: the signature itself did not verify,
// so the caller sends the current `Boot` back.
struct Refusal {
  std::string error;
  bool stale = false;
};

// The device name rules: control characters removed, JavaScript white space
// trimmed, cut to 40 UTF-16 units; `fallback` when nothing is left.
std::string CleanName(const jsx::Value& v, std::string_view fallback);

// The push registration in its stored form; nullopt when it does not pass.
std::optional<PushTarget> NormalizePushTarget(std::string_view provider, std::string_view token,
                                              std::string_view mode, std::string_view encKey,
                                              std::string_view env);

// A wake-up with room for one pending notice.
class Signal {
 public:
  void Notify();
  // Takes a pending notice; false when the wait ended without one.
  bool Wait(std::stop_token st, std::chrono::milliseconds limit);
  // While set, `fn` takes every notice on the notifying thread (a pending one
  // at once), so no thread has to wait for them. nullptr removes it and waits
  // for a call under way.
  void Listen(std::function<void()> fn);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;  // guarded by mu_
  std::mutex listenMu_;   // held while the listener runs
  std::function<void()> listener_;  // guarded by listenMu_
};

// The file state of `access.json`. Built by `OpenStore`, owned by `Devices`.
struct Store {
  std::string home;
  std::string groupId;
  int64_t schemaVersion = 1;
  std::vector<Device> devices;
  std::string secret;  // base64url of 32 random bytes
  config::SchemaGuard guard;
  std::map<std::string, config::RawMap> devExtras;  // by device id
  LogFn log;
  // The file exists but could not be read: it is never replaced this run.
  std::string unreadable;

  // Writes `access.json` unless the guard or `unreadable` forbids it (then
  // the store runs in memory: the refusal is logged, not returned); a failed
  // write is logged and returned. The changes a user asks for are undone in
  // memory when it fails; removals the group orders (revocations, a move to
  // another group) hold in memory all the same, so a revoked device stays
  // out, and are written by the next save.
  [[nodiscard]] Status Save();
};

// Reads `access.json` in `home`. A missing file starts a fresh store, which
// is written at once; a file that cannot be decoded moves to
// `access.json.bad`; a file of a newer version that cannot be decoded, or one
// that cannot be read at all, is left untouched and the store runs in memory.
Store OpenStore(const std::string& home, LogFn log = nullptr);

class Devices {
 public:
  explicit Devices(Store store);
  Devices(const Devices&) = delete;
  Devices& operator=(const Devices&) = delete;

  // This run's id, sent to devices with every stale refusal.
  const std::string& Boot() const { return boot_; }
  // Fires on a new device, a platform filled in, a rename or a removal.
  Signal& Changes() { return changes_; }
  // Replaces the clock (tests), before the store is shared.
  void SetNow(NowFn now);

  std::vector<Summary> List();
  std::optional<Device> Find(std::string_view id);
  // Pairs a key: a known key answers its stored device (and fills an empty
  // platform); otherwise a new device under `id` (absent or null: a random
  // one) and a unique cleaned `name`. An invalid key gives nullopt; an id
  // in use `Code::kExists` `kErrIdTaken`; a failed save its error, with
  // nothing paired. Refused under read-only protection of the file.
  [[nodiscard]] Result<std::optional<Device>> AddWithPlatform(const jsx::Value& key, const jsx::Value& name,
                                                              const jsx::Value& id, std::string_view platform);
  // The same for a desktop app the group grants, without a platform; under
  // read-only protection it holds in memory (the group grants it anew at
  // every start).
  [[nodiscard]] Result<std::optional<Device>> Add(const jsx::Value& key, const jsx::Value& name, const jsx::Value& id);
  [[nodiscard]] Status SetVia(std::string_view id, std::string_view via);
  // Marks the device as a desktop app (never cleared); no change notice.
  [[nodiscard]] Status SetHostApp(std::string_view id);
  // The own desktop app seen last (marked, not mirrored from another host
  // of the group); the first in store order on equal `seen`.
  std::optional<Device> OwnHostApp();
  // The (possibly unchanged) name, and whether the device exists. A failed
  // save keeps the old name and is returned. Rename, removal by id or name,
  // push targets and logouts are refused under read-only protection.
  [[nodiscard]] Result<std::pair<std::string, bool>> Rename(std::string_view id, const jsx::Value& name);
  // Removes the device with this id, else the first with this name, and
  // replaces the secret, which ends every device's login. A failed save
  // keeps the device and the secret and is returned.
  [[nodiscard]] Result<std::pair<Device, bool>> RemoveWithInfo(std::string_view idOrName);
  // Removes the device with exactly this id (never one of that name).
  [[nodiscard]] Result<std::pair<Device, bool>> RemoveByID(std::string_view id);
  [[nodiscard]] Result<std::pair<std::string, bool>> Remove(std::string_view idOrName);

  // Ties the store to the group `groupId`. Moving from another, non-empty
  // group drops every device but this host's own desktop apps and ends
  // every login; true only then.
  bool BindGroup(std::string_view groupId);
  // Removes the devices the group's log revokes, while the store belongs
  // to `groupId`; true when one was removed (every login then ends).
  bool ApplyRevocations(std::string_view groupId, const std::vector<Revocation>& events);
  // Removes the device a tombstone names; true when one was removed.
  bool RevokeByTombstone(std::string_view id, std::string_view keyPin, int64_t revokedAt);
  std::string GroupID();

  // False for a registration that does not pass or an unknown device; a
  // failed save keeps the old targets and is returned.
  [[nodiscard]] Result<bool> SetPushTarget(std::string_view id, std::string_view provider, std::string_view token,
                                           std::string_view mode, std::string_view encKey, std::string_view env);
  // Whether a target went; one that cannot be saved away stays.
  bool ClearPushToken(std::string_view provider, std::string_view token);
  std::vector<PushTarget> PushTargetsExcept(std::string_view id);
  std::vector<PushTarget> PushTargets() { return PushTargetsExcept(""); }
  // The list for the relay service, only for the store's own group.
  std::optional<std::vector<RelayDevice>> RelayDevices(std::string_view groupId);

  // A login token for the device, valid 24 hours.
  std::string Login(const Device& dev);
  // Ends every login the device holds so far when `token` is one of them
  // (a logout); false when the token is not valid. A failed save ends
  // nothing and is returned.
  [[nodiscard]] Result<bool> Logout(std::string_view token);
  // The device a token names while it is valid; notes `seen`.
  std::optional<Device> Check(std::string_view token);
  // `Check` for the request path: the same checks and note, a few fields
  // copied instead of the whole record.
  std::optional<LoginFacts> CheckLogin(std::string_view token);
  // A new one-use challenge, valid 60 seconds; it needs no state here.
  std::string Challenge();
  // The device whose key signed "login\n<id>\n<challenge>"; a challenge is
  // spent by the sign-in it allowed.
  std::optional<Device> Answer(std::string_view id, std::string_view challenge, std::string_view sig);

  // The `X-Vesk-Sign` checks: nullopt accepts.
  std::optional<Refusal> VerifyRequest(const Device& dev, std::string_view method, std::string_view path,
                                       std::string_view header, std::string_view body);
  std::optional<Refusal> CheckRequestHeader(std::string_view header);
  std::optional<Refusal> VerifyRequestDigest(const Device& dev, std::string_view method, std::string_view path,
                                             std::string_view header, std::string_view digestHex);

 private:
  struct Header {
    std::string time;
    std::string nonce;
    std::string sig;
  };
  int64_t nowMs() const { return now_ ? now_() : Now(); }
  Result<std::optional<Device>> add(const jsx::Value& key, const jsx::Value& name, const jsx::Value& id,
                                    std::string_view platform, bool asked);
  // The guard's refusal of a change the person asks for.
  [[nodiscard]] Status askedLocked() const;
  // The record of `id` with its key facts current; null when none.
  Device* findLocked(std::string_view id);
  // The record a valid token names, `lock` held on it; null when none.
  Device* checkLocked(std::string_view token, std::unique_lock<std::mutex>& lock);
  std::string uniqueNameLocked(const std::string& base, const Device* except);
  Result<std::pair<Device, bool>> removeLocked(std::vector<Device>::iterator it);
  // The removal rule of revocations: the first device with `id` that is no
  // desktop app, unless it was paired after `revokedAt` or its key's pin
  // differs from a given one.
  bool revokeLocked(std::string_view id, std::string_view keyPin, int64_t revokedAt);
  void changed() { changes_.Notify(); }
  // Replaces the token secret, which ends every login. Unless
  // `dropChallenges`, the old one still answers for the challenges it
  // signed, for their lifetime.
  void renewSecretLocked(bool dropChallenges);
  std::string macLocked(std::string_view payload) const;
  void sweepLocked(int64_t now);
  // The form and clock checks, which need no lock.
  std::optional<Refusal> parseHeader(std::string_view header, int64_t now, Header* out) const;
  // The checks both signature steps share: form and clock, then, under
  // `lock` (held on return once taken), a nonce not seen before.
  std::optional<Refusal> admit(std::string_view header, Header* h, int64_t* now, std::unique_lock<std::mutex>& lock);

  Signal changes_;
  std::mutex mu_;
  Store store_;                               // guarded by mu_
  std::string boot_;                          // set once
  NowFn now_;                                 // set before the store is shared
  std::map<std::string, int64_t> used_;       // nonce → expiry; guarded by mu_
  std::map<std::string, int64_t> spent_;      // answered challenge → expiry; guarded by mu_
  // Secrets replaced less than a challenge's lifetime ago, each with the
  // time it stops counting for challenges; guarded by mu_.
  std::vector<std::pair<std::string, int64_t>> formerSecrets_;
  int64_t seenSaved_ = 0;                     // guarded by mu_
  // Login tokens whose MAC was found good under the secret `goodFor_`.
  static constexpr size_t kMaxGoodTokens = 4096;
  // Looked up by views of the request's token.
  struct TokenHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_set<std::string, TokenHash, std::equal_to<>> good_;  // guarded by mu_
  std::string goodFor_;                       // guarded by mu_
};

// `OpenStore` then the `Devices` object.
std::unique_ptr<Devices> New(Store store);

}  // namespace vesk::devices
