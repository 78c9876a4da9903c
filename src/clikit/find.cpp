/*
 * Finds command-line programs and npm's global folder, and builds the environment to start them
 * with. FindBin goes through the override variable, the isolation rule and a short-lived cache
 * before findBinUncached walks PATH, the known install folders and what the BinCache has learned.
 * Asking npm for its prefix is slow, so it runs on a task group while the search returns without
 * it; the answer lands in the cache's shared State and makes the next search look again. Separate
 * locks guard a cache's state, the count of running probes and the list of task owners. Most
 * helpers take the system name as goos, so their tables can be worked out for another system.
 */
#include "clikit/find.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>

#include "base/strings.h"
#include "base/tasks.h"
#include "base/version.h"
#include "clikit/testing.h"
#include "config/config.h"
#include "config/files.h"
#include "jsx/jsx.h"
#include "osutil/process.h"

namespace vesk::clikit {

using Clock = std::chrono::steady_clock;

namespace {

// Applies to "not found" as well as to a found path.
constexpr auto kBinCacheTTL = std::chrono::seconds(10);
constexpr auto kNPMProbeDeadline = std::chrono::milliseconds(2000);

// Read without a lock, so set it only while no other thread is searching.
std::function<Clock::time_point()>& nowHook() {
  static std::function<Clock::time_point()> hook;
  return hook;
}

Clock::time_point now() {
  auto& hook = nowHook();
  return hook ? hook() : Clock::now();
}

bool isWindows(std::string_view goos) { return goos == "windows"; }

std::string envTrim(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(TrimSpace(v)) : std::string();
}

// Paths follow the host's rules whatever `goos` says: the system name picks
// program names, tables and case folding, as the installer's option needs.
std::string cleanFor(std::string_view path, std::string_view) { return config::CleanPath(path); }

// Adds a slash only where one is missing: "/" with "a" and "b" gives "/a/b". An empty base gives a
// relative path, which is why callers check that home or the variable is not empty first.
std::string joinFor(std::string_view goos, std::string_view base, std::initializer_list<std::string_view> parts) {
  std::string out(base);
  for (auto part : parts) {
    if (!out.empty() && out.back() != '/') out += '/';
    out += part;
  }
  return cleanFor(out, goos);
}

using Parts = std::initializer_list<std::string_view>;

// Appends `base` joined with each list of parts.
void addUnder(std::vector<std::string>& dirs, std::string_view goos, std::string_view base,
              std::initializer_list<Parts> each) {
  for (Parts parts : each) dirs.push_back(joinFor(goos, base, parts));
}

std::string joinParts(std::string_view goos, std::string_view base, const std::vector<std::string>& parts) {
  std::string out(base);
  for (const auto& part : parts) out = joinFor(goos, out, {part});
  return out;
}

// The key for spotting repeated folders. On Windows "C:/Tools" and "c:/tools" give the same key,
// elsewhere they stay two folders.
std::string seenKey(std::string_view dir, std::string_view goos) {
  std::string c = cleanFor(dir, goos);
  return isWindows(goos) ? AsciiLower(c) : c;
}

// The order is the order of preference: on Windows a real .exe is tried before a .cmd wrapper.
std::vector<std::string> binNames(std::string_view name, std::string_view goos) {
  if (!isWindows(goos)) return {std::string(name)};
  return {std::string(name) + ".exe", std::string(name) + ".cmd", std::string(name)};
}

// The other way round from binNames, as npm comes as npm.cmd on Windows.
std::vector<std::string> toolNames(std::string_view name, std::string_view goos) {
  if (!isWindows(goos)) return {std::string(name)};
  return {std::string(name) + ".cmd", std::string(name) + ".exe", std::string(name)};
}

// An empty or blank value counts as off too, so FindBin treats a variable set to "" as a refusal
// and not as unset.
bool offValue(std::string_view v) {
  std::string l = AsciiLower(TrimSpace(v));
  return l.empty() || l == "-" || l == "off" || l == "none";
}

// Newest version first, so when several Node versions hold the program the newest one wins. A
// missing nvm folder sets ec and gives an empty list.
std::vector<std::string> nvmNodeBinDirs(std::string_view home, std::string_view goos) {
  if (home.empty()) return {};
  std::string root = joinFor(goos, home, {".nvm", "versions", "node"});
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(root, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    if (it->is_directory(ec)) names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return CompareSemver(a, b) > 0; });
  std::vector<std::string> out;
  for (const auto& n : names) out.push_back(joinFor(goos, root, {n, "bin"}));
  return out;
}

// Just the exact value "1" switches the login PATH off; "true" or "0" leaves it on.
bool loginPathAllowed() {
  const char* v = std::getenv("VESK_NO_LOGIN_ENV");
  return !(v != nullptr && std::string_view(v) == "1") && !config::Isolated();
}

// The order here is the precedence, since CandidatePaths keeps it and the search takes the first
// hit. The list may hold a folder twice or name folders that do not exist; CandidatePaths drops
// the repeats and IsExecutable the misses.
std::vector<std::string> candidateDirs(std::string_view goos, const BinSpec& spec) {
  std::vector<std::string> dirs;
  const std::string home = UserHome();
  for (auto& d : NPMRCPrefixBinDirs(home, goos)) dirs.push_back(d);
  if (std::string pnpm = envTrim("PNPM_HOME"); !pnpm.empty()) dirs.push_back(ExpandUserPath(pnpm, home, goos));
  if (!home.empty()) {
    dirs.push_back(joinFor(goos, home, {".local", "bin"}));
    for (const auto& parts : spec.ExtraHomeDirs) {
      if (!parts.empty()) dirs.push_back(joinParts(goos, home, parts));
    }
    dirs.push_back(joinFor(goos, home, {".volta", "bin"}));
  }
  if (isWindows(goos)) {
    const std::string appData = envTrim("APPDATA"), local = envTrim("LOCALAPPDATA");
    if (!appData.empty()) {
      dirs.push_back(joinFor(goos, appData, {"npm"}));
      dirs.push_back(joinFor(goos, appData, {"pnpm"}));
      dirs.push_back(joinFor(goos, appData, {"fnm", "aliases", "default"}));
    }
    if (!local.empty()) {
      for (const auto& parts : spec.ExtraWinLocalAppDataDirs) {
        if (!parts.empty()) dirs.push_back(joinParts(goos, local, parts));
      }
      dirs.push_back(joinFor(goos, local, {"pnpm"}));
      dirs.push_back(joinFor(goos, local, {"mise", "shims"}));
      dirs.push_back(joinFor(goos, local, {"fnm", "aliases", "default"}));
    }
    if (!home.empty()) {
      dirs.push_back(joinFor(goos, home, {".npm-global"}));
      dirs.push_back(joinFor(goos, home, {".npm-packages"}));
      dirs.push_back(joinFor(goos, home, {".fnm", "aliases", "default"}));
    }
  } else {
    if (!home.empty()) {
      addUnder(dirs, goos, home,
               {{".npm-global", "bin"},
                {".npm-packages", "bin"},
                {".local", "share", "pnpm"},
                {"Library", "pnpm"},
                {".asdf", "shims"},
                {".local", "share", "mise", "shims"},
                {".nodenv", "shims"},
                {".fnm", "aliases", "default", "bin"},
                {"Library", "Application Support", "fnm", "aliases", "default", "bin"}});
    }
    dirs.push_back("/opt/homebrew/bin");
    dirs.push_back("/usr/local/bin");
    dirs.push_back("/usr/bin");
    // The nvm folders come after the system ones here, while PlatformFallbackToolDirs puts them
    // before.
    for (auto& d : nvmNodeBinDirs(home, goos)) dirs.push_back(d);
  }
  // The folders the user's login shell adds to PATH stand in for the
  // registry's Path values.
  if (spec.IncludeWinRegistryDirs && loginPathAllowed()) {
    for (auto& d : subenv::RegistryPathDirs()) dirs.push_back(d);
  }
  return dirs;
}

}  // namespace

