// Where Claude Code keeps a session's transcript and its sub-agents', and the
// custom-title line that renames a session in Claude Code's own list.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>

#include "config/files.h"
#include "transcript/claude.h"
#include "transcript/dialects.h"
#include "transcript/fsutil.h"
#include "transcript/scan.h"
#include "transcript/text.h"
#include "transcript/transcript.h"

namespace vesk::transcript {

// Follows links, so a dangling link counts as missing; a folder counts as existing.
bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Puts exactly one slash after `a` if it lacks one: both "a" and "a/" with "b" give "a/b". An
// empty `a` gives `b` alone, hence a relative path.
std::string join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out.push_back('/');
  out.append(b);
  return out;
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  // A folder that cannot be opened looks the same to callers as an empty one.
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (const struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  // `readdir` promises no order; sorting makes the first match in `Path` and the order of equal
  // starts in `Agents` repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// Reads a whole file or nothing: one larger than `max` is refused, not cut.
std::optional<std::string> readSmall(const std::string& path, size_t max) {
  Result<File> f = File::Open(path);
  if (!f) return std::nullopt;
  Result<File::Info> info = f->Stat();
  if (!info || info->dir || info->size > static_cast<int64_t>(max)) return std::nullopt;
  std::string buf(static_cast<size_t>(info->size), '\0');
  Result<size_t> r = f->ReadAt(0, buf.data(), buf.size());
  if (!r) return std::nullopt;
  // The file may have shrunk since its size was taken, so the buffer is cut to what was really
  // read.
  buf.resize(*r);
  return buf;
}

namespace {

std::mutex pathMu;
// Maps a session id to its transcript path. Only hits are stored, and `Path` checks that the file
// still exists before it uses one.
std::map<std::string, std::string, std::less<>> pathCache;  // guarded by pathMu

// The root's folders as last listed, with the root's identity and change
// time then; guarded by rootMu.
std::mutex rootMu;
struct RootListing {
  std::string root;
  dev_t dev = 0;
  ino_t ino = 0;
  timespec mtime{};
  std::vector<std::string> names;
};
RootListing rootListing;

// The root's folders, listed again only when the root changed. Every
// overview build looks up the transcripts of child sessions that have none
// yet (or belong to another agent), and each lookup listed the root. A
// listing is kept only once the root has been still for a second: a folder
// added in the same clock tick as the listing leaves the time unchanged.
std::vector<std::string> rootEntries(const std::string& root) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return {};
  auto same = [&](const RootListing& l) {
    return l.root == root && l.dev == st.st_dev && l.ino == st.st_ino && l.mtime.tv_sec == st.st_mtim.tv_sec &&
           l.mtime.tv_nsec == st.st_mtim.tv_nsec;
  };
  {
    std::lock_guard lock(rootMu);
    if (same(rootListing)) return rootListing.names;
  }
  // The state was taken before this listing. If a folder is added in between, the stored time is
  // older than the root's, and the next call lists again. Taken afterwards, it could vouch for
  // names that are missing.
  std::vector<std::string> names = listDir(root);
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Whole seconds are compared, so the difference must be at least 2: a change at 100.9 is kept at
  // 102.1, but one at 100.0 is not yet kept at 101.9.
  if (now.tv_sec - st.st_mtim.tv_sec > 1) {
    std::lock_guard lock(rootMu);
    rootListing = {.root = root, .dev = st.st_dev, .ino = st.st_ino, .mtime = st.st_mtim, .names = names};
  }
  return names;
}

std::mutex startMu;
std::map<std::string, double, std::less<>> startCache;  // guarded by startMu

std::mutex titleMu;  // serialises custom-title appends of the process

// An empty `HOME` counts as unset and the user database is asked. If that fails too, the empty
// result makes `Root` a relative path.
std::string userHome() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  if (const struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

// The id becomes part of a file name. With neither slash nor dot allowed it cannot name another
// folder.
bool validAgentID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// "/p/abc.jsonl" becomes "/p/abc", the folder that holds `subagents`; a path without the ending is
// returned unchanged.
std::string withoutJSONL(std::string_view path) {
  constexpr std::string_view kExt = ".jsonl";
  if (path.size() >= kExt.size() && path.substr(path.size() - kExt.size()) == kExt)
    path.remove_suffix(kExt.size());
  return std::string(path);
}

// The time of the first line of a transcript, cached once known.
double startOf(const File& f, const std::string& path) {
  {
    std::lock_guard lock(startMu);
    if (auto it = startCache.find(path); it != startCache.end()) return it->second;
  }
  constexpr size_t kHead = 1 << 20;
  std::string buf(kHead, '\0');
  Result<size_t> r = f.ReadAt(0, buf.data(), buf.size());
  if (!r) return 0;
  std::string_view head(buf.data(), *r);
  size_t nl = head.find('\n');
  // A first line longer than 1 MiB, or still without its newline, gives 0 and is not cached, so a
  // later call tries again.
  if (nl == std::string_view::npos) return 0;
  double start = 0;
  if (Result<jsx::Value> v = jsx::Decode(head.substr(0, nl)); v && v->AsObject())
    start = parseTime(jsx::Get(*v, "timestamp"));
  // A complete first line settles the answer, so even the 0 of a line without a usable time is
  // stored. The lock is not held during the read.
  std::lock_guard lock(startMu);
  startCache[path] = start;
  return start;
}

}  // namespace

// `VESK_PROJECTS` names the projects folder itself, while `CLAUDE_CONFIG_DIR` names its parent.
// Both are read on each call, and empty values are skipped.
std::string Root() {
  if (const char* p = std::getenv("VESK_PROJECTS"); p && *p) return p;
  if (const char* c = std::getenv("CLAUDE_CONFIG_DIR"); c && *c) return join(c, "projects");
  return join(userHome(), ".claude/projects");
}

// Turns a workspace path into a folder name: "/home/a.b" gives "-home-a-b". The mapping loses
// information, since "/a-b" and "/a/b" both give "-a-b", so it cannot be reversed.
std::string EncodeDir(std::string_view workspace) {
  std::string out;
  out.reserve(workspace.size());
  size_t i = 0;
  while (i < workspace.size()) {
    char c = workspace[i];
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      out.push_back(c);
      ++i;
      continue;
    }
    size_t len;
    char32_t r = decodeRune(workspace, i, &len);
    // The dashes follow UTF-16 units, not bytes: "é" takes two bytes but gives one dash, while an
    // emoji above U+FFFF gives two.
    out += r >= 0x10000 ? "--" : "-";
    i += len;
  }
  return out;
}

bool ValidAgentID(std::string_view id) { return validAgentID(id); }

bool ValidSessionID(std::string_view id) {
  if (id.size() < 8 || id.size() > 64) return false;
  return validAgentID(id);
}

// Looks in the cache, then in the folders of the given workspaces in their order, then in each
// folder of the root. Gives an empty string when the id is invalid or nothing is found.
std::string Path(std::string_view sessionID, const std::vector<std::string>& workspaces) {
  if (!ValidSessionID(sessionID)) return {};
  const std::string id(sessionID);
  {
    std::string cached;
    {
      std::lock_guard lock(pathMu);
      if (auto it = pathCache.find(id); it != pathCache.end()) cached = it->second;
    }
    // A cached file may have been moved or deleted since; the search then runs again and its hit
    // replaces the entry.
    if (!cached.empty() && exists(cached)) return cached;
  }
  const std::string root = Root();
  const std::string file = id + ".jsonl";
  std::string found;
  for (const std::string& ws : workspaces) {
    if (ws.empty()) continue;
    std::string p = join(join(root, EncodeDir(ws)), file);
    if (exists(p)) {
      found = std::move(p);
      break;
    }
  }
  // Reached when no given workspace holds the file. If several folders do, the first by name wins.
  if (found.empty()) {
    for (const std::string& entry : rootEntries(root)) {
      std::string p = join(join(root, entry), file);
      if (exists(p)) {
        found = std::move(p);
        break;
      }
    }
  }
  // A miss is not remembered, so a transcript written later is found by the next call.
  if (found.empty()) return {};
  std::lock_guard lock(pathMu);
  pathCache[id] = found;
  return found;
}

// Makes the next `Path` call search again; otherwise a cached file that still exists would win
// whatever workspaces are passed.
void ForgetPath(std::string_view sessionID) {
  if (sessionID.empty()) return;
  std::lock_guard lock(pathMu);
  if (auto it = pathCache.find(sessionID); it != pathCache.end()) pathCache.erase(it);
}

std::string AgentFile(Format format, const std::string& path, std::string_view agentID) {
  if (path.empty() || !validAgentID(agentID)) return {};
  switch (format.dialect()) {
    case Dialect::kAgy:
      return agyAgentFile(path, agentID);
    case Dialect::kCodeBuddy:
      return {};
    case Dialect::kClaude:
      // Only builds the name, without checking that the file exists: "/p/abc.jsonl" with agent
      // "x1" gives "/p/abc/subagents/agent-x1.jsonl".
      return join(join(withoutJSONL(path), "subagents"), "agent-" + std::string(agentID) + ".jsonl");
  }
  return {};
}

std::vector<Agent> Agents(Format format, const std::string& path,
                          const std::set<std::string>& running) {
  if (path.empty()) return {};
  auto byStart = [](const Agent& a, const Agent& b) { return a.Start < b.Start; };
  switch (format.dialect()) {
    case Dialect::kAgy: {
      std::vector<Agent> agents = agyAgents(path);
      std::stable_sort(agents.begin(), agents.end(), byStart);
      return agents;
    }
    case Dialect::kCodeBuddy:
      return {};
    case Dialect::kClaude:
      break;
  }
  constexpr std::string_view kPrefix = "agent-";
  constexpr std::string_view kMeta = ".meta.json";
  const std::string dir = join(withoutJSONL(path), "subagents");
  std::vector<Agent> agents;
  // Runs parallel to `agents`, so the two must grow together and stay unsorted until the parent
  // pass is over.
  std::vector<bool> own;  // the meta file's own `finished` flag
  for (const std::string& name : listDir(dir)) {
    // The length check keeps the `substr` count below from wrapping around. The bare name
    // "agent-.meta.json" passes it with an empty id, which `validAgentID` then refuses.
    if (name.size() < kPrefix.size() + kMeta.size() || !name.starts_with(kPrefix) ||
        !name.ends_with(kMeta))
      continue;
    std::string id = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kMeta.size());
    if (!validAgentID(id)) continue;
    std::optional<std::string> body = readSmall(join(dir, name), 4 << 20);
    if (!body) continue;
    Result<jsx::Value> meta = jsx::Decode(*body);
    if (!meta || !meta->AsObject()) continue;
    Agent a;
    a.ID = id;
    bool finished = jsx::Truthy(jsx::Get(*meta, "finished"));
    // A `finished` flag in the meta file wins over `running`; without the flag, an agent counts as
    // finished unless it is in that set.
    a.Finished = finished || !running.contains(id);
    a.Description = jsx::Str(jsx::Get(*meta, "description"));
    a.Tool = jsx::Str(jsx::Get(*meta, "toolUseId"));
    a.Parent = jsx::Str(jsx::Get(*meta, "parentAgentId"));
    agents.push_back(std::move(a));
    own.push_back(finished);
  }
  // A running child keeps its parent running.
  for (bool changed = true; changed;) {
    changed = false;
    // One pass may not be enough: if a grandparent sorts before the parent, it is reopened only in
    // the next pass. Each change turns one flag to false and none turns back, so the loop ends
    // even when parents form a circle.
    for (const Agent& a : agents) {
      if (a.Finished) continue;
      for (size_t k = 0; k < agents.size(); ++k) {
        if (agents[k].ID == a.Parent && agents[k].Finished && !own[k]) {
          agents[k].Finished = false;
          changed = true;
        }
      }
    }
  }
  for (Agent& a : agents) {
    const std::string file = join(dir, "agent-" + a.ID + ".jsonl");
    Result<File> f = File::Open(file);
    // An agent without a readable transcript stays in the list, with its times left at their
    // defaults.
    if (!f) continue;
    Result<File::Info> info = f->Stat();
    if (!info) continue;
    a.At = static_cast<double>(info->mtimeNs / 1000000);
    a.Start = startOf(*f, file);
    // This must follow the parent pass, which may have reopened an agent that would otherwise get
    // no current activity.
    if (!a.Finished) {
      Doing d = doingOf(format, *f, file, info->size);
      a.Doing = std::move(d.name);
      a.Pending = std::move(d.pending);
    }
  }
  // Agents with equal starts, such as several with 0, keep their order by file name.
  std::stable_sort(agents.begin(), agents.end(), byStart);
  return agents;
}

Status AppendCustomTitle(const std::string& path, std::string_view sessionID,
                         std::string_view title) {
  // With any part missing, nothing is written and the call still reports success.
  if (path.empty() || sessionID.empty() || title.empty()) return {};
  // Marshalling escapes quotes and line breaks in the title, so the record stays on one line.
  Result<std::string> encoded = jsx::Marshal(jsx::Value(
      jsx::Obj({{"type", "custom-title"}, {"customTitle", title}, {"sessionId", sessionID}})));
  if (!encoded) return Fail(encoded.error());
  std::lock_guard lock(titleMu);
  return config::AppendRecord(path, *encoded);
}

}  // namespace vesk::transcript
