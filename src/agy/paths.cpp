#include "agy/paths.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "base/strings.h"
#include "clikit/agents.h"
#include "config/config.h"
#include "config/files.h"
#include "osutil/fileutil.h"
#include "osutil/unique_fd.h"
#include "transcript/agy.h"

namespace vesk::agy {
namespace {

constexpr std::string_view kTranscriptRel = ".system_generated/logs/transcript_full.jsonl";

std::string envRaw(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string envTrimmed(const char* name) { return std::string(TrimSpace(envRaw(name))); }

std::string join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (a.back() == '/') return std::string(a) + std::string(b);
  return std::string(a) + "/" + std::string(b);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// "none" and "-" switch a home variable off.
bool switchedOff(std::string_view v) { return v == "none" || v == "-"; }

}  // namespace

bool ValidSessionID(std::string_view id) { return RE2::FullMatch(id, sessionIDPattern()); }

// --- Homes --------------------------------------------------------------------

std::string Home() { return transcript::agyHomeDir(); }

std::string IsolatedHome() {
  if (std::string imported = envTrimmed("VESK_AGY_IMPORTED_HOME"); !imported.empty())
    return config::CleanPath(imported);
  const std::string agyHome = envTrimmed("VESK_AGY_HOME");
  if (agyHome.empty()) {
    if (config::Isolated()) return join(config::Home(), "antigravity-vesk");
    return join(config::DirOf(config::CleanPath(Home())), "antigravity-vesk");
  }
  const std::string clean = config::CleanPath(agyHome);
  if (config::BaseOf(clean) == "antigravity-cli")
    return join(config::DirOf(clean), "antigravity-vesk");
  if (config::Isolated()) return join(config::Home(), "antigravity-vesk");
  return join(config::DirOf(clean), std::string(config::BaseOf(clean)) + "-vesk");
}

bool isExternalDiscoverIsolated() {
  for (const char* name : {"VESK_AGY_HOME", "VESK_PROJECTS", "VESK_CODEBUDDY_HOME"}) {
    if (!envRaw(name).empty()) return true;
  }
  return config::Isolated();
}

std::string desktopHome() {
  const std::string v = envTrimmed("VESK_AGY_DESKTOP_HOME");
  if (switchedOff(v)) return {};
  if (!v.empty()) return config::CleanPath(v);
  if (isExternalDiscoverIsolated()) return {};
  return join(join(config::UserHome(), ".gemini"), "antigravity");
}

std::string pathDedupKey(std::string_view path) { return config::CleanPath(path); }

std::vector<discoverRoot> t3DiscoverRoots() {
  std::vector<std::string> raw;
  if (std::string t3 = envTrimmed("VESK_T3_HOME"); !t3.empty()) {
    raw.push_back(t3);
  } else if (!isExternalDiscoverIsolated()) {
    raw.push_back(envRaw("T3CODE_HOME"));
    raw.push_back(join(config::UserHome(), ".t3"));
  }
  std::vector<std::string> bases;
  std::set<std::string> seenBases;
  for (const std::string& r : raw) {
    const std::string v(TrimSpace(r));
    if (v.empty() || switchedOff(v)) continue;
    std::string clean = config::CleanPath(v);
    if (seenBases.insert(pathDedupKey(clean)).second) bases.push_back(std::move(clean));
  }

  std::vector<discoverRoot> out;
  std::set<std::string> seen;
  for (const std::string& base : bases) {
    for (const std::string& data : {join(base, "userdata"), join(base, "dev"), base}) {
      const std::string providers = join(join(data, "providers"), "antigravity");
      std::error_code ec;
      std::filesystem::directory_iterator it(providers, ec);
      if (ec) continue;
      std::vector<std::string> names;
      for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        names.push_back(it->path().filename().string());
      }
      std::sort(names.begin(), names.end());
      std::vector<std::string> dbs = {join(data, "statev2.sqlite"), join(data, "state.sqlite")};
      if (data != base) {
        dbs.push_back(join(base, "statev2.sqlite"));
        dbs.push_back(join(base, "state.sqlite"));
      }
      for (const std::string& name : names) {
        if (name.starts_with(".") || !isDir(join(providers, name))) continue;
        for (std::string_view leaf : {"antigravity-acp", "antigravity-cli"}) {
          std::string home = config::CleanPath(join(join(providers, name), leaf));
          if (seen.contains(pathDedupKey(home)) || !isDir(home)) continue;
          seen.insert(pathDedupKey(home));
          out.push_back(
              {.home = std::move(home), .source = "t3", .optional = true, .t3DBPaths = dbs});
        }
      }
    }
  }
  return out;
}

// --- Sessions in homes ------------------------------------------------------------

std::string cloneMarker(std::string_view home, std::string_view id) {
  if (home.empty() || !ValidSessionID(id)) return "";
  return join(join(std::string(home), ".vesk-import"), std::string(id));
}

bool cloneIncomplete(std::string_view home, std::string_view id) {
  const std::string marker = cloneMarker(home, id);
  return !marker.empty() && exists(marker);
}

bool hasRunnableSessionInHome(std::string_view home, std::string_view id) {
  if (home.empty() || !ValidSessionID(id)) return false;
  const std::string h(home), sid(id);
  if (cloneIncomplete(home, id)) return false;
  return exists(join(join(h, "brain"), sid)) ||
         exists(join(join(h, "conversations"), sid + ".db")) ||
         exists(join(join(h, "conversations"), sid + ".pb"));
}

bool hasSessionInHome(std::string_view home, std::string_view id) {
  if (hasRunnableSessionInHome(home, id)) return true;
  if (home.empty() || !ValidSessionID(id) || cloneIncomplete(home, id)) return false;
  return exists(join(join(std::string(home), "annotations"), std::string(id) + ".pbtxt"));
}

bool IsIsolatedSession(std::string_view id) { return hasSessionInHome(IsolatedHome(), id); }

std::string WritableSessionHome(std::string_view id) {
  if (!ValidSessionID(id)) return {};
  if (std::string iso = IsolatedHome(); hasSessionInHome(iso, id)) return iso;
  if (std::string home = Home(); hasSessionInHome(home, id)) return home;
  return {};
}

bool hasExternalReadOnlySession(std::string_view id) {
  if (!ValidSessionID(id)) return false;
  if (std::string d = desktopHome(); !d.empty() && hasSessionInHome(d, id)) return true;
  for (const discoverRoot& r : t3DiscoverRoots()) {
    if (hasSessionInHome(r.home, id)) return true;
  }
  return false;
}

std::string transcriptInHome(std::string_view home, std::string_view id) {
  if (home.empty() || !ValidSessionID(id)) return {};
  std::string p = join(join(join(config::CleanPath(home), "brain"), id), kTranscriptRel);
  return isRegular(p) ? p : std::string();
}

std::vector<std::string> sessionHomes() {
  std::vector<std::string> homes;
  for (std::string home : {IsolatedHome(), Home(), desktopHome()})
    if (!home.empty()) homes.push_back(std::move(home));
  for (discoverRoot& r : t3DiscoverRoots())
    if (!r.home.empty()) homes.push_back(std::move(r.home));
  return homes;
}

std::string transcriptOfIn(const std::vector<std::string>& homes, std::string_view id) {
  if (!ValidSessionID(id)) return {};
  for (const std::string& home : homes) {
    if (std::string p = transcriptInHome(home, id); !p.empty()) return p;
  }
  return {};
}

std::string TranscriptOf(std::string_view id) {
  if (!ValidSessionID(id)) return {};
  return transcriptOfIn(sessionHomes(), id);
}

std::string Transcript(std::string_view id) {
  if (!ValidSessionID(id)) return {};
  if (std::string p = TranscriptOf(id); !p.empty()) return p;
  return join(join(join(Home(), "brain"), id), kTranscriptRel);
}

bool IsTranscript(std::string_view path) { return transcript::agyIsTranscriptFile(path); }

std::vector<std::string> BrainRoots() {
  const bool ownSet =
      !envTrimmed("VESK_AGY_HOME").empty() || !envTrimmed("VESK_AGY_IMPORTED_HOME").empty() ||
      !envTrimmed("VESK_AGY_DESKTOP_HOME").empty() || !envTrimmed("VESK_T3_HOME").empty();
  if (!ownSet && (!envRaw("VESK_PROJECTS").empty() || !envRaw("VESK_CODEBUDDY_HOME").empty()))
    return {};
  std::vector<std::string> homes = {IsolatedHome()};
  if (!envTrimmed("VESK_AGY_HOME").empty() || !isExternalDiscoverIsolated())
    homes.push_back(Home());
  if (std::string d = desktopHome(); !d.empty()) homes.push_back(d);
  for (const discoverRoot& r : t3DiscoverRoots()) homes.push_back(r.home);
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& h : homes) {
    if (h.empty()) continue;
    std::string brain = join(config::CleanPath(h), "brain");
    if (seen.insert(pathDedupKey(brain)).second) out.push_back(std::move(brain));
  }
  return out;
}

