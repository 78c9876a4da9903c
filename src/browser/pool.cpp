/*
 * Keeps a list of named browser profiles, makes one Manager per profile on demand, and limits how
 * many of them run a browser at once. Callers' references are resolved under mu; shared pointers
 * are then copied out, so that slow Manager calls mostly run without that lock. The list is read
 * once in New and written by Create, Rename, Delete and, if usage times changed, Shutdown. The
 * beforeLaunch hook given to a Manager leads back to reserveLaunchSlot, which may put an idle
 * browser to sleep to make room. A background thread removes stray folders once and then prunes
 * caches of long-unused profiles, until Shutdown stops and joins it.
 */
#include "browser/pool.h"

#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/strings.h"
#include "browser/discovery.h"
#include "browser/manager_impl.h"
#include "browser/pool_impl.h"
#include "browser/profile_cache.h"
#include "config/files.h"
#include "jsx/record.h"

namespace vesk::jsx {
template <>
inline constexpr auto kFields<browser::ProfileMeta> = std::tuple{
    F("id", &browser::ProfileMeta::id), F("name", &browser::ProfileMeta::name),
    F("createdAt", &browser::ProfileMeta::createdAt),
    F("lastUsedAt", &browser::ProfileMeta::lastUsedAt, Omit::kEmpty)};
// Serves reading: saveProfilesLocked builds its record by hand. A new member has to be added there
// and to the key list given to NewSchemaGuard as well.
template <>
inline constexpr auto kFields<browser::persistedProfiles> = std::tuple{
    F("schemaVersion", &browser::persistedProfiles::schemaVersion, Omit::kEmpty),
    F("defaultUsedAt", &browser::persistedProfiles::defaultUsedAt, Omit::kEmpty),
    F("profiles", &browser::persistedProfiles::profiles)};
}  // namespace vesk::jsx

namespace vesk::browser {
namespace {

constexpr std::string_view kListName = "profiles.json";
// Must name the same keys as the field table of ProfileMeta. loadProfiles treats any key missing
// here as unknown and carries it along as an extra.
constexpr std::string_view kProfileKeys[] = {"id", "name", "createdAt", "lastUsedAt"};
constexpr auto kSweepInterval = std::chrono::hours(12);
// Measured against the last use when a sweep runs, so with sweeps 12 hours apart a cache can reach
// about 84 hours before it is pruned.
constexpr auto kUnusedFor = std::chrono::hours(72);

std::string tempDir() {
  const char* t = std::getenv("TMPDIR");
  // A TMPDIR of nothing but spaces counts as unset and gives /tmp.
  std::string dir = t ? std::string(TrimSpace(t)) : std::string();
  return dir.empty() ? std::string("/tmp") : dir;
}

bool idChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Three random bytes become six hex digits: 0x0a, 0xff, 0x03 give "p-0aff03". Returns an empty
// string when no random bytes could be had, which the caller takes as a failed try.
std::string randomID() {
  unsigned char b[3];
  if (RAND_bytes(b, sizeof b) != 1) return {};
  return fmt::format("p-{:02x}{:02x}{:02x}", b[0], b[1], b[2]);
}

// The shared temporary folder's profile base must be this user's alone, as
// the default profile's folder there is.
Status privateBase(const std::string& dir) {
  // lstat does not follow a symlink, so a link placed at this path is seen as a link and fails the
  // directory test below.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(Error::FromErrno("lstat", errno));
    // EEXIST is no error here: another process may have made the folder since the first lstat. The
    // second lstat then judges whatever is there now.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(Error::FromErrno("mkdir", errno));
    if (::lstat(dir.c_str(), &st) != 0) return Fail(Error::FromErrno("lstat", errno));
  }
  // The mask 077 covers every group and other permission bit: mode 0700 passes, while 0750 leaves
  // 050 and is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return Fail(Code::kPermission, fmt::format("{} 不是当前用户独占的目录", dir));
  }
  return {};
}

// A Manager's last activity on the Pool's clock, in Unix ms; 0 for none.
int64_t lastActivityUnixMs(Manager::Impl& m, int64_t nowMs) {
  std::lock_guard lock(m.mu);
  if (m.lastActivityAt == TimePoint{}) return 0;
  // lastActivityAt is on the Manager's own clock, so it is carried over as an age: idle for 30 s
  // at nowMs 1,000,000 gives 970,000. A negative age counts as 0, so the result never lies after
  // nowMs.
  const auto ago = std::chrono::duration_cast<std::chrono::milliseconds>(m.idleNow() - m.lastActivityAt).count();
  return nowMs - std::max<int64_t>(ago, 0);
}

}  // namespace


// A max of zero or less selects kMaxRunningBrowsers, and absent hooks get real defaults, except
// profileAlive, which stays empty. Members are initialised in the order the class declares them,
// so home must be declared before baseOpts, which takes base by move.
Pool::Impl::Impl(Options base, int max, PoolTuning tuning)
    : home(TrimSpace(base.home)),
      baseOpts(std::move(base)),
      maxRunning(max > 0 ? max : kMaxRunningBrowsers),
      factory(tuning.factory ? std::move(tuning.factory) : std::function<std::shared_ptr<Manager>(Options)>(
                                                               [](Options o) { return Manager::New(std::move(o)); })),
      nowFn(tuning.now ? std::move(tuning.now)
                       : std::function<std::chrono::system_clock::time_point()>(std::chrono::system_clock::now)),
      profileAliveFn(std::move(tuning.profileAlive)) {}

Pool::Impl::~Impl() = default;

int64_t Pool::Impl::nowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(nowFn().time_since_epoch()).count();
}

std::string Pool::Impl::listPath() const { return config::CleanPath(home + "/browser/" + std::string(kListName)); }

