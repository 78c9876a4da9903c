// Finding the agents' command-line programs and the tools around them (node,
// npm) wherever npm, pnpm, Volta, fnm, mise, nvm or a vendor installer put
// them, and the command line and environment they start with.
//
// Operations that depend on the operating system take its name as a text:
// "windows" selects the Windows rules, any other text the POSIX ones. This
// build passes `kHostOS` everywhere.
//
//   static clikit::BinCache cache;
//   std::string codex = clikit::FindBin(&cache, {.Name = "codex", .EnvOverride = "VESK_CODEX_BIN",
//                                                .IsolationAllowEnvs = {"CODEX_HOME"}});
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "subenv/subenv.h"

namespace vesk {
class TaskGroup;
}

namespace vesk::clikit {

inline constexpr std::string_view kHostOS = "linux";

// How one agent program is found (each provider sets up its own).
struct BinSpec {
  std::string Name;         // base name without extension ("codex")
  std::string EnvOverride;  // variable that overrides the search; empty for none
  // In an isolated data home the program is searched only when one of these
  // variables is set to a non-empty value.
  std::vector<std::string> IsolationAllowEnvs;
  // Extra candidate folders, each as path parts under the user's home.
  std::vector<std::vector<std::string>> ExtraHomeDirs;
  // Extra candidate folders under `LOCALAPPDATA` (Windows rules only).
  std::vector<std::vector<std::string>> ExtraWinLocalAppDataDirs;
  // Also search the login shell's PATH folders (`subenv::RegistryPathDirs`).
  bool IncludeWinRegistryDirs = false;
};

// The last answer of `FindBin` for one program (valid for 10 seconds), the
// folders remembered for it and the npm global bin folder, which is probed
// in the background at most once per cache until `Reset`.
// Thread-safe: one mutex, never held during a search or the npm probe.
// The probe task holds a reference to the cache's state, so a cache may go
// away while a probe runs.
class BinCache {
 public:
  BinCache();
  ~BinCache();
  BinCache(const BinCache&) = delete;
  BinCache& operator=(const BinCache&) = delete;

  // Forgets the cached answer and the probed npm folder (a running probe
  // still stores its result). Remembered folders stay.
  void Reset();
  // Adds a folder (cleaned, once) to search after the usual places and drops
  // the cached answer. A blank folder does nothing.
  void RememberExtraDir(std::string_view dir);
  std::vector<std::string> ExtraDirs() const;
  // The npm global bin folder once probed (maybe empty); until then starts
  // the probe (unless one runs) and returns empty at once.
  std::string NPMPrefixBinDirNonBlocking(std::string_view goos);

  struct State;

 private:
  friend std::string FindBin(BinCache* cache, const BinSpec& spec);
  std::shared_ptr<State> state_;
};

// While one lives, background npm probes run on its `tasks`: the service
// keeps one on the group it stops, so that its stop ends a hung `npm prefix`
// and the thread waiting for it. Without one (the command line) they run on
// threads of the process's own. The newest living one wins.
class NPMProbeTasks {
 public:
  explicit NPMProbeTasks(TaskGroup& tasks);
  ~NPMProbeTasks();
  NPMProbeTasks(const NPMProbeTasks&) = delete;
  NPMProbeTasks& operator=(const NPMProbeTasks&) = delete;

 private:
  TaskGroup* tasks_;
};

// The full path of the agent program, or empty when not found. The
// `EnvOverride` variable, when present at all, decides alone ("", "-", "off"
// and "none" mean off; otherwise it must name an executable file); an
// isolated data home searches only when an `IsolationAllowEnvs` variable is
// set and never uses the cache. `cache` may be null.
std::string FindBin(BinCache* cache, const BinSpec& spec);

// The ordered full paths to try for `spec` on the system `goos`.
std::vector<std::string> CandidatePaths(std::string_view goos, const BinSpec& spec);

// The first folder/name that is an executable file, trying every name in each
// folder in turn. Blank folders and folders already tried (by cleaned form,
// lower case on Windows) are skipped.
std::string FindInDirs(const std::vector<std::string>& names, const std::vector<std::string>& dirs,
                       std::string_view goos);

// A tool such as "npm" or "node": only in `dirs` when given, else on the
// PATH of `subenv::Build()` followed (outside isolation) by
// `PlatformFallbackToolDirs`. Empty when not found.
std::string LookupTool(std::string_view name, std::string_view goos,
                       const std::vector<std::string>& dirs = {});

// The fallback folders for node and npm.
std::vector<std::string> PlatformFallbackToolDirs(std::string_view goos);

// The folder of `program` and, when its links resolve into another folder,
// that folder too; nothing for a blank path.
std::vector<std::string> ToolExtraPathDirs(std::string_view program);

// `subenv::Build` for a program installed through npm: the folders of the
// program, node and npm go last on PATH so its `#!/usr/bin/env node` works.
subenv::Env BuildSubprocessEnv(std::string_view program, std::string_view sessionID,
                               const std::map<std::string, std::string>& extraEnv = {});

// The command line: `program`, then the words of variable `envName` (a JSON
// array of texts, or split at white space) or else `defaultArgs`, then
// `extraArgs`.
std::vector<std::string> CommandSpecFromEnv(std::string_view program, std::string_view envName,
                                            const std::vector<std::string>& defaultArgs,
                                            const std::vector<std::string>& extraArgs = {});

// The user's home folder (`config::UserHome`).
std::string UserHome();

// "~", "~/...", "${HOME}" and "$HOME" (and on Windows %USERPROFILE%,
// %APPDATA%, %LOCALAPPDATA%) expanded, then cleaned; empty for a blank value.
std::string ExpandUserPath(std::string_view value, std::string_view home, std::string_view goos);

// Where npm puts global programs for `prefix`: the prefix itself on Windows,
// its bin folder elsewhere; empty for a blank prefix.
std::string NPMPrefixToBinDir(std::string_view prefix, std::string_view goos);
// The global bin folders named by `NPM_CONFIG_PREFIX`, `npm_config_prefix`,
// the file of `NPM_CONFIG_USERCONFIG` and ~/.npmrc.
std::vector<std::string> NPMRCPrefixBinDirs(std::string_view home, std::string_view goos);
// The last non-empty `prefix` value of an npmrc file (quotes removed).
std::string ReadNPMRCPrefix(const std::string& path);
// Asks `npm prefix -g` (2-second deadline, or until `stop`); the bin folder,
// or empty.
std::string ProbeNPMPrefixBinDir(std::string_view npm, std::string_view goos, std::stop_token stop = {});

// An existing non-folder; outside Windows with at least one execute bit.
bool IsExecutable(std::string_view path, std::string_view goos);

struct Semver {
  int Major = 0, Minor = 0, Patch = 0;
  bool operator==(const Semver&) const = default;
};
Semver ParseSemver(std::string_view v);
// 1, 0 or -1 in the program's version order (`CompareVersion`), then by
// the raw texts.
int CompareSemver(std::string_view a, std::string_view b);

// `text` with every occurrence of `pattern` (ASCII case ignored) replaced.
std::string replaceFold(std::string_view text, std::string_view pattern, std::string_view with);

}  // namespace vesk::clikit
