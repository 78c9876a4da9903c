// The profile store and its routes.
#include "server/state/profile.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "base/log.h"
#include "base/random.h"
#include "base/strings.h"
#include "config/files.h"
#include "server/state/events.h"
#include "server/state/overview.h"
#include "server/core/routes.h"
#include "server/state/part.h"
#include "transcript/text.h"

namespace vesk::server {
namespace {

// Holds one user profile in memory as doc_, reads it from a JSON file when the store is built and
// writes the file again when something changes. The free functions above the store check avatar
// ids and clean names, and both loading and changing rely on them. Update, SetInviteName and the
// methods for group copies take mu_, keep a copy of doc_, edit it, set updatedAt, save, and put
// the copy back if the write fails. updatedAt also decides whether a copy from the group may
// replace the local one. The handlers at the end turn requests into store calls and results into
// JSON or picture bytes.
constexpr std::string_view kFileName = "profile.json";
constexpr size_t kRecentMax = 8;
// Counted in bytes: 512 << 10 is 524288, and a picture of exactly that size still passes in
// readCachedIpas.
constexpr int64_t kIpasMax = 512 << 10;

struct Builtin {
  std::string_view key, name;
};
// Image looks for key plus ".webp" among AvatarFiles(), so an entry added here without an embedded
// picture of that name answers with status 500.
constexpr Builtin kBuiltins[] = {
    {"calico-cat", "三花猫"}, {"beluga", "小白鲸"},   {"sea-otter", "小海獭"}, {"shiba", "小柴犬"},
    {"tiger-cub", "小老虎"},  {"penguin", "帝企鹅"},  {"hamster", "小仓鼠"},   {"deer", "小鹿"},
    {"baby-seal", "小海豹"},  {"sea-turtle", "小海龟"}, {"narwhal", "独角鲸"},  {"fox", "北极狐"},
    {"panda", "大熊猫"},      {"rabbit", "小兔"},     {"koala", "考拉"},       {"bear", "小棕熊"},
    {"red-panda", "小熊猫"},  {"hedgehog", "小刺猬"}, {"duck", "小黄鸭"},      {"fennec-fox", "耳廓狐"},
};
// An alias is valid and is stored as it was given; ResolveAlias swaps in the real key when the
// picture is fetched. CleanRecent compares ids as text, so builtin:cat and builtin:calico-cat can
// both stand in the recent list although they share a picture.
constexpr std::pair<std::string_view, std::string_view> kAliases[] = {{"cat", "calico-cat"}, {"owl", "red-panda"}};

bool IsBuiltinKey(std::string_view key) {
  for (const Builtin& b : kBuiltins)
    if (b.key == key) return true;
  for (const auto& [alias, _] : kAliases)
    if (alias == key) return true;
  return false;
}

std::string_view ResolveAlias(std::string_view key) {
  for (const auto& [alias, real] : kAliases)
    if (alias == key) return real;
  return key;
}

// Accepts 3 to 81 characters from a-z, 0-9 and '-', the first not a dash. readCachedIpas builds a
// file path from the key and depends on this: without dots or slashes the key cannot lead out of
// dir_.
bool IpasKey(std::string_view key) {
  if (key.size() < 3 || key.size() > 81) return false;
  auto ok = [](char c, bool first) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (!first && c == '-');
  };
  if (!ok(key[0], true)) return false;
  return std::all_of(key.begin() + 1, key.end(), [&](char c) { return ok(c, false); });
}

bool ValidAvatar(std::string_view id) { return ParseAvatarID(id).has_value(); }

int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::vector<std::string> Strings(const jsx::Value& v) {
  std::vector<std::string> out;
  if (const jsx::List* l = v.AsList())
    for (const jsx::Value& e : *l)
      if (const std::string* s = e.AsString()) out.push_back(*s);
  return out;
}

// The members the store knows, each absent or of its type.
bool InShape(const jsx::Object& o) {
  // One known member of the wrong type rejects the whole document: {"name": 7} fails here, and the
  // constructor then takes nothing from the file.
  auto text = [&](std::string_view k) { return o.Get(k).IsAbsent() || o.Get(k).AsString(); };
  const jsx::Value& recent = o.Get("recent");
  const bool list = recent.IsAbsent() || (recent.AsList() && std::all_of(recent.AsList()->begin(), recent.AsList()->end(),
                                                                       [](const jsx::Value& e) { return e.AsString(); }));
  const jsx::Value& at = o.Get("updatedAt");
  return text("name") && text("avatar") && list && (at.IsAbsent() || jsx::IsNumber(at));
}

template <class T>
std::vector<T> Shuffled(std::vector<T> items) {
  // Walks from the end and swaps each place with a random one at or before it. RandInt(i) stays
  // below i, so an item may also stay where it is.
  for (size_t i = items.size(); i > 1; --i) std::swap(items[i - 1], items[static_cast<size_t>(RandInt(static_cast<int64_t>(i)))]);
  return items;
}

}  // namespace

