/*
 * Turns an agent kind into the path of its program, and for two kinds also into what an installer
 * needs to put it there. Claude Code and agy read their override variables here and test the path
 * with stat, while codex and codebuddy hand overrides and the isolation rule to FindBin through a
 * BinSpec. The caches of agy, codex and codebuddy sit behind functions so that search and reset
 * work on one object. An empty path means not installed, and AgentInstalled rests on that alone.
 */
#include "clikit/agents.h"

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/strings.h"
#include "clikit/find.h"
#include "config/config.h"

namespace vesk::clikit {
namespace {

// The value of the first of `names` that is set to something, trimmed;
// none when neither is (an empty or blank one counts as not set, so the
// usual search runs).
std::optional<std::string> firstSet(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    const char* v = std::getenv(n);
    if (v != nullptr && !TrimSpace(v).empty()) return std::string(TrimSpace(v));
  }
  return std::nullopt;
}

// Asks for no execute bit, so an override naming a plain file passes here although IsExecutable
// would refuse it.
bool existsNotDir(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string ClaudeProgram() {
  // A bad override ends the lookup with an empty path; the search does not take over.
  if (auto v = firstSet({"VESK_CLAUDE_CMD", "VESK_CLAUDE_BIN"})) return existsNotDir(*v) ? *v : std::string();
  // FindBin would also answer empty here, as this spec lists no IsolationAllowEnvs.
  if (config::Isolated()) return {};
  static BinCache cache;
  return FindBin(&cache, {.Name = "claude"});
}

namespace {

BinCache& agyCache() {
  static BinCache cache;
  return cache;
}

std::string agyProgram() {
  if (const char* v = std::getenv("VESK_AGY"); v != nullptr && !TrimSpace(v).empty()) {
    std::string p(TrimSpace(v));
    return exists(p) ? p : std::string();
  }
  if (config::Isolated()) return {};
  return FindBin(&agyCache(), {.Name = "agy", .ExtraHomeDirs = {{".gemini", "bin"}}});
}

// FindBin reads VESK_CODEX_BIN before it looks at isolation, so the override works in an isolated
// home even without CODEX_HOME.
BinSpec codexSpec() {
  return {.Name = "codex", .EnvOverride = "VESK_CODEX_BIN", .IsolationAllowEnvs = {"CODEX_HOME"}};
}

BinSpec codebuddySpec() {
  return {.Name = "codebuddy",
          .EnvOverride = "VESK_CODEBUDDY_BIN",
          .IsolationAllowEnvs = {"VESK_CODEBUDDY_HOME", "CODEBUDDY_HOME"},
          .ExtraHomeDirs = {{".codebuddy", "bin"}},
          .IncludeWinRegistryDirs = true};
}

BinCache& codexCache() {
  static BinCache cache;
  return cache;
}

BinCache& codebuddyCache() {
  static BinCache cache;
  return cache;
}

std::string codexProgram() { return FindBin(&codexCache(), codexSpec()); }
std::string codebuddyProgram() { return FindBin(&codebuddyCache(), codebuddySpec()); }

}  // namespace

// The spec is built anew on each call, but Cache points to a static that lives until the process
// exits, so a caller may keep the pointer.
std::optional<InstallSpec> AgentInstallSpec(std::string_view kind) {
  if (kind == "codex")
    return InstallSpec{.DisplayName = "Codex CLI",
                       .BinName = "codex",
                       .NPMPackage = "@openai/codex",
                       .BrewCask = "codex",
                       .NoManagerError = "未检测到 npm，请先安装 Node.js（https://nodejs.org）后再点重试，或手动安装 Codex CLI",
                       .Spec = codexSpec(),
                       .Cache = &codexCache()};
  if (kind == "codebuddy")
    return InstallSpec{.DisplayName = "WorkBuddy CLI",
                       .BinName = "codebuddy",
                       .NPMPackage = "@tencent-ai/codebuddy-code",
                       .ScriptURL = std::string(kCodeBuddyInstallScript),
                       .ScriptHost = "www.codebuddy.ai",
                       .ScriptExtraBinDirs = [](const std::string& home) -> std::vector<std::string> {
                         return {home + "/.codebuddy/bin", home + "/.local/bin"};
                       },
                       .NoManagerError = "未检测到 npm，请先安装 Node.js（nodejs.org）后再点重试，或手动安装 WorkBuddy CLI",
                       .Spec = codebuddySpec(),
                       .Cache = &codebuddyCache()};
  return std::nullopt;
}

void ResetAgentProgram(std::string_view kind) {
  if (kind == "agy") agyCache().Reset();
  if (kind == "codex") codexCache().Reset();
  if (kind == "codebuddy") codebuddyCache().Reset();
}

std::string AgentProgram(std::string_view kind) {
  if (kind == "claude") return ClaudeProgram();
  if (kind == "agy") return agyProgram();
  if (kind == "codex") return codexProgram();
  if (kind == "codebuddy") return codebuddyProgram();
  return {};
}

// Runs the whole lookup, so it may touch many folders and start an npm probe in the background.
bool AgentInstalled(std::string_view kind) { return !AgentProgram(kind).empty(); }

bool AnyAgentInstalled() {
  for (std::string_view kind : {"claude", "agy", "codex", "codebuddy"}) {
    if (AgentInstalled(kind)) return true;
  }
  return false;
}

}  // namespace vesk::clikit
