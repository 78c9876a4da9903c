// The vault: domain and secret records, their normalisation and merge, the
// `Group` operations on them, and secret values at rest.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <set>

#include <re2/re2.h>

#include "config/files.h"
#include "devices/devices.h"
#include "group/fields.h"
#include "group/group.h"

namespace vesk::group {
namespace {

// The protected form of a secret value in group.json: this prefix, then
// base64url of a 12-byte nonce and the AES-256-GCM ciphertext with its tag,
// the record's name as additional data. The key is the install's own file.
constexpr std::string_view kSealedPrefix = "vesk-aead:v1:";
// Sits in the same directory as `file_` and holds base64 text of 32 random bytes. `vaultKeyLocked`
// is what reads and creates it.
constexpr std::string_view kVaultKeyFile = "vault.key";

// The cast matters: where `char` is signed, bytes of UTF-8 text from 0x80 up are negative and
// would pass for being below 0x20.
bool controlByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7F;
}

// The records of a map ordered by clock, latest first, then by name; the
// first `kMaxVaultRecords` stay.
template <class Map>
Map capRecords(Map m) {
  if (m.size() <= kMaxVaultRecords) return m;
  // Iterators are sorted rather than records, so only the records that stay get copied, and none
  // of the large data move during the sort.
  std::vector<typename Map::const_iterator> order;
  for (auto it = m.begin(); it != m.end(); ++it) order.push_back(it);
  // Stable, so records with equal clocks keep the map's own order: clocks 5, 9, 9 come out as the
  // two nines in map order, then the 5. Without that, which of two equal records falls past the
  // limit would be left to the sort.
  std::ranges::stable_sort(order, [](auto a, auto b) { return clockOf(a->second) > clockOf(b->second); });
  Map out;
  for (size_t i = 0; i < kMaxVaultRecords; ++i) out.insert(*order[i]);
  return out;
}

// Both maps' names merged by `mergeOne` (local first), names on one side
// copied.
template <class Map, class Fn>
Map unionMerge(const Map& local, const Map& other, const Fn& mergeOne) {
  Map out = local;
  for (const auto& [name, rec] : other) {
    auto it = out.find(name);
    if (it == out.end()) out.emplace(name, rec);
    else it->second = mergeOne(name, it->second, rec);
  }
  return out;
}

// Chooses the map to keep and reports how it differs from each side. Without `merge`, `other`
// replaces `local` whole, and only the difference from `local` is worked out. When one side is
// empty the other is returned as it stands, without the cleaning that `both` does.
template <class Map>
MapMerge<Map> mergeMaps(const Map& local, const Map& other, bool merge, const std::function<Map(const Map&)>& both,
                        const std::function<bool(const Map&, const Map&)>& same) {
  if (!merge) return {.result = other, .differsFromLocal = !same(local, other)};
  if (local.empty() && other.empty()) return {};
  if (other.empty()) return {.result = local, .differsFromOther = true};
  if (local.empty()) return {.result = other, .differsFromLocal = true};
  Map result = both(other);
  // Both comparisons must come before the return: its initialisers run in order, so `result` would
  // already be moved from by the time a later one compared it.
  const bool fromOther = !same(result, other);
  const bool fromLocal = !same(result, local);
  return {.result = std::move(result), .differsFromOther = fromOther, .differsFromLocal = fromLocal};
}

// Whether `data` may differ from what `compactJSON` makes of it: a blank,
// an escape, a control byte or any byte past ASCII. Eight bytes a step,
// since data run to 128 KiB.
bool mayNeedCompacting(std::string_view data) {
  // `hasLess` flags a byte below `n` by the borrow into its top bit: 0x20 - 0x21 gives 0xFF and is
  // flagged, 0x41 - 0x21 gives 0x20 and is not. `hasByte` turns a match into zero by XOR, then
  // asks for a byte below 1. A borrow can wrongly flag a byte only above one that truly matched,
  // so the yes or no for the whole word stays exact.
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  auto hasLess = [&](uint64_t x, uint64_t n) { return (x - kOnes * n) & ~x & kHigh; };
  auto hasByte = [&](uint64_t x, uint64_t b) { return hasLess(x ^ (kOnes * b), 1); };
  size_t i = 0;
  for (; i + 8 <= data.size(); i += 8) {
    // Copied with `memcpy` because `data` need not be aligned for a 64-bit read. Byte order is of
    // no matter, since only the presence of a match counts.
    uint64_t x;
    std::memcpy(&x, data.data() + i, 8);
    if ((x & kHigh) || hasLess(x, 0x21) || hasByte(x, '\\') || hasByte(x, 0x7F)) return true;
  }
  // The last 0 to 7 bytes get the same tests one at a time.
  for (; i < data.size(); ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (c <= 0x20 || c == '\\' || c >= 0x7F) return true;
  }
  return false;
}

// One valid JSON value whose objects name every key once: then data
// without what `mayNeedCompacting` looks for are compact already.
bool validOnce(jsx::Reader& r, int depth) {
  // Bounds the recursion. False here does not refuse the data; it only means they are not shown to
  // be compact, and `normalizeDomainRecord` then goes through `compactJSON`.
  if (depth > 256) return false;
  if (r.EnterObject()) {
    // One set per object, so a key may recur at another level: {"a":{"a":1}} passes, while
    // {"a":1,"a":2} fails and takes the full decode.
    std::set<std::string, std::less<>> keys;
    for (std::string_view key; r.NextMember(key);)
      if (!keys.emplace(key).second || !validOnce(r, depth + 1)) return false;
    return true;
  }
  if (r.EnterList()) {
    while (r.NextElement())
      if (!validOnce(r, depth + 1)) return false;
    return true;
  }
  r.Skip();
  return true;
}

bool alreadyCompact(std::string_view data) {
  // "null" has no byte that needs compacting, yet `compactJSON` refuses it. It has to take that
  // path instead of being accepted here.
  if (data == "null" || mayNeedCompacting(data)) return false;
  jsx::Reader r(data);
  return validOnce(r, 0) && r.Finish();
}

// Data are stored only in their compact form (every way in goes through
// `compactJSON` or the encoder), so equal data are equal bytes.
bool sameData(std::string_view a, std::string_view b) { return a == b; }

}  // namespace

