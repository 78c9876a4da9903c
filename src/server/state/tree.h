// The session tree over the session list (each entry's `parent` and
// `archived`), with the expected parents of sessions the list does not hold
// yet, and the folder helpers that name a row's branch and project.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "live/live.h"
#include "sessions/list.h"

namespace vesk::server {

struct Row;

class Tree {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Tree(sessions::List* list) : list_(list) {}
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  // Records `parent` on the listed entry, or as an expectation while the
  // session is not listed yet. Ignored when either is empty or both equal.
  // The answer is the list's save.
  [[nodiscard]] Status Set(std::string_view session, std::string_view parent);
  std::string ParentOf(std::string_view session);
  // Whether the nearest non-archived ancestor of `session` is `parent`.
  bool IsDirectChildOf(std::string_view session, std::string_view parent);
  std::vector<std::string> DirectChildrenOf(std::string_view session);
  // Expectations naming `oldParent` name `newParent` instead.
  void Reparent(std::string_view oldParent, std::string_view newParent);
  // Drops the expectation of a deleted session.
  void Forget(std::string_view session);
  // Fills `parent` (topmost visible ancestor) and `directParent` (nearest)
  // of every row. With peers, an ancestor the list does not hold may be a
  // session of another host and counts as visible.
  void ArrangeWithPeers(std::vector<Row>& rows, const std::vector<live::Session>& live, bool hasPeers,
                        const std::vector<sessions::Item>& items);

  // Expectations older than this are dropped.
  static constexpr std::chrono::hours kPendingAge{24};
  // Tests move the clock of the expectations.
  void setNowForTest(std::function<Clock::time_point()> now) { now_ = std::move(now); }

 private:
  struct WaitParent {
    std::string parent;
    Clock::time_point at;
  };
  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }

  sessions::List* const list_;
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::map<std::string, WaitParent, std::less<>> pending_;  // guarded by mu_
};

// The git branch of a folder, or "" (cached for 30 s per folder).
std::string BranchOf(std::string_view folder);
// The project name of a folder: the main working tree of a linked worktree
// or submodule, else the folder holding `.git`, else the folder itself.
std::string ProjectOf(std::string_view folder);
// An absolute path naming an existing directory.
bool IsDir(std::string_view path);
// Bytes of the file, -1 when it cannot be read.
int64_t SizeOf(const std::string& path);

}  // namespace vesk::server