// An empty function brings the real clock back.
void SetNowForTesting(std::function<Clock::time_point()> hook) { nowHook() = std::move(hook); }

namespace {

// The npm probes under way, so that a test can wait for them before it
// changes the environment they read.
struct Probes {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;  // guarded by mu
};

Probes& probes() {
  static Probes p;
  return p;
}

}  // namespace

namespace {

// Goes on after the inserted text, so a replacement that contains `from` is not expanded again and
// the loop ends. `from` must not be empty, or it would match at every step forever.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  size_t i = 0;
  while ((i = text.find(from, i)) != std::string::npos) {
    text.replace(i, from.size(), to);
    i += to.size();
  }
  return text;
}

// The npm script is started through node, which often lies beside it, so npm's own folder and the
// folder its link leads to are added to the child's PATH.
std::optional<osutil::Command> npmPrefixCommand(std::string_view npm) {
  std::string_view p = TrimSpace(npm);
  if (p.empty()) return std::nullopt;
  return osutil::Command{.program = std::string(p),
                         .args = {"prefix", "-g"},
                         .env = subenv::Build({.ExtraPathDirs = ToolExtraPathDirs(p)})};
}

// Takes the first line that is not blank and turns it into a bin folder. A failed start, a timeout
// or a non-zero exit gives an empty string, the same answer as an npm that printed nothing.
std::string runNPMPrefix(osutil::Command cmd, std::string_view goos, std::stop_token stop) {
  auto out = osutil::Run(std::move(cmd), {.timeout = kNPMProbeDeadline, .maxOutput = size_t{1} << 20, .stop = stop});
  if (!out || !out->status.Success()) return "";
  std::string text = replaceAll(out->out, "\r\n", "\n");
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = TrimSpace(rest.substr(0, nl));
    if (!line.empty()) return NPMPrefixToBinDir(line, goos);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return "";
}