// ---- JSON ---------------------------------------------------------------------------

std::ostream& operator<<(std::ostream& os, const JSONText& t) { return os << t.view(); }

// Zero `deletedAt` and empty `by` or `data` are left out, and `DomainRecordOf` reads a missing
// field back as the same empty state. `data` go in as a nested JSON value, not as a quoted string.
jsx::ObjectPtr ToJSON(const DomainRecord& r) {
  auto o = jsx::Obj({{"updatedAt", r.updatedAt}});
  if (!r.by.empty()) o->Set("by", r.by);
  if (r.deletedAt != 0) o->Set("deletedAt", r.deletedAt);
  if (!r.data.empty()) {
    if (auto data = jsx::Decode(r.data)) o->Set("data", std::move(*data));
  }
  return o;
}

// Writes `value` exactly as the record holds it. For the file, `protectedSecretsLocked` hands in a
// copy whose value is already sealed; any other caller writes what is in memory.
jsx::ObjectPtr ToJSON(const SecretRecord& r) {
  auto o = jsx::NewObject();
  if (!r.cipher.empty()) o->Set("cipher", r.cipher);
  if (!r.value.empty()) o->Set("value", r.value);
  o->Set("updatedAt", r.updatedAt);
  if (r.clearedAt != 0) o->Set("clearedAt", r.clearedAt);
  if (!r.by.empty()) o->Set("by", r.by);
  return o;
}

jsx::ObjectPtr ToJSON(const DomainMap& m) {
  auto o = jsx::NewObject();
  for (const auto& [name, r] : m) o->Set(name, ToJSON(r));
  return o;
}

jsx::ObjectPtr ToJSON(const SecretMap& m) {
  auto o = jsx::NewObject();
  for (const auto& [name, r] : m) o->Set(name, ToJSON(r));
  return o;
}

// None when `v` is no object, when a field fails to read or when the data cannot be encoded.
// Clocks, name and size are not checked here; that is the work of `normalizeDomainRecord`.
std::optional<DomainRecord> DomainRecordOf(const jsx::Value& v) {
  const jsx::Object* o = v.AsObject();
  if (!o) return std::nullopt;
  DomainRecord r;
  fields::Reader rd(*o);
  rd.Integer("updatedAt", r.updatedAt);
  rd.Text("by", r.by);
  rd.Integer("deletedAt", r.deletedAt);
  if (const jsx::Value& data = o->Get("data"); !data.IsAbsent()) {
    auto text = jsx::Marshal(data);
    if (!text) return std::nullopt;
    // The text has just come from the encoder, so it can be marked compact without another pass.
    r.data = JSONText::Compact(std::move(*text));
  }
  if (!rd.ok()) return std::nullopt;
  return r;
}

std::optional<SecretRecord> SecretRecordOf(const jsx::Value& v) {
  const jsx::Object* o = v.AsObject();
  if (!o) return std::nullopt;
  SecretRecord r;
  fields::Reader rd(*o);
  rd.Text("cipher", r.cipher);
  rd.Text("value", r.value);
  rd.Integer("updatedAt", r.updatedAt);
  rd.Integer("clearedAt", r.clearedAt);
  rd.Text("by", r.by);
  if (!rd.ok()) return std::nullopt;
  return r;
}

// A record that cannot be read is dropped alone and the others stay. Anything but an object gives
// an empty map.
DomainMap DomainMapOf(const jsx::Value& v) {
  DomainMap out;
  if (const jsx::Object* o = v.AsObject())
    for (const auto& [name, rec] : o->entries())
      if (auto r = DomainRecordOf(rec)) out.insert_or_assign(name, std::move(*r));
  return out;
}

