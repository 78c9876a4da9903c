#include "app/popout_logic.h"

#include <algorithm>

#include "config/files.h"
#include "core/env.h"
#include "core/json.h"

namespace vesk::desktop::app {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Slot(std::string_view url) {
  std::string s = QueryParam(url, "slot");
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return "0";
  size_t first = s.find_first_not_of('0');
  return first == std::string::npos ? "0" : s.substr(first);
}

bool IsAbsolutePath(std::string_view p) {
  if (p.starts_with('/') || p.starts_with('~') || p.starts_with("\\\\")) return true;
  return p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':' &&
         (p[2] == '/' || p[2] == '\\');
}

std::string LastComponent(std::string_view p) {
  size_t cut = p.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? p : p.substr(cut + 1));
}

// The stored value names of each group.
struct Names {
  const char* width;
  const char* height;
};
Names NamesOf(PopoutGroup g) {
  switch (g) {
    case PopoutGroup::kSession:
      return {"PopoutWidth", "PopoutHeight"};
    case PopoutGroup::kFile:
      return {"FilePopoutWidth", "FilePopoutHeight"};
    case PopoutGroup::kTool:
      return {"ToolPopoutWidth", "ToolPopoutHeight"};
  }
  return {"PopoutWidth", "PopoutHeight"};
}

bool SizeCounts(double v) { return v >= 1 && v <= 16384 && v == static_cast<int>(v); }

}  // namespace

PopoutKind PopoutKindOf(std::string_view url) {
  std::string v = QueryParam(url, "popout");
  if (v == "file") return PopoutKind::kFile;
  if (v == "browser") return PopoutKind::kBrowser;
  if (v == "computer") return PopoutKind::kComputer;
  if (v == "files") return PopoutKind::kFiles;
  return PopoutKind::kSession;
}

PopoutGroup GroupOf(PopoutKind kind) {
  switch (kind) {
    case PopoutKind::kSession:
      return PopoutGroup::kSession;
    case PopoutKind::kFile:
      return PopoutGroup::kFile;
    case PopoutKind::kBrowser:
    case PopoutKind::kComputer:
    case PopoutKind::kFiles:
      return PopoutGroup::kTool;
  }
  return PopoutGroup::kSession;
}

std::string PercentDecode(std::string_view t) {
  std::string out;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '+') {
      out += ' ';
    } else if (t[i] == '%' && i + 2 < t.size() && HexDigit(t[i + 1]) >= 0 && HexDigit(t[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(t[i + 1]) * 16 + HexDigit(t[i + 2]));
      i += 2;
    } else {
      out += t[i];
    }
  }
  return out;
}

std::string QueryParam(std::string_view url, std::string_view key) {
  size_t q = url.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = url.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (true) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    size_t eq = part.find('=');
    std::string_view name = part.substr(0, eq);
    if (name == key) return TrimSpace(PercentDecode(eq == std::string_view::npos ? "" : part.substr(eq + 1)));
    if (amp == std::string_view::npos) return {};
    query = query.substr(amp + 1);
  }
}

std::string NormalizeSessionId(std::string_view id) {
  std::string s = TrimSpace(id);
  if (s == "new" || s.starts_with("trust-") || s.starts_with("trust:")) return {};
  return s;
}

std::vector<std::string> NormalizeSessionIds(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const std::string& id : ids) {
    std::string s = NormalizeSessionId(id);
    if (!s.empty() && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  }
  return out;
}

std::string SessionIdFromUrl(std::string_view url) {
  size_t hash = url.find('#');
  if (hash == std::string_view::npos || hash + 1 >= url.size()) return {};
  std::string_view frag = url.substr(hash + 1);
  return NormalizeSessionId(frag.substr(0, frag.find('/')));
}

