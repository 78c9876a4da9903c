/*
 * Keeps two id lists, the order and the pins, in memory and in one JSON file, each with its own
 * stamp. Public operations take the mutex and load the file on first use. A local change then
 * checks that the store is writable, copies the present state, edits a list, stamps it and hands
 * the copy to the commit step, which saves or puts the copy back. Adopting a list from another
 * host follows the same path but takes the given stamp, and a reset clears the stamps. Ids pass
 * through one cleaning function on the way in, so comparisons are between cleaned strings.
 */
#include "sessions/order.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "base/log.h"
#include "config/files.h"
#include "jsx/jsx.h"
#include "sessions/decode.h"

namespace vesk::sessions {
namespace {

constexpr std::string_view kFileName = "order.json";

// Cleans each id; drops rejected ids and repeats; keeps the first 2000.
std::vector<std::string> sanitizeOrder(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& raw : ids) {
    // The cap counts accepted ids, so blanks, rejected ids and repeats before this point take up
    // no room.
    if (out.size() >= kMaxOrderIDs) break;
    std::string id = CleanOrderID(raw);
    // The first occurrence wins and keeps its place: " a ", "b", "a", "c" becomes a, b, c.
    if (id.empty() || !seen.insert(id).second) continue;
    out.push_back(std::move(id));
  }
  return out;
}

std::unordered_set<std::string> cleanSet(const std::vector<std::string>& ids) {
  std::unordered_set<std::string> set;
  for (const std::string& raw : ids) {
    std::string id = CleanOrderID(raw);
    if (!id.empty()) set.insert(std::move(id));
  }
  return set;
}

// Keeps the ids not in `drop`; answers whether any went.
bool filterOut(std::vector<std::string>& list, const std::unordered_set<std::string>& drop) {
  const size_t before = list.size();
  std::erase_if(list, [&](const std::string& id) { return drop.contains(id); });
  return list.size() != before;
}

jsx::Value stringList(const std::vector<std::string>& ids) {
  jsx::List l;
  l.reserve(ids.size());
  for (const std::string& id : ids) l.emplace_back(id);
  return jsx::Value(std::move(l));
}

// A stamp member read from our own file: a number that is not a 64-bit
// integer is refused (logged, taken as never stamped) instead of failing the
// whole file; a member of another kind fails it.
bool readStamp(const jsx::Value& v, std::string_view name, int64_t& out) {
  // An absent member leaves `out` as the caller set it, which is 0, the value for "never stamped".
  if (v.IsAbsent()) return true;
  if (v.AsNumber() == nullptr) return false;
  auto s = StampFromJSON(v);
  out = s.value_or(0);
  if (!s) Logf("会话：{} 的 {} 无法表示，已忽略", kFileName, name);
  return true;
}

// Drops the kept unknown members while keeping the version and the damaged
// mark of the file.
void forgetExtras(config::SchemaGuard& guard) {
  // The mark has to be read before the assignment below replaces the guard that holds it.
  const bool damaged = guard.Damaged();
  // The new guard is built from a minimal document, for instance {"schemaVersion":4}, so it has no
  // other members to carry into the next save.
  guard = config::NewSchemaGuard(fmt::format("{{\"schemaVersion\":{}}}", guard.Version()),
                                 std::initializer_list<std::string_view>{});
  if (damaged) guard.MarkDamaged();
}

}  // namespace

// Wall-clock time, because stamps are saved in the file and compared with those of other hosts.
// The clock may step back; NextStamp keeps local stamps rising when it does.
int64_t NowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string CleanOrderID(std::string_view id) {
  std::string_view t = jsx::Trim(id);
  // The limit is in bytes and applies after trimming, so surrounding space does not count, but a
  // multi-byte character counts for each of its bytes.
  if (t.empty() || t.size() > kMaxOrderIDBytes) return {};
  for (char ch : t) {
    // Where plain char is signed, the bytes of non-ASCII UTF-8 text are negative and would pass
    // for control bytes below 0x20. The cast keeps such ids valid.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return {};
  }
  return std::string(t);
}