SecretMap SecretMapOf(const jsx::Value& v) {
  SecretMap out;
  if (const jsx::Object* o = v.AsObject())
    for (const auto& [name, rec] : o->entries())
      if (auto r = SecretRecordOf(rec)) out.insert_or_assign(name, std::move(*r));
  return out;
}

// ---- rules --------------------------------------------------------------------------

bool VaultName(std::string_view name) {
  // One to 64 characters: a letter or digit, then up to 63 more that may include dot, underscore
  // and hyphen. "a.b" passes; ".a" and the empty name do not. The pattern is static, so it is
  // compiled once.
  static const RE2 kName("^[a-zA-Z0-9][a-zA-Z0-9._-]{0,63}$");
  return RE2::FullMatch(name, kName);
}

// The time of a record's latest event, be it write or delete. Capping, merging and `EnsureDomain`
// all order records by it, so a delete at 70 outranks a write at 60.
int64_t clockOf(const DomainRecord& r) { return std::max(r.updatedAt, r.deletedAt); }
int64_t clockOf(const SecretRecord& r) { return std::max(r.updatedAt, r.clearedAt); }

// Gives the time to use and whether it was changed. A stamp far ahead would otherwise win merges
// until real time caught up with it. If the allowed skew were 1000 and `now` 5000, 6000 would stay
// and 6001 would become 6000. A `now` of zero or less turns the upper limit off; negative stamps
// still become 0.
std::pair<int64_t, bool> clampFutureTimestamp(int64_t t, int64_t now, const LogFn& log, std::string_view label) {
  if (t < 0) return {0, true};
  if (t == 0 || now <= 0 || t <= now + kMaxFutureSkewMs) return {t, false};
  // Callers that want no message pass `nullptr`, which makes an empty function; calling that would
  // throw.
  if (log)
    log(fmt::format("主机组同步时间戳超前过多（{}，超前 {} 秒），已钳制至安全上限", label, (t - now) / 1000));
  return {now + kMaxFutureSkewMs, true};
}

// Decodes and encodes again, so blanks and needless escapes go. None for empty, invalid or null
// input, which callers take as a refusal. Empty data that are allowed must therefore be handled
// before the call, as `writableData` does.
std::optional<std::string> compactJSON(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  auto v = jsx::Decode(bytes);
  if (!v || v->IsAbsent()) return std::nullopt;  // "null" decodes as absent
  auto text = jsx::Marshal(*v);
  if (!text || *text == "null") return std::nullopt;
  return std::move(*text);
}

