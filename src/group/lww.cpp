// The five synced preferences: their JSON, the cleaning every record
// passes before it enters the document, and the `Group` operations that
// read and write them.
#include <unordered_set>

#include <re2/re2.h>

#include "devices/devices.h"
#include "group/fields.h"
#include "group/group.h"
#include "transcript/text.h"
#include "voice/hotwords.h"

namespace vesk::group {
namespace {

// Limits on how many entries a cleaned record keeps and how long each may be. Ids are measured in
// bytes; group names, projects and hotwords by jsx::Len, which counts a character above U+FFFF as
// two.
constexpr size_t kMaxRecent = 8;
constexpr size_t kMaxOrderIds = 2000;
constexpr size_t kMaxOrderIdBytes = 128;
constexpr size_t kMaxGroups = 200;
constexpr size_t kMaxProjects = 100;
constexpr size_t kMaxHotwords = 200;
constexpr size_t kGroupNameMax = 30;
constexpr size_t kProjectMax = 120;
constexpr size_t kHotwordMax = 40;
// A reserved name: cleanSessionGroups drops a group that carries it.
constexpr std::string_view kUngrouped = "__ungrouped__";

// An empty list leaves its key out, and textList reads the missing key as an empty list again.
void setList(jsx::Object& o, std::string_view key, const std::vector<std::string>& list) {
  if (!list.empty()) o.Set(key, jsx::List(list.begin(), list.end()));
}

// Stamp 0 means unstamped and is not written.
void setStamp(jsx::Object& o, int64_t at) {
  if (at != 0) o.Set("updatedAt", at);
}

// A list of texts; false when it is of another kind or holds another kind.
bool textList(const jsx::Object& o, std::string_view key, std::vector<std::string>& out) {
  const jsx::Value& v = o.Get(key);
  // A missing key is a valid empty list; only a value of the wrong kind counts as a failure.
  if (v.IsAbsent()) return true;
  const jsx::List* list = v.AsList();
  if (!list) return false;
  for (const jsx::Value& item : *list) {
    const std::string* s = item.AsString();
    if (!s) return false;
    // Texts ahead of a bad item stay in `out`, so a caller must throw its record away on false, as
    // the readers below do.
    out.push_back(*s);
  }
  return true;
}

// Takes the whole text or nothing: "ipas:abc" passes, "ipas:ab" is one character short, and
// "builtin:Cat" fails on its capital. The pattern is compiled once, on first use.
bool avatarId(std::string_view s) {
  static const RE2 kAvatar("^(?:builtin:[a-z0-9_-]{1,32}|ipas:[a-z0-9][a-z0-9-]{2,80})$");
  return RE2::FullMatch(s, kAvatar);
}

}  // namespace

// ---- JSON ---------------------------------------------------------------------------

jsx::ObjectPtr ToJSON(const Profile& p) {
  auto o = jsx::NewObject();
  if (!p.name.empty()) o->Set("name", p.name);
  if (!p.avatar.empty()) o->Set("avatar", p.avatar);
  setList(*o, "recent", p.recent);
  setStamp(*o, p.updatedAt);
  return o;
}

jsx::ObjectPtr ToJSON(const Order& ord) {
  auto o = jsx::NewObject();
  setList(*o, "list", ord.list);
  setStamp(*o, ord.updatedAt);
  return o;
}

jsx::ObjectPtr ToJSON(const SessionGroups& g) {
  auto o = jsx::NewObject();
  if (!g.items.empty()) {
    jsx::List items;
    for (const SessionGroup& item : g.items) {
      auto i = jsx::Obj({{"name", item.name}});
      if (item.pinned) i->Set("pinned", true);
      setList(*i, "projects", item.projects);
      items.emplace_back(std::move(i));
    }
    o->Set("items", std::move(items));
  }
  setStamp(*o, g.updatedAt);
  return o;
}

jsx::ObjectPtr ToJSON(const VoiceHotwords& w) {
  auto o = jsx::NewObject();
  setList(*o, "words", w.words);
  setStamp(*o, w.updatedAt);
  return o;
}

// Checks kinds only; limits, trimming and duplicates are left to cleanProfile. One field of the
// wrong kind refuses the whole record, and the same holds for the three readers after this one.
std::optional<Profile> ProfileOf(const jsx::Value& v) {
  const jsx::Object* o = v.AsObject();
  if (!o) return std::nullopt;
  Profile p;
  fields::Reader r(*o);
  r.Text("name", p.name);
  r.Text("avatar", p.avatar);
  r.Integer("updatedAt", p.updatedAt);
  if (!textList(*o, "recent", p.recent) || !r.ok()) return std::nullopt;
  return p;
}

std::optional<Order> OrderOf(const jsx::Value& v) {
  const jsx::Object* o = v.AsObject();
  if (!o) return std::nullopt;
  Order ord;
  fields::Reader r(*o);
  r.Integer("updatedAt", ord.updatedAt);
  if (!textList(*o, "list", ord.list) || !r.ok()) return std::nullopt;
  return ord;
}

std::optional<SessionGroups> SessionGroupsOf(const jsx::Value& v) {
  const jsx::Object* o = v.AsObject();
  if (!o) return std::nullopt;
  SessionGroups g;
  fields::Reader r(*o);
  r.Integer("updatedAt", g.updatedAt);
  // Without "items" the record simply has no groups, but a single malformed group refuses all of
  // them.
  if (const jsx::Value& items = o->Get("items"); !items.IsAbsent()) {
    const jsx::List* list = items.AsList();
    if (!list) return std::nullopt;
    for (const jsx::Value& item : *list) {
      const jsx::Object* io = item.AsObject();
      if (!io) return std::nullopt;
      SessionGroup sg;
      fields::Reader ir(*io);
      ir.Text("name", sg.name);
      ir.Bool("pinned", sg.pinned);
      if (!textList(*io, "projects", sg.projects) || !ir.ok()) return std::nullopt;
      g.items.push_back(std::move(sg));
    }
  }
  if (!r.ok()) return std::nullopt;
  return g;
}

std::optional<VoiceHotwords> VoiceHotwordsOf(const jsx::Value& v) {
  const jsx::Object* o = v.AsObject();
  if (!o) return std::nullopt;
  VoiceHotwords w;
  fields::Reader r(*o);
  r.Integer("updatedAt", w.updatedAt);
  if (!textList(*o, "words", w.words) || !r.ok()) return std::nullopt;
  return w;
}

// ---- cleaning -----------------------------------------------------------------------

std::string cleanGroupText(std::string_view s, size_t max) {
  // The cast matters where char is signed: a UTF-8 byte such as 0xE5 would be negative there and
  // pass for a control character.
  auto control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; };
  std::string kept;
  // Text without control characters is not copied. Otherwise `s` is pointed at `kept`, which
  // therefore has to live until the function returns.
  if (std::ranges::any_of(s, control)) {
    kept.reserve(s.size());
    for (char c : s) {
      // Line breaks and tabs turn into spaces so that words stay apart ("a\nb" gives "a b"); other
      // control characters vanish.
      if (c == '\r' || c == '\n' || c == '\t') kept += ' ';
      else if (!control(c)) kept += c;
    }
    s = kept;
  }
  // Trimmed after the replacement, so a line break at either end goes too, and measured after
  // trimming, so outer spaces do not count towards `max`.
  std::string_view t = jsx::Trim(s);
  // Over-long texts are dropped, never shortened.
  if (t.empty() || jsx::Len(t) > max) return {};
  return std::string(t);
}

