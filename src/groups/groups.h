// Session groups: the user's named sections of the session list, each with a
// pinned flag and the project folders bound to it, kept in `groups.json` of
// the data home. The whole list carries one stamp for the host group's
// last-writer-wins sync.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/schema.h"
#include "jsx/jsx.h"

namespace vesk::groups {

inline constexpr size_t kMaxGroups = 200;
inline constexpr size_t kMaxProjects = 100;
inline constexpr size_t kMaxNameUnits = 30;      // UTF-16 units
inline constexpr size_t kMaxProjectUnits = 120;  // UTF-16 units
inline constexpr std::string_view kUngrouped = "__ungrouped__";

struct Group {
  std::string name;
  bool pinned = false;
  std::vector<std::string> projects;

  bool operator==(const Group&) const = default;
};

// The JSON form the store writes and the overview carries: `name`, then
// `pinned` and `projects` when set.
jsx::ObjectPtr ToJSON(const Group& g);

// The store's refusals. Callers tell them apart with the `Is...` tests.
Error ErrExists();    // "已存在同名分类"
Error ErrNotFound();  // "分类不存在"
Error ErrLimit();     // "分类数量已达上限"
bool IsErrExists(const Error& e);
bool IsErrNotFound(const Error& e);
bool IsErrLimit(const Error& e);

struct CleanedName {
  std::string name;
  std::string error;  // empty when the name is valid
};
// Line breaks and tabs become blanks, other controls go, white space is
// trimmed; then the name must be non-empty, at most 30 UTF-16 units and not
// the reserved "__ungrouped__".
CleanedName CleanName(std::string_view name);

// Controls removed and white space trimmed; empty (rejected) when nothing is
// left or the path is longer than 120 UTF-16 units.
std::string CleanProject(std::string_view path);
// Cleaned, distinct, accepted paths in order, at most 100.
std::vector<std::string> CleanProjects(const std::vector<std::string>& paths);
// The valid list the store would hold: names cleaned and distinct, projects
// cleaned and held by the first group only, at most 200 groups.
std::vector<Group> SanitizeItems(const std::vector<Group>& items);

// The current time in Unix milliseconds; injectable for tests.
using NowFn = std::function<int64_t()>;

struct GroupsSnapshot {
  std::vector<Group> items;
  int64_t stamp = 0;
};

// The path of `groups.json` in a data home.
std::string File(std::string_view home);

// Thread-safe: one mutex held for each whole operation, the first load and
// the file write included. Groups handed out are copies. When the save after
// a change fails, the operation answers its empty results with the error and
// the change stays in memory.
class Store {
 public:
  explicit Store(std::string file, NowFn now = {});
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  GroupsSnapshot Snapshot();
  // Whether a group has exactly this name (not cleaned).
  bool Has(std::string_view name);
  // The first group, in display order, that holds the cleaned path.
  std::string MatchProject(std::string_view path);

  // What a change replaced, for taking it back when a later step of the
  // same request fails: the list and its stamp exactly as they were, so the
  // take-back never looks newer than a peer's change.
  struct Undo {
    std::vector<Group> items;
    int64_t updated = 0;
    std::map<std::string, config::RawMap, std::less<>> extras;
    int64_t madeAt = 0;  // the stamp the change made
  };

  struct AddResult {
    Group group;
    int64_t stamp = 0;
  };
  // Inserts at `index`, or appends when it is negative or past the end.
  [[nodiscard]] Result<AddResult> Add(std::string_view name, bool pinned,
                                      const std::vector<std::string>& projects, int index, Undo* undo = nullptr);

  struct EnsureResult {
    bool created = false;
    int64_t stamp = 0;
  };
  // `undo` is filled only when a group was created.
  [[nodiscard]] Result<EnsureResult> Ensure(std::string_view name, Undo* undo = nullptr);

  struct BindResult {
    bool changed = false;
    int64_t stamp = 0;
  };
  // Binds to the group the paths no group holds yet.
  [[nodiscard]] Result<BindResult> BindProjectsIfUnbound(std::string_view name,
                                                         const std::vector<std::string>& projects);

  struct RenameResult {
    std::string oldName;
    std::string newName;
    int64_t stamp = 0;
  };
  // `undo` is filled only when the name changed.
  [[nodiscard]] Result<RenameResult> Rename(std::string_view oldName, std::string_view newName,
                                            Undo* undo = nullptr);

  struct UpdateResult {
    Group group;
    int64_t stamp = 0;
  };
  [[nodiscard]] Result<UpdateResult> Update(
      std::string_view name, std::optional<bool> pinned,
      const std::optional<std::vector<std::string>>& projects);

  [[nodiscard]] Result<GroupsSnapshot> Reorder(const std::vector<std::string>& names);

  struct DeleteResult {
    Group group;
    int index = -1;
    int64_t stamp = 0;
  };
  [[nodiscard]] Result<DeleteResult> Delete(std::string_view name, Undo* undo = nullptr);
  // Puts back what a change replaced, while the store still holds what that
  // change made (a later change or sync stands).
  [[nodiscard]] Status Restore(const Undo& undo);

  struct AdoptResult {
    bool adopted = false;
    Status status;
  };
  // Adopts the host group's list when its stamp is above the local one; the
  // local stamp becomes exactly the given one.
  [[nodiscard]] AdoptResult ApplySync(const std::vector<Group>& items, int64_t stamp);
  // Adopts unconditionally (joining a group); a negative stamp becomes 0.
  [[nodiscard]] AdoptResult Inherit(const std::vector<Group>& items, int64_t stamp);
  // Empties the store, clears the stamp and every kept unknown member.
  [[nodiscard]] Status ResetGroup();

  std::string file() const { return file_; }

 private:
  // What a change starts from (and, for a reset, the guard).
  struct Kept {
    std::vector<Group> items;
    int64_t updated = 0;
    std::map<std::string, config::RawMap, std::less<>> extras;
    std::optional<config::SchemaGuard> guard;
  };

  void loadLocked();
  [[nodiscard]] Status saveLocked();
  Kept keepLocked() const { return {items_, updated_, itemExtras_, std::nullopt}; }
  // Saves; a failed save puts `before` back, so the same change asked again
  // writes.
  [[nodiscard]] Status commitLocked(Kept before);
  // `commitLocked`, and on success `undo` (when given) gets `before`.
  [[nodiscard]] Status commitLocked(Kept before, Undo* undo);
  void stampLocked();
  int findLocked(std::string_view name) const;
  void unbindProjectsLocked(size_t keep);

  const std::string file_;
  const NowFn now_;
  std::mutex mu_;
  bool loaded_ = false;                                            // guarded by mu_
  std::vector<Group> items_;                                       // guarded by mu_
  int64_t updated_ = 0;                                            // guarded by mu_
  config::SchemaGuard guard_;                                      // guarded by mu_
  std::map<std::string, config::RawMap, std::less<>> itemExtras_;  // guarded by mu_
};

// A new store for `File(home)`.
std::unique_ptr<Store> New(std::string_view home, NowFn now = {});

}  // namespace vesk::groups
