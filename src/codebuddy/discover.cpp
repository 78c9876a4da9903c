// Sessions the user ran with the agent outside Vesk: its transcripts under
// `projects` and its two session indexes, for the import list.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "acpruntime/provider.h"
#include "agent/provider.h"
#include "base/strings.h"
#include "codebuddy/home.h"
#include "codebuddy/provider.h"
#include "codebuddy/times.h"
#include "groups/project.h"
#include "jsx/jsx.h"

namespace vesk::codebuddy {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kMaxIndexFile = 4 << 20;
constexpr int64_t kScanLimit = 256 << 10;

// The first member of `names` that holds a text that is not blank, trimmed.
std::string firstStr(const jsx::Value& obj, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names)
    if (const std::string* s = jsx::Get(obj, n).AsString())
      if (std::string_view t = TrimSpace(*s); !t.empty()) return std::string(t);
  return {};
}

double fromNumber(double v) {
  if (!std::isfinite(v) || v <= 0) return 0;
  return v < 1e12 ? v * 1000 : v;
}

std::vector<std::string> sortedNames(const std::string& dir, bool folders, std::error_code* err = nullptr) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(".")) continue;
    std::error_code tec;
    if (it->is_directory(tec) != folders) continue;
    out.push_back(std::move(name));
  }
  if (err) *err = ec;
  std::ranges::sort(out);
  return out;
}

void parseIndexFile(const std::string& path, std::map<std::string, indexEntry>& into) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size > kMaxIndexFile)
    return;
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), {});
  Result<jsx::Value> doc = jsx::Decode(data);
  if (!doc) return;
  const jsx::List* list = doc->AsList();
  if (!list)
    for (std::string_view k : {"sessions", "entries", "items"})
      if ((list = jsx::Get(*doc, k).AsList())) break;
  if (!list) return;
  for (const jsx::Value& e : *list) {
    if (!e.AsObject()) continue;
    const std::string id = firstStr(e, {"sessionId", "session_id", "id"});
    if (!agent::ValidSessionID(id)) continue;
    indexEntry& got = into[id];
    if (got.title.empty()) got.title = firstStr(e, {"customTitle", "custom_title", "title", "summary"});
    if (got.workspace.empty()) got.workspace = firstStr(e, {"cwd", "workspace", "projectPath", "project_path"});
    std::vector<const jsx::Value*> times;
    for (std::string_view k : {"updatedAt", "updated_at", "lastActivityAt", "last_activity_at"})
      times.push_back(&jsx::Get(e, k));
    got.updatedAt = std::max(got.updatedAt, parseAnyTimestamp(times));
  }
}

double modMs(const struct stat& st) {
  return static_cast<double>(st.st_mtim.tv_sec) * 1000 + static_cast<double>(st.st_mtim.tv_nsec / 1000000);
}

std::string lastElement(std::string_view path) {
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

const jsx::Value& ownOrMessage(const jsx::Value& line, std::string_view key) {
  const jsx::Value& v = jsx::Get(line, key);
  const std::string* s = v.AsString();
  const jsx::List* l = v.AsList();
  if (v.IsAbsent() || (s && s->empty()) || (l && l->empty())) return jsx::Get(jsx::Get(line, "message"), key);
  return v;
}

}  // namespace

double parseAnyTimestamp(const std::vector<const jsx::Value*>& values) {
  for (const jsx::Value* v : values) {
    if (!v) continue;
    if (const std::string* s = v->AsString()) {
      std::string t(TrimSpace(*s));
      if (t.empty()) continue;
      // A plain decimal number first (strtod alone would also take hex,
      // "inf" and "nan").
      if (t.find_first_not_of("0123456789.+-eE") == std::string::npos) {
        char* end = nullptr;
        const double d = std::strtod(t.c_str(), &end);
        if (end == t.c_str() + t.size())
          if (double ms = fromNumber(d); ms > 0) return ms;
      }
      std::optional<int64_t> ms = rfc3339Ms(t, false);
      if (!ms) ms = rfc3339Ms(t, true);
      if (ms && *ms > 0) return static_cast<double>(*ms);
      continue;
    }
    if (jsx::IsNumber(*v))
      if (double ms = fromNumber(jsx::Num(*v)); ms > 0) return ms;
  }
  return 0;
}

std::map<std::string, indexEntry> readIndexSnapshots(const std::string& home) {
  std::map<std::string, indexEntry> out;
  parseIndexFile(home + "/sessions-index.json", out);
  parseIndexFile(home + "/sidebar-list-snapshot.json", out);
  for (const std::string& d : sortedNames(home, true)) {
    if (d == "projects" || d == "blobs" || d == "local_storage") continue;
    parseIndexFile(home + "/" + d + "/sidebar-list-snapshot.json", out);
  }
  return out;
}

std::string extractShortText(const jsx::Value& content) {
  std::string text;
  if (const std::string* s = content.AsString()) {
    text = *s;
  } else if (const jsx::List* parts = content.AsList()) {
    for (const jsx::Value& p : *parts) {
      const std::string* t = jsx::Get(p, "text").AsString();
      if (t && !jsx::Trim(*t).empty()) {
        text = *t;
        break;
      }
    }
  }
  for (size_t start = 0; start <= text.size();) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string_view line = jsx::Trim(std::string_view(text).substr(start, nl - start));
    if (!line.empty()) return acpruntime::InitialTitle("", line, "").first;
    start = nl + 1;
  }
  return {};
}