std::string Pool::Impl::profilesBase() const {
  if (!home.empty()) return config::CleanPath(home + "/browser/profiles");
  // Without a home the folder lives in the shared temporary directory. The effective uid keeps
  // users apart: uid 501 under /tmp gives /tmp/vesk-browser-profiles-501.
  return config::CleanPath(fmt::format("{}/vesk-browser-profiles-{}", tempDir(), ::geteuid()));
}

// Maps an id to its folder without touching the disk. "default" is answered before validation
// because its folder lies outside profilesBase.
Result<std::string> Pool::Impl::safeProfileDir(std::string_view id) const {
  if (id == "default") {
    if (!home.empty()) return config::CleanPath(home + "/browser/profile");
    return config::CleanPath(fmt::format("{}/vesk-browser-profile-{}", tempDir(), ::geteuid()));
  }
  TRY(ValidateProfileID(id));
  const std::string base = profilesBase();
  std::string dir = config::CleanPath(base + "/" + std::string(id));
  // The cleaned path must be exactly the base, a slash and the id. An id that cleaning changes in
  // any way is refused, so the result is always a direct child of the base.
  if (!dir.starts_with(base + "/") || dir.substr(base.size() + 1) != id) {
    return Fail(WrapProfileError(ProfileErr::kInvalid, "账号目录越界"));
  }
  return dir;
}

void Pool::Impl::logLine(std::string_view line) const {
  if (baseOpts.log) baseOpts.log(line);
}

// Takes no lock: New calls it before the sweep thread exists and before anyone else can reach the
// Impl. Without a home there is no list, and the pool starts with the default profile alone.
void Pool::Impl::loadProfiles() {
  if (home.empty()) return;
  const std::string path = listPath();
  const std::string bytes = guard.ReadStore(path);
  if (bytes.empty()) {
    // With no list every folder would look stray: folders already there
    // (the list lost, a data home copied without it) keep their logins.
    strayFoldersKnown = false;
    return;
  }
  // Taken from the raw bytes before decoding, so that DecodeFailed below can be told the version
  // even when the content cannot be decoded.
  const int64_t version = config::InspectSchemaVersion(bytes);
  persistedProfiles file;
  auto doc = jsx::Decode(bytes);
  Status decoded = doc ? (doc->AsObject() ? jsx::DecodeInto(*doc, file) : Fail(Code::kInvalid, "不是 JSON 对象"))
                       : Fail(doc.error());
  if (!decoded) {
    logLine("读取 browser/profiles.json 失败（将忽略损坏内容）：" + decoded.error().message);
    // Kept aside before the next save replaces it; a newer format is never
    // written over, since that would drop every profile from the list.
    guard.DecodeFailed(kListName, version);
    return;
  }
  guard = config::NewSchemaGuard(bytes, {"defaultUsedAt", "profiles"});
  // A file of a newer version may list profiles in a way this code cannot read, so its folders
  // must not be judged stray.
  strayFoldersKnown = guard.Version() <= config::kSchemaVersion;
  defaultUsedAt = file.defaultUsedAt;
  std::set<std::string> ids;
  // Seeding the set with the default profile's names keeps stored profiles from taking them.
  std::set<std::string> names = {"default", foldCase("默认")};
  for (ProfileMeta& m : file.profiles) {
    m.id = std::string(TrimSpace(m.id));
    m.name = std::string(TrimSpace(m.name));
    // Rows with a bad or repeated id are skipped, and below those with an empty, reserved or
    // repeated name. The first row in file order wins, because sorting comes later: of two rows
    // named "work" the second is dropped.
    if (m.id == "default" || !ValidateProfileID(m.id) || ids.contains(m.id)) continue;
    if (m.name.empty() || isDefaultName(m.name)) continue;
    const std::string key = foldCase(m.name);
    if (names.contains(key)) continue;
    ids.insert(m.id);
    names.insert(key);
    metas.push_back(std::move(m));
  }
  // Oldest first, with the id deciding between equal times, so the order does not depend on how
  // the file was arranged.
  std::stable_sort(metas.begin(), metas.end(), [](const ProfileMeta& a, const ProfileMeta& b) {
    return a.createdAt != b.createdAt ? a.createdAt < b.createdAt : a.id < b.id;
  });
  // A second pass over the raw JSON sees the rows dropped above too. Their ids go into listedIDs,
  // which makes removeStrayFolders leave their folders alone although no profile was loaded for
  // them.
  const jsx::List* raw = jsx::Get(*doc, "profiles").AsList();
  for (const jsx::Value& item : raw ? *raw : jsx::List{}) {
    const jsx::Object* o = item.AsObject();
    const std::string* id = o ? o->Get("id").AsString() : nullptr;
    if (!id) continue;
    const std::string trimmed(TrimSpace(*id));
    listedIDs.insert(trimmed);
    if (!ids.contains(trimmed) || metaExtras.contains(trimmed)) continue;
    auto extras = config::CaptureItemExtras(*o, config::KnownKeys(kProfileKeys));
    if (!extras.empty()) metaExtras.emplace(trimmed, std::move(extras));
  }
}

// Expects mu to be held. With no home it succeeds without writing, and the list lives in memory
// only. On failure the in-memory list stays as the caller changed it, so Create, Rename and Delete
// each undo their own change.
Status Pool::Impl::saveProfilesLocked() {
  if (home.empty()) return {};
  TRY(guard.CheckWritable(kListName));
  if (auto st = config::MakeDirs(config::CleanPath(home + "/browser")); !st) {
    return Fail(st.error().code, "创建浏览器配置目录失败：" + st.error().message);
  }
  // Through the guard: a newer file's version and the members this build
  // does not know, of the file and of each profile, stay.
  std::vector<std::string> items;
  items.reserve(metas.size());
  for (const ProfileMeta& m : metas) {
    const jsx::Value v = jsx::Encode(m);
    auto ex = metaExtras.find(m.id);
    items.push_back(ex == metaExtras.end() ? TRY(jsx::Marshal(v))
                                           : TRY(config::MarshalItemWithExtras(*v.AsObject(), ex->second)));
  }
  jsx::Object record;
  if (defaultUsedAt != 0) record.Set("defaultUsedAt", jsx::Value(static_cast<long long>(defaultUsedAt)));
  std::string bytes =
      TRY(guard.MarshalIndent(record, kListName, {config::RawMap{{"profiles", TRY(config::MarshalRawSlice(items))}}}));
  bytes.push_back('\n');
  TRY(guard.WriteFile(listPath(), bytes));
  // Cleared only after the write succeeded. Any save carries all usage times, so one made by
  // Create or Rename spares Shutdown a write.
  usageDirty = false;
  return {};
}

