// The user's arrangement of the session list: the order (first shown first)
// and the pins (most recently pinned first), kept in `order.json` of the data
// home. Each list carries its own stamp in Unix milliseconds; every local
// change stamps strictly above the previous stamp, and the host group's sync
// keeps the newer list on every host.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/schema.h"

namespace vesk::sessions {

// The current time in Unix milliseconds; injectable for tests.
using NowFn = std::function<int64_t()>;
int64_t NowMillis();

// At most this many ids per list, each at most `kMaxOrderIDBytes` long.
inline constexpr size_t kMaxOrderIDs = 2000;
inline constexpr size_t kMaxOrderIDBytes = 128;

// Trims white space; empty when the id is empty, longer than 128 bytes or
// holds a control byte (0-31, 127).
std::string CleanOrderID(std::string_view id);

// A stamp received from another host as JSON: an integer that fits 64 bits.
// Anything else is refused (nullopt) with a log line.
std::optional<int64_t> StampFromJSON(const jsx::Value& v);

// The next stamp of a list: now, or the present stamp plus one when that is
// not below now (saturating at the largest stamp).
int64_t NextStamp(int64_t present, int64_t now);

// A list with its stamp.
struct Stamped {
  std::vector<std::string> ids;
  int64_t stamp = 0;
};

// Results of the changing operations; `status` is the save's result (or the
// refusal of a read-only store).
struct SetResult {
  std::vector<std::string> order;
  int64_t stamp = 0;
  Status status;
};
struct PinResult {
  std::vector<std::string> pins;
  int64_t stamp = 0;
  bool changed = false;
  Status status;
};
struct ChangeResult {
  bool changed = false;
  Status status;
};
struct RemoveResult {
  bool orderChanged = false;
  bool pinsChanged = false;
  Status status;
};
struct AdoptResult {
  bool adopted = false;
  Status status;
};

// The path of `order.json` in a data home.
std::string OrderFile(std::string_view home);

// Thread-safe: one mutex held for each whole operation, the first load and
// the file write included. Lists handed out are copies. A change whose save
// fails is undone in memory, so the same change asked again writes.
class Order {
 public:
  // Nothing is read until the first operation.
  explicit Order(std::string file, NowFn now = {});
  Order(const Order&) = delete;
  Order& operator=(const Order&) = delete;

  Stamped Snapshot();
  std::vector<std::string> Get();
  Stamped PinsSnapshot();
  bool IsPinned(std::string_view id);

  // Replaces the whole order (cleaned) and stamps it, even when unchanged.
  [[nodiscard]] SetResult Set(const std::vector<std::string>& ids);
  // Appends the ids not yet in the order.
  [[nodiscard]] Status Ensure(const std::vector<std::string>& ids);
  // Moves `id` to the front, inserting it when new.
  [[nodiscard]] Status Prepend(std::string_view id);
  // Puts `newID` where `oldID` stands, in the order and in the pins.
  [[nodiscard]] Status Replace(std::string_view oldID, std::string_view newID);
  [[nodiscard]] PinResult SetPin(std::string_view id, bool pinned);
  [[nodiscard]] ChangeResult Unpin(const std::vector<std::string>& ids);
  [[nodiscard]] RemoveResult Remove(const std::vector<std::string>& ids);

  // Adopt a list from the host group when its stamp is above the local one;
  // the local stamp becomes exactly the given one.
  [[nodiscard]] AdoptResult ApplySync(const std::vector<std::string>& ids, int64_t stamp);
  [[nodiscard]] AdoptResult ApplyPinsSync(const std::vector<std::string>& ids, int64_t stamp);
  // Adopt unconditionally (joining a group); a negative stamp becomes 0.
  [[nodiscard]] AdoptResult Inherit(const std::vector<std::string>& ids, int64_t stamp);
  [[nodiscard]] AdoptResult InheritPins(const std::vector<std::string>& ids, int64_t stamp);
  // Empties both lists, clears both stamps and the kept unknown members.
  [[nodiscard]] Status ResetGroup();

  std::string file() const { return file_; }

 private:
  // The lists and stamps a change starts from (and, for a reset, the guard).
  struct Kept {
    std::vector<std::string> ids, pins;
    int64_t updated = 0, pinsUpdated = 0;
    std::optional<config::SchemaGuard> guard;
  };

  void loadLocked();
  [[nodiscard]] Status saveLocked();
  Kept keepLocked() const { return {ids_, pins_, updated_, pinsUpdated_, std::nullopt}; }
  // Saves; a failed save puts `before` back.
  [[nodiscard]] Status commitLocked(Kept before);
  int64_t nextTimestampLocked() const;
  int64_t nextPinsTimestampLocked() const;
  [[nodiscard]] AdoptResult applyLocked(std::vector<std::string>& list, int64_t& listStamp,
                                        const std::vector<std::string>& ids, int64_t stamp,
                                        bool force);

  const std::string file_;
  const NowFn now_;
  std::mutex mu_;
  bool loaded_ = false;            // guarded by mu_
  std::vector<std::string> ids_;   // guarded by mu_
  int64_t updated_ = 0;            // guarded by mu_
  std::vector<std::string> pins_;  // guarded by mu_
  int64_t pinsUpdated_ = 0;        // guarded by mu_
  config::SchemaGuard guard_;      // guarded by mu_
};

// A new order for `OrderFile(home)`.
std::unique_ptr<Order> NewOrder(std::string_view home, NowFn now = {});

}  // namespace vesk::sessions
