/*
 * Keeps an ordered list of named groups and the project paths bound to them, in memory and in one
 * JSON file that is read at first use. Names and paths given to a change are cleaned before they
 * are compared or stored. A change takes the mutex, loads, asks the guard whether writing is
 * allowed, copies the present state with keepLocked, edits items_, sets the stamp and commits. The
 * stamp has to be set before the commit, because saveLocked writes it. A failed commit puts the
 * copied state back; a successful one can hand it out as an Undo for Restore.
 */
#include "groups/groups.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <unordered_set>

#include "base/log.h"
#include "config/files.h"
#include "groups/text.h"
#include "jsx/jsx.h"

namespace vesk::groups {
namespace {

constexpr std::string_view kFileName = "groups.json";
// The members encodeGroup writes itself; loadLocked captures the others of an item as extras. A
// new member of Group needs its key here too, or it would also be kept as an unknown one.
constexpr std::string_view kGroupKeys[] = {"name", "pinned", "projects"};

constexpr std::string_view kExistsText = "已存在同名分类";
constexpr std::string_view kNotFoundText = "分类不存在";
constexpr std::string_view kLimitText = "分类数量已达上限";

// The clock of a Store made without a NowFn. Wall-clock time can step backwards, which nextStamp
// absorbs.
int64_t systemNow() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Typed decoding of the file's members: a member of the wrong kind fails
// the record; null or a missing member leaves the zero value.
bool readString(const jsx::Value& v, std::string& out) {
  if (v.IsAbsent()) return true;
  const std::string* s = v.AsString();
  if (s == nullptr) return false;
  out = *s;
  return true;
}

// Appends to `out`, so a false result can leave the elements read so far in it; decodeGroup then
// drops the whole group. A null element becomes an empty string, which CleanProjects skips later.
bool readStrings(const jsx::Value& v, std::vector<std::string>& out) {
  if (v.IsAbsent()) return true;
  const jsx::List* l = v.AsList();
  if (l == nullptr) return false;
  for (const jsx::Value& e : *l) {
    std::string s;
    if (!readString(e, s)) return false;
    out.push_back(std::move(s));
  }
  return true;
}

std::optional<int64_t> parseInt64(std::string_view text) {
  int64_t x = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), x);
  // from_chars stops at the first character it cannot use, so the end check refuses partly numeric
  // text: of 1.5 it reads the 1 and stops at the point. A value too large for 64 bits is reported
  // in `ec`.
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return x;
}

// Stricter than readStamp: a number that is no 64-bit integer fails here, and loadLocked then
// treats the whole file as undecodable.
bool readInt(const jsx::Value& v, int64_t& out) {
  if (v.IsAbsent()) return true;
  const jsx::Number* n = v.AsNumber();
  if (n == nullptr) return false;
  auto x = parseInt64(n->text);
  if (!x) return false;
  out = *x;
  return true;
}

// The stamp: a number that is not a 64-bit integer is refused with a log
// line and taken as never stamped, rather than failing the whole file.
bool readStamp(const jsx::Value& v, int64_t& out) {
  if (v.IsAbsent()) return true;
  const jsx::Number* n = v.AsNumber();
  if (n == nullptr) return false;
  auto x = parseInt64(n->text);
  if (!x) Logf("会话分类：{} 的时间戳 {} 无法表示，已忽略", kFileName, n->text);
  // For 1e400 the parse stops at the `e`, so the stamp becomes 0 while the groups still load.
  out = x.value_or(0);
  return true;
}

// A null item decodes to a group without a name, which SanitizeItems drops later. A value of any
// other kind than object gives nullopt, and loadLocked then refuses the whole file.
std::optional<Group> decodeGroup(const jsx::Value& v) {
  Group g;
  if (v.IsAbsent()) return g;
  const jsx::Object* o = v.AsObject();
  if (o == nullptr) return std::nullopt;
  const jsx::Value& pinned = o->Get("pinned");
  if (!pinned.IsAbsent()) {
    // The pointer tells a value that is no boolean from a plain false.
    if (pinned.AsBool() == nullptr) return std::nullopt;
    g.pinned = *pinned.AsBool();
  }
  if (!readString(o->Get("name"), g.name) || !readStrings(o->Get("projects"), g.projects))
    return std::nullopt;
  return g;
}