jsx::ObjectPtr ToJSON(const UserProfile& p) {
  auto o = jsx::Obj({{"name", p.name}});
  // An empty fallbackName and a zero updatedAt are left out, while name is sent even when empty,
  // so a client can tell that none is set.
  if (!p.fallbackName.empty()) o->Set("fallbackName", p.fallbackName);
  o->Set("avatar", p.avatar);
  o->Set("recent", jsx::List(p.recent.begin(), p.recent.end()));
  if (p.updatedAt) o->Set("updatedAt", p.updatedAt);
  return o;
}

std::optional<AvatarID> ParseAvatarID(std::string_view id) {
  if (id.starts_with("builtin:")) {
    // 8 and 5 are the lengths of "builtin:" and "ipas:". What follows must match a listed key or
    // the IpasKey pattern in full; no trimming or change of case takes place.
    std::string_view key = id.substr(8);
    if (IsBuiltinKey(key)) return AvatarID{.kind = "builtin", .key = std::string(key)};
  } else if (id.starts_with("ipas:")) {
    std::string_view key = id.substr(5);
    if (IpasKey(key)) return AvatarID{.kind = "ipas", .key = std::string(key)};
  }
  return std::nullopt;
}

std::string CleanProfileName(std::string_view name) {
  std::string kept;
  // The cast matters where char is signed: bytes of UTF-8 sequences would be negative there, count
  // as below 0x20 and be dropped.
  for (char c : name)
    if (!(static_cast<unsigned char>(c) < 0x20 || c == 0x7f)) kept += c;
  return std::string(transcript::utf16Prefix(TrimSpace(kept), 40));
}

// Puts current in first, then skips ids already taken, which moves a reused avatar to the front:
// {a, b, c} with current c, all valid, gives {c, a, b}. The size check runs before each addition,
// so the oldest ids fall off past kRecentMax.
std::vector<std::string> CleanRecent(const std::vector<std::string>& list, std::string_view current) {
  std::vector<std::string> out;
  if (ValidAvatar(current)) out.emplace_back(current);
  for (const std::string& id : list) {
    if (out.size() >= kRecentMax) break;
    if (ValidAvatar(id) && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  }
  return out;
}

std::string DefaultSystemName() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no size, hence the fixed fallback. The strings in the
  // passwd entry point into buf, so it has to outlive their use below.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* got = nullptr;
  // getpwuid_r returns 0 with a null result when the user has no entry, so both have to be
  // checked.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &got) != 0 || !got) return {};
  std::string gecos = got->pw_gecos ? got->pw_gecos : "";
  // The full name is the first comma-separated field.
  std::string full = CleanProfileName(gecos.substr(0, gecos.find(',')));
  if (!full.empty()) return full;
  return CleanProfileName(got->pw_name ? got->pw_name : "");
}

