// The folders the user granted for browsing, kept in `authorized_dirs.json`.
// A granted folder is never lost: one that fails its check when the file is
// read (a folder on an unplugged disk) is left out of every list but written
// back as it was whenever the file is rewritten.
#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "base/strings.h"
#include "config/config.h"
#include "config/files.h"
#include "config/schema.h"
#include "devices/crypto.h"
#include "files/files.h"

namespace vesk::files {
namespace {

constexpr std::string_view kFile = "authorized_dirs.json";
constexpr std::string_view kItemKeyList[] = {"id", "name", "path"};
// The keys `itemJSON` writes itself. Whatever else a granted item holds is captured into `extras`
// when the file is read and merged back when it is saved, so fields this code does not know
// survive a rewrite.
constexpr config::KnownKeys kItemKeys(kItemKeyList);
const Fail kSaveFailed{500, "保存授权目录失败"};
// A full disk is named, with its cause.
Fail saveFailed(const Error& e) {
  return e.code == Code::kNoSpace ? Fail{507, std::string(kSaveFailed.error) + "：" + e.message} : kSaveFailed;
}

// One item of the file in its order: a granted folder, or one held as it
// was read (it failed its check, or has no id).
struct Slot {
  // Whether this is set decides which other fields count: with it `extras`, without it `raw`, `id`
  // and `path`.
  std::optional<AuthorizedDir> dir;
  config::RawMap extras;  // of a granted folder
  std::string raw;        // of a held one
  std::string id, path;   // of a held one, for repeats
};

struct State {
  // Carries what was learned while reading over to the write, so `save` must be given the State
  // that `load` filled, under the same hold of `authMu_`.
  config::SchemaGuard guard;
  std::vector<Slot> slots;
  bool readable = true;
};

std::string newAuthorizedID() { return "auth-" + devices::RandomHex(8); }

// Trimmed, without control characters, at most 120 characters; the
// fallback when nothing is left.
std::string cleanAuthorizedName(std::string_view name, std::string_view fallback) {
  std::string s;
  // The test works on bytes. Those of a multi-byte UTF-8 character are all 0x80 or above, so such
  // characters pass whole.
  for (char c : TrimSpace(name))
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) s += c;
  // Trimmed again because dropping a control character can uncover a space: in "\x01 a" the first
  // trim stops at \x01, and its removal leaves " a".
  s = std::string(TrimSpace(s));
  if (s.empty()) s = std::string(fallback);
  // Counts characters by their first bytes, since continuation bytes look like 10xxxxxx. With 121
  // characters of three bytes each, the loop stops at byte 358, just past the first byte of the
  // 120th. The second loop moves on to 360, so the cut never splits a character. The fallback is
  // cut the same way.
  size_t chars = 0, at = 0;
  for (; at < s.size() && chars < 120; ++at)
    if ((static_cast<unsigned char>(s[at]) & 0xC0) != 0x80) ++chars;
  while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) ++at;
  s.resize(at);
  return s;
}

jsx::ObjectPtr itemJSON(const AuthorizedDir& d) {
  return jsx::Obj({{"id", d.id}, {"name", d.name}, {"path", d.path}});
}

}  // namespace

jsx::List ToJSON(const std::vector<AuthorizedDir>& dirs) {
  jsx::List out;
  for (const AuthorizedDir& d : dirs) out.emplace_back(itemJSON(d));
  return out;
}