std::string cleanOrderID(std::string_view s) {
  // Ids lose Unicode white space (U+0085 too, U+FEFF not), not the
  // JavaScript set the texts above lose: the same ids as on the other hosts.
  std::string_view t = transcript::trimSpace(s);
  if (t.empty() || t.size() > kMaxOrderIdBytes) return {};
  // Runs after the trim: a tab at an end is merely lost, but one inside ("b\tc") drops the id,
  // where cleanGroupText would put a space.
  for (char c : t) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return {};
  }
  return std::string(t);
}

std::optional<Profile> cleanProfile(const std::optional<Profile>& p) {
  if (!p) return std::nullopt;
  Profile out;
  out.name = devices::CleanName(jsx::Value(p->name), "");
  if (avatarId(p->avatar)) out.avatar = p->avatar;
  // The current avatar goes in first, so it leads the list, takes one of the eight places and is
  // not repeated by the loop.
  if (!out.avatar.empty()) out.recent.push_back(out.avatar);
  for (const std::string& a : p->recent) {
    if (out.recent.size() >= kMaxRecent) break;
    if (avatarId(a) && std::ranges::find(out.recent, a) == out.recent.end()) out.recent.push_back(a);
  }
  out.updatedAt = std::max<int64_t>(p->updatedAt, 0);
  // A stamp alone is enough to keep a record: an emptied profile with a newer stamp can then still
  // replace an older, filled one. The other cleaners keep the same rule.
  if (out.name.empty() && out.avatar.empty() && out.recent.empty() && out.updatedAt == 0) return std::nullopt;
  return out;
}