int64_t RandInt(int64_t n) {
  if (n < 2) return 0;
  uint64_t r = 0;
  // The largest multiple of n below 2^64 keeps the draw uniform.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % static_cast<uint64_t>(n);
  for (;;) {
    // The kernel's generator: a pick of the avatar at start need not load OpenSSL.
    if (!SystemRandom({reinterpret_cast<unsigned char*>(&r), sizeof r})) {
      using namespace std::chrono;
      // When SystemRandom fails the clock supplies the number, so callers still get a value in [0,
      // n) and need no error path, though the spread is no longer uniform.
      return static_cast<int64_t>(
          static_cast<uint64_t>(duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count()) %
          static_cast<uint64_t>(n));
    }
    if (r < limit) return static_cast<int64_t>(r % static_cast<uint64_t>(n));
  }
}

// ---- the store -------------------------------------------------------------

ProfileStore::ProfileStore(std::string home)
    : home_(std::move(home)), file_(home_ + "/" + std::string(kFileName)), dir_(home_ + "/avatars") {
  // The file is read once, here; later edits on disk are not noticed. An empty result skips
  // decoding and leaves doc_ at its defaults.
  std::string bytes = guard_.ReadStore(file_);
  if (!bytes.empty()) {
    auto v = jsx::Decode(bytes);
    const jsx::Object* o = v ? v->AsObject() : nullptr;
    if (o && !InShape(*o)) o = nullptr;
    if (o) {
      // These names must agree with InShape and saveLocked. A new stored member has to be added in
      // all three places and in Doc.
      static constexpr std::string_view kKnown[] = {"name", "avatar", "recent", "updatedAt"};
      guard_ = config::NewSchemaGuard(bytes, kKnown);
      doc_.name = jsx::Str(o->Get("name"));
      doc_.avatar = jsx::Str(o->Get("avatar"));
      doc_.recent = Strings(o->Get("recent"));
      const double at = jsx::Num(o->Get("updatedAt"));
      doc_.updatedAt = at > 0 ? static_cast<int64_t>(at) : 0;
    } else {
      // A newer format stays untouched; an older damaged file is kept aside
      // before the first save replaces it.
      guard_.DecodeFailed(kFileName, config::InspectSchemaVersion(bytes));
    }
  }
  // The random pick stays in memory and updatedAt is not touched, so until some change is saved
  // another start may show a different avatar. An id in the file that is no longer valid is
  // replaced in the same way.
  if (!ValidAvatar(doc_.avatar))
    doc_.avatar = "builtin:" + std::string(kBuiltins[RandInt(std::size(kBuiltins))].key);
  doc_.recent = CleanRecent(doc_.recent, doc_.avatar);
}

std::string ProfileStore::systemName() {
  if (fallbackName) return CleanProfileName(fallbackName());
  return DefaultSystemName();
}

// Tries the invite name first, then the fallbackName callback, then the account. Once fallbackName
// is set its answer is final, even when it cleans to an empty string.
std::string ProfileStore::defaultDisplayName() {
  if (inviteName) {
    if (std::string n = CleanProfileName(inviteName()); !n.empty()) return n;
  }
  return systemName();
}

UserProfile ProfileStore::profileLocked(std::string fallback) {
  return {.name = doc_.name,
          .fallbackName = std::move(fallback),
          .avatar = doc_.avatar,
          .recent = doc_.recent,
          .updatedAt = doc_.updatedAt};
}

UserProfile ProfileStore::Profile() {
  // The name callbacks run before mu_ is taken, here and in Update and GroupSnapshot. The mutex is
  // not recursive, so a callback that called back into the store while it was held would deadlock.
  std::string fallback = systemName();
  std::lock_guard lock(mu_);
  return profileLocked(std::move(fallback));
}

// Keeps local changes strictly increasing even if the clock stands still or goes back: with
// updatedAt 1000 and a clock at 1000 or 990 the result is 1001. ApplySync treats equal times as
// nothing new, so two changes must not share one.
int64_t ProfileStore::nextTimestampLocked() {
  const int64_t now = NowMs();
  return doc_.updatedAt >= now ? doc_.updatedAt + 1 : now;
}