namespace {

std::string authorizedFile(const std::string& home) {
  return joinPath(home.empty() ? config::Home() : home, std::string(kFile));
}

// Call with `authMu_` held. Each item is checked against the disk as it is now, so the same file
// can give different lists at different times.
State load(const Files& f, const std::string& file) {
  State st;
  const std::string bytes = st.guard.ReadStore(file);
  if (bytes.empty()) return st;
  const int64_t version = config::InspectSchemaVersion(bytes);
  auto doc = jsx::Decode(bytes);
  const jsx::Object* obj = doc ? doc->AsObject() : nullptr;
  const jsx::List* items = nullptr;
  // An object counts as the current form when it has "items" or a version above 0. `items` stays
  // null when the value there is not an array, which leads to the branch below.
  if (obj && (obj->Has("items") || version > 0)) items = obj->Get("items").AsList();
  if (!items) {
    if (version > 1) {
      // A newer document this build cannot read: never overwritten.
      st.guard.DecodeFailed(kFile, version);
      return st;
    }
    items = doc ? doc->AsList() : nullptr;  // the older form: a bare array
    if (!items) return st;
  } else {
    st.guard = config::NewSchemaGuard(bytes, {"schemaVersion", "items"});
  }
  std::set<std::string, std::less<>> ids, paths;
  for (const jsx::Value& item : *items) {
    Slot slot;
    // Taken before any check, so that a held item can be written back from what was read and not
    // from the cleaned fields.
    slot.raw = jsx::Marshal(item).value_or("null");
    slot.id = std::string(TrimSpace(jsx::Str(jsx::Get(item, "id"))));
    slot.path = jsx::Str(jsx::Get(item, "path"));
    // An item without an id is not checked at all: `r` stays empty and the item is held, even if
    // its folder exists.
    const std::string r = slot.id.empty() ? std::string() : f.ValidateProjectRoot(slot.path);
    // Repeats go; what fails its check now is held.
    if (!slot.id.empty() && ids.contains(slot.id)) continue;
    // A granted folder is compared by its real path, a held one by the path as read. So an item
    // naming a link to a folder listed earlier is dropped as a repeat. The first one wins, and a
    // dropped item adds nothing to either set.
    if (paths.contains(r.empty() ? slot.path : r)) continue;
    if (!slot.id.empty()) ids.insert(slot.id);
    paths.insert(r.empty() ? slot.path : r);
    if (!r.empty()) {
      // The real path replaces the one read, so the next save writes the resolved form. A name
      // that cleans to nothing becomes the folder's last path segment.
      slot.dir = AuthorizedDir{.id = slot.id,
                               .name = cleanAuthorizedName(jsx::Str(jsx::Get(item, "name")), baseOf(r)),
                               .path = r};
      if (const jsx::Object* o = item.AsObject()) slot.extras = config::CaptureItemExtras(*o, kItemKeys);
    }
    st.slots.push_back(std::move(slot));
  }
  return st;
}

std::vector<AuthorizedDir> listOf(const State& st) {
  std::vector<AuthorizedDir> out;
  for (const Slot& s : st.slots)
    if (s.dir) out.push_back(*s.dir);
  return out;
}

// Writes the slots in their order, granted and held mixed as they were read. The guard is asked
// first and all the JSON is made before the disk is touched, so a refusal or a marshalling error
// leaves the old file as it was.
Status save(State& st, const std::string& file) {
  if (Status w = st.guard.CheckWritable(kFile); !w) return w;
  std::vector<std::string> items;
  for (const Slot& s : st.slots) {
    if (!s.dir) {
      items.push_back(s.raw);
      continue;
    }
    items.push_back(TRY(config::MarshalItemWithExtras(*itemJSON(*s.dir), s.extras)));
  }
  const std::string list = TRY(config::MarshalRawSlice(items));
  std::string doc = TRY(st.guard.MarshalIndent(jsx::Object{}, kFile, {config::RawMap{{"items", list}}}));
  doc += "\n";
  // The data home may not exist yet when the first folder is granted, so it is made before the
  // write.
  const std::string dir = parentOf(file);
  if (Status m = config::MakeDirs(dir); !m) return m;
  (void)config::ProtectPath(dir);
  return st.guard.WriteFile(file, doc);
}

}  // namespace

std::vector<AuthorizedDir> Files::ListAuthorized() {
  std::lock_guard lock(authMu_);
  return listOf(load(*this, authorizedFile(home_)));
}

// Goes through `ListAuthorized`, which locks `authMu_`; calling this with the lock held would
// deadlock. A held folder gives nothing, just like an unknown id.
std::optional<AuthorizedDir> Files::ResolveAuthorized(std::string_view idIn) {
  const std::string_view id = TrimSpace(idIn);
  if (id.empty()) return std::nullopt;
  for (const AuthorizedDir& d : ListAuthorized())
    if (d.id == id) return d;
  return std::nullopt;
}

