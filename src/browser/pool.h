// The user's browser profiles: the built-in default one and up to 50 more,
// each with its own folder, logins and `Manager`, at most 8 browsers running
// at once (the idle one used longest ago sleeps to make room), the list in
// <home>/browser/profiles.json, and the sweep that empties the caches of
// profiles unused for three days.
//
//   auto pool = Pool::New(opts, 0);
//   auto info = pool->Create("工作");            // id "p-1a2b3c"
//   auto got = pool->Get("工作");                 // its Manager, made on first use
//   pool->Shutdown();
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "browser/manager.h"
#include "browser/profile.h"
#include "browserapi/records.h"

namespace vesk::browser {

// One created profile as profiles.json keeps it.
struct ProfileMeta {
  std::string id;
  std::string name;
  int64_t createdAt = 0;
  int64_t lastUsedAt = 0;  // omitted when 0
};

// A resolved profile reference.
struct ProfileRef {
  std::string id;
  std::string name;
  int64_t createdAt = 0;
  int64_t lastUsedAt = 0;
};

struct PoolGot {
  std::shared_ptr<Manager> manager;
  ProfileRef profile;
};

// Knobs for tests; the service sets none.
struct PoolTuning {
  std::function<std::shared_ptr<Manager>(Options)> factory;  // empty: `Manager::New`
  std::function<std::chrono::system_clock::time_point()> now;  // empty: the system clock
  std::function<bool(const std::string& dir)> profileAlive;   // behind `isProfileChromeAlive`
  bool noSweep = false;  // no sweep task (tests call `SweepCaches` themselves)
};

class Pool {
 public:
  // Loads the list, makes the default profile's Manager and, with a data
  // home, starts the cache sweep. `maxRunning` 0 or less means 8.
  static std::shared_ptr<Pool> New(Options base, int maxRunning, PoolTuning tuning = {});
  // Shuts down.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  std::shared_ptr<Manager> Default();
  [[nodiscard]] Result<std::string> SafeProfileDir(std::string_view id) const;
  // An id or a name, without regard to case; "", "default" and "默认" name
  // the default profile. No side effects.
  [[nodiscard]] Result<ProfileRef> Resolve(std::string_view ref);
  // The profile's Manager (made on first use); marks the profile used now.
  [[nodiscard]] Result<PoolGot> Get(std::string_view ref);
  [[nodiscard]] Result<browserapi::ProfileInfo> Create(std::string_view name);
  [[nodiscard]] Result<browserapi::ProfileInfo> Rename(std::string_view ref, std::string_view name);
  // Stops the profile's browser; the profile stays.
  [[nodiscard]] Result<browserapi::ProfileInfo> CloseProfile(std::string_view ref);
  [[nodiscard]] Status Delete(std::string_view ref);
  // The default profile first; with `reveal` `ws` is the real DevTools
  // address, else only the label of the proxy's.
  browserapi::ProfilesListResult List(bool reveal);
  // Every Manager's cached summary merged; takes no Manager lock.
  Summary GetSummary();
  void SetSessionResolver(std::function<std::pair<std::string, std::string>(std::string_view)> fn);
  void NotifyScreenLocked(bool locked, bool force);
  bool HasVideoSubscribers();
  // One pass of the cache sweep (the sweep task runs one every 12 hours).
  void SweepCaches();
  // Removes the folders of the profiles base that no record names: a
  // create or a delete cut short, and folders moved aside. Only after the
  // list was read cleanly; the sweep task runs it once at its start.
  void RemoveStrayFolders();
  // Closes every Manager and saves the last-use times; once. Their browsers
  // are asked to close only while `deadline` allows, and then killed.
  void Shutdown(std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

  struct Impl;

 private:
  explicit Pool(std::shared_ptr<Impl> impl);
  friend Impl& internals(const Pool& p);
  std::shared_ptr<Impl> impl_;
};

}  // namespace vesk::browser