Status ProfileStore::saveLocked() {
  TRY(guard_.CheckWritable(kFileName));
  TRY(config::MakeDirs(home_));
  jsx::Object o;
  // Empty and zero members are left out of the file; on loading, an absent member gives the same
  // default again.
  if (!doc_.name.empty()) o.Set("name", doc_.name);
  if (!doc_.avatar.empty()) o.Set("avatar", doc_.avatar);
  if (!doc_.recent.empty()) o.Set("recent", jsx::List(doc_.recent.begin(), doc_.recent.end()));
  if (doc_.updatedAt) o.Set("updatedAt", doc_.updatedAt);
  std::string bytes = TRY(guard_.MarshalIndent(o, kFileName));
  bytes.push_back('\n');
  return guard_.WriteFile(file_, bytes);
}

// The caller must hold mu_ and pass the state from before its edit. A read-only guard is not
// logged, as being refused is the expected outcome then.
bool ProfileStore::saveOrUndoLocked(Doc before) {
  Status st = saveLocked();
  if (st) return true;
  doc_ = std::move(before);
  if (!guard_.ReadOnly()) Log("保存用户资料失败：" + st.error().message);
  return false;
}

Status ProfileStore::ResetGroup() {
  std::lock_guard lock(mu_);
  TRY(guard_.CheckWritable(kFileName));  // a newer file stays as it is
  doc_ = Doc{};
  doc_.avatar = "builtin:" + std::string(kBuiltins[RandInt(std::size(kBuiltins))].key);
  // A new guard carries nothing over from the old file, so members the store does not know are not
  // written again. It must come after the CheckWritable call above, whose answer depends on the
  // old guard.
  guard_ = config::SchemaGuard{};
  return saveLocked();
}

std::optional<AvatarImage> ProfileStore::readCachedIpas(std::string_view key) {
  if (!IpasKey(key)) return std::nullopt;
  const std::string path = dir_ + "/" + std::string(key) + ".webp";
  struct stat st {};
  // Checking the size before reading avoids loading a huge file. The size is checked again on the
  // bytes read, since the file can change in between.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1 || st.st_size > kIpasMax)
    return std::nullopt;
  auto bytes = config::ReadFile(path);
  if (!bytes || bytes->empty() || static_cast<int64_t>(bytes->size()) > kIpasMax) return std::nullopt;
  const std::string& b = *bytes;
  // Cached files all end in .webp, so the type comes from the leading bytes. A WebP file has
  // "RIFF" at 0, a four-byte length, then "WEBP" at 8, which needs at least 12 bytes.
  if (b.size() >= 12 && b.compare(0, 4, "RIFF") == 0 && b.compare(8, 4, "WEBP") == 0)
    return AvatarImage{.bytes = b, .type = "image/webp"};
  if (b.size() >= 8 && b.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) return AvatarImage{.bytes = b, .type = "image/png"};
  return std::nullopt;
}

Result<UserProfile> ProfileStore::Update(bool setName, std::string_view name, bool setAvatar,
                                         std::string_view avatar) {
  // Both checks come before the lock and before any edit, so a bad id or an uncached picture
  // leaves doc_ and the file as they were.
  if (setAvatar) {
    auto id = ParseAvatarID(avatar);
    if (!id) return Fail(Code::kInvalid, "头像编号无效");
    if (id->kind == "ipas" && !readCachedIpas(id->key)) return Fail(Code::kInvalid, "头像未缓存，请选择内置头像");
  }
  std::string display = (setAvatar && !setName) ? defaultDisplayName() : std::string();
  std::string fallback = systemName();
  std::lock_guard lock(mu_);
  TRY(guard_.CheckWritable(kFileName));
  Doc before = doc_;
  // An explicit name wins, and an empty one clears the name. Choosing just an avatar on a nameless
  // profile also stores the default name, which then no longer follows the invite or account name.
  if (setName) doc_.name = CleanProfileName(name);
  else if (setAvatar && doc_.name.empty() && !display.empty()) doc_.name = display;
  if (setAvatar) {
    doc_.avatar = std::string(avatar);
    doc_.recent = CleanRecent(doc_.recent, avatar);
  }
  doc_.updatedAt = nextTimestampLocked();
  if (Status saved = saveLocked(); !saved) {
    doc_ = std::move(before);
    return Fail(saved.error());
  }
  return profileLocked(std::move(fallback));
}

