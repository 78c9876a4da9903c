// The real agent command-line programs that scripts/setup.sh installs from
// npm (tests/support/agents/package.json) into a cache folder outside the
// repository, and the environment that runs them against a loopback fake of
// their model API with no other traffic.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::testsupport {

// The cache folder: `VESK_AGENT_CACHE` when set, else the folder the build
// was configured with (`${VESK_AGENT_CACHE:-$HOME/.cache/vesk/agents}`).
std::string AgentCache();
// The installed program of an npm bin name ("claude", "gemini"); empty when
// it is not installed (run scripts/setup.sh).
std::string AgentBin(std::string_view name);

// What Claude Code needs to run against `baseURL` (a `FakeMessagesAPI`) with
// `configDir` as its configuration folder: the API key and address, and its
// documented switches for telemetry, error reports, auto-update and every
// other non-essential request, so it never waits on the closed network.
std::map<std::string, std::string> ClaudeCodeEnv(std::string_view baseURL, std::string_view configDir);

// The same for a service that starts `bin` itself: its environment then also
// names the program, keeps the children on this environment (no login
// shell's), and points the service's own Claude Code configuration and
// transcript folder into `configDir`.
std::map<std::string, std::string> ClaudeServiceEnv(std::string_view baseURL, std::string_view configDir,
                                                    std::string_view bin);

// What the Gemini CLI needs to run against `baseURL` (a `FakeGeminiAPI`)
// with `home` as its home folder (GEMINI_CLI_HOME, and HOME so that nothing
// of the real user's is read): the API key and address. Writes
// `home`/.gemini/settings.json choosing the API-key login with telemetry,
// usage statistics and auto-update off.
std::map<std::string, std::string> GeminiCLIEnv(std::string_view baseURL, std::string_view home);

// This process's environment with `GeminiCLIEnv` applied: what a child
// Gemini CLI is started with.
std::vector<std::string> GeminiChildEnv(std::string_view baseURL, std::string_view home);

}  // namespace vesk::testsupport