Got<std::vector<AuthorizedDir>> Files::AddAuthorized(std::string_view pathIn, std::string_view name) {
  std::string path(TrimSpace(pathIn));
  if (path.empty()) return std::unexpected(Fail{400, "没有指定目录"});
  // The limit counts bytes, before "~" is expanded. A NUL is refused because system calls would
  // stop at it and see a shorter path than the one checked.
  if (path.size() > 1024 || path.find('\0') != std::string::npos) return std::unexpected(Fail{400, "目录路径无效"});
  path = expandTildePath(path);
  if (path.front() != '/') return std::unexpected(Fail{400, "请输入完整目录路径"});
  if (Fail f; !validateAsked(path, &f)) return std::unexpected(f);
  path = clean(path);
  PrivateRoots roots;
  if (resolveDir(path, &roots).second) return std::unexpected(Fail{403, "这类目录不能授权浏览"});
  const std::string r = real(path);
  // From here on the resolved path is what gets checked, stored and compared, so two links to one
  // folder lead to one grant.
  if (r.empty()) return std::unexpected(Fail{404, "目录不存在"});
  if (Fail f; !validateResolved(r, &f)) return std::unexpected(f);
  struct stat st {};
  if (::stat(r.c_str(), &st) != 0)
    return std::unexpected(errno == EACCES ? Fail{403, "没有权限访问这个目录"} : Fail{404, "目录不存在"});
  if (!S_ISDIR(st.st_mode)) return std::unexpected(Fail{400, "这不是一个目录"});
  // The real path is judged again, and `eligible` is stricter than the picker: the home can be
  // listed there but not granted here.
  if (resolveDir(r, &roots).second || !eligible(r, &roots))
    return std::unexpected(Fail{403, "该目录不满足安全要求，不能授权浏览"});
  const std::string display = cleanAuthorizedName(name, baseOf(r));

  // Taken after the checks of the asked folder, then kept from reading to writing, so that of two
  // parallel calls neither overwrites the other's change.
  std::lock_guard lock(authMu_);
  const std::string file = authorizedFile(home_);
  State s = load(*this, file);
  // `save` asks the guard too, but a refusal there would come out as the general 500. Asking here
  // gives a 409 with the guard's own message.
  if (Status w = s.guard.CheckWritable(kFile); !w) return std::unexpected(Fail{409, w.error().message});
  bool found = false;
  for (Slot& slot : s.slots)
    if (slot.dir && slot.dir->path == r) {
      // Granting a folder again renames it when a name was given; a blank one keeps the old name.
      if (!TrimSpace(name).empty()) slot.dir->name = display;
      found = true;
    }
  if (!found) s.slots.push_back({.dir = AuthorizedDir{.id = newAuthorizedID(), .name = display, .path = r}});
  if (Status saved = save(s, file); !saved) return std::unexpected(saveFailed(saved.error()));
  return listOf(s);
}

Got<std::vector<AuthorizedDir>> Files::RemoveAuthorized(std::string_view idIn) {
  const std::string id(TrimSpace(idIn));
  if (id.empty()) return std::unexpected(Fail{400, "没有指定授权目录"});
  std::lock_guard lock(authMu_);
  const std::string file = authorizedFile(home_);
  State s = load(*this, file);
  if (Status w = s.guard.CheckWritable(kFile); !w) return std::unexpected(Fail{409, w.error().message});
  // A held folder can be revoked too.
  const size_t before = s.slots.size();
  // `id` is not empty here, so held items without an id never match. `load` has dropped repeated
  // ids, so at most one slot goes.
  std::erase_if(s.slots, [&](const Slot& slot) { return slot.dir ? slot.dir->id == id : slot.id == id; });
  // Nothing matched, so the file is not rewritten.
  if (s.slots.size() == before) return std::unexpected(Fail{404, "授权目录不存在"});
  if (Status saved = save(s, file); !saved) return std::unexpected(saveFailed(saved.error()));
  return listOf(s);
}

}  // namespace vesk::files