// Orders two values by their SHA-256 digests, as -1, 0 or 1. The merges use it as the last
// tie-break: it depends on content alone, so swapping the arguments only swaps the sign.
int compareHash(std::string_view a, std::string_view b) {
  const std::string ha = devices::Sha256(a), hb = devices::Sha256(b);
  const int c = std::memcmp(ha.data(), hb.data(), ha.size());
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// The cut to 32 bytes comes before the check, so a control byte beyond them does not count. One
// within them empties the whole label instead of being removed from it.
std::string cleanVaultBy(std::string_view by) {
  std::string_view t = jsx::Trim(by);
  t = t.substr(0, 32);
  if (std::ranges::any_of(t, controlByte)) return {};
  return std::string(t);
}

// Brings a record to the one form that comparing and merging expect, or gives none when it should
// be dropped. `clamp` limits future stamps; the merge passes false, so stamps already accepted are
// not moved again.
std::optional<DomainRecord> normalizeDomainRecord(std::string_view name, DomainRecord r, int64_t now, bool clamp,
                                                  const LogFn& log) {
  if (!VaultName(name)) return std::nullopt;
  r.updatedAt = std::max<int64_t>(r.updatedAt, 0);
  r.deletedAt = std::max<int64_t>(r.deletedAt, 0);
  if (clamp) {
    const std::string label = fmt::format("domain:{}", name);
    r.updatedAt = clampFutureTimestamp(r.updatedAt, now, log, label).first;
    r.deletedAt = clampFutureTimestamp(r.deletedAt, now, log, label + ".deletedAt").first;
  }
  r.by = cleanVaultBy(r.by);
  // A tie goes to the delete. Written at 50 and deleted at 50 is a tombstone; written at 60 and
  // deleted at 50 is live and keeps `deletedAt` 50. A tombstone gets both stamps equal and no
  // data, so tombstones of one delete do not differ in leftovers.
  if (r.deletedAt > 0 && r.deletedAt >= r.updatedAt) {
    // A tombstone's data are never looked at.
    return DomainRecord{.updatedAt = r.deletedAt, .by = std::move(r.by), .deletedAt = r.deletedAt};
  }
  if (!r.data.empty()) {
    if (!r.data.KnownCompact()) {
      // Tried first since it spares building a decoded tree and a new string. Data that fail it
      // are not yet refused; `compactJSON` decides.
      if (alreadyCompact(r.data)) {
        r.data.MarkCompact();
      } else {
        auto compact = compactJSON(r.data);
        if (!compact) return std::nullopt;
        r.data = JSONText::Compact(std::move(*compact));
      }
    }
    // Measured after compacting, so blanks in the received text do not count towards the limit.
    if (r.data.size() > kMaxDomainData) return std::nullopt;
    // This record's data are rebuilt from their parsed map, which gives them one fixed form and
    // applies `now` and `clamp` to their contents too.
    if (name == kRevokedDevicesRecord)
      r.data = JSONText::Compact(marshalRevokedDevicesMap(parseRevokedDevicesMap(r.data, now, clamp, log)));
  }
  // With no stamp and no data the record says nothing, and it would only take up one of the
  // limited places.
  if (r.updatedAt == 0 && r.deletedAt == 0 && r.data.empty()) return std::nullopt;
  return r;
}

// The counterpart for secrets. `now` is read only when `clamp` is set, so callers without clamping
// may pass 0.
std::optional<SecretRecord> normalizeSecretRecord(std::string_view name, int64_t now, bool clamp, const LogFn& log,
                                                  SecretRecord r) {
  if (!VaultName(name)) return std::nullopt;
  r.updatedAt = std::max<int64_t>(r.updatedAt, 0);
  r.clearedAt = std::max<int64_t>(r.clearedAt, 0);
  if (clamp) {
    const std::string label = fmt::format("secret:{}", name);
    r.updatedAt = clampFutureTimestamp(r.updatedAt, now, log, label).first;
    r.clearedAt = clampFutureTimestamp(r.clearedAt, now, log, label + ".clearedAt").first;
  }
  r.by = cleanVaultBy(r.by);
  // Checked before the clear below, so an oversized value drops the record even when a later clear
  // would have emptied it.
  if (r.value.size() > kMaxSecretValue) return std::nullopt;
  // A clear wins a tie as well. The record itself stays as a marker with an empty value, because
  // it must go on beating older writes in later merges.
  if (r.clearedAt > 0 && r.clearedAt >= r.updatedAt) {
    r.value.clear();
    r.updatedAt = r.clearedAt;
  }
  // The condition picks its test by value: with a value, a `cipher` of mere blanks is replaced
  // too; without one, only an empty `cipher` is.
  if (!r.value.empty() ? jsx::Trim(r.cipher).empty() : r.cipher.empty()) r.cipher = std::string(kPlainCipher);
  if (r.updatedAt == 0 && r.clearedAt == 0 && r.value.empty()) return std::nullopt;
  return r;
}

// The map is taken by value: a caller that owns it (a received document)
// moves it in, and records of up to 128 KiB are never copied.
DomainMap cleanDomains(DomainMap m, int64_t now, bool clamp, const LogFn& log) {
  for (auto it = m.begin(); it != m.end();) {
    // The record is moved out of the map here, so its entry must be either refilled or erased
    // before the loop goes on. `erase` returns the next position, hence the step forward only in
    // the other branch.
    if (auto kept = normalizeDomainRecord(it->first, std::move(it->second), now, clamp, log)) {
      it->second = std::move(*kept);
      ++it;
    } else {
      it = m.erase(it);
    }
  }
  // Capped after cleaning, so that dropped records take no places and clamped clocks decide the
  // order.
  return capRecords(std::move(m));
}

SecretMap cleanSecrets(const SecretMap& m, int64_t now, bool clamp, const LogFn& log) {
  SecretMap out;
  for (const auto& [name, r] : m)
    if (auto kept = normalizeSecretRecord(name, now, clamp, log, r)) out.emplace(name, std::move(*kept));
  return capRecords(std::move(out));
}

// One record wins whole; fields are not mixed. The later clock decides, then a tombstone over a
// live record, then the greater `by`, then the greater data hash. At clock 100 on both sides, a
// delete beats a write whichever side is local. `a` is returned when none of these differ.
DomainRecord mergeDomainRecordDeterministic(const DomainRecord& a, const DomainRecord& b) {
  auto deleted = [](const DomainRecord& r) { return r.deletedAt > 0 && r.deletedAt >= r.updatedAt; };
  if (clockOf(a) != clockOf(b)) return clockOf(a) > clockOf(b) ? a : b;
  if (deleted(a) != deleted(b)) return deleted(a) ? a : b;
  if (a.by != b.by) return a.by > b.by ? a : b;
  return compareHash(a.data, b.data) >= 0 ? a : b;
}

// Same order of rules, with an empty value in place of the tombstone, but the winner then takes
// the latest `clearedAt` of both. A value written at 120 that meets a clear at 100 keeps its value
// and now carries `clearedAt` 100.
SecretRecord mergeSecretRecordDeterministic(const SecretRecord& a, const SecretRecord& b) {
  SecretRecord w;
  if (clockOf(a) != clockOf(b)) w = clockOf(a) > clockOf(b) ? a : b;
  else if (a.value.empty() != b.value.empty()) w = a.value.empty() ? a : b;
  else if (a.by != b.by) w = a.by > b.by ? a : b;
  else w = compareHash(a.value, b.value) >= 0 ? a : b;
  // A clear survives a merge with any write that is not later.
  w.clearedAt = std::max({w.clearedAt, a.clearedAt, b.clearedAt});
  // The raised `clearedAt` may have reached the winner's `updatedAt`, so the cleared form of
  // `normalizeSecretRecord` is restored here.
  if (w.clearedAt > 0 && w.clearedAt >= w.updatedAt) {
    w.value.clear();
    w.updatedAt = w.clearedAt;
  }
  if (w.cipher.empty()) w.cipher = std::string(kPlainCipher);
  return w;
}

// Equal sizes plus every name of `a` found in `b` mean the same set of names. The short fields are
// compared before the data, which may be long.
bool sameDomains(const DomainMap& a, const DomainMap& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [name, r] : a) {
    auto it = b.find(name);
    if (it == b.end()) return false;
    const DomainRecord& o = it->second;
    if (r.updatedAt != o.updatedAt || r.by != o.by || r.deletedAt != o.deletedAt || !sameData(r.data, o.data))
      return false;
  }
  return true;
}