// The groups of the living `NPMProbeTasks`, the newest last.
struct ProbeOwners {
  std::mutex mu;
  std::vector<TaskGroup*> groups;  // guarded by mu
};

ProbeOwners& probeOwners() {
  static ProbeOwners o;
  return o;
}

// Starts `fn` on the newest owner's group, else on the process's own; false
// when that group has stopped. The lock keeps the owner alive meanwhile.
bool spawnProbe(std::move_only_function<void(std::stop_token)> fn) {
  // A stopped newest owner makes this return false; the process's own group is used only when
  // there is no owner at all.
  ProbeOwners& o = probeOwners();
  std::lock_guard lock(o.mu);
  if (!o.groups.empty()) return o.groups.back()->Spawn(std::move(fn));
  // Never stopped (nor destroyed, so exit joins nothing): the command line's
  // probes end with their own deadline.
  static TaskGroup* own = new TaskGroup();
  return own->Spawn(std::move(fn));
}

}  // namespace

// Keeps just a pointer, so the group must outlive this object.
NPMProbeTasks::NPMProbeTasks(TaskGroup& tasks) : tasks_(&tasks) {
  ProbeOwners& o = probeOwners();
  std::lock_guard lock(o.mu);
  o.groups.push_back(tasks_);
}

// After this no new probe reaches the group through this list. Probes already started are not
// waited for here.
NPMProbeTasks::~NPMProbeTasks() {
  ProbeOwners& o = probeOwners();
  std::lock_guard lock(o.mu);
  std::erase(o.groups, tasks_);
}

size_t NPMProbesRunningForTesting() {
  Probes& p = probes();
  std::lock_guard lock(p.mu);
  return static_cast<size_t>(p.running);
}

// Returns at once when nothing runs. A probe is counted before it is spawned, so one that has not
// begun yet is waited for too.
void WaitNPMProbesForTesting() {
  Probes& p = probes();
  std::unique_lock lock(p.mu);
  p.cv.wait(lock, [&] { return p.running == 0; });
}

// Held by shared_ptr and captured by the probe's finish function, so a probe that ends after its
// BinCache is destroyed still writes to living memory.
struct BinCache::State {
  std::mutex mu;
  // All guarded by mu.
  bool npmPrefixCached = false;
  // Lets at most one probe run for a cache at a time.
  bool npmPrefixRunning = false;
  std::string npmPrefixCacheDir;
  std::vector<std::string> extraBinDirs;
  bool haveCached = false;  // the counterpart of a non-zero `binCachedAt`
  Clock::time_point binCachedAt;
  std::string binCachedPath;
};

BinCache::BinCache() : state_(std::make_shared<State>()) {}
BinCache::~BinCache() = default;