// Blank or default names come first, then ids, then display names, so an id beats a name. Say the
// profile with id "work" is renamed to "home" and a new one is named "work", getting id "work-2":
// the reference "work" still finds the first.
std::optional<ProfileRef> Pool::Impl::resolveMetaLocked(std::string_view ref) const {
  const std::string_view t = TrimSpace(ref);
  if (t.empty() || isDefaultName(t)) {
    return ProfileRef{.id = "default", .name = "默认", .createdAt = 0, .lastUsedAt = defaultUsedAt};
  }
  const std::string key = foldCase(t);
  for (const ProfileMeta& m : metas) {
    if (foldCase(m.id) == key) return ProfileRef{m.id, m.name, m.createdAt, m.lastUsedAt};
  }
  for (const ProfileMeta& m : metas) {
    if (foldCase(m.name) == key) return ProfileRef{m.id, m.name, m.createdAt, m.lastUsedAt};
  }
  return std::nullopt;
}

// The pointer leads into the metas vector. Use it only while mu is held and before anything is
// added to or erased from metas.
ProfileMeta* Pool::Impl::metaLocked(std::string_view id) {
  for (ProfileMeta& m : metas)
    if (m.id == id) return &m;
  return nullptr;
}

// Builds a readable id from the name: "my work!!" becomes "my-work". Runs of separators collapse
// into one dash, other characters are dropped, and the result is cut at 20 characters. Expects mu
// to be held, so that the id is still free when the caller adds it.
std::string Pool::Impl::generateUniqueIDLocked(std::string_view name) const {
  std::set<std::string> taken = {"default"};
  for (const ProfileMeta& m : metas) taken.insert(m.id);
  auto freeID = [&](const std::string& id) { return !taken.contains(id); };

  std::string base;
  bool lastSep = false;
  for (char c : foldCase(name)) {
    if (base.size() >= 20) break;
    if (idChar(c)) {
      base.push_back(c);
      lastSep = false;
    } else if (c == ' ' || c == '-' || c == '_') {
      if (!base.empty() && !lastSep) {
        base.push_back('-');
        lastSep = true;
      }
    }
  }
  while (!base.empty() && (base.front() == '-' || base.front() == '_')) base.erase(0, 1);
  while (!base.empty() && (base.back() == '-' || base.back() == '_')) base.pop_back();
  if (!base.empty() && base != "default" && ValidateProfileID(base)) {
    if (freeID(base)) return base;
    // With "work" taken this tries "work-2" up to "work-99". The base has at most 20 characters,
    // so the longest candidate has 23 and stays within the limit of 32.
    for (int n = 2; n <= 99; ++n) {
      std::string id = fmt::format("{}-{}", base, n);
      if (id.size() <= 32 && ValidateProfileID(id) && freeID(id)) return id;
    }
  }
  // Reached by names with no usable letters or digits, such as purely Chinese ones, and when all
  // numbered ids are taken.
  for (int i = 0; i < 32; ++i) {
    std::string id = randomID();
    if (!id.empty() && freeID(id)) return id;
  }
  return fmt::format("p-{}", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                     .count() %
                                 1'000'000'000);
}

bool Pool::Impl::isProfileChromeAlive(const std::string& dir) const {
  if (TrimSpace(dir).empty()) return false;
  return profileAliveFn ? profileAliveFn(dir) : false;
}

// Expects mu to be held and replaces any entry already stored under the id. The factory runs under
// that lock.
std::shared_ptr<Manager> Pool::Impl::makeManagerLocked(const ProfileRef& p, const std::string& dir) {
  Options o = baseOpts;
  o.profileID = p.id;
  o.profileName = p.name;
  // The default profile gets empty paths, so the dir argument has no effect for it; New passes an
  // empty one.
  o.profileDir = p.id == "default" ? std::string() : dir;
  o.configPath = p.id == "default" ? std::string() : config::CleanPath(dir + "/vesk-browser.json");
  // The pool owns the Managers through its map, so a strong pointer in their hooks would form a
  // cycle and neither side would ever be freed.
  std::weak_ptr<Impl> weak = weak_from_this();
  o.beforeLaunch = [weak, id = p.id]() -> Result<std::function<void()>> {
    auto s = weak.lock();
    if (!s) return Fail(Code::kUnavailable, std::string(kClosedText));
    return s->reserveLaunchSlot(id);
  };
  // Only the default profile's Manager keeps the caller's onWSChange; the others do not report
  // through it.
  if (p.id != "default") o.onWSChange = nullptr;
  std::shared_ptr<Manager> m = factory(std::move(o));
  internals(*m).cacheAlive = [weak](const std::string& d) {
    auto s = weak.lock();
    return s && s->isProfileChromeAlive(d);
  };
  managers[p.id] = m;
  return m;
}

// Decides whether the profile may start a browser, evicting an idle one if needed. On success the
// launch is counted until the returned function is called, so the caller must call it when the
// launch has ended, whether or not it worked.
Result<std::function<void()>> Pool::Impl::reserveLaunchSlot(const std::string& id) {
  std::shared_future<void> pruningNow;
  {
    std::lock_guard lock(mu);
    if (auto it = pruning.find(id); it != pruning.end()) pruningNow = it->second;
  }
  // Waits without holding mu, because the sweep needs mu to drop its mark before it completes the
  // future. Launching during the prune would let a browser use the folders being deleted.
  if (pruningNow.valid()) pruningNow.wait();

  // Lets one launch at a time count and decide, so two of them cannot both take the last slot.
  std::unique_lock launch(launchMu);
  std::vector<std::shared_ptr<Manager>> others;
  int busy = 0;
  {
    std::lock_guard lock(mu);
    if (closed) return Fail(Code::kUnavailable, std::string(kClosedText));
    for (const auto& [other, n] : launching)
      if (other != id && n > 0) ++busy;
    // Managers already launching were counted by the loop above and are left out here, or they
    // would count twice. The profile's own id is not counted in either loop.
    for (const auto& [other, m] : managers)
      if (other != id && !launching.contains(other)) others.push_back(m);
    // Entered before mu is released, so that the next launch counts this one although its browser
    // is not running yet.
    ++launching[id];
  }
  std::weak_ptr<Impl> weak = weak_from_this();
  auto once = std::make_shared<std::once_flag>();
  // std::function can be copied and called repeatedly, so the shared once_flag makes sure the
  // count drops a single time. If the pool is already gone there is nothing to give back.
  std::function<void()> release = [weak, id, once] {
    std::call_once(*once, [&] {
      auto s = weak.lock();
      if (!s) return;
      std::lock_guard lock(s->mu);
      // The entry must go at zero, since other code takes its mere presence as a sign that the
      // profile is launching.
      if (auto it = s->launching.find(id); it != s->launching.end() && --it->second <= 0) s->launching.erase(it);
    });
  };

  // Pairs a Manager with its activity time as seen during the count, to notice later whether it
  // was used in between.
  struct Candidate {
    std::shared_ptr<Manager> m;
    TimePoint last;
  };
  std::vector<Candidate> idle;
  for (const auto& m : others) {
    auto& in = internals(*m);
    std::lock_guard lock(in.mu);
    // A browser that is still stopping counts as running, as it has not yet given up its place.
    const bool running = in.client || in.managedKnownLocked() || in.stopping;
    if (!running) continue;
    ++busy;
    if (in.isIdleCandidateLocked()) idle.push_back({m, in.lastActivityAt});
  }
  // With maxRunning 3, one launching and one running profile make busy 2, and the launch goes
  // ahead. One more running makes 3, and an idle one has to be evicted first.
  if (busy < maxRunning) return release;

  // The browser idle the longest is tried first.
  std::stable_sort(idle.begin(), idle.end(), [](const Candidate& a, const Candidate& b) { return a.last < b.last; });
  for (const Candidate& c : idle) {
    auto& in = internals(*c.m);
    // try_lock skips a Manager whose lifeMu is held elsewhere instead of waiting for it. lifeMu is
    // taken before mu.
    std::unique_lock life(in.lifeMu, std::try_to_lock);
    if (!life.owns_lock()) continue;
    std::unique_lock lock(in.mu);
    // The state was read before these locks were taken. A Manager used since then has a newer
    // activity time and is passed over.
    if (in.lastActivityAt != c.last || !in.isIdleCandidateLocked()) continue;
    // Given up before the eviction so that other launches need not wait for it; this launch is
    // already counted in launching.
    launch.unlock();
    // Evicted: no stopping mark, so it stops counting at once.
    in.sleepLocked(lock, true);
    life.unlock();
    bool nowClosed = false;
    {
      // Shutdown may have begun during the eviction. The slot is then handed back and no browser
      // is started.
      std::lock_guard again(mu);
      nowClosed = closed;
    }
    if (nowClosed) {
      release();
      return Fail(Code::kUnavailable, std::string(kClosedText));
    }
    return release;
  }
  // Nothing could be evicted, so the count taken above has to be returned along with the error, or
  // this profile would seem to be launching for good.
  release();
  return Fail(ProfileError(ProfileErr::kTooManyRunning));
}

// Asks the Manager for live state, so callers run it after releasing mu. Without a Manager only
// the stored fields are filled in.
browserapi::ProfileInfo Pool::Impl::buildProfileInfo(const ProfileRef& p, const std::shared_ptr<Manager>& m,
                                                     bool reveal) {
  browserapi::ProfileInfo info{.id = p.id,
                               .name = p.name,
                               .isDefault = p.id == "default",
                               .createdAt = p.createdAt,
                               .lastUsedAt = p.lastUsedAt};
  if (!m) return info;
  info.running = m->IsRunning();
  // With reveal the full active address is returned; otherwise a label made from the proxy
  // address, and nothing if there is no proxy.
  if (reveal) {
    info.ws = m->ActiveWSURL();
  } else if (std::string proxy = m->ProxyWSURL(); !proxy.empty()) {
    info.ws = SafeEndpointLabel(proxy);
  }
  if (!info.running) return info;
  const browserapi::Status st = m->Status();
  info.tabCount = static_cast<int>(st.tabs.size());
  info.agentControlled = st.agentControlled;
  const browserapi::TabInfo* active = nullptr;
  for (const auto& t : st.tabs) {
    if (t.active || (!st.activeTargetId.empty() && t.id == st.activeTargetId)) {
      active = &t;
      break;
    }
  }
  if (active) {
    info.activeTitle = active->title;
    info.activeUrl = active->url;
  }
  if (info.activeTitle.empty() && !st.tabs.empty()) {
    info.activeTitle = st.tabs.front().title;
    info.activeUrl = st.tabs.front().url;
  }
  return info;
}

// Works from a copy of the list so that mu is not held during disk work. Each row is therefore
// checked again under mu before its cache is touched.
void Pool::Impl::sweepCaches() {
  std::vector<ProfileRef> rows;
  int64_t cutoff = 0;
  {
    std::lock_guard lock(mu);
    rows.push_back({"default", "默认", 0, defaultUsedAt});
    for (const ProfileMeta& m : metas) rows.push_back({m.id, m.name, m.createdAt, m.lastUsedAt});
    cutoff = nowMs() - std::chrono::duration_cast<std::chrono::milliseconds>(kUnusedFor).count();
  }
  for (const ProfileRef& row : rows) {
    if (stopSweep.stop_requested()) return;
    auto dir = safeProfileDir(row.id);
    if (!dir) continue;
    int64_t last = row.lastUsedAt != 0 ? row.lastUsedAt : row.createdAt;
    // The default profile has no creation time, so if it was never marked as used its folder's
    // modification time stands in. Seconds and nanoseconds become ms: 5 s and 250,000,000 ns give
    // 5250. A missing folder is skipped.
    if (row.id == "default" && row.lastUsedAt == 0) {
      struct stat st {};
      if (::stat(dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      last = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    }
    // At hour 100 the cutoff is hour 28: a profile last used at hour 20 goes on to pruning, one
    // used at hour 30 does not.
    if (last <= 0 || last >= cutoff) continue;

    std::shared_ptr<Manager> m;
    std::promise<void> done;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      // A profile deleted, renamed or used since the copy was made no longer matches and is left
      // for a later sweep. Get moves lastUsedAt, so even a plain request for the profile is
      // noticed here.
      auto now = resolveMetaLocked(row.id);
      if (!now || now->id != row.id || now->name != row.name || now->createdAt != row.createdAt ||
          now->lastUsedAt != row.lastUsedAt) {
        continue;
      }
      if (launching.contains(row.id)) continue;
      if (auto it = managers.find(row.id); it != managers.end()) {
        m = it->second;
      } else {
        // With no Manager there is no lifeMu to hold, so this mark takes its place: a launch of
        // the same id waits on the future in reserveLaunchSlot.
        pruning[row.id] = done.get_future().share();
      }
    }
    if (m) {
      auto& in = internals(*m);
      std::unique_lock life(in.lifeMu, std::try_to_lock);
      if (!life.owns_lock()) continue;
      // The Manager may have been active later than the list says. 0 means it had no activity, and
      // then the list's time decides.
      const int64_t act = lastActivityUnixMs(in, nowMs());
      if (act == 0 || act < cutoff) in.pruneCacheLocked();
      continue;
    }
    (void)pruneProfileCacheDirs(*dir, [this](const std::string& d) { return isProfileChromeAlive(d); });
    {
      std::lock_guard lock(mu);
      // The mark goes before the future completes. Launches already waiting hold their own
      // shared_future, so erasing the map entry does not disturb them.
      pruning.erase(row.id);
    }
    done.set_value();
  }
}

// Clears the path for a new profile by renaming what is there, never deleting it in this step. A
// path that does not exist is already clear.
Status Pool::Impl::moveAsideLocked(std::string_view id, const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Fail(Error::FromErrno("lstat", errno));
  }
  // Dotted names are never profile ids: the next start's sweep removes it.
  for (int n = 0;; ++n) {
    // The time and counter keep names apart: id "work" at 5000 ms gives ".work.aside-5000-0", then
    // "-1" if that is taken. Only name clashes are retried, nine attempts in all.
    const std::string aside = fmt::format("{}/.{}.aside-{}-{}", profilesBase(), id, nowMs(), n);
    if (::rename(dir.c_str(), aside.c_str()) == 0) {
      logLine(fmt::format("账号目录 {} 已存在，已移到 {}", dir, aside));
      return {};
    }
    if ((errno != EEXIST && errno != ENOTEMPTY) || n >= 8) return Fail(Error::FromErrno("rename", errno));
  }
}

void Pool::Impl::removeStrayFolders() {
  const std::string base = profilesBase();
  std::error_code ec;
  std::vector<std::string> names;
  // Names are gathered first because the loop below renames and removes entries, and what a
  // running directory iterator shows after that is unspecified. If the base cannot be opened, the
  // list stays empty.
  for (const auto& e : std::filesystem::directory_iterator(base, ec)) names.push_back(e.path().filename().string());
  int removed = 0;
  for (const std::string& name : names) {
    if (stopSweep.stop_requested()) break;
    std::string gone = name;
    {
      std::lock_guard lock(mu);
      // Tested for each folder, so a Shutdown ends the cleanup between two folders.
      if (closed || !strayFoldersKnown) break;
      // Ids from the loaded file, current profiles and existing Managers are all kept. Delete does
      // not take ids out of listedIDs, so a folder it failed to remove is not touched until a
      // later start.
      if (listedIDs.contains(name) || metaLocked(name) || managers.contains(name)) continue;
      if (isProfileChromeAlive(base + "/" + name)) continue;
      // Out of a profile id's way before the lock goes: a create of that
      // id may come next.
      if (!name.starts_with(".")) {
        gone = fmt::format(".{}.stray-{}", name, nowMs());
        if (::rename((base + "/" + name).c_str(), (base + "/" + gone).c_str()) != 0) continue;
      }
    }
    // Deleting runs without mu. Names that already began with a dot, such as those left by
    // moveAsideLocked, come here without a rename.
    if (removeTreeNoFollow(base, gone)) ++removed;
  }
  if (removed > 0) logLine(fmt::format("已清理 {} 个不属于任何账号窗口的目录", removed));
}

void Pool::Impl::runCacheSweep() {
  removeStrayFolders();
  sweepCaches();
  std::mutex waitMu;
  std::condition_variable_any cv;
  std::unique_lock lock(waitMu);
  while (!stopSweep.stop_requested()) {
    // The predicate is always false, so spurious wakeups do not end the wait; the timeout or a
    // stop request does. The check after it tells the two apart.
    if (cv.wait_for(lock, stopSweep.get_token(), kSweepInterval, [] { return false; })) break;
    if (stopSweep.stop_requested()) break;
    lock.unlock();
    sweepCaches();
    lock.lock();
  }
}

// --- The public face ---------------------------------------------------------

std::shared_ptr<Pool> Pool::New(Options base, int maxRunning, PoolTuning tuning) {
  // Read before tuning is moved into the Impl.
  const bool noSweep = tuning.noSweep;
  auto impl = std::make_shared<Impl>(std::move(base), maxRunning, std::move(tuning));
  impl->loadProfiles();
  {
    std::lock_guard lock(impl->mu);
    impl->makeManagerLocked({.id = "default", .name = "默认"}, "");
  }
  if (!impl->home.empty() && !noSweep) {
    // A plain pointer is enough: the destructor calls Shutdown, which joins this thread before
    // impl_ is released. It starts last, so it finds the list loaded and the default Manager in
    // place.
    impl->sweep = std::thread([s = impl.get()] { s->runCacheSweep(); });
  }
  return std::shared_ptr<Pool>(new Pool(std::move(impl)));
}

Pool::Pool(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Pool::~Pool() { Shutdown(); }

std::shared_ptr<Manager> Pool::Default() {
  std::lock_guard lock(impl_->mu);
  // The entry is present because New creates it and Delete refuses the default profile.
  return impl_->managers["default"];
}

Result<std::string> Pool::SafeProfileDir(std::string_view id) const { return impl_->safeProfileDir(id); }

Result<ProfileRef> Pool::Resolve(std::string_view ref) {
  std::lock_guard lock(impl_->mu);
  auto p = impl_->resolveMetaLocked(ref);
  if (!p) {
    return Fail(WrapProfileError(ProfileErr::kNotFound, fmt::format("「{}」（可先新建或运行 vesk browser profiles 查看可用账号）",
                                                                   TrimSpace(ref))));
  }
  return *p;
}

// Marks the profile as used and returns its Manager, making one at the first request. No browser
// slot is taken here; that happens through the beforeLaunch hook.
Result<PoolGot> Pool::Get(std::string_view ref) {
  std::shared_ptr<Manager> m;
  ProfileRef p;
  std::function<std::pair<std::string, std::string>(std::string_view)> resolver;
  bool made = false;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return Fail(Code::kUnavailable, std::string(kClosedText));
    auto found = impl_->resolveMetaLocked(ref);
    if (!found) {
      return Fail(WrapProfileError(
          ProfileErr::kNotFound, fmt::format("「{}」（可先新建或运行 vesk browser profiles 查看可用账号）", TrimSpace(ref))));
    }
    p = *found;
    const int64_t now = impl_->nowMs();
    int64_t* last = &impl_->defaultUsedAt;
    // metaLocked cannot return null here: the id was just found in metas under the same lock.
    if (p.id != "default") last = &impl_->metaLocked(p.id)->lastUsedAt;
    // The time only moves forward, so a clock set back does not make a profile look older. The
    // change is merely flagged and reaches the disk with the next save.
    if (*last < now) {
      *last = now;
      impl_->usageDirty = true;
    }
    p.lastUsedAt = *last;
    if (auto it = impl_->managers.find(p.id); it != impl_->managers.end()) {
      m = it->second;
    } else {
      auto dir = TRY(impl_->safeProfileDir(p.id));
      m = impl_->makeManagerLocked(p, dir);
      made = true;
      resolver = impl_->resolveSession;
    }
  }
  // Called after mu is released. Managers that existed earlier get the resolver from
  // SetSessionResolver itself.
  if (made && resolver) m->SetSessionResolver(resolver);
  return PoolGot{.manager = std::move(m), .profile = std::move(p)};
}

Result<browserapi::ProfileInfo> Pool::Create(std::string_view rawName) {
  const std::string name = TRY(ValidateProfileName(rawName));
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return Fail(Code::kUnavailable, std::string(kClosedText));
  // Asked before any folder is made, so a list that may not be written leaves no trace on disk.
  TRY(impl_->guard.CheckWritable(kListName));
  if (impl_->metas.size() >= static_cast<size_t>(kMaxProfiles)) return Fail(ProfileError(ProfileErr::kTooManyProfiles));
  const std::string key = foldCase(name);
  for (const ProfileMeta& m : impl_->metas) {
    if (foldCase(m.name) == key) {
      return Fail(WrapProfileError(ProfileErr::kNameExists, fmt::format("已存在名为「{}」的账号窗口", name)));
    }
  }
  const std::string id = impl_->generateUniqueIDLocked(name);
  const std::string dir = TRY(impl_->safeProfileDir(id));
  // Only the base in the shared temporary directory needs the ownership check.
  if (impl_->home.empty()) {
    if (auto st = privateBase(impl_->profilesBase()); !st) {
      return Fail(st.error().code, "创建账号目录失败：" + st.error().message);
    }
  }
  // A folder already there is no new profile's: it may hold the logins of
  // a profile that never reached the list.
  if (auto st = impl_->moveAsideLocked(id, dir); !st) {
    return Fail(st.error().code, "创建账号目录失败：" + st.error().message);
  }
  if (auto st = config::MakeDirs(dir); !st) return Fail(st.error().code, "创建账号目录失败：" + st.error().message);
  if (auto st = ensureVeskProfileBrandingNamed(dir, name); !st) {
    impl_->logLine("初始化独立账号窗框标识失败：" + st.error().message);
  }
  const int64_t now = impl_->nowMs();
  impl_->metas.push_back({.id = id, .name = name, .createdAt = now, .lastUsedAt = now});
  // An id can be reused, and the new profile must not inherit unknown members saved for an earlier
  // one.
  impl_->metaExtras.erase(id);
  if (auto st = impl_->saveProfilesLocked(); !st) {
    // mu has been held since push_back, so the last element is still the profile added here.
    impl_->metas.pop_back();
    // No record names the folder now: it goes with the profile.
    if (auto rm = removeTreeNoFollow(impl_->profilesBase(), id); !rm && rm.error().code != Code::kNotFound) {
      impl_->logLine("清理账号目录失败：" + rm.error().message);
    }
    return Fail(st.error().code, "保存账号列表失败：" + st.error().message);
  }
  return browserapi::ProfileInfo{.id = id, .name = name, .createdAt = now, .lastUsedAt = now};
}

Result<browserapi::ProfileInfo> Pool::Rename(std::string_view ref, std::string_view rawName) {
  const std::string name = TRY(ValidateProfileName(rawName));
  std::shared_ptr<Manager> m;
  ProfileRef p;
  Result<std::string> dir = Fail(Code::kInvalid, "");
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return Fail(Code::kUnavailable, std::string(kClosedText));
    auto found = impl_->resolveMetaLocked(ref);
    if (!found) return Fail(WrapProfileError(ProfileErr::kNotFound, fmt::format("「{}」", TrimSpace(ref))));
    if (found->id == "default") return Fail(WrapProfileError(ProfileErr::kDefault, "默认账号窗口不能重命名"));
    TRY(impl_->guard.CheckWritable(kListName));
    const std::string key = foldCase(name);
    ProfileMeta* target = nullptr;
    // The profile itself is left out of the name check, so a rename that changes only upper and
    // lower case is accepted.
    for (ProfileMeta& meta : impl_->metas) {
      if (meta.id == found->id) {
        target = &meta;
      } else if (foldCase(meta.name) == key) {
        return Fail(WrapProfileError(ProfileErr::kNameExists, fmt::format("已存在名为「{}」的账号窗口", name)));
      }
    }
    if (target == nullptr) return Fail(WrapProfileError(ProfileErr::kNotFound, fmt::format("「{}」", TrimSpace(ref))));
    // The old name is kept so that a failed save can put it back, leaving memory and file in
    // agreement.
    std::string old = std::exchange(target->name, name);
    if (auto st = impl_->saveProfilesLocked(); !st) {
      target->name = std::move(old);
      return Fail(st.error().code, "保存账号列表失败：" + st.error().message);
    }
    p = {target->id, target->name, target->createdAt, target->lastUsedAt};
    if (auto it = impl_->managers.find(p.id); it != impl_->managers.end()) m = it->second;
    dir = impl_->safeProfileDir(p.id);
  }
  if (m) m->SetProfileName(name);
  // The files of a running browser are never touched.
  if (dir && (!m || !m->IsRunning()) && !impl_->isProfileChromeAlive(*dir)) {
    (void)ensureVeskProfileBrandingNamed(*dir, name);
  }
  return impl_->buildProfileInfo(p, m, false);
}