// Unset members are left out, so an unpinned group without projects is written with its name
// alone; decodeGroup reads the missing ones back as false and empty.
jsx::Object encodeGroup(const Group& g) {
  jsx::Object o;
  o.Set("name", g.name);
  if (g.pinned) o.Set("pinned", true);
  if (!g.projects.empty()) {
    jsx::List l;
    for (const std::string& p : g.projects) l.emplace_back(p);
    o.Set("projects", jsx::Value(std::move(l)));
  }
  return o;
}

// The next stamp: now, or the present one plus one when that is not below
// now; saturates instead of overflowing.
int64_t nextStamp(int64_t present, int64_t now) {
  // With `present` 1000 and `now` 1000 this does not apply and the answer is 1001; with `present`
  // 1001 and `now` 5000 it is 5000. The stamp thus keeps rising when the clock stands still or
  // goes back.
  if (present < now) return now;
  if (present == std::numeric_limits<int64_t>::max()) return present;
  return present + 1;
}

Error nameError(const std::string& text) { return Error(Code::kInvalid, text); }

}  // namespace

jsx::ObjectPtr ToJSON(const Group& g) { return std::make_shared<jsx::Object>(encodeGroup(g)); }

Error ErrExists() { return Error(Code::kExists, std::string(kExistsText)); }
Error ErrNotFound() { return Error(Code::kNotFound, std::string(kNotFoundText)); }
// A conflict like a duplicate name: the group endpoints answer both with 409.
Error ErrLimit() { return Error(Code::kExists, std::string(kLimitText)); }
// A duplicate name and a full list share Code::kExists, so only the message tells them apart. Both
// sides use the same constant; an error built with other wording would not be recognised.
bool IsErrExists(const Error& e) { return e.code == Code::kExists && e.message == kExistsText; }
bool IsErrNotFound(const Error& e) {
  return e.code == Code::kNotFound && e.message == kNotFoundText;
}
bool IsErrLimit(const Error& e) { return e.code == Code::kExists && e.message == kLimitText; }

CleanedName CleanName(std::string_view name) {
  // Controls are handled before trimming, so a tab or line break at either end has become a blank
  // by then and is trimmed as well.
  std::string s(jsx::Trim(StripControls(name, ControlMode::kBlankLineBreaks)));
  if (s.empty()) return {.name = {}, .error = "分类名称不能为空"};
  // Counted in UTF-16 units, not bytes or characters: 15 emoji of two units each just fit, 16 do
  // not.
  if (jsx::Len(s) > kMaxNameUnits) return {.name = {}, .error = "分类名称不能超过 30 个字"};
  if (s == kUngrouped) return {.name = {}, .error = "分类名称不能使用保留字"};
  return {.name = std::move(s), .error = {}};
}

std::string CleanProject(std::string_view path) {
  std::string s(jsx::Trim(StripControls(path, ControlMode::kDropAll)));
  // An over-long path is refused whole, since a shortened one would name a different folder.
  if (s.empty() || jsx::Len(s) > kMaxProjectUnits) return {};
  return s;
}