bool ProfileStore::SetInviteName(std::string_view name, bool onlyIfEmpty) {
  std::string clean = CleanProfileName(name);
  if (clean.empty()) return false;
  std::lock_guard lock(mu_);
  // An unchanged name returns false without a new timestamp, so repeating an invite does not make
  // this copy look newer to the group.
  if (guard_.ReadOnly() || (onlyIfEmpty && !doc_.name.empty()) || doc_.name == clean) return false;
  Doc before = doc_;
  doc_.name = clean;
  doc_.updatedAt = nextTimestampLocked();
  return saveOrUndoLocked(std::move(before));
}

GroupProfile ProfileStore::GroupSnapshot(bool fill) {
  std::string name = fill ? defaultDisplayName() : std::string();
  std::lock_guard lock(mu_);
  if (fill && !guard_.ReadOnly()) {
    bool filled = false;
    if (doc_.name.empty() && !name.empty()) {
      doc_.name = name;
      filled = true;
    }
    if (filled || doc_.updatedAt <= 0) {
      Doc before = doc_;
      // The copy was taken after the name had been filled in, so the name is cleared to get the
      // earlier state. That is exact, because filled is set just when the name was empty.
      if (filled) before.name.clear();
      doc_.updatedAt = nextTimestampLocked();
      (void)saveOrUndoLocked(std::move(before));
    }
  }
  return {.name = doc_.name, .avatar = doc_.avatar, .recent = doc_.recent, .updatedAt = doc_.updatedAt};
}

// The newer copy wins and a tie keeps the local one. The incoming time is stored as it is, so
// receiving the same copy again changes nothing.
bool ProfileStore::ApplySync(const GroupProfile& p) {
  if (p.updatedAt <= 0) return false;
  std::lock_guard lock(mu_);
  if (guard_.ReadOnly() || doc_.updatedAt >= p.updatedAt) return false;
  Doc before = doc_;
  std::string name = CleanProfileName(p.name);
  if (name.empty()) name = doc_.name;
  doc_.name = std::move(name);
  if (ValidAvatar(p.avatar)) doc_.avatar = p.avatar;
  // Built after the avatar is settled, because the current avatar goes first. The incoming list
  // replaces the local one; the two are not merged.
  doc_.recent = CleanRecent(p.recent, doc_.avatar);
  doc_.updatedAt = p.updatedAt;
  return saveOrUndoLocked(std::move(before));
}

// Unlike ApplySync it compares no times: the remote copy wins even if at is lower than the local
// updatedAt.
bool ProfileStore::ReplaceWithRemote(const GroupProfile& p, int64_t at) {
  std::lock_guard lock(mu_);
  if (guard_.ReadOnly()) return false;
  Doc before = doc_;
  std::string name = CleanProfileName(p.name);
  if (ValidAvatar(p.avatar)) {
    doc_.avatar = p.avatar;
    if (name.empty()) name = doc_.name;
  } else if (name.empty()) {
    // Nothing usable came in, and doc_ has not been edited on this path, so there is nothing to
    // undo.
    return false;
  }
  doc_.name = std::move(name);
  doc_.recent = CleanRecent(p.recent, doc_.avatar);
  doc_.updatedAt = at;
  return saveOrUndoLocked(std::move(before));
}

AvatarImage ProfileStore::Image(std::string_view id) {
  auto parsed = ParseAvatarID(id);
  if (!parsed) return {.status = 400, .message = "头像编号无效"};
  if (parsed->kind == "builtin") {
    const std::string file = std::string(ResolveAlias(parsed->key)) + ".webp";
    for (const auto& [name, bytes] : AvatarFiles())
      if (name == file && !bytes.empty()) return {.bytes = std::string(bytes), .type = "image/webp"};
    return {.status = 500, .message = "无法加载头像，请稍后重试"};
  }
  if (auto cached = readCachedIpas(parsed->key)) return *cached;
  return {.status = 404, .message = "头像不存在"};
}

