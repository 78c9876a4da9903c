/*
 * Installs the skill folder into each agent's skills folder, either as a written copy or as a link
 * to a source checkout, and later refreshes the written copies. Both ways build the new entry
 * under a temporary name beside the target and hand it to `swapInto`, so the target is not edited
 * in place. A marker file inside a copy tells the program's own folders from the user's; install
 * reports an unmarked folder as an error, while refresh silently leaves it. The embedded files
 * travel as a `Tree`, which is also what an existing copy is compared against.
 */
#include "skills/skills.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/config.h"
#include "config/files.h"

namespace vesk::skills {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kFileMode = 0644;
constexpr mode_t kDirMode = 0755;

// Uses lstat, so a dangling link counts as existing and a link is reported as a link, not as what
// it points to.
bool lexists(const std::string& path, struct stat* st = nullptr) {
  struct stat local {};
  return ::lstat(path.c_str(), st ? st : &local) == 0;
}

// Creates `dir` and its missing parents with mode 0755 (whatever the umask:
// the agents read these folders as instructions, so others may read but
// never write them).
Status makeDirs(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Error::FromErrno("mkdir " + dir, ENOTDIR));
  }
  if (std::string parent = config::DirOf(dir); parent != dir) TRY(makeDirs(parent));
  if (::mkdir(dir.c_str(), kDirMode) != 0) {
    if (errno == EEXIST) return {};
    return Fail(Error::FromErrno("mkdir " + dir, errno));
  }
  if (::chmod(dir.c_str(), kDirMode) != 0) return Fail(Error::FromErrno("chmod " + dir, errno));
  return {};
}

// O_EXCL makes the open fail on a path that already exists, so a file is never overwritten; the
// first error is the one returned, and an opened descriptor is closed on either outcome.
Status writeNewFile(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd < 0) return Fail(Error::FromErrno("open " + path, errno));
  Status st;
  if (::fchmod(fd, kFileMode) != 0) st = Fail(Error::FromErrno("chmod " + path, errno));
  while (st && !bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      st = Fail(Error::FromErrno("write " + path, errno));
      break;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0 && st) st = Fail(Error::FromErrno("close " + path, errno));
  return st;
}

std::string randomPart() {
  std::random_device rd;
  return fmt::format("{:08x}{:08x}", rd(), rd());
}

void removeAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Puts `staged` at `target` in one step. An existing target is exchanged
// atomically and then removed from the staging name; where the file system
// cannot exchange, the old copy is moved aside first and moved back when the
// final rename fails.
Status swapInto(const std::string& staged, const std::string& target) {
  if (!lexists(target)) {
    if (::rename(staged.c_str(), target.c_str()) != 0) {
      return Fail(Error::FromErrno("rename " + target, errno));
    }
    return {};
  }
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
    // When the old entry was a link, remove_all deletes the link itself and leaves the folder
    // behind it alone.
    removeAll(staged);  // now the previous copy
    return {};
  }
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    return Fail(Error::FromErrno("rename " + target, errno));
  }
  // A folder cannot be renamed onto a non-empty one, hence the detour; `target` is missing for a
  // moment between the two renames.
  const std::string old = staged + ".old";
  if (::rename(target.c_str(), old.c_str()) != 0) {
    return Fail(Error::FromErrno("rename " + target, errno));
  }
  if (::rename(staged.c_str(), target.c_str()) != 0) {
    // Saved first because moving the old copy back may overwrite errno.
    int err = errno;
    (void)::rename(old.c_str(), target.c_str());
    return Fail(Error::FromErrno("rename " + target, err));
  }
  removeAll(old);
  return {};
}

// Every folder that the tree's paths imply ("a/b/c.md" gives "a" and "a/b").
std::set<std::string, std::less<>> impliedDirs(const Tree& tree) {
  std::set<std::string, std::less<>> dirs;
  for (const auto& [path, content] : tree) {
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      if (slash > 0) dirs.insert(path.substr(0, slash));
    }
  }
  return dirs;
}

bool sameContent(const fs::path& file, uintmax_t size, const std::string& want) {
  if (size != want.size()) return false;
  auto got = config::ReadFile(file.string());
  return got && *got == want;
}