std::optional<int64_t> StampFromJSON(const jsx::Value& v) {
  if (const auto* i = v.AsInt()) return *i;
  if (const auto* n = v.AsNumber()) {
    // Parsing the digits themselves avoids a detour through double, which would round large
    // values: 9223372036854775807 is accepted exactly and 9223372036854775808 is refused.
    if (auto x = decode::ParseInt64(n->text)) return x;
    Logf("会话：时间戳 {} 无法表示，已拒绝", n->text);
    return std::nullopt;
  }
  // The upper bound is exclusive because 2^63 is an exact double but one more than the largest
  // int64_t, and casting an out-of-range double is undefined behaviour.
  if (const auto* f = v.AsFloat()) {
    // Only whole values inside the int64 range convert exactly.
    if (std::isfinite(*f) && std::trunc(*f) == *f && *f >= -0x1p63 && *f < 0x1p63)
      return static_cast<int64_t>(*f);
    Logf("会话：时间戳 {} 无法表示，已拒绝", jsx::NumberString(*f));
    return std::nullopt;
  }
  Logf("会话：时间戳 {} 无法表示，已拒绝", jsx::Str(v));
  return std::nullopt;
}

// With now at 100, a present stamp of 0 gives 100, 100 gives 101 and 500 gives 501. The test for
// the maximum comes before the addition because signed overflow is undefined.
int64_t NextStamp(int64_t present, int64_t now) {
  if (present < now) return now;
  if (present == std::numeric_limits<int64_t>::max()) return present;
  return present + 1;
}

std::string OrderFile(std::string_view home) {
  return config::CleanPath(std::string(home) + "/" + std::string(kFileName));
}

std::unique_ptr<Order> NewOrder(std::string_view home, NowFn now) {
  return std::make_unique<Order>(OrderFile(home), std::move(now));
}

// An empty std::function throws when called, so a missing clock is replaced here and the stamping
// code can call now_ without a check.
Order::Order(std::string file, NowFn now)
    : file_(std::move(file)), now_(now ? std::move(now) : NowFn(NowMillis)) {}

// Each list steps from its own stamp, so a change to the order never moves the stamp of the pins,
// nor the reverse.
int64_t Order::nextTimestampLocked() const { return NextStamp(updated_, now_()); }
int64_t Order::nextPinsTimestampLocked() const { return NextStamp(pinsUpdated_, now_()); }

// Runs at most one read per object. Values are decoded into locals and assigned only when all
// known members are good, so a file that fails half-way leaves both lists empty and both stamps 0.
void Order::loadLocked() {
  if (loaded_) return;
  // Set before the read, so a file that cannot be decoded is not tried again by later calls.
  loaded_ = true;
  const std::string bytes = guard_.ReadStore(file_);
  if (bytes.empty()) return;
  // Taken from the raw bytes, apart from the decoding below, because the version decides what
  // happens when that decoding fails.
  const int64_t version = config::InspectSchemaVersion(bytes);
  auto decoded = jsx::Decode(bytes);

  if (decoded) {
    if (const jsx::Object* doc = decoded->AsObject()) {
      int64_t schema = 0;
      std::vector<std::string> order, pins;
      int64_t updated = 0, pinsUpdated = 0;
      const bool ok = decode::Int64(doc->Get("schemaVersion"), schema) &&
                      decode::Strings(doc->Get("order"), order) &&
                      decode::Strings(doc->Get("pins"), pins) &&
                      readStamp(doc->Get("updated"), "updated", updated) &&
                      readStamp(doc->Get("pinsUpdated"), "pinsUpdated", pinsUpdated);
      if (ok) {
        // The file's lists are cleaned like a caller's, so hand-edited repeats or overlong ids do
        // not get into memory.
        ids_ = sanitizeOrder(order);
        pins_ = sanitizeOrder(pins);
        updated_ = updated;
        pinsUpdated_ = pinsUpdated;
        // An object without any of our members still keeps what it holds.
        guard_ = config::NewSchemaGuard(
            bytes, {"schemaVersion", "order", "updated", "pins", "pinsUpdated"});
        return;
      }
    } else if (decoded->AsList() != nullptr) {
      // The legacy layout: a bare array of ids.
      std::vector<std::string> order;
      // One element that is not a string rejects the whole array, and control falls through to the
      // failure handling below.
      if (decode::Strings(*decoded, order)) {
        ids_ = sanitizeOrder(order);
        return;
      }
    }
  }
  // Reached only when the content could not be used. From version 2 on the file becomes read-only,
  // so a layout this code cannot read is not overwritten; a lower version is marked damaged
  // instead. A file with a high version whose known members decode has already returned above and
  // stays writable.
  if (version >= 2) {
    guard_.EnterReadOnly(version);
  } else {
    guard_.MarkDamaged();
  }
}