// Ids outside exclude come first and excluded ones just fill up the rest. With 15 of the 20
// excluded and count 20, five fresh ones lead and 15 used ones follow. A count outside 1 to 24
// becomes 8, and 24 yields no more than the 20 there are.
std::vector<AvatarItem> ProfileStore::Batch(int64_t count, const std::set<std::string, std::less<>>& exclude) {
  std::vector<AvatarItem> fresh, used;
  for (const Builtin& b : kBuiltins) {
    AvatarItem item{.id = "builtin:" + std::string(b.key), .name = std::string(b.name)};
    (exclude.contains(item.id) ? used : fresh).push_back(std::move(item));
  }
  if (count < 1 || count > 24) count = 8;
  std::vector<AvatarItem> out = Shuffled(std::move(fresh));
  for (AvatarItem& item : Shuffled(std::move(used))) out.push_back(std::move(item));
  if (out.size() > static_cast<size_t>(count)) out.resize(static_cast<size_t>(count));
  return out;
}

// ---- routes ----------------------------------------------------------------

namespace {

void ProfileGetAPI(StatePart& s, ReqCtx& c) { c.x.Send(200, ToJSON(s.profile->Profile())); }

void ProfilePostAPI(StatePart& s, ReqCtx& c) {
  const jsx::Value& name = c.get("name");
  const jsx::Value& avatar = c.get("avatar");
  // Absent and empty differ: {"name": ""} is a request to clear the name, while {} asks for
  // nothing and is refused.
  if (name.IsAbsent() && avatar.IsAbsent()) return c.x.Fail(400, "请提供要修改的用户名或头像");
  auto p = s.profile->Update(!name.IsAbsent(), jsx::Str(name), !avatar.IsAbsent(), jsx::Str(avatar));
  if (!p) return c.x.Fail(400, p.error());
  // Runs after Update has saved, so a refused change reaches neither the group nor the overview.
  // The callback may be unset.
  if (s.group.syncProfile) s.group.syncProfile();
  Invalidate(s);
  c.x.Send(200, jsx::Obj({{"ok", true}, {"profile", ToJSON(*p)}}));
}

void AvatarListAPI(StatePart& s, ReqCtx& c) {
  const int64_t count = QueryNum(c.x.r, "count", 0);
  std::set<std::string, std::less<>> exclude;
  std::string raw = QueryParam(c.x.r, "exclude").value_or("");
  // The bound is <= so that an empty string or a trailing comma ends with one blank piece, which
  // is dropped; at then becomes size + 1 and the loop stops.
  for (size_t at = 0; at <= raw.size();) {
    size_t comma = raw.find(',', at);
    if (comma == std::string::npos) comma = raw.size();
    std::string piece(TrimSpace(std::string_view(raw).substr(at, comma - at)));
    if (!piece.empty()) exclude.insert(std::move(piece));
    at = comma + 1;
  }
  jsx::List items;
  for (const AvatarItem& it : s.profile->Batch(count, exclude))
    items.push_back(jsx::Obj({{"id", it.id}, {"name", it.name}, {"source", it.source}}));
  UserProfile p = s.profile->Profile();
  c.x.Send(200, jsx::Obj({{"items", std::move(items)},
                          {"recent", jsx::List(p.recent.begin(), p.recent.end())},
                          {"current", p.avatar},
                          {"online", false}}));
}

void AvatarImageAPI(StatePart& s, ReqCtx& c) {
  AvatarImage img = s.profile->Image(QueryParam(c.x.r, "id").value_or(""));
  if (img.status != 200) return c.x.Fail(img.status, img.message);
  // The picture may be kept for 86400 seconds, one day, by the browser but not by shared caches.
  c.x.SendBytes(200, std::move(img.bytes), Hdr({"Content-Type", img.type, "Cache-Control", "private, max-age=86400"}));
}

}  // namespace

void InstallProfileRoutes(Routes& r) {
  r.SetHandler("GET", "/api/profile", ProfileGetAPI);
  r.SetHandler("POST", "/api/profile", ProfilePostAPI);
  r.SetHandler("GET", "/api/avatar/list", AvatarListAPI);
  r.SetHandler("GET", "/api/avatar/image", AvatarImageAPI);
}

}  // namespace vesk::server