// Only the marker's presence counts, not its text. The lookup goes through `dir` when that is a
// link, so callers test for a link first.
bool hasMarker(const std::string& dir) {
  return lexists(dir + "/" + std::string(kMarkerName));
}

// "~/…" for a path inside the home folder, else the path itself.
std::string shown(const std::string& home, const std::string& path) {
  std::string h = config::CleanPath(home);
  // The slash test keeps siblings out: with home "/home/u", "/home/u/.codex" becomes "~/.codex"
  // but "/home/u2/x" stays whole.
  if (h != "/" && path.size() > h.size() && path.starts_with(h) && path[h.size()] == '/') {
    return "~/" + path.substr(h.size() + 1);
  }
  return path;
}

bool isFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isExistingDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Replaces `target` with a link to `to`.
Status linkInto(const std::string& target, const std::string& to) {
  // The temporary name sits in the target's own folder because a rename cannot cross file systems.
  const std::string staged = config::DirOf(target) + "/.vesk-skill-tmp-" + randomPart();
  if (::symlink(to.c_str(), staged.c_str()) != 0) {
    return Fail(Error::FromErrno("symlink " + staged, errno));
  }
  Status st = swapInto(staged, target);
  if (!st) ::unlink(staged.c_str());
  return st;
}

}  // namespace

Tree EmbeddedTree() {
  Tree tree;
  for (const auto& [path, content] : EmbeddedFiles()) {
    // `WriteSkillFS` adds the marker itself with `writeNewFile`, which would fail if the tree had
    // already supplied one.
    if (path.empty() || path == kMarkerName) continue;
    tree.emplace(std::string(path), std::string(content));
  }
  return tree;
}

std::vector<Target> SkillTargets(const std::string& home) {
  std::vector<Target> out = {
      {"Claude Code", home + "/.claude/skills/vesk"},
      {"Antigravity", home + "/.gemini/config/skills/vesk"},
  };
  struct Optional {
    const char* label;
    const char* folder;
  };
  for (auto [label, folder] : {Optional{"Codex", ".codex"}, Optional{"CodeBuddy", ".codebuddy"},
                               Optional{"WorkBuddy", ".workbuddy"}}) {
    std::string agentHome = home + "/" + folder;
    // Follows links, so an agent folder that is a link to a folder counts; a plain file of that
    // name does not.
    if (isExistingDir(agentHome)) out.push_back({label, agentHome + "/skills/vesk"});
  }
  return out;
}

std::vector<std::string> InstalledSkillAgentLabels(const std::string& home) {
  std::vector<std::string> labels;
  for (const Target& t : SkillTargets(home)) labels.push_back(t.label);
  return labels;
}

// Walks up from the program's folder until one level has both files, so "/r/build/out/vesk" tries
// "/r/build/out", "/r/build" and then "/r"; the root itself is not tried.
std::string RepoSkillDir(const std::string& exe) {
  std::string dir = config::CleanPath(config::DirOf(exe));
  while (!dir.empty() && dir != "/" && dir != ".") {
    // `src/cmd/vesk/main.cpp` marks the root of this program's own sources.
    if (isFile(dir + "/skills/vesk/SKILL.md") && isFile(dir + "/src/cmd/vesk/main.cpp")) {
      return dir + "/skills/vesk";
    }
    std::string up = config::DirOf(dir);
    if (up == dir) break;
    dir = up;
  }
  return "";
}

