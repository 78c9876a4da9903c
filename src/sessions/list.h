// The session list: one `Entry` per session id, kept in `sessions.json` of
// the data home. The service builds one `List` at start and hands it to every
// provider; `Update` is the one way to change it.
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

namespace vesk::sessions {

// The summary carried into a session that continues another.
struct HandoffBrief {
  int64_t version = 0;
  std::string goal;
  std::vector<std::string> decisions;
  std::vector<std::string> touchedFiles;
  std::string nextStep;
  int64_t recentTurnsCount = 0;
  int64_t charCount = 0;

  bool operator==(const HandoffBrief&) const = default;
};

// Where a session was continued from (a hand-off).
struct ContinuedFrom {
  std::string sessionId;
  int64_t hostSlot = 0;
  std::string hostId;
  std::string hostName;
  std::string hostIcon;
  std::string agent;      // normalised agent kind of the source session
  std::string agentName;  // its display name
  std::string model;
  std::string cwd;
  std::string switchedAt;  // RFC 3339 with seconds and zone offset
  std::optional<HandoffBrief> handoffBrief;

  bool operator==(const ContinuedFrom&) const = default;
};

// The stored record of one session. Members in file order.
struct Entry {
  std::string title;
  std::string workspace;
  std::string parent;   // id of the session that started this one
  std::string group;    // session group name; empty for none
  double added = 0;     // Unix ms
  double archived = 0;  // Unix ms; zero while active
  std::string with;     // archived together with this ancestor
  std::string agent;    // provider kind; empty means Claude Code
  std::string backend;  // Claude Code only: "direct" or "fernhop"
  bool skipPermissions = false;
  bool requirePermissions = false;
  bool customTitle = false;
  std::string sourceTitle;
  std::string model;
  std::string effort;
  std::optional<bool> fast;  // absent: not chosen, which differs from false
  // Shared between copies; readers never change it, writers replace it.
  std::shared_ptr<const ContinuedFrom> continuedFrom;
};

// A session as providers receive it.
struct Item : Entry {
  std::string session;
};

// The live map that `Update` hands to its callback, ordered by id.
using Entries = std::map<std::string, Entry, std::less<>>;

// The path of `sessions.json` in a data home.
std::string File(std::string_view home);

// Thread-safe: every operation holds `mu_` for its whole run, the first load
// and the file write included.
class List {
 public:
  using Callback = std::function<bool(Entries&)>;

  // Nothing is read until the first operation.
  explicit List(std::string file);
  List(const List&) = delete;
  List& operator=(const List&) = delete;

  // A copy of the stored entry, or nullopt.
  std::optional<Entry> Get(std::string_view id);
  bool Has(std::string_view id);
  // Every session, by `added`, then by id.
  std::vector<Item> All();

  // Records the model choices of a session; an unknown or empty id, or
  // values equal to the stored ones, succeed without writing. A failed save
  // keeps the old choices.
  [[nodiscard]] Status SetModelPrefs(std::string_view id, std::string_view model,
                                     std::string_view effort, std::optional<bool> fast);

  // Runs `change` on the live map under the lock; when it answers true the
  // list is saved and the save's result returned. `change` must not call
  // back into this list. Changes stay in memory when it answers false; a
  // failed save puts the map back as it was, so the same change asked again
  // writes. A read-only list refuses without calling `change`.
  [[nodiscard]] Status Update(const Callback& change);
  // Counts the changes made so far (every `Update` and model choice), so a
  // reader can tell whether a copy it took is still current.
  uint64_t Changes();

  std::string file() const { return file_; }

 private:
  void loadLocked();
  [[nodiscard]] Status saveLocked();

  const std::string file_;
  std::mutex mu_;
  bool loaded_ = false;                                             // guarded by mu_
  Entries m_;                                                       // guarded by mu_
  config::SchemaGuard guard_;                                       // guarded by mu_
  bool wrapped_ = false;                                            // guarded by mu_
  std::map<std::string, config::RawMap, std::less<>> entryExtras_;  // guarded by mu_
  uint64_t changes_ = 0;                                            // guarded by mu_
};

// The stored JSON form of a hand-off origin (empty members left out).
jsx::ObjectPtr ToJSON(const ContinuedFrom& c);

// A new list for `File(home)`.
std::unique_ptr<List> New(std::string_view home);

// Every descendant of `id` in `m`, breadth first: the children sorted by id,
// then the grandchildren, and so on. A cycle of parents ends the walk; `id`
// itself is never in the result. Safe inside an `Update` callback.
std::vector<std::string> Kids(const Entries& m, std::string_view id);

// Codec of one entry, exposed for the tests and the benchmark.
// Decodes a JSON object as an `Entry`; nullopt when a member has the wrong
// type.
std::optional<Entry> decodeEntry(const jsx::Object& obj);
// The compact encoding, members in field order, empty ones left out.
[[nodiscard]] Result<std::string> encodeEntry(const Entry& e);

}  // namespace vesk::sessions
