// Where the CodeBuddy agent (shown as WorkBuddy) keeps its files, how its
// `codebuddy` program is found and started, and how failures of CodeBuddy
// operations become HTTP statuses and the user's sentences.
//
// Nothing is read at start-up: the environment and the disk are consulted on
// every call.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vesk::acpruntime {
struct RuntimeError;
}

namespace vesk::codebuddy {

// The texts of the two plain errors every CodeBuddy operation may end with;
// an error carrying exactly one of them is that error.
inline constexpr std::string_view kErrNotInstalled =
    "该电脑未安装 WorkBuddy，请先运行 npm install -g @tencent-ai/codebuddy-code";
inline constexpr std::string_view kErrNotLoggedIn = "WorkBuddy 尚未登录，请在终端运行 codebuddy 完成登录后重试";
Error errNotInstalled();
Error errNotLoggedIn();

// `VESK_CODEBUDDY_HOME`, else `CODEBUDDY_HOME` (each trimmed, when not
// blank), else ~/.codebuddy. Neither created nor tested.
std::string Home();

// The folder of the per-project transcript folders: `Home()`/projects, or
// empty when no CodeBuddy home variable is set but `VESK_PROJECTS` or
// `VESK_AGY_HOME` is (other agents' folders were moved away for a test).
std::string ProjectsRoot();

// The transcript of a session: <Home>/projects/<EncodeDir(workspace)>/<id>.jsonl,
// else the first project folder (in name order, hidden ones skipped) holding
// it. Remembered per home and id; empty for an invalid id or when not found.
std::string RecordFile(std::string_view sessionID, std::string_view workspace);
// Drops the remembered transcript of a session (for the current home).
void ForgetRecordFile(std::string_view sessionID);

// The `codebuddy` program as every CodeBuddy part finds it (clikit's shared
// lookup and cache); empty when it is missing or switched off.
std::string Program();

// The command line of an ACP process: the program, then the words of
// `VESK_CODEBUDDY_ARGS` or "--acp", then the permission arguments. Fails
// with `errNotInstalled` without a program.
[[nodiscard]] Result<std::vector<std::string>> CommandSpec(bool skipPermissions);

// The environment of a `codebuddy` process: the agent environment of the
// service with `PYTHONUTF8=1` and, when the home comes from
// `VESK_CODEBUDDY_HOME`, `CODEBUDDY_HOME`; `extra` may override both.
std::vector<std::string> SubprocessEnv(std::string_view program, std::string_view sessionID,
                                       const std::map<std::string, std::string>& extra = {});

// The HTTP status and the user's sentence of a failure; (200, "") for none.
std::pair<int, std::string> ErrorStatus(const acpruntime::RuntimeError& err);
std::pair<int, std::string> ErrorStatus(const std::optional<acpruntime::RuntimeError>& err);
// The same for a plain error (its code tells a deadline from a cancel).
std::pair<int, std::string> ErrorStatus(const Error& err);

}  // namespace vesk::codebuddy