std::vector<std::string> CleanProjects(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& raw : paths) {
    // The cap counts accepted paths, so empty, over-long and repeated entries use up no room.
    if (out.size() >= kMaxProjects) break;
    std::string p = CleanProject(raw);
    if (p.empty() || !seen.insert(p).second) continue;
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<Group> SanitizeItems(const std::vector<Group>& items) {
  std::vector<Group> out;
  std::unordered_set<std::string> names;
  std::unordered_set<std::string> held;
  for (const Group& g : items) {
    if (out.size() >= kMaxGroups) break;
    CleanedName cn = CleanName(g.name);
    // A group with a repeated name is dropped whole before its projects are looked at, so its
    // paths stay free for a later group.
    if (!cn.error.empty() || names.contains(cn.name)) continue;
    names.insert(cn.name);
    Group clean{.name = std::move(cn.name), .pinned = g.pinned, .projects = {}};
    // `held` spans the groups: when A has /p and /q and B lists /q and /t, B keeps only /t. A
    // group that loses all its paths this way still stays in the list.
    for (std::string& p : CleanProjects(g.projects))
      if (held.insert(p).second) clean.projects.push_back(std::move(p));
    out.push_back(std::move(clean));
  }
  return out;
}

std::string File(std::string_view home) {
  return config::CleanPath(std::string(home) + "/" + std::string(kFileName));
}

std::unique_ptr<Store> New(std::string_view home, NowFn now) {
  return std::make_unique<Store>(File(home), std::move(now));
}

Store::Store(std::string file, NowFn now)
    : file_(std::move(file)), now_(now ? std::move(now) : NowFn(systemNow)) {}

// Needs mu_ held. Reads the file once per Store, so later edits made to it from outside are not
// noticed.
void Store::loadLocked() {
  if (loaded_) return;
  // Set before the read, so an undecodable file is not tried again; what was found stays recorded
  // in guard_.
  loaded_ = true;
  itemExtras_.clear();
  const std::string bytes = guard_.ReadStore(file_);
  if (bytes.empty()) return;
  // Taken from the raw bytes, apart from the decoding below, because it decides what happens when
  // that decoding fails.
  const int64_t version = config::InspectSchemaVersion(bytes);

  auto decoded = jsx::Decode(bytes);
  const jsx::Object* doc = decoded ? decoded->AsObject() : nullptr;
  int64_t schema = 0, fileVersion = 0, updatedAt = 0;
  std::vector<Group> items;
  // Points into `decoded`, which has to stay alive until the extras are captured at the end.
  const jsx::List* rawItems = nullptr;
  bool ok = doc != nullptr && readInt(doc->Get("schemaVersion"), schema) &&
            readInt(doc->Get("version"), fileVersion) &&
            readStamp(doc->Get("updatedAt"), updatedAt);
  if (ok) {
    const jsx::Value& iv = doc->Get("items");
    if (!iv.IsAbsent()) {
      rawItems = iv.AsList();
      ok = rawItems != nullptr;
      for (size_t i = 0; ok && i < rawItems->size(); ++i) {
        auto g = decodeGroup((*rawItems)[i]);
        if (g) {
          items.push_back(std::move(*g));
        } else {
          // One bad item fails the file instead of being skipped, as the next save would otherwise
          // write the list without it.
          ok = false;
        }
      }
    }
  }
  if (!ok) {
    // A newer format stays untouched; an older unreadable file is kept
    // aside before the first write replaces it.
    if (version >= 2) {
      guard_.EnterReadOnly(version);
    } else {
      guard_.MarkDamaged();
    }
    // items_ is still empty and the stamp 0 here, so reading operations answer an empty list.
    return;
  }
  // A decoded object without any of our members still keeps what it holds.
  guard_ = config::NewSchemaGuard(bytes, {"schemaVersion", "version", "updatedAt", "items"});
  if (fileVersion <= 0 && rawItems == nullptr && updatedAt <= 0 && schema <= 0) return;
  // The file's list goes through the same rules as a synced one, so an edit made outside the store
  // cannot bring in a repeated name or a path held by two groups.
  items_ = SanitizeItems(items);
  updated_ = updatedAt;
  if (rawItems == nullptr) return;
  for (const jsx::Value& v : *rawItems) {
    const jsx::Object* o = v.AsObject();
    if (o == nullptr) continue;
    const std::string* name = o->Get("name").AsString();
    if (name == nullptr) continue;
    // Extras are keyed by the cleaned name, since that is the name items_ holds and saveLocked
    // looks up.
    CleanedName cn = CleanName(*name);
    if (!cn.error.empty() || itemExtras_.contains(cn.name)) continue;
    auto extras = config::CaptureItemExtras(*o, kGroupKeys);
    if (!extras.empty()) itemExtras_[cn.name] = std::move(extras);
  }
}

Status Store::saveLocked() {
  // The guard is asked before the folder is made, so a refused save creates nothing on disk.
  TRY(guard_.CheckWritable(kFileName));
  TRY(config::MakeDirs(config::DirOf(file_)));
  std::vector<std::string> encoded;
  encoded.reserve(items_.size());
  for (const Group& g : items_) {
    // The lookup uses the group's present name, which is why Rename moves the entry and Delete
    // erases it.
    auto ex = itemExtras_.find(g.name);
    jsx::Object o = encodeGroup(g);
    encoded.push_back(ex == itemExtras_.end() ? TRY(o.MarshalJSON())
                                              : TRY(config::MarshalItemWithExtras(o, ex->second)));
  }
  std::string itemsText = TRY(config::MarshalRawSlice(encoded));
  jsx::Object record;
  record.Set("version", 1);
  // A zero stamp is left out; loading reads the missing member back as 0.
  if (updated_ != 0) record.Set("updatedAt", jsx::Value(static_cast<long long>(updated_)));
  std::string bytes = TRY(
      guard_.MarshalIndent(record, kFileName, {config::RawMap{{"items", std::move(itemsText)}}}));
  return guard_.WriteFile(file_, bytes);
}

// Expects items_ and updated_ to be edited already and `before` to date from ahead of those edits.
// List, stamp and extras go back together; the guard only when the caller kept one, as ResetGroup
// does.
Status Store::commitLocked(Kept before) {
  Status st = saveLocked();
  if (st) return st;
  items_ = std::move(before.items);
  updated_ = before.updated;
  itemExtras_ = std::move(before.extras);
  if (before.guard) guard_ = std::move(*before.guard);
  return st;
}

Status Store::commitLocked(Kept before, Undo* undo) {
  if (!undo) return commitLocked(std::move(before));
  // Passes a copy, because `before` is still needed for the undo. A failed save returns here and
  // leaves `*undo` as it was.
  TRY(commitLocked(before));
  *undo = Undo{.items = std::move(before.items),
               .updated = before.updated,
               .extras = std::move(before.extras),
               .madeAt = updated_};
  return {};
}

Status Store::Restore(const Undo& undo) {
  std::lock_guard lock(mu_);
  loadLocked();
  // A rename stamped 1004 followed by an add stamped 1005 no longer matches `madeAt`, so the later
  // change stands and the call still succeeds.
  if (updated_ != undo.madeAt) return {};
  TRY(guard_.CheckWritable(kFileName));
  // The state to fall back to if writing the restored list fails.
  Kept now = keepLocked();
  items_ = undo.items;
  updated_ = undo.updated;
  itemExtras_ = undo.extras;
  return commitLocked(std::move(now));
}

void Store::stampLocked() { updated_ = nextStamp(updated_, now_()); }

// Compares byte for byte, so callers that accept loosely typed names clean them first. Answers -1
// when no group matches.
int Store::findLocked(std::string_view name) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i].name == name) return static_cast<int>(i);
  return -1;
}

