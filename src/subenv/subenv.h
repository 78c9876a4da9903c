// The environment of every child the service starts on an agent's behalf:
// agent processes, their login and status commands, version probes,
// installers and composer shell commands.
//
// `Build` starts from the user's login environment (read once from the login
// shell, `$SHELL -lic`, under a deadline), drops the variables of a
// surrounding Claude Code or tmux session and the service's own secrets, puts
// the running `vesk` first and the usual agent folders last on PATH, names
// the session in `VESK_SESSION_ID`, adds the values shared with every agent
// (`BU_CDP_WS`) and finally the caller's own variables.
//
//   auto env = subenv::Build({.SessionID = id, .ExtraEnv = {{"FOO", "1"}}});
//   osutil::Command cmd{.program = bin, .env = std::move(env)};
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vesk::subenv {

// "KEY=value" entries, in the order a child receives them. An entry without
// "=" has no key. Keys compare exactly (POSIX environments are case-sensitive).
using Env = std::vector<std::string>;

struct BuildOptions {
  // Appended to PATH after the agent folders.
  std::vector<std::string> ExtraPathDirs;
  // Set as `VESK_SESSION_ID` when not empty; also tags a loopback `BU_CDP_WS`.
  std::string SessionID;
  // Applied last: these override everything, PATH and skipped keys included.
  std::map<std::string, std::string> ExtraEnv;
};

// The environment for one child process (a new list the caller owns). The
// base is the service's current environment when `VESK_NO_LOGIN_ENV` is "1",
// `VESK_AGY_LOGIN` is "0" or the data home is isolated; otherwise the login
// environment. Never fails. Thread-safe.
Env Build(const BuildOptions& opts = {});

// Registers a value that every agent process gets (unless its own
// environment already has that key with a value). The key is trimmed; an
// empty key does nothing; an empty value removes the key. Thread-safe.
void SetSharedEnv(std::string_view key, std::string_view value);

// `env` with the first entry of `key` replaced by "key=value", or with that
// entry appended when there is none. An empty value gives "key=".
Env SetEnv(Env env, std::string_view key, std::string_view value);

// `env` with `dirs` (trimmed, blanks dropped) first or last on PATH. The PATH
// entry keeps its position (or is appended when missing); duplicates, old
// ones included, are dropped by their cleaned form, keeping the first
// spelling: a prepended folder moves to the front, an appended one already
// present stays where it was.
Env PrependPathDirs(Env env, const std::vector<std::string>& dirs);
Env AppendPathDirs(Env env, const std::vector<std::string>& dirs);

// Whether a child must never inherit `key` (compared in upper case):
// `CLAUDECODE`, every `CLAUDE_*`, `TMUX`, `TMUX_PANE` and the service's own
// `VESK_TURN_SECRET`, `VESK_ICE_SERVERS` and `VESK_DAEMON`.
bool SkipKey(std::string_view key);

// The folders the user's login shell puts on PATH (the login environment's
// PATH, split), which the executable search also tries. Empty when the login
// environment could not be read or is not in use. Stands in for the user and
// machine Path values of the Windows registry.
std::vector<std::string> RegistryPathDirs();

// The PATH value of `env` split at ":" (empty elements dropped); empty when
// `env` has no PATH.
std::vector<std::string> PathDirs(const Env& env);

// Runs `shell -lic` in a new session (no controlling terminal, so an
// interactive shell cannot stop on it), with `base` as its environment, and
// returns the environment it prints. Banners around the output are ignored.
// Fails with `Code::kTimeout` after `deadline`, and when the shell cannot
// start, exits non-zero or prints no environment. The shell's whole group is
// gone when this returns.
[[nodiscard]] Result<Env> LoginShellEnv(const std::string& shell, const Env& base,
                                        std::chrono::milliseconds deadline);

}  // namespace vesk::subenv
