#include "agy/discover.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "agy/t3db.h"
#include "agy/titles.h"
#include "base/strings.h"
#include "config/files.h"
#include "groups/project.h"

namespace vesk::agy {
namespace {

constexpr size_t kAnnotationMax = 65536;
constexpr size_t kScanWindow = 262144;
constexpr size_t kTitleUnits = 30;

std::string trimmed(std::string_view s) { return std::string(jsx::Trim(s)); }

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The names in a folder; the errno of a failed open.
Result<std::vector<std::string>> listDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Fail(Error::FromErrno("open " + dir, errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

Error ctxError(const agent::Ctx& ctx) {
  if (ctx.stop.stop_requested()) return Error(Code::kCanceled, "操作已取消");
  return Error(Code::kTimeout, "扫描超时");
}

std::string lastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The first `units` UTF-16 units, "…" added when anything was cut.
std::string cutUnits(std::string_view s, size_t units) {
  size_t used = 0, i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    const size_t u = len == 4 ? 2 : 1;
    if (used + u > units) return std::string(s.substr(0, i)) + "…";
    used += u;
    i += len;
  }
  return std::string(s);
}

double modMs(const struct stat& st) {
  return static_cast<double>(st.st_mtim.tv_sec) * 1000.0 + static_cast<double>(st.st_mtim.tv_nsec / 1000000);
}

}  // namespace

std::vector<discoverRoot> discoverRoots() {
  std::vector<discoverRoot> roots;
  std::set<std::string> seen;
  auto add = [&](std::string home, std::string source, bool optional, std::vector<std::string> dbs = {}) {
    if (jsx::Trim(home).empty()) return;
    home = config::CleanPath(home);
    if (!seen.insert(pathDedupKey(home)).second) return;
    roots.push_back({std::move(home), std::move(source), optional, std::move(dbs)});
  };
  add(IsolatedHome(), "", true);
  add(Home(), "", false);
  add(desktopHome(), "desktop", true);
  for (discoverRoot& r : t3DiscoverRoots()) add(r.home, "t3", true, r.t3DBPaths);
  return roots;
}

std::pair<std::string, bool> cutProtoField(std::string_view line, std::string_view key) {
  if (!line.starts_with(key)) return {"", false};
  line.remove_prefix(key.size());
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  if (line.empty() || line.front() != ':') return {"", false};
  line.remove_prefix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return {std::string(line), true};
}

annotationMeta readAnnotationMeta(const std::string& home, std::string_view id) {
  annotationMeta m;
  const std::string path = config::CleanPath(home) + "/annotations/" + std::string(id) + ".pbtxt";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || static_cast<size_t>(st.st_size) > kAnnotationMax)
    return m;
  Result<std::string> text = config::ReadFile(path);
  if (!text || text->size() > kAnnotationMax) return m;
  m.title = parseAnnotationTitle(*text);
  int depth = 0;
  size_t start = 0;
  while (start <= text->size()) {
    size_t nl = text->find('\n', start);
    if (nl == std::string::npos) nl = text->size();
    const std::string_view raw(text->data() + start, nl - start);
    start = nl + 1;
    const int at = depth;
    depth = std::max(0, depth + braceDelta(raw));
    if (at != 0) continue;
    const std::string line = trimmed(raw);
    if (line.empty() || line.starts_with("#")) continue;
    if (auto [v, ok] = cutProtoField(line, "archived"); ok) {
      const std::string word = trimmed(std::string_view(v).substr(0, v.find('#')));
      if (word == "true" || word == "1") m.archived = true;
      continue;
    }
    auto decoded = [](const std::string& v) {
      auto [text, ok] = decodeProtoStrings(v);
      return ok ? trimmed(text) : std::string();
    };
    if (m.workspace.empty()) {
      auto f = cutProtoField(line, "workspace");
      if (!f.second) f = cutProtoField(line, "cwd");
      if (f.second) {
        m.workspace = decoded(f.first);
        continue;
      }
    }
    if (m.group.empty()) {
      auto f = cutProtoField(line, "group_id");
      if (!f.second) f = cutProtoField(line, "group");
      if (f.second) m.group = decoded(f.first);
    }
  }
  return m;
}

std::string extractPromptTitle(std::string_view content) {
  std::string inner;
  std::string_view text = content;
  if (RE2::PartialMatch(content, userRequestPattern(), &inner)) text = inner;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string title = NormalizeTitle(text.substr(start, nl - start));
    if (!title.empty()) return cutUnits(title, kTitleUnits);
    start = nl + 1;
  }
  return "";
}

