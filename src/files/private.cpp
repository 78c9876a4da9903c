// Private folders: the agents' own homes (but what their users edit by
// hand), the service's and its sibling apps' data, the system's credential
// stores, and the administrative folders of git repositories.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/strings.h"
#include "config/config.h"
#include "files/files.h"

namespace vesk::files {
namespace {

// An unset variable reads as empty, which rootTest below turns down, so it guards nothing.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}
std::string envTrim(const char* name) { return std::string(TrimSpace(env(name))); }
bool unsetWord(std::string_view v) { return v.empty() || v == "none" || v == "-"; }

// Uses lstat, so a link counts as existing even when its target is gone.
bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

constexpr std::string_view kClaudeAllowed[] = {"CLAUDE.md", "skills",  "agents", "commands",      "output-styles",
                                               "hooks",     "bin",     "themes", "plugins",       "local-plugins",
                                               "plans"};
constexpr std::string_view kGeminiAllowed[] = {
    "GEMINI.md",       "AGENTS.md",        "skills",         "agents",          "commands",
    "rules",           "hooks",            "plugins",        "config/GEMINI.md", "config/AGENTS.md",
    "config/skills",   "config/agents",    "config/commands", "config/rules",   "config/hooks",
    "config/plugins",  "antigravity-cli/builtin/skills"};
constexpr std::string_view kCodexAllowed[] = {"AGENTS.md", "instructions.md", "skills", "agents", "prompts",
                                              "commands",  "rules",           "hooks",  "plugins"};
constexpr std::string_view kCodeBuddyAllowed[] = {"CODEBUDDY.md", "AGENTS.md", "CLAUDE.md", "skills", "agents",
                                                  "commands",     "rules",     "hooks",     "plugins"};

}  // namespace

// Answers true at the first root that matches. `record` matters only to ownBrain, which can lift
// some of the roots; `roots` is the cache handed to gitBlocked and may be null.
bool privateFor(std::string_view pathIn, std::string_view record, PrivateRoots* roots) {
  const std::string path(pathIn);
  std::string resolved = canonical(path);
  // When canonical gives nothing, the cleaned text stands in, so the path is still checked by
  // name.
  if (resolved.empty()) resolved = clean(path);
  auto rootTest = [&](std::string_view r) {
    if (r.empty() || r.front() != '/') return false;
    // Compares the path as asked, then as resolved, and at last the resolved path with the
    // resolved root. This catches a link on either side; one comparison alone would miss the
    // others.
    const std::string r1 = clean(r);
    if (inside(r1, path)) return true;
    if (resolved != path && inside(r1, resolved)) return true;
    const std::string r2 = resolveRoot(r1);
    return r2 != r1 && inside(r2, resolved);
  };
  // The parts of an agent home that its user edits by hand are open, but
  // not their plugins' own data.
  auto exception = [&](const std::string& home, auto& allowed, std::initializer_list<std::string_view> denied) {
    // The denied folders come first because they lie within allowed ones: plugins/data/x is inside
    // plugins, and the other order would open it. Whatever is on neither list stays private.
    for (std::string_view d : denied)
      if (rootTest(joinPath(home, d))) return false;
    for (std::string_view a : allowed)
      if (rootTest(joinPath(home, a))) return true;
    return false;
  };
  // These tests, and the platform and git ones after them, run before the agent homes and have no
  // exceptions. A repository's administrative folder under an allowed skills folder thus stays
  // private.
  for (const char* v : {"VESK_CODEBUDDY_AUTH_FILE", "VESK_PROJECTS", "VESK_SESSIONS", "VESK_STORE", "VESK_INDEX",
                        "VESK_CLAUDE_JSON"})
    if (rootTest(env(v))) return true;
  if (platformPrivate(path, resolved, rootTest)) return true;
  if (gitBlocked(roots, path, path)) return true;
  // The exemption lifts only this root; the path still goes through all the tests below.
  if (std::string h = envTrim("VESK_HOME"); !h.empty() && rootTest(h) && !ownBrain(resolved, record)) return true;
  const std::string home = config::UserHome();
  // The default home is tested even when the variable names another place, so both are covered.
  for (const std::string& r : {joinPath(home, ".claude"), env("CLAUDE_CONFIG_DIR")})
    if (rootTest(r) && !exception(clean(r), kClaudeAllowed, {"plugins/data"})) return true;
  if (std::string g = joinPath(home, ".gemini");
      rootTest(g) && !exception(g, kGeminiAllowed, {"plugins/data", "config/plugins/data"}) &&
      !ownBrain(resolved, record))
    return true;
  static constexpr std::string_view kAgyAllowed[] = {"builtin/skills"};
  for (const char* v : {"VESK_AGY_HOME", "VESK_AGY_IMPORTED_HOME", "VESK_AGY_DESKTOP_HOME"}) {
    std::string r = envTrim(v);
    if (unsetWord(r)) continue;
    if (rootTest(r) && !exception(clean(r), kAgyAllowed, {}) && !ownBrain(resolved, record)) return true;
  }
  for (const std::string& r : {joinPath(home, ".codex"), env("CODEX_HOME")})
    if (rootTest(r) && !exception(clean(r), kCodexAllowed, {"plugins/data"})) return true;
  for (const std::string& r : {joinPath(home, ".codebuddy"), env("CODEBUDDY_HOME"), env("VESK_CODEBUDDY_HOME"),
                               joinPath(home, ".workbuddy"), env("WORKBUDDY_HOME"), env("VESK_WORKBUDDY_HOME")})
    if (rootTest(r) && !exception(clean(r), kCodeBuddyAllowed, {"plugins/data"})) return true;
  return false;
}

// With no record ownBrain gives no exemption, and with no cache the git lookups start afresh on
// each call.
bool isPrivate(std::string_view path) { return privateFor(path, "", nullptr); }

// The Linux places of the service's own data, its sibling apps', and the
// system's and desktop's secrets.
bool platformPrivate(std::string_view, std::string_view,
                     const std::function<bool(std::string_view root)>& rootTest) {
  // The list follows the home and two variables; each thread keeps the one
  // it made last, as every file check asks for it.
  const std::string home = config::UserHome();
  const std::string xdgData = envTrim("XDG_DATA_HOME"), xdgConfig = envTrim("XDG_CONFIG_HOME");
  const std::string defaultHome = config::DefaultHome();
  thread_local std::string madeFor;
  thread_local std::vector<std::string> roots;
  std::string key = home;
  // The NUL between the parts, which an environment value cannot contain, keeps different splits
  // apart: "a" with "bc" doesn't look like "ab" with "c".
  for (const std::string* part : {&xdgData, &xdgConfig, &defaultHome}) key.append(1, '\0').append(*part);
  if (key != madeFor || roots.empty()) {
    std::vector<std::string> data = {joinPath(home, ".local/share")};
    // A relative value is ignored, as the XDG rules ask. The usual folder under the home stays on
    // the list in either case.
    if (!xdgData.empty() && xdgData.front() == '/') data.push_back(clean(xdgData));
    std::vector<std::string> conf = {joinPath(home, ".config")};
    if (!xdgConfig.empty() && xdgConfig.front() == '/') conf.push_back(clean(xdgConfig));
    roots = {"/etc", "/root", defaultHome, joinPath(home, ".pki")};
    for (const std::string& d : data)
      for (std::string_view app : {"vesk", "fernhop", "brovane", "keyrings", "CodeBuddyExtension"})
        roots.push_back(joinPath(d, app));
    for (const std::string& c : conf)
      for (std::string_view app : {"WorkBuddy", "CodeBuddy"}) roots.push_back(joinPath(c, app));
    madeFor = std::move(key);
  }
  for (const std::string& r : roots)
    if (rootTest(r)) return true;
  return false;
}

std::vector<std::string> agyBrainRoots() {
  std::vector<std::string> out;
  // Drops unset words and repeats, so callers can add the same home from several variables.
  // Nothing here checks that the folder exists; ownBrain skips those that don't resolve.
  auto add = [&](std::string_view f) {
    f = TrimSpace(f);
    if (unsetWord(f)) return;
    std::string b = joinPath(clean(f), "brain");
    if (std::find(out.begin(), out.end(), b) == out.end()) out.push_back(b);
  };
  const std::string gemini = joinPath(config::UserHome(), ".gemini");
  for (std::string_view n : {"antigravity-vesk", "antigravity-cli", "antigravity"}) add(joinPath(gemini, n));
  add(env("VESK_AGY_IMPORTED_HOME"));
  const std::string vh = envTrim("VESK_HOME");
  if (std::string agy = envTrim("VESK_AGY_HOME"); !unsetWord(agy)) {
    agy = clean(agy);
    add(agy);
    // The companion home depends on the name: /x/antigravity-cli adds /x/antigravity-vesk. Any
    // other name uses VESK_HOME's folder if that is set, and otherwise /x/foo adds /x/foo-vesk.
    if (baseOf(agy) == "antigravity-cli") add(joinPath(parentOf(agy), "antigravity-vesk"));
    else if (!vh.empty()) add(joinPath(clean(vh), "antigravity-vesk"));
    else add(joinPath(parentOf(agy), baseOf(agy) + "-vesk"));
  }
  if (!vh.empty()) add(joinPath(clean(vh), "antigravity-vesk"));
  add(env("VESK_AGY_DESKTOP_HOME"));
  return out;
}

// Opens one conversation's folder to the conversation itself. The folder's name is taken from
// where `record` lies: with a brain at /h/brain and a record /h/brain/abc/logs/t, files in
// /h/brain/abc are its own, but not those in its .system_generated. An empty or relative record
// opens nothing.
bool ownBrain(std::string_view path, std::string_view record) {
  if (path.empty() || record.empty() || record.front() != '/') return false;
  const std::string p = canonical(path);
  if (p.empty()) return false;
  // Record and brain folder are each tried as written and as resolved, since either may be reached
  // through a link.
  const std::string records[] = {clean(record), canonical(record)};
  for (const std::string& b : agyBrainRoots()) {
    const std::string bReal = real(b);
    if (bReal.empty()) continue;
    std::string id;
    for (const std::string& base : {clean(b), bReal}) {
      for (const std::string& r : records) {
        // The record must lie at least two levels down, as a file directly in the brain folder
        // names no conversation.
        if (r.empty() || !inside(base, r) || depth(r) < depth(base) + 2) continue;
        // The root folder already ends in the slash that has to be skipped after any other base.
        std::string_view rest = std::string_view(r).substr(base.size() + (base == "/" ? 0 : 1));
        id = std::string(rest.substr(0, rest.find('/')));
        break;
      }
      if (!id.empty()) break;
    }
    if (id.empty() || id.front() == '.') continue;
    // A conversation folder that is a link to elsewhere gives no exception.
    const std::string c = real(joinPath(bReal, id));
    if (c.empty() || parentOf(c) != bReal || baseOf(c) != id) continue;
    // Both sides are resolved by now, so a link inside the conversation folder that leads out of
    // it doesn't match.
    if (inside(c, p) && !inside(joinPath(c, ".system_generated"), p)) return true;
  }
  return false;
}

// Reads a one-path file such as a worktree's .git: "gitdir: ../repo/.git/worktrees/app" in
// /src/app leads to /src/repo/.git/worktrees/app. An ordinary .git folder, a link, or an oversized
// or malformed file gives an empty string.
std::string gitPointer(const std::string& file, std::string_view prefix) {
  constexpr int64_t kMax = 8192;
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMax) return {};
  const int fd = openTicketFile(file, {st.st_dev, st.st_ino}, kMax);
  if (fd < 0) return {};
  // One byte more than allowed, so a file that grew since lstat reads as 8193 bytes and is refused
  // instead of being cut short.
  std::string buf(kMax + 1, '\0');
  ssize_t n = ::pread(fd, buf.data(), buf.size(), 0);
  ::close(fd);
  if (n < 0 || n > kMax) return {};
  buf.resize(static_cast<size_t>(n));
  std::string_view text = TrimSpace(buf);
  if (!text.starts_with(prefix)) return {};
  std::string_view target = TrimSpace(text.substr(prefix.size()));
  if (target.empty() || !validateAsked(target)) return {};
  std::string t(target);
  // Relative targets count from the folder of the pointer file, not from the working directory.
  if (t.front() != '/') t = joinPath(parentOf(file), t);
  return canonical(t);
}