std::optional<Order> cleanOrder(const std::optional<Order>& o) {
  if (!o) return std::nullopt;
  Order out;
  // Views of the kept ids: the list is reserved, so none of them moves.
  out.list.reserve(std::min(o->list.size(), kMaxOrderIds));
  std::unordered_set<std::string_view> seen;
  for (const std::string& raw : o->list) {
    // Counts ids kept, not ids read, so blanks and duplicates use up no place.
    if (out.list.size() >= kMaxOrderIds) break;
    std::string id = cleanOrderID(raw);
    if (id.empty() || seen.contains(id)) continue;
    out.list.push_back(std::move(id));
    // The view must be of the stored string; `id` has just been moved from and dies at the end of
    // this turn.
    seen.insert(out.list.back());
  }
  out.updatedAt = std::max<int64_t>(o->updatedAt, 0);
  if (out.list.empty() && out.updatedAt == 0) return std::nullopt;
  return out;
}

std::optional<SessionGroups> cleanSessionGroups(const std::optional<SessionGroups>& g) {
  if (!g) return std::nullopt;
  SessionGroups out;
  std::unordered_set<std::string> names;
  // Views of kept projects: each group's list is reserved, and moving a
  // group moves its list's buffer, so none of them moves.
  std::unordered_set<std::string_view> projects;
  for (const SessionGroup& item : g->items) {
    if (out.items.size() >= kMaxGroups) break;
    std::string name = cleanGroupText(item.name, kGroupNameMax);
    // The insert comes last, so a name refused by the earlier tests is not remembered. `names`
    // holds its own copy, which leaves `name` free to be moved below. A dropped group is skipped
    // before its projects are read and claims none of them.
    if (name.empty() || name == kUngrouped || !names.insert(name).second) continue;
    SessionGroup kept{.name = std::move(name), .pinned = item.pinned};
    kept.projects.reserve(std::min(item.projects.size(), kMaxProjects));
    // A workspace path belongs to the first group that lists it.
    for (const std::string& raw : item.projects) {
      // Paths past the limit are not claimed either, so a later group may still take them.
      if (kept.projects.size() >= kMaxProjects) break;
      std::string p = cleanGroupText(raw, kProjectMax);
      if (p.empty() || projects.contains(p)) continue;
      kept.projects.push_back(std::move(p));
      projects.insert(kept.projects.back());
    }
    out.items.push_back(std::move(kept));
  }
  out.updatedAt = std::max<int64_t>(g->updatedAt, 0);
  if (out.items.empty() && out.updatedAt == 0) return std::nullopt;
  return out;
}

std::optional<VoiceHotwords> cleanVoiceHotwords(const std::optional<VoiceHotwords>& w) {
  if (!w) return std::nullopt;
  VoiceHotwords out;
  std::unordered_set<std::string> seen;
  for (const std::string& raw : w->words) {
    if (out.words.size() >= kMaxHotwords) break;
    std::string word = cleanGroupText(raw, kHotwordMax);
    // The lower-case form serves only for comparison and the first spelling is kept: of "Vesk" and
    // "vESK", "Vesk" stays. It is computed before `word` is moved.
    if (!word.empty() && seen.insert(voice::UnicodeLower(word)).second) out.words.push_back(std::move(word));
  }
  out.updatedAt = std::max<int64_t>(w->updatedAt, 0);
  if (out.words.empty() && out.updatedAt == 0) return std::nullopt;
  return out;
}