// Takes the paths of the group at `keep` away from the others, so a path has one holder. `taken`
// only views the strings of that group, which is why the loop must skip it: erasing there would
// invalidate the views.
void Store::unbindProjectsLocked(size_t keep) {
  std::unordered_set<std::string_view> taken(items_[keep].projects.begin(),
                                             items_[keep].projects.end());
  for (size_t i = 0; i < items_.size(); ++i) {
    if (i == keep) continue;
    std::erase_if(items_[i].projects, [&](const std::string& p) { return taken.contains(p); });
  }
}

GroupsSnapshot Store::Snapshot() {
  std::lock_guard lock(mu_);
  loadLocked();
  return {items_, updated_};
}

bool Store::Has(std::string_view name) {
  // CleanName refuses empty names, so no group can match and the load is spared.
  if (name.empty()) return false;
  std::lock_guard lock(mu_);
  loadLocked();
  return findLocked(name) >= 0;
}

// An empty answer means no match; it cannot be mistaken for a group, as stored names are not
// empty.
std::string Store::MatchProject(std::string_view path) {
  const std::string p = CleanProject(path);
  if (p.empty()) return {};
  std::lock_guard lock(mu_);
  loadLocked();
  for (const Group& g : items_)
    if (std::find(g.projects.begin(), g.projects.end(), p) != g.projects.end()) return g.name;
  return {};
}

