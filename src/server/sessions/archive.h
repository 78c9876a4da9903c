// Families of sessions, archiving and un-archiving them, the archived list
// and the shelf of archived sessions whose processes close a little later.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/provider.h"
#include "jsx/jsx.h"
#include "server/core/keylocks.h"
#include "server/core/core.h"
#include "sessions/list.h"

namespace vesk::server {

struct ReqCtx;

// The archived sessions waiting for their delayed close, by the id the
// archive was called for. One worker thread fires the due closes; the
// mutex is never held while `fire` runs.
class ArchiveShelf {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ArchiveShelf(std::function<void(const std::string& root)> fire);
  ~ArchiveShelf();
  ArchiveShelf(const ArchiveShelf&) = delete;
  ArchiveShelf& operator=(const ArchiveShelf&) = delete;

  // Schedules the close of `ids` after `delay`, replacing an earlier record
  // of `root`; false when the shelf is closed. A `firm` close goes ahead even
  // when a session turned busy meanwhile (its conversation went on elsewhere).
  bool Put(const std::string& root, std::vector<std::string> ids, Clock::duration delay, bool firm = false);
  // Removes the record of `root` and answers its ids (none when closed), and
  // whether its close is firm.
  std::vector<std::string> Take(const std::string& root, bool* firm = nullptr);
  // Drops the record of `id`, else `id` from the first record holding it.
  bool Cancel(std::string_view id);
  // Closed for good: nothing pending runs, nothing new is scheduled.
  void StopAll();

 private:
  struct Shelved {
    std::vector<std::string> ids;
    Clock::time_point due;
    bool firm = false;
  };
  void Loop(std::stop_token st);

  std::function<void(const std::string&)> fire_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool closed_ = false;                                 // guarded by mu_
  std::map<std::string, Shelved, std::less<>> waits_;  // guarded by mu_
  std::jthread worker_;                                 // started on first use
};

// The session itself, then its active descendants (breadth first).
std::vector<std::string> FamilyOf(const sessions::Entries& m, std::string_view id);
std::vector<std::string> Family(SessionsPart& s, std::string_view id);
// The per-session locks of `ids`, taken in byte order.
std::vector<KeyLocks::Held> HoldAll(SessionsPart& s, std::vector<std::string> ids);
// Archives `ids` at `at` (with `with` on all but `with` itself) or restores
// them (at 0); the overview is republished either way.
[[nodiscard]] Status SetArchived(SessionsPart& s, const std::vector<std::string>& ids,
                                 std::string_view with, double at);
// The session and every session archived along with it.
std::vector<std::string> RestoreSet(SessionsPart& s, std::string_view id);
// What a restore brought back besides the session itself.
struct Restored {
  int kids = 0;      // others restored with it
  std::string note;  // names a member that refused and stays archived; empty when none did
};
// The one restore path: the session and those archived along with it. A
// member that refuses stays archived; only the session's own refusal fails
// the whole.
std::expected<Restored, agent::Fail> UnarchiveSession(SessionsPart& s, const agent::Ctx& ctx,
                                                      std::string_view id);
// The delayed close of what the archive of `root` shelved.
void Shelve(SessionsPart& s, const std::string& root);
jsx::List ArchivedList(SessionsPart& s);
// Display data of an archived session: `agent`, `caps`, `canOpen`,
// `canType`, `cantTypeWhy` and `usage`, as far as known.
void ArchivedMeta(SessionsPart& s, const sessions::Item& it, jsx::Object& out);

void ArchiveSessionAPI(SessionsPart& s, ReqCtx& c);
void UnarchiveSessionAPI(SessionsPart& s, ReqCtx& c);
void ArchivedListAPI(SessionsPart& s, ReqCtx& c);

}  // namespace vesk::server