sessionMeta scanSessionMeta(const std::string& path) {
  sessionMeta m;
  std::ifstream in(path, std::ios::binary);
  if (!in) return m;
  std::string head(kScanLimit, '\0');
  in.read(head.data(), kScanLimit);
  head.resize(static_cast<size_t>(in.gcount()));
  auto takeUser = [&](const jsx::Value& content) {
    if (m.firstUserText.empty()) m.firstUserText = extractShortText(content);
  };
  for (size_t start = 0; start < head.size();) {
    size_t nl = head.find('\n', start);
    if (nl == std::string::npos) nl = head.size();
    Result<jsx::Value> v = jsx::Decode(std::string_view(head).substr(start, nl - start));
    start = nl + 1;
    if (!v || !v->AsObject()) continue;
    if (m.folder.empty()) m.folder = firstStr(*v, {"cwd", "workspace"});
    const std::string type = jsx::Str(jsx::Get(*v, "type"));
    if (type == "user") {
      m.hasConversation = true;
      takeUser(ownOrMessage(*v, "content"));
    } else if (type == "title" || type == "ai-title") {
      if (std::string t = firstStr(*v, {"title"}); !t.empty()) m.title = t;
    } else if (type == "session-meta") {
      if (m.title.empty()) m.title = firstStr(*v, {"title"});
    } else if (type == "message") {
      std::string role = AsciiLower(firstStr(*v, {"role"}));
      if (role.empty()) role = AsciiLower(firstStr(jsx::Get(*v, "message"), {"role"}));
      if (role == "user" || role == "assistant") m.hasConversation = true;
      if (role == "user") takeUser(ownOrMessage(*v, "content"));
    } else if (type == "assistant") {
      m.hasConversation = true;
    }
  }
  return m;
}

Result<std::vector<agent::DiscoveredSession>> Discover(const agent::Ctx& ctx) {
  const std::string home = Home();
  if (home.empty()) return std::vector<agent::DiscoveredSession>{};
  const std::map<std::string, indexEntry> index = readIndexSnapshots(home);
  std::map<std::string, agent::DiscoveredSession> found;
  auto make = [](const std::string& id, std::string title, const std::string& folder, double at) {
    return agent::DiscoveredSession{.Session = id,
                                    .Agent = "codebuddy",
                                    .Title = std::move(title),
                                    .Workspace = folder,
                                    .Group = groups::ProjectGroupFromWorkspace(folder),
                                    .UpdatedAt = at};
  };

  const std::string projects = home + "/projects";
  std::error_code ec;
  const std::vector<std::string> dirs = sortedNames(projects, true, &ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return Fail(Code::kUnknown, "读取 WorkBuddy 会话目录失败：" + ec.message());
  auto ended = [&] {
    return Fail(ctx.stop.stop_requested() ? Code::kCanceled : Code::kTimeout, "查找 WorkBuddy 会话已中止");
  };
  for (const std::string& d : dirs) {
    if (ctx.Done()) return ended();
    for (const std::string& name : sortedNames(projects + "/" + d, false)) {
      if (ctx.Done()) return ended();
      if (!name.ends_with(".jsonl")) continue;
      const std::string id = name.substr(0, name.size() - 6);
      if (!agent::ValidSessionID(id)) continue;
      const std::string path = projects + "/" + d + "/" + name;
      struct stat st{};
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) continue;
      sessionMeta meta = scanSessionMeta(path);
      if (!meta.hasConversation) continue;
      const indexEntry* ix = index.contains(id) ? &index.at(id) : nullptr;
      std::string folder = !meta.folder.empty() ? meta.folder : ix ? ix->workspace : "";
      std::string title = meta.title;
      if (title.empty() && ix) title = ix->title;
      if (title.empty()) title = meta.firstUserText;
      if (title.empty()) title = !folder.empty() ? lastElement(folder) : id.substr(0, 8);
      const double at = std::max(ix ? ix->updatedAt : 0.0, modMs(st));
      if (auto it = found.find(id); it != found.end() && it->second.UpdatedAt >= at) continue;
      found[id] = make(id, std::move(title), folder, at);
    }
  }
  for (const auto& [id, ix] : index) {
    if (found.contains(id)) continue;
    std::string title = !ix.title.empty() ? ix.title : lastElement(ix.workspace);
    if (title.empty()) continue;
    found[id] = make(id, std::move(title), ix.workspace, ix.updatedAt);
  }

  std::vector<agent::DiscoveredSession> out;
  out.reserve(found.size());
  for (auto& [id, s] : found) out.push_back(std::move(s));
  std::ranges::stable_sort(out, [](const auto& a, const auto& b) {
    if (a.UpdatedAt != b.UpdatedAt) return a.UpdatedAt > b.UpdatedAt;
    return a.Session < b.Session;
  });
  return out;
}

}  // namespace vesk::codebuddy