bool sameSecrets(const SecretMap& a, const SecretMap& b) { return a == b; }

MapMerge<DomainMap> mergeDomains(const DomainMap& local, const DomainMap& other, bool merge, int64_t now) {
  // `mergeMaps` calls the first function only when both maps hold records. Its argument goes
  // unused, since both maps are captured.
  return mergeMaps<DomainMap>(
      local, other, merge,
      [&](const DomainMap&) {
        DomainMap all = unionMerge(local, other, [&](const std::string& name, const DomainRecord& a, const DomainRecord& b) {
          // The revoked-devices record has a merge of its own; under the general rule one side's
          // data would be lost whole.
          if (name == kRevokedDevicesRecord) return mergeRevokedDevicesRecord(a, now, b);
          return mergeDomainRecordDeterministic(a, b);
        });
        // The union can exceed `kMaxVaultRecords` even when neither side does, so it is cleaned
        // and capped again. Stamps are not clamped and nothing is logged.
        return cleanDomains(std::move(all), now, false, nullptr);
      },
      sameDomains);
}

MapMerge<SecretMap> mergeSecrets(const SecretMap& local, const SecretMap& other, bool merge) {
  return mergeMaps<SecretMap>(
      local, other, merge,
      [&](const SecretMap&) {
        SecretMap all = unionMerge(local, other, [](const std::string&, const SecretRecord& a, const SecretRecord& b) {
          return mergeSecretRecordDeterministic(a, b);
        });
        // The 0 stands for no current time, which goes unread without clamping.
        return cleanSecrets(all, 0, false, nullptr);
      },
      sameSecrets);
}

// ---- the Group's operations ---------------------------------------------------------

namespace {

// The next clock of a Set: `at` (now when not given) raised above every
// time stored for the name.
int64_t nextClock(int64_t at, int64_t now, int64_t stored1, int64_t stored2) {
  // The result is at least 1, since a record with no stamps and no content is dropped by
  // normalisation. With `at` 0, `now` 100 and stored times 100 and 150, the clock goes 100, 101,
  // 151. A write thus outranks what it replaces even when the local time runs behind.
  int64_t t = at > 0 ? at : now;
  if (t <= 0) t = 1;
  if (stored1 >= t) t = stored1 + 1;
  if (stored2 >= t) t = stored2 + 1;
  return t;
}

// The compact data a write may store: none for refused data; empty data
// store a record without data.
std::optional<std::string> writableData(std::string_view data) {
  // Has to come first: `compactJSON` would refuse empty data, which are allowed here.
  if (data.empty()) return std::string();
  auto compact = compactJSON(data);
  if (!compact || compact->size() > kMaxDomainData) return std::nullopt;
  return compact;
}

// An entry's old state, put back by `undo`.
template <class Map>
std::function<void()> restoreEntry(Map& m, std::string_view name) {
  // Must be taken before the entry is changed, and run while the same lock is held, since it keeps
  // a reference to the map. The name is copied because the view may not outlive the call. A name
  // that was not there is erased again.
  auto it = m.find(name);
  std::optional<typename Map::mapped_type> old;
  if (it != m.end()) old = it->second;
  return [&m, key = std::string(name), old = std::move(old)] {
    if (old) m.insert_or_assign(key, *old);
    else m.erase(key);
  };
}

}  // namespace

// Gives a copy made under the lock. A tombstone is returned like any other record, so callers must
// look at `deletedAt` to tell.
std::optional<DomainRecord> Group::Domain(std::string_view name) {
  if (!VaultName(name)) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = doc_.domains.find(name);
  if (it == doc_.domains.end()) return std::nullopt;
  return it->second;
}