// Keeps the remembered extra folders, and leaves npmPrefixRunning alone because a probe may be
// under way and clears the flag itself.
void BinCache::Reset() {
  std::lock_guard lock(state_->mu);
  state_->npmPrefixCached = false;
  state_->npmPrefixCacheDir.clear();
  state_->haveCached = false;
  state_->binCachedPath.clear();
}

void BinCache::RememberExtraDir(std::string_view rawDir) {
  std::string_view t = TrimSpace(rawDir);
  if (t.empty()) return;
  std::string dir = config::CleanPath(t);
  std::lock_guard lock(state_->mu);
  // Done before the check for a known folder, so even a repeated folder makes the next FindBin
  // search again, which matters when a program was just put there.
  state_->haveCached = false;
  state_->binCachedPath.clear();
  for (const auto& d : state_->extraBinDirs) {
    if (d == dir || AsciiEqualFold(d, dir)) return;
  }
  state_->extraBinDirs.push_back(std::move(dir));
}

// Returns a copy, so the caller can walk it without holding the lock.
std::vector<std::string> BinCache::ExtraDirs() const {
  std::lock_guard lock(state_->mu);
  return state_->extraBinDirs;
}

// An empty answer means either that the folder is not known yet or that there is none. The first
// call starts the probe and gets "", calls while it runs get "" too, and later calls get the
// stored folder until Reset.
std::string BinCache::NPMPrefixBinDirNonBlocking(std::string_view goos) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->npmPrefixCached) return state_->npmPrefixCacheDir;
    if (state_->npmPrefixRunning) return "";
    state_->npmPrefixRunning = true;
  }
  {
    // Counted before the spawn, so that WaitNPMProbesForTesting cannot slip through between start
    // and count.
    std::lock_guard lock(probes().mu);
    ++probes().running;
  }
  // Must run exactly once after the flag and the count are raised: when npm is missing, when the
  // probe ends, or when the spawn is refused. Without it the cache would not probe again and a
  // waiting test would hang. A value, even an empty one, is stored as the final answer; none
  // leaves the question open.
  auto finish = [state = state_](std::optional<std::string> dir) {
    {
      std::lock_guard lock(state->mu);
      // A probe cut short by its owner's stop found nothing: the next search
      // probes again.
      if (dir) {
        state->npmPrefixCached = true;
        state->npmPrefixCacheDir = std::move(*dir);
        // A "not found" stored while the probe ran would otherwise hide a program in npm's folder
        // for up to ten seconds.
        state->haveCached = false;
      }
      state->npmPrefixRunning = false;
    }
    // Taken after the state lock is released, so whoever sees the count reach zero also finds the
    // result written.
    std::lock_guard lock(probes().mu);
    --probes().running;
    probes().cv.notify_all();
  };
  // npm and its environment are looked up here: a thread of ours must not read
  // the process's environment table, which setenv may move under it.
  std::optional<osutil::Command> cmd;
  if (std::string npm = LookupTool("npm", goos); !npm.empty()) cmd = npmPrefixCommand(npm);
  if (!cmd) {
    // No npm is stored as an empty answer, so npm is not looked for again until Reset.
    finish(std::string());
    return "";
  }
  // The task gets a copy of finish, so the local one is still usable when the spawn is refused.
  bool spawned = spawnProbe([finish, cmd = std::move(*cmd), os = std::string(goos)](std::stop_token stop) mutable {
    std::string dir = runNPMPrefix(std::move(cmd), os, stop);
    finish(stop.stop_requested() ? std::nullopt : std::optional(std::move(dir)));
  });
  if (!spawned) finish(std::nullopt);
  return "";
}