// The Manager stays in the map after its browser is stopped, so a later Get returns the same one.
// A profile with no Manager is simply reported as it is.
Result<browserapi::ProfileInfo> Pool::CloseProfile(std::string_view ref) {
  std::shared_ptr<Manager> m;
  ProfileRef p;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return Fail(Code::kUnavailable, std::string(kClosedText));
    auto found = impl_->resolveMetaLocked(ref);
    if (!found) return Fail(WrapProfileError(ProfileErr::kNotFound, fmt::format("「{}」", TrimSpace(ref))));
    p = *found;
    if (auto it = impl_->managers.find(p.id); it != impl_->managers.end()) m = it->second;
  }
  if (m) (void)m->Disconnect(Stop::kStopBrowser);
  return impl_->buildProfileInfo(p, m, false);
}

// Takes the profile off the list first and removes its folder last. If the removal fails, an error
// is returned although the profile is already gone from the list.
Status Pool::Delete(std::string_view ref) {
  std::shared_ptr<Manager> m;
  std::string dir;
  std::string id;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return Fail(Code::kUnavailable, std::string(kClosedText));
    auto found = impl_->resolveMetaLocked(ref);
    if (!found) return Fail(WrapProfileError(ProfileErr::kNotFound, fmt::format("「{}」", TrimSpace(ref))));
    if (found->id == "default") return Fail(WrapProfileError(ProfileErr::kDefault, "默认账号窗口不能删除"));
    TRY(impl_->guard.CheckWritable(kListName));
    id = found->id;
    TRY(ValidateProfileID(id));
    dir = TRY(impl_->safeProfileDir(id));
    auto it = std::find_if(impl_->metas.begin(), impl_->metas.end(), [&](const ProfileMeta& x) { return x.id == id; });
    if (it == impl_->metas.end()) return Fail(WrapProfileError(ProfileErr::kNotFound, fmt::format("「{}」", TrimSpace(ref))));
    // The position is remembered so that a failed save can put the profile back in its old place.
    const size_t pos = static_cast<size_t>(it - impl_->metas.begin());
    ProfileMeta kept = *it;
    impl_->metas.erase(it);
    // Taken out of the map under mu, so that no other caller can pick up the Manager about to be
    // closed.
    if (auto mit = impl_->managers.find(id); mit != impl_->managers.end()) {
      m = mit->second;
      impl_->managers.erase(mit);
    }
    if (auto st = impl_->saveProfilesLocked(); !st) {
      impl_->metas.insert(impl_->metas.begin() + static_cast<std::ptrdiff_t>(pos), std::move(kept));
      if (m) impl_->managers[id] = m;
      return Fail(st.error().code, "更新账号列表失败：" + st.error().message);
    }
    impl_->metaExtras.erase(id);
  }
  // Must come before the folder is removed, as a running browser could still write into it. It
  // runs outside mu.
  if (m) m->Close();
  if (impl_->home.empty()) return {};
  const std::string base = impl_->profilesBase();
  // removeTreeNoFollow is given the base and the id, so this confirms that they name the same
  // folder as dir.
  if (!dir.starts_with(base + "/") || dir.substr(base.size() + 1) != id) return {};
  if (auto st = removeTreeNoFollow(base, id); !st && st.error().code != Code::kNotFound) {
    return Fail(st.error().code, "清理账号目录失败：" + st.error().message);
  }
  return {};
}

