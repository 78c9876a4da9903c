// The inside of a `Pool`, for the browser component's own files only.
//
// Locks, in the order they may be taken: `launchMu`, then `mu`, then a
// Manager's `lifeMu` (only ever tried), then that Manager's `mu`. `mu` is
// held across a Manager's construction and nothing else of a Manager's.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "browser/pool.h"
#include "config/schema.h"

namespace vesk::browser {

struct persistedProfiles {
  int64_t schemaVersion = 0;
  int64_t defaultUsedAt = 0;
  std::vector<ProfileMeta> profiles;
};

struct Pool::Impl : std::enable_shared_from_this<Pool::Impl> {
  Impl(Options base, int maxRunning, PoolTuning tuning);
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  int64_t nowMs() const;
  std::string listPath() const;
  std::string profilesBase() const;
  Result<std::string> safeProfileDir(std::string_view id) const;
  void logLine(std::string_view line) const;
  void loadProfiles();
  Status saveProfilesLocked();
  std::optional<ProfileRef> resolveMetaLocked(std::string_view ref) const;
  ProfileMeta* metaLocked(std::string_view id);
  std::string generateUniqueIDLocked(std::string_view name) const;
  bool isProfileChromeAlive(const std::string& dir) const;
  std::shared_ptr<Manager> makeManagerLocked(const ProfileRef& p, const std::string& dir);
  // The `beforeLaunch` hook of profile `id`: a release, or why no browser
  // may start now.
  Result<std::function<void()>> reserveLaunchSlot(const std::string& id);
  browserapi::ProfileInfo buildProfileInfo(const ProfileRef& p, const std::shared_ptr<Manager>& m, bool reveal);
  void sweepCaches();
  void runCacheSweep();
  // Moves a folder at `dir` (profile `id`'s) out of a new profile's way.
  Status moveAsideLocked(std::string_view id, const std::string& dir);
  // Removes the folders of the profiles base that no record names: what a
  // create that never reached the list left (a crash, a full disk).
  void removeStrayFolders();

  const std::string home;
  const Options baseOpts;
  const int maxRunning;
  const std::function<std::shared_ptr<Manager>(Options)> factory;
  const std::function<std::chrono::system_clock::time_point()> nowFn;
  const std::function<bool(const std::string&)> profileAliveFn;

  std::stop_source stopSweep;
  std::thread sweep;

  std::mutex launchMu;

  std::mutex mu;
  bool closed = false;                                                   // guarded by mu
  std::vector<ProfileMeta> metas;                                        // guarded by mu
  std::map<std::string, std::shared_ptr<Manager>, std::less<>> managers;  // guarded by mu
  std::map<std::string, int, std::less<>> launching;                     // guarded by mu
  std::map<std::string, std::shared_future<void>, std::less<>> pruning;  // guarded by mu
  int64_t defaultUsedAt = 0;                                             // guarded by mu
  bool usageDirty = false;                                               // guarded by mu
  std::function<std::pair<std::string, std::string>(std::string_view)> resolveSession;  // guarded by mu
  config::SchemaGuard guard;                                             // guarded by mu
  // The members of each listed profile this build does not know, by id.
  std::map<std::string, config::RawMap, std::less<>> metaExtras;         // guarded by mu
  // Every id the loaded list named, also of entries it dropped: their
  // folders are never taken for strays.
  std::set<std::string, std::less<>> listedIDs;                          // guarded by mu
  // The list was read as this build writes it (or there was none), so a
  // folder it does not name belongs to no profile.
  bool strayFoldersKnown = false;                                        // guarded by mu
};

inline Pool::Impl& internals(const Pool& p) { return *p.impl_; }

}  // namespace vesk::browser
