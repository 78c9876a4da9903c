/*
 * Loads, edits and saves the session map behind one mutex. The first operation that needs the map
 * reads the file, either as a flat object or wrapped in "items"; top-level members that are not
 * sessions go to the schema guard, which writes them back on each save. Both ways of changing the
 * map follow the same steps: ask the guard whether writing is allowed, count the change, alter the
 * map, save, and restore memory if the save fails. Unknown keys inside an entry are held beside
 * the map under the same id and merged in when the entry is written.
 */
#include "sessions/list.h"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "config/files.h"
#include "jsx/jsx.h"
#include "sessions/decode.h"

namespace vesk::sessions {
namespace {

constexpr std::string_view kFileName = "sessions.json";

// Must name the same members as entryObject and decodeEntry. A key missing here would be captured
// as an unknown one at load and merged into the entry again at each save.
constexpr std::string_view kEntryKeys[] = {
    "title",
    "workspace",
    "parent",
    "group",
    "added",
    "archived",
    "with",
    "agent",
    "backend",
    "skipPermissions",
    "requirePermissions",
    "customTitle",
    "sourceTitle",
    "model",
    "effort",
    "fast",
    "continuedFrom",
};

// Ids of the flat layout: "^[A-Za-z0-9][A-Za-z0-9_.:-]*$".
bool isSessionID(std::string_view id) {
  // Tested first because front() on an empty view is undefined. "a.b:1" passes, while "-a" and
  // "has space" do not.
  if (id.empty()) return false;
  // Plain ranges keep the test independent of the locale and turn down every byte outside ASCII.
  auto alnum = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  if (!alnum(id.front())) return false;
  for (char c : id.substr(1))
    if (!alnum(c) && c != '_' && c != '.' && c != ':' && c != '-') return false;
  return true;
}

// Members that the record omits when empty are left out.
void setString(jsx::Object& o, std::string_view key, const std::string& v) {
  // Nothing is lost by the omission: the decode readers leave a field at its empty, false or zero
  // default when its member is missing.
  if (!v.empty()) o.Set(key, v);
}
void setTrue(jsx::Object& o, std::string_view key, bool v) {
  if (v) o.Set(key, true);
}
void setInt(jsx::Object& o, std::string_view key, int64_t v) {
  if (v != 0) o.Set(key, jsx::Value(static_cast<long long>(v)));
}
void setStrings(jsx::Object& o, std::string_view key, const std::vector<std::string>& v) {
  if (v.empty()) return;
  jsx::List l;
  l.reserve(v.size());
  for (const std::string& s : v) l.emplace_back(s);
  o.Set(key, jsx::Value(std::move(l)));
}

jsx::ObjectPtr briefObject(const HandoffBrief& b) {
  auto o = jsx::NewObject();
  // Written even when zero, unlike the two counts below.
  o->Set("version", jsx::Value(static_cast<long long>(b.version)));
  setString(*o, "goal", b.goal);
  setStrings(*o, "decisions", b.decisions);
  setStrings(*o, "touchedFiles", b.touchedFiles);
  setString(*o, "nextStep", b.nextStep);
  setInt(*o, "recentTurnsCount", b.recentTurnsCount);
  setInt(*o, "charCount", b.charCount);
  return o;
}

jsx::ObjectPtr continuedFromObject(const ContinuedFrom& c) {
  auto o = jsx::NewObject();
  o->Set("sessionId", c.sessionId);
  setInt(*o, "hostSlot", c.hostSlot);
  setString(*o, "hostId", c.hostId);
  setString(*o, "hostName", c.hostName);
  setString(*o, "hostIcon", c.hostIcon);
  setString(*o, "agent", c.agent);
  setString(*o, "agentName", c.agentName);
  setString(*o, "model", c.model);
  setString(*o, "cwd", c.cwd);
  setString(*o, "switchedAt", c.switchedAt);
  // Presence decides here, not content: a brief with no values is still written as {"version":0}
  // and reads back as present.
  if (c.handoffBrief) o->Set("handoffBrief", briefObject(*c.handoffBrief));
  return o;
}

// The entry as a JSON object, members in field order.
jsx::ObjectPtr entryObject(const Entry& e) {
  auto o = jsx::NewObject();
  // Title, workspace and added are written even when empty or zero, so each encoded entry has at
  // least these three.
  o->Set("title", e.title);
  o->Set("workspace", e.workspace);
  setString(*o, "parent", e.parent);
  setString(*o, "group", e.group);
  o->Set("added", e.added);
  if (e.archived != 0) o->Set("archived", e.archived);
  setString(*o, "with", e.with);
  setString(*o, "agent", e.agent);
  setString(*o, "backend", e.backend);
  setTrue(*o, "skipPermissions", e.skipPermissions);
  setTrue(*o, "requirePermissions", e.requirePermissions);
  setTrue(*o, "customTitle", e.customTitle);
  setString(*o, "sourceTitle", e.sourceTitle);
  setString(*o, "model", e.model);
  setString(*o, "effort", e.effort);
  // Tests whether a choice was made, not whether it is true, so a chosen false reaches the file.
  if (e.fast.has_value()) o->Set("fast", *e.fast);
  if (e.continuedFrom != nullptr) o->Set("continuedFrom", continuedFromObject(*e.continuedFrom));
  return o;
}

// One member of the wrong kind rejects the record, and the rejection travels upwards: "decisions":
// [1] fails the brief, then the origin that holds it, then the whole entry.
std::optional<HandoffBrief> decodeBrief(const jsx::Object& o) {
  HandoffBrief b;
  namespace d = decode;
  if (!d::Int64(o.Get("version"), b.version) || !d::String(o.Get("goal"), b.goal) ||
      !d::Strings(o.Get("decisions"), b.decisions) ||
      !d::Strings(o.Get("touchedFiles"), b.touchedFiles) ||
      !d::String(o.Get("nextStep"), b.nextStep) ||
      !d::Int64(o.Get("recentTurnsCount"), b.recentTurnsCount) ||
      !d::Int64(o.Get("charCount"), b.charCount))
    return std::nullopt;
  return b;
}

std::optional<ContinuedFrom> decodeContinuedFrom(const jsx::Object& o) {
  ContinuedFrom c;
  namespace d = decode;
  if (!d::String(o.Get("sessionId"), c.sessionId) || !d::Int64(o.Get("hostSlot"), c.hostSlot) ||
      !d::String(o.Get("hostId"), c.hostId) || !d::String(o.Get("hostName"), c.hostName) ||
      !d::String(o.Get("hostIcon"), c.hostIcon) || !d::String(o.Get("agent"), c.agent) ||
      !d::String(o.Get("agentName"), c.agentName) || !d::String(o.Get("model"), c.model) ||
      !d::String(o.Get("cwd"), c.cwd) || !d::String(o.Get("switchedAt"), c.switchedAt))
    return std::nullopt;
  const jsx::Value& brief = o.Get("handoffBrief");
  // A missing or null brief leaves the optional empty, {} gives a brief with default values, and
  // any other kind such as "x" fails the record.
  if (!brief.IsAbsent()) {
    const jsx::Object* bo = brief.AsObject();
    if (bo == nullptr) return std::nullopt;
    auto b = decodeBrief(*bo);
    if (!b) return std::nullopt;
    c.handoffBrief = std::move(*b);
  }
  return c;
}

// At least one field that is not empty, false, zero or absent.
bool isSessionEntry(const Entry& e) {
  // An empty object decodes without error, so it takes this test to keep a flat member like
  // "emptyObj": {} from becoming a session.
  return !e.title.empty() || !e.workspace.empty() || !e.parent.empty() || !e.group.empty() ||
         e.added != 0 || e.archived != 0 || !e.with.empty() || !e.agent.empty() ||
         !e.backend.empty() || e.skipPermissions || e.requirePermissions || e.customTitle ||
         !e.sourceTitle.empty() || !e.model.empty() || !e.effort.empty() || e.fast.has_value() ||
         e.continuedFrom != nullptr;
}

// The entry with its preserved unrecognised keys merged in; such an entry is
// written with all its keys in ascending byte order.
Result<jsx::Value> entryValue(const Entry& e, const config::RawMap* extras) {
  jsx::ObjectPtr obj = entryObject(e);
  // Without unknown keys the entry skips the merge and keeps its field order.
  if (extras == nullptr || extras->empty()) return jsx::Value(std::move(obj));
  std::string merged = TRY(config::MarshalItemWithExtras(*obj, *extras));
  // The merge yields text; decoding it again lets the caller place the entry as a value under its
  // id.
  return jsx::Decode(merged);
}

}  // namespace

jsx::ObjectPtr ToJSON(const ContinuedFrom& c) { return continuedFromObject(c); }

std::optional<Entry> decodeEntry(const jsx::Object& o) {
  Entry e;
  namespace d = decode;
  if (!d::String(o.Get("title"), e.title) || !d::String(o.Get("workspace"), e.workspace) ||
      !d::String(o.Get("parent"), e.parent) || !d::String(o.Get("group"), e.group) ||
      !d::Double(o.Get("added"), e.added) || !d::Double(o.Get("archived"), e.archived) ||
      !d::String(o.Get("with"), e.with) || !d::String(o.Get("agent"), e.agent) ||
      !d::String(o.Get("backend"), e.backend) ||
      !d::Bool(o.Get("skipPermissions"), e.skipPermissions) ||
      !d::Bool(o.Get("requirePermissions"), e.requirePermissions) ||
      !d::Bool(o.Get("customTitle"), e.customTitle) ||
      !d::String(o.Get("sourceTitle"), e.sourceTitle) || !d::String(o.Get("model"), e.model) ||
      !d::String(o.Get("effort"), e.effort) || !d::OptionalBool(o.Get("fast"), e.fast))
    return std::nullopt;
  const jsx::Value& cf = o.Get("continuedFrom");
  if (!cf.IsAbsent()) {
    const jsx::Object* co = cf.AsObject();
    if (co == nullptr) return std::nullopt;
    auto c = decodeContinuedFrom(*co);
    if (!c) return std::nullopt;
    // Held by pointer, so copying an entry, or the whole map for an undo, does not copy the
    // origin.
    e.continuedFrom = std::make_shared<const ContinuedFrom>(std::move(*c));
  }
  return e;
}

// Unknown keys are not part of an Entry, so they do not appear in this text; only saveLocked
// merges them.
Result<std::string> encodeEntry(const Entry& e) { return jsx::Marshal(jsx::Value(entryObject(e))); }

std::string File(std::string_view home) {
  return config::CleanPath(std::string(home) + "/" + std::string(kFileName));
}

std::unique_ptr<List> New(std::string_view home) { return std::make_unique<List>(File(home)); }

List::List(std::string file) : file_(std::move(file)) {}

// Call with mu_ held and before any use of m_, entryExtras_, wrapped_ or the guard's state.
void List::loadLocked() {
  if (loaded_) return;
  // Set before the read, so a missing or unreadable file is not tried again: the list then starts
  // empty, and later edits of the file by others are not seen.
  loaded_ = true;
  m_.clear();
  entryExtras_.clear();
  wrapped_ = false;

  const std::string bytes = guard_.ReadStore(file_);
  if (bytes.empty()) return;  // missing, or unreadable (then marked damaged)
  // Taken from the raw bytes, because the version decides what to do when the decoding below
  // fails.
  const int64_t version = config::InspectSchemaVersion(bytes);

  auto decoded = jsx::Decode(bytes);
  // Null both for text that does not parse and for a top level that is not an object, such as [1].
  const jsx::Object* doc = decoded ? decoded->AsObject() : nullptr;
  if (doc == nullptr) {
    // Never replaced silently: a newer format stays untouched, an older
    // unreadable one is kept aside before the first write.
    if (version >= 2) {
      guard_.EnterReadOnly(version);
    } else {
      guard_.MarkDamaged();
    }
    return;
  }

  const jsx::Value& items = doc->Get("items");
  if (const jsx::Object* io = items.AsObject()) {
    wrapped_ = true;
    // "items" is named as the member this list writes itself; the others, such as "note", stay
    // with the guard and return on each save.
    guard_ = config::NewSchemaGuard(bytes, {"items"});
    for (const auto& [id, v] : io->entries()) {
      const jsx::Object* eo = v.AsObject();
      // In this layout an item that is not an object or does not decode is skipped and not kept,
      // so the next save leaves it out. The flat layout below keeps such members instead.
      if (eo == nullptr) continue;
      auto e = decodeEntry(*eo);
      if (!e) continue;
      m_[id] = std::move(*e);
      auto extras = config::CaptureItemExtras(*eo, kEntryKeys);
      if (!extras.empty()) entryExtras_[id] = std::move(extras);
    }
    return;
  }
  // A newer file whose "items" is a list, for example {"schemaVersion":3,"items":[1,2]}, cannot be
  // read as either layout and must stay untouched. Below version 2 the same member falls through
  // and is kept like any other that is not a session.
  if (!items.IsAbsent() && version >= 2) {
    guard_.EnterReadOnly(version);
    return;
  }

  // Flat layout: the members that are not sessions are kept verbatim.
  jsx::Object kept;
  for (const auto& [id, v] : doc->entries()) {
    // The name fits the id pattern, so it has to be caught before the session test; putting it
    // among the kept members hands the version on to the guard.
    if (id == "schemaVersion") {
      kept.Set(id, v);
      continue;
    }
    // An id outside the pattern is treated like a value that is not an object: no entry is decoded
    // and the member is kept.
    const jsx::Object* eo = isSessionID(id) ? v.AsObject() : nullptr;
    std::optional<Entry> e;
    if (eo != nullptr) e = decodeEntry(*eo);
    if (!e || !isSessionEntry(*e)) {
      kept.Set(id, v);
      continue;
    }
    m_[id] = std::move(*e);
    auto extras = config::CaptureItemExtras(*eo, kEntryKeys);
    if (!extras.empty()) entryExtras_[id] = std::move(extras);
  }
  // The guard is built from the kept members alone. Given the whole file, it would hold the
  // sessions too and bring a deleted one back at the next save.
  auto keptText = kept.MarshalJSON();
  if (keptText) {
    guard_ = config::NewSchemaGuard(*keptText, std::initializer_list<std::string_view>{});
  } else {
    // Unreachable for decoded input; keep the file rather than lose members.
    guard_.MarkDamaged();
  }
}

Status List::saveLocked() {
  // Asked again here, before anything is created, so that a read-only list does not even make the
  // directory.
  TRY(guard_.CheckWritable(kFileName));
  TRY(config::MakeDirs(config::DirOf(file_)));

  // Entries go into the record as values, in id order; the guard adds the
  // version and the kept members and sorts the top level.
  const bool wrapped = wrapped_ && guard_.Version() >= 2;
  jsx::ObjectPtr entries = jsx::NewObject();
  for (const auto& [id, e] : m_) {
    // In the flat layout this id would share the top level with the version member.
    if (id == "schemaVersion") continue;
    auto ex = entryExtras_.find(id);
    // An entry that cannot be encoded ends the save here, before the file is touched.
    entries->Set(id, TRY(entryValue(e, ex == entryExtras_.end() ? nullptr : &ex->second)));
  }
  jsx::Object wrapper;
  if (wrapped) wrapper.Set("items", entries);
  const jsx::Object& record = wrapped ? wrapper : *entries;
  std::string bytes = TRY(guard_.MarshalIndent(record, kFileName));
  return guard_.WriteFile(file_, bytes);
}

std::optional<Entry> List::Get(std::string_view id) {
  // Reading needs the lock as well, since the first call fills the map.
  std::lock_guard lock(mu_);
  loadLocked();
  auto it = m_.find(id);
  if (it == m_.end()) return std::nullopt;
  return it->second;
}

bool List::Has(std::string_view id) {
  std::lock_guard lock(mu_);
  loadLocked();
  return m_.contains(id);
}

std::vector<Item> List::All() {
  std::vector<Item> out;
  std::lock_guard lock(mu_);
  loadLocked();
  // Sorted as (stamp, entry) pairs and copied once into place: the entries
  // are large. The map is ordered by id, so a stable sort by `added` leaves
  // equal stamps in id order.
  std::vector<std::pair<double, const Entries::value_type*>> order;
  // The pointers into the map stay valid because the lock is held until the copies are made.
  order.reserve(m_.size());
  for (const auto& kv : m_) order.emplace_back(kv.second.added, &kv);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out.resize(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    // Assigns only the Entry part of the item; the id is not in the entry and comes from the map
    // key on the next line.
    static_cast<Entry&>(out[i]) = order[i].second->second;
    out[i].session = order[i].second->first;
  }
  return out;
}

Status List::SetModelPrefs(std::string_view id, std::string_view model, std::string_view effort,
                           std::optional<bool> fast) {
  if (id.empty()) return {};
  const std::string m(jsx::Trim(model));
  const std::string ef(jsx::Trim(effort));
  std::lock_guard lock(mu_);
  loadLocked();
  auto it = m_.find(id);
  if (it == m_.end()) return {};
  Entry& e = it->second;
  // A blank model means keep the stored one, whereas a blank effort clears it.
  const std::string newModel = m.empty() ? e.model : m;
  // Comes before the writable check, so asking for the values already stored succeeds on a
  // read-only list too. An absent `fast` does not equal false here.
  if (newModel == e.model && ef == e.effort && e.fast == fast) return {};
  TRY(guard_.CheckWritable(kFileName));
  ++changes_;
  Entry before = e;
  e.model = newModel;
  e.effort = ef;
  e.fast = fast;
  Status st = saveLocked();
  // The counter is not taken back, so after a failed save a reader may refresh a copy that was
  // still current.
  if (!st) e = std::move(before);
  return st;
}

Status List::Update(const Callback& change) {
  std::lock_guard lock(mu_);
  loadLocked();
  // Must come before the callback: a refused list keeps both its map and its counter.
  TRY(guard_.CheckWritable(kFileName));
  ++changes_;  // counted even when `change` answers false: it may still have changed
  // Kept to undo a failed save; it costs less than the file write after it.
  Entries before = m_;
  if (!change(m_)) return {};
  // Copied before the pruning below, so a failed save can restore the unknown keys along with the
  // entries.
  auto extras = entryExtras_;
  // Drops the unknown keys of sessions that `change` removed; otherwise a later session under the
  // same id would inherit them. erase returns the next position, so the loop advances in just one
  // branch.
  for (auto it = entryExtras_.begin(); it != entryExtras_.end();) {
    if (m_.contains(it->first)) {
      ++it;
    } else {
      it = entryExtras_.erase(it);
    }
  }
  Status st = saveLocked();
  if (!st) {
    m_ = std::move(before);
    entryExtras_ = std::move(extras);
  }
  return st;
}

uint64_t List::Changes() {
  // Does not load the list, and loading is not counted.
  std::lock_guard lock(mu_);
  return changes_;
}

std::vector<std::string> Kids(const Entries& m, std::string_view id) {
  // Starting with `id` already seen keeps it out of the result when a cycle leads back to it.
  std::unordered_set<std::string> seen{std::string(id)};
  std::deque<std::string> queue{std::string(id)};
  std::vector<std::string> out;
  // Children by parent, built once so the walk is linear in the map.
  std::unordered_map<std::string_view, std::vector<std::string_view>> children;
  // The views borrow their text from `m`, which is not changed during the walk. Entries without a
  // parent gather under the empty string.
  for (const auto& [kid, e] : m) children[e.parent].push_back(kid);
  while (!queue.empty()) {
    std::string cur = std::move(queue.front());
    queue.pop_front();
    auto it = children.find(cur);
    if (it == children.end()) continue;
    std::vector<std::string> found;
    for (std::string_view kid : it->second)
      if (seen.emplace(kid).second) found.emplace_back(kid);
    std::sort(found.begin(), found.end());
    for (auto& f : found) {
      // Copied into the result first, because the next line moves the string away.
      out.push_back(f);
      queue.push_back(std::move(f));
    }
  }
  return out;
}

}  // namespace vesk::sessions