namespace {

// Stops at the first hit, from the cheapest and most explicit source to the least certain: the
// process's PATH, the known folders, the PATH built for child processes, then what the cache has
// learned. In an isolated home the last step is skipped and both pointers are null.
std::string findBinUncached(BinCache::State* state, BinCache* cache, const BinSpec& spec, bool isolated) {
  const std::string_view goos = kHostOS;
  const std::vector<std::string> names = binNames(spec.Name, goos);
  if (const char* path = std::getenv("PATH")) {
    // Here the name is the outer loop, so on Windows an .exe anywhere on PATH beats a .cmd in an
    // earlier folder. FindInDirs does it the other way: the earlier folder wins.
    for (const auto& n : names) {
      auto found = osutil::LookPath(n, path);
      if (found && IsExecutable(*found, goos)) return *found;
    }
  }
  for (const auto& p : CandidatePaths(goos, spec)) {
    if (IsExecutable(p, goos)) return p;
  }
  if (std::string hit = FindInDirs(names, subenv::PathDirs(subenv::Build()), goos); !hit.empty()) return hit;
  if (!isolated && state != nullptr) {
    if (std::string hit = FindInDirs(names, cache->ExtraDirs(), goos); !hit.empty()) return hit;
    // On a first search this is usually empty, and the probe it starts helps a later search.
    if (std::string npmDir = cache->NPMPrefixBinDirNonBlocking(goos); !npmDir.empty()) {
      if (std::string hit = FindInDirs(names, {npmDir}, goos); !hit.empty()) return hit;
    }
  }
  return "";
}

}  // namespace

// A set override is settled before isolation and the cache are looked at and is not cached, so a
// change to the variable counts on the next call.
std::string FindBin(BinCache* cache, const BinSpec& spec) {
  const std::string_view goos = kHostOS;
  if (!spec.EnvOverride.empty()) {
    if (const char* v = std::getenv(spec.EnvOverride.c_str()); v != nullptr) {
      if (offValue(v)) return "";
      std::string path(TrimSpace(v));
      // No search follows a path that cannot be run.
      return IsExecutable(path, goos) ? path : "";
    }
  }
  const bool isolated = config::Isolated();
  // An isolated home is searched afresh on each call, and just when one of the spec's variables is
  // set to something. A spec that lists none is refused.
  if (isolated) {
    bool allowed = std::any_of(spec.IsolationAllowEnvs.begin(), spec.IsolationAllowEnvs.end(),
                               [](const std::string& name) { return !envTrim(name.c_str()).empty(); });
    if (!allowed) return "";
    return findBinUncached(nullptr, nullptr, spec, true);
  }
  BinCache::State* state = cache ? cache->state_.get() : nullptr;
  if (state != nullptr) {
    std::string cached;
    bool fresh = false;
    {
      std::lock_guard lock(state->mu);
      // With an answer stored at second 0, a call at second 9 uses it and a call at second 10
      // searches again.
      if (state->haveCached && now() - state->binCachedAt < kBinCacheTTL) {
        fresh = true;
        cached = state->binCachedPath;
      }
    }
    if (fresh && cached.empty()) return "";
    // The stored path is checked on disk again, so a program removed within the ten seconds leads
    // to a new search and not to a dead path.
    if (fresh && IsExecutable(cached, goos)) return cached;
  }
  // Must run without the lock: ExtraDirs and NPMPrefixBinDirNonBlocking take the same mutex, which
  // cannot be locked twice by one thread. Two threads may therefore search at once, and the later
  // one to finish sets the cache.
  std::string found = findBinUncached(state, cache, spec, false);
  if (state != nullptr) {
    std::lock_guard lock(state->mu);
    state->binCachedPath = found;
    state->binCachedAt = now();
    state->haveCached = true;
  }
  return found;
}

// Gives paths to try, not paths that exist. Two different folders give six paths on Windows, with
// three names in each, and two elsewhere.
std::vector<std::string> CandidatePaths(std::string_view goos, const BinSpec& spec) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  const std::vector<std::string> names = binNames(spec.Name, goos);
  for (const auto& raw : candidateDirs(goos, spec)) {
    std::string_view dir = TrimSpace(raw);
    // insert reports false for a folder already seen, so the first place of a repeated folder
    // decides its rank.
    if (dir.empty() || !seen.insert(seenKey(dir, goos)).second) continue;
    for (const auto& n : names) out.push_back(joinFor(goos, dir, {n}));
  }
  return out;
}

// Tries each name in a folder before moving on, so folder order outranks name order.
std::string FindInDirs(const std::vector<std::string>& names, const std::vector<std::string>& dirs,
                       std::string_view goos) {
  std::set<std::string> seen;
  for (const auto& raw : dirs) {
    std::string_view dir = TrimSpace(raw);
    if (dir.empty() || !seen.insert(seenKey(dir, goos)).second) continue;
    for (const auto& n : names) {
      std::string p = joinFor(goos, dir, {n});
      if (IsExecutable(p, goos)) return p;
    }
  }
  return "";
}