// Climbs from `start` towards the root and, for each folder, asks whether `path` lies in the git
// folder it points to, the common folder behind that, or the folder itself if it is an
// administrative one.
bool gitBlocked(PrivateRoots* roots, std::string_view path, std::string_view start) {
  PrivateRoots own;
  if (!roots) roots = &own;
  static constexpr std::string_view kKinds[] = {"git:", "common:", "admin:"};
  std::string f = clean(start);
  std::string key;
  // The root folder is its own parent, so the climb ends there without examining it.
  while (!f.empty() && f.front() == '/' && parentOf(f) != f) {
    key.assign(kKinds[0]).append(f);
    // The three answers are stored together, so the first key speaks for all. Empty answers are
    // stored too, which spares later calls with the same cache the file reads; a stored folder is
    // not examined again.
    if (!roots->contains(key)) {
      std::string git = gitPointer(joinPath(f, ".git"), "gitdir:");
      std::string common = git.empty() ? std::string() : gitPointer(joinPath(git, "commondir"), "");
      std::string admin;
      // HEAD alone could be any file, so a second sign is needed: `objects` marks a repository,
      // `commondir` or `gitdir` a worktree's folder. This also recognizes bare repositories,
      // whatever their name.
      if (exists(joinPath(f, "HEAD")))
        for (std::string_view n : {"objects", "commondir", "gitdir"})
          if (exists(joinPath(f, n))) {
            admin = f;
            break;
          }
      (*roots)[key] = std::move(git);
      (*roots)[std::string(kKinds[1]).append(f)] = std::move(common);
      (*roots)[std::string(kKinds[2]).append(f)] = std::move(admin);
    }
    for (std::string_view k : kKinds) {
      key.assign(k).append(f);
      auto it = roots->find(key);
      if (it != roots->end() && !it->second.empty() && inside(it->second, path)) return true;
    }
    f = parentOf(f);
  }
  return false;
}

}  // namespace vesk::files