std::string findGitRoot(const std::string& path) {
  std::string p = config::CleanPath(path);
  for (int i = 0; i < 8 && !p.empty(); ++i) {
    struct stat st {};
    if (::lstat((p == "/" ? std::string("/.git") : p + "/.git").c_str(), &st) == 0) return p;
    if (p == "/") break;
    p = config::DirOf(p);
  }
  return "";
}

std::string normalizeCandidateWorkspace(std::string_view raw, const std::string& home, bool folderHint) {
  if (!raw.starts_with("/")) return "";
  std::string path = config::CleanPath(raw);
  if (!home.empty()) {
    const std::string h = config::CleanPath(home);
    if (path == h || path.starts_with(h + "/")) return "";
  }
  if (path.find("/.gemini/") != std::string::npos) return "";
  struct stat st {};
  const bool there = ::stat(path.c_str(), &st) == 0;
  if ((!there && !folderHint) || (there && !S_ISDIR(st.st_mode))) path = config::DirOf(path);
  if (std::string git = findGitRoot(path); !git.empty()) return git;
  return path;
}

std::string extractWorkspaceFromText(std::string_view content, const std::string& home) {
  std::string found;
  if (!RE2::PartialMatch(content, workspaceLinePattern(), &found)) return "";
  found = trimmed(found);
  return found.empty() ? "" : normalizeCandidateWorkspace(found, home, true);
}

std::string extractWorkspaceFromArgs(const jsx::Value& args, const std::string& home) {
  static constexpr std::pair<std::string_view, bool> kKeys[] = {
      {"Workspace", true}, {"Cwd", true}, {"DirectoryPath", true}, {"SearchPath", true},
      {"Path", false},     {"TargetFile", false}};
  for (const auto& [key, hint] : kKeys) {
    const jsx::Value& v = jsx::Get(args, key);
    if (v.IsAbsent()) continue;
    const std::string text = trimmed(jsx::Str(v));
    if (text.empty()) continue;
    if (std::string w = normalizeCandidateWorkspace(text, home, hint); !w.empty()) return w;
  }
  return "";
}

transcriptMeta scanTranscriptMeta(const std::string& path, const std::string& home) {
  transcriptMeta m;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return m;
  std::string window;
  char buf[32768];
  while (window.size() < kScanWindow) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, kScanWindow - window.size()));
    if (n <= 0) break;
    window.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t start = 0;
  while (start < window.size()) {
    size_t nl = window.find('\n', start);
    if (nl == std::string::npos) nl = window.size();
    const std::string_view line(window.data() + start, nl - start);
    start = nl + 1;
    if (jsx::Trim(line).empty()) continue;
    Result<jsx::Value> v = jsx::Decode(line);
    if (!v || !v->AsObject()) continue;
    const std::string type = jsx::Str(jsx::Get(*v, "type"));
    const std::string content = jsx::Str(jsx::Get(*v, "content"));
    const jsx::List* calls = jsx::Get(*v, "tool_calls").AsList();
    if (type == "USER_INPUT") {
      m.realTurn = true;
      if (m.title.empty()) m.title = extractPromptTitle(content);
      if (m.workspace.empty()) m.workspace = extractWorkspaceFromText(content, home);
    } else if (type == "PLANNER_RESPONSE") {
      if (!jsx::Trim(content).empty() || (calls && !calls->empty())) m.realTurn = true;
      if (m.workspace.empty() && calls)
        for (const jsx::Value& c : *calls)
          if (std::string w = extractWorkspaceFromArgs(jsx::Get(c, "args"), home); !w.empty()) {
            m.workspace = std::move(w);
            break;
          }
    }
    if (m.realTurn && !m.title.empty() && !m.workspace.empty()) break;
  }
  return m;
}

