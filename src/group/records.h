// The records hosts share through the group document and that converge to
// the same bytes on every host whatever the order of exchange: the five
// synced preferences (whole records, the later stamp wins), the vault's
// domain and secret records (a fixed order of tie-breaks), and the device
// revocations (an event log and the "devices.revoked" tombstones).
//
// Everything here is free of state; the `Group` operations that read and
// write the records live beside it (lww.cpp, vault.cpp, revoke.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "devices/devices.h"
#include "jsx/jsx.h"

namespace vesk::group {

using LogFn = std::function<void(std::string_view line)>;

// ---- last-writer-wins preferences ---------------------------------------------

struct Profile {
  std::string name;
  std::string avatar;
  std::vector<std::string> recent;  // the current avatar first
  int64_t updatedAt = 0;            // Unix ms; 0: never stamped
  int64_t Timestamp() const { return updatedAt; }
  bool operator==(const Profile&) const = default;
};

// The session order, and the pins.
struct Order {
  std::vector<std::string> list;
  int64_t updatedAt = 0;
  int64_t Timestamp() const { return updatedAt; }
  bool operator==(const Order&) const = default;
};

struct SessionGroup {
  std::string name;
  bool pinned = false;
  std::vector<std::string> projects;
  bool operator==(const SessionGroup&) const = default;
};

struct SessionGroups {
  std::vector<SessionGroup> items;
  int64_t updatedAt = 0;
  int64_t Timestamp() const { return updatedAt; }
  bool operator==(const SessionGroups&) const = default;
};

struct VoiceHotwords {
  std::vector<std::string> words;
  int64_t updatedAt = 0;
  int64_t Timestamp() const { return updatedAt; }
  bool operator==(const VoiceHotwords&) const = default;
};

// Members in record order, empty ones left out. The readers answer nullopt
// for an absent record and for one whose members have the wrong kind.
jsx::ObjectPtr ToJSON(const Profile& p);
jsx::ObjectPtr ToJSON(const Order& o);
jsx::ObjectPtr ToJSON(const SessionGroups& g);
jsx::ObjectPtr ToJSON(const VoiceHotwords& w);
std::optional<Profile> ProfileOf(const jsx::Value& v);
std::optional<Order> OrderOf(const jsx::Value& v);
std::optional<SessionGroups> SessionGroupsOf(const jsx::Value& v);
std::optional<VoiceHotwords> VoiceHotwordsOf(const jsx::Value& v);

// The cleaning every record passes before it enters the document.
std::string cleanGroupText(std::string_view s, size_t max);  // "" when empty or too long
std::string cleanOrderID(std::string_view s);                // "" when dropped
std::optional<Profile> cleanProfile(const std::optional<Profile>& p);
std::optional<Order> cleanOrder(const std::optional<Order>& o);
std::optional<SessionGroups> cleanSessionGroups(const std::optional<SessionGroups>& g);
std::optional<VoiceHotwords> cleanVoiceHotwords(const std::optional<VoiceHotwords>& w);
bool sameSessionGroups(const std::optional<SessionGroups>& a, const std::optional<SessionGroups>& b);

// 1: the local record is strictly newer; 2: the remote one is; 0: neither
// (a tie, or a stamp of 0, never wins).
template <class T>
int CompareLWW(const std::optional<T>& local, const std::optional<T>& remote) {
  const int64_t a = local ? local->Timestamp() : 0;
  const int64_t b = remote ? remote->Timestamp() : 0;
  if (local && a > 0 && (!remote || b < a)) return 1;
  if (remote && b > 0 && (!local || b > a)) return 2;
  return 0;
}

template <class T>
struct MergeLWWResult {
  std::optional<T> Value;  // none removes the member
  bool LocalWins = false;
  bool RemoteWins = false;
  bool Preserved = false;
};

// (local, remote) → the record to use, or none.
template <class T>
using PreserveFn = std::function<std::optional<T>(const std::optional<T>& local, const std::optional<T>& remote)>;

// The record a merged document takes. Without `allowLocal` the remote record
// replaces the local one outright (also when it is absent).
template <class T>
MergeLWWResult<T> MergeLWW(const std::optional<T>& local, const std::optional<T>& remote, bool allowLocal,
                           const PreserveFn<T>& preserve = nullptr) {
  const int cmp = CompareLWW(local, remote);
  if (allowLocal) {
    if (!remote && local) return {.Value = local};
    if (cmp == 1) return {.Value = local, .LocalWins = true};
    if (preserve) {
      if (std::optional<T> kept = preserve(local, remote))
        return {.Value = std::move(kept), .RemoteWins = true, .Preserved = true};
    }
  }
  return {.Value = remote, .RemoteWins = cmp == 2};
}

// The receive path's profile hook: a remote profile without a name keeps
// the local name.
std::optional<Profile> preserveProfileName(const std::optional<Profile>& local, const std::optional<Profile>& remote);

// The seven steps of one reconcile between a local store and the group copy.
template <class V>
struct SyncTarget {
  std::function<std::tuple<V, int64_t, bool>()> LoadRemote;  // value, stamp, present
  std::function<std::pair<V, int64_t>()> LoadLocal;
  std::function<std::pair<bool, Status>(const V& value, int64_t at)> ApplyLocal;  // changed, error
  std::function<void(const V& value, int64_t at)> PushRemote;
  std::function<void(const V& value, int64_t at)> EnsureGroup;
  std::function<bool()> HasPeers;
  std::function<void()> OnApplied;
};

// 0: nothing done; 1: the local copy was newer (pushed, or written quietly
// without peers); 2: the group copy was newer (applied locally).
template <class V>
int Reconcile(const SyncTarget<V>& t) {
  if (!t.LoadRemote || !t.LoadLocal) return 0;
  auto [remote, remoteAt, present] = t.LoadRemote();
  auto [local, localAt] = t.LoadLocal();
  if (present && localAt < remoteAt) {
    if (t.ApplyLocal) {
      // Only the change flag counts: a failed apply is tried again next time.
      auto [changed, err] = t.ApplyLocal(remote, remoteAt);
      (void)err;
      if (changed && t.OnApplied) t.OnApplied();
    }
    return 2;
  }
  if (localAt <= 0 || (present && remoteAt >= localAt)) return 0;
  if (t.HasPeers && t.HasPeers()) {
    if (t.PushRemote) t.PushRemote(local, localAt);
  } else if (t.EnsureGroup) {
    t.EnsureGroup(local, localAt);
  }
  return 1;
}

// ---- the vault -------------------------------------------------------------------

inline constexpr std::string_view kPlainCipher = "plain-v1";
inline constexpr size_t kMaxVaultRecords = 64;
inline constexpr size_t kMaxDomainData = 131'072;
inline constexpr size_t kMaxSecretValue = 16'384;
inline constexpr int64_t kMaxFutureSkewMs = 600'000;
inline constexpr std::string_view kRevokedDevicesRecord = "devices.revoked";

// Compact JSON shared by the copies of one record: records pass through
// merges by value, and data run to 128 KiB. A text remembers once it is
// known to be compact, so the cleaning of every sync looks at it once.
class JSONText {
 public:
  JSONText() = default;
  JSONText(std::string s) {  // NOLINT: texts stand for data wherever data go
    if (s.empty()) return;
    auto b = std::make_shared<Block>();
    b->text = std::move(s);
    b_ = std::move(b);
  }
  JSONText(std::string_view s) : JSONText(std::string(s)) {}
  JSONText(const char* s) : JSONText(std::string(s)) {}
  // A text as `compactJSON` or the encoder wrote it.
  static JSONText Compact(std::string s) {
    JSONText t(std::move(s));
    t.MarkCompact();
    return t;
  }
  bool KnownCompact() const { return b_ && b_->compact.load(std::memory_order_relaxed); }
  void MarkCompact() const {
    if (b_) b_->compact.store(true, std::memory_order_relaxed);
  }
  std::string_view view() const { return b_ ? std::string_view(b_->text) : std::string_view(); }
  operator std::string_view() const { return view(); }  // NOLINT
  bool empty() const { return !b_; }
  size_t size() const { return b_ ? b_->text.size() : 0; }
  bool operator==(const JSONText& o) const { return b_ == o.b_ || view() == o.view(); }
  friend std::ostream& operator<<(std::ostream& os, const JSONText& t);