// Writes the present state. The order is written even when empty, while zero stamps and an empty
// pin list are left out and load again as 0 and empty. The guard adds the schema version and the
// unknown members it kept at load.
Status Order::saveLocked() {
  // Checked first, so a refused store does not even get its directory created.
  TRY(guard_.CheckWritable(kFileName));
  TRY(config::MakeDirs(config::DirOf(file_)));
  jsx::Object record;
  record.Set("order", stringList(ids_));
  if (updated_ != 0) record.Set("updated", jsx::Value(static_cast<long long>(updated_)));
  if (!pins_.empty()) record.Set("pins", stringList(pins_));
  if (pinsUpdated_ != 0)
    record.Set("pinsUpdated", jsx::Value(static_cast<long long>(pinsUpdated_)));
  std::string bytes = TRY(guard_.MarshalIndent(record, kFileName));
  return guard_.WriteFile(file_, bytes);
}

// Takes the state from before the change by value. On success it is simply dropped; on failure
// both lists and both stamps are put back, so memory does not run ahead of the file.
Status Order::commitLocked(Kept before) {
  Status st = saveLocked();
  if (st) return st;
  ids_ = std::move(before.ids);
  pins_ = std::move(before.pins);
  updated_ = before.updated;
  pinsUpdated_ = before.pinsUpdated;
  // Only a reset fills in the guard. For other changes the present guard stays, since they do not
  // edit it.
  if (before.guard) guard_ = std::move(*before.guard);
  return st;
}

Stamped Order::Snapshot() {
  std::lock_guard lock(mu_);
  loadLocked();
  return {ids_, updated_};
}

std::vector<std::string> Order::Get() {
  std::lock_guard lock(mu_);
  loadLocked();
  return ids_;
}

Stamped Order::PinsSnapshot() {
  std::lock_guard lock(mu_);
  loadLocked();
  return {pins_, pinsUpdated_};
}

bool Order::IsPinned(std::string_view id) {
  const std::string clean = CleanOrderID(id);
  if (clean.empty()) return false;
  std::lock_guard lock(mu_);
  loadLocked();
  return std::find(pins_.begin(), pins_.end(), clean) != pins_.end();
}

// The result is read after the commit: a failed save returns the restored order and stamp along
// with the error. A refused store returns an empty order with the present stamp.
SetResult Order::Set(const std::vector<std::string>& ids) {
  std::vector<std::string> clean = sanitizeOrder(ids);
  std::lock_guard lock(mu_);
  loadLocked();
  if (auto w = guard_.CheckWritable(kFileName); !w)
    return {.order = {}, .stamp = updated_, .status = w};
  Kept before = keepLocked();
  ids_ = std::move(clean);
  updated_ = nextTimestampLocked();
  Status st = commitLocked(std::move(before));
  return {.order = ids_, .stamp = updated_, .status = std::move(st)};
}

Status Order::Ensure(const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  std::lock_guard lock(mu_);
  loadLocked();
  TRY(guard_.CheckWritable(kFileName));
  Kept before = keepLocked();
  // Also collects the ids added in the loop, so a repeat within the argument is appended once.
  std::unordered_set<std::string> present(ids_.begin(), ids_.end());
  bool appended = false;
  for (const std::string& raw : ids) {
    if (ids_.size() >= kMaxOrderIDs) break;
    std::string id = CleanOrderID(raw);
    if (id.empty() || !present.insert(id).second) continue;
    ids_.push_back(std::move(id));
    appended = true;
  }
  // With nothing new there is no stamp and no write; otherwise an idle call would make this host's
  // list look newer than its peers'.
  if (!appended) return {};
  updated_ = nextTimestampLocked();
  return commitLocked(std::move(before));
}