// --- Command lines and the program ---------------------------------------------------

std::vector<std::string> ACPArgvForHome(const std::string& program, std::string_view home,
                                        bool skip) {
  std::vector<std::string> argv = {program, "acp", "--stdio", "--disable-telemetry"};
  if (!TrimSpace(home).empty()) {
    const std::string clean = config::CleanPath(TrimSpace(home));
    argv.insert(argv.end(), {"--gemini-dir", config::DirOf(clean), "--app-data-dir",
                             std::string(config::BaseOf(clean))});
  }
  if (skip) argv.push_back("--dangerously-skip-permissions");
  return argv;
}

std::vector<std::string> ACPArgv(const std::string& program, bool skip) {
  if (std::string h = envRaw("VESK_AGY_HOME"); !h.empty()) return ACPArgvForHome(program, h, skip);
  return ACPArgvForHome(program, "", skip);
}

std::vector<std::string> ACPArgvForSession(const std::string& program, std::string_view id,
                                           bool skip) {
  if (!id.empty()) {
    if (std::string iso = IsolatedHome(); hasSessionInHome(iso, id))
      return ACPArgvForHome(program, iso, skip);
  }
  return ACPArgv(program, skip);
}

std::string Bin() { return clikit::AgentProgram("agy"); }

bool LockHeldIn(std::string_view home, std::string_view id) {
  if (home.empty() || !ValidSessionID(id)) return false;
  const std::string path =
      join(join(config::CleanPath(home), "presence"), std::string(id) + ".lock");
  osutil::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd.Valid()) fd = osutil::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return false;
  // A file opened only for reading cannot take the record lock (EBADF);
  // the `flock` test still tells.
  if (Status st = osutil::LockFileNonBlock(fd.Get()); !st) {
    if (osutil::IsFileLocked(st.error())) return true;
  } else {
    (void)osutil::UnlockFile(fd.Get());
  }
  if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK;
  ::flock(fd.Get(), LOCK_UN);
  return false;
}