// A non-empty `given` replaces the whole search, fallback folders included. Otherwise the built
// PATH comes first and the fallback folders follow, except in an isolated home.
std::string LookupTool(std::string_view name, std::string_view goos, const std::vector<std::string>& given) {
  std::vector<std::string> dirs = given;
  if (dirs.empty()) {
    dirs = subenv::PathDirs(subenv::Build());
    if (!config::Isolated()) {
      for (auto& d : PlatformFallbackToolDirs(goos)) dirs.push_back(d);
    }
  }
  return FindInDirs(toolNames(name, goos), dirs, goos);
}

std::vector<std::string> PlatformFallbackToolDirs(std::string_view goos) {
  std::vector<std::string> dirs;
  const std::string home = UserHome();
  if (isWindows(goos)) {
    for (const char* v : {"ProgramFiles", "ProgramFiles(x86)"}) {
      if (std::string base = envTrim(v); !base.empty()) dirs.push_back(joinFor(goos, base, {"nodejs"}));
    }
    if (std::string local = envTrim("LOCALAPPDATA"); !local.empty()) {
      dirs.push_back(joinFor(goos, local, {"Programs", "nodejs"}));
      dirs.push_back(joinFor(goos, local, {"mise", "shims"}));
      dirs.push_back(joinFor(goos, local, {"fnm", "aliases", "default"}));
    }
    if (!home.empty()) {
      dirs.push_back(joinFor(goos, home, {".volta", "bin"}));
      dirs.push_back(joinFor(goos, home, {".fnm", "aliases", "default"}));
    }
    if (std::string appData = envTrim("APPDATA"); !appData.empty()) {
      dirs.push_back(joinFor(goos, appData, {"npm"}));
      dirs.push_back(joinFor(goos, appData, {"fnm", "aliases", "default"}));
    }
    return dirs;
  }
  if (!home.empty()) {
    addUnder(dirs, goos, home,
             {{".volta", "bin"},
              {".asdf", "shims"},
              {".local", "share", "mise", "shims"},
              {".nodenv", "shims"},
              {".fnm", "aliases", "default", "bin"},
              {"Library", "Application Support", "fnm", "aliases", "default", "bin"}});
    // Ahead of the system folders, so the newest nvm Node is found before one in /usr/bin when
    // PATH holds neither.
    for (auto& d : nvmNodeBinDirs(home, goos)) dirs.push_back(d);
  }
  for (const char* d : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin"}) dirs.emplace_back(d);
  return dirs;
}

// Gives the folder as written and, if the path is a link, the folder it leads to. For
// /usr/local/bin/npm linked to /usr/local/lib/node_modules/npm/bin/npm-cli.js these are
// /usr/local/bin and /usr/local/lib/node_modules/npm/bin. If the path cannot be resolved, just the
// first is returned.
std::vector<std::string> ToolExtraPathDirs(std::string_view program) {
  std::string_view p = TrimSpace(program);
  if (p.empty()) return {};
  std::vector<std::string> dirs = {config::DirOf(p)};
  std::error_code ec;
  auto resolved = std::filesystem::canonical(std::string(p), ec);
  if (!ec && !resolved.empty()) {
    std::string dir = config::DirOf(resolved.string());
    if (dir != dirs.front()) dirs.push_back(dir);
  }
  return dirs;
}

// The program's own folders are listed before those of node and npm, and a tool that is not found
// adds nothing. The list may hold repeats.
subenv::Env BuildSubprocessEnv(std::string_view program, std::string_view sessionID,
                               const std::map<std::string, std::string>& extraEnv) {
  std::vector<std::string> dirs;
  if (!TrimSpace(program).empty()) dirs = ToolExtraPathDirs(program);
  for (const char* tool : {"node", "npm"}) {
    if (std::string found = LookupTool(tool, kHostOS); !found.empty()) {
      for (auto& d : ToolExtraPathDirs(found)) dirs.push_back(d);
    }
  }
  return subenv::Build({.ExtraPathDirs = dirs, .SessionID = std::string(sessionID), .ExtraEnv = extraEnv});
}

// The variable replaces defaultArgs, while extraArgs are added in either case. The value ["--a","b
// c"] gives two words and keeps the space; --a b c gives three. Quotes mean nothing in the plain
// form. An empty list [] counts as set and leaves no default arguments.
std::vector<std::string> CommandSpecFromEnv(std::string_view program, std::string_view envName,
                                            const std::vector<std::string>& defaultArgs,
                                            const std::vector<std::string>& extraArgs) {
  std::vector<std::string> out = {std::string(program)};
  std::string value = envName.empty() ? "" : envTrim(std::string(envName).c_str());
  bool fromEnv = false;
  if (!value.empty()) {
    fromEnv = true;
    bool asJSON = false;
    if (value.front() == '[') {
      auto decoded = jsx::Decode(value);
      if (decoded && decoded->AsList() != nullptr) {
        // Collected apart from `out`, so an item that is not a string leaves no half-added words
        // behind before the value is split as plain text.
        std::vector<std::string> words;
        asJSON = true;
        for (const auto& item : *decoded->AsList()) {
          const std::string* s = item.AsString();
          if (s == nullptr) {
            asJSON = false;
            break;
          }
          words.push_back(*s);
        }
        if (asJSON) out.insert(out.end(), words.begin(), words.end());
      }
    }
    if (!asJSON) {
      std::string_view rest = value;
      while (!rest.empty()) {
        size_t start = 0;
        while (start < rest.size() && IsAsciiSpace(rest[start])) ++start;
        size_t end = start;
        while (end < rest.size() && !IsAsciiSpace(rest[end])) ++end;
        if (end > start) out.emplace_back(rest.substr(start, end - start));
        rest.remove_prefix(end);
      }
    }
  }
  if (!fromEnv) out.insert(out.end(), defaultArgs.begin(), defaultArgs.end());
  out.insert(out.end(), extraArgs.begin(), extraArgs.end());
  return out;
}

std::string UserHome() { return config::UserHome(); }

// Matches without regard to ASCII case but copies the rest of the text unchanged. Lowering ASCII
// letters keeps the length, so positions found in lowText hold in `text` too.
std::string replaceFold(std::string_view text, std::string_view pattern, std::string_view with) {
  if (pattern.empty()) return std::string(text);
  std::string lowText = AsciiLower(text), lowPat = AsciiLower(pattern);
  std::string out;
  size_t i = 0;
  while (true) {
    size_t at = lowText.find(lowPat, i);
    if (at == std::string::npos) break;
    out.append(text.substr(i, at - i));
    out.append(with);
    i = at + pattern.size();
  }
  out.append(text.substr(i));
  return out;
}

// With home "/h", "~/npm" and "$HOME/npm" both become "/h/npm", while "~bob/npm" keeps its tilde.
// With an empty home none of these forms is expanded.
std::string ExpandUserPath(std::string_view rawValue, std::string_view home, std::string_view goos) {
  std::string v(TrimSpace(rawValue));
  if (v.empty()) return "";
  if (!home.empty()) {
    if (v == "~") {
      v = home;
    } else if (v.starts_with("~/") || v.starts_with("~\\")) {
      v = joinFor(goos, home, {std::string_view(v).substr(2)});
    }
    v = replaceAll(v, "${HOME}", home);
    v = replaceAll(v, "$HOME", home);
  }
  if (isWindows(goos)) {
    for (const char* name : {"USERPROFILE", "APPDATA", "LOCALAPPDATA"}) {
      std::string value = envTrim(name);
      // A variable that is unset or blank leaves its %NAME% in the text as written.
      if (!value.empty()) v = replaceFold(v, fmt::format("%{}%", name), value);
    }
  }
  std::string_view t = TrimSpace(v);
  if (t.empty()) return "";
  return cleanFor(t, goos);
}

// npm puts global programs right in the prefix on Windows and in its bin folder elsewhere, so
// "/usr/local" becomes "/usr/local/bin".
std::string NPMPrefixToBinDir(std::string_view prefix, std::string_view goos) {
  std::string_view t = TrimSpace(prefix);
  if (t.empty()) return "";
  if (isWindows(goos)) return cleanFor(t, goos);
  return joinFor(goos, t, {"bin"});
}

// Collects from all sources and does not stop at the first: the two variables, then the named user
// config, then ~/.npmrc. The order carries over to candidateDirs, where these folders lead.
std::vector<std::string> NPMRCPrefixBinDirs(std::string_view home, std::string_view goos) {
  std::vector<std::string> out;
  for (const char* name : {"NPM_CONFIG_PREFIX", "npm_config_prefix"}) {
    std::string v = envTrim(name);
    if (v.empty()) continue;
    if (std::string dir = NPMPrefixToBinDir(ExpandUserPath(v, home, goos), goos); !dir.empty()) out.push_back(dir);
  }
  std::vector<std::string> files;
  if (std::string userConfig = envTrim("NPM_CONFIG_USERCONFIG"); !userConfig.empty()) {
    if (std::string p = ExpandUserPath(userConfig, home, goos); !p.empty()) files.push_back(p);
  }
  if (!home.empty()) files.push_back(joinFor(goos, home, {".npmrc"}));
  std::set<std::string> seen;
  for (const auto& f : files) {
    // Reads ~/.npmrc once when NPM_CONFIG_USERCONFIG names the same file.
    if (!seen.insert(cleanFor(f, goos)).second) continue;
    std::string prefix = ReadNPMRCPrefix(f);
    if (prefix.empty()) continue;
    if (std::string dir = NPMPrefixToBinDir(ExpandUserPath(prefix, home, goos), goos); !dir.empty()) {
      out.push_back(dir);
    }
  }
  return out;
}

// The last non-empty prefix line wins: "prefix=/a" followed by "prefix=/b" gives "/b", and a later
// "prefix=" does not clear it. An unreadable file gives an empty string.
std::string ReadNPMRCPrefix(const std::string& path) {
  auto data = config::ReadFile(path);
  if (!data) return "";
  std::string text = replaceAll(*data, "\r\n", "\n");
  std::string found;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = TrimSpace(rest.substr(0, nl));
    // Moved on before the checks below, since each `continue` would otherwise meet the same line
    // again.
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (!AsciiEqualFold(TrimSpace(line.substr(0, eq)), "prefix")) continue;
    std::string_view value = TrimSpace(line.substr(eq + 1));
    // The length check keeps a value of one quote character from being taken as its own closing
    // quote.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = TrimSpace(value.substr(1, value.size() - 2));
    }
    if (!value.empty()) found = value;
  }
  return found;
}