Result<Store::AddResult> Store::Add(std::string_view name, bool pinned,
                                    const std::vector<std::string>& projects, int index, Undo* undo) {
  CleanedName cn = CleanName(name);
  if (!cn.error.empty()) return Fail(nameError(cn.error));
  std::vector<std::string> clean = CleanProjects(projects);
  std::lock_guard lock(mu_);
  loadLocked();
  TRY(guard_.CheckWritable(kFileName));
  Kept before = keepLocked();
  // Asked before the limit, so a duplicate name in a full list is reported as a duplicate.
  if (findLocked(cn.name) >= 0) return Fail(ErrExists());
  if (items_.size() >= kMaxGroups) return Fail(ErrLimit());
  Group g{.name = cn.name, .pinned = pinned, .projects = std::move(clean)};
  size_t at = items_.size();
  // With two groups, index 0 inserts in front, while -1, 2 and 99 append.
  if (index >= 0 && static_cast<size_t>(index) < items_.size()) at = static_cast<size_t>(index);
  // Inserts a copy; `g` itself is handed back to the caller at the end.
  items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(at), g);
  if (!g.projects.empty()) unbindProjectsLocked(at);
  stampLocked();
  TRY(commitLocked(std::move(before), undo));
  return AddResult{.group = std::move(g), .stamp = updated_};
}

Result<Store::EnsureResult> Store::Ensure(std::string_view name, Undo* undo) {
  CleanedName cn = CleanName(name);
  if (!cn.error.empty()) return Fail(nameError(cn.error));
  std::lock_guard lock(mu_);
  loadLocked();
  TRY(guard_.CheckWritable(kFileName));
  Kept before = keepLocked();
  // An existing group is a success without a new stamp or a write, even when the list is full.
  if (findLocked(cn.name) >= 0) return EnsureResult{.created = false, .stamp = updated_};
  if (items_.size() >= kMaxGroups) return Fail(ErrLimit());
  items_.push_back(Group{.name = cn.name, .pinned = false, .projects = {}});
  stampLocked();
  TRY(commitLocked(std::move(before), undo));
  return EnsureResult{.created = true, .stamp = updated_};
}

