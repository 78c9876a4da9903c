// The desktop shell's process interface: `vesk _app setup` (make sure a
// service of this program runs and answer the page address) and
// `vesk _app update` (check for and install a new version). Each prints one
// JSON object as its last line on standard output; the exit status is 1
// exactly when that object has an `error` member.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "update/manager.h"

namespace vesk::config {
class Config;
}
namespace vesk::jsx {
class Object;
}

namespace vesk::appcmd {

// This program's version (the build's).
std::string_view Version();

// The answer line: members in alphabetical order of their keys, with "<",
// ">" and "&" inside texts written as \u003c, \u003e and \u0026.
std::string AnswerLine(const jsx::Object& answer);

// --- _app setup ---------------------------------------------------------------

// What `AppSetup` does through other parts. Empty members get the real
// behaviour (packages `daemon`, `autostart`, `skills`, `clikit`).
struct SetupDeps {
  std::function<bool(const config::Config&)> stopService;
  // Whether the service answers, and its version text.
  std::function<std::pair<bool, std::string>(const config::Config&)> running;
  std::function<Status(const config::Config&)> start;
  std::function<bool(const config::Config&)> waitUp;
  std::function<std::string()> exe;
  std::function<std::string()> autoStartProgram;
  std::function<Status(const config::Config&)> installAutoStart;
  std::function<void()> uninstallAutoStart;
  // The installed desktop app that holds a program, or "".
  std::function<std::string(const std::string& program)> appOf;
  std::function<bool()> antigravityInstalled;
  std::function<bool()> anyAgentInstalled;
  std::function<void()> syncSkills;
};

// `_app setup [--take-over] [--remote]`. Prints the answer; returns the exit
// status.
int AppSetup(const config::Config& cfg, bool takeOver, bool remote, const SetupDeps& deps = {});

// Makes sure a service runs; with `checkVersion`, one of this program's
// version (another is stopped and replaced).
[[nodiscard]] Status StartCurrent(const config::Config& cfg, bool checkVersion,
                                  const SetupDeps& deps = {});

// --- _app update --------------------------------------------------------------

struct UpdateOptions {
  std::string home;     // data home
  std::string current;  // running version
  std::string target;   // release target name
  std::string app;      // installed desktop app holding this program, or ""
  std::string web;      // download page ("--from")
  std::vector<std::string> keys;  // release-verification public keys
  std::function<void(std::string_view step, double progress)> progress;
};

// The part of the update manager that `_app update` uses.
class Updater {
 public:
  virtual ~Updater() = default;
  // Reads the newest release now.
  [[nodiscard]] virtual Result<update::State> Check() = 0;
  struct Upgraded {
    std::optional<update::State> conflict;  // refused because of a conflict
    Status status;
  };
  // Installs `version` (empty: the newest) in one go.
  virtual Upgraded Upgrade(const std::string& version) = 0;
};

using UpdaterFactory = std::function<std::unique_ptr<Updater>(UpdateOptions)>;

// The update manager of package `update` with the page as its only source:
// what an empty factory builds.
std::unique_ptr<Updater> NewManagerUpdater(UpdateOptions o);

// `_app update <check|install> --from <page> [--version v]`: `words` are the
// words after "update". Prints the answer; returns the exit status. An empty
// factory builds the update manager of package `update` with the page as
// its only source.
int AppUpdate(std::span<const std::string> words, const UpdaterFactory& factory = {});

}  // namespace vesk::appcmd
