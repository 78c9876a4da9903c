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

// The value of the first of `names` that is set at all, trimmed; none when
// neither is.
std::optional<std::string> firstSet(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (const char* v = std::getenv(n); v != nullptr) return std::string(TrimSpace(v));
  }
  return std::nullopt;
}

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
  if (auto v = firstSet({"VESK_CLAUDE_CMD", "VESK_CLAUDE_BIN"})) return existsNotDir(*v) ? *v : std::string();
  if (config::Isolated()) return {};
  static BinCache cache;
  return FindBin(&cache, {.Name = "claude"});
}

namespace {

std::string agyProgram() {
  if (const char* v = std::getenv("VESK_AGY"); v != nullptr && !TrimSpace(v).empty()) {
    std::string p(TrimSpace(v));
    return exists(p) ? p : std::string();
  }
  if (config::Isolated()) return {};
  static BinCache cache;
  return FindBin(&cache, {.Name = "agy", .ExtraHomeDirs = {{".gemini", "bin"}}});
}

std::string codexProgram() {
  static BinCache cache;
  return FindBin(&cache, {.Name = "codex", .EnvOverride = "VESK_CODEX_BIN", .IsolationAllowEnvs = {"CODEX_HOME"}});
}

std::string codebuddyProgram() {
  static BinCache cache;
  return FindBin(&cache, {.Name = "codebuddy",
                          .EnvOverride = "VESK_CODEBUDDY_BIN",
                          .IsolationAllowEnvs = {"VESK_CODEBUDDY_HOME", "CODEBUDDY_HOME"},
                          .ExtraHomeDirs = {{".codebuddy", "bin"}},
                          .IncludeWinRegistryDirs = true});
}

}  // namespace

std::string AgentProgram(std::string_view kind) {
  if (kind == "claude") return ClaudeProgram();
  if (kind == "agy") return agyProgram();
  if (kind == "codex") return codexProgram();
  if (kind == "codebuddy") return codebuddyProgram();
  return {};
}

bool AgentInstalled(std::string_view kind) { return !AgentProgram(kind).empty(); }

bool AnyAgentInstalled() {
  for (std::string_view kind : {"claude", "agy", "codex", "codebuddy"}) {
    if (AgentInstalled(kind)) return true;
  }
  return false;
}

}  // namespace vesk::clikit