std::string PopoutKey(std::string_view url, PopoutKind kind) {
  std::string slot = Slot(url);
  switch (kind) {
    case PopoutKind::kSession:
      return {};
    case PopoutKind::kFile: {
      std::string rootKind = QueryParam(url, "rootKind"), rootId = QueryParam(url, "rootId"),
                  rel = QueryParam(url, "rel");
      if (!rootKind.empty() && !rootId.empty() && !rel.empty())
        return "file:root:" + slot + ":" + rootKind + ":" + rootId + ":" + rel;
      std::string path = QueryParam(url, "path");
      if (path.empty()) return {};
      if (IsAbsolutePath(path)) return "file:" + slot + ":" + path;
      return "file:" + slot + ":" + QueryParam(url, "sid") + ":" + path;
    }
    case PopoutKind::kBrowser:
      return "tool:browser:" + slot;
    case PopoutKind::kComputer:
      return "tool:computer:" + slot;
    case PopoutKind::kFiles: {
      std::string sid = QueryParam(url, "sid");
      return "tool:files:" + slot + ":" + (sid.empty() ? QueryParam(url, "dir") : sid);
    }
  }
  return {};
}

std::string PopoutTitle(std::string_view url, std::string_view pageTitle, PopoutKind kind) {
  std::string t = TrimSpace(pageTitle);
  for (std::string_view end : {" \u00B7 Vesk", " \u2014 Vesk"}) {
    if (t.ends_with(end)) {
      t = TrimSpace(std::string_view(t).substr(0, t.size() - end.size()));
      break;
    }
  }
  if (!t.empty() && t != "Vesk") return t;
  switch (kind) {
    case PopoutKind::kFile:
      for (const char* key : {"path", "name", "rel"})
        if (std::string n = LastComponent(QueryParam(url, key)); !n.empty()) return n;
      return "文件";
    case PopoutKind::kBrowser:
      return "远程浏览器";
    case PopoutKind::kComputer:
      return "远程电脑";
    case PopoutKind::kFiles:
      return "文件";
    case PopoutKind::kSession:
      return "新会话";
  }
  return "新会话";
}

Size MinimumSize(PopoutKind kind) {
  switch (GroupOf(kind)) {
    case PopoutGroup::kSession:
      return {420, 520};
    case PopoutGroup::kFile:
      return {420, 400};
    case PopoutGroup::kTool:
      return {520, 420};
  }
  return {420, 520};
}

Size DefaultSize(PopoutKind kind) {
  switch (GroupOf(kind)) {
    case PopoutGroup::kSession:
      return {1180, 760};
    case PopoutGroup::kFile:
      return {960, 720};
    case PopoutGroup::kTool:
      return {1200, 800};
  }
  return {1180, 760};
}

std::string PopoutsPath() { return DataDirectory() + "/popouts.json"; }

StoredPlacement LoadPopoutPlacement(PopoutKind kind) {
  StoredPlacement out;
  auto text = ReadFileText(PopoutsPath());
  if (!text) return out;
  auto v = ParseJson(*text);
  if (!v || !v->IsObject()) return out;
  Names n = NamesOf(GroupOf(kind));
  const JsonValue* w = FindField(*v, n.width);
  const JsonValue* h = FindField(*v, n.height);
  if (!w || !h || !w->IsNumber() || !h->IsNumber() || !SizeCounts(w->Number()) || !SizeCounts(h->Number()))
    return out;
  out.size = Size{static_cast<int>(w->Number()), static_cast<int>(h->Number())};
  if (kind == PopoutKind::kFile) {
    const JsonValue* x = FindField(*v, "FilePopoutX");
    const JsonValue* y = FindField(*v, "FilePopoutY");
    auto whole = [](const JsonValue* p) {
      return p && p->IsNumber() && p->Number() >= -2147483648.0 && p->Number() <= 2147483647.0 &&
             p->Number() == static_cast<int>(p->Number());
    };
    if (whole(x) && whole(y)) out.position = {static_cast<int>(x->Number()), static_cast<int>(y->Number())};
  }
  return out;
}

bool SavePopoutPlacement(PopoutKind kind, const Rect& r) {
  Size min = MinimumSize(kind);
  if (r.width < min.width || r.height < min.height || r.width > 16384 || r.height > 16384) return false;
  JsonValue doc;
  if (auto text = ReadFileText(PopoutsPath())) {
    if (auto v = ParseJson(*text); v && v->IsObject()) {
      doc = std::move(*v);
    } else if (!config::KeepAside(PopoutsPath())) {
      // A file that cannot be read is replaced only once its bytes are kept.
      return false;
    }
  }
  if (!doc.IsObject()) doc = JsonValue(JsonObject{});
  Names n = NamesOf(GroupOf(kind));
  doc[n.width] = JsonValue(r.width);
  doc[n.height] = JsonValue(r.height);
  if (kind == PopoutKind::kFile) {
    doc["FilePopoutX"] = JsonValue(r.x);
    doc["FilePopoutY"] = JsonValue(r.y);
  }
  return SaveFileAtomic(PopoutsPath(), ToJsonText(doc));
}