// Copies the rows under mu and questions the Managers afterwards, so a profile may change or close
// while the result is being built.
browserapi::ProfilesListResult Pool::List(bool reveal) {
  std::vector<std::pair<ProfileRef, std::shared_ptr<Manager>>> rows;
  int max = 0;
  {
    std::lock_guard lock(impl_->mu);
    auto managerOf = [&](const std::string& id) {
      auto it = impl_->managers.find(id);
      return it == impl_->managers.end() ? nullptr : it->second;
    };
    rows.emplace_back(ProfileRef{"default", "默认", 0, impl_->defaultUsedAt}, managerOf("default"));
    for (const ProfileMeta& m : impl_->metas) {
      rows.emplace_back(ProfileRef{m.id, m.name, m.createdAt, m.lastUsedAt}, managerOf(m.id));
    }
    max = impl_->maxRunning;
  }
  browserapi::ProfilesListResult out{.maxRunning = max};
  for (const auto& [p, m] : rows) {
    out.profiles.push_back(impl_->buildProfileInfo(p, m, reveal));
    if (out.profiles.back().running) ++out.runningCount;
  }
  return out;
}

Summary Pool::GetSummary() {
  std::vector<std::shared_ptr<Manager>> ms;
  {
    std::lock_guard lock(impl_->mu);
    ms.reserve(impl_->managers.size());
    for (const auto& [id, m] : impl_->managers) ms.push_back(m);
  }
  Summary out{.mode = "managed"};
  std::set<std::string> sessions;
  std::set<std::string> agents;
  for (const auto& m : ms) {
    // Reads the summary each Manager last stored, without taking its mutex. A Manager that has
    // stored none adds nothing.
    auto s = internals(*m).summaryCache.load();
    if (!s) continue;
    out.connected = out.connected || s->connected;
    out.agentControlled = out.agentControlled || s->agentControlled;
    out.screenLocked = out.screenLocked || s->screenLocked;
    for (const auto& x : s->sessions)
      if (!x.empty()) sessions.insert(x);
    for (const auto& x : s->agentSessions)
      if (!x.empty()) agents.insert(x);
  }
  // The sets merge sessions shared by several Managers and return them sorted: "b", "a" and "b"
  // come out as "a", "b".
  out.sessions.assign(sessions.begin(), sessions.end());
  out.agentSessions.assign(agents.begin(), agents.end());
  return out;
}