Result<Store::BindResult> Store::BindProjectsIfUnbound(std::string_view name,
                                                       const std::vector<std::string>& projects) {
  CleanedName cn = CleanName(name);
  // A name that fails cleaning cannot belong to a stored group, so it counts as not found rather
  // than invalid.
  if (!cn.error.empty()) return Fail(ErrNotFound());
  std::vector<std::string> clean = CleanProjects(projects);
  // Answered before the group is looked up, so an unknown name is not reported here and the stamp
  // is 0.
  if (clean.empty()) return BindResult{};
  std::lock_guard lock(mu_);
  loadLocked();
  TRY(guard_.CheckWritable(kFileName));
  Kept before = keepLocked();
  const int at = findLocked(cn.name);
  if (at < 0) return Fail(ErrNotFound());
  // Owns its strings rather than viewing them, because push_back below may move the strings of the
  // group.
  std::unordered_set<std::string> held;
  for (const Group& g : items_) held.insert(g.projects.begin(), g.projects.end());
  Group& g = items_[static_cast<size_t>(at)];
  bool appended = false;
  for (std::string& p : clean) {
    if (g.projects.size() >= kMaxProjects) break;
    // `held` includes the group's own paths and gains each new one, so repeats in the request are
    // skipped as well.
    if (!held.insert(p).second) continue;
    g.projects.push_back(std::move(p));
    appended = true;
  }
  if (!appended) return BindResult{.changed = false, .stamp = updated_};
  stampLocked();
  TRY(commitLocked(std::move(before)));
  return BindResult{.changed = true, .stamp = updated_};
}

Result<Store::RenameResult> Store::Rename(std::string_view oldName, std::string_view newName, Undo* undo) {
  CleanedName from = CleanName(oldName);
  if (!from.error.empty()) return Fail(ErrNotFound());
  CleanedName to = CleanName(newName);
  if (!to.error.empty()) return Fail(nameError(to.error));
  std::lock_guard lock(mu_);
  loadLocked();
  TRY(guard_.CheckWritable(kFileName));
  Kept before = keepLocked();
  const int at = findLocked(from.name);
  if (at < 0) return Fail(ErrNotFound());
  // Compared after cleaning, so renaming "A" to " A " changes neither stamp nor file.
  if (from.name == to.name)
    return RenameResult{.oldName = from.name, .newName = to.name, .stamp = updated_};
  if (findLocked(to.name) >= 0) return Fail(ErrExists());
  items_[static_cast<size_t>(at)].name = to.name;
  // Moves the unknown members to the new name; left under the old one, they would be missing from
  // the next save.
  if (auto node = itemExtras_.extract(from.name)) {
    node.key() = to.name;
    itemExtras_.insert(std::move(node));
  }
  stampLocked();
  TRY(commitLocked(std::move(before), undo));
  return RenameResult{.oldName = from.name, .newName = to.name, .stamp = updated_};
}

Result<Store::UpdateResult> Store::Update(std::string_view name, std::optional<bool> pinned,
                                          const std::optional<std::vector<std::string>>& projects) {
  CleanedName cn = CleanName(name);
  if (!cn.error.empty()) return Fail(ErrNotFound());
  std::lock_guard lock(mu_);
  loadLocked();
  TRY(guard_.CheckWritable(kFileName));
  Kept before = keepLocked();
  const int at = findLocked(cn.name);
  if (at < 0) return Fail(ErrNotFound());
  Group& g = items_[static_cast<size_t>(at)];
  if (pinned) g.pinned = *pinned;
  // No value leaves the projects alone, while an empty list clears them. Paths given here are
  // taken from their present holders, unlike in BindProjectsIfUnbound.
  if (projects) {
    g.projects = CleanProjects(*projects);
    if (!g.projects.empty()) unbindProjectsLocked(static_cast<size_t>(at));
  }
  stampLocked();
  TRY(commitLocked(std::move(before)));
  return UpdateResult{.group = items_[static_cast<size_t>(at)], .stamp = updated_};
}

// Named groups come first in the given order, then the rest in their present order: C, nope, C
// over A, B, C gives C, A, B.
Result<GroupsSnapshot> Store::Reorder(const std::vector<std::string>& names) {
  std::lock_guard lock(mu_);
  loadLocked();
  TRY(guard_.CheckWritable(kFileName));
  Kept before = keepLocked();
  if (items_.size() < 2) return GroupsSnapshot{items_, updated_};
  std::vector<Group> next;
  next.reserve(items_.size());
  std::vector<bool> placed(items_.size(), false);
  for (const std::string& raw : names) {
    CleanedName cn = CleanName(raw);
    if (!cn.error.empty()) continue;
    const int at = findLocked(cn.name);
    if (at < 0 || placed[static_cast<size_t>(at)]) continue;
    placed[static_cast<size_t>(at)] = true;
    // Copied, not moved, since findLocked still reads the names in items_ for the remaining
    // entries.
    next.push_back(items_[static_cast<size_t>(at)]);
  }
  for (size_t i = 0; i < items_.size(); ++i)
    if (!placed[i]) next.push_back(std::move(items_[i]));
  items_ = std::move(next);
  stampLocked();
  TRY(commitLocked(std::move(before)));
  return GroupsSnapshot{items_, updated_};
}

