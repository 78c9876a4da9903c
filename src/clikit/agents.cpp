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

bool claudeInstalled() { return !ClaudeProgram().empty(); }

bool agyInstalled() {
  if (const char* v = std::getenv("VESK_AGY"); v != nullptr && !TrimSpace(v).empty()) {
    return exists(std::string(TrimSpace(v)));
  }
  if (config::Isolated()) return false;
  static BinCache cache;
  return !FindBin(&cache, {.Name = "agy", .ExtraHomeDirs = {{".gemini", "bin"}}}).empty();
}

bool codexInstalled() {
  static BinCache cache;
  return !FindBin(&cache, {.Name = "codex", .EnvOverride = "VESK_CODEX_BIN", .IsolationAllowEnvs = {"CODEX_HOME"}})
              .empty();
}

bool codebuddyInstalled() {
  static BinCache cache;
  return !FindBin(&cache, {.Name = "codebuddy",
                           .EnvOverride = "VESK_CODEBUDDY_BIN",
                           .IsolationAllowEnvs = {"VESK_CODEBUDDY_HOME", "CODEBUDDY_HOME"},
                           .ExtraHomeDirs = {{".codebuddy", "bin"}},
                           .IncludeWinRegistryDirs = true})
              .empty();
}

}  // namespace

bool AgentInstalled(std::string_view kind) {
  if (kind == "claude") return claudeInstalled();
  if (kind == "agy") return agyInstalled();
  if (kind == "codex") return codexInstalled();
  if (kind == "codebuddy") return codebuddyInstalled();
  return false;
}

bool AnyAgentInstalled() {
  for (std::string_view kind : {"claude", "agy", "codex", "codebuddy"}) {
    if (AgentInstalled(kind)) return true;
  }
  return false;
}

}  // namespace vesk::clikit
