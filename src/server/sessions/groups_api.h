// Session categories: the category routes, the session action `group`, the
// category a new session gets, and the categories chosen for sessions that
// are still being created.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "server/core/core.h"

namespace vesk::server {

struct ReqCtx;

// Categories waiting for a session's stored entry (24 hours) or for the
// answer of a folder-trust prompt (30 minutes). Memory only; an expired
// entry goes when its own key is read.
class PendingGroups {
 public:
  using Clock = std::chrono::system_clock;
  explicit PendingGroups(std::function<Clock::time_point()> now = {}) : now_(std::move(now)) {}

  void Set(std::string_view session, std::string_view name);
  void Clear(std::string_view session);
  // Keeps the entry.
  std::string Peek(std::string_view session);
  std::string Take(std::string_view session);
  void SetTrust(int64_t pid, std::string_view name);
  std::string TakeTrust(int64_t pid);
  void Rename(std::string_view from, std::string_view to);
  void Remove(std::string_view name);

 private:
  struct Wait {
    std::string name;
    Clock::time_point at;
  };
  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }

  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::map<std::string, Wait, std::less<>> bySession_;  // guarded by mu_
  std::map<int64_t, Wait> byTrust_;                     // guarded by mu_
};

// The first category, in store order, that owns the workspace's project.
std::string AutoMatchGroup(SessionsPart& s, std::string_view workspace);
// Files a new session: under its parent's category, else the requested
// one (created when missing), else the one owning its project. A session
// without a stored entry yet gets it once the entry exists.
void ApplyNewSessionGroup(SessionsPart& s, std::string_view session, std::string_view workspace,
                          std::string_view parent, std::string_view requested);
// After every change of the category list: sync, publish, poke.
void AfterGroupsChange(SessionsPart& s);

void GroupsListAPI(SessionsPart& s, ReqCtx& c);
void GroupsAddAPI(SessionsPart& s, ReqCtx& c);
void GroupsRenameAPI(SessionsPart& s, ReqCtx& c);
void GroupsUpdateAPI(SessionsPart& s, ReqCtx& c);
void GroupsReorderAPI(SessionsPart& s, ReqCtx& c);
void GroupsDeleteAPI(SessionsPart& s, ReqCtx& c);
void SessionGroupAPI(SessionsPart& s, ReqCtx& c);

}  // namespace vesk::server