Status Order::Prepend(std::string_view raw) {
  const std::string id = CleanOrderID(raw);
  if (id.empty()) return {};
  std::lock_guard lock(mu_);
  loadLocked();
  TRY(guard_.CheckWritable(kFileName));
  if (!ids_.empty() && ids_.front() == id) return {};
  // The copy must be made before the loop below moves the strings out of ids_, or a failed save
  // would have nothing to restore.
  Kept before = keepLocked();
  std::vector<std::string> next;
  next.reserve(std::min(ids_.size() + 1, kMaxOrderIDs));
  next.push_back(id);
  for (std::string& x : ids_) {
    // A new id pushes the last one off a full list. An id that was already in it leaves a gap, so
    // nothing is lost.
    if (next.size() >= kMaxOrderIDs) break;
    if (x != id) next.push_back(std::move(x));
  }
  ids_ = std::move(next);
  updated_ = nextTimestampLocked();
  return commitLocked(std::move(before));
}

Status Order::Replace(std::string_view oldRaw, std::string_view newRaw) {
  const std::string oldID = CleanOrderID(oldRaw);
  const std::string newID = CleanOrderID(newRaw);
  if (oldID.empty() || newID.empty() || oldID == newID) return {};
  std::lock_guard lock(mu_);
  loadLocked();
  TRY(guard_.CheckWritable(kFileName));
  Kept before = keepLocked();
  // Builds the list anew so that newID ends up in it once, at oldID's place: x, a, y, new with a
  // replaced by new gives x, new, y. A list without oldID is left alone, even if it holds newID.
  auto replaceIn = [&](std::vector<std::string>& list) {
    if (std::find(list.begin(), list.end(), oldID) == list.end()) return false;
    std::vector<std::string> next;
    next.reserve(list.size());
    for (std::string& x : list) {
      if (x == oldID) {
        next.push_back(newID);
      } else if (x != newID) {
        next.push_back(std::move(x));
      }
    }
    list = std::move(next);
    return true;
  };
  const bool orderChanged = replaceIn(ids_);
  if (orderChanged) updated_ = nextTimestampLocked();
  const bool pinsChanged = replaceIn(pins_);
  if (pinsChanged) pinsUpdated_ = nextPinsTimestampLocked();
  if (!orderChanged && !pinsChanged) return {};
  return commitLocked(std::move(before));
}

PinResult Order::SetPin(std::string_view raw, bool pinned) {
  const std::string id = CleanOrderID(raw);
  if (id.empty()) return {};
  std::lock_guard lock(mu_);
  loadLocked();
  if (auto w = guard_.CheckWritable(kFileName); !w)
    return {.pins = pins_, .stamp = pinsUpdated_, .changed = false, .status = w};
  auto it = std::find(pins_.begin(), pins_.end(), id);
  const bool isPinned = it != pins_.end();
  // Asking for the state that already holds changes neither stamp nor file, so pinning a pinned id
  // again does not move it to the front.
  if (isPinned == pinned)
    return {.pins = pins_, .stamp = pinsUpdated_, .changed = false, .status = {}};
  Kept before = keepLocked();
  if (pinned) {
    pins_.insert(pins_.begin(), id);
    // The newest pin is at the front, so trimming the end drops the one pinned longest ago.
    if (pins_.size() > kMaxOrderIDs) pins_.resize(kMaxOrderIDs);
  } else {
    // The iterator is still valid here, because keepLocked only copies pins_.
    pins_.erase(it);
  }
  pinsUpdated_ = nextPinsTimestampLocked();
  Status st = commitLocked(std::move(before));
  return {.pins = pins_, .stamp = pinsUpdated_, .changed = st.has_value(), .status = std::move(st)};
}