// --- Patterns ----------------------------------------------------------------------

const RE2& sessionIDPattern() {
  static const RE2 re("(?i)^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
  return re;
}
const RE2& userRequestPattern() {
  static const RE2 re(R"((?s)<USER_REQUEST>\s*(.*?)\s*</USER_REQUEST>)");
  return re;
}
const RE2& workspaceLinePattern() {
  static const RE2 re(
      R"((?m)^(?:Command Working Directory:\s*|Active Workspaces:\s*\n-\s*)([^\r\n]+)$)");
  return re;
}
const RE2& ansiCSIPattern() {
  static const RE2 re(R"(\x1b\[[0-9;?]*[ -/]*[@-~])");
  return re;
}
const RE2& ansiOSCPattern() {
  static const RE2 re(R"(\x1b\][^\x07\x1b]*(?:\x07|\x1b\\))");
  return re;
}
const RE2& httpsURLPattern() {
  static const RE2 re(R"(https://[^\s"'<>`]+)");
  return re;
}
const RE2& httpURLPattern() {
  static const RE2 re(R"(https?://[^\s"'<>`]+)");
  return re;
}
const RE2& emailPattern() {
  static const RE2 re(R"([a-zA-Z0-9._%+\-]+@[a-zA-Z0-9.\-]+\.[a-zA-Z]{2,})");
  return re;
}
const RE2& credentialPairPattern() {
  static const RE2 re(
      R"((?i)\b(access_token|refresh_token|id_token|client_secret|authorization|bearer|token|code|state)\b(\s*[:=]\s*|\s+)[^\s,;&]+)");
  return re;
}
const RE2& modelEffortPattern() {
  static const RE2 re(R"(^(.*) \((Low|Medium|High|XHigh|Max)\)$)");
  return re;
}

}  // namespace vesk::agy