 private:
  struct Block {
    std::string text;
    mutable std::atomic<bool> compact{false};
  };
  std::shared_ptr<const Block> b_;
};

struct DomainRecord {
  int64_t updatedAt = 0;
  std::string by;
  int64_t deletedAt = 0;
  JSONText data;  // compact JSON as `compactJSON` writes it; empty when none
  bool operator==(const DomainRecord&) const = default;
};

struct SecretRecord {
  std::string cipher;
  std::string value;  // plain in memory and on the wire; protected in group.json
  int64_t updatedAt = 0;
  int64_t clearedAt = 0;
  std::string by;
  bool operator==(const SecretRecord&) const = default;
};

// By name, in byte order.
using DomainMap = std::map<std::string, DomainRecord, std::less<>>;
using SecretMap = std::map<std::string, SecretRecord, std::less<>>;

jsx::ObjectPtr ToJSON(const DomainRecord& r);
jsx::ObjectPtr ToJSON(const SecretRecord& r);  // the plain value
jsx::ObjectPtr ToJSON(const DomainMap& m);
jsx::ObjectPtr ToJSON(const SecretMap& m);
std::optional<DomainRecord> DomainRecordOf(const jsx::Value& v);
std::optional<SecretRecord> SecretRecordOf(const jsx::Value& v);
// The records of an object; members that are no record are left out.
DomainMap DomainMapOf(const jsx::Value& v);
SecretMap SecretMapOf(const jsx::Value& v);

// "^[a-zA-Z0-9][a-zA-Z0-9._-]{0,63}$".
bool VaultName(std::string_view name);
// The larger of the write time and the deletion (clear) time.
int64_t clockOf(const DomainRecord& r);
int64_t clockOf(const SecretRecord& r);

// A time from a peer is never later than `now` + 600 000 ms; a clamp is
// logged with `label`. The time, and whether it was changed.
std::pair<int64_t, bool> clampFutureTimestamp(int64_t t, int64_t now, const LogFn& log, std::string_view label);
// The compact form; none for empty input, invalid JSON and "null".
std::optional<std::string> compactJSON(std::string_view bytes);
// Comparison of the SHA-256 digests: -1, 0 or +1.
int compareHash(std::string_view a, std::string_view b);
// Trimmed, cut to 32 bytes, empty when a kept byte is a control byte.
std::string cleanVaultBy(std::string_view by);

std::optional<DomainRecord> normalizeDomainRecord(std::string_view name, DomainRecord r, int64_t now, bool clamp,
                                                  const LogFn& log);
std::optional<SecretRecord> normalizeSecretRecord(std::string_view name, int64_t now, bool clamp, const LogFn& log,
                                                  SecretRecord r);
// Every record normalised and at most 64 kept, the latest clocks first.
// A caller that owns the map moves it in (records hold up to 128 KiB).
DomainMap cleanDomains(DomainMap m, int64_t now, bool clamp, const LogFn& log);
SecretMap cleanSecrets(const SecretMap& m, int64_t now, bool clamp, const LogFn& log);

DomainRecord mergeDomainRecordDeterministic(const DomainRecord& a, const DomainRecord& b);
SecretRecord mergeSecretRecordDeterministic(const SecretRecord& a, const SecretRecord& b);

template <class Map>
struct MapMerge {
  Map result;
  bool differsFromOther = false;
  bool differsFromLocal = false;
};
MapMerge<DomainMap> mergeDomains(const DomainMap& local, const DomainMap& other, bool merge, int64_t now);
MapMerge<SecretMap> mergeSecrets(const SecretMap& local, const SecretMap& other, bool merge);
bool sameDomains(const DomainMap& a, const DomainMap& b);
bool sameSecrets(const SecretMap& a, const SecretMap& b);

// ---- device revocations ------------------------------------------------------------

using Revocation = devices::Revocation;

struct Revocations {
  std::map<std::string, uint64_t> head;    // issuer → highest sequence known
  std::map<std::string, uint64_t> pruned;  // issuer → highest sequence dropped
  std::vector<Revocation> events;          // newest first, at most 200, none past 90 days
  bool operator==(const Revocations&) const = default;
};

struct RevokedDevice {
  int64_t revokedAt = 0;
  std::string by;
  std::string keyPin;
  bool operator==(const RevokedDevice&) const = default;
};
// Device id → tombstone.
using RevokedDevicesMap = std::map<std::string, RevokedDevice, std::less<>>;

inline constexpr int64_t kRevocationWindowMs = 7'776'000'000;  // 90 days
inline constexpr size_t kMaxRevocations = 200;

jsx::ObjectPtr ToJSON(const Revocations& r);
std::optional<Revocations> RevocationsOf(const jsx::Value& v);

// Replaces `log` by its merge with `incoming` at `now` (pruned to 200 events
// and 90 days); whether the log changed. A document without a log always
// counts as changed and gets an empty one.
bool mergeRevocations(std::optional<Revocations>& log, int64_t now, const std::optional<Revocations>& incoming);
// The tombstones of a "devices.revoked" record's data; empty when nothing
// is valid. `peer`: data from another host, whose times are clamped.
RevokedDevicesMap parseRevokedDevicesMap(std::string_view data, int64_t now, bool peer, const LogFn& log);
// The 200 latest tombstones.
RevokedDevicesMap pruneRevokedDevicesMap(RevokedDevicesMap m);
// Compact JSON in key order; "" for an empty map.
std::string marshalRevokedDevicesMap(const RevokedDevicesMap& m);
DomainRecord mergeRevokedDevicesRecord(const DomainRecord& local, int64_t now, const DomainRecord& remote);

}  // namespace vesk::group
