// Auto-start of the background daemon at every login of the user, restarted
// after a crash: a systemd user unit `vesk.service` that runs this program
// with the word "_daemon". Auto-start concerns the default data home only:
// with `VESK_HOME` set nothing here touches the unit.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vesk::config {
class Config;
}

namespace vesk::autostart {

inline constexpr std::string_view kUnitName = "vesk.service";

// What one `systemctl --user` run printed (standard output and error
// together) and its exit code.
struct RunOutput {
  int code = -1;
  std::string output;
};
// Runs `systemctl --user` with `args`. Fails only when the program cannot be
// run at all; a non-zero exit is in `code`.
using Runner = std::function<Result<RunOutput>(const std::vector<std::string>& args)>;
// The real runner (30 s deadline per run).
Runner SystemctlRunner();

// What `Install` and `Uninstall` do through other parts. Empty members get
// the real behaviour (packages `daemon` and `hooks`, `SystemctlRunner`).
struct Deps {
  Runner systemctl;
  std::function<bool(const config::Config&)> stopService;
  std::function<bool(const config::Config&)> waitUp;
  std::function<std::string()> exe;
  // Puts Claude Code's status plugin in place for the program `exe`.
  std::function<Status(const std::string& exe)> installPlugin;
  // Removes Claude Code's status plugin when it is ours; true when it did.
  std::function<bool()> removePlugin;
  // Restores Claude Code's status line, printing what it did.
  std::function<void(config::Config&)> restoreStatusLine;
  // Lets the daemon's keeper put the status line back after an uninstall.
  std::function<Status()> allowStatusLine;
};

// `$XDG_CONFIG_HOME/systemd/user` (an absolute value only), else
// `~/.config/systemd/user`.
std::string UnitDir();
// `UnitDir()/vesk.service`.
std::string UnitFile();

// The unit's text for the program `exe`, with standard output and error
// appended to `logFile`. `xdgDataHome` (when not empty) is handed to the
// daemon so that it finds the same data home as the caller. Refuses paths
// with control characters, which a unit file cannot carry.
[[nodiscard]] Result<std::string> UnitText(std::string_view exe, std::string_view logFile,
                                           std::string_view xdgDataHome);

// The installed unit's text; "" when there is none, it cannot be read, or
// `VESK_HOME` is set.
std::string QueryUnit();
// Whether the unit is installed (for `status`).
bool Installed();
// The program the installed unit runs, or "".
std::string AutoStartProgram();
// The program named by a unit's `ExecStart=` line, or "".
std::string ProgramOf(std::string_view unitText);

// `install`: refuses an isolated home and a machine whose user manager does
// not answer; then stops any running service, writes and enables the unit,
// starts it and waits until the service answers; then installs Claude Code's
// status plugin (a failure there is only printed).
[[nodiscard]] Status Install(const config::Config& cfg, const Deps& deps = {});
// `uninstall`: stops the service, removes the unit, and (default home only)
// the status plugin and the status-line wrapper. Prints what it did.
void Uninstall(config::Config& cfg, const Deps& deps = {});

// Writes and enables the unit, then starts it through the user manager.
// A refused registration leaves no unit file behind.
[[nodiscard]] Status InstallAutoStart(const config::Config& cfg, const Deps& deps = {});
// Disables and removes the unit; nothing with `VESK_HOME` set. Outcomes of
// `systemctl` are ignored.
void UninstallAutoStart(const Deps& deps = {});

}  // namespace vesk::autostart
