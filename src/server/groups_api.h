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

#include "server/server.h"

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
std::string AutoMatchGroup(Server::State& s, std::string_view workspace);
// Files a new session: under its parent's category, else the requested
// one (created when missing), else the one owning its project. A session
// without a stored entry yet gets it once the entry exists.
void ApplyNewSessionGroup(Server::State& s, std::string_view session, std::string_view workspace,
                          std::string_view parent, std::string_view requested);
// After every change of the category list: sync, publish, poke.
void AfterGroupsChange(Server::State& s);

void GroupsListAPI(Server::State& s, ReqCtx& c);
void GroupsAddAPI(Server::State& s, ReqCtx& c);
void GroupsRenameAPI(Server::State& s, ReqCtx& c);
void GroupsUpdateAPI(Server::State& s, ReqCtx& c);
void GroupsReorderAPI(Server::State& s, ReqCtx& c);
void GroupsDeleteAPI(Server::State& s, ReqCtx& c);
void SessionGroupAPI(Server::State& s, ReqCtx& c);

}  // namespace vesk::server