// None covers both a refused input and a failed save. The data are compacted before the lock is
// taken, so parsing does not hold up other users of the group.
std::optional<DomainRecord> Group::SetDomain(std::string_view name, std::string_view data, int64_t at) {
  if (!VaultName(name)) return std::nullopt;
  auto compact = writableData(data);
  if (!compact) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = doc_.domains.find(name);
  // The limit stops new names only; an existing record can still be rewritten when the vault is
  // full.
  if (it == doc_.domains.end() && doc_.domains.size() >= kMaxVaultRecords) return std::nullopt;
  const int64_t t = nextClock(at, nowMs(), it == doc_.domains.end() ? 0 : it->second.updatedAt,
                              it == doc_.domains.end() ? 0 : it->second.deletedAt);
  auto undo = restoreEntry(doc_.domains, name);
  // `deletedAt` is left at zero, so writing over a tombstone brings the name back. The new clock
  // lies above the old delete, so the older tombstone loses the merge.
  DomainRecord rec{.updatedAt = t, .by = id_, .data = JSONText::Compact(std::move(*compact))};
  doc_.domains.insert_or_assign(std::string(name), rec);
  if (!persistLocked(true, undo)) return std::nullopt;
  return rec;
}

// Unlike `SetDomain`, stores `at` exactly as given and only if it is later than the stored clock.
// With 200 stored, 200 changes nothing and 201 is written, so repeating a call does no harm. False
// means nothing was stored, whether unneeded, refused or not saved.
bool Group::EnsureDomain(std::string_view name, std::string_view data, int64_t at) {
  if (!VaultName(name) || at <= 0) return false;
  auto compact = writableData(data);
  if (!compact) return false;
  std::lock_guard lock(mu_);
  auto it = doc_.domains.find(name);
  if (it != doc_.domains.end() && clockOf(it->second) >= at) return false;
  if (it == doc_.domains.end() && doc_.domains.size() >= kMaxVaultRecords) return false;
  auto undo = restoreEntry(doc_.domains, name);
  doc_.domains.insert_or_assign(std::string(name), DomainRecord{.updatedAt = at, .by = id_, .data = JSONText::Compact(std::move(*compact))});
  return persistLocked(false, undo);
}

std::optional<SecretRecord> Group::Secret(std::string_view name) {
  if (!VaultName(name)) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = doc_.secrets.find(name);
  if (it == doc_.secrets.end()) return std::nullopt;
  SecretRecord r = it->second;
  // Empties only the copy being returned; the stored record is left alone.
  if (r.clearedAt > 0 && r.clearedAt >= r.updatedAt) r.value.clear();
  return r;
}

// Changes memory only. The caller holds `mu_`, takes its undo beforehand and calls `persistLocked`
// afterwards. None means the map was not touched.
std::optional<SecretRecord> Group::setSecretLocked(std::string_view name, std::string_view value, int64_t at) {
  if (!VaultName(name) || value.size() > kMaxSecretValue) return std::nullopt;
  auto it = doc_.secrets.find(name);
  if (it == doc_.secrets.end() && doc_.secrets.size() >= kMaxVaultRecords) return std::nullopt;
  const int64_t storedAt = it == doc_.secrets.end() ? 0 : it->second.updatedAt;
  const int64_t storedClear = it == doc_.secrets.end() ? 0 : it->second.clearedAt;
  // The old `clearedAt` is carried along so the clear is not forgotten. `nextClock` puts
  // `updatedAt` above it, otherwise the new value would itself count as cleared.
  SecretRecord rec{.cipher = std::string(kPlainCipher),
                   .value = std::string(value),
                   .updatedAt = nextClock(at, nowMs(), storedAt, storedClear),
                   .clearedAt = storedClear,
                   .by = id_};
  doc_.secrets.insert_or_assign(std::string(name), rec);
  return rec;
}

// Same contract as `setSecretLocked`. An unknown name gets a record too, so that the clear can win
// over a value another host still holds.
std::optional<SecretRecord> Group::clearSecretLocked(std::string_view name, int64_t at) {
  if (!VaultName(name)) return std::nullopt;
  auto it = doc_.secrets.find(name);
  if (it == doc_.secrets.end() && doc_.secrets.size() >= kMaxVaultRecords) return std::nullopt;
  const int64_t t = nextClock(at, nowMs(), it == doc_.secrets.end() ? 0 : it->second.updatedAt,
                              it == doc_.secrets.end() ? 0 : it->second.clearedAt);
  SecretRecord rec{.cipher = std::string(kPlainCipher), .updatedAt = t, .clearedAt = t, .by = id_};
  doc_.secrets.insert_or_assign(std::string(name), rec);
  return rec;
}