Status WriteSkillFS(const std::string& target, const Tree& tree) {
  TRY(makeDirs(config::DirOf(target)));
  std::string tmpl = config::DirOf(target) + "/.vesk-skill-tmp-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(Error::FromErrno("mkdtemp " + tmpl, errno));
  const std::string staged = tmpl;
  // Collected in a lambda so that every early return, the ones inside TRY included, reaches the
  // single cleanup below.
  auto fill = [&]() -> Status {
    if (::chmod(staged.c_str(), kDirMode) != 0) {
      return Fail(Error::FromErrno("chmod " + staged, errno));
    }
    for (const std::string& dir : impliedDirs(tree)) TRY(makeDirs(staged + "/" + dir));
    for (const auto& [path, content] : tree) {
      // Matches ".." anywhere in the path, so a name such as "a..b.md" is refused too.
      if (path.empty() || path.starts_with('/') || path.find("..") != std::string::npos) {
        return Fail(Code::kInvalid, fmt::format("skill 里的路径不对：{}", path));
      }
      TRY(writeNewFile(staged + "/" + path, content));
    }
    TRY(writeNewFile(staged + "/" + std::string(kMarkerName), kMarkerText));
    return swapInto(staged, target);
  };
  Status st = fill();
  if (!st) removeAll(staged);
  return st;
}

bool SkillDirMatches(const std::string& dir, const Tree& tree) {
  const auto dirs = impliedDirs(tree);
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
  if (ec) return false;
  size_t matched = 0;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    const fs::directory_entry& entry = *it;
    std::string rel = entry.path().lexically_relative(dir).generic_string();
    // Compared with the full relative path, so a file of this name deeper down is checked like the
    // others.
    if (rel == kMarkerName) continue;
    fs::file_status st = entry.symlink_status(ec);
    if (ec) return false;
    if (fs::is_regular_file(st)) {
      auto want = tree.find(rel);
      uintmax_t size = entry.file_size(ec);
      if (ec || want == tree.end() || !sameContent(entry.path(), size, want->second)) return false;
      ++matched;
    } else if (fs::is_directory(st)) {
      if (!dirs.contains(rel)) return false;
    } else {
      return false;  // a link, or anything else we never write
    }
  }
  // A failed increment also turns the iterator into the end iterator, so the loop can stop on an
  // error that only this test sees.
  if (ec) return false;
  // Each file counted was found in the tree, so equal counts mean none is missing.
  return matched == tree.size();
}

Status SyncSkillTo(const std::string& target, const Tree& tree) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(Error::FromErrno("lstat " + target, errno));
  } else {
    // Tested before the marker, which would otherwise be looked up inside the folder the link
    // points to.
    if (S_ISLNK(st.st_mode)) return {};
    if (!hasMarker(target)) return {};  // the user's own folder
    if (SkillDirMatches(target, tree)) return {};
  }
  return WriteSkillFS(target, tree);
}

void SyncSkills(const std::string& home) {
  const Tree tree = EmbeddedTree();
  // An empty tree would differ from an existing marked copy and replace it with a folder holding
  // just the marker.
  if (tree.empty()) return;
  for (const Target& t : SkillTargets(home)) (void)SyncSkillTo(t.dir, tree);
}

Status InstallSkillTo(const std::string& home, const std::string& target,
                      const std::string& repoSkill) {
  (void)makeDirs(config::DirOf(target));
  struct stat st {};
  // A plain file at `target` is refused like an unmarked folder, as no marker can be found beneath
  // it.
  if (lexists(target, &st) && !S_ISLNK(st.st_mode) && !hasMarker(target)) {
    return Fail(Code::kExists, fmt::format("{} 已存在且不是链接，请先挪走", shown(home, target)));
  }
  if (repoSkill.empty()) return WriteSkillFS(target, EmbeddedTree());
  return linkInto(target, repoSkill);
}

Status InstallSkills(const std::string& home, const std::string& exe) {
  const std::string repo = RepoSkillDir(exe);
  std::string errors;
  for (const Target& t : SkillTargets(home)) {
    if (Status st = InstallSkillTo(home, t.dir, repo); !st) {
      if (!errors.empty()) errors += '\n';
      errors += st.error().message;
    }
  }
  if (!errors.empty()) return Fail(Code::kExists, std::move(errors));
  return {};
}

Status InstallSkill(const std::string& exe) {
  const std::string home = config::UserHome();
  // Returns on a failure at any target, so the line below is printed only when all of them
  // succeeded.
  TRY(InstallSkills(home, exe));
  fmt::print("已装好 skill「vesk」（{}），新开的会话生效\n",
             fmt::join(InstalledSkillAgentLabels(home), "、"));
  std::fflush(stdout);
  return {};
}

}  // namespace vesk::skills