ChangeResult Order::Unpin(const std::vector<std::string>& ids) {
  const auto drop = cleanSet(ids);
  if (drop.empty()) return {};
  std::lock_guard lock(mu_);
  loadLocked();
  if (auto w = guard_.CheckWritable(kFileName); !w) return {.changed = false, .status = w};
  Kept before = keepLocked();
  if (!filterOut(pins_, drop)) return {};
  pinsUpdated_ = nextPinsTimestampLocked();
  Status st = commitLocked(std::move(before));
  return {.changed = st.has_value(), .status = std::move(st)};
}

RemoveResult Order::Remove(const std::vector<std::string>& ids) {
  const auto drop = cleanSet(ids);
  if (drop.empty()) return {};
  std::lock_guard lock(mu_);
  loadLocked();
  if (auto w = guard_.CheckWritable(kFileName); !w) return {.status = w};
  Kept before = keepLocked();
  RemoveResult r;
  // The lists are filtered and stamped separately, so an id found only in the order leaves the pin
  // stamp as it was.
  r.orderChanged = filterOut(ids_, drop);
  if (r.orderChanged) updated_ = nextTimestampLocked();
  r.pinsChanged = filterOut(pins_, drop);
  if (r.pinsChanged) pinsUpdated_ = nextPinsTimestampLocked();
  if (!r.orderChanged && !r.pinsChanged) return r;
  r.status = commitLocked(std::move(before));
  // The failed commit has put both lists back, so neither counts as changed.
  if (!r.status) r.orderChanged = r.pinsChanged = false;
  return r;
}

// Shared by the four adopting methods. `list` and `listStamp` refer to members, so the load on the
// next line fills them before they are compared. The caller must hold the mutex.
AdoptResult Order::applyLocked(std::vector<std::string>& list, int64_t& listStamp,
                               const std::vector<std::string>& ids, int64_t stamp, bool force) {
  loadLocked();
  if (auto w = guard_.CheckWritable(kFileName); !w) return {.adopted = false, .status = w};
  // A tie keeps the local list; without `force` only a strictly higher stamp wins.
  if (!force && listStamp >= stamp) return {};
  Kept before = keepLocked();
  list = sanitizeOrder(ids);
  // The stamp is stored as given, not raised through NextStamp, so hosts that adopt the same list
  // end with equal stamps and do not pass it round again.
  listStamp = stamp < 0 ? 0 : stamp;
  Status st = commitLocked(std::move(before));
  return {.adopted = st.has_value(), .status = std::move(st)};
}

AdoptResult Order::ApplySync(const std::vector<std::string>& ids, int64_t stamp) {
  if (stamp <= 0) return {};
  std::lock_guard lock(mu_);
  return applyLocked(ids_, updated_, ids, stamp, false);
}

AdoptResult Order::ApplyPinsSync(const std::vector<std::string>& ids, int64_t stamp) {
  if (stamp <= 0) return {};
  std::lock_guard lock(mu_);
  return applyLocked(pins_, pinsUpdated_, ids, stamp, false);
}

AdoptResult Order::Inherit(const std::vector<std::string>& ids, int64_t stamp) {
  // Only an empty list without a positive stamp is ignored. An empty list with a positive stamp
  // does clear the local one, and a filled list with stamp 0 is adopted.
  if (stamp <= 0 && ids.empty()) return {};
  std::lock_guard lock(mu_);
  return applyLocked(ids_, updated_, ids, stamp, true);
}

AdoptResult Order::InheritPins(const std::vector<std::string>& ids, int64_t stamp) {
  if (stamp <= 0 && ids.empty()) return {};
  std::lock_guard lock(mu_);
  return applyLocked(pins_, pinsUpdated_, ids, stamp, true);
}

Status Order::ResetGroup() {
  std::lock_guard lock(mu_);
  loadLocked();
  TRY(guard_.CheckWritable(kFileName));
  Kept before = keepLocked();
  // The guard is copied as well, and before forgetExtras replaces it, so a failed save brings the
  // unknown members back too.
  before.guard = guard_;
  ids_.clear();
  pins_.clear();
  // With a stamp of 0, a later sync with any positive stamp is adopted.
  updated_ = 0;
  pinsUpdated_ = 0;
  forgetExtras(guard_);
  return commitLocked(std::move(before));
}

}  // namespace vesk::sessions