std::optional<SecretRecord> Group::SetSecret(std::string_view name, std::string_view value, int64_t at) {
  if (!VaultName(name) || value.size() > kMaxSecretValue) return std::nullopt;
  std::lock_guard lock(mu_);
  // Taken before the helper writes to the map; afterwards it would capture the new record as the
  // old state.
  auto undo = restoreEntry(doc_.secrets, name);
  auto rec = setSecretLocked(name, value, at);
  if (!rec || !persistLocked(true, undo)) return std::nullopt;
  return rec;
}

std::optional<SecretRecord> Group::ClearSecret(std::string_view name, int64_t at) {
  if (!VaultName(name)) return std::nullopt;
  std::lock_guard lock(mu_);
  auto undo = restoreEntry(doc_.secrets, name);
  auto rec = clearSecretLocked(name, at);
  if (!rec || !persistLocked(true, undo)) return std::nullopt;
  return rec;
}

// Stores a secret with the caller's own stamps by merging it into what is there, rather than
// raising the clock as `SetSecret` does. An older candidate leaves the record as it was, and false
// is returned without a save.
bool Group::EnsureSecret(std::string_view name, std::string_view value, int64_t updatedAt, int64_t clearedAt) {
  if (!VaultName(name) || value.size() > kMaxSecretValue) return false;
  // Normalised first, so that a clear not older than the write has already emptied the value, also
  // when the name is new and no merge takes place.
  auto candidate = normalizeSecretRecord(name, 0, false, nullptr,
                                         SecretRecord{.cipher = std::string(kPlainCipher),
                                                      .value = std::string(value),
                                                      .updatedAt = updatedAt,
                                                      .clearedAt = clearedAt,
                                                      .by = id_});
  if (!candidate) return false;
  std::lock_guard lock(mu_);
  auto it = doc_.secrets.find(name);
  SecretRecord next;
  if (it == doc_.secrets.end()) {
    if (doc_.secrets.size() >= kMaxVaultRecords) return false;
    next = std::move(*candidate);
  } else {
    next = mergeSecretRecordDeterministic(it->second, *candidate);
    if (next == it->second) return false;
  }
  auto undo = restoreEntry(doc_.secrets, name);
  doc_.secrets.insert_or_assign(std::string(name), std::move(next));
  return persistLocked(false, undo);
}

// Stores both records under one lock with one save, so no reader sees one without the other. Each
// half is optional and may be refused on its own while the other is stored. An empty optional
// means neither was; an error means the save failed.
Result<std::optional<Group::DomainAndSecret>> Group::SetDomainAndSecret(std::string_view domain,
                                                                        std::string_view data, int64_t domainAt,
                                                                        std::string_view secret, std::string_view value,
                                                                        bool clear, int64_t secretAt) {
  std::lock_guard lock(mu_);
  // Both are taken up front, even for a half that is then skipped: undoing an untouched entry puts
  // back what is already there.
  auto undoDomain = restoreEntry(doc_.domains, domain);
  auto undoSecret = restoreEntry(doc_.secrets, secret);
  DomainAndSecret out;
  bool stored = false;
  if (!domain.empty() && VaultName(domain)) {
    auto compact = writableData(data);
    auto it = doc_.domains.find(domain);
    if (compact && (it != doc_.domains.end() || doc_.domains.size() < kMaxVaultRecords)) {
      out.domain = DomainRecord{.updatedAt = nextClock(domainAt, nowMs(), it == doc_.domains.end() ? 0 : it->second.updatedAt,
                                                       it == doc_.domains.end() ? 0 : it->second.deletedAt),
                                .by = id_,
                                .data = JSONText::Compact(std::move(*compact))};
      doc_.domains.insert_or_assign(std::string(domain), out.domain);
      stored = true;
    }
  }
  if (!secret.empty()) {
    std::optional<SecretRecord> rec;
    // `clear` takes precedence over `value`. An empty value without `clear` leaves the secret
    // alone instead of blanking it.
    if (clear) rec = clearSecretLocked(secret, secretAt);
    else if (!value.empty()) rec = setSecretLocked(secret, value, secretAt);
    if (rec) {
      out.secret = std::move(*rec);
      stored = true;
    }
  }
  if (!stored) return std::nullopt;
  if (!persistLocked(true, [&] {
        undoDomain();
        undoSecret();
      }))
    return Fail(saveFailedLocked());
  return out;
}

// Finds out before a save whether it could fail for want of a key or of room. With `sealing` the
// key is created here if need be. A read-only group succeeds at once, without either check.
Status Group::PrepareVaultSave(bool sealing, int64_t alongside) {
  // Room for a sealed value and its record beside the document as it is.
  constexpr int64_t kGrowth = 2048;
  std::lock_guard lock(mu_);
  if (readOnlyLocked()) return {};
  auto failed = [](const Error& e) { return Fail(Error(e.code, fmt::format("{}：{}", kErrSaveGroup, e.message))); };
  if (sealing)
    if (auto key = vaultKeyLocked(true); !key) return failed(key.error());
  std::error_code ec;
  const auto size = std::filesystem::file_size(file_, ec);
  // A size that cannot be read, as when no file exists yet, counts as 0. A document of 10000 bytes
  // asks for 12048, with `alongside` as a second amount.
  const int64_t doc = ec ? 0 : static_cast<int64_t>(size);
  if (Status room = config::CheckRoom(config::DirOf(file_), {doc + kGrowth, alongside}); !room)
    return failed(room.error());
  return {};
}

