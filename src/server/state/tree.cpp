/*
 * Answers which session is the parent of which from two sources, the saved list and an in-memory
 * table of expectations, and works out a folder's git branch and project. Parent links are
 * followed upward for a bounded number of steps, so a cycle in the data cannot hang a caller.
 * `Set` enters the list while it holds `mu_`; the other methods call the list with `mu_` free, and
 * a change must keep that order. The folder helpers share one upward search for `.git`, after
 * which the branch comes from `HEAD` and the project from the path alone. Branches are cached for
 * the whole process under a mutex of their own.
 */
#include "server/state/tree.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/strings.h"
#include "config/files.h"
#include "server/state/overview.h"

namespace vesk::server {
namespace {

constexpr int kMaxWalk = 50;
constexpr int kGitLevels = 12;  // the folder and at most 11 ancestors

}  // namespace

// ---- the tree -----------------------------------------------------------------

Status Tree::Set(std::string_view session, std::string_view parent) {
  if (session.empty() || parent.empty() || session == parent) return {};
  // Held across the list's update, so that `Forget` or `Reparent` cannot slip in between finding
  // the session unlisted and recording the expectation. The callback must not call a `Tree` method
  // that locks, as `mu_` is not recursive.
  std::lock_guard lock(mu_);
  bool listed = false;
  // The callback answers false both for an unlisted session and for an unchanged parent; `listed`
  // tells the two apart afterwards.
  Status st = list_->Update([&](sessions::Entries& m) {
    auto it = m.find(session);
    if (it == m.end()) return false;
    listed = true;
    if (it->second.parent == parent) return false;
    it->second.parent = std::string(parent);
    return true;
  });
  // A repeated call replaces the expectation and restarts its age.
  if (!listed) pending_[std::string(session)] = {std::string(parent), now()};
  return st;
}

std::string Tree::ParentOf(std::string_view session) {
  if (session.empty()) return {};
  // A listed entry decides even when its parent is empty; the expectation is then not consulted.
  if (auto e = list_->Get(session)) return e->parent;
  std::lock_guard lock(mu_);
  auto it = pending_.find(session);
  return it == pending_.end() ? std::string() : it->second.parent;
}

bool Tree::IsDirectChildOf(std::string_view session, std::string_view parent) {
  if (session.empty() || parent.empty()) return false;
  std::string p = ParentOf(session);
  // For kid -> mid (archived) -> root, `p` starts as mid, moves on to root and is compared there,
  // so kid is a direct child of root and not of mid. An ancestor the list does not hold counts as
  // not archived. Cycles that miss `session` itself end at the step limit.
  for (int i = 0; i < kMaxWalk; ++i) {
    if (p.empty() || p == session) return false;
    auto e = list_->Get(p);
    if (e && e->archived != 0) {
      p = e->parent;  // an archived parent hands its children to its own parent
      continue;
    }
    return p == parent;
  }
  return false;
}

std::vector<std::string> Tree::DirectChildrenOf(std::string_view session) {
  if (session.empty()) return {};
  std::vector<std::string> candidates;
  std::unordered_set<std::string> seen;
  for (const sessions::Item& it : list_->All())
    if (it.archived == 0 && seen.insert(it.session).second) candidates.push_back(it.session);
  {
    // The block ends before the filter below, because `IsDirectChildOf` reaches `ParentOf`, which
    // may take `mu_` again.
    std::lock_guard lock(mu_);
    for (const auto& [id, _] : pending_)
      if (seen.insert(id).second) candidates.push_back(id);
  }
  std::vector<std::string> out;
  for (const std::string& c : candidates)
    if (IsDirectChildOf(c, session)) out.push_back(c);
  return out;
}

void Tree::Forget(std::string_view session) {
  std::lock_guard lock(mu_);
  if (auto it = pending_.find(session); it != pending_.end()) pending_.erase(it);
}

void Tree::Reparent(std::string_view oldParent, std::string_view newParent) {
  if (oldParent.empty() || newParent.empty() || oldParent == newParent) return;
  std::lock_guard lock(mu_);
  // Only expectations change here, and they keep their age. The id check stops a session from
  // becoming its own parent: with n -> root and heir -> root, moving root to heir gives n -> heir
  // and leaves heir -> root.
  for (auto& [id, w] : pending_)
    if (w.parent == oldParent && id != newParent) w.parent = std::string(newParent);
}

void Tree::ArrangeWithPeers(std::vector<Row>& rows, const std::vector<live::Session>& live, bool hasPeers,
                            const std::vector<sessions::Item>& items) {
  (void)live;  // live records carry no parent of their own
  // Keys and values are views into `items` and, further down, into `expected`; both must stay
  // unchanged until the rows are filled.
  std::unordered_map<std::string_view, std::string_view> parentOf;
  std::unordered_set<std::string_view> listed;
  parentOf.reserve(items.size());
  listed.reserve(items.size());
  for (const sessions::Item& it : items) {
    listed.insert(it.session);
    if (!it.parent.empty()) parentOf.emplace(it.session, it.parent);
  }
  // Holds copies because entries of `pending_` may be erased at once or by another thread later.
  // It is filled completely before views are taken, since growth would move the strings.
  std::vector<std::pair<std::string, std::string>> expected;
  {
    std::lock_guard lock(mu_);
    const auto cut = now() - kPendingAge;
    for (auto it = pending_.begin(); it != pending_.end();) {
      // An expectation dropped now still counts for this pass.
      expected.emplace_back(it->first, it->second.parent);
      if (it->second.at < cut) it = pending_.erase(it);
      else ++it;
    }
  }
  // `emplace` keeps an existing key, so a parent from the list wins; a listed session without a
  // parent still takes the expected one.
  for (const auto& [id, parent] : expected) parentOf.emplace(id, parent);

  std::unordered_set<std::string_view> rowIDs;
  rowIDs.reserve(rows.size());
  for (const Row& r : rows) rowIDs.insert(r.id());

  for (Row& r : rows) {
    r.parent.clear();
    r.directParent.clear();
    const std::string& id = r.id();
    if (id.empty()) continue;
    auto up = parentOf.find(id);
    std::string_view top, direct;
    // With A -> B -> C and rows A and C, B is passed over and C becomes both direct parent and
    // top. If B is a row too, A gets B as direct parent and C as top.
    for (int i = 0; i < kMaxWalk && up != parentOf.end(); ++i) {
      std::string_view p = up->second;
      if (p.empty()) break;
      if (p == id) {
        // Drops what was already found: for loopA -> loopB -> loopA, loopB had been taken on the
        // first step, and the row now ends up without a parent.
        top = direct = {};  // a cycle through the row
        break;
      }
      bool visible = rowIDs.contains(p) || (hasPeers && !listed.contains(p));
      if (visible) {
        if (direct.empty()) direct = p;
        top = p;
      }
      up = parentOf.find(p);
    }
    r.parent = std::string(top);
    r.directParent = std::string(direct);
  }
}

// ---- folders ------------------------------------------------------------------

namespace {

enum class GitKind { kNone, kDir, kFile };

struct GitAt {
  GitKind kind = GitKind::kNone;
  std::string holder;  // the folder that holds `.git`
};

// The nearest `.git` at or above `folder` within `kGitLevels` levels.
GitAt FindGit(std::string folder) {
  for (int i = 0; i < kGitLevels; ++i) {
    struct stat st {};
    std::string git = folder == "/" ? "/.git" : folder + "/.git";
    // `stat` follows links, so a `.git` that links to a directory counts as a directory; whatever
    // else exists is treated as a file.
    if (::stat(git.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return {GitKind::kDir, folder};
      return {GitKind::kFile, folder};
    }
    if (folder == "/") break;
    folder = config::DirOf(folder);
  }
  return {};
}

// The git directory a `.git` file names, absolute; "" when unreadable or
// without a `gitdir:` line.
std::string GitDirOfFile(const std::string& holder) {
  auto bytes = config::ReadFile(holder + "/.git");
  if (!bytes) return {};
  // `(?m)` lets `^` match at any line, so the entry need not come first. The trim below also
  // removes a trailing carriage return.
  static const RE2 re("(?m)^gitdir:\\s*(.+)$");
  std::string dir;
  if (!RE2::PartialMatch(*bytes, re, &dir)) return {};
  dir = std::string(TrimSpace(dir));
  if (dir.empty()) return {};
  // A relative entry starts at the folder holding the `.git` file: `../main/.git/modules/sub` in
  // `/t/sub` becomes `/t/sub/../main/.git/modules/sub` before cleaning.
  if (dir.front() != '/') dir = holder + "/" + dir;
  return config::CleanPath(dir);
}

std::string LastElement(std::string_view path) {
  if (path.empty()) return {};
  return std::string(config::BaseOf(config::CleanPath(path)));
}

struct BranchHit {
  std::chrono::steady_clock::time_point at;
  std::string name;
};

std::mutex branchMu;
std::unordered_map<std::string, BranchHit>& BranchCache() {
  static auto* cache = new std::unordered_map<std::string, BranchHit>();  // lives for the process
  return *cache;
}

std::string ReadBranch(const std::string& folder) {
  GitAt g = FindGit(config::CleanPath(folder));
  std::string gitDir;
  switch (g.kind) {
    case GitKind::kNone: return {};
    case GitKind::kDir: gitDir = g.holder == "/" ? "/.git" : g.holder + "/.git"; break;
    case GitKind::kFile: gitDir = GitDirOfFile(g.holder); break;
  }
  if (gitDir.empty()) return {};
  auto head = config::ReadFile(gitDir + "/HEAD");
  if (!head) return {};
  // The trim is needed for the full match, as `.` does not match the newline that ends `HEAD`.
  std::string text(TrimSpace(*head));
  static const RE2 ref("^ref:\\s*refs/heads/(.+)$");
  std::string name;
  // Slashes in the name stay: `ref: refs/heads/feature/x` gives `feature/x`.
  if (RE2::FullMatch(text, ref, &name)) return name;
  return text.size() < 8 ? text : text.substr(0, 7);  // a detached head
}

}  // namespace

std::string BranchOf(std::string_view folder) {
  if (folder.empty() || folder.front() != '/') return {};
  std::string key(folder);
  // Taken before the files are read, so an entry ages from the start of the call. Empty names are
  // cached as well, which spares a folder without git the repeated search.
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(branchMu);
    auto it = BranchCache().find(key);
    if (it != BranchCache().end() && now - it->second.at < std::chrono::seconds(30)) return it->second.name;
  }
  // Two callers may therefore read the same folder at once; the one that stores last wins.
  std::string name = ReadBranch(key);  // no lock held while reading files
  std::lock_guard lock(branchMu);
  BranchCache()[key] = {now, name};
  return name;
}

std::string ProjectOf(std::string_view folder) {
  if (folder.empty() || folder.front() != '/') return std::string(config::BaseOf(folder));
  GitAt g = FindGit(config::CleanPath(folder));
  switch (g.kind) {
    case GitKind::kNone: return LastElement(folder);
    case GitKind::kDir: return LastElement(g.holder);
    case GitKind::kFile: {
      std::string dir = GitDirOfFile(g.holder);
      std::replace(dir.begin(), dir.end(), '\\', '/');
      // `/t/main/.git/worktrees/wt` is cut to `/t/main` and gives `main`. An unreadable `.git`
      // file or a path without `/.git/` falls back to the folder that holds the file.
      if (size_t at = dir.find("/.git/"); at != std::string::npos) return LastElement(dir.substr(0, at));
      return LastElement(g.holder);
    }
  }
  return LastElement(folder);
}

bool IsDir(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int64_t SizeOf(const std::string& path) {
  struct stat st {};
  // -1 keeps a missing file apart from an empty one, which gives 0.
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

}  // namespace vesk::server
