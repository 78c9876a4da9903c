#include "support/agents.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "osutil/procgroup.h"

namespace vesk::testsupport {

std::string AgentCache() {
  if (const char* v = std::getenv("VESK_AGENT_CACHE"); v && *v) return v;
  return VESK_AGENT_CACHE_DEFAULT;
}

std::string AgentBin(std::string_view name) {
  std::string p = AgentCache() + "/node_modules/.bin/" + std::string(name);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(p.c_str(), X_OK) != 0) return {};
  return p;
}

std::map<std::string, std::string> ClaudeCodeEnv(std::string_view baseURL, std::string_view configDir) {
  std::map<std::string, std::string> env = {
      {"ANTHROPIC_BASE_URL", std::string(baseURL)},
      {"ANTHROPIC_API_KEY", "sk-ant-test-vesk-0000"},
      {"CLAUDE_CONFIG_DIR", std::string(configDir)},
      {"DISABLE_TELEMETRY", "1"},
      {"DISABLE_ERROR_REPORTING", "1"},
      {"DISABLE_AUTOUPDATER", "1"},
      {"DISABLE_BUG_COMMAND", "1"},
      {"DISABLE_COST_WARNINGS", "1"},
      {"DISABLE_NON_ESSENTIAL_MODEL_CALLS", "1"},
      {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
      {"CLAUDE_CODE_DISABLE_TERMINAL_TITLE", "1"},
      {"CLAUDE_CODE_DISABLE_FEEDBACK_SURVEY", "1"},
      {"CLAUDE_CODE_ENABLE_TELEMETRY", "0"},
      {"CLAUDE_CODE_IDE_SKIP_AUTO_INSTALL", "1"},
      {"BASH_DEFAULT_TIMEOUT_MS", "20000"},
  };
  // The program refuses to skip permission prompts as root unless it is told
  // that it runs in a sandbox, which a CI container is.
  if (::geteuid() == 0) env["IS_SANDBOX"] = "1";
  return env;
}

std::map<std::string, std::string> ClaudeServiceEnv(std::string_view baseURL, std::string_view configDir,
                                                    std::string_view bin) {
  std::map<std::string, std::string> env = ClaudeCodeEnv(baseURL, configDir);
  env["VESK_CLAUDE_CMD"] = std::string(bin);
  env["VESK_NO_LOGIN_ENV"] = "1";
  env["VESK_CLAUDE_CONFIG"] = std::string(configDir);
  env["VESK_PROJECTS"] = std::string(configDir) + "/projects";
  return env;
}

std::map<std::string, std::string> GeminiCLIEnv(std::string_view baseURL, std::string_view home) {
  std::filesystem::path dir = std::filesystem::path(home) / ".gemini";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "settings.json", std::ios::trunc)
      << R"({"security":{"auth":{"selectedType":"gemini-api-key"}},"telemetry":{"enabled":false},)"
         R"("privacy":{"usageStatisticsEnabled":false},)"
         R"("general":{"disableAutoUpdate":true,"disableUpdateNag":true}})";
  return {
      {"GOOGLE_GEMINI_BASE_URL", std::string(baseURL)},
      {"GEMINI_API_KEY", "test-gemini-key-vesk"},
      {"GEMINI_CLI_HOME", std::string(home)},
      {"HOME", std::string(home)},
      {"NO_COLOR", "1"},
  };
}

std::vector<std::string> GeminiChildEnv(std::string_view baseURL, std::string_view home) {
  std::vector<std::string> env = osutil::Environ();
  for (const auto& [k, v] : GeminiCLIEnv(baseURL, home)) osutil::SetEnv(env, k, v);
  return env;
}

}  // namespace vesk::testsupport