// ---- secret values at rest ---------------------------------------------------------

Result<std::string> Group::vaultKeyLocked(bool create) {
  // Once read or written, the key is kept in memory and the file is not looked at again.
  if (!vaultKey_.empty()) return vaultKey_;
  const std::string path = config::DirOf(file_) + "/" + std::string(kVaultKeyFile);
  auto text = config::ReadFile(path);
  bool damaged = false;
  if (text) {
    auto key = devices::UnB64(jsx::Trim(*text));
    if (key && key->size() == 32) return vaultKey_ = std::move(*key);
    // A damaged key opens nothing here; only a save that needs a key
    // replaces it, and its bytes are kept aside first (they may be mended).
    damaged = true;
  } else if (text.error().code != Code::kNotFound) {
    // Any failure but a missing file stops here, even with `create`. Going on would replace a key
    // that may be intact, and values sealed with it could no longer be opened.
    return Fail(text.error().code, fmt::format("主机组保险箱密钥读取失败：{}", text.error().message));
  }
  if (!create) return Fail(Code::kNotFound, "主机组保险箱密钥不存在");
  // If the file has vanished meanwhile there is nothing to keep, so that error alone is passed
  // over.
  if (damaged)
    if (auto aside = config::KeepAside(path); !aside && aside.error().code != Code::kNotFound)
      return Fail(aside.error().code, fmt::format("主机组保险箱密钥无法另存，已拒绝替换：{}", aside.error().message));
  std::string key = devices::RandomBytes(32);
  // Written before it is kept in memory: when the write fails, `TRY` returns and no value gets
  // sealed with a key that exists nowhere on disk.
  TRY(config::WriteFile(path, devices::B64(key)));
  return vaultKey_ = std::move(key);
}

Result<std::string> Group::protectedSecretsLocked() {
  if (doc_.secrets.empty()) return std::string();
  // Cleared records have nothing to seal, so a vault made only of them neither needs a key nor
  // creates the key file.
  const bool anyValue = std::ranges::any_of(doc_.secrets, [](const auto& e) { return !e.second.value.empty(); });
  std::string key;
  if (anyValue) key = TRY(vaultKeyLocked(true));
  auto o = jsx::NewObject();
  for (const auto& [name, r] : doc_.secrets) {
    // Sealing works on a copy; the records in `doc_` keep their plain values for use in memory.
    SecretRecord stored = r;
    if (!r.value.empty()) {
      // A fresh nonce for each value at each save, since GCM loses its protection when a nonce
      // repeats under one key. The text therefore changes from save to save even when the secrets
      // do not.
      const std::string iv = devices::RandomBytes(12);
      // Binding the name means a sealed value moved under another record's name will not open. One
      // failure ends the whole call, so no document with a value left out is produced.
      std::string sealed = TRY(devices::AesGcmSeal(key, iv, r.value, name));
      // The nonce goes in front of the ciphertext, where `openSecretsLocked` splits it off again
      // at byte 12.
      stored.value = std::string(kSealedPrefix) + devices::B64(iv + sealed);
    }
    o->Set(name, ToJSON(stored));
  }
  return o->MarshalJSON();
}

void Group::openSecretsLocked() {
  for (auto it = doc_.secrets.begin(); it != doc_.secrets.end();) {
    std::string_view value = it->second.value;
    if (!value.starts_with(kSealedPrefix)) {
      ++it;  // a plain value of an older file; the next save protects it
      continue;
    }
    // Starts as a failure, so a missing key, bad base64 and a text too short all end up in the
    // same branch as a failed decryption.
    Result<std::string> plain = Fail(Code::kInvalid, "");
    // The key is not created here: a new one could not open values sealed with the old.
    if (auto key = vaultKeyLocked(false)) {
      auto raw = devices::UnB64(value.substr(kSealedPrefix.size()));
      if (raw && raw->size() > 12) plain = devices::AesGcmOpen(*key, raw->substr(0, 12), raw->substr(12), it->first);
    }
    if (plain) {
      it->second.value = std::move(*plain);
      ++it;
      continue;
    }
    // Read as empty, the record would win the vault merge as a clear and
    // spread to every host; the other hosts still hold its value.
    log_(fmt::format("主机组保险箱记录 secret:{} 无法解密（本机保护密钥丢失或已更换），已从内存中移除", it->first));
    // Comes after the log line, which still reads the name through `it`.
    it = doc_.secrets.erase(it);
  }
}

}  // namespace vesk::group