Result<std::vector<discoveredCandidate>> discoverCandidates(const agent::Ctx& ctx) {
  std::vector<discoveredCandidate> out;
  std::map<std::string, size_t> byKey;
  t3Cache cache;
  for (const discoverRoot& root : discoverRoots()) {
    if (ctx.Done()) return Fail(ctxError(ctx));
    const std::string brain = root.home + "/brain";
    Result<std::vector<std::string>> names = listDir(brain);
    if (!names) {
      if (root.optional || !exists(brain)) continue;
      return Fail(names.error());
    }
    std::set<std::string> subagents;
    for (const std::string& name : *names) {
      if (ctx.Done()) return Fail(ctxError(ctx));
      if (name.starts_with(".") || !isDir(brain + "/" + name)) continue;
      Result<std::vector<std::string>> subs = listDir(brain + "/" + name + "/.system_generated/subagents");
      if (!subs) continue;
      for (const std::string& s : *subs) {
        if (s.starts_with(".") || !s.ends_with(".json")) continue;
        const std::string id = s.substr(0, s.size() - 5);
        // A session that names itself there is no subagent of its own.
        if (ValidSessionID(id) && !AsciiEqualFold(id, name)) subagents.insert(AsciiLower(id));
      }
    }
    std::optional<t3ThreadTable> t3;
    std::optional<summaryTable> summaries;
    if (root.source == "t3") t3 = loadT3MetaCached(ctx, root.t3DBPaths, cache);
    else summaries = readConversationSummaryGroupsForRoot(ctx, root);

    for (const std::string& name : *names) {
      if (ctx.Done()) return Fail(ctxError(ctx));
      if (name.starts_with(".") || !ValidSessionID(name) || !isDir(brain + "/" + name)) continue;
      const std::string key = AsciiLower(name);
      if (subagents.contains(key)) continue;
      // A copy into this home that has not finished is listed from its source.
      if (cloneIncomplete(root.home, name)) continue;
      auto have = byKey.find(key);
      if (have != byKey.end() && out[have->second].session.Source.empty()) continue;
      const std::string transcript = brain + "/" + name + "/.system_generated/logs/transcript_full.jsonl";
      struct stat st {};
      if (::stat(transcript.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) continue;
      const annotationMeta ann = readAnnotationMeta(root.home, name);
      if (ann.archived) continue;
      const t3ThreadMeta* tm = nullptr;
      if (t3)
        if (auto it = t3->find(key); it != t3->end()) tm = &it->second;
      if (tm && (tm->archived || tm->isSubagent)) continue;
      const transcriptMeta scan = scanTranscriptMeta(transcript, root.home);
      if (!scan.realTurn) continue;

      auto first = [](std::initializer_list<std::string_view> options) {
        for (std::string_view o : options)
          if (std::string t = trimmed(o); !t.empty()) return t;
        return std::string();
      };
      const std::string title0 = first({tm ? std::string_view(tm->title) : "", ann.title, scan.title});
      const std::string workspace = first({tm ? std::string_view(tm->workspace) : "", ann.workspace, scan.workspace});
      std::string title = title0;
      if (title.empty()) title = workspace.empty() ? name.substr(0, 8) : lastElement(workspace);
      std::string group = trimmed(ann.group);
      if (group.empty() && tm) group = trimmed(tm->projectName);
      if (group.empty() && summaries)
        if (auto it = summaries->find(name); it != summaries->end()) group = trimmed(it->second);
      if (group.empty()) group = groups::ProjectGroupFromWorkspace(workspace);

      discoveredCandidate c{.session = {.Session = name,
                                        .Agent = "agy",
                                        .Title = std::move(title),
                                        .Workspace = workspace,
                                        .Group = std::move(group),
                                        .Source = root.source,
                                        .UpdatedAt = modMs(st)},
                            .sourceHome = root.home};
      if (have == byKey.end()) {
        byKey.emplace(key, out.size());
        out.push_back(std::move(c));
      } else if (c.session.UpdatedAt > out[have->second].session.UpdatedAt) {
        out[have->second] = std::move(c);
      }
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const discoveredCandidate& a, const discoveredCandidate& b) {
    if (a.session.UpdatedAt != b.session.UpdatedAt) return a.session.UpdatedAt > b.session.UpdatedAt;
    return a.session.Session < b.session.Session;
  });
  return out;
}

Result<std::vector<agent::DiscoveredSession>> Discover(const agent::Ctx& ctx) {
  Result<std::vector<discoveredCandidate>> found = discoverCandidates(ctx);
  if (!found) return Fail(found.error());
  std::vector<agent::DiscoveredSession> out;
  out.reserve(found->size());
  for (discoveredCandidate& c : *found) out.push_back(std::move(c.session));
  return out;
}

}  // namespace vesk::agy