// Two absent records are the same; an absent and a present one are not.
bool sameSessionGroups(const std::optional<SessionGroups>& a, const std::optional<SessionGroups>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

// A merge hook: when the remote record has no name and the local one does, gives the remote record
// with the local name put in, its stamp unchanged. nullopt means there is nothing to preserve.
std::optional<Profile> preserveProfileName(const std::optional<Profile>& local, const std::optional<Profile>& remote) {
  if (!local || !remote || !remote->name.empty() || local->name.empty()) return std::nullopt;
  Profile kept = *remote;
  kept.name = local->name;
  return kept;
}

// ---- the Group's operations ---------------------------------------------------------

bool Group::persistLocked(bool commit, const std::function<void()>& undo) {
  // The caller holds `mu_` and has already put its change into `doc_`. `v` and `by` are remembered
  // here because a commit may move them on, while `undo` takes back only the caller's own change.
  const int64_t v = doc_.v;
  const std::string by = doc_.by;
  Status st = commit ? commitLocked() : saveDocLocked();
  if (st) return true;
  // Kept for saveFailedLocked. A later success does not clear it.
  lastSaveError_ = st.error();
  undo();
  doc_.v = v;
  doc_.by = by;
  // The guard and an unread file log their own refusal.
  if (!config::IsFutureSchema(st.error()) && docUnreadable_.empty())
    log_(fmt::format("主机组配置保存失败，本次修改已撤销：{}", st.error().message));
  return false;
}

// Words the last failed save for the caller. Meaningful only right after persistLocked has
// returned false under the same lock, since the stored error may otherwise be an old one. Only a
// full disk keeps its own code and cause; other failures become a plain kIO.
Error Group::saveFailedLocked() const {
  if (lastSaveError_.code == Code::kNoSpace)
    return Error(Code::kNoSpace, fmt::format("{}：{}", kErrSaveGroup, lastSaveError_.message));
  return Error(Code::kIO, std::string(kErrSaveGroup));
}

// The one way in for all five records. `commit` chooses between a commit and a bare save, and
// `unstamped` lets a record with stamp 0 through. True means stored and saved; false covers
// refused, unchanged and failed alike.
template <class T>
bool Group::writeRecord(std::optional<T> Doc::*field, const std::optional<T>& cleaned, bool commit, bool unstamped) {
  if (!cleaned || (!unstamped && cleaned->Timestamp() == 0)) return false;
  std::lock_guard lock(mu_);
  std::optional<T>& stored = doc_.*field;
  // Only a strictly newer record replaces a stamped one.
  if (stored && stored->Timestamp() > 0 && stored->Timestamp() >= cleaned->Timestamp()) return false;
  // Two unstamped records get past the stamp test, so an identical one is stopped here, sparing a
  // save and a new version.
  if (stored && *stored == *cleaned) return false;
  // The new record has to be in `doc_` before the save, which writes `doc_` out. The old one waits
  // in `old` and goes back if the save fails; persistLocked calls the undo at most once, so it may
  // be moved.
  std::optional<T> old = std::exchange(stored, cleaned);
  return persistLocked(commit, [&] { doc_.*field = std::move(old); });
}

template <class T>
std::optional<T> Group::readRecord(std::optional<T> Doc::*field) {
  std::lock_guard lock(mu_);
  // The copy is made while the lock is held, so the caller has no reference into `doc_`.
  return doc_.*field;
}

std::optional<Profile> Group::Profile() { return readRecord(&Doc::profile); }
// The type needs `group::` here because within the class `Profile` names the method; the other
// setters do the same. Profiles alone may be written without a stamp.
bool Group::SetProfile(const group::Profile& p) { return writeRecord(&Doc::profile, cleanProfile(p), true, true); }
// Ensure passes the same cleaning and stamp rules as Set but saves without a commit, so the
// document's version stays as it is.
bool Group::EnsureProfile(const group::Profile& p) { return writeRecord(&Doc::profile, cleanProfile(p), false, true); }

std::optional<Order> Group::Order() { return readRecord(&Doc::order); }
// An order with stamp 0 is refused, whatever its list holds.
bool Group::SetOrder(const group::Order& o) { return writeRecord(&Doc::order, cleanOrder(o), true, false); }
bool Group::EnsureOrder(const group::Order& o) { return writeRecord(&Doc::order, cleanOrder(o), false, false); }

// Pins share the type and the cleaning of Order but live in a field of their own, with their own
// stamp.
std::optional<Order> Group::Pins() { return readRecord(&Doc::pins); }
bool Group::SetPins(const group::Order& o) { return writeRecord(&Doc::pins, cleanOrder(o), true, false); }
bool Group::EnsurePins(const group::Order& o) { return writeRecord(&Doc::pins, cleanOrder(o), false, false); }

std::optional<SessionGroups> Group::SessionGroups() { return readRecord(&Doc::groups); }
bool Group::SetSessionGroups(const group::SessionGroups& g) {
  return writeRecord(&Doc::groups, cleanSessionGroups(g), true, false);
}
// As with every Ensure, a stored record with an equal or newer stamp stays and the answer is
// false.
bool Group::EnsureSessionGroups(const group::SessionGroups& g) {
  return writeRecord(&Doc::groups, cleanSessionGroups(g), false, false);
}

std::optional<VoiceHotwords> Group::VoiceHotwords() { return readRecord(&Doc::voiceHotwords); }
bool Group::SetVoiceHotwords(const group::VoiceHotwords& w) {
  return writeRecord(&Doc::voiceHotwords, cleanVoiceHotwords(w), true, false);
}
bool Group::EnsureVoiceHotwords(const group::VoiceHotwords& w) {
  return writeRecord(&Doc::voiceHotwords, cleanVoiceHotwords(w), false, false);
}

}  // namespace vesk::group