Result<Store::DeleteResult> Store::Delete(std::string_view name, Undo* undo) {
  CleanedName cn = CleanName(name);
  if (!cn.error.empty()) return Fail(ErrNotFound());
  std::lock_guard lock(mu_);
  loadLocked();
  TRY(guard_.CheckWritable(kFileName));
  Kept before = keepLocked();
  const int at = findLocked(cn.name);
  if (at < 0) return Fail(ErrNotFound());
  Group removed = std::move(items_[static_cast<size_t>(at)]);
  items_.erase(items_.begin() + at);
  // Without this, a later group of the same name would take over the deleted one's unknown
  // members. An undo still has them, as `before` was copied earlier.
  itemExtras_.erase(removed.name);
  stampLocked();
  TRY(commitLocked(std::move(before), undo));
  return DeleteResult{.group = std::move(removed), .index = at, .stamp = updated_};
}

Store::AdoptResult Store::ApplySync(const std::vector<Group>& items, int64_t stamp) {
  if (stamp <= 0) return {};
  std::lock_guard lock(mu_);
  loadLocked();
  if (auto w = guard_.CheckWritable(kFileName); !w) return {.adopted = false, .status = w};
  Kept before = keepLocked();
  // An equal stamp is not adopted either, so receiving the same list twice writes once.
  if (updated_ >= stamp) return {};
  // itemExtras_ is left alone, so a group whose name is in both lists keeps its unknown members.
  items_ = SanitizeItems(items);
  updated_ = stamp;
  Status st = commitLocked(std::move(before));
  return {.adopted = st.has_value(), .status = std::move(st)};
}

Store::AdoptResult Store::Inherit(const std::vector<Group>& items, int64_t stamp) {
  // An empty list without a stamp carries nothing to adopt; an empty list with a positive stamp
  // does replace the local groups.
  if (stamp <= 0 && items.empty()) return {};
  std::lock_guard lock(mu_);
  loadLocked();
  if (auto w = guard_.CheckWritable(kFileName); !w) return {.adopted = false, .status = w};
  Kept before = keepLocked();
  items_ = SanitizeItems(items);
  updated_ = stamp < 0 ? 0 : stamp;
  Status st = commitLocked(std::move(before));
  return {.adopted = st.has_value(), .status = std::move(st)};
}

Status Store::ResetGroup() {
  std::lock_guard lock(mu_);
  loadLocked();
  TRY(guard_.CheckWritable(kFileName));
  Kept before = keepLocked();
  // The guard is replaced below, so it has to be kept as well for a failed save to undo the reset
  // completely.
  before.guard = guard_;
  items_.clear();
  updated_ = 0;
  itemExtras_.clear();
  const bool damaged = guard_.Damaged();
  // Built from a document holding only the version, {"schemaVersion":3} for version 3, so the
  // version carries over while unknown top-level members are forgotten.
  guard_ = config::NewSchemaGuard(fmt::format("{{\"schemaVersion\":{}}}", guard_.Version()),
                                  std::initializer_list<std::string_view>{});
  // The mark belongs to the old guard and has to be carried over, or the unreadable file would not
  // be set aside before the write.
  if (damaged) guard_.MarkDamaged();
  return commitLocked(std::move(before));
}

}  // namespace vesk::groups