Rect PlacePopout(PopoutKind kind, const Rect& work, const StoredPlacement& stored, int cascade) {
  Size size = stored.size ? *stored.size : DefaultSize(kind);
  bool positioned = stored.size && stored.position && kind == PopoutKind::kFile;
  int ww = std::max(work.width, 1), wh = std::max(work.height, 1);
  Size min = MinimumSize(kind);
  int width = std::clamp(size.width, std::min(min.width, ww), ww);
  int height = std::clamp(size.height, std::min(min.height, wh), wh);
  int step = 28;
  int offset = step * ((positioned ? 0 : 1) + cascade % 6);
  int x, y;
  if (positioned) {
    x = stored.position->first + offset;
    y = stored.position->second + offset;
  } else {
    x = work.x + (ww - width) / 2 + offset;
    y = work.y + (wh - height) / 2 + offset;
  }
  int maxX = work.x + work.width - width, maxY = work.y + work.height - height;
  int nudge = 32;
  if (x > maxX) x = work.x + std::min(nudge, std::max(0, maxX - work.x));
  if (y > maxY) y = work.y + std::min(nudge, std::max(0, maxY - work.y));
  x = std::clamp(x, work.x, std::max(work.x, maxX));
  y = std::clamp(y, work.y, std::max(work.y, maxY));
  return {x, y, width, height};
}

OpenDecision DecideOpen(std::string_view url, const std::vector<PopoutEntry>& popouts) {
  OpenDecision d;
  if (url.empty()) return d;
  PopoutKind kind = PopoutKindOf(url);
  if (kind != PopoutKind::kSession) {
    std::string key = PopoutKey(url, kind);
    if (!key.empty()) {
      for (size_t i = 0; i < popouts.size(); ++i) {
        const PopoutEntry& p = popouts[i];
        if (p.open && p.kind != PopoutKind::kSession && p.key == key) {
          d.bringForward = i;
          d.opened = true;
          return d;
        }
      }
    }
  } else if (std::string sid = SessionIdFromUrl(url); !sid.empty()) {
    if (auto i = FindSessionPopout(popouts, sid, std::nullopt)) {
      d.bringForward = *i;
      d.opened = true;
      return d;
    }
  }
  int total = 0, same = 0;
  std::optional<size_t> lastSame, last;
  for (size_t i = 0; i < popouts.size(); ++i) {
    if (!popouts[i].open) continue;
    ++total;
    last = i;
    if (GroupOf(popouts[i].kind) == GroupOf(kind)) {
      ++same;
      lastSame = i;
    }
  }
  if (total >= kMaxPopouts) {
    d.bringForward = lastSame ? lastSame : last;
    return d;
  }
  d.create = true;
  d.cascade = same;
  d.opened = true;
  return d;
}

std::vector<std::string> CollectPopoutSessions(const std::vector<PopoutEntry>& popouts,
                                               std::optional<size_t> leaveOut) {
  std::vector<std::string> out;
  for (size_t i = 0; i < popouts.size(); ++i) {
    if (leaveOut == i || !popouts[i].open || popouts[i].kind != PopoutKind::kSession) continue;
    for (const std::string& s : popouts[i].sessions)
      if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  }
  return out;
}

std::optional<size_t> FindSessionPopout(const std::vector<PopoutEntry>& popouts, std::string_view sid,
                                        std::optional<size_t> leaveOut) {
  std::string id = NormalizeSessionId(sid);
  if (id.empty()) return std::nullopt;
  for (size_t i = 0; i < popouts.size(); ++i) {
    const PopoutEntry& p = popouts[i];
    if (leaveOut == i || !p.open || p.kind != PopoutKind::kSession) continue;
    if (std::find(p.sessions.begin(), p.sessions.end(), id) != p.sessions.end()) return i;
  }
  return std::nullopt;
}

}  // namespace vesk::desktop::app
