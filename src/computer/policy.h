// The user's desktop-control policy in computer.json: whether the computer
// stays awake while it is controlled or watched ("preventSleep"), and the
// applications the user blocked ("blockedApps"). Beside them stand the
// built-in red-line applications (password managers, authenticators, wallets,
// the system's authorisation dialogs), which can never be controlled, read
// or unblocked. `CheckBlocked` is the one test an action's application and
// its output go through; the combined lists also go to the native helper.
//
// The file is a versioned store (config/schema.h): unknown top-level keys
// survive a rewrite, a newer file that does not decode is never
// overwritten, and an older damaged one is kept aside before the first save.
#pragma once

#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "computerapi/status.h"
#include "config/schema.h"

namespace vesk::computer {

// The red-line applications, in their fixed order (`System` set).
std::span<const computerapi::BlockedApp> SystemBlockedApps();

struct BlockCheck {
  bool blocked = false;
  std::string reason;  // the refusal, when blocked
};

class PolicyStore {
 public:
  // Loads `<dataDir>/computer.json`; a missing or damaged file gives the
  // defaults (awake on, nothing blocked). Never fails.
  explicit PolicyStore(std::string dataDir);
  PolicyStore(const PolicyStore&) = delete;
  PolicyStore& operator=(const PolicyStore&) = delete;

  bool PreventSleep() const;
  [[nodiscard]] vesk::Status SetPreventSleep(bool on);
  std::vector<computerapi::BlockedApp> CustomBlocked() const;
  // Red-line then custom bundle ids, trimmed, lower-cased, each once.
  std::vector<std::string> AllBlockedBundleIDs() const;
  // The red-line name keys (in table order), the red-line names, then the
  // custom names; trimmed, lower-cased, each once.
  std::vector<std::string> AllBlockedNames() const;
  // Blocks an application by bundle id, name, or both (an existing entry of
  // the same id, else name, is renamed); a red-line bundle id is already
  // blocked and stores nothing. The custom list after the change.
  [[nodiscard]] Result<std::vector<computerapi::BlockedApp>> AddBlockedApp(std::string_view bundleID,
                                                                          std::string_view name);
  // Unblocks by bundle id, else by name; refused for a red-line application.
  [[nodiscard]] Result<std::vector<computerapi::BlockedApp>> RemoveBlockedApp(std::string_view bundleID,
                                                                             std::string_view name);
  BlockCheck CheckBlocked(std::string_view bundleID, std::string_view appName) const;

 private:
  struct Data {
    bool preventSleep = true;
    std::vector<computerapi::BlockedApp> custom;
  };

  void load();
  [[nodiscard]] vesk::Status saveLocked();

  const std::string dir_;
  const std::string file_;
  mutable std::shared_mutex mu_;
  Data data_;                  // guarded by mu_
  config::SchemaGuard guard_;  // guarded by mu_
};

}  // namespace vesk::computer