// Blocks the caller until npm answers or the two-second deadline passes, and neither reads nor
// fills a BinCache.
std::string ProbeNPMPrefixBinDir(std::string_view npm, std::string_view goos, std::stop_token stop) {
  std::optional<osutil::Command> cmd = npmPrefixCommand(npm);
  return cmd ? runNPMPrefix(std::move(*cmd), goos, stop) : "";
}

// stat follows links, so a link to nothing fails here. One execute bit for owner, group or others
// is enough; whether this user may run the file is not checked. For Windows a file that exists
// will do.
bool IsExecutable(std::string_view path, std::string_view goos) {
  if (path.empty()) return false;
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  if (isWindows(goos)) return true;
  return (st.st_mode & 0111) != 0;
}

// Reads up to three numbers and puts 0 for a missing or unreadable one: "v18.2.0-rc.1" gives 18,
// 2, 0 and "1.x" gives 1, 0, 0.
Semver ParseSemver(std::string_view raw) {
  std::string_view v = TrimSpace(raw);
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  int nums[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    size_t dot = v.find('.');
    std::string_view part = v.substr(0, dot);
    part = part.substr(0, part.find_first_of("-+"));
    int n = 0;
    bool ok = !part.empty();
    for (char c : part) {
      // Checked before the multiplication: at most 100,000,000 gets through, and ten times that
      // plus 9 still fits a 32-bit int.
      if (c < '0' || c > '9' || n > 100'000'000) {
        ok = false;
        break;
      }
      n = n * 10 + (c - '0');
    }
    nums[i] = ok ? n : 0;
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return {nums[0], nums[1], nums[2]};
}

int CompareSemver(std::string_view a, std::string_view b) {
  if (int c = CompareVersion(a, b)) return c;
  // Equal versions written differently still sort one way.
  int c = a.compare(b);
  // compare may return any number, so just its sign is passed on.
  return c > 0 ? 1 : (c < 0 ? -1 : 0);
}

}  // namespace vesk::clikit