void Pool::SetSessionResolver(std::function<std::pair<std::string, std::string>(std::string_view)> fn) {
  std::vector<std::shared_ptr<Manager>> ms;
  {
    std::lock_guard lock(impl_->mu);
    // Stored for Managers that Get makes later; those already present receive it in the loop
    // below, outside mu.
    impl_->resolveSession = fn;
    for (const auto& [id, m] : impl_->managers) ms.push_back(m);
  }
  for (const auto& m : ms) m->SetSessionResolver(fn);
}

void Pool::NotifyScreenLocked(bool locked, bool force) {
  std::vector<std::shared_ptr<Manager>> ms;
  {
    std::lock_guard lock(impl_->mu);
    for (const auto& [id, m] : impl_->managers) ms.push_back(m);
  }
  for (const auto& m : ms) m->NotifyScreenLocked(locked, force);
}

bool Pool::HasVideoSubscribers() {
  std::lock_guard lock(impl_->mu);
  for (const auto& [id, m] : impl_->managers) {
    if (internals(*m).streamHub->Stats().subscribers > 0) return true;
  }
  return false;
}

void Pool::SweepCaches() { impl_->sweepCaches(); }

void Pool::RemoveStrayFolders() { impl_->removeStrayFolders(); }

void Pool::Shutdown(std::chrono::steady_clock::time_point deadline) {
  std::vector<std::pair<std::string, std::shared_ptr<Manager>>> ms;
  {
    std::lock_guard lock(impl_->mu);
    // A repeated call returns at once, which makes the one from the destructor harmless after an
    // explicit Shutdown.
    if (impl_->closed) return;
    impl_->closed = true;
    impl_->stopSweep.request_stop();
    for (const auto& [id, m] : impl_->managers) ms.emplace_back(id, m);
  }
  // Joined without holding mu, since the sweep takes mu itself and could otherwise never finish.
  if (impl_->sweep.joinable()) impl_->sweep.join();
  for (const auto& [id, m] : ms) {
    m->Close(deadline);
    // Read after Close and compared with the stored time, because a browser may have been active
    // long after the last Get. A profile no longer in metas has no slot and is skipped.
    const int64_t last = lastActivityUnixMs(internals(*m), impl_->nowMs());
    if (last == 0) continue;
    std::lock_guard lock(impl_->mu);
    int64_t* slot = nullptr;
    if (id == "default" || id.empty()) {
      slot = &impl_->defaultUsedAt;
    } else if (ProfileMeta* meta = impl_->metaLocked(id)) {
      slot = &meta->lastUsedAt;
    }
    if (slot && last > *slot) {
      *slot = last;
      impl_->usageDirty = true;
    }
  }
  std::lock_guard lock(impl_->mu);
  // One write covers all Managers closed above, and none is made if no time moved. A failure is
  // ignored; it costs the unsaved usage times.
  if (impl_->usageDirty) (void)impl_->saveProfilesLocked();
}

}  // namespace vesk::browser
