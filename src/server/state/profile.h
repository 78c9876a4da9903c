// The user's profile (display name, avatar, recently used avatars) kept in
// `profile.json` of the data home, the built-in avatar pictures, and the
// profile and avatar routes.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/schema.h"
#include "jsx/jsx.h"

namespace vesk::server {

class Routes;

// The embedded avatar pictures (file name, bytes), from src/server/avatars.
std::span<const std::pair<std::string_view, std::string_view>> AvatarFiles();

struct UserProfile {
  std::string name;
  std::string fallbackName;
  std::string avatar;
  std::vector<std::string> recent;
  int64_t updatedAt = 0;
};
jsx::ObjectPtr ToJSON(const UserProfile& p);

// The group's copy of the profile.
struct GroupProfile {
  std::string name;
  std::string avatar;
  std::vector<std::string> recent;
  int64_t updatedAt = 0;
};

struct AvatarItem {
  std::string id;
  std::string name;
  std::string source = "builtin";
};

struct AvatarImage {
  std::string bytes;
  std::string type;
  int status = 200;
  std::string message;
};

struct AvatarID {
  std::string kind;  // "builtin" or "ipas"
  std::string key;
};
// Nothing for an invalid id; aliases are valid and kept as they are.
std::optional<AvatarID> ParseAvatarID(std::string_view id);
// Control characters out, trimmed, at most 40 UTF-16 units.
std::string CleanProfileName(std::string_view name);
// The current one first (when valid), then the valid ids of `list` once
// each, at most 8.
std::vector<std::string> CleanRecent(const std::vector<std::string>& list, std::string_view current);
// The account's full name from the user database, else its login name.
std::string DefaultSystemName();

class ProfileStore {
 public:
  explicit ProfileStore(std::string home);

  UserProfile Profile();
  [[nodiscard]] Result<UserProfile> Update(bool setName, std::string_view name, bool setAvatar,
                                           std::string_view avatar);
  bool SetInviteName(std::string_view name, bool onlyIfEmpty);
  GroupProfile GroupSnapshot(bool fill);
  bool ApplySync(const GroupProfile& p);
  bool ReplaceWithRemote(const GroupProfile& p, int64_t at);
  // After leaving or changing group: everything cleared, a random built-in
  // avatar, the members kept from the file dropped, saved.
  [[nodiscard]] Status ResetGroup();
  AvatarImage Image(std::string_view id);
  std::vector<AvatarItem> Batch(int64_t count, const std::set<std::string, std::less<>>& exclude);

  // A name that came with a relay invite; a stand-in for the account name.
  std::function<std::string()> inviteName;
  std::function<std::string()> fallbackName;

 private:
  struct Doc {
    std::string name;
    std::string avatar;
    std::vector<std::string> recent;
    int64_t updatedAt = 0;
  };
  std::string systemName();
  std::string defaultDisplayName();
  std::optional<AvatarImage> readCachedIpas(std::string_view key);
  int64_t nextTimestampLocked();
  [[nodiscard]] Status saveLocked();
  // For the changes the group brings, which have no one to answer: saves,
  // or logs the failure and puts `before` back (the next sync brings the
  // change again). Whether it saved.
  bool saveOrUndoLocked(Doc before);
  UserProfile profileLocked(std::string fallback);

  std::mutex mu_;
  std::string home_, file_, dir_;
  Doc doc_;                   // guarded by mu_
  config::SchemaGuard guard_;  // guarded by mu_
};

// A uniform random integer in [0, n); 0 for n < 2.
int64_t RandInt(int64_t n);

// GET and POST /api/profile, GET /api/avatar/list and /api/avatar/image.
void InstallProfileRoutes(Routes& r);

}  // namespace vesk::server
